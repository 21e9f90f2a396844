#include "sim/serial/pty_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/plat_clock.h"
#include "platform/plat_serial.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using std::chrono::milliseconds;

// The library's end of the line, opened plainly.
struct Line {
  int fd;
  explicit Line(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Line() {
    if (fd >= 0) close(fd);
  }
  void put(const std::string& s) const {
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
  }
  // Reads up to and with the first `end`, or until 2 s passed without a byte.
  std::string get_through(char end) const {
    std::string out;
    while (out.empty() || out.back() != end) {
      std::string byte = get(1);
      if (byte.empty()) break;
      out += byte;
    }
    return out;
  }
  // Reads until count bytes came or 2 s passed.
  std::string get(std::size_t count) const {
    std::string out;
    char buf[256];
    while (out.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = read(fd, buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
};

TEST(PtyPeer, StartsRawAndRecordsEveryByte) {
  PtyPeer peer;
  EXPECT_TRUE(peer.settings().raw);
  Line line(peer.path());
  ASSERT_GE(line.fd, 0);
  line.put(std::string("a\r\n\x00\xff", 5));
  ASSERT_TRUE(peer.wait_received(5, milliseconds(2000)));
  EXPECT_EQ(peer.transcript(), std::string("a\r\n\x00\xff", 5));
  peer.clear_transcript();
  EXPECT_EQ(peer.transcript(), "");
}

TEST(PtyPeer, ScriptedRulesAnswerEachRequestAfterItsDelay) {
  PtyPeer peer;
  peer.on("ID?\r", "QS-1\r");
  peer.on("V?\r", "2.5\r", milliseconds(30));
  Line line(peer.path());
  line.put("ID?\rV?\rID?\r");
  EXPECT_EQ(line.get(14), "QS-1\rQS-1\r2.5\r");  // the delayed reply comes last
}

TEST(PtyPeer, HandlerSeesPendingBytesAndConsumesWhatItUses) {
  PtyPeer peer;
  peer.set_handler([](PtyPeer& p, std::string& pending) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      p.send("<" + pending.substr(0, end) + ">");
      pending.erase(0, end + 1);
    }
  });
  Line line(peer.path());
  line.put("ab");
  line.put("c\nd\n");
  EXPECT_EQ(line.get(8), "<abc><d>");
}

TEST(PtyPeer, SilentPeerRecordsButNeverAnswers) {
  PtyPeer peer;
  peer.on("?", "!");
  peer.set_silent(true);
  Line line(peer.path());
  line.put("?");
  ASSERT_TRUE(peer.wait_received(1, milliseconds(2000)));
  pollfd p{line.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  peer.set_silent(false);
  line.put("?");
  EXPECT_EQ(line.get(1), "!");
}

TEST(PtyPeer, LineStaysUpWhileTheLibraryReopensThePort) {
  PtyPeer peer;
  {
    Line first(peer.path());
    first.put("1");
  }
  Line second(peer.path());
  second.put("2");
  ASSERT_TRUE(peer.wait_received(2, milliseconds(2000)));
  peer.send("back");
  EXPECT_EQ(second.get(4), "back");
  EXPECT_EQ(peer.transcript(), "12");
}

TEST(PtyPeer, GarbageIsTheSameEveryRunAndStreamsRunUntilStopped) {
  PtyPeer a, b;
  Line la(a.path()), lb(b.path());
  a.send_garbage(64);
  b.send_garbage(64);
  EXPECT_EQ(la.get(64), lb.get(64));
  a.stream("zz", milliseconds(1));
  EXPECT_EQ(la.get(20), std::string(20, 'z'));
  a.stop_stream();
  // What the stream put on the line before it stopped comes ahead of the first answer; a
  // stream still running would also fill the 20 ms the second answer takes.
  a.on("?", "!", milliseconds(20));
  la.put("?");
  std::string flushed = la.get_through('!');
  ASSERT_FALSE(flushed.empty());
  EXPECT_EQ(flushed.find_first_not_of('z'), flushed.size() - 1) << flushed;
  la.put("?");
  EXPECT_EQ(la.get(1), "!");
}

TEST(PtyPeer, BytesTheLineDoesNotTakeWithinTwoSecondsAreAViolation) {
  PtyPeer peer;
  // Nobody reads the line, so its buffer fills long before a mebibyte is in.
  peer.send(std::string(1 << 20, 'x'));
  std::vector<std::string> v = peer.violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rfind("send of 1048576 bytes: ", 0), 0u) << v[0];
  EXPECT_NE(v[0].find(" dropped, the line took nothing more for 2 s"), std::string::npos) << v[0];
}

// A gate a handler waits at until the test opens it; it opens when it goes at the latest.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void wait_here() {
    std::unique_lock<std::mutex> lock(m);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(2), [&] { return reached; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(PtyPeer, ResetWhileTheHandlerRunsDropsTheInputItLeft) {
  Gate gate;
  PtyPeer peer;
  struct LetGo {
    Gate& gate;
    ~LetGo() { gate.let_go(); }
  } let_go{gate};
  // Leaves everything pending, and returns only once the test lets it.
  peer.set_handler([&gate](PtyPeer&, std::string&) { gate.wait_here(); });
  Line line(peer.path());
  line.put("old");
  ASSERT_TRUE(gate.wait_reached());
  peer.reset();
  peer.set_handler([](PtyPeer& p, std::string& pending) {
    p.send("<" + pending + ">");
    pending.clear();
  });
  gate.let_go();
  line.put("new");
  EXPECT_EQ(line.get(5), "<new>");
  EXPECT_EQ(peer.transcript(), "new");
}

TEST(PtyPeer, LinkNamesTheDeviceForComNames) {
  TempDir dir;
  PtyPeer peer;
  auto link = peer.link_as(dir.path(), "COM3");
  EXPECT_EQ(std::filesystem::read_symlink(link), peer.path());
}

// The library sends, then pauses on the virtual clock before it looks for the answer: the
// pause ends only once the peer has answered, though the peer answers in real milliseconds.
TEST(PtyPeerVirtualTime, APauseAfterARequestEndsOnlyOnceThePeerHasAnswered) {
  PtyPeer peer;
  peer.on("ping\r", "pong\r", milliseconds(30));
  plat_comm_t port = plat_comm_open(peer.path().c_str());
  ASSERT_NE(port, PLAT_COMM_INVALID);
  for (int round = 0; round < 5; ++round) {
    ScopedVirtualTime vt;
    std::int64_t start = plat_monotonic_ns();
    std::uint32_t moved = 0;
    ASSERT_TRUE(plat_comm_write(port, "ping\r", 5, &moved));
    plat_sleep_ns(10 * 1000000);
    EXPECT_EQ(plat_monotonic_ns() - start, 10 * 1000000);
    plat_comm_status_t status{};
    std::uint32_t errors = 0;
    ASSERT_TRUE(plat_comm_clear_error(port, &errors, &status));
    EXPECT_EQ(status.cbInQue, 5u) << "round " << round;
    char reply[8] = {};
    ASSERT_TRUE(plat_comm_read(port, reply, 5, &moved));
    EXPECT_EQ(std::string(reply, moved), "pong\r");
  }
  plat_comm_close(port);
  EXPECT_TRUE(peer.violations().empty());
}

}  // namespace
