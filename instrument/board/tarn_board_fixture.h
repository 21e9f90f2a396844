// Test fixture of the Tarn board modules: a simulated Tarn board on driver instance 0 and a
// Tarn record (system 0), the register layer fresh before and after each test. No board may
// have seen a wrong access by the time it goes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "instrument/board/tarn.h"
#include "instrument/board/tarn_testing.h"
#include "sim/rtio/tarn_board.h"

struct TarnBoardFixture : ::testing::Test {
  sim::TarnBoard board;
  sys_info_t* sys = &sysInfo[0];

  void SetUp() override {
    tarn_reset_for_tests();
    sb_set_defaults(sys);
    sys->instrBdType = BD_TARN;
    sys->sysType = SYS_TARN;
    sys->llcInstrType = LLC_INSTR_TARN;
  }
  void TearDown() override {
    tarn_reset_for_tests();
    if (sys->llcInstrHandle != SIO_CLOSED) (void)sio_close(&sys->llcInstrHandle);
    sys_free_text(&sys->llcInstrPort);
    sys_release_for_test(sys);
    EXPECT_EQ(board.violations(), std::vector<std::string>{});
  }

  // The register writes the board received from log entry `from` on, as (port, value).
  std::vector<std::pair<int, int>> writes(std::size_t from = 0) const {
    std::vector<std::pair<int, int>> out;
    const auto log = board.log();
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].op == 4 && log[i].result == 0) out.emplace_back(log[i].port, log[i].value);
    }
    return out;
  }
  // Writes of one register only.
  std::vector<int> writes_of(int port, std::size_t from = 0) const {
    std::vector<int> out;
    for (auto [p, v] : writes(from)) {
      if (p == port) out.push_back(v);
    }
    return out;
  }
  std::size_t mark() const { return board.log().size(); }
};
