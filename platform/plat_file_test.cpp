/*
 * Runs plat_read_file against a large file, a missing one and a folder, all inside a fresh
 * temporary directory.
 */
#include "platform/plat_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(PlatReadFile, ReadsAWholeFileAndTellsAMissingOneFromAFailedRead) {
  char pattern[] = "/tmp/qs-plat-file-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // With blocks of 65536 bytes this takes three full reads (196608) and one of 3392.
  const std::string big(200000, 'b');  // several reads
  {
    FILE* f = std::fopen((dir / "big").c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  // Old content shows that a read replaces the string instead of appending to it.
  std::string bytes = "stale";
  EXPECT_EQ(plat_read_file((dir / "big").string(), &bytes), PLAT_READ_OK);
  EXPECT_EQ(bytes, big);
  EXPECT_EQ(plat_read_file((dir / "missing").string(), &bytes), PLAT_READ_CANT_OPEN);
  EXPECT_EQ(bytes, "");
  // A folder opens but does not read.
  EXPECT_EQ(plat_read_file(dir.string(), &bytes), PLAT_READ_FAILED);
  EXPECT_EQ(bytes, "");
  fs::remove_all(dir);
}

}  // namespace
