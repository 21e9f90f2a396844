#include "sim/rtio/rtio_board.h"

#include <cstdio>
#include <cstring>

#include "core/port_io.h"
#include "platform/plat_error.h"

namespace sim {

RtioBoard::RtioBoard(int number) {
  char name[64];
  std::snprintf(name, sizeof name, RTIO_DEVICE_FORMAT, number);
  name_ = name;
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
  auto it = registers_.find(port);
  return it == registers_.end() ? 0 : it->second;
}

void RtioBoard::fail_next(int count, std::uint32_t win_err) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_count_ = count;
  fail_err_ = win_err;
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
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void RtioBoard::on_write(std::int32_t port, std::uint32_t value, int /*width*/) {
  registers_[port] = value;
}

std::uint32_t RtioBoard::control(std::uint32_t code, void* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_count_ > 0) {
    --fail_count_;
    return fail_err_;
  }
  if (code != RTIO_IOCTL_CODE || size != sizeof(rtio_request_t) || buffer == nullptr) {
    violations_.push_back("bad control call: code " + std::to_string(code) + ", size " +
                          std::to_string(size));
    return PLAT_ERROR_INVALID_PARAMETER;
  }
  rtio_request_t request;
  std::memcpy(&request, buffer, sizeof request);
  static constexpr int kWidth[] = {0, 1, 2, 4, 1, 2, 4};
  if (request.op < 1 || request.op > 6) {
    violations_.push_back("bad op " + std::to_string(request.op));
    return PLAT_ERROR_INVALID_PARAMETER;
  }
  int width = kWidth[request.op];
  if (request.op >= RTIO_OP_OUT_BYTE) {
    auto value = static_cast<std::uint32_t>(request.value);
    if (width < 4 && (value >> (8 * width)) != 0) {
      violations_.push_back("value " + std::to_string(value) + " wider than the write");
    }
    on_write(request.port, value, width);
  } else {
    request.value = static_cast<std::int32_t>(on_read(request.port, width));
    std::memcpy(buffer, &request, sizeof request);
  }
  log_.push_back(RtioAccess{request.op, request.port, request.value});
  return 0;
}

}  // namespace sim
