// Binding of the live-display library, whose file name the acquisition settings file gives:
// its module handle and five entry points, loaded by qv_ld_init and cleared by qv_ld_free. The
// system calls none of them; they are there for the host while acquisition runs.
#pragma once

#include "core/errors.h"

extern "C" {
using SetLDNFringes_fn = int (*)(int fringes);
using SetLDPhaseRes_fn = int (*)(double resolution);
using SetLDVornScale_fn = int (*)(double scale);
using SetLDMinArea_fn = int (*)(int area);
using RunLDCommand_fn = int (*)(const char* command);
}

// The five entry points; null while the library is not loaded or did not bind.
extern SetLDNFringes_fn qv_ld_SetLDNFringes;
extern SetLDPhaseRes_fn qv_ld_SetLDPhaseRes;
extern SetLDVornScale_fn qv_ld_SetLDVornScale;
extern SetLDMinArea_fn qv_ld_SetLDMinArea;
extern RunLDCommand_fn qv_ld_RunLDCommand;

// Loads the library named by key "MODULE" of section "ACQDEVICE1" of QvAcq.ini (default
// "pulsaracq.dll") and resolves the five entry points. 0, or ERR_ACQ_INVALID_DLL when it
// cannot be loaded or an entry point is missing (the others are still stored; the library
// stays loaded until qv_ld_free). A library loaded before is freed first.
err_code_t qv_ld_init();
// Clears the five entry points and unloads the library when it is loaded. Returns 0.
err_code_t qv_ld_free();

// True while a live-display library is loaded.
bool qv_ld_loaded();
