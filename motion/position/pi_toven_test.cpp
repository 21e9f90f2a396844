// The TOVEN card reader: its configuration file, its control words and dumps, and the card
// opened, programmed and read through the dispatcher against the simulated card.
//
//   1. the configuration file
//   2. control words and dumps
//   3. the card: open, init, close
//   4. reads
#include "motion/position/pi_toven.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "motion/position/pi_dispatch.h"
#include "sim/rtio/toven_card.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

// ---- 1. the configuration file ----

const std::string kHeader = "Error reading TOVEN configuration file \"";

// One row of the file table. `detail` holds just the text after the header, because the header
// quotes the temporary path, which is known only at run time; the test joins the two. `name` is
// also the key that selects extra checks on the record.
struct FileCase {
  const char* name;
  std::string content;
  err_code_t err;
  std::string detail;  // after the header line; empty for success
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on a
// failure instead of the bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each row, so every case writes its `toven.cfg` into its own
// TempDir object.
class TovenFile : public ::testing::TestWithParam<FileCase> {
 protected:
  TempDir dir;
};

// Sits on the length limit: "#" plus 99 characters passes at the end of a file (100 characters),
// while the same line with a line feed (101) is refused.
const std::string kLong(99, 'x');  // with "#" and the line feed: 101 characters

const FileCase kFileCases[] = {
    {"ChannelFirst", "Channel 1 0 0 0 0 0 0 1 A\n", ERR_TOVEN_CONFIG,
     "The first non-comment line must be a Version statement.\r\n"
     "Error in line 1:\r\n  Channel 1 0 0 0 0 0 0 1 A\n"},
    {"CommentsOnly", "# a comment\n\n   \t\n#Version 4\n", NO_ERROR, ""},
    {"Version4", "# first\nVersion 4\n", ERR_TOVEN_CONFIG,
     "This program requires a version 2 or 3 configuration file.\r\n"
     "Error in line 2:\r\n  Version 4\n"},
    {"LowerCaseVersion", "version 3\r\n", NO_ERROR, ""},
    {"VersionOutOfRange", "Version 100\n", ERR_TOVEN_CONFIG,
     "Number out of range.\nExpected 'version number' an integer value in the range [0,99]\n"
     "Error in line 1:\r\n  Version 100\n"},
    {"LineOf100WithLineFeed", "Version 2\n#" + kLong + "\n", ERR_TOVEN_CONFIG,
     "Line longer than 100 characters\r\nError in line 2\r\n"},
    {"LineOf100WithoutLineFeed", "Version 2\n#" + kLong, NO_ERROR, ""},
    {"LineOf99AndCrLf", "Version 2\n" + kLong + "\r\n", ERR_TOVEN_CONFIG,
     "Unrecognized token \"" + kLong.substr(0, 40) + "\"\r\nError in line 2:\r\n  " + kLong +
         "\r\n"},
    {"ElevenCharacterLabel", "Version 2\nChannel 1 0 0 0 0 0 0 1 ABCDEFGHIJK\n", ERR_TOVEN_CONFIG,
     "String longer than maximum of 10 characters.\n"
     "Expected label, a string of up to 10 characters\n"
     "Error in line 2:\r\n  Channel 1 0 0 0 0 0 0 1 ABCDEFGHIJK\n"},
    {"FilterOutOfRange", "Version 2\nChannel 2 0 0 0 0 8 0 1 A\n", ERR_TOVEN_CONFIG,
     "Number out of range.\nExpected 'filter cutoff frequency' an integer value in the range [0,7]\n"
     "Error in line 2:\r\n  Channel 2 0 0 0 0 8 0 1 A\n"},
    {"AvgChannels12x", "Version 2\nAvgChannels 1 2 x\n", NO_ERROR, ""},
    {"AvgChannels4", "Version 2\nAvgChannels 4\n", ERR_TOVEN_CONFIG,
     "Invalid channel number 4.\r\nError in line 2:\r\n  AvgChannels 4\n"},
    {"DiagOpts0", "Version 2\nDiagOpts 0\n", NO_ERROR, ""},
    {"DiagOpts2", "Version 2\nDiagOpts 2\n", NO_ERROR, ""},
    {"DiagOpts40", "Version 2\nDiagOpts 40 256 300 1\n", NO_ERROR, ""},
    {"UnknownToken50", "Version 2\n" + std::string(50, 'T') + " 1\n", ERR_TOVEN_CONFIG,
     "Unrecognized token \"" + std::string(40, 'T') + "\"\r\nError in line 2:\r\n  " +
         std::string(50, 'T') + " 1\n"},
};

// The record starts zeroed because the reader does not clear it; the checks below rely on fields
// that the file does not mention staying zero.
TEST_P(TovenFile, ReadsOrExplainsTheFirstError) {
  const FileCase& c = GetParam();
  const std::string path = dir.write("toven.cfg", c.content).string();
  toven_config_t r{};
  char text[TOVEN_ERROR_TEXT_SIZE];
  EXPECT_EQ(toven_read_config_file(path.c_str(), &r, text), c.err);
  if (c.err == NO_ERROR) {
    // `text` is not initialised before the call, so the reader has to store the empty string
    // itself on success.
    EXPECT_STREQ(text, "");
  } else {
    EXPECT_EQ(std::string(text), kHeader + path + "\"\r\n" + c.detail);
  }
  const std::string name = c.name;
  // The weights 1, 2 and 4 turn the three flags into a mask: 1 + 2 = 3 means channels 1 and 2 are
  // averaged and channel 3 is not. The "x" ends the list without being an error.
  if (name == "AvgChannels12x") {
    EXPECT_EQ(r.averaging, 1);
    EXPECT_EQ(r.channel[0].averaged + r.channel[1].averaged * 2 + r.channel[2].averaged * 4, 3);
  } else if (name == "DiagOpts2") {
    // Option 2 is bit 1, so the word is 1 << 1 = 2.
    EXPECT_EQ(r.diagOpts, 2u);
  } else if (name == "DiagOpts40") {
    // Options past the word's 32 bits set nothing; the list ends at 300.
    EXPECT_EQ(r.diagOpts, 0u);
  } else if (c.err == NO_ERROR) {
    const toven_config_t zero{};
    // The remaining successful files set nothing, and "DiagOpts 0" is among them: 0 is accepted
    // but sets no bit. Comparing the whole record catches a stray write to any field, not just to
    // those named here.
    EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TovenFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TovenFileErrors, MissingFileAndLongPathAreReportedWithinTheBuffer) {
  toven_config_t r{};
  char text[TOVEN_ERROR_TEXT_SIZE];
  EXPECT_EQ(toven_read_config_file("/no/such/toven.cfg", &r, text), ERR_CANT_OPEN_FILE);
  EXPECT_STREQ(text, "Cannot open TOVEN configuration file \"/no/such/toven.cfg\"\r\n");
  // A path longer than the buffer is cut, not written past it.
  const std::string path = "/" + std::string(3000, 'p');
  // The path alone has 3001 characters, nearly three times the size of the buffer, so the
  // explanation cannot fit.
  EXPECT_EQ(toven_read_config_file(path.c_str(), &r, text), ERR_CANT_OPEN_FILE);
  // The cut text fills the buffer exactly: 1023 characters and the terminator.
  EXPECT_EQ(std::strlen(text), static_cast<std::size_t>(TOVEN_ERROR_TEXT_SIZE - 1));
}

// The values of a Channel statement are, in order: id, disabled, output type, polarity,
// resolution, filter cutoff, data rate, scale and label. The averaged flag is not among them; it
// comes from AvgChannels.
TEST(TovenFileErrors, ChannelStatementFillsItsChannelAndThePrimaryOne) {
  TempDir dir;
  const std::string path =
      dir.write("t.cfg",
                "Version 2\nChannel 1 1 0 0 0 0 0 1 off\nChannel 2 0 1 1 3 5 2 -1.5 axis2\n"
                "Channel 3 0 0 0 0 0 0 2 axis3\n")
          .string();
  toven_config_t r{};
  char text[TOVEN_ERROR_TEXT_SIZE];
  ASSERT_EQ(toven_read_config_file(path.c_str(), &r, text), NO_ERROR) << text;
  // The primary channel is the first enabled one: channel 1 is disabled, channel 2 takes the
  // place, and channel 3, though enabled, does not replace it.
  EXPECT_EQ(r.primaryChannel, 2);
  // Channel n is stored at index n - 1.
  const toven_channel_t& c = r.channel[1];
  EXPECT_EQ(c.id, 2);
  EXPECT_EQ(c.disabled, 0);
  EXPECT_EQ(c.outputType, 1);
  EXPECT_EQ(c.polarity, 1);
  EXPECT_EQ(c.resolution, 3);
  EXPECT_EQ(c.filterCutoff, 5);
  EXPECT_EQ(c.dataRate, 2);
  EXPECT_EQ(c.scale, -1.5);
  EXPECT_STREQ(c.label, "axis2");
  EXPECT_EQ(r.channel[0].disabled, 1);
}

// ---- 2. control words and dumps ----

TEST(TovenControlWord, EachSettingHasItsBits) {
  // The members follow the order of the Channel statement, so a row reads like a configuration
  // line without its id, scale and label.
  struct Case {
    int disabled, output, polarity, resolution, cutoff, rate;
    std::uint16_t word;
  };
  // Data rate takes bits 0-1, cutoff bits 2-4, resolution bits 5-6, then output type, polarity and
  // disabled one bit each. Cutoff 5 gives 5 << 2 = 0x014, but cutoff 4 is the exception and gives
  // 0, not 0x010. The last row sets everything: 0x200 + 0x100 + 0x80 + 0x60 + 0x1C + 3 = 0x3FF.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0x000}, {1, 0, 0, 0, 0, 0, 0x200}, {0, 0, 1, 0, 0, 0, 0x100},
      {0, 1, 0, 0, 0, 0, 0x080}, {0, 0, 0, 1, 0, 0, 0x020}, {0, 0, 0, 2, 0, 0, 0x040},
      {0, 0, 0, 3, 0, 0, 0x060}, {0, 0, 0, 0, 1, 0, 0x004}, {0, 0, 0, 0, 3, 0, 0x00C},
      {0, 0, 0, 0, 4, 0, 0x000}, {0, 0, 0, 0, 5, 0, 0x014}, {0, 0, 0, 0, 7, 0, 0x01C},
      {0, 0, 0, 0, 0, 1, 0x001}, {0, 0, 0, 0, 0, 3, 0x003}, {1, 1, 1, 3, 7, 3, 0x3FF},
  };
  for (const Case& c : cases) {
    toven_channel_t ch{};
    ch.disabled = c.disabled;
    ch.outputType = c.output;
    ch.polarity = c.polarity;
    ch.resolution = c.resolution;
    ch.filterCutoff = c.cutoff;
    ch.dataRate = c.rate;
    EXPECT_EQ(toven_control_word(ch), c.word) << "cutoff " << c.cutoff;
  }
}

TEST(TovenDump, ConfigurationDumpLinesUpItsItems) {
  toven_config_t r{};
  // Bits 0 and 1 are set, which the dump lists as option numbers "1 2", not as the word's value.
  r.diagOpts = 0x3;
  r.primaryChannel = 1;
  // The record's order differs from the file's: `averaged` is the third value, so the 1 that
  // follows it is the output type.
  r.channel[0] = {1, 0, 0, 1, 0, 2, 5, 3, 0.5, "first"};
  char text[TOVEN_TEXT_SIZE];
  toven_format_config(&r, text);
  const std::string dump = text;
  // Cut before channel 2, so the comparison covers the general lines and one complete channel
  // block.
  EXPECT_EQ(dump.substr(0, dump.find("Channel 2:")),
            "TOVEN configuration:\r\n"
            "  Diag Opts     = 1 2\r\n"
            "  Prim Chan ID  = 1\r\n"
            "Channel 1:\r\n"
            "  Chan ID       = 1\r\n"
            "  Disabled      = 0\r\n"
            "  Output Type   = 1\r\n"
            "  Polarity      = 0\r\n"
            "  Resolution    = 2\r\n"
            "  Filt Cut Freq = 5\r\n"
            "  Nom Data Rate = 3\r\n"
            "  Scale Factor  = 0.5\r\n"
            "  Label         = \"first\"\r\n");
  // With no option set the line shows a 0 and is not left blank.
  r.diagOpts = 0;
  toven_format_config(&r, text);
  EXPECT_NE(std::string(text).find("  Diag Opts     = 0\r\n"), std::string::npos);
}

TEST(TovenDump, AppendKeepsTheTextWithin999Characters) {
  char text[TOVEN_TEXT_SIZE];
  // Leaves room for exactly 8 more characters: 990 + 8 = 998, and the terminator takes the last of
  // the 999 places.
  const std::string fill(990, 'a');
  std::memcpy(text, fill.c_str(), fill.size() + 1);
  EXPECT_TRUE(toven_append_text(text, "12345678"));  // 998 characters
  EXPECT_FALSE(toven_append_text(text, "9"));        // 999 would leave no terminator
  // The refused append left the text as it was, with no part of the line added.
  EXPECT_EQ(std::strlen(text), 998u);
  text[0] = '\0';
  // An empty line counts as fitting, so the result is true although nothing changes.
  EXPECT_TRUE(toven_append_text(text, ""));
}

// ---- 3. the card: open, init, close ----

struct TovenCardTest : ::testing::Test {
  // The simulated card answers as board 3, which has to match the digit at the end of the "TOVEN3"
  // device name set in SetUp.
  sim::TovenCard card{3};
  sys_info_t sys{};
  TempDir dir;
  MsgCapture msgs;

  void SetUp() override {
    sys.posInstrType = POS_TOVEN;
    // A closed handle is what tells the entry points that no card is open; init and read refuse to
    // work until an open has replaced it.
    sys.posInstr = pi_runtime_t{PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT, 1.0,
                                1, 0, 0, 0, 0};
    // No configuration file is named here, so a test that does not call config() opens the card
    // with a zeroed set-up.
    ASSERT_EQ(sys_set_text(&sys.posInstrDevice, "TOVEN3"), 0);
  }
  void TearDown() override {
    // Closes the card only when the test left it open. This comes before the check for violations,
    // so that the accesses of the close are covered too.
    if (sys.posInstr.handle != PI_HANDLE_CLOSED) { EXPECT_EQ(pi_toven_close(&sys), NO_ERROR); }
    sys_free_text(&sys.posInstrDevice);
    sys_free_text(&sys.posInstrConfig);
    // Applies to each test on this fixture: any misuse the simulated card recorded fails the test,
    // even when its own checks pass.
    EXPECT_EQ(card.violations(), std::vector<std::string>{});
  }
  // Must be called before the card is opened, since open reads the file and init works from the
  // record. A failed assertion in here ends only this helper, not the calling test.
  void config(const std::string& content) {
    const std::string path = dir.write("toven.cfg", content).string();
    ASSERT_EQ(sys_set_text(&sys.posInstrConfig, path.c_str()), 0);
  }
  // Valid from a successful open until the close; after a failed open the pointer is null.
  toven_config_t* rec() { return static_cast<toven_config_t*>(sys.posInstr.driverData); }
};

// A single dispatcher call both opens and initialises the card, so the log holds the accesses of
// the two steps together.
TEST_F(TovenCardTest, InitProgramsTheCardInOrder) {
  config("Version 2\nChannel 1 0 0 1 2 5 3 1 a\nChannel 2 1 1 0 0 4 1 1 b\n");
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR) << msgs.text();
  struct Access {
    std::int32_t op, port, value;
    // Needed for comparing the two vectors as a whole, which checks the order and the number of
    // accesses along with their values.
    bool operator==(const Access&) const = default;
  };
  std::vector<Access> log;
  for (const sim::RtioAccess& a : card.log()) log.push_back({a.op, a.port, a.value});
  // The general registers come first, then the control words at port 4n. Channel 1 has polarity
  // 0x100, resolution 2 as 0x40, cutoff 5 as 0x14 and rate 3, which makes 0x157; channel 2 has
  // 0x200 + 0x80 + 1 = 0x281. Channel 3 is not in the file but is still written, with 0.
  const std::vector<Access> golden = {
      {RTIO_OP_OUT_DWORD, 0, 8},     {RTIO_OP_OUT_DWORD, 16, 0}, {RTIO_OP_OUT_DWORD, 20, 0},
      {RTIO_OP_OUT_DWORD, 24, 0},    {RTIO_OP_OUT_DWORD, 28, 0x1C0},
      {RTIO_OP_OUT_WORD, 4, 0x157},  {RTIO_OP_OUT_WORD, 8, 0x281},
      {RTIO_OP_OUT_WORD, 12, 0},
  };
  EXPECT_EQ(log, golden);
  EXPECT_EQ(rec()->controlWord[0], 0x157);
  EXPECT_EQ(rec()->controlWord[1], 0x281);
  EXPECT_EQ(card.decoded(1).filterCutoff, 5);
  EXPECT_EQ(card.decoded(2).filterCutoff, 0);  // cutoff 4 is written as 0
  // Programming the card reads no position, so the start value from open is still there.
  EXPECT_EQ(rec()->rawPosition[0], INT_MAX);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(TovenCardTest, Option2LogsTheConfigurationAtInit) {
  config("Version 2\nDiagOpts 2\n");
  // The dump goes to the stream behind the message callback, so the test switches to the standard
  // output callback and captures that. The callback is global and has to be put back afterwards.
  const msg_callback_t saved = msg_callback;
  msg_callback = msg_stdout;
  std::string out;
  {
    StdoutCapture capture;
    ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR);
    out = capture.text();
  }
  msg_callback = saved;
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // the rest of the dump is ignored.
  EXPECT_EQ(out.rfind("TOVEN configuration:\r\n  Diag Opts     = 2\r\n", 0), 0u) << out;
}

TEST_F(TovenCardTest, FailedOpenLeavesNothingOpen) {
  config("Version 9\n");
  {
    // The hooks count only within this block, so the allocations for the text fields of the system
    // do not enter the numbers.
    CountingHooks hooks;
    EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_TOVEN_CONFIG);
    // The record went back; what stays is the name the file search keeps until its next
    // search.
    EXPECT_EQ(hooks.allocations(), 2u);
    EXPECT_EQ(hooks.live(), 1u);
  }
  const std::string path = sys.posInstrConfig;
  // The messages run from the inside out: the reader's explanation, then the line from the open,
  // then one from each dispatcher level. take() also empties the capture, so later checks see only
  // new messages.
  EXPECT_EQ(msgs.take(), kHeader + path +
                             "\"\r\nThis program requires a version 2 or 3 configuration "
                             "file.\r\nError in line 1:\r\n  Version 9\n"
                             "Error opening TOVEN: ERR_TOVEN_CONFIG\r\n"
                             "pi_dmiCtrl::initToven - Error calling pi_toven_open: "
                             "ERR_TOVEN_CONFIG\npi_dmiCtrl_initDmi: ERR_TOVEN_CONFIG\n");
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  EXPECT_EQ(sys.posInstr.driverData, nullptr);
  // The failure left no register access behind: the file is read before the card is touched.
  EXPECT_TRUE(card.log().empty());
  // A card that is not there, a device without a digit, no device.
  sys_free_text(&sys.posInstrConfig);
  // Only board 3 exists, so opening board 5 fails in the driver. No allocation is counted, which
  // shows that the record is created only after the board has opened.
  ASSERT_EQ(sys_set_text(&sys.posInstrDevice, "TOVEN5"), 0);
  {
    CountingHooks hooks;
    EXPECT_EQ(pi_toven_open(&sys), ERR_CANT_OPEN_FILE);
    EXPECT_EQ(hooks.allocations(), 0u);
  }
  EXPECT_EQ(msgs.take(),
            "rtio_open failed: win_err = 2\nError opening TOVEN: ERR_CANT_OPEN_FILE\r\n");
  ASSERT_EQ(sys_set_text(&sys.posInstrDevice, "TOVEN"), 0);
  EXPECT_EQ(pi_toven_open(&sys), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(),
            "\"TOVEN\" does not end with a digit\r\nError opening TOVEN: ERR_INVALID_PARAM\r\n");
  sys_free_text(&sys.posInstrDevice);
  EXPECT_EQ(pi_toven_open(&sys), ERR_INVALID_PARAM);
  // A missing device name is refused silently, unlike a name without a digit, which gets a
  // message.
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
}

TEST_F(TovenCardTest, ReopenClosesTheOpenCardFirst) {
  // Counts from before the first open, so that both records are seen. Without a configuration file
  // there is no file search, and the live count is the number of records alone.
  CountingHooks hooks;
  ASSERT_EQ(pi_toven_open(&sys), NO_ERROR);
  const std::int64_t first = sys.posInstr.handle;
  ASSERT_EQ(pi_toven_open(&sys), NO_ERROR);
  EXPECT_NE(sys.posInstr.handle, first);
  // The first handle was closed by the reopen.
  EXPECT_FALSE(plat_portio_close(static_cast<plat_portio_handle_t>(first)));
  // Two opens leave one record: the first was freed along with its handle.
  EXPECT_EQ(hooks.live(), 1u);
  // Closed in the test body while `hooks` still exists; TearDown runs after the locals are gone.
  EXPECT_EQ(pi_toven_close(&sys), NO_ERROR);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);
  // Closing a card that is already closed succeeds and does nothing harmful to the state.
  EXPECT_EQ(pi_toven_close(&sys), NO_ERROR);
}

// The checks have an order: system first, then kind, then open card. With another kind set, init
// reports ERR_INVALID_PARAM although the card is closed as well.
TEST_F(TovenCardTest, EntryPointsRefuseMissingSystemOtherKindAndClosedCard) {
  double mm = 0;
  EXPECT_EQ(pi_toven_open(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(pi_toven_init(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(pi_toven_close(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(pi_toven_read_pos(nullptr, 0, 1, &mm), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(pi_toven_init(&sys), ERR_NO_POSITION_INSTR);
  EXPECT_EQ(pi_toven_read_pos(&sys, 0, 1, &mm), ERR_NO_POSITION_INSTR);
  sys.posInstrType = POS_KVT;
  EXPECT_EQ(pi_toven_open(&sys), ERR_INVALID_PARAM);
  EXPECT_EQ(pi_toven_init(&sys), ERR_INVALID_PARAM);
  EXPECT_EQ(pi_toven_close(&sys), ERR_INVALID_PARAM);
  sys.posInstrType = POS_TOVEN;
  rtio_handle_t h = RTIO_CLOSED;
  // Either sign of a closed card is enough for a refusal: a closed handle with flag 1 here, an
  // open handle with flag 0 below.
  EXPECT_EQ(toven_latch(h, 1, 1), ERR_INVALID_PARAM);
  ASSERT_EQ(rtio_open(3, &h), NO_ERROR);
  EXPECT_EQ(toven_latch(h, 0, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(toven_latch(h, 1, 4), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(toven_latch(h, 1, 3), NO_ERROR);
  EXPECT_EQ(card.latches(3), 1);
  // This handle was opened directly and not through the system, so TearDown would not close it.
  EXPECT_EQ(rtio_close(&h), NO_ERROR);
}

TEST_F(TovenCardTest, FailedRegisterWriteStopsTheSetUp) {
  ASSERT_EQ(pi_toven_open(&sys), NO_ERROR);
  // Port 8 is the control word of channel 2 (4 * 2), so the set-up fails after channel 1 and
  // before channel 3.
  card.fail_port(8, 1, 31);
  EXPECT_EQ(pi_toven_init(&sys), ERR_RTIO);
  EXPECT_EQ(msgs.take(), "rtio_in_out failed: win_err = 31\nError initializing TOVEN: ERR_RTIO\r\n");
  // -1 means that no word was written; a completed set-up would have left 0 here, as no file
  // configures the channel.
  EXPECT_EQ(card.control_word(3), -1);
  EXPECT_EQ(rec()->controlWord[1], 0);
}

// ---- 4. reads ----

struct ReadCase {
  const char* name;
  std::string config;
  int channel;
  // Raw status bytes of channels 1 to 3. An empty list in a row makes all three 0, which is no
  // error.
  std::uint8_t status[3];
  err_code_t err;
  double mm;  // expected on success
  std::string messages;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is added separately because TovenCardTest already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class TovenRead : public TovenCardTest, public ::testing::WithParamInterface<ReadCase> {};

const std::string kVersion = "Version 2\n";
// 64 counts make one wavelength: 6.32992e-7 m is 0.000632992 mm.
constexpr double kMmPer64 = 0.000632992;  // 64 counts, scale 1, air index 1

// Channel n is set to 64 * n counts, so it reads n * kMmPer64 * scale. AveragedMean gives (1 - 12)
// / 2 = -5.5 times kMmPer64; the asked channel 2 and its status 0xFF play no part, as averaging
// overrides the request. Failures give messages only with option 1, and an averaged channel's
// error has its own code.
const ReadCase kReadCases[] = {
    {"PrimaryIsTheFirstEnabled",
     kVersion + "Channel 1 1 0 0 0 0 0 1 a\nChannel 2 0 0 0 0 0 0 2 b\n", 0, {}, NO_ERROR,
     2 * 2 * kMmPer64, ""},
    {"AskedChannel", kVersion + "Channel 3 0 0 0 0 0 0 1 c\n", 3, {}, NO_ERROR, 3 * kMmPer64, ""},
    {"NoPrimary", kVersion + "DiagOpts 1\n", 0, {}, ERR_PARAM_OUT_OF_RANGE, 0,
     "Error reading TOVEN channel 0: ERR_PARAM_OUT_OF_RANGE\r\nInvalid channel ID 0\r\n"},
    {"DisabledChannel", kVersion + "DiagOpts 1\nChannel 1 1 0 0 0 0 0 1 a\n", 1, {},
     ERR_INVALID_PARAM, 0,
     "Error reading TOVEN channel 1: ERR_INVALID_PARAM\r\nChannel is not enabled\r\n"},
    {"SilentWithoutOption1", kVersion + "Channel 1 1 0 0 0 0 0 1 a\n", 1, {}, ERR_INVALID_PARAM,
     0, ""},
    {"ChannelError", kVersion + "DiagOpts 1\nChannel 2 0 0 0 0 0 0 1 b\n", 0, {0, 0x48, 0},
     ERR_POS_INSTR_READ, 0, "Error reading TOVEN channel 2: ERR_POS_INSTR_READ\r\n"},
    {"Bit0IsNoChannelError", kVersion + "Channel 1 0 0 0 0 0 0 1 a\n", 1, {0x01, 0, 0}, NO_ERROR,
     kMmPer64, ""},
    {"AveragedMean",
     kVersion + "Channel 1 0 0 0 0 0 0 1 a\nChannel 2 0 0 0 0 0 0 1 b\n"
                "Channel 3 0 0 0 0 0 0 -4 c\nAvgChannels 1 3\n",
     2, {0, 0xFF, 0}, NO_ERROR, (1 * kMmPer64 + 3 * -4 * kMmPer64) / 2, ""},
    {"AveragedChannelError",
     kVersion + "DiagOpts 1\nChannel 1 0 0 0 0 0 0 1 a\nChannel 2 0 0 0 0 0 0 1 b\n"
                "AvgChannels 1 2\n",
     0, {0, 0x02, 0}, ERR_DMI_CANNOT_AVERAGE_READINGS, 0,
     "Error reading TOVEN channel 2: ERR_DMI_CANNOT_AVERAGE_READINGS\r\n"},
    {"AveragedDisabled", kVersion + "Channel 2 1 0 0 0 0 0 1 b\nAvgChannels 2\n", 0, {},
     ERR_INVALID_PARAM, 0, ""},
    {"AveragedNone", kVersion + "AvgChannels\n", 0, {}, ERR_INVALID_PARAM, 0, ""},
};

TEST_P(TovenRead, ReadsTheChannelOrTheMean) {
  const ReadCase& c = GetParam();
  config(c.config);
  ASSERT_EQ(pi_toven_open(&sys), NO_ERROR) << msgs.text();
  ASSERT_EQ(pi_toven_init(&sys), NO_ERROR);
  for (int n = 1; n <= 3; ++n) {
    // A different count for each channel makes a reading from the wrong channel visible in the
    // result.
    card.set_count(n, 64 * n);
    card.set_channel_status(n, c.status[n - 1]);
  }
  double mm = -1;
  EXPECT_EQ(pi_toven_read_pos(&sys, c.channel, 1.0, &mm), c.err);
  // `mm` is compared only on success; rows that fail carry 0 as a filler.
  if (c.err == NO_ERROR) { EXPECT_NEAR(mm, c.mm, 1e-15); }
  EXPECT_EQ(msgs.text(), c.messages);
}

INSTANTIATE_TEST_SUITE_P(Cases, TovenRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TovenCardTest, ScaledByWavelengthAirIndexAndScale) {
  config(kVersion + "Channel 1 0 0 0 0 0 0 1 a\n");
  ASSERT_EQ(pi_toven_open(&sys), NO_ERROR);
  // The read works right after open, without init.
  card.set_count(1, 64);
  double mm = 0;
  ASSERT_EQ(pi_toven_read_pos(&sys, 1, 1.0, &mm), NO_ERROR);
  EXPECT_NEAR(mm, 0.000632992, 1e-15);
  EXPECT_EQ(rec()->rawPosition[0], 64);
  // -128 counts are -2 wavelengths, and dividing by the air index 2.0 leaves -1 wavelength.
  card.set_count(1, -128);
  ASSERT_EQ(pi_toven_read_pos(&sys, 1, 2.0, &mm), NO_ERROR);
  EXPECT_NEAR(mm, -0.000632992, 1e-15);
}

// A channel error with option 1: the lines through msg_callback, the dumps on its stream.
TEST_F(TovenCardTest, ChannelErrorWithOption1DumpsBothStatuses) {
  config(kVersion + "DiagOpts 1\nChannel 2 0 0 0 0 0 0 1 b\n");
  ASSERT_EQ(pi_toven_open(&sys), NO_ERROR);
  // 0x88 sets bits 7 and 3, which the dump shows as PLL Error and Meas Sig Lost.
  card.set_channel_status(2, 0x88);
  card.set_strength(2, 321);
  // 0xA9 sets bits 7, 5, 3 and 0: Int Pending, DLL0 Locked, PLL Locked and Meas Error.
  card.set_general_status(0xA9);
  const msg_callback_t saved = msg_callback;
  msg_callback = msg_stdout;
  std::string out;
  double mm = 0;
  {
    StdoutCapture capture;
    EXPECT_EQ(pi_toven_read_pos(&sys, 2, 1.0, &mm), ERR_POS_INSTR_READ);
    out = capture.text();
  }
  msg_callback = saved;
  EXPECT_EQ(out,
            "Error reading TOVEN channel 2: ERR_POS_INSTR_READ\r\n"
            "TOVEN channel 2 status:\r\n"
            "  Chan ID         = 2\r\n"
            "  Disabled        = 0\r\n"
            "  PLL Error       = 1\r\n"
            "  Velocity Error  = 0\r\n"
            "  Filter Overflow = 0\r\n"
            "  Glitch Detected = 0\r\n"
            "  Meas Sig Lost   = 1\r\n"
            "  Ref Sig Lost    = 0\r\n"
            "  Phase Overflow  = 0\r\n"
            "  Sig Strength    = 321\r\n"
            "TOVEN general status:\r\n"
            "  Int Pending     = 1\r\n"
            "  DLL0 Locked     = 1\r\n"
            "  DLL1 Locked     = 0\r\n"
            "  PLL Locked      = 1\r\n"
            "  Ref Present     = 0\r\n"
            "  PLL Error       = 0\r\n"
            "  Meas Error      = 1\r\n");
  // The accesses of that read: position, status, strength, general status.
  std::vector<std::pair<std::int32_t, std::int32_t>> reads;
  for (const sim::RtioAccess& a : card.log()) reads.emplace_back(a.op, a.port);
  // For channel 2 the position is at 4 * 2 = 8, the status at 2 and the strength at 16 + 2 * 2 =
  // 20. The log starts with the read itself because this test skips init.
  const std::vector<std::pair<std::int32_t, std::int32_t>> want = {
      {RTIO_OP_IN_DWORD, 8}, {RTIO_OP_IN_BYTE, 2}, {RTIO_OP_IN_WORD, 20}, {RTIO_OP_IN_BYTE, 0}};
  EXPECT_EQ(reads, want);
}

TEST_F(TovenCardTest, DispatcherReadsThePrimaryChannelNegatedWithCode24) {
  config(kVersion + "Channel 1 0 0 0 0 0 0 1 a\n");
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR) << msgs.text();
  card.set_count(1, 64);
  ASSERT_EQ(pi_dmiCtrl_readDmi(&sys), NO_ERROR) << msgs.text();
  // The reader returns a positive value for 64 counts; the dispatcher stores it with the sign
  // reversed.
  EXPECT_NEAR(sys.posInstr.position, -0.000632992, 1e-15);
  // 0x10 is bit 4, a channel error. Option 1 is not set, so the reader stays silent and only the
  // two dispatcher lines appear.
  card.set_channel_status(1, 0x10);
  EXPECT_EQ(pi_dmiCtrl_readDmi(&sys), ERR_POS_INSTR_READ);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::readPosToven - Error calling pi_toven_read_pos: ERR_POS_INSTR_READ\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_READ\n");
  EXPECT_NEAR(sys.posInstr.position, -0.000632992, 1e-15);  // the previous position stays
}

}  // namespace
