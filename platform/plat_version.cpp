// Divisions, in order: bytes of a library file; its dynamic view as the loader sees it
// (segments, dynamic entries, symbols, relocations); the version record; DllGetVersion.
//
// A library that is not in the process is never loaded to read its record: the record is a
// plain-data object (no pointers, so no relocation belongs in it) that the file exports, and
// its bytes are read from the file at the place the loader would map them.
#include "platform/plat_version.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/plat_library.h"

static_assert(std::is_trivially_copyable_v<plat_version_record_t>);

namespace {

// ---- Bytes of a library file ----------------------------------------------------------------

// Where the bytes come from: an open file or an image in memory. The file is outside input:
// every offset and size taken from it is checked against `size` before it is used.
struct ElfSource {
  int fd = -1;
  const unsigned char* image = nullptr;
  std::uint64_t size = 0;
};

bool read_at(const ElfSource& src, std::uint64_t offset, void* out, std::uint64_t n) {
  if (offset > src.size || n > src.size - offset) return false;
  if (n == 0) return true;  // an empty table: `out` may be null
  if (src.image != nullptr) {
    std::memcpy(out, src.image + offset, n);
    return true;
  }
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::pread(src.fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // a read error, or the file shrank under us
    p += got;
    n -= static_cast<std::uint64_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// `count` records of T at `offset`; the count is checked against the file before anything is
// allocated for it.
template <typename T>
bool read_records(const ElfSource& src, std::uint64_t offset, std::uint64_t count,
                  std::vector<T>* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (count > src.size / sizeof(T)) return false;
  out->resize(count);
  return read_at(src, offset, out->data(), count * sizeof(T));
}

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t* sum) {
  return !__builtin_add_overflow(a, b, sum);
}

// ---- The dynamic view ---------------------------------------------------------------------

// Only a shared object the loader of this process could map is read: the record's fields are
// read as this machine's integers.
#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr Elf64_Half kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr Elf64_Half kMachine = EM_PPC64;
#else
constexpr Elf64_Half kMachine = EM_NONE;  // a machine not listed here: any is taken
#endif
constexpr unsigned char kByteOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

struct ElfDynamic {
  std::vector<Elf64_Phdr> loads;               // PT_LOAD: where each address is in the file
  std::map<Elf64_Sxword, std::uint64_t> tags;  // dynamic entries, the first of each tag
};

bool has_tag(const ElfDynamic& d, Elf64_Sxword tag) { return d.tags.count(tag) != 0; }

std::uint64_t tag_value(const ElfDynamic& d, Elf64_Sxword tag, std::uint64_t otherwise = 0) {
  auto it = d.tags.find(tag);
  return it == d.tags.end() ? otherwise : it->second;
}

// A table the dynamic entries point to: its address, size in bytes and entry size.
struct DynTable {
  bool present = false;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint64_t entsize = 0;
};

DynTable dyn_table(const ElfDynamic& d, Elf64_Sxword addr, Elf64_Sxword size,
                   Elf64_Sxword entsize) {
  return DynTable{has_tag(d, addr), tag_value(d, addr), tag_value(d, size), tag_value(d, entsize)};
}

// The file offset of n bytes at address va, when all of them lie in the file part of one
// loaded segment (bytes past it would be zeros the loader adds, not in the file).
bool file_offset(const ElfDynamic& d, std::uint64_t va, std::uint64_t n, std::uint64_t* off) {
  for (const Elf64_Phdr& ph : d.loads) {
    if (va < ph.p_vaddr) continue;
    std::uint64_t into = va - ph.p_vaddr;
    if (into > ph.p_filesz || n > ph.p_filesz - into) continue;
    if (add(ph.p_offset, into, off)) return true;
  }
  return false;
}

// How many bytes from address va on lie in the file part of its loaded segment.
std::uint64_t mapped_bytes(const ElfDynamic& d, std::uint64_t va) {
  for (const Elf64_Phdr& ph : d.loads) {
    if (va >= ph.p_vaddr && va - ph.p_vaddr < ph.p_filesz) return ph.p_filesz - (va - ph.p_vaddr);
  }
  return 0;
}

bool read_va(const ElfSource& src, const ElfDynamic& d, std::uint64_t va, void* out,
             std::uint64_t n) {
  std::uint64_t off = 0;
  return file_offset(d, va, n, &off) && read_at(src, off, out, n);
}

template <typename T>
bool read_va_records(const ElfSource& src, const ElfDynamic& d, std::uint64_t va,
                     std::uint64_t count, std::vector<T>* out) {
  std::uint64_t off = 0;
  if (count > src.size / sizeof(T)) return false;
  return file_offset(d, va, count * sizeof(T), &off) && read_records(src, off, count, out);
}

// The ELF header, the program headers and the dynamic entries. False for anything but a
// 64-bit shared object of this machine and byte order with a dynamic segment.
bool load_dynamic(const ElfSource& src, ElfDynamic* d) {
  Elf64_Ehdr eh;
  if (!read_at(src, 0, &eh, sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != kByteOrder || eh.e_ident[EI_VERSION] != EV_CURRENT ||
      eh.e_type != ET_DYN || (kMachine != EM_NONE && eh.e_machine != kMachine) ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) {
    return false;
  }
  std::vector<Elf64_Phdr> phdrs;
  if (!read_records(src, eh.e_phoff, eh.e_phnum, &phdrs)) return false;
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type == PT_LOAD) {
      // A segment the file does not hold whole is a truncated file: the loader could not
      // map it either.
      std::uint64_t end = 0;
      if (!add(ph.p_offset, ph.p_filesz, &end) || end > src.size) return false;
      d->loads.push_back(ph);
    }
    if (ph.p_type == PT_DYNAMIC && dynamic == nullptr) dynamic = &ph;
  }
  if (dynamic == nullptr) return false;
  std::vector<Elf64_Dyn> entries;
  if (!read_records(src, dynamic->p_offset, dynamic->p_filesz / sizeof(Elf64_Dyn), &entries)) {
    return false;
  }
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag == DT_NULL) break;
    d->tags.emplace(e.d_tag, e.d_un.d_val);
  }
  return has_tag(*d, DT_SYMTAB) && has_tag(*d, DT_STRTAB) &&
         (has_tag(*d, DT_HASH) || has_tag(*d, DT_GNU_HASH)) &&
         tag_value(*d, DT_SYMENT, sizeof(Elf64_Sym)) == sizeof(Elf64_Sym);
}

// The number of entries of the dynamic symbol table. The table has no size of its own: the
// SysV hash table gives it outright, the GNU one through its last chain.
bool symbol_count(const ElfSource& src, const ElfDynamic& d, std::uint64_t* count) {
  const std::uint64_t most = src.size / sizeof(Elf64_Sym);  // more would not fit in the file
  if (has_tag(d, DT_HASH)) {
    std::uint32_t head[2];  // nbucket, nchain
    if (!read_va(src, d, tag_value(d, DT_HASH), head, sizeof head)) return false;
    *count = head[1];
    return *count <= most;
  }
  const std::uint64_t gnu_hash = tag_value(d, DT_GNU_HASH);
  std::uint32_t head[4];  // nbuckets, symoffset, bloom words, bloom shift
  if (!read_va(src, d, gnu_hash, head, sizeof head)) return false;
  std::uint64_t buckets_at = 0;
  if (!add(gnu_hash, sizeof head + std::uint64_t{head[2]} * sizeof(std::uint64_t), &buckets_at)) {
    return false;
  }
  std::vector<std::uint32_t> buckets;
  if (!read_va_records(src, d, buckets_at, head[0], &buckets)) return false;
  const std::uint32_t symoffset = head[1];
  std::uint32_t last = 0;
  for (std::uint32_t b : buckets) last = std::max(last, b);
  if (last == 0) {  // no hashed symbols: only those below symoffset
    *count = symoffset;
    return *count <= most;
  }
  if (last < symoffset) return false;
  const std::uint64_t chains_at = buckets_at + std::uint64_t{head[0]} * sizeof(std::uint32_t);
  // The last chain ends at the entry whose low bit is set; that entry is the last symbol.
  // Read in blocks, each within the segment that holds the chain.
  std::vector<std::uint32_t> chain;
  for (std::uint64_t index = last; index < most;) {
    std::uint64_t at = 0;
    if (!add(chains_at, (index - symoffset) * sizeof(std::uint32_t), &at)) return false;
    const std::uint64_t n =
        std::min({std::uint64_t{1024}, mapped_bytes(d, at) / sizeof(std::uint32_t), most - index});
    if (n == 0 || !read_va_records(src, d, at, n, &chain)) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      if ((chain[i] & 1u) != 0) {
        *count = index + i + 1;
        return true;
      }
    }
    index += n;
  }
  return false;
}

bool is_exported(const Elf64_Sym& s) {
  const unsigned bind = ELF64_ST_BIND(s.st_info);
  const unsigned vis = ELF64_ST_VISIBILITY(s.st_other);
  return s.st_shndx != SHN_UNDEF && s.st_shndx < SHN_LORESERVE &&
         (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
         (vis == STV_DEFAULT || vis == STV_PROTECTED);
}

// The symbol the file exports under `name` (defined in it, global, visible).
bool find_symbol(const ElfSource& src, const ElfDynamic& d, std::string_view name, Elf64_Sym* out) {
  std::uint64_t count = 0;
  std::vector<Elf64_Sym> symbols;
  std::vector<char> strings;
  if (!symbol_count(src, d, &count) ||
      !read_va_records(src, d, tag_value(d, DT_SYMTAB), count, &symbols) ||
      !read_va_records(src, d, tag_value(d, DT_STRTAB), tag_value(d, DT_STRSZ), &strings)) {
    return false;
  }
  for (const Elf64_Sym& s : symbols) {
    if (s.st_name >= strings.size() || !is_exported(s)) continue;
    const char* text = strings.data() + s.st_name;
    const std::size_t room = strings.size() - s.st_name;
    const std::size_t len = strnlen(text, room);
    if (len == room) continue;  // not terminated inside the string table
    if (std::string_view(text, len) == name) {
      *out = s;
      return true;
    }
  }
  return false;
}

// Calls hit(address) for the address of each relocation of a table, in the table's order;
// false when the table cannot be read whole.
template <typename Hit>
bool for_each_relocation(const ElfSource& src, const ElfDynamic& d, const DynTable& t,
                         std::uint64_t entsize, Hit hit) {
  if (!t.present || t.size == 0) return true;
  if ((t.entsize != 0 && t.entsize != entsize) || t.size % entsize != 0) return false;
  std::uint64_t off = 0;
  if (!file_offset(d, t.addr, t.size, &off)) return false;
  // Read in blocks of whole entries: a large library has hundreds of thousands of them.
  const std::uint64_t per_entry = entsize / sizeof(std::uint64_t);
  const std::uint64_t block_words = 4096 * per_entry;
  std::vector<std::uint64_t> words;
  std::uint64_t relr_next = 0;  // RELR: the address the next bitmap word starts at
  for (std::uint64_t done = 0; done < t.size;) {
    const std::uint64_t n = std::min(block_words, (t.size - done) / sizeof(std::uint64_t));
    if (!read_records(src, off + done, n, &words)) return false;
    for (std::uint64_t i = 0; i < n; i += per_entry) {
      const std::uint64_t w = words[i];  // r_offset of REL and RELA, or a RELR word
      if (entsize != sizeof(std::uint64_t)) {
        hit(w);
      } else if ((w & 1u) == 0) {  // RELR: an address, relocated
        hit(w);
        relr_next = w + sizeof(std::uint64_t);
      } else {  // RELR: a bitmap of the 63 words from relr_next
        for (unsigned bit = 1; bit < 64; ++bit) {
          if (((w >> bit) & 1u) != 0) hit(relr_next + (bit - 1) * sizeof(std::uint64_t));
        }
        relr_next += 63 * sizeof(std::uint64_t);
      }
    }
    done += n * sizeof(std::uint64_t);
  }
  return true;
}

// True when the tables could be read and no relocation writes into [start, start + n): the
// loader would leave those bytes as the file has them.
bool untouched_by_relocations(const ElfSource& src, const ElfDynamic& d, std::uint64_t start,
                              std::uint64_t n) {
  bool touched = false;
  // A relocation writes at most a word at its address.
  auto hit = [&](std::uint64_t at) {
    if (at < start + n && (at >= start || start - at < sizeof(std::uint64_t))) touched = true;
  };
  const bool plt_rel = tag_value(d, DT_PLTREL, DT_RELA) == DT_REL;
  const DynTable plt = dyn_table(d, DT_JMPREL, DT_PLTRELSZ, DT_NULL);  // entry size: DT_PLTREL
  const bool read =
      for_each_relocation(src, d, dyn_table(d, DT_RELA, DT_RELASZ, DT_RELAENT), sizeof(Elf64_Rela),
                          hit) &&
      for_each_relocation(src, d, dyn_table(d, DT_REL, DT_RELSZ, DT_RELENT), sizeof(Elf64_Rel),
                          hit) &&
      for_each_relocation(src, d, plt, plt_rel ? sizeof(Elf64_Rel) : sizeof(Elf64_Rela), hit) &&
      for_each_relocation(src, d, dyn_table(d, DT_RELR, DT_RELRSZ, DT_RELRENT),
                          sizeof(std::uint64_t), hit);
  return read && !touched;
}

// ---- The version record -------------------------------------------------------------------

bool record_in_file(const ElfSource& src, plat_version_record_t* record) {
  ElfDynamic d;
  Elf64_Sym sym;
  if (!load_dynamic(src, &d) || !find_symbol(src, d, PLAT_VERSION_SYMBOL, &sym)) return false;
  const unsigned type = ELF64_ST_TYPE(sym.st_info);
  if ((type != STT_OBJECT && type != STT_NOTYPE) || sym.st_size < sizeof *record) return false;
  std::uint64_t end = 0;
  if (!add(sym.st_value, sizeof *record, &end) ||
      !untouched_by_relocations(src, d, sym.st_value, sizeof *record)) {
    return false;
  }
  plat_version_record_t r;
  if (!read_va(src, d, sym.st_value, &r, sizeof r)) return false;
  if (r.signature != PLAT_VERSION_SIGNATURE) return false;
  r.internal_name[sizeof r.internal_name - 1] = '\0';
  *record = r;
  return true;
}

// An open regular file; closed when it goes.
struct LibraryFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~LibraryFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the file at an absolute path for reading. A FIFO, device or directory is refused
// (non-blocking open: a FIFO without a writer must not hang the caller).
bool open_library_file(const std::string& path, LibraryFile* file) {
  if (path.empty() || path.front() != '/') return false;
  do {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (file->fd < 0 && errno == EINTR);
  struct stat st;
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  file->size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// The library at path when it is in the process already (RTLD_NOLOAD: nothing is loaded and
// nothing runs), else null. Released with dlclose.
void* library_in_process(const std::string& path) {
  return ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
}

// A symbol of the library itself: dlsym on a handle also searches the libraries it depends
// on, and a dependency's record is not this file's.
void* own_symbol(void* library, const char* name) {
  void* sym = ::dlsym(library, name);
  link_map* own = nullptr;
  link_map* found = nullptr;
  Dl_info info;
  if (sym == nullptr || ::dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 ||
      ::dladdr1(sym, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 ||
      found != own) {
    return nullptr;
  }
  return sym;
}

}  // namespace

bool plat_version_record(const std::string& path, plat_version_record_t* record) {
  if (record == nullptr) return false;
  LibraryFile file;
  if (!open_library_file(path, &file)) return false;
  if (void* lib = library_in_process(path)) {
    // Mapped already: its record is read where it lies, as the library itself sees it.
    bool ok = false;
    if (const void* sym = own_symbol(lib, PLAT_VERSION_SYMBOL)) {
      plat_version_record_t r;
      std::memcpy(&r, sym, sizeof r);
      r.internal_name[sizeof r.internal_name - 1] = '\0';
      ok = r.signature == PLAT_VERSION_SIGNATURE;
      if (ok) *record = r;
    }
    ::dlclose(lib);
    return ok;
  }
  return record_in_file(ElfSource{file.fd, nullptr, file.size}, record);
}

bool plat_version_record_in_image(const void* image, std::size_t size,
                                  plat_version_record_t* record) {
  if (image == nullptr || record == nullptr) return false;
  return record_in_file(ElfSource{-1, static_cast<const unsigned char*>(image), size}, record);
}

// ---- DllGetVersion ------------------------------------------------------------------------

bool plat_dll_get_version(const std::string& path, plat_dll_version_info_t* info) {
  if (info == nullptr) return false;
  LibraryFile file;
  if (!open_library_file(path, &file)) return false;
  void* lib = library_in_process(path);
  if (lib == nullptr) {
    // Loading runs the library: only one whose file exports the function is loaded.
    ElfSource src{file.fd, nullptr, file.size};
    ElfDynamic d;
    Elf64_Sym sym;
    if (!load_dynamic(src, &d) || !find_symbol(src, d, "DllGetVersion", &sym)) return false;
    lib = plat_library_load_path(path);
    if (lib == nullptr) return false;
  }
  bool ok = false;
  if (void* sym = own_symbol(lib, "DllGetVersion")) {
    auto fn = reinterpret_cast<plat_dll_get_version_fn>(sym);
    std::memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    ok = fn(info) == 0;
  }
  plat_library_free(lib);
  return ok;
}
