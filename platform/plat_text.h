// Text conversion between the library's narrow (UTF-8) and wide (UTF-16) forms.
// Ill-formed input never stops a conversion: each bad unit becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Converts at most max_units UTF-16 units, stopping early at a zero unit. Returns the number of
// units consumed (the terminator not counted), or max_units + 1 when no terminator was found
// within max_units units.
std::size_t plat_utf16_to_utf8(const char16_t* text, std::size_t max_units, std::string* out);

// Converts a whole UTF-8 text to UTF-16 (no terminator appended).
std::u16string plat_utf8_to_utf16(std::string_view text);
