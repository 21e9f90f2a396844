// A host brings a LORR workstation up with its scan ramps: acquisition start-up reads the
// calibration file (PIFOC 7, PZT 12345, a ramp configuration of its own name) and marks the
// record ready, the board link opens, and the ramp data sets are built from the configuration
// in the ramps folder. The board's slots are cleared; on a later build that keeps the loaded
// ramps, the board keeps what belongs to the table and loses the rest. The host then finds its
// ramps by what it wants to measure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/acq_manager.h"
#include "acquisition/acq_test_fixture.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "sim/libs/acq/sim_acq.h"
#include "sim/serial/jw_board.h"
#include "tests/support/lorr_ramp_workstation.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

using bytes = std::vector<std::uint8_t>;

using lorr_ramps::free_ramps;
using lorr_ramps::pmi_header;
using lorr_ramps::swli_header;
using lorr_ramps::write_ramp;

TEST(RampTable, AWorkstationStartsWithItsRampsAndKeepsWhatTheBoardAlreadyHolds) {
  lorr_ramps::Workstation ws;
  ws.start();
  TempDir& dir = ws.dir;
  sys_info_t* si = ws.si;

  // The ramps folder: two ramp files, the configuration that offers them with a shorter scan
  // derived from the first, and a file of another PIFOC that only the folder road would skip.
  const std::string folder = ws.folder();
  write_ramp(folder + "/d20s81c25.b7", swli_header());
  write_ramp(folder + "/p15c25.p12345", pmi_header());
  write_ramp(folder + "/d20s81c25.b8", swli_header());
  ws.write_ramp_config();

  // Acquisition start-up reads the calibration file and leaves the record ready.
  ws.read_calibration();
  ASSERT_EQ(si->sysReady, 1);
  EXPECT_STREQ(si->rampConfigName, "lab_ramps.txt");

  // The board link; the board still holds ramps from an earlier session.
  JwBoard board(JwPersonality::LORR);
  board.peer().link_as(dir.path(), "COM1");
  JwBoardState state = board.state();
  state.rampSlots = {5, 0xFF, 0xFF, 9};
  board.set_state(state);
  ASSERT_EQ(ur_initJW(si), NO_ERROR);

  const std::string heading =
      "Ramp directory: " + folder + "\nReading ramp config file \"" + folder + "/lab_ramps.txt\"\n";
  const std::string built =
      "Loaded ramp file \"d20s81c25.b7\"\n"
      "Loaded ramp file \"p15c25.p12345\"\n"
      "Ramp data sets:\n"
      "    3 Total\n"
      "    2 Loaded\n"
      "    1 Derived\n"
      "    2 SWLI\n"
      "    0 BTW\n"
      "    1 PMI\n";
  {
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
    EXPECT_EQ(msgs.text(), heading + built);
  }
  ASSERT_EQ(si->nRamps, 3);
  EXPECT_STREQ(si->ramps[0].name, "d20s81c25.b*");
  EXPECT_STREQ(si->ramps[1].name, "+d20s81c25.b*");
  EXPECT_STREQ(si->ramps[2].name, "p15c25.p*");
  EXPECT_EQ(si->ramps[2].hide, 1);
  EXPECT_EQ(si->ramps[2].gain, 1200);
  EXPECT_EQ(si->nPmiRamps, 1);
  EXPECT_EQ(si->rampsFromConfig, 1);
  // Every slot of the board was cleared, twelve deletes as on any JW board.
  std::vector<JwRequest> sent = board.requests();
  ASSERT_EQ(sent.size(), 12u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].code, JW2_RAMP_DELETE_CMD);
    EXPECT_EQ(sent[i].args, bytes{static_cast<std::uint8_t>(i)});
  }
  EXPECT_EQ(board.state().rampSlots, bytes(4, 0xFF));

  // The host finds its ramps by what it measures: the PMI ramp, and the 10 um scan (the 20 um
  // one is more than 1 um away).
  EXPECT_EQ(rr_find_ramp(si, 1, 15, 0, -1, 25, 0), 2);
  EXPECT_EQ(rr_find_ramp(si, 0, 0, 10, -1, 25, 0), 1);
  char why[RR_MATCH_MSG_SIZE];
  EXPECT_EQ(rr_ramp_match(si, 0, 0, 0, 10, -1, 25, 0, why), 0);
  EXPECT_STREQ(why, "ramp scanLen = 20  expected scanLen = 10");
  double distance = 0;
  ASSERT_EQ(rr_calc_offset_distance(&si->ramps[0], &distance), NO_ERROR);
  EXPECT_DOUBLE_EQ(distance, si->ramps[0].tCross * 81 * 25 / 1000);

  // A later build keeps what the board holds: the derived ramp (ID 2) and the PMI ramp (ID 3)
  // stay in their slots, a ramp of no data set is deleted.
  state = board.state();
  state.rampSlots = {2, 200, 3, 0xFF};
  board.set_state(state);
  {
    ScopedEnv keep("KEEP_RAMPS_LOADED_IN_INSTR", "yes");
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
    EXPECT_EQ(msgs.text(), "Found env var KEEP_RAMPS_LOADED_IN_INSTR\n" + heading + built +
                               "Ramp ID 2 already loaded in instr\n"
                               "Ramp ID 3 already loaded in instr\n");
  }
  sent = board.requests();
  ASSERT_EQ(sent.size(), 14u);
  EXPECT_EQ(sent[12].code, JW2_RAMP_REQUEST_CMD);
  EXPECT_EQ(sent[13].code, JW2_RAMP_DELETE_CMD);
  EXPECT_EQ(sent[13].args, bytes{1});
  EXPECT_EQ(board.state().rampSlots, (bytes{2, 0xFF, 3, 0xFF}));
  EXPECT_EQ(si->ramps[0].slot, 255);
  EXPECT_EQ(si->ramps[1].slot, 0);
  EXPECT_EQ(si->ramps[2].slot, 2);
  EXPECT_EQ(si->slotRampId[1], 255);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});

  // Shut-down.
  ASSERT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
  acq_mgrclose(si);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  free_ramps(si);
  u_free_fn(si->pifoc);  // the defaults keep the calibration's PIFOC record
  si->pifoc = nullptr;
  sb_set_defaults(si);
  si->sysReady = 0;
  sys_free_text(&si->calFilePath);
}

}  // namespace
