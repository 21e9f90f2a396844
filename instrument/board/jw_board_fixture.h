// Test fixture of the JW board modules: a simulated board on one system's link, opened by
// ur_initJW with the device table running. No board may have seen a malformed request by the
// time it goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "sim/serial/jw_board.h"

struct JwBoardFixture : ::testing::Test {
  std::unique_ptr<JwBoard> board;
  sys_info_t* sys;

  explicit JwBoardFixture(int system = 0) : sys(&sysInfo[system]) {}

  void SetUp() override {
    sb_set_defaults(sys);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    close();
    sb_set_defaults(sys);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }

  // A board of personality p, the record's board type set from it and the link opened; the
  // camera type, when given, is set before the link opens.
  void open(JwPersonality p, CAMERA_TYPE camera = CAMERA_TYPE{}) {
    close();
    board = std::make_unique<JwBoard>(p);
    sys->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    if (camera != CAMERA_TYPE{}) sys->cameraType = camera;
    ASSERT_EQ(sys_set_text(&sys->instrComm, board->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(sys), NO_ERROR);
  }
  void close() {
    if (sys->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&sys->jwLink), NO_ERROR);
    }
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
    board.reset();
  }
};
