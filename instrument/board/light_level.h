// Light-level control of the instrument's current light, whatever hardware carries it. For now
// it holds the two system predicates the wave-monitor ramp entries are chosen by; the light
// routines themselves join them here.
#pragma once

struct sys_info_t;  // calibration/sys_info.h

// A board is present (not None) and the system type is one with wave-monitor ramps: 19, 27,
// 30, 32 or 33. False without a record.
bool sys_has_wm_ramps(const sys_info_t* sysInfo);
// A board is present and the system type is 19 or 30: the wave monitor tunes the source
// itself and the system gets its own small ramp table. False without a record.
bool sys_has_wm_type30(const sys_info_t* sysInfo);
