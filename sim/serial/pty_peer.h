// Pseudo-terminal peer kit: the far end of a serial line for tests. The library opens the
// pty's slave side as its port; the peer works the master side on its own thread, records
// every byte it receives, and answers with scripted replies, delays, silence or garbage.
// Every simulated serial device is built on it.
//
// Virtual time: the peer's thread blocks on its own descriptors, so it never counts; instead
// it reports work ready (bytes the library's ports sent that it has not answered, replies due)
// through a probe of the platform clock, which then stands still until the peer has answered.
// Reply delays are real time, like the library's serial time-outs; moving parts of a device
// built on the kit are counted in requests received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The line settings the library left on the port, read back from the terminal.
struct PtySettings {
  unsigned baud = 0;
  int data_bits = 0;
  int parity = 0;  // 0 none, 1 odd, 2 even (mark and space show as 1 and 2 with mark_space)
  bool mark_space = false;
  bool parity_check = false;
  int stop_bits = 1;     // 1 or 2
  bool xon_out = false;  // output stops on XOFF (IXON)
  bool xon_in = false;   // XOFF sent when input fills (IXOFF)
  bool cts_flow = false;
  char xon_char = 0;
  char xoff_char = 0;
  // No echo, no line editing, no signal characters, no CR/LF or other translation.
  bool raw = false;
};

class PtyPeer {
 public:
  // Called on the peer thread after bytes arrive, with the bytes not yet consumed; it erases
  // what it has dealt with from pending and may call send(), send_after() and the rest.
  using Handler = std::function<void(PtyPeer& peer, std::string& pending)>;

  // Opens a pty pair in raw mode, keeps its own slave descriptor open (so the library may
  // close and reopen the port without the line going down) and starts the peer thread.
  PtyPeer();
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  // The device path the library opens.
  const std::string& path() const { return slave_path_; }
  // Makes dir/name a link to the device, for "COMn" names under QS_SERIAL_DIR.
  std::filesystem::path link_as(const std::filesystem::path& dir, const std::string& name) const;

  // Everything received since the start or the last clear.
  std::string transcript() const;
  void clear_transcript();
  // Waits (real time) until at least count bytes were received in all; false on time-out.
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;

  // Scripted replies: whenever the received bytes contain trigger, everything up to its end
  // is consumed and reply is sent after delay. Rules stay until reset; the earliest match in
  // the input wins. Replaces a handler set with set_handler.
  void on(const std::string& trigger, const std::string& reply,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void set_handler(Handler handler);
  // While silent the peer records but never answers (replies due are dropped).
  void set_silent(bool silent);

  // Sending, from any thread. send_after queues bytes to go after a delay; stream repeats a
  // pattern without end, one copy every period, until stop_stream. Bytes the line does not
  // take within 2 s are dropped and recorded as a violation.
  void send(const std::string& bytes);
  void send_after(const std::string& bytes, std::chrono::milliseconds delay);
  void send_garbage(std::size_t count);
  void send_overlong_line(std::size_t length, char fill = 'x',
                          const std::string& terminator = "\r\n");
  void stream(const std::string& pattern, std::chrono::milliseconds period);
  void stop_stream();

  // The port's settings as the library left them.
  PtySettings settings() const;

  // A strict peer notes what it refuses; a test asserts there was nothing.
  void add_violation(const std::string& what);
  std::vector<std::string> violations() const;

  // Back to the state after construction: no rules, handler, queued or streamed bytes, no
  // transcript, no violations, not silent. Input a running handler leaves is dropped too.
  void reset();

 private:
  struct timed_send {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };

  void run();
  void write_all(const std::string& bytes);
  static bool has_work(void* self);
  int waiting_at_library() const;
  void await_delivery(int expected) const;
  void note_queue();  // with mutex_ held
  void apply_rules(std::string& pending);
  void wake();

  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string slave_path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_cv_;
  std::string transcript_;
  std::size_t received_total_ = 0;
  std::string pending_;
  struct rule {
    std::string trigger;
    std::string reply;
    std::chrono::milliseconds delay;
  };
  std::vector<rule> rules_;
  Handler handler_;
  bool silent_ = false;
  std::vector<timed_send> queued_;
  std::string stream_pattern_;
  std::chrono::milliseconds stream_period_{0};
  std::chrono::steady_clock::time_point stream_next_;
  std::vector<std::string> violations_;
  std::uint64_t generation_ = 0;  // counts reset() calls
  std::uint32_t garbage_state_ = 0x2545F491u;
  std::atomic<bool> stop_{false};

  std::mutex write_mutex_;
  std::thread thread_;

  // Read by the clock's probe without the peer's locks.
  std::atomic<bool> busy_{false};             // between taking bytes in and answering them
  std::atomic<std::size_t> queued_count_{0};  // replies still due
  const std::atomic<std::uint64_t>* sent_ = nullptr;  // written by the library's ports
  std::atomic<std::uint64_t> taken_{0};               // read off the line by the peer
  int probe_ = 0;
};
