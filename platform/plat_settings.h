// Settings files in the Windows style: "[section]" lines and "key=value" lines, read without
// regard to the case of section and key names, values trimmed of blanks. A bare file name (no
// '/' or '\') names a file in the Windows directory ($SystemRoot).
#pragma once

#include <cstddef>
#include <string>

// The file a settings name stands for: a name with a folder part as it is (a '\' read as '/'),
// a bare name in $SystemRoot; empty when a bare name is given and $SystemRoot is not set.
std::string plat_settings_path(const char* file);

// Reads one value into out (size bytes with the terminator; a longer value is cut to
// size - 1 characters). When the file, the section or the key is missing, def (empty when
// null) is copied the same way. Answers the number of characters stored.
std::size_t plat_settings_get_string(const char* section, const char* key, const char* def,
                                     char* out, std::size_t size, const char* file);

// The value as a whole string; false (and *value untouched) when the file, the section or
// the key is missing.
bool plat_settings_lookup(const char* section, const char* key, const char* file,
                          std::string* value);

// An integer value: leading blanks, an optional sign and decimal digits; def when the key is
// missing, and 0 when its value does not start with a number (as the Windows reader does).
// Values outside the int range are clamped.
int plat_settings_get_int(const char* section, const char* key, int def, const char* file);
