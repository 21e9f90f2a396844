// The VANT instrument record and the materials file.
//
//   1. the record: creation, reset, release
//   2. the magnification check
//   3. the materials file: format description, line reader, list

#include "calibration/vant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"

namespace {

// The position in this table is data as well: magIndex stores it, and the disper values of a
// material follow the same order, so reordering the numbers changes the meaning of both.
constexpr double kAllowedMags[VANT_N_MAGS] = {0.8, 1.0, 1.7, 4.0};

// The array and the value must agree on T, which is why the callers write std::uint8_t{0} for byte
// arrays and 0.0 for doubles.
template <typename T, std::size_t N>
void fill(T (&array)[N], T value) {
  std::fill(std::begin(array), std::end(array), value);
}

}  // namespace

int vant_init_mag_table(vant_mag_table_t* t) {
  if (t == nullptr) return 0;
  std::copy(std::begin(kAllowedMags), std::end(kAllowedMags), t->mag);
  return 0;
}

// Touches the working state alone: magIndex, the dispersion tables, the periods and the log
// settings keep what they hold. Counts, sums and flags go to zero, while values use HUGE_VAL as
// "not set", so a real 0.0 stays distinguishable. vant_alloc_info calls this as well, so both
// paths share one set of initial values.
void vant_reset_mag_state(vant_info_t* vi) {
  if (vi == nullptr) return;
  vi->magState = 0;
  fill(vi->workA, HUGE_VAL);
  fill(vi->workB, HUGE_VAL);
  fill(vi->workCount, 0);
  fill(vi->sumA, 0.0);
  fill(vi->sumB, 0.0);
  fill(vi->magFlag, std::uint8_t{0});
  for (auto& name : vi->matName) name[0] = '\0';
  fill(vi->valA, HUGE_VAL);
  fill(vi->valB, HUGE_VAL);
  fill(vi->valC, HUGE_VAL);
  fill(vi->valD, HUGE_VAL);
  fill(vi->flagA, std::uint8_t{0});
  fill(vi->flagB, std::uint8_t{0});
  fill(vi->workVals, HUGE_VAL);
}

err_code_t vant_alloc_info(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  // An existing record is kept with its contents, so a repeated call neither leaks it nor resets
  // its calibration.
  if (sip->vantInfo != nullptr) return 0;

  // Zeroed storage matters here: the failure branch below may release materialsFile before it was
  // set, and the region buffers and counters are not initialised separately.
  auto* vi = static_cast<vant_info_t*>(u_calloc_fn(1, sizeof(vant_info_t)));
  if (vi == nullptr) return ERR_NO_MEM;
  vi->magTable = static_cast<vant_mag_table_t*>(u_calloc_fn(1, sizeof(vant_mag_table_t)));
  // The chain stops at the first failure. logFile comes last, so its text was not set successfully
  // when the branch is entered, and only the earlier pieces need releasing.
  if (vi->magTable == nullptr || sys_set_text(&vi->materialsFile, "VantMaterials.txt") != 0 ||
      sys_set_text(&vi->logFile, "VantLog.txt") != 0) {
    sys_free_text(&vi->materialsFile);
    u_free_fn(vi->magTable);
    u_free_fn(vi);
    return ERR_NO_MEM;
  }
  vant_init_mag_table(vi->magTable);

  // The buffers are empty as zeroed; every "not given" value is HUGE_VAL.
  fill(vi->workPos, HUGE_VAL);
  vi->dmiScale = 2.0;
  vi->imageRot = 0.0;
  fill(vi->sys, HUGE_VAL);
  fill(vi->zeroPtPos, HUGE_VAL);
  // fill takes one dimension, so the tables are filled row by row.
  for (auto& row : vi->disper) fill(row, HUGE_VAL);
  for (auto& row : vi->avgK0) fill(row, HUGE_VAL);
  vi->zeroGagePer = 1800;
  vi->tempPer = 1800;
  vi->temperature = 1.0;
  // No magnification is matched until the magnifications are checked.
  fill(vi->magIndex, -1);
  vi->logLimit = 1000000;
  vi->logKeep = 500000;
  vant_reset_mag_state(vi);

  // The record is attached only when complete; a failed creation leaves vantInfo null.
  sip->vantInfo = vi;
  return 0;
}

// Owned pieces go before their owner: the materials pointer lives inside magTable, and magTable
// inside the record. Clearing the field at the end makes a second call do nothing and lets
// vant_alloc_info create a new record.
void vant_free_info(sys_info_t* sip) {
  if (sip == nullptr || sip->vantInfo == nullptr) return;
  vant_info_t* vi = sip->vantInfo;
  sys_free_text(&vi->materialsFile);
  if (vi->magTable != nullptr) {
    u_free_fn(vi->magTable->materials);
    u_free_fn(vi->magTable);
  }
  buf_smatrix_free(&vi->regionImage);
  buf_mask_free(&vi->regionMask);
  sys_free_text(&vi->logFile);
  u_free_fn(vi);
  sip->vantInfo = nullptr;
}

// ---------------------------------------------------------------------------------------------
// 2. The magnification check
// ---------------------------------------------------------------------------------------------

err_code_t vant_check_magnifications(sys_info_t* sip, vant_info_t* vi) {
  if (sip == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (vi == nullptr) return ERR_VANT_NO_VANT_INFO;
  // Clearing the whole array first removes matches of an earlier check, also those beyond the
  // present magCount. After a refusal, the entries before the refused one keep their new match.
  fill(vi->magIndex, -1);
  const double* allowed = vi->magTable != nullptr ? vi->magTable->mag : kAllowedMags;
  // A negative count becomes 0 and one above 15 becomes 15, which keeps the writes to magIndex
  // inside the array.
  const int count = std::clamp(sip->magCount, 0, VANT_MAX_MAGS);
  for (int i = 0; i < count; ++i) {
    const double mag = sip->nomMag[i];
    for (int j = 0; j < VANT_N_MAGS; ++j) {
      // 0.8009 differs from 0.8 by 0.0009 and gets index 0; 1.002 is 0.002 away from 1.0 and
      // matches nothing. The built-in magnifications lie at least 0.2 apart, so no value can match
      // two of them. NaN fails the comparison and is refused.
      if (std::fabs(mag - allowed[j]) <= 0.001) {
        vi->magIndex[i] = j;
        break;
      }
    }
    if (vi->magIndex[i] < 0) {
      msg_callback("Magnification %3.1f is not allowed on an VANT system\n", mag);
      return ERR_VANT_INVALID_MAGNIFICATION;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 3. The materials file
// ---------------------------------------------------------------------------------------------

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kNameMax = VANT_NAME_SIZE - 1;        // 20
constexpr int kCommentMax = VANT_COMMENT_SIZE - 1;  // 100
constexpr int kMaxErrors = 10;
constexpr int kListStep = 5;

constexpr const char* kSampleLine =
    "\"Aluminum\"              023.000000  085.000000  00.035766  00.000000  00.000000  "
    "00.000000  00.000000  # 606\n";

// Both bounds are inclusive. The order of kValues is the order in the file: entry i is field i +
// 2, and material_line picks its results by the same positions, so a new entry means changing the
// assignments there too.
struct value_spec_t {
  const char* name;
  double min;
  double max;
};

// The seven values of a material line, fields 2 to 8.
constexpr value_spec_t kValues[] = {
    {"N", 0.0, 100.0},
    {"K", 0.0, 100.0},
    {"PCOR", -kTwoPi, kTwoPi},
    {"Disper[0]", -kTwoPi, kTwoPi},
    {"Disper[1]", -kTwoPi, kTwoPi},
    {"Disper[2]", -kTwoPi, kTwoPi},
    {"Disper[3]", -kTwoPi, kTwoPi},
};

// Null until vant_build_matls_format succeeds; afterwards the same text serves all later reads.
char* g_format = nullptr;  // the format description, for the process

// Copies at most size - 1 characters and terminates.
template <std::size_t N>
void copy_text(char (&field)[N], std::string_view text) {
  std::size_t n = std::min(text.size(), N - 1);
  // An empty view may carry a null pointer, as the default-made comment view in material_line
  // does, and memcpy must not get one even for zero bytes.
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The token that starts at or after `pos`, and where it ends; empty at the end of the line.
std::string_view next_token(std::string_view line, std::size_t* pos) {
  std::size_t i = *pos;
  while (i < line.size() && is_separator(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_separator(line[i])) ++i;
  *pos = i;
  // The result is a view into the line, not a copy. With only separators left, start equals
  // line.size(), which substr accepts and answers with an empty view.
  return line.substr(start, i - start);
}

// The materials list being built: zero-filled, grown in steps, always with a zero entry at
// its end.
struct matls_list_t {
  vant_material_t* entries = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;

  // Frees whatever release() has not handed over, so the early returns of vant_read_matls_file
  // need no cleanup of the list.
  ~matls_list_t() { u_free_fn(entries); }

  vant_material_t* add() {
    // One slot beyond the new entry must stay free for the zero end. With capacity 5, the entries
    // at 0 to 3 fit; adding the one at 4 gives 4 + 1 >= 5 and grows the block to 10 first.
    if (count + 1 >= capacity) {
      std::size_t bigger = capacity + kListStep;
      void* p = entries == nullptr ? u_calloc_fn(bigger, sizeof(vant_material_t))
                                   : u_realloc_fn(entries, bigger * sizeof(vant_material_t));
      // entries still points to the old block here, so a failed growth loses nothing and the
      // destructor releases it.
      if (p == nullptr) return nullptr;
      entries = static_cast<vant_material_t*>(p);
      // Reallocation leaves the added tail undefined, and the end of the list is recognised by its
      // zeros.
      std::memset(entries + capacity, 0, kListStep * sizeof(vant_material_t));
      capacity = bigger;
    }
    // The pointer holds only until the next add(), which may move the block.
    return &entries[count++];
  }

  // Passes ownership to the caller. count and capacity are left as they were, so this has to be
  // the last use of the list.
  vant_material_t* release() {
    vant_material_t* p = entries;
    entries = nullptr;
    return p;
  }
};

// State of one read. line() sorts the lines, and a bad material line is reported and dropped while
// the read goes on; fatal set to nonzero stops the loop in vant_read_matls_file. seen counts a
// material line before it is checked and accepted after, so their difference is the number
// dropped.
struct matls_reader_t {
  int errors = 0;
  err_code_t fatal = 0;  // a fault that ends the read
  bool heading = false;
  int accepted = 0;
  int seen = 0;  // material lines
  matls_list_t list;

  // Prints one fault; more than kMaxErrors end the read.
  void report(const char* message, int lineNo, const std::string* line, const char* hint) {
    if (errors++ == 0) msg_callback("Error(s) reading VANT materials file:\n");
    msg_callback("\t%s\n", message);
    if (lineNo > 0) {
      // A null line prints the number alone, as for an overlong line whose text was not kept
      // whole.
      if (line != nullptr) {
        msg_callback("\tError in line %d:\n  %s\n", lineNo, line->c_str());
      } else {
        msg_callback("\tError in line %d\n", lineNo);
      }
    }
    // The hint brings its own line end. Hints for numeric values also start with a tab, so they
    // appear indented by two.
    if (hint != nullptr) msg_callback("\t%s", hint);
    // The eleventh error ends the read. When fail() has already set a code, that code stays and
    // the extra message is left out.
    if (errors > kMaxErrors && fatal == 0) {
      msg_callback("Too many errors reading VANT materials file\n");
      fatal = ERR_VANT_CORRUPT_MATLS_FILE;
    }
  }

  void fail(const char* message, int lineNo, const std::string* line, err_code_t code) {
    // Set before report(), which would otherwise put its own code in place if this were the
    // eleventh error.
    fatal = code;
    report(message, lineNo, line, nullptr);
  }

  // Called only for a line that contains the title, so the search for "Format" starts at a valid
  // position and ignores text before the title.
  void heading_line(const std::string& line, int lineNo) {
    std::size_t at = line.find(VANT_MATLS_TITLE);
    std::size_t word = line.find("Format", at);
    int format = 0;
    bool found = false;
    if (word != std::string::npos) {
      const char* p = line.c_str() + word + std::strlen("Format");
      // from_chars does not skip blanks, so they are passed by hand. "Format 1" yields 1; with
      // nothing after the word, p equals end, the conversion fails and the heading is refused.
      const char* end = line.c_str() + line.size();
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      auto r = std::from_chars(p, end, format);
      found = r.ec == std::errc();
    }
    if (!found) {
      fail("Heading is missing a file format specification", lineNo, &line,
           ERR_VANT_CORRUPT_MATLS_FILE);
      return;
    }
    if (format != VANT_MATLS_FORMAT) {
      char message[64];
      std::snprintf(message, sizeof message, "File format %d is not supported", format);
      fail(message, lineNo, &line, ERR_VANT_CORRUPT_MATLS_FILE);
      return;
    }
    heading = true;
  }

  // Comment lines are kept in file order among the materials, also before the heading. They do not
  // advance accepted, so material numbers run on without gaps.
  void comment_line(const std::string& line, int lineNo) {
    vant_material_t* m = list.add();
    if (m == nullptr) {
      fail("Out of memory", lineNo, &line, ERR_NO_MEM);
      return;
    }
    // A nonzero index also keeps this nameless entry from looking like the end of the list.
    m->index = -1;
    copy_text(m->comment, line);
  }

  // Checks the complete line before it touches the list, so a bad field never leaves a half-filled
  // entry behind.
  void material_line(const std::string& line, int lineNo) {
    if (!heading) {
      fail("Missing heading", lineNo, &line, ERR_VANT_CORRUPT_MATLS_FILE);
      return;
    }
    ++seen;
    char message[512];
    char hint[256];

    // Field 1: the name, in quotes of one kind, with blanks allowed inside.
    std::string_view text(line);
    std::size_t pos = 0;
    while (pos < text.size() && is_separator(text[pos])) ++pos;
    // line() found a token in this text, so pos is inside it. The closing quote must be of the
    // same kind: 'Steel" counts as unclosed.
    const char quote = text[pos];
    std::size_t close =
        quote == '"' || quote == '\'' ? text.find(quote, pos + 1) : std::string_view::npos;
    std::string_view shown;
    std::string_view name;
    if (close == std::string_view::npos) {
      std::size_t p = pos;
      shown = next_token(text, &p);
    } else {
      // For "Aluminum" at pos 0, close is 9: shown takes 10 characters with the quotes, name the 8
      // between them.
      shown = text.substr(pos, close - pos + 1);
      name = text.substr(pos + 1, close - pos - 1);
    }
    // An empty name is refused as well: the list ends at an all-zero entry.
    if (close == std::string_view::npos || name.empty() || name.size() > kNameMax) {
      std::snprintf(message, sizeof message, "Invalid %s value \"%.*s\" (field %d)", "Name",
                    static_cast<int>(shown.size()), shown.data(), 1);
      std::snprintf(hint, sizeof hint, "The %s must be quoted text up to %d characters long\n",
                    "Name", kNameMax);
      report(message, lineNo, &line, hint);
      return;
    }
    // Reading resumes directly behind the closing quote; no blank is required there.
    pos = close + 1;

    // Fields 2 to 8.
    double values[std::size(kValues)];
    for (std::size_t i = 0; i < std::size(kValues); ++i) {
      const value_spec_t& spec = kValues[i];
      const int field = static_cast<int>(i) + 2;
      std::string_view token = next_token(text, &pos);
      if (token.empty()) {
        std::snprintf(message, sizeof message, "Missing %s value (field %d)", spec.name, field);
        report(message, lineNo, &line, nullptr);
        return;
      }
      // The first character decides. HUGE_VAL lies outside the ranges in kValues, so it cannot be
      // confused with a value that was read, and the range check is skipped for it.
      if (token[0] == '*' || token[0] == '?') {
        values[i] = HUGE_VAL;
        continue;
      }
      double v = 0.0;
      // from_chars ignores the locale and stops at the first character that does not fit: "1x"
      // gives 1 but leaves r.ptr at the x, so it is refused. "inf" converts and then fails the
      // upper bound.
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      // The whole token must be the number; NaN is in no range.
      if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !(v >= spec.min) ||
          !(v <= spec.max)) {
        std::snprintf(message, sizeof message, "Invalid %s value \"%.*s\" (field %d)", spec.name,
                      static_cast<int>(token.size()), token.data(), field);
        std::snprintf(hint, sizeof hint,
                      "\tThe %s value must be a number\n\tgreater than or equal to %g and\n"
                      "\tless than or equal to %g\n",
                      spec.name, spec.min, spec.max);
        report(message, lineNo, &line, hint);
        return;
      }
      values[i] = v;
    }

    // Field 9: an optional comment.
    std::string_view comment;
    std::string_view rest = next_token(text, &pos);
    if (!rest.empty()) {
      if (rest[0] != '#') {
        std::snprintf(message, sizeof message, "Unexpected token \"%.*s\" (field %d)",
                      static_cast<int>(rest.size()), rest.data(), 9);
        report(message, lineNo, &line, nullptr);
        return;
      }
      // The token only finds the '#'. The comment runs from there to the end of the line, blanks
      // included, so the sample line keeps "# 606" and not just "#".
      comment = text.substr(static_cast<std::size_t>(rest.data() - text.data()));
    }

    // index is 16 bits wide: numbers 0 to 32767 fit, so the 32769th material is refused before the
    // cast could overflow.
    if (accepted > INT16_MAX) {
      char tooMany[64];
      std::snprintf(tooMany, sizeof tooMany, "More than %d material specs", INT16_MAX + 1);
      fail(tooMany, lineNo, &line, ERR_VANT_CORRUPT_MATLS_FILE);
      return;
    }
    vant_material_t* m = list.add();
    if (m == nullptr) {
      fail("Out of memory", lineNo, &line, ERR_NO_MEM);
      return;
    }
    m->index = static_cast<std::int16_t>(accepted++);
    copy_text(m->name, name);
    m->n = values[0];
    m->k = values[1];
    m->pcor = values[2];
    // values[0] to values[2] hold N, K and PCOR; the dispersions follow at 3 to 6.
    for (int j = 0; j < VANT_N_MAGS; ++j) m->disper[j] = values[3 + j];
    copy_text(m->comment, comment);
  }

  void line(std::string& text, int lineNo) {
    // Fatal, unlike a bad field: the caller has not kept the rest of such a line, so it passes no
    // text to the report.
    if (text.size() > static_cast<std::size_t>(VANT_MATLS_LINE_MAX)) {
      char message[64];
      std::snprintf(message, sizeof message, "Line longer than %d characters", VANT_MATLS_LINE_MAX);
      fail(message, lineNo, nullptr, ERR_VANT_CORRUPT_MATLS_FILE);
      return;
    }
    std::size_t pos = 0;
    std::string_view first = next_token(text, &pos);
    if (first.empty()) return;
    // The title is looked for before the "##" test because the usual heading starts with "##"
    // itself. Other "##" lines are dropped without a trace, while lines with a single '#' become
    // list entries.
    if (first[0] != '#') {
      material_line(text, lineNo);
    } else if (text.find(VANT_MATLS_TITLE) != std::string::npos) {
      heading_line(text, lineNo);
    } else if (first.size() < 2 || first[1] != '#') {
      comment_line(text, lineNo);
    }
  }
};

// Needs g_format, which vant_read_matls_file builds before anything can lead here.
void print_help() {
  msg_callback("No acceptable material specs found\n");
  msg_callback("File heading (required):\n\n## %s - %s %d\n", VANT_MATLS_TITLE, "Format",
               VANT_MATLS_FORMAT);
  msg_callback("Line format description:\n\n%s\n", g_format);
  msg_callback("Sample line:\n\n%s\n", kSampleLine);
}

}  // namespace

err_code_t vant_build_matls_format() {
  if (g_format != nullptr) return 0;
// Format and arguments are macros so that the measuring call and the writing call below cannot
// drift apart.
#define QS_MATLS_FORMAT                                                                     \
  "##\n## Name      = Material name in quotes (up to %d chars)\n## N         = N [%g,%g]\n" \
  "## K         = K [%g,%g]\n## PCOR      = Phase Change On Reflection [%g,%g] rad \n"      \
  "## Disper[0] = Dispersion for 0.8X mag (75mm FOV) [%g,%g] rad \n"                        \
  "## Disper[1] = Dispersion for 1.0X mag (65mm FOV) [%g,%g] rad \n"                        \
  "## Disper[2] = Dispersion for 1.7X mag (35mm FOV) [%g,%g] rad \n"                        \
  "## Disper[3] = Dispersion for 4.0X mag (15mm FOV) [%g,%g] rad \n"                        \
  "## Comment   = Optional comment beginning with '#' (up to %d chars)\n##"
#define QS_MATLS_FORMAT_ARGS                                                                    \
  kNameMax, 0.0, 100.0, 0.0, 100.0, -kTwoPi, kTwoPi, -kTwoPi, kTwoPi, -kTwoPi, kTwoPi, -kTwoPi, \
      kTwoPi, -kTwoPi, kTwoPi, kCommentMax
  // With no buffer, snprintf returns the length without the terminating NUL, hence the + 1 below.
  int n = std::snprintf(nullptr, 0, QS_MATLS_FORMAT, QS_MATLS_FORMAT_ARGS);
  if (n < 0) return ERR_NO_MEM;
  auto* text = static_cast<char*>(u_malloc_fn(static_cast<std::size_t>(n) + 1));
  if (text == nullptr) return ERR_NO_MEM;
  std::snprintf(text, static_cast<std::size_t>(n) + 1, QS_MATLS_FORMAT, QS_MATLS_FORMAT_ARGS);
#undef QS_MATLS_FORMAT
#undef QS_MATLS_FORMAT_ARGS
  // Stored only once the text is written; after a failure the pointer stays null and a later call
  // tries again.
  g_format = text;
  return 0;
}

const char* vant_matls_format() { return g_format; }

err_code_t vant_read_matls_file(const char* path, vant_material_t** list) {
  // Built up front, so the help text is at hand if no material is accepted and a lack of memory
  // shows before the file is opened.
  err_code_t err = vant_build_matls_format();
  if (err != 0) return err;
  if (path == nullptr || path[0] == '\0' || list == nullptr) return ERR_INVALID_PARAM;
  std::string native;
  if (!u_wide_path_native(path, &native)) return ERR_INVALID_PARAM;

  FILE* f = std::fopen(native.c_str(), "rbe");
  if (f == nullptr) {
    msg_callback("Cannot open VANT materials file \"%s\"\n", native.c_str());
    return ERR_CANT_OPEN_FILE;
  }
  msg_callback("Reading VANT materials file \"%s\"\n", native.c_str());

  matls_reader_t reader;
  std::string line;
  int lineNo = 0;
  bool more = true;
  while (more && reader.fatal == 0) {
    line.clear();
    // An int, because EOF must stay distinct from a byte of value 255.
    int c;
    // Past the limit the rest of the line is not kept; the line is refused anyway.
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
      // Keeps up to 202 characters. A line of 201 plus a carriage return must still measure 201
      // after the return is removed, or it would pass the limit of 200.
      if (line.size() <= static_cast<std::size_t>(VANT_MATLS_LINE_MAX) + 1) {
        line.push_back(static_cast<char>(c));
      }
    }
    more = c != EOF;
    // A last line without a line end is still processed; the empty rest after a final line end is
    // not counted as a line.
    if (!more && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reader.line(line, ++lineNo);
  }
  std::fclose(f);

  if (reader.accepted > 0 && reader.fatal == 0) {
    if (reader.accepted < reader.seen) {
      msg_callback("Accepted %d of %d material specs\n", reader.accepted, reader.seen);
    }
    // The caller's old list goes only now, when a complete new one is ready to take its place.
    u_free_fn(*list);
    *list = reader.list.release();
    return 0;
  }
  // Materials accepted before a fatal fault are not handed out; the reader releases them on
  // return.
  if (reader.fatal != 0) return reader.fatal;
  // Reached without a fatal fault, for an empty file, one with comments only, or one whose few
  // material lines were all bad.
  print_help();
  return ERR_VANT_CORRUPT_MATLS_FILE;
}
