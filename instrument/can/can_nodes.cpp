#include "instrument/can/can_nodes.h"

#include <atomic>

#include "calibration/sys_info.h"
#include "instrument/can/can_nodes_testing.h"
#include "instrument/can/can_objects.h"

namespace {

std::atomic<can_byte_read_fn> rs_position_double{nullptr};
std::atomic<can_byte_read_fn> av_mode_double{nullptr};

// Motor-2 position object of a dual-motor driver: 1 or 2 once the motor is at an end.
constexpr std::uint16_t kMotor2Position = 0x2047;

}  // namespace

void can_nodes_set_rs_position_double(can_byte_read_fn fn) { rs_position_double.store(fn); }
void can_nodes_set_av_mode_double(can_byte_read_fn fn) { av_mode_double.store(fn); }

err_code_t can_get_rs_position(sys_info_t* sysInfo, std::uint8_t* out) {
  if (can_byte_read_fn fn = rs_position_double.load()) return fn(sysInfo, out);
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  *out = 255;
  if (!sysInfo->nodePresent[CAN_PRESENT_RING_SPOT_DD]) return 0;
  if (sysInfo->instrBdType != BD_CAN) return ERR_INVALID_PARAM;
  std::uint8_t pos = 0;
  err_code_t err = can_sdo_read2(CAN_NODE_ID_DD_RS, kMotor2Position, 0, &pos, 1, 1,
                                 ERR_CAN_SDO_ROF_ERROR, "can_read_dmd_motor2_position");
  if (err != 0) return err;
  if (pos == 1) *out = 0;
  if (pos == 2) *out = 1;
  return 0;
}

err_code_t can_get_av_mode(sys_info_t* sysInfo, std::uint8_t* out) {
  if (can_byte_read_fn fn = av_mode_double.load()) return fn(sysInfo, out);
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  *out = 255;
  if (sysInfo->instrBdType != BD_CAN) return 0;
  switch (sysInfo->sysType) {
    case SYS_LORRCAN:
    case SYS_HOLLINPH:
    case SYS_PRELL_CAN:
    case SYS_YBLORRCAN:
    case SYS_HESK_CAN:
      // These systems keep the align/view state in the record; no node holds it.
      *out = sysInfo->avFlag == 0 ? 1 : 0;
      return 0;
    case SYS_JDXCAN: {
      if (!sysInfo->nodePresent[CAN_PRESENT_AUX_MOTOR]) return 0;
      std::uint8_t pos = 0;
      err_code_t err = can_sdo_read2(CAN_NODE_ID_AUX_MOTOR, kMotor2Position, 0, &pos, 1, 1,
                                     ERR_CAN_SDO_AUX_MOTOR_ERROR, "can_read_dmd_motor2_position");
      if (err != 0) return err;
      if (pos == 1) *out = 1;
      if (pos == 2) *out = 0;
      return 0;
    }
    default:
      return 0;
  }
}
