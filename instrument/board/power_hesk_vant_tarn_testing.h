// Test-only access to the process-wide state of the HESK, VANT and Tarn power routines.
#pragma once

// Forgets that a VANT instrument was on, as in a fresh process: the next power-on is not a
// reset.
void vant_reset_was_on_for_tests();
