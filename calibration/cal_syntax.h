// Calibration file syntax: the character stream of a calibration file or of one statement
// given as text, the word, keyword and number readers with their messages, the keyword table,
// the reporters of the reader and the writer, and locating and opening the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errors.h"

// ---------------------------------------------------------------------------------------------
// Tokens and the keyword table
// ---------------------------------------------------------------------------------------------

// One token per keyword ("config" and "configuration" share one, as do "vantavg_k0" and
// "vantavgk0"), then the four that no keyword gives.
enum sb_token_t : std::int32_t {
  SB_TOK_COMMA,
  SB_TOK_COLON,
  SB_TOK_LBRACKET,
  SB_TOK_RBRACKET,
  SB_TOK_A311F,
  SB_TOK_A312F,
  SB_TOK_A504K,
  SB_TOK_ABSWAVEMETER,
  SB_TOK_ADC,
  SB_TOK_ADIMEC1000,
  SB_TOK_ADIMEC4050,
  SB_TOK_ADIMEC4150,
  SB_TOK_AF_GAIN,
  SB_TOK_AF_REF_ADC,
  SB_TOK_AF_REF_GAIN,
  SB_TOK_AF_THRESH,
  SB_TOK_ALIGN,
  SB_TOK_ALIGNMODEPCT,
  SB_TOK_AVGCURLIMIT,
  SB_TOK_AXISCOMP_A,
  SB_TOK_AXISCOMP_B,
  SB_TOK_AXISCOMP_P,
  SB_TOK_AXISCOMP_R,
  SB_TOK_AXISCOMP_T,
  SB_TOK_AXISCOMP_X,
  SB_TOK_AXISCOMP_Y,
  SB_TOK_AXISCOMP_Z,
  SB_TOK_BAD,
  SB_TOK_BANDIT,
  SB_TOK_BASLER,
  SB_TOK_BPIX,
  SB_TOK_BPIXELS,
  SB_TOK_BRANT,
  SB_TOK_BRELT,
  SB_TOK_CAMERA,
  SB_TOK_CAMERALINK,
  SB_TOK_CAN,
  SB_TOK_CENTER,
  SB_TOK_CID2220,
  SB_TOK_CID2250,
  SB_TOK_CLOCK,
  SB_TOK_CONFIG,
  SB_TOK_CORONA,
  SB_TOK_CUSTOM,
  SB_TOK_DARK,
  SB_TOK_DEFAULT,
  SB_TOK_DGFLY1024,
  SB_TOK_DGFLY6200,
  SB_TOK_DGFLY640,
  SB_TOK_DIFFDISKFRACTION,
  SB_TOK_DIFFDISKRATE,
  SB_TOK_DIODE,
  SB_TOK_DYNWAVEGEN,
  SB_TOK_E2V7899,
  SB_TOK_EEV1715A,
  SB_TOK_ENCODEDRADIUSSCALE,
  SB_TOK_EURO2216E,
  SB_TOK_FAST,
  SB_TOK_FILE,
  SB_TOK_FIREWIRE,
  SB_TOK_FLASHBUS,
  SB_TOK_FREQ,
  SB_TOK_FWDVOLTAGE,
  SB_TOK_GENESIS,
  SB_TOK_GIGE,
  SB_TOK_HEID,
  SB_TOK_HENE,
  SB_TOK_HESK,
  SB_TOK_HESK_CAN,
  SB_TOK_HOLLINFP,
  SB_TOK_HOLLINLORR,
  SB_TOK_HOLLINPH,
  SB_TOK_HX3100,
  SB_TOK_HX310P,
  SB_TOK_HX310S,
  SB_TOK_HX4100,
  SB_TOK_HX410P,
  SB_TOK_HX410S,
  SB_TOK_IGNOREDUALBRUSHMOTOR,
  SB_TOK_IGNOREFOCUSNDW,
  SB_TOK_IGNORELAPS,
  SB_TOK_IGNOREPZT,
  SB_TOK_IGNOREWAND,
  SB_TOK_IGNOREZOOM,
  SB_TOK_IMPERXVGA,
  SB_TOK_INSTR,
  SB_TOK_INSTRCOMM,
  SB_TOK_INSTRNAME,
  SB_TOK_INTFRADIUSSCALE,
  SB_TOK_INVERTDATA,
  SB_TOK_JDX,
  SB_TOK_JDXCAN,
  SB_TOK_KVT,
  SB_TOK_KVT730,
  SB_TOK_LED,
  SB_TOK_LIGHT,
  SB_TOK_LLC,
  SB_TOK_LORR,
  SB_TOK_LORRCAN,
  SB_TOK_LORRENCZOOMBACKLASH,
  SB_TOK_LORRENCZOOMCALFILE,
  SB_TOK_LORRENCZOOMCONFIG,
  SB_TOK_LORRENCZOOMPROGLIM,
  SB_TOK_LORRENCZOOMSTDMAGS,
  SB_TOK_LORRENCZOOMWANDLIM,
  SB_TOK_LQ240KS,
  SB_TOK_LQ240KS_B,
  SB_TOK_LYND,
  SB_TOK_MACADDRESS,
  SB_TOK_MATROX,
  SB_TOK_METRONICS,
  SB_TOK_MICROLYNX,
  SB_TOK_MOTIONCTRL,
  SB_TOK_NOINTENSAVG,
  SB_TOK_NOMMAG,
  SB_TOK_NONE,
  SB_TOK_NOTNEEDED,
  SB_TOK_OLVEXBR,
  SB_TOK_OLVEXBRICO,
  SB_TOK_OLVEXBRLR,
  SB_TOK_OLVEXBRLRICO,
  SB_TOK_OLVEXDELTA,
  SB_TOK_OLVEXLR,
  SB_TOK_OLVEXLRICO,
  SB_TOK_OLVEXVS,
  SB_TOK_OPTIONS,
  SB_TOK_ORU,
  SB_TOK_P62505,
  SB_TOK_PC2VISION,
  SB_TOK_PENDENTMENU,
  SB_TOK_PERIOD,
  SB_TOK_PIA1000,
  SB_TOK_PIA640,
  SB_TOK_PIDVALS_A,
  SB_TOK_PIDVALS_B,
  SB_TOK_PIDVALS_P,
  SB_TOK_PIDVALS_R,
  SB_TOK_PIDVALS_T,
  SB_TOK_PIDVALS_X,
  SB_TOK_PIDVALS_Y,
  SB_TOK_PIDVALS_Z,
  SB_TOK_PIFOC,
  SB_TOK_PIFOCPOLARITY,
  SB_TOK_PIFOCTYPE,
  SB_TOK_PLL,
  SB_TOK_POSINSTR,
  SB_TOK_PR_GAIN,
  SB_TOK_PR_OFFSET,
  SB_TOK_PR_REF_ADC,
  SB_TOK_PR_REF_GAIN,
  SB_TOK_PR_THRESH,
  SB_TOK_PRELL,
  SB_TOK_PRELL_CAN,
  SB_TOK_PULSAR,
  SB_TOK_PZTID,
  SB_TOK_PZTPWR,
  SB_TOK_QVXKVT730,
  SB_TOK_RADCRVFOCCAL,
  SB_TOK_RADCRVPWRCAL,
  SB_TOK_RAMP,
  SB_TOK_RANGE,
  SB_TOK_REMOTE,
  SB_TOK_RENISHAW_STEPNET,
  SB_TOK_RINGSPOT,
  SB_TOK_SCA640,
  SB_TOK_SCA640G,
  SB_TOK_SCANCAL,
  SB_TOK_SDCCAL,
  SB_TOK_SIM200,
  SB_TOK_SLEEPTIMEOUT,
  SB_TOK_SLOW,
  SB_TOK_SMD4M15,
  SB_TOK_SPECIAL,
  SB_TOK_SPLITX,
  SB_TOK_SPLITY,
  SB_TOK_STEPNET,
  SB_TOK_SU320,
  SB_TOK_SYSMAG,
  SB_TOK_TARGET,
  SB_TOK_TARN,
  SB_TOK_TEMPSENSOR,
  SB_TOK_TKB,
  SB_TOK_TM6705,
  SB_TOK_TM6710,
  SB_TOK_TM6740,
  SB_TOK_TOPLEFT,
  SB_TOK_TOUCHSCREEN,
  SB_TOK_TOVEN,
  SB_TOK_TRANS,
  SB_TOK_TURRET,
  SB_TOK_TYPE,
  SB_TOK_UNIT,
  SB_TOK_USDED2,
  SB_TOK_VANT,
  SB_TOK_VANTAVG_K0,
  SB_TOK_VANTDISPER,
  SB_TOK_VANTDMICENTER,
  SB_TOK_VANTDMISCALE,
  SB_TOK_VANTIMAGEROT,
  SB_TOK_VANTLOG,
  SB_TOK_VANTMATERIALS,
  SB_TOK_VANTSI,
  SB_TOK_VANTSIINVERTDATA,
  SB_TOK_VANTSYS,
  SB_TOK_VANTSYSINITPER,
  SB_TOK_VANTTEMPERATURE,
  SB_TOK_VANTTILTCENTER,
  SB_TOK_VANTZEROGAGEPER,
  SB_TOK_VANTZEROPTPOS,
  SB_TOK_VERSION,
  SB_TOK_VIDICON,
  SB_TOK_WENDRIK,
  SB_TOK_WHITE,
  SB_TOK_WMCOMM,
  SB_TOK_WMMAXBUCKETS,
  SB_TOK_WMMONOPD,
  SB_TOK_WMSYSGAIN,
  SB_TOK_WMTUNERANGE,
  SB_TOK_WMTUNERATE,
  SB_TOK_X64LVDS,
  SB_TOK_XAXISBACKLASH,
  SB_TOK_XC7500,
  SB_TOK_XC7500S,
  SB_TOK_XC77,
  SB_TOK_XC77CE,
  SB_TOK_YAXISBACKLASH,
  SB_TOK_YBLORR,
  SB_TOK_YBLORRCAN,
  SB_TOK_ZAXISBACKLASH,
  SB_TOK_ZAXISCAL,
  SB_TOK_ZCANCLOSEDLOOP,
  SB_TOK_ZEB410,
  SB_TOK_ZENCODER,
  SB_TOK_ZOOM,
  SB_TOK_EOF,      // end of file before the first word
  SB_TOK_EOL,      // end of line (or a comment) before the first word
  SB_TOK_FAILED,   // the statement's code was already set, or the word could not be read
  SB_TOK_UNKNOWN,  // a word that is no keyword
  SB_TOK_COUNT,
};

struct sb_keyword_t {
  const char* keyword;  // lower case
  sb_token_t token;
};

inline constexpr int SB_N_KEYWORDS = 236;
// Sorted by the bytes of the keywords, searched by binary search.
extern const sb_keyword_t sb_keyword_table[SB_N_KEYWORDS];

// The first keyword of the table that gives the token, or null for the four special tokens.
const char* sb_token_keyword(sb_token_t token);

// ---------------------------------------------------------------------------------------------
// The character stream
// ---------------------------------------------------------------------------------------------

// A calibration file, or the text of one statement, held in memory and read one character at
// a time with put-back. CR LF line ends read as LF, as a text-mode file does; a lone CR stays.
struct sb_stream_t {
  char* data;  // through u_malloc_fn
  std::size_t size;
  std::size_t pos;
};

// A stream over a copy of `text` (its end is the end of file). ERR_NO_MEM.
err_code_t sb_stream_open_text(const char* text, sb_stream_t** stream);
// Releases the stream and clears the pointer; nothing when it is null.
void sb_stream_close(sb_stream_t** stream);
// The next character as an unsigned char, or EOF.
int sb_getc(sb_stream_t* stream);
// Puts back the character just read; EOF is never put back.
void sb_ungetc(sb_stream_t* stream, int c);
// Reads up to and including the next line feed; false when the end of file came first.
bool sb_skip_line(sb_stream_t* stream);

// ---------------------------------------------------------------------------------------------
// Readers. Each takes the statement's code and does nothing when it is already set, returning
// its neutral value (0, no word, SB_CLASS_OTHER, SB_TOK_FAILED).
// ---------------------------------------------------------------------------------------------

inline constexpr int SB_WORD_MAX = 81;  // a word's first character and at most 80 more

// What the next character after blanks and tabs says about the next argument.
enum sb_class_t : std::int32_t {
  SB_CLASS_END,      // line feed, carriage return, '#', end of file
  SB_CLASS_NUMBER,   // a digit, '-', '.'
  SB_CLASS_LETTER,   // an alphabetic character
  SB_CLASS_BRACKET,  // '['
  SB_CLASS_COLON,    // ':'
  SB_CLASS_OTHER,
};

// The next word as an owned text (release it with sb_free_word), or null with the code set:
// ERR_EOF, ERR_EOL (line feed or '#'), ERR_NO_MEM.
char* sb_get_word(sb_stream_t* stream, err_code_t* err);
void sb_free_word(char** word);
// The next word as a keyword token. End of line and end of file give their tokens with the
// code left 0; a word that is no keyword is reported and gives SB_TOK_UNKNOWN with
// ERR_SB_CALFILE_SYNTAX.
sb_token_t sb_get_keyword(sb_stream_t* stream, err_code_t* err);
sb_class_t sb_peek_class(sb_stream_t* stream, err_code_t* err);
// A decimal integer in [min, max] after white space (line ends included): ERR_EOF,
// ERR_SB_CALFILE_SYNTAX (no number, no message), ERR_SB_CALFILE_VALUE_RANGE (reported).
// 0 on any failure.
std::int32_t sb_get_int(sb_stream_t* stream, err_code_t* err, std::int32_t min, std::int32_t max);
// A floating-point number in the interval from min to max, each end closed or open as the
// flags say; NaN is in no interval. 0 on any failure.
double sb_get_double_ex(sb_stream_t* stream, err_code_t* err, double min, double max,
                        bool closedLow, bool closedHigh);
double sb_get_double(sb_stream_t* stream, err_code_t* err, double min, double max);

// ---------------------------------------------------------------------------------------------
// Reporters
// ---------------------------------------------------------------------------------------------

// State of the reader's reporter, reset at the start of each sb_readCal.
extern int sb_err_count;              // messages printed since it was last cleared
extern const char* sb_err_path;       // file the header names, or null
extern const char* sb_err_statement;  // statement the header names, or null

// Sets or clears (null) the path or the statement the reader's header names; the texts are
// copied.
void sb_set_err_path(const char* path);
void sb_set_err_statement(const char* statement);

// Prints a message of the reader, preceded by the header when it is the first since
// sb_err_count was cleared.
void sb_read_error(const char* format, ...) QS_PRINTF(1, 2);

// State of the writer's reporter: the writer clears the count and names its file (null for
// none) at the start of each call, so that the header comes before its first error.
extern int sb_write_err_count;
void sb_write_error_begin(const char* path);
void sb_write_error(const char* format, ...) QS_PRINTF(1, 2);

// ---------------------------------------------------------------------------------------------
// The file and the reader
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t SB_PATH_SIZE = 261;  // 260 characters and a NUL

// Finds the calibration file (the default name from the computer name and the digit when
// `name` is null or empty; the current directory, then the configuration directory), copies
// its path into pathOut (SB_PATH_SIZE bytes) and opens it. ERR_CANT_READ_FILE, the resolver's
// code, ERR_NO_MEM.
err_code_t sb_open_cal_file(const char* name, int digit, char* pathOut, sb_stream_t** stream);

// Reads the calibration file `nameOrStatement` (null or empty: the default name) into
// sysInfo[sysIndex], or applies one statement given as a text beginning with "+".
err_code_t sb_readCal(int sysIndex, const char* nameOrStatement);
