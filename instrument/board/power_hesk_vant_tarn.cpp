// Power-on, power-off and supply checks of the HESK, VANT and Tarn instruments.
//
//   1. Supply checks of the JW boards (HESK, VANT).
//   2. HESK power-on and power-off.
//   3. VANT: materials, KVT laser, regions, power-on and power-off.
//   4. Tarn power-on, power-off and fault check.
#include "instrument/board/power_hesk_vant_tarn.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "core/buffers.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/window.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_lorr_commands.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/light_level.h"
#include "instrument/board/power_brant_lorr.h"
#include "instrument/board/power_hesk_vant_tarn_testing.h"
#include "instrument/board/tarn.h"
#include "instrument/board/temp_controller.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"

namespace {

// ---- 1. Supply checks ------------------------------------------------------------------------

// A board's supply test window and the board error codes that name the supply.
struct supply_check_t {
  const char* label;
  std::uint8_t codes[2];
  int low;
  int high;
  err_code_t (*read)(sys_info_t*, std::uint8_t*);
};

constexpr supply_check_t kHeskSupplies[] = {
    {"+12V", {1, 2}, 197, 210, jw_read_adcP12},
    {"+15V", {3, 4}, 215, 231, jw_read_adcP15},
    {"-15V", {5, 6}, 7, 22, jw_read_adcN15},
};
constexpr supply_check_t kVantSupplies[] = {
    {"+12V", {2, 3}, 197, 210, jw_read_adcP12},
    {"+15V", {4, 5}, 212, 228, jw_read_adcP15},
    {"-15V", {6, 7}, 7, 22, jw_read_adcN15},
};

// The board's supply status; a fault is printed by name, with the reading of the supply it
// names beside its window (the reading does not change the result).
template <std::size_t N>
err_code_t ps_test(sys_info_t* si, const supply_check_t (&supplies)[N]) {
  std::uint8_t status = 0;
  err_code_t err = jw_read_powerChk(si, &status);
  if (err != NO_ERROR) return err;
  if (status == 0) return NO_ERROR;
  err = jw_board_error(status, si->instrBdType, 1);
  for (const supply_check_t& s : supplies) {
    if (status != s.codes[0] && status != s.codes[1]) continue;
    std::uint8_t value = 0;
    if (s.read(si, &value) == NO_ERROR) {
      msg_callback("%s PS test value %d out of range [%d,%d]\n", s.label, value, s.low, s.high);
    }
  }
  return err;
}

void close_jw_link(sys_info_t* si) {
  if (si->jwLink.port != SIO_CLOSED) (void)ur_closeJW(&si->jwLink);
}

// ---- 2. HESK ---------------------------------------------------------------------------------

err_code_t hesk_on_steps(sys_info_t* si) {
  err_code_t err = jw_power_on_open(si);
  if (err != NO_ERROR) return err;
  (void)jw_lock_pos(si, 3);
  if ((err = jw_write_shutterState(si, 1)) != NO_ERROR) return err;
  si->pifocMode = 2;
  si->largeApActive = 0;
  si->llc[0].mode = 0;
  if ((err = hesk_ps_test(si)) != NO_ERROR) return err;
  err = rr_get_ramp_info(si);
  return err == ERR_NO_RAMP_INFO ? NO_ERROR : err;
}

// ---- 3. VANT ---------------------------------------------------------------------------------

// Set once a VANT power-on has succeeded in this process: later power-ons are resets.
std::atomic<bool> g_vant_was_on{false};

// Names that start with a separator are taken as they are; others are looked up or joined to
// a folder. (A drive letter has no meaning here.)
bool is_absolute(const char* name) { return name[0] == '/' || name[0] == '\\'; }

// The region mask and image over the camera image, by the record's camera split.
err_code_t vant_set_regions(sys_info_t* si, vant_info_t* vi) {
  // A VANT camera has one mode (maxCameraSel 0): its size is the image.
  const sys_size16_t image = si->modeSize[0];
  const wn_window_t whole = {0, 0, image.width, image.height};
  err_code_t err = buf_mask_resize(&vi->regionMask, &whole, false);
  if (err != NO_ERROR) return err;
  vi->regionMask.bits = 1;
  if ((err = buf_smatrix_resize(&vi->regionImage, &whole, false)) != NO_ERROR) return err;
  switch (si->cameraSplit[0]) {
    case 0:
      buf_mask_fill(&vi->regionMask, 1);
      buf_fill_i16(&vi->regionImage, 0);
      vi->regionCount = 1;
      return NO_ERROR;
    case 1: {
      const int half = image.width / 2;
      if (si->cameraSplit[1] != half) {
        msg_callback("Camera split loc must be %d instead of %d\n", half, si->cameraSplit[1]);
        return ERR_INVALID_PARAM;
      }
      const wn_size_t frame = {image.width, image.height};
      wn_window_t sides[2] = {};
      err = wn_split_window(&frame, si->cameraSplit[1], si->cameraSplit[2], &sides[0], &sides[1]);
      if (err != NO_ERROR) return err;
      buf_mask_fill(&vi->regionMask, 0);
      buf_fill_i16(&vi->regionImage, -32768);
      for (int k = 0; k < 2; ++k) {
        // The first row of each side is left out of its region.
        sides[k].y = static_cast<std::int16_t>(sides[k].y + 1);
        sides[k].height = static_cast<std::int16_t>(sides[k].height - 1);
        if ((err = buf_mask_set_rect(&vi->regionMask, &sides[k], 1)) != NO_ERROR) return err;
        err = buf_fill_window_i16(&vi->regionImage, &sides[k], static_cast<std::int16_t>(k));
        if (err != NO_ERROR) return err;
      }
      vi->regionCount = 2;
      return NO_ERROR;
    }
    default:
      msg_callback("Invalid camera split type = %d\n", si->cameraSplit[0]);
      return ERR_PARAM_OUT_OF_RANGE;
  }
}

// The temperature controller's port closed, then opened and configured when there is one.
err_code_t vant_start_temp_controller(sys_info_t* si) {
  err_code_t err = temp_comm_close(&si->tempSensorHandle);
  if (err == NO_ERROR && si->tempSensorType != 0) {
    err = temp_comm_open(&si->tempSensorHandle, si->tempSensorPort);
    if (err == NO_ERROR) err = temp_init_controller(si->tempSensorHandle);
  }
  if (err == NO_ERROR) return NO_ERROR;
  msg_callback("Error initializing temperature sensor: %s\n", err_name(err));
  return ERR_TEMP_SENSOR_INIT;
}

// The power-on line, and with a log file the same line appended to the log after "# ".
err_code_t vant_note_power_on(vant_info_t* vi, bool reset) {
  if (vi->logFile != nullptr && vi->logFile[0] != '\0' && !is_absolute(vi->logFile)) {
    const char* dir = u_config_dir();
    const std::string joined = std::string(dir != nullptr ? dir : ".") + "/" + vi->logFile;
    if (sys_set_text(&vi->logFile, joined.c_str()) != NO_ERROR) return ERR_NO_MEM;
  }
  const std::string text = std::string(reset ? "VANT Instrument reset " : "VANT Instrument on ") +
                           inst_calendar_now(nullptr);
  msg_callback("%s", text.c_str());
  if (vi->logFile == nullptr || vi->logFile[0] == '\0') return NO_ERROR;
  msg_callback("VANT Log File: %s\n", vi->logFile);
  return u_log_to_file(vi->logFile, ("# " + text).c_str(), vi->logLimit, vi->logKeep);
}

err_code_t vant_on_steps(sys_info_t* si) {
  vant_info_t* vi = si->vantInfo;
  if (vi == nullptr) {
    msg_callback("vant_inst_on: vantInfo is NULL\n");
    return ERR_VANT_NO_VANT_INFO;
  }
  if (si->instrBdType != BD_VANT) {
    msg_callback("vant_inst_on: Not an VANT instrument board\n");
    return ERR_WRONG_INSTR_BOARD;
  }
  err_code_t err = jw_power_on_open(si);
  if (err != NO_ERROR) return err;
  si->pifocMode = 1;
  si->llc[0].mode = 0;
  si->pifocCompOn = 0;
  si->largeApActive = 0;

  if ((err = ac_set_llc_percent(si, 0.0f, 1)) != NO_ERROR) return err;
  if ((err = brant_set_pifoc_level(si, 0, true)) != NO_ERROR) return err;
  if ((err = vant_ps_test(si)) != NO_ERROR) return err;
  err = rr_get_ramp_info(si);
  if (err != NO_ERROR && err != ERR_NO_RAMP_INFO) return err;
  if ((err = brant_init_pifoc(si)) != NO_ERROR) return err;
  if ((err = ac_set_llc_percent(si, 100.0f, 1)) != NO_ERROR) return err;
  llc_info_t& light = si->llc[si->curLight];
  light.prevLevel = light.level;

  if (si->maxCameraSel != 0) {
    msg_callback("Invalid maxCameraSel = %d\n", si->maxCameraSel);
    return ERR_INVALID_PARAM;
  }
  if ((err = vant_set_regions(si, vi)) != NO_ERROR) return err;
  vant_reset_mag_state(vi);
  if ((err = vant_load_materials(si)) != NO_ERROR) return err;

  const bool reset = g_vant_was_on.load();
  // A reset checks the laser first; the check prints what it finds and does not stop it.
  if (reset) (void)vant_check_kvt_laser(si);
  if ((err = vant_reset_kvt(si)) != NO_ERROR) return err;
  if ((err = vant_start_temp_controller(si)) != NO_ERROR) return err;
  if ((err = vant_note_power_on(vi, reset)) != NO_ERROR) return err;
  g_vant_was_on.store(true);
  return NO_ERROR;
}

// ---- 4. Tarn ---------------------------------------------------------------------------------

// ---- Tarn ---------------------------------------------------------------------------------

// The Tarn board layer's state is kept in the link's own flag, never in its port handle.
void note_tarn_closed(sys_info_t* si) { si->jwLink.tarnOpen = 0; }
void note_tarn_open(sys_info_t* si) { si->jwLink.tarnOpen = 1; }
bool tarn_is_open(const sys_info_t* si) { return si->jwLink.tarnOpen != 0; }

// A failure of a step the tolerant power-on may pass over: printed and dropped when tolerant.
err_code_t tolerated(err_code_t err, bool tolerant, const char* step) {
  if (err == NO_ERROR || !tolerant) return err;
  msg_callback("tarn_inst_on: %s failed: %s\n", step, err_name(err));
  return NO_ERROR;
}

err_code_t tarn_power_on_steps(sys_info_t* si, bool tolerant) {
  err_code_t err = tarn_open_board(si);
  if (err != NO_ERROR) return err;
  note_tarn_open(si);
  if ((err = inst_check_eeprom(si, 1)) != NO_ERROR) return err;
  if ((err = tarn_pzt_power(si, 1)) != NO_ERROR) return err;
  si->pifocMode = 2;
  if ((err = tarn_check_faults(si, false)) != NO_ERROR) return err;
  if ((err = ac_llc_mode(si, 0)) != NO_ERROR) return err;
  err = tolerated(tarn_change_shutter(si, 1), tolerant, "tarn_change_shutter");
  if (err != NO_ERROR) return err;
  int position = 0;
  if ((err = tarn_read_zoom_pos(si, &position)) != NO_ERROR) return err;
  if (position == -1) {
    err = tolerated(tarn_change_zoom(si, 0), tolerant, "tarn_change_zoom");
    if (err != NO_ERROR) return err;
  }
  err = rr_get_ramp_info(si);
  return err == ERR_NO_RAMP_INFO ? NO_ERROR : err;
}

}  // namespace

void vant_reset_was_on_for_tests() { g_vant_was_on.store(false); }

// ---- 1. Supply checks ------------------------------------------------------------------------

err_code_t hesk_ps_test(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  return ps_test(si, kHeskSupplies);
}

err_code_t vant_ps_test(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (si->instrBdType != BD_VANT) {
    msg_callback("vant_inst_on: Not an VANT instrument board\n");
    return ERR_WRONG_INSTR_BOARD;
  }
  return ps_test(si, kVantSupplies);
}

// ---- 2. HESK ---------------------------------------------------------------------------------

err_code_t hesk_inst_on(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  err_code_t err = hesk_on_steps(si);
  if (err == NO_ERROR) {
    inst_print_on_time();
    return NO_ERROR;
  }
  msg_callback("hesk_inst_on: %s\n", err_name(err));
  close_jw_link(si);
  return err;
}

err_code_t hesk_inst_off(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  msg_callback("Disabling shutter gate\n");
  err_code_t err = jw_write_shutterState(si, 0);
  if (err != NO_ERROR) return err;
  if (si->jwLink.port != SIO_CLOSED && (err = ur_closeJW(&si->jwLink)) != NO_ERROR) return err;
  inst_print_off_time();
  return NO_ERROR;
}

// ---- 3. VANT ---------------------------------------------------------------------------------

err_code_t vant_load_materials(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  vant_info_t* vi = si->vantInfo;
  if (vi == nullptr || vi->magTable == nullptr) return ERR_VANT_NO_VANT_INFO;
  u_free_fn(vi->magTable->materials);
  vi->magTable->materials = nullptr;
  if (vi->materialsFile == nullptr || vi->materialsFile[0] == '\0') {
    msg_callback("VANT materials file name is NULL\n");
    return ERR_INVALID_PARAM;
  }
  if (!is_absolute(vi->materialsFile)) {
    const char* found = nullptr;
    err_code_t err = u_find_file(vi->materialsFile, &found);
    if (err != NO_ERROR) {
      msg_callback("Cannot access VANT materials file \"%s\"\n", vi->materialsFile);
      msg_callback("%s\n", err_name(err));
      return ERR_VANT_CANT_READ_MATLS_FILE;
    }
    // The search's text goes with the next search: the record keeps its own copy.
    const std::string path = found;
    if (sys_set_text(&vi->materialsFile, path.c_str()) != NO_ERROR) return ERR_NO_MEM;
  }
  err_code_t err = vant_read_matls_file(vi->materialsFile, &vi->magTable->materials);
  if (err != NO_ERROR) {
    msg_callback("Error reading VANT materials file \"%s\"\n", vi->materialsFile);
    msg_callback("%s\n", err_name(err));
    return ERR_VANT_CANT_READ_MATLS_FILE;
  }
  return vant_check_magnifications(si, vi);
}

err_code_t vant_check_kvt_laser(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  std::uint8_t locked = 0;
  err_code_t err = vant_read_kvt_locked(si, &locked);
  if (err == NO_ERROR && locked == 0) {
    msg_callback("KVT laser unstable\n");
    err = ERR_KVT_LASER_UNSTABLE;
  } else if (err == NO_ERROR) {
    std::uint8_t measErr = 0;
    err = vant_read_kvt_measerr(si, &measErr);
    if (err == NO_ERROR && measErr != 0) {
      msg_callback("KVT laser beam interrupted\n");
      err = ERR_KVT_BEAM_INTERRUPTED;
    }
  }
  // Whatever the laser said, every magnification's result is to be made again.
  if (si->vantInfo != nullptr) std::memset(si->vantInfo->magFlag, 0, sizeof si->vantInfo->magFlag);
  return err;
}

err_code_t vant_inst_on(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  err_code_t err = vant_on_steps(si);
  if (err != NO_ERROR) msg_callback("vant_inst_on failed: %s\n", err_name(err));
  return err;
}

err_code_t vant_inst_off(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (si->instrBdType != BD_VANT) return NO_ERROR;
  err_code_t err = ac_set_llc_percent(si, 0.0f, 0);
  err_code_t temp = temp_comm_close(&si->tempSensorHandle);
  if (err == NO_ERROR) err = temp;
  if (si->jwLink.port != SIO_CLOSED) {
    err_code_t link = ur_closeJW(&si->jwLink);
    if (err == NO_ERROR) err = link;
  }
  vant_free_info(si);
  std::int64_t now = 0;
  const std::string when = inst_calendar_now(&now);
  msg_callback("VANT Instrument off at %d %s", static_cast<int>(now), when.c_str());
  return err;
}

// ---- 4. Tarn ---------------------------------------------------------------------------------

err_code_t tarn_inst_on(sys_info_t* si, bool tolerant) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  err_code_t err = ERR_WRONG_INSTR_BOARD;
  if (si->instrBdType == BD_TARN) {
    if (tarn_is_open(si)) {
      (void)tarn_close_board(si);
      note_tarn_closed(si);
    }
    err = tarn_power_on_steps(si, tolerant);
  }
  if (err == NO_ERROR) {
    inst_print_on_time();
    return NO_ERROR;
  }
  msg_callback("tarn_inst_on: %s\n", err_name(err));
  if (tarn_is_open(si)) {
    (void)tarn_close_board(si);
    note_tarn_closed(si);
  }
  return err;
}

err_code_t tarn_inst_off(sys_info_t* si) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (si->instrBdType != BD_TARN) return ERR_WRONG_INSTR_BOARD;
  err_code_t err = tarn_pzt_power(si, 0);
  if (err != NO_ERROR) return err;
  // A Wendrik system's own light controller is left at full range; the board's light goes dark.
  const bool ownLight = si->sysType == SYS_WENDRIK && si->llcInstrType != LLC_INSTR_TARN;
  if ((err = tarn_set_llc(si, ownLight ? si->llc[0].rangeMax : 0)) != NO_ERROR) return err;
  if ((err = tarn_change_shutter(si, 0)) != NO_ERROR) return err;
  err = tarn_close_board(si);
  // The register layer is down after a close whatever it answered.
  note_tarn_closed(si);
  if (err != NO_ERROR) return err;
  inst_print_off_time();
  return NO_ERROR;
}

err_code_t tarn_check_faults(sys_info_t* si, bool recover) {
  if (si == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (si->instrBdType != BD_TARN) return ERR_WRONG_INSTR_BOARD;
  int fault = 0;
  err_code_t err = tarn_read_ps_faults(si, &fault);
  if (err != NO_ERROR) return err;
  if (fault != 0) return ERR_INST_POWER;
  int flags = 0;
  if ((err = tarn_read_pzt_faults(si, &flags)) != NO_ERROR) return err;
  // The read has printed the fault; without recovery it does not stop the caller.
  if (flags != 0 && recover && (err = tarn_pzt_power(si, 1)) != NO_ERROR) return err;
  int trip = 0;
  if ((err = tarn_read_zoom_oc(si, &trip)) != NO_ERROR) return err;
  if (trip == 0) return NO_ERROR;
  return recover ? tarn_clear_zoom_oc(si) : ERR_HW_FAIL;
}
