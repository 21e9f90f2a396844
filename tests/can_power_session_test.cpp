// A host powers CAN instruments on and off the way the instrument dispatcher does: the
// calibration file read first (it holds the bridge's MAC address, and power-off frees the CAN
// record), device control running, then power-on against the simulated bridge and nodes of the
// system family: the bridge found on the network, forced to its configuration, cleared of
// errors, the family started, ramps, wave monitor, sync rate, power check, turret and zoom, and
// the bridge hooked into the device table and the event machinery; power-off takes it all
// down again. Everything runs in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "acquisition/acq_test_fixture.h"
#include "acquisition/frame_acquisition.h"
#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_power.h"
#include "instrument/can/sleep_mode.h"
#include "instrument/ramps/wave_monitor.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_instr.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "sim/canbridge/sim_profiles.h"
#include "sim/serial/wave_monitor.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"
#include "tests/support/lorr_ramp_workstation.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

namespace {

using Texts = std::vector<std::string>;

constexpr std::uint16_t kConfigIndex = 0x2010;  // the bridge's configuration word, sub 2
constexpr std::uint8_t kConfigSub = 2;
constexpr std::uint16_t kSyncGenIndex = 0x2030;
constexpr std::uint16_t kDigitalOutIndex = 0x6200;

// Drops the time stamps, so a transcript compares as text.
std::string plain(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "$1");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct ForgetPaths {
  ForgetPaths() { u_paths_reset_for_test(); }
  ~ForgetPaths() { u_paths_reset_for_test(); }
};

// One workstation: its configuration and ramps folders, device control running, the bus of
// a system family on the simulated network. The bridge takes two seconds to restart, as a real
// one does, so a power-on that does not wait for it is caught.
class CanPowerSession : public VirtualTimeTest {
 protected:
  TempDir cfg;
  TempDir ramps;
  ScopedEnv config_dir{"QS_CONFIG_DIR", cfg.path().string()};
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", ramps.path().string()};
  ScopedEnv serial_dir{"QS_SERIAL_DIR", cfg.path().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", cfg.path().string()};
  ScopedEnv no_keep{"KEEP_RAMPS_LOADED_IN_INSTR", nullptr};
  ForgetPaths forget;
  sys_info_t* si = &sysInfo[0];
  sim_can::profile_t profile = sim_can::hx310p_profile();

  void SetUp() override {
    sb_set_defaults(si);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    sleep_mode_stop_thread();
    EXPECT_EQ(can_agc_close(), NO_ERROR);
    if (sim_can::connected()) {
      if (si->canInfo == nullptr) can_info_alloc(si);
      MsgCapture quiet;
      can_inst_off(si);
    }
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    EXPECT_EQ(sim_can::violations(), Texts{});
    wm_comm_close(&si->wmHandle);
    sb_set_defaults(si);
    sim_can::reset();
  }

  // The family's bus on the network, the bridge restarting in 2 s after a reset.
  void bring_up() {
    sim_can::bring_up(profile);
    sim_can::set_restart_ms(2000);
  }

  // The calibration file of the system, read as the host reads it: the MAC address of the
  // profile's bridge, then the lines given.
  void calibrate(const std::string& system, const std::string& more = "") {
    const std::string text = system + "\nMacAddress 00 50 C2 4E 21 07\nUnit 2\n" + more;
    const std::string path = cfg.write("inst.0", text).string();
    MsgCapture quiet;
    ASSERT_EQ(sb_readCal(0, path.c_str()), NO_ERROR) << quiet.text();
    ASSERT_NE(si->canInfo, nullptr);
    si->sysReady = 1;
    // No camera mode runs here: the diffuser disks take their rate from the record.
    si->diffDiskRate = 120.0f;
  }
  void calibrate_hx310p(const std::string& more = "") {
    calibrate("hx310p 21 10 5555\nVersion gige 4 can\nCamera Type e2v7899\nTurret 2 6\nZoom 2",
              more);
  }

  std::int64_t now_ms() const { return plat_monotonic_ns() / 1000000; }

  // The bridge calls of the log from the first of `which` on, or all of them.
  static Texts bridge_calls() {
    Texts out;
    for (const sim_can::call_entry& c : sim_can::calls()) {
      switch (c.which) {
        case sim_can::call::enumerate_bridges:
        case sim_can::call::connect:
        case sim_can::call::disconnect:
        case sim_can::call::get_firmware_version:
        case sim_can::call::get_bridge_configuration:
        case sim_can::call::set_bridge_configuration:
        case sim_can::call::get_last_bridge_error:
        case sim_can::call::reset_bridge:
        case sim_can::call::register_events:
        case sim_can::call::unregister_pdos:
          out.push_back(c.text + " = " + std::to_string(c.result));
          break;
        default:
          break;
      }
    }
    return out;
  }
  static std::vector<std::uint16_t> config_writes() {
    std::vector<std::uint16_t> out;
    for (const sim_can::sdo_entry& t : sim_can::sdo_log()) {
      if (t.node == 127 && t.index == kConfigIndex && t.sub == kConfigSub && t.write &&
          t.bytes.size() == 2) {
        out.push_back(static_cast<std::uint16_t>(t.bytes[0] | t.bytes[1] << 8));
      }
    }
    return out;
  }
  static int writes_of(std::uint8_t node, std::uint16_t index) {
    int n = 0;
    for (const sim_can::sdo_entry& t : sim_can::sdo_log()) {
      n += t.node == node && t.index == index && t.write;
    }
    return n;
  }
  static std::uint16_t config_word() { return sim_can::value_u16(127, kConfigIndex, kConfigSub); }
  static void set_config_word(std::uint16_t word) {
    sim_can::set_value(127, kConfigIndex, kConfigSub,
                       {static_cast<std::uint8_t>(word & 0xFF),
                        static_cast<std::uint8_t>(word >> 8)});
  }
};

// ---- On, off, on --------------------------------------------------------------------------

TEST_F(CanPowerSession, Hx310pPowersOnOffAndOnAgain) {
  bring_up();
  calibrate_hx310p();
  si->frameRate = 60.0;
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  const std::string on = plain(msgs.take());
  const std::string folder = ramps.path().string();
  EXPECT_EQ(on, "Found CAN bridge\nMAC address: 00 50 C2 4E 21 07\nIP  address: 192.168.10.31\n"
                "Bridge firmware version: major = 7, minor = 6\n"
                "DLL version: major = 1, minor = 0\n"
                "Instrument CAN node status:\n  Ramper           : Yes  \n"
                "  LED              : Yes  \n  Dual Brush Motor : Yes\n  Triple PZT       : Yes\n"
                "Ramp directory: " + folder + "\nCannot access ramp config file \"" + folder +
                "/rampcfg.txt\"\nChecking all files in ramp directory\nNo usable ramp data\n"
                "rr_get_ramp_info: ERR_NO_RAMP_INFO\n"
                "Encoded objective turret\nNum objective turret positions = 6\n"
                "Current objective turret position = UNKNOWN\nMotorized zoom changer\n"
                "Num zoom changer positions = 5\nInstrument ON\n");
  EXPECT_EQ(bridge_calls(),
            (Texts{"CAN_EnumerateBridges(127) = 1", "CAN_Connect(192.168.10.31) = 1",
                   "CAN_GetFirmwareVersion() = 1", "CAN_GetBridgeConfiguration() = 1",
                   "CAN_GetLastBridgeError() = 1", "CAN_RegisterEvents(handler, handler) = 1"}));
  // Instrument on and the 0x2000 bit, set in a word that held neither.
  EXPECT_EQ(config_writes(), std::vector<std::uint16_t>{0x2100});
  EXPECT_EQ(config_word(), 0x2100);
  EXPECT_FLOAT_EQ(sim_can::value_f32(127, kSyncGenIndex, 0), 60.0f);
  EXPECT_EQ(si->pifocMode, 2);  // a PZT, no PIFOC
  EXPECT_EQ(si->nodePresent[CAN_PRESENT_TRIPLE_PZT], 1);
  // The light at 25 percent of its range, and that level taken as the one before.
  EXPECT_EQ(si->llc[0].prevLevel, si->llc[0].level);
  EXPECT_EQ(si->llc[0].level, 49151);  // 100 percent is the range's low end
  EXPECT_EQ(si->rampMux, 0);

  // The bridge in the device table with the record: a PDO of a node wakes a host that waits.
  ASSERT_TRUE(dev_is_device(CAN_DEV_HANDLE));
  const Texts none;
  const std::vector<std::uint32_t> cobs = sim_can::registered_cob_ids();
  ASSERT_FALSE(cobs.empty());
  EXPECT_TRUE(sim_can::events_registered());
  sim_can::send_pdo(cobs.front(), {1, 0, 0, 0, 0, 0, 0, 0});
  sim_can::wait_delivered();
  dev_info_t fired{};
  EXPECT_EQ(dev_data_read(DEV_CAN, &fired, 1), DEV_CAN);
  EXPECT_EQ(fired.handle, static_cast<std::intptr_t>(CAN_DEV_HANDLE));
  EXPECT_EQ(fired.record, si);
  while (can_events_pending(si)) {
    can_node_event_t e{};
    if (!can_events_take_node_event(&e)) break;
  }

  sim_can::clear_logs();
  const std::int64_t off_start = now_ms();
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
  EXPECT_EQ(plain(msgs.take()), "Instrument OFF\n");
  EXPECT_GE(now_ms() - off_start, 100);  // the E2V camera's outputs settle
  EXPECT_EQ(config_writes(), std::vector<std::uint16_t>{0x2000});
  EXPECT_EQ(writes_of(127, kDigitalOutIndex), 1);
  EXPECT_EQ(sim_can::value_u8(127, kDigitalOutIndex, 1), 0);
  EXPECT_EQ(writes_of(sim_can::LED_NODE, 0x2001), 1);  // LED level 0
  EXPECT_EQ(sim_can::value_u16(sim_can::LED_NODE, 0x2001, 0), 0);
  EXPECT_FALSE(dev_is_device(CAN_DEV_HANDLE));
  EXPECT_FALSE(sim_can::events_registered());
  EXPECT_TRUE(sim_can::registered_cob_ids().empty());
  EXPECT_FALSE(sim_can::connected());
  EXPECT_EQ(si->canInfo, nullptr);
  // The handlers and the PDOs dropped, the resources released (the PDOs once more), then
  // the connection.
  EXPECT_EQ(bridge_calls(),
            (Texts{"CAN_RegisterEvents(null, null) = 1", "CAN_UnregisterPDOs() = 1",
                   "CAN_UnregisterPDOs() = 1", "CAN_Disconnect() = 1"}));

  // Without the calibration read again there is no bridge to look for.
  EXPECT_EQ(can_inst_on(si), ERR_HW_FAIL);
  EXPECT_EQ(plain(msgs.take()), "can_inst_on: ERR_HW_FAIL\n");
  calibrate_hx310p();
  sim_can::clear_logs();
  sim_can::brmtr_set_turret(3, true);
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  EXPECT_TRUE(contains(msgs.take(), "Current objective turret position = 3\n"));
  EXPECT_EQ(si->curTurretPos, 3);
  // The bridge kept the word across the disconnect: set again, never added.
  EXPECT_EQ(config_writes(), std::vector<std::uint16_t>{0x2100});
  EXPECT_EQ(config_word(), 0x2100);
  EXPECT_TRUE(dev_is_device(CAN_DEV_HANDLE));
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
}

// A power-on again while on (the dispatcher's reset path) replaces the device entry and finds
// the configuration word already holding the instrument bit.
TEST_F(CanPowerSession, PowerOnAgainWhileOnKeepsOneEntryAndTheWord) {
  bring_up();
  calibrate_hx310p();
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  ASSERT_EQ(can_reset_bridge(si), NO_ERROR);
  u_sleep(2000);
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(config_word(), 0x2100);
  EXPECT_EQ(gl_DevInfo.count, 1);
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
}

// A PIFOC system: its working level comes from the 'b' SWLI ramp of the ramps folder, and
// power-off takes the PIFOC back to 0 and the LED off.
TEST_F(CanPowerSession, Hx3100SetsItsPifocFromTheRampsAndTakesItBackAtPowerOff) {
  profile = sim_can::led_profile();
  bring_up();
  lorr_ramps::write_ramp((ramps.path() / "d20s81c25.b7").string(), lorr_ramps::swli_header());
  calibrate("hx3100 21 10 5555\nVersion gige 4 can\nCamera Type pia640\nPifoc 7");
  ASSERT_NE(si->pifoc, nullptr);
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(si->pifocMode, 1);
  ASSERT_GE(si->nRamps, 1);
  EXPECT_EQ(si->pifoc->bLevel, 27500);
  EXPECT_EQ(sim_can::value_u16(127, 0x2009, 1), 27500);
  EXPECT_TRUE(contains(plain(msgs.take()), "Instrument ON\n"));

  ASSERT_EQ(can_inst_off(si), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(127, 0x2009, 1), 0);
  EXPECT_EQ(sim_can::value_u8(sim_can::LED_NODE, 0x2000, 0), 0);
  EXPECT_EQ(si->canInfo, nullptr);
  lorr_ramps::free_ramps(si);
}

// ---- The configuration word ---------------------------------------------------------------

struct word_case {
  const char* what;
  std::uint16_t before;
  int scanner;  // PifocType of the calibration
  std::uint16_t after;
  const char* message;
};

TEST_F(CanPowerSession, ConfigurationWordBitsAreSetNotAdded) {
  const word_case cases[] = {
      {"instrument bit left from an earlier power-on", 0x0100, 0, 0x2100, nullptr},
      {"both bits already set", 0x2100, 0, 0x2100, nullptr},
      {"other bits kept", 0x0011, 0, 0x2111, nullptr},
      {"PI scanner bit cleared without a scanner", 0x0900, 0, 0x2100,
       "Disabling PI digital scanner triggering mode\n"},
      {"PI scanner bit set with a scanner", 0x0100, 2, 0x2900,
       "Enabling PI digital scanner triggering mode\n"},
  };
  for (const word_case& c : cases) {
    SCOPED_TRACE(c.what);
    profile = sim_can::hx310p_profile(sim_can::PROFILE_BRUSH_MOTOR_PRODUCT, c.scanner);
    bring_up();
    calibrate_hx310p(c.scanner != 0 ? "PifocType " + std::to_string(c.scanner) + "\n" : "");
    set_config_word(c.before);
    MsgCapture msgs;
    ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
    const std::string text = plain(msgs.take());
    EXPECT_EQ(config_word(), c.after);
    EXPECT_EQ(contains(text, "Enabling PI digital scanner triggering mode\n"),
              c.message != nullptr && contains(c.message, "Enabling"));
    EXPECT_EQ(contains(text, "Disabling PI digital scanner triggering mode\n"),
              c.message != nullptr && contains(c.message, "Disabling"));
    ASSERT_EQ(can_inst_off(si), NO_ERROR);
    EXPECT_EQ(config_word(), c.after & ~0x100);
    EXPECT_EQ(sim_can::violations(), Texts{});
  }
}

TEST_F(CanPowerSession, OldFirmwareHasNoConfigurationWord) {
  profile.fw_major = 1;
  profile.fw_minor = 11;
  bring_up();
  calibrate_hx310p();
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
  EXPECT_EQ(config_writes(), std::vector<std::uint16_t>{});
}

// ---- Bridge configuration and errors ------------------------------------------------------

TEST_F(CanPowerSession, BridgeWithAnotherNodeIdOrRateIsReconfiguredAndReconnected) {
  bring_up();
  sim_can::set_configuration({5, 500});
  calibrate_hx310p();
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  const Texts calls = bridge_calls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(Texts(calls.begin(), calls.begin() + 7),
            (Texts{"CAN_EnumerateBridges(127) = 1", "CAN_Connect(192.168.10.31) = 1",
                   "CAN_GetFirmwareVersion() = 1", "CAN_GetBridgeConfiguration() = 1",
                   "CAN_SetBridgeConfiguration(127, 1000) = 1", "CAN_Connect(192.168.10.31) = 1",
                   "CAN_GetLastBridgeError() = 1"}));
  EXPECT_EQ(sim_can::configuration().node, 127);
  EXPECT_EQ(sim_can::configuration().rate, 1000);
  EXPECT_FALSE(sim_can::pending_configuration().has_value());
}

TEST_F(CanPowerSession, BridgeErrorsAreClearedWithAtMostTenResets) {
  struct reset_case {
    int resets_needed;
    err_code_t expected;
  };
  std::int64_t clean_ms = -1;
  for (const reset_case& c : {reset_case{0, NO_ERROR}, reset_case{1, NO_ERROR},
                              reset_case{9, NO_ERROR}, reset_case{10, ERR_CAN_BRIDGE_ERROR}}) {
    SCOPED_TRACE(c.resets_needed);
    bring_up();
    sim_can::set_bridge_error(7, c.resets_needed);
    calibrate_hx310p();
    MsgCapture msgs;
    const std::int64_t start = now_ms();
    ASSERT_EQ(can_inst_on(si), c.expected) << msgs.text();
    const std::int64_t took = now_ms() - start;
    EXPECT_EQ(sim_can::reset_count(), c.resets_needed);
    int asked = 0;
    for (const sim_can::call_entry& e : sim_can::calls()) {
      asked += e.which == sim_can::call::get_last_bridge_error;
    }
    // A bridge that needs all ten is not asked after the tenth.
    EXPECT_EQ(asked, std::min(c.resets_needed + 1, 10));
    const std::string text = plain(msgs.take());
    if (c.expected == NO_ERROR) {
      if (c.resets_needed == 0) clean_ms = took;
      EXPECT_EQ(took - clean_ms, 2000 * c.resets_needed);
      EXPECT_TRUE(contains(text, "Instrument ON\n")) << text;
      ASSERT_EQ(can_inst_off(si), NO_ERROR);
    } else {
      EXPECT_EQ(text.substr(text.find("can_inst_on: Unable")),
                "can_inst_on: Unable to reset bridge with no errors after 10 tries: "
                "CAN_GetLastBridgeError = 7\ncan_inst_on: ERR_CAN_BRIDGE_ERROR\n");
      EXPECT_FALSE(dev_is_device(CAN_DEV_HANDLE));
    }
    EXPECT_EQ(sim_can::violations(), Texts{});
  }
}

// ---- Library failures, one per step -------------------------------------------------------

TEST_F(CanPowerSession, EachLibraryFailureHasItsOwnTextAndCode) {
  struct fail_case {
    const char* what;
    sim_can::call which;
    int result;
    int after;
    bool reconfigure;  // the bridge needs another configuration
    bool bridge_error;  // the bridge needs one reset
    err_code_t expected;
    const char* text;
  };
  const fail_case cases[] = {
      {"enumeration", sim_can::call::enumerate_bridges, -1, 0, false, false,
       ERR_CAN_FINDING_BRIDGE, "find_bridge: CAN_EnumerateBridges failed\n"},
      {"connect", sim_can::call::connect, CAN_RESULT_TIMEOUT, 0, false, false,
       ERR_CAN_FINDING_BRIDGE, "can_inst_on: CAN_Connect canErr = -3\n"},
      {"firmware", sim_can::call::get_firmware_version, CAN_RESULT_TCP_ERROR, 0, false, false,
       ERR_CAN_BRIDGE_ERROR, "can_inst_on: CAN_GetFirmwareVersion canErr = -4\n"},
      {"configuration read", sim_can::call::get_bridge_configuration, CAN_RESULT_ERROR, 0, false,
       false, ERR_CAN_BRIDGE_ERROR, "can_inst_on: CAN_GetBridgeConfiguration canErr = -1\n"},
      {"configuration write", sim_can::call::set_bridge_configuration, CAN_RESULT_ERROR, 0, true,
       false, ERR_CAN_BRIDGE_ERROR, "can_inst_on: CAN_SetBridgeConfiguration canErr = -1\n"},
      {"reconnect after the configuration", sim_can::call::connect, CAN_RESULT_TIMEOUT, 1, true,
       false, ERR_CAN_FINDING_BRIDGE, "can_inst_on: CAN_Connect canErr = -3\n"},
      {"bridge error", sim_can::call::get_last_bridge_error, CAN_RESULT_NOT_CONNECTED, 0, false,
       false, ERR_CAN_BRIDGE_ERROR, "can_inst_on: CAN_GetLastBridgeError canErr = -2\n"},
      {"reset", sim_can::call::reset_bridge, CAN_RESULT_ERROR, 0, false, true, ERR_HW_FAIL,
       "CAN_ResetBridge canErr -1\n"},
      {"reconnect after the reset", sim_can::call::connect, CAN_RESULT_TCP_ERROR, 1, false, true,
       ERR_CAN_FINDING_BRIDGE, "can_inst_on: CAN_Connect canErr = -4\n"},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.what);
    bring_up();
    if (c.reconfigure) sim_can::set_configuration({127, 500});
    if (c.bridge_error) sim_can::set_bridge_error(3, 1);
    sim_can::fail_next(c.which, c.result, 1, c.after);
    calibrate_hx310p();
    MsgCapture msgs;
    EXPECT_EQ(can_inst_on(si), c.expected);
    const std::string text = plain(msgs.take());
    const std::string tail = std::string(c.text) + "can_inst_on: " + err_name(c.expected) + "\n";
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_FALSE(dev_is_device(CAN_DEV_HANDLE));
    EXPECT_EQ(sim_can::violations(), Texts{});
    sim_can::reset();  // what was done stays in place: the next case starts afresh
  }
}

TEST_F(CanPowerSession, AnotherSystemTypeIsRefusedAfterTheBridge) {
  bring_up();
  calibrate_hx310p();
  si->sysType = SYS_LORR;  // not a CAN family
  MsgCapture msgs;
  EXPECT_EQ(can_inst_on(si), ERR_WRONG_SYSTEM_TYPE);
  EXPECT_TRUE(contains(plain(msgs.take()), "can_inst_on: ERR_WRONG_SYSTEM_TYPE\n"));
  EXPECT_TRUE(sim_can::connected());  // left as it was
}

// ---- Power check --------------------------------------------------------------------------

TEST_F(CanPowerSession, APowerFaultEndsPowerOn) {
  bring_up();
  sim_can::pzt_set_faults(sim_can::TRIPLE_PZT_NODE, 0x10);
  calibrate_hx310p();
  MsgCapture msgs;
  EXPECT_EQ(can_inst_on(si), ERR_INST_POWER);
  const std::string text = plain(msgs.take());
  EXPECT_TRUE(contains(text, "Triple PZT node: High voltage supply under-voltage fault\n"
                             "can_inst_on: ERR_INST_POWER\n"))
      << text;
  EXPECT_FALSE(dev_is_device(CAN_DEV_HANDLE));
}

// ---- The ND-wheel family: gain control and sleep thread -----------------------------------

class NdWheelPowerSession : public CanPowerSession {
 protected:
  void SetUp() override {
    CanPowerSession::SetUp();
    profile = sim_can::nd_wheel_profile();
  }
};

TEST_F(NdWheelPowerSession, LorrCanPowersOnWithAllNodesAndOff) {
  bring_up();
  calibrate("lorrcan 21 10 5555\nVersion gige 4 can\nCamera Type pia640", "LLC Target 150\n");
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  const std::string on = plain(msgs.take());
  EXPECT_TRUE(contains(on, "Instrument CAN node status:\n")) << on;
  EXPECT_EQ(on.substr(on.size() - 14), "Instrument ON\n");
  // Both PZT nodes are checked; the large aperture stays selected.
  EXPECT_EQ(si->rampMux, 1);
  EXPECT_EQ(si->largeApActive, 1);
  EXPECT_EQ(si->pztPwr, -1);
  EXPECT_EQ(si->pifocMode, 2);
  EXPECT_TRUE(dev_is_device(CAN_DEV_HANDLE));
  EXPECT_EQ(config_word(), 0x2100);
  // The sleep thread runs; the gain control does not until the host starts it.
  EXPECT_FALSE(can_agc_running());

  ASSERT_EQ(can_inst_off(si), NO_ERROR);
  EXPECT_EQ(plain(msgs.take()), "Instrument OFF\n");
  EXPECT_FALSE(sleep_mode_stop_thread());  // already stopped
  EXPECT_FALSE(can_agc_running());
  EXPECT_EQ(si->canInfo, nullptr);
  EXPECT_FALSE(sim_can::connected());
  EXPECT_EQ(config_word(), 0x2000);

  // On again from a fresh calibration read: the same nodes, the word set once more.
  calibrate("lorrcan 21 10 5555\nVersion gige 4 can\nCamera Type pia640", "LLC Target 150\n");
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(si->rampMux, 1);
  EXPECT_EQ(config_word(), 0x2100);
  EXPECT_TRUE(dev_is_device(CAN_DEV_HANDLE));
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
}

// Live acquisition on the ND-wheel system: the gain control started by the host runs on frames
// of the simulated camera whose bright end is on target, so it only settles, until stopped.
class NdWheelLiveSession : public AcqTest {
 protected:
  ScopedVirtualTime vt;
  TempDir ramps;
  ScopedEnv config_dir{"QS_CONFIG_DIR", dir.path().string()};
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", ramps.path().string()};
  ScopedEnv no_keep{"KEEP_RAMPS_LOADED_IN_INSTR", nullptr};
  ForgetPaths forget;

  void SetUp() override {
    AcqTest::SetUp();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
    g_test_sys_type = SYS_LORRCAN;
    g_test_camera_type = CAM_PIA640;
    write_ini("[QVACQ]\nDEVICES=1\n"
              "[ACQDEVICE1]\nNAME=Grabber\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=1024\n"
              "MAX DISPLAY HEIGHT=768\nGRAB DATA BUFFERS=4\n"
              "[ACQDEVICE1.CAMERA1]\nNAME=Camera\nMODES=1\n"
              "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=live\nDATA RATE=60\nMAX USER WIDTH=64\n"
              "MAX USER HEIGHT=32\nDATA RESOLUTION=8\n");
    MsgCapture quiet;
    ASSERT_EQ(acq_mgrinit(1, nullptr, 0), 0) << quiet.text();
    ASSERT_EQ(pl_acq_setup(si, 1), 0) << quiet.text();
    ASSERT_EQ(si->liveAcqActive, 1);
    for (const char* statement :
         {"+Version gige 4 can", "+MacAddress 00 50 C2 4E 21 07", "+LLC Target 150"}) {
      ASSERT_EQ(sb_readCal(0, statement), NO_ERROR) << statement;
    }
    si->sysType = SYS_LORRCAN;
    si->sysReady = 1;
    si->avFlag = 1;  // not align view
    // Two bright rows 8 counts above the target: inside the control's dead band.
    std::vector<std::uint16_t> samples(64 * 32, 40);
    std::fill(samples.begin(), samples.begin() + 128, std::uint16_t{158});
    sim_acq::set_scene(64, samples);
    sim_can::bring_up(sim_can::nd_wheel_profile());
    sim_can::set_restart_ms(2000);
  }
  void TearDown() override {
    sleep_mode_stop_thread();
    EXPECT_EQ(can_agc_close(), NO_ERROR);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    EXPECT_EQ(sim_can::violations(), Texts{});
    sim_can::reset();
    can_info_free(si);
    AcqTest::TearDown();
  }
};

TEST_F(NdWheelLiveSession, GainControlIsHeldOffDuringPowerOnAndStoppedAtPowerOff) {
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  EXPECT_TRUE(can_agc_running());
  u_sleep(500);
  // Power-on again while it runs: stopped first, started again in its mode at the end.
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  EXPECT_TRUE(can_agc_running());
  EXPECT_EQ(can_agc_get_mode(), 1);
  u_sleep(500);
  const std::int64_t start = plat_monotonic_ns();
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
  // Both threads end at once when asked, well within their 5 s.
  EXPECT_LT(plat_monotonic_ns() - start, 1000000000);
  EXPECT_FALSE(can_agc_running());
  EXPECT_FALSE(sleep_mode_stop_thread());
  EXPECT_TRUE(contains(plain(msgs.take()), "Instrument OFF\n"));
}

TEST_F(NdWheelPowerSession, AFailureAfterTheGainControlWasHeldLeavesItStoppedNotHeld) {
  profile.drop(64);  // the focus and ND wheel is missing
  bring_up();
  calibrate("lorrcan 21 10 5555\nVersion gige 4 can\nCamera Type pia640", "LLC Target 150\n");
  si->liveAcqActive = 1;
  si->avFlag = 1;
  MsgCapture msgs;
  EXPECT_EQ(can_inst_on(si), ERR_CAN_NODE_MISSING);
  EXPECT_TRUE(contains(plain(msgs.take()), "can_inst_on: ERR_CAN_NODE_MISSING\n"));
  EXPECT_FALSE(can_agc_running());
  ASSERT_EQ(can_agc_start(si, 1), NO_ERROR);
  EXPECT_TRUE(can_agc_running());
  EXPECT_EQ(can_agc_close(), NO_ERROR);
}

// ---- The wave monitor of system 30 --------------------------------------------------------

TEST_F(NdWheelPowerSession, Prell30StartsItsWaveMonitorAndBadPixels) {
  WaveMonitorSim wm;
  wm.peer().link_as(cfg.path(), "COM7");
  WmSimState state;
  state.laser = false;
  state.laserSwitchPolls = 1;
  state.flags = WM_FLAG_CALIBRATED | WM_FLAG_MODEL_30;
  state.sysGain = 2.0f;
  wm.set_state(state);
  bring_up();
  calibrate("prell_can 21 10 5555\nVersion gige 4 can\nCamera Type pia640",
            "LLC Target 150\nWmComm COM7\nWmMonOPD 2.5\nCamera Bad [ 10 , 20 ] [ 11 , 20 ]\n");
  si->measSubsample = 1;  // the camera's measurement set-up the bad pixels belong to
  si->measSize[0] = 640;
  si->measSize[1] = 480;
  MsgCapture msgs;
  ASSERT_EQ(can_inst_on(si), NO_ERROR) << msgs.text();
  const std::vector<std::string> commands = wm.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], "MS?");
  EXPECT_EQ(commands[1], "LO=1");
  EXPECT_TRUE(wm.state().laser);
  EXPECT_TRUE(wm.state().opdWritten);
  EXPECT_EQ(si->nCamBadBlocks, 1);
  EXPECT_EQ(wm.violations(), Texts{});
  ASSERT_EQ(can_inst_off(si), NO_ERROR);
}

}  // namespace
