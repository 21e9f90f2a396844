// The reading end of a FIFO, for tests of writers that write into one. Made before the writer
// opens the FIFO (so that open does not wait), it holds a writer of its own, so it sees the end
// only once the writer under test and then take() have closed; it drains on its own thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& fifo) {
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ >= 0) holder_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (holder_ < 0) return;
    // With a writer there, blocking reads run until every writer has closed.
    ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
    drain_ = std::thread([this] {
      char block[4096];
      ssize_t n;
      while ((n = ::read(reader_, block, sizeof block)) > 0) {
        received_.append(block, static_cast<std::size_t>(n));
      }
    });
  }
  ~FifoReader() {
    take();
    if (reader_ >= 0) ::close(reader_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool ok() const { return holder_ >= 0; }
  // Everything the writers sent; call once the writer under test has closed.
  std::string take() {
    if (holder_ >= 0) ::close(holder_);
    holder_ = -1;
    if (drain_.joinable()) drain_.join();
    return received_;
  }

 private:
  int reader_ = -1;
  int holder_ = -1;
  std::thread drain_;
  std::string received_;
};
