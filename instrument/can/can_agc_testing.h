// Test-only control of the gain controller: holding a thread handle of the test's own, so code
// that behaves differently while the gain thread runs can be tested without the thread; and the
// thread's histogram pass on its own, for tests and the benchmark.
#pragma once

#include <cstdint>

#include "platform/plat_thread.h"

// The handle the controller holds from now on (null: none). The caller keeps ownership: it
// clears the handle again before it closes the thread.
void can_agc_hold_thread_for_tests(plat_thread_t thread);

// Clears `bins` counters and counts every pixel of `height` rows of `width` pixels of `bytes`
// (1 or 2, little-endian) each into bin min(value, bins - 1).
void can_agc_histogram(const std::uint8_t* const* rows, int width, int height, int bytes,
                       std::uint32_t* hist, int bins);
// The bin at which the count from the top bin down first reaches 100; 0 when it never does.
int can_agc_bright_bin(const std::uint32_t* hist, int bins);
