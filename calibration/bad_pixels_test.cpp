/*
 * Checks the bad-pixel file reader, the build of a record's blocks from a file or from the
 * calibration list, the sort and the release. Files are written to temporary directories and read
 * either directly with cam_bad_file_read or through gen_cam_ped_filename, which looks below the
 * directory that ConfigDir puts in the environment. Pixels are compared as plain coordinate pairs
 * and failures by their exact message, line endings included. Where a test counts allocations with
 * CountingHooks, live() must be back to 0 at the end, so records sit in an inner scope or are
 * released before that check.
 */
#include "calibration/bad_pixels.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

using Pixels = std::vector<std::pair<int, int>>;

// Keeps the stored order, so comparing the result also checks the sorting. It expects value 0 in
// each entry as it goes, so it does not suit blocks whose entries carry other values.
Pixels pixels_of(const cam_bad_block_t& b) {
  Pixels out;
  const auto* p = static_cast<const cam_bad_pixel_t*>(b.pixels.data);
  for (int i = 0; i < b.pixels.size; ++i) {
    EXPECT_EQ(p[i].value, 0.0f);
    out.emplace_back(p[i].x, p[i].y);
  }
  return out;
}

// A configuration directory of the test's own, resolved afresh.
class ConfigDir {
 public:
  ConfigDir() : env_("QS_CONFIG_DIR", dir_.path().string()) { u_paths_reset_for_test(); }
  ~ConfigDir() { u_paths_reset_for_test(); }
  const TempDir& dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  // Must stay declared before env_: members are initialised in declaration order, and env_ takes
  // its value from dir_.path().
  TempDir dir_;
  ScopedEnv env_;
};

// A record reading its blocks from the file `camBadFile` names (none: the serial's name).
struct BpixRecord {
  sys_info_t s{};
  // cameraBpix 1 selects the file route, and the serial number makes "bpix_4711.dat" the default
  // file name.
  BpixRecord() {
    sb_set_defaults(&s);
    s.cameraBpix = 1;
    s.serialNumber = 4711;
  }
  ~BpixRecord() {
    // Releasing the blocks here lets a test check live() as soon as the record's scope has closed.
    cam_ped_free(&s);
    sb_set_defaults(&s);
  }
};

TEST(CamBadFile, TwoBlocksWithDuplicatesAndCommentsAreSortedAndUnique) {
  CountingHooks hooks;
  ConfigDir cfg;
  // The content mixes the accepted forms: a header with or without its closing bracket, a tab
  // after the opening one, a carriage return before the line feed, a comment between pixels and
  // extra tokens after a pixel. The first block lists 10 20, 5 7, 10 20 and must come out as 5 7,
  // 10 20.
  cfg.dir().write("bpix_4711.dat",
                  "# camera bad pixels\n"
                  "\n"
                  "[ 0 1 640 480 30.5 ]\n"
                  "10 20\n"
                  "  # a comment inside the block\n"
                  "5 7\r\n"
                  "10 20 extra tokens\n"
                  "[\t2 3 320 240 60\n"
                  "3 4\n"
                  "1 9\n");
  {
    BpixRecord r;
    MsgCapture msgs;
    ASSERT_EQ(gen_cam_ped_filename(&r.s), 0);
    EXPECT_EQ(msgs.text(), "");
    // An ASSERT, because the lines below index both blocks and would read outside the result if
    // fewer had been built.
    ASSERT_EQ(r.s.nCamBadBlocks, 2);
    const cam_bad_block_t& b0 = r.s.camBadBlocks[0];
    EXPECT_EQ(b0.grabMode, 0);
    EXPECT_EQ(b0.grabUnder, 1);
    EXPECT_EQ(b0.sizeX, 640);
    EXPECT_EQ(b0.sizeY, 480);
    EXPECT_EQ(b0.grabRate, 30.5f);
    EXPECT_EQ(pixels_of(b0), (Pixels{{5, 7}, {10, 20}}));
    const cam_bad_block_t& b1 = r.s.camBadBlocks[1];
    EXPECT_EQ(b1.grabMode, 2);
    EXPECT_EQ(b1.sizeX, 320);
    EXPECT_EQ(pixels_of(b1), (Pixels{{1, 9}, {3, 4}}));
  }
  EXPECT_EQ(hooks.live(), 0u);
}

struct BadFileCase {
  const char* name;
  std::string content;
  std::string message;  // after the "Error reading" line
};

TEST(CamBadFile, FaultyFilesAreRefusedWithTheLineAndNoBlocks) {
  // One character over the limit even before its line feed is counted.
  const std::string long_line(101, '1');
  std::string many_pixels = "[ 0 0 10000 10 30\n";
  for (int i = 0; i <= CAM_BAD_MAX_PIXELS; ++i) many_pixels += std::to_string(i) + " 1\n";
  std::string many_blocks;
  // The <= makes 101 blocks, one more than the array holds.
  for (int i = 0; i <= CAM_BAD_MAX_BLOCKS; ++i) many_blocks += "[ 0 0 10 10 30\n1 1\n";

  const BadFileCase cases[] = {
      {"error in block 2 counts every line of the file",
       "# c\n[ 0 0 640 480 30\n1 2\n\n[ 0 0 10 10 30\n3 3\n10 5\n",
       "Number out of range.\nExpected 'coord x' an integer value in the range [0,9]\n"
       "Error in line 7:\r\n  10 5\n"},
      {"line of 101 characters", "[ 0 0 640 480 30\n" + long_line + "\n2 2\n",
       "Line longer than 100 characters\r\nError in line 2\r\n"},
      {"pixel before any header", "# c\n5 5\n",
       "Missing camera information.\r\nError in line 2:\r\n  5 5\n"},
      {"header value out of range", "[ 11 0 640 480 30\n",
       "Number out of range.\nExpected 'grab mode' an integer value in the range [0,10]\n"
       "Error in line 1:\r\n  [ 11 0 640 480 30\n"},
      {"missing grab rate", "[ 0 0 640 480\n",
       "Missing number.\nExpected 'grab rate' a floating point value in the range [0,500]\n"
       "Error in line 1:\r\n  [ 0 0 640 480\n"},
      {"y equal to size y", "[ 0 0 640 480 30\n1 480\n",
       "Number out of range.\nExpected 'coord y' an integer value in the range [0,479]\n"
       "Error in line 2:\r\n  1 480\n"},
      {"more pixels than a block holds", many_pixels,
       "More than 8192 pixels in one block\r\nError in line 8194:\r\n  8192 1\n"},
      {"more blocks than the array holds", many_blocks, "More than 100 blocks in the file\r\n"},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHooks hooks;
    TempDir dir;
    const std::string path = dir.write("bad.dat", c.content).string();
    std::vector<cam_bad_block_t> blocks(CAM_BAD_MAX_BLOCKS);
    // Starts at -1 so that the 0 expected below can only come from the reader.
    int count = -1;
    char text[CAM_BAD_ERR_TEXT_SIZE];
    // Each fault gives the same code, so the text is what tells the cases apart.
    EXPECT_EQ(cam_bad_file_read(path.c_str(), blocks.data(), &count, text), ERR_CB_FILE_INVALID);
    EXPECT_EQ(std::string(text), "Error reading bad pixel file \"" + path + "\"\r\n" + c.message);
    EXPECT_EQ(count, 0);
    // In the first case block 1 was already complete when block 2 failed, so this also covers the
    // release of earlier blocks' vectors.
    EXPECT_EQ(hooks.live(), 0u);
  }
}

TEST(CamBadFile, CommentsOnlyFileReadsAsNoBlocks) {
  TempDir dir;
  // The last comment has no line feed, and one line holds nothing but blanks and a tab; neither
  // may count as a fault or start a block.
  const std::string path = dir.write("c.dat", "# one\n\n   \t\n# two").string();
  std::vector<cam_bad_block_t> blocks(CAM_BAD_MAX_BLOCKS);
  int count = -1;
  char text[CAM_BAD_ERR_TEXT_SIZE];
  EXPECT_EQ(cam_bad_file_read(path.c_str(), blocks.data(), &count, text), 0);
  EXPECT_EQ(count, 0);
  EXPECT_STREQ(text, "");
}

TEST(CamBadFile, OneHundredBlocksAreAccepted) {
  CountingHooks hooks;
  TempDir dir;
  std::string content;
  // Exactly the capacity; with the 101-block case above, this pins the limit from both sides.
  for (int i = 0; i < CAM_BAD_MAX_BLOCKS; ++i) content += "[ 0 0 10 10 30\n1 1\n";
  const std::string path = dir.write("b.dat", content).string();
  std::vector<cam_bad_block_t> blocks(CAM_BAD_MAX_BLOCKS);
  int count = 0;
  char text[CAM_BAD_ERR_TEXT_SIZE];
  ASSERT_EQ(cam_bad_file_read(path.c_str(), blocks.data(), &count, text), 0);
  EXPECT_EQ(count, CAM_BAD_MAX_BLOCKS);
  // After a successful read the pixel vectors belong to the caller, who must release each counted
  // one.
  for (int i = 0; i < count; ++i) buf_vec12_free(&blocks[i].pixels);
  EXPECT_EQ(hooks.live(), 0u);
}

TEST(CamBadFile, ArgumentsAndOpenFailures) {
  std::vector<cam_bad_block_t> blocks(CAM_BAD_MAX_BLOCKS);
  int count = 0;
  char text[CAM_BAD_ERR_TEXT_SIZE];
  EXPECT_EQ(cam_bad_file_read("", blocks.data(), &count, text), ERR_INVALID_PARAM);
  EXPECT_EQ(cam_bad_file_read("x", nullptr, &count, text), ERR_INVALID_PARAM);
  // A file that cannot be opened has its own code, apart from the one for bad arguments, and a
  // message without the "Error reading" line.
  EXPECT_EQ(cam_bad_file_read("/nonexistent/bpix.dat", blocks.data(), &count, text),
            ERR_CANT_OPEN_FILE);
  EXPECT_STREQ(text, "Cannot open camera bad file \"/nonexistent/bpix.dat\"\r\n");

  cam_bad_block_t block{};
  int line = 0;
  bool at_end = false;
  EXPECT_EQ(cam_bad_file_read_block(nullptr, &block, &line, &at_end, text), ERR_INVALID_PARAM);
  EXPECT_STREQ(text, "Invalid camera bad file handle. \n");
}

TEST(GenCamPedFilename, MissingFileFailsAndReleasesTheOldBlocks) {
  CountingHooks hooks;
  ConfigDir cfg;
  cfg.dir().write("bpix_4711.dat", "[ 0 0 10 10 30\n1 1\n");
  {
    BpixRecord r;
    ASSERT_EQ(gen_cam_ped_filename(&r.s), 0);
    ASSERT_EQ(r.s.nCamBadBlocks, 1);
    // No file exists for serial 4712. The second call must not leave the first camera's pixels in
    // the record, so the failure has to end with a null array and a count of 0.
    r.s.serialNumber = 4712;
    MsgCapture msgs;
    EXPECT_EQ(gen_cam_ped_filename(&r.s), ERR_CANT_OPEN_FILE);
    EXPECT_EQ(msgs.text(), "Cannot open camera bad file \"" + cfg.path("bpix_4712.dat") + "\"\r\n");
    EXPECT_EQ(r.s.nCamBadBlocks, 0);
    EXPECT_EQ(r.s.camBadBlocks, nullptr);
  }
  EXPECT_EQ(hooks.live(), 0u);
}

TEST(GenCamPedFilename, NamedFileStaysBelowTheConfigurationDirectory) {
  ConfigDir cfg;
  std::filesystem::create_directory(cfg.dir() / "cam");
  cfg.dir().write("cam/left.dat", "[ 0 0 10 10 30\n2 2\n");
  struct Case {
    const char* name;
    err_code_t result;
    const char* message;
  };
  // A backslash works as a separator and a leading slash still means below the configuration
  // directory. The last two names climb out of it and are refused, with the name quoted as it was
  // given.
  const Case cases[] = {
      {"cam/left.dat", 0, ""},
      {"cam\\left.dat", 0, ""},
      {"/cam/left.dat", 0, ""},
      {"cam/../../outside.dat", ERR_INVALID_PARAM,
       "gen_cam_ped_filename: invalid bad pixel file name \"cam/../../outside.dat\".\n"},
      {"..\\x.dat", ERR_INVALID_PARAM,
       "gen_cam_ped_filename: invalid bad pixel file name \"..\\x.dat\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BpixRecord r;
    // No bpix_4711.dat exists in this directory, so a block can only come from the file named
    // here.
    ASSERT_EQ(sys_set_text(&r.s.camBadFile, c.name), 0);
    MsgCapture msgs;
    EXPECT_EQ(gen_cam_ped_filename(&r.s), c.result);
    EXPECT_EQ(msgs.text(), c.message);
    EXPECT_EQ(r.s.nCamBadBlocks, c.result == 0 ? 1 : 0);
  }
}

TEST(GenCamPedFilename, WithoutConfigurationDirectoryFails) {
  ScopedEnv env("QS_CONFIG_DIR", "");
  ScopedEnv install("QS_INSTALL_DIR", "");
  // Comes after both variables are replaced, so that a directory resolved for an earlier test is
  // not used.
  u_paths_reset_for_test();
  BpixRecord r;
  MsgCapture msgs;
  EXPECT_EQ(gen_cam_ped_filename(&r.s), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "gen_cam_ped_filename: invalid config directory.\n");
  u_paths_reset_for_test();
}

TEST(GenCamPedFilename, CalibrationListGivesOneSortedBlock) {
  CountingHooks hooks;
  {
    sys_info_t s{};
    sb_set_defaults(&s);
    // Unsorted and with 3,4 twice, so the single block must show both the sorting and the removal
    // of duplicates.
    s.cameraBadPixels[0] = {3, 4};
    s.cameraBadPixels[1] = {1, 2};
    s.cameraBadPixels[2] = {3, 4};
    s.measModeIndex = 2;
    s.measSubsample = 2;
    s.measSize[0] = 640;
    s.measSize[1] = 480;
    s.frameRate = 29.97;
    ASSERT_EQ(gen_cam_ped_filename(&s), 0);
    ASSERT_EQ(s.nCamBadBlocks, 1);
    const cam_bad_block_t& b = s.camBadBlocks[0];
    EXPECT_EQ(pixels_of(b), (Pixels{{1, 2}, {3, 4}}));
    EXPECT_EQ(b.grabMode, 2);
    EXPECT_EQ(b.grabUnder, 2);
    // The image size is the measured size divided by the subsampling: 640 / 2 = 320 and 480 / 2 =
    // 240.
    EXPECT_EQ(b.sizeX, 320);
    EXPECT_EQ(b.sizeY, 240);
    EXPECT_EQ(b.grabRate, 29.97f);
    // The list stays the source: the record's calibration content is not changed.
    EXPECT_EQ(s.cameraBpix, 0);

    // Without acquisition set-up there is no block size to divide down to.
    s.measSubsample = 0;
    MsgCapture msgs;
    // The record still holds the block of the first call, so this also shows that a failed rebuild
    // drops the old one.
    EXPECT_EQ(gen_cam_ped_filename(&s), ERR_INVALID_PARAM);
    EXPECT_EQ(msgs.text(), "cam_ped_from_cal: measurement subsampling is 0.\n");
    EXPECT_EQ(s.nCamBadBlocks, 0);
    EXPECT_EQ(s.camBadBlocks, nullptr);

    // An empty list builds nothing.
    sb_set_defaults(&s);
    // Success without blocks. Nothing is left to release, which is why this test needs no
    // cam_ped_free before live() is checked.
    EXPECT_EQ(gen_cam_ped_filename(&s), 0);
    EXPECT_EQ(s.nCamBadBlocks, 0);
    EXPECT_EQ(s.camBadBlocks, nullptr);
  }
  EXPECT_EQ(hooks.live(), 0u);
}

TEST(CamPedCompare, OrdersByXThenY) {
  // c has the smallest y but the largest x, so it sorts last only if x is compared first.
  const cam_bad_pixel_t a{1, 5, 0}, b{1, 6, 0}, c{2, 0, 0};
  EXPECT_EQ(cam_ped_compare(&a, &b), -1);
  EXPECT_EQ(cam_ped_compare(&b, &a), 1);
  EXPECT_EQ(cam_ped_compare(&b, &c), -1);
  EXPECT_EQ(cam_ped_compare(&c, &a), 1);
  EXPECT_EQ(cam_ped_compare(&a, &a), 0);
}

TEST(CamPedSortUnique, FirstOfEqualEntriesKeepsItsValue) {
  CountingHooks hooks;
  cam_bad_block_t block{};
  ASSERT_EQ(buf_vec12_resize(&block.pixels, 4, false), 0);
  auto* p = static_cast<cam_bad_pixel_t*>(block.pixels.data);
  // The values mark which duplicate survives, since the coordinates alone could not show it. Of 1
  // and 3 at (4,4) the 1 must stay, and of 2 and 4 at (2,2) the 2.
  p[0] = {4, 4, 1.0f};
  p[1] = {2, 2, 2.0f};
  p[2] = {4, 4, 3.0f};
  p[3] = {2, 2, 4.0f};
  ASSERT_EQ(cam_ped_sort_unique(&block, 1), 0);
  ASSERT_EQ(block.pixels.size, 2);
  // Fetched again, because the sort may have given the vector other storage than the earlier
  // pointer shows.
  p = static_cast<cam_bad_pixel_t*>(block.pixels.data);
  EXPECT_EQ(p[0].x, 2);
  EXPECT_EQ(p[0].value, 2.0f);
  EXPECT_EQ(p[1].x, 4);
  EXPECT_EQ(p[1].value, 1.0f);
  buf_vec12_free(&block.pixels);
  EXPECT_EQ(hooks.live(), 0u);
}

TEST(CamPedFree, ReleasesEveryPixelVectorAndTheArrayAndClearsTheCount) {
  CountingHooks hooks;
  sys_info_t s{};
  s.camBadBlocks =
      static_cast<cam_bad_block_t*>(u_calloc_fn(CAM_BAD_MAX_BLOCKS, sizeof(cam_bad_block_t)));
  ASSERT_NE(s.camBadBlocks, nullptr);
  for (int i = 0; i < 3; ++i) {
    // The size goes in first because buf_vec12_alloc is given nothing but the vector and takes the
    // length from it.
    s.camBadBlocks[i].pixels.size = 2 + i;
    ASSERT_EQ(buf_vec12_alloc(&s.camBadBlocks[i].pixels), 0);
  }
  s.nCamBadBlocks = 3;

  cam_ped_free(&s);
  EXPECT_EQ(s.camBadBlocks, nullptr);
  EXPECT_EQ(s.nCamBadBlocks, 0);
  EXPECT_EQ(hooks.live(), 0u);
  // Catches the release of a pointer that the hooks did not hand out.
  EXPECT_FALSE(hooks.freed_unknown_block());
}

TEST(CamPedFree, CountBeyondTheArrayIsNotFollowed) {
  CountingHooks hooks;
  sys_info_t s{};
  s.camBadBlocks =
      static_cast<cam_bad_block_t*>(u_calloc_fn(CAM_BAD_MAX_BLOCKS, sizeof(cam_bad_block_t)));
  // Far beyond the 100 slots allocated above; a release that trusted the count would read past the
  // array.
  s.nCamBadBlocks = 5000;
  cam_ped_free(&s);
  EXPECT_EQ(s.nCamBadBlocks, 0);
  EXPECT_EQ(hooks.live(), 0u);
  // A null record must be accepted and do nothing.
  cam_ped_free(nullptr);
}

}  // namespace
