// Virtual time: which threads the clock waits for, and how simulations take part. In virtual
// time the clock stands still while any counted thread runs, any simulation holds it or a
// registered probe reports work ready; once none does, it moves to the earliest deadline of the
// waits and armed timers and ends that one wait (ties in the order the waits began), and so on.
//
// Counted: the thread that switched virtual time on, threads started with plat_thread_start,
// and threads that attach (a simulation's worker that works on the platform clock). A counted
// thread is blocked only inside a clocked wait of the platform (sleeps, event and timer waits,
// timed joins, the plat_sim_ waits below); anywhere else, a serial read included, it runs.
// Uncounted threads (a pty peer reading its end of a line, a child reaper in waitpid) never
// keep the clock still; a simulation on such a thread holds the clock, or registers a probe,
// while it has work ready now. Work due later is a clocked wait until its due time, never a hold.
//
// When every counted thread waits without a time-out, nothing is due and nothing holds the
// clock, the platform reports a virtual deadlock: one message on standard error naming the
// waits, a flag a test can read, and those waits end with PLAT_WAIT_FAILED and the last error
// PLAT_ERROR_POSSIBLE_DEADLOCK instead of hanging.
#pragma once

#include <cstdint>
#include <string>

// The calling thread counts from attach to its matching detach (calls nest).
void plat_vt_attach();
void plat_vt_detach();

// Holds keep the clock still from hold to the matching release, from any thread.
void plat_vt_hold();
void plat_vt_release();

// A probe answers true while its simulation has work ready now. Probes are asked under the
// event layer's lock: they read only their own atomics or a descriptor, and never call the
// platform. A simulation that finishes a piece of work calls plat_vt_kick, so the clock can
// move once nothing else runs. Removing a probe waits for a probe call in progress.
using plat_vt_probe_fn = bool (*)(void* context);
int plat_vt_add_probe(plat_vt_probe_fn probe, void* context);
void plat_vt_remove_probe(int id);
void plat_vt_kick();

// Virtual deadlocks since virtual time was last switched on, and the last report's text.
bool plat_vt_deadlocked();
std::string plat_vt_deadlock_report();

// Entries for simulations loaded at run time, which link nothing of the library: test
// programs export them, and a simulation finds them with dlsym (see sim/sim_clock.h).
extern "C" {
int plat_sim_virtual(void);
void plat_sim_attach(void);
void plat_sim_detach(void);
// A simulation's own thread that counts from its start: the creator calls starting before it
// makes the thread (not_started when that fails), so no waiter takes the system for idle
// before the thread runs; the thread calls enter first and ended last.
void plat_sim_thread_starting(void);
void plat_sim_thread_not_started(void);
void plat_sim_thread_enter(void);
void plat_sim_thread_ended(void);
void plat_sim_hold(void);
void plat_sim_release(void);
std::int64_t plat_sim_now_ns(void);  // the platform's monotonic clock
// Clocked waits: until the monotonic clock reads deadline_ns; and on a condition, an event of
// the platform (0 when it was set, -1 on time-out, -2 on failure).
void plat_sim_sleep_until(std::int64_t deadline_ns);
void* plat_sim_event_create(int manual_reset, int initially_set);
void plat_sim_event_set(void* event);
void plat_sim_event_reset(void* event);
int plat_sim_event_wait(void* event, std::int64_t timeout_ns);
void plat_sim_event_close(void* event);
}
