// Automatic gain control of the ND-wheel CAN systems: a background thread that holds the light
// reaching the camera at its target by turning the ND wheel. Here so far the one question the
// node accessors ask of it: whether its thread is held.
#pragma once

// True while a gain-control thread handle is held (from its start until it is stopped, also
// after the thread has ended on its own).
bool can_agc_running();
