// Instrument nodes. Map of this file:
//   1. object dictionaries and private helpers
//   2. generic dual-motor accessors
//   3. per-node wrappers of nodes 68, 70 and 64, ND-wheel homing
//   4. LED and brush-motor accessors
//   5. operations: light range, ring/spot, align/view, diffuser disks, keypress bits
#include "instrument/can/can_nodes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes_testing.h"
#include "instrument/can/can_objects.h"
#include "platform/plat_event.h"

// ---- 1. Object dictionaries and private helpers --------------------------------------------

namespace {

// While one of these is set, can_get_rs_position or can_get_av_mode hands the whole call to it,
// before its own null checks and without touching a node. Null selects the real path. They are
// atomic, so a test may swap them while another thread reads.
std::atomic<can_byte_read_fn> rs_position_double{nullptr};
std::atomic<can_byte_read_fn> av_mode_double{nullptr};

// One object of a node: where it is, how many bytes it has, and the values a write may carry.
struct object_def {
  // The size is the byte count passed to the SDO transfer, whatever C++ type the caller uses, so
  // the variable behind a read or write must have at least that many bytes.
  std::uint16_t index;
  std::uint8_t sub;
  int size;
  double min;  // min > max: any value
  double max;
};
// Used as a pair these give min 0 and max -1. Since 0 > -1, in_range accepts every value for such
// an object.
constexpr double kAny = 0;
constexpr double kNone = -1;

// Dual-motor driver (nodes 64, 66, 68, 70).
constexpr object_def kDmdM1Control{0x2000, 0, 1, kAny, kNone};
constexpr object_def kDmdM1Mode{0x2002, 0, 1, 0, 4};
// The value goes out as a four-byte float. The limits are inclusive: 10 is accepted, 9.5 is
// refused before any transfer.
constexpr object_def kDmdM1TargetVel{0x2004, 0, 4, 10, 10000};
constexpr object_def kDmdM2Control{0x2020, 0, 1, kAny, kNone};
constexpr object_def kDmdM2Status{0x2021, 0, 1, kAny, kNone};
constexpr object_def kDmdM2Level{0x2028, 0, 2, kAny, kNone};
constexpr object_def kDmdM2Current{0x2034, 0, 2, kAny, kNone};
constexpr object_def kDmdM2MaxCurrent{0x2036, 0, 2, kAny, kNone};
constexpr object_def kDmdKeypress{0x2044, 8, 1, kAny, kNone};
constexpr object_def kDmdM2Position{0x2047, 0, 1, kAny, kNone};

// LED light driver (node 61).
constexpr object_def kLedSetup{0x2000, 0, 1, kAny, kNone};
constexpr object_def kLedLevel{0x2001, 0, 2, kAny, kNone};
constexpr object_def kLedAvgCurLimit{0x2002, 0, 2, 0, 1000};
constexpr object_def kLedFwdVoltage{0x2004, 0, 2, 0, 10000};
constexpr object_def kLedPwmFreq{0x2006, 0, 4, 0, 1000000};

// Dual brush motor (node 63).
constexpr object_def kBrTurretStatus{0x2001, 0, 1, kAny, kNone};
constexpr object_def kBrTurretPosition{0x2002, 0, 1, kAny, kNone};
constexpr object_def kBrZoomCode{0x2012, 0, 1, kAny, kNone};
// One byte per zoom changer, so the size must stay equal to CAN_ZOOM_CHANGERS, the length of the
// array can_read_all_zoom reads it into.
constexpr object_def kBrAllZoomCodes{0x2015, 0, 6, kAny, kNone};
constexpr object_def kBrConfig{0x2020, 1, 2, kAny, kNone};

// Both limits are inclusive, so an average current limit of 1000 passes and 1001 does not. A NaN
// fails both comparisons and is refused wherever an object has real limits.
bool in_range(const object_def& o, double v) { return o.min > o.max || (v >= o.min && v <= o.max); }

// Motor-2 status bits.
constexpr std::uint8_t kMoving = 0x02;
// The homing state is a two-bit field and must be compared after masking. A status of 0x0A gives
// 0x0A & 0x18 = 0x08, still searching, with the moving bit set as well. Masked values other than
// searching and failed count as a finished search in can_home_ndw.
constexpr std::uint8_t kHomeMask = 0x18;
constexpr std::uint8_t kHomeSearching = 0x08;
constexpr std::uint8_t kHomeFailed = 0x10;
constexpr std::uint8_t kHomeCommand = 3;
constexpr std::uint8_t kDiskOn = 0x01;
constexpr std::uint8_t kKeypressBit1 = 0x02;
constexpr std::uint8_t kKeypressBit0 = 0x01;

// The turret and zoom types number their variants in opposite order: 1 is motorized for a turret
// but encoded for a zoom. The constants of one must not be used for the other.
constexpr std::int32_t kTurretMotorized = 1;
constexpr std::int32_t kTurretEncoded = 2;
constexpr std::int32_t kZoomEncoded = 1;
constexpr std::int32_t kZoomMotorized = 2;
// A zoom code of the D5 product that means "between positions".
constexpr std::uint8_t kZoomCodeUnknown = 15;

// Accepts a null record and answers false, so callers use this one test both as their null check
// and as their board check before reading other fields.
bool board_is_can(const sys_info_t* sysInfo) { return sysInfo && sysInfo->instrBdType == BD_CAN; }

err_code_t read_obj(std::uint8_t node, const object_def& o, void* out, int sleepReset,
                    err_code_t code, const char* name) {
  return can_sdo_read2(node, o.index, o.sub, out, o.size, sleepReset, code, name);
}
err_code_t write_obj(std::uint8_t node, const object_def& o, const void* value, int sleepReset,
                     err_code_t code, const char* name) {
  return can_sdo_write2(node, o.index, o.sub, value, o.size, sleepReset, code, name);
}

// The generic accessors, with the caller's name, so a wrapper's transfers carry its own name.
// Each checks the board, then the value, then transfers.
template <typename T>
err_code_t dmd_read(sys_info_t* sysInfo, std::uint8_t node, const object_def& o, T* out,
                    const char* name, err_code_t code = ERR_CAN_SDO_DMD_ERROR) {
  // The board test also covers a null record. The transfer fills a local value, and *out is
  // written only on success, so a caller's earlier value survives a failed read.
  if (!board_is_can(sysInfo) || out == nullptr) return ERR_INVALID_PARAM;
  T value{};
  err_code_t err = read_obj(node, o, &value, 1, code, name);
  if (err == NO_ERROR) *out = value;
  return err;
}
template <typename T>
err_code_t dmd_write(sys_info_t* sysInfo, std::uint8_t node, const object_def& o, T value,
                     const char* name, err_code_t code = ERR_CAN_SDO_DMD_ERROR,
                     int sleepReset = 1) {
  // A CANopen expedited transfer carries at most four data bytes. The check guards only the type;
  // the number of bytes sent comes from the object, so T has to match the object's size.
  static_assert(sizeof(T) <= 4);
  if (!board_is_can(sysInfo) || !in_range(o, static_cast<double>(value))) {
    return ERR_INVALID_PARAM;
  }
  return write_obj(node, o, &value, sleepReset, code, name);
}

err_code_t dmd_write_mode(sys_info_t* sysInfo, std::uint8_t node, int mode, const char* name,
                          err_code_t code = ERR_CAN_SDO_DMD_ERROR) {
  if (!board_is_can(sysInfo)) return ERR_INVALID_PARAM;
  // The range is tested on the int, before the cast to one byte. Afterwards it would be too late:
  // 256 would become 0 and pass as a valid mode. The board is checked first, so the message
  // appears only on a CAN system.
  if (!in_range(kDmdM1Mode, mode)) {
    msg_callback("%s: invalid mode=%d\n", name, mode);
    return ERR_INVALID_PARAM;
  }
  return dmd_write(sysInfo, node, kDmdM1Mode, static_cast<std::uint8_t>(mode), name, code);
}

err_code_t dmd_read_level(sys_info_t* sysInfo, std::uint8_t node, std::uint16_t* out, int invert,
                          const char* name, err_code_t code = ERR_CAN_SDO_DMD_ERROR) {
  std::uint16_t raw = 0;
  err_code_t err = dmd_read(sysInfo, node, kDmdM2Level, &raw, name, code);
  // The complement is computed as an int, and the cast brings it back to 16 bits: a raw 0x00FF
  // becomes 0xFF00. Inverting twice gives the first value again, so a level written and read with
  // the same flag comes back unchanged.
  if (err == NO_ERROR) *out = invert ? static_cast<std::uint16_t>(~raw) : raw;
  return err;
}

err_code_t dmd_write_level(sys_info_t* sysInfo, std::uint8_t node, std::uint16_t level, int invert,
                           const char* name, err_code_t code = ERR_CAN_SDO_DMD_ERROR) {
  // With invert set, level 1000 (0x03E8) goes out as 0xFC17, which is 64535 or 65535 - 1000. The
  // object has no limits, so every 16-bit level is valid either way.
  auto raw = invert ? static_cast<std::uint16_t>(~level) : level;
  // The gain thread's own writes must not hold the instrument awake.
  return dmd_write(sysInfo, node, kDmdM2Level, raw, name, code, can_agc_running() ? 0 : 1);
}

err_code_t dmd_write_current(sys_info_t* sysInfo, std::uint8_t node, std::int16_t current,
                             const char* name, err_code_t code = ERR_CAN_SDO_DMD_ERROR) {
  // The max current is read before every current write, and a node that cannot answer it is
  // not driven. Nothing is refused on the value read: callers bound the current themselves
  // (the align/view move drives +-500 whatever the node reports).
  std::uint16_t max_current = 0;
  err_code_t err = dmd_read(sysInfo, node, kDmdM2MaxCurrent, &max_current, name, code);
  if (err != NO_ERROR) return err;
  // The sign of the current selects the direction of the move; its size is sent as given.
  return dmd_write(sysInfo, node, kDmdM2Current, current, name, code);
}

// A wrapper's node: its present flag, its name in the "not available" message and its code for
// an SDO abort.
struct node_def {
  // The id addresses the node on the bus, while `present` is an index into the record's
  // nodePresent array. The two are separate numberings and must not be exchanged.
  std::uint8_t id;
  int present;
  const char* absent;
  err_code_t code;
};
constexpr node_def kRsNode{CAN_NODE_ID_DD_RS, CAN_PRESENT_RING_SPOT_DD,
                           "Ring-of-Fire and Diffuser Disk", ERR_CAN_SDO_ROF_ERROR};
constexpr node_def kZoomNode{CAN_NODE_ID_DD_ZOOM, CAN_PRESENT_ZOOM_DD, "Zoom and Diffuser Disk",
                             ERR_CAN_SDO_ZOOM_ERROR};
constexpr node_def kNdwNode{CAN_NODE_ID_FOCUS_NDW, CAN_PRESENT_FOCUS_NDW, "Focus and ND Wheel",
                            ERR_CAN_SDO_NDW_ERROR};

// Tests presence only; the board type is left to the accessor that runs afterwards. A null name
// makes the check silent, for callers that only want to know whether the node is there. An absent
// node gives ERR_CAN_NODE_NOT_AVAIL, so it can be told from a failed transfer.
err_code_t check_node(const sys_info_t* sysInfo, const node_def& n, const char* name) {
  if (sysInfo == nullptr) return ERR_INVALID_PARAM;
  if (sysInfo->nodePresent[n.present]) return NO_ERROR;
  if (name != nullptr) msg_timestamped("%s: CAN %s node is not available\n", name, n.absent);
  return ERR_CAN_NODE_NOT_AVAIL;
}

// Runs a generic accessor for a wrapper: node check, then the accessor with the node's id and
// the node's code in place of the generic one, so the transfer's message names the code the
// wrapper returns.
template <typename F>
err_code_t on_node(sys_info_t* sysInfo, const node_def& n, const char* name, err_code_t code,
                   F accessor) {
  // The accessor runs only when the node is present, so an absent node costs no bus traffic. The
  // node's id and the error code are passed in rather than captured, which keeps both tied to the
  // node_def that was checked.
  if (err_code_t err = check_node(sysInfo, n, name); err != NO_ERROR) return err;
  return accessor(n.id, code);
}
template <typename F>
err_code_t on_node(sys_info_t* sysInfo, const node_def& n, const char* name, F accessor) {
  // Uses the node's own code. The focus keypress wrappers call the longer form because they share
  // a node with the ND wheel but report a different code.
  return on_node(sysInfo, n, name, n.code, accessor);
}

// LED and brush-motor transfers: the board check, then the value's range.
template <typename T>
err_code_t led_write(sys_info_t* sysInfo, const object_def& o, T value, const char* name) {
  // A null record also ends here, as a wrong board. This family returns ERR_WRONG_INSTR_BOARD and
  // ERR_PARAM_OUT_OF_RANGE where the dual-motor accessors return ERR_INVALID_PARAM for both, so
  // the two sets of helpers cannot be swapped without changing what callers see.
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (!in_range(o, static_cast<double>(value))) return ERR_PARAM_OUT_OF_RANGE;
  return write_obj(CAN_NODE_ID_LED, o, &value, 1, ERR_CAN_SDO_LED_ERROR, name);
}
template <typename T>
err_code_t node_read(sys_info_t* sysInfo, std::uint8_t node, const object_def& o, T* out,
                     err_code_t code, const char* name) {
  // The board is tested before the pointer, so on another board a null `out` still gives
  // ERR_WRONG_INSTR_BOARD. As in dmd_read, *out changes only when the transfer succeeds.
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (out == nullptr) return ERR_INVALID_PARAM;
  T value{};
  err_code_t err = read_obj(node, o, &value, 1, code, name);
  if (err == NO_ERROR) *out = value;
  return err;
}

bool turret_available(const sys_info_t* sysInfo) {
  // Reads the record without a null check; both callers have passed board_is_can by then.
  return sysInfo->turretType == kTurretMotorized || sysInfo->turretType == kTurretEncoded;
}

std::uint32_t brmotor_product(const sys_info_t* sysInfo) {
  // An unread product is stored as -1 and casts to 0xFFFFFFFF, the same value a missing CAN record
  // gives. Callers therefore handle "not read" and "no record" as one case.
  return sysInfo->canInfo ? static_cast<std::uint32_t>(sysInfo->canInfo->brMotorProductId)
                          : 0xFFFFFFFFu;
}

}  // namespace

void can_nodes_set_rs_position_double(can_byte_read_fn fn) { rs_position_double.store(fn); }
void can_nodes_set_av_mode_double(can_byte_read_fn fn) { av_mode_double.store(fn); }

// ---- 2. Generic dual-motor accessors -------------------------------------------------------

err_code_t can_read_dmd_motor1_control(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out) {
  // The accessors of this section take any node id and do not look at its present flag. They
  // report transfer failures with the general dual-motor code; the wrappers in the next section
  // add the presence check and a code of their own.
  return dmd_read(sysInfo, node, kDmdM1Control, out, "can_read_dmd_motor1_control");
}
err_code_t can_write_dmd_motor1_control(sys_info_t* sysInfo, std::uint8_t node,
                                        std::uint8_t control) {
  return dmd_write(sysInfo, node, kDmdM1Control, control, "can_write_dmd_motor1_control");
}
err_code_t can_write_dmd_motor1_mode(sys_info_t* sysInfo, std::uint8_t node, int mode) {
  return dmd_write_mode(sysInfo, node, mode, "can_write_dmd_motor1_mode");
}
err_code_t can_write_dmd_motor1_targetVel(sys_info_t* sysInfo, std::uint8_t node, float vel) {
  // The limits of 10 to 10000 are applied by dmd_write. Unlike can_write_zoom_dd_targetVel, this
  // call does not record the velocity in lastZoomDdVel, even when the node given is the zoom node.
  return dmd_write(sysInfo, node, kDmdM1TargetVel, vel, "can_write_dmd_motor1_targetVel");
}
err_code_t can_write_dmd_motor2_control(sys_info_t* sysInfo, std::uint8_t node,
                                        std::uint8_t control) {
  return dmd_write(sysInfo, node, kDmdM2Control, control, "can_write_dmd_motor2_control");
}
err_code_t can_read_dmd_motor2_status(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out) {
  return dmd_read(sysInfo, node, kDmdM2Status, out, "can_read_dmd_motor2_status");
}
err_code_t can_read_dmd_motor2_llcLevel(sys_info_t* sysInfo, std::uint8_t node, std::uint16_t* out,
                                        int invert) {
  return dmd_read_level(sysInfo, node, out, invert, "can_read_dmd_motor2_llcLevel");
}
err_code_t can_write_dmd_motor2_llcLevel(sys_info_t* sysInfo, std::uint8_t node,
                                         std::uint16_t level, int invert) {
  return dmd_write_level(sysInfo, node, level, invert, "can_write_dmd_motor2_llcLevel");
}
err_code_t can_read_dmd_motor2_maxCurrent(sys_info_t* sysInfo, std::uint8_t node,
                                          std::uint16_t* out) {
  return dmd_read(sysInfo, node, kDmdM2MaxCurrent, out, "can_read_dmd_motor2_maxCurrent");
}
err_code_t can_read_dmd_motor2_position(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out) {
  return dmd_read(sysInfo, node, kDmdM2Position, out, "can_read_dmd_motor2_position");
}
err_code_t can_read_dmd_keypress_mode(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t* out) {
  return dmd_read(sysInfo, node, kDmdKeypress, out, "can_read_dmd_keypress_mode");
}
err_code_t can_write_dmd_keypress_mode(sys_info_t* sysInfo, std::uint8_t node, std::uint8_t mode) {
  return dmd_write(sysInfo, node, kDmdKeypress, mode, "can_write_dmd_keypress_mode");
}
err_code_t can_write_dmd_motor2_current(sys_info_t* sysInfo, std::uint8_t node,
                                        std::int16_t current) {
  return dmd_write_current(sysInfo, node, current, "can_write_dmd_motor2_current");
}

// ---- 3. Per-node wrappers ------------------------------------------------------------------

err_code_t can_read_rs_dd_control(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_rs_dd_control";
  // Every wrapper in this section follows this pattern: the one name serves both the "not
  // available" message and the transfer, and the lambda receives the id and code from on_node. The
  // lambda runs before on_node returns, so capturing locals by reference is sound.
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdM1Control, out, n, code);
  });
}
err_code_t can_write_rs_dd_control(sys_info_t* sysInfo, std::uint8_t control) {
  const char* n = "can_write_rs_dd_control";
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write(sysInfo, id, kDmdM1Control, control, n, code);
  });
}
err_code_t can_write_rs_dd_mode(sys_info_t* sysInfo, int mode) {
  const char* n = "can_write_rs_dd_mode";
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write_mode(sysInfo, id, mode, n, code);
  });
}
err_code_t can_read_rs_status(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_rs_status";
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdM2Status, out, n, code);
  });
}
err_code_t can_write_rs_current(sys_info_t* sysInfo, std::int16_t current) {
  const char* n = "can_write_rs_current";
  // The node's maximum current is read inside dmd_write_current before the write. rs_move has
  // already read it once to choose the current, so a ring/spot move reads that object twice.
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write_current(sysInfo, id, current, n, code);
  });
}
err_code_t can_read_rs_maxCurrent(sys_info_t* sysInfo, std::uint16_t* out) {
  const char* n = "can_read_rs_maxCurrent";
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdM2MaxCurrent, out, n, code);
  });
}
err_code_t can_read_rs_position(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_rs_position";
  // This is the node's own numbering, 1 or 2 at the ends. can_get_rs_position and
  // can_set_rs_position translate it to 0 and 1; code comparing with a `position` argument needs
  // the translated value.
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdM2Position, out, n, code);
  });
}
err_code_t can_read_rs_keypress_mode(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_rs_keypress_mode";
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdKeypress, out, n, code);
  });
}
err_code_t can_write_rs_keypress_mode(sys_info_t* sysInfo, std::uint8_t mode) {
  const char* n = "can_write_rs_keypress_mode";
  return on_node(sysInfo, kRsNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write(sysInfo, id, kDmdKeypress, mode, n, code);
  });
}

err_code_t can_read_zoom_dd_control(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_zoom_dd_control";
  return on_node(sysInfo, kZoomNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdM1Control, out, n, code);
  });
}
err_code_t can_write_zoom_dd_control(sys_info_t* sysInfo, std::uint8_t control) {
  const char* n = "can_write_zoom_dd_control";
  return on_node(sysInfo, kZoomNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write(sysInfo, id, kDmdM1Control, control, n, code);
  });
}
err_code_t can_write_zoom_dd_mode(sys_info_t* sysInfo, int mode) {
  const char* n = "can_write_zoom_dd_mode";
  return on_node(sysInfo, kZoomNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write_mode(sysInfo, id, mode, n, code);
  });
}
err_code_t can_write_zoom_dd_targetVel(sys_info_t* sysInfo, float vel) {
  const char* n = "can_write_zoom_dd_targetVel";
  err_code_t err = on_node(sysInfo, kZoomNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write(sysInfo, id, kDmdM1TargetVel, vel, n, code);
  });
  // Recorded only after the node has taken the value, so a velocity that was out of range or
  // failed in transfer leaves the last good one in the record. The error test also protects the
  // access, since a null record has already given an error.
  if (err == NO_ERROR) sysInfo->lastZoomDdVel = vel;
  return err;
}
err_code_t can_read_zoom_keypress_mode(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_zoom_keypress_mode";
  return on_node(sysInfo, kZoomNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdKeypress, out, n, code);
  });
}
err_code_t can_write_zoom_keypress_mode(sys_info_t* sysInfo, std::uint8_t mode) {
  const char* n = "can_write_zoom_keypress_mode";
  return on_node(sysInfo, kZoomNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_write(sysInfo, id, kDmdKeypress, mode, n, code);
  });
}

err_code_t can_check_focus_ndw_node(sys_info_t* sysInfo, const char* name) {
  // Lets other modules make the same check as the wrappers below; pass a null name to avoid the
  // message.
  return check_node(sysInfo, kNdwNode, name);
}

err_code_t can_read_ndw_llcLevel(sys_info_t* sysInfo, std::uint16_t* out, int invert) {
  const char* n = "can_read_ndw_llcLevel";
  return on_node(sysInfo, kNdwNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read_level(sysInfo, id, out, invert, n, code);
  });
}

err_code_t can_write_ndw_llcLevel(sys_info_t* sysInfo, std::uint16_t level, int invert) {
  const char* n = "can_write_ndw_llcLevel";
  // The check stands here rather than in on_node because the event must not be touched when the
  // node is absent: a reset with no write after it would leave a waiter without an end.
  if (err_code_t err = check_node(sysInfo, kNdwNode, n); err != NO_ERROR) return err;
  // Reports of an earlier move are taken in first, so the reset below is not undone by them.
  can_events_pending(sysInfo);
  // The event is reached by name, and the handle is local to this call. If it cannot be opened the
  // level is still written, only without the reset. The reset has to come before the write: done
  // afterwards, it could wipe out the stop report of a short move and leave a waiter hanging.
  plat_event_t stopped = plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME);
  if (stopped != nullptr) plat_event_reset(stopped);
  err_code_t err = dmd_write_level(sysInfo, kNdwNode.id, level, invert, n, kNdwNode.code);
  if (stopped != nullptr) {
    // A refused write starts no move, and no PDO would ever end the wait.
    if (err != NO_ERROR) plat_event_set(stopped);
    // Only this call's handle is closed here, on success and on failure alike.
    plat_event_close(stopped);
  }
  return err;
}

err_code_t can_read_focus_keypress_mode(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_focus_keypress_mode";
  // The focus and the ND wheel sit on one node, so the presence check uses kNdwNode, but an SDO
  // failure is reported with the focus code instead of the node's default.
  return on_node(sysInfo, kNdwNode, n, ERR_CAN_SDO_FZM_ERROR,
                 [&](std::uint8_t id, err_code_t code) {
                   return dmd_read(sysInfo, id, kDmdKeypress, out, n, code);
                 });
}
err_code_t can_write_focus_keypress_mode(sys_info_t* sysInfo, std::uint8_t mode) {
  const char* n = "can_write_focus_keypress_mode";
  return on_node(sysInfo, kNdwNode, n, ERR_CAN_SDO_FZM_ERROR,
                 [&](std::uint8_t id, err_code_t code) {
                   return dmd_write(sysInfo, id, kDmdKeypress, mode, n, code);
                 });
}

namespace {

// The ND wheel's motor-2 status by SDO; the node check and the transfers under this name.
err_code_t read_ndw_status(sys_info_t* sysInfo, std::uint8_t* out) {
  const char* n = "can_read_ndw_status";
  return on_node(sysInfo, kNdwNode, n, [&](std::uint8_t id, err_code_t code) {
    return dmd_read(sysInfo, id, kDmdM2Status, out, n, code);
  });
}

// The ND wheel's state after one homing pass: by SDO into the decoder's fields, else from the
// PDOs the pump decodes.
err_code_t refresh_ndw(sys_info_t* sysInfo, int bySdo, bool home_phase) {
  // The decoder is one process-wide object. SDO polling writes into the same fields the PDO path
  // fills, so can_home_ndw can run the same loops on them whichever source is chosen.
  can_event_decoder_t& d = can_event_decoder;
  if (!bySdo) {
    can_events_pending(sysInfo);
    return NO_ERROR;
  }
  std::uint8_t status = 0;
  err_code_t err = read_ndw_status(sysInfo, &status);
  if (err != NO_ERROR) return err;
  // Only the field of the current phase is updated from the status byte. A status of 0x0A stores
  // 0x08 as the home state in the search phase, or 0x02 as moving in the second phase.
  if (home_phase) {
    d.ndwHomeStatus.store(status & kHomeMask);
  } else {
    d.ndwMoving.store(status & kMoving);
  }
  return NO_ERROR;
}

}  // namespace

// Homing runs in two phases, the search and then the move to the initial position, and both draw
// on the one timeoutMs budget. `bySdo` chooses between polling the node and taking its PDO
// reports. A failed search and a timeout in either phase return ERR_CAN_NDW_HOME_ERROR; transfer
// errors and errors from u_wait_check are passed on as they are.
err_code_t can_home_ndw(sys_info_t* sysInfo, int bySdo, int timeoutMs) {
  const char* n = "can_home_ndw";
  can_event_decoder_t& d = can_event_decoder;
  if (err_code_t err = check_node(sysInfo, kNdwNode, n); err != NO_ERROR) return err;
  // Searching until the node reports otherwise, so a PDO of the last move is not taken for the
  // end of this search.
  d.ndwHomeStatus.store(kHomeSearching);
  {
    const char* w = "can_write_ndw_control";
    // The home state was set to searching before this command goes out. In the other order a quick
    // report from the node could be overwritten, and the loop below would wait for one that had
    // already come.
    err_code_t err = on_node(sysInfo, kNdwNode, w, [&](std::uint8_t id, err_code_t code) {
      return dmd_write(sysInfo, id, kDmdM2Control, kHomeCommand, w, code);
    });
    if (err != NO_ERROR) return err;
  }
  int elapsed = 0;
  // The time is counted in nominal 100 ms sleeps; the time the transfers take is not included.
  // With timeoutMs 250 the loop sleeps three times and gives up at 300. An error from u_wait_check
  // ends the wait, but nothing here stops the wheel.
  while ((d.ndwHomeStatus.load() & kHomeMask) == kHomeSearching) {
    if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
    if (elapsed >= timeoutMs) {
      msg_callback("%s: timeout waiting for home search, time=%d ms\n", n, elapsed);
      return ERR_CAN_NDW_HOME_ERROR;
    }
    u_wait_sleep(100);
    elapsed += 100;
    if (err_code_t err = refresh_ndw(sysInfo, bySdo, true); err != NO_ERROR) return err;
  }
  // Only the failed pattern, 0x10, is an error at this point. Any other state that ended the loop
  // goes on to the second phase.
  if (std::uint8_t home = d.ndwHomeStatus.load() & kHomeMask; home == kHomeFailed) {
    msg_callback("%s: llcHomeStatus=%d\n", n, home);
    return ERR_CAN_NDW_HOME_ERROR;
  }
  // The move to the initial position follows the search; moving until reported otherwise.
  d.ndwMoving.store(kMoving);
  // `elapsed` carries over from the search. If the search used up the budget, for example 300 of
  // 300 ms, this loop does not run and the timeout is returned. Each pass refreshes before it
  // tests, because the moving flag was just set by hand and means nothing until a report replaces
  // it.
  while (elapsed < timeoutMs) {
    if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
    u_wait_sleep(100);
    elapsed += 100;
    if (err_code_t err = refresh_ndw(sysInfo, bySdo, false); err != NO_ERROR) return err;
    if ((d.ndwMoving.load() & kMoving) == 0) return NO_ERROR;
  }
  msg_callback("%s: timeout waiting for move to initial position, time=%d ms\n", n, elapsed);
  return ERR_CAN_NDW_HOME_ERROR;
}

// ---- 4. LED and brush-motor accessors ------------------------------------------------------

err_code_t can_write_led_setup(sys_info_t* sysInfo, std::uint8_t setup) {
  return led_write(sysInfo, kLedSetup, setup, "can_write_led_setup");
}
err_code_t can_write_llc(sys_info_t* sysInfo, std::uint16_t level, int invert) {
  // The same inversion as for the dual-motor level, here for the LED node: 0 with invert set is
  // sent as 0xFFFF.
  auto raw = invert ? static_cast<std::uint16_t>(~level) : level;
  return led_write(sysInfo, kLedLevel, raw, "can_write_llc");
}
err_code_t can_read_llc(sys_info_t* sysInfo, std::uint16_t* out, int invert) {
  std::uint16_t raw = 0;
  err_code_t err =
      node_read(sysInfo, CAN_NODE_ID_LED, kLedLevel, &raw, ERR_CAN_SDO_LED_ERROR, "can_read_llc");
  // The read goes into a local, so node_read does not see a null `out`. Such a call still makes
  // the transfer and returns its result, and the value is dropped.
  if (err == NO_ERROR && out != nullptr) *out = invert ? static_cast<std::uint16_t>(~raw) : raw;
  return err;
}
err_code_t can_write_llc_avgcurlmt(sys_info_t* sysInfo, int limit) {
  // Checked on the int because the cast below keeps only 16 bits: 66036 would become 500 and pass
  // the check in led_write. On another board this test is skipped, so led_write can return the
  // wrong-board error.
  if (board_is_can(sysInfo) && !in_range(kLedAvgCurLimit, limit)) return ERR_PARAM_OUT_OF_RANGE;
  return led_write(sysInfo, kLedAvgCurLimit, static_cast<std::uint16_t>(limit),
                   "can_write_llc_avgcurlmt");
}
err_code_t can_write_llc_fwdvlt(sys_info_t* sysInfo, int voltage) {
  // The same early check as for the current limit: 70000 would narrow to 4464, which lies inside
  // the allowed 0 to 10000.
  if (board_is_can(sysInfo) && !in_range(kLedFwdVoltage, voltage)) return ERR_PARAM_OUT_OF_RANGE;
  return led_write(sysInfo, kLedFwdVoltage, static_cast<std::uint16_t>(voltage),
                   "can_write_llc_fwdvlt");
}
err_code_t can_write_llc_pwmfreq(sys_info_t* sysInfo, std::int32_t hz) {
  // The frequency is sent at its full 32 bits, so nothing is narrowed and the check in led_write
  // is enough: 1000000 is accepted, 1000001 and negative values are refused.
  return led_write(sysInfo, kLedPwmFreq, hz, "can_write_llc_pwmfreq");
}

err_code_t can_read_turret(sys_info_t* sysInfo, std::uint8_t* out) {
  // This must come before turret_available, which reads the record without a null check. node_read
  // repeats the board test, but that would be too late.
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (!turret_available(sysInfo)) return ERR_MOTORIZED_OR_ENCODED_TURRET_NOT_AVAILABLE;
  return node_read(sysInfo, CAN_NODE_ID_BRUSHMOTOR, kBrTurretPosition, out,
                   ERR_CAN_SDO_BRMOTOR_ERROR, "can_read_turret");
}
err_code_t can_read_turret_status(sys_info_t* sysInfo, std::uint8_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (!turret_available(sysInfo)) return ERR_MOTORIZED_OR_ENCODED_TURRET_NOT_AVAILABLE;
  return node_read(sysInfo, CAN_NODE_ID_BRUSHMOTOR, kBrTurretStatus, out, ERR_CAN_SDO_BRMOTOR_ERROR,
                   "can_read_turret_status");
}

err_code_t can_read_zoom(sys_info_t* sysInfo, std::int32_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (sysInfo->zoomType == 0) return ERR_ZOOM_NOT_AVAILABLE;
  std::uint8_t code = 0;
  err_code_t err = node_read(sysInfo, CAN_NODE_ID_BRUSHMOTOR, kBrZoomCode, &code,
                             ERR_CAN_SDO_BRMOTOR_ERROR, "can_read_zoom");
  // A null `out` returns here after a successful read, before any decoding, so such a call does
  // not seed the PDO decoder either.
  if (err != NO_ERROR || out == nullptr) return err;
  const std::uint32_t product = brmotor_product(sysInfo);
  // The meaning of the code depends on the product as well as the zoom type. A D7 code is an index
  // into can_zoom_code_map, so it is checked against the table length first; a code past the end
  // gives position 0 together with an error. A D5 code is the position itself, except for the one
  // that means "between".
  if (sysInfo->zoomType == kZoomEncoded && product == CAN_BRMOTOR_PRODUCT_D7) {
    if (code >= CAN_ZOOM_CODES) {
      *out = 0;
      return ERR_PARAM_OUT_OF_RANGE;
    }
    *out = can_zoom_code_map[code];
    // The first read seeds the PDO decoder, so the next report is a change only if it is one.
    std::uint8_t none = CAN_ZOOM_CODE_NONE;
    // The exchange stores only while the decoder holds no code yet, so a value already there is
    // kept. What is stored is the mapped position, not the raw code.
    can_event_decoder.lastZoomCode.compare_exchange_strong(none, can_zoom_code_map[code]);
  } else if (product == CAN_BRMOTOR_PRODUCT_D5 &&
             (sysInfo->zoomType == kZoomEncoded || sysInfo->zoomType == kZoomMotorized)) {
    *out = code == kZoomCodeUnknown ? CAN_ZOOM_POS_UNKNOWN : code;
  }
  // A zoom type and product that match neither case also end here, with *out left as the caller
  // set it. This includes a product that has not been read, so a caller should give its variable a
  // known value first.
  return NO_ERROR;
}

err_code_t can_read_all_zoom(sys_info_t* sysInfo, std::int32_t* zoomPos) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (sysInfo->zoomType == 0) return ERR_ZOOM_NOT_AVAILABLE;
  if (zoomPos == nullptr) return ERR_INVALID_PARAM;
  // Refused before zoomPos is touched. On these systems the zoom is read through can_read_zoom,
  // which maps the single code.
  if (sysInfo->zoomType == kZoomEncoded && brmotor_product(sysInfo) == CAN_BRMOTOR_PRODUCT_D7) {
    return ERR_INVALID_PARAM;
  }
  // Filled before the transfer, so after a failed read the caller has "unknown" in every place and
  // no stale positions. Changers beyond the configured count keep this value too.
  std::fill_n(zoomPos, CAN_ZOOM_CHANGERS, CAN_ZOOM_POS_UNKNOWN);
  std::array<std::uint8_t, CAN_ZOOM_CHANGERS> codes{};
  err_code_t err = node_read(sysInfo, CAN_NODE_ID_BRUSHMOTOR, kBrAllZoomCodes, &codes,
                             ERR_CAN_SDO_BRMOTOR_ERROR, "can_read_all_zoom");
  if (err != NO_ERROR) return err;
  // can_get_brmtr_config can store up to 7 while the arrays hold 6, so the count is clamped. With
  // a count of 3 and codes 1, 15, 4 the result is 1, -2, 4, and the last three places stay -2.
  const int n = std::clamp(sysInfo->zoomPositions, 0, CAN_ZOOM_CHANGERS);
  for (int i = 0; i < n; ++i) {
    zoomPos[i] = codes[i] == kZoomCodeUnknown ? CAN_ZOOM_POS_UNKNOWN : codes[i];
  }
  return NO_ERROR;
}

err_code_t can_get_brmtr_config(sys_info_t* sysInfo) {
  std::array<std::uint8_t, 2> config{};
  err_code_t err = node_read(sysInfo, CAN_NODE_ID_BRUSHMOTOR, kBrConfig, &config,
                             ERR_CAN_SDO_BRMOTOR_ERROR, "can_get_brmtr_config");
  if (err != NO_ERROR) return err;
  // Only the low three bits of each byte are the count, so 0x2B gives 3 and the result lies
  // between 0 and 7. After a failed read the function has already returned, and both counts keep
  // their earlier values.
  sysInfo->zoomPositions = config[0] & 7;
  sysInfo->turretPositions = config[1] & 7;
  return NO_ERROR;
}

// ---- 5. Operations -------------------------------------------------------------------------

err_code_t can_set_llc_range(sys_info_t* sysInfo, int range) {
  if (sysInfo == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  // Used for any range other than 0 and 1. Both values lie within the limits of their objects;
  // 1000 is the highest average current limit that can be written.
  int limit = 1000;
  int voltage = 4500;
  if (range == 0 || range == 1) {
    // A light index past the end of the table is brought down to the last entry, so the table is
    // not read beyond its end.
    const llc_info_t& light = sysInfo->llc[std::min<int>(sysInfo->curLight, SYS_N_LLC - 1)];
    limit = light.ledLimits[range].avgCurLimit;
    voltage = light.ledLimits[range].fwdVoltage;
  }
  err_code_t err = NO_ERROR;
  // A zero in the table means "leave this setting alone", not "write zero". The voltage is written
  // only if the current limit was accepted or skipped; when both are zero nothing is sent and the
  // call succeeds.
  if (limit != 0) err = can_write_llc_avgcurlmt(sysInfo, limit);
  if (err == NO_ERROR && voltage != 0) err = can_write_llc_fwdvlt(sysInfo, voltage);
  if (err != NO_ERROR) msg_callback("%s failed: %s\n", "can_set_llc_range", err_name(err));
  return err;
}

err_code_t can_get_rs_position(sys_info_t* sysInfo, std::uint8_t* out) {
  // The double is loaded once into a local, so clearing it from another thread between the test
  // and the call cannot lead to a call through null.
  if (can_byte_read_fn fn = rs_position_double.load()) return fn(sysInfo, out);
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  *out = 255;
  // An absent node is not an error: the caller gets success and 255, meaning the position is not
  // known. The same 255 is left after a failed read and for any raw position other than 1 or 2.
  if (!sysInfo->nodePresent[CAN_PRESENT_RING_SPOT_DD]) return NO_ERROR;
  std::uint8_t pos = 0;
  err_code_t err = can_read_rs_position(sysInfo, &pos);
  if (err != NO_ERROR) return err;
  // The node counts 1 and 2, callers count 0 and 1.
  if (pos == 1) *out = 0;
  if (pos == 2) *out = 1;
  return NO_ERROR;
}

namespace {

// Systems whose ring/spot reports its motion in the status byte.
bool rs_status_system(int type) {
  // rs_move polls the moving bit only on these types; on others it makes one pause and takes the
  // move as done.
  return type == SYS_LORRCAN || type == SYS_PRELL_CAN || type == SYS_YBLORRCAN;
}

// The move of can_set_rs_position once the keypress mode is held off.
err_code_t rs_move(sys_info_t* sysInfo, int position, int wait) {
  // The ring/spot is driven with the node's own maximum, and the sign picks the end: positive for
  // position 0, negative for position 1. A maximum of 40000 is limited to 32767, whose negative
  // also fits in 16 bits.
  std::uint16_t max_current = 0;
  if (err_code_t err = can_read_rs_maxCurrent(sysInfo, &max_current); err != NO_ERROR) return err;
  // The current object is signed 16-bit: a larger maximum would wrap and reverse the move.
  auto drive = static_cast<std::int16_t>(std::min<int>(max_current, INT16_MAX));
  if (err_code_t err = can_write_rs_current(sysInfo, position == 0 ? drive : -drive);
      err != NO_ERROR) {
    return err;
  }
  // Without `wait` the call ends once the current is written, and the motor may still be running.
  if (!wait) return NO_ERROR;
  // At most 500 pauses of 250 ms, about 125 seconds, before ERR_RS_TIMEOUT. The pause comes before
  // each status read, so the first status is taken no sooner than 250 ms after the command.
  for (int check = 0; check < 500; ++check) {
    if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
    u_wait_sleep(250);
    if (!rs_status_system(sysInfo->sysType) || !sysInfo->nodePresent[CAN_PRESENT_RING_SPOT_DD]) {
      return NO_ERROR;
    }
    std::uint8_t status = 0;
    if (err_code_t err = can_read_rs_status(sysInfo, &status); err != NO_ERROR) return err;
    if ((status & kMoving) == 0) return NO_ERROR;
  }
  return ERR_RS_TIMEOUT;
}

}  // namespace

err_code_t can_set_rs_position(sys_info_t* sysInfo, int position, int wait) {
  if (sysInfo == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (position != 0 && position != 1) return ERR_INVALID_PARAM;
  // A system without a controllable ring/spot is treated as already done, so callers need not test
  // for one first.
  if (!board_is_can(sysInfo) || !sys_has_ring_spot_control(sysInfo)) return NO_ERROR;
  std::uint8_t current = 255;
  // The node is read directly here, so a position double set for tests affects can_get_rs_position
  // but not this decision.
  if (sysInfo->nodePresent[CAN_PRESENT_RING_SPOT_DD]) {
    std::uint8_t pos = 0;
    if (err_code_t err = can_read_rs_position(sysInfo, &pos); err != NO_ERROR) return err;
    if (pos == 1) current = 0;
    if (pos == 2) current = 1;
  }
  // An unknown position is 255 and matches neither 0 nor 1, so the move is then always made.
  if (current == position) return NO_ERROR;
  // The keypad must not fight the move: its bit 1 is held clear until the move is over.
  std::uint8_t keypress = 0;
  // This read goes through the node check, so a system that has ring/spot control but no such node
  // ends here with ERR_CAN_NODE_NOT_AVAIL, before any motor command.
  if (err_code_t err = can_read_rs_keypress_mode(sysInfo, &keypress); err != NO_ERROR) return err;
  const bool restore = (keypress & kKeypressBit1) != 0;
  // The mode is written only when bit 1 was set. For example 0x03 is held as 0x01 during the move
  // and written back as 0x03; a mode of 0x01 needs neither write.
  if (restore) {
    std::uint8_t held = keypress;
    can_keypress_set_bit1(&held, 0);
    if (err_code_t err = can_write_rs_keypress_mode(sysInfo, held); err != NO_ERROR) return err;
  }
  err_code_t err = rs_move(sysInfo, position, wait);
  // Runs whatever rs_move returned, so a timeout or an aborted wait does not leave the keypad
  // disabled. An early return between the hold and this line would break that.
  err_code_t restored = restore ? can_write_rs_keypress_mode(sysInfo, keypress) : NO_ERROR;
  // The error of the move comes first; a failed restore is reported only when the move itself
  // succeeded.
  return err != NO_ERROR ? err : restored;
}

err_code_t can_get_av_mode(sys_info_t* sysInfo, std::uint8_t* out) {
  if (can_byte_read_fn fn = av_mode_double.load()) return fn(sysInfo, out);
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  *out = 255;
  if (!board_is_can(sysInfo)) return NO_ERROR;
  // The result is 1 or 0, or 255 when the state is not known. An unlisted system type is not an
  // error: it returns success with 255.
  switch (sysInfo->sysType) {
    case SYS_LORRCAN:
    case SYS_HOLLINPH:
    case SYS_PRELL_CAN:
    case SYS_YBLORRCAN:
    case SYS_HESK_CAN:
      // These systems keep the align/view state in the record; no node holds it.
      *out = sysInfo->avFlag == 0 ? 1 : 0;
      return NO_ERROR;
    case SYS_JDXCAN: {
      // The auxiliary motor has no node_def, so its presence is tested by hand, and its absence is
      // reported as 255 without a message.
      if (!sysInfo->nodePresent[CAN_PRESENT_AUX_MOTOR]) return NO_ERROR;
      std::uint8_t pos = 0;
      err_code_t err = dmd_read(sysInfo, CAN_NODE_ID_AUX_MOTOR, kDmdM2Position, &pos,
                                "can_read_dmd_motor2_position", ERR_CAN_SDO_AUX_MOTOR_ERROR);
      if (err != NO_ERROR) return err;
      // The mapping is not that of the ring/spot: here raw 1 gives 1 and raw 2 gives 0, while
      // there 1 gives 0 and 2 gives 1.
      if (pos == 1) *out = 1;
      if (pos == 2) *out = 0;
      return NO_ERROR;
    }
    default:
      return NO_ERROR;
  }
}

err_code_t can_set_aux_av_position(sys_info_t* sysInfo, int on) {
  // Only this system type has the move; others, and a null record, return success without doing
  // anything.
  if (sysInfo == nullptr || sysInfo->sysType != SYS_JDXCAN) return NO_ERROR;
  constexpr std::int16_t kAvCurrent = 500;
  // `on` drives with +500 and off with -500. A failure of this step carries
  // ERR_CAN_AUX_MOTOR_ERROR, while the status reads below use the SDO code, so the two can be told
  // apart.
  err_code_t err = dmd_write_current(sysInfo, CAN_NODE_ID_AUX_MOTOR, on ? kAvCurrent : -kAvCurrent,
                                     "can_write_dmd_motor2_current", ERR_CAN_AUX_MOTOR_ERROR);
  if (err != NO_ERROR) return err;
  // 21 pauses of 250 ms allow a little over 5 seconds for the move before ERR_AV_TIMEOUT.
  for (int check = 0; check < 21; ++check) {
    if (err = u_wait_check(); err != NO_ERROR) return err;
    u_wait_sleep(250);
    std::uint8_t status = 0;
    err = dmd_read(sysInfo, CAN_NODE_ID_AUX_MOTOR, kDmdM2Status, &status,
                   "can_read_dmd_motor2_status", ERR_CAN_SDO_AUX_MOTOR_ERROR);
    if (err != NO_ERROR) return err;
    if ((status & kMoving) == 0) return NO_ERROR;
  }
  return ERR_AV_TIMEOUT;
}

namespace {

// Reads the control byte, changes bit 0 and writes it back, so the other bits stay as the node had
// them: 0x06 becomes 0x07 when switched on, and 0x07 becomes 0x06 when switched off. The two
// functions passed in must belong to the same node. If the read fails nothing is written.
err_code_t switch_disk(sys_info_t* sysInfo, int on, err_code_t (*read)(sys_info_t*, std::uint8_t*),
                       err_code_t (*write)(sys_info_t*, std::uint8_t)) {
  std::uint8_t control = 0;
  if (err_code_t err = read(sysInfo, &control); err != NO_ERROR) return err;
  control = on ? control | kDiskOn : control & ~kDiskOn;
  return write(sysInfo, control);
}

}  // namespace

err_code_t can_set_diffuser_disks(sys_info_t* sysInfo, int on) {
  if (sysInfo == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  // The zoom node's disk is switched first. If that fails the ring/spot disk is left as it was; if
  // the second fails, the first stays switched. Absent nodes are skipped, so a system with neither
  // disk succeeds.
  if (sysInfo->nodePresent[CAN_PRESENT_ZOOM_DD]) {
    err_code_t err = switch_disk(sysInfo, on, can_read_zoom_dd_control, can_write_zoom_dd_control);
    if (err != NO_ERROR) return err;
  }
  if (sysInfo->ringSpot && sysInfo->nodePresent[CAN_PRESENT_RING_SPOT_DD]) {
    return switch_disk(sysInfo, on, can_read_rs_dd_control, can_write_rs_dd_control);
  }
  return NO_ERROR;
}

// Changes only the byte in memory; the caller still has to write it to the node, as
// can_set_rs_position does. The other bits are kept, so 0x05 switched on becomes 0x07.
void can_keypress_set_bit1(std::uint8_t* mode, int on) {
  if (mode == nullptr) return;
  *mode = on ? *mode | kKeypressBit1 : *mode & ~kKeypressBit1;
}
// The same for bit 0: 0x06 switched on becomes 0x07, and 0x07 switched off becomes 0x06.
void can_keypress_set_bit0(std::uint8_t* mode, int on) {
  if (mode == nullptr) return;
  *mode = on ? *mode | kKeypressBit0 : *mode & ~kKeypressBit0;
}

float can_dd_target_velocity(sys_info_t* sysInfo) {
  constexpr float kDefault = 64.0f;
  // The mode tables have SYS_N_CAMERA_MODES entries whatever maxCameraSel claims.
  if (sysInfo == nullptr || sysInfo->measModeIndex > sysInfo->maxCameraSel ||
      sysInfo->measModeIndex >= SYS_N_CAMERA_MODES) {
    return kDefault;
  }
  // A rate of exactly -1 means that none is set; any other value is used as it is, without looking
  // at the mode's data rate.
  if (sysInfo->diffDiskRate != -1.0f) return sysInfo->diffDiskRate;
  const double r = sysInfo->modeDataRate[sysInfo->measModeIndex];
  // Slow modes divide by the fraction and middle ones multiply. With a fraction of 0.5, a rate of
  // 20 gives 40, a rate of 60 gives 30, and a rate of 100 gives the default 64. Both limits, 30
  // and 75, belong to the lower band. The result is not bounded here; the velocity write refuses
  // anything outside 10 to 10000.
  if (r <= 30) return static_cast<float>(r / sysInfo->diffDiskFraction);
  if (r <= 75) return static_cast<float>(r * sysInfo->diffDiskFraction);
  return kDefault;
}
