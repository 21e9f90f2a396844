// Feeds arbitrary bytes to the reader of a library file's version record, which parses the
// file as ELF without loading it: it must never crash or read out of bounds, and a record it
// answers must be whole (signature right, name terminated inside its field).
// (A built library, e.g. build/lib/libQsTest.so, is a good seed for the corpus.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/plat_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plat_version_record_t record;
  if (plat_version_record_in_image(data, size, &record) &&
      (record.signature != PLAT_VERSION_SIGNATURE ||
       ::memchr(record.internal_name, '\0', sizeof record.internal_name) == nullptr)) {
    std::abort();
  }
  return 0;
}
