// The simulated wrapper library on its own: strictness, moves, faults and the call log, called
// directly through its exported entry points.
#include "sim/libs/mwi/sim_mwi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "motion/backends/mwi_binding.h"
#include "tests/support/msg_capture.h"

extern "C" {
// Calls the simulated library straight through its exported functions, which are declared here
// from the binding's entry-point lists. The simulator's state outlives a test, so the fixture
// resets it before and after each one, and open() does the required initialise-then-open sequence.
// A test then shapes the controller with edit or fail_next, makes calls, and checks two separate
// things: the number a call answers and the list of violations, since a call can answer 0 and
// still be recorded as misuse.
#define SIM_MWI_TEST_DECLARE(name, result, params) result name params;
MC_MWI_REQUIRED_ENTRY_POINTS(SIM_MWI_TEST_DECLARE)
MC_MWI_DMI_ENTRY_POINTS(SIM_MWI_TEST_DECLARE)
SIM_MWI_TEST_DECLARE(GetPosition_MWI, mc_mwi_err_t,
                     (mc_mwi_handle_t h, std::uint16_t axis, double* out))
#undef SIM_MWI_TEST_DECLARE
}

namespace {

class SimMwi : public ::testing::Test {
 protected:
  // The configuration file has to exist on disk, because an open on a missing path answers 278;
  // its contents do not matter to these tests.
  void SetUp() override {
    sim_mwi::reset();
    path = dir.write("motion.cfg", "x\n").string();
  }
  void TearDown() override { sim_mwi::reset(); }
  // Clears the call log after opening, so a test's log starts with its own calls. A failed open
  // leaves h at -1, which makes later calls fail visibly.
  mc_mwi_handle_t open() {
    InitMotionWrapperInterface_MWI();
    mc_mwi_handle_t h = -1;
    EXPECT_EQ(OpenComm_MWI(path.c_str(), kMac, &h, 0, 1), 0);
    sim_mwi::clear_calls();
    return h;
  }
  // Six different bytes make a swapped or shifted address visible in the log text 010203040506.
  static constexpr std::uint8_t kMac[6] = {1, 2, 3, 4, 5, 6};
  TempDir dir;
  std::string path;
};

TEST_F(SimMwi, OpeningNeedsTheInterfaceAnExistingFileAndTheLastArgumentOne) {
  mc_mwi_handle_t h = -1;
  // There is deliberately no initialise call before this open; it must be refused and recorded
  // exactly once.
  EXPECT_NE(OpenComm_MWI(path.c_str(), kMac, &h, 0, 1), 0);
  EXPECT_EQ(sim_mwi::violations().size(), 1u);
  sim_mwi::reset();
  InitMotionWrapperInterface_MWI();
  // A missing file is an ordinary failure with its own number, not misuse, so the violation list
  // must stay empty.
  EXPECT_EQ(OpenComm_MWI((path + ".none").c_str(), kMac, &h, 0, 1), 278);
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
  // The open succeeds although its last argument is wrong: only the violation list shows the
  // mistake, and the handle is usable for the checks below.
  EXPECT_EQ(OpenComm_MWI(path.c_str(), kMac, &h, 1, 2), 0);
  EXPECT_EQ(sim_mwi::violations(),
            std::vector<std::string>{"OpenComm_MWI: last argument 2, not 1"});
  EXPECT_EQ(sim_mwi::connection(h).mac[5], 6);
  EXPECT_EQ(sim_mwi::connection(h).config_path, path);
  EXPECT_EQ(sim_mwi::calls().back(), "OpenComm_MWI(" + path + ", 010203040506, 1, 2)");
}

TEST_F(SimMwi, EveryRequestARealLibraryWouldRefuseIsAViolation) {
  const mc_mwi_handle_t h = open();
  double d = 0;
  std::uint32_t u = 0;
  char label = 0;
  std::int32_t samples[4] = {};
  // Two cases below depend on this set-up: "absent axis" needs axis 4 gone, and "capture beyond"
  // asks for 3 samples where 2 are held.
  sim_mwi::edit(h, [](sim_mwi::connection_t& c) {
    c.axis[4].present = false;
    c.capture = {1, 2};
  });
  struct {
    const char* what;
    mc_mwi_err_t (*call)(mc_mwi_handle_t);
  } cases[] = {
      {"unknown handle", [](mc_mwi_handle_t hh) { return Stop_MWI(hh + 1); }},
      {"axis above 5", [](mc_mwi_handle_t hh) { return StopAxis_MWI(hh, 6); }},
      {"absent axis", [](mc_mwi_handle_t hh) { return StopAxis_MWI(hh, 4); }},
      {"label above 7",
       [](mc_mwi_handle_t hh) {
         char l = 0;
         return GetLabel_MWI(hh, 8, &l);
       }},
      {"null output", [](mc_mwi_handle_t hh) { return GetAxisStatus_MWI(hh, 0, nullptr); }},
      {"NaN target",
       [](mc_mwi_handle_t hh) {
         return Move_MWI(hh, 0, std::numeric_limits<double>::quiet_NaN());
       }},
      {"infinite rate",
       [](mc_mwi_handle_t hh) {
         return SetVelocity_MWI(hh, 0, std::numeric_limits<double>::infinity());
       }},
      {"mode 2", [](mc_mwi_handle_t hh) { return SetMoveMode_MWI(hh, 0, 2); }},
      {"report flag 2", [](mc_mwi_handle_t hh) { return SetPositionReport_MWI(hh, 0, 2); }},
      {"channel 3", [](mc_mwi_handle_t hh) { return SetDmiPreset_MWI(hh, 3, 0); }},
      {"capture beyond",
       [](mc_mwi_handle_t hh) {
         std::int32_t s[4] = {};
         std::uint32_t n = 0;
         return GetDmiCaptureBuffer_MWI(hh, s, 3, &n);
       }},
      {"closed loop unsupported",
       [](mc_mwi_handle_t hh) { return SetExternalClosedLoopEnabled_MWI(hh, 0, 1); }},
      {"never called", [](mc_mwi_handle_t hh) { return CheckForEStopEvent_MWI(hh); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = sim_mwi::violations().size();
    c.call(h);
    // Exactly one more, so a request that is reported twice fails here just like one that is not
    // reported.
    EXPECT_EQ(sim_mwi::violations().size(), before + 1);
  }
  // What the system asks of absent axes is no violation: the set-up asks all eight labels.
  const std::size_t before = sim_mwi::violations().size();
  // Labels 4 (removed above) and 7 (past the six axes) are refused by the answer alone, while
  // label 8 in the table is a violation.
  EXPECT_NE(GetLabel_MWI(h, 4, &label), 0);
  EXPECT_NE(GetLabel_MWI(h, 7, &label), 0);
  EXPECT_EQ(GetLabel_MWI(h, 2, &label), 0);
  EXPECT_EQ(label, 'Z');
  std::uint32_t n = 0;
  // Asking for exactly the 2 samples held is the largest valid count.
  EXPECT_EQ(GetDmiCaptureBuffer_MWI(h, samples, 2, &n), 0);
  EXPECT_EQ(samples[1], 2);
  EXPECT_EQ(GetAcceleration_MWI(h, 0, &d), 0);
  EXPECT_EQ(GetError_MWI(h, &u), 0);
  EXPECT_EQ(sim_mwi::violations().size(), before);
  EXPECT_EQ(sim_mwi_violation_count(), static_cast<int>(before));
}

TEST_F(SimMwi, AMoveReadsMovingForItsCountThenStopsAtItsTarget) {
  const mc_mwi_handle_t h = open();
  sim_mwi::edit(h, [](sim_mwi::connection_t& c) { c.axis[1].move_reads = 2; });
  ASSERT_EQ(SetMoveMode_MWI(h, 1, 1), 0);
  ASSERT_EQ(Move_MWI(h, 1, 250.5), 0);
  std::uint32_t s = 0;
  double p = 0;
  // The position is read before any status read, and is still the old one: status reads, not
  // position reads, carry the move forward.
  ASSERT_EQ(GetPosition_MWI(h, 1, &p), 0);
  EXPECT_EQ(p, 0);
  std::vector<std::uint32_t> seen;
  // One read more than move_reads: with a count of 2 the first two show 1 and the third shows 2.
  for (int i = 0; i < 3; ++i) {
    GetAxisStatus_MWI(h, 1, &s);
    seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 1, 2}));
  ASSERT_EQ(GetPosition_MWI(h, 1, &p), 0);
  EXPECT_EQ(p, 250.5);
  // Relative moves add.
  ASSERT_EQ(SetMoveMode_MWI(h, 1, 0), 0);
  ASSERT_EQ(Move_MWI(h, 1, -0.25), 0);
  // 250.5 - 0.25 = 250.25, which a double holds exactly, so plain equality works. The commanded
  // value is checked because this move has not been read to its end.
  EXPECT_EQ(sim_mwi::connection(h).axis[1].commanded, 250.25);
  EXPECT_EQ(sim_mwi::calls().back(), "Move_MWI(" + std::to_string(h) + ", 1, -0.25)");
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
}

TEST_F(SimMwi, FaultsAnswerTheirNumberAndTextThenPass) {
  const mc_mwi_handle_t h = open();
  // Skip 1 and count 2 give four calls the answers 0, 12, 12, 0.
  sim_mwi::fail_next("StopAxis_MWI", 2, 12, "busy", 1);
  EXPECT_EQ(StopAxis_MWI(h, 0), 0);
  EXPECT_EQ(StopAxis_MWI(h, 0), 12);
  EXPECT_STREQ(GetErrorString_MWI(h), "busy");
  EXPECT_EQ(StopAxis_MWI(h, 0), 12);
  EXPECT_EQ(StopAxis_MWI(h, 0), 0);
  // An axis refusing the joystick, one without a position.
  sim_mwi::edit(h, [](sim_mwi::connection_t& c) {
    c.axis[2].refuse_joystick = true;
    c.axis[3].no_position = true;
  });
  // Enabling answers 0 even though axis 2 refuses, so a caller learns of the refusal only by
  // reading each axis back.
  ASSERT_EQ(EnableJoystick_MWI(h), 0);
  // 9 is neither on nor off, so a read that wrote nothing would be noticed.
  std::uint8_t on = 9;
  ASSERT_EQ(GetIsJoystickEnabled_MWI(h, 2, &on), 0);
  EXPECT_EQ(on, 0);
  ASSERT_EQ(GetIsJoystickEnabled_MWI(h, 1, &on), 0);
  EXPECT_EQ(on, 1);
  double p = 7.5;
  ASSERT_EQ(GetPosition_MWI(h, 3, &p), 0);
  // The call succeeded but left the output alone; a caller that trusts the 0 would use its own old
  // value.
  EXPECT_EQ(p, 7.5);
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
}

// The device table's poll thread asks for events while the host calls.
TEST_F(SimMwi, EventsArePolledFromAnotherThreadWhileTheHostCalls) {
  const mc_mwi_handle_t h = open();
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread poll([&] {
    // HasEvent_MWI only looks and does not take the event, so this loop can see it many times and
    // GetEvent_MWI still finds it after the join.
    while (!done.load()) {
      if (HasEvent_MWI(h) != 0) seen.store(1);
    }
  });
  // Keeps the host calling while the other thread polls, so that both use the connection at the
  // same time.
  for (int i = 0; i < 200; ++i) {
    Move_MWI(h, 0, i);
    std::uint32_t s = 0;
    GetAxisStatus_MWI(h, 0, &s);
  }
  sim_mwi::queue_event(h, 1);
  while (seen.load() == 0) std::this_thread::yield();
  done.store(true);
  poll.join();
  std::uint32_t kind = 0;
  ASSERT_EQ(GetEvent_MWI(h, &kind), 0);
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(HasEvent_MWI(h), 0);
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{});
}

// ---- DMI reader ----

// A DMI reset counts itself, clears the error bit unless it is kept and, when told, leaves the
// controller's axes unhomed; the presets make the positions read relative.
TEST_F(SimMwi, DmiResetClearsTheErrorOrKeepsItAndCanUnhomeTheAxes) {
  const mc_mwi_handle_t h = open();
  for (bool keeps : {false, true}) {
    SCOPED_TRACE(keeps);
    // Sets every field again in each pass, so the second pass does not depend on what the first
    // reset left.
    sim_mwi::edit(h, [keeps](sim_mwi::connection_t& c) {
      c.dmi_status = 0x103;
      c.dmi_reset_keeps_error = keeps;
      c.dmi_reset_unhomes = keeps;
      c.axis[2].home_state = 1;
      c.dmi_position[0] = 500;
    });
    ASSERT_EQ(DmiReset_MWI(h), 0);
    const sim_mwi::connection_t c = sim_mwi::connection(h);
    // Clearing bit 0 turns 0x103 into 0x102; the other bits of the status word must survive.
    EXPECT_EQ(c.dmi_status, keeps ? 0x103u : 0x102u);
    EXPECT_EQ(c.axis[2].home_state, keeps ? 0 : 1);
    EXPECT_EQ(c.dmi_position[0], 0);
  }
  // The reset that kept the error counts as well.
  EXPECT_EQ(sim_mwi::connection(h).dmi_resets, 2);
  sim_mwi::edit(h, [](sim_mwi::connection_t& c) { c.dmi_position[1] = 70; });
  // Channels count from 1, so channel 2 is index 1. The preset of 0 is taken at position 70, and
  // position 100 then reads as 100 - 70 = 30.
  ASSERT_EQ(SetDmiPreset_MWI(h, 2, 0), 0);
  sim_mwi::edit(h, [](sim_mwi::connection_t& c) { c.dmi_position[1] = 100; });
  std::int32_t counts = 0;
  ASSERT_EQ(GetDmiPosition_MWI(h, 2, &counts), 0);
  EXPECT_EQ(counts, 30);
  // A closed handle is refused as any unknown one.
  ASSERT_EQ(CloseComm_MWI(h), 0);
  EXPECT_NE(DmiReset_MWI(h), 0);
  EXPECT_EQ(sim_mwi::violations(), std::vector<std::string>{"DmiReset_MWI: unknown handle " +
                                                            std::to_string(h)});
}

}  // namespace
