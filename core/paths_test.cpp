/*
 * Checks the path, file and byte-swap functions against real temporary directories and files,
 * comparing return codes, file contents, captured messages and leftover names. Directory results
 * are remembered for the life of the process, so those cases run in a child that first forgets
 * them, then sets its environment, and hands back a text listing every mismatch. The file search
 * and calibration name cases run in the test process itself and so have to reset the same
 * remembered state around each test. Cases about denied access or failing writes also use a child,
 * because dropping privileges or lowering a file size limit would spoil the tests that follow.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/os_helpers_testing.h"
#include "core/paths_test_hooks.h"
#include "platform/plat_identity.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/in_child.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

// The directories are resolved once per process, so each case runs in a child of its own
// (EXPECT_IN_CHILD).

std::string show(const char* text) {
  // Quotes around a real value keep an empty text, shown as '', apart from a null pointer, shown
  // as (null).
  return text == nullptr ? "(null)" : "'" + std::string(text) + "'";
}

// Adds a line to the report instead of asserting, so one child can collect several mismatches and
// return them together. The report stays empty when everything matches.
void check(std::string* why, const char* label, const char* got, const char* want) {
  // A null pointer matches only another null pointer. It must not reach strcmp, and it must not
  // count as equal to an empty text.
  bool same = (got == nullptr || want == nullptr) ? got == want : std::strcmp(got, want) == 0;
  if (!same) *why += std::string(label) + ": got " + show(got) + ", want " + show(want) + "\n";
}

// A child starts from nothing resolved: no directories, no program path, no environment.
void fresh_child(const char* program_path) {
  // Call this before setting any QS_ variable, since it ends by unsetting all three. A null
  // program path stands for a program whose location is unknown, which leaves the installation
  // directory with nothing to be derived from.
  u_paths_reset_for_test();
  u_os_helpers_reset_caches();
  plat_identity_override(PLAT_ID_PROGRAM_PATH, program_path);
  ::unsetenv("QS_INSTALL_DIR");
  ::unsetenv("QS_CONFIG_DIR");
  ::unsetenv("QS_RAMPS_DIR");
}

bool is_dir(const fs::path& p) {
  // The error code overload answers false for a missing path. The throwing one could raise on an
  // unreadable path and leave a child before it returns its report.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  // Directory iteration has no defined order. Sorting lets callers compare whole lists and lets
  // the sticky folder case rely on "_log..." coming before "x.log".
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Directories ---------------------------------------------------------------------------

TEST(Directories, EnvironmentValuesAreTakenAsTheyAreAndNothingIsCreated) {
  TempDir tmp;
  std::string ramps = (tmp / "r").string();
  EXPECT_IN_CHILD([&] {
    fresh_child("/opt/qs/bin/prog");
    ::setenv("QS_INSTALL_DIR", "/i", 1);
    ::setenv("QS_CONFIG_DIR", "/c", 1);
    ::setenv("QS_RAMPS_DIR", ramps.c_str(), 1);
    MsgCapture msgs;
    std::string why;
    check(&why, "install", u_install_dir(), "/i");
    check(&why, "config", u_config_dir(), "/c");
    check(&why, "ramps", u_ramps_dir(), ramps.c_str());
    // The ramps folder is created only when its path is derived from the configuration directory.
    // A path given in QS_RAMPS_DIR is handed back even though nothing exists there.
    if (is_dir(ramps)) why += "ramps folder from the environment was created\n";
    if (!msgs.text().empty()) why += "unexpected message: " + msgs.text();
    return why;
  });
}

TEST(Directories, InstallDirectoryIsTheParentOfTheProgramsFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "app/bin");
  fs::create_directories(tmp / "app/cfg");
  std::string app = (tmp / "app").string();
  std::string program = (tmp / "app/bin/prog").string();
  EXPECT_IN_CHILD([&] {
    fresh_child(program.c_str());
    MsgCapture msgs;
    std::string why;
    check(&why, "install", u_install_dir(), app.c_str());
    // The message appears when the installation directory is worked out from the program path. The
    // previous test sets QS_INSTALL_DIR and expects silence.
    check(&why, "message", msgs.text().c_str(), ("Install directory: " + app + "\n").c_str());
    check(&why, "config", u_config_dir(), (app + "/cfg").c_str());
    check(&why, "ramps", u_ramps_dir(), (app + "/cfg/ramps").c_str());
    if (!is_dir(app + "/cfg/ramps")) why += "ramps folder was not created\n";
    // Resolving the configuration and ramps directories builds on the installation directory, so
    // this shows that using it again does not announce it again.
    check(&why, "one message only", msgs.text().c_str(),
          ("Install directory: " + app + "\n").c_str());
    return why;
  });
}

TEST(Directories, WithoutACfgFolderTheInstallDirectoryIsTheConfigDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "app/bin");
  std::string app = (tmp / "app").string();
  std::string program = (tmp / "app/bin/prog").string();
  EXPECT_IN_CHILD([&] {
    fresh_child(program.c_str());
    MsgCapture msgs;
    std::string why;
    // Asking for the configuration directory first makes it resolve the installation directory on
    // the way. No earlier call to u_install_dir is needed.
    check(&why, "config", u_config_dir(), app.c_str());
    check(&why, "ramps", u_ramps_dir(), (app + "/ramps").c_str());
    if (!is_dir(app + "/ramps")) why += "ramps folder was not created\n";
    if (is_dir(app + "/cfg")) why += "a cfg folder was created\n";
    return why;
  });
}

TEST(Directories, TheRootIsNeverCutAway) {
  struct Case {
    const char* program;
    const char* install;
  };
  // Two parts are removed: the program name, then its folder. "/opt/qs/bin/prog" becomes
  // "/opt/qs/bin" and then "/opt/qs". "/usr/prog" becomes "/usr" and then "/". "/prog" already
  // reaches "/" at the first step, and the second must leave it there instead of producing an
  // empty text.
  const Case cases[] = {
      {"/opt/qs/bin/prog", "/opt/qs"},
      {"/usr/prog", "/"},
      {"/prog", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_IN_CHILD([&] {
      fresh_child(c.program);
      MsgCapture msgs;
      std::string why;
      check(&why, "install", u_install_dir(), c.install);
      check(&why, "message", msgs.text().c_str(),
            (std::string("Install directory: ") + c.install + "\n").c_str());
      return why;
    });
  }
}

TEST(Directories, UnknownProgramPathMeansNoDirectoriesAndNoMessage) {
  EXPECT_IN_CHILD([&] {
    fresh_child(nullptr);
    MsgCapture msgs;
    std::string why;
    // The failure passes down the chain: without an installation directory there is no
    // configuration directory, and without that no ramps directory.
    check(&why, "install", u_install_dir(), nullptr);
    check(&why, "config", u_config_dir(), nullptr);
    check(&why, "ramps", u_ramps_dir(), nullptr);
    if (!msgs.text().empty()) why += "unexpected message: " + msgs.text();
    return why;
  });
}

// A variable that is set but empty differs from one that is unset: it does not fall back to the
// derived path, even though the program path and the cfg folder here would supply one.
TEST(Directories, AnEmptyVariableMeansNoneForGood) {
  TempDir tmp;
  fs::create_directories(tmp / "app/bin");
  fs::create_directories(tmp / "app/cfg");
  std::string program = (tmp / "app/bin/prog").string();
  std::string app = (tmp / "app").string();
  EXPECT_IN_CHILD([&] {
    fresh_child(program.c_str());
    ::setenv("QS_INSTALL_DIR", "", 1);
    std::string why;
    check(&why, "install", u_install_dir(), nullptr);
    check(&why, "config", u_config_dir(), nullptr);
    check(&why, "ramps", u_ramps_dir(), nullptr);
    ::setenv("QS_INSTALL_DIR", app.c_str(), 1);
    // The null answer was remembered by the first call, so a usable value set afterwards is not
    // looked at.
    check(&why, "install later", u_install_dir(), nullptr);
    return why;
  });
  EXPECT_IN_CHILD([&] {
    fresh_child(program.c_str());
    ::setenv("QS_CONFIG_DIR", "", 1);
    std::string why;
    check(&why, "install", u_install_dir(), app.c_str());
    check(&why, "config", u_config_dir(), nullptr);
    check(&why, "ramps", u_ramps_dir(), nullptr);
    // The cfg folder exists on disk, yet ramps must not be created in it, because the
    // configuration directory was answered as null.
    if (is_dir(app + "/cfg/ramps")) why += "ramps folder was created\n";
    return why;
  });
}

TEST(Directories, ChangingTheEnvironmentAfterTheFirstCallChangesNothing) {
  TempDir tmp;
  std::string first = (tmp / "one").string();
  std::string second = (tmp / "two").string();
  EXPECT_IN_CHILD([&] {
    fresh_child("/opt/qs/bin/prog");
    ::setenv("QS_CONFIG_DIR", first.c_str(), 1);
    ::setenv("QS_RAMPS_DIR", first.c_str(), 1);
    std::string why;
    const char* config = u_config_dir();
    check(&why, "config", config, first.c_str());
    check(&why, "ramps", u_ramps_dir(), first.c_str());
    ::setenv("QS_CONFIG_DIR", second.c_str(), 1);
    ::setenv("QS_RAMPS_DIR", second.c_str(), 1);
    check(&why, "config after setenv", u_config_dir(), first.c_str());
    check(&why, "ramps after setenv", u_ramps_dir(), first.c_str());
    ::unsetenv("QS_CONFIG_DIR");
    check(&why, "config after unsetenv", u_config_dir(), first.c_str());
    // Compares addresses, not texts: a pointer kept from an early call still refers to the same
    // storage after later calls.
    if (u_config_dir() != config) why += "config text moved\n";
    return why;
  });
  // A directory that failed to resolve stays failed.
  EXPECT_IN_CHILD([&] {
    fresh_child(nullptr);
    std::string why;
    check(&why, "install", u_install_dir(), nullptr);
    ::setenv("QS_INSTALL_DIR", first.c_str(), 1);
    check(&why, "install after setenv", u_install_dir(), nullptr);
    check(&why, "config", u_config_dir(), nullptr);
    return why;
  });
}

// ---- Default calibration name --------------------------------------------------------------

class DefaultCalName : public ::testing::Test {
 protected:
  void use_computer_name(const char* name) {
    // The override goes in before the caches are reset, so the next lookup has to read the new
    // name and cannot answer with one remembered from an earlier case.
    plat_identity_override(PLAT_ID_COMPUTER_NAME, name);
    u_os_helpers_reset_caches();
  }
  void TearDown() override {
    // These tests run in the shared process, so both steps are needed: clearing the override alone
    // could leave the invented name in the cache for later tests.
    plat_identity_clear_overrides();
    u_os_helpers_reset_caches();
  }
};

TEST_F(DefaultCalName, IsTheComputerNameADotAndTheDigitInOneBuffer) {
  use_computer_name("LAB7");
  const char* first = u_default_cal_name(2);
  // The first text has to be checked before the second call, which rewrites the same buffer.
  // Afterwards both pointers read "LAB7.0", and the address comparison below confirms the sharing.
  EXPECT_STREQ(first, "LAB7.2");
  const char* second = u_default_cal_name(0);
  EXPECT_STREQ(second, "LAB7.0");
  EXPECT_EQ(first, second);
}

TEST_F(DefaultCalName, LongestComputerNameFits) {
  use_computer_name("ABCDEFGHIJKLMNOPQRS");
  // Only the first 15 characters of the computer name are used. The 19 letters given here are cut
  // after 'O', and the dot and digit follow in full.
  EXPECT_STREQ(u_default_cal_name(3), "ABCDEFGHIJKLMNO.3");
}

TEST_F(DefaultCalName, WithoutAComputerNameOnlyTheDotAndDigitRemain) {
  use_computer_name(nullptr);
  EXPECT_STREQ(u_default_cal_name(1), ".1");
}

// ---- File search ---------------------------------------------------------------------------

class FindFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "work");
    fs::create_directories(tmp.path() / "cfg");
    cfg = (tmp / "cfg").string();
    env = std::make_unique<ScopedEnv>("QS_CONFIG_DIR", cfg);
    // The reset follows the change of QS_CONFIG_DIR so that the first search resolves this test's
    // cfg folder instead of one remembered from before. The current directory becomes "work",
    // which keeps the two search places apart.
    u_paths_reset_for_test();
    in_work = std::make_unique<InDir>(tmp / "work");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp. The reset comes last so that no later test is answered
    // with a directory resolved while the variable pointed into this temporary tree.
    in_work.reset();
    env.reset();
    u_paths_reset_for_test();
  }

  std::string find(const std::string& name, err_code_t want) {
    // Starts as a non-null text so that a failed search has to store null itself; an untouched
    // result would be noticed.
    const char* result = "unset";
    err_code_t rc = u_find_file(name.c_str(), &result);
    EXPECT_EQ(rc, want) << name;
    if (rc != NO_ERROR) {
      EXPECT_EQ(result, nullptr);
      return "";
    }
    // Returned as a std::string because the next search releases the text behind the pointer.
    return result == nullptr ? "(null)" : result;
  }

  TempDir tmp;
  std::string cfg;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<InDir> in_work;
};

TEST_F(FindFile, CurrentDirectoryWinsOverTheConfigurationDirectory) {
  tmp.write("work/a.cal", "here");
  tmp.write("cfg/a.cal", "there");
  // A hit in the current directory carries the "./" prefix although the caller gave none, so the
  // answer also shows which of the two places matched.
  EXPECT_EQ(find("a.cal", NO_ERROR), "./a.cal");
}

TEST_F(FindFile, ConfigurationDirectoryIsTriedSecond) {
  tmp.write("cfg/a.cal", "there");
  EXPECT_EQ(find("a.cal", NO_ERROR), cfg + "/a.cal");
  // A backslash in a name read from a file separates folders.
  tmp.write("cfg/LORR/ZoomCal.txt", "z");
  EXPECT_EQ(find("LORR\\ZoomCal.txt", NO_ERROR), cfg + "/LORR/ZoomCal.txt");
}

TEST_F(FindFile, AFolderOfThatNameDoesNotCount) {
  fs::create_directories(tmp.path() / "work/b.cal");
  tmp.write("cfg/b.cal", "there");
  EXPECT_EQ(find("b.cal", NO_ERROR), cfg + "/b.cal");
  // With folders in both places the search passes over each of them and ends as not found.
  fs::create_directories(tmp.path() / "work/c.cal");
  fs::create_directories(tmp.path() / "cfg/c.cal");
  find("c.cal", ERR_CANT_READ_FILE);
}

TEST_F(FindFile, AnAbsoluteNameNeverLooksInTheConfigurationDirectory) {
  tmp.write("cfg/d.cal", "there");
  // The file exists only in cfg at this point, so a search that wrongly went on to the
  // configuration directory would succeed and be caught.
  for (const char* name : {"./d.cal", ".\\d.cal", "/d.cal", "\\d.cal"}) {
    find(name, ERR_CANT_READ_FILE);
  }
  tmp.write("work/d.cal", "here");
  EXPECT_EQ(find("./d.cal", NO_ERROR), "./d.cal");
  // The name found is returned with forward slashes, whichever separator the caller used.
  EXPECT_EQ(find(".\\d.cal", NO_ERROR), "./d.cal");
  std::string full = (tmp / "work/d.cal").string();
  EXPECT_EQ(find(full, NO_ERROR), full);
  std::string back = full;
  std::replace(back.begin(), back.end(), '/', '\\');
  EXPECT_EQ(find(back, NO_ERROR), full);
  // A drive letter means nothing here: "C:" starts a relative name.
  tmp.write("cfg/C:d.cal", "there");
  EXPECT_EQ(find("C:d.cal", NO_ERROR), cfg + "/C:d.cal");
}

TEST_F(FindFile, MissingConfigurationDirectoryIs120AndMissingFileIs123) {
  find("nowhere.cal", ERR_CANT_READ_FILE);
  ScopedEnv none("QS_CONFIG_DIR", "");
  // The search above has already resolved the configuration directory, so the empty variable has
  // no effect until this reset.
  u_paths_reset_for_test();
  find("nowhere.cal", ERR_CANT_OPEN_FILE);
  // An absolute name needs no configuration directory.
  find("/nowhere/at/all.cal", ERR_CANT_READ_FILE);
  tmp.write("work/e.cal", "here");
  // The current directory is tried first, so a hit there succeeds without the configuration
  // directory being needed at all.
  EXPECT_EQ(find("e.cal", NO_ERROR), "./e.cal");
}

TEST_F(FindFile, WidePathNamesAreFound) {
  tmp.write("work/\xc3\xa9t\xc3\xa9.cal", "here");
  std::string wide = u_wide_path_make("\xc3\xa9t\xc3\xa9.cal");
  // The wide form is accepted as input, but the result is an ordinary UTF-8 path.
  EXPECT_EQ(find(wide, NO_ERROR), "./\xc3\xa9t\xc3\xa9.cal");
}

TEST_F(FindFile, EachSearchReleasesThePreviousResultThroughTheHooks) {
  tmp.write("work/a.cal", "here");
  CountingHooks hooks;
  const char* result = nullptr;
  ASSERT_EQ(u_find_file("a.cal", &result), NO_ERROR);
  ASSERT_EQ(u_find_file("a.cal", &result), NO_ERROR);
  // Two searches made two allocations, and the second released the first, leaving one block alive.
  // The miss that follows releases that one and allocates nothing, so the live count drops to 0
  // while the total stays at 2.
  EXPECT_EQ(hooks.live(), 1u);
  EXPECT_EQ(u_find_file("none.cal", &result), ERR_CANT_READ_FILE);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_EQ(hooks.allocations(), 2u);
  ASSERT_EQ(u_find_file("a.cal", &result), NO_ERROR);
  // Rejected arguments also clear the result and let go of the earlier text: one block is alive
  // before these calls and none after them.
  EXPECT_EQ(u_find_file(nullptr, &result), ERR_BAD_PARAM);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(u_find_file("", &result), ERR_BAD_PARAM);
  EXPECT_EQ(u_find_file("a.cal", nullptr), ERR_BAD_PARAM);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

void* no_memory(std::size_t) { return nullptr; }

TEST_F(FindFile, NoMemoryForTheResultIs320) {
  tmp.write("work/a.cal", "here");
  u_malloc_fn_t saved = u_malloc_fn;
  u_malloc_fn = no_memory;
  const char* result = "unset";
  err_code_t rc = u_find_file("a.cal", &result);
  // Restored straight after the call, before any check, so that nothing else runs with an
  // allocator that only fails.
  u_malloc_fn = saved;
  EXPECT_EQ(rc, ERR_NO_MEM);
  EXPECT_EQ(result, nullptr);
}

// ---- File copy -----------------------------------------------------------------------------

TEST(CopyFile, ReplacesTheTargetWithTheSourceAndItsPermissions) {
  TempDir tmp;
  // The explicit length of 11 (3 + 1 + 7) keeps the zero byte and what follows it; without it the
  // text would end at "new". The old target is longer than the source, so a copy that overwrote
  // without shortening would leave a visible tail.
  fs::path from = tmp.write("from.txt", std::string("new\0content", 11));
  fs::path to = tmp.write("to.txt", "old content that is longer");
  ::chmod(from.c_str(), 0640);
  MsgCapture msgs;
  ASSERT_EQ(u_copy_file(from.c_str(), to.c_str()), NO_ERROR);
  EXPECT_EQ(read_file_bytes(to), std::string("new\0content", 11));
  EXPECT_EQ(fs::status(to).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The listing proves that no temporary file stays behind after a successful copy.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"from.txt", "to.txt"}));
  EXPECT_EQ(msgs.text(), "");
}

TEST(CopyFile, CreatesAMissingTargetAndTakesWidePaths) {
  TempDir tmp;
  fs::path from = tmp.write("from.txt", "abc");
  std::string wide_from = u_wide_path_make(from.string());
  std::string wide_to = u_wide_path_make((tmp / "\xc3\xa9.txt").string());
  ASSERT_EQ(u_copy_file(wide_from.data(), wide_to.data()), NO_ERROR);
  EXPECT_EQ(read_file_bytes(tmp / "\xc3\xa9.txt"), "abc");
}

TEST(CopyFile, AFailedCopyLeavesTheTargetAsItWas) {
  struct Case {
    const char* what;
    std::string from;  // below the temporary directory
    std::string to;
    const char* message;
  };
  const Case cases[] = {
      {"missing source", "missing.txt", "to.txt", "u_copy_file failed: win_err = 2\n"},
      {"source is a folder", "folder", "to.txt", "u_copy_file failed: win_err = 5\n"},
      {"target is a folder", "from.txt", "folder", "u_copy_file failed: win_err = 5\n"},
      {"target folder missing", "from.txt", "nowhere/to.txt", "u_copy_file failed: win_err = 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    tmp.write("from.txt", "source");
    tmp.write("to.txt", "target");
    fs::create_directories(tmp.path() / "folder");
    MsgCapture msgs;
    EXPECT_EQ(u_copy_file((tmp / c.from).c_str(), (tmp / c.to).c_str()), ERR_CANT_WRITE_FILE);
    EXPECT_EQ(msgs.text(), c.message);
    EXPECT_EQ(read_file_bytes(tmp / "to.txt"), "target");
    // A failed copy must leave no extra file either. The target's content is checked in every row,
    // including those where the copy was aimed at another name.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "from.txt", "to.txt"}));
  }
}

// ---- Log writer ----------------------------------------------------------------------------

std::string lines_of(std::size_t length, std::size_t count) {
  // Each line is its index padded with dots to length - 1 characters plus the line end, so
  // lines_of(10, 120) is exactly 1200 bytes and line n starts at byte 10 * n. The index makes
  // lines distinct, so keeping the wrong ones shows. The index must fit in length - 1 characters,
  // or resize would cut it.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::to_string(i);
    line.resize(length - 1, '.');
    out += line + "\n";
  }
  return out;
}

TEST(LogToFile, CutsTheLogToTheWholeLinesOfItsLastKeepBytes) {
  struct Case {
    const char* what;
    std::string log;
    long max_size;
    long keep;
    std::size_t kept_from;  // first byte of the log that stays
  };
  // The cut point is size - keep, moved forward to the next line start. With 1200 bytes and keep
  // 500 that is 700: already a line start for 10-byte lines, but inside a 120-byte line, so 720 is
  // used. A log of exactly 1000 bytes is cut, one of 900 is not. A keep of 0, or one as large as
  // the log, leaves it whole. In the last row byte 750 lies in a line with no end, so no old text
  // remains.
  const Case cases[] = {
      // Short lines: counting a line end as two bytes would keep from byte 640.
      {"10-byte lines", lines_of(10, 120), 1000, 500, 700},
      {"cut inside a line", lines_of(120, 10), 1000, 500, 720},
      {"size equal to the limit", lines_of(10, 100), 1000, 500, 500},
      {"under the limit", lines_of(100, 9), 1000, 500, 0},
      {"no limit", lines_of(100, 12), 0, 500, 0},
      {"keep 0", lines_of(100, 12), 1000, 0, 0},
      {"keep not below the size", lines_of(100, 12), 1000, 1200, 0},
      {"unterminated last line", lines_of(100, 7) + std::string(500, 'x'), 1000, 450, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::path log = tmp.write("x.log", c.log);
    MsgCapture msgs;
    EXPECT_EQ(u_log_to_file(log.c_str(), "new entry\n", c.max_size, c.keep), NO_ERROR);
    // The new entry is added after the cut, so it is kept whole and does not count towards the
    // keep bytes.
    EXPECT_EQ(read_file_bytes(log), c.log.substr(c.kept_from) + "new entry\n");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"x.log"});
    EXPECT_EQ(msgs.text(), "");
  }
}

TEST(LogToFile, CreatesAMissingLogAndKeepsTheLogsPermissionsWhenCut) {
  TempDir tmp;
  fs::path log = tmp / "new.log";
  ASSERT_EQ(u_log_to_file(log.c_str(), "one\n", 100, 50), NO_ERROR);
  ASSERT_EQ(u_log_to_file(log.c_str(), "two", 100, 50), NO_ERROR);
  EXPECT_EQ(read_file_bytes(log), "one\ntwo");

  fs::path big = tmp.write("big.log", lines_of(10, 20));
  ::chmod(big.c_str(), 0640);
  // A null text adds nothing, but the cut still happens: 200 bytes exceed the limit of 100, and
  // the last 50 start at byte 150, which begins a line.
  ASSERT_EQ(u_log_to_file(big.c_str(), nullptr, 100, 50), NO_ERROR);
  EXPECT_EQ(read_file_bytes(big), lines_of(10, 20).substr(150));
  EXPECT_EQ(fs::status(big).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  std::string wide = u_wide_path_make((tmp / "w\xc3\xa9.log").string());
  ASSERT_EQ(u_log_to_file(wide.data(), "wide\n", 0, 0), NO_ERROR);
  EXPECT_EQ(read_file_bytes(tmp / "w\xc3\xa9.log"), "wide\n");
}

TEST(LogToFile, ALogThatCannotBeOpenedIsReportedAndLeftAlone) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a.log");
  std::string folder_log = (tmp / "a.log").string();
  std::string missing = (tmp / "nowhere/b.log").string();
  // One path exists but is a folder, the other lies in a folder that does not exist. Both give the
  // same code and message, and the missing folder must not be created.
  for (const std::string& path : {folder_log, missing}) {
    MsgCapture msgs;
    EXPECT_EQ(u_log_to_file(path.c_str(), "text\n", 1000, 500), ERR_FILE_IO);
    EXPECT_EQ(msgs.text(), "u_log_to_file: error accessing file '" + path + "'\n");
  }
  EXPECT_TRUE(is_dir(folder_log));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(LogToFile, AnUnwritableFolderOrLogIsReportedAndNothingIsDeleted) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  fs::create_directories(tmp.path() / "locked");
  fs::create_directories(tmp.path() / "open");
  std::string locked_log = (tmp / "locked/x.log").string();
  std::string readonly_log = tmp.write("open/ro.log", "keep me\n").string();
  std::string big_log = tmp.write("locked/big.log", lines_of(10, 20)).string();
  ::chmod((tmp / "locked").c_str(), 0555);
  ::chmod((tmp / "open").c_str(), 0777);
  ::chmod(readonly_log.c_str(), 0444);
  ::chmod(big_log.c_str(), 0666);
  EXPECT_IN_CHILD([&] {
    // Root is not stopped by permission bits, so the modes set above take effect only once the
    // child has given up its privileges. The big log is writable by everyone because the child
    // need not be its owner.
    become_unprivileged();
    std::string why;
    MsgCapture msgs;
    if (u_log_to_file(locked_log.c_str(), "text\n", 1000, 500) != ERR_FILE_IO) {
      why += "log in a locked folder: wrong code\n";
    }
    check(&why, "locked folder", msgs.take().c_str(),
          ("u_log_to_file: error accessing file '" + locked_log + "'\n").c_str());
    if (fs::exists(locked_log)) why += "log in a locked folder was created\n";

    // The folder is open to everyone, so the log could be replaced by a new file. The refusal has
    // to come from the log's own read-only mode.
    if (u_log_to_file(readonly_log.c_str(), "text\n", 0, 0) != ERR_FILE_IO) {
      why += "read-only log: wrong code\n";
    }
    check(&why, "read-only log", msgs.take().c_str(),
          ("u_log_to_file: error accessing file '" + readonly_log + "'\n").c_str());
    check(&why, "read-only log content", read_file_bytes(readonly_log).c_str(), "keep me\n");

    // A writable log in a locked folder can still be appended to, but not cut.
    if (u_log_to_file(big_log.c_str(), "text\n", 100, 50) != ERR_CANT_CREATE_FILE) {
      why += "cutting in a locked folder: wrong code\n";
    }
    std::string folder = fs::path(big_log).parent_path().string();
    // The name pattern appears with its X characters still in place, because no file was created
    // to give them values.
    check(&why, "cutting in a locked folder", msgs.take().c_str(),
          ("u_log_to_file: cannot create temp file '" + folder + "/_logXXXXXX'\n").c_str());
    check(&why, "uncut log content", read_file_bytes(big_log).c_str(), lines_of(10, 20).c_str());
    // Without a size limit no temporary file is needed, so the same log in the same folder accepts
    // the entry.
    if (u_log_to_file(big_log.c_str(), "text\n", 0, 0) != NO_ERROR) why += "append failed\n";
    check(&why, "appended log", read_file_bytes(big_log).c_str(),
          (lines_of(10, 20) + "text\n").c_str());
    return why;
  });
  ::chmod((tmp / "locked").c_str(), 0755);
}

// In a sticky folder another user's log can be appended to but not replaced: the cut log
// stays in its temporary file, which the message names.
TEST(LogToFile, ALogThatCannotBeReplacedLeavesTheTemporaryFile) {
  // Only root can prepare a log that belongs to someone other than the child's user. The sticky
  // bit then lets the child create files in the folder but not rename over or delete another
  // owner's file.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a log owned by another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  fs::create_directories(tmp.path() / "shared");
  std::string folder = (tmp / "shared").string();
  std::string log = tmp.write("shared/x.log", lines_of(10, 20)).string();
  ::chmod(log.c_str(), 0666);
  ::chmod(folder.c_str(), 01777);
  EXPECT_IN_CHILD([&] {
    become_unprivileged();
    std::string why;
    MsgCapture msgs;
    if (u_log_to_file(log.c_str(), "text\n", 100, 50) != ERR_CANT_WRITE_FILE) {
      why += "wrong code\n";
    }
    std::vector<std::string> names = names_in(folder);
    // Exactly two names are expected: the log and a temporary file of "_log" plus six generated
    // characters, 10 in all.
    if (names.size() != 2 || names[0].rfind("_log", 0) != 0 || names[0].size() != 10) {
      return why + "no temporary file beside the log\n";
    }
    std::string temp = folder + "/" + names[0];
    check(&why, "message", msgs.take().c_str(),
          ("u_log_to_file: cannot copy temp file '" + temp + "' to '" + log + "'\n").c_str());
    check(&why, "log", read_file_bytes(log).c_str(), lines_of(10, 20).c_str());
    // The temporary file holds the kept lines from byte 150 and the new entry, so the text was
    // added there before the replacement was tried. The log itself shows neither the cut nor the
    // entry.
    check(&why, "temporary file", read_file_bytes(temp).c_str(),
          (lines_of(10, 20).substr(150) + "text\n").c_str());
    return why;
  });
}

// A file size limit makes writes fail part-way, as a full disk would.
TEST(WriteFailures, AreReportedAndLeaveTheTargetsAsTheyWere) {
  TempDir tmp;
  std::string big = lines_of(10, 30);
  std::string log = tmp.write("x.log", big).string();
  std::string source = tmp.write("src.bin", std::string(300, 's')).string();
  std::string target = tmp.write("dst.bin", "old").string();
  EXPECT_IN_CHILD([&] {
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return an error that the functions can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 200;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed\n");
    std::string why;
    MsgCapture msgs;
    // Cutting: the kept 250 bytes do not fit the temporary file.
    if (u_log_to_file(log.c_str(), "text\n", 250, 250) != ERR_FILE_IO) why += "cut: wrong code\n";
    std::string text = msgs.take();
    std::string start = "u_log_to_file: error writing file '" + tmp.path().string() + "/_log";
    // The generated part of the name cannot be known, so the start is compared and the rest is
    // measured: 6 characters for the name, then the closing quote and line end.
    if (text.rfind(start, 0) != 0 || text.size() != start.size() + 6 + 2) {
      why += "cut: message '" + text + "'\n";
    }
    // Appending past the limit.
    if (u_log_to_file(log.c_str(), "text\n", 0, 0) != ERR_FILE_IO) why += "append: wrong code\n";
    check(&why, "append", msgs.take().c_str(),
          ("u_log_to_file: error writing file '" + log + "'\n").c_str());
    check(&why, "log", read_file_bytes(log).c_str(), big.c_str());
    if (u_copy_file(source.c_str(), target.c_str()) != ERR_CANT_WRITE_FILE) {
      why += "copy: wrong code\n";
    }
    check(&why, "copy", msgs.take().c_str(), "u_copy_file failed: win_err = 112\n");
    check(&why, "target", read_file_bytes(target).c_str(), "old");
    return why;
  });
  // Checked after the child has ended: the temporary files of the failed cut and the failed copy
  // are both gone.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dst.bin", "src.bin", "x.log"}));
}

// ---- Byte swap -----------------------------------------------------------------------------

TEST(SwapBytes, ReversesTwoFourAndEightBytes) {
  unsigned char two[2] = {1, 2};
  unsigned char four[4] = {1, 2, 3, 4};
  unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  u_swap_bytes(two, 2);
  u_swap_bytes(four, 4);
  u_swap_bytes(eight, 8);
  EXPECT_EQ(std::vector<int>(two, two + 2), (std::vector<int>{2, 1}));
  EXPECT_EQ(std::vector<int>(four, four + 4), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(std::vector<int>(eight, eight + 8), (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
  // Swapping the bytes of a whole integer gives the same number on little-endian and big-endian
  // machines, so this check does not depend on the platform.
  std::uint32_t value = 0x11223344;
  u_swap_bytes(&value, sizeof value);
  EXPECT_EQ(value, 0x44332211u);
}

TEST(SwapBytesDeathTest, AnyOtherSizeEndsTheProcess) {
  unsigned char three[3] = {1, 2, 3};
  // EXPECT_DEATH runs the call in a process of its own and matches the pattern against its error
  // output, so the rejected size has to be named there before the process ends.
  EXPECT_DEATH(u_swap_bytes(three, 3), "u_swap_bytes: n=3\n");
}

}  // namespace
