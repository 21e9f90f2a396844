// Test-only access to the Tarn register layer's process-wide state.
#pragma once

// Back to the state of a fresh process (driver handle dropped without a close).
void tarn_reset_for_tests();
int tarn_zoom_state_for_tests();
// The driver handle the layer holds (closed when it holds none).
long long tarn_handle_for_tests();
