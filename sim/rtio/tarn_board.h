// The simulated Tarn instrument board, driver instance 0: byte registers with their write and
// read meanings, a zoom motor that reaches its switch after a number of status reads (or never,
// or trips), fault latches cleared by reset pulses, 65536 words of ramp memory and a ramp that
// plays for a number of ramp-status reads. Every access is checked as the board would.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/rtio/rtio_board.h"

namespace sim {

class TarnBoard : public RtioBoard {
 public:
  enum class ZoomMode { Arrive, Never, Trip };

  TarnBoard();
  ~TarnBoard() override;

  // Back to a fresh board (zoom at position 0, supplies good, no faults, memory clear), with
  // the log, violations and pending failures of the register file cleared too.
  void reset();

  // Status inputs.
  void set_supplies(bool controllerGood, bool instrumentGood);
  void set_inputs(bool posA, bool posB, bool switchA);  // the raw register bits
  void set_versions(std::uint8_t byte);                 // register 12 read
  void set_board_type(std::uint8_t type);               // register 13 read (5)
  void set_faults(bool stack, bool ground);             // latched until their reset pulse
  // The zoom: which switch is made now, and how the next drive behaves: reaches its switch on
  // the reads-th status read after the drive began, never arrives, or trips over current on
  // that read.
  void set_zoom_at(int position);  // 0, 1, or -1 between the switches
  void set_zoom(ZoomMode mode, int reads);
  // A started ramp runs for this many reads of register 1 (then sits at its end address).
  void set_ramp_reads(int reads);
  // After `skip` more well-formed accesses to port, the next count fail with the given Windows
  // error number (nothing read or written).
  void fail_register(std::int32_t port, int count, std::uint32_t winErr, int skip = 0);

  // State as the board holds it.
  int pzt_dac() const;  // signed, as last latched by a high-byte write
  std::vector<int> pzt_history() const;  // every PZT DAC value latched, in order
  void clear_pzt_history();
  int light_dac() const;
  std::uint8_t motor_control() const;  // last register 0 write
  std::uint8_t ramp_control() const;   // last register 1 write
  bool hv_on() const;
  bool ramp_running() const;
  int ramp_starts() const;
  int page_writes() const;  // writes of register 10 or 11
  std::uint16_t memory(int address) const;
  void set_memory(int address, std::uint16_t word);
  int ramp_start_address() const;
  int ramp_end_address() const;
  int ramp_rate() const;
  int zoom_drives() const;  // register 0 writes that set a new drive direction

 protected:
  std::uint32_t on_read(std::int32_t port, int width) override;
  void on_write(std::int32_t port, std::uint32_t value, int width) override;
  std::uint32_t on_fail(std::int32_t port, bool write) override;

 private:
  void fresh();
  int ram_address(std::int32_t port) const;

  // Inputs.
  bool ctrlrGood_;
  bool instGood_;
  bool posA_, posB_, switchA_;
  std::uint8_t versions_;
  std::uint8_t boardType_;
  bool stackFault_, groundFault_;
  // Zoom.
  int zoomAt_;  // 0, 1 or -1
  ZoomMode zoomMode_;
  int zoomReads_;
  int zoomDrive_;     // 0 stopped, 1 toward 0, 2 toward 1
  int zoomReadsLeft_;
  bool zoomOc_;
  int zoomDrives_;
  // Control.
  std::uint8_t motor_;
  std::uint8_t ramp_;
  // DACs.
  std::uint8_t llcLow_;
  int llc_;
  std::uint8_t pztLow_;
  int pzt_;
  std::vector<int> pztHistory_;
  // Ramp.
  std::uint8_t startLow_, endLow_, rateLow_, pageLow_;
  int start_, end_, rate_, page_;
  int pageWrites_;
  std::vector<std::uint16_t> memory_;
  std::vector<std::uint8_t> memLow_;  // low byte written per word k, awaiting its high byte
  bool running_;
  int rampReads_;
  int rampReadsLeft_;
  int address_;
  int starts_;
  // Failures.
  struct failure {
    int skip;
    int count;
    std::uint32_t err;
  };
  std::map<std::int32_t, failure> failures_;
};

}  // namespace sim
