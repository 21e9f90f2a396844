// Serial settings texts ("baud,bits,parity,stop") come from the calibration file: any text
// must configure a port without fault. A refused text leaves the port as it was; an accepted
// one sets a line the port can hold, and the same settings written back as text set the same.
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/serial_port.h"
#include "fuzz/fuzz_serial_line.h"

namespace {

bool same_state(const sio_state_t& a, const sio_state_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_line(const termios& a, const termios& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

sio_state_t state_of(sio_port_t port) {
  sio_state_t s{};
  if (sio_get_state(port, &s) != NO_ERROR) std::abort();
  return s;
}

// The settings of a control block as the text that asks for them.
std::string settings_text(const sio_state_t& s) {
  const char* stop = s.StopBits == PLAT_ONESTOPBIT     ? "1"
                     : s.StopBits == PLAT_ONE5STOPBITS ? "1.5"
                                                       : "2";
  return std::to_string(s.BaudRate) + "," + std::to_string(s.ByteSize) + "," +
         std::to_string(s.Parity) + "," + stop;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  msg_callback = msg_none;
  fuzz_serial_install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text ends at its first NUL, as a C text does.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));

  sio_port_t port = fuzz_serial_open("");
  // Start from settings no accepted text leaves as they are, so a partial change shows.
  if (sio_init(port, "300,5,1,2", 1) != NO_ERROR) std::abort();
  const sio_state_t before = state_of(port);
  const termios line_before = fuzz_serial_line().tio;

  const err_code_t err = sio_init(port, text.c_str(), 0);
  const sio_state_t after = state_of(port);
  if (err != NO_ERROR) {
    if (err != ERR_INVALID_PARAM && err != ERR_PARAM_OUT_OF_RANGE) std::abort();
    if (!same_state(before, after) || !same_line(line_before, fuzz_serial_line().tio)) {
      std::abort();
    }
  } else {
    if (after.ByteSize < 5 || after.ByteSize > 8 || after.Parity > PLAT_EVENPARITY ||
        after.StopBits > PLAT_TWOSTOPBITS || after.fParity != (after.Parity != PLAT_NOPARITY)) {
      std::abort();
    }
    const termios line_after = fuzz_serial_line().tio;
    if (sio_init(port, "300,5,1,2", 1) != NO_ERROR) std::abort();
    if (sio_init(port, settings_text(after).c_str(), 0) != NO_ERROR) std::abort();
    if (!same_state(after, state_of(port)) || !same_line(line_after, fuzz_serial_line().tio)) {
      std::abort();
    }
  }
  if (sio_close(&port) != NO_ERROR) std::abort();
  return 0;
}
