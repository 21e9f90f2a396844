// Node model of the simulated CAN bus for the encoded zoom: the focus and ND-wheel node (64)
// with its firmware revision and the encoded-zoom objects, at their exact sizes and ranges.
// Values the node would refuse are aborted and recorded as violations (sim_can::violations).
#pragma once

#include <cstdint>

namespace sim_can {

inline constexpr std::uint8_t ENC_ZOOM_NODE = 64;

// Power-on state: firmware major.minor in 0x1018 sub 3 (major in the high 16 bits), motion
// mode 0 (0x2002, 1 byte, 0..3), soft limits 0 (0x607D sub 1 low and sub 2 high, 4 bytes each,
// 0..60000), backlash 0 (0x2019, 4 bytes, -1000..1000).
void add_enc_zoom(int fw_major, int fw_minor);

}  // namespace sim_can
