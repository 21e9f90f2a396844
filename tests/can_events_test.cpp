// A host receives its CAN instrument's events: the calibration names a CAN system, the bridge
// is connected through the bridge library (the simulated one), the handlers and PDOs are
// registered, and the device poll thread pumps while the host waits on the device table and
// reads the two queues. Nodes act on their own at times of the virtual clock.
#include "instrument/can/can_events.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "tests/support/msg_capture.h"
#include "tests/support/timeline.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr std::array<std::uint8_t, 4> kBridgeIp = {192, 168, 7, 21};
constexpr std::array<std::uint8_t, 6> kBridgeMac = {0x00, 0x50, 0xC2, 0x66, 0x77, 0x88};
constexpr std::intptr_t kCanDevice = 0x7E57;
constexpr std::int64_t MS = Timeline::MS;

constexpr std::uint32_t kWand = 0x1C8;
constexpr std::uint32_t kWand2 = 0x1C9;
constexpr std::uint32_t kNdw = 0x2C0;
constexpr std::uint32_t kRingSpot = 0x2C4;
constexpr std::uint32_t kEncZoom = 0x1C0;

// What the host read, with the clock's reading when it read it.
struct Read {
  std::int64_t at;
  int id;  // node event id, or -kind for a CAN event
  can_pdo_t pdo;
  can_event_t event;
};

class CanEventsEndToEnd : public VirtualTimeTest {
 protected:
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({kBridgeIp, kBridgeMac, 1});
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
    for (const char* statement : {"+lorrcan 21 10 5555", "+Version gige 4 can", "+Unit 2",
                                  "+MacAddress 00 50 c2 66 77 88"}) {
      ASSERT_EQ(sb_readCal(3, statement), NO_ERROR) << statement;
    }
    ASSERT_EQ(sip_->sysType, SYS_LORRCAN);
    ASSERT_EQ(sip_->instrBdType, BD_CAN);
    connect();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    ASSERT_EQ(dev_add_device(DEV_CAN, kCanDevice, sip_), NO_ERROR);
  }
  void TearDown() override {
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    sim_can::reset();
    EXPECT_EQ(violations_, std::vector<std::string>{});
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
  }

  // Finds the bridge by the MAC of the calibration and connects, as power-on does.
  void connect() {
    can_bridge_entry_t table[CAN_BRIDGE_TABLE_SIZE] = {};
    int n = CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(std::memcmp(table[0].macAddress, sip_->canInfo->macAddress, 6), 0);
    std::uint32_t word = 0;
    std::memcpy(&word, table[0].ipAddress, 4);
    ASSERT_EQ(CAN_Connect(word), CAN_RESULT_OK);
  }

  // One request of the host: one sweep of the device table for the CAN device, then both
  // queues read empty; when nothing fired the host idles 10 ms, as its event loop would.
  bool host_reads() {
    dev_info_t fired{};
    int type = dev_data_read(DEV_CAN, &fired, 0);
    if (type == DEV_CAN) {
      EXPECT_EQ(fired.handle, kCanDevice);
      EXPECT_EQ(fired.record, sip_);
    } else {
      EXPECT_EQ(type, DEV_NO_EVENT);
    }
    can_node_event_t ne{};
    while (can_events_take_node_event(&ne))
      reads_.push_back({plat_monotonic_ns(), ne.id, ne.pdo, {}});
    can_event_t ev{};
    while (can_events_take_event(&ev)) reads_.push_back({plat_monotonic_ns(), -ev.kind, {}, ev});
    if (type != DEV_CAN) u_sleep(10);
    return type == DEV_CAN;
  }

  // Reads until the clock reaches the time.
  void host_reads_until(std::int64_t until) {
    while (plat_monotonic_ns() < until) host_reads();
  }

  void check_bridge() {
    for (const std::string& v : sim_can::violations()) violations_.push_back(v);
    sim_can::clear_logs();
  }

  sys_info_t* sip_ = &sysInfo[3];
  std::vector<Read> reads_;
  std::vector<std::string> violations_;
};

// The host switches events on, off and on again. While on, each node's report arrives within
// one sweep of the poll thread after the node sent it; after off no handler runs, and what the
// nodes send meanwhile is gone; on again, reports flow again.
TEST_F(CanEventsEndToEnd, EventsOnOffOnThroughTheDevicePollThread) {
  MsgCapture msgs;
  bool existed = true;
  plat_event_t stopped = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, false, &existed);
  ASSERT_NE(stopped, nullptr);
  ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
  EXPECT_EQ(sim_can::registered_cob_ids(),
            (std::vector<std::uint32_t>{kEncZoom, kWand, kWand2, kNdw, kRingSpot}));

  Timeline nodes;
  const std::int64_t t0 = nodes.origin();
  auto at = [&](std::int64_t ms, std::function<void()> f) { nodes.at(ms * MS, std::move(f)); };
  // First on: a wand press, the ring/spot arriving at 2, an EMCY, the ND wheel moving and
  // stopping, an encoded-zoom report.
  at(1003, [] { sim_can::send_pdo(kWand, {2}); });
  at(1517, [] { sim_can::send_pdo(kRingSpot, {0x02, 0, 2}); });
  at(1741, [] { sim_can::send_pdo(kRingSpot, {0x00, 0, 2}); });
  at(2209, [] {
    sim_can::send_emcy(0x80 + 64, 0x5530, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 9);
  });
  at(2603, [] { sim_can::send_pdo(kNdw, {0x02}); });
  at(2903, [] { sim_can::send_pdo(kNdw, {0x00}); });
  at(3307, [] { sim_can::send_pdo(kEncZoom, {0x34, 0x12}); });
  // Off from 4000 to 6000 ms: none of this reaches the library.
  at(4501, [] { sim_can::send_pdo(kWand, {1}); });
  at(4703, [] { sim_can::send_emcy(0x80 + 68, 1, {}, 0); });
  // On again.
  at(6301, [] { sim_can::send_pdo(kWand2, {3}); });
  nodes.start();

  host_reads_until(t0 + 4000 * MS);
  EXPECT_EQ(plat_event_wait(stopped, 0), 0);  // the ND wheel's stop, seen by the pumping
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
  std::size_t get_pdos = 0;
  for (const sim_can::call_entry& c : sim_can::calls())
    get_pdos += c.which == sim_can::call::get_pdo;
  const std::size_t reads_at_off = reads_.size();
  host_reads_until(t0 + 6000 * MS);
  EXPECT_EQ(reads_.size(), reads_at_off);
  std::size_t get_pdos_after = 0;
  for (const sim_can::call_entry& c : sim_can::calls()) {
    get_pdos_after += c.which == sim_can::call::get_pdo;
  }
  EXPECT_EQ(get_pdos_after, get_pdos);  // no handler ran
  EXPECT_EQ(sim_can::dropped_pdos(), 1);
  ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
  host_reads_until(t0 + 7000 * MS);
  nodes.join();
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
  can_events_free_resources();

  struct Expected {
    int id;
    std::int64_t sent_ms;
  } expected[] = {
      {CAN_EVENT_WAND_2, 1003},   {CAN_EVENT_RS_POS2, 1741}, {-CAN_EVENT_KIND_EMCY, 2209},
      {CAN_EVENT_ENC_ZOOM, 3307}, {CAN_EVENT_WAND_3, 6301},
  };
  ASSERT_EQ(reads_.size(), std::size(expected));
  for (std::size_t i = 0; i < reads_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reads_[i].id, expected[i].id);
    // Read at the host's first look after the node sent it.
    std::int64_t delay = reads_[i].at - (t0 + expected[i].sent_ms * MS);
    EXPECT_GE(delay, 0);
    EXPECT_LT(delay, 10 * MS);
  }
  EXPECT_EQ(reads_[1].pdo.data[2], 2);
  EXPECT_EQ(reads_[2].event.emcy[0], 0x80u + 64);
  EXPECT_EQ(reads_[2].event.emcy[1], 0x5530u);
  EXPECT_EQ(reads_[3].pdo.data[0], 0x34);
  EXPECT_EQ(msgs.text(), "");
  plat_event_close(stopped);
  check_bridge();
}

// Everything at once: the bridge library's thread delivers bursts of PDOs (more than its
// inbox holds) and EMCYs, the motion wrapper library's thread hands over its own, the
// sleep-mode thread posts, the device poll thread pumps, and the host reads. Every record
// is read once, in the order its source sent it, or was lost to the bridge's overrun, which
// the handler reports.
TEST_F(CanEventsEndToEnd, FloodFromEveryThreadIsReadOrCountedAsOverrun) {
  MsgCapture msgs;
  sim_can::set_pdo_capacity(12);
  ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
  constexpr int kBursts = 50, kBurst = 16;
  constexpr int kBridgeEmcys = kBursts;
  constexpr int kMwiPdos = 300, kMwiEmcys = 100, kPosts = 150;

  std::atomic<int> running{3};
  plat_thread_t bridge = plat_thread_start([&] {
    int seq = 0;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kBurst; ++i, ++seq) {
        sim_can::send_pdo(kWand, {1, std::uint8_t(seq), std::uint8_t(seq >> 8)});
      }
      sim_can::send_emcy(1, b, {}, 0);
      plat_sleep_ns(7 * MS);
    }
    --running;
  });
  plat_thread_t wrapper = plat_thread_start([&] {
    for (int i = 0; i < kMwiPdos; ++i) {
      const std::uint8_t data[8] = {2, std::uint8_t(i), std::uint8_t(i >> 8)};
      ReceivePdoHandlerMwi(kWand2, std::uint32_t(i), data);
      if (i % 3 == 0) {
        const std::uint8_t five[5] = {};
        ReceiveEmcyHandlerMwi(2, i / 3, 0, 0, five, 0);
      }
      if (i % 10 == 0) plat_sleep_ns(3 * MS);
    }
    --running;
  });
  plat_thread_t sleeper = plat_thread_start([&] {
    for (int i = 0; i < kPosts; ++i) {
      can_node_event_t timeout{CAN_EVENT_SLEEP_TIMEOUT, {}};
      can_events_post(&timeout);
      plat_sleep_ns(2 * MS);
    }
    --running;
  });

  const std::int64_t give_up = plat_monotonic_ns() + 60000 * MS;
  int bridge_pdos = 0, mwi_pdos = 0, posts = 0, bridge_emcys = 0, mwi_emcys = 0;
  int last_bridge = -1, last_mwi = -1, last_bridge_emcy = -1, last_mwi_emcy = -1;
  for (;;) {
    reads_.clear();
    host_reads();
    for (const Read& r : reads_) {
      if (r.id == CAN_EVENT_WAND_1) {
        int seq = r.pdo.data[1] | r.pdo.data[2] << 8;
        EXPECT_GT(seq, last_bridge);
        last_bridge = seq;
        ++bridge_pdos;
      } else if (r.id == CAN_EVENT_WAND_2) {
        int seq = r.pdo.data[1] | r.pdo.data[2] << 8;
        EXPECT_EQ(seq, last_mwi + 1);
        EXPECT_EQ(r.pdo.word2, std::uint32_t(seq));
        last_mwi = seq;
        ++mwi_pdos;
      } else if (r.id == CAN_EVENT_SLEEP_TIMEOUT) {
        ++posts;
      } else if (r.id == -CAN_EVENT_KIND_EMCY && r.event.emcy[0] == 1) {
        EXPECT_EQ(int(r.event.emcy[1]), last_bridge_emcy + 1);
        last_bridge_emcy = int(r.event.emcy[1]);
        ++bridge_emcys;
      } else if (r.id == -CAN_EVENT_KIND_EMCY && r.event.emcy[0] == 2) {
        EXPECT_EQ(int(r.event.emcy[1]), last_mwi_emcy + 1);
        last_mwi_emcy = int(r.event.emcy[1]);
        ++mwi_emcys;
      } else {
        ADD_FAILURE() << "unexpected record " << r.id;
      }
    }
    bool all_read = bridge_pdos + sim_can::dropped_pdos() == kBursts * kBurst &&
                    mwi_pdos == kMwiPdos && posts == kPosts && bridge_emcys == kBridgeEmcys &&
                    mwi_emcys == kMwiEmcys;
    if (running == 0 && all_read) break;
    ASSERT_LT(plat_monotonic_ns(), give_up)
        << bridge_pdos << " + " << sim_can::dropped_pdos() << " bridge PDOs, " << mwi_pdos
        << " wrapper PDOs, " << posts << " posts, " << bridge_emcys << " + " << mwi_emcys
        << " EMCYs";
  }
  for (plat_thread_t t : {bridge, wrapper, sleeper}) {
    EXPECT_TRUE(plat_thread_join(t, PLAT_WAIT_FOREVER));
    plat_thread_close(t);
  }
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
  // Each overrun the bridge flagged was reported once; nothing else was said.
  std::string text = msgs.text();
  std::size_t overruns = 0;
  for (std::size_t at = 0; (at = text.find("ReceivePdo overrun.\n", at)) != std::string::npos;
       at += 1) {
    ++overruns;
  }
  EXPECT_EQ(text.size(), overruns * std::strlen("ReceivePdo overrun.\n"));
  EXPECT_EQ(overruns > 0, sim_can::dropped_pdos() > 0);
  EXPECT_FALSE(can_events_pending(sip_));
  check_bridge();
}

}  // namespace
