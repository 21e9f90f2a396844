// Automatic gain control. Divisions: 1. the controller's state; 2. the histogram pass; 3. the
// thread's body; 4. the host's entries.
#include "instrument/can/can_agc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "acquisition/fg_facade.h"
#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/buffers.h"
#include "core/hooks.h"
#include "core/window.h"
#include "instrument/board/light_level.h"
#include "instrument/can/can_agc_testing.h"
#include "instrument/can/can_nodes.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"

// ---- 1. State ------------------------------------------------------------------------------

namespace {

constexpr const char* kThread = "can_agc_thread_func";
// The limit for joining the thread. One pass of the loop can sleep, wait for a frame and wait for
// the wheel before it looks at the stop event again, so the join needs room for that.
constexpr double kStopWaitSeconds = 5.0;
constexpr int kInverted = 1;

// Written by the host's calls; the handle and the running mode are read (and the mode cleared)
// on the gain thread and the ND-wheel accessors: atomic. The stop event is the hand-over.
std::atomic<plat_thread_t> agc_thread{nullptr};
// Null means can_agc_init has not run or can_agc_close has. The thread loads it once, at its
// start, and polls that copy.
std::atomic<plat_event_t> can_agc_stop_event{nullptr};
// Can be 0 while agc_thread is still held: a thread that ends with an error clears the mode but
// leaves its handle for can_agc_stop_thread to join and close.
std::atomic<int> running_mode{0};
// The mode a resume starts again, 0 for none. Together with suspend_count it is touched by the
// entries alone, not by the gain thread, so neither is atomic.
int saved_mode = 0;
int suspend_count = 0;

bool applies(const sys_info_t* si) { return sys_has_can_agc(si); }

}  // namespace

// ---- 2. Histogram: can_agc_histogram.cpp, apart so a benchmark links it alone -----------

// ---- 3. The thread -------------------------------------------------------------------------

namespace {

// What one run of the thread holds; released on every way out.
struct agc_run_t {
  // Initialised in the constructor so the destructor can free it even when set_up failed before
  // allocating anything.
  buf_blocks_t frame{};
  // Pointers into frame's pixels, valid only while frame keeps its allocation.
  std::vector<std::uint8_t*> rows;
  std::uint32_t* hist = nullptr;
  agc_run_t() { buf_blocks_init(&frame); }
  ~agc_run_t() {
    buf_blocks_free(&frame);
    if (hist != nullptr) u_free_fn(hist);
  }
  // A copy would free the same frame and histogram a second time.
  agc_run_t(const agc_run_t&) = delete;
  agc_run_t& operator=(const agc_run_t&) = delete;
};

// The camera geometry the thread works in, as the acquisition library gave it: bounded so a
// wild value cannot ask for a giant histogram or divide by zero.
err_code_t check_geometry(const sys_info_t* si, int* bits, int* bytes, int* subsample) {
  const int mode = si->measModeIndex;
  if (mode >= SYS_N_CAMERA_MODES) {
    msg_timestamped("%s: invalid measurement mode index %d\n", kThread, mode);
    return ERR_INVALID_PARAM;
  }
  *bits = si->modeResBits[mode];
  *bytes = si->modeBytesPerPixel[mode];
  *subsample = si->liveAcqActive ? si->liveSubsample : si->measSubsample;
  // The bit depth sets the histogram size, 1 << bits: 12 bits give 4096 counters, and the limit of
  // 16 gives 65536. The subsampling is a divisor in set_up and so must be at least 1.
  if (*bits < 1 || *bits > 16 || (*bytes != 1 && *bytes != 2) || *subsample < 1) {
    msg_timestamped("%s: invalid camera mode: %d bits, %d bytes per pixel, subsampling %d\n",
                    kThread, *bits, *bytes, *subsample);
    return ERR_INVALID_PARAM;
  }
  return NO_ERROR;
}

// Fills run step by step and returns at the first failure; whatever was acquired by then is
// released by run's destructor in run_loop. The geometry is read once here, so the buffers keep
// this size for the whole run.
err_code_t set_up(sys_info_t* si, agc_run_t& run, int* bins) {
  int bits = 0, bytes = 0, subsample = 0;
  if (err_code_t err = check_geometry(si, &bits, &bytes, &subsample); err != NO_ERROR) {
    return err;
  }
  const std::int16_t* size = si->liveAcqActive ? si->liveSize : si->measSize;
  // The frame is the camera area reduced by the subsampling: 2048 pixels at subsampling 2 make a
  // side of 1024.
  wn_window_t window{0, 0, static_cast<std::int16_t>(size[0] / subsample),
                     static_cast<std::int16_t>(size[1] / subsample)};
  if (err_code_t err = buf_blocks_alloc(&run.frame, &window, 1, bytes, bits); err != NO_ERROR) {
    msg_timestamped("%s: Error allocating frame buffer: %s\n", kThread, err_name(err));
    return err;
  }
  // At least one entry even for a height of 0; a negative height cast to size_t would ask for an
  // enormous vector.
  run.rows.resize(static_cast<std::size_t>(std::max<int>(window.height, 1)));
  wn_frame_row_ptrs(&run.frame, &run.frame.window, 0, run.rows.data());
  *bins = 1 << bits;
  run.hist = static_cast<std::uint32_t*>(
      u_malloc_fn(sizeof(std::uint32_t) * static_cast<std::size_t>(*bins)));
  if (run.hist == nullptr) {
    msg_timestamped("%s: Error allocating histogram: %s\n", kThread, err_name(ERR_NO_MEM));
    return ERR_NO_MEM;
  }
  return NO_ERROR;
}

// In live acquisition the frames are already coming, so one is copied from the running stream.
// Otherwise a frame has to be grabbed first and is then copied.
err_code_t get_frame(sys_info_t* si, buf_blocks_t* frame) {
  if (si->liveAcqActive) {
    err_code_t err = fg_copy_fb(si, frame);
    if (err != NO_ERROR) msg_timestamped("%s: Error copying frame: %s\n", kThread, err_name(err));
    return err;
  }
  if (err_code_t err = fg_grab_frames(si, 1, 1); err != NO_ERROR) {
    msg_timestamped("%s: Error grabbing frame: %s\n", kThread, err_name(err));
    return err;
  }
  err_code_t err = fg_copy_frame(si, frame, 0, 0);
  if (err != NO_ERROR) msg_timestamped("%s: Error copying frame: %s\n", kThread, err_name(err));
  return err;
}

// A wait of zero time only polls: the answer 0 means the event is set.
bool stop_requested(plat_event_t stop) { return plat_event_wait(stop, 0) == 0; }

// The control loop: get a frame, find its bright end, move the wheel's level by a proportional
// plus a derivative step, then skip the frames taken around the move. It returns NO_ERROR when the
// stop event ends it, otherwise the code of a failed set-up or of the tenth failure.
err_code_t run_loop(sys_info_t* si, plat_event_t stop) {
  agc_run_t run;
  int bins = 0;
  if (err_code_t err = set_up(si, run, &bins); err != NO_ERROR) return err;
  std::uint16_t start = 0;
  // The steps are added to a level, so the loop has to begin from where the wheel stands now;
  // otherwise the first write would make it jump.
  if (err_code_t err = can_read_ndw_llcLevel(si, &start, kInverted); err != NO_ERROR) {
    msg_timestamped("%s: Error reading ND wheel light level: %s\n", kThread, err_name(err));
    return err;
  }
  const llc_info_t& light = si->llc[si->curLight < SYS_N_LLC ? si->curLight : 0];
  // Target and error are fractions of full scale, which makes them independent of the bit depth: a
  // target of 127 becomes 128 / 256 = 0.5. It is worked out once, so a later change of the light's
  // target does not reach a running thread.
  const double target = (light.target + 1) / 256.0;
  // Kept as a double so that fractions of a step add up; last_written holds the whole number sent
  // to the wheel.
  double level = start;
  int last_written = start;
  // With no earlier error the first derivative term equals the proportional one, so the first step
  // is 6000 * e.
  double prev_error = 0;
  int steps = 0, skip = 0, errors = 0;
  // Counts a failed step; the tenth in a row ends the thread with its code.
  auto failed = [&errors](err_code_t) { return ++errors >= 10; };
  // Used when there is nothing to correct: it pauses, and ends both the run of steps and the run
  // of errors.
  auto settle = [&] {
    u_sleep(100);
    steps = 0;
    errors = 0;
  };
  while (!stop_requested(stop)) {
    if (err_code_t err = get_frame(si, &run.frame); err != NO_ERROR) {
      if (failed(err)) return err;
      // A lost frame goes through the skip branch below, which pauses for a frame time and clears
      // the error count. Lost frames alone therefore do not add up to ten and end the thread.
      if (err == ERR_LOST_FRAME && skip == 0) skip = 1;
      // A frame that did not come is not evaluated; only a skip pending takes it over.
      if (skip == 0) continue;
    }
    // Getting the frame may have taken a while; this second look keeps the wheel from being moved
    // after a stop was asked for.
    if (stop_requested(stop)) break;
    if (skip > 0) {
      --skip;
      if (si->liveAcqActive && si->frameRate > 0) {
        // Lets one frame period pass, 40 ms at 25 frames per second, so that the next copy does
        // not fetch the same live frame again.
        u_sleep(static_cast<int>(1000 / si->frameRate));
      }
      errors = 0;
      continue;
    }
    can_agc_histogram(run.rows.data(), run.frame.window.width, run.frame.window.height,
                      run.frame.elem_size, run.hist, bins);
    // The bin where the brightest 100 pixels end, so up to 99 stray bright pixels cannot steer the
    // wheel.
    const int bright = can_agc_bright_bin(run.hist, bins);
    // Positive when the image is too bright. With 256 bins, bright bin 191 and target 0.5, e is
    // 192 / 256 - 0.5 = 0.25; as a first step that gives p = d = 750 and raises the level by 1500.
    const double e = (bright + 1) / static_cast<double>(bins) - target;
    // The dead band is 1/32 of full scale, 8 bins of 256. At target 0.5 the bright bins 119 to 135
    // count as reached, which keeps the wheel from hunting.
    if (std::fabs(e) <= 0.03125) {
      settle();
      continue;
    }
    ++steps;
    double p = 3000 * e;
    double d = 3000 * (e - prev_error);
    prev_error = e;
    // Every tenth step in a row is smaller, so an overshooting loop calms down.
    if (steps % 10 == 0) {
      if (p > 1000) p -= 1000;
      if (d > 1000) d -= 1000;
    }
    // Clamping the running level itself keeps it in the 16-bit range the write takes, and stops it
    // from growing on past an end of the range and having to come all the way back.
    level = std::clamp(level + p + d, 0.0, 65535.0);
    const int next = static_cast<int>(level);
    // The level is pinned at 0 or 65535, or the two terms nearly cancel. Writing the same value
    // would not move the wheel, so this is treated like a reached target.
    if (next == last_written) {
      settle();
      continue;
    }
    last_written = next;
    err_code_t err = can_write_ndw_llcLevel(si, static_cast<std::uint16_t>(next), kInverted);
    if (err != NO_ERROR) {
      msg_timestamped("%s: Error setting NDW: %s\n", kThread, err_name(err));
    } else if ((err = ac_llc_wait(si)) != NO_ERROR) {
      msg_timestamped("%s: Error waiting for LLC: %s\n", kThread, err_name(err));
    }
    if (err != NO_ERROR) {
      if (failed(err)) return err;
      continue;
    }
    // The next two frames may still show the light from before or during the move; judging them
    // would correct the same error twice.
    skip = 2;
    errors = 0;
  }
  return NO_ERROR;
}

}  // namespace

err_code_t can_agc_thread_func(sys_info_t* sysInfo) {
  plat_event_t stop = can_agc_stop_event.load();
  err_code_t err = ERR_INTERNAL_QS;
  if (stop == nullptr) {
    msg_timestamped("%s: can_agc_stop_event = NULL\n", kThread);
  } else {
    err = run_loop(sysInfo, stop);
  }
  // A thread stopped by the event leaves the mode alone, because can_agc_suspend reads it after
  // the join to know what to resume.
  if (err != NO_ERROR) running_mode.store(0);
  return err;
}

// ---- 4. Entries ----------------------------------------------------------------------------

err_code_t can_agc_init() {
  // A second call must not replace an event a running thread may be polling, nor clear the modes
  // under it.
  if (can_agc_stop_event.load() != nullptr) return NO_ERROR;
  plat_event_t event = plat_event_create(true, false);
  if (event == nullptr) {
    msg_callback("%s: Error creating event object\n", "can_agc_init");
    return ERR_INTERNAL_QS;
  }
  can_agc_stop_event.store(event);
  running_mode.store(0);
  saved_mode = 0;
  suspend_count = 0;
  return NO_ERROR;
}

err_code_t can_agc_start_thread(sys_info_t* sysInfo) {
  if (!applies(sysInfo)) return NO_ERROR;
  // can_agc_stop_thread leaves the event set. Without the reset before the start, the new thread
  // would end at its first poll.
  if (plat_event_t stop = can_agc_stop_event.load()) plat_event_reset(stop);
  // The thread keeps the bare pointer, so the record must outlive it.
  plat_thread_t thread = plat_thread_start_code([sysInfo] { return can_agc_thread_func(sysInfo); });
  if (thread == nullptr) {
    msg_callback("%s: Failed to create AGC thread\n", "can_agc_start_thread");
    return ERR_INTERNAL_QS;
  }
  agc_thread.store(thread);
  return NO_ERROR;
}

// Sets the event, joins, then gives up the handle, in that order. The running mode is not touched;
// the callers read or clear it afterwards. After a time-out the call can simply be made again.
err_code_t can_agc_stop_thread() {
  plat_thread_t thread = agc_thread.load();
  if (thread == nullptr) return NO_ERROR;
  if (plat_event_t stop = can_agc_stop_event.load()) plat_event_set(stop);
  if (!plat_thread_join(thread, static_cast<std::int64_t>(kStopWaitSeconds * 1e9))) {
    msg_callback("%s: failed to stop thread within %g sec\n", "can_agc_stop_thread",
                 kStopWaitSeconds);
    return ERR_INTERNAL_QS;
  }
  // Cleared before the close so that no reader picks up a handle already closed.
  agc_thread.store(nullptr);
  plat_thread_close(thread);
  return NO_ERROR;
}

err_code_t can_agc_start(sys_info_t* sysInfo, int mode) {
  if (!applies(sysInfo)) {
    msg_callback("%s: CAN AGC is not applicable\n", "can_agc_start");
    return NO_ERROR;
  }
  if (mode == 0) return ERR_INVALID_PARAM;
  std::uint8_t av = 0;
  if (err_code_t err = can_get_av_mode(sysInfo, &av); err != NO_ERROR) return err;
  if (av == 1) return NO_ERROR;
  // Two controllers would fight over one wheel, and the first handle would be lost.
  if (err_code_t err = can_agc_stop_thread(); err != NO_ERROR) return err;
  saved_mode = mode;
  if (suspend_count == 0 && sysInfo->liveAcqActive) {
    // Set before the thread starts: a thread that fails at once clears the mode, and a later store
    // would hide that.
    running_mode.store(mode);
    return can_agc_start_thread(sysInfo);
  }
  return NO_ERROR;
}

err_code_t can_agc_stop(sys_info_t* sysInfo) {
  // Without a held handle nothing changes, so a mode saved during a suspension survives this call;
  // can_agc_drop_suspension is the one that clears it then.
  if (!applies(sysInfo) || agc_thread.load() == nullptr) return NO_ERROR;
  if (err_code_t err = can_agc_stop_thread(); err != NO_ERROR) return err;
  running_mode.store(0);
  saved_mode = 0;
  suspend_count = 0;
  std::uint16_t level = 0;
  // Read only after the join, when the thread can no longer move the wheel.
  err_code_t err = can_read_ndw_llcLevel(sysInfo, &level, kInverted);
  if (err == NO_ERROR) {
    sysInfo->llc[sysInfo->curLight < SYS_N_LLC ? sysInfo->curLight : 0].level = level;
  }
  return err;
}

err_code_t can_agc_suspend(sys_info_t* sysInfo, int suspend) {
  if (!applies(sysInfo)) return NO_ERROR;
  if (suspend != 0) {
    ++suspend_count;
    // Only the level that finds a thread saves its mode. A nested suspend finds no handle and so
    // does not overwrite the saved mode with 0.
    if (suspend_count > 0 && agc_thread.load() != nullptr) {
      if (err_code_t err = can_agc_stop_thread(); err != NO_ERROR) return err;
      // If the thread had already ended with an error this saves 0, and the resume will not start
      // it again.
      saved_mode = running_mode.load();
      running_mode.store(0);
    }
    return NO_ERROR;
  }
  // From 2 the count drops to 1 and the control stays suspended; from 1 it drops to 0 and goes on.
  // At 0 already, it is not lowered, but a mode that can_agc_start only saved can still be started
  // here.
  if (suspend_count > 0 && --suspend_count > 0) return NO_ERROR;
  if (agc_thread.load() == nullptr && saved_mode != 0 && sysInfo->liveAcqActive) {
    running_mode.store(saved_mode);
    return can_agc_start_thread(sysInfo);
  }
  return NO_ERROR;
}

err_code_t can_agc_close() {
  if (err_code_t err = can_agc_stop_thread(); err != NO_ERROR) return err;
  // Kept above while a thread that would not stop may still wait on it.
  if (plat_event_t stop = can_agc_stop_event.exchange(nullptr)) plat_event_close(stop);
  return NO_ERROR;
}

// Unlike can_agc_stop it clears the state even when no thread is held, which is the usual case
// during a suspension, and it does not read the wheel.
err_code_t can_agc_drop_suspension(sys_info_t* sysInfo) {
  if (!applies(sysInfo)) return NO_ERROR;
  if (err_code_t err = can_agc_stop_thread(); err != NO_ERROR) return err;
  running_mode.store(0);
  saved_mode = 0;
  suspend_count = 0;
  return NO_ERROR;
}

bool can_agc_running() { return agc_thread.load() != nullptr; }

int can_agc_get_mode() { return running_mode.load(); }

void can_agc_hold_thread_for_tests(plat_thread_t thread) { agc_thread.store(thread); }
