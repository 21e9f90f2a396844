// Test seam of the dispatch table: a test family filled in place of the selected one.
#pragma once

#include "motion/mc_dispatch.h"

// Called by mc_select_controller with the table and the family chosen from the type text, in
// place of that family's fill; null restores the real fills.
using mc_family_fill_fn = void (*)(mc_dispatch_t* table, int family);
void mc_set_family_fill_for_test(mc_family_fill_fn fill);
