// Test-only control of the gain controller: holding a thread handle of the test's own, so code
// that behaves differently while the gain thread runs can be tested without the thread.
#pragma once

#include "platform/plat_thread.h"

// The handle the controller holds from now on (null: none). The caller keeps ownership: it
// clears the handle again before it closes the thread.
void can_agc_hold_thread_for_tests(plat_thread_t thread);
