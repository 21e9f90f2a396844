// Motion wrapper library binding: the process-wide table of the library's entry points, one
// function pointer per exported "_MWI" function, null when not available.
#pragma once

#include <cstdint>

#include "core/errors.h"

using mc_mwi_handle_t = std::int64_t;  // an open controller connection
using mc_mwi_err_t = std::int32_t;     // the library's error number, 0 success

// Every entry point once: X(name, result, parameters), by group.
#define MC_MWI_REQUIRED_ENTRY_POINTS(X)                                                            \
  X(CheckForEStopEvent_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                     \
  X(CloseComm_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                              \
  X(CloseMotionWrapperInterface_MWI, mc_mwi_err_t, ())                                             \
  X(DisableAxisJoystick_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis))                \
  X(DisableJoystick_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                        \
  X(DisablePositionReports_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                 \
  X(EnableAxisJoystick_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis))                 \
  X(EnableJoystick_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                         \
  X(EnablePositionReports_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                  \
  X(FindHome_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis))                           \
  X(GetAcceleration_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double* out))       \
  X(GetAxisError_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint32_t * out))  \
  X(GetAxisStatus_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint32_t * out)) \
  X(GetError_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint32_t * out))                          \
  X(GetErrorString_MWI, const char*, (mc_mwi_handle_t h))                                          \
  X(GetEvent_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint32_t * kind))                         \
  X(GetHomeState_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t * out))   \
  X(GetHomeType_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint16_t * out))   \
  X(GetIsJoystickEnabled_MWI, mc_mwi_err_t,                                                        \
    (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t * out))                                   \
  X(GetLabel_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, char* out))                \
  X(GetNodeId_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint16_t * out))     \
  X(GetPitch_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, float* out))               \
  X(GetStatus_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint32_t * out))                         \
  X(GetTravelMax_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, float* out))           \
  X(GetTravelMin_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, float* out))           \
  X(GetTravelZero_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, float* out))          \
  X(GetVelocity_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double* out))           \
  X(HasEvent_MWI, std::int32_t, (mc_mwi_handle_t h))                                               \
  X(InitMotionWrapperInterface_MWI, mc_mwi_err_t, ())                                              \
  X(Move_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double target))                \
  X(OpenComm_MWI, mc_mwi_err_t,                                                                    \
    (const char* config_path, const std::uint8_t* mac, mc_mwi_handle_t* h, std::uint8_t flag,      \
     std::int32_t one))                                                                            \
  X(SetAcceleration_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double value))      \
  X(SetMoveMode_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint16_t mode))    \
  X(SetPositionReport_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t on)) \
  X(SetVelocity_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double value))          \
  X(Stop_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                                   \
  X(StopAxis_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis))

#define MC_MWI_POSITION_ENTRY_POINTS(X)                                                        \
  X(GetPosition_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double* out))       \
  X(GetActualPosition_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double* out)) \
  X(GetCommandedPosition_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint16_t axis, double* out))

// The handlers are the bridge binding's PDO and EMCY receivers, passed through untouched.
#define MC_MWI_CAN_ENTRY_POINTS(X)                                          \
  X(RegisterCanEvents_MWI, std::uint8_t,                                    \
    (mc_mwi_handle_t h, const void* pdo_handler, const void* emcy_handler)) \
  X(UnregisterCanEvents_MWI, std::uint8_t, (mc_mwi_handle_t h))

#define MC_MWI_DMI_ENTRY_POINTS(X)                                                            \
  X(DmiReset_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                          \
  X(GetDmiCaptureBufferSize_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint32_t * count))    \
  X(GetDmiCaptureBuffer_MWI, mc_mwi_err_t,                                                    \
    (mc_mwi_handle_t h, std::int32_t * samples, std::uint32_t count, std::uint32_t * unused)) \
  X(GetDmiPosition_MWI, mc_mwi_err_t,                                                         \
    (mc_mwi_handle_t h, std::uint16_t channel, std::int32_t * counts))                        \
  X(GetDmiPreset_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                                      \
  X(GetDmiStatus_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint32_t * status))              \
  X(GetExternalClosedLoopAmplifierFault_MWI, mc_mwi_err_t,                                    \
    (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t * out))                              \
  X(GetExternalClosedLoopEnabled_MWI, mc_mwi_err_t,                                           \
    (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t * out))                              \
  X(GetIsDmiBufferReady_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                               \
  X(GetSupportsExternalClosedLoop_MWI, mc_mwi_err_t,                                          \
    (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t * out))                              \
  X(SetDmiCaptureTrigger_MWI, mc_mwi_err_t, (mc_mwi_handle_t h))                              \
  X(SetDmiPreset_MWI, mc_mwi_err_t,                                                           \
    (mc_mwi_handle_t h, std::uint16_t channel, std::int32_t preset))                          \
  X(SetExternalClosedLoopEnabled_MWI, mc_mwi_err_t,                                           \
    (mc_mwi_handle_t h, std::uint16_t axis, std::uint8_t on))

#define MC_MWI_OPTIONAL_ENTRY_POINTS(X)                                                   \
  X(SetAlignViewIndicator_MWI, mc_mwi_err_t, (mc_mwi_handle_t h, std::uint8_t indicator)) \
  X(GetConfigurationFile_MWI, const char*, (mc_mwi_handle_t h))

#define MC_MWI_ALL_ENTRY_POINTS(X) \
  MC_MWI_REQUIRED_ENTRY_POINTS(X)  \
  MC_MWI_POSITION_ENTRY_POINTS(X)  \
  MC_MWI_CAN_ENTRY_POINTS(X)       \
  MC_MWI_DMI_ENTRY_POINTS(X)       \
  MC_MWI_OPTIONAL_ENTRY_POINTS(X)

struct mc_mwi_entry_points_t {
  void* module;  // the loaded library, null when none
#define MC_MWI_DECLARE_POINTER(name, result, params) result(*name) params;
  MC_MWI_ALL_ENTRY_POINTS(MC_MWI_DECLARE_POINTER)
#undef MC_MWI_DECLARE_POINTER
};

// Written only by the loader and by clearing; everything else calls through it.
extern mc_mwi_entry_points_t mc_mwi_entry_points;

// Loads MotionWrapperInterface.dll and fills the table: 0, ERR_QVX_FUNCTION_MAP (a required
// entry point or a position form missing: the library is released and the table emptied) or
// ERR_QVX_NO_DLL. Optional groups the library lacks stay null, each announced by a message.
err_code_t mc_mwi_load_library();
// Sets every entry-point pointer to null; the module handle is left to the loader.
void mc_mwi_clear();
// The library's error number as an error code.
err_code_t mc_mwi_map_error(mc_mwi_err_t number);

// The device table's event test for a QVX motion record (mc_info_t): the library has an event
// waiting for the record's handle. False with no record or no library.
bool mc_mwi_has_event(void* record);
