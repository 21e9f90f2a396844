#include "instrument/ramps/ramp_file.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <string>

#include "core/file_replace.h"
#include "core/hooks.h"
#include "core/paths.h"

// Files hold words 0 to 41 big-endian and the rest as a little-endian host laid it out, so an
// unconditional swap of the first words is the whole conversion only on such a host.
static_assert(std::endian::native == std::endian::little,
              "ramp files keep the header tail in little-endian order");

namespace {

// Closes a stdio stream on every way out of a reader.
struct file_closer {
  FILE* f;
  ~file_closer() {
    if (f != nullptr) std::fclose(f);
  }
};

// A block from the allocator hooks, released on every way out.
struct hook_block {
  void* p = nullptr;
  ~hook_block() {
    if (p != nullptr) u_free_fn(p);
  }
};

FILE* open_path(const char* path, const char* mode) {
  std::string native;
  if (path == nullptr || !u_wide_path_native(path, &native) || native.empty()) return nullptr;
  return std::fopen(native.c_str(), mode);
}

// Eight samples at a time in one vector register: a ramp can hold millions of samples, and
// the compiler does not vectorise the one-at-a-time loop at our optimisation level.
void swap_samples(std::uint16_t* samples, std::size_t count) {
  typedef std::uint16_t lanes_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    lanes_t v;
    std::memcpy(&v, samples + i, sizeof v);
    v = (v << 8) | (v >> 8);
    std::memcpy(samples + i, &v, sizeof v);
  }
  for (; i < count; ++i) samples[i] = __builtin_bswap16(samples[i]);
}

// Bytes a regular file holds after the current position; -1 when the stream cannot tell.
long long bytes_left(FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  long pos = std::ftell(f);
  if (pos < 0) return -1;
  return static_cast<long long>(st.st_size) - pos;
}

// Reads `count` big-endian samples into a new array. The count comes from the file, so it is
// held against what the file can still deliver before anything is allocated; a stream of
// unknown length (a pipe) is read in bounded steps instead.
err_code_t read_samples(FILE* f, std::size_t count, std::uint16_t** out) {
  long long left = bytes_left(f);
  if (left >= 0) {
    if (static_cast<unsigned long long>(left) / sizeof(std::uint16_t) < count) {
      return ERR_CORRUPT_RAMP_FILE;
    }
    auto* samples = static_cast<std::uint16_t*>(u_malloc_fn(count * sizeof(std::uint16_t)));
    if (samples == nullptr) return ERR_NO_MEM;
    // Block by block, so that each is turned around while it is still in the cache.
    constexpr std::size_t kBlock = 1 << 14;  // samples
    for (std::size_t at = 0; at < count; at += kBlock) {
      std::size_t n = count - at < kBlock ? count - at : kBlock;
      if (std::fread(samples + at, sizeof(std::uint16_t), n, f) != n) {
        u_free_fn(samples);
        return ERR_CORRUPT_RAMP_FILE;
      }
      swap_samples(samples + at, n);
    }
    *out = samples;
    return NO_ERROR;
  }
  constexpr std::size_t kStep = 1 << 20;  // samples per step
  std::uint16_t* samples = nullptr;
  std::size_t have = 0;
  while (have < count) {
    std::size_t want = count - have < kStep ? count - have : kStep;
    auto* grown =
        static_cast<std::uint16_t*>(u_realloc_fn(samples, (have + want) * sizeof(std::uint16_t)));
    if (grown == nullptr) {
      u_free_fn(samples);
      return ERR_NO_MEM;
    }
    samples = grown;
    std::size_t got = std::fread(samples + have, sizeof(std::uint16_t), want, f);
    have += got;
    if (got != want) {
      u_free_fn(samples);
      return ERR_CORRUPT_RAMP_FILE;
    }
  }
  swap_samples(samples, count);
  *out = samples;
  return NO_ERROR;
}

}  // namespace

err_code_t rr_swap_ramp_hdr(rr_ramp_hdr_t* header) {
  if (header == nullptr) return ERR_INVALID_PARAM;
  auto* bytes = reinterpret_cast<unsigned char*>(header);
  for (int w = 0; w < RR_HDR_SWAPPED_WORDS; ++w) u_swap_bytes(bytes + 4 * w, 4);
  return NO_ERROR;
}

err_code_t rr_write_ramp_file(const char* path, const rr_ramp_hdr_t* header,
                              const std::uint16_t* samples) {
  if (samples == nullptr || header == nullptr) return ERR_INVALID_PARAM;
  if (header->nPoints < 0) return ERR_NO_MEM;  // no array of that size can be had
  hook_block hdr_copy{u_malloc_fn(sizeof(rr_ramp_hdr_t))};
  if (hdr_copy.p == nullptr) return ERR_NO_MEM;
  auto* out_hdr = static_cast<rr_ramp_hdr_t*>(hdr_copy.p);
  std::memcpy(out_hdr, header, sizeof(rr_ramp_hdr_t));
  out_hdr->magicNumber = RR_MAGIC_NUMBER;
  rr_swap_ramp_hdr(out_hdr);

  std::size_t count = static_cast<std::size_t>(header->nPoints);
  hook_block sample_copy;
  if (count > 0) {
    sample_copy.p = u_malloc_fn(count * sizeof(std::uint16_t));
    if (sample_copy.p == nullptr) return ERR_NO_MEM;
    std::memcpy(sample_copy.p, samples, count * sizeof(std::uint16_t));
    swap_samples(static_cast<std::uint16_t*>(sample_copy.p), count);
  }

  u_replace_t out;
  if (u_replace_begin(&out, path, ".qs-ramp-", 0666) &&
      u_replace_write(&out, out_hdr, sizeof(rr_ramp_hdr_t)) &&
      (count == 0 || u_replace_write(&out, sample_copy.p, count * sizeof(std::uint16_t)))) {
    u_replace_commit(&out);
  }
  return u_replace_error(&out, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE);
}

err_code_t rr_read_ramp_file(const char* path, rr_ramp_hdr_t* header, std::uint16_t** samples_out) {
  if (header == nullptr) return ERR_INVALID_PARAM;
  std::memset(header, 0, sizeof(rr_ramp_hdr_t));
  if (samples_out != nullptr && *samples_out != nullptr) {
    u_free_fn(*samples_out);
    *samples_out = nullptr;
  }
  file_closer file{open_path(path, "rbe")};
  if (file.f == nullptr) return ERR_CANT_OPEN_FILE;
  struct stat st {};
  // A directory opens for reading here but is no file to read.
  if (::fstat(::fileno(file.f), &st) != 0 || S_ISDIR(st.st_mode)) return ERR_CANT_OPEN_FILE;

  unsigned char magic[4];
  if (std::fread(magic, 1, sizeof magic, file.f) != sizeof magic) return ERR_PREMATURE_EOF;
  std::uint32_t word;
  std::memcpy(&word, magic, 4);
  if (static_cast<std::int32_t>(__builtin_bswap32(word)) != RR_MAGIC_NUMBER) {
    return ERR_NOT_A_RAMP_FILE;
  }
  if (std::fseek(file.f, 0, SEEK_SET) != 0) {
    // A stream that cannot go back (a pipe) goes on from the magic already read.
    std::memcpy(header, magic, sizeof magic);
    if (std::fread(reinterpret_cast<unsigned char*>(header) + 4, 1, RR_HDR_SIZE - 4, file.f) !=
        RR_HDR_SIZE - 4) {
      return ERR_PREMATURE_EOF;
    }
  } else if (std::fread(header, 1, RR_HDR_SIZE, file.f) != RR_HDR_SIZE) {
    return ERR_PREMATURE_EOF;
  }
  rr_swap_ramp_hdr(header);

  if (header->nPoints > 0 && samples_out != nullptr) {
    err_code_t rc = read_samples(file.f, static_cast<std::size_t>(header->nPoints), samples_out);
    if (rc != NO_ERROR) return rc;
  }
  // Bytes after the last sample are left unread; nothing was written, so the close of a
  // stream only read from has nothing to report.
  return NO_ERROR;
}

// ---- Dump ----------------------------------------------------------------------------------

namespace {

enum class field_kind { integer, real, letter };

struct dump_field {
  std::size_t offset;
  const char* name;
  field_kind kind;
};

#define RR_FIELD(member, kind) \
  { offsetof(rr_ramp_hdr_t, member), #member, field_kind::kind }
#define RR_TRIPLE(i) \
  { offsetof(rr_ramp_hdr_t, rampTriple) + 4 * (i), "rampTriple[" #i "]", field_kind::real }

// The named fields in file order; reserved words and scanRising are not shown.
constexpr dump_field kDumpFields[] = {
    RR_FIELD(magicNumber, integer),
    RR_FIELD(rampType, integer),
    RR_FIELD(pztID, integer),
    RR_FIELD(rampID, integer),
    RR_FIELD(nPoints, integer),
    RR_FIELD(rampUp, integer),
    RR_FIELD(rampStart, integer),
    RR_FIELD(rampLinear, integer),
    RR_FIELD(rampEnd, integer),
    RR_FIELD(sampleClkFreq, real),
    RR_FIELD(cameraRate, real),
    RR_FIELD(updateRate, integer),
    RR_FIELD(grabSkip, integer),
    RR_FIELD(rampSlope, real),
    RR_FIELD(trigStartAddr, integer),
    RR_FIELD(trigEndAddr, integer),
    RR_FIELD(rampGainDflt, integer),
    RR_TRIPLE(0),
    RR_TRIPLE(1),
    RR_TRIPLE(2),
    RR_FIELD(scanLen, real),
    RR_FIELD(polar, letter),
    RR_FIELD(offset, integer),
    RR_FIELD(nBuckets, integer),
    RR_FIELD(rampLin, real),
    RR_FIELD(rampTrim, real),
    RR_FIELD(cameraPClock, real),
    RR_FIELD(cameraHPeriod, integer),
    RR_FIELD(cameraVPeriod, integer),
    RR_FIELD(cameraInterlace, integer),
    RR_FIELD(rampMux, integer),
    RR_FIELD(instrBdType, integer),
    RR_FIELD(compGain, integer),
    RR_FIELD(compFilter, integer),
    RR_FIELD(leakage, integer),
    RR_FIELD(adcMin, integer),
    RR_FIELD(adcMax, integer),
    RR_FIELD(adcFirst, integer),
    RR_FIELD(adcMid, integer),
    RR_FIELD(adcLast, integer),
    RR_FIELD(scanCal, real),
    RR_FIELD(fringesPerFrame, real),
    RR_FIELD(objMag, real),
    RR_FIELD(wavelenSelect, integer),
};

#undef RR_FIELD
#undef RR_TRIPLE

}  // namespace

void rr_dump_ramp_file(FILE* stream, const rr_ramp_hdr_t* header, const std::uint16_t* samples,
                       int one_per_line) {
  if (stream == nullptr || header == nullptr) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  for (const dump_field& field : kDumpFields) {
    int first = static_cast<int>(field.offset) + 1;
    int last = first + 3;
    switch (field.kind) {
      case field_kind::integer: {
        std::int32_t v;
        std::memcpy(&v, bytes + field.offset, 4);
        std::fprintf(stream, "# %3d-%3d  %-18s = %d\n", first, last, field.name, v);
        break;
      }
      case field_kind::real: {
        float v;
        std::memcpy(&v, bytes + field.offset, 4);
        std::fprintf(stream, "# %3d-%3d  %-18s = %g\n", first, last, field.name,
                     static_cast<double>(v));
        break;
      }
      case field_kind::letter: {
        std::int32_t v;
        std::memcpy(&v, bytes + field.offset, 4);
        std::fprintf(stream, "# %3d-%3d  %-18s = %c\n", first, last, field.name, v);
        break;
      }
    }
  }
  std::fprintf(stream, "# %3d-%3d  %-18s\n", static_cast<int>(offsetof(rr_ramp_hdr_t, spare)) + 1,
               RR_HDR_SIZE, "spare");
  std::fprintf(stream, "# sizeof rr_ramp_hdr_t = %d\n", static_cast<int>(sizeof(rr_ramp_hdr_t)));
  if (samples == nullptr) return;
  for (std::int32_t i = 0; i < header->nPoints; ++i) {
    unsigned v = samples[i];
    if (one_per_line != 0) {
      std::fprintf(stream, "%u\n", v);
    } else {
      std::fprintf(stream, "%u  ", v);
      if (i % 10 == 0) std::fputc('\n', stream);
    }
  }
  if (one_per_line == 0) std::fputc('\n', stream);
}
