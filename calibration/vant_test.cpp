/*
 * Exercises the VANT record, the magnification check and the materials reader through their public
 * functions. The record tests also swap the allocation hooks, to count live blocks or to refuse
 * allocations at a chosen point; the counting hooks must be in place before the refusing ones,
 * which forward to them. The reader tests write a file into a temporary folder, read it and
 * compare both the list and the printed text, much of it character by character, so a change of
 * wording in the reader shows up here.
 */
#include "calibration/vant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"

namespace {

// Lets the first `allowed` allocations through (to the hooks in place before it) and refuses
// the rest while it lives.
class RefuseAfter {
 public:
  // The lambdas capture nothing and work on static members, so one instance may live at a time: a
  // second would save the first one's lambdas as the next hooks, and they would then call
  // themselves. The release hook is left alone, so code that fails midway can still give back what
  // it got.
  explicit RefuseAfter(int allowed)
      : malloc_(u_malloc_fn), calloc_(u_calloc_fn), realloc_(u_realloc_fn) {
    left_ = allowed;
    next_malloc_ = malloc_;
    next_calloc_ = calloc_;
    next_realloc_ = realloc_;
    // The three hooks share one count. It goes on falling below zero, so after the first refusal
    // the later requests are refused too.
    u_malloc_fn = [](std::size_t n) { return left_-- > 0 ? next_malloc_(n) : nullptr; };
    u_calloc_fn = [](std::size_t c, std::size_t n) {
      return left_-- > 0 ? next_calloc_(c, n) : nullptr;
    };
    u_realloc_fn = [](void* p, std::size_t n) {
      return left_-- > 0 ? next_realloc_(p, n) : nullptr;
    };
  }
  // Puts back the hooks this object found, which may be those of a CountingHooks around it.
  ~RefuseAfter() {
    u_malloc_fn = malloc_;
    u_calloc_fn = calloc_;
    u_realloc_fn = realloc_;
  }

 private:
  // Shared with the lambdas, while the plain members further down keep what the destructor
  // restores.
  static inline int left_ = 0;
  static inline u_malloc_fn_t next_malloc_ = nullptr;
  static inline u_calloc_fn_t next_calloc_ = nullptr;
  static inline u_realloc_fn_t next_realloc_ = nullptr;
  u_malloc_fn_t malloc_;
  u_calloc_fn_t calloc_;
  u_realloc_fn_t realloc_;
};

// Spot checks at both ends of the arrays, such as disper[14][9] and avgK0[0][0], show that the
// fills reach the last row and column. Fields expected to be zero or null here rely on the zeroed
// allocation.
TEST(VantInfo, CreatedWithItsCreationValues) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  ASSERT_NE(s.vantInfo, nullptr);
  const vant_info_t& vi = *s.vantInfo;
  EXPECT_STREQ(vi.materialsFile, "VantMaterials.txt");
  EXPECT_STREQ(vi.logFile, "VantLog.txt");
  ASSERT_NE(vi.magTable, nullptr);
  const double mags[] = {0.8, 1.0, 1.7, 4.0};
  for (int i = 0; i < VANT_N_MAGS; ++i) EXPECT_EQ(vi.magTable->mag[i], mags[i]) << i;
  EXPECT_EQ(vi.magTable->materials, nullptr);
  EXPECT_EQ(vi.regionCount, 0);
  EXPECT_EQ(vi.regionImage.matrix, nullptr);
  EXPECT_EQ(vi.regionMask.matrix, nullptr);
  EXPECT_EQ(vi.workPos[0], HUGE_VAL);
  EXPECT_EQ(vi.workPos[1], HUGE_VAL);
  EXPECT_EQ(vi.dmiScale, 2.0);
  EXPECT_EQ(vi.imageRot, 0.0);
  for (double v : vi.sys) EXPECT_EQ(v, HUGE_VAL);
  EXPECT_EQ(vi.zeroPtPos[1], HUGE_VAL);
  EXPECT_EQ(vi.disper[14][9], HUGE_VAL);
  EXPECT_EQ(vi.avgK0[0][0], HUGE_VAL);
  EXPECT_EQ(vi.dmiCenter[3].x, 0.0f);
  EXPECT_EQ(vi.tiltCenter[14].y, 0.0f);
  EXPECT_EQ(vi.zeroGagePer, 1800);
  EXPECT_EQ(vi.tempPer, 1800);
  EXPECT_EQ(vi.temperature, 1.0);
  for (int idx : vi.magIndex) EXPECT_EQ(idx, -1);
  EXPECT_EQ(vi.magState, 0);
  EXPECT_EQ(vi.workA[0], HUGE_VAL);
  EXPECT_EQ(vi.workB[14], HUGE_VAL);
  EXPECT_EQ(vi.sumA[7], 0.0);
  EXPECT_EQ(vi.matName[9][0], '\0');
  EXPECT_EQ(vi.valD[9], HUGE_VAL);
  EXPECT_EQ(vi.flagB[9], 0);
  for (double v : vi.workVals) EXPECT_EQ(v, HUGE_VAL);
  EXPECT_EQ(vi.logLimit, 1000000);
  EXPECT_EQ(vi.logKeep, 500000);
  vant_free_info(&s);
}

// Sets values in both groups, so the test notices a reset that leaves working state behind and one
// that goes too far: dmiScale and magIndex must survive.
TEST(VantInfo, ResetPutsTheWorkingStateBackButKeepsTheCalibration) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t* vi = s.vantInfo;
  vi->magState = 3;
  vi->workA[2] = 1.5;
  vi->workCount[4] = 9;
  std::strcpy(vi->matName[1], "Aluminum");
  vi->valB[1] = 2.0;
  vi->flagA[0] = 1;
  vi->workVals[5] = 0.5;
  vi->dmiScale = 3.0;
  vi->magIndex[0] = 2;
  vant_reset_mag_state(vi);
  EXPECT_EQ(vi->magState, 0);
  EXPECT_EQ(vi->workA[2], HUGE_VAL);
  EXPECT_EQ(vi->workCount[4], 0);
  EXPECT_EQ(vi->matName[1][0], '\0');
  EXPECT_EQ(vi->valB[1], HUGE_VAL);
  EXPECT_EQ(vi->flagA[0], 0);
  EXPECT_EQ(vi->workVals[5], HUGE_VAL);
  EXPECT_EQ(vi->dmiScale, 3.0);
  EXPECT_EQ(vi->magIndex[0], 2);
  vant_free_info(&s);
}

TEST(VantInfo, ExistingRecordIsKept) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t* first = s.vantInfo;
  // Differs from the creation value 2.0, so a second initialisation of the same block would show
  // as well as a replaced one.
  first->dmiScale = 4.0;
  EXPECT_EQ(vant_alloc_info(&s), 0);
  EXPECT_EQ(s.vantInfo, first);
  EXPECT_EQ(s.vantInfo->dmiScale, 4.0);
  vant_free_info(&s);
}

// Each round lets one more allocation succeed: with 0 the record itself is refused, with 1 the
// magnification table, and with 2 and 3 creation stops in the two texts. No block may stay live in
// any round.
TEST(VantInfo, FailedCreationLeavesNothingBehind) {
  for (int allowed = 0; allowed < 4; ++allowed) {
    CountingHooks hooks;
    sys_info_t s{};
    {
      // Made after CountingHooks so that the permitted allocations are counted, and gone before
      // the checks.
      RefuseAfter refuse(allowed);
      EXPECT_EQ(vant_alloc_info(&s), ERR_NO_MEM) << allowed;
    }
    EXPECT_EQ(s.vantInfo, nullptr) << allowed;
    EXPECT_EQ(hooks.live(), 0u) << allowed;
  }
  EXPECT_EQ(vant_alloc_info(nullptr), ERR_INVALID_PARAM);
}

TEST(VantInfo, FreeReleasesEverythingItOwns) {
  CountingHooks hooks;
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t* vi = s.vantInfo;
  // Stands in for a list read from a file. It comes from the same hooks, because vant_free_info
  // releases it through u_free_fn.
  vi->magTable->materials = static_cast<vant_material_t*>(u_calloc_fn(5, sizeof(vant_material_t)));
  vi->regionImage.window = {0, 0, 16, 8};
  ASSERT_EQ(buf_smatrix_alloc(&vi->regionImage), 0);
  vi->regionMask.window = {0, 0, 16, 8};
  ASSERT_EQ(buf_mask_alloc(&vi->regionMask), 0);
  vant_free_info(&s);
  EXPECT_EQ(s.vantInfo, nullptr);
  // Zero live blocks covers the texts, the table, the list and both region buffers together; the
  // next check catches a release of something the hooks never handed out.
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  vant_free_info(&s);  // absent: nothing
}

// ---- Magnification check ---------------------------------------------------------------------

TEST(VantCheckMagnifications, MatchesEachNominalMagnificationToAnAllowedOne) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  s.magCount = 3;
  s.nomMag[0] = 1.0;
  s.nomMag[1] = 4.0;
  s.nomMag[2] = 0.8009;  // within 0.001
  // A leftover beyond magCount: the check must put it back to -1 although it never looks at
  // nomMag[5].
  s.vantInfo->magIndex[5] = 7;
  MsgCapture cap;
  EXPECT_EQ(vant_check_magnifications(&s, s.vantInfo), 0);
  const int expected[VANT_MAX_MAGS] = {1, 3, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < VANT_MAX_MAGS; ++i) EXPECT_EQ(s.vantInfo->magIndex[i], expected[i]) << i;
  EXPECT_EQ(cap.text(), "");
  vant_free_info(&s);
}

// The first magnification is valid and the second is not, which shows that the match found before
// the refusal stays at index 2, the place of 1.7.
TEST(VantCheckMagnifications, RefusesAMagnificationTheSystemCannotHave) {
  sys_info_t s{};
  ASSERT_EQ(vant_alloc_info(&s), 0);
  s.magCount = 2;
  s.nomMag[0] = 1.7;
  s.nomMag[1] = 2.0;
  MsgCapture cap;
  EXPECT_EQ(vant_check_magnifications(&s, s.vantInfo), ERR_VANT_INVALID_MAGNIFICATION);
  EXPECT_EQ(cap.text(), "Magnification 2.0 is not allowed on an VANT system\n");
  EXPECT_EQ(s.vantInfo->magIndex[0], 2);
  EXPECT_EQ(s.vantInfo->magIndex[1], -1);
  // 0.002 away from 1.0, twice the tolerance, so it must be refused although it is near an allowed
  // value.
  s.nomMag[1] = 1.002;
  EXPECT_EQ(vant_check_magnifications(&s, s.vantInfo), ERR_VANT_INVALID_MAGNIFICATION);

  EXPECT_EQ(vant_check_magnifications(nullptr, s.vantInfo), ERR_SYS_INFO_NOT_AVAIL);
  EXPECT_EQ(vant_check_magnifications(&s, nullptr), ERR_VANT_NO_VANT_INFO);
  vant_free_info(&s);
}

// ---- Materials file --------------------------------------------------------------------------

const std::string kHeading = "## Quorvent VANT Materials File - Format 1\n";
// The same text as the sample line inside vant.cpp, which is not visible from here. It serves both
// as valid input and as part of the expected help, so the two copies must change together.
const std::string kSample =
    "\"Aluminum\"              023.000000  085.000000  00.035766  00.000000  00.000000  "
    "00.000000  00.000000  # 606\n";
// The bounds appear as 6.28319 because %g prints six significant digits; the reader compares
// against the full value of two pi. The text has no line end after the last "##", as the help adds
// one.
const std::string kFormat =
    "##\n## Name      = Material name in quotes (up to 20 chars)\n## N         = N [0,100]\n"
    "## K         = K [0,100]\n"
    "## PCOR      = Phase Change On Reflection [-6.28319,6.28319] rad \n"
    "## Disper[0] = Dispersion for 0.8X mag (75mm FOV) [-6.28319,6.28319] rad \n"
    "## Disper[1] = Dispersion for 1.0X mag (65mm FOV) [-6.28319,6.28319] rad \n"
    "## Disper[2] = Dispersion for 1.7X mag (35mm FOV) [-6.28319,6.28319] rad \n"
    "## Disper[3] = Dispersion for 4.0X mag (15mm FOV) [-6.28319,6.28319] rad \n"
    "## Comment   = Optional comment beginning with '#' (up to 100 chars)\n##";
const std::string kHelp =
    "No acceptable material specs found\n"
    "File heading (required):\n\n## Quorvent VANT Materials File - Format 1\n"
    "Line format description:\n\n" +
    kFormat + "\nSample line:\n\n" + kSample + "\n";
const std::string kErrors = "Error(s) reading VANT materials file:\n";

// A materials file in a temporary folder and the list it was read into.
class MatlsFile : public ::testing::Test {
 protected:
  // Builds the description before a test body installs CountingHooks. It lives as long as the
  // process and would otherwise be counted as a leaked block.
  void SetUp() override { ASSERT_EQ(vant_build_matls_format(), 0); }
  // Runs after the hooks of a test body are gone, so a test that counts blocks has to release
  // list_ itself and set it to null.
  void TearDown() override { u_free_fn(list_); }

  // Leaves list_ as it is, so a test can read twice and see whether the old list was replaced or
  // kept. The captured text is cleared so that printed() sees this read alone.
  err_code_t read(const std::string& content) {
    path_ = dir_.write("VantMaterials.txt", content).string();
    cap_.clear();
    return vant_read_matls_file(path_.c_str(), &list_);
  }
  // Everything printed after the opening line.
  std::string printed() {
    std::string text = cap_.take();
    std::string opening = "Reading VANT materials file \"" + path_ + "\"\n";
    EXPECT_EQ(text.substr(0, opening.size()), opening);
    // The min keeps substr from throwing when less was printed than expected; the check above has
    // then already recorded the failure.
    return text.substr(std::min(opening.size(), text.size()));
  }
  std::vector<const vant_material_t*> materials() const {
    std::vector<const vant_material_t*> out;
    // The first material also has index 0, so the end is recognised by index 0 together with an
    // empty name. Comment entries carry -1 and are included.
    for (const vant_material_t* m = list_; m != nullptr && (m->index != 0 || m->name[0]); ++m) {
      out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
  MsgCapture cap_;
  vant_material_t* list_ = nullptr;
};

TEST_F(MatlsFile, ReadsTheHeadingAndTheSampleLine) {
  ASSERT_EQ(read(kHeading + kSample), 0);
  EXPECT_EQ(printed(), "");
  auto m = materials();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]->index, 0);
  EXPECT_STREQ(m[0]->name, "Aluminum");
  EXPECT_EQ(m[0]->n, 23.0);
  EXPECT_EQ(m[0]->k, 85.0);
  EXPECT_EQ(m[0]->pcor, 0.035766);
  for (double d : m[0]->disper) EXPECT_EQ(d, 0.0);
  EXPECT_STREQ(m[0]->comment, "# 606");
  const vant_material_t zero{};
  // Compares the whole entry, not just its name, with a zeroed one.
  EXPECT_EQ(std::memcmp(&list_[1], &zero, sizeof zero), 0);  // the list's end
}

// The comment stands before the heading and loses its carriage return. The "##" line and the blank
// ones leave no entry, so Fused Silica follows at position 1 with number 0. Its dispersions
// include plus and minus two pi, which shows that the bounds themselves are accepted.
TEST_F(MatlsFile, KeepsCommentLinesAndQuotedNamesWithBlanks) {
  ASSERT_EQ(read("# my materials\r\n" + kHeading +
                 "## skipped\n\n   \t\n"
                 "'Fused Silica' 1.45 0 * ? -6.283185307179586 6.283185307179586 0\n"
                 "\"Gold\" 0.2 3.3 0.1 0.2 0.3 0.4 0.5 #no blank\n"),
            0);
  EXPECT_EQ(printed(), "");
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(list_[0].index, -1);
  EXPECT_STREQ(list_[0].comment, "# my materials");
  EXPECT_EQ(list_[1].index, 0);
  EXPECT_STREQ(list_[1].name, "Fused Silica");
  EXPECT_EQ(list_[1].pcor, HUGE_VAL);
  EXPECT_EQ(list_[1].disper[0], HUGE_VAL);
  EXPECT_STREQ(list_[1].comment, "");
  EXPECT_EQ(list_[2].index, 1);
  EXPECT_STREQ(list_[2].name, "Gold");
  EXPECT_STREQ(list_[2].comment, "#no blank");
  EXPECT_EQ(list_[2].disper[3], 0.5);
}

// Twelve materials make the list grow at the 1st, 5th and 10th, to 5, 10 and 15 entries. Counting
// them with materials() works only if the tail is zeroed after each growth.
TEST_F(MatlsFile, GrowsTheListAndAlwaysEndsItWithAZeroEntry) {
  std::string content = kHeading;
  for (int i = 0; i < 12; ++i) content += "\"M" + std::to_string(i) + "\" 1 1 0 0 0 0 0\n";
  ASSERT_EQ(read(content), 0);
  auto m = materials();
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m[11]->index, 11);
  EXPECT_STREQ(m[11]->name, "M11");
}

struct BadLine {
  const char* line;
  const char* messages;  // after the first-error heading and before "Accepted"
};

// The cases cover values out of range, NaN, trailing characters after a number, a name of 21
// characters, mixed quotes, an empty name, a missing field and a surplus one. Name reports show
// doubled quotes because the quoted text is printed with its own quotes inside the message's.
const BadLine kBadLines[] = {
    {"\"Steel\" 101 0 0 0 0 0 0",
     "\tInvalid N value \"101\" (field 2)\n\tError in line 2:\n  \"Steel\" 101 0 0 0 0 0 0\n"
     "\t\tThe N value must be a number\n\tgreater than or equal to 0 and\n"
     "\tless than or equal to 100\n"},
    {"\"Steel\" 1 1 7 0 0 0 0",
     "\tInvalid PCOR value \"7\" (field 4)\n\tError in line 2:\n  \"Steel\" 1 1 7 0 0 0 0\n"
     "\t\tThe PCOR value must be a number\n\tgreater than or equal to -6.28319 and\n"
     "\tless than or equal to 6.28319\n"},
    {"\"Steel\" 1 1 0 0 0 0 nan",
     "\tInvalid Disper[3] value \"nan\" (field 8)\n\tError in line 2:\n  \"Steel\" 1 1 0 0 0 0 "
     "nan\n"
     "\t\tThe Disper[3] value must be a number\n\tgreater than or equal to -6.28319 and\n"
     "\tless than or equal to 6.28319\n"},
    {"\"Steel\" 1 1x 0 0 0 0 0",
     "\tInvalid K value \"1x\" (field 3)\n\tError in line 2:\n  \"Steel\" 1 1x 0 0 0 0 0\n"
     "\t\tThe K value must be a number\n\tgreater than or equal to 0 and\n"
     "\tless than or equal to 100\n"},
    {"\"123456789012345678901\" 1 1 0 0 0 0 0",
     "\tInvalid Name value \"\"123456789012345678901\"\" (field 1)\n\tError in line 2:\n"
     "  \"123456789012345678901\" 1 1 0 0 0 0 0\n"
     "\tThe Name must be quoted text up to 20 characters long\n"},
    {"'Steel\" 1 1 0 0 0 0 0",
     "\tInvalid Name value \"'Steel\"\" (field 1)\n\tError in line 2:\n"
     "  'Steel\" 1 1 0 0 0 0 0\n\tThe Name must be quoted text up to 20 characters long\n"},
    {"\"\" 1 1 0 0 0 0 0",
     "\tInvalid Name value \"\"\"\" (field 1)\n\tError in line 2:\n  \"\" 1 1 0 0 0 0 0\n"
     "\tThe Name must be quoted text up to 20 characters long\n"},
    {"\"Steel\" 1 1 0 0",
     "\tMissing Disper[1] value (field 6)\n\tError in line 2:\n  \"Steel\" 1 1 0 0\n"},
    {"\"Steel\" 1 1 0 0 0 0 0 extra",
     "\tUnexpected token \"extra\" (field 9)\n\tError in line 2:\n  \"Steel\" 1 1 0 0 0 0 0 "
     "extra\n"},
};

TEST_F(MatlsFile, BadLineIsDroppedAndTheRestAccepted) {
  for (const BadLine& b : kBadLines) {
    SCOPED_TRACE(b.line);
    // Starts each round without a list, so a material left from the previous case cannot pass for
    // a result of this one.
    u_free_fn(list_);
    list_ = nullptr;
    ASSERT_EQ(read(kHeading + b.line + "\n" + kSample), 0);
    // Whole-text equality also proves that one fault gives one report and that reading went on to
    // the valid sample line.
    EXPECT_EQ(printed(), kErrors + b.messages + "Accepted 1 of 2 material specs\n");
    auto m = materials();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_STREQ(m[0]->name, "Aluminum");
  }
}

// Three ways to end without a material: an empty file, comments only, and a single refused line.
// In the last case the error report comes first, so only the start of the text is compared.
TEST_F(MatlsFile, WithoutAnAcceptableMaterialTheFormatIsShown) {
  EXPECT_EQ(read(""), ERR_VANT_CORRUPT_MATLS_FILE);
  EXPECT_EQ(printed(), kHelp);
  EXPECT_EQ(read(kHeading + "# only a comment\n"), ERR_VANT_CORRUPT_MATLS_FILE);
  EXPECT_EQ(printed(), kHelp);
  EXPECT_EQ(read(kHeading + "\"Steel\" 101 0 0 0 0 0 0\n"), ERR_VANT_CORRUPT_MATLS_FILE);
  EXPECT_EQ(printed().substr(0, kErrors.size()), kErrors);
  EXPECT_EQ(list_, nullptr);
}

struct FatalCase {
  const char* name;
  std::string content;
  std::string messages;
};

// Each case also contains the valid sample line, which must not rescue the read. The second
// heading has a single '#' and is still treated as a heading because of its title. In the last
// case "# " and 199 letters make 201 characters, one too many, and the report omits the line's
// text.
const FatalCase kFatalCases[] = {
    {"format 2", "## Quorvent VANT Materials File - Format 2\n" + kSample,
     "\tFile format 2 is not supported\n\tError in line 1:\n"
     "  ## Quorvent VANT Materials File - Format 2\n"},
    {"no format number", "# Quorvent VANT Materials File - Format\n" + kSample,
     "\tHeading is missing a file format specification\n\tError in line 1:\n"
     "  # Quorvent VANT Materials File - Format\n"},
    {"material before the heading", kSample + kHeading,
     "\tMissing heading\n\tError in line 1:\n  " + kSample},
    {"line of 201 characters", kHeading + "# " + std::string(199, 'x') + "\n" + kSample,
     "\tLine longer than 200 characters\n\tError in line 2\n"},
};

TEST_F(MatlsFile, FatalFaultEndsTheRead) {
  for (const FatalCase& f : kFatalCases) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(read(f.content), ERR_VANT_CORRUPT_MATLS_FILE);
    // Nothing may follow the report: neither an "Accepted" line nor the help is printed after a
    // fatal fault.
    EXPECT_EQ(printed(), kErrors + f.messages);
    EXPECT_EQ(list_, nullptr);
  }
}

TEST_F(MatlsFile, LineOf200CharactersIsAccepted) {
  std::string line = "\"Long\" 1 1 0 0 0 0 0 #";
  // The start is 22 characters long, so 178 letters are added. The comment from '#' on has 179
  // characters and is cut to 100. The carriage return in the file is the 201st character and must
  // not count.
  line += std::string(200 - line.size(), 'c');
  ASSERT_EQ(read(kHeading + line + "\r\n"), 0);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(std::strlen(list_[0].comment), 100u);  // the comment is cut to its field
}

// A valid material comes first, and far more bad lines follow than are tolerated. The text must
// end with the "Too many errors" message, so no help comes after it.
TEST_F(MatlsFile, MoreThanTenErrorsEndTheRead) {
  std::string content = kHeading + kSample;
  for (int i = 0; i < 101; ++i) content += "\"Bad\" 101 0 0 0 0 0 0\n";
  EXPECT_EQ(read(content), ERR_VANT_CORRUPT_MATLS_FILE);
  std::string text = printed();
  const std::string tooMany = "Too many errors reading VANT materials file\n";
  ASSERT_GE(text.size(), tooMany.size());
  EXPECT_EQ(text.substr(text.size() - tooMany.size()), tooMany);
  // Lines 3 to 13 hold the eleven errors.
  EXPECT_NE(text.find("\tError in line 13:"), std::string::npos);
  EXPECT_EQ(text.find("\tError in line 14:"), std::string::npos);
  // A material accepted before the read failed is not handed out.
  EXPECT_EQ(list_, nullptr);
}

TEST_F(MatlsFile, NewListReplacesTheOldOneAndFailuresLeakNothing) {
  CountingHooks hooks;
  ASSERT_EQ(read(kHeading + kSample), 0);
  vant_material_t* first = list_;
  ASSERT_EQ(read(kHeading + "\"Gold\" 0.2 3.3 0.1 0.2 0.3 0.4 0.5\n"), 0);
  // A dependable comparison: the new list is allocated while the old one is still held, so the two
  // cannot share an address. The old pointer is only compared, not followed.
  EXPECT_NE(list_, first);
  EXPECT_STREQ(list_[0].name, "Gold");
  vant_material_t* second = list_;
  // A list read before a fatal error is released; the caller's list stays.
  EXPECT_EQ(read(kHeading + kSample + kSample + "## Quorvent VANT Materials File - Format 3\n"),
            ERR_VANT_CORRUPT_MATLS_FILE);
  // The failed read had accepted two materials before the unsupported second heading; the caller
  // still holds the list of the read before it.
  EXPECT_EQ(list_, second);
  u_free_fn(list_);
  // Keeps TearDown from releasing the same block a second time.
  list_ = nullptr;
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

// Six materials are needed so that the list has to grow, which happens at the fifth. With 0 the
// first block is refused; with 1 it is granted and the growth fails, and the block already held
// must still be released.
TEST_F(MatlsFile, StorageThatCannotBeHadEndsTheRead) {
  for (int allowed = 0; allowed < 2; ++allowed) {  // the first block, then its growth
    SCOPED_TRACE(allowed);
    CountingHooks hooks;
    std::string content = kHeading;
    for (int i = 0; i < 6; ++i) content += kSample;
    path_ = dir_.write("VantMaterials.txt", content).string();
    cap_.clear();
    err_code_t err;
    {
      // Covers the call alone: the file is written before it, and the original hooks are back
      // before the live blocks are counted.
      RefuseAfter refuse(allowed);
      err = vant_read_matls_file(path_.c_str(), &list_);
    }
    EXPECT_EQ(err, ERR_NO_MEM);
    EXPECT_NE(cap_.text().find("\tOut of memory\n"), std::string::npos);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(hooks.live(), 0u);
  }
}

TEST_F(MatlsFile, MissingFileAndBadArguments) {
  std::string missing = (dir_ / "none.txt").string();
  EXPECT_EQ(vant_read_matls_file(missing.c_str(), &list_), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(cap_.take(), "Cannot open VANT materials file \"" + missing + "\"\n");
  EXPECT_EQ(vant_read_matls_file("", &list_), ERR_INVALID_PARAM);
  EXPECT_EQ(vant_read_matls_file(nullptr, &list_), ERR_INVALID_PARAM);
  EXPECT_EQ(vant_read_matls_file(missing.c_str(), nullptr), ERR_INVALID_PARAM);
  // take() emptied the capture after the first call, so this shows that the three calls with bad
  // arguments print nothing.
  EXPECT_EQ(cap_.text(), "");
}

// The same pointer after a second build proves that the text was neither replaced nor allocated
// again, so a pointer obtained earlier stays valid.
TEST_F(MatlsFile, FormatDescriptionIsBuiltOnce) {
  const char* first = vant_matls_format();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), kFormat);
  EXPECT_EQ(vant_build_matls_format(), 0);
  EXPECT_EQ(vant_matls_format(), first);
}

}  // namespace
