// The two-channel DMI readers: kind 8 against the simulated DMI node on the CAN bus, kind 10
// against the simulated motion wrapper library through the QVX controller, in virtual time.
//
//   1. device texts, open and close (CAN)
//   2. status and the error report
//   3. initialisation, reads and captures on the CAN node
//   4. the library reader: open, init order, reads, captures, a missing DMI group
//   5. the library reader follows the controller's handle
#include "motion/position/pi_kvt730.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/units.h"
#include "motion/backends/mwi_binding.h"
#include "motion/mc_config.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "motion/position/pi_dispatch.h"
#include "platform/plat_library.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "sim/libs/mwi/sim_mwi.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

// Kept as text because the open and close messages print the error's name, not its number.
const std::string kBad = "ERR_INVALID_PARAM";
const std::string kFirst =
    "First character of KVT730 device parameter is the chan_id; it must be '1' or '2'\n";
const std::string kSecond =
    "Second character of KVT730 device parameter is the chan_select; it must be '1', '2' or "
    "'3'\n";
// The same text answers each missing DMI step, so the tests can count how many steps were refused.
const std::string kNoDmi =
    "Support for motion DLL controlled DMI position instrument requires v1.5.1.17780 or later "
    "of the motion DLL\n";

// The messages with each leading local time stamp written as "<t>".
std::string untimed(const std::string& text) {
  // The pattern is compiled once. It matches a stamp only at the start of a line, and the captured
  // line break is put back by $1, so the other lines of a report keep their form.
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "$1<t> ");
}

// With no value the text stays null after the free, which is how a missing device text is set up.
void set_device(sys_info_t* sys, const std::optional<std::string>& device) {
  sys_free_text(&sys->posInstrDevice);
  if (device) {
    ASSERT_EQ(sys_set_text(&sys->posInstrDevice, device->c_str()), NO_ERROR);
  }
}

// Overwrites the block without freeing anything, so a driver record still held in it would be
// lost.
void closed_block(pi_runtime_t* rt) {
  *rt = pi_runtime_t{
      PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT, PI_AIR_INDEX_DEFAULT, 1, 0, 0, 0, 0};
}

// A connected bridge with the DMI node in its power-on state; a kind-8 system on the CAN
// bridge board with the device text "13".
class Kvt730 : public VirtualTimeTest {
 protected:
  // The simulator is emptied first so that nothing from an earlier test remains. The text "13"
  // reads channel 1 and selects both channels.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmi();
    sys.instrBdType = BD_CAN;
    sys.posInstrType = POS_KVT730;
    closed_block(&sys.posInstr);
    set_device(&sys, "13");
  }
  // The simulator's violations are checked before the reset that prepares it for the next test.
  void TearDown() override {
    sys_free_text(&sys.posInstrDevice);
    if (sys.posInstr.driverData != nullptr) u_free_fn(sys.posInstr.driverData);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }
  // The logs are cleared so that a following look at the transfers shows only what the tested call
  // did.
  void open() {
    ASSERT_EQ(pi_kvt730_open(&sys), NO_ERROR) << msgs.text();
    sim_can::clear_logs();
  }
  // The SDO transfers since the last look: "r1002.0 w6010.1=0 ...".
  static std::string transfers() {
    std::string out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      char one[48];
      // Index in four hex digits, subindex in decimal, reads as r and writes as w; entries are
      // separated by one space.
      std::snprintf(one, sizeof one, "%s%c%04X.%u", out.empty() ? "" : " ", e.write ? 'w' : 'r',
                    e.index, e.sub);
      out += one;
      // Only four-byte writes show their value, such as the preset in "w6010.1=0". The reset's
      // write appears as plain "w2100.0".
      if (e.write && e.bytes.size() == 4) {
        std::int32_t v = 0;
        std::memcpy(&v, e.bytes.data(), 4);
        out += "=" + std::to_string(v);
      }
    }
    // Looking empties the log, so two calls in a row never report the same transfer twice.
    sim_can::clear_logs();
    return out;
  }

  sys_info_t sys{};
  MsgCapture msgs;
};

// ---- 1. device texts, open and close (CAN) ----

TEST_F(Kvt730, DeviceTextNamesTheChannelReadAndTheChannelsSelected) {
  // Each row gives the outputs expected even on failure: "14" leaves id at 1 because the first
  // character was accepted, while "33" stops before either output is stored.
  struct {
    std::optional<std::string> text;
    err_code_t err;
    int id;
    int select;
    std::string message;
  } cases[] = {
      {"13", NO_ERROR, 1, 3, ""},
      {"21", NO_ERROR, 2, 1, ""},
      // The channel read need not be among those selected.
      {"23", NO_ERROR, 2, 3, ""},
      {"33", ERR_INVALID_PARAM, 0, 0, kFirst},
      {"03", ERR_INVALID_PARAM, 0, 0, kFirst},
      {"1", ERR_INVALID_PARAM, 1, 0, kSecond},
      {"14", ERR_INVALID_PARAM, 1, 0, kSecond},
      {"", ERR_INVALID_PARAM, 0, 0, kFirst},
      {std::nullopt, ERR_INVALID_PARAM, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    set_device(&sys, c.text);
    int id = 0;
    int select = 0;
    EXPECT_EQ(pi_kvt730_parse_device(&sys, &id, &select), c.err);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(select, c.select);
    EXPECT_EQ(msgs.take(), c.message);
    // Makes each row start from a closed reader, so the open is judged on its text alone.
    closed_block(&sys.posInstr);
    EXPECT_EQ(pi_kvt730_open(&sys), c.err);
    // The open repeats the parser's message and adds its own line. For a missing text the parser
    // prints nothing, so only that line remains.
    EXPECT_EQ(msgs.take(),
              c.err == NO_ERROR ? "" : c.message + "Error opening KVT730: " + kBad + "\n");
  }
  // A null output leaves its character unchecked.
  set_device(&sys, "x2");
  // The 'x' would be refused as a channel to read, but with a null chan_id nobody looks at it.
  int select = 0;
  EXPECT_EQ(pi_kvt730_parse_device(&sys, nullptr, &select), NO_ERROR);
  EXPECT_EQ(select, 2);
  // One character is enough when the selection is not asked for.
  set_device(&sys, "2");
  int id = 0;
  EXPECT_EQ(pi_kvt730_parse_device(&sys, &id, nullptr), NO_ERROR);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(msgs.text(), "");
  // Neither parsing nor opening exchanges anything with the node, even for the valid texts.
  EXPECT_TRUE(sim_can::sdo_log().empty());
}

// Walks through the refusals in the order the open tests them, then shows that both open and close
// free an attached driver record.
TEST_F(Kvt730, OpenNeedsTheCanBoardAndItsKindAndCloseReleasesTheDriverRecord) {
  sys.instrBdType = BD_HESK;
  EXPECT_EQ(pi_kvt730_open(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  // The board type is judged before the kind and the text.
  EXPECT_EQ(pi_kvt730_open(&sys), ERR_WRONG_INSTR_BOARD);
  sys.instrBdType = BD_CAN;
  sys.posInstrType = POS_QVXKVT730;
  EXPECT_EQ(pi_kvt730_open(&sys), ERR_INVALID_PARAM);
  // The wrong kind is refused at close as well, so this reader cannot close a record set up for
  // the other one.
  EXPECT_EQ(pi_kvt730_close(&sys), ERR_INVALID_PARAM);
  EXPECT_EQ(pi_kvt730_close(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  // The texts differ on purpose in the expectation: opening says "KVT730" and ends with a plain
  // line feed, closing says "KVT 730" and ends with a carriage return and line feed.
  EXPECT_EQ(msgs.take(),
            "Error opening KVT730: ERR_SYS_INFO_NOT_AVAIL\n"
            "Error opening KVT730: ERR_WRONG_INSTR_BOARD\n"
            "Error opening KVT730: ERR_INVALID_PARAM\n"
            "Error closing KVT 730: ERR_INVALID_PARAM\r\n"
            "Error closing KVT 730: ERR_SYS_INFO_NOT_AVAIL\r\n");
  sys.posInstrType = POS_KVT730;
  // Allocated with the hook that matches the reader's free, to stand for a record that is still
  // attached at the open.
  sys.posInstr.driverData = u_malloc_fn(8);
  ASSERT_EQ(pi_kvt730_open(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, 1);
  EXPECT_EQ(sys.posInstr.driverData, nullptr);
  sys.posInstr.driverData = u_malloc_fn(8);
  EXPECT_EQ(pi_kvt730_close(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  EXPECT_EQ(sys.posInstr.driverData, nullptr);
  // Closed, every instrument entry point answers that there is no instrument.
  double mm = 1;
  // The starting value of 1 in mm is there to be overwritten: the reader sets it to 0 even when it
  // is closed.
  double values[2] = {};
  EXPECT_EQ(pi_kvt730_init(&sys, 0), ERR_NO_POSITION_INSTR);
  EXPECT_EQ(pi_kvt730_read_pos(&sys, 1.0, &mm), ERR_NO_POSITION_INSTR);
  EXPECT_EQ(mm, 0);
  EXPECT_EQ(pi_kvt730_read_capture(&sys, 1.0, values, 2), ERR_NO_POSITION_INSTR);
  // Of the three refused calls only the init prints a line; the read and the capture report
  // through their return value.
  EXPECT_EQ(untimed(msgs.take()),
            "<t> pi_kvt730_init: Error initializing KVT730: ERR_NO_POSITION_INSTR\n");
  EXPECT_TRUE(sim_can::sdo_log().empty());
}

// ---- 2. status and the error report ----

TEST_F(Kvt730, ErrorReportListsTheGeneralAndTheSelectedChannelsFlags) {
  // Rows pair a status word with a channel selection. For 0x0101, channel 1's flags are (0x0101 >>
  // 6) & 0xFC = 0x04, so its signal is present and only its header is printed.
  struct {
    std::uint32_t status;
    int select;
    int report;
    int ok;
    std::string text;
  } cases[] = {
      {0x0000, 3, 1, 1, ""},
      {0x0103, 3, 0, 0, ""},  // no report asked for
      // Bit 1 clear: no reference; channel 1's flags 0x04 (signal present), channel 2's 0.
      {0x0101, 3, 1, 0,
       "<t> KVT730 general errors:\n\t\tNo reference signal present\n"
       "<t> KVT730 channel 1 errors:\n"
       "<t> KVT730 channel 2 errors:\n\t\tNo measurement signal present\n"},
      // Every flag of channel 2 set, channel 1 not selected.
      {0x007F, 2, 1, 0,
       "<t> KVT730 general errors:\n"
       "<t> KVT730 channel 2 errors:\n\t\tQuadrature velocity error\n"
       "\t\tDigital filter overflow error\n\t\tInterpolation overflow error\n"
       "\t\tPosition overflow error\n"},
      {0x0E01, 1, 1, 0,
       "<t> KVT730 general errors:\n\t\tNo reference signal present\n"
       "<t> KVT730 channel 1 errors:\n\t\tNo measurement signal present\n"
       "\t\tQuadrature velocity error\n\t\tDigital filter overflow error\n"
       "\t\tInterpolation overflow error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sim_can::dmi_set_status(c.status);
    // Starts at a value that the check never stores, so each row proves that ok was written.
    int ok = -1;
    EXPECT_EQ(pi_kvt730_check_status(c.select, c.report, &ok), NO_ERROR);
    EXPECT_EQ(ok, c.ok);
    // The row 0x0000 expects no text although no signal is marked present, because the error bit
    // is clear.
    EXPECT_EQ(untimed(msgs.take()), c.text);
  }
  // At a read the same report comes with ERR_POS_INSTR_READ.
  open();
  sim_can::dmi_set_status(0x0101);
  double mm = 1;
  EXPECT_EQ(pi_kvt730_read_pos(&sys, 1.0, &mm), ERR_POS_INSTR_READ);
  // The row reused here is the one for 0x0101 with selection 3, the same selection the device text
  // "13" gives.
  EXPECT_EQ(untimed(msgs.take()), cases[2].text);
}

// ---- 3. initialisation, reads and captures on the CAN node ----

TEST_F(Kvt730, InitPresetsOnlyTheSelectedChannelsWhenNothingIsWrong) {
  // Reads and selects channel 2 only, so channel 1 must come through the init unchanged.
  set_device(&sys, "22");
  open();
  sim_can::dmi_set_position(1, 40);
  sim_can::dmi_set_position(2, 50);
  ASSERT_EQ(pi_kvt730_init(&sys, 0), NO_ERROR);
  // One status read and one preset; without an error and without force there is no reset between
  // them.
  EXPECT_EQ(transfers(), "r1002.0 w6010.2=0");
  // The nonzero position set above survives, which shows that the preset did not reach the
  // unselected channel.
  EXPECT_EQ(sim_can::dmi_position(1), 40);
  EXPECT_EQ(sim_can::dmi_position(2), 0);
  EXPECT_EQ(sim_can::dmi_resets(), 0);
  EXPECT_EQ(msgs.text(), "");
}

// The first half forces a reset on a board without an error; the second leaves the error in place
// after the reset to reach the failure path.
TEST_F(Kvt730, ForcedInitResetsAndAnErrorTheResetCuresIsNoFailure) {
  open();
  // The error bit is clear in 0x0102, so the reset below can only come from the force argument.
  sim_can::dmi_set_status(0x0102);
  sim_can::dmi_script_reset(2, true);
  // Time is virtual here, so the waits between the polls can be compared exactly and cost no real
  // time.
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(pi_kvt730_init(&sys, 1), NO_ERROR) << msgs.text();
  // Three busy polls 50 ms apart, then the status and both presets, channel 1 first.
  EXPECT_EQ(transfers(), "w2100.0 r2000.0 r2000.0 r2000.0 r1002.0 w6010.1=0 w6010.2=0");
  // Three waits of 50 ms make 150 ms, or 150,000,000 ns.
  EXPECT_EQ(plat_monotonic_ns() - start, 150'000'000);
  EXPECT_EQ(msgs.text(), "");

  // Unforced, an error is reset too; one that stays is reported in full and fails.
  sim_can::dmi_set_status(0x0101);
  sim_can::dmi_script_reset(0, false);
  // The status is read, found in error, and read again after the reset; no preset follows, as the
  // transfers below show.
  EXPECT_EQ(pi_kvt730_init(&sys, 0), ERR_POS_INSTR_INIT);
  EXPECT_EQ(transfers(), "r1002.0 w2100.0 r2000.0 r1002.0");
  // The flags are listed once although the status was read twice, since the read before the reset
  // asks for no report.
  EXPECT_EQ(untimed(msgs.take()),
            "<t> KVT730 general errors:\n\t\tNo reference signal present\n"
            "<t> KVT730 channel 1 errors:\n"
            "<t> KVT730 channel 2 errors:\n\t\tNo measurement signal present\n"
            "<t> pi_kvt730_init: Error initializing KVT730: ERR_POS_INSTR_INIT\n");
  // One reset from the forced init and one from the unforced init that found an error.
  EXPECT_EQ(sim_can::dmi_resets(), 2);
}

// The text "21" separates the two roles: channel 2 supplies the counts while channel 1 is the one
// reported.
TEST_F(Kvt730, ReadScalesTheChannelsCountsAndRefusesThemWhenTheStatusShowsAnError) {
  set_device(&sys, "21");
  open();
  sim_can::dmi_set_position(1, 7);
  // 512 counts make the fraction 1, so the result is just 2 x 6.32992e-7 x 1000 = 0.001265984 mm.
  // The 7 on channel 1 would show up if the wrong channel were read.
  sim_can::dmi_set_position(2, 512);
  double mm = 0;
  ASSERT_EQ(pi_kvt730_read_pos(&sys, 1.0, &mm), NO_ERROR);
  EXPECT_DOUBLE_EQ(mm, 0.001265984);
  EXPECT_EQ(transfers(), "r6020.2 r1002.0");
  sim_can::dmi_set_position(2, -512);
  // A negative count and a real air index show that the sign is kept and the wavelength is divided
  // by the index.
  ASSERT_EQ(pi_kvt730_read_pos(&sys, 1.0002714, &mm), NO_ERROR);
  EXPECT_DOUBLE_EQ(mm, 2 * (6.32992e-7 / 1.0002714) * -512 / 512 * 1000);
  // The counts come first, then the status decides; only channel 1 is reported.
  sim_can::dmi_set_status(0x0001);
  // A value that is neither 0 nor a possible result makes the clearing visible.
  mm = 5;
  EXPECT_EQ(pi_kvt730_read_pos(&sys, 1.0, &mm), ERR_POS_INSTR_READ);
  EXPECT_EQ(mm, 0);
  // Holds four transfers because the log was not looked at after the previous read.
  EXPECT_EQ(transfers(), "r6020.2 r1002.0 r6020.2 r1002.0");
  // Status 0x0001 has neither the reference nor the channel signal bit, so both are listed as
  // missing. Channel 2 is left out although it was the one read.
  EXPECT_EQ(untimed(msgs.take()),
            "<t> KVT730 general errors:\n\t\tNo reference signal present\n"
            "<t> KVT730 channel 1 errors:\n\t\tNo measurement signal present\n");
}

// The rows sit on both sides of each limit: nothing held, fewer than asked, exactly as many, more
// than asked, and just at or above what one read of the node takes.
TEST_F(Kvt730, CaptureFillsThePlacesOfTheSamplesHeldAndRefusesWhatDoesNotFit) {
  open();
  struct {
    std::size_t held;
    int asked;
    err_code_t err;
  } cases[] = {
      {150, 100, ERR_POS_INSTR_READ},  // more than the caller has room for
      {0, 100, ERR_POS_INSTR_READ},
      {3, 5, NO_ERROR},
      {100, 100, NO_ERROR},
      // One read of the node takes at most 16384 samples.
      {20000, 30000, ERR_POS_INSTR_READ},
      {16384, 16384, NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    std::vector<std::int32_t> samples(c.held);
    for (std::size_t i = 0; i < c.held; ++i) {
      // Alternating signs catch a lost sign. The index is unsigned, so -512 * i wraps round and
      // the cast brings it back: i = 1 gives -512 and i = 2 gives 1024. The largest, 512 x 19999,
      // still fits 32 bits.
      samples[i] = static_cast<std::int32_t>(i % 2 == 0 ? 512 * i : -512 * i);
    }
    sim_can::dmi_set_capture(samples);
    // Filled with 0 so that a +inf found afterwards must have been written by the reader.
    std::vector<double> values(c.asked, 0.0);
    EXPECT_EQ(pi_kvt730_read_capture(&sys, 1.0, values.data(), c.asked), c.err);
    for (int i = 0; i < c.asked; ++i) {
      // On success the places from held onwards must still be +inf: for 3 samples and 5 places
      // these are 3 and 4. On failure it is all of them.
      if (c.err != NO_ERROR || i >= static_cast<int>(c.held)) {
        ASSERT_EQ(values[i], HUGE_VAL) << i;
      } else {
        // Each 512 counts are worth 0.001265984 mm, so sample 1024 gives 0.002531968.
        ASSERT_DOUBLE_EQ(values[i], 0.001265984 * samples[i] / 512) << i;
      }
    }
    const std::string log = transfers();
    // This entry is read when the samples are fetched, so its absence proves that a refused count
    // is turned down before the transfer starts.
    EXPECT_EQ(log.find("r2002.4") != std::string::npos, c.err == NO_ERROR) << log;
  }
  // A capture refused for its size is silent; a message would come only from a status in error.
  EXPECT_EQ(msgs.text(), "");
}

// Separates the two stages of refusal: bad arguments leave the array and the bus alone, while a
// board in error is found only after the array has been filled with +inf.
TEST_F(Kvt730, CaptureChecksItsArgumentsAndTheStatusFirst) {
  open();
  sim_can::dmi_set_capture({1, 2});
  double values[4] = {1, 1, 1, 1};
  EXPECT_EQ(pi_kvt730_read_capture(&sys, 1.0, nullptr, 4), ERR_INVALID_PARAM);
  EXPECT_EQ(pi_kvt730_read_capture(&sys, 1.0, values, 0), ERR_INVALID_PARAM);
  // The original 1 is still there, so the refusal came before the fill.
  EXPECT_EQ(values[0], 1);
  EXPECT_TRUE(sim_can::sdo_log().empty());
  sim_can::dmi_set_status(0x0103);
  EXPECT_EQ(pi_kvt730_read_capture(&sys, 1.0, values, 4), ERR_POS_INSTR_READ);
  EXPECT_EQ(values[3], HUGE_VAL);
  // The status read is the only transfer: once it shows an error, the sample count is not asked
  // for.
  EXPECT_EQ(transfers(), "r1002.0");
  EXPECT_NE(msgs.text().find("KVT730 general errors"), std::string::npos);
}

// ---- 4. the library reader ----

// A QVX controller open on the simulated wrapper library (or a variant), its axes configured
// from the library, and a kind-10 system reading channel 1 with both channels selected.
class QvxKvt730 : public ::testing::Test {
 protected:
  // The empty name loads the library from the base directory instead of one of its variants.
  void SetUp() override {
    sim_mwi::reset();
    open_on("");
  }
  // The library is closed first, as its handle and entry points must still be valid for that. The
  // violations are read before the simulator is reset.
  void TearDown() override {
    close();
    sys_free_text(&sys.posInstrDevice);
    if (sys.posInstr.driverData != nullptr) u_free_fn(sys.posInstr.driverData);
    EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
    sim_mwi::reset();
  }

  void open_on(const std::string& variant) {
    {
      // The directory is rebuilt from the environment each time. ScopedEnv lives only in this
      // block, so a variant's directory is in force for the load and gone afterwards.
      const char* base = std::getenv("QS_LIB_DIR");
      std::string dir = base != nullptr ? base : "";
      if (!variant.empty()) dir += "/variants/" + variant;
      ScopedEnv lib_dir("QS_LIB_DIR", dir);
      ASSERT_EQ(mc_mwi_load_library(), NO_ERROR);
    }
    mc_mwi_entry_points.InitMotionWrapperInterface_MWI();
    path = config_dir.write("motion.cfg", "axes\n").string();
    mc = mc_info_t{};
    // Marks the controller as closed until reconnect() stores a real handle.
    mc.handle = -1;
    sys.motionCtrlInfo = &mc;
    ASSERT_EQ(mc_select_controller(&sys, &mc, "QuorventX"), NO_ERROR);
    // The connection has to exist before the axes can be configured, since that configuration is
    // taken from the library.
    reconnect();
    ASSERT_EQ(mc_config_from_mwi(&mc), NO_ERROR);
    mc.z_axis = 2;
    sys.posInstrType = POS_QVXKVT730;
    closed_block(&sys.posInstr);
    set_device(&sys, "13");
    // Removes the setup's own calls and messages, so that a test's expectations start from
    // nothing.
    sim_mwi::clear_calls();
    msgs.clear();
  }
  // The controller's connection opened (again): the record holds the new handle.
  void reconnect() {
    // The simulated controller's hardware address, needed by the open call.
    const std::uint8_t mac[6] = {0x00, 0x50, 0xc2, 0x12, 0x34, 0x56};
    mc_mwi_handle_t h = -1;
    ASSERT_EQ(mc_mwi_entry_points.OpenComm_MWI(path.c_str(), mac, &h, 0, 1), 0);
    mc.handle = h;
    sim_mwi::clear_calls();
  }
  // Leaves the record as a closed controller has it, with handle -1, while the library itself
  // stays loaded.
  void disconnect() {
    ASSERT_EQ(mc_mwi_entry_points.CloseComm_MWI(mc.handle), 0);
    mc.handle = -1;
    sim_mwi::clear_calls();
  }
  void close() {
    const mc_mwi_entry_points_t& ep = mc_mwi_entry_points;
    // Without a loaded library there is nothing to shut down, and only the record is cleaned up.
    if (ep.module != nullptr) {
      // A test may already have disconnected, in which case there is no connection left to close.
      if (mc.handle != -1) {
        EXPECT_EQ(ep.CloseComm_MWI(mc.handle), 0);
      }
      ep.CloseMotionWrapperInterface_MWI();
      // The loaded module keeps a violation count of its own. It has to be fetched through the
      // module's symbol, and before the module is unloaded further down.
      auto* count =
          reinterpret_cast<int (*)()>(plat_library_symbol(ep.module, "sim_mwi_violation_count"));
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count(), 0);
    }
    mc.handle = -1;
    mc_reset_controller(&sys, &mc);
    // The two stacks are freed by hand and cleared, so that a second close() on the same record
    // does no harm.
    u_free_fn(mc.joystick_stack);
    u_free_fn(mc.pos_report_stack);
    mc.joystick_stack = nullptr;
    mc.pos_report_stack = nullptr;
    // Unloading comes before the table is emptied, because the module handle is in the table. The
    // empty table then keeps stale pointers from being called.
    plat_library_free(mc_mwi_entry_points.module);
    mc_mwi_entry_points = mc_mwi_entry_points_t{};
  }
  // The call log is emptied after the open, as open() does for the CAN fixture.
  void open_reader() {
    ASSERT_EQ(pi_qvx_kvt730_open(&sys), NO_ERROR) << msgs.text();
    sim_mwi::clear_calls();
  }
  void edit(const std::function<void(sim_mwi::connection_t&)>& change) {
    ASSERT_TRUE(sim_mwi::edit(mc.handle, change));
  }
  // Joins the logged calls with single spaces and empties the log, so each look covers only the
  // calls since the last one.
  static std::string calls() {
    std::string out;
    for (const std::string& c : sim_mwi::calls()) out += (out.empty() ? "" : " ") + c;
    sim_mwi::clear_calls();
    return out;
  }
  // Computed at each use, because the handle changes when a test reconnects.
  std::string h() const { return std::to_string(mc.handle); }

  ScopedVirtualTime virtual_time;
  MsgCapture msgs;
  TempDir config_dir;
  std::string path;
  sys_info_t sys{};
  mc_info_t mc{};
};

// Each refusal is set up alone and undone before the next, so each error has a single cause. The
// successful open comes last, with a driver record attached.
TEST_F(QvxKvt730, OpenNeedsAnOpenQvxControllerAndTakesItsHandle) {
  sys.motionCtrlInfo = nullptr;
  EXPECT_EQ(pi_qvx_kvt730_open(&sys), ERR_MC_NOT_AVAIL);
  sys.motionCtrlInfo = &mc;
  sys.posInstrType = POS_KVT730;
  EXPECT_EQ(pi_qvx_kvt730_open(&sys), ERR_INVALID_PARAM);
  sys.posInstrType = POS_QVXKVT730;
  set_device(&sys, "31");
  EXPECT_EQ(pi_qvx_kvt730_open(&sys), ERR_INVALID_PARAM);
  set_device(&sys, "13");
  const std::int64_t h = mc.handle;
  // The controller is selected and its record is there, but the connection is closed, which is a
  // communication error and not a missing controller.
  mc.handle = -1;
  EXPECT_EQ(pi_qvx_kvt730_open(&sys), ERR_POS_INSTR_COMM);
  // The parser calls the device "QVXKVT730" while the open's own line says "QVX KVT730"; the two
  // texts come from different fields of the board table.
  EXPECT_EQ(msgs.take(),
            "Error opening QVX KVT730: ERR_MC_NOT_AVAIL\n"
            "Error opening QVX KVT730: ERR_INVALID_PARAM\n"
            "First character of QVXKVT730 device parameter is the chan_id; it must be '1' or "
            "'2'\nError opening QVX KVT730: ERR_INVALID_PARAM\n"
            "Cannot open QVX KVT730, QVX motion not available\n"
            "Error opening QVX KVT730: ERR_POS_INSTR_COMM\n");
  // None of the refused opens stored a handle.
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  mc.handle = h;
  sys.posInstr.driverData = u_malloc_fn(8);
  ASSERT_EQ(pi_qvx_kvt730_open(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, h);
  EXPECT_EQ(sys.posInstr.driverData, nullptr);
  std::int64_t handle = 0;
  int id = 0;
  // The selection is passed as null, so only the first character and the handle are asked for.
  EXPECT_EQ(pi_qvx_kvt730_parse_device(&sys, &id, nullptr, &handle), NO_ERROR);
  EXPECT_EQ(handle, h);
  EXPECT_EQ(pi_qvx_kvt730_close(&sys), NO_ERROR);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  EXPECT_EQ(pi_qvx_kvt730_close(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(msgs.take(), "Error closing QVX KVT 730: ERR_SYS_INFO_NOT_AVAIL\r\n");
  EXPECT_EQ(calls(), "");  // the open and close reach nothing of the library
  // Without a motion-control record the parse gives no handle.
  sys.motionCtrlInfo = nullptr;
  // With both channel outputs null the text is not judged, and a missing record is no error for
  // the parse itself: it shows only in the handle of -1.
  EXPECT_EQ(pi_qvx_kvt730_parse_device(&sys, nullptr, nullptr, &handle), NO_ERROR);
  EXPECT_EQ(handle, -1);
  sys.motionCtrlInfo = &mc;
}

TEST_F(QvxKvt730, OpenRefusesAnotherControllerFamily) {
  const std::int64_t h = mc.handle;
  ASSERT_EQ(mc_select_controller(&sys, &mc, "BREL"), NO_ERROR);
  // The handle is put back after the selection, so the refusal can come only from the controller's
  // type and not from a closed connection.
  mc.handle = h;
  EXPECT_EQ(pi_qvx_kvt730_open(&sys), ERR_MC_WRONG_MC);
  EXPECT_EQ(msgs.take(), "Error opening QVX KVT730: ERR_MC_WRONG_MC\n");
  ASSERT_EQ(mc_select_controller(&sys, &mc, "QuorventX"), NO_ERROR);
  mc.handle = h;
}

// Covers three inits in a row: an error that the reset cures, a good board, and a forced reset
// after which the error stays.
TEST_F(QvxKvt730, InitResetsRefreshesTheHomeFlagsAndPresetsChannelOneFirst) {
  open_reader();
  // The error bit is set, and the simulated reset will also drop the axes' home state, which the
  // controller record can learn only by asking again.
  edit([](sim_mwi::connection_t& c) {
    c.dmi_status = 0x0103;
    c.dmi_reset_unhomes = true;
    for (sim_mwi::axis_t& a : c.axis) a.home_state = 1;
  });
  // The record starts out claiming that the axes are homed, so the zeros expected below prove the
  // refresh.
  for (int i = 0; i < 6; ++i) mc.axis[i].home_found = 1;
  ASSERT_EQ(pi_qvx_kvt730_init(&sys, 0), NO_ERROR) << msgs.text();
  std::string homes;
  for (int i = 0; i < 6; ++i) homes += " GetHomeState_MWI(" + h() + ", " + std::to_string(i) + ")";
  // The order is the point: status, reset, status again, the six home states, and only then the
  // presets.
  EXPECT_EQ(calls(), "GetDmiStatus_MWI(" + h() + ") DmiReset_MWI(" + h() + ") GetDmiStatus_MWI(" +
                         h() + ")" + homes + " SetDmiPreset_MWI(" + h() +
                         ", 1, 0) SetDmiPreset_MWI(" + h() + ", 2, 0)");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mc.axis[i].home_found, 0) << i;
  // The error seen before the reset was cured and so is never reported.
  EXPECT_EQ(msgs.text(), "");

  // Nothing wrong and no force: the status and the presets only.
  ASSERT_EQ(pi_qvx_kvt730_init(&sys, 0), NO_ERROR);
  EXPECT_EQ(calls(), "GetDmiStatus_MWI(" + h() + ") SetDmiPreset_MWI(" + h() +
                         ", 1, 0) SetDmiPreset_MWI(" + h() + ", 2, 0)");

  // An error the reset does not cure.
  edit([](sim_mwi::connection_t& c) {
    c.dmi_status = 0x0101;
    c.dmi_reset_keeps_error = true;
  });
  EXPECT_EQ(pi_qvx_kvt730_init(&sys, 1), ERR_POS_INSTR_INIT);
  // Forced, the init goes straight to the reset. The error found afterwards ends it, so neither
  // home states nor presets are asked for.
  EXPECT_EQ(calls(), "DmiReset_MWI(" + h() + ") GetDmiStatus_MWI(" + h() + ")");
  EXPECT_EQ(untimed(msgs.take()),
            "<t> QVX KVT730 general errors:\n\t\tNo reference signal present\n"
            "<t> QVX KVT730 channel 1 errors:\n"
            "<t> QVX KVT730 channel 2 errors:\n\t\tNo measurement signal present\n"
            "<t> pi_qvx_kvt730_init: Error initializing QVX KVT730: ERR_POS_INSTR_INIT\n");
  // The good init in the middle made no reset, so the first and the third account for both.
  EXPECT_EQ(sim_mwi::connection(mc.handle).dmi_resets, 2);
}

TEST_F(QvxKvt730, LibraryFailuresAreMappedAndEndTheStep) {
  open_reader();
  // The log shows both presets, so it is the second one, for channel 2, that fails. The library's
  // code 256 comes back as ERR_MC_COMM.
  sim_mwi::fail_next("SetDmiPreset_MWI", 1, 256, "link down", 1);
  EXPECT_EQ(pi_qvx_kvt730_init(&sys, 0), ERR_MC_COMM);
  EXPECT_EQ(calls(), "GetDmiStatus_MWI(" + h() + ") SetDmiPreset_MWI(" + h() +
                         ", 1, 0) SetDmiPreset_MWI(" + h() + ", 2, 0)");
  EXPECT_EQ(untimed(msgs.take()),
            "<t> pi_qvx_kvt730_init: Error initializing QVX KVT730: ERR_MC_COMM\n");
  sim_mwi::fail_next("GetDmiPosition_MWI", 1, 268, "bad");
  double mm = 1;
  EXPECT_EQ(pi_qvx_kvt730_read_pos(&sys, 1.0, &mm), ERR_MC_CONFIG);
  EXPECT_EQ(mm, 0);
  // The status is not read once the position has failed, and the result stays at the 0 stored at
  // the start.
  EXPECT_EQ(calls(), "GetDmiPosition_MWI(" + h() + ", 1)");
}

TEST_F(QvxKvt730, ReadAndCaptureGoThroughTheLibrary) {
  open_reader();
  edit([](sim_mwi::connection_t& c) {
    // Index 0 belongs to channel 1, the channel that the text "13" reads.
    c.dmi_position[0] = 512;
    c.capture = {512, -1024, 0};
  });
  double mm = 0;
  ASSERT_EQ(pi_qvx_kvt730_read_pos(&sys, 1.0, &mm), NO_ERROR);
  EXPECT_DOUBLE_EQ(mm, 0.001265984);
  EXPECT_EQ(calls(), "GetDmiPosition_MWI(" + h() + ", 1) GetDmiStatus_MWI(" + h() + ")");

  double values[5] = {};
  ASSERT_EQ(pi_qvx_kvt730_read_capture(&sys, 1.0, values, 5), NO_ERROR);
  EXPECT_DOUBLE_EQ(values[0], 0.001265984);
  // -1024 / 512 x 0.001265984 = -0.002531968; the third sample is a true 0 and differs from the
  // +inf of the unused places.
  EXPECT_DOUBLE_EQ(values[1], -0.002531968);
  EXPECT_EQ(values[2], 0.0);
  EXPECT_EQ(values[3], HUGE_VAL);
  EXPECT_EQ(values[4], HUGE_VAL);
  // The buffer is asked for exactly the 3 samples the library announced, not for the 5 places
  // available.
  EXPECT_EQ(calls(), "GetDmiStatus_MWI(" + h() + ") GetDmiCaptureBufferSize_MWI(" + h() +
                         ") GetDmiCaptureBuffer_MWI(" + h() + ", 3)");
  // The library's count is unsigned: one beyond every int is still more than was asked for.
  edit([](sim_mwi::connection_t& c) { c.dmi_capture_count = 0x80000000LL; });
  EXPECT_EQ(pi_qvx_kvt730_read_capture(&sys, 1.0, values, 5), ERR_POS_INSTR_READ);
  // This place held a scaled sample from the capture before, so the fill is shown to run again at
  // each call.
  EXPECT_EQ(values[0], HUGE_VAL);
  // The count 2147483648 is refused against room for 5 without asking for the samples. Narrowed to
  // an int it would be negative and pass as small.
  EXPECT_EQ(calls(), "GetDmiStatus_MWI(" + h() + ") GetDmiCaptureBufferSize_MWI(" + h() + ")");
  // Without the sample count the library holds nothing, and says nothing.
  mc_mwi_entry_points.GetDmiCaptureBufferSize_MWI = nullptr;
  EXPECT_EQ(pi_qvx_kvt730_read_capture(&sys, 1.0, values, 5), ERR_POS_INSTR_READ);
  // Only the status is read; the missing entry point is treated as a count of 0, which is refused
  // like an empty buffer.
  EXPECT_EQ(calls(), "GetDmiStatus_MWI(" + h() + ")");
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(QvxKvt730, LibraryWithoutTheDmiGroupAnswersItsVersionMessage) {
  // The standard library is unloaded first, because the entry-point table is global and holds one
  // library at a time.
  close();
  open_on("mwi_dmi_12");
  ASSERT_EQ(mc_mwi_entry_points.GetDmiStatus_MWI, nullptr);
  open_reader();  // the open needs nothing of the group
  double mm = 1;
  double values[2] = {};
  // Forced, the refusal comes from the reset; unforced, as in the next call, it comes from the
  // status read. Both end in the same error.
  EXPECT_EQ(pi_qvx_kvt730_init(&sys, 1), ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
  EXPECT_EQ(pi_qvx_kvt730_init(&sys, 0), ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
  EXPECT_EQ(pi_qvx_kvt730_read_pos(&sys, 1.0, &mm), ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
  EXPECT_EQ(pi_qvx_kvt730_read_capture(&sys, 1.0, values, 2), ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
  // The array is filled before the first board step, so it shows +inf although the library could
  // not answer at all.
  EXPECT_EQ(values[0], HUGE_VAL);
  // Starts at 1 to show that a failed check does not leave an old good result behind.
  int ok = 1;
  EXPECT_EQ(pi_qvx_kvt730_check_status(mc.handle, 3, 1, &ok), ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION);
  EXPECT_EQ(ok, 0);
  const std::string init_fail =
      "<t> pi_qvx_kvt730_init: Error initializing QVX KVT730: "
      "ERR_MC_NOT_SUPPORTED_IN_DLL_VERSION\n";
  // Five refused calls give five version messages, since each stops at its first DMI step. Only
  // the two inits add a line of their own.
  EXPECT_EQ(untimed(msgs.take()),
            kNoDmi + init_fail + kNoDmi + init_fail + kNoDmi + kNoDmi + kNoDmi);
}

// ---- 5. the library reader follows the controller's handle ----

TEST_F(QvxKvt730, CallsUseTheControllersHandleOfNowAndNoneWhenItIsClosed) {
  open_reader();
  const std::int64_t first = mc.handle;
  disconnect();
  reconnect();
  // The test proves something only if the new connection has another handle than the one kept at
  // the open.
  ASSERT_NE(mc.handle, first);
  edit([](sim_mwi::connection_t& c) { c.dmi_position[0] = 512; });
  double mm = 0;
  ASSERT_EQ(pi_qvx_kvt730_read_pos(&sys, 1.0, &mm), NO_ERROR) << msgs.text();
  EXPECT_DOUBLE_EQ(mm, 0.001265984);
  // h() is the handle after the reconnect, so both calls went to the new connection without the
  // reader being reopened.
  EXPECT_EQ(calls(), "GetDmiPosition_MWI(" + h() + ", 1) GetDmiStatus_MWI(" + h() + ")");
  ASSERT_EQ(pi_qvx_kvt730_init(&sys, 0), NO_ERROR);
  // Drops the init's calls from the log, so that the empty log expected below covers the closed
  // controller alone.
  calls();

  // The controller closed: nothing reaches the library.
  disconnect();
  double values[2] = {};
  EXPECT_EQ(pi_qvx_kvt730_read_pos(&sys, 1.0, &mm), ERR_POS_INSTR_COMM);
  // Force does not get round the missing connection; the reset is never tried.
  EXPECT_EQ(pi_qvx_kvt730_init(&sys, 1), ERR_POS_INSTR_COMM);
  EXPECT_EQ(pi_qvx_kvt730_read_capture(&sys, 1.0, values, 2), ERR_POS_INSTR_COMM);
  EXPECT_EQ(calls(), "");
  // The read and the capture fail silently here; the one line comes from the init.
  EXPECT_EQ(untimed(msgs.take()),
            "<t> pi_qvx_kvt730_init: Error initializing QVX KVT730: ERR_POS_INSTR_COMM\n");
  // The reader stays open: it reads again once the controller is back.
  EXPECT_NE(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // No reader open follows this, so the successful read depends only on the controller's new
  // handle.
  reconnect();
  EXPECT_EQ(pi_qvx_kvt730_read_pos(&sys, 1.0, &mm), NO_ERROR);
}

}  // namespace
