/*
 * Drives the simulated library through its C entry points, as its real caller would, and checks
 * three things after a call: the return value, the error of the last call, and what the control
 * API recorded. Each test starts from a reset library loaded with a small settings file, then
 * selects a device, a camera and a mode before it opens the device and starts a run. The library's
 * state is shared by the whole process, so calls build on each other and their order within a test
 * matters. Waiting reads advance a virtual clock, which lets the tests compare arrival times to
 * the nanosecond.
 */
#include "sim/libs/acq/sim_acq.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "acquisition/acq_library.h"
#include "core/hooks.h"
#include "platform/plat_clock.h"
#include "platform/plat_event.h"
#include "platform/plat_thread.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/virtual_time.h"

extern "C" {
// Success is not the same number everywhere: OpenDevice and CloseDevice return 0 on success and 1
// on failure, while the other calls that act or query return 1 on success and 0 on failure.
// GetNumAcqDevices returns a count.
int InitDeviceMgr(const char*);
int FreeDeviceResources();
int SetCurrentAcqDevice(int);
int SetCurrentInputDevice(int);
int SetCurrentInputMode(int);
int OpenDevice();
int CloseDevice();
int AcquireStart(void*);
int AcquireStop();
int ReadDevice(void*);
int AcqDeviceQuery(const char*, double*);
int AcqDeviceSet(const char*, const void*);
int AcqInputModeQuery(const char*, double*);
int AcqInputModeSet(const char*, const void*);
int GetLastAcqError();
int GetNumAcqDevices();
}

namespace {

// With no ID keys the default ids apply: device 1000, camera 1100, modes 1101 and 1102. Only the
// first mode has a data rate, so tests that need frames open 1101; the second has the shutter keys
// and serves the attribute tests.
const char kIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=G\nCAMERAS=1\nDISPLAY TYPE=2\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=C\nMODES=2\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=M1\nMAX USER WIDTH=8\nMAX USER HEIGHT=4\n"
    "DATA RESOLUTION=10\nDATA RATE=50\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\nNAME=M2\nMAX USER WIDTH=8\nMAX USER HEIGHT=4\nMAN SHUTTER=5\n"
    "MAN SHUTTER MIN=1\nMAN SHUTTER MAX=4095\n";

// Writes the value with its lowest byte first, whatever the host's byte order: 1000 (0x3E8)
// becomes E8 03 00 00. The cast to unsigned keeps the shifts well defined for negative values.
void put32(std::uint8_t* block, std::size_t offset, std::int32_t v) {
  std::uint32_t u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Builds a request block for ReadDevice with a time-out of 1000 ms; the fields not set here stay
// zero. Tests overwrite single fields with put32 afterwards. The block holds only the address of
// dest, so that buffer must outlive the read and have room for w * h samples.
struct Read {
  std::uint8_t block[ACQ_READ_SIZE] = {};
  Read(std::int32_t request, std::int32_t frame, int w, int h, void* dest) {
    put32(block, ACQ_READ_REQUEST, request);
    put32(block, ACQ_READ_FRAME, frame);
    put32(block, ACQ_READ_TIMEOUT_MS, 1000);
    put32(block, ACQ_READ_WIDTH, w);
    put32(block, ACQ_READ_HEIGHT, h);
    put32(block, ACQ_READ_ONE, 1);
    // The address is widened to 64 bits first, so eight bytes are copied whatever the pointer
    // size. memcpy works at any offset, without requiring the byte array to be aligned.
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(dest);
    std::memcpy(block + ACQ_READ_DATA, &address, sizeof address);
  }
};

// Builds a request block for AcquireStart. The skip stays 0 unless a test sets it, so the grab
// itself leaves out no frames.
struct Start {
  std::uint8_t block[ACQ_START_SIZE] = {};
  Start(std::int32_t request, std::int32_t count) {
    put32(block, ACQ_START_REQUEST, request);
    put32(block, ACQ_START_COUNT, count);
  }
};

class SimAcqTest : public VirtualTimeTest {
 protected:
  TempDir dir;
  // Must be declared after dir: members are initialised in order of declaration, and this one uses
  // the directory's path.
  ScopedEnv root{"SystemRoot", dir.path().string()};
  void SetUp() override {
    // Clears what an earlier test in the same process left behind, such as its topology, records,
    // scene and brightness.
    sim_acq::reset();
    dir.write("QvAcq.ini", kIni);
    // The bare file name is resolved through SystemRoot, which points at the temporary directory,
    // so the file has to be written before this call.
    ASSERT_EQ(InitDeviceMgr("QvAcq.ini"), 1);
  }
  // Selects from the outside in, since a mode belongs to a camera and a camera to a device, and
  // opens last, because an open device refuses a change of mode.
  void open_mode(int mode) {
    ASSERT_EQ(SetCurrentAcqDevice(1000), 1);
    ASSERT_EQ(SetCurrentInputDevice(1100), 1);
    ASSERT_EQ(SetCurrentInputMode(mode), 1);
    ASSERT_EQ(OpenDevice(), 0);
  }
};

}  // namespace

TEST_F(SimAcqTest, SelectionFollowsTheRulesOfTheHardware) {
  EXPECT_EQ(SetCurrentAcqDevice(7), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_INVALID_DEVICE);
  ASSERT_EQ(SetCurrentAcqDevice(1000), 1);
  // A call that succeeds clears the error the call before it left.
  EXPECT_EQ(GetLastAcqError(), 0);
  EXPECT_EQ(OpenDevice(), 1);  // no camera and mode yet
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_INPUT_DEVICE_OPEN);
  ASSERT_EQ(SetCurrentInputDevice(1100), 1);
  // 1200 is not the id of a mode of camera 1100, whose modes are 1101 and 1102.
  EXPECT_EQ(SetCurrentInputMode(1200), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_INVALID_MODE);
  ASSERT_EQ(SetCurrentInputMode(1101), 1);
  ASSERT_EQ(OpenDevice(), 0);
  EXPECT_EQ(OpenDevice(), 1);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_DEVICE_OPEN);
  EXPECT_EQ(SetCurrentInputMode(1101), 1);  // unchanged
  EXPECT_EQ(SetCurrentInputMode(1102), 0);  // a change while open
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_DEVICE_BUSY);
  ASSERT_EQ(CloseDevice(), 0);
  EXPECT_EQ(CloseDevice(), 1);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_DEVICE_CLOSED);
  ASSERT_EQ(FreeDeviceResources(), 1);
  EXPECT_EQ(GetNumAcqDevices(), 0);
  EXPECT_EQ(GetLastAcqError(), 22);
}

TEST_F(SimAcqTest, QueriesAnswerOnlyTheKeysGivenAndSetsAreRecorded) {
  open_mode(1102);
  // The value -1 shows whether a query wrote its result: one that does not answer leaves the
  // caller's variable untouched.
  double v = -1;
  EXPECT_EQ(AcqInputModeQuery("DATA RATE", &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(AcqInputModeQuery("MAN SHUTTER", &v), 1);
  EXPECT_EQ(v, 5);
  double shutter = 77;
  ASSERT_EQ(AcqDeviceSet("MAN SHUTTER", &shutter), 1);
  // The shutter was set on the device but reads back through the mode's query, where 77 has
  // replaced the 5 from the settings file.
  EXPECT_EQ(AcqInputModeQuery("MAN SHUTTER", &v), 1);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(AcqDeviceQuery("DISPLAY TYPE", &v), 1);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(AcqDeviceSet("CFG FILE PATH", "/cfg"), 1);
  // The block's first byte is the low byte of the command word, so this makes command 10. The mode
  // goes into the word at offset 48.
  std::uint8_t graphics[ACQ_GRAPHICS_SIZE] = {10};
  put32(graphics, 48, 4);
  ASSERT_EQ(AcqDeviceSet("GRAPHICS COMMAND", graphics), 1);
  std::vector<sim_acq::set_record_t> sets = sim_acq::sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].name, "MAN SHUTTER");
  EXPECT_EQ(sets[0].value, 77);
  EXPECT_EQ(sets[1].text, "/cfg");
  ASSERT_EQ(sets[2].block.size(), ACQ_GRAPHICS_SIZE);
  EXPECT_EQ(sets[2].block[0], 10);
  sim_acq::graphics_record_t mode4;
  mode4.command = 10;
  mode4.mode = 4;
  EXPECT_EQ(sim_acq::graphics(), std::vector<sim_acq::graphics_record_t>{mode4});
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(SimAcqTest, DeviceSetsTakeOnlyTheSystemsAttributesInRange) {
  ASSERT_EQ(SetCurrentAcqDevice(1000), 1);
  ASSERT_EQ(SetCurrentInputDevice(1100), 1);
  ASSERT_EQ(SetCurrentInputMode(1101), 1);  // an 8 x 4 sensor; the device stays closed
  const double nan = std::nan("");
  // Most cases sit on a limit. On the 8 x 4 sensor the last valid origin is 7 across and 3 down,
  // so 8 and 4 are refused. PIXEL CLOCK has a harmless value and is refused for its name alone.
  const struct {
    const char* name;
    double value;
    bool taken;
  } cases[] = {
      {"X DATA SCALE", 2, true},        {"X DATA SCALE", 0, false},
      {"Y DATA SCALE", 1.5, false},     {"DATA SKIP", 1, true},
      {"DATA SKIP", 0, false},          {"TRIGGER MODE", 2, true},
      {"TRIGGER MODE", 3, false},       {"AOI ORIGIN X", 7, true},
      {"AOI ORIGIN X", 8, false},       {"AOI ORIGIN Y", 3, true},
      {"AOI ORIGIN Y", 4, false},       {"AOI ORIGIN Y", -1, false},
      {"MAN SHUTTER", 0, true},         {"MAN SHUTTER", nan, false},
      {"CHAB_GAIN", 12.5, true},        {"INTEGRATION PERIOD", -1, false},
      {"INTEGRATION PERIOD", 0, true},  {"PIXEL CLOCK", 1, false},
  };
  // Running total of violations expected so far: a refused value must add exactly one, and an
  // accepted value none.
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    EXPECT_EQ(AcqDeviceSet(c.name, &c.value), c.taken ? 1 : 0);
    EXPECT_EQ(GetLastAcqError(), c.taken ? 0 : ACQ_LIB_ERR_INVALID_PARAM);
    if (!c.taken) ++refused;
    EXPECT_EQ(sim_acq::violations().size(), refused);
  }
  // Index 1 is the second refused case; the first was X DATA SCALE with 0.
  EXPECT_EQ(sim_acq::violations()[1],
            "AcqDeviceSet: \"Y DATA SCALE\" = 1.5: not a whole number from 1");
  // The mode takes no attribute from the system.
  const double one = 1;
  EXPECT_EQ(AcqInputModeSet("DATA RATE", &one), 0);
  EXPECT_EQ(sim_acq::violations().back(), "AcqInputModeSet: \"DATA RATE\" is not a mode attribute");
}

// A shutter given in microseconds where the camera counts larger units lands outside the
// mode's range in device units.
TEST_F(SimAcqTest, ShutterOutsideTheModesRangeIsRefused) {
  open_mode(1102);
  const struct {
    double value;
    const char* violation;  // null: taken
  } cases[] = {
      {1, nullptr},
      {4095, nullptr},
      {0.5, "AcqDeviceSet: \"MAN SHUTTER\" = 0.5: below the mode's minimum 1"},
      {10000, "AcqDeviceSet: \"MAN SHUTTER\" = 10000: above the mode's maximum 4095"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Drops the violations of the case before, so that the list can be compared whole with this
    // case's single text or with an empty list.
    sim_acq::clear_records();
    EXPECT_EQ(AcqDeviceSet("MAN SHUTTER", &c.value), c.violation == nullptr ? 1 : 0);
    if (c.violation == nullptr) {
      EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{});
      double v = 0;
      EXPECT_EQ(AcqInputModeQuery("MAN SHUTTER", &v), 1);
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_INVALID_PARAM);
      EXPECT_EQ(sim_acq::violations(), std::vector<std::string>{c.violation});
    }
  }
}

TEST_F(SimAcqTest, GraphicsCommandsAreCheckedAndDecoded) {
  // A display of 16 x 8 driven by the board, and one that the board does not drive.
  sim_acq::reset();
  dir.write("QvAcq.ini",
            "[QVACQ]\nDEVICES=2\n"
            "[ACQDEVICE1]\nNAME=G\nCAMERAS=1\nDISPLAY TYPE=2\nMAX DISPLAY WIDTH=16\n"
            "MAX DISPLAY HEIGHT=8\n"
            "[ACQDEVICE1.CAMERA1]\nNAME=C\nMODES=1\n[ACQDEVICE1.CAMERA1.MODE1]\nNAME=M1\n"
            "[ACQDEVICE2]\nNAME=H\nCAMERAS=0\n");
  ASSERT_EQ(InitDeviceMgr("QvAcq.ini"), 1);
  ASSERT_EQ(SetCurrentAcqDevice(1000), 1);
  // Builds a well-formed rectangle command: the command word 9, the four coordinates from offset
  // 4, and the fixed words 1, 2 and 1 at offsets 32, 36 and 44. The refused variants below each
  // change one thing in it.
  auto rect = [](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    std::array<std::uint8_t, ACQ_GRAPHICS_SIZE> b{};
    put32(b.data(), 0, 9);
    put32(b.data(), 4, x);
    put32(b.data(), 8, y);
    put32(b.data(), 12, w);
    put32(b.data(), 16, h);
    put32(b.data(), 32, 1);
    put32(b.data(), 36, 2);
    put32(b.data(), 44, 1);
    return b;
  };
  EXPECT_EQ(AcqDeviceSet("GRAPHICS COMMAND", rect(0, 0, 16, 8).data()), 1);
  // Starts at column 1 with the full width of 16, so it ends at 17, one past the display.
  EXPECT_EQ(AcqDeviceSet("GRAPHICS COMMAND", rect(1, 0, 16, 8).data()), 0);
  auto stray = rect(2, 2, 4, 4);
  // Byte 60 belongs to none of the words a rectangle uses, so it has to be zero.
  stray[60] = 1;
  EXPECT_EQ(AcqDeviceSet("GRAPHICS COMMAND", stray.data()), 0);
  auto unfixed = rect(2, 2, 4, 4);
  put32(unfixed.data(), 36, 1);
  EXPECT_EQ(AcqDeviceSet("GRAPHICS COMMAND", unfixed.data()), 0);
  std::array<std::uint8_t, ACQ_GRAPHICS_SIZE> other{};
  put32(other.data(), 0, 11);
  EXPECT_EQ(AcqDeviceSet("GRAPHICS COMMAND", other.data()), 0);
  EXPECT_EQ(sim_acq::violations(),
            (std::vector<std::string>{
                "AcqDeviceSet: \"GRAPHICS COMMAND\" rectangle 1,0 16x8 outside 16x8",
                "AcqDeviceSet: \"GRAPHICS COMMAND\" rectangle with stray bytes",
                "AcqDeviceSet: \"GRAPHICS COMMAND\" rectangle without its fixed words",
                "AcqDeviceSet: \"GRAPHICS COMMAND\" command 11"}));
  // The fields are command, x, y, width, height and mode. Only the first rectangle was accepted,
  // and refused commands leave no record here.
  sim_acq::graphics_record_t whole{9, 0, 0, 16, 8, 0};
  EXPECT_EQ(sim_acq::graphics(), std::vector<sim_acq::graphics_record_t>{whole});

  // Without a board-driven display the command is unsupported, and that is no violation.
  sim_acq::clear_records();
  // The second device gives no DISPLAY TYPE. The block sent to it is well formed, so the refusal
  // can only come from the display.
  ASSERT_EQ(SetCurrentAcqDevice(2000), 1);
  EXPECT_EQ(AcqDeviceSet("GRAPHICS COMMAND", rect(0, 0, 1, 1).data()), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_UNSUPPORTED);
  EXPECT_TRUE(sim_acq::violations().empty());
  EXPECT_TRUE(sim_acq::graphics().empty());
}

TEST_F(SimAcqTest, GrabbedFramesShowThePatternMaskedToTheResolution) {
  open_mode(1101);
  std::uint16_t pixels[32] = {};
  Read before(ACQ_READ_CURRENT, 0, 8, 4, pixels);
  EXPECT_EQ(ReadDevice(before.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_NOT_READY);
  Start grab(ACQ_START_GRAB, 3);
  ASSERT_EQ(AcquireStart(grab.block), 1);
  EXPECT_EQ(AcquireStart(grab.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_DEVICE_BUSY);
  // Frame numbers count from 0, so this is the third and last frame of the grab; the read waits
  // until it arrives.
  Read second(ACQ_READ_FRAME_N, 2, 8, 4, pixels);
  ASSERT_EQ(ReadDevice(second.block), 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixels[y * 8 + x], (x + y + 2) & 0x3ff);
  // A grab of three frames ends with frame 2, so frame 3 never comes and the read runs into its
  // time-out of 1000 ms.
  Read beyond(ACQ_READ_FRAME_N, 3, 8, 4, pixels);
  EXPECT_EQ(ReadDevice(beyond.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_TIMEOUT);
  sim_acq::set_scene(1, {0xffff});
  // Frame 2 had arrived before the scene was set, yet this second read shows the scene: samples
  // are made when a frame is read. The mask to 10 bits turns 0xffff into 0x3ff.
  ASSERT_EQ(ReadDevice(second.block), 1);
  EXPECT_EQ(pixels[5], 0x3ff);
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(SimAcqTest, MalformedRequestBlocksAreRefusedAndRecorded) {
  open_mode(1101);
  // A grab needs a count of at least one, while the live start below is accepted with 0.
  Start bad_start(ACQ_START_GRAB, 0);
  EXPECT_EQ(AcquireStart(bad_start.block), 0);
  Start live(ACQ_START_LIVE, 0);
  ASSERT_EQ(AcquireStart(live.block), 1);
  std::uint16_t pixels[64] = {};
  // Nine columns do not fit the sensor's eight. The buffer has room for all 36 samples, so only
  // the window is wrong.
  Read outside(ACQ_READ_CURRENT, 0, 9, 4, pixels);
  EXPECT_EQ(ReadDevice(outside.block), 0);
  Read no_one(ACQ_READ_CURRENT, 0, 8, 4, pixels);
  put32(no_one.block, ACQ_READ_ONE, 0);
  EXPECT_EQ(ReadDevice(no_one.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_INVALID_PARAM);
  Read fine(ACQ_READ_CURRENT, 0, 8, 4, pixels);
  EXPECT_EQ(ReadDevice(fine.block), 1);
  EXPECT_EQ(
      sim_acq::violations(),
      (std::vector<std::string>{"AcquireStart: count 0", "ReadDevice: window 0,0 9x4 outside 8x4",
                                "ReadDevice: field at 56 is not 1"}));
  // All three reads are recorded, the two refused ones included.
  EXPECT_EQ(sim_acq::read_blocks().size(), 3u);
}

TEST_F(SimAcqTest, InjectedFailuresSkipAndCount) {
  // Skips one call and then fails two: the first call succeeds, the second and third fail with 15,
  // and the fourth succeeds again.
  sim_acq::inject("SetCurrentAcqDevice", 15, 1, 2);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 1);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 0);
  EXPECT_EQ(GetLastAcqError(), 15);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 0);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 1);
}

TEST_F(SimAcqTest, FramesComeInTimeAndReadsWaitForThem) {
  // 50 Hz: a frame every 20 ms. The grab skips one frame between two, "DATA SKIP" another.
  open_mode(1101);
  const double data_skip = 2;
  ASSERT_EQ(AcqDeviceSet("DATA SKIP", &data_skip), 1);
  Start grab(ACQ_START_GRAB, 2);
  put32(grab.block, ACQ_START_SKIP, 1);
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(AcquireStart(grab.block), 1);
  // The spacing is 20 ms times 2 for DATA SKIP times 2 for the grab's skip of 1, which makes 80
  // ms. Frame 0 arrives one spacing after the start and frame 1 after two.
  EXPECT_EQ(sim_acq::frame_arrival_ns(0) - t0, 80000000);
  EXPECT_EQ(sim_acq::frame_arrival_ns(1) - t0, 160000000);
  EXPECT_EQ(sim_acq::frame_arrival_ns(2), -1);
  // Time-out 0 waits as long as the frame takes.
  std::uint16_t pixels[32] = {};
  Read first(ACQ_READ_FRAME_N, 1, 8, 4, pixels);
  put32(first.block, ACQ_READ_TIMEOUT_MS, 0);
  ASSERT_EQ(ReadDevice(first.block), 1);
  EXPECT_EQ(plat_monotonic_ns() - t0, 160000000);
  EXPECT_EQ(pixels[9], 3);  // x 1 + y 1 + frame 1
  EXPECT_TRUE(sim_acq::state().run_ended);
  // The grab has ended: a new start is taken; the first frame of its run is the next to come.
  Start live(ACQ_START_LIVE, 0);
  // This run starts at 160 ms. DATA SKIP is still 2 but the new block has no skip, so the spacing
  // is 40 ms and the first two frames arrive at 200 and 240 ms.
  ASSERT_EQ(AcquireStart(live.block), 1);
  EXPECT_EQ(AcquireStart(live.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_DEVICE_BUSY);
  // The brightness hook scales the scene and is clamped to the resolution.
  sim_acq::set_scene(1, {100});
  // The comparison is strict, so the frame at exactly 200 ms gets 0.5 and shows 50. The one at 240
  // ms gets 20, and 100 * 20 = 2000 is clamped to 1023.
  sim_acq::set_brightness([t0](std::int64_t at) { return at - t0 > 200000000 ? 20.0 : 0.5; });
  Read current(ACQ_READ_CURRENT, 0, 8, 4, pixels);
  ASSERT_EQ(ReadDevice(current.block), 1);
  EXPECT_EQ(pixels[0], 50);
  ASSERT_EQ(ReadDevice(current.block), 1);
  EXPECT_EQ(pixels[0], 0x3ff);
  EXPECT_EQ(plat_monotonic_ns() - t0, 160000000 + 2 * 40000000);
  // Every call is in the transcript with the clock's time and its thread.
  const auto transcript = sim_acq::transcript();
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back().call, "ReadDevice(2)");
  // A call is logged with the time it began: the last read started at 200 ms, although it returned
  // at 240 ms.
  EXPECT_EQ(transcript.back().time_ns - t0, 160000000 + 40000000);
  EXPECT_EQ(transcript.back().thread, 1);
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(SimAcqTest, AStopFromAnotherThreadEndsAWaitingReadAndOverlapsAreRecorded) {
  open_mode(1101);
  Start live(ACQ_START_LIVE, 0);
  ASSERT_EQ(AcquireStart(live.block), 1);
  std::uint16_t pixels[32] = {};
  plat_thread_t reader = plat_thread_start([&pixels] {
    // Frame 100 arrives 101 spacings of 20 ms after the start, at 2020 ms, long after the stop
    // below.
    Read r(ACQ_READ_FRAME_N, 100, 8, 4, pixels);
    put32(r.block, ACQ_READ_TIMEOUT_MS, 0);  // two seconds away, no limit
    EXPECT_EQ(ReadDevice(r.block), 0);
    EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_NOT_READY);
  });
  // Lets the reader get into ReadDevice first, so that its read is the one already waiting when
  // this thread's read begins.
  u_sleep(10);
  std::uint16_t mine[32] = {};
  // Frame 50 would arrive 1020 ms after the start, so the time-out of 30 ms passes first and the
  // read returns after exactly that long.
  Read r(ACQ_READ_FRAME_N, 50, 8, 4, mine);
  put32(r.block, ACQ_READ_TIMEOUT_MS, 30);
  const std::int64_t t0 = plat_monotonic_ns();
  EXPECT_EQ(ReadDevice(r.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_TIMEOUT);
  EXPECT_EQ(plat_monotonic_ns() - t0, 30000000);
  ASSERT_EQ(AcquireStop(), 1);
  // The reader uses pixels by reference, so it has to finish before the test returns.
  ASSERT_TRUE(plat_thread_join(reader, PLAT_WAIT_FOREVER));
  plat_thread_close(reader);
  const auto overlaps = sim_acq::overlapping_reads();
  ASSERT_EQ(overlaps.size(), 1u);
  EXPECT_EQ(overlaps[0].block[0], ACQ_READ_FRAME_N);
  // Byte 8 is the low byte of the frame number, and 100 fits in it. The other block is the
  // reader's, which was waiting first.
  EXPECT_EQ(overlaps[0].other_block[8], 100);
  EXPECT_NE(overlaps[0].thread, overlaps[0].other_thread);
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(SimAcqTest, OnboardResultsFollowTheRunsFrames) {
  open_mode(1101);
  std::uint16_t pixels[32] = {};
  Start onboard(ACQ_START_ONBOARD, 3);
  put32(onboard.block, ACQ_START_WIDTH, 8);
  put32(onboard.block, ACQ_START_HEIGHT, 4);
  const std::int64_t t0 = plat_monotonic_ns();
  ASSERT_EQ(AcquireStart(onboard.block), 1);
  // The facade's block: 0 at offset 56.
  Read result(6, 0, 8, 4, pixels);
  // Undoes the 1 the constructor wrote. Such a zero is a violation in a read of the current frame,
  // but this request is accepted with it.
  put32(result.block, ACQ_READ_ONE, 0);
  ASSERT_EQ(ReadDevice(result.block), 1);
  // The result is ready once the run's three frames have arrived, 3 * 20 ms after the start, and
  // the read waits until then.
  EXPECT_EQ(plat_monotonic_ns() - t0, 60000000);
  // Masked to 10 bits, 6000 becomes 880.
  EXPECT_EQ(pixels[0], 6000 & 0x3ff);
  EXPECT_TRUE(sim_acq::violations().empty());
}
