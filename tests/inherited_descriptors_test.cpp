// A host may start programs through u_run_command, which passes every inheritable descriptor
// on. A file that a reader of the library has open at that moment must not be among them:
// each reader here is caught with its file open (a FIFO that it waits on, or an allocation it
// makes while reading) and a child is started then.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "calibration/bad_pixels.h"
#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "core/buffers.h"
#include "core/hooks.h"
#include "core/os_helpers.h"
#include "core/tokens.h"
#include "datafiles/grid_file.h"
#include "datafiles/zernike_file.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_file.h"
#include "motion/mc_config.h"
#include "motion/mc_coord_table.h"
#include "platform/plat_registry.h"
#include "platform/plat_settings.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// The descriptors this process has open on `path`.
std::vector<int> descriptors_on(const std::string& path) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == path) {
      fds.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

// True when a child started through u_run_command has `fd` open.
bool child_has(int fd) {
  const std::string command = "/bin/sh -c \"test -e /proc/self/fd/" + std::to_string(fd) + "\"";
  return u_run_command(command.c_str(), 0) == 0;
}

struct Probe {
  bool open_here = false;      // this process had the file open
  bool open_in_child = false;  // and a child started then had it too
};

Probe probe(const std::string& path) {
  Probe p;
  for (int fd : descriptors_on(path)) {
    p.open_here = true;
    if (child_has(fd)) p.open_in_child = true;
  }
  return p;
}

// Runs `read` on a FIFO and probes while the reader has it open and waits for bytes; then ends
// the FIFO, so the reader sees an empty file. A reader that never opens it leaves nothing to
// probe.
Probe probe_reading_fifo(const std::string& fifo, const std::function<void()>& read) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    read();
    done = true;
  });
  // The writing end opens (without waiting) once the reader has opened its end; the reader's
  // descriptor shows up when its open has returned.
  int writer = -1;
  std::vector<int> fds;
  while (!done && writer < 0) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::yield();
  }
  while (writer >= 0 && !done && (fds = descriptors_on(fifo)).size() < 2) {
    std::this_thread::yield();
  }
  Probe p;
  for (int fd : fds) {
    if (fd == writer) continue;
    p.open_here = true;
    if (child_has(fd)) p.open_in_child = true;
  }
  if (writer >= 0) ::close(writer);
  reader.join();
  return p;
}

struct Reader {
  const char* name;
  std::function<void(const std::string& path)> read;
};

TEST(InheritedDescriptors, NoChildInheritsAFileAReaderHasOpen) {
  const Reader readers[] = {
      {"ZFR file",
       [](const std::string& p) {
         dat_header_t h{};
         dat_zernike_t z{};
         dat_software_t sw{};
         dat_source_t src{};
         dat_read_zernike(p.c_str(), &h, &z, &sw, &src);
       }},
      {"GRD file",
       [](const std::string& p) {
         dat_header_t h{};
         buf_matrix_t g{};
         buf_imatrix_init(&g);
         dat_software_t sw{};
         dat_read_grid(p.c_str(), &h, &g, &sw);
         buf_imatrix_free(&g);
       }},
      {"ramp configuration",
       [](const std::string& p) {
         rr_ramp_spec_t* specs = nullptr;
         int count = 0;
         rr_read_ramp_cfg(p.c_str(), &specs, &count);
         if (specs != nullptr) u_free_fn(specs);
       }},
      {"ramp data file",
       [](const std::string& p) {
         rr_ramp_hdr_t h{};
         std::uint16_t* samples = nullptr;
         rr_read_ramp_file(p.c_str(), &h, &samples);
         if (samples != nullptr) u_free_fn(samples);
       }},
      {"VANT materials",
       [](const std::string& p) {
         vant_material_t* list = nullptr;
         vant_read_matls_file(p.c_str(), &list);
       }},
      {"bad pixels",
       [](const std::string& p) {
         static cam_bad_block_t blocks[CAM_BAD_MAX_BLOCKS];
         int count = 0;
         char text[CAM_BAD_ERR_TEXT_SIZE];
         cam_bad_file_read(p.c_str(), blocks, &count, text);
       }},
      {"coordinate pairs",
       [](const std::string& p) {
         mc_coord_table_t table{};
         mc_read_coord_file(p.c_str(), &table);
         buf_vec8_free(&table);
       }},
      {"motion configuration",
       [](const std::string& p) {
         // The reader reads the calibration file first unless the system has one.
         sys_set_text(&sysInfo[0].calFilePath, "cal.0");
         mc_config_t cfg{};
         mc_read_config_file(p.c_str(), &cfg);
         mc_cfg_release(&cfg);
         sys_free_text(&sysInfo[0].calFilePath);
       }},
      {"registry",
       [](const std::string&) {
         plat_reg_key_t key;
         plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "Software", &key);
       }},
      {"settings",
       [](const std::string& p) {
         std::string value;
         plat_settings_lookup("Section", "Key", p.c_str(), &value);
       }},
      {"echoed file", [](const std::string& p) { u_echo_file(p.c_str(), "  "); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string fifo = (dir / "input").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Set here, before the reader's thread starts, for the registry reader.
    ScopedEnv registry("QS_REGISTRY_FILE", fifo);
    MsgCapture quiet;
    const Probe p = probe_reading_fifo(fifo, [&] { r.read(fifo); });
    EXPECT_TRUE(p.open_here);
    EXPECT_FALSE(p.open_in_child);
  }
}

// The calibration file is found as a regular file only, so it is caught while the reader
// allocates its buffer with the file open.
std::string g_watched;
Probe g_probe;
u_malloc_fn_t g_malloc = nullptr;

void* probing_malloc(std::size_t size) {
  static bool probing = false;
  if (!probing && !g_probe.open_here) {
    probing = true;
    g_probe = probe(g_watched);
    probing = false;
  }
  return g_malloc(size);
}

TEST(InheritedDescriptors, NoChildInheritsTheCalibrationFileWhileItIsRead) {
  TempDir dir;
  g_watched = dir.write("cal.0", "# Vorn System Calibration File\n").string();
  g_probe = Probe{};
  char found[SB_PATH_SIZE];
  sb_stream_t* stream = nullptr;
  MsgCapture quiet;
  g_malloc = u_malloc_fn;
  u_malloc_fn = probing_malloc;
  const err_code_t err = sb_open_cal_file(g_watched.c_str(), 0, found, &stream);
  u_malloc_fn = g_malloc;
  ASSERT_EQ(err, NO_ERROR);
  sb_stream_close(&stream);
  EXPECT_TRUE(g_probe.open_here);
  EXPECT_FALSE(g_probe.open_in_child);
}

}  // namespace
