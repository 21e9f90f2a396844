// A host keeps its scan ramps in the ramps folder: a ramp data file and the configuration that
// lists it are written there and read back, the configuration is checked against the file, a
// shorter ramp is derived from it, written and read like any other, and the system's ramps are
// saved as a configuration again. Every block the library hands out goes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_file.h"
#include "instrument/ramps/ramp_sets.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"

namespace {

namespace fs = std::filesystem;

rr_ramp_spec_t spec(std::int32_t type, const char* file, float len, float rate, float fpf,
                    float slope, float mag, float cal, std::int32_t hide) {
  rr_ramp_spec_t s{};
  s.rampType = type;
  std::strcpy(s.fileName, file);
  s.scanLen = len;
  s.cameraRate = rate;
  s.fringesPerFrame = fpf;
  s.rampSlope = slope;
  s.objMag = mag;
  s.scanCal = cal;
  s.hide = hide;
  return s;
}

void expect_same_spec(const rr_ramp_spec_t& a, const rr_ramp_spec_t& b) {
  EXPECT_EQ(a.rampType, b.rampType);
  EXPECT_EQ(a.wavelenIndex, b.wavelenIndex);
  EXPECT_STREQ(a.fileName, b.fileName);
  EXPECT_EQ(a.scanLen, b.scanLen);
  EXPECT_EQ(a.cameraRate, b.cameraRate);
  EXPECT_EQ(a.cameraInterlace, b.cameraInterlace);
  EXPECT_EQ(a.grabSkip, b.grabSkip);
  EXPECT_EQ(a.fringesPerFrame, b.fringesPerFrame);
  EXPECT_EQ(a.rampSlope, b.rampSlope);
  EXPECT_EQ(a.objMag, b.objMag);
  EXPECT_EQ(a.scanCal, b.scanCal);
  EXPECT_EQ(a.hide, b.hide);
}

// The files of one test in the ramps folder, under names no other test uses; removed at the
// end.
class RampsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(u_ramps_dir(), nullptr);
    dir_ = u_ramps_dir();
    ASSERT_TRUE(fs::is_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    for (const fs::path& p : made_) fs::remove(p, ec);
  }
  std::string in_folder(const std::string& name) {
    fs::path p = dir_ / name;
    made_.push_back(p);
    return p.string();
  }

  fs::path dir_;
  std::vector<fs::path> made_;
};

// A SWLI ramp of 20 um at 81 nm a frame and 25 Hz: a rise from 20000 by 7 a sample, triggered
// from sample 500 to 3500.
rr_ramp_hdr_t base_header() {
  rr_ramp_hdr_t h{};
  h.rampType = 0;
  h.pztID = 7;
  h.rampID = 3;
  h.nPoints = 4000;
  h.trigStartAddr = 500;
  h.trigEndAddr = 3500;
  h.offset = 30500;
  h.scanLen = 20;
  h.cameraRate = 25;
  h.rampSlope = 81;
  h.sampleClkFreq = 4.5f;
  h.updateRate = 65536 - 222;
  h.fringesPerFrame = 0.25f;
  h.scanCal = 1;
  h.nBuckets = 16;
  return h;
}

TEST_F(RampsFolder, RampFilesAndTheirConfigurationGoThroughTheFolderAndEveryBlockIsReleased) {
  CountingHooks hooks;
  MsgCapture msgs;
  const std::string base_name = "e2e_d20s81c25.b7";
  const std::string derived_name = "e2e_d10s243c25.b7";
  const std::string base_path = in_folder(base_name);
  const std::string derived_path = in_folder(derived_name);
  const std::string cfg_path = in_folder("e2e_rampcfg.txt");
  const std::string saved_path = in_folder("e2e_rampcfg_saved.txt");

  // The base ramp goes into the folder.
  rr_ramp_hdr_t header = base_header();
  std::vector<std::uint16_t> samples(4000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint16_t>(20000 + 7 * i);
  }
  ASSERT_EQ(rr_write_ramp_file(base_path.c_str(), &header, samples.data()), NO_ERROR);
  EXPECT_EQ(fs::file_size(base_path), std::uintmax_t(RR_HDR_SIZE + 2 * 4000));
  EXPECT_EQ(header.magicNumber, 0);  // the caller's header is left alone

  // Its configuration: the ramp itself, a derived shorter and faster scan, a hidden PMI ramp.
  const rr_ramp_spec_t written[] = {
      spec(0, base_name.c_str(), 20, 25, 0.25f, 81, 0, 1, 0),
      spec(0, "+", 10, 25, 0.75f, 243, 0, 1, 0),
      spec(1, "e2e_p5c25.p7", 0, 25, 0.125f, 0, 0, 0, 1),
  };
  ASSERT_EQ(rr_write_ramp_cfg(cfg_path.c_str(), written, 3), NO_ERROR);
  rr_ramp_spec_t* specs = nullptr;
  int count = 0;
  ASSERT_EQ(rr_read_ramp_cfg(cfg_path.c_str(), &specs, &count), NO_ERROR) << msgs.text();
  ASSERT_EQ(count, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_same_spec(specs[i], written[i]);
  }

  // The host loads the file the first entry names and checks the entry against it.
  rr_ramp_info_t ramps[2] = {};
  std::strcpy(ramps[0].name, base_name.c_str());
  ASSERT_EQ(rr_read_ramp_file((dir_ / specs[0].fileName).c_str(), &ramps[0].hdr,
                              &ramps[0].samples),
            NO_ERROR);
  EXPECT_EQ(ramps[0].hdr.magicNumber, RR_MAGIC_NUMBER);
  EXPECT_EQ(ramps[0].hdr.nPoints, 4000);
  EXPECT_EQ(ramps[0].hdr.trigStartAddr, 500);
  EXPECT_EQ(ramps[0].hdr.offset, 30500);
  EXPECT_EQ(ramps[0].hdr.sampleClkFreq, 4.5f);
  ASSERT_NE(ramps[0].samples, nullptr);
  EXPECT_EQ(std::memcmp(ramps[0].samples, samples.data(), 2 * 4000), 0);
  EXPECT_EQ(rr_check_ramp_cfg(&specs[0], &ramps[0]), NO_ERROR);

  // The second entry derives from it: a third of the scan at three times the slope. The
  // derived ramp is saved into the folder and reads back as it was made.
  ASSERT_EQ(rr_derive_ramp(&ramps[0], &ramps[1], &specs[1]), NO_ERROR) << msgs.text();
  std::strcpy(ramps[1].name, ("+" + base_name).c_str());
  ASSERT_NE(ramps[1].samples, nullptr);
  EXPECT_EQ(ramps[1].hdr.scanLen, 10.0f);
  EXPECT_EQ(ramps[1].hdr.rampSlope, 243.0f);
  EXPECT_EQ(ramps[1].hdr.fringesPerFrame, 0.75f);
  EXPECT_EQ(rr_check_ramp_cfg(&specs[1], &ramps[1]), NO_ERROR);
  ASSERT_EQ(rr_write_ramp_file(derived_path.c_str(), &ramps[1].hdr, ramps[1].samples), NO_ERROR);
  rr_ramp_hdr_t back{};
  std::uint16_t* back_samples = nullptr;
  ASSERT_EQ(rr_read_ramp_file(derived_path.c_str(), &back, &back_samples), NO_ERROR);
  rr_ramp_hdr_t made = ramps[1].hdr;
  made.magicNumber = RR_MAGIC_NUMBER;
  EXPECT_EQ(std::memcmp(&back, &made, sizeof back), 0);
  ASSERT_NE(back_samples, nullptr);
  EXPECT_EQ(std::memcmp(back_samples, ramps[1].samples,
                        2 * static_cast<std::size_t>(ramps[1].hdr.nPoints)),
            0);
  u_free_fn(back_samples);
  // The base entry does not describe the derived file.
  EXPECT_EQ(rr_check_ramp_cfg(&specs[0], &ramps[1]), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(), "Error: mismatched fringesPerFrame\n");

  // The system's two ramps saved as a configuration give back the first two entries.
  sys_info_t& si = sysInfo[0];
  sb_set_defaults(&si);
  si.ramps = ramps;
  si.nRamps = 2;
  ASSERT_EQ(rr_save_ramp_cfg(&si, saved_path.c_str()), NO_ERROR);
  si.ramps = nullptr;
  si.nRamps = 0;
  rr_ramp_spec_t* saved = nullptr;
  int saved_count = 0;
  ASSERT_EQ(rr_read_ramp_cfg(saved_path.c_str(), &saved, &saved_count), NO_ERROR);
  ASSERT_EQ(saved_count, 2);
  expect_same_spec(saved[0], specs[0]);
  expect_same_spec(saved[1], specs[1]);

  u_free_fn(saved);
  u_free_fn(specs);
  for (rr_ramp_info_t& r : ramps) u_free_fn(r.samples);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  EXPECT_GE(hooks.allocations(), 4u);  // two configurations and at least two sample arrays
}

TEST_F(RampsFolder, AConfigurationThatNoLongerMatchesItsFileIsCaughtWhenTheFileIsLoaded) {
  CountingHooks hooks;
  const std::string name = "e2e_d20s81c30.b7";
  const std::string path = in_folder(name);
  const std::string cfg_path = in_folder("e2e_rampcfg_stale.txt");
  const rr_ramp_spec_t entry = spec(0, name.c_str(), 20, 25, 0.25f, 81, 0, 1, 0);
  ASSERT_EQ(rr_write_ramp_cfg(cfg_path.c_str(), &entry, 1), NO_ERROR);

  // The file in the folder was remade for another camera rate, then for another scan length.
  struct Case {
    const char* what;
    float rate;
    float len;
    const char* message;
  } cases[] = {
      {"same values", 25, 20, ""},
      {"rate within a tenth", 25.05f, 20, ""},
      {"camera rate", 30, 20, "Error: mismatched cameraRate\n"},
      {"scan length", 25, 19.5f, "Error: mismatched scanLen\n"},
  };
  std::vector<std::uint16_t> samples(4000, 30000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rr_ramp_hdr_t h = base_header();
    h.cameraRate = c.rate;
    h.scanLen = c.len;
    ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, samples.data()), NO_ERROR);
    rr_ramp_spec_t* specs = nullptr;
    int count = 0;
    ASSERT_EQ(rr_read_ramp_cfg(cfg_path.c_str(), &specs, &count), NO_ERROR);
    ASSERT_EQ(count, 1);
    rr_ramp_info_t ds{};
    ASSERT_EQ(rr_read_ramp_file((dir_ / specs[0].fileName).c_str(), &ds.hdr, nullptr), NO_ERROR);
    MsgCapture msgs;
    EXPECT_EQ(rr_check_ramp_cfg(&specs[0], &ds), c.message[0] ? ERR_INVALID_PARAM : NO_ERROR);
    EXPECT_EQ(msgs.text(), c.message);
    u_free_fn(specs);
  }
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

}  // namespace
