// A host runs image acquisition on a BRANT system the way the workstation does, through the
// frame-grabber entry points only: acquisition started from the system's calibration file,
// the live view with the board keeping the camera rate in step, the field-mode switch, frames
// copied by a worker thread while the host grabs and copies its own, the shutter, and the
// close that lets another process have the acquisition system. Against the simulated
// acquisition library and a simulated BRANT board, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/acq_library.h"
#include "acquisition/acq_manager.h"
#include "acquisition/fg_facade.h"
#include "acquisition/live_display.h"
#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/buffers.h"
#include "core/dev_table.h"
#include "core/os_helpers_testing.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_protocol.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_identity.h"
#include "platform/plat_thread.h"
#include "sim/libs/acq/sim_acq.h"
#include "sim/libs/livedisplay/sim_ld.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::int64_t kMs = 1000000;

// The grabber drives the display. The TM6705 camera has a 221.6 Hz mode, the 60 Hz live and
// measurement mode and a 130 Hz mode of a quarter of the image; the A311F camera one 50 Hz
// mode whose shutter takes 1 to 4095 units of 20 us.
const char kTm6705Ini[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\nGRAB DATA BUFFERS=8\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=TM6705\nMODES=3\nPIXEL SIZE=9\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=221\nDATA RATE=221.6\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=120\nDATA RESOLUTION=8\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\nNAME=60\nDATA RATE=60\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nDATA RESOLUTION=8\n"
    "[ACQDEVICE1.CAMERA1.MODE3]\nNAME=130\nDATA RATE=130\nMAX USER WIDTH=320\n"
    "MAX USER HEIGHT=240\nDATA RESOLUTION=8\n";
const char kA311fIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
    "MAX DISPLAY HEIGHT=768\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=A311F\nMODES=1\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=50\nDATA RATE=50\nMAX USER WIDTH=640\n"
    "MAX USER HEIGHT=480\nDATA RESOLUTION=8\nMAN SHUTTER MIN=1\nMAN SHUTTER MAX=4095\n";

// A frame buffer of one frame over the window, a byte a sample.
struct Image {
  buf_blocks_t b{};
  explicit Image(wn_window_t window) {
    buf_blocks_init(&b);
    EXPECT_EQ(buf_blocks_alloc(&b, &window, 1, 1, 8), 0);
  }
  ~Image() { buf_blocks_free(&b); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  // The frame number the simulation's pattern (x + y + k, 8 bits) shows; -1 for no pattern.
  int frame() const {
    const auto* p = static_cast<const std::uint8_t*>(b.matrix);
    const int k = p[0];
    for (int y = 0; y < b.stored.height; ++y)
      for (int x = 0; x < b.stored.width; ++x)
        if (p[y * b.stored.width + x] != ((x + y + k) & 0xFF)) return -1;
    return k;
  }
};

std::vector<int> overlay_modes() {
  std::vector<int> modes;
  for (const sim_acq::graphics_record_t& g : sim_acq::graphics())
    if (g.command == 10) modes.push_back(g.mode);
  return modes;
}

class AcquisitionSession : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv root{"SystemRoot", dir.path().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv serial{"QS_SERIAL_DIR", dir.path().string()};
  ScopedEnv zezeruzod{"ZEZERUZOD", nullptr};
  ScopedEnv vcf{"PULSARVCF", nullptr};
  ScopedEnv dcf{"PULSARDCF", nullptr};
  ScopedVirtualTime virtual_time;
  std::unique_ptr<JwBoard> board;
  sys_info_t* si = &sysInfo[0];
  std::size_t seen = 0;

  void SetUp() override {
    plat_identity_override(PLAT_ID_COMPUTER_NAME, "LAB7");
    u_os_helpers_reset_caches();
    sim_acq::reset();
    sim_ld::reset();
    sb_set_defaults(si);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    board = std::make_unique<JwBoard>(JwPersonality::BRANT);
    JwBoardState st = board->state();
    st.swVersion = 5;
    board->set_state(st);
    board->peer().link_as(dir.path(), "COM4");
  }
  void TearDown() override {
    if (si->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
    }
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    EXPECT_EQ(board->violations(), std::vector<std::string>{});
    EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{});
    fg_close(si);
    sys_free_text(&si->calFilePath);
    sb_set_defaults(si);
    plat_identity_clear_overrides();
    u_os_helpers_reset_caches();
  }

  // Acquisition from the calibration file of a BRANT system with the camera given, then the
  // board link opened and its software version read, as the power-on does. By default the
  // file is the computer's own (LAB7.1) and found in the current directory.
  void bring_up(const char* camera, const char* ini, bool by_default_name) {
    dir.write("QvAcq.ini", ini);
    const std::string cal =
        dir.write("LAB7.1", std::string("olvexbr 98 12 12345\nVersion matrox 3 brant\nUnit 1\n"
                                        "InstrName \"Lab One\"\nInstrComm COM4\nCamera Type ") +
                                camera + "\nLight hene 0.6328\nPifoc 7\n")
            .string();
    MsgCapture msgs;
    std::string found = cal;
    if (by_default_name) {
      InDir in(dir.path());
      int n = 0, index = -1;
      ASSERT_EQ(fg_get_num_systems(&n, &index), 0);
      EXPECT_EQ(n, 1);
      EXPECT_EQ(index, 0);
      ASSERT_EQ(fg_init(0, nullptr, 0), 0) << msgs.text();
      found = "./LAB7.1";
    } else {
      ASSERT_EQ(fg_init(0, cal.c_str(), 0), 0) << msgs.text();
    }
    EXPECT_EQ(msgs.text().find("Reading system calibration file: \"" + found + "\"\n"), 0u);
    EXPECT_EQ(si->calDigit, 1);
    EXPECT_EQ(si->sysType, SYS_OLVEXBR);
    EXPECT_EQ(si->instrBdType, BD_BRANT);
    EXPECT_TRUE(acq_lock_held());
    ASSERT_EQ(ur_initJW(si), NO_ERROR);
    std::uint8_t version = 0;
    ASSERT_EQ(jw_read_swVersion(si, &version), NO_ERROR);
    si->boardSwVersion = version;
    si->instrOn = 1;
    frames();
  }

  // The camera-rate I/O values the board was sent since the last call (address 4223).
  std::vector<int> rate_writes() {
    std::vector<JwRequest> all = board->requests();
    std::vector<int> out;
    for (std::size_t i = seen; i < all.size(); ++i) {
      const std::vector<std::uint8_t>& a = all[i].args;
      if (a.size() == 3 && a[0] == 0x10 && a[1] == 0x7F) out.push_back(a[2]);
    }
    seen = all.size();
    return out;
  }
  void frames() { seen = board->requests().size(); }
};

}  // namespace

TEST_F(AcquisitionSession, Tm6705LiveViewFieldModeFramesAndClose) {
  bring_up("tm6705", kTm6705Ini, true);
  EXPECT_EQ(si->cameraType, CAM_TM6705);
  ASSERT_EQ(si->boardSwVersion, 5);

  // The measurement mode: the 130 Hz mode at a quarter of the image.
  pl_meas_mode_t cur{}, next{2, 0, 1, {}};
  int zoom = 0, changed = 0;
  ASSERT_EQ(fg_meas_mode(si, &cur, &next, &zoom, &changed), 0);
  EXPECT_EQ(cur.modeIndex, 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(next.window.width, 320);
  EXPECT_EQ(rate_writes(), std::vector<int>{0x00});  // the 130 Hz code

  // Live: the 60 Hz code, once; the forced set-up sends it again.
  ASSERT_EQ(fg_acq_setup(si, 1), 0);
  EXPECT_EQ(si->liveAcqActive, 1);
  EXPECT_EQ(rate_writes(), std::vector<int>{0x30});
  ASSERT_EQ(fg_rate_setup(si, 1), 0);
  EXPECT_EQ(rate_writes(), std::vector<int>{});
  ASSERT_EQ(fg_jw_setup(si), 0);
  EXPECT_EQ(rate_writes(), std::vector<int>{0x30});
  EXPECT_EQ(board->state().io.at(4222), 0xF0);
  wn_window_t win{};
  ASSERT_EQ(fg_get_display_window(si, &win, &zoom), 0);
  EXPECT_EQ(win.width, 640);
  EXPECT_EQ(win.height, 480);
  EXPECT_EQ(zoom, 2);  // 4 x 240 is below 3 x 480

  // The field mode: live runs in the measurement mode, then goes back.
  sim_acq::clear_records();
  int mode_io = -1, sub_io = -1;
  std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(fg_switch_field_mode(si, 1, &mode_io, &sub_io), 0);
  EXPECT_EQ(plat_monotonic_ns() - t0, 200 * kMs);
  EXPECT_EQ(mode_io, 1);
  EXPECT_EQ(sub_io, 1);
  EXPECT_EQ(si->liveModeIndex, 2);
  EXPECT_EQ(sim_acq::state().mode, si->primaryModeIds[2]);
  EXPECT_EQ(sim_acq::state().acquiring, ACQ_START_LIVE);
  EXPECT_EQ(rate_writes(), std::vector<int>{0x00});
  ASSERT_EQ(fg_get_display_window(si, &win, &zoom), 0);
  EXPECT_EQ(win.width, 320);
  EXPECT_EQ(zoom, 1);
  t0 = plat_monotonic_ns();
  ASSERT_EQ(fg_switch_field_mode(si, 0, &mode_io, &sub_io), 0);
  EXPECT_EQ(plat_monotonic_ns() - t0, 200 * kMs);
  EXPECT_EQ(si->liveModeIndex, 1);
  EXPECT_EQ(sim_acq::state().mode, si->primaryModeIds[1]);
  EXPECT_EQ(rate_writes(), std::vector<int>{0x30});
  EXPECT_EQ(overlay_modes(), (std::vector<int>{2, 4}));

  // Frames: the host grabs six in the measurement set-up and copies each while a worker
  // thread copies the current frame three times.
  ASSERT_EQ(fg_acq_setup(si, 0), 0);
  EXPECT_EQ(si->liveAcqActive, 0);
  EXPECT_EQ(rate_writes(), std::vector<int>{0x00});
  sim_acq::clear_records();
  ASSERT_EQ(fg_grab_frames(si, 6, 0), 0);
  std::atomic<int> worker_frames[3] = {-2, -2, -2};
  plat_thread_t worker = plat_thread_start_code([this, &worker_frames] {
    Image img({0, 0, 320, 240});
    for (std::atomic<int>& seen_frame : worker_frames) {
      const err_code_t err = fg_copy_fb(si, &img.b);
      if (err != 0) return static_cast<int>(err);
      seen_frame = img.frame();
    }
    return 0;
  });
  ASSERT_NE(worker, nullptr);
  Image host({0, 0, 320, 240});
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(fg_copy_frame(si, &host.b, k, 1), 0);
    EXPECT_EQ(host.frame(), k);
  }
  int code = -1;
  ASSERT_TRUE(plat_thread_join(worker, PLAT_WAIT_FOREVER));
  EXPECT_TRUE(plat_thread_exit_code(worker, &code));
  plat_thread_close(worker);
  EXPECT_EQ(code, 0);
  int previous = -1;
  for (const std::atomic<int>& f : worker_frames) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 5);
    EXPECT_GE(f, previous);
    previous = f;
  }
  // The worker's copies never overlapped each other, and each read the current frame.
  int current_reads = 0;
  for (const auto& b : sim_acq::read_blocks()) current_reads += b[ACQ_READ_REQUEST] == 2;
  EXPECT_EQ(current_reads, 3);
  for (const sim_acq::overlap_t& o : sim_acq::overlapping_reads()) {
    EXPECT_FALSE(o.block[ACQ_READ_REQUEST] == 2 && o.other_block[ACQ_READ_REQUEST] == 2);
  }
  fg_stop(si);

  // The shutter: microseconds as they are; this camera has no percentage.
  sim_acq::clear_records();
  ASSERT_EQ(fg_set_shutter(si, 1200), 0);
  double us = 0;
  ASSERT_EQ(fg_get_shutter(si, &us), 0);
  EXPECT_EQ(us, 1200);
  EXPECT_EQ(fg_set_shutter_pct(si, 50), ERR_INVALID_PARAM);
  EXPECT_EQ(sim_acq::sets().size(), 1u);

  // The close lets the acquisition system go.
  fg_close(si);
  EXPECT_FALSE(acq_lock_held());
  EXPECT_FALSE(qv_ld_loaded());
  EXPECT_EQ(acq_lib_module, nullptr);
}

TEST_F(AcquisitionSession, A311fShutterByPercentageAndFieldMode) {
  bring_up("a311f", kA311fIni, false);
  EXPECT_EQ(si->cameraType, CAM_A311F);
  ASSERT_EQ(fg_acq_setup(si, 1), 0);
  EXPECT_EQ(si->frameRate, 50);

  double min = 0, max = 0;
  ASSERT_EQ(fg_get_shutter_limits(si, &min, &max), 0);
  EXPECT_EQ(min, 20);
  EXPECT_DOUBLE_EQ(max, 19650);
  sim_acq::clear_records();
  ASSERT_EQ(fg_set_shutter_pct(si, 50), 0);
  ASSERT_EQ(fg_set_shutter_pct(si, 200), 0);  // the longest shutter
  ASSERT_EQ(fg_set_shutter_pct(si, 25), 0);
  std::vector<double> device;
  for (const sim_acq::set_record_t& r : sim_acq::sets())
    if (r.name == "MAN SHUTTER") device.push_back(r.value);
  EXPECT_EQ(device, (std::vector<double>{500, 982.5, 250}));
  double pct = 0;
  ASSERT_EQ(fg_get_shutter_pct(si, &pct), 0);
  EXPECT_DOUBLE_EQ(pct, 25);

  // Live and measurement set-ups are the same mode: the switch only draws the overlay.
  sim_acq::clear_records();
  int mode_io = -1, sub_io = -1;
  ASSERT_EQ(fg_switch_field_mode(si, 1, &mode_io, &sub_io), 0);
  ASSERT_EQ(fg_switch_field_mode(si, 0, &mode_io, &sub_io), 0);
  EXPECT_EQ(overlay_modes(), (std::vector<int>{2, 4}));
  EXPECT_EQ(si->liveAcqActive, 1);
  fg_close(si);
  EXPECT_FALSE(acq_lock_held());
}
