#include "acquisition/live_display.h"

#include <cstring>

#include "platform/plat_library.h"
#include "platform/plat_settings.h"

SetLDNFringes_fn qv_ld_SetLDNFringes = nullptr;
SetLDPhaseRes_fn qv_ld_SetLDPhaseRes = nullptr;
SetLDVornScale_fn qv_ld_SetLDVornScale = nullptr;
SetLDMinArea_fn qv_ld_SetLDMinArea = nullptr;
RunLDCommand_fn qv_ld_RunLDCommand = nullptr;

namespace {

plat_library_t g_module = nullptr;

// Each is tried and stored on its own, so a library missing one still offers the others.
const plat_library_entry_t kEntries[] = {
    PLAT_LIBRARY_ENTRY("SetLDNFringes", qv_ld_SetLDNFringes),
    PLAT_LIBRARY_ENTRY("SetLDPhaseRes", qv_ld_SetLDPhaseRes),
    PLAT_LIBRARY_ENTRY("SetLDVornScale", qv_ld_SetLDVornScale),
    PLAT_LIBRARY_ENTRY("SetLDMinArea", qv_ld_SetLDMinArea),
    PLAT_LIBRARY_ENTRY("RunLDCommand", qv_ld_RunLDCommand),
};

}  // namespace

err_code_t qv_ld_init() {
  qv_ld_free();
  char module[256];
  plat_settings_get_string("ACQDEVICE1", "MODULE", "pulsaracq.dll", module, sizeof module,
                           "QvAcq.ini");
  // The settings file names a library of the library folder, never a path: a folder part
  // would let the settings file load code from anywhere.
  if (module[0] == '\0' || std::strpbrk(module, "/\\") != nullptr) {
    msg_callback("%s: unable to access frame grabber DLL", "qv_ld_init");
    return ERR_ACQ_INVALID_DLL;
  }
  g_module = plat_library_load(module);
  if (g_module == nullptr) {
    msg_callback("%s: unable to access frame grabber DLL", "qv_ld_init");
    return ERR_ACQ_INVALID_DLL;
  }
  bool all = true;
  for (const plat_library_entry_t& e : kEntries) {
    void* sym = plat_library_symbol(g_module, e.name);
    if (sym == nullptr) all = false;
    std::memcpy(e.slot, &sym, sizeof sym);
  }
  return all ? 0 : ERR_ACQ_INVALID_DLL;
}

err_code_t qv_ld_free() {
  plat_library_unbind(kEntries, std::size(kEntries));
  if (g_module != nullptr) {
    plat_library_free(g_module);
    g_module = nullptr;
  }
  return 0;
}

bool qv_ld_loaded() { return g_module != nullptr; }
