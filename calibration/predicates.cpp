/*
 * Answers questions about a system record from its board, system and camera types and a few flags.
 * Constant tables hold sets of type numbers as 64-bit masks; a predicate names its row, which is
 * found during compilation, and tests the record against it with holds(). Some predicates join two
 * rows or add a flag, a software version or a node check. A further group asks the board itself
 * and can fail, and the last group tests bare serial numbers against ranges.
 */
#include "calibration/predicates.h"

#include <initializer_list>
#include <string_view>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "instrument/board/jw_lorr_commands.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"

// The number lists live in tables, one row per predicate or per system family, so that a new
// system type is added by editing a row, not a chain of comparisons. Predicates whose rule has
// more to it than "board in this set and system type in that set" combine rows with the record
// flags they name.

namespace {

// A set of enumeration values 0..63 (board, system and camera types all fit).
struct value_set_t {
  // Bit v stands for the value v, so a set holding 11 and 13 has those two bits on.
  std::uint64_t bits = 0;

  constexpr bool has(std::int32_t v) const {
    // The range test comes before the shift because shifting a 64-bit number by 64 or more is
    // undefined. A value outside 0..63 is in no set, not even kAnyValue.
    return v >= 0 && v < 64 && ((bits >> static_cast<unsigned>(v)) & 1u) != 0;
  }
};

// Has no range check of its own: the uses here initialize constants, where a shift out of range
// does not compile. A value given twice does no harm, since the bits are combined with OR.
constexpr value_set_t of(std::initializer_list<int> values) {
  value_set_t s;
  for (int v : values) s.bits |= std::uint64_t{1} << v;
  return s;
}

// Both ends belong to the set, so span(19, 31) holds 13 values; lo above hi gives an empty set.
constexpr value_set_t span(int lo, int hi) {
  value_set_t s;
  for (int v = lo; v <= hi; ++v) s.bits |= std::uint64_t{1} << v;
  return s;
}

constexpr value_set_t join(value_set_t a, value_set_t b) { return {a.bits | b.bits}; }

constexpr value_set_t except(value_set_t s, value_set_t out) { return {s.bits & ~out.bits}; }

constexpr value_set_t kAnyValue = span(0, 63);
constexpr value_set_t kAnyBoard = kAnyValue;
// For rules that hold on whichever board is fitted but not on a system without one.
constexpr value_set_t kSomeBoard = except(kAnyValue, of({BD_NONE}));
constexpr value_set_t kCan = of({BD_CAN});
constexpr value_set_t kLorr = of({BD_LORR});

// Board types and system types for which a rule holds.
struct predicate_row_t {
  std::string_view name;
  value_set_t boards;
  value_set_t sysTypes;
};

// The plain numbers are system types. Names with a suffix, such as "LORR" or "CAN", are parts that
// a function below joins, while a row named exactly like its predicate is the entire rule. The row
// for sys_is_pzt_wm_or_hesk_type is written as exceptions: the 32 types from 4 to 35 less the 11
// listed.
constexpr predicate_row_t kRows[] = {
    // Families.
    {"ND-wheel CAN systems", kCan, of({23, 25, 26, 30, 32, 33})},
    {"LED CAN systems", kCan, of({11, 13, 22, 28, 29, 31, 34, 35})},
    // Predicates, or the parts of one.
    {"sys_has_auto_llc LORR", kLorr, kAnyValue},
    {"sys_is_tarn_or_led_can Tarn", of({BD_TARN}), kAnyValue},
    {"sys_has_av_mode LORR", kLorr, of({4, 8, 18, 19, 27})},
    {"sys_has_ring_spot LORR", kLorr, of({4, 8, 19, 27})},
    {"sys_has_ring_spot CAN", kCan, of({23, 30, 32})},
    {"sys_is_lr_nt_delta_or_hx_type", kAnyBoard, of({3, 6, 7, 12, 13, 20, 22, 28, 29, 31, 34, 35})},
    {"sys_has_pifoc", kSomeBoard, of({5, 7, 11, 13, 16, 20, 22, 28, 31, 34})},
    {"sys_has_pzt", kSomeBoard, of({4, 6, 7, 8, 12, 13, 14, 17, 18, 21, 23, 25, 26, 29, 35})},
    {"sys_has_pifoc_and_pzt", kSomeBoard, of({7, 13})},
    {"sys_has_can_enc_zoom", kCan, of({23, 30, 32, 33})},
    {"sys_has_sleep_mode", kCan, of({23, 25, 30, 32})},
    {"sys_has_llc_target", kAnyBoard, of({4, 8, 18, 19, 23, 25, 26, 27, 30, 32, 33})},
    {"sys_has_light_control boards", of({BD_BRANT, BD_LORR, BD_TARN, BD_HESK}), kAnyValue},
    {"sys_has_light_control NOTNEEDED", of({BD_NOTNEEDED}), except(kAnyValue, of({24}))},
    {"sys_has_bridge_ramp", kCan, of({11, 13, 22, 28, 31, 34})},
    {"sys_has_pzt_ramp", kCan, of({23, 25, 26, 29, 35})},
    {"sys_has_wave_monitor", kAnyBoard, of({19, 27, 30, 32, 33})},
    {"sys_is_pzt_wm_or_hesk_type", kAnyBoard,
     except(span(4, 35), of({5, 9, 10, 11, 16, 20, 22, 24, 28, 31, 34}))},
    {"sys_is_br_or_hx_non_p_type", kAnyBoard, of({5, 7, 11, 13, 22, 28, 31, 34})},
    {"sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type", kAnyBoard,
     of({5, 6, 7, 10, 11, 12, 13, 14, 15, 17, 20, 21, 22, 28, 29, 31, 34, 35})},
    {"sys_has_brush_motor always", kCan, of({11, 13})},
    {"sys_has_brush_motor dual", kCan, of({22, 28, 29, 31, 34, 35})},
};

// Camera types for which a camera predicate holds.
struct camera_row_t {
  std::string_view name;
  value_set_t cameraTypes;
};

constexpr camera_row_t kCameraRows[] = {
    {"sys_cam_is_tm6705_xc7500s_tm6710", of({CAM_TM6705, CAM_XC7500S, CAM_TM6710})},
    {"sys_cam_in_15_19to31_not29", except(join(of({CAM_BASLER}), span(19, 31)), of({CAM_E2V7899}))},
};

// Resolved while compiling, so a misspelt row name does not build.
consteval const predicate_row_t& row(std::string_view name) {
  for (const predicate_row_t& r : kRows)
    if (r.name == name) return r;
  // A throw cannot be evaluated in a constant expression, so reaching it stops the build; it never
  // runs in the program.
  throw "no such predicate row";
}

consteval const camera_row_t& camera_row(std::string_view name) {
  for (const camera_row_t& r : kCameraRows)
    if (r.name == name) return r;
  throw "no such camera row";
}

// A null record holds for no row. Callers rely on that and read fields of sip after holds() has
// returned true, without a null test of their own.
bool holds(const sys_info_t* sip, const predicate_row_t& r) {
  return sip != nullptr && r.boards.has(sip->instrBdType) && r.sysTypes.has(sip->sysType);
}

// Gives false for null as well, so a field of sip may be read on the right of an && that follows
// it.
bool board_is(const sys_info_t* sip, INSTR_BD_TYPE board) {
  return sip != nullptr && sip->instrBdType == board;
}

constexpr const predicate_row_t& kNdwCan = row("ND-wheel CAN systems");
constexpr const predicate_row_t& kLedCan = row("LED CAN systems");

// Serial-number ranges, at most two per predicate; an unused range is empty (lo above hi).
struct serial_range_t {
  std::uint32_t lo;
  std::uint32_t hi;
};

struct serial_row_t {
  std::string_view name;
  serial_range_t ranges[2];
};

// No number is at least 1 and at most 0. A pair of zeros would not do, as it would match serial
// number 0.
constexpr serial_range_t kNone = {1, 0};

// Where there are two ranges, the first covers five-digit and the second six-digit numbers. The
// second is not simply ten times the first: 500500 is outside the 50k ranges, because the longer
// one starts at 501000.
constexpr serial_row_t kSerialRows[] = {
    {"sys_serial_in_50k", {{50000, 52999}, {501000, 529999}}},
    {"sys_serial_in_59k", {{59000, 59999}, {591000, 599999}}},
    {"sys_serial_in_73k", {{73000, 73999}, {731000, 739999}}},
    {"sys_serial_in_71k", {{71000, 71999}, kNone}},
    {"sys_serial_in_65k", {{65000, 65999}, {651000, 659999}}},
    {"sys_serial_in_680k", {{680000, 689999}, kNone}},
};

consteval const serial_row_t& serial_row(std::string_view name) {
  for (const serial_row_t& r : kSerialRows)
    if (r.name == name) return r;
  throw "no such serial row";
}

// Serial 501000 fails the first 50k range, which ends at 52999, and is found in the second.
bool in_ranges(std::uint32_t serial, const serial_row_t& r) {
  for (const serial_range_t& range : r.ranges)
    if (serial >= range.lo && serial <= range.hi) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record predicates
// ---------------------------------------------------------------------------------------------

bool sys_has_auto_llc(const sys_info_t* sip) {
  return holds(sip, row("sys_has_auto_llc LORR")) || holds(sip, kNdwCan);
}

bool sys_is_tarn_or_led_can(const sys_info_t* sip) {
  return holds(sip, row("sys_is_tarn_or_led_can Tarn")) || holds(sip, kLedCan);
}

bool sys_has_led_config_bit2(const sys_info_t* sip) {
  // Tests bit 2 of the first channel's configuration: 5 (binary 101) passes, 3 (binary 011) does
  // not. The bit counts only with an LED light.
  return sip != nullptr && sip->lightType == LIGHT_LED && (sip->llc[0].ledConfig & 4) != 0;
}

bool sys_has_av_mode(const sys_info_t* sip) {
  return holds(sip, row("sys_has_av_mode LORR")) || holds(sip, kNdwCan);
}

// The version limit applies to the LORR part alone; the CAN systems pass whatever version the
// record holds.
bool sys_has_av_mode_sw13(const sys_info_t* sip) {
  return (holds(sip, row("sys_has_av_mode LORR")) && sip->boardSwVersion >= 13) ||
         holds(sip, kNdwCan);
}

bool sys_has_ring_spot(const sys_info_t* sip) {
  return sip != nullptr && sip->ringSpot &&
         (holds(sip, row("sys_has_ring_spot LORR")) || holds(sip, row("sys_has_ring_spot CAN")));
}

// Narrower than sys_has_ring_spot: the same flag and families are needed, but a LORR board must
// also have software version 13 or later, and a CAN system must have the ring-spot node marked
// present.
bool sys_has_ring_spot_control(const sys_info_t* sip) {
  if (sip == nullptr || !sip->ringSpot) return false;
  if (holds(sip, row("sys_has_ring_spot LORR"))) return sip->boardSwVersion >= 13;
  if (holds(sip, row("sys_has_ring_spot CAN")))
    return sip->nodePresent[CAN_PRESENT_RING_SPOT_DD] == 1;
  return false;
}

bool sys_cam_is_tm6705_xc7500s_tm6710(const sys_info_t* sip) {
  if (sip == nullptr) return false;
  if (!camera_row("sys_cam_is_tm6705_xc7500s_tm6710").cameraTypes.has(sip->cameraType))
    return false;
  // On a CAN board the camera alone is not enough; the system must be one of the LED types. With
  // another board type the camera decides.
  return sip->instrBdType != BD_CAN || holds(sip, kLedCan);
}

bool sys_cam_in_15_19to31_not29(const sys_info_t* sip) {
  return sip != nullptr &&
         camera_row("sys_cam_in_15_19to31_not29").cameraTypes.has(sip->cameraType);
}

bool sys_is_lr_nt_delta_or_hx_type(const sys_info_t* sip) {
  return holds(sip, row("sys_is_lr_nt_delta_or_hx_type"));
}

bool sys_has_pifoc(const sys_info_t* sip) { return holds(sip, row("sys_has_pifoc")); }

// The pifoc record is optional, so its pointer is tested before the scanner type is read.
bool sys_has_pi751_scanner(const sys_info_t* sip) {
  return board_is(sip, BD_CAN) && sip->pifoc != nullptr && sip->pifoc->scannerType == 1;
}

bool sys_has_pi_scanner_type2(const sys_info_t* sip) {
  return board_is(sip, BD_CAN) && sip->pifoc != nullptr && sip->pifoc->scannerType == 2;
}

bool sys_has_pi_scanner(const sys_info_t* sip) {
  return sys_has_pi751_scanner(sip) || sys_has_pi_scanner_type2(sip);
}

bool sys_has_pzt(const sys_info_t* sip) { return holds(sip, row("sys_has_pzt")); }

// The row lists 7 and 13, the types that the rows of sys_has_pifoc and sys_has_pzt have in common.
// It is kept by hand, so a type added to both of those has to be added here too.
bool sys_has_pifoc_and_pzt(const sys_info_t* sip) {
  return holds(sip, row("sys_has_pifoc_and_pzt"));
}

bool sys_has_can_enc_zoom(const sys_info_t* sip) { return holds(sip, row("sys_has_can_enc_zoom")); }

bool sys_has_enc_zoom(const sys_info_t* sip) {
  return board_is(sip, BD_LORR) || sys_has_can_enc_zoom(sip);
}

bool sys_has_sleep_mode(const sys_info_t* sip) { return holds(sip, row("sys_has_sleep_mode")); }

bool sys_has_llc_target(const sys_info_t* sip) { return holds(sip, row("sys_has_llc_target")); }

bool sys_has_wand(const sys_info_t* sip) { return holds(sip, kNdwCan) && sip->useWand; }

bool sys_is_can_ndw_family(const sys_info_t* sip) { return holds(sip, kNdwCan); }

bool sys_has_focus_ndw(const sys_info_t* sip) {
  return board_is(sip, BD_CAN) && sip->useFocusNdw == 1;
}

// A CAN board is decided here and never reaches the table rows: it needs an LED light, or an
// ND-wheel system with useFocusNdw equal to 1. For BD_NOTNEEDED, system type 24 is the exception.
bool sys_has_light_control(const sys_info_t* sip) {
  if (board_is(sip, BD_CAN))
    return sip->lightType == LIGHT_LED || (sys_is_can_ndw_family(sip) && sys_has_focus_ndw(sip));
  return holds(sip, row("sys_has_light_control boards")) ||
         holds(sip, row("sys_has_light_control NOTNEEDED"));
}

bool sys_has_bridge_ramp(const sys_info_t* sip) { return holds(sip, row("sys_has_bridge_ramp")); }

bool sys_has_pzt_ramp(const sys_info_t* sip) { return holds(sip, row("sys_has_pzt_ramp")); }

bool sys_has_wave_monitor(const sys_info_t* sip) { return holds(sip, row("sys_has_wave_monitor")); }

bool sys_is_pzt_wm_or_hesk_type(const sys_info_t* sip) {
  return holds(sip, row("sys_is_pzt_wm_or_hesk_type"));
}

bool sys_is_br_or_hx_non_p_type(const sys_info_t* sip) {
  return holds(sip, row("sys_is_br_or_hx_non_p_type"));
}

bool sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type(const sys_info_t* sip) {
  return holds(sip, row("sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type"));
}

std::uint8_t sys_is_enc_zoom_enabled(const sys_info_t* sip) {
  return lorr_enc_zoom_enabled(sip) ? 1 : 0;
}

// Types 11 and 13 qualify on a CAN board without further conditions; the six types of the second
// row need the dual-motor flag as well.
bool sys_has_brush_motor(const sys_info_t* sip) {
  return holds(sip, row("sys_has_brush_motor always")) ||
         (holds(sip, row("sys_has_brush_motor dual")) && sip->useDualBrushMotor);
}

bool sys_is_can_board(const sys_info_t* sip) { return board_is(sip, BD_CAN); }

bool sys_has_can_agc(const sys_info_t* sip) { return holds(sip, kNdwCan) && sip->useFocusNdw == 1; }

// ---------------------------------------------------------------------------------------------
// Predicates that ask the board
// ---------------------------------------------------------------------------------------------

std::uint8_t inst_get_av_mode(sys_info_t* sip, int* err) {
  std::uint8_t mode = 255;
  err_code_t code = 0;
  const char* callee = nullptr;
  if (board_is(sip, BD_LORR)) {
    callee = "jw_av_mode";
    code = jw_av_mode(sip, &mode);
  } else if (board_is(sip, BD_CAN)) {
    callee = "can_get_av_mode";
    code = can_get_av_mode(sip, &mode);
  } else {
    if (err != nullptr) *err = ERR_BAD_PARAM;
    return 255;
  }
  // A failed call discards whatever may have been stored in mode and reports the name of the board
  // function that was used.
  if (code != 0) {
    if (err != nullptr) *err = code;
    msg_timestamped("%s failed: %s\n", callee, err_name(code));
    return 255;
  }
  return mode;
}

bool inst_is_av_mode_on(sys_info_t* sip, int* err) {
  int local = 0;
  // With a null err the local takes its place, so the result can still depend on whether the query
  // failed.
  if (err == nullptr) err = &local;
  *err = 0;
  // A system without this mode answers false with *err at 0 and the board is not asked. Those that
  // pass have a LORR or CAN board, so the bad-parameter branch of inst_get_av_mode is not reached
  // from here.
  if (!sys_has_av_mode(sip)) return false;
  std::uint8_t mode = inst_get_av_mode(sip, err);
  return *err == 0 && mode == 1;
}

// A failed read and a position other than 0 both give false, and the error code is not passed on.
bool inst_is_ring_spot_pos0(sys_info_t* sip) {
  if (!sys_has_ring_spot(sip)) return false;
  std::uint8_t pos = 255;
  // The ring-spot rows admit LORR and CAN boards alone, so anything that is not LORR here is CAN.
  err_code_t code =
      sip->instrBdType == BD_LORR ? jw_read_wandMode2(sip, &pos) : can_get_rs_position(sip, &pos);
  return code == 0 && pos == 0;
}

// ---------------------------------------------------------------------------------------------
// Serial-number ranges
// ---------------------------------------------------------------------------------------------

bool sys_serial_in_50k(std::uint32_t serial) {
  return in_ranges(serial, serial_row("sys_serial_in_50k"));
}

bool sys_serial_in_59k(std::uint32_t serial) {
  return in_ranges(serial, serial_row("sys_serial_in_59k"));
}

bool sys_serial_in_73k(std::uint32_t serial) {
  return in_ranges(serial, serial_row("sys_serial_in_73k"));
}

bool sys_serial_in_71k(std::uint32_t serial) {
  return in_ranges(serial, serial_row("sys_serial_in_71k"));
}

// Joins four of the six serial predicates; numbers in the 65k and 680k ranges are not included.
bool sys_serial_in_50k_59k_71k_73k(std::uint32_t serial) {
  return sys_serial_in_50k(serial) || sys_serial_in_59k(serial) || sys_serial_in_71k(serial) ||
         sys_serial_in_73k(serial);
}

bool sys_serial_in_65k(std::uint32_t serial) {
  return in_ranges(serial, serial_row("sys_serial_in_65k"));
}

bool sys_serial_in_680k(std::uint32_t serial) {
  return in_ranges(serial, serial_row("sys_serial_in_680k"));
}
