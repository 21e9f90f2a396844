// Private to the ramp modules: helpers the ramp configuration and ramp data set readers share.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/errors.h"

// A printf-formatted text for a message, cut at 511 characters.
inline std::string rr_format_text(const char* format, ...) QS_PRINTF(1, 2);
inline std::string rr_format_text(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}
