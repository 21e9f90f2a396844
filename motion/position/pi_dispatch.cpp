// Position-instrument dispatcher.
//
//   1. the Z-encoder reader (kind 6)
//   2. the reader and kind tables
//   3. one init and one read for every kind
//   4. the per-kind routines
//   5. the entry points
#include "motion/position/pi_dispatch.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "calibration/sys_info.h"
#include "core/units.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_moves.h"
#include "motion/mc_records.h"
#include "motion/position/pi_serial.h"
// Readers of kinds 1, 4 and 7.
#include "motion/position/pi_brelt.h"
#include "motion/position/pi_toven.h"
#include "motion/position/pi_usded2.h"
// Readers of kinds 8, 10, 11 and 12.
#include "motion/position/pi_kvt730.h"
#include "motion/position/pi_stepnet.h"

// ---- 1. the Z-encoder reader (kind 6) ----

namespace {

// The Z axis of the system's motion controller, or the code (with its message) why there is
// none.
err_code_t z_axis_of(sys_info_t* sip, const char* routine, mc_info_t** mcp, std::uint16_t* axis) {
  // The record is looked up anew for every init and read, so a controller that has gone since the
  // last call is noticed. The two outputs are written only on success; callers must test the code
  // before they use them.
  mc_info_t* mc = sip->motionCtrlInfo;
  if (mc == nullptr) {
    msg_callback("%s - No active motion controller\n", routine);
    return ERR_MC_NOT_AVAIL;
  }
  // An index naming an unconfigured axis is no Z axis either.
  if (mc->z_axis >= MC_MAX_AXES || mc->axis[mc->z_axis].active == 0) {
    // The bounds test stands before the subscript in the condition above, so an index past the
    // axis array never reaches it. Both causes share this message and code.
    msg_callback("%s - No Z axis\n", routine);
    return ERR_MC_NO_ACTIVE_ZENCODER;
  }
  *mcp = mc;
  *axis = mc->z_axis;
  return NO_ERROR;
}

}  // namespace

// The force argument is unnamed because an encoder axis has nothing to reset. A missing controller
// or Z axis passes its own code through, while a failed homing is turned into ERR_POS_INSTR_INIT.
// The messages are printed here because row 6 has no init_call.
err_code_t pi_zencoder_init(sys_info_t* sip, std::uint8_t, std::int32_t* status) {
  *status = 0;
  mc_info_t* mc = nullptr;
  std::uint16_t z = 0;
  err_code_t err = z_axis_of(sip, "pi_dmiCtrl::initZEncoder", &mc, &z);
  // An axis homed by the position instrument is homed again at every initialisation.
  if (err == NO_ERROR && mc->axis[z].home_type == 5) {
    // Homing comes before the zeroing read that pi_dmiCtrl_initDmi makes once this returns. In the
    // other order the zero would refer to the counter as it stood before the move.
    err = mc_dispatch_table.find_home(mc, z);
    if (err != NO_ERROR) {
      msg_callback("pi_dmiCtrl::initZEncoder - Error calling mc_find_home: %s\n", err_name(err));
      // The code is replaced only after the message is printed, so the controller's own error
      // still shows in the log while the caller gets the general one.
      err = ERR_POS_INSTR_INIT;
    }
  }
  return err;
}

// Turns one controller count into millimetres by way of inches. On an axis with 20000 counts per
// inch, 30000 counts give 1.5 inches and so 38.1 mm. The air index is unnamed because no light
// path is involved, and value is left alone on a failure.
err_code_t pi_zencoder_read(sys_info_t* sip, double, pi_reading_t* value, std::int32_t* status) {
  *status = 0;
  mc_info_t* mc = nullptr;
  std::uint16_t z = 0;
  err_code_t err = z_axis_of(sip, "pi_dmiCtrl::readPosZEncoder", &mc, &z);
  std::int32_t counts = 0;
  if (err == NO_ERROR) {
    // A controller failure keeps its own code here, unlike a failed homing. The dispatcher adds no
    // line of its own for the call, since row 6 has no read_call.
    err = mc_dispatch_table.get_ipos(mc, z, &counts);
    if (err != NO_ERROR) {
      msg_callback("pi_dmiCtrl::readPosZEncoder - Error calling mc_get_ipos: %s\n", err_name(err));
    }
  }
  if (err == NO_ERROR) {
    // The controller's "no position" count, or a count the axis cannot place, is no reading:
    // converting it would give a position of about 4.3e38 mm.
    const float inches = counts == MC_NO_POSITION ? FLT_MAX : mc_steps_to_pos(mc, z, counts);
    // Written as a negated "less than" so that NaN is refused too: every comparison with NaN is
    // false. Infinity and plus or minus FLT_MAX fail the same test.
    if (!(std::fabs(inches) < FLT_MAX)) {
      msg_callback("pi_dmiCtrl::readPosZEncoder - The Z axis has no position\n");
      err = ERR_MC_GET_POS;
    } else {
      // The widening to double comes before the multiplication, so 1 inch becomes the double 25.4
      // and not its coarser float neighbour.
      value->mm = static_cast<double>(inches) * 25.4;
    }
  }
  return err;
}

// ---- 2. the reader and kind tables ----

constexpr std::array<pi_reader_t, PI_KIND_COUNT> pi_reader_defaults = {{
    {},                                             // 0 None
    {nullptr, pi_brelt_reader_init, pi_brelt_reader_read},  // 1 Brelt
    PI_KVT_READER,                                  // 2 KVT
    PI_HEID_READER,                                 // 3 Heid
    {pi_toven_reader_open, pi_toven_reader_init, pi_toven_reader_read},  // 4 TOVEN
    {},                                             // 5 MicroLYNX: never has a reader
    {nullptr, pi_zencoder_init, pi_zencoder_read},  // 6 ZEncoder
    {pi_usded2_reader_open, nullptr, pi_usded2_reader_read},  // 7 USDED2
    {pi_kvt730_reader_open, pi_kvt730_reader_init, pi_kvt730_reader_read},  // 8 KVT730
    PI_METRONICS_READER,                            // 9 METRONICS
    {pi_qvx_kvt730_reader_open, pi_qvx_kvt730_reader_init,
     pi_qvx_kvt730_reader_read},  // 10 QVXKVT730
    {pi_renishaw_reader_open, pi_renishaw_reader_init,
     pi_renishaw_reader_read},  // 11 Renishaw_StepNet
    {pi_stepnet_reader_open, pi_stepnet_reader_init, pi_stepnet_reader_read},  // 12 StepNet
}};

// The dispatcher takes its calls from this writable copy and looks the row up on each init and
// read, so a replaced row takes effect at the next call. The defaults stay constant and can be
// copied back.
std::array<pi_reader_t, PI_KIND_COUNT> pi_reader_table = pi_reader_defaults;

// Fields left out are null, false or 0: no open, no force, the open's own code, no status
// check, no zero at initialisation, no sign.
const pi_kind_t pi_kind_table[PI_KIND_COUNT] = {
    {.name = "None", .conversion = PI_CONVERT_NONE},
    {.name = "Brelt",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initBrelt,
     .read_routine = pi_dmiCtrl::readPosBrelt,
     .init_name = "pi_dmiCtrl::initBrelt",
     .read_name = "pi_dmiCtrl::readPosBrelt",
     .init_call = "pi_brelt_init",
     .read_call = "pi_brelt_pos",
     .has_init = true,
     .init_status = true,
     .negate = true,
     .read_rule = PI_READ_BRELT,
     .conversion = PI_CONVERT_COUNTS_254},
    {.name = "KVT",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initKvt,
     .read_routine = pi_dmiCtrl::readPosKvt,
     .init_name = "pi_dmiCtrl::initKvt",
     .read_name = "pi_dmiCtrl::readPosKvt",
     .open_call = "pi_kvt_open",
     .init_call = "pi_kvt_init",
     .read_call = "pi_kvt_pos",
     .has_init = true,
     .init_status = true,
     .negate = true,
     .read_rule = PI_READ_KVT,
     .conversion = PI_CONVERT_COUNTS_256},
    {.name = "Heid",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initHeid,
     .read_routine = pi_dmiCtrl::readPosHeid,
     .init_name = "pi_dmiCtrl::initHeid",
     .read_name = "pi_dmiCtrl::readPosHeid",
     .open_call = "pi_heid_open",
     .init_call = "pi_heid_init",
     .read_call = "pi_heid_pos",
     .has_init = true,
     .init_status = true,
     .zero_at_init = true,
     .read_rule = PI_READ_MM_STATUS,
     .conversion = PI_CONVERT_MM},
    {.name = "TOVEN",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initToven,
     .read_routine = pi_dmiCtrl::readPosToven,
     .init_name = "pi_dmiCtrl::initToven",
     .read_name = "pi_dmiCtrl::readPosToven",
     .open_call = "pi_toven_open",
     .init_call = "pi_toven_init",
     .read_call = "pi_toven_read_pos",
     .has_init = true,
     .negate = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "MicroLYNX", .conversion = PI_CONVERT_UNCHANGED},
    {.name = "ZEncoder",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initZEncoder,
     .read_routine = pi_dmiCtrl::readPosZEncoder,
     .init_name = "pi_dmiCtrl::initZEncoder",
     .read_name = "pi_dmiCtrl::readPosZEncoder",
     .has_init = true,
     .zero_at_init = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "USDED2",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initUsded2,
     .read_routine = pi_dmiCtrl::readPosUsded2,
     .init_name = "pi_dmiCtrl::initUsded2",
     .read_name = "pi_dmiCtrl::readPosUsded2",
     .open_call = "pi_usded2_open",
     .read_call = "pi_usded2_pos",
     .force_to_open = true,
     .open_error = ERR_CANT_ACCESS_USDED2,
     .zero_at_init = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "KVT730",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initKvt730,
     .read_routine = pi_dmiCtrl::readPosKvt730,
     .init_name = "pi_dmiCtrl::initKvt730",
     .read_name = "pi_dmiCtrl::readPosKvt730",
     .open_call = "pi_kvt730_open",
     .init_call = "pi_kvt730_init",
     .read_call = "pi_kvt730_read_pos",
     .has_init = true,
     .force_to_init = true,
     .negate = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "METRONICS",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initMetronics,
     .read_routine = pi_dmiCtrl::readPosMetronics,
     .init_name = "pi_dmiCtrl::initMetronics",
     .read_name = "pi_dmiCtrl::readPosMetronics",
     .open_call = "pi_metronics_open",
     .init_call = "pi_metronics_init",
     .read_call = "pi_metronics_pos",
     .has_init = true,
     .zero_at_init = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "QVXKVT730",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initQvxKvt730,
     .read_routine = pi_dmiCtrl::readPosQvxKvt730,
     .init_name = "pi_dmiCtrl::initQvxKvt730",
     .read_name = "pi_dmiCtrl::readPosQvxKvt730",
     .open_call = "pi_qvx_kvt730_open",
     .init_call = "pi_qvx_kvt730_init",
     .read_call = "pi_qvx_kvt730_read_pos",
     .has_init = true,
     .force_to_init = true,
     .negate = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "Renishaw_StepNet",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initRenishawStepnet,
     .read_routine = pi_dmiCtrl::readRenishawStepnet,
     .init_name = "pi_dmiCtrl::initRenishawStepnet",
     .read_name = "pi_dmiCtrl::readRenishawStepnet",
     .open_call = "pi_renishaw_stepnet_open",
     .init_call = "pi_renishaw_stepnet_init",
     .read_call = "pi_renishaw_stepnet_read_pos",
     .has_init = true,
     .force_to_init = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
    {.name = "StepNet",
     .has_reader = true,
     .init_routine = pi_dmiCtrl::initStepnet,
     .read_routine = pi_dmiCtrl::readStepnet,
     .init_name = "pi_dmiCtrl::initStepnet",
     .read_name = "pi_dmiCtrl::readStepnet",
     .open_call = "pi_stepnet_open",
     .init_call = "pi_stepnet_init",
     .read_call = "pi_stepnet_read_pos",
     .has_init = true,
     .force_to_init = true,
     .read_rule = PI_READ_MM,
     .conversion = PI_CONVERT_MM},
};

// ---- 3. one init and one read for every kind ----

namespace {

// The kind's table row when it has a reader, else null.
const pi_kind_t* kind_of(const sys_info_t* sip) {
  const int kind = sip->posInstrType;
  // The range test must come first, because posInstrType comes straight from the system record and
  // is used as a subscript next. Values such as -1 and 13 end here as null, the same as kinds 0
  // and 5.
  if (kind < 0 || kind >= PI_KIND_COUNT || !pi_kind_table[kind].has_reader) return nullptr;
  return &pi_kind_table[kind];
}

// The reader row of the kind when it holds every entry the kind needs, else null.
const pi_reader_t* reader_of(const sys_info_t* sip, const pi_kind_t& k) {
  // There is no range test here. init_kind and read_kind have already matched posInstrType with a
  // valid kind constant before they call this.
  const pi_reader_t& r = pi_reader_table[sip->posInstrType];
  // Only what the kind's row asks for is demanded: kind 1 may lack an open and kind 7 an init. The
  // read is demanded even when the caller is about to initialise.
  if ((k.open_call != nullptr && r.open == nullptr) || (k.has_init && r.init == nullptr) ||
      r.read == nullptr) {
    return nullptr;
  }
  return &r;
}

bool negated(const sys_info_t* sip, const pi_kind_t& k) {
  // Both the kind and the wavelength code must agree. With code 24 a kind 1 step of +10 counts
  // lowers the position by 10; with code 25 it raises it. The test runs at each reading, so
  // changing the code on a counting kind affects later steps but not the counts already
  // accumulated.
  return k.negate && sip->posInstr.wavelengthCode == U_LASER_WL_A;
}

// Open if closed, then init, then the status check. Position, zero and ready are not touched here;
// pi_dmiCtrl_initDmi changes them only after this succeeds. When the init fails, nothing here
// closes the handle again, so a retry goes straight to the init if the handle is still set.
err_code_t init_kind(sys_info_t* sip, int kind, std::uint8_t force) {
  // The per-kind routines are public and can be called directly, so the system must really be of
  // the kind the routine stands for. Otherwise a driver would be handed another instrument's
  // handle and record.
  if (sip == nullptr || sip->posInstrType != kind) return ERR_NO_ACTIVE_DMI_FOR_INSTR;
  const pi_kind_t& k = pi_kind_table[kind];
  const pi_reader_t* r = reader_of(sip, k);
  if (r == nullptr) return ERR_NO_ACTIVE_DMI_FOR_INSTR;
  // A reader whose open leaves the handle at -1, as kind 7 does, passes this test at each
  // initialisation and is opened again.
  if (k.open_call != nullptr && sip->posInstr.handle == PI_HANDLE_CLOSED) {
    const err_code_t err = r->open(sip, k.force_to_open ? force : 0);
    if (err != NO_ERROR) {
      msg_callback("%s - Error calling %s: %s\n", k.init_name, k.open_call, err_name(err));
      // The message above names the code the open gave; the caller gets the row's substitute when
      // there is one. Only kind 7 has one, ERR_CANT_ACCESS_USDED2.
      return k.open_error != NO_ERROR ? k.open_error : err;
    }
  }
  if (k.has_init) {
    std::int32_t status = 0;
    const err_code_t err = r->init(sip, k.force_to_init ? force : 0, &status);
    if (err != NO_ERROR) {
      // Kind 6 has no init_call because its reader has already printed the reason. Without this
      // test the log would get a second line, built from a null string.
      if (k.init_call != nullptr) {
        msg_callback("%s - Error calling %s: %s\n", k.init_name, k.init_call, err_name(err));
      }
      return err;
    }
    // Kinds 1, 2 and 3 ask for this check. For the others a status that is not 0 is dropped. A row
    // that sets init_status needs an init_call as well, since the message prints it.
    if (k.init_status && status != 0) {
      msg_callback("%s - %s status: %d\n", k.init_name, k.init_call, status);
      return ERR_POS_INSTR_READ;
    }
  }
  return NO_ERROR;
}

// Kind 1: 32-bit counts that the board may flag (status 2) and that wrap at 31 bits.
err_code_t count_brelt(sys_info_t* sip, const pi_kind_t& k, std::int32_t count,
                       std::int32_t status) {
  pi_runtime_t& rt = sip->posInstr;
  // An unchanged count succeeds before the status is looked at, so a flagged reading of an
  // instrument that stands still is accepted.
  if (count == rt.lastCount) return NO_ERROR;
  // Both counts as 31-bit values (doubled in 32 bits), their difference taken in 64 bits: two
  // readings that far apart are not one continuous motion.
  const auto doubled = [](std::int32_t c) {
    // Doubling pushes out the top bit, so counts 2^31 apart become equal. Going from 2147483600 to
    // -2147483600 gives -96 and 96, a difference of 192: crossing the wrap is not taken for a
    // jump.
    return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(c) << 1));
  };
  // Only an initialisation sets the flag back to 1. It is cleared before the status test below, so
  // a flagged reading that arrives with the jump itself is accepted.
  if (std::llabs(doubled(count) - doubled(rt.lastCount)) > 2147483647LL) rt.continuous = 0;
  // A flagged reading is refused while the motion is continuous.
  if (rt.continuous != 0 && status == 2) {
    // lastCount stays where it was, so the next accepted reading measures its step from the last
    // good count and the motion in between is not lost.
    msg_callback("%s - Error reading the position instrument\n", k.read_name);
    return ERR_POS_INSTR_READ;
  }
  // The subtraction is done unsigned because it may wrap; in signed arithmetic that overflow would
  // be undefined.
  const std::uint32_t d =
      static_cast<std::uint32_t>(count) - static_cast<std::uint32_t>(rt.lastCount);
  std::int32_t delta = static_cast<std::int32_t>(d);
  // A step beyond 2^30 is read as the shorter way round a 31-bit counter. From 0 to 2147483600 the
  // step becomes -48, and a raw step of 1073741825 becomes -1073741823. The unsigned subtraction
  // of 2^31 folds large negative steps upward in the same way.
  if (delta > (1 << 30) || delta < -(1 << 30)) delta = static_cast<std::int32_t>(d - 0x80000000u);
  rt.lastCount = count;
  // The sum is kept in a double, so it can grow past the 32-bit range of the counter; whole counts
  // stay exact up to 2^53.
  rt.position += negated(sip, k) ? -static_cast<double>(delta) : static_cast<double>(delta);
  return NO_ERROR;
}

// Kind 2: 32-bit counts; status 6 says the counter overflowed since the last reading.
err_code_t count_kvt(sys_info_t* sip, const pi_kind_t& k, std::int32_t count, std::int32_t status) {
  pi_runtime_t& rt = sip->posInstr;
  double delta = 0;
  if (status == 0) {
    // The unsigned difference read as signed carries a plain 32-bit wrap: from 2147483000 to
    // -2147483000 it gives +1296.
    delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) -
                                      static_cast<std::uint32_t>(rt.lastCount));
  } else if (status == 6) {
    // The step is the distance to the end of the range plus the new count. Upward, 2147483000 to
    // 1000 gives 647 + 1000 = 1647. Downward, -100 to 2147483600 gives 2147483600 - 2147483548 =
    // 52. A last count of 0 takes the second form. Double arithmetic keeps the intermediate sums
    // from overflowing.
    const double last = rt.lastCount;
    delta = rt.lastCount > 0 ? (2147483647.0 - last) + count : count - (last + 2147483648.0);
  } else {
    msg_callback("%s - %s status: %d\n", k.read_name, k.read_call, status);
    return ERR_POS_INSTR_READ;
  }
  // Reached by accepted statuses only, so a refused reading leaves both the last count and the
  // position as they were.
  rt.lastCount = count;
  rt.position += negated(sip, k) ? -delta : delta;
  return NO_ERROR;
}

// One reading into `position`; nothing changes on a failure.
err_code_t read_kind(sys_info_t* sip, int kind) {
  if (sip == nullptr || sip->posInstrType != kind) return ERR_NO_ACTIVE_DMI_FOR_INSTR;
  const pi_kind_t& k = pi_kind_table[kind];
  const pi_reader_t* r = reader_of(sip, k);
  if (r == nullptr) return ERR_NO_ACTIVE_DMI_FOR_INSTR;
  // Starts as zeros, so the member that a reader does not fill has a defined value. The reading
  // lands in locals, which is what keeps the block's position intact when the call fails.
  pi_reading_t value{};
  std::int32_t status = 0;
  const err_code_t err = r->read(sip, sip->posInstr.airIndex, &value, &status);
  if (err != NO_ERROR) {
    // Null for kind 6 alone, whose reader prints its own failures.
    if (k.read_call != nullptr) {
      msg_callback("%s - Error calling %s: %s\n", k.read_name, k.read_call, err_name(err));
    }
    return err;
  }
  // Counting kinds add a step to the position, while millimetre kinds overwrite it with the whole
  // reading. A kind that has a reader must name a rule, or its reading is thrown away and answered
  // as no instrument.
  switch (k.read_rule) {
    case PI_READ_BRELT:
      return count_brelt(sip, k, value.count, status);
    case PI_READ_KVT:
      return count_kvt(sip, k, value.count, status);
    case PI_READ_MM_STATUS:
      if (status != 0) {
        msg_callback("%s - %s status: %d\n", k.read_name, k.read_call, status);
        return ERR_POS_INSTR_READ;
      }
      sip->posInstr.position = value.mm;
      return NO_ERROR;
    case PI_READ_MM:
      // The sign turns the whole absolute reading here, not a step: with code 24 a kind 4 reading
      // of 2.54 mm is stored as -2.54.
      sip->posInstr.position = negated(sip, k) ? -value.mm : value.mm;
      return NO_ERROR;
    case PI_READ_NONE:
      break;
  }
  return ERR_NO_ACTIVE_DMI_FOR_INSTR;
}

}  // namespace

// ---- 4. the per-kind routines ----

namespace pi_dmiCtrl {

// The constant given here must be the kind whose table row names this routine. If the two differ,
// init_kind finds another posInstrType and answers ERR_NO_ACTIVE_DMI_FOR_INSTR; the same holds for
// the routines below.
err_code_t initBrelt(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_BRELT, force);
}
err_code_t readPosBrelt(sys_info_t* sip) { return read_kind(sip, POS_BRELT); }
err_code_t initKvt(sys_info_t* sip, std::uint8_t force) { return init_kind(sip, POS_KVT, force); }
err_code_t readPosKvt(sys_info_t* sip) { return read_kind(sip, POS_KVT); }
err_code_t initHeid(sys_info_t* sip, std::uint8_t force) { return init_kind(sip, POS_HEID, force); }
err_code_t readPosHeid(sys_info_t* sip) { return read_kind(sip, POS_HEID); }
err_code_t initToven(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_TOVEN, force);
}
err_code_t readPosToven(sys_info_t* sip) { return read_kind(sip, POS_TOVEN); }
// The force goes no further than init_kind, since the row sets neither force flag.
err_code_t initZEncoder(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_ZENCODER, force);
}
err_code_t readPosZEncoder(sys_info_t* sip) { return read_kind(sip, POS_ZENCODER); }
// This kind has no init, so its force travels with the open, and its initialisation consists of
// the open alone.
err_code_t initUsded2(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_USDED2, force);
}
err_code_t readPosUsded2(sys_info_t* sip) { return read_kind(sip, POS_USDED2); }
err_code_t initKvt730(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_KVT730, force);
}
err_code_t readPosKvt730(sys_info_t* sip) { return read_kind(sip, POS_KVT730); }
err_code_t initMetronics(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_METRONICS, force);
}
err_code_t readPosMetronics(sys_info_t* sip) { return read_kind(sip, POS_METRONICS); }
err_code_t initQvxKvt730(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_QVXKVT730, force);
}
err_code_t readPosQvxKvt730(sys_info_t* sip) { return read_kind(sip, POS_QVXKVT730); }
err_code_t initRenishawStepnet(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_RENISHAW_STEPNET, force);
}
err_code_t readRenishawStepnet(sys_info_t* sip) { return read_kind(sip, POS_RENISHAW_STEPNET); }
err_code_t initStepnet(sys_info_t* sip, std::uint8_t force) {
  return init_kind(sip, POS_STEPNET, force);
}
err_code_t readStepnet(sys_info_t* sip) { return read_kind(sip, POS_STEPNET); }

}  // namespace pi_dmiCtrl

// ---- 5. the entry points ----

err_code_t pi_dmiCtrl_initDmi(sys_info_t* sip, std::uint8_t force) {
  const pi_kind_t* k = sip != nullptr ? kind_of(sip) : nullptr;
  // A null system or a kind without a reader never gets past this line, so the success branch
  // below can use both sip and k. If the kind's init fails, the block keeps its old position, zero
  // and ready.
  err_code_t err = k != nullptr ? k->init_routine(sip, force) : ERR_NO_ACTIVE_DMI_FOR_INSTR;
  if (err == NO_ERROR) {
    // The block must be cleared before the zeroing read, because pi_dmiCtrl_readDmi subtracts
    // zeroOffset: an old zero would spoil the new one. With lastCount at 0, the first reading of a
    // counting kind is counted in full.
    pi_runtime_t& rt = sip->posInstr;
    rt.lastCount = 0;
    rt.position = 0;
    rt.zeroOffset = 0;
    rt.continuous = 1;
    if (k->zero_at_init) {
      err = pi_dmiCtrl_readDmi(sip);
      if (err == NO_ERROR) {
        // A reading of 12.5 mm here becomes the zero, so a later reading of 13.77 mm answers 1.27
        // mm.
        rt.zeroOffset = rt.position;
        rt.position = 0;
      } else {
        // The block is zeroed already: a later read must not take its absolute reading as a
        // position, so it initialises again.
        rt.ready = 0;
      }
    }
    if (err == NO_ERROR) rt.ready = 1;
  }
  if (err != NO_ERROR) msg_callback("pi_dmiCtrl_initDmi: %s\n", err_name(err));
  return err;
}

err_code_t pi_dmiCtrl_readDmi(sys_info_t* sip) {
  // ready is not consulted here: a direct call before any initialisation goes straight to the
  // reader. Initialising on demand is left to pi_dmiCtrl_readPos.
  const pi_kind_t* k = sip != nullptr ? kind_of(sip) : nullptr;
  const err_code_t err = k != nullptr ? k->read_routine(sip) : ERR_NO_ACTIVE_DMI_FOR_INSTR;
  if (err == NO_ERROR) {
    // This relies on counting kinds having a zeroOffset of 0. Their position accumulates, so any
    // other offset would be subtracted again at each read. Millimetre kinds have just overwritten
    // the position, so for them it is subtracted once.
    sip->posInstr.position -= sip->posInstr.zeroOffset;
  } else {
    msg_callback("pi_dmiCtrl_readPos: %s\n", err_name(err));
  }
  return err;
}

err_code_t pi_dmiCtrl_readPos(sys_info_t* sip, int unit, double* out) {
  // Set before any check, so that every failing path below leaves +inf and not the caller's old
  // value.
  if (out != nullptr) *out = HUGE_VAL;
  err_code_t err = NO_ERROR;
  // Kind 0 is turned away here with a single message. Other kinds without a reader go on to the
  // initialisation and so print its line as well.
  if (sip == nullptr || sip->posInstrType == POS_NONE) {
    err = ERR_NO_ACTIVE_DMI_FOR_INSTR;
  } else if (out == nullptr) {
    err = ERR_BAD_PARAM;
  } else {
    // An initialisation stands in for the read and leaves the position at 0, so no second reading
    // follows it.
    err = sip->posInstr.ready != 0 ? pi_dmiCtrl_readDmi(sip) : pi_dmiCtrl_initDmi(sip, 0);
    if (err == NO_ERROR) *out = pi_dmiCtrl_convertPos(sip, unit);
  }
  if (err != NO_ERROR) msg_callback("pi_dmiCtrl_readPos: %s\n", err_name(err));
  return err;
}

double pi_dmiCtrl_convertPos(sys_info_t* sip, int unit) {
  if (sip == nullptr) return HUGE_VAL;
  const int kind = sip->posInstrType;
  // The range is tested here and not through kind_of, because kind 5 has a conversion although it
  // has no reader. The instrument is not touched; the stored position is used, whatever its age.
  if (kind < 0 || kind >= PI_KIND_COUNT) return HUGE_VAL;
  const pi_runtime_t& rt = sip->posInstr;
  switch (pi_kind_table[kind].conversion) {
    case PI_CONVERT_COUNTS_254:
      return u_counts_to_length_254(rt.position, rt.airIndex, rt.wavelengthCode, unit);
    case PI_CONVERT_COUNTS_256:
      return u_counts_to_length_256(rt.position, rt.airIndex, rt.wavelengthCode, unit);
    case PI_CONVERT_MM:
      return u_convert_length(rt.position, U_MM, unit);
    case PI_CONVERT_UNCHANGED:
      // The unit is ignored for this kind.
      return rt.position;
    case PI_CONVERT_NONE:
      break;
  }
  return HUGE_VAL;
}
