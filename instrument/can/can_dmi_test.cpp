/*
 * Runs the DMI accessors against a simulated CAN bridge and node and checks both ends of each
 * exchange: the result the caller gets and the objects, sub-indexes and bytes that reached the
 * node. The fixture connects the bridge, adds the node and swaps in host hooks; the tests then
 * script the node's values, aborts or busy time, call an accessor and compare the transfer log.
 * Time is virtual, so the reset's polling can be checked to the millisecond. The hooks are plain
 * functions without a context, so their counters are globals that have to be zeroed before each
 * measurement.
 */
#include "instrument/can/can_dmi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/sleep_mode.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_dmi.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using sim_can::transfers_of;

int g_sleep_resets = 0;
void count_sleep_reset() { ++g_sleep_resets; }

int g_yields = 0;
void count_yield() { ++g_yields; }
int g_abort_after = -1;  // abort checks answered 0 before the host asks to give up; -1 never
// The post-decrement makes this fire once. With 2 the first two checks answer 0 and count down to
// 0, the third answers 1 and leaves -1, and later checks answer 0 again.
int abort_check(void*) { return g_abort_after >= 0 && g_abort_after-- == 0 ? 1 : 0; }

// A connected bridge with the DMI node in its power-on state, in virtual time, with host hooks
// that count yields and can ask a wait to give up.
class CanDmi : public VirtualTimeTest {
 protected:
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 5}, {0, 0x50, 0xC2, 1, 2, 3}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
    sim_can::add_dmi();
    g_sleep_resets = 0;
    sleep_mode_set_reset_signal(count_sleep_reset);
    // The hook table is shared by the whole process, so it is copied before the two entries are
    // replaced and put back in TearDown.
    saved_hooks_ = u_host_hooks;
    g_yields = 0;
    g_abort_after = -1;
    u_host_hooks.yield = count_yield;
    u_host_hooks.abort_check = abort_check;
  }
  void TearDown() override {
    u_host_hooks = saved_hooks_;
    sleep_mode_set_reset_signal(nullptr);
    // Compared ahead of the final reset, so that it is the state left by the finished test that is
    // judged.
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    sim_can::reset();
  }

  static std::int64_t now_ms() { return plat_monotonic_ns() / 1000000; }

  u_host_hooks_t saved_hooks_{};
};

TEST_F(CanDmi, ChannelOneIsSubOneAndEveryOtherChannelSubTwo) {
  sim_can::dmi_set_position(1, -111);
  sim_can::dmi_set_position(2, 222);
  struct {
    int channel;
    std::uint8_t sub;
    std::int32_t counts;
  } cases[] = {{0, 2, 222}, {1, 1, -111}, {2, 2, 222}, {3, 2, 222}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    sim_can::clear_logs();
    // 7 is neither channel's position, so a read that left the output untouched would fail the
    // next checks.
    std::int32_t counts = 7;
    EXPECT_EQ(can_dmi_read_pos(c.channel, &counts), NO_ERROR);
    EXPECT_EQ(counts, c.counts);
    // The value differs per case: channels 0, 2 and 3 all write sub-index 2, but with 1000, 1002
    // and 1003, so a preset left by an earlier case cannot pass for this one.
    EXPECT_EQ(can_dmi_preset_pos(c.channel, 1000 + c.channel), NO_ERROR);
    EXPECT_EQ(sim_can::dmi_preset(c.sub), 1000 + c.channel);
    auto log = sim_can::sdo_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].index, 0x6020);
    EXPECT_EQ(log[0].sub, c.sub);
    EXPECT_EQ(log[0].byte_count, 4);
    EXPECT_EQ(log[1].index, 0x6010);
    EXPECT_EQ(log[1].sub, c.sub);
    EXPECT_EQ(log[1].byte_count, 4);
    // Both positions are set again so that the next case's read does not depend on what the preset
    // did to them.
    sim_can::dmi_set_position(1, -111);
    sim_can::dmi_set_position(2, 222);
  }
}

TEST_F(CanDmi, StatusAndHomeRequired) {
  // Bit 22 (home required) plus bits 0 and 1. The clear command further down must drop bit 22
  // alone, leaving 0x00000003.
  sim_can::dmi_set_status(0x00400003);
  std::uint32_t status = 0;
  std::uint8_t required = 0;
  EXPECT_EQ(can_dmi_read_all_status(&status), NO_ERROR);
  EXPECT_EQ(status, 0x00400003u);
  EXPECT_EQ(can_dmi_read_home_required(&required), NO_ERROR);
  EXPECT_EQ(required, 1);

  sim_can::clear_logs();
  EXPECT_EQ(can_dmi_reset_home_required(), NO_ERROR);
  auto log = sim_can::sdo_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].index, 0x2100);
  // The command 0x0040 travels low byte first, unlike the capture samples, which are big-endian.
  EXPECT_EQ(log[0].bytes, (std::vector<std::uint8_t>{0x40, 0x00}));
  EXPECT_EQ(sim_can::dmi_status(), 0x00000003u);
  EXPECT_EQ(can_dmi_read_home_required(&required), NO_ERROR);
  EXPECT_EQ(required, 0);

  // Without an answer from the node, a home is taken to be required and the status is 0.
  MsgCapture msgs;
  // Two aborts are armed, one for each of the two reads that follow.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 2, transfers_of(48));
  // A non-zero start shows that the failing read itself writes the 0; required is likewise 0 from
  // the read before and must turn to 1.
  status = 5;
  EXPECT_EQ(can_dmi_read_home_required(&required), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(required, 1);
  EXPECT_EQ(can_dmi_read_all_status(&status), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(status, 0u);
}

// Every accessor passes its own name and the DMI's abort code, and restarts the sleep timer.
TEST_F(CanDmi, AnAbortAnswersTheDmiCodeAndNamesTheRoutine) {
  std::int32_t counts = 0;
  std::uint32_t word = 0;
  std::uint8_t flag = 0;
  std::int32_t samples[2] = {};
  sim_can::dmi_set_capture({5, 6});
  struct {
    const char* name;
    bool write;
    std::function<err_code_t()> call;
  } cases[] = {
      {"can_dmi_read_pos", false, [&] { return can_dmi_read_pos(1, &counts); }},
      {"can_dmi_preset_pos", true, [&] { return can_dmi_preset_pos(2, 0); }},
      {"can_dmi_read_all_status", false, [&] { return can_dmi_read_all_status(&word); }},
      {"can_dmi_read_home_required", false, [&] { return can_dmi_read_home_required(&flag); }},
      {"can_dmi_reset_home_required", true, [] { return can_dmi_reset_home_required(); }},
      {"can_dmi_reset", true, [] { return can_dmi_reset(); }},
      {"can_dmi_read_capture_buffer_count", false,
       [&] { return can_dmi_read_capture_buffer_count(&word); }},
      {"can_dmi_read_capture_buffer_array", false,
       [&] { return can_dmi_read_capture_buffer_array(samples, 2); }},
  };
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgCapture msgs;
    g_sleep_resets = 0;
    // A single abort is enough even for can_dmi_reset: its command write fails, so no poll follows
    // and only one message appears.
    sim_can::abort_next_sdo(0x06090030, 1, transfers_of(48));
    EXPECT_EQ(c.call(), ERR_CAN_SDO_DMI_ERROR);
    std::string expected = std::string(c.write ? "can_sdo_write2" : "can_sdo_read2") +
                           " called by " + c.name +
                           ": err=ERR_CAN_SDO_DMI_ERROR, result=0, abortcode=06090030\n";
    // The write wrapper stamps its messages with the time.
    std::string text = msgs.text();
    // Only write messages are stripped, so a time stamp on a read message would fail the
    // comparison.
    if (c.write)
      text = std::regex_replace(text, stamp, "", std::regex_constants::format_first_only);
    EXPECT_EQ(text, expected);
    // The sleep timer is restarted exactly once, even though the transfer was aborted.
    EXPECT_EQ(g_sleep_resets, 1);
  }
}

TEST_F(CanDmi, ResetPollsTheBusyFlagEvery50Milliseconds) {
  // Each poll comes after a 50 ms pause, so elapsed time is reads times 50. Nine busy polls still
  // succeed on the tenth at 500 ms; ten busy polls fail at the same 500 ms, with no further pause
  // after the last one.
  struct {
    int busy_polls;
    err_code_t result;
    int reads;
    std::int64_t elapsed_ms;
  } cases[] = {
      {0, NO_ERROR, 1, 50},
      {9, NO_ERROR, 10, 500},
      {10, ERR_HW_FAIL, 10, 500},
      {-1, ERR_HW_FAIL, 10, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy_polls);
    // A node added afresh for each case lets the reset and busy-read counts below be absolute
    // numbers.
    sim_can::add_dmi();
    // The error bit is raised first, so finding it clear after a successful reset shows that the
    // node really was reset.
    sim_can::dmi_set_error(true);
    sim_can::dmi_script_reset(c.busy_polls);
    sim_can::clear_logs();
    g_yields = 0;
    MsgCapture msgs;
    std::int64_t start = now_ms();
    EXPECT_EQ(can_dmi_reset(), c.result);
    EXPECT_EQ(now_ms() - start, c.elapsed_ms);
    EXPECT_EQ(sim_can::dmi_resets(), 1);
    EXPECT_EQ(sim_can::dmi_busy_reads(), c.reads);
    EXPECT_EQ(g_yields, c.reads);
    auto log = sim_can::sdo_log();
    // One command plus the polls. Every case reads at least once, so log[1] exists.
    ASSERT_EQ(log.size(), 1u + c.reads);
    EXPECT_EQ(log[0].index, 0x2100);
    EXPECT_EQ(log[0].bytes, (std::vector<std::uint8_t>{0x00, 0x80}));
    EXPECT_EQ(log[1].index, 0x2000);
    EXPECT_EQ(log[1].byte_count, 1);
    if (c.result == NO_ERROR) {
      EXPECT_EQ(msgs.text(), "");
      EXPECT_EQ(sim_can::dmi_status() & 1u, 0u);
    } else {
      EXPECT_TRUE(std::regex_match(
          msgs.text(),
          std::regex(
              R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d can_dmi_reset: not ready after 10 iterations\n)")))
          << msgs.text();
    }
  }
}

TEST_F(CanDmi, ResetStopsAtTheFirstFailure) {
  MsgCapture msgs;
  // The host gives up before the third pause.
  sim_can::dmi_script_reset(-1);
  // Two checks pass and the third gives up, hence two busy reads and no message.
  g_abort_after = 2;
  EXPECT_EQ(can_dmi_reset(), ERR_TALLSHIP_ABORTED);
  EXPECT_EQ(sim_can::dmi_busy_reads(), 2);
  EXPECT_EQ(msgs.take(), "");

  // A failed poll ends the reset with its code.
  g_abort_after = -1;
  sim_can::add_dmi();
  sim_can::dmi_script_reset(3);
  // The abort is limited to object 0x2000, so the reset command to 0x2100 goes through and the
  // first poll is the transfer that fails.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, transfers_of(48, 0x2000));
  EXPECT_EQ(can_dmi_reset(), ERR_CAN_SDO_DMI_ERROR);
  EXPECT_EQ(sim_can::dmi_busy_reads(), 0);

  // A refused command is not followed by any poll.
  sim_can::clear_logs();
  // The bridge call itself times out here instead of the node aborting, so the result is
  // ERR_CAN_TIMEOUT and not the DMI code. The failed attempt still counts as one log entry.
  sim_can::fail_next(sim_can::call::sdo_write, CAN_RESULT_TIMEOUT);
  EXPECT_EQ(can_dmi_reset(), ERR_CAN_TIMEOUT);
  EXPECT_EQ(sim_can::sdo_log().size(), 1u);
}

TEST_F(CanDmi, CaptureSamplesArriveInHostOrder) {
  // Values that change when their bytes are reversed: 1 left unswapped on a little-endian host
  // would read as 16777216, and INT32_MIN as 128.
  sim_can::dmi_set_capture({1, INT32_MIN, -2});
  EXPECT_EQ(sim_can::value(48, 0x2002, 4),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}));
  std::uint32_t count = 0;
  ASSERT_EQ(can_dmi_read_capture_buffer_count(&count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  std::int32_t samples[3] = {};
  // Drops the count read from the log, leaving just the array read: 3 samples of 4 bytes, 12 in
  // one transfer.
  sim_can::clear_logs();
  ASSERT_EQ(can_dmi_read_capture_buffer_array(samples, count), NO_ERROR);
  EXPECT_EQ(samples[0], 1);
  EXPECT_EQ(samples[1], INT32_MIN);
  EXPECT_EQ(samples[2], -2);
  auto log = sim_can::sdo_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].index, 0x2002);
  EXPECT_EQ(log[0].sub, 4);
  EXPECT_EQ(log[0].byte_count, 12);
}

TEST_F(CanDmi, CaptureReadsAtMost16384SamplesAndNothingForNone) {
  std::vector<std::int32_t> full(CAN_DMI_CAPTURE_MAX);
  // Runs from -8000 to 8383 without repeats, so a shifted or swapped sample is noticed.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::int32_t>(i) - 8000;
  sim_can::dmi_set_capture(full);
  // One element more than the limit, holding 99, reveals a write past the samples asked for.
  std::vector<std::int32_t> out(CAN_DMI_CAPTURE_MAX + 1, 99);
  sim_can::clear_logs();
  ASSERT_EQ(can_dmi_read_capture_buffer_array(out.data(), CAN_DMI_CAPTURE_MAX), NO_ERROR);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), out.begin()));
  EXPECT_EQ(out.back(), 99);
  EXPECT_EQ(sim_can::sdo_log().size(), 1u);

  MsgCapture msgs;
  // Cleared once for all four calls below; the final check that the log is empty shows that none
  // of them reached the bus.
  sim_can::clear_logs();
  EXPECT_EQ(can_dmi_read_capture_buffer_array(out.data(), CAN_DMI_CAPTURE_MAX + 1),
            ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.take(),
            "can_dmi_read_capture_buffer_array: 16385 samples asked for, at most 16384 are read "
            "at once\n");
  EXPECT_EQ(can_dmi_read_capture_buffer_array(out.data(), 0), NO_ERROR);
  // A null buffer is accepted as long as nothing is to be stored; with a count of 1 it is refused.
  EXPECT_EQ(can_dmi_read_capture_buffer_array(nullptr, 0), NO_ERROR);
  EXPECT_EQ(can_dmi_read_capture_buffer_array(nullptr, 1), ERR_INVALID_PARAM);
  EXPECT_TRUE(sim_can::sdo_log().empty());
}

}  // namespace
