#include "instrument/board/light_level.h"

#include "calibration/sys_info.h"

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
