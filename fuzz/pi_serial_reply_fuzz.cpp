// Replies of the serial position instruments come over a serial line: whatever a KVT
// interferometer, a METRONICS readout or a Heidenhain readout sends, the reply parsers must not
// fault or read past the line they are given. The first input byte picks the parser; the rest
// (as long as the reader's line can be) is the line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.h"
#include "motion/position/pi_serial_testing.h"
#include "tests/support/msg_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MsgCapture quiet;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::int32_t value = 0;
      pi_kvt_parse_reply(rest.substr(0, PI_KVT_LINE_MAX), &value);
      break;
    }
    case 1: {
      bool clear = false;
      std::int32_t flags = 0;
      pi_kvt_parse_reply(rest, &flags);
      const std::int32_t status = pi_kvt_status_of(flags, &clear);
      if (status < 0 || status > 7 || clear != (status == 6)) std::abort();
      break;
    }
    case 2: {
      double mm = 0;
      const err_code_t err = pi_metronics_parse_line(rest.substr(0, PI_READOUT_LINE_MAX), &mm);
      if (err != NO_ERROR && err != ERR_POS_INSTR_COMM) std::abort();
      break;
    }
    default:
      pi_heid_parse_line(rest.substr(0, PI_READOUT_LINE_MAX));
      break;
  }
  return 0;
}
