#include "instrument/ramps/ramp_slots.h"

#include <cstdint>

#include "calibration/sys_info.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/ramps/pifoc.h"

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
    case BD_CAN:
      // A PI digital scanner's slots are its numbered ramps.
      if (si->pifoc != nullptr && si->pifoc->scannerType == 1) return 15;
      if (si->pifoc != nullptr && si->pifoc->scannerType == 2) return 100;
      return 4;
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
