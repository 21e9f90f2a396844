// The ED2 encoder reader (position-instrument kind 7): the SEI bus driver library, loaded at
// run time and shared by the whole process (module, nine entry points, loaded flag), and the
// open, close, reset, zero and read of the encoder whose device number ends `posInstrDevice`.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// The driver library's Windows name.
inline constexpr const char* PI_USDED2_LIBRARY = "SEIDrv32.DLL";

// ---- The library ----
// Loads the library and resolves all nine entry points; kind 7 only (else ERR_INVALID_PARAM).
// A library that cannot be loaded, or lacks any entry point, is ERR_USDED2_UNABLE_TO_LOAD_LIB
// and is left unloaded with every pointer cleared.
err_code_t pi_usded2_load_library(sys_info_t* sip);
// ERR_USDED2_LIB_NOT_LOADED when not loaded.
err_code_t pi_usded2_free_library();
int pi_usded2_lib_loaded();

// ---- The encoder ----
// Loads the library unless loaded and initialises the bus for the device (mode 44). force 1:
// a bus that is up is reset first, and the bus is initialised in mode 4; a failed reset ends
// the open (ERR_POS_INSTR_COMM). Any failure closes the bus again. `handle` is left as it is.
err_code_t pi_usded2_open(sys_info_t* sip, std::uint8_t force);
// Closes the bus when loaded and of kind 7. Always 0.
err_code_t pi_usded2_close(sys_info_t* sip);
// The next three: ERR_USDED2_LIB_NOT_LOADED unloaded, 0 for a system of another kind (nothing
// done), ERR_POS_INSTR_COMM when the driver fails.
err_code_t pi_usded2_reset(sys_info_t* sip);
err_code_t pi_usded2_zero(sys_info_t* sip);
// *value is +inf unless the encoder answered; then its position, in millimetres.
err_code_t pi_usded2_pos(sys_info_t* sip, double* value);

// The reader-table row of kind 7 (open and read).
struct pi_reading_t;
err_code_t pi_usded2_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_usded2_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                 std::int32_t* status);
