/*
 * Exercises name mapping, loading, binding and version lookup. The mapping tests only compare
 * strings and need no files, while the others load or read small test libraries from the folder in
 * QS_LIB_DIR, which must be set for them. ScopedEnv changes that variable for one test, and the
 * install directory override is reset by hand.
 */
#include "platform/plat_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/plat_error.h"
#include "platform/plat_version.h"
#include "tests/support/scoped_env.h"

namespace {

// Needs the variable to be set, since a std::string cannot be built from null.
std::string lib_dir() { return std::getenv("QS_LIB_DIR"); }

using sum_fn = int (*)(int, int);
using label_fn = const char* (*)();

}  // namespace

TEST(PlatLibrary, WindowsNamesMapToLibrariesInTheLibraryFolder) {
  ScopedEnv dir("QS_LIB_DIR", "/opt/qs/lib");
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"PSAPI.DLL", "/opt/qs/lib/libPSAPI.so"},
      {"QvAcq.dll", "/opt/qs/lib/libQvAcq.so"},
      {"C:\\Windows\\System32\\SEIDrv32.DLL", "/opt/qs/lib/libSEIDrv32.so"},
      {"../../evil.dll", "/opt/qs/lib/libevil.so"},
      {"plain", "/opt/qs/lib/libplain.so"},
      {"", ""},
      {"..", ""},
  };
  // Folder parts vanish whichever separator they use, so "../../evil.dll" stays inside the library
  // folder; "" and ".." leave no usable base name and map to nothing.
  for (const Case& c : cases) EXPECT_EQ(plat_library_file(c.name), c.file) << c.name;
}

TEST(PlatLibrary, WithoutLibraryFolderTheInstallDirectoryLibFolderIsUsed) {
  ScopedEnv dir("QS_LIB_DIR", nullptr);
  plat_library_set_install_dir("/opt/qs");
  EXPECT_EQ(plat_library_file("Name.dll"), "/opt/qs/lib/libName.so");
  // This would yield "relative/dir/lib", which fails the absolute-path check, so the answer is
  // empty.
  plat_library_set_install_dir("relative/dir");
  EXPECT_EQ(plat_library_file("Name.dll"), "");
  // The override is process-wide and would outlast this test.
  plat_library_set_install_dir(nullptr);
}

TEST(PlatLibrary, LoadsByAbsolutePathOnlyNeverThroughTheSearchPath) {
  // libm.so is on the loader's search path, but not in our library folder.
  plat_set_last_error(0);
  // The name maps to libm.so inside the library folder; passing a bare "libm.so" to dlopen could
  // have found the system's copy instead.
  EXPECT_EQ(plat_library_load("m.dll"), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_MOD_NOT_FOUND);
  EXPECT_NE(plat_library_error().find("libm.so"), std::string::npos);
}

TEST(PlatLibrary, BindsEveryEntryPoint) {
  plat_library_t lib = plat_library_load("QsTest.dll");
  ASSERT_NE(lib, nullptr) << plat_library_error();
  sum_fn sum = nullptr;
  label_fn label = nullptr;
  const plat_library_entry_t entries[] = {PLAT_LIBRARY_ENTRY("qs_test_sum", sum),
                                          PLAT_LIBRARY_ENTRY("qs_test_label", label)};
  // Starts with an old entry to show that binding empties the list.
  std::vector<std::string> missing{"stale"};
  ASSERT_TRUE(plat_library_bind(lib, entries, 2, &missing));
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(sum(2, 3), 5);
  EXPECT_STREQ(label(), "qs test library");
  // Done before the free, so no slot is left pointing into an unloaded library.
  plat_library_unbind(entries, 2);
  EXPECT_EQ(sum, nullptr);
  EXPECT_EQ(label, nullptr);
  plat_library_free(lib);
}

TEST(PlatLibrary, BindingIsAllOrNothingAndReportsEveryMissingName) {
  // lib_dir() is evaluated before ScopedEnv changes the variable, so the new value is the original
  // folder plus "/missing".
  ScopedEnv dir("QS_LIB_DIR", (lib_dir() + "/missing").c_str());
  plat_library_t lib = plat_library_load("QsTest.dll");
  ASSERT_NE(lib, nullptr) << plat_library_error();
  sum_fn sum = nullptr;
  label_fn label = nullptr;
  sum_fn other = nullptr;
  // The present name sits between two absent ones: the search must go on past the first miss, and
  // a slot already filled must be cleared again.
  const plat_library_entry_t entries[] = {PLAT_LIBRARY_ENTRY("qs_test_label", label),
                                          PLAT_LIBRARY_ENTRY("qs_test_sum", sum),
                                          PLAT_LIBRARY_ENTRY("qs_test_other", other)};
  std::vector<std::string> missing;
  EXPECT_FALSE(plat_library_bind(lib, entries, 3, &missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"qs_test_label", "qs_test_other"}));
  EXPECT_EQ(sum, nullptr);  // present, but cleared with the rest
  EXPECT_EQ(plat_last_error(), PLAT_ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(plat_library_symbol(lib, "qs_test_label"), nullptr);
  // A failed bind does not unload the library, so single lookups still work.
  EXPECT_NE(plat_library_symbol(lib, "qs_test_sum"), nullptr);
  plat_library_free(lib);
}

TEST(PlatVersion, RecordAndDllGetVersionAreFoundByName) {
  plat_version_record_t rec{};
  ASSERT_TRUE(plat_version_record(lib_dir() + "/libQsTest.so", &rec));
  // Version parts are packed in pairs, the first in the upper 16 bits: 1 and 2 give 65538, 3 and 4
  // give 196612.
  EXPECT_EQ(rec.file_version_ms, (1u << 16) | 2u);
  EXPECT_EQ(rec.file_version_ls, (3u << 16) | 4u);
  EXPECT_STREQ(rec.internal_name, "QsTest");
  // This library exists, as the lookup further down proves, but has no record; the next path has
  // no file at all.
  EXPECT_FALSE(plat_version_record(lib_dir() + "/libQsTestDv.so", &rec));
  EXPECT_FALSE(plat_version_record(lib_dir() + "/no-such.so", &rec));
  plat_dll_version_info_t info{};
  ASSERT_TRUE(plat_dll_get_version(lib_dir() + "/libQsTestDv.so", &info));
  EXPECT_EQ(info.major, 5u);
  EXPECT_EQ(info.version, 0u);
  EXPECT_FALSE(plat_dll_get_version(lib_dir() + "/libQsTest.so", &info));
}
