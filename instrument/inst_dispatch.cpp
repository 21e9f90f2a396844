#include "instrument/inst_dispatch.h"

#include <cstdint>

#include "calibration/sys_info.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/tarn.h"

namespace {

// The mismatch report of one named identity value: the headline, then both names, the
// record's first.
err_code_t name_mismatch(const char* headline, const sys_enum_table_t& table, int record,
                         int board) {
  msg_callback("%s", headline);
  msg_callback("Cal file says %s, instrument EEPROM says %s\n", sys_enum_name(table, record),
               sys_enum_name(table, board));
  return ERR_SB_INST_CONFIG;
}

err_code_t number_mismatch(const char* headline, int record, int board) {
  msg_callback("%s", headline);
  msg_callback("Cal file says %d, instrument EEPROM says %d\n", record, board);
  return ERR_SB_INST_CONFIG;
}

}  // namespace

err_code_t inst_check_eeprom(sys_info_t* sip, int compare) {
  if (sip->instrBdType == BD_CAN || sip->instrBdType == BD_NOTNEEDED) return NO_ERROR;
  // The Tarn board keeps only its board type; nothing is adopted from it.
  if (sip->instrBdType == BD_TARN) {
    std::uint8_t boardType = 0;
    err_code_t err = tarn_read_board_info(sip, &boardType, nullptr, nullptr);
    if (err != NO_ERROR) return err;
    if (compare && boardType != sip->instrBdType) {
      return name_mismatch("Instrument board type mismatch\n", instr_bd_type_table,
                           sip->instrBdType, boardType);
    }
    return NO_ERROR;
  }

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
    sip->sysType = static_cast<SYS_TYPE>(systemType);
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
  if (sip->buildDate != static_cast<std::int16_t>(buildDate)) {
    return number_mismatch("System date mismatch\n", sip->buildDate, buildDate);
  }
  return NO_ERROR;
}
