// Private to the platform layer: what the clock and the event layer's virtual-time scheduler
// need of each other.
#pragma once

#include <cstdint>

// Clock side, called by the event layer under its lock.
void plat_clock_switch(bool on);          // freezes or unfreezes the readings
void plat_clock_bump_ns(std::int64_t ns);  // moves the virtual readings on, nothing else

// Event side.
void plat_vt_switched(bool on);  // counts or uncounts the switching thread, around the switch
void plat_vt_expire_due();       // ends the waits the clock has reached (explicit advance)
