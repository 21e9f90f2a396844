// Events: manual- and auto-reset events that threads wait on, alone or several at once, with
// time-outs measured on the platform clock; waitable timers; and a process-local registry of
// named events.
#pragma once

#include <cstddef>
#include <cstdint>

struct plat_event;
using plat_event_t = plat_event*;

// Time-out meaning "no time-out" for every wait of the platform layer.
inline constexpr std::int64_t PLAT_WAIT_FOREVER = -1;

// Results of a wait beside the index of the event that ended it (0 for a single event).
inline constexpr int PLAT_WAIT_TIMED_OUT = -1;
inline constexpr int PLAT_WAIT_FAILED = -2;

// A new unnamed event. A manual-reset event stays signalled until reset; an auto-reset event
// is reset by the one wait it ends. Null when memory runs out.
plat_event_t plat_event_create(bool manual_reset, bool initially_set);

// The named event, created with the given kind and state when no event of that name exists;
// otherwise the existing one (kind and state unchanged), *existed set and the last error
// PLAT_ERROR_ALREADY_EXISTS. The name lives until its last handle is closed.
// A null or empty name makes an unnamed event.
plat_event_t plat_event_create_named(const char* name, bool manual_reset, bool initially_set,
                                     bool* existed);
// The existing named event, or null with PLAT_ERROR_FILE_NOT_FOUND.
plat_event_t plat_event_open_named(const char* name);

// Each handle is closed once; the event goes when its last handle and last waiter are gone.
void plat_event_close(plat_event_t event);

bool plat_event_set(plat_event_t event);
bool plat_event_reset(plat_event_t event);

// Waits until the event is signalled (0) or timeout_ns has passed on the platform clock
// (PLAT_WAIT_TIMED_OUT); PLAT_WAIT_FAILED for a null event.
int plat_event_wait(plat_event_t event, std::int64_t timeout_ns);
// Waits until one of count events is signalled and answers its index; when several are, the
// lowest index wins and only that one is consumed if it is auto-reset.
int plat_event_wait_any(const plat_event_t* events, std::size_t count, std::int64_t timeout_ns);

// Waitable timers: an event that the clock signals at its due time, waited on alone or among
// events in one wait, manual- or auto-reset like any event, and closed with plat_event_close.
// Setting a timer makes it unsignalled and arms it to fire due_100ns units of 100 ns from now,
// then every period_ms milliseconds when that is above 0; cancelling disarms it and leaves its
// state alone. A set timer's due time is a deadline of the clock (see plat_vtime.h), also when
// its waiter waits without a time-out. False for a null handle, an event that is not a timer,
// or a negative due time or period.
plat_event_t plat_timer_create(bool manual_reset);
bool plat_timer_set(plat_event_t timer, std::int64_t due_100ns, std::int32_t period_ms);
bool plat_timer_cancel(plat_event_t timer);

// Virtual time's bookkeeping of platform threads (see plat_vtime.h), reported by plat_thread.
void plat_wait_thread_started();      // by the creator, before the new thread runs
void plat_wait_thread_not_started();  // by the creator, when the thread could not be made
void plat_wait_thread_enter();        // by the new thread, first
void plat_wait_thread_ended();        // by the thread itself, as its last act
