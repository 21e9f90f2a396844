// Divisions: Tarn board power-on, power-off and fault check.
#include "instrument/board/power_hesk_vant_tarn.h"

#include "calibration/sys_info.h"
#include "instrument/board/light_level.h"
#include "instrument/board/power_brant_lorr.h"
#include "instrument/board/tarn.h"
#include "instrument/inst_dispatch.h"
#include "instrument/ramps/ramp_sets.h"

namespace {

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

// ---- Tarn ---------------------------------------------------------------------------------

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
