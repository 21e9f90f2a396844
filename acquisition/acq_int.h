// Private to the acquisition subsystem: the CAN instrument operations the frame-grabber
// back end calls (automatic-gain stop and suspend, diffuser-disk velocity, align illumination,
// sync generator, the bridge's digital outputs, frame-grabber trigger select and PI
// configuration flag). They are reached through this table so the back end does not depend on
// the CAN node modules; those fill it in. Until they do, the defaults answer as an instrument
// without a connected bridge: no gain thread to stop or suspend, no align diode known, no PI
// scanner, writes not connected.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/errors.h"

struct pl_can_ops_t {
  err_code_t (*agc_stop)(sys_info_t* si);             // stops the automatic-gain thread
  float (*dd_target_velocity)(sys_info_t* si);        // diffuser-disk target velocity
  // Stores lastZoomDdVel on success.
  err_code_t (*write_zoom_dd_target_vel)(sys_info_t* si, float vel);
  err_code_t (*set_align_illumination_diode)(sys_info_t* si, int on);
  err_code_t (*write_syncgen)(sys_info_t* si, double rate);
  // Nesting suspend (1) and resume (0) of the automatic-gain control.
  err_code_t (*agc_suspend)(sys_info_t* si, int suspend);
  err_code_t (*bridge_write_digitalout)(sys_info_t* si, std::uint8_t code);
  err_code_t (*write_fg_trigger)(sys_info_t* si, int value);
  err_code_t (*set_pi_config_flag)(sys_info_t* si);
};

// The table in use: the CAN modules' routines where they are built.
extern pl_can_ops_t pl_can_ops;

// Suspends the automatic-gain control where the system has it; the destructor resumes it when
// the suspend went through, so every way out of a switch resumes it exactly once.
class pl_agc_suspension {
 public:
  explicit pl_agc_suspension(sys_info_t* si) : si_(si) {
    if (sys_has_can_agc(si)) {
      err_ = pl_can_ops.agc_suspend(si, 1);
      held_ = err_ == 0;
    }
  }
  pl_agc_suspension(const pl_agc_suspension&) = delete;
  pl_agc_suspension& operator=(const pl_agc_suspension&) = delete;
  ~pl_agc_suspension() { (void)resume(); }
  err_code_t suspend_error() const { return err_; }
  // Resumes now; the result of the resume (0 when nothing was suspended).
  err_code_t resume() {
    if (!held_) return 0;
    held_ = false;
    return pl_can_ops.agc_suspend(si_, 0);
  }

 private:
  sys_info_t* si_;
  err_code_t err_ = 0;
  bool held_ = false;
};

// Index of the zoom and diffuser-disk node in nodePresent.
inline constexpr int PL_NODE_ZOOM_DD = 4;

// Library values as record fields: they come from outside, so NaN gives 0 and values out of
// range are clamped rather than converted with undefined results.
inline int acq_to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

inline std::int16_t acq_to_i16(double v) {
  int n = acq_to_int(v);
  if (n > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
  if (n < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(n);
}
