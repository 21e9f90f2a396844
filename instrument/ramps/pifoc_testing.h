// Test helpers of the PIFOC support: the process-wide state put back as a new process has it,
// and the start-up times the log and the compensation-gain ranges count from.
#pragma once

// Settings back to their defaults, no start-up seen, no pending log line.
void brant_pifoc_reset_for_tests();
// u_seconds_now of the first and of the last PIFOC start-up of the process, 0 before the first.
double brant_pifoc_first_startup();
double brant_pifoc_last_startup();
