// BREL serial controller family: the operations built so far. The line protocol and the
// controller operations come with their own modules; until then the family's fill leaves
// their slots answering as the defaults do.
#include "motion/backends/brel.h"

std::atomic<double> mc_pos_report_enable_time{0.0};

int mc_get_controller_type_brel() { return 1; }
int mc_get_num_axes_brel() { return 6; }
