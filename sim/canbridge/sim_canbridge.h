// Simulated CANopen bridge library, linked in place of the vendor's. It exports the bridge
// entry points of instrument/can/can_bridge.h and, for tests, this control API: the bridges on
// the network, the nodes on the bus with their object dictionaries, scripted faults, and logs
// of every call and every SDO transfer. Deterministic: state changes are counted in calls, or
// fall due at times on the platform clock (sim/sim_clock.h): the delivery thread counts for
// virtual time and waits on that clock for what is due later.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "instrument/can/can_bridge.h"

namespace sim_can {

// CANopen SDO abort codes the simulated nodes answer with.
// SDO protocol timed out: no node with that id answered.
inline constexpr std::uint32_t ABORT_TIMEOUT = 0x05040000;
inline constexpr std::uint32_t ABORT_READ_WRITE_ONLY = 0x06010001;  // read of a write-only object
inline constexpr std::uint32_t ABORT_WRITE_READ_ONLY = 0x06010002;  // write of a read-only object
inline constexpr std::uint32_t ABORT_NO_OBJECT = 0x06020000;        // object does not exist
inline constexpr std::uint32_t ABORT_LENGTH = 0x06070010;           // length does not match
inline constexpr std::uint32_t ABORT_LENGTH_HIGH = 0x06070012;      // length too high
inline constexpr std::uint32_t ABORT_LENGTH_LOW = 0x06070013;       // length too low
inline constexpr std::uint32_t ABORT_NO_SUBINDEX = 0x06090011;      // sub-index does not exist
inline constexpr std::uint32_t ABORT_RANGE = 0x06090030;            // value range exceeded
inline constexpr std::uint32_t ABORT_GENERAL = 0x08000000;
// The bridge itself on the bus.
inline constexpr std::uint8_t BRIDGE_NODE = 127;
// The status result of an aborted transfer.
inline constexpr std::uint32_t SDO_RESULT_ABORTED = 0;

// Everything back to an empty network: no bridges, no nodes but the bridge (127, with an empty
// dictionary), not connected, no faults, no registrations, empty logs, firmware 1.0,
// configuration node 127 at 1000, version record present. Stops the delivery thread. Call it
// between tests.
void reset();

// ---- Bridges ------------------------------------------------------------------------------

struct bridge_t {
  std::array<std::uint8_t, 4> ip{};
  std::array<std::uint8_t, 6> mac{};
  int visible_from_pass = 1;  // listed by the n-th CAN_EnumerateBridges call and later ones
};
void add_bridge(const bridge_t& bridge);
// The value CAN_Connect receives for an address (its four bytes in memory order).
std::uint32_t ip_word(const std::array<std::uint8_t, 4>& ip);
int enumeration_passes();

bool connected();
std::uint32_t connected_ip();
int connect_count();
// Puts the library in the connected state without a call, as if a connect had been made.
void set_connected(std::uint32_t ip);

void set_firmware(std::uint8_t major, std::uint8_t minor);

struct config_t {
  std::uint8_t node = 127;
  int rate = 1000;
};
// The configuration in effect; also drops a pending one.
void set_configuration(config_t config);
config_t configuration();
// Set by CAN_SetBridgeConfiguration; takes effect at the next connect.
std::optional<config_t> pending_configuration();

// CAN_GetLastBridgeError answers `error` until `resets` more CAN_ResetBridge calls have been
// made, then 0 (a count of 0 clears it at once). A negative count never clears.
void set_bridge_error(int error, int resets);
int reset_count();
// How long the bridge takes to restart after CAN_ResetBridge or CAN_SetBridgeConfiguration, on
// the platform clock (0, the default: at once). A CAN_Connect before then is not answered
// (CAN_RESULT_TIMEOUT) and is recorded as a violation: a host must give the bridge its time.
void set_restart_ms(int ms);

// ---- Faults -------------------------------------------------------------------------------

enum class call {
  enumerate_bridges,
  connect,
  disconnect,
  get_firmware_version,
  get_bridge_configuration,
  set_bridge_configuration,
  get_last_bridge_error,
  reset_bridge,
  enumerate_nodes,
  find_node,
  get_node_state,
  sdo_read,
  sdo_write,
  register_pdo,
  get_pdo,
  unregister_pdos,
  register_events,
};
const char* call_name(call which);

// The next `count` calls of the entry point answer `result` and do nothing else (for
// CAN_EnumerateBridges a result of 0 or more is the number of entries, none filled); with
// `after`, that many calls pass untouched first ("the second CAN_GetPDO fails": after 1).
// Faults are used up in the order they were added.
void fail_next(call which, int result, int count = 1, int after = 0);

// The next `count` SDO transfers that match answer 1 with an aborted status carrying
// `abort_code`, and leave the object alone. No node, index or sub-index: any matches.
struct sdo_match {
  std::optional<std::uint8_t> node;
  std::optional<std::uint16_t> index;
  std::optional<std::uint8_t> sub;
  std::optional<bool> write;
};
void abort_next_sdo(std::uint32_t abort_code, int count = 1, sdo_match match = {});
// The transfers of one node, or of one of its objects, or of one direction of those.
inline sdo_match transfers_of(std::uint8_t node, std::optional<std::uint16_t> index = {},
                              std::optional<bool> write = {}) {
  sdo_match m;
  m.node = node;
  m.index = index;
  m.write = write;
  return m;
}

// ---- Nodes --------------------------------------------------------------------------------

enum class node_state_mode {
  operational,  // operational after `polls` CAN_GetNodeState calls
  stuck,        // never operational
  error,        // CAN_GetNodeState answers error_result
};
struct node_t {
  std::uint8_t enum_byte = CAN_NODE_PRESENT;  // its byte in CAN_EnumerateNodes
  std::uint8_t find_status = CAN_NODE_FOUND;  // CAN_FindNode's status
  node_state_mode mode = node_state_mode::operational;
  int polls = 0;
  std::uint8_t waiting_state = 0x7F;  // state answered while not operational
  int error_result = CAN_RESULT_ERROR;
};
// Puts a node on the bus with an empty dictionary (the bridge, node 127, is always there and
// answers for itself; adding it sets its answers). Adding an existing node keeps its dictionary.
void add_node(std::uint8_t id, const node_t& node = {});
void remove_node(std::uint8_t id);
int node_state_polls(std::uint8_t id);

// ---- Object dictionaries ------------------------------------------------------------------

enum class access { ro, wo, rw };
enum class obj_type { u8, i8, u16, i16, u32, i32, f32, domain };

// One object. Typed objects have the exact size of their type; a domain has a size range, and
// a read must ask for at least as many bytes as it holds. A range bounds written values.
struct object_t {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  obj_type type = obj_type::u32;
  access acc = access::rw;
  std::vector<std::uint8_t> value;
  int min_size = 0;  // domains only
  int max_size = 0;
  std::optional<double> min;
  std::optional<double> max;

  object_t& range(double lo, double hi) {
    min = lo;
    max = hi;
    return *this;
  }
};
object_t obj_u8(std::uint16_t index, std::uint8_t sub, access acc, std::uint8_t value = 0);
object_t obj_i8(std::uint16_t index, std::uint8_t sub, access acc, std::int8_t value = 0);
object_t obj_u16(std::uint16_t index, std::uint8_t sub, access acc, std::uint16_t value = 0);
object_t obj_i16(std::uint16_t index, std::uint8_t sub, access acc, std::int16_t value = 0);
object_t obj_u32(std::uint16_t index, std::uint8_t sub, access acc, std::uint32_t value = 0);
object_t obj_i32(std::uint16_t index, std::uint8_t sub, access acc, std::int32_t value = 0);
object_t obj_f32(std::uint16_t index, std::uint8_t sub, access acc, float value = 0);
object_t obj_domain(std::uint16_t index, std::uint8_t sub, access acc, int min_size, int max_size,
                    std::vector<std::uint8_t> value = {});

// Adds or replaces an object of a node (the node is added when missing). The identity object
// 0x1018 of a node is defined with define_identity.
void define_object(std::uint8_t node, const object_t& object);
void define_identity(std::uint8_t node, std::uint32_t vendor, std::uint32_t product,
                     std::uint32_t revision, std::uint32_t serial = 0);
// Removes one object of a node (nothing when it is not there): a node model that is set up
// again for other firmware drops what that firmware lacks.
void remove_object(std::uint8_t node, std::uint16_t index, std::uint8_t sub);

// Current values, for tests; each throws std::out_of_range for an object that does not exist
// or whose value has another size.
std::vector<std::uint8_t> value(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
std::uint8_t value_u8(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
std::uint16_t value_u16(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
std::uint32_t value_u32(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
std::int32_t value_i32(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
float value_f32(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
// Sets a value without any check, as a node would change it on its own.
void set_value(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
               std::vector<std::uint8_t> bytes);
void set_u32(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t v);

// Node behaviour. Hooks run inside a transfer, with the simulation's lock held: they reach the
// node's dictionary (and the PDO output) through the context only. A read hook runs before the
// value is taken; a write hook after the checked value was stored. A non-zero answer is an
// abort code (a refused write is undone).
class node_ctx {
 public:
  std::uint8_t node() const { return node_; }
  // Null when the object does not exist.
  std::vector<std::uint8_t>* bytes(std::uint16_t index, std::uint8_t sub);
  std::uint32_t u32(std::uint16_t index, std::uint8_t sub);  // 0 when missing
  void set_u32(std::uint16_t index, std::uint8_t sub, std::uint32_t v);
  void set_u8(std::uint16_t index, std::uint8_t sub, std::uint8_t v);
  // As send_pdo and send_emcy, from inside a hook.
  void send_pdo(std::uint32_t cob_id, std::array<std::uint8_t, 8> data);
  void send_emcy(int a, int b, std::array<std::uint8_t, 12> bytes, std::uint8_t c);
  // Records what the node refuses as a violation (a value a real node would not take).
  void violation(std::string text);

  explicit node_ctx(std::uint8_t node) : node_(node) {}

 private:
  std::uint8_t node_;
};
using read_hook_t = std::function<std::uint32_t(node_ctx&, std::uint16_t, std::uint8_t)>;
using write_hook_t = std::function<std::uint32_t(node_ctx&, std::uint16_t, std::uint8_t,
                                                 std::span<const std::uint8_t>)>;
void set_node_hooks(std::uint8_t node, read_hook_t on_read, write_hook_t on_write);

// ---- PDOs and EMCY ------------------------------------------------------------------------

// Handlers run on the library's own thread, one at a time, and may call back into the
// library. CAN_RegisterEvents and CAN_UnregisterPDOs return only once a handler running at
// the time has returned (two nulls also end the thread); called from inside a handler they
// do not wait. Waits for a handler are clocked waits of the platform.
std::vector<std::uint32_t> registered_cob_ids();
bool events_registered();
// A PDO sent by a node. Taken in only while connected and when its COB-ID is registered (as
// the bridge filters them); the library's thread then calls the PDO handler with the number
// waiting. More than `pdo_capacity` waiting drops the oldest and flags an overrun.
void send_pdo(std::uint32_t cob_id, std::array<std::uint8_t, 8> data, std::uint32_t word1 = 0,
              std::uint32_t word2 = 0);
// An EMCY message, delivered while connected and an EMCY handler is registered.
void send_emcy(int a, int b, std::array<std::uint8_t, 12> bytes, std::uint8_t c);
void set_pdo_capacity(int capacity);
int dropped_pdos();  // PDOs not taken in: unregistered COB-ID, no connection or overrun
int waiting_pdos();  // taken in, not yet fetched with CAN_GetPDO
// Blocks until the library's thread has handed everything sent so far to the handlers and the
// handlers have returned (a clocked wait; from inside a handler it returns at once).
void wait_delivered();

// ---- Moving parts -------------------------------------------------------------------------

// Changes a node makes on its own at a due time of the platform clock (its monotonic reading,
// sim_clock::now_ns()): a PDO or EMCY sent then, as send_pdo/send_emcy would; or a value that
// changes then ("the axis stops 2 s after the move"). A change is carried out at the first
// entry point call, control read or delivery pass after its time; timed PDOs and EMCYs wake the
// delivery thread at their time. Changes due at one time go in the order they were given.
void send_pdo_at(std::int64_t due_ns, std::uint32_t cob_id, std::array<std::uint8_t, 8> data,
                 std::uint32_t word1 = 0, std::uint32_t word2 = 0);
void send_emcy_at(std::int64_t due_ns, int a, int b, std::array<std::uint8_t, 12> bytes,
                  std::uint8_t c);
void set_value_at(std::int64_t due_ns, std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                  std::vector<std::uint8_t> bytes);
int timed_changes();  // not yet carried out

// ---- Version record -----------------------------------------------------------------------

// The version the library's version record reports (four 16-bit parts). Not to be changed
// while another thread may be reading the record.
void set_version(int major, int minor, int build, int revision);
// Without a valid record the library looks like one that has no version resource.
void set_version_present(bool present);

// ---- Logs ---------------------------------------------------------------------------------

struct call_entry {
  call which;
  std::string text;  // the call with its arguments, e.g. "CAN_Connect(10.0.0.5)"
  int result;
};
struct sdo_entry {
  std::uint8_t node;
  std::uint16_t index;
  std::uint8_t sub;
  bool write;
  int byte_count;                   // what the library asked for
  std::vector<std::uint8_t> bytes;  // sent by a write; read back by a read that completed
  int result;                       // the entry point's answer
  std::uint32_t sdo_result;
  std::uint32_t abort_code;
};
std::vector<call_entry> calls();
std::vector<std::string> call_texts();
std::vector<sdo_entry> sdo_log();
// What a real bridge or node would have refused from the library: wrong sizes, unknown
// objects, wrong access, values out of range, calls without a connection. Injected faults are
// not violations.
std::vector<std::string> violations();
void clear_logs();

}  // namespace sim_can
