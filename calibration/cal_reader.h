// Calibration file reader: the statements of identity and boards, camera, light, light-level
// control, magnifications and PIFOC, and what a whole file must satisfy once it was read (the
// completeness checks, the light-level range defaults by board, the zoom and turret refusals).
// Private to calibration/; sb_readCal itself is declared in cal_syntax.h.
#pragma once

#include "calibration/cal_statements.h"
#include "calibration/sys_info.h"
#include "core/errors.h"

// The completeness checks of a file read without a message, in their order; the first that
// fails is reported and gives ERR_SB_CALFILE_INCOMPLETE (ERR_SB_CALFILE_INVALID for bad pixels
// given twice). Notices that do not fail the read are printed on the way. 0 when complete.
err_code_t sb_check_cal_complete(const sb_read_ctx_t* ctx);

// The light-level ranges a board gets when the file gave fewer than its LLC Range pairs
// (`llcRangeCount`, 0 to 2), and the ranges some systems always get.
void sb_set_llc_range_defaults(sys_info_t* sip, int llcRangeCount);

// Refuses a motorized zoom on a board that cannot drive one, and a motorized turret or zoom on
// a CAN system without its dual brush motor node; each refusal is reported and the field reset.
void sb_refuse_zoom_turret(sys_info_t* sip);
