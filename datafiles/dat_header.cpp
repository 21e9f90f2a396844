// Header lines of the interferogram data files, and the stream pieces both file kinds share.
//
//   keyword tables   sorted {word, code} rows, binary search
//   input / output   whole-file input stream, checked output
//   header lines     writer and reader of the twenty "! " lines
//   title, data      the title line and the data-description line's words and values
#include "datafiles/dat_header.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string_view>

#include "datafiles/datafiles_int.h"

// ---- Keyword tables ----------------------------------------------------------------------

namespace {

struct keyword_row_t {
  const char* word;
  int code;
};

// Both tables are in plain byte order of the words, for the binary search.
constexpr keyword_row_t kHeaderKeywords[] = {
    {"ACQ", DAT_HK_ACQ}, {"COM", DAT_HK_COM}, {"CON", DAT_HK_CON}, {"ERR", DAT_HK_ERR},
    {"IAC", DAT_HK_IAC}, {"LLV", DAT_HK_LLV}, {"MAG", DAT_HK_MAG}, {"MOD", DAT_HK_MOD},
    {"ONM", DAT_HK_ONM}, {"PAC", DAT_HK_PAC}, {"PNM", DAT_HK_PNM}, {"PSN", DAT_HK_PSN},
    {"REQ", DAT_HK_REQ}, {"RMP", DAT_HK_RMP}, {"SCF", DAT_HK_SCF}, {"SGN", DAT_HK_SGN},
    {"SRC", DAT_HK_SRC}, {"SWI", DAT_HK_SWI}, {"SYS", DAT_HK_SYS}, {"TMS", DAT_HK_TMS},
};

constexpr keyword_row_t kDataKeywords[] = {
    {"GRD", DAT_DK_GRD}, {"NDA", DAT_DK_NDA}, {"SSZ", DAT_DK_SSZ}, {"SUR", DAT_DK_SUR},
    {"WFR", DAT_DK_WFR}, {"WVL", DAT_DK_WVL}, {"ZFR", DAT_DK_ZFR}, {"ZRN", DAT_DK_ZRN},
};

template <std::size_t N>
int find_keyword(const keyword_row_t (&table)[N], char* word) {
  if (word[0] == '\n') return DAT_KW_EMPTY;
  for (char* p = word; *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  std::string_view w(word);
  auto it = std::lower_bound(std::begin(table), std::end(table), w,
                             [](const keyword_row_t& row, std::string_view key) {
                               return std::string_view(row.word) < key;
                             });
  return it != std::end(table) && w == it->word ? it->code : DAT_KW_UNKNOWN;
}

}  // namespace

int dat_header_keyword(char* word) { return find_keyword(kHeaderKeywords, word); }
int dat_data_keyword(char* word) { return find_keyword(kDataKeywords, word); }

// ---- Input and output streams --------------------------------------------------------------

dat_input_t::~dat_input_t() {
  if (stream != nullptr) std::fclose(stream);
  if (mapping != nullptr) ::munmap(mapping, mapping_size);
}

namespace {

// Text mode on this platform does no line-end translation: every CR LF becomes LF here, in
// place and only from the first CR on. Answers the new length.
std::size_t fold_crlf(char* p, std::size_t n) {
  char* cr = static_cast<char*>(std::memchr(p, '\r', n));
  if (cr == nullptr) return n;
  std::size_t w = static_cast<std::size_t>(cr - p);
  for (std::size_t i = w; i < n; ++i) {
    if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
    p[w++] = p[i];
  }
  return w;
}

std::unique_ptr<char[]> new_block(std::size_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

// Maps a regular file of `size` bytes for reading, its pages taken from the file cache as they
// are; false (nothing mapped) when it cannot be mapped or has grown past that size.
bool map_file(int fd, std::size_t size, dat_input_t* in) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  char probe;
  ssize_t more;
  do {
    more = ::pread(fd, &probe, 1, static_cast<off_t>(size));
  } while (more < 0 && errno == EINTR);
  if (more != 0) {
    ::munmap(p, size);
    return false;
  }
  in->mapping = p;
  in->mapping_size = size;
  in->data = static_cast<char*>(p);
  in->size = size;
  return true;
}

}  // namespace

err_code_t dat_load_bytes(std::string_view bytes, dat_input_t* in) {
  // One byte more than the text, so that even an empty file has a buffer to stream.
  in->block = new_block(bytes.size() + 1);
  if (in->block == nullptr) return ERR_NO_MEM;
  std::memcpy(in->block.get(), bytes.data(), bytes.size());
  in->data = in->block.get();
  in->size = bytes.size();
  return NO_ERROR;
}


err_code_t dat_load_file(const char* path, dat_input_t* in, bool map) {
  std::string native;
  if (!u_wide_path_native(path, &native) || native.empty()) return ERR_CANT_OPEN_FILE;
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ERR_CANT_OPEN_FILE;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A directory opens for reading here but is no file to read.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return ERR_CANT_OPEN_FILE;
  if (map && S_ISREG(st.st_mode) && st.st_size > 0 &&
      map_file(fd, static_cast<std::size_t>(st.st_size), in)) {
    return NO_ERROR;
  }
  // One block the file's size and a byte more, so the end shows without a second block; a
  // pipe, or a file that grows meanwhile, gets a larger block in steps.
  std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0
                             ? static_cast<std::size_t>(st.st_size) + 1
                             : std::size_t{65536};
  std::unique_ptr<char[]> data = new_block(capacity);
  if (data == nullptr) return ERR_NO_MEM;
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      std::unique_ptr<char[]> larger = new_block(capacity * 2);
      if (larger == nullptr) return ERR_NO_MEM;
      std::memcpy(larger.get(), data.get(), size);
      data = std::move(larger);
      capacity *= 2;
    }
    const ssize_t n = ::read(fd, data.get() + size, capacity - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERR_CANT_READ_FILE;
    }
    size += static_cast<std::size_t>(n);
  }
  // The stream wants room for one byte past the text.
  if (size == capacity) {
    std::unique_ptr<char[]> larger = new_block(capacity + 1);
    if (larger == nullptr) return ERR_NO_MEM;
    std::memcpy(larger.get(), data.get(), size);
    data = std::move(larger);
  }
  in->block = std::move(data);
  in->data = in->block.get();
  in->size = size;
  return NO_ERROR;
}

err_code_t dat_stream_all(dat_input_t* in) {
  in->size = fold_crlf(in->data, in->size);
  in->folding = false;
  in->stream = ::fmemopen(in->data, in->size, "r");
  return in->stream != nullptr ? NO_ERROR : ERR_NO_MEM;
}

namespace {

// The folding stream's source: the bytes of data from read_raw on, each CR LF given as LF.
ssize_t fold_read(void* cookie, char* out, std::size_t count) {
  auto* in = static_cast<dat_input_t*>(cookie);
  const char* p = in->data;
  std::size_t n = 0;
  while (n < count && in->read_raw < in->size) {
    const std::size_t r = in->read_raw++;
    if (p[r] == '\r' && r + 1 < in->size && p[r + 1] == '\n') continue;
    out[n++] = p[r];
  }
  in->given += n;
  return static_cast<ssize_t>(n);
}

// Only where the stream stands is asked (ftell).
int fold_seek(void* cookie, off64_t* offset, int whence) {
  const auto* in = static_cast<const dat_input_t*>(cookie);
  if (whence != SEEK_CUR || *offset != 0) return -1;
  *offset = static_cast<off64_t>(in->given);
  return 0;
}

}  // namespace

err_code_t dat_stream_folding(dat_input_t* in) {
  in->folding = true;
  in->read_raw = 0;
  in->given = 0;
  in->stream = ::fopencookie(in, "r", cookie_io_functions_t{fold_read, nullptr, fold_seek, nullptr});
  return in->stream != nullptr ? NO_ERROR : ERR_NO_MEM;
}

std::size_t dat_stream_offset(const dat_input_t* in) {
  const long pos = std::ftell(in->stream);
  if (!in->folding) return pos < 0 ? in->size : std::min(static_cast<std::size_t>(pos), in->size);
  // The reader took pos folded bytes: walk the file the way the stream folded it.
  const std::size_t folded = pos < 0 ? in->given : static_cast<std::size_t>(pos);
  const char* p = in->data;
  std::size_t raw = 0;
  for (std::size_t j = 0; j < folded && raw < in->size; ++raw) {
    if (p[raw] == '\r' && raw + 1 < in->size && p[raw + 1] == '\n') continue;
    ++j;
  }
  return raw;
}

err_code_t dat_open_bytes(std::string_view bytes, dat_input_t* in) {
  const err_code_t result = dat_load_bytes(bytes, in);
  return result != NO_ERROR ? result : dat_stream_all(in);
}

err_code_t dat_open_input(const char* path, dat_input_t* in) {
  const err_code_t result = dat_load_file(path, in);
  return result != NO_ERROR ? result : dat_stream_all(in);
}

err_code_t dat_open_output(const char* path, u_replace_t* out, FILE** stream) {
  *stream = nullptr;
  if (u_replace_begin(out, path, ".qs-data-", 0666)) *stream = u_replace_stream(out);
  if (*stream != nullptr) return NO_ERROR;
  return u_replace_error(out, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE);
}

err_code_t dat_close_output(u_replace_t* out, err_code_t result) {
  if (result != NO_ERROR) {
    u_replace_abandon(out);
    return result;
  }
  // Buffered bytes reach the file only here, so a full disk may first show now.
  u_replace_commit(out);
  return u_replace_error(out, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE);
}

bool dat_print(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stream, format, args);
  va_end(args);
  return n >= 0;
}

bool dat_read_line(FILE* stream, char* buffer, std::size_t size) {
  std::size_t n = 0;
  int c = EOF;
  bool any = false;
  while (n + 1 < size && (c = std::getc(stream)) != EOF) {
    any = true;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  if (n + 1 >= size && c != '\n') {
    // The line goes on beyond the buffer: drop the rest of it with its line feed.
    while ((c = std::getc(stream)) != EOF && c != '\n') {
    }
  }
  return any;
}

// ---- Header lines --------------------------------------------------------------------------

err_code_t dat_write_header(FILE* f, const dat_header_t* h, const dat_software_t* sw, int shift,
                            const dat_source_t* source) {
  // Text fields are bounded by their width so an unterminated field cannot run on.
  bool ok =
      dat_print(f, "! REQ %hd %hd %g %g %g\n", h->req_s1, h->req_s2, h->req_f1, h->req_f2,
                h->req_f3) &&
      dat_print(f, "! TMS %d\n", h->tms) &&
      dat_print(f, "! SWI %hd %hd %hd %hd \"%-*.*s\"\n", sw->sw_type, sw->sw_v1, sw->sw_v2,
                sw->sw_v3, 29, 29, sw->sw_name) &&
      dat_print(f, "! COM \"%-*.*s\"\n", 81, 81, h->com) &&
      dat_print(f, "! SRC %hd %hd %hd\n", h->src, source->width, source->height) &&
      dat_print(f, "! MAG %g %g %g %hd\n", h->mag_f1, h->mag_f2, h->mag_f3, h->mag_s) &&
      dat_print(f, "! ACQ %hd\n", h->acq) && dat_print(f, "! IAC %hd\n", h->iac) &&
      dat_print(f, "! RMP %hd %hd %hd\n", h->rmp[0], h->rmp[1], h->rmp[2]) &&
      dat_print(f, "! LLV %hd %g %g\n", h->llv_s, h->llv_f1, h->llv_f2) &&
      dat_print(f, "! MOD %d %d\n", h->mod[0], h->mod[1]) &&
      dat_print(f, "! CON %d %hd %g %hd\n", h->con_i, h->con_s1, h->con_f, h->con_s2) &&
      dat_print(f, "! SGN %hd\n", h->sgn) &&
      (h->sys_wide != 0
           ? dat_print(f, "! SYS %hd %hd %d %hd\n", h->sys[0], h->sys[1], h->sys_wide, h->sys[3])
           : dat_print(f, "! SYS %hd %hd %hd %hd\n", h->sys[0], h->sys[1], h->sys[2],
                       h->sys[3])) &&
      dat_print(f, "! ONM \"%-*.*s\"\n", 11, 11, h->onm) &&
      dat_print(f, "! PNM \"%-*.*s\"\n", 39, 39, h->pnm) && dat_print(f, "! PAC %hd\n", h->pac) &&
      dat_print(f, "! SCF %d %d\n", h->scf_type, shift) &&
      dat_print(f, "! ERR %hd \"%-*.*s\"\n", h->err, 27, 27, h->err_text) &&
      dat_print(f, "! PSN \"%-*.*s\"\n", 39, 39, h->psn);
  return ok ? NO_ERROR : ERR_CANT_WRITE_FILE;
}

namespace {

bool is_space_not_lf(int c) { return c != '\n' && c != EOF && std::isspace(c); }

// Skips white space up to, not across, the line feed.
void skip_space_in_line(FILE* f) {
  int c;
  while ((c = std::getc(f)) != EOF && is_space_not_lf(c)) {
  }
  if (c != EOF) std::ungetc(c, f);
}

// Reads a run of non-white-space characters, keeping at most size - 1 of them.
void read_word(FILE* f, char* word, std::size_t size) {
  std::size_t n = 0;
  int c;
  while ((c = std::getc(f)) != EOF && !std::isspace(c)) {
    if (n + 1 < size) word[n++] = static_cast<char>(c);
  }
  if (c != EOF) std::ungetc(c, f);
  word[n] = '\0';
}

// A quoted text of exactly width characters after the opening quote, trimmed, replacing the
// whole field (so a shorter text leaves nothing of an earlier one). Answers whether it was read.
bool scan_quoted(const char* text, int width, char* field, std::size_t field_size) {
  char value[128] = {};
  int n = 0;
  switch (width) {
    case 11: n = std::sscanf(text, " \"%11c", value); break;
    case 27: n = std::sscanf(text, " \"%27c", value); break;
    case 29: n = std::sscanf(text, " \"%29c", value); break;
    case 39: n = std::sscanf(text, " \"%39c", value); break;
    case 81: n = std::sscanf(text, " \"%81c", value); break;
    default: return false;
  }
  if (n != 1) return false;
  u_strtrim(value);
  std::memset(field, 0, field_size);
  std::memcpy(field, value, std::min(std::strlen(value), field_size - 1));
  return true;
}

// Integers are scanned as long (the same input rules as %hd and %d) and narrowed here, so an
// out-of-range value wraps the way the C library stores it instead of being undefined.
std::int16_t to16(long v) { return static_cast<std::int16_t>(v); }
std::int32_t to32(long v) { return static_cast<std::int32_t>(v); }

// Parses the rest of a header line for its keyword. Answers false when fewer values than the
// keyword carries could be read.
bool parse_header_values(int code, const char* rest, dat_header_t* h, dat_software_t* sw,
                         dat_source_t* source, int* shift) {
  long a = 0, b = 0, c = 0, d = 0;
  float x = 0, y = 0, z = 0;
  switch (code) {
    case DAT_HK_ACQ:
      if (std::sscanf(rest, "%ld", &a) != 1) return false;
      h->acq = to16(a);
      return true;
    case DAT_HK_COM:
      return scan_quoted(rest, 81, h->com, sizeof h->com);
    case DAT_HK_CON:
      if (std::sscanf(rest, "%ld %ld %f %ld", &a, &b, &x, &c) != 4) return false;
      h->con_i = to32(a);
      h->con_s1 = to16(b);
      h->con_f = x;
      h->con_s2 = to16(c);
      return true;
    case DAT_HK_ERR: {
      int used = -1;
      if (std::sscanf(rest, "%ld%n", &a, &used) != 1) return false;
      h->err = to16(a);
      return scan_quoted(rest + used, 27, h->err_text, sizeof h->err_text);
    }
    case DAT_HK_IAC:
      if (std::sscanf(rest, "%ld", &a) != 1) return false;
      h->iac = to16(a);
      return true;
    case DAT_HK_LLV:
      if (std::sscanf(rest, "%ld %f %f", &a, &x, &y) != 3) return false;
      h->llv_s = to16(a);
      h->llv_f1 = x;
      h->llv_f2 = y;
      return true;
    case DAT_HK_MAG:
      if (std::sscanf(rest, "%f %f %f %ld", &x, &y, &z, &a) != 4) return false;
      h->mag_f1 = x;
      h->mag_f2 = y;
      h->mag_f3 = z;
      h->mag_s = to16(a);
      return true;
    case DAT_HK_MOD:
      if (std::sscanf(rest, "%ld %ld", &a, &b) != 2) return false;
      h->mod[0] = to32(a);
      h->mod[1] = to32(b);
      return true;
    case DAT_HK_ONM:
      return scan_quoted(rest, 11, h->onm, sizeof h->onm);
    case DAT_HK_PAC:
      if (std::sscanf(rest, "%ld", &a) != 1) return false;
      h->pac = to16(a);
      return true;
    case DAT_HK_PNM:
      return scan_quoted(rest, 39, h->pnm, sizeof h->pnm);
    case DAT_HK_PSN:
      return scan_quoted(rest, 39, h->psn, sizeof h->psn);
    case DAT_HK_REQ:
      if (std::sscanf(rest, "%ld %ld %f %f %f", &a, &b, &x, &y, &z) != 5) return false;
      h->req_s1 = to16(a);
      h->req_s2 = to16(b);
      h->req_f1 = x;
      h->req_f2 = y;
      h->req_f3 = z;
      return true;
    case DAT_HK_RMP:
      if (std::sscanf(rest, "%ld %ld %ld", &a, &b, &c) != 3) return false;
      h->rmp[0] = to16(a);
      h->rmp[1] = to16(b);
      h->rmp[2] = to16(c);
      return true;
    case DAT_HK_SCF:
      if (std::sscanf(rest, "%ld %ld", &a, &b) != 2) return false;
      h->scf_type = to32(a);
      *shift = to32(b);
      return true;
    case DAT_HK_SGN:
      if (std::sscanf(rest, "%ld", &a) != 1) return false;
      h->sgn = to16(a);
      return true;
    case DAT_HK_SRC:
      if (std::sscanf(rest, "%ld %ld %ld", &a, &b, &c) != 3) return false;
      h->src = to16(a);
      source->width = to16(b);
      source->height = to16(c);
      return true;
    case DAT_HK_SWI: {
      int used = -1;
      if (std::sscanf(rest, "%ld %ld %ld %ld%n", &a, &b, &c, &d, &used) != 4 || used < 0) {
        return false;
      }
      sw->sw_type = to16(a);
      sw->sw_v1 = to16(b);
      sw->sw_v2 = to16(c);
      sw->sw_v3 = to16(d);
      return scan_quoted(rest + used, 29, sw->sw_name, sizeof sw->sw_name);
    }
    case DAT_HK_SYS: {
      if (std::sscanf(rest, "%ld %ld %ld %ld", &a, &b, &c, &d) != 4) return false;
      std::int32_t v = to32(c);
      h->sys[0] = to16(a);
      h->sys[1] = to16(b);
      h->sys[2] = to16(v);
      h->sys_wide = v > 65535 ? v : 0;
      h->sys[3] = to16(d);
      return true;
    }
    case DAT_HK_TMS:
      if (std::sscanf(rest, "%ld", &a) != 1) return false;
      h->tms = to32(a);
      return true;
    default:
      return false;
  }
}

}  // namespace

err_code_t dat_read_header(FILE* f, dat_header_t* h, dat_software_t* sw, dat_source_t* source,
                           int* shift, int* line) {
  err_code_t result = NO_ERROR;
  bool have_req = false, have_src = false, have_scf = false;
  for (;;) {
    int c = std::getc(f);
    if (c != '!') {
      // Not a header line: leave it whole for the title reader.
      if (c != EOF) std::ungetc(c, f);
      if (!have_src) h->src = 1;
      break;
    }
    char keyword[96];
    skip_space_in_line(f);
    read_word(f, keyword, sizeof keyword);
    skip_space_in_line(f);
    char rest[512];
    if (!dat_read_line(f, rest, sizeof rest)) {
      result = ERR_PREMATURE_EOF;
      break;
    }
    ++*line;
    int code = dat_header_keyword(keyword);
    if (code == DAT_KW_EMPTY || code == DAT_KW_UNKNOWN) continue;
    if (!parse_header_values(code, rest, h, sw, source, shift)) {
      result = ERR_CORRUPT_DATA_FILE;
      break;
    }
    if (code == DAT_HK_REQ) have_req = true;
    if (code == DAT_HK_SRC) have_src = true;
    if (code == DAT_HK_SCF) have_scf = true;
  }
  if (!have_scf) {
    h->scf_type = 0;
    *shift = -1;
  }
  if (result == NO_ERROR && !have_req) {
    std::fprintf(stderr, "Header is missing line beginning with \"! REQ\"\n");
    result = ERR_CORRUPT_DATA_FILE;
  } else if (result != NO_ERROR) {
    dat_report_line_error(*line);
  }
  return result;
}

const char* dat_ctime(const dat_header_t* header) {
  thread_local char text[64];
  std::time_t t = static_cast<std::time_t>(header->tms);
  if (ctime_r(&t, text) == nullptr) text[0] = '\0';
  return text;
}

void dat_report_line_error(int line) { std::fprintf(stderr, "Error reading line %d\n", line); }

err_code_t dat_line_corrupt(int line) {
  dat_report_line_error(line);
  return ERR_CORRUPT_DATA_FILE;
}

// ---- Magic, title and data-description lines ------------------------------------------------

err_code_t dat_read_magic(FILE* f, const char* magic, int* line) {
  char first[512];
  if (!dat_read_line(f, first, sizeof first)) return ERR_PREMATURE_EOF;
  *line = 1;
  if (std::strncmp(first, magic, std::strlen(magic)) != 0) {
    std::fprintf(stderr, "Expected line %d to be \"%s\"\n", 1, magic);
    return ERR_NOT_A_DATA_FILE;
  }
  return NO_ERROR;
}

err_code_t dat_write_title(FILE* f, const dat_header_t* h, const dat_software_t* sw) {
  bool ok;
  if (h->com[0] != '\0') {
    ok = dat_print(f, "%.80s\n", h->com);
  } else {
    // Only the four known kinds of writer have a word; a type read from a file may be any.
    static const char* const kWords[] = {"Unknown Software ", "Quorvent ", "Quorscript ",
                                         "t4hex "};
    const char* word = sw->sw_type >= 0 && sw->sw_type <= 3 ? kWords[sw->sw_type] : "";
    std::string when;
    if (h->tms > 0) {
      when = dat_ctime(h);
      if (!when.empty() && when.back() == '\n') when.pop_back();
    }
    ok = dat_print(f, "Vorn %s%s\n", word, when.c_str());
  }
  return ok ? NO_ERROR : ERR_CANT_WRITE_FILE;
}

err_code_t dat_read_title(FILE* f, dat_header_t* h) {
  char title[100];
  if (!dat_read_line(f, title, sizeof title)) return ERR_CORRUPT_DATA_FILE;
  if (h->com[0] == '\0') {
    u_strtrim(title);
    std::memset(h->com, 0, sizeof h->com);
    std::memcpy(h->com, title, std::min<std::size_t>(std::strlen(title), 81));
  }
  return NO_ERROR;
}

int dat_next_data_word(FILE* f, char (&word)[96]) {
  skip_space_in_line(f);
  int c = std::getc(f);
  if (c == EOF || c == '\n') return -1;
  std::ungetc(c, f);
  read_word(f, word, sizeof word);
  skip_space_in_line(f);
  return dat_data_keyword(word);
}

bool dat_scan_short(FILE* f, std::int16_t* value) {
  long v;
  if (std::fscanf(f, "%ld", &v) != 1) return false;
  *value = to16(v);
  return true;
}

bool dat_scan_int(FILE* f, std::int32_t* value) {
  long v;
  if (std::fscanf(f, "%ld", &v) != 1) return false;
  *value = to32(v);
  return true;
}

bool dat_scan_float(FILE* f, float* value) { return std::fscanf(f, "%f", value) == 1; }
bool dat_scan_double(FILE* f, double* value) { return std::fscanf(f, "%lf", value) == 1; }
