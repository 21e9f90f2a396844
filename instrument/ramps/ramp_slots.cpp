#include "instrument/ramps/ramp_slots.h"

#include <cmath>
#include <cstdint>

#include "calibration/sys_info.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/ramps/ramp_sets.h"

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
  if (!jw_is_jw_board(si)) return NO_ERROR;
  if (slot < 0 || slot > 255) return ERR_PARAM_OUT_OF_RANGE;
  return jw_ramp_delete(si, static_cast<std::uint8_t>(slot));
}

err_code_t rr_check_pi_ramp(sys_info_t* si, const rr_ramp_info_t* ds) {
  if (si == nullptr || ds == nullptr) return ERR_INVALID_PARAM;
  const rr_ramp_hdr_t& h = ds->hdr;
  const double amplitude = h.scanLen;
  double velocity = static_cast<double>(h.rampSlope) * h.cameraRate / 1000.0;
  if (h.scanRising == 0) velocity = -velocity;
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
  if (!(std::fabs(read_velocity - velocity) <= 1.0)) {
    msg_callback("PI ramp %s velocity = %g, expected %g nm/s\n", ds->name,
                 static_cast<double>(read_velocity), velocity);
    return ERR_MISMATCHED_PI_DIG_RAMP_PARAMS;
  }
  return NO_ERROR;
}
