/*
 * Runs power-on, power-off, the bridge search, the bridge reset and the power check against a
 * simulated CAN network, and compares return codes, messages and simulated traffic with expected
 * values. The fixture lends each test one entry of the global instrument table and an empty
 * network, and the test then adds the bridges and nodes it needs. Two tests walk tables of cases
 * and rebuild the network for each row. Simulator, host hooks and record are shared state, so they
 * are set up before each test and put back after it. The power-on tests cover runs that stop
 * early; power-off is only checked for refusing a board of another type.
 */
#include "instrument/can/can_power.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/can_ramp_nodes.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::array<std::uint8_t, 4> kIp = {10, 1, 2, 3};
constexpr std::array<std::uint8_t, 6> kMac = {0x00, 0x50, 0xC2, 0x0A, 0xB1, 0x07};
constexpr std::array<std::uint8_t, 4> kOtherIp = {10, 1, 2, 9};
// Differs from kMac in the last byte only, so a search that compared fewer than all six bytes
// could take the wrong bridge.
constexpr std::array<std::uint8_t, 6> kOtherMac = {0x00, 0x50, 0xC2, 0x0A, 0xB1, 0x99};

// Global because the yield hook takes no argument through which a counter could be passed. It is
// set to zero before each measurement.
int g_yields = 0;
void count_yield() { ++g_yields; }

// Drops the time stamp of every line that has one, so a transcript compares as text.
std::string unstamped(const std::string& text) {
  // The group catches the start of the text or the line break before a stamp, and $1 puts it back,
  // so removing stamps never joins two lines. A stamp in the middle of a line stays.
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "$1");
}

// A CAN record on an empty network; each test puts its bridges and nodes on it.
class CanPower : public VirtualTimeTest {
 protected:
  // The hooks are saved before yield is replaced; the other way round, TearDown would restore the
  // counting hook. Tests may change further hooks, such as abort_check, without undoing it
  // themselves.
  void SetUp() override {
    sim_can::reset();
    sb_set_defaults(si);
    si->instrBdType = BD_CAN;
    si->sysType = SYS_LORRCAN;
    for (std::uint8_t& present : si->nodePresent) present = 0;
    ASSERT_EQ(can_info_alloc(si), NO_ERROR);
    std::memcpy(si->canInfo->macAddress, kMac.data(), kMac.size());
    g_yields = 0;
    saved_hooks = u_host_hooks;
    u_host_hooks.yield = count_yield;
  }
  // The simulator is asked for protocol violations before it is reset, so every test also fails on
  // bad bus traffic it did not look for itself.
  void TearDown() override {
    u_host_hooks = saved_hooks;
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    for (std::uint8_t& present : si->nodePresent) present = 0;
    sb_set_defaults(si);
    sim_can::reset();
  }

  // Whole milliseconds, the fraction dropped. The tests compare the result for equality, which
  // works only because the fixture runs on virtual time.
  static std::int64_t ms_since(std::int64_t start) {
    return (plat_monotonic_ns() - start) / 1000000;
  }

  sys_info_t* si = &sysInfo[2];
  u_host_hooks_t saved_hooks{};
};

// ---- find_bridge --------------------------------------------------------------------------

struct find_case {
  const char* what;
  // Pass 2 means the first listing lacks our bridge and the second has it.
  int ours_from;    // pass from which our bridge is listed, 0 never listed
  bool other;       // another bridge listed from the first pass
  // 1 serves as "none" because the failure to be injected is a negative count, here -1.
  int enum_result;  // an injected CAN_EnumerateBridges answer on the first pass, 1 none
  err_code_t expected;
  int passes;
  // One pause of 2000 ms lies between two passes, so this is (passes - 1) * 2000: three passes
  // give 4000.
  int elapsed_ms;
  const char* messages;
};

// The rows for later passes need the other bridge: a listing with entries but no match leads to
// another pass, while an empty one ends the search at once. The last row shows this: our bridge
// would appear on pass 2, but pass 1 lists nothing and no second pass is made.
const find_case kFindCases[] = {
    {"first pass", 1, false, 1, NO_ERROR, 1, 0,
     "Found CAN bridge\nMAC address: 00 50 C2 0A B1 07\nIP  address: 10.1.2.3\n"},
    {"second pass", 2, true, 1, NO_ERROR, 2, 2000,
     "Found CAN bridge\nMAC address: 00 50 C2 0A B1 07\nIP  address: 10.1.2.3\n"},
    {"third pass", 3, true, 1, NO_ERROR, 3, 4000,
     "Found CAN bridge\nMAC address: 00 50 C2 0A B1 07\nIP  address: 10.1.2.3\n"},
    {"never", 0, true, 1, ERR_CAN_MACADDRESS_ERROR, 3, 4000,
     "CAN bridge with MAC address 00 50 C2 0A B1 07 not found on network\n"},
    {"library failure", 1, true, -1, ERR_CAN_FINDING_BRIDGE, 1, 0,
     "find_bridge: CAN_EnumerateBridges failed\n"},
    {"no bridge at all", 0, false, 1, ERR_CAN_FINDING_BRIDGE, 1, 0,
     "find_bridge: CAN_EnumerateBridges found no CAN bridges\n"},
    {"a pass that lists nothing ends at once", 2, false, 1, ERR_CAN_FINDING_BRIDGE, 1, 0,
     "find_bridge: CAN_EnumerateBridges found no CAN bridges\n"},
};

TEST_F(CanPower, FindBridgeListsUpToThreePassesTwoSecondsApart) {
  for (const find_case& c : kFindCases) {
    SCOPED_TRACE(c.what);
    sim_can::reset();
    if (c.other) sim_can::add_bridge({kOtherIp, kOtherMac, 1});
    if (c.ours_from > 0) sim_can::add_bridge({kIp, kMac, c.ours_from});
    if (c.enum_result != 1) sim_can::fail_next(sim_can::call::enumerate_bridges, c.enum_result);
    // Spoils the address left by the previous row, so the 0xFF bytes expected after a failure must
    // have been written by this call.
    si->canInfo->ipAddress[0] = 1;
    g_yields = 0;
    MsgCapture msgs;
    const std::int64_t start = plat_monotonic_ns();
    EXPECT_EQ(find_bridge(si->canInfo), c.expected);
    EXPECT_EQ(ms_since(start), c.elapsed_ms);
    // The pause between passes yields to the host; none follows the last pass.
    EXPECT_EQ(g_yields, c.elapsed_ms / 2000);
    EXPECT_EQ(sim_can::enumeration_passes(), c.passes);
    // The log holds the enumerations and nothing else: finding a bridge does not connect to it.
    EXPECT_EQ(sim_can::call_texts(),
              std::vector<std::string>(static_cast<std::size_t>(c.passes),
                                       "CAN_EnumerateBridges(127)"));
    const std::string text = msgs.take();
    EXPECT_EQ(unstamped(text), c.messages);
    // Only the not-found line carries a time stamp.
    EXPECT_EQ(text != unstamped(text), c.expected == ERR_CAN_MACADDRESS_ERROR);
    // find_bridge fills the address with 0xFF before its first pass and overwrites it only on a
    // match, so each way of failing leaves this value.
    const std::array<std::uint8_t, 4> unset = {0xFF, 0xFF, 0xFF, 0xFF};
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), si->canInfo->ipAddress, 4);
    EXPECT_EQ(ip, c.expected == NO_ERROR ? kIp : unset);
  }
}

TEST_F(CanPower, FindBridgeGivesUpWhenTheHostAsksBetweenPasses) {
  // Without a listed bridge the search would end with ERR_CAN_FINDING_BRIDGE before it reached the
  // pause where the host is asked.
  sim_can::add_bridge({kOtherIp, kOtherMac, 1});
  u_host_hooks.abort_check = [](void*) { return 1; };
  MsgCapture msgs;
  EXPECT_EQ(find_bridge(si->canInfo), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(sim_can::enumeration_passes(), 1);
  EXPECT_EQ(msgs.text(), "");
}

// ---- can_reset_bridge ---------------------------------------------------------------------

TEST_F(CanPower, ResetBridgeReportsTheLibrarysAnswer) {
  sim_can::add_bridge({kIp, kMac, 1});
  sim_can::set_connected(sim_can::ip_word(kIp));
  EXPECT_EQ(can_reset_bridge(si), NO_ERROR);
  EXPECT_EQ(sim_can::reset_count(), 1);
  EXPECT_FALSE(sim_can::connected());

  // The successful reset above dropped the connection, so it is made again for the failing case.
  // Power-on has to reconnect after each reset for the same reason.
  sim_can::set_connected(sim_can::ip_word(kIp));
  sim_can::fail_next(sim_can::call::reset_bridge, CAN_RESULT_TCP_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(can_reset_bridge(si), ERR_HW_FAIL);
  EXPECT_EQ(msgs.text(), "CAN_ResetBridge canErr -4\n");
}

// ---- can_check_inst_power -----------------------------------------------------------------

struct power_case {
  const char* what;
  // Bit 0x08 is good when set, while 0x04 and 0x02 are faults when set; a healthy supply therefore
  // reads 0x08 in these three bits.
  std::uint8_t bridge_status;
  bool triple;  // the PZT nodes present, each with its flags
  std::uint8_t triple_flags;
  bool large;
  std::uint8_t large_flags;
  // Goes into rampMux and selects the node whose flags are read: 0 the triple PZT, 1 the large
  // aperture.
  int mux;
  err_code_t expected;
  const char* message;
};

// Several rows set more than one fault to pin the order of the checks. Status 0x0E has both trips
// and reports -12 V; flags 0x64 are 0x40, 0x20 and 0x04, and channel C (0x04) is reported because
// it comes first in the list. Faults of the large aperture node carry the "Triple PZT node" text
// too.
const power_case kPowerCases[] = {
    {"all well, no PZT node", 0x08, false, 0, false, 0, 0, NO_ERROR, ""},
    {"external 12 V", 0x00, true, 0x7F, false, 0, 0, ERR_INST_POWER,
     "Bridge Status: External 12V power fault\n"},
    {"external 12 V before the trips", 0x06, false, 0, false, 0, 0, ERR_INST_POWER,
     "Bridge Status: External 12V power fault\n"},
    {"-12 V trip", 0x0C, true, 0x01, false, 0, 0, ERR_INST_POWER,
     "Bridge Status: -12V power trip\n"},
    {"-12 V before +12 V", 0x0E, false, 0, false, 0, 0, ERR_INST_POWER,
     "Bridge Status: -12V power trip\n"},
    {"+12 V trip", 0x0A, false, 0, false, 0, 0, ERR_INST_POWER,
     "Bridge Status: +12V power trip\n"},
    {"other bridge bits are no fault", 0xF9, false, 0, false, 0, 0, NO_ERROR, ""},
    {"triple PZT clean", 0x08, true, 0x00, false, 0, 0, NO_ERROR, ""},
    {"channel A", 0x08, true, 0x01, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: Large aperture channel A fault\n"},
    {"channel B", 0x08, true, 0x02, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: Large aperture channel B fault\n"},
    {"channel C", 0x08, true, 0x04, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: Large aperture channel C fault\n"},
    {"bit 3 is no fault", 0x08, true, 0x08, false, 0, 0, NO_ERROR, ""},
    {"under-voltage", 0x08, true, 0x10, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: High voltage supply under-voltage fault\n"},
    {"over-voltage", 0x08, true, 0x20, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: High voltage supply over-voltage fault\n"},
    {"VSync lost", 0x08, true, 0x40, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: VSync lost\n"},
    {"bit 7 is no fault", 0x08, true, 0x80, false, 0, 0, NO_ERROR, ""},
    {"the first flag is reported", 0x08, true, 0x64, false, 0, 0, ERR_INST_POWER,
     "Triple PZT node: Large aperture channel C fault\n"},
    {"both nodes, triple selected", 0x08, true, 0x00, true, 0x20, 0, NO_ERROR, ""},
    {"both nodes, large aperture selected", 0x08, true, 0x00, true, 0x20, 1, ERR_INST_POWER,
     "Triple PZT node: High voltage supply over-voltage fault\n"},
    {"large aperture alone", 0x08, false, 0, true, 0x02, 1, ERR_INST_POWER,
     "Triple PZT node: Large aperture channel B fault\n"},
};

TEST_F(CanPower, PowerCheckReportsTheFirstBridgeOrPztFault) {
  for (const power_case& c : kPowerCases) {
    SCOPED_TRACE(c.what);
    sim_can::reset();
    sim_can::add_bridge({kIp, kMac, 1});
    sim_can::set_connected(sim_can::ip_word(kIp));
    sim_can::add_ramp_bridge(7, 6);
    sim_can::bridge_set_status(c.bridge_status);
    si->nodePresent[CAN_PRESENT_TRIPLE_PZT] = c.triple;
    si->nodePresent[CAN_PRESENT_LARGE_AP] = c.large;
    if (c.triple) {
      sim_can::add_pzt_ramp_node(sim_can::TRIPLE_PZT_NODE);
      sim_can::pzt_set_faults(sim_can::TRIPLE_PZT_NODE, c.triple_flags);
    }
    if (c.large) {
      sim_can::add_pzt_ramp_node(sim_can::LARGE_AP_NODE);
      sim_can::pzt_set_faults(sim_can::LARGE_AP_NODE, c.large_flags);
    }
    si->rampMux = c.mux;
    MsgCapture msgs;
    EXPECT_EQ(can_check_inst_power(si), c.expected);
    EXPECT_EQ(msgs.text(), c.message);
    // A bridge supply fault is the answer: the PZT flags are not read then.
    int pzt_reads = 0;
    // Node 127 is the bridge, so each transfer to another node counts as a read of PZT flags.
    for (const sim_can::sdo_entry& t : sim_can::sdo_log()) pzt_reads += t.node != 127;
    // The mask keeps the three supply bits: 0xF9 gives 0x08 and is healthy, 0x0C stays 0x0C and is
    // a fault.
    const bool bridge_fault = (c.bridge_status & 0x0E) != 0x08;
    // One read even with both nodes present, since a single call checks only the node selected by
    // rampMux. Power-on calls it once for each node.
    EXPECT_EQ(pzt_reads, !bridge_fault && (c.triple || c.large) ? 1 : 0);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
  }
}

TEST_F(CanPower, PowerCheckPassesReadErrorsOnAndNeedsACanBoard) {
  sim_can::add_bridge({kIp, kMac, 1});
  sim_can::set_connected(sim_can::ip_word(kIp));
  sim_can::add_ramp_bridge(7, 6);
  sim_can::add_pzt_ramp_node(sim_can::TRIPLE_PZT_NODE);
  si->nodePresent[CAN_PRESENT_TRIPLE_PZT] = 1;
  si->rampMux = 0;
  MsgCapture msgs;
  std::uint8_t status = 0;
  // The abort is used up by one transfer. The direct read shows which error it produces, and the
  // same abort is then set again for the power check, so the test does not fix the error code
  // itself.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127));
  const err_code_t bridge_err = can_read_bridge_status(si, &status);
  ASSERT_NE(bridge_err, NO_ERROR);
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127));
  EXPECT_EQ(can_check_inst_power(si), bridge_err);

  std::uint8_t flags = 0;
  // Limited to node 62, so the bridge status read still succeeds and the check gets as far as the
  // PZT flags.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(62));
  const err_code_t pzt_err = can_read_pztramp_errchk(si, &flags);
  ASSERT_NE(pzt_err, NO_ERROR);
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(62));
  EXPECT_EQ(can_check_inst_power(si), pzt_err);

  si->instrBdType = BD_LORR;
  EXPECT_EQ(can_check_inst_power(si), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(can_inst_on(si), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(can_inst_off(si), ERR_WRONG_INSTR_BOARD);
}

// ---- Early failures of power-on -----------------------------------------------------------

TEST_F(CanPower, PowerOnWithoutTheCanRecordOrMacAddressFailsBeforeTheNetwork) {
  MsgCapture msgs;
  // A first byte of 0xFF marks the address as not set, and power-on refuses it before listing any
  // bridges.
  si->canInfo->macAddress[0] = 0xFF;
  EXPECT_EQ(can_inst_on(si), ERR_CAN_MACADDRESS_ERROR);
  EXPECT_EQ(unstamped(msgs.take()), "can_inst_on: ERR_CAN_MACADDRESS_ERROR\n");
  // Has to follow the first case, which writes the MAC address through this record.
  can_info_free(si);
  EXPECT_EQ(can_inst_on(si), ERR_HW_FAIL);
  EXPECT_EQ(unstamped(msgs.take()), "can_inst_on: ERR_HW_FAIL\n");
  EXPECT_EQ(sim_can::calls().size(), 0u);
}

// The version lines go straight to the callback; a library without a version record reads
// as 0.0.
TEST_F(CanPower, VersionLinesAreUnstampedAndALibraryWithoutVersionReadsZero) {
  sim_can::add_bridge({kIp, kMac, 1});
  sim_can::set_firmware(10, 9);
  sim_can::set_version_present(false);
  // Stops power-on at the step right after the versions are read, so the test needs no nodes on
  // the bus.
  sim_can::fail_next(sim_can::call::get_bridge_configuration, CAN_RESULT_TIMEOUT);
  MsgCapture msgs;
  EXPECT_EQ(can_inst_on(si), ERR_CAN_BRIDGE_ERROR);
  const std::string text = msgs.take();
  // The leading line break is part of the check: a stamp before the firmware line would stand
  // between the two and the search would fail.
  EXPECT_NE(text.find("\nBridge firmware version: major = 10, minor = 9\n"
                      "DLL version: major = 0, minor = 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(si->canInfo->fwMajor, 10);
  EXPECT_EQ(si->canInfo->fwMinor, 9);
  EXPECT_EQ(unstamped(text.substr(text.find("DLL version"))),
            "DLL version: major = 0, minor = 0\n"
            "can_inst_on: CAN_GetBridgeConfiguration canErr = -3\n"
            "can_inst_on: ERR_CAN_BRIDGE_ERROR\n");
  sim_can::set_version_present(true);
  // What was done stays: the bridge is still connected.
  EXPECT_TRUE(sim_can::connected());
}

// Power-on holds the gain control off from its start; when it fails after that, the control
// must not stay held: a later start with live acquisition runs it again.
TEST_F(CanPower, GainControlStartsAgainAfterAFailedPowerOn) {
  si->useFocusNdw = 1;
  si->liveAcqActive = 1;
  si->avFlag = 1;  // not align view
  // This check comes after the gain control has been suspended, so the failure leaves a suspension
  // that can_inst_on itself must drop.
  si->canInfo->macAddress[0] = 0xFF;
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), ERR_CAN_MACADDRESS_ERROR);
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(can_agc_get_mode(), 0);
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  EXPECT_TRUE(can_agc_running());
  // TearDown does not close the gain control, so the test ends it here.
  EXPECT_EQ(can_agc_close(), NO_ERROR);
  EXPECT_FALSE(can_agc_running());
}

}  // namespace
