// Test-only control of the event layer.
#pragma once

// Forgets every name of the named-event registry: events stay open for whoever holds them, and
// the next create of a name makes a new event. Between tests, so one test's leftovers never
// answer another's look-up.
void plat_event_forget_names_for_tests();
