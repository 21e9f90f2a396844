// JW board link layer.
//
//   1. Command tables and board tests
//   2. Opening and closing the link
//   3. The reader
//   4. The writer and command names

#include "instrument/board/jw_protocol.h"

#include <cstring>

#include "calibration/sys_info.h"
#include "core/dev_table.h"

// ---- 1. Command tables and board tests ----

namespace {

#define JW_CMD_ROW(code, name, req, reply) {code, #name, req, reply},
constexpr jw_cmd_t k_brant[] = {JW_BRANT_COMMANDS(JW_CMD_ROW)};
constexpr jw_cmd_t k_lorr[] = {JW_LORR_COMMANDS(JW_CMD_ROW)};
constexpr jw_cmd_t k_hesk[] = {JW_HESK_COMMANDS(JW_CMD_ROW)};
constexpr jw_cmd_t k_vant[] = {JW_VANT_COMMANDS(JW_CMD_ROW)};
#undef JW_CMD_ROW

// The tables are looked up by code, so each row must sit at the index of its code.
template <std::size_t N>
constexpr bool indexed_by_code(const jw_cmd_t (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].code != i) return false;
  }
  return true;
}
static_assert(indexed_by_code(k_brant) && std::size(k_brant) == 59);
static_assert(indexed_by_code(k_lorr) && std::size(k_lorr) == 63);
static_assert(indexed_by_code(k_hesk) && std::size(k_hesk) == 43);
static_assert(indexed_by_code(k_vant) && std::size(k_vant) == 42);

// The first-byte wait of a reply; the board may take this long to act on a command.
constexpr int FIRST_BYTE_TIMEOUT_S = 10;
// Frames the reader looks at for one reply: the expected one behind two others at most.
constexpr int READ_ATTEMPTS = 3;
constexpr int WRITE_TRIES = 3;

bool is_unsolicited(INSTR_BD_TYPE board, std::uint8_t code, bool awaited) {
  if (board == BD_BRANT) return code == JW_MSG_9B || code == JW_MSG_9C;
  if (code == JW_MSG_87 || code == JW_MSG_9B || code == JW_MSG_9D) return true;
  return awaited && (code == JW_MSG_81 || code == JW_MSG_8B);
}

}  // namespace

const jw_cmd_table_t jw_brant_cmds = {k_brant, static_cast<int>(std::size(k_brant))};
const jw_cmd_table_t jw_lorr_cmds = {k_lorr, static_cast<int>(std::size(k_lorr))};
const jw_cmd_table_t jw_hesk_cmds = {k_hesk, static_cast<int>(std::size(k_hesk))};
const jw_cmd_table_t jw_vant_cmds = {k_vant, static_cast<int>(std::size(k_vant))};

const jw_cmd_table_t* jw_cmd_table(int instrBdType) {
  switch (instrBdType) {
    case BD_BRANT:
      return &jw_brant_cmds;
    case BD_LORR:
      return &jw_lorr_cmds;
    case BD_HESK:
      return &jw_hesk_cmds;
    case BD_VANT:
      return &jw_vant_cmds;
    default:
      return nullptr;
  }
}

const jw_cmd_t* jw_cmd_entry(int instrBdType, int code) {
  const jw_cmd_table_t* table = jw_cmd_table(instrBdType);
  if (table == nullptr || code < 0 || code >= table->count) return nullptr;
  if (instrBdType == BD_HESK && code == 0) return nullptr;
  return &table->cmds[code];
}

bool jw_is_jw_board(const sys_info_t* sip) {
  return sip != nullptr && jw_cmd_table(sip->instrBdType) != nullptr;
}

sys_info_t* jw_owner_of(sio_port_t port) {
  // A closed link holds no port, so the closed value has no owner.
  if (port == SIO_CLOSED) return nullptr;
  for (sys_info_t& s : sysInfo) {
    if (s.jwLink.port == port) return &s;
  }
  return nullptr;
}

std::uint8_t ur_checksum(const std::uint8_t* bytes, int count) {
  unsigned sum = 0;
  for (int i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum);
}

// ---- 2. Opening and closing the link ----

err_code_t ur_initJW(sys_info_t* sip) {
  const char* name = sip != nullptr && sip->instrComm != nullptr ? sip->instrComm : "(null)";
  err_code_t err = NO_ERROR;
  sio_port_t port = SIO_CLOSED;
  if (!jw_is_jw_board(sip)) {
    err = ERR_WRONG_INSTR_BOARD;
  } else if (sip->instrComm == nullptr || *sip->instrComm == '\0') {
    err = ERR_CANT_OPEN_SERIAL;
  } else {
    // Reopening: the old port would stay open, holding its line, and registered under this
    // record. It goes first, so the same line can be opened again.
    if (sip->jwLink.port != SIO_CLOSED) {
      if (dev_is_device(sip->jwLink.port)) dev_remove_device(sip->jwLink.port);
      sio_close(&sip->jwLink.port);
      sip->jwLink.port = SIO_CLOSED;
    }
    sip->jwLink.drainInput = 0;
    err = sio_open(sip->instrComm, &port);
    if (err == NO_ERROR || port != SIO_CLOSED) sip->jwLink.port = port;
    if (err == NO_ERROR) err = sio_init_xonxoff(port, nullptr);
    if (err == NO_ERROR) err = sio_set_baud(port, 38400);
    if (err == NO_ERROR) err = sio_xonxoff_off(port);
    if (err == NO_ERROR) err = dev_add_device(DEV_SERIAL_2, port, sip);
  }
  if (err == NO_ERROR) return NO_ERROR;
  msg_callback("ur_initJW: error initializing %s: %s\n", name, err_name(err));
  // sio_open closes what it could not open; a port that opened and then failed is closed here.
  if (port != SIO_CLOSED) {
    sio_close(&sip->jwLink.port);
    sip->jwLink.port = SIO_CLOSED;
  }
  return ERR_JW_COMM;
}

err_code_t ur_closeJW(jw_link_t* link) {
  if (link == nullptr || link->port == SIO_CLOSED) return ERR_INVALID_PARAM;
  err_code_t err = dev_remove_device(link->port);
  // The port is closed whatever the table said, so a stale table cannot keep a port open.
  err_code_t closed = sio_close(&link->port);
  link->port = SIO_CLOSED;
  link->drainInput = 0;
  return err != NO_ERROR ? err : closed;
}

err_code_t ur_clear_buffer(jw_link_t* link) {
  if (link == nullptr) return ERR_INVALID_PARAM;
  if (sio_clear_buffer(link->port) != 0) {
    msg_callback("sio_clear_buffer failed.");
    return ERR_JW_COMM;
  }
  return NO_ERROR;
}

// ---- 3. The reader ----

namespace {

// Reads the length byte of the next frame under the first-byte time-out, putting the port's
// own read time-out back whatever happens.
bool read_first_byte(sio_port_t port, std::uint8_t* byte) {
  int saved = 0;
  if (sio_get_timeout(port, &saved) != NO_ERROR) return false;
  bool ok = sio_set_timeout(port, FIRST_BYTE_TIMEOUT_S) == NO_ERROR;
  std::uint32_t got = 0;
  ok = ok && sio_read_data(port, byte, 1, &got) == 0;
  bool restored = sio_set_timeout(port, saved) == NO_ERROR;
  return ok && restored;
}

}  // namespace

err_code_t ur_readJW(jw_link_t* link, std::uint8_t* buf, int respType, int* length) {
  if (length != nullptr) *length = 0;
  sys_info_t* owner = link != nullptr ? jw_owner_of(link->port) : nullptr;
  if (owner == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (!jw_is_jw_board(owner)) return ERR_WRONG_INSTR_BOARD;
  if (buf == nullptr || length == nullptr) return ERR_INVALID_PARAM;
  sio_port_t port = link->port;

  for (int attempt = 1; attempt <= READ_ATTEMPTS; ++attempt) {
    std::uint8_t first = 0;
    if (!read_first_byte(port, &first)) {
      msg_callback("ur_readJW: timed out on first byte, respType=%d\n", respType);
      return ERR_JW_RECV_TIMEOUT;
    }
    // A zero or a byte with its top bit set is no frame: the read ends there, with nothing.
    int len = static_cast<std::int8_t>(first);
    if (len <= 0) return NO_ERROR;

    std::uint32_t got = 0;
    if (sio_read_data(port, buf, static_cast<std::uint32_t>(len), &got) != 0) {
      msg_callback("ur_readJW: sio_read_data failed\n");
      return ERR_JW_RECV_TIMEOUT;
    }
    std::uint8_t sum = ur_checksum(buf, len - 1);
    if (buf[len - 1] != sum) {
      msg_callback("ur_readJW: checksum err recv %d calc %d\n", buf[len - 1], sum);
      return JW_RECV_BAD_CHECKSUM;
    }

    std::uint8_t code = buf[0];
    bool last = attempt == READ_ATTEMPTS;
    switch (respType) {
      case JW_RESP_ACK:
      case JW_RESP_DATA:
        if (code == JW_REFUSE) return JW_RECV_REFUSED;
        if (is_unsolicited(owner->instrBdType, code, false)) {
          if (!last) continue;
          msg_callback("ur_readJW: received unsolicited info\n");
          return ERR_JW_RECV_FAILED;
        }
        if (respType == JW_RESP_ACK && code != JW_ACK) return ERR_JW_RECV_FAILED;
        *length = len;
        return NO_ERROR;
      case JW_RESP_UNSOLICITED:
        if (is_unsolicited(owner->instrBdType, code, true)) {
          *length = len;
          return NO_ERROR;
        }
        if (last) return ERR_JW_RECV_FAILED;
        continue;
      default:
        return NO_ERROR;
    }
  }
  return ERR_JW_RECV_FAILED;  // not reached: the last attempt always decides
}

// ---- 4. The writer and command names ----

namespace {

err_code_t write_frame(jw_link_t* link, int n, std::uint8_t* buf, bool wantData, bool noChecksum,
                       int* replyLen) {
  int count = n;
  if (!noChecksum) {
    buf[n] = ur_checksum(buf + 1, n - 1);
    count = n + 1;
  }
  std::uint8_t code = buf[1];
  std::uint8_t reply[JW_FRAME_SIZE];
  for (int i = 0; i < WRITE_TRIES; ++i) {
    std::uint32_t written = 0;
    if (sio_send_data(link->port, buf, static_cast<std::uint32_t>(count), &written) != 0) {
      // Some or all of the frame may have gone (the output queue only failed to empty in
      // time), and then the board answers it later.
      link->drainInput = 1;
      msg_callback("ur_writeJW: sio_send_data failed  i=%d  len=%d\n", i, count);
      return ERR_JW_SEND_FAILED;
    }
    int len = 0;
    err_code_t err = ur_readJW(link, reply, wantData ? JW_RESP_DATA : JW_RESP_ACK, &len);
    if (err == JW_RECV_BAD_CHECKSUM || err == JW_RECV_REFUSED) continue;
    if (err != NO_ERROR) return err;
    if (!wantData) {
      *replyLen = len;
      return NO_ERROR;
    }
    // An empty reply reads as one whose first byte is 0, which no command echoes.
    std::uint8_t echoed = len > 0 ? reply[0] : 0;
    if (echoed != code) {
      msg_callback("ur_writeJW: recvd invalid resp  wanted %d  got %d\n", code, echoed);
      return ERR_JW_RECV_FAILED;
    }
    std::memcpy(buf, reply, static_cast<std::size_t>(len));
    *replyLen = len;
    return NO_ERROR;
  }
  return ERR_JW_RECV_FAILED;
}

}  // namespace

err_code_t ur_writeJW(jw_link_t* link, int n, std::uint8_t* buf, int wantData, int noChecksum) {
  return ur_writeJW_reply(link, n, buf, wantData, noChecksum, nullptr);
}

err_code_t ur_writeJW_reply(jw_link_t* link, int n, std::uint8_t* buf, int wantData, int noChecksum,
                            int* replyLen) {
  int ignored = 0;
  if (replyLen == nullptr) replyLen = &ignored;
  *replyLen = 0;
  int limit = noChecksum ? JW_BLOCK_MAX : JW_MAX_LENGTH;
  if (link == nullptr || buf == nullptr || n < 2 || n > limit) {
    msg_callback("%s: %s\n", "ur_writeJW", err_name(ERR_INVALID_PARAM));
    return ERR_INVALID_PARAM;
  }
  if (link->drainInput) {
    // Whatever the board said to the frame whose send failed is dropped with the rest of the
    // input; a drain that cannot empty the line still lets the command go.
    link->drainInput = 0;
    sio_clear_buffer(link->port);
  }
  err_code_t err = write_frame(link, n, buf, wantData != 0, noChecksum != 0, replyLen);
  if (err != NO_ERROR) {
    const char* name = ur_cmd_str(link->port, buf[1]);
    msg_callback("ur_writeJW failed: cmd=%s\n", *name != '\0' ? name : "UNKNOWN_CMD");
  }
  return err;
}

const char* ur_cmd_str(sio_port_t port, int code) {
  const sys_info_t* owner = jw_owner_of(port);
  if (owner == nullptr) return "INVALID_PARAM";
  const jw_cmd_table_t* table = jw_cmd_table(owner->instrBdType);
  if (table == nullptr) {
    msg_callback("ur_cmd_str: unknown instrBdType\n");
    return "";
  }
  // Entry 0 names every code a board does not have.
  return table->cmds[code >= 0 && code < table->count ? code : 0].name;
}
