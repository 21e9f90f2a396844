#include "instrument/board/jw_ramp_commands.h"

#include <algorithm>

#include "calibration/sys_info.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_protocol.h"

namespace {

// The codes of the two slot commands on each board type; false for a board without them.
bool slot_codes(const sys_info_t* sip, std::uint8_t* request, std::uint8_t* remove) {
  switch (sip->instrBdType) {
    case BD_LORR:
      *request = JW2_RAMP_REQUEST_CMD;
      *remove = JW2_RAMP_DELETE_CMD;
      return true;
    case BD_VANT:
      *request = VANT_RAMP_REQUEST_CMD;
      *remove = VANT_RAMP_DELETE_CMD;
      return true;
    case BD_HESK:
      *request = HESK_RAMP_REQUEST_CMD;
      *remove = HESK_RAMP_DELETE_CMD;
      return true;
    case BD_BRANT:
      *request = JW1_RAMP_REQUEST_CMD;
      *remove = JW1_RAMP_DELETE_CMD;
      return true;
    default:
      return false;
  }
}

}  // namespace

err_code_t jw_ramp_request(sys_info_t* sip, std::uint8_t* list) {
  if (list == nullptr) return ERR_INVALID_PARAM;
  std::fill_n(list, JW_RAMP_SLOT_LIST_SIZE, JW_RAMP_SLOT_EMPTY);
  std::uint8_t code = 0;
  std::uint8_t unused = 0;
  if (!jw_is_jw_board(sip) || !slot_codes(sip, &code, &unused)) return ERR_WRONG_INSTR_BOARD;
  const jw_cmd_t* cmd = jw_cmd_entry(sip->instrBdType, code);
  std::uint8_t buf[JW_FRAME_SIZE] = {};
  buf[0] = cmd->reqLen;
  buf[1] = code;
  int replyLen = 0;
  err_code_t err = ur_writeJW_reply(&sip->jwLink, buf[0], buf, 1, 0, &replyLen);
  if (err != NO_ERROR) return err;
  // The reply is the echoed code, one byte a slot and the checksum: only the slots the board
  // sent are copied, and never more than the list holds.
  const int slots = std::clamp(replyLen - 2, 0, JW_RAMP_SLOT_LIST_SIZE);
  std::copy_n(buf + 1, slots, list);
  return NO_ERROR;
}

err_code_t jw_ramp_delete(sys_info_t* sip, std::uint8_t slot) {
  std::uint8_t unused = 0;
  std::uint8_t code = 0;
  if (!jw_is_jw_board(sip) || !slot_codes(sip, &unused, &code)) return ERR_WRONG_INSTR_BOARD;
  return jw_write_byte(sip, code, slot);
}
