// Commands of the LORR and HESK instrument boards: the wand and its reports, the align/view and
// ring/spot optics changers, the light-level stability flag, the BRELT axis, the large-aperture
// PZT, the diffuser-disk check, the HESK camera shutter, and the readers of the boards'
// information messages. Unless said otherwise, a routine for a board of another type sends
// nothing and returns 0, and a failed read leaves its output as it was.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// ---- Wand and light level ------------------------------------------------------------------

err_code_t jw_write_wand(sys_info_t* sip, std::uint8_t value);
err_code_t jw_read_wandMotion(sys_info_t* sip, std::uint8_t* motion);
// Align/view mode of the optics (1 = view). LORR and HESK boards; *mode unchanged elsewhere.
err_code_t jw_av_mode(sys_info_t* sip, std::uint8_t* mode);
// LLC-stable flag byte.
err_code_t jw_llc_stable(sys_info_t* sip, std::uint8_t* stable);
err_code_t jw_lock_pos(sys_info_t* sip, std::uint8_t value);
err_code_t jw_video_pr(sys_info_t* sip);

// ---- Optics changers (LORR board) -------------------------------------------------------------

// Ring/spot position byte. LORR board with `ringSpot` set only; *out unchanged otherwise.
err_code_t jw_read_wandMode2(sys_info_t* sip, std::uint8_t* out);
// The changers and their moving reads need board software 13 or later (ERR_NOT_IMPLEMENTED,
// nothing sent). A target other than 0 or 1 is ERR_INVALID_PARAM. With `wait` the changer is
// polled every 250 ms until it stops; more than 500 polls is ERR_AV_TIMEOUT (ERR_RS_TIMEOUT for
// ring/spot). The ring/spot routines do nothing without `ringSpot`.
err_code_t jw_change_alignview(sys_info_t* sip, std::uint8_t target, int wait);
err_code_t jw_change_ringspot(sys_info_t* sip, std::uint8_t target, int wait);
err_code_t jw_read_avMoving(sys_info_t* sip, std::uint8_t* moving);
// *moving is set to 0 first.
err_code_t jw_read_rsMoving(sys_info_t* sip, std::uint8_t* moving);

// ---- BRELT axis (LORR board) ------------------------------------------------------------------

// A non-zero reply byte is ERR_BRELT_INIT.
err_code_t jw_brelt_init(sys_info_t* sip);
// Position and the two status bytes (status may be null).
err_code_t jw_brelt_pos(sys_info_t* sip, std::int32_t* position, std::uint8_t* status);
err_code_t jw_read_brelt(sys_info_t* sip, std::uint8_t* value);

// ---- Large-aperture PZT and diffuser disk (LORR board) -----------------------------------------

// Connection byte (non-zero = connected).
err_code_t jw_read_pzt3(sys_info_t* sip, std::uint8_t* connected);
// Clears the trip bits.
err_code_t jw_pzt3_reset(sys_info_t* sip);
// Trip bits: 1, 2, 4 = PZT #1, #2, #3 over current.
err_code_t jw_read_pzt3Status(sys_info_t* sip, std::uint8_t* trips);
// Power switch byte (non-zero = on).
err_code_t jw_read_pzt3PwrChk(sys_info_t* sip, std::uint8_t* on);
err_code_t jw_write_pzt3Ramp(sys_info_t* sip, std::uint16_t gain1, std::uint16_t gain2,
                             std::uint16_t gain3);
// Diffuser-disk voltage status (a board error code). Nothing on a JDX system either.
err_code_t jw_read_ddVoltChk(sys_info_t* sip, std::uint8_t* status);

// ---- HESK camera shutter
// -------------------------------------------------------------------------

// HESK camera shutter: the integration code of the shutter output, and the shutter state (1
// at power-on and while integrating, 0 at power-off and in live acquisition). Other boards,
// LORR too, send nothing and return 0.
err_code_t jw_write_shutterOutput(sys_info_t* sip, std::uint8_t code);
err_code_t jw_write_shutterState(sys_info_t* sip, std::uint8_t state);

// ---- Information messages --------------------------------------------------------------------

// One unsolicited message of a JW board. jw_read_info_event decodes 0x87 (kind 0), 0x9B (1)
// and 0x9D (2); jw_read_info_event2 decodes 0x81 (10) and 0x8B (11). A value the kind does not
// take hands back kind and value, then ERR_JW_RECV_FAILED; a message of the other routine's
// rows hands back its value, kind unchanged. A bad checksum is ERR_JW_RECV_FAILED.
err_code_t jw_read_info_event(sys_info_t* sip, int* kind, int* value);
err_code_t jw_read_info_event2(sys_info_t* sip, int* kind, int* value);
// The message's data byte; ERR_WRONG_INSTR_BOARD for a board that does not speak JW.
err_code_t jw_read_info_byte(sys_info_t* sip, std::uint8_t* value);
