// Instrument-board DMI reader.
#include "motion/position/pi_brelt.h"

#include "calibration/sys_info.h"
#include "instrument/board/jw_lorr_commands.h"
#include "motion/position/pi_dispatch.h"

namespace {

// The LORR board's BRELT commands send nothing and answer 0 on any other board, which would
// hand back a count nobody read.
err_code_t check_board(const sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  return sip->instrBdType == BD_LORR ? NO_ERROR : ERR_WRONG_INSTR_BOARD;
}

}  // namespace

err_code_t pi_brelt_init(sys_info_t* sip, std::int32_t* status) {
  // A null status is refused before any write. After that *status becomes 0 even when the board
  // check or the command fails, so a 0 means nothing unless the return code is NO_ERROR.
  if (status == nullptr) return ERR_INVALID_PARAM;
  *status = PI_BRELT_VALID;
  err_code_t err = check_board(sip);
  if (err != NO_ERROR) return err;
  return jw_brelt_init(sip);
}

err_code_t pi_brelt_pos(sys_info_t* sip, std::int32_t* count, std::int32_t* status) {
  if (count == nullptr || status == nullptr) return ERR_INVALID_PARAM;
  *status = PI_BRELT_VALID;
  err_code_t err = check_board(sip);
  if (err != NO_ERROR) return err;
  std::uint8_t bytes[2] = {};  // valid, flag
  err = jw_brelt_pos(sip, count, bytes);
  if (err != NO_ERROR) return err;
  // A zero valid byte outranks the flag, and only a flag of exactly 1 counts: bytes 0,1 give
  // status 1, 7,1 give 2, and 1,2 give 0. An invalid reading still returns NO_ERROR with the count
  // delivered, so callers must check *status too.
  if (bytes[0] == 0) {
    *status = PI_BRELT_INVALID;
  } else if (bytes[1] == 1) {
    *status = PI_BRELT_FLAGGED;
  }
  return NO_ERROR;
}

err_code_t pi_brelt_reader_init(sys_info_t* sip, std::uint8_t, std::int32_t* status) {
  return pi_brelt_init(sip, status);
}

err_code_t pi_brelt_reader_read(sys_info_t* sip, double, pi_reading_t* value,
                                std::int32_t* status) {
  // The air index is ignored; the count goes straight into value->count.
  return pi_brelt_pos(sip, &value->count, status);
}
