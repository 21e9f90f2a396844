#include "calibration/vant.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "calibration/sys_info.h"
#include "core/hooks.h"

namespace {

constexpr double kAllowedMags[VANT_N_MAGS] = {0.8, 1.0, 1.7, 4.0};

template <typename T, std::size_t N>
void fill(T (&array)[N], T value) {
  std::fill(std::begin(array), std::end(array), value);
}

}  // namespace

int vant_init_mag_table(vant_mag_table_t* t) {
  if (t == nullptr) return 0;
  std::copy(std::begin(kAllowedMags), std::end(kAllowedMags), t->mag);
  return 0;
}

void vant_reset_mag_state(vant_info_t* vi) {
  if (vi == nullptr) return;
  vi->magState = 0;
  fill(vi->workA, HUGE_VAL);
  fill(vi->workB, HUGE_VAL);
  fill(vi->workCount, 0);
  fill(vi->sumA, 0.0);
  fill(vi->sumB, 0.0);
  fill(vi->magFlag, std::uint8_t{0});
  for (auto& name : vi->matName) name[0] = '\0';
  fill(vi->valA, HUGE_VAL);
  fill(vi->valB, HUGE_VAL);
  fill(vi->valC, HUGE_VAL);
  fill(vi->valD, HUGE_VAL);
  fill(vi->flagA, std::uint8_t{0});
  fill(vi->flagB, std::uint8_t{0});
  fill(vi->workVals, HUGE_VAL);
}

err_code_t vant_alloc_info(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->vantInfo != nullptr) return 0;

  auto* vi = static_cast<vant_info_t*>(u_calloc_fn(1, sizeof(vant_info_t)));
  if (vi == nullptr) return ERR_NO_MEM;
  vi->magTable = static_cast<vant_mag_table_t*>(u_calloc_fn(1, sizeof(vant_mag_table_t)));
  if (vi->magTable == nullptr || sys_set_text(&vi->materialsFile, "VantMaterials.txt") != 0 ||
      sys_set_text(&vi->logFile, "VantLog.txt") != 0) {
    sys_free_text(&vi->materialsFile);
    u_free_fn(vi->magTable);
    u_free_fn(vi);
    return ERR_NO_MEM;
  }
  vant_init_mag_table(vi->magTable);

  // The buffers are empty as zeroed; every "not given" value is HUGE_VAL.
  fill(vi->workPos, HUGE_VAL);
  vi->dmiScale = 2.0;
  vi->imageRot = 0.0;
  fill(vi->sys, HUGE_VAL);
  fill(vi->zeroPtPos, HUGE_VAL);
  for (auto& row : vi->disper) fill(row, HUGE_VAL);
  for (auto& row : vi->avgK0) fill(row, HUGE_VAL);
  vi->zeroGagePer = 1800;
  vi->tempPer = 1800;
  vi->temperature = 1.0;
  // No magnification is matched until the magnifications are checked.
  fill(vi->magIndex, -1);
  vi->logLimit = 1000000;
  vi->logKeep = 500000;
  vant_reset_mag_state(vi);

  sip->vantInfo = vi;
  return 0;
}

void vant_free_info(sys_info_t* sip) {
  if (sip == nullptr || sip->vantInfo == nullptr) return;
  vant_info_t* vi = sip->vantInfo;
  sys_free_text(&vi->materialsFile);
  if (vi->magTable != nullptr) {
    u_free_fn(vi->magTable->materials);
    u_free_fn(vi->magTable);
  }
  buf_smatrix_free(&vi->regionImage);
  buf_mask_free(&vi->regionMask);
  sys_free_text(&vi->logFile);
  u_free_fn(vi);
  sip->vantInfo = nullptr;
}
