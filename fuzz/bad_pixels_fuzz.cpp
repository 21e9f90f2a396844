// Feeds arbitrary bytes to the camera bad-pixel file reader: it must never crash, hang, read
// out of bounds or leak a pixel vector, and a refused file must leave no blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/bad_pixels.h"
#include "core/buffers.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One file for the whole run, rewritten for each input.
  const std::string path = fuzz_write_input("bad_pixels.txt", data, size);

  std::vector<cam_bad_block_t> blocks(CAM_BAD_MAX_BLOCKS);
  int count = 0;
  char text[CAM_BAD_ERR_TEXT_SIZE];
  const err_code_t err = cam_bad_file_read(path.c_str(), blocks.data(), &count, text);
  if (err != 0 && count != 0) std::abort();
  if (count < 0 || count > CAM_BAD_MAX_BLOCKS) std::abort();
  if (cam_ped_sort_unique(blocks.data(), count) != 0) std::abort();
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const cam_bad_pixel_t*>(blocks[i].pixels.data);
    for (int j = 0; j < blocks[i].pixels.size; ++j) {
      if (p[j].x < 0 || p[j].x >= blocks[i].sizeX || p[j].y < 0 || p[j].y >= blocks[i].sizeY)
        std::abort();
      if (j > 0 && cam_ped_compare(&p[j - 1], &p[j]) >= 0) std::abort();
    }
    buf_vec12_free(&blocks[i].pixels);
  }
  return 0;
}
