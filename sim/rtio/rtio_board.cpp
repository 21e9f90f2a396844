/*
 * Answers port-I/O control calls from a map of registers. The constructor registers a callback
 * with the driver, and each call then runs through control, which checks the request, applies a
 * pending failure or asks on_fail, and hands the access to on_read or on_write before logging it.
 * One mutex covers the whole call as well as the test-side methods, so the virtual hooks must not
 * lock it again.
 */
#include "sim/rtio/rtio_board.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/port_io.h"
#include "platform/plat_error.h"

namespace sim {

RtioBoard::RtioBoard(int number) {
  char name[64];
  std::snprintf(name, sizeof name, RTIO_DEVICE_FORMAT, number);
  name_ = name;
  // The last argument marks this board as the owner of the name; unplug passes the same pair.
  plat_portio_register(
      name_,
      [this](std::uint32_t code, void* buffer, std::size_t size) {
        return control(code, buffer, size);
      },
      this);
}

RtioBoard::~RtioBoard() { unplug(); }

void RtioBoard::unplug() { plat_portio_unregister(name_, this); }

void RtioBoard::set_register(std::int32_t port, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  registers_[port] = value;
}

std::uint32_t RtioBoard::get_register(std::int32_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up with find, so asking for a register that was never written answers 0 without
  // creating it.
  auto it = registers_.find(port);
  return it == registers_.end() ? 0 : it->second;
}

void RtioBoard::fail_next(int count, std::uint32_t win_err) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_count_ = count;
  fail_err_ = win_err;
}

void RtioBoard::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  registers_.clear();
  log_.clear();
  violations_.clear();
  fail_count_ = 0;
  fail_err_ = 0;
}

std::vector<RtioAccess> RtioBoard::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<std::string> RtioBoard::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

std::uint32_t RtioBoard::on_read(std::int32_t port, int width) {
  auto it = registers_.find(port);
  std::uint32_t v = it == registers_.end() ? 0 : it->second;
  // Width 1 gives the mask 0xFF, so 0x1234 reads as 0x34. Width 4 is kept apart because shifting a
  // 32-bit value by 32 is undefined.
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void RtioBoard::on_write(std::int32_t port, std::uint32_t value, int /*width*/) {
  registers_[port] = value;
}

std::uint32_t RtioBoard::on_fail(std::int32_t /*port*/, bool /*write*/) { return 0; }

void RtioBoard::add_violation(std::string what) { violations_.push_back(std::move(what)); }

std::uint32_t RtioBoard::control(std::uint32_t code, void* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  RtioAccess access{0, 0, 0, code, size, 0};
  rtio_request_t request{};
  // The size must match exactly. Otherwise the buffer is neither read nor written, and the log
  // entry keeps zeros for op, port and value.
  const bool is_request = buffer != nullptr && size == sizeof request;
  if (is_request) {
    std::memcpy(&request, buffer, sizeof request);
    access.op = request.op;
    access.port = request.port;
    access.value = request.value;
  }
  // The request is checked first, also when the call is to fail: what the host sent is wrong
  // or right whatever the board answers.
  bool refused = true;
  if (code != RTIO_IOCTL_CODE || !is_request) {
    violations_.push_back("bad control call: code " + std::to_string(code) + ", size " +
                          std::to_string(size));
  } else if (request.op < RTIO_OP_IN_BYTE || request.op > RTIO_OP_OUT_DWORD) {
    violations_.push_back("bad op " + std::to_string(request.op));
  } else {
    refused = false;
  }
  // Indexed by op, so the table must stay in step with the numbering of the op constants. A
  // refused request never indexes it.
  static constexpr int kWidth[] = {0, 1, 2, 4, 1, 2, 4};
  const int width = refused ? 0 : kWidth[request.op];
  const bool write = !refused && request.op >= RTIO_OP_OUT_BYTE;
  const auto value = static_cast<std::uint32_t>(request.value);
  // A byte write of 300 leaves 1 after the shift and is reported, yet still carried out. Width 4
  // is excluded to avoid a shift by 32.
  if (write && width < 4 && (value >> (8 * width)) != 0) {
    violations_.push_back("value " + std::to_string(value) + " wider than the write");
  }

  // Comes before the refusal, so a malformed call also uses up a pending failure; on_fail is not
  // asked then.
  if (fail_count_ > 0) {
    --fail_count_;
    access.result = fail_err_;
  } else if (refused) {
    access.result = PLAT_ERROR_INVALID_PARAMETER;
  } else if (std::uint32_t err = on_fail(request.port, write); err != 0) {
    access.result = err;
  } else if (write) {
    on_write(request.port, value, width);
  } else {
    // The answer returns in the caller's own buffer and goes into the log entry, replacing the
    // value that was sent.
    request.value = static_cast<std::int32_t>(on_read(request.port, width));
    access.value = request.value;
    std::memcpy(buffer, &request, sizeof request);
  }
  log_.push_back(access);
  return access.result;
}

}  // namespace sim
