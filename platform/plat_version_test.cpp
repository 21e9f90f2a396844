/*
 * Reads version records from real test libraries, whole and damaged, both by path and from bytes
 * in memory. For the damaged ones, map_image finds the offsets of the interesting parts once in an
 * intact image; they hold for each copy of it, so a case can patch its copy in place. The tests by
 * path also check when library code runs, through an environment variable that a test library sets
 * as it loads.
 */
#include "platform/plat_version.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/plat_library.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// QS_LIB_DIR must be set for the run: a std::string cannot be made from the null that getenv gives
// otherwise.
std::string lib_dir() { return std::getenv("QS_LIB_DIR"); }

// An empty result is recorded as a failure but still returned, since a fatal ASSERT needs a
// function returning void.
std::string file_bytes(const std::string& path) {
  std::string bytes = read_file_bytes(path);
  EXPECT_FALSE(bytes.empty()) << path;
  return bytes;
}

// A typed view into the image's own bytes, so writing through it patches the image. Nothing checks
// the offset, and the pointer lasts only until the string reallocates.
template <typename T>
T* at(std::string& image, std::uint64_t offset) {
  return reinterpret_cast<T*>(image.data() + offset);
}

// Where the parts of a library image are, found through its section headers (the reader
// under test goes through the program headers and the dynamic segment instead).
struct ImageMap {
  // Offsets stay 0 until found; 0 is where the ELF header lies, so it can stand for absent.
  std::uint64_t dynamic = 0;       // file offset of the dynamic entries
  std::uint64_t dynamic_phdr = 0;  // file offset of the PT_DYNAMIC program header
  std::uint64_t record_sym = 0;    // file offset of the record's dynamic symbol
  std::uint64_t record = 0;        // file offset of the record's bytes
  // The record's address once mapped, not a file offset: relocations name their targets this way.
  std::uint64_t record_va = 0;
  std::uint64_t first_rela = 0;  // file offset of the first dynamic relocation
  std::uint64_t gnu_hash = 0;    // file offset of the GNU hash table
};

// Needs an intact image, as its offsets are followed unchecked. One pass over the program headers
// finds the dynamic segment's header; one over the sections finds the rest, with the record looked
// up by name in the dynamic symbols.
ImageMap map_image(std::string& image) {
  ImageMap m;
  auto* eh = at<Elf64_Ehdr>(image, 0);
  auto* sh = at<Elf64_Shdr>(image, eh->e_shoff);
  for (int i = 0; i < eh->e_phnum; ++i) {
    auto* ph = at<Elf64_Phdr>(image, eh->e_phoff + i * sizeof(Elf64_Phdr));
    if (ph->p_type == PT_DYNAMIC) m.dynamic_phdr = eh->e_phoff + i * sizeof(Elf64_Phdr);
  }
  for (int i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& s = sh[i];
    if (s.sh_type == SHT_DYNAMIC) m.dynamic = s.sh_offset;
    if (s.sh_type == SHT_GNU_HASH) m.gnu_hash = s.sh_offset;
    // Keeps the first such section only; a later one must not replace it.
    if (s.sh_type == SHT_RELA && m.first_rela == 0) m.first_rela = s.sh_offset;
    if (s.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = sh[s.sh_link];
    for (std::uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
      std::uint64_t off = s.sh_offset + k * sizeof(Elf64_Sym);
      auto* sym = at<Elf64_Sym>(image, off);
      if (std::string_view(image.data() + strings.sh_offset + sym->st_name) !=
          PLAT_VERSION_SYMBOL) {
        continue;
      }
      m.record_sym = off;
      m.record_va = sym->st_value;
      const Elf64_Shdr& home = sh[sym->st_shndx];
      // From address to file offset through the symbol's section: a value of 0x4010 in a section
      // at address 0x4000 and file offset 0x3000 gives 0x3010.
      m.record = home.sh_offset + (sym->st_value - home.sh_addr);
    }
  }
  // A part left at 0 would make later patches land in the ELF header, and the image would be
  // refused for the wrong reason.
  EXPECT_NE(m.dynamic, 0u);
  EXPECT_NE(m.dynamic_phdr, 0u);
  EXPECT_NE(m.record_sym, 0u);
  EXPECT_NE(m.first_rela, 0u);
  EXPECT_NE(m.gnu_hash, 0u);
  return m;
}

Elf64_Dyn* dynamic_entry(std::string& image, const ImageMap& m, Elf64_Sxword tag) {
  for (auto* d = at<Elf64_Dyn>(image, m.dynamic); d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == tag) return d;
  }
  ADD_FAILURE() << "no dynamic entry " << tag;
  // Gives the caller something to write to after the failure is recorded, so the patch touches no
  // image.
  static Elf64_Dyn none;
  return &none;
}

// Where the last byte of a loaded segment lies in the file, plus one.
std::uint64_t end_of_loaded_part(std::string& image) {
  std::uint64_t end = 0;
  const auto* eh = at<Elf64_Ehdr>(image, 0);
  for (int i = 0; i < eh->e_phnum; ++i) {
    const auto* ph = at<Elf64_Phdr>(image, eh->e_phoff + i * sizeof(Elf64_Phdr));
    // p_filesz, not p_memsz: the zeros a loader adds after the file part take no room in the file.
    if (ph->p_type == PT_LOAD) end = std::max(end, ph->p_offset + ph->p_filesz);
  }
  return end;
}

bool read_image(const std::string& image, plat_version_record_t* record) {
  return plat_version_record_in_image(image.data(), image.size(), record);
}

}  // namespace

TEST(PlatVersionElf, TheRecordIsReadFromTheFileWithoutRunningIt) {
  // The variable has to be absent at the start, or its absence after the reads would prove
  // nothing.
  ScopedEnv mark("QS_TESTLIB_MARK", nullptr);
  const std::string lib = lib_dir() + "/libQsTestMark.so";
  plat_version_record_t rec{};
  ASSERT_TRUE(plat_version_record(lib, &rec));
  EXPECT_EQ(rec.signature, PLAT_VERSION_SIGNATURE);
  EXPECT_EQ(rec.file_version_ms, (1u << 16) | 2u);
  EXPECT_EQ(rec.file_version_ls, (3u << 16) | 4u);
  EXPECT_STREQ(rec.internal_name, "QsTest");
  // It has no DllGetVersion, so asking for one does not load it either.
  plat_dll_version_info_t info{};
  EXPECT_FALSE(plat_dll_get_version(lib, &info));
  EXPECT_EQ(std::getenv("QS_TESTLIB_MARK"), nullptr);

  // The same file loaded does run: the mark is there to be seen.
  plat_library_t loaded = plat_library_load_path(lib);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(std::getenv("QS_TESTLIB_MARK"), "loaded");
  // Once in the process, the record is looked at where the library is mapped.
  plat_version_record_t again{};
  EXPECT_TRUE(plat_version_record(lib, &again));
  EXPECT_EQ(std::memcmp(&again, &rec, sizeof rec), 0);
  // Held until here because the second read takes the in-process path only while the library stays
  // mapped.
  plat_library_free(loaded);
}

TEST(PlatVersionElf, TheImageReaderAgreesWithTheFileReader) {
  std::string image = file_bytes(lib_dir() + "/libQsTest.so");
  plat_version_record_t from_file{}, from_image{};
  ASSERT_TRUE(plat_version_record(lib_dir() + "/libQsTest.so", &from_file));
  ASSERT_TRUE(read_image(image, &from_image));
  EXPECT_EQ(std::memcmp(&from_file, &from_image, sizeof from_file), 0);
  // A name that fills its field is cut to fit, never read past.
  ImageMap m = map_image(image);
  // Overwrites all 64 bytes, the terminator included; the reader puts a null in the last one,
  // which leaves 63 letters.
  std::memset(image.data() + m.record + offsetof(plat_version_record_t, internal_name), 'N',
              sizeof from_image.internal_name);
  ASSERT_TRUE(read_image(image, &from_image));
  EXPECT_EQ(std::string(from_image.internal_name), std::string(63, 'N'));
}

TEST(PlatVersionElf, MalformedFilesHaveNoRecord) {
  const std::string good = file_bytes(lib_dir() + "/libQsTest.so");
  // map_image takes a mutable string, so it gets a copy and good stays as read.
  std::string probe = good;
  const ImageMap m = map_image(probe);
  // spoil edits the image in place and keeps its size; what names the case when it fails.
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
  };
  // Some values are picked to get past one check and meet a later one. The relocation table size
  // 24 << 40 is a multiple of the 24-byte entry, so the range check must refuse it. The symbol
  // value ~0 - 8 overflows once the record's size is added. A relocation writes up to 8 bytes, so
  // one at record_va - 4 reaches the record's first four.
  const Case cases[] = {
      {"not an ELF file", [](std::string& f) { f[1] = 'X'; }},
      {"32-bit", [](std::string& f) { f[EI_CLASS] = ELFCLASS32; }},
      {"big-endian", [](std::string& f) { f[EI_DATA] = ELFDATA2MSB; }},
      {"an executable", [](std::string& f) { at<Elf64_Ehdr>(f, 0)->e_type = ET_EXEC; }},
      {"another machine", [](std::string& f) { at<Elf64_Ehdr>(f, 0)->e_machine = EM_SPARCV9; }},
      {"program headers past the end",
       [](std::string& f) { at<Elf64_Ehdr>(f, 0)->e_phoff = f.size() - 8; }},
      {"program headers at a huge offset",
       [](std::string& f) { at<Elf64_Ehdr>(f, 0)->e_phoff = ~0ull - 16; }},
      {"too many program headers", [](std::string& f) { at<Elf64_Ehdr>(f, 0)->e_phnum = 0xfffe; }},
      {"no dynamic segment",
       [&](std::string& f) { at<Elf64_Phdr>(f, m.dynamic_phdr)->p_type = PT_NULL; }},
      {"dynamic segment past the end",
       [&](std::string& f) { at<Elf64_Phdr>(f, m.dynamic_phdr)->p_offset = f.size() + 1; }},
      {"dynamic segment larger than the file",
       [&](std::string& f) { at<Elf64_Phdr>(f, m.dynamic_phdr)->p_filesz = ~0ull; }},
      {"empty string table",
       [&](std::string& f) { dynamic_entry(f, m, DT_STRSZ)->d_un.d_val = 0; }},
      {"string table larger than the file",
       [&](std::string& f) { dynamic_entry(f, m, DT_STRSZ)->d_un.d_val = 1ull << 40; }},
      {"symbol table outside every segment",
       [&](std::string& f) { dynamic_entry(f, m, DT_SYMTAB)->d_un.d_ptr = 0x7fffffff0000; }},
      {"symbol entries of another size",
       [&](std::string& f) { dynamic_entry(f, m, DT_SYMENT)->d_un.d_val = 16; }},
      {"no hash table",
       [&](std::string& f) { dynamic_entry(f, m, DT_GNU_HASH)->d_tag = DT_DEBUG; }},
      {"hash buckets beyond the file",
       [&](std::string& f) { *at<std::uint32_t>(f, m.gnu_hash) = 0xffffffffu; }},
      {"hash table outside every segment",
       [&](std::string& f) { dynamic_entry(f, m, DT_GNU_HASH)->d_un.d_ptr = 0x7fffffff0000; }},
      {"record undefined", [&](std::string& f) { at<Elf64_Sym>(f, m.record_sym)->st_shndx = 0; }},
      {"record local",
       [&](std::string& f) {
         // Binding sits in the high four bits and type in the low four. A local symbol is not
         // exported, so the lookup by name passes over it.
         at<Elf64_Sym>(f, m.record_sym)->st_info = ELF64_ST_INFO(STB_LOCAL, STT_OBJECT);
       }},
      {"record hidden",
       [&](std::string& f) { at<Elf64_Sym>(f, m.record_sym)->st_other = STV_HIDDEN; }},
      {"record a function",
       [&](std::string& f) {
         // Still global, so the lookup finds it; the refusal comes from the check of its type.
         at<Elf64_Sym>(f, m.record_sym)->st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
       }},
      {"record smaller than a record",
       [&](std::string& f) { at<Elf64_Sym>(f, m.record_sym)->st_size = 8; }},
      {"record past the file's bytes",
       [&](std::string& f) { at<Elf64_Sym>(f, m.record_sym)->st_value = ~0ull - 8; }},
      {"record changed by a relocation",
       [&](std::string& f) { at<Elf64_Rela>(f, m.first_rela)->r_offset = m.record_va + 8; }},
      {"relocation just before the record reaching into it",
       [&](std::string& f) { at<Elf64_Rela>(f, m.first_rela)->r_offset = m.record_va - 4; }},
      {"relocation table larger than the file",
       [&](std::string& f) { dynamic_entry(f, m, DT_RELASZ)->d_un.d_val = 24ull << 40; }},
      {"relocation entries of another size",
       [&](std::string& f) { dynamic_entry(f, m, DT_RELAENT)->d_un.d_val = 16; }},
      {"record without its signature", [&](std::string& f) { f[m.record] ^= 0x01; }},
  };
  plat_version_record_t rec{};
  // The intact image must read first, or the refusals below could have any cause.
  ASSERT_TRUE(read_image(good, &rec));
  for (const Case& c : cases) {
    // A fresh copy each time, so one case's damage cannot hide another's.
    std::string image = good;
    c.spoil(image);
    EXPECT_FALSE(read_image(image, &rec)) << c.what;
  }
}

// Past the loaded segments lie only the section headers and the tables the loader never
// reads; a file cut anywhere before their end is refused.
TEST(PlatVersionElf, EveryTruncationOfTheLoadedPartIsRefused) {
  std::string good = file_bytes(lib_dir() + "/libQsTest.so");
  const std::uint64_t loaded_end = end_of_loaded_part(good);
  // With nothing after the loaded part, no shortened size could be accepted and the checks in the
  // loop would never run.
  ASSERT_LT(loaded_end, good.size());
  plat_version_record_t whole{};
  ASSERT_TRUE(read_image(good, &whole));
  for (std::size_t size = 0; size < good.size(); ++size) {
    plat_version_record_t rec{};
    // Passing a smaller size is the cut; no bytes are copied. The check goes one way: a cut past
    // loaded_end may be read or refused, but if it is read, the record must equal the whole
    // file's.
    if (plat_version_record_in_image(good.data(), size, &rec)) {
      ASSERT_GE(size, loaded_end) << size;
      ASSERT_EQ(std::memcmp(&rec, &whole, sizeof rec), 0) << size;
    }
  }
}

TEST(PlatVersionElf, FilesThatAreNotLibrariesHaveNoRecord) {
  TempDir dir;
  std::string good = file_bytes(lib_dir() + "/libQsTest.so");
  const std::string fifo = (dir / "fifo.so").string();
  // Fatal, because a FIFO that was not made would be refused merely as an absent file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // These fail at different stages. The first three open as regular files and fail as ELF, cut.so
  // by a single missing byte. The FIFO and the directory open but are not regular files, the
  // relative path is turned away before any open, and the last does not exist.
  const std::string cases[] = {
      dir.write("cut.so", good.substr(0, end_of_loaded_part(good) - 1)).string(),
      dir.write("empty.so", "").string(),
      dir.write("text.so", "plain text\n").string(),
      fifo,  // no writer: must not block
      dir.path().string(),
      "relative/libQsTest.so",
      (dir / "absent.so").string(),
  };
  for (const std::string& path : cases) {
    plat_version_record_t rec{};
    plat_dll_version_info_t info{};
    EXPECT_FALSE(plat_version_record(path, &rec)) << path;
    // Must be false without loading anything: the file's export is looked up before the library is
    // loaded.
    EXPECT_FALSE(plat_dll_get_version(path, &info)) << path;
  }
}
