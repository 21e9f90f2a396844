// Capability predicates.
#include "calibration/predicates.h"

#include <algorithm>
#include <array>

namespace {

struct serial_range_t {
  std::uint32_t low;
  std::uint32_t high;
};

// One row per predicate: up to two ranges, an unused one left {0, 0}.
using serial_ranges_t = std::array<serial_range_t, 2>;

constexpr serial_ranges_t kSerial50k{{{50000, 52999}, {501000, 529999}}};
constexpr serial_ranges_t kSerial59k{{{59000, 59999}, {591000, 599999}}};
constexpr serial_ranges_t kSerial73k{{{73000, 73999}, {731000, 739999}}};
constexpr serial_ranges_t kSerial71k{{{71000, 71999}, {0, 0}}};
constexpr serial_ranges_t kSerial65k{{{65000, 65999}, {651000, 659999}}};
constexpr serial_ranges_t kSerial680k{{{680000, 689999}, {0, 0}}};

bool in_ranges(const serial_ranges_t& ranges, std::uint32_t serial) {
  return std::any_of(ranges.begin(), ranges.end(), [serial](const serial_range_t& r) {
    return r.high != 0 && serial >= r.low && serial <= r.high;
  });
}

}  // namespace

bool sys_serial_in_50k(std::uint32_t serial) { return in_ranges(kSerial50k, serial); }
bool sys_serial_in_59k(std::uint32_t serial) { return in_ranges(kSerial59k, serial); }
bool sys_serial_in_73k(std::uint32_t serial) { return in_ranges(kSerial73k, serial); }
bool sys_serial_in_71k(std::uint32_t serial) { return in_ranges(kSerial71k, serial); }
bool sys_serial_in_65k(std::uint32_t serial) { return in_ranges(kSerial65k, serial); }
bool sys_serial_in_680k(std::uint32_t serial) { return in_ranges(kSerial680k, serial); }

bool sys_serial_in_50k_59k_71k_73k(std::uint32_t serial) {
  return sys_serial_in_50k(serial) || sys_serial_in_59k(serial) || sys_serial_in_71k(serial) ||
         sys_serial_in_73k(serial);
}
