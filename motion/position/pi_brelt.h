// The instrument-board DMI reader (position-instrument kind 1): the BRELT axis that the LORR
// board measures, initialised and read through the board's JW commands; the reader turns the
// board's answer into a signed count and a status (0 valid, 1 invalid, 2 flagged).
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

inline constexpr std::int32_t PI_BRELT_VALID = 0;
inline constexpr std::int32_t PI_BRELT_INVALID = 1;  // the board reports the reading invalid
inline constexpr std::int32_t PI_BRELT_FLAGGED = 2;  // the board flags the reading

// *status := 0. The board's BRELT init (ERR_BRELT_INIT when it refuses). A board other than
// LORR has no BRELT axis: ERR_WRONG_INSTR_BOARD, nothing sent.
err_code_t pi_brelt_init(sys_info_t* sip, std::int32_t* status);
// The board's count and status; ERR_WRONG_INSTR_BOARD off a LORR board, nothing sent. A failed
// read leaves *count as it was.
err_code_t pi_brelt_pos(sys_info_t* sip, std::int32_t* count, std::int32_t* status);

// The reader-table row of kind 1 (init and read).
struct pi_reading_t;
err_code_t pi_brelt_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_brelt_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                std::int32_t* status);
