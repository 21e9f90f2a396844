/*
 * Adds the encoded-zoom objects and firmware revision to node 64, which bring_up first creates
 * with add_dmd.
 */
#include "sim/canbridge/sim_nodes_zoom.h"

#include "sim/canbridge/sim_canbridge.h"

namespace sim_can {

void add_enc_zoom(int fw_major, int fw_minor) {
  // Version 4.3 gives 0x00040003; the mask keeps the minor number out of the major half.
  const auto revision = (static_cast<std::uint32_t>(fw_major) << 16) |
                        (static_cast<std::uint32_t>(fw_minor) & 0xFFFF);
  define_identity(ENC_ZOOM_NODE, 0, 0, revision);
  define_object(ENC_ZOOM_NODE, obj_u8(0x2002, 0, access::rw).range(0, 3));
  define_object(ENC_ZOOM_NODE, obj_i32(0x607D, 1, access::rw).range(0, 60000));
  define_object(ENC_ZOOM_NODE, obj_i32(0x607D, 2, access::rw).range(0, 60000));
  define_object(ENC_ZOOM_NODE, obj_i32(0x2019, 0, access::rw).range(-1000, 1000));
}

}  // namespace sim_can
