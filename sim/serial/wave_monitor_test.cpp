/*
 * Talks to the simulated wave monitor through a real serial port and checks its answer bytes along
 * with the commands and violations it recorded. The tests cover the refusal of malformed lines and
 * wrong line settings, the matching and counting of faults, and the delayed laser switch. Each
 * test makes its own simulator and then a host on its path, so the port is closed before the
 * simulator goes.
 */
#include "sim/serial/wave_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/serial_port.h"

namespace {

// The host's end of the line, set up as the library sets up a wave-monitor port.
struct Host {
  sio_port_t port = SIO_CLOSED;
  explicit Host(const std::string& path) {
    EXPECT_EQ(sio_open(path.c_str(), &port), NO_ERROR);
    EXPECT_EQ(sio_init_xonxoff(port, nullptr), NO_ERROR);
    // The simulator answers NAK to every line sent at another rate, so this is needed before any
    // command can succeed.
    EXPECT_EQ(sio_set_baud(port, 115200), NO_ERROR);
    EXPECT_EQ(sio_xonxoff_off(port), NO_ERROR);
    EXPECT_EQ(sio_set_timeout(port, 1), NO_ERROR);
  }
  ~Host() { sio_close(&port); }
  void put(const std::string& text) const {
    std::uint32_t written = 0;
    EXPECT_EQ(sio_send_data(port, text.data(), static_cast<std::uint32_t>(text.size()), &written),
              0);
  }
  // Up to count bytes within the port's time-out.
  std::string get(std::size_t count) const {
    std::string out(count, '\0');
    std::uint32_t got = 0;
    sio_read_data(port, out.data(), static_cast<std::uint32_t>(count), &got);
    out.resize(got);
    return out;
  }
};

struct LineCase {
  std::string line;       // without its CR
  std::string violation;  // "" for a good command
};

TEST(WaveMonitorSimulation, RefusesWhatTheMonitorWouldWithANak) {
  // The two long "SS=" rows sit on either side of the length limit: 3 + 245 + 7 = 255 characters
  // pass, and one more digit makes 256.
  const LineCase cases[] = {
      {"LO=1", ""},
      {"XX?", "unknown command \"XX?\""},
      {"L", "short command \"L\""},
      {"LO=2", "bad argument in \"LO=2\""},
      {"MS?1", "bad argument in \"MS?1\""},
      {"CL=1.5", "bad argument in \"CL=1.5\""},
      {"CL=99999999999", "bad argument in \"CL=99999999999\""},
      {"SS=1.5", "bad argument in \"SS=1.5\""},
      {"RR=1", "bad argument in \"RR=1\""},
      {"SS=" + std::string(245, '1') + ".000000", ""},
      {"SS=" + std::string(246, '1') + ".000000", "command of 256 characters"},
  };
  WaveMonitorSim wm;
  Host host(wm.path());
  for (const LineCase& c : cases) {
    // Clears the records of the previous row, so the exact comparisons below see this line alone.
    wm.reset();
    host.put(c.line + "\r");
    // Asks for one byte more than expected, so a second answer byte would be noticed.
    EXPECT_EQ(host.get(2), c.violation.empty() ? WaveMonitorSim::ack() : WaveMonitorSim::nak())
        << c.line;
    EXPECT_EQ(wm.violations(), c.violation.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.violation})
        << c.line;
    EXPECT_EQ(wm.commands(), std::vector<std::string>{c.line});
  }
}

TEST(WaveMonitorSimulation, RefusesALineOfOtherSettings) {
  WaveMonitorSim wm;
  Host host(wm.path());
  // Changed after Host has set the accepted rate, leaving the baud as the one setting that is
  // wrong.
  ASSERT_EQ(sio_set_baud(host.port, 9600), NO_ERROR);
  host.put("LO?\r");
  EXPECT_EQ(host.get(5), WaveMonitorSim::nak());
  EXPECT_EQ(wm.violations(), std::vector<std::string>{"line settings: baud 9600"});
}

TEST(WaveMonitorSimulation, FaultsApplyToTheirCommandsForTheirCount) {
  WaveMonitorSim wm;
  Host host(wm.path());
  wm.inject(WmFault::make(WmFaultKind::NoFinalAck, WmFault::FOREVER).on("LO?"));
  // Names no command, yet "LO=1" is the one to take it: the earlier fault matches only "LO?". Its
  // single reply is then spent, so "LO=0" gets a normal ACK.
  wm.inject(WmFault::make(WmFaultKind::WrongByte, 1));
  host.put("LO=1\r");
  EXPECT_EQ(host.get(1), "A");
  host.put("LO=0\r");
  EXPECT_EQ(host.get(1), WaveMonitorSim::ack());
  for (int i = 0; i < 2; ++i) {
    host.put("LO?\r");
    // Five bytes are asked for and four come, as the ACK is withheld both times. They are zero
    // because "LO=0" cancelled the switch that "LO=1" had started.
    EXPECT_EQ(host.get(5), std::string(4, '\0'));
  }
  EXPECT_TRUE(wm.violations().empty());
}

TEST(WaveMonitorSimulation, LaserTakesItsNewStateAfterItsPolls) {
  WaveMonitorSim wm;
  Host host(wm.path());
  WmSimState s;
  s.laserSwitchPolls = 2;
  wm.set_state(s);
  host.put("LO=1\r");
  EXPECT_EQ(host.get(1), WaveMonitorSim::ack());
  const std::string off = std::string(4, '\0') + WaveMonitorSim::ack();
  const std::string on = WaveMonitorSim::le32(0x8000) + WaveMonitorSim::ack();
  // The second poll reaches the count and already reports the new state; the third shows that it
  // stays.
  for (const std::string& expected : {off, on, on}) {
    host.put("LO?\r");
    EXPECT_EQ(host.get(5), expected);
  }
  EXPECT_TRUE(wm.state().laser);
}

}  // namespace
