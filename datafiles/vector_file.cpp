#include "datafiles/vector_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Writes all of a block, retrying short writes and interrupted calls.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The process's file-creation mask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

void put_le_double(unsigned char* out, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

int vec_vector_number(char letter) {
  if (letter >= 'a' && letter <= 'f') return letter - 'a';
  if (letter >= 'u' && letter <= 'z') return 6 + (letter - 'u');
  return -1;
}

void print_usage() {
  std::fputs("\nUsage:  zernxfer [options] input output vector\n", stderr);
  std::fputs("\tinput  = existing Code V Zernike data file\n", stderr);
  std::fputs("\toutput = Super Oslo Zernike data file to create\n", stderr);
  std::fputs("\tvector = vector in spreadsheet buffer to place data\n", stderr);
  std::fputs("\n\tOptions:\n", stderr);
  std::fputs("\t\t-f\twrites output even if file already exists\n", stderr);
}

err_code_t write_vector_file(const char* path, const dat_header_t* header,
                             const dat_zernike_t* zernike, const dat_source_t* source,
                             char letter) {
  int vector = vec_vector_number(letter);
  if (path == nullptr || path[0] == '\0' || header == nullptr || zernike == nullptr ||
      source == nullptr || vector < 0) {
    return ERR_INVALID_PARAM;
  }
  // Checked before anything is created, so a refused fit leaves no file behind.
  if (!dat_zernike_count_valid(zernike->n_terms)) return ERR_PARAM_OUT_OF_RANGE;

  std::array<unsigned char, VEC_FILE_BYTES> bytes{};
  bytes[0] = static_cast<unsigned char>(letter);
  bytes[1] = ' ';
  std::size_t com_len = strnlen(header->com, sizeof header->com);
  for (std::size_t i = 0; i < com_len && i < 78; ++i) {
    char c = header->com[i];
    bytes[2 + i] = static_cast<unsigned char>(c == '#' || c == '$' ? ' ' : c);
  }

  std::array<double, VEC_CELLS> cells{};
  std::string psn_text(header->psn, strnlen(header->psn, sizeof header->psn));
  double psn = std::strtod(psn_text.c_str(), nullptr);
  cells[0] = psn == HUGE_VAL ? 0.0 : psn;
  cells[1] = zernike->n_terms;
  cells[2] = header->lat_scale;
  cells[3] = static_cast<double>(header->wavelength) * 1e6;
  cells[4] = zernike->center_x;
  cells[5] = zernike->center_y;
  cells[6] = zernike->radius2;
  cells[7] = 1.0;
  std::size_t first = 8;
  if (header->req_f3 != 0.0f) {
    float w = header->req_f3 * static_cast<float>(source->width);
    float h = header->req_f3 * static_cast<float>(source->height);
    cells[8] = w / 2.0;
    cells[9] = h / 2.0;
    cells[10] = 1000.0;
    first = 11;
  }
  for (int i = 0; i < zernike->n_terms; ++i) cells[first + i] = zernike->coef[i];
  unsigned char* vec = bytes.data() + VEC_TITLE_BYTES + 8 * VEC_CELLS * vector;
  for (std::size_t i = 0; i < VEC_CELLS; ++i) put_le_double(vec + 8 * i, cells[i]);

  // The file is written beside its target under a temporary name and renamed over it only
  // when every byte and the close succeeded. A link is followed, so the file it names is the
  // one replaced.
  namespace fs = std::filesystem;
  std::string native;
  if (!u_wide_path_native(path, &native) || native.empty()) return ERR_CANT_CREATE_FILE;
  std::error_code ec;
  fs::path target(native);
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  // Replacing a file is creating it for writing: a file that cannot be opened for writing
  // (write-protected) is not replaced by the rename.
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISREG(existing.st_mode)) {
    int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0) return ERR_CANT_CREATE_FILE;
    ::close(probe);
  }
  // A device or a pipe is written into, as opening it for writing does; renaming a file over
  // it would remove it. (A directory is refused by the rename below.)
  if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return ERR_CANT_CREATE_FILE;
    bool title_ok = write_all(fd, bytes.data(), VEC_TITLE_BYTES);
    bool data_ok =
        write_all(fd, bytes.data() + VEC_TITLE_BYTES, VEC_FILE_BYTES - VEC_TITLE_BYTES);
    bool closed = ::close(fd) == 0;
    return title_ok && data_ok && closed ? NO_ERROR : ERR_CANT_WRITE_FILE;
  }
  fs::path folder = target.parent_path();
  std::string pattern = (folder.empty() ? fs::path(".") : folder).string() + "/.zernxfer-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return ERR_CANT_CREATE_FILE;
  struct stat st {};
  mode_t mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                    ? (st.st_mode & 07777)
                    : (0666 & ~current_umask());
  bool ok = ::fchmod(fd, mode) == 0;
  // Both parts are written even when the first fails.
  bool title_ok = write_all(fd, bytes.data(), VEC_TITLE_BYTES);
  bool data_ok = write_all(fd, bytes.data() + VEC_TITLE_BYTES, VEC_FILE_BYTES - VEC_TITLE_BYTES);
  ok = ok && title_ok && data_ok && ::fsync(fd) == 0;
  // close is not retried: the descriptor is gone either way.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(pattern.c_str());
    return ERR_CANT_WRITE_FILE;
  }
  if (::rename(pattern.c_str(), target.c_str()) != 0) {
    ::unlink(pattern.c_str());
    return ERR_CANT_CREATE_FILE;
  }
  return NO_ERROR;
}
