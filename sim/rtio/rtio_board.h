// A simulated board on the port-I/O driver: a register file addressed by port number, with a
// log of every control call it was sent and fault injection. The Tarn board and the TOVEN
// card build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// One control call as the board received it. op, port and value are those of the request
// (zero when the buffer was not a request); value is the written value, or for a read the
// value answered (as sent when the call failed).
struct RtioAccess {
  std::int32_t op;
  std::int32_t port;
  std::int32_t value;
  std::uint32_t code;    // control code of the call
  std::size_t size;      // buffer size of the call
  std::uint32_t result;  // 0 when carried out, else the Windows error number answered
};

class RtioBoard {
 public:
  // Registers the board as driver instance `number` ("\\.\WRTdevN").
  explicit RtioBoard(int number);
  // Unplugs the board (see unplug) before any member goes.
  virtual ~RtioBoard();
  RtioBoard(const RtioBoard&) = delete;
  RtioBoard& operator=(const RtioBoard&) = delete;

  // Takes the board off the driver: handles opened on it fail from then on, and this returns
  // once the calls in progress on it have ended. A board that overrides on_read or on_write
  // or has members of its own calls it first in its own destructor, so that no call runs in
  // it while they go. A second call does nothing; a board replaced by another board of the
  // same number leaves that one registered.
  void unplug();

  void set_register(std::int32_t port, std::uint32_t value);
  std::uint32_t get_register(std::int32_t port) const;

  // The next `count` control calls fail with the given Windows error number (still checked
  // and logged; nothing is read or written).
  void fail_next(int count, std::uint32_t win_err);
  // Back to a fresh board: registers clear, log and violations empty, no failures pending.
  void reset();

  std::vector<RtioAccess> log() const;
  // Requests the board refused as malformed (wrong size, code or op) or found wrong (a value
  // wider than its write); empty when all was well.
  std::vector<std::string> violations() const;

 protected:
  // A board with behaviour of its own overrides these (called with mutex_ held); the default
  // is a plain register file.
  virtual std::uint32_t on_read(std::int32_t port, int width);
  virtual void on_write(std::int32_t port, std::uint32_t value, int width);
  // A Windows error number for a well-formed access the board is to fail (nothing is read or
  // written), or 0 to carry it out; called with mutex_ held. The default fails none.
  virtual std::uint32_t on_fail(std::int32_t port, bool write);
  // For a board's own checks (called with mutex_ held).
  void add_violation(std::string what);

  mutable std::mutex mutex_;
  std::map<std::int32_t, std::uint32_t> registers_;

 private:
  std::uint32_t control(std::uint32_t code, void* buffer, std::size_t size);

  std::string name_;
  std::vector<RtioAccess> log_;
  std::vector<std::string> violations_;
  int fail_count_ = 0;
  std::uint32_t fail_err_ = 0;
};

}  // namespace sim
