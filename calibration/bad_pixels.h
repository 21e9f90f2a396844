// Camera bad pixels: the blocks of defective pixels of a system's camera, one block per camera
// acquisition set-up (the system record's `camBadBlocks`), and their release.
#pragma once

#include <cstdint>

#include "core/buffers.h"

struct sys_info_t;

inline constexpr int CAM_BAD_MAX_BLOCKS = 100;   // blocks in one array
inline constexpr int CAM_BAD_MAX_PIXELS = 8192;  // pixels in one block

// One entry of a block's pixel vector.
struct cam_bad_pixel_t {
  std::int32_t x;
  std::int32_t y;
  float value;  // always 0
};

struct cam_bad_block_t {
  std::int32_t grabMode;   // 0 to 10
  std::int32_t grabUnder;  // 0 to 10
  std::int32_t reserved;
  std::int16_t sizeX;  // image size in pixels
  std::int16_t sizeY;
  float grabRate;       // frame rate, 0 to 500
  buf_vector_t pixels;  // cam_bad_pixel_t entries
};

// Releases the pixel vector of every counted block and the array; leaves `camBadBlocks` null
// and `nCamBadBlocks` 0.
void cam_ped_free(sys_info_t* sip);
