#include "instrument/can/can_objects.h"

#include <dlfcn.h>
#include <link.h>

#include <cinttypes>
#include <string>

#include "calibration/sys_info.h"
#include "instrument/can/can_info.h"
#include "instrument/can/sleep_mode.h"
#include "platform/plat_version.h"

namespace {

// Our file of the bridge library (VornCANopen.dll on Windows).
constexpr const char* kBridgeLibrary = "libVornCANopen.so";

bool board_is_can(const sys_info_t* sysInfo) { return sysInfo && sysInfo->instrBdType == BD_CAN; }

const char* caller(const char* name) { return name ? name : ""; }

// What both wrappers do with a transfer's outcome. The read wrapper's messages go straight to
// the message callback, the write wrapper's are timestamped.
err_code_t sdo_outcome(int result, const can_sdo_status_t& status, int sleepReset,
                       err_code_t errCode, const char* callerName, const char* wrapper,
                       bool timestamped) {
  // The timer restarts even when the transfer failed: the node was addressed all the same.
  if (sleepReset == 1) sleep_mode_signal_reset();
  if (result != CAN_RESULT_OK) {
    err_code_t code = can_err_to_error(result);
    if (timestamped) {
      msg_timestamped("%s called by %s: err=%s\n", wrapper, caller(callerName), err_name(code));
    } else {
      msg_callback("%s called by %s: err=%s\n", wrapper, caller(callerName), err_name(code));
    }
    return code;
  }
  if (status.result != CAN_SDO_RESULT_DONE) {
    // The status words are 32 bits and long is 64 bits here: fixed-width conversions.
    auto sdo_result = static_cast<std::int32_t>(status.result);
    if (timestamped) {
      msg_timestamped("%s called by %s: err=%s, result=%" PRId32 ", abortcode=%8.8" PRIX32 "\n",
                      wrapper, caller(callerName), err_name(errCode), sdo_result, status.abortCode);
    } else {
      msg_callback("%s called by %s: err=%s, result=%" PRId32 ", abortcode=%8.8" PRIX32 "\n",
                   wrapper, caller(callerName), err_name(errCode), sdo_result, status.abortCode);
    }
    return errCode;
  }
  return NO_ERROR;
}

}  // namespace

err_code_t can_sdo_read2(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                         void* buffer, int byteCount, int sleepReset, err_code_t errCode,
                         const char* callerName) {
  can_sdo_status_t status{};
  int result = CAN_SDORead(node, index, subIndex, buffer, byteCount, &status);
  return sdo_outcome(result, status, sleepReset, errCode, callerName, "can_sdo_read2", false);
}

err_code_t can_sdo_write2(std::uint8_t node, std::uint16_t index, std::uint8_t subIndex,
                          const void* buffer, int byteCount, int sleepReset, err_code_t errCode,
                          const char* callerName) {
  can_sdo_status_t status{};
  int result = CAN_SDOWrite(node, index, subIndex, buffer, byteCount, &status);
  return sdo_outcome(result, status, sleepReset, errCode, callerName, "can_sdo_write2", true);
}

err_code_t can_err_to_error(int result) {
  switch (result) {
    case CAN_RESULT_OK:
      return NO_ERROR;
    case CAN_RESULT_ERROR:
      return ERR_CAN_ERROR;
    case CAN_RESULT_NOT_CONNECTED:
      return ERR_CAN_NOT_CONNECTED;
    case CAN_RESULT_TIMEOUT:
      return ERR_CAN_TIMEOUT;
    case CAN_RESULT_TCP_ERROR:
      return ERR_CAN_TCP_TRANSMISSION_ERROR;
    case CAN_RESULT_BUFFER_TOO_SMALL:
      return ERR_CAN_BUFFER_TOO_SMALL;
    case CAN_RESULT_NO_PDO:
      return ERR_CAN_NO_PDO;
    default:
      return ERR_UNKNOWN;
  }
}

err_code_t can_read_productID(sys_info_t* sysInfo, std::uint8_t node, std::uint32_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  std::uint32_t id = 0;
  err_code_t err = can_sdo_read2(node, 0x1018, 2, &id, 4, 1, ERR_CAN_ERROR, "can_read_productID");
  if (err == NO_ERROR && out) *out = id;
  return err;
}

err_code_t can_read_version(sys_info_t* sysInfo, std::uint8_t node, int* major, int* minor) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  std::uint32_t rev = 0;
  err_code_t err = can_sdo_read2(node, 0x1018, 3, &rev, 4, 1, ERR_CAN_ERROR, "can_read_version");
  if (err == NO_ERROR) {
    if (major) *major = static_cast<int>(rev >> 16);
    if (minor) *minor = static_cast<int>(rev & 0xFFFF);
  }
  return err;
}

bool can_bridge_fw_gt_1_11(const sys_info_t* sysInfo) {
  if (!sysInfo || !sysInfo->canInfo) return false;
  const can_info_t& ci = *sysInfo->canInfo;
  return ci.fwMajor > 1 || ci.fwMinor > 11;
}

bool can_bridge_fw_gt_5_5(const sys_info_t* sysInfo) {
  if (!sysInfo || !sysInfo->canInfo) return false;
  const can_info_t& ci = *sysInfo->canInfo;
  return ci.fwMajor > 5 && ci.fwMinor > 5;
}

bool can_bridge_fw_gt_6_2(const sys_info_t* sysInfo) {
  if (!sysInfo || !sysInfo->canInfo) return false;
  const can_info_t& ci = *sysInfo->canInfo;
  return ci.fwMajor > 6 && ci.fwMinor > 2;
}

void can_get_dll_version(int* major, int* minor) {
  // The bridge library is linked, so it is in the process already: RTLD_NOLOAD finds it by
  // its name and never loads anything; its link map gives the file it came from.
  std::string path;
  if (void* lib = dlopen(kBridgeLibrary, RTLD_LAZY | RTLD_NOLOAD)) {
    link_map* map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    dlclose(lib);
  }
  plat_version_record_t rec;
  if (path.empty() || !plat_version_record(path, &rec)) return;
  // Our version records carry one version; it stands for the product version as well.
  if (major) *major = static_cast<int>(rec.file_version_ms >> 16);
  if (minor) *minor = static_cast<int>(rec.file_version_ms & 0xFFFF);
}
