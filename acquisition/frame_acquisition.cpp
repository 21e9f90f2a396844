// The frame-grabber back end's acquisition operations. Map of this file:
//   1. request blocks
//   2. HESK integration code
//   3. acquisition set-up
//   4. grabbing and stopping
//   5. frame copies and onboard processing
//   6. overlay graphics
//   7. gain and shutter
#include "acquisition/frame_acquisition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <utility>

#include "acquisition/acq_int.h"
#include "acquisition/acq_manager.h"
#include "acquisition/frame_grabber.h"
#include "instrument/board/jw_lorr_commands.h"

// ---- 1. Request blocks ---------------------------------------------------------------------

namespace {

// Bytes go out lowest first whatever the host's byte order, so 1000 becomes E8 03 00 00. The block
// carries no length here, so the caller must leave four bytes free from `offset`.
void put32(std::uint8_t* block, std::size_t offset, std::int32_t value) {
  // Going through unsigned keeps the shifts well defined for negative values; -1 becomes four FF
  // bytes.
  const auto v = static_cast<std::uint32_t>(value);
  block[offset] = static_cast<std::uint8_t>(v);
  block[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  block[offset + 2] = static_cast<std::uint8_t>(v >> 16);
  block[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}

using start_block_t = std::array<std::uint8_t, ACQ_START_SIZE>;
using read_block_t = std::array<std::uint8_t, ACQ_READ_SIZE>;

// The start block's last values: each operation stores its own fields and the others keep
// what was last stored. Callers on different threads (host, onboard starts) each send a copy
// taken under the lock, so no block changes while the library reads it.
struct start_record_t {
  // Guards the block and the onboard parameters together; hold it for every access to either.
  std::mutex lock;
  start_block_t block{};
  // The onboard-processing parameters of the last start.
  int onboard_count = 0;
  wn_window_t onboard_window{};
};
start_record_t g_start;

// The fields are merged into the shared block, not into a fresh one. A live start passes the
// request alone, so the count and skip of the last grab travel with it.
start_block_t start_block_with(std::initializer_list<std::pair<std::size_t, std::int32_t>> fields) {
  std::lock_guard<std::mutex> guard(g_start.lock);
  for (const auto& [offset, value] : fields) put32(g_start.block.data(), offset, value);
  // The returned copy is made before `guard` is released, so no other start can mix its fields
  // into it.
  return g_start.block;
}

// A read block of this call: request, frame number, time-out, window and destination.
read_block_t read_block(std::int32_t request, std::int32_t frame, std::int32_t timeout_ms,
                        const wn_window_t& window, void* dest) {
  // Built on the stack from zeros, so reads share no state, need no lock, and fields not stored
  // below are zero.
  read_block_t b{};
  put32(b.data(), ACQ_READ_REQUEST, request);
  put32(b.data(), ACQ_READ_FRAME, frame);
  put32(b.data(), ACQ_READ_TIMEOUT_MS, timeout_ms);
  put32(b.data(), ACQ_READ_X, window.x);
  put32(b.data(), ACQ_READ_Y, window.y);
  put32(b.data(), ACQ_READ_WIDTH, window.width);
  put32(b.data(), ACQ_READ_HEIGHT, window.height);
  put32(b.data(), ACQ_READ_ONE, 1);
  // The address is widened to 64 bits so the field has the same size on any host, then copied
  // bytewise because its offset need not be aligned. The destination must outlive the read.
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dest));
  std::memcpy(b.data() + ACQ_READ_DATA, &address, sizeof address);
  return b;
}

// For use after a library call has failed: if the library reports no error of its own, the
// fallback keeps the failure from being returned as 0, which means success.
err_code_t mapped_error_or(err_code_t fallback) {
  err_code_t err = acq_get_error();
  return err != 0 ? err : fallback;
}

// False covers both a library without this entry point and a query it refuses, so callers handle
// the two alike, mostly by falling back to a default.
bool mode_query(const char* name, double* value) {
  return acq_lib.AcqInputModeQuery != nullptr && acq_lib.AcqInputModeQuery(name, value) != 0;
}

// ---- 2. HESK integration code --------------------------------------------------------------

// One line clock of the HESK camera in seconds, and 32 of them.
constexpr double kHeskClock = 0.00001043;
// The lower end of octave 0, 0.33376 ms. Times at or below it get code 0.
constexpr double kHeskBase = 32 * kHeskClock;

}  // namespace

// The code is 32 * N plus a step, where step s of octave N stands for (32 + s) * 2^N line clocks.
// For t = 0.01 s, t / kHeskBase is about 29.96, so N = 4; 0.01 / (16 * kHeskClock) is about 59.92,
// less 32 and rounded gives 28, and the code is 128 + 28 = 156.
err_code_t pl_hesk_integration_code(double t, std::uint8_t* code) {
  if (code == nullptr) return ERR_INVALID_PARAM;
  // The finite test comes first because a NaN would pass `t < 0` and reach the conversion to a
  // byte.
  if (!std::isfinite(t) || t < 0) return ERR_PARAM_OUT_OF_RANGE;
  // Octave N (whole, from 0) and 32 steps within it.
  double n = t > 0 ? std::log2(t / kHeskBase) : 0;
  // Times shorter than the base give a negative logarithm; without this they would land in an
  // octave below 0.
  if (n < 1) n = 0;
  const double big_n = std::floor(n);
  // Adding 0.5 before truncating rounds to the nearest step. A step rounded up to 32 carries
  // cleanly, since 32 * N + 32 is step 0 of the next octave. Results below 0 or above 255 are then
  // clamped, so very long times all give 255.
  const double c = 32 * big_n + std::trunc(t / (std::exp2(big_n) * kHeskClock) - 32 + 0.5);
  *code = static_cast<std::uint8_t>(std::clamp(c, 0.0, 255.0));
  return 0;
}

// Takes seconds. The code is written before the shutter state is set to 1, and the first failure
// ends the sequence, so a rejected time never reaches the board.
err_code_t pl_hesk_set_integration(sys_info_t* si, double t) {
  std::uint8_t code = 0;
  err_code_t err = pl_hesk_integration_code(t, &code);
  if (err == 0) err = jw_write_shutterOutput(si, code);
  if (err == 0) err = jw_write_shutterState(si, 1);
  return err;
}

// ---- 3. Acquisition set-up -----------------------------------------------------------------

namespace {

// Rate synchronisation prints its own failures; the set-up goes on without it.
void rate_sync(sys_info_t* si, bool jw) {
  // `jw` takes precedence over the board type; with it false, boards other than BD_CAN are left
  // alone.
  if (jw) {
    (void)pl_jw_setup(si, 0, 0);
  } else if (si->instrBdType == BD_CAN) {
    (void)pl_can_setup(si);
  }
}

// Only the general "device did not open" code is swapped for the library's more specific one;
// other errors pass through unchanged.
err_code_t open_mapped(sys_info_t* si) {
  err_code_t err = pl_device_open(si);
  return err == ERR_ACQ_DEVICE_OPEN ? mapped_error_or(ERR_INVALID_PARAM) : err;
}

// An index outside either limit yields mode id 0 instead of reading past the valid entries, so
// callers need not check the mode indexes.
int mode_id(const sys_info_t* si, int index) {
  if (index < 0 || index >= si->nPrimaryModes || index >= SYS_N_CAMERA_MODES) return 0;
  return si->primaryModeIds[index];
}

// On a HESK board the camera integrates for as long as the mode's readout takes (averaged
// with 32 ms when longer), at most 32 ms.
err_code_t hesk_live_integration(sys_info_t* si) {
  // Needs the mode already set up, since both queries describe the current mode. With a 40 ms
  // readout, t becomes (0.040 + 0.032) / 2 = 0.036 s; the board is given 36 ms, while the period
  // handed to the library is capped at 32 ms.
  double clocks = 0, clock = 0;
  if (!mode_query("READOUT CLOCKS", &clocks)) clocks = 0;
  // Without a pixel clock there is no readout time to compute and the division would be by zero,
  // so the integration stays as it was and the set-up still succeeds.
  if (!mode_query("PIXEL CLOCK", &clock) || clock == 0) return 0;
  double t = clocks / clock;
  if (t > 0.032) t = (t + 0.032) / 2;
  err_code_t err = pl_hesk_set_integration(si, t);
  if (err != 0) return err;
  double ms = std::min(t * 1000, 32.0);
  if (acq_lib.AcqDeviceSet("INTEGRATION PERIOD", &ms) == 0) return mapped_error_or(ERR_INVALID_PARAM);
  return 0;
}

// Order matters: stop the old acquisition, choose camera and mode, refresh the system info,
// synchronise, open or retrigger the device, set the mode, and only then start. An error on the
// way returns before the start, with `liveAcqActive` at 0 if it was 0 or 1 on entry.
err_code_t live_setup(sys_info_t* si) {
  if (si->liveAcqActive == 1) {
    acq_lib.AcquireStop();
    si->liveAcqActive = 0;
  }
  // `avFlag` selects the camera: the primary one with its live mode from the table, or the
  // secondary one with its single mode.
  err_code_t err =
      si->avFlag != 0
          ? pl_device_setup(si, si->primaryCamera, mode_id(si, si->liveModeIndex), 0)
          : pl_device_setup(si, si->secondaryCamera, si->secondaryModeId, 0);
  if (err == 0) err = pl_update_sysinfo(si, 1);
  if (err != 0) return err;
  if (si->instrBdType == BD_LORR && si->avFlag != 0) {
    (void)pl_jw_setup(si, 1, 0);
  } else if (si->instrBdType == BD_BRANT && si->boardSwVersion >= 4) {
    (void)pl_jw_setup(si, 1, 0);
  } else {
    rate_sync(si, false);
  }
  // A device that is already open only has its trigger set; opening is for `openMode` 0.
  err = si->openMode != 0 ? pl_set_trig(si, 1) : open_mapped(si);
  if (err == 0) err = pl_mode_setup(si, 1);
  if (err == 0 && si->instrBdType == BD_HESK) err = hesk_live_integration(si);
  if (err != 0) return err;
  // `start` is a private copy, so another thread storing fields cannot alter it during the library
  // call.
  start_block_t start = start_block_with({{ACQ_START_REQUEST, ACQ_START_LIVE}});
  if (acq_lib.AcquireStart(start.data()) == 0) return mapped_error_or(ERR_INVALID_PARAM);
  // Set only once the library has accepted the start, because the next live set-up decides from
  // this flag whether to stop first.
  si->liveAcqActive = 1;
  return 0;
}

// Prepares the device but starts nothing; `pl_grab_frames` does that. Unlike the live set-up it
// stops without looking at `liveAcqActive`.
err_code_t meas_setup(sys_info_t* si) {
  acq_lib.AcquireStop();
  si->liveAcqActive = 0;
  err_code_t err = pl_device_setup(si, si->primaryCamera, mode_id(si, si->measModeIndex), 0);
  if (err == 0) err = pl_update_sysinfo(si, 0);
  if (err != 0) return err;
  rate_sync(si, si->instrBdType == BD_LORR || si->instrBdType == BD_HESK ||
                    (si->instrBdType == BD_BRANT && si->boardSwVersion >= 4));
  // The assignment runs only when `openMode` is 0, so an open device is neither reopened nor
  // retriggered here.
  if (si->openMode == 0 && (err = open_mapped(si)) != 0) return err;
  if ((err = pl_mode_setup(si, 0)) != 0) return err;
  return pl_graphics_mode(2);
}

}  // namespace

err_code_t pl_acq_setup(sys_info_t* si, int live) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  // Gain control is suspended before the camera is touched. If that fails, the set-up is not
  // attempted.
  pl_agc_suspension agc(si);
  if (agc.suspend_error() != 0) return agc.suspend_error();
  err_code_t err = live != 0 ? live_setup(si) : meas_setup(si);
  // Resumed explicitly, even after a failed set-up, so that its error can be returned. When both
  // fail, the set-up's error wins, as the earlier cause.
  err_code_t resumed = agc.resume();
  return err != 0 ? err : resumed;
}

// ---- 4. Grabbing and stopping --------------------------------------------------------------

err_code_t pl_grab_frames(sys_info_t* si, int count, int skip) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (acq_lib_module == nullptr || si->openMode == 0) {
    msg_callback("%s: acquisition device not open for grabbing\n", "pl_grab_frames");
    return ERR_ACQ_DEVICE_CLOSE;
  }
  // Puts the measurement mode in place again before each grab, ahead of the HESK query, which
  // reads from the current mode.
  err_code_t err = pl_mode_setup(si, 0);
  if (err != 0) return err;
  if (si->instrBdType == BD_HESK) {
    double m = 0;
    // The period is in milliseconds for the library and in seconds for the board code: 10 ms is
    // passed on as 0.01 s and gives code 156. A missing or zero period is only reported, and the
    // grab goes ahead.
    if (mode_query("MEAS INTEGRATION PERIOD", &m) && m != 0) {
      if (acq_lib.AcqDeviceSet("INTEGRATION PERIOD", &m) == 0) {
        return mapped_error_or(ERR_INVALID_PARAM);
      }
      if ((err = pl_hesk_set_integration(si, m / 1000)) != 0) return err;
    } else {
      msg_callback("%s: integration period cannot be set\n", "pl_grab_frames");
    }
  }
  // Count and skip are stored with the request so that nothing left by an earlier onboard start
  // remains in them.
  start_block_t start = start_block_with(
      {{ACQ_START_REQUEST, ACQ_START_GRAB}, {ACQ_START_COUNT, count}, {ACQ_START_SKIP, skip}});
  if (acq_lib.AcquireStart(start.data()) == 0) return mapped_error_or(ERR_INVALID_PARAM);
  return 0;
}

// Each step runs whatever the one before returned, so a failing gain-control stop still lets the
// acquisition stop and the HESK shutter state go back to 0.
void pl_stop(sys_info_t* si) {
  if (si == nullptr) return;
  (void)pl_can_ops.agc_stop(si);
  if (acq_lib_module != nullptr) acq_lib.AcquireStop();
  if (si->instrBdType == BD_HESK) (void)jw_write_shutterState(si, 0);
}

// The strict counterpart of `pl_stop`: a failed gain-control stop returns at once, and the
// acquisition is then not stopped.
err_code_t pl_acquire_stop(sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = pl_can_ops.agc_stop(si);
  if (err != 0) return err;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  if (acq_lib.AcquireStop() == 0) return acq_get_error();
  return 0;
}

// ---- 5. Frame copies and onboard processing ------------------------------------------------

namespace {

// Bytes per pixel of the open mode (the current one), 1 when it does not say.
std::int64_t open_mode_bytes_per_pixel() {
  double bits = 0;
  // Written as `!(bits > 0)` so that a NaN is refused along with zero and negative values.
  if (!mode_query("DATA RESOLUTION", &bits) || !(bits > 0) || bits > 64) return 1;
  // Partial bytes round up: 12 bits take 2 bytes, 8 bits take 1.
  return static_cast<std::int64_t>(std::ceil(bits / 8));
}

// The image can take a frame of its stored window: the first block holds what the library
// writes there.
bool image_fits(const buf_blocks_t* image) {
  if (image == nullptr || image->matrix == nullptr) return false;
  const wn_window_t& w = image->stored;
  if (w.width <= 0 || w.height <= 0) return false;
  // The leading 64-bit factor makes the whole product 64-bit, so large windows do not overflow
  // int. A 1024 x 1024 window at 12 bits needs 2,097,152 bytes.
  const std::int64_t need =
      std::int64_t{w.width} * w.height * open_mode_bytes_per_pixel();
  return image->alloc_blocksize >= need;
}

// Reads into the image with a block of its own; the failure reported under `who`.
err_code_t read_frame(sys_info_t* si, const char* who, buf_blocks_t* image, std::int32_t request,
                      std::int32_t frame, std::int32_t timeout_ms) {
  // Checked before the request is built, because the library gets a bare address and no buffer
  // size. This also catches a null image, so callers may pass one on.
  if (!image_fits(image)) {
    msg_callback("%s: image buffer missing or smaller than a frame\n", who);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  read_block_t b = read_block(request, frame, timeout_ms, image->stored, image->matrix);
  if (acq_lib.ReadDevice(b.data()) != 0) return 0;
  msg_callback("%s: error reading device\n", who);
  err_code_t err = mapped_error_or(ERR_ACQ_READ);
  // A time-out may come from a PI scanner that stopped triggering the camera; the flag tells
  // the bridge so.
  if (err == ERR_ACQ_TIMEOUT) (void)pl_can_ops.set_pi_config_flag(si);
  return err;
}

// Signals the frame-copy event on every way out of a copy.
struct copy_turn {
  // Create it right after the wait succeeds; an earlier one would signal an event this thread does
  // not hold.
  plat_event_t event;
  ~copy_turn() { plat_event_set(event); }
};

// Runs either on the caller's thread or on a new one. The library check is inside, so on a new
// thread a closed library shows up in the thread's result.
err_code_t onboard_body(const start_block_t& start) {
  start_block_t block = start;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  if (acq_lib.AcquireStart(block.data()) == 0) return mapped_error_or(ERR_INVALID_PARAM);
  return 0;
}

}  // namespace

// Copies are serialised through the event: each waits its turn without limit, then reads the
// current frame with a 1000 ms time-out.
err_code_t pl_copy_fb(sys_info_t* si, buf_blocks_t* image) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  // Without the library there is no event to wait for, and nothing would signal it.
  if (acq_lib_module == nullptr || pl_copy_fb_mutex == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  plat_event_wait(pl_copy_fb_mutex, PLAT_WAIT_FOREVER);
  copy_turn turn{pl_copy_fb_mutex};
  // A null image skips this test and is refused in `read_frame`. The early return still signals
  // the event through `turn`.
  if (image != nullptr && image->n_buckets > 1) {
    msg_callback("%s: only one frame copy allowed\n", "pl_copy_fb");
    return ERR_PARAM_OUT_OF_RANGE;
  }
  return read_frame(si, "pl_copy_fb", image, ACQ_READ_CURRENT, 0, 1000);
}

// -1 asks for the current frame, 0 and up for that frame number. The time-out is in seconds and
// limited after conversion: 2,147,483 s still fits as milliseconds, while 2,147,484 s becomes
// 2,147,483,647 ms. Unlike `pl_copy_fb`, it does not wait for the frame-copy event.
err_code_t pl_copy_frame(sys_info_t* si, buf_blocks_t* image, int n, int timeout_s) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (n < -1) {
    msg_callback("%s: invalid frame number = %d\n", "pl_copy_frame", n);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  if (timeout_s < 0) {
    msg_callback("%s: invalid time-out = %d\n", "pl_copy_frame", timeout_s);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  // The block's field is 32 bits: a longer time-out is the longest it holds.
  const std::int64_t ms = std::min<std::int64_t>(std::int64_t{timeout_s} * 1000,
                                                 std::numeric_limits<std::int32_t>::max());
  return n == -1 ? read_frame(si, "pl_copy_frame", image, ACQ_READ_CURRENT, 0,
                              static_cast<std::int32_t>(ms))
                 : read_frame(si, "pl_copy_frame", image, ACQ_READ_FRAME_N, n,
                              static_cast<std::int32_t>(ms));
}

// The caller fills the whole block, in the layout the library expects, and keeps it alive for the
// call; only the request number is checked here.
err_code_t pl_read_onboard_result(sys_info_t* si, std::uint8_t* block) {
  if (si == nullptr || block == nullptr) return ERR_INVALID_PARAM;
  // Reassembles the request lowest byte first, the reverse of `put32`. Widening each byte to
  // unsigned keeps the top shift out of the sign bit.
  const std::int32_t request = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(block[0]) | static_cast<std::uint32_t>(block[1]) << 8 |
      static_cast<std::uint32_t>(block[2]) << 16 | static_cast<std::uint32_t>(block[3]) << 24);
  if (request < ACQ_READ_ONBOARD_FIRST || request > ACQ_READ_ONBOARD_LAST) {
    return ERR_INVALID_PARAM;
  }
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  if (acq_lib.ReadDevice(block) != 0) return 0;
  msg_callback("%s: error reading device\n", "pl_read_onboard_result");
  return mapped_error_or(ERR_ACQ_READ);
}

err_code_t pl_onboard_start(sys_info_t* si, int count, const wn_window_t* window,
                            plat_thread_t* thread_out) {
  if (si == nullptr || window == nullptr || acq_onboard_proc == 0) return ERR_INVALID_PARAM;
  start_block_t start;
  {
    // Locks here instead of calling `start_block_with`, so that the parameters and the block
    // change as one. Calling that function inside this scope would lock the same non-recursive
    // mutex twice.
    std::lock_guard<std::mutex> guard(g_start.lock);
    g_start.onboard_count = count;
    g_start.onboard_window = *window;
    for (const auto& [offset, value] :
         {std::pair<std::size_t, std::int32_t>{ACQ_START_REQUEST, ACQ_START_ONBOARD},
          {ACQ_START_COUNT, count},
          {ACQ_START_SKIP, 0},
          {ACQ_START_X, window->x},
          {ACQ_START_Y, window->y},
          {ACQ_START_WIDTH, window->width},
          {ACQ_START_HEIGHT, window->height}}) {
      put32(g_start.block.data(), offset, value);
    }
    start = g_start.block;
  }
  // Without `thread_out` the start runs here and its own error is returned.
  if (thread_out == nullptr) return onboard_body(start);
  // The body takes this start's own block, whatever a later start stores.
  *thread_out = plat_thread_start_code([start] { return static_cast<int>(onboard_body(start)); });
  // 0 here means only that the thread was created; the outcome of the start is the thread's return
  // value. The handle is left to the caller.
  return *thread_out != nullptr ? 0 : ERR_INVALID_PARAM;
}

// ---- 6. Overlay graphics -------------------------------------------------------------------

err_code_t pl_get_display_size(const sys_info_t* si, wn_size_t* out) {
  if (si == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  // Bit 1 of `displayType` decides: 3 & 2 is non-zero and picks the maximum display size, 1 & 2 is
  // zero and picks the measurement size.
  const std::int16_t* size = (si->displayType & 2) != 0 ? si->maxDisplaySize : si->measSize;
  *out = {size[0], size[1]};
  return 0;
}

// Clears by drawing one rectangle over the whole display, which also resets `overlayState`.
err_code_t pl_graphics_clear(sys_info_t* si) {
  wn_size_t size{};
  err_code_t err = pl_get_display_size(si, &size);
  if (err != 0) return err;
  const wn_window_t all{0, 0, size.width, size.height};
  return pl_graphics_rect(si, &all);
}

// Fields are 4-byte values at fixed offsets; bytes not stored here stay zero.
err_code_t pl_graphics_rect(sys_info_t* si, const wn_window_t* rect) {
  if (si == nullptr || rect == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t block[ACQ_GRAPHICS_SIZE] = {};
  put32(block, 0, 9);
  put32(block, 4, rect->x);
  put32(block, 8, rect->y);
  put32(block, 12, rect->width);
  put32(block, 16, rect->height);
  put32(block, 32, 1);
  put32(block, 36, 2);
  put32(block, 40, 0);
  put32(block, 44, 1);
  (void)pl_graphics_command(block);
  // Reset whatever became of the command, whose result is dropped.
  si->overlayState = 0;
  return 0;
}

err_code_t pl_graphics_mode(int mode) {
  std::uint8_t block[ACQ_GRAPHICS_SIZE] = {};
  put32(block, 0, 10);
  put32(block, 48, mode);
  return pl_graphics_command(block);
}

// Only a null block is an error. A closed library or a refused command still gives 0, so overlay
// trouble cannot fail a measurement set-up, which ends with `pl_graphics_mode`.
err_code_t pl_graphics_command(const std::uint8_t* block) {
  if (block == nullptr) return ERR_INVALID_PARAM;
  if (acq_lib_module != nullptr && acq_lib.AcqDeviceSet != nullptr) {
    (void)acq_lib.AcqDeviceSet("GRAPHICS COMMAND", block);
  }
  return 0;
}

// ---- 7. Gain and shutter -------------------------------------------------------------------

namespace {

constexpr int kShutterMin = 2;

// Levels and shutter values are mirrored around this maximum, so setting and reading must both
// take it from here.
int shutter_max(const sys_info_t* si) { return si->cameraType == CAM_DGFLY1024 ? 800 : 532; }

}  // namespace

err_code_t pl_set_gain(sys_info_t* si, double gain) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  // With the instrument off this succeeds without setting anything; 0 does not prove the gain was
  // applied.
  if (si->instrOn != 1) return 0;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  if (acq_lib.AcqDeviceSet("CHAB_GAIN", &gain) != 0) return 0;
  msg_callback("%s: error setting camera gain value = %g\n", "pl_set_gain", gain);
  return mapped_error_or(ERR_INVALID_PARAM);
}

err_code_t pl_set_shutter(sys_info_t* si, double value) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  // Also does nothing, successfully, when `avFlag` is 0, the case in which live set-up uses the
  // secondary camera.
  if (si->instrOn != 1 || si->avFlag == 0) return 0;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  if (acq_lib.AcqDeviceSet("MAN SHUTTER", &value) != 0) return 0;
  msg_callback("%s: error setting shutter value = %g\n", "pl_set_shutter", value);
  return mapped_error_or(ERR_INVALID_PARAM);
}

err_code_t pl_get_shutter(sys_info_t* si, double* out) {
  if (si == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  *out = 0;
  // With the instrument off the caller gets success and the 0 stored above.
  if (si->instrOn != 1) return 0;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  if (mode_query("MAN SHUTTER", out)) return 0;
  msg_callback("%s: error getting shutter value\n", "pl_get_shutter");
  return mapped_error_or(ERR_INVALID_PARAM);
}

// A higher level means a lower shutter value. With a maximum of 532, level 100 sets 432; levels
// 531 and 532 would give 1 and 0 and are both raised to 2.
err_code_t pl_set_shutter_level(sys_info_t* si, int level) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (si->sysType != SYS_ZEB410) return ERR_WRONG_SYSTEM_TYPE;
  const int max = shutter_max(si);
  if (level <= 1 || level > max) return ERR_PARAM_OUT_OF_RANGE;
  const int shutter = std::max(max - level, kShutterMin);
  // Every failure below is folded into ERR_HW_FAIL.
  return pl_set_shutter(si, shutter) != 0 ? ERR_HW_FAIL : 0;
}

// Mirrors the setter: shutter 432 of 532 reads back as level 100. The setter's floor is not
// undone, so level 532 returns as 530. With the instrument off the shutter reads 0 and the level
// is the maximum.
err_code_t pl_get_shutter_level(sys_info_t* si, int* out) {
  if (si == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  if (si->sysType != SYS_ZEB410) return ERR_WRONG_SYSTEM_TYPE;
  double shutter = 0;
  if (pl_get_shutter(si, &shutter) != 0 || !std::isfinite(shutter)) return ERR_HW_FAIL;
  // std::round takes halves away from zero.
  *out = acq_to_int(shutter_max(si) - std::round(shutter));
  return 0;
}
