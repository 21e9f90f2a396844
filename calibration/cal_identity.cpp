// Identity statements of the calibration file: the system statement (a system-type keyword
// with build date and serial number), Version, Unit and InstrName.

#include <iterator>

#include "calibration/cal_statements.h"
#include "calibration/sys_info.h"

namespace {

// The value a keyword token selects in an enumeration, or false when it selects none there.
bool token_value(const sys_enum_table_t& table, sb_token_t token, std::int32_t* value) {
  const char* keyword = sb_token_keyword(token);
  // A token without a keyword yields null, and testing that first keeps null out of the table
  // lookup.
  return keyword != nullptr && sys_enum_lookup(table, keyword, value);
}

// <yy> int 0..99, <ww> int 1..52, <serial> int 100..999999 [R]
void system_statement(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  std::int32_t type = 0;
  // The statement's own token names the system type, so nothing is read from the line until the
  // token is found in the table. A token that is not found leaves the record untouched.
  if (!token_value(sys_type_table, token, &type)) {
    sb_unexpected(token, err);
    return;
  }
  // The type is stored before the numbers are read, so a bad date or serial number leaves the new
  // type beside the previous date and serial.
  sip->sysType = static_cast<SYS_TYPE>(type);
  std::int32_t yy = sb_get_int(ctx->stream, err, 0, 99);
  std::int32_t ww = sb_get_int(ctx->stream, err, 1, 52);
  std::int32_t serial = sb_get_int(ctx->stream, err, 100, 999999);
  // One check covers all three reads, so date and serial number change together or not at all.
  if (*err != 0) return;
  // Year and week share one decimal number: yy 23 and ww 7 give 2307. The largest, 9952, still
  // fits 16 bits.
  sip->buildDate = static_cast<std::int16_t>(yy * 100 + ww);
  sip->serialNumber = static_cast<std::uint32_t>(serial);
  // The suffix belongs to this serial number: one left from an earlier statement or file
  // would be written back to a file that never had it.
  sip->serialR = 0;

  // Date and serial number are already stored here, so a bad suffix fails the statement but does
  // not undo them.
  switch (sb_peek_class(ctx->stream, err)) {
    case SB_CLASS_END:
      return;
    case SB_CLASS_LETTER: {
      char* word = sb_get_word(ctx->stream, err);
      if (word != nullptr) {
        // The match is exact: "r" or "R2" is refused.
        if (std::string_view(word) == "R") {
          sip->serialR = 1;
        } else {
          sb_syntax_error("Unrecognized string.", err);
        }
      }
      sb_free_word(&word);
      return;
    }
    default:
      sb_syntax_error("Expected non-numeric string.", err);
      return;
  }
}

// Version <frame grabber> <n> int 0..99999 <board>
void version_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  sys_info_t* sip = ctx->sip;
  std::int32_t value = 0;
  sb_token_t fg = sb_get_keyword(ctx->stream, err);
  // The error is tested first, so a token from a failed read is not looked up.
  if (*err != 0 || !token_value(fg_type_table, fg, &value)) {
    sb_unexpected(fg, err);
    return;
  }
  sip->fgType = static_cast<FG_TYPE>(value);
  std::int32_t version = sb_get_int(ctx->stream, err, 0, 99999);
  if (*err != 0) return;
  sip->calVersion = version;
  sb_token_t board = sb_get_keyword(ctx->stream, err);
  if (*err != 0 || !token_value(instr_bd_type_table, board, &value)) {
    sb_unexpected(board, err);
    return;
  }
  // Camera Type, Camera Config and Light choose their behaviour by this board, so Version has to
  // precede them in the file.
  sip->instrBdType = static_cast<INSTR_BD_TYPE>(value);
  // Set only once all three parts are accepted; sb_check_cal_complete refuses a file in which this
  // never happened.
  ctx->versionGiven = true;
}

// Unit <n> int 0..7
void unit_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  std::int32_t unit = sb_get_int(ctx->stream, err, 0, 7);
  // A failed read keeps the previous unit.
  if (*err == 0) ctx->sip->unit = static_cast<std::uint8_t>(unit);
}

// InstrName <name>
void instr_name_statement(sb_read_ctx_t* ctx, sb_token_t, err_code_t* err) {
  char* name = sb_get_word(ctx->stream, err);
  if (name != nullptr) {
    err_code_t e = sys_set_text(&ctx->sip->instrName, name);
    // Copied only on failure, so a successful store cannot clear an error already reported by the
    // read.
    if (e != 0) *err = e;
  }
  sb_free_word(&name);
}

// A further system type needs both a row here and an entry in sys_type_table; with the row alone,
// system_statement reports its token as unexpected.
constexpr sb_statement_row_t kRows[] = {
    {SB_TOK_LORR, system_statement},         {SB_TOK_OLVEXBR, system_statement},
    {SB_TOK_OLVEXLR, system_statement},      {SB_TOK_OLVEXBRLR, system_statement},
    {SB_TOK_HOLLINLORR, system_statement},   {SB_TOK_OLVEXVS, system_statement},
    {SB_TOK_OLVEXBRICO, system_statement},   {SB_TOK_OLVEXLRICO, system_statement},
    {SB_TOK_OLVEXBRLRICO, system_statement}, {SB_TOK_TARN, system_statement},
    {SB_TOK_LYND, system_statement},         {SB_TOK_HESK, system_statement},
    {SB_TOK_VANT, system_statement},         {SB_TOK_WENDRIK, system_statement},
    {SB_TOK_JDX, system_statement},          {SB_TOK_PRELL, system_statement},
    {SB_TOK_VANTSI, system_statement},       {SB_TOK_OLVEXDELTA, system_statement},
    {SB_TOK_ZEB410, system_statement},       {SB_TOK_ORU, system_statement},
    {SB_TOK_HX3100, system_statement},       {SB_TOK_LORRCAN, system_statement},
    {SB_TOK_HOLLINFP, system_statement},     {SB_TOK_HOLLINPH, system_statement},
    {SB_TOK_JDXCAN, system_statement},       {SB_TOK_YBLORR, system_statement},
    {SB_TOK_HX310S, system_statement},       {SB_TOK_HX310P, system_statement},
    {SB_TOK_PRELL_CAN, system_statement},    {SB_TOK_HX4100, system_statement},
    {SB_TOK_YBLORRCAN, system_statement},    {SB_TOK_HESK_CAN, system_statement},
    {SB_TOK_HX410S, system_statement},       {SB_TOK_HX410P, system_statement},
    {SB_TOK_SPECIAL, system_statement},      {SB_TOK_VERSION, version_statement},
    {SB_TOK_UNIT, unit_statement},           {SB_TOK_INSTRNAME, instr_name_statement},
};

}  // namespace

// The null means this set has no end-of-file step; sb_reader_statements passes finish_file in that
// place.
sb_statement_set_t sb_identity_statements() { return {kRows, std::size(kRows), nullptr}; }
