// CAN events: the nodes' PDOs and EMCY messages, delivered by the bridge library and by the
// motion wrapper library to the handlers here, which only queue them raw. Pumping
// (can_events_pending) turns them into the two queues the host reads: EMCY messages as
// can_event_t, PDOs decoded by system type into can_node_event_t. Also the decoder state
// that the ND-wheel and zoom code shares, and the registration of the handlers and PDOs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "instrument/can/can_bridge.h"

struct sys_info_t;

// ---- Records ------------------------------------------------------------------------------

// One EMCY message as a handler received it. From the bridge library (a, b, twelve bytes, c):
// a, b, the twelve bytes in data, c. From the motion wrapper library (a, b, c, d, five bytes,
// e): a, b, then in data c (4 bytes), d, the five bytes and two zeros, e in c.
struct can_emcy_t {
  std::int32_t a;
  std::int32_t b;
  std::uint8_t data[12];
  std::uint8_t c;
  std::uint8_t zero[3];
};
static_assert(sizeof(can_emcy_t) == 24 && offsetof(can_emcy_t, data) == 8 &&
              offsetof(can_emcy_t, c) == 20);

inline constexpr std::int32_t CAN_EVENT_KIND_EMCY = 2;

// A CAN event for the host: always an EMCY message, as six words of its can_emcy_t.
struct can_event_t {
  std::int32_t kind;  // CAN_EVENT_KIND_EMCY
  std::uint32_t emcy[6];
};
static_assert(sizeof(can_event_t) == 28);

// A node event for the host: the event id and the PDO it was decoded from (all zero for
// CAN_EVENT_SLEEP_TIMEOUT).
struct can_node_event_t {
  std::int32_t id;
  can_pdo_t pdo;
};
static_assert(sizeof(can_node_event_t) == 24 && offsetof(can_node_event_t, pdo) == 4);

// Node event ids.
inline constexpr std::int32_t CAN_EVENT_ZOOM_SETTLED = 3;     // brush-motor zoom came to rest
inline constexpr std::int32_t CAN_EVENT_ZOOM_CHANGED = 4;     // brush-motor zoom code changed
inline constexpr std::int32_t CAN_EVENT_WAND_1 = 5;           // wand button 1
inline constexpr std::int32_t CAN_EVENT_RS_POS1 = 6;          // ring/spot at position 1
inline constexpr std::int32_t CAN_EVENT_RS_POS2 = 7;          // ring/spot at position 2
inline constexpr std::int32_t CAN_EVENT_WAND_2 = 8;           // wand button 2
inline constexpr std::int32_t CAN_EVENT_WAND_3 = 9;           // wand button 3
inline constexpr std::int32_t CAN_EVENT_SLEEP_TIMEOUT = 10;   // posted by the sleep-mode thread
inline constexpr std::int32_t CAN_EVENT_ZOOM_MOVING = 12;     // brush-motor zoom is moving
inline constexpr std::int32_t CAN_EVENT_ENC_ZOOM = 13;        // encoded-zoom position report
inline constexpr std::int32_t CAN_EVENT_TURRET_CHANGED = 14;  // encoded turret moved

// Names of the three guards: named auto-reset events, created signalled and used as locks
// (wait to take, set to release). The event guard is always taken before a queue guard, and
// never both queue guards at once.
inline constexpr const char* CAN_EVENT_MUTEX_NAME = "VornCanEventMutex";
inline constexpr const char* CAN_PDO_QUEUE_MUTEX_NAME = "VornPdoQueueMutex";
inline constexpr const char* CAN_EMCY_QUEUE_MUTEX_NAME = "VornEmcyQueueMutex";
// The named manual-reset event set when the ND wheel comes to rest.
inline constexpr const char* CAN_NDWHEEL_STOPPED_NAME = "CAN_NDWHEEL_STOPPED";

// Zoom code of the brush-motor node (index) to zoom position.
inline constexpr int CAN_ZOOM_CODES = 8;
inline constexpr std::uint8_t can_zoom_code_map[CAN_ZOOM_CODES] = {0, 6, 5, 4, 3, 2, 1, 7};

// Zoom motion states of the decoder.
inline constexpr std::uint8_t CAN_ZOOM_IDLE = 0;
inline constexpr std::uint8_t CAN_ZOOM_MOVING = 1;
inline constexpr std::uint8_t CAN_ZOOM_STOPPING = 2;
inline constexpr std::uint8_t CAN_ZOOM_CODE_NONE = 255;

// What the PDO decoder remembers between PDOs. Decoding runs under the event guard, one
// drainer at a time; power-on, the zoom read and the ND-wheel accessors read and set fields
// from their own threads without a lock, hence atomics.
struct can_event_decoder_t {
  std::atomic<std::uint8_t> zoomState{CAN_ZOOM_IDLE};
  std::atomic<std::uint8_t> lastZoomCode{CAN_ZOOM_CODE_NONE};
  std::atomic<std::uint8_t> ndwHomeStatus{0};  // data[0] & 0x18 of the ND wheel's TPDO2
  std::atomic<std::uint8_t> ndwMoving{0};      // data[0] & 2 of the ND wheel's TPDO2
  std::atomic<bool> ndwWasMoving{false};
};
extern can_event_decoder_t can_event_decoder;

// ---- Guards and registration --------------------------------------------------------------

// The guards exist for the whole process, made with the queues before the host runs; this
// makes any that could not be made then. ERR_UNKNOWN (with its message) when one still
// cannot be made.
err_code_t CanCreateSyncObjects();
// on: guards, the bridge library's handlers, then the PDOs of the system; off: handlers
// dropped, then the PDO registrations. A library failure is reported and mapped.
err_code_t can_register_events(sys_info_t* sysInfo, int on);
// Registers the PDOs the system's decoders read (nothing unless the board is CAN); 0.
err_code_t can_register_pdos(sys_info_t* sysInfo);
// Drops the PDO registrations. The guards and queues stay: a handler or poller may still run.
void can_events_free_resources();

// The ND wheel's rest event (CAN_NDWHEEL_STOPPED): the ND-wheel systems' power-on makes it,
// manual-reset and set, unless this module holds it already, and the handle stays here until
// power-off closes it. False when it cannot be made. Closing without a handle does nothing.
bool can_events_make_ndw_stopped();
void can_events_close_ndw_stopped();

// ---- Handlers (on the libraries' own threads) ---------------------------------------------

// The bridge library's: count PDOs are waiting to be taken; overrun non-zero when some were
// lost.
void ReceivePdoHandler(int count, int overrun);
void ReceiveEmcyHandler(int a, int b, const std::uint8_t* bytes12, std::uint8_t c);
// The motion wrapper library's: one PDO (8 data bytes); one EMCY message (5 bytes at p).
void ReceivePdoHandlerMwi(std::uint32_t cobId, std::uint32_t value, const std::uint8_t* data);
void ReceiveEmcyHandlerMwi(int a, int b, int c, std::uint8_t d, const std::uint8_t* p,
                           std::uint8_t e);

// ---- Pumping and posting ------------------------------------------------------------------

// Under the event guard: the EMCY messages, then the PDOs, moved to the host's queues; true
// while either of those holds records. The poll function of the DEV_CAN device.
bool can_events_pending(sys_info_t* sysInfo);
// With the event guard held: move the raw records, one at a time under their queue's guard.
void can_events_drain_emcy();
void can_events_drain_pdo(sys_info_t* sysInfo);
// Queues one node event (the sleep-mode timeout) under the event guard.
void can_events_post(const can_node_event_t* event);

// ---- The host's side ----------------------------------------------------------------------

// Removes the oldest CAN event or node event into *out under the event guard: true when there
// was one.
bool can_events_take_event(can_event_t* out);
bool can_events_take_node_event(can_node_event_t* out);
