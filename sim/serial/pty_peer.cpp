#include "sim/serial/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/plat_clock.h"
#include "platform/plat_serial.h"
#include "platform/plat_vtime.h"

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct speed_entry {
  speed_t code;
  unsigned baud;
};
constexpr speed_entry k_speeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};

}  // namespace

PtyPeer::PtyPeer() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    fail("pty slave");
  }
  slave_path_ = name;
  plat_comm_line_forget(name);
  sent_ = plat_comm_line_sent(name);
  // The peer's own slave descriptor keeps the line up while the library's port is closed.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) {
    close(master_);
    fail("open pty slave");
  }
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(slave_, TCSANOW, &tio);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(slave_);
    close(master_);
    fail("pipe2");
  }
  probe_ = plat_vt_add_probe(&PtyPeer::has_work, this);
  thread_ = std::thread([this] { run(); });
}

PtyPeer::~PtyPeer() {
  plat_vt_remove_probe(probe_);
  stop_ = true;
  wake();
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(slave_);
  close(master_);
}

std::filesystem::path PtyPeer::link_as(const std::filesystem::path& dir,
                                       const std::string& name) const {
  std::filesystem::path link = dir / name;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(slave_path_, link);
  return link;
}

std::string PtyPeer::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

void PtyPeer::clear_transcript() {
  std::lock_guard<std::mutex> lock(mutex_);
  transcript_.clear();
}

bool PtyPeer::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_cv_.wait_for(lock, timeout, [&] { return received_total_ >= count; });
}

void PtyPeer::on(const std::string& trigger, const std::string& reply,
                 std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = nullptr;
  rules_.push_back({trigger, reply, delay});
}

void PtyPeer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  handler_ = std::move(handler);
}

void PtyPeer::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
  if (silent) queued_.clear();
  note_queue();
}

void PtyPeer::send(const std::string& bytes) { write_all(bytes); }

void PtyPeer::send_after(const std::string& bytes, std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back({steady::now() + delay, bytes});
    note_queue();
  }
  wake();
}

void PtyPeer::send_garbage(std::size_t count) {
  std::string bytes(count, '\0');
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (char& c : bytes) {
      // xorshift32: the same garbage every run.
      garbage_state_ ^= garbage_state_ << 13;
      garbage_state_ ^= garbage_state_ >> 17;
      garbage_state_ ^= garbage_state_ << 5;
      c = static_cast<char>(garbage_state_ & 0xFF);
    }
  }
  write_all(bytes);
}

void PtyPeer::send_overlong_line(std::size_t length, char fill, const std::string& terminator) {
  write_all(std::string(length, fill) + terminator);
}

void PtyPeer::stream(const std::string& pattern, std::chrono::milliseconds period) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_pattern_ = pattern;
    stream_period_ = std::max(period, std::chrono::milliseconds(1));
    stream_next_ = steady::now();
  }
  wake();
}

void PtyPeer::stop_stream() {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_pattern_.clear();
}

PtySettings PtyPeer::settings() const {
  termios tio{};
  PtySettings s;
  if (tcgetattr(slave_, &tio) != 0) return s;
  speed_t code = cfgetospeed(&tio);
  for (const speed_entry& e : k_speeds) {
    if (e.code == code) s.baud = e.baud;
  }
  // The pty's driver keeps 8 bits without parity whatever is asked; the size and parity the
  // line would carry come from the port layer's record of what was applied.
  plat_comm_state_t applied{};
  if (plat_comm_line_settings(slave_path_.c_str(), &applied)) {
    s.data_bits = applied.ByteSize;
    s.parity = applied.Parity == PLAT_ODDPARITY || applied.Parity == PLAT_MARKPARITY ? 1
               : applied.Parity == PLAT_NOPARITY                                     ? 0
                                                                                     : 2;
    s.mark_space = applied.Parity >= PLAT_MARKPARITY;
  } else {
    s.data_bits = 8;
  }
  s.parity_check = (tio.c_iflag & INPCK) != 0;
  s.stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 1;
  s.xon_out = (tio.c_iflag & IXON) != 0;
  s.xon_in = (tio.c_iflag & IXOFF) != 0;
  s.cts_flow = (tio.c_cflag & CRTSCTS) != 0;
  s.xon_char = static_cast<char>(tio.c_cc[VSTART]);
  s.xoff_char = static_cast<char>(tio.c_cc[VSTOP]);
  s.raw = (tio.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) == 0 &&
          (tio.c_oflag & OPOST) == 0 &&
          (tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | BRKINT | IXANY)) == 0;
  return s;
}

void PtyPeer::add_violation(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back(what);
}

std::vector<std::string> PtyPeer::violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

void PtyPeer::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  transcript_.clear();
  pending_.clear();
  rules_.clear();
  handler_ = nullptr;
  silent_ = false;
  queued_.clear();
  note_queue();
  stream_pattern_.clear();
  violations_.clear();
}

bool PtyPeer::has_work(void* self) {
  auto* peer = static_cast<PtyPeer*>(self);
  if (peer->busy_.load() || peer->queued_count_.load() > 0) return true;
  // Bytes a port wrote that the peer's thread has not taken in yet: the line hands them over
  // a moment after the write returns, so the line's own count cannot tell.
  if (peer->sent_ != nullptr && peer->sent_->load() > peer->taken_.load()) return true;
  int waiting = 0;
  return ioctl(peer->master_, FIONREAD, &waiting) == 0 && waiting > 0;
}

void PtyPeer::note_queue() { queued_count_ = queued_.size(); }

void PtyPeer::wake() {
  char c = 1;
  // A full pipe already holds a wake-up.
  (void)!write(wake_[1], &c, 1);
}

int PtyPeer::waiting_at_library() const {
  int waiting = 0;
  return ioctl(slave_, FIONREAD, &waiting) == 0 ? waiting : 0;
}

// The line hands written bytes to the library's side a moment after the write returns. In
// virtual time the peer's answer must be there before the clock may move, so the peer waits
// (a little real time at most) until the line shows it.
void PtyPeer::await_delivery(int expected) const {
  if (!plat_clock_is_virtual()) return;
  auto give_up = steady::now() + std::chrono::milliseconds(50);
  while (waiting_at_library() < expected && steady::now() < give_up) std::this_thread::yield();
}

void PtyPeer::write_all(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  const int before = waiting_at_library();
  struct delivered {
    const PtyPeer* peer;
    int expected;
    ~delivered() { peer->await_delivery(expected); }
  } settle{this, before + static_cast<int>(bytes.size())};
  std::size_t done = 0;
  auto give_up = steady::now() + std::chrono::seconds(2);
  // Bytes that never reach the line would make a test pass or fail for the wrong reason, so
  // dropping them is a violation (stopping the peer is not).
  auto dropped = [&](const std::string& why) {
    add_violation("send of " + std::to_string(bytes.size()) + " bytes: " +
                  std::to_string(bytes.size() - done) + " dropped, " + why);
  };
  while (done < bytes.size() && !stop_) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      dropped(std::string("write failed: ") + std::strerror(errno));
      return;
    }
    // The library is not reading and the line's buffer is full.
    if (steady::now() >= give_up) {
      dropped("the line took nothing more for 2 s");
      return;
    }
    pollfd pfd{master_, POLLOUT, 0};
    poll(&pfd, 1, 10);
  }
}

void PtyPeer::apply_rules(std::string& pending) {
  for (;;) {
    const rule* best = nullptr;
    std::size_t best_pos = std::string::npos;
    for (const rule& r : rules_) {
      std::size_t pos = pending.find(r.trigger);
      if (pos != std::string::npos && (best == nullptr || pos < best_pos)) {
        best = &r;
        best_pos = pos;
      }
    }
    if (best == nullptr) return;
    pending.erase(0, best_pos + best->trigger.size());
    queued_.push_back({steady::now() + best->delay, best->reply});
  }
}

void PtyPeer::run() {
  char buffer[4096];
  while (!stop_) {
    int timeout_ms = 50;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto now = steady::now();
      auto until = [&](steady::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, timeout_ms));
      };
      for (const timed_send& q : queued_) until(q.due);
      if (!stream_pattern_.empty()) until(stream_next_);
    }
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      while (read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      // Taken before the bytes leave the line, so the probe never sees them nowhere.
      busy_ = true;
      ssize_t n;
      std::string chunk;
      while ((n = read(master_, buffer, sizeof buffer)) > 0) chunk.append(buffer, n);
      taken_ += chunk.size();
      if (!chunk.empty()) {
        Handler handler;
        std::string pending;
        std::uint64_t generation = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          transcript_ += chunk;
          received_total_ += chunk.size();
          received_cv_.notify_all();
          if (silent_) {
            pending_.clear();
          } else {
            pending_ += chunk;
            apply_rules(pending_);
            handler = handler_;
            if (handler) pending.swap(pending_);
            generation = generation_;
          }
        }
        if (handler) {
          handler(*this, pending);
          std::lock_guard<std::mutex> lock(mutex_);
          // What the handler left belongs to before a reset() made meanwhile: dropped.
          if (generation == generation_) pending_ = pending + pending_;
        }
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // No slave open at all cannot happen while the peer holds its own; do not spin anyway.
      poll(nullptr, 0, 10);
    }
    std::vector<std::string> due;
    std::string burst;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto now = steady::now();
      auto it = std::stable_partition(queued_.begin(), queued_.end(),
                                      [&](const timed_send& q) { return q.due > now; });
      for (auto i = it; i != queued_.end(); ++i) due.push_back(std::move(i->bytes));
      queued_.erase(it, queued_.end());
      // Still counted as queued until written below.
      if (!stream_pattern_.empty() && now >= stream_next_) {
        burst = stream_pattern_;
        stream_next_ = now + stream_period_;
      }
    }
    for (const std::string& bytes : due) write_all(bytes);
    if (!burst.empty()) {
      // An endless stream only fills what room there is; it never waits for the reader.
      std::lock_guard<std::mutex> lock(write_mutex_);
      (void)!write(master_, burst.data(), burst.size());
    }
    bool was_busy = busy_.exchange(false);
    std::size_t before = queued_count_.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      note_queue();
    }
    // Answered: the clock may move again once nothing else runs.
    if (was_busy || before != queued_count_.load()) plat_vt_kick();
  }
}
