// The StepNet and Renishaw readers against a simulated StepNet drive on the CAN bus, in
// virtual time, directly and through the dispatcher.
//
//   1. device texts
//   2. open and close
//   3. initialisation: force x fault
//   4. reads
//   5. the Renishaw reader
#include "motion/position/pi_stepnet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/units.h"
#include "instrument/can/sleep_mode.h"
#include "motion/position/pi_dispatch.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_stepnet.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

// The device texts that begin with 5 in the tests below must name this node, because the simulated
// drive answers here and the transfer log is read for this node.
constexpr std::uint8_t kNode = 5;
const std::string kBad = "ERR_INVALID_PARAM";

// The messages with each leading local time stamp written as "<t>".
std::string untimed(const std::string& text) {
  // Group 1 holds the start of the text or the line feed before the stamp, and the replacement
  // puts it back as $1. Without it, messages on successive lines would run together.
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "$1<t> ");
}

// A connected bridge with a drive on node 5 (control word 0x0011), stamped by the platform
// clock; a system record on the CAN bridge board of the kind each test chooses.
class StepnetReader : public VirtualTimeTest {
 protected:
  // The simulated bus is process-wide state, so it is cleared first, then the bridge is added and
  // connected, then the drive is put on it. The record starts as a closed kind-12 reader on node 5
  // with 0.0005 mm per count.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_stepnet(kNode, plat_monotonic_ns, 0x0011);
    sys.instrBdType = BD_CAN;
    use(POS_STEPNET, "5", "0.0005");
  }
  // A test may end with a driver record still attached, so it is released here. The violations
  // have to be read before the reset, which starts the simulation afresh for the next test.
  void TearDown() override {
    sys_free_text(&sys.posInstrDevice);
    sys_free_text(&sys.posInstrConfig);
    if (sys.posInstr.driverData != nullptr) u_free_fn(sys.posInstr.driverData);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }

  // Turns the record into a freshly configured, closed reader of the given kind. A nullopt text
  // stays freed, which is how the tests express a missing setting. The ASSERTs return from this
  // helper, not from the test that called it.
  void use(int kind, std::optional<std::string> device, std::optional<std::string> config) {
    sys.posInstrType = static_cast<POS_INSTR_TYPE>(kind);
    sys.posInstr = pi_runtime_t{
        PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT, PI_AIR_INDEX_DEFAULT, 1, 0, 0, 0, 0};
    sys_free_text(&sys.posInstrDevice);
    sys_free_text(&sys.posInstrConfig);
    if (device) {
      ASSERT_EQ(sys_set_text(&sys.posInstrDevice, device->c_str()), NO_ERROR);
    }
    if (config) {
      ASSERT_EQ(sys_set_text(&sys.posInstrConfig, config->c_str()), NO_ERROR);
    }
  }

  // The drive's transfers since the last look: "r2190=160@0 w2194=21@0 ...", each stamped in
  // milliseconds after the first one.
  std::string transfers() {
    // Formats the log entries from `seen_` onward. Times are relative to the first of those
    // entries and divided down to whole milliseconds, so a reset begun at an arbitrary virtual
    // time still reads 0, 100, 1100.
    const std::vector<sim_can::stepnet_transfer_t> log = sim_can::stepnet_transfers(kNode);
    std::string out;
    for (std::size_t i = seen_; i < log.size(); ++i) {
      char one[64];
      std::snprintf(one, sizeof one, "%s%c%04X=%lld@%lld", out.empty() ? "" : " ",
                    log[i].write ? 'w' : 'r', log[i].index, static_cast<long long>(log[i].value),
                    static_cast<long long>((log[i].ns - log[seen_].ns) / 1000000));
      out += one;
    }
    // Moving the mark to the end makes the next call start with a new time zero. A call whose
    // result is dropped therefore serves to discard earlier traffic.
    seen_ = log.size();
    return out;
  }

  sys_info_t sys{};
  MsgCapture msgs;
  std::size_t seen_ = 0;
};

// ---- 1. device texts ----

TEST_F(StepnetReader, NodeIsTheNumberStartingTheDeviceTextFrom1To127) {
  // The cases sit on both sides of the limits: 127 passes while 0 and 128 fail. The eleven-digit
  // text does not fit in 32 bits and must be refused rather than wrapped into some valid node.
  const std::string valid = "get_can_node_id_for_stepnet_device: posInstrDevice value \"";
  struct {
    std::optional<std::string> text;
    err_code_t err;
    int node;
    std::string message;
  } cases[] = {
      {"12abc", NO_ERROR, 12, ""},
      {"127", NO_ERROR, 127, ""},
      {"0", ERR_INVALID_PARAM, 0, valid + "0\" is not a valid CAN node ID\n"},
      {"-3", ERR_INVALID_PARAM, 0, valid + "-3\" is not a valid CAN node ID\n"},
      {"abc", ERR_INVALID_PARAM, 0, valid + "abc\" is not a valid CAN node ID\n"},
      // A node id is one byte: 300 would reach the bus as node 44.
      {"128", ERR_INVALID_PARAM, 0, valid + "128\" is not a valid CAN node ID\n"},
      {"300", ERR_INVALID_PARAM, 0, valid + "300\" is not a valid CAN node ID\n"},
      {"99999999999", ERR_INVALID_PARAM, 0, valid + "99999999999\" is not a valid CAN node ID\n"},
      {std::nullopt, ERR_INVALID_PARAM, 0,
       "get_can_node_id_for_stepnet_device: posInstrDevice value is NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    use(POS_STEPNET, c.text, "0.0005");
    // Starting from -1 shows that a refused text really writes 0 to the output, and does not just
    // leave it alone.
    int node = -1;
    EXPECT_EQ(get_can_node_id_for_stepnet_device(&sys, &node), c.err);
    EXPECT_EQ(node, c.node);
    // Taking the messages empties the capture, so the open below is compared with its own output:
    // the text's message again, followed by the open's error line.
    EXPECT_EQ(msgs.take(), c.message);
    // The open refuses the same texts without touching the bus.
    EXPECT_EQ(pi_stepnet_open(&sys), c.err);
    EXPECT_EQ(msgs.take(), c.err == NO_ERROR ? "" : c.message + "pi_stepnet_open: " + kBad + "\n");
    EXPECT_EQ(sys.posInstr.handle, c.err == NO_ERROR ? 1 : PI_HANDLE_CLOSED);
  }
  // This covers the accepted texts too: a successful open records the handle without a single
  // transfer, so it does not show that a drive is present.
  EXPECT_TRUE(sim_can::sdo_log().empty());
}

TEST_F(StepnetReader, ScaleFactorIsAFiniteNumberOtherThanZero) {
  const std::string valid = "get_scale_factor_for_stepnet_device: posInstrConfig value \"";
  struct {
    std::optional<std::string> text;
    err_code_t err;
    double factor;
  } cases[] = {
      {"0.0005", NO_ERROR, 0.0005},         {"-2.5e-4", NO_ERROR, -2.5e-4},
      {"0", ERR_INVALID_PARAM, 0},          {"0.0", ERR_INVALID_PARAM, 0},
      {"nan", ERR_INVALID_PARAM, 0},        {"inf", ERR_INVALID_PARAM, 0},
      {"1e999", ERR_INVALID_PARAM, 0},      {"x", ERR_INVALID_PARAM, 0},
      {std::nullopt, ERR_INVALID_PARAM, 0},
  };
  // With 20000 counts the factor 0.0005 gives 10 mm and -2.5e-4 gives -5 mm, so a negative factor
  // is a legal way to reverse the direction.
  sim_can::stepnet_set_position(kNode, 20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    use(POS_STEPNET, "5", c.text);
    double factor = -1;
    EXPECT_EQ(get_scale_factor_for_stepnet_device(&sys, &factor), c.err);
    EXPECT_EQ(factor, c.factor);
    const std::string message =
        c.err == NO_ERROR ? ""
        : c.text          ? valid + *c.text + "\" is not a valid scale factor\n"
                          : "get_scale_factor_for_stepnet_device: posInstrConfig value is NULL\n";
    EXPECT_EQ(msgs.take(), message);
    // The read refuses it before the bus is touched; a valid one scales the counter.
    sim_can::clear_logs();
    // The 7 is a marker that no case can produce, so finding it again proves that a refused read
    // left the output alone. The reader is closed throughout this loop, so the read itself does
    // not depend on an open handle.
    double mm = 7;
    EXPECT_EQ(pi_stepnet_read_pos(&sys, &mm), c.err);
    EXPECT_EQ(msgs.take(), message);
    if (c.err == NO_ERROR) {
      EXPECT_DOUBLE_EQ(mm, c.factor * 20000);
    } else {
      EXPECT_EQ(mm, 7);
      EXPECT_TRUE(sim_can::sdo_log().empty());
    }
  }
  // The open does not need the scale.
  use(POS_STEPNET, "5", std::nullopt);
  EXPECT_EQ(pi_stepnet_open(&sys), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
}

// ---- 2. open and close ----

TEST_F(StepnetReader, OpenChecksSystemBoardKindAndNodeInThatOrder) {
  // The record starts wrong in board, kind and node at once, and is then put right one step at a
  // time. The error that comes back therefore shows which check ran first.
  sys.instrBdType = BD_LORR;
  use(POS_RENISHAW_STEPNET, "abc", "1");
  EXPECT_EQ(pi_stepnet_open(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(pi_stepnet_open(&sys), ERR_WRONG_INSTR_BOARD);
  sys.instrBdType = BD_CAN;
  EXPECT_EQ(pi_stepnet_open(&sys), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(),
            "pi_stepnet_open: ERR_SYS_INFO_NOT_AVAIL\npi_stepnet_open: ERR_WRONG_INSTR_BOARD\n"
            "pi_stepnet_open: ERR_INVALID_PARAM\n");
  // Kind 11 is the right kind for this open, so it gets past the kind check and fails on the text
  // "abc" instead. The kind-12 open above stopped earlier and printed no node message.
  EXPECT_EQ(pi_renishaw_stepnet_open(&sys), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(),
            "get_can_node_id_for_stepnet_device: posInstrDevice value \"abc\" is not a valid CAN "
            "node ID\npi_renishaw_stepnet_open: ERR_INVALID_PARAM\n");
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
}

TEST_F(StepnetReader, OpenAndCloseSetTheHandleAndReleaseTheDriverRecord) {
  for (int kind : {POS_STEPNET, POS_RENISHAW_STEPNET}) {
    SCOPED_TRACE(kind);
    use(kind, "5", "1");
    // Both readers share the same open and close contract, so one body runs against the pair of
    // functions that matches the kind.
    auto open = kind == POS_STEPNET ? pi_stepnet_open : pi_renishaw_stepnet_open;
    auto close = kind == POS_STEPNET ? pi_stepnet_close : pi_renishaw_stepnet_close;
    // A record left over from before the open must be released by it, not overwritten. It comes
    // from u_malloc_fn because this fixture gives such records back through u_free_fn.
    sys.posInstr.driverData = u_malloc_fn(16);
    ASSERT_EQ(open(&sys), NO_ERROR);
    EXPECT_EQ(sys.posInstr.handle, 1);
    EXPECT_EQ(sys.posInstr.driverData, nullptr);
    sys.posInstr.driverData = u_malloc_fn(16);
    EXPECT_EQ(close(&sys), NO_ERROR);
    EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
    EXPECT_EQ(sys.posInstr.driverData, nullptr);
    EXPECT_EQ(close(&sys), NO_ERROR);  // closing a closed reader is nothing
  }
  EXPECT_EQ(pi_stepnet_close(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(pi_stepnet_close(&sys), ERR_INVALID_PARAM);  // a kind-11 system
  EXPECT_EQ(pi_renishaw_stepnet_close(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(msgs.text(),
            "pi_stepnet_close: ERR_SYS_INFO_NOT_AVAIL\npi_stepnet_close: ERR_INVALID_PARAM\n"
            "pi_renishaw_stepnet_close: ERR_SYS_INFO_NOT_AVAIL\n");
  EXPECT_TRUE(sim_can::sdo_log().empty());
}

// ---- 3. initialisation: force x fault ----

enum fault_t { NO_FAULT, FAULT_CLEARED, FAULT_KEPT };

// One row of the table: what the caller asks for, how the drive behaves, and the exact traffic
// expected. FAULT_CLEARED is a fault that the reset removes, FAULT_KEPT one that is still there
// afterwards.
struct init_case_t {
  std::uint8_t force;
  fault_t fault;
  err_code_t err;
  const char* transfers;
};

class StepnetInit : public StepnetReader, public ::testing::WithParamInterface<init_case_t> {};

// The reset: the control word read, bit 2 set, 100 ms later cleared, 1000 ms later the status.
#define RESET "r2194=17@0 w2194=21@0 w2194=17@100 "

TEST_P(StepnetInit, ResetsWhenForcedOrFaultedThenPresetsTheCounter) {
  const init_case_t& c = GetParam();
  for (int kind : {POS_STEPNET, POS_RENISHAW_STEPNET}) {
    SCOPED_TRACE(kind);
    use(kind, "5", "0.0005");
    // Any value but 0 would do: after a good initialisation the counter must be 0, and after a
    // failed one it must still be 777, which proves the preset comes last.
    sim_can::stepnet_set_position(kNode, 777);
    // 0x00A1 is 161 in the log: fault bits 5 and 7 plus bit 0, which lies outside the fault mask.
    // The healthy value 0x0001 keeps bit 0 set, so a check for a non-zero status word would
    // wrongly see a fault.
    sim_can::stepnet_set_status(kNode, c.fault == NO_FAULT ? 0x0001 : 0x00A1);
    sim_can::stepnet_fault_stays(kNode, c.fault == FAULT_KEPT);
    const bool stepnet = kind == POS_STEPNET;
    ASSERT_EQ((stepnet ? pi_stepnet_open : pi_renishaw_stepnet_open)(&sys), NO_ERROR);
    // Drops what the previous kind's pass left in the log, so that the string compared below
    // begins with the initialisation's first transfer at time 0.
    transfers();
    EXPECT_EQ((stepnet ? pi_stepnet_init : pi_renishaw_stepnet_init)(&sys, c.force), c.err);
    EXPECT_EQ(transfers(), c.transfers);
    EXPECT_EQ(sim_can::stepnet_position(kNode), c.err == NO_ERROR ? 0 : 777);
    EXPECT_EQ(untimed(msgs.take()),
              c.err == NO_ERROR ? std::string()
                                : std::string("<t> ") +
                                      (stepnet ? "pi_stepnet_init" : "pi_renishaw_stepnet_init") +
                                      ": Error initializing: ERR_POS_INSTR_INIT\n");
  }
}

// In the reset, 17 is 0x11 and 21 is 0x15, the same word with bit 2 set. The status after it comes
// at 100 + 1000 = 1100 ms. A forced initialisation skips the first status read, and a fault that
// remains ends the sequence before the write to 2240.
INSTANTIATE_TEST_SUITE_P(
    ForceAndFault, StepnetInit,
    ::testing::Values(
        init_case_t{0, NO_FAULT, NO_ERROR, "r2190=1@0 w2240=0@0"},
        init_case_t{0, FAULT_CLEARED, NO_ERROR, "r2190=161@0 " RESET "r2190=1@1100 w2240=0@1100"},
        init_case_t{0, FAULT_KEPT, ERR_POS_INSTR_INIT, "r2190=161@0 " RESET "r2190=161@1100"},
        init_case_t{1, NO_FAULT, NO_ERROR, RESET "r2190=1@1100 w2240=0@1100"},
        init_case_t{1, FAULT_CLEARED, NO_ERROR, RESET "r2190=1@1100 w2240=0@1100"},
        init_case_t{1, FAULT_KEPT, ERR_POS_INSTR_INIT, RESET "r2190=161@1100"}));

TEST_F(StepnetReader, InitRefusesAClosedReaderAndNamesTheObjectRoutineOfAFailedTransfer) {
  EXPECT_EQ(pi_stepnet_init(&sys, 0), ERR_NO_POSITION_INSTR);
  EXPECT_EQ(untimed(msgs.take()),
            "<t> pi_stepnet_init: Error initializing: ERR_NO_POSITION_INSTR\n");
  ASSERT_EQ(pi_stepnet_open(&sys), NO_ERROR);
  // The filter picks writes of the control word, so the read of that word before it still
  // succeeds. The failure then falls in the middle of the reset.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1,
                          sim_can::transfers_of(kNode, PI_STEPNET_OBJ_CONTROL, true));
  EXPECT_EQ(pi_stepnet_init(&sys, 1), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(untimed(msgs.take()),
            "<t> can_sdo_write2 called by reset_stepnet: err=ERR_CAN_SDO_DMI_ERROR, result=0, "
            "abortcode=08000000\n"
            "<t> pi_stepnet_init: Error initializing: ERR_CAN_SDO_DMI_ERROR\n");
  // The first failure stops the reset: the bit was never set, so nothing is cleared either.
  EXPECT_EQ(transfers(), "r2194=17@0");
}

// ---- 4. reads ----

TEST_F(StepnetReader, DispatcherReadsTheScaledCounterAndKeepsItsPositionOnAFault) {
  // With an empty script the counter reads 0. The script {20000} after it gives 20000 x 0.0005 =
  // 10 mm.
  sim_can::stepnet_script_counts(kNode, {});
  double mm = 0;
  ASSERT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &mm), NO_ERROR) << msgs.text();
  EXPECT_EQ(mm, 0.0);
  sim_can::stepnet_script_counts(kNode, {20000});
  ASSERT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &mm), NO_ERROR) << msgs.text();
  EXPECT_DOUBLE_EQ(mm, 10.0);  // not negated: only the DMI kinds are

  sim_can::stepnet_set_fault(kNode, true);
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &mm), ERR_POS_INSTR_READ);
  // The caller gets HUGE_VAL, which cannot be mistaken for a position, while the record keeps the
  // last good 10.0 mm.
  EXPECT_EQ(mm, HUGE_VAL);
  EXPECT_DOUBLE_EQ(sys.posInstr.position, 10.0);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::readStepnet - Error calling pi_stepnet_read_pos: ERR_POS_INSTR_READ\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_READ\npi_dmiCtrl_readPos: ERR_POS_INSTR_READ\n");

  sim_can::stepnet_set_fault(kNode, false);
  // The status read before the counter passes here, so the message names get_position and the
  // transfer's own error comes through instead of ERR_POS_INSTR_READ.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1,
                          sim_can::transfers_of(kNode, PI_STEPNET_OBJ_POSITION));
  EXPECT_EQ(pi_dmiCtrl_readPos(&sys, U_MM, &mm), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(
      msgs.take(),
      "can_sdo_read2 called by get_position: err=ERR_CAN_SDO_DMI_ERROR, result=0, "
      "abortcode=08000000\n"
      "pi_dmiCtrl::readStepnet - Error calling pi_stepnet_read_pos: ERR_CAN_SDO_DMI_ERROR\n"
      "pi_dmiCtrl_readPos: ERR_CAN_SDO_DMI_ERROR\npi_dmiCtrl_readPos: ERR_CAN_SDO_DMI_ERROR\n");
  EXPECT_DOUBLE_EQ(sys.posInstr.position, 10.0);
}

// The reset signal is a plain function without a context argument, so the count has to live
// outside the fixture and is set to 0 at the start of the test.
int g_sleep_resets = 0;
void count_sleep_reset() { ++g_sleep_resets; }

TEST_F(StepnetReader, EveryTransferHasTheObjectsSizeAndRestartsTheSleepTimer) {
  g_sleep_resets = 0;
  sleep_mode_set_reset_signal(count_sleep_reset);
  ASSERT_EQ(pi_stepnet_open(&sys), NO_ERROR);
  ASSERT_EQ(pi_stepnet_init(&sys, 1), NO_ERROR);
  double mm = 0;
  ASSERT_EQ(pi_stepnet_read_pos(&sys, &mm), NO_ERROR);
  // Unhooked before the checks, so that transfers of later tests do not reach this counter.
  sleep_mode_set_reset_signal(nullptr);
  for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
    EXPECT_EQ(e.node, kNode);
    EXPECT_EQ(e.sub, 0);
    EXPECT_EQ(e.byte_count, e.index == PI_STEPNET_OBJ_POSITION ? 4 : 2);
  }
  // The reset's three transfers, the status, the preset; then the status and the counter.
  EXPECT_EQ(sim_can::sdo_log().size(), 7u);
  EXPECT_EQ(g_sleep_resets, 7);
}

// ---- 5. the Renishaw reader ----

TEST_F(StepnetReader, RenishawScalesCountsByTheWavelengthInAir) {
  // The Renishaw reader takes its scale from the wavelength, so it works with no posInstrConfig at
  // all.
  use(POS_RENISHAW_STEPNET, "5", std::nullopt);
  ASSERT_EQ(pi_renishaw_stepnet_open(&sys), NO_ERROR);
  // 64 counts cancel the divisor, which leaves two wavelengths: 2 x 6.32992e-7 / 1.0002714 x 1000,
  // about 0.00126564 mm.
  sim_can::stepnet_set_position(kNode, 64);
  double mm = 0;
  ASSERT_EQ(pi_renishaw_stepnet_read_pos(&sys, 1.0002714, &mm), NO_ERROR);
  EXPECT_DOUBLE_EQ(mm, 2 * (6.32992e-7 / 1.0002714) * 64 / 64 * 1000);
  EXPECT_NEAR(mm, 0.00126564, 1e-8);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(StepnetReader, RenishawAverageChecksTheStatusAroundItsReadings) {
  use(POS_RENISHAW_STEPNET, "5", std::nullopt);
  ASSERT_EQ(pi_renishaw_stepnet_open(&sys), NO_ERROR);
  double mm = 7;
  // A count of 0 would divide by zero, so it is refused before the status is read, as the empty
  // transfer log below shows.
  EXPECT_EQ(pi_renishaw_stepnet_read_avg_pos(&sys, 1.0, 0, &mm), ERR_INVALID_PARAM);
  EXPECT_EQ(pi_renishaw_stepnet_read_avg_pos(&sys, 1.0, -1, &mm), ERR_INVALID_PARAM);
  EXPECT_TRUE(sim_can::stepnet_transfers(kNode).empty());

  // The sum is 101 and the mean 25.25. The odd last value makes the mean fractional, so an average
  // cut to whole counts would fail.
  sim_can::stepnet_script_counts(kNode, {10, 20, 30, 41});
  ASSERT_EQ(pi_renishaw_stepnet_read_avg_pos(&sys, 1.0, 4, &mm), NO_ERROR);
  EXPECT_DOUBLE_EQ(mm, 2 * 6.32992e-7 * 25.25 / 64 * 1000);
  EXPECT_EQ(transfers(), "r2190=0@0 r2240=10@0 r2240=20@0 r2240=30@0 r2240=41@0 r2190=0@0");

  // A fault that arises during the readings refuses the mean.
  mm = 7;
  // The fault appears after the third reading, yet the fourth is still made: the status is looked
  // at again once the readings are done. The used-up script goes on giving its last value, 41.
  sim_can::stepnet_fault_after_reads(kNode, 3);
  EXPECT_EQ(pi_renishaw_stepnet_read_avg_pos(&sys, 1.0, 4, &mm), ERR_POS_INSTR_READ);
  EXPECT_EQ(mm, 7);
  EXPECT_EQ(transfers(), "r2190=0@0 r2240=41@0 r2240=41@0 r2240=41@0 r2240=41@0 r2190=160@0");
  // One there before them stops it before any reading.
  EXPECT_EQ(pi_renishaw_stepnet_read_avg_pos(&sys, 1.0, 4, &mm), ERR_POS_INSTR_READ);
  EXPECT_EQ(transfers(), "r2190=160@0");
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(StepnetReader, DispatcherReadsTheRenishawEncoderInMicrometres) {
  // The word after the number is ignored by the node parser, so the text still selects node 5.
  use(POS_RENISHAW_STEPNET, "5 renishaw", std::nullopt);
  sys.posInstr.airIndex = 1.0;
  double um = 1;
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 1), NO_ERROR) << msgs.text();
  EXPECT_EQ(sim_can::stepnet_pulses(kNode), 1);
  // Set after the initialisation, because that presets the counter to 0. 6400 counts are 100
  // periods of 64, so 2 x 0.632992 x 100 = 126.5984 micrometres.
  sim_can::stepnet_set_position(kNode, 6400);
  ASSERT_EQ(pi_dmiCtrl_readPos(&sys, U_UM, &um), NO_ERROR) << msgs.text();
  EXPECT_NEAR(um, 2 * 0.632992 * 6400 / 64, 1e-9);
  EXPECT_EQ(msgs.text(), "");
}

}  // namespace
