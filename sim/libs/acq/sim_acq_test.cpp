#include "sim/libs/acq/sim_acq.h"

#include <gtest/gtest.h>

#include <cstring>

#include "acquisition/acq_library.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

extern "C" {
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
int GetLastAcqError();
int GetNumAcqDevices();
}

namespace {

const char kIni[] =
    "[QVACQ]\nDEVICES=1\n"
    "[ACQDEVICE1]\nNAME=G\nCAMERAS=1\nDISPLAY TYPE=2\n"
    "[ACQDEVICE1.CAMERA1]\nNAME=C\nMODES=2\n"
    "[ACQDEVICE1.CAMERA1.MODE1]\nNAME=M1\nMAX USER WIDTH=8\nMAX USER HEIGHT=4\n"
    "DATA RESOLUTION=10\n"
    "[ACQDEVICE1.CAMERA1.MODE2]\nNAME=M2\nMAX USER WIDTH=8\nMAX USER HEIGHT=4\nMAN SHUTTER=5\n";

void put32(std::uint8_t* block, std::size_t offset, std::int32_t v) {
  std::uint32_t u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

struct Read {
  std::uint8_t block[ACQ_READ_SIZE] = {};
  Read(std::int32_t request, std::int32_t frame, int w, int h, void* dest) {
    put32(block, ACQ_READ_REQUEST, request);
    put32(block, ACQ_READ_FRAME, frame);
    put32(block, ACQ_READ_TIMEOUT_MS, 1000);
    put32(block, ACQ_READ_WIDTH, w);
    put32(block, ACQ_READ_HEIGHT, h);
    put32(block, ACQ_READ_ONE, 1);
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(dest);
    std::memcpy(block + ACQ_READ_DATA, &address, sizeof address);
  }
};

struct Start {
  std::uint8_t block[ACQ_START_SIZE] = {};
  Start(std::int32_t request, std::int32_t count) {
    put32(block, ACQ_START_REQUEST, request);
    put32(block, ACQ_START_COUNT, count);
  }
};

class SimAcqTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv root{"SystemRoot", dir.path().string()};
  void SetUp() override {
    sim_acq::reset();
    dir.write("QvAcq.ini", kIni);
    ASSERT_EQ(InitDeviceMgr("QvAcq.ini"), 1);
  }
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
  EXPECT_EQ(GetLastAcqError(), 0);
  EXPECT_EQ(OpenDevice(), 1);  // no camera and mode yet
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_INPUT_DEVICE_OPEN);
  ASSERT_EQ(SetCurrentInputDevice(1100), 1);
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
  double v = -1;
  EXPECT_EQ(AcqInputModeQuery("DATA RATE", &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(AcqInputModeQuery("MAN SHUTTER", &v), 1);
  EXPECT_EQ(v, 5);
  double shutter = 77;
  ASSERT_EQ(AcqDeviceSet("MAN SHUTTER", &shutter), 1);
  EXPECT_EQ(AcqInputModeQuery("MAN SHUTTER", &v), 1);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(AcqDeviceQuery("DISPLAY TYPE", &v), 1);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(AcqDeviceSet("CFG FILE PATH", "/cfg"), 1);
  std::uint8_t graphics[ACQ_GRAPHICS_SIZE] = {9};
  ASSERT_EQ(AcqDeviceSet("GRAPHICS COMMAND", graphics), 1);
  std::vector<sim_acq::set_record_t> sets = sim_acq::sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].name, "MAN SHUTTER");
  EXPECT_EQ(sets[0].value, 77);
  EXPECT_EQ(sets[1].text, "/cfg");
  ASSERT_EQ(sets[2].block.size(), ACQ_GRAPHICS_SIZE);
  EXPECT_EQ(sets[2].block[0], 9);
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
  Read second(ACQ_READ_FRAME_N, 2, 8, 4, pixels);
  ASSERT_EQ(ReadDevice(second.block), 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixels[y * 8 + x], (x + y + 2) & 0x3ff);
  Read beyond(ACQ_READ_FRAME_N, 3, 8, 4, pixels);
  EXPECT_EQ(ReadDevice(beyond.block), 0);
  EXPECT_EQ(GetLastAcqError(), ACQ_LIB_ERR_TIMEOUT);
  sim_acq::set_scene(1, {0xffff});
  ASSERT_EQ(ReadDevice(second.block), 1);
  EXPECT_EQ(pixels[5], 0x3ff);
  EXPECT_TRUE(sim_acq::violations().empty());
}

TEST_F(SimAcqTest, MalformedRequestBlocksAreRefusedAndRecorded) {
  open_mode(1101);
  Start bad_start(ACQ_START_GRAB, 0);
  EXPECT_EQ(AcquireStart(bad_start.block), 0);
  Start live(ACQ_START_LIVE, 0);
  ASSERT_EQ(AcquireStart(live.block), 1);
  std::uint16_t pixels[64] = {};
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
  EXPECT_EQ(sim_acq::read_blocks().size(), 3u);
}

TEST_F(SimAcqTest, InjectedFailuresSkipAndCount) {
  sim_acq::inject("SetCurrentAcqDevice", 15, 1, 2);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 1);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 0);
  EXPECT_EQ(GetLastAcqError(), 15);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 0);
  EXPECT_EQ(SetCurrentAcqDevice(1000), 1);
}
