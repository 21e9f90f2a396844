// User zeros. The focus zero needs the position reads of the move layer, which is not in this
// build yet: it answers ERR_MC_NOT_AVAIL.
#include "motion/mc_zeros.h"

err_code_t mc_set_focus_zero(mc_info_t*) { return ERR_MC_NOT_AVAIL; }
