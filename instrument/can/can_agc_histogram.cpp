// The gain thread's histogram pass and bright-end search: one pass over the frame, values
// clamped into the top bin rather than checked.
#include <cstdint>
#include <cstring>

#include "instrument/can/can_agc_testing.h"

void can_agc_histogram(const std::uint8_t* const* rows, int width, int height, int bytes,
                       std::uint32_t* hist, int bins) {
  std::memset(hist, 0, sizeof(std::uint32_t) * static_cast<std::size_t>(bins));
  const unsigned top = static_cast<unsigned>(bins - 1);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows[y];
    if (bytes == 1) {
      for (int x = 0; x < width; ++x) {
        const unsigned v = row[x];
        ++hist[v < top ? v : top];
      }
    } else {
      for (int x = 0; x < width; ++x) {
        const unsigned v = row[2 * x] | static_cast<unsigned>(row[2 * x + 1]) << 8;
        ++hist[v < top ? v : top];
      }
    }
  }
}

int can_agc_bright_bin(const std::uint32_t* hist, int bins) {
  std::uint64_t sum = 0;
  for (int b = bins - 1; b >= 0; --b) {
    sum += hist[b];
    if (sum >= 100) return b;
  }
  return 0;
}
