// zernxfer: converts a ZFR Zernike file into one vector of a spreadsheet-vector file.
// Every outcome is reported on standard error and as the exit status.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "datafiles/dat_header.h"
#include "datafiles/vector_file.h"
#include "datafiles/zernike_file.h"

namespace {

enum : int {
  EXIT_CONVERTED = 0,
  EXIT_USAGE = 1,
  EXIT_NO_INPUT = 2,
  EXIT_OUTPUT_EXISTS = 3,
  EXIT_READ_FAILED = 4,
  EXIT_WRITE_FAILED = 5,
};

int usage() {
  print_usage();
  return EXIT_USAGE;
}

void cannot_convert(const char* input, const char* output) {
  std::fprintf(stderr, "Unable to convert \"%s\" to \"%s\" because...\n", input, output);
}

// The file routines take a path beginning with the byte-order mark as UTF-16; "./" keeps a
// relative argument that happens to begin so a narrow path naming the same file.
std::string narrow_path(const char* arg) {
  return u_wide_path_is_wide(arg) ? std::string("./") + arg : std::string(arg);
}

int convert(int argc, char** argv) {
  if (argc < 4) return usage();
  bool overwrite = false;
  const char* positional[3] = {};
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      if (arg[1] != 'f') return usage();
      overwrite = true;
    } else {
      if (count == 3) return usage();
      positional[count++] = arg;
    }
  }
  if (count < 3) return usage();
  const char* input = positional[0];
  const char* output = positional[1];

  // Arguments are narrow texts: their first two bytes never make them wide paths.
  if (!u_file_exists_narrow(input)) {
    cannot_convert(input, output);
    std::fprintf(stderr, "\t\"%s\" does not exist\n", input);
    return EXIT_NO_INPUT;
  }
  if (u_file_exists_narrow(output) && !overwrite) {
    cannot_convert(input, output);
    std::fprintf(stderr, "\t\"%s\" already exists\n", output);
    return EXIT_OUTPUT_EXISTS;
  }
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(positional[2][0])));
  if (vec_vector_number(letter) < 0) {
    cannot_convert(input, output);
    std::fprintf(stderr, "\tInvalid vector\n\tVector must be in the range a - f or u - z");
    return EXIT_USAGE;
  }

  std::fprintf(stderr, "Converting \"%s\" to \"%s\"\n", input, output);
  dat_header_t header{};
  dat_zernike_t zernike{};
  dat_software_t software{};
  dat_source_t source{};
  err_code_t err = dat_read_zernike(narrow_path(input).c_str(), &header, &zernike, &software,
                                    &source);
  if (err != NO_ERROR) {
    cannot_convert(input, output);
    std::fprintf(stderr, "\tthere was an error reading the file \"%s\"\n", input);
    std::fprintf(stderr, "\t%s\n", err_name(err));
    return EXIT_READ_FAILED;
  }
  err = write_vector_file(narrow_path(output).c_str(), &header, &zernike, &source, letter);
  if (err != NO_ERROR) {
    cannot_convert(input, output);
    std::fprintf(stderr, "\tthere was an error writing to the file \"%s\"\n", output);
    std::fprintf(stderr, "\t%s\n", err_name(err));
    return EXIT_WRITE_FAILED;
  }
  std::fprintf(stderr, "Conversion from \"%s\" to \"%s\" successful\n", input, output);
  return EXIT_CONVERTED;
}

}  // namespace

int main(int argc, char** argv) { std::exit(convert(argc, argv)); }
