/*
 * Checks the ramp file writer, reader, header swap and text dump. Most tests start from one filled
 * header and a run of counting samples, and compare the result with bytes that a small builder
 * places at literal offsets, so the code under test never supplies its own expected answer. The
 * reader is fed those built bytes directly, including cut and altered forms of them, and the round
 * trip then joins writer and reader. Hook objects that count or refuse allocations show who owns
 * each block and what happens when memory runs out. They act while in scope, so where they are
 * declared matters.
 */
#include "instrument/ramps/ramp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "instrument/ramps/ramps_testing.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"

namespace {

// A header with a different value in every field, spare and reserved bytes included.
rr_ramp_hdr_t sample_header(std::int32_t n_points) {
  // The floats below are all exact in binary (14.3125, 1.0625, -0.5), so they can be compared with
  // == or memcmp and print as short decimals in the dump tests.
  rr_ramp_hdr_t h{};
  h.magicNumber = RR_MAGIC_NUMBER;
  h.rampType = 0;
  h.pztID = 12345;
  h.rampID = 7;
  h.nPoints = n_points;
  h.rampUp = 1;
  h.rampStart = 2;
  h.rampLinear = 3;
  h.rampEnd = 4;
  h.sampleClkFreq = 4.5f;
  h.cameraRate = 25.0f;
  h.updateRate = 64647;
  h.grabSkip = 1;
  h.rampSlope = 81.0f;
  h.trigStartAddr = 2;
  h.trigEndAddr = 10;
  h.rampGainDflt = 2048;
  h.rampTriple[0] = 0.5f;
  h.rampTriple[1] = 1.25f;
  h.rampTriple[2] = -2.0f;
  h.scanLen = 10.25f;
  h.polar = 'b';
  h.offset = 32768;
  h.nBuckets = 40;
  h.rampLin = 0.75f;
  h.rampTrim = -0.5f;
  h.cameraPClock = 14.3125f;
  h.cameraHPeriod = 910;
  h.cameraVPeriod = 525;
  h.cameraInterlace = 1;
  h.rampMux = 0;
  h.instrBdType = 8;
  h.compGain = 2;
  h.compFilter = 3;
  // A negative integer shows that the sign survives the byte order change: -17 is 0xFFFFFFEF,
  // stored big-endian as FF FF FF EF.
  h.leakage = -17;
  h.adcMin = 100;
  h.adcMax = 4000;
  h.adcFirst = 200;
  h.adcMid = 2100;
  h.adcLast = 3900;
  h.scanCal = 1.0625f;
  h.reserved41 = 0x11223344;
  h.fringesPerFrame = 0.25f;
  h.objMag = 20.0f;
  h.wavelenSelect = 3;
  h.reserved45 = 0x55667788;
  h.scanRising = 1;
  for (int i = 0; i < 8; ++i) h.reserved47[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The pattern 1, 4, 7 ... wraps past 255 at i = 85 but repeats no value within 132 bytes, so a
  // shifted or shortened copy of the area cannot compare equal.
  for (int i = 0; i < 132; ++i) h.spare[i] = static_cast<std::uint8_t>(3 * i + 1);
  return h;
}

// Counting starts at 1000 (0x03E8), whose two bytes differ, so samples left in the wrong byte
// order do not pass.
std::vector<std::uint16_t> sample_values(int n) {
  std::vector<std::uint16_t> s(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(1000 + i);
  return s;
}

// The file as the instruments write it, built byte by byte from hand-written offsets and byte
// orders, independent of the record's layout and of our writer.
class GoldenFile {
 public:
  // The header area exists in full from the start. The be, le and raw calls overwrite it in place
  // and may come in any order, while sample() appends, which puts the first sample at offset 328.
  // Offsets are not range checked, so a four-byte value must start at 324 or lower.
  GoldenFile() : bytes_(328, '\0') {}
  void be(std::size_t at, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so the most significant byte lands first: 12 becomes 00 00 00
    // 0C.
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(v >> (24 - 8 * i));
  }
  void le(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>(v >> (8 * i));
  }
  // Stores the float's bit pattern, not its converted value: 25.0f goes out as 0x41C80000.
  void be(std::size_t at, float v) { be(at, std::bit_cast<std::uint32_t>(v)); }
  void le(std::size_t at, float v) { le(at, std::bit_cast<std::uint32_t>(v)); }
  // Without the signed overloads, an int32 argument would convert equally well to uint32 and to
  // float, and the call would be ambiguous.
  void be(std::size_t at, std::int32_t v) { be(at, static_cast<std::uint32_t>(v)); }
  void le(std::size_t at, std::int32_t v) { le(at, static_cast<std::uint32_t>(v)); }
  void raw(std::size_t at, std::uint8_t v) { bytes_[at] = static_cast<char>(v); }
  void sample(std::uint16_t v) {
    bytes_.push_back(static_cast<char>(v >> 8));
    bytes_.push_back(static_cast<char>(v & 0xFF));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Takes the magic and nPoints from the header as they are and never compares nPoints with the
// number of samples. The corrupt-file cases depend on this to build files whose count does not
// match their content.
std::string golden_bytes(const rr_ramp_hdr_t& h, const std::vector<std::uint16_t>& samples) {
  GoldenFile g;
  g.be(0, h.magicNumber);
  g.be(4, h.rampType);
  g.be(8, h.pztID);
  g.be(12, h.rampID);
  g.be(16, h.nPoints);
  g.be(20, h.rampUp);
  g.be(24, h.rampStart);
  g.be(28, h.rampLinear);
  g.be(32, h.rampEnd);
  g.be(36, h.sampleClkFreq);
  g.be(40, h.cameraRate);
  g.be(44, h.updateRate);
  g.be(48, h.grabSkip);
  g.be(52, h.rampSlope);
  g.be(56, h.trigStartAddr);
  g.be(60, h.trigEndAddr);
  g.be(64, h.rampGainDflt);
  g.be(68, h.rampTriple[0]);
  g.be(72, h.rampTriple[1]);
  g.be(76, h.rampTriple[2]);
  g.be(80, h.scanLen);
  g.be(84, h.polar);
  g.be(88, h.offset);
  g.be(92, h.nBuckets);
  g.be(96, h.rampLin);
  g.be(100, h.rampTrim);
  g.be(104, h.cameraPClock);
  g.be(108, h.cameraHPeriod);
  g.be(112, h.cameraVPeriod);
  g.be(116, h.cameraInterlace);
  g.be(120, h.rampMux);
  g.be(124, h.instrBdType);
  g.be(128, h.compGain);
  g.be(132, h.compFilter);
  g.be(136, h.leakage);
  g.be(140, h.adcMin);
  g.be(144, h.adcMax);
  g.be(148, h.adcFirst);
  g.be(152, h.adcMid);
  g.be(156, h.adcLast);
  g.be(160, h.scanCal);
  g.be(164, h.reserved41);
  // The byte order changes here: words 0 to 41 (offsets 0 to 167) are big-endian, the five words
  // from 168 to 187 little-endian. The bytes after them are copied unchanged, 188 to 195 and then
  // 196 to 327, which ends the header at 328.
  g.le(168, h.fringesPerFrame);
  g.le(172, h.objMag);
  g.le(176, h.wavelenSelect);
  g.le(180, h.reserved45);
  g.le(184, h.scanRising);
  for (int i = 0; i < 8; ++i) g.raw(188 + i, h.reserved47[i]);
  for (int i = 0; i < 132; ++i) g.raw(196 + i, h.spare[i]);
  for (std::uint16_t v : samples) g.sample(v);
  return g.bytes();
}

std::string hex_at(const std::string& bytes, std::size_t at, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    // The cast keeps bytes of 0x80 and above from being sign-extended where char is signed. 0xE8
    // would otherwise format as FFFFFFE8 and be cut to FFF by the four-byte buffer.
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(bytes[at + i]));
    out += b;
  }
  return out;
}

TEST(RampFileWrite, WritesTheFileByteForByteAsInstrumentsDo) {
  TempDir dir;
  rr_ramp_hdr_t h = sample_header(12);
  std::vector<std::uint16_t> s = sample_values(12);
  std::string path = (dir / "d10s81c25.b12345").string();
  ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, s.data()), NO_ERROR);
  std::string written = read_file_bytes(path);
  // Stops the test on a short file, because the checks below index up to offset 331.
  ASSERT_EQ(written.size(), 328u + 24u);
  EXPECT_EQ(written, golden_bytes(h, s));
  // A few fixed points, so that the golden builder itself cannot be wrong in the same way.
  EXPECT_EQ(written.substr(0, 4), "RAMQ");
  EXPECT_EQ(hex_at(written, 16, 4), "0000000C");   // nPoints 12, big-endian
  EXPECT_EQ(hex_at(written, 40, 4), "41C80000");   // cameraRate 25.0f, big-endian
  EXPECT_EQ(hex_at(written, 164, 4), "11223344");  // the reserved word 41 is swapped too
  EXPECT_EQ(hex_at(written, 168, 4), "0000803E");  // fringesPerFrame 0.25f, little-endian
  EXPECT_EQ(hex_at(written, 176, 4), "03000000");  // wavelenSelect 3, little-endian
  EXPECT_EQ(hex_at(written, 184, 4), "01000000");  // scanRising 1, little-endian
  EXPECT_EQ(hex_at(written, 328, 4), "03E803E9");  // samples 1000, 1001, big-endian
}

TEST(RampFileRead, ReadsAGoldenFileIntoEveryField) {
  TempDir dir;
  rr_ramp_hdr_t expected = sample_header(12);
  std::vector<std::uint16_t> s = sample_values(12);
  std::string path = dir.write("golden", golden_bytes(expected, s)).string();
  rr_ramp_hdr_t h;
  // Fills the header with a non-zero pattern first, so that a field the reader forgets to set
  // fails the memcmp instead of matching by luck.
  std::memset(&h, 0x5A, sizeof h);
  // Must be null or a block from the hooks before the call, since the reader releases whatever
  // array it finds here.
  std::uint16_t* samples = nullptr;
  ASSERT_EQ(rr_read_ramp_file(path.c_str(), &h, &samples), NO_ERROR);
  EXPECT_EQ(std::memcmp(&h, &expected, sizeof h), 0);
  EXPECT_EQ(h.cameraRate, 25.0f);
  EXPECT_EQ(h.fringesPerFrame, 0.25f);
  ASSERT_NE(samples, nullptr);
  EXPECT_EQ(std::vector<std::uint16_t>(samples, samples + 12), s);
  u_free_fn(samples);
}

TEST(RampFileWrite, RoundTripKeepsEveryFieldAndLeavesTheCallersCopyAlone) {
  TempDir dir;
  rr_ramp_hdr_t h = sample_header(5);
  h.magicNumber = 0;  // the writer sets the magic on its own copy
  const rr_ramp_hdr_t before = h;
  // 0 and 0xFFFF look the same in either byte order; 1, 0x8000 and 0xFFFE do not, and the last two
  // also have the top bit set.
  std::vector<std::uint16_t> s = {0, 1, 0x8000, 0xFFFE, 0xFFFF};
  const std::vector<std::uint16_t> s_before = s;
  std::string path = (dir / "ramp").string();
  ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, s.data()), NO_ERROR);
  // The file needs swapped words and samples, so this fails if the writer ever swaps in the
  // caller's memory.
  EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
  EXPECT_EQ(s, s_before);

  rr_ramp_hdr_t back;
  std::uint16_t* samples = nullptr;
  ASSERT_EQ(rr_read_ramp_file(path.c_str(), &back, &samples), NO_ERROR);
  rr_ramp_hdr_t expected = before;
  expected.magicNumber = RR_MAGIC_NUMBER;
  EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
  EXPECT_EQ(std::vector<std::uint16_t>(samples, samples + 5), s);
  u_free_fn(samples);
}

TEST(RampFileWrite, AllocatesThroughTheHooksAndFreesBothCopies) {
  TempDir dir;
  rr_ramp_hdr_t h = sample_header(100);
  std::vector<std::uint16_t> s = sample_values(100);
  std::string path = (dir / "ramp").string();
  {
    CountingHooks hooks;
    ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, s.data()), NO_ERROR);
    // One block for the header copy and one for the sample copy; both must be gone when the call
    // returns.
    EXPECT_EQ(hooks.allocations(), 2u);
    EXPECT_EQ(hooks.live(), 0u);
  }
  CountingHooks hooks;
  std::uint16_t* samples = nullptr;
  rr_ramp_hdr_t back;
  ASSERT_EQ(rr_read_ramp_file(path.c_str(), &back, &samples), NO_ERROR);
  EXPECT_EQ(hooks.allocations(), 1u);
  // The block still live is the sample array, which now belongs to the caller and has to go back
  // through u_free_fn.
  EXPECT_EQ(hooks.live(), 1u);
  u_free_fn(samples);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

// One failing write. The path and the allocation limit are chosen so that each case reaches just
// the step it is meant to fail in.
struct WriteErrorCase {
  const char* name;
  std::int32_t n_points;
  bool with_samples;
  const char* path;  // relative to the temporary folder; absolute when it starts with '/'
  // Number of allocations granted before the hooks refuse: 0 fails the header copy, 1 lets that
  // through and fails the sample copy, and 9 is more than the writer's two.
  int allow_allocations;
  err_code_t expected;
};

TEST(RampFileWrite, ReportsEachFailure) {
  // A negative count comes back as ERR_NO_MEM although nine allocations are allowed, so the count
  // itself causes it. /dev/full is the Linux device that opens normally and fails writes with a
  // disk-full error, which separates a write failure from a create failure.
  const WriteErrorCase cases[] = {
      {"no samples", 4, false, "ramp", 9, ERR_INVALID_PARAM},
      {"negative count", -1, true, "ramp", 9, ERR_NO_MEM},
      {"no memory for the header", 4, true, "ramp", 0, ERR_NO_MEM},
      {"no memory for the samples", 4, true, "ramp", 1, ERR_NO_MEM},
      {"folder missing", 4, true, "missing/ramp", 9, ERR_CANT_CREATE_FILE},
      {"disk full", 4, true, "/dev/full", 9, ERR_CANT_WRITE_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    rr_ramp_hdr_t h = sample_header(c.n_points);
    std::vector<std::uint16_t> s = sample_values(4);
    std::string path = c.path[0] == '/' ? c.path : (dir / c.path).string();
    MsgCapture msgs;
    err_code_t rc;
    {
      RefusingHooks hooks(c.allow_allocations);
      rc = rr_write_ramp_file(path.c_str(), &h, c.with_samples ? s.data() : nullptr);
    }
    EXPECT_EQ(rc, c.expected);
    // The writer reports through its return code alone; any message text is left to the caller.
    EXPECT_EQ(msgs.text(), "");
    // Leaves out /dev/full, which exists anyway, and the missing folder, where the copies succeed
    // and creating the file is the step that fails.
    if (c.path[0] != '/' && c.expected != ERR_CANT_CREATE_FILE) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is created before the copies";
    }
  }
}

TEST(RampFileWrite, ZeroPointsWritesTheHeaderOnly) {
  TempDir dir;
  rr_ramp_hdr_t h = sample_header(0);
  // Gives the writer a non-null pointer even though no sample is to be read from it, because a
  // null array is an error of its own.
  std::uint16_t none = 0;
  std::string path = (dir / "ramp").string();
  ASSERT_EQ(rr_write_ramp_file(path.c_str(), &h, &none), NO_ERROR);
  EXPECT_EQ(read_file_bytes(path), golden_bytes(h, {}));
}

// Keeps the array expectation apart from the error code, because a file with zero or negative
// points reads with NO_ERROR and still yields no array.
struct ReadCase {
  const char* name;
  std::string bytes;
  err_code_t expected;
  bool samples_expected;
};

// The header claims n samples but none follow, so the result is 328 bytes long for any n.
std::string header_with_points(std::int32_t n) { return golden_bytes(sample_header(n), {}); }

TEST(RampFileRead, CorruptFilesGiveTheirErrorAndNoSamples) {
  std::string three_samples = golden_bytes(sample_header(3), {7, 8, 9});
  // The expected codes fix the order of the checks. The text file is far shorter than a header yet
  // counts as a wrong magic, so the magic is judged before the header's length; "RAM" is too short
  // even for that. Once the header is complete, missing samples mean a corrupt file: three samples
  // make 334 bytes, and both 332 and 333 are refused. The count 0x7FFFFFFF needs 4294967294 sample
  // bytes, which does not fit a 32-bit signed integer.
  const ReadCase cases[] = {
      {"empty", "", ERR_PREMATURE_EOF, false},
      {"three bytes", "RAM", ERR_PREMATURE_EOF, false},
      {"magic only", "RAMQ", ERR_PREMATURE_EOF, false},
      {"header one byte short", header_with_points(0).substr(0, 327), ERR_PREMATURE_EOF, false},
      {"other magic", "QMAR" + header_with_points(0).substr(4), ERR_NOT_A_RAMP_FILE, false},
      {"text file", "# Quorvent Ramp Configuration File\n", ERR_NOT_A_RAMP_FILE, false},
      {"one sample missing", three_samples.substr(0, three_samples.size() - 2),
       ERR_CORRUPT_RAMP_FILE, false},
      {"half a sample missing", three_samples.substr(0, three_samples.size() - 1),
       ERR_CORRUPT_RAMP_FILE, false},
      {"count far beyond the file", header_with_points(0x7FFFFFFF) + "abcd", ERR_CORRUPT_RAMP_FILE,
       false},
      {"extra bytes after the samples", three_samples + "trailing", NO_ERROR, true},
      {"zero points", header_with_points(0), NO_ERROR, false},
      {"negative points", header_with_points(-5), NO_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("ramp", c.bytes).string();
    rr_ramp_hdr_t h;
    // Has to be in place before the allocation below, so that the old array counts as a known
    // block when the reader frees it.
    CountingHooks hooks;
    // An array left from an earlier read is released, whatever the outcome.
    std::uint16_t* samples = static_cast<std::uint16_t*>(u_malloc_fn(16));
    MsgCapture msgs;
    EXPECT_EQ(rr_read_ramp_file(path.c_str(), &h, &samples), c.expected);
    EXPECT_EQ(samples != nullptr, c.samples_expected);
    if (c.samples_expected) {
      EXPECT_EQ(samples[0], 7);
      EXPECT_EQ(samples[2], 9);
      u_free_fn(samples);
    }
    // Covers both arrays: the one passed in, freed by the reader, and the new one, freed just
    // above when there was one.
    EXPECT_EQ(hooks.live(), 0u);
    // A corrupt count is refused before any memory is asked for: the only block is the
    // test's own.
    if (c.expected == ERR_CORRUPT_RAMP_FILE) {
      EXPECT_EQ(hooks.allocations(), 1u);
    }
    EXPECT_FALSE(hooks.freed_unknown_block());
    EXPECT_EQ(msgs.text(), "");
    // Only failures up to the end of the header are held to this; for a corrupt sample count the
    // header's content is not checked.
    if (c.expected == ERR_PREMATURE_EOF || c.expected == ERR_NOT_A_RAMP_FILE) {
      EXPECT_EQ(h.nPoints, 0) << "a failed read leaves the header zeroed";
    }
  }
}

TEST(RampFileRead, RefusesWhatIsNoFile) {
  TempDir dir;
  rr_ramp_hdr_t h;
  std::uint16_t* samples = nullptr;
  EXPECT_EQ(rr_read_ramp_file((dir / "missing").c_str(), &h, &samples), ERR_CANT_OPEN_FILE);
  // On Linux fopen can open a folder for reading and only the reads fail, so a plain fopen would
  // not give this answer.
  EXPECT_EQ(rr_read_ramp_file(dir.path().c_str(), &h, &samples), ERR_CANT_OPEN_FILE);
  // A null path counts as a file that cannot be opened, while a null header, below, is an invalid
  // parameter.
  EXPECT_EQ(rr_read_ramp_file(nullptr, &h, &samples), ERR_CANT_OPEN_FILE);
  // The file is valid here, so the error can only come from the null header.
  std::string path = dir.write("ramp", header_with_points(0)).string();
  EXPECT_EQ(rr_read_ramp_file(path.c_str(), nullptr, &samples), ERR_INVALID_PARAM);
  EXPECT_EQ(samples, nullptr);
}

TEST(RampFileRead, HeaderOnlyWhenNoSampleArrayIsWanted) {
  TempDir dir;
  std::string path = dir.write("ramp", golden_bytes(sample_header(3), {1, 2, 3})).string();
  rr_ramp_hdr_t h;
  CountingHooks hooks;
  // A null array pointer asks for the header alone: nPoints still reports 3, and no memory is
  // requested for the samples.
  ASSERT_EQ(rr_read_ramp_file(path.c_str(), &h, nullptr), NO_ERROR);
  EXPECT_EQ(h.nPoints, 3);
  EXPECT_EQ(hooks.allocations(), 0u);
}

TEST(RampFileRead, NoMemoryForTheSamples) {
  TempDir dir;
  std::string path = dir.write("ramp", golden_bytes(sample_header(3), {1, 2, 3})).string();
  rr_ramp_hdr_t h;
  std::uint16_t* samples = nullptr;
  // Declared after the file is prepared, so the refusal applies to the reader's single allocation.
  RefusingHooks hooks(0);
  EXPECT_EQ(rr_read_ramp_file(path.c_str(), &h, &samples), ERR_NO_MEM);
  EXPECT_EQ(samples, nullptr);
}

// A stream that cannot tell its length or go back (a pipe) reads the same.
TEST(RampFileRead, ReadsFromAPipe) {
  TempDir dir;
  std::string path = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::vector<std::uint16_t> s = sample_values(3000);
  std::string bytes = golden_bytes(sample_header(3000), s);
  // Opening a FIFO blocks until the other end is opened too, so writing and reading need separate
  // threads.
  std::thread writer([&] {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  });
  rr_ramp_hdr_t h;
  std::uint16_t* samples = nullptr;
  err_code_t rc = rr_read_ramp_file(path.c_str(), &h, &samples);
  // Join before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the whole program.
  writer.join();
  ASSERT_EQ(rc, NO_ERROR);
  EXPECT_EQ(h.nPoints, 3000);
  EXPECT_EQ(std::vector<std::uint16_t>(samples, samples + 3000), s);
  u_free_fn(samples);
}

TEST(RampFileSwap, ReversesWordsZeroToFortyOneOnly) {
  rr_ramp_hdr_t h = sample_header(12);
  const rr_ramp_hdr_t before = h;
  ASSERT_EQ(rr_swap_ramp_hdr(&h), NO_ERROR);
  // 12 is 0x0000000C, and its four bytes reversed give 0x0C000000.
  EXPECT_EQ(h.nPoints, 0x0C000000);
  EXPECT_EQ(h.reserved41, 0x44332211);
  // Compares from word 42, at offset 168, to the end of the record: 160 bytes that the swap must
  // leave alone.
  EXPECT_EQ(std::memcmp(&h.fringesPerFrame, &before.fringesPerFrame, 328 - 168), 0);
  // The swap is its own inverse, so a second call has to restore the header exactly.
  ASSERT_EQ(rr_swap_ramp_hdr(&h), NO_ERROR);
  EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
  EXPECT_EQ(rr_swap_ramp_hdr(nullptr), ERR_INVALID_PARAM);
}

std::string dump_text(const rr_ramp_hdr_t* h, const std::uint16_t* samples, int one_per_line) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&buffer, &size);
  rr_dump_ramp_file(f, h, samples, one_per_line);
  // The buffer and size are only dependable after a flush or close, so the stream is closed before
  // the text is copied. The buffer comes from the C library's malloc, hence std::free and not the
  // hooks.
  std::fclose(f);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Byte ranges count from 1, so file offset 0 prints as 1-4. The listing passes over 165-168 and
// 181-196, prints polar as a letter, and gives spare a padded name with no value; the padding is
// part of the comparison.
constexpr const char kHeaderDump[] =
    "#   1-  4  magicNumber        = 1380011345\n"
    "#   5-  8  rampType           = 0\n"
    "#   9- 12  pztID              = 12345\n"
    "#  13- 16  rampID             = 7\n"
    "#  17- 20  nPoints            = 12\n"
    "#  21- 24  rampUp             = 1\n"
    "#  25- 28  rampStart          = 2\n"
    "#  29- 32  rampLinear         = 3\n"
    "#  33- 36  rampEnd            = 4\n"
    "#  37- 40  sampleClkFreq      = 4.5\n"
    "#  41- 44  cameraRate         = 25\n"
    "#  45- 48  updateRate         = 64647\n"
    "#  49- 52  grabSkip           = 1\n"
    "#  53- 56  rampSlope          = 81\n"
    "#  57- 60  trigStartAddr      = 2\n"
    "#  61- 64  trigEndAddr        = 10\n"
    "#  65- 68  rampGainDflt       = 2048\n"
    "#  69- 72  rampTriple[0]      = 0.5\n"
    "#  73- 76  rampTriple[1]      = 1.25\n"
    "#  77- 80  rampTriple[2]      = -2\n"
    "#  81- 84  scanLen            = 10.25\n"
    "#  85- 88  polar              = b\n"
    "#  89- 92  offset             = 32768\n"
    "#  93- 96  nBuckets           = 40\n"
    "#  97-100  rampLin            = 0.75\n"
    "# 101-104  rampTrim           = -0.5\n"
    "# 105-108  cameraPClock       = 14.3125\n"
    "# 109-112  cameraHPeriod      = 910\n"
    "# 113-116  cameraVPeriod      = 525\n"
    "# 117-120  cameraInterlace    = 1\n"
    "# 121-124  rampMux            = 0\n"
    "# 125-128  instrBdType        = 8\n"
    "# 129-132  compGain           = 2\n"
    "# 133-136  compFilter         = 3\n"
    "# 137-140  leakage            = -17\n"
    "# 141-144  adcMin             = 100\n"
    "# 145-148  adcMax             = 4000\n"
    "# 149-152  adcFirst           = 200\n"
    "# 153-156  adcMid             = 2100\n"
    "# 157-160  adcLast            = 3900\n"
    "# 161-164  scanCal            = 1.0625\n"
    "# 169-172  fringesPerFrame    = 0.25\n"
    "# 173-176  objMag             = 20\n"
    "# 177-180  wavelenSelect      = 3\n"
    "# 197-328  spare             \n"
    "# sizeof rr_ramp_hdr_t = 328\n";

TEST(RampFileDump, PrintsEveryNamedFieldWithItsBytes) {
  rr_ramp_hdr_t h = sample_header(12);
  // With no sample array the dump ends after the header, even though nPoints is 12.
  EXPECT_EQ(dump_text(&h, nullptr, 0), kHeaderDump);
}

TEST(RampFileDump, PrintsSamplesOnePerLineOrTenToALine) {
  rr_ramp_hdr_t h = sample_header(12);
  std::vector<std::uint16_t> s = sample_values(12);
  // The largest sample value shows that samples print as unsigned numbers.
  s[11] = 65535;
  EXPECT_EQ(dump_text(&h, s.data(), 1),
            std::string(kHeaderDump) +
                "1000\n1001\n1002\n1003\n1004\n1005\n1006\n1007\n1008\n1009\n1010\n65535\n");
  // The line breaks come after sample indexes 0 and 10, so the first line holds one value and the
  // next holds ten. Each value is followed by two spaces, and the list ends with a newline.
  EXPECT_EQ(dump_text(&h, s.data(), 0),
            std::string(kHeaderDump) +
                "1000  \n1001  1002  1003  1004  1005  1006  1007  1008  1009  1010  \n65535  \n");
  // The header's nPoints, not the array, sets how many samples are printed. With 0 only the
  // closing newline remains, so the last seven characters are "= 328" and two newlines.
  h.nPoints = 0;
  std::string none = dump_text(&h, s.data(), 0);
  EXPECT_EQ(none.substr(none.size() - 7), "= 328\n\n") << "an empty list still ends";
}

}  // namespace
