// A host runs live acquisition on an ND-wheel CAN system and puts the light in automatic mode:
// the gain thread grabs the simulated camera's frames, whose brightness follows the simulated
// ND wheel, and turns the wheel until the bright end of the histogram is on target. Suspends,
// stops and manual levels from the host, faults of the camera and the controller's own
// bookkeeping are driven the same way, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/acq_test_fixture.h"
#include "acquisition/fg_facade.h"
#include "core/hooks.h"
#include "instrument/board/light_level.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_agc_testing.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/sleep_mode.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::int64_t MS = 1000000;
constexpr int kStart = 20000;  // the wheel's level when the control starts

// One 8-bit camera mode at 60 Hz, 64 x 32 pixels.
const char kIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\nGRAB DATA BUFFERS=4\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=1\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=live\nDATA RATE=60\nMAX USER WIDTH=64\n"
    "MAX USER HEIGHT=32\nDATA RESOLUTION=8\n";

int g_sleep_resets = 0;
void count_sleep_reset() { ++g_sleep_resets; }

// The wheel as the camera sees it: every level write is a step of the scene's brightness from
// the time it is taken, and is kept with the number of frame reads made before it.
struct Wheel {
  struct Write {
    std::int64_t at_ns;
    int level;
    std::size_t reads_before;
  };
  std::mutex m;
  std::vector<std::pair<std::int64_t, double>> steps{{0, 1.0}};
  std::vector<Write> writes;
  double counts_per_unit = 6000;  // level counts that take the light from full to none

  double gain_of(int level) const {
    return std::clamp(1.0 - (level - kStart) / counts_per_unit, 0.05, 2.0);
  }
  void on_write(std::uint16_t raw) {
    const int level = static_cast<std::uint16_t>(~raw);
    const std::size_t reads = frame_reads();
    std::lock_guard lk(m);
    writes.push_back({plat_monotonic_ns(), level, reads});
    steps.emplace_back(plat_monotonic_ns(), gain_of(level));
  }
  double at(std::int64_t arrival) {
    std::lock_guard lk(m);
    double g = 1.0;
    for (const auto& [t, v] : steps) {
      if (t <= arrival) g = v;
    }
    return g;
  }
  std::vector<Write> taken() {
    std::lock_guard lk(m);
    return writes;
  }
  static std::size_t frame_reads() {
    std::size_t n = 0;
    for (const auto& e : sim_acq::transcript()) n += e.call.rfind("ReadDevice", 0) == 0;
    return n;
  }
};

class GainControl : public AcqTest {
 protected:
  ScopedVirtualTime vt;
  Wheel wheel;
  plat_event_t stopped = nullptr;
  bool registered = false;

  void SetUp() override {
    AcqTest::SetUp();
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmd(64);
    sim_can::dmd_on_level(64, [this](std::uint16_t raw) { wheel.on_write(raw); });
    can_events_clear_for_tests();
    g_test_sys_type = SYS_LORRCAN;
    write_ini(kIni);
    {
      MsgCapture quiet;
      ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << quiet.text();
      ASSERT_EQ(pl_acq_setup(si, 1), 0) << quiet.text();
    }
    ASSERT_EQ(si->liveAcqActive, 1);
    si->instrBdType = BD_CAN;
    si->sysType = SYS_LORRCAN;
    si->useFocusNdw = 1;
    si->nodePresent[CAN_PRESENT_FOCUS_NDW] = 1;
    si->avFlag = 1;  // not align view
    si->curLight = 0;
    si->llc[0].rangeMin = 0;
    si->llc[0].rangeMax = 65535;
    si->llc[0].target = 150;
    ASSERT_EQ(can_info_alloc(si), NO_ERROR);
    pl_can_ops.agc_stop = can_agc_stop;
    pl_can_ops.agc_suspend = can_agc_suspend;
    stopped = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, true, nullptr);
    ASSERT_EQ(can_register_events(si, 1), NO_ERROR);
    registered = true;
    ASSERT_EQ(can_agc_init(), NO_ERROR);
    g_sleep_resets = 0;
    sleep_mode_set_reset_signal(count_sleep_reset);
    sim_acq::set_brightness([this](std::int64_t at) { return wheel.at(at); });
    scene(200);
    ASSERT_EQ(ac_set_llc(si, kStart), NO_ERROR);
    g_sleep_resets = 0;
    wheel.writes.clear();
    sim_acq::clear_records();
  }
  void TearDown() override {
    EXPECT_EQ(can_agc_close(), NO_ERROR);
    sleep_mode_set_reset_signal(nullptr);
    if (registered) {
      EXPECT_EQ(can_register_events(si, 0), NO_ERROR);
    }
    plat_event_close(stopped);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{});
    sim_can::reset();
    can_events_clear_for_tests();
    can_info_free(si);
    AcqTest::TearDown();
  }
  // 128 pixels (two rows) at `bright`, the rest at 40.
  static void scene(int bright) {
    std::vector<std::uint16_t> samples(64 * 32, 40);
    std::fill(samples.begin(), samples.begin() + 128, static_cast<std::uint16_t>(bright));
    sim_acq::set_scene(64, samples);
  }
  static void run_for(int ms) { u_sleep(ms); }
  // The threads that read frames from `from_ns` on.
  static std::set<int> readers_since(std::int64_t from_ns) {
    std::set<int> out;
    for (const auto& e : sim_acq::transcript()) {
      if (e.time_ns >= from_ns && e.call.rfind("ReadDevice", 0) == 0) out.insert(e.thread);
    }
    return out;
  }
};

TEST_F(GainControl, TheLoopStepsTheWheelToTheTargetAndSkipsTwoFramesAfterEachWrite) {
  MsgCapture msgs;
  ASSERT_EQ(ac_llc_mode(si, 1), NO_ERROR);
  ASSERT_TRUE(can_agc_running());
  EXPECT_EQ(can_agc_get_mode(), 1);
  EXPECT_EQ(si->llc[0].mode, 1);
  run_for(3000);
  // The start-up read restarts the sleep timer once; the thread's writes never do.
  EXPECT_EQ(g_sleep_resets, 1);
  const auto writes = wheel.taken();
  ASSERT_GE(writes.size(), 2u);
  // Bin 200 against 150: e = 50/256, P = D = 585.9375, the level rises by 1171.875.
  EXPECT_EQ(writes[0].level, kStart + 1171);
  // After a write two frames go by, the third is evaluated.
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].reads_before - writes[i - 1].reads_before, 3u) << i;
  }
  // Settled: the last level puts the bright pixels within the dead band, and nothing is
  // written any more.
  const int last = writes.back().level;
  const int bright = static_cast<int>(std::lround(200 * wheel.gain_of(last)));
  EXPECT_LE(std::abs(bright - 150), 8) << last;
  EXPECT_LT(writes.back().at_ns, plat_monotonic_ns() - 1000 * MS);
  ASSERT_EQ(ac_llc_mode(si, 0), NO_ERROR);  // stops it and reads the wheel back
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(si->llc[0].level, last);
  EXPECT_EQ(si->llc[0].mode, 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(GainControl, WithinTheDeadBandNothingIsWrittenAndHostWritesKeepTheSleepTimer) {
  scene(150 + 8);  // e = 8/256 = 0.03125: inside
  ASSERT_EQ(can_agc_start(si, 2), NO_ERROR);
  run_for(1000);
  EXPECT_EQ(wheel.taken().size(), 0u);
  EXPECT_GT(Wheel::frame_reads(), 5u);
  EXPECT_EQ(g_sleep_resets, 1);
  // A host write while the thread runs does not hold the instrument awake either.
  ASSERT_EQ(can_write_ndw_llcLevel(si, kStart, 1), NO_ERROR);
  EXPECT_EQ(g_sleep_resets, 1);
  EXPECT_EQ(can_agc_stop(si), NO_ERROR);
  EXPECT_EQ(g_sleep_resets, 2);  // the stop's read-back
  EXPECT_EQ(can_agc_get_mode(), 0);
}

TEST_F(GainControl, ALostFrameIsSkippedAndTheLoopGoesOn) {
  MsgCapture msgs;
  scene(150);
  sim_acq::inject("ReadDevice", 21, 2);  // the third copy: "Missed Frame"
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  run_for(500);
  EXPECT_TRUE(can_agc_running());
  EXPECT_EQ(can_agc_get_mode(), 1);
  EXPECT_EQ(unstamped(msgs.text()),
            "pl_copy_fb: error reading device\nAcq Error: Missed Frame\n"
            "can_agc_thread_func: Error copying frame: ERR_LOST_FRAME\n");
  const std::size_t reads = Wheel::frame_reads();
  run_for(200);
  EXPECT_GT(Wheel::frame_reads(), reads);
}

TEST_F(GainControl, TenFailedCopiesInARowEndTheThreadAndItsHandleIsKept) {
  MsgCapture msgs;
  scene(150);
  sim_acq::inject("ReadDevice", 7, 0, 10);
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  run_for(1000);
  EXPECT_TRUE(can_agc_running());  // held until stopped
  EXPECT_EQ(can_agc_get_mode(), 0);
  const std::string text = unstamped(msgs.text());
  std::size_t count = 0;
  for (std::size_t at = text.find("can_agc_thread_func: Error copying frame: ");
       at != std::string::npos;
       at = text.find("can_agc_thread_func: Error copying frame: ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 10u) << text;
  const std::size_t reads = Wheel::frame_reads();
  run_for(200);
  EXPECT_EQ(Wheel::frame_reads(), reads);  // nobody reads any more
  EXPECT_EQ(can_agc_stop(si), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
}

TEST_F(GainControl, WithoutLiveAcquisitionEachFrameIsGrabbedAndTenFailedGrabsEndTheRun) {
  {
    MsgCapture quiet;
    ASSERT_EQ(pl_acq_setup(si, 0), NO_ERROR) << quiet.text();
  }
  ASSERT_EQ(si->liveAcqActive, 0);
  scene(150);
  sim_acq::clear_records();
  sim_acq::inject("AcquireStart", 5, 0, 10);
  MsgCapture msgs;
  // The thread's body, run here: it grabs one frame at a time and gives up after ten.
  const err_code_t err = can_agc_thread_func(si);
  EXPECT_NE(err, NO_ERROR);
  const std::string text = unstamped(msgs.text());
  std::size_t count = 0;
  for (std::size_t at = text.find("can_agc_thread_func: Error grabbing frame: ");
       at != std::string::npos;
       at = text.find("can_agc_thread_func: Error grabbing frame: ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 10u) << text;
  EXPECT_NE(text.find(std::string("Error grabbing frame: ") + err_name(err) + "\n"),
            std::string::npos);
  EXPECT_EQ(Wheel::frame_reads(), 0u);
  EXPECT_EQ(can_agc_get_mode(), 0);

  // Grabs that work: the body on a thread of its own, stopped by the controller.
  scene(200);
  msgs.clear();
  plat_thread_t thread = plat_thread_start_code([this] { return can_agc_thread_func(si); });
  can_agc_hold_thread_for_tests(thread);
  run_for(1000);
  EXPECT_EQ(can_agc_stop_thread(), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  const auto writes = wheel.taken();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].level, kStart + 1171);
  EXPECT_GT(Wheel::frame_reads(), 3u);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(GainControl, StartingTwiceLeavesOneThread) {
  scene(150);
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  run_for(100);
  const std::set<int> first = readers_since(0);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(can_agc_start(si, 2), NO_ERROR);
  // One thread copies a frame (up to a period) and rests 100 ms: fewer than 10 reads a
  // second; two would make twice as many.
  std::size_t reads = Wheel::frame_reads();
  run_for(1000);
  EXPECT_GE(Wheel::frame_reads() - reads, 8u);
  EXPECT_LE(Wheel::frame_reads() - reads, 10u);
  EXPECT_EQ(can_agc_get_mode(), 2);
  // After the stop nobody reads: no thread was lost.
  EXPECT_EQ(can_agc_stop(si), NO_ERROR);
  reads = Wheel::frame_reads();
  run_for(200);
  EXPECT_EQ(Wheel::frame_reads(), reads);
}

TEST_F(GainControl, SuspendsNestAndTheLastResumeRestartsTheSavedMode) {
  scene(150);
  struct Step {
    const char* what;
    int op;  // 1 suspend, 0 resume, 2 start in mode 2, 3 stop
    bool running;
    int mode;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{"start", 2, true, 2},
       {"suspend", 1, false, 0},
       {"suspend again", 1, false, 0},
       {"first resume", 0, false, 0},
       {"last resume", 0, true, 2}},
      {{"suspend while stopped", 1, false, 0}, {"resume: nothing saved", 0, false, 0}},
      {{"resume without suspend", 0, false, 0}},
      {{"start", 2, true, 2},
       {"stop forgets the mode", 3, false, 0},
       {"suspend", 1, false, 0},
       {"resume", 0, false, 0}},
      {{"suspend", 1, false, 0},
       {"start while suspended keeps the mode", 2, false, 0},
       {"resume starts it", 0, true, 2},
       {"extra resume changes nothing", 0, true, 2}},
  };
  for (const auto& script : scripts) {
    for (const Step& s : script) {
      switch (s.op) {
        case 0:
        case 1:
          ASSERT_EQ(can_agc_suspend(si, s.op), NO_ERROR) << s.what;
          break;
        case 2:
          ASSERT_EQ(can_agc_start(si, 2), NO_ERROR) << s.what;
          break;
        default:
          ASSERT_EQ(can_agc_stop(si), NO_ERROR) << s.what;
      }
      run_for(50);
      EXPECT_EQ(can_agc_running(), s.running) << s.what;
      EXPECT_EQ(can_agc_get_mode(), s.mode) << s.what;
    }
    ASSERT_EQ(can_agc_stop(si), NO_ERROR);
  }
}

TEST_F(GainControl, TheFrameGrabbersSetUpSuspendsAndResumesTheThread) {
  scene(150);
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  ASSERT_TRUE(can_agc_running());
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(pl_acq_setup(si, 1), NO_ERROR);
  EXPECT_TRUE(can_agc_running());
  run_for(200);
  // A new thread reads after the set-up.
  EXPECT_EQ(readers_since(t0 + 1).size(), 1u);
  // Stopping acquisition stops the control for good.
  ASSERT_EQ(fg_acquire_stop(si), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
}

TEST_F(GainControl, AlignViewOrAnotherSystemStartsNothing) {
  MsgCapture msgs;
  si->avFlag = 0;  // align view
  EXPECT_EQ(can_agc_start(si, 1), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  si->avFlag = 1;
  EXPECT_EQ(can_agc_start(si, 0), ERR_INVALID_PARAM);
  si->useFocusNdw = 0;
  EXPECT_EQ(can_agc_start(si, 1), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(msgs.text(), "can_agc_start: CAN AGC is not applicable\n");
  EXPECT_EQ(can_agc_suspend(si, 1), NO_ERROR);  // not applicable: no count kept
  si->useFocusNdw = 1;
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  EXPECT_TRUE(can_agc_running());
}

TEST_F(GainControl, ACameraModeOutOfBoundsEndsTheThreadAtSetUp) {
  struct Case {
    int bits;
    int bytes;
    int subsample;
    const char* text;
  } cases[] = {
      {32, 2, 1, "32 bits, 2 bytes per pixel, subsampling 1"},
      {0, 1, 1, "0 bits, 1 bytes per pixel, subsampling 1"},
      {8, 4, 1, "8 bits, 4 bytes per pixel, subsampling 1"},
      {8, 1, 0, "8 bits, 1 bytes per pixel, subsampling 0"},
  };
  const int mode = si->measModeIndex;
  const auto saved_bits = si->modeResBits[mode];
  const auto saved_bytes = si->modeBytesPerPixel[mode];
  const auto saved_sub = si->liveSubsample;
  for (const Case& c : cases) {
    MsgCapture msgs;
    si->modeResBits[mode] = c.bits;
    si->modeBytesPerPixel[mode] = c.bytes;
    si->liveSubsample = static_cast<std::uint8_t>(c.subsample);
    ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
    run_for(10);
    EXPECT_TRUE(can_agc_running());
    EXPECT_EQ(can_agc_get_mode(), 0);
    EXPECT_EQ(unstamped(msgs.text()),
              std::string("can_agc_thread_func: invalid camera mode: ") + c.text + "\n");
    EXPECT_EQ(Wheel::frame_reads(), 0u);
    ASSERT_EQ(can_agc_stop(si), NO_ERROR);
  }
  si->modeResBits[mode] = saved_bits;
  si->modeBytesPerPixel[mode] = saved_bytes;
  si->liveSubsample = saved_sub;
}

TEST_F(GainControl, AManualLevelFromTheHostStopsARunningThread) {
  ASSERT_EQ(ac_llc_mode(si, 1), NO_ERROR);
  run_for(300);
  ASSERT_TRUE(can_agc_running());
  ASSERT_EQ(ac_set_llc(si, 30000), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(si->llc[0].mode, 0);
  EXPECT_EQ(si->llc[0].level, 30000);
  EXPECT_EQ(wheel.taken().back().level, 30000);
  int mode = -1, level = 0;
  ASSERT_EQ(ac_get_llc_and_mode(si, &level, &mode), NO_ERROR);
  EXPECT_EQ(level, 30000);
  EXPECT_EQ(mode, 0);
}

}  // namespace
