// Simulated JW instrument board on a pseudo-terminal: the BRANT, LORR, HESK and VANT boards as
// the library's board layer sees them. It reads request frames, checks each against its own
// table of request lengths and the checksum, logs every decoded request and every violation,
// answers from one state record, and injects faults into chosen replies.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sim/serial/pty_peer.h"

// The board types, numbered as the system record numbers them.
enum class JwPersonality { BRANT = 1, LORR = 3, HESK = 6, VANT = 7 };

// Everything the board answers from, in one place. Values are kept as they travel on the
// wire: the light level is what the board was sent (BRANT and VANT boards are sent the
// complement of the level).
struct JwBoardState {
  // EEPROM identity.
  std::uint32_t serialNumber = 0;
  std::uint8_t cameraType = 0;
  std::uint8_t lightType = 0;
  std::uint8_t systemType = 0;
  std::uint16_t buildDate = 0;
  std::uint8_t boardType = 0;  // the personality's number after reset

  // Status bytes: 0 is no fault.
  std::uint8_t powerChk = 0;
  std::uint8_t sysErr = 0;
  std::uint8_t pztChk = 0;
  // Supply test values.
  std::uint8_t adcP12 = 0;
  std::uint8_t adcN15 = 0;
  std::uint8_t adcP15 = 0;
  std::uint8_t adcP200 = 0;
  std::uint8_t swVersion = 0;

  // Light level and mode.
  std::uint16_t llcLevel = 0;
  std::uint8_t llcMode = 0;

  // Board I/O space: address to value, 0 for an address never written.
  std::map<std::uint16_t, std::uint8_t> io;

  // PZT drive: the power byte last sent (0 off), the three ramp gains (a HESK board is sent
  // the first only) and the BRANT board's PIFOC/PZT mode.
  std::uint8_t pztPower = 0;
  std::uint16_t pztGains[3] = {};
  std::uint8_t pztType = 0;
  // Camera: the resolution byte, and the custom-camera bytes as they came (two on a LORR
  // board, eight on VANT and BRANT boards; none before the first).
  std::uint8_t cameraRes = 0;
  std::vector<std::uint8_t> customCamera;
  // BRANT board: the expansion-board byte it reports, the LCZ drive and large-aperture PZT
  // disconnect bytes last sent, and whether it reports zoom and turret positions (0 or 1).
  std::uint8_t expansionBd = 0;
  std::uint8_t lczDrive = 0;
  std::uint8_t pzt3Disconnect = 0;
  std::uint8_t zoomReport = 0;
  std::uint8_t turretReport = 0;
  // UART resets received.
  int uartResets = 0;

  // BRANT motors 0 (the turret) and 1: the position each reports, the target and value byte
  // of its last move. After a move the motor's next `motorPolls` MOTOR_READ polls still report
  // the old position, and the poll after them the target (NEVER: the move is never reached).
  static constexpr int NEVER = -1;
  std::uint8_t motorPos[2] = {1, 1};
  std::uint8_t motorTarget[2] = {1, 1};
  std::uint8_t motorValue[2] = {};
  int motorPolls = 2;
  bool motorMoving[2] = {};    // a move is under way
  int motorPollsLeft[2] = {};  // of the move under way, before it is reached

  // VANT KVT laser: locked (0 = not locked), a measurement error (non-zero = the beam was
  // interrupted), and the resets received; a reset clears the measurement error.
  std::uint8_t kvtLocked = 1;
  std::uint8_t kvtMeasErr = 0;
  int kvtResets = 0;

  // Status byte of a received ramp data block.
  std::uint8_t rampBlockStatus = 0;

  // HESK camera shutter: the integration code last sent to the shutter output, and the
  // shutter state (0 closed, 1 integrating); both 0 after reset.
  std::uint8_t shutterOutput = 0;
  std::uint8_t shutterState = 0;

  // LORR diffuser-disk voltage status: 0 is no fault, anything else (255 included) the board
  // error code it reports.
  std::uint8_t ddVoltChk = 0;

  // Ramp slots: the ramp ID each slot holds, 0xFF for a free one; 12 slots on BRANT and VANT
  // boards, 4 on LORR and HESK boards. The ramp request answers them; a delete frees one.
  std::vector<std::uint8_t> rampSlots;

  // ---- Ramp upload and running ramps ----
  // What a slot holds beside its ramp ID: the header fields of its load and its samples.
  struct RampSlot {
    std::uint8_t polar = 0;
    std::uint16_t nPoints = 0;
    std::uint16_t offset = 0;
    std::uint16_t trigStartAddr = 0;
    std::uint16_t trigEndAddr = 0;
    std::uint16_t updateRate = 0;
    std::vector<std::uint16_t> samples;
  };
  std::vector<RampSlot> slotData;  // one per slot
  std::uint16_t rampDac = 0;
  // The load under way: its slot (-1 none), ramp ID, header and the samples come so far. A
  // block outside a load, more samples than announced, or a start, load or other request
  // after a complete short of nPoints that is not the delete of that slot is a violation.
  int loadSlot = -1;
  std::uint8_t loadRampID = 0;
  RampSlot load;
  int shortSlot = -1;  // completed short of its nPoints, to be deleted next
  // Block statuses to answer in turn, before rampBlockStatus is used.
  std::vector<std::uint8_t> rampBlockStatuses;
  // A started slot runs for rampRunPolls RAMP_IDLE polls (NEVER: until aborted), then is idle.
  int rampRunPolls = 2;
  int runningSlot = -1;
  int runPollsLeft = 0;
  int rampStarts = 0;
  int rampAborts = 0;
  // Status byte of an update-rate change of a loaded slot (an empty slot answers 23 on BRANT
  // boards, 19 on VANT boards).
  std::uint8_t updateRateStatus = 0;
  // Link-level tests that send raw blocks without a load switch the load checks off.
  bool loadsChecked = true;

  // ---- PIFOC (BRANT and VANT boards) ----
  std::vector<std::uint16_t> pifocLevels;  // every level written, in order
  struct PifocReset {
    std::uint16_t value;
    std::uint8_t flag;
  };
  std::vector<PifocReset> pifocResets;
  struct AdcSet {
    std::uint8_t channel, range, enable;
    std::uint16_t period;
  };
  std::vector<AdcSet> adcSets;
  // ADC readings of channel 1 in turn (the last one repeats), channel 0's reading, and the
  // shift byte sent with each.
  std::vector<std::uint32_t> adcReadings;
  std::uint32_t adcChannel0 = 0;
  std::uint8_t adcShift = 4;
  int adcReads = 0;
  // Compensation read: the two 16-bit values, min, max, first, mid, last, and the shift byte.
  std::uint16_t compValues[2] = {};
  std::uint32_t compReadings[5] = {};
  std::uint8_t compShift = 4;
  // Compensation loads received (their argument bytes), ramp-done commands received.
  std::vector<std::vector<std::uint8_t>> compLoads;
  int pcRampDones = 0;
  // PIFOC drive over time: the platform clock (ns) of each level write, beside pifocLevels;
  // and compensation reads in turn, each taking the next of compScript into compReadings
  // (min, max, first, mid, last) before it answers; with the script used up the last stays.
  std::vector<std::int64_t> pifocLevelTimes;
  std::vector<std::array<std::uint32_t, 5>> compScript;
  std::size_t compReads = 0;  // compensation reads answered

  // ---- LORR and HESK devices ----
  std::uint8_t wand = 0;        // last wand byte sent
  std::uint8_t wandMotion = 0;  // reported
  std::uint8_t avMode = 0;      // align/view mode (1 = view), the target of the last change
  std::uint8_t llcStable = 1;
  // Light settling: the next `llcUnstableReads` LLC-stable reads answer 0 (NEVER: every
  // one), then llcStable; and the level reads answer `llcReadings` in turn, each becoming
  // llcLevel, before llcLevel holds again.
  int llcUnstableReads = 0;
  std::vector<std::uint16_t> llcReadings;
  int llcStableReads = 0;  // LLC-stable reads answered
  std::uint8_t lockPos = 0;
  int videoPrints = 0;
  std::uint8_t ringSpotPos = 0;  // the ring/spot read (wand mode 2)
  // The changers: after a change the next `avPolls` (`rsPolls`) moving reads report moving
  // (NEVER: always), then stopped.
  int avPolls = 2;
  int rsPolls = 2;
  int avPollsLeft = 0;
  int rsPollsLeft = 0;
  int avChanges = 0;
  int rsChanges = 0;
  // BRELT axis.
  std::uint8_t breltInitStatus = 0;
  std::int32_t breltPos = 0;
  std::uint8_t breltStatus[2] = {};
  std::uint8_t brelt = 0;
  // BRELT readings script: each position read takes the next reading (count, valid byte, flag
  // byte) into breltPos and breltStatus; with the script used up the last one stays.
  struct BreltReading {
    std::int32_t count = 0;
    std::uint8_t valid = 1;
    std::uint8_t flag = 0;
  };
  std::vector<BreltReading> breltScript;
  std::size_t breltReads = 0;  // position reads answered
  // Large-aperture PZT: connected, power switch, trip bits (a reset clears them), gains.
  std::uint8_t pzt3Connected = 1;
  std::uint8_t pzt3Switch = 1;
  std::uint8_t pzt3Trips = 0;
  std::uint16_t pzt3Gains[3] = {};
  int pzt3Resets = 0;

  // ---- Power state (BRANT and LORR boards) ----
  // The PZT high-voltage supply runs only while the PZT power is on: its test value reads
  // adcP200 then and adcP200Off while pztPower is 0, so a reading taken before the power is
  // switched on shows as a supply fault.
  std::uint8_t adcP200Off = 0;
};

// One request of the log as a test compares it: the code and its argument bytes, printed as
// "45[01]" (or "26" without arguments).
struct JwCall {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> args;

  bool operator==(const JwCall&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const JwCall& call);
};

// One request as the board decoded it.
struct JwRequest {
  std::uint8_t code = 0;
  std::string name;                    // the board's name of the code, "" for an unknown one
  std::vector<std::uint8_t> frame;     // every byte, from the length byte to the checksum
  std::vector<std::uint8_t> args;      // the bytes between the code and the checksum
  std::vector<std::uint16_t> samples;  // a ramp data block's samples
};

enum class JwFaultKind {
  BadChecksum,       // the reply's checksum byte is off by one
  Refuse,            // a refusal instead of the reply; the command is not carried out
  Silence,           // no reply; the command is not carried out
  Delay,             // the reply goes after `delay`
  Truncate,          // only the first `keep` bytes of the reply go
  WrongCode,         // the reply carries `code` in place of its own
  UnsolicitedAhead,  // `frames` messages `code` (data `data`) go just before the reply
  ShortReply,        // a data reply carries only its first `keep` data bytes, framed whole
};

// A fault for the next `replies` replies (FOREVER: every one), to any request or only to
// requests with code `on_code`. Several faults may be active; each applies to the replies it
// matches.
struct JwFault {
  static constexpr int FOREVER = -1;

  JwFaultKind kind = JwFaultKind::BadChecksum;
  int replies = 1;
  int on_code = -1;
  int skip = 0;  // matching replies that go by untouched before the fault starts
  std::chrono::milliseconds delay{0};
  int keep = 0;
  std::uint8_t code = 0;
  int frames = 1;
  std::vector<std::uint8_t> data;

  static JwFault bad_checksum(int replies = 1);
  static JwFault refuse(int replies = 1);
  static JwFault silence(int replies = 1);
  static JwFault delayed(std::chrono::milliseconds delay, int replies = 1);
  static JwFault truncate(int keep, int replies = 1);
  static JwFault wrong_code(std::uint8_t code, int replies = 1);
  static JwFault unsolicited(int frames, std::uint8_t code, std::vector<std::uint8_t> data = {},
                             int replies = 1);
  // A well-formed data reply (its length byte and checksum fit what goes) that is shorter than
  // the command's reply length: only the first `data_bytes` data bytes go. Acknowledgements
  // are not changed.
  static JwFault short_reply(int data_bytes, int replies = 1);
  // The same fault, for requests with this code only.
  JwFault on(int command_code) const;
  // The same fault, once `matching` replies it would apply to have gone by untouched.
  JwFault after(int matching) const;
};

// A row of the board's command table (its own copy, kept apart from the library's).
struct JwCommandRow;

class JwBoard {
 public:
  explicit JwBoard(JwPersonality personality);
  ~JwBoard();
  JwBoard(const JwBoard&) = delete;
  JwBoard& operator=(const JwBoard&) = delete;

  // The device path the library opens, and the line underneath.
  const std::string& path() const { return peer_.path(); }
  PtyPeer& peer() { return peer_; }
  JwPersonality personality() const { return personality_; }

  // The state the board answers from, read and changed from any thread.
  JwBoardState state() const;
  void set_state(const JwBoardState& state);
  // Fixed data bytes for a read command's reply (without code and checksum), in place of what
  // the state gives; padded or cut to the reply length of the board's table.
  void set_reply(std::uint8_t code, std::vector<std::uint8_t> data);

  // Acknowledgements go as a framed 0xFF (02 FF FF) by default; bare, they are one 00 byte.
  void set_bare_ack(bool bare);

  void inject(const JwFault& fault);
  void clear_faults();

  // A message of the board's own (an unsolicited frame), sent now.
  void send_message(std::uint8_t code, const std::vector<std::uint8_t>& data);
  // A BRANT board's ramp message for a slot: started (0x9B) or ended (0x9C), data slot + 1.
  void send_ramp_message(bool ended, int slot);

  // What the board received and what it refused.
  std::vector<JwRequest> requests() const;
  // The same requests as (code, argument bytes), in the order received; a frame sent again
  // after a refusal is there twice.
  std::vector<JwCall> calls() const;
  std::vector<std::string> violations() const;
  // Waits (real time) until count requests have been decoded in all; false on time-out.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The request and reply lengths of a code in the board's own table; -1 for no such code.
  int request_length(int code) const;
  int reply_length(int code) const;

  // Back to the state after construction: the personality's defaults, no faults, no replies
  // set, empty logs.
  void reset();

  // One frame as the board sends it: length, code, data, checksum.
  static std::string frame(std::uint8_t code, const std::vector<std::uint8_t>& data);

 private:
  struct outgoing {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };

  void install();
  void on_bytes(std::string& pending);
  bool take_request(std::string& pending, std::vector<outgoing>* out);
  const JwCommandRow* row(int code) const;
  outgoing reply_for(const JwCommandRow& cmd, const JwRequest& request);
  void apply(const JwCommandRow& cmd, const std::vector<std::uint8_t>& args);

  JwPersonality personality_;
  const JwCommandRow* table_ = nullptr;
  int table_size_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable requests_cv_;
  JwBoardState state_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> replies_;
  std::vector<JwFault> faults_;
  std::vector<JwRequest> requests_;
  std::size_t decoded_total_ = 0;
  bool bare_ack_ = false;

  // Last, so that the peer thread, which calls into the board, is stopped before anything
  // else goes.
  PtyPeer peer_;
};
