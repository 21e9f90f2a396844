/*
 * Exercises the CAN object access layer against a simulated bridge, checking return codes, message
 * text, sleep timer restarts and what ends up in the node's objects. The fixture connects a bridge
 * with one LED node and hooks a counter into the sleep timer's reset signal. Tests arm a fault or
 * set a version in the simulator, make the call, then compare outputs, captured messages and the
 * transfer log. Simulator state and the counter are shared by the whole process, so SetUp and
 * TearDown both reset the simulator, and TearDown fails a test that leaves violations behind.
 */
#include "instrument/can/can_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "calibration/sys_info.h"
#include "instrument/can/can_info.h"
#include "instrument/can/sleep_mode.h"
#include "sim/canbridge/sim_canbridge.h"
#include "tests/support/msg_capture.h"

namespace {

// Atomic because the threaded test reaches count_reset from four threads at once; a plain int
// could lose increments and spoil the exact count.
std::atomic<int> g_resets{0};
void count_reset() { ++g_resets; }

// A connected bridge with the LED node, which has a plain read-write word at 0x2000 sub 1 and
// its identity object.
class CanObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::define_object(CAN_NODE_ID_LED,
                           sim_can::obj_u32(0x2000, 1, sim_can::access::rw, 0x01020304));
    // The revision word 0x00040003 splits into major 4 (high 16 bits) and minor 3 (low 16 bits),
    // which IdentityReads expects back.
    sim_can::define_identity(CAN_NODE_ID_LED, 0x2A, 0x267215D5, 0x00040003);
    g_resets = 0;
    sleep_mode_set_reset_signal(count_reset);
    rec_ = {};
    // Without the CAN board type the identity reads return ERR_WRONG_INSTR_BOARD before any
    // transfer starts.
    rec_.instrBdType = BD_CAN;
  }
  void TearDown() override {
    sleep_mode_set_reset_signal(nullptr);
    // Runs for every test, including those that never allocate canInfo and the one that has
    // already freed it, so the call has to accept a record without one.
    can_info_free(&rec_);
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }

  // A timestamped message as "YYYY-MM-DD HH:MM:SS text"; answers the text after the stamp.
  static std::string unstamped(const std::string& s) {
    // The stamp is 10 date characters, a space, 8 time characters and a space: 20 in all, the
    // offset that substr uses below.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    if (s.empty()) return s;
    EXPECT_TRUE(std::regex_search(s, stamp)) << s;
    // EXPECT_TRUE doesn't stop the function, so a short text without a stamp still gets here;
    // substr would throw if 20 lay beyond its end.
    return s.size() >= 20 ? s.substr(20) : s;
  }

  sys_info_t rec_;
};

// Runs both wrappers through success, SDO abort and library failure. An abort must answer the
// errCode passed in, here ERR_CAN_SDO_LED_ERROR, while a library failure must answer the mapped
// code, so -3 gives ERR_CAN_TIMEOUT whatever errCode was.
TEST_F(CanObjects, TransferOutcomes) {
  enum class fault { none, abort, library };
  struct Case {
    const char* what;
    bool write;
    fault how;
    int value;  // abort code or library result
    err_code_t code;
    const char* message;
  } cases[] = {
      {"read done", false, fault::none, 0, NO_ERROR, ""},
      {"read aborted", false, fault::abort, 0x06090030, ERR_CAN_SDO_LED_ERROR,
       "can_sdo_read2 called by can_led_probe: err=ERR_CAN_SDO_LED_ERROR, result=0, "
       "abortcode=06090030\n"},
      {"read timed out", false, fault::library, -3, ERR_CAN_TIMEOUT,
       "can_sdo_read2 called by can_led_probe: err=ERR_CAN_TIMEOUT\n"},
      {"read unknown result", false, fault::library, 7, ERR_UNKNOWN,
       "can_sdo_read2 called by can_led_probe: err=ERR_UNKNOWN\n"},
      {"write done", true, fault::none, 0, NO_ERROR, ""},
      {"write aborted", true, fault::abort, 0x06090030, ERR_CAN_SDO_LED_ERROR,
       "can_sdo_write2 called by can_led_probe: err=ERR_CAN_SDO_LED_ERROR, result=0, "
       "abortcode=06090030\n"},
      {"write timed out", true, fault::library, -3, ERR_CAN_TIMEOUT,
       "can_sdo_write2 called by can_led_probe: err=ERR_CAN_TIMEOUT\n"},
      {"write unknown result", true, fault::library, 7, ERR_UNKNOWN,
       "can_sdo_write2 called by can_led_probe: err=ERR_UNKNOWN\n"},
  };
  for (const Case& c : cases) {
    for (int sleepReset : {1, 0}) {
      SCOPED_TRACE(std::string(c.what) + (sleepReset ? ", sleep reset" : ", no sleep reset"));
      // A successful write leaves 0xA0B0C0D0 in the object, so the word is restored before each
      // pass.
      sim_can::set_u32(CAN_NODE_ID_LED, 0x2000, 1, 0x01020304);
      g_resets = 0;
      if (c.how == fault::abort) sim_can::abort_next_sdo(std::uint32_t(c.value));
      if (c.how == fault::library) {
        sim_can::fail_next(c.write ? sim_can::call::sdo_write : sim_can::call::sdo_read, c.value);
      }
      MsgCapture cap;
      // A read starts from 0, which differs from the stored word, so the check below can tell a
      // filled buffer from an untouched one.
      std::uint32_t word = c.write ? 0xA0B0C0D0 : 0;
      err_code_t err = c.write ? can_sdo_write2(CAN_NODE_ID_LED, 0x2000, 1, &word, 4, sleepReset,
                                                ERR_CAN_SDO_LED_ERROR, "can_led_probe")
                               : can_sdo_read2(CAN_NODE_ID_LED, 0x2000, 1, &word, 4, sleepReset,
                                               ERR_CAN_SDO_LED_ERROR, "can_led_probe");
      EXPECT_EQ(err, c.code);
      std::string text = cap.take();
      // Read messages are compared as they are, so a timestamp on one would fail here; only write
      // messages have theirs stripped.
      EXPECT_EQ(c.write ? unstamped(text) : text, c.message);
      // The expected count equals the argument: one restart with 1, even after a failed transfer,
      // and none with 0.
      EXPECT_EQ(g_resets.load(), sleepReset);
      std::uint32_t expected = c.write && c.how == fault::none ? 0xA0B0C0D0 : 0x01020304;
      EXPECT_EQ(sim_can::value_u32(CAN_NODE_ID_LED, 0x2000, 1), expected);
      if (!c.write) {
        EXPECT_EQ(word, c.how == fault::none ? 0x01020304u : 0u);
      }
    }
  }
}

// The host, the gain thread and the sleep machinery reach the nodes at once; each transfer
// is whole and each restarts the sleep timer.
TEST_F(CanObjects, TransfersFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Each thread owns one subindex, so a value read back that differs from the one just written
  // means transfers got mixed up.
  for (int t = 0; t < kThreads; ++t) {
    sim_can::define_object(CAN_NODE_ID_LED,
                           sim_can::obj_u32(0x2100, std::uint8_t(t + 1), sim_can::access::rw));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      auto sub = std::uint8_t(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        // Thread number in the high half, round in the low: thread 2 in round 5 writes 0x00020005.
        // No two writes share a value, so a stale or foreign word shows up.
        std::uint32_t out = std::uint32_t(t << 16 | i), back = 0;
        if (can_sdo_write2(CAN_NODE_ID_LED, 0x2100, sub, &out, 4, 1, ERR_CAN_SDO_LED_ERROR,
                           "writer") != NO_ERROR ||
            can_sdo_read2(CAN_NODE_ID_LED, 0x2100, sub, &back, 4, 1, ERR_CAN_SDO_LED_ERROR,
                          "reader") != NO_ERROR ||
            back != out) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 200 rounds times 2 transfers gives 1600. A failed write skips its read, which
  // would lower the log count too.
  EXPECT_EQ(g_resets.load(), kThreads * kRounds * 2);
  EXPECT_EQ(sim_can::sdo_log().size(), std::size_t(kThreads * kRounds * 2));
}

// Besides the seven known results, 0, 2 and -7 probe the values just outside them, which must fall
// to ERR_UNKNOWN.
TEST_F(CanObjects, LibraryResultsMapToErrorCodes) {
  struct {
    int result;
    err_code_t code;
  } cases[] = {
      {1, NO_ERROR},
      {-1, ERR_CAN_ERROR},
      {-2, ERR_CAN_NOT_CONNECTED},
      {-3, ERR_CAN_TIMEOUT},
      {-4, ERR_CAN_TCP_TRANSMISSION_ERROR},
      {-5, ERR_CAN_BUFFER_TOO_SMALL},
      {-6, ERR_CAN_NO_PDO},
      {0, ERR_UNKNOWN},
      {2, ERR_UNKNOWN},
      {-7, ERR_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(can_err_to_error(c.result), c.code) << c.result;
}

TEST_F(CanObjects, ReadsWithoutAConnectionReportNotConnected) {
  sim_can::reset();  // disconnected, nothing on the bus
  MsgCapture cap;
  std::uint32_t id = 0;
  rec_.instrBdType = BD_CAN;
  // The board check passes, so the transfer is attempted; the mapped library code comes back, not
  // the ERR_CAN_ERROR that can_read_productID supplies for aborts.
  EXPECT_EQ(can_read_productID(&rec_, CAN_NODE_ID_LED, &id), ERR_CAN_NOT_CONNECTED);
  EXPECT_EQ(cap.take(), "can_sdo_read2 called by can_read_productID: err=ERR_CAN_NOT_CONNECTED\n");
  sim_can::clear_logs();  // the call without a connection is what this test is about
}

TEST_F(CanObjects, IdentityReads) {
  MsgCapture cap;
  std::uint32_t id = 0;
  ASSERT_EQ(can_read_productID(&rec_, CAN_NODE_ID_LED, &id), NO_ERROR);
  EXPECT_EQ(id, 0x267215D5u);
  int major = -1, minor = -1;
  ASSERT_EQ(can_read_version(&rec_, CAN_NODE_ID_LED, &major, &minor), NO_ERROR);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 3);
  // Both identity reads pass sleepReset 1, hence one restart apiece.
  EXPECT_EQ(g_resets.load(), 2);
  EXPECT_EQ(cap.take(), "");
  auto log = sim_can::sdo_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].index, 0x1018);
  EXPECT_EQ(log[0].sub, 2);
  EXPECT_EQ(log[1].sub, 3);
  EXPECT_EQ(log[1].byte_count, 4);

  // A node without an identity object aborts; the identity reads report the generic CAN code.
  sim_can::add_node(CAN_NODE_ID_TRIPLEPZT);
  sim_can::abort_next_sdo(sim_can::ABORT_NO_OBJECT);
  // Marker values: the version outputs are written only on success, so both must still be 99 after
  // the abort.
  major = minor = 99;
  EXPECT_EQ(can_read_version(&rec_, CAN_NODE_ID_TRIPLEPZT, &major, &minor), ERR_CAN_ERROR);
  EXPECT_EQ(cap.take(),
            "can_sdo_read2 called by can_read_version: err=ERR_CAN_ERROR, result=0, "
            "abortcode=06020000\n");
  EXPECT_EQ(major, 99);
  EXPECT_EQ(minor, 99);
}

// The board check comes before the transfer, so a wrong board or a null record leaves the outputs
// at their starting values and the transfer log empty.
TEST_F(CanObjects, IdentityReadsRefuseOtherBoards) {
  rec_.instrBdType = BD_LORR;
  std::uint32_t id = 7;
  int major = 1, minor = 2;
  EXPECT_EQ(can_read_productID(&rec_, CAN_NODE_ID_LED, &id), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(can_read_version(&rec_, CAN_NODE_ID_LED, &major, &minor), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(can_read_productID(nullptr, CAN_NODE_ID_LED, &id), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_TRUE(sim_can::sdo_log().empty());
}

TEST_F(CanObjects, FirmwareTestsCompareMajorAndMinorApart) {
  struct {
    int major, minor;
    bool gt_1_11, gt_5_5, gt_6_2;
  } cases[] = {
      {7, 0, true, false, false},  {6, 6, true, true, false},    {6, 3, true, false, false},
      {5, 9, true, false, false},  {1, 12, true, false, false},  {2, 0, true, false, false},
      {0, 12, true, false, false}, {1, 11, false, false, false}, {7, 6, true, true, true},
  };
  ASSERT_EQ(can_info_alloc(&rec_), NO_ERROR);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    rec_.canInfo->fwMajor = std::uint8_t(c.major);
    rec_.canInfo->fwMinor = std::uint8_t(c.minor);
    EXPECT_EQ(can_bridge_fw_gt_1_11(&rec_), c.gt_1_11);
    EXPECT_EQ(can_bridge_fw_gt_5_5(&rec_), c.gt_5_5);
    EXPECT_EQ(can_bridge_fw_gt_6_2(&rec_), c.gt_6_2);
  }
  // The checks after this need canInfo to be null again, since the firmware tests read through any
  // non-null pointer.
  can_info_free(&rec_);
  EXPECT_FALSE(can_bridge_fw_gt_1_11(&rec_));
  EXPECT_FALSE(can_bridge_fw_gt_5_5(&rec_));
  EXPECT_FALSE(can_bridge_fw_gt_6_2(&rec_));
  EXPECT_FALSE(can_bridge_fw_gt_1_11(nullptr));
}

TEST_F(CanObjects, DllVersionFromTheLibrarysVersionRecord) {
  // Only the first two numbers are reported: 3 from the high 16 bits of the record's upper version
  // word and 14 from the low.
  sim_can::set_version(3, 14, 15, 92);
  int major = -1, minor = -1;
  can_get_dll_version(&major, &minor);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 14);
  sim_can::set_version_present(false);
  // The first call left 3 and 14 here; back at -1, the outputs show that a missing version record
  // makes the function return without writing.
  major = minor = -1;
  can_get_dll_version(&major, &minor);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
}

}  // namespace
