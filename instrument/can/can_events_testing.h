// Test-only control of the CAN events module: emptying its process-wide queues and decoder
// state between tests, and the guards, so a test can hold one or make its creation fail.
#pragma once

#include "platform/plat_event.h"

// Empties the four queues and puts the decoder state back to its start (no zoom code, zoom
// idle, ND wheel at rest).
void can_events_clear_for_tests();

// The guards in creation order: 0 the event guard, 1 the PDO queue's, 2 the EMCY queue's.
plat_event_t can_events_guard_for_tests(int which);
// Closes and forgets one guard, as if it could not be made at start.
void can_events_drop_guard_for_tests(int which);
// What makes a guard from its name (null: it cannot be made); null puts the platform's back.
using can_guard_maker_fn = plat_event_t (*)(const char* name);
void can_events_set_guard_maker_for_tests(can_guard_maker_fn maker);
