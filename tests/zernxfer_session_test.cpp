// The converter as a person runs it from a working folder, and the library's own reader and
// writers on the same files: what the program writes is what the library writes, a Zernike file
// the library wrote converts like the original, and a second conversion with -f replaces the
// file for the new vector.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "datafiles/dat_header.h"
#include "datafiles/vector_file.h"
#include "datafiles/zernike_file.h"
#include "tests/support/msg_capture.h"
#include "tests/support/stderr_capture.h"

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the converter in `cwd` with its output streams in files there (removed afterwards).
ProgramRun zernxfer(const std::vector<std::string>& args, const fs::path& cwd) {
  const char* bin_dir = std::getenv("QS_BIN_DIR");
  std::string program = std::string(bin_dir != nullptr ? bin_dir : ".") + "/zernxfer";
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out_file = cwd / ".stdout";
  const fs::path err_file = cwd / ".stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ProgramRun run;
  int wstatus = 0;
  if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) return run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = read_file_bytes(out_file);
  run.err = read_file_bytes(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return run;
}

fs::path source_dir() {
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

std::string success(const std::string& in, const std::string& out) {
  return "Converting \"" + in + "\" to \"" + out + "\"\nConversion from \"" + in + "\" to \"" +
         out + "\" successful\n";
}

// The vector file the library writes for a Zernike file and a vector letter.
std::string library_vector(const fs::path& zfr, const fs::path& out, char letter) {
  dat_header_t header{};
  dat_zernike_t zernike{};
  dat_software_t software{};
  dat_source_t source{};
  StderrCapture quiet;
  if (dat_read_zernike(zfr.c_str(), &header, &zernike, &software, &source) != NO_ERROR) return "";
  if (write_vector_file(out.c_str(), &header, &zernike, &source, letter) != NO_ERROR) return "";
  std::string bytes = read_file_bytes(out);
  fs::remove(out);
  return bytes;
}

// The 100 cells of vector n, as bytes.
std::string cells(const std::string& file, std::size_t n) {
  return file.substr(VEC_TITLE_BYTES + n * VEC_CELLS * 8, VEC_CELLS * 8);
}

TEST(ZernxferSession, SampleConvertsIntoOneVectorThenAnotherWithForce) {
  TempDir dir;
  fs::create_directories(dir / "examples");
  fs::copy_file(source_dir() / "examples" / "sample.zfr", dir / "examples" / "sample.zfr");
  const std::string input = "examples/sample.zfr";

  ProgramRun first = zernxfer({"-f", input, "out.vec", "z"}, dir.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, success(input, "out.vec"));
  EXPECT_EQ(first.out, "");
  const std::string z = read_file_bytes(dir / "out.vec");
  ASSERT_EQ(z.size(), VEC_FILE_BYTES);
  EXPECT_EQ(z, read_file_bytes(source_dir() / "datafiles" / "testdata" / "sample_z.vec"));
  EXPECT_EQ(z, library_vector(dir / input, dir / "lib.vec", 'z'));

  // Without -f the file that is there now is kept.
  ProgramRun refused = zernxfer({input, "out.vec", "a"}, dir.path());
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, "Unable to convert \"" + input +
                             "\" to \"out.vec\" because...\n\t\"out.vec\" already exists\n");
  EXPECT_EQ(read_file_bytes(dir / "out.vec"), z);

  // With -f the second conversion writes the whole file again, the fit now in vector a.
  ProgramRun second = zernxfer({input, "out.vec", "a", "-f"}, dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, success(input, "out.vec"));
  const std::string a = read_file_bytes(dir / "out.vec");
  ASSERT_EQ(a.size(), VEC_FILE_BYTES);
  EXPECT_EQ(a, library_vector(dir / input, dir / "lib.vec", 'a'));
  // The title names the vector, then the comment, as before.
  EXPECT_EQ(a.substr(0, 2), "a ");
  EXPECT_EQ(z.substr(0, 2), "z ");
  EXPECT_EQ(a.substr(1, VEC_TITLE_BYTES - 1), z.substr(1, VEC_TITLE_BYTES - 1));
  const std::size_t va = static_cast<std::size_t>(vec_vector_number('a'));
  const std::size_t vz = static_cast<std::size_t>(vec_vector_number('z'));
  EXPECT_EQ(cells(a, va), cells(z, vz));
  EXPECT_NE(cells(a, vz), cells(z, vz));

  // Only out.vec was made in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"examples", "out.vec"}));
}

TEST(ZernxferSession, AZernikeFileTheLibraryRewroteConvertsLikeTheOriginal) {
  TempDir dir;
  const fs::path original = source_dir() / "examples" / "sample.zfr";
  dat_header_t header{};
  dat_zernike_t zernike{};
  dat_software_t software{};
  dat_source_t source{};
  ASSERT_EQ(dat_read_zernike(original.c_str(), &header, &zernike, &software, &source), NO_ERROR);
  EXPECT_EQ(zernike.n_terms, 37);
  const fs::path copy = dir / "copy.zfr";
  ASSERT_EQ(dat_write_zernike(copy.c_str(), &header, &zernike, &software, &source), NO_ERROR);

  ProgramRun from_original = zernxfer({original.string(), "orig.vec", "c"}, dir.path());
  ProgramRun from_copy = zernxfer({"copy.zfr", "copy.vec", "c"}, dir.path());
  EXPECT_EQ(from_original.status, 0) << from_original.err;
  EXPECT_EQ(from_copy.status, 0) << from_copy.err;
  EXPECT_EQ(from_copy.err, success("copy.zfr", "copy.vec"));
  const std::string a = read_file_bytes(dir / "orig.vec");
  ASSERT_EQ(a.size(), VEC_FILE_BYTES);
  EXPECT_EQ(read_file_bytes(dir / "copy.vec"), a);

  // And the copy reads back into the same records.
  dat_header_t h2{};
  dat_zernike_t z2{};
  dat_software_t s2{};
  dat_source_t src2{};
  ASSERT_EQ(dat_read_zernike(copy.c_str(), &h2, &z2, &s2, &src2), NO_ERROR);
  EXPECT_EQ(z2.n_terms, zernike.n_terms);
  for (int i = 0; i < zernike.n_terms; ++i) EXPECT_EQ(z2.coef[i], zernike.coef[i]) << i;
  EXPECT_EQ(h2.tms, header.tms);
  EXPECT_STREQ(h2.com, header.com);
}

// A host that keeps a shorter fit writes it with the library; the converter takes each such
// file as the library's own writer would.
TEST(ZernxferSession, EveryTermCountTheLibraryWritesConvertsAsTheLibraryWouldWriteIt) {
  TempDir dir;
  const fs::path original = source_dir() / "examples" / "sample.zfr";
  dat_header_t header{};
  dat_zernike_t zernike{};
  dat_software_t software{};
  dat_source_t source{};
  ASSERT_EQ(dat_read_zernike(original.c_str(), &header, &zernike, &software, &source), NO_ERROR);
  for (int terms : {3, 4, 9, 16, 25, 36, 37}) {
    SCOPED_TRACE(terms);
    ASSERT_TRUE(dat_zernike_count_valid(terms));
    dat_zernike_t fit = zernike;
    fit.n_terms = static_cast<std::int16_t>(terms);
    for (int i = terms; i < 37; ++i) fit.coef[i] = 0;
    const std::string name = "fit" + std::to_string(terms) + ".zfr";
    ASSERT_EQ(dat_write_zernike((dir / name).c_str(), &header, &fit, &software, &source),
              NO_ERROR);
    ProgramRun run = zernxfer({name, "fit.vec", "w", "-f"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, success(name, "fit.vec"));
    const std::string vec = read_file_bytes(dir / "fit.vec");
    ASSERT_EQ(vec.size(), VEC_FILE_BYTES);
    EXPECT_EQ(vec, library_vector(dir / name, dir / "lib.vec", 'w'));
    dat_zernike_t back{};
    dat_header_t h{};
    dat_software_t sw{};
    dat_source_t src{};
    ASSERT_EQ(dat_read_zernike((dir / name).c_str(), &h, &back, &sw, &src), NO_ERROR);
    EXPECT_EQ(back.n_terms, terms);
    for (int i = 0; i < terms; ++i) EXPECT_EQ(back.coef[i], fit.coef[i]) << i;
  }
}

}  // namespace
