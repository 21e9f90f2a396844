// The Tarn board. Divisions, in order:
//   1. Register-layer state and byte access
//   2. Control registers, zoom, shutter, PZT power and relays
//   3. PZT and light DACs, status reads
//   4. Ramp memory, ramp load and start
//   5. Init and done
//   6. Board layer
#include "instrument/board/tarn.h"

#include <cmath>
#include <cstdio>

#include "acquisition/frame_acquisition.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/port_io.h"
#include "instrument/board/tarn_int.h"
#include "instrument/board/tarn_testing.h"
#include "instrument/board/wend_llc.h"

// ---- 1. Register-layer state and byte access ------------------------------------------------

namespace {

// One port number can mean different things by direction: port 0 takes motor control on a write
// and gives status on a read, port 14 takes the PZT DAC and gives inputs. What was written to such
// a port therefore can't be read back. A name ending in LO is the low byte of a pair whose high
// byte sits at the next port.
enum : int {
  REG_MOTOR = 0,       // write: motor control; read: status
  REG_RAMP = 1,        // write: ramp control; read: ramp status
  REG_START_LO = 2,    // ramp start address
  REG_ADDR_LO = 4,     // read: current ramp address
  REG_END_LO = 6,      // ramp end address
  REG_RATE_LO = 8,     // ramp rate
  REG_PAGE_LO = 10,    // ramp memory page
  REG_PAGE_HI = 11,
  REG_LLC_LO = 12,     // write: light DAC; read: versions
  REG_BOARD_TYPE = 13,
  REG_PZT_LO = 14,     // write: PZT DAC; read: inputs
  // Eight words are visible at a time, k = 0 to 7, at ports 16 to 31; the page registers choose
  // which eight.
  REG_MEM_LO = 16,     // ramp memory word k at 16 + 2k
};

// Motor control bits.
constexpr std::uint8_t MOTOR_ZOOM_DRIVE = 0x03;
// The two directions are separate bits under one mask, MOTOR_ZOOM_DRIVE, so selecting one always
// clears the other, and writing 0 under the mask stops the motor.
constexpr std::uint8_t MOTOR_ZOOM_TO_0 = 0x01;
constexpr std::uint8_t MOTOR_ZOOM_TO_1 = 0x02;
constexpr std::uint8_t MOTOR_ZOOM_OC_RESET = 0x08;
constexpr std::uint8_t MOTOR_SHUTTER = 0x10;
// The over-current reset acts once: held, it would hide every later over current.
constexpr std::uint8_t MOTOR_ONE_SHOT = MOTOR_ZOOM_OC_RESET;

// Ramp control bits.
constexpr std::uint8_t RAMP_START = 0x01;
constexpr std::uint8_t RAMP_ENABLE_A = 0x04;
constexpr std::uint8_t RAMP_STACK_RESET = 0x08;
constexpr std::uint8_t RAMP_ENABLE_B = 0x10;
constexpr std::uint8_t RAMP_GROUND_RESET = 0x20;
constexpr std::uint8_t RAMP_HV_ON = 0x40;
constexpr std::uint8_t RAMP_AUX = 0x80;
// These bits are written once and then dropped from the shadow. Otherwise a later relay or
// high-voltage change would send the start bit or a fault reset again.
constexpr std::uint8_t RAMP_ONE_SHOT = RAMP_START | RAMP_STACK_RESET | RAMP_GROUND_RESET;

// Status bits (register 0 and 1 reads, register 14 read).
constexpr std::uint8_t ST_ZOOM_AT_0 = 0x04;
constexpr std::uint8_t ST_ZOOM_AT_1 = 0x08;
constexpr std::uint8_t ST_ZOOM_OC = 0x10;
constexpr std::uint8_t ST_POS_A = 0x20;
// Both supply bits are set when the supply is good, so the fault readers invert them.
constexpr std::uint8_t ST_CTRLR_SUPPLY_GOOD = 0x40;
constexpr std::uint8_t ST_INST_SUPPLY_GOOD = 0x80;
constexpr std::uint8_t RS_RUNNING = 0x02;
constexpr std::uint8_t RS_STACK_FAULT = 0x04;
constexpr std::uint8_t RS_GROUND_FAULT = 0x10;
// Set when the high voltage is off, the opposite sense to RAMP_HV_ON in the control register;
// tarnReadRampHv inverts it.
constexpr std::uint8_t RS_HV_OFF = 0x40;
constexpr std::uint8_t IN_POS_B = 0x02;
constexpr std::uint8_t IN_SWITCH_A = 0x04;

constexpr int ZOOM_POLLS = 20;
// 20 polls with 250 ms after each give a zoom move about 5 seconds before it counts as timed out.
constexpr int ZOOM_POLL_MS = 250;
// No page: the first ramp memory access always writes the page registers.
constexpr int NO_PAGE = -1;

// Where one ramp lies in the board's memory and how fast it plays. Both addresses are inclusive
// word addresses: 100 samples in slot 0 give start 0 and end 99. The other fields mean something
// only while loaded is set.
struct tarn_slot_t {
  int start;
  int end;
  int rate;
  bool loaded;
};

// Everything the register layer remembers between calls. Much of it stands in for values the board
// can't return, so it must change only together with a successful write.
struct tarn_state_t {
  rtio_handle_t handle = RTIO_CLOSED;
  bool initialised = false;
  // Last value written to the motor control register, less its one-shot bits. Changing one bit
  // without disturbing the rest depends on it, because reading the port gives status.
  std::uint8_t motorShadow = 0;
  std::uint8_t rampShadow = 0;
  // Page now held in the page registers, kept to avoid rewriting them for every word of a ramp.
  int page = NO_PAGE;
  // Last DAC value written, as a signed 14-bit number from -8192 to 8191 once a write has gone
  // through.
  int pztDac = TARN_PZT_REST;
  // False from the start of a ramp until the next DAC write: in between, the ramp drives the PZT
  // and pztDac no longer tells where it is.
  bool pztCurrent = true;
  // The raw light DAC value after tarnWriteLLC, or whatever level was passed to tarn_hw_note_llc.
  // tarn_get_llc has to know which kind it is before converting.
  int llc = 0;
  int zoomState = TARN_ZOOM_STOPPED;
  int rampFlags = 0;
  tarn_slot_t slots[TARN_SLOTS] = {};
};

// A single instance, so the process drives one board at a time; tarnHwInit closes an earlier
// handle before opening another.
tarn_state_t g;

// Flushed at once, so the message isn't left in the stdio buffer if the process then ends
// abnormally.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Keeps only the low eight bits, which lets out_pair and tarnSetRampPage pass a wider value
// without masking it first.
bool out_byte(int port, unsigned value) {
  return rtio_out_byte(g.handle, port, value & 0xFFu) == NO_ERROR;
}

bool in_byte(int port, std::uint8_t* value) {
  return rtio_in_byte(g.handle, port, value) == NO_ERROR;
}

// A 16-bit value to a low and high register pair, low byte first.
bool out_pair(int port, unsigned value) {
  // If the low byte fails, the high byte isn't sent. If the high byte fails, the register already
  // holds the new low byte, so a failure can leave a mixed value behind.
  return out_byte(port, value) && out_byte(port + 1, value >> 8);
}

// One bit of a register read as 0 or 1.
int read_bit(int port, std::uint8_t bit, int* set) {
  // The output is touched only on success. Callers that invert or remap the bit therefore test the
  // result before they use it.
  if (!g.initialised) return TARN_NOT_INIT;
  std::uint8_t v = 0;
  if (!in_byte(port, &v)) return TARN_IO_FAIL;
  *set = (v & bit) != 0 ? 1 : 0;
  return TARN_OK;
}

// A 14-bit two's-complement value as an int.
int sign14(unsigned v) {
  // Bits 14 and 15 are dropped first, then bit 13 is taken as the sign: 0x1FFF gives 8191, 0x2000
  // gives -8192 and 0x3FFF gives -1. A ramp word with bit 15 set thus decodes to the same level as
  // one without it.
  v &= 0x3FFFu;
  return (v & 0x2000u) != 0 ? static_cast<int>(v) - 0x4000 : static_cast<int>(v);
}

// Makes every slot need a new tarnRampLoad before tarnRampStart accepts it. Addresses and rates
// stay in place but are out of reach while loaded is false.
void clear_run_state() {
  for (tarn_slot_t& s : g.slots) s.loaded = false;
  g.rampFlags = 0;
}

}  // namespace

bool tarn_hw_initialised() { return g.initialised; }
// Records a level without touching the light DAC, so that tarnReadLLC can report one that was set
// by other means.
void tarn_hw_note_llc(int level) { g.llc = level; }

// Closes an open driver handle before the state is overwritten, since the handle would otherwise
// be lost while still open.
void tarn_reset_for_tests() {
  if (g.handle != RTIO_CLOSED) (void)rtio_close(&g.handle);
  g = tarn_state_t{};
}

int tarn_zoom_state_for_tests() { return g.zoomState; }
long long tarn_handle_for_tests() { return static_cast<long long>(g.handle); }

// ---- 2. Control registers, zoom, shutter, PZT power and relays -------------------------------

namespace {

// Read-modify-write on the shadow instead of the port. With shadow 0x10 (shutter), mask 0x03 and
// bits 0x02, it writes 0x12 and stores 0x12. With mask and bits both 0x08 it then writes 0x1A, but
// stores 0x12 again because 0x08 is one-shot. Bits are ORed in as they are, so callers must keep
// them inside the mask.
int control(int port, std::uint8_t* shadow, std::uint8_t oneShot, std::uint8_t mask,
            std::uint8_t bits) {
  if (!g.initialised) return TARN_NOT_INIT;
  const auto value = static_cast<std::uint8_t>((*shadow & ~mask) | bits);
  // The shadow is left alone on a failed write, so the next call starts again from the last value
  // known to have been sent.
  if (!out_byte(port, value)) return TARN_IO_FAIL;
  *shadow = static_cast<std::uint8_t>(value & ~oneShot);
  return TARN_OK;
}

int ramp_bit(std::uint8_t bit, int on) { return tarnRampControl(bit, on ? bit : 0); }

}  // namespace

// A mask of 0xFF replaces the whole register whatever the shadow holds, which is how tarnHwInit
// gets rid of values from an earlier session.
int tarnMotorControl(std::uint8_t mask, std::uint8_t bits) {
  return control(REG_MOTOR, &g.motorShadow, MOTOR_ONE_SHOT, mask, bits);
}

int tarnRampControl(std::uint8_t mask, std::uint8_t bits) {
  return control(REG_RAMP, &g.rampShadow, RAMP_ONE_SHOT, mask, bits);
}

// Both versions share one byte: a read of 0x31 gives low 1 and high 3.
int tarnReadVersions(std::uint8_t* low, std::uint8_t* high) {
  if (!g.initialised) return TARN_NOT_INIT;
  std::uint8_t v = 0;
  if (!in_byte(REG_LLC_LO, &v)) return TARN_IO_FAIL;
  *low = v & 0x0F;
  *high = static_cast<std::uint8_t>(v >> 4);
  return TARN_OK;
}

int tarnReadBoardType(std::uint8_t* type) {
  if (!g.initialised) return TARN_NOT_INIT;
  return in_byte(REG_BOARD_TYPE, type) ? TARN_OK : TARN_IO_FAIL;
}

int tarnZoomStop() {
  int r = tarnMotorControl(MOTOR_ZOOM_DRIVE, 0);
  if (r == TARN_OK) g.zoomState = TARN_ZOOM_STOPPED;
  return r;
}

// Drives the motor and blocks until the end switch for the position closes, an over current trips
// or the polls run out. A position other than 1 counts as 0.
int tarnZoomCtrl(int position) {
  if (!g.initialised) return TARN_NOT_INIT;
  const int p = position == 1 ? 1 : 0;
  // Positions 0 and 1 are stored directly as states, so a request for the position already reached
  // returns without moving. Stopped, timed out and over current must keep values other than 0 and
  // 1, or a needed move would be skipped.
  if (p == g.zoomState) return TARN_OK;
  g.zoomState = TARN_ZOOM_AT_0;
  if (tarnMotorControl(MOTOR_ZOOM_DRIVE, p == 1 ? MOTOR_ZOOM_TO_1 : MOTOR_ZOOM_TO_0) != TARN_OK) {
    return TARN_IO_FAIL;
  }
  g.zoomState = TARN_ZOOM_AT_1;  // moving
  const std::uint8_t arrived = p == 1 ? ST_ZOOM_AT_1 : ST_ZOOM_AT_0;
  for (int poll = 0; poll < ZOOM_POLLS; ++poll) {
    std::uint8_t st = 0;
    if (!in_byte(REG_MOTOR, &st)) {
      g.zoomState = TARN_ZOOM_AT_0;
      return TARN_IO_FAIL;
    }
    // Tested before the end switch, so a trip is reported even if the same read also shows the
    // position as reached.
    if ((st & ST_ZOOM_OC) != 0) {
      g.zoomState = TARN_ZOOM_OVER_CURRENT;
      return TARN_ZOOM_OC;
    }
    if ((st & arrived) != 0) {
      g.zoomState = p;
      return TARN_OK;
    }
    u_sleep(ZOOM_POLL_MS);
  }
  (void)tarnZoomStop();
  // Set after tarnZoomStop, which on success records the plain stopped state and would otherwise
  // hide the timeout.
  g.zoomState = TARN_ZOOM_TIMED_OUT;
  return TARN_ZOOM_TIMEOUT;
}

int tarnZoomClearOC() { return tarnMotorControl(MOTOR_ZOOM_OC_RESET, MOTOR_ZOOM_OC_RESET); }
int tarnReadZoomSwitch0(int* set) { return read_bit(REG_MOTOR, ST_ZOOM_AT_0, set); }
int tarnReadZoomSwitch1(int* set) { return read_bit(REG_MOTOR, ST_ZOOM_AT_1, set); }
int tarnReadZoomOC(int* set) { return read_bit(REG_MOTOR, ST_ZOOM_OC, set); }

int tarnShutter(int on) { return tarnMotorControl(MOTOR_SHUTTER, on ? MOTOR_SHUTTER : 0); }

int tarnPztRelayA(int on) { return ramp_bit(RAMP_ENABLE_A, on); }
int tarnPztRelayB(int on) { return ramp_bit(RAMP_ENABLE_B, on); }
int tarnAuxOutput(int on) { return ramp_bit(RAMP_AUX, on); }
int tarnClearStackFault() { return tarnRampControl(RAMP_STACK_RESET, RAMP_STACK_RESET); }
int tarnClearGroundFault() { return tarnRampControl(RAMP_GROUND_RESET, RAMP_GROUND_RESET); }

// On and off run in opposite orders. Power-on clears the faults, raises the high voltage, steps
// the DAC to the base level and only then closes the relays. Power-off steps to the rest level,
// opens the relays and drops the high voltage last. The DAC is thus already at its target whenever
// the relays switch. Each sequence ends at its first reported failure.
int tarnPztPower(int on) {
  if (!g.initialised) return TARN_NOT_INIT;
  if (on) {
    if (tarnClearStackFault() != TARN_OK || tarnClearGroundFault() != TARN_OK ||
        tarnRampControl(RAMP_HV_ON, RAMP_HV_ON) != TARN_OK) {
      return TARN_IO_FAIL;
    }
    int r = tarnStepPztDac(TARN_PZT_BASE);
    if (r != TARN_OK) return r;
    if (tarnPztRelayA(1) != TARN_OK || tarnPztRelayB(1) != TARN_OK) return TARN_IO_FAIL;
    return TARN_OK;
  }
  int r = tarnStepPztDac(TARN_PZT_REST);
  if (r != TARN_OK) return r;
  if (tarnPztRelayA(0) != TARN_OK || tarnPztRelayB(0) != TARN_OK ||
      tarnRampControl(RAMP_HV_ON, 0) != TARN_OK) {
    return TARN_IO_FAIL;
  }
  return TARN_OK;
}

// ---- 3. PZT and light DACs, status reads ----------------------------------------------------

int tarnWritePztDac(int value) {
  if (!g.initialised) return TARN_NOT_INIT;
  // The full 16 bits go to the board, while the remembered value is the signed 14-bit reading of
  // them: 0xE000 is stored as -8192.
  if (!out_pair(REG_PZT_LO, static_cast<unsigned>(value) & 0xFFFFu)) return TARN_IO_FAIL;
  g.pztDac = sign14(static_cast<unsigned>(value));
  g.pztCurrent = true;
  return TARN_OK;
}

// Moves the PZT one count per write instead of in one jump. From 5 to 3 it writes 5, 4, 3; if it
// is already at the target, it writes that value once. The first write repeats the current level,
// which after a ramp also makes the remembered value valid again.
int tarnStepPztDac(int target) {
  int current = 0;
  // tarnReadPztDac and not tarnGetPztDac: after a ramp the walk must start from where the ramp
  // left the PZT, not from the last DAC write.
  int r = tarnReadPztDac(&current);
  if (r != TARN_OK) return r;
  // Brings the target into the same signed range as the current value, so 0x3FFF means -1. The
  // loop ends on equality, which it reaches because the step points from current towards this
  // value.
  const int to = sign14(static_cast<unsigned>(target));
  const int step = to >= current ? 1 : -1;
  // A step that fails goes on: the PZT is better taken the whole way than left half-way.
  for (int v = current;; v += step) {
    (void)tarnWritePztDac(v);
    if (v == to) break;
  }
  return TARN_OK;
}

// Gives the level the PZT really has. If no ramp has started since the last DAC write, that is the
// remembered value. Otherwise it asks the board for the current ramp address and reads the word
// stored there, which may change the selected memory page.
int tarnReadPztDac(int* value) {
  if (!g.initialised) return TARN_NOT_INIT;
  if (g.pztCurrent) {
    *value = g.pztDac;
    return TARN_OK;
  }
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  if (!in_byte(REG_ADDR_LO + 1, &hi) || !in_byte(REG_ADDR_LO, &lo)) return TARN_IO_FAIL;
  std::uint16_t word = 0;
  int r = tarnReadRampMem(hi << 8 | lo, &word);
  if (r != TARN_OK) return r;
  *value = sign14(word);
  return TARN_OK;
}

// Gives the last value written, with no port access. Unlike tarnReadPztDac it doesn't follow a
// ramp.
int tarnGetPztDac(int* value) {
  if (!g.initialised) return TARN_NOT_INIT;
  *value = g.pztDac;
  return TARN_OK;
}

// Takes the raw DAC value; the inversion between level and DAC is done in tarn_set_llc and
// tarn_get_llc.
int tarnWriteLLC(int value) {
  if (!g.initialised) return TARN_NOT_INIT;
  if (!out_pair(REG_LLC_LO, static_cast<unsigned>(value) & 0xFFFFu)) return TARN_IO_FAIL;
  g.llc = value;
  return TARN_OK;
}

int tarnReadLLC(int* value) {
  if (!g.initialised) return TARN_NOT_INIT;
  *value = g.llc;
  return TARN_OK;
}

int tarnReadCtrlrFault(int* fault) {
  int r = read_bit(REG_MOTOR, ST_CTRLR_SUPPLY_GOOD, fault);
  if (r == TARN_OK) *fault = !*fault;
  return r;
}

int tarnReadInstFault(int* fault) {
  int r = read_bit(REG_MOTOR, ST_INST_SUPPLY_GOOD, fault);
  if (r == TARN_OK) *fault = !*fault;
  return r;
}

int tarnReadRampBusy(int* busy) { return read_bit(REG_RAMP, RS_RUNNING, busy); }
int tarnReadStackFault(int* fault) { return read_bit(REG_RAMP, RS_STACK_FAULT, fault); }
int tarnReadGroundFault(int* fault) { return read_bit(REG_RAMP, RS_GROUND_FAULT, fault); }

int tarnReadRampHv(int* on) {
  int r = read_bit(REG_RAMP, RS_HV_OFF, on);
  if (r == TARN_OK) *on = !*on;
  return r;
}

// A set bit means position 1 and a clear bit position 2. Input B has the opposite sense, so the
// two conversions can't be merged.
int tarnReadPosA(int* position) {
  int r = read_bit(REG_MOTOR, ST_POS_A, position);
  if (r == TARN_OK) *position = *position ? 1 : 2;
  return r;
}

int tarnReadPosB(int* position) {
  int r = read_bit(REG_PZT_LO, IN_POS_B, position);
  if (r == TARN_OK) *position = *position ? 2 : 1;
  return r;
}

int tarnReadSwitchA(int* set) { return read_bit(REG_PZT_LO, IN_SWITCH_A, set); }

// Collects six readings into one word, with the high voltage entered as a flag when it is off. A
// result of 0 thus means idle, powered and free of faults, which is the condition tarnRampStart
// tests. If a read fails, neither the stored flags nor the output changes.
int tarnReadRampStatus(int* flags) {
  if (!g.initialised) return TARN_NOT_INIT;
  int busy = 0, stack = 0, ground = 0, hv = 0, inst = 0, ctrlr = 0;
  int r = tarnReadRampBusy(&busy);
  if (r == TARN_OK) r = tarnReadStackFault(&stack);
  if (r == TARN_OK) r = tarnReadGroundFault(&ground);
  if (r == TARN_OK) r = tarnReadRampHv(&hv);
  if (r == TARN_OK) r = tarnReadInstFault(&inst);
  if (r == TARN_OK) r = tarnReadCtrlrFault(&ctrlr);
  if (r != TARN_OK) return r;
  g.rampFlags = (busy ? TARN_RS_RUNNING : 0) | (stack ? TARN_RS_STACK_FAULT : 0) |
                (ground ? TARN_RS_GROUND_FAULT : 0) | (hv ? 0 : TARN_RS_HV_OFF) |
                (inst ? TARN_RS_INST_SUPPLY : 0) | (ctrlr ? TARN_RS_CTRLR_SUPPLY : 0);
  *flags = g.rampFlags;
  return TARN_OK;
}

// ---- 4. Ramp memory, ramp load and start ----------------------------------------------------

int tarnSetRampPage(int address) {
  if (!g.initialised) return TARN_NOT_INIT;
  // Eight words to a page. Address 5003 is page 625 (0x271), sent as high byte 0x02 and low byte
  // 0x71; the word is number 3 in that page, at port 16 + 2 * 3 = 22.
  const int page = (address & 0xFFFF) / 8;
  if (page == g.page) return TARN_OK;
  if (!out_byte(REG_PAGE_HI, page >> 8) || !out_byte(REG_PAGE_LO, page)) {
    g.page = NO_PAGE;  // half written: the next access writes both again
    return TARN_IO_FAIL;
  }
  g.page = page;
  return TARN_OK;
}

int tarnWriteRampMem(int address, std::uint16_t word) {
  int r = tarnSetRampPage(address);
  if (r != TARN_OK) return r;
  const int port = REG_MEM_LO + 2 * (address % 8);
  return out_pair(port, word) ? TARN_OK : TARN_IO_FAIL;
}

// Shares the page registers with the write path, so both must select pages through tarnSetRampPage
// to keep the remembered page true.
int tarnReadRampMem(int address, std::uint16_t* word) {
  int r = tarnSetRampPage(address);
  if (r != TARN_OK) return r;
  const int port = REG_MEM_LO + 2 * (address % 8);
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  if (!in_byte(port, &lo) || !in_byte(port + 1, &hi)) return TARN_IO_FAIL;
  *word = static_cast<std::uint16_t>(hi << 8 | lo);
  return TARN_OK;
}

// Scales the low 14 bits of each sample, rounds, adds the base level and writes the word into the
// slot's own stretch of ramp memory. Bit 15 of a sample is carried over unscaled. With scale 0.5,
// sample 0x8003 becomes trunc(1.5 + 0.5) = 2, then 2 plus the base level with bit 15 set.
int tarnRampLoad(int slot, double scale, int count, int rate, const std::uint16_t* samples) {
  if (!g.initialised) return TARN_NOT_INIT;
  // A longer ramp would run into the memory of the next slot, since the slots lie end to end.
  if (count > TARN_SLOT_SIZE) return TARN_RAMP_RANGE;
  if (slot < 0 || slot >= TARN_SLOTS) return TARN_BAD_SLOT;
  tarn_slot_t& s = g.slots[slot];
  s.start = slot * TARN_SLOT_SIZE;
  s.end = s.start + count - 1;
  s.rate = rate;
  s.loaded = true;
  for (int i = 0; i < count; ++i) {
    const std::uint16_t sample = samples[i];
    // Checked as a double, so no scale can give an out-of-range conversion.
    const double scaled = std::trunc(scale * (sample & 0x3FFF) + 0.5);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(scaled >= 0.0 && scaled <= TARN_MAX_SCALED)) {
      // Clamped to the int range, with NaN shown as 0, because converting an out-of-range double
      // to int is undefined.
      const double shown =
          std::isnan(scaled) ? 0.0 : std::fmax(-2147483648.0, std::fmin(scaled, 2147483647.0));
      msg_callback("tarnRampLoad: scaledValue = %d out of range [0,%d]\n", static_cast<int>(shown),
                   TARN_MAX_SCALED);
      return TARN_RAMP_RANGE;
    }
    const int v = static_cast<int>(scaled);
    // Offset so that sample 0 plays the PZT base level.
    const auto word =
        static_cast<std::uint16_t>(((v + TARN_PZT_BASE) & 0x3FFF) | (sample & 0x8000));
    int r = tarnWriteRampMem(s.start + i, word);
    if (r != TARN_OK) return r;
  }
  return TARN_OK;
}

// Programs start, end and rate from what tarnRampLoad stored, checks the status and sets the start
// bit last, so the board has its full range before the ramp runs.
int tarnRampStart(int slot) {
  if (!g.initialised) return TARN_NOT_INIT;
  if (slot < 0 || slot >= TARN_SLOTS) return TARN_BAD_SLOT;
  const tarn_slot_t& s = g.slots[slot];
  if (!s.loaded) return TARN_SLOT_NOT_LOADED;
  if (!out_pair(REG_START_LO, static_cast<unsigned>(s.start)) ||
      !out_pair(REG_END_LO, static_cast<unsigned>(s.end)) ||
      !out_pair(REG_RATE_LO, static_cast<unsigned>(s.rate))) {
    return TARN_IO_FAIL;
  }
  int flags = 0;
  int r = tarnReadRampStatus(&flags);
  if (r != TARN_OK) return r;
  // Any flag refuses the start, including a ramp already running or the high voltage being off.
  if (flags != 0) return TARN_RAMP_FAULTS;
  g.rampFlags = TARN_RS_RUNNING;
  if (tarnRampControl(RAMP_START, RAMP_START) != TARN_OK) return TARN_IO_FAIL;
  // From here the ramp moves the PZT, so tarnReadPztDac has to look up the position in ramp memory
  // until the DAC is next written.
  g.pztCurrent = false;
  return TARN_OK;
}

// ---- 5. Init and done -----------------------------------------------------------------------

int tarnHwInit() {
  if (g.handle != RTIO_CLOSED) (void)rtio_close(&g.handle);
  clear_run_state();
  // Stopped, so a first request for either position drives the motor.
  g.zoomState = TARN_ZOOM_STOPPED;
  // The page registers may hold something else after reopening, so the remembered page can't be
  // relied on.
  g.page = NO_PAGE;
  // Set before the driver is open because the steps below go through functions that refuse to run
  // without it; a failure clears it again.
  g.initialised = true;
  const char* failed = nullptr;
  if (rtio_open(0, &g.handle) != NO_ERROR) {
    failed = "tarnHwInit: rtio_open failed\n";
  } else if (tarnMotorControl(0xFF, 0) != TARN_OK) {
    failed = "tarnHwInit: motorControl init failed\n";
  } else if (tarnRampControl(0xFF, 0) != TARN_OK) {
    failed = "tarnHwInit: rampControl init failed\n";
  } else if (tarnClearStackFault() != TARN_OK) {
    failed = "tarnHwInit: tarnClearStackFault failed\n";
  } else if (tarnClearGroundFault() != TARN_OK) {
    failed = "tarnHwInit: tarnClearGroundFault failed\n";
  } else if (tarnZoomClearOC() != TARN_OK) {
    failed = "tarnHwInit: tarnZoomClearOC failed\n";
  } else if (tarnWritePztDac(0xE000) != TARN_OK) {
    failed = "tarnHwInit: tarnWritePztDac failed\n";
  } else if (tarnWriteLLC(0) != TARN_OK) {
    failed = "tarnHwInit: tarnWriteLLC failed\n";
  }
  if (failed == nullptr) return TARN_OK;
  say(failed);
  g.initialised = false;
  if (g.handle != RTIO_CLOSED) (void)rtio_close(&g.handle);
  return TARN_NOT_INIT;
}

// Returns success if the board isn't initialised, so it may be called twice. Only the first
// failure is printed, yet any failure makes the result TARN_NOT_INIT, and the state ends as closed
// either way.
int tarnHwDone() {
  if (!g.initialised) return TARN_OK;
  const char* failed = nullptr;
  if (tarnPztPower(0) != TARN_OK) {
    failed = "tarnHwDone: tarnPztPower(0) failed\n";
  } else if (tarnWriteLLC(0) != TARN_OK) {
    failed = "tarnHwDone: tarnWriteLLC(0) failed\n";
  }
  if (failed != nullptr) say(failed);
  // The driver is closed whatever went before, so a power-off never leaves it open.
  if (rtio_close(&g.handle) != NO_ERROR && failed == nullptr) {
    failed = "tarnHwDone: rtio_close failed\n";
    say(failed);
  }
  // Forced even if rtio_close failed, so the next tarnHwInit doesn't try to close the old handle
  // again.
  g.handle = RTIO_CLOSED;
  clear_run_state();
  g.zoomState = TARN_ZOOM_STOPPED;
  g.initialised = false;
  return failed == nullptr ? TARN_OK : TARN_NOT_INIT;
}

// ---- 6. Board layer -------------------------------------------------------------------------

namespace {

// Also the null check for the board layer: the system predicates below read si directly, so this
// test has to come first.
bool is_tarn(const sys_info_t* si) { return si != nullptr && si->instrBdType == BD_TARN; }

// A Wendrik system whose light level comes from a serial controller (or from nothing).
bool wendrik_other_llc(const sys_info_t* si) {
  return si->sysType == SYS_WENDRIK && si->llcInstrType != LLC_INSTR_TARN;
}

// Systems without the board's zoom, shutter, auxiliary output and inputs.
bool skipped(const sys_info_t* si) { return si->sysType == SYS_ZEB410 || wendrik_other_llc(si); }

// Reduces every register-layer code to one hardware error. Functions whose callers need the cause
// print or map it before it is lost here.
err_code_t hw(int r) { return r == TARN_OK ? NO_ERROR : ERR_HW_FAIL; }

err_code_t close_llc_port(sys_info_t* si) {
  if (si->llcInstrType == LLC_INSTR_LQ240KS) return wend_llc1_close(si);
  if (si->llcInstrType == LLC_INSTR_LQ240KS_B) return wend_llc2_close(si);
  return NO_ERROR;
}

// A 0/1/2 input of a system that has it.
err_code_t read_input(sys_info_t* si, int (*read)(int*), int* value) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  // Reports success but leaves the output as it was, so a caller that may run on such a system
  // should set it beforehand.
  if (skipped(si)) return NO_ERROR;
  int v = 0;
  err_code_t err = hw(read(&v));
  if (err == NO_ERROR) *value = v;
  return err;
}

}  // namespace

// Starts the register layer on every Tarn system, then the separate light controller on the
// Wendrik systems that use one.
err_code_t tarn_open_board(sys_info_t* si) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (tarnHwInit() != TARN_OK) return ERR_HW_FAIL;
  if (!wendrik_other_llc(si)) return NO_ERROR;
  err_code_t err = wendInitLLC(si);
  // Half open is not open: the register layer goes down again with the controller.
  if (err != NO_ERROR) (void)tarnHwDone();
  return err;
}

err_code_t tarn_close_board(sys_info_t* si) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  err_code_t err = NO_ERROR;
  if (wendrik_other_llc(si)) {
    // The controller takes its level while the register layer is still open: it refuses
    // every level once that is closed.
    err = wend_set_llc(si, 0);
    (void)close_llc_port(si);
  }
  err_code_t done = hw(tarnHwDone());
  // The error from setting the light level wins over one from closing the board, but the close
  // runs in both cases.
  return err != NO_ERROR ? err : done;
}

// Each output is optional: a null pointer skips it, and the version port isn't read at all if both
// version pointers are null.
err_code_t tarn_read_board_info(sys_info_t* si, std::uint8_t* boardType, std::uint8_t* version1,
                                std::uint8_t* version2) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (boardType != nullptr && tarnReadBoardType(boardType) != TARN_OK) {
    msg_callback("Error reading instrument board type\n");
    return ERR_HW_FAIL;
  }
  if (version1 != nullptr || version2 != nullptr) {
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (tarnReadVersions(&low, &high) != TARN_OK) {
      msg_callback("Error reading instrument board versions\n");
      return ERR_HW_FAIL;
    }
    if (version1 != nullptr) *version1 = low;
    if (version2 != nullptr) *version2 = high;
  }
  return NO_ERROR;
}

// A supply fault is reported through the flag and a message while the call itself returns
// NO_ERROR; an error code means that the status couldn't be read. Both supplies are checked even
// if the first is bad, so each gets its own message.
err_code_t tarn_read_ps_faults(sys_info_t* si, int* fault) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  *fault = 0;
  int bad = 0;
  int r = tarnReadCtrlrFault(&bad);
  if (r != TARN_OK) {
    msg_callback("tarnReadCtrlrFault returned %d\n", r);
    return ERR_HW_FAIL;
  }
  if (bad) {
    msg_callback("Controller board power supply fault\n");
    *fault = 1;
  }
  r = tarnReadInstFault(&bad);
  if (r != TARN_OK) {
    msg_callback("tarnReadInstFault returned %d\n", r);
    return ERR_HW_FAIL;
  }
  if (bad) {
    msg_callback("Instrument board power supply fault\n");
    *fault = 1;
  }
  return NO_ERROR;
}

err_code_t tarn_change_zoom(sys_info_t* si, int position) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (skipped(si)) return NO_ERROR;
  const int r = tarnZoomCtrl(position ? 1 : 0);
  switch (r) {
    case TARN_OK:
      return NO_ERROR;
    case TARN_ZOOM_TIMEOUT:
      msg_callback("tarn_change_zoom: time out error\n");
      break;
    case TARN_ZOOM_OC:
      msg_callback("tarn_change_zoom: over current error\n");
      break;
    default:
      msg_callback("tarn_change_zoom: tarnZoomCtrl returned %d\n", r);
      break;
  }
  return ERR_HW_FAIL;
}

// Position -1 stands for neither switch being closed, as in the middle of a move, and for systems
// without the zoom. Switch 1 is read only if switch 0 is open.
err_code_t tarn_read_zoom_pos(sys_info_t* si, int* position) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (skipped(si)) {
    *position = -1;
    return NO_ERROR;
  }
  int at0 = 0;
  int at1 = 0;
  if (tarnReadZoomSwitch0(&at0) != TARN_OK) return ERR_HW_FAIL;
  if (!at0 && tarnReadZoomSwitch1(&at1) != TARN_OK) return ERR_HW_FAIL;
  *position = at0 ? 0 : at1 ? 1 : -1;
  return NO_ERROR;
}

err_code_t tarn_read_zoom_oc(sys_info_t* si, int* flag) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (skipped(si)) return NO_ERROR;
  int oc = 0;
  if (tarnReadZoomOC(&oc) != TARN_OK) return ERR_HW_FAIL;
  if (oc) msg_callback("Tarn zoom motor over current trip\n");
  *flag = oc;
  return NO_ERROR;
}

err_code_t tarn_clear_zoom_oc(sys_info_t* si) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (skipped(si)) return NO_ERROR;
  return hw(tarnZoomClearOC());
}

err_code_t tarn_change_shutter(sys_info_t* si, int on) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (skipped(si)) return NO_ERROR;
  return hw(tarnShutter(on));
}

err_code_t tarn_set_aux(sys_info_t* si, int on) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (skipped(si)) return NO_ERROR;
  // Only the value 1 turns the output on, whereas the shutter takes any non-zero value as on.
  return hw(tarnAuxOutput(on == 1));
}

err_code_t tarn_read_switch_a(sys_info_t* si, int* value) {
  return read_input(si, tarnReadSwitchA, value);
}
err_code_t tarn_read_position_a(sys_info_t* si, int* value) {
  return read_input(si, tarnReadPosA, value);
}
err_code_t tarn_read_position_b(sys_info_t* si, int* value) {
  return read_input(si, tarnReadPosB, value);
}

err_code_t tarn_pzt_power(sys_info_t* si, int on) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  return hw(tarnPztPower(on));
}

// Bit 0 is the stack fault and bit 1 the ground fault, so 3 means both. As with the supplies, a
// fault that was read correctly still returns NO_ERROR.
err_code_t tarn_read_pzt_faults(sys_info_t* si, int* flags) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  int stack = 0;
  int ground = 0;
  if (tarnReadStackFault(&stack) != TARN_OK || tarnReadGroundFault(&ground) != TARN_OK) {
    return ERR_HW_FAIL;
  }
  if (stack) msg_callback("Tarn pzt stack fault\n");
  if (ground) msg_callback("Tarn pzt ground fault\n");
  *flags = (stack ? 1 : 0) | (ground ? 2 : 0);
  return NO_ERROR;
}

err_code_t tarn_clear_pzt_faults(sys_info_t* /*si*/) {
  if (tarnClearStackFault() != TARN_OK || tarnClearGroundFault() != TARN_OK) return ERR_HW_FAIL;
  return NO_ERROR;
}

// Goes through the stepping routine, so a large change takes one write per count: from 0 to 1000
// is 1001 writes.
err_code_t tarn_write_pzt_dac(sys_info_t* si, int value) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  return hw(tarnStepPztDac(value));
}

err_code_t tarn_read_pzt_dac(sys_info_t* si, int* value) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  return hw(tarnGetPztDac(value));
}

err_code_t tarn_read_ramp_hv(sys_info_t* si, int* flag) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  int on = 0;
  if (tarnReadRampHv(&on) == TARN_OK) *flag = on;
  return NO_ERROR;
}

err_code_t tarn_read_ramp_idle(sys_info_t* /*si*/, int* flag) {
  int busy = 0;
  if (tarnReadRampBusy(&busy) != TARN_OK) return ERR_HW_FAIL;
  *flag = !busy;
  return NO_ERROR;
}

// The controller's range is 0 to 10000, not the 0 to 4095 of the board's own light DAC.
err_code_t tarn_set_wend_llc(sys_info_t* si, int level) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (level < 0 || level > 10000) return ERR_PARAM_OUT_OF_RANGE;
  return wend_set_llc(si, level);
}

// Picks the light path by system: the separate controller, the shutter level for SYS_ZEB410, or
// the board's DAC.
err_code_t tarn_set_llc(sys_info_t* si, int level) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (wendrik_other_llc(si)) return tarn_set_wend_llc(si, level);
  if (si->sysType == SYS_ZEB410) return pl_set_shutter_level(si, level);
  if (level < 0 || level > 4095) return ERR_PARAM_OUT_OF_RANGE;
  // The DAC runs the opposite way to the level: level 1000 is written as 3095, and tarn_get_llc
  // turns 3095 back into 1000.
  return hw(tarnWriteLLC(4095 - level));
}

err_code_t tarn_get_llc(sys_info_t* si, int* level) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (si->sysType == SYS_ZEB410) return pl_get_shutter_level(si, level);
  int v = 0;
  // The inversion applies only to the board's own DAC; a controller's level was recorded as it
  // stands and is returned unchanged.
  if (tarnReadLLC(&v) != TARN_OK) return ERR_HW_FAIL;
  *level = wendrik_other_llc(si) ? v : 4095 - v;
  return NO_ERROR;
}

err_code_t tarn_ramp_load(sys_info_t* si, int slot, int gain, int rate, int count,
                          const std::uint16_t* samples) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  if (count > 0 && samples == nullptr) return ERR_INVALID_PARAM;
  // Gain is in parts of 4095, so 4095 plays the samples at full size and 0 flattens them to the
  // base level. The divisor is a double, as integer division would turn every gain below 4095 into
  // 0.
  const int r = tarnRampLoad(slot, gain / 4095.0, count, rate, samples);
  return r == TARN_OK ? NO_ERROR : ERR_RAMP_LOAD;
}

// Reads the status itself first, so that each active flag gets its own message; tarnRampStart
// reads it again just before starting and gives only one code for all of them.
err_code_t tarn_ramp_start(sys_info_t* si, int slot) {
  if (!is_tarn(si)) return ERR_WRONG_INSTR_BOARD;
  int flags = 0;
  if (tarnReadRampStatus(&flags) != TARN_OK) return ERR_HW_FAIL;
  static constexpr struct {
    int flag;
    const char* text;
  } kFlagLines[] = {
      {TARN_RS_RUNNING, "tarn_ramp_start: ramp already in progress\n"},
      {TARN_RS_STACK_FAULT, "tarn_ramp_start: pzt stack fault\n"},
      {TARN_RS_GROUND_FAULT, "tarn_ramp_start: pzt ground fault\n"},
      {TARN_RS_HV_OFF, "tarn_ramp_start: ramp high voltage off\n"},
      {TARN_RS_CTRLR_SUPPLY, "tarn_ramp_start: controller board power supply fault\n"},
      {TARN_RS_INST_SUPPLY, "tarn_ramp_start: instrument power supply fault\n"},
  };
  for (const auto& line : kFlagLines) {
    if ((flags & line.flag) != 0) msg_callback("%s", line.text);
  }
  // Busy is returned only if running is the sole flag. A running ramp with a fault besides falls
  // through to the hardware error.
  if (flags == TARN_RS_RUNNING) return ERR_RAMP_BUSY;
  if (flags != 0) return ERR_HW_FAIL;
  const int r = tarnRampStart(slot);
  switch (r) {
    case TARN_OK:
      return NO_ERROR;
    case TARN_BAD_SLOT:
      msg_callback("tarn_ramp_start: invalid slot %d\n", slot);
      return ERR_INVALID_PARAM;
    case TARN_SLOT_NOT_LOADED:
      msg_callback("tarn_ramp_start: slot %d not initialized\n", slot);
      return ERR_INVALID_PARAM;
    default:
      msg_callback("tarn_ramp_start: tarnRampStart returned %d\n", r);
      return ERR_HW_FAIL;
  }
}
