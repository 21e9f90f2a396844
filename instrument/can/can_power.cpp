// CAN instrument power-on and power-off. Divisions: 1. the bridge on the network (find_bridge,
// reset); 2. the power check; 3. power-on, step by step; 4. power-off.
#include "instrument/can/can_power.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "calibration/bad_pixels.h"
#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "instrument/board/light_level.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/can/can_startup.h"
#include "instrument/can/sleep_mode.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/wave_monitor.h"

namespace {

constexpr const char* kOn = "can_inst_on";
constexpr int kEnumerationPasses = 3;
constexpr int kBridgeWaitMs = 2000;  // between passes, after a configuration change or reset
constexpr int kMaxResets = 10;

bool is_can(const sys_info_t* si) { return si != nullptr && si->instrBdType == BD_CAN; }

// The address CAN_Connect takes: the four bytes as the enumeration listed them, in memory order.
std::uint32_t ip_word(const can_info_t* ci) {
  std::uint32_t word = 0;
  std::memcpy(&word, ci->ipAddress, sizeof word);
  return word;
}

// The pause the bridge needs to come back, with the host's yield; then the host may give up.
err_code_t bridge_pause() {
  u_wait_sleep(kBridgeWaitMs);
  return u_wait_check();
}

}  // namespace

// ---- 1. The bridge on the network ----------------------------------------------------------

err_code_t find_bridge(can_info_t* canInfo) {
  if (canInfo == nullptr) return ERR_INVALID_PARAM;
  const std::uint8_t* mac = canInfo->macAddress;
  char macText[6 * 3];
  std::snprintf(macText, sizeof macText, "%2.2X %2.2X %2.2X %2.2X %2.2X %2.2X", mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);
  std::memset(canInfo->ipAddress, 0xFF, sizeof canInfo->ipAddress);

  can_bridge_entry_t table[CAN_BRIDGE_TABLE_SIZE];
  bool found = false;
  for (int pass = 0; pass < kEnumerationPasses && !found; ++pass) {
    if (pass > 0) {
      // The bridge may still be starting: give it time before listing again.
      u_wait_sleep(kBridgeWaitMs);
      if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
    }
    const int n = CAN_EnumerateBridges(table, CAN_BRIDGE_TABLE_SIZE);
    if (n < 0) {
      msg_callback("%s: CAN_EnumerateBridges failed\n", "find_bridge");
      return ERR_CAN_FINDING_BRIDGE;
    }
    if (n == 0) {
      msg_callback("%s: CAN_EnumerateBridges found no CAN bridges\n", "find_bridge");
      return ERR_CAN_FINDING_BRIDGE;
    }
    for (int i = 0; i < n && i < CAN_BRIDGE_TABLE_SIZE; ++i) {
      if (std::memcmp(table[i].macAddress, mac, sizeof table[i].macAddress) == 0) {
        std::memcpy(canInfo->ipAddress, table[i].ipAddress, sizeof canInfo->ipAddress);
        found = true;
        break;
      }
    }
  }
  if (!found) {
    msg_timestamped("CAN bridge with MAC address %s not found on network\n", macText);
    return ERR_CAN_MACADDRESS_ERROR;
  }
  const std::uint8_t* ip = canInfo->ipAddress;
  msg_callback("Found CAN bridge\n");
  msg_callback("MAC address: %s\n", macText);
  msg_callback("IP  address: %d.%d.%d.%d\n", ip[0], ip[1], ip[2], ip[3]);
  return NO_ERROR;
}

err_code_t can_reset_bridge(sys_info_t* /*sysInfo*/) {
  if (int r = CAN_ResetBridge(); r != CAN_RESULT_OK) {
    msg_callback("CAN_ResetBridge canErr %d\n", r);
    return ERR_HW_FAIL;
  }
  return NO_ERROR;
}

// ---- 2. Power check ------------------------------------------------------------------------

err_code_t can_check_inst_power(sys_info_t* sysInfo) {
  if (!is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  std::uint8_t status = 0;
  if (err_code_t err = can_read_bridge_status(sysInfo, &status); err != NO_ERROR) return err;
  // A supply fault of the bridge is a fault of the whole instrument: the PZT flags behind it
  // mean nothing then.
  const char* fault = nullptr;
  if ((status & 0x08) == 0) {
    fault = "Bridge Status: External 12V power fault\n";
  } else if ((status & 0x04) != 0) {
    fault = "Bridge Status: -12V power trip\n";
  } else if ((status & 0x02) != 0) {
    fault = "Bridge Status: +12V power trip\n";
  }
  if (fault != nullptr) {
    msg_callback("%s", fault);
    return ERR_INST_POWER;
  }
  if (sysInfo->nodePresent[CAN_PRESENT_TRIPLE_PZT] == 0 &&
      sysInfo->nodePresent[CAN_PRESENT_LARGE_AP] == 0) {
    return NO_ERROR;
  }
  std::uint8_t flags = 0;
  if (err_code_t err = can_read_pztramp_errchk(sysInfo, &flags); err != NO_ERROR) return err;
  static constexpr struct {
    std::uint8_t bit;
    const char* text;
  } kPztFaults[] = {
      {0x01, "Triple PZT node: Large aperture channel A fault\n"},
      {0x02, "Triple PZT node: Large aperture channel B fault\n"},
      {0x04, "Triple PZT node: Large aperture channel C fault\n"},
      {0x10, "Triple PZT node: High voltage supply under-voltage fault\n"},
      {0x20, "Triple PZT node: High voltage supply over-voltage fault\n"},
      {0x40, "Triple PZT node: VSync lost\n"},
  };
  for (const auto& f : kPztFaults) {
    if ((flags & f.bit) != 0) {
      msg_callback("%s", f.text);
      return ERR_INST_POWER;
    }
  }
  return NO_ERROR;
}

// ---- 3. Power-on ---------------------------------------------------------------------------

namespace {

// Connect to the bridge found; a refused connection means the bridge is not reachable.
err_code_t connect_bridge(const can_info_t* ci) {
  if (int r = CAN_Connect(ip_word(ci)); r != CAN_RESULT_OK) {
    msg_timestamped("%s: CAN_Connect canErr = %d\n", kOn, r);
    return ERR_CAN_FINDING_BRIDGE;
  }
  return NO_ERROR;
}

err_code_t read_versions(can_info_t* ci) {
  if (int r = CAN_GetFirmwareVersion(&ci->fwMajor, &ci->fwMinor); r != CAN_RESULT_OK) {
    msg_timestamped("%s: CAN_GetFirmwareVersion canErr = %d\n", kOn, r);
    return ERR_CAN_BRIDGE_ERROR;
  }
  msg_callback("Bridge firmware version: major = %hu, minor = %hu\n",
               static_cast<unsigned short>(ci->fwMajor), static_cast<unsigned short>(ci->fwMinor));
  // A library without a version record leaves these alone.
  int major = 0, minor = 0;
  can_get_dll_version(&major, &minor);
  msg_callback("DLL version: major = %d, minor = %d\n", major, minor);
  return NO_ERROR;
}

// The bridge must be the bus's node 127 at 1000 kbit/s; another setting takes effect only once
// the bridge has restarted and is connected again.
err_code_t force_configuration(const can_info_t* ci) {
  std::uint8_t node = 0;
  int rate = 0;
  if (int r = CAN_GetBridgeConfiguration(&node, &rate); r != CAN_RESULT_OK) {
    msg_timestamped("%s: CAN_GetBridgeConfiguration canErr = %d\n", kOn, r);
    return ERR_CAN_BRIDGE_ERROR;
  }
  if (node == CAN_BRIDGE_NODE_ID && rate == CAN_BRIDGE_RATE) return NO_ERROR;
  if (int r = CAN_SetBridgeConfiguration(CAN_BRIDGE_NODE_ID, CAN_BRIDGE_RATE); r != CAN_RESULT_OK) {
    msg_timestamped("%s: CAN_SetBridgeConfiguration canErr = %d\n", kOn, r);
    return ERR_CAN_BRIDGE_ERROR;
  }
  if (err_code_t err = bridge_pause(); err != NO_ERROR) return err;
  return connect_bridge(ci);
}

// Resets the bridge until it reports no error, ten times at most; the tenth reset is not
// asked about again, so a bridge that needs all ten counts as failed.
err_code_t clear_bridge_errors(sys_info_t* si) {
  int error = 0;
  for (int i = 0; i < kMaxResets; ++i) {
    if (int r = CAN_GetLastBridgeError(&error); r != CAN_RESULT_OK) {
      msg_timestamped("%s: CAN_GetLastBridgeError canErr = %d\n", kOn, r);
      return ERR_CAN_BRIDGE_ERROR;
    }
    if (error == 0) return NO_ERROR;
    if (err_code_t err = can_reset_bridge(si); err != NO_ERROR) return err;
    if (err_code_t err = bridge_pause(); err != NO_ERROR) return err;
    if (err_code_t err = connect_bridge(si->canInfo); err != NO_ERROR) return err;
  }
  msg_timestamped("%s: Unable to reset bridge with no errors after %d tries: ", kOn, kMaxResets);
  msg_callback("CAN_GetLastBridgeError = %d\n", error);
  return ERR_CAN_BRIDGE_ERROR;
}

// The LED systems started by can_hx3100_hx4100_on (the PI scanner family).
bool hx3100_family(SYS_TYPE type) {
  switch (type) {
    case SYS_OLVEXBRICO:
    case SYS_OLVEXBRLRICO:
    case SYS_HX3100:
    case SYS_HX310S:
    case SYS_HX4100:
    case SYS_HX410S:
      return true;
    default:
      return false;
  }
}

err_code_t start_family(sys_info_t* si) {
  if (hx3100_family(si->sysType)) return can_hx3100_hx4100_on(si);
  switch (si->sysType) {
    case SYS_HX310P:
    case SYS_HX410P:
      return can_hx310P_or_hx410p_on(si);
    case SYS_YBLORRCAN:
    case SYS_HESK_CAN:
      si->useTriplePzt = 0;
      si->useLargeAp = 0;
      [[fallthrough]];
    case SYS_LORRCAN:
    case SYS_HOLLINPH:
    case SYS_JDXCAN:
    case SYS_PRELL_CAN:
      si->largeApActive = 0;
      si->pztPwr = -1;
      return can_lorr_on(si);
    default:
      return ERR_WRONG_SYSTEM_TYPE;
  }
}

err_code_t no_ramps_is_fine(err_code_t err) { return err == ERR_NO_RAMP_INFO ? NO_ERROR : err; }

// The wave monitor of systems 30, 32 and 33, and the camera's bad pixels where the system
// takes them (not 32 and 33).
err_code_t start_wave_monitor_and_pixels(sys_info_t* si) {
  if (err_code_t err = wm_can_start_up(si); err != NO_ERROR) return err;
  if (si->sysType == SYS_YBLORRCAN || si->sysType == SYS_HESK_CAN) return NO_ERROR;
  return gen_cam_ped_filename(si);
}

err_code_t start_pifoc(sys_info_t* si) {
  if (sys_has_pifoc(si)) {
    si->pifocMode = 1;
    return no_ramps_is_fine(can_set_pifoc_offset_from_ramps(si));
  }
  si->pifocMode = sys_has_pzt(si) ? 2 : 0;
  return NO_ERROR;
}

// Each PZT node's supply is checked through its own rampMux; the large aperture's, when
// present, is the one left selected.
err_code_t check_power(sys_info_t* si) {
  if (si->nodePresent[CAN_PRESENT_TRIPLE_PZT] != 0) {
    si->rampMux = 0;
    if (err_code_t err = can_check_inst_power(si); err != NO_ERROR) return err;
  }
  if (si->nodePresent[CAN_PRESENT_LARGE_AP] != 0) {
    si->rampMux = 1;
    if (err_code_t err = can_check_inst_power(si); err != NO_ERROR) return err;
  }
  return NO_ERROR;
}

err_code_t start_turret_and_zoom(sys_info_t* si) {
  if (sys_has_brush_motor(si)) {
    if (err_code_t err = can_get_brmtr_config(si); err != NO_ERROR) return err;
    if (si->turretType != 0) {
      msg_callback(si->turretType == 2 ? "Encoded objective turret\n"
                                       : "Motorized objective turret\n");
      std::uint8_t status = 0, position = 0;
      if (err_code_t err = can_read_turret_status(si, &status); err != NO_ERROR) return err;
      // Bit 7: the turret knows where it is.
      if ((status & 0x80) != 0) {
        if (err_code_t err = can_read_turret(si, &position); err != NO_ERROR) return err;
      }
      si->curTurretPos = position;
      msg_callback("Num objective turret positions = %d\n", static_cast<int>(si->turretPositions));
      if (position != 0) {
        msg_callback("Current objective turret position = %d\n", position);
      } else {
        msg_callback("Current objective turret position = UNKNOWN\n");
      }
    } else {
      msg_callback("Num objective turret positions = %d\n", static_cast<int>(si->turretPositions));
    }
    if (si->zoomType != 0) {
      msg_callback(si->zoomType == 1 ? "Encoded zoom changer\n" : "Motorized zoom changer\n");
      if (si->sysType == SYS_HX3100 || si->sysType == SYS_HX4100) {
        if (err_code_t err = can_read_all_zoom(si, si->canInfo->zoomPos); err != NO_ERROR) {
          return err;
        }
      }
    }
    msg_callback("Num zoom changer positions = %d\n", static_cast<int>(si->zoomPositions));
  }
  if (err_code_t err = ac_set_llc_percent(si, 25.0F, 1); err != NO_ERROR) return err;
  llc_info_t& light = si->llc[si->curLight < SYS_N_LLC ? si->curLight : 0];
  light.prevLevel = light.level;
  return NO_ERROR;
}

// The bridge's configuration word: instrument on (0x100) and 0x2000 set, and the PI digital
// scanner's triggering mode as the system has one. The word is kept by the bridge across
// disconnects and may already hold either bit, so they are set, never added.
err_code_t write_config_word(sys_info_t* si) {
  if (!can_bridge_fw_gt_1_11(si)) return NO_ERROR;
  std::uint16_t word = 0;
  if (err_code_t err = can_bridge_read_config(si, &word); err != NO_ERROR) return err;
  if (sys_has_pi_scanner(si)) {
    word |= CAN_CONFIG_PI_TRIGGER;
    msg_timestamped("Enabling PI digital scanner triggering mode\n");
  } else if ((word & CAN_CONFIG_PI_TRIGGER) != 0) {
    word = static_cast<std::uint16_t>(word & ~CAN_CONFIG_PI_TRIGGER);
    msg_timestamped("Disabling PI digital scanner triggering mode\n");
  }
  word |= CAN_CONFIG_INSTR_ON | CAN_CONFIG_PI_FLAG;
  return can_bridge_write_config(si, word);
}

err_code_t power_on(sys_info_t* si, bool* suspended) {
  can_info_t* ci = si->canInfo;
  if (ci == nullptr) return ERR_HW_FAIL;
  if (dev_is_device(CAN_DEV_HANDLE)) dev_remove_device(CAN_DEV_HANDLE);
  // The gain thread turns the ND wheel over the bus: held off until the nodes are up.
  if (sys_has_can_agc(si)) {
    if (err_code_t err = can_agc_init(); err != NO_ERROR) return err;
    if (err_code_t err = can_agc_suspend(si, 1); err != NO_ERROR) return err;
    *suspended = true;
  }
  if (ci->macAddress[0] == 0xFF) return ERR_CAN_MACADDRESS_ERROR;
  if (err_code_t err = find_bridge(ci); err != NO_ERROR) return err;
  if (err_code_t err = connect_bridge(ci); err != NO_ERROR) return err;
  if (err_code_t err = read_versions(ci); err != NO_ERROR) return err;
  if (err_code_t err = force_configuration(ci); err != NO_ERROR) return err;
  if (err_code_t err = clear_bridge_errors(si); err != NO_ERROR) return err;
  if (err_code_t err = start_family(si); err != NO_ERROR) return err;
  if (err_code_t err = no_ramps_is_fine(rr_get_ramp_info(si)); err != NO_ERROR) return err;
  if (err_code_t err = start_wave_monitor_and_pixels(si); err != NO_ERROR) return err;
  if (err_code_t err = start_pifoc(si); err != NO_ERROR) return err;
  if (err_code_t err = can_write_syncgen(si, si->frameRate); err != NO_ERROR) return err;
  if (err_code_t err = check_power(si); err != NO_ERROR) return err;
  if (err_code_t err = start_turret_and_zoom(si); err != NO_ERROR) return err;
  if (err_code_t err = dev_add_device(DEV_CAN, CAN_DEV_HANDLE, si); err != NO_ERROR) return err;
  if (err_code_t err = can_register_events(si, 1); err != NO_ERROR) return err;
  if (err_code_t err = write_config_word(si); err != NO_ERROR) return err;
  if (sleep_mode_enabled(si)) sleep_mode_start_thread(si);
  if (*suspended) {
    *suspended = false;
    if (err_code_t err = can_agc_suspend(si, 0); err != NO_ERROR) return err;
  }
  msg_timestamped("Instrument ON\n");
  return NO_ERROR;
}

}  // namespace

err_code_t can_inst_on(sys_info_t* sysInfo) {
  if (!is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  bool suspended = false;
  err_code_t err = power_on(sysInfo, &suspended);
  if (err != NO_ERROR) {
    can_agc_stop(sysInfo);
    // A suspension left standing would keep the gain control from ever starting again.
    if (suspended) can_agc_drop_suspension(sysInfo);
    msg_timestamped("%s: %s\n", kOn, err_name(err));
  }
  return err;
}

// ---- 4. Power-off --------------------------------------------------------------------------

err_code_t can_inst_off(sys_info_t* sysInfo) {
  if (!is_can(sysInfo)) return ERR_WRONG_INSTR_BOARD;
  sys_info_t* si = sysInfo;
  if (hx3100_family(si->sysType)) can_write_pifoc_offset(si, 0, 1);
  switch (si->sysType) {
    case SYS_OLVEXBRICO:
    case SYS_OLVEXBRLRICO:
    case SYS_HX3100:
    case SYS_HX310S:
    case SYS_HX310P:
    case SYS_HX4100:
    case SYS_HX410S:
    case SYS_HX410P:
      can_write_llc(si, 0, 0);
      can_write_led_setup(si, 0);
      break;
    case SYS_LORRCAN:
    case SYS_HOLLINPH:
    case SYS_JDXCAN:
    case SYS_PRELL_CAN:
    case SYS_YBLORRCAN:
    case SYS_HESK_CAN:
      sleep_mode_stop_thread();
      can_agc_close();
      can_events_close_ndw_stopped();
      can_set_diffuser_disks(si, 0);
      break;
    default:
      break;
  }
  err_code_t err = NO_ERROR;
  if (can_bridge_fw_gt_1_11(si)) {
    std::uint16_t word = 0;
    err = can_bridge_read_config(si, &word);
    if (err == NO_ERROR) {
      can_bridge_write_config(si, static_cast<std::uint16_t>(word & ~CAN_CONFIG_INSTR_ON));
    }
  }
  if (si->cameraType == CAM_E2V7899) {
    can_bridge_write_digitalout(si, 0);
    u_sleep(100);
  }
  if (dev_is_device(CAN_DEV_HANDLE)) dev_remove_device(CAN_DEV_HANDLE);
  can_register_events(si, 0);
  can_events_free_resources();
  CAN_Disconnect();
  can_info_free(si);
  msg_timestamped("Instrument OFF\n");
  return err;
}
