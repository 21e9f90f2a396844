#include "instrument/board/jw_lorr_commands.h"

#include <atomic>

#include "calibration/sys_info.h"
#include "instrument/board/jw_lorr_commands_testing.h"
#include "instrument/board/jw_protocol.h"

namespace {

std::atomic<jw_byte_cmd_fn> av_mode_double{nullptr};
std::atomic<jw_byte_cmd_fn> wand_mode2_double{nullptr};

// A read command without arguments on the record's board: the request length comes from the
// board's table, and the reply's first data byte is the answer.
err_code_t read_byte(sys_info_t* sip, std::uint8_t code, std::uint8_t* out) {
  const jw_cmd_t* cmd = jw_cmd_entry(sip->instrBdType, code);
  if (cmd == nullptr) return ERR_WRONG_INSTR_BOARD;
  std::uint8_t buf[JW_FRAME_SIZE] = {};
  buf[0] = cmd->reqLen;
  buf[1] = code;
  err_code_t err = ur_writeJW(&sip->jwLink, buf[0], buf, 1, 0);
  if (err == 0 && out != nullptr) *out = buf[1];
  return err;
}

// An acknowledged command with one argument byte on the record's board.
err_code_t write_byte(sys_info_t* sip, std::uint8_t code, std::uint8_t value) {
  const jw_cmd_t* cmd = jw_cmd_entry(sip->instrBdType, code);
  if (cmd == nullptr) return ERR_WRONG_INSTR_BOARD;
  std::uint8_t buf[JW_FRAME_SIZE] = {};
  buf[0] = cmd->reqLen;
  buf[1] = code;
  buf[2] = value;
  return ur_writeJW(&sip->jwLink, buf[0], buf, 0, 0);
}

}  // namespace

void jw_lorr_set_av_mode_double(jw_byte_cmd_fn fn) { av_mode_double.store(fn); }
void jw_lorr_set_wand_mode2_double(jw_byte_cmd_fn fn) { wand_mode2_double.store(fn); }

err_code_t jw_av_mode(sys_info_t* sip, std::uint8_t* mode) {
  if (jw_byte_cmd_fn fn = av_mode_double.load()) return fn(sip, mode);
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType == BD_LORR) return read_byte(sip, JW2_WAND_MODE_CMD, mode);
  if (sip->instrBdType == BD_HESK) return read_byte(sip, HESK_WAND_MODE_CMD, mode);
  return 0;
}

err_code_t jw_read_wandMode2(sys_info_t* sip, std::uint8_t* out) {
  if (jw_byte_cmd_fn fn = wand_mode2_double.load()) return fn(sip, out);
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType != BD_LORR || !sip->ringSpot) return 0;
  return read_byte(sip, JW2_WAND_MODE2_CMD, out);
}

err_code_t jw_write_shutterOutput(sys_info_t* sip, std::uint8_t code) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType != BD_HESK) return 0;
  return write_byte(sip, HESK_SHUTTER_OUTPUT_CMD, code);
}

err_code_t jw_write_shutterState(sys_info_t* sip, std::uint8_t state) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType != BD_HESK) return 0;
  return write_byte(sip, HESK_SHUTTER_STATE_CMD, state);
}
