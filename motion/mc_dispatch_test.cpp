/*
 * Checks how a type text selects a motion controller family, what the filled dispatch table
 * answers slot by slot, and how open, close and reset keep that table, the motion record and the
 * device table in step. The table is global and outlives a test, so the tests on the real families
 * end with mc_reset_controller. Tests on the Dispatch fixture swap in a recording family, whose
 * transcript lists slot calls by number in the order made. call_every_slot drives a whole table,
 * and its answers are compared with arrays indexed by slot number.
 */
#include "core/hooks.h"
#include "motion/mc_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "motion/mc_recording_family_testing.h"
#include "motion/mc_records.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// Slots are numbered from 1, so the answer arrays hold kSlots + 1 entries and the slot number is
// the index.
constexpr int kSlots = 54;

// Calls every slot of the table once and gives each slot's answer (index = slot number).
std::array<int, kSlots + 1> call_every_slot(const mc_dispatch_t& t, sys_info_t* sip,
                                            mc_info_t* mcp) {
  std::int16_t word = 0;
  // Slots 15 to 17 are called with axis 8, which asks for all axes at once, so their buffers need
  // room for eight answers.
  std::uint16_t values[8] = {};
  std::int32_t counts[8] = {};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  int event = 0;
  int value = 0;
  char name[17] = {};
  std::int16_t first = 0;
  std::int16_t second = 0;
  std::uint8_t flag = 1;
  const std::uint16_t axes[2] = {0, 1};
  // Value-initialised so that the unused entry 0 is 0, as it is in the expected arrays.
  std::array<int, kSlots + 1> r{};
  // The calls run in slot order on one record, so a slot sees what earlier slots left in it. Keep
  // the index equal to the slot number when adding a call: the comparisons report a mismatch by
  // that index alone.
  r[1] = t.get_axis_config(mcp, 0, &word);
  r[2] = t.set_accel(mcp, 0, 100);
  r[3] = t.set_velocity(mcp, 0, 100);
  r[4] = t.set_ss_vel(mcp, 0, 100);
  r[5] = t.set_mode(mcp, 0, 1);
  r[6] = t.enable_fkey(mcp);
  r[7] = t.disable_fkey(mcp);
  r[8] = t.enable_joy(mcp, 8);
  r[9] = t.disable_joy(mcp, 8);
  r[10] = t.enable_pos_report(mcp);
  r[11] = t.disable_pos_report(mcp);
  r[12] = t.move(mcp, 0, 1.5f);
  r[13] = t.unused_13(mcp);
  r[14] = t.stop(mcp, 8);
  r[15] = t.get_axis_status(mcp, 8, values);
  r[16] = t.get_error(mcp, 8, values);
  r[17] = t.get_ipos(mcp, 8, counts);
  r[18] = t.get_revision(mcp, &major, &minor);
  r[19] = t.fkey_label(mcp, "F1");
  r[20] = t.z_home(mcp, 50000);
  r[21] = t.find_home(mcp, 0);
  r[22] = t.get_event(mcp, &event, &value);
  r[23] = t.poll_events(mcp);
  r[24] = t.get_config(mcp, name, &first, &second);
  r[25] = t.home_state(mcp, 0, values);
  r[26] = t.axis_pos_report(mcp, 0, 1);
  r[27] = t.get_controller_type();
  r[28] = t.vect_motion(mcp, 1);
  r[29] = t.get_vect_motion(mcp, &flag);
  r[30] = t.queue_joystick(mcp, 0, 2);
  r[31] = t.delay_motion(mcp, 1);
  r[32] = t.get_delay_motion(mcp, &flag);
  r[33] = t.home_multiple_axes(mcp, axes, 2, 50000);
  r[34] = t.cancel_delayed_motion(mcp);
  r[35] = t.clamp_stage(mcp, 0);
  r[36] = t.unclamp_stage(mcp, 0);
  r[37] = t.enable_auto_clamp(mcp);
  r[38] = t.disable_auto_clamp(mcp);
  r[39] = t.enable_auto_focus(mcp);
  r[40] = t.disable_auto_focus(mcp);
  r[41] = t.auto_focus_zero_set(mcp);
  r[42] = t.auto_focus_zero_clear(mcp);
  r[43] = t.is_auto_focus_enabled(mcp, &flag);
  r[44] = t.is_auto_focus_zero_set(mcp, &flag);
  r[45] = t.is_stage_clamped(mcp, 0, &flag);
  r[46] = t.get_num_axes();
  r[47] = t.get_supports_external_closed_loop(mcp, 0, &flag);
  r[48] = t.get_external_closed_loop_enabled(mcp, 0, &flag);
  r[49] = t.set_external_closed_loop_enabled(mcp, 0, 1);
  r[50] = t.get_external_closed_loop_amp_fault(mcp, 0, &flag);
  r[51] = t.set_align_view_indicator(mcp, 1);
  // Close comes before open here, so the open is tried on a record that has just been closed.
  r[52] = t.close_comm(sip, mcp);
  r[53] = t.open_comm(sip, "/nonexistent/mc0", 1, 0);  // a port no machine has
  r[54] = t.flush_comm(mcp);
  return r;
}

// A system with a closed motion record, and the recording family in place of the real ones.
struct Dispatch : ::testing::Test {
  sys_info_t sys{};
  mc_info_t mc{};

  void SetUp() override {
    // A zeroed record would have handle 0; -1 is the value a closed record holds, and
    // mc_reset_controller calls the close slot for an open one.
    mc.handle = -1;
    sys.motionCtrlInfo = &mc;
    mc_rec_install();
    // mc_open registers the controller in the device table, so the table has to exist before a
    // test body runs.
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    mc_rec_uninstall();
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  }
};

// A type text and the family number that selecting it must store in the record.
struct TypeCase {
  const char* type;
  int family;
};

// QUORVENTX must match as a whole in any letter case: QuorventX1 has one character more and falls
// to BREL. PMAC matches as a prefix in any case, so "pmac0" and "Pmac 3" both select it, while
// "PMA" is too short. Port names such as COM1 match neither and take BREL.
const TypeCase kTypeCases[] = {
    {"QUORVENTX", MC_CONTROLLER_QVX},
    {"quorventx", MC_CONTROLLER_QVX},
    {"QuorventX", MC_CONTROLLER_QVX},
    {"QuorventX1", MC_CONTROLLER_BREL},
    {"PMAC", MC_CONTROLLER_PMAC},
    {"pmac0", MC_CONTROLLER_PMAC},
    {"Pmac 3", MC_CONTROLLER_PMAC},
    {"PMA", MC_CONTROLLER_BREL},
    {"", MC_CONTROLLER_BREL},
    {"COM1", MC_CONTROLLER_BREL},
    {"/dev/ttyUSB0", MC_CONTROLLER_BREL},
};

TEST_F(Dispatch, TypeTextSelectsFamilyWithoutChangingTheText) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(c.type);
    // A writable copy, so that a selection that changed letter case in place would show up against
    // the untouched literal at the end of the loop.
    char text[32];
    std::strcpy(text, c.type);
    // Cleared on each pass, or a selection that stored nothing could pass on the family left by
    // the previous case.
    mc.controller_type = 0;
    EXPECT_EQ(mc_select_controller(&sys, &mc, text), NO_ERROR);
    EXPECT_EQ(mc.controller_type, c.family);
    EXPECT_EQ(mc_rec.family, c.family);
    EXPECT_STREQ(text, c.type);
  }
}

// Uses plain TEST rather than the fixture, so the recording family is not installed and the real
// fills run. The family numbers are written as literals, which also pins the values behind the
// MC_CONTROLLER_ names. A null system is enough for selecting and resetting a closed record.
TEST(DispatchFamilies, RealFillsAnswerTheirFamilyAndAxisCount) {
  struct {
    const char* type;
    int family;
    int axes;
  } cases[] = {{"COM2", 1, 6}, {"PMAC1", 2, 8}, {"quorventx", 3, 6}};
  mc_info_t mc{};
  mc.handle = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(mc_select_controller(nullptr, &mc, c.type), NO_ERROR);
    EXPECT_EQ(mc.controller_type, c.family);
    EXPECT_EQ(mc_dispatch_table.get_controller_type(), c.family);
    EXPECT_EQ(mc_dispatch_table.get_num_axes(), c.axes);
    EXPECT_EQ(mc_dispatch_table.unused_13(&mc), ERR_MC_NOT_AVAIL);
  }
  // Puts the defaults back in the global table, since mc goes out of scope here and the next test
  // starts from whatever the table holds.
  mc_reset_controller(nullptr, &mc);
}

// What each family's table answers, slot by slot: the empty operations 0, the PMAC
// operations on a record without a board (every PMAC slot but 13 filled), and the QVX
// operations without a wrapper library.
// No PMAC library can be found, so the PMAC open fails.
TEST(DispatchFamilies, EverySlotOfEachFamilyAnswersAsBuilt) {
  ScopedEnv no_libraries("QS_LIB_DIR", "/nonexistent");
  MsgCapture msgs;
  constexpr int kNA = ERR_MC_NOT_AVAIL;
  // The BREL operations on a closed port: a command is a failed send, an axis is inactive.
  constexpr int kSend = ERR_MC_SEND_FAILED;
  constexpr int kInactive = ERR_MC_AXIS_INACTIVE;
  // Index 0 unused; slots 1 to 54.
  const std::array<int, kSlots + 1> brel = {
      0,   kSend, kSend, kSend, kSend, kSend, kSend, kSend, kSend, kSend,    // 1-9
      ERR_NOT_IMPLEMENTED, kSend, kSend, kNA, kSend, ERR_MC_CANT_GET_STATUS,  // 10-15
      kSend, kSend, kSend, kSend, kInactive, kInactive, ERR_MC_RECV_TIMEOUT,  // 16-22
      0,   kSend, kInactive, 0,   1,   0,   0,   0,                           // 23-30
      0,   0,   kSend, 0,   0,   0,   0,   0,   0,   0,                       // 31-40
      0,   0,   0,   0,   0,   6,   kInactive, kInactive, kInactive, kInactive,  // 41-50
      0,   0,   ERR_MC_COMM, 0};                                            // 51-54
  // PMAC, every slot but 13 filled: axis 0 is inactive and has no motor (254; it is not
  // clamped); the board's variables cannot be reached through the record's closed handle
  // (kNA); position reports need firmware 0.5 (332).
  constexpr int kNoMotor = ERR_MC_AXIS_INACTIVE;
  // Slots 27 and 46 give the family number 2 and the 8 axes. The record is zeroed, so its firmware
  // reads 0.0, which is below 0.5: slot 10 answers ERR_NOT_IMPLEMENTED where slot 11 gets as far
  // as the board and answers kNA. Slot 52 is 0 because a closed record has nothing to close.
  const std::array<int, kSlots + 1> pmac = {
      0,   kNoMotor, kNoMotor, kNoMotor, 0, kNoMotor, kNA, kNA, kNA, kNA, ERR_NOT_IMPLEMENTED,
      kNA, kNoMotor, kNA, kNA, kNA, kNA, 0, kNA, kNA, kNoMotor,   // 11-20
      kNoMotor, kNA, kNA, kNA, kNoMotor, 0, 2, kNA, kNA, 0,       // 21-30
      kNA, kNA, kNoMotor, kNA, kNoMotor, kNoMotor, kNA, kNA, kNA, kNA,  // 31-40
      kNA, kNA, kNA, kNA, 0,   8,   0,   0,   0,   0,             // 41-50
      0,   0,   ERR_MC_COMM, 0};                                  // 51-54
  // No wrapper library is loaded: every QVX operation that would call it answers
  // ERR_MC_NOT_AVAIL; those that call nothing answer as with a library; closing a closed
  // controller is done at once, and the open finds no library.
  const std::array<int, kSlots + 1> qvx = {
      0,   ERR_MC_AXIS_INACTIVE, kNA, kNA, 0,   kNA, 0,   0,   kNA, kNA, kNA,  // 1-10
      kNA, kNA, kNA, kNA, kNA, kNA, kNA, 0,   0,   kNA,       // 11-20
      kNA, kNA, 0,   0,   kNA, kNA, 3,   0,   0,   0,         // 21-30
      0,   0,   kNA, 0,   0,   0,   0,   0,   0,   0,         // 31-40
      0,   0,   0,   0,   0,   6,   kNA, kNA, kNA, kNA,       // 41-50
      kNA, 0,   ERR_QVX_NO_DLL, 0};                           // 51-54
  struct {
    const char* type;
    const std::array<int, kSlots + 1>* answers;
  } cases[] = {{"COM1", &brel}, {"PMAC0", &pmac}, {"QUORVENTX", &qvx}};
  sys_info_t sys{};
  // One record serves all three families in turn. Every open is expected to fail, so each family
  // again meets a closed record.
  mc_info_t mc{};
  mc.handle = -1;
  sys.motionCtrlInfo = &mc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(mc_select_controller(&sys, &mc, c.type), NO_ERROR);
    std::array<int, kSlots + 1> got = call_every_slot(mc_dispatch_table, &sys, &mc);
    // EXPECT rather than ASSERT, so one run lists every slot that differs instead of stopping at
    // the first.
    for (int slot = 1; slot <= kSlots; ++slot) {
      EXPECT_EQ(got[slot], (*c.answers)[slot]) << "slot " << slot;
    }
  }
  // Group homing pushed the record's stacks: they are the record's to release.
  u_free_fn(mc.joystick_stack);
  u_free_fn(mc.pos_report_stack);
  mc_reset_controller(nullptr, &mc);
}

TEST(DispatchFamilies, EmptyQueriesClearTheirFlag) {
  mc_info_t mc{};
  ASSERT_EQ(mc_select_controller(nullptr, &mc, "COM1"), NO_ERROR);
  // Preset to 1, so a slot that returned NO_ERROR without writing its answer would be caught.
  std::uint8_t flag = 1;
  EXPECT_EQ(mc_dispatch_table.get_vect_motion(&mc, &flag), NO_ERROR);
  EXPECT_EQ(flag, 0);
  flag = 1;
  EXPECT_EQ(mc_dispatch_table.is_stage_clamped(&mc, 3, &flag), NO_ERROR);
  EXPECT_EQ(flag, 0);
  mc_reset_controller(nullptr, &mc);
}

// Axis 8 is the first index past the end and 7 the last valid one, so the two sides of the bound
// are both tried. The null record must be refused before it is read.
TEST(DispatchFamilies, PmacClosedLoopQueriesCheckRecordAndAxis) {
  mc_info_t mc{};
  mc.handle = -1;
  ASSERT_EQ(mc_select_controller(nullptr, &mc, "PMAC"), NO_ERROR);
  std::uint8_t flag = 1;
  EXPECT_EQ(mc_dispatch_table.get_supports_external_closed_loop(nullptr, 0, &flag),
            ERR_MC_NOT_AVAIL);
  EXPECT_EQ(mc_dispatch_table.get_external_closed_loop_enabled(&mc, 8, &flag), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_dispatch_table.set_external_closed_loop_enabled(&mc, 8, 1), ERR_MC_INVALID_AXIS);
  // The refused queries above must leave the caller's flag as it was; the accepted one below
  // overwrites it with 0.
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(mc_dispatch_table.get_external_closed_loop_amp_fault(&mc, 7, &flag), NO_ERROR);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(mc_dispatch_table.set_ss_vel(nullptr, 0, 10), ERR_MC_NOT_AVAIL);
  mc_reset_controller(nullptr, &mc);
}

TEST_F(Dispatch, NullTypeResetsAndIsNotAvailable) {
  ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
  EXPECT_EQ(mc_select_controller(&sys, &mc, nullptr), ERR_MC_NOT_AVAIL);
  EXPECT_EQ(mc.controller_type, 0);
  // Compares the function pointers themselves, which is stricter than comparing answers: a family
  // slot that happened to answer like its default would still differ.
  EXPECT_EQ(std::memcmp(&mc_dispatch_table, &mc_dispatch_defaults, sizeof(mc_dispatch_t)), 0);
}

TEST_F(Dispatch, AfterResetEverySlotAnswersItsDefault) {
  ASSERT_EQ(mc_select_controller(&sys, &mc, "PMAC0"), NO_ERROR);
  mc_reset_controller(&sys, &mc);
  EXPECT_EQ(mc.controller_type, 0);
  std::array<int, kSlots + 1> got = call_every_slot(mc_dispatch_table, &sys, &mc);
  for (int slot = 1; slot <= kSlots; ++slot) {
    int expected = ERR_MC_NOT_AVAIL;
    // The exceptions among the defaults: slot 23 has no events to poll, slot 27 reports no family,
    // and slot 46 still gives 8 axes. The other slots answer ERR_MC_NOT_AVAIL.
    if (slot == 23 || slot == 27) expected = 0;
    if (slot == 46) expected = 8;
    EXPECT_EQ(got[slot], expected) << "slot " << slot;
  }
  // Empty because the reset found a closed handle and called no close, and because the slots
  // called afterwards were the defaults.
  EXPECT_EQ(mc_rec_transcript(), "");
}

TEST_F(Dispatch, SlotThirteenIsNeverFilled) {
  for (const char* type : {"COM1", "PMAC", "QuorventX"}) {
    ASSERT_EQ(mc_select_controller(&sys, &mc, type), NO_ERROR);
    EXPECT_EQ(mc_dispatch_table.unused_13(&mc), ERR_MC_NOT_AVAIL) << type;
  }
  EXPECT_EQ(mc_rec_transcript(), "");
}

TEST_F(Dispatch, CloseOfUnselectedRecordCallsNothing) {
  ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
  // mc_close goes by controller_type, not by the handle: with type 0 it succeeds without calling
  // slot 52, although handle 7 looks open and the table is still filled.
  mc.controller_type = 0;
  mc.handle = 7;
  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc_rec_transcript(), "");
  // Asked after the transcript check, because the recording family notes this call too, as 27.
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), MC_CONTROLLER_BREL);
}

TEST_F(Dispatch, OpenRegistersAndCloseRemoves) {
  MsgCapture msgs;
  ASSERT_EQ(mc_open(&sys, "COM4", 1, 0), NO_ERROR);
  // A transcript entry is the slot number, followed for slot 53 by its arguments; the recording
  // open hands out handle 100.
  EXPECT_EQ(mc_rec_transcript(), "53(COM4,1,0)");
  EXPECT_EQ(mc.handle, 100);
  EXPECT_EQ(mc.controller_type, MC_CONTROLLER_BREL);
  ASSERT_TRUE(dev_is_device(100));
  int slot = -1;
  // The test does not assume which entry the registration took, so it looks the device up by its
  // handle.
  for (int i = 0; i < DEV_MAX_DEVICES; ++i) {
    if (gl_DevInfo.devices[i].handle == 100) slot = i;
  }
  ASSERT_GE(slot, 0);
  EXPECT_EQ(gl_DevInfo.devices[slot].dev_type, DEV_MOTION);
  EXPECT_EQ(gl_DevInfo.devices[slot].record, &mc);
  EXPECT_EQ(gl_DevInfo.devices[slot].poll, dev_poll_serial);

  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc_rec_transcript(), "53(COM4,1,0) 52");
  // One close was recorded, and the device was already out of the device table when slot 52 ran.
  EXPECT_EQ(mc_rec.registered_at_close, std::vector<bool>{false});
  EXPECT_FALSE(dev_is_device(100));
  EXPECT_EQ(mc.handle, -1);
  EXPECT_EQ(mc.controller_type, 0);
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(Dispatch, QvxOpenPassesTheConfigurationPath) {
  // Two texts go in: the type chooses the family, and the configuration path is what slot 53
  // receives in place of a port name.
  ASSERT_EQ(mc_open_qvx(&sys, "/cfg/motion.cfg", "QuorventX", 1, 0), NO_ERROR);
  EXPECT_EQ(mc_rec_transcript(), "53(/cfg/motion.cfg,1,0)");
  EXPECT_EQ(mc.controller_type, MC_CONTROLLER_QVX);
  EXPECT_TRUE(dev_is_device(100));
  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
}

TEST_F(Dispatch, FailedOpenIsReturnedAndNothingRegistered) {
  // Scripted results are used up one per call: this one makes the next slot 53 call fail.
  mc_rec.results[53] = {ERR_MC_COMM};
  EXPECT_EQ(mc_open(&sys, "PMAC2", 0, 0), ERR_MC_COMM);
  // A failed open keeps the selected family in the record; it is the registration that must not
  // happen.
  EXPECT_EQ(mc.controller_type, MC_CONTROLLER_PMAC);
  EXPECT_EQ(gl_DevInfo.count, 0);
}

TEST_F(Dispatch, FailedCloseLeavesTheTableFilledForARetry) {
  ASSERT_EQ(mc_open(&sys, "COM4", 0, 0), NO_ERROR);
  mc_rec.results[52] = {ERR_MC_COMM};
  EXPECT_EQ(mc_close(&sys, &mc), ERR_MC_COMM);
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), MC_CONTROLLER_BREL);
  EXPECT_EQ(mc.controller_type, MC_CONTROLLER_BREL);
  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
  // Open, the failed close, the test's own family query, then the second close, which succeeds
  // because the single scripted failure is spent.
  EXPECT_EQ(mc_rec_transcript(), "53(COM4,0,0) 52 27 52");
}

TEST_F(Dispatch, CloseOfUnregisteredControllerStillCloses) {
  MsgCapture msgs;
  ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
  mc.handle = 55;  // opened, but its registration failed
  // The missing device entry is neither an error nor worth a message: slot 52 still runs and the
  // record ends up closed.
  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc_rec_transcript(), "52");
  EXPECT_EQ(mc.handle, -1);
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(Dispatch, ResetRemovesTheRegistrationBeforeClosing) {
  ASSERT_EQ(mc_open(&sys, "COM4", 0, 0), NO_ERROR);
  // On an open controller a reset does the work of a close as well, in the same order:
  // registration removed first, slot 52 after it.
  mc_reset_controller(&sys, &mc);
  EXPECT_EQ(mc_rec_transcript(), "53(COM4,0,0) 52");
  EXPECT_EQ(mc_rec.registered_at_close, std::vector<bool>{false});
  EXPECT_FALSE(dev_is_device(100));
  EXPECT_EQ(mc.controller_type, 0);
}

// With handle -1 the reset only restores the defaults and clears the type; slot 52 is not called.
TEST_F(Dispatch, ResetOfClosedControllerDoesNotClose) {
  ASSERT_EQ(mc_select_controller(&sys, &mc, "COM1"), NO_ERROR);
  mc_reset_controller(&sys, &mc);
  EXPECT_EQ(mc_rec_transcript(), "");
  EXPECT_EQ(mc_dispatch_table.get_controller_type(), 0);
}

}  // namespace
