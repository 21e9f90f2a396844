// Private to the JW board command modules: the one way a command goes to the board.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "calibration/sys_info.h"
#include "core/errors.h"

// Sends one request: `code`, then `args`, its length byte the request length of the code in
// the board's table, which must be that of these arguments (else "%s: %s takes a request of
// length %d, not %d" and ERR_INVALID_PARAM). Without `reply` an acknowledgement is wanted.
// With it a data reply is, and it must be as long as the table's reply length: the decoders
// read the data at fixed places, and a shorter reply would leave them reading what is left of
// the request in the frame buffer ("%s: short reply to %s: length %d, wanted %d",
// ERR_JW_RECV_FAILED). `reply` (JW_FRAME_SIZE bytes) is written only when the whole reply came.
// A record whose board has no such code is ERR_WRONG_INSTR_BOARD. Without a routine name the
// length refusal says nothing and the short-reply message has no name in front.
err_code_t jw_transact(sys_info_t* sip, const char* routine, std::uint8_t code,
                       std::initializer_list<std::uint8_t> args, std::uint8_t* reply);
