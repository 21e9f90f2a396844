/*
 * Runs the three start-up routines and their node helpers against a simulated CAN bus in virtual
 * time, and checks return codes, log texts, present flags, the exact order of bus transfers and
 * the time spent. A test picks a family profile, alters nodes in it, and passes it to the
 * fixture's start, which brings up the bus and fills a shared system record. It then calls a
 * routine and reads the simulator's logs and object values. Because start resets the record,
 * changes to it must follow that call, while changes to the profile must come before it.
 */
#include "instrument/can/can_startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "sim/canbridge/sim_profiles.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using sim_can::family;
using sim_can::node_state_mode;
using sim_can::profile_t;

// Nanoseconds in a millisecond; differences of plat_monotonic_ns are divided by it.
constexpr std::int64_t MS = 1000000;

// A global, because the yield hook is a function without arguments and has nowhere else to keep
// its count.
int g_yields = 0;
void count_yield() { ++g_yields; }

// Removes the time stamps wherever they stand and keeps all other text, so a whole log can be
// compared with a literal.
std::string unstamped(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "");
}

// Every line of a text that carries a time stamp, without it.
std::vector<std::string> stamped_lines(const std::string& text) {
  // Group 2 is the text behind the stamp. A stamp counts only at the start of a line, and the
  // match stops before the newline, which leaves it for the next line's match to begin with.
  static const std::regex line(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([^\n]*))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[2]);
  }
  return out;
}

// The part of the table that is the same in all LED-family tests. The brush-motor and PZT lines
// depend on the row and are appended by the tests.
const char* const kLedStatus =
    "Instrument CAN node status:\n"
    "  Ramper           : Yes  \n"
    "  LED              : Yes  \n";

// Also used for its length, to cut the table off a log and compare what follows.
const char* const kLorrStatusAll =
    "Instrument CAN node status:\n"
    "  Triple PZT          : Yes\n"
    "  Large Aperture      : Yes\n"
    "  Primary Wand        : Yes\n"
    "  Secondary Wand      : Yes\n"
    "  Zoom & Diffuser Disk: Yes\n"
    "  RoF & Diffuser Disk : Yes\n"
    "  Focus & ND Wheel    : Yes\n"
    "  Auxiliary Motor     : Yes\n";

// A CAN system of one family on its simulated bus, in virtual time; the record set up as the
// calibration of that family has it. Every test ends with the bridge free of violations.
class CanStartup : public VirtualTimeTest {
 protected:
  // The record and the zoom decoder are globals, so both are put back to defaults before a test
  // touches them.
  void SetUp() override {
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
  }
  void TearDown() override {
    can_events_close_ndw_stopped();
    // Read before the simulator is reset. Comparing with an empty list makes a failure print the
    // violations themselves.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
    can_events_clear_for_tests();
    can_info_free(sip_);
    lorr_enc_zoom_free(sip_);
    // The record outlives the fixture, and this pointer refers to the fixture's own pifoc_ member,
    // so it must not be left behind.
    sip_->pifoc = nullptr;
    sb_set_defaults(sip_);
  }

  // The profile on the bus, connected, and the record of a system of type `type` whose
  // calibration uses every node of the family.
  void start(const profile_t& p, SYS_TYPE type) {
    // May be called several times in one test, once for each table row. That is why it frees the
    // two allocated parts of the record and restores the defaults before filling it again.
    sim_can::bring_up(p);
    sim_can::set_connected(sim_can::ip_word(p.bridge.ip));
    can_info_free(sip_);
    lorr_enc_zoom_free(sip_);
    sb_set_defaults(sip_);
    sip_->instrBdType = BD_CAN;
    sip_->sysType = type;
    // canInfo is written on the next lines. A failed ASSERT in a helper leaves only the helper,
    // not the calling test.
    ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
    sip_->canInfo->fwMajor = static_cast<std::uint8_t>(p.fw_major);
    sip_->canInfo->fwMinor = static_cast<std::uint8_t>(p.fw_minor);
    pifoc_ = {};
    pifoc_.scannerType = p.pi_scanner;
    // Without a scanner in the profile the pointer is null, so the record looks like a system that
    // has none.
    sip_->pifoc = p.pi_scanner != 0 ? &pifoc_ : nullptr;
    sip_->curLight = 0;
    // The PWM frequency and setup byte are looked for again on the LED node after start-up.
    sip_->llc[0].pwmFreq = 20000;
    sip_->llc[0].ledConfig = 0x05;
    // Differs from the 1000 and 4500 expected after start-up, so a range taken from these limits
    // instead of the defaults would show.
    sip_->llc[0].ledLimits[0] = {800, 3900};
    // Becomes the light level once the automatic mode is switched on in the ND-wheel start-up.
    sip_->llc[0].target = 300;
    // Marks the family's optional nodes as used by the calibration. Tests that need one unused
    // overwrite the field after start has returned.
    switch (p.fam) {
      case family::led:
        sip_->useDualBrushMotor = 1;
        sip_->useTriplePzt = 0;
        sip_->zoomType = 1;
        break;
      case family::hx310p:
        sip_->useDualBrushMotor = 1;
        sip_->useTriplePzt = 1;
        break;
      case family::nd_wheel:
        sip_->useTriplePzt = 1;
        sip_->useLargeAp = 1;
        sip_->useZoom = 1;
        sip_->ringSpot = 1;
        sip_->useFocusNdw = 1;
        // Expected back, unchanged, as the zoom disk's target velocity.
        sip_->diffDiskRate = 120.0f;
        break;
    }
  }
  // The encoded zoom enabled with its limits and backlash; no calibration file.
  void enable_enc_zoom() {
    // Must follow start, which frees this part of the record. The backlash of -20 is later read
    // back from node 64.
    ASSERT_EQ(lorr_enc_zoom_alloc(sip_), NO_ERROR);
    sip_->lorrEncZoom->config = 1;
    sip_->lorrEncZoom->wandLim[0] = 100;
    sip_->lorrEncZoom->wandLim[1] = 50000;
    sip_->lorrEncZoom->backlash = -20;
  }

  // The bridge calls and transfers since the last call, as "CAN_FindNode(62)" and
  // "R|W node index/sub bytes".
  static std::vector<std::string> traffic() {
    // Returns the library calls other than the SDO ones and then clears the logs, so a test that
    // also wants transfers() has to take those first.
    std::vector<std::string> out;
    for (const std::string& c : sim_can::call_texts()) {
      // rfind with position 0 tests whether the text starts with the prefix.
      if (c.rfind("CAN_SDO", 0) != 0) out.push_back(c);
    }
    sim_can::clear_logs();
    return out;
  }
  // An entry such as "W 61 2006/0 4" is a write to node 61, object 2006 hex, subindex 0, of 4
  // bytes. The value is not in the text, so tests check it separately on the simulated node. With
  // reads false only the writes are listed.
  static std::vector<std::string> transfers(bool reads = true) {
    std::vector<std::string> out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      if (!reads && !e.write) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%s %d %04X/%d %d", e.write ? "W" : "R", e.node, e.index,
                    e.sub, e.byte_count);
      out.push_back(text);
    }
    return out;
  }
  // Looks in both logs, because finding a node or asking its state leaves no SDO entry. The
  // brackets around the number keep node 6 from matching a call for node 66.
  static bool any_traffic_to(std::uint8_t node) {
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      if (e.node == node) return true;
    }
    for (const std::string& c : sim_can::call_texts()) {
      if (c.find("(" + std::to_string(node) + ")") != std::string::npos) return true;
    }
    return false;
  }
  // Bit 0 of the control byte as the simulated node holds it, not as the record has it.
  static bool disk_on(std::uint8_t node) { return (sim_can::value_u8(node, 0x2000, 0) & 1) != 0; }

  // Points into the global table of records, which is why set-up and tear-down both restore its
  // defaults.
  sys_info_t* sip_ = &sysInfo[3];
  pifoc_info_t pifoc_{};
};

// ---- Finding nodes ----------------------------------------------------------------------------

TEST_F(CanStartup, WaitForOperationalReadsTenTimesTwoHundredMillisecondsApart) {
  // polls is the number of answers before the node turns operational: 9 means the tenth read
  // succeeds. elapsed_ms counts pauses only, so ten reads take 9 x 200 = 1800 ms and a single read
  // takes 0.
  struct row {
    const char* name;
    node_state_mode mode;
    int polls;
    bool operational;
    int reads;
    std::int64_t elapsed_ms;
    const char* text;
  };
  const row rows[] = {
      {"operational on the 10th read", node_state_mode::operational, 9, true, 10, 1800, ""},
      {"never operational", node_state_mode::stuck, 0, false, 10, 1800,
       "wait_for_node_operational: Timeout waiting for node CAN_NODE_ID_WAND operational: "
       "CAN_GetNodeState status = 4\n"},
      {"library error at once", node_state_mode::error, 0, false, 1, 0,
       "wait_for_node_operational: Error waiting for node CAN_NODE_ID_WAND operational: "
       "CAN_GetNodeState canErr = -3\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile_t p = sim_can::nd_wheel_profile();
    p.node(72).bus.mode = r.mode;
    p.node(72).bus.polls = r.polls;
    // State 4 is what the timeout message of the second row has to show, proving that the last
    // state read is printed.
    p.node(72).bus.waiting_state = 4;
    // Appears as canErr = -3 in the message of the third row.
    p.node(72).bus.error_result = CAN_RESULT_TIMEOUT;
    start(p, SYS_LORRCAN);
    MsgCapture msgs;
    // The hooks are global, so they are saved here and put back before the checks; otherwise the
    // counter would stay installed for later tests.
    const u_host_hooks_t saved = u_host_hooks;
    u_host_hooks.yield = count_yield;
    g_yields = 0;
    // Virtual time: the 1800 ms are checked exactly and do not depend on how fast the machine
    // runs.
    const std::int64_t t0 = plat_monotonic_ns();
    EXPECT_EQ(wait_for_node_operational(72, "CAN_NODE_ID_WAND"), r.operational);
    u_host_hooks = saved;
    EXPECT_EQ((plat_monotonic_ns() - t0) / MS, r.elapsed_ms);
    EXPECT_EQ(g_yields, r.reads - 1);  // the host hears from the wait after every pause
    EXPECT_EQ(sim_can::node_state_polls(72), r.reads);
    EXPECT_EQ(unstamped(msgs.text()), r.text);
    // A successful wait logs nothing, and both kinds of failure log exactly one stamped line.
    EXPECT_EQ(stamped_lines(msgs.text()).size(), std::string(r.text).empty() ? 0u : 1u);
  }
}

// Fails each of the three gates in turn and checks that the later ones are not reached and that
// the caller's product code is left alone.
TEST_F(CanStartup, GetOperationalNodeNeedsFindStateAndIdentity) {
  struct row {
    const char* name;
    std::uint8_t find_status;
    int find_fault;  // 0 none, else CAN_FindNode answers it
    bool identity_aborted;
    bool ok;
    const char* text;
  };
  // Status 2 means found. The find failure row keeps status 2, so it is the call's own result that
  // has to stop the search.
  const row rows[] = {
      {"all three pass", 2, 0, false, true, ""},
      {"find status", 1, 0, false, false,
       "find_node: Error finding node CAN_NODE_ID_LED: CAN_FindNode status = 1\n"},
      {"find failure", 2, CAN_RESULT_NOT_CONNECTED, false, false,
       "find_node: Error finding node CAN_NODE_ID_LED: CAN_FindNode canErr = -2\n"},
      {"identity read", 2, 0, true, false,
       "can_sdo_read2 called by can_read_productID: err=ERR_CAN_ERROR, result=0, "
       "abortcode=08000000\n"
       "get_operational_node: Error getting node CAN_NODE_ID_LED product ID: ERR_CAN_ERROR\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile_t p = sim_can::led_profile();
    p.node(61).bus.find_status = r.find_status;
    start(p, SYS_HX3100);
    if (r.find_fault != 0) sim_can::fail_next(sim_can::call::find_node, r.find_fault);
    if (r.identity_aborted) {
      // The abort is limited to object 1018 of node 61, the identity object, so it hits the
      // product read and no other transfer.
      sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(61, 0x1018));
    }
    MsgCapture msgs;
    // A marker value: it must still be 7 after a failure, as the code is handed over on success
    // alone.
    std::uint32_t product = 7;
    EXPECT_EQ(get_operational_node(sip_, 61, "CAN_NODE_ID_LED", &product), r.ok);
    EXPECT_EQ(product, r.ok ? sim_can::PROFILE_LED_PRODUCT : 7u);
    EXPECT_EQ(unstamped(msgs.text()), r.text);
    // A node that is not found is not asked for its state.
    EXPECT_EQ(sim_can::node_state_polls(61), r.find_status == 2 && r.find_fault == 0 ? 1 : 0);
    sim_can::clear_logs();
  }
}

// ---- The LED families ---------------------------------------------------------------------------

TEST_F(CanStartup, RequiredNodesOfEachFamilyAgainstThePresentOnes) {
  // Each row removes nodes from the bus and sets what the calibration uses, then gives the
  // expected code, the end of the status table and the text after it.
  struct row {
    const char* name;
    family fam;
    SYS_TYPE type;
    std::vector<std::uint8_t> absent;
    int use_brush = 1;
    int use_pzt = -1;  // -1: as the family has it
    err_code_t code = NO_ERROR;
    const char* missing = "";     // the missing-node text
    const char* table_tail = "";  // the status table's last two lines (LED families)
  };
  // Missing and unused are separate matters: node 63 absent is an error when the motor is used and
  // harmless when it is not. The last row shows the exception, where node 62 is needed although
  // the calibration ignores it, and fails as a ramp error.
  const row rows[] = {
      {"hx3100 complete",
       family::led,
       SYS_HX3100,
       {},
       1,
       -1,
       NO_ERROR,
       "",
       "  Dual Brush Motor : Yes\n  Triple PZT       : No, Ignore\n"},
      {"hx3100 brush motor missing",
       family::led,
       SYS_HX3100,
       {63},
       1,
       -1,
       ERR_CAN_NODE_MISSING,
       "Missing the CAN Dual Brush Motor node\n",
       "  Dual Brush Motor : No\n  Triple PZT       : No, Ignore\n"},
      {"hx3100 brush motor unused and missing",
       family::led,
       SYS_HX4100,
       {63},
       0,
       -1,
       NO_ERROR,
       "",
       "  Dual Brush Motor : No, Ignore\n  Triple PZT       : No, Ignore\n"},
      {"hx310P complete",
       family::hx310p,
       SYS_HX310P,
       {},
       1,
       -1,
       NO_ERROR,
       "",
       "  Dual Brush Motor : Yes\n  Triple PZT       : Yes\n"},
      {"hx310P triple PZT first",
       family::hx310p,
       SYS_HX410P,
       {62, 63},
       1,
       -1,
       ERR_CAN_NODE_MISSING,
       "Missing the CAN Triple PZT node\n",
       "  Dual Brush Motor : No\n  Triple PZT       : No\n"},
      {"hx310P brush motor",
       family::hx310p,
       SYS_HX310P,
       {63},
       1,
       -1,
       ERR_CAN_NODE_MISSING,
       "Missing the CAN Dual Brush Motor node\n",
       "  Dual Brush Motor : No\n  Triple PZT       : Yes\n"},
      {"hx310P triple PZT unused: node 62 still needed",
       family::hx310p,
       SYS_HX310P,
       {62},
       1,
       0,
       ERR_CAN_RAMP_ERROR,
       "find_node: Error finding node CAN_NODE_ID_TRIPLEPZT: "
       "CAN_FindNode status = 0\n",
       "  Dual Brush Motor : Yes\n  Triple PZT       : No, Ignore\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile_t p = sim_can::profile_of(r.fam);
    for (std::uint8_t id : r.absent) p.drop(id);
    start(p, r.type);
    // Set after start, which has just written the family's own values into these fields.
    sip_->useDualBrushMotor = static_cast<std::uint8_t>(r.use_brush);
    if (r.use_pzt >= 0) sip_->useTriplePzt = static_cast<std::uint8_t>(r.use_pzt);
    MsgCapture msgs;
    err_code_t err =
        r.fam == family::led ? can_hx3100_hx4100_on(sip_) : can_hx310P_or_hx410p_on(sip_);
    EXPECT_EQ(err, r.code) << err_name(err);
    const std::string text = msgs.text();
    // The log is split at the end of the status table. This half must be the table alone, without
    // a stamp; the other half holds the missing-node text.
    EXPECT_EQ(text.substr(0, text.find(r.table_tail) + std::string(r.table_tail).size()),
              std::string(kLedStatus) + r.table_tail);
    EXPECT_EQ(unstamped(text.substr(text.find(r.table_tail) + std::string(r.table_tail).size())),
              r.missing);
    // A refusal for a missing node must come before any SDO transfer and before the ramper, node
    // 127, is asked for its state. A transfer found here is reported with its node number.
    if (r.code == ERR_CAN_NODE_MISSING) {
      // Refused before any node is started.
      for (const sim_can::sdo_entry& e : sim_can::sdo_log()) ADD_FAILURE() << int(e.node);
      EXPECT_EQ(sim_can::node_state_polls(127), 0);
    }
    if (r.code == NO_ERROR) {
      EXPECT_EQ(sip_->canInfo->ledProductId, std::int32_t(sim_can::PROFILE_LED_PRODUCT));
    }
    sim_can::clear_logs();
  }
}

// Uses a profile that takes both optional branches, the PI 751 scanner check and the zoom read of
// the D7 motor, and pins down the complete order of calls and transfers.
TEST_F(CanStartup, LedFamilyStartsWithPi751ScannerInThisOrder) {
  profile_t p = sim_can::led_profile(CAN_BRMOTOR_PRODUCT_D7, 1);
  start(p, SYS_HX3100);
  // Leftovers from an imagined earlier power-on, so that a missing reset of the decoder would be
  // visible at the end.
  can_event_decoder.lastZoomCode = 3;
  can_event_decoder.zoomState = CAN_ZOOM_MOVING;
  // The raw code the simulated brush motor will report when its zoom is read.
  sim_can::brmtr_set_zoom_code(2);
  MsgCapture msgs;
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(can_hx3100_hx4100_on(sip_), NO_ERROR);
  // Taken before traffic(), which clears the logs.
  const std::vector<std::string> sdo = transfers();
  EXPECT_EQ(traffic(), (std::vector<std::string>{"CAN_EnumerateNodes()", "CAN_FindNode(127)",
                                                 "CAN_GetNodeState(127)", "CAN_FindNode(61)",
                                                 "CAN_GetNodeState(61)", "CAN_FindNode(63)",
                                                 "CAN_GetNodeState(63)"}));
  EXPECT_EQ(sdo, (std::vector<std::string>{
                     "R 127 1018/2 4",   // bridge identity
                     "W 127 2041/19 1",  // DDL load, 2 s, count
                     "R 127 2041/20 2",
                     "R 61 1018/2 4",  // LED identity
                     "R 63 1018/2 4",  // brush-motor identity
                     "W 61 2001/0 2",  // level 0
                     "W 61 2006/0 4",  // PWM frequency
                     "W 61 2000/0 1",  // setup byte
                     "W 61 2002/0 2",  // range defaults: current limit, voltage
                     "W 61 2004/0 2",
                     "R 63 2012/0 1",  // one zoom read
                 }));
  // All of it is the wait of the scanner table load; the nodes are operational on the first read
  // and add no pause.
  EXPECT_EQ((plat_monotonic_ns() - t0) / MS, 2000);
  EXPECT_EQ(sim_can::value_u16(61, 0x2001, 0), 0);
  EXPECT_EQ(sim_can::value_u32(61, 0x2006, 0), 20000u);
  EXPECT_EQ(sim_can::value_u8(61, 0x2000, 0), 0x05);
  // The defaults, 1000 and 4500, and not the 800 and 3900 stored for light 0.
  EXPECT_EQ(sim_can::value_u16(61, 0x2002, 0), 1000);
  EXPECT_EQ(sim_can::value_u16(61, 0x2004, 0), 4500);
  EXPECT_EQ(sip_->canInfo->ledProductId, std::int32_t(sim_can::PROFILE_LED_PRODUCT));
  EXPECT_EQ(sip_->canInfo->brMotorProductId, std::int32_t(CAN_BRMOTOR_PRODUCT_D7));
  // The decoder forgot the earlier zoom, then the zoom read seeded it again.
  EXPECT_EQ(can_event_decoder.zoomState.load(), CAN_ZOOM_IDLE);
  // The decoder holds the mapped code and not the raw 2 the motor sent.
  EXPECT_EQ(can_event_decoder.lastZoomCode.load(), can_zoom_code_map[2]);
  EXPECT_EQ(msgs.text(), std::string(kLedStatus) +
                             "  Dual Brush Motor : Yes\n"
                             "  Triple PZT       : No, Ignore\n"
                             "Loaded 3 PI 751 digital scanner DDL tables\n");
}

// The default profile has another brush motor, so the last transfer must still be the LED range
// write. The stale code 3 has to be gone even though no zoom read replaces it.
TEST_F(CanStartup, LedFamilyWithoutTheD7BrushMotorReadsNoZoomAndForgetsTheOldCode) {
  start(sim_can::led_profile(), SYS_HX4100);
  can_event_decoder.lastZoomCode = 3;
  MsgCapture msgs;
  ASSERT_EQ(can_hx3100_hx4100_on(sip_), NO_ERROR);
  EXPECT_EQ(transfers().back(), "W 61 2004/0 2");
  EXPECT_EQ(can_event_decoder.lastZoomCode.load(), CAN_ZOOM_CODE_NONE);
}

// Scanner 2 is checked by its ramp amplitude and scanner 1 by its table count; both fail with the
// same code and the same closing text.
TEST_F(CanStartup, PiScannerChecksFailWithTheScannerText) {
  struct row {
    const char* name;
    int scanner;
    float amplitude;
    int tables;
    bool abort_select;
    const char* before;  // what comes between the status table and the scanner text
  };
  const std::string scanner =
      "Scanner verification failed. Verify connections and configuration.\n";
  // The second row has an amplitude of 9, which would pass if it were read. It must fail because
  // the ramp could not be selected.
  const row rows[] = {
      {"amplitude 0", 2, 0.0f, 0, false, ""},
      {"ramp select refused counts as 0", 2, 9.0f, 0, true,
       "can_sdo_write2 called by can_write_pi_ramp_select: err=ERR_CAN_SDO_RAMP_ERROR, "
       "result=0, abortcode=08000000\n"},
      {"no DDL tables", 1, 0.0f, 0, false, "Loaded 0 PI 751 digital scanner DDL tables\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile_t p = sim_can::led_profile(sim_can::PROFILE_BRUSH_MOTOR_PRODUCT, r.scanner);
    p.pi_amplitude = r.amplitude;
    p.pi_ddl_tables = r.tables;
    start(p, SYS_HX3100);
    if (r.abort_select) {
      // The true limits the abort to writes, so it strikes the ramp select on node 127.
      sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, 0x2041, true));
    }
    MsgCapture msgs;
    EXPECT_EQ(can_hx3100_hx4100_on(sip_), ERR_CAN_DIGITAL_SCANNER_MISSING);
    const std::string text = msgs.text();
    EXPECT_EQ(unstamped(text), std::string(kLedStatus) +
                                   "  Dual Brush Motor : Yes\n"
                                   "  Triple PZT       : No, Ignore\n" +
                                   r.before + scanner);
    // The count and the scanner text are not timestamped; nothing is started after the check.
    EXPECT_EQ(stamped_lines(text).size(), r.abort_select ? 1u : 0u) << text;
    // The scanner check comes before the LED, so a failing scanner leaves node 61 without a call
    // or a transfer.
    EXPECT_FALSE(any_traffic_to(61));
    sim_can::clear_logs();
  }
}

// Covers the two ways a node can be refused after the enumeration: it stays out of the operational
// state, or it answers with a product code that is not in the list.
TEST_F(CanStartup, ProductCodesAndOperationalFailuresOfTheLedFamilies) {
  struct row {
    const char* name;
    family fam;
    std::uint8_t node;
    bool stuck;  // else: an unknown product code
    err_code_t code;
    const char* text;
    int brush_flag_after;
  };
  // 305419896 is the decimal form of the code 0x12345678 given to the node below. The flag column
  // shows the family difference: a stuck brush motor loses its flag in the LED family and keeps it
  // on hx310P.
  const row rows[] = {
      {"unknown LED code", family::led, 61, false, ERR_CAN_INVALID_PRODUCTID,
       "can_hx3100_hx4100_on: Invalid productID = 305419896 for CAN_NODE_ID_LED\n", 1},
      {"unknown brush-motor code", family::led, 63, false, ERR_CAN_INVALID_PRODUCTID,
       "can_hx3100_hx4100_on: Invalid productID = 305419896 for CAN_NODE_ID_BRUSHMOTOR\n", 1},
      {"hx310P unknown LED code", family::hx310p, 61, false, ERR_CAN_INVALID_PRODUCTID,
       "can_hx310P_or_hx410p_on: Invalid productID = 305419896 for CAN_NODE_ID_LED\n", 1},
      {"LED not operational", family::led, 61, true, ERR_CAN_LED_ERROR,
       "wait_for_node_operational: Timeout waiting for node CAN_NODE_ID_LED operational: "
       "CAN_GetNodeState status = 127\n",
       1},
      {"LED family brush motor not operational: flag cleared", family::led, 63, true,
       ERR_CAN_BRMOTOR_ERROR,
       "wait_for_node_operational: Timeout waiting for node CAN_NODE_ID_BRUSHMOTOR operational: "
       "CAN_GetNodeState status = 127\n",
       0},
      {"hx310P brush motor not operational: flag kept", family::hx310p, 63, true,
       ERR_CAN_BRMOTOR_ERROR,
       "wait_for_node_operational: Timeout waiting for node CAN_NODE_ID_BRUSHMOTOR operational: "
       "CAN_GetNodeState status = 127\n",
       1},
      {"bridge not operational", family::led, 127, true, ERR_CAN_RAMP_ERROR,
       "wait_for_node_operational: Timeout waiting for node CAN_NODE_ID_RAMP operational: "
       "CAN_GetNodeState status = 127\n",
       1},
      {"hx310P triple PZT not operational", family::hx310p, 62, true, ERR_CAN_RAMP_ERROR,
       "wait_for_node_operational: Timeout waiting for node CAN_NODE_ID_TRIPLEPZT operational: "
       "CAN_GetNodeState status = 127\n",
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile_t p = sim_can::profile_of(r.fam);
    if (r.stuck) {
      p.node(r.node).bus.mode = node_state_mode::stuck;
    } else {
      p.node(r.node).product = 0x12345678;
    }
    start(p, r.fam == family::led ? SYS_HX3100 : SYS_HX310P);
    MsgCapture msgs;
    err_code_t err =
        r.fam == family::led ? can_hx3100_hx4100_on(sip_) : can_hx310P_or_hx410p_on(sip_);
    // The code alone does not tell the ramper from the triple PZT, as both give
    // ERR_CAN_RAMP_ERROR; the log line checked below does.
    EXPECT_EQ(err, r.code) << err_name(err);
    const std::vector<std::string> stamped = stamped_lines(msgs.text());
    // An ASSERT, because the next line indexes the first entry and would read past an empty list.
    ASSERT_EQ(stamped.size(), 1u) << msgs.text();
    EXPECT_EQ(stamped[0] + "\n", r.text);
    EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_BRUSH_MOTOR], r.brush_flag_after);
    // Nothing of the LED's working state was written.
    for (const std::string& t : transfers()) EXPECT_EQ(t.rfind("W 61", 0), std::string::npos);
    sim_can::clear_logs();
  }
}

// Gives this family a scanner, a D7 motor and an old zoom code, everything that would set off the
// extra steps of can_hx3100_hx4100_on, and expects none of them to run.
TEST_F(CanStartup, Hx310pSetsTheTriplePztFlagAndRunsNoScannerOrZoomSteps) {
  // The triple PZT does not answer the enumeration, but is found and operational: the flag
  // follows the node that was started, not the table.
  profile_t p = sim_can::hx310p_profile(CAN_BRMOTOR_PRODUCT_D7, 2);
  // Hides node 62 from the enumeration alone; it can still be found and polled.
  p.node(62).bus.enum_byte = 0;
  start(p, SYS_HX310P);
  // With the PZT in use the routine would stop at the missing-node check and not get as far as
  // starting node 62.
  sip_->useTriplePzt = 0;
  sip_->zoomType = 1;
  can_event_decoder.lastZoomCode = 3;
  MsgCapture msgs;
  ASSERT_EQ(can_hx310P_or_hx410p_on(sip_), NO_ERROR);
  EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_TRIPLE_PZT], 1);
  EXPECT_EQ(msgs.text(), std::string(kLedStatus) +
                             "  Dual Brush Motor : Yes\n"
                             "  Triple PZT       : No, Ignore\n");
  EXPECT_EQ(transfers(),
            (std::vector<std::string>{"R 127 1018/2 4", "R 62 1018/2 4", "R 61 1018/2 4",
                                      "R 63 1018/2 4", "W 61 2001/0 2", "W 61 2006/0 4",
                                      "W 61 2000/0 1", "W 61 2002/0 2", "W 61 2004/0 2"}));
  // Still the old code: this routine does not touch the zoom decoder.
  EXPECT_EQ(can_event_decoder.lastZoomCode.load(), 3);
}

// The library's transmission error must come out as its mapped error code in all three families,
// with one log line and no transfer.
TEST_F(CanStartup, EnumerationFailureEndsEachFamilyWithItsMappedCode) {
  for (family fam : {family::led, family::hx310p, family::nd_wheel}) {
    start(sim_can::profile_of(fam), fam == family::nd_wheel ? SYS_LORRCAN : SYS_HX3100);
    // Stands for a flag left by an earlier power-on. The ND-wheel routine has to clear it even
    // though the enumeration fails.
    sip_->nodePresent[CAN_PRESENT_AUX_MOTOR] = 1;
    sim_can::fail_next(sim_can::call::enumerate_nodes, CAN_RESULT_TCP_ERROR);
    MsgCapture msgs;
    err_code_t err = fam == family::led      ? can_hx3100_hx4100_on(sip_)
                     : fam == family::hx310p ? can_hx310P_or_hx410p_on(sip_)
                                             : can_lorr_on(sip_);
    EXPECT_EQ(err, ERR_CAN_TCP_TRANSMISSION_ERROR);
    // The LED families share the enumeration helper, which logs under its own name; the ND-wheel
    // family logs under its public routine.
    const char* routine = fam == family::nd_wheel ? "can_lorr_on" : "can_init_hx_node_availability";
    EXPECT_EQ(stamped_lines(msgs.text()),
              std::vector<std::string>{std::string(routine) + ": CAN_EnumerateNodes canErr = -4"});
    if (fam == family::nd_wheel) {
      EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_AUX_MOTOR], 0);
    }
    EXPECT_EQ(sim_can::sdo_log().size(), 0u);
  }
}

// ---- The ND-wheel family ------------------------------------------------------------------------

TEST_F(CanStartup, LorrStartsEveryNodeInOrderOnType23) {
  // The full start with all eight nodes, camera outputs and encoded zoom. The list below fixes the
  // order, and the checks after it fix the values that the transfer texts do not show.
  profile_t p = sim_can::nd_wheel_profile();
  start(p, SYS_LORRCAN);
  // On this system type the camera decides the digital outputs, so 1 is expected on node 127.
  sip_->cameraType = CAM_E2V7899;
  enable_enc_zoom();
  // Start values with other bits in them, so that the bit set by start-up can be told from an
  // overwritten byte: 04 and 01 gain bit 1 and become 06 and 03, while 02 gains bit 0 and becomes
  // 03.
  sim_can::set_value(70, 0x2044, 8, {0x04});
  sim_can::set_value(68, 0x2044, 8, {0x01});
  sim_can::set_value(64, 0x2044, 8, {0x02});
  MsgCapture msgs;
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(can_lorr_on(sip_), NO_ERROR) << msgs.text();
  EXPECT_EQ(
      transfers(),
      (std::vector<std::string>{
          "R 62 1018/2 4",  // triple PZT, large aperture, the two wands
          "R 52 1018/2 4",  "R 72 1018/2 4", "R 73 1018/2 4",
          "R 70 1018/2 4",  // zoom disk: on, keypress bit 1
          "R 70 2000/0 1",  "W 70 2000/0 1", "R 70 2044/8 1", "W 70 2044/8 1",
          "R 68 1018/2 4",  // ring/spot: on, to position 0, keypress bit 1
          "R 68 2000/0 1",  "W 68 2000/0 1",
          "R 68 2047/0 1",  // at 2: keypress (bit 1 clear), max current
          "R 68 2044/8 1",  "R 68 2036/0 2", "R 68 2036/0 2", "W 68 2034/0 2", "R 68 2021/0 1",
          "R 68 2021/0 1",  "R 68 2021/0 1", "R 68 2044/8 1", "W 68 2044/8 1",
          "R 64 1018/2 4",  // focus and ND wheel: homing by SDO, keypress bit 0
          "W 64 2020/0 1",  "R 64 2021/0 1", "R 64 2021/0 1", "R 64 2021/0 1", "R 64 2021/0 1",
          "R 64 2021/0 1",  "R 64 2021/0 1", "R 64 2044/8 1", "W 64 2044/8 1",
          "W 70 2002/0 1",  // zoom disk mode 0 and velocity, ring/spot mode 1
          "W 70 2004/0 4",  "W 68 2002/0 1",
          "R 66 1018/2 4",   // auxiliary motor: nothing to drive on type 23
          "W 127 6200/1 1",  // camera type 29: digital outputs 1
          "R 64 1018/3 4",   // encoded zoom: firmware, mode, limits, backlash
          "W 64 2002/0 1",  "W 64 607D/1 4", "W 64 607D/2 4", "W 64 2019/0 4",
      }));
  EXPECT_EQ(msgs.text().substr(0, std::string(kLorrStatusAll).size()), kLorrStatusAll);
  // The eight ND-wheel flags are the indexes 0 to 7 of nodePresent.
  for (int flag = 0; flag < 8; ++flag) EXPECT_EQ(sip_->nodePresent[flag], 1) << flag;
  EXPECT_EQ(sip_->pztPwr, -1);
  EXPECT_EQ(sip_->largeApActive, 1);
  EXPECT_TRUE(disk_on(70));
  EXPECT_TRUE(disk_on(68));
  EXPECT_EQ(sip_->canInfo->zoomKeypressMode, 0x06);
  EXPECT_EQ(sip_->canInfo->rsKeypressMode, 0x03);
  EXPECT_EQ(sip_->canInfo->focusKeypressMode, 0x03);
  // The node must hold the same bytes as the record checked above, since the routine changes the
  // record's copy and then writes it back.
  EXPECT_EQ(sim_can::value_u8(70, 0x2044, 8), 0x06);
  EXPECT_EQ(sim_can::value_u8(68, 0x2044, 8), 0x03);
  EXPECT_EQ(sim_can::value_u8(64, 0x2044, 8), 0x03);
  EXPECT_EQ(sim_can::value_f32(70, 0x2004, 0), 120.0f);
  EXPECT_EQ(sim_can::value_u8(68, 0x2002, 0), 1);
  EXPECT_EQ(sim_can::value_u8(127, 0x6200, 1), 1);
  EXPECT_EQ(sim_can::value_i32(64, 0x2019, 0), -20);
  EXPECT_EQ(sim_can::dmd_home_commands(64), 1);
  // An empty list: the auxiliary motor is started but gets no current on this type.
  EXPECT_EQ(sim_can::dmd_currents(66), std::vector<std::int16_t>{});
  // Light level automatic: the target becomes the level.
  EXPECT_EQ(sip_->llc[0].mode, 1);
  // Equal to the target that start put in light 0.
  EXPECT_EQ(sip_->llc[0].level, 300);
  // The rest event made set, and kept for power-off.
  plat_event_t stopped = plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME);
  ASSERT_NE(stopped, nullptr);
  // A wait of 0 ms that succeeds shows the event was created in the set state, meaning the wheel
  // is at rest.
  EXPECT_EQ(plat_event_wait(stopped, 0), 0);
  plat_event_close(stopped);
  // Ring/spot three reads of 250 ms, homing six of 100 ms, the outputs' 100 ms.
  EXPECT_EQ((plat_monotonic_ns() - t0) / MS, 750 + 600 + 100);
}

// The same bus as another system type: the auxiliary motor is moved, the ring/spot drive is not,
// and the output value comes from the type.
TEST_F(CanStartup, LorrOnType26DrivesTheAuxMotorAndSetsOutputFour) {
  profile_t p = sim_can::nd_wheel_profile();
  start(p, SYS_JDXCAN);
  sip_->ringSpot = 0;  // a ring/spot node found present sets it all the same
  // Node 64 is present but unused, so the whole focus and ND-wheel step has to be skipped.
  sip_->useFocusNdw = 0;
  // The camera that gives output 1 on the other type, set here to show that the system type wins.
  sip_->cameraType = CAM_E2V7899;
  MsgCapture msgs;
  ASSERT_EQ(can_lorr_on(sip_), NO_ERROR) << msgs.text();
  EXPECT_EQ(sip_->ringSpot, 1);
  EXPECT_EQ(
      transfers(true),
      (std::vector<std::string>{
          "R 62 1018/2 4",  "R 52 1018/2 4", "R 72 1018/2 4", "R 73 1018/2 4", "R 70 1018/2 4",
          "R 70 2000/0 1",  "W 70 2000/0 1", "R 70 2044/8 1", "W 70 2044/8 1",
          "R 68 1018/2 4",  // no ring/spot control on type 26: no move
          "R 68 2000/0 1",  "W 68 2000/0 1", "R 68 2044/8 1", "W 68 2044/8 1", "W 70 2002/0 1",
          "W 70 2004/0 4",  "W 68 2002/0 1",
          "R 66 1018/2 4",  // to the align/view end
          "R 66 2036/0 2",  "W 66 2034/0 2", "R 66 2021/0 1", "R 66 2021/0 1",
          "W 127 6200/1 1",  // type 26: 4 whatever the camera
      }));
  // One command with a negative current, which drives the motor to its align/view end.
  EXPECT_EQ(sim_can::dmd_currents(66), std::vector<std::int16_t>{-500});
  EXPECT_EQ(sim_can::value_u8(127, 0x6200, 1), 4);
  EXPECT_EQ(sim_can::dmd_home_commands(64), 0);
  // No event either, since it is made inside the skipped ND-wheel step.
  EXPECT_EQ(plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME), nullptr);
}

// Most rows drop further nodes that are checked later, so the text also proves the order: with 52
// and 70 both absent, the large aperture is the one named.
TEST_F(CanStartup, LorrRequiredNodesInOrderBeforeAnyNodeStarts) {
  struct row {
    const char* name;
    SYS_TYPE type;
    std::vector<std::uint8_t> absent;
    const char* text;
  };
  const row rows[] = {
      {"triple PZT first", SYS_LORRCAN, {62, 52, 70, 68, 64}, "Missing the CAN Triple PZT node\n"},
      {"large aperture", SYS_LORRCAN, {52, 70}, "Missing the CAN Large Aperture node\n"},
      {"zoom disk", SYS_LORRCAN, {70, 68}, "Missing the CAN Zoom & Diffuser Disk node\n"},
      {"ring/spot", SYS_LORRCAN, {68, 64}, "Missing the CAN Ring/Spot & Diffuser Disk node\n"},
      {"focus and ND wheel", SYS_LORRCAN, {64, 66}, "Missing the CAN Focus & ND Wheel node\n"},
      {"aux motor on type 26", SYS_JDXCAN, {66}, "Missing the CAN Auxiliary Motor node\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile_t p = sim_can::nd_wheel_profile();
    for (std::uint8_t id : r.absent) p.drop(id);
    start(p, r.type);
    MsgCapture msgs;
    EXPECT_EQ(can_lorr_on(sip_), ERR_CAN_NODE_MISSING);
    EXPECT_EQ(stamped_lines(msgs.text()).size(), 1u);
    // The missing-node text must directly follow the status table, whose last line ends in Yes or
    // No depending on the auxiliary motor.
    EXPECT_TRUE(unstamped(msgs.text()).ends_with(std::string("No\n") + r.text) ||
                unstamped(msgs.text()).ends_with(std::string("Yes\n") + r.text))
        << msgs.text();
    // No node started; present disks switched off.
    EXPECT_EQ(sim_can::node_state_polls(62), 0);
    // The only transfers allowed are the control byte reads and writes of the disks that are
    // present, which come from the switch-off after the failure.
    for (const std::string& t : transfers()) {
      EXPECT_TRUE(t == "R 70 2000/0 1" || t == "W 70 2000/0 1" || t == "R 68 2000/0 1" ||
                  t == "W 68 2000/0 1")
          << t;
    }
    sim_can::clear_logs();
  }
  // The absent aux motor is not required elsewhere.
  profile_t p = sim_can::nd_wheel_profile();
  // On this type no calibration field asks for node 66, so start-up has to succeed without it.
  p.drop(66);
  start(p, SYS_LORRCAN);
  MsgCapture msgs;
  EXPECT_EQ(can_lorr_on(sip_), NO_ERROR);
}

// Makes one node at a time stay out of the operational state, and checks its error code, its flag,
// the last transfer before the failure and the switch-off of the disks.
TEST_F(CanStartup, LorrNodeThatIsNotOperationalEndsStartUp) {
  struct row {
    std::uint8_t node;
    err_code_t code;
    int flag;
    int flag_after;
    const char* last;  // the last transfer before the disks go off
  };
  // The first row has no earlier transfer, as node 62 is started first. Node 64 keeps its flag
  // because it is started without the helper that clears it.
  const row rows[] = {
      {62, ERR_CAN_TRIPLEPZT_ERROR, CAN_PRESENT_TRIPLE_PZT, 0, nullptr},
      {52, ERR_CAN_LARGEAP_ERROR, CAN_PRESENT_LARGE_AP, 0, "R 62 1018/2 4"},
      {70, ERR_CAN_DD_ZOOM_ERROR, CAN_PRESENT_ZOOM_DD, 0, "R 73 1018/2 4"},
      {68, ERR_CAN_DD_RS_ERROR, CAN_PRESENT_RING_SPOT_DD, 0, "W 70 2044/8 1"},
      {64, ERR_CAN_FOCUS_NDW_ERROR, CAN_PRESENT_FOCUS_NDW, 1, "W 68 2044/8 1"},
      {66, ERR_CAN_AUX_MOTOR_ERROR, CAN_PRESENT_AUX_MOTOR, 0, "W 68 2002/0 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.node));
    profile_t p = sim_can::nd_wheel_profile();
    p.node(r.node).bus.mode = node_state_mode::stuck;
    start(p, SYS_LORRCAN);
    MsgCapture msgs;
    EXPECT_EQ(can_lorr_on(sip_), r.code);
    EXPECT_EQ(sip_->nodePresent[r.flag], r.flag_after);
    // All ten reads are used, so the node was given its full time before being refused.
    EXPECT_EQ(sim_can::node_state_polls(r.node), 10);
    // Both disks off wherever their node is present, and nothing after the failing step.
    EXPECT_FALSE(disk_on(70));
    EXPECT_FALSE(disk_on(68));
    std::vector<std::string> t = transfers();
    const std::vector<std::string> off_70 = {"R 70 2000/0 1", "W 70 2000/0 1"};
    const std::vector<std::string> off_68 = {"R 68 2000/0 1", "W 68 2000/0 1"};
    std::vector<std::string> tail;
    // The expected ending is built from the flags after the call: a disk whose own node failed has
    // lost its flag and is not addressed, so with 70 stuck only the two transfers of 68 remain.
    if (sip_->nodePresent[CAN_PRESENT_ZOOM_DD])
      tail.insert(tail.end(), off_70.begin(), off_70.end());
    if (sip_->nodePresent[CAN_PRESENT_RING_SPOT_DD]) {
      tail.insert(tail.end(), off_68.begin(), off_68.end());
    }
    // Guards the iterator arithmetic on the next line, which would step before the start of a
    // shorter list.
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(t.end() - static_cast<long>(tail.size()), t.end()), tail);
    if (r.last != nullptr) {
      ASSERT_GT(t.size(), tail.size());
      EXPECT_EQ(t[t.size() - tail.size() - 1], r.last);
    }
    // Only the auxiliary motor comes after homing, so its row is the single one in which the wheel
    // was homed.
    EXPECT_EQ(sim_can::dmd_home_commands(64), r.node == 66 ? 1 : 0);
    sim_can::clear_logs();
  }
}

// A wand that fails costs its own flag and nothing else: the other wand keeps its flag, a disk is
// on and the ND wheel is homed.
TEST_F(CanStartup, LorrWandThatIsNotOperationalOnlyLosesItsFlag) {
  for (std::uint8_t wand : {72, 73}) {
    profile_t p = sim_can::nd_wheel_profile();
    // The state read fails at once here, where the other test lets the node time out;
    // lorr_operational treats both alike.
    p.node(wand).bus.mode = node_state_mode::error;
    start(p, SYS_LORRCAN);
    MsgCapture msgs;
    EXPECT_EQ(can_lorr_on(sip_), NO_ERROR);
    EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_WAND], wand == 72 ? 0 : 1);
    EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_WAND2], wand == 73 ? 0 : 1);
    EXPECT_TRUE(disk_on(70));
    EXPECT_EQ(sim_can::dmd_home_commands(64), 1);
    sim_can::clear_logs();
  }
}

// Powers on twice with the same record, so the flag left at 1 by the first run would send the
// second one to a node that is gone if it were not assigned anew.
TEST_F(CanStartup, LorrAuxMotorGoneSinceTheLastPowerOnIsNotStarted) {
  profile_t p = sim_can::nd_wheel_profile();
  start(p, SYS_LORRCAN);
  {
    // In a scope of its own, so the first capture ends before the second begins and the texts do
    // not mix.
    MsgCapture first;
    ASSERT_EQ(can_lorr_on(sip_), NO_ERROR);
  }
  EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_AUX_MOTOR], 1);
  // Next power-on: the auxiliary motor has been taken off the bus; the record is the same.
  sim_can::remove_node(66);
  sim_can::clear_logs();
  // The first run still holds the ND-wheel event; closing it here lets the second power-on begin
  // without one.
  can_events_close_ndw_stopped();
  MsgCapture msgs;
  EXPECT_EQ(can_lorr_on(sip_), NO_ERROR) << msgs.text();
  EXPECT_EQ(sip_->nodePresent[CAN_PRESENT_AUX_MOTOR], 0);
  // Covers library calls as well as transfers: node 66 is not even searched for.
  EXPECT_FALSE(any_traffic_to(66));
  EXPECT_NE(msgs.text().find("  Auxiliary Motor     : No\n"), std::string::npos);
}

// Homing fails after both disks have been switched on, the case in which the switch-off in
// can_lorr_on has real work to do.
TEST_F(CanStartup, LorrNdWheelHomingThatFailsLeavesBothDisksOff) {
  profile_t p = sim_can::nd_wheel_profile();
  p.ndw_home = {2, true, 0};
  start(p, SYS_LORRCAN);
  // Set by hand, so that the check below can show the automatic light level was not switched on.
  sip_->llc[0].mode = 0;
  MsgCapture msgs;
  EXPECT_EQ(can_lorr_on(sip_), ERR_CAN_NDW_HOME_ERROR);
  EXPECT_EQ(unstamped(msgs.text()).substr(std::string(kLorrStatusAll).size()),
            "can_home_ndw: llcHomeStatus=16\n"
            "can_lorr_on: Error homing the ND wheel\n");
  // The homing routine's own line carries no stamp; only the line added by the start-up does.
  EXPECT_EQ(stamped_lines(msgs.text()),
            std::vector<std::string>{"can_lorr_on: Error homing the ND wheel"});
  EXPECT_FALSE(disk_on(70));
  EXPECT_FALSE(disk_on(68));
  EXPECT_EQ(sip_->llc[0].mode, 0);  // the light-level mode was not reached
  std::vector<std::string> t = transfers();
  // The last four transfers are the switch-off, zoom disk first and ring/spot second.
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end()),
            (std::vector<std::string>{"R 70 2000/0 1", "W 70 2000/0 1", "R 68 2000/0 1",
                                      "W 68 2000/0 1"}));
}

// Follows the named event across two power-ons, through a second handle opened by the test.
TEST_F(CanStartup, LorrNdWheelRestEventIsMadeOnceAndKeptUntilClosed) {
  profile_t p = sim_can::nd_wheel_profile();
  start(p, SYS_LORRCAN);
  MsgCapture msgs;
  ASSERT_EQ(can_lorr_on(sip_), NO_ERROR);
  plat_event_t stopped = plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME);
  ASSERT_NE(stopped, nullptr);
  // The event is created set, so it is reset here to make a new or newly set event visible.
  plat_event_reset(stopped);
  // A second power-on keeps the event it holds, in the state it is in.
  ASSERT_EQ(can_lorr_on(sip_), NO_ERROR);
  // Still reset: the second power-on neither replaced the event nor set it again.
  EXPECT_EQ(plat_event_wait(stopped, 0), PLAT_WAIT_TIMED_OUT);
  // The test's own handle has to go as well, since the name is expected to vanish only once both
  // holders have closed it.
  plat_event_close(stopped);
  can_events_close_ndw_stopped();
  EXPECT_EQ(plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME), nullptr);
  can_events_close_ndw_stopped();  // nothing held: nothing done
}

}  // namespace
