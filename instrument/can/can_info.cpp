/*
 * Creates and releases a system's CAN record; creating keeps a record that already exists, and
 * releasing clears the pointer so it can be repeated.
 */
#include "instrument/can/can_info.h"

#include "calibration/sys_info.h"
#include "core/hooks.h"

err_code_t can_info_alloc(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->canInfo != nullptr) return 0;
  auto* ci = static_cast<can_info_t*>(u_calloc_fn(1, sizeof(can_info_t)));
  if (ci == nullptr) return ERR_NO_MEM;
  // The zeroed allocation covers the rest; only non-zero unset values are written.
  ci->ipAddress[0] = 0xFF;
  ci->macAddress[0] = 0xFF;
  for (auto& pos : ci->zoomPos) pos = CAN_ZOOM_POS_UNKNOWN;
  ci->ledProductId = -1;
  ci->brMotorProductId = -1;
  sip->canInfo = ci;
  return 0;
}

void can_info_free(sys_info_t* sip) {
  if (sip == nullptr || sip->canInfo == nullptr) return;
  u_free_fn(sip->canInfo);
  sip->canInfo = nullptr;
}
