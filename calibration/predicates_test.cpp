/*
 * Checks the capability predicates against tables of expected answers. Each record case is turned
 * into a fresh system record and put through the whole predicate table, so a predicate missing
 * from a case's list is asserted false. The predicates that ask the board run first against
 * doubles, whose answers and call counts live in file-level globals, then against the real
 * routines with no instrument and with a simulated CAN bridge. The fixture installs the doubles
 * and must remove them again, because the later tests depend on reaching the real routines.
 * Serial-number ranges are checked last, at and around their bounds.
 */
#include "calibration/predicates.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "instrument/board/jw_lorr_commands_testing.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_nodes_testing.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "sim/canbridge/sim_canbridge.h"
#include "tests/support/msg_capture.h"

namespace {

// Pairs a predicate with the text that stands for it in a case's expected set. The link is by
// string only, so the compiler does not notice a name that disagrees with its function.
struct named_predicate_t {
  const char* name;
  bool (*fn)(const sys_info_t*);
};

// The wrapped function returns a byte, so its address does not fit the bool-returning pointer in
// the table. Any nonzero byte counts as true here; the exact value is not checked.
bool enc_zoom_enabled_as_bool(const sys_info_t* sip) { return sys_is_enc_zoom_enabled(sip) != 0; }

// A new record predicate is tested only once it has a row here. From then on, every case for which
// it answers true must list its name, or that case fails.
const named_predicate_t kPredicates[] = {
    {"sys_has_auto_llc", sys_has_auto_llc},
    {"sys_is_tarn_or_led_can", sys_is_tarn_or_led_can},
    {"sys_has_led_config_bit2", sys_has_led_config_bit2},
    {"sys_has_av_mode", sys_has_av_mode},
    {"sys_has_av_mode_sw13", sys_has_av_mode_sw13},
    {"sys_has_ring_spot", sys_has_ring_spot},
    {"sys_has_ring_spot_control", sys_has_ring_spot_control},
    {"sys_cam_is_tm6705_xc7500s_tm6710", sys_cam_is_tm6705_xc7500s_tm6710},
    {"sys_cam_in_15_19to31_not29", sys_cam_in_15_19to31_not29},
    {"sys_is_lr_nt_delta_or_hx_type", sys_is_lr_nt_delta_or_hx_type},
    {"sys_has_pifoc", sys_has_pifoc},
    {"sys_has_pi751_scanner", sys_has_pi751_scanner},
    {"sys_has_pi_scanner_type2", sys_has_pi_scanner_type2},
    {"sys_has_pi_scanner", sys_has_pi_scanner},
    {"sys_has_pzt", sys_has_pzt},
    {"sys_has_pifoc_and_pzt", sys_has_pifoc_and_pzt},
    {"sys_has_can_enc_zoom", sys_has_can_enc_zoom},
    {"sys_has_enc_zoom", sys_has_enc_zoom},
    {"sys_has_sleep_mode", sys_has_sleep_mode},
    {"sys_has_llc_target", sys_has_llc_target},
    {"sys_has_wand", sys_has_wand},
    {"sys_is_can_ndw_family", sys_is_can_ndw_family},
    {"sys_has_focus_ndw", sys_has_focus_ndw},
    {"sys_has_light_control", sys_has_light_control},
    {"sys_has_bridge_ramp", sys_has_bridge_ramp},
    {"sys_has_pzt_ramp", sys_has_pzt_ramp},
    {"sys_has_wave_monitor", sys_has_wave_monitor},
    {"sys_is_pzt_wm_or_hesk_type", sys_is_pzt_wm_or_hesk_type},
    {"sys_is_br_or_hx_non_p_type", sys_is_br_or_hx_non_p_type},
    {"sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type",
     sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type},
    {"sys_is_enc_zoom_enabled", enc_zoom_enabled_as_bool},
    {"sys_has_brush_motor", sys_has_brush_motor},
    {"sys_is_can_board", sys_is_can_board},
    {"sys_has_can_agc", sys_has_can_agc},
};

// What a case sets on a record after the calibration defaults.
struct setup_t {
  // Cases fill this struct with designated initializers, which must follow declaration order, so
  // moving a field can stop the case table from compiling. Board and system type have no default
  // here; leaving one out would give enumerator value zero, not an error.
  INSTR_BD_TYPE board;
  SYS_TYPE sysType;
  CAMERA_TYPE camera = CAM_UNKNOWN;
  LIGHT_TYPE light = LIGHT_HENE;
  // The default 1 has bit 2 clear. Of the values the cases use, 5 (binary 101) has the bit set and
  // 3 (binary 011) does not, so only the case with 5 expects sys_has_led_config_bit2.
  std::uint8_t ledConfig = 1;
  // Matters for the LORR board cases, where 12 and 13 lie on either side of the
  // sys_has_av_mode_sw13 threshold. The CAN LorrCan cases leave it at 0 and still expect that
  // predicate to be true.
  std::uint8_t swVersion = 0;
  std::uint8_t ringSpot = 0;
  // The use flags default to set, so a case clears one to show what depends on it. PRELL_CAN with
  // only the focus flag cleared keeps sys_has_wand but has neither sys_has_focus_ndw nor
  // sys_has_light_control.
  std::uint8_t useWand = 1;
  std::uint8_t useFocusNdw = 1;
  // The flag does not decide alone: HX310P with it set has a brush motor and HX3100 with it
  // cleared has none, yet OLVEXBRICO has one even with it cleared.
  std::uint8_t useDualBrushMotor = 1;
  // Independent of ringSpot, which says the optics are configured. PRELL_CAN with ringSpot 1 and
  // this at 0 expects sys_has_ring_spot but not sys_has_ring_spot_control; LORRCAN with both at 1
  // expects both.
  std::uint8_t ringSpotNode = 0;
  // Any value from 0 up attaches a record, so "record present with type 0" stays distinct from "no
  // record".
  int scannerType = -1;    // -1: no PIFOC record
  // Bit 0 is what sys_is_enc_zoom_enabled follows: on LORRCAN, 3 expects true and 2 expects false,
  // while sys_has_enc_zoom holds for both.
  int encZoomConfig = -1;  // -1: no encoded-zoom record
};

struct predicate_case_t {
  // Printed with every failed expectation, since all cases run inside one test and gtest alone
  // would not tell which one failed.
  const char* label;
  setup_t setup;
  std::set<std::string> trueOnes;  // every other predicate answers false
};

// A record built from a case, with the sub-records it points at.
struct built_record_t {
  // The record holds pointers to the two members below, so this object must stay where it was
  // built. The unique_ptr rules out copying, and the declared destructor suppresses the implicit
  // move, so those pointers cannot end up aimed at another instance's members.
  std::unique_ptr<sys_info_t> rec = std::make_unique<sys_info_t>();
  pifoc_info_t pifoc{};
  lorr_enc_zoom_t encZoom{};

  explicit built_record_t(const setup_t& s) {
    // The defaults go in first so that the case's values land on top of them. Fields that setup_t
    // does not cover keep their default.
    sb_set_defaults(rec.get());
    sys_info_t& r = *rec;
    r.instrBdType = s.board;
    r.sysType = s.sysType;
    r.cameraType = s.camera;
    r.lightType = s.light;
    // Only the first llc entry takes the case's LED configuration; the others keep their defaults.
    r.llc[0].ledConfig = s.ledConfig;
    r.boardSwVersion = s.swVersion;
    r.ringSpot = s.ringSpot;
    r.useWand = s.useWand;
    r.useFocusNdw = s.useFocusNdw;
    r.useDualBrushMotor = s.useDualBrushMotor;
    r.nodePresent[CAN_PRESENT_RING_SPOT_DD] = s.ringSpotNode;
    // With -1 the pointer is left as the defaults set it. The sub-record is otherwise
    // value-initialized, so the scanner type is the only field a case controls.
    if (s.scannerType >= 0) {
      pifoc.scannerType = s.scannerType;
      r.pifoc = &pifoc;
    }
    if (s.encZoomConfig >= 0) {
      encZoom.config = s.encZoomConfig;
      r.lorrEncZoom = &encZoom;
    }
  }
  // The sub-records are members of this object, not heap blocks, so both pointers are cleared
  // before the record is reset. With the order reversed, the reset would meet addresses it does
  // not own.
  ~built_record_t() {
    rec->pifoc = nullptr;
    rec->lorrEncZoom = nullptr;
    sb_set_defaults(rec.get());
  }
};

// Built on the first call and shared by reference afterwards. Neighbouring cases are best read as
// pairs: going from software 12 to 13 on a LORR system with ring/spot adds sys_has_av_mode_sw13
// and sys_has_ring_spot_control. The same TM6705 camera satisfies the camera predicate on SYS_LORR
// and SYS_HX3100 but not on SYS_LORRCAN, so the system type takes part in that answer too.
const std::vector<predicate_case_t>& predicate_cases() {
  static const std::vector<predicate_case_t> cases = {
      {"LORR board, LORR system, software 12, ring/spot, TM6705 camera",
       {.board = BD_LORR,
        .sysType = SYS_LORR,
        .camera = CAM_TM6705,
        .swVersion = 12,
        .ringSpot = 1},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_ring_spot",
        "sys_cam_is_tm6705_xc7500s_tm6710", "sys_has_pzt", "sys_has_enc_zoom", "sys_has_llc_target",
        "sys_has_light_control", "sys_is_pzt_wm_or_hesk_type"}},
      {"LORR board, LORR system, software 13, ring/spot",
       {.board = BD_LORR, .sysType = SYS_LORR, .swVersion = 13, .ringSpot = 1},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_ring_spot",
        "sys_has_ring_spot_control", "sys_has_pzt", "sys_has_enc_zoom", "sys_has_llc_target",
        "sys_has_light_control", "sys_is_pzt_wm_or_hesk_type"}},
      {"LORR board, LORR system, no ring/spot configured",
       {.board = BD_LORR, .sysType = SYS_LORR, .swVersion = 13},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_pzt",
        "sys_has_enc_zoom", "sys_has_llc_target", "sys_has_light_control",
        "sys_is_pzt_wm_or_hesk_type"}},
      {"LORR board, JDX system, software 12",
       {.board = BD_LORR, .sysType = SYS_JDX, .swVersion = 12},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_pzt", "sys_has_enc_zoom",
        "sys_has_llc_target", "sys_has_light_control", "sys_is_pzt_wm_or_hesk_type"}},
      {"LORR board, JDX system, software 13",
       {.board = BD_LORR, .sysType = SYS_JDX, .swVersion = 13},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_pzt",
        "sys_has_enc_zoom", "sys_has_llc_target", "sys_has_light_control",
        "sys_is_pzt_wm_or_hesk_type"}},
      {"LORR board, unlisted system type still has automatic light level",
       {.board = BD_LORR, .sysType = SYS_HOLLIN},
       {"sys_has_auto_llc", "sys_has_enc_zoom", "sys_has_light_control"}},
      {"CAN LorrCan, ring/spot node present, TM6705, encoded zoom enabled",
       {.board = BD_CAN,
        .sysType = SYS_LORRCAN,
        .camera = CAM_TM6705,
        .ringSpot = 1,
        .ringSpotNode = 1,
        .encZoomConfig = 3},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_ring_spot",
        "sys_has_ring_spot_control", "sys_has_pzt", "sys_has_can_enc_zoom", "sys_has_enc_zoom",
        "sys_has_sleep_mode", "sys_has_llc_target", "sys_has_wand", "sys_is_can_ndw_family",
        "sys_has_focus_ndw", "sys_has_light_control", "sys_has_pzt_ramp",
        "sys_is_pzt_wm_or_hesk_type", "sys_is_enc_zoom_enabled", "sys_is_can_board",
        "sys_has_can_agc"}},
      {"CAN LorrCan, encoded zoom record with the enable bit clear",
       {.board = BD_CAN,
        .sysType = SYS_LORRCAN,
        .useWand = 0,
        .useFocusNdw = 0,
        .encZoomConfig = 2},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_pzt",
        "sys_has_can_enc_zoom", "sys_has_enc_zoom", "sys_has_sleep_mode", "sys_has_llc_target",
        "sys_is_can_ndw_family", "sys_has_pzt_ramp", "sys_is_pzt_wm_or_hesk_type",
        "sys_is_can_board"}},
      {"CAN PRELL_CAN, ring/spot set but its node absent, focus node ignored",
       {.board = BD_CAN, .sysType = SYS_PRELL_CAN, .ringSpot = 1, .useFocusNdw = 0},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_ring_spot",
        "sys_has_can_enc_zoom", "sys_has_enc_zoom", "sys_has_sleep_mode", "sys_has_llc_target",
        "sys_has_wand", "sys_is_can_ndw_family", "sys_has_wave_monitor",
        "sys_is_pzt_wm_or_hesk_type", "sys_is_can_board"}},
      {"CAN HESK_CAN with ring/spot and its node: no ring/spot answer",
       {.board = BD_CAN,
        .sysType = SYS_HESK_CAN,
        .ringSpot = 1,
        .useWand = 0,
        .useFocusNdw = 0,
        .ringSpotNode = 1},
       {"sys_has_auto_llc", "sys_has_av_mode", "sys_has_av_mode_sw13", "sys_has_can_enc_zoom",
        "sys_has_enc_zoom", "sys_has_llc_target", "sys_is_can_ndw_family", "sys_has_wave_monitor",
        "sys_is_pzt_wm_or_hesk_type", "sys_is_can_board"}},
      {"CAN HX3100, LED with config bit 2, PI751 scanner, TM6705, brush motor ignored",
       {.board = BD_CAN,
        .sysType = SYS_HX3100,
        .camera = CAM_TM6705,
        .light = LIGHT_LED,
        .ledConfig = 5,
        .useDualBrushMotor = 0,
        .scannerType = 1},
       {"sys_is_tarn_or_led_can", "sys_has_led_config_bit2", "sys_cam_is_tm6705_xc7500s_tm6710",
        "sys_is_lr_nt_delta_or_hx_type", "sys_has_pifoc", "sys_has_pi751_scanner",
        "sys_has_pi_scanner", "sys_has_focus_ndw", "sys_has_light_control", "sys_has_bridge_ramp",
        "sys_is_br_or_hx_non_p_type", "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type",
        "sys_is_can_board"}},
      {"CAN HX310P with the dual brush motor, LED without bit 2",
       {.board = BD_CAN, .sysType = SYS_HX310P, .light = LIGHT_LED, .ledConfig = 3},
       {"sys_is_tarn_or_led_can", "sys_is_lr_nt_delta_or_hx_type", "sys_has_pzt",
        "sys_has_focus_ndw", "sys_has_light_control", "sys_has_pzt_ramp",
        "sys_is_pzt_wm_or_hesk_type", "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type",
        "sys_has_brush_motor", "sys_is_can_board"}},
      {"CAN OlvexBRICO, second scanner type, brush motor without the flag",
       {.board = BD_CAN, .sysType = SYS_OLVEXBRICO, .useDualBrushMotor = 0, .scannerType = 2},
       {"sys_is_tarn_or_led_can", "sys_has_pifoc", "sys_has_pi_scanner_type2", "sys_has_pi_scanner",
        "sys_has_focus_ndw", "sys_has_bridge_ramp", "sys_is_br_or_hx_non_p_type",
        "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type", "sys_has_brush_motor",
        "sys_is_can_board"}},
      {"Tarn board, Tarn system",
       {.board = BD_TARN, .sysType = SYS_TARN},
       {"sys_is_tarn_or_led_can", "sys_has_pzt", "sys_has_light_control",
        "sys_is_pzt_wm_or_hesk_type", "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type"}},
      {"BRANT board, PIFOC scanner record but not a CAN board",
       {.board = BD_BRANT, .sysType = SYS_OLVEXBR, .scannerType = 1},
       {"sys_has_pifoc", "sys_has_light_control", "sys_is_br_or_hx_non_p_type",
        "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type"}},
      {"NOTNEEDED board, HollinFP system", {.board = BD_NOTNEEDED, .sysType = SYS_HOLLINFP}, {}},
      {"NOTNEEDED board, HollinLORR system",
       {.board = BD_NOTNEEDED, .sysType = SYS_HOLLINLORR},
       {"sys_has_pzt", "sys_has_llc_target", "sys_has_light_control",
        "sys_is_pzt_wm_or_hesk_type"}},
      {"no board, OlvexBRLR system, BASLER camera",
       {.board = BD_NONE, .sysType = SYS_OLVEXBRLR, .camera = CAM_BASLER},
       {"sys_cam_in_15_19to31_not29", "sys_is_lr_nt_delta_or_hx_type", "sys_is_pzt_wm_or_hesk_type",
        "sys_is_br_or_hx_non_p_type", "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type"}},
      {"no board, OlvexBR system, E2V7899 camera",
       {.board = BD_NONE, .sysType = SYS_OLVEXBR, .camera = CAM_E2V7899},
       {"sys_is_br_or_hx_non_p_type", "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type"}},
      {"no board, OlvexBR system, A504K camera",
       {.board = BD_NONE, .sysType = SYS_OLVEXBR, .camera = CAM_A504K},
       {"sys_is_br_or_hx_non_p_type", "sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type"}},
      {"no board, special system type beyond the name table",
       {.board = BD_NONE, .sysType = SYS_SPECIAL, .camera = CAM_SCA640G},
       {"sys_cam_in_15_19to31_not29"}},
  };
  return cases;
}

TEST(SysPredicates, EachCaseAnswersEveryPredicate) {
  for (const predicate_case_t& c : predicate_cases()) {
    // A new record for each case, destroyed at the end of the iteration, so no flag or sub-record
    // carries over into the next one.
    built_record_t b(c.setup);
    for (const named_predicate_t& p : kPredicates) {
      // count gives 0 or 1 for a set, so a name that is not listed is a firm expectation of false,
      // not a "don't care".
      bool expected = c.trueOnes.count(p.name) != 0;
      EXPECT_EQ(p.fn(b.rec.get()), expected) << c.label << ": " << p.name;
    }
    // The reverse check. A misspelled or retired name in a case would match no table row, and if
    // the intended predicate wrongly answered false, the loop above would pass. Here such a name
    // fails by itself.
    for (const std::string& name : c.trueOnes) {
      bool known = false;
      // Comparing a std::string with a const char* compares the characters, so the two literals
      // need not share an address.
      for (const named_predicate_t& p : kPredicates) known = known || name == p.name;
      EXPECT_TRUE(known) << c.label << ": no predicate " << name;
    }
  }
}

TEST(SysPredicates, NullRecordIsFalseEverywhere) {
  for (const named_predicate_t& p : kPredicates) EXPECT_FALSE(p.fn(nullptr)) << p.name;
  // Starts at a nonzero value so that the zero expected below proves the call wrote it. For a null
  // record this call reports no error, whereas inst_get_av_mode reports ERR_BAD_PARAM.
  int err = 7;
  EXPECT_FALSE(inst_is_av_mode_on(nullptr, &err));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(inst_is_ring_spot_pos0(nullptr));
}

// ---------------------------------------------------------------------------------------------
// The predicates that ask the board, with the board routines replaced by doubles
// ---------------------------------------------------------------------------------------------

struct double_state_t {
  // The code the double returns; zero means success and lets value through to the caller.
  err_code_t result = 0;
  std::uint8_t value = 0;
  // Lets a test prove which board was asked, or that none was, which the returned value alone
  // cannot show.
  int calls = 0;
};

// The doubles are plain functions without a context argument, so what they answer has to live in
// globals. There is one state per board routine, so a call sent to the wrong board shows up in the
// wrong counter.
double_state_t g_jw_av;
double_state_t g_jw_rs;
double_state_t g_can_av;
double_state_t g_can_rs;

// A failing call counts but leaves *out untouched, so the caller has to supply its own result.
// That is why the failed align/view reads, set up with value 1, expect 255 and not 1.
err_code_t answer(double_state_t& d, std::uint8_t* out) {
  ++d.calls;
  if (d.result == 0) *out = d.value;
  return d.result;
}

// The doubles ignore the record they are given, so these tests do not verify which record the
// caller passes on.
err_code_t jw_av_double(sys_info_t*, std::uint8_t* out) { return answer(g_jw_av, out); }
err_code_t jw_rs_double(sys_info_t*, std::uint8_t* out) { return answer(g_jw_rs, out); }
err_code_t can_av_double(sys_info_t*, std::uint8_t* out) { return answer(g_can_av, out); }
err_code_t can_rs_double(sys_info_t*, std::uint8_t* out) { return answer(g_can_rs, out); }

class BoardPredicates : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears answers and counters together, so no count from an earlier test leaks into this one.
    g_jw_av = g_jw_rs = g_can_av = g_can_rs = {};
    jw_lorr_set_av_mode_double(jw_av_double);
    // On the LORR board the ring/spot position is obtained through the wand mode 2 hook, so this
    // is the double that stands in for a ring/spot read.
    jw_lorr_set_wand_mode2_double(jw_rs_double);
    can_nodes_set_av_mode_double(can_av_double);
    can_nodes_set_rs_position_double(can_rs_double);
  }
  void TearDown() override {
    // Passing null puts the real routines back. Tests outside this fixture run in the same process
    // and would otherwise still get the doubles' answers.
    jw_lorr_set_av_mode_double(nullptr);
    jw_lorr_set_wand_mode2_double(nullptr);
    can_nodes_set_av_mode_double(nullptr);
    can_nodes_set_rs_position_double(nullptr);
  }
};

// The messages without their time stamps.
std::string after_stamp(const std::string& text) {
  // Static, so the pattern is compiled once. regex_replace removes every match, so text holding
  // several stamped lines is stripped throughout, and text without a stamp comes back unchanged.
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, stamp, "");
}

struct av_case_t {
  const char* label;
  INSTR_BD_TYPE board;
  SYS_TYPE sysType;
  err_code_t result;  // of the board routine
  std::uint8_t value;
  // 255 stands for "not read", whether the read failed or the board type has no such routine.
  std::uint8_t mode;    // inst_get_av_mode
  // Expecting -1 means the call must leave *err alone on success; it does not reset it to zero.
  int err;              // its *err, starting from -1
  const char* message;  // after the time stamp, "" for none
  bool on;              // inst_is_av_mode_on
  // Differs from err because inst_is_av_mode_on zeroes *err first: a good read gives -1 above and
  // 0 here. On a BRANT board it is also 0, as the system check answers before the getter can
  // report ERR_BAD_PARAM.
  int onErr;
};

// The getter goes by board type alone, while inst_is_av_mode_on also requires a system that has
// the mode. With SYS_HOLLIN on a LORR board and a double answering 1, the getter returns 1 but the
// mode counts as off.
TEST_F(BoardPredicates, AlignViewModeAsksTheBoardOfItsType) {
  const av_case_t cases[] = {
      {"LORR view", BD_LORR, SYS_LORR, 0, 1, 1, -1, "", true, 0},
      {"LORR align", BD_LORR, SYS_LORR, 0, 0, 0, -1, "", false, 0},
      {"LORR read fails", BD_LORR, SYS_LORR, ERR_JW_RECV_TIMEOUT, 1, 255, ERR_JW_RECV_TIMEOUT,
       "jw_av_mode failed: ERR_JW_RECV_TIMEOUT\n", false, ERR_JW_RECV_TIMEOUT},
      {"LORR board, system without the mode", BD_LORR, SYS_HOLLIN, 0, 1, 1, -1, "", false, 0},
      {"CAN view", BD_CAN, SYS_JDXCAN, 0, 1, 1, -1, "", true, 0},
      {"CAN read fails", BD_CAN, SYS_JDXCAN, ERR_CAN_SDO_AUX_MOTOR_ERROR, 1, 255,
       ERR_CAN_SDO_AUX_MOTOR_ERROR, "can_get_av_mode failed: ERR_CAN_SDO_AUX_MOTOR_ERROR\n", false,
       ERR_CAN_SDO_AUX_MOTOR_ERROR},
      {"CAN system without the mode", BD_CAN, SYS_HX3100, 0, 1, 1, -1, "", false, 0},
      {"BRANT board", BD_BRANT, SYS_OLVEXBR, 0, 1, 255, ERR_BAD_PARAM, "", false, 0},
      {"HESK board", BD_HESK, SYS_HESK, 0, 1, 255, ERR_BAD_PARAM, "", false, 0},
  };
  for (const av_case_t& c : cases) {
    built_record_t b({.board = c.board, .sysType = c.sysType});
    // Both doubles get the same answer and a zero count, so a call to the wrong board would return
    // the right value and only the counters would reveal it.
    for (double_state_t* d : {&g_jw_av, &g_can_av}) *d = {c.result, c.value, 0};
    MsgCapture cap;
    int err = -1;
    EXPECT_EQ(inst_get_av_mode(b.rec.get(), &err), c.mode) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
    EXPECT_EQ(after_stamp(cap.take()), c.message) << c.label;
    // Checked before inst_is_av_mode_on runs, since that may ask the board a second time and raise
    // the count.
    EXPECT_EQ(g_jw_av.calls, c.board == BD_LORR ? 1 : 0) << c.label;
    EXPECT_EQ(g_can_av.calls, c.board == BD_CAN ? 1 : 0) << c.label;

    // Set back to -1 so that an expected 0 shows the second call wrote it, not that it was left
    // over from the first.
    err = -1;
    EXPECT_EQ(inst_is_av_mode_on(b.rec.get(), &err), c.on) << c.label;
    EXPECT_EQ(err, c.onErr) << c.label;
  }
}

TEST_F(BoardPredicates, NullRecordHasNoAlignViewBoard) {
  // Starts at 0, so the ERR_BAD_PARAM expected below can only come from the call.
  int err = 0;
  EXPECT_EQ(inst_get_av_mode(nullptr, &err), 255);
  EXPECT_EQ(err, ERR_BAD_PARAM);
}

struct rs_case_t {
  const char* label;
  INSTR_BD_TYPE board;
  SYS_TYPE sysType;
  // Configured optics are enough for the board to be asked. The cases never set ringSpotNode, and
  // "CAN at 0" still expects one CAN call and a true answer.
  std::uint8_t ringSpot;
  err_code_t result;
  std::uint8_t value;
  bool pos0;
  // Expected counts are spelled out per case because the board type does not settle them: a LORR
  // board without ring/spot and HESK_CAN both expect no call at all.
  int jwCalls;
  int canCalls;
};

// The function has no error output, so a failed read must show up as false. The failing cases
// carry value 0, the one that would mean true, so they would catch a result taken from the double
// in spite of the error.
TEST_F(BoardPredicates, RingSpotPositionZeroAsksTheBoardOfItsType) {
  const rs_case_t cases[] = {
      {"LORR at 0", BD_LORR, SYS_LORR, 1, 0, 0, true, 1, 0},
      {"LORR at 1", BD_LORR, SYS_LORR, 1, 0, 1, false, 1, 0},
      {"LORR read fails", BD_LORR, SYS_LORR, 1, ERR_JW_RECV_FAILED, 0, false, 1, 0},
      {"LORR without ring/spot", BD_LORR, SYS_LORR, 0, 0, 0, false, 0, 0},
      {"CAN at 0", BD_CAN, SYS_YBLORRCAN, 1, 0, 0, true, 0, 1},
      {"CAN position unknown", BD_CAN, SYS_YBLORRCAN, 1, 0, 255, false, 0, 1},
      {"CAN read fails", BD_CAN, SYS_LORRCAN, 1, ERR_CAN_SDO_ROF_ERROR, 0, false, 0, 1},
      {"CAN HESK_CAN never asks", BD_CAN, SYS_HESK_CAN, 1, 0, 0, false, 0, 0},
  };
  for (const rs_case_t& c : cases) {
    built_record_t b({.board = c.board, .sysType = c.sysType, .ringSpot = c.ringSpot});
    for (double_state_t* d : {&g_jw_rs, &g_can_rs}) *d = {c.result, c.value, 0};
    EXPECT_EQ(inst_is_ring_spot_pos0(b.rec.get()), c.pos0) << c.label;
    EXPECT_EQ(g_jw_rs.calls, c.jwCalls) << c.label;
    EXPECT_EQ(g_can_rs.calls, c.canCalls) << c.label;
  }
}

// Without doubles the routines answer as they do without an instrument: a LORR board whose link
// is closed fails to send, and the CAN systems that keep the mode in the record answer from it.
TEST(BoardPredicatesWithoutInstrument, AnswerAsWithTheInstrumentAbsent) {
  {
    built_record_t b({.board = BD_LORR, .sysType = SYS_LORR, .ringSpot = 1});
    MsgCapture cap;
    int err = 0;
    EXPECT_EQ(inst_get_av_mode(b.rec.get(), &err), 255);
    EXPECT_EQ(err, ERR_JW_SEND_FAILED);
    // One failed send is logged at each level on the way up, innermost first, ending with the line
    // from inst_get_av_mode. A change to the wording or order in the lower layers breaks this
    // check as well.
    EXPECT_EQ(after_stamp(cap.take()),
              "ur_writeJW: sio_send_data failed  i=0  len=3\nur_writeJW failed: cmd=INVALID_PARAM\n"
              "jw_av_mode failed: ERR_JW_SEND_FAILED\n");
    EXPECT_FALSE(inst_is_ring_spot_pos0(b.rec.get()));
  }
  {
    built_record_t b({.board = BD_CAN, .sysType = SYS_LORRCAN, .ringSpot = 1});
    int err = -1;
    // The flag is the inverse of the mode: 0 reads as mode 1, so the mode is on, and 1 reads as
    // off.
    b.rec->avFlag = 0;
    EXPECT_TRUE(inst_is_av_mode_on(b.rec.get(), &err));
    EXPECT_EQ(err, 0);
    b.rec->avFlag = 1;
    EXPECT_FALSE(inst_is_av_mode_on(b.rec.get(), &err));
    EXPECT_EQ(err, 0);
    // The ring/spot node was never found: position unknown.
    EXPECT_FALSE(inst_is_ring_spot_pos0(b.rec.get()));
  }
}

// The CAN systems that keep the mode on a node read it over the bridge.
TEST(BoardPredicatesWithoutInstrument, CanNodesAreReadThroughTheBridge) {
  // The simulator's state is global to the process, so the test starts from an empty one and must
  // empty it again at the end. EXPECT failures do not stop the test, so the final reset is still
  // reached after one.
  sim_can::reset();
  built_record_t b({.board = BD_CAN, .sysType = SYS_JDXCAN, .ringSpot = 1});
  // Set directly because setup_t only offers the ring/spot node.
  b.rec->nodePresent[CAN_PRESENT_AUX_MOTOR] = 1;
  {
    MsgCapture cap;
    int err = 0;
    // No bridge has been added yet, so this first read covers the not-connected path; the rest of
    // the test repeats it with a bridge in place.
    EXPECT_EQ(inst_get_av_mode(b.rec.get(), &err), 255);
    EXPECT_EQ(err, ERR_CAN_NOT_CONNECTED);
    std::string text = cap.take();
    // Only the first line is compared as it stands, so it must carry no time stamp; the remainder
    // goes through after_stamp. If there were no newline, npos + 1 wraps to 0, the first piece is
    // empty and the comparison fails.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "can_sdo_read2 called by can_read_dmd_motor2_position: err=ERR_CAN_NOT_CONNECTED\n");
    EXPECT_EQ(after_stamp(text.substr(text.find('\n') + 1)),
              "can_get_av_mode failed: ERR_CAN_NOT_CONNECTED\n");
  }
  // The bridge has to exist and be connected before the node can be read, and both calls must name
  // the same address bytes.
  sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
  sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
  // Object 0x2047 on the auxiliary motor node starts at 1, which the next call must report as mode
  // 1.
  sim_can::define_object(CAN_NODE_ID_AUX_MOTOR, sim_can::obj_u8(0x2047, 0, sim_can::access::ro, 1));
  int err = -1;
  EXPECT_TRUE(inst_is_av_mode_on(b.rec.get(), &err));
  EXPECT_EQ(err, 0);
  // The stored position is translated, not passed through: with 2 on the node, the getter must
  // return mode 0.
  sim_can::set_value(CAN_NODE_ID_AUX_MOTOR, 0x2047, 0, {2});
  EXPECT_EQ(inst_get_av_mode(b.rec.get(), &err), 0);
  sim_can::reset();
}

// ---------------------------------------------------------------------------------------------
// Serial-number ranges
// ---------------------------------------------------------------------------------------------

struct SerialCase {
  // Several ranges come in a five-digit and a six-digit form with a gap between them. For the 50k
  // group, 50000 and 52999 are inside, 53000 and 500999 outside, and 501000 and 529999 inside
  // again. The 71k group differs: 71999 is inside, but 710000 and 711000 are not.
  std::uint32_t serial;
  // The table rows are positional and the columns are not in numeric order: 71k and 73k come
  // before 65k. The rows for 0 and the largest 32-bit value expect false throughout, which would
  // expose a bound calculation that wraps.
  bool in50k, in59k, in71k, in73k, in65k, in680k;
};

// The bounds of every range and the numbers just outside them.
const SerialCase kSerialCases[] = {
    {49999, false, false, false, false, false, false},
    {50000, true, false, false, false, false, false},
    {52999, true, false, false, false, false, false},
    {53000, false, false, false, false, false, false},
    {500999, false, false, false, false, false, false},
    {501000, true, false, false, false, false, false},
    {529999, true, false, false, false, false, false},
    {59000, false, true, false, false, false, false},
    {599999, false, true, false, false, false, false},
    {600000, false, false, false, false, false, false},
    {71000, false, false, true, false, false, false},
    {71999, false, false, true, false, false, false},
    {711000, false, false, false, false, false, false},
    {73999, false, false, false, true, false, false},
    {731000, false, false, false, true, false, false},
    {65000, false, false, false, false, true, false},
    {66000, false, false, false, false, false, false},
    {651000, false, false, false, false, true, false},
    {659999, false, false, false, false, true, false},
    {680000, false, false, false, false, false, true},
    {689999, false, false, false, false, false, true},
    {690000, false, false, false, false, false, false},
    {590999, false, false, false, false, false, false},
    {591000, false, true, false, false, false, false},
    {72999, false, false, false, false, false, false},
    {73000, false, false, false, true, false, false},
    {74000, false, false, false, false, false, false},
    {739999, false, false, false, true, false, false},
    {740000, false, false, false, false, false, false},
    {710000, false, false, false, false, false, false},
    {4294967295u, false, false, false, false, false, false},
    {0, false, false, false, false, false, false},
};

TEST(SerialRanges, EachPredicateHoldsExactlyInsideItsBounds) {
  for (const SerialCase& c : kSerialCases) {
    // The expectations below carry no label, so the serial number is attached to any failure in
    // this iteration.
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(sys_serial_in_50k(c.serial), c.in50k);
    EXPECT_EQ(sys_serial_in_59k(c.serial), c.in59k);
    EXPECT_EQ(sys_serial_in_71k(c.serial), c.in71k);
    EXPECT_EQ(sys_serial_in_73k(c.serial), c.in73k);
    EXPECT_EQ(sys_serial_in_65k(c.serial), c.in65k);
    EXPECT_EQ(sys_serial_in_680k(c.serial), c.in680k);
    // The combined predicate needs no column of its own: it must equal the OR of its four groups.
    // 65k and 680k stay out, so 65000 expects true in its own column and false here.
    EXPECT_EQ(sys_serial_in_50k_59k_71k_73k(c.serial), c.in50k || c.in59k || c.in71k || c.in73k);
  }
}

}  // namespace
