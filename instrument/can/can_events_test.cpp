/*
 * Drives the CAN event module from both ends: PDOs and EMCY messages go in through its receive
 * handlers, called directly or by a simulated bridge, and decoded records come out through its
 * take functions. A handler merely queues a report; can_events_pending then decodes what is queued
 * for the given system record and tells whether the host has something to read, so a test pumps
 * before it takes. The tests share one global system record, the global decoder state and the
 * simulated bridge's call log, which the fixture resets around each test. Later tests cover
 * registration, error reporting and the three guards that keep handlers, pollers and the host
 * apart.
 */
#include "instrument/can/can_events.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/can/can_events_testing.h"
#include "instrument/can/can_info.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "sim/canbridge/sim_canbridge.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using Data = std::array<std::uint8_t, 8>;

constexpr std::array<std::uint8_t, 4> kIp = {10, 1, 2, 3};
constexpr std::array<std::uint8_t, 6> kMac = {0x00, 0x50, 0xC2, 0x01, 0x02, 0x03};

// COB-IDs follow the CANopen defaults, 0x180 plus the node for TPDO1 and 0x280 plus the node for
// TPDO2. 0x1BF and 0x2BF are therefore two reports of one node, 0x3F.
constexpr std::uint32_t kBrushTpdo1 = 0x1BF;
constexpr std::uint32_t kBrushTpdo2 = 0x2BF;
constexpr std::uint32_t kEncZoom = 0x1C0;
constexpr std::uint32_t kWand = 0x1C8;
constexpr std::uint32_t kWand2 = 0x1C9;
constexpr std::uint32_t kNdw = 0x2C0;
constexpr std::uint32_t kRingSpot = 0x2C4;

// In the registration cases zoom type 1 accepts both products, while zoom type 2 with the D7
// product gets no zoom report.
constexpr std::uint32_t kProductD5 = 0x267215D5;
constexpr std::uint32_t kProductD7 = 0x267215D7;

// One system record on the CAN board, the simulated bridge with nothing on it, and empty
// event queues; every test leaves the bridge without a violation.
class CanEvents : public ::testing::Test {
 protected:
  // The order matters: the bridge is added after the reset, and use_system comes last because the
  // defaults would overwrite the type and board it sets.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({kIp, kMac, 1});
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
    sip_->lastTurretPdo = 0;  // the defaults keep the last turret report
    use_system(SYS_HOLLINPH);
  }
  // The record and the decoder are globals that outlive the fixture object, so whatever a test
  // changed is put back here for the next one.
  void TearDown() override {
    sim_can::reset();
    can_events_clear_for_tests();
    sb_set_defaults(sip_);
  }

  // Can be called repeatedly within a test to switch systems. The CAN record must exist before the
  // product is stored in it, hence the assertion in between; a failure there leaves this helper
  // but not the calling test. The default product becomes -1 in the signed field.
  void use_system(SYS_TYPE type, std::int32_t turret = 0, std::int32_t zoom = 0,
                  std::uint32_t product = 0xFFFFFFFF) {
    sip_->sysType = type;
    sip_->instrBdType = BD_CAN;
    sip_->turretType = turret;
    sip_->zoomType = zoom;
    ASSERT_EQ(can_info_alloc(sip_), NO_ERROR);
    sip_->canInfo->brMotorProductId = static_cast<std::int32_t>(product);
  }

  static void connect() { ASSERT_EQ(CAN_Connect(sim_can::ip_word(kIp)), CAN_RESULT_OK); }

  // A PDO as the motion wrapper library hands it over, which filters nothing.
  static void pdo(std::uint32_t cobId, Data data, std::uint32_t value = 0) {
    // The bytes live in a parameter that is gone when this helper returns, so decoding later in
    // the pump depends on the handler having copied them.
    ReceivePdoHandlerMwi(cobId, value, data.data());
  }

  // Empties the host's queue, oldest record first, so a second call without new input gives an
  // empty vector.
  static std::vector<can_node_event_t> node_events() {
    std::vector<can_node_event_t> out;
    can_node_event_t e{};
    while (can_events_take_node_event(&e)) out.push_back(e);
    return out;
  }
  static std::vector<int> ids(const std::vector<can_node_event_t>& events) {
    std::vector<int> out;
    for (const can_node_event_t& e : events) out.push_back(e.id);
    return out;
  }
  // Pumps, then takes every node event's id.
  std::vector<int> pump_ids() {
    // The pump's result is dropped here; tests that care about it call can_events_pending
    // themselves.
    can_events_pending(sip_);
    return ids(node_events());
  }
  static std::vector<can_event_t> events() {
    std::vector<can_event_t> out;
    can_event_t e{};
    while (can_events_take_event(&e)) out.push_back(e);
    return out;
  }

  // Reads the simulated bridge's log in call order, back to the last clear_logs. Tests with
  // several cases must clear the log between them.
  static std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const sim_can::call_entry& c : sim_can::calls()) {
      if (c.which == sim_can::call::register_pdo) out.push_back(c.text);
    }
    return out;
  }

  sys_info_t* sip_ = &sysInfo[2];
};

// ---- Decoding -----------------------------------------------------------------------------

TEST_F(CanEvents, BrushMotorZoomReportRunsItsThreeStepsInOrder) {
  // States are 0 idle, 1 moving and 2 stopping. In the first byte 0x08 means moving and 0x20 means
  // not yet settled; the second byte is a code looked up in a map, where 1 gives 6 and 2 gives 5.
  // Take state 2, last code 6 and bytes 0x08, 2: the 0x20 bit is clear, so the old move ends with
  // id 3, the moving bit starts a new one with id 12, and 5 differs from 6, so id 4 follows.
  struct Case {
    const char* what;
    std::uint8_t state, last_code;
    std::uint8_t data0, data1;
    std::vector<int> ids;
    std::uint8_t state_after, code_after;
  } cases[] = {
      {"starts moving to a new code", 0, 255, 0x08, 1, {12, 4}, 1, 6},
      {"still moving", 1, 6, 0x08, 1, {12}, 1, 6},
      {"first report at rest: stopping", 1, 6, 0x00, 1, {}, 2, 6},
      {"stopping, not yet settled", 2, 6, 0x20, 1, {}, 2, 6},
      {"stopping and settled", 2, 6, 0x00, 1, {3}, 0, 6},
      {"settles, moves again, new code", 2, 6, 0x08, 2, {3, 12, 4}, 1, 5},
      {"stopping, moves again unsettled", 2, 6, 0x28, 1, {12}, 1, 6},
      {"idle and unchanged", 0, 6, 0x00, 1, {}, 0, 6},
      {"idle, settled bit alone", 0, 6, 0x20, 1, {}, 0, 6},
      {"first code seen", 0, 255, 0x00, 0, {4}, 0, 0},
      {"last map entry", 0, 0, 0x00, 7, {4}, 0, 7},
      {"code 8 is outside the map", 0, 3, 0x00, 8, {}, 0, 3},
      {"code 9 is outside the map", 0, 255, 0x00, 9, {}, 0, 255},
      {"moving with code 9", 1, 3, 0x08, 9, {12}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    can_events_clear_for_tests();
    use_system(SYS_OLVEXBRICO, 0, 1, kProductD7);
    // The starting state is planted after the clear and the system switch, so neither can disturb
    // it.
    can_event_decoder.zoomState = c.state;
    can_event_decoder.lastZoomCode = c.last_code;
    Data data = {c.data0, c.data1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    // The value argument must come back in word2, with word1 left at zero.
    pdo(kBrushTpdo2, data, 0x5151);
    can_events_pending(sip_);
    std::vector<can_node_event_t> got = node_events();
    EXPECT_EQ(ids(got), c.ids);
    // Every event carries its own copy of the whole PDO.
    for (const can_node_event_t& e : got) {
      EXPECT_EQ(e.pdo.cobId, kBrushTpdo2);
      EXPECT_EQ(e.pdo.word1, 0u);
      EXPECT_EQ(e.pdo.word2, 0x5151u);
      EXPECT_EQ(std::memcmp(e.pdo.data, data.data(), 8), 0);
    }
    EXPECT_EQ(can_event_decoder.zoomState.load(), c.state_after);
    EXPECT_EQ(can_event_decoder.lastZoomCode.load(), c.code_after);
  }
}

TEST_F(CanEvents, ZoomReportsFollowAMoveFromStartToRest) {
  use_system(SYS_HX3100, 0, 2, kProductD5);
  std::vector<std::vector<int>> got;
  for (Data d :
       {Data{0x08, 2}, Data{0x08, 2}, Data{0x28, 3}, Data{0x20, 3}, Data{0x00, 3}, Data{0x00, 3}}) {
    // Pumping after each report keeps the ids grouped per report, which shows that decoder state
    // carries over from one pump to the next.
    pdo(kBrushTpdo2, d);
    got.push_back(pump_ids());
  }
  // Code 2 is new, so the first report gives 12 and 4, and its repeat just 12. Code 3 is new again
  // while moving. 0x20 without the moving bit only begins the stop, the first 0x00 settles it with
  // id 3, and the second finds the decoder idle.
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{12, 4}, {12}, {12, 4}, {}, {3}, {}}));
}

TEST_F(CanEvents, EncodedTurretReportsOnlyChanges) {
  use_system(SYS_HX4100, 2);
  std::vector<std::vector<int>> got;
  // The last position starts at 0, so the first report is no change. 3 then counts once although
  // it is sent twice, and 1 counts as another change.
  for (std::uint8_t pos : {0, 3, 3, 1}) {
    pdo(kBrushTpdo1, {pos});
    got.push_back(pump_ids());
  }
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{}, {14}, {}, {14}}));
  EXPECT_EQ(sip_->lastTurretPdo, 1);
  // A motorised turret's node reports nothing through this decoder.
  sip_->turretType = 1;
  // Position 4 differs from the stored 1, so the silence comes from the turret type and not from
  // the change check. The stored position must stay 1 as well.
  pdo(kBrushTpdo1, {4});
  EXPECT_EQ(pump_ids(), std::vector<int>{});
  EXPECT_EQ(sip_->lastTurretPdo, 1);
}

TEST_F(CanEvents, DecodersDependOnTheSystemType) {
  // The last two rows carry the wand's and the ring/spot's data under the COB-ID of their other
  // TPDO. They give no id on any system in the table, which shows that the whole COB-ID is matched
  // and not the node alone.
  struct Pdo {
    const char* what;
    std::uint32_t cob;
    Data data;
  } pdos[] = {
      {"wand 1", kWand, {1}},
      {"wand 2", kWand2, {2}},
      {"wand 3", kWand, {3}},
      {"wand 4", kWand, {4}},
      {"ring/spot at 1", kRingSpot, {0, 0, 1}},
      {"ring/spot at 2", kRingSpot, {0, 0, 2}},
      {"ring/spot moving", kRingSpot, {2, 0, 1}},
      {"encoded zoom", kEncZoom, {0x10, 0x27}},
      {"ND wheel", kNdw, {0x02}},
      {"brush-motor zoom", kBrushTpdo2, {0x08, 1}},
      {"brush-motor turret", kBrushTpdo1, {5}},
      {"wand TPDO2", 0x2C8, {1}},
      {"ring/spot TPDO1", 0x1C4, {0, 0, 1}},
  };
  // Expected ids stand in the order of the PDO table. Wand bytes 1, 2 and 3 give 5, 8 and 9, and 4
  // gives nothing. A ring/spot position in the third byte gives 6 or 7, unless the first byte says
  // it is moving. The last two systems stay silent for different reasons: one by its type, the
  // other by its board.
  struct System {
    SYS_TYPE type;
    INSTR_BD_TYPE board;
    std::vector<std::vector<int>> ids;  // per PDO above
  } systems[] = {
      {SYS_OLVEXBRICO, BD_CAN, {{}, {}, {}, {}, {}, {}, {}, {}, {}, {12, 4}, {14}, {}, {}}},
      {SYS_LORRCAN, BD_CAN, {{5}, {8}, {9}, {}, {6}, {7}, {}, {13}, {}, {}, {}, {}, {}}},
      {SYS_HOLLINPH, BD_CAN, {{5}, {8}, {9}, {}, {6}, {7}, {}, {}, {}, {}, {}, {}, {}}},
      {SYS_JDXCAN, BD_CAN, {{5}, {8}, {9}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {SYS_PRELL_CAN, BD_CAN, {{5}, {8}, {9}, {}, {6}, {7}, {}, {13}, {}, {}, {}, {}, {}}},
      {SYS_YBLORR, BD_CAN, {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {SYS_HOLLINPH, BD_LORR, {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
  };
  for (const System& sys : systems) {
    // The inner loop indexes the expectations by PDO, so a row of the wrong length has to stop the
    // test before it is read out of bounds.
    ASSERT_EQ(sys.ids.size(), std::size(pdos));
    for (std::size_t i = 0; i < std::size(pdos); ++i) {
      SCOPED_TRACE(std::string(pdos[i].what) + " on system " + std::to_string(sys.type) +
                   " board " + std::to_string(sys.board));
      can_events_clear_for_tests();
      use_system(sys.type, 2, 1, kProductD7);
      // use_system sets the CAN board itself, so the board under test has to be written after it.
      sip_->instrBdType = sys.board;
      // The record is reused between cases. Going back to 0 makes turret position 5 a change
      // whenever the system decodes it.
      sip_->lastTurretPdo = 0;
      pdo(pdos[i].cob, pdos[i].data);
      EXPECT_EQ(can_events_pending(sip_), !sys.ids[i].empty());
      EXPECT_EQ(ids(node_events()), sys.ids[i]);
    }
  }
}

TEST_F(CanEvents, NdWheelSignalsItsStopOncePerMove) {
  bool existed = true;
  plat_event_t stopped = plat_event_create_named(CAN_NDWHEEL_STOPPED_NAME, true, false, &existed);
  ASSERT_NE(stopped, nullptr);
  // A name that already exists would mean that another handle is still open, and the check at the
  // end that the name is gone would then fail.
  ASSERT_FALSE(existed);
  // The home status is the first byte masked with 0x18 and the moving flag is the same byte masked
  // with 0x02. 0x1D therefore gives home 0x18 and moving 0. The signal comes on the change from
  // moving to rest, so a rest report after another rest report is silent.
  struct Step {
    std::uint8_t data0;
    bool signalled;
    std::uint8_t home, moving;
  } steps[] = {
      {0x0A, false, 0x08, 2},  // searching home, moving
      {0x02, false, 0x00, 2},  // still moving
      {0x10, true, 0x10, 0},   // at rest: the one stop
      {0x00, false, 0x00, 0},  // at rest again: nothing
      {0x1D, false, 0x18, 0},  // other bits than moving change nothing
      {0x02, false, 0x00, 2}, {0x00, true, 0x00, 0},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    pdo(kNdw, {s.data0});
    // The ND wheel reports through the named event and the decoder's fields, so the host gets no
    // record to read.
    EXPECT_FALSE(can_events_pending(sip_));
    // A zero timeout polls the event without blocking. The reset that follows keeps one step's
    // signal from being counted in the next.
    EXPECT_EQ(plat_event_wait(stopped, 0) == 0, s.signalled);
    plat_event_reset(stopped);
    EXPECT_EQ(can_event_decoder.ndwHomeStatus.load(), s.home);
    EXPECT_EQ(can_event_decoder.ndwMoving.load(), s.moving);
  }
  // Closing this handle removes the name, which sets up the case below where the decoder finds no
  // event to signal.
  plat_event_close(stopped);
  // Without the event (no ND-wheel power-on) a stop is still tracked and nothing is made.
  pdo(kNdw, {0x02});
  pdo(kNdw, {0x00});
  EXPECT_FALSE(can_events_pending(sip_));
  EXPECT_FALSE(can_event_decoder.ndwWasMoving.load());
  EXPECT_EQ(plat_event_open_named(CAN_NDWHEEL_STOPPED_NAME), nullptr);
}

// ---- Registration -------------------------------------------------------------------------

TEST_F(CanEvents, PdosAreRegisteredBySystemTurretZoomAndProduct) {
  // For the brush-motor systems turret type 2 adds the first TPDO, and a zoom type with a matching
  // product adds the second. The other systems ignore these fields: SYS_PRELL_CAN with 2, 2 and a
  // known product gets the same list as SYS_LORRCAN with zeros. The COB-IDs are listed in the
  // order of the expected calls.
  struct Case {
    SYS_TYPE type;
    std::int32_t turret, zoom;
    std::uint32_t product;
    std::vector<std::uint32_t> cobs;
  } cases[] = {
      {SYS_OLVEXBRICO, 2, 2, kProductD5, {kBrushTpdo1, kBrushTpdo2}},
      {SYS_OLVEXBRLRICO, 1, 2, kProductD5, {kBrushTpdo2}},
      {SYS_HX3100, 2, 2, kProductD7, {kBrushTpdo1}},
      {SYS_HX310P, 0, 1, kProductD7, {kBrushTpdo2}},
      {SYS_HX4100, 0, 1, kProductD5, {kBrushTpdo2}},
      {SYS_HX410P, 2, 1, 0x00000B17, {kBrushTpdo1}},
      {SYS_HX410P, 0, 0, kProductD5, {}},
      {SYS_LORRCAN, 0, 0, 0, {kEncZoom, kWand, kWand2, kNdw, kRingSpot}},
      {SYS_PRELL_CAN, 2, 2, kProductD5, {kEncZoom, kWand, kWand2, kNdw, kRingSpot}},
      {SYS_YBLORRCAN, 0, 0, 0, {kEncZoom, kWand, kWand2, kNdw, kRingSpot}},
      {SYS_HESK_CAN, 0, 0, 0, {kEncZoom, kWand, kWand2, kNdw, kRingSpot}},
      {SYS_HOLLINPH, 0, 0, 0, {kWand, kWand2, kNdw, kRingSpot}},
      {SYS_JDXCAN, 0, 0, 0, {kWand, kWand2, kNdw}},
      {SYS_YBLORR, 2, 2, kProductD5, {}},
      {SYS_LORR, 0, 0, 0, {}},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The connection stays open across the cases, so the log is cleared to leave this case's
    // registrations alone in it.
    sim_can::clear_logs();
    use_system(c.type, c.turret, c.zoom, c.product);
    EXPECT_EQ(can_register_pdos(sip_), NO_ERROR);
    std::vector<std::string> expected;
    for (std::uint32_t cob : c.cobs) {
      char text[32];
      std::snprintf(text, sizeof text, "CAN_RegisterPDO(0x%03X)", unsigned(cob));
      expected.push_back(text);
    }
    EXPECT_EQ(registered(), expected);
    // Each record held the COB-ID and nothing else.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
  }
  // Another board, or no record at all: the library is not called.
  sim_can::clear_logs();
  use_system(SYS_HOLLINPH);
  sip_->instrBdType = BD_LORR;
  EXPECT_EQ(can_register_pdos(sip_), NO_ERROR);
  EXPECT_EQ(can_register_pdos(nullptr), NO_ERROR);
  // Without a CAN record the brush motor's product is unknown: no zoom reports.
  use_system(SYS_OLVEXBRICO, 2, 1, kProductD5);
  // The turret report does not need the CAN record and is still registered. The log was not
  // cleared since the two calls above, so the single entry checked below also proves that those
  // registered nothing.
  can_info_free(sip_);
  EXPECT_EQ(can_register_pdos(sip_), NO_ERROR);
  EXPECT_EQ(registered(), std::vector<std::string>{"CAN_RegisterPDO(0x1BF)"});
}

TEST_F(CanEvents, RegisteringEventsOnAndOffAndItsFailures) {
  use_system(SYS_JDXCAN);
  connect();
  MsgCapture msgs;
  ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
  EXPECT_TRUE(sim_can::events_registered());
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
  EXPECT_FALSE(sim_can::events_registered());
  // Order is part of the contract. Switching on installs the handlers before the first PDO is
  // registered, so no report can arrive without a receiver; switching off removes the handlers
  // before the registrations.
  EXPECT_EQ(sim_can::call_texts(),
            (std::vector<std::string>{
                "CAN_Connect(10.1.2.3)", "CAN_RegisterEvents(handler, handler)",
                "CAN_RegisterPDO(0x1C8)", "CAN_RegisterPDO(0x1C9)", "CAN_RegisterPDO(0x2C0)",
                "CAN_RegisterEvents(null, null)", "CAN_UnregisterPDOs()"}));
  EXPECT_EQ(msgs.take(), "");

  struct Case {
    int on;
    sim_can::call fails;
    int result;
    err_code_t err;
    std::vector<std::string> calls;  // after the failure's own
  } cases[] = {
      {1, sim_can::call::register_events, CAN_RESULT_TIMEOUT, ERR_CAN_TIMEOUT, {}},
      {1, sim_can::call::register_events, 7, ERR_UNKNOWN, {}},
      {0, sim_can::call::register_events, CAN_RESULT_NOT_CONNECTED, ERR_CAN_NOT_CONNECTED, {}},
      {0, sim_can::call::unregister_pdos, CAN_RESULT_TCP_ERROR, ERR_CAN_TCP_TRANSMISSION_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sim_can::call_name(c.fails)) + " on " + std::to_string(c.on));
    sim_can::clear_logs();
    sim_can::fail_next(c.fails, c.result);
    EXPECT_EQ(can_register_events(sip_, c.on), c.err);
    EXPECT_EQ(msgs.take(), "can_register_events canErr = " + std::to_string(c.result) + "\n");
    // A failure ends the call: no PDO is registered after a failed switch-on.
    EXPECT_EQ(sim_can::calls().back().which, c.fails);
    EXPECT_EQ(registered(), std::vector<std::string>{});
  }
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);

  // Freeing drops the registrations and reports a failure, and nothing else.
  sim_can::clear_logs();
  // The first call succeeds and prints nothing, and the second is made to fail. The one message
  // read afterwards belongs to the second.
  can_events_free_resources();
  sim_can::fail_next(sim_can::call::unregister_pdos, CAN_RESULT_ERROR);
  can_events_free_resources();
  EXPECT_EQ(msgs.take(), "can_events_free_resources canErr = -1\n");
  EXPECT_EQ(sim_can::call_texts(),
            (std::vector<std::string>{"CAN_UnregisterPDOs()", "CAN_UnregisterPDOs()"}));
}

// ---- Handlers -----------------------------------------------------------------------------

// Handlers of the bridge library, through the simulated bridge: a PDO fetch that fails loses
// that PDO only, an overrun is said first.
TEST_F(CanEvents, BridgePdoHandlerTakesEveryWaitingPdoAndReportsWhatItLoses) {
  use_system(SYS_HOLLINPH);
  connect();
  MsgCapture msgs;
  ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
  sim_can::fail_next(sim_can::call::get_pdo, CAN_RESULT_TCP_ERROR, 1, 1);
  ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_OK);  // hold the three back
  // The first byte selects the wand event and the second is a running tag, which shows later which
  // of the reports got through.
  for (std::uint8_t tag = 1; tag <= 3; ++tag) sim_can::send_pdo(kWand, {1, tag});
  ASSERT_EQ(CAN_RegisterEvents(ReceivePdoHandler, ReceiveEmcyHandler), CAN_RESULT_OK);
  // Delivery has to be finished before the messages and queues are compared.
  sim_can::wait_delivered();
  EXPECT_EQ(msgs.take(), "ReceivePdoHandler canErr = -4\n");
  EXPECT_TRUE(can_events_pending(sip_));
  std::vector<can_node_event_t> got = node_events();
  ASSERT_EQ(ids(got), (std::vector<int>{CAN_EVENT_WAND_1, CAN_EVENT_WAND_1}));
  // Tags 1 and 2 arrive, not 1 and 3: the failed fetch left its report in the bridge, so the next
  // fetch took it and tag 3 stayed behind.
  EXPECT_EQ(got[0].pdo.data[1], 1);
  EXPECT_EQ(got[1].pdo.data[1], 2);
  EXPECT_EQ(sim_can::waiting_pdos(), 1);  // the failed fetch took none: one is left over
  EXPECT_FALSE(can_events_pending(sip_));

  // Four more while only two fit: the library says it lost some, the two newest arrive.
  ASSERT_EQ(CAN_RegisterEvents(nullptr, nullptr), CAN_RESULT_OK);
  // With tag 3 still waiting, five reports compete for two places. Tags 3 to 5 are lost, and 6 and
  // 7 are delivered.
  sim_can::set_pdo_capacity(2);
  for (std::uint8_t tag = 4; tag <= 7; ++tag) sim_can::send_pdo(kWand, {2, tag});
  ASSERT_EQ(CAN_RegisterEvents(ReceivePdoHandler, ReceiveEmcyHandler), CAN_RESULT_OK);
  sim_can::wait_delivered();
  EXPECT_EQ(msgs.take(), "ReceivePdo overrun.\n");
  can_events_pending(sip_);
  got = node_events();
  ASSERT_EQ(ids(got), (std::vector<int>{CAN_EVENT_WAND_2, CAN_EVENT_WAND_2}));
  EXPECT_EQ(got[0].pdo.data[1], 6);
  EXPECT_EQ(got[1].pdo.data[1], 7);
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
  EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
}

// Both EMCY layouts, byte for byte, as the host reads them: six native words after the kind.
TEST_F(CanEvents, EmcyMessagesOfBothLibrariesAsCanEvents) {
  connect();
  ASSERT_EQ(can_register_events(sip_, 1), NO_ERROR);
  sim_can::send_emcy(0x11223344, -2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0xEE);
  // Waiting here fixes the order of the two results: the bridge's message is queued before the
  // wrapper's handler is called.
  sim_can::wait_delivered();
  const std::uint8_t five[5] = {0x61, 0x62, 0x63, 0x64, 0x65};
  ReceiveEmcyHandlerMwi(0x0102, 0x0304, 0x0A0B0C0D, 0x55, five, 0x77);
  EXPECT_TRUE(can_events_pending(sip_));
  std::vector<can_event_t> got = events();
  ASSERT_EQ(got.size(), 2u);
  // The words of a little-endian machine, written out from the bytes.
  auto word = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 |
           std::uint32_t{b3} << 24;
  };
  // The signed -2 keeps its bit pattern as 0xFFFFFFFE. The twelve data bytes fill the next three
  // words, so 1, 2, 3, 4 reads as 0x04030201, and the final single byte is padded with zeros.
  const std::uint32_t bridge[6] = {0x11223344u,      0xFFFFFFFEu,         word(1, 2, 3, 4),
                                   word(5, 6, 7, 8), word(9, 10, 11, 12), word(0xEE, 0, 0, 0)};
  // The wrapper's layout packs its single byte directly before the five data bytes. 0x55 shares a
  // word with 0x61 to 0x63 and reads as 0x63626155, and the two remaining bytes start the next
  // word as 0x00006564. The padding must be zero.
  const std::uint32_t wrapper[6] = {0x0102u,
                                    0x0304u,
                                    word(0x0D, 0x0C, 0x0B, 0x0A),
                                    word(0x55, 0x61, 0x62, 0x63),
                                    word(0x64, 0x65, 0, 0),
                                    word(0x77, 0, 0, 0)};
  EXPECT_EQ(got[0].kind, CAN_EVENT_KIND_EMCY);
  EXPECT_EQ(got[1].kind, CAN_EVENT_KIND_EMCY);
  EXPECT_EQ(std::vector<std::uint32_t>(got[0].emcy, got[0].emcy + 6),
            std::vector<std::uint32_t>(bridge, bridge + 6));
  EXPECT_EQ(std::vector<std::uint32_t>(got[1].emcy, got[1].emcy + 6),
            std::vector<std::uint32_t>(wrapper, wrapper + 6));
  EXPECT_FALSE(can_events_pending(sip_));
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
}

TEST_F(CanEvents, MotionWrapperPdoKeepsItsValueInTheSecondWord) {
  pdo(kWand2, {3, 9, 8, 7, 6, 5, 4, 3}, 0xCAFEF00D);
  can_events_pending(sip_);
  std::vector<can_node_event_t> got = node_events();
  ASSERT_EQ(got.size(), 1u);
  // The event id follows the first data byte and not the COB-ID: 3 sent on the second wand's
  // COB-ID gives the wand 3 event.
  EXPECT_EQ(got[0].id, CAN_EVENT_WAND_3);
  EXPECT_EQ(got[0].pdo.cobId, kWand2);
  EXPECT_EQ(got[0].pdo.word1, 0u);
  EXPECT_EQ(got[0].pdo.word2, 0xCAFEF00Du);
  EXPECT_EQ(got[0].pdo.data[7], 3);
}

// ---- Pumping, posting and the host's side -------------------------------------------------

TEST_F(CanEvents, PendingStaysTrueWhileTheHostHasRecordsToRead) {
  EXPECT_FALSE(can_events_pending(sip_));
  can_node_event_t timeout{CAN_EVENT_SLEEP_TIMEOUT, {}};
  // A posted record reaches the host as it is, without a PDO behind it, so its PDO part must stay
  // all zero.
  can_events_post(&timeout);
  pdo(kWand, {1});
  ReceiveEmcyHandler(1, 2, std::array<std::uint8_t, 12>{}.data(), 3);
  EXPECT_TRUE(can_events_pending(sip_));
  EXPECT_TRUE(can_events_pending(sip_));  // moved nothing, records still unread
  std::vector<can_node_event_t> got = node_events();
  // The posted record comes first because the wand report became a record only when it was pumped.
  ASSERT_EQ(ids(got), (std::vector<int>{CAN_EVENT_SLEEP_TIMEOUT, CAN_EVENT_WAND_1}));
  const can_pdo_t zero{};
  EXPECT_EQ(std::memcmp(&got[0].pdo, &zero, sizeof zero), 0);
  EXPECT_TRUE(can_events_pending(sip_));  // the EMCY event is still there
  EXPECT_EQ(events().size(), 1u);
  EXPECT_FALSE(can_events_pending(sip_));
  can_event_t e{};
  can_node_event_t ne{};
  // Taking from an empty queue returns false at once instead of waiting for a record.
  EXPECT_FALSE(can_events_take_event(&e));
  EXPECT_FALSE(can_events_take_node_event(&ne));
  // A PDO that gives no id leaves nothing to read.
  pdo(kRingSpot, {2, 0, 1});
  EXPECT_FALSE(can_events_pending(sip_));
  // The device table polls a CAN device through this module.
  ASSERT_NE(dev_poll_hooks.can_events_pending, nullptr);
  // Posting the same record again gives the poll something to find, and once it is taken the poll
  // must answer false.
  can_events_post(&timeout);
  EXPECT_TRUE(dev_poll_can(0, sip_));
  EXPECT_EQ(ids(node_events()), std::vector<int>{CAN_EVENT_SLEEP_TIMEOUT});
  EXPECT_FALSE(dev_poll_can(0, sip_));
}

// ---- Guards -------------------------------------------------------------------------------

// Each handler takes only its own queue's guard: while a pumper or the host holds the event
// guard, or the other queue's guard is held, a handler still queues at once.
TEST_F(CanEvents, HandlersTakeOnlyTheirQueuesGuard) {
  ScopedVirtualTime vt;
  // Timeouts are in nanoseconds, so this is one second.
  constexpr std::int64_t S = 1000000000;
  plat_event_t event_guard = can_events_guard_for_tests(0);
  plat_event_t pdo_guard = can_events_guard_for_tests(1);
  plat_event_t emcy_guard = can_events_guard_for_tests(2);
  // Runs a handler on its own thread and tells whether it finished while the caller's guards were
  // held. If it is blocked, all three guards are set so that the thread can end, because the
  // second join would otherwise wait forever. A false result therefore also means that the caller
  // no longer holds any guard and must not release one.
  auto handler_done_within_a_second = [&](auto handler) {
    plat_thread_t t = plat_thread_start(handler);
    bool done = plat_thread_join(t, S);
    if (!done) {  // blocked: let it finish once its guard is back
      for (plat_event_t g : {event_guard, pdo_guard, emcy_guard}) plat_event_set(g);
      plat_thread_join(t, PLAT_WAIT_FOREVER);
    }
    plat_thread_close(t);
    return done;
  };
  auto pdo_handler = [] { pdo(kWand, {1}); };
  auto emcy_handler = [] {
    const std::uint8_t five[5] = {};
    ReceiveEmcyHandlerMwi(1, 2, 3, 4, five, 5);
  };
  // A guard is an event used as a lock: a successful wait takes it and a set gives it back.
  ASSERT_EQ(plat_event_wait(event_guard, 0), 0);
  EXPECT_TRUE(handler_done_within_a_second(pdo_handler));
  EXPECT_TRUE(handler_done_within_a_second(emcy_handler));
  plat_event_set(event_guard);
  ASSERT_EQ(plat_event_wait(pdo_guard, 0), 0);
  EXPECT_TRUE(handler_done_within_a_second(emcy_handler));
  EXPECT_FALSE(handler_done_within_a_second(pdo_handler));
  // The PDO guard was already given back by the blocked case above, so the EMCY guard is the only
  // one held here.
  ASSERT_EQ(plat_event_wait(emcy_guard, 0), 0);
  EXPECT_FALSE(handler_done_within_a_second(emcy_handler));
  EXPECT_TRUE(can_events_pending(sip_));
  // Handlers that were blocked still queued their report once they were let go. That makes two
  // PDOs, one of them late, and three EMCY messages, the last one late.
  EXPECT_EQ(node_events().size(), 2u);
  EXPECT_EQ(events().size(), 3u);
}

// The guards are made once for the process. Making them again while a poller or the host holds
// one would let a second thread into the same queue beside it; so CanCreateSyncObjects and
// switching events on keep the guards there are, and freeing keeps them for the handlers and
// pollers that still run.
TEST_F(CanEvents, GuardsOutliveRegistrationAndAreNeverMadeTwice) {
  ScopedVirtualTime vt;
  constexpr std::int64_t S = 1000000000;
  connect();
  plat_event_t guards[3];
  for (int i = 0; i < 3; ++i) {
    guards[i] = can_events_guard_for_tests(i);
    ASSERT_NE(guards[i], nullptr);
  }
  can_node_event_t timeout{CAN_EVENT_SLEEP_TIMEOUT, {}};
  // This record is left unread until the end of the test, where it shows that freeing does not
  // empty the host's queue.
  can_events_post(&timeout);
  // The host reads the queues: it holds the event guard while power-on makes its guards.
  ASSERT_EQ(plat_event_wait(guards[0], 0), 0);
  // Both calls run on the thread that holds the event guard, so they must neither wait for that
  // guard nor replace it.
  EXPECT_EQ(CanCreateSyncObjects(), NO_ERROR);
  EXPECT_EQ(can_register_events(sip_, 1), NO_ERROR);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(can_events_guard_for_tests(i), guards[i]);
  // A poller has to wait for the host.
  std::atomic<bool> polled{false};
  plat_thread_t poller = plat_thread_start([&] {
    can_events_pending(sip_);
    polled = true;
  });
  // The timed-out join shows that the poller is blocked on the very guard taken above. Had a new
  // one been made, it would have run straight through.
  EXPECT_FALSE(plat_thread_join(poller, S));
  EXPECT_FALSE(polled.load());
  plat_event_set(guards[0]);
  EXPECT_TRUE(plat_thread_join(poller, PLAT_WAIT_FOREVER));
  plat_thread_close(poller);
  EXPECT_TRUE(polled.load());

  // After power-off's freeing, a late handler still queues and a poller still pumps.
  ASSERT_EQ(can_register_events(sip_, 0), NO_ERROR);
  can_events_free_resources();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(can_events_guard_for_tests(i), guards[i]);
  ReceiveEmcyHandlerMwi(1, 2, 3, 4, std::array<std::uint8_t, 5>{}.data(), 5);
  EXPECT_TRUE(can_events_pending(sip_));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(ids(node_events()), std::vector<int>{CAN_EVENT_SLEEP_TIMEOUT});
}

TEST_F(CanEvents, CanCreateSyncObjectsMakesOnlyAMissingGuard) {
  struct Case {
    int missing;
    const char* message;
  } cases[] = {
      {0, "CanCreateSyncObjects: Cannot create CanEventMutex\n"},
      {1, "CanCreateSyncObjects: Cannot create PdoQueueMutex\n"},
      {2, "CanCreateSyncObjects: Cannot create EmcyQueueMutex\n"},
  };
  MsgCapture msgs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    plat_event_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = can_events_guard_for_tests(i);
    can_events_drop_guard_for_tests(c.missing);
    // Static storage lets the lambda below use the list without a capture, and a lambda without
    // captures converts to a plain function pointer. The list outlives the iteration, so it is
    // cleared for each case.
    static std::vector<std::string> asked;
    asked.clear();
    can_events_set_guard_maker_for_tests([](const char* name) -> plat_event_t {
      asked.push_back(name);
      return nullptr;
    });
    EXPECT_EQ(CanCreateSyncObjects(), ERR_UNKNOWN);
    EXPECT_EQ(msgs.take(), c.message);
    // Switching events on stops at the same failure, before the library is called.
    sim_can::clear_logs();
    EXPECT_EQ(can_register_events(sip_, 1), ERR_UNKNOWN);
    EXPECT_EQ(msgs.take(), c.message);
    EXPECT_TRUE(sim_can::calls().empty());
    // A null maker brings back the normal way of making guards, so the next call can fill the gap.
    can_events_set_guard_maker_for_tests(nullptr);
    EXPECT_EQ(CanCreateSyncObjects(), NO_ERROR);
    EXPECT_EQ(msgs.take(), "");
    const char* names[] = {CAN_EVENT_MUTEX_NAME, CAN_PDO_QUEUE_MUTEX_NAME,
                           CAN_EMCY_QUEUE_MUTEX_NAME};
    // The name appears twice, once for each of the two failed calls. The guards still in place are
    // not asked for, and the successful call no longer goes through the recording maker.
    EXPECT_EQ(asked, (std::vector<std::string>{names[c.missing], names[c.missing]}));
    for (int i = 0; i < 3; ++i) {
      if (i == c.missing) {
        ASSERT_NE(can_events_guard_for_tests(i), nullptr);
      } else {
        EXPECT_EQ(can_events_guard_for_tests(i), before[i]);
      }
    }
    // The new guard works as a lock: free now, taken once.
    plat_event_t g = can_events_guard_for_tests(c.missing);
    // The first wait succeeds because a new guard starts out free; the second finds it taken and
    // times out at once.
    EXPECT_EQ(plat_event_wait(g, 0), 0);
    EXPECT_EQ(plat_event_wait(g, 0), PLAT_WAIT_TIMED_OUT);
    // The guards are shared by the whole process, so this one has to be given back or the next
    // case and later tests would block on it.
    plat_event_set(g);
  }
}

}  // namespace
