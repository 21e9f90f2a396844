/*
 * Checks the loader, the clearing and the error map of the motion library binding. The loader
 * tests point QS_LIB_DIR at a folder holding one form of the library, load it, then compare the
 * result, the captured messages and the set of null pointers with what that form should give. They
 * share the process-wide table, so the fixture frees the module and empties the table around each
 * test. The name lists come from the header's own macros, so an entry point added there is covered
 * without editing them.
 */
#include "motion/backends/mwi_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/plat_library.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// The names whose pointer is null in the table.
std::vector<std::string> null_entries() {
  // Names come out in the order of the header's list, the same order all_names uses, so the two
  // can be compared directly when the whole table should be null.
  std::vector<std::string> out;
#define MWI_TEST_NULL(name, result, params) \
  if (mc_mwi_entry_points.name == nullptr) out.push_back(#name);
  MC_MWI_ALL_ENTRY_POINTS(MWI_TEST_NULL)
#undef MWI_TEST_NULL
  return out;
}

// Returns its argument unchanged; it just lets a braced list of names stand as a vector in the
// case rows.
std::vector<std::string> group(std::vector<std::string> names) { return names; }

std::vector<std::string> all_names() {
  std::vector<std::string> out;
#define MWI_TEST_NAME(name, result, params) out.push_back(#name);
  MC_MWI_ALL_ENTRY_POINTS(MWI_TEST_NAME)
#undef MWI_TEST_NAME
  return out;
}

std::vector<std::string> dmi_names() {
  std::vector<std::string> out;
#define MWI_TEST_NAME(name, result, params) out.push_back(#name);
  MC_MWI_DMI_ENTRY_POINTS(MWI_TEST_NAME)
#undef MWI_TEST_NAME
  return out;
}

// Each test starts and ends with no library and an empty table.
class MwiBinding : public ::testing::Test {
 protected:
  void SetUp() override { release(); }
  void TearDown() override { release(); }
  static void release() {
    plat_library_free(mc_mwi_entry_points.module);
    // Unlike mc_mwi_clear, this drops the module handle as well. Left in place, it would name a
    // module already freed, and the next release would free it again.
    mc_mwi_entry_points = mc_mwi_entry_points_t{};
  }
  // The library folder of a variant ("" the main library).
  static std::string lib_dir(const std::string& variant) {
    // The variable is read at the time of the call, so it must hold the main folder then. A base
    // of "/libs" with the variant "mwi_dmi_12" gives "/libs/variants/mwi_dmi_12".
    const char* base = std::getenv("QS_LIB_DIR");
    std::string dir = base != nullptr ? base : "";
    return variant.empty() ? dir : dir + "/variants/" + variant;
  }
  MsgCapture msgs;
};

constexpr const char* kMissingForm =
    "Error: missing GetPosition_MWI or (GetActualPosition_MWI and GetCommandedPosition_MWI) "
    "functions from MotionWrapperInterface.dll.\n";

// The rows cover both accepted position forms, the refusals and the optional groups. The row with
// three missing required names expects three messages from one load and none about position forms,
// because the loader returns before it judges those.
TEST_F(MwiBinding, EachLibraryFormLoadsOrIsRefusedWithItsMessages) {
  const std::vector<std::string> kAll = all_names();
  struct {
    const char* variant;
    err_code_t result;
    std::string messages;
    std::vector<std::string> null_after;  // every pointer when refused
  } cases[] = {
      {"", NO_ERROR, "", group({"GetActualPosition_MWI", "GetCommandedPosition_MWI"})},
      {"mwi_actual_commanded", NO_ERROR, "", group({"GetPosition_MWI"})},
      {"mwi_missing_required", ERR_QVX_FUNCTION_MAP,
       "Error: 127 in loading CheckForEStopEvent_MWI from MotionWrapperInterface.dll.\n"
       "Error: 127 in loading FindHome_MWI from MotionWrapperInterface.dll.\n"
       "Error: 127 in loading StopAxis_MWI from MotionWrapperInterface.dll.\n",
       kAll},
      {"mwi_both_positions", ERR_QVX_FUNCTION_MAP, kMissingForm, kAll},
      {"mwi_position_commanded", ERR_QVX_FUNCTION_MAP, kMissingForm, kAll},
      {"mwi_no_unregister", NO_ERROR,
       "Warning: Motion DLL does not support CAN event notification pass-through.\n"
       "         Quorvent may not behave as expected if CAN events are used.\n",
       group({"GetActualPosition_MWI", "GetCommandedPosition_MWI", "RegisterCanEvents_MWI",
              "UnregisterCanEvents_MWI"})},
      {"mwi_dmi_12", NO_ERROR,
       "Info: Motion DLL does not support axis with external closed loop or DMI position "
       "instrument\n",
       [] {
         // GetPosition_MWI is present in this form, so the other two position pointers are null
         // next to the whole DMI group.
         std::vector<std::string> v{"GetActualPosition_MWI", "GetCommandedPosition_MWI"};
         for (const std::string& n : dmi_names()) v.push_back(n);
         return v;
       }()},
      {"mwi_no_optional", NO_ERROR,
       "Info: Motion DLL does not support setting the align/view indicator on the pendent\n"
       "Info: Motion DLL does not support getting the effective motion configuration file\n",
       group({"GetActualPosition_MWI", "GetCommandedPosition_MWI", "SetAlignViewIndicator_MWI",
              "GetConfigurationFile_MWI"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    ScopedEnv dir("QS_LIB_DIR", lib_dir(c.variant));
    msgs.clear();
    EXPECT_EQ(mc_mwi_load_library(), c.result);
    EXPECT_EQ(msgs.take(), c.messages);
    std::vector<std::string> expected_null = c.null_after;
    std::vector<std::string> got = null_entries();
    // The rows list names by topic while null_entries follows the header's order, so both sides
    // are sorted before they are compared.
    std::sort(expected_null.begin(), expected_null.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected_null);
    // The module must be null exactly when the load was refused.
    EXPECT_EQ(mc_mwi_entry_points.module == nullptr, c.result != NO_ERROR);
    // Frees this form before the next one loads, so no case starts with another's module or
    // pointers.
    release();
  }
}

TEST_F(MwiBinding, NoLibraryLeavesTheTableEmpty) {
  ScopedEnv dir("QS_LIB_DIR", "/nonexistent");
  EXPECT_EQ(mc_mwi_load_library(), ERR_QVX_NO_DLL);
  EXPECT_EQ(msgs.take(),
            "Error: 126 in loading Quorvent 10 Motion library MotionWrapperInterface.dll.\n");
  EXPECT_EQ(mc_mwi_entry_points.module, nullptr);
  EXPECT_EQ(null_entries(), all_names());
}

TEST_F(MwiBinding, ALaterLoadRewritesEveryPointerAndAFailedOneEmptiesTheTable) {
  {
    ScopedEnv dir("QS_LIB_DIR", lib_dir(""));
    ASSERT_EQ(mc_mwi_load_library(), NO_ERROR);
    void* module = mc_mwi_entry_points.module;
    // Kept so that the second load can be shown to restore the same address after the pointer is
    // nulled below.
    auto* move = mc_mwi_entry_points.Move_MWI;
    mc_mwi_entry_points.Move_MWI = nullptr;
    // Plants a leftover in a field this library does not fill. If the second load did not
    // overwrite it with null, both position forms would seem present and the load would be
    // refused.
    mc_mwi_entry_points.GetActualPosition_MWI = mc_mwi_entry_points.GetPosition_MWI;
    ASSERT_EQ(mc_mwi_load_library(), NO_ERROR);
    EXPECT_EQ(mc_mwi_entry_points.module, module);
    EXPECT_EQ(mc_mwi_entry_points.Move_MWI, move);
    EXPECT_EQ(mc_mwi_entry_points.GetActualPosition_MWI, nullptr);
  }
  {
    // The same library once more leaves one reference to release.
    ScopedEnv dir("QS_LIB_DIR", "/nonexistent");
    // The table is full from the block above, so this shows that a failed load empties it rather
    // than leaving old pointers callable.
    EXPECT_EQ(mc_mwi_load_library(), ERR_QVX_NO_DLL);
    EXPECT_EQ(null_entries(), all_names());
  }
}

TEST_F(MwiBinding, ClearingKeepsTheModule) {
  ScopedEnv dir("QS_LIB_DIR", lib_dir(""));
  // Stops here on failure: with nothing loaded, the checks below would pass without proving
  // anything.
  ASSERT_EQ(mc_mwi_load_library(), NO_ERROR);
  void* module = mc_mwi_entry_points.module;
  mc_mwi_clear();
  EXPECT_EQ(mc_mwi_entry_points.module, module);
  EXPECT_EQ(null_entries(), all_names());
}

// Needs no library, so it runs without the fixture. The unlisted numbers sit beside or between
// listed ones: 255 just below 256, 13 after 12, 272 in the gap between 271 and 274.
TEST(MwiErrorMap, EveryListedNumberAndSomeOthers) {
  const struct {
    mc_mwi_err_t number;
    err_code_t code;
  } cases[] = {
      {0, NO_ERROR},
      {12, ERR_MC_AXIS_BUSY},
      {17, ERR_MC_NO_HOME},
      {18, ERR_MC_AXIS_AT_LIMIT},
      {19, ERR_MC_AXIS_AT_LIMIT},
      {21, ERR_MC_KILL_SWITCH},
      {22, ERR_MC_JOYSTICK_ENABLE},
      {256, ERR_MC_COMM},
      {275, ERR_MC_COMM},
      {267, ERR_MC_AXIS_INACTIVE},
      {268, ERR_MC_CONFIG},
      {269, ERR_MC_CONFIG},
      {270, ERR_MC_CONFIG},
      {271, ERR_MC_NEEDS_RESET},
      {274, ERR_MC_NEEDS_RESET},
      {276, ERR_CAN_NODE_NOT_AVAIL},
      {277, ERR_MC_CONFIRM_INIT},
      {278, ERR_MC_CONFIG_MISSING},
      {279, ERR_MC_CONFIG_CORRUPT},
      {255, ERR_MC_MISC},
      {1, ERR_MC_MISC},
      {13, ERR_MC_MISC},
      {272, ERR_MC_MISC},
      {-1, ERR_MC_MISC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc_mwi_map_error(c.number), c.code) << c.number;
  }
  // Literal values pin the error codes themselves, which the named comparisons above would not
  // notice changing. The two numberings differ: 275 here is the value of ERR_MC_MISC, while the
  // library's own 275 maps to ERR_MC_COMM.
  EXPECT_EQ(mc_mwi_map_error(270), 265);
  EXPECT_EQ(mc_mwi_map_error(255), 275);
  EXPECT_EQ(mc_mwi_map_error(276), 76);
}

}  // namespace
