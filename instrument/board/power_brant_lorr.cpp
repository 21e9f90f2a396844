// Power-on and power-off of the BRANT, LORR and PRELL instruments.
//
//   1. The opening every JW-board power-on shares, and the time-stamp lines.
//   2. BRANT: supply check, turret, power-on and power-off.
//   3. LORR: supply check, power-on and power-off.
//   4. PRELL: supply check, power-on and power-off.
#include "instrument/board/power_brant_lorr.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "acquisition/fg_facade.h"
#include "calibration/bad_pixels.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_lorr_commands.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/light_level.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/wave_monitor.h"

namespace {

// "<what> at <seconds> <calendar text>", the calendar text ending in its own new line.
void print_time_stamp(const char* what) {
  std::int64_t now = 0;
  const std::string text = inst_calendar_now(&now);
  msg_callback("%s at %d %s", what, static_cast<int>(now), text.c_str());
}

// Inclusive window of a supply's ADC test value.
struct window_t {
  int low;
  int high;
};

// The supply windows of the power checks, and the +200 V window of the BRANT power-on.
constexpr window_t kBrantP12{197, 210};
constexpr window_t kBrantP15{212, 228};
constexpr window_t kBrantN15{7, 22};
constexpr window_t kBrantP200{159, 228};
constexpr window_t kLorrP12{197, 210};
constexpr window_t kLorrP15{215, 231};
constexpr window_t kLorrN15{7, 22};
// LORR high voltage by the PZT's nominal supply: above 200 it is the 250 V supply.
constexpr window_t kLorrP200High{162, 211};
constexpr window_t kLorrP200Low{159, 207};

// The supply a power-check code names, with its reading and its window.
enum class supply_t { NONE, P12, P15, N15 };

// Reads the named supply and prints its value beside its window; a failed reading prints
// nothing (the power check's result stays the fault it already has).
void print_supply(sys_info_t* si, supply_t supply, window_t p12, window_t p15, window_t n15) {
  std::uint8_t value = 0;
  err_code_t err = NO_ERROR;
  const char* label = nullptr;
  window_t w{};
  switch (supply) {
    case supply_t::NONE:
      return;
    case supply_t::P12:
      err = jw_read_adcP12(si, &value);
      label = "+12V";
      w = p12;
      break;
    case supply_t::P15:
      err = jw_read_adcP15(si, &value);
      label = "+15V";
      w = p15;
      break;
    case supply_t::N15:
      err = jw_read_adcN15(si, &value);
      label = "-15V";
      w = n15;
      break;
  }
  if (err != NO_ERROR) return;
  msg_callback("%s PS test value %d out of range [%d,%d]\n", label, value, w.low, w.high);
}

// BRANT boards number their supply faults from 4 (+12 V over, under, +15 V, -15 V).
supply_t brant_supply_of(std::uint8_t code) {
  if (code == 4 || code == 5) return supply_t::P12;
  if (code == 6 || code == 7) return supply_t::P15;
  if (code == 8 || code == 9) return supply_t::N15;
  return supply_t::NONE;
}

// LORR boards number them from 3, after their two PZT faults.
supply_t lorr_supply_of(std::uint8_t code) {
  if (code == 3 || code == 4) return supply_t::P12;
  if (code == 5 || code == 6) return supply_t::P15;
  if (code == 7 || code == 8) return supply_t::N15;
  return supply_t::NONE;
}

bool in_window(int value, window_t w) { return value >= w.low && value <= w.high; }

// BRANT-board systems that scan with a PIFOC, and those that scan with a plain PZT.
bool brant_pifoc_system(int sysType) {
  return sysType == SYS_OLVEXBR || sysType == SYS_OLVEXBRLR || sysType == SYS_OLVEXBRICO ||
         sysType == SYS_OLVEXBRLRICO || sysType == SYS_OLVEXDELTA;
}
bool brant_pzt_system(int sysType) { return sysType == SYS_OLVEXLR || sysType == SYS_OLVEXLRICO; }

// The ramp table; a system without usable ramp data is still brought up.
err_code_t load_ramps(sys_info_t* si) {
  const err_code_t err = rr_get_ramp_info(si);
  return err == ERR_NO_RAMP_INFO ? NO_ERROR : err;
}

// A light-mode read into light 0's mode.
err_code_t read_light_mode(sys_info_t* si) {
  std::uint8_t mode = 0;
  if (err_code_t err = jw_read_llcMode(si, &mode); err != NO_ERROR) return err;
  si->llc[0].mode = mode;
  return NO_ERROR;
}

// The optics in view mode show the second camera.
err_code_t select_view_camera(sys_info_t* si) {
  std::uint8_t mode = 0;
  if (err_code_t err = jw_av_mode(si, &mode); err != NO_ERROR) return err;
  if (mode == 1) return fg_select_camera(si, 1);
  return NO_ERROR;
}

void close_link(sys_info_t* si) {
  if (si->jwLink.port != SIO_CLOSED) ur_closeJW(&si->jwLink);
}

}  // namespace

// ---- 1. Opening and time stamps --------------------------------------------------------------

err_code_t jw_power_on_open(sys_info_t* si) {
  // A link left open by an earlier power-on is closed first, so the board starts from a freshly
  // opened port with nothing stale in its input.
  if (si->jwLink.port != SIO_CLOSED) {
    if (err_code_t err = ur_closeJW(&si->jwLink); err != NO_ERROR) return err;
  }
  if (err_code_t err = ur_initJW(si); err != NO_ERROR) return err;
  if (err_code_t err = ur_clear_buffer(&si->jwLink); err != NO_ERROR) return err;

  std::uint8_t sysErr = 0;
  if (err_code_t err = jw_read_sysErr(si, &sysErr); err != NO_ERROR) return err;
  if (sysErr != 0) return jw_board_error(sysErr, si->instrBdType, 1);

  if (err_code_t err = inst_check_eeprom(si, 1); err != NO_ERROR) return err;
  std::uint8_t version = 0;
  if (err_code_t err = jw_read_swVersion(si, &version); err != NO_ERROR) return err;
  si->boardSwVersion = version;
  return NO_ERROR;
}

std::string inst_calendar_now(std::int64_t* seconds) {
  const std::int64_t now = u_time_now(nullptr);
  if (seconds != nullptr) *seconds = now;
  const std::time_t t = static_cast<std::time_t>(now);
  // A time ctime cannot show leaves just the line's end.
  char text[64] = "\n";
  if (ctime_r(&t, text) == nullptr) std::snprintf(text, sizeof text, "\n");
  return text;
}

void inst_print_on_time() { print_time_stamp("Instrument on"); }

void inst_print_off_time() { print_time_stamp("Instrument off"); }

// ---- 2. BRANT
// ------------------------------------------------------------------------------------

err_code_t brant_ps_test(sys_info_t* si, bool recover) {
  if (si->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;

  // A PZT fault is reported, and a stack or ground fault re-armed when asked; it does not
  // become the result, which is the supplies'.
  std::uint8_t pzt = 0;
  if (err_code_t err = jw_read_pztChk(si, &pzt); err != NO_ERROR) return err;
  if (pzt != 0) {
    const err_code_t fault = jw_board_error(pzt, BD_BRANT, 1);
    if (recover && (fault == ERR_PZT_STACK_FAULT || fault == ERR_PZT_GROUND_FAULT)) {
      err_code_t err = NO_ERROR;
      if (si->pifocMode == 1 && si->pifoc != nullptr) {
        // The PIFOC is brought to rest before its drive comes back, then returned to the level
        // it had (the rest overwrites the record's current level, so it is kept first).
        const int level = si->pifoc->curLevel;
        err = brant_set_pifoc_level(si, 0, true);
        if (err == NO_ERROR) err = jw_write_pztPower(si, 1);
        if (err == NO_ERROR) err = brant_set_pifoc_level(si, level, false);
      } else {
        err = jw_write_pztPower(si, 1);
      }
      if (err != NO_ERROR) return err;
    }
  }

  std::uint8_t code = 0;
  if (err_code_t err = jw_read_powerChk(si, &code); err != NO_ERROR) return err;
  if (code == 0) return NO_ERROR;
  const err_code_t result = jw_board_error(code, BD_BRANT, 1);
  print_supply(si, brant_supply_of(code), kBrantP12, kBrantP15, kBrantN15);
  return result;
}

err_code_t brant_move_turret(sys_info_t* si, int position) {
  if (si->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  if (si->turretType <= 0) return ERR_INVALID_PARAM;
  if (position < 1 || position > 5) return ERR_PARAM_OUT_OF_RANGE;

  const auto target = static_cast<std::uint8_t>(position);
  if (err_code_t err = jw_motor_move(si, 0, 2, target); err != NO_ERROR) return err;
  // Eight polls a quarter second apart: a turret takes well under two seconds to turn.
  constexpr int kPolls = 8;
  constexpr int kPollMs = 250;
  for (int poll = 0; poll < kPolls; ++poll) {
    u_wait_sleep(kPollMs);
    std::uint8_t at = 0;
    if (err_code_t err = jw_read_motor(si, 0, &at); err != NO_ERROR) return err;
    if (at == target) {
      si->curTurretPos = target;
      return NO_ERROR;
    }
  }
  return ERR_MOVE_TURRET;
}

namespace {

// The steps of the BRANT power-on after the board and PIFOC checks; the +200 V range failure
// comes back through *range_failure so that the caller does not add the failure line.
err_code_t brant_power_on_steps(sys_info_t* si, bool* range_failure) {
  si->largeApActive = 0;
  if (err_code_t err = jw_power_on_open(si); err != NO_ERROR) return err;
  const int version = si->boardSwVersion;

  si->llc[0].mode = 0;
  si->pifocMode = 0;
  if (brant_pifoc_system(si->sysType)) {
    si->pifocMode = 1;
    if (version > 3) {
      if (err_code_t err = jw_write_pztType(si, 1); err != NO_ERROR) return err;
    }
    // Dark light and the PIFOC at rest before its drive is powered.
    if (err_code_t err = ac_set_llc_percent(si, 0.0f, 1); err != NO_ERROR) return err;
    if (err_code_t err = brant_set_pifoc_level(si, 0, true); err != NO_ERROR) return err;
  } else if (brant_pzt_system(si->sysType)) {
    si->pifocMode = 2;
    if (version > 3) {
      if (err_code_t err = jw_write_pztType(si, 2); err != NO_ERROR) return err;
    }
  }

  si->pifocCompOn = 0;
  if (si->pifocMode != 0 && version >= 5) {
    std::uint8_t expansion = 0;
    if (err_code_t err = jw_read_expansionBd(si, &expansion); err != NO_ERROR) return err;
    si->pifocCompOn = expansion;
  }

  if (si->pifocMode != 0) {
    if (err_code_t err = jw_write_pztPower(si, 1); err != NO_ERROR) return err;
    // The high-voltage supply needs a second to come up before the supplies are checked.
    u_wait_sleep(1000);
  }
  if (err_code_t err = brant_ps_test(si, true); err != NO_ERROR) return err;

  if (si->zoomType == 1 && version >= 14) {
    if (err_code_t err = jw_zoompos_report(si, 1); err != NO_ERROR) return err;
  }
  if (si->turretType == 1 || si->turretType == 2) {
    std::uint8_t at = 0;
    if (err_code_t err = jw_read_motor(si, 0, &at); err != NO_ERROR) return err;
    si->curTurretPos = at;
    if (si->turretType == 2 && version >= 14) {
      if (err_code_t err = jw_turretpos_report(si, 1); err != NO_ERROR) return err;
    }
  }

  if (si->pifocMode != 0) {
    std::uint8_t hv = 0;
    if (err_code_t err = jw_read_adcP200(si, &hv); err != NO_ERROR) return err;
    if (!in_window(hv, kBrantP200)) {
      msg_callback("+200 PS test value %d out of range [%d,%d]\n", hv, kBrantP200.low,
                   kBrantP200.high);
      *range_failure = true;
      return ERR_INST_POWER;
    }
  }
  // Every BRANT system gets its ramp table and ends with the light at a quarter, PIFOC or not.
  if (err_code_t err = load_ramps(si); err != NO_ERROR) return err;

  if (si->pifocMode == 1) {
    if (err_code_t err = brant_init_pifoc(si); err != NO_ERROR) return err;
  }
  if (err_code_t err = ac_set_llc_percent(si, 25.0f, 1); err != NO_ERROR) return err;
  llc_info_t& light = si->llc[si->curLight];
  light.prevLevel = light.level;

  inst_print_on_time();
  if (si->pifocMode == 1) {
    if (err_code_t err = brant_print_pifoc_time_on(si); err != NO_ERROR) return err;
  }
  return NO_ERROR;
}

}  // namespace

err_code_t brant_inst_on(sys_info_t* si) {
  err_code_t err = NO_ERROR;
  bool range_failure = false;
  if (brant_pifoc_system(si->sysType) && si->pifoc == nullptr) {
    msg_callback("No pifoc info\n");
    err = ERR_WRONG_SYSTEM_TYPE;
  } else if (si->instrBdType != BD_BRANT) {
    err = ERR_WRONG_INSTR_BOARD;
  } else {
    err = brant_power_on_steps(si, &range_failure);
  }
  // The link stays open on every path: the board still answers, and a later power-on or
  // reset closes it.
  if (err != NO_ERROR && !range_failure) {
    msg_callback("brant_inst_on failed: %s\n", err_name(err));
  }
  return err;
}

err_code_t brant_inst_off(sys_info_t* si) {
  if (si->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  if (err_code_t err = ac_set_llc_percent(si, 0.0f, 1); err != NO_ERROR) return err;
  if (si->pifocMode == 1 && si->pifoc != nullptr && si->pifoc->staticMode == 0) {
    // The time-on model is brought up to now and kept before the PIFOC goes to rest.
    if (err_code_t err = brant_update_pifoc_state(si); err != NO_ERROR) return err;
    if (err_code_t err = brant_update_pifoc_time(si, 0); err != NO_ERROR) return err;
    if (err_code_t err = brant_update_pifoc_leakage(si, false); err != NO_ERROR) return err;
    if (err_code_t err = brant_save_pifoc_info(si); err != NO_ERROR) return err;
    if (err_code_t err = brant_print_pifoc_time_on(si); err != NO_ERROR) return err;
    if (err_code_t err = brant_set_pifoc_level(si, 0, true); err != NO_ERROR) return err;
  }
  if (err_code_t err = jw_write_pztPower(si, 0); err != NO_ERROR) return err;
  if (si->boardSwVersion >= 14) {
    if (si->turretType == 2) {
      if (err_code_t err = jw_turretpos_report(si, 0); err != NO_ERROR) return err;
    }
    if (si->zoomType == 1) {
      if (err_code_t err = jw_zoompos_report(si, 0); err != NO_ERROR) return err;
    }
  }
  inst_print_off_time();
  return NO_ERROR;
}

// ---- 3. LORR
// -------------------------------------------------------------------------------------

err_code_t lorr_ps_test(sys_info_t* si, bool large_ap, bool atten_check, bool recover) {
  err_code_t result = NO_ERROR;
  std::uint8_t code = 0;
  if (err_code_t err = jw_read_powerChk(si, &code); err != NO_ERROR) return err;
  if (code != 0) {
    result = jw_board_error(code, BD_LORR, 1);
    print_supply(si, lorr_supply_of(code), kLorrP12, kLorrP15, kLorrN15);
  } else {
    std::uint8_t dd = 0;
    if (err_code_t err = jw_read_ddVoltChk(si, &dd); err != NO_ERROR) return err;
    bool go_on = true;
    if (dd != 0) {
      result = jw_board_error(dd, BD_LORR, 1);
      // An attenuator left out is tolerated unless the caller checks for it.
      constexpr std::uint8_t kAttenuatorOut = 20;
      if (dd == kAttenuatorOut && !atten_check) {
        result = NO_ERROR;
      } else {
        go_on = false;
      }
    }
    if (go_on && large_ap) {
      std::uint8_t connected = 0;
      std::uint8_t on = 0;
      std::uint8_t trips = 0;
      if (err_code_t err = jw_read_pzt3(si, &connected); err != NO_ERROR) return err;
      if (connected == 0) {
        msg_callback("Large Aperture PZT Not Connected\n");
        result = ERR_INST_POWER;
      } else if (err_code_t err = jw_read_pzt3PwrChk(si, &on); err != NO_ERROR) {
        return err;
      } else if (on == 0) {
        msg_callback("Large Aperture PZT Switch Not On\n");
        result = ERR_INST_POWER;
      } else if (err_code_t err3 = jw_read_pzt3Status(si, &trips); err3 != NO_ERROR) {
        return err3;
      } else if (trips != 0) {
        msg_callback("Large Aperture PZT Overcurrent Trip");
        if (trips & 1) msg_callback(" #1");
        if (trips & 2) msg_callback(" #2");
        if (trips & 4) msg_callback(" #3");
        msg_callback("\n");
        result = ERR_PZT_TRIP;
      }
    } else if (go_on && si->pztPwr >= 0) {
      std::uint8_t pzt = 0;
      if (err_code_t err = jw_read_pztChk(si, &pzt); err != NO_ERROR) return err;
      result = jw_board_error(pzt, BD_LORR, 1);
      if (recover && (result == ERR_PZT_STACK_FAULT || result == ERR_PZT_GROUND_FAULT)) {
        result = jw_write_pztPower(si, 1);
      }
    }
  }

  // A tripped large-aperture PZT is reset for the next try; the check still fails.
  if (recover && result == ERR_PZT_TRIP) {
    if (large_ap) jw_pzt3_reset(si);
    result = ERR_HW_FAIL;
  }
  return result;
}

namespace {

err_code_t lorr_power_on_steps(sys_info_t* si, bool* range_failure) {
  if (err_code_t err = jw_power_on_open(si); err != NO_ERROR) return err;
  // Boards before software 13 have no ring/spot changer.
  if (si->boardSwVersion < 13) si->ringSpot = 0;

  if (si->pztPwr >= 0) {
    if (err_code_t err = jw_write_pztPower(si, 1); err != NO_ERROR) return err;
    // The high-voltage supply needs a second to come up before the supplies are checked.
    u_sleep(1000);
  }
  si->pifocMode = 2;
  if (err_code_t err = lorr_ps_test(si, false, false, true); err != NO_ERROR) return err;

  if (si->pztPwr >= 0) {
    std::uint8_t hv = 0;
    if (err_code_t err = jw_read_adcP200(si, &hv); err != NO_ERROR) return err;
    const bool high = si->pztPwr > 200;
    const window_t w = high ? kLorrP200High : kLorrP200Low;
    if (!in_window(hv, w)) {
      msg_callback("+%3d PS test value %d out of range [%d,%d]\n", high ? 250 : 200, hv, w.low,
                   w.high);
      *range_failure = true;
      return ERR_INST_POWER;
    }
  }

  si->largeApActive = 0;
  std::uint8_t connected = 0;
  if (err_code_t err = jw_read_pzt3(si, &connected); err != NO_ERROR) return err;
  if (connected != 0) {
    if (err_code_t err = jw_pzt3_reset(si); err != NO_ERROR) return err;
    if (err_code_t err = lorr_ps_test(si, true, false, false); err != NO_ERROR) return err;
    si->largeApActive = 1;
  }

  if (err_code_t err = read_light_mode(si); err != NO_ERROR) return err;
  if (err_code_t err = ac_llc_mode(si, 1); err != NO_ERROR) return err;
  if (err_code_t err = load_ramps(si); err != NO_ERROR) return err;
  if (err_code_t err = select_view_camera(si); err != NO_ERROR) return err;
  inst_print_on_time();
  return NO_ERROR;
}

}  // namespace

err_code_t lorr_inst_on(sys_info_t* si) {
  bool range_failure = false;
  const err_code_t err = lorr_power_on_steps(si, &range_failure);
  if (err != NO_ERROR && !range_failure) {
    msg_callback("lorr_inst_on: %s\n", err_name(err));
    close_link(si);
  }
  return err;
}

err_code_t lorr_inst_off(sys_info_t* si) {
  if (err_code_t err = ac_llc_mode(si, 1); err != NO_ERROR) return err;
  if (si->pztPwr >= 0) {
    if (err_code_t err = jw_write_pztPower(si, 0); err != NO_ERROR) return err;
  }
  close_link(si);
  inst_print_off_time();
  return NO_ERROR;
}

// ---- 4. PRELL
// ------------------------------------------------------------------------------------

err_code_t prell_ps_test(sys_info_t* si, bool atten_check) {
  std::uint8_t code = 0;
  if (err_code_t err = jw_read_powerChk(si, &code); err != NO_ERROR) return err;
  if (code != 0) {
    const err_code_t result = jw_board_error(code, BD_LORR, 1);
    print_supply(si, lorr_supply_of(code), kLorrP12, kLorrP15, kLorrN15);
    return result;
  }
  std::uint8_t dd = 0;
  if (err_code_t err = jw_read_ddVoltChk(si, &dd); err != NO_ERROR) return err;
  if (dd == 0) return NO_ERROR;
  const err_code_t result = jw_board_error(dd, BD_LORR, 1);
  constexpr std::uint8_t kAttenuatorOut = 20;
  return dd == kAttenuatorOut && !atten_check ? NO_ERROR : result;
}

namespace {

err_code_t prell_power_on_steps(sys_info_t* si) {
  if (err_code_t err = jw_power_on_open(si); err != NO_ERROR) return err;
  if (si->wmHandle != SIO_CLOSED) {
    if (err_code_t err = wm_comm_close(&si->wmHandle); err != NO_ERROR) return err;
  }
  if (err_code_t err = wm_comm_open(si); err != NO_ERROR) return err;
  if (err_code_t err = wm_flush_inp(si->wmHandle); err != NO_ERROR) return err;

  if (err_code_t err = prell_ps_test(si, false); err != NO_ERROR) return err;
  if (si->sysType == SYS_PRELL) {
    if (err_code_t err = wm_set_opd(si->wmHandle, si->wmMonOPD); err != NO_ERROR) return err;
  } else if (si->sysType == SYS_YBLORR) {
    if (err_code_t err = wm_set_sys_gain(si->wmHandle, si->wmSysGain); err != NO_ERROR) {
      return err;
    }
  }

  if (err_code_t err = wm_read_cal(si); err != NO_ERROR) return err;
  if (err_code_t err = wm_print_cal(si); err != NO_ERROR) return err;
  if (err_code_t err = read_light_mode(si); err != NO_ERROR) return err;
  if (err_code_t err = ac_llc_mode(si, 1); err != NO_ERROR) return err;
  if (err_code_t err = load_ramps(si); err != NO_ERROR) return err;
  if (err_code_t err = wm_init_ramp_info(si); err != NO_ERROR) return err;
  if (si->sysType == SYS_PRELL) {
    if (err_code_t err = gen_cam_ped_filename(si); err != NO_ERROR) return err;
  }

  if (err_code_t err = select_view_camera(si); err != NO_ERROR) return err;
  inst_print_on_time();
  return NO_ERROR;
}

void close_prell_links(sys_info_t* si) {
  close_link(si);
  wm_comm_close(&si->wmHandle);
}

}  // namespace

err_code_t prell_inst_on(sys_info_t* si) {
  const err_code_t err = prell_power_on_steps(si);
  if (err != NO_ERROR) {
    msg_callback("prell_inst_on: %s\n", err_name(err));
    close_prell_links(si);
  }
  return err;
}

err_code_t prell_inst_off(sys_info_t* si) {
  if (err_code_t err = ac_llc_mode(si, 1); err != NO_ERROR) return err;
  close_prell_links(si);
  inst_print_off_time();
  return NO_ERROR;
}
