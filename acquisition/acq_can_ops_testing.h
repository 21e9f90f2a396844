// The CAN operations table the acquisition tests put in place for a system without a bridge:
// the node routines that work from the record alone, and "not connected" for every write to
// the bridge.
#pragma once

#include <cstdint>

#include "acquisition/acq_int.h"
#include "core/errors.h"
#include "instrument/can/can_nodes.h"

inline const pl_can_ops_t pl_can_ops_default = {
    .agc_stop = [](sys_info_t*) -> err_code_t { return 0; },
    .dd_target_velocity = can_dd_target_velocity,
    .write_zoom_dd_target_vel = can_write_zoom_dd_targetVel,
    // A bridge whose firmware is not known (never connected) has no align diode to switch.
    .set_align_illumination_diode = [](sys_info_t*, int) -> err_code_t { return 0; },
    .write_syncgen = [](sys_info_t*, double) -> err_code_t { return ERR_CAN_NOT_CONNECTED; },
    .agc_suspend = [](sys_info_t*, int) -> err_code_t { return 0; },
    .bridge_write_digitalout = [](sys_info_t*, std::uint8_t) -> err_code_t {
      return ERR_CAN_NOT_CONNECTED;
    },
    .write_fg_trigger = [](sys_info_t*, int) -> err_code_t { return ERR_CAN_NOT_CONNECTED; },
    // Without a known bridge there is no PI scanner whose flag could be set.
    .set_pi_config_flag = [](sys_info_t*) -> err_code_t { return 0; },
};
