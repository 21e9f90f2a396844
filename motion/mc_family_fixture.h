// The fixture of the generic motion scenarios: a stage on a controller family given as the test
// parameter (the recording family answering as each real family; back ends add their own), in
// virtual time, with the host's hooks restored and the family's violations asserted empty.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

// Linear axes: 200 steps x 10 revolutions per inch x 10 microsteps = 20000 counts per inch.
// Rotary axes: 360 x 1 x 10 per 360 degrees = 10 counts per degree.
inline constexpr double kCountsPerInch = 20000;
inline constexpr double kCountsPerDegree = 10;

class McFamilyTest : public ::testing::TestWithParam<mc_family_param_t> {
 protected:
  void SetUp() override {
    GetParam().install();
    saved_hooks_ = u_host_hooks;
    mc = static_cast<mc_info_t*>(u_calloc_fn(1, sizeof(mc_info_t)));
    ASSERT_NE(mc, nullptr);
    sys.motionCtrlInfo = mc;
    mc->handle = -1;
    ASSERT_EQ(mc_select_controller(&sys, mc, GetParam().type), NO_ERROR);
    // Firmware new enough for every feature of both serial families.
    mc->fw_major = 2;
    mc->fw_minor = 3;
    mc->settle_ms = 5;
    mc->joystick_index = -1;
    mc->pos_report_index = -1;
    const char labels[] = {'X', 'Y', 'Z', 'P', 'R', 'T'};
    for (int i = 0; i < MC_MAX_AXES; ++i) {
      mc_axis_t& a = mc->axis[i];
      a.last_counts = MC_NO_POSITION;
      a.mode = 0;
      if (i >= 6) continue;
      a.label = labels[i];
      a.active = 1;
      a.home_found = 1;
      a.mult = 16;
      const bool rotary = i >= 3;
      a.steps = rotary ? 360 : 200;
      a.pitch = rotary ? 1.0f : 10.0f;
      a.microsteps = 10;
      a.min = rotary ? 0.0f : -1.0f;
      a.max = rotary ? 0.0f : 1.0f;
      a.home_limit_pos = 3.4028235e38f;
    }
    mc->x_axis = 0;
    mc->y_axis = 1;
    mc->z_axis = 2;
    mc->pitch_axis = 3;
    mc->roll_axis = 4;
    mc->t_axis = 5;
    mc->a_upper_axis = mc->a_lower_axis = mc->b_upper_axis = mc->b_lower_axis = MC_AXIS_NOT_FOUND;
    mc_rec.calls.clear();
  }

  void TearDown() override {
    EXPECT_EQ(mc_rec.violations, std::vector<std::string>{});
    u_host_hooks = saved_hooks_;
    if (mc != nullptr) {
      u_free_fn(mc->joystick_stack);
      u_free_fn(mc->pos_report_stack);
      u_free_fn(mc);
    }
    GetParam().uninstall();
  }

  ScopedVirtualTime virtual_time_;
  MsgCapture msgs;
  sys_info_t sys{};
  mc_info_t* mc = nullptr;

 private:
  u_host_hooks_t saved_hooks_{};
};

// Names the instances after the family.
inline std::string mc_family_name(const ::testing::TestParamInfo<mc_family_param_t>& info) {
  return info.param.name;
}
