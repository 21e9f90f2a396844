// Bridge and PZT ramp nodes.
//
//   1. The object tables, and the transfer helpers that take an object from them
//   2. Bridge accessors
//   3. PI digital scanner accessors
//   4. PZT ramp node accessors
//   5. Operations: ramp start, PIFOC offset from the ramp data, idle wait

#include "instrument/can/can_ramp_nodes.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_slots.h"

namespace {

// ---- 1. Object tables ---------------------------------------------------------------------------

constexpr err_code_t kRamp = ERR_CAN_SDO_RAMP_ERROR;
// The bridge player reports two different errors, and the choice is made per object, not per
// index: at 0x2010 the status byte fails with this one while the configuration word and the
// frame-grabber trigger fail with the ramp error.
constexpr err_code_t kBridge = ERR_CAN_SDO_BRIDGE_ERROR;

constexpr can_ramp_object_t kStart{0x2000, 0, 1, kRamp, "write 1: start; read: status, 0 idle"};
constexpr can_ramp_object_t kSelect{0x2001, 0, 1, kRamp, "ramp select, 0..3"};
// The per-slot objects are stored with the index of slot 0 and must pass through in_slot before a
// transfer. With slots 0..3 they cover 0x2003 to 0x2006, so slot 2 is reached at 0x2005.
constexpr can_ramp_object_t kSlotValid{0x2003, 1, 1, kRamp, "slot n valid (0x2003 + n)"};
constexpr can_ramp_object_t kSlotTrigger{0x2003, 2, 2, kRamp, "trigger frame number"};
constexpr can_ramp_object_t kSlotRate{0x2003, 4, 4, kRamp, "rate x 1000, float"};
constexpr can_ramp_object_t kSlotSamples{0x2003, 5, 2 * CAN_RAMP_SAMPLES, kRamp,
                                         "ramp samples, 16 bits each"};
constexpr can_ramp_object_t kPifocOffset{0x2009, 1, 2, kRamp, "PIFOC offset, 0..0xFFFF"};
constexpr can_ramp_object_t kBridgeStatus{0x2010, 1, 1, kBridge, "bridge status byte"};
constexpr can_ramp_object_t kConfig{0x2010, 2, 2, kRamp, "configuration word"};
// The size given here is the newer, two-byte form. can_write_fg_trigger passes a size of 1 itself
// for older firmware, so that path cannot use bridge_write, which takes the size from this table.
constexpr can_ramp_object_t kFgTrigger{0x2010, 5, 2, kRamp,
                                       "frame-grabber trigger select, 1 byte up to 1.11"};
constexpr can_ramp_object_t kSyncGen{0x2030, 0, 4, kRamp, "sync generator rate, float"};
constexpr can_ramp_object_t kPiStatusNew{0x2040, 0, 2, kRamp, "PI ramp status after 5.5"};
constexpr can_ramp_object_t kPiSelect{0x2041, 1, 1, kRamp, "PI ramp select"};
constexpr can_ramp_object_t kPiAmplitude{0x2041, 2, 4, kRamp, "PI ramp amplitude, float"};
constexpr can_ramp_object_t kPiVelocity{0x2041, 3, 4, kRamp, "PI ramp velocity, float"};
constexpr can_ramp_object_t kPiStart{0x2041, 6, 1, kRamp, "write 1: start the PI ramp"};
constexpr can_ramp_object_t kPiStatusOld{0x2041, 11, 2, kRamp, "PI ramp status up to 5.5"};
constexpr can_ramp_object_t kPiDdlLoad{0x2041, 19, 1, kRamp, "write 0: load the DDL tables"};
constexpr can_ramp_object_t kPiDdlCount{0x2041, 20, 2, kRamp, "DDL tables loaded"};
constexpr can_ramp_object_t kDigitalOut{0x6200, 1, 1, kBridge, "digital outputs"};
constexpr can_ramp_object_t kAlignDiode{0x6220, 1, 1, kBridge, "align illumination diode"};
constexpr can_ramp_object_t kAlignEnable{0x6240, 1, 1, kBridge, "write 1 before the diode"};

// PZT node objects; their error is the node's, chosen with the node.
constexpr can_ramp_object_t kPztMfrStatus{0x1002, 0, 4, 0, "manufacturer status, byte 3 faults"};
// With an error of 0 in the table, these objects must not go through bridge_read or bridge_write:
// those would address the bridge node and hand 0 on as the failure code. They go through read_obj
// or pzt_write with the error of the resolved node.
constexpr can_ramp_object_t kPztStart{0x2000, 0, 1, 0, "write 1: start; read: status, 0 idle"};
constexpr can_ramp_object_t kPztSelect{0x2001, 0, 1, 0, "ramp select, 0..3"};
constexpr can_ramp_object_t kPztValid{0x2003, 1, 1, 0, "slot n valid (0x2003 + n)"};
constexpr can_ramp_object_t kPztTrigger{0x2003, 2, 2, 0, "trigger frame number, 0..0x3FFF"};
constexpr can_ramp_object_t kPztRate{0x2003, 4, 4, 0, "rate x 1000, float"};
constexpr can_ramp_object_t kPztSamples{0x2003, 5, 2 * CAN_RAMP_SAMPLES, 0,
                                        "samples, 1..16384 points of 16 bits"};
constexpr can_ramp_object_t kPztGain1{0x2003, 6, 2, 0, "gain 1 (7, 8: gains 2, 3), 0..0x3FFF"};

// ---- Transfer helpers ---------------------------------------------------------------------------

bool board_is_can(const sys_info_t* si) { return si != nullptr && si->instrBdType == BD_CAN; }

// Callers test this before they narrow the slot to a byte or add it to an object index, so a
// negative or large slot never wraps into another object's index.
bool slot_ok(int slot) { return slot >= 0 && slot < CAN_RAMP_SLOTS; }

// The object of a slot: the per-slot objects sit at 0x2003 + slot.
can_ramp_object_t in_slot(can_ramp_object_t o, int slot) {
  // The object arrives by value, so only the copy is shifted and the shared constant keeps the
  // index of slot 0 for the next call.
  o.index = static_cast<std::uint16_t>(o.index + slot);
  return o;
}

// Only the index and sub-index come from the object. Size and error are separate arguments,
// because a PZT object has no error of its own and some transfers are shorter than the size in the
// table.
err_code_t read_obj(std::uint8_t node, const can_ramp_object_t& o, void* buf, int size,
                    err_code_t err, const char* caller) {
  return can_sdo_read2(node, o.index, o.sub, buf, size, 1, err, caller);
}
err_code_t write_obj(std::uint8_t node, const can_ramp_object_t& o, const void* buf, int size,
                     err_code_t err, const char* caller) {
  return can_sdo_write2(node, o.index, o.sub, buf, size, 1, err, caller);
}

// The transfer length is the table's size, so buf must hold at least o.size bytes. Each caller
// therefore declares a local of matching width: one byte for a status, a 16-bit word for the
// configuration, a float for a 4-byte rate.
err_code_t bridge_read(const can_ramp_object_t& o, void* buf, const char* caller) {
  return read_obj(CAN_NODE_ID_RAMP, o, buf, o.size, o.err, caller);
}
err_code_t bridge_write(const can_ramp_object_t& o, const void* buf, const char* caller) {
  return write_obj(CAN_NODE_ID_RAMP, o, buf, o.size, o.err, caller);
}
// Meant for objects of size 1 only. The buffer is the single byte v, and a wider object would make
// the transfer run past it.
err_code_t bridge_write_u8(const can_ramp_object_t& o, std::uint8_t v, const char* caller) {
  return bridge_write(o, &v, caller);
}

// The trigger frame number of a data set's header, with its system's transform, checked against
// lo..hi as a double before it becomes an int: a sample clock of 0, a negative one or NaN gives a
// value that is not finite, and a finite one beyond int has no defined conversion. The text
// then shows the value saturated to int (NaN as INT_MIN).
err_code_t trigger_frame(const rr_ramp_info_t* ds, bool doubled, int lo, int hi, const char* caller,
                         bool show_range, int* out) {
  const rr_ramp_hdr_t& h = ds->hdr;
  // Each operand is widened to double first, so neither the product nor the division is done in a
  // narrower type. A start address of 20000 at camera rate 500 with sample clock 100 gives 20000 *
  // 500 / (100 * 1000) = frame 100.
  const double q = static_cast<double>(h.trigStartAddr) * static_cast<double>(h.cameraRate) /
                   (static_cast<double>(h.sampleClkFreq) * 1000.0);
  // Adding a half and cutting the fraction rounds to the nearest frame: 12.4 gives 12 and 12.5
  // gives 13. The result stays a double, since it may still be infinite or NaN here.
  double frame = std::trunc(q + 0.5);
  // The doubling comes before the range test, so the limits apply to the value that is sent. With
  // a limit of 16383, frame 8191 gives 16383 and passes, while frame 8192 gives 16385 and is
  // refused.
  if (doubled) frame = 2.0 * frame + 1.0;
  // Both limits are inclusive. The cast below is defined only because this test has passed, and
  // *out is written on this path alone, so a refused frame leaves the caller's value as it was.
  if (std::isfinite(frame) && frame >= lo && frame <= hi) {
    *out = static_cast<int>(frame);
    return NO_ERROR;
  }
  // Starting from the lowest int covers NaN and minus infinity without a branch for them: both
  // comparisons below are false for these, so the value stays as set here.
  int shown = std::numeric_limits<int>::min();
  if (frame >= static_cast<double>(std::numeric_limits<int>::max())) {
    shown = std::numeric_limits<int>::max();
  } else if (frame > static_cast<double>(std::numeric_limits<int>::min())) {
    shown = static_cast<int>(frame);
  }
  if (show_range) {
    msg_callback("%s: calculated frameNumber=%d outside of valid range [%d,%d]\n", caller, shown,
                 lo, hi);
  } else {
    msg_callback("%s: calculated frameNumber=%d outside of valid range\n", caller, shown);
  }
  return ERR_PARAM_OUT_OF_RANGE;
}

// A rate in kHz as the float the slot holds: rate x 1000.
float rate_word(double rate) { return static_cast<float>(rate * 1000.0); }

}  // namespace

// The header declares this table without a bound, so other code cannot take its size and must use
// the count below. The count follows from the initializer and stays right when an object is added.
const can_ramp_object_t can_bridge_objects[] = {
    kStart,       kSelect,       kSlotValid,  kSlotTrigger, kSlotRate,    kSlotSamples,
    kPifocOffset, kBridgeStatus, kConfig,     kFgTrigger,   kSyncGen,     kPiStatusNew,
    kPiSelect,    kPiAmplitude,  kPiVelocity, kPiStart,     kPiStatusOld, kPiDdlLoad,
    kPiDdlCount,  kDigitalOut,   kAlignDiode, kAlignEnable};
const int can_bridge_object_count = sizeof can_bridge_objects / sizeof can_bridge_objects[0];

const can_ramp_object_t can_pztramp_objects[] = {kPztMfrStatus, kPztStart, kPztSelect,  kPztValid,
                                                 kPztTrigger,   kPztRate,  kPztSamples, kPztGain1};
const int can_pztramp_object_count = sizeof can_pztramp_objects / sizeof can_pztramp_objects[0];

// ---- 2. Bridge ----------------------------------------------------------------------------------

err_code_t can_ramp_start(sys_info_t* sysInfo) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  // The PI test comes first because a scanner is started through a different object. The same
  // switch stands in the status and select calls, so that all three steps of a start address the
  // same player.
  if (sys_has_pi_scanner(sysInfo)) return can_pi_ramp_start(sysInfo);
  return bridge_write_u8(kStart, 1, "can_ramp_start");
}

err_code_t can_read_ramp_status(sys_info_t* sysInfo, std::uint8_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (sys_has_pi_scanner(sysInfo)) return can_read_pi_ramp_status(sysInfo, out);
  if (out == nullptr) return ERR_INVALID_PARAM;
  // The read goes into a local and is copied only on success, so a failed transfer leaves *out
  // unchanged. The other scalar reads in this file follow the same pattern.
  std::uint8_t v = 0;
  err_code_t err = bridge_read(kStart, &v, "can_read_ramp_status");
  if (err == NO_ERROR) *out = v;
  return err;
}

err_code_t can_write_ramp_select(sys_info_t* sysInfo, int slot) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  // This must come before the slot test. PI ramps are numbered from 1 up to 15 or 100, so the 0..3
  // test of the bridge would refuse most of them.
  if (sys_has_pi_scanner(sysInfo)) return can_write_pi_ramp_select(sysInfo, slot);
  if (!slot_ok(slot)) return ERR_PARAM_OUT_OF_RANGE;
  return bridge_write_u8(kSelect, static_cast<std::uint8_t>(slot), "can_write_ramp_select");
}

err_code_t can_read_ramp_valid(sys_info_t* sysInfo, int slot, std::uint8_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (out == nullptr) return ERR_INVALID_PARAM;
  // A PI scanner's ramps live in the scanner, which has no valid flags: all are there.
  if (sys_has_pi_scanner(sysInfo)) {
    *out = 1;
    return NO_ERROR;
  }
  if (!slot_ok(slot)) return ERR_PARAM_OUT_OF_RANGE;
  std::uint8_t v = 0;
  err_code_t err = bridge_read(in_slot(kSlotValid, slot), &v, "can_read_ramp_valid");
  if (err == NO_ERROR) *out = v;
  return err;
}

err_code_t can_write_ramp_rate(sys_info_t* sysInfo, int slot, double rate) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  // Written this way round, NaN fails the test too.
  if (!slot_ok(slot) || !(rate >= 0.0 && rate <= 200.0)) return ERR_PARAM_OUT_OF_RANGE;
  // A rate of 12.5 is sent as 12500.0, and the upper limit of 200 as 200000.0.
  const float word = rate_word(rate);
  return bridge_write(in_slot(kSlotRate, slot), &word, "can_write_ramp_rate");
}

err_code_t can_write_ramp_data(sys_info_t* sysInfo, int slot, const std::uint16_t* samples,
                               int points) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (samples == nullptr) return ERR_INVALID_PARAM;
  // The object is always the whole slot: a shorter set would be read past its end.
  if (!slot_ok(slot) || points < CAN_RAMP_SAMPLES) return ERR_PARAM_OUT_OF_RANGE;
  // The number of points is not passed on: the transfer takes the table's size, so exactly 32768
  // bytes are read from samples, whatever its length beyond that.
  return bridge_write(in_slot(kSlotSamples, slot), samples, "can_write_ramp_data");
}

err_code_t can_write_ramp_trigger(sys_info_t* sysInfo, int slot, const rr_ramp_info_t* dataSet) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (dataSet == nullptr) return ERR_INVALID_PARAM;
  if (!slot_ok(slot)) return ERR_PARAM_OUT_OF_RANGE;
  int frame = 0;
  // The limit of 255 is narrower than the two-byte object, so it is this check and not the width
  // of the word that bounds the frame. A frame of 255 is sent, and 256 is refused before any
  // transfer.
  err_code_t err = trigger_frame(dataSet, false, 0, CAN_BRIDGE_MAX_TRIGGER,
                                 "can_write_ramp_trigger", false, &frame);
  if (err != NO_ERROR) return err;
  const auto word = static_cast<std::uint16_t>(frame);
  return bridge_write(in_slot(kSlotTrigger, slot), &word, "can_write_ramp_trigger");
}

err_code_t can_read_bridge_status(sys_info_t* sysInfo, std::uint8_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (out == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t v = 0;
  err_code_t err = bridge_read(kBridgeStatus, &v, "can_read_bridge_status");
  if (err == NO_ERROR) *out = v;
  return err;
}

err_code_t can_bridge_read_config(sys_info_t* sysInfo, std::uint16_t* out) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (out == nullptr) return ERR_INVALID_PARAM;
  std::uint16_t v = 0;
  err_code_t err = bridge_read(kConfig, &v, "can_bridge_read_config");
  if (err == NO_ERROR) *out = v;
  return err;
}

err_code_t can_bridge_write_config(sys_info_t* sysInfo, std::uint16_t word) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  return bridge_write(kConfig, &word, "can_bridge_write_config");
}

err_code_t can_write_fg_trigger(sys_info_t* sysInfo, int value) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  // The same range holds for both firmware forms, so on older firmware a value above 0xFF is
  // accepted and shortened: 0x1234 is sent as 0x34.
  if (value < 0 || value > 0xFFFF) return ERR_PARAM_OUT_OF_RANGE;
  const auto word = static_cast<std::uint16_t>(value);
  if (can_bridge_fw_gt_1_11(sysInfo))
    return bridge_write(kFgTrigger, &word, "can_write_fg_trigger");
  // Older firmware holds one byte there.
  const auto low = static_cast<std::uint8_t>(word & 0xFF);
  return write_obj(CAN_NODE_ID_RAMP, kFgTrigger, &low, 1, kFgTrigger.err, "can_write_fg_trigger");
}

err_code_t can_write_syncgen(sys_info_t* sysInfo, double rate) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (!(rate >= 0.0 && rate <= 100000.0)) return ERR_PARAM_OUT_OF_RANGE;
  // Unlike the rate of a ramp slot, this one is sent unscaled: 500 goes out as 500.0. The range
  // test above is written so that NaN fails it too.
  const auto word = static_cast<float>(rate);
  return bridge_write(kSyncGen, &word, "can_write_syncgen");
}

err_code_t can_bridge_write_digitalout(sys_info_t* sysInfo, std::uint8_t byte) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  return bridge_write_u8(kDigitalOut, byte, "can_bridge_write_digitalout");
}

err_code_t can_set_align_illumination_diode(sys_info_t* sysInfo, int on) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  // A bridge never connected has no known firmware, and 0.x bridges have no diode.
  if (sysInfo->canInfo == nullptr || sysInfo->canInfo->fwMajor == 0) return NO_ERROR;
  const can_info_t& ci = *sysInfo->canInfo;
  // The minor version counts only when the major is 10. Firmware 9.20 and 10.8 take the output
  // path, 10.9 and 11.0 the diode objects.
  if (ci.fwMajor < 10 || (ci.fwMajor == 10 && ci.fwMinor < 9)) {
    // The diode hangs on digital output 0, active low.
    std::uint8_t outputs = 0;
    // The outputs share one byte, so the present state is read first and only bit 0 is changed.
    // From 0xF1, switching on writes 0xF0, and switching off again writes 0xF1. If the read fails,
    // nothing is written, as the other seven bits would be unknown.
    err_code_t err = bridge_read(kDigitalOut, &outputs, "can_bridge_read_digitalout");
    if (err != NO_ERROR) return err;
    outputs =
        on ? static_cast<std::uint8_t>(outputs & ~1u) : static_cast<std::uint8_t>(outputs | 1u);
    return can_bridge_write_digitalout(sysInfo, outputs);
  }
  // The enable is written for switching off as well as on. When it fails, the diode object is not
  // touched.
  err_code_t err = bridge_write_u8(kAlignEnable, 1, "can_set_align_illumination_diode");
  if (err != NO_ERROR) return err;
  return bridge_write_u8(kAlignDiode, on ? 1 : 0, "can_set_align_illumination_diode");
}

err_code_t can_write_pifoc_offset(sys_info_t* sysInfo, int offset, int wait) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  // The range is tested before the PI exit, so a bad offset is refused on each kind of CAN system,
  // even where a good one would send nothing.
  if (offset < 0 || offset > 0xFFFF) return ERR_PARAM_OUT_OF_RANGE;
  // A PI digital scanner takes its offset from its own ramps.
  if (sys_has_pi_scanner(sysInfo)) return NO_ERROR;
  const auto word = static_cast<std::uint16_t>(offset);
  err_code_t err = bridge_write(kPifocOffset, &word, "can_write_pifoc_offset");
  if (err != NO_ERROR) return err;
  // The time is stamped only after a successful write and before the wait, so it marks when the
  // level was sent, not when the ramp settled.
  if (sysInfo->pifoc != nullptr) sysInfo->pifoc->lastLevelTime = u_seconds_now();
  // The offset is written; a ramp still settling is no failure of the write.
  if (wait) (void)can_wait_ramp_idle(sysInfo);
  return NO_ERROR;
}

// ---- 3. PI digital scanner ----------------------------------------------------------------------

namespace {

// Board CAN and a PI scanner fitted, in that order.
err_code_t pi_check(const sys_info_t* si) {
  // The board test also rejects a null record, which keeps it from reaching the scanner test on
  // the next line.
  if (!board_is_can(si)) return ERR_WRONG_INSTR_BOARD;
  if (!sys_has_pi_scanner(si)) return ERR_INVALID_PARAM;
  return NO_ERROR;
}

// Works only for objects of 4 bytes, since the transfer fills one float. The scanner check comes
// before the test of out, so without a scanner the answer is the same for a null pointer.
err_code_t pi_read_float(sys_info_t* si, const can_ramp_object_t& o, float* out,
                         const char* caller) {
  if (err_code_t err = pi_check(si); err != NO_ERROR) return err;
  if (out == nullptr) return ERR_INVALID_PARAM;
  float v = 0;
  err_code_t err = bridge_read(o, &v, caller);
  if (err == NO_ERROR) *out = v;
  return err;
}

}  // namespace

err_code_t can_pi_ramp_start(sys_info_t* sysInfo) {
  if (err_code_t err = pi_check(sysInfo); err != NO_ERROR) return err;
  return bridge_write_u8(kPiStart, 1, "can_pi_ramp_start");
}

err_code_t can_write_pi_ramp_select(sys_info_t* sysInfo, int n) {
  if (err_code_t err = pi_check(sysInfo); err != NO_ERROR) return err;
  // When neither scanner type matches, the maximum is 0 and every n is refused. The highest
  // maximum is 100, so the cast to a byte below loses nothing.
  if (n < 1 || n > can_pi_max_ramps(sysInfo)) return ERR_PARAM_OUT_OF_RANGE;
  return bridge_write_u8(kPiSelect, static_cast<std::uint8_t>(n), "can_write_pi_ramp_select");
}

err_code_t can_read_pi_ramp_status(sys_info_t* sysInfo, std::uint8_t* out) {
  if (err_code_t err = pi_check(sysInfo); err != NO_ERROR) return err;
  if (out == nullptr) return ERR_INVALID_PARAM;
  // Later firmware moved the status word to an object of its own.
  const can_ramp_object_t& o = can_bridge_fw_gt_5_5(sysInfo) ? kPiStatusNew : kPiStatusOld;
  std::uint16_t word = 0;
  err_code_t err = bridge_read(o, &word, "can_read_pi_ramp_status");
  // The word is 16 bits and the result a byte, so it is tested instead of narrowed: 0x0100 cut to
  // a byte would read as 0, which callers take for idle. Any non-zero word is reported as 3.
  if (err == NO_ERROR) *out = word != 0 ? 3 : 0;
  return err;
}

err_code_t can_read_pi_ramp_amplitude(sys_info_t* sysInfo, float* out) {
  return pi_read_float(sysInfo, kPiAmplitude, out, "can_read_pi_ramp_amplitude");
}

err_code_t can_read_pi_ramp_velocity(sys_info_t* sysInfo, float* out) {
  return pi_read_float(sysInfo, kPiVelocity, out, "can_read_pi_ramp_velocity");
}

err_code_t can_pi_load_ddl_tables(sys_info_t* sysInfo, int* count) {
  if (err_code_t err = pi_check(sysInfo); err != NO_ERROR) return err;
  if (!sys_has_pi751_scanner(sysInfo)) return ERR_INVALID_PARAM;
  if (count == nullptr) return ERR_INVALID_PARAM;
  // The value written is 0, unlike the start objects, where 1 triggers. A failed write returns at
  // once, without the two-second wait.
  err_code_t err = bridge_write_u8(kPiDdlLoad, 0, "can_pi_load_ddl_tables");
  if (err != NO_ERROR) return err;
  // The scanner reads its tables from its own store; the count is only right after that.
  u_wait_sleep(2000);
  std::uint16_t n = 0;
  err = bridge_read(kPiDdlCount, &n, "can_read_pi_serial_integer");
  if (err == NO_ERROR) *count = n;
  return err;
}

int can_pi_max_ramps(const sys_info_t* sysInfo) {
  // can_write_pi_ramp_select uses this as its inclusive upper limit, so these numbers are the
  // highest valid ramp numbers, counted from 1.
  if (sys_has_pi751_scanner(sysInfo)) return 15;
  if (sys_has_pi_scanner_type2(sysInfo)) return 100;
  return 0;
}

err_code_t can_bridge_set_pi_config_flag(sys_info_t* sysInfo) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (!can_bridge_fw_gt_1_11(sysInfo) || !sys_has_pi_scanner(sysInfo)) return NO_ERROR;
  std::uint16_t word = 0;
  // The word is read and written back with the flag added, so the other configuration bits
  // survive: 0x0900 becomes 0x2900. A failed read stops here, because writing the flag alone would
  // clear them.
  err_code_t err = can_bridge_read_config(sysInfo, &word);
  if (err != NO_ERROR) return err;
  return can_bridge_write_config(sysInfo, static_cast<std::uint16_t>(word | CAN_CONFIG_PI_FLAG));
}

// ---- 4. PZT ramp node ---------------------------------------------------------------------------

namespace {

// Node id and error travel together, so a failed transfer is always reported with the code of the
// node it was sent to.
struct pzt_node {
  std::uint8_t id;
  err_code_t err;
};

// The PZT node rampMux names, when it is there. Its refusals go straight to the callback.
err_code_t pzt_resolve(const sys_info_t* si, pzt_node* node) {
  if (!board_is_can(si)) return ERR_WRONG_INSTR_BOARD;
  // The accessors resolve the node on each call and keep nothing between calls, so a change of
  // rampMux takes effect with the next one. *node is filled only on success, and callers return
  // before using it otherwise.
  switch (si->rampMux) {
    case 0:
      if (!si->nodePresent[CAN_PRESENT_TRIPLE_PZT]) {
        msg_callback("The triple PZT node is not available\n");
        return ERR_CAN_NODE_NOT_AVAIL;
      }
      *node = {CAN_NODE_ID_TRIPLEPZT, ERR_CAN_SDO_PZT_ERROR};
      return NO_ERROR;
    case 1:
      if (!si->nodePresent[CAN_PRESENT_LARGE_AP]) {
        msg_callback("The large aperture PZT power node is not available\n");
        return ERR_CAN_NODE_NOT_AVAIL;
      }
      *node = {CAN_NODE_ID_LARGEAP, ERR_CAN_SDO_LAP_ERROR};
      return NO_ERROR;
    default:
      msg_callback("Invalid parameter si->rampMux=%d\n", static_cast<int>(si->rampMux));
      return ERR_INVALID_PARAM;
  }
}

// The size is an argument because the sample transfer depends on the number of points. For the
// other objects, callers must pass the width of the local they point to.
err_code_t pzt_write(const pzt_node& n, const can_ramp_object_t& o, const void* buf, int size,
                     const char* caller) {
  return write_obj(n.id, o, buf, size, n.err, caller);
}

}  // namespace

err_code_t can_pztramp_start(sys_info_t* sysInfo) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  const std::uint8_t one = 1;
  return pzt_write(n, kPztStart, &one, 1, "can_pztramp_start");
}

err_code_t can_read_pztramp_status(sys_info_t* sysInfo, std::uint8_t* out) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (out == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t v = 0;
  err_code_t err = read_obj(n.id, kPztStart, &v, 1, n.err, "can_read_pztramp_status");
  if (err == NO_ERROR) *out = v;
  return err;
}

err_code_t can_write_pztramp_select(sys_info_t* sysInfo, int slot) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (!slot_ok(slot)) return ERR_PARAM_OUT_OF_RANGE;
  const auto v = static_cast<std::uint8_t>(slot);
  return pzt_write(n, kPztSelect, &v, 1, "can_write_pztramp_select");
}

err_code_t can_read_pztramp_valid(sys_info_t* sysInfo, int slot, std::uint8_t* out) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (out == nullptr) return ERR_INVALID_PARAM;
  if (!slot_ok(slot)) return ERR_PARAM_OUT_OF_RANGE;
  std::uint8_t v = 0;
  err_code_t err = read_obj(n.id, in_slot(kPztValid, slot), &v, 1, n.err, "can_read_pztramp_valid");
  if (err == NO_ERROR) *out = v;
  return err;
}

err_code_t can_write_pztramp_trigger(sys_info_t* sysInfo, int slot, const rr_ramp_info_t* dataSet) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (dataSet == nullptr) return ERR_INVALID_PARAM;
  if (!slot_ok(slot)) return ERR_PARAM_OUT_OF_RANGE;
  // System 25's PZT node counts fields: each frame is two, and the first one is skipped.
  int value = 0;
  // The record can be used here without a test, since pzt_resolve has already refused a null one.
  // The limits are checked on the doubled value, so on that system the highest frame accepted is
  // 8191.
  err_code_t err = trigger_frame(dataSet, sysInfo->sysType == SYS_HOLLINPH, 0, CAN_PZT_MAX_TRIGGER,
                                 "can_write_pztramp_trigger", true, &value);
  if (err != NO_ERROR) return err;
  const auto word = static_cast<std::uint16_t>(value);
  return pzt_write(n, in_slot(kPztTrigger, slot), &word, 2, "can_write_pztramp_trigger");
}

err_code_t can_write_pztramp_rate(sys_info_t* sysInfo, int slot, double rate) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  // The node states no limit; what a float cannot carry as rate x 1000 is refused (tested in
  // double: converting a larger value to float is undefined).
  if (!slot_ok(slot) || !(rate >= 0.0 && rate * 1000.0 <= std::numeric_limits<float>::max())) {
    return ERR_PARAM_OUT_OF_RANGE;
  }
  const float word = rate_word(rate);
  return pzt_write(n, in_slot(kPztRate, slot), &word, 4, "can_write_pztramp_rate");
}

err_code_t can_write_pztramp_data(sys_info_t* sysInfo, int slot, const std::uint16_t* samples,
                                  int points) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (samples == nullptr) return ERR_INVALID_PARAM;
  if (!slot_ok(slot) || points < 1 || points > CAN_RAMP_SAMPLES) return ERR_PARAM_OUT_OF_RANGE;
  // Only the given points are sent, two bytes each: 1 point is 2 bytes and a full set is 32768.
  // This differs from the bridge, which takes nothing less than a full slot.
  return pzt_write(n, in_slot(kPztSamples, slot), samples, 2 * points, "can_write_pztramp_data");
}

err_code_t can_write_pztramp_gain(sys_info_t* sysInfo, int slot, int which, int gain) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (!slot_ok(slot) || which < 1 || which > 3 || gain < 0 || gain > CAN_PZT_MAX_GAIN) {
    return ERR_PARAM_OUT_OF_RANGE;
  }
  can_ramp_object_t o = in_slot(kPztGain1, slot);
  // The three gains lie at neighbouring sub-indexes, so which = 1 gives 6 and which = 3 gives 8.
  // The range test above keeps the result from leaving that group, and o is a copy, so the table
  // is unchanged.
  o.sub = static_cast<std::uint8_t>(kPztGain1.sub + which - 1);
  const auto word = static_cast<std::uint16_t>(gain);
  return pzt_write(n, o, &word, 2, "can_write_pztramp_gain");
}

err_code_t can_read_pztramp_errchk(sys_info_t* sysInfo, std::uint8_t* out) {
  pzt_node n{};
  if (err_code_t err = pzt_resolve(sysInfo, &n); err != NO_ERROR) return err;
  if (out == nullptr) return ERR_INVALID_PARAM;
  std::uint32_t status = 0;
  err_code_t err = read_obj(n.id, kPztMfrStatus, &status, 4, n.err, "can_read_pztramp_errchk");
  // The fault byte is the top one of the 32-bit status, so 0x05000000 gives 5. The lower three
  // bytes are dropped.
  if (err == NO_ERROR) *out = static_cast<std::uint8_t>(status >> 24);
  return err;
}

// ---- 5. Operations ------------------------------------------------------------------------------

err_code_t can_start_ramp(sys_info_t* sysInfo, int index) {
  if (!board_is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  if (sysInfo->ramps == nullptr || sysInfo->nRamps <= 0) return ERR_NO_RAMP_INFO;
  if (index < 0 || index >= sysInfo->nRamps) return ERR_INVALID_RAMP_INDEX;
  // The bridge takes precedence when both tests hold. The choice is made once and used for each
  // step below, so select, valid, status and start all go to the same player.
  const bool bridge = sys_has_bridge_ramp(sysInfo);
  if (!bridge && !sys_has_pzt_ramp(sysInfo)) return ERR_INTERNAL_QS;
  // A reference, not a copy: the start time set at the end has to land in the table, where the
  // next call looks for it.
  rr_ramp_info_t& ds = sysInfo->ramps[index];

  // The start object carries no slot number, so this selection decides which ramp runs and has to
  // come before the start. A refusal further down does not undo it.
  err_code_t err =
      bridge ? can_write_ramp_select(sysInfo, ds.slot) : can_write_pztramp_select(sysInfo, ds.slot);
  if (err != NO_ERROR) return err;
  // A scanner ramp is checked once, at its first start: the scanner may hold another ramp under
  // that number than the one described.
  if (ds.lastStart == 0 && sys_has_pi_scanner(sysInfo) && can_bridge_fw_gt_6_2(sysInfo)) {
    // When the check fails, lastStart stays 0, so the check is made again at the next attempt. The
    // result of setting the configuration flag is dropped, so that the caller gets the error of
    // the check itself.
    err = rr_check_pi_ramp(sysInfo, &ds);
    if (err != NO_ERROR) {
      (void)can_bridge_set_pi_config_flag(sysInfo);
      return err;
    }
  }
  std::uint8_t valid = 0;
  err = bridge ? can_read_ramp_valid(sysInfo, ds.slot, &valid)
               : can_read_pztramp_valid(sysInfo, ds.slot, &valid);
  if (err != NO_ERROR) return err;
  if (valid == 0) return ERR_INVALID_RAMP_INDEX;
  std::uint8_t status = 0;
  err = bridge ? can_read_ramp_status(sysInfo, &status) : can_read_pztramp_status(sysInfo, &status);
  if (err != NO_ERROR) return err;
  // Any non-zero status counts as busy, which covers the 3 that the PI status call gives for a
  // running scanner as well as the raw byte of a bridge or PZT node.
  if (status != 0) {
    msg_callback("can_start_ramp/pztramp: cannot start ramp, status = %d\n", status);
    return ERR_RAMP_BUSY;
  }
  err = bridge ? can_ramp_start(sysInfo) : can_pztramp_start(sysInfo);
  // Stamped only when the start was accepted. A non-zero time also ends the first-start check of a
  // scanner ramp, so stamping a failed start would skip that check later.
  if (err == NO_ERROR) ds.lastStart = u_time_now(nullptr);
  return err;
}

err_code_t can_set_pifoc_offset_from_ramps(sys_info_t* sysInfo) {
  if (!sys_has_pifoc(sysInfo)) return ERR_WRONG_SYSTEM_TYPE;
  pifoc_info_t* pf = sysInfo->pifoc;
  if (pf == nullptr) return ERR_INVALID_PARAM;
  if (sysInfo->ramps == nullptr || sysInfo->nRamps <= 0) return ERR_NO_RAMP_INFO;
  // Both levels are cleared before the search, so ramp data without a later 'u' set leaves uLevel
  // at 0 and not at the level of an earlier call.
  pf->bLevel = 0;
  pf->uLevel = 0;
  bool have_b = false;
  for (int i = 0; i < sysInfo->nRamps; ++i) {
    const rr_ramp_hdr_t& h = sysInfo->ramps[i].hdr;
    // The search has two stages: until a 'b' set is found, 'u' sets are passed over, and
    // afterwards further 'b' sets are. Sets u, b, b, u with offsets 10, 20, 30, 40 give bLevel 20
    // and uLevel 40.
    if (!have_b) {
      if (h.polar == 'b') {
        pf->bLevel = h.offset;
        have_b = true;
      }
    } else if (h.polar == 'u') {
      // Only a unipolar set after the working one counts.
      pf->uLevel = h.offset;
      break;
    }
  }
  if (!have_b) return ERR_NO_RAMP_INFO;
  pf->levelKind = 1;
  pf->curLevel = pf->bLevel;
  pf->state = 1;  // at the working level
  // The offset comes unchecked from the ramp header, and its range is tested in this call. The
  // final 1 asks for the idle wait, whose timeout does not show in the result.
  return can_write_pifoc_offset(sysInfo, pf->bLevel, 1);
}

err_code_t can_wait_ramp_idle(sys_info_t* sysInfo) {
  if (!sys_has_pifoc(sysInfo)) return ERR_WRONG_SYSTEM_TYPE;
  // The status is read before each sleep, so an idle ramp returns without delay. Twenty busy reads
  // with 100 ms after each give about two seconds, plus the transfers, before the timeout.
  for (int read = 0; read < 20; ++read) {
    // Checked before every read, so the wait can be ended early. Its code is returned as it is,
    // which lets the caller tell this from a timeout.
    if (err_code_t rc = u_wait_check(); rc != NO_ERROR) return rc;
    std::uint8_t status = 0;
    if (err_code_t err = can_read_ramp_status(sysInfo, &status); err != NO_ERROR) return err;
    if (status == 0) return NO_ERROR;
    u_wait_sleep(100);
  }
  return ERR_RAMP_WAIT_TIMEOUT;
}
