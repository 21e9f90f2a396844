#include "instrument/board/jw_lorr_commands.h"

#include <atomic>

#include "calibration/sys_info.h"
#include "instrument/board/jw_lorr_commands_testing.h"

// The command exchange with the board is not here yet. Until it is, a board whose link is
// closed answers as the link layer does for a closed port (the send fails), and an open link
// is refused with ERR_NOT_IMPLEMENTED rather than answered with made-up data.

namespace {

std::atomic<jw_byte_cmd_fn> av_mode_double{nullptr};
std::atomic<jw_byte_cmd_fn> wand_mode2_double{nullptr};

err_code_t board_exchange(const sys_info_t* sip) {
  if (sip->jwLink.port == SIO_CLOSED) return ERR_JW_SEND_FAILED;
  return ERR_NOT_IMPLEMENTED;
}

}  // namespace

void jw_lorr_set_av_mode_double(jw_byte_cmd_fn fn) { av_mode_double.store(fn); }
void jw_lorr_set_wand_mode2_double(jw_byte_cmd_fn fn) { wand_mode2_double.store(fn); }

err_code_t jw_av_mode(sys_info_t* sip, std::uint8_t* mode) {
  if (jw_byte_cmd_fn fn = av_mode_double.load()) return fn(sip, mode);
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType != BD_LORR && sip->instrBdType != BD_HESK) return 0;
  return board_exchange(sip);
}

err_code_t jw_read_wandMode2(sys_info_t* sip, std::uint8_t* out) {
  if (jw_byte_cmd_fn fn = wand_mode2_double.load()) return fn(sip, out);
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType != BD_LORR || !sip->ringSpot) return 0;
  return board_exchange(sip);
}
