// JW ramp and PIFOC commands: the board commands that put scan ramps into the ramp slots of a
// JW board and manage them. Holds the slot list request and the slot delete.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// Bytes of a board's slot list: one ramp ID a slot, for the largest board (BRANT and VANT hold
// 12 slots, LORR and HESK 4).
inline constexpr int JW_RAMP_SLOT_LIST_SIZE = 12;
// A slot list entry of an empty slot.
inline constexpr std::uint8_t JW_RAMP_SLOT_EMPTY = 0xFF;

// The ramp ID held in each slot of the board. `list` (JW_RAMP_SLOT_LIST_SIZE bytes) is first
// set to JW_RAMP_SLOT_EMPTY, then the reply's data bytes go in from slot 0 on: 12 on BRANT and
// VANT boards, 4 on LORR and HESK boards. ERR_INVALID_PARAM without a list,
// ERR_WRONG_INSTR_BOARD for a board that does not speak JW, else the link's result.
err_code_t jw_ramp_request(sys_info_t* sip, std::uint8_t* list);

// Deletes the ramp held in a slot of the board. ERR_WRONG_INSTR_BOARD for a board that does
// not speak JW, else the link's result.
err_code_t jw_ramp_delete(sys_info_t* sip, std::uint8_t slot);
