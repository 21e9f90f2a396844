/*
 * Runs the CAN node accessors and the operations built on them against a simulated bridge, and
 * checks the result code, the exact SDO transfers, the printed text and the elapsed virtual time.
 * The CanNodes fixture rebuilds the simulated bus and one shared system record for each test. A
 * test arms a fault or scripts a motor, makes its call, then reads the simulator's logs and object
 * values. Reading the transfer log also empties it, so the order of those reads decides what a
 * later check covers. The table tests tear the fixture down and set it up again between rows,
 * because armed faults, motor scripts and written values would otherwise reach the next row.
 */
#include "instrument/can/can_nodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_agc_testing.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/sleep_mode.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"
#include "tests/support/msg_capture.h"
#include "tests/support/timeline.h"
#include "tests/support/virtual_time.h"

namespace {

// Nanoseconds in a millisecond: plat_monotonic_ns() differences are compared with multiples of
// this, so four checks of 250 ms must come out as exactly 4 * 250 * MS.
constexpr std::int64_t MS = 1000000;

// Removes each "YYYY-MM-DD hh:mm:ss " stamp, with its trailing space, so that the node messages
// can be compared as whole strings. Text without a stamp comes back unchanged.
std::string unstamped(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "");
}

// Counts the sleep-timer restarts signalled through count_sleep_reset, which SetUp installs. It is
// zeroed there too, so a test can compare it with absolute numbers.
int g_sleep_resets = 0;
void count_sleep_reset() { ++g_sleep_resets; }

int g_abort_after = -1;  // the abort check answers "give up" from its n-th call on
int g_abort_calls = 0;
// The counter goes up on every call, whatever the answer. With g_abort_after at 4, calls 1 to 4
// answer "go on" and the fifth gives up; at 0 the very first call gives up; at -1 the second
// condition is false, so the answer is never "give up".
int abort_after_n(void*) { return ++g_abort_calls > g_abort_after && g_abort_after >= 0; }

// A LORR CAN system (type 23) with every instrument node on a connected bridge and present in
// the record, in virtual time. Every test ends with the bridge free of violations.
class CanNodes : public VirtualTimeTest {
 protected:
  // The order matters: the simulator is reset before nodes are added, the record gets its defaults
  // before the fields below are set, and canInfo is allocated before the product id is written
  // through it. The table tests also call this directly, so it must not rely on being run once per
  // test.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_led(0x00001234);
    sim_can::add_brush_motor(CAN_BRMOTOR_PRODUCT_D5, 5, 6);
    for (std::uint8_t node : {64, 66, 68, 70}) sim_can::add_dmd(node);
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
    sip_->lastZoomDdVel = 0;  // run-time state the defaults keep: no test inherits another's
    sip_->sysType = SYS_LORRCAN;
    sip_->instrBdType = BD_CAN;
    sip_->ringSpot = 1;
    for (int i : {CAN_PRESENT_ZOOM_DD, CAN_PRESENT_RING_SPOT_DD, CAN_PRESENT_FOCUS_NDW,
                  CAN_PRESENT_AUX_MOTOR, CAN_PRESENT_BRUSH_MOTOR}) {
      sip_->nodePresent[i] = 1;
    }
    // A failed ASSERT returns from SetUp here, which keeps the next line from writing through a
    // canInfo that was not allocated.
    ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
    sip_->canInfo->brMotorProductId = static_cast<std::int32_t>(CAN_BRMOTOR_PRODUCT_D5);
    g_sleep_resets = 0;
    sleep_mode_set_reset_signal(count_sleep_reset);
    g_abort_after = -1;
    g_abort_calls = 0;
    u_host_hooks.abort_check = abort_after_n;
  }
  // The hooks and the sleep signal go back first, so the deregistration no longer runs with the
  // test's abort check or counter. The violations are read after the deregistration, so they
  // include what it causes on the bus, and before the simulator is reset. The record is shared, so
  // it is freed and set to defaults last.
  void TearDown() override {
    u_host_hooks = saved_hooks_;
    sleep_mode_set_reset_signal(nullptr);
    if (registered_) {
      EXPECT_EQ(can_register_events(sip_, 0), NO_ERROR);
      // The flag has to be cleared because the homing test goes through SetUp and TearDown several
      // times on one fixture object; a stale true would deregister events that the next round
      // never registered.
      registered_ = false;
    }
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    can_events_clear_for_tests();
    can_info_free(sip_);
    sb_set_defaults(sip_);
  }
  // The ASSERT leaves only this helper, not the calling test. On failure registered_ stays false,
  // so TearDown does not deregister what was never registered.
  void register_events() {
    ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
    registered_ = true;
  }
  // The transfers since the last call, as "R|W node index/sub bytes".
  static std::vector<std::string> transfers() {
    // Builds the list and then clears the log, so each call covers only what was sent since the
    // one before. Tests also call it and drop the result, to discard their own preparation. The
    // current log read by dmd_currents is separate: the ring/spot move test still expects the
    // earlier -1000 after several calls of this.
    std::vector<std::string> out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %d %04X/%d %d", e.write ? "W" : "R", e.node, e.index,
                    e.sub, e.byte_count);
      out.push_back(text);
    }
    sim_can::clear_logs();
    return out;
  }

  // An entry of the global sysInfo table, not a private copy: what a test changes in it outlives
  // the test unless SetUp or TearDown puts it back.
  sys_info_t* sip_ = &sysInfo[2];
  // Kept from before the first SetUp: the table tests set up again for each case.
  u_host_hooks_t saved_hooks_ = u_host_hooks;
  // True only while the CAN events are registered for the record; it tells TearDown whether there
  // is something to undo.
  bool registered_ = false;
};

// ---- Per-node wrappers ----------------------------------------------------------------------

struct wrapper_case {
  // One row for each wrapper. The name must match the function's own name, since it is looked for
  // in the printed messages, and `present` is the index into nodePresent that the wrapper has to
  // check before it sends anything.
  const char* name;
  std::uint8_t node;
  int present;
  err_code_t code;  // for an SDO abort
  std::function<err_code_t(sys_info_t*)> call;
  const char* transfer;  // the one transfer of a good call (the first one for the current)
};

// The node's wording in the "not available" message. The default stands for node 64, the only
// other node in the table, so a row for a further node needs its own case here.
const char* node_text(std::uint8_t node) {
  switch (node) {
    case 68:
      return "Ring-of-Fire and Diffuser Disk";
    case 70:
      return "Zoom and Diffuser Disk";
    default:
      return "Focus and ND Wheel";
  }
}

// The arguments are all within range, so that a refusal in the test can come only from the node,
// the board or an injected fault. Transfers read as direction, node, object index in hex, subindex
// and byte count: the float velocity is "W 70 2004/0 4". The current write is listed by its
// max-current read, which goes out before the current itself.
std::vector<wrapper_case> wrapper_cases() {
  return {
      {"can_read_rs_dd_control", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_rs_dd_control(s, &v);
       },
       "R 68 2000/0 1"},
      {"can_write_rs_dd_control", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) { return can_write_rs_dd_control(s, 1); }, "W 68 2000/0 1"},
      {"can_write_rs_dd_mode", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) { return can_write_rs_dd_mode(s, 1); }, "W 68 2002/0 1"},
      {"can_read_rs_status", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_rs_status(s, &v);
       },
       "R 68 2021/0 1"},
      {"can_write_rs_current", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) { return can_write_rs_current(s, 300); }, "R 68 2036/0 2"},
      {"can_read_rs_maxCurrent", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) {
         std::uint16_t v;
         return can_read_rs_maxCurrent(s, &v);
       },
       "R 68 2036/0 2"},
      {"can_read_rs_position", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_rs_position(s, &v);
       },
       "R 68 2047/0 1"},
      {"can_read_rs_keypress_mode", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_rs_keypress_mode(s, &v);
       },
       "R 68 2044/8 1"},
      {"can_write_rs_keypress_mode", 68, CAN_PRESENT_RING_SPOT_DD, ERR_CAN_SDO_ROF_ERROR,
       [](sys_info_t* s) { return can_write_rs_keypress_mode(s, 2); }, "W 68 2044/8 1"},
      {"can_read_zoom_dd_control", 70, CAN_PRESENT_ZOOM_DD, ERR_CAN_SDO_ZOOM_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_zoom_dd_control(s, &v);
       },
       "R 70 2000/0 1"},
      {"can_write_zoom_dd_control", 70, CAN_PRESENT_ZOOM_DD, ERR_CAN_SDO_ZOOM_ERROR,
       [](sys_info_t* s) { return can_write_zoom_dd_control(s, 1); }, "W 70 2000/0 1"},
      {"can_write_zoom_dd_mode", 70, CAN_PRESENT_ZOOM_DD, ERR_CAN_SDO_ZOOM_ERROR,
       [](sys_info_t* s) { return can_write_zoom_dd_mode(s, 4); }, "W 70 2002/0 1"},
      {"can_write_zoom_dd_targetVel", 70, CAN_PRESENT_ZOOM_DD, ERR_CAN_SDO_ZOOM_ERROR,
       [](sys_info_t* s) { return can_write_zoom_dd_targetVel(s, 51.0f); }, "W 70 2004/0 4"},
      {"can_read_zoom_keypress_mode", 70, CAN_PRESENT_ZOOM_DD, ERR_CAN_SDO_ZOOM_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_zoom_keypress_mode(s, &v);
       },
       "R 70 2044/8 1"},
      {"can_write_zoom_keypress_mode", 70, CAN_PRESENT_ZOOM_DD, ERR_CAN_SDO_ZOOM_ERROR,
       [](sys_info_t* s) { return can_write_zoom_keypress_mode(s, 1); }, "W 70 2044/8 1"},
      {"can_read_ndw_llcLevel", 64, CAN_PRESENT_FOCUS_NDW, ERR_CAN_SDO_NDW_ERROR,
       [](sys_info_t* s) {
         std::uint16_t v;
         return can_read_ndw_llcLevel(s, &v, 1);
       },
       "R 64 2028/0 2"},
      {"can_write_ndw_llcLevel", 64, CAN_PRESENT_FOCUS_NDW, ERR_CAN_SDO_NDW_ERROR,
       [](sys_info_t* s) { return can_write_ndw_llcLevel(s, 1200, 1); }, "W 64 2028/0 2"},
      {"can_read_focus_keypress_mode", 64, CAN_PRESENT_FOCUS_NDW, ERR_CAN_SDO_FZM_ERROR,
       [](sys_info_t* s) {
         std::uint8_t v;
         return can_read_focus_keypress_mode(s, &v);
       },
       "R 64 2044/8 1"},
      {"can_write_focus_keypress_mode", 64, CAN_PRESENT_FOCUS_NDW, ERR_CAN_SDO_FZM_ERROR,
       [](sys_info_t* s) { return can_write_focus_keypress_mode(s, 3); }, "W 64 2044/8 1"},
  };
}

// Takes each wrapper through five situations in turn: good call, SDO abort, absent node, board
// that is not CAN, and a library failure. Each block restores the flag or board type it changed,
// because the next one needs a wrapper that would otherwise succeed.
TEST_F(CanNodes, EveryWrapperChecksItsNodeAndReportsItsOwnCode) {
  for (const wrapper_case& c : wrapper_cases()) {
    SCOPED_TRACE(c.name);
    transfers();
    {  // good
      MsgCapture msgs;
      EXPECT_EQ(c.call(sip_), NO_ERROR);
      // Only the first transfer is compared, since the current write makes two. If nothing was
      // sent, at() throws and the test fails instead of reading past the end.
      EXPECT_EQ(transfers().at(0), c.transfer);
      EXPECT_EQ(msgs.text(), "");
    }
    {  // SDO abort: the node's code, under the wrapper's name
      MsgCapture msgs;
      // The abort is tied to the node's own transfers, so it cannot be used up by traffic of
      // another node.
      sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(c.node));
      EXPECT_EQ(c.call(sip_), c.code);
      EXPECT_NE(unstamped(msgs.text())
                    .find(std::string(" called by ") + c.name + ": err=" + err_name(c.code) + ","),
                std::string::npos)
          << msgs.text();
    }
    {  // absent: message, 76, nothing sent
      // Drops the aborted transfer of the block above; without this the empty list expected below
      // would contain it.
      transfers();
      sip_->nodePresent[c.present] = 0;
      MsgCapture msgs;
      EXPECT_EQ(c.call(sip_), ERR_CAN_NODE_NOT_AVAIL);
      EXPECT_EQ(unstamped(msgs.text()),
                std::string(c.name) + ": CAN " + node_text(c.node) + " node is not available\n");
      EXPECT_EQ(transfers(), std::vector<std::string>{});
      sip_->nodePresent[c.present] = 1;
    }
    {  // board not CAN: nothing sent
      sip_->instrBdType = BD_LORR;
      EXPECT_EQ(c.call(sip_), ERR_INVALID_PARAM);
      EXPECT_EQ(transfers(), std::vector<std::string>{});
      sip_->instrBdType = BD_CAN;
    }
    {  // a library failure is passed on as it is
      MsgCapture msgs;
      // A row either reads or writes first, so both faults are armed and the call meets the one
      // that fits. The other stays armed, which is why the bus is rebuilt after each row.
      sim_can::fail_next(sim_can::call::sdo_read, CAN_RESULT_NOT_CONNECTED);
      sim_can::fail_next(sim_can::call::sdo_write, CAN_RESULT_NOT_CONNECTED);
      EXPECT_EQ(c.call(sip_), ERR_CAN_NOT_CONNECTED);
    }
    // The unused fault and the values written go with a fresh bus.
    TearDown();
    // Also leaves a complete fixture after the last row, which the framework's own TearDown then
    // takes apart.
    SetUp();
  }
}

// The values lie just outside each range: 9.9 and 10000.5 for a velocity of 10 to 10000, 1001 and
// -1 for a current limit of 0 to 1000. The second half writes the upper bounds themselves, to show
// that they belong to the range.
TEST_F(CanNodes, ValuesOutOfRangeAreRefusedBeforeAnyTransfer) {
  MsgCapture msgs;
  EXPECT_EQ(can_write_rs_dd_mode(sip_, 5), ERR_INVALID_PARAM);
  EXPECT_EQ(can_write_zoom_dd_mode(sip_, -1), ERR_INVALID_PARAM);
  EXPECT_EQ(can_write_dmd_motor1_mode(sip_, 66, 7), ERR_INVALID_PARAM);
  // The message carries the name of the function that was called, also when a wrapper passes the
  // mode on. take() empties the capture, so the later empty-text check shows that velocity and LED
  // refusals print nothing.
  EXPECT_EQ(msgs.take(),
            "can_write_rs_dd_mode: invalid mode=5\ncan_write_zoom_dd_mode: invalid mode=-1\n"
            "can_write_dmd_motor1_mode: invalid mode=7\n");
  for (float vel : {9.9f, 10000.5f}) {
    EXPECT_EQ(can_write_zoom_dd_targetVel(sip_, vel), ERR_INVALID_PARAM);
    EXPECT_EQ(can_write_dmd_motor1_targetVel(sip_, 68, vel), ERR_INVALID_PARAM);
  }
  // A refused velocity must not be remembered: the field still has the 0 from SetUp, and changes
  // only with the accepted write further down.
  EXPECT_EQ(sip_->lastZoomDdVel, 0.0f);
  EXPECT_EQ(can_write_llc_avgcurlmt(sip_, 1001), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_llc_avgcurlmt(sip_, -1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_llc_fwdvlt(sip_, 10001), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_llc_pwmfreq(sip_, 1000001), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_llc_pwmfreq(sip_, -1), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(transfers(), std::vector<std::string>{});
  EXPECT_EQ(msgs.text(), "");
  // The bounds themselves are taken.
  EXPECT_EQ(can_write_zoom_dd_targetVel(sip_, 10000.0f), NO_ERROR);
  EXPECT_EQ(sip_->lastZoomDdVel, 10000.0f);
  EXPECT_EQ(can_write_llc_avgcurlmt(sip_, 1000), NO_ERROR);
  EXPECT_EQ(can_write_llc_fwdvlt(sip_, 10000), NO_ERROR);
  EXPECT_EQ(can_write_llc_pwmfreq(sip_, 1000000), NO_ERROR);
  // The value is read back from the simulated node, which shows that the full 32-bit number
  // arrived; 1000000 would not fit in 16 bits.
  EXPECT_EQ(sim_can::value_u32(61, 0x2006, 0), 1000000u);
}

// A null name keeps the check silent but does not change its result, so a caller can test for the
// node without printing.
TEST_F(CanNodes, FocusNodeCheckPrintsOnlyWithAName) {
  EXPECT_EQ(can_check_focus_ndw_node(sip_, "x"), NO_ERROR);
  sip_->nodePresent[CAN_PRESENT_FOCUS_NDW] = 0;
  MsgCapture msgs;
  EXPECT_EQ(can_check_focus_ndw_node(sip_, nullptr), ERR_CAN_NODE_NOT_AVAIL);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(can_check_focus_ndw_node(sip_, "caller"), ERR_CAN_NODE_NOT_AVAIL);
  EXPECT_EQ(unstamped(msgs.text()), "caller: CAN Focus and ND Wheel node is not available\n");
}

// ---- Generic accessors, LED and brush motor --------------------------------------------------

TEST_F(CanNodes, GenericAccessorsUseTheExactObjectsAndTheGenericCode) {
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  EXPECT_EQ(can_write_dmd_motor1_control(sip_, 66, 1), NO_ERROR);
  EXPECT_EQ(can_read_dmd_motor1_control(sip_, 66, &b), NO_ERROR);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(can_write_dmd_motor1_mode(sip_, 66, 4), NO_ERROR);
  EXPECT_EQ(can_write_dmd_motor1_targetVel(sip_, 66, 29.5f), NO_ERROR);
  EXPECT_EQ(sim_can::value_f32(66, 0x2004, 0), 29.5f);
  EXPECT_EQ(can_write_dmd_motor2_control(sip_, 66, 0), NO_ERROR);
  EXPECT_EQ(can_read_dmd_motor2_status(sip_, 66, &b), NO_ERROR);
  EXPECT_EQ(can_write_dmd_motor2_llcLevel(sip_, 66, 0x1234, 1), NO_ERROR);
  // 0x1234 with all 16 bits flipped is 0xEDCB. Reading with invert gives 0x1234 back, and reading
  // without it shows the raw wire value, so a level must be read with the same flag it was written
  // with.
  EXPECT_EQ(sim_can::value_u16(66, 0x2028, 0), 0xEDCB);  // inverted on the wire
  EXPECT_EQ(can_read_dmd_motor2_llcLevel(sip_, 66, &w, 1), NO_ERROR);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(can_read_dmd_motor2_llcLevel(sip_, 66, &w, 0), NO_ERROR);
  EXPECT_EQ(w, 0xEDCB);
  EXPECT_EQ(can_read_dmd_motor2_maxCurrent(sip_, 66, &w), NO_ERROR);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(can_read_dmd_motor2_position(sip_, 66, &b), NO_ERROR);
  EXPECT_EQ(can_write_dmd_keypress_mode(sip_, 66, 3), NO_ERROR);
  EXPECT_EQ(can_read_dmd_keypress_mode(sip_, 66, &b), NO_ERROR);
  EXPECT_EQ(b, 3);
  // One call, two transfers: the max current is read from 2036 first, then -700 goes to 2034 with
  // its sign kept.
  EXPECT_EQ(can_write_dmd_motor2_current(sip_, 66, -700), NO_ERROR);
  EXPECT_EQ(transfers(), (std::vector<std::string>{
                             "W 66 2000/0 1", "R 66 2000/0 1", "W 66 2002/0 1", "W 66 2004/0 4",
                             "W 66 2020/0 1", "R 66 2021/0 1", "W 66 2028/0 2", "R 66 2028/0 2",
                             "R 66 2028/0 2", "R 66 2036/0 2", "R 66 2047/0 1", "W 66 2044/8 1",
                             "R 66 2044/8 1", "R 66 2036/0 2", "W 66 2034/0 2"}));
  EXPECT_EQ(sim_can::dmd_currents(66), std::vector<std::int16_t>{-700});
  // An abort is the generic code; a failed max-current read writes no current.
  MsgCapture msgs;
  // The abort is limited to object 2036 of this node, so it hits the max-current read. The
  // transfer list then holds that read alone, with no write to 2034: a motor whose limit could not
  // be read is not driven.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(66, 0x2036));
  EXPECT_EQ(can_write_dmd_motor2_current(sip_, 66, 700), ERR_CAN_SDO_DMD_ERROR);
  EXPECT_EQ(transfers(), std::vector<std::string>{"R 66 2036/0 2"});
  sip_->instrBdType = BD_TARN;
  EXPECT_EQ(can_read_dmd_motor2_status(sip_, 66, &b), ERR_INVALID_PARAM);
  EXPECT_EQ(transfers(), std::vector<std::string>{});
}

TEST_F(CanNodes, LedAndBrushMotorChecksComeBeforeAnyTransfer) {
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  std::int32_t zoom = 0;
  std::int32_t all[CAN_ZOOM_CHANGERS] = {};
  // Turret and zoom types are valid here, so ERR_WRONG_INSTR_BOARD can come only from the board
  // check. The current limit of 2000 in the list is out of range as well, and still gives the
  // board error: the board is checked before the value.
  sip_->turretType = 1;
  sip_->zoomType = 2;
  sip_->instrBdType = BD_LORR;
  const std::vector<std::function<err_code_t()>> calls = {
      [&] { return can_write_led_setup(sip_, 1); },
      [&] { return can_write_llc(sip_, 1, 0); },
      [&] { return can_read_llc(sip_, &w, 0); },
      [&] { return can_write_llc_avgcurlmt(sip_, 2000); },
      [&] { return can_write_llc_fwdvlt(sip_, 1); },
      [&] { return can_write_llc_pwmfreq(sip_, 1); },
      [&] { return can_read_turret(sip_, &b); },
      [&] { return can_read_turret_status(sip_, &b); },
      [&] { return can_read_zoom(sip_, &zoom); },
      [&] { return can_read_all_zoom(sip_, all); },
      [&] { return can_get_brmtr_config(sip_); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), ERR_WRONG_INSTR_BOARD);
  // With the board accepted again, the turret and zoom types are what refuses the calls. The empty
  // transfer list below covers these refusals and the board ones together.
  sip_->instrBdType = BD_CAN;
  sip_->turretType = 0;
  EXPECT_EQ(can_read_turret(sip_, &b), ERR_MOTORIZED_OR_ENCODED_TURRET_NOT_AVAILABLE);
  EXPECT_EQ(can_read_turret_status(sip_, &b), ERR_MOTORIZED_OR_ENCODED_TURRET_NOT_AVAILABLE);
  sip_->zoomType = 0;
  EXPECT_EQ(can_read_zoom(sip_, &zoom), ERR_ZOOM_NOT_AVAILABLE);
  EXPECT_EQ(can_read_all_zoom(sip_, all), ERR_ZOOM_NOT_AVAILABLE);
  EXPECT_EQ(transfers(), std::vector<std::string>{});
  MsgCapture msgs;
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(61));
  EXPECT_EQ(can_write_llc(sip_, 5, 0), ERR_CAN_SDO_LED_ERROR);
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(63));
  EXPECT_EQ(can_get_brmtr_config(sip_), ERR_CAN_SDO_BRMOTOR_ERROR);
}

TEST_F(CanNodes, LedAndBrushMotorReadAndWriteTheirObjects) {
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  EXPECT_EQ(can_write_led_setup(sip_, 0x05), NO_ERROR);
  EXPECT_EQ(can_write_llc(sip_, 0x00FF, 1), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(61, 0x2001, 0), 0xFF00);
  EXPECT_EQ(can_read_llc(sip_, &w, 1), NO_ERROR);
  EXPECT_EQ(w, 0x00FF);
  EXPECT_EQ(can_write_llc_pwmfreq(sip_, 20000), NO_ERROR);
  sip_->turretType = 2;
  // The simulated turret stands at 4 with its position known, so the status reads 0x80, bit 7,
  // while the position comes from a separate object as a plain 4.
  sim_can::brmtr_set_turret(4, true);
  EXPECT_EQ(can_read_turret_status(sip_, &b), NO_ERROR);
  EXPECT_EQ(b, 0x80);
  EXPECT_EQ(can_read_turret(sip_, &b), NO_ERROR);
  EXPECT_EQ(b, 4);
  // Both counts are zeroed first, so the 5 and 6 below must come from the node. They are the
  // numbers SetUp gave the brush motor, and both arrive in a single 2-byte read of 2020/1.
  sip_->zoomPositions = 0;
  sip_->turretPositions = 0;
  EXPECT_EQ(can_get_brmtr_config(sip_), NO_ERROR);
  EXPECT_EQ(sip_->zoomPositions, 5);
  EXPECT_EQ(sip_->turretPositions, 6);
  EXPECT_EQ(transfers(), (std::vector<std::string>{
                             "W 61 2000/0 1", "W 61 2001/0 2", "R 61 2001/0 2", "W 61 2006/0 4",
                             "R 63 2001/0 1", "R 63 2002/0 1", "R 63 2020/1 2"}));
}

// One zoom read: the inputs, and then the position, the result and the decoder's remembered code
// afterwards. A lastBefore of 255 means that no code is known yet, and -9 in `out` means that the
// call left the caller's variable alone.
struct zoom_case {
  std::int32_t zoomType;
  std::uint32_t product;
  std::uint8_t code;
  std::uint8_t lastBefore;
  std::int32_t out;
  err_code_t result;
  std::uint8_t lastAfter;
};

TEST_F(CanNodes, ZoomPositionFollowsTypeAndProduct) {
  constexpr std::uint32_t D5 = CAN_BRMOTOR_PRODUCT_D5;
  constexpr std::uint32_t D7 = CAN_BRMOTOR_PRODUCT_D7;
  const zoom_case cases[] = {
      {1, D7, 3, 255, 4, NO_ERROR, 4},  // mapped, seeds the decoder
      {1, D7, 1, 2, 6, NO_ERROR, 2},    // a code already known stays
      {1, D7, 7, 255, 7, NO_ERROR, 7},
      {1, D7, 8, 255, 0, ERR_PARAM_OUT_OF_RANGE, 255},
      {2, D7, 3, 255, -9, NO_ERROR, 255},  // motorized D7: out untouched
      {1, D5, 3, 255, 3, NO_ERROR, 255},   // the code itself
      {2, D5, 5, 255, 5, NO_ERROR, 255},
      {2, D5, 15, 255, -2, NO_ERROR, 255},  // between positions
      {1, 0x1111, 3, 255, -9, NO_ERROR, 255},
  };
  for (const zoom_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.zoomType << " " << std::hex << c.product << " " << int{c.code});
    sip_->zoomType = c.zoomType;
    sip_->canInfo->brMotorProductId = static_cast<std::int32_t>(c.product);
    // The decoder is global and keeps its code from one row to the next, so each row sets its own
    // starting value. In the first row code 3 maps to 4 and replaces 255; in the second, code 1
    // maps to 6 but the known 2 stays.
    can_event_decoder.lastZoomCode = c.lastBefore;
    sim_can::brmtr_set_zoom_code(c.code);
    std::int32_t out = -9;
    EXPECT_EQ(can_read_zoom(sip_, &out), c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(can_event_decoder.lastZoomCode.load(), c.lastAfter);
  }
  // Each of the rows costs exactly one read of 2012, including those that end in an error or leave
  // `out` untouched: the code is fetched before the type and product decide what it means.
  EXPECT_EQ(transfers(), std::vector<std::string>(std::size(cases), "R 63 2012/0 1"));
}

TEST_F(CanNodes, AllZoomPositionsFillTheCountedEntries) {
  // The nines show which entries are written. With four positions counted, code 15 becomes -2, and
  // the last two entries also become -2 although the node holds 5 and 6 for them.
  std::int32_t all[CAN_ZOOM_CHANGERS] = {9, 9, 9, 9, 9, 9};
  sip_->zoomType = 2;
  sip_->zoomPositions = 4;
  sim_can::brmtr_set_zoom_codes({1, 15, 3, 4, 5, 6});
  EXPECT_EQ(can_read_all_zoom(sip_, all), NO_ERROR);
  EXPECT_EQ(std::vector<std::int32_t>(all, all + 6),
            (std::vector<std::int32_t>{1, -2, 3, 4, -2, -2}));
  EXPECT_EQ(transfers(), std::vector<std::string>{"R 63 2015/0 6"});
  // A count of 40 must be held to the six entries of the array; the last one now gets its real
  // code 6 and nothing is written past it.
  sip_->zoomPositions = 40;  // more than there are changers
  EXPECT_EQ(can_read_all_zoom(sip_, all), NO_ERROR);
  EXPECT_EQ(all[5], 6);
  sip_->zoomType = 1;
  sip_->canInfo->brMotorProductId = static_cast<std::int32_t>(CAN_BRMOTOR_PRODUCT_D7);
  EXPECT_EQ(can_read_all_zoom(sip_, all), ERR_INVALID_PARAM);
  MsgCapture msgs;
  sip_->zoomType = 2;
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(63));
  EXPECT_EQ(can_read_all_zoom(sip_, all), ERR_CAN_SDO_BRMOTOR_ERROR);
  // After a failed read no old position survives: the last entry, which was 6 a few lines earlier,
  // is -2 like the others.
  EXPECT_EQ(std::vector<std::int32_t>(all, all + 6), std::vector<std::int32_t>(6, -2));
}

// ---- Operations -------------------------------------------------------------------------------

TEST_F(CanNodes, LightRangeWritesLimitThenVoltageAndSkipsZeros) {
  llc_info_t& light = sip_->llc[1];
  sip_->curLight = 1;
  light.ledLimits[0] = {700, 3300};
  light.ledLimits[1] = {0, 3900};
  // Range -1 is neither 0 nor 1, so the fallback pair 1000 and 4500 goes out, whatever limits the
  // current light has.
  EXPECT_EQ(can_set_llc_range(sip_, -1), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(61, 0x2002, 0), 1000);
  EXPECT_EQ(sim_can::value_u16(61, 0x2004, 0), 4500);
  EXPECT_EQ(can_set_llc_range(sip_, 0), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(61, 0x2002, 0), 700);
  EXPECT_EQ(can_set_llc_range(sip_, 1), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(61, 0x2004, 0), 3900);
  // Two writes for the fallback, two for range 0, and a single one for range 1, whose zero limit
  // is skipped so that the node keeps its 700.
  EXPECT_EQ(transfers(),
            (std::vector<std::string>{"W 61 2002/0 2", "W 61 2004/0 2", "W 61 2002/0 2",
                                      "W 61 2004/0 2", "W 61 2004/0 2"}));
  // A limit of 2000 is over the maximum of 1000. It is refused before the voltage is tried, so
  // nothing goes out, and the message names the operation and not the accessor that refused.
  light.ledLimits[0] = {2000, 3300};
  MsgCapture msgs;
  EXPECT_EQ(can_set_llc_range(sip_, 0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.text(), "can_set_llc_range failed: ERR_PARAM_OUT_OF_RANGE\n");
  EXPECT_EQ(transfers(), std::vector<std::string>{});
}

// With a fraction of 0.85, the rates 25 and 30 are divided by it (25 gives 29.41), while 60 and 75
// are multiplied by it (60 gives 51). A rate of 100 gives 64 and not the 85 of the multiplication.
TEST_F(CanNodes, DiskTargetVelocityFromTheMeasurementMode) {
  sip_->maxCameraSel = 6;
  sip_->measModeIndex = 2;
  sip_->diffDiskFraction = 0.85f;
  struct {
    double rate;
    float vel;
  } cases[] = {{25, 25 / 0.85f}, {30, 30 / 0.85f}, {60, 51.0f}, {75, 63.75f}, {100, 64.0f}};
  for (const auto& c : cases) {
    sip_->modeDataRate[2] = c.rate;
    EXPECT_NEAR(can_dd_target_velocity(sip_), c.vel, 1e-4) << c.rate;
  }
  sip_->modeDataRate[2] = 25;
  EXPECT_NEAR(can_dd_target_velocity(sip_), 29.41f, 0.01f);
  // A given rate wins over the mode's: 42 is returned although the data rate is still 25. The -1
  // set next counts as not given, so the following checks reach the mode index again.
  sip_->diffDiskRate = 42.0f;
  EXPECT_EQ(can_dd_target_velocity(sip_), 42.0f);
  sip_->diffDiskRate = -1.0f;
  sip_->measModeIndex = 7;  // within maxCameraSel but past the tables
  sip_->maxCameraSel = 9;
  EXPECT_EQ(can_dd_target_velocity(sip_), 64.0f);
  sip_->measModeIndex = 3;
  sip_->maxCameraSel = 2;
  EXPECT_EQ(can_dd_target_velocity(sip_), 64.0f);
  EXPECT_EQ(can_dd_target_velocity(nullptr), 64.0f);
}

TEST_F(CanNodes, DiffuserDisksSwitchBitZeroOfEachPresentNode) {
  // The starting bytes have other bits set, to show that switching reads the control byte and
  // changes only bit 0: 0x06 becomes 0x07 and returns to 0x06, 0x10 becomes 0x11 and returns to
  // 0x10.
  ASSERT_EQ(can_write_rs_dd_control(sip_, 0x06), NO_ERROR);
  ASSERT_EQ(can_write_zoom_dd_control(sip_, 0x10), NO_ERROR);
  transfers();
  EXPECT_EQ(can_set_diffuser_disks(sip_, 1), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(70, 0x2000, 0), 0x11);
  EXPECT_EQ(sim_can::value_u8(68, 0x2000, 0), 0x07);
  EXPECT_EQ(can_set_diffuser_disks(sip_, 0), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(70, 0x2000, 0), 0x10);
  EXPECT_EQ(sim_can::value_u8(68, 0x2000, 0), 0x06);
  // Two switches, two nodes, and a read plus a write each make eight transfers.
  EXPECT_EQ(transfers().size(), 8u);
  // Node 68 is still marked present here; clearing ringSpot alone is enough to leave its disk out.
  sip_->ringSpot = 0;
  EXPECT_EQ(can_set_diffuser_disks(sip_, 1), NO_ERROR);
  EXPECT_EQ(transfers(), (std::vector<std::string>{"R 70 2000/0 1", "W 70 2000/0 1"}));
  sip_->ringSpot = 1;
  MsgCapture msgs;
  // The zoom node comes first. When its read is aborted, its code is returned and node 68 gets no
  // transfer, so the ring/spot disk keeps its state.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(70));
  EXPECT_EQ(can_set_diffuser_disks(sip_, 1), ERR_CAN_SDO_ZOOM_ERROR);
  EXPECT_EQ(transfers(), std::vector<std::string>{"R 70 2000/0 1"});
}

// The upper four bits start set and must stay so while the byte goes 0xF0, 0xF2, 0xF3, 0xF1, 0xF0.
// Clearing bit 1 at 0xF3 must leave bit 0 alone.
TEST(CanKeypressBits, SetAndClearOneBitOnly) {
  std::uint8_t m = 0xF0;
  can_keypress_set_bit1(&m, 1);
  EXPECT_EQ(m, 0xF2);
  can_keypress_set_bit0(&m, 1);
  EXPECT_EQ(m, 0xF3);
  can_keypress_set_bit1(&m, 0);
  EXPECT_EQ(m, 0xF1);
  can_keypress_set_bit0(&m, 0);
  EXPECT_EQ(m, 0xF0);
}

// ---- ND wheel -------------------------------------------------------------------------------

TEST_F(CanNodes, NdLevelWriteResetsTheStoppedEventAndSetsItAgainWhenRefused) {
  plat_event_t stopped = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, true, nullptr);
  ASSERT_NE(stopped, nullptr);
  register_events();
  EXPECT_EQ(can_write_ndw_llcLevel(sip_, 500, 0), NO_ERROR);
  EXPECT_EQ(plat_event_wait(stopped, 0), PLAT_WAIT_TIMED_OUT);  // reset before the write
  // Waits for the simulated reports to arrive before pumping them, so the check does not depend on
  // timing. The stopped event is set again by this pump and not by the write, which is why the
  // zero wait just above times out.
  sim_can::wait_delivered();
  can_events_pending(sip_);  // the wheel's moving and stopped reports
  EXPECT_EQ(plat_event_wait(stopped, 0), 0);
  {
    MsgCapture msgs;
    sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(64));
    // Reset by hand, so that finding the event set below can only be due to the refused write.
    // Without that, a light-level wait would hang on a move that never began.
    plat_event_reset(stopped);
    EXPECT_EQ(can_write_ndw_llcLevel(sip_, 600, 0), ERR_CAN_SDO_NDW_ERROR);
    EXPECT_EQ(plat_event_wait(stopped, 0), 0);  // no move will end: set again
  }
  plat_event_close(stopped);
}

TEST_F(CanNodes, NdLevelWriteOfTheGainThreadKeepsTheSleepTimer) {
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(can_write_ndw_llcLevel(sip_, 500, 1), NO_ERROR);
  EXPECT_EQ(g_sleep_resets, 1);
  // The thread does no gain work. It only waits on this event, so that can_agc_running() answers
  // true for as long as the test needs it.
  plat_event_t release = plat_event_create(true, false);
  plat_thread_t thread =
      plat_thread_start([release] { plat_event_wait(release, PLAT_WAIT_FOREVER); });
  can_agc_hold_thread_for_tests(thread);
  EXPECT_TRUE(can_agc_running());
  EXPECT_EQ(can_write_ndw_llcLevel(sip_, 501, 1), NO_ERROR);
  EXPECT_EQ(g_sleep_resets, 1);
  std::uint16_t level = 0;
  EXPECT_EQ(can_read_ndw_llcLevel(sip_, &level, 1), NO_ERROR);  // reads still restart it
  EXPECT_EQ(level, 501);
  EXPECT_EQ(g_sleep_resets, 2);
  // The order matters: the gain module lets go of the handle first, then the thread is released
  // and joined, and only then are the handles closed. The event goes last because the thread waits
  // on it.
  can_agc_hold_thread_for_tests(nullptr);
  plat_event_set(release);
  EXPECT_TRUE(plat_thread_join(thread, PLAT_WAIT_FOREVER));
  plat_thread_close(thread);
  plat_event_close(release);
}

// One homing run. By SDO the script alone decides when the search and the move end; by PDO the two
// times drive the node instead. In the script -1 means that the phase never ends by itself. A
// search value of 2 is seen as ended on the third poll, hence 300 ms in the failing row, and 5
// with a move value of 3 takes nine polls, 900 ms.
struct home_case {
  const char* name;
  int bySdo;
  sim_can::dmd_home_t script;
  std::int64_t end_search_ms;  // by PDO: when the node ends its search (0: never)
  std::int64_t end_move_ms;    // and its move (0: never)
  int abort_after;             // abort checks answered "go on" before "give up"; -1 never
  err_code_t result;
  std::string message;
  std::int64_t took_ms;
};

TEST_F(CanNodes, NdWheelHomingBySdoAndByPdo) {
  // A PDO report counts at the next 100 ms poll: a search ended at 1250 and a move ended at 2050
  // give 2100 ms in all. The timeout covers both phases together, so a search that succeeds early
  // followed by an endless move still stops at 10000 ms. With abort_after at 4, the fifth check
  // gives up after 400 ms.
  const home_case cases[] = {
      {"SDO: search ends after 5 polls", 1, {5, false, 3}, 0, 0, -1, NO_ERROR, "", 900},
      {"SDO: search never ends",
       1,
       {-1, false, 0},
       0,
       0,
       -1,
       ERR_CAN_NDW_HOME_ERROR,
       "can_home_ndw: timeout waiting for home search, time=10000 ms\n",
       10000},
      {"SDO: search fails",
       1,
       {2, true, 0},
       0,
       0,
       -1,
       ERR_CAN_NDW_HOME_ERROR,
       "can_home_ndw: llcHomeStatus=16\n",
       300},
      {"SDO: move never ends",
       1,
       {2, false, -1},
       0,
       0,
       -1,
       ERR_CAN_NDW_HOME_ERROR,
       "can_home_ndw: timeout waiting for move to initial position, time=10000 ms\n",
       10000},
      {"SDO: abort", 1, {-1, false, 0}, 0, 0, 4, ERR_TALLSHIP_ABORTED, "", 400},
      {"PDO: search and move end", 0, {-1, false, -1}, 1250, 2050, -1, NO_ERROR, "", 2100},
      {"PDO: search never ends",
       0,
       {-1, false, -1},
       0,
       0,
       -1,
       ERR_CAN_NDW_HOME_ERROR,
       "can_home_ndw: timeout waiting for home search, time=10000 ms\n",
       10000},
      {"PDO: search fails",
       0,
       {-1, true, -1},
       750,
       0,
       -1,
       ERR_CAN_NDW_HOME_ERROR,
       "can_home_ndw: llcHomeStatus=16\n",
       800},
      {"PDO: move never ends",
       0,
       {-1, false, -1},
       750,
       0,
       -1,
       ERR_CAN_NDW_HOME_ERROR,
       "can_home_ndw: timeout waiting for move to initial position, time=10000 ms\n",
       10000},
      {"PDO: abort while moving", 0, {-1, false, -1}, 750, 0, 20, ERR_TALLSHIP_ABORTED, "", 2000},
  };
  for (const home_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    register_events();
    sim_can::dmd_script_home(64, c.script);
    g_abort_after = c.abort_after;
    Timeline timeline;
    // A time of 0 adds no entry to the timeline, so that phase never ends and the call has to
    // reach its timeout or the abort.
    if (c.end_search_ms) timeline.at(c.end_search_ms * MS, [] { sim_can::dmd_end_home(64); });
    if (c.end_move_ms) timeline.at(c.end_move_ms * MS, [] { sim_can::dmd_end_move(64); });
    timeline.start();
    MsgCapture msgs;
    const std::int64_t start = plat_monotonic_ns();
    EXPECT_EQ(can_home_ndw(sip_, c.bySdo, 10000), c.result);
    EXPECT_EQ(plat_monotonic_ns() - start, c.took_ms * MS);
    EXPECT_EQ(msgs.text(), c.message);
    // The home command goes out exactly once in each row, also when the search fails, times out or
    // is given up: there is no retry.
    EXPECT_EQ(sim_can::dmd_home_commands(64), 1);
    // Joined before TearDown, because the timeline's actions work on the simulated node that
    // TearDown removes.
    timeline.join();
    // One poll per 100 ms: by SDO each is a status read, by PDO none is.
    EXPECT_EQ(sim_can::dmd_status_reads(64), c.bySdo ? c.took_ms / 100 : 0);
    TearDown();
  }
  // The loop's last TearDown has freed the record's canInfo and emptied the bus; this gives the
  // fixture's own TearDown a complete state to take down.
  SetUp();
}

TEST_F(CanNodes, NdWheelHomingWithoutTheNodeSendsNothing) {
  sip_->nodePresent[CAN_PRESENT_FOCUS_NDW] = 0;
  MsgCapture msgs;
  EXPECT_EQ(can_home_ndw(sip_, 1, 10000), ERR_CAN_NODE_NOT_AVAIL);
  EXPECT_EQ(unstamped(msgs.text()), "can_home_ndw: CAN Focus and ND Wheel node is not available\n");
  EXPECT_EQ(transfers(), std::vector<std::string>{});
}

// ---- Ring/spot and align/view ----------------------------------------------------------------

TEST_F(CanNodes, RingSpotAlreadyThereSendsNothing) {
  // The motor reports its end as 1 or 2, and 2 stands for ring/spot position 1. As that is where
  // it should go, the single position read settles the call: the keypress mode is not touched and
  // no current is sent.
  sim_can::dmd_set_position(68, 2);
  transfers();
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), NO_ERROR);
  EXPECT_EQ(transfers(), std::vector<std::string>{"R 68 2047/0 1"});
  std::uint8_t pos = 0;
  EXPECT_EQ(can_get_rs_position(sip_, &pos), NO_ERROR);
  EXPECT_EQ(pos, 1);
}

TEST_F(CanNodes, RingSpotMoveHoldsTheKeypadOffAndWaitsForTheMove) {
  // Bit 1 is set, so the move has to switch it off and put it back; the final read of 0x03 shows
  // that bit 0 survives as well.
  ASSERT_EQ(can_write_rs_keypress_mode(sip_, 0x03), NO_ERROR);
  // Three status reads still see the motor moving and the fourth sees it done, which makes four
  // checks of 250 ms, one second in all.
  sim_can::dmd_script_move(68, 3);
  transfers();
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - start, 4 * 250 * MS);
  // The order is position, keypress read, keypress off, max current, current, four status reads,
  // keypress restored. The max current is read twice: once by the move to choose its current, and
  // once more inside the current write.
  EXPECT_EQ(transfers(), (std::vector<std::string>{
                             "R 68 2047/0 1", "R 68 2044/8 1", "W 68 2044/8 1", "R 68 2036/0 2",
                             "R 68 2036/0 2", "W 68 2034/0 2", "R 68 2021/0 1", "R 68 2021/0 1",
                             "R 68 2021/0 1", "R 68 2021/0 1", "W 68 2044/8 1"}));
  // Position 1 is reached with a negative current and position 0 with a positive one, each at the
  // full max current of 1000.
  EXPECT_EQ(sim_can::dmd_currents(68), std::vector<std::int16_t>{-1000});
  EXPECT_EQ(sim_can::value_u8(68, 0x2044, 8), 0x03);
  std::uint8_t pos = 0;
  EXPECT_EQ(can_get_rs_position(sip_, &pos), NO_ERROR);
  EXPECT_EQ(pos, 1);
  // Back, without waiting, keypress bit 1 clear: no keypress write.
  ASSERT_EQ(can_write_rs_keypress_mode(sip_, 0x01), NO_ERROR);
  transfers();
  // Without a wait there are no status reads, and with bit 1 already clear there is nothing to
  // hold off or restore, so the keypress mode is read but not written.
  EXPECT_EQ(can_set_rs_position(sip_, 0, 0), NO_ERROR);
  EXPECT_EQ(transfers(),
            (std::vector<std::string>{"R 68 2047/0 1", "R 68 2044/8 1", "R 68 2036/0 2",
                                      "R 68 2036/0 2", "W 68 2034/0 2"}));
  EXPECT_EQ(sim_can::dmd_currents(68), (std::vector<std::int16_t>{-1000, 1000}));
}

TEST_F(CanNodes, RingSpotMaxCurrentAboveTheSignedRangeStillDrivesTheRightWay) {
  // 40000 does not fit a signed 16-bit current; plain conversion would make it -25536 and drive
  // the motor the wrong way. It has to be held to 32767 before the sign is applied, which gives
  // 32767 one way and -32767 the other.
  sim_can::dmd_set_max_current(68, 40000);
  sim_can::dmd_script_move(68, 0);
  sim_can::dmd_set_position(68, 2);
  EXPECT_EQ(can_set_rs_position(sip_, 0, 1), NO_ERROR);
  EXPECT_EQ(sim_can::dmd_currents(68), std::vector<std::int16_t>{32767});
  std::uint8_t pos = 255;
  EXPECT_EQ(can_get_rs_position(sip_, &pos), NO_ERROR);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), NO_ERROR);
  EXPECT_EQ(sim_can::dmd_currents(68), (std::vector<std::int16_t>{32767, -32767}));
}

// A move that never ends takes 500 checks of 250 ms, 125 seconds of virtual time, before
// ERR_RS_TIMEOUT. The keypress byte must be back at 0x02 even then.
TEST_F(CanNodes, RingSpotTimesOutAfter500ChecksAndRestoresTheKeypad) {
  ASSERT_EQ(can_write_rs_keypress_mode(sip_, 0x02), NO_ERROR);
  sim_can::dmd_script_move(68, -1);
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), ERR_RS_TIMEOUT);
  EXPECT_EQ(plat_monotonic_ns() - start, 500 * 250 * MS);
  EXPECT_EQ(sim_can::dmd_status_reads(68), 500);
  EXPECT_EQ(sim_can::value_u8(68, 0x2044, 8), 0x02);
}

TEST_F(CanNodes, RingSpotAbortAndStatusFailureStillRestoreTheKeypad) {
  ASSERT_EQ(can_write_rs_keypress_mode(sip_, 0x02), NO_ERROR);
  sim_can::dmd_script_move(68, -1);
  // Three checks pass, each followed by a status read, and the fourth gives up before a fourth
  // read. The keypress mode is still written back on this way out.
  g_abort_after = 3;
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(sim_can::dmd_status_reads(68), 3);
  EXPECT_EQ(sim_can::value_u8(68, 0x2044, 8), 0x02);
  g_abort_after = -1;
  // Ends the move left hanging and puts the motor at the end that stands for position 0, so the
  // next call has to move again and really gets to its status read.
  sim_can::dmd_end_move(68);
  sim_can::dmd_set_position(68, 1);
  MsgCapture msgs;
  // Only the status object is aborted, so the keypress write that follows the failure can still
  // succeed, and the byte shows that it was made.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(68, 0x2021));
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), ERR_CAN_SDO_ROF_ERROR);
  EXPECT_EQ(sim_can::value_u8(68, 0x2044, 8), 0x02);
}

// A null record and a position of 2 are errors, but a system type without the control, or ringSpot
// at 0, is a success that sends nothing. Reading the position without the node is no error either:
// it gives 255, and the 0 put in `pos` beforehand shows that it was written.
TEST_F(CanNodes, RingSpotArgumentsAndSystemsWithoutTheControl) {
  EXPECT_EQ(can_set_rs_position(nullptr, 0, 1), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(can_set_rs_position(sip_, 2, 1), ERR_INVALID_PARAM);
  sip_->sysType = SYS_HOLLINPH;  // no ring/spot control
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), NO_ERROR);
  sip_->sysType = SYS_LORRCAN;
  sip_->ringSpot = 0;
  EXPECT_EQ(can_set_rs_position(sip_, 1, 1), NO_ERROR);
  EXPECT_EQ(transfers(), std::vector<std::string>{});
  sip_->nodePresent[CAN_PRESENT_RING_SPOT_DD] = 0;
  std::uint8_t pos = 0;
  EXPECT_EQ(can_get_rs_position(sip_, &pos), NO_ERROR);
  EXPECT_EQ(pos, 255);
}

TEST_F(CanNodes, AlignViewMoveOfTheAuxiliaryMotor) {
  sip_->sysType = SYS_JDXCAN;
  // The auxiliary motor is driven at a fixed 500 in either direction; unlike the ring/spot move,
  // it does not take its current from the node's limit, here 200.
  sim_can::dmd_set_max_current(66, 200);  // driven at 500 all the same
  sim_can::dmd_script_move(66, 2);
  const std::int64_t start = plat_monotonic_ns();
  EXPECT_EQ(can_set_aux_av_position(sip_, 1), NO_ERROR);
  EXPECT_EQ(plat_monotonic_ns() - start, 3 * 250 * MS);
  std::uint8_t mode = 0;
  EXPECT_EQ(can_get_av_mode(sip_, &mode), NO_ERROR);
  EXPECT_EQ(mode, 1);
  sim_can::dmd_script_move(66, -1);
  EXPECT_EQ(can_set_aux_av_position(sip_, 0), ERR_AV_TIMEOUT);
  EXPECT_EQ(sim_can::dmd_currents(66), (std::vector<std::int16_t>{500, -500}));
  // The first move needed three checks and the endless one all 21 before ERR_AV_TIMEOUT.
  EXPECT_EQ(sim_can::dmd_status_reads(66), 3 + 21);
  MsgCapture msgs;
  // Two codes are kept apart: a refused current write is ERR_CAN_AUX_MOTOR_ERROR, while a failed
  // status or position read is ERR_CAN_SDO_AUX_MOTOR_ERROR.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(66, 0x2034));
  EXPECT_EQ(can_set_aux_av_position(sip_, 1), ERR_CAN_AUX_MOTOR_ERROR);
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(66, 0x2021));
  EXPECT_EQ(can_set_aux_av_position(sip_, 1), ERR_CAN_SDO_AUX_MOTOR_ERROR);
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(66, 0x2047));
  EXPECT_EQ(can_get_av_mode(sip_, &mode), ERR_CAN_SDO_AUX_MOTOR_ERROR);
  // The motor would be done at the first status read, yet the call reports the abort: the abort
  // check comes before the status is accepted.
  sim_can::dmd_script_move(66, 0);
  g_abort_after = 0;
  EXPECT_EQ(can_set_aux_av_position(sip_, 1), ERR_TALLSHIP_ABORTED);
  g_abort_after = -1;
  // On another system type the call succeeds without a single transfer, although the auxiliary
  // node is present. The log is emptied first so that the moves above do not count.
  sip_->sysType = SYS_LORRCAN;
  transfers();
  EXPECT_EQ(can_set_aux_av_position(sip_, 1), NO_ERROR);
  EXPECT_EQ(transfers(), std::vector<std::string>{});
}

}  // namespace
