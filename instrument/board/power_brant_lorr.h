// Power-on, power-off and supply checks of the instruments on BRANT and LORR boards (PRELL
// systems are LORR boards with a wave monitor), and the pieces every JW-board power-on shares.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.h"

struct sys_info_t;

// The opening of every JW-board power-on: the link closed if open, opened and drained; the
// board's power-up error; its identity against the calibration file; its software version into
// `boardSwVersion`.
err_code_t jw_power_on_open(sys_info_t* si);

// "Instrument on at %d %s" / "Instrument off at %d %s": seconds now and their calendar text.
void inst_print_on_time();
void inst_print_off_time();
// The calendar text of now as those lines print it, ending in its own new line (ctime's text,
// whatever the locale); the seconds in *seconds when given.
std::string inst_calendar_now(std::int64_t* seconds);

err_code_t brant_inst_on(sys_info_t* si);
err_code_t brant_inst_off(sys_info_t* si);
err_code_t brant_ps_test(sys_info_t* si, bool recover);
err_code_t brant_move_turret(sys_info_t* si, int position);

err_code_t lorr_inst_on(sys_info_t* si);
err_code_t lorr_inst_off(sys_info_t* si);
err_code_t lorr_ps_test(sys_info_t* si, bool large_ap, bool atten_check, bool recover);

err_code_t prell_inst_on(sys_info_t* si);
err_code_t prell_inst_off(sys_info_t* si);
err_code_t prell_ps_test(sys_info_t* si, bool atten_check);
