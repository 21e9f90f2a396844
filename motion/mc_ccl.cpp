// CAN closed loop. The amplifier and DMI set-up is not in this build yet: initialising an axis
// answers ERR_MC_NOT_AVAIL.
#include "motion/mc_ccl.h"

err_code_t mc_ccl_init(mc_info_t*, std::uint16_t) { return ERR_MC_NOT_AVAIL; }
