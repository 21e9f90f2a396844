// A host powers up wave-monitor systems whose monitor is named by a COMn port: a type-30
// system with the laser off switches it on, sends its OPD, reads and prints the calibration and
// takes the monitor's own ramp table, after which a tuning ramp of a ramp gain is checked
// against the calibrated limits and sent; a type-32 system only makes sure the laser is on and
// sends its system gain. A failed start-up leaves the port open and the next one reopens it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/hooks.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/wave_monitor.h"
#include "platform/plat_clock.h"
#include "sim/serial/wave_monitor.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

using Commands = std::vector<std::string>;

class WaveMonitorStartUp : public VirtualTimeTest {
 protected:
  TempDir dir;
  ScopedEnv serial_dir{"QS_SERIAL_DIR", dir.path().string()};
  WaveMonitorSim wm;
  sys_info_t* si = &sysInfo[0];
  KeptRecord kept{sysInfo[0]};

  void SetUp() override {
    wm.peer().link_as(dir.path(), "COM7");
    sb_set_defaults(si);
    ASSERT_EQ(sys_set_text(&si->wmComm, "COM7"), NO_ERROR);
  }
  void TearDown() override {
    EXPECT_EQ(wm_comm_close(&si->wmHandle), NO_ERROR);
    EXPECT_EQ(wm.violations(), Commands{});
  }

  // The table a ramp build leaves: data sets of 300 buckets each, with samples.
  void give_file_table(int count) {
    si->ramps = static_cast<rr_ramp_info_t*>(u_calloc_fn(count, sizeof(rr_ramp_info_t)));
    for (int i = 0; i < count; ++i) {
      si->ramps[i].slot = RR_SLOT_NONE;
      si->ramps[i].hdr.nBuckets = 300;
      si->ramps[i].samples = static_cast<std::uint16_t*>(u_malloc_fn(16));
    }
    si->nRamps = count;
  }
  void release_tables() {
    for (rr_ramp_info_t* t : {si->ramps, si->wmSavedRamps}) {
      const int n = t == si->ramps ? si->nRamps : si->wmSavedRampCount;
      for (int i = 0; t != nullptr && i < n; ++i) u_free_fn(t[i].samples);
      u_free_fn(t);
    }
    si->ramps = si->wmRamps = si->wmSavedRamps = nullptr;
    si->nRamps = si->nWmRamps = si->wmSavedRampCount = 0;
  }
};

WmSimState type30_monitor() {
  WmSimState s;
  s.laser = false;
  s.laserSwitchPolls = 2;
  s.rangeMax = 25.0f;  // 25000000 in base units
  s.rateMin = 0.00005f;
  s.rateMax = 2.0f;
  s.calAge = 60;
  s.flags = WM_FLAG_CALIBRATED | WM_FLAG_MODEL_30;
  s.adcGain[0] = s.adcGain[1] = s.adcGain[2] = s.adcGain[3] = 1.0f;
  s.sysGain = 4.0f;
  s.adcOffset[0] = 512;
  s.rangeAnswer[0] = 1;
  s.rangeAnswer[1] = 2;
  return s;
}

TEST_F(WaveMonitorStartUp, System30SwitchesTheLaserOnReadsTheCalibrationAndTakesItsTable) {
  CountingHooks hooks;
  si->sysType = SYS_PRELL_CAN;
  si->instrBdType = BD_CAN;
  si->wmMonOPD = 2.5;
  si->wmTuneRange[1] = 20000000.0;
  si->wmTuneRate[1] = 1000000.0;
  si->measModeIndex = 0;
  si->modeDataRate[0] = 100.0;
  give_file_table(3);
  rr_ramp_info_t* file_table = si->ramps;
  wm.set_state(type30_monitor());

  MsgCapture msgs;
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(wm_can_start_up(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(plat_monotonic_ns() - start, 2000000000LL);  // two polls of the laser
  EXPECT_EQ(wm.peer().transcript(), "MS?\rLO=1\rLO?\rLO?\rCL=25000000\rMS?\rCC?\r");
  EXPECT_TRUE(wm.state().laser);
  EXPECT_EQ(wm.state().opd, 25000000);

  EXPECT_EQ(si->wmCalibrated, 1);
  EXPECT_EQ(si->wmSysGain, 4.0f);
  EXPECT_EQ(si->wmAdcOffset[0], 512);
  char when[U_TIME_TEXT_SIZE];
  u_format_time(si->wmCalTime, when);
  EXPECT_EQ(msgs.take(), std::string("Wave monitor calibrated ") + when +
                             "\nADC Gain A : 1.000000\nADC Gain B : 1.000000\n"
                             "ADC Gain C : 1.000000\nADC Gain D : 1.000000\n"
                             "ADC Offs A : 512\nADC Offs B : 0\nADC Offs C : 0\n"
                             "ADC Offs D : 0\nPhs Offs 01: 0.000000\nPhs Offs 12: 0.000000\n"
                             "Phs Offs 23: 0.000000\nSystem Gain: 4.000000\n");
  EXPECT_EQ(si->wmSavedRamps, file_table);
  EXPECT_EQ(si->wmSavedRampCount, 3);
  EXPECT_EQ(si->wmRamps, si->ramps);
  EXPECT_EQ(si->nRamps, 2);

  // The instrument's limits narrow the file's: the rate at least 50.
  double lim[WM_N_LIMITS];
  ASSERT_EQ(wm_get_ramp_limits(si, lim), NO_ERROR);
  EXPECT_NEAR(lim[WM_LIMIT_RATE_MIN], 50.0, 1e-3);
  EXPECT_EQ(lim[WM_LIMIT_RATE_MAX], 1000000.0);
  EXPECT_EQ(lim[WM_LIMIT_RANGE_MAX], 20000000.0);

  // A ramp gain on the wave-monitor table's first data set: 12 buckets at 100 Hz, gain 2,
  // range 2 x 4 x 1e6 = 8e6 over 0.12 s, too fast; 1200 buckets make it 666667 a second.
  wm.peer().clear_transcript();
  si->curRamp = 0;
  si->ramps[0].hdr.nBuckets = 12;
  wm_ramp_request_t request{};
  ASSERT_EQ(wm_ramp_request(si, 2, &request), NO_ERROR);
  EXPECT_EQ(request.range, 8e6);
  EXPECT_EQ(wm_verify_ramp_in_limits(si, &request), ERR_WM_TUNE_RANGE_TOO_LARGE);
  EXPECT_EQ(msgs.take(), "wm_verify_ramp_in_limits: req_rate = 6.66667e+07 too fast\n");
  si->ramps[0].hdr.nBuckets = 1200;
  ASSERT_EQ(wm_ramp_request(si, 2, &request), NO_ERROR);
  ASSERT_EQ(wm_verify_ramp_in_limits(si, &request), NO_ERROR);
  std::int32_t a = 0;
  std::int32_t b = 0;
  ASSERT_EQ(wm_set_ramp_range(si->wmHandle, request.range, request.buckets, &a, &b), NO_ERROR);
  EXPECT_EQ(wm.peer().transcript(), "RR=8,1200\r");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  release_tables();
  EXPECT_EQ(hooks.live(), 0u);
}

TEST_F(WaveMonitorStartUp, System32MakesSureOfTheLaserAndSendsTheSystemGain) {
  si->sysType = SYS_YBLORRCAN;
  si->instrBdType = BD_CAN;
  si->wmSysGain = 1.25f;
  WmSimState s;
  s.laser = true;
  wm.set_state(s);
  ASSERT_EQ(wm_can_start_up(si), NO_ERROR);
  EXPECT_EQ(wm.peer().transcript(), "LO?\rSS=1.250000\r");
  EXPECT_EQ(wm.state().gain, 1.25);

  // Laser off: switched on (at the first poll) before the gain goes.
  s.laser = false;
  s.laserSwitchPolls = 1;
  wm.set_state(s);
  wm.peer().clear_transcript();
  si->sysType = SYS_HESK_CAN;
  ASSERT_EQ(wm_can_start_up(si), NO_ERROR);
  EXPECT_EQ(wm.peer().transcript(), "LO?\rLO=1\rLO?\rSS=1.250000\r");
}

TEST_F(WaveMonitorStartUp, AFailedStartUpEndsThereAndTheNextReopensThePort) {
  si->sysType = SYS_PRELL_CAN;
  si->instrBdType = BD_CAN;
  si->wmMonOPD = 1.0;
  WmSimState s = type30_monitor();
  s.laser = true;
  wm.set_state(s);
  wm.inject(WmFault::make(WmFaultKind::Nak).on("CL="));
  MsgCapture msgs;
  EXPECT_EQ(wm_can_start_up(si), ERR_WM_NAK);
  EXPECT_EQ(wm.peer().transcript(), "MS?\rCL=10000000\r");
  EXPECT_NE(si->wmHandle, SIO_CLOSED);
  EXPECT_EQ(si->wmRamps, nullptr);

  wm.peer().clear_transcript();
  ASSERT_EQ(wm_can_start_up(si), NO_ERROR);
  EXPECT_EQ(wm.peer().transcript(), "MS?\rCL=10000000\rMS?\rCC?\r");
  release_tables();
}

TEST_F(WaveMonitorStartUp, OtherSystemsLeaveTheMonitorAlone) {
  si->sysType = SYS_PRELL;
  si->instrBdType = BD_LORR;
  EXPECT_EQ(wm_can_start_up(si), NO_ERROR);
  EXPECT_EQ(si->wmHandle, SIO_CLOSED);
  EXPECT_EQ(wm.peer().transcript(), "");
}

}  // namespace
