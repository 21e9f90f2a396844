/*
 * Drives the closed-loop routines against a simulated CAN bus and checks what they return, what
 * they leave in the axis record, what they print and which bus transfers they make, in order. The
 * Ccl fixture sets up the bus with the DMI and five amplifiers before a test runs, and holds the
 * motion record that is handed to the routines. Most tests are tables of cases run in a loop, so a
 * step that changes the shared record or a simulated node must be set again or undone for the next
 * case. The simulator's transfer log is turned into one string, which pins down both the presence
 * and the order of accesses. Time is virtual, so the waits of the reset and of the settling test
 * can be checked to the second.
 */
#include "motion/mc_ccl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "motion/mc_records.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using sim_can::transfers_of;

// Global because the yield hook takes no argument through which a test could pass its own counter.
// SetUp zeroes it, and AmplifierCheck zeroes it again for each of its cases.
int g_yields = 0;
void count_yield() { ++g_yields; }

// The SDO transfers since the last clear, one word each: "R20:6041" for a read, "W20:6040=000F"
// for a write of its value (little-endian on the wire).
std::string transfers() {
  // Words are joined by single blanks with none in front, so a log without entries gives "", which
  // is how the tests state that nothing went over the bus.
  std::string out;
  for (const auto& e : sim_can::sdo_log()) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%u:%04X", e.write ? "W" : "R", e.node, e.index);
    out += out.empty() ? "" : " ";
    out += buf;
    if (e.write) {
      unsigned v = 0;
      // Runs from the last byte to the first because the low byte comes first: the bytes 0F 00
      // give 0x00, then 0x00 << 8 | 0x0F = 0x000F.
      for (std::size_t i = e.bytes.size(); i-- > 0;) v = v << 8 | e.bytes[i];
      // Two hex digits per byte, so the width shows the size of the transfer: a zero of two bytes
      // prints as 0000 and one of four bytes as 00000000. A write of the wrong size therefore
      // fails the comparison even when its value is right.
      std::snprintf(buf, sizeof buf, "=%0*X", int(e.bytes.size() * 2), v);
      out += buf;
    }
  }
  return out;
}

// Drops the time stamp of the write wrapper's messages.
std::string unstamped(const std::string& text) {
  // The pattern includes the blank behind the time, so that removing the stamp leaves the message
  // starting at its first word. It is static to be compiled once.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "");
}

// A motion record with X, Y, Z, pitch and roll on axes 0 to 4, all in closed loop, theta on
// axis 5; the DMI and the five amplifiers on a connected bus; virtual time.
class Ccl : public VirtualTimeTest {
 protected:
  // Starts with a reset so that nothing an earlier test left in the simulator counts here. The
  // nodes 16 to 24 are those the header assigns to X, Y, Z, pitch and roll, in the same order as
  // the axis indices 0 to 4 set below.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmi();
    for (std::uint8_t node : {16, 18, 20, 22, 24}) sim_can::add_amplifier(node);
    mc_.x_axis = 0;
    mc_.y_axis = 1;
    mc_.z_axis = 2;
    mc_.pitch_axis = 3;
    mc_.roll_axis = 4;
    mc_.t_axis = 5;
    // The record is zero-filled and 0 is a valid axis index, so without this the four upper and
    // lower roles would all claim axis 0, which belongs to X.
    for (auto* role :
         {&mc_.a_upper_axis, &mc_.a_lower_axis, &mc_.b_upper_axis, &mc_.b_lower_axis}) {
      *role = MC_AXIS_NOT_FOUND;
    }
    for (int i = 0; i < 5; ++i) mc_.axis[i].can_closed_loop = 1;
    // Theta has the closed-loop flag but no amplifier. That lets a test get past the flag check
    // and reach the refusal for a missing node.
    mc_.axis[5].can_closed_loop = 1;
    // The whole hook set is saved before the yield is replaced, since it is global and outlives
    // the test; TearDown puts it back.
    saved_hooks_ = u_host_hooks;
    g_yields = 0;
    u_host_hooks.yield = count_yield;
  }
  // The bus violations are compared here, so a protocol error fails any test of the fixture even
  // when its own checks pass. They are read before the simulator is reset for the next test.
  void TearDown() override {
    u_host_hooks = saved_hooks_;
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }

  // Seconds of the platform clock, the unit of the settle clock and of amp_status_time, so
  // differences and comparisons with both can be made directly.
  static std::int64_t now_s() { return u_time_now(nullptr); }

  mc_info_t mc_{};
  u_host_hooks_t saved_hooks_{};
};

// Axis 7 and theta have no amplifier role and give an error with node 0. When pitch and roll are
// both set to axis 3 the answer is 22, pitch's node, so the order in which the roles are tried is
// part of what is checked here.
TEST_F(Ccl, AmplifierNodesFollowTheAxisRoles) {
  struct {
    const char* what;
    std::function<void(mc_info_t&)> setup;
    std::uint16_t axis;
    err_code_t result;
    std::uint8_t node;
  } cases[] = {
      {"X", nullptr, 0, NO_ERROR, 16},
      {"Y", nullptr, 1, NO_ERROR, 18},
      {"Z", nullptr, 2, NO_ERROR, 20},
      {"pitch", nullptr, 3, NO_ERROR, 22},
      {"roll", nullptr, 4, NO_ERROR, 24},
      {"theta", nullptr, 5, ERR_MC_INVALID_AXIS, 0},
      {"no role", nullptr, 7, ERR_MC_INVALID_AXIS, 0},
      {"Z at index 6", [](mc_info_t& m) { m.z_axis = 6; }, 6, ERR_MC_INVALID_AXIS, 0},
      {"pitch before roll", [](mc_info_t& m) { m.roll_axis = 3; }, 3, NO_ERROR, 22},
      {"index 8", nullptr, 8, ERR_MC_INVALID_AXIS, 0},
      {"index 0xFFFF", nullptr, MC_AXIS_NOT_FOUND, ERR_MC_INVALID_AXIS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for each case, so that a setup that moves a role does not carry over into the next
    // one.
    mc_info_t m = mc_;
    if (c.setup) c.setup(m);
    // Starts at a value no case expects. A failing lookup must write the 0 itself for the check
    // below to pass.
    std::uint8_t node = 99;
    EXPECT_EQ(mc_ccl_get_node_id(&m, c.axis, &node), c.result);
    EXPECT_EQ(node, c.node);
  }
  std::uint8_t node = 99;
  EXPECT_EQ(mc_ccl_get_node_id(nullptr, 0, &node), ERR_MC_NOT_AVAIL);
  EXPECT_EQ(node, 0);
}

// Every routine refuses an axis without the closed loop by name, before any transfer; an index
// outside the record or a missing record is refused before the record is read.
TEST_F(Ccl, AxisCheckComesFirst) {
  std::uint32_t w1 = 0, w2 = 0;
  std::int32_t i1 = 0;
  std::uint8_t flag = 0;
  // Not 0, because a settling call with 0 only starts the clock. With 1 the wait is long over, and
  // only the axis check keeps the call off the bus.
  std::int64_t start = 1;
  // The name is the one expected in the refusal message. mc_ccl_check_amplifier is therefore
  // listed under mc_ccl_get_amplifier_status: its first step is to read the status, and the
  // refusal comes from there.
  struct {
    const char* name;
    bool reports;  // prints its own "name: ERR_NAME" line too
    std::function<err_code_t(mc_info_t*, std::uint16_t)> call;
  } cases[] = {
      {"mc_ccl_get_amplifier_status", false,
       [&](mc_info_t* m, std::uint16_t a) { return mc_ccl_get_amplifier_status(m, a, &w1, &w2); }},
      {"mc_ccl_get_amplifier_status", false,
       [&](mc_info_t* m, std::uint16_t a) { return mc_ccl_check_amplifier(m, a, 1, &flag); }},
      {"mc_ccl_reset_amplifier", false,
       [](mc_info_t* m, std::uint16_t a) { return mc_ccl_reset_amplifier(m, a); }},
      {"mc_ccl_get_amplifier_position_window", false,
       [&](mc_info_t* m, std::uint16_t a) {
         return mc_ccl_get_amplifier_position_window(m, a, &i1);
       }},
      {"mc_ccl_get_amplifier_position_error", false,
       [&](mc_info_t* m, std::uint16_t a) {
         return mc_ccl_get_amplifier_position_error(m, a, &i1);
       }},
      {"mc_ccl_get_closed_loop", false,
       [&](mc_info_t* m, std::uint16_t a) { return mc_ccl_get_closed_loop(m, a, &flag); }},
      {"mc_ccl_set_closed_loop", false,
       [](mc_info_t* m, std::uint16_t a) { return mc_ccl_set_closed_loop(m, a, 1); }},
      {"mc_ccl_set_home_ok", true,
       [](mc_info_t* m, std::uint16_t a) { return mc_ccl_set_home_ok(m, a, 1); }},
      {"mc_ccl_get_home_ok", true,
       [&](mc_info_t* m, std::uint16_t a) { return mc_ccl_get_home_ok(m, a, &flag); }},
      {"mc_ccl_check_settled", false,
       [&](mc_info_t* m, std::uint16_t a) { return mc_ccl_check_settled(m, a, &start, &flag); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_can::clear_logs();
    MsgCapture msgs;
    // Taken away for the refusal and given back at the end of the loop body, since the cases share
    // one record.
    mc_.axis[2].can_closed_loop = 0;
    std::string refused = std::string(c.name) + ": mci->axis[axis].can_closed_loop == FALSE\n";
    auto line = [&](err_code_t e) {
      // Only routines marked as reporting add their own name and error. For the others an index or
      // record error must print nothing at all.
      return c.reports ? std::string(c.name) + ": " + err_name(e) + "\n" : std::string();
    };
    EXPECT_EQ(c.call(&mc_, 2), ERR_INTERNAL_QS);
    EXPECT_EQ(msgs.take(), refused + line(ERR_INTERNAL_QS));
    // 8 is the first index past the record. Neither this call nor the one with a null record may
    // print the closed-loop refusal, because that would mean the axis entry had been looked at.
    EXPECT_EQ(c.call(&mc_, 8), ERR_MC_INVALID_AXIS);
    EXPECT_EQ(msgs.take(), line(ERR_MC_INVALID_AXIS));
    EXPECT_EQ(c.call(nullptr, 0), ERR_MC_NOT_AVAIL);
    EXPECT_EQ(msgs.take(), line(ERR_MC_NOT_AVAIL));
    mc_.axis[2].can_closed_loop = 1;
    EXPECT_EQ(transfers(), "");
  }
  // The amplifier routines need a node as well.
  MsgCapture msgs;
  // Theta passes the flag check and then fails for want of a node, so the error is the invalid
  // axis, without the message about can_closed_loop.
  EXPECT_EQ(mc_ccl_set_closed_loop(&mc_, 5, 1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_ccl_check_settled(&mc_, 5, &start, &flag), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(transfers(), "");
}

// Each case lets one particular transfer fail, so a routine with several accesses is listed once
// for each access under test. The reset's 0x6040 entry is a read, because it fetches the
// controlword before changing it.
TEST_F(Ccl, EveryAmplifierAccessAnswersTheClosedLoopCodeAndNamesTheRoutine) {
  std::uint32_t w1 = 0, w2 = 0;
  std::int32_t i1 = 0;
  std::uint8_t flag = 0;
  struct {
    const char* name;
    std::uint16_t index;
    bool write;
    std::function<err_code_t()> call;
  } cases[] = {
      {"mc_ccl_get_amplifier_status", 0x6041, false,
       [&] { return mc_ccl_get_amplifier_status(&mc_, 3, &w1, &w2); }},
      {"mc_ccl_get_amplifier_status", 0x1002, false,
       [&] { return mc_ccl_get_amplifier_status(&mc_, 3, &w1, &w2); }},
      {"mc_ccl_reset_amplifier", 0x6040, false, [&] { return mc_ccl_reset_amplifier(&mc_, 3); }},
      {"mc_ccl_reset_amplifier", 0x6063, true, [&] { return mc_ccl_reset_amplifier(&mc_, 3); }},
      {"mc_ccl_get_amplifier_position_window", 0x6067, false,
       [&] { return mc_ccl_get_amplifier_position_window(&mc_, 3, &i1); }},
      {"mc_ccl_get_amplifier_position_error", 0x60F4, false,
       [&] { return mc_ccl_get_amplifier_position_error(&mc_, 3, &i1); }},
      {"mc_ccl_get_closed_loop", 0x21D6, false,
       [&] { return mc_ccl_get_closed_loop(&mc_, 3, &flag); }},
      {"mc_ccl_set_closed_loop", 0x21D6, true, [&] { return mc_ccl_set_closed_loop(&mc_, 3, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
    MsgCapture msgs;
    // Limited to one abort, to node 22 (pitch, axis 3) and to a single object and direction. The
    // transfers a routine makes before the chosen one still succeed, so the 0x1002 case gets
    // through the read of 0x6041 first.
    sim_can::abort_next_sdo(0x08000020, 1, transfers_of(22, c.index, c.write));
    EXPECT_EQ(c.call(), ERR_CAN_SDO_CLM_ERROR);
    EXPECT_EQ(unstamped(msgs.text()),
              std::string(c.write ? "can_sdo_write2" : "can_sdo_read2") + " called by " + c.name +
                  ": err=ERR_CAN_SDO_CLM_ERROR, result=0, abortcode=08000020\n");
  }
}

TEST_F(Ccl, StatusWindowErrorAndLoopAreReadWithTheirSizes) {
  // The values have their top bits set or are negative so that a wrong size or sign shows: 0x8437
  // must arrive as 0x00008437 and not sign-extended, while -5 and INT32_MIN must keep their sign.
  sim_can::amp_set_statusword(20, 0x8437);
  sim_can::amp_set_mfr_status(20, 0x80080001);
  sim_can::amp_set_window(20, -5);
  sim_can::amp_set_following_error(20, INT32_MIN);
  std::uint32_t sw = 0, mfr = 0;
  // The time of the read is not known exactly, so it is enclosed between the clock before the call
  // and the clock after the checks.
  std::int64_t before = now_s();
  ASSERT_EQ(mc_ccl_get_amplifier_status(&mc_, 2, &sw, &mfr), NO_ERROR);
  EXPECT_EQ(sw, 0x8437u);
  EXPECT_EQ(mfr, 0x80080001u);
  EXPECT_EQ(mc_.axis[2].amp_statusword, 0x8437u);
  EXPECT_EQ(mc_.axis[2].amp_mfr_status, 0x80080001u);
  EXPECT_GE(mc_.axis[2].amp_status_time, before);
  EXPECT_LE(mc_.axis[2].amp_status_time, now_s());
  std::int32_t window = 0, error = 0;
  EXPECT_EQ(mc_ccl_get_amplifier_position_window(&mc_, 2, &window), NO_ERROR);
  EXPECT_EQ(mc_ccl_get_amplifier_position_error(&mc_, 2, &error), NO_ERROR);
  EXPECT_EQ(window, -5);
  EXPECT_EQ(error, INT32_MIN);

  // The loop is on when bit 1 of the mode is set.
  struct {
    // 0xFFFD has every bit but bit 1 set and still counts as open, while 3 counts as closed.
    // Comparing the whole mode with 2, or with nonzero, would fail one of these rows.
    std::uint16_t mode;
    std::uint8_t on;
  } modes[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {0xFFFD, 0}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    // Low byte first, as on the wire: 0xFFFD is stored as FD FF.
    sim_can::set_value(20, 0x21D6, 0, {std::uint8_t(m.mode), std::uint8_t(m.mode >> 8)});
    std::uint8_t on = 9;
    EXPECT_EQ(mc_ccl_get_closed_loop(&mc_, 2, &on), NO_ERROR);
    EXPECT_EQ(on, m.on);
  }
  // Drops the reads made above, so that the string below holds just the three writes.
  sim_can::clear_logs();
  EXPECT_EQ(mc_ccl_set_closed_loop(&mc_, 2, 1), NO_ERROR);
  EXPECT_EQ(mc_ccl_set_closed_loop(&mc_, 2, 0), NO_ERROR);
  EXPECT_EQ(mc_ccl_set_closed_loop(&mc_, 2, 7), NO_ERROR);  // only 1 closes it
  EXPECT_EQ(transfers(), "W20:21D6=0002 W20:21D6=0000 W20:21D6=0000");
}

// Each row breaks one condition and leaves the others intact, so the message shows which check
// caught it. The refusals print the failed condition first and then the routine with its error.
TEST_F(Ccl, ZClosedLoopChecksTheSystemFirst) {
  sys_info_t sys{};
  sys.zExternalClosedLoop = 1;
  sys.motionCtrlInfo = &mc_;
  struct {
    const char* message;
    std::function<void(sys_info_t&, mc_info_t&)> setup;
  } cases[] = {
      {"sip->zExternalClosedLoop == FALSE\n",
       [](sys_info_t& s, mc_info_t&) { s.zExternalClosedLoop = 0; }},
      {"sip->motionCtrlInfo == NULL\n",
       [](sys_info_t& s, mc_info_t&) { s.motionCtrlInfo = nullptr; }},
      {"mci->z_axis == MC_AXIS_NOT_FOUND\n",
       [](sys_info_t&, mc_info_t& m) { m.z_axis = MC_AXIS_NOT_FOUND; }},
      {"mci->axis[mci->z_axis].can_closed_loop == FALSE\n",
       [](sys_info_t&, mc_info_t& m) { m.axis[2].can_closed_loop = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    sys_info_t s = sys;
    mc_info_t m = mc_;
    // The copied system must point to the copied motion record, otherwise a setup would change mc_
    // for the later rows. It has to happen before the setup runs, since one setup sets the pointer
    // to null.
    if (s.motionCtrlInfo) s.motionCtrlInfo = &m;
    c.setup(s, m);
    MsgCapture msgs;
    EXPECT_EQ(mc_ccl_set_z_closed_loop(&s, 1), ERR_INTERNAL_QS);
    EXPECT_EQ(msgs.text(), std::string(c.message) + "mc_ccl_set_z_closed_loop: ERR_INTERNAL_QS\n");
  }
  {
    MsgCapture msgs;
    EXPECT_EQ(mc_ccl_set_z_closed_loop(nullptr, 1), ERR_INTERNAL_QS);
    EXPECT_EQ(msgs.text(), "sip == NULL\nmc_ccl_set_z_closed_loop: ERR_INTERNAL_QS\n");
  }
  {
    // A Z index outside the record is refused without reading past it.
    MsgCapture msgs;
    // Past the last axis of the record. The error differs from that of the rows above and no
    // condition is printed, which shows that the index is checked before the closed-loop flag is
    // read.
    mc_.z_axis = 9;
    EXPECT_EQ(mc_ccl_set_z_closed_loop(&sys, 1), ERR_MC_INVALID_AXIS);
    EXPECT_EQ(msgs.text(), "mc_ccl_set_z_closed_loop: ERR_MC_INVALID_AXIS\n");
    mc_.z_axis = 2;
  }
  // Covers all the refusals above at once: none of them may have sent anything.
  EXPECT_EQ(transfers(), "");
  MsgCapture msgs;
  EXPECT_EQ(mc_ccl_set_z_closed_loop(&sys, 1), NO_ERROR);
  EXPECT_EQ(mc_ccl_set_z_closed_loop(&sys, 0), NO_ERROR);
  EXPECT_EQ(sim_can::amp_loop_writes(20), (std::vector<std::uint16_t>{2, 0}));
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, transfers_of(20));
  // The failure is printed twice, by the write wrapper, which names the inner
  // mc_ccl_set_closed_loop, and by the outer routine with its own name.
  EXPECT_EQ(mc_ccl_set_z_closed_loop(&sys, 1), ERR_CAN_SDO_CLM_ERROR);
  EXPECT_EQ(unstamped(msgs.text()),
            "can_sdo_write2 called by mc_ccl_set_closed_loop: err=ERR_CAN_SDO_CLM_ERROR, result=0, "
            "abortcode=08000000\nmc_ccl_set_z_closed_loop: ERR_CAN_SDO_CLM_ERROR\n");
}

TEST_F(Ccl, AmplifierCheck) {
  // The flag sticks keeps a simulated fault alive through a reset. The last two columns give the
  // yields to the host and the virtual seconds the call takes: both are 0 without a reset and 1
  // and 2 with one, which is the 2 s wait before the status is read again.
  struct {
    const char* what;
    bool sw_fault, mfr_fault, sticks;
    std::uint8_t reset;
    std::uint8_t ok;
    std::string transfers;
    int yields;
    std::int64_t seconds;
  } cases[] = {
      {"no fault", false, false, false, 1, 1, "R20:6041 R20:1002", 0, 0},
      {"fault, no reset", true, false, false, 0, 0, "R20:6041 R20:1002", 0, 0},
      {"manufacturer fault, no reset", false, true, false, 0, 0, "R20:6041 R20:1002", 0, 0},
      {"fault that clears", true, true, false, 1, 1,
       "R20:6041 R20:1002 R20:6040 W20:6040=000F W20:6040=008F W20:6063=00000000 "
       "R20:6041 R20:1002",
       1, 2},
      {"fault that stays", true, false, true, 1, 0,
       "R20:6041 R20:1002 R20:6040 W20:6040=000F W20:6040=008F W20:6063=00000000 "
       "R20:6041 R20:1002",
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_can::add_amplifier(20);
    // 0x0237 has bit 3, the fault bit, clear. A fault in the statusword can therefore only come
    // from the next line.
    sim_can::amp_set_statusword(20, 0x0237);
    sim_can::amp_set_fault(20, c.sw_fault, c.mfr_fault);
    sim_can::amp_fault_sticks(20, c.sticks);
    // The controlword holds the drive's enable bits, which the reset keeps.
    sim_can::amp_set_controlword(20, 0x008F);
    mc_.axis[2].ccl_home_ok = 1;
    sim_can::clear_logs();
    g_yields = 0;
    std::int64_t start = now_s();
    std::uint8_t ok = 9;
    MsgCapture msgs;
    EXPECT_EQ(mc_ccl_check_amplifier(&mc_, 2, c.reset, &ok), NO_ERROR);
    EXPECT_EQ(ok, c.ok);
    // With 0x008F in the controlword, the reset first writes 0x000F and then 0x008F. Bit 7 was
    // already high, so without the low write there would be no rising edge for the amplifier to
    // act on.
    EXPECT_EQ(transfers(), c.transfers);
    EXPECT_EQ(g_yields, c.yields);
    EXPECT_EQ(now_s() - start, c.seconds);
    bool faulted = c.sw_fault || c.mfr_fault;
    // The home-ok flag falls on any fault seen, even one that the reset clears: the row "fault
    // that clears" ends with ok 1 and the flag 0.
    EXPECT_EQ(mc_.axis[2].ccl_home_ok, faulted ? 0 : 1);
    EXPECT_EQ(msgs.text(), "");
  }
  // The answer may be left out.
  EXPECT_EQ(mc_ccl_check_amplifier(&mc_, 2, 0, nullptr), NO_ERROR);
}

TEST_F(Ccl, AmplifierResetStopsAtTheFirstFailure) {
  // The abort filter names no direction, so for 0x6040 it hits the first access, the read, and
  // nothing is written at all. 0x6063 is the last step, so the full sequence appears; the
  // controlword starts at 0 here and goes out as 0000 and 0080.
  for (std::uint16_t index : {0x6040, 0x6063}) {
    SCOPED_TRACE(index);
    sim_can::clear_logs();
    MsgCapture msgs;
    sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, transfers_of(20, index));
    EXPECT_EQ(mc_ccl_reset_amplifier(&mc_, 2), ERR_CAN_SDO_CLM_ERROR);
    EXPECT_EQ(transfers(), index == 0x6040
                               ? "R20:6040"
                               : "R20:6040 W20:6040=0000 W20:6040=0080 W20:6063=00000000");
  }
}

TEST_F(Ccl, SettlingIsJudgedAfterFiveSecondsAndTheLoopEndsClosed) {
  // The size of the error is held against twice the window: 10 allows 20, so -20 is settled and 21
  // is not. The rows with INT32_MAX and INT32_MIN need 64-bit arithmetic, because neither 2 x
  // 2147483647 nor the magnitude 2147483648 fits 32 bits.
  struct {
    const char* what;
    std::int32_t window, error;
    err_code_t result;
    std::uint8_t settled;
  } cases[] = {
      {"inside", 10, -20, NO_ERROR, 1},
      {"just outside", 10, 21, ERR_MC_CAN_CLOSED_LOOP_TIMEOUT, 0},
      {"most negative error", 10, INT32_MIN, ERR_MC_CAN_CLOSED_LOOP_TIMEOUT, 0},
      {"largest window", INT32_MAX, INT32_MAX, NO_ERROR, 1},
      {"largest window, most negative error", INT32_MAX, INT32_MIN, NO_ERROR, 1},
      // A negative window leaves no room at all: the limit is -19.
      {"negative window", -10, 0, ERR_MC_CAN_CLOSED_LOOP_TIMEOUT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_can::add_amplifier(20);
    sim_can::amp_set_window(20, c.window);
    sim_can::amp_set_following_error(20, c.error);
    sim_can::clear_logs();
    std::int64_t start = 0;
    std::uint8_t settled = 9;
    // The first call starts the clock; up to five seconds nothing is asked of the amplifier.
    ASSERT_EQ(mc_ccl_check_settled(&mc_, 2, &start, &settled), NO_ERROR);
    EXPECT_EQ(start, now_s());
    EXPECT_EQ(settled, 0);
    // Exactly five seconds is still too early. The sixth second, added further down, is the first
    // at which the error is judged.
    u_sleep_seconds(5);
    settled = 9;
    ASSERT_EQ(mc_ccl_check_settled(&mc_, 2, &start, &settled), NO_ERROR);
    EXPECT_EQ(settled, 0);
    EXPECT_EQ(transfers(), "");
    u_sleep_seconds(1);
    EXPECT_EQ(mc_ccl_check_settled(&mc_, 2, &start, &settled), c.result);
    EXPECT_EQ(settled, c.settled);
    // The window and the error are read while the loop is open, and the closing write comes last.
    // The same sequence is expected in the rows that end in a timeout, so a failed judgement must
    // not leave the loop open.
    EXPECT_EQ(transfers(), "W20:21D6=0000 R20:6067 R20:60F4 W20:21D6=0002");
    EXPECT_EQ(sim_can::amp_loop_mode(20), 2);
  }
}

TEST_F(Ccl, SettlingClosesTheLoopAgainAfterAFailedRead) {
  // Six seconds back, so the first call already judges and no waiting is needed.
  std::int64_t start = now_s() - 6;
  std::uint8_t settled = 9;
  MsgCapture msgs;
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, transfers_of(20, 0x6067));
  EXPECT_EQ(mc_ccl_check_settled(&mc_, 2, &start, &settled), ERR_CAN_SDO_CLM_ERROR);
  EXPECT_EQ(settled, 0);
  // The failed window read skips the error read but not the closing write, and the error returned
  // is still that of the read.
  EXPECT_EQ(transfers(), "W20:21D6=0000 R20:6067 W20:21D6=0002");
  EXPECT_EQ(msgs.take(),
            "can_sdo_read2 called by mc_ccl_get_amplifier_position_window: "
            "err=ERR_CAN_SDO_CLM_ERROR, result=0, abortcode=08000000\n");

  // A loop that could not be opened is not closed either.
  sim_can::clear_logs();
  // Without a direction in the filter the abort hits the first access to the loop mode, which is
  // the opening write. The string below then ends there.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, transfers_of(20, 0x21D6));
  EXPECT_EQ(mc_ccl_check_settled(&mc_, 2, &start, &settled), ERR_CAN_SDO_CLM_ERROR);
  EXPECT_EQ(transfers(), "W20:21D6=0000");
  EXPECT_EQ(mc_ccl_check_settled(&mc_, 2, nullptr, &settled), ERR_INVALID_PARAM);
}

// Follows the flag through its life: set together with clearing the DMI, confirmed by a read,
// dropped when the DMI asks for a home, cleared by hand, and left alone when a transfer fails.
TEST_F(Ccl, HomeOkFollowsTheDmi) {
  MsgCapture msgs;
  sim_can::dmi_set_home_required(true);
  ASSERT_EQ(mc_ccl_set_home_ok(&mc_, 2, 1), NO_ERROR);
  EXPECT_EQ(mc_.axis[2].ccl_home_ok, 1);
  EXPECT_EQ(sim_can::dmi_home_required_clears(), 1);
  EXPECT_EQ(sim_can::dmi_status(), 0u);

  std::uint8_t ok = 9;
  sim_can::clear_logs();
  ASSERT_EQ(mc_ccl_get_home_ok(&mc_, 2, &ok), NO_ERROR);
  EXPECT_EQ(ok, 1);
  // Node 48 is the DMI. One read of its status is enough while the flag is set.
  EXPECT_EQ(transfers(), "R48:1002");

  // Once the DMI wants a home, the flag is cleared and the DMI is not asked again.
  sim_can::dmi_set_home_required(true);
  ok = 9;
  ASSERT_EQ(mc_ccl_get_home_ok(&mc_, 2, &ok), NO_ERROR);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(mc_.axis[2].ccl_home_ok, 0);
  // The DMI no longer asks for a home, yet the answer must stay 0: the flag does not come back by
  // itself, it has to be set again.
  sim_can::dmi_set_home_required(false);
  sim_can::clear_logs();
  ok = 9;
  ASSERT_EQ(mc_ccl_get_home_ok(&mc_, 2, &ok), NO_ERROR);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(transfers(), "");

  // Clearing the flag needs nothing of the DMI.
  mc_.axis[2].ccl_home_ok = 1;
  ASSERT_EQ(mc_ccl_set_home_ok(&mc_, 2, 0), NO_ERROR);
  EXPECT_EQ(mc_.axis[2].ccl_home_ok, 0);
  EXPECT_EQ(transfers(), "");
  EXPECT_EQ(msgs.take(), "");

  // Failures keep the flag as it was and are reported by name.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 2, transfers_of(48));
  // The first of the two aborts meets the write that clears the DMI's state. The flag is 0 at this
  // point and must not rise, so it may only be set after the DMI has accepted the write.
  EXPECT_EQ(mc_ccl_set_home_ok(&mc_, 2, 1), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(mc_.axis[2].ccl_home_ok, 0);
  // Raised by hand so that the second abort, which meets the read, can be seen to leave it
  // standing, although the answer given is 0.
  mc_.axis[2].ccl_home_ok = 1;
  ok = 9;
  EXPECT_EQ(mc_ccl_get_home_ok(&mc_, 2, &ok), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(mc_.axis[2].ccl_home_ok, 1);
  EXPECT_EQ(unstamped(msgs.take()),
            "can_sdo_write2 called by can_dmi_reset_home_required: err=ERR_CAN_SDO_DMI_ERROR, "
            "result=0, abortcode=08000000\n"
            "mc_ccl_set_home_ok: ERR_CAN_SDO_DMI_ERROR\n"
            "can_sdo_read2 called by can_dmi_read_home_required: err=ERR_CAN_SDO_DMI_ERROR, "
            "result=0, abortcode=08000000\n"
            "mc_ccl_get_home_ok: ERR_CAN_SDO_DMI_ERROR\n");
}

TEST_F(Ccl, InitClearsTheDmiAndTheAmplifierThenClosesTheLoop) {
  // A busy count of -1 stands for a DMI that never becomes ready. In the rows that fail,
  // loop_writes is empty: the loop may not be closed on a DMI error or an amplifier fault that
  // stays.
  struct {
    const char* what;
    bool dmi_error, dmi_clears;
    int dmi_busy;
    bool amp_fault, amp_sticks;
    err_code_t result;
    int dmi_resets;
    std::vector<std::uint16_t> loop_writes;
  } cases[] = {
      {"all well", false, true, 0, false, false, NO_ERROR, 0, {2}},
      {"DMI error cleared", true, true, 3, false, false, NO_ERROR, 1, {2}},
      {"DMI error stays", true, false, 0, false, false, ERR_MC_CAN_CLOSED_LOOP_DMI_INIT, 1, {}},
      {"DMI never ready", true, true, -1, false, false, ERR_HW_FAIL, 1, {}},
      {"amplifier fault cleared", false, true, 0, true, false, NO_ERROR, 0, {2}},
      {"amplifier fault stays", false, true, 0, true, true, ERR_MC_CAN_CLOSED_LOOP_AMP_INIT, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The DMI and the amplifier are added again for each row, since the numbers of resets and loop
    // writes expected below are those of a single row.
    sim_can::add_dmi();
    sim_can::dmi_set_error(c.dmi_error);
    sim_can::dmi_script_reset(c.dmi_busy, c.dmi_clears);
    sim_can::add_amplifier(20);
    sim_can::amp_set_fault(20, c.amp_fault);
    sim_can::amp_fault_sticks(20, c.amp_sticks);
    MsgCapture msgs;
    EXPECT_EQ(mc_ccl_init(&mc_, 2), c.result);
    EXPECT_EQ(sim_can::dmi_resets(), c.dmi_resets);
    // One attempt and no more: a fault that stays is not reset a second time.
    EXPECT_EQ(sim_can::amp_fault_resets(20), c.amp_fault ? 1 : 0);
    EXPECT_EQ(sim_can::amp_loop_writes(20), c.loop_writes);
    // Lines about the DMI not being ready are taken out, so the comparison is left with the line
    // of mc_ccl_init itself.
    std::string text = std::regex_replace(msgs.text(), std::regex(".*not ready.*\n"), "");
    EXPECT_EQ(text, c.result == NO_ERROR
                        ? std::string()
                        : std::string("mc_ccl_init failed: ") + err_name(c.result) + "\n");
  }
  MsgCapture msgs;
  mc_.axis[2].can_closed_loop = 0;
  EXPECT_EQ(mc_ccl_init(&mc_, 2), ERR_INTERNAL_QS);
  EXPECT_EQ(msgs.text(),
            "mc_ccl_init: mci->axis[axis].can_closed_loop == FALSE\n"
            "mc_ccl_init failed: ERR_INTERNAL_QS\n");
}

}  // namespace
