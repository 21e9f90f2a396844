// QVX family: the operations built so far. The wrapper library binding, the axis operations,
// the connection, events and homing come with their own modules; until then the family's fill
// leaves their slots answering as the defaults do.
#include "motion/backends/qvx.h"

int mc_get_controller_type_qvx() { return 3; }
int mc_get_num_axes_qvx() { return 6; }

// The wrapper library keeps no controller input of its own to discard.
err_code_t mc_flush_comm_qvx(mc_info_t*) { return NO_ERROR; }
