// The acquisition manager. Map of this file:
//   1. process-wide state and the binding table
//   2. the error map
//   3. loading and closing the library
//   4. enumeration of devices, cameras and modes
//   5. start-up
#include "acquisition/acq_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "acquisition/acq_int.h"
#include "acquisition/acq_manager_testing.h"
#include "acquisition/frame_grabber.h"
#include "acquisition/live_display.h"
#include "calibration/cal_syntax.h"
#include "core/paths.h"
#include "core/tokens.h"
#include "platform/plat_lock.h"

// ---- 1. State ------------------------------------------------------------------------------

plat_library_t acq_lib_module = nullptr;
// Starts with every pointer null, so device_query, mode_query and acq_get_error can be called
// before a load and answer false or 0. acq_mgrclose brings it back to this state through
// plat_library_unbind.
acq_lib_t acq_lib = {};
// Null doubles as "not open": acq_mgropen looks at it together with acq_lib_module to find what an
// earlier open left behind.
plat_event_t pl_copy_fb_mutex = nullptr;
int acq_onboard_proc = 0;

namespace {

// Null while no handle is open. acq_mgrclose(nullptr) leaves it in place, so a restart goes on
// with the same handle and the lock is not given up in between.
plat_lock_t g_lock = nullptr;

// Pairs each entry point's exported name with its field in acq_lib. Binding and unbinding walk
// this one table, so no field can be bound and then missed by the clear.
const plat_library_entry_t kEntries[] = {
#define ACQ_LIB_BIND(name, type) PLAT_LIBRARY_ENTRY(#name, acq_lib.name),
    ACQ_LIB_ENTRIES(ACQ_LIB_BIND)
#undef ACQ_LIB_BIND
};
// Ties the table to the stated number of entry points: a line added to or dropped from
// ACQ_LIB_ENTRIES has to be matched here.
static_assert(std::size(kEntries) == 31);

// No other process may drive the acquisition system while this one has it open.
constexpr const char* kLockName = "VORNQVCAL";
// Half a second, in nanoseconds, for a process that is just closing to let go of the lock.
constexpr std::int64_t kLockWaitNs = 500'000'000;

// Null selects sb_readCal.
acq_cal_reader_fn g_cal_reader = nullptr;

// The calibration read of system `sys` (a test may stand in for the reader).
err_code_t read_calibration(int sys, const char* path) {
  return g_cal_reader != nullptr ? g_cal_reader(sys, path) : sb_readCal(sys, path);
}

// False covers both an unbound entry point and a query the library does not answer. In neither
// case is the value written, so callers preset it with the default they want to keep.
bool device_query(const char* name, double* value) {
  return acq_lib.AcqDeviceQuery != nullptr && acq_lib.AcqDeviceQuery(name, value) != 0;
}

bool mode_query(const char* name, double* value) {
  return acq_lib.AcqInputModeQuery != nullptr && acq_lib.AcqInputModeQuery(name, value) != 0;
}

bool is_directory(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- 2. Error map --------------------------------------------------------------------------

struct lib_error_t {
  // Carries its own newline. It is null only in entry 0, which acq_get_error never prints because
  // it returns early on 0.
  const char* text;
  err_code_t code;
};

// The position is the library's error number, so rows must not be moved or inserted: number 16
// picks "Timed Out Waiting for Frames" and ERR_ACQ_TIMEOUT. Several numbers share a code; the
// printed text is then what tells them apart.
const lib_error_t kLibErrors[] = {
    {nullptr, 0},
    {"Device Open\n", ERR_ACQ_DEVICE_OPEN},
    {"Control File\n", ERR_ACQ_CMD},
    {"Host Resource\n", ERR_ACQ_CMD},
    {"Input Device Open\n", ERR_ACQ_DEVICE_OPEN},
    {"Device Busy\n", ERR_ACQ_DEVICE_BUSY},
    {"Device Closed\n", ERR_ACQ_DEVICE_CLOSE},
    {"Device Not Ready\n", ERR_ACQ_CMD},
    {"Device Buffer\n", ERR_ACQ_CMD},
    {"Out Of Memory\n", ERR_ACQ_CMD},
    {"Invalid Device Mode Specified\n", ERR_ACQ_INVALID_MODE},
    {"Invalid Device Specified\n", ERR_ACQ_CMD},
    {"Invalid Parameter\n", ERR_ACQ_CMD},
    {"Missing Parameter\n", ERR_ACQ_CMD},
    {"System\n", ERR_ACQ_CMD},
    {"System Resource\n", ERR_ACQ_CMD},
    {"Timed Out Waiting for Frames\n", ERR_ACQ_TIMEOUT},
    {"Frame Buffer Overflow\n", ERR_LOST_FRAME},
    {"Data Corrupt\n", ERR_FRAME_DATA_CORRUPT},
    {"Unknown\n", ERR_ACQ_CMD},
    {"Device\n", ERR_ACQ_CMD},
    {"Missed Frame\n", ERR_LOST_FRAME},
    {"Device Initialize\n", ERR_ACQ_CMD},
    {"Configuration File Invalid\n", ERR_ACQ_CFGFILE_INVALID},
    {"Cannot Find File\n", ERR_CANT_OPEN_FILE},
    {"Field Drop\n", ERR_LOST_FRAME},
    {"Attempt to use unsupported functionality\n", ERR_ACQ_CMD},
};
// One row for each number from 0 to ACQ_LIB_ERR_LAST, 27 in all, so the range check in
// acq_get_error cannot read past the table.
static_assert(std::size(kLibErrors) == ACQ_LIB_ERR_LAST + 1);

}  // namespace

void acq_set_cal_reader_for_test(acq_cal_reader_fn reader) { g_cal_reader = reader; }

// Asks the lock itself and not acqMutexHeld, which is set only at the end of a complete start and
// cleared at the beginning of the next.
bool acq_lock_held() { return plat_lock_held(g_lock); }

err_code_t acq_get_error() {
  if (acq_lib.GetLastAcqError == nullptr) return 0;
  int n = acq_lib.GetLastAcqError();
  if (n == 0) return 0;
  msg_timestamped("Acq Error: ");
  // Numbers outside the table, such as 27 or -1, get ERR_UNKNOWN. Number 19 also prints "Unknown"
  // but is a known row and gives ERR_ACQ_CMD.
  if (n > 0 && n <= ACQ_LIB_ERR_LAST) {
    msg_callback("%s", kLibErrors[n].text);
    return kLibErrors[n].code;
  }
  msg_callback("Unknown\n");
  return ERR_UNKNOWN;
}

// ---- 3. Loading and closing ----------------------------------------------------------------

err_code_t acq_mgropen(const char* ini_name) {
  // Opened twice without a close: the first library and event are released, not leaked.
  if (acq_lib_module != nullptr || pl_copy_fb_mutex != nullptr) acq_mgrclose(nullptr);
  msg_callback("Loading library QvAcq.dll\n");
  acq_lib_module = plat_library_load("QvAcq.dll");
  if (acq_lib_module == nullptr) {
    msg_callback("%s: QvAcq.dll missing\n", "acq_mgropen");
    return ERR_ACQ_MISSING_DLL;
  }
  // The binding has to be complete: the enumeration and start-up steps call through acq_lib
  // without testing the pointers, so a library that lacks one entry point is refused here.
  if (!plat_library_bind(acq_lib_module, kEntries, std::size(kEntries), nullptr)) {
    msg_callback("%s: QvAcq.dll invalid or corrupted\n", "acq_mgropen");
    // With a null record only the library side is undone. The lock belongs to acq_mgrinit, which
    // releases it when it sees the error.
    acq_mgrclose(nullptr);
    return ERR_ACQ_INVALID_DLL;
  }

  // The library finds its camera files through these when the host has not set them.
  const char* cfg = u_config_dir();
  // This one variable decides for all three: if the host has set it, the other two are left as
  // they are as well. It has to be done before InitDeviceMgr, so that the library can already see
  // the values.
  if (std::getenv("ZEZERUZOD") == nullptr && is_directory(cfg)) {
    ::setenv("ZEZERUZOD", cfg, 1);
    ::setenv("PULSARVCF", cfg, 1);
    ::setenv("PULSARDCF", cfg, 1);
  }

  msg_callback("Initializing QvAcq.dll\n");
  // Echoing the settings file is for the message log only. A missing SystemRoot or file is
  // reported, and initialisation is still tried, so the library has the last word.
  if (ini_name != nullptr) {
    msg_callback("INI file = %s\n", ini_name);
    const char* root = std::getenv("SystemRoot");
    if (root != nullptr) {
      std::string path = std::string(root) + "/" + ini_name;
      // Takes the error of the existence check, so a path that cannot be examined counts as absent
      // instead of throwing.
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) {
        msg_callback("Contents of INI file %s:\n", path.c_str());
        u_echo_file(path.c_str(), "  ");
      } else {
        msg_callback("Cannot access INI file %s\n", path.c_str());
      }
    } else {
      msg_callback("Cannot access SystemRoot environment variable\n");
    }
  }
  // Here 0 means failure, unlike the error codes of this system. The entry points are already
  // bound, so the close below also calls FreeDeviceResources.
  if (acq_lib.InitDeviceMgr(ini_name) == 0) {
    msg_timestamped("%s: QvAcq.dll initialization failed - verify that QvAcq.ini is correct\n",
                    "acq_mgropen");
    acq_mgrclose(nullptr);
    return ERR_ACQ_INIT_DEV;
  }

  // Live display control is optional: a failure is cleaned up and reported, and opening goes on.
  if (qv_ld_init() != 0) {
    qv_ld_free();
    msg_callback("Quorvent control of live display settings is not enabled.\n");
  }

  pl_last_rate_code = -1;
  // Auto-reset and signalled from the start: the first wait passes at once, and each later one
  // needs the event to be set again.
  pl_copy_fb_mutex = plat_event_create(false, true);
  if (pl_copy_fb_mutex == nullptr) {
    msg_timestamped("%s: Cannot create pl_copy_fb_mutex\n", "acq_mgropen");
    acq_mgrclose(nullptr);
    return ERR_UNKNOWN;
  }
  return 0;
}

// Each part is tested before it is released, so this can be called at any stage of a half-finished
// open and more than once. The record decides about the lock: null keeps it, a record gives it up.
void acq_mgrclose(sys_info_t* si) {
  if (acq_lib_module != nullptr) {
    // Has to run while the library is still loaded and bound. The pointer is tested because a
    // failed binding also ends up here.
    if (acq_lib.FreeDeviceResources != nullptr) acq_lib.FreeDeviceResources();
    // Nothing may call into the library once it is gone.
    plat_library_unbind(kEntries, std::size(kEntries));
    plat_library_free(acq_lib_module);
    acq_lib_module = nullptr;
  }
  if (si != nullptr) {
    if (g_lock != nullptr) {
      plat_lock_close(g_lock);
      g_lock = nullptr;
    }
    // Cleared even when no handle was open, so the record cannot claim a lock after a close.
    si->acqMutexHeld = 0;
  }
  if (pl_copy_fb_mutex != nullptr) {
    plat_event_close(pl_copy_fb_mutex);
    pl_copy_fb_mutex = nullptr;
  }
}

// ---- 4. Enumeration ------------------------------------------------------------------------

err_code_t acq_getdevices(sys_info_t* si) {
  // The record is emptied first and the count is written last, so a failure half way leaves
  // nAcqDevices at 0 and acq_getinputdev refuses to go on.
  si->nAcqDevices = 0;
  si->curAcqDevice = 0;
  for (std::int32_t& id : si->acqDeviceIds) id = 0;
  int n = acq_lib.GetNumAcqDevices();
  // Devices beyond the room in acqDeviceIds are ignored, not treated as an error. A count below 1
  // ends the start.
  if (n > SYS_MAX_ACQ_DEVICES) n = SYS_MAX_ACQ_DEVICES;
  if (n < 1) return ERR_ACQ_INIT_DEV;
  for (int d = 0; d < n; ++d) {
    // First and Next step through a position kept by the library, so the names have to be fetched
    // once each and in order.
    const char* name = d == 0 ? acq_lib.GetFirstAcqDeviceName() : acq_lib.GetNextAcqDeviceName();
    if (name == nullptr) {
      msg_timestamped("%s: specified device does not exist\n", "acq_getdevices");
      return ERR_ACQ_INIT_DEV;
    }
    int id = acq_lib.GetAcqDeviceId(name);
    if (id == 0) {
      msg_timestamped("%s: cannot retrieve specified device ID\n", "acq_getdevices");
      return ERR_ACQ_INIT_DEV;
    }
    si->acqDeviceIds[d] = id;
  }
  si->curAcqDevice = si->acqDeviceIds[0];
  si->nAcqDevices = n;
  return 0;
}

// Needs the device list of acq_getdevices. It leaves the last device selected in the library,
// which is why later steps select theirs again.
err_code_t acq_getinputdev(sys_info_t* si) {
  si->nCameras = 0;
  si->primaryCamera = 0;
  si->secondaryCamera = 0;
  // A zero id marks an empty slot; the ordering loop below skips those, so ids of an earlier start
  // must not remain.
  for (auto& row : si->inputDeviceIds)
    for (std::int32_t& id : row) id = 0;
  if (si->nAcqDevices < 1) return ERR_ACQ_INIT_DEV;
  for (int d = 0; d < si->nAcqDevices && d < SYS_MAX_ACQ_DEVICES; ++d) {
    // The library answers questions about cameras for the current device only.
    if (acq_lib.SetCurrentAcqDevice(si->acqDeviceIds[d]) == 0) {
      msg_timestamped("%s: cannot set selected acquisition device\n", "acq_getinputdev");
      return ERR_ACQ_INVALID_DEVICE;
    }
    int n = acq_lib.GetNumInputDevices();
    if (n < 1) {
      msg_timestamped("%s: no valid input devices\n", "acq_getinputdev");
      return ERR_ACQ_INVALID_DEVICE;
    }
    // A device has three camera slots in the record; further cameras are ignored.
    if (n > 3) n = 3;
    for (int c = 0; c < n; ++c) {
      const char* name =
          c == 0 ? acq_lib.GetFirstInputDeviceName() : acq_lib.GetNextInputDeviceName();
      if (name == nullptr) continue;
      int id = acq_lib.GetInputDeviceId(name);
      if (id == 0) {
        msg_timestamped("%s: cannot set selected input device\n", "acq_getinputdev");
        return ERR_ACQ_INVALID_DEVICE;
      }
      si->inputDeviceIds[d][c] = id;
    }
  }
  // First cameras of all devices come before second cameras, so with one camera on each of
  // two devices the second device's camera is the secondary one.
  for (int c = 0; c < 3; ++c) {
    for (int d = 0; d < SYS_MAX_ACQ_DEVICES; ++d) {
      // With cameras A and B on the first device and C on the second, the order is A, C, B: A
      // becomes primary, C secondary, and nCameras is 3.
      int id = si->inputDeviceIds[d][c];
      if (id == 0) continue;
      if (si->nCameras == 0) si->primaryCamera = id;
      if (si->nCameras == 1) si->secondaryCamera = id;
      ++si->nCameras;
    }
  }
  return 0;
}

// Reads the properties of each primary mode by making it current, then records the first mode of
// the secondary camera. The library's selection is changed along the way and not restored, so
// start() selects the primary device and camera again.
err_code_t acq_getinputmodes(sys_info_t* si) {
  static constexpr const char* kWho = "acq_getinputmodes";
  si->nPrimaryModes = 0;
  si->nSecondaryModes = 0;
  si->secondaryModeId = 0;
  for (std::int32_t& id : si->primaryModeIds) id = 0;
  if (si->nCameras < 1 || si->primaryCamera == 0) return ERR_ACQ_INIT_DEV;
  if (acq_lib.SetCurrentAcqDevice(si->curAcqDevice) == 0) {
    msg_timestamped("%s: Cannot select the current acquisition device\n", kWho);
    return ERR_ACQ_INVALID_DEVICE;
  }
  if (acq_lib.SetCurrentInputDevice(si->primaryCamera) == 0) {
    msg_timestamped("%s: Cannot set selected input device\n", kWho);
    return ERR_ACQ_INVALID_DEVICE;
  }
  int count = acq_lib.GetNumInputModes();
  if (count <= 0) {
    msg_timestamped("%s: No valid input modes\n", kWho);
    return ERR_ACQ_INVALID_DEVICE;
  }
  // Too many modes are refused, not cut off as devices and cameras are, and this happens before a
  // mode is written to the record.
  if (count > SYS_N_CAMERA_MODES) {
    msg_timestamped("%s: Number of input modes exceeds maximum\n", kWho);
    return ERR_ACQ_INVALID_DEVICE;
  }
  for (int i = 0; i < count; ++i) {
    const char* name = i == 0 ? acq_lib.GetFirstInputModeName() : acq_lib.GetNextInputModeName();
    // Entries are indexed by the library's mode number: a mode without a name leaves its own
    // entry empty, and the modes after it keep theirs.
    const int m = i;
    // Only the ids were cleared above, so the other fields are emptied here; otherwise values from
    // an earlier start would show through.
    if (name == nullptr) {
      si->modeDataRate[m] = 0;
      si->modeSize[m] = {};
      si->modeResBits[m] = 0;
      si->modeBytesPerPixel[m] = 0;
      si->modeIntegMs[m] = 0;
      continue;
    }
    int id = acq_lib.GetInputModeId(name);
    if (id == 0) {
      msg_timestamped("%s: Cannot obtain mode ID\n", kWho);
      return ERR_ACQ_INVALID_DEVICE;
    }
    if (acq_lib.SetCurrentInputMode(id) == 0) {
      msg_timestamped("%s: Cannot set selected input mode\n", kWho);
      return ERR_ACQ_INVALID_DEVICE;
    }
    // These are the answers used when the library does not know a property, since a failed query
    // leaves its variable alone.
    double rate = 0, width = 0, height = 0, xs = 1, ys = 1, bits = 8, integ = 0;
    mode_query("DATA RATE", &rate);
    mode_query("MAX USER WIDTH", &width);
    mode_query("MAX USER HEIGHT", &height);
    mode_query("X DATA SCALE", &xs);
    mode_query("Y DATA SCALE", &ys);
    // A zero scale would make the quotient infinite, which acq_to_i16 would clamp to 32767 and
    // record as a real size.
    if (xs == 0) xs = 1;
    if (ys == 0) ys = 1;
    // Written as !(bits > 0) so that NaN is replaced by 8 too, not only zero and negative values.
    if (!mode_query("DATA RESOLUTION", &bits) || !(bits > 0)) bits = 8;
    si->modeDataRate[m] = rate;
    si->modeSize[m].width = acq_to_i16(width / xs);
    si->modeSize[m].height = acq_to_i16(height / ys);
    si->modeResBits[m] = acq_to_int(bits);
    // Rounded up to whole bytes: 10 bits give 1.25 and so 2 bytes, 8 bits give 1.
    si->modeBytesPerPixel[m] = acq_to_int(std::ceil(bits / 8));
    // Without an integration period the frame period stands in, in milliseconds and cut to a whole
    // number: a rate of 30 gives 33.
    if (mode_query("MEAS INTEGRATION PERIOD", &integ)) {
      si->modeIntegMs[m] = acq_to_int(integ);
    } else {
      // A mode without a rate has no frame period to fall back on.
      si->modeIntegMs[m] = rate > 0 ? acq_to_int(1000 / rate) : 0;
    }
    si->primaryModeIds[m] = id;
    si->nPrimaryModes += 1;
  }
  if (si->nCameras > 1) {
    // A secondary camera in the second slot of the first device needs no change of device.
    // Otherwise the second device is selected first, because cameras are selected within the
    // current device.
    if (si->secondaryCamera != si->inputDeviceIds[0][1] &&
        acq_lib.SetCurrentAcqDevice(si->acqDeviceIds[1]) == 0) {
      msg_timestamped("%s: Cannot select the current acquisition device\n", kWho);
      return ERR_ACQ_INVALID_DEVICE;
    }
    if (acq_lib.SetCurrentInputDevice(si->secondaryCamera) == 0) {
      msg_timestamped("%s: Cannot set selected input device\n", kWho);
      return ERR_ACQ_INVALID_DEVICE;
    }
    const char* name = acq_lib.GetFirstInputModeName();
    int id = name != nullptr ? acq_lib.GetInputModeId(name) : 0;
    if (id == 0) {
      msg_timestamped("%s: Cannot obtain mode ID\n", kWho);
      return ERR_ACQ_INVALID_DEVICE;
    }
    si->secondaryModeId = id;
    si->nSecondaryModes = 1;
  }
  si->maxCameraSel = static_cast<std::uint8_t>(si->nPrimaryModes - 1);
  // Preset with the record's value, which therefore survives when the query fails. The question
  // goes to whichever device is current by now.
  double buffers = si->grabDataBuffers;
  if (device_query("GRAB DATA BUFFERS", &buffers)) si->grabDataBuffers = acq_to_int(buffers);
  return 0;
}

// ---- 5. Start-up ---------------------------------------------------------------------------

namespace {

struct mode_choice_t {
  std::uint8_t live, meas, third;
};

// Picks the live, measurement and third mode by camera type. With a single mode all three are 0,
// since index 1 would name a mode that does not exist.
mode_choice_t mode_indices(const sys_info_t* si) {
  if (si->nPrimaryModes <= 1) return {0, 0, 0};
  switch (si->cameraType) {
    case CAM_XC77CE:
    case CAM_TM6705:
    case CAM_XC7500S:
    case CAM_SMD4M15:
    case CAM_TM6710:
    case CAM_IMPERXVGA:
    case CAM_ADIMEC1000:
    case CAM_TM6740:
    case CAM_E2V7899:
      return {1, 1, 1};
    case CAM_P62505:
    case CAM_CID2220:
      return {1, 0, 0};
    case CAM_CID2250:
      return {1, 1, 0};
    case CAM_CUSTOM:
      if (si->sysType == SYS_HOLLINFP || si->sysType == SYS_HOLLINPH) return {0, 0, 0};
      return {1, 1, 0};
    case CAM_SCA640:
    case CAM_PIA640:
    case CAM_PIA1000:
    case CAM_SCA640G:
      return {0, 0, 1};
    default:
      return {0, 0, 0};
  }
}

// Steps after the lock is taken; any failure here is undone by the caller.
err_code_t start(sys_info_t* si) {
  // A handle kept from an earlier start is used again. A second handle would be refused by the
  // lock this process already holds.
  if (g_lock == nullptr) {
    g_lock = plat_lock_open(kLockName);
    if (g_lock == nullptr) {
      msg_timestamped("%s: Cannot create system resource\n", "acq_mgrinit");
      return ERR_ACQ_INIT_DEV;
    }
  }
  // On a refusal the handle is closed too, so the next attempt starts with a new one.
  if (!plat_lock_acquire(g_lock, kLockWaitNs)) {
    msg_timestamped("%s: Acquisition system in use by another process\n", "acq_mgrinit");
    plat_lock_close(g_lock);
    g_lock = nullptr;
    return ERR_ACQ_INIT_DEV;
  }

  // All failures to open become ERR_ACQ_INIT_DEV for the caller; the printed message tells which
  // one it was.
  if (acq_mgropen("QvAcq.ini") != 0) return ERR_ACQ_INIT_DEV;

  si->curAcqDevice = 0;
  si->openCamera = 0;
  si->openMode = 0;
  si->liveAcqActive = 0;
  si->measFrameSkip = 0;
  si->measSubsample = 1;
  si->liveSubsample = 1;
  si->cameraRateCode = 0;
  si->aoiOrigin[0] = si->aoiOrigin[1] = 0;
  si->displayOffset[0] = si->displayOffset[1] = 0;
  si->liveSize[0] = si->liveSize[1] = 0;
  si->lastRateSelect = -1;

  // The order is fixed: cameras are listed per device, and modes need the primary camera.
  err_code_t err = acq_getdevices(si);
  if (err == 0) err = acq_getinputdev(si);
  if (err == 0) err = acq_getinputmodes(si);
  if (err != 0) return err;
  msg_callback("Num acquisition devices    = %d\n", si->nAcqDevices);
  msg_callback("Num cameras                = %d\n", si->nCameras);
  msg_callback("Num primary camera modes   = %d\n", si->nPrimaryModes);
  msg_callback("Num secondary camera modes = %d\n", si->nSecondaryModes);
  msg_callback("Primary camera type        = %s\n",
               sys_enum_name(camera_type_table, si->cameraType));

  mode_choice_t m = mode_indices(si);
  si->liveModeIndex = m.live;
  si->measModeIndex = m.meas;
  si->thirdModeIndex = m.third;

  if (acq_lib.SetCurrentAcqDevice(si->curAcqDevice) == 0) {
    msg_timestamped("%s: Cannot select the current acquisition device\n", "acq_mgrinit");
    return ERR_ACQ_INVALID_DEVICE;
  }
  const char* cfg = u_config_dir();
  if (cfg != nullptr) acq_lib.AcqDeviceSet("CFG FILE PATH", cfg);
  if (acq_lib.SetCurrentInputDevice(si->primaryCamera) == 0) {
    msg_timestamped("%s: Cannot set selected input device\n", "acq_mgrinit");
    return ERR_ACQ_INVALID_DEVICE;
  }

  si->measGeomValid = 0;
  si->sysReady = 1;
  si->avFlag = 1;
  // The measurement mode is set up first so that pl_update_sysinfo can work with it open; the live
  // mode comes last and is the one left open.
  err = pl_device_setup(si, si->primaryCamera, si->primaryModeIds[si->measModeIndex], 1);
  if (err == 0) err = pl_update_sysinfo(si, 0);
  if (err == 0) {
    err = pl_device_setup(si, si->primaryCamera, si->primaryModeIds[si->liveModeIndex], 1);
  }
  if (err != 0) return err;

  double value = 0;
  si->displayType = device_query("DISPLAY TYPE", &value) ? acq_to_int(value) : 0;
  si->maxDisplaySize[0] = si->maxDisplaySize[1] = 0;
  double width = 0, height = 0;
  // The size is kept only if bit value 2 is set in the display type and both queries answer;
  // otherwise both numbers stay 0.
  if ((si->displayType & 2) != 0 && device_query("MAX DISPLAY WIDTH", &width) &&
      device_query("MAX DISPLAY HEIGHT", &height)) {
    si->maxDisplaySize[0] = acq_to_i16(width);
    si->maxDisplaySize[1] = acq_to_i16(height);
  }
  err = pl_update_sysinfo(si, 1);
  if (err != 0) return err;
  value = 0;
  acq_onboard_proc = device_query("ONBOARD PROC", &value) ? acq_to_int(value) : 0;
  // Set last, so the flag stands for a complete start, not merely for a lock taken.
  si->acqMutexHeld = 1;
  return 0;
}

}  // namespace

err_code_t acq_mgrinit(int cal_digit, const char* cal_path, int flag) {
  (void)flag;
  sys_info_t* si = &sysInfo[0];
  si->sysIndex = 0;
  si->acqMutexHeld = 0;
  si->calDigit = static_cast<std::uint8_t>(cal_digit);
  // A descriptor of 0 counts as none, so only positive ones are closed.
  if (si->calFd > 0) {
    ::close(si->calFd);
    si->calFd = 0;
  }
  // Read before the lock and the library are touched. A failure returns directly, with nothing to
  // undo.
  err_code_t err = read_calibration(0, cal_path);
  if (err != 0) return err;
  err = start(si);
  if (err != 0) {
    // A half-started system is not ready, holds no library and no lock.
    si->sysReady = 0;
    // acq_mgrclose does not release the live display control, so that is done separately.
    qv_ld_free();
    acq_mgrclose(si);
  }
  return err;
}
