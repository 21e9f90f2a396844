// The loader's test library; which entry points and version data it has depends on how it
// was built (see CMakeLists.txt).
#include <cstdint>
#include <cstdlib>

#include "platform/plat_version.h"

#define QS_EXPORT extern "C" __attribute__((visibility("default")))

QS_EXPORT int qs_test_sum(int a, int b) { return a + b; }

#ifdef TESTLIB_LABEL
QS_EXPORT const char* qs_test_label() { return "qs test library"; }
#endif

#ifdef TESTLIB_RECORD
QS_EXPORT const plat_version_record_t qs_version_record = {PLAT_VERSION_SIGNATURE, (1u << 16) | 2u,
                                                           (3u << 16) | 4u, "QsTest"};
#endif

#ifdef TESTLIB_MARK
// Leaves a mark in the process as soon as the library runs: reading its version must not.
__attribute__((constructor)) static void testlib_mark() { setenv("QS_TESTLIB_MARK", "loaded", 1); }
#endif

#ifdef TESTLIB_DLLVERSION
QS_EXPORT std::int32_t DllGetVersion(plat_dll_version_info_t* info) {
  if (info == nullptr || info->size < sizeof *info) return -1;
  info->major = 5;
  info->minor = 6;
  info->build = 7;
#ifdef TESTLIB_DLLVERSION64
  info->version =
      (std::uint64_t{8} << 48) | (std::uint64_t{9} << 32) | (std::uint64_t{10} << 16) | 11u;
#endif
  return 0;
}
#endif
