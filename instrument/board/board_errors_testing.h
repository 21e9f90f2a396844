// Test fixture of the identity tests: a simulated JW board on system 0's link, opened with
// the device table running, and the EEPROM requests it received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_board_fixture.h"
#include "instrument/board/jw_protocol.h"
#include "sim/serial/jw_board.h"

struct JwIdentityTest : JwBoardFixture {
  // A board of personality `p` holding the given identity, its logs empty.
  void open(JwPersonality p, const JwBoardState& identity) {
    JwBoardFixture::open(p);
    JwBoardState s = board->state();
    s.systemType = identity.systemType;
    s.cameraType = identity.cameraType;
    s.lightType = identity.lightType;
    s.boardType = identity.boardType;
    s.serialNumber = identity.serialNumber;
    s.buildDate = identity.buildDate;
    board->set_state(s);
  }

  // The names of the requests received, without the board's prefix: "EE_SYSTEM_READ_CMD".
  std::vector<std::string> requests() const {
    std::vector<std::string> names;
    for (const JwRequest& r : board->requests()) {
      auto at = r.name.find("EE_");
      names.push_back(at == std::string::npos ? r.name : r.name.substr(at));
    }
    return names;
  }
  // The same, with a frame the link sent again after a refusal counted once.
  std::vector<std::string> distinct_requests() const {
    std::vector<std::string> names = requests();
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  // The request code of a command on this board, by the name without the board's prefix.
  int code_of(const std::string& suffix) const {
    const jw_cmd_table_t* table = jw_cmd_table(sys->instrBdType);
    for (int code = 0; table != nullptr && code < table->count; ++code) {
      const std::string name = table->cmds[code].name != nullptr ? table->cmds[code].name : "";
      if (name.size() > suffix.size() && name.ends_with(suffix) &&
          name[name.size() - suffix.size() - 1] == '_') {
        return code;
      }
    }
    ADD_FAILURE() << "no command " << suffix;
    return -1;
  }
};
