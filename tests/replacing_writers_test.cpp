// Every writer of the library that replaces a file keeps the old one when it cannot write the
// new one whole (a file-size limit hit part-way, as on a full disk) or may not replace it (a
// write-protected target), leaves no temporary file behind, and follows a link to the file it
// names, creating that file when the link dangles.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "calibration/cal_writer.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "core/buffers.h"
#include "core/paths.h"
#include "datafiles/grid_file.h"
#include "datafiles/vector_file.h"
#include "datafiles/zernike_file.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_file.h"
#include "motion/mc_coord_table.h"
#include "tests/support/in_child.h"
#include "tests/support/msg_capture.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

Names names_in(const fs::path& dir) {
  Names out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// What every target holds before a writer runs: 600 bytes, more than the size limit lets
// through and, for the log, past its cut size.
std::string old_content() {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "old line " + std::to_string(100 + i).substr(1) + "\n";
  return text;
}

constexpr rlim_t kSizeLimit = 64;

struct Writer {
  const char* name;
  std::function<err_code_t(const std::string& path)> write;
  err_code_t cut_short;  // a write that hits the size limit
  err_code_t refused;    // a write-protected target
};

// The records every writer writes from; all of them give more than kSizeLimit bytes.
class ReplacingWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_system();
    sys_info_t& s = sysInfo[0];
    ASSERT_TRUE(sys_small_lorr_for_test(&s));

    for (int i = 0; i < 3; ++i) {
      rr_ramp_spec_t e{};
      std::strcpy(e.fileName, "d10s81c25.b12345");
      e.scanLen = 10.2f + static_cast<float>(i);
      e.cameraRate = 25;
      e.scanCal = 1;
      specs.push_back(e);
    }
    ramp_hdr.nPoints = 100;
    for (int i = 0; i < 100; ++i) samples.push_back(static_cast<std::uint16_t>(i * 7));
    for (int i = 0; i < 10; ++i) pairs.push_back({static_cast<float>(i), 0.5f * i});
    coords.alloc_size = coords.size = static_cast<std::int32_t>(pairs.size());
    coords.data = pairs.data();

    std::strcpy(header.com, "replaced");
    header.lat_scale = 0.5f;
    header.wavelength = 0.6328e-6f;
    zernike.n_terms = 4;
    for (int i = 0; i < 4; ++i) zernike.coef[i] = 0.25 * (i + 1);
    source.width = 64;
    source.height = 48;
    buf_imatrix_init(&grid);
    grid.window = {0, 0, 10, 10};
    ASSERT_EQ(buf_imatrix_alloc(&grid), NO_ERROR);
    for (int i = 0; i < 100; ++i) static_cast<std::int32_t*>(grid.matrix)[i] = i * 3 - 50;
  }

  void TearDown() override {
    buf_imatrix_free(&grid);
    reset_system();
  }

  static void reset_system() {
    sys_info_t& s = sysInfo[0];
    sb_set_defaults(&s);
    dyn_wave_gen_free(&s);
    sys_free_text(&s.wmComm);
    sys_free_text(&s.calFilePath);
    s = sys_info_t{};
    sb_set_defaults(&s);
  }

  // Every writer that replaces a file. The copy's source lives in the target's folder.
  std::vector<Writer> writers() {
    return {
        {"ramp configuration",
         [this](const std::string& p) {
           return rr_write_ramp_cfg(p.c_str(), specs.data(), static_cast<int>(specs.size()));
         },
         ERR_CANT_WRITE_FILE, ERR_CANT_OPEN_FILE},
        {"ramp data file",
         [this](const std::string& p) {
           return rr_write_ramp_file(p.c_str(), &ramp_hdr, samples.data());
         },
         ERR_CANT_WRITE_FILE, ERR_CANT_CREATE_FILE},
        {"coordinate pairs",
         [this](const std::string& p) { return mc_write_coord_file(p.c_str(), &coords); },
         ERR_CANT_WRITE_FILE, ERR_CANT_OPEN_FILE},
        {"ZFR file",
         [this](const std::string& p) {
           return dat_write_zernike(p.c_str(), &header, &zernike, &software, &source);
         },
         ERR_CANT_WRITE_FILE, ERR_CANT_CREATE_FILE},
        {"GRD file",
         [this](const std::string& p) {
           return dat_write_grid(p.c_str(), &header, &grid, &software);
         },
         ERR_CANT_WRITE_FILE, ERR_CANT_CREATE_FILE},
        {"calibration file", [](const std::string& p) { return sb_writeCal(0, p.c_str()); },
         ERR_CANT_WRITE_FILE, ERR_CANT_WRITE_FILE},
        {"file copy",
         [](const std::string& p) {
           const std::string from = (fs::path(p).parent_path() / "source.bin").string();
           return u_copy_file(from.c_str(), p.c_str());
         },
         ERR_CANT_WRITE_FILE, ERR_CANT_WRITE_FILE},
        // A log that has reached its size is cut through a temporary file; an append would
        // not replace it. A write-protected log cannot even be opened to append.
        {"cut log",
         [](const std::string& p) { return u_log_to_file(p.c_str(), "new entry\n", 500, 300); },
         ERR_FILE_IO, ERR_FILE_IO},
        {"spreadsheet vectors",
         [this](const std::string& p) {
           return write_vector_file(p.c_str(), &header, &zernike, &source, 'a');
         },
         ERR_CANT_WRITE_FILE, ERR_CANT_CREATE_FILE},
    };
  }

  // A folder anybody may write, with the copy's source in it.
  static void prepare(const TempDir& dir) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path from = dir.write("source.bin", std::string(300, 's'));
    ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
  }

  // What a writer makes of a plain file holding `before` (none when null).
  static std::string reference(const Writer& w, const char* before) {
    TempDir dir;
    prepare(dir);
    const fs::path path = dir / "plain.dat";
    if (before != nullptr) dir.write("plain.dat", before);
    MsgCapture quiet;
    EXPECT_EQ(w.write(path.string()), NO_ERROR) << "reference";
    return read_file_bytes(path);
  }

  std::vector<rr_ramp_spec_t> specs;
  rr_ramp_hdr_t ramp_hdr{};
  std::vector<std::uint16_t> samples;
  std::vector<mc_coord_pair_t> pairs;
  mc_coord_table_t coords{};
  dat_header_t header{};
  dat_zernike_t zernike{};
  dat_software_t software{};
  dat_source_t source{};
  buf_matrix_t grid{};
};

TEST_F(ReplacingWriters, AWriteCutShortKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string old = old_content();
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    prepare(dir);
    const std::string target = dir.write("target.dat", old).string();
    EXPECT_IN_CHILD([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = kSizeLimit;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed\n");
      MsgCapture quiet;
      const err_code_t got = w.write(target);
      return got == w.cut_short ? std::string() : "code " + std::to_string(got) + "\n";
    });
    EXPECT_EQ(read_file_bytes(target), old);
    EXPECT_EQ(names_in(dir.path()), (Names{"source.bin", "target.dat"}));
  }
}

TEST_F(ReplacingWriters, AWriteProtectedTargetIsRefusedAndKept) {
  const std::string old = old_content();
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    prepare(dir);
    const std::string target = dir.write("target.dat", old).string();
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    // Root may write any file: the attempt runs as an ordinary user, whom the mode binds.
    EXPECT_IN_CHILD([&] {
      become_unprivileged();
      MsgCapture quiet;
      const err_code_t got = w.write(target);
      return got == w.refused ? std::string() : "code " + std::to_string(got) + "\n";
    });
    EXPECT_EQ(read_file_bytes(target), old);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(names_in(dir.path()), (Names{"source.bin", "target.dat"}));
  }
}

TEST_F(ReplacingWriters, ALinkIsFollowedToTheFileItNamesWhichADanglingLinkCreates) {
  const std::string old = old_content();
  for (const bool dangling : {true, false}) {
    for (const Writer& w : writers()) {
      SCOPED_TRACE(std::string(w.name) + (dangling ? ", dangling link" : ", link to a file"));
      const std::string expected = reference(w, dangling ? nullptr : old.c_str());
      TempDir dir;
      prepare(dir);
      if (!dangling) dir.write("named.dat", old);
      fs::create_symlink("named.dat", dir / "out");
      MsgCapture quiet;
      EXPECT_EQ(w.write((dir / "out").string()), NO_ERROR);
      EXPECT_TRUE(fs::is_symlink(dir / "out"));
      EXPECT_EQ(read_file_bytes(dir / "named.dat"), expected);
      EXPECT_EQ(names_in(dir.path()), (Names{"named.dat", "out", "source.bin"}));
    }
  }
}

}  // namespace
