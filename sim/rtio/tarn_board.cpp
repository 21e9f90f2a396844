/*
 * Gives the plain register board the behaviour of a zoom motor, a voltage ramp with its own
 * memory, and light and PZT outputs, all behind 32 byte registers. The base class calls on_fail,
 * then on_read or on_write, with the mutex held; the test-side methods take that mutex themselves.
 * Word settings are latched low byte first and take effect with the high byte, except the page,
 * whose low byte counts at once. Nothing runs on a clock: the motor and the ramp advance when
 * their status registers, 0 and 1, are read.
 */
#include "sim/rtio/tarn_board.h"

#include <string>

namespace sim {

namespace {

constexpr int kMemoryWords = 65536;
constexpr int kLastPort = 31;

// Registers 4 and 5 are excluded because they report the ramp's current address.
bool writable(std::int32_t port) { return port >= 0 && port <= kLastPort && port != 4 && port != 5; }

// Reading and writing one number can reach different things: 12 to 14 take output bytes when
// written but answer versions, board type and inputs when read. Registers 2, 3, 6 to 11 and 15 are
// write-only.
bool readable(std::int32_t port) {
  return port == 0 || port == 1 || port == 4 || port == 5 || (port >= 12 && port <= 14) ||
         (port >= 16 && port <= kLastPort);
}

std::string port_text(std::int32_t port) { return "register " + std::to_string(port); }

}  // namespace

TarnBoard::TarnBoard() : RtioBoard(0) { fresh(); }

TarnBoard::~TarnBoard() { unplug(); }

// Takes no lock, since reset calls it with the mutex already held.
void TarnBoard::fresh() {
  ctrlrGood_ = instGood_ = true;
  posA_ = posB_ = switchA_ = false;
  versions_ = 0x21;
  boardType_ = 5;
  stackFault_ = groundFault_ = false;
  // 0 and 1 mean the zoom rests on that switch; -1 means it is between them.
  zoomAt_ = 0;
  zoomMode_ = ZoomMode::Arrive;
  zoomReads_ = 3;
  zoomDrive_ = 0;
  zoomReadsLeft_ = 0;
  zoomOc_ = false;
  zoomDrives_ = 0;
  motor_ = ramp_ = 0;
  llcLow_ = 0;
  llc_ = 0;
  pztLow_ = 0;
  pzt_ = 0;
  pztHistory_.clear();
  startLow_ = endLow_ = rateLow_ = pageLow_ = 0;
  start_ = end_ = rate_ = page_ = 0;
  pageWrites_ = 0;
  memory_.assign(kMemoryWords, 0);
  // One low-byte latch for each of the eight word registers at ports 16 to 31.
  memLow_.assign(8, 0);
  running_ = false;
  rampReads_ = 3;
  rampReadsLeft_ = 0;
  address_ = 0;
  starts_ = 0;
  failures_.clear();
}

void TarnBoard::reset() {
  // The base reset locks and releases the mutex itself, so it must run before the lock below;
  // std::mutex cannot be taken twice by one thread.
  RtioBoard::reset();
  std::lock_guard<std::mutex> lock(mutex_);
  fresh();
}

void TarnBoard::set_supplies(bool controllerGood, bool instrumentGood) {
  std::lock_guard<std::mutex> lock(mutex_);
  ctrlrGood_ = controllerGood;
  instGood_ = instrumentGood;
}

void TarnBoard::set_inputs(bool posA, bool posB, bool switchA) {
  std::lock_guard<std::mutex> lock(mutex_);
  posA_ = posA;
  posB_ = posB;
  switchA_ = switchA;
}

void TarnBoard::set_versions(std::uint8_t byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  versions_ = byte;
}

void TarnBoard::set_board_type(std::uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  boardType_ = type;
}

void TarnBoard::set_faults(bool stack, bool ground) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A fault set here lasts until it is set to false, the board is reset, or a write to register 1
  // clears it.
  stackFault_ = stack;
  groundFault_ = ground;
}

void TarnBoard::set_zoom_at(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  zoomAt_ = position;
}

void TarnBoard::set_zoom(ZoomMode mode, int reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mode applies at once, even to a drive under way, while the number of reads is picked up
  // when the next drive starts.
  zoomMode_ = mode;
  zoomReads_ = reads;
}

void TarnBoard::set_ramp_reads(int reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  rampReads_ = reads;
}

void TarnBoard::fail_register(std::int32_t port, int count, std::uint32_t winErr, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what was pending for the register. With skip 2 and count 1, two accesses pass, the
  // third fails and later ones pass again; reads and writes count alike.
  failures_[port] = {skip, count, winErr};
}

int TarnBoard::pzt_dac() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pzt_;
}

std::vector<int> TarnBoard::pzt_history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pztHistory_;
}

void TarnBoard::clear_pzt_history() {
  std::lock_guard<std::mutex> lock(mutex_);
  pztHistory_.clear();
}

int TarnBoard::light_dac() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return llc_;
}

std::uint8_t TarnBoard::motor_control() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return motor_;
}

std::uint8_t TarnBoard::ramp_control() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ramp_;
}

bool TarnBoard::hv_on() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (ramp_ & 0x40) != 0;
}

bool TarnBoard::ramp_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asking here does not move the ramp on, unlike a read of register 1.
  return running_;
}

int TarnBoard::ramp_starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

int TarnBoard::page_writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pageWrites_;
}

std::uint16_t TarnBoard::memory(int address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // at() throws std::out_of_range for a bad address; a negative one becomes huge in the cast and
  // throws too.
  return memory_.at(static_cast<std::size_t>(address));
}

void TarnBoard::set_memory(int address, std::uint16_t word) {
  std::lock_guard<std::mutex> lock(mutex_);
  memory_.at(static_cast<std::size_t>(address)) = word;
}

int TarnBoard::ramp_start_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_;
}

int TarnBoard::ramp_end_address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

int TarnBoard::ramp_rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

int TarnBoard::zoom_drives() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zoomDrives_;
}

// The ramp memory address of a word register, or -1 (a violation) outside the memory.
int TarnBoard::ram_address(std::int32_t port) const {
  // Each page shows eight words, and the division gives both bytes of a word the same address.
  // Page 2, port 21 gives 16 + 2 = 18. Page 8191 ends at 65535, the last word, so page 8192 is
  // already outside.
  const int address = page_ * 8 + (port - 16) / 2;
  return address < kMemoryWords ? address : -1;
}

std::uint32_t TarnBoard::on_fail(std::int32_t port, bool /*write*/) {
  auto it = failures_.find(port);
  if (it == failures_.end()) return 0;
  failure& f = it->second;
  // Skipped accesses are used up first and leave the failure count alone.
  if (f.skip > 0) {
    --f.skip;
    return 0;
  }
  if (f.count <= 0) return 0;
  --f.count;
  return f.err;
}

std::uint32_t TarnBoard::on_read(std::int32_t port, int width) {
  // Noted but still answered, with the register's byte value.
  if (width != 1) add_violation("non-byte read of " + port_text(port));
  if (port < 0 || port > kLastPort) {
    add_violation("read of unknown " + port_text(port));
    return 0;
  }
  if (!readable(port)) {
    add_violation("read of write-only " + port_text(port));
    return 0;
  }
  switch (port) {
    case 0: {
      // The motor moves with each status read.
      if (zoomDrive_ != 0 && !zoomOc_ && zoomReadsLeft_ > 0 && --zoomReadsLeft_ == 0) {
        // With three reads set, the third status read completes the move and already shows the new
        // switch. A count of 0 never completes, because the countdown needs a value above zero.
        if (zoomMode_ == ZoomMode::Arrive) zoomAt_ = zoomDrive_ == 2 ? 1 : 0;
        // The trip stops the motor. Clearing it does not resume the move, as the countdown is used
        // up; the drive bits must change first.
        if (zoomMode_ == ZoomMode::Trip) zoomOc_ = true;
      }
      // Between switches, with zoomAt_ at -1, neither 0x04 nor 0x08 is set.
      return (zoomAt_ == 0 ? 0x04u : 0u) | (zoomAt_ == 1 ? 0x08u : 0u) | (zoomOc_ ? 0x10u : 0u) |
             (posA_ ? 0x20u : 0u) | (ctrlrGood_ ? 0x40u : 0u) | (instGood_ ? 0x80u : 0u);
    }
    case 1:
      // The read that brings the count to 0 already reports the ramp as stopped. A count of 0 or
      // less ends it on the first read.
      if (running_ && --rampReadsLeft_ <= 0) {
        running_ = false;
        // The address jumps from start to end; no value in between is ever shown.
        address_ = end_;
      }
      // Bit 0x40 is inverted against the control byte: it is set here while the same control bit
      // is off.
      return (running_ ? 0x02u : 0u) | (stackFault_ ? 0x04u : 0u) | (groundFault_ ? 0x10u : 0u) |
             ((ramp_ & 0x40) == 0 ? 0x40u : 0u);
    // Address 0x1234 answers 0x34 here and 0x12 from register 5. Reading either half does not
    // change the address.
    case 4:
      return static_cast<std::uint32_t>(address_) & 0xFF;
    case 5:
      return static_cast<std::uint32_t>(address_ >> 8) & 0xFF;
    case 12:
      return versions_;
    case 13:
      return boardType_;
    case 14:
      return (posB_ ? 0x02u : 0u) | (switchA_ ? 0x04u : 0u);
    default: {
      const int address = ram_address(port);
      if (address < 0) {
        add_violation("ramp memory read outside memory, page " + std::to_string(page_));
        return 0;
      }
      const std::uint16_t word = memory_[static_cast<std::size_t>(address)];
      // The even port gives the low byte, the odd port the high byte.
      return (port % 2 == 0 ? word : word >> 8) & 0xFFu;
    }
  }
}

void TarnBoard::on_write(std::int32_t port, std::uint32_t value, int width) {
  if (width != 1) add_violation("non-byte write of " + port_text(port));
  if (port < 0 || port > kLastPort) {
    add_violation("write of unknown " + port_text(port));
    return;
  }
  if (!writable(port)) {
    add_violation("write of read-only " + port_text(port));
    return;
  }
  // A wider value is cut to its low byte after the violation is noted.
  const auto byte = static_cast<std::uint8_t>(value);
  switch (port) {
    case 0: {
      motor_ = byte;
      const int drive = byte & 0x03;
      if (drive == 3) add_violation("zoom driven both ways");
      // Writing the same drive bits again does not restart the countdown, so the other motor bits
      // can change during a move.
      if (drive != zoomDrive_) {
        zoomDrive_ = drive;
        if (drive != 0) {
          ++zoomDrives_;
          zoomReadsLeft_ = zoomReads_;
          // Drive 2 heads for switch 1, drive 1 for switch 0. A zoom already on its target stays
          // there instead of going to -1.
          const int target = drive == 2 ? 1 : 0;
          if (zoomAt_ != target) zoomAt_ = -1;  // off its switch
        }
      }
      if ((byte & 0x08) != 0) zoomOc_ = false;
      break;
    }
    case 1: {
      ramp_ = byte;
      // Faults are cleared before the start bit is examined, so a single byte such as 0x69 can
      // clear both, keep 0x40 set and start the ramp.
      if ((byte & 0x08) != 0) stackFault_ = false;
      if ((byte & 0x20) != 0) groundFault_ = false;
      if ((byte & 0x01) != 0) {
        // These checks record violations without refusing the start: the ramp runs all the same.
        if (stackFault_ || groundFault_ || (byte & 0x40) == 0 || !ctrlrGood_ || !instGood_) {
          add_violation("ramp started with a fault present");
        }
        if (running_) add_violation("ramp started while running");
        if (end_ < start_) add_violation("ramp started with its end before its start");
        running_ = true;
        // A start during a run begins again from the start address with a full count.
        rampReadsLeft_ = rampReads_;
        address_ = start_;
        ++starts_;
      }
      break;
    }
    case 2: startLow_ = byte; break;
    // 0x34 to register 2 and then 0x12 here gives 0x1234. Writing the high byte alone joins it to
    // the low byte latched last.
    case 3: start_ = byte << 8 | startLow_; break;
    case 6: endLow_ = byte; break;
    case 7: end_ = byte << 8 | endLow_; break;
    case 8: rateLow_ = byte; break;
    case 9: rate_ = byte << 8 | rateLow_; break;
    case 10:
      pageLow_ = byte;
      // The high byte is kept: page 0x0102 becomes 0x0105 when 0x05 is written. A full page change
      // therefore counts as two page writes.
      page_ = (page_ & 0xFF00) | byte;
      ++pageWrites_;
      break;
    case 11:
      page_ = byte << 8 | pageLow_;
      ++pageWrites_;
      break;
    case 12: llcLow_ = byte; break;
    case 13:
      llc_ = byte << 8 | llcLow_;
      // The level is stored even when it is out of range, so light_dac shows what was sent.
      if (llc_ > 4095) add_violation("light level " + std::to_string(llc_) + " above 4095");
      break;
    case 14: pztLow_ = byte; break;
    case 15: {
      // The casts read the 16 bits as a signed number: 0xE000 becomes -8192, the lowest value
      // allowed, and 0x1FFF is 8191, the highest.
      const int v = static_cast<std::int16_t>(static_cast<std::uint16_t>(byte << 8 | pztLow_));
      if (v < -8192 || v > 8191) add_violation("PZT DAC value " + std::to_string(v));
      pzt_ = v;
      pztHistory_.push_back(v);
      break;
    }
    default: {
      const int address = ram_address(port);
      // Tested before the even and odd ports part, so a low byte for an address outside the memory
      // is not latched either.
      if (address < 0) {
        add_violation("ramp memory write outside memory, page " + std::to_string(page_));
        break;
      }
      const int k = (port - 16) / 2;
      if (port % 2 == 0) {
        // Memory stays unchanged until the odd port is written. The page in force at that later
        // write decides the address.
        memLow_[static_cast<std::size_t>(k)] = byte;
        break;
      }
      const auto word = static_cast<std::uint16_t>(byte << 8 | memLow_[static_cast<std::size_t>(k)]);
      // A word with bit 14 set is reported but still stored.
      if ((word & 0x4000) != 0) {
        add_violation("ramp word " + std::to_string(word) + " with bit 14 at address " +
                      std::to_string(address));
      }
      memory_[static_cast<std::size_t>(address)] = word;
      break;
    }
  }
}

}  // namespace sim
