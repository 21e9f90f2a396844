// CAN events.
//
// Divisions, in order: the queues and guards, made once for the process; guard creation and
// registration; the handlers; the decoders; pumping and posting; the host's side; test
// control.
//
// Four threads reach this module: the bridge library's (its handlers), the motion wrapper
// library's (its handlers), the sleep-mode thread (posting) and whichever thread pumps
// (the device poll thread, or a wait loop of the host or the gain thread). Each queue has one
// guard; the output queues share the event guard, which a pumper holds throughout and takes
// before any queue guard. A drain pops one record at a time and lets go of the queue guard
// before queueing the result, so a handler never waits long for its queue.

#include "instrument/can/can_events.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <new>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_objects.h"
#include "platform/plat_event.h"

can_event_decoder_t can_event_decoder;

namespace {

// ---- Queues and guards --------------------------------------------------------------------

enum guard_id { EVENT_GUARD = 0, PDO_GUARD = 1, EMCY_GUARD = 2, GUARDS = 3 };

struct guard_t {
  const char* name;
  const char* failure;  // CanCreateSyncObjects' message when it cannot be made
  std::atomic<plat_event_t> event{nullptr};
};

// In creation order.
guard_t g_guards[GUARDS] = {
    {CAN_EVENT_MUTEX_NAME, "CanCreateSyncObjects: Cannot create CanEventMutex\n"},
    {CAN_PDO_QUEUE_MUTEX_NAME, "CanCreateSyncObjects: Cannot create PdoQueueMutex\n"},
    {CAN_EMCY_QUEUE_MUTEX_NAME, "CanCreateSyncObjects: Cannot create EmcyQueueMutex\n"},
};

plat_event_t platform_guard_maker(const char* name) {
  return plat_event_create_named(name, false, true, nullptr);
}
std::atomic<can_guard_maker_fn> g_guard_maker{platform_guard_maker};

struct queues_t {
  std::deque<can_pdo_t> pdo;                // can_pdo_queue: PDO guard
  std::deque<can_emcy_t> emcy;              // can_emcy_queue: EMCY guard
  std::deque<can_event_t> events;           // can_event_queue: event guard
  std::deque<can_node_event_t> nodeEvents;  // can_node_event_queue: event guard
};

// Never destroyed: a library's thread may still call a handler while the process exits.
queues_t& Q() {
  static queues_t* q = new queues_t;
  return *q;
}

// Makes the guards that do not exist yet, in order; the first that cannot be made stops it.
// A guard made meanwhile by another thread wins, and ours is closed again.
int make_missing_guards() {
  for (int i = 0; i < GUARDS; ++i) {
    guard_t& g = g_guards[i];
    if (g.event.load(std::memory_order_acquire) != nullptr) continue;
    plat_event_t made = g_guard_maker.load()(g.name);
    if (made == nullptr) return i;
    plat_event_t none = nullptr;
    if (!g.event.compare_exchange_strong(none, made, std::memory_order_acq_rel)) {
      plat_event_close(made);
    }
  }
  return GUARDS;
}

bool poll_hook(void* record) { return can_events_pending(static_cast<sys_info_t*>(record)); }

// The queues and guards exist before the host runs and for the rest of the process, and the
// device table learns how to poll a CAN device. A guard that cannot be made here is made by
// CanCreateSyncObjects, which reports it when it still fails.
[[maybe_unused]] const bool g_made_at_start = [] {
  Q();
  make_missing_guards();
  dev_poll_hooks.can_events_pending = poll_hook;
  return true;
}();

// Holds one guard for its scope: the guard's auto-reset event is waited for to take it and
// set to give it back. A missing guard is never held, and nothing it guards is touched.
class guard_lock {
 public:
  explicit guard_lock(guard_id which) : event_(g_guards[which].event.load()) { lock(); }
  ~guard_lock() { unlock(); }
  guard_lock(const guard_lock&) = delete;
  guard_lock& operator=(const guard_lock&) = delete;

  bool lock() {
    held_ = event_ != nullptr && plat_event_wait(event_, PLAT_WAIT_FOREVER) == 0;
    return held_;
  }
  void unlock() {
    if (held_) plat_event_set(event_);
    held_ = false;
  }
  explicit operator bool() const { return held_; }

 private:
  plat_event_t event_;
  bool held_ = false;
};

// Appends under a guard the caller holds. Handlers run on a library's thread, which an
// exception must never reach: a record that finds no memory is lost like an overrun.
template <typename Queue, typename Record>
void append(Queue& queue, const Record& record) {
  try {
    queue.push_back(record);
  } catch (const std::bad_alloc&) {
  }
}

void queue_pdo(const can_pdo_t& pdo) {
  guard_lock g(PDO_GUARD);
  if (g) append(Q().pdo, pdo);
}

void queue_emcy(const can_emcy_t& emcy) {
  guard_lock g(EMCY_GUARD);
  if (g) append(Q().emcy, emcy);
}

// COB-ID parts: node id in bits 0-6, function code in bits 7-10.
constexpr std::uint32_t FC_TPDO1 = 3;
constexpr std::uint32_t FC_TPDO2 = 5;
constexpr std::uint32_t cob_id(std::uint32_t function, std::uint8_t node) {
  return function << 7 | node;
}
bool is_pdo(const can_pdo_t& pdo, std::uint32_t function, std::uint8_t node) {
  return (pdo.cobId & 0x7F) == node && ((pdo.cobId >> 7) & 0xF) == function;
}

// Brush-motor product codes whose zoom reports come by PDO.
constexpr std::uint32_t BR_MOTOR_ZOOM_D5 = 0x267215D5;
constexpr std::uint32_t BR_MOTOR_ZOOM_D7 = 0x267215D7;
constexpr std::int32_t TURRET_ENCODED = 2;
constexpr std::int32_t ZOOM_ENCODED = 1;
constexpr std::int32_t ZOOM_MOTORIZED = 2;

bool board_is_can(const sys_info_t* sysInfo) {
  return sysInfo != nullptr && sysInfo->instrBdType == BD_CAN;
}

// System families by the nodes they carry.
bool brush_motor_system(int type) {
  switch (type) {
    case SYS_OLVEXBRICO:
    case SYS_OLVEXBRLRICO:
    case SYS_HX3100:
    case SYS_HX310P:
    case SYS_HX4100:
    case SYS_HX410P:
      return true;
    default:
      return false;
  }
}
bool ndw_system(int type) {
  switch (type) {
    case SYS_LORRCAN:
    case SYS_HOLLINPH:
    case SYS_JDXCAN:
    case SYS_PRELL_CAN:
    case SYS_YBLORRCAN:
    case SYS_HESK_CAN:
      return true;
    default:
      return false;
  }
}
bool enc_zoom_system(int type) {
  return type == SYS_LORRCAN || type == SYS_PRELL_CAN || type == SYS_YBLORRCAN ||
         type == SYS_HESK_CAN;
}

}  // namespace

// ---- Guard creation and registration ------------------------------------------------------

err_code_t CanCreateSyncObjects() {
  int made = make_missing_guards();
  if (made == GUARDS) return NO_ERROR;
  msg_callback("%s", g_guards[made].failure);
  return ERR_UNKNOWN;
}

err_code_t can_register_events(sys_info_t* sysInfo, int on) {
  int result;
  if (on != 0) {
    if (err_code_t err = CanCreateSyncObjects(); err != NO_ERROR) return err;
    result = CAN_RegisterEvents(ReceivePdoHandler, ReceiveEmcyHandler);
    if (result == CAN_RESULT_OK) return can_register_pdos(sysInfo);
  } else {
    result = CAN_RegisterEvents(nullptr, nullptr);
    if (result == CAN_RESULT_OK) result = CAN_UnregisterPDOs();
    if (result == CAN_RESULT_OK) return NO_ERROR;
  }
  msg_callback("can_register_events canErr = %d\n", result);
  return can_err_to_error(result);
}

namespace {

// The library is given a record holding only the COB-ID; what it answers is not read.
void register_pdo(std::uint32_t cobId) {
  can_pdo_t pdo{};
  pdo.cobId = cobId;
  CAN_RegisterPDO(&pdo);
}

}  // namespace

err_code_t can_register_pdos(sys_info_t* sysInfo) {
  if (!board_is_can(sysInfo)) return NO_ERROR;
  int type = sysInfo->sysType;
  if (brush_motor_system(type)) {
    u_noop();
    u_noop();
    if (sysInfo->turretType == TURRET_ENCODED) {
      register_pdo(cob_id(FC_TPDO1, CAN_NODE_ID_BRUSHMOTOR));
    }
    std::uint32_t product = sysInfo->canInfo != nullptr
                                ? static_cast<std::uint32_t>(sysInfo->canInfo->brMotorProductId)
                                : 0xFFFFFFFFu;
    bool zoom_reports = (sysInfo->zoomType == ZOOM_MOTORIZED && product == BR_MOTOR_ZOOM_D5) ||
                        (sysInfo->zoomType == ZOOM_ENCODED &&
                         (product == BR_MOTOR_ZOOM_D5 || product == BR_MOTOR_ZOOM_D7));
    if (zoom_reports) register_pdo(cob_id(FC_TPDO2, CAN_NODE_ID_BRUSHMOTOR));
    return NO_ERROR;
  }
  if (!ndw_system(type)) return NO_ERROR;
  if (enc_zoom_system(type)) register_pdo(cob_id(FC_TPDO1, CAN_NODE_ID_FOCUS_NDW));
  register_pdo(cob_id(FC_TPDO1, CAN_NODE_ID_WAND));
  register_pdo(cob_id(FC_TPDO1, CAN_NODE_ID_WAND2));
  register_pdo(cob_id(FC_TPDO2, CAN_NODE_ID_FOCUS_NDW));
  if (type != SYS_JDXCAN) register_pdo(cob_id(FC_TPDO2, CAN_NODE_ID_DD_RS));
  return NO_ERROR;
}

void can_events_free_resources() {
  int result = CAN_UnregisterPDOs();
  if (result != CAN_RESULT_OK) msg_callback("can_events_free_resources canErr = %d\n", result);
}

// ---- The ND wheel's rest event --------------------------------------------------------------

namespace {
// Power-on and power-off run on the host's thread, the decoder only opens the event by name:
// an atomic is all the handle needs.
std::atomic<plat_event_t> g_ndw_stopped{nullptr};
}  // namespace

bool can_events_make_ndw_stopped() {
  if (g_ndw_stopped.load() != nullptr) return true;
  plat_event_t made = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, true, nullptr);
  if (made == nullptr) return false;
  plat_event_t none = nullptr;
  // A second handle of the same name would only be closed never.
  if (!g_ndw_stopped.compare_exchange_strong(none, made)) plat_event_close(made);
  return true;
}

void can_events_close_ndw_stopped() {
  if (plat_event_t e = g_ndw_stopped.exchange(nullptr)) plat_event_close(e);
}

// ---- Handlers -----------------------------------------------------------------------------

void ReceivePdoHandler(int count, int overrun) {
  if (overrun != 0) msg_callback("ReceivePdo overrun.\n");
  for (int i = 0; i < count; ++i) {
    can_pdo_t pdo{};
    int result = CAN_GetPDO(&pdo);
    if (result != CAN_RESULT_OK) {
      // Only this PDO is lost; the library is told nothing.
      msg_callback("ReceivePdoHandler canErr = %d\n", result);
      continue;
    }
    queue_pdo(pdo);
  }
}

void ReceiveEmcyHandler(int a, int b, const std::uint8_t* bytes12, std::uint8_t c) {
  can_emcy_t emcy{};
  emcy.a = a;
  emcy.b = b;
  if (bytes12 != nullptr) std::memcpy(emcy.data, bytes12, sizeof emcy.data);
  emcy.c = c;
  queue_emcy(emcy);
}

void ReceivePdoHandlerMwi(std::uint32_t cobId, std::uint32_t value, const std::uint8_t* data) {
  can_pdo_t pdo{};
  pdo.cobId = cobId;
  pdo.word1 = 0;
  pdo.word2 = value;
  if (data != nullptr) std::memcpy(pdo.data, data, sizeof pdo.data);
  queue_pdo(pdo);
}

void ReceiveEmcyHandlerMwi(int a, int b, int c, std::uint8_t d, const std::uint8_t* p,
                           std::uint8_t e) {
  // The motion wrapper's message fills the same 24 bytes: c, d and its five bytes where the
  // bridge's twelve go (two zeros after them), e where the bridge's last byte goes.
  can_emcy_t emcy{};
  emcy.a = a;
  emcy.b = b;
  std::memcpy(emcy.data, &c, sizeof c);
  emcy.data[4] = d;
  if (p != nullptr) std::memcpy(emcy.data + 5, p, 5);
  emcy.c = e;
  queue_emcy(emcy);
}

// ---- Decoders -----------------------------------------------------------------------------

namespace {

// The ids one PDO gives, in the order they are produced (three at most, by the brush motor).
struct produced_t {
  std::int32_t ids[4] = {};
  int count = 0;
  void add(std::int32_t id) {
    if (count < 4) ids[count++] = id;
  }
};

void decode_wand(const can_pdo_t& pdo, produced_t& out) {
  if (!is_pdo(pdo, FC_TPDO1, CAN_NODE_ID_WAND) && !is_pdo(pdo, FC_TPDO1, CAN_NODE_ID_WAND2)) {
    return;
  }
  switch (pdo.data[0]) {
    case 1:
      out.add(CAN_EVENT_WAND_1);
      break;
    case 2:
      out.add(CAN_EVENT_WAND_2);
      break;
    case 3:
      out.add(CAN_EVENT_WAND_3);
      break;
    default:
      break;
  }
}

// The ND wheel's state for its homing and the light-level wait; no event id. Its rest is
// signalled once per move, when a moving report is followed by a resting one.
void decode_ndw(const can_pdo_t& pdo) {
  if (!is_pdo(pdo, FC_TPDO2, CAN_NODE_ID_FOCUS_NDW)) return;
  can_event_decoder_t& d = can_event_decoder;
  std::uint8_t status = pdo.data[0];
  d.ndwHomeStatus.store(status & 0x18);
  d.ndwMoving.store(status & 0x02);
  if ((status & 0x02) != 0) {
    d.ndwWasMoving.store(true);
    return;
  }
  if (d.ndwWasMoving.exchange(false)) {
    // Made by the ND-wheel systems' power-on; without it nobody waits for the wheel.
    if (plat_event_t stopped = plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME)) {
      plat_event_set(stopped);
      plat_event_close(stopped);
    }
  }
}

void decode_ring_spot(const can_pdo_t& pdo, produced_t& out) {
  if (!is_pdo(pdo, FC_TPDO2, CAN_NODE_ID_DD_RS) || (pdo.data[0] & 0x02) != 0) return;
  if (pdo.data[2] == 1) out.add(CAN_EVENT_RS_POS1);
  if (pdo.data[2] == 2) out.add(CAN_EVENT_RS_POS2);
}

void decode_enc_zoom(const can_pdo_t& pdo, produced_t& out) {
  if (is_pdo(pdo, FC_TPDO1, CAN_NODE_ID_FOCUS_NDW)) out.add(CAN_EVENT_ENC_ZOOM);
}

// data[0] of the zoom report: bit 3 moving, bit 5 not yet settled. data[1] the zoom code.
void decode_brush_motor(sys_info_t* sysInfo, const can_pdo_t& pdo, produced_t& out) {
  if (is_pdo(pdo, FC_TPDO1, CAN_NODE_ID_BRUSHMOTOR)) {
    if (sysInfo->turretType == TURRET_ENCODED && pdo.data[0] != sysInfo->lastTurretPdo) {
      sysInfo->lastTurretPdo = pdo.data[0];
      out.add(CAN_EVENT_TURRET_CHANGED);
    }
    return;
  }
  if (!is_pdo(pdo, FC_TPDO2, CAN_NODE_ID_BRUSHMOTOR)) return;
  can_event_decoder_t& d = can_event_decoder;
  const bool moving = (pdo.data[0] & 0x08) != 0;
  const bool settling = (pdo.data[0] & 0x20) != 0;
  // Three independent steps, in this order: one report can end a stop, start a move and
  // change the code at once.
  std::uint8_t state = d.zoomState.load();
  if (state == CAN_ZOOM_STOPPING && !settling) {
    out.add(CAN_EVENT_ZOOM_SETTLED);
    state = CAN_ZOOM_IDLE;
  } else if (state == CAN_ZOOM_MOVING) {
    state = moving ? CAN_ZOOM_MOVING : CAN_ZOOM_STOPPING;
  }
  if (moving) {
    out.add(CAN_EVENT_ZOOM_MOVING);
    state = CAN_ZOOM_MOVING;
  }
  d.zoomState.store(state);
  // A code the map does not hold says nothing about the position: the last code stays.
  if (pdo.data[1] < CAN_ZOOM_CODES) {
    std::uint8_t code = can_zoom_code_map[pdo.data[1]];
    if (code != d.lastZoomCode.load()) {
      d.lastZoomCode.store(code);
      out.add(CAN_EVENT_ZOOM_CHANGED);
    }
  }
}

produced_t decode(sys_info_t* sysInfo, const can_pdo_t& pdo) {
  produced_t out;
  if (!board_is_can(sysInfo)) return out;
  int type = sysInfo->sysType;
  if (brush_motor_system(type)) {
    decode_brush_motor(sysInfo, pdo, out);
  } else if (ndw_system(type)) {
    decode_wand(pdo, out);
    decode_ndw(pdo);
    if (type != SYS_JDXCAN) decode_ring_spot(pdo, out);
    if (enc_zoom_system(type)) decode_enc_zoom(pdo, out);
  }
  return out;
}

}  // namespace

// ---- Pumping and posting ------------------------------------------------------------------

void can_events_drain_emcy() {
  guard_lock g(EMCY_GUARD);
  while (g && !Q().emcy.empty()) {
    can_emcy_t emcy = Q().emcy.front();
    Q().emcy.pop_front();
    g.unlock();
    can_event_t event{};
    event.kind = CAN_EVENT_KIND_EMCY;
    static_assert(sizeof event.emcy == sizeof emcy);
    std::memcpy(event.emcy, &emcy, sizeof emcy);
    append(Q().events, event);
    g.lock();
  }
}

void can_events_drain_pdo(sys_info_t* sysInfo) {
  guard_lock g(PDO_GUARD);
  while (g && !Q().pdo.empty()) {
    can_pdo_t pdo = Q().pdo.front();
    Q().pdo.pop_front();
    g.unlock();
    produced_t produced = decode(sysInfo, pdo);
    for (int i = 0; i < produced.count; ++i)
      append(Q().nodeEvents, can_node_event_t{produced.ids[i], pdo});
    g.lock();
  }
}

bool can_events_pending(sys_info_t* sysInfo) {
  guard_lock g(EVENT_GUARD);
  if (!g) return false;
  can_events_drain_emcy();
  can_events_drain_pdo(sysInfo);
  return !Q().events.empty() || !Q().nodeEvents.empty();
}

void can_events_post(const can_node_event_t* event) {
  if (event == nullptr) return;
  guard_lock g(EVENT_GUARD);
  if (g) append(Q().nodeEvents, *event);
}

// ---- The host's side ----------------------------------------------------------------------

bool can_events_take_event(can_event_t* out) {
  if (out == nullptr) return false;
  guard_lock g(EVENT_GUARD);
  if (!g || Q().events.empty()) return false;
  *out = Q().events.front();
  Q().events.pop_front();
  return true;
}

bool can_events_take_node_event(can_node_event_t* out) {
  if (out == nullptr) return false;
  guard_lock g(EVENT_GUARD);
  if (!g || Q().nodeEvents.empty()) return false;
  *out = Q().nodeEvents.front();
  Q().nodeEvents.pop_front();
  return true;
}

// ---- Test control -------------------------------------------------------------------------

void can_events_clear_for_tests() {
  {
    guard_lock events(EVENT_GUARD);
    Q().events.clear();
    Q().nodeEvents.clear();
    {
      guard_lock pdo(PDO_GUARD);
      Q().pdo.clear();
    }
    guard_lock emcy(EMCY_GUARD);
    Q().emcy.clear();
  }
  can_event_decoder_t& d = can_event_decoder;
  d.zoomState = CAN_ZOOM_IDLE;
  d.lastZoomCode = CAN_ZOOM_CODE_NONE;
  d.ndwHomeStatus = 0;
  d.ndwMoving = 0;
  d.ndwWasMoving = false;
}

plat_event_t can_events_guard_for_tests(int which) {
  return which >= 0 && which < GUARDS ? g_guards[which].event.load() : nullptr;
}

void can_events_drop_guard_for_tests(int which) {
  if (which < 0 || which >= GUARDS) return;
  if (plat_event_t e = g_guards[which].event.exchange(nullptr)) plat_event_close(e);
}

void can_events_set_guard_maker_for_tests(can_guard_maker_fn maker) {
  g_guard_maker.store(maker != nullptr ? maker : platform_guard_maker);
}
