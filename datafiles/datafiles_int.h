// Pieces the Zernike and grid file readers and writers share beyond the header lines: the
// input stream, checked output, the magic, title and data-description lines.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/file_replace.h"
#include "datafiles/dat_header.h"

// A whole input file held in memory, read once into one buffer sized from the file. The readers
// see it through a C stream, so they follow exactly the C library's formatted-input rules, with
// every CR LF read as LF: either folded in place first (dat_stream_all), or, for the grid
// reader, folded as the stream reads, so that the samples after the lines it reads are parsed
// straight from data without a pass over the whole file.
struct dat_input_t {
  char* data = nullptr;  // the file's bytes (folded in place once streamed whole)
  std::size_t size = 0;
  // What data lies in: a block of memory, or a read-only mapping of the file.
  std::unique_ptr<char[]> block;
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  FILE* stream = nullptr;
  // The stream that folds as it reads: how far into data it has read, and how much it gave.
  bool folding = false;
  std::size_t read_raw = 0;
  std::size_t given = 0;

  std::string_view text() const { return {data, size}; }

  dat_input_t() = default;
  dat_input_t(const dat_input_t&) = delete;
  dat_input_t& operator=(const dat_input_t&) = delete;
  ~dat_input_t();
};

// Takes a file (narrow or wide path) into in->data without opening a stream: in one block
// sized from the file, or, with `map` for a reader that never changes the bytes, a read-only
// mapping of a regular file (no copy at all); a pipe, or a file that grows meanwhile, is read
// in steps into a block.
// ERR_CANT_OPEN_FILE when it cannot be opened or is not a file, ERR_CANT_READ_FILE when
// reading it fails, ERR_NO_MEM when it does not fit in memory.
err_code_t dat_load_file(const char* path, dat_input_t* in, bool map = false);
// Takes bytes already in memory in the same way (the fuzz targets and tests use it).
err_code_t dat_load_bytes(std::string_view bytes, dat_input_t* in);
// Folds every CR LF of in->data into LF, in place, and opens the stream over all of it (not for
// a mapping).
err_code_t dat_stream_all(dat_input_t* in);
// Opens the stream over in->data as it is, every CR LF read as LF as the stream reads it.
err_code_t dat_stream_folding(dat_input_t* in);
// The offset in in->data of what the stream's reader has not taken yet (for a folding stream,
// the CR LFs before it counted back in).
std::size_t dat_stream_offset(const dat_input_t* in);

// dat_load_file and dat_stream_all in one.
err_code_t dat_open_input(const char* path, dat_input_t* in);
// dat_load_bytes and dat_stream_all in one.
err_code_t dat_open_bytes(std::string_view bytes, dat_input_t* in);

// Starts replacing a file (narrow or wide path) with text written through *stream, as
// core/file_replace.h says: ERR_CANT_CREATE_FILE when that cannot start.
err_code_t dat_open_output(const char* path, u_replace_t* out, FILE** stream);
// Puts the written file in place when result is NO_ERROR, else gives it up and answers result.
// ERR_CANT_WRITE_FILE when a write, the flush or the close failed, ERR_CANT_CREATE_FILE when the
// target cannot be replaced; the target is then as it was.
err_code_t dat_close_output(u_replace_t* out, err_code_t result);
// fprintf that answers false when the write fails.
bool dat_print(FILE* stream, const char* format, ...) QS_PRINTF(2, 3);

// Reads one line into buffer (at most size - 1 characters, the line feed included when it
// fits) and consumes the rest of a longer line, so its tail is never read as the next line.
// False at the end of the file with nothing read.
bool dat_read_line(FILE* stream, char* buffer, std::size_t size);

// Reads line 1 and checks that it begins with the magic text: ERR_PREMATURE_EOF when there is
// no line, ERR_NOT_A_DATA_FILE (with its message) when it does not match. line becomes 1.
err_code_t dat_read_magic(FILE* stream, const char* magic, int* line);

// The title line: the comment, or "Vorn " with the software word and the time stamp.
err_code_t dat_write_title(FILE* stream, const dat_header_t* header,
                           const dat_software_t* software);
// Reads the title line (at most 99 characters kept); fills an empty comment from it.
// ERR_CORRUPT_DATA_FILE when there is no line.
err_code_t dat_read_title(FILE* stream, dat_header_t* header);

// The data-description line, word by word: skips blanks (not line feeds), then answers -1 at a
// line feed or the end of the file, else reads the word, skips white space after it up to the
// line feed and answers its dat_data_keyword code. The word is kept in word (at most 95
// characters).
int dat_next_data_word(FILE* stream, char (&word)[96]);

// One value of a data-description keyword or of the data, read with the C library's rules for
// %hd, %d, %f and %lf (leading white space, line feeds included, is skipped). False when no
// value could be read.
bool dat_scan_short(FILE* stream, std::int16_t* value);
bool dat_scan_int(FILE* stream, std::int32_t* value);
bool dat_scan_float(FILE* stream, float* value);
bool dat_scan_double(FILE* stream, double* value);

// The Zernike reader after the open, on any input stream.
struct dat_zernike_t;
err_code_t dat_read_zernike_stream(FILE* stream, dat_header_t* header, dat_zernike_t* zernike,
                                   dat_software_t* software, dat_source_t* source);

// The grid reader on a whole input held in memory: loaded and not yet streamed, it reads the
// lines before the samples from a folded head and the samples straight from in->data; already
// streamed whole, from that.
struct buf_matrix_t;
err_code_t dat_read_grid_input(dat_input_t* in, dat_header_t* header, buf_matrix_t* grid,
                               dat_software_t* software);

// "Error reading line %d\n" on standard error.
void dat_report_line_error(int line);
// The same report for a data-description value that does not scan; answers
// ERR_CORRUPT_DATA_FILE.
err_code_t dat_line_corrupt(int line);
