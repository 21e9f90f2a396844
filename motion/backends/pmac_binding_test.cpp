/*
 * Runs the PMAC binding against simulated boards and checks its results, its messages and the
 * exact library calls it makes. Tests add boards, open them through the binding's device functions
 * or through a record's port slots, then compare the simulator's transcript and the board table
 * with what is expected. The entry points and the table are process-wide, so most tests close what
 * they opened, and the last close is expected to unload the library. The final group goes through
 * the dispatch table and the device table, where a board's interrupt has to surface as a motion
 * event carrying the record.
 */
#include "motion/backends/pmac_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/dev_table.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_testing.h"
#include "platform/plat_clock.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

using Strings = std::vector<std::string>;
using PmacBinding = PmacFixture;

// Reads the environment at each call, so the tests build their paths from it before a ScopedEnv
// points QS_LIB_DIR elsewhere.
[[maybe_unused]] std::string lib_dir() { return std::getenv("QS_LIB_DIR"); }

// A wrapper's call with the drain in front of it: one look at the board's output.
Strings drained(std::uint32_t device, const std::string& call) {
  // With no output waiting, the drain is a single PmacReadReady, so a wrapper's call shows up as
  // exactly these two transcript lines.
  return {"PmacReadReady(" + std::to_string(device) + ")", call};
}
// The left side is taken by value, so a shared sequence such as first_open can be extended
// differently in several cases without being changed itself.
Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Undoes the XOR on the low 32 bits of the handle: 0x504D4141 gives device 2.
std::uint32_t record_device(const mc_info_t& m) {
  return static_cast<std::uint32_t>(m.handle) ^ MC_PMAC_HANDLE_KEY;
}

// ---- board names and handles ----

TEST_F(PmacBinding, BoardNameGivesTheDeviceAsAtolReadsIt) {
  // The prefix is optional and its case does not matter. The rest follows atol: leading space and
  // a plus sign are accepted, reading stops at the first non-digit ("pmac3x" is 3), and no digits
  // at all means board 0.
  struct Case {
    const char* name;
    std::uint32_t device;
  } cases[] = {{"PMAC3", 3},  {"pmac3", 3},  {"pmac", 0},   {"2", 2},
               {"pmac3x", 3}, {"Pmac 1", 1}, {"pmac+2", 2}, {"0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name starts from an empty simulator, so the open flag and the violations checked below
    // belong to this name alone.
    sim_pmac::reset();
    sim_pmac::add_board(c.device, 3, 0);
    ASSERT_EQ(mc_open_comm_pmac(&sys, c.name, 1, 1), NO_ERROR);
    EXPECT_EQ(mc.handle, static_cast<std::int64_t>(c.device ^ MC_PMAC_HANDLE_KEY));
    EXPECT_TRUE(sim_pmac::board(c.device).open);
    EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
    EXPECT_EQ(mc.handle, -1);
    EXPECT_EQ(sim_pmac::violations(), Strings{});
  }
}

TEST_F(PmacBinding, HandleOfBoardThreeIsZeroExtended) {
  sim_pmac::add_board(3, 3, 0);
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  // 0x43 XOR 3 is 0x40 in the low byte. The upper half of the field must stay zero, or a
  // comparison with the 32-bit form of the handle would fail.
  EXPECT_EQ(mc.handle, 0x504D4140);
  int device = -1;
  EXPECT_EQ(mc_pmac_get_device(&mc, &device), NO_ERROR);
  EXPECT_EQ(device, 3);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
}

TEST_F(PmacBinding, NegativeOrOversizedBoardNumberIsRefusedBeforeAnythingLoads) {
  // Two names are negative and two do not fit in 32 bits. 4294967299 is 2^32 + 3, so merely
  // cutting it to 32 bits would open board 3 by mistake.
  for (const char* name : {"pmac-1", "pmac99999999999", "-3", "4294967299"}) {
    SCOPED_TRACE(name);
    MsgCapture msgs;
    EXPECT_EQ(mc_open_comm_pmac(&sys, name, 0, 0), ERR_MC_COMM);
    EXPECT_EQ(msgs.text(), std::string("mc_open_comm_pmac() error opening ") + name + " err=242\n");
    EXPECT_EQ(mc.handle, -1);
    EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
    EXPECT_EQ(sim_pmac::transcript(), Strings{});
  }
}

TEST_F(PmacBinding, RecordChecksOfTheDeviceLookup) {
  // The 7 is a marker: a refused lookup must leave the caller's variable as it was, which is
  // checked after the three refusals.
  int device = 7;
  EXPECT_EQ(mc_pmac_get_device(nullptr, &device), ERR_MC_NOT_AVAIL);
  EXPECT_EQ(mc_pmac_get_device(&mc, &device), ERR_MC_NOT_AVAIL);  // closed
  // The handle is planted without an open so that the record does not count as closed and the
  // controller type is what gets it refused.
  mc.handle = 5 ^ MC_PMAC_HANDLE_KEY;
  mc.controller_type = MC_CONTROLLER_BREL;
  EXPECT_EQ(mc_pmac_get_device(&mc, &device), ERR_MC_WRONG_MC);
  EXPECT_EQ(device, 7);
  EXPECT_EQ(mc_open_comm_pmac(&sys, "PMAC5", 0, 0), ERR_MC_WRONG_MC);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), ERR_MC_WRONG_MC);
  // No board stands behind the planted handle, so the closed mark is put back by hand and not
  // through a close.
  mc.handle = -1;
}

// ---- the board table ----

TEST_F(PmacBinding, SameDeviceTwiceOpensOnceAndTheLastCloseFreesTheLibrary) {
  sim_pmac::add_board(1, 2, 4);
  int state = 0;
  ASSERT_EQ(mc_pmac_open_device(1, &state), NO_ERROR);
  // The second open only raises the count; the library's own open is not called again.
  ASSERT_EQ(mc_pmac_open_device(1, &state), NO_ERROR);
  EXPECT_EQ(sim_pmac::board(1).opens, 1);
  EXPECT_EQ(mc_pmac_devices[0].device, 1);
  EXPECT_EQ(mc_pmac_devices[0].count, 2);
  EXPECT_EQ(mc_pmac_devices[0].fw_major, 2);
  EXPECT_EQ(mc_pmac_devices[0].fw_minor, 4);
  EXPECT_EQ(mc_pmac_devices[1].device, -1);

  // This answer is not a failure: the count went from 2 to 1 and the reference is gone. A caller
  // that repeated the close on seeing it would give up somebody else's reference.
  EXPECT_EQ(mc_pmac_close_device(1), ERR_PMAC_DEVICE_STILL_OPEN);
  EXPECT_NE(mc_pmac_entry_points.module, nullptr);
  EXPECT_TRUE(sim_pmac::board(1).open);
  EXPECT_EQ(mc_pmac_close_device(1), NO_ERROR);
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
  EXPECT_EQ(mc_pmac_entry_points.OpenPmacDevice, nullptr);
  EXPECT_EQ(sim_pmac::board(1).closes, 1);
  EXPECT_EQ(mc_pmac_devices[0].device, -1);
  EXPECT_EQ(mc_pmac_devices[0].count, 0);
}

TEST_F(PmacBinding, TableCountsBoardsAndCloseChecksWhatIsOpen) {
  EXPECT_EQ(mc_pmac_close_device(0), NO_ERROR);  // no library: nothing to do
  EXPECT_EQ(sim_pmac::transcript(), Strings{});
  int state = 0;
  for (std::uint32_t d : {0u, 1u, 2u, 3u}) sim_pmac::add_board(d, 1, 9);
  // Three boards fill the table, MC_PMAC_MAX_DEVICES entries. The fourth is refused without being
  // opened, since there would be no entry to count it in.
  for (std::uint32_t d : {0u, 1u, 2u}) ASSERT_EQ(mc_pmac_open_device(d, &state), NO_ERROR);
  EXPECT_EQ(mc_pmac_open_device(3, &state), ERR_PMAC_TOO_MANY_PMAC_BOARDS);
  EXPECT_FALSE(sim_pmac::board(3).open);
  EXPECT_EQ(mc_pmac_close_device(3), ERR_PMAC_DEVICE_NOT_OPENED);
  // Board 1 had one reference and its entry is freed, yet the answer is still-open because boards
  // 0 and 2 remain. The code speaks of the whole table, and NO_ERROR comes only with the close
  // that empties it.
  EXPECT_EQ(mc_pmac_close_device(1), ERR_PMAC_DEVICE_STILL_OPEN);
  // The freed entry takes the next board.
  EXPECT_EQ(mc_pmac_open_device(3, &state), NO_ERROR);
  // Entries are not moved up when one is freed: board 3 lands in slot 1, between boards 0 and 2.
  EXPECT_EQ(mc_pmac_devices[1].device, 3);
  for (std::uint32_t d : {0u, 2u}) EXPECT_EQ(mc_pmac_close_device(d), ERR_PMAC_DEVICE_STILL_OPEN);
  EXPECT_EQ(mc_pmac_close_device(3), NO_ERROR);
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
}

TEST_F(PmacBinding, FailedCloseKeepsTheEntry) {
  sim_pmac::add_board(2, 3, 0);
  int state = 0;
  ASSERT_EQ(mc_pmac_open_device(2, &state), NO_ERROR);
  // The injected failure hits one call only; the second close at the end of the test goes through.
  sim_pmac::inject("ClosePmacDevice", sim_pmac::FAULT_FAIL);
  MsgCapture msgs;
  EXPECT_EQ(mc_pmac_close_device(2), ERR_PMAC_CLOSE_DEVICE);
  EXPECT_EQ(msgs.take(), "Failed to close PMAC Device 2\n");
  // The entry and its count survive a failed close so that it can be tried again. Dropping them
  // first would leave an open board that the table no longer knows.
  EXPECT_EQ(mc_pmac_devices[0].device, 2);
  EXPECT_EQ(mc_pmac_devices[0].count, 1);
  EXPECT_EQ(mc_pmac_close_device(2), NO_ERROR);
}

// The second holder of a board keeps it: the first record's close drops only its own
// reference, forgets its handle, and a retry of that close does nothing.
TEST_F(PmacBinding, CloseThatLeavesTheBoardOpenForgetsTheRecordsHandle) {
  sim_pmac::add_board(3, 3, 0);
  mc_info_t other{};
  init_record(&other);
  sys_info_t other_sys{};
  other_sys.motionCtrlInfo = &other;
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  // The name differs in case but gives the same device, so both records share one table entry.
  ASSERT_EQ(mc_open_comm_pmac(&other_sys, "pmac3", 0, 0), NO_ERROR);
  EXPECT_EQ(mc_pmac_devices[0].count, 2);

  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), ERR_PMAC_DEVICE_STILL_OPEN);
  EXPECT_EQ(mc.handle, -1);
  EXPECT_EQ(mc.event_handle, nullptr);
  // The closed mark is what makes the retry harmless. With the old handle still in place it would
  // take the count from 1 to 0 and close the board under the other record.
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc_pmac_devices[0].count, 1);
  EXPECT_TRUE(sim_pmac::board(3).open);

  EXPECT_EQ(mc_close_comm_pmac(&other_sys, &other), NO_ERROR);
  EXPECT_EQ(other.handle, -1);
  EXPECT_FALSE(sim_pmac::board(3).open);
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
}

TEST_F(PmacBinding, OpeningAnOpenRecordClosesItsBoardFirst) {
  sim_pmac::add_board(1, 3, 0);
  sim_pmac::add_board(2, 3, 0);
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC1", 0, 0), NO_ERROR);
  // A record holds a single handle, so overwriting it without a close would strand board 1's
  // reference and keep the library loaded.
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC2", 0, 0), NO_ERROR);
  EXPECT_FALSE(sim_pmac::board(1).open);
  EXPECT_TRUE(sim_pmac::board(2).open);
  EXPECT_EQ(record_device(mc), 2u);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
}

// ---- loading the library ----

TEST_F(PmacBinding, LibraryLoadFailuresSayWhy) {
  // An empty directory makes the load itself fail (126), while each variant loads but lacks one
  // function (127).
  TempDir empty;
  const std::string no_configure = lib_dir() + "/variants/pmac_no_configure";
  const std::string no_open = lib_dir() + "/variants/pmac_no_open";
  plat_os_version_t nt10{true, 10, 0};
  struct Case {
    const char* what;
    std::string dir;
    const plat_os_version_t* version;
    err_code_t code;
    const char* message;
  } cases[] = {
      {"no file", empty.path().string(), &nt10, ERR_PMAC_NO_DLL,
       "Error: 126 in loading PMAC library PComm32.dll."},
      {"no version", lib_dir(), nullptr, ERR_PMAC_NO_DLL,
       "Error: 126 in loading PMAC library - unable to get OS information."},
      {"no PmacConfigure", no_configure, &nt10, ERR_PMAC_FUNCTION_MAP,
       "Error: 127 in loading PMAC library functions from PComm32.dll."},
      {"no OpenPmacDevice", no_open, &nt10, ERR_PMAC_FUNCTION_MAP,
       "Error: 127 in loading PMAC library functions from PComm32.dll."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv dir("QS_LIB_DIR", c.dir);
    // A null version stands for a failed version query. It ends the load even though this case's
    // directory holds the real library, because the library's name depends on the version.
    plat_os_version_override(c.version);
    MsgCapture msgs;
    int state = 0;
    EXPECT_EQ(mc_pmac_open_device(4, &state), c.code);
    EXPECT_EQ(msgs.text(), c.message);
    EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
    // One missing function voids the whole table, so this pointer must be null even when the
    // lookup that failed was for PmacConfigure.
    EXPECT_EQ(mc_pmac_entry_points.PmacGetVariableLong, nullptr);
    EXPECT_EQ(mc_pmac_devices[0].device, -1);
    // The variant went out of the process again.
    std::string file = c.dir + "/libPComm32.so";
    // RTLD_NOLOAD answers a handle only if the library is already in the process, and that handle
    // adds a reference, hence the dlclose below.
    void* still = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // Checked for the two variants alone, the cases where a library was loaded and then had to be
    // released.
    if (c.code == ERR_PMAC_FUNCTION_MAP) {
      EXPECT_EQ(still, nullptr);
    }
    if (still != nullptr) ::dlclose(still);
    msgs.clear();
    // The port slot answers ERR_MC_COMM whatever the cause; the binding's own code survives only
    // in the err= part of the message. The load message has no line end, so the two texts run
    // together.
    EXPECT_EQ(mc_open_comm_pmac(&sys, "PMAC4", 0, 0), ERR_MC_COMM);
    EXPECT_EQ(msgs.text(), c.message + std::string("mc_open_comm_pmac() error opening PMAC4 err=") +
                               std::to_string(c.code) + "\n");
  }
}

TEST_F(PmacBinding, WindowsNt4LoadsTheOldLibraryName) {
  TempDir only_old;
  // The library is offered under the old name only. The first open therefore has to fail, and the
  // second can succeed only if major version 4 selects that name.
  std::filesystem::create_symlink(lib_dir() + "/libPComm32.so", only_old / "libPMAC.so");
  ScopedEnv dir("QS_LIB_DIR", only_old.path().string());
  sim_pmac::add_board(0, 3, 0);
  int state = 0;
  MsgCapture msgs;
  EXPECT_EQ(mc_pmac_open_device(0, &state), ERR_PMAC_NO_DLL);
  EXPECT_EQ(msgs.take(), "Error: 126 in loading PMAC library PComm32.dll.");
  plat_os_version_t nt4{true, 4, 0};
  plat_os_version_override(&nt4);
  EXPECT_EQ(mc_pmac_open_device(0, &state), NO_ERROR);
  EXPECT_TRUE(sim_pmac::board(0).open);
  EXPECT_EQ(mc_pmac_close_device(0), NO_ERROR);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(PmacBinding, FailedFirstOpenLeavesTheEntryFreeAndReleasesTheLibrary) {
  sim_pmac::add_board(3, 3, 0);
  // The failure is used up by the first open, which lets board 3 open normally further down.
  sim_pmac::inject("OpenPmacDevice", sim_pmac::FAULT_FAIL);
  MsgCapture msgs;
  int state = 0;
  EXPECT_EQ(mc_pmac_open_device(3, &state), ERR_PMAC_OPEN_DEVICE);
  EXPECT_EQ(msgs.take(), "Failed to open PMAC Device 3\n");
  EXPECT_EQ(mc_pmac_devices[0].device, -1);
  // With the table empty, a failed open must also undo the load it caused. Further down board 3 is
  // open when board 6 fails, and there the library has to stay.
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
  // A board that is not there fails the same way through the open slot.
  EXPECT_EQ(mc_open_comm_pmac(&sys, "PMAC6", 0, 0), ERR_MC_COMM);
  EXPECT_EQ(msgs.take(),
            "Failed to open PMAC Device 6\nmc_open_comm_pmac() error opening PMAC6 err=343\n");
  EXPECT_EQ(mc.handle, -1);
  // A board still open keeps the library over another board's failed open.
  ASSERT_EQ(mc_pmac_open_device(3, &state), NO_ERROR);
  EXPECT_EQ(mc_pmac_open_device(6, &state), ERR_PMAC_OPEN_DEVICE);
  EXPECT_NE(mc_pmac_entry_points.module, nullptr);
  EXPECT_EQ(mc_pmac_close_device(3), NO_ERROR);
}

// ---- open and close, call by call ----

struct GoldenCase {
  int fw_major;
  int fw_minor;
  // Put into M1008 before the open when it is not zero. The 3.0 case stores 1, and its expected
  // write to P93 is 1 as well.
  std::int32_t stored;  // M1008
  Strings open;
  Strings close;
};

TEST_F(PmacBinding, OpenAndCloseTalkToTheBoardInOrderForEachFirmware) {
  // The table's part of an open: I64 is cleared, then P1 and P2 are read for the entry's firmware.
  const Strings first_open =
      Strings{"OpenPmacDevice(3)"} + drained(3, "PmacSetVariableLong(3,I,64,0)") +
      drained(3, "PmacGetVariableLong(3,P,1,0)") + drained(3, "PmacGetVariableLong(3,P,2,0)");
  // The record reads P1 and P2 again for itself, so both variables appear twice in an open. P12
  // goes to 0 here and back to 1 on close.
  const Strings versions = drained(3, "PmacGetVariableLong(3,P,1,0)") +
                           drained(3, "PmacGetVariableLong(3,P,2,0)") +
                           drained(3, "PmacSetVariableLong(3,P,12,0)");
  // Arming first ends any earlier arming. The mask is MC_PMAC_INTERRUPT_MASK, and the word event
  // stands in the transcript where the pointer would differ from run to run.
  const Strings arm = {"PmacINTRTerminate(3)", "PmacINTRFireEventInit(3,event,0xDF)"};
  // The terminate here is the second one of a close: the record disarms its event first, and the
  // table disarms the board again just before closing it.
  const Strings last_close = {"PmacINTRTerminate(3)", "ClosePmacDevice(3)"};
  const Strings stand_alone = drained(3, "PmacSetVariableLong(3,P,12,1)");
  const Strings defaults = drained(3, "PmacGetVariableLong(3,M,1008,0)") +
                           drained(3, "PmacSetVariableLong(3,P,93,1)") +
                           drained(3, "PmacSetVariableLong(3,P,87,0)");
  // The cases differ by firmware. 1.9 gets no M writes at all; 2.4 clears M513 and 3.0 clears
  // M813, both set M1002 on open and clear it first on close. Only 3.0 runs the defaults sequence,
  // once in each direction.
  const GoldenCase cases[] = {
      {1, 9, 0, first_open + versions + arm,
       stand_alone + Strings{"PmacINTRTerminate(3)"} + last_close},
      {2, 4, 0,
       first_open + versions + drained(3, "PmacSetVariableLong(3,M,513,0)") +
           drained(3, "PmacSetVariableLong(3,M,1002,1)") + arm,
       drained(3, "PmacSetVariableLong(3,M,1002,0)") + stand_alone +
           Strings{"PmacINTRTerminate(3)"} + last_close},
      {3, 0, 1,
       first_open + defaults + versions + drained(3, "PmacSetVariableLong(3,M,813,0)") +
           drained(3, "PmacSetVariableLong(3,M,1002,1)") + arm,
       drained(3, "PmacSetVariableLong(3,M,1002,0)") + stand_alone +
           Strings{"PmacINTRTerminate(3)"} + defaults + last_close},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.fw_major) + "." + std::to_string(c.fw_minor));
    sim_pmac::reset();
    // The record is renewed along with the simulator, so the firmware numbers checked below cannot
    // be left over from the previous case.
    init_record(&mc);
    sim_pmac::add_board(3, c.fw_major, c.fw_minor);
    if (c.stored != 0) {
      ASSERT_TRUE(sim_pmac::set_long(3, 'M', 1008, c.stored));
    }
    ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
    EXPECT_EQ(sim_pmac::transcript(), c.open);
    EXPECT_EQ(mc.fw_major, c.fw_major);
    EXPECT_EQ(mc.fw_minor, c.fw_minor);
    EXPECT_NE(mc.event_handle, nullptr);
    EXPECT_TRUE(sim_pmac::board(3).armed);
    sim_pmac::clear_transcript();
    EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
    EXPECT_EQ(sim_pmac::transcript(), c.close);
    EXPECT_EQ(mc.event_handle, nullptr);
    EXPECT_EQ(sim_pmac::violations(), Strings{});
  }
}

TEST_F(PmacBinding, RefusedArmingLeavesTheRecordWithoutAnEvent) {
  sim_pmac::add_board(3, 3, 0);
  sim_pmac::inject("PmacINTRFireEventInit", sim_pmac::FAULT_FAIL);
  // The open succeeds without interrupts. A null event_handle is thus a valid state of an open
  // record, and the close has to cope with it.
  EXPECT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  EXPECT_EQ(mc.event_handle, nullptr);
  EXPECT_FALSE(sim_pmac::board(3).armed);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
}

TEST_F(PmacBinding, ArmingPutsBackThePriorityClassTheLibraryChanged) {
  sim_pmac::add_board(3, 3, 0);
  // Below normal is chosen so that a restored class can be told from one merely set to normal.
  plat_priority_class_use_fake(true, PLAT_PRIORITY_BELOW_NORMAL);
  sim_pmac::inject("PmacINTRFireEventInit", sim_pmac::FAULT_CHANGE_PRIORITY);
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  EXPECT_TRUE(sim_pmac::board(3).armed);
  EXPECT_EQ(plat_priority_class_get(), PLAT_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
}

// ---- output, replies and the controller's state ----

TEST_F(PmacBinding, DrainedOutputSetsTheControllerStateLastCharacterWinning) {
  // 0x05 means emergency stop and 0x03 reset, wherever they stand in the text. The second output
  // is written in pieces because a hex escape swallows every hex digit after it, and c, d and e
  // are hex digits.
  struct Case {
    const char* output;
    int state;
  } cases[] = {{"\x05", MC_STATE_ESTOP},
               {"ab\x05"
                "cd\x03"
                "ef",
                MC_STATE_RESET},
               {"\x03\x05", MC_STATE_ESTOP},
               {"ready\r\n", 0}};
  sim_pmac::add_board(3, 3, 0);
  int state = 0;
  ASSERT_EQ(mc_pmac_open_device(3, &state), NO_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    state = 0;
    // The board stays open across the cases, so acknowledgements are counted relative to this
    // value.
    int acks = sim_pmac::board(3).acks;
    sim_pmac::queue_output(3, c.output);
    // Reading any variable drains the output first. The answer 0 is the variable's value, not the
    // fallback of -1.
    EXPECT_EQ(mc_pmac_get_var_long(3, 'P', 27, -1, &state), 0);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(sim_pmac::output_waiting(3), 0u);
    EXPECT_EQ(sim_pmac::board(3).acks, acks + 1);  // one chunk, acknowledged once
  }
  EXPECT_EQ(mc_pmac_close_device(3), NO_ERROR);
}

TEST_F(PmacBinding, OutputLongerThanAChunkIsReadOneCharacterAtATime) {
  sim_pmac::add_board(1, 2, 0);
  int state = 0;
  ASSERT_EQ(mc_pmac_open_device(1, &state), NO_ERROR);
  // 1501 characters make one chunk of 1024 and one of 477. The stop character is the last, so it
  // is found only if the second chunk is read too.
  sim_pmac::queue_output(1, std::string(1500, 'x') + "\x05");
  sim_pmac::clear_transcript();
  mc_pmac_drain_output(1, &state);
  EXPECT_EQ(state, MC_STATE_ESTOP);
  EXPECT_EQ(sim_pmac::board(1).acks, 2);  // two chunks
  Strings t = sim_pmac::transcript();
  // The length passed is 2 because it includes the NUL: one character per call. The write to M113
  // is the acknowledgement, one for each chunk.
  EXPECT_EQ(std::count(t.begin(), t.end(), "PmacGetLineA(1,2)"), 1501);
  EXPECT_EQ(std::count(t.begin(), t.end(), "PmacSetVariableLong(1,M,113,0)"), 2);

  char buffer[8];
  sim_pmac::queue_output(1, "abcdefgh");
  // The count leaves out the NUL, so 5 writes six bytes and 7 is the most this buffer can take.
  // What does not fit stays queued for the next call, and no output gives an empty string.
  mc_pmac_read_unsolicited(1, buffer, 5);
  EXPECT_STREQ(buffer, "abcde");
  mc_pmac_read_unsolicited(1, buffer, 7);
  EXPECT_STREQ(buffer, "fgh");
  mc_pmac_read_unsolicited(1, buffer, 7);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(mc_pmac_close_device(1), NO_ERROR);
}

TEST_F(PmacBinding, OldFirmwareIsNeverAcknowledged) {
  sim_pmac::add_board(3, 1, 9);
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  sim_pmac::queue_output(3, "\x03");
  std::int32_t status = 255;
  // The value read is of no interest; the call is made for its drain, which here writes straight
  // into the record's state.
  mc_pmac_get_var_long(3, 'P', 27, status, &mc.mcState);
  EXPECT_EQ(mc.mcState, MC_STATE_RESET);
  // Firmware 1.9 still has its output scanned, but no acknowledging write may go to the board.
  EXPECT_EQ(sim_pmac::board(3).acks, 0);
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
}

TEST_F(PmacBinding, CommandReplyIsCutScannedAndCopied) {
  sim_pmac::add_board(3, 3, 0);
  int state = 0;
  ASSERT_EQ(mc_pmac_open_device(3, &state), NO_ERROR);
  // The scripted replies are used up in order, one for each command.
  sim_pmac::script_reply(3, std::string(2000, 'r'));
  sim_pmac::script_reply(3, "12\x03");
  sim_pmac::script_reply(3, "\x05");
  char* copy = nullptr;
  EXPECT_EQ(mc_pmac_send_command(3, "#1p", &copy, &state), NO_ERROR);
  ASSERT_NE(copy, nullptr);
  // The copy holds 1024 characters and a NUL after them, so its buffer is one larger than the
  // reply limit.
  EXPECT_EQ(std::string(copy), std::string(1024, 'r'));
  std::free(copy);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mc_pmac_send_command(3, "#2p", &copy, &state), NO_ERROR);
  EXPECT_STREQ(copy, "12\x03");
  std::free(copy);
  EXPECT_EQ(state, MC_STATE_RESET);
  // Without a copy the reply is still fetched and scanned, so the state changes all the same.
  EXPECT_EQ(mc_pmac_send_command(3, "#3p", nullptr, &state), NO_ERROR);
  EXPECT_EQ(state, MC_STATE_ESTOP);
  EXPECT_EQ(sim_pmac::commands(3), (Strings{"#1p", "#2p", "#3p"}));
  Strings t = sim_pmac::transcript();
  EXPECT_EQ(std::count(t.begin(), t.end(), "PmacGetResponseA(3,1024,#1p)"), 1);
  EXPECT_EQ(mc_pmac_close_device(3), NO_ERROR);
}

TEST_F(PmacBinding, FailedReadAnswersTheFallback) {
  sim_pmac::add_board(3, 3, 0);
  int state = 0;
  ASSERT_EQ(mc_pmac_open_device(3, &state), NO_ERROR);
  ASSERT_TRUE(sim_pmac::set_long(3, 'P', 27, 4));
  ASSERT_TRUE(sim_pmac::set_double(3, 'P', 367, 2.5));
  EXPECT_EQ(mc_pmac_get_var_long(3, 'P', 27, 255, &state), 4);
  EXPECT_EQ(mc_pmac_get_var_double(3, 'P', 367, -1, &state), 2.5);
  sim_pmac::inject("PmacGetVariableLong", sim_pmac::FAULT_FAIL);
  sim_pmac::inject("PmacGetVariableDouble", sim_pmac::FAULT_FAIL);
  // The stored value is 4, so 255 can only be the fallback. A caller has to choose a fallback it
  // can tell from real values.
  EXPECT_EQ(mc_pmac_get_var_long(3, 'P', 27, 255, &state), 255);
  EXPECT_EQ(mc_pmac_get_var_double(3, 'P', 367, -1, &state), -1);
  EXPECT_EQ(mc_pmac_set_var_double(3, 'P', 367, 7.25, &state), NO_ERROR);
  EXPECT_EQ(sim_pmac::double_value(3, 'P', 367), 7.25);
  EXPECT_EQ(mc_pmac_close_device(3), NO_ERROR);
}

// ---- flush ----

TEST_F(PmacBinding, FlushGoesToTheRecordsDeviceAndNeedsAnOpenRecord) {
  sim_pmac::add_board(3, 3, 0);
  // Neither a null record nor a closed one is an error. No library is loaded at this point, so the
  // entry point is null and must not be called.
  EXPECT_EQ(mc_flush_comm_pmac(nullptr), NO_ERROR);
  EXPECT_EQ(mc_flush_comm_pmac(&mc), NO_ERROR);
  EXPECT_EQ(sim_pmac::transcript(), Strings{});
  ASSERT_EQ(mc_open_comm_pmac(&sys, "PMAC3", 0, 0), NO_ERROR);
  sim_pmac::clear_transcript();
  EXPECT_EQ(mc_flush_comm_pmac(&mc), NO_ERROR);
  // The flush is the only call: unlike the variable wrappers, it does not drain the output first.
  EXPECT_EQ(sim_pmac::transcript(), Strings{"PmacFlush(3)"});
  EXPECT_EQ(mc_close_comm_pmac(&sys, &mc), NO_ERROR);
}

// ---- through the dispatch table and the device table ----

struct PmacHost : PmacFixture {
  // Lets the timed interrupts below pass on the platform clock. As a member it outlives TearDown,
  // so the closing calls still run under it.
  ScopedVirtualTime virtual_time;
  void SetUp() override {
    PmacFixture::SetUp();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    // The reset comes before the device table is closed, so a test may end with its board still
    // open, as the reopening test does.
    mc_reset_controller(&sys, &mc);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    PmacFixture::TearDown();
  }
};

TEST_F(PmacHost, InterruptWakesTheHostWithTheMotionRecordUntilClosed) {
  sim_pmac::add_board(0, 3, 0);
  // mc_open is given a record without a controller, the same state in which a completed mc_close
  // leaves it.
  mc.controller_type = MC_CONTROLLER_NONE;
  ASSERT_EQ(mc_open(&sys, "PMAC0", 1, 0), NO_ERROR);
  ASSERT_TRUE(dev_is_device(static_cast<std::intptr_t>(mc.handle)));
  std::int64_t start = plat_monotonic_ns();
  // The interrupt is set before the waiting read starts. The read's last argument of 1 makes it
  // wait; the later polls pass 0 and answer at once.
  sim_pmac::fire_interrupt_at(0, start + 2'000'000'000);
  dev_info_t info{};
  EXPECT_EQ(dev_data_read(DEV_ANY, &info, 1), DEV_MOTION);
  EXPECT_EQ(info.record, &mc);
  EXPECT_GE(plat_monotonic_ns() - start, 2'000'000'000);
  EXPECT_EQ(sim_pmac::board(0).interrupts, 1);
  // Read once: the poll reset the event.
  EXPECT_EQ(dev_data_read(DEV_ANY, &info, 0), DEV_NO_EVENT);

  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
  EXPECT_FALSE(sim_pmac::board(0).open);
  EXPECT_FALSE(sim_pmac::fire_interrupt(0));
  sim_pmac::fire_interrupt_at(0, plat_monotonic_ns() + 1'000'000);
  EXPECT_EQ(dev_data_read(DEV_ANY, &info, 0), DEV_NO_EVENT);
  EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
}

TEST_F(PmacHost, ReopeningTakesTheOldBoardOutOfTheDeviceTableFirst) {
  sim_pmac::add_board(0, 3, 0);
  sim_pmac::add_board(1, 3, 0);
  mc.controller_type = MC_CONTROLLER_NONE;
  ASSERT_EQ(mc_open(&sys, "PMAC0", 1, 0), NO_ERROR);
  // Kept because the reopening overwrites the record's handle, which is the key of the board's
  // entry in the device table.
  std::intptr_t old = static_cast<std::intptr_t>(mc.handle);
  ASSERT_TRUE(dev_is_device(old));
  ASSERT_EQ(mc_dispatch_table.open_comm(&sys, "PMAC1", 1, 0), NO_ERROR);
  EXPECT_FALSE(dev_is_device(old));
  EXPECT_FALSE(sim_pmac::board(0).open);
  EXPECT_TRUE(sim_pmac::board(1).armed);
  // The slot was called directly, without mc_open, so the old board has left the device table and
  // the new one was not entered.
  EXPECT_EQ(gl_DevInfo.count, 0);
}

TEST_F(PmacHost, CloseOfASharedBoardIsNotRepeatedOnTheOtherHoldersReference) {
  sim_pmac::add_board(0, 3, 0);
  mc_info_t other{};
  init_record(&other);
  sys_info_t other_sys{};
  other_sys.motionCtrlInfo = &other;
  ASSERT_EQ(mc_open_comm_pmac(&other_sys, "PMAC0", 0, 0), NO_ERROR);
  mc.controller_type = MC_CONTROLLER_NONE;
  ASSERT_EQ(mc_open(&sys, "PMAC0", 1, 0), NO_ERROR);
  // The still-open answer reaches the caller, but the record has finished with the board: its
  // handle is already the closed mark.
  EXPECT_EQ(mc_close(&sys, &mc), ERR_PMAC_DEVICE_STILL_OPEN);
  EXPECT_EQ(mc.handle, -1);
  // The second close completes the record's reset without calling for another release, so the
  // other holder's count stays at 1.
  EXPECT_EQ(mc_close(&sys, &mc), NO_ERROR);
  EXPECT_EQ(mc.controller_type, MC_CONTROLLER_NONE);
  EXPECT_TRUE(sim_pmac::board(0).open);
  EXPECT_EQ(mc_pmac_devices[0].count, 1);
  EXPECT_EQ(mc_close_comm_pmac(&other_sys, &other), NO_ERROR);
  EXPECT_FALSE(sim_pmac::board(0).open);
}

}  // namespace
