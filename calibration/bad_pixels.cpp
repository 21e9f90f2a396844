#include "calibration/bad_pixels.h"

#include <algorithm>

#include "calibration/sys_info.h"
#include "core/hooks.h"

void cam_ped_free(sys_info_t* sip) {
  if (sip == nullptr) return;
  if (sip->camBadBlocks != nullptr) {
    // The array never holds more than its capacity, whatever the count says.
    int n = std::clamp(sip->nCamBadBlocks, 0, CAM_BAD_MAX_BLOCKS);
    for (int i = 0; i < n; ++i) buf_vec12_free(&sip->camBadBlocks[i].pixels);
    u_free_fn(sip->camBadBlocks);
    sip->camBadBlocks = nullptr;
  }
  // A count beside no array would send later readers into memory that is not there.
  sip->nCamBadBlocks = 0;
}
