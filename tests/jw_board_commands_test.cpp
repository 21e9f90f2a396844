// A host drives JW-board instruments through the board commands as the workstation does: the
// calibration statements fill the system record, the record names the board's port, and the
// identity, light, camera and turret commands go to simulated boards on pseudo-terminals.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_protocol.h"
#include "platform/plat_clock.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// System 0 at its defaults with the device table running; a board whose record is read from
// calibration statements and whose link is open. At the end the link is closed and the board
// saw no malformed request and no argument the library should have refused.
class JwBoardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_set_defaults(sip_);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    close();
    sb_set_defaults(sip_);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }

  // The board, the record read from the statements (each "+..."), and the link opened.
  void bring_up(JwPersonality p, const std::vector<std::string>& statements) {
    close();
    sb_set_defaults(sip_);
    board_ = std::make_unique<JwBoard>(p);
    MsgCapture msgs;  // the reader's notices are not what these tests are about
    for (const std::string& s : statements) {
      ASSERT_EQ(sb_readCal(0, ("+" + s).c_str()), NO_ERROR) << s << ": " << msgs.text();
    }
    ASSERT_EQ(sys_set_text(&sip_->instrComm, board_->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(sip_), NO_ERROR);
  }
  void close() {
    if (sip_->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&sip_->jwLink), NO_ERROR);
    }
    if (board_) {
      EXPECT_EQ(board_->violations(), std::vector<std::string>{});
    }
    board_.reset();
  }

  sys_info_t* sip_ = &sysInfo[0];
  std::unique_ptr<JwBoard> board_;
};

struct Family {
  const char* name;
  JwPersonality personality;
  std::vector<std::string> statements;
};

std::vector<Family> families() {
  return {
      {"brant",
       JwPersonality::BRANT,
       {"olvexbr 98 12 12345", "Version matrox 3 brant", "Camera Type xc77", "Light hene 0.6328"}},
      {"lorr",
       JwPersonality::LORR,
       {"lorr 97 40 2001", "Version matrox 3 lorr", "Camera Type xc77"}},
      {"hesk", JwPersonality::HESK, {"hesk 99 1 777", "Version matrox 3 hesk", "Camera Type xc77"}},
      {"vant",
       JwPersonality::VANT,
       {"vant 21 7 424242", "Version matrox 3 vant", "Camera Type xc77"}},
  };
}

TEST_F(JwBoardCommands, TheRecordsIdentityIsWrittenToTheBoardAndReadBackAsTheRecordHasIt) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    bring_up(f.personality, f.statements);
    ASSERT_EQ(jw_write_systemType(sip_, static_cast<std::uint8_t>(sip_->sysType)), NO_ERROR);
    ASSERT_EQ(jw_write_cameraType(sip_, static_cast<std::uint8_t>(sip_->cameraType)), NO_ERROR);
    ASSERT_EQ(jw_write_lightType(sip_, static_cast<std::uint8_t>(sip_->lightType)), NO_ERROR);
    ASSERT_EQ(jw_write_boardType(sip_, static_cast<std::uint8_t>(sip_->instrBdType)), NO_ERROR);
    ASSERT_EQ(jw_write_serialNum(sip_, sip_->serialNumber), NO_ERROR);
    ASSERT_EQ(jw_write_buildDate(sip_, static_cast<std::uint16_t>(sip_->buildDate)), NO_ERROR);

    std::uint8_t system = 0, camera = 0, light = 0, boardType = 0;
    std::uint32_t serial = 0;
    std::uint16_t date = 0;
    ASSERT_EQ(jw_read_systemType(sip_, &system), NO_ERROR);
    ASSERT_EQ(jw_read_cameraType(sip_, &camera), NO_ERROR);
    ASSERT_EQ(jw_read_lightType(sip_, &light), NO_ERROR);
    ASSERT_EQ(jw_read_boardType(sip_, &boardType), NO_ERROR);
    ASSERT_EQ(jw_read_serialNum(sip_, &serial), NO_ERROR);
    ASSERT_EQ(jw_read_buildDate(sip_, &date), NO_ERROR);
    EXPECT_EQ(system, sip_->sysType);
    EXPECT_EQ(camera, sip_->cameraType);
    EXPECT_EQ(light, sip_->lightType);
    EXPECT_EQ(boardType, sip_->instrBdType);
    EXPECT_EQ(serial, sip_->serialNumber);
    EXPECT_EQ(date, sip_->buildDate);
    EXPECT_EQ(board_->requests().size(), 12u);
  }
}

TEST_F(JwBoardCommands, EveryLightLevelOfEachBoardGoesOutAndComesBackUnchanged) {
  const unsigned limits[] = {4096, 160, 256, 3686};  // in the order of families()
  int i = 0;
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    bring_up(f.personality, f.statements);
    const unsigned limit = limits[i++];
    for (unsigned level = 0; level<limit; level += limit> 256 ? 97 : 13) {
      ASSERT_EQ(jw_write_llcLevel(sip_, static_cast<std::uint16_t>(level)), NO_ERROR) << level;
      std::uint16_t back = 0xFFFF;
      ASSERT_EQ(jw_read_llcLevel(sip_, &back), NO_ERROR) << level;
      EXPECT_EQ(back, level);
    }
    // The darkest level is the largest number on a LORR or HESK wire, zero on the others.
    ASSERT_EQ(jw_write_llcLevel(sip_, static_cast<std::uint16_t>(limit - 1)), NO_ERROR);
    const bool complemented = limit > 256;
    EXPECT_EQ(board_->state().llcLevel, complemented ? 0u : limit - 1);
    EXPECT_EQ(jw_write_llcLevel(sip_, static_cast<std::uint16_t>(limit)), ERR_PARAM_OUT_OF_RANGE);
  }
}

TEST_F(JwBoardCommands, ACustomCameraSendsTheConfigurationItsCalibrationListsAndNoCameraType) {
  struct Case {
    const char* name;
    JwPersonality personality;
    std::vector<std::string> statements;
    bytes sent;  // the custom-camera bytes, in the order the file lists them
    bool hasResolution;
  };
  const Case cases[] = {
      {"brant",
       JwPersonality::BRANT,
       {"olvexbr 98 12 12345", "Version matrox 3 brant", "Camera Type custom",
        "Camera Config 1 0 2 1 0 1 0 1", "Light hene 0.6328"},
       {1, 0, 2, 1, 0, 1, 0, 1},
       true},
      {"vant",
       JwPersonality::VANT,
       {"vant 21 7 424242", "Version matrox 3 vant", "Camera Type custom",
        "Camera Config 0 1 3 0 1 1 0 0"},
       {0, 1, 3, 0, 1, 1, 0, 0},
       false},
      {"lorr",
       JwPersonality::LORR,
       {"lorr 97 40 2001", "Version matrox 3 lorr", "Camera Type custom", "Camera Config 0 12"},
       {0, 12},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bring_up(c.personality, c.statements);
    ASSERT_EQ(sip_->cameraType, CAM_CUSTOM);
    EXPECT_EQ(jw_write_customCamConfig(sip_), NO_ERROR);
    EXPECT_EQ(board_->state().customCamera, c.sent);
    EXPECT_EQ(jw_write_cameraType(sip_, CAM_CUSTOM), ERR_INVALID_PARAM);
    EXPECT_EQ(jw_write_cameraRes(sip_, 1),
              c.hasResolution ? ERR_INVALID_PARAM : ERR_WRONG_INSTR_BOARD);
    EXPECT_EQ(board_->requests().size(), 1u);
  }
}

// The turret move as the power-on drives it: the move, then a read every 250 ms, at most eight,
// until the board reports the target. The board arrives after the polls it is set for, or
// never; in virtual time the wait takes exactly the polls' sleeps.
TEST_F(JwBoardCommands, ATurretMovePolledEveryQuarterSecondEndsWhenTheBoardReportsTheTarget) {
  struct Case {
    int boardPolls;
    int reads;
    std::uint8_t last;
  };
  const Case cases[] = {{0, 1, 3}, {2, 3, 3}, {5, 6, 3}, {JwBoardState::NEVER, 8, 1}};
  constexpr std::int64_t MS = 1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boardPolls);
    bring_up(JwPersonality::BRANT, {"olvexbr 98 12 12345", "Version matrox 3 brant",
                                    "Camera Type xc77", "Light hene 0.6328", "Turret 1 5"});
    JwBoardState s = board_->state();
    s.motorPolls = c.boardPolls;
    board_->set_state(s);
    ScopedVirtualTime vt;
    const std::int64_t start = plat_monotonic_ns();
    ASSERT_EQ(jw_motor_move(sip_, 0, 2, 3), NO_ERROR);
    int reads = 0;
    std::uint8_t position = 0;
    while (reads < 8) {
      u_sleep(250);
      ASSERT_EQ(jw_read_motor(sip_, 0, &sip_->curTurretPos), NO_ERROR);
      ++reads;
      position = sip_->curTurretPos;
      if (position == 3) break;
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(position, c.last);
    EXPECT_EQ(plat_monotonic_ns() - start, 250 * MS * c.reads);
  }
}

}  // namespace
