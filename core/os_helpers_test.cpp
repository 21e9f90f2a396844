/*
 * Checks the OS helpers from the outside, mostly through tables of inputs and expected answers
 * that one loop runs, so a new case is usually a new row. The helpers keep state for the whole
 * process: names fetched once, the drive table, the statvfs hook and a running file search. A test
 * that changes such state, the environment or the current directory has to put it back, through a
 * fixture, a scoped object or a closing call with null, or later tests would see it. Small input
 * files are written into temporary folders, while prepared libraries are found through QS_LIB_DIR.
 * Message output is captured and compared as text.
 */
#include "core/os_helpers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "core/os_helpers_testing.h"
#include "platform/plat_drives.h"
#include "platform/plat_identity.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// Precondition: QS_LIB_DIR is set, as a std::string cannot be built from a null pointer. The
// variable is read at each call, so a test that redirects it must take its paths first.
std::string lib_dir() { return std::getenv("QS_LIB_DIR"); }

// What a message function does: count the conversions and look for wide arguments, then
// format from the same argument list.
struct Wide {
  int count = 0;
  bool found = false;
  int rc = -1;
  std::u16string text;
};
Wide format_wide(const char* format, ...) {
  Wide w;
  va_list ap;
  va_start(ap, format);
  // The same ap goes on to u_format_wide with no va_copy in between, so this call must leave the
  // caller's list at its first argument. If it moved the list, the formatted text below would show
  // the wrong values.
  u_fmt_has_wide_arg(ap, format, &w.count, &w.found);
  // The count found above limits how many pieces are printed, so a wrong count also shows up as
  // cut text.
  w.rc = u_format_wide(ap, w.count, format, &w.text);
  va_end(ap);
  return w;
}

std::u16string swprintf16(std::size_t capacity, int* rc, const char16_t* format, ...) {
  // The '#' filling makes a missing terminator or an unwritten unit visible in the compared text.
  // A buffer of zeros would hide both.
  std::vector<char16_t> buf(capacity + 1, u'#');
  va_list ap;
  va_start(ap, format);
  *rc = u_vswprintf(buf.data(), capacity, format, ap);
  va_end(ap);
  // Takes the text up to the first terminator, so what lies behind it in the buffer is not
  // compared.
  return std::u16string(buf.data());
}

// The unit expected in front of formatted text when u_format_wide answers 0. It is the byte order
// mark U+FEFF with its two bytes swapped.
const std::u16string kMark(1, char16_t{0xFFFE});

}  // namespace

// ---- Wide text -----------------------------------------------------------------------------

TEST(WideText, ConversionsIncludeTheTerminatorAndRefuseShortBuffers) {
  // The literal is split after \x9F because the following 'e' is a hex digit and would otherwise
  // become part of the escape.
  const char* utf8 =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  char16_t wide[32];
  int n = u_narrow_to_wide(utf8, wide, 32);
  EXPECT_EQ(n, 11);  // 8 BMP characters, one surrogate pair, the terminator
  // A null buffer of size 0 asks for the size needed, terminator included.
  EXPECT_EQ(u_narrow_to_wide(utf8, nullptr, 0), 11);
  // One unit short gives 0 rather than a cut text.
  EXPECT_EQ(u_narrow_to_wide(utf8, wide, 10), 0);
  // Fills the buffer again after the refused call, so that the way back starts from a complete
  // text.
  EXPECT_EQ(u_narrow_to_wide(utf8, wide, 11), 11);
  char narrow[32];
  // The text takes 16 bytes in UTF-8 (five of one byte, two of two, one of three and one of four),
  // so 17 with the terminator.
  EXPECT_EQ(u_wide_to_narrow(wide, narrow, 32), static_cast<int>(std::strlen(utf8)) + 1);
  EXPECT_STREQ(narrow, utf8);
  EXPECT_EQ(u_wide_to_narrow(wide, narrow, 5), 0);
  EXPECT_EQ(u_wide_to_narrow(wide, nullptr, 0), static_cast<int>(std::strlen(utf8)) + 1);
}

TEST(WideText, PrependAndDropFirstMoveTheTerminatorToo) {
  // Two letters and the terminator leave exactly one free unit: the first prepend uses it and the
  // second must fail without changing the text.
  char16_t text[4] = u"ab";
  EXPECT_TRUE(u_wstr_prepend(text, 4, u'x'));
  EXPECT_EQ(std::u16string(text), u"xab");
  EXPECT_FALSE(u_wstr_prepend(text, 4, u'y'));  // no room for one more unit
  EXPECT_EQ(std::u16string(text), u"xab");
  // The answer is the length that remains: "xab" becomes "ab", so 2. An empty text stays empty and
  // gives 0.
  EXPECT_EQ(u_wstr_drop_first(text), 2u);
  EXPECT_EQ(std::u16string(text), u"ab");
  char16_t empty[1] = {0};
  EXPECT_EQ(u_wstr_drop_first(empty), 0u);
}

TEST(WideText, SwprintfFormatsEachConversionWithItsType) {
  int rc;
  EXPECT_EQ(swprintf16(64, &rc, u"%d items", 42), u"42 items");
  EXPECT_EQ(swprintf16(64, &rc, u"[%6.2f]", 3.14159), u"[  3.14]");
  // Here %s takes UTF-16 text. In %3.2s the precision first cuts "xyz" to "xy", then the width
  // pads it to three units.
  EXPECT_EQ(swprintf16(64, &rc, u"%s|%-5s|%3.2s", u"\u00fcber", u"ab", u"xyz"),
            u"\u00fcber|ab   | xy");
  // The h modifier switches %s to narrow text, which is converted from UTF-8.
  EXPECT_EQ(swprintf16(64, &rc, u"%hs", "n\xC3\xA4rrow"), u"n\u00e4rrow");
  EXPECT_EQ(swprintf16(64, &rc, u"%c%c", u'\u20ac', 'x'), u"\u20acx");
  // The length modifier decides how much of the argument counts: 300 as %hhd keeps its low byte,
  // 300 - 256 = 44, while %lld needs the full 64 bits for 2 to the power of 40.
  EXPECT_EQ(swprintf16(64, &rc, u"%lld %hhd %lx", 1LL << 40, 300, 0xABCL), u"1099511627776 44 abc");
  // Each '*' takes an int from the arguments before the value itself. 2.25 lies exactly between
  // 2.2 and 2.3 in binary and rounds to the even digit.
  EXPECT_EQ(swprintf16(64, &rc, u"%*d|%-*d|%.*f", 4, 7, 3, 8, 1, 2.25), u"   7|8  |2.2");
  EXPECT_EQ(swprintf16(64, &rc, u"%Lg %zu", 1.5L, std::size_t{9}), u"1.5 9");
  EXPECT_EQ(swprintf16(64, &rc, u"100%% %s", u"done"), u"100% done");
  // The return value counts the units written without the terminator: "100% done" has 9.
  EXPECT_EQ(rc, 9);
  // %n writes nothing and ends the formatting; so does a conversion nobody knows.
  int written = -1;
  EXPECT_EQ(swprintf16(64, &rc, u"a%nb%d", &written, 5), u"a");
  EXPECT_EQ(written, -1);
  EXPECT_EQ(swprintf16(64, &rc, u"x%ky%d", 5), u"x");
  // A result that does not fit is cut and terminated.
  EXPECT_EQ(swprintf16(4, &rc, u"%d", 123456), u"123");
  // Capacity 4 includes the terminator, which leaves room for three of the six digits. The caller
  // learns of the cut from -1, not from a length.
  EXPECT_EQ(rc, -1);
}

TEST(WideText, WideArgumentsAreFoundOnlyThroughPlainPercentS) {
  // A wide path travels in a std::string and is passed as a plain char pointer, so its type does
  // not tell it from narrow text at the call.
  std::string path = u_wide_path_make("/data/x.zfr");
  std::string empty = u_wide_path_make("");
  // The rows call format_wide while the table is built, so the loop below merely compares stored
  // results. In "star width" the '*' uses up an argument without adding to the count; if it were
  // not skipped, %s would read the 4 as a pointer. After an unknown letter the size of its
  // argument is not known, so the search for wide arguments ends there, yet the count still goes
  // on to 2.
  struct Case {
    const char* what;
    Wide got;
    int count;
    bool found;
  } cases[] = {
      {"number then wide", format_wide("%d %s", 5, path.data()), 2, true},
      {"narrow text", format_wide("%s", "/data/x.zfr"), 1, false},
      {"empty wide path", format_wide("%s", empty.data()), 1, false},
      {"flag before s", format_wide("%-10s", path.data()), 1, false},
      {"percent percent", format_wide("%%s %d", 1), 1, false},
      {"percent blank", format_wide("100% done"), 0, false},
      {"star width", format_wide("%*d %s", 3, 4, path.data()), 2, true},
      {"long and pointer", format_wide("%ld %p %s", 1L, nullptr, path.data()), 3, true},
      {"double", format_wide("%f %s", 1.5, path.data()), 2, true},
      {"unknown stops the walk", format_wide("%k %s", 1, path.data()), 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.count, c.count) << c.what;
    EXPECT_EQ(c.got.found, c.found) << c.what;
  }
}

// Output is built from pieces, a conversion with the literal text up to the next one. A dropped
// conversion such as %p or %a takes its following text with it but still uses up its argument,
// which is why %d prints 3 after %a and %F. A format without any conversion has no piece and
// leaves the mark alone.
TEST(WideText, FormatWideKeepsPathArgumentsInUtf16) {
  std::string path = u_wide_path_make(
      "/data/Gr\xC3\xBC\xC3\x9F"
      "e.zfr");
  std::string bom_text = "\xEF\xBB\xBFwide";
  std::string marked = u_wide_path_make(
      "\xEF\xBB\xBF"
      "x");
  // rc is 1 when the text already starts with U+FEFF, and then no second mark is put in front;
  // otherwise it is 0. Widths count UTF-16 units, not UTF-8 bytes: "[%5s]" pads the single unit of
  // a two-byte letter with four blanks.
  struct Case {
    const char* what;
    Wide got;
    int rc;
    std::u16string text;
  } cases[] = {
      {"literal text around a path", format_wide("open %s failed\n", path.data()), 0,
       kMark + u"open /data/Gr\u00fc\u00dfe.zfr failed\n"},
      {"no conversion", format_wide("plain text\n"), 0, kMark},
      {"mixed", format_wide("%d: %.2f %s %c%%", 7, 2.5, "abc", 'z'), 0, kMark + u"7: 2.50 abc z%"},
      {"narrow text converted", format_wide("[%5s]", "\xC3\xA4"), 0, kMark + u"[    \u00e4]"},
      {"length modifiers", format_wide("%ld|%lld|%hd|%s", 1L << 33, 5LL, 65537, path.data()), 0,
       kMark + u"8589934592|5|1|/data/Gr\u00fc\u00dfe.zfr"},
      {"star and pointer", format_wide("%*d%p tail %s", 3, 1, nullptr, "!"), 0, kMark + u"  1!"},
      {"other letters dropped", format_wide("%a x|%F|%d", 1.0, 2.0, 3), 0, kMark + u"3"},
      {"already marked text", format_wide("%s", bom_text.c_str()), 1, u"\uFEFFwide"},
      {"already marked path", format_wide("%s end", marked.data()), 1, u"\uFEFFx end"},
      {"percent n ends", format_wide("a%d%n%s", 1, nullptr, "b"), 0, kMark + u"a1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.rc, c.rc) << c.what;
    EXPECT_EQ(c.got.text, c.text) << c.what;
  }
}

TEST(WideText, FormatWidePrintsOnlyCountPieces) {
  auto format = [](int count, const char* fmt, ...) {
    std::u16string out;
    va_list ap;
    va_start(ap, fmt);
    u_format_wide(ap, count, fmt, &out);
    va_end(ap);
    return out;
  };
  // With count 1 the output ends just before the second conversion: the first piece is "a%d b",
  // including the text in front of it.
  EXPECT_EQ(format(1, "a%d b%d c", 1, 2), kMark + u"a1 b");
  // A count larger than the number of conversions ends with the format string and reads no further
  // arguments.
  EXPECT_EQ(format(5, "a%d b", 1), kMark + u"a1 b");
}

// ---- Program, computer and user ------------------------------------------------------------

class Identity : public testing::Test {
 protected:
  // A name fetched by an earlier test would otherwise be answered here, and the overrides set in
  // the test body would have no effect.
  void SetUp() override { u_os_helpers_reset_caches(); }
  void TearDown() override {
    // Both steps are needed: clearing the overrides alone would leave an overridden name in the
    // cache for whatever runs next in this process.
    plat_identity_clear_overrides();
    u_os_helpers_reset_caches();
  }
};

TEST_F(Identity, ModulePathIsTheProgramFile) {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminator, so the length n marks the end of the path.
  EXPECT_EQ(std::string(u_module_path()), std::string(exe, static_cast<std::size_t>(n)));
  plat_identity_override(PLAT_ID_PROGRAM_PATH, "/opt/Qs/Bin/Host");
  // The override is in place, but the path is already cached, so the old answer must hold until
  // the reset below. u_install_dir derives the installation folder from this path.
  EXPECT_EQ(std::string(u_module_path()), std::string(exe, static_cast<std::size_t>(n)));
  u_os_helpers_reset_caches();
  EXPECT_STREQ(u_module_path(), "/opt/Qs/Bin/Host");  // never lower-cased
}

TEST_F(Identity, ComputerNameIsCutToFifteenCharactersAndFetchedOnce) {
  plat_identity_override(PLAT_ID_COMPUTER_NAME, "LAB7-MEASUREMENT-STATION");
  char buf[32];
  ASSERT_EQ(u_get_computer_name(buf, sizeof buf), 0);
  // 5 characters up to the '-' and 10 after it make the limit of 15. u_default_cal_name relies on
  // this limit for its 16-byte buffer.
  EXPECT_STREQ(buf, "LAB7-MEASUREMEN");
  // A short buffer gets as much as fits, here four characters and the terminator, and the call
  // still succeeds.
  EXPECT_EQ(u_get_computer_name(buf, 5), 0);
  EXPECT_STREQ(buf, "LAB7");
  EXPECT_EQ(u_get_computer_name(nullptr, 0), 0);
  plat_identity_override(PLAT_ID_COMPUTER_NAME, "OTHER");
  ASSERT_EQ(u_get_computer_name(buf, sizeof buf), 0);
  // The new override is not seen because the name was fetched above, and the short copy has not
  // shortened the cached text.
  EXPECT_STREQ(buf, "LAB7-MEASUREMEN");
}

TEST_F(Identity, AFailedFetchStaysFailed) {
  // A null override makes the fetch itself fail.
  plat_identity_override(PLAT_ID_COMPUTER_NAME, nullptr);
  plat_identity_override(PLAT_ID_USER_NAME, nullptr);
  char buf[32] = "untouched";
  EXPECT_EQ(u_get_computer_name(buf, sizeof buf), 1);
  EXPECT_EQ(u_get_user_name(buf, sizeof buf), nullptr);
  // A failed call leaves the caller's buffer as it was.
  EXPECT_STREQ(buf, "untouched");
  plat_identity_override(PLAT_ID_COMPUTER_NAME, "LAB7");
  plat_identity_override(PLAT_ID_USER_NAME, "operator");
  // The failure is remembered like a name: although a fetch would now succeed, the answer stays
  // the same until the caches are reset.
  EXPECT_EQ(u_get_computer_name(buf, sizeof buf), 1);
  EXPECT_EQ(u_get_user_name(nullptr, 0), nullptr);
}

TEST_F(Identity, UserNameIsCopiedOrTheCachedTextAnswered) {
  plat_identity_override(PLAT_ID_USER_NAME, "metrology-operator-2");
  char buf[32];
  // With a buffer the answer is that buffer, which gets at most 15 characters. Without one it is
  // the cached text, which the caller must not free or change.
  EXPECT_EQ(u_get_user_name(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "metrology-opera");
  const char* cached = u_get_user_name(nullptr, 0);
  ASSERT_NE(cached, nullptr);
  EXPECT_STREQ(cached, "metrology-opera");
  EXPECT_EQ(u_get_user_name(buf, 4), buf);
  EXPECT_STREQ(buf, "met");
}

// Runs without an override, so the name depends on the account and just its length can be checked.
TEST_F(Identity, RealUserNameComesFromThePasswordDatabase) {
  const char* name = u_get_user_name(nullptr, 0);
  ASSERT_NE(name, nullptr);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_LE(std::strlen(name), 15u);
}

// ---- Registry and version records ----------------------------------------------------------

TEST(Registry, StringValuesAreReadFromTheRegistryFile) {
  TempDir dir;
  // Lines have the form key\value = type:data. Some end in CRLF and some in LF, and no '\r' may
  // reach the value. The last line has no such form and must not disturb the others.
  auto file =
      dir.write("registry.txt",
                "# simulated registry\r\n"
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorn\\Quorvent\\InstallPath = "
                "REG_SZ:C:\\Program Files\\Quorvent\r\n"
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorn\\Quorvent\\Units = REG_DWORD:12\n"
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorn\\Quorvent\\Cfg = REG_EXPAND_SZ:%X%\\cfg\n"
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorn\\Quorvent\\ = REG_SZ:default\n"
                "HKEY_CURRENT_USER\\Software\\Vorn\\Empty = REG_SZ:\n"
                "this line is not a value\n");
  ScopedEnv env("QS_REGISTRY_FILE", file.string());
  // Keys and value names match without regard to case, and an empty value name reads the key's
  // default. The install path has 25 characters, so size 26 fits and 25 fails instead of cutting.
  // A REG_DWORD is refused, a REG_EXPAND_SZ comes back with its %X% unexpanded, and an empty
  // string is a success, unlike a missing value.
  struct Case {
    u_reg_root_t root;
    const char* subkey;
    const char* value;
    std::size_t size;
    int rc;
    const char* text;
  } cases[] = {
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "InstallPath", 64, 0,
       "C:\\Program Files\\Quorvent"},
      {U_HKEY_LOCAL_MACHINE, "software\\vorn\\QUORVENT", "installpath", 64, 0,
       "C:\\Program Files\\Quorvent"},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "InstallPath", 26, 0,
       "C:\\Program Files\\Quorvent"},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "InstallPath", 25, 1, ""},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "Units", 64, 1, ""},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "Cfg", 64, 0, "%X%\\cfg"},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "", 64, 0, "default"},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn\\Quorvent", "Missing", 64, 1, ""},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn", "Quorvent", 64, 1, ""},
      {U_HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", "InstallPath", 64, 1, ""},
      {U_HKEY_CURRENT_USER, "SOFTWARE\\Vorn\\Quorvent", "InstallPath", 64, 1, ""},
      {U_HKEY_CURRENT_USER, "Software\\Vorn", "Empty", 64, 0, ""},
  };
  for (const Case& c : cases) {
    char buf[64] = "";
    EXPECT_EQ(u_reg_read_string(c.root, c.subkey, c.value, buf, c.size), c.rc)
        << c.subkey << " " << c.value << " " << c.size;
    // On failure the content of the buffer is left open, so only rc counts there.
    if (c.rc == 0) {
      EXPECT_STREQ(buf, c.text) << c.value;
    }
  }
}

TEST(Registry, WithoutTheFileEveryReadFails) {
  char buf[16];
  {
    // The inner block ends this setting before the same variable is set again below. The two reads
    // cover an unset variable and one that names a file that does not exist.
    ScopedEnv env("QS_REGISTRY_FILE", nullptr);
    EXPECT_EQ(u_reg_read_string(U_HKEY_LOCAL_MACHINE, "SOFTWARE", "x", buf, sizeof buf), 1);
  }
  ScopedEnv env("QS_REGISTRY_FILE", std::string("/nonexistent/registry.txt"));
  EXPECT_EQ(u_reg_read_string(U_HKEY_LOCAL_MACHINE, "SOFTWARE", "x", buf, sizeof buf), 1);
}

TEST(Version, ModuleVersionTakesTheRecordThenDllGetVersion) {
  TempDir dir;
  auto text = dir.write("notalib.so", "plain text\n");
  // A part without a value is -1: libQsTestDv.so gives three numbers, libQsTestDv64.so four. A
  // missing file and a file that is no library give -1 in all four places.
  struct Case {
    std::string file;
    std::int32_t version[4];
  } cases[] = {
      {lib_dir() + "/libQsTest.so", {1, 2, 3, 4}},
      {lib_dir() + "/libQsTestDv.so", {5, 6, 7, -1}},
      {lib_dir() + "/libQsTestDv64.so", {8, 9, 10, 11}},
      {lib_dir() + "/missing/libQsTest.so", {-1, -1, -1, -1}},
      {text.string(), {-1, -1, -1, -1}},
      {"/nonexistent/lib.so", {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    u_module_info_t m{};
    // Neither 99 nor the zeros in the other places are expected for the failing rows, so the call
    // has to write -1 itself even when it finds no version.
    m.version[0] = 99;
    u_module_version(c.file.c_str(), &m);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.version[i], c.version[i]) << c.file << " " << i;
  }
}

TEST(Version, InternalNameComesFromTheVersionRecord) {
  char buf[64] = "";
  std::string lib = lib_dir() + "/libQsTest.so";
  ASSERT_EQ(u_file_internal_name(lib.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "QsTest");
  std::string wide = u_wide_path_make(lib);
  ASSERT_EQ(u_file_internal_name(wide.data(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "QsTest");
  // "QsTest" needs 7 bytes with its terminator; size 6 fails rather than answering a cut name.
  EXPECT_EQ(u_file_internal_name(lib.c_str(), buf, 6), 1);
  std::string dv = lib_dir() + "/libQsTestDv.so";
  // This library does give a version in the test above, so having a version does not mean having
  // an internal name.
  EXPECT_EQ(u_file_internal_name(dv.c_str(), buf, sizeof buf), 1);
}

TEST(Version, ReadingALibrarysVersionRunsNothingOfIt) {
  // The library's constructor would set the variable in this process.
  ScopedEnv mark("QS_TESTLIB_MARK", nullptr);
  const std::string lib = lib_dir() + "/libQsTestMark.so";
  u_module_info_t m{};
  u_module_version(lib.c_str(), &m);
  EXPECT_EQ(m.version[0], 1);
  EXPECT_EQ(m.version[3], 4);
  char buf[64] = "";
  EXPECT_EQ(u_file_internal_name(lib.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "QsTest");
  // Checked after both calls, since either could have loaded the library and run its constructor.
  EXPECT_EQ(std::getenv("QS_TESTLIB_MARK"), nullptr);
}

// ---- Paths and drives ----------------------------------------------------------------------

TEST(Drives, LogicalDrivesListEachRootWithItsTerminator) {
  char buf[32];
  // The answer leaves out the extra terminator that closes the list: "/" and its own terminator
  // make 2, while 3 bytes are written.
  ASSERT_EQ(u_logical_drives(sizeof buf, buf), 2);
  // The length is given because the text holds zero bytes, at which an ordinary C string
  // comparison would stop.
  EXPECT_EQ(std::string(buf, 3), std::string("/\0\0", 3));
  const std::vector<std::string> table{"/", "/mnt/d/"};
  plat_drives_set_table(&table);
  ASSERT_EQ(u_logical_drives(sizeof buf, buf), 10);
  EXPECT_EQ(std::string(buf, 11), std::string("/\0/mnt/d/\0\0", 11));
  // The two roots take 2 + 8 = 10 bytes and the closing terminator one more, so 10 is too small
  // and 11 just fits.
  EXPECT_EQ(u_logical_drives(10, buf), 0);
  EXPECT_EQ(u_logical_drives(11, buf), 10);
  // Ends the override, so that later tests do not see the drives of this table.
  plat_drives_set_table(nullptr);
}

// Leading blanks and tabs are skipped. A UNC root needs both a server and a share and gets its
// final backslash even if the path has none. "c:data" has a drive but no root. The size includes
// the terminator: "\\srv\vol\" is 10 characters long, so size 10 fails.
TEST(Paths, PathRootTakesDriveUncOrSlashRoots) {
  struct Case {
    const char* path;
    std::size_t size;
    int rc;
    const char* root;
  } cases[] = {
      {"  c:\\data\\x.txt", 16, 1, "c:\\"},
      {"\\\\srv\\vol\\a", 16, 1, "\\\\srv\\vol\\"},
      {"\\\\srv\\vol", 16, 1, "\\\\srv\\vol\\"},
      {"data\\x.txt", 16, 0, ""},
      {"\\\\srv", 16, 0, ""},
      {"\\\\srv\\", 16, 0, ""},
      {"\\\\\\vol\\a", 16, 0, ""},
      {"\\\\\\srv\\vol", 16, 0, ""},
      {"c:data", 16, 0, ""},
      {"\t/home/x", 16, 1, "/"},
      {"c:\\", 4, 1, "c:\\"},
      {"c:\\", 3, 0, ""},
      {"\\\\srv\\vol\\a", 10, 0, ""},
      {"", 16, 0, ""},
  };
  for (const Case& c : cases) {
    char root[16] = "";
    EXPECT_EQ(u_path_root(c.path, root, c.size), c.rc) << c.path << " " << c.size;
    if (c.rc == 1) {
      EXPECT_STREQ(root, c.root) << c.path;
    }
  }
}

namespace {
// The hook is a plain function without a context argument, so the error it should report has to be
// passed through this global.
int g_statvfs_errno = 0;
int failing_statvfs(const char*, struct statvfs*) {
  errno = g_statvfs_errno;
  return -1;
}
}  // namespace

TEST(Drives, DriveStatusMapsVolumeErrors) {
  EXPECT_EQ(u_drive_status("/tmp/anything"), 0);
  // Without a root there is no volume to ask, which gives the same 2 as an unknown server; a drive
  // letter has its own answer.
  EXPECT_EQ(u_drive_status("relative\\path"), 2);
  EXPECT_EQ(u_drive_status("c:\\data"), 19);
  EXPECT_EQ(u_drive_status("\\\\nosuchserver\\share\\x"), 2);
  // Installed after the checks above, which need the real call. From here on every volume query
  // fails with the chosen errno.
  plat_drives_set_statvfs(failing_statvfs);
  // EIO stands for errors without an entry of their own: they fall back to 2, the answer for a
  // path that does not exist.
  struct Case {
    int err;
    int status;
  } cases[] = {{ENOENT, 2},   {ENOTDIR, 2},   {EMFILE, 23}, {EACCES, 13},
               {ENXIO, 1112}, {ENODEV, 1112}, {EIO, 2}};
  for (const Case& c : cases) {
    g_statvfs_errno = c.err;
    EXPECT_EQ(u_drive_status("/"), c.status) << c.err;
  }
  plat_drives_set_statvfs(nullptr);
}

TEST(Paths, RelativePathIsShortestFromTheCurrentDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work/sub");
  std::string root = dir.path().string();
  // The expected results are relative to this folder, so it must be current before the first call.
  InDir in(dir / "work");
  // A relative form is used if it is shorter: "/usr/x.txt" stays absolute because climbing out of
  // the temporary folder would take more characters. Backslashes in a converted path become '/',
  // while a path that is already relative keeps them. A path ending in '/' and the name ".hidden"
  // are refused with 0.
  struct Case {
    std::string path;
    int rc;
    std::string out;
  } cases[] = {
      {root + "/work/x.txt", 1, "x.txt"},
      {"x.txt", 1, "x.txt"},
      {"noext", 1, "noext"},
      {root + "/work/sub/y.dat", 1, "sub/y.dat"},
      {root + "/other/z.txt", 1, "../other/z.txt"},
      {root + "\\work\\sub\\w.txt", 1, "sub/w.txt"},
      {"data\\x.txt", 1, "data\\x.txt"},
      {"/usr/x.txt", 1, "/usr/x.txt"},
      {root + "/work/", 0, ""},
      {root + "/work/.hidden", 0, ""},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(u_relative_path(c.path.c_str(), &out), c.rc) << c.path;
    if (c.rc == 1) {
      EXPECT_EQ(out, c.out) << c.path;
    }
  }
}

TEST(Paths, MkdirTellsAnExistingFolderFromOtherFailures) {
  TempDir dir;
  std::string path = (dir / "new").string();
  EXPECT_EQ(u_mkdir(path.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(u_mkdir(path.c_str()), 17);
  // A missing parent is not created, and its failure must stay distinct from 17, which callers can
  // read as "already there".
  EXPECT_EQ(u_mkdir((dir / "missing/child").string().c_str()), -1);
  std::string wide = u_wide_path_make((dir / "w\xC3\xA4").string());
  EXPECT_EQ(u_mkdir(wide.data()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "w\xC3\xA4"));
}

// ---- Processes -----------------------------------------------------------------------------

TEST(Processes, RunCommandAnswersTheExitCode) {
  EXPECT_EQ(u_run_command("sh -c \"exit 7\"", 1), 7);
  // Leading blanks are skipped and the quoted part reaches sh as one argument.
  EXPECT_EQ(u_run_command("   sh -c \"exit 3\"", 0), 3);
  EXPECT_EQ(u_run_command("true", 2), 0);
  // A program that cannot be found gives 2, which a program that exits with 2 would give as well.
  EXPECT_EQ(u_run_command("no-such-program-qs", 1), 2);
  EXPECT_EQ(u_spawn("sh -c \"exit 5\"", 1, 1), 5);
  // With a last argument of 0 the exit code 5 is not passed on; the call answers 0 once the
  // program is started.
  EXPECT_EQ(u_spawn("sh -c \"exit 5\"", 1, 0), 0);
  EXPECT_EQ(u_spawn("no-such-program-qs", 1, 1), 2);
}

TEST(Processes, AProgramThatIsNotFoundIsNeverHandedToAShell) {
  TempDir dir;
  std::string marker = (dir / "marker").string();
  // If a shell ever read this line, it would fail on the first command and then run touch. The
  // absence of the marker file proves that none did.
  std::string command = "no-such-program-qs;touch " + marker;
  EXPECT_EQ(u_run_command(command.c_str(), 1), 2);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The 9 shows that a shell did read this line, and exit keeps it from reaching touch.
  std::string shell = "exit 9; touch " + marker;
  EXPECT_EQ(u_run_shell_command(shell.c_str(), 1), 9);
  EXPECT_EQ(u_run_shell_command(("touch " + marker).c_str(), 1), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Processes, SpawnDoesNotPassDescriptorsOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  // The child looks for the pipe's descriptor in its own table, so exit code 0 means it was
  // inherited and 1 that it was not. u_run_command passes it on, u_spawn must not.
  std::string probe = "sh -c \"test -e /proc/self/fd/" + std::to_string(fds[0]) + "\"";
  EXPECT_EQ(u_run_command(probe.c_str(), 1), 0);
  EXPECT_EQ(u_spawn(probe.c_str(), 1, 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- Loaded modules ------------------------------------------------------------------------

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline takes the newline away and adds no empty line after a final one, so the number of
  // lines can be compared with the count in the report.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string when(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "?";
  struct tm local {};
  ::localtime_r(&st.st_mtime, &local);
  char buf[64];
  // Must be the same format as in the report, in local time on a 12-hour clock, as the texts are
  // compared character by character.
  std::strftime(buf, sizeof buf, "%m/%d/%Y %I:%M %p", &local);
  return buf;
}

// The line of one library in the report: its name padded, then the columns after it.
std::string expected_tail(const std::string& file, const char* version) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  char buf[512];
  // The version is text rather than four numbers because a version of three parts is printed
  // without a fourth. The folder ends in '/', which parent_path leaves off.
  std::snprintf(buf, sizeof buf, "  %25s  %8lld  %s  %s/", version,
                static_cast<long long>(st.st_size), when(file).c_str(),
                std::filesystem::path(file).parent_path().c_str());
  return buf;
}

}  // namespace

TEST(LoadedModules, ReportListsLibrariesWithVersionsSortedByName) {
  std::string test_lib = lib_dir() + "/libQsTest.so";
  std::string dv_lib = lib_dir() + "/libQsTestDv.so";
  // Both libraries must stay open until the report is captured, or they would be missing from the
  // list.
  void* a = ::dlopen(test_lib.c_str(), RTLD_NOW);
  void* b = ::dlopen(dv_lib.c_str(), RTLD_NOW);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  MsgCapture capture;
  EXPECT_EQ(ntGetLoadedModules(), 0);
  std::string text = capture.take();
  ::dlclose(b);
  ::dlclose(a);

  ASSERT_EQ(text.substr(0, 1), "\n");
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // Drops the leading newline and one of the two at the end, so that what remains is the header
  // and one line for each library.
  std::vector<std::string> lines = lines_of(text.substr(1, text.size() - 2));
  ASSERT_GE(lines.size(), 3u);
  int listed = 0;
  char rest[128] = "";
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%d loaded DLLs %127[^\n]", &listed, rest), 2);
  EXPECT_STREQ(rest, "(file name, version, size in bytes, last modified, location):");
  // The header's count must match the lines that follow it.
  EXPECT_EQ(static_cast<std::size_t>(listed), lines.size() - 1);

  std::vector<std::string> names;
  std::size_t width = 0;
  // The name column is as wide as the longest name, so a first pass finds the width before a
  // second one can check the padding.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    names.push_back(lines[i].substr(0, lines[i].find(' ')));
    width = std::max(width, names.back().size());
  }
  bool saw_test = false, saw_dv = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& name = names[i - 1];
    std::string padded = name + std::string(width - name.size(), ' ');
    EXPECT_EQ(lines[i].substr(0, width), padded) << lines[i];
    if (name == "libQsTest.so") {
      saw_test = true;
      EXPECT_EQ(lines[i].substr(width), expected_tail(test_lib, "1.2.3.4"));
    }
    if (name == "libQsTestDv.so") {
      saw_dv = true;
      EXPECT_EQ(lines[i].substr(width), expected_tail(dv_lib, "5.6.7"));
    }
  }
  EXPECT_TRUE(saw_test);
  EXPECT_TRUE(saw_dv);
  // The order ignores case, and names that differ only in case may stand either way round.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const auto& x, const auto& y) {
    return ::strcasecmp(x.c_str(), y.c_str()) < 0;
  }));
}

TEST(LoadedModules, EachFailureEndsTheReportWithItsLine) {
  TempDir empty;
  // Taken before the loop, because the loop points QS_LIB_DIR elsewhere and lib_dir() would then
  // answer that folder.
  std::string variants = lib_dir() + "/variants";
  // The rows follow the steps of the report: loading the library, finding its two functions,
  // listing the modules, then name and file data of a module. The script variable selects which of
  // the later steps fails.
  struct Case {
    std::string dir;
    const char* script;
    std::string line;
  } cases[] = {
      {empty.path().string(), "", "ntGetLoadedModules: LoadLibrary(\"PSAPI.DLL\") failed\n"},
      {variants + "/psapi_no_enum", "",
       "ntGetLoadedModules: GetProcAddress(\"EnumProcessModules\") failed\n"},
      {variants + "/psapi_no_filename", "",
       "ntGetLoadedModules: GetProcAddress(\"GetModuleFileNameExA\") failed\n"},
      {variants + "/psapi_scripted", "enumfail", "ntGetLoadedModules: EnumProcessModules failed\n"},
      {variants + "/psapi_scripted", "one", "ntGetLoadedModules: No loaded DLLs\n"},
      {variants + "/psapi_scripted", "many", "ntGetLoadedModules: Too many loaded modules\n"},
      {variants + "/psapi_scripted", "namefail",
       "ntGetLoadedModules: GetModuleFileNameExA failed\n"},
      {variants + "/psapi_scripted", "nofile",
       "ntGetLoadedModules: _stat(\"/nonexistent/libGone.so\") failed\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv dir("QS_LIB_DIR", c.dir);
    ScopedEnv script("QS_PSAPI_SCRIPT", std::string(c.script));
    MsgCapture capture;
    // The return value is 0 even on failure, so the message is the only sign of it.
    EXPECT_EQ(ntGetLoadedModules(), 0);
    // Compares the whole captured text, so no part of a report may come before the failure line.
    EXPECT_EQ(capture.take(), c.line) << c.dir << " " << c.script;
  }
}

// ---- Directory listings --------------------------------------------------------------------

namespace {

// Reads from the current position to the end and leaves the directory open, so the caller can
// still ask for the position and has to close it.
std::vector<std::string> list_all(u_dir_t* dir) {
  std::vector<std::string> names;
  while (u_dirent_t* e = u_readdir(dir)) names.push_back(e->d_name);
  return names;
}

}  // namespace

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    // Written out of order, so that a listing in order of creation would not pass. The file inside
    // "sub" makes that folder and must not appear itself.
    dir_.write("b.txt", "b");
    dir_.write("a.txt", "a");
    dir_.write("C.DAT", "c");
    dir_.write("sub/inner.txt", "i");
  }
  TempDir dir_;
  // Upper case sorts before lower case here, so "C.DAT" comes before "a.txt", unlike in the module
  // report.
  const std::vector<std::string> all_{".", "..", "C.DAT", "a.txt", "b.txt", "sub"};
};

TEST_F(Listing, DotEntriesComeFirstThenNamesInOrder) {
  std::string base = dir_.path().string();
  // A trailing '/' or '\' must not change the listing.
  for (const std::string& path : {base, base + "/", base + "\\"}) {
    u_dir_t* dir = u_opendir(path.c_str());
    ASSERT_NE(dir, nullptr) << path;
    EXPECT_EQ(list_all(dir), all_) << path;
    // After the last entry the position equals the number of entries, the two dot entries
    // included.
    EXPECT_EQ(u_telldir(dir), 6);
    u_closedir(dir);
  }
  std::string wide = u_wide_path_make(base);
  u_dir_t* dir = u_opendir(wide.data());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(list_all(dir), all_);
  u_closedir(dir);
}

TEST_F(Listing, OnlyDirectoriesOpen) {
  EXPECT_EQ(u_opendir((dir_ / "a.txt").string().c_str()), nullptr);
  EXPECT_EQ(u_opendir((dir_ / "missing").string().c_str()), nullptr);
  EXPECT_EQ(u_opendir(""), nullptr);
  EXPECT_EQ(u_opendir(nullptr), nullptr);
}

TEST_F(Listing, SeekMovesTheCursorAndTheRunningIndex) {
  u_dir_t* dir = u_opendir(dir_.path().string().c_str());
  ASSERT_NE(dir, nullptr);
  u_seekdir(dir, 2);
  EXPECT_EQ(u_telldir(dir), 2);
  u_dirent_t* e = u_readdir(dir);
  ASSERT_NE(e, nullptr);
  // d_ino is the entry's place counted from 1, so position 2 gives 3.
  EXPECT_EQ(e->d_ino, 3);
  EXPECT_STREQ(e->d_name, "C.DAT");
  EXPECT_EQ(e->d_namlen, 5u);
  EXPECT_EQ(e->d_reclen, 5u);
  EXPECT_EQ(u_telldir(dir), 3);
  // A negative position is ignored, while one past the end stops at the end: 100 becomes 6.
  u_seekdir(dir, -1);
  EXPECT_EQ(u_telldir(dir), 3);
  u_seekdir(dir, 100);
  EXPECT_EQ(u_telldir(dir), 6);
  EXPECT_EQ(u_readdir(dir), nullptr);
  u_seekdir(dir, 0);
  EXPECT_EQ(list_all(dir), all_);
  u_closedir(dir);
}

TEST_F(Listing, FindNextMatchesWildcardsIgnoringCase) {
  std::string base = dir_.path().string();
  // The names come back without the folder of the pattern. "*.*" also matches names without a dot,
  // such as "sub", and a missing folder behaves like a search without a match.
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  } cases[] = {
      {base + "/*.txt", {"a.txt", "b.txt"}},
      {base + "\\*.TXT", {"a.txt", "b.txt"}},
      {base + "/*.*", all_},
      {base + "/c.dat", {"C.DAT"}},
      {base + "/*.none", {}},
      {base + "/missing/*.*", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The pattern starts a search and null continues it. There is no handle, so a second search
    // cannot be interleaved with this one.
    for (const char* n = u_find_next(c.pattern.c_str()); n != nullptr; n = u_find_next(nullptr)) {
      got.push_back(n);
    }
    EXPECT_EQ(got, c.names) << c.pattern;
    // A finished search stays finished when it is asked again.
    EXPECT_EQ(u_find_next(nullptr), nullptr);
  }
  // A pattern without a folder searches the current directory.
  InDir in(dir_.path());
  EXPECT_STREQ(u_find_next("b*"), "b.txt");
  EXPECT_EQ(u_find_next(nullptr), nullptr);
}
