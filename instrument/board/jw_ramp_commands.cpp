// JW ramp and PIFOC commands.
//
//   1. Codes by board type and the request sender
//   2. Ramp slots and the upload
//   3. PIFOC level, reset and compensation

#include "instrument/board/jw_ramp_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_int.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_file.h"

// ---- 1. Codes by board type and the request sender ----

namespace {

// A command's code on each JW board; 0 where the board has no such command.
struct board_codes_t {
  std::uint8_t lorr;
  std::uint8_t vant;
  std::uint8_t hesk;
  std::uint8_t brant;
};

constexpr board_codes_t kDac = {JW2_RAMP_DAC_CMD, VANT_RAMP_DAC_CMD, HESK_RAMP_DAC_CMD,
                                JW1_RAMP_DAC_CMD};
constexpr board_codes_t kLoad = {JW2_RAMP_LOAD_CMD, VANT_RAMP_LOAD_CMD, HESK_RAMP_LOAD_CMD,
                                 JW1_RAMP_LOAD_CMD};
constexpr board_codes_t kData = {JW2_RAMP_DATA_CMD, VANT_RAMP_DATA_CMD, HESK_RAMP_DATA_CMD,
                                 JW1_RAMP_DATA_CMD};
constexpr board_codes_t kComplete = {JW2_RAMP_COMPLETE_CMD, VANT_RAMP_COMPLETE_CMD,
                                     HESK_RAMP_COMPLETE_CMD, JW1_RAMP_COMPLETE_CMD};
constexpr board_codes_t kIdle = {JW2_RAMP_IDLE_CMD, VANT_RAMP_IDLE_CMD, HESK_RAMP_IDLE_CMD,
                                 JW1_RAMP_IDLE_CMD};
constexpr board_codes_t kStart = {JW2_RAMP_START_CMD, VANT_RAMP_START_CMD, HESK_RAMP_START_CMD,
                                  JW1_RAMP_START_CMD};
constexpr board_codes_t kDelete = {JW2_RAMP_DELETE_CMD, VANT_RAMP_DELETE_CMD, HESK_RAMP_DELETE_CMD,
                                   JW1_RAMP_DELETE_CMD};
constexpr board_codes_t kRequest = {JW2_RAMP_REQUEST_CMD, VANT_RAMP_REQUEST_CMD,
                                    HESK_RAMP_REQUEST_CMD, JW1_RAMP_REQUEST_CMD};
constexpr board_codes_t kUpdateRate = {0, VANT_RAMP_UPDATERATE_CMD, 0, JW1_RAMP_UPDATERATE_CMD};
constexpr board_codes_t kAbort = {0, VANT_RAMP_ABORT_CMD, 0, JW1_RAMP_ABORT_CMD};

// The code of the record's board, or 0.
std::uint8_t code_on(const sys_info_t* sip, const board_codes_t& codes) {
  if (sip == nullptr) return 0;
  switch (sip->instrBdType) {
    case BD_LORR:
      return codes.lorr;
    case BD_VANT:
      return codes.vant;
    case BD_HESK:
      return codes.hesk;
    case BD_BRANT:
      return codes.brant;
    default:
      return 0;
  }
}

std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v); }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(be16(p)) << 16 | be16(p + 2);
}

// Sends `code` with `args` on the record's board (see jw_transact); code 0 is a command the
// board does not have.
err_code_t send(sys_info_t* sip, const char* routine, std::uint8_t code,
                std::initializer_list<std::uint8_t> args, std::uint8_t* reply) {
  if (code == 0) return ERR_WRONG_INSTR_BOARD;
  return jw_transact(sip, routine, code, args, reply);
}

}  // namespace

// ---- 2. Ramp slots and the upload ----

err_code_t jw_write_rampDac(sys_info_t* sip, std::uint16_t value) {
  return send(sip, "jw_write_rampDac", code_on(sip, kDac), {hi(value), lo(value)}, nullptr);
}

err_code_t jw_write_rampLoad(sys_info_t* sip, std::uint8_t slot, const rr_ramp_hdr_t* hdr) {
  const std::uint8_t code = code_on(sip, kLoad);
  if (code == 0) return ERR_WRONG_INSTR_BOARD;
  if (hdr == nullptr) return ERR_INVALID_PARAM;
  // The 16-bit fields go as their low 16 bits, the byte fields as their low byte.
  const auto n = static_cast<unsigned>(hdr->nPoints);
  const auto offset = static_cast<unsigned>(hdr->offset);
  const auto trigStart = static_cast<unsigned>(hdr->trigStartAddr);
  const auto trigEnd = static_cast<unsigned>(hdr->trigEndAddr);
  const auto rate = static_cast<unsigned>(hdr->updateRate);
  return send(sip, "jw_write_rampLoad", code,
              {slot, lo(static_cast<unsigned>(hdr->rampID)), lo(static_cast<unsigned>(hdr->polar)),
               hi(n), lo(n), hi(offset), lo(offset), hi(trigStart), lo(trigStart), hi(trigEnd),
               lo(trigEnd), hi(rate), lo(rate)},
              nullptr);
}

err_code_t jw_write_rampData(sys_info_t* sip, int n, const std::uint16_t* samples,
                             std::uint8_t* status) {
  const std::uint8_t code = code_on(sip, kData);
  const jw_cmd_t* cmd = code != 0 ? jw_cmd_entry(sip->instrBdType, code) : nullptr;
  if (cmd == nullptr) return ERR_WRONG_INSTR_BOARD;
  // The board cannot take a larger block: the buffer below holds exactly the largest one.
  if (n < 0 || n > JW_RAMP_BLOCK_POINTS) return ERR_PARAM_OUT_OF_RANGE;
  if (n > 0 && samples == nullptr) return ERR_INVALID_PARAM;
  // A header frame whose checksum covers code and count, then the samples big-endian and one
  // sum of the sample bytes; the writer adds no checksum of its own.
  std::uint8_t block[JW_BLOCK_MAX] = {};
  block[0] = cmd->reqLen;
  block[1] = code;
  block[2] = hi(static_cast<unsigned>(n));
  block[3] = lo(static_cast<unsigned>(n));
  block[4] = ur_checksum(block + 1, 3);
  for (int i = 0; i < n; ++i) {
    block[5 + 2 * i] = hi(samples[i]);
    block[6 + 2 * i] = lo(samples[i]);
  }
  block[5 + 2 * n] = ur_checksum(block + 5, 2 * n);
  int replyLen = 0;
  err_code_t err = ur_writeJW_reply(&sip->jwLink, 5 + 2 * n + 1, block, 1, 1, &replyLen);
  if (err != NO_ERROR) return err;
  if (replyLen < cmd->replyLen) {
    msg_callback("jw_write_rampData: short reply to %s: length %d, wanted %d\n", cmd->name,
                 replyLen, cmd->replyLen);
    return ERR_JW_RECV_FAILED;
  }
  if (status != nullptr) *status = block[1];
  return NO_ERROR;
}

err_code_t jw_ramp_complete(sys_info_t* sip) {
  return send(sip, "jw_ramp_complete", code_on(sip, kComplete), {}, nullptr);
}

err_code_t jw_read_rampIdle(sys_info_t* sip, std::uint8_t* idle) {
  const std::uint8_t code = code_on(sip, kIdle);
  if (code == 0) return ERR_WRONG_INSTR_BOARD;
  if (idle == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err_code_t err = send(sip, "jw_read_rampIdle", code, {}, reply);
  if (err == NO_ERROR) *idle = reply[1];
  return err;
}

err_code_t jw_ramp_start(sys_info_t* sip, std::uint8_t slot) {
  return send(sip, "jw_ramp_start", code_on(sip, kStart), {slot}, nullptr);
}

err_code_t jw_ramp_request(sys_info_t* sip, std::uint8_t* list) {
  if (list == nullptr) return ERR_INVALID_PARAM;
  std::fill_n(list, JW_RAMP_SLOT_LIST_SIZE, JW_RAMP_SLOT_EMPTY);
  const std::uint8_t code = code_on(sip, kRequest);
  if (code == 0) return ERR_WRONG_INSTR_BOARD;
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
  const std::uint8_t code = code_on(sip, kDelete);
  if (code == 0) return ERR_WRONG_INSTR_BOARD;
  return jw_write_byte(sip, code, slot);
}

err_code_t jw_ramp_updaterate(sys_info_t* sip, std::uint8_t slot, std::uint16_t rate) {
  std::uint8_t reply[JW_FRAME_SIZE];
  err_code_t err =
      send(sip, "jw_ramp_updaterate", code_on(sip, kUpdateRate), {slot, hi(rate), lo(rate)}, reply);
  if (err != NO_ERROR) return err;
  // The status the board gives for a slot that holds no ramp.
  const std::uint8_t no_ramp = sip->instrBdType == BD_BRANT ? 23 : 19;
  return reply[1] == no_ramp ? ERR_INVALID_RAMP_INDEX : NO_ERROR;
}

err_code_t jw_ramp_abort(sys_info_t* sip) {
  const std::uint8_t code = code_on(sip, kAbort);
  if (code == 0) return NO_ERROR;
  return send(sip, "jw_ramp_abort", code, {}, nullptr);
}

err_code_t jw_read_ramp_event(sys_info_t* sip, int* kind, int* slot) {
  if (sip == nullptr || sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  if (kind == nullptr || slot == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t buf[JW_FRAME_SIZE] = {};
  int length = 0;
  err_code_t err = ur_readJW(&sip->jwLink, buf, JW_RESP_UNSOLICITED, &length);
  if (err == JW_RECV_BAD_CHECKSUM || err == JW_RECV_REFUSED) return ERR_JW_RECV_FAILED;
  if (err != NO_ERROR) return err;
  if ((buf[0] != JW_MSG_9B && buf[0] != JW_MSG_9C) || length < 3) return ERR_JW_RECV_FAILED;
  *kind = buf[0] == JW_MSG_9B ? 0 : 1;
  *slot = buf[1] - 1;
  return NO_ERROR;
}

err_code_t jw_start_ramp_if_idle(sys_info_t* sip, std::uint8_t slot) {
  std::uint8_t idle = 0;
  err_code_t err = jw_read_rampIdle(sip, &idle);
  if (err != NO_ERROR) return err;
  if (idle == 0) return ERR_RAMP_BUSY;
  return jw_ramp_start(sip, slot);
}

err_code_t jw_load_ramp_data(sys_info_t* sip, std::uint8_t slot, const rr_ramp_hdr_t* hdr,
                             const std::uint16_t* samples) {
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  // The load command carries the count in 16 bits; a count it cannot carry, or samples that
  // are not there, would leave the board with another ramp than the caller's.
  if (hdr == nullptr || hdr->nPoints < 0 || hdr->nPoints > 0xFFFF || samples == nullptr) {
    return ERR_RAMP_LOAD;
  }
  err_code_t err = jw_write_rampLoad(sip, slot, hdr);
  if (err == NO_ERROR) {
    int remaining = hdr->nPoints;
    const std::uint16_t* p = samples;
    // No block status yet counts as 0, so a failed first block is sent once more too.
    std::uint8_t last_status = 0;
    while (remaining > 0) {
      const int m = std::min(remaining, JW_RAMP_BLOCK_POINTS);
      std::uint8_t status = 0;
      err = jw_write_rampData(sip, m, p, &status);
      if (err != NO_ERROR && last_status == 0) err = jw_write_rampData(sip, m, p, &status);
      if (err != NO_ERROR) break;
      last_status = status;
      remaining -= m;
      p += m;
    }
  }
  // The board closes the load whatever happened; a failed upload leaves no half ramp behind.
  (void)jw_ramp_complete(sip);
  if (err != NO_ERROR) (void)jw_ramp_delete(sip, slot);
  return err;
}

// ---- 3. PIFOC level, reset and compensation ----

namespace {

bool is_brant_system(const sys_info_t* sip) {
  switch (static_cast<int>(sip->sysType)) {
    case 5:
    case 7:
    case 11:
    case 13:
    case 20:
      return true;
    default:
      return false;
  }
}

// The BRANT-board commands: another board has none of them.
err_code_t brant_send(sys_info_t* sip, const char* routine, std::uint8_t code,
                      std::initializer_list<std::uint8_t> args, std::uint8_t* reply) {
  if (sip == nullptr || sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  return send(sip, routine, code, args, reply);
}

// A diagnostic of the compensation readers: printed, and kept in the PIFOC's log when the
// system has one.
void report(sys_info_t* sip, const char* text) {
  msg_callback("%s", text);
  if (sip->pifoc != nullptr) (void)brant_log_pifoc_diagnostic(sip, text);
}

// A 24-bit converter reading as the board sends it, sign-extended in its 32 bits.
std::int64_t reading(std::uint32_t raw) { return static_cast<std::int32_t>(raw); }

bool saturated(std::uint32_t raw) {
  return raw == JW_PIFOC_SATURATED_HIGH || raw == JW_PIFOC_SATURATED_LOW;
}

// The board reports its readings right-shifted by s of at most 4 bits; a larger s would ask
// for a right shift the readings never had.
constexpr int kMaxShift = 4;

std::int64_t scaled(std::uint32_t raw, int shift) {
  return reading(raw) * (std::int64_t{1} << (kMaxShift - shift));
}

}  // namespace

err_code_t jw_write_pifocLevel(sys_info_t* sip, std::uint16_t level) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  // The code is that of the system's board; a record whose board is another is refused rather
  // than sent a command of the other board's table.
  if (is_brant_system(sip)) {
    if (sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
    return jw_write_u16(sip, JW1_PIFOC_LEVEL_CMD, level);
  }
  if (sip->sysType == SYS_VANT) {
    if (sip->instrBdType != BD_VANT) return ERR_WRONG_INSTR_BOARD;
    return jw_write_u16(sip, VANT_PIFOC_LEVEL_CMD, level);
  }
  return NO_ERROR;
}

err_code_t jw_pifoc_reset(sys_info_t* sip, std::uint16_t value, std::uint8_t flag) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (!is_brant_system(sip)) return NO_ERROR;
  if (sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  return send(sip, "jw_pifoc_reset", JW1_PIFOC_RESET_CMD, {hi(value), lo(value), flag}, nullptr);
}

err_code_t jw_pc_ramp_done(sys_info_t* sip) {
  return brant_send(sip, "jw_pc_ramp_done", JW1_PC_RAMP_DONE_CMD, {}, nullptr);
}

err_code_t jw_ramp_comp_load(sys_info_t* sip, std::uint8_t slot, const rr_ramp_hdr_t* hdr) {
  if (sip == nullptr || sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  if (hdr == nullptr) return ERR_INVALID_PARAM;
  const auto filter = static_cast<unsigned>(hdr->compFilter);
  const auto buckets = static_cast<unsigned>(hdr->nBuckets);
  // The fourth byte is the working byte the acquisition manager keeps beside the measurement
  // mode: the third camera mode index.
  return send(sip, "jw_ramp_comp_load", JW1_RAMP_COMP_LOAD_CMD,
              {slot, lo(static_cast<unsigned>(hdr->compGain)),
               lo(static_cast<unsigned>(hdr->cameraInterlace)), sip->thirdModeIndex, hi(filter),
               lo(filter), hi(buckets), lo(buckets)},
              nullptr);
}

err_code_t jw_pc_adc_set(sys_info_t* sip, std::uint8_t channel, std::uint8_t range,
                         std::uint8_t enable, std::uint16_t period) {
  if (sip == nullptr || sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  const bool channel_ok = channel <= 1 || (channel >= 5 && channel <= 7);
  if (!channel_ok || range > 3 || enable > 1) return ERR_PARAM_OUT_OF_RANGE;
  return send(sip, "jw_pc_adc_set", JW1_PC_ADC_SET_CMD,
              {channel, range, enable, hi(period), lo(period)}, nullptr);
}

err_code_t jw_pifoc_adcRead(sys_info_t* sip, std::uint8_t channel, std::int64_t* value) {
  if (sip == nullptr || sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  if (channel > 1) return ERR_PARAM_OUT_OF_RANGE;
  if (value == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err_code_t err = send(sip, "jw_pifoc_adcRead", JW1_PC_ADC_READ_CMD, {channel}, reply);
  if (err != NO_ERROR) return err;
  const int shift = reply[1];
  const std::uint32_t raw = be32(reply + 2);
  if (channel == 0) {
    *value = reading(raw);
    return NO_ERROR;
  }
  char text[96];
  if (raw == JW_PIFOC_ADC_INVALID || saturated(raw)) {
    std::snprintf(text, sizeof text, "### jw_pifoc_adcRead: invalid ADC value = 0x%8.8x\n", raw);
    report(sip, text);
    return ERR_PIFOC_COMP;
  }
  if (shift > kMaxShift) {
    std::snprintf(text, sizeof text, "### jw_pifoc_adcRead: invalid ADC shift = 0x%8.8x\n",
                  static_cast<unsigned>(shift));
    report(sip, text);
    return ERR_PIFOC_COMP;
  }
  *value = scaled(raw, shift);
  return NO_ERROR;
}

err_code_t jw_pifoc_comp(sys_info_t* sip, jw_pifoc_comp_t* out) {
  if (sip == nullptr || sip->instrBdType != BD_BRANT) return ERR_WRONG_INSTR_BOARD;
  if (out == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t reply[JW_FRAME_SIZE];
  err_code_t err = send(sip, "jw_pifoc_comp", JW1_PC_READ_CMD, {}, reply);
  if (err != NO_ERROR) return err;
  static constexpr const char* kNames[5] = {"min", "max", "first", "mid", "last"};
  std::uint32_t raw[5];
  for (int i = 0; i < 5; ++i) raw[i] = be32(reply + 5 + 4 * i);
  const int shift = reply[25];
  char text[96];
  for (int i = 0; i < 5; ++i) {
    if (!saturated(raw[i])) continue;
    std::snprintf(text, sizeof text, "### jw_pifoc_comp: bad %s value 0x%8.8x\n", kNames[i],
                  raw[i]);
    report(sip, text);
    return ERR_PIFOC_COMP;
  }
  if (shift > kMaxShift) {
    std::snprintf(text, sizeof text, "### jw_pifoc_comp: bad shift value 0x%8.8x\n",
                  static_cast<unsigned>(shift));
    report(sip, text);
    return ERR_PIFOC_COMP;
  }
  out->value1 = be16(reply + 1);
  out->value2 = be16(reply + 3);
  out->min = scaled(raw[0], shift);
  out->max = scaled(raw[1], shift);
  out->first = scaled(raw[2], shift);
  out->mid = scaled(raw[3], shift);
  out->last = scaled(raw[4], shift);
  return NO_ERROR;
}

err_code_t jw_pifoc_leakage(sys_info_t* sip, const jw_pifoc_adc_params_t* params,
                            std::int64_t* leakage) {
  if (!jw_is_jw_board(sip)) return ERR_WRONG_INSTR_BOARD;
  if (leakage == nullptr) return ERR_INVALID_PARAM;
  const std::uint8_t range = params != nullptr ? params->range : 2;
  const std::uint16_t period = params != nullptr ? params->period : 625;
  err_code_t err = jw_pc_adc_set(sip, 1, range, 1, period);
  if (err != NO_ERROR) return err;
  // One converter period for the channel to settle; its first reading is not used.
  u_sleep(static_cast<int>(period * 9000 / 15625));
  std::int64_t value = 0;
  err = jw_pifoc_adcRead(sip, 1, &value);
  if (err != NO_ERROR) return err;
  err = jw_pc_adc_set(sip, 0, range, 1, period);
  if (err != NO_ERROR) return err;
  constexpr int kReads = 10;
  std::int64_t sum = 0;
  for (int i = 0; i < kReads; ++i) {
    err = jw_pifoc_adcRead(sip, 1, &value);
    if (err != NO_ERROR) return err;
    sum += value;
  }
  *leakage = sum / kReads;
  return NO_ERROR;
}
