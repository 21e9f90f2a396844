// Stage set-up from a real motion configuration file: the configuration reader, the motion
// records and the dispatch table together, with the recording family as the controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"
#include "tests/support/msg_capture.h"

namespace {

// The sample stage configuration with every axis homed by its encoder.
std::string encoder_homed_stage() {
  std::string text = read_file_bytes(std::string(std::getenv("QS_SOURCE_DIR")) +
                                     "/examples/stage.cfg");
  for (std::string from : {"HOME_TYPE 1", "HOME_TYPE 2"}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), "HOME_TYPE 5");
    }
  }
  return text;
}

struct SetupFromFile : ::testing::Test {
  TempDir dir;
  std::string config;
  std::string device = "COM5";
  sys_info_t sys{};

  void SetUp() override {
    config = dir.write("stage.cfg", encoder_homed_stage()).string();
    mc_rec_install();
    mc_rec.config_name = "bench_xy";
    mc_rec.config_version[0] = 1;
    mc_rec.config_version[1] = 0;
    mc_rec.fw_major = 2;
    mc_rec.fw_minor = 3;
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    sys.motionCtrlConfig = config.data();
    sys.motionCtrlDevice = device.data();
    sys.zAxisCal = 1.0f;
    // The configuration reader reads the calibration file of system 0 only when no file has
    // been read for it yet: mark one as read.
    ASSERT_EQ(sys_set_text(&sysInfo[0].calFilePath, "bench.cal"), NO_ERROR);
  }
  void TearDown() override {
    if (sys.motionCtrlInfo != nullptr) {
      mc_close(&sys, sys.motionCtrlInfo);
      u_free_fn(sys.motionCtrlInfo);
    }
    mc_rec_uninstall();
    sys_free_text(&sysInfo[0].calFilePath);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }
};

TEST_F(SetupFromFile, EncoderHomedAxesOfTheFileAreHomedThroughFindHome) {
  MsgCapture msgs;
  ASSERT_EQ(mc_setup(&sys, 0), NO_ERROR) << msgs.text();
  ASSERT_NE(sys.motionCtrlInfo, nullptr);
  const mc_info_t* mc = sys.motionCtrlInfo;
  EXPECT_EQ(mc->axis[0].label, 'X');
  EXPECT_EQ(mc->axis[2].label, 'Z');
  EXPECT_EQ(mc->axis[0].home_type, 5);
  std::string t = mc_rec_transcript();
  EXPECT_NE(t.find("21(0)"), std::string::npos) << t;
  EXPECT_NE(t.find("21(2)"), std::string::npos) << t;
  EXPECT_TRUE(dev_is_device(100));
}

TEST_F(SetupFromFile, FailedHomingLeavesNoRecordAndTheControllerClosed) {
  mc_rec.results[21] = {ERR_MC_CANT_FIND_HOME};
  MsgCapture msgs;
  EXPECT_EQ(mc_setup(&sys, 0), ERR_MC_CANT_FIND_HOME);
  EXPECT_EQ(sys.motionCtrlInfo, nullptr);
  std::string t = mc_rec_transcript();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.substr(t.size() - 3), " 52") << t;
  EXPECT_FALSE(dev_is_device(100));
  EXPECT_EQ(gl_DevInfo.count, 0);
}

}  // namespace
