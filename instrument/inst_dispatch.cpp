/*
 * Routes power-on, power-off and power check to the routine that fits the record's board type and,
 * for LORR boards, its system type, through rows of function pointers. Power-on continues into the
 * configuration check, which looks up the frame grabber's accepted cameras, applies minimum board
 * software versions and may write a custom camera setup to the board. Only when both steps succeed
 * is instrOn set, and power-off does nothing while it is clear. Reset and the EEPROM identity
 * check do not use the rows: they branch on the board type themselves. The state lives in the
 * caller's sys_info_t; the tables here are constant.
 */
#include "instrument/inst_dispatch.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/power_brant_lorr.h"
#include "instrument/board/power_hesk_vant_tarn.h"
#include "instrument/board/tarn.h"
#include "instrument/can/can_power.h"
#include "instrument/inst_dispatch_testing.h"

namespace {

// The mismatch report of one named identity value: the headline, then both names, the
// record's first.
err_code_t name_mismatch(const char* headline, const sys_enum_table_t& table, int record,
                         int board) {
  // The headline goes through "%s" so that a percent sign in it would print as text instead of
  // being read as a format.
  msg_callback("%s", headline);
  msg_callback("Cal file says %s, instrument EEPROM says %s\n", sys_enum_name(table, record),
               sys_enum_name(table, board));
  // The code is the same for whichever value differs, so callers return this result directly and
  // the printed lines alone tell which one it was.
  return ERR_SB_INST_CONFIG;
}

// The counterpart for values without a name table. Both arguments are already int here, as "%d"
// needs.
err_code_t number_mismatch(const char* headline, int record, int board) {
  msg_callback("%s", headline);
  msg_callback("Cal file says %d, instrument EEPROM says %d\n", record, board);
  return ERR_SB_INST_CONFIG;
}

// The power routines of one board kind. LORR boards have three kinds, chosen by system type.
struct inst_board_routines_t {
  err_code_t (*on)(sys_info_t*, bool tolerant);
  err_code_t (*off)(sys_info_t*);
  // The flags are the union of what the boards take: LORR uses all three, PRELL only atten_check,
  // BRANT and Tarn only recover, and HESK, VANT and CAN none.
  err_code_t (*check_power)(sys_info_t*, bool large_ap, bool atten_check, bool recover);
};

// Adapters from each routine's own arguments to the table's.
err_code_t on_brant(sys_info_t* s, bool) { return brant_inst_on(s); }
err_code_t on_lorr(sys_info_t* s, bool) { return lorr_inst_on(s); }
err_code_t on_prell(sys_info_t* s, bool) { return prell_inst_on(s); }
err_code_t on_tarn(sys_info_t* s, bool tolerant) { return tarn_inst_on(s, tolerant); }
err_code_t on_hesk(sys_info_t* s, bool) { return hesk_inst_on(s); }
err_code_t on_vant(sys_info_t* s, bool) { return vant_inst_on(s); }
err_code_t on_can(sys_info_t* s, bool) { return can_inst_on(s); }
// Succeeds so that inst_on still goes on to the configuration check and sets instrOn for a board
// that needs no power sequence.
err_code_t on_nothing(sys_info_t*, bool) { return NO_ERROR; }
err_code_t off_nothing(sys_info_t*) { return NO_ERROR; }

err_code_t check_brant(sys_info_t* s, bool, bool, bool recover) {
  return brant_ps_test(s, recover);
}
err_code_t check_lorr(sys_info_t* s, bool large_ap, bool atten_check, bool recover) {
  return lorr_ps_test(s, large_ap, atten_check, recover);
}
err_code_t check_prell(sys_info_t* s, bool, bool atten_check, bool) {
  return prell_ps_test(s, atten_check);
}
err_code_t check_tarn(sys_info_t* s, bool, bool, bool recover) {
  return tarn_check_faults(s, recover);
}
err_code_t check_hesk(sys_info_t* s, bool, bool, bool) { return hesk_ps_test(s); }
err_code_t check_vant(sys_info_t* s, bool, bool, bool) { return vant_ps_test(s); }
// The CAN power check has no recovery step: the recover flag stops here.
err_code_t check_can(sys_info_t* s, bool, bool, bool) { return can_check_inst_power(s); }
err_code_t check_nothing(sys_info_t*, bool, bool, bool) { return NO_ERROR; }

// The power-off routines stand in the rows without an adapter because they already take the record
// alone.
constexpr inst_board_routines_t brant_routines{on_brant, brant_inst_off, check_brant};
constexpr inst_board_routines_t lorr_routines{on_lorr, lorr_inst_off, check_lorr};
constexpr inst_board_routines_t prell_routines{on_prell, prell_inst_off, check_prell};
// YbLorr: a PRELL power-on, a LORR power-off and power check.
constexpr inst_board_routines_t yblorr_routines{on_prell, lorr_inst_off, check_lorr};
constexpr inst_board_routines_t tarn_routines{on_tarn, tarn_inst_off, check_tarn};
constexpr inst_board_routines_t hesk_routines{on_hesk, hesk_inst_off, check_hesk};
constexpr inst_board_routines_t vant_routines{on_vant, vant_inst_off, check_vant};
constexpr inst_board_routines_t can_routines{on_can, can_inst_off, check_can};
// A real row rather than null: NOTNEEDED succeeds at each step, while a null row makes the entry
// points return ERR_WRONG_INSTR_BOARD.
constexpr inst_board_routines_t no_routines{on_nothing, off_nothing, check_nothing};

// The routines of the record's board; null for a board type without them.
const inst_board_routines_t* board_routines(const sys_info_t* sip) {
  // The board type may be a byte adopted from an EEPROM that matches no enumerator, such as 10. It
  // then falls to the default, so callers must test for null before using the row.
  switch (sip->instrBdType) {
    case BD_BRANT: return &brant_routines;
    case BD_LORR:
      // The system type counts only on LORR boards. A system type other than these two gets the
      // plain LORR row.
      if (sip->sysType == SYS_PRELL) return &prell_routines;
      if (sip->sysType == SYS_YBLORR) return &yblorr_routines;
      return &lorr_routines;
    case BD_TARN: return &tarn_routines;
    case BD_HESK: return &hesk_routines;
    case BD_VANT: return &vant_routines;
    case BD_CAN: return &can_routines;
    case BD_NOTNEEDED: return &no_routines;
    default: return nullptr;
  }
}

// Cameras each frame grabber accepts. The first group (the analogue grabbers) adds the board
// software rules for cameras 7, 8 and 12; None and TKB are not checked.
constexpr int analogue_cameras[] = {CAM_XC77CE,  CAM_P62505, CAM_CID2220,  CAM_VIDICON,
                                    CAM_EEV1715A, CAM_TM6705, CAM_XC7500,  CAM_XC7500S,
                                    CAM_SMD4M15, CAM_CID2250, CAM_CUSTOM,  CAM_TM6710,
                                    CAM_SIM200,  CAM_BASLER,  CAM_SU320,   CAM_IMPERXVGA};
// CUSTOM is missing from this group alone, so a CUSTOM camera on FireWire is refused as
// incompatible.
constexpr int firewire_cameras[] = {CAM_DGFLY640, CAM_DGFLY1024, CAM_A311F,
                                    CAM_A312F,    CAM_DGFLY6200, CAM_SCA640};
constexpr int cameralink_cameras[] = {CAM_CUSTOM,     CAM_TM6710,     CAM_BASLER, CAM_IMPERXVGA,
                                      CAM_ADIMEC1000, CAM_TM6740,     CAM_ADIMEC4050,
                                      CAM_ADIMEC4150, CAM_E2V7899,    CAM_A504K};
constexpr int flashbus_cameras[] = {CAM_CUSTOM};
constexpr int gige_cameras[] = {CAM_CUSTOM, CAM_PIA640, CAM_PIA1000, CAM_SCA640G};
constexpr int x64lvds_cameras[] = {CAM_CUSTOM, CAM_SU320};

struct inst_grabber_row_t {
  FG_TYPE grabber;
  // A view of one of the constant arrays above, which differ in length; they have static storage,
  // so the view stays valid.
  std::span<const int> cameras;
  bool analogue;  // the board software rules apply
};

// Keep one row per grabber, since check_camera stops at the first match. A new grabber needs a row
// here before its cameras are checked.
constexpr inst_grabber_row_t grabber_rows[] = {
    {FG_MATROX, analogue_cameras, true},       {FG_PULSAR, analogue_cameras, true},
    {FG_GENESIS, analogue_cameras, true},      {FG_CORONA, analogue_cameras, true},
    {FG_BANDIT, analogue_cameras, true},       {FG_PC2VISION, analogue_cameras, true},
    {FG_FIREWIRE, firewire_cameras, false},    {FG_CAMERALINK, cameralink_cameras, false},
    {FG_FLASHBUS, flashbus_cameras, false},    {FG_GIGE, gige_cameras, false},
    {FG_X64LVDS, x64lvds_cameras, false},
};

err_code_t incompatible(const sys_info_t* sip) {
  msg_callback("%s frame grabber is incompatible with camera type %s\n",
               sys_enum_name(fg_type_table, sip->fgType),
               sys_enum_name(camera_type_table, sip->cameraType));
  return ERR_SB_INST_CONFIG;
}

// The board software a camera of the analogue group needs: BRANT and LORR boards only.
err_code_t check_board_software(const sys_info_t* sip) {
  // The lowest versions accepted, with the minimum itself passing: XC7500 on a BRANT board fails
  // at version 6 (6 < 7) and passes at 7.
  int brant_min = 0;
  int lorr_min = 0;
  const char* name = nullptr;
  if (sip->cameraType == CAM_XC7500 || sip->cameraType == CAM_XC7500S) {
    brant_min = 7;
    lorr_min = 6;
    // Both XC7500 and XC7500S are reported under this one name.
    name = "XC7500";
  } else if (sip->cameraType == CAM_CUSTOM) {
    brant_min = 13;
    lorr_min = 8;
    name = "CUSTOM";
  } else {
    return NO_ERROR;
  }
  if (sip->instrBdType == BD_BRANT && sip->boardSwVersion < brant_min) {
    msg_callback("BRANT instr software version %d is incompatible with camera type %s.\n",
                 sip->boardSwVersion, name);
    return ERR_SB_INST_CONFIG;
  }
  if (sip->instrBdType == BD_LORR && sip->boardSwVersion < lorr_min) {
    msg_callback("LORR instr software version %d is incompatible with camera type %s.\n",
                 sip->boardSwVersion, name);
    return ERR_SB_INST_CONFIG;
  }
  return NO_ERROR;
}

// The order matters: camera list first, then board software, then the write, so a board whose
// software is too old is not sent the custom configuration.
err_code_t check_camera(sys_info_t* sip) {
  for (const inst_grabber_row_t& row : grabber_rows) {
    if (row.grabber != sip->fgType) continue;
    if (std::find(row.cameras.begin(), row.cameras.end(), sip->cameraType) == row.cameras.end()) {
      return incompatible(sip);
    }
    // The digital groups end here: CUSTOM on CameraLink passes without a software check and
    // without a write to the board.
    if (!row.analogue) return NO_ERROR;
    err_code_t err = check_board_software(sip);
    if (err != NO_ERROR) return err;
    // A failed write becomes the result of the check. On a HESK or Tarn board it gives
    // ERR_WRONG_INSTR_BOARD, so a CUSTOM camera on an analogue grabber cannot pass there.
    return sip->cameraType == CAM_CUSTOM ? jw_write_customCamConfig(sip) : NO_ERROR;
  }
  return NO_ERROR;  // None, TKB and grabbers of no row are not checked
}

}  // namespace

err_code_t inst_check_config(sys_info_t* sip) {
  // Tested before the grabber table because a grabber without a row, such as None, would let an
  // unknown camera through.
  if (sip->cameraType == CAM_UNKNOWN) {
    msg_callback("Unknown camera type\n");
    return ERR_SB_INST_CONFIG;
  }
  err_code_t err = check_camera(sip);
  if (err != NO_ERROR) return err;
  // This relies on the light types being consecutive: 0 and 6 fail, 1 to 5 pass. A custom camera
  // configuration may already have been written to the board when this fails.
  if (sip->lightType < LIGHT_HENE || sip->lightType > LIGHT_LED) {
    msg_callback("Unknown light type\n");
    return ERR_SB_INST_CONFIG;
  }
  const bool slow_camera = sip->cameraType == CAM_VIDICON || sip->cameraType == CAM_INFRACAMA ||
                           sip->cameraType == CAM_CID2250;
  if (sip->instrBdType == BD_TARN ||
      (slow_camera && (sip->instrBdType == BD_BRANT || sip->instrBdType == BD_LORR ||
                       sip->instrBdType == BD_HESK))) {
    // The flag is only ever set here. Once it is 1, a later check with another camera or board
    // leaves it at 1.
    sip->noIntensAvg = 1;
  }
  return NO_ERROR;
}

err_code_t inst_on(sys_info_t* sip, bool tolerant) {
  const inst_board_routines_t* routines = board_routines(sip);
  if (routines == nullptr) return ERR_WRONG_INSTR_BOARD;
  // An error returns before the configuration check and before this function touches instrOn.
  err_code_t err = routines->on(sip, tolerant);
  if (err != NO_ERROR) return err;
  err = inst_check_config(sip);
  if (err != NO_ERROR) return err;
  sip->instrOn = 1;
  return NO_ERROR;
}

err_code_t inst_off(sys_info_t* sip) {
  // Makes a repeated power-off harmless: the second call finds the flag clear and sends nothing.
  if (!sip->instrOn) return NO_ERROR;
  const inst_board_routines_t* routines = board_routines(sip);
  // An unsupported board type gives an error but does not return early, so the flag below is still
  // cleared.
  err_code_t err = routines != nullptr ? routines->off(sip) : ERR_WRONG_INSTR_BOARD;
  sip->instrOn = 0;
  return err;
}

// Does not look at instrOn, so the check also runs on an instrument that has not been switched on
// through inst_on.
err_code_t inst_check_power(sys_info_t* sip, bool large_ap, bool atten_check, bool recover) {
  const inst_board_routines_t* routines = board_routines(sip);
  if (routines == nullptr) return ERR_WRONG_INSTR_BOARD;
  return routines->check_power(sip, large_ap, atten_check, recover);
}

err_code_t inst_reset(sys_info_t* sip) {
  if (sip->instrBdType == BD_NOTNEEDED) return NO_ERROR;
  if (sip->instrBdType == BD_CAN) {
    // A bridge that refuses the reset ends the call here, without the wait or the power-on.
    err_code_t err = can_reset_bridge(sip);
    if (err != NO_ERROR) return err;
    // The argument is in milliseconds, so the caller is blocked for 6 seconds while the bridge
    // restarts.
    u_sleep(6000);
    // Calls the CAN routine directly, not inst_on, so the configuration check is not repeated and
    // this function leaves instrOn as it was.
    return can_inst_on(sip);
  }
  // ur_initJW refuses a board that is not a JW board with its own line and ERR_JW_COMM, and
  // leaves the link record alone.
  if (jw_is_jw_board(sip) && sip->jwLink.port != SIO_CLOSED) ur_closeJW(&sip->jwLink);
  return ur_initJW(sip);
}

err_code_t inst_check_eeprom(sys_info_t* sip, int compare) {
  if (sip->instrBdType == BD_CAN || sip->instrBdType == BD_NOTNEEDED) return NO_ERROR;
  // The Tarn board keeps only its board type; nothing is adopted from it.
  if (sip->instrBdType == BD_TARN) {
    // The read must succeed even when compare is clear, although the value is then ignored.
    std::uint8_t boardType = 0;
    err_code_t err = tarn_read_board_info(sip, &boardType, nullptr, nullptr);
    if (err != NO_ERROR) return err;
    if (compare && boardType != sip->instrBdType) {
      return name_mismatch("Instrument board type mismatch\n", instr_bd_type_table,
                           sip->instrBdType, boardType);
    }
    return NO_ERROR;
  }

  // The six values are read into locals first, so a read that fails halfway leaves the record
  // unchanged.
  std::uint8_t systemType = 0;
  std::uint8_t cameraType = 0;
  std::uint8_t lightType = 0;
  std::uint8_t boardType = 0;
  std::uint32_t serialNumber = 0;
  std::uint16_t buildDate = 0;
  err_code_t err = jw_read_eeprom_config(sip, &systemType, &cameraType, &lightType, &boardType,
                                         &serialNumber, &buildDate);
  if (err != NO_ERROR) return err;

  if (!compare) {
    // Bytes are stored without a range check. A light type of 6, for example, is adopted here and
    // refused later by inst_check_config.
    sip->sysType = static_cast<SYS_TYPE>(systemType);
    // From here on the dispatch follows the board type that was read, which may differ from the
    // one used to read it.
    sip->instrBdType = static_cast<INSTR_BD_TYPE>(boardType);
    sip->cameraType = static_cast<CAMERA_TYPE>(cameraType);
    sip->lightType = static_cast<LIGHT_TYPE>(lightType);
    sip->serialNumber = serialNumber;
    sip->buildDate = static_cast<std::int16_t>(buildDate);
    return NO_ERROR;
  }

  // Names out of range print as row 0 of their table (sys_enum_name does so).
  if (sip->sysType != systemType) {
    return name_mismatch("System type mismatch\n", sys_type_table, sip->sysType, systemType);
  }
  if (sip->instrBdType != boardType) {
    return name_mismatch("Instrument board type mismatch\n", instr_bd_type_table,
                         sip->instrBdType, boardType);
  }
  if (sip->cameraType != cameraType) {
    return name_mismatch("Camera type mismatch\n", camera_type_table, sip->cameraType,
                         cameraType);
  }
  if (sip->lightType != lightType) {
    return name_mismatch("Light type mismatch\n", light_type_table, sip->lightType, lightType);
  }
  if (sip->serialNumber != serialNumber) {
    return number_mismatch("System serial number mismatch\n", static_cast<int>(sip->serialNumber),
                           static_cast<int>(serialNumber));
  }
  // The record holds a signed 16-bit date and the board an unsigned one. The cast compares equal
  // bit patterns: 65535 from the board matches -1 in the record, which plain integer comparison
  // would call different.
  if (sip->buildDate != static_cast<std::int16_t>(buildDate)) {
    return number_mismatch("System date mismatch\n", sip->buildDate, buildDate);
  }
  return NO_ERROR;
}
