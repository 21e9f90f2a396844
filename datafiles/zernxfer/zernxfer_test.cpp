// The converter run as a process: arguments in, standard error, exit status and output out.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/msg_capture.h"

namespace {

namespace fs = std::filesystem;

struct ProcessRun {
  // Stays -1 when no process could be started. An exit code lies in 0 to 255 and a death by signal
  // gives more than 128, so -1 matches no expected status and the case fails.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program in a folder; a file-size limit above 0 makes its writes fail past it.
ProcessRun run_zernxfer(const std::vector<std::string>& args, const fs::path& cwd,
                 rlim_t file_size_limit = 0) {
  const char* bin_dir = std::getenv("QS_BIN_DIR");
  std::string program = std::string(bin_dir != nullptr ? bin_dir : ".") + "/zernxfer";
  std::vector<char*> argv;
  argv.push_back(program.data());
  // execv takes pointers to writable characters, so the arguments are copied out of the const
  // vector. The vector must not grow once data() has been taken, or the pointers in argv would
  // dangle.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  // execv finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the exit handlers and stdio buffers it inherited
  // from the test process. Its codes 126 and 127 lie outside the converter's own 0 to 5, so a
  // failed start can't pass for a converter result.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (file_size_limit > 0) {
      // By default the signal for crossing the file-size limit kills the process. An ignored
      // signal stays ignored across execv, so the converter sees a failed write and can report it.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Lowers the soft limit and keeps the hard one just read. The limit governs regular files
      // and not pipes, so the error text still arrives in full.
      limit.rlim_cur = file_size_limit;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessRun run;
  // Both pipes are watched together: draining one to its end first could block forever if the
  // child filled the other. The parent's write ends are closed by now, since an open one would
  // keep read from ever reporting the end.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents even without POLLIN, so a pipe closed with nothing left in it still
      // reaches the read below, which returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char block[4096];
      ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n > 0) {
        sinks[i]->append(block, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished slot can stay in place and fds[i] keeps
        // matching sinks[i].
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Death by signal is folded into the same number as in a shell: signal 11 gives 139, clear of
  // the converter's exit codes.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

fs::path source_dir() {
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

// Compared byte for byte with standard error, so a change of wording in print_usage must be
// repeated here.
const std::string kUsage =
    "\nUsage:  zernxfer [options] input output vector\n"
    "\tinput  = existing Code V Zernike data file\n"
    "\toutput = Super Oslo Zernike data file to create\n"
    "\tvector = vector in spreadsheet buffer to place data\n"
    "\n\tOptions:\n"
    "\t\t-f\twrites output even if file already exists\n";

// Stands alone when arguments are refused, but follows converting() when reading or writing fails,
// because the converter announces the conversion after its argument checks.
std::string unable(const std::string& in, const std::string& out) {
  return "Unable to convert \"" + in + "\" to \"" + out + "\" because...\n";
}
std::string converting(const std::string& in, const std::string& out) {
  return "Converting \"" + in + "\" to \"" + out + "\"\n";
}
std::string success(const std::string& in, const std::string& out) {
  return converting(in, out) + "Conversion from \"" + in + "\" to \"" + out + "\" successful\n";
}
// Ends without a newline, exactly as the converter prints it.
const std::string kInvalidVector =
    "\tInvalid vector\n\tVector must be in the range a - f or u - z";

// The state of out.vec after the run. kMarked means that out.vec is absent and the converted data
// is under the name beginning with the mark bytes.
enum class Output { kAbsent, kUnchanged, kConverted, kMarked };

struct ArgvCase {
  const char* name;
  std::vector<std::string> args;
  bool output_exists;  // out.vec holds "previous" before the run
  std::string err;
  int status;
  Output output;
  rlim_t file_size_limit = 0;
};

TEST(Zernxfer, ArgumentTable) {
  const std::string read_grid = converting("grid.zfr", "out.vec") +
                                "Expected line 1 to be \"! VORNZFR\"\n" +
                                unable("grid.zfr", "out.vec") +
                                "\tthere was an error reading the file \"grid.zfr\"\n"
                                "\tERR_NOT_A_DATA_FILE\n";
  const std::string read_bad = converting("bad.zfr", "out.vec") + unable("bad.zfr", "out.vec") +
                               "\tthere was an error reading the file \"bad.zfr\"\n"
                               "\tERR_CORRUPT_DATA_FILE\n";
  // A hex escape runs on through every following hex digit. It ends here because 'i' is not one; a
  // name starting with a to f would be swallowed into the escape.
  const std::string marked = "\xFF\xFEin.zfr";
  const std::string marked_out = "\xFE\xFFout.vec";
  // Rows with two faults fix the order of the checks: vector G alone gives 1, with a missing input
  // 2, with an existing output 3. "-f" with two positionals makes argc 4, which passes the first
  // count check, so it exercises the one after the loop.
  const ArgvCase cases[] = {
      {"no arguments", {}, false, kUsage, 1, Output::kAbsent},
      {"two positionals", {"in.zfr", "out.vec"}, false, kUsage, 1, Output::kAbsent},
      {"-f and two positionals", {"-f", "in.zfr", "out.vec"}, false, kUsage, 1, Output::kAbsent},
      {"unknown option first", {"-x", "in.zfr", "out.vec", "z"}, false, kUsage, 1,
       Output::kAbsent},
      {"unknown option last", {"in.zfr", "out.vec", "z", "-q"}, false, kUsage, 1,
       Output::kAbsent},
      {"a lone dash", {"-", "in.zfr", "out.vec", "z"}, false, kUsage, 1, Output::kAbsent},
      {"four positionals", {"in.zfr", "out.vec", "z", "extra"}, false, kUsage, 1,
       Output::kAbsent},
      {"input missing", {"missing.zfr", "out.vec", "z"}, false,
       unable("missing.zfr", "out.vec") + "\t\"missing.zfr\" does not exist\n", 2,
       Output::kAbsent},
      {"input a directory", {"sub", "out.vec", "z"}, false,
       unable("sub", "out.vec") + "\t\"sub\" does not exist\n", 2, Output::kAbsent},
      {"input missing before a bad vector", {"missing.zfr", "out.vec", "G"}, false,
       unable("missing.zfr", "out.vec") + "\t\"missing.zfr\" does not exist\n", 2,
       Output::kAbsent},
      {"output exists", {"in.zfr", "out.vec", "z"}, true,
       unable("in.zfr", "out.vec") + "\t\"out.vec\" already exists\n", 3, Output::kUnchanged},
      {"output exists before a bad vector", {"in.zfr", "out.vec", "G"}, true,
       unable("in.zfr", "out.vec") + "\t\"out.vec\" already exists\n", 3, Output::kUnchanged},
      {"vector G", {"in.zfr", "out.vec", "G"}, false, unable("in.zfr", "out.vec") + kInvalidVector,
       1, Output::kAbsent},
      {"vector 7", {"in.zfr", "out.vec", "7"}, false, unable("in.zfr", "out.vec") + kInvalidVector,
       1, Output::kAbsent},
      {"vector t", {"in.zfr", "out.vec", "t"}, false, unable("in.zfr", "out.vec") + kInvalidVector,
       1, Output::kAbsent},
      {"empty vector", {"in.zfr", "out.vec", ""}, false,
       unable("in.zfr", "out.vec") + kInvalidVector, 1, Output::kAbsent},
      {"vector z", {"in.zfr", "out.vec", "z"}, false, success("in.zfr", "out.vec"), 0,
       Output::kConverted},
      {"vector Z", {"in.zfr", "out.vec", "Z"}, false, success("in.zfr", "out.vec"), 0,
       Output::kConverted},
      {"only the first letter counts", {"in.zfr", "out.vec", "zebra"}, false,
       success("in.zfr", "out.vec"), 0, Output::kConverted},
      {"-f first", {"-f", "in.zfr", "out.vec", "z"}, true, success("in.zfr", "out.vec"), 0,
       Output::kConverted},
      {"-f between", {"in.zfr", "-f", "out.vec", "z"}, true, success("in.zfr", "out.vec"), 0,
       Output::kConverted},
      {"-fx last", {"in.zfr", "out.vec", "z", "-fx"}, true, success("in.zfr", "out.vec"), 0,
       Output::kConverted},
      {"output a directory", {"in.zfr", "sub", "z"}, false,
       converting("in.zfr", "sub") + unable("in.zfr", "sub") +
           "\tthere was an error writing to the file \"sub\"\n\tERR_CANT_CREATE_FILE\n",
       5, Output::kAbsent},
      {"output folder missing", {"in.zfr", "none/out.vec", "z"}, false,
       converting("in.zfr", "none/out.vec") + unable("in.zfr", "none/out.vec") +
           "\tthere was an error writing to the file \"none/out.vec\"\n"
           "\tERR_CANT_CREATE_FILE\n",
       5, Output::kAbsent},
      {"not a ZFR file", {"grid.zfr", "out.vec", "z"}, false, read_grid, 4, Output::kAbsent},
      {"bad term count", {"bad.zfr", "out.vec", "z"}, false, read_bad, 4, Output::kAbsent},
      {"write fails", {"-f", "in.zfr", "out.vec", "z"}, true,
       converting("in.zfr", "out.vec") + unable("in.zfr", "out.vec") +
           "\tthere was an error writing to the file \"out.vec\"\n\tERR_CANT_WRITE_FILE\n",
       5, Output::kUnchanged, 1000},
      {"input name beginning with the mark bytes", {marked, "out.vec", "z"}, false,
       success(marked, "out.vec"), 0, Output::kConverted},
      {"output name beginning with the mark bytes", {"in.zfr", marked_out, "z"}, false,
       success("in.zfr", marked_out), 0, Output::kMarked},
  };
  const std::string sample = read_file_bytes(source_dir() / "examples" / "sample.zfr");
  const std::string golden = read_file_bytes(source_dir() / "datafiles/testdata/sample_z.vec");
  ASSERT_FALSE(sample.empty());
  // Stops the test on a truncated golden file before any row is compared with it. The 1000-byte
  // limit of the "write fails" row must stay below this size to have an effect.
  ASSERT_EQ(golden.size(), 9681u);
  for (const auto& c : cases) {
    // A new folder for each row keeps one row's output from deciding the next row's existence
    // check.
    TempDir dir;
    dir.write("in.zfr", sample);
    // Written for every row, though one row reads it, so that the entry count at the end has a
    // fixed base.
    dir.write(marked, sample);
    dir.write("grid.zfr", "! VORNGRD\n! REQ 1 0 1 1 0\nT\nGRD 2 2 SUR WVL 1 SSZ 1\n1 2 3 4\n");
    // Declares 5 terms and supplies 5 values, so the refusal is for the count itself and not for
    // missing data.
    dir.write("bad.zfr", "! VORNZFR\n! REQ 1 0 1 1 0\nT\nZFR 5 SUR WVL 1 SSZ 1\n1 2 3 4 5\n");
    fs::create_directory(dir / "sub");
    if (c.output_exists) dir.write("out.vec", "previous");
    ProcessRun run = run_zernxfer(c.args, dir.path(), c.file_size_limit);
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    switch (c.output) {
      case Output::kAbsent:
        EXPECT_FALSE(fs::exists(dir / "out.vec")) << c.name;
        break;
      case Output::kUnchanged:
        // Also covers the failed write under -f: permission to overwrite must not cost the old
        // contents when the new ones can't be written.
        EXPECT_EQ(read_file_bytes(dir / "out.vec"), "previous") << c.name;
        break;
      case Output::kConverted:
        EXPECT_EQ(read_file_bytes(dir / "out.vec"), golden) << c.name;
        break;
      case Output::kMarked:
        // Output under the plain name would mean that the mark bytes had been dropped from the
        // path.
        EXPECT_FALSE(fs::exists(dir / "out.vec")) << c.name;
        EXPECT_EQ(read_file_bytes(dir / marked_out), golden) << c.name;
        break;
    }
    // One row names this folder as the output, and the failed attempt must not remove or replace
    // it.
    EXPECT_TRUE(fs::is_directory(dir / "sub")) << c.name;
    // No temporary file is left beside the output, whatever happened.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      (void)e;
      ++entries;
    }
    std::size_t outputs = (fs::exists(dir / "out.vec") ? 1u : 0u) +
                          (fs::exists(dir / marked_out) ? 1u : 0u);
    // The five are in.zfr, its marked copy, grid.zfr, bad.zfr and sub. A converted row therefore
    // expects 6 entries, and a leftover temporary file would make it 7.
    EXPECT_EQ(entries, 5u + outputs) << c.name;
  }
}

struct GoldenCase {
  const char* name;  // NAME.zfr is converted and compared with NAME.vec
  // Passed as typed; "Z" checks that an upper-case letter works here too. The golden file belongs
  // to this letter, so the two must change together.
  const char* vector;
};

TEST(Zernxfer, GoldenConversions) {
  const GoldenCase cases[] = {
      {"req_f3_zero", "a"},        {"req_f3_nonzero", "z"},     {"terms37", "f"},
      {"terms37_no_ratio", "u"},   {"psn_number_letters", "b"}, {"psn_letters", "c"},
      {"psn_overflow", "d"},       {"long_comment", "Z"},       {"no_src", "x"},
  };
  fs::path data = source_dir() / "datafiles" / "testdata";
  for (const auto& c : cases) {
    TempDir dir;
    // The converter runs inside the temporary folder, so the input is given with its data folder.
    // The messages repeat the argument unchanged, which is why the same string builds the expected
    // text.
    std::string input = (data / (std::string(c.name) + ".zfr")).string();
    ProcessRun run = run_zernxfer({input, "out.vec", c.vector}, dir.path());
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.err, success(input, "out.vec")) << c.name;
    std::string golden = read_file_bytes(data / (std::string(c.name) + ".vec"));
    ASSERT_EQ(golden.size(), 9681u) << c.name;
    EXPECT_EQ(read_file_bytes(dir / "out.vec"), golden) << c.name;
  }
}

}  // namespace
