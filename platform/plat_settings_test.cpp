/*
 * Writes small settings files into a temporary directory and reads them back through the public
 * functions. Most tests pass the file's full path; the bare-name test points SystemRoot at the
 * directory instead. The shared sample text serves all but the last test, which needs headers and
 * keys without names.
 */
#include "platform/plat_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// "Name" stands in two sections with different values, so a lookup that ignored the section would
// be caught. Line ends are mixed, and one header has blanks inside its brackets.
const char kIni[] =
    "; comment\r\n"
    "[First]\r\n"
    "Name = plain value  \r\n"
    "Number=  42\r\n"
    "Quoted=\"  kept  \"\r\n"
    "Empty=\r\n"
    "Big=99999999999\r\n"
    "Word=abc\r\n"
    "[ acqdevice1 ]\n"
    "MODULE=QvLive.dll\n"
    "Name=second\n";

}  // namespace

// "Empty" expects an empty string while "Missing" expects the default: a key that is present
// without a value does not fall back.
TEST(PlatSettings, SectionsAndKeysIgnoreCaseAndValuesAreTrimmed) {
  TempDir dir;
  std::string file = dir.write("QvAcq.ini", kIni).string();
  struct Case {
    const char* section;
    const char* key;
    const char* expect;
  } cases[] = {
      {"first", "NAME", "plain value"},       {"FIRST", "number", "42"},
      {"First", "Quoted", "  kept  "},        {"First", "Empty", ""},
      {"ACQDEVICE1", "module", "QvLive.dll"}, {"AcqDevice1", "Name", "second"},
      {"First", "Missing", "default"},        {"Nowhere", "Name", "default"},
  };
  for (const Case& c : cases) {
    char out[64];
    std::size_t n =
        plat_settings_get_string(c.section, c.key, "default", out, sizeof out, file.c_str());
    EXPECT_STREQ(out, c.expect) << c.section << "/" << c.key;
    EXPECT_EQ(n, std::string(c.expect).size());
  }
}

TEST(PlatSettings, ResultsAreCutToTheBufferAndDefaultsApplyWithoutFile) {
  TempDir dir;
  std::string file = dir.write("s.ini", kIni).string();
  // Room for five characters and the terminator, so both the value and the default are cut to
  // five.
  char out[6];
  EXPECT_EQ(plat_settings_get_string("First", "Name", "", out, sizeof out, file.c_str()), 5u);
  EXPECT_STREQ(out, "plain");
  EXPECT_EQ(plat_settings_get_string("First", "Name", "a default", out, sizeof out,
                                     (dir / "none.ini").c_str()),
            5u);
  EXPECT_STREQ(out, "a def");
  // A null file gives an empty path, so the lookup fails, and a null default then counts as empty
  // text.
  EXPECT_EQ(plat_settings_get_string("First", "Name", nullptr, out, sizeof out, nullptr), 0u);
  EXPECT_STREQ(out, "");
}

TEST(PlatSettings, IntegersReadLikeTheWindowsReader) {
  TempDir dir;
  std::string file = dir.write("s.ini", kIni).string();
  EXPECT_EQ(plat_settings_get_int("First", "Number", 7, file.c_str()), 42);
  EXPECT_EQ(plat_settings_get_int("First", "Missing", 7, file.c_str()), 7);
  // The key exists, so the default 7 is not used although "abc" holds no number.
  EXPECT_EQ(plat_settings_get_int("First", "Word", 7, file.c_str()), 0);
  EXPECT_EQ(plat_settings_get_int("First", "Big", 7, file.c_str()), 2147483647);
}

TEST(PlatSettings, ABareNameLiesInTheWindowsDirectory) {
  TempDir dir;
  dir.write("QvAcq.ini", kIni);
  {
    ScopedEnv root("SystemRoot", dir.path().string());
    EXPECT_EQ(plat_settings_path("QvAcq.ini"), (dir / "QvAcq.ini").string());
    // A name with a folder part ignores SystemRoot even while it is set.
    EXPECT_EQ(plat_settings_path("sub\\x.ini"), "sub/x.ini");
    std::string value;
    ASSERT_TRUE(plat_settings_lookup("ACQDEVICE1", "MODULE", "QvAcq.ini", &value));
    EXPECT_EQ(value, "QvLive.dll");
  }
  ScopedEnv root("SystemRoot", nullptr);
  EXPECT_EQ(plat_settings_path("QvAcq.ini"), "");
  // Preset so that the last check can show that a failed lookup leaves the string alone.
  std::string value = "unchanged";
  EXPECT_FALSE(plat_settings_lookup("ACQDEVICE1", "MODULE", "QvAcq.ini", &value));
  EXPECT_EQ(value, "unchanged");
}

// "[  ]" trims to an empty section name and " =unnamed" to an empty key. The last row expects the
// default because "Name" stands under the blank header, not under "[First]".
TEST(PlatSettings, EmptyNamesMatchOnlyHeadersAndKeysWithoutNames) {
  TempDir dir;
  std::string file = dir.write("s.ini",
                               "[First]\n"
                               "   = under First\n"
                               "[  ]\n"
                               "Name=named\n"
                               " =unnamed\n")
                         .string();
  struct Case {
    const char* section;
    const char* key;
    const char* expect;
  } cases[] = {
      {"", "", "unnamed"},
      {"", "name", "named"},
      {"First", "", "under First"},
      {"First", "Name", "default"},
  };
  for (const Case& c : cases) {
    char out[32];
    plat_settings_get_string(c.section, c.key, "default", out, sizeof out, file.c_str());
    EXPECT_STREQ(out, c.expect) << "[" << c.section << "] " << c.key;
  }
}
