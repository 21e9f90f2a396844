/*
 * Shares an instrument's few ramp slots among a longer table of ramp data sets, then starts, waits
 * for, scales and retimes the ramps held there. Two records have to agree: the slot number in a
 * data set and the slotRampId entry for that slot in sys_info_t. Loading fills both after the
 * board has accepted the data, and eviction or a refused reload clears both. Starting does not
 * load, so a data set needs a successful rr_load_ramp first. Most functions branch on instrBdType,
 * because CAN, Tarn and JW boards take different commands for the same step.
 */
#include "instrument/ramps/ramp_slots.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_lorr_commands.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/board/tarn.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/wave_monitor.h"

// The result is the upper bound for slot numbers in this code. A result of 0, for a null pointer
// or an unknown board, makes load_ramp fail with ERR_INVALID_PARAM instead of searching for a
// slot.
int rr_get_max_num_instr_ramps(const sys_info_t* si) {
  if (si == nullptr) return 0;
  switch (si->instrBdType) {
    case BD_BRANT:
    case BD_VANT:
      return 12;
    case BD_LORR:
    case BD_TARN:
    case BD_HESK:
      return 4;
    case BD_CAN: {
      // A PI digital scanner's slots are its numbered ramps.
      const int scanner_ramps = can_pi_max_ramps(si);
      // A scanner count of zero or below falls back to 4, the same number as the Lorr, Tarn and
      // Hesk boards.
      return scanner_ramps > 0 ? scanner_ramps : 4;
    }
    default:
      msg_callback("%s: unknown instrBdType %d\n", "rr_get_max_num_instr_ramps",
                   static_cast<int>(si->instrBdType));
      return 0;
  }
}

err_code_t rr_ramp_delete(sys_info_t* si, int slot) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  // There is nothing to send to a board that is not a JW board, so this counts as success. The
  // slot check that follows guards the narrowing to one byte; it does not compare with the board's
  // own slot count.
  if (!jw_is_jw_board(si)) return NO_ERROR;
  if (slot < 0 || slot > 255) return ERR_PARAM_OUT_OF_RANGE;
  return jw_ramp_delete(si, static_cast<std::uint8_t>(slot));
}

// ---- Loading --------------------------------------------------------------------------------

namespace {

// Guards the indexing into si->ramps. It dereferences si, so callers check that pointer first.
bool have_table(const sys_info_t* si) { return si->ramps != nullptr && si->nRamps > 0; }

// On these systems loading a ramp sends nothing to the board, and a gain change goes through
// wm_gain instead of the ramp gain writes.
bool is_wm_can_system(const sys_info_t* si) {
  return si->sysType == SYS_PRELL_CAN || si->sysType == SYS_YBLORRCAN ||
         si->sysType == SYS_HESK_CAN;
}

bool is_wm_jw_system(const sys_info_t* si) {
  return si->sysType == SYS_PRELL || si->sysType == SYS_YBLORR;
}

// The slot a new load goes to: the first free one of 0..n-1, else the slot of the loaded data
// set started longest ago (never started = 0, ties to table order), which is unloaded.
// ERR_RAMP_LOAD when every slot is held but no data set of the table holds one.
err_code_t take_slot(sys_info_t* si, int n, int* slot_out) {
  // The free slot is handed out without being marked as held. load_ramp marks it once the write
  // has succeeded, so a failed write leaves it free for the next load.
  for (int s = 0; s < n; ++s) {
    if (si->slotRampId[s] == SYS_SLOT_FREE) {
      *slot_out = s;
      return NO_ERROR;
    }
  }
  // Every set may have started within this second; the earliest start still decides then.
  int victim = -1;
  // The strict comparison keeps the earlier table entry on a tie. With four slots held by sets
  // whose lastStart values are 100, 0, 50 and 0, the second set is unloaded.
  for (int i = 0; i < si->nRamps; ++i) {
    const rr_ramp_info_t& ds = si->ramps[i];
    // A set without a slot has nothing to give up, and a slot at or above n is outside the range
    // this board offers.
    if (ds.slot == RR_SLOT_NONE || ds.slot >= n) continue;
    if (victim < 0 || ds.lastStart < si->ramps[victim].lastStart) victim = i;
  }
  if (victim < 0) return ERR_RAMP_LOAD;
  rr_ramp_info_t& old = si->ramps[victim];
  *slot_out = old.slot;
  // Both sides of the record are cleared here, before the new data is written. If that write
  // fails, the old set stays unloaded and has to be loaded again before it can start.
  si->slotRampId[old.slot] = SYS_SLOT_FREE;
  old.slot = RR_SLOT_NONE;
  return NO_ERROR;
}

bool has_samples(const rr_ramp_info_t& ds) { return ds.samples != nullptr && ds.hdr.nPoints > 0; }

// What a board is sent for a data set going into `slot`.
err_code_t write_slot(sys_info_t* si, rr_ramp_info_t& ds, int slot) {
  switch (si->instrBdType) {
    case BD_CAN:
      if (sys_has_bridge_ramp(si)) {
        // A PI digital scanner plays its own numbered ramps.
        if (sys_has_pi_scanner(si)) return NO_ERROR;
        if (!has_samples(ds)) return ERR_INVALID_PARAM;
        // Samples, trigger and rate go out in that order, and the first failure stops the
        // sequence. load_ramp then records no slot, so a partly written ramp is not taken for a
        // loaded one.
        err_code_t err = can_write_ramp_data(si, slot, ds.samples, ds.hdr.nPoints);
        if (err == NO_ERROR) err = can_write_ramp_trigger(si, slot, &ds);
        if (err == NO_ERROR) err = can_write_ramp_rate(si, slot, ds.hdr.sampleClkFreq);
        return err;
      }
      if (sys_has_pzt_ramp(si)) {
        // Both header checks come before si->rampMux changes, so a refused data set does not
        // redirect later writes to another node.
        if (ds.hdr.rampMux != 0 && ds.hdr.rampMux != 1) return ERR_INVALID_PARAM;
        if (!has_samples(ds)) return ERR_INVALID_PARAM;
        si->rampMux = ds.hdr.rampMux;  // picks the node the writes go to
        err_code_t err = can_write_pztramp_data(si, slot, ds.samples, ds.hdr.nPoints);
        if (err == NO_ERROR) err = can_write_pztramp_trigger(si, slot, &ds);
        if (err == NO_ERROR) err = can_write_pztramp_rate(si, slot, ds.hdr.sampleClkFreq);
        return err;
      }
      if (is_wm_can_system(si)) return NO_ERROR;  // the wave monitor keeps no samples
      return ERR_INTERNAL_QS;
    case BD_TARN:
      // Tarn receives the gain together with the samples, which is why tarn_gain has to reload the
      // slot to change it.
      return tarn_ramp_load(si, slot, ds.gain, ds.hdr.updateRate, ds.hdr.nPoints, ds.samples);
    default:
      // load_ramp has already refused boards with no slots, so the ones arriving here are Brant,
      // Vant, Lorr and Hesk.
      return jw_load_ramp_data(si, static_cast<std::uint8_t>(slot), &ds.hdr, ds.samples);
  }
}

err_code_t load_ramp(sys_info_t* si, int index) {
  if (!have_table(si)) return ERR_NO_RAMP_INFO;
  if (index < 0 || index >= si->nRamps) return ERR_INVALID_RAMP_INDEX;
  const int n = rr_get_max_num_instr_ramps(si);
  if (n <= 0) return ERR_INVALID_PARAM;
  rr_ramp_info_t& ds = si->ramps[index];
  // A set that already holds a slot is not sent again, so repeated loads are cheap. While such a
  // set has never been started, a PI scanner's own ramp is compared with the header, and a
  // mismatch becomes the result of the load.
  if (ds.slot != RR_SLOT_NONE) {
    if (ds.lastStart == 0 && sys_has_pi_scanner(si) && can_bridge_fw_gt_6_2(si)) {
      return rr_check_pi_ramp(si, &ds);
    }
    return NO_ERROR;
  }
  int slot = 0;
  if (err_code_t err = take_slot(si, n, &slot); err != NO_ERROR) return err;
  if (err_code_t err = write_slot(si, ds, slot); err != NO_ERROR) return err;
  // Both sides of the record are written only now, after the board has accepted the data. Just the
  // low byte of the ID is kept: an ID of 300 is stored as 44.
  ds.slot = static_cast<std::uint8_t>(slot);
  si->slotRampId[slot] = static_cast<std::uint8_t>(ds.hdr.rampID & 0xFF);
  return NO_ERROR;
}

}  // namespace

err_code_t rr_load_ramp(sys_info_t* si, int index) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  // load_ramp has many exits, so the failure is reported once here instead of at each of them.
  const err_code_t err = load_ramp(si, index);
  if (err != NO_ERROR) msg_callback("rr_load_ramp failed: %s\n", err_name(err));
  return err;
}

// ---- Starting ---------------------------------------------------------------------------------

namespace {

// The caller passes its own name in who, so the message names the public function that was called.
err_code_t start_in_slot(sys_info_t* si, int slot, const char* who) {
  if (jw_is_jw_board(si)) return jw_ramp_start(si, static_cast<std::uint8_t>(slot));
  if (si->instrBdType == BD_TARN) return tarn_ramp_start(si, slot);
  msg_callback("%s: invalid instrBdType %d\n", who, static_cast<int>(si->instrBdType));
  return ERR_WRONG_INSTR_BOARD;
}

// When this is false, the start functions still call start_in_slot, which then prints the message
// and returns ERR_WRONG_INSTR_BOARD. The slot they pass plays no part in that case.
bool starts_ramps(const sys_info_t* si) {
  return jw_is_jw_board(si) || si->instrBdType == BD_TARN || si->instrBdType == BD_CAN;
}

}  // namespace

err_code_t rr_ramp_start_slot(sys_info_t* si, int slot) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  static constexpr const char* kWho = "rr_ramp_start_slot";
  // The board is checked before the slot, so an unsupported board is reported as such and not as a
  // bad slot number.
  if (!starts_ramps(si)) return start_in_slot(si, slot, kWho);
  if (slot < 0 || slot >= rr_get_max_num_instr_ramps(si)) return ERR_INVALID_PARAM;
  if (si->instrBdType != BD_CAN) return start_in_slot(si, slot, kWho);
  // CAN ramps are started by table index, so the slot is translated back to the data set that
  // holds it. The null test in the loop condition sends a missing table to the same
  // ERR_INVALID_PARAM as an unheld slot.
  for (int i = 0; si->ramps != nullptr && i < si->nRamps; ++i) {
    if (si->ramps[i].slot == slot) return can_start_ramp(si, i);
  }
  return ERR_INVALID_PARAM;  // no data set holds the slot
}

err_code_t rr_ramp_start_index(sys_info_t* si, int index) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  static constexpr const char* kWho = "rr_ramp_start_index";
  if (!starts_ramps(si)) return start_in_slot(si, 0, kWho);
  if (!have_table(si)) return ERR_NO_RAMP_INFO;
  if (index < 0 || index >= si->nRamps) return ERR_INVALID_RAMP_INDEX;
  const int slot = si->ramps[index].slot;
  // Starting does not load the ramp on demand; a set without a slot is refused.
  if (slot == RR_SLOT_NONE) return ERR_INVALID_PARAM;
  if (si->instrBdType == BD_CAN) return can_start_ramp(si, index);
  return start_in_slot(si, slot, kWho);
}

// ---- Waiting ----------------------------------------------------------------------------------

namespace {

// One poll per 50 ms gives the 20 polls per second used in rr_wait_ramp_idle. Changing this value
// means changing that factor and its overflow limit too.
constexpr int kIdlePollMs = 50;
constexpr std::uint16_t kJwTimeoutIoAddress = 4240;
constexpr std::uint8_t kJwTimeoutIoValue = 255;

// One reading of whether the ramp has ended.
err_code_t read_idle(sys_info_t* si, bool* idle) {
  // The polarity differs by board: a CAN status of 0 means the ramp has ended, while Tarn and JW
  // report a nonzero flag for idle. The output is set even when the read fails, so callers test
  // the error first.
  if (si->instrBdType == BD_CAN) {
    std::uint8_t status = 0;
    const err_code_t err = sys_has_bridge_ramp(si) ? can_read_ramp_status(si, &status)
                                                   : can_read_pztramp_status(si, &status);
    *idle = status == 0;
    return err;
  }
  if (si->instrBdType == BD_TARN) {
    int flag = 0;
    const err_code_t err = tarn_read_ramp_idle(si, &flag);
    *idle = flag != 0;
    return err;
  }
  std::uint8_t flag = 0;
  const err_code_t err = jw_read_rampIdle(si, &flag);
  *idle = flag != 0;
  return err;
}

}  // namespace

err_code_t rr_wait_ramp_idle(sys_info_t* si, int seconds) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (si->instrBdType == BD_CAN) {
    if (!sys_has_bridge_ramp(si) && !sys_has_pzt_ramp(si)) return ERR_INTERNAL_QS;
  } else if (si->instrBdType != BD_TARN && !jw_is_jw_board(si)) {
    msg_callback("%s: invalid instrBdType %d\n", "rr_wait_ramp_idle",
                 static_cast<int>(si->instrBdType));
    return ERR_WRONG_INSTR_BOARD;
  }
  // Three seconds become 60 polls with 59 sleeps between them, about 2.95 s plus the time of the
  // reads. Zero or negative seconds give a single reading without a sleep. Above 107374182 seconds
  // the product would overflow an int, so the count is held at INT32_MAX.
  const int polls = seconds > 0 && seconds <= INT32_MAX / 20 ? 20 * seconds
                    : seconds > 0                            ? INT32_MAX
                                                             : 1;
  for (int poll = 1;; ++poll) {
    // Runs before each reading, so an error from u_wait_check ends the wait at once, without the
    // time-out write below.
    if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
    bool idle = false;
    if (err_code_t err = read_idle(si, &idle); err != NO_ERROR) return err;
    if (idle) return NO_ERROR;
    // Leaving here avoids a sleep after the last reading. It also keeps poll from being
    // incremented past INT32_MAX when the count was capped.
    if (poll >= polls) break;
    u_wait_sleep(kIdlePollMs);
  }
  // The board is told the wait gave up; the time-out is the answer whatever that write gives.
  if (jw_is_jw_board(si)) (void)jw_write_io(si, kJwTimeoutIoAddress, kJwTimeoutIoValue);
  return ERR_RAMP_WAIT_TIMEOUT;
}

// ---- Gain -------------------------------------------------------------------------------------

namespace {

// The three gains of a request, each checked against 0..limit before anything is sent. The
// values are compared as doubles, so a header's NaN or huge triple is out of range too.
err_code_t make_gains(const rr_ramp_info_t& ds, int gain, const double wanted[3], int limit,
                      std::uint16_t out[3]) {
  // Rounding comes before the range check. With a limit of 4095, a wish of 4095.4 becomes 4095 and
  // passes, while 4095.5 becomes 4096 and is refused.
  for (int i = 0; i < 3; ++i) {
    const double g = std::round(wanted[i]);
    if (!(g >= 0.0 && g <= limit)) {
      // Converting a NaN or an out-of-range double to int is undefined, so the number for the
      // message is first brought into int range, with NaN shown as 0.
      const double shown =
          std::isnan(g) ? 0.0 : std::fmax(-2147483648.0, std::fmin(g, 2147483647.0));
      msg_callback("rr_setRampGain: g[%d]=%d is out of range [%d,%d]  gain=%d  t[%d]=%5.3f\n", i,
                   static_cast<int>(shown), 0, limit, gain, i,
                   static_cast<double>(ds.hdr.rampTriple[i]));
      return ERR_PARAM_OUT_OF_RANGE;
    }
    out[i] = static_cast<std::uint16_t>(g);
  }
  return NO_ERROR;
}

err_code_t wm_gain(sys_info_t* si, int gain) {
  wm_ramp_request_t request{};
  // The request is built and checked against the limits before the range is set, so a refused gain
  // does not reach the wave monitor.
  err_code_t err = wm_ramp_request(si, gain, &request);
  if (err == NO_ERROR) err = wm_verify_ramp_in_limits(si, &request);
  if (err == NO_ERROR) err = wm_set_ramp_range(si->wmHandle, request.range, request.buckets,
                                               nullptr, nullptr);
  return err;
}

err_code_t tarn_gain(sys_info_t* si, rr_ramp_info_t& ds, int gain) {
  if (ds.slot == RR_SLOT_NONE) {
    msg_callback("rr_setRampGain: ramp not loaded\n");
    return ERR_INVALID_PARAM;
  }
  // ds.gain is the value the slot was last loaded with, so an equal gain needs no reload.
  if (gain == ds.gain) return NO_ERROR;
  // The reload overwrites the slot in place, so a running ramp gets up to 4 seconds to finish. A
  // time-out leaves the slot and its record untouched.
  err_code_t err = rr_wait_ramp_idle(si, 4);
  if (err != NO_ERROR) return err;
  err = tarn_ramp_load(si, ds.slot, gain, ds.hdr.updateRate, ds.hdr.nPoints, ds.samples);
  if (err != NO_ERROR) {
    // A refused reload may have overwritten part of the slot: it holds nothing usable now.
    si->slotRampId[ds.slot] = SYS_SLOT_FREE;
    ds.slot = RR_SLOT_NONE;
  }
  return err;
}

err_code_t can_gain(sys_info_t* si, const rr_ramp_info_t& ds, int gain) {
  if (is_wm_can_system(si)) return wm_gain(si, gain);
  // For other ramp types nothing is written, but the success lets rr_setRampGain remember the gain
  // in the data set.
  if (ds.hdr.rampType != RR_TYPE_PMI) return NO_ERROR;
  double wanted[3];
  // Each output gets the gain times its own triple entry times 4. A gain of 500 with a triple of
  // 1.0, 0.98 and 1.02 asks for 2000, 1960 and 2040.
  for (int i = 0; i < 3; ++i) wanted[i] = gain * static_cast<double>(ds.hdr.rampTriple[i]) * 4.0;
  std::uint16_t g[3];
  // All three values are checked before the first write, so a bad third value cannot leave the
  // first two already changed.
  if (err_code_t err = make_gains(ds, gain, wanted, CAN_PZT_MAX_GAIN, g); err != NO_ERROR) {
    return err;
  }
  if (ds.slot == RR_SLOT_NONE) {
    msg_callback("rr_setRampGain: ramp not loaded\n");
    return ERR_INVALID_PARAM;
  }
  for (int i = 0; i < 3; ++i) {
    if (err_code_t err = can_write_pztramp_gain(si, ds.slot, i + 1, g[i]); err != NO_ERROR) {
      return err;
    }
  }
  return NO_ERROR;
}

constexpr int kJwMaxGain = 4095;

err_code_t jw_gain(sys_info_t* si, const rr_ramp_info_t& ds, int gain) {
  if (is_wm_jw_system(si)) return wm_gain(si, gain);
  const std::int32_t type = ds.hdr.rampType;
  // Ramps outside the PMI range put the whole gain on the first output and 0 on the other two. PMI
  // ramps spread it by the triple without the factor of 4 used on CAN: gain 2000 with 1.0, 0.95
  // and 1.05 gives 2000, 1900 and 2100.
  double wanted[3] = {static_cast<double>(gain), 0.0, 0.0};
  if (type >= RR_TYPE_PMI && type <= RR_TYPE_PMI_LAST) {
    for (int i = 0; i < 3; ++i) wanted[i] = gain * static_cast<double>(ds.hdr.rampTriple[i]);
  }
  std::uint16_t g[3];
  if (err_code_t err = make_gains(ds, gain, wanted, kJwMaxGain, g); err != NO_ERROR) return err;
  // rampMux picks which of the two gain sets carries the ramp. The other is set to zero after the
  // new gains are accepted, so the two do not both keep a gain. With rampMux at 0, the second set
  // is touched only when the large aperture is active.
  if (si->rampMux == 0) {
    err_code_t err = jw_write_pztSet(si, g[0], g[1], g[2]);
    if (err == NO_ERROR && si->largeApActive != 0) err = jw_write_pzt3Ramp(si, 0, 0, 0);
    return err;
  }
  if (si->largeApActive == 0) {
    msg_callback("rr_setRampGain: large aperture not available\n");
    return ERR_INVALID_PARAM;
  }
  err_code_t err = jw_write_pzt3Ramp(si, g[0], g[1], g[2]);
  if (err == NO_ERROR) err = jw_write_pztSet(si, 0, 0, 0);
  return err;
}

}  // namespace

err_code_t rr_setRampGain(sys_info_t* si, int gain) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  // The gain applies to the current ramp, so curRamp is checked against the table before it is
  // used as an index.
  if (!have_table(si) || si->curRamp < 0 || si->curRamp >= si->nRamps) return ERR_NO_RAMP_INFO;
  rr_ramp_info_t& ds = si->ramps[si->curRamp];
  err_code_t err = NO_ERROR;
  switch (si->instrBdType) {
    case BD_TARN:
      err = tarn_gain(si, ds, gain);
      break;
    case BD_CAN:
      err = can_gain(si, ds, gain);
      break;
    case BD_BRANT:
    case BD_LORR:
    case BD_HESK:
    case BD_VANT:
      err = jw_gain(si, ds, gain);
      break;
    default:
      msg_callback("rr_setRampGain: invalid instrBdType %d\n", static_cast<int>(si->instrBdType));
      return ERR_WRONG_INSTR_BOARD;
  }
  // Stored only on success, so the table keeps the last accepted gain. tarn_gain compares against
  // it, and a later Tarn load sends it.
  if (err == NO_ERROR) ds.gain = gain;
  return err;
}

// ---- Slope ------------------------------------------------------------------------------------

err_code_t rr_adjust_ramp_slope(sys_info_t* si, int index, double factor) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (!have_table(si) || index < 0 || index >= si->nRamps) return ERR_NO_RAMP_INFO;
  rr_ramp_info_t& ds = si->ramps[index];
  rr_ramp_hdr_t& h = ds.hdr;
  if (h.rampType != RR_TYPE_SWLI && h.rampType != RR_TYPE_BTW) {
    msg_callback("rr_adjust_ramp_slope: ramp must be type SWLI or BTW\n");
    return ERR_INVALID_PARAM;
  }
  // A factor of 0 would divide by zero below, a negative one make a negative clock.
  if (!std::isfinite(factor) || factor <= 0.0) return ERR_INVALID_PARAM;
  // A grabSkip of -1 would make the divisor grabSkip + 1 zero in the bucket calculation.
  if (h.grabSkip < 0) return ERR_INVALID_PARAM;
  // All new values are worked out in locals first, so a refusal up to the slot handling changes
  // neither the header nor the board.
  const double slope = static_cast<double>(h.rampSlope) * factor;
  const double clock = static_cast<double>(h.sampleClkFreq) * factor;
  if (!(clock > 0.0) || !std::isfinite(slope)) return ERR_INVALID_PARAM;
  // The update rate is a 16-bit number related to the clock by clock = 4000 / (65536 - rate). A
  // clock of 4 gives 64536. A clock of 0.05 would need -14464 and is refused, and one of 8000 or
  // more rounds to 65536 and is refused too. The upper limit also keeps 65536 - rate at 1 or more
  // for the division below.
  const double rate = std::round(65536.0 - 4000.0 / clock);  // half away from zero
  if (!(rate >= 0.0 && rate <= 65535.0)) return ERR_PARAM_OUT_OF_RANGE;
  // Uses the rounded rate, so the count matches the clock that the stored rate stands for, not the
  // one asked for. With a camera rate of 100, no skip, a trigger span of 4000 and a rate of 64536,
  // the result is 100 * 4000 / 4000 = 100.
  const double buckets = std::trunc(static_cast<double>(h.cameraRate) / (h.grabSkip + 1) *
                                    (static_cast<double>(h.trigEndAddr) - h.trigStartAddr) /
                                    (4000.0 / (65536.0 - rate) * 1000.0));
  // The negated test also catches NaN, which must not reach the conversion to an integer.
  if (!(buckets >= INT32_MIN && buckets <= INT32_MAX)) return ERR_INVALID_PARAM;
  const auto update_rate = static_cast<std::int32_t>(rate);

  // The copy in the instrument, before the data set changes: a failed in-place change leaves
  // both as they were.
  err_code_t err = NO_ERROR;
  if (ds.slot != RR_SLOT_NONE) {
    const std::uint8_t slot = ds.slot;
    const bool jw_slots = si->instrBdType == BD_BRANT || si->instrBdType == BD_VANT;
    // From boardSwVersion 12 on, Brant and Vant take the new rate in place and the ramp stays
    // loaded. Older ones, and CAN, give up the slot below, so the next rr_load_ramp sends the ramp
    // again with its new header.
    if (jw_slots && si->boardSwVersion >= 12) {
      err = jw_ramp_updaterate(si, slot, static_cast<std::uint16_t>(update_rate));
      if (err == ERR_INVALID_RAMP_INDEX) {
        // The board holds nothing in that slot any more: the record follows it.
        si->slotRampId[slot] = SYS_SLOT_FREE;
        ds.slot = RR_SLOT_NONE;
      }
      if (err != NO_ERROR) return err;
    } else if (si->instrBdType == BD_CAN || jw_slots) {
      // The record is cleared before the delete is sent, using the local copy of the slot because
      // ds.slot is overwritten. A failed delete does not stop the header update; its error is
      // returned at the end, with the new values already in place.
      si->slotRampId[slot] = SYS_SLOT_FREE;
      ds.slot = RR_SLOT_NONE;
      if (jw_slots) err = jw_ramp_delete(si, slot);
    }
  }
  h.rampSlope = static_cast<float>(slope);
  h.sampleClkFreq = static_cast<float>(clock);
  h.updateRate = update_rate;
  h.nBuckets = static_cast<std::int32_t>(buckets);
  return err;
}

// ---- Ramp IDs and file names ------------------------------------------------------------------

err_code_t rr_assign_ramp_id(sys_info_t* si, int index) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (!have_table(si)) return ERR_NO_RAMP_INFO;
  if (index < 0 || index >= si->nRamps) return ERR_INVALID_RAMP_INDEX;
  constexpr int kIds = 255;  // 0..254; 255 marks a free slot
  // Finds the lowest ID that no other data set uses: if the others hold 0, 1 and 3, this one gets
  // 2. The set's own ID is left out of the search, so it can be given the same one again.
  std::array<bool, kIds> taken{};
  for (int i = 0; i < si->nRamps; ++i) {
    const std::int32_t id = si->ramps[i].hdr.rampID;
    // The range test protects the array index; IDs outside 0..254 reserve nothing.
    if (i != index && id >= 0 && id < kIds) taken[static_cast<std::size_t>(id)] = true;
  }
  const auto free_id = std::find(taken.begin(), taken.end(), false);
  if (free_id == taken.end()) {
    msg_callback("rr_assign_ramp_id: no available ramp ID values\n");
    return ERR_PARAM_OUT_OF_RANGE;
  }
  si->ramps[index].hdr.rampID = static_cast<std::int32_t>(free_id - taken.begin());
  return NO_ERROR;
}

namespace {

// x as an int when it is one after conversion (trunc or round), else false.
bool int_of(double x, int* out) {
  // NaN fails both comparisons, so it is refused here along with values too large for the cast.
  if (!(x >= INT32_MIN && x <= INT32_MAX)) return false;
  *out = static_cast<int>(x);
  return true;
}

}  // namespace

err_code_t rr_get_std_ramp_filename(const rr_ramp_hdr_t* hdr, const char** name_out) {
  // The returned pointer refers to this buffer, which the next successful call on the same thread
  // overwrites. A caller that needs the name for longer has to copy it.
  thread_local char name[128];
  // Cleared first, so each error return below leaves the caller with null and not with an earlier
  // name.
  if (name_out != nullptr) *name_out = nullptr;
  if (hdr == nullptr || name_out == nullptr) return ERR_INVALID_PARAM;
  const std::int32_t type = hdr->rampType;
  const bool pmi = type >= RR_TYPE_PMI && type <= RR_TYPE_PMI_LAST;
  if (type != RR_TYPE_SWLI && type != RR_TYPE_BTW && !pmi) {
    msg_callback("rr_get_std_ramp_filename: unsupported ramp type %d", static_cast<int>(type));
    return ERR_INVALID_PARAM;
  }
  if (hdr->grabSkip < 0) return ERR_INVALID_PARAM;
  int rate = 0;
  // The name carries the rate after skipped frames: a camera rate of 100 with grabSkip 2 gives 33.
  // Adding 1.0 makes the sum a double, so even the largest grabSkip does not overflow.
  if (!int_of(std::round(static_cast<double>(hdr->cameraRate) / (hdr->grabSkip + 1.0)), &rate)) {
    return ERR_INVALID_PARAM;
  }
  const std::string rate_text = std::to_string(rate);
  if (pmi) {
    // Eight buckets at rate 100 with cameraInterlace 1 and pztID 3 give "p8c100.q3"; another
    // interlace value gives 'p' in place of 'q'.
    std::snprintf(name, sizeof name, "p%dc%s.%c%d", static_cast<int>(hdr->nBuckets),
                  rate_text.c_str(), hdr->cameraInterlace == 1 ? 'q' : 'p',
                  static_cast<int>(hdr->pztID));
  } else {
    int len = 0;
    int slope = 0;
    // Fractions are cut off, not rounded, so scan lengths of 15.2 and 15.9 give the same name.
    if (!int_of(std::trunc(hdr->scanLen), &len) || !int_of(std::trunc(hdr->rampSlope), &slope)) {
      return ERR_INVALID_PARAM;
    }
    const char polar = static_cast<char>(hdr->polar);
    if (type == RR_TYPE_SWLI) {
      // A scan length of 15.7, slope 2, rate 100, polar 'n' and pztID 1 give "d15s2c100.n1".
      std::snprintf(name, sizeof name, "d%ds%dc%s.%c%d", len, slope, rate_text.c_str(), polar,
                    static_cast<int>(hdr->pztID));
    } else {
      int mag = 0;
      if (!int_of(std::trunc(hdr->objMag), &mag)) return ERR_INVALID_PARAM;
      // The BTW name adds the magnification: the same values with an objMag of 10.5 give
      // "d15s2c100m10.n1".
      std::snprintf(name, sizeof name, "d%ds%dc%sm%d.%c%d", len, slope, rate_text.c_str(), mag,
                    polar, static_cast<int>(hdr->pztID));
    }
  }
  *name_out = name;
  return NO_ERROR;
}

err_code_t rr_check_pi_ramp(sys_info_t* si, const rr_ramp_info_t* ds) {
  if (si == nullptr || ds == nullptr) return ERR_INVALID_PARAM;
  const rr_ramp_hdr_t& h = ds->hdr;
  const double amplitude = h.scanLen;
  // The expected velocity carries the scan direction in its sign. A slope of 80 at a camera rate
  // of 100 gives 8, or -8 when scanRising is 0.
  double velocity = static_cast<double>(h.rampSlope) * h.cameraRate / 1000.0;
  if (h.scanRising == 0) velocity = -velocity;
  // The two reads below take no ramp number, so the selection has to come first. The ramp stays
  // selected afterwards.
  err_code_t err = can_write_pi_ramp_select(si, h.rampID);
  if (err != NO_ERROR) return err;
  float read_amplitude = 0;
  if ((err = can_read_pi_ramp_amplitude(si, &read_amplitude)) != NO_ERROR) return err;
  float read_velocity = 0;
  if ((err = can_read_pi_ramp_velocity(si, &read_velocity)) != NO_ERROR) return err;
  // Written so that a NaN from the scanner counts as a mismatch.
  if (!(std::fabs(read_amplitude - amplitude) <= 1.0)) {
    msg_callback("PI ramp %s amplitude = %g, expected %g um\n", ds->name,
                 static_cast<double>(read_amplitude), amplitude);
    return ERR_MISMATCHED_PI_DIG_RAMP_PARAMS;
  }
  // The tolerance is an absolute 1, as for the amplitude. An expected -8 against a reading of 8
  // differs by 16, so a scan in the wrong direction is caught here.
  if (!(std::fabs(read_velocity - velocity) <= 1.0)) {
    msg_callback("PI ramp %s velocity = %g, expected %g nm/s\n", ds->name,
                 static_cast<double>(read_velocity), velocity);
    return ERR_MISMATCHED_PI_DIG_RAMP_PARAMS;
  }
  return NO_ERROR;
}
