// LORR and HESK board commands.
//
//   1. Senders
//   2. Wand, light level and shutter
//   3. Optics changers
//   4. BRELT, large-aperture PZT and diffuser disk
//   5. Information messages

#include "instrument/board/jw_lorr_commands.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_lorr_commands_testing.h"
#include "instrument/board/jw_int.h"
#include "instrument/board/jw_protocol.h"

// ---- 1. Senders ----

namespace {

// Replacement routines for two of the reads. Null, the initial state, means the board is asked; a
// stored function takes over the whole call.
std::atomic<jw_byte_cmd_fn> av_mode_double{nullptr};
std::atomic<jw_byte_cmd_fn> wand_mode2_double{nullptr};

// A command's code on the LORR and the HESK board; 0 where the board has none.
struct lorr_codes_t {
  std::uint8_t lorr;
  std::uint8_t hesk;
};

// The code on the record's board; 0 for another board or one without the command.
std::uint8_t code_on(const sys_info_t* sip, lorr_codes_t codes) {
  // Only these two board types get a code. The 0 for other boards is what read_byte and write_cmd
  // take as "nothing to send", so a real command code must never be 0.
  if (sip->instrBdType == BD_LORR) return codes.lorr;
  if (sip->instrBdType == BD_HESK) return codes.hesk;
  return 0;
}

// Sends code with args (see jw_transact), with the board link's own messages.
err_code_t send(sys_info_t* sip, std::uint8_t code, std::initializer_list<std::uint8_t> args,
                std::uint8_t* reply) {
  return jw_transact(sip, nullptr, code, args, reply);
}

// A read without arguments whose first data byte is the answer; 0 on a board without it.
err_code_t read_byte(sys_info_t* sip, lorr_codes_t codes, std::uint8_t* out) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  const std::uint8_t code = code_on(sip, codes);
  // This comes before the check of out, so a board without the command returns NO_ERROR even when
  // out is null, and *out keeps its old value.
  if (code == 0) return NO_ERROR;
  if (out == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err_code_t err = send(sip, code, {}, reply);
  // The data start at reply[1]. Copying only on success leaves the caller's value alone after a
  // failed exchange.
  if (err == NO_ERROR) *out = reply[1];
  return err;
}

// An acknowledged command; 0 on a board without it.
err_code_t write_cmd(sys_info_t* sip, lorr_codes_t codes,
                     std::initializer_list<std::uint8_t> args) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  const std::uint8_t code = code_on(sip, codes);
  // Success here does not prove that anything was sent: a board lacking the command gives the same
  // NO_ERROR as an acknowledged one.
  if (code == 0) return NO_ERROR;
  return send(sip, code, args, nullptr);
}

constexpr lorr_codes_t lorr_only(std::uint8_t code) { return {code, 0}; }

// Together hi and lo split a 16-bit value for the wire: 0x1234 gives 0x12 and 0x34.
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v); }

}  // namespace

// Storing null brings the board read back.
void jw_lorr_set_av_mode_double(jw_byte_cmd_fn fn) { av_mode_double.store(fn); }
void jw_lorr_set_wand_mode2_double(jw_byte_cmd_fn fn) { wand_mode2_double.store(fn); }

// ---- 2. Wand, light level and shutter ----

err_code_t jw_write_wand(sys_info_t* sip, std::uint8_t value) {
  return write_cmd(sip, {JW2_WAND_CMD, HESK_WAND_CMD}, {value});
}

err_code_t jw_read_wandMotion(sys_info_t* sip, std::uint8_t* motion) {
  return read_byte(sip, {JW2_WAND_MOTION_CMD, HESK_WAND_MOTION_CMD}, motion);
}

err_code_t jw_av_mode(sys_info_t* sip, std::uint8_t* mode) {
  // The pointer is loaded once and that copy is both tested and called, so a store of null from
  // another thread in between cannot lead to a null call. The double sees the arguments before any
  // check is made.
  if (jw_byte_cmd_fn fn = av_mode_double.load()) return fn(sip, mode);
  return read_byte(sip, {JW2_WAND_MODE_CMD, HESK_WAND_MODE_CMD}, mode);
}

err_code_t jw_llc_stable(sys_info_t* sip, std::uint8_t* stable) {
  return read_byte(sip, {JW2_LLC_STABLE_CMD, HESK_LLC_STABLE_CMD}, stable);
}

err_code_t jw_lock_pos(sys_info_t* sip, std::uint8_t value) {
  return write_cmd(sip, {JW2_LOCK_POS_CMD, HESK_LOCK_POS_CMD}, {value});
}

err_code_t jw_video_pr(sys_info_t* sip) {
  return write_cmd(sip, {JW2_VIDEO_PR_CMD, HESK_VIDEO_PR_CMD}, {});
}

err_code_t jw_write_shutterOutput(sys_info_t* sip, std::uint8_t code) {
  // The 0 in the LORR place makes write_cmd return NO_ERROR on that board without sending.
  return write_cmd(sip, {0, HESK_SHUTTER_OUTPUT_CMD}, {code});
}

err_code_t jw_write_shutterState(sys_info_t* sip, std::uint8_t state) {
  return write_cmd(sip, {0, HESK_SHUTTER_STATE_CMD}, {state});
}

// ---- 3. Optics changers ----

namespace {

// Board software that has the changers.
constexpr int kOpticsSwVersion = 13;
// A changer is polled this often, and given this many polls to stop (125 s).
constexpr int kChangePollMs = 250;
constexpr int kChangeMaxPolls = 500;

// The checks every optics routine makes, in order: another board does nothing (false, 0), older
// software is ERR_NOT_IMPLEMENTED.
bool optics_board(const sys_info_t* sip, err_code_t* err) {
  *err = NO_ERROR;
  // Board type is tested before software version, so old software on another board is not an
  // error. sip is read without a null test; callers must make it first. When the result is false
  // the caller returns *err as it stands.
  if (sip->instrBdType != BD_LORR) return false;
  if (sip->boardSwVersion < kOpticsSwVersion) {
    *err = ERR_NOT_IMPLEMENTED;
    return false;
  }
  return true;
}

using moving_read_fn = err_code_t (*)(sys_info_t*, std::uint8_t*);

// Sends the change and, with wait, polls the moving read until the changer stops.
err_code_t change_and_wait(sys_info_t* sip, std::uint8_t code, std::uint8_t target, int wait,
                           moving_read_fn read_moving, err_code_t timeout) {
  err_code_t err = send(sip, code, {target}, nullptr);
  // Without wait, success means only that the board acknowledged the command; the changer may
  // still be moving.
  if (err != NO_ERROR || !wait) return err;
  // Starting at 1 forces at least one poll. It also means that a read which succeeds without
  // writing its output would keep the loop going until the timeout.
  std::uint8_t moving = 1;
  int count = 0;
  while (moving != 0) {
    // The pause comes before the read, so a waiting call always lasts at least one poll interval.
    u_sleep(kChangePollMs);
    err = read_moving(sip, &moving);
    if (err != NO_ERROR) return err;
    // Counted after each successful read: poll 500 may still end the loop normally, while poll 501
    // returns the timeout whatever it read. A read error ends the wait at once with its own code.
    if (++count > kChangeMaxPolls) return timeout;
  }
  return err;
}

}  // namespace

err_code_t jw_read_wandMode2(sys_info_t* sip, std::uint8_t* out) {
  if (jw_byte_cmd_fn fn = wand_mode2_double.load()) return fn(sip, out);
  if (sip == nullptr) return ERR_INVALID_PARAM;
  // Tested before read_byte looks at out, so a system without ringSpot returns NO_ERROR even for a
  // null out.
  if (!sip->ringSpot) return NO_ERROR;
  return read_byte(sip, lorr_only(JW2_WAND_MODE2_CMD), out);
}

err_code_t jw_change_alignview(sys_info_t* sip, std::uint8_t target, int wait) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = NO_ERROR;
  if (!optics_board(sip, &err)) return err;
  // The range is checked only once the board is known to have the changer; on another board a
  // target of 2 still returns NO_ERROR.
  if (target > 1) return ERR_INVALID_PARAM;
  return change_and_wait(sip, JW2_CHANGE_ALIGNVIEW_CMD, target, wait, jw_read_avMoving,
                         ERR_AV_TIMEOUT);
}

err_code_t jw_change_ringspot(sys_info_t* sip, std::uint8_t target, int wait) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = NO_ERROR;
  if (!optics_board(sip, &err)) return err;
  if (target > 1) return ERR_INVALID_PARAM;
  if (!sip->ringSpot) return NO_ERROR;
  return change_and_wait(sip, JW2_CHANGE_RINGSPOT_CMD, target, wait, jw_read_rsMoving,
                         ERR_RS_TIMEOUT);
}

err_code_t jw_read_avMoving(sys_info_t* sip, std::uint8_t* moving) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = NO_ERROR;
  if (!optics_board(sip, &err)) return err;
  return read_byte(sip, lorr_only(JW2_AV_MOVING_CMD), moving);
}

err_code_t jw_read_rsMoving(sys_info_t* sip, std::uint8_t* moving) {
  // Cleared before any check, so every early return, errors included, reports "not moving" rather
  // than a stale value. After a failed read the output is therefore 0, and only the return code
  // tells that from a changer at rest.
  if (moving != nullptr) *moving = 0;
  if (sip == nullptr) return ERR_INVALID_PARAM;
  err_code_t err = NO_ERROR;
  if (!optics_board(sip, &err)) return err;
  if (!sip->ringSpot) return NO_ERROR;
  return read_byte(sip, lorr_only(JW2_RS_MOVING_CMD), moving);
}

// ---- 4. BRELT, large-aperture PZT and diffuser disk ----

err_code_t jw_brelt_init(sys_info_t* sip) {
  // Must start at 0: on a board without the command read_byte succeeds without writing, and the
  // test below then yields NO_ERROR.
  std::uint8_t status = 0;
  err_code_t err = read_byte(sip, lorr_only(JW2_BRELT_INIT_CMD), &status);
  if (err != NO_ERROR) return err;
  return status != 0 ? ERR_BRELT_INIT : NO_ERROR;
}

err_code_t jw_brelt_pos(sys_info_t* sip, std::int32_t* position, std::uint8_t* status) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->instrBdType != BD_LORR) return NO_ERROR;
  if (position == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  // Sent directly rather than through read_byte, which hands back only the first data byte; six
  // are used here, reply[1] to reply[6].
  err_code_t err = send(sip, JW2_BRELT_POS_CMD, {}, reply);
  if (err != NO_ERROR) return err;
  // The position comes high byte first. Each byte is widened to unsigned before shifting, since a
  // byte of 0x80 or more shifted by 24 would not fit a signed int. Bytes FF FF FF FE give
  // 0xFFFFFFFE, which becomes position -2.
  const std::uint32_t raw = static_cast<std::uint32_t>(reply[1]) << 24 |
                            static_cast<std::uint32_t>(reply[2]) << 16 |
                            static_cast<std::uint32_t>(reply[3]) << 8 | reply[4];
  *position = static_cast<std::int32_t>(raw);
  // A non-null status must have room for two bytes.
  if (status != nullptr) {
    status[0] = reply[5];
    status[1] = reply[6];
  }
  return NO_ERROR;
}

err_code_t jw_read_brelt(sys_info_t* sip, std::uint8_t* value) {
  return read_byte(sip, lorr_only(JW2_BRELT_CMD), value);
}

err_code_t jw_read_pzt3(sys_info_t* sip, std::uint8_t* connected) {
  return read_byte(sip, lorr_only(JW2_PZT3_CMD), connected);
}

err_code_t jw_pzt3_reset(sys_info_t* sip) {
  return write_cmd(sip, lorr_only(JW2_PZT3_RESET_CMD), {});
}

err_code_t jw_read_pzt3Status(sys_info_t* sip, std::uint8_t* trips) {
  return read_byte(sip, lorr_only(JW2_PZT3_STATUS_CMD), trips);
}

err_code_t jw_read_pzt3PwrChk(sys_info_t* sip, std::uint8_t* on) {
  return read_byte(sip, lorr_only(JW2_PZT3_PWRCHK_CMD), on);
}

err_code_t jw_write_pzt3Ramp(sys_info_t* sip, std::uint16_t gain1, std::uint16_t gain2,
                             std::uint16_t gain3) {
  // Six argument bytes, each gain high byte first: a gain1 of 0x0102 goes out as 1, 2.
  return write_cmd(sip, lorr_only(JW2_PZT3_RAMP_CMD),
                   {hi(gain1), lo(gain1), hi(gain2), lo(gain2), hi(gain3), lo(gain3)});
}

err_code_t jw_read_ddVoltChk(sys_info_t* sip, std::uint8_t* status) {
  // Needed here although read_byte repeats it, because sysType is read first.
  if (sip == nullptr) return ERR_INVALID_PARAM;
  // A JDX system has no diffuser disk.
  if (sip->sysType == SYS_JDX) return NO_ERROR;
  return read_byte(sip, lorr_only(JW2_DD_VOLTCHK_CMD), status);
}

// ---- 5. Information messages ----

namespace {

// One known message: its code, the kind reported for it and the data values it may carry.
// n_accepted bounds the search because unused places in accepted are filled with 0, which would
// otherwise match a data byte of 0.
struct info_row_t {
  std::uint8_t code;
  int kind;
  int accepted[4];
  int n_accepted;
};

// Row order matters: jw_read_info_event owns rows 0 to 2 and jw_read_info_event2 rows 3 and 4, by
// the index and count they pass. Adding or moving a row means changing those numbers too.
constexpr info_row_t kInfoRows[] = {
    {JW_MSG_87, 0, {2, 8, 9, 12}, 4},         {JW_MSG_9B, 1, {0, 1}, 2},  {JW_MSG_9D, 2, {0, 1}, 2},
    {JW_MSG_81, 10, {102, 108, 109, 112}, 4}, {JW_MSG_8B, 11, {0, 1}, 2},
};

// Reads one unsolicited message: its code and data byte.
err_code_t read_message(sys_info_t* sip, std::uint8_t* code, std::uint8_t* data) {
  std::uint8_t buf[JW_FRAME_SIZE] = {};
  int length = 0;
  err_code_t err = ur_readJW(&sip->jwLink, buf, JW_RESP_UNSOLICITED, &length);
  // These two link results become the general receive error; other failures pass through
  // unchanged.
  if (err == JW_RECV_BAD_CHECKSUM || err == JW_RECV_REFUSED) return ERR_JW_RECV_FAILED;
  if (err != NO_ERROR) return err;
  // A message carries its code, one data byte and the checksum.
  if (length < 3) return ERR_JW_RECV_FAILED;
  *code = buf[0];
  *data = buf[1];
  return NO_ERROR;
}

// Decodes a message with the rows [first, first + count) of the table.
err_code_t read_info(sys_info_t* sip, int first, int count, int* kind, int* value) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  // Another kind of board returns NO_ERROR with kind and value untouched, so callers cannot take
  // success as proof that a message arrived.
  if (!jw_is_jw_board(sip)) return NO_ERROR;
  if (kind == nullptr || value == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t code = 0;
  std::uint8_t data = 0;
  err_code_t err = read_message(sip, &code, &data);
  if (err != NO_ERROR) return err;
  // The whole table is searched, not just the caller's rows, so that a message belonging to the
  // other routine can be told from an unknown code.
  for (int i = 0; i < static_cast<int>(std::size(kInfoRows)); ++i) {
    const info_row_t& row = kInfoRows[i];
    if (row.code != code) continue;
    *value = data;
    // For example, code 0x81 with data 102 read by jw_read_info_event matches row 3, outside 0 to
    // 2: value becomes 102, kind stays as it was and the result is NO_ERROR. The message has been
    // consumed, and its data are not checked against the accepted list.
    if (i < first || i >= first + count) return NO_ERROR;
    *kind = row.kind;
    for (int k = 0; k < row.n_accepted; ++k) {
      if (row.accepted[k] == data) return NO_ERROR;
    }
    // Kind and value are already set at this point: code 0x9B with data 5 gives kind 1, value 5
    // and this error.
    return ERR_JW_RECV_FAILED;
  }
  // No row has this code; kind and value are left untouched.
  return ERR_JW_RECV_FAILED;
}

}  // namespace

err_code_t jw_read_info_event(sys_info_t* sip, int* kind, int* value) {
  return read_info(sip, 0, 3, kind, value);
}

err_code_t jw_read_info_event2(sys_info_t* sip, int* kind, int* value) {
  return read_info(sip, 3, 2, kind, value);
}

err_code_t jw_read_info_byte(sys_info_t* sip, std::uint8_t* value) {
  // Unlike the two decoders, this reports a non-JW board as an error.
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  if (value == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t code = 0;
  // The code is dropped, so a message of any code is accepted and its data byte is not checked.
  // value is written only when the message was read whole.
  return read_message(sip, &code, value);
}
