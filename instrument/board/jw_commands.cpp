// JW board command layer.
//
//   1. The command codes of every routine, by board
//   2. Sending a request and taking its reply
//   3. Frame builders
//   4. Commands of every JW board
//   5. Commands of one board

#include "instrument/board/jw_commands.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "calibration/sys_info.h"
#include "instrument/board/jw_int.h"
#include "instrument/board/jw_protocol.h"

// ---- 1. The command codes of every routine, by board ----

namespace {

// Negative, so it can't equal a command code, which is one byte. It must be tested before
// narrowing, where -1 would turn into 255.
constexpr int NONE = -1;

// Routine, then its command code on LORR, VANT, HESK and BRANT boards; NONE where the board
// has no such command.
#define JW_ROUTINE_CODES(X)                                                                        \
  X(READ_POWERCHK, jw_read_powerChk, JW2_POWER_CHK_CMD, VANT_POWER_CHK_CMD, HESK_POWER_CHK_CMD,    \
    JW1_POWER_CHK_CMD)                                                                             \
  X(WRITE_PZTSET, jw_write_pztSet, JW2_PZT_SET_CMD, NONE, HESK_PZT_SET_CMD, JW1_PZT_SET_CMD)       \
  X(WRITE_PZTPOWER, jw_write_pztPower, JW2_PZT_POWER_CMD, NONE, NONE, JW1_PZT_POWER_CMD)           \
  X(WRITE_LLCLEVEL, jw_write_llcLevel, JW2_LLC_SET_CMD, VANT_LLC_SET_CMD, HESK_LLC_SET_CMD,        \
    JW1_LLC_SET_CMD)                                                                               \
  X(READ_LLCLEVEL, jw_read_llcLevel, JW2_LLC_READ_CMD, VANT_LLC_READ_CMD, HESK_LLC_READ_CMD,       \
    JW1_LLC_READ_CMD)                                                                              \
  X(WRITE_LLCMODE, jw_write_llcMode, JW2_LLC_MODE_SET_CMD, NONE, NONE, JW1_LLC_MODE_SET_CMD)       \
  X(READ_LLCMODE, jw_read_llcMode, JW2_LLC_MODE_READ_CMD, NONE, NONE, JW1_LLC_MODE_READ_CMD)       \
  X(WRITE_SERIALNUM, jw_write_serialNum, JW2_EE_SERIAL_SET_CMD, VANT_EE_SERIAL_SET_CMD,            \
    HESK_EE_SERIAL_SET_CMD, JW1_EE_SERIAL_SET_CMD)                                                 \
  X(READ_SERIALNUM, jw_read_serialNum, JW2_EE_SERIAL_READ_CMD, VANT_EE_SERIAL_READ_CMD,            \
    HESK_EE_SERIAL_READ_CMD, JW1_EE_SERIAL_READ_CMD)                                               \
  X(WRITE_CAMERATYPE, jw_write_cameraType, JW2_EE_CAMERA_SET_CMD, VANT_EE_CAMERA_SET_CMD,          \
    HESK_EE_CAMERA_SET_CMD, JW1_EE_CAMERA_SET_CMD)                                                 \
  X(READ_CAMERATYPE, jw_read_cameraType, JW2_EE_CAMERA_READ_CMD, VANT_EE_CAMERA_READ_CMD,          \
    HESK_EE_CAMERA_READ_CMD, JW1_EE_CAMERA_READ_CMD)                                               \
  X(WRITE_LIGHTTYPE, jw_write_lightType, JW2_EE_LIGHT_SET_CMD, VANT_EE_LIGHT_SET_CMD,              \
    HESK_EE_LIGHT_SET_CMD, JW1_EE_LIGHT_SET_CMD)                                                   \
  X(READ_LIGHTTYPE, jw_read_lightType, JW2_EE_LIGHT_READ_CMD, VANT_EE_LIGHT_READ_CMD,              \
    HESK_EE_LIGHT_READ_CMD, JW1_EE_LIGHT_READ_CMD)                                                 \
  X(WRITE_SYSTEMTYPE, jw_write_systemType, JW2_EE_SYSTEM_SET_CMD, VANT_EE_SYSTEM_SET_CMD,          \
    HESK_EE_SYSTEM_SET_CMD, JW1_EE_SYSTEM_SET_CMD)                                                 \
  X(READ_SYSTEMTYPE, jw_read_systemType, JW2_EE_SYSTEM_READ_CMD, VANT_EE_SYSTEM_READ_CMD,          \
    HESK_EE_SYSTEM_READ_CMD, JW1_EE_SYSTEM_READ_CMD)                                               \
  X(WRITE_BUILDDATE, jw_write_buildDate, JW2_EE_SYSDATE_SET_CMD, VANT_EE_SYSDATE_SET_CMD,          \
    HESK_EE_SYSDATE_SET_CMD, JW1_EE_SYSDATE_SET_CMD)                                               \
  X(READ_BUILDDATE, jw_read_buildDate, JW2_EE_SYSDATE_READ_CMD, VANT_EE_SYSDATE_READ_CMD,          \
    HESK_EE_SYSDATE_READ_CMD, JW1_EE_SYSDATE_READ_CMD)                                             \
  X(WRITE_BOARDTYPE, jw_write_boardType, JW2_EE_INSTRBD_SET_CMD, VANT_EE_INSTRBD_SET_CMD,          \
    HESK_EE_INSTRBD_SET_CMD, JW1_EE_INSTRBD_SET_CMD)                                               \
  X(READ_BOARDTYPE, jw_read_boardType, JW2_EE_INSTRBD_READ_CMD, VANT_EE_INSTRBD_READ_CMD,          \
    HESK_EE_INSTRBD_READ_CMD, JW1_EE_INSTRBD_READ_CMD)                                             \
  X(READ_ADCP12, jw_read_adcP12, JW2_ADC_P12_READ_CMD, VANT_ADC_P12_READ_CMD,                      \
    HESK_ADC_P12_READ_CMD, JW1_ADC_P12_READ_CMD)                                                   \
  X(READ_ADCN15, jw_read_adcN15, JW2_ADC_N15_READ_CMD, VANT_ADC_N15_READ_CMD,                      \
    HESK_ADC_N15_READ_CMD, JW1_ADC_N15_READ_CMD)                                                   \
  X(READ_ADCP15, jw_read_adcP15, JW2_ADC_P15_READ_CMD, VANT_ADC_P15_READ_CMD,                      \
    HESK_ADC_P15_READ_CMD, JW1_ADC_P15_READ_CMD)                                                   \
  X(READ_ADCP200, jw_read_adcP200, JW2_ADC_P200_READ_CMD, NONE, NONE, JW1_ADC_P200_READ_CMD)       \
  X(READ_SYSERR, jw_read_sysErr, JW2_SYSERR_CMD, VANT_SYSERR_CMD, HESK_SYSERR_CMD, JW1_SYSERR_CMD) \
  X(READ_PZTCHK, jw_read_pztChk, JW2_PZT_CHK_CMD, NONE, NONE, JW1_PZT_CHK_CMD)                     \
  X(RESET_UART, jw_reset_uart, JW2_RESET_UART_CMD, VANT_RESET_UART_CMD, HESK_RESET_UART_CMD,       \
    JW1_RESET_UART_CMD)                                                                            \
  X(READ_IO, jw_read_io, JW2_READ_IO_CMD, VANT_READ_IO_CMD, HESK_READ_IO_CMD, JW1_READ_IO_CMD)     \
  X(WRITE_IO, jw_write_io, JW2_WRITE_IO_CMD, VANT_WRITE_IO_CMD, HESK_WRITE_IO_CMD,                 \
    JW1_WRITE_IO_CMD)                                                                              \
  X(READ_SWVERSION, jw_read_swVersion, JW2_SW_VERSION_CMD, VANT_SW_VERSION_CMD,                    \
    HESK_SW_VERSION_CMD, JW1_SW_VERSION_CMD)                                                       \
  X(WRITE_CAMERARES, jw_write_cameraRes, JW2_CAMERA_RES_CMD, NONE, NONE, JW1_CAMERA_RES_CMD)       \
  X(WRITE_CUSTOMCAM, jw_write_customCamConfig, JW2_CUSTOM_CAMERA_CMD, VANT_CUSTOM_CAMERA_CMD,      \
    NONE, JW1_CUSTOM_CAMERA_CMD)                                                                   \
  X(MOTOR_MOVE, jw_motor_move, NONE, NONE, NONE, JW1_MOTOR_MOVE_CMD)                               \
  X(READ_MOTOR, jw_read_motor, NONE, NONE, NONE, JW1_MOTOR_READ_CMD)                               \
  X(PZT3_DISCONNECT, jw_pzt3_disconnect, NONE, NONE, NONE, JW1_PZT3_DISCONNECT_CMD)                \
  X(WRITE_PZTTYPE, jw_write_pztType, NONE, NONE, NONE, JW1_PZT_TYPE_CMD)                           \
  X(READ_EXPANSIONBD, jw_read_expansionBd, NONE, NONE, NONE, JW1_EXPANSION_BD_CMD)                 \
  X(LCZDRIVE, jw_lczdrive, NONE, NONE, NONE, JW1_LCZDRIVE_CMD)                                     \
  X(ZOOMPOS_REPORT, jw_zoompos_report, NONE, NONE, NONE, JW1_ZOOMPOS_REPORT_CMD)                   \
  X(TURRETPOS_REPORT, jw_turretpos_report, NONE, NONE, NONE, JW1_TURRETPOS_REPORT_CMD)             \
  X(KVT_LOCKED, vant_read_kvt_locked, NONE, VANT_READ_KVT_LOCKEDP_CMD, NONE, NONE)                 \
  X(KVT_MEASERR, vant_read_kvt_measerr, NONE, VANT_READ_KVT_MEASERR_CMD, NONE, NONE)               \
  X(KVT_RESET, vant_reset_kvt, NONE, VANT_RESET_KVT_CMD, NONE, NONE)

// Generated from the same list as k_codes, so an enumerator's value is the index of its row. A
// routine added to the list gets both at once; editing either by hand would shift every later
// lookup.
enum routine_t : int {
#define JW_ROUTINE_ID(id, routine, lorr, vant, hesk, brant) id,
  JW_ROUTINE_CODES(JW_ROUTINE_ID)
#undef JW_ROUTINE_ID
};

// One row per routine, with its command code on each board. The codes are ints rather than bytes
// so that NONE fits beside them.
struct routine_codes_t {
  // The routine's name as spelled in the list, used in messages.
  const char* routine;
  int lorr;
  int vant;
  int hesk;
  int brant;
};

// The row macro must name its parameters in the order of the list, LORR, VANT, HESK, BRANT, which
// is also the order of the struct's fields. Swapping two would send one board the codes of
// another.
constexpr routine_codes_t k_codes[] = {
#define JW_ROUTINE_ROW(id, routine, lorr, vant, hesk, brant) {#routine, lorr, vant, hesk, brant},
    JW_ROUTINE_CODES(JW_ROUTINE_ROW)
#undef JW_ROUTINE_ROW
};

// The code of a routine on the record's board. A record whose board does not speak JW, and a
// board without the command, have none: ERR_WRONG_INSTR_BOARD. For the commands of one board
// this is the whole board test.
err_code_t code_of(const sys_info_t* sip, routine_t r, std::uint8_t* code) {
  // Tested before the record's board type is read below.
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  // The index is used directly, so r has to be one of the generated enumerators.
  const routine_codes_t& row = k_codes[r];
  int c = NONE;
  switch (sip->instrBdType) {
    case BD_LORR:
      c = row.lorr;
      break;
    case BD_VANT:
      c = row.vant;
      break;
    case BD_HESK:
      c = row.hesk;
      break;
    case BD_BRANT:
      c = row.brant;
      break;
    // Leaves c at NONE, so a type without a column ends in the same error as a missing command.
    default:
      break;
  }
  // MOTOR_MOVE on a LORR board stops here, for example. The caller's code is left as it was.
  if (c == NONE) return ERR_WRONG_INSTR_BOARD;
  *code = static_cast<std::uint8_t>(c);
  return NO_ERROR;
}

// Gives jw_transact the public routine's name, so a message points to the call that failed and not
// to a shared helper.
const char* name_of(routine_t r) { return k_codes[r].routine; }

// The cast keeps bits 8 to 15 and drops anything above, so a 32-bit value needs a shift first: for
// 0x00012345, hi(v) is 0x23 and hi(v >> 16) is 0x00.
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v); }
// The bytes are promoted to int before the shift, so the high byte is not lost: 0x09 and 0x0D give
// 2317.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// The upper half is widened to 32 unsigned bits before the shift. Left as a promoted int, a half
// of 0x8000 or more would be shifted into the sign bit. The bytes 00 01 23 45 give 0x00012345.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2);
}

// ---- 2. Sending a request and taking its reply ----


// A routine's request that is acknowledged.
err_code_t send_cmd(sys_info_t* sip, routine_t r, std::initializer_list<std::uint8_t> args) {
  // The code is looked up first, so a board without the command is refused before a frame is
  // built.
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, r, &code);
  if (err != NO_ERROR) return err;
  // The null reply tells jw_transact that no answer is wanted, and the link's result becomes the
  // routine's.
  return jw_transact(sip, name_of(r), code, args, nullptr);
}

// A routine's request without arguments whose reply's first data byte is the answer.
err_code_t read_byte(sys_info_t* sip, routine_t r, std::uint8_t* out) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, r, &code);
  if (err != NO_ERROR) return err;
  // Comes after the board test, so a wrong board is reported even when the pointer is null as
  // well.
  if (out == nullptr) return ERR_INVALID_PARAM;
  // Must be a whole frame long, because jw_transact copies JW_FRAME_SIZE bytes whatever the
  // reply's length.
  std::uint8_t reply[JW_FRAME_SIZE];
  err = jw_transact(sip, name_of(r), code, {}, reply);
  // Data starts at index 1, after the frame's leading byte. On failure the caller's value is not
  // touched.
  if (err == NO_ERROR) *out = reply[1];
  return err;
}

}  // namespace

// The one place in this layer that builds a frame and hands it to the link. The command table
// decides what is valid: it gives the request length the arguments must match and the least length
// of the reply. A null reply means the answer is not wanted; otherwise it must point to
// JW_FRAME_SIZE bytes, written on success alone. A null routine is allowed and leaves the name out
// of the messages.
err_code_t jw_transact(sys_info_t* sip, const char* routine, std::uint8_t code,
                    std::initializer_list<std::uint8_t> args, std::uint8_t* reply) {
  // The null test on the record comes first, since its board type selects the table.
  const jw_cmd_t* cmd = sip != nullptr ? jw_cmd_entry(sip->instrBdType, code) : nullptr;
  if (cmd == nullptr) return ERR_WRONG_INSTR_BOARD;
  // The length counts itself and the command code along with the arguments, so an I/O write with
  // three argument bytes has length 5.
  int length = static_cast<int>(args.size()) + 2;
  // Catches a builder used with the wrong command, such as jw_write_byte with one that takes two
  // bytes. Nothing has been sent at this point.
  if (cmd->reqLen != length) {
    if (routine != nullptr) {
      msg_callback("%s: %s takes a request of length %d, not %d\n", routine, cmd->name,
                   cmd->reqLen, length);
    }
    return ERR_INVALID_PARAM;
  }
  std::uint8_t frame[JW_FRAME_SIZE] = {};
  frame[0] = cmd->reqLen;
  frame[1] = code;
  // The length test above also bounds this copy: it writes reqLen - 2 bytes after the two header
  // bytes.
  std::copy(args.begin(), args.end(), frame + 2);
  int replyLen = 0;
  // The same buffer carries the request out and the reply back, so after this call the request
  // bytes must not be relied on.
  err_code_t err = ur_writeJW_reply(&sip->jwLink, frame[0], frame, reply != nullptr, 0, &replyLen);
  if (err != NO_ERROR || reply == nullptr) return err;
  // Without this test a caller would decode bytes the board never sent. A reply longer than the
  // table's length is accepted.
  if (replyLen < cmd->replyLen) {
    if (routine != nullptr) {
      msg_callback("%s: short reply to %s: length %d, wanted %d\n", routine, cmd->name, replyLen,
                   cmd->replyLen);
    } else {
      msg_callback("short reply to %s: length %d, wanted %d\n", cmd->name, replyLen,
                   cmd->replyLen);
    }
    return ERR_JW_RECV_FAILED;
  }
  // Copied after the checks have passed, so a failed exchange leaves the caller's buffer alone.
  std::memcpy(reply, frame, JW_FRAME_SIZE);
  return NO_ERROR;
}

// ---- 3. Frame builders ----

err_code_t jw_write_cmd(sys_info_t* sip, std::uint8_t code) {
  // These builders take a raw command code, so they have no routine to look up and give their own
  // name for the messages. A code the record's board lacks is refused by the table lookup in
  // jw_transact.
  return jw_transact(sip, "jw_write_cmd", code, {}, nullptr);
}

// Fits commands whose request length is 3.
err_code_t jw_write_byte(sys_info_t* sip, std::uint8_t code, std::uint8_t value) {
  return jw_transact(sip, "jw_write_byte", code, {value}, nullptr);
}

// Sends the two bytes in the order given. Its request length is 4, the same as that of
// jw_write_u16, so the length test can't tell the two apart.
err_code_t jw_write_2bytes(sys_info_t* sip, std::uint8_t code, std::uint8_t first,
                           std::uint8_t second) {
  return jw_transact(sip, "jw_write_2bytes", code, {first, second}, nullptr);
}

// The high byte goes first: 0x1234 is sent as 12 34.
err_code_t jw_write_u16(sys_info_t* sip, std::uint8_t code, std::uint16_t value) {
  return jw_transact(sip, "jw_write_u16", code, {hi(value), lo(value)}, nullptr);
}

// Four argument bytes, highest first, for a request length of 6. Each half is shifted down before
// it is split, because hi and lo see just the low 16 bits.
err_code_t jw_write_u32(sys_info_t* sip, std::uint8_t code, std::uint32_t value) {
  return jw_transact(sip, "jw_write_u32", code,
                  {hi(value >> 16), lo(value >> 16), hi(value), lo(value)}, nullptr);
}

err_code_t jw_read_cmd(sys_info_t* sip, std::uint8_t code, std::uint8_t* reply) {
  // Tested here as well as in jw_transact so that a wrong board is reported ahead of a null reply.
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  // A null passed on would mean that no answer is wanted, and the read would report success with
  // nothing read.
  if (reply == nullptr) return ERR_INVALID_PARAM;
  return jw_transact(sip, "jw_read_cmd", code, {}, reply);
}

// ---- 4. Commands of every JW board ----

namespace {

// The light level on a board's wire: levels below `limit`, in one byte or 16 bits; VANT and
// BRANT boards take the complement to limit - 1, so a brighter light is a smaller number.
struct llc_wire_t {
  // Exclusive: the highest level is limit - 1.
  unsigned limit;
  // True for two bytes, high byte first; false for one byte.
  bool wide;
  // When set, level and wire value add up to limit - 1, so the same subtraction serves both
  // directions.
  bool complemented;
};

// Shared by the level write and read, which keeps the two exact inverses. Callers must have passed
// code_of first, because the default branch treats any remaining type as BRANT.
llc_wire_t llc_wire(INSTR_BD_TYPE board) {
  switch (board) {
    case BD_LORR:
      // One byte could carry up to 255, but a LORR level ends at 159.
      return {160, false, false};
    case BD_HESK:
      return {256, false, false};
    case BD_VANT:
      // Levels run from 0 to 3685, and level 0 goes out as 3685.
      return {3686, true, true};
    default:  // BD_BRANT, the only other board with the command
      return {4096, true, true};
  }
}

// The I/O window is 0x1000 to 0x17FF, both ends included, 2048 addresses in all.
constexpr unsigned IO_FIRST = 4096;
constexpr unsigned IO_LAST = 6143;

}  // namespace

// Gives the status byte uninterpreted. NO_ERROR means that the read worked and says nothing about
// what the status holds.
err_code_t jw_read_powerChk(sys_info_t* sip, std::uint8_t* status) {
  return read_byte(sip, READ_POWERCHK, status);
}

// The three gains go out in channel order, high byte first, in a request of length 8. VANT boards
// have no such command. The gains are not range-checked here.
err_code_t jw_write_pztSet(sys_info_t* sip, std::uint16_t gain1, std::uint16_t gain2,
                           std::uint16_t gain3) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_PZTSET, &code);
  if (err != NO_ERROR) return err;
  // The HESK board drives one PZT channel only.
  if (sip->instrBdType == BD_HESK) {
    // Two argument bytes, request length 4; gain2 and gain3 are ignored without an error.
    return jw_transact(sip, name_of(WRITE_PZTSET), code, {hi(gain1), lo(gain1)}, nullptr);
  }
  return jw_transact(sip, name_of(WRITE_PZTSET), code,
                  {hi(gain1), lo(gain1), hi(gain2), lo(gain2), hi(gain3), lo(gain3)}, nullptr);
}

// For LORR and BRANT boards. The byte is passed on as given, without a test for 0 or 1.
err_code_t jw_write_pztPower(sys_info_t* sip, std::uint8_t on) {
  return send_cmd(sip, WRITE_PZTPOWER, {on});
}

// Callers use one scale on which a larger number is brighter; the board's own limit, width and
// direction are applied here.
err_code_t jw_write_llcLevel(sys_info_t* sip, std::uint16_t level) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_LLCLEVEL, &code);
  if (err != NO_ERROR) return err;
  const llc_wire_t wire = llc_wire(sip->instrBdType);
  // Must come before the complement, where a level above limit - 1 would wrap round in unsigned
  // arithmetic.
  if (level >= wire.limit) return ERR_PARAM_OUT_OF_RANGE;
  // On a BRANT board level 1000 becomes 4095 - 1000 = 3095, sent as 0C 17.
  unsigned value = wire.complemented ? wire.limit - 1 - level : level;
  if (wire.wide)
    return jw_transact(sip, name_of(WRITE_LLCLEVEL), code, {hi(value), lo(value)}, nullptr);
  return jw_transact(sip, name_of(WRITE_LLCLEVEL), code, {lo(value)}, nullptr);
}

// Undoes the conversion of jw_write_llcLevel, so a level written and read back has the same
// number. On failure the caller's level is unchanged.
err_code_t jw_read_llcLevel(sys_info_t* sip, std::uint16_t* level) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, READ_LLCLEVEL, &code);
  if (err != NO_ERROR) return err;
  if (level == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err = jw_transact(sip, name_of(READ_LLCLEVEL), code, {}, reply);
  if (err != NO_ERROR) return err;
  const llc_wire_t wire = llc_wire(sip->instrBdType);
  // The wire form decides how many data bytes count: two from index 1 on VANT and BRANT, one on
  // LORR and HESK.
  unsigned value = wire.wide ? be16(reply + 1) : reply[1];
  // One-byte boards skip this block, and their value is returned as read.
  if (wire.complemented) {
    // The complement of a value above the maximum would wrap round into a huge level.
    if (value > wire.limit - 1) {
      msg_callback("%s: level %u from the board is above %u\n", name_of(READ_LLCLEVEL), value,
                   wire.limit - 1);
      return ERR_JW_RECV_FAILED;
    }
    // On a VANT board a wire value of 685 gives 3685 - 685 = 3000.
    value = wire.limit - 1 - value;
  }
  *level = static_cast<std::uint16_t>(value);
  return NO_ERROR;
}

// For LORR and BRANT boards. The mode byte comes first and is not checked.
err_code_t jw_write_llcMode(sys_info_t* sip, std::uint8_t mode, std::uint16_t level) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_LLCMODE, &code);
  if (err != NO_ERROR) return err;
  // The LORR board takes the level in one byte, which must hold it whole; the BRANT board
  // takes 16 bits as they are (this command is not complemented like the level command).
  if (sip->instrBdType == BD_LORR) {
    // Refused rather than cut down: 256 would otherwise be sent as 0.
    if (level > 0xFF) return ERR_PARAM_OUT_OF_RANGE;
    return jw_transact(sip, name_of(WRITE_LLCMODE), code, {mode, lo(level)}, nullptr);
  }
  // Level 1000 goes as 03 E8 here, while the level command would send it as 0C 17.
  return jw_transact(sip, name_of(WRITE_LLCMODE), code, {mode, hi(level), lo(level)}, nullptr);
}

err_code_t jw_read_llcMode(sys_info_t* sip, std::uint8_t* mode) {
  return read_byte(sip, READ_LLCMODE, mode);
}

// The number is sent as four bytes, highest first, so 0x00ABCDEF goes as 00 AB CD EF. The record's
// own serial number is neither read nor updated.
err_code_t jw_write_serialNum(sys_info_t* sip, std::uint32_t serialNumber) {
  return send_cmd(
      sip, WRITE_SERIALNUM,
      {hi(serialNumber >> 16), lo(serialNumber >> 16), hi(serialNumber), lo(serialNumber)});
}

// The counterpart of the write: the four data bytes are joined highest first. It has its own body
// because read_byte returns a single byte.
err_code_t jw_read_serialNum(sys_info_t* sip, std::uint32_t* serialNumber) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, READ_SERIALNUM, &code);
  if (err != NO_ERROR) return err;
  if (serialNumber == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err = jw_transact(sip, name_of(READ_SERIALNUM), code, {}, reply);
  if (err == NO_ERROR) *serialNumber = be32(reply + 1);
  return err;
}

// The refusal depends on the camera in the record, not on the argument: with a CUSTOM record even
// an ordinary camera type is rejected. The board test still comes first.
err_code_t jw_write_cameraType(sys_info_t* sip, std::uint8_t cameraType) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_CAMERATYPE, &code);
  if (err != NO_ERROR) return err;
  // A custom camera is described by its configuration bytes, not by a type the board knows.
  if (sip->cameraType == CAM_CUSTOM) return ERR_INVALID_PARAM;
  return jw_transact(sip, name_of(WRITE_CAMERATYPE), code, {cameraType}, nullptr);
}

// Works for a custom camera too, since the record's camera type is not consulted.
err_code_t jw_read_cameraType(sys_info_t* sip, std::uint8_t* cameraType) {
  return read_byte(sip, READ_CAMERATYPE, cameraType);
}

// The value is sent unchecked, and the record's light type stays as it is.
err_code_t jw_write_lightType(sys_info_t* sip, std::uint8_t lightType) {
  return send_cmd(sip, WRITE_LIGHTTYPE, {lightType});
}

err_code_t jw_read_lightType(sys_info_t* sip, std::uint8_t* lightType) {
  return read_byte(sip, READ_LIGHTTYPE, lightType);
}

// Has no camera condition, which is why an identity write for a custom camera gets past this step
// before it fails.
err_code_t jw_write_systemType(sys_info_t* sip, std::uint8_t systemType) {
  return send_cmd(sip, WRITE_SYSTEMTYPE, {systemType});
}

err_code_t jw_read_systemType(sys_info_t* sip, std::uint8_t* systemType) {
  return read_byte(sip, READ_SYSTEMTYPE, systemType);
}

// The date is an opaque 16-bit number here, sent high byte first: 2317 goes as 09 0D.
err_code_t jw_write_buildDate(sys_info_t* sip, std::uint16_t buildDate) {
  return send_cmd(sip, WRITE_BUILDDATE, {hi(buildDate), lo(buildDate)});
}

err_code_t jw_read_buildDate(sys_info_t* sip, std::uint16_t* buildDate) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, READ_BUILDDATE, &code);
  if (err != NO_ERROR) return err;
  if (buildDate == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err = jw_transact(sip, name_of(READ_BUILDDATE), code, {}, reply);
  // Reads the two data bytes in the order jw_write_buildDate sends them, and leaves the output
  // alone on failure.
  if (err == NO_ERROR) *buildDate = be16(reply + 1);
  return err;
}

// The argument is what gets stored. The command code still comes from the record's board type, and
// the two are not compared.
err_code_t jw_write_boardType(sys_info_t* sip, std::uint8_t boardType) {
  return send_cmd(sip, WRITE_BOARDTYPE, {boardType});
}

// Returns what the EEPROM holds, which need not equal the record's board type; that one must
// already be right for the request to be understood.
err_code_t jw_read_boardType(sys_info_t* sip, std::uint8_t* boardType) {
  return read_byte(sip, READ_BOARDTYPE, boardType);
}

// This and the three ADC reads below return the raw converter byte, with no scaling to volts.
err_code_t jw_read_adcP12(sys_info_t* sip, std::uint8_t* value) {
  return read_byte(sip, READ_ADCP12, value);
}

err_code_t jw_read_adcN15(sys_info_t* sip, std::uint8_t* value) {
  return read_byte(sip, READ_ADCN15, value);
}

err_code_t jw_read_adcP15(sys_info_t* sip, std::uint8_t* value) {
  return read_byte(sip, READ_ADCP15, value);
}

// Unlike the other ADC reads, this one exists on LORR and BRANT boards alone; VANT and HESK give
// ERR_WRONG_INSTR_BOARD.
err_code_t jw_read_adcP200(sys_info_t* sip, std::uint8_t* value) {
  return read_byte(sip, READ_ADCP200, value);
}

// Two results that are easily confused: the returned error tells whether the read worked, and the
// byte is what the board reported.
err_code_t jw_read_sysErr(sys_info_t* sip, std::uint8_t* code) {
  return read_byte(sip, READ_SYSERR, code);
}

// For LORR and BRANT boards; the status byte is returned as it came.
err_code_t jw_read_pztChk(sys_info_t* sip, std::uint8_t* status) {
  return read_byte(sip, READ_PZTCHK, status);
}

// The empty argument list makes the shortest request, length 2.
err_code_t jw_reset_uart(sys_info_t* sip) { return send_cmd(sip, RESET_UART, {}); }

// Checks run in the order board, address, pointer, and the first failure is the one reported. The
// address goes out high byte first, so 4096 is sent as 10 00.
err_code_t jw_read_io(sys_info_t* sip, std::uint16_t address, std::uint8_t* value) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, READ_IO, &code);
  if (err != NO_ERROR) return err;
  if (address < IO_FIRST || address > IO_LAST) return ERR_PARAM_OUT_OF_RANGE;
  if (value == nullptr) return ERR_INVALID_PARAM;
  // The address fills data bytes 1 and 2 of this reply, which is why read_byte, taking index 1,
  // can't be used.
  std::uint8_t reply[JW_FRAME_SIZE];
  err = jw_transact(sip, name_of(READ_IO), code, {hi(address), lo(address)}, reply);
  // The board answers the address ahead of the value.
  if (err == NO_ERROR) *value = reply[3];
  return err;
}

// Has the same address window as the read. The value follows the address in the request, and
// nothing is read back to confirm it.
err_code_t jw_write_io(sys_info_t* sip, std::uint16_t address, std::uint8_t value) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_IO, &code);
  if (err != NO_ERROR) return err;
  if (address < IO_FIRST || address > IO_LAST) return ERR_PARAM_OUT_OF_RANGE;
  return jw_transact(sip, name_of(WRITE_IO), code, {hi(address), lo(address), value}, nullptr);
}

// The version is one byte, returned undecoded.
err_code_t jw_read_swVersion(sys_info_t* sip, std::uint8_t* version) {
  return read_byte(sip, READ_SWVERSION, version);
}

err_code_t jw_write_cameraRes(sys_info_t* sip, std::uint8_t resolution) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_CAMERARES, &code);
  if (err != NO_ERROR) return err;
  // As with the camera type, the record decides: a custom camera is set up through
  // jw_write_customCamConfig instead.
  if (sip->cameraType == CAM_CUSTOM) return ERR_INVALID_PARAM;
  return jw_transact(sip, name_of(WRITE_CAMERARES), code, {resolution}, nullptr);
}

// Takes everything from the record, so its custom camera fields must be filled in before the call.
// HESK boards have no such command.
err_code_t jw_write_customCamConfig(sys_info_t* sip) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, WRITE_CUSTOMCAM, &code);
  if (err != NO_ERROR) return err;
  // The reverse of the test in the two camera writes above, so a record can use either those or
  // this one.
  if (sip->cameraType != CAM_CUSTOM) return ERR_INVALID_PARAM;
  // LORR takes two bytes and none of customCamConfig.
  if (sip->instrBdType == BD_LORR) {
    return jw_transact(sip, name_of(WRITE_CUSTOMCAM), code, {sip->interlaceFlag, sip->customCamParam},
                    nullptr);
  }
  // The VANT and BRANT boards take configuration bytes 5 and 6 the other way round.
  const std::uint8_t* c = sip->customCamConfig;
  // Eight argument bytes, request length 10: the seven configuration bytes with the last two
  // swapped, then the field control byte.
  return jw_transact(sip, name_of(WRITE_CUSTOMCAM), code,
                  {c[0], c[1], c[2], c[3], c[4], c[6], c[5], sip->fieldCtrl}, nullptr);
}

// ---- 5. Commands of one board ----

namespace {

// Motors are numbered 0 and 1.
constexpr std::uint8_t LAST_MOTOR = 1;
// Positions count from 1, so 0 is refused and not taken as a first position.
constexpr std::uint8_t FIRST_POSITION = 1;
constexpr std::uint8_t LAST_POSITION = 5;

// A position report is switched off (0) or on (1).
err_code_t send_report(sys_info_t* sip, routine_t r, std::uint8_t on) {
  // The board test comes before the argument test, so a board without reports gives
  // ERR_WRONG_INSTR_BOARD even for a bad switch value.
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, r, &code);
  if (err != NO_ERROR) return err;
  if (on > 1) return ERR_INVALID_PARAM;
  return jw_transact(sip, name_of(r), code, {on}, nullptr);
}

}  // namespace

// Motor and position are checked here, but value is passed on as given. The call returns once the
// link has finished the request and does not itself read the position back; jw_read_motor does
// that.
err_code_t jw_motor_move(sys_info_t* sip, std::uint8_t motor, std::uint8_t value,
                         std::uint8_t position) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, MOTOR_MOVE, &code);
  if (err != NO_ERROR) return err;
  if (motor > LAST_MOTOR || position < FIRST_POSITION || position > LAST_POSITION) {
    return ERR_PARAM_OUT_OF_RANGE;
  }
  return jw_transact(sip, name_of(MOTOR_MOVE), code, {motor, value, position}, nullptr);
}

// The motor number goes in the request and the position comes back as the first data byte.
err_code_t jw_read_motor(sys_info_t* sip, std::uint8_t motor, std::uint8_t* position) {
  std::uint8_t code = 0;
  err_code_t err = code_of(sip, READ_MOTOR, &code);
  if (err != NO_ERROR) return err;
  // A motor above 1 gives ERR_INVALID_PARAM here, where jw_motor_move gives
  // ERR_PARAM_OUT_OF_RANGE, so callers can't test for one code across both.
  if (motor > LAST_MOTOR || position == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err = jw_transact(sip, name_of(READ_MOTOR), code, {motor}, reply);
  if (err == NO_ERROR) *position = reply[1];
  return err;
}

// This and the routines down to the turret report have a code on BRANT boards alone; the lookup in
// code_of refuses the others.
err_code_t jw_pzt3_disconnect(sys_info_t* sip, std::uint8_t value) {
  return send_cmd(sip, PZT3_DISCONNECT, {value});
}

// The mode is sent unchecked.
err_code_t jw_write_pztType(sys_info_t* sip, std::uint8_t mode) {
  return send_cmd(sip, WRITE_PZTTYPE, {mode});
}

err_code_t jw_read_expansionBd(sys_info_t* sip, std::uint8_t* value) {
  return read_byte(sip, READ_EXPANSIONBD, value);
}

err_code_t jw_lczdrive(sys_info_t* sip, std::uint8_t value) {
  return send_cmd(sip, LCZDRIVE, {value});
}

// Shares send_report with the turret switch, so a value above 1 is refused before anything is
// sent.
err_code_t jw_zoompos_report(sys_info_t* sip, std::uint8_t on) {
  return send_report(sip, ZOOMPOS_REPORT, on);
}

err_code_t jw_turretpos_report(sys_info_t* sip, std::uint8_t on) {
  return send_report(sip, TURRETPOS_REPORT, on);
}

// This and the two routines below exist on VANT boards alone, and the NONE entries in the code
// list are what enforces it.
err_code_t vant_read_kvt_locked(sys_info_t* sip, std::uint8_t* locked) {
  return read_byte(sip, KVT_LOCKED, locked);
}

err_code_t vant_read_kvt_measerr(sys_info_t* sip, std::uint8_t* error) {
  return read_byte(sip, KVT_MEASERR, error);
}

// Sends no argument and returns no data; success means that the link reported no error.
err_code_t vant_reset_kvt(sys_info_t* sip) { return send_cmd(sip, KVT_RESET, {}); }
