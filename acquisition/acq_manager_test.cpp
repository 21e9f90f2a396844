#include "acquisition/acq_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "acquisition/acq_test_fixture.h"
#include "acquisition/frame_grabber.h"
#include "platform/plat_clock.h"
#include "platform/plat_lock.h"

// Passed to posix_spawn so the helper process gets the same environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

// Position of the first match, or -1. The result is signed so that "not called" can be told from
// position 0.
std::ptrdiff_t index_of(const std::vector<std::string>& list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : it - list.begin();
}

// Compares the whole structure with an empty one, so an entry point added later is covered without
// a change here.
bool library_unbound() {
  acq_lib_t none{};
  return std::memcmp(&acq_lib, &none, sizeof none) == 0 && acq_lib_module == nullptr;
}

// True when another handle can take the lock at once, so nothing in the process holds it.
bool lock_is_free() {
  plat_lock_t probe = plat_lock_open("VORNQVCAL");
  // A wait of 0 makes this a pure question: the probe either gets the lock at once or gives up.
  // Closing the probe gives back a lock it did get.
  bool free = probe != nullptr && plat_lock_acquire(probe, 0);
  plat_lock_close(probe);
  return free;
}

// Builds what u_echo_file prints with a prefix of two blanks, so the expected message text can be
// derived from the settings text.
std::string echo_of(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) out += "  " + line + "\n";
  return out;
}

// Settings for one device with one camera and n modes. Mode m has a data rate of 10 * m, so a
// value in the record shows which mode it came from; mode 3, for example, has rate 30.
std::string modes_ini(int n) {
  std::string ini =
      "[QVACQ]\nDEVICES=1\n[ACQDEVICE1]\nNAME=G\nCAMERAS=1\n[ACQDEVICE1.CAMERA1]\nNAME=C\n"
      "MODES=" +
      std::to_string(n) + "\n";
  for (int m = 1; m <= n; ++m) {
    ini += "[ACQDEVICE1.CAMERA1.MODE" + std::to_string(m) + "]\nNAME=M" + std::to_string(m) +
           "\nDATA RATE=" + std::to_string(10 * m) + "\nMAX USER WIDTH=640\nMAX USER HEIGHT=480\n";
  }
  return ini;
}

}  // namespace

// Follows one complete start and close and checks the record, the library's state, the environment
// and the exact messages.
TEST_F(AcqTest, StartsTwoDevicesWithOneCameraEachEndToEnd) {
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(3, "cal/path", 1), 0) << msgs.text();
  EXPECT_EQ(g_test_cal_reads, 1);
  EXPECT_EQ(si->calDigit, 3);
  EXPECT_EQ(si->sysIndex, 0);

  // Devices and cameras: the second device's camera is the secondary one.
  EXPECT_EQ(si->nAcqDevices, 2);
  EXPECT_EQ(si->acqDeviceIds[0], 1000);
  EXPECT_EQ(si->acqDeviceIds[1], 2000);
  EXPECT_EQ(si->curAcqDevice, 1000);
  EXPECT_EQ(si->nCameras, 2);
  EXPECT_EQ(si->inputDeviceIds[0][0], 1100);
  EXPECT_EQ(si->inputDeviceIds[1][0], 2100);
  EXPECT_EQ(si->primaryCamera, 1100);
  EXPECT_EQ(si->secondaryCamera, 2100);

  // Modes: sizes divided by their scales, bytes per pixel from the resolution, and the
  // integration period from the rate when the mode has none.
  EXPECT_EQ(si->nPrimaryModes, 2);
  EXPECT_EQ(si->primaryModeIds[0], 1101);
  EXPECT_EQ(si->primaryModeIds[1], 1102);
  EXPECT_EQ(si->nSecondaryModes, 1);
  EXPECT_EQ(si->secondaryModeId, 2101);
  // The highest selectable index, so one less than the two primary modes.
  EXPECT_EQ(si->maxCameraSel, 1);
  EXPECT_EQ(si->modeDataRate[0], 60.0);
  EXPECT_EQ(si->modeSize[0].width, 640);
  EXPECT_EQ(si->modeSize[0].height, 480);
  EXPECT_EQ(si->modeResBits[0], 10);
  EXPECT_EQ(si->modeBytesPerPixel[0], 2);
  EXPECT_EQ(si->modeIntegMs[0], 12);
  EXPECT_EQ(si->modeSize[1].width, 648);
  EXPECT_EQ(si->modeSize[1].height, 484);
  EXPECT_EQ(si->modeResBits[1], 8);
  EXPECT_EQ(si->modeBytesPerPixel[1], 1);
  EXPECT_EQ(si->modeIntegMs[1], 33);
  // Asked last, of the device the secondary camera's modes were asked on.
  EXPECT_EQ(si->grabDataBuffers, 8);

  // P62505: live mode 1, measurement and third mode 0; the live mode is left open.
  EXPECT_EQ(si->liveModeIndex, 1);
  EXPECT_EQ(si->measModeIndex, 0);
  EXPECT_EQ(si->thirdModeIndex, 0);
  EXPECT_EQ(si->openCamera, 1100);
  EXPECT_EQ(si->openMode, 1102);
  EXPECT_EQ(si->measSize[0], 640);
  EXPECT_EQ(si->measSize[1], 480);
  EXPECT_EQ(si->liveSize[0], 648);
  EXPECT_EQ(si->liveSize[1], 484);
  EXPECT_EQ(si->frameRate, 60.0);
  EXPECT_EQ(si->hPeriod, 63);
  EXPECT_EQ(si->vPeriod, 524);
  EXPECT_DOUBLE_EQ(si->pixelClock, 12.5e-6);
  EXPECT_DOUBLE_EQ(si->pixelSize, 7.4);
  EXPECT_EQ(si->integPeriod, 12.0);
  EXPECT_EQ(si->displayType, 2);
  EXPECT_EQ(si->maxDisplaySize[0], 1024);
  EXPECT_EQ(si->maxDisplaySize[1], 768);
  // The live picture is centred on the display: (1024 - 648) / 2 gives 188 across and (768 - 484)
  // / 2 gives 142 down.
  EXPECT_EQ(si->displayOffset[0], (1024 - 648) / 2);
  EXPECT_EQ(si->displayOffset[1], (768 - 484) / 2);
  EXPECT_EQ(acq_onboard_proc, 1);
  EXPECT_EQ(pl_last_rate_code, -1);
  EXPECT_EQ(si->lastRateSelect, -1);
  EXPECT_EQ(si->liveSubsample, 1);
  EXPECT_EQ(si->measSubsample, 1);
  EXPECT_EQ(si->sysReady, 1);
  EXPECT_EQ(si->avFlag, 1);
  EXPECT_EQ(si->acqMutexHeld, 1);
  EXPECT_TRUE(acq_lock_held());
  EXPECT_NE(pl_copy_fb_mutex, nullptr);
  EXPECT_TRUE(qv_ld_loaded());

  // The secondary camera's modes are asked for on its own device.
  std::vector<std::string> calls = sim_acq::calls();
  std::ptrdiff_t second_device = index_of(calls, "SetCurrentAcqDevice(2000)");
  std::ptrdiff_t secondary = index_of(calls, "SetCurrentInputDevice(2100)");
  ASSERT_GE(second_device, 0);
  EXPECT_GT(secondary, second_device);
  EXPECT_TRUE(sim_acq::state().open);
  EXPECT_EQ(sim_acq::state().mode, 1102);
  EXPECT_TRUE(sim_acq::violations().empty());
  // Stays false if the setting was never made, so a missing call fails the test as well as a wrong
  // folder.
  bool cfg_set = false;
  for (const sim_acq::set_record_t& set : sim_acq::sets()) {
    if (set.name == "CFG FILE PATH") cfg_set = set.text == std::getenv("QS_CONFIG_DIR");
  }
  EXPECT_TRUE(cfg_set);
  // The library finds its files in the configuration directory.
  EXPECT_STREQ(std::getenv("ZEZERUZOD"), std::getenv("QS_CONFIG_DIR"));
  EXPECT_STREQ(std::getenv("PULSARVCF"), std::getenv("QS_CONFIG_DIR"));
  EXPECT_STREQ(std::getenv("PULSARDCF"), std::getenv("QS_CONFIG_DIR"));

  const std::string ini_path = (dir / "QvAcq.ini").string();
  // Compared as printed, time stamps not removed: a start without trouble must not write a stamped
  // message, and the order of the lines counts as well.
  EXPECT_EQ(msgs.text(),
            "Loading library QvAcq.dll\n"
            "Initializing QvAcq.dll\n"
            "INI file = QvAcq.ini\n"
            "Contents of INI file " +
                ini_path + ":\n" + echo_of(kTwoDevicesIni) +
                "Num acquisition devices    = 2\n"
                "Num cameras                = 2\n"
                "Num primary camera modes   = 2\n"
                "Num secondary camera modes = 1\n"
                "Primary camera type        = P62505\n");

  // Close releases everything that points into the library, and the lock.
  acq_mgrclose(si);
  EXPECT_TRUE(library_unbound());
  EXPECT_EQ(si->acqMutexHeld, 0);
  EXPECT_FALSE(acq_lock_held());
  EXPECT_TRUE(lock_is_free());
  EXPECT_EQ(pl_copy_fb_mutex, nullptr);
  EXPECT_EQ(sim_acq::state().free_calls, 1);
}

// Covers the groups of mode_indices on a camera with two modes. CAM_CUSTOM appears with three
// system types because it is the one camera whose choice depends on the system, and CAM_BASLER
// takes the default branch.
TEST_F(AcqTest, ModeIndicesFollowTheCameraType) {
  struct Case {
    CAMERA_TYPE camera;
    SYS_TYPE sys;
    int live, meas, third;
  } cases[] = {
      {CAM_TM6705, SYS_LORR, 1, 1, 1},     {CAM_E2V7899, SYS_LORR, 1, 1, 1},
      {CAM_CID2220, SYS_LORR, 1, 0, 0},    {CAM_CID2250, SYS_LORR, 1, 1, 0},
      {CAM_CUSTOM, SYS_LORR, 1, 1, 0},     {CAM_CUSTOM, SYS_HOLLINFP, 0, 0, 0},
      {CAM_CUSTOM, SYS_HOLLINPH, 0, 0, 0}, {CAM_SCA640G, SYS_LORR, 0, 0, 1},
      {CAM_BASLER, SYS_LORR, 0, 0, 0},
  };
  for (const Case& c : cases) {
    g_test_camera_type = c.camera;
    g_test_sys_type = c.sys;
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
    EXPECT_EQ(si->liveModeIndex, c.live) << c.camera << "/" << c.sys;
    EXPECT_EQ(si->measModeIndex, c.meas) << c.camera << "/" << c.sys;
    EXPECT_EQ(si->thirdModeIndex, c.third) << c.camera << "/" << c.sys;
    // Whatever the choice, the live mode must be the one left open, since start() sets it up last.
    EXPECT_EQ(si->openMode, si->primaryModeIds[c.live]);
    // Releases the lock and the library, so the next camera type begins with a fresh start.
    acq_mgrclose(si);
  }
}

TEST_F(AcqTest, OneModeUsesModeZeroEverywhere) {
  write_ini(modes_ini(1));
  // With two modes this camera would use index 1 for all three, so the zeros below come from the
  // single-mode rule and not from the camera type.
  g_test_camera_type = CAM_TM6705;
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  EXPECT_EQ(si->nCameras, 1);
  EXPECT_EQ(si->nSecondaryModes, 0);
  // The indices are never negative, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(si->liveModeIndex + si->measModeIndex + si->thirdModeIndex, 0);
  EXPECT_EQ(si->maxCameraSel, 0);
  // No display of the board's own: no display size and no offsets.
  EXPECT_EQ(si->displayType, 0);
  EXPECT_EQ(si->maxDisplaySize[0], 0);
  EXPECT_EQ(acq_onboard_proc, 0);
}

// Checks both sides of the limit: the record is filled completely at seven modes, and eight are
// refused as a whole instead of being cut to seven.
TEST_F(AcqTest, SevenModesAreRecordedAndEightRefused) {
  write_ini(modes_ini(7));
  {
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
    EXPECT_EQ(si->nPrimaryModes, 7);
    for (int m = 0; m < 7; ++m) {
      EXPECT_EQ(si->primaryModeIds[m], 1100 + m + 1);
      EXPECT_EQ(si->modeDataRate[m], 10.0 * (m + 1));
      // Whole-number division matches the cut made by acq_to_int: the third mode has rate 30 and
      // gives 33, the seventh has rate 70 and gives 14.
      EXPECT_EQ(si->modeIntegMs[m], 1000 / (10 * (m + 1)));
    }
    EXPECT_EQ(si->maxCameraSel, 6);
    acq_mgrclose(si);
  }
  write_ini(modes_ini(8));
  MsgCapture msgs;
  EXPECT_EQ(acq_mgrinit(1, nullptr, 0), ERR_ACQ_INVALID_DEVICE);
  std::string text = unstamped(msgs.text());
  EXPECT_NE(text.find("acq_getinputmodes: Number of input modes exceeds maximum\n"),
            std::string::npos)
      << text;
  // The seven modes of the first start must not linger: the count is cleared on entry and the
  // refusal comes before a mode is recorded.
  EXPECT_EQ(si->nPrimaryModes, 0);
  EXPECT_EQ(si->sysReady, 0);
  EXPECT_TRUE(library_unbound());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(AcqTest, ModeWithoutANameLeavesItsOwnEntryEmptyAndTheNextKeepsItsIndex) {
  std::string ini = modes_ini(4);
  const std::string third_name = "NAME=M3\n";
  // Removes only the name. The MODES line still says four, so the library counts the mode but has
  // no name to give for it.
  ini.erase(ini.find(third_name), third_name.size());
  write_ini(ini);
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  // Counts the modes that have a name, while the positions below follow the library's numbering:
  // the fourth mode stays at index 3.
  EXPECT_EQ(si->nPrimaryModes, 3);
  EXPECT_EQ(si->primaryModeIds[0], 1101);
  EXPECT_EQ(si->primaryModeIds[1], 1102);
  EXPECT_EQ(si->primaryModeIds[2], 0);
  EXPECT_EQ(si->primaryModeIds[3], 1104);
  EXPECT_EQ(si->modeDataRate[2], 0.0);
  EXPECT_EQ(si->modeDataRate[3], 40.0);
  EXPECT_EQ(si->modeSize[2].width, 0);
  EXPECT_EQ(si->modeSize[3].width, 640);
  EXPECT_EQ(si->modeIntegMs[3], 1000 / 40);
}

// Walks the whole error table, and with 27 and -1 also the numbers just outside it on either side.
TEST_F(AcqTest, LibraryErrorsMapToCodesWithTheirTexts) {
  MsgCapture msgs;
  // Opened without acq_mgrinit: the error map needs only the bound entry points, not the lock, the
  // calibration or an enumerated camera.
  ASSERT_EQ(acq_mgropen("QvAcq.ini"), 0);
  struct Case {
    int error;
    const char* text;
    err_code_t code;
  } cases[] = {
      {1, "Device Open\n", ERR_ACQ_DEVICE_OPEN},
      {2, "Control File\n", ERR_ACQ_CMD},
      {3, "Host Resource\n", ERR_ACQ_CMD},
      {4, "Input Device Open\n", ERR_ACQ_DEVICE_OPEN},
      {5, "Device Busy\n", ERR_ACQ_DEVICE_BUSY},
      {6, "Device Closed\n", ERR_ACQ_DEVICE_CLOSE},
      {7, "Device Not Ready\n", ERR_ACQ_CMD},
      {8, "Device Buffer\n", ERR_ACQ_CMD},
      {9, "Out Of Memory\n", ERR_ACQ_CMD},
      {10, "Invalid Device Mode Specified\n", ERR_ACQ_INVALID_MODE},
      {11, "Invalid Device Specified\n", ERR_ACQ_CMD},
      {12, "Invalid Parameter\n", ERR_ACQ_CMD},
      {13, "Missing Parameter\n", ERR_ACQ_CMD},
      {14, "System\n", ERR_ACQ_CMD},
      {15, "System Resource\n", ERR_ACQ_CMD},
      {16, "Timed Out Waiting for Frames\n", ERR_ACQ_TIMEOUT},
      {17, "Frame Buffer Overflow\n", ERR_LOST_FRAME},
      {18, "Data Corrupt\n", ERR_FRAME_DATA_CORRUPT},
      {19, "Unknown\n", ERR_ACQ_CMD},
      {20, "Device\n", ERR_ACQ_CMD},
      {21, "Missed Frame\n", ERR_LOST_FRAME},
      {22, "Device Initialize\n", ERR_ACQ_CMD},
      {23, "Configuration File Invalid\n", ERR_ACQ_CFGFILE_INVALID},
      {24, "Cannot Find File\n", ERR_CANT_OPEN_FILE},
      {25, "Field Drop\n", ERR_LOST_FRAME},
      {26, "Attempt to use unsupported functionality\n", ERR_ACQ_CMD},
      {27, "Unknown\n", ERR_UNKNOWN},
      {-1, "Unknown\n", ERR_UNKNOWN},
  };
  for (const Case& c : cases) {
    // AcquireStop merely carries the error: the injected number makes the call answer 0 and is
    // then what GetLastAcqError reports.
    sim_acq::inject("AcquireStop", c.error);
    EXPECT_EQ(acq_lib.AcquireStop(), 0);
    // Drops the messages of the previous round, so the comparison sees the text of this error
    // alone.
    msgs.clear();
    EXPECT_EQ(acq_get_error(), c.code) << c.error;
    EXPECT_EQ(unstamped(msgs.text()), std::string("Acq Error: ") + c.text) << c.error;
  }
  // No error: 0 and nothing printed.
  EXPECT_EQ(acq_lib.AcquireStop(), 1);
  msgs.clear();
  EXPECT_EQ(acq_get_error(), 0);
  EXPECT_EQ(msgs.text(), "");
}

// Lets the start fail at one step after another and applies the same checks to each: whichever
// step fails, the library, the live display control, the copy event and the lock must all be gone.
TEST_F(AcqTest, EveryFailedStartLeavesTheLibraryUnloadedAndTheLockFree) {
  const std::string lib_dir = std::getenv("QS_LIB_DIR");
  // A folder without the library, used for the first row.
  TempDir empty;
  struct Case {
    const char* name;
    const char* lib_dir;  // null: the normal library folder
    const char* entry;    // injected failure, or null
    int error;
    const char* ini;  // null: the two-device file
    err_code_t code;
    const char* message;  // without its time stamp
  };
  // A library that loads but lacks an entry point. The string has a name of its own because the
  // table keeps only a pointer to its characters.
  const std::string no_mode_set = lib_dir + "/variants/acq_no_mode_set";
  // The rows follow the order of the start. The first three expect ERR_ACQ_INIT_DEV because
  // start() replaces the more exact codes of acq_mgropen; the enumeration and device errors
  // further down come through unchanged.
  const Case cases[] = {
      {"missing library", empty.path().c_str(), nullptr, 0, nullptr, ERR_ACQ_INIT_DEV,
       "acq_mgropen: QvAcq.dll missing\n"},
      {"missing entry point", no_mode_set.c_str(), nullptr, 0, nullptr, ERR_ACQ_INIT_DEV,
       "acq_mgropen: QvAcq.dll invalid or corrupted\n"},
      {"initialisation", nullptr, "InitDeviceMgr", 23, nullptr, ERR_ACQ_INIT_DEV,
       "acq_mgropen: QvAcq.dll initialization failed - verify that QvAcq.ini is correct\n"},
      {"no devices", nullptr, nullptr, 0, "[QVACQ]\nDEVICES=0\n", ERR_ACQ_INIT_DEV, ""},
      {"device name", nullptr, "GetNextAcqDeviceName", 0, nullptr, ERR_ACQ_INIT_DEV,
       "acq_getdevices: specified device does not exist\n"},
      {"device id", nullptr, "GetAcqDeviceId", 11, nullptr, ERR_ACQ_INIT_DEV,
       "acq_getdevices: cannot retrieve specified device ID\n"},
      {"device selection", nullptr, "SetCurrentAcqDevice", 11, nullptr, ERR_ACQ_INVALID_DEVICE,
       "acq_getinputdev: cannot set selected acquisition device\n"},
      {"no cameras", nullptr, "GetNumInputDevices", 11, nullptr, ERR_ACQ_INVALID_DEVICE,
       "acq_getinputdev: no valid input devices\n"},
      {"camera id", nullptr, "GetInputDeviceId", 11, nullptr, ERR_ACQ_INVALID_DEVICE,
       "acq_getinputdev: cannot set selected input device\n"},
      {"no modes", nullptr, "GetNumInputModes", 11, nullptr, ERR_ACQ_INVALID_DEVICE,
       "acq_getinputmodes: No valid input modes\n"},
      {"mode id", nullptr, "GetInputModeId", 10, nullptr, ERR_ACQ_INVALID_DEVICE,
       "acq_getinputmodes: Cannot obtain mode ID\n"},
      {"mode selection", nullptr, "SetCurrentInputMode", 10, nullptr, ERR_ACQ_INVALID_DEVICE,
       "acq_getinputmodes: Cannot set selected input mode\n"},
      {"open", nullptr, "OpenDevice", 5, nullptr, ERR_ACQ_DEVICE_BUSY,
       "pl_device_open: Could not open the device in the selected mode\n"},
  };
  for (const Case& c : cases) {
    // The fixture is torn down and set up by hand, so each row begins with a fresh record and
    // simulator, as if it were a test of its own.
    TearDown();
    SetUp();
    if (c.ini != nullptr) write_ini(c.ini);
    // Restored at the end of the round, so a special library folder does not reach the next row.
    ScopedEnv libs("QS_LIB_DIR", c.lib_dir != nullptr ? c.lib_dir : lib_dir.c_str());
    if (c.entry != nullptr) sim_acq::inject(c.entry, c.error);
    MsgCapture msgs;
    EXPECT_EQ(acq_mgrinit(1, nullptr, 0), c.code) << c.name;
    std::string text = unstamped(msgs.text());
    // The row without devices has an empty text, which is found in any output; for that row the
    // code and the clean-up are what is checked.
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ":\n" << text;
    EXPECT_TRUE(library_unbound()) << c.name;
    EXPECT_FALSE(qv_ld_loaded()) << c.name;
    EXPECT_EQ(pl_copy_fb_mutex, nullptr) << c.name;
    EXPECT_FALSE(acq_lock_held()) << c.name;
    EXPECT_TRUE(lock_is_free()) << c.name;
    EXPECT_EQ(si->acqMutexHeld, 0) << c.name;
    EXPECT_EQ(si->sysReady, 0) << c.name;
    sim_acq::state_t st = sim_acq::state();
    // A library that was initialised was also released before it was unloaded.
    EXPECT_EQ(st.free_calls, st.init_calls > 0 && c.lib_dir == nullptr ? 1 : 0) << c.name;
  }
}

TEST_F(AcqTest, CalibrationErrorIsReturnedBeforeAnythingElse) {
  acq_set_cal_reader_for_test([](int, const char*) -> err_code_t { return ERR_CANT_OPEN_FILE; });
  // A real descriptor of the test's own, which acq_mgrinit can close without touching standard
  // input.
  si->calFd = ::dup(0);
  MsgCapture msgs;
  EXPECT_EQ(acq_mgrinit(1, nullptr, 0), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(si->calFd, 0);  // closed and reset
  EXPECT_EQ(sim_acq::state().init_calls, 0);
  // Loading the library would already have printed a line, so silence shows that it was not tried.
  EXPECT_EQ(msgs.text(), "");
}

// Opens the library twice under conditions that fail, to look at the messages and at how the
// host's own folder setting is treated.
TEST_F(AcqTest, HostSettingsAndMissingSettingsFileAreReported) {
  ScopedEnv host("ZEZERUZOD", "/host/choice");
  {
    // Lasts for this block only; the second half needs SystemRoot again to name the path of the
    // missing file.
    ScopedEnv no_root("SystemRoot", nullptr);
    MsgCapture msgs;
    // Without a Windows directory the library finds no settings file either.
    EXPECT_EQ(acq_mgropen("QvAcq.ini"), ERR_ACQ_INIT_DEV);
    // The complaint about SystemRoot is followed by the library's own failure, which shows that
    // initialisation is tried even though the file could not be echoed.
    EXPECT_EQ(unstamped(msgs.text()),
              "Loading library QvAcq.dll\nInitializing QvAcq.dll\nINI file = QvAcq.ini\n"
              "Cannot access SystemRoot environment variable\n"
              "acq_mgropen: QvAcq.dll initialization failed - verify that QvAcq.ini is "
              "correct\n");
  }
  MsgCapture msgs;
  EXPECT_EQ(acq_mgropen("Other.ini"), ERR_ACQ_INIT_DEV);
  EXPECT_NE(msgs.text().find("Cannot access INI file " + (dir / "Other.ini").string() + "\n"),
            std::string::npos);
  // The host's choice is kept, and because it is the one variable looked at, the other two are not
  // filled in either.
  EXPECT_STREQ(std::getenv("ZEZERUZOD"), "/host/choice");
  EXPECT_EQ(std::getenv("PULSARVCF"), nullptr);
  EXPECT_EQ(std::getenv("PULSARDCF"), nullptr);
}

TEST_F(AcqTest, MissingLiveDisplayControlIsNoError) {
  // Adds a module setting for the first device, under which the live display control cannot be set
  // up.
  write_ini(std::string(kTwoDevicesIni) + "[ACQDEVICE1]\nMODULE=QvLiveNoCmd.dll\n");
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  const std::string text = msgs.text();
  const std::string line = "Quorvent control of live display settings is not enabled.\n";
  std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // Searching on from just behind the first match shows that the notice is printed only once.
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
  EXPECT_FALSE(qv_ld_loaded());
  EXPECT_EQ(qv_ld_SetLDNFringes, nullptr);
}

// The other process holding the lock is a small program; the kernel frees the lock when it
// dies.
TEST_F(AcqTest, SecondProcessIsRefusedUntilTheHolderEnds) {
  const std::string holder = std::string(std::getenv("QS_BIN_DIR")) + "/qs_lock_holder";
  // Two pipes: one becomes the helper's standard input, the other carries its standard output back
  // to the test.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The helper must not keep the test's ends of the pipes; holding the writing end of its own
  // input, it could never see that input end.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  // An array and not a literal, because argv takes pointers to writable characters.
  char name[] = "VORNQVCAL";
  char* argv[] = {const_cast<char*>(holder.c_str()), name, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, holder.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  char said[5] = {};
  // Blocks until the helper reports that it has the lock. Starting earlier would be a race that
  // the test itself might win.
  ASSERT_EQ(::read(from_child[0], said, 4), 4);
  ASSERT_STREQ(said, "held");

  // With the virtual clock the wait for the lock takes no real time and can be measured exactly,
  // as the 500,000,000 ns below.
  plat_clock_use_virtual(true);
  std::int64_t t0 = plat_monotonic_ns();
  {
    MsgCapture msgs;
    EXPECT_EQ(acq_mgrinit(1, nullptr, 0), ERR_ACQ_INIT_DEV);
    EXPECT_EQ(unstamped(msgs.text()),
              "acq_mgrinit: Acquisition system in use by another process\n");
  }
  EXPECT_EQ(plat_monotonic_ns() - t0, 500'000'000);
  // The lock comes before the library, so a refused process has not initialised anything.
  EXPECT_EQ(sim_acq::state().init_calls, 0);
  EXPECT_FALSE(acq_lock_held());
  plat_clock_use_virtual(false);

  // SIGKILL cannot be caught, so the helper has no chance to release the lock itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Waits until the helper has really ended; without this the next start could still meet its
  // lock.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(to_child[1]);
  ::close(from_child[0]);
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  EXPECT_TRUE(acq_lock_held());
  EXPECT_EQ(si->acqMutexHeld, 1);
}

// Three starts with no full close. The lock has to be held throughout, although the library is
// released and loaded again each time.
TEST_F(AcqTest, RestartingWithoutCloseKeepsTheLockOfThisProcess) {
  MsgCapture msgs;
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  acq_mgrclose(nullptr);  // the library only
  EXPECT_TRUE(acq_lock_held());
  // start() finds the handle it kept and acquires the lock through it again, which succeeds
  // because this process is the holder.
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  EXPECT_TRUE(acq_lock_held());
  // Without any close, the first library and copy event are released, not leaked.
  ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << msgs.text();
  EXPECT_TRUE(acq_lock_held());
  // Three loads and two releases: one by the explicit close, one by acq_mgropen when it finds the
  // library still open. The third is still loaded.
  EXPECT_EQ(sim_acq::state().free_calls, 2);
}

TEST_F(AcqTest, StartsFromARealCalibrationFile) {
  acq_set_cal_reader_for_test(nullptr);
  const std::string cal = dir.write("system.0", "olvexlr 98 12 12345\nVersion none 3 notneeded\n");
  {
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(0, cal.c_str(), 0), 0) << msgs.text();
    // Position 0: the calibration is read before anything else prints, ahead of the line about
    // loading the library.
    EXPECT_EQ(msgs.text().find("Reading system calibration file: \"" + cal + "\"\n"), 0u);
    // The small file does not give a camera type, and the start has to succeed all the same.
    EXPECT_NE(msgs.text().find("Primary camera type        = Unknown\n"), std::string::npos);
  }
  EXPECT_EQ(si->sysType, SYS_OLVEXLR);
  EXPECT_EQ(si->serialNumber, 12345u);
  EXPECT_EQ(si->calDigit, 0);
  EXPECT_EQ(si->sysReady, 1);
  EXPECT_TRUE(acq_lock_held());
  acq_mgrclose(si);

  // A calibration file that cannot be read ends the start before the lock or the library.
  MsgCapture msgs;
  EXPECT_EQ(acq_mgrinit(0, (dir / "none.0").c_str(), 0), ERR_CANT_READ_FILE);
  // Still 1 from the successful start above, so the failed one did not reach InitDeviceMgr.
  EXPECT_EQ(sim_acq::state().init_calls, 1);
  EXPECT_FALSE(acq_lock_held());
  EXPECT_TRUE(library_unbound());
  // acq_mgrclose leaves the path text in the record, so the test releases it itself.
  sys_free_text(&si->calFilePath);
}
