/*
 * Runs the live-display binding against simulated libraries and checks what the host would see:
 * result codes, the loaded state, the global entry points and the message text. Tests that load a
 * library first write a settings file, then call qv_ld_init. Calls made through the bound pointers
 * are compared with the log of the simulated library, which shows that each pointer reached the
 * function of its name.
 */
#include "acquisition/live_display.h"

#include <gtest/gtest.h>

#include "acquisition/acq_test_fixture.h"

using LiveDisplayTest = AcqTest;

TEST_F(LiveDisplayTest, WithoutTheKeyTheDefaultLibraryIsLoaded) {
  write_ini("[ACQDEVICE1]\nNAME=G\n");
  ASSERT_EQ(qv_ld_init(), 0);
  EXPECT_TRUE(qv_ld_loaded());
  ASSERT_NE(qv_ld_SetLDNFringes, nullptr);
  qv_ld_SetLDNFringes(5);
  qv_ld_SetLDPhaseRes(0.25);
  qv_ld_SetLDVornScale(1.5);
  qv_ld_SetLDMinArea(40);
  EXPECT_EQ(qv_ld_RunLDCommand("show"), 1);
  EXPECT_EQ(sim_ld::calls(), (std::vector<std::string>{"SetLDNFringes(5)", "SetLDPhaseRes(0.25)",
                                                       "SetLDVornScale(1.5)", "SetLDMinArea(40)",
                                                       "RunLDCommand(\"show\")"}));
  EXPECT_EQ(qv_ld_free(), 0);
  EXPECT_FALSE(qv_ld_loaded());
  EXPECT_EQ(qv_ld_SetLDNFringes, nullptr);
  EXPECT_EQ(qv_ld_RunLDCommand, nullptr);
}

// The second file spells section and key in another case and puts blanks around the equals sign,
// so the lookup has to accept both. The results 1 and 2 tell which library answered, and the log
// still holds only the first library's call.
TEST_F(LiveDisplayTest, TheModuleKeyNamesAnotherLibraryAndASecondInitReplacesTheFirst) {
  write_ini("[ACQDEVICE1]\nNAME=G\n");
  ASSERT_EQ(qv_ld_init(), 0);
  EXPECT_EQ(qv_ld_RunLDCommand("a"), 1);
  write_ini("[AcqDevice1]\nmodule = QvLive.dll\n");
  ASSERT_EQ(qv_ld_init(), 0);
  EXPECT_EQ(qv_ld_RunLDCommand("b"), 2);
  EXPECT_EQ(sim_ld::calls(), std::vector<std::string>{"RunLDCommand(\"a\")"});
}

// An error from qv_ld_init does not mean nothing is loaded: the caller still has to call
// qv_ld_free.
TEST_F(LiveDisplayTest, AMissingEntryPointFailsButTheOthersAreStored) {
  write_ini("[ACQDEVICE1]\nMODULE=QvLiveNoCmd.dll\n");
  EXPECT_EQ(qv_ld_init(), ERR_ACQ_INVALID_DLL);
  EXPECT_TRUE(qv_ld_loaded());
  EXPECT_NE(qv_ld_SetLDNFringes, nullptr);
  EXPECT_NE(qv_ld_SetLDPhaseRes, nullptr);
  EXPECT_NE(qv_ld_SetLDVornScale, nullptr);
  EXPECT_NE(qv_ld_SetLDMinArea, nullptr);
  EXPECT_EQ(qv_ld_RunLDCommand, nullptr);
  EXPECT_EQ(qv_ld_free(), 0);
  EXPECT_EQ(qv_ld_SetLDNFringes, nullptr);
}

TEST_F(LiveDisplayTest, LibrariesOutsideTheLibraryFolderAreNeverLoaded) {
  // The first name passes the separator check and fails in the load; the other three are refused
  // before any load. Both ways give the same message.
  const char* modules[] = {"NoSuch.dll", "../lib/QvLive.dll", "/tmp/QvLive.dll", "sub\\QvLive.dll"};
  for (const char* module : modules) {
    write_ini(std::string("[ACQDEVICE1]\nMODULE=") + module + "\n");
    MsgCapture msgs;
    EXPECT_EQ(qv_ld_init(), ERR_ACQ_INVALID_DLL) << module;
    EXPECT_EQ(msgs.text(), "qv_ld_init: unable to access frame grabber DLL") << module;
    EXPECT_FALSE(qv_ld_loaded()) << module;
  }
}

TEST_F(LiveDisplayTest, FreeWithNothingLoadedChangesNothing) {
  MsgCapture msgs;
  EXPECT_EQ(qv_ld_free(), 0);
  EXPECT_FALSE(qv_ld_loaded());
  EXPECT_EQ(msgs.text(), "");
}
