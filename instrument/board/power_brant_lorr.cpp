// Power-on and power-off of the BRANT, LORR and PRELL instruments.
//
//   1. The opening every JW-board power-on shares, and the time-stamp lines.
#include "instrument/board/power_brant_lorr.h"

#include <cstdint>
#include <ctime>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/board_errors.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/inst_dispatch.h"

namespace {

// "<what> at <seconds> <calendar text>", the calendar text ending in its own new line.
void print_time_stamp(const char* what) {
  const std::int64_t now = u_time_now(nullptr);
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  char text[64] = "\n";
  if (localtime_r(&t, &local) != nullptr) {
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &local);
  }
  msg_callback("%s at %d %s", what, static_cast<int>(now), text);
}

}  // namespace

// ---- 1. Opening and time stamps --------------------------------------------------------------

err_code_t jw_power_on_open(sys_info_t* si) {
  // A link left open by an earlier power-on is closed first, so the board starts from a freshly
  // opened port with nothing stale in its input.
  if (si->jwLink.port != SIO_CLOSED) {
    if (err_code_t err = ur_closeJW(&si->jwLink); err != NO_ERROR) return err;
  }
  if (err_code_t err = ur_initJW(si); err != NO_ERROR) return err;
  if (err_code_t err = ur_clear_buffer(&si->jwLink); err != NO_ERROR) return err;

  std::uint8_t sysErr = 0;
  if (err_code_t err = jw_read_sysErr(si, &sysErr); err != NO_ERROR) return err;
  if (sysErr != 0) return jw_board_error(sysErr, si->instrBdType, 1);

  if (err_code_t err = inst_check_eeprom(si, 1); err != NO_ERROR) return err;
  std::uint8_t version = 0;
  if (err_code_t err = jw_read_swVersion(si, &version); err != NO_ERROR) return err;
  si->boardSwVersion = version;
  return NO_ERROR;
}

void inst_print_on_time() { print_time_stamp("Instrument on"); }

void inst_print_off_time() { print_time_stamp("Instrument off"); }
