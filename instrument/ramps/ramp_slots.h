// Ramp slots in the instrument: the numbered slots in which a board, the CAN bridge or a PI
// digital scanner keeps ramps ready to play. Holds the slot count of a system, the slot
// delete and the check of a PI scanner's ramp against its data set.
#pragma once

#include "core/errors.h"

struct sys_info_t;
struct rr_ramp_info_t;

// Slots of the system's instrument: BRANT and VANT boards 12; LORR, Tarn and HESK boards 4;
// CAN instruments 4, or with a PI digital scanner (PIFOC scanner type 1 or 2) its 15 or 100
// ramps. 0 for no record, and (with a message) for any other board.
int rr_get_max_num_instr_ramps(const sys_info_t* si);

// Deletes the ramp in a slot (0 to 255) of a JW board; other boards keep nothing to delete
// and answer 0. ERR_SYS_INFO_NOT_AVAIL for no record, ERR_PARAM_OUT_OF_RANGE for a slot
// outside 0 to 255 on a JW board, else the board's result.
err_code_t rr_ramp_delete(sys_info_t* si, int slot);

// Compares the PI digital scanner's ramp `rampID` with the data set: its amplitude with the
// scan length (um) and its velocity with rampSlope x cameraRate / 1000 (nm/s, negative for a
// falling scan), each within 1. A mismatch is reported and gives
// ERR_MISMATCHED_PI_DIG_RAMP_PARAMS; the scanner's errors are returned as they are.
err_code_t rr_check_pi_ramp(sys_info_t* si, const rr_ramp_info_t* ds);
