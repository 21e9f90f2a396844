// The ED2 encoder reader against the simulated SEI driver library and its variants with entry
// points missing, on its own and through the dispatcher.
#include "motion/position/pi_usded2.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_int.h"
#include "sim/libs/sei/sim_sei.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

// The simulated library's entry points, called directly to check the simulation itself.
extern "C" std::int32_t InitializeSEI(std::int32_t number, std::int32_t mode);
// C linkage carries no parameter types, so the linker would not notice a signature here that
// differs from the simulation's; keep the two in step by hand.
extern "C" std::int32_t ED2SetOrigin(std::int32_t number);
extern "C" std::int32_t ED2GetPosition1(std::int32_t number, float* position);
extern "C" std::int32_t ED2SetPosition1(std::int32_t number, float position);

namespace {

using Calls = std::vector<std::string>;

// Each test starts with the library unloaded and device 3 present on a fresh simulation. The
// library state belongs to the process and outlives the fixture object, so the teardown has to
// undo it.
class Usded2 : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_sei::reset();
    sim_sei::set_device(3, true, 0);
    sys.posInstrType = POS_USDED2;
    sys.posInstr = pi_runtime_t{PI_HANDLE_CLOSED, nullptr, PI_WAVELENGTH_CODE_DEFAULT,
                                PI_AIR_INDEX_DEFAULT, 1, 0, 0, 0, 0};
    device("COM3");
  }
  void TearDown() override {
    // A test may end with the library loaded or not, and freeing an unloaded one is an error,
    // hence the check.
    if (pi_usded2_lib_loaded()) { EXPECT_EQ(pi_usded2_free_library(), NO_ERROR); }
    sys_free_text(&sys.posInstrDevice);
    // Makes every test here fail if the reader made a call that the simulation records as
    // improper, even when all its own expectations held.
    EXPECT_EQ(sim_sei::violations(), Calls{});
  }
  void device(const char* text) { ASSERT_EQ(sys_set_text(&sys.posInstrDevice, text), 0); }

  sys_info_t sys{};
  MsgCapture msgs;
};

TEST_F(Usded2, DeviceNumberIsTheLastDigitOfTheDeviceText) {
  struct Case {
    const char* text;
    err_code_t err;
    int number;
    const char* message;
  };
  const Case cases[] = {
      {"COM3", NO_ERROR, 3, ""},
      {"ED2", NO_ERROR, 2, ""},
      {"ED2X", ERR_INVALID_PARAM, -1, "\"ED2X\" does not end with a digit\r\n"},
      {"", ERR_INVALID_PARAM, -1, ""},
      {nullptr, ERR_INVALID_PARAM, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    // Preset to a value no digit can give, so the failing cases prove that the output was left
    // alone.
    int number = -1;
    EXPECT_EQ(pi_device_digit(c.text, &number), c.err);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(msgs.take(), c.message);
  }
  // The open passes the number to the driver, and refuses a text without one.
  device("ED2");
  sim_sei::set_device(2, true);
  ASSERT_EQ(pi_usded2_open(&sys, 0), NO_ERROR);
  EXPECT_EQ(sim_sei::calls(), (Calls{"InitializeSEI(2, 44)", "IsInitialized()"}));
  device("ED2X");
  // The library is already loaded, so this failure comes from the device text alone. The driver
  // gets no second InitializeSEI, yet the bus raised by the first open is closed.
  EXPECT_EQ(pi_usded2_open(&sys, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(), "\"ED2X\" does not end with a digit\r\n");
  EXPECT_EQ(sim_sei::calls().back(), "CloseSEI()");
}

TEST_F(Usded2, OpenLoadsTheLibraryAndInitialisesTheBus) {
  EXPECT_EQ(pi_usded2_lib_loaded(), 0);
  ASSERT_EQ(pi_usded2_open(&sys, 0), NO_ERROR);
  EXPECT_EQ(pi_usded2_lib_loaded(), 1);
  EXPECT_EQ(sim_sei::calls(), (Calls{"InitializeSEI(3, 44)", "IsInitialized()"}));
  EXPECT_EQ(sys.posInstr.handle, PI_HANDLE_CLOSED);  // the open keeps no handle
  // 1.5 is exact in a float, so the widened double can be compared for equality.
  sim_sei::set_position(3, 1.5f);
  double mm = 0;
  ASSERT_EQ(pi_usded2_pos(&sys, &mm), NO_ERROR);
  EXPECT_EQ(mm, 1.5);
  ASSERT_EQ(pi_usded2_zero(&sys), NO_ERROR);
  // The origin takes over the position of 1.5, so the next read gives 1.5 - 1.5 = 0.
  EXPECT_EQ(sim_sei::origin(3), 1.5f);
  ASSERT_EQ(pi_usded2_pos(&sys, &mm), NO_ERROR);
  EXPECT_EQ(mm, 0);
  EXPECT_EQ(pi_usded2_close(&sys), NO_ERROR);
  EXPECT_FALSE(sim_sei::bus_up());
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(Usded2, ForcedOpenOnALiveBusResetsItAndInitialisesInMode4) {
  // Raises the bus without an open, so the first IsInitialized of the forced open answers non-zero
  // and the reset branch is taken.
  sim_sei::set_bus_up(true);
  ASSERT_EQ(pi_usded2_open(&sys, 1), NO_ERROR);
  EXPECT_EQ(sim_sei::calls(),
            (Calls{"IsInitialized()", "ResetSEI()", "InitializeSEI(3, 4)", "IsInitialized()"}));
  // On a bus that is down the forced open skips the reset, still in mode 4.
  sim_sei::reset();
  sim_sei::set_device(3, true);
  ASSERT_EQ(pi_usded2_open(&sys, 1), NO_ERROR);
  EXPECT_EQ(sim_sei::calls(), (Calls{"IsInitialized()", "InitializeSEI(3, 4)", "IsInitialized()"}));
  EXPECT_EQ(sim_sei::init_modes(), std::vector<int>{4});
}

// The library loaded by the first case stays loaded for the rest; only the simulated bus and
// devices start afresh in each round.
TEST_F(Usded2, EveryDriverFailureHasItsTextAndCode) {
  struct Case {
    const char* entry;
    int force;
    int step;  // 0 open, 1 reset, 2 zero, 3 pos
    const char* message;
  };
  const Case cases[] = {
      {"InitializeSEI", 0, 0, "InitializeSEI() failed\n"},
      {"IsInitialized", 0, 0, "IsInitialized() returned NOT INITIALIZED\n"},
      {"ResetSEI", 1, 0, "pi_usded2_reset() failed"},
      {"ResetSEI", 0, 1, "pi_usded2_reset() failed"},
      {"ED2SetOrigin", 0, 2, "pi_usded2_zero() failed"},
      {"ED2GetPosition1", 0, 3, "pi_usded2_pos() failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " at step " + std::to_string(c.step));
    sim_sei::reset();
    sim_sei::set_device(3, true);
    if (c.force) sim_sei::set_bus_up(true);
    // Reset, zero and read need a loaded library and a running bus, so the open comes first and is
    // not the step under test.
    if (c.step > 0) { ASSERT_EQ(pi_usded2_open(&sys, 0), NO_ERROR); }
    // Armed after the preparatory open, so the failure lands on the step under test. In the
    // unforced IsInitialized case it hits the check that follows InitializeSEI, as there is no
    // earlier query.
    sim_sei::fail_next(c.entry, 1);
    double mm = 0;
    err_code_t err = NO_ERROR;
    switch (c.step) {
      case 0: err = pi_usded2_open(&sys, static_cast<std::uint8_t>(c.force)); break;
      case 1: err = pi_usded2_reset(&sys); break;
      case 2: err = pi_usded2_zero(&sys); break;
      default:
        err = pi_usded2_pos(&sys, &mm);
        // mm started at 0, so infinity shows that the read overwrote it before the driver failed.
        EXPECT_TRUE(std::isinf(mm));
    }
    EXPECT_EQ(err, ERR_POS_INSTR_COMM);
    EXPECT_EQ(msgs.take(), c.message);
    // A failed open closes the bus again; a failed forced reset ends the open.
    if (c.step == 0) {
      EXPECT_EQ(sim_sei::calls().back(), "CloseSEI()");
      // No recorded mode means that InitializeSEI was never reached after the failed reset.
      if (c.force) { EXPECT_EQ(sim_sei::init_modes(), std::vector<int>{}); }
    }
  }
}

TEST_F(Usded2, ReadsNeedTheLibraryAndDoNothingForAnotherKind) {
  double mm = 7;
  // The kind is right here, so the missing library is the only cause of these four errors.
  EXPECT_EQ(pi_usded2_pos(&sys, &mm), ERR_USDED2_LIB_NOT_LOADED);
  EXPECT_EQ(pi_usded2_reset(&sys), ERR_USDED2_LIB_NOT_LOADED);
  EXPECT_EQ(pi_usded2_zero(&sys), ERR_USDED2_LIB_NOT_LOADED);
  EXPECT_EQ(pi_usded2_free_library(), ERR_USDED2_LIB_NOT_LOADED);
  ASSERT_EQ(pi_usded2_open(&sys, 0), NO_ERROR);
  // The kind changes while the library stays loaded, which separates the kind test from the loaded
  // test.
  sys.posInstrType = POS_KVT;
  EXPECT_EQ(pi_usded2_pos(&sys, &mm), NO_ERROR);
  EXPECT_TRUE(std::isinf(mm) && mm > 0);
  EXPECT_EQ(pi_usded2_reset(&sys), NO_ERROR);
  EXPECT_EQ(pi_usded2_zero(&sys), NO_ERROR);
  EXPECT_EQ(pi_usded2_close(&sys), NO_ERROR);
  // Open and load reject another kind with an error, whereas read, reset, zero and close quietly
  // succeed.
  EXPECT_EQ(pi_usded2_open(&sys, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(pi_usded2_load_library(&sys), ERR_INVALID_PARAM);
  // Still just the two calls of the first open: nothing done for the other kind reached the
  // driver, not even CloseSEI.
  EXPECT_EQ(sim_sei::calls(), (Calls{"InitializeSEI(3, 44)", "IsInitialized()"}));
  // Freeing takes no system, so the changed kind does not stand in its way.
  EXPECT_EQ(pi_usded2_free_library(), NO_ERROR);
  EXPECT_EQ(pi_usded2_free_library(), ERR_USDED2_LIB_NOT_LOADED);
}

// A library missing an entry point is refused whole: nothing stays loaded or mapped, and the
// dispatcher reports it as the encoder it cannot reach.
TEST_F(Usded2, LibraryWithoutAnEntryPointIsNotLoadedAtAll) {
  const std::string lib_dir = std::getenv("QS_LIB_DIR");
  // Going by the names, the first variant lacks an entry the reader uses and the second one it
  // never calls; both must be refused alike.
  for (const char* variant : {"sei_no_getpos1", "sei_no_setpos2"}) {
    SCOPED_TRACE(variant);
    const std::string dir = lib_dir + "/variants/" + variant;
    ScopedEnv env("QS_LIB_DIR", dir);
    EXPECT_EQ(pi_usded2_load_library(&sys), ERR_USDED2_UNABLE_TO_LOAD_LIB);
    EXPECT_EQ(pi_usded2_lib_loaded(), 0);
    // With RTLD_NOLOAD, dlopen returns a handle only for a library already in the process, so null
    // proves that the refused one was unmapped.
    EXPECT_EQ(dlopen((dir + "/libSEIDrv32.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    // The open tries the load again, fails the same way, and its closing step makes no driver call
    // because nothing is loaded.
    EXPECT_EQ(pi_usded2_open(&sys, 0), ERR_USDED2_UNABLE_TO_LOAD_LIB);
    EXPECT_EQ(pi_usded2_lib_loaded(), 0);
    EXPECT_EQ(pi_dmiCtrl_initDmi(&sys, 0), ERR_CANT_ACCESS_USDED2);
    EXPECT_EQ(msgs.take(),
              "pi_dmiCtrl::initUsded2 - Error calling pi_usded2_open: "
              "ERR_USDED2_UNABLE_TO_LOAD_LIB\n"
              "pi_dmiCtrl_initDmi: ERR_CANT_ACCESS_USDED2\n");
  }
  // Covers a library that cannot be found at all, as opposed to one that is found but incomplete.
  ScopedEnv env("QS_LIB_DIR", lib_dir + "/variants/none_here");
  EXPECT_EQ(pi_usded2_load_library(&sys), ERR_USDED2_UNABLE_TO_LOAD_LIB);
  EXPECT_EQ(sim_sei::calls(), Calls{});
}

TEST_F(Usded2, DispatcherOpensAtEveryInitialisationAndReadsMillimetres) {
  sim_sei::set_position(3, 2.0f);
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 0), NO_ERROR) << msgs.text();
  EXPECT_EQ(sys.posInstr.ready, 1);
  sim_sei::set_position(3, 2.5f);
  // The first reading of 2.0 became the zero, so the raw 2.5 is reported as 2.5 - 2.0 = 0.5.
  ASSERT_EQ(pi_dmiCtrl_readDmi(&sys), NO_ERROR) << msgs.text();
  // The reading at initialisation is the zero.
  EXPECT_NEAR(sys.posInstr.position, 0.5, 1e-6);
  ASSERT_EQ(pi_dmiCtrl_initDmi(&sys, 1), NO_ERROR) << msgs.text();
  // One mode for each initialisation, unforced and then forced; the read in between did not
  // initialise the bus again.
  EXPECT_EQ(sim_sei::init_modes(), (std::vector<int>{44, 4}));
  EXPECT_EQ(msgs.text(), "");
}

// Stands outside the Usded2 fixture because it provokes violations on purpose, and that fixture's
// teardown demands that there be none.
TEST(SimulatedSeiBus, RecordsWhatTheDriverWouldRefuse) {
  struct Case {
    const char* violation;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*call)();
  };
  const Case cases[] = {
      {"ED2SetOrigin(3) on a bus not initialised", [] { ED2SetOrigin(3); }},
      {"ED2GetPosition1(5) for an absent device",
       [] {
         float p = 0;
         // The bus is brought up first so that the absent device is the only violation recorded;
         // the ED2SetPosition1 case does the same.
         InitializeSEI(3, 44);
         ED2GetPosition1(5, &p);
       }},
      {"InitializeSEI mode 7", [] { InitializeSEI(3, 7); }},
      {"ED2SetPosition1(3) is never called by the reader",
       [] {
         InitializeSEI(3, 44);
         ED2SetPosition1(3, 1.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.violation);
    sim_sei::reset();
    sim_sei::set_device(3, true);
    c.call();
    // Compares the whole list, so a second, unplanned violation would fail the case too.
    EXPECT_EQ(sim_sei::violations(), Calls{c.violation});
  }
  // The simulation's record is shared state, so the violation of the last case is cleared before
  // other tests run.
  sim_sei::reset();
}

}  // namespace
