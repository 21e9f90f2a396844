// Feeds arbitrary bytes to the Zernike file reader: it must never crash or read out of bounds.
// (Run with -close_fd_mask=2 to keep the reader's line messages off the terminal.)
#include <cstddef>
#include <cstdint>
#include <string>

#include "datafiles/datafiles_int.h"
#include "datafiles/zernike_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dat_input_t in;
  if (dat_open_bytes(std::string_view(reinterpret_cast<const char*>(data), size), &in) != NO_ERROR) {
    return 0;
  }
  dat_header_t header;
  dat_zernike_t zernike;
  dat_software_t software;
  dat_source_t source{};
  dat_read_zernike_stream(in.stream, &header, &zernike, &software, &source);
  return 0;
}
