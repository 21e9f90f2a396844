#include "instrument/ramps/pifoc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "calibration/sys_info.h"
#include "core/paths.h"
#include "tests/support/msg_capture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "#--------------------------------------------------------------------------\n"
    "# Since  Leakage Meas Scan  First    Mid    Last    Gain    Date     Time  \n"
    "# Start  Current      Len  Current Current Current                         \n"
    "# (secs)   (uA)       (um)   (uA)    (uA)    (uA)                          \n"
    "#------- ------- ---- ---- ------- ------- ------- ------ -------- --------\n";

// A system with a PIFOC record whose log starts empty; the log limit is put back afterwards.
struct PifocLog : ::testing::Test {
  sys_info_t* sys = &sysInfo[3];
  pifoc_info_t pifoc{};
  fs::path log;
  long saved_limit = pifoc_log_limit;

  void SetUp() override {
    sb_set_defaults(sys);
    // Tests run in parallel processes over one configuration folder: each has its own log.
    pifoc.id = 800 + ::testing::UnitTest::GetInstance()->current_test_info()->line();
    sys->pifoc = &pifoc;
    fs::create_directories(fs::path(u_config_dir()) / "ramps");
    log = fs::path(u_config_dir()) / "ramps" / ("pifoclog." + std::to_string(pifoc.id));
    fs::remove(log);
  }
  void TearDown() override {
    pifoc_log_limit = saved_limit;
    sys->pifoc = nullptr;
    sb_set_defaults(sys);
    fs::remove(log);
  }
  std::string text() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(PifocLog, TheHeaderAndLinesGoToTheRampsFolderOfTheConfiguration) {
  const struct {
    long limit;
    const char* size_line;
  } cases[] = {{1000000, "(size limited to 1000000 bytes)\n"}, {-1, "(size unlimited)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    fs::remove(log);
    pifoc_log_limit = c.limit;
    MsgCapture msgs;
    EXPECT_EQ(brant_log_pifoc_diagnostic(sys, nullptr), NO_ERROR);
    EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "### RESET\n"), NO_ERROR);
    EXPECT_EQ(text(), std::string(kHeader) + "### RESET\n");
    EXPECT_EQ(msgs.text(), "Pifoc diagnostic log file is " + log.string() + "\n" + c.size_line);
  }
}

TEST_F(PifocLog, ALimitOfZeroSwitchesTheLogOff) {
  pifoc_log_limit = 0;
  MsgCapture msgs;
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, nullptr), NO_ERROR);
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "### RESET\n"), NO_ERROR);
  EXPECT_EQ(msgs.text(), "Pifoc diagnostic log disabled\n");
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(PifocLog, AFullLogIsCutToItsLastHalf) {
  pifoc_log_limit = 100;
  for (int i = 0; i < 20; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %02d ............\n", i);  // 21 bytes
    ASSERT_EQ(brant_log_pifoc_diagnostic(sys, line), NO_ERROR);
    ASSERT_LE(fs::file_size(log), 100u + 21u);
  }
  const std::string t = text();
  const std::string last = "line 19 ............\n";
  ASSERT_GE(t.size(), last.size());
  EXPECT_EQ(t.substr(t.size() - last.size()), last);
  EXPECT_EQ(t.find("line 00"), std::string::npos);
}

TEST_F(PifocLog, WithoutARecordOrWithAFailedAppendTheLogIsNotWritten) {
  sys->pifoc = nullptr;
  EXPECT_EQ(brant_log_pifoc_diagnostic(sys, "x\n"), ERR_INVALID_PARAM);
  sys->pifoc = &pifoc;
  pifoc.id = 700;
  fs::create_directories(fs::path(u_config_dir()) / "ramps" / "pifoclog.700");  // a folder
  MsgCapture msgs;
  const err_code_t err = brant_log_pifoc_diagnostic(sys, "x\n");
  EXPECT_NE(err, NO_ERROR);
  const std::string want =
      std::string("brant_log_pifoc_diagnostic: u_log_to_file failed: ") + err_name(err) + "\n";
  const std::string got = msgs.text();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(got.size() - want.size()), want);
  fs::remove_all(fs::path(u_config_dir()) / "ramps" / "pifoclog.700");
}

}  // namespace
