// The generic pass over a grid file, the baseline of the whole-process comparison: the whole
// file read into memory, then every field after the data-description line through
// std::from_chars into a block the size of the grid.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::filesystem::file_size(argv[1])));
  char block[65536];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, got);
  std::fclose(f);
  std::size_t at = bytes.find("\nGRD ");
  if (at == std::string::npos) return 1;
  int width = 0, height = 0;
  if (std::sscanf(bytes.c_str() + at + 5, "%d %d", &width, &height) != 2) return 1;
  at = bytes.find('\n', at + 1) + 1;
  const std::int64_t n = std::int64_t{width} * height;
  auto out = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(n));
  const char* p = bytes.data() + at;
  const char* end = bytes.data() + bytes.size();
  for (std::int64_t i = 0; i < n; ++i) {
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    const auto r = std::from_chars(p, end, out[i]);
    if (r.ec != std::errc{}) return 1;
    p = r.ptr;
  }
  return out[n - 1] == 0x7fffffff ? 3 : 0;
}
