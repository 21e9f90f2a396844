// Test fixture of the acquisition tests: a Windows directory holding the simulated library's
// QvAcq.ini, a runtime directory for the lock, a calibration read that only sets the system
// and camera types, and the simulations reset around every test; and a simulated JW board on
// the record's link for the tests that reach the instrument board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "acquisition/acq_can_ops_testing.h"
#include "acquisition/acq_int.h"
#include "acquisition/acq_manager.h"
#include "acquisition/acq_manager_testing.h"
#include "acquisition/frame_grabber.h"
#include "acquisition/live_display.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "sim/libs/acq/sim_acq.h"
#include "sim/serial/jw_board.h"
#include "sim/libs/livedisplay/sim_ld.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

// Two acquisition devices with one camera each. The first camera has two modes: mode A
// answers every attribute, mode B leaves out the scales, the resolution and the integration
// period so that the defaults show.
inline const char kTwoDevicesIni[] =
    "[QVACQ]\n"
    "DEVICES=2\n"
    "[ACQDEVICE1]\n"
    "NAME=Grabber A\n"
    "CAMERAS=1\n"
    "DISPLAY TYPE=2\n"
    "MAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\n"
    "ONBOARD PROC=1\n"
    "GRAB DATA BUFFERS=16\n"
    "[ACQDEVICE1.CAMERA1]\n"
    "NAME=Main camera\n"
    "MODES=2\n"
    "PIXEL SIZE=7.4\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\n"
    "NAME=Mode A\n"
    "DATA RATE=60\n"
    "MAX USER WIDTH=1280\n"
    "MAX USER HEIGHT=960\n"
    "X DATA SCALE=2\n"
    "Y DATA SCALE=2\n"
    "DATA RESOLUTION=10\n"
    "MEAS INTEGRATION PERIOD=12\n"
    "DATA INTERLACE=0\n"
    "HORZ. PERIOD=63\n"
    "VERT. PERIOD=262\n"
    "PIXEL CLOCK=12.5\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\n"
    "NAME=Mode B\n"
    "DATA RATE=30\n"
    "MAX USER WIDTH=648\n"
    "MAX USER HEIGHT=484\n"
    "DATA INTERLACE=1\n"
    "[ACQDEVICE2]\n"
    "NAME=Grabber B\n"
    "CAMERAS=1\n"
    "GRAB DATA BUFFERS=8\n"
    "[ACQDEVICE2.CAMERA1]\n"
    "NAME=Align camera\n"
    "MODES=1\n"
    "[ACQDEVICE2.CAMERA1.MODE1]\n"
    "NAME=Align\n"
    "DATA RATE=25\n"
    "MAX USER WIDTH=320\n"
    "MAX USER HEIGHT=240\n";

// What the calibration read of the start-up sets.
inline CAMERA_TYPE g_test_camera_type = CAM_P62505;
inline SYS_TYPE g_test_sys_type = SYS_LORR;
inline int g_test_cal_reads = 0;

inline err_code_t test_cal_reader(int sys, const char*) {
  ++g_test_cal_reads;
  sysInfo[sys].cameraType = g_test_camera_type;
  sysInfo[sys].sysType = g_test_sys_type;
  return 0;
}

// The messages with every "YYYY-MM-DD HH:MM:SS " stamp taken out.
inline std::string unstamped(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "");
}

class AcqTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv root{"SystemRoot", dir.path().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv zezeruzod{"ZEZERUZOD", nullptr};
  ScopedEnv vcf{"PULSARVCF", nullptr};
  ScopedEnv dcf{"PULSARDCF", nullptr};
  sys_info_t* si = &sysInfo[0];

  void SetUp() override {
    sim_acq::reset();
    sim_ld::reset();
    sb_set_defaults(si);
    // Run-time fields the defaults keep.
    for (std::uint8_t& present : si->nodePresent) present = 0;
    si->instrOn = 0;
    si->instrBdType = BD_NONE;
    si->lastZoomDdVel = 0;
    g_test_camera_type = CAM_P62505;
    g_test_sys_type = SYS_LORR;
    g_test_cal_reads = 0;
    acq_set_cal_reader_for_test(test_cal_reader);
    pl_can_ops = pl_can_ops_default;
    write_ini(kTwoDevicesIni);
  }

  void TearDown() override {
    acq_mgrclose(si);
    qv_ld_free();
    acq_set_cal_reader_for_test(nullptr);
    pl_can_ops = pl_can_ops_default;
  }

  void write_ini(const std::string& text) { dir.write("QvAcq.ini", text); }
};

using Frames = std::vector<std::vector<std::uint8_t>>;

// Acquisition started from the settings given, and a JW board opened on demand. Every test
// ends with both simulations free of violations.
class AcqBoardTest : public AcqTest {
 protected:
  std::unique_ptr<JwBoard> board;
  std::size_t seen = 0;

  void SetUp() override {
    AcqTest::SetUp();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    if (si->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
    }
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
    EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{});
    AcqTest::TearDown();
  }

  void start(const char* ini) {
    write_ini(ini);
    MsgCapture quiet;
    ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << quiet.text();
    sim_acq::clear_records();
  }

  void open_board(JwPersonality p, CAMERA_TYPE camera) {
    board = std::make_unique<JwBoard>(p);
    si->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    si->cameraType = camera;
    ASSERT_EQ(sys_set_text(&si->instrComm, board->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(si), NO_ERROR);
  }

  // Makes a mode (camera id = mode id rounded down to hundreds) current and open.
  void select(int mode) { ASSERT_EQ(pl_device_setup(si, mode / 100 * 100, mode, 1), 0); }

  // The frames the board received since the last call.
  Frames frames() {
    std::vector<JwRequest> all = board->requests();
    Frames out;
    for (std::size_t i = seen; i < all.size(); ++i) out.push_back(all[i].frame);
    seen = all.size();
    return out;
  }
};
