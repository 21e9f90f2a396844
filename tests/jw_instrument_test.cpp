// A host brings up JW-board instruments as the workstation does: the identity statements of a
// calibration file (or given one at a time) fill the system record, the record names the
// board's port as "COMn", and the board link is opened, used, woken by the board's own
// messages and closed again, against simulated boards on pseudo-terminals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "instrument/board/jw_protocol.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using steady = std::chrono::steady_clock;

bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Every record at its defaults with the device table running; the boards' ports are found as
// COMn links in a folder of the test's own. At the end every link is closed, the table is
// empty and no board saw a malformed request.
class JwInstrument : public ::testing::Test {
 protected:
  void SetUp() override {
    for (sys_info_t& s : sysInfo) sb_set_defaults(&s);
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  void TearDown() override {
    for (sys_info_t& s : sysInfo) {
      if (s.jwLink.port != SIO_CLOSED) {
        EXPECT_EQ(ur_closeJW(&s.jwLink), NO_ERROR);
      }
      sb_set_defaults(&s);
      EXPECT_EQ(s.jwLink.port, SIO_CLOSED);
    }
    EXPECT_EQ(gl_DevInfo.count, 0);
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    for (auto& b : boards_) EXPECT_EQ(b->violations(), std::vector<std::string>{});
  }

  // A board of the personality, reachable as COMn.
  JwBoard& board(JwPersonality p, int com) {
    boards_.push_back(std::make_unique<JwBoard>(p));
    boards_.back()->peer().link_as(dir_.path(), "COM" + std::to_string(com));
    return *boards_.back();
  }

  // A request of the board's table sent on a system's link.
  err_code_t command(sys_info_t* sip, std::uint8_t code, const bytes& args, bool wantData) {
    const jw_cmd_t* e = jw_cmd_entry(sip->instrBdType, code);
    if (e == nullptr) return -100;
    buf_[0] = e->reqLen;
    buf_[1] = code;
    std::copy(args.begin(), args.end(), buf_ + 2);
    return ur_writeJW(&sip->jwLink, buf_[0], buf_, wantData, 0);
  }

  TempDir dir_;
  ScopedEnv serial_dir_{"QS_SERIAL_DIR", dir_.path().string()};
  std::vector<std::unique_ptr<JwBoard>> boards_;
  std::uint8_t buf_[JW_BLOCK_MAX + 1] = {};
};

// One board family as its calibration file states it, and the code of its software-version
// read, which differs on every board.
struct FamilyCase {
  const char* system;  // system statement keyword
  const char* board;   // board keyword of the Version statement
  JwPersonality personality;
  SYS_TYPE sysType;
  INSTR_BD_TYPE bdType;
  std::uint8_t swVersionCode;
  const char* swVersionName;
  const char* required;  // what the reader requires of this family beyond identity and port
};

TEST_F(JwInstrument, EveryBoardFamilyComesUpFromItsCalibrationFileAndAnswersItsVersionRead) {
  const FamilyCase cases[] = {
      {"olvexbr", "brant", JwPersonality::BRANT, SYS_OLVEXBR, BD_BRANT, JW1_SW_VERSION_CMD,
       "JW1_SW_VERSION_CMD", "Camera Type xc77\nLight hene 0.6328\nPifoc 7\n"},
      {"lorr", "lorr", JwPersonality::LORR, SYS_LORR, BD_LORR, JW2_SW_VERSION_CMD,
       "JW2_SW_VERSION_CMD", "Camera Type xc77\nLLC Target 150\n"},
      {"hesk", "hesk", JwPersonality::HESK, SYS_HESK, BD_HESK, HESK_SW_VERSION_CMD,
       "HESK_SW_VERSION_CMD", "Camera Type xc77\n"},
      {"vant", "vant", JwPersonality::VANT, SYS_VANT, BD_VANT, VANT_SW_VERSION_CMD,
       "VANT_SW_VERSION_CMD",
       "Camera Type xc77\nInvertData 1\nPifoc 7\nMotionCtrl vant_motion.cfg COM30\n"},
  };
  int com = 1;
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.board);
    JwBoard& b = board(c.personality, com);
    sys_info_t* sip = &sysInfo[0];
    const std::string cal = dir_.write("cal." + std::string(c.board),
                                       std::string(c.system) + " 98 12 12345\n" +
                                           "Version matrox 3 " + c.board +
                                           "\nUnit 1\nInstrName \"Lab One\"\nInstrComm COM" +
                                           std::to_string(com) + "\n" + c.required)
                                .string();
    {
      MsgCapture msgs;
      ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR) << msgs.text();
      EXPECT_EQ(msgs.text(), "Reading system calibration file: \"" + cal + "\"\n");
    }
    EXPECT_EQ(sip->sysType, c.sysType);
    EXPECT_EQ(sip->instrBdType, c.bdType);
    EXPECT_EQ(sip->fgType, FG_MATROX);
    EXPECT_EQ(sip->calVersion, 3);
    EXPECT_EQ(sip->buildDate, 9812);
    EXPECT_EQ(sip->serialNumber, 12345u);
    EXPECT_EQ(sip->unit, 1);
    ASSERT_NE(sip->instrName, nullptr);
    EXPECT_STREQ(sip->instrName, "Lab One");
    EXPECT_STREQ(sip->calFilePath, cal.c_str());

    // The file names the board's port; it is found as a link in the serial folder.
    ASSERT_NE(sip->instrComm, nullptr);
    EXPECT_EQ(std::string(sip->instrComm), "COM" + std::to_string(com));
    ASSERT_EQ(ur_initJW(sip), NO_ERROR);
    ASSERT_EQ(gl_DevInfo.count, 1);
    EXPECT_EQ(gl_DevInfo.devices[0].handle, sip->jwLink.port);
    EXPECT_EQ(gl_DevInfo.devices[0].dev_type, DEV_SERIAL_2);
    EXPECT_EQ(gl_DevInfo.devices[0].record, sip);
    EXPECT_EQ(b.peer().settings().baud, 38400u);
    EXPECT_EQ(jw_owner_of(sip->jwLink.port), sip);
    EXPECT_STREQ(ur_cmd_str(sip->jwLink.port, c.swVersionCode), c.swVersionName);

    ASSERT_EQ(command(sip, c.swVersionCode, {}, true), NO_ERROR);
    EXPECT_EQ(buf_[0], c.swVersionCode);
    EXPECT_EQ(buf_[1], b.state().swVersion);
    std::vector<JwRequest> got = b.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, c.swVersionCode);
    EXPECT_EQ(got[0].name, c.swVersionName);
    EXPECT_EQ(got[0].frame, (bytes{0x02, c.swVersionCode, c.swVersionCode}));

    ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);
    EXPECT_EQ(gl_DevInfo.count, 0);
    ++com;
  }
}

TEST_F(JwInstrument, TwoInstrumentsRunSideBySideAndEachBoardsMessageWakesTheHostWithItsRecord) {
  JwBoard& lorr = board(JwPersonality::LORR, 3);
  JwBoard& vant = board(JwPersonality::VANT, 7);
  sys_info_t* one = &sysInfo[0];
  sys_info_t* two = &sysInfo[2];

  // System 0 from a file, system 2 statement by statement, as a host that has no file does.
  const std::string cal =
      dir_.write("lab.0",
                 "lorr 98 12 12345\r\nVersion matrox 3 lorr\r\nUnit 2\r\nInstrComm COM3\r\n"
                 "Camera Type xc77\r\nLLC Target 150\r\n")
          .string();
  MsgCapture msgs;
  ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR);
  for (const char* statement :
       {"+vant 20 14 4321 R", "+Version pulsar 7 vant", "+Unit 3", "+InstrName Bench",
        "+InstrComm COM7"}) {
    ASSERT_EQ(sb_readCal(2, statement), NO_ERROR) << statement;
  }
  EXPECT_EQ(msgs.take(), "Reading system calibration file: \"" + cal + "\"\n");
  EXPECT_EQ(two->sysType, SYS_VANT);
  EXPECT_EQ(two->serialNumber, 4321u);
  EXPECT_EQ(two->serialR, 1);
  EXPECT_EQ(two->buildDate, 2014);
  EXPECT_EQ(two->fgType, FG_PULSAR);
  EXPECT_EQ(two->calVersion, 7);
  EXPECT_EQ(two->instrBdType, BD_VANT);
  EXPECT_EQ(two->unit, 3);
  EXPECT_STREQ(two->instrName, "Bench");
  EXPECT_EQ(one->instrBdType, BD_LORR);
  EXPECT_EQ(one->unit, 2);

  EXPECT_STREQ(one->instrComm, "COM3");
  EXPECT_STREQ(two->instrComm, "COM7");
  ASSERT_EQ(ur_initJW(one), NO_ERROR);
  ASSERT_EQ(ur_initJW(two), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 2);
  EXPECT_NE(one->jwLink.port, two->jwLink.port);
  EXPECT_EQ(jw_owner_of(one->jwLink.port), one);
  EXPECT_EQ(jw_owner_of(two->jwLink.port), two);

  // The serial number goes to the LORR board and comes back; the light level goes to the VANT
  // board only.
  ASSERT_EQ(command(one, JW2_EE_SERIAL_SET_CMD, {0x00, 0x01, 0xE2, 0x40}, false), NO_ERROR);
  EXPECT_EQ(lorr.state().serialNumber, 123456u);
  ASSERT_EQ(command(one, JW2_EE_SERIAL_READ_CMD, {}, true), NO_ERROR);
  EXPECT_EQ(bytes(buf_, buf_ + 6), (bytes{JW2_EE_SERIAL_READ_CMD, 0x00, 0x01, 0xE2, 0x40,
                                          ur_checksum(buf_, 5)}));
  ASSERT_EQ(command(two, VANT_LLC_SET_CMD, {0x0C, 0x17}, false), NO_ERROR);
  EXPECT_EQ(vant.state().llcLevel, 0x0C17);
  // Length, code 3, the level, and the checksum 0x03 + 0x0C + 0x17.
  EXPECT_EQ(to_bytes(vant.peer().transcript()), (bytes{0x04, 0x03, 0x0C, 0x17, 0x26}));
  std::vector<JwRequest> lorr_got = lorr.requests();
  ASSERT_EQ(lorr_got.size(), 2u);
  EXPECT_EQ(lorr_got[0].name, "JW2_EE_SERIAL_SET_CMD");
  EXPECT_EQ(lorr_got[0].args, (bytes{0x00, 0x01, 0xE2, 0x40}));
  EXPECT_EQ(lorr_got[1].name, "JW2_EE_SERIAL_READ_CMD");
  EXPECT_EQ(vant.requests().size(), 1u);

  // A message of the VANT board wakes the wait with system 2's record and port; the LORR
  // board's line stays quiet.
  vant.send_message(JW_MSG_9B, {0x02});
  dev_info_t out{};
  int fired = DEV_NO_EVENT;
  for (auto start = steady::now();
       fired == DEV_NO_EVENT && steady::now() - start < std::chrono::seconds(3);) {
    fired = dev_data_read(DEV_SERIAL_2, &out, 0);
  }
  ASSERT_EQ(fired, DEV_SERIAL_2);
  EXPECT_EQ(out.record, two);
  EXPECT_EQ(out.handle, two->jwLink.port);
  EXPECT_EQ(out.dev_type, DEV_SERIAL_2);
  int length = 0;
  auto* woken = static_cast<sys_info_t*>(out.record);
  ASSERT_EQ(ur_readJW(&woken->jwLink, buf_, JW_RESP_UNSOLICITED, &length), NO_ERROR);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(buf_[0], JW_MSG_9B);
  EXPECT_EQ(buf_[1], 0x02);
  EXPECT_EQ(msgs.text(), "");

  // Closing one instrument leaves the other registered and working.
  ASSERT_EQ(ur_closeJW(&one->jwLink), NO_ERROR);
  ASSERT_EQ(gl_DevInfo.count, 1);
  int slots_of_two = 0;
  for (const dev_info_t& d : gl_DevInfo.devices) {
    if (d.in_use == 1) {
      EXPECT_EQ(d.record, two);
      EXPECT_EQ(d.handle, two->jwLink.port);
      ++slots_of_two;
    }
  }
  EXPECT_EQ(slots_of_two, 1);
  ASSERT_EQ(command(two, VANT_SW_VERSION_CMD, {}, true), NO_ERROR);
  EXPECT_EQ(buf_[1], vant.state().swVersion);
  ASSERT_EQ(ur_closeJW(&two->jwLink), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 0);
}

TEST_F(JwInstrument, ReReadingTheCalibrationKeepsTheOpenLinkAndReopenCyclesLeaveTheTableClean) {
  JwBoard& b = board(JwPersonality::BRANT, 2);
  sys_info_t* sip = &sysInfo[1];
  const std::string cal = dir_.write("lab.1",
                                        "olvexbr 01 30 777\nVersion tkb 12 brant\nInstrComm COM2\n"
                                        "Camera Type xc77\nLight hene 0.6328\nPifoc 7\n")
                                 .string();
  MsgCapture msgs;
  ASSERT_EQ(sb_readCal(1, cal.c_str()), NO_ERROR);
  ASSERT_EQ(ur_initJW(sip), NO_ERROR);
  const sio_port_t port = sip->jwLink.port;

  // The read starts from the defaults, which keep an open port: the link and its registration
  // survive, and the board still answers on it.
  ASSERT_EQ(sb_readCal(1, cal.c_str()), NO_ERROR);
  EXPECT_EQ(sip->jwLink.port, port);
  ASSERT_EQ(gl_DevInfo.count, 1);
  EXPECT_EQ(gl_DevInfo.devices[0].record, sip);
  EXPECT_EQ(sip->instrBdType, BD_BRANT);
  ASSERT_EQ(command(sip, JW1_LLC_SET_CMD, {0x0C, 0x17}, false), NO_ERROR);
  EXPECT_EQ(b.state().llcLevel, 3095);
  ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);

  // Close and open again, a command in each round: every round's request reaches the board and
  // the table never holds more than the one entry.
  EXPECT_STREQ(sip->instrComm, "COM2");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ur_initJW(sip), NO_ERROR);
    EXPECT_EQ(gl_DevInfo.count, 1);
    ASSERT_EQ(command(sip, JW1_EE_SYSTEM_SET_CMD, {std::uint8_t(round + 1)}, false), NO_ERROR);
    EXPECT_EQ(b.state().systemType, round + 1);
    ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);
    EXPECT_EQ(sip->jwLink.port, SIO_CLOSED);
    EXPECT_EQ(gl_DevInfo.count, 0);
  }
  EXPECT_EQ(b.requests().size(), 5u);
  EXPECT_EQ(ur_closeJW(&sip->jwLink), ERR_INVALID_PARAM);

  // The host's reset of the record leaves the closed link closed and forgets the port name.
  ASSERT_EQ(sb_readCal(1, "+DEFAULTS"), NO_ERROR);
  EXPECT_EQ(sip->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(sip->jwLink.tarnOpen, 0);
  EXPECT_EQ(sip->instrComm, nullptr);
  EXPECT_EQ(sip->instrBdType, BD_NONE);
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(msgs.text(), "Reading system calibration file: \"" + cal + "\"\n"
                         "Reading system calibration file: \"" + cal + "\"\n");
}

TEST_F(JwInstrument, ABoardTheCalibrationDoesNotMakeAJwBoardIsNeverOpened) {
  JwBoard& b = board(JwPersonality::LORR, 4);
  sys_info_t* sip = &sysInfo[3];
  for (const char* statement : {"+tarn 98 12 12345", "+Version none 1 tarn"}) {
    ASSERT_EQ(sb_readCal(3, statement), NO_ERROR) << statement;
  }
  ASSERT_EQ(sys_set_text(&sip->instrComm, "COM4"), NO_ERROR);
  MsgCapture msgs;
  EXPECT_EQ(ur_initJW(sip), ERR_JW_COMM);
  EXPECT_EQ(msgs.text(), "ur_initJW: error initializing COM4: ERR_WRONG_INSTR_BOARD\n");
  EXPECT_EQ(sip->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(b.peer().transcript(), "");

  // The same record, once the calibration names a JW board, opens on the same line.
  ASSERT_EQ(sb_readCal(3, "+Version none 1 lorr"), NO_ERROR);
  EXPECT_EQ(ur_initJW(sip), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.count, 1);
}

TEST_F(JwInstrument, AFullDeviceTableRefusesTheLinkAndTheLineIsLetGo) {
  board(JwPersonality::HESK, 6);
  sys_info_t* sip = &sysInfo[0];
  ASSERT_EQ(sb_readCal(0, "+Version matrox 3 hesk"), NO_ERROR);
  ASSERT_EQ(sys_set_text(&sip->instrComm, "COM6"), NO_ERROR);
  // Other devices of the host fill every slot.
  for (int i = 0; i < DEV_MAX_DEVICES; ++i) {
    ASSERT_EQ(dev_add_device(DEV_SERIAL_4, 5000 + i, nullptr), NO_ERROR) << i;
  }
  MsgCapture msgs;
  EXPECT_EQ(ur_initJW(sip), ERR_JW_COMM);
  EXPECT_EQ(msgs.text(),
            "gl_DevInfo table is full"
            "dev_add_device failed: err=ERR_DEV_CNTRL\n"
            "ur_initJW: error initializing COM6: ERR_DEV_CNTRL\n");
  EXPECT_EQ(sip->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(gl_DevInfo.count, DEV_MAX_DEVICES);
  for (const dev_info_t& d : gl_DevInfo.devices) EXPECT_NE(d.record, sip);

  // Once a slot is free the same line opens again: the failed open let go of it.
  ASSERT_EQ(dev_remove_device(5003), NO_ERROR);
  ASSERT_EQ(ur_initJW(sip), NO_ERROR);
  EXPECT_EQ(gl_DevInfo.devices[3].record, sip);
  EXPECT_EQ(gl_DevInfo.devices[3].handle, sip->jwLink.port);
  ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);
  for (int i = 0; i < DEV_MAX_DEVICES; ++i) {
    if (i != 3) {
      EXPECT_EQ(dev_remove_device(5000 + i), NO_ERROR) << i;
    }
  }
}

TEST_F(JwInstrument, TwoSystemsDrivenFromTheirOwnThreadsKeepTheirTrafficApart) {
  JwBoard& brant = board(JwPersonality::BRANT, 1);
  JwBoard& lorr = board(JwPersonality::LORR, 2);
  sys_info_t* one = &sysInfo[1];
  sys_info_t* two = &sysInfo[3];
  ASSERT_EQ(sb_readCal(1, "+Version matrox 3 brant"), NO_ERROR);
  ASSERT_EQ(sb_readCal(3, "+Version matrox 3 lorr"), NO_ERROR);
  ASSERT_EQ(sys_set_text(&one->instrComm, "COM1"), NO_ERROR);
  ASSERT_EQ(sys_set_text(&two->instrComm, "COM2"), NO_ERROR);
  ASSERT_EQ(ur_initJW(one), NO_ERROR);
  ASSERT_EQ(ur_initJW(two), NO_ERROR);

  // Each thread sets a light level and reads it back, round after round, on its own system.
  constexpr int kRounds = 25;
  auto drive = [](sys_info_t* sip, std::uint8_t set_code, std::uint8_t read_code, int levels,
                  std::vector<int>* read_back, err_code_t* failure) {
    for (int i = 0; i < kRounds && *failure == NO_ERROR; ++i) {
      std::uint8_t buf[JW_FRAME_SIZE] = {};
      const jw_cmd_t* set = jw_cmd_entry(sip->instrBdType, set_code);
      const jw_cmd_t* read = jw_cmd_entry(sip->instrBdType, read_code);
      buf[0] = set->reqLen;
      buf[1] = set_code;
      const int level = (levels + i) & 0xFF;
      if (set->reqLen == 4) {
        buf[2] = 0;
        buf[3] = static_cast<std::uint8_t>(level);
      } else {
        buf[2] = static_cast<std::uint8_t>(level);
      }
      *failure = ur_writeJW(&sip->jwLink, buf[0], buf, 0, 0);
      if (*failure != NO_ERROR) break;
      buf[0] = read->reqLen;
      buf[1] = read_code;
      *failure = ur_writeJW(&sip->jwLink, buf[0], buf, 1, 0);
      if (*failure != NO_ERROR) break;
      read_back->push_back(read->replyLen == 4 ? buf[2] : buf[1]);
    }
  };
  std::vector<int> got_one, got_two;
  err_code_t fail_one = NO_ERROR, fail_two = NO_ERROR;
  MsgCapture msgs;
  std::thread a(drive, one, JW1_LLC_SET_CMD, JW1_LLC_READ_CMD, 10, &got_one, &fail_one);
  std::thread b(drive, two, JW2_LLC_SET_CMD, JW2_LLC_READ_CMD, 100, &got_two, &fail_two);
  a.join();
  b.join();
  ASSERT_EQ(fail_one, NO_ERROR) << msgs.text();
  ASSERT_EQ(fail_two, NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.text(), "");
  std::vector<int> want_one, want_two;
  for (int i = 0; i < kRounds; ++i) {
    want_one.push_back(10 + i);
    want_two.push_back(100 + i);
  }
  EXPECT_EQ(got_one, want_one);
  EXPECT_EQ(got_two, want_two);
  // Each board saw only its own commands, in pairs.
  using expectation = std::tuple<JwBoard*, std::uint8_t, std::uint8_t>;
  for (auto [b, set, read] : {expectation{&brant, JW1_LLC_SET_CMD, JW1_LLC_READ_CMD},
                              expectation{&lorr, JW2_LLC_SET_CMD, JW2_LLC_READ_CMD}}) {
    std::vector<JwRequest> got = b->requests();
    ASSERT_EQ(got.size(), std::size_t(2 * kRounds));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, i % 2 == 0 ? set : read) << i;
    }
  }
}

// The host waits on the board link and on another serial instrument at once.
TEST_F(JwInstrument, TheDeviceWaitTellsTheBoardAndAnotherSerialInstrumentApart) {
  JwBoard& b = board(JwPersonality::LORR, 8);
  sys_info_t* sip = &sysInfo[0];
  ASSERT_EQ(sb_readCal(0, "+Version matrox 3 lorr"), NO_ERROR);
  ASSERT_EQ(sys_set_text(&sip->instrComm, "COM8"), NO_ERROR);
  ASSERT_EQ(ur_initJW(sip), NO_ERROR);
  // A line-oriented instrument of the host's own on COM9, registered as type 4.
  PtyPeer other;
  other.link_as(dir_.path(), "COM9");
  sio_port_t port = SIO_CLOSED;
  ASSERT_EQ(sio_open("COM9", &port), NO_ERROR);
  ASSERT_EQ(sio_init(port, nullptr, 0), NO_ERROR);
  int marker = 0;
  ASSERT_EQ(dev_add_device(DEV_SERIAL_4, port, &marker), NO_ERROR);

  auto wait_for = [](int mask, dev_info_t* out) {
    int fired = DEV_NO_EVENT;
    for (auto start = steady::now();
         fired == DEV_NO_EVENT && steady::now() - start < std::chrono::seconds(3);) {
      fired = dev_data_read(mask, out, 0);
    }
    return fired;
  };

  // The board's message does not wake a wait for the other instrument only.
  b.send_message(JW_MSG_87, {1, 2, 3});
  dev_info_t out{};
  for (auto start = steady::now(); steady::now() - start < std::chrono::milliseconds(200);) {
    int waiting = 0;
    if (sio_bytes_waiting(sip->jwLink.port, &waiting) == 0 && waiting >= 6) break;
  }
  EXPECT_EQ(dev_data_read(DEV_SERIAL_4, &out, 0), DEV_NO_EVENT);
  ASSERT_EQ(wait_for(DEV_ANY, &out), DEV_SERIAL_2);
  EXPECT_EQ(out.record, sip);
  std::uint8_t buf[JW_FRAME_SIZE] = {};
  int length = 0;
  ASSERT_EQ(ur_readJW(&sip->jwLink, buf, JW_RESP_UNSOLICITED, &length), NO_ERROR);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(buf[0], JW_MSG_87);

  // The other instrument's line wakes the wait with its own record.
  other.send("T=21.5\r\n");
  ASSERT_EQ(wait_for(DEV_ANY, &out), DEV_SERIAL_4);
  EXPECT_EQ(out.record, &marker);
  EXPECT_EQ(out.handle, port);
  char line[8] = {};
  std::uint32_t got = 0;
  ASSERT_EQ(sio_read_data(port, line, 8, &got), 0);
  EXPECT_EQ(std::string(line, got), "T=21.5\r\n");

  ASSERT_EQ(dev_remove_device(port), NO_ERROR);
  ASSERT_EQ(sio_close(&port), NO_ERROR);
  EXPECT_EQ(other.violations(), std::vector<std::string>{});
}

// A host thread waits on the devices while the instrument is reset (its link closed and opened
// again) from another, the board sending all the while: a wake must name a registered device,
// never the free slot the reset just left.
TEST_F(JwInstrument, AWaitRacingALinkResetNeverReportsTheFreedSlot) {
  JwBoard& b = board(JwPersonality::BRANT, 3);
  sys_info_t* sip = &sysInfo[0];
  ASSERT_EQ(sb_readCal(0, "+Version matrox 3 brant"), NO_ERROR);
  ASSERT_EQ(sys_set_text(&sip->instrComm, "COM3"), NO_ERROR);
  ASSERT_EQ(ur_initJW(sip), NO_ERROR);
  b.peer().stream(JwBoard::frame(JW_MSG_9B, {0x01}), std::chrono::milliseconds(1));

  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};
  std::atomic<int> freed_slot_wakes{0};
  std::thread waiter([&] {
    while (!done) {
      dev_info_t out{};
      if (dev_data_read(DEV_SERIAL_2, &out, 0) == DEV_SERIAL_2) {
        ++wakes;
        if (out.in_use != 1 || out.record != sip) ++freed_slot_wakes;
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    // Close only once the board's bytes are waiting, so the poll thread has something to see.
    int waiting = 0;
    for (auto start = steady::now();
         waiting == 0 && steady::now() - start < std::chrono::milliseconds(100);) {
      ASSERT_EQ(sio_bytes_waiting(sip->jwLink.port, &waiting), 0);
    }
    ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR) << round;
    ASSERT_EQ(ur_initJW(sip), NO_ERROR) << round;
  }
  done = true;
  waiter.join();
  // Resets may leave the waiter no wake at all; once the link stays open, the board wakes it.
  dev_info_t out{};
  EXPECT_EQ(dev_data_read(DEV_SERIAL_2, &out, 1), DEV_SERIAL_2);
  EXPECT_EQ(out.record, sip);
  b.peer().stop_stream();
  EXPECT_EQ(freed_slot_wakes.load(), 0) << "of " << wakes.load() << " wakes";
  EXPECT_EQ(gl_DevInfo.count, 1);
}

}  // namespace
