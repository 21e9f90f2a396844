// Light-level control. Divisions: 1. helpers over the current light record; 2. setting and
// reading the level by board type; 3. the mode; 4. waiting for the light to settle; 5. percent
// and scale conversions; 6. system predicates.
#include "instrument/board/light_level.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "acquisition/frame_acquisition.h"
#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_lorr_commands.h"
#include "instrument/board/tarn.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_nodes.h"
#include "platform/plat_event.h"

// ---- 1. The current light record ------------------------------------------------------------

namespace {

// CAN node levels run the other way from the record's.
constexpr int kInverted = 1;

llc_info_t& light(sys_info_t* si) { return si->llc[si->curLight < SYS_N_LLC ? si->curLight : 0]; }
const llc_info_t& light(const sys_info_t* si) {
  return si->llc[si->curLight < SYS_N_LLC ? si->curLight : 0];
}

// The level inside the light's range; a range whose top lies below its bottom is its bottom.
int clamp_level(const llc_info_t& l, int level) {
  const int lo = l.rangeMin;
  return std::clamp(level, lo, std::max<int>(lo, l.rangeMax));
}

bool has_range(const llc_info_t& l) { return l.rangeMax > l.rangeMin; }

// The gain control runs on this system and its ND wheel is in use.
bool agc_applies(const sys_info_t* si) { return sys_has_can_agc(si) && sys_has_focus_ndw(si); }

void record_level(llc_info_t& l, int level) {
  l.mode = LLC_MODE_MANUAL;
  l.prevLevel = l.level;
  l.level = static_cast<std::uint16_t>(level);
}

}  // namespace

// ---- 2. Setting and reading ----------------------------------------------------------------

err_code_t ac_set_llc(sys_info_t* sysInfo, int level) {
  if (sysInfo == nullptr) return ERR_INVALID_PARAM;
  llc_info_t& l = light(sysInfo);
  const int clamped = clamp_level(l, level);
  const auto v = static_cast<std::uint16_t>(clamped);
  err_code_t err = NO_ERROR;
  switch (sysInfo->instrBdType) {
    case BD_BRANT:
      // The board drives light 0 only; the other light is not its to set.
      if (sysInfo->curLight != 0) return NO_ERROR;
      err = jw_write_llcLevel(sysInfo, v);
      break;
    case BD_HESK:
    case BD_VANT:
      err = jw_write_llcLevel(sysInfo, v);
      break;
    case BD_LORR:
      // An automatic or knob mode is left for manual with this level in one command.
      err = l.mode != LLC_MODE_MANUAL ? jw_write_llcMode(sysInfo, LLC_MODE_MANUAL, v)
                                      : jw_write_llcLevel(sysInfo, v);
      break;
    case BD_TARN:
      err = tarn_set_llc(sysInfo, clamped);
      break;
    case BD_CAN:
      if (sys_is_can_ndw_family(sysInfo)) {
        if (sys_has_focus_ndw(sysInfo)) {
          // The gain thread would turn the wheel straight back.
          if (sys_has_can_agc(sysInfo)) err = can_agc_stop(sysInfo);
          if (err == NO_ERROR) err = can_write_ndw_llcLevel(sysInfo, v, kInverted);
        }
      } else {
        err = can_write_llc(sysInfo, v, kInverted);
      }
      break;
    case BD_NOTNEEDED:
      if (sysInfo->sysType != SYS_ZEB410) return ERR_WRONG_SYSTEM_TYPE;
      // The shutter takes what it can; the record follows the request either way.
      err = pl_set_shutter_level(sysInfo, clamped);
      record_level(l, clamped);
      return err;
    default:
      return ERR_WRONG_INSTR_BOARD;
  }
  if (err != NO_ERROR) return err;
  record_level(l, clamped);
  return NO_ERROR;
}

err_code_t ac_read_llc(sys_info_t* sysInfo, int* out) {
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  llc_info_t& l = light(sysInfo);
  err_code_t err = NO_ERROR;
  int value = 0;
  switch (sysInfo->instrBdType) {
    case BD_CAN: {
      std::uint16_t raw = 0;
      if (!sys_is_can_ndw_family(sysInfo)) {
        err = can_read_llc(sysInfo, &raw, kInverted);
      } else if (sys_has_focus_ndw(sysInfo)) {
        err = can_read_ndw_llcLevel(sysInfo, &raw, kInverted);
      } else {
        // No wheel to ask: the record stands.
        *out = l.level;
        return NO_ERROR;
      }
      value = raw;
      break;
    }
    case BD_TARN:
      err = tarn_get_llc(sysInfo, &value);
      break;
    case BD_NOTNEEDED:
      if (sysInfo->sysType != SYS_ZEB410) {
        *out = 0;
        return ERR_WRONG_SYSTEM_TYPE;
      }
      err = pl_get_shutter_level(sysInfo, &value);
      break;
    default: {
      std::uint16_t raw = 0;
      err = jw_read_llcLevel(sysInfo, &raw);
      value = raw;
      break;
    }
  }
  if (err != NO_ERROR) {
    *out = 0;
    return err;
  }
  *out = value;
  l.level = static_cast<std::uint16_t>(std::clamp(value, 0, 0xFFFF));
  return NO_ERROR;
}

err_code_t ac_get_llc(sys_info_t* sysInfo, int* out) {
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  *out = light(sysInfo).level;
  return NO_ERROR;
}

err_code_t ac_restore_llc(sys_info_t* sysInfo) {
  if (sysInfo == nullptr) return ERR_INVALID_PARAM;
  return ac_set_llc(sysInfo, light(sysInfo).prevLevel);
}

err_code_t ac_set_llc_and_wait(sys_info_t* sysInfo, int level) {
  if (sysInfo == nullptr) return ERR_INVALID_PARAM;
  const int clamped = clamp_level(light(sysInfo), level);
  const INSTR_BD_TYPE bd = sysInfo->instrBdType;
  // These boards may have moved on their own (knob, automatic modes, the gain thread): the
  // level is written even when the record already holds it.
  if (clamped == light(sysInfo).level && bd != BD_LORR && bd != BD_CAN && bd != BD_HESK) {
    return NO_ERROR;
  }
  if (err_code_t err = ac_set_llc(sysInfo, clamped); err != NO_ERROR) return err;
  return ac_llc_wait(sysInfo);
}

// ---- 3. The mode ---------------------------------------------------------------------------

err_code_t ac_llc_mode(sys_info_t* sysInfo, int mode) {
  if (sysInfo == nullptr) return ERR_INVALID_PARAM;
  if (mode != LLC_MODE_MANUAL && !sys_has_auto_llc(sysInfo)) return NO_ERROR;
  llc_info_t& l = light(sysInfo);
  int level = 0;
  if (mode == LLC_MODE_MANUAL) {
    if (err_code_t err = ac_read_llc(sysInfo, &level); err != NO_ERROR) return err;
  } else if (mode == LLC_MODE_AUTO || mode == LLC_MODE_AUTOHI) {
    level = l.target;
  } else {
    return ERR_INVALID_PARAM;
  }
  const INSTR_BD_TYPE bd = sysInfo->instrBdType;
  if (bd == BD_LORR || bd == BD_BRANT) {
    err_code_t err = jw_write_llcMode(sysInfo, static_cast<std::uint8_t>(mode),
                                      static_cast<std::uint16_t>(level));
    if (err != NO_ERROR) {
      msg_callback("ac_llc_mode: jw_write_llcMode failed\n");
      return err;
    }
  } else if (agc_applies(sysInfo)) {
    if (err_code_t err = can_agc_stop(sysInfo); err != NO_ERROR) return err;
    if (mode != LLC_MODE_MANUAL) {
      if (err_code_t err = can_agc_start(sysInfo, mode); err != NO_ERROR) return err;
    }
  }
  l.mode = mode;
  l.prevLevel = l.level;
  l.level = static_cast<std::uint16_t>(level);
  return NO_ERROR;
}

err_code_t ac_get_llc_and_mode(sys_info_t* sysInfo, int* level, int* mode) {
  if (sysInfo == nullptr || level == nullptr || mode == nullptr) return ERR_INVALID_PARAM;
  if (err_code_t err = ac_read_llc(sysInfo, level); err != NO_ERROR) return err;
  if (sysInfo->instrBdType == BD_LORR) {
    std::uint8_t m = 0;
    if (err_code_t err = jw_read_llcMode(sysInfo, &m); err != NO_ERROR) return err;
    *mode = m;
  } else if (sys_has_can_agc(sysInfo)) {
    *mode = can_agc_get_mode();
  } else {
    *mode = 0;
  }
  return NO_ERROR;
}

// ---- 4. Waiting for the light --------------------------------------------------------------

namespace {

// A pause of the wait protocol: the host may give up first.
err_code_t pause(int ms) {
  if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
  u_wait_sleep(ms);
  return NO_ERROR;
}

// The wheel's stopped report, 10 ms at a time, taking the CAN reports in between so the one
// that sets the event is decoded.
err_code_t wait_ndwheel(sys_info_t* si) {
  plat_event_t stopped = plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME);
  if (stopped == nullptr) return pause(1300);
  err_code_t err = ERR_HW_FAIL;
  for (int i = 0; i < 300; ++i) {
    if (err_code_t abort = u_wait_check(); abort != NO_ERROR) {
      err = abort;
      break;
    }
    if (plat_event_wait(stopped, 10 * 1000000LL) == 0) {
      err = NO_ERROR;
      break;
    }
    can_events_pending(si);
    if (u_host_hooks.yield != nullptr) u_host_hooks.yield();
  }
  plat_event_close(stopped);
  return err;
}

// LORR and HESK report stability: in an automatic mode the level must hold within 2 counts
// between two reads 250 ms apart; in manual mode the board's flag says so.
err_code_t wait_stable(sys_info_t* si) {
  const int mode = light(si).mode;
  const bool automatic = mode == LLC_MODE_AUTO || mode == LLC_MODE_AUTOHI;
  int reference = 0;
  if (mode == LLC_MODE_AUTO) {
    if (err_code_t err = pause(250); err != NO_ERROR) return err;
    if (err_code_t err = ac_read_llc(si, &reference); err != NO_ERROR) return err;
  }
  for (int check = 0; check < 80; ++check) {
    if (err_code_t err = pause(250); err != NO_ERROR) return err;
    if (automatic) {
      int level = 0;
      if (err_code_t err = ac_read_llc(si, &level); err != NO_ERROR) return err;
      if (std::abs(level - reference) < 3) return NO_ERROR;
      reference = level;
    } else {
      std::uint8_t stable = 0;
      if (err_code_t err = jw_llc_stable(si, &stable); err != NO_ERROR) {
        msg_callback("ac_llc_wait: jw_llc_stable failed\n");
        return err;
      }
      if (stable != 0) return NO_ERROR;
    }
  }
  msg_callback("ac_llc_wait: LLC unstable\n");
  return ERR_HW_FAIL;
}

}  // namespace

err_code_t ac_llc_wait(sys_info_t* sysInfo) {
  if (sysInfo == nullptr) return ERR_INVALID_PARAM;
  // Read only where it matters: the gain thread waits here while the host may change the mode.
  auto auto1 = [sysInfo] { return light(sysInfo).mode == LLC_MODE_AUTO; };
  switch (sysInfo->instrBdType) {
    case BD_CAN:
      return sys_is_can_ndw_family(sysInfo) ? wait_ndwheel(sysInfo) : pause(250);
    case BD_BRANT:
      return auto1() ? ERR_INVALID_PARAM : pause(700);
    case BD_TARN:
    case BD_NOTNEEDED:
      if (auto1()) return ERR_INVALID_PARAM;
      if (sysInfo->sysType == SYS_ZEB410) {
        const bool slow_shutter =
            sysInfo->cameraType == CAM_DGFLY640 || sysInfo->cameraType == CAM_DGFLY1024;
        return slow_shutter ? pause(200) : NO_ERROR;
      }
      return pause(50);
    case BD_VANT:
      return auto1() ? ERR_INVALID_PARAM : pause(1000);
    default:
      return wait_stable(sysInfo);
  }
}

// ---- 5. Percent and scale ------------------------------------------------------------------

err_code_t ac_get_llc_percent(sys_info_t* sysInfo, float* out) {
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  const llc_info_t& l = light(sysInfo);
  if (!has_range(l)) return ERR_INVALID_PARAM;
  *out = 100.0f * static_cast<float>(l.rangeMax - l.level) /
         static_cast<float>(l.rangeMax - l.rangeMin);
  return NO_ERROR;
}

err_code_t ac_set_llc_percent(sys_info_t* sysInfo, float percent, int absolute) {
  if (sysInfo == nullptr || std::isnan(percent)) return ERR_INVALID_PARAM;
  const llc_info_t& l = light(sysInfo);
  if (absolute == 0) {
    float current = 0;
    if (err_code_t err = ac_get_llc_percent(sysInfo, &current); err != NO_ERROR) return err;
    percent += current;
  }
  percent = std::clamp(percent, 0.0f, 100.0f);
  const float counts = std::round(percent * static_cast<float>(l.rangeMax - l.rangeMin) / 100.0f);
  return ac_set_llc(sysInfo, l.rangeMax - static_cast<int>(counts));
}

err_code_t ac_llc_percent_per_count(sys_info_t* sysInfo, float* out) {
  if (sysInfo == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  const llc_info_t& l = light(sysInfo);
  if (!has_range(l)) return ERR_INVALID_PARAM;
  *out = 100.0f / static_cast<float>(l.rangeMax - l.rangeMin);
  return NO_ERROR;
}

int ac_llc_from_scale(const sys_info_t* sysInfo, double x, double low, double high) {
  if (sysInfo == nullptr) return 0;
  const llc_info_t& l = light(sysInfo);
  if (high == low || std::isnan(x)) return l.rangeMin;
  x = std::clamp(x, std::min(low, high), std::max(low, high));
  const double level = std::round(
      static_cast<double>(l.rangeMax - l.rangeMin) * (x - low) / (high - low) + l.rangeMin);
  return clamp_level(l, static_cast<int>(level));
}

double ac_scale_from_llc(const sys_info_t* sysInfo, int level, double low, double high) {
  if (sysInfo == nullptr) return low;
  const llc_info_t& l = light(sysInfo);
  if (!has_range(l)) return low;
  level = clamp_level(l, level);
  const double x = (high - low) * (level - l.rangeMin) / (l.rangeMax - l.rangeMin) + low;
  return std::clamp(x, std::min(low, high), std::max(low, high));
}

float ac_llc_pct_step(const sys_info_t* sysInfo, int coarse) {
  if (sysInfo != nullptr) {
    switch (sysInfo->sysType) {
      case SYS_HX3100:
      case SYS_HX310S:
      case SYS_HX310P:
      case SYS_HX4100:
      case SYS_HX410S:
      case SYS_HX410P:
        return coarse != 0 ? 0.5f : 0.01f;
      default:
        break;
    }
  }
  return coarse != 0 ? 1.0f : 0.2f;
}

// ---- 6. System predicates ------------------------------------------------------------------

bool sys_has_wm_ramps(const sys_info_t* sysInfo) {
  if (sysInfo == nullptr || sysInfo->instrBdType == BD_NONE) return false;
  switch (sysInfo->sysType) {
    case SYS_PRELL:
    case SYS_YBLORR:
    case SYS_PRELL_CAN:
    case SYS_YBLORRCAN:
    case SYS_HESK_CAN:
      return true;
    default:
      return false;
  }
}

bool sys_has_wm_type30(const sys_info_t* sysInfo) {
  if (sysInfo == nullptr || sysInfo->instrBdType == BD_NONE) return false;
  return sysInfo->sysType == SYS_PRELL || sysInfo->sysType == SYS_PRELL_CAN;
}
