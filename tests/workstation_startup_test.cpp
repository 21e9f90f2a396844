// A host's start-up in the order the workstation keeps: acquisition first (it reads the
// calibration file of system 0 and marks the record ready), then the instrument board link;
// later the calibration is read again after an edit, and at the end acquisition and the board
// are shut down. Each subsystem keeps what the other one set up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acquisition/acq_manager.h"
#include "acquisition/acq_test_fixture.h"
#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "sim/libs/acq/sim_acq.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

TEST(WorkstationStartup, AcquisitionThenBoardThenACalibrationEditKeepEachOthersState) {
  TempDir dir;
  ScopedEnv root("SystemRoot", dir.path().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  ScopedEnv serial_dir("QS_SERIAL_DIR", dir.path().string());
  dir.write("QvAcq.ini", kTwoDevicesIni);
  sim_acq::reset();
  sys_info_t* si = &sysInfo[0];
  sb_set_defaults(si);
  si->sysReady = 0;
  si->instrOn = 0;
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  JwBoard board(JwPersonality::LORR);
  board.peer().link_as(dir.path(), "COM1");

  // Acquisition start-up reads the calibration file and leaves the record ready.
  const std::string cal =
      dir.write("lab.0", "lorr 98 12 12345\nVersion none 3 lorr\nUnit 1\nInstrComm COM1\nLLC Target 150\n")
          .string();
  {
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(0, cal.c_str(), 0), NO_ERROR) << msgs.text();
    EXPECT_EQ(msgs.text().find("Reading system calibration file: \"" + cal + "\"\n"), 0u);
    EXPECT_NE(msgs.text().find("Num acquisition devices    = 2\n"), std::string::npos);
  }
  EXPECT_EQ(si->sysReady, 1);
  EXPECT_EQ(si->acqMutexHeld, 1);
  EXPECT_TRUE(acq_lock_held());
  EXPECT_EQ(si->instrBdType, BD_LORR);
  EXPECT_EQ(si->unit, 1);
  EXPECT_EQ(si->nAcqDevices, 2);

  // Then the board link, on the port the calibration names.
  EXPECT_STREQ(si->instrComm, "COM1");
  ASSERT_EQ(ur_initJW(si), NO_ERROR);
  const sio_port_t port = si->jwLink.port;
  std::uint8_t buf[JW_FRAME_SIZE] = {2, JW2_SW_VERSION_CMD};
  ASSERT_EQ(ur_writeJW(&si->jwLink, 2, buf, 1, 0), NO_ERROR);
  EXPECT_EQ(buf[1], board.state().swVersion);

  // The calibration is edited and read again: the new unit is taken, and the acquisition
  // state, the lock and the open link all stay.
  dir.write("lab.0", "lorr 98 12 12345\nVersion none 3 lorr\nUnit 4\nInstrComm COM1\nLLC Target 150\n");
  {
    MsgCapture msgs;
    ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR);
    EXPECT_EQ(msgs.text(), "Reading system calibration file: \"" + cal + "\"\n");
  }
  EXPECT_EQ(si->unit, 4);
  EXPECT_EQ(si->sysReady, 1);
  EXPECT_EQ(si->acqMutexHeld, 1);
  EXPECT_TRUE(acq_lock_held());
  EXPECT_EQ(si->jwLink.port, port);
  ASSERT_EQ(gl_DevInfo.count, 1);
  EXPECT_EQ(gl_DevInfo.devices[0].record, si);
  buf[0] = 2;
  buf[1] = JW2_SW_VERSION_CMD;
  ASSERT_EQ(ur_writeJW(&si->jwLink, 2, buf, 1, 0), NO_ERROR);

  // Shut-down: acquisition lets the lock go and leaves the board alone; then the board.
  acq_mgrclose(si);
  EXPECT_EQ(si->acqMutexHeld, 0);
  EXPECT_FALSE(acq_lock_held());
  EXPECT_EQ(si->jwLink.port, port);
  buf[0] = 2;
  buf[1] = JW2_SW_VERSION_CMD;
  ASSERT_EQ(ur_writeJW(&si->jwLink, 2, buf, 1, 0), NO_ERROR);
  ASSERT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(board.requests().size(), 3u);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  sb_set_defaults(si);
  si->sysReady = 0;
  sys_free_text(&si->calFilePath);
}

// A calibration file with a fault stops the start-up before the lock and the library: the host
// sees the reader's report and can start again once the file is mended.
TEST(WorkstationStartup, AFaultyCalibrationFileStopsAcquisitionBeforeTheLockAndTheLibrary) {
  TempDir dir;
  ScopedEnv root("SystemRoot", dir.path().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  dir.write("QvAcq.ini", kTwoDevicesIni);
  sim_acq::reset();
  sys_info_t* si = &sysInfo[0];
  sb_set_defaults(si);
  si->sysReady = 0;
  const std::string cal = dir.write("lab.0", "lorr 98 53 12345\nVersion none 3 lorr\nInstrComm COM1\nLLC Target 150\n").string();
  {
    MsgCapture msgs;
    EXPECT_EQ(acq_mgrinit(0, cal.c_str(), 0), ERR_SB_CALFILE_INVALID);
    EXPECT_EQ(msgs.text(), "Reading system calibration file: \"" + cal +
                               "\"\n"
                               "Error(s) reading system calibration file \"" +
                               cal +
                               "\":\n"
                               "53 out of range [1,52]\n"
                               "Error in line 1.\n");
  }
  EXPECT_EQ(si->sysReady, 0);
  EXPECT_EQ(si->acqMutexHeld, 0);
  EXPECT_FALSE(acq_lock_held());
  EXPECT_EQ(sim_acq::state().init_calls, 0);

  dir.write("lab.0", "lorr 98 52 12345\nVersion none 3 lorr\nInstrComm COM1\nLLC Target 150\n");
  {
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(0, cal.c_str(), 0), NO_ERROR) << msgs.text();
  }
  EXPECT_EQ(si->buildDate, 9852);
  EXPECT_EQ(si->sysReady, 1);
  EXPECT_TRUE(acq_lock_held());
  EXPECT_EQ(sim_acq::state().init_calls, 1);
  acq_mgrclose(si);
  EXPECT_FALSE(acq_lock_held());
  sb_set_defaults(si);
  si->sysReady = 0;
  sys_free_text(&si->calFilePath);
}

}  // namespace
