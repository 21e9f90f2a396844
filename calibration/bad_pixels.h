// Camera bad pixels: the blocks of defective pixels of a system's camera, one block per camera
// acquisition set-up (the system record's `camBadBlocks`), built at power-on either from the
// camera bad-pixel file "bpix_%d.dat" in the configuration directory or from the calibration
// file's pixel list; the file reader, the sort order and the release.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/buffers.h"
#include "core/errors.h"

struct sys_info_t;

inline constexpr int CAM_BAD_MAX_BLOCKS = 100;   // blocks in one array
inline constexpr int CAM_BAD_MAX_PIXELS = 8192;  // pixels in one block
inline constexpr int CAM_BAD_MAX_LINE = 100;     // characters of a file line, line feed included
// Size of the `errText` buffers of the readers.
inline constexpr int CAM_BAD_ERR_TEXT_SIZE = 1024;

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
  buf_vector_t pixels;  // cam_bad_pixel_t entries (a vec12 vector)
};

// Builds the record's blocks: from the bad-pixel file when `cameraBpix` is set (`camBadFile`,
// else "bpix_<serial>.dat", always below the configuration directory), otherwise from
// `cameraBadPixels`. Every failure leaves no blocks.
err_code_t gen_cam_ped_filename(sys_info_t* sip);

// Reads every block of a bad-pixel file into blocks[0], blocks[1], ... (an array of
// CAM_BAD_MAX_BLOCKS) and sets *count. `errText` (CAM_BAD_ERR_TEXT_SIZE characters) receives
// the failure's text, empty otherwise. A failure leaves *count 0 and no pixel vectors.
err_code_t cam_bad_file_read(const char* path, cam_bad_block_t* blocks, int* count, char* errText);
// Reads one block from the stream's position. *lineNo carries the line count across calls;
// *atEnd is true when the end of the file came before any line with a token.
err_code_t cam_bad_file_read_block(std::FILE* stream, cam_bad_block_t* block, int* lineNo,
                                   bool* atEnd, char* errText);

// Sorts the pixels of each block with cam_ped_compare and keeps the first of equal ones.
err_code_t cam_ped_sort_unique(cam_bad_block_t* blocks, int count);
// Order of two cam_bad_pixel_t: by x, then by y, ascending; -1, 0 or 1.
int cam_ped_compare(const void* a, const void* b);

// Releases the pixel vector of every counted block and the array; leaves `camBadBlocks` null
// and `nCamBadBlocks` 0.
void cam_ped_free(sys_info_t* sip);

// Builds one block from the calibration file's pixel list, sized by the measurement set-up;
// `block` is zeroed or holds a pixel vector of its own, which is replaced. An empty list builds
// nothing; a measurement subsampling of 0 is ERR_INVALID_PARAM.
err_code_t cam_ped_from_cal(sys_info_t* sip, cam_bad_block_t* block);
