// Simulated CANopen bridge library.
//
// Divisions, in order: the exported version record; the simulation's state and its helpers;
// the delivery thread that calls the library's handlers; SDO transfers; the control API for
// tests; the exported bridge entry points.
//
// One mutex guards all state, so transfers from several threads are serialised as the real
// library does. Handlers are always called without it, from the delivery thread only. Calls
// that must wait for a running handler (switching the handlers, dropping the registrations)
// wait on the platform clock, so a handler that itself waits on the clock does not stop it.

#include "sim/canbridge/sim_canbridge.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "platform/plat_version.h"
#include "sim/sim_clock.h"

// The library's version record, our stand-in for its version resource. Read by whoever looks
// the library up; changed only by tests, between calls into the library.
extern "C" {
plat_version_record_t qs_version_record = {PLAT_VERSION_SIGNATURE, 1u << 16, 0, "VornCANopen"};
}

namespace sim_can {
namespace {

// ---- State --------------------------------------------------------------------------------

struct fault_t {
  // Entries are used in queue order by take_fault. With after = 1 and count = 2 the first matching
  // call passes untouched, the next two answer result, and the entry is then gone.
  call which;
  int result;
  int count;
  int after;  // calls still to pass untouched before the first failing one
};

// Unlike fault_t this does not fail the call itself: transfer still returns CAN_RESULT_OK and
// hands the abort code over in the status record. Transfers that do not match leave count as it
// is.
struct sdo_fault_t {
  std::uint32_t abort_code;
  int count;
  sdo_match match;
};

// A node exists as soon as something indexes the map with its id, so define_object or
// set_node_hooks may come before add_node. add_node replaces setup alone and keeps polls, objects
// and hooks.
struct sim_node {
  node_t setup;
  int polls = 0;
  // The key order keeps the subindexes of one index next to each other, which check_transfer
  // relies on to tell an unknown index from an unknown subindex.
  std::map<std::uint32_t, object_t> objects;  // key: index << 8 | sub
  read_hook_t on_read;
  write_hook_t on_write;
};

// Carries no data on purpose: the number of waiting PDOs and the overrun flag are read when the
// notice is delivered, so they cover what arrived in the meantime.
struct pdo_notice {};
struct emcy_msg {
  int a, b;
  std::array<std::uint8_t, 12> bytes;
  std::uint8_t c;
};
using delivery = std::variant<pdo_notice, emcy_msg>;

// What a node does on its own at a due time on the platform clock.
struct timed_pdo {
  can_pdo_t pdo;
};
struct timed_value {
  std::uint8_t node;
  std::uint16_t index;
  std::uint8_t sub;
  std::vector<std::uint8_t> bytes;
};
using timed_change = std::variant<timed_pdo, emcy_msg, timed_value>;

// A condition on the state, waited for under its lock as a clocked wait of the platform: a
// thread waiting for the delivery thread then counts as blocked, and virtual time can move
// while a handler waits on the clock (for a due time, or for a thread that sleeps first).
// Without the platform's entries it is a plain condition variable.
class clocked_cond {
 public:
  // The choice between platform event and condition variable is made once, at construction, and
  // wait and notify_all both follow it. A manual-reset event is needed because one set has to wake
  // several waiters, which then each test their own condition.
  clocked_cond() {
    if (const sim_clock::entries_t* e = sim_clock::entries()) event_ = e->event_create(1, 0);
  }
  // Not copyable: two copies would share one event handle. No destructor closes the event either;
  // the object lives inside the state that S() never deletes.
  clocked_cond(const clocked_cond&) = delete;
  clocked_cond& operator=(const clocked_cond&) = delete;

  // With the state's lock held, after the change the waiters look for.
  void notify_all() {
    if (event_ != nullptr) {
      sim_clock::entries()->event_set(event_);
    } else {
      cv_.notify_all();
    }
  }

  // Returns with the lock held. On the platform event it can return while pred is still false,
  // after a reported virtual deadlock, so a caller must not take the condition as proven in that
  // case. The plain condition variable path returns only once pred holds.
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    if (event_ == nullptr) {
      cv_.wait(lk, pred);
      return;
    }
    const sim_clock::entries_t* e = sim_clock::entries();
    while (!pred()) {
      // Reset under the lock: a notify after this point comes after the change we wait for.
      e->event_reset(event_);
      // The lock must be free during the wait, since the delivery thread needs it to make the
      // change that pred looks for. An event set between this unlock and the wait stays set, so
      // that wake-up is kept.
      lk.unlock();
      int r = e->event_wait(event_, sim_clock::event::FOREVER);
      lk.lock();
      if (r == -2) return;  // a virtual deadlock was reported: give up rather than spin
    }
  }

 private:
  void* event_ = nullptr;  // manual-reset event of the platform
  std::condition_variable cv_;
};

struct state_t {
  std::mutex m;
  // The delivery thread has work or must stop: an event of the platform clock, so the thread
  // counts for virtual time while it delivers and waits on the clock for what is due later.
  sim_clock::event wake;
  // A handler returned, the outbox ran empty or the thread ended.
  clocked_cond idle;

  std::vector<bridge_t> bridges;
  int passes = 0;
  bool connected = false;
  std::uint32_t ip = 0;
  int connects = 0;
  std::uint8_t fw_major = 1, fw_minor = 0;
  config_t config;
  // Set by CAN_SetBridgeConfiguration and moved into config by the next successful CAN_Connect.
  // Until then CAN_GetBridgeConfiguration keeps answering the old values.
  std::optional<config_t> pending;
  int bridge_error = 0;
  int error_resets = 0;  // resets left before bridge_error clears; negative: never
  int resets = 0;
  std::int64_t restart_ns = 0;       // a reset or reconfiguration restarts the bridge for this
  std::int64_t restarted_at_ns = 0;  // the clock reading at which it answers again

  std::deque<fault_t> faults;
  std::deque<sdo_fault_t> sdo_faults;
  std::map<std::uint8_t, sim_node> nodes;

  std::vector<std::uint32_t> cob_ids;
  can_pdo_handler_t pdo_handler = nullptr;
  can_emcy_handler_t emcy_handler = nullptr;
  // PDOs waiting to be fetched with CAN_GetPDO. The handler receives just a count and the overrun
  // flag, so PDOs stay here until someone fetches them, the registrations are dropped, or the
  // bridge is reset.
  std::deque<can_pdo_t> inbox;
  int capacity = 64;
  bool overrun = false;
  // Counts PDOs that found no connection or no registration as well as old ones pushed out of a
  // full inbox. Only the second kind sets overrun.
  int dropped = 0;
  std::deque<delivery> outbox;
  std::multimap<std::int64_t, timed_change> timed;  // by due time, in the order given
  bool notice_queued = false;  // one PDO notice covers every PDO that came before it
  bool in_flight = false;      // a handler runs
  std::uint64_t handled = 0;   // handler calls that have returned
  std::thread worker;
  // Kept apart from worker because stop_worker moves the thread object out before joining it,
  // after which worker.get_id() would no longer name the thread.
  std::thread::id worker_id;
  bool stop = false;
  bool worker_done = false;  // the thread's loop has ended

  std::vector<call_entry> calls;
  std::vector<sdo_entry> sdo;
  // Misuse of the library, such as calls without a connection or bad arguments, is recorded here
  // as text for tests to read. Answers injected through fail_next and abort_next_sdo add nothing.
  std::vector<std::string> violations;
};

// Never destroyed: the delivery thread may still run while the process exits.
state_t& S() {
  static state_t* s = new state_t;
  return *s;
}

// Puts the index above the 8-bit subindex: index 0x1018 with subindex 4 becomes 0x101804. The
// widening before the shift keeps the upper index bits.
constexpr std::uint32_t key(std::uint16_t index, std::uint8_t sub) {
  return std::uint32_t{index} << 8 | sub;
}

// Text beyond 255 characters is cut off, because vsnprintf stops at the buffer's end and still
// terminates it. The attribute lets the compiler check arguments against the format.
__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Reads the word byte by byte in memory order, the inverse of ip_word, so the address prints in
// its usual order whatever the byte order of the machine.
std::string ip_text(std::uint32_t ip) {
  std::uint8_t b[4];
  std::memcpy(b, &ip, 4);
  return fmt("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Returns the result it was given, so that an entry point can log and answer in one return
// statement.
int log_call(state_t& s, call which, std::string text, int result) {
  s.calls.push_back({which, std::move(text), result});
  return result;
}

// The injected answer for this call, if one is waiting.
std::optional<int> take_fault(state_t& s, call which) {
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->which != which) continue;
    // A counted-down entry ends the search at once, so a later entry for the same call waits until
    // this one is used up. With two entries queued for CAN_Connect, the second starts after the
    // first has delivered all its failures.
    if (it->after > 0) {
      --it->after;
      return std::nullopt;
    }
    int result = it->result;
    if (--it->count <= 0) s.faults.erase(it);
    return result;
  }
  return std::nullopt;
}

// An unset field of the match fits anything, so an empty match hits the next transfer whatever it
// is. The first fitting entry in queue order wins, and it is removed once its count is used up.
std::optional<std::uint32_t> take_sdo_fault(state_t& s, std::uint8_t node, std::uint16_t index,
                                            std::uint8_t sub, bool write) {
  for (auto it = s.sdo_faults.begin(); it != s.sdo_faults.end(); ++it) {
    const sdo_match& m = it->match;
    if ((m.node && *m.node != node) || (m.index && *m.index != index) || (m.sub && *m.sub != sub) ||
        (m.write && *m.write != write)) {
      continue;
    }
    std::uint32_t code = it->abort_code;
    if (--it->count <= 0) s.sdo_faults.erase(it);
    return code;
  }
  return std::nullopt;
}

// Checks shared by every entry point after its fault: the connection.
bool refuse_unconnected(state_t& s, const char* name) {
  if (s.connected) return false;
  s.violations.push_back(fmt("%s while not connected", name));
  return true;
}

// Size in bytes of a fixed-size value. For a domain it is 0, meaning that the length is not fixed
// by the type; check_transfer then uses min_size and max_size.
int type_size(obj_type t) {
  switch (t) {
    case obj_type::u8:
    case obj_type::i8:
      return 1;
    case obj_type::u16:
    case obj_type::i16:
      return 2;
    case obj_type::u32:
    case obj_type::i32:
    case obj_type::f32:
      return 4;
    case obj_type::domain:
      return 0;
  }
  return 0;
}

// Objects hold their values little-endian, as they travel on the bus.
std::vector<std::uint8_t> le_bytes(std::uint64_t v, int size) {
  std::vector<std::uint8_t> out(size);
  for (int i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// The inverse of le_bytes. Bytes past the eighth are ignored so the shift stays below 64, and an
// empty span gives 0.
std::uint64_t le_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Turns raw bytes into a number for the range check. The narrowing casts restore the sign: the i8
// byte 0xFF is 255 as an unsigned word and becomes -1. A double holds every 32-bit integer
// exactly, so bounds compare without rounding.
double numeric(obj_type t, std::span<const std::uint8_t> bytes) {
  std::uint64_t v = le_value(bytes);
  switch (t) {
    case obj_type::u8:
    case obj_type::u16:
    case obj_type::u32:
      return static_cast<double>(v);
    case obj_type::i8:
      return static_cast<std::int8_t>(v);
    case obj_type::i16:
      return static_cast<std::int16_t>(v);
    case obj_type::i32:
      return static_cast<std::int32_t>(v);
    case obj_type::f32: {
      // The four bytes are the bit pattern of the float, so they are copied and not converted:
      // 0x3F800000 gives 1.0, where a cast would give a number above one billion.
      std::uint32_t w = static_cast<std::uint32_t>(v);
      float f;
      std::memcpy(&f, &w, 4);
      return f;
    }
    case obj_type::domain:
      return 0;
  }
  return 0;
}

object_t make_obj(std::uint16_t index, std::uint8_t sub, obj_type type, access acc,
                  std::uint64_t raw) {
  object_t o;
  o.index = index;
  o.sub = sub;
  o.type = type;
  o.acc = acc;
  o.value = le_bytes(raw, type_size(type));
  return o;
}

void apply_due(state_t& s);

// Applies due changes first, so a test reads the value valid at the current clock time. A size of
// 0 accepts any length; otherwise a different length throws like a missing object. The reference
// points into the map, so the caller must finish with it before giving up the lock.
const object_t& find_value(state_t& s, std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                           int size) {
  apply_due(s);
  auto n = s.nodes.find(node);
  if (n != s.nodes.end()) {
    auto o = n->second.objects.find(key(index, sub));
    if (o != n->second.objects.end() && (size == 0 || int(o->second.value.size()) == size)) {
      return o->second;
    }
  }
  // The inner fmt result is a temporary that lives until the whole expression ends, so its c_str()
  // is still valid while the outer fmt reads it.
  throw std::out_of_range(fmt("sim_can: node %u has no object 0x%04X sub %u%s", node, index, sub,
                              size ? fmt(" of %d bytes", size).c_str() : ""));
}

// Wakes the delivery thread for what was just queued.
void queue_delivery(state_t& s, delivery d) {
  s.outbox.push_back(std::move(d));
  s.wake.set();
}

// Needs the lock. The connection and the registration are judged on arrival, so a PDO registered
// later does not bring back one already dropped.
void take_in_pdo(state_t& s, const can_pdo_t& pdo) {
  if (!s.connected || std::find(s.cob_ids.begin(), s.cob_ids.end(), pdo.cobId) == s.cob_ids.end()) {
    ++s.dropped;
    return;
  }
  // The oldest PDO gives way to the newest. With capacity 2 and arrivals A, B, C the inbox ends as
  // B, C, dropped rises by one, and the next notice reports an overrun.
  if (int(s.inbox.size()) >= s.capacity) {
    s.inbox.pop_front();
    ++s.dropped;
    s.overrun = true;
  }
  s.inbox.push_back(pdo);
  // Without a handler no notice is queued and the PDO just waits; CAN_RegisterEvents announces it
  // when a handler is set.
  if (s.pdo_handler && !s.notice_queued) {
    s.notice_queued = true;
    queue_delivery(s, pdo_notice{});
  }
}

// Carries out every timed change whose due time the clock has reached, in due order. Every
// entry point and the delivery thread call it, so a change is seen at the first look after
// its time.
void apply_due(state_t& s) {
  std::int64_t now = sim_clock::now_ns();
  while (!s.timed.empty() && s.timed.begin()->first <= now) {
    // Moved out before the entry is erased, because the work below still needs the contents.
    // Entries with equal due times come out in the order they were added.
    timed_change c = std::move(s.timed.begin()->second);
    s.timed.erase(s.timed.begin());
    if (auto* p = std::get_if<timed_pdo>(&c)) {
      take_in_pdo(s, p->pdo);
    } else if (auto* e = std::get_if<emcy_msg>(&c)) {
      // Whether there is a connection and a handler is decided at the due time, not when the test
      // scheduled the message. If either is lacking, the message vanishes without being counted.
      if (s.connected && s.emcy_handler) queue_delivery(s, *e);
    } else {
      auto& v = std::get<timed_value>(c);
      s.nodes[v.node].objects[key(v.index, v.sub)].value = std::move(v.bytes);
    }
  }
}

// ---- Delivery thread ----------------------------------------------------------------------

void worker_loop() {
  state_t& s = S();
  std::unique_lock lk(s.m);
  for (;;) {
    apply_due(s);
    while (!s.stop && s.outbox.empty()) {
      // A clocked wait: without limit, or until the next timed change is due.
      std::int64_t timeout = sim_clock::event::FOREVER;
      // A due time may pass between apply_due and this clock reading, so the difference is clamped
      // to 0 to avoid a negative time-out. With a change due at 5000000 ns and the clock at
      // 3000000 ns the wait is 2 ms.
      if (!s.timed.empty()) timeout = std::max<std::int64_t>(0, s.timed.begin()->first - sim_clock::now_ns());
      lk.unlock();
      s.wake.wait(timeout);
      lk.lock();
      apply_due(s);
    }
    if (s.stop) break;
    delivery d = std::move(s.outbox.front());
    s.outbox.pop_front();
    // Set before the lock is released for the handler, so that wait_handler_returned and
    // wait_delivered see a delivery in progress although the outbox may already be empty.
    s.in_flight = true;
    if (std::holds_alternative<pdo_notice>(d)) {
      // Cleared before the handler runs: a PDO that arrives while it is running queues a new
      // notice. Clearing it afterwards would leave such a PDO unannounced.
      s.notice_queued = false;
      int count = int(s.inbox.size());
      int overrun = s.overrun ? 1 : 0;
      s.overrun = false;
      // The pointer is copied under the lock, since another thread may replace the handler once
      // the lock is free. That thread then waits in wait_handler_returned for this call to end.
      can_pdo_handler_t h = s.pdo_handler;
      lk.unlock();
      // The inbox may have been emptied since the notice was queued, by CAN_GetPDO or a bridge
      // reset for example. The handler is then not called at all, so it never sees a count of 0.
      if (h && count > 0) h(count, overrun);
      lk.lock();
    } else {
      const emcy_msg& e = std::get<emcy_msg>(d);
      can_emcy_handler_t h = s.emcy_handler;
      lk.unlock();
      if (h) h(e.a, e.b, e.bytes.data(), e.c);
      lk.lock();
    }
    s.in_flight = false;
    // Counted even when no handler was called, because waiters compare this number to learn that
    // the delivery they saw is over.
    ++s.handled;
    s.idle.notify_all();
  }
  s.in_flight = false;
  s.worker_done = true;
  s.idle.notify_all();
}

bool on_worker(const state_t& s) { return std::this_thread::get_id() == s.worker_id; }

// Returns once the handler running now (if any) has returned. From inside a handler it does
// not wait: the handler is the caller.
void wait_handler_returned(std::unique_lock<std::mutex>& lk) {
  state_t& s = S();
  if (!s.in_flight || on_worker(s)) return;
  // Waiting for in_flight to become false would not be enough: the thread can start its next
  // delivery before the waiter gets the lock. If handled was 7 on entry, 8 proves that the awaited
  // handler is done whatever runs now.
  std::uint64_t running = s.handled;
  s.idle.wait(lk, [&] { return s.handled != running || !s.in_flight; });
}

// Stops and joins the delivery thread; the lock is released while waiting. From the delivery
// thread itself (a handler switching events off) it only asks the thread to end.
void stop_worker(std::unique_lock<std::mutex>& lk) {
  state_t& s = S();
  // Stays set after a stop, also when no thread was running. start_worker and reset clear it.
  s.stop = true;
  s.wake.set();
  if (!s.worker.joinable() || on_worker(s)) return;
  // The end of the loop is waited for on the clock; the join after it is immediate.
  s.idle.wait(lk, [&] { return s.worker_done; });
  // Moved out under the lock, so others see that no joinable thread is left while the lock is free
  // for the join.
  std::thread t = std::move(s.worker);
  lk.unlock();
  t.join();
  lk.lock();
  // Cleared after the join, when the thread can no longer take from it. A later start must not
  // deliver notices meant for the old handlers, and a stale notice_queued would suppress new ones.
  s.outbox.clear();
  s.notice_queued = false;
}

// Does nothing if a thread is already running and not asked to stop. In the other cases it may
// release the lock for a while, so callers must re-read state they looked at before the call.
void start_worker(std::unique_lock<std::mutex>& lk) {
  state_t& s = S();
  if (s.worker.joinable() && on_worker(s)) {
    // A handler that switched events off and on again: its thread simply goes on.
    s.stop = false;
    return;
  }
  if (s.worker.joinable() && !s.stop) return;
  if (s.worker.joinable()) {  // ended from its own handler: collect it first
    s.idle.wait(lk, [&] { return s.worker_done; });
    std::thread t = std::move(s.worker);
    lk.unlock();
    t.join();
    lk.lock();
  }
  s.stop = false;
  s.worker_done = false;
  if (sim_clock::missing()) {
    s.violations.push_back("the program exports no platform clock entries: the delivery thread "
                           "runs outside virtual time");
  }
  // worker_loop begins by taking the lock that the caller holds, so worker_id is in place before
  // any handler can run and on_worker be asked.
  s.worker = sim_clock::start_thread(worker_loop);
  s.worker_id = s.worker.get_id();
}

// ---- SDO transfers ------------------------------------------------------------------------

enum class dir { read, write };

// The abort code a node answers for this transfer before any value moves; 0 when it goes on.
std::uint32_t check_transfer(sim_node& n, std::uint16_t index, std::uint8_t sub, dir d, int count,
                             std::span<const std::uint8_t> data, object_t** found) {
  auto it = n.objects.find(key(index, sub));
  if (it == n.objects.end()) {
    // The first key not below subindex 0 belongs to this index if the index has any subindex at
    // all. With 0x1018 sub 1 to 4 defined, asking for sub 9 finds 0x101801 here and answers the
    // missing subindex, not the missing object.
    auto lo = n.objects.lower_bound(key(index, 0));
    bool index_known = lo != n.objects.end() && lo->second.index == index;
    return index_known ? ABORT_NO_SUBINDEX : ABORT_NO_OBJECT;
  }
  object_t& o = it->second;
  *found = &o;
  if (d == dir::read && o.acc == access::wo) return ABORT_READ_WRITE_ONLY;
  if (d == dir::write && o.acc == access::ro) return ABORT_WRITE_READ_ONLY;
  if (o.type == obj_type::domain) {
    // For a domain the caller's buffer length is checked against the object's limits first. A read
    // must also have room for the whole current value, while a longer buffer is accepted and
    // padded by transfer.
    if (count > o.max_size) return ABORT_LENGTH_HIGH;
    if (count < o.min_size) return ABORT_LENGTH_LOW;
    if (d == dir::read && count < int(o.value.size())) return ABORT_LENGTH_HIGH;
    return 0;
  }
  int size = type_size(o.type);
  if (d == dir::read) return count == size ? 0 : ABORT_LENGTH;
  // A u16 written with 4 bytes is too long and with 1 byte too short, whereas a read of a wrong
  // length gets the one general length code. The value is decoded below only when its length fits
  // the type.
  if (count > size) return ABORT_LENGTH_HIGH;
  if (count < size) return ABORT_LENGTH_LOW;
  double v = numeric(o.type, data);
  // Both bounds are inclusive, and an unset bound does not limit.
  if ((o.min && v < *o.min) || (o.max && v > *o.max)) return ABORT_RANGE;
  return 0;
}

// Checks run in a fixed order: injected result, connection, arguments, injected abort, node,
// object, then the hook. An injected abort therefore works even for a node that does not exist. An
// abort still returns CAN_RESULT_OK, so callers must look at the status record as well.
int transfer(std::uint8_t node, std::uint16_t index, std::uint8_t sub, void* rbuf, const void* wbuf,
             int count, can_sdo_status_t* status, dir d) {
  state_t& s = S();
  std::unique_lock lk(s.m);
  const bool write = d == dir::write;
  const char* name = write ? "CAN_SDOWrite" : "CAN_SDORead";
  apply_due(s);
  sdo_entry e{node, index, sub, write, count, {}, 0, 0, 0};
  // Each way out goes through this, so one sdo_entry and one call entry are logged per transfer,
  // refused ones included. The results that end before a status is written leave the caller's
  // record untouched.
  auto finish = [&](int result) {
    e.result = result;
    s.sdo.push_back(e);
    return log_call(s, write ? call::sdo_write : call::sdo_read,
                    fmt("%s(%u, 0x%04X, %u, %d)", name, node, index, sub, count), result);
  };
  if (auto f = take_fault(s, write ? call::sdo_write : call::sdo_read)) return finish(*f);
  if (refuse_unconnected(s, name)) return finish(CAN_RESULT_NOT_CONNECTED);
  const void* buf = write ? wbuf : rbuf;
  // A null buffer is accepted with a count of 0, as nothing is copied then. The negative count is
  // caught before it is turned into a size below.
  if (!status || (count > 0 && !buf) || count < 0) {
    s.violations.push_back(
        fmt("%s(%u, 0x%04X, %u): bad arguments (count %d)", name, node, index, sub, count));
    return finish(CAN_RESULT_ERROR);
  }
  std::span<const std::uint8_t> data;
  if (write) data = {static_cast<const std::uint8_t*>(wbuf), std::size_t(count)};
  // Stored before the abort checks, so the log shows what a refused write tried to send. A read
  // logs its bytes only when it succeeds.
  if (write) e.bytes.assign(data.begin(), data.end());
  auto aborted = [&](std::uint32_t code, bool violation) {
    status->result = SDO_RESULT_ABORTED;
    status->abortCode = code;
    e.sdo_result = SDO_RESULT_ABORTED;
    e.abort_code = code;
    if (violation) {
      s.violations.push_back(
          fmt("%s(%u, 0x%04X, %u, %d): abort %08X", name, node, index, sub, count, code));
    }
    return finish(CAN_RESULT_OK);
  };
  if (auto code = take_sdo_fault(s, node, index, sub, write)) return aborted(*code, false);
  auto n = s.nodes.find(node);
  if (n == s.nodes.end()) return aborted(ABORT_TIMEOUT, true);
  sim_node& sn = n->second;
  node_ctx ctx(node);
  object_t* o = nullptr;
  if (std::uint32_t code = check_transfer(sn, index, sub, d, count, data, &o)) {
    return aborted(code, true);
  }
  if (write) {
    // The new value is stored before the hook runs so that the hook sees it through its context;
    // the copy allows it to be put back if the hook answers an abort code.
    std::vector<std::uint8_t> old = o->value;
    o->value.assign(data.begin(), data.end());
    if (sn.on_write) {
      // The hook runs while the lock is held, and the mutex is not recursive. A hook that calls
      // the control API or a bridge function would block on itself; it has to go through ctx.
      if (std::uint32_t code = sn.on_write(ctx, index, sub, data)) {
        // The hook may have reshaped the dictionary; look the object up again.
        auto again = sn.objects.find(key(index, sub));
        if (again != sn.objects.end()) again->second.value = std::move(old);
        return aborted(code, false);
      }
    }
  } else {
    // The hook runs before the value is taken, so it can compute or refresh what this very read
    // returns. It may also remove the object, hence the second lookup.
    if (sn.on_read) {
      if (std::uint32_t code = sn.on_read(ctx, index, sub)) return aborted(code, false);
      auto again = sn.objects.find(key(index, sub));
      if (again == sn.objects.end()) return aborted(ABORT_NO_OBJECT, true);
      o = &again->second;
    }
    if (count > 0) {
      auto* out = static_cast<std::uint8_t*>(rbuf);
      // Clears the whole buffer so that a shorter value is padded: a 3-byte domain read with count
      // 8 gives the 3 bytes and 5 zeros. The copy is limited to count because the hook may have
      // made the value longer after the length check.
      std::memset(out, 0, std::size_t(count));
      // An empty value has no data pointer to copy from.
      if (!o->value.empty()) {
        std::memcpy(out, o->value.data(), std::min(o->value.size(), std::size_t(count)));
      }
      e.bytes.assign(out, out + count);
    }
  }
  status->result = CAN_SDO_RESULT_DONE;
  status->abortCode = 0;
  e.sdo_result = CAN_SDO_RESULT_DONE;
  return finish(CAN_RESULT_OK);
}

}  // namespace

// ---- Control API --------------------------------------------------------------------------

const char* call_name(call which) {
  switch (which) {
    case call::enumerate_bridges:
      return "CAN_EnumerateBridges";
    case call::connect:
      return "CAN_Connect";
    case call::disconnect:
      return "CAN_Disconnect";
    case call::get_firmware_version:
      return "CAN_GetFirmwareVersion";
    case call::get_bridge_configuration:
      return "CAN_GetBridgeConfiguration";
    case call::set_bridge_configuration:
      return "CAN_SetBridgeConfiguration";
    case call::get_last_bridge_error:
      return "CAN_GetLastBridgeError";
    case call::reset_bridge:
      return "CAN_ResetBridge";
    case call::enumerate_nodes:
      return "CAN_EnumerateNodes";
    case call::find_node:
      return "CAN_FindNode";
    case call::get_node_state:
      return "CAN_GetNodeState";
    case call::sdo_read:
      return "CAN_SDORead";
    case call::sdo_write:
      return "CAN_SDOWrite";
    case call::register_pdo:
      return "CAN_RegisterPDO";
    case call::get_pdo:
      return "CAN_GetPDO";
    case call::unregister_pdos:
      return "CAN_UnregisterPDOs";
    case call::register_events:
      return "CAN_RegisterEvents";
  }
  return "?";
}

// Returns the simulation to its starting state between tests. The delivery thread is stopped
// first, since it would otherwise go on using the state while it is cleared. Call it from outside
// the handlers: a handler would be waiting for its own thread.
void reset() {
  state_t& s = S();
  std::unique_lock lk(s.m);
  stop_worker(lk);
  if (s.worker.joinable()) {  // asked to end from its own handler earlier
    s.idle.wait(lk, [&] { return s.worker_done; });
    std::thread t = std::move(s.worker);
    lk.unlock();
    t.join();
    lk.lock();
  }
  s.stop = false;
  s.worker_done = false;
  s.worker_id = {};
  s.bridges.clear();
  s.passes = 0;
  s.connected = false;
  s.ip = 0;
  s.connects = 0;
  s.fw_major = 1;
  s.fw_minor = 0;
  s.config = {};
  s.pending.reset();
  s.bridge_error = 0;
  s.error_resets = 0;
  s.resets = 0;
  s.restart_ns = 0;
  s.restarted_at_ns = 0;
  s.faults.clear();
  s.sdo_faults.clear();
  s.nodes.clear();
  // Indexing creates the bridge's own node with default settings. It is the one node that
  // remove_node refuses to erase.
  s.nodes[BRIDGE_NODE];
  s.cob_ids.clear();
  s.pdo_handler = nullptr;
  s.emcy_handler = nullptr;
  s.inbox.clear();
  s.capacity = 64;
  s.overrun = false;
  s.dropped = 0;
  s.outbox.clear();
  s.timed.clear();
  s.notice_queued = false;
  s.in_flight = false;
  s.handled = 0;
  // Takes no lock itself, so it can be called with the lock held here.
  set_version(1, 0, 0, 0);
  s.calls.clear();
  s.sdo.clear();
  s.violations.clear();
}

void add_bridge(const bridge_t& bridge) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.bridges.push_back(bridge);
}

// Copies the bytes in memory order, giving the same word layout that CAN_Connect compares with and
// ip_text prints.
std::uint32_t ip_word(const std::array<std::uint8_t, 4>& ip) {
  std::uint32_t w;
  std::memcpy(&w, ip.data(), 4);
  return w;
}

int enumeration_passes() {
  std::lock_guard lk(S().m);
  return S().passes;
}

bool connected() {
  std::lock_guard lk(S().m);
  return S().connected;
}

std::uint32_t connected_ip() {
  std::lock_guard lk(S().m);
  return S().ip;
}

int connect_count() {
  std::lock_guard lk(S().m);
  return S().connects;
}

// Sets up a connection without going through CAN_Connect: no bridge has to be known, connects is
// not raised and a pending configuration stays pending.
void set_connected(std::uint32_t ip) {
  std::lock_guard lk(S().m);
  S().connected = true;
  S().ip = ip;
}

void set_firmware(std::uint8_t major, std::uint8_t minor) {
  std::lock_guard lk(S().m);
  S().fw_major = major;
  S().fw_minor = minor;
}

// Also drops a pending configuration; otherwise the next successful CAN_Connect would overwrite
// the one given here.
void set_configuration(config_t config) {
  std::lock_guard lk(S().m);
  S().config = config;
  S().pending.reset();
}

config_t configuration() {
  std::lock_guard lk(S().m);
  return S().config;
}

std::optional<config_t> pending_configuration() {
  std::lock_guard lk(S().m);
  return S().pending;
}

// With resets = 2 the error is reported until the second successful CAN_ResetBridge. With 0 it is
// never reported, and with a negative number resets do not clear it.
void set_bridge_error(int error, int resets) {
  std::lock_guard lk(S().m);
  S().bridge_error = error;
  S().error_resets = resets;
}

int reset_count() {
  std::lock_guard lk(S().m);
  return S().resets;
}

// Applies to restarts that begin later; one already running keeps its end time. A negative value
// counts as 0.
void set_restart_ms(int ms) {
  std::lock_guard lk(S().m);
  S().restart_ns = std::int64_t{std::max(ms, 0)} * 1000000;
}

// A count of 0 or less adds nothing, since take_fault would otherwise still answer such an entry
// once. A negative after counts as 0.
void fail_next(call which, int result, int count, int after) {
  std::lock_guard lk(S().m);
  if (count > 0) S().faults.push_back({which, result, count, std::max(0, after)});
}

void abort_next_sdo(std::uint32_t abort_code, int count, sdo_match match) {
  std::lock_guard lk(S().m);
  if (count > 0) S().sdo_faults.push_back({abort_code, count, match});
}

void add_node(std::uint8_t id, const node_t& node) {
  std::lock_guard lk(S().m);
  S().nodes[id].setup = node;
}

void remove_node(std::uint8_t id) {
  std::lock_guard lk(S().m);
  if (id != BRIDGE_NODE) S().nodes.erase(id);
}

int node_state_polls(std::uint8_t id) {
  std::lock_guard lk(S().m);
  auto it = S().nodes.find(id);
  return it == S().nodes.end() ? 0 : it->second.polls;
}

object_t obj_u8(std::uint16_t index, std::uint8_t sub, access acc, std::uint8_t value) {
  return make_obj(index, sub, obj_type::u8, acc, value);
}
// The casts through the unsigned type of the same width keep the raw word to the object's own
// bytes: -2 becomes 0xFE, not a sign-extended 64-bit value. obj_i16 and obj_i32 do the same.
object_t obj_i8(std::uint16_t index, std::uint8_t sub, access acc, std::int8_t value) {
  return make_obj(index, sub, obj_type::i8, acc, static_cast<std::uint8_t>(value));
}
object_t obj_u16(std::uint16_t index, std::uint8_t sub, access acc, std::uint16_t value) {
  return make_obj(index, sub, obj_type::u16, acc, value);
}
object_t obj_i16(std::uint16_t index, std::uint8_t sub, access acc, std::int16_t value) {
  return make_obj(index, sub, obj_type::i16, acc, static_cast<std::uint16_t>(value));
}
object_t obj_u32(std::uint16_t index, std::uint8_t sub, access acc, std::uint32_t value) {
  return make_obj(index, sub, obj_type::u32, acc, value);
}
object_t obj_i32(std::uint16_t index, std::uint8_t sub, access acc, std::int32_t value) {
  return make_obj(index, sub, obj_type::i32, acc, static_cast<std::uint32_t>(value));
}
// Stores the bit pattern, not the rounded number: 1.0 becomes 0x3F800000 and is held as 00 00 80
// 3F.
object_t obj_f32(std::uint16_t index, std::uint8_t sub, access acc, float value) {
  std::uint32_t w;
  std::memcpy(&w, &value, 4);
  return make_obj(index, sub, obj_type::f32, acc, w);
}
// make_obj leaves the value empty for this type, so the given bytes are put in afterwards. The
// limits are not applied to this first value; they apply to transfers.
object_t obj_domain(std::uint16_t index, std::uint8_t sub, access acc, int min_size, int max_size,
                    std::vector<std::uint8_t> value) {
  object_t o = make_obj(index, sub, obj_type::domain, acc, 0);
  o.min_size = min_size;
  o.max_size = max_size;
  o.value = std::move(value);
  return o;
}

// Replaces an existing object with the same index and subindex, its value, access and limits
// included, and creates the node if it is new.
void define_object(std::uint8_t node, const object_t& object) {
  std::lock_guard lk(S().m);
  S().nodes[node].objects[key(object.index, object.sub)] = object;
}

// Builds the standard CANopen identity object, where subindex 0 holds the highest subindex, 4.
// Each define_object locks on its own, so this function must not hold the lock, and a transfer may
// run between two of the entries.
void define_identity(std::uint8_t node, std::uint32_t vendor, std::uint32_t product,
                     std::uint32_t revision, std::uint32_t serial) {
  define_object(node, obj_u8(0x1018, 0, access::ro, 4));
  define_object(node, obj_u32(0x1018, 1, access::ro, vendor));
  define_object(node, obj_u32(0x1018, 2, access::ro, product));
  define_object(node, obj_u32(0x1018, 3, access::ro, revision));
  define_object(node, obj_u32(0x1018, 4, access::ro, serial));
}

void send_pdo_at(std::int64_t due_ns, std::uint32_t cob_id, std::array<std::uint8_t, 8> data,
                 std::uint32_t word1, std::uint32_t word2) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  can_pdo_t pdo{cob_id, word1, word2, {}};
  std::memcpy(pdo.data, data.data(), 8);
  s.timed.emplace(due_ns, timed_pdo{pdo});
  // The thread may be waiting without limit or for a later due time, so it has to wake up and work
  // out its time-out again.
  s.wake.set();
}

void send_emcy_at(std::int64_t due_ns, int a, int b, std::array<std::uint8_t, 12> bytes,
                  std::uint8_t c) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.timed.emplace(due_ns, emcy_msg{a, b, bytes, c});
  s.wake.set();
}

// Does not wake the delivery thread, as no handler is told about a value. The change is made at
// the next look at the state that calls apply_due.
void set_value_at(std::int64_t due_ns, std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                  std::vector<std::uint8_t> bytes) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  s.timed.emplace(due_ns, timed_value{node, index, sub, std::move(bytes)});
}

// Applies what is due before counting, so the answer covers changes still in the future.
int timed_changes() {
  std::lock_guard lk(S().m);
  apply_due(S());
  return int(S().timed.size());
}

std::vector<std::uint8_t> value(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  std::lock_guard lk(S().m);
  return find_value(S(), node, index, sub, 0).value;
}

// Requires the stored value to be exactly one byte long; the 16-bit and 32-bit readers likewise
// insist on 2 and 4. A wrong length throws out_of_range instead of giving a cut-off number.
std::uint8_t value_u8(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  std::lock_guard lk(S().m);
  return static_cast<std::uint8_t>(le_value(find_value(S(), node, index, sub, 1).value));
}

std::uint16_t value_u16(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  std::lock_guard lk(S().m);
  return static_cast<std::uint16_t>(le_value(find_value(S(), node, index, sub, 2).value));
}

std::uint32_t value_u32(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  std::lock_guard lk(S().m);
  return static_cast<std::uint32_t>(le_value(find_value(S(), node, index, sub, 4).value));
}

// Takes no lock because value_u32 does, and locking the mutex twice in one thread would hang.
// value_f32 works the same way, reading the word as a bit pattern.
std::int32_t value_i32(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  return static_cast<std::int32_t>(value_u32(node, index, sub));
}

float value_f32(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  std::uint32_t w = value_u32(node, index, sub);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// Writes past the rules of a transfer: access, length and range are not checked and no hook runs.
// An unknown node or object throws, so a mistyped index in a test does not go unnoticed.
void set_value(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
               std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(S().m);
  auto& nodes = S().nodes;
  auto n = nodes.find(node);
  if (n == nodes.end()) throw std::out_of_range(fmt("sim_can: no node %u", node));
  auto o = n->second.objects.find(key(index, sub));
  if (o == n->second.objects.end()) {
    throw std::out_of_range(fmt("sim_can: node %u has no object 0x%04X sub %u", node, index, sub));
  }
  o->second.value = std::move(bytes);
}

void set_u32(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t v) {
  set_value(node, index, sub, le_bytes(v, 4));
}

// Hooks run with the lock held, so the context reaches the state directly.
std::vector<std::uint8_t>* node_ctx::bytes(std::uint16_t index, std::uint8_t sub) {
  auto n = S().nodes.find(node_);
  if (n == S().nodes.end()) return nullptr;
  auto o = n->second.objects.find(key(index, sub));
  return o == n->second.objects.end() ? nullptr : &o->second.value;
}

// A missing object reads as 0, and the setters below ignore one, so a hook that must tell the
// difference has to ask bytes.
std::uint32_t node_ctx::u32(std::uint16_t index, std::uint8_t sub) {
  auto* b = bytes(index, sub);
  return b ? static_cast<std::uint32_t>(le_value(*b)) : 0;
}

void node_ctx::set_u32(std::uint16_t index, std::uint8_t sub, std::uint32_t v) {
  if (auto* b = bytes(index, sub)) *b = le_bytes(v, 4);
}

// Replaces the whole value with a single byte, whatever the object's type. A later SDO read of a
// wider type would find a value shorter than its declared size and pad it with zeros.
void node_ctx::set_u8(std::uint16_t index, std::uint8_t sub, std::uint8_t v) {
  if (auto* b = bytes(index, sub)) *b = le_bytes(v, 1);
}

// The handler does not run inside the hook: the PDO is queued, and the delivery thread can take it
// only after the transfer has released the lock.
void node_ctx::send_pdo(std::uint32_t cob_id, std::array<std::uint8_t, 8> data) {
  can_pdo_t pdo{cob_id, 0, 0, {}};
  std::memcpy(pdo.data, data.data(), 8);
  take_in_pdo(S(), pdo);
}

void node_ctx::send_emcy(int a, int b, std::array<std::uint8_t, 12> bytes, std::uint8_t c) {
  state_t& s = S();
  if (s.connected && s.emcy_handler) queue_delivery(s, emcy_msg{a, b, bytes, c});
}

void node_ctx::violation(std::string text) { S().violations.push_back(std::move(text)); }

void remove_object(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
  std::lock_guard lk(S().m);
  auto it = S().nodes.find(node);
  if (it != S().nodes.end()) it->second.objects.erase(key(index, sub));
}

// Creates the node if needed. Taking the lock also means that hooks are not swapped while a
// transfer is running one; passing an empty function removes a hook.
void set_node_hooks(std::uint8_t node, read_hook_t on_read, write_hook_t on_write) {
  std::lock_guard lk(S().m);
  auto& n = S().nodes[node];
  n.on_read = std::move(on_read);
  n.on_write = std::move(on_write);
}

std::vector<std::uint32_t> registered_cob_ids() {
  std::lock_guard lk(S().m);
  return S().cob_ids;
}

bool events_registered() {
  std::lock_guard lk(S().m);
  return S().pdo_handler || S().emcy_handler;
}

void send_pdo(std::uint32_t cob_id, std::array<std::uint8_t, 8> data, std::uint32_t word1,
              std::uint32_t word2) {
  std::lock_guard lk(S().m);
  can_pdo_t pdo{cob_id, word1, word2, {}};
  std::memcpy(pdo.data, data.data(), 8);
  take_in_pdo(S(), pdo);
}

void send_emcy(int a, int b, std::array<std::uint8_t, 12> bytes, std::uint8_t c) {
  state_t& s = S();
  std::lock_guard lk(s.m);
  if (!s.connected || !s.emcy_handler) return;
  queue_delivery(s, emcy_msg{a, b, bytes, c});
}

// At least 1, because take_in_pdo removes the front element when the inbox has reached its
// capacity, which with 0 would be done on an empty queue. Lowering the capacity does not trim PDOs
// already waiting.
void set_pdo_capacity(int capacity) {
  std::lock_guard lk(S().m);
  S().capacity = std::max(1, capacity);
}

int dropped_pdos() {
  std::lock_guard lk(S().m);
  return S().dropped;
}

int waiting_pdos() {
  std::lock_guard lk(S().m);
  return int(S().inbox.size());
}

// Waits until what is queued has been handed to the handlers. PDOs may still sit in the inbox
// afterwards, and changes due later are not waited for. From inside a handler it returns at once,
// as that handler would be waiting for itself.
void wait_delivered() {
  state_t& s = S();
  std::unique_lock lk(s.m);
  if (on_worker(s)) return;
  s.idle.wait(lk,
              [&] { return (s.outbox.empty() && !s.in_flight) || !s.worker.joinable() || s.stop; });
}

// Each version word holds two 16-bit numbers: 1, 2, 3, 4 gives 0x00010002 and 0x00030004. Higher
// bits of an argument are cut off. It writes without the lock, so no other thread may be reading
// the record.
void set_version(int major, int minor, int build, int revision) {
  plat_version_record_t& v = qs_version_record;
  v.signature = PLAT_VERSION_SIGNATURE;
  v.file_version_ms = std::uint32_t(major & 0xFFFF) << 16 | std::uint32_t(minor & 0xFFFF);
  v.file_version_ls = std::uint32_t(build & 0xFFFF) << 16 | std::uint32_t(revision & 0xFFFF);
  std::snprintf(v.internal_name, sizeof v.internal_name, "VornCANopen");
}

// Changes just the signature, so switching back to present restores the version numbers set
// before.
void set_version_present(bool present) {
  qs_version_record.signature = present ? PLAT_VERSION_SIGNATURE : 0;
}

// Returns a copy made under the lock, so a test can walk through it while other threads keep
// logging. The other log readers do the same.
std::vector<call_entry> calls() {
  std::lock_guard lk(S().m);
  return S().calls;
}

std::vector<std::string> call_texts() {
  std::lock_guard lk(S().m);
  std::vector<std::string> out;
  for (const auto& c : S().calls) out.push_back(c.text);
  return out;
}

std::vector<sdo_entry> sdo_log() {
  std::lock_guard lk(S().m);
  return S().sdo;
}

std::vector<std::string> violations() {
  std::lock_guard lk(S().m);
  return S().violations;
}

// Empties the three logs and nothing else; counters such as passes, connects and resets keep their
// values.
void clear_logs() {
  std::lock_guard lk(S().m);
  S().calls.clear();
  S().sdo.clear();
  S().violations.clear();
}

}  // namespace sim_can

// ---- Bridge entry points ------------------------------------------------------------------

using namespace sim_can;

namespace {

// The first steps of every entry point but the transfers: the lock, an injected answer, the
// connection. Answers the result to return, or nothing when the call goes on.
struct entry {
  // The order of these members matters: s must be bound before lk locks its mutex. The lock then
  // lasts until the entry object goes out of scope at the end of the call, unless a wait releases
  // it in between.
  state_t& s = S();
  std::unique_lock<std::mutex> lk{s.m};
  call which;
  std::string text;

  entry(call w, std::string t) : which(w), text(std::move(t)) {}

  // Call this before touching the caller's arguments. A returned value has already been logged, so
  // the entry point must return it directly and not pass it to done again.
  std::optional<int> pre(bool needs_connection = true) {
    apply_due(s);
    if (auto f = take_fault(s, which)) return done(*f);
    if (needs_connection && refuse_unconnected(s, call_name(which))) {
      return done(CAN_RESULT_NOT_CONNECTED);
    }
    return std::nullopt;
  }
  int done(int result) { return log_call(s, which, text, result); }
};

}  // namespace

extern "C" {

int CAN_EnumerateBridges(can_bridge_entry_t* table, int capacity) {
  entry e(call::enumerate_bridges, fmt("CAN_EnumerateBridges(%d)", capacity));
  // Counted before the injected answer is looked up, so a pass that fails on purpose still counts
  // towards visible_from_pass.
  ++e.s.passes;
  if (auto r = e.pre(false)) return *r;
  if (!table || capacity <= 0) {
    e.s.violations.push_back("CAN_EnumerateBridges: no table");
    return e.done(CAN_RESULT_ERROR);
  }
  int n = 0;
  for (const bridge_t& b : e.s.bridges) {
    // A bridge with visible_from_pass = 3 is left out of the first two passes and listed from the
    // third on. Bridges beyond the table's capacity are skipped, so the result never exceeds
    // capacity.
    if (e.s.passes < b.visible_from_pass || n >= capacity) continue;
    std::memcpy(table[n].ipAddress, b.ip.data(), 4);
    std::memcpy(table[n].macAddress, b.mac.data(), 6);
    ++n;
  }
  return e.done(n);
}

int CAN_Connect(std::uint32_t ipAddress) {
  entry e(call::connect, fmt("CAN_Connect(%s)", ip_text(ipAddress).c_str()));
  if (auto r = e.pre(false)) return *r;
  bool known = std::any_of(e.s.bridges.begin(), e.s.bridges.end(),
                           [&](const bridge_t& b) { return ip_word(b.ip) == ipAddress; });
  // A failed attempt also ends a connection that existed before. The same holds for an attempt
  // during a restart.
  if (!known) {
    e.s.connected = false;
    return e.done(CAN_RESULT_TIMEOUT);
  }
  // With a reset at 1000 ms and a restart time of 200 ms, an attempt at 1199 ms times out and one
  // at 1200 ms gets through. The early attempt is recorded as a violation.
  if (sim_clock::now_ns() < e.s.restarted_at_ns) {
    e.s.connected = false;
    e.s.violations.push_back(fmt("CAN_Connect(%s) while the bridge restarts",
                                 ip_text(ipAddress).c_str()));
    return e.done(CAN_RESULT_TIMEOUT);
  }
  e.s.connected = true;
  e.s.ip = ipAddress;
  ++e.s.connects;
  // A configuration set earlier takes effect here, on the first connection after the restart time.
  if (e.s.pending) {
    e.s.config = *e.s.pending;
    e.s.pending.reset();
  }
  return e.done(CAN_RESULT_OK);
}

int CAN_Disconnect(void) {
  entry e(call::disconnect, "CAN_Disconnect()");
  if (auto r = e.pre()) return *r;
  // Ends just the connection: registrations, handlers and PDOs already in the inbox stay as they
  // are.
  e.s.connected = false;
  return e.done(CAN_RESULT_OK);
}

int CAN_GetFirmwareVersion(std::uint8_t* major, std::uint8_t* minor) {
  entry e(call::get_firmware_version, "CAN_GetFirmwareVersion()");
  if (auto r = e.pre()) return *r;
  if (major) *major = e.s.fw_major;
  if (minor) *minor = e.s.fw_minor;
  return e.done(CAN_RESULT_OK);
}

int CAN_GetBridgeConfiguration(std::uint8_t* nodeId, int* bitRate) {
  entry e(call::get_bridge_configuration, "CAN_GetBridgeConfiguration()");
  if (auto r = e.pre()) return *r;
  if (nodeId) *nodeId = e.s.config.node;
  if (bitRate) *bitRate = e.s.config.rate;
  return e.done(CAN_RESULT_OK);
}

int CAN_SetBridgeConfiguration(std::uint8_t nodeId, int bitRate) {
  entry e(call::set_bridge_configuration,
          fmt("CAN_SetBridgeConfiguration(%u, %d)", nodeId, bitRate));
  if (auto r = e.pre()) return *r;
  // A second call before the next connection replaces the first. In contrast to CAN_ResetBridge
  // the connection stays up; the restart time is checked when CAN_Connect is called.
  e.s.pending = config_t{nodeId, bitRate};
  e.s.restarted_at_ns = sim_clock::now_ns() + e.s.restart_ns;
  return e.done(CAN_RESULT_OK);
}

int CAN_GetLastBridgeError(int* error) {
  entry e(call::get_last_bridge_error, "CAN_GetLastBridgeError()");
  if (auto r = e.pre()) return *r;
  if (error) *error = e.s.error_resets != 0 ? e.s.bridge_error : 0;
  return e.done(CAN_RESULT_OK);
}

int CAN_ResetBridge(void) {
  entry e(call::reset_bridge, "CAN_ResetBridge()");
  if (auto r = e.pre()) return *r;
  ++e.s.resets;
  // Counts down to 0, where CAN_GetLastBridgeError starts answering 0. A negative number is left
  // alone, so such an error outlasts any number of resets.
  if (e.s.error_resets > 0) --e.s.error_resets;
  // The bridge restarts: the connection is gone, its objects are kept.
  e.s.connected = false;
  e.s.restarted_at_ns = sim_clock::now_ns() + e.s.restart_ns;
  // A notice for these PDOs may still be queued; the delivery thread then finds the inbox empty
  // and skips the handler. The registered COB ids are kept.
  e.s.inbox.clear();
  return e.done(CAN_RESULT_OK);
}

int CAN_EnumerateNodes(std::uint8_t* nodes) {
  entry e(call::enumerate_nodes, "CAN_EnumerateNodes()");
  if (auto r = e.pre()) return *r;
  if (!nodes) {
    e.s.violations.push_back("CAN_EnumerateNodes: no table");
    return e.done(CAN_RESULT_ERROR);
  }
  // The caller's table must have CAN_NODE_TABLE_SIZE bytes, as all of it is cleared. Nodes that
  // are not defined therefore read as 0, and ids beyond the table are left out.
  std::memset(nodes, 0, CAN_NODE_TABLE_SIZE);
  for (const auto& [id, n] : e.s.nodes) {
    if (id < CAN_NODE_TABLE_SIZE) nodes[id] = n.setup.enum_byte;
  }
  return e.done(CAN_RESULT_OK);
}

int CAN_FindNode(std::uint8_t nodeId, std::uint8_t* status) {
  entry e(call::find_node, fmt("CAN_FindNode(%u)", nodeId));
  if (auto r = e.pre()) return *r;
  auto it = e.s.nodes.find(nodeId);
  // An unknown node is not an error of the call: it returns CAN_RESULT_OK with status 0.
  if (status) *status = it == e.s.nodes.end() ? 0 : it->second.setup.find_status;
  return e.done(CAN_RESULT_OK);
}

int CAN_GetNodeState(std::uint8_t nodeId, std::uint8_t* state) {
  entry e(call::get_node_state, fmt("CAN_GetNodeState(%u)", nodeId));
  if (auto r = e.pre()) return *r;
  auto it = e.s.nodes.find(nodeId);
  if (it == e.s.nodes.end()) {
    if (state) *state = 0;
    return e.done(CAN_RESULT_OK);
  }
  sim_node& n = it->second;
  // Counted in all modes and before the mode is looked at, so the first call sees 1. Calls that
  // got an injected answer or had no connection do not get this far.
  ++n.polls;
  switch (n.setup.mode) {
    case node_state_mode::error:
      // The caller's state byte is left unwritten in this mode.
      return e.done(n.setup.error_result);
    case node_state_mode::stuck:
      if (state) *state = n.setup.waiting_state;
      break;
    case node_state_mode::operational:
      // With polls = 2 the first two calls answer the waiting state and the third is the first to
      // answer operational.
      if (state) *state = n.polls > n.setup.polls ? CAN_NODE_OPERATIONAL : n.setup.waiting_state;
      break;
  }
  return e.done(CAN_RESULT_OK);
}

int CAN_SDORead(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subIndex, void* buffer,
                int byteCount, can_sdo_status_t* status) {
  return transfer(nodeId, index, subIndex, buffer, nullptr, byteCount, status, dir::read);
}

int CAN_SDOWrite(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subIndex,
                 const void* buffer, int byteCount, can_sdo_status_t* status) {
  return transfer(nodeId, index, subIndex, nullptr, buffer, byteCount, status, dir::write);
}

int CAN_RegisterPDO(const can_pdo_t* pdo) {
  entry e(call::register_pdo, fmt("CAN_RegisterPDO(0x%03X)", pdo ? unsigned(pdo->cobId) : 0u));
  if (auto r = e.pre()) return *r;
  if (!pdo) {
    e.s.violations.push_back("CAN_RegisterPDO: no record");
    return e.done(CAN_RESULT_ERROR);
  }
  const std::uint8_t zero[sizeof pdo->data] = {};
  // A record that is not cleared is reported as a violation, yet the registration still goes
  // through, so the test run continues past it.
  if (pdo->word1 || pdo->word2 || std::memcmp(pdo->data, zero, sizeof zero) != 0) {
    e.s.violations.push_back(
        fmt("CAN_RegisterPDO(0x%03X): record not cleared", unsigned(pdo->cobId)));
  }
  // Registering the same id again succeeds and changes nothing, so a PDO is not taken in twice.
  if (std::find(e.s.cob_ids.begin(), e.s.cob_ids.end(), pdo->cobId) == e.s.cob_ids.end()) {
    e.s.cob_ids.push_back(pdo->cobId);
  }
  return e.done(CAN_RESULT_OK);
}

int CAN_GetPDO(can_pdo_t* pdo) {
  entry e(call::get_pdo, "CAN_GetPDO()");
  if (auto r = e.pre()) return *r;
  if (!pdo) {
    e.s.violations.push_back("CAN_GetPDO: no record");
    return e.done(CAN_RESULT_ERROR);
  }
  // Tells an empty inbox apart from an error, so a caller can fetch in a loop until this answer
  // comes.
  if (e.s.inbox.empty()) return e.done(CAN_RESULT_NO_PDO);
  *pdo = e.s.inbox.front();
  e.s.inbox.pop_front();
  return e.done(CAN_RESULT_OK);
}

int CAN_UnregisterPDOs(void) {
  entry e(call::unregister_pdos, "CAN_UnregisterPDOs()");
  if (auto r = e.pre()) return *r;
  // Both are cleared before the wait below, which can release the lock: with no id left, nothing
  // new enters the inbox in the meantime.
  e.s.cob_ids.clear();
  e.s.inbox.clear();
  // A PDO handler running now may still be taking PDOs: it has returned when this does.
  wait_handler_returned(e.lk);
  return e.done(CAN_RESULT_OK);
}

int CAN_RegisterEvents(can_pdo_handler_t pdoHandler, can_emcy_handler_t emcyHandler) {
  entry e(call::register_events, fmt("CAN_RegisterEvents(%s, %s)", pdoHandler ? "handler" : "null",
                                     emcyHandler ? "handler" : "null"));
  if (auto r = e.pre()) return *r;
  // The new pointers are set first because starting, stopping and waiting can all release the
  // lock. A delivery that begins in such a gap then uses the new handlers, or none when both are
  // null.
  e.s.pdo_handler = pdoHandler;
  e.s.emcy_handler = emcyHandler;
  if (pdoHandler || emcyHandler) {
    start_worker(e.lk);
    // PDOs that were already waiting are announced at once.
    if (pdoHandler && !e.s.inbox.empty() && !e.s.notice_queued) {
      // The flag was checked because a PDO that arrived while start_worker had released the lock
      // may have queued a notice already, and one notice covers all waiting PDOs.
      e.s.notice_queued = true;
      queue_delivery(e.s, pdo_notice{});
    }
    // A handler already running is one of those replaced: it has returned when this does.
    wait_handler_returned(e.lk);
  } else {
    // Once this returns, no handler runs any more.
    stop_worker(e.lk);
  }
  return e.done(CAN_RESULT_OK);
}

}  // extern "C"
