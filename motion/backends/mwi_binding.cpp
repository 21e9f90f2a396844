// The motion wrapper library's entry-point table and its loader.
//   1. the table and the error map
//   2. loading the library
#include "motion/backends/mwi_binding.h"

#include <cstddef>

#include "motion/mc_records.h"
#include "platform/plat_error.h"
#include "platform/plat_library.h"

// ---- 1. the table and the error map ----

mc_mwi_entry_points_t mc_mwi_entry_points{};

namespace {

// The library's error numbers the system tells apart; any other is ERR_MC_MISC.
struct mwi_error_t {
  mc_mwi_err_t number;
  err_code_t code;
};
// Success needs its own row, or 0 would come back as ERR_MC_MISC. The rows are not in number order
// (275 stands before 267).
constexpr mwi_error_t kErrorMap[] = {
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
};

}  // namespace

// Scans from the top and returns at the first match, so a second row for the same number would
// never be reached. 271 gives ERR_MC_NEEDS_RESET; 272 has no row and falls through to ERR_MC_MISC.
err_code_t mc_mwi_map_error(mc_mwi_err_t number) {
  for (const mwi_error_t& e : kErrorMap) {
    if (e.number == number) return e.code;
  }
  return ERR_MC_MISC;
}

void mc_mwi_clear() {
  void* module = mc_mwi_entry_points.module;
  // The fresh table has a null module too, which is why the handle is saved before and put back
  // after.
  mc_mwi_entry_points = mc_mwi_entry_points_t{};
  mc_mwi_entry_points.module = module;
}

bool mc_mwi_has_event(void* record) {
  // The pointer test also covers a table cleared while its module stayed loaded. The cast holds
  // only if the caller really passes an mc_info_t.
  if (record == nullptr || mc_mwi_entry_points.HasEvent_MWI == nullptr) return false;
  return mc_mwi_entry_points.HasEvent_MWI(static_cast<const mc_info_t*>(record)->handle) != 0;
}

// ---- 2. loading the library ----

namespace {

constexpr const char* kLibraryName = "MotionWrapperInterface.dll";

// Resolves one entry point into its pointer; null when the library lacks it.
template <typename F>
bool resolve(plat_library_t module, const char* name, F*& pointer) {
  // F is deduced from the table's field, so calls use the signature written in the header's list;
  // nothing here compares it with the library. A miss overwrites whatever an earlier load left.
  pointer = reinterpret_cast<F*>(plat_library_symbol(module, name));
  return pointer != nullptr;
}

void unload(plat_library_t module) {
  plat_library_free(module);
  // mc_mwi_clear keeps the module, so it is nulled here. A stale handle could equal the one a
  // later load returns, and that load would then free its only reference.
  mc_mwi_entry_points.module = nullptr;
  mc_mwi_clear();
}

}  // namespace

err_code_t mc_mwi_load_library() {
  mc_mwi_entry_points_t& ep = mc_mwi_entry_points;
  // A later load resolves everything again; nothing of an earlier one is kept.
  plat_library_t module = plat_library_load(kLibraryName);
  if (module == nullptr) {
    msg_callback("Error: %d in loading Quorvent 10 Motion library %s.\n",
                 static_cast<int>(plat_last_error()), kLibraryName);
    ep.module = nullptr;
    mc_mwi_clear();
    return ERR_QVX_NO_DLL;
  }
  // The same library loaded again is the same module: keep one reference to it.
  if (ep.module == module) plat_library_free(module);
  ep.module = module;

  err_code_t result = NO_ERROR;
// A miss records the result and goes on, so a single load reports every required name the library
// lacks.
#define MC_MWI_RESOLVE_REQUIRED(name, r, params)                                                   \
  if (!resolve(module, #name, ep.name)) {                                                          \
    msg_callback("Error: %d in loading %s from %s.\n", static_cast<int>(plat_last_error()), #name, \
                 kLibraryName);                                                                    \
    result = ERR_QVX_FUNCTION_MAP;                                                                 \
  }
  MC_MWI_REQUIRED_ENTRY_POINTS(MC_MWI_RESOLVE_REQUIRED)
#undef MC_MWI_RESOLVE_REQUIRED
  // Not required on its own: the position forms are checked together below.
  resolve(module, "GetPosition_MWI", ep.GetPosition_MWI);
  if (result != NO_ERROR) {
    unload(module);
    return result;
  }

  resolve(module, "GetActualPosition_MWI", ep.GetActualPosition_MWI);
  resolve(module, "GetCommandedPosition_MWI", ep.GetCommandedPosition_MWI);
  // Exactly one form is accepted. With GetPosition_MWI and GetCommandedPosition_MWI both found,
  // single fails on the commanded pointer and pair fails on GetPosition_MWI, so the library is
  // refused.
  const bool single = ep.GetPosition_MWI != nullptr && ep.GetActualPosition_MWI == nullptr &&
                      ep.GetCommandedPosition_MWI == nullptr;
  const bool pair = ep.GetPosition_MWI == nullptr && ep.GetActualPosition_MWI != nullptr &&
                    ep.GetCommandedPosition_MWI != nullptr;
  if (!single && !pair) {
    msg_callback(
        "Error: missing GetPosition_MWI or (GetActualPosition_MWI and "
        "GetCommandedPosition_MWI) functions from %s.\n",
        kLibraryName);
    unload(module);
    return ERR_QVX_FUNCTION_MAP;
  }

  // Both are resolved whatever the first gives.
  const bool can_register = resolve(module, "RegisterCanEvents_MWI", ep.RegisterCanEvents_MWI);
  const bool can_unregister =
      resolve(module, "UnregisterCanEvents_MWI", ep.UnregisterCanEvents_MWI);
  const bool can_pair = can_register && can_unregister;
  // Half a pair counts as none: if just one of the two is found, it is nulled as well, so testing
  // either pointer answers for both.
  if (!can_pair) {
    msg_callback("Warning: Motion DLL does not support CAN event notification pass-through.\n");
    msg_callback("         Quorvent may not behave as expected if CAN events are used.\n");
    ep.RegisterCanEvents_MWI = nullptr;
    ep.UnregisterCanEvents_MWI = nullptr;
  }

  bool dmi = true;
// The lookup stands left of &&, so it runs for each name even after a miss, and one miss keeps dmi
// false.
#define MC_MWI_RESOLVE_GROUP(name, r, params) dmi = resolve(module, #name, ep.name) && dmi;
  MC_MWI_DMI_ENTRY_POINTS(MC_MWI_RESOLVE_GROUP)
#undef MC_MWI_RESOLVE_GROUP
  if (!dmi) {
    msg_callback(
        "Info: Motion DLL does not support axis with external closed loop or DMI position "
        "instrument\n");
// With 12 of the 13 names found, those 12 are dropped too, so a non-null pointer in this group
// means the whole group is there.
#define MC_MWI_CLEAR_POINTER(name, r, params) ep.name = nullptr;
    MC_MWI_DMI_ENTRY_POINTS(MC_MWI_CLEAR_POINTER)
#undef MC_MWI_CLEAR_POINTER
  }

  // This and the next lookup are independent: a miss leaves its own pointer null and the load
  // still succeeds.
  if (!resolve(module, "SetAlignViewIndicator_MWI", ep.SetAlignViewIndicator_MWI)) {
    msg_callback(
        "Info: Motion DLL does not support setting the align/view indicator on the pendent\n");
  }
  if (!resolve(module, "GetConfigurationFile_MWI", ep.GetConfigurationFile_MWI)) {
    msg_callback(
        "Info: Motion DLL does not support getting the effective motion configuration file\n");
  }
  return NO_ERROR;
}
