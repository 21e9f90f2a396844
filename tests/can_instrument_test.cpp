// A host brings up a CAN instrument: the calibration names a CAN board, the record gets its CAN
// sub-record, the bridge is found and connected through the bridge library (the simulated one
// here), and the nodes' identities and objects are read and written through the library's
// object access, with faults the bus can produce.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "core/hooks.h"
#include "platform/plat_clock.h"
#include "calibration/sys_info.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/sleep_mode.h"
#include "sim/canbridge/sim_canbridge.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::array<std::uint8_t, 4> kBridgeIp = {192, 168, 7, 20};
constexpr std::array<std::uint8_t, 6> kBridgeMac = {0x00, 0x50, 0xC2, 0x33, 0x44, 0x55};

// LED node objects of this instrument: a read-write 16-bit current set-point, a read-only
// 32-bit status word.
constexpr std::uint16_t kLedCurrent = 0x2100;
constexpr std::uint16_t kLedStatus = 0x2101;

std::atomic<int> g_sleep_resets{0};
void count_sleep_reset() { ++g_sleep_resets; }

// The instrument's bus as the simulated bridge holds it: one bridge on the network, the LED and
// brush-motor nodes with their identities and objects. The bridge must have seen nothing a
// real one would refuse.
class CanInstrument : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({kBridgeIp, kBridgeMac, 1});
    sim_can::set_firmware(7, 6);
    sim_can::add_node(CAN_NODE_ID_LED);
    sim_can::add_node(CAN_NODE_ID_BRUSHMOTOR);
    sim_can::define_identity(CAN_NODE_ID_LED, 0x2A, 0x267215D5, 0x00040003);
    sim_can::define_identity(CAN_NODE_ID_BRUSHMOTOR, 0x2A, 0x00000B17, 0x0002000A);
    sim_can::define_object(CAN_NODE_ID_LED,
                           sim_can::obj_u16(kLedCurrent, 1, sim_can::access::rw, 100));
    sim_can::define_object(CAN_NODE_ID_LED,
                           sim_can::obj_u32(kLedStatus, 0, sim_can::access::ro, 0x00000011));
    g_sleep_resets = 0;
    sleep_mode_set_reset_signal(count_sleep_reset);
    sb_set_defaults(sip_);
  }
  void TearDown() override {
    sleep_mode_set_reset_signal(nullptr);
    if (sim_can::connected()) {
      EXPECT_EQ(CAN_Disconnect(), CAN_RESULT_OK);
    }
    sb_set_defaults(sip_);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }

  // Finds the bridge whose MAC the record holds and connects to it, as a host does at
  // power-on; keeps the bridge's address and firmware in canInfo.
  void connect() {
    can_bridge_entry_t table[CAN_BRIDGE_TABLE_SIZE] = {};
    int n = CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE);
    ASSERT_GE(n, 1);
    int found = -1;
    for (int i = 0; i < n; ++i) {
      if (std::memcmp(table[i].macAddress, sip_->canInfo->macAddress, 6) == 0) found = i;
    }
    ASSERT_GE(found, 0);
    std::memcpy(sip_->canInfo->ipAddress, table[found].ipAddress, 4);
    std::uint32_t word = 0;
    std::memcpy(&word, table[found].ipAddress, 4);
    ASSERT_EQ(CAN_Connect(word), CAN_RESULT_OK);
    ASSERT_EQ(CAN_GetFirmwareVersion(&sip_->canInfo->fwMajor, &sip_->canInfo->fwMinor),
              CAN_RESULT_OK);
  }

  // A timestamped message as "YYYY-MM-DD HH:MM:SS text"; answers the text after the stamp.
  static std::string unstamped(const std::string& s) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    EXPECT_TRUE(std::regex_search(s, stamp)) << s;
    return s.size() >= 20 ? s.substr(20) : s;
  }

  sys_info_t* sip_ = &sysInfo[1];
};

TEST_F(CanInstrument, HostConnectsFromTheCalibrationAndReadsAndWritesTheNodes) {
  MsgCapture msgs;
  // The calibration names the bridge by its MAC address, which gives the record its CAN part.
  for (const char* statement : {"+lorrcan 21 10 5555", "+Version gige 4 can", "+Unit 2",
                                "+MacAddress 00 50 c2 33 44 55"}) {
    ASSERT_EQ(sb_readCal(1, statement), NO_ERROR) << statement;
  }
  ASSERT_EQ(sip_->instrBdType, BD_CAN);
  ASSERT_EQ(sip_->sysType, SYS_LORRCAN);
  can_info_t* ci = sip_->canInfo;
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(ci->macAddress, ci->macAddress + 6),
            std::vector<std::uint8_t>(kBridgeMac.begin(), kBridgeMac.end()));
  EXPECT_EQ(ci->ipAddress[0], 0xFF);
  EXPECT_EQ(ci->ledProductId, -1);
  EXPECT_EQ(ci->zoomPos[5], CAN_ZOOM_POS_UNKNOWN);
  // The host's own allocation keeps the record the calibration filled.
  ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
  EXPECT_EQ(sip_->canInfo, ci);

  connect();
  EXPECT_TRUE(sim_can::connected());
  EXPECT_EQ(sim_can::connected_ip(), sim_can::ip_word(kBridgeIp));
  EXPECT_EQ(std::vector<std::uint8_t>(ci->ipAddress, ci->ipAddress + 4),
            std::vector<std::uint8_t>(kBridgeIp.begin(), kBridgeIp.end()));
  EXPECT_EQ(ci->fwMajor, 7);
  EXPECT_EQ(ci->fwMinor, 6);
  EXPECT_TRUE(can_bridge_fw_gt_1_11(sip_));
  EXPECT_TRUE(can_bridge_fw_gt_5_5(sip_));
  EXPECT_TRUE(can_bridge_fw_gt_6_2(sip_));

  // Identities of both nodes, kept in the record as a host does.
  std::uint32_t product = 0;
  ASSERT_EQ(can_read_productID(sip_, CAN_NODE_ID_LED, &product), NO_ERROR);
  EXPECT_EQ(product, 0x267215D5u);
  ci->ledProductId = static_cast<std::int32_t>(product);
  ASSERT_EQ(can_read_productID(sip_, CAN_NODE_ID_BRUSHMOTOR, &product), NO_ERROR);
  EXPECT_EQ(product, 0x0B17u);
  ci->brMotorProductId = static_cast<std::int32_t>(product);
  int major = -1, minor = -1;
  ASSERT_EQ(can_read_version(sip_, CAN_NODE_ID_LED, &major, &minor), NO_ERROR);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 3);
  ASSERT_EQ(can_read_version(sip_, CAN_NODE_ID_BRUSHMOTOR, &major, &minor), NO_ERROR);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);

  // The LED current goes to the node and reads back; the status word reads as the node has it.
  std::uint16_t current = 850;
  ASSERT_EQ(can_sdo_write2(CAN_NODE_ID_LED, kLedCurrent, 1, &current, 2, 1,
                           ERR_CAN_SDO_LED_ERROR, "host_set_led"),
            NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(CAN_NODE_ID_LED, kLedCurrent, 1), 850);
  std::uint16_t back = 0;
  ASSERT_EQ(can_sdo_read2(CAN_NODE_ID_LED, kLedCurrent, 1, &back, 2, 0, ERR_CAN_SDO_LED_ERROR,
                          "host_get_led"),
            NO_ERROR);
  EXPECT_EQ(back, 850);
  sim_can::set_u32(CAN_NODE_ID_LED, kLedStatus, 0, 0x00000091);
  std::uint32_t status = 0;
  ASSERT_EQ(can_sdo_read2(CAN_NODE_ID_LED, kLedStatus, 0, &status, 4, 1, ERR_CAN_SDO_LED_ERROR,
                          "host_led_status"),
            NO_ERROR);
  EXPECT_EQ(status, 0x91u);
  EXPECT_EQ(msgs.text(), "");

  // What went over the bus, in order: four identity reads, then the write and two reads. Each
  // transfer that asked for it restarted the sleep timer (all but the current read-back).
  struct Expected {
    std::uint8_t node;
    std::uint16_t index;
    std::uint8_t sub;
    bool write;
    int byte_count;
  };
  const Expected expected[] = {
      {CAN_NODE_ID_LED, 0x1018, 2, false, 4},   {CAN_NODE_ID_BRUSHMOTOR, 0x1018, 2, false, 4},
      {CAN_NODE_ID_LED, 0x1018, 3, false, 4},   {CAN_NODE_ID_BRUSHMOTOR, 0x1018, 3, false, 4},
      {CAN_NODE_ID_LED, kLedCurrent, 1, true, 2}, {CAN_NODE_ID_LED, kLedCurrent, 1, false, 2},
      {CAN_NODE_ID_LED, kLedStatus, 0, false, 4},
  };
  std::vector<sim_can::sdo_entry> log = sim_can::sdo_log();
  ASSERT_EQ(log.size(), std::size(expected));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].node, expected[i].node);
    EXPECT_EQ(log[i].index, expected[i].index);
    EXPECT_EQ(log[i].sub, expected[i].sub);
    EXPECT_EQ(log[i].write, expected[i].write);
    EXPECT_EQ(log[i].byte_count, expected[i].byte_count);
    EXPECT_EQ(log[i].result, CAN_RESULT_OK);
  }
  EXPECT_EQ(log[4].bytes, (std::vector<std::uint8_t>{0x52, 0x03}));  // 850, little-endian
  EXPECT_EQ(g_sleep_resets.load(), 6);

  // The host's reset of the record releases the CAN sub-record.
  ASSERT_EQ(sb_readCal(1, "+DEFAULTS"), NO_ERROR);
  EXPECT_EQ(sip_->canInfo, nullptr);
}

TEST_F(CanInstrument, BusFaultsAreReportedWithTheCallersNameAndLeaveTheNodesAlone) {
  ASSERT_EQ(sb_readCal(1, "+Version gige 4 can"), NO_ERROR);
  ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
  std::memcpy(sip_->canInfo->macAddress, kBridgeMac.data(), 6);
  connect();
  MsgCapture msgs;

  // A node that aborts the identity read: the identity read's own code and message.
  sim_can::abort_next_sdo(sim_can::ABORT_NO_SUBINDEX, 1,
                          {CAN_NODE_ID_BRUSHMOTOR, 0x1018, std::uint8_t(2), false});
  std::uint32_t product = 0xDEAD;
  EXPECT_EQ(can_read_productID(sip_, CAN_NODE_ID_BRUSHMOTOR, &product), ERR_CAN_ERROR);
  EXPECT_EQ(product, 0xDEADu);
  EXPECT_EQ(msgs.take(),
            "can_sdo_read2 called by can_read_productID: err=ERR_CAN_ERROR, result=0, "
            "abortcode=06090011\n");
  // The abort was for that one transfer: the next read of the same object succeeds.
  EXPECT_EQ(can_read_productID(sip_, CAN_NODE_ID_BRUSHMOTOR, &product), NO_ERROR);
  EXPECT_EQ(product, 0x0B17u);

  // A refused write leaves the set-point as it was and carries the caller's code.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, {CAN_NODE_ID_LED, kLedCurrent, {}, true});
  std::uint16_t current = 900;
  EXPECT_EQ(can_sdo_write2(CAN_NODE_ID_LED, kLedCurrent, 1, &current, 2, 1,
                           ERR_CAN_SDO_LED_ERROR, "host_set_led"),
            ERR_CAN_SDO_LED_ERROR);
  EXPECT_EQ(unstamped(msgs.take()),
            "can_sdo_write2 called by host_set_led: err=ERR_CAN_SDO_LED_ERROR, result=0, "
            "abortcode=08000000\n");
  EXPECT_EQ(sim_can::value_u16(CAN_NODE_ID_LED, kLedCurrent, 1), 100);

  // The library timing out is mapped, whatever code the caller named.
  sim_can::fail_next(sim_can::call::sdo_read, CAN_RESULT_TIMEOUT);
  int major = -1, minor = -1;
  EXPECT_EQ(can_read_version(sip_, CAN_NODE_ID_LED, &major, &minor), ERR_CAN_TIMEOUT);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  EXPECT_EQ(msgs.take(), "can_sdo_read2 called by can_read_version: err=ERR_CAN_TIMEOUT\n");

  // Once the bridge is gone every transfer says so, and nothing reaches a node.
  ASSERT_EQ(CAN_Disconnect(), CAN_RESULT_OK);
  std::size_t transfers = sim_can::sdo_log().size();
  std::vector<std::string> before = sim_can::violations();
  EXPECT_EQ(can_read_productID(sip_, CAN_NODE_ID_LED, &product), ERR_CAN_NOT_CONNECTED);
  EXPECT_EQ(msgs.take(), "can_sdo_read2 called by can_read_productID: err=ERR_CAN_NOT_CONNECTED\n");
  EXPECT_EQ(sim_can::value_u16(CAN_NODE_ID_LED, kLedCurrent, 1), 100);
  // The call without a connection is what a real bridge refuses: the one violation, which the
  // log clear below forgets.
  EXPECT_EQ(sim_can::violations().size(), before.size() + 1);
  EXPECT_EQ(sim_can::violations().back(), "CAN_SDORead while not connected");
  ASSERT_EQ(sim_can::sdo_log().size(), transfers + 1);
  EXPECT_EQ(sim_can::sdo_log().back().result, CAN_RESULT_NOT_CONNECTED);
  sim_can::clear_logs();

  // A record whose calibration names another board is refused before the bus is touched.
  ASSERT_EQ(sb_readCal(1, "+Version gige 4 lorr"), NO_ERROR);
  EXPECT_EQ(can_read_productID(sip_, CAN_NODE_ID_LED, &product), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(can_read_version(sip_, CAN_NODE_ID_LED, &major, &minor), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(sim_can::sdo_log().size(), 0u);
  EXPECT_EQ(msgs.text(), "");
}

// A homing-style wait as the motion and optics modules write it (poll every 10 ms, give up
// after 250 s) against a node that stops moving 2 s after the move was started: it ends after
// exactly 2 s of virtual time, in milliseconds of real time, on every run.
TEST_F(CanInstrument, AHomingStyleWaitEndsWhenTheAxisStopsOnTheVirtualClock) {
  constexpr std::int64_t MS = 1000000;
  constexpr std::uint16_t kMotorStatus = 0x2300;  // bit 0: moving
  sim_can::define_object(CAN_NODE_ID_BRUSHMOTOR,
                         sim_can::obj_u8(kMotorStatus, 0, sim_can::access::ro, 1));
  for (const char* statement : {"+lorrcan 21 10 5555", "+Version gige 4 can", "+Unit 2",
                                "+MacAddress 00 50 c2 33 44 55"}) {
    ASSERT_EQ(sb_readCal(1, statement), NO_ERROR) << statement;
  }
  connect();
  for (int run = 0; run < 5; ++run) {
    ScopedVirtualTime vt;
    auto real_start = std::chrono::steady_clock::now();
    std::int64_t start = plat_monotonic_ns();
    sim_can::set_value(CAN_NODE_ID_BRUSHMOTOR, kMotorStatus, 0, {1});
    sim_can::set_value_at(start + 2000 * MS, CAN_NODE_ID_BRUSHMOTOR, kMotorStatus, 0, {0});
    std::uint8_t status = 1;
    int polls = 0;
    while (plat_monotonic_ns() - start < 250000 * MS) {
      ASSERT_EQ(can_sdo_read2(CAN_NODE_ID_BRUSHMOTOR, kMotorStatus, 0, &status, 1, 1,
                              ERR_CAN_SDO_BRMOTOR_ERROR, "homing"),
                NO_ERROR);
      ++polls;
      if ((status & 1) == 0) break;
      u_sleep(10);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(plat_monotonic_ns() - start, 2000 * MS) << "run " << run;
    EXPECT_EQ(polls, 201);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
  }
}

TEST_F(CanInstrument, TheCanSubRecordGoesThroughTheHostsAllocatorAndIsReleasedByTheDefaults) {
  CountingHooks hooks;
  ASSERT_EQ(sb_readCal(1, "+Version gige 4 can"), NO_ERROR);
  std::size_t before = hooks.live();
  ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
  EXPECT_EQ(hooks.live(), before + 1);
  ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
  EXPECT_EQ(hooks.live(), before + 1);
  sb_set_defaults(sip_);
  EXPECT_EQ(sip_->canInfo, nullptr);
  EXPECT_EQ(hooks.live(), before);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

}  // namespace
