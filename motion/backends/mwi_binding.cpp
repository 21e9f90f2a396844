// The motion wrapper library's entry-point table, empty until the library is loaded.
#include "motion/backends/mwi_binding.h"

mc_mwi_entry_points_t mc_mwi_entry_points{};
