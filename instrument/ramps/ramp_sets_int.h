// Private to instrument/ramps: the steps of the ramp data set builder that its tests drive on
// their own, the configuration reader's seam, and the release of a system's table.
#pragma once

#include <string>

#include "core/errors.h"

struct sys_info_t;
struct rr_ramp_info_t;
struct rr_ramp_spec_t;

// Checks a ramp data file just read into `ds` against the system (board, type, sample clock,
// camera and update rates, PIFOC or PZT, fringes per frame) and corrects what may be corrected:
// the PIFOC or PZT number and a fringes-per-frame value of 0. Each failure is reported with the
// file's name and returned.
err_code_t rr_check_ramp_file(const sys_info_t* si, const char* name, rr_ramp_info_t* ds);

// Fills `ds` (which holds nothing) from an external-profile configuration entry: a ramp the PI
// digital scanner holds as its numbered ramp, so without samples. On failure *reason says why.
err_code_t rr_make_ext_profile(const sys_info_t* si, const rr_ramp_spec_t* entry,
                               rr_ramp_info_t* ds, std::string* reason);

// The configuration reader the builder calls: rr_read_ramp_cfg, unless a test put another in
// its place (null puts it back). The entries it hands over are freed with u_free_fn.
using rr_cfg_reader_fn = err_code_t (*)(const char* path, rr_ramp_spec_t** specs_out,
                                        int* count_out);
void rr_set_cfg_reader_for_test(rr_cfg_reader_fn reader);

// Frees the system's table and every data set's samples, and clears `ramps`, `nRamps` and
// `nPmiRamps`; a wave-monitor table that was the same table goes with it.
void rr_free_ramp_table(sys_info_t* si);
