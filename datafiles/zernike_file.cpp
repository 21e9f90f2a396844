/*
 * Reads and writes Zernike files as text in one fixed order: magic line, header lines, title,
 * data-description line, coefficients. The two public functions check their pointers and open the
 * file, and the stream functions do the format work on it. The reader passes one line counter
 * through its steps so that messages can name the line. Both directions depend on the same scale
 * relation, SSZ = base / lat_scale, but the reader knows only the base 4096.
 */
#include "datafiles/zernike_file.h"

#include <cstring>

#include "datafiles/datafiles_int.h"

namespace {

constexpr const char* kMagic = "! VORNZFR";

}  // namespace

// The records are cleared only once the magic line has matched, so a file of another kind leaves
// them as they were; a later failure leaves them partly filled. The source record is not cleared
// here, so its old values last unless the header replaces them.
err_code_t dat_read_zernike_stream(FILE* f, dat_header_t* h, dat_zernike_t* z, dat_software_t* sw,
                               dat_source_t* source) {
  int line = 0;
  err_code_t result = dat_read_magic(f, kMagic, &line);
  if (result != NO_ERROR) return result;

  *h = dat_header_t{};
  *z = dat_zernike_t{};
  *sw = dat_software_t{};
  int shift = 0;
  result = dat_read_header(f, h, sw, source, &shift, &line);
  if (result != NO_ERROR) return result;

  result = dat_read_title(f, h);
  if (result != NO_ERROR) return result;
  ++line;

  // The counter stays on the data-description line for the whole loop, even when values stand on
  // later lines. With a single header line it is 4.
  ++line;
  bool have_zfr = false, have_kind = false, have_wvl = false, have_ssz = false;
  char word[96];
  // Keywords may come in any order and may repeat, the last value winning. The flags are checked
  // after the loop, where a missing keyword is found.
  for (;;) {
    int code = dat_next_data_word(f, word);
    if (code < 0) break;
    switch (code) {
      case DAT_DK_ZFR:
        if (!dat_scan_short(f, &z->n_terms)) return dat_line_corrupt(line);
        // The count bounds the loop that fills coef[37], so a bad one must stop the reading here.
        if (!dat_zernike_count_valid(z->n_terms)) return ERR_CORRUPT_DATA_FILE;
        have_zfr = true;
        break;
      case DAT_DK_SUR:
      case DAT_DK_WFR:
        h->surface = code == DAT_DK_SUR ? 1 : 0;
        have_kind = true;
        break;
      case DAT_DK_WVL: {
        float w;
        if (!dat_scan_float(f, &w)) return dat_line_corrupt(line);
        // Micrometres in the file, metres in the record: 0.6328 becomes 0.6328e-6.
        h->wavelength = static_cast<float>(w * 1e-6);
        have_wvl = true;
        break;
      }
      case DAT_DK_SSZ: {
        float s;
        if (!dat_scan_float(f, &s)) return dat_line_corrupt(line);
        h->lat_scale = 4096.0f / s;
        have_ssz = true;
        break;
      }
      case DAT_DK_NDA:
        break;
      default:
        return ERR_NOT_A_DATA_FILE;
    }
  }
  // Overrides what the header lines gave, to agree with the base 4096 used for lat_scale: SSZ 8192
  // gives 0.5.
  h->scf_type = 0;
  if (!have_zfr || !have_kind || !have_wvl || !have_ssz) return ERR_CORRUPT_DATA_FILE;

  for (int i = 0; i < z->n_terms; ++i) {
    // Unreadable text and the end of the file give the same error.
    if (!dat_scan_double(f, &z->coef[i])) return ERR_PREMATURE_EOF;
  }
  return NO_ERROR;
}

namespace {

err_code_t write_zernike_stream(FILE* f, const dat_header_t* h, const dat_zernike_t* z,
                                const dat_software_t* sw, const dat_source_t* source) {
  // Type 1 with lat_scale 2 is written as 32768 / 2 = 16384, which reads back as 4096 / 16384 =
  // 0.25.
  double base = h->scf_type == 2 ? 131072.0 : h->scf_type == 1 ? 32768.0 : 4096.0;
  double ssz = base / h->lat_scale;
  if (!dat_print(f, "%s\n", kMagic)) return ERR_CANT_WRITE_FILE;
  err_code_t result = dat_write_header(f, h, sw, 0, source);
  if (result == NO_ERROR) result = dat_write_title(f, h, sw);
  if (result != NO_ERROR) return result;
  float wvl_um = static_cast<float>(h->wavelength * 1e6);
  if (!dat_print(f, "ZFR %hd %s WVL %g SSZ %f\n", z->n_terms, h->surface != 0 ? "SUR" : "WFR",
                 wvl_um, ssz)) {
    return ERR_CANT_WRITE_FILE;
  }
  for (int i = 0; i < z->n_terms; ++i) {
    // Four decimals are kept, so 1.23456 reads back as 1.2346.
    if (!dat_print(f, "%12.4f ", z->coef[i])) return ERR_CANT_WRITE_FILE;
    if ((i + 1) % 6 == 0 && !dat_print(f, "\n")) return ERR_CANT_WRITE_FILE;
  }
  // Ends the last line, or leaves an empty one after a full last line.
  return dat_print(f, "\n") ? NO_ERROR : ERR_CANT_WRITE_FILE;
}

}  // namespace

bool dat_zernike_count_valid(int n_terms) {
  switch (n_terms) {
    case 3: case 4: case 9: case 16: case 25: case 36: case 37:
      return true;
    default:
      return false;
  }
}

err_code_t dat_read_zernike(const char* path, dat_header_t* header, dat_zernike_t* zernike,
                            dat_software_t* software, dat_source_t* source) {
  if (header == nullptr || zernike == nullptr || software == nullptr || source == nullptr) {
    return ERR_INVALID_PARAM;
  }
  dat_input_t in;
  err_code_t result = dat_open_input(path, &in);
  if (result != NO_ERROR) return result;
  return dat_read_zernike_stream(in.stream, header, zernike, software, source);
}

err_code_t dat_write_zernike(const char* path, const dat_header_t* header,
                             const dat_zernike_t* zernike, const dat_software_t* software,
                             const dat_source_t* source) {
  if (header == nullptr || zernike == nullptr || software == nullptr || source == nullptr) {
    return ERR_INVALID_PARAM;
  }
  u_replace_t out;
  FILE* f = nullptr;
  err_code_t result = dat_open_output(path, &out, &f);
  if (result != NO_ERROR) return result;
  if (!dat_zernike_count_valid(zernike->n_terms)) {
    // The count is checked after the open: the file is replaced by an empty one.
    dat_close_output(&out, NO_ERROR);
    return ERR_INVALID_PARAM;
  }
  result = write_zernike_stream(f, header, zernike, software, source);
  // The close has the last word, because buffered bytes may fail only when they are flushed.
  return dat_close_output(&out, result);
}
