/*
 * Checks write_vector_file by writing real files and decoding them again, beside the letter table
 * and the usage text. Fit gives a small valid input that a test bends where it needs to, and load
 * turns the bytes back into a title and 1200 doubles with decoding of its own. Later tests deal
 * with the file itself: refusals, protection, pipes, links, modes and failing writes, where
 * listing shows that no temporary file stays behind. Attempts that drop privileges or could hang
 * run in a child process, whose exit status carries the verdict.
 */
#include "datafiles/vector_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fifo_reader.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

// A valid four-term fit. req_f3 stays 0, so the aperture cells are absent unless a test sets it,
// and the coefficients 0.5, 1, 1.5 and 2 are exact in binary, so they can be compared for
// equality.
struct Fit {
  dat_header_t h{};
  dat_zernike_t z{};
  dat_source_t src{};

  Fit() {
    std::strcpy(h.com, "comment");
    std::strcpy(h.psn, "42");
    h.lat_scale = 0.5f;
    h.wavelength = 0.6328e-6f;
    z.n_terms = 4;
    for (int i = 0; i < 4; ++i) z.coef[i] = 0.5 * (i + 1);
    z.center_x = 320;
    z.center_y = -240;
    z.radius2 = 90000;
    src.width = 333;
    src.height = 251;
  }
};

struct VectorFile {
  std::string title;
  std::vector<double> d;
};

// A wrong size is reported as a failure and returns an empty d, so callers assert d.size() before
// they index into it.
VectorFile load(const std::filesystem::path& path) {
  std::string bytes = read_file_bytes(path);
  EXPECT_EQ(bytes.size(), VEC_FILE_BYTES);
  VectorFile f;
  if (bytes.size() != VEC_FILE_BYTES) return f;
  f.title = bytes.substr(0, VEC_TITLE_BYTES);
  for (std::size_t i = 0; i < VEC_VECTORS * VEC_CELLS; ++i) {
    std::uint64_t bits = 0;
    // Byte 7 is the most significant, so it goes in first and is shifted up by the seven that
    // follow.
    for (int k = 7; k >= 0; --k) {
      bits = bits << 8 | static_cast<unsigned char>(bytes[VEC_TITLE_BYTES + 8 * i + k]);
    }
    f.d.push_back(std::bit_cast<double>(bits));
  }
  return f;
}

TEST(VecVectorNumber, LettersAToFAndUToZ) {
  const std::pair<char, int> cases[] = {{'a', 0}, {'f', 5}, {'g', -1}, {'t', -1}, {'u', 6},
                                        {'z', 11}, {'A', -1}, {'7', -1}, {'\0', -1}};
  for (auto [letter, number] : cases) EXPECT_EQ(vec_vector_number(letter), number) << letter;
}

TEST(WriteVectorFile, FillsOnlyTheChosenVector) {
  TempDir dir;
  Fit fit;
  auto path = dir / "out.vec";
  ASSERT_EQ(write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'b'), NO_ERROR);
  VectorFile f = load(path);
  ASSERT_EQ(f.d.size(), 1200u);
  EXPECT_EQ(f.title, std::string("b comment") + std::string(81 - 9, '\0'));
  // The wavelength is widened from float before it is multiplied, as the writer does it; 0.6328
  // written as a double would not compare equal.
  const double expected[] = {42, 4, 0.5, static_cast<double>(0.6328e-6f) * 1e6,
                             320, -240, 90000, 1, 0.5, 1, 1.5, 2};
  for (std::size_t i = 0; i < 1200; ++i) {
    // Vector b is number 1, so its cells are 100 to 199 of the file: eight fixed cells, then the
    // four coefficients at 108 to 111.
    double want = i >= 100 && i < 112 ? expected[i - 100] : 0.0;
    EXPECT_EQ(f.d[i], want) << i;
  }
}

TEST(WriteVectorFile, ApertureCellsUseSinglePrecisionProducts) {
  TempDir dir;
  Fit fit;
  fit.h.req_f3 = 0.1f;
  auto path = dir / "out.vec";
  ASSERT_EQ(write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'z'), NO_ERROR);
  VectorFile f = load(path);
  ASSERT_EQ(f.d.size(), 1200u);
  // Vector z is number 11 and starts at cell 1100. With req_f3 set, the coefficients move from
  // cells 8 to 11 up to cells 11 to 14, and cell 15 is the first unused one.
  const double* v = &f.d[1100];
  float w = 0.1f * 333.0f;
  float h = 0.1f * 251.0f;
  EXPECT_EQ(v[8], w / 2.0);
  EXPECT_EQ(v[9], h / 2.0);
  EXPECT_NE(v[8], 0.1 * 333 / 2.0);  // a double product would differ
  EXPECT_EQ(v[10], 1000.0);
  EXPECT_EQ(v[11], 0.5);
  EXPECT_EQ(v[14], 2.0);
  EXPECT_EQ(v[15], 0.0);
  EXPECT_EQ(f.title.substr(0, 2), "z ");
}

TEST(WriteVectorFile, SerialNumberCell) {
  // The text is read by the rules of strtod: leading blanks are skipped, trailing letters are
  // ignored and text without a number gives 0. Only positive overflow is turned into 0.
  const std::pair<const char*, double> cases[] = {
      {"12abc", 12}, {"abc", 0}, {"1e999", 0}, {" 7.5", 7.5}, {"", 0}, {"-3", -3},
      {"-1e999", -HUGE_VAL},
  };
  TempDir dir;
  auto path = dir / "psn.vec";
  for (auto [psn, cell] : cases) {
    Fit fit;
    std::strcpy(fit.h.psn, psn);
    ASSERT_EQ(write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'a'), NO_ERROR);
    VectorFile f = load(path);
    ASSERT_EQ(f.d.size(), 1200u);
    EXPECT_EQ(f.d[0], cell) << psn;
  }
}

TEST(WriteVectorFile, TitleBlanksHashAndDollarAndKeeps78Characters) {
  TempDir dir;
  Fit fit;
  std::string com = "#a$b" + std::string(77, 'c');  // 81 characters
  // The 82 bytes are the 81 characters and their terminator. The title keeps 78 of them, the first
  // four and 74 of the c's; with the letter and the blank that makes 80 bytes, and one zero byte
  // ends the record.
  std::memcpy(fit.h.com, com.c_str(), 82);
  auto path = dir / "t.vec";
  ASSERT_EQ(write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'u'), NO_ERROR);
  VectorFile f = load(path);
  EXPECT_EQ(f.title, "u  a b" + std::string(74, 'c') + std::string(1, '\0'));
}

// What a folder holds, to see that no temporary file is left behind.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // A directory is iterated in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteVectorFile, BadTermCountTouchesNoFile) {
  TempDir dir;
  Fit fit;
  auto path = dir.write("old.vec", "previous");
  // 5, 10 and 38 each lie one above a valid count. Each value is tried on an existing file and on
  // a new name, to show that neither is touched.
  for (int n : {0, 5, 10, 38, -1}) {
    fit.z.n_terms = static_cast<std::int16_t>(n);
    EXPECT_EQ(write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'a'),
              ERR_PARAM_OUT_OF_RANGE) << n;
    EXPECT_EQ(write_vector_file((dir / "new.vec").c_str(), &fit.h, &fit.z, &fit.src, 'a'),
              ERR_PARAM_OUT_OF_RANGE) << n;
  }
  EXPECT_EQ(read_file_bytes(path), "previous");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"old.vec"});
}

TEST(WriteVectorFile, LetterOutsideTheVectorsIsRefused) {
  TempDir dir;
  Fit fit;
  // A capital Z is refused although z names a vector: the letter's case is not folded.
  for (char letter : {'g', 'Z', '1'}) {
    EXPECT_EQ(write_vector_file((dir / "x.vec").c_str(), &fit.h, &fit.z, &fit.src, letter),
              ERR_INVALID_PARAM);
  }
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(WriteVectorFile, CreateFailures) {
  TempDir dir;
  Fit fit;
  EXPECT_EQ(write_vector_file((dir / "no" / "x.vec").c_str(), &fit.h, &fit.z, &fit.src, 'a'),
            ERR_CANT_CREATE_FILE);
  // A folder already has the output's name; it must be refused and still be a folder afterwards.
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(write_vector_file((dir / "sub").c_str(), &fit.h, &fit.z, &fit.src, 'a'),
            ERR_CANT_CREATE_FILE);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"sub"});
}

TEST(WriteVectorFile, AWriteProtectedOutputIsNotReplaced) {
  TempDir dir;
  Fit fit;
  // The folder is open to everyone, so only the file's own protection can refuse.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  auto path = dir.write("kept.vec", "previous");
  // Renaming over a file needs write permission on its folder alone, so without a check of the
  // file's own mode the replacement would succeed here.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Root may write any file: the attempt runs in a child as an ordinary user.
  auto attempt = [&] {
    // _Exit ends the child at once, and the status tells the outcomes apart: 0 for the expected
    // refusal, 1 for another result, 2 when root's rights could not be dropped.
    if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
    err_code_t result = write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'a');
    std::_Exit(result == ERR_CANT_CREATE_FILE ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file_bytes(path), "previous");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"kept.vec"});
}

TEST(WriteVectorFile, APipeIsWrittenIntoNotReplaced) {
  TempDir dir;
  Fit fit;
  auto pipe = dir / "pipe.vec";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The reader is set up before the write, because a pipe that nobody reads is refused.
  FifoReader reader(pipe);
  ASSERT_TRUE(reader.ok());
  err_code_t result = write_vector_file(pipe.c_str(), &fit.h, &fit.z, &fit.src, 'a');
  std::string received = reader.take();
  EXPECT_EQ(result, NO_ERROR);
  // Replacing by rename would have left a regular file under this name.
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_EQ(received.size(), VEC_FILE_BYTES);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pipe.vec"});
}

TEST(WriteVectorFile, APipeWithoutAReaderIsAnErrorNotAWait) {
  TempDir dir;
  Fit fit;
  auto pipe = dir / "pipe.vec";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto attempt = [&] {
    // A writer waiting for a reader would hang the test: the alarm ends the child instead.
    ::alarm(30);
    err_code_t result = write_vector_file(pipe.c_str(), &fit.h, &fit.z, &fit.src, 'a');
    std::_Exit(result == ERR_CANT_CREATE_FILE ? 0 : 1);
  };
  // A child ended by the alarm's signal has no exit code at all, so a hang fails this check too.
  EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pipe.vec"});
}

// Lowers the file-size limit so that writes fail part way, as on a full disk.
struct FileSizeLimit {
  rlimit saved{};
  void (*saved_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. While it is
    // ignored, the write returns an error that the code under test can report.
    saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved;
    // Only the soft limit is lowered, since an ordinary process could not raise a lowered hard
    // limit again.
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  // The limit is restored before the signal handler, so no write can meet the default action while
  // the limit is still low.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
  }
};

TEST(WriteVectorFile, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  TempDir dir;
  Fit fit;
  auto path = dir.write("old.vec", "previous");
  // The limits stop the write before the first byte, inside the title, right after the title and
  // among the cells.
  for (rlim_t limit : {rlim_t{0}, rlim_t{50}, rlim_t{81}, rlim_t{5000}}) {
    err_code_t result;
    {
      // The inner scope confines the limit to this one call; the checks below run without it.
      FileSizeLimit small(limit);
      result = write_vector_file(path.c_str(), &fit.h, &fit.z, &fit.src, 'a');
    }
    EXPECT_EQ(result, ERR_CANT_WRITE_FILE) << limit;
    EXPECT_EQ(read_file_bytes(path), "previous") << limit;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"old.vec"}) << limit;
  }
}

TEST(WriteVectorFile, NewFileTakesTheUsualModeAndAReplacedOneKeepsItsOwn) {
  TempDir dir;
  Fit fit;
  // With this mask the requested mode 0666 becomes 0640. The mask belongs to the whole process, so
  // it is put back right after the call.
  mode_t old_mask = ::umask(027);
  auto fresh = dir / "fresh.vec";
  EXPECT_EQ(write_vector_file(fresh.c_str(), &fit.h, &fit.z, &fit.src, 'a'), NO_ERROR);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto kept = dir.write("kept.vec", "x");
  // 0604 differs from the 0640 of the new file, so the check below can tell a kept mode from a
  // fresh one.
  ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
  EXPECT_EQ(write_vector_file(kept.c_str(), &fit.h, &fit.z, &fit.src, 'a'), NO_ERROR);
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(VEC_FILE_BYTES));
}

TEST(WriteVectorFile, ALinkedOutputReplacesTheFileItNames) {
  TempDir dir;
  Fit fit;
  auto target = dir.write("target.vec", "old");
  // The link's text is relative, so it has to be resolved against the folder of the link and not
  // against the working directory.
  std::filesystem::create_symlink("target.vec", dir / "link.vec");
  ASSERT_EQ(write_vector_file((dir / "link.vec").c_str(), &fit.h, &fit.z, &fit.src, 'a'),
            NO_ERROR);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.vec"));
  EXPECT_EQ(read_file_bytes(target).size(), VEC_FILE_BYTES);
}

TEST(WriteVectorFile, TakesWidePaths) {
  TempDir dir;
  Fit fit;
  auto path = dir / "wide \xC3\xA9.vec";
  // The wide form is packed into a std::string and goes through the same char pointer parameter as
  // a narrow path. The name holds a character outside ASCII, and reading it back by the narrow
  // path shows that both forms reach the same file.
  std::string wide = u_wide_path_make(path.string());
  ASSERT_EQ(write_vector_file(wide.data(), &fit.h, &fit.z, &fit.src, 'a'), NO_ERROR);
  EXPECT_EQ(read_file_bytes(path).size(), VEC_FILE_BYTES);
}

TEST(PrintUsage, WritesTheUsageText) {
  StderrCapture err;
  print_usage();
  EXPECT_EQ(err.text(),
            "\nUsage:  zernxfer [options] input output vector\n"
            "\tinput  = existing Code V Zernike data file\n"
            "\toutput = Super Oslo Zernike data file to create\n"
            "\tvector = vector in spreadsheet buffer to place data\n"
            "\n\tOptions:\n"
            "\t\t-f\twrites output even if file already exists\n");
}

}  // namespace
