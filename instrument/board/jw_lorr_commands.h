// Commands of the LORR and HESK instrument boards for the wand, the align/view and ring/spot
// optics, the large-aperture PZT and the HESK board's camera shutter. Routines for a board of another type send nothing and
// return 0.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// Align/view mode of the optics (1 = view). LORR and HESK boards; *mode unchanged elsewhere.
err_code_t jw_av_mode(sys_info_t* sip, std::uint8_t* mode);
// Ring/spot position byte. LORR board with `ringSpot` set only; *out unchanged otherwise.
err_code_t jw_read_wandMode2(sys_info_t* sip, std::uint8_t* out);

// HESK camera shutter: the integration code of the shutter output, and the shutter state (1
// at power-on and while integrating, 0 at power-off and in live acquisition). Other boards,
// LORR too, send nothing and return 0.
err_code_t jw_write_shutterOutput(sys_info_t* sip, std::uint8_t code);
err_code_t jw_write_shutterState(sys_info_t* sip, std::uint8_t state);
