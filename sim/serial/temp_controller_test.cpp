/*
 * Drives the simulated temperature controller through a real serial port opened on its
 * pseudo-terminal path, and checks the raw bytes that come back. The helpers build requests and
 * replies with their own BCC arithmetic, so the simulator's framing is compared with an
 * independent calculation. One table holds each request with its expected answer and violation. A
 * single simulator and port serve the whole table, and the simulator is put back to a known state
 * after each row.
 */
#include "sim/serial/temp_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/serial_port.h"

namespace {

// The host's end of the line.
struct Host {
  sio_port_t port = SIO_CLOSED;
  explicit Host(const std::string& path) {
    EXPECT_EQ(sio_open(path.c_str(), &port), NO_ERROR);
    EXPECT_EQ(sio_init_xonxoff(port, nullptr), NO_ERROR);
    EXPECT_EQ(sio_xonxoff_off(port), NO_ERROR);
    EXPECT_EQ(sio_set_timeout(port, 1), NO_ERROR);
  }
  ~Host() { sio_close(&port); }
  void put(const std::string& text) const {
    std::uint32_t written = 0;
    EXPECT_EQ(sio_send_data(port, text.data(), static_cast<std::uint32_t>(text.size()), &written),
              0);
  }
  std::string get(std::size_t count) const {
    std::string out(count, '\0');
    std::uint32_t got = 0;
    sio_read_data(port, out.data(), static_cast<std::uint32_t>(count), &got);
    out.resize(got);
    return out;
  }
};

char bcc_of(const std::string& body) {
  char bcc = 0;
  for (char c : body) bcc = static_cast<char>(bcc ^ c);
  return bcc;
}

// The BCC covers the text and the ETX but neither the address nor the STX, so a request for "0012"
// still carries a correct BCC.
std::string write_request(const std::string& text, const std::string& address = "0011") {
  const std::string body = text + '\x03';
  return "\x04" + address + '\x02' + body + bcc_of(body);
}

std::string read_reply(const std::string& text) {
  const std::string body = text + '\x03';
  return '\x02' + body + bcc_of(body);
}

// What the controller answers to each request, and what it holds against it.
struct RequestCase {
  const char* name;
  std::string request;
  std::string answer;
  std::string violation;  // "" for a good request
};

TEST(TempControllerSim, AnswersAndRefusesRequestsAsTheControllerDoes) {
  std::string badBcc = write_request("SP0100.");
  // Flipping one bit of the last byte spoils the BCC alone; the text stays readable.
  badBcc.back() = static_cast<char>(badBcc.back() ^ 1);
  std::string eightBit = write_request("SP0100.");
  // Index 8 is the first digit: EOT, four address characters, STX, 'S' and 'P' fill 0 to 7. It
  // turns 0x30 into 0xB0.
  eightBit[8] = static_cast<char>(0xB0);
  // The same bit is flipped in the BCC, so it still matches and bit 7 is the only thing wrong.
  eightBit.back() = static_cast<char>(eightBit.back() ^ 0x80);
  const RequestCase cases[] = {
      {"write", write_request("SP0100."), "\x06", ""},
      {"read back",
       std::string("\x04"
                   "0011SP\x05"),
       read_reply("SP0100."), ""},
      {"read of a parameter it lacks",
       std::string("\x04"
                   "0011PV\x05"),
       "\x04", ""},
      {"status",
       std::string("\x04"
                   "0011EE\x05"),
       read_reply("EE0000"), ""},
      {"wrong BCC", badBcc, "\x15", "write request with a wrong BCC: \"SP0100.\""},
      {"another address", write_request("SP0100.", "0012"), "", "request for address \"0012\""},
      {"eight-bit byte", eightBit, "", "byte with bit 7 set on a 7-bit line"},
      {"byte outside a request", "x", "", "byte 0x78 outside a request"},
  };
  TempController sim;
  sim.set_param("SP", "0100.");
  Host host(sim.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.put(c.request);
    // When silence is expected one byte is still asked for, so an unwanted answer would show
    // instead of going unread.
    EXPECT_EQ(host.get(c.answer.empty() ? 1 : c.answer.size()), c.answer);
    auto violations = sim.violations();
    EXPECT_EQ(violations.empty() ? "" : violations.back(), c.violation);
    sim.reset();
    sim.set_param("SP", "0100.");
  }
}

}  // namespace
