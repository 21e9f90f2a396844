/*
 * Drives the simulated bridge library through the CAN_ entry points a host uses, and checks what
 * comes back against the network that the control API set up. A typical test defines nodes and
 * objects, connects, makes its calls, then looks at return values, object values and the violation
 * log, where an empty log means the library itself was used correctly. Tests with handlers receive
 * PDOs and EMCYs on the library's own thread and share the g_ globals with it, so they wait for
 * delivery before they lock g_seen_mutex and look. Tests about time run on a virtual clock, which
 * makes exact due times comparable.
 */
#include "sim/canbridge/sim_canbridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_version.h"
#include "tests/support/timeline.h"
#include "tests/support/virtual_time.h"

namespace {

using namespace sim_can;

// The bytes are in memory order, as in the enumeration table. ip_word turns them into the argument
// of CAN_Connect, and the call log prints them as 10.0.0.5.
const std::array<std::uint8_t, 4> kIp = {10, 0, 0, 5};
const std::array<std::uint8_t, 6> kMac = {0x00, 0x50, 0xC2, 0x12, 0x34, 0x56};

// The simulation is shared by the whole process, so the fixture resets it both before and after
// each test. The reset afterwards also stops the delivery thread, so handlers and queued changes
// do not reach into the next test.
class SimCan : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    add_bridge({kIp, kMac, 1});
  }
  void TearDown() override { reset(); }

  // A failed ASSERT leaves this helper and not the calling test: the test is marked failed but its
  // body goes on. Calling it while already connected is allowed and counts as a further connect.
  static void connect() { ASSERT_EQ(CAN_Connect(ip_word(kIp)), CAN_RESULT_OK); }
};

// The library has to refuse each of the 15 calls and also record each one as a violation, hence
// the count below. Enumerating and connecting are then shown to work from the same unconnected
// state.
TEST_F(SimCan, EveryCallButEnumerateAndConnectNeedsAConnection) {
  std::uint8_t b1 = 0, b2 = 0;
  int i = 0;
  std::uint8_t nodes[CAN_NODE_TABLE_SIZE];
  std::uint32_t word = 0;
  can_sdo_status_t st{};
  can_pdo_t pdo{};
  EXPECT_EQ(CAN_Disconnect(), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_GetFirmwareVersion(&b1, &b2), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_GetBridgeConfiguration(&b1, &i), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_SetBridgeConfiguration(127, 1000), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_GetLastBridgeError(&i), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_ResetBridge(), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_EnumerateNodes(nodes), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_FindNode(61, &b1), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_GetNodeState(61, &b1), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_SDORead(127, 0x1018, 2, &word, 4, &st), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_SDOWrite(127, 0x1018, 2, &word, 4, &st), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_RegisterPDO(&pdo), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_GetPDO(&pdo), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_UnregisterPDOs(), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_NOT_CONNECTED);
  EXPECT_EQ(violations().size(), 15u);

  can_bridge_entry_t table[CAN_BRIDGE_TABLE_SIZE];
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), 1);
  EXPECT_EQ(std::memcmp(table[0].macAddress, kMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(table[0].ipAddress, kIp.data(), 4), 0);
  connect();
  EXPECT_EQ(CAN_GetFirmwareVersion(&b1, &b2), CAN_RESULT_OK);
}

TEST_F(SimCan, ConnectToAnAddressWithoutABridgeTimesOut) {
  EXPECT_EQ(CAN_Connect(ip_word({10, 0, 0, 6})), CAN_RESULT_TIMEOUT);
  EXPECT_FALSE(connected());
}

// The second bridge has visible_from_pass 3, so passes 1 and 2 list one bridge and pass 3 lists
// both, in the order they were added.
TEST_F(SimCan, BridgeIsListedFromItsEnumerationPassOn) {
  add_bridge({{10, 0, 0, 7}, {1, 2, 3, 4, 5, 6}, 3});
  can_bridge_entry_t table[CAN_BRIDGE_TABLE_SIZE];
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), 1);
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), 1);
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), 2);
  EXPECT_EQ(table[1].macAddress[5], 6);
  EXPECT_EQ(enumeration_passes(), 3);

  // Two separate one-shot faults, used in the order given. The first is a successful enumeration
  // with no entries, the second a negative error; the call after them lists both bridges again.
  fail_next(call::enumerate_bridges, 0);
  fail_next(call::enumerate_bridges, -1);
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), 0);
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), -1);
  EXPECT_EQ(CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE), 2);
  EXPECT_TRUE(violations().empty());
}

// The read-back after CAN_SetBridgeConfiguration must still give 5 and 500, because the new pair
// is only pending. The second connect, made without a disconnect in between, puts 127 and 1000
// into effect.
TEST_F(SimCan, PendingConfigurationTakesEffectAtTheNextConnect) {
  set_configuration({5, 500});
  connect();
  ASSERT_EQ(CAN_SetBridgeConfiguration(127, 1000), CAN_RESULT_OK);
  std::uint8_t node = 0;
  int rate = 0;
  ASSERT_EQ(CAN_GetBridgeConfiguration(&node, &rate), CAN_RESULT_OK);
  EXPECT_EQ(node, 5);
  EXPECT_EQ(rate, 500);
  connect();
  ASSERT_EQ(CAN_GetBridgeConfiguration(&node, &rate), CAN_RESULT_OK);
  EXPECT_EQ(node, 127);
  EXPECT_EQ(rate, 1000);
  EXPECT_EQ(connect_count(), 2);
}

TEST_F(SimCan, BridgeErrorClearsAfterItsResetsAndResetDropsTheConnection) {
  set_bridge_error(9, 2);
  set_firmware(6, 6);
  // The error needs two resets. Round one reads 9 and resets, round two reads 9 and resets, round
  // three reads 0 and stays connected, which the firmware query after the loop relies on. Each
  // round has to connect first because a reset drops the connection.
  for (int expected : {9, 9, 0}) {
    connect();
    // Starts at a value that no round expects, so a call that leaves the output untouched is
    // noticed.
    int e = -1;
    ASSERT_EQ(CAN_GetLastBridgeError(&e), CAN_RESULT_OK);
    EXPECT_EQ(e, expected);
    if (e) {
      ASSERT_EQ(CAN_ResetBridge(), CAN_RESULT_OK);
      EXPECT_FALSE(connected());
    }
  }
  EXPECT_EQ(reset_count(), 2);
  std::uint8_t major = 0, minor = 0;
  ASSERT_EQ(CAN_GetFirmwareVersion(&major, &minor), CAN_RESULT_OK);
  EXPECT_EQ(major, 6);
  EXPECT_EQ(minor, 6);
}

// A reset or a new configuration restarts the bridge: it is unreachable for its restart time
// on the platform clock, and a host that does not wait for it is told so.
TEST_F(SimCan, BridgeIsUnreachableWhileItRestarts) {
  // On virtual time the sleeps below land on exact instants, so the last millisecond of the
  // restart can be tested.
  ScopedVirtualTime vt;
  set_restart_ms(2000);
  connect();
  ASSERT_EQ(CAN_ResetBridge(), CAN_RESULT_OK);
  // The restart takes 2000 ms. At 1999 ms a connect is still refused; one more millisecond brings
  // the clock to exactly 2000 ms, and there the connect is accepted.
  plat_sleep_ns(1999000000);
  EXPECT_EQ(CAN_Connect(ip_word(kIp)), CAN_RESULT_TIMEOUT);
  EXPECT_FALSE(connected());
  EXPECT_EQ(violations(),
            std::vector<std::string>{"CAN_Connect(10.0.0.5) while the bridge restarts"});
  plat_sleep_ns(1000000);
  connect();
  ASSERT_EQ(CAN_SetBridgeConfiguration(5, 500), CAN_RESULT_OK);
  // A connect that is refused during the restart must not use up the pending configuration. It
  // stays pending here and comes into effect at the successful connect two seconds later.
  EXPECT_EQ(CAN_Connect(ip_word(kIp)), CAN_RESULT_TIMEOUT);
  EXPECT_TRUE(pending_configuration().has_value());
  plat_sleep_ns(2000000000);
  connect();
  EXPECT_EQ(configuration().node, 5);
  EXPECT_EQ(configuration().rate, 500);
  // One violation from the connect at 1999 ms and one from the connect straight after the new
  // configuration.
  EXPECT_EQ(violations().size(), 2u);
}

TEST_F(SimCan, NodeStateScripts) {
  // With polls at 2 the first two state calls answer the waiting state 0x7F and the third answers
  // operational. The poll counter includes that third call, so it ends at 3.
  add_node(61, {CAN_NODE_PRESENT, CAN_NODE_FOUND, node_state_mode::operational, 2});
  add_node(62, {CAN_NODE_PRESENT, CAN_NODE_FOUND, node_state_mode::stuck});
  // The fields are, in order, the enumeration byte, the find status, the mode, polls, the waiting
  // state and the error result. Byte 1 and status 0 differ from the defaults, so the checks below
  // show that they are passed through.
  add_node(63, {1, 0, node_state_mode::error, 0, 0x7F, CAN_RESULT_TIMEOUT});
  connect();
  std::uint8_t state = 0;
  std::vector<int> states;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(CAN_GetNodeState(61, &state), CAN_RESULT_OK);
    states.push_back(state);
  }
  EXPECT_EQ(states, (std::vector<int>{0x7F, 0x7F, CAN_NODE_OPERATIONAL}));
  EXPECT_EQ(node_state_polls(61), 3);
  ASSERT_EQ(CAN_GetNodeState(62, &state), CAN_RESULT_OK);
  EXPECT_EQ(state, 0x7F);
  EXPECT_EQ(CAN_GetNodeState(63, &state), CAN_RESULT_TIMEOUT);
  ASSERT_EQ(CAN_GetNodeState(BRIDGE_NODE, &state), CAN_RESULT_OK);
  EXPECT_EQ(state, CAN_NODE_OPERATIONAL);

  std::uint8_t nodes[CAN_NODE_TABLE_SIZE];
  ASSERT_EQ(CAN_EnumerateNodes(nodes), CAN_RESULT_OK);
  EXPECT_EQ(nodes[61], CAN_NODE_PRESENT);
  EXPECT_EQ(nodes[63], 1);
  EXPECT_EQ(nodes[64], 0);
  EXPECT_EQ(nodes[BRIDGE_NODE], CAN_NODE_PRESENT);
  // Starts at 9 so that the expected 0 must have been written by the call. CAN_FindNode itself
  // succeeds even though the status it reports is not CAN_NODE_FOUND.
  std::uint8_t status = 9;
  ASSERT_EQ(CAN_FindNode(63, &status), CAN_RESULT_OK);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(CAN_FindNode(BRIDGE_NODE, &status), CAN_RESULT_OK);
  EXPECT_EQ(status, CAN_NODE_FOUND);
}

// The node answers as strictly as real hardware: every transfer below is refused with the
// abort code a node would send, and recorded as something the library got wrong.
TEST_F(SimCan, TransfersANodeRefusesAreAbortsAndViolations) {
  // Each object serves certain rows of the table: sizes on the u32, access on the u8 and the u16,
  // range on the i16. The domain accepts writes of 2 to 8 bytes and holds 4, so a read that asks
  // for 3 is too short.
  define_object(61, obj_u32(0x2000, 1, access::rw, 7));
  define_object(61, obj_u8(0x2001, 0, access::ro, 3));
  define_object(61, obj_u16(0x2002, 0, access::wo));
  define_object(61, obj_i16(0x2003, 0, access::rw).range(-100, 100));
  define_object(61, obj_domain(0x2004, 0, access::rw, 2, 8, {1, 2, 3, 4}));
  connect();
  // One row per refusal. count is the size handed to the entry point, value supplies the bytes of
  // a write and means nothing for a read, and abort is the code expected in both the status and
  // the SDO log.
  struct Case {
    const char* what;
    std::uint8_t node;
    std::uint16_t index;
    std::uint8_t sub;
    bool write;
    int count;
    std::int64_t value;
    std::uint32_t abort;
  } cases[] = {
      {"no such index", 61, 0x3000, 0, false, 4, 0, ABORT_NO_OBJECT},
      {"no such sub-index", 61, 0x2000, 2, false, 4, 0, ABORT_NO_SUBINDEX},
      {"no such node", 70, 0x2000, 1, false, 4, 0, ABORT_TIMEOUT},
      {"read of u32 with 2 bytes", 61, 0x2000, 1, false, 2, 0, ABORT_LENGTH},
      {"read of u32 with 8 bytes", 61, 0x2000, 1, false, 8, 0, ABORT_LENGTH},
      {"write of u32 with 2 bytes", 61, 0x2000, 1, true, 2, 1, ABORT_LENGTH_LOW},
      {"write of u32 with 8 bytes", 61, 0x2000, 1, true, 8, 1, ABORT_LENGTH_HIGH},
      {"write of read-only", 61, 0x2001, 0, true, 1, 1, ABORT_WRITE_READ_ONLY},
      {"read of write-only", 61, 0x2002, 0, false, 2, 0, ABORT_READ_WRITE_ONLY},
      {"value above range", 61, 0x2003, 0, true, 2, 101, ABORT_RANGE},
      {"value below range", 61, 0x2003, 0, true, 2, -101, ABORT_RANGE},
      {"domain read shorter than held", 61, 0x2004, 0, false, 3, 0, ABORT_LENGTH_HIGH},
      {"domain write too long", 61, 0x2004, 0, true, 9, 0, ABORT_LENGTH_HIGH},
      {"domain write too short", 61, 0x2004, 0, true, 1, 0, ABORT_LENGTH_LOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for every row so that the single violation and sdo_log()[0] belong to this row's
    // transfer.
    clear_logs();
    std::uint8_t buf[16] = {};
    // On a little-endian machine the first count bytes of the buffer are the value in the width of
    // the object: -101 with a count of 2 is sent as 9B FF. The buffer is larger than the longest
    // transfer of 9 bytes.
    std::memcpy(buf, &c.value, 8);
    can_sdo_status_t st{};
    int r = c.write ? CAN_SDOWrite(c.node, c.index, c.sub, buf, c.count, &st)
                    : CAN_SDORead(c.node, c.index, c.sub, buf, c.count, &st);
    // A refused transfer is still a successful call. The refusal shows in the status record only,
    // even for node 70, which does not exist, so a caller that checks just the return value would
    // miss it.
    EXPECT_EQ(r, CAN_RESULT_OK);
    EXPECT_EQ(st.result, SDO_RESULT_ABORTED);
    EXPECT_EQ(st.abortCode, c.abort);
    EXPECT_EQ(violations().size(), 1u);
    ASSERT_EQ(sdo_log().size(), 1u);
    EXPECT_EQ(sdo_log()[0].abort_code, c.abort);
  }
  // None of the refused writes may leave a trace: the u32 was the target of two writes and the
  // domain of two, and both hold their initial contents.
  EXPECT_EQ(value_u32(61, 0x2000, 1), 7u);
  EXPECT_EQ(value(61, 0x2004, 0), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(SimCan, TransfersOfTheRightShapeMoveValues) {
  define_object(61, obj_u32(0x2000, 1, access::rw, 0x11223344));
  define_object(61, obj_i16(0x2003, 0, access::rw).range(-100, 100));
  define_object(61, obj_domain(0x2004, 0, access::rw, 2, 8, {1, 2, 3}));
  connect();
  can_sdo_status_t st{};
  std::uint32_t word = 0;
  ASSERT_EQ(CAN_SDORead(61, 0x2000, 1, &word, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE);
  EXPECT_EQ(word, 0x11223344u);
  // The lower limit itself, which shows that the range is inclusive. As a 16-bit two's complement
  // number -100 is 0xFF9C, stored low byte first as 9C FF.
  std::int16_t v = -100;
  ASSERT_EQ(CAN_SDOWrite(61, 0x2003, 0, &v, 2, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE);
  EXPECT_EQ(value(61, 0x2003, 0), (std::vector<std::uint8_t>{0x9C, 0xFF}));
  // Filled with nines so that the padding can be seen. The domain holds 3 bytes and the read asks
  // for 5: the transfer completes and the two bytes beyond the contents come back as zeros.
  std::uint8_t dom[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(CAN_SDORead(61, 0x2004, 0, dom, 5, &st), CAN_RESULT_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(dom, dom + 5), (std::vector<std::uint8_t>{1, 2, 3, 0, 0}));
  EXPECT_TRUE(violations().empty());

  auto log = sdo_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].write);
  EXPECT_EQ(log[0].bytes, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_TRUE(log[1].write);
  EXPECT_EQ(log[1].index, 0x2003);
  EXPECT_EQ(log[1].byte_count, 2);
  // Control functions such as define_object do not appear among the calls. In the text the node,
  // the sub-index and the byte count are decimal and the index is hexadecimal.
  EXPECT_EQ(call_texts(), (std::vector<std::string>{
                              "CAN_Connect(10.0.0.5)", "CAN_SDORead(61, 0x2000, 1, 4)",
                              "CAN_SDOWrite(61, 0x2003, 0, 2)", "CAN_SDORead(61, 0x2004, 0, 5)"}));
}

// The smallest case of the padding rule: a domain with no bytes satisfies a read of any length
// from 0 up, and all four nines must be overwritten.
TEST_F(SimCan, AnEmptyDomainReadsAsZeros) {
  define_object(61, obj_domain(0x2005, 0, access::rw, 0, 8));
  connect();
  std::uint8_t dom[4] = {9, 9, 9, 9};
  can_sdo_status_t st{};
  ASSERT_EQ(CAN_SDORead(61, 0x2005, 0, dom, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE);
  EXPECT_EQ(std::vector<std::uint8_t>(dom, dom + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(violations().empty());
}

TEST_F(SimCan, InjectedFaultsAreUsedUpInOrder) {
  define_object(61, obj_u32(0x2000, 1, access::rw, 5));
  define_object(61, obj_u32(0x2000, 2, access::rw, 6));
  connect();
  // The failed calls count against the entry point, whatever object they name, so they take the
  // first two reads. They end before the transfer and therefore leave the abort below unused,
  // although the second read matches it.
  fail_next(call::sdo_read, CAN_RESULT_TIMEOUT, 2);
  // Matches sub-index 2 in either direction. The third read, of sub-index 1, passes it by; the
  // fourth read uses it up; the fifth completes and returns 6.
  abort_next_sdo(0x06090030, 1, {61, 0x2000, 2, std::nullopt});
  std::uint32_t w = 0;
  can_sdo_status_t st{};
  EXPECT_EQ(CAN_SDORead(61, 0x2000, 1, &w, 4, &st), CAN_RESULT_TIMEOUT);
  EXPECT_EQ(CAN_SDORead(61, 0x2000, 2, &w, 4, &st), CAN_RESULT_TIMEOUT);
  EXPECT_EQ(CAN_SDORead(61, 0x2000, 1, &w, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE);
  EXPECT_EQ(CAN_SDORead(61, 0x2000, 2, &w, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.abortCode, 0x06090030u);
  EXPECT_EQ(CAN_SDORead(61, 0x2000, 2, &w, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.result, CAN_SDO_RESULT_DONE);
  EXPECT_EQ(w, 6u);
  EXPECT_TRUE(violations().empty());
}

// Values written to the bridge's own dictionary outlast both ways of losing the connection. The
// word is set to 0 before the read, so 0xCAFE can only come from the object.
TEST_F(SimCan, BridgeObjectsSurviveDisconnectAndReset) {
  define_object(BRIDGE_NODE, obj_u32(0x2100, 0, access::rw, 0));
  connect();
  std::uint32_t w = 0xCAFE;
  can_sdo_status_t st{};
  ASSERT_EQ(CAN_SDOWrite(BRIDGE_NODE, 0x2100, 0, &w, 4, &st), CAN_RESULT_OK);
  ASSERT_EQ(CAN_ResetBridge(), CAN_RESULT_OK);
  connect();
  ASSERT_EQ(CAN_Disconnect(), CAN_RESULT_OK);
  connect();
  w = 0;
  ASSERT_EQ(CAN_SDORead(BRIDGE_NODE, 0x2100, 0, &w, 4, &st), CAN_RESULT_OK);
  EXPECT_EQ(w, 0xCAFEu);
}

TEST_F(SimCan, WriteHookSeesTheValueAndCanRefuseIt) {
  define_object(64, obj_u8(0x2200, 0, access::rw));
  define_object(64, obj_u8(0x2201, 0, access::ro));
  set_node_hooks(
      64, nullptr,
      [](node_ctx& ctx, std::uint16_t index, std::uint8_t, std::span<const std::uint8_t> b) {
        // The hook runs after the value has been stored, so refusing 9 makes the library put back
        // the earlier 4. Returning here also skips the line below, so 0x2201 keeps its 5.
        if (index == 0x2200 && b[0] == 9) return std::uint32_t{ABORT_GENERAL};
        // Goes through the context because the simulation's lock is held during a hook. The access
        // right does not stop it: 0x2201 is read-only for transfers, yet the node may change it.
        ctx.set_u8(0x2201, 0, std::uint8_t(b[0] + 1));
        return std::uint32_t{0};
      });
  connect();
  can_sdo_status_t st{};
  std::uint8_t v = 4;
  ASSERT_EQ(CAN_SDOWrite(64, 0x2200, 0, &v, 1, &st), CAN_RESULT_OK);
  EXPECT_EQ(value_u8(64, 0x2201, 0), 5);
  v = 9;
  ASSERT_EQ(CAN_SDOWrite(64, 0x2200, 0, &v, 1, &st), CAN_RESULT_OK);
  EXPECT_EQ(st.abortCode, std::uint32_t{ABORT_GENERAL});
  EXPECT_EQ(value_u8(64, 0x2200, 0), 4);
}

// Handlers of the test, as the library's would be: take every waiting PDO.
std::mutex g_seen_mutex;
// Filled on the library's thread and read by the test, under g_seen_mutex. A test must not hold
// that mutex while it waits for delivery or switches handlers off, since the handler being waited
// for needs the same mutex to finish.
std::vector<can_pdo_t> g_seen;
// Gets one entry per handler call, so its length also tells how many calls delivered the PDOs.
std::vector<int> g_overruns;
std::vector<int> g_emcy;
std::thread::id g_handler_thread;

// Fetches as many PDOs as the library announced, calling back into it from the handler. A fetch
// that does not answer CAN_RESULT_OK adds nothing to g_seen.
void take_pdos(int count, int overrun) {
  std::lock_guard lk(g_seen_mutex);
  g_handler_thread = std::this_thread::get_id();
  g_overruns.push_back(overrun);
  for (int i = 0; i < count; ++i) {
    can_pdo_t p{};
    if (CAN_GetPDO(&p) == CAN_RESULT_OK) g_seen.push_back(p);
  }
}

// Flattens a message to five numbers. The first and the last of its 12 bytes are kept, which is
// enough to show that the array arrived from end to end.
void take_emcy(int a, int b, const std::uint8_t* bytes, std::uint8_t c) {
  std::lock_guard lk(g_seen_mutex);
  g_emcy.insert(g_emcy.end(), {a, b, bytes[0], bytes[11], c});
}

class SimCanEvents : public SimCan {
 protected:
  void SetUp() override {
    // The base goes first: its reset stops the delivery thread, so a handler from before cannot
    // add to the lists after they are cleared.
    SimCan::SetUp();
    std::lock_guard lk(g_seen_mutex);
    g_seen.clear();
    g_overruns.clear();
    g_emcy.clear();
  }
};

TEST_F(SimCanEvents, OnlyRegisteredPdosReachTheHandlerOnTheLibrarysThread) {
  connect();
  can_pdo_t reg{0x1BF, 0, 0, {}};
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  ASSERT_EQ(CAN_RegisterEvents(take_pdos, take_emcy), CAN_RESULT_OK);
  send_pdo(0x1BF, {1, 2, 3, 4, 5, 6, 7, 8}, 11, 12);
  // This COB-ID is not registered, so the PDO is discarded on arrival and makes up the one dropped
  // PDO counted below.
  send_pdo(0x2BF, {9});
  send_pdo(0x1BF, {2});
  send_emcy(0x81, 5, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 3);
  wait_delivered();
  {
    std::lock_guard lk(g_seen_mutex);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].cobId, 0x1BFu);
    EXPECT_EQ(g_seen[0].word1, 11u);
    EXPECT_EQ(g_seen[0].word2, 12u);
    EXPECT_EQ(g_seen[0].data[7], 8);
    EXPECT_EQ(g_seen[1].data[0], 2);
    EXPECT_NE(g_handler_thread, std::this_thread::get_id());
    EXPECT_EQ(g_emcy, (std::vector<int>{0x81, 5, 7, 8, 3}));
  }
  EXPECT_EQ(dropped_pdos(), 1);

  ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_OK);
  EXPECT_FALSE(events_registered());
  send_pdo(0x1BF, {3});
  EXPECT_EQ(waiting_pdos(), 1);  // kept for CAN_GetPDO, no handler called
  // Drops what is waiting along with the registrations: the PDO counted just above can no longer
  // be fetched.
  ASSERT_EQ(CAN_UnregisterPDOs(), CAN_RESULT_OK);
  EXPECT_TRUE(registered_cob_ids().empty());
  can_pdo_t p{};
  EXPECT_EQ(CAN_GetPDO(&p), CAN_RESULT_NO_PDO);
  EXPECT_TRUE(violations().empty());
}

// Nodes that act on their own later: timed PDOs reach the handler at their due times on the
// virtual clock, in due order, while the test waits without a time-out; a timed value is
// seen by the first read after its time.
plat_event_t g_arrived = nullptr;
std::vector<std::int64_t> g_arrival_times;
// take_pdos has released g_seen_mutex before it is locked again here, as a std::mutex must not be
// locked twice by one thread. The event is set last, so a woken test finds both the PDO and its
// time recorded.
void note_arrival(int count, int overrun) {
  take_pdos(count, overrun);
  {
    std::lock_guard lk(g_seen_mutex);
    g_arrival_times.push_back(plat_monotonic_ns());
  }
  plat_event_set(g_arrived);
}

TEST_F(SimCanEvents, TimedChangesHappenAtTheirTimesOnTheVirtualClock) {
  constexpr std::int64_t S = 1000000000;
  ScopedVirtualTime vt;
  g_arrived = plat_event_create(false, false);
  g_arrival_times.clear();
  connect();
  can_pdo_t reg{0x1BF, 0, 0, {}};
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  ASSERT_EQ(CAN_RegisterEvents(note_arrival, nullptr), CAN_RESULT_OK);
  add_node(61);
  define_object(61, obj_u8(0x2000, 1, access::ro, 1));
  std::int64_t start = plat_monotonic_ns();
  // Given out of order on purpose: the PDO due at 2 s is queued before the one due at 1 s, and the
  // handler must still see tag 1 first.
  send_pdo_at(start + 2 * S, 0x1BF, {2});
  send_pdo_at(start + 1 * S, 0x1BF, {1});
  set_value_at(start + 3 * S, 61, 0x2000, 1, {0});
  EXPECT_EQ(timed_changes(), 3);
  ASSERT_EQ(plat_event_wait(g_arrived, PLAT_WAIT_FOREVER), 0);
  ASSERT_EQ(plat_event_wait(g_arrived, PLAT_WAIT_FOREVER), 0);
  // The clock stands at 2 s after the second arrival, so the change due at 3 s must not show yet.
  // After the sleep to exactly 3 s the next read carries it out.
  EXPECT_EQ(value_u8(61, 0x2000, 1), 1);
  plat_sleep_ns(start + 3 * S - plat_monotonic_ns());
  EXPECT_EQ(value_u8(61, 0x2000, 1), 0);
  EXPECT_EQ(timed_changes(), 0);
  // Handlers are switched off before g_arrived is closed, because note_arrival uses that event on
  // the library's thread.
  ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_OK);
  {
    std::lock_guard lk(g_seen_mutex);
    EXPECT_EQ(g_arrival_times, (std::vector<std::int64_t>{start + S, start + 2 * S}));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].data[0], 1);
    EXPECT_EQ(g_seen[1].data[0], 2);
  }
  plat_event_close(g_arrived);
  EXPECT_TRUE(violations().empty());
}

TEST_F(SimCan, RegisteringARecordThatIsNotClearedIsAViolation) {
  connect();
  // Each row sets just one field that ought to be zero, so each field is shown to be checked by
  // itself. The registration still succeeds and the COB-ID is taken in; the mistake appears only
  // as a violation.
  struct Case {
    const char* what;
    can_pdo_t pdo;
  };
  const Case cases[] = {
      {"first word set", {0x181, 1, 0, {}}},
      {"second word set", {0x182, 0, 7, {}}},
      {"a data byte set", {0x183, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CAN_RegisterPDO(&c.pdo), CAN_RESULT_OK);
  }
  EXPECT_EQ(violations(), (std::vector<std::string>{"CAN_RegisterPDO(0x181): record not cleared",
                                                    "CAN_RegisterPDO(0x182): record not cleared",
                                                    "CAN_RegisterPDO(0x183): record not cleared"}));
  EXPECT_EQ(registered_cob_ids(), (std::vector<std::uint32_t>{0x181, 0x182, 0x183}));
}

TEST_F(SimCanEvents, TooManyWaitingPdosAreAnOverrun) {
  connect();
  can_pdo_t reg{0x2C0, 0, 0, {}};
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  set_pdo_capacity(2);
  // There is no handler yet, so the PDOs pile up. With room for two, tags 0 and 1 are pushed out
  // and 2 and 3 remain. Registering a handler afterwards delivers them in one call with the
  // overrun flag at 1.
  for (std::uint8_t i = 0; i < 4; ++i) send_pdo(0x2C0, {i});
  EXPECT_EQ(waiting_pdos(), 2);
  ASSERT_EQ(CAN_RegisterEvents(take_pdos, nullptr), CAN_RESULT_OK);
  wait_delivered();
  std::lock_guard lk(g_seen_mutex);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].data[0], 2);
  EXPECT_EQ(g_overruns, (std::vector<int>{1}));
}

TEST_F(SimCanEvents, PdosFromAnotherThreadWhileTransfersRun) {
  define_object(61, obj_u32(0x2000, 1, access::rw, 1));
  connect();
  can_pdo_t reg{0x1C8, 0, 0, {}};
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  ASSERT_EQ(CAN_RegisterEvents(take_pdos, nullptr), CAN_RESULT_OK);
  set_pdo_capacity(256);  // room for all, so nothing is lost however the threads interleave
  std::thread sender([] {
    for (int i = 0; i < 200; ++i) send_pdo(0x1C8, {std::uint8_t(i)});
  });
  for (int i = 0; i < 200; ++i) {
    std::uint32_t w = 0;
    can_sdo_status_t st{};
    ASSERT_EQ(CAN_SDORead(61, 0x2000, 1, &w, 4, &st), CAN_RESULT_OK);
  }
  // Joined before the wait, since wait_delivered covers only what has been sent by the time it is
  // called.
  sender.join();
  wait_delivered();
  std::lock_guard lk(g_seen_mutex);
  ASSERT_EQ(g_seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(g_seen[i].data[0], std::uint8_t(i));
}

TEST_F(SimCanEvents, UnregisteredCobIdsNeverReachAHandler) {
  connect();
  ASSERT_EQ(CAN_RegisterEvents(take_pdos, take_emcy), CAN_RESULT_OK);
  auto reg = [](std::uint32_t cob) {
    can_pdo_t p{cob, 0, 0, {}};
    ASSERT_EQ(CAN_RegisterPDO(&p), CAN_RESULT_OK);
  };
  // Returns the tags that arrived since the last use and clears the list. The wait comes before
  // the lock because take_pdos needs the mutex to finish.
  auto seen = [] {
    wait_delivered();
    std::lock_guard lk(g_seen_mutex);
    std::vector<int> tags;
    for (const can_pdo_t& p : g_seen) tags.push_back(p.data[0]);
    g_seen.clear();
    return tags;
  };
  // Each PDO carries a tag; only those of a COB-ID registered at the time they are sent
  // arrive, whether sent at once, at a due time or from a node's own hook.
  send_pdo(0x1BF, {1});
  EXPECT_EQ(seen(), std::vector<int>{});
  reg(0x1BF);
  send_pdo(0x1BF, {2});
  send_pdo(0x2BF, {3});
  // Time 0 is already past, so the PDO is sent at the next opportunity, which the following seen()
  // provides. That has to happen before 0x2BF is registered, or tag 4 would be accepted.
  send_pdo_at(0, 0x2BF, {4});
  EXPECT_EQ(seen(), std::vector<int>{2});
  reg(0x2BF);
  send_pdo(0x2BF, {5});
  EXPECT_EQ(seen(), std::vector<int>{5});
  ASSERT_EQ(CAN_UnregisterPDOs(), CAN_RESULT_OK);
  send_pdo(0x1BF, {6});
  send_pdo(0x2BF, {7});
  define_object(61, obj_u8(0x2000, 0, access::rw));
  set_node_hooks(61, nullptr,
                 [](node_ctx& ctx, std::uint16_t, std::uint8_t, std::span<const std::uint8_t> b) {
                   ctx.send_pdo(0x1BF, {b[0]});
                   return std::uint32_t{0};
                 });
  std::uint8_t tag = 8;
  can_sdo_status_t st{};
  ASSERT_EQ(CAN_SDOWrite(61, 0x2000, 0, &tag, 1, &st), CAN_RESULT_OK);
  EXPECT_EQ(seen(), std::vector<int>{});
  reg(0x1BF);
  tag = 9;
  ASSERT_EQ(CAN_SDOWrite(61, 0x2000, 0, &tag, 1, &st), CAN_RESULT_OK);
  EXPECT_EQ(seen(), std::vector<int>{9});
  // Without a connection nothing is taken in, registered or not.
  ASSERT_EQ(CAN_Disconnect(), CAN_RESULT_OK);
  send_pdo(0x1BF, {10});
  EXPECT_EQ(seen(), std::vector<int>{});
  EXPECT_EQ(dropped_pdos(), 7);  // tags 1, 3, 4, 6, 7, 8 and 10
  EXPECT_TRUE(violations().empty());
}

// A node's hook sends an EMCY the way it sends a PDO: delivered while connected and handled.
TEST_F(SimCanEvents, HookSendsAnEmcy) {
  define_object(64, obj_u8(0x2200, 0, access::rw));
  set_node_hooks(64, nullptr,
                 [](node_ctx& ctx, std::uint16_t, std::uint8_t, std::span<const std::uint8_t> b) {
                   // For node 64 the first argument is 0x80 + 64 = 0xC0, the value expected at the
                   // end.
                   ctx.send_emcy(0x80 + ctx.node(), b[0], {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 7);
                   return std::uint32_t{0};
                 });
  connect();
  can_sdo_status_t st{};
  std::uint8_t v = 4;
  // Unlike a PDO, which waits to be fetched, an EMCY sent without a handler is not kept for one
  // registered later, so only the message from the second write arrives.
  ASSERT_EQ(CAN_SDOWrite(64, 0x2200, 0, &v, 1, &st), CAN_RESULT_OK);  // no handler yet: lost
  ASSERT_EQ(CAN_RegisterEvents(take_pdos, take_emcy), CAN_RESULT_OK);
  v = 5;
  ASSERT_EQ(CAN_SDOWrite(64, 0x2200, 0, &v, 1, &st), CAN_RESULT_OK);
  wait_delivered();
  std::lock_guard lk(g_seen_mutex);
  EXPECT_EQ(g_emcy, (std::vector<int>{0xC0, 5, 1, 2, 7}));
}

// The k-th call fails while the ones before and after it go through: here the second of
// three PDO fetches.
TEST_F(SimCanEvents, FaultAfterSomeCallsHitsOnlyTheCallItNames) {
  connect();
  can_pdo_t reg{0x1C8, 0, 0, {}};
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  for (std::uint8_t i = 1; i <= 3; ++i) send_pdo(0x1C8, {i});
  // One failure after one untouched call. No handler is registered, so the three PDOs wait for the
  // fetches below: tag 1, then the error, then tag 2, with tag 3 left waiting.
  fail_next(call::get_pdo, CAN_RESULT_TCP_ERROR, 1, 1);
  can_pdo_t p{};
  EXPECT_EQ(CAN_GetPDO(&p), CAN_RESULT_OK);
  EXPECT_EQ(p.data[0], 1);
  EXPECT_EQ(CAN_GetPDO(&p), CAN_RESULT_TCP_ERROR);
  EXPECT_EQ(CAN_GetPDO(&p), CAN_RESULT_OK);
  EXPECT_EQ(p.data[0], 2);  // the failed call took nothing
  EXPECT_EQ(waiting_pdos(), 1);
  EXPECT_TRUE(violations().empty());
}

// A handler calls back into the library: it takes PDOs, reads an object, drops the PDO
// registrations, switches to other handlers, off and on again, and none of that waits for
// the handler that is running.
std::vector<std::string> g_inside;
// The result is an argument, so the library call has returned before the mutex is taken here.
void note_inside(const char* what, int result) {
  std::lock_guard lk(g_seen_mutex);
  g_inside.push_back(std::string(what) + "=" + std::to_string(result));
}
void second_pdo_handler(int, int) { note_inside("second", 1); }
// Each result is noted as text, and 1 is CAN_RESULT_OK. The order matters: the PDOs are fetched
// before the registrations are dropped, and the second handler is set last so that it is the one
// left in place.
void calling_back(int count, int) {
  can_pdo_t p{};
  for (int i = 0; i < count; ++i) note_inside("CAN_GetPDO", CAN_GetPDO(&p));
  std::uint32_t w = 0;
  can_sdo_status_t st{};
  note_inside("CAN_SDORead", CAN_SDORead(61, 0x2000, 1, &w, 4, &st));
  note_inside("CAN_UnregisterPDOs", CAN_UnregisterPDOs());
  note_inside("CAN_RegisterEvents(null)", CAN_RegisterEvents(nullptr, nullptr));
  note_inside("CAN_RegisterEvents(second)", CAN_RegisterEvents(second_pdo_handler, nullptr));
}

TEST_F(SimCanEvents, AHandlerMayCallBackIntoTheLibrary) {
  define_object(61, obj_u32(0x2000, 1, access::ro, 1));
  connect();
  can_pdo_t reg{0x1C8, 0, 0, {}};
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  g_inside.clear();
  ASSERT_EQ(CAN_RegisterEvents(calling_back, nullptr), CAN_RESULT_OK);
  send_pdo(0x1C8, {1});
  wait_delivered();
  {
    std::lock_guard lk(g_seen_mutex);
    EXPECT_EQ(g_inside, (std::vector<std::string>{
                            "CAN_GetPDO=1", "CAN_SDORead=1", "CAN_UnregisterPDOs=1",
                            "CAN_RegisterEvents(null)=1", "CAN_RegisterEvents(second)=1"}));
    g_inside.clear();
  }
  // The last switch inside the handler stands: the second handler gets the next PDOs.
  EXPECT_TRUE(events_registered());
  // Needed again because the first handler dropped all registrations; without it the next PDO
  // would be discarded.
  ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
  send_pdo(0x1C8, {2});
  wait_delivered();
  {
    std::lock_guard lk(g_seen_mutex);
    EXPECT_EQ(g_inside, std::vector<std::string>{"second=1"});
  }
  ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_OK);
  EXPECT_TRUE(violations().empty());
}

// A handler blocked on something that comes later on the clock: switching it off, switching
// to other handlers and dropping the registrations each return only after it has returned.
plat_event_t g_release = nullptr;
plat_event_t g_entered = nullptr;
// Atomic because the library's thread writes it and the test reads it without taking a mutex.
std::atomic<std::int64_t> g_returned_at{0};
// Announces that it is running, then blocks until the test's timeline releases it. The time is
// taken as its last step, so it stands for the moment the handler returns.
void blocking_handler(int, int) {
  plat_event_set(g_entered);
  plat_event_wait(g_release, PLAT_WAIT_FOREVER);
  g_returned_at = plat_monotonic_ns();
}

TEST_F(SimCanEvents, SwitchingOffWaitsForABlockedHandler) {
  // Each row is one call that must wait for the running handler. Dropping the PDO registrations
  // leaves the event handlers in place, so events are still registered after that row as well as
  // after a switch to other handlers.
  struct Case {
    const char* what;
    int (*call)();
    bool registered_after;
  } cases[] = {
      {"events off", [] { return CAN_RegisterEvents(nullptr, nullptr); }, false},
      {"other handlers", [] { return CAN_RegisterEvents(take_pdos, nullptr); }, true},
      {"PDOs unregistered", [] { return CAN_UnregisterPDOs(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    add_bridge({kIp, kMac, 1});
    ScopedVirtualTime vt;
    g_release = plat_event_create(false, false);
    g_entered = plat_event_create(false, false);
    g_returned_at = 0;
    connect();
    can_pdo_t reg{0x2C4, 0, 0, {}};
    ASSERT_EQ(CAN_RegisterPDO(&reg), CAN_RESULT_OK);
    ASSERT_EQ(CAN_RegisterEvents(blocking_handler, nullptr), CAN_RESULT_OK);
    Timeline timeline;
    timeline.at(1003 * Timeline::MS, [] { plat_event_set(g_release); });
    timeline.start();
    send_pdo(0x2C4, {1});
    // Makes sure the handler is already blocked when the call under test is made; otherwise there
    // might be nothing for that call to wait for.
    ASSERT_EQ(plat_event_wait(g_entered, PLAT_WAIT_FOREVER), 0);
    EXPECT_EQ(c.call(), CAN_RESULT_OK);
    std::int64_t returned = plat_monotonic_ns();
    // The handler is released 1003 ms after the timeline's origin. The call must come back at that
    // same virtual instant; returning early would give a smaller time, and polling with a coarse
    // step a larger one.
    EXPECT_EQ(g_returned_at.load(), timeline.origin() + 1003 * Timeline::MS);
    EXPECT_EQ(returned, g_returned_at.load());
    EXPECT_EQ(events_registered(), c.registered_after);
    timeline.join();
    // Two of the rows leave handlers registered, so they are switched off before the events that
    // blocking_handler uses are closed.
    ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_OK);
    plat_event_close(g_release);
    plat_event_close(g_entered);
    EXPECT_TRUE(violations().empty());
  }
}

TEST_F(SimCan, VersionRecordIsExportedAndCanBeInvalidated) {
  set_version(4, 3, 2, 1);
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so this is the copy
  // the test runs against. The handle still counts as a reference, which dlclose gives back.
  void* lib = dlopen("libVornCANopen.so", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  const auto* r = static_cast<const plat_version_record_t*>(dlsym(lib, PLAT_VERSION_SYMBOL));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signature, PLAT_VERSION_SIGNATURE);
  // Two 16-bit parts are packed into each word, the higher part first: 4 and 3 give 0x00040003, 2
  // and 1 give 0x00020001.
  EXPECT_EQ(r->file_version_ms, 0x00040003u);
  EXPECT_EQ(r->file_version_ls, 0x00020001u);
  EXPECT_STREQ(r->internal_name, "VornCANopen");
  set_version_present(false);
  // Read through the same pointer as before, which shows that the exported record itself is
  // changed and a reader need not look up the symbol again.
  EXPECT_NE(r->signature, PLAT_VERSION_SIGNATURE);
  dlclose(lib);
}

}  // namespace
