// A host application's workstation for the end-to-end scenarios: a configuration folder with
// the acquisition library's settings, a ramps folder, the serial ports found as COMn links,
// virtual time for every wait and counting allocator hooks, so that each scenario can check
// what the host saw, how long its waits cost and that nothing it was handed leaked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/acq_manager.h"
#include "acquisition/acq_test_fixture.h"
#include "acquisition/fg_facade.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/buffers.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/mc_records_testing.h"
#include "platform/plat_clock.h"
#include "sim/libs/acq/sim_acq.h"
#include "sim/serial/jw_board.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace host_scenario {

// One grabber with one camera of one 60 Hz mode, 8 bits a sample over 64 x 48.
inline const char kCameraIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\nGRAB DATA BUFFERS=8\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=1\nPIXEL SIZE=7.4\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=live\nDATA RATE=60\nMAX USER WIDTH=64\n"
    "MAX USER HEIGHT=48\nDATA RESOLUTION=8\nDATA INTERLACE=0\n"
    "MEAS INTEGRATION PERIOD=12\n";

// A frame buffer of one frame over the window, a byte a sample, with the frame number the
// simulated library's pattern (x + y + k, 8 bits) shows, -1 for no pattern.
struct Image {
  buf_blocks_t b{};
  explicit Image(wn_window_t window) {
    buf_blocks_init(&b);
    EXPECT_EQ(buf_blocks_alloc(&b, &window, 1, 1, 8), 0);
  }
  ~Image() { buf_blocks_free(&b); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  int frame() const {
    const auto* p = static_cast<const std::uint8_t*>(b.matrix);
    const int k = p[0];
    for (int y = 0; y < b.stored.height; ++y)
      for (int x = 0; x < b.stored.width; ++x)
        if (p[y * b.stored.width + x] != ((x + y + k) & 0xFF)) return -1;
    return k;
  }
};

// The ramps folder is resolved once per process: forgotten before and after a scenario.
struct ForgetPaths {
  ForgetPaths() { u_paths_reset_for_test(); }
  ~ForgetPaths() { u_paths_reset_for_test(); }
};

// The host's folders and settings, put back when the workstation goes. Members run in order:
// the folders and variables first, then virtual time, then the counting hooks (which must see
// every block the scenario's library calls hand out).
struct Workstation {
  ForgetPaths forget_paths;
  TempDir dir;
  TempDir ramps;
  ScopedEnv root{"SystemRoot", dir.path().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv serial_dir{"QS_SERIAL_DIR", dir.path().string()};
  ScopedEnv config_dir{"QS_CONFIG_DIR", dir.path().string()};
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", ramps.path().string()};
  ScopedEnv no_keep{"KEEP_RAMPS_LOADED_IN_INSTR", nullptr};
  ScopedVirtualTime virtual_time;
  sys_info_t* si = &sysInfo[0];
  std::optional<CountingHooks> hooks;

  // Device control running and a fresh record; the acquisition library's settings written.
  void start(const char* acq_ini = kCameraIni) {
    dir.write("QvAcq.ini", acq_ini);
    std::filesystem::create_directories(dir.path() / "ramps");  // the PIFOC info files
    sim_acq::reset();
    sb_set_defaults(si);
    si->sysReady = 0;
    si->instrOn = 0;
    hooks.emplace();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }

  // The calibration file of system 0, written to the configuration folder.
  std::string write_calibration(const std::string& text) {
    return dir.write("lab.0", text).string();
  }

  // Acquisition start-up reading the calibration file; its messages are returned.
  std::string start_acquisition(const std::string& cal) {
    MsgCapture msgs;
    EXPECT_EQ(acq_mgrinit(0, cal.c_str(), 0), NO_ERROR) << msgs.text();
    return msgs.text();
  }

  // A PMI ramp of 15 buckets for the PZT of the serial number, its samples rising by 100 (a
  // CAN ramp slot takes 16384).
  void write_pmi_ramp(int pzt, int points = 50) {
    rr_ramp_hdr_t h{};
    h.rampType = RR_TYPE_PMI;
    h.pztID = pzt;
    h.nPoints = points;
    h.sampleClkFreq = 4;
    h.cameraRate = 25;
    h.updateRate = 65536 - 1000;
    h.trigEndAddr = points;
    h.polar = 'p';
    h.nBuckets = 15;
    h.fringesPerFrame = 0.125f;
    h.rampGainDflt = 100;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(points));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::uint16_t>(1000 + 100 * (i % 600));
    const std::string path = (ramps.path() / ("p15c25.p" + std::to_string(pzt))).string();
    ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, samples.data()), NO_ERROR);
  }

  // A SWLI ramp of 20 um at 81 nm a frame for the PIFOC of the id: 400 samples rising from
  // 20000 by 50, through the offset 27500, triggered from 50 to 350 (a CAN ramp slot takes
  // 16384 samples: the rest hold the last).
  void write_swli_ramp(int pifoc, int points = 400) {
    rr_ramp_hdr_t h{};
    h.rampType = 0;
    h.pztID = pifoc;
    h.nPoints = points;
    h.sampleClkFreq = 4;
    h.cameraRate = 25;
    h.updateRate = 65536 - 1000;
    h.rampSlope = 81;
    h.trigStartAddr = 50;
    h.trigEndAddr = 350;
    h.scanLen = 20;
    h.polar = 'b';
    h.offset = 27500;
    h.nBuckets = 300;
    h.fringesPerFrame = 0.25f;
    h.scanCal = 1;
    h.scanRising = 1;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(points));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::uint16_t>(20000 + 50 * std::min<std::size_t>(i, 399));
    const std::string path = (ramps.path() / ("d20s81c25.b" + std::to_string(pifoc))).string();
    ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, samples.data()), NO_ERROR);
  }

  // The host's own release of the ramp tables at shut-down.
  void free_ramps() {
    for (rr_ramp_info_t* t : {si->ramps, si->wmSavedRamps}) {
      const int n = t == si->ramps ? si->nRamps : si->wmSavedRampCount;
      for (int i = 0; t != nullptr && i < n; ++i) u_free_fn(t[i].samples);
      u_free_fn(t);
    }
    si->ramps = si->wmRamps = si->wmSavedRamps = nullptr;
    si->nRamps = si->nWmRamps = si->wmSavedRampCount = 0;
  }

  // The motion controller closed and its record (with the stacks that are the host's) freed.
  void close_motion() {
    if (si->motionCtrlInfo == nullptr) return;
    mc_close_and_free_for_test(si);
    mc_reset_controller(nullptr, nullptr);
  }

  // Shut-down of what is left: motion, the board link, acquisition, the record's tables and
  // texts and device control.
  void shut_down() {
    MsgCapture quiet;
    close_motion();
    if (si->jwLink.port != SIO_CLOSED) ur_closeJW(&si->jwLink);
    free_ramps();
    acq_mgrclose(si);
    fg_close(si);
    sys_release_for_test(si);
    sb_set_defaults(si);
    si->sysReady = 0;
    si->instrOn = 0;
    dev_close_cntrl();
    u_paths_reset_for_test();  // the folders found are kept for the process until then
  }

  // The host's shut-down at the end of a scenario; then the allocator hooks must balance and
  // the acquisition library must have seen no violation.
  void finish() {
    shut_down();
    EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{});
    ASSERT_TRUE(hooks.has_value());
    EXPECT_EQ(hooks->live(), 0u) << "blocks left of " << hooks->allocations();
    EXPECT_FALSE(hooks->freed_unknown_block());
    hooks.reset();
  }

  ~Workstation() {
    if (hooks.has_value()) shut_down();  // a scenario stopped by a failed assertion
  }

  static std::int64_t now_ms() { return plat_monotonic_ns() / 1000000; }
};

// The board agrees with the calibration file the record was read from.
inline void give_board_the_records_identity(JwBoard& board, const sys_info_t* si,
                                            std::uint8_t version) {
  JwBoardState s = board.state();
  s.systemType = static_cast<std::uint8_t>(si->sysType);
  s.cameraType = static_cast<std::uint8_t>(si->cameraType);
  s.lightType = static_cast<std::uint8_t>(si->lightType);
  s.serialNumber = static_cast<std::uint16_t>(si->serialNumber);
  s.buildDate = static_cast<std::uint16_t>(si->buildDate);
  s.swVersion = version;
  board.set_state(s);
}

// The stage homed, moved to (0.5, -0.25) and read back, as a host does after a setup.
inline void home_move_and_read(Workstation& ws, MsgCapture& msgs, const std::string& config) {
  sys_info_t* si = ws.si;
  ASSERT_EQ(mc_setup(si, 0), NO_ERROR) << msgs.text();
  const std::string setup = msgs.take();
  EXPECT_EQ(setup.find("Initializing motion controller\n\tConfig file: " + config + "\n"), 0u)
      << setup;
  mc_info_t* mc = si->motionCtrlInfo;
  ASSERT_NE(mc, nullptr);
  std::int64_t t0 = ws.now_ms();
  ASSERT_EQ(mc_home_stage(mc), NO_ERROR) << msgs.text();
  EXPECT_GE(ws.now_ms() - t0, 500);
  EXPECT_LE(ws.now_ms() - t0, 5000);
  t0 = ws.now_ms();
  ASSERT_EQ(mc_move_xy_abs(mc, 0.5, -0.25, 1), NO_ERROR) << msgs.text();
  EXPECT_GE(ws.now_ms() - t0, 300);
  EXPECT_LE(ws.now_ms() - t0, 2000);
  float x = 0, y = 0;
  ASSERT_EQ(mc_get_pos(mc, mc->x_axis, &x), NO_ERROR) << msgs.text();
  ASSERT_EQ(mc_get_pos(mc, mc->y_axis, &y), NO_ERROR) << msgs.text();
  EXPECT_NEAR(x, 0.5f, 1e-4);
  EXPECT_NEAR(y, -0.25f, 1e-4);
  EXPECT_EQ(msgs.take(), "");
  ws.close_motion();
}

// Four frames grabbed in the measurement set-up, each copied in turn.
inline void grab_and_copy(sys_info_t* si, MsgCapture& msgs) {
  ASSERT_EQ(fg_acq_setup(si, 0), 0) << msgs.text();
  ASSERT_EQ(fg_grab_frames(si, 4, 0), 0) << msgs.text();
  {
    Image img({0, 0, 64, 48});
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(fg_copy_frame(si, &img.b, k, 1), 0) << msgs.text();
      EXPECT_EQ(img.frame(), k);
    }
  }
  fg_stop(si);
  EXPECT_EQ(msgs.take(), "");
}

// The scenario's waits (seconds on the platform clock) cost the host no real time.
// At least min_virtual_ms of waits on the platform clock.
inline void expect_virtual_waits(std::int64_t virtual_ms,
                                 std::chrono::steady_clock::time_point real_start,
                                 std::int64_t min_virtual_ms = 1500) {
  const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - real_start)
                           .count();
  EXPECT_GE(virtual_ms, min_virtual_ms);
  // Generous for sanitizer builds on a loaded machine; a scenario whose waits add up to many
  // seconds must take less real time than that.
  EXPECT_LT(real_ms, 30000) << virtual_ms << " ms of virtual time";
  if (virtual_ms >= 10000) {
    EXPECT_LT(real_ms, virtual_ms);
  }
}

}  // namespace host_scenario
