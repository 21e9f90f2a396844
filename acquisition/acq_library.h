// What the acquisition library QvAcq.dll (loaded at run time) and this system exchange: the
// types of its 31 entry points, its error numbers and the request blocks handed to
// AcquireStart and ReadDevice. The library and its stand-in in sim/libs/acq/ both build on it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Entry points ----------------------------------------------------------------------------
// Results: non-zero is success unless said; OpenDevice and CloseDevice answer 0 on success.
// Names are texts, ids non-zero integers. A query answers non-zero and stores the value, or
// answers 0 and leaves it as it was. AcqDeviceSet takes a double, except for "CFG FILE PATH"
// (a text) and "GRAPHICS COMMAND" (an 80-byte block).
extern "C" {
using acq_InitDeviceMgr_fn = int (*)(const char* ini_name);
using acq_FreeDeviceResources_fn = int (*)();
using acq_GetNumAcqDevices_fn = int (*)();
using acq_GetName_fn = const char* (*)();  // the Get{First,Next}*Name entry points
using acq_GetId_fn = int (*)(const char* name);
using acq_SetCurrent_fn = int (*)(int id);
using acq_GetCurrent_fn = int (*)();
using acq_Call_fn = int (*)();
using acq_Request_fn = int (*)(void* request);
using acq_Query_fn = int (*)(const char* name, double* value);
using acq_Set_fn = int (*)(const char* name, const void* value);
}

// ---- Error numbers of GetLastAcqError ------------------------------------------------------
inline constexpr int ACQ_LIB_ERR_NONE = 0;
inline constexpr int ACQ_LIB_ERR_DEVICE_OPEN = 1;
inline constexpr int ACQ_LIB_ERR_INPUT_DEVICE_OPEN = 4;
inline constexpr int ACQ_LIB_ERR_DEVICE_BUSY = 5;
inline constexpr int ACQ_LIB_ERR_DEVICE_CLOSED = 6;
inline constexpr int ACQ_LIB_ERR_NOT_READY = 7;
inline constexpr int ACQ_LIB_ERR_INVALID_MODE = 10;
inline constexpr int ACQ_LIB_ERR_INVALID_DEVICE = 11;
inline constexpr int ACQ_LIB_ERR_INVALID_PARAM = 12;
inline constexpr int ACQ_LIB_ERR_MISSING_PARAM = 13;
inline constexpr int ACQ_LIB_ERR_TIMEOUT = 16;
inline constexpr int ACQ_LIB_ERR_CONFIG_INVALID = 23;
inline constexpr int ACQ_LIB_ERR_NO_FILE = 24;
inline constexpr int ACQ_LIB_ERR_UNSUPPORTED = 26;
inline constexpr int ACQ_LIB_ERR_LAST = 26;

// ---- Request blocks ------------------------------------------------------------------------
// Little-endian 32-bit fields at these byte offsets.

// AcquireStart.
inline constexpr std::size_t ACQ_START_SIZE = 32;
inline constexpr std::size_t ACQ_START_REQUEST = 0;  // 1 grab, 2 live, 4 onboard processing
inline constexpr std::size_t ACQ_START_ZERO = 4;
inline constexpr std::size_t ACQ_START_COUNT = 8;
inline constexpr std::size_t ACQ_START_SKIP = 12;
inline constexpr std::size_t ACQ_START_X = 16;
inline constexpr std::size_t ACQ_START_Y = 20;
inline constexpr std::size_t ACQ_START_WIDTH = 24;
inline constexpr std::size_t ACQ_START_HEIGHT = 28;
inline constexpr std::int32_t ACQ_START_GRAB = 1;
inline constexpr std::int32_t ACQ_START_LIVE = 2;
inline constexpr std::int32_t ACQ_START_ONBOARD = 4;

// ReadDevice.
inline constexpr std::size_t ACQ_READ_SIZE = 72;
inline constexpr std::size_t ACQ_READ_REQUEST = 0;  // 2 current, 3 frame n, 5 to 7 onboard
inline constexpr std::size_t ACQ_READ_ZERO = 4;
inline constexpr std::size_t ACQ_READ_FRAME = 8;
inline constexpr std::size_t ACQ_READ_TIMEOUT_MS = 12;
inline constexpr std::size_t ACQ_READ_X = 16;
inline constexpr std::size_t ACQ_READ_Y = 20;
inline constexpr std::size_t ACQ_READ_WIDTH = 24;
inline constexpr std::size_t ACQ_READ_HEIGHT = 28;
inline constexpr std::size_t ACQ_READ_ONE = 56;   // the value 1
inline constexpr std::size_t ACQ_READ_DATA = 64;  // 8-byte address of the destination
inline constexpr std::int32_t ACQ_READ_CURRENT = 2;
inline constexpr std::int32_t ACQ_READ_FRAME_N = 3;
inline constexpr std::int32_t ACQ_READ_ONBOARD_FIRST = 5;
inline constexpr std::int32_t ACQ_READ_ONBOARD_LAST = 7;

// The "GRAPHICS COMMAND" block.
inline constexpr std::size_t ACQ_GRAPHICS_SIZE = 80;
