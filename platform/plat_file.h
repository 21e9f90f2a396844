// Whole-file reads for the readers that parse from memory: the file is opened close-on-exec,
// so a child started while it is read never inherits it.
#pragma once

#include <string>

enum plat_read_result_t : int {
  PLAT_READ_OK = 0,
  PLAT_READ_CANT_OPEN,  // the file could not be opened; nothing was read
  PLAT_READ_FAILED,     // a read failed (a directory, an I/O error); the bytes before it are kept
};

// Reads the whole of a file (narrow path) into *bytes, replacing what it held.
plat_read_result_t plat_read_file(const std::string& path, std::string* bytes);
