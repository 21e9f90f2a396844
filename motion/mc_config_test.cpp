/*
 * Exercises the configuration reader, its keyword table and encoder-line parser, and the two
 * routes that fill the motion-control record. Reader tests write a short text to a temporary
 * directory, read it into a freshly defaulted record, then compare the error code, the captured
 * message with its line number, and the resulting fields. Because the reader also consults system
 * 0's calibration record, a fixture prepares that global and puts it back afterwards. The
 * wrapper-library tests replace the global entry-point table with fakes that answer from one
 * global structure, which their fixture resets before each test.
 */
#include "motion/mc_config.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/os_helpers_testing.h"
#include "motion/backends/mwi_binding.h"
#include "platform/plat_identity.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// System 0's calibration record as the calibration reader leaves it: a path, and per-axis PID
// sets and compensation files where a test puts them. The record goes back to how the test
// found it.
class CalibrationFixture {
 public:
  // The copy is taken in the initialiser list, before the path is set, so it holds the record as
  // found. A path being present is what keeps the reader from loading a calibration file first.
  CalibrationFixture() : saved_(sysInfo[0]) { sys_set_text(&cal().calFilePath, "cal.0"); }
  // The record's own texts and blocks have to go before the assignment, because that overwrites
  // the pointers to them.
  ~CalibrationFixture() {
    sb_set_defaults(&cal());
    sys_free_text(&cal().calFilePath);
    sysInfo[0] = saved_;
  }
  static sys_info_t& cal() { return sysInfo[0]; }
  // Gives the two sets different proportional gains over otherwise default values, so a test can
  // tell which entry and which set a value came from. The pointer is simply stored, so the entry
  // should be empty beforehand. Entries follow the calibration record's axis order, not the file's
  // axis numbers: 0 is A, 5 is X, 6 is Y.
  void set_pid(int entry, std::int32_t fast_prop, std::int32_t slow_prop) {
    auto* pid = static_cast<pid_vals_t*>(u_malloc_fn(sizeof(pid_vals_t)));
    pid->fast = PID_SET_DEFAULT;
    pid->slow = PID_SET_DEFAULT;
    pid->fast.p1 = fast_prop;
    pid->slow.p1 = slow_prop;
    cal().pidVals[entry] = pid;
  }
  void set_comp(int entry, const char* name) { sys_set_text(&cal().axisComp[entry], name); }

 private:
  sys_info_t saved_;
};

// Shared set-up for tests that read a configuration text. One record serves several reads within a
// test, so each read begins by returning it to defaults.
class ConfigFile : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the compensation texts are released while the record
  // still exists.
  ~ConfigFile() override { mc_cfg_release(&cfg); }

  // Release has to precede the defaults, which require a record that holds no texts. On the first
  // call the zeroed record has null text pointers. Messages are cleared last, so a test sees only
  // what this read reported.
  err_code_t read(const std::string& text) {
    path = dir.write("motion.cfg", text).string();
    mc_cfg_release(&cfg);
    mc_cfg_set_defaults(&cfg);
    msgs.clear();
    return mc_read_config_file(path.c_str(), &cfg);
  }
  // Builds the exact text the reader reports for an error. Lines count from 1 and include preamble
  // and comments; 0 means the failure came before any line was read.
  static std::string line_error(const char* name, int line) {
    return std::string("-***- ") + name + " in Line " + std::to_string(line) +
           " of configuration file -***-\n";
  }

  // Has to be set up before any read, since the reader looks at the calibration path first.
  CalibrationFixture calibration;
  TempDir dir;
  MsgCapture msgs;
  std::string path;
  mc_config_t cfg{};
};

// ---- One statement in the section of axis 0 ----

struct StatementCase {
  const char* statement;
  err_code_t err;
  // Left null for refused statements and for accepted ones that have no stored value to look at.
  std::function<bool(const mc_config_t&)> check;  // on success
};

const mc_cfg_axis_t& ax0(const mc_config_t& c) { return c.axis[0]; }

// Fixes which error answers which mistake. A missing or malformed number, or an unknown keyword,
// is ERR_CORRUPT_DATA_FILE; a well-formed number outside its limits, even one too long for any
// integer, is ERR_PARAM_OUT_OF_RANGE. A bad unit, axis name or joystick word is ERR_INVALID_PARAM,
// whereas a bad FAST/SLOW or TOVEN axis word counts as corrupt data.
TEST_F(ConfigFile, SingleStatements) {
  // Bit-field cases start from the defaults and must leave neighbouring bits alone. With
  // axis_flags at 0xE0, LIMIT_DELAY 7 fills bits 3 to 5 and gives 0xF8, while HOME_DIR 0 clears
  // bit 7 and gives 0x60. With output_word at 0x48, POWER_UP_MODE 3 adds 0x600. DEADBAND_SIZE 1.53
  // is 24.48 sixteenths, cut to 24. CAN_CLOSED_LOOP 300 keeps only its low byte, 300 - 256 = 44.
  const std::vector<StatementCase> cases = {
      {"AF_AVERAGES 0", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"AF_AVERAGES 1000", 0, [](const mc_config_t& c) { return c.af_averages == 1000; }},
      {"AF_MAXDELTA 4096", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"AF_MAXDELTA 4095", 0, [](const mc_config_t& c) { return c.af_maxdelta == 4095; }},
      {"AF_SCALAR 0", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"AF_SCALAR -3", 0, [](const mc_config_t& c) { return c.af_scalar == -3; }},
      {"PROG_RATE 20000", 0,
       [](const mc_config_t& c) { return ax0(c).prog_rate == 20000 && ax0(c).prog_rate16 == 0; }},
      {"PROG_RATE 16000", 0,
       [](const mc_config_t& c) {
         // The 32-bit rate and its 16-bit copy agree here; 20000 in the case before is kept in
         // full but leaves the copy at 0, as it is past the copy's limit.
         return ax0(c).prog_rate == 16000 && ax0(c).prog_rate16 == 16000;
       }},
      {"PROG_ACCEL 40000", 0,
       [](const mc_config_t& c) { return ax0(c).prog_accel == 40000 && ax0(c).prog_accel16 == 0; }},
      {"PROG_RATE 0", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"PROG_RATE 16777216", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"PROG_RATE 99999999999999999999999", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"PROG_RATE", ERR_CORRUPT_DATA_FILE, nullptr},
      {"PROG_RATE fast", ERR_CORRUPT_DATA_FILE, nullptr},
      {"PROG_RATE 12x", ERR_CORRUPT_DATA_FILE, nullptr},
      {"prog_rate 5000 # a comment", 0,
       [](const mc_config_t& c) { return ax0(c).prog_rate == 5000; }},
      {"NAME x", 0, [](const mc_config_t& c) { return ax0(c).name == 'X'; }},
      {"NAME r", 0, [](const mc_config_t& c) { return ax0(c).name == 'r'; }},
      {"NAME Q", ERR_INVALID_PARAM, nullptr},
      {"NAME XY", ERR_INVALID_PARAM, nullptr},
      {"NAME", ERR_CORRUPT_DATA_FILE, nullptr},
      {"ENC_STEPS 1.5 MICROINCHES", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"ENC_STEPS 1.5 MICRONS", 0,
       [](const mc_config_t& c) {
         // The value is stored as written together with its unit, and the accepted range depends
         // on that unit: 1.5 is fine in MICRONS but refused in MICROINCHES.
         return ax0(c).enc_steps == 1.5f && ax0(c).enc_steps_unit == MC_CFG_MICRONS;
       }},
      {"ENC_STEPS 0.04 microns", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"ENC_STEPS 1.5 FEET", ERR_INVALID_PARAM, nullptr},
      {"ENC_STEPS 1.5", ERR_CORRUPT_DATA_FILE, nullptr},
      {"PITCH_GEARRATIO 2 revs_per_mm", 0,
       [](const mc_config_t& c) { return std::fabs(ax0(c).pitch - 50.8f) < 1e-5f; }},
      {"PITCH_GEARRATIO 2 REVS_PER_IN", 0,
       [](const mc_config_t& c) { return ax0(c).pitch == 2.0f; }},
      {"PITCH_GEARRATIO 2 FURLONGS", ERR_INVALID_PARAM, nullptr},
      {"HOME_LIMIT_POS nan", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"HOME_LIMIT_POS 1e39", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"TRAVEL 0 5 -5", ERR_INVALID_PARAM, nullptr},
      {"TRAVEL 1 -5 5", 0,
       [](const mc_config_t& c) {
         // The order is zero, min, max. The case before, 0 5 -5, is refused because its min lies
         // above its max.
         return ax0(c).travel[0] == 1 && ax0(c).travel[1] == -5 && ax0(c).travel[2] == 5;
       }},
      {"TRAVEL 1 -5", ERR_CORRUPT_DATA_FILE, nullptr},
      {"HJOYSTICK 0 7 -1", 0,
       [](const mc_config_t& c) {
         return c.hjoystick[0] == 0 && c.hjoystick[1] == 7 && c.hjoystick[2] == -1;
       }},
      {"HJOYSTICK 0 8 1", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"LJOYSTICK -2 7", 0,
       [](const mc_config_t& c) { return c.ljoystick[0] == -2 && c.ljoystick[1] == 7; }},
      {"DIVISORS 1 2 3", ERR_CORRUPT_DATA_FILE, nullptr},
      {"DIVISORS 1 2 3 4000", 0, [](const mc_config_t& c) { return c.divisors[3] == 4000; }},
      {"TOVEN y 1", 0,
       [](const mc_config_t& c) { return c.cfg_flags[4] == 1 && c.cfg_flags[3] == 0; }},
      {"TOVEN Z 1", ERR_CORRUPT_DATA_FILE, nullptr},
      {"EIB_DISABLE 9", 0, [](const mc_config_t& c) { return c.cfg_flags[5] == 1; }},
      {"SCLK_TYPE 7", 0, [](const mc_config_t& c) { return c.cfg_flags[1] == 7; }},
      {"PID_PROP_GAIN slow 100", 0,
       [](const mc_config_t& c) { return ax0(c).pid.slow.p1 == 100 && ax0(c).pid.fast.p1 == 700; }},
      {"PID_PROP_GAIN MEDIUM 100", ERR_CORRUPT_DATA_FILE, nullptr},
      {"PID_PROP_GAIN 100", ERR_CORRUPT_DATA_FILE, nullptr},
      {"PID_N1 FAST 2.5", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"PID_D2 FAST -1.25", 0, [](const mc_config_t& c) { return ax0(c).pid.fast.g4 == -1.25f; }},
      {"PID_INT_MODE FAST 7", 0, [](const mc_config_t& c) { return ax0(c).pid.fast.flag == 1; }},
      {"JOYSTICK right_r", 0, [](const mc_config_t& c) { return ax0(c).joystick == 4; }},
      {"JOYSTICK UP", ERR_INVALID_PARAM, nullptr},
      {"LIMIT_DELAY 7", 0, [](const mc_config_t& c) { return ax0(c).axis_flags == 0xF8; }},
      {"LIMIT_DELAY 8", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"GOT_AXIS 2", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"HOME_DIR 0", 0, [](const mc_config_t& c) { return ax0(c).axis_flags == 0x60; }},
      {"OUTPUT_INVERT_CTRL 3", 0, [](const mc_config_t& c) { return ax0(c).output_word == 0x68; }},
      {"POWER_UP_MODE 3", 0, [](const mc_config_t& c) { return ax0(c).output_word == 0x648; }},
      {"SERVO_CLOCK_FREQ 15", 0, [](const mc_config_t& c) { return c.clock_byte == 0xF0; }},
      {"DEADBAND_SIZE 1.53", 0, [](const mc_config_t& c) { return ax0(c).deadband_size == 24; }},
      {"DEADBAND_SIZE 2048", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"CAN_CLOSED_LOOP 300", 0, [](const mc_config_t& c) { return ax0(c).can_closed_loop == 44; }},
      {"MOTOR_MODE 5", 0, [](const mc_config_t& c) { return ax0(c).motor_flags == 1; }},
      {"COMMAND_OUTPUT_ADDRESS 0x1000", 0,
       [](const mc_config_t& c) { return ax0(c).command_output_address == 0x1000; }},
      {"COMMAND_OUTPUT_ADDRESS -1", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"ZSTOP_DIR -1", 0, [](const mc_config_t& c) { return c.zstop_dir == -1; }},
      {"ZSTOP_DIR 40000", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"CONFIG stage_a 3 4", 0,
       [](const mc_config_t& c) {
         // Name and both version numbers are required. The name may have at most 15 characters, so
         // the 16-letter one in the next case is refused, not cut short.
         return std::string(c.config_name) == "stage_a" && c.config_version[0] == 3 &&
                c.config_version[1] == 4;
       }},
      {"CONFIG abcdefghijklmnop 1 2", ERR_PARAM_OUT_OF_RANGE, nullptr},
      {"CONFIG name 1", ERR_CORRUPT_DATA_FILE, nullptr},
      {"FROBNICATE 1", ERR_CORRUPT_DATA_FILE, nullptr},
      {"LEFT_H 1", 0, nullptr},
      {"ADDR 5", 0, nullptr},
      {"#PROG_RATE 0", 0, nullptr},
  };
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.statement);
    const err_code_t err = read(std::string("AXIS 0\n") + c.statement + "\n");
    EXPECT_EQ(err, c.err);
    if (c.err != 0) {
      EXPECT_EQ(msgs.text(), line_error(err_name(c.err), 2));
    } else {
      // Success must be silent, so any stray message fails the case.
      EXPECT_EQ(msgs.text(), "");
      if (c.check) {
        EXPECT_TRUE(c.check(cfg));
      }
    }
  }
}

TEST_F(ConfigFile, DefaultsFillEveryKeyword) {
  // Called directly, without reading a file, so these are the bare defaults with no end-of-file
  // processing: axis_group is still -1 here, for instance.
  mc_cfg_set_defaults(&cfg);
  EXPECT_STREQ(cfg.config_name, "default");
  EXPECT_EQ(cfg.af_maxdelta, 820);
  EXPECT_EQ(cfg.dac_strobe_word_1_4, 0x7FFFC0u);
  EXPECT_EQ(cfg.divisors[0], 167);
  EXPECT_EQ(cfg.divisors[1], 12);
  EXPECT_EQ(cfg.divisors[2], 1);
  EXPECT_EQ(cfg.divisors[3], 0);
  EXPECT_EQ(cfg.hjoystick[2], -1);
  EXPECT_EQ(cfg.ljoystick[0], -1);
  EXPECT_EQ(cfg.ljoystick[1], 2);
  // SERVO_CLOCK_FREQ 3 in the high four bits, PHASE_CLOCK_FREQ 0 in the low four.
  EXPECT_EQ(cfg.clock_byte, 0x30);
  EXPECT_EQ(cfg.max_phase_freq, 6527);
  EXPECT_EQ(cfg.zstop_dir, 1);
  // The last two axes have no default label and stay at 0, which means none.
  const char names[] = {'X', 'Y', 'Z', 'P', 'R', 'T', 0, 0};
  for (int i = 0; i < MC_MAX_AXES; ++i) {
    const mc_cfg_axis_t& a = cfg.axis[i];
    EXPECT_EQ(a.name, names[i]);
    // LIMIT_DELAY 4 gives 0x20, LIMIT_POL 0x40 and HOME_DIR 0x80; the GOT bits are clear.
    EXPECT_EQ(a.axis_flags, 0xE0);
    // OUTPUT_MODE_SELECT 2 in bits 2 to 4 gives 0x08, and OUTPUT_INVERT_CTRL 2 in bits 5 to 7
    // gives 0x40.
    EXPECT_EQ(a.output_word, 0x48);
    // In sixteenths, so the default size is 2.0.
    EXPECT_EQ(a.deadband_size, 32);
    EXPECT_EQ(a.deadband_gain_factor, -16);
    EXPECT_EQ(a.prog_rate, 8000u);
    EXPECT_EQ(a.prog_rate16, 8000);
    EXPECT_EQ(a.prog_accel16, 50);
    EXPECT_EQ(a.man_accel16, 10);
    EXPECT_EQ(a.stop_accel16, 4);
    EXPECT_EQ(a.axis_group, -1);
    EXPECT_EQ(a.enc_axis_num, 255);
    EXPECT_EQ(a.joystick, 255);
    EXPECT_EQ(a.got_driver, 1);
    EXPECT_EQ(a.command_output_address, 0x1000000);
    EXPECT_EQ(a.commutation_pos_addr, 0x10000);
    EXPECT_EQ(a.home_limit_pos, FLT_MAX);
    EXPECT_EQ(a.park_delay, 150.0f);
    EXPECT_EQ(a.mult, 16);
    for (const pid_set_t* s : {&a.pid.fast, &a.pid.slow}) {
      EXPECT_EQ(s->p1, 700);
      EXPECT_EQ(s->p3, 15050);
      // The OR is 0 only if all four fields are 0.
      EXPECT_EQ(s->p2 | s->p4 | s->p6 | s->flag, 0);
    }
  }
  // The first eight entries are of the incremental type, with addresses 8 apart: entry 1 has
  // 0xC0C000 and entry 8 has 0xC0C038. The rest have type 0, which ends the table.
  for (int i = 0; i < MC_CFG_ENC_ENTRIES; ++i) {
    const mc_enc_entry_t& e = cfg.mc_enc_table[i];
    EXPECT_EQ(e.enc_num, i + 1);
    EXPECT_EQ(e.words, 1);
    EXPECT_EQ(e.type, i < 8 ? 3 : 0);
    EXPECT_EQ(e.conv, i < 8 ? 0xC0C000 + 8 * i : 0);
  }
  // The array has one entry more than a file can fill, so an end marker follows even a full table.
  EXPECT_EQ(cfg.mc_enc_table[MC_CFG_ENC_ENTRIES].type, 0);
  // The PID block is shared with the calibration record, so a change of its size must be noticed
  // at compile time.
  static_assert(sizeof(pid_vals_t) == 80);
}

// ---- File structure ----

TEST_F(ConfigFile, BlankFirstLineConfiguresNothing) {
  // A blank line ends reading even in the preamble, and with success. PROG_RATE 0 would be out of
  // range if it were reached.
  EXPECT_EQ(read("\nAXIS 0\nPROG_RATE 0\n"), 0);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(cfg.axis[0].prog_rate, 8000u);
}

TEST_F(ConfigFile, BlankLineEndsTheFile) {
  // A line of only spaces and tabs counts as blank. Both PROG_RATE 0 and AXIS 9 after it would
  // fail, so a result of 0 shows that neither was read.
  EXPECT_EQ(read("AXIS 0\nPROG_RATE 100\n   \t\nPROG_RATE 0\nAXIS 9\n"), 0);
  EXPECT_EQ(cfg.axis[0].prog_rate, 100u);
}

TEST_F(ConfigFile, PreambleIsSkippedAndLowerCaseAxisOpensTheSection) {
  // The first PROG_RATE 0 is preamble and therefore not checked. The carriage returns show that
  // files with CRLF line ends read the same.
  EXPECT_EQ(read("Stage set-up\nPROG_RATE 0\r\naxis 3\r\nprog_rate 123\r\n"), 0);
  EXPECT_EQ(cfg.axis[3].prog_rate, 123u);
  EXPECT_EQ(cfg.axis[0].prog_rate, 8000u);
}

TEST_F(ConfigFile, StructureErrorsNameTheirLine) {
  const struct {
    const char* text;
    err_code_t err;
    int line;
  } cases[] = {
      {"AXIS 8\n", ERR_PARAM_OUT_OF_RANGE, 1},
      {"AXIS x\n", ERR_CORRUPT_DATA_FILE, 1},
      {"AXIS\n", ERR_CORRUPT_DATA_FILE, 1},
      {"# notes\nAXIS 1\nMULT 4\nAXIS 1\n", ERR_CORRUPT_DATA_FILE, 4},
      {"AXIS 1\nAXIS 2\nAXIS 1\n", ERR_CORRUPT_DATA_FILE, 3},
      {"just notes\nmore notes", ERR_PREMATURE_EOF, 2},
      {"", ERR_PREMATURE_EOF, 0},
      {"x\ny\nAXIS 0\nMULT 1\n", ERR_PARAM_OUT_OF_RANGE, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.err);
    EXPECT_EQ(msgs.text(), line_error(err_name(c.err), c.line));
  }
}

TEST_F(ConfigFile, OverlongLineIsRefusedWithItsNumberAndItsTailIsNeverRead) {
  // Exactly the limit is a line like any other.
  EXPECT_EQ(read("AXIS 0\n#" + std::string(MC_CFG_LINE_MAX - 1, 'c') + "\n"), 0);
  // The tail past the limit would be a valid statement that changes axis 0.
  const std::string tail = "PROG_RATE 7";
  // The comment sign and 512 spaces make 513 characters, so a reader that split the line at the
  // limit would meet the statement on its own in the next piece.
  const std::string line = "#" + std::string(MC_CFG_LINE_MAX, ' ') + tail;
  EXPECT_EQ(read("AXIS 0\n" + line + "\nMULT 20\n"), ERR_MC_CONFIG_CORRUPT);
  EXPECT_EQ(msgs.text(), line_error("ERR_MC_CONFIG_CORRUPT", 2));
  EXPECT_EQ(cfg.axis[0].prog_rate, 8000u);
  // The length limit holds in the preamble too, where the content of a line is otherwise ignored.
  EXPECT_EQ(read(std::string(600, 'x') + "\nAXIS 0\n"), ERR_MC_CONFIG_CORRUPT);
  EXPECT_EQ(msgs.text(), line_error("ERR_MC_CONFIG_CORRUPT", 1));
}

TEST_F(ConfigFile, MissingFileIsReported) {
  // The reader is called directly because the helper would create the file. This failure has its
  // own message, naming the path and no line.
  mc_cfg_set_defaults(&cfg);
  const std::string missing = (dir / "none.cfg").string();
  EXPECT_EQ(mc_read_config_file(missing.c_str(), &cfg), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(msgs.text(), "-***- ERROR: Can't open file " + missing + " -***-\n");
}

// The calibration file is read first when the record has none yet; it is found under its
// default name, the computer name and the system digit.
class UnreadCalibration : public ConfigFile {
 protected:
  // Runs after the base fixture has set a path, and takes it away again to make the record look
  // unread. The caches are reset so that the overridden computer name is the one used; with digit
  // 1 the default file name becomes BENCH3.1.
  UnreadCalibration() {
    sys_free_text(&CalibrationFixture::cal().calFilePath);
    CalibrationFixture::cal().calDigit = 1;
    plat_identity_override(PLAT_ID_COMPUTER_NAME, "BENCH3");
    u_os_helpers_reset_caches();
  }
  // Drops the override and then the caches, so the next test does not see the false computer name.
  // The base fixture restores the record afterwards.
  ~UnreadCalibration() override {
    plat_identity_clear_overrides();
    u_os_helpers_reset_caches();
  }
};

TEST_F(UnreadCalibration, IsReadBeforeTheConfigurationFile) {
  TempDir here;
  here.write("BENCH3.1", "special 1 1 100\nVersion none 0 none\nUnit 2\n");
  err_code_t err;
  {
    // The calibration file is looked up in the working directory. The inner block goes back to the
    // old directory before the temporary one is destroyed.
    InDir in(here.path());
    err = read("AXIS 0\nMULT 20\n");
  }
  EXPECT_EQ(err, 0);
  EXPECT_EQ(msgs.text(), "Reading system calibration file: \"./BENCH3.1\"\n");
  // The path found is kept in the record, which marks the calibration as read.
  EXPECT_STREQ(CalibrationFixture::cal().calFilePath, "./BENCH3.1");
  EXPECT_EQ(cfg.axis[0].mult, 20);
}

TEST_F(UnreadCalibration, FailureEndsReadingAtLineZero) {
  TempDir empty;
  err_code_t err;
  {
    InDir in(empty.path());
    err = read("AXIS 0\n");
  }
  EXPECT_EQ(err, ERR_CANT_READ_FILE);
  const std::string text = msgs.text();
  const std::string tail = line_error("ERR_CANT_READ_FILE", 0);
  // Without this check the subtraction below would wrap around for a shorter text. Only the end is
  // compared, because the calibration reader reports its own failure first.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// ---- Special statements ----

TEST_F(ConfigFile, CopyTakesEverythingButTheAxisOwnAddressesAndCompensation) {
  calibration.set_pid(6, 11, 12);  // Y: must not replace the PID values copied from axis 0
  // COPY comes after one statement of axis 1 and before another, which shows both directions: the
  // address 200 given earlier survives, and MULT 20 given later changes axis 1 alone.
  ASSERT_EQ(read("AXIS 0\nNAME Y\nPROG_RATE 100\nAXIS_COMP comp0.dat\n"
                 "PID_PROP_GAIN FAST 5\nCOMMAND_OUTPUT_ADDRESS 100\nCOMMUTATION_POS_ADDR 7\n"
                 "PITCH_GEARRATIO 1 REVS_PER_MM\n"
                 "AXIS 1\nCOMMAND_OUTPUT_ADDRESS 200\nCOPY 0\nMULT 20\n"),
            0);
  const mc_cfg_axis_t& a = cfg.axis[1];
  EXPECT_EQ(a.name, 'Y');
  EXPECT_EQ(a.prog_rate, 100u);
  EXPECT_EQ(a.mult, 20);
  EXPECT_EQ(cfg.axis[0].mult, 16);
  // Copied PID values count as given, so the calibration values for Y are not applied over them.
  EXPECT_EQ(a.pid.fast.p1, 5);
  EXPECT_EQ(a.command_output_address, 200);
  // The default, not axis 0's 7: this address belongs to the axis and is not copied.
  EXPECT_EQ(a.commutation_pos_addr, 0x10000);
  EXPECT_EQ(a.axis_comp, nullptr);
  EXPECT_STREQ(cfg.axis[0].axis_comp, "comp0.dat");
  // Value and unit are copied as written and converted once at the end of the file: 1 revolution
  // per mm becomes 25.4 per inch.
  EXPECT_NEAR(a.pitch, 25.4f, 1e-5f);  // the unit word came along
}

TEST_F(ConfigFile, CopyNeedsAClosedSection) {
  // Axis 8 does not exist, axis 2 has no section yet, and axis 0 is the section still open; only
  // the first is a range error.
  EXPECT_EQ(read("AXIS 0\nCOPY 8\n"), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(read("AXIS 0\nCOPY 2\n"), ERR_CORRUPT_DATA_FILE);
  EXPECT_EQ(read("AXIS 0\nCOPY 0\n"), ERR_CORRUPT_DATA_FILE);
}

TEST_F(ConfigFile, MotorNumberDerivesTheAddressesNotGiven) {
  // Each motor is 8 addresses further on. Motor 3 gives 0xBFFC + 24 = 0xC014 for the output and
  // 0xBFF9 + 24 = 0xC011 for the commutation position. An address stated in the file is kept, here
  // the 5 of axis 1.
  ASSERT_EQ(read("AXIS 0\nMOTOR_NUM 3\nAXIS 1\nCOMMAND_OUTPUT_ADDRESS 5\nMOTOR_NUM 2\n"), 0);
  EXPECT_EQ(cfg.axis[0].motor_num, 3);
  EXPECT_EQ(cfg.axis[0].command_output_address, 0xBFFC + 24);
  EXPECT_EQ(cfg.axis[0].commutation_pos_addr, 0xBFF9 + 24);
  EXPECT_EQ(cfg.axis[1].command_output_address, 5);
  EXPECT_EQ(cfg.axis[1].commutation_pos_addr, 0xBFF9 + 16);
  EXPECT_EQ(read("AXIS 0\nMOTOR_NUM 9\n"), ERR_PARAM_OUT_OF_RANGE);
}

TEST_F(ConfigFile, EncoderTableStatementsReplaceTheDefaultTableFromItsStart) {
  // The first ENC_TABLE line goes to entry 1 and replaces the default there. SUM 1 sets bit 16,
  // turning 0x3000 into 0x13000.
  ASSERT_EQ(read("AXIS 0\nENC_TABLE 1/T ADDR 0x3000 SUM 1\nENC_TABLE incremental\n"), 0);
  EXPECT_EQ(cfg.mc_enc_table[0].type, 1);
  EXPECT_EQ(cfg.mc_enc_table[0].conv, 0x13000);
  EXPECT_EQ(cfg.mc_enc_table[1].type, 3);
  // Without ADDR the address follows from the entry number: 0xC0BFF8 + 8 x 2 = 0xC0C008 for entry
  // 2.
  EXPECT_EQ(cfg.mc_enc_table[1].conv, 0xC0BFF8 + 16);
  // The defaults after the last given entry are cleared, so two statements leave a table of two
  // entries. The preset entry numbers remain.
  EXPECT_EQ(cfg.mc_enc_table[2].type, 0);
  EXPECT_EQ(cfg.mc_enc_table[2].enc_num, 3);

  EXPECT_EQ(read("AXIS 0\nENC_TABLE INCREMENTAL\nENC_TABLE PARALLEL_BIT\n"), ERR_CORRUPT_DATA_FILE);
  EXPECT_EQ(msgs.text(),
            "PARALLEL_BIT must be on an ODD encoder.\n" + line_error("ERR_CORRUPT_DATA_FILE", 3));

  std::string many = "AXIS 0\n";
  for (int i = 0; i < 16; ++i) many += "ENC_TABLE INCREMENTAL\n";
  EXPECT_EQ(read(many), 0);
  EXPECT_EQ(cfg.mc_enc_table[15].type, 3);
  EXPECT_EQ(cfg.mc_enc_table[16].type, 0);
  EXPECT_EQ(read(many + "ENC_TABLE INCREMENTAL\n"), ERR_CORRUPT_DATA_FILE);
  EXPECT_EQ(msgs.text(),
            "Too many encoder table entries.\n" + line_error("ERR_CORRUPT_DATA_FILE", 18));
}

// One encoder line with the expected entry. The entry number is an input here, since default
// addresses and the odd-entry rule depend on it.
struct EncCase {
  int enc_num;
  const char* text;
  err_code_t err;
  const char* message;
  mc_enc_entry_t want;  // enc_num, type, words, conv, word2, word3 on success
};

// Calls the line parser without a file. Its messages therefore carry no line number, and a line
// may give an error code with no message at all.
TEST(EncoderTableLine, ParsesEveryTypeAndItem) {
  // Numbers may be decimal, hexadecimal or octal: ADDR 010 is 8. BIAS 2 is stored times 256 as
  // 512, so 0x7FFFFFFF is out of range. A # ends the line and unknown trailing words are ignored.
  // An item the type does not use still needs some value after it, but that value is not checked;
  // SUM q passes for EXPONENTIAL while SUM x fails for 1/T.
  const EncCase cases[] = {
      {1, "1/T", 0, "", {1, 1, 1, 0xC000, 0, 0}},
      {3, "parallel_bit SUM 1", 0, "", {3, 2, 1, 0x81C010, 0, 0}},
      {3, "ADC_REGISTER", 0, "", {3, 4, 1, 0x10C00E, 0, 0}},
      {4, "INTEGRATED_ANALOG BIAS 2 SIGNED 1", 0, "", {4, 5, 2, 0x58C00F, 512, 0}},
      {1, "PARALLEL_POS X ADDR 0x10 SIZE 20", 0, "", {1, 6, 2, 0x600010, 0x7FFFF, 0}},
      {1, "PARALLEL_POS y ADDR 0x10 SIZE 20 SHIFT 1", 0, "", {1, 6, 2, 0x280010, 0xFFFFF, 0}},
      {1,
       "FILTERED_PARALLEL_POS X ADDR 1 SIZE 24 FILTER 9",
       0,
       "",
       {1, 7, 3, 0x700001, 0x7FFFF, 9}},
      {1, "TIME_BASED ADDR 010 SCALE 0x20", 0, "", {1, 8, 2, 0x400008, 32, 0}},
      {1, "EXPONENTIAL ADDR 1 MAX_CHANGE 5 FILTER 7 BIAS 3 junk", 0, "", {1, 9, 3, 0xD00001, 5, 7}},
      {2, "INCREMENTAL # ADDR -5", 0, "", {2, 3, 1, 0xC0C008, 0, 0}},
      // Items of other types are read with their values and ignored, whatever the values.
      {1,
       "1/T SIZE 99 BIAS 0x7FFFFFFF SCALE x FILTER 0x1FFFFFFFF SIGNED - MAX_CHANGE -9",
       0,
       "",
       {1, 1, 1, 0xC000, 0, 0}},
      {1, "TIME_BASED ADDR 2 SIZE 0 SCALE 3 SUM 1", 0, "", {1, 8, 2, 0x410002, 3, 0}},
      {1, "EXPONENTIAL ADDR 1 MAX_CHANGE 5 FILTER 7 SUM q", 0, "", {1, 9, 3, 0xD00001, 5, 7}},
      {1, "INCREMENTAL SIZE", ERR_CORRUPT_DATA_FILE, "Expected a value for SIZE.\n", {}},
      {2, "PARALLEL_BIT", ERR_CORRUPT_DATA_FILE, "PARALLEL_BIT must be on an ODD encoder.\n", {}},
      {1,
       "PARALLEL_POS X ADDR 0x100",
       ERR_CORRUPT_DATA_FILE,
       "Missing required information for PARALLEL_POS: SIZE\n",
       {}},
      {1,
       "FILTERED_PARALLEL_POS Y",
       ERR_CORRUPT_DATA_FILE,
       "Missing required information for FILTERED_PARALLEL_POS: ADDR, SIZE, FILTER\n",
       {}},
      {1,
       "INTEGRATED_ANALOG",
       ERR_CORRUPT_DATA_FILE,
       "Missing required information for INTEGRATED_ANALOG: BIAS\n",
       {}},
      {1,
       "PARALLEL_POS Q ADDR 1 SIZE 2",
       ERR_CORRUPT_DATA_FILE,
       "Expected an X or Y after PARALLEL_POS.\n",
       {}},
      {1, "bogus", ERR_INVALID_PARAM, "Invalid encoder type: BOGUS\n", {}},
      {1, "", ERR_INVALID_PARAM, "Invalid encoder type: \n", {}},
      {1,
       "1/T ADDR -1",
       ERR_CORRUPT_DATA_FILE,
       "Expected an Unsigned 16-Bit integer value for ADDR\n",
       {}},
      {1,
       "1/T ADDR 0x10000",
       ERR_CORRUPT_DATA_FILE,
       "Expected an Unsigned 16-Bit integer value for ADDR\n",
       {}},
      {1, "1/T ADDR", ERR_CORRUPT_DATA_FILE, "Expected a value for ADDR.\n", {}},
      {1, "1/T sum x", ERR_CORRUPT_DATA_FILE, "Expected a value for SUM.\n", {}},
      {1, "PARALLEL_POS X ADDR 1 SIZE 25", ERR_PARAM_OUT_OF_RANGE, "Invalid size value.\n", {}},
      {1, "INTEGRATED_ANALOG BIAS 0x7FFFFFFF", ERR_PARAM_OUT_OF_RANGE, "", {}},
  };
  for (const EncCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so messages do not carry over.
    MsgCapture msgs;
    mc_enc_entry_t e{};
    // The parser expects the entry number to be set by the caller and leaves it unchanged.
    e.enc_num = c.enc_num;
    EXPECT_EQ(mc_cfg_parse_enc_table(&e, c.text), c.err);
    EXPECT_EQ(msgs.text(), c.message);
    if (c.err == 0) {
      EXPECT_EQ(e.enc_num, c.want.enc_num);
      EXPECT_EQ(e.type, c.want.type);
      EXPECT_EQ(e.words, c.want.words);
      EXPECT_EQ(e.conv, c.want.conv);
      EXPECT_EQ(e.word2, c.want.word2);
      EXPECT_EQ(e.word3, c.want.word3);
    }
  }
}

// ---- End of file ----

TEST_F(ConfigFile, EndChecks) {
  // Rules that join several statements can be judged only once the whole file is read. HOME_TYPE 1
  // and 3 are refused without limit switches, though 3 passes when GOT_DRIVER is 0; HOME_TYPE 4 is
  // refused with them. R with limits may not use 3, while lower-case r may. The axis named by
  // ENC_AXIS_NUM must suit as well: here HOME_TYPE 6 on axis 1 passes and 5 does not.
  const struct {
    const char* text;
    err_code_t err;
  } cases[] = {
      {"AXIS 3\nGOT_AXIS 1\nGOT_ENCODER 1\n", ERR_CORRUPT_DATA_FILE},  // P with an encoder
      {"AXIS 3\nGOT_AXIS 1\n", 0},
      {"AXIS 0\nNAME R\nHOME_TYPE 3\nGOT_LIMITS 1\n", ERR_CORRUPT_DATA_FILE},
      {"AXIS 0\nNAME r\nHOME_TYPE 3\nGOT_LIMITS 1\n", 0},
      {"AXIS 0\nHOME_TYPE 1\n", ERR_CORRUPT_DATA_FILE},
      {"AXIS 0\nHOME_TYPE 2\nGOT_LIMITS 1\n", 0},
      {"AXIS 0\nHOME_TYPE 3\n", ERR_CORRUPT_DATA_FILE},
      {"AXIS 0\nHOME_TYPE 3\nGOT_DRIVER 0\n", 0},
      {"AXIS 0\nHOME_TYPE 4\nGOT_LIMITS 1\n", ERR_CORRUPT_DATA_FILE},
      {"AXIS 0\nHOME_TYPE 4\n", 0},
      {"AXIS 0\nENC_AXIS_NUM 1\n", ERR_CORRUPT_DATA_FILE},
      {"AXIS 0\nENC_AXIS_NUM 1\nAXIS 1\nHOME_TYPE 5\n", ERR_CORRUPT_DATA_FILE},
      {"AXIS 0\nENC_AXIS_NUM 1\nAXIS 1\nHOME_TYPE 6\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.err);
    // These errors are reported at the last line read. Every text ends in a newline, so counting
    // newlines gives that number.
    const int last = static_cast<int>(std::count(c.text, c.text + std::strlen(c.text), '\n'));
    EXPECT_EQ(msgs.text(), c.err == 0 ? "" : line_error(err_name(c.err), last));
  }
}

TEST_F(ConfigFile, AxisGroupsAreNumberedByTheirLowestAxis) {
  ASSERT_EQ(read("AXIS 0\nAXIS_GROUP 5\nAXIS 1\nAXIS_GROUP 5\nAXIS 2\nAXIS_GROUP 3\n"), 0);
  // The number in the file only ties axes together. Axes 0 and 1 share group 5 and become 1 + 0 =
  // 1, and axis 2 becomes 3. The axes without a group form one together, whose lowest index is 3,
  // so they get 4.
  const int want[MC_MAX_AXES] = {1, 1, 3, 4, 4, 4, 4, 4};
  for (int i = 0; i < MC_MAX_AXES; ++i) EXPECT_EQ(cfg.axis[i].axis_group, want[i]) << i;
  EXPECT_EQ(read("AXIS 0\nAXIS_GROUP 9\n"), ERR_PARAM_OUT_OF_RANGE);
}

TEST_F(ConfigFile, SectionsWithoutPidOrCompensationTakeTheCalibrationValues) {
  calibration.set_pid(5, 111, 222);  // X
  calibration.set_pid(6, 333, 444);  // Y
  calibration.set_pid(0, 555, 666);  // A
  calibration.set_comp(5, "x.cmp");
  calibration.set_comp(6, "y.cmp");
  // Axis 1 gives a single PID value and its own compensation file, so neither is taken from the
  // calibration for Y. One PID statement is enough to keep out the whole pair of sets.
  ASSERT_EQ(read("AXIS 0\nAXIS 1\nPID_DER_GAIN SLOW 3\nAXIS_COMP mine.cmp\nAXIS 2\nNAME a\n"
                 "AXIS 3\nNAME r\n"),
            0);
  EXPECT_EQ(cfg.axis[0].pid.fast.p1, 111);
  EXPECT_EQ(cfg.axis[0].pid.slow.p1, 222);
  EXPECT_STREQ(cfg.axis[0].axis_comp, "x.cmp");
  EXPECT_EQ(cfg.axis[1].pid.fast.p1, 700);
  EXPECT_EQ(cfg.axis[1].pid.slow.p2, 3);
  EXPECT_STREQ(cfg.axis[1].axis_comp, "mine.cmp");
  // Entry 0 was filled for A, and lower-case a must not pick it up.
  EXPECT_EQ(cfg.axis[2].pid.fast.p1, 700);  // a: no defaults
  EXPECT_EQ(cfg.axis[2].axis_comp, nullptr);
  EXPECT_EQ(cfg.axis[3].pid.fast.p1, 111);  // r takes X's
  EXPECT_EQ(cfg.axis[4].pid.fast.p1, 700);  // no section
}

// ---- Keywords ----

TEST(ConfigKeywords, LookUpAndNames) {
  // Ids are not positions in the table: it has 146 entries, yet SIZE has id 147. A word must match
  // completely, so AXIS_ is unknown, whereas any word beginning with # is a comment.
  const struct {
    const char* word;
    int id;
    const char* upper;
  } cases[] = {
      {"axis", 4, "AXIS"},
      {"Enc_Table", 146, "ENC_TABLE"},
      {"", 0, ""},
      {"\n", 0, "\n"},
      {"#x", 6, "#X"},
      {"nope", 1, "NOPE"},
      {"AXIS_", 1, "AXIS_"},
      {"#", 6, "#"},
      {"z_range", 44, "Z_RANGE"},
      {"size", 147, "SIZE"},
      {"1/t", 129, "1/T"},
  };
  for (const auto& c : cases) {
    // The look-up upper-cases its argument in place, so it needs a writable copy, and the copy
    // shows the result.
    std::string w = c.word;
    EXPECT_EQ(mc_cfg_keyword_id(w.data()), c.id) << c.word;
    EXPECT_EQ(w, c.upper);
  }
  EXPECT_STREQ(mc_cfg_keyword_name(146), "ENC_TABLE");
  EXPECT_STREQ(mc_cfg_keyword_name(6), "#");
  EXPECT_EQ(mc_cfg_keyword_name(999), nullptr);
  // Looks every table entry up by its own text. The bisection relies on byte order, so an entry
  // added in the wrong place, or not in upper case, can show up here as a wrong id.
  for (const mc_cfg_keyword_t& kw : mc_cfg_keywords) {
    std::string w = kw.text;
    EXPECT_EQ(mc_cfg_keyword_id(w.data()), kw.id) << kw.text;
  }
}

// a, b and r are names of their own in lower case and keep it; x and p are turned into X and P. A
// refused character is left as it was.
TEST(ConfigKeywords, AxisNames) {
  const struct {
    char in;
    bool ok;
    char out;
  } cases[] = {{'a', true, 'a'},  {'b', true, 'b'},  {'r', true, 'r'},
               {'x', true, 'X'},  {'p', true, 'P'},  {'Z', true, 'Z'},
               {'Q', false, 'Q'}, {'c', false, 'c'}, {'\0', false, '\0'}};
  for (const auto& c : cases) {
    char ch = c.in;
    EXPECT_EQ(mc_cfg_valid_axis_name(&ch), c.ok) << c.in;
    EXPECT_EQ(ch, c.out);
  }
}

// ---- Into the motion-control record ----

TEST_F(ConfigFile, FromFileCopiesWhatTheMotionLayerUses) {
  const std::string text =
      "Stage configuration\n"
      "AXIS 0\nCONFIG bench 2 7\nTOVEN X 1\nGOT_AXIS 1\nGOT_LIMITS 1\nHOME_TYPE 2\n"
      "STEPS_PER_REV 400\nPITCH_GEARRATIO 1 REVS_PER_MM\nMULT 32\nHOME_LIMIT_POS 0.5\n"
      "PROG_ACCEL 40000\nPROG_RATE 1000\nTRAVEL 1 -2 3\nMOTOR_NUM 2\nPMAC_BOARD 1\n"
      "MICROSTEP 8\nCAN_CLOSED_LOOP 1\nVERSION -4\nAXIS_COMP a.cmp\n"
      "AXIS 1\nNAME b\n";
  path = dir.write("stage.cfg", text).string();
  mc_info_t mi{};
  // These three start with non-zero values so that the checks below can tell a reset field from
  // one left alone.
  mi.fw_major = 3;
  mi.axis[0].home_found = 1;
  mi.axis[0].user_zero = 5.0f;
  {
    // Counts allocations during the call only. The text includes an AXIS_COMP, so a live count of
    // 0 shows that the intermediate configuration released its texts.
    CountingHooks hooks;
    ASSERT_EQ(mc_config_from_file(&mi, path.c_str()), 0);
    EXPECT_EQ(hooks.live(), 0u);
  }
  EXPECT_STREQ(mi.config_name, "bench");
  EXPECT_EQ(mi.config_version[0], 2);
  EXPECT_EQ(mi.config_version[1], 7);
  // Index 3 is the TOVEN flag for X.
  EXPECT_EQ(mi.cfg_flags[3], 1);
  EXPECT_EQ(mi.fw_major, 0);
  const mc_axis_t& a = mi.axis[0];
  EXPECT_EQ(a.label, 'X');
  EXPECT_EQ(a.active, 1);
  EXPECT_EQ(a.limit_sw, 1);
  EXPECT_EQ(a.home_type, 2);
  EXPECT_EQ(a.steps, 400);
  EXPECT_NEAR(a.pitch, 25.4f, 1e-5f);
  EXPECT_EQ(a.mult, 32);
  EXPECT_EQ(a.home_limit_pos, 0.5f);
  EXPECT_EQ(a.accel, 0);  // 40000 does not fit the 16-bit copy
  EXPECT_EQ(a.velocity, 1000);
  EXPECT_EQ(a.zero, 1.0f);
  EXPECT_EQ(a.min, -2.0f);
  EXPECT_EQ(a.max, 3.0f);
  EXPECT_EQ(a.motor_num, 2);
  EXPECT_EQ(a.pmac_board, 1);
  EXPECT_EQ(a.microsteps, 8);
  EXPECT_EQ(a.can_closed_loop, 1);
  EXPECT_EQ(a.version, -4);
  EXPECT_EQ(a.home_found, 0);
  EXPECT_EQ(a.user_zero, 0.0f);
  EXPECT_EQ(a.joy_on, 1);
  EXPECT_EQ(a.pos_report_on, 1);
  EXPECT_EQ(a.ccl_home_ok, 1);
  EXPECT_EQ(mi.axis[1].label, 'b');
  // Opening a section does not make an axis active; that takes GOT_AXIS, which axis 1 lacks.
  EXPECT_EQ(mi.axis[1].active, 0);
  EXPECT_EQ(mi.axis[1].velocity, 8000);
  // Axes without a section are copied too, with their default labels.
  EXPECT_EQ(mi.axis[5].label, 'T');
  EXPECT_EQ(mi.axis[6].label, 0);
}

TEST_F(ConfigFile, FromFileFailsAsAConfigurationError) {
  path = dir.write("bad.cfg", "AXIS 0\nMULT 1\n").string();
  // The reader's own error appears only in the message, while the caller gets ERR_MC_CONFIG. The
  // preset 99 shows that a failed read leaves the record untouched.
  mc_info_t mi{};
  mi.axis[0].mult = 99;
  EXPECT_EQ(mc_config_from_file(&mi, path.c_str()), ERR_MC_CONFIG);
  EXPECT_EQ(msgs.text(), line_error("ERR_PARAM_OUT_OF_RANGE", 2));
  EXPECT_EQ(mi.axis[0].mult, 99);
  EXPECT_EQ(mc_config_from_file(nullptr, path.c_str()), ERR_MC_NOT_AVAIL);
}

// ---- Axes from the motion wrapper library ----

struct FakeAxis {
  // When false, the label query fails, which is how the library says it does not know the axis.
  bool exists;
  char label;
  std::uint16_t node;
  double accel;
  double velocity;
};

struct FakeWrapper {
  FakeAxis axes[MC_MAX_AXES];
  mc_mwi_handle_t handle_seen = 0;
  int error_calls = 0;
};
// Global because the entry points are plain functions and have no other way to reach the test's
// data.
FakeWrapper g_fake;

// Also records the handle, so a test can check that it arrives in full. A non-zero return is a
// failure.
mc_mwi_err_t fake_label(mc_mwi_handle_t h, std::uint16_t axis, char* out) {
  g_fake.handle_seen = h;
  if (!g_fake.axes[axis].exists) return 1;
  *out = g_fake.axes[axis].label;
  return 0;
}
mc_mwi_err_t fake_node(mc_mwi_handle_t, std::uint16_t axis, std::uint16_t* out) {
  *out = g_fake.axes[axis].node;
  return 0;
}
// Differs from axis to axis, so a value filed under the wrong axis would show.
mc_mwi_err_t fake_pitch(mc_mwi_handle_t, std::uint16_t axis, float* out) {
  *out = 4.0f + axis;
  return 0;
}
mc_mwi_err_t fake_home(mc_mwi_handle_t, std::uint16_t, std::uint16_t* out) {
  *out = 5;
  return 0;
}
mc_mwi_err_t fake_zero(mc_mwi_handle_t, std::uint16_t, float* out) {
  *out = 0.25f;
  return 0;
}
mc_mwi_err_t fake_min(mc_mwi_handle_t, std::uint16_t, float* out) {
  *out = -1.0f;
  return 0;
}
mc_mwi_err_t fake_max(mc_mwi_handle_t, std::uint16_t, float* out) {
  *out = 2.0f;
  return 0;
}
mc_mwi_err_t fake_accel(mc_mwi_handle_t, std::uint16_t axis, double* out) {
  *out = g_fake.axes[axis].accel;
  return 0;
}
mc_mwi_err_t fake_velocity(mc_mwi_handle_t, std::uint16_t axis, double* out) {
  *out = g_fake.axes[axis].velocity;
  return 0;
}
// Counts its calls and reports no error, so tests can check how often the error state is asked
// for.
mc_mwi_err_t fake_error(mc_mwi_handle_t, std::uint32_t* out) {
  ++g_fake.error_calls;
  *out = 0;
  return 0;
}

// Puts the fakes in place of the library's entry points for one test. The table is global, so it
// has to be restored afterwards.
class FromWrapper : public ::testing::Test {
 protected:
  FromWrapper() : saved_(mc_mwi_entry_points) {
    g_fake = FakeWrapper{};
    // Cleared first, so that no entry of a real library stays behind among the fakes.
    mc_mwi_entry_points = mc_mwi_entry_points_t{};
    mc_mwi_entry_points.GetLabel_MWI = fake_label;
    mc_mwi_entry_points.GetNodeId_MWI = fake_node;
    mc_mwi_entry_points.GetPitch_MWI = fake_pitch;
    mc_mwi_entry_points.GetHomeType_MWI = fake_home;
    mc_mwi_entry_points.GetTravelZero_MWI = fake_zero;
    mc_mwi_entry_points.GetTravelMin_MWI = fake_min;
    mc_mwi_entry_points.GetTravelMax_MWI = fake_max;
    mc_mwi_entry_points.GetAcceleration_MWI = fake_accel;
    mc_mwi_entry_points.GetVelocity_MWI = fake_velocity;
    mc_mwi_entry_points.GetError_MWI = fake_error;
  }
  ~FromWrapper() override { mc_mwi_entry_points = saved_; }

 private:
  mc_mwi_entry_points_t saved_;
};

TEST_F(FromWrapper, ConfiguresTheAxesTheLibraryKnows) {
  // Axis 0 has ordinary rates. The others try zero, NaN, extreme and negative ones, and axis 1 has
  // no node. Axes 5 to 7 are left unknown to the library.
  g_fake.axes[0] = {true, 'X', 3, 5000.0, 100000.0};
  g_fake.axes[1] = {true, 'Z', 0xFFFF, 0.0, 0.0};
  g_fake.axes[2] = {true, 'T', 0, std::nan(""), std::nan("")};
  g_fake.axes[3] = {true, 'Y', 1, 1e-9, 1e12};
  g_fake.axes[4] = {true, 'P', 1, -5.0, -5.0};
  mc_info_t mi{};
  // Wider than 32 bits, so a handle cut short on its way to the library would be noticed.
  mi.handle = 0x1234567890;
  // Axis 6 is unknown to the library, so this flag must be cleared again.
  mi.axis[6].active = 1;
  EXPECT_EQ(mc_config_from_mwi(&mi), 0);
  EXPECT_EQ(g_fake.handle_seen, 0x1234567890);
  EXPECT_EQ(g_fake.error_calls, MC_MAX_AXES);

  const mc_axis_t& x = mi.axis[0];
  EXPECT_EQ(x.label, 'X');
  EXPECT_EQ(x.active, 1);
  // Motor numbers count from 1 and nodes from 0, so node 3 is motor 4.
  EXPECT_EQ(x.motor_num, 4);
  EXPECT_EQ(x.pitch, 4.0f);
  EXPECT_EQ(x.home_type, 5);
  EXPECT_EQ(x.zero, 0.25f);
  EXPECT_EQ(x.min, -1.0f);
  EXPECT_EQ(x.max, 2.0f);
  EXPECT_EQ(x.steps, 1);
  EXPECT_EQ(x.microsteps, 1);
  EXPECT_EQ(x.limit_sw, 1);
  EXPECT_EQ(x.mult, 16);
  EXPECT_EQ(x.joy_on, 1);
  EXPECT_EQ(x.accel, 12213);    // 977000000 / (5000 x 16), rounded
  EXPECT_EQ(x.velocity, 6554);  // 100000 x 16 x 32768 / 8000000, rounded

  // Rates that do not fit are held at the limits and never wrap.
  EXPECT_EQ(mi.axis[1].motor_num, -1);  // no node: 0xFFFF stays
  // The acceleration is a divisor, so 0 and the tiny 1e-9 end at the upper limit. Negative values
  // and NaN end at 1, the lower limit. The velocity is a multiplier held between 1 and 0x3FFF, so
  // there 0 gives 1 and 1e12 gives the upper limit.
  EXPECT_EQ(mi.axis[1].accel, 0x7FFF);  // acceleration 0
  EXPECT_EQ(mi.axis[1].velocity, 1);
  EXPECT_EQ(mi.axis[2].accel, 1);  // NaN
  EXPECT_EQ(mi.axis[2].velocity, 1);
  EXPECT_EQ(mi.axis[3].accel, 0x7FFF);
  EXPECT_EQ(mi.axis[3].velocity, 0x3FFF);
  EXPECT_EQ(mi.axis[4].accel, 1);
  EXPECT_EQ(mi.axis[4].velocity, 1);

  // An unknown axis is labelled with its one-based number as a character: index 5 gives '6'.
  const char unknown[] = "123456789abcdefghijk";
  for (int i = 5; i < MC_MAX_AXES; ++i) {
    EXPECT_EQ(mi.axis[i].label, unknown[i]);
    EXPECT_EQ(mi.axis[i].active, 0);
  }
}

}  // namespace

namespace {

// Reads the sample file from the source tree, so that it stays valid when keywords or ranges
// change. QS_SOURCE_DIR must name the root of that tree.
TEST(ConfigExample, TheSampleStageFileReads) {
  const char* source = std::getenv("QS_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Provides a calibration path, so no calibration file is looked for and the message check below
  // sees only the sample's own output.
  CalibrationFixture calibration;
  MsgCapture msgs;
  const std::string path = std::string(source) + "/examples/stage.cfg";
  mc_info_t mi{};
  ASSERT_EQ(mc_config_from_file(&mi, path.c_str()), 0);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_STREQ(mi.config_name, "bench_xy");
  EXPECT_EQ(mi.axis[1].label, 'Y');
  EXPECT_EQ(mi.axis[1].motor_num, 2);
  EXPECT_NEAR(mi.axis[1].pitch, 127.0f, 1e-4f);
  EXPECT_EQ(mi.axis[2].active, 1);
}

}  // namespace
