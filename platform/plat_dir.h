// Directory listings and the Windows wildcard rule for file searches.
#pragma once

#include <string>
#include <vector>

// The names in a directory: "." and ".." first, then every other name in byte order, so a
// listing is the same from one call to the next. False when the path is not a directory that
// can be read.
bool plat_dir_list(const std::string& path, std::vector<std::string>* names);

// Matches a name against a Windows wildcard pattern: '*' any run, '?' any one character,
// ASCII case ignored; "*.*" matches every name, with or without a dot.
bool plat_wildcard_match(const std::string& pattern, const std::string& name);
