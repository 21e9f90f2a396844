#include "instrument/can/enc_zoom.h"

#include "calibration/sys_info.h"
#include "core/hooks.h"

err_code_t lorr_enc_zoom_alloc(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->lorrEncZoom != nullptr) return 0;
  auto* ez = static_cast<lorr_enc_zoom_t*>(u_calloc_fn(1, sizeof(lorr_enc_zoom_t)));
  if (ez == nullptr) return ERR_NO_MEM;
  sip->lorrEncZoom = ez;
  return 0;
}

void lorr_enc_zoom_free(sys_info_t* sip) {
  if (sip == nullptr || sip->lorrEncZoom == nullptr) return;
  lorr_enc_zoom_t* ez = sip->lorrEncZoom;
  buf_vec8_free(&ez->calTable);
  sys_free_text(&ez->calFile);
  sys_free_text(&ez->calPath);
  u_free_fn(ez);
  sip->lorrEncZoom = nullptr;
}

bool lorr_enc_zoom_enabled(const sys_info_t* sip) {
  return sip != nullptr && sip->lorrEncZoom != nullptr && (sip->lorrEncZoom->config & 1) != 0;
}
