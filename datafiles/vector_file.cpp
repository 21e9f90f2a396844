/*
 * Builds the whole 9681-byte output in memory and hands it to the file-replacing calls in a single
 * write. write_vector_file turns the letter into a vector number, checks its arguments, then fills
 * the title and one vector of a zeroed buffer. The other eleven vectors stay zero: nothing is read
 * from an existing output, so its vectors are not carried over.
 */
#include "datafiles/vector_file.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_replace.h"

namespace {

// Shifts the bit pattern out low byte first, so the result does not depend on the host's byte
// order: 1.0 gives six zero bytes, then F0 3F.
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
  // The comment may fill its array without a terminator, hence the bounded length. At most 78
  // characters go to bytes 2 to 79, so byte 80 stays zero.
  std::size_t com_len = strnlen(header->com, sizeof header->com);
  for (std::size_t i = 0; i < com_len && i < 78; ++i) {
    char c = header->com[i];
    bytes[2 + i] = static_cast<unsigned char>(c == '#' || c == '$' ? ' ' : c);
  }

  std::array<double, VEC_CELLS> cells{};
  std::string psn_text(header->psn, strnlen(header->psn, sizeof header->psn));
  double psn = std::strtod(psn_text.c_str(), nullptr);
  // Overflowing text such as 1e999 is stored as 0, but -1e999 gives -HUGE_VAL and is stored as it
  // is.
  cells[0] = psn == HUGE_VAL ? 0.0 : psn;
  cells[1] = zernike->n_terms;
  cells[2] = header->lat_scale;
  cells[3] = static_cast<double>(header->wavelength) * 1e6;
  cells[4] = zernike->center_x;
  cells[5] = zernike->center_y;
  cells[6] = zernike->radius2;
  cells[7] = 1.0;
  // The coefficients start at cell 8, or at cell 11 when the three aperture cells are present; 37
  // terms then end at cell 47.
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
  // Vector b, number 1, starts at byte 81 + 800 = 881.
  unsigned char* vec = bytes.data() + VEC_TITLE_BYTES + 8 * VEC_CELLS * vector;
  for (std::size_t i = 0; i < VEC_CELLS; ++i) put_le_double(vec + 8 * i, cells[i]);

  // The file appears only once all of it was written (core/file_replace.h).
  u_replace_t out;
  if (u_replace_begin(&out, path, ".zernxfer-", 0666)) {
    u_replace_write(&out, bytes.data(), bytes.size());
    u_replace_commit(&out);
  }
  return u_replace_error(&out, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE);
}
