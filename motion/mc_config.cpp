// Motion configuration. The file reader and the wrapper library's axis query are not in this
// build yet: both answer ERR_MC_NOT_AVAIL, so a set-up that needs them fails cleanly.
#include "motion/mc_config.h"

err_code_t mc_config_from_file(mc_info_t*, const char*) { return ERR_MC_NOT_AVAIL; }
err_code_t mc_config_from_mwi(mc_info_t*) { return ERR_MC_NOT_AVAIL; }
