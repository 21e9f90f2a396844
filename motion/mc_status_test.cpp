/*
 * Runs the joystick and position-report stacks, the restore and the dumps against recording
 * controller families, and checks three things together: the slot calls made, the record's fields
 * and the messages. A call is written as its slot number with its arguments, so "30(2,0)" is
 * queue_joystick for axis 2 with command 0. mc_rec_take and msgs.take hand over what has gathered
 * since the last take, so the order of the checks matters. Failures are planted in mc_rec by call
 * text or by slot. The table-driven tests reset the record's fields by hand before each row,
 * because the rows share one fixture.
 */
#include "motion/mc_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "motion/mc_family_fixture.h"

namespace {

class McStatus : public McFamilyTest {
 protected:
  // Puts axes under the joystick through the family, as the operator's controller would be.
  void joystick_on(std::initializer_list<std::uint16_t> axes) {
    // Going through the slot sets joystick_mask and the joy_on flags together, which writing one
    // field by hand would not do.
    for (std::uint16_t a : axes) ASSERT_EQ(mc_dispatch_table.enable_joy(mc, a), NO_ERROR);
    // The set-up calls are dropped so that the transcripts hold only what the test itself causes.
    mc_rec.calls.clear();
  }
};

// Each TEST_P below runs once per family, so its expected transcript must hold for all of them.
INSTANTIATE_TEST_SUITE_P(Families, McStatus, ::testing::ValuesIn(mc_rec_family_params()),
                         mc_family_name);

TEST_P(McStatus, PushOfTheCurrentMaskCallsNothingAndStillPushes) {
  joystick_on({0, 2});
  // Axes 0 and 2 are bits 0 and 2: 1 + 4 = 0x05.
  ASSERT_EQ(mc->joystick_mask, 0x05);
  EXPECT_EQ(mc_push_joystick(mc, 0x05), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "");
  // The entry is saved although nothing was applied, so the matching pop has something to take.
  EXPECT_EQ(mc->joystick_index, 0);
  EXPECT_EQ(mc->joystick_stack[0], 0x05);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(McStatus, AllOffIsOneDisableAndThePopQueuesTheSavedAxesBack) {
  joystick_on({0, 2});
  EXPECT_EQ(mc_push_joystick(mc, 0), NO_ERROR);
  // Slot 9 is disable_joy and 8 stands for all axes; no queue is used to reach mask 0.
  EXPECT_EQ(mc_rec_take(), "9(8)");
  EXPECT_EQ(mc->joystick_mask, 0);
  EXPECT_EQ(mc->joystick_stack[0], 0x05);

  EXPECT_EQ(mc_pop_joystick(mc), NO_ERROR);
  // From 0 to 0x05 two bits differ: axes 0 and 2 are queued with 0 for enable, then command 2
  // executes both together.
  EXPECT_EQ(mc_rec_take(), "30(0,0) 30(2,0) 30(0,2)");
  EXPECT_EQ(mc->joystick_mask, 0x05);
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->axis[0].joy_on, 1);
  EXPECT_EQ(mc->axis[1].joy_on, 0);
  EXPECT_EQ(mc->axis[2].joy_on, 1);
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(McStatus, MasksChangeThroughTheQueueOneBitAtATime) {
  // The first two rows take the single-call branches. The last one leaves the full mask by one
  // bit, so axis 0 alone is queued with 1 for disable.
  struct {
    char from, to;
    const char* calls;
  } cases[] = {
      {0, MC_JOY_ALL_ON, "8(8)"},
      {MC_JOY_ALL_ON, 0, "9(8)"},
      {0x01, 0x06, "30(0,1) 30(1,0) 30(2,0) 30(0,2)"},
      {MC_JOY_ALL_ON, 0x3E, "30(0,1) 30(0,2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    mc->joystick_mask = c.from;
    // An index of -1 empties the stack but keeps its array, so each row's push lands in entry 0.
    mc->joystick_index = -1;
    mc_rec.calls.clear();
    EXPECT_EQ(mc_push_joystick(mc, c.to), NO_ERROR);
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_EQ(mc->joystick_mask, c.to);
    EXPECT_EQ(mc->joystick_stack[0], c.from);
  }
}

// The first push allocates 10 entries silently. The eleventh finds index 9, needs entry 10 and
// grows the array to 20, which is the one message per stack.
TEST_P(McStatus, ElevenPushesGrowBothStacksToTwentyWithOneMessageEach) {
  for (int i = 0; i < 11; ++i) {
    // Mask 0 over mask 0 reaches no slot, so the transcript at the end holds report calls only.
    ASSERT_EQ(mc_push_joystick(mc, 0), NO_ERROR);
    ASSERT_EQ(mc_push_pos_report(mc, 0), NO_ERROR);
  }
  EXPECT_EQ(mc->joystick_size, 20);
  EXPECT_EQ(mc->joystick_index, 10);
  EXPECT_EQ(mc->pos_report_size, 20);
  EXPECT_EQ(mc->pos_report_index, 10);
  EXPECT_EQ(msgs.text(),
            "mc_push_joystick: stack size has increased to 20\n"
            "mc_push_pos_report: stack size has increased to 20\n");
  // The report slot is called on every push, even when nothing changes.
  EXPECT_EQ(mc_rec_take(), "11 11 11 11 11 11 11 11 11 11 11");
}

// Stands in for the allocator hook and fails each request.
void* no_memory(void*, std::size_t) { return nullptr; }

TEST_P(McStatus, WithoutMemoryForTheStackNothingIsAppliedOrPushed) {
  // A mask other than 0 makes the push below a real change, so an apply that ran before the
  // allocation would show in the transcript.
  joystick_on({0, 2});
  const u_realloc_fn_t saved = u_realloc_fn;
  u_realloc_fn = no_memory;
  EXPECT_EQ(mc_push_joystick(mc, 0), ERR_NO_MEM);
  EXPECT_EQ(mc_push_pos_report(mc, 1), ERR_NO_MEM);
  // The hook is global, so it is put back before the checks and before other code allocates.
  u_realloc_fn = saved;
  EXPECT_EQ(mc_rec_take(), "");
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc->joystick_stack, nullptr);
  EXPECT_EQ(mc->pos_report_index, -1);
  EXPECT_EQ(mc->joystick_mask, 0x05);
}

TEST_P(McStatus, DamagedIndicesAreReportedAndLeftHarmless) {
  // Each row sets a stack's index, size and array directly, then makes one push or pop. The call
  // is a plain function pointer, which the lambdas without captures convert to.
  struct {
    const char* what;
    int index, size;
    bool with_array;
    err_code_t (*call)(mc_info_t*);
    err_code_t result;
    int index_after;
    const char* calls;
    const char* message;
  } cases[] = {
      {"joystick push below -1", -2, 0, false,
       [](mc_info_t* m) { return mc_push_joystick(m, 0x3F); }, NO_ERROR, -1, "",
       "mc_push_joystick: invalid stack index -2\n"},
      {"joystick pop of an empty stack", -1, 10, true, mc_pop_joystick, NO_ERROR, -1, "",
       "mc_pop_joystick: invalid stack index -1\n"},
      {"joystick pop at the size", 10, 10, true, mc_pop_joystick, ERR_INTERNAL_QS, 10, "",
       "mc_pop_joystick: stack index 10 >= stack size 10\n"},
      {"joystick pop without an array", 0, 10, false, mc_pop_joystick, NO_ERROR, 0, "",
       "mc_pop_joystick: joystick_stack is NULL\n"},
      // The report push resets the index and goes on.
      {"report push below -1", -5, 0, false, [](mc_info_t* m) { return mc_push_pos_report(m, 1); },
       NO_ERROR, 0, "10", "mc_push_pos_report: invalid stack index -5\n"},
      {"report pop of an empty stack", -1, 10, true, mc_pop_pos_report, NO_ERROR, -1, "",
       "mc_pop_pos_report: invalid stack index -1\n"},
      {"report pop past the size", 12, 10, true, mc_pop_pos_report, ERR_INTERNAL_QS, 12, "",
       "mc_pop_pos_report: stack index 12 >= stack size 10\n"},
      {"report pop without an array", 0, 10, false, mc_pop_pos_report, NO_ERROR, 0, "",
       "mc_pop_pos_report: stack is NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's text picks the stack under test: it must contain "report" for the report stack and
    // must not for the joystick stack.
    const bool report = std::string(c.what).find("report") != std::string::npos;
    char** stack = report ? &mc->pos_report_stack : &mc->joystick_stack;
    std::int32_t* index = report ? &mc->pos_report_index : &mc->joystick_index;
    std::int32_t* size = report ? &mc->pos_report_size : &mc->joystick_size;
    // The array of the previous row is released before its pointer is replaced.
    u_free_fn(*stack);
    *stack = c.with_array ? static_cast<char*>(u_calloc_fn(10, 1)) : nullptr;
    *index = c.index;
    *size = c.size;
    // With mask 0 in force, a push of 0x3F that went on to apply would record slot 8. The empty
    // transcript of the first row shows that it stops at the bad index.
    mc->joystick_mask = 0;
    EXPECT_EQ(c.call(mc), c.result);
    EXPECT_EQ(*index, c.index_after);
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_EQ(msgs.take(), c.message);
  }
}

// Every way applying a mask can fail: nothing is pushed, and a queue left holding entries is
// cleared.
TEST_P(McStatus, AFailedApplyPushesNothingAndClearsWhatItQueued) {
  // The rows fail at each step in turn. A clear, "30(0,3)", is expected only when an entry had
  // been accepted before the failure, so the row failing on its first entry has none.
  struct {
    const char* what;
    char from, to;
    std::vector<const char*> failing;
    const char* calls;
    const char* messages;
  } cases[] = {
      {"disable all", 0x05, 0, {"9(8)"}, "9(8)", "mc_push_joystick() failed - ERR_MC_COMM\n"},
      {"enable all",
       0,
       MC_JOY_ALL_ON,
       {"8(8)"},
       "8(8)",
       "mc_push_joystick() failed - ERR_MC_COMM\n"},
      {"first queue entry",
       0,
       0x05,
       {"30(0,0)"},
       "30(0,0)",
       "mc_push_joystick: error queuing joysticks, axis 0\n"
       "mc_push_joystick() failed - ERR_MC_COMM\n"},
      {"second queue entry",
       0,
       0x05,
       {"30(2,0)"},
       "30(0,0) 30(2,0) 30(0,3)",
       "mc_push_joystick: error queuing joysticks, axis 2\n"
       "mc_push_joystick() failed - ERR_MC_COMM\n"},
      {"execute",
       0,
       0x05,
       {"30(0,2)"},
       "30(0,0) 30(2,0) 30(0,2) 30(0,3)",
       "mc_push_joystick: error executing queue_joystick\n"
       "mc_push_joystick() failed - ERR_MC_COMM\n"},
      {"execute and clear",
       0,
       0x05,
       {"30(0,2)", "30(0,3)"},
       "30(0,0) 30(2,0) 30(0,2) 30(0,3)",
       "mc_push_joystick: error executing queue_joystick\n"
       "mc_push_joystick() failed - ERR_MC_COMM\n"
       "mc_push_joystick() failed clearing joystick queue - ERR_MC_NAK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mc_rec.call_results.clear();
    for (const char* call : c.failing) {
      // The first call listed fails with ERR_MC_COMM and later ones with ERR_MC_NAK, so the result
      // shows which error is returned. The right side is evaluated before the subscript inserts
      // its entry, as C++17 orders assignments; otherwise the map would not be empty for the first
      // call.
      mc_rec.call_results[call] = mc_rec.call_results.empty() ? ERR_MC_COMM : ERR_MC_NAK;
    }
    mc->joystick_mask = c.from;
    mc->joystick_index = -1;
    EXPECT_EQ(mc_push_joystick(mc, c.to), ERR_MC_COMM);
    EXPECT_EQ(mc->joystick_index, -1);
    // The recorded mask still matches the state before the push, so it can be tried again.
    EXPECT_EQ(mc->joystick_mask, c.from);
    // A failed clear leaves the recorder's queue filled, so that row is exempt, and the queue is
    // emptied by hand for the next one.
    EXPECT_TRUE(mc_rec.joy_queue.empty() || std::string(c.what) == "execute and clear");
    mc_rec.joy_queue.clear();
    EXPECT_EQ(mc_rec_take(), c.calls);
    EXPECT_EQ(msgs.take(), c.messages);
  }
}

TEST_P(McStatus, AFailedPopHasRemovedItsEntryAndNamesThePop) {
  ASSERT_EQ(mc_push_joystick(mc, 0), NO_ERROR);  // nothing to change: mask 0 over 0
  // Overwrites the saved 0 with 0x05, so that the pop has two axes to change and reaches the
  // execute that fails.
  mc->joystick_stack[0] = 0x05;
  mc_rec.call_results["30(0,2)"] = ERR_MC_COMM;
  EXPECT_EQ(mc_pop_joystick(mc), ERR_MC_COMM);
  // The index is back at -1 despite the error, so a second pop would find the stack empty.
  EXPECT_EQ(mc->joystick_index, -1);
  EXPECT_EQ(mc_rec_take(), "30(0,0) 30(2,0) 30(0,2) 30(0,3)");
  EXPECT_EQ(msgs.take(),
            "mc_pop_joystick: error executing queue_joystick\n"
            "mc_pop_joystick() failed - ERR_MC_COMM\n");
}

TEST_P(McStatus, ReportStackSavesTheStateAndTheSlotsFollowIt) {
  // Starts with reports on, so the two pushes save 1 and then 0, and the pops give back 0 and then
  // 1.
  ASSERT_EQ(mc_dispatch_table.enable_pos_report(mc), NO_ERROR);
  mc_rec.calls.clear();
  EXPECT_EQ(mc_push_pos_report(mc, 0), NO_ERROR);
  EXPECT_EQ(mc_push_pos_report(mc, 1), NO_ERROR);
  EXPECT_EQ(mc_rec_take(), "11 10");
  EXPECT_EQ(mc_pop_pos_report(mc), NO_ERROR);  // back to off
  EXPECT_EQ(mc->pos_report_state, 0);
  EXPECT_EQ(mc_pop_pos_report(mc), NO_ERROR);  // back to on
  EXPECT_EQ(mc->pos_report_state, 1);
  EXPECT_EQ(mc_rec_take(), "11 10");

  // A failed switch pushes nothing.
  mc_rec_fail_next(11, ERR_MC_COMM);
  EXPECT_EQ(mc_push_pos_report(mc, 0), ERR_MC_COMM);
  EXPECT_EQ(mc->pos_report_index, -1);
  EXPECT_EQ(mc->pos_report_state, 1);
  // The report push returns a slot's error without a message, unlike the joystick push.
  EXPECT_EQ(msgs.text(), "");
}

TEST_P(McStatus, RestoreEnablesOnlyTheGivenAxes) {
  joystick_on({3});
  const char all[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(mc_restore_joystick(mc, all), NO_ERROR);
  // With all eight entries set, the restore makes the one call for all axes and does not ask for
  // the axis count, which would show as 46.
  EXPECT_EQ(mc_rec_take(), "8(8)");

  ASSERT_EQ(mc_dispatch_table.disable_joy(mc, 8), NO_ERROR);
  joystick_on({3});
  // Axis 7 is beyond the family's six axes; axis 3 has a zero entry and stays as it is.
  const char some[8] = {1, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(mc_restore_joystick(mc, some), NO_ERROR);
  // 46 is get_num_axes, asked before anything is queued.
  EXPECT_EQ(mc_rec_take(), "46 30(0,0) 30(1,0) 30(0,2)");
  char states[8];
  mc_get_joystick_states(mc, states);
  // The length is given because the flags contain zero bytes, at which a plain C string would end.
  // Axis 3 is still on, since a zero entry does not disable.
  EXPECT_EQ(std::string(states, 8), std::string("\1\1\0\1\0\0\0\0", 8));
  EXPECT_EQ(mc_joysticks_all_off(mc), 0);
  EXPECT_EQ(msgs.text(), "");

  // Axis 0 is accepted and axis 1 refused, so the queue needs a clear, and that fails too. The
  // returned error is still the first one.
  mc_rec.call_results["30(1,0)"] = ERR_MC_COMM;
  mc_rec.call_results["30(0,3)"] = ERR_MC_NAK;
  EXPECT_EQ(mc_restore_joystick(mc, some), ERR_MC_COMM);
  EXPECT_EQ(mc_rec_take(), "46 30(0,0) 30(1,0) 30(0,3)");
  EXPECT_EQ(msgs.take(),
            "mc_restore_joystick: error queuing joysticks, axis 1\n"
            "mc_restore_joystick() failed - ERR_MC_COMM\n"
            "mc_restore_joystick() failed clearing joystick queue - ERR_MC_NAK\n");
  // The failed clear left entries in the recorder, which would otherwise carry over into the next
  // restore.
  mc_rec.joy_queue.clear();

  // Assigning a new map drops the two failures planted above, so both entries are accepted and the
  // execute is what fails.
  mc_rec.call_results = {{"30(0,2)", ERR_MC_COMM}};
  EXPECT_EQ(mc_restore_joystick(mc, some), ERR_MC_COMM);
  EXPECT_EQ(mc_rec_take(), "46 30(0,0) 30(1,0) 30(0,2) 30(0,3)");
  EXPECT_EQ(msgs.take(),
            "mc_restore_joystick: error executing queue_joystick\n"
            "mc_restore_joystick() failed - ERR_MC_COMM\n");
}

TEST_P(McStatus, AllOffIgnoresInactiveAxes) {
  EXPECT_EQ(mc_joysticks_all_off(mc), 1);
  // The flag is set straight in the record, as the check reads just active and joy_on.
  mc->axis[7].joy_on = 1;  // inactive
  EXPECT_EQ(mc_joysticks_all_off(mc), 1);
  mc->axis[4].joy_on = 1;
  EXPECT_EQ(mc_joysticks_all_off(mc), 0);
}

TEST_P(McStatus, ShowStatusPrintsEachActiveAxisOnTheStream) {
  // Axis 4 gets no line, so the output goes from P straight to T, which is axis 5.
  mc->axis[4].active = 0;
  mc_rec_status_for(0, 1, 1);
  mc_rec_status_for(1, 3, 1);
  // Status 9 lies beyond the name table: the number is printed as it is, with the name of status
  // 0.
  mc_rec_status_for(2, 9, 1);
  mc_rec_status_for(3, 7, 1);
  mc_rec.axis_error[1] = 18;
  mc_rec.axis_error[3] = 21;
  char* text = nullptr;
  std::size_t length = 0;
  // open_memstream updates text and length on a flush or close. The buffer belongs to the caller
  // and is freed after the stream is closed.
  FILE* stream = open_memstream(&text, &length);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(mc_show_status(mc, stream), NO_ERROR);
  // msg_file flushes every write, so the text is there before the stream is closed.
  EXPECT_EQ(std::string(text, length),
            "Axis X   1 Moving          \n"
            "Axis Y   3 Not Moving Errorerr=18\n"
            "Axis Z   9 Unknown         \n"
            "Axis P   7 Kill Switch     err=21\n"
            "Axis T   2 Not Moving      \n");
  std::fclose(stream);
  std::free(text);
  EXPECT_EQ(mc_rec_take(), "15(8) 16(8)");

  // Slot 16 is the second query, so the status has been read by then, yet no axis line is printed.
  mc_rec_fail_next(16, ERR_MC_COMM);
  EXPECT_EQ(mc_show_status(mc, stdout), ERR_MC_COMM);
  EXPECT_EQ(msgs.take(), "mc_show_status failed: ERR_MC_COMM\n");
}

TEST_P(McStatus, ShowConfigPrintsEveryAxisRecord) {
  // One active axis is enough to show the full record; the others take the short form, and axes 6
  // and 7 are inactive already.
  for (int i = 1; i < 6; ++i) mc->axis[i].active = 0;
  mc_axis_t& a = mc->axis[0];
  a.limit_sw = 1;
  a.home_type = 3;
  // This and the other fractions set here are exact in binary, so %f prints them without rounding.
  a.zero = 0.25f;
  a.user_zero = -0.5f;
  a.mode = 1;
  a.moved = 1;
  a.reported_pos = 1.5f;
  mc_show_config(mc);
  EXPECT_EQ(msgs.take(),
            "axis 0\n"
            "     label: X\n"
            "     steps: 200\n"
            "microsteps: 10\n"
            "     pitch: 10.000000\n"
            "  limit sw: yes\n"
            " home type: 3\n"
            "       min: -1.000000\n"
            "       max: 1.000000\n"
            "      zero: 0.250000\n"
            " user zero: -0.500000\n"
            "      mode: abs\n"
            "      home: yes\n"
            "     moved: yes\n"
            "   pos rep: 1.500000\n"
            "    joy on: no\n"
            "axis 1\n not active\naxis 2\n not active\naxis 3\n not active\n"
            "axis 4\n not active\naxis 5\n not active\naxis 6\n not active\n"
            "axis 7\n not active\n");
  // The dump comes from the record alone, without a call to the controller.
  EXPECT_EQ(mc_rec_take(), "");
}

// A plain TEST, since the text functions need neither a record nor a family.
TEST(McStatusText, EveryStatusHasItsText) {
  struct {
    std::uint16_t status;
    int error;
    const char* text;
  } cases[] = {
      {1, 0, "Axis is moving"},
      {2, 0, "Axis is not moving"},
      {3, 5, "Axis not moving error"},
      {4, 0, "Axis unavailable"},
      {5, 12, "Invalid axis move: axis busy"},
      {5, 17, "Invalid axis move: no home"},
      {5, 22, "Invalid axis move: joystick enabled"},
      {5, 23, "Invalid axis move: move too large"},
      {5, 0, "Invalid axis move: no error ?"},
      {6, 0, "Axis under joystick control"},
      {7, 0, "Kill switch"},
      {255, 0, "unknown status value"},
      {0, 0, "bad status value"},
      {8, 0, "bad status value"},
      {254, 0, "bad status value"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(mc_status_text(c.status, c.error), c.text) << c.status << "," << c.error;
  }
  // 8 is the first value past the name table and falls back to the name of 0.
  EXPECT_STREQ(mc_status_name(8), "Unknown         ");
}

}  // namespace
