// The acquisition manager: loads the acquisition library QvAcq.dll and binds its 31 entry
// points, maps its error numbers to error codes, enumerates devices, cameras and modes into
// system record 0 and starts acquisition under the cross-process lock "VORNQVCAL".
#pragma once

#include "acquisition/acq_library.h"
#include "calibration/sys_info.h"
#include "core/errors.h"
#include "platform/plat_event.h"
#include "platform/plat_library.h"

// ---- The library binding -------------------------------------------------------------------
// Every entry point, once: expanded into the record's fields, the resolve table and the clear.
#define ACQ_LIB_ENTRIES(X)                    \
  X(InitDeviceMgr, acq_InitDeviceMgr_fn)      \
  X(FreeDeviceResources, acq_Call_fn)         \
  X(GetNumAcqDevices, acq_Call_fn)            \
  X(GetFirstAcqDeviceName, acq_GetName_fn)    \
  X(GetNextAcqDeviceName, acq_GetName_fn)     \
  X(GetAcqDeviceId, acq_GetId_fn)             \
  X(SetCurrentAcqDevice, acq_SetCurrent_fn)   \
  X(OpenDevice, acq_Call_fn)                  \
  X(CloseDevice, acq_Call_fn)                 \
  X(ReadDevice, acq_Request_fn)               \
  X(AcquireStart, acq_Request_fn)             \
  X(AcquireStop, acq_Call_fn)                 \
  X(AcqDeviceQuery, acq_Query_fn)             \
  X(AcqDeviceSet, acq_Set_fn)                 \
  X(GetLastAcqError, acq_Call_fn)             \
  X(GetNumInputDevices, acq_Call_fn)          \
  X(GetFirstInputDeviceName, acq_GetName_fn)  \
  X(GetNextInputDeviceName, acq_GetName_fn)   \
  X(GetInputDeviceId, acq_GetId_fn)           \
  X(SetCurrentInputDevice, acq_SetCurrent_fn) \
  X(GetCurrentInputDevice, acq_GetCurrent_fn) \
  X(AcqInputDeviceQuery, acq_Query_fn)        \
  X(AcqInputDeviceSet, acq_Set_fn)            \
  X(GetNumInputModes, acq_Call_fn)            \
  X(GetFirstInputModeName, acq_GetName_fn)    \
  X(GetNextInputModeName, acq_GetName_fn)     \
  X(GetInputModeId, acq_GetId_fn)             \
  X(SetCurrentInputMode, acq_SetCurrent_fn)   \
  X(GetCurrentInputMode, acq_GetCurrent_fn)   \
  X(AcqInputModeQuery, acq_Query_fn)          \
  X(AcqInputModeSet, acq_Set_fn)

// The bound entry points; all null while the library is not loaded.
struct acq_lib_t {
#define ACQ_LIB_FIELD(name, type) type name;
  ACQ_LIB_ENTRIES(ACQ_LIB_FIELD)
#undef ACQ_LIB_FIELD
};

// ---- Process-wide state --------------------------------------------------------------------
extern plat_library_t acq_lib_module;  // null while unloaded
extern acq_lib_t acq_lib;
// The frame-copy event: auto-reset, created signalled at every load, closed at close.
extern plat_event_t pl_copy_fb_mutex;
// The device's answer to "ONBOARD PROC", 0 when it does not answer.
extern int acq_onboard_proc;

// ---- Entry points --------------------------------------------------------------------------

// Starts acquisition for system 0 (flag is accepted and not used): reads the calibration file,
// takes the lock, loads the library, enumerates and sets up the measurement and live modes.
// On any failure after the calibration read, everything is released again.
err_code_t acq_mgrinit(int cal_digit, const char* cal_path, int flag);
// Loads and initialises the library with the settings file ini_name.
err_code_t acq_mgropen(const char* ini_name);
// Releases the library and the copy event and, with a record, the lock.
void acq_mgrclose(sys_info_t* si);
// The code of the library's last error (0 when it reports none), with its message.
err_code_t acq_get_error();

// The three enumeration steps.
err_code_t acq_getdevices(sys_info_t* si);
err_code_t acq_getinputdev(sys_info_t* si);
err_code_t acq_getinputmodes(sys_info_t* si);

// True while this process holds the lock "VORNQVCAL".
bool acq_lock_held();
