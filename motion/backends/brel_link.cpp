// BREL serial controller: the line protocol and the port operations of the dispatch table.
#include "motion/backends/brel_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "calibration/sys_info.h"
#include "core/serial_port.h"
#include "motion/backends/brel.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"

// Rows stand in the order of the command numbers, so a number indexes its own row; a row added
// here without its constant at the same place shifts every later code. Row 0 is the answer for
// unknown codes.
const mc_brel_cmd_t mc_brel_cmd_table[MC_BREL_CMD_COUNT] = {
    {"  ", "MC_INVALID_CMD"},
    {"AA", "MC_AXIS_ACCEL_CMD"},
    {"AS", "MC_AXIS_SS_RATE_CMD"},
    {"AR", "MC_AXIS_RATE_CMD"},
    {"MM", "MC_AXIS_MOVE_MODE_CMD"},
    {"FE", "MC_ENABLE_FKEY_CMD"},
    {"FD", "MC_DISABLE_FKEY_CMD"},
    {"JE", "MC_ENABLE_JOYSTICK_CMD"},
    {"JD", "MC_DISABLE_JOYSTICK_CMD"},
    {"PE", "MC_ENABLE_POS_REPORT_CMD"},
    {"PD", "MC_DISABLE_POS_REPORT_CMD"},
    {"MV", "MC_MOVE_AXIS_CMD"},
    {"FH", "MC_FIND_AXIS_HOME_CMD"},
    {"GH", "MC_GO_AXIS_HOME_CMD"},
    {"ST", "MC_STOP_AXIS_CMD"},
    {"RS", "MC_GET_STATUS_CMD"},
    {"RP", "MC_GET_AXES_POS_CMD"},
    {"RR", "MC_GET_REVISION_CMD"},
    {"RE", "MC_GET_ERRNO_CMD"},
    {"JN", "MC_EE_JOY_CMD"},
    {"ZD", "MC_EE_Z_DIV_CMD"},
    {"GA", "MC_EE_GOT_AXIS_CMD"},
    {"GE", "MC_EE_GOT_ENC_CMD"},
    {"HT", "MC_EE_HOME_TYPE_CMD"},
    {"GL", "MC_EE_GOT_LMTS_CMD"},
    {"LD", "MC_EE_LMT_DELAY_CMD"},
    {"LP", "MC_EE_LMT_POL_CMD"},
    {"HD", "MC_EE_HOME_DIR_CMD"},
    {"DV", "MC_EE_DR_VCC_CMD"},
    {"DR", "MC_EE_DR_REV_CMD"},
    {"PR", "MC_EE_PROG_REV_CMD"},
    {"MR", "MC_EE_MAN_REV_CMD"},
    {"DO", "MC_EE_DR_ON_CMD"},
    {"DF", "MC_EE_DR_OFF_CMD"},
    {"DL", "MC_EE_DR_LOW_CMD"},
    {"SC", "MC_EE_STK_CROSS_CMD"},
    {"SK", "MC_EE_STK_K_CMD"},
    {"MS", "MC_EE_MAN_SS_CMD"},
    {"MA", "MC_EE_MAN_ACCEL_CMD"},
    {"PS", "MC_EE_PROG_SS_CMD"},
    {"PA", "MC_EE_PROG_ACCEL_CMD"},
    {"AL", "MC_EE_AVOID_LO_CMD"},
    {"AH", "MC_EE_AVOID_HI_CMD"},
    {"MU", "MC_EE_MULT_CMD"},
    {"PT", "MC_EE_PD_TIME_CMD"},
    {"NM", "MC_EE_NAME_CMD"},
    {"EK", "MC_EE_ENC_RES_CMD"},
    {"SD", "MC_EE_STK_DEAD_CMD"},
    {"ER", "MC_EE_ENC_REV_CMD"},
    {"SA", "MC_EE_STOP_ACCEL_CMD"},
    {"IA", "MC_EE_INIT_AXIS_CMD"},
    {"HL", "MC_EE_HOME_LOC_CMD"},
    {"JZ", "MC_EE_JOY_ZERO_CMD"},
    {"PV", "MC_EE_PROG_RATE_CMD"},
    {"ZR", "MC_EE_Z_RANGE_CMD"},
    {"MC", "MC_MOTION_CHIP_CMD"},
    {"FR", "MC_EE_FINE_RATE_CMD"},
    {"BL", "MC_EE_BACKLASH_CMD"},
    {"FK", "MC_FKEY_CMD"},
    {"RC", "MC_GET_CONFIG_CMD"},
    {"CF", "MC_SET_CONFIG_CMD"},
    {"HS", "MC_AXIS_HOME_STATE_CMD"},
    {"ZH", "MC_Z_AXIS_HOME_CMD"},
    {"SF", "MC_SET_AXIS_CONFIG_CMD"},
    {"GC", "MC_GET_AXIS_CONFIG_CMD"},
    {"AJ", "MC_SET_AXIS_JOY_CMD"},
    {"JL", "MC_SET_LEFT_JOY_CMD"},
    {"AP", "MC_SET_AXIS_POSREP_CMD"},
};

namespace {

constexpr int kAttempts = 5;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

sio_port_t port_of(const mc_info_t* mcp) { return static_cast<sio_port_t>(mcp->handle); }

void set_state(int* mcState, int value) {
  if (mcState != nullptr) *mcState = value;
}

// One line into line: the bytes up to CR or LF, the terminator replaced by NUL.
err_code_t read_line(mc_info_t* mcp, char* line, int* length) {
  std::size_t n = 0;
  for (;;) {
    // One byte per read, so nothing behind the terminator is taken from the port and the next line
    // stays there for the next call.
    char c = 0;
    std::uint32_t got = 0;
    if (sio_read_data(port_of(mcp), &c, 1, &got) != 0 || got != 1) return ERR_MC_RECV_TIMEOUT;
    // CR LF counts as two terminators: the LF left behind reads as an empty line next time.
    if (c == '\r' || c == '\n') break;
    // Tested before the store: 79 bytes are accepted and index 79 stays free for the NUL.
    if (n == MC_BREL_BUF_SIZE - 1) {
      // Longer than the buffer holds: no line of the controller is, so whatever is coming
      // is dropped rather than read on.
      line[n] = '\0';
      sio_clear_buffer(port_of(mcp));
      return ERR_MC_RECV_FAILED;
    }
    line[n++] = c;
  }
  line[n] = '\0';
  *length = static_cast<int>(n);
  return NO_ERROR;
}

// Looks at two bytes whatever the length; a one-byte line still has its NUL as the second.
bool is_code(const char* line, const char* code) { return std::memcmp(line, code, 2) == 0; }

}  // namespace

// "RS " sums to 0x52 + 0x53 + 0x20 = 0xC5; the low six bits are 0x05, plus 0x40 gives 'E'. The
// result lies in 0x40..0x7F, so it can't be taken for CR or LF.
char mc_brel_checksum(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += p[i];
  return static_cast<char>((sum & 0x3F) + 0x40);
}

err_code_t mc_brel_recv(mc_info_t* mcp, char* line, int* length, int mode, char code[3],
                        int* mcState) {
  if (mcp == nullptr || line == nullptr || length == nullptr || code == nullptr) {
    return ERR_INVALID_PARAM;
  }
  for (;;) {
    *length = -1;
    int n = -1;
    if (err_code_t err = read_line(mcp, line, &n); err != NO_ERROR) return err;
    *length = n;
    // Must come before line[n - 1] is read. The input is not emptied here, so an answer behind a
    // stray terminator can still be read.
    if (n == 0) return ERR_MC_RECV_FAILED;
    if (line[n - 1] != mc_brel_checksum(line, static_cast<std::size_t>(n - 1))) {
      return ERR_MC_RECV_FAILED;
    }
    // Tested before the report codes below, so a caller waiting for an RP reply gets it instead of
    // losing it as a position report.
    if (mode == MC_BREL_RECV_REPLY && is_code(line, code)) return NO_ERROR;
    if (mode == MC_BREL_RECV_ACK && line[0] == kAck) return NO_ERROR;
    if (mode == MC_BREL_RECV_ACK && line[0] == kNak) return ERR_MC_NAK;
    const bool estop = is_code(line, "EP");
    const bool reset = is_code(line, "EL");
    const bool report = is_code(line, "RP") || is_code(line, "RF");
    // The state is set before the mode is looked at, so a stop or reset counts even when its line
    // is then dropped.
    if (estop) set_state(mcState, MC_STATE_ESTOP);
    if (reset) set_state(mcState, MC_STATE_RESET);
    if (estop || reset || report) {
      if (mode == MC_BREL_RECV_EVENT) {
        code[0] = line[0];
        code[1] = line[1];
        code[2] = '\0';
        return NO_ERROR;
      }
      continue;  // lost while a command waits; the state change above is kept
    }
    // A valid line that fits neither the wait nor the controller's own codes, such as an
    // acknowledgement in reply mode. What follows it is dropped too, so the next exchange starts
    // on an empty input.
    sio_clear_buffer(port_of(mcp));
    return ERR_MC_RECV_FAILED;
  }
}

err_code_t mc_brel_send(mc_info_t* mcp, char* text, int* mcState) {
  if (mcp == nullptr || text == nullptr) return ERR_INVALID_PARAM;
  // The bound keeps an unterminated buffer from being read past its end: it yields 80 and is
  // refused.
  const std::size_t n = strnlen(text, MC_BREL_BUF_SIZE);
  if (n > MC_BREL_MAX_TEXT) return ERR_INVALID_PARAM;
  // For "RS " n is 3: 'E' replaces the NUL at index 3, LF goes to index 4 and the frame has 5
  // bytes.
  text[n] = mc_brel_checksum(text, n);
  text[n + 1] = '\n';
  const auto frame = static_cast<std::uint32_t>(n + 2);
  char line[MC_BREL_BUF_SIZE];
  // Not used in acknowledgement mode, but mc_brel_recv refuses a null code.
  char code[3] = {};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint32_t written = 0;
    sio_send_data(port_of(mcp), text, frame, &written);
    if (written < frame) return ERR_MC_SEND_FAILED;
    int length = -1;
    err_code_t err = mc_brel_recv(mcp, line, &length, MC_BREL_RECV_ACK, code, mcState);
    // Only a refusal leads to another write. After a time-out or a garbled answer the command may
    // have been carried out already, so that error goes straight to the caller.
    if (err != ERR_MC_NAK) return err;
  }
  return ERR_MC_RECV_FAILED;
}

const char* mc_brel_cmd_name(const char* code) {
  if (code != nullptr) {
    // Starts behind row 0, whose name is the fallback.
    for (int i = 1; i < MC_BREL_CMD_COUNT; ++i) {
      if (std::strncmp(code, mc_brel_cmd_table[i].code, 2) == 0) return mc_brel_cmd_table[i].name;
    }
  }
  return mc_brel_cmd_table[MC_INVALID_CMD].name;
}

err_code_t mc_brel_format(char* text, const char* format, ...) {
  if (text == nullptr || format == nullptr) return ERR_INVALID_PARAM;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, MC_BREL_BUF_SIZE, format, args);
  va_end(args);
  // vsnprintf returns the length of the whole text. 79 characters would fit the buffer but leave
  // no room for the checksum and LF, so they are refused as well.
  if (n < 0 || static_cast<std::size_t>(n) > MC_BREL_MAX_TEXT) {
    text[0] = '\0';
    return ERR_INVALID_PARAM;
  }
  return NO_ERROR;
}

// ---- port operations of the dispatch table ----

err_code_t mc_open_comm_brel(sys_info_t* sip, const char* port, std::uint8_t, std::uint8_t) {
  mc_info_t* mcp = sip != nullptr ? sip->motionCtrlInfo : nullptr;
  if (mcp == nullptr || mcp->controller_type != MC_CONTROLLER_BREL) return ERR_MC_WRONG_MC;
  // Closed before the new open, so a failed open also leaves the record without a port.
  if (mcp->handle != SIO_CLOSED) {
    sio_port_t old = port_of(mcp);
    sio_close(&old);
    mcp->handle = SIO_CLOSED;
  }
  sio_port_t p = SIO_CLOSED;
  err_code_t err = sio_open(port, &p);
  if (err == NO_ERROR) err = sio_init_xonxoff(p, nullptr);
  if (err == NO_ERROR) {
    mcp->handle = p;
    return NO_ERROR;
  }
  msg_callback("mc_open_comm_brel() error opening %s err=%d\n", port != nullptr ? port : "",
               static_cast<int>(err));
  // Closes a port that was opened but could not be configured. The caller gets ERR_MC_COMM either
  // way; the cause is in the message.
  if (err != ERR_CANT_OPEN_SERIAL && p != SIO_CLOSED) sio_close(&p);
  mcp->handle = SIO_CLOSED;
  return ERR_MC_COMM;
}

err_code_t mc_close_comm_brel(sys_info_t*, mc_info_t* mcp) {
  if (mcp == nullptr || mcp->controller_type != MC_CONTROLLER_BREL) return ERR_MC_WRONG_MC;
  if (mcp->handle == SIO_CLOSED) return NO_ERROR;
  sio_port_t p = port_of(mcp);
  err_code_t err = sio_close(&p);
  // Forgotten even when the close fails, so a second call does not close the same port again.
  mcp->handle = SIO_CLOSED;
  return err;
}

err_code_t mc_flush_comm_brel(mc_info_t* mcp) {
  // A null record or a closed port is no error, just nothing to flush.
  if (mcp != nullptr && mcp->handle != SIO_CLOSED) sio_clear_buffer(port_of(mcp));
  return NO_ERROR;
}
