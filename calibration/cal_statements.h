// Statements of the calibration file: the state one read keeps for its statements, and the
// table of keyword to handler through which each statement module plugs into the reader.
// Private to calibration/.
#pragma once

#include <cstddef>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"

// What the statements of one read share. The loop zeroes it at the start of a read.
struct sb_read_ctx_t {
  sys_info_t* sip;
  sb_stream_t* stream;
  bool singleStatement;  // one statement given as text: no end-of-file checks
  // Set by a statement together with its code when the read must end at once (a sub-record
  // that could not be created).
  bool stop;

  // Given flags for the end-of-file checks.
  bool versionGiven;
  bool portGiven;
  bool invertDataGiven;
  bool llcTargetGiven;
  bool lightGiven;
  bool pifocGiven;
  int llcRangeCount;
  bool badPixelFileNamed;
  bool wmPortGiven;
  bool wmOpdGiven;
  bool sysGainGiven;
  // Pixel pairs read by Camera Bad and Camera BPixels; in single-statement mode the pairs
  // already in the record.
  int badPixelCount;
};

// Reads the arguments of the statement that `token` began and applies it to ctx->sip; a fault
// is reported and left in *err.
using sb_statement_fn = void (*)(sb_read_ctx_t* ctx, sb_token_t token, err_code_t* err);

struct sb_statement_row_t {
  sb_token_t token;
  sb_statement_fn handler;
};

// One module's statements, and what it checks and completes once a whole file was read
// without a message (null when nothing); the first non-zero result is the read's result.
struct sb_statement_set_t {
  const sb_statement_row_t* rows;
  std::size_t nRows;
  err_code_t (*finish)(sb_read_ctx_t* ctx);
};

// The statement modules. Each defines its function in its own source, returning its own
// array of rows; a new module declares its function here and adds it to kStatementSets in
// cal_syntax.cpp, and that is all it changes outside its own files.
sb_statement_set_t sb_identity_statements();   // cal_identity.cpp
sb_statement_set_t sb_reader_statements();     // cal_reader.cpp
sb_statement_set_t sb_component_statements();  // cal_components.cpp

// Every set the reader uses, in the order their end checks run.
const sb_statement_set_t* sb_statement_sets(std::size_t* count);
// The handler of a keyword token, or null when the token starts no statement.
sb_statement_fn sb_find_statement(sb_token_t token);

// Common messages of the statements.

// For a token read where a keyword of some kind was required and `token` is not one of them:
// "Unexpected end-of-line.", "Unexpected end-of-file." or "Unexpected token." with
// ERR_SB_CALFILE_SYNTAX. A token whose fault was already reported (SB_TOK_FAILED,
// SB_TOK_UNKNOWN) reports nothing more.
void sb_unexpected(sb_token_t token, err_code_t* err);
// Reports `message` and sets ERR_SB_CALFILE_SYNTAX.
void sb_syntax_error(const char* message, err_code_t* err);
