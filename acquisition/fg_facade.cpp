// The frame-grabber facade. Map of this file:
//   1. forwarders
//   2. start-up and shut-down
//   3. trigger, camera rate, onboard results
//   4. live view geometry and the field-mode switch
//   5. shutter
#include "acquisition/fg_facade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acquisition/acq_int.h"
#include "acquisition/acq_library.h"
#include "acquisition/acq_manager.h"
#include "acquisition/live_display.h"
#include "calibration/predicates.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/board/jw_protocol.h"

namespace {

// The facade always starts the system of calibration digit 1, whose record is system 0.
constexpr int kCalDigit = 1;

}  // namespace

// ---- 1. Forwarders -------------------------------------------------------------------------

err_code_t fg_init(int ignored, const char* cal_path, int flag) {
  (void)ignored;
  return acq_mgrinit(kCalDigit, cal_path, flag);
}
err_code_t fg_select_mode(sys_info_t* si, int live) { return pl_select_mode(si, live); }
err_code_t fg_acq_setup(sys_info_t* si, int live) { return pl_acq_setup(si, live); }
err_code_t fg_grab_frames(sys_info_t* si, int count, int skip) {
  return pl_grab_frames(si, count, skip);
}
void fg_stop(sys_info_t* si) { pl_stop(si); }
err_code_t fg_copy_fb(sys_info_t* si, buf_blocks_t* image) { return pl_copy_fb(si, image); }
err_code_t fg_copy_frame(sys_info_t* si, buf_blocks_t* image, int n, int timeout_s) {
  return pl_copy_frame(si, image, n, timeout_s);
}
err_code_t fg_meas_mode(sys_info_t* si, pl_meas_mode_t* cur_out, pl_meas_mode_t* new_in,
                        int* zoom_out, int* changed_out) {
  return pl_meas_mode(si, cur_out, new_in, zoom_out, changed_out);
}
int fg_live_is_meas(const sys_info_t* si) { return pl_live_is_meas(si); }
err_code_t fg_meas_setup(sys_info_t* si) { return pl_meas_setup(si); }
err_code_t fg_select_camera(sys_info_t* si, int which) { return pl_select_camera(si, which); }
err_code_t fg_get_display_size(const sys_info_t* si, wn_size_t* out) {
  return pl_get_display_size(si, out);
}
err_code_t fg_graphics_clear(sys_info_t* si) { return pl_graphics_clear(si); }
err_code_t fg_graphics_rect(sys_info_t* si, const wn_window_t* rect) {
  return pl_graphics_rect(si, rect);
}
err_code_t fg_graphics_command(const std::uint8_t* block) { return pl_graphics_command(block); }
err_code_t fg_rate_setup(sys_info_t* si, int live) { return pl_rate_setup(si, live); }
int fg_invert_xy() { return pl_invertxy(); }
int fg_display_portrait(const sys_info_t* si) { return pl_display_portrait(si); }
err_code_t fg_onboard_start(sys_info_t* si, int count, const wn_window_t* window,
                            plat_thread_t* thread_out) {
  return pl_onboard_start(si, count, window, thread_out);
}
err_code_t fg_acquire_stop(sys_info_t* si) { return pl_acquire_stop(si); }

// ---- 2. Start-up and shut-down -------------------------------------------------------------

err_code_t fg_get_num_systems(int* n_out, int* index_out) {
  if (n_out == nullptr || index_out == nullptr) return ERR_INVALID_PARAM;
  *n_out = 0;
  *index_out = -1;
  const char* found = nullptr;
  const err_code_t err = u_find_file(u_default_cal_name(kCalDigit), &found);
  if (err == 0) {
    *n_out = 1;
    *index_out = 0;
  }
  return err;
}

namespace {

// Nothing may run on the acquisition library while it goes: the gain thread grabs through it.
void shut_down(sys_info_t* si) {
  if (si != nullptr) (void)pl_can_ops.agc_stop(si);
  qv_ld_free();
  acq_mgrclose(si);
}

}  // namespace

err_code_t fg_reinit(sys_info_t* si) {
  shut_down(si);
  err_code_t err = acq_mgrinit(kCalDigit, nullptr, 1);
  if (err == 0) err = pl_acq_setup(&sysInfo[0], 1);
  return err;
}

void fg_close(sys_info_t* si) { shut_down(si); }

// ---- 3. Trigger, camera rate, onboard results ----------------------------------------------

err_code_t fg_set_trigger(sys_info_t* si, int external) {
  if (external == 1) {
    if (sys_is_can_board(si)) (void)pl_can_ops.write_fg_trigger(si, 0);
    return pl_set_trig(si, 2);
  }
  if (!sys_has_pi_scanner(si)) (void)pl_can_ops.write_fg_trigger(si, 1);
  return pl_set_trig(si, 1);
}

err_code_t fg_jw_setup(sys_info_t* si) {
  if (!jw_is_jw_board(si)) return 0;
  return pl_jw_setup(si, si->liveAcqActive, 1);
}

namespace {

void put32(std::uint8_t* block, std::size_t offset, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The read block of an onboard result: request, time-out, the window's size and the
// destination; nothing else (no frame, origin or the frame reads' constant word).
err_code_t read_onboard(sys_info_t* si, std::int32_t request, const wn_window_t* window,
                        void* buffer, int timeout_ms) {
  if (window == nullptr || buffer == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t block[ACQ_READ_SIZE] = {};
  put32(block, ACQ_READ_REQUEST, request);
  put32(block, ACQ_READ_TIMEOUT_MS, timeout_ms);
  put32(block, ACQ_READ_WIDTH, window->width);
  put32(block, ACQ_READ_HEIGHT, window->height);
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer));
  std::memcpy(block + ACQ_READ_DATA, &address, sizeof address);
  return pl_read_onboard_result(si, block);
}

}  // namespace

err_code_t fg_read_onboard_result5(sys_info_t* si, const wn_window_t* window, void* buffer,
                                   int timeout_ms) {
  return read_onboard(si, 5, window, buffer, timeout_ms);
}
err_code_t fg_read_onboard_result6(sys_info_t* si, const wn_window_t* window, void* buffer,
                                   int timeout_ms) {
  return read_onboard(si, 6, window, buffer, timeout_ms);
}
err_code_t fg_read_onboard_result7(sys_info_t* si, const wn_window_t* window, void* buffer,
                                   int timeout_ms) {
  return read_onboard(si, 7, window, buffer, timeout_ms);
}

// ---- 4. Live view geometry and the field-mode switch ---------------------------------------

namespace {

// A size divided by a subsampling; a record whose subsampling was never set (0) counts 1.
std::int16_t subsampled(std::int16_t size, std::uint8_t subsample) {
  return static_cast<std::int16_t>(size / std::max<int>(subsample, 1));
}

// Cameras whose live view shows the measurement geometry by running live in the measurement
// mode; the others run the measurement set-up.
bool switches_live_mode(CAMERA_TYPE camera) {
  switch (camera) {
    case CAM_XC77CE:
    case CAM_TM6705:
    case CAM_XC7500:
    case CAM_XC7500S:
    case CAM_SMD4M15:
    case CAM_TM6710:
    case CAM_E2V7899:
      return true;
    default:
      return false;
  }
}

// The overlay shows the switch once the new view has settled.
constexpr int kFieldSettleMs = 200;
constexpr int kOverlayFieldOn = 2;
constexpr int kOverlayFieldOff = 4;

}  // namespace

err_code_t fg_get_display_window(const sys_info_t* si, wn_window_t* win_out, int* zoom_out) {
  if (si == nullptr || win_out == nullptr || zoom_out == nullptr) return ERR_INVALID_PARAM;
  const bool live = si->liveAcqActive != 0;
  const std::int16_t* size = live ? si->liveSize : si->measSize;
  const std::uint8_t sub = live ? si->liveSubsample : si->measSubsample;
  *win_out = {0, 0, subsampled(size[0], sub), subsampled(size[1], sub)};
  const bool halved = si->measSubsample == 2 && si->liveSubsample == 1;
  const bool smaller =
      4 * static_cast<int>(si->measSize[1]) < 3 * static_cast<int>(si->liveSize[1]);
  *zoom_out = live && (halved || smaller) ? 2 : 1;
  return 0;
}

err_code_t fg_switch_field_mode(sys_info_t* si, int on, int* mode_io, int* sub_io) {
  if (si == nullptr || mode_io == nullptr || sub_io == nullptr) return ERR_INVALID_PARAM;
  const int overlay = on != 0 ? kOverlayFieldOn : kOverlayFieldOff;
  const bool listed = switches_live_mode(si->cameraType);
  err_code_t err = 0;
  if (on != 0) {
    if (si->liveAcqActive == 0) {
      (void)pl_graphics_mode(overlay);
      return ERR_INVALID_PARAM;
    }
    *mode_io = si->liveModeIndex;
    *sub_io = si->liveSubsample;
    if (listed) {
      if (si->measModeIndex != si->liveModeIndex || si->measSubsample != si->liveSubsample) {
        si->liveModeIndex = si->measModeIndex;
        si->liveSubsample = si->measSubsample;
        si->measGeomValid = 0;
        err = pl_acq_setup(si, 1);
      }
    } else if (pl_live_is_meas(si) == 0) {
      err = pl_acq_setup(si, 0);
      if (err != 0) {
        (void)pl_graphics_mode(overlay);
        return err;
      }
    }
  } else if (listed) {
    // The saved values come back from the host: they must name a primary mode and a
    // subsampling the record can hold before anything changes.
    const int mode = *mode_io;
    const int sub = *sub_io;
    if (mode < 0 || mode >= si->nPrimaryModes || mode >= SYS_N_CAMERA_MODES || sub < 1 ||
        sub > 255) {
      return ERR_PARAM_OUT_OF_RANGE;
    }
    if (mode != si->liveModeIndex || sub != si->liveSubsample) {
      si->liveModeIndex = static_cast<std::uint8_t>(mode);
      si->liveSubsample = static_cast<std::uint8_t>(sub);
      si->measGeomValid = 0;
      err = pl_acq_setup(si, 1);
    }
  } else if (si->liveAcqActive == 0) {
    err = pl_acq_setup(si, 1);
  }
  u_sleep(kFieldSettleMs);
  (void)pl_graphics_mode(overlay);
  return err;
}

namespace {

// Rates match within 1 Hz.
bool rate_matches(double a, double b) { return std::fabs(a - b) <= 1.0; }

// Only the first six camera modes take part in the resolution check.
constexpr int kResolutionModes = 6;

}  // namespace

int fg_check_mode_resolution(const sys_info_t* si, double rate) {
  if (si == nullptr) return 0;
  // The first matching mode's bits, until a later one gives bits where it had none.
  std::int32_t bits = 0;
  for (int m = 0; m < kResolutionModes && si->modeDataRate[m] != 0; ++m) {
    if (!rate_matches(si->modeDataRate[m], rate)) continue;
    const std::int32_t b = si->modeResBits[m];
    if (bits == 0) {
      bits = b;
    } else if (b != 0 && b != bits) {
      return 1;
    }
  }
  return 0;
}

// ---- 5. Shutter ----------------------------------------------------------------------------

namespace {

// Cameras that count the shutter in 20 us units.
constexpr double kShutterUnitUs = 20;
bool counts_in_units(const sys_info_t* si) {
  return si != nullptr && (si->cameraType == CAM_A311F || si->cameraType == CAM_A312F ||
                           si->cameraType == CAM_SCA640);
}

// Cameras without a shutter the facade can set.
bool without_shutter(const sys_info_t* si) {
  if (si == nullptr) return true;
  const CAMERA_TYPE c = si->cameraType;
  return c < CAM_BASLER || c > CAM_A504K || c == CAM_SU320 || c == CAM_DGFLY640 ||
         c == CAM_DGFLY1024 || c == CAM_E2V7899;
}

// Cameras whose shutter percentage is of the frame period.
bool period_camera(const sys_info_t* si) {
  return si->cameraType == CAM_BASLER || si->cameraType == CAM_A311F ||
         si->cameraType == CAM_A312F || si->cameraType == CAM_SCA640;
}

// The frame period in us; false for a rate that gives none (not positive or not finite).
bool frame_period_us(const sys_info_t* si, double* p) {
  const double rate = si->frameRate;
  if (!std::isfinite(rate) || rate <= 0) return false;
  *p = 1000000 / rate;
  return std::isfinite(*p);
}

constexpr double kNoRange = 100;
constexpr double kLongestShutterUs = 81900;
// The share of the frame period a long shutter may take.
constexpr double kPeriodShare = 0.9825;

// The fixed ranges of a BASLER camera by frame rate.
struct basler_range_t {
  double hz;
  double min;
  double max;
};
constexpr basler_range_t kBaslerRanges[] = {{30, 3, 33330}, {60, 3, 16663}, {43, 3, 23000}};

}  // namespace

err_code_t fg_set_shutter(sys_info_t* si, double us) {
  const double value = counts_in_units(si) ? us / kShutterUnitUs : us;
  const err_code_t err = pl_set_shutter(si, value);
  if (err != 0) msg_callback("%s: %s\n", "fg_set_shutter", err_name(err));
  return err;
}

err_code_t fg_get_shutter(sys_info_t* si, double* out) {
  const err_code_t err = pl_get_shutter(si, out);
  if (err == 0 && counts_in_units(si)) *out *= kShutterUnitUs;
  return err;
}

err_code_t fg_get_shutter_limits(const sys_info_t* si, double* min_out, double* max_out) {
  if (min_out == nullptr || max_out == nullptr) return ERR_INVALID_PARAM;
  *min_out = kNoRange;
  *max_out = kNoRange;
  if (si == nullptr || sys_has_led_config_bit2(si) || without_shutter(si)) return 0;
  const CAMERA_TYPE c = si->cameraType;
  double p = 0;
  if (c == CAM_BASLER) {
    for (const basler_range_t& r : kBaslerRanges) {
      if (rate_matches(si->frameRate, r.hz)) {
        *min_out = r.min;
        *max_out = r.max;
        break;
      }
    }
  } else if (c == CAM_A311F || c == CAM_A312F || c == CAM_SCA640) {
    // Without a frame period there is no range to give.
    if (frame_period_us(si, &p)) {
      *min_out = c == CAM_SCA640 ? 100 : 20;
      *max_out = std::min(kLongestShutterUs, kPeriodShare * p);
    }
  } else {
    *min_out = 1;
    *max_out = 100;
  }
  return 0;
}

err_code_t fg_set_shutter_pct(sys_info_t* si, double pct) {
  if (without_shutter(si) || !std::isfinite(pct)) return ERR_INVALID_PARAM;
  double value = pct;
  if (period_camera(si)) {
    double p = 0;
    if (!frame_period_us(si, &p)) return ERR_INVALID_PARAM;
    value = pct * p / 100;
  }
  double min = 0, max = 0;
  (void)fg_get_shutter_limits(si, &min, &max);
  // At a rate so high that the period's share is below the minimum, the maximum wins: the
  // shutter never outlasts the frame.
  value = std::min(std::max(value, min), max);
  return fg_set_shutter(si, value);
}

err_code_t fg_get_shutter_pct(sys_info_t* si, double* out) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  double p = 0;
  if (si != nullptr && period_camera(si) && !frame_period_us(si, &p)) return ERR_INVALID_PARAM;
  double shutter = 0;
  const err_code_t err = fg_get_shutter(si, &shutter);
  if (err != 0) return err;
  if (without_shutter(si)) return ERR_INVALID_PARAM;
  *out = period_camera(si) ? 100 * shutter / p : shutter;
  return 0;
}
