/*
 * Checks the encoded zoom record, the calibration parser, and the loading and set-up of the node,
 * down to the exact message texts. The parser tests write small files to a temporary directory and
 * need no node. The node tests share a fixture that resets a simulated CAN bridge, adds a zoom
 * node and fills one system record, so a test changes just the thing it is about. Transfers are
 * read back from the simulator's log as short strings, so a single comparison covers the order,
 * kind and count of what was sent.
 */
#include "instrument/can/enc_zoom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/can/can_objects.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_zoom.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

TEST(EncZoomRecord, CreatedZeroedOnceAndReleasedWithTableAndPaths) {
  // Made before the first allocation, so that the live() count at the end covers the record, its
  // table and both texts.
  CountingHooks hooks;
  sys_info_t s{};
  ASSERT_EQ(lorr_enc_zoom_alloc(&s), 0);
  ASSERT_NE(s.lorrEncZoom, nullptr);
  lorr_enc_zoom_t* ez = s.lorrEncZoom;
  EXPECT_EQ(ez->config, 0);
  EXPECT_EQ(ez->nStdMags, 0);
  EXPECT_EQ(ez->calFile, nullptr);
  EXPECT_EQ(ez->calTable.data, nullptr);

  // A mark that a second, zero-filling allocation would wipe.
  ez->config = 1;
  EXPECT_EQ(lorr_enc_zoom_alloc(&s), 0);
  EXPECT_EQ(s.lorrEncZoom, ez);
  EXPECT_EQ(ez->config, 1);

  ASSERT_EQ(sys_set_text(&ez->calFile, "zoom.txt"), 0);
  ASSERT_EQ(sys_set_text(&ez->calPath, "/cfg/zoom.txt"), 0);
  // buf_vec8_alloc is given just the vector, so the element count has to be in it first.
  ez->calTable.size = 4;
  ASSERT_EQ(buf_vec8_alloc(&ez->calTable), 0);

  lorr_enc_zoom_free(&s);
  EXPECT_EQ(s.lorrEncZoom, nullptr);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  lorr_enc_zoom_free(&s);  // absent: nothing
}

// ---- The calibration file -------------------------------------------------------------------

std::vector<std::pair<double, float>> pairs_of(const buf_vector_t& t) {
  std::vector<std::pair<double, float>> out;
  const auto* p = static_cast<const lorr_enc_zoom_cal_t*>(t.data);
  // size counts pairs, not bytes. An empty table skips the loop, so its null data is not read.
  for (int i = 0; i < t.size; ++i) out.emplace_back(p[i].position, p[i].magnification);
  return out;
}

std::string many_pairs(int n) {
  std::string s = "heading\n";
  for (int i = 1; i <= n; ++i) {
    // Keeps both columns valid for the 101 pairs asked for: i = 101 gives 0.5 + 5.05 = 5.55, below
    // the maximum of 6, so only the number of pairs can be refused.
    s += std::to_string(i) + " " + std::to_string(0.5 + i * 0.05) + "\n";
  }
  return s;
}

struct CalCase {
  const char* name;
  std::string content;
  err_code_t result;
  std::string reason;  // after the file line; empty: errText stays empty
  std::vector<std::pair<double, float>> table;
};

TEST(EncZoomCalFile, ParsesOrExplainsExactly) {
  TempDir dir;
  const std::string kHead = " Error reading LORR encoded zoom magnification calibration file \"";
  const std::string kTooFew =
      " Too few position and magnification value pairs (minimum is 2) \n";
  const CalCase cases[] = {
      {"two", "Position Magnification\n100 1.0\n200 2.5\n", NO_ERROR, "",
       {{100, 1.0f}, {200, 2.5f}}},
      {"heading alone", "Position Magnification\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE, kTooFew, {}},
      {"empty", "", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE, kTooFew, {}},
      {"separators", "h\n1,0.5\n2, 0.75\n3 1.5\n4\t2\n", NO_ERROR, "",
       {{1, 0.5f}, {2, 0.75f}, {3, 1.5f}, {4, 2.0f}}},
      {"crlf", "h\r\n10 1\r\n20 2\r\n", NO_ERROR, "", {{10, 1.0f}, {20, 2.0f}}},
      {"equal positions", "h\n10 1\n10 2\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Position values are not in strictly increasing order. \n Error in line 3: \n  10 2 \n",
       {}},
      {"magnification down", "h\n10 2\n20 1\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Magnification values are not in strictly increasing order. \n Error in line 3: \n"
       "  20 1 \n",
       {}},
      {"101 pairs", many_pairs(101), ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Too many position and magnification value pairs (maximum is 100). \n", {}},
      {"magnification 0.4", "h\n10 0.4\n20 1\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Magnification value is out of range [0.5,6] \n Error in line 2: \n  10 0.4 \n", {}},
      {"magnification 6.5", "h\n10 1\n20 6.5\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Magnification value is out of range [0.5,6] \n Error in line 3: \n  20 6.5 \n", {}},
      {"negative position", "h\n-1 1\n20 2\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Position value is out of range [0,3.40282e+38] \n Error in line 2: \n  -1 1 \n", {}},
      {"nan", "h\nnan 1\n20 2\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Magnitude of number is unreasonable. \n Error in line 2: \n  nan 1 \n", {}},
      {"1e39", "h\n10 1\n1e39 2\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Magnitude of number is unreasonable. \n Error in line 3: \n  1e39 2 \n", {}},
      {"words", "h\n10 1\nten two\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Expected two numbers (position and magnification) separated by a comma and/or space. \n"
       " Error in line 3: \n  ten two \n",
       {}},
      {"blank line", "h\n10 1\n\n20 2\n", ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Expected two numbers (position and magnification) separated by a comma and/or space. \n"
       " Error in line 3 \n",
       {}},
      // 600 bytes: the first 511 are line 2, the rest line 3.
      {"600-byte line", "h\n10 1" + std::string(595, ' ') + "\n20 2\n",
       ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE,
       " Expected two numbers (position and magnification) separated by a comma and/or space. \n"
       " Error in line 3: \n  " + std::string(88, ' ') + " \n",
       {}},
  };
  for (const CalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("cal.txt", c.content).string();
    buf_vector_t table{};
    // Old text that a successful call must clear.
    char err[2048] = "junk";
    EXPECT_EQ(lorr_enc_zoom_read_cal(path.c_str(), &table, err, sizeof err), c.result);
    EXPECT_EQ(err, c.reason.empty() ? std::string() : kHead + path + "\" \n" + c.reason);
    EXPECT_EQ(pairs_of(table), c.table);
    EXPECT_EQ(table.size, static_cast<int>(c.table.size()));
    buf_vec8_free(&table);
  }
}

TEST(EncZoomCalFile, MissingFileAndShortTextCapacity) {
  TempDir dir;
  const std::string missing = (dir / "none.txt").string();
  buf_vector_t table{};
  char err[512];
  EXPECT_EQ(lorr_enc_zoom_read_cal(missing.c_str(), &table, err, sizeof err),
            ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE);
  EXPECT_EQ(std::string(err), " Cannot open LORR encoded zoom magnification calibration file \"" +
                                  missing + "\" \n");
  // The explanation is cut to the capacity given, terminator included; nothing beyond it.
  char small[24];
  // The fill shows where writing stops: capacity 16 leaves 15 characters and the terminator at
  // index 15, so index 16 must still be x.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(lorr_enc_zoom_read_cal(missing.c_str(), &table, small, 16),
            ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE);
  EXPECT_EQ(std::string(small), std::string(" Cannot open LORR encoded zoom").substr(0, 15));
  EXPECT_EQ(small[16], 'x');
  EXPECT_EQ(lorr_enc_zoom_read_cal(missing.c_str(), &table, nullptr, 0),
            ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE);
}

// ---- Loading and the node set-up ------------------------------------------------------------

class EncZoomNode : public VirtualTimeTest {
 protected:
  void SetUp() override {
    // The simulator's state is shared between tests, so whatever an earlier one left goes first.
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    // 4.3 is the oldest version the firmware check accepts, so the tests start on the boundary.
    sim_can::add_enc_zoom(4, 3);
    sb_set_defaults(sip_);
    sip_->sysType = SYS_LORRCAN;
    sip_->instrBdType = BD_CAN;
    ASSERT_EQ(lorr_enc_zoom_alloc(sip_), NO_ERROR);
    // Without bit 0 the set-up would return before its first transfer.
    ez().config = 1;
    ez().wandLim[0] = 1000;
    ez().wandLim[1] = 50000;
    // Negative, to show that the sign survives the 4-byte transfer.
    ez().backlash = -200;
    cal_ = dir_.write("ZoomCal.txt", "pos mag\n100 1\n200 2\n").string();
    ASSERT_EQ(sys_set_text(&ez().calFile, cal_.c_str()), NO_ERROR);
  }
  void TearDown() override {
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    sb_set_defaults(sip_);
  }
  lorr_enc_zoom_t& ez() { return *sip_->lorrEncZoom; }
  static std::vector<std::string> transfers() {
    std::vector<std::string> out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      char text[64];
      // Gives, for example, "W 64 607D/1 4": direction, node, index in hex, sub-index and byte
      // count. Values are not included and need their own checks.
      std::snprintf(text, sizeof text, "%s %d %04X/%d %d", e.write ? "W" : "R", e.node, e.index,
                    e.sub, e.byte_count);
      out.push_back(text);
    }
    return out;
  }

  // One slot of the shared sysInfo array, which is why TearDown puts the defaults back.
  sys_info_t* sip_ = &sysInfo[2];
  TempDir dir_;
  std::string cal_;
};

TEST_F(EncZoomNode, SetBacklashWritesTheNodeThenLoadsTheFile) {
  MsgCapture msgs;
  EXPECT_EQ(lorr_enc_zoom_set_backlash(sip_), NO_ERROR);
  // The version read comes first, then mode, low limit, high limit and backlash; the file is
  // loaded after them and causes no transfer.
  EXPECT_EQ(transfers(), (std::vector<std::string>{"R 64 1018/3 4", "W 64 2002/0 1",
                                                   "W 64 607D/1 4", "W 64 607D/2 4",
                                                   "W 64 2019/0 4"}));
  EXPECT_EQ(sim_can::value_u8(64, 0x2002, 0), 3);
  EXPECT_EQ(sim_can::value_i32(64, 0x607D, 1), 1000);
  EXPECT_EQ(sim_can::value_i32(64, 0x607D, 2), 50000);
  EXPECT_EQ(sim_can::value_i32(64, 0x2019, 0), -200);
  EXPECT_EQ(msgs.take(), "LORR encoded zoom calibration data loaded from file " + cal_ + "\n");
  EXPECT_EQ(pairs_of(ez().calTable), (std::vector<std::pair<double, float>>{{100, 1}, {200, 2}}));
  ASSERT_NE(ez().calPath, nullptr);
  EXPECT_EQ(std::string(ez().calPath), cal_);
}

TEST_F(EncZoomNode, OldFirmwareIsRefusedBeforeAnyWrite) {
  // Replaces the node from SetUp by one that is a single minor version too old.
  sim_can::add_enc_zoom(4, 2);
  MsgCapture msgs;
  EXPECT_EQ(lorr_enc_zoom_set_backlash(sip_), ERR_LORR_ENC_ZOOM_FIRMWARE_VERSION_OLD);
  EXPECT_EQ(msgs.text(),
            "LORR encoded zoom firmware version 4.2 is old; version 4.3 or later is required\n");
  // Just the version read: mode, limits and backlash must not reach the node.
  EXPECT_EQ(transfers(), std::vector<std::string>{"R 64 1018/3 4"});
}

TEST_F(EncZoomNode, DisabledSendsNothingAndMissingFileIsSuccess) {
  ez().config = 0;
  EXPECT_EQ(lorr_enc_zoom_set_backlash(sip_), NO_ERROR);
  EXPECT_EQ(transfers(), std::vector<std::string>{});
  ez().config = 1;
  ASSERT_EQ(sys_set_text(&ez().calFile, (dir_ / "gone.txt").string().c_str()), NO_ERROR);
  EXPECT_EQ(lorr_enc_zoom_set_backlash(sip_), NO_ERROR);
  // One read and four writes, all from the second call, as the disabled one sent none.
  EXPECT_EQ(transfers().size(), 5u);
  EXPECT_EQ(ez().calTable.size, 0);
}

// A failed version read keeps the code of can_read_version; the other three cases are writes and
// get the code that write_object passes.
TEST_F(EncZoomNode, NodeFailuresComeBackAsTheirCodes) {
  struct {
    std::uint16_t index;
    err_code_t result;
  } cases[] = {{0x1018, ERR_CAN_ERROR},
               {0x2002, ERR_CAN_SDO_ENC_ZOOM_ERROR},
               {0x607D, ERR_CAN_SDO_ENC_ZOOM_ERROR},
               {0x2019, ERR_CAN_SDO_ENC_ZOOM_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    MsgCapture msgs;
    // The filter is limited to one index on node 64, so the steps before it succeed and the
    // failure falls on the step under test. For 0x607D that is the low limit, the first of its two
    // writes.
    sim_can::abort_next_sdo(sim_can::ABORT_NO_OBJECT, 1, sim_can::transfers_of(64, c.index));
    EXPECT_EQ(lorr_enc_zoom_set_backlash(sip_), c.result);
  }
}

TEST_F(EncZoomNode, ReloadOnlyWhenTheFileChanged) {
  MsgCapture msgs;
  char err[512];
  ASSERT_EQ(lorr_enc_zoom_load_cal(&ez(), err, sizeof err), NO_ERROR);
  EXPECT_NE(msgs.take(), "");
  ASSERT_EQ(lorr_enc_zoom_load_cal(&ez(), err, sizeof err), NO_ERROR);
  EXPECT_EQ(msgs.take(), "");  // unchanged: not read again
  dir_.write("ZoomCal.txt", "pos mag\n100 1\n200 2\n300 3\n");
  // calPath is set by now, so the remembered file is read again because its times differ.
  ASSERT_EQ(lorr_enc_zoom_load_cal(&ez(), err, sizeof err), NO_ERROR);
  EXPECT_EQ(msgs.take(), "LORR encoded zoom calibration data loaded from file " + cal_ + "\n");
  EXPECT_EQ(ez().calTable.size, 3);
  // A broken rewrite empties the table and forgets the path.
  dir_.write("ZoomCal.txt", "pos mag\n100 1\n");
  EXPECT_EQ(lorr_enc_zoom_load_cal(&ez(), err, sizeof err), ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE);
  EXPECT_EQ(ez().calTable.size, 0);
  EXPECT_EQ(ez().calPath, nullptr);
  // Not found at all.
  ASSERT_EQ(sys_set_text(&ez().calFile, "no_such_zoom_cal.txt"), NO_ERROR);
  // With calPath gone the loader turns to calFile; its search fails, and the text says "access"
  // where the reader's own would say "open".
  EXPECT_EQ(lorr_enc_zoom_load_cal(&ez(), err, sizeof err), ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE);
  EXPECT_EQ(std::string(err),
            " Cannot access LORR encoded zoom magnification calibration file "
            "\"no_such_zoom_cal.txt\" \n");
}

TEST_F(EncZoomNode, DefaultFileIsFoundInTheConfigurationDirectory) {
  const std::filesystem::path lorr = std::filesystem::path(u_config_dir()) / "LORR";
  std::filesystem::create_directories(lorr);
  const std::filesystem::path file = lorr / "ZoomCal.txt";
  // Stops the test rather than overwrite a file that is already there.
  ASSERT_FALSE(std::filesystem::exists(file));
  {
    // The inner block closes the stream at its end, so the text is in the file before the load.
    std::ofstream out(file);
    out << "pos mag\n1 1\n2 2\n";
  }
  // Leaves calFile null, which selects LORR_ENC_ZOOM_CAL_DEFAULT. That name is written with a
  // backslash, and the search has to find LORR/ZoomCal.txt for it.
  sys_free_text(&ez().calFile);
  MsgCapture msgs;
  char err[512];
  EXPECT_EQ(lorr_enc_zoom_load_cal(&ez(), err, sizeof err), NO_ERROR);
  EXPECT_EQ(ez().calTable.size, 2);
  ASSERT_NE(ez().calPath, nullptr);
  // Compares the files themselves, not the spelling of their paths, which may differ.
  EXPECT_TRUE(std::filesystem::equivalent(ez().calPath, file));
  std::filesystem::remove_all(lorr);
}

}  // namespace
