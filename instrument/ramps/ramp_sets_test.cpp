/*
 * Builds ramp tables from real files in a temporary folder and compares the reported messages, the
 * table and the stored sample blocks with what the files should give. The fixture readies system 0
 * and its folder, a test writes ramp files or a configuration, calls the builder and then reads
 * the table through the system record. The derived-value, matching and file-check tests skip the
 * build and call their functions on hand-made data sets. A second fixture adds a simulated JW
 * board, so the ramp slots and the requests sent can be checked too. The system record and the
 * resolved ramps folder belong to the process, so each test must set them up and put them back.
 */
#include "instrument/ramps/ramp_sets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths_test_hooks.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_sets_int.h"
#include "instrument/ramps/ramps_testing.h"
#include "sim/serial/jw_board.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Used for clocks and rates that a plain "greater than zero" test treats differently: a NaN fails
// every ordered comparison, while infinity passes it and has to be refused separately.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A SWLI ramp for PIFOC 7: 100 samples rising from 1000 by 100, through the offset level 5000
// at sample 40, triggered from sample 10 to 90 and played at 4 kHz (update rate 65536 - 1000).
rr_ramp_hdr_t swli_header() { return rr_test_swli_header(100, 10, 90, 5000, 80); }

// A PMI ramp of 15 buckets for PZT 12345.
rr_ramp_hdr_t pmi_header() { return rr_test_pmi_header(50, 100); }

// Sample i is 1000 + 100 x i, so sample 40 is 5000. The value fits 16 bits up to sample 645
// (65500) and would wrap after it; the longest ramp written here has 400 samples and ends at
// 40900. A negative count gives an empty vector.
std::vector<std::uint16_t> rising(int n) {
  std::vector<std::uint16_t> s(static_cast<std::size_t>(std::max(n, 0)));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(1000 + 100 * i);
  return s;
}

// Loaded and derived sets add up to the total, and so do the three type counts; an external
// profile counts as loaded. The text is matched to the character, so the %3d widths matter as much
// as the numbers.
std::string counts(int total, int loaded, int derived, int swli, int btw, int pmi) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Ramp data sets:\n  %3d Total\n  %3d Loaded\n  %3d Derived\n  %3d SWLI\n"
                "  %3d BTW\n  %3d PMI\n",
                total, loaded, derived, swli, btw, pmi);
  return text;
}

// The ramps folder is resolved once per process: forgotten again once the variable is back.
struct ForgetPathsAtEnd {
  // Runs as the last member destructor of the fixture, so the next lookup resolves the folder from
  // the restored environment and not from the deleted temporary one.
  ~ForgetPathsAtEnd() { u_paths_reset_for_test(); }
};

// System 0 ready for ramps, on a Tarn board (no slots to keep in line), with PIFOC 7 and
// PZT 12345, and a ramps folder of its own.
class RampSets : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so QS_RAMPS_DIR points at the temporary
  // folder and the next lookup has to read it afresh.
  RampSets() { u_paths_reset_for_test(); }

  // Some tests call this again between the cases of a loop to undo a changed system type, board or
  // PIFOC pointer. It does not touch the PIFOC's scanner type, and it does not free a table, so a
  // loop that builds one releases it first.
  void SetUp() override {
    sb_set_defaults(si);
    si->sysReady = 1;
    si->sysType = SYS_TARN;
    si->instrBdType = BD_TARN;
    si->serialNumber = 12345;
    pifoc.id = 7;
    si->pifoc = &pifoc;
  }
  // The table is freed while the record still points at it. The PIFOC pointer is cleared because
  // it refers to a member of this fixture, which is destroyed after the test while the system
  // record lives on.
  void TearDown() override {
    rr_free_ramp_table(si);
    si->pifoc = nullptr;
    sb_set_defaults(si);
    si->sysReady = 0;
  }

  std::string dir() const { return folder.path().string(); }
  // Writes the header with rising samples to match its count. The ASSERT ends only this helper and
  // not the calling test, though the test is still marked as failed.
  void write_ramp(const std::string& name, const rr_ramp_hdr_t& h) {
    std::vector<std::uint16_t> s = rising(h.nPoints);
    // An empty vector may give a null data pointer; one dummy sample keeps the pointer usable for
    // a header that says it has no points.
    if (s.empty()) s.push_back(0);
    ASSERT_EQ(rr_write_ramp_file((folder / name).c_str(), &h, s.data()), NO_ERROR);
  }
  // What a build reports first when the folder has no configuration file. It is the start of the
  // expected text in the tests that compare the whole output of a folder build.
  std::string heading() const {
    return "Ramp directory: " + dir() + "\nCannot access ramp config file \"" + dir() +
           "/rampcfg.txt\"\nChecking all files in ramp directory\n";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < si->nRamps; ++i) out.emplace_back(si->ramps[i].name);
    return out;
  }
  // Returns the first set of that name, or null. The pointer goes into the system's current table,
  // so it must not be kept over another build or a release of the table.
  const rr_ramp_info_t* find(const std::string& name) const {
    for (int i = 0; i < si->nRamps; ++i) {
      if (name == si->ramps[i].name) return &si->ramps[i];
    }
    return nullptr;
  }

  ForgetPathsAtEnd forget_paths;  // declared first: runs after the variables are restored
  // Declared before `ramps_dir`, whose initializer reads this folder's path; members are built in
  // declaration order.
  TempDir folder;
  ScopedEnv ramps_dir{"QS_RAMPS_DIR", folder.path().string()};
  // The null value takes the variable out of the environment, so a setting in the developer's own
  // shell cannot switch the tests to keep mode. Tests that want it set it with a ScopedEnv of
  // their own, which ends before this one.
  ScopedEnv keep{"KEEP_RAMPS_LOADED_IN_INSTR", nullptr};
  pifoc_info_t pifoc{};
  sys_info_t* si = &sysInfo[0];
};

// ---- The folder road --------------------------------------------------------------------------

TEST_F(RampSets, TheFolderGivesTheFilesNamedForTheSystemsPifocOrPzt) {
  // Every file holds a ramp for PIFOC 7; only the name decides whether it is read.
  const struct {
    const char* name;
    bool read;
  } files[] = {
      {"d10s81c25.b12345", true},  // the PZT's number
      {"x.b7", true},              // the PIFOC's number
      {"x.b8", false},             // another number
      {".x.b7", false},            // hidden
      {"x.b", false},              // no number
      {"x.b7a", false},            // not a number
      {"noext", false},            // no extension
      {"x.p-1", false},            // a sign is no digit
  };
  // All files get the same header, made for PIFOC 7. The first one therefore carries the PZT's
  // number in its name and still loads as a SWLI ramp: the name filter takes either number,
  // whatever type is inside.
  for (const auto& f : files) write_ramp(f.name, swli_header());
  // The rejected names leave no line in the expected text: a file passed over for its name is
  // skipped silently, unlike one that is opened and found unfit.
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.text(), heading() +
                             "Loaded ramp file \"d10s81c25.b12345\"\n"
                             "Loaded ramp file \"x.b7\"\n" +
                             counts(2, 2, 0, 2, 0, 0));
  EXPECT_EQ(names(), (std::vector<std::string>{"d10s81c25.b12345", "x.b7"}));
  EXPECT_EQ(si->ramps[0].hdr.rampID, 1);
  EXPECT_EQ(si->ramps[1].hdr.rampID, 2);
  EXPECT_EQ(si->rampsFromConfig, 0);
  EXPECT_EQ(si->nPmiRamps, 0);
}

// Only the SWLI keys subtract 64 frames of slope: 64 x 81 / 1000 is 5.184, so a 20 long scan sorts
// at 14.816 and a 10 long one at 4.816. The PMI ramp at 0.15 goes first, and the two equal keys
// show that ties keep the listing order.
TEST_F(RampSets, TheFolderTableIsInSortKeyOrderAndEqualKeysKeepTheListingOrder) {
  rr_ramp_hdr_t shorter = swli_header();
  shorter.scanLen = 10;
  write_ramp("a.b7", swli_header());     // key 20 - 64 x 81 / 1000
  write_ramp("b.b7", swli_header());     // the same key
  write_ramp("c.b12345", pmi_header());  // 15 buckets: key 0.15
  write_ramp("d.b7", shorter);           // key 10 - 5.184
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(names(), (std::vector<std::string>{"c.b12345", "d.b7", "a.b7", "b.b7"}));
  // IDs are given in listing order, before the sort.
  const int ids[] = {3, 4, 1, 2};
  const double keys[] = {0.15, 10 - 5.184, 20 - 5.184, 20 - 5.184};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(si->ramps[i].hdr.rampID, ids[i]) << i;
    EXPECT_DOUBLE_EQ(si->ramps[i].sortKey, keys[i]) << i;
  }
  EXPECT_EQ(si->nPmiRamps, 1);
}

// Enough equal keys that an unstable sort would shuffle them.
TEST_F(RampSets, ManyEqualKeysStayInListingOrder) {
  // Common sort implementations use a stable insertion sort on short ranges, so a handful of files
  // could not tell a stable sort from an unstable one. Every third file is PMI, which gives 20
  // sets with one key and 40 with another.
  for (int i = 0; i < 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%02d.b%s", i, i % 3 == 0 ? "12345" : "7");
    write_ramp(name, i % 3 == 0 ? pmi_header() : swli_header());
  }
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  ASSERT_EQ(si->nRamps, 60);
  for (int i = 1; i < 60; ++i) {
    const rr_ramp_info_t& a = si->ramps[i - 1];
    const rr_ramp_info_t& b = si->ramps[i];
    EXPECT_LE(a.sortKey, b.sortKey) << i;
    // IDs follow the listing, so among neighbours with equal keys they must still rise. File i has
    // ID i + 1: the last PMI file is e57 with ID 58, and the first SWLI file is e01 with ID 2.
    if (a.sortKey == b.sortKey) {
      EXPECT_LT(a.hdr.rampID, b.hdr.rampID) << i;
    }
  }
  EXPECT_EQ(si->nPmiRamps, 20);
  EXPECT_EQ(si->ramps[19].hdr.rampID, 58);  // the last PMI file listed
  EXPECT_EQ(si->ramps[20].hdr.rampID, 2);   // the first SWLI file listed
}

// Three builds over one folder: exactly 254 entries give no warning, a 255th that is no ramp file
// gives the warning, and so does a 255th that is one. The limit thus counts directory entries and
// not loaded ramps.
TEST_F(RampSets, TheFolderTakesAt254FilesAndTheNextEntryEndsTheListing) {
  const std::string warning = "Warning: too many ramp files (limit is 254), some files ignored\n";
  for (int i = 0; i < 254; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d.b7", i);
    write_ramp(name, swli_header());
  }
  {
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
    EXPECT_EQ(msgs.text().find(warning), std::string::npos);
    EXPECT_EQ(si->nRamps, 254);
  }
  {
    // Any entry after the 254th ends it, a file that would not be read too.
    folder.write("zz.txt", "notes");
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
    EXPECT_NE(msgs.text().find(warning), std::string::npos);
    EXPECT_EQ(si->nRamps, 254);
    fs::remove(folder / "zz.txt");
  }
  {
    // The name sorts after r253.b7, so this is the entry left out and r253.b7 still gets in.
    write_ramp("r254.b7", swli_header());
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
    EXPECT_EQ(msgs.text().find("r254.b7"), std::string::npos);
    // The warning comes straight after the heading, before the first "Loaded" line: the listing is
    // cut to length before a file is opened.
    EXPECT_NE(msgs.text().find("Checking all files in ramp directory\n" + warning),
              std::string::npos);
    EXPECT_EQ(si->nRamps, 254);
    EXPECT_EQ(find("r254.b7"), nullptr);
    EXPECT_NE(find("r253.b7"), nullptr);
  }
}

TEST_F(RampSets, UnreadableAndUnfitFilesAreReportedAndSkipped) {
  write_ramp("good.b7", swli_header());
  // These four bytes end long before a header is complete, so the read fails with a premature end
  // of file.
  folder.write("short.b7", "RAMQ");
  rr_ramp_hdr_t lorr = swli_header();
  lorr.instrBdType = BD_LORR;
  write_ramp("lorr.b7", lorr);
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  // The lines follow the file names (good, lorr, short) and not the order in which the files were
  // written. One bad file costs only itself; the build still succeeds with the rest.
  EXPECT_EQ(msgs.text(), heading() +
                             "Loaded ramp file \"good.b7\"\n"
                             "Error: ramp data file lorr.b7 is not compatible with this "
                             "instrument\n"
                             "Error reading ramp data file \"short.b7\": ERR_PREMATURE_EOF\n" +
                             counts(1, 1, 0, 1, 0, 0));
  EXPECT_EQ(names(), std::vector<std::string>{"good.b7"});
}

// A header whose clock or rates would make the duration or the crossing time divide by zero
// is refused by the file check; the other files still load.
TEST_F(RampSets, AFileWhoseTimingCannotBeUsedIsSkipped) {
  // Each function spoils one field of an otherwise good header, so the refusal can only come from
  // that field. An update rate of 65536 is the edge: the sample rate follows from 65536 minus this
  // value, which leaves a divisor of zero. The value 65535 is still accepted by the file check.
  const struct {
    const char* name;
    std::function<void(rr_ramp_hdr_t&)> spoil;
  } files[] = {
      {"clock0.b7", [](rr_ramp_hdr_t& h) { h.sampleClkFreq = 0; }},
      {"clocknan.b7", [](rr_ramp_hdr_t& h) { h.sampleClkFreq = static_cast<float>(kNaN); }},
      {"camneg.b7", [](rr_ramp_hdr_t& h) { h.cameraRate = -25; }},
      {"caminf.b7", [](rr_ramp_hdr_t& h) { h.cameraRate = static_cast<float>(kInf); }},
      {"update.b7", [](rr_ramp_hdr_t& h) { h.updateRate = 65536; }},
  };
  std::string expected;
  for (const auto& f : files) {
    rr_ramp_hdr_t h = swli_header();
    f.spoil(h);
    write_ramp(f.name, h);
  }
  write_ramp("good.b7", swli_header());
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  const std::string why = "has an invalid sampleClkFreq, cameraRate or updateRate\n";
  // The good file sits between the bad ones in name order, so a build that stopped at the first or
  // at a later refusal would give a different text.
  EXPECT_EQ(msgs.text(),
            heading() + "Error: ramp data file \"caminf.b7\" " + why +
                "Error: ramp data file \"camneg.b7\" " + why +
                "Error: ramp data file \"clock0.b7\" " + why +
                "Error: ramp data file \"clocknan.b7\" " + why + "Loaded ramp file \"good.b7\"\n" +
                "Error: ramp data file \"update.b7\" " + why + counts(1, 1, 0, 1, 0, 0));
}

// The folder is not empty, but its one file carries another PIFOC's number. A table without a
// single set counts as a failure, so callers never get NO_ERROR with no ramps.
TEST_F(RampSets, NoUsableFileFailsTheBuild) {
  write_ramp("x.b8", swli_header());
  MsgCapture msgs;
  EXPECT_EQ(rr_get_ramp_info(si), ERR_NO_RAMP_INFO);
  EXPECT_EQ(msgs.text(), heading() + "No usable ramp data\nrr_get_ramp_info: ERR_NO_RAMP_INFO\n");
  EXPECT_EQ(si->ramps, nullptr);
  EXPECT_EQ(si->nRamps, 0);
}

// ---- Derived values -------------------------------------------------------------------------

TEST_F(RampSets, EachDataSetGetsItsDurationGainSortKeyAndCrossing) {
  rr_ramp_hdr_t swli = swli_header();
  swli.cameraRate = 250;
  write_ramp("swli.b7", swli);
  rr_ramp_hdr_t btw = swli_header();
  btw.rampType = RR_TYPE_BTW;
  btw.objMag = 10;
  write_ramp("btw.b7", btw);
  rr_ramp_hdr_t falling = swli;
  falling.scanRising = 0;
  // The samples start at 1000 and climb, and a falling scan reaches its offset only when a sample
  // comes down to it, so 500 is never met. The file check does not look at the samples, which is
  // why the file loads and the later calculation fails.
  falling.offset = 500;  // never reached by a falling scan of these samples...
  write_ramp("falling.b7", falling);
  // The gains show the accepted range: 100 and 4095 are kept, while 0 and 4096 lie outside it and
  // become 2048. The duration is the sample count at 4 kHz, so 400 samples take 100 ms and 50 take
  // 12.5 ms.
  const struct {
    const char* name;
    std::int32_t gainDflt;
    std::int32_t points;
    std::int32_t gain;
    std::int32_t ms;
  } pmis[] = {
      {"p100.b12345", 100, 50, 100, 13},  // 12.5 ms, rounded half away from zero
      {"p0.b12345", 0, 2, 2048, 1},       // 0.5 ms, at least 1
      {"p4095.b12345", 4095, 400, 4095, 100},
      {"p4096.b12345", 4096, 400, 2048, 100},
  };
  for (const auto& p : pmis) {
    rr_ramp_hdr_t h = pmi_header();
    h.rampGainDflt = p.gainDflt;
    h.nPoints = p.points;
    write_ramp(p.name, h);
  }
  MsgCapture msgs;
  // ...so the build fails on it, after the others were done.
  EXPECT_EQ(rr_get_ramp_info(si), ERR_CORRUPT_RAMP_FILE);
  // An offset that is never reached ends the whole build, unlike an unfit file, which is only
  // skipped. The sets already finished are released with it, so the record is left without a
  // table.
  EXPECT_NE(msgs.text().find("rr_calc_time_til_offset_crossing failed: ERR_CORRUPT_RAMP_FILE\n"
                             "rr_get_ramp_info: ERR_CORRUPT_RAMP_FILE\n"),
            std::string::npos);
  EXPECT_EQ(si->ramps, nullptr);
  // With the one failing file gone, the same folder builds, and the values of the other sets can
  // be checked.
  fs::remove(folder / "falling.b7");

  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  for (const auto& p : pmis) {
    const rr_ramp_info_t* ds = find(p.name);
    ASSERT_NE(ds, nullptr) << p.name;
    EXPECT_EQ(ds->gain, p.gain) << p.name;
    EXPECT_EQ(ds->durationMs, p.ms) << p.name;
    EXPECT_DOUBLE_EQ(ds->sortKey, 0.15) << p.name;
    EXPECT_EQ(ds->slot, RR_SLOT_NONE);
  }
  // 100 samples at 4 kHz; the timer's rate comes from the update rate on this board. The first
  // triggered frame is frame ceil(10 / 4000 x 250) = 1, at 4 ms; the offset is reached at sample
  // 40, 10 ms.
  const rr_ramp_info_t* s = find("swli.b7");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->durationMs, 25);
  EXPECT_DOUBLE_EQ(s->sortKey, 20 - 64 * 81 / 1000.0);
  // The offset at sample 40 is 10 ms into the ramp and the first triggered frame comes at 4 ms,
  // which leaves 6 ms. The crossing is measured from that frame and not from the start of the
  // ramp.
  EXPECT_DOUBLE_EQ(s->tCross, 0.006);
  EXPECT_EQ(s->direction, 2);  // rising on this system is direction 2: the distance is negated
  EXPECT_DOUBLE_EQ(s->offsetDist, -0.006 * 81 * 250 / 1000);
  EXPECT_EQ(s->gain, 0);
  const rr_ramp_info_t* b = find("btw.b7");
  ASSERT_NE(b, nullptr);
  // A BTW set sorts by its plain scan length of 20; the 64 frames of slope are taken off for SWLI
  // sets only.
  EXPECT_DOUBLE_EQ(b->sortKey, 20);
  EXPECT_EQ(si->nPmiRamps, 4);
}

TEST_F(RampSets, TheOffsetCrossingOfASmallRamp) {
  // 0, 100, ... 1000 rising, or 1000 down to 0 falling; the offset 450 lies halfway between two
  // samples.
  std::vector<std::uint16_t> up(11);
  std::vector<std::uint16_t> down(11);
  for (int i = 0; i <= 10; ++i) {
    up[i] = static_cast<std::uint16_t>(100 * i);
    down[i] = static_cast<std::uint16_t>(1000 - 100 * i);
  }
  const std::vector<std::uint16_t> flat = {300, 500, 500, 500, 600};
  // A case holds either an expected time or an expected error. On an error `tCross` must keep the
  // -99 put there before the call, so the last number of the failing rows is not used.
  struct Case {
    const char* what;
    const std::vector<std::uint16_t>* samples;
    int rising;
    std::int32_t offset;
    std::int32_t trigStart;
    double clock_khz;
    err_code_t err;
    double tCross;
  };
  // At 1 kHz the rising samples 4 and 5 are 400 and 500, so offset 450 lies at sample 4.5, or 4.5
  // ms. Falling at 2 kHz it lies between samples 5 and 6, giving 5.5 / 2000 s. A trigger at sample
  // 2 makes the first frame number 1, at 100 ms with this 10 Hz camera, so the result turns
  // negative: the crossing came before that frame.
  const Case cases[] = {
      {"rising from sample 0", &up, 1, 450, 0, 1, NO_ERROR, 4.5 / 1000},
      // One frame (ceil(2 / 1000 x 10)) was triggered before sample 2.
      {"rising from sample 2", &up, 1, 450, 2, 1, NO_ERROR, 4.5 / 1000 - 1 / 10.0},
      {"falling", &down, 0, 450, 0, 2, NO_ERROR, 5.5 / 2000},
      {"reached on a sample", &up, 1, 500, 0, 1, NO_ERROR, 5.0 / 1000},
      {"a zero step counts as no fraction", &flat, 1, 500, 2, 1, NO_ERROR, 1.0 / 1000 - 1 / 10.0},
      {"never reached", &up, 1, 1001, 0, 1, ERR_CORRUPT_RAMP_FILE, 0},
      {"trigger before the samples", &up, 1, 450, -1, 1, ERR_CORRUPT_RAMP_FILE, 0},
      {"reached at the first sample", &up, 1, 0, 0, 1, ERR_CORRUPT_RAMP_FILE, 0},
      {"trigger after the samples", &up, 1, 450, 11, 1, ERR_CORRUPT_RAMP_FILE, 0},
      {"no clock", &up, 1, 450, 0, 0, ERR_INVALID_PARAM, 0},
      {"clock not a number", &up, 1, 450, 0, kNaN, ERR_INVALID_PARAM, 0},
      {"infinite clock", &up, 1, 450, 0, kInf, ERR_INVALID_PARAM, 0},
  };
  for (const Case& c : cases) {
    rr_ramp_info_t ds{};
    ds.hdr.rampType = RR_TYPE_SWLI;
    ds.hdr.nPoints = static_cast<std::int32_t>(c.samples->size());
    ds.hdr.cameraRate = 10;
    ds.hdr.scanRising = c.rising;
    ds.hdr.offset = c.offset;
    ds.hdr.trigStartAddr = c.trigStart;
    // The vector keeps ownership. The data set is a local that is never handed to a release
    // function, so the borrowed pointer is not freed.
    ds.samples = const_cast<std::uint16_t*>(c.samples->data());
    ds.tCross = -99;
    EXPECT_EQ(rr_calc_time_til_offset_crossing(&ds, c.clock_khz), c.err) << c.what;
    EXPECT_DOUBLE_EQ(ds.tCross, c.err == NO_ERROR ? c.tCross : -99) << c.what;
  }

  // Starts without samples and is then repaired and spoiled one field at a time, so each refusal
  // has a single cause. A missing set or missing samples is ERR_NO_RAMP_INFO; a bad rate or a type
  // other than SWLI and BTW is ERR_INVALID_PARAM.
  rr_ramp_info_t ds{};
  ds.hdr.rampType = RR_TYPE_BTW;
  ds.hdr.cameraRate = 10;
  EXPECT_EQ(rr_calc_time_til_offset_crossing(&ds, 1), ERR_NO_RAMP_INFO);
  EXPECT_EQ(rr_calc_time_til_offset_crossing(nullptr, 1), ERR_NO_RAMP_INFO);
  ds.samples = up.data();
  ds.hdr.nPoints = 11;
  ds.hdr.cameraRate = 0;
  EXPECT_EQ(rr_calc_time_til_offset_crossing(&ds, 1), ERR_INVALID_PARAM);
  ds.hdr.cameraRate = 10;
  ds.hdr.rampType = 5;
  EXPECT_EQ(rr_calc_time_til_offset_crossing(&ds, 1), ERR_INVALID_PARAM);
}

// Half of the scan of 10 is 5. A slope of 80 moves 0.08 per frame, so that takes 62.5 frames, or
// 2.5 s at 25 frames a second. Turning the time back into a distance gives 2.5 x 80 x 25 / 1000 =
// 5, the same half scan.
TEST_F(RampSets, ThePiScannerCrossesTheOffsetHalfwayThroughTheScan) {
  rr_ramp_info_t ds{};
  ds.hdr.rampType = RR_TYPE_SWLI;
  ds.hdr.scanLen = 10;
  ds.hdr.rampSlope = 80;
  ds.hdr.cameraRate = 25;
  ASSERT_EQ(rr_calc_time_til_offset_crossing_pi(&ds, 5), NO_ERROR);  // no samples needed
  EXPECT_DOUBLE_EQ(ds.tCross, 10 / 2.0 / 0.08 / 25);
  double distance = 0;
  ASSERT_EQ(rr_calc_offset_distance(&ds, &distance), NO_ERROR);
  EXPECT_DOUBLE_EQ(distance, 10 / 2.0 / 0.08 / 25 * 80 * 25 / 1000);

  EXPECT_EQ(rr_calc_time_til_offset_crossing_pi(&ds, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(rr_calc_time_til_offset_crossing_pi(nullptr, 5), ERR_NO_RAMP_INFO);
  // The slope stays zero from here on, and the following calls change the type as well. The
  // distance function is refused for the PMI type first and then, with BTW restored, for the
  // missing output.
  ds.hdr.rampSlope = 0;
  EXPECT_EQ(rr_calc_time_til_offset_crossing_pi(&ds, 5), ERR_INVALID_PARAM);
  ds.hdr.rampType = RR_TYPE_PMI;
  EXPECT_EQ(rr_calc_time_til_offset_crossing_pi(&ds, 5), ERR_INVALID_PARAM);
  EXPECT_EQ(rr_calc_offset_distance(&ds, &distance), ERR_INVALID_PARAM);
  ds.hdr.rampType = RR_TYPE_BTW;
  EXPECT_EQ(rr_calc_offset_distance(&ds, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(rr_calc_offset_distance(nullptr, &distance), ERR_NO_RAMP_INFO);
}

TEST_F(RampSets, TheScanDirectionFollowsTheSystemAndThePifocPolarity) {
  // On the four HX types a rising scan is direction 1, on the others shown it is direction 2, and
  // a negative polarity swaps the two. Polarity 0 behaves like a positive one. The 7 in the last
  // row shows that any non-zero value counts as rising.
  const struct {
    SYS_TYPE type;
    std::int32_t polarity;
    int rising;
    int direction;
  } cases[] = {
      {SYS_HX3100, 0, 1, 1},  {SYS_HX3100, 0, 0, 2},  {SYS_HX310S, 1, 1, 1},
      {SYS_HX4100, -1, 1, 2}, {SYS_HX410S, -1, 0, 1}, {SYS_TARN, 0, 1, 2},
      {SYS_TARN, 0, 0, 1},    {SYS_TARN, -1, 1, 1},   {SYS_VANT, 1, 7, 2},
  };
  for (const auto& c : cases) {
    si->sysType = c.type;
    si->pifocPolarity = c.polarity;
    EXPECT_EQ(rr_ramp_direction(si, c.rising), c.direction)
        << c.type << " " << c.polarity << " " << c.rising;
  }
}

// ---- The file check -------------------------------------------------------------------------

TEST_F(RampSets, TheFileCheckTakesWhatFitsAndSettlesFringesPerFrame) {
  using change_t = std::function<void(rr_ramp_hdr_t&)>;
  using system_t = std::function<void(sys_info_t*)>;
  // The check may change the header, so each case also gives the fringes per frame and the PIFOC
  // or PZT number expected afterwards. A row that leaves out `system` runs on the fixture's own
  // setup.
  struct Case {
    const char* what;
    bool pmi;
    change_t change;
    err_code_t err;
    float fpf;           // after the check
    std::int32_t pztID;  // after the check
    std::string msgs;
    system_t system = nullptr;
  };
  // For PMI the bucket count decides. A value of 0 becomes 0.25 for 5 buckets and 0.125 for 11,
  // while 9 buckets have no value to give and the file is refused. With 14 or 15 buckets the value
  // is left alone, even 3.3. A non-zero value is checked and not replaced: 0.125 with 5 buckets is
  // an error.
  auto buckets = [](std::int32_t n, float fpf) {
    return [=](rr_ramp_hdr_t& h) {
      h.nBuckets = n;
      h.fringesPerFrame = fpf;
    };
  };
  // For SWLI a value of 0 is worked out from the slope: 81 is one quarter fringe per frame, and
  // 243, 405 and 567 are 3, 5 and 7 times that. A slope of 100 matches none, so 0 is refused with
  // it, but a valid 2.75 stands on its own. A wrong 0.5 is refused even where the slope would give
  // 0.25.
  auto slope = [](float s, float fpf) {
    return [=](rr_ramp_hdr_t& h) {
      h.rampSlope = s;
      h.fringesPerFrame = fpf;
    };
  };
  const std::string bad_fpf = "Error: invalid fringesPerFrame ";
  const Case cases[] = {
      {"PMI 9 buckets, fpf 0", true, buckets(9, 0), ERR_INVALID_PARAM, 0, 12345,
       bad_fpf + "0 in ramp data file \"f\"\n"},
      {"PMI 15 buckets, fpf 0 kept", true, buckets(15, 0), NO_ERROR, 0, 12345, ""},
      {"PMI 14 buckets, any fpf kept", true, buckets(14, 3.3f), NO_ERROR, 3.3f, 12345, ""},
      {"PMI 5 buckets, fpf 0", true, buckets(5, 0), NO_ERROR, 0.25f, 12345, ""},
      {"PMI 7 buckets, fpf 0.25", true, buckets(7, 0.25f), NO_ERROR, 0.25f, 12345, ""},
      {"PMI 11 buckets, fpf 0", true, buckets(11, 0), NO_ERROR, 0.125f, 12345, ""},
      {"PMI 13 buckets, fpf 0.125", true, buckets(13, 0.125f), NO_ERROR, 0.125f, 12345, ""},
      {"PMI 5 buckets, fpf 0.125", true, buckets(5, 0.125f), ERR_INVALID_PARAM, 0.125f, 12345,
       bad_fpf + "0.125 in ramp data file \"f\"\n"},
      {"SWLI slope 81", false, slope(81, 0), NO_ERROR, 0.25f, 7, ""},
      {"SWLI slope 243", false, slope(243, 0), NO_ERROR, 0.75f, 7, ""},
      {"SWLI slope 405", false, slope(405, 0), NO_ERROR, 1.25f, 7, ""},
      {"SWLI slope 567", false, slope(567, 0), NO_ERROR, 1.75f, 7, ""},
      {"SWLI slope 100, fpf 0", false, slope(100, 0), ERR_INVALID_PARAM, 0, 7,
       bad_fpf + "0 in ramp data file \"f\"\n"},
      {"SWLI fpf 2.75 kept", false, slope(100, 2.75f), NO_ERROR, 2.75f, 7, ""},
      {"SWLI fpf 0.5", false, slope(81, 0.5f), ERR_INVALID_PARAM, 0.5f, 7,
       bad_fpf + "0.5 in ramp data file \"f\"\n"},
      {"BTW fpf 1.25 kept", false,
       [](rr_ramp_hdr_t& h) {
         h.rampType = RR_TYPE_BTW;
         h.fringesPerFrame = 1.25f;
       },
       NO_ERROR, 1.25f, 7, ""},
      {"another PZT", true, [](rr_ramp_hdr_t& h) { h.pztID = 999; }, NO_ERROR, 0.125f, 12345,
       "Warning: ramp data file \"f\" was generated for a different PZT\n"
       "Changing ramp S/N from 999 to 12345\n"},
      {"another PIFOC", false, [](rr_ramp_hdr_t& h) { h.pztID = 8; }, NO_ERROR, 0.25f, 7,
       "Warning: ramp data file \"f\" was generated for a different PIFOC\n"
       "Changing ramp S/N from 8 to 7\n"},
      {"this board", false, [](rr_ramp_hdr_t& h) { h.instrBdType = BD_TARN; }, NO_ERROR, 0.25f, 7,
       ""},
      {"another board", false, [](rr_ramp_hdr_t& h) { h.instrBdType = BD_LORR; },
       ERR_WRONG_INSTR_BOARD, 0.25f, 7,
       "Error: ramp data file f is not compatible with this instrument\n"},
      {"a BRANT ramp on CAN", false, [](rr_ramp_hdr_t& h) { h.instrBdType = BD_BRANT; }, NO_ERROR,
       0.25f, 7, "", [](sys_info_t* s) { s->instrBdType = BD_CAN; }},
      {"a CAN ramp on CAN", true, [](rr_ramp_hdr_t& h) { h.instrBdType = BD_CAN; }, NO_ERROR,
       0.125f, 12345, "", [](sys_info_t* s) { s->instrBdType = BD_CAN; }},
      {"a LORR ramp on CAN", false, [](rr_ramp_hdr_t& h) { h.instrBdType = BD_LORR; },
       ERR_WRONG_INSTR_BOARD, 0.25f, 7,
       "Error: ramp data file f is not compatible with this instrument\n",
       [](sys_info_t* s) { s->instrBdType = BD_CAN; }},
      {"FR", false, [](rr_ramp_hdr_t& h) { h.rampType = RR_TYPE_FR; }, ERR_CORRUPT_RAMP_FILE, 0.25f,
       7, "Error: ramp data file \"f\" is of unknown type 19\n"},
      {"type 16", true, [](rr_ramp_hdr_t& h) { h.rampType = 16; }, ERR_CORRUPT_RAMP_FILE, 0.125f,
       12345, "Error: ramp data file \"f\" is of unknown type 16\n"},
      {"update rate 65535", false, [](rr_ramp_hdr_t& h) { h.updateRate = 65535; }, NO_ERROR, 0.25f,
       7, ""},
      {"PMI without a PZT", true, [](rr_ramp_hdr_t&) {}, ERR_INVALID_PARAM, 0.125f, 12345,
       "Error: ramp data file \"f\" can only be used with a PZT\n",
       [](sys_info_t* s) { s->sysType = SYS_OLVEXBRICO; }},
      {"SWLI without a PIFOC", false, [](rr_ramp_hdr_t&) {}, ERR_INVALID_PARAM, 0.25f, 7,
       "Error: ramp data file \"f\" can only be used with a PIFOC\n",
       [](sys_info_t* s) { s->pifoc = nullptr; }},
  };
  for (const Case& c : cases) {
    // Undoes what the previous case did to the system record, such as a cleared PIFOC or another
    // board type.
    SetUp();
    if (c.system) c.system(si);
    rr_ramp_info_t ds{};
    ds.hdr = c.pmi ? pmi_header() : swli_header();
    c.change(ds.hdr);
    MsgCapture msgs;
    EXPECT_EQ(rr_check_ramp_file(si, "f", &ds), c.err) << c.what;
    // The whole text is compared, so an accepted file must pass without a word unless its number
    // was changed.
    EXPECT_EQ(msgs.text(), c.msgs) << c.what;
    // Exact comparison of floats is sound here because the expected values are either assigned
    // constants or the unchanged input; nothing is calculated.
    EXPECT_EQ(ds.hdr.fringesPerFrame, c.fpf) << c.what;
    EXPECT_EQ(ds.hdr.pztID, c.pztID) << c.what;
  }
}

// ---- The configuration road -------------------------------------------------------------------

// One configuration that walks every entry message, built on four systems.
TEST_F(RampSets, TheConfigurationGivesItsEntriesInFileOrderAndReportsEachOneItRejects) {
  // The messages number the entries from 1 and do not count the comment line. A "+" entry derives
  // from the last loaded base: entry 2 can use the SWLI file, entry 4 meets a PMI ramp, and entry
  // 6 has no base because entry 5 failed to load. Entry 9 asks for a camera rate of 30 from a file
  // made for 25. Entry 10 names an external profile without a number.
  folder.write("rampcfg.txt",
               "# one of each\n"
               "SWLI d20s81c25.b*   20 25 0 0 0.25  81 0 1\n"
               "SWLI +              10 25 0 0 0.75 243 0 1 1\n"
               "PMI  p15c25.p*       0 25 0 0 0.125  0 0 0 1\n"
               "SWLI +              10 25 0 0 0.25  81 0 1\n"
               "SWLI missing.b7     20 25 0 0 0.25  81 0 1\n"
               "SWLI +              10 25 0 0 0.25  81 0 1\n"
               "SWLI extprofile3.bn 20 25 0 0 0.25  81 0 1\n"
               "SWLI +              10 25 0 0 0.25  81 0 1\n"
               "SWLI d20s81c25.b7   20 30 0 0 0.25  81 0 1\n"
               "SWLI extprofile.bn  20 25 0 0 0.25  81 0 1\n");
  write_ramp("d20s81c25.b7", swli_header());
  write_ramp("p15c25.p12345", pmi_header());

  // For an external profile the ID is the scanner's ramp number and not the position in the table.
  // In the first case the profile is ramp 3 and the PMI set before it also has ID 3, so an ID
  // alone need not be unique.
  struct Row {
    std::string name;
    std::int32_t rampID;
    std::int32_t hide;
    std::uint8_t slot;
  };
  struct Case {
    const char* what;
    std::function<void(sys_info_t*)> system;
    std::string msgs;  // after the heading
    std::vector<Row> rows;
    // A derived set owns a sample array of its own, while an external profile has none. The first
    // case has four sets and still four blocks: the table and three sample arrays.
    std::size_t blocks;  // the table and the samples it holds
  };
  const std::string loaded_swli = "Loaded ramp file \"d20s81c25.b7\"\n";
  const std::string loaded_pmi = "Loaded ramp file \"p15c25.p12345\"\n";
  const std::string no_derive_from_pmi =
      "Ramp config error: cannot derive config ramp 4 from ramp data file \"p15c25.p*\"\n";
  const std::string missing =
      "Ramp config error reading ramp data file \"missing.b7\": ERR_CANT_OPEN_FILE\n";
  // A failed entry leaves no base behind, so a "+" after it is refused even if an earlier ramp had
  // loaded. That is why entry 6 fails after the missing file, and entry 8 after an external
  // profile the system cannot play.
  auto no_base = [](int k) {
    return "Ramp config error: no loaded ramp data from which to derive config ramp " +
           std::to_string(k) + "\n";
  };
  auto not_here = [](int k, const char* name) {
    return "Ramp config error: ramp " + std::to_string(k) + " \"" + name +
           "\" is invalid for this instrument\n";
  };
  auto needs = [](int k, const char* what) {
    return "Ramp config error: ramp " + std::to_string(k) + " can only be used with a " + what +
           "\n";
  };
  // A mismatch takes two lines: the first names the value that differs, the second names the file
  // as the configuration wrote it.
  const std::string mismatch =
      "Error: mismatched cameraRate\n"
      "Ramp config error: values not consistent with ramp data file \"d20s81c25.b7\"\n";
  const Case cases[] = {
      {"CAN with a PI scanner",
       [](sys_info_t* s) {
         // An external profile needs the PI scanner; on the Tarn system the same entry is refused
         // as invalid for the instrument. With the scanner present, entry 7 becomes a base of the
         // wrong kind, so entry 8 meets "cannot derive" and not "no loaded ramp data".
         s->sysType = SYS_HX310P;
         s->instrBdType = BD_CAN;
         s->pifoc->scannerType = 2;
       },
       loaded_swli + loaded_pmi + no_derive_from_pmi + missing + no_base(6) +
           "Loaded ramp file \"extprofile3.bn\"\n"
           "Ramp config error: cannot derive config ramp 8 from ramp data file "
           "\"extprofile3.bn\"\n" +
           mismatch +
           "Ramp config error: ramp 10: Invalid external profile ramp name extprofile.bn\n" +
           counts(4, 3, 1, 3, 0, 1),
       {{"d20s81c25.b*", 1, 0, 0},
        {"+d20s81c25.b*", 2, 1, 0},
        {"p15c25.p*", 3, 1, 0},
        {"extprofile3.bn", 3, 0, 3}},
       4},
      {"Tarn",
       [](sys_info_t*) {},
       loaded_swli + loaded_pmi + no_derive_from_pmi + missing + no_base(6) +
           not_here(7, "extprofile3.bn") + no_base(8) + mismatch + not_here(10, "extprofile.bn") +
           counts(3, 2, 1, 2, 0, 1),
       {{"d20s81c25.b*", 1, 0, 255}, {"+d20s81c25.b*", 2, 1, 255}, {"p15c25.p*", 3, 1, 255}},
       4},
      {"no PIFOC",
       [](sys_info_t* s) { s->pifoc = nullptr; },
       needs(1, "PIFOC") + needs(2, "PIFOC") + loaded_pmi + needs(4, "PIFOC") + needs(5, "PIFOC") +
           needs(6, "PIFOC") + needs(7, "PIFOC") + needs(8, "PIFOC") + needs(9, "PIFOC") +
           needs(10, "PIFOC") + counts(1, 1, 0, 0, 0, 1),
       {{"p15c25.p*", 1, 1, 255}},
       2},
      // The PMI entry is refused before it is read, so the base stays for the next "+".
      {"no PZT",
       [](sys_info_t* s) { s->sysType = SYS_OLVEXBRICO; },
       loaded_swli + needs(3, "PZT") + missing + no_base(6) + not_here(7, "extprofile3.bn") +
           no_base(8) + mismatch + not_here(10, "extprofile.bn") + counts(3, 1, 2, 3, 0, 0),
       {{"d20s81c25.b*", 1, 0, 255}, {"+d20s81c25.b*", 2, 1, 255}, {"+d20s81c25.b*", 3, 0, 255}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // SetUp does not reset this field, so without the line the scanner of the first case would
    // carry over into the next ones.
    pifoc.scannerType = 0;
    c.system(si);
    // Put in place after SetUp, so the live count covers only what this build allocates.
    CountingHooks hooks;
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
    EXPECT_EQ(msgs.text(), "Ramp directory: " + dir() + "\nReading ramp config file \"" + dir() +
                               "/rampcfg.txt\"\n" + c.msgs);
    // Fatal on purpose: the loop below indexes the table by the expected rows.
    ASSERT_EQ(si->nRamps, static_cast<int>(c.rows.size()));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const rr_ramp_info_t& ds = si->ramps[i];
      EXPECT_EQ(ds.name, c.rows[i].name) << i;
      EXPECT_EQ(ds.hdr.rampID, c.rows[i].rampID) << i;
      EXPECT_EQ(ds.hide, c.rows[i].hide) << i;
      EXPECT_EQ(ds.slot, c.rows[i].slot) << i;
    }
    EXPECT_EQ(si->rampsFromConfig, 1);
    // Every rejected entry gave its samples back.
    EXPECT_EQ(hooks.live(), c.blocks);
    // Released here and not left to TearDown, so that the count can be seen to reach zero while
    // the hooks are still counting.
    rr_free_ramp_table(si);
    EXPECT_EQ(hooks.live(), 0u);
    EXPECT_FALSE(hooks.freed_unknown_block());
  }
}

// The star stands for the system's own number: .b* opens the file ending in .b7 and .p* the one
// ending in .p12345. The messages show the opened names, while the table keeps the pattern, so a
// later search by name must use the text of the configuration.
TEST_F(RampSets, AConfigurationNamesItsFileWithTheSystemsNumbersAndKeepsTheNameAsWritten) {
  folder.write("mine.cfg",
               "BTW2 d20s81c25.b*  20 25 0 0 0.25 81 10 1\n"
               "PMI  p15c25.p*      0 25 0 0 0.125 0 0 0\n");
  rr_ramp_hdr_t btw = swli_header();
  btw.rampType = RR_TYPE_BTW;
  btw.objMag = 10;
  write_ramp("d20s81c25.b7", btw);
  write_ramp("p15c25.p12345", pmi_header());
  // Replaces the default file name rampcfg.txt; the name is looked up inside the ramps folder.
  ASSERT_EQ(sys_set_text(&si->rampConfigName, "mine.cfg"), NO_ERROR);
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(msgs.text(), "Ramp directory: " + dir() + "\nReading ramp config file \"" + dir() +
                             "/mine.cfg\"\n"
                             "Loaded ramp file \"d20s81c25.b7\"\n"
                             "Loaded ramp file \"p15c25.p12345\"\n" +
                             counts(2, 2, 0, 0, 1, 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"d20s81c25.b*", "p15c25.p*"}));
}

TEST_F(RampSets, AConfigurationTakesAt254EntriesAndNamesTheOnesItIgnores) {
  // One file entry and 255 derived ones make 256, two more than the table takes. The first 254 are
  // used, 1 loaded and 253 derived, and the two ignored entries are named in a single warning.
  std::string cfg = "SWLI d20s81c25.b7 20 25 0 0 0.25 81 0 1\n";
  for (int i = 0; i < 255; ++i) cfg += "SWLI + 10 25 0 0 0.25 81 0 1\n";
  folder.write("rampcfg.txt", cfg);
  write_ramp("d20s81c25.b7", swli_header());
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  EXPECT_NE(msgs.text().find("Loaded ramp file \"d20s81c25.b7\"\n"
                             "Ramp config warning: too many ramp config entries, ignoring "
                             "entries 255 to 256\n" +
                             counts(254, 1, 253, 254, 0, 0)),
            std::string::npos);
  EXPECT_EQ(si->nRamps, 254);
  EXPECT_EQ(si->ramps[253].hdr.rampID, 254);
  EXPECT_STREQ(si->ramps[253].name, "+d20s81c25.b7");
}

// A derived data set is named "+" and its base's name; a base name of 80 characters leaves no
// room for the "+", so the derived name is cut to 80.
TEST_F(RampSets, ADerivedNameThatDoesNotFitIsCut) {
  // 77 letters and ".b7" make exactly RR_NAME_MAX characters, so the base name itself just fits.
  // The derived name is "+" and the first 79 of them, which drops the final 7.
  const std::string base = std::string(77, 'd') + ".b7";
  ASSERT_EQ(base.size(), 80u);
  folder.write("rampcfg.txt", "SWLI " + base +
                                  " 20 25 0 0 0.25 81 0 1\n"
                                  "SWLI + 10 25 0 0 0.25 81 0 1\n");
  write_ramp(base, swli_header());
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  EXPECT_EQ(names(), (std::vector<std::string>{base, "+" + base.substr(0, 79)}));
}

// Entry types the file reader cannot give still meet their own message.
err_code_t one_entry_of_type_5(const char*, rr_ramp_spec_t** specs_out, int* count_out) {
  // Taken from the hooked allocator because the builder hands the entries to u_free_fn when it is
  // done with them.
  auto* specs = static_cast<rr_ramp_spec_t*>(u_calloc_fn(1, sizeof(rr_ramp_spec_t)));
  // Type 5 is a valid PMI variant in a ramp file's header, but an entry carrying it is reported as
  // unknown.
  specs->rampType = 5;
  std::strcpy(specs->fileName, "p15c25.p12345");
  *specs_out = specs;
  *count_out = 1;
  return NO_ERROR;
}

TEST_F(RampSets, AnEntryOfAnUnknownTypeIsReported) {
  // The file has to exist, though its content is never read here: without it the builder would
  // scan the folder and not call the replaced reader.
  folder.write("rampcfg.txt", "");
  write_ramp("p15c25.p12345", pmi_header());
  rr_set_cfg_reader_for_test(one_entry_of_type_5);
  MsgCapture msgs;
  EXPECT_EQ(rr_get_ramp_info(si), ERR_NO_RAMP_INFO);
  // The reader is shared by the whole process, so it is put back at once. The check before it is
  // an EXPECT, which does not leave the test early.
  rr_set_cfg_reader_for_test(nullptr);
  EXPECT_EQ(msgs.text(), "Ramp directory: " + dir() + "\nReading ramp config file \"" + dir() +
                             "/rampcfg.txt\"\n"
                             "Ramp config error: ramp 1 is of unknown type 5\n"
                             "No usable ramp data\n"
                             "rr_get_ramp_info: ERR_NO_RAMP_INFO\n");
}

// A configuration that is there but gives no entry is an error of its own. The builder does not
// fall back to scanning the folder, although x.b7 would have loaded.
TEST_F(RampSets, AnUnreadableConfigurationEndsTheBuild) {
  folder.write("rampcfg.txt", "# nothing\n");
  write_ramp("x.b7", swli_header());
  MsgCapture msgs;
  EXPECT_EQ(rr_get_ramp_info(si), ERR_CORRUPT_RAMP_CFG_FILE);
  const std::string text = msgs.text();
  EXPECT_NE(
      text.find("No acceptable ramp specs in ramp config file \"" + dir() + "/rampcfg.txt\"\n"),
      std::string::npos);
  // Only the end of the text is fixed: the builder's own failure line must be the last one, after
  // whatever the reader reported.
  const std::string last = "rr_get_ramp_info: ERR_CORRUPT_RAMP_CFG_FILE\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  EXPECT_EQ(text.find("Loaded"), std::string::npos);
  EXPECT_EQ(si->ramps, nullptr);
}

// ---- External-profile ramps -------------------------------------------------------------------

TEST_F(RampSets, AnExternalProfileIsTheScannersNumberedRamp) {
  si->instrBdType = BD_CAN;
  // This scanner type limits the ramp number to 15; type 2, used at the end of the test, allows
  // 100. Both limits are inclusive.
  pifoc.scannerType = 1;  // 15 ramps
  rr_ramp_spec_t e{};
  e.rampType = RR_TYPE_SWLI;
  e.scanLen = 20;
  e.cameraRate = 25;
  e.grabSkip = 1;
  e.fringesPerFrame = 0.25f;
  e.rampSlope = 81;
  e.objMag = 5;
  e.scanCal = 1.02f;
  e.hide = 1;
  std::strcpy(e.fileName, "extprofile3.bn");
  rr_ramp_info_t ds{};
  std::string reason;
  ASSERT_EQ(rr_make_ext_profile(si, &e, &ds, &reason), NO_ERROR) << reason;
  EXPECT_STREQ(ds.name, "extprofile3.bn");
  EXPECT_EQ(ds.samples, nullptr);
  EXPECT_EQ(ds.slot, 3);
  EXPECT_EQ(ds.hide, 1);
  const rr_ramp_hdr_t& h = ds.hdr;
  EXPECT_EQ(h.rampID, 3);
  // These come from the name and not from the entry's other fields: the suffix "bn" gives polarity
  // 'b' and a falling scan, whereas "pu" further down gives a rising one.
  EXPECT_EQ(h.polar, 'b');
  EXPECT_EQ(h.scanRising, 0);
  EXPECT_EQ(h.sampleClkFreq, 5.0f);
  EXPECT_EQ(h.offset, 0x8000);
  EXPECT_EQ(h.instrBdType, BD_CAN);
  // A scan of 20 is 20000 in the slope's unit; over 81 that is 246.9, rounded up to whole frames.
  // At 25 frames a second 247 frames last 9.88 s, which at the 5 kHz sample clock is 49400 points.
  EXPECT_EQ(h.nBuckets, 247);   // ceil(20000 / 81)
  EXPECT_EQ(h.nPoints, 49400);  // 247 / 25 x 5000
  EXPECT_EQ(h.grabSkip, 1);
  EXPECT_EQ(h.scanCal, 1.02f);
  EXPECT_EQ(h.objMag, 5.0f);

  // A valid name starts with "extprofile", goes on with a number from 1 up and ends in a dot and
  // two letters. A number above the scanner's limit gets its own error, while one too large for a
  // 32-bit integer is reported as an invalid name.
  const struct {
    const char* name;
    err_code_t err;
    std::string reason;
  } names[] = {
      {"extprofile15.pu", NO_ERROR, ""},
      {"extprofile16.pu", ERR_PARAM_OUT_OF_RANGE,
       "External profile ramp index 16 is greater than maximum 15"},
      {"extprofile0.bn", ERR_INVALID_PARAM, "Invalid external profile ramp name extprofile0.bn"},
      {"extprofile.bn", ERR_INVALID_PARAM, "Invalid external profile ramp name extprofile.bn"},
      {"extprofile", ERR_INVALID_PARAM, "Invalid external profile ramp name extprofile"},
      {"extprofile3", ERR_INVALID_PARAM, "Invalid external profile ramp name extprofile3"},
      {"extprofile3.b", ERR_INVALID_PARAM, "Invalid external profile ramp name extprofile3.b"},
      {"extprofile3x.bn", ERR_INVALID_PARAM, "Invalid external profile ramp name extprofile3x.bn"},
      {"my_extprofile3.bn", ERR_INVALID_PARAM,
       "Invalid external profile ramp name my_extprofile3.bn"},
      {"abcdefghij3.extprofile", ERR_INVALID_PARAM,
       "Invalid external profile ramp name abcdefghij3.extprofile"},
      {"extprofile99999999999.bn", ERR_INVALID_PARAM,
       "Invalid external profile ramp name extprofile99999999999.bn"},
  };
  for (const auto& n : names) {
    std::strcpy(e.fileName, n.name);
    reason.clear();
    EXPECT_EQ(rr_make_ext_profile(si, &e, &ds, &reason), n.err) << n.name;
    EXPECT_EQ(reason, n.reason) << n.name;
  }
  EXPECT_EQ(ds.hdr.scanRising, 1);  // "extprofile15.pu" was the last one made

  // A PMI profile with no slope has no bucket count.
  e.rampType = RR_TYPE_PMI;
  // The bucket count is the scan length divided by the slope, which here would be zero over zero,
  // so the entry is refused before it can give a count.
  e.scanLen = 0;
  e.rampSlope = 0;
  std::strcpy(e.fileName, "extprofile2.pp");
  EXPECT_EQ(rr_make_ext_profile(si, &e, &ds, &reason), ERR_INVALID_PARAM);
  EXPECT_EQ(reason, "Invalid scanLen or rampSlope for external profile ramp extprofile2.pp");

  pifoc.scannerType = 2;  // 100 ramps
  e.rampType = RR_TYPE_SWLI;
  e.scanLen = 20;
  e.rampSlope = 81;
  std::strcpy(e.fileName, "extprofile100.bn");
  EXPECT_EQ(rr_make_ext_profile(si, &e, &ds, &reason), NO_ERROR);
  EXPECT_EQ(ds.slot, 100);
}

// ---- Finding a data set -----------------------------------------------------------------------

TEST_F(RampSets, AMatchNamesTheFirstValueThatDiffers) {
  // The sets live on the stack and are only lent to the system record. They must be taken out
  // again before TearDown, which frees whatever table the record holds.
  rr_ramp_info_t sets[3] = {};
  sets[0].hdr.rampType = 5;  // PMI of 5 buckets
  sets[0].hdr.nBuckets = 5;
  sets[0].hdr.cameraRate = 25;
  sets[1].hdr.rampType = RR_TYPE_SWLI;
  sets[1].hdr.nBuckets = 80;
  sets[1].hdr.scanLen = 10.2f;
  sets[1].hdr.rampMux = 1;
  sets[1].hdr.cameraRate = 25.1f;
  sets[1].hdr.grabSkip = 1;
  // Every other value of this set can be matched, so the board is the only thing left to fail on
  // in the last case.
  sets[1].hdr.instrBdType = BD_LORR;  // not this system's board
  sets[2].hdr.rampType = 25;
  si->ramps = sets;
  si->nRamps = 3;

  struct Case {
    int index;
    int type;
    int buckets;
    double scanLen;
    int mux;
    double rate;
    int skip;
    int result;
    const char* msg;
  };
  // The values are compared in a fixed order: type, buckets, scan length, mux, camera rate, grab
  // skip and board last. A request for type 1 accepts any PMI variant, but a request for type 5
  // does not match a type 5 ramp. The scan length may differ by 1, so 11.2 passes against 10.2 and
  // 11.3 does not; the camera rate may differ by 0.1, so 25.2 passes against 25.1 and 25.21 does
  // not.
  const Case cases[] = {
      {0, 1, 5, 0, 0, 25, 0, 1, ""},
      {0, 1, 0, -1, -1, 0, -1, 1, ""},
      {3, 1, 0, 0, -1, 0, -1, 0, "invalid rampIndex"},
      {-1, 1, 0, 0, -1, 0, -1, 0, "invalid rampIndex"},
      {0, 21, 0, 0, -1, 0, -1, 0, "expected rampType = 21 is invalid"},
      {0, -1, 0, 0, -1, 0, -1, 0, "expected rampType = -1 is invalid"},
      {2, 1, 0, 0, -1, 0, -1, 0, "ramp rampType = 25 is invalid"},
      {0, 5, 0, 0, -1, 0, -1, 0, "ramp rampType = 5 (PMI)  expected 5 (PMI)"},
      {1, 17, 0, 0, -1, 0, -1, 0, "ramp rampType = 0 (SWLI)  expected 17 (BTW)"},
      {1, 20, 0, 0, -1, 0, -1, 0, "ramp rampType = 0 (SWLI)  expected 20 (?)"},
      {0, 1, 7, 0, -1, 0, -1, 0, "ramp nBuckets = 5  expected nBuckets = 7"},
      {1, 0, 0, 11.3, -1, 0, -1, 0, "ramp scanLen = 10.2  expected scanLen = 11.3"},
      {1, 0, 0, 10.2, 0, 0, -1, 0, "ramp rampMux = 1  expected rampMux = 0"},
      {1, 0, 0, 11.2, 1, 25.21, -1, 0, "ramp cameraRate = 25.1  expected cameraRate = 25.21"},
      {1, 0, 0, 9.2, 1, 25, 0, 0, "ramp grabSkip = 1  expected grabSkip = 0"},
      {1, 0, 80, 10.2, 1, 25.2, 1, 0, "ramp instrBdType = 3  expected instrBdType = 5"},
  };
  for (const Case& c : cases) {
    // The old text shows that the buffer is emptied first: a match must leave an empty string, not
    // "stale".
    char msg[RR_MATCH_MSG_SIZE] = "stale";
    EXPECT_EQ(rr_ramp_match(si, c.index, c.type, c.buckets, c.scanLen, c.mux, c.rate, c.skip, msg),
              c.result)
        << c.msg;
    EXPECT_STREQ(msg, c.msg);
    EXPECT_EQ(
        rr_ramp_match(si, c.index, c.type, c.buckets, c.scanLen, c.mux, c.rate, c.skip, nullptr),
        c.result);
  }

  EXPECT_EQ(rr_find_ramp(si, 1, 0, 0, -1, 0, -1), 0);
  EXPECT_EQ(rr_find_ramp(si, 0, 0, 10.2, -1, 0, -1), -1);
  // A header that names no board (0) fits every system, so the same search now finds the set it
  // passed over one line earlier.
  sets[1].hdr.instrBdType = 0;
  EXPECT_EQ(rr_find_ramp(si, 0, 0, 10.2, -1, 0, -1), 1);
  EXPECT_EQ(rr_find_ramp(si, 17, 0, 0, -1, 0, -1), -1);

  // Before acquisition start-up nothing is found.
  si->sysReady = 0;
  char msg[RR_MATCH_MSG_SIZE] = "stale";
  EXPECT_EQ(rr_ramp_match(si, 0, 1, 0, 0, -1, 0, -1, msg), 0);
  EXPECT_STREQ(msg, "invalid sysInfo");
  EXPECT_EQ(rr_find_ramp(si, 1, 0, 0, -1, 0, -1), -1);
  EXPECT_EQ(rr_ramp_match(nullptr, 0, 1, 0, 0, -1, 0, -1, msg), 0);
  EXPECT_STREQ(msg, "invalid sysInfo");
  EXPECT_EQ(rr_find_ramp(nullptr, 1, 0, 0, -1, 0, -1), -1);
  // Takes the stack array out of the record, so that the release in TearDown finds no table.
  si->ramps = nullptr;
  si->nRamps = 0;
}

TEST_F(RampSets, TypeNamesAndFringesPerFrameCodes) {
  const char* names[RR_N_RAMP_TYPES] = {"SWLI", "PMI", "PMI", "PMI", "PMI", "PMI", "?",
                                        "?",    "?",   "?",   "?",   "PMI", "PMI", "PMI",
                                        "PMI",  "PMI", "?",   "BTW", "?",   "FR"};
  for (int i = 0; i < RR_N_RAMP_TYPES; ++i) EXPECT_STREQ(rr_ramp_type_names[i], names[i]) << i;

  const struct {
    // The values lie on or just inside the tolerance of 0.001, such as 0.7509 for 0.75. Further
    // down 0.2515 is 0.0015 away from 0.25 and is refused.
    double fpf;
    int code;
  } codes[] = {{0.25, 1}, {0.7509, 3}, {1.25, 5}, {1.7491, 7}, {2.25, 9}, {2.75, 11}, {5.25, 21}};
  MsgCapture msgs;
  for (const auto& c : codes) {
    int code = 0;
    EXPECT_EQ(rr_fpf_to_code(c.fpf, &code), NO_ERROR) << c.fpf;
    EXPECT_EQ(code, c.code);
  }
  int code = -1;
  EXPECT_EQ(rr_fpf_to_code(0.5, &code), ERR_INTERNAL_QS);
  EXPECT_EQ(rr_fpf_to_code(0.2515, &code), ERR_INTERNAL_QS);
  // A refused value leaves the output as it was, so the caller must look at the error and not at
  // the code.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(rr_fpf_to_code(0.25, nullptr), ERR_INVALID_PARAM);

  const struct {
    int type;
    double fpf;
  } types[] = {{1, 0.25}, {5, 0.75}, {9, 1.25}, {17, 1.75}, {33, 2.25}, {65, 2.75}};
  for (const auto& t : types) {
    double fpf = 0;
    EXPECT_EQ(rr_scan_type_fpf(t.type, &fpf), NO_ERROR) << t.type;
    EXPECT_EQ(fpf, t.fpf);
  }
  double fpf = -1;
  EXPECT_EQ(rr_scan_type_fpf(3, &fpf), ERR_INTERNAL_QS);
  EXPECT_EQ(fpf, -1);
  EXPECT_EQ(rr_scan_type_fpf(1, nullptr), ERR_INVALID_PARAM);
  // Five calls failed but only three lines appear: a missing output pointer is returned as an
  // error without a message.
  EXPECT_EQ(msgs.text(),
            "Invalid fringesPerFrame 0.5\n"
            "Invalid fringesPerFrame 0.2515\n"
            "Internal error: invalid scanType 3\n");

  // The value is rounded first and then mapped: 94.6 and 95.4 both become 95 and so 100, whereas
  // 144.4 becomes 144 and stays. Halves go away from zero, as 10.5 and -2.5 show, and a NaN gives
  // 0.
  const struct {
    double x;
    int nominal;
  } values[] = {{94.6, 100},  {95, 100},  {95.4, 100}, {96, 96}, {145, 150},
                {144.4, 144}, {10.5, 11}, {-2.5, -3},  {0.2, 0}, {kNaN, 0}};
  for (const auto& v : values) EXPECT_EQ(rr_nominal_value(v.x), v.nominal) << v.x;
}

// ---- The build's own conditions -----------------------------------------------------------------

TEST_F(RampSets, ARecordNotReadyOrWithoutItsPifocIsRefusedAndKeepsItsTable) {
  write_ramp("x.b7", swli_header());
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  // Kept to prove by its address that a refused call leaves the old table in place and does not
  // rebuild an equal one.
  rr_ramp_info_t* table = si->ramps;
  MsgCapture msgs;
  si->sysReady = 0;
  EXPECT_EQ(rr_get_ramp_info(si), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(rr_get_ramp_info(nullptr), ERR_SYS_INFO_NOT_AVAIL);
  si->sysReady = 1;
  // These types cannot build without a PIFOC record. The check comes before the old table is
  // released, which is why the pointer saved above is still valid after the loop.
  for (SYS_TYPE t : {SYS_OLVEXBR, SYS_OLVEXBRLR, SYS_OLVEXBRICO, SYS_OLVEXBRLRICO, SYS_OLVEXDELTA,
                     SYS_HX3100, SYS_HX310S, SYS_HX4100, SYS_HX410S}) {
    si->sysType = t;
    si->pifoc = nullptr;
    EXPECT_EQ(rr_get_ramp_info(si), ERR_WRONG_SYSTEM_TYPE) << t;
  }
  EXPECT_EQ(
      msgs.text(),
      "rr_get_ramp_info: ERR_SYS_INFO_NOT_AVAIL\n"
      "rr_get_ramp_info: ERR_SYS_INFO_NOT_AVAIL\n" +
          [] {
            std::string s;
            for (int i = 0; i < 9; ++i) {
              s += "rr_get_ramp_info: ERR_WRONG_SYSTEM_TYPE\n";
            }
            return s;
          }());
  EXPECT_EQ(si->ramps, table);
  EXPECT_EQ(si->nRamps, 1);

  // Without a PIFOC record a system of another type builds from its PZT alone.
  si->sysType = SYS_TARN;
  // The file x.b7 is still in the folder, but with no PIFOC record the number 7 belongs to nothing
  // on this system, so only the PZT's file is read.
  write_ramp("p.b12345", pmi_header());
  EXPECT_EQ(rr_get_ramp_info(si), NO_ERROR);
  EXPECT_EQ(names(), std::vector<std::string>{"p.b12345"});
}

TEST_F(RampSets, ARebuildReleasesTheOldTableAndTheWaveMonitorsViewOfIt) {
  write_ramp("x.b7", swli_header());
  write_ramp("p.b12345", pmi_header());
  CountingHooks hooks;
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  EXPECT_EQ(hooks.live(), 3u);  // the table and two sample arrays
  // A wave-monitor system plays the table as its own.
  si->wmRamps = si->ramps;
  si->nWmRamps = 2;
  // A stale slot entry and a wrong source flag, planted to show that the rebuild resets both: the
  // slot goes to 255, meaning empty, and the flag to 0 for a folder build.
  si->slotRampId[7] = 3;
  si->rampsFromConfig = 1;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  EXPECT_EQ(hooks.live(), 3u);
  EXPECT_EQ(si->wmRamps, nullptr);
  EXPECT_EQ(si->nWmRamps, 0);
  EXPECT_EQ(si->slotRampId[7], 255);
  EXPECT_EQ(si->rampsFromConfig, 0);

  // A build that finds nothing leaves no table.
  fs::remove(folder / "x.b7");
  fs::remove(folder / "p.b12345");
  EXPECT_EQ(rr_get_ramp_info(si), ERR_NO_RAMP_INFO);
  EXPECT_EQ(si->ramps, nullptr);
  EXPECT_EQ(si->nRamps, 0);
  EXPECT_EQ(si->nPmiRamps, 0);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

TEST_F(RampSets, NoMemoryForTheTableFailsTheBuildAndLeavesNothing) {
  write_ramp("x.b7", swli_header());
  // The working table, the file's samples, then the table itself: each refused in turn. A
  // refused sample array is the file's read error, and then no data is usable.
  const err_code_t results[] = {ERR_NO_MEM, ERR_NO_RAMP_INFO, ERR_NO_MEM, NO_ERROR};
  for (int allowed = 0; allowed < 4; ++allowed) {
    MsgCapture msgs;
    err_code_t err = NO_ERROR;
    {
      // The inner block limits the refusal to the build itself, so the checks and the later
      // release of the table run with the normal allocator.
      RefusingHooks refusing(allowed);
      err = rr_get_ramp_info(si);
    }
    EXPECT_EQ(err, results[allowed]) << allowed;
    EXPECT_EQ(si->ramps != nullptr, err == NO_ERROR) << allowed;
  }
}

TEST_F(RampSets, TheKeepSettingIsReadAtEachBuild) {
  write_ramp("x.b7", swli_header());
  {
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
    EXPECT_EQ(msgs.text().find("Found env var"), std::string::npos);
  }
  // An empty value is enough: keep mode depends on whether the variable exists and not on its
  // content. The build above ran in the same process without it, so the setting cannot have been
  // remembered from there.
  ScopedEnv now_set("KEEP_RAMPS_LOADED_IN_INSTR", "");
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR);
  EXPECT_EQ(msgs.text().find("Found env var KEEP_RAMPS_LOADED_IN_INSTR\nRamp directory: "), 0u);
}

// ---- Slots on a JW board ----------------------------------------------------------------------

class RampSetsOnBoard : public RampSets {
 protected:
  void SetUp() override {
    RampSets::SetUp();
    ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  }
  // The link and the simulated board go first, while the device table they were opened with still
  // exists, and the base fixture's table and record last.
  void TearDown() override {
    close();
    EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
    RampSets::TearDown();
  }
  // Starts a simulated board with the given slot contents and connects the system to it. The slots
  // are filled before the link opens, so the build meets a board that already holds ramps. Call
  // close() before opening another one in the same test.
  void open(JwPersonality p, SYS_TYPE type, const bytes& slots) {
    board = std::make_unique<JwBoard>(p);
    // Relies on the simulator's personalities having the same numbers as the instrument board
    // types.
    si->instrBdType = static_cast<INSTR_BD_TYPE>(p);
    si->sysType = type;
    JwBoardState s = board->state();
    s.rampSlots = slots;
    board->set_state(s);
    ASSERT_EQ(sys_set_text(&si->instrComm, board->path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(si), NO_ERROR);
  }
  // May run twice or with no board opened, since TearDown calls it after tests that have already
  // closed theirs. Each board is also asked for protocol violations before it goes, so such a
  // violation fails the test that caused it.
  void close() {
    if (si->jwLink.port != SIO_CLOSED) {
      EXPECT_EQ(ur_closeJW(&si->jwLink), NO_ERROR);
    }
    if (board) {
      EXPECT_EQ(board->violations(), std::vector<std::string>{});
    }
    board.reset();
  }
  // Code and argument bytes of every request the board took.
  std::vector<bytes> sent() const {
    std::vector<bytes> out;
    for (const JwRequest& r : board->requests()) {
      bytes b{r.code};
      b.insert(b.end(), r.args.begin(), r.args.end());
      out.push_back(b);
    }
    return out;
  }
  static std::vector<bytes> deletes(std::uint8_t code, std::vector<int> slots) {
    std::vector<bytes> out;
    for (int s : slots) out.push_back({code, static_cast<std::uint8_t>(s)});
    return out;
  }

  std::unique_ptr<JwBoard> board;
};

TEST_F(RampSetsOnBoard, KeepModeDeletesRampsOfNoDataSetAndGivesTheOthersTheirSlots) {
  ScopedEnv keep_mode("KEEP_RAMPS_LOADED_IN_INSTR", "1");
  rr_ramp_hdr_t swli = swli_header();
  swli.instrBdType = BD_LORR;  // made for this board: its duration counts the update rate
  write_ramp("a.b7", swli);
  write_ramp("b.b12345", pmi_header());
  // The board holds ramps 1 and 2, an unknown ramp 77 and one empty slot. Ramp 77 belongs to no
  // data set and is deleted from slot 1; the others stay and their sets take slots 0 and 3.
  open(JwPersonality::LORR, SYS_LORR, {1, 77, 0xFF, 2});
  MsgCapture msgs;
  ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
  // ID 2 is named before ID 1 because the slots are matched in table order, and the PMI set sorts
  // ahead of the SWLI set.
  EXPECT_EQ(msgs.text(), "Found env var KEEP_RAMPS_LOADED_IN_INSTR\n" + heading() +
                             "Loaded ramp file \"a.b7\"\n"
                             "Loaded ramp file \"b.b12345\"\n" +
                             counts(2, 2, 0, 1, 0, 1) +
                             "Ramp ID 2 already loaded in instr\n"
                             "Ramp ID 1 already loaded in instr\n");
  EXPECT_EQ(sent(), (std::vector<bytes>{{27}, {47, 1}}));
  EXPECT_EQ(board->state().rampSlots, (bytes{1, 0xFF, 0xFF, 2}));
  const bytes ids(si->slotRampId, si->slotRampId + 12);
  EXPECT_EQ(ids, (bytes{1, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(find("a.b7")->slot, 0);
  EXPECT_EQ(find("b.b12345")->slot, 3);
  // The 25 ms of samples are multiplied by the header's update rate plus one, 64536 + 1. The PMI
  // file is not marked for this board and keeps the plain 12.5 ms, rounded up.
  EXPECT_EQ(find("a.b7")->durationMs, 25 * 64537);
  EXPECT_EQ(find("b.b12345")->durationMs, 13);
}

TEST_F(RampSetsOnBoard, WithoutKeepModeTwelveSlotsAreDeletedOnEveryBoard) {
  write_ramp("a.b7", swli_header());
  // The delete command's code differs from board to board, but twelve requests go out on each of
  // them, even where the board has only four slots.
  const struct {
    JwPersonality board;
    SYS_TYPE type;
    std::uint8_t remove;
    std::size_t slots;
    double sortKey;
  } cases[] = {
      {JwPersonality::BRANT, SYS_OLVEXBR, 37, 12, 20 - 64 * 81 / 1000.0},
      {JwPersonality::LORR, SYS_LORR, 47, 4, 20 - 64 * 81 / 1000.0},
      {JwPersonality::HESK, SYS_HESK, 36, 4, 20 - 64 * 81 / 1000.0},
      // The VANT board plays the file at twice its scan and slope.
      {JwPersonality::VANT, SYS_VANT, 33, 12, 40 - 64 * 162 / 1000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.board));
    // Each slot starts with a ramp that belongs to no set, so an emptied slot can only be the work
    // of a delete.
    open(c.board, c.type, bytes(c.slots, 9));
    MsgCapture msgs;
    ASSERT_EQ(rr_get_ramp_info(si), NO_ERROR) << msgs.text();
    EXPECT_EQ(msgs.text(), heading() + "Loaded ramp file \"a.b7\"\n" + counts(1, 1, 0, 1, 0, 0));
    EXPECT_EQ(sent(), deletes(c.remove, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(board->state().rampSlots, bytes(c.slots, 0xFF));
    EXPECT_EQ(si->ramps[0].slot, RR_SLOT_NONE);
    EXPECT_DOUBLE_EQ(si->ramps[0].sortKey, c.sortKey);
    close();
  }
}

TEST_F(RampSetsOnBoard, ARefusedDeleteStopsTheSlotsWithTheTableStored) {
  write_ramp("a.b7", swli_header());
  open(JwPersonality::BRANT, SYS_OLVEXBR, bytes(12, 9));
  // Two deletes go through, then the third is refused three times. The requests end in 2, 2, 2:
  // three attempts for slot 2, after which the remaining slots are not tried.
  board->inject(JwFault::refuse(3).on(37).after(2));
  MsgCapture msgs;
  EXPECT_EQ(rr_get_ramp_info(si), ERR_JW_RECV_FAILED);
  EXPECT_EQ(msgs.text(), heading() + "Loaded ramp file \"a.b7\"\n" + counts(1, 1, 0, 1, 0, 0) +
                             "ur_writeJW failed: cmd=JW1_RAMP_DELETE_CMD\n"
                             "rr_ramp_delete failed: ERR_JW_RECV_FAILED\n"
                             "rr_get_ramp_info: ERR_JW_RECV_FAILED\n");
  EXPECT_EQ(sent(), deletes(37, {0, 1, 2, 2, 2}));
  // The slots are handled after the table is stored, so an error returned from this stage still
  // leaves a usable table. Callers cannot take a failed build to mean that there are no ramps.
  ASSERT_NE(si->ramps, nullptr);
  EXPECT_EQ(si->nRamps, 1);
  EXPECT_STREQ(si->ramps[0].name, "a.b7");
}

TEST_F(RampSetsOnBoard, InKeepModeAFailedListOrDeleteLeavesTheTableStored) {
  ScopedEnv keep_mode("KEEP_RAMPS_LOADED_IN_INSTR", "1");
  write_ramp("a.b7", swli_header());
  open(JwPersonality::LORR, SYS_LORR, {1, 77, 0xFF, 0xFF});
  // The first build fails at the list request. For the second build the list works again and the
  // delete of ramp 77 is refused instead.
  board->inject(JwFault::refuse(3).on(27));
  {
    MsgCapture msgs;
    EXPECT_EQ(rr_get_ramp_info(si), ERR_JW_RECV_FAILED);
    const std::string text = msgs.text();
    EXPECT_EQ(text.substr(text.find("ur_writeJW")),
              "ur_writeJW failed: cmd=JW2_RAMP_REQUEST_CMD\n"
              "jw_ramp_request failed: ERR_JW_RECV_FAILED\n"
              "rr_get_ramp_info: ERR_JW_RECV_FAILED\n");
    EXPECT_EQ(si->nRamps, 1);
    EXPECT_EQ(si->ramps[0].slot, RR_SLOT_NONE);
  }
  board->inject(JwFault::refuse(3).on(47));
  {
    MsgCapture msgs;
    EXPECT_EQ(rr_get_ramp_info(si), ERR_JW_RECV_FAILED);
    const std::string text = msgs.text();
    EXPECT_EQ(text.substr(text.find("ur_writeJW")),
              "ur_writeJW failed: cmd=JW2_RAMP_DELETE_CMD\n"
              "rr_ramp_delete failed: ERR_JW_RECV_FAILED\n"
              "rr_get_ramp_info: ERR_JW_RECV_FAILED\n");
    EXPECT_EQ(si->nRamps, 1);
    EXPECT_EQ(si->slotRampId[1], 77);  // still held by the board
  }
  // Three refused list requests from the first build, then one good list and three refused deletes
  // of slot 1 from the second.
  EXPECT_EQ(sent(), (std::vector<bytes>{{27}, {27}, {27}, {27}, {47, 1}, {47, 1}, {47, 1}}));
}

TEST_F(RampSetsOnBoard, KeepModeOnABoardWithoutJwSlotsFailsAtTheList) {
  ScopedEnv keep_mode("KEEP_RAMPS_LOADED_IN_INSTR", "1");
  write_ramp("a.b7", swli_header());
  // No board is opened here: the board type alone makes the list request fail. By then the table
  // is stored, so its one set is still there after the error.
  si->instrBdType = BD_NONE;
  MsgCapture msgs;
  EXPECT_EQ(rr_get_ramp_info(si), ERR_WRONG_INSTR_BOARD);
  EXPECT_NE(msgs.text().find("jw_ramp_request failed: ERR_WRONG_INSTR_BOARD\n"), std::string::npos);
  EXPECT_EQ(si->nRamps, 1);
}

}  // namespace
