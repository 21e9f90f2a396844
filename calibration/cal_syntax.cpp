// The calibration file syntax.
//
//   1. keyword table
//   2. character stream
//   3. readers of words, keywords and numbers
//   4. reporters
//   5. locating and opening the file
//   6. statement table and the statement loop

#include "calibration/cal_syntax.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "calibration/cal_statements.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"

// ---------------------------------------------------------------------------------------------
// 1. Keyword table
// ---------------------------------------------------------------------------------------------

constexpr sb_keyword_t sb_keyword_table[SB_N_KEYWORDS] = {
    {",", SB_TOK_COMMA},
    {":", SB_TOK_COLON},
    {"[", SB_TOK_LBRACKET},
    {"]", SB_TOK_RBRACKET},
    {"a311f", SB_TOK_A311F},
    {"a312f", SB_TOK_A312F},
    {"a504k", SB_TOK_A504K},
    {"abswavemeter", SB_TOK_ABSWAVEMETER},
    {"adc", SB_TOK_ADC},
    {"adimec1000", SB_TOK_ADIMEC1000},
    {"adimec4050", SB_TOK_ADIMEC4050},
    {"adimec4150", SB_TOK_ADIMEC4150},
    {"af_gain", SB_TOK_AF_GAIN},
    {"af_ref_adc", SB_TOK_AF_REF_ADC},
    {"af_ref_gain", SB_TOK_AF_REF_GAIN},
    {"af_thresh", SB_TOK_AF_THRESH},
    {"align", SB_TOK_ALIGN},
    {"alignmodepct", SB_TOK_ALIGNMODEPCT},
    {"avgcurlimit", SB_TOK_AVGCURLIMIT},
    {"axiscomp_a", SB_TOK_AXISCOMP_A},
    {"axiscomp_b", SB_TOK_AXISCOMP_B},
    {"axiscomp_p", SB_TOK_AXISCOMP_P},
    {"axiscomp_r", SB_TOK_AXISCOMP_R},
    {"axiscomp_t", SB_TOK_AXISCOMP_T},
    {"axiscomp_x", SB_TOK_AXISCOMP_X},
    {"axiscomp_y", SB_TOK_AXISCOMP_Y},
    {"axiscomp_z", SB_TOK_AXISCOMP_Z},
    {"bad", SB_TOK_BAD},
    {"bandit", SB_TOK_BANDIT},
    {"basler", SB_TOK_BASLER},
    {"bpix", SB_TOK_BPIX},
    {"bpixels", SB_TOK_BPIXELS},
    {"brant", SB_TOK_BRANT},
    {"brelt", SB_TOK_BRELT},
    {"camera", SB_TOK_CAMERA},
    {"cameralink", SB_TOK_CAMERALINK},
    {"can", SB_TOK_CAN},
    {"center", SB_TOK_CENTER},
    {"cid2220", SB_TOK_CID2220},
    {"cid2250", SB_TOK_CID2250},
    {"clock", SB_TOK_CLOCK},
    {"config", SB_TOK_CONFIG},
    {"configuration", SB_TOK_CONFIG},
    {"corona", SB_TOK_CORONA},
    {"custom", SB_TOK_CUSTOM},
    {"dark", SB_TOK_DARK},
    {"default", SB_TOK_DEFAULT},
    {"dgfly1024", SB_TOK_DGFLY1024},
    {"dgfly6200", SB_TOK_DGFLY6200},
    {"dgfly640", SB_TOK_DGFLY640},
    {"diffdiskfraction", SB_TOK_DIFFDISKFRACTION},
    {"diffdiskrate", SB_TOK_DIFFDISKRATE},
    {"diode", SB_TOK_DIODE},
    {"dynwavegen", SB_TOK_DYNWAVEGEN},
    {"e2v7899", SB_TOK_E2V7899},
    {"eev1715a", SB_TOK_EEV1715A},
    {"encodedradiusscale", SB_TOK_ENCODEDRADIUSSCALE},
    {"euro2216e", SB_TOK_EURO2216E},
    {"fast", SB_TOK_FAST},
    {"file", SB_TOK_FILE},
    {"firewire", SB_TOK_FIREWIRE},
    {"flashbus", SB_TOK_FLASHBUS},
    {"freq", SB_TOK_FREQ},
    {"fwdvoltage", SB_TOK_FWDVOLTAGE},
    {"genesis", SB_TOK_GENESIS},
    {"gige", SB_TOK_GIGE},
    {"heid", SB_TOK_HEID},
    {"hene", SB_TOK_HENE},
    {"hesk", SB_TOK_HESK},
    {"hesk_can", SB_TOK_HESK_CAN},
    {"hollinfp", SB_TOK_HOLLINFP},
    {"hollinlorr", SB_TOK_HOLLINLORR},
    {"hollinph", SB_TOK_HOLLINPH},
    {"hx3100", SB_TOK_HX3100},
    {"hx310p", SB_TOK_HX310P},
    {"hx310s", SB_TOK_HX310S},
    {"hx4100", SB_TOK_HX4100},
    {"hx410p", SB_TOK_HX410P},
    {"hx410s", SB_TOK_HX410S},
    {"ignoredualbrushmotor", SB_TOK_IGNOREDUALBRUSHMOTOR},
    {"ignorefocusndw", SB_TOK_IGNOREFOCUSNDW},
    {"ignorelaps", SB_TOK_IGNORELAPS},
    {"ignorepzt", SB_TOK_IGNOREPZT},
    {"ignorewand", SB_TOK_IGNOREWAND},
    {"ignorezoom", SB_TOK_IGNOREZOOM},
    {"imperxvga", SB_TOK_IMPERXVGA},
    {"instr", SB_TOK_INSTR},
    {"instrcomm", SB_TOK_INSTRCOMM},
    {"instrname", SB_TOK_INSTRNAME},
    {"intfradiusscale", SB_TOK_INTFRADIUSSCALE},
    {"invertdata", SB_TOK_INVERTDATA},
    {"jdx", SB_TOK_JDX},
    {"jdxcan", SB_TOK_JDXCAN},
    {"kvt", SB_TOK_KVT},
    {"kvt730", SB_TOK_KVT730},
    {"led", SB_TOK_LED},
    {"light", SB_TOK_LIGHT},
    {"llc", SB_TOK_LLC},
    {"lorr", SB_TOK_LORR},
    {"lorrcan", SB_TOK_LORRCAN},
    {"lorrenczoombacklash", SB_TOK_LORRENCZOOMBACKLASH},
    {"lorrenczoomcalfile", SB_TOK_LORRENCZOOMCALFILE},
    {"lorrenczoomconfig", SB_TOK_LORRENCZOOMCONFIG},
    {"lorrenczoomproglim", SB_TOK_LORRENCZOOMPROGLIM},
    {"lorrenczoomstdmags", SB_TOK_LORRENCZOOMSTDMAGS},
    {"lorrenczoomwandlim", SB_TOK_LORRENCZOOMWANDLIM},
    {"lq240ks", SB_TOK_LQ240KS},
    {"lq240ks_b", SB_TOK_LQ240KS_B},
    {"lynd", SB_TOK_LYND},
    {"macaddress", SB_TOK_MACADDRESS},
    {"matrox", SB_TOK_MATROX},
    {"metronics", SB_TOK_METRONICS},
    {"microlynx", SB_TOK_MICROLYNX},
    {"motionctrl", SB_TOK_MOTIONCTRL},
    {"nointensavg", SB_TOK_NOINTENSAVG},
    {"nommag", SB_TOK_NOMMAG},
    {"none", SB_TOK_NONE},
    {"notneeded", SB_TOK_NOTNEEDED},
    {"olvexbr", SB_TOK_OLVEXBR},
    {"olvexbrico", SB_TOK_OLVEXBRICO},
    {"olvexbrlr", SB_TOK_OLVEXBRLR},
    {"olvexbrlrico", SB_TOK_OLVEXBRLRICO},
    {"olvexdelta", SB_TOK_OLVEXDELTA},
    {"olvexlr", SB_TOK_OLVEXLR},
    {"olvexlrico", SB_TOK_OLVEXLRICO},
    {"olvexvs", SB_TOK_OLVEXVS},
    {"options", SB_TOK_OPTIONS},
    {"oru", SB_TOK_ORU},
    {"p62505", SB_TOK_P62505},
    {"pc2vision", SB_TOK_PC2VISION},
    {"pendentmenu", SB_TOK_PENDENTMENU},
    {"period", SB_TOK_PERIOD},
    {"pia1000", SB_TOK_PIA1000},
    {"pia640", SB_TOK_PIA640},
    {"pidvals_a", SB_TOK_PIDVALS_A},
    {"pidvals_b", SB_TOK_PIDVALS_B},
    {"pidvals_p", SB_TOK_PIDVALS_P},
    {"pidvals_r", SB_TOK_PIDVALS_R},
    {"pidvals_t", SB_TOK_PIDVALS_T},
    {"pidvals_x", SB_TOK_PIDVALS_X},
    {"pidvals_y", SB_TOK_PIDVALS_Y},
    {"pidvals_z", SB_TOK_PIDVALS_Z},
    {"pifoc", SB_TOK_PIFOC},
    {"pifocpolarity", SB_TOK_PIFOCPOLARITY},
    {"pifoctype", SB_TOK_PIFOCTYPE},
    {"pll", SB_TOK_PLL},
    {"posinstr", SB_TOK_POSINSTR},
    {"pr_gain", SB_TOK_PR_GAIN},
    {"pr_offset", SB_TOK_PR_OFFSET},
    {"pr_ref_adc", SB_TOK_PR_REF_ADC},
    {"pr_ref_gain", SB_TOK_PR_REF_GAIN},
    {"pr_thresh", SB_TOK_PR_THRESH},
    {"prell", SB_TOK_PRELL},
    {"prell_can", SB_TOK_PRELL_CAN},
    {"pulsar", SB_TOK_PULSAR},
    {"pztid", SB_TOK_PZTID},
    {"pztpwr", SB_TOK_PZTPWR},
    {"qvxkvt730", SB_TOK_QVXKVT730},
    {"radcrvfoccal", SB_TOK_RADCRVFOCCAL},
    {"radcrvpwrcal", SB_TOK_RADCRVPWRCAL},
    {"ramp", SB_TOK_RAMP},
    {"range", SB_TOK_RANGE},
    {"remote", SB_TOK_REMOTE},
    {"renishaw_stepnet", SB_TOK_RENISHAW_STEPNET},
    {"ringspot", SB_TOK_RINGSPOT},
    {"sca640", SB_TOK_SCA640},
    {"sca640g", SB_TOK_SCA640G},
    {"scancal", SB_TOK_SCANCAL},
    {"sdccal", SB_TOK_SDCCAL},
    {"sim200", SB_TOK_SIM200},
    {"sleeptimeout", SB_TOK_SLEEPTIMEOUT},
    {"slow", SB_TOK_SLOW},
    {"smd4m15", SB_TOK_SMD4M15},
    {"special", SB_TOK_SPECIAL},
    {"splitx", SB_TOK_SPLITX},
    {"splity", SB_TOK_SPLITY},
    {"stepnet", SB_TOK_STEPNET},
    {"su320", SB_TOK_SU320},
    {"sysmag", SB_TOK_SYSMAG},
    {"target", SB_TOK_TARGET},
    {"tarn", SB_TOK_TARN},
    {"tempsensor", SB_TOK_TEMPSENSOR},
    {"tkb", SB_TOK_TKB},
    {"tm6705", SB_TOK_TM6705},
    {"tm6710", SB_TOK_TM6710},
    {"tm6740", SB_TOK_TM6740},
    {"topleft", SB_TOK_TOPLEFT},
    {"touchscreen", SB_TOK_TOUCHSCREEN},
    {"toven", SB_TOK_TOVEN},
    {"trans", SB_TOK_TRANS},
    {"turret", SB_TOK_TURRET},
    {"type", SB_TOK_TYPE},
    {"unit", SB_TOK_UNIT},
    {"usded2", SB_TOK_USDED2},
    {"vant", SB_TOK_VANT},
    {"vantavg_k0", SB_TOK_VANTAVG_K0},
    {"vantavgk0", SB_TOK_VANTAVG_K0},
    {"vantdisper", SB_TOK_VANTDISPER},
    {"vantdmicenter", SB_TOK_VANTDMICENTER},
    {"vantdmiscale", SB_TOK_VANTDMISCALE},
    {"vantimagerot", SB_TOK_VANTIMAGEROT},
    {"vantlog", SB_TOK_VANTLOG},
    {"vantmaterials", SB_TOK_VANTMATERIALS},
    {"vantsi", SB_TOK_VANTSI},
    {"vantsiinvertdata", SB_TOK_VANTSIINVERTDATA},
    {"vantsys", SB_TOK_VANTSYS},
    {"vantsysinitper", SB_TOK_VANTSYSINITPER},
    {"vanttemperature", SB_TOK_VANTTEMPERATURE},
    {"vanttiltcenter", SB_TOK_VANTTILTCENTER},
    {"vantzerogageper", SB_TOK_VANTZEROGAGEPER},
    {"vantzeroptpos", SB_TOK_VANTZEROPTPOS},
    {"version", SB_TOK_VERSION},
    {"vidicon", SB_TOK_VIDICON},
    {"wendrik", SB_TOK_WENDRIK},
    {"white", SB_TOK_WHITE},
    {"wmcomm", SB_TOK_WMCOMM},
    {"wmmaxbuckets", SB_TOK_WMMAXBUCKETS},
    {"wmmonopd", SB_TOK_WMMONOPD},
    {"wmsysgain", SB_TOK_WMSYSGAIN},
    {"wmtunerange", SB_TOK_WMTUNERANGE},
    {"wmtunerate", SB_TOK_WMTUNERATE},
    {"x64lvds", SB_TOK_X64LVDS},
    {"xaxisbacklash", SB_TOK_XAXISBACKLASH},
    {"xc7500", SB_TOK_XC7500},
    {"xc7500s", SB_TOK_XC7500S},
    {"xc77", SB_TOK_XC77},
    {"xc77ce", SB_TOK_XC77CE},
    {"yaxisbacklash", SB_TOK_YAXISBACKLASH},
    {"yblorr", SB_TOK_YBLORR},
    {"yblorrcan", SB_TOK_YBLORRCAN},
    {"zaxisbacklash", SB_TOK_ZAXISBACKLASH},
    {"zaxiscal", SB_TOK_ZAXISCAL},
    {"zcanclosedloop", SB_TOK_ZCANCLOSEDLOOP},
    {"zeb410", SB_TOK_ZEB410},
    {"zencoder", SB_TOK_ZENCODER},
    {"zoom", SB_TOK_ZOOM},
};

namespace {

// Runs at compile time through the static_assert below. The comparison is strict, so a keyword
// listed twice fails as well as one out of order. Byte order is not numeric order: "dgfly6200" has
// to stand before "dgfly640", because '2' is less than '4'.
constexpr bool keywords_sorted() {
  for (int i = 1; i < SB_N_KEYWORDS; ++i) {
    if (!(std::string_view(sb_keyword_table[i - 1].keyword) <
          std::string_view(sb_keyword_table[i].keyword))) {
      return false;
    }
  }
  return true;
}
// lookup_keyword does a binary search, which would silently miss rows in an unsorted table, so a
// misplaced new keyword stops the build here.
static_assert(keywords_sorted(), "the keyword table must be sorted by bytes");
static_assert(std::size(sb_keyword_table) == SB_N_KEYWORDS);

// Lower case by the C locale only: file words are ASCII keywords, other bytes stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Finds the token of a word whatever its letter case: "HeNe" is lowered to "hene" and gives
// SB_TOK_HENE. Only the word is lowered, not the table, so a row with a capital letter could not
// be matched.
sb_token_t lookup_keyword(std::string_view word) {
  std::string low(word);
  std::transform(low.begin(), low.end(), low.begin(), lower);
  const sb_keyword_t* end = sb_keyword_table + SB_N_KEYWORDS;
  // lower_bound gives the first row not less than the word, which may be a different keyword or
  // the end of the table. That is why the line after it tests both before taking the token.
  const sb_keyword_t* it = std::lower_bound(
      sb_keyword_table, end, low, [](const sb_keyword_t& row, const std::string& w) {
        return std::string_view(row.keyword) < std::string_view(w);
      });
  if (it != end && it->keyword == std::string_view(low)) return it->token;
  return SB_TOK_UNKNOWN;
}

}  // namespace

// A linear search from the top, since the table is ordered by keyword and not by token. Where two
// spellings share a token the earlier row wins: SB_TOK_CONFIG gives "config", not "configuration".
// A token without a row gives nullptr. The text belongs to the table and must not be freed.
const char* sb_token_keyword(sb_token_t token) {
  for (const sb_keyword_t& row : sb_keyword_table) {
    if (row.token == token) return row.keyword;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// 2. Character stream
// ---------------------------------------------------------------------------------------------

namespace {

// Takes ownership of `data` (through u_malloc_fn). CR LF becomes LF, as a text-mode read
// gives it; a lone CR is kept for the word reader to drop.
err_code_t make_stream(char* data, std::size_t size, sb_stream_t** stream) {
  // The text is compacted in place. `out` cannot overtake `i`, so no unread byte is overwritten.
  // For example "a\r\nb" goes from 4 bytes to "a\nb" with 3.
  std::size_t out = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    data[out++] = data[i];
  }
  auto* s = static_cast<sb_stream_t*>(u_calloc_fn(1, sizeof(sb_stream_t)));
  if (s == nullptr) {
    // The buffer is released on failure too, so a caller hands it over for good and must not free
    // it after this call, whatever the result.
    u_free_fn(data);
    return ERR_NO_MEM;
  }
  s->data = data;
  s->size = out;
  s->pos = 0;
  *stream = s;
  return 0;
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// White space of the formatted-input rules: line ends count.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The returned character has already been taken from the stream. A caller that only wants to look
// at it has to put it back with sb_ungetc.
int skip_blanks(sb_stream_t* s) {
  int c;
  do {
    c = sb_getc(s);
  } while (is_blank(c));
  return c;
}

}  // namespace

// Makes a stream from a copy of the text, so the caller's string may go away afterwards. A null
// text gives an empty stream, whose first read is EOF. The caller ends the stream with
// sb_stream_close.
err_code_t sb_stream_open_text(const char* text, sb_stream_t** stream) {
  if (stream == nullptr) return ERR_INVALID_PARAM;
  *stream = nullptr;
  std::size_t n = text == nullptr ? 0 : std::strlen(text);
  // The extra byte keeps the request above zero for an empty text and holds the terminator, which
  // is not counted in the stream's size.
  auto* data = static_cast<char*>(u_malloc_fn(n + 1));
  if (data == nullptr) return ERR_NO_MEM;
  if (n > 0) std::memcpy(data, text, n);
  data[n] = '\0';
  return make_stream(data, n, stream);
}

// Frees the text first, as its pointer lives in the stream structure. The caller's pointer is then
// cleared, so closing a second time does nothing.
void sb_stream_close(sb_stream_t** stream) {
  if (stream == nullptr || *stream == nullptr) return;
  u_free_fn((*stream)->data);
  u_free_fn(*stream);
  *stream = nullptr;
}

int sb_getc(sb_stream_t* s) {
  if (s == nullptr || s->pos >= s->size) return EOF;
  // The cast keeps bytes from 0x80 up positive. Without it a byte 0xFF could come back as -1 and
  // be taken for EOF.
  return static_cast<unsigned char>(s->data[s->pos++]);
}

// Steps back one place; `c` is not stored, it only tells whether there is something to undo. EOF
// did not advance the position in sb_getc, so stepping back for it would repeat the last real
// character.
void sb_ungetc(sb_stream_t* s, int c) {
  if (s == nullptr || c == EOF || s->pos == 0) return;
  --s->pos;
}

// Consumes the rest of the line with its '\n'. False means the text ended first, even if
// characters were skipped on the way, so the statement loop stops after a last line that has no
// line end.
bool sb_skip_line(sb_stream_t* s) {
  for (;;) {
    int c = sb_getc(s);
    if (c == EOF) return false;
    if (c == '\n') return true;
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Readers
// ---------------------------------------------------------------------------------------------

void sb_free_word(char** word) {
  if (word == nullptr || *word == nullptr) return;
  u_free_fn(*word);
  *word = nullptr;
}

// Returns the next word of the line in storage the caller frees with sb_free_word, or nullptr with
// *err set. Like the other readers it does nothing when *err is already set, so several reads can
// follow each other with one check at the end. The end of the line is reported as ERR_EOL and the
// end of the text as ERR_EOF.
char* sb_get_word(sb_stream_t* s, err_code_t* err) {
  if (err == nullptr || *err != 0) return nullptr;
  int c = skip_blanks(s);
  if (c == EOF) {
    *err = ERR_EOF;
    return nullptr;
  }
  if (c == '\n') {
    // The line end is put back so that the later sb_skip_line finishes this line. If it were
    // consumed here, that skip would swallow the whole next line.
    sb_ungetc(s, c);
    *err = ERR_EOL;
    return nullptr;
  }
  if (c == '#') {
    // The comment stays for the caller's skip to the end of the line.
    sb_ungetc(s, c);
    *err = ERR_EOL;
    return nullptr;
  }

  // The first character and at most SB_WORD_MAX - 1 more from the loop make SB_WORD_MAX
  // characters, which leaves one place for the terminator.
  char word[SB_WORD_MAX + 1];
  int n = 0;
  // These four are words by themselves only where a word starts. The loop below does not stop at
  // them, so "a:b" is one word, while "a : b" is three.
  if (c == ',' || c == ':' || c == '[' || c == ']') {
    word[n++] = static_cast<char>(c);
  } else {
    // The opening quote marks the word as quoted and is not stored. Inside quotes blanks belong to
    // the word.
    const bool quoted = c == '"';
    if (!quoted && c != '\r') word[n++] = static_cast<char>(c);
    // At most 80 characters after the first; a longer word goes on as the next word.
    for (int i = 0; i < SB_WORD_MAX - 1; ++i) {
      c = sb_getc(s);
      if (c == EOF) {
        // An open quote at the end of the text is an error, while a plain word simply ends there
        // and is returned. The same difference holds for a line end below.
        if (quoted) *err = ERR_EOF;
        break;
      }
      // A quote ends a plain word too, and it is consumed in both cases.
      if (c == '"') break;
      if (c == '\n') {
        sb_ungetc(s, c);
        if (quoted) *err = ERR_EOL;
        break;
      }
      // The blank that ends a plain word is consumed, unlike a line end, which is put back for the
      // next reader.
      if (!quoted && is_blank(c)) break;
      if (c == '\r') continue;
      word[n++] = static_cast<char>(c);
    }
  }
  // Reached with an error when a quoted word was cut off by a line end or the end of the text. The
  // partial word is dropped before anything is allocated.
  if (*err != 0) return nullptr;
  word[n] = '\0';
  auto* text = static_cast<char*>(u_malloc_fn(static_cast<std::size_t>(n) + 1));
  if (text == nullptr) {
    *err = ERR_NO_MEM;
    return nullptr;
  }
  std::memcpy(text, word, static_cast<std::size_t>(n) + 1);
  return text;
}

// Reads a word and maps it to its token. The end of the line and of the text become ordinary
// tokens with *err cleared, so a caller can treat them as cases of a switch. An unknown word is
// reported here and gives SB_TOK_UNKNOWN with *err set; other failures give SB_TOK_FAILED.
sb_token_t sb_get_keyword(sb_stream_t* s, err_code_t* err) {
  if (err == nullptr || *err != 0) return SB_TOK_FAILED;
  char* word = sb_get_word(s, err);
  if (*err == ERR_EOF) {
    *err = 0;
    return SB_TOK_EOF;
  }
  if (*err == ERR_EOL) {
    *err = 0;
    return SB_TOK_EOL;
  }
  // With the two end cases handled above, no word means the reader failed for another reason, such
  // as lack of memory. *err keeps that reason.
  if (word == nullptr) return SB_TOK_FAILED;
  sb_token_t token = lookup_keyword(word);
  if (token == SB_TOK_UNKNOWN) {
    sb_read_error("Unrecognized token \"%s\"", word);
    *err = ERR_SB_CALFILE_SYNTAX;
  }
  sb_free_word(&word);
  return token;
}

// Tells what comes next on the line without taking it: blanks are consumed, the deciding character
// is put back. It judges by that one character, so "-x" is classed as a number and it is left to
// the number reader to refuse it.
sb_class_t sb_peek_class(sb_stream_t* s, err_code_t* err) {
  if (err == nullptr || *err != 0) return SB_CLASS_OTHER;
  int c = skip_blanks(s);
  if (c == EOF) return SB_CLASS_END;
  sb_ungetc(s, c);
  // A comment counts as the end, as in sb_get_word, so optional values can be followed by "# ...".
  if (c == '\n' || c == '\r' || c == '#') return SB_CLASS_END;
  if (is_digit(c) || c == '-' || c == '.') return SB_CLASS_NUMBER;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return SB_CLASS_LETTER;
  if (c == '[') return SB_CLASS_BRACKET;
  if (c == ':') return SB_CLASS_COLON;
  return SB_CLASS_OTHER;
}

namespace {

// Skips white space, line ends included, to the start of a number. False at the end of file.
bool skip_to_number(sb_stream_t* s) {
  while (s->pos < s->size && is_space(static_cast<unsigned char>(s->data[s->pos]))) ++s->pos;
  return s->pos < s->size;
}

// Where the number's own characters start: after a '+' that a digit or '.' follows (the
// converters take no '+', and "+-1" is no number).
const char* number_start(const sb_stream_t* s, bool allowPoint) {
  // Reads *p without a bounds check, so it may be called only after skip_to_number has returned
  // true.
  const char* p = s->data + s->pos;
  const char* end = s->data + s->size;
  if (*p == '+' && p + 1 < end && (is_digit(p[1]) || (allowPoint && p[1] == '.'))) ++p;
  // A '+' still here had no digit after it, or no allowed '.'. So "+5" starts at '5', "+.5" is
  // accepted only with allowPoint, and "++5" gives nullptr.
  if (*p == '+') return nullptr;
  return p;
}

// The number's text for a range message when it does not fit the value's type, kept short.
std::string token_text(const char* first, const char* last) {
  // A run of digits in the file can be of any length; the limit leaves room in the message for the
  // range that follows the number.
  constexpr std::size_t kMax = 300;
  return std::string(first, std::min<std::size_t>(static_cast<std::size_t>(last - first), kMax));
}

}  // namespace

// Reads a whole number within [min, max], both ends included. On failure it returns 0 with *err
// set, so 0 alone does not show an error. The reader stops at the first character that is no
// digit: "12.5" gives 12 and leaves ".5" for the next read.
std::int32_t sb_get_int(sb_stream_t* s, err_code_t* err, std::int32_t min, std::int32_t max) {
  if (err == nullptr || *err != 0) return 0;
  if (s == nullptr || !skip_to_number(s)) {
    if (s != nullptr)
      *err = ERR_EOF;
    else
      *err = ERR_INVALID_PARAM;
    return 0;
  }
  const char* end = s->data + s->size;
  const char* first = number_start(s, false);
  // Parsing in 64 bits lets a number such as 3000000000 be read as a value and printed in the
  // range message, instead of failing in the conversion.
  std::int64_t value = 0;
  // Starts out as a failure, so that a null `first` takes the same path as text that is no number.
  // In both cases the position stays at the offending character.
  std::from_chars_result r{first, std::errc::invalid_argument};
  if (first != nullptr) r = std::from_chars(first, end, value);
  if (r.ec == std::errc::invalid_argument) {
    *err = ERR_SB_CALFILE_SYNTAX;
    return 0;
  }
  // The position moves past the number before the range is checked, so a value out of range is
  // consumed as well.
  s->pos = static_cast<std::size_t>(r.ptr - s->data);
  if (r.ec == std::errc::result_out_of_range || value < min || value > max) {
    std::string text =
        r.ec == std::errc::result_out_of_range ? token_text(first, r.ptr) : std::to_string(value);
    sb_read_error("%s out of range [%d,%d]", text.c_str(), min, max);
    *err = ERR_SB_CALFILE_VALUE_RANGE;
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

// Reads a number in an interval whose ends are each open or closed. With min 0 and closedLow
// false, the value 0 is refused and the message shows "(0,". Failures return 0.0 with *err set.
double sb_get_double_ex(sb_stream_t* s, err_code_t* err, double min, double max, bool closedLow,
                        bool closedHigh) {
  if (err == nullptr || *err != 0) return 0.0;
  if (s == nullptr || !skip_to_number(s)) {
    if (s != nullptr)
      *err = ERR_EOF;
    else
      *err = ERR_INVALID_PARAM;
    return 0.0;
  }
  const char* end = s->data + s->size;
  const char* first = number_start(s, true);
  double value = 0.0;
  std::from_chars_result r{first, std::errc::invalid_argument};
  if (first != nullptr) r = std::from_chars(first, end, value, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) {
    *err = ERR_SB_CALFILE_SYNTAX;
    return 0.0;
  }
  s->pos = static_cast<std::size_t>(r.ptr - s->data);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: what the formatted input gives, an infinity or a
    // value next to zero, which the range check then judges.
    std::string text(first, r.ptr);
    // from_chars leaves `value` unchanged when the number does not fit, so it has to be converted
    // again. The text is copied first because strtod needs a terminator. "1e999" becomes infinity,
    // which fails against a finite max.
    value = std::strtod(text.c_str(), nullptr);
  }
  // Both tests ask whether the value is inside, not outside. Every comparison with a NaN is false,
  // so "nan", which from_chars accepts, is refused here.
  const bool lowOk = closedLow ? value >= min : value > min;
  const bool highOk = closedHigh ? value <= max : value < max;
  if (!(lowOk && highOk)) {
    const char* format = closedLow
                             ? (closedHigh ? "%g out of range [%g,%g]" : "%g out of range [%g,%g)")
                             : (closedHigh ? "%g out of range (%g,%g]" : "%g out of range (%g,%g)");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is one of the four literals above, and each takes the same three doubles. A new
    // variant must keep that, because the compiler's check is off for this call.
    sb_read_error(format, value, min, max);
#pragma GCC diagnostic pop
    *err = ERR_SB_CALFILE_VALUE_RANGE;
    return 0.0;
  }
  return value;
}

double sb_get_double(sb_stream_t* s, err_code_t* err, double min, double max) {
  return sb_get_double_ex(s, err, min, max, true, true);
}

// ---------------------------------------------------------------------------------------------
// 4. Reporters
// ---------------------------------------------------------------------------------------------

int sb_err_count = 0;
// This and sb_err_statement point into the copies kept below. They are valid until the next call
// of the matching setter, and null means there is nothing to name in the header.
const char* sb_err_path = nullptr;
const char* sb_err_statement = nullptr;
int sb_write_err_count = 0;

namespace {

// Each part of a reporter's line holds at most 1023 characters.
constexpr std::size_t kPartSize = 1024;

// The texts the headers name are copies, so that no header names a buffer that is gone.
std::string g_err_path;
std::string g_err_statement;
std::string g_write_path;
// Kept apart from the text so that an empty path, printed as "", differs from no path at all.
bool g_write_has_path = false;

// Keeps the copy and the public pointer in step. The pointer is taken again after each assignment
// because the string may have moved its storage.
void set_copy(std::string* store, const char** name, const char* text) {
  if (text == nullptr) {
    store->clear();
    *name = nullptr;
    return;
  }
  *store = text;
  *name = store->c_str();
}

void print_report(const char* start, const char* end, const char* format, va_list args)
    QS_PRINTF(3, 0);

// Header parts and message go out in a single msg_callback call, with one line end added here, so
// formats should not end in one. The parts are passed as arguments, so a '%' in a path is not read
// as a format.
void print_report(const char* start, const char* end, const char* format, va_list args) {
  char message[kPartSize];
  std::vsnprintf(message, sizeof message, format, args);
  msg_callback("%s%s%s\n", start, end, message);
}

}  // namespace

void sb_set_err_path(const char* path) { set_copy(&g_err_path, &sb_err_path, path); }

void sb_set_err_statement(const char* statement) {
  set_copy(&g_err_statement, &sb_err_statement, statement);
}

// Reports one problem and counts it. The first report after sb_readCal has reset the count carries
// the header, later ones are the bare message. The count also decides when read_file gives up and
// whether it accepts the file, so a call here makes a file invalid even if no error code is set.
void sb_read_error(const char* format, ...) {
  char start[kPartSize] = "";
  char end[kPartSize] = "";
  if (sb_err_count++ == 0) {
    std::snprintf(start, sizeof start, "%s", "Error(s) reading system calibration ");
    // A path takes precedence over a statement. sb_readCal clears both, so a name from an earlier
    // call does not show up here.
    if (sb_err_path != nullptr) {
      std::snprintf(end, sizeof end, "file \"%s\":\n", sb_err_path);
    } else if (sb_err_statement != nullptr) {
      std::snprintf(end, sizeof end, "info\n\"%s\":\n", sb_err_statement);
    } else {
      std::snprintf(end, sizeof end, "%s", "info:\n");
    }
  }
  va_list args;
  va_start(args, format);
  print_report(start, end, format, args);
  va_end(args);
}

// Call before writing a file: it resets the count, so the next sb_write_error prints the header
// again, with this path.
void sb_write_error_begin(const char* path) {
  sb_write_err_count = 0;
  g_write_has_path = path != nullptr;
  g_write_path = path != nullptr ? path : "";
}

void sb_write_error(const char* format, ...) {
  char start[kPartSize] = "";
  char end[kPartSize] = "";
  if (sb_write_err_count++ == 0) {
    std::snprintf(start, sizeof start, "%s", "Error writing system calibration file");
    if (g_write_has_path) {
      std::snprintf(end, sizeof end, " \"%s\":\n", g_write_path.c_str());
    } else {
      std::snprintf(end, sizeof end, "%s", ":\n");
    }
  }
  va_list args;
  va_start(args, format);
  print_report(start, end, format, args);
  va_end(args);
}

// ---------------------------------------------------------------------------------------------
// 5. Locating and opening the file
// ---------------------------------------------------------------------------------------------

namespace {

// Reads the whole of an open file into storage from u_malloc_fn.
err_code_t read_all(FILE* f, char** data, std::size_t* size) {
  // The buffer doubles whenever it is full, 4096 to 8192 and so on, so the size need not be known
  // beforehand. The result is not terminated; its length is `size`.
  std::size_t cap = 4096;
  std::size_t n = 0;
  auto* buf = static_cast<char*>(u_malloc_fn(cap));
  if (buf == nullptr) return ERR_NO_MEM;
  for (;;) {
    if (n == cap) {
      // The result goes into a second pointer because a failed reallocation leaves the old block
      // in place, and it still has to be freed.
      auto* bigger = static_cast<char*>(u_realloc_fn(buf, cap * 2));
      if (bigger == nullptr) {
        u_free_fn(buf);
        return ERR_NO_MEM;
      }
      buf = bigger;
      cap *= 2;
    }
    std::size_t got = std::fread(buf + n, 1, cap - n, f);
    n += got;
    if (got == 0) break;
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  // Without it a half-read file would pass as complete.
  if (std::ferror(f)) {
    u_free_fn(buf);
    return ERR_CANT_READ_FILE;
  }
  *data = buf;
  *size = n;
  return 0;
}

}  // namespace

// Finds the file, reads it whole and returns it as a stream, so the file is closed again before
// any statement is read. `pathOut` must have room for SB_PATH_SIZE characters and receives the
// resolved path. A null or empty name selects the default name for `digit`. On failure *stream
// stays null.
err_code_t sb_open_cal_file(const char* name, int digit, char* pathOut, sb_stream_t** stream) {
  if (pathOut == nullptr || stream == nullptr) return ERR_INVALID_PARAM;
  *stream = nullptr;
  if (name == nullptr || name[0] == '\0') name = u_default_cal_name(digit);
  // Set before the search so that a failure names the requested file. Once the path is resolved it
  // replaces this name in the messages.
  sb_set_err_path(name);

  const char* found = nullptr;
  err_code_t err = u_find_file(name, &found);
  if (err != 0) {
    sb_read_error("Cannot access file.");
    return err;
  }
  std::string resolved(found);
  // A path cut to fit the buffer would name another file: refuse it instead.
  if (resolved.size() >= SB_PATH_SIZE) {
    sb_read_error("Cannot access file.");
    return ERR_CANT_READ_FILE;
  }
  std::memcpy(pathOut, resolved.c_str(), resolved.size() + 1);
  sb_set_err_path(pathOut);

  msg_callback("Reading system calibration file: \"%s\"\n", pathOut);
  // Binary mode leaves the bytes as they are; make_stream folds the line ends.
  FILE* f = std::fopen(pathOut, "rbe");
  if (f == nullptr) {
    sb_read_error("Cannot open file for reading.");
    return ERR_CANT_READ_FILE;
  }
  // Reading from a terminal would wait for someone to type, so it is refused before the first
  // read.
  if (isatty(fileno(f))) {
    std::fclose(f);
    msg_callback("sb_readCal attempt from terminal device\n");
    return ERR_CANT_READ_FILE;
  }
  char* data = nullptr;
  std::size_t size = 0;
  err = read_all(f, &data, &size);
  std::fclose(f);
  if (err == ERR_CANT_READ_FILE) {
    sb_read_error("Cannot open file for reading.");
    return err;
  }
  if (err != 0) return err;
  // Ownership of `data` passes on here, even if make_stream fails.
  return make_stream(data, size, stream);
}

// ---------------------------------------------------------------------------------------------
// 6. Statement table and the statement loop
// ---------------------------------------------------------------------------------------------

namespace {

// Every statement module, once. A module adds its set here and nothing else of this file.
constexpr sb_statement_set_t (*kStatementSets[])() = {
    sb_identity_statements,
    sb_reader_statements,
    sb_component_statements,
};

// The statement sets together with a table from token to handler, so that finding a handler is one
// array access. A token without a handler has a null entry.
struct statement_index_t {
  sb_statement_set_t sets[std::size(kStatementSets)];
  sb_statement_fn byToken[SB_TOK_COUNT];
};

const statement_index_t& statement_index() {
  // Built once, on the first call, and constant afterwards. The set functions are called only
  // here, so their rows must stay valid for the rest of the program.
  static const statement_index_t index = [] {
    statement_index_t x{};
    for (std::size_t i = 0; i < std::size(kStatementSets); ++i) {
      x.sets[i] = kStatementSets[i]();
      for (std::size_t r = 0; r < x.sets[i].nRows; ++r) {
        const sb_statement_row_t& row = x.sets[i].rows[r];
        // A token claimed twice keeps its first handler; the tests refuse such a table.
        if (row.token >= 0 && row.token < SB_TOK_COUNT && x.byToken[row.token] == nullptr) {
          x.byToken[row.token] = row.handler;
        }
      }
    }
    return x;
  }();
  return index;
}

// Number of pixel pairs in the record's list, which ends at the first negative x.
int bad_pixel_count(const sys_info_t& s) {
  // The limit comes first in the loop below, so a full list without an end mark gives
  // SYS_MAX_BAD_PIXELS and nothing past the array is read.
  int n = 0;
  while (n < SYS_MAX_BAD_PIXELS && s.cameraBadPixels[n].x >= 0) ++n;
  return n;
}

// Reads the first word of a statement and applies the statement. False when the first word
// is no keyword.
bool read_statement(sb_read_ctx_t* ctx, err_code_t* err) {
  // An empty line, a comment line and the end of the text all give an end token and count as
  // handled, with *err at 0. For SB_TOK_FAILED the reason stays in *err for the caller.
  sb_token_t token = sb_get_keyword(ctx->stream, err);
  switch (token) {
    case SB_TOK_UNKNOWN:
      return false;
    case SB_TOK_EOF:
    case SB_TOK_EOL:
    case SB_TOK_FAILED:
      return true;
    default:
      break;
  }
  if (sb_statement_fn handler = sb_find_statement(token)) {
    handler(ctx, token, err);
  } else {
    // The word is a known keyword, but one that cannot start a statement.
    sb_syntax_error("Unexpected token.", err);
  }
  return true;
}

// Counts messages, not lines. A syntax error prints its own message and then "Error in line", so
// five such lines reach the limit.
constexpr int kMaxMessages = 10;

// Applies one statement, given with a leading '+', to a record that is already filled in. Unlike
// read_file it does not set the defaults first and does not run the finish functions. "+DEFAULTS"
// is matched exactly, letter case included, and only restores the defaults.
err_code_t read_one_statement(sys_info_t* sip, const char* text) {
  if (std::strcmp(text, "+DEFAULTS") == 0) {
    sb_set_defaults(sip);
    return 0;
  }
  sb_read_ctx_t ctx{};
  ctx.sip = sip;
  ctx.singleStatement = true;
  // The text after the '+' is read by the same readers as a file line.
  err_code_t err = sb_stream_open_text(text + 1, &ctx.stream);
  if (err != 0) return err;
  sb_set_err_statement(text);
  // The record may already hold bad pixels, so the count starts from those. A file read starts
  // with the zero from the cleared context.
  ctx.badPixelCount = bad_pixel_count(*sip);
  if (!read_statement(&ctx, &err)) err = ERR_SB_CALFILE_SYNTAX;
  sb_stream_close(&ctx.stream);
  return err;
}

// Reads a whole file into the record: open, store the path, set the defaults, apply the statements
// line by line, then run the finish functions if there was no error. If the file cannot be opened
// it returns before the record is changed.
err_code_t read_file(sys_info_t* sip, const char* name) {
  char path[SB_PATH_SIZE];
  sb_read_ctx_t ctx{};
  ctx.sip = sip;
  err_code_t err = sb_open_cal_file(name, sip->calDigit, path, &ctx.stream);
  if (err != 0) return err;
  err = sys_set_text(&sip->calFilePath, path);
  if (err != 0) {
    sb_stream_close(&ctx.stream);
    return err;
  }
  // Must come before the loop, as the statements then replace the defaults they name. Later it
  // would undo what was read.
  sb_set_defaults(sip);

  int line = 0;
  for (;;) {
    // Cleared for each line, since the readers do nothing while an error is set. One bad line
    // would otherwise block all lines after it.
    err = 0;
    ++line;
    // An unknown first word ends the reading at once, whereas an error inside a known statement
    // lets the loop go on to report more problems.
    if (!read_statement(&ctx, &err)) {
      sb_stream_close(&ctx.stream);
      return ERR_SB_CALFILE_SYNTAX;
    }
    // A handler can end the reading through ctx.stop. Its error code is returned as it is, and the
    // finish functions are skipped.
    if (ctx.stop) break;
    if (err == ERR_EOF) break;
    if (err != 0) sb_read_error("Error in line %d.", line);
    if (sb_err_count >= kMaxMessages) break;
    // Also after a good statement: words after a complete statement are ignored.
    if (!sb_skip_line(ctx.stream)) break;
  }

  if (err == 0 && !ctx.stop) {
    if (sb_err_count > 0) {
      err = ERR_SB_CALFILE_INVALID;
    } else {
      std::size_t n = 0;
      const sb_statement_set_t* sets = sb_statement_sets(&n);
      for (std::size_t i = 0; i < n && err == 0; ++i) {
        // Finish functions run in the order of kStatementSets, and the first error keeps the
        // remaining ones from running.
        if (sets[i].finish != nullptr) err = sets[i].finish(&ctx);
      }
    }
  }
  sb_stream_close(&ctx.stream);
  return err;
}

}  // namespace

// The array is static and must not be freed. `count` may be null if the caller does not need the
// number.
const sb_statement_set_t* sb_statement_sets(std::size_t* count) {
  if (count != nullptr) *count = std::size(kStatementSets);
  return statement_index().sets;
}

// The range check guards the array, which has SB_TOK_COUNT entries. nullptr means that no
// statement starts with this token.
sb_statement_fn sb_find_statement(sb_token_t token) {
  if (token < 0 || token >= SB_TOK_COUNT) return nullptr;
  return statement_index().byToken[token];
}

// For a handler that got a token it cannot use: chooses the message and sets the error. Failed and
// unknown tokens print nothing more and keep an error already set, as sb_get_keyword has reported
// an unknown word itself.
void sb_unexpected(sb_token_t token, err_code_t* err) {
  switch (token) {
    case SB_TOK_FAILED:
    case SB_TOK_UNKNOWN:
      if (*err == 0) *err = ERR_SB_CALFILE_SYNTAX;
      return;
    case SB_TOK_EOL:
      sb_syntax_error("Unexpected end-of-line.", err);
      return;
    case SB_TOK_EOF:
      sb_syntax_error("Unexpected end-of-file.", err);
      return;
    default:
      sb_syntax_error("Unexpected token.", err);
      return;
  }
}

void sb_syntax_error(const char* message, err_code_t* err) {
  // Passed as an argument and not as the format, so a '%' in the message is printed as it stands.
  sb_read_error("%s", message);
  *err = ERR_SB_CALFILE_SYNTAX;
}

// Entry point for both kinds of input. A text starting with '+' is a single statement; anything
// else is a file name, with null or empty meaning the default file. The count and the names for
// the header are reset before the index is checked, so each call starts its own report.
err_code_t sb_readCal(int sysIndex, const char* nameOrStatement) {
  sb_err_count = 0;
  sb_set_err_path(nullptr);
  sb_set_err_statement(nullptr);
  if (sysIndex < 0 || sysIndex >= SYS_MAX_SYSTEMS) return ERR_PARAM_OUT_OF_RANGE;
  sys_info_t* sip = &sysInfo[sysIndex];
  if (nameOrStatement != nullptr && nameOrStatement[0] == '+') {
    return read_one_statement(sip, nameOrStatement);
  }
  return read_file(sip, nameOrStatement);
}
