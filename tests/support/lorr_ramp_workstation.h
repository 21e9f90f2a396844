// A LORR workstation with scan ramps, brought up the way a host does: a configuration folder
// and a ramps folder of its own, two ramp files and the ramp configuration that offers them,
// and acquisition start-up reading the calibration file (PIFOC 7, PZT 12345, COM1) so the
// record is ready. The board link is the test's to open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/acq_manager.h"
#include "acquisition/acq_test_fixture.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramps_testing.h"
#include "sim/libs/acq/sim_acq.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace lorr_ramps {

// A SWLI ramp of 20 um at 81 nm a frame for PIFOC 7: 400 samples rising from 20000 by 50,
// through the offset 27500 at sample 150, triggered from 50 to 350, at 4 kHz.
inline rr_ramp_hdr_t swli_header() { return rr_test_swli_header(400, 50, 350, 27500, 300); }

// A PMI ramp of 15 buckets for PZT 12345.
inline rr_ramp_hdr_t pmi_header() { return rr_test_pmi_header(200, 1200); }

// Samples rising from 20000 by 50.
inline void write_ramp(const std::string& path, const rr_ramp_hdr_t& h) {
  std::vector<std::uint16_t> s(static_cast<std::size_t>(h.nPoints));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(20000 + 50 * i);
  ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, s.data()), NO_ERROR);
}

// A host's own release of the table at shut-down.
inline void free_ramps(sys_info_t* si) {
  for (int i = 0; i < si->nRamps; ++i) u_free_fn(si->ramps[i].samples);
  u_free_fn(si->ramps);
  si->ramps = nullptr;
  si->nRamps = 0;
}

struct ForgetPathsAtEnd {
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

// The folders and settings of one workstation, put back when it goes.
struct Workstation {
  ForgetPathsAtEnd forget_paths;
  TempDir dir;
  TempDir ramps;
  ScopedEnv root{"SystemRoot", dir.path().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv serial_dir{"QS_SERIAL_DIR", dir.path().string()};
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", ramps.path().string()};
  ScopedEnv no_keep{"KEEP_RAMPS_LOADED_IN_INSTR", nullptr};
  sys_info_t* si = &sysInfo[0];

  // The start-up before the ramps folder is filled: device control and a fresh record.
  void start() {
    u_paths_reset_for_test();
    dir.write("QvAcq.ini", kTwoDevicesIni);
    sim_acq::reset();
    sb_set_defaults(si);
    si->sysReady = 0;
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }

  // The ramp configuration that offers the SWLI files with a shorter scan derived from the
  // first, and the PMI file.
  void write_ramp_config() {
    ramps.write("lab_ramps.txt",
                "# RT  FN              SL CR CI GS FPF   RS OM SC H\n"
                "SWLI  d20s81c25.b*    20 25 0  0  0.25  81 0  1\n"
                "SWLI  +               10 25 0  0  0.75 243 0  1\n"
                "PMI   p15c25.p*        0 25 0  0  0.125  0 0  0 1\n");
  }

  // Acquisition start-up reads the calibration file and leaves the record ready.
  void read_calibration() {
    const std::string cal = dir.write("lab.0",
                                      "lorr 98 12 12345\nVersion none 3 lorr\nInstrComm COM1\n"
                                      "LLC Target 150\nPifoc 7\nRamp Config lab_ramps.txt\n")
                                .string();
    MsgCapture msgs;
    ASSERT_EQ(acq_mgrinit(0, cal.c_str(), 0), NO_ERROR) << msgs.text();
  }

  std::string folder() const { return ramps.path().string(); }
};

}  // namespace lorr_ramps
