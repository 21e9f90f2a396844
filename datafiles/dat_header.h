// The interferogram data files' common part: the header record with its twenty "! " lines,
// the software record and the source window, the header and data keyword tables, and the
// header line writer and reader shared by the Zernike and the grid files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/errors.h"
#include "core/window.h"

// What a file's header lines carry, field by field (the header line is named after each).
struct dat_header_t {
  std::int32_t tms;           // TMS: seconds since 1970-01-01 00:00 UTC
  char com[82];               // COM, at most 81 characters; also filled from the title line
  std::int16_t src;           // SRC value 1; 1 when the file has no SRC line
  float lat_scale;            // from the data keyword SSZ
  float wavelength;           // metres, from the data keyword WVL (micrometres there)
  float req_f1, req_f2;       // REQ values 3 and 4
  float mag_f1;               // MAG value 1
  float req_f3;               // REQ value 5
  std::int16_t acq;           // ACQ
  std::int16_t iac;           // IAC
  std::int16_t rmp[3];        // RMP values 1-3
  float mag_f2;               // MAG value 2
  std::int16_t llv_s;         // LLV value 1
  float llv_f1;               // LLV value 2
  std::int32_t mod[2];        // MOD values 1-2
  std::int32_t scf_type;      // SCF value 1: selects the SSZ base
  std::int32_t con_i;         // CON value 1
  std::int16_t con_s1;        // CON value 2
  float con_f;                // CON value 3
  std::int16_t con_s2;        // CON value 4
  std::int16_t sgn;           // SGN
  std::int16_t req_s1, req_s2;  // REQ values 1 and 2
  std::int16_t sys[4];        // SYS values 1-4
  char onm[12];               // ONM, at most 11 characters
  char pnm[40];               // PNM, at most 39 characters
  std::int16_t surface;       // 1 surface map (SUR), 0 wavefront map (WFR)
  std::int16_t pac;           // PAC
  std::int16_t err;           // ERR value 1
  char psn[40];               // PSN: part serial number, at most 39 characters
  float mag_f3;               // MAG value 3
  std::int16_t mag_s;         // MAG value 4
  float llv_f2;               // LLV value 3
  char err_text[28];          // ERR value 2, at most 27 characters
  std::int32_t sys_wide;      // SYS value 3 when above 65535, else 0
};

// The SWI line: the kind of program that wrote the file (0 to 3), its name and version.
struct dat_software_t {
  std::int16_t sw_type;
  char sw_name[30];  // at most 29 characters
  std::int16_t sw_v1, sw_v2, sw_v3;
};

// The source window; the SRC line carries its width and height.
using dat_source_t = wn_window_t;

// Keyword codes: 0 an empty word (a line feed), 1 an unknown word, then the tables' codes.
enum : int {
  DAT_KW_EMPTY = 0,
  DAT_KW_UNKNOWN = 1,
  // header keywords
  DAT_HK_ACQ = 2,
  DAT_HK_COM = 3,
  DAT_HK_CON = 4,
  DAT_HK_ERR = 5,
  DAT_HK_IAC = 6,
  DAT_HK_LLV = 7,
  DAT_HK_MAG = 8,
  DAT_HK_MOD = 9,
  DAT_HK_ONM = 10,
  DAT_HK_PAC = 11,
  DAT_HK_PNM = 12,
  DAT_HK_PSN = 13,
  DAT_HK_REQ = 14,
  DAT_HK_RMP = 15,
  DAT_HK_SGN = 16,
  DAT_HK_SRC = 17,
  DAT_HK_SYS = 18,
  DAT_HK_TMS = 19,
  DAT_HK_SWI = 20,
  DAT_HK_SCF = 21,
  // data-description keywords
  DAT_DK_GRD = 2,
  DAT_DK_ZRN = 3,
  DAT_DK_ZFR = 4,
  DAT_DK_SUR = 5,
  DAT_DK_WFR = 6,
  DAT_DK_WVL = 7,
  DAT_DK_SSZ = 8,
  DAT_DK_NDA = 9,
};

// A word starting with a line feed gives 0; otherwise the word is upper-cased in place and
// looked up (1 when it is not there).
int dat_header_keyword(char* word);
int dat_data_keyword(char* word);

// Writes the twenty header lines; shift is the SCF line's second value. Every write is checked:
// ERR_CANT_WRITE_FILE when one fails.
err_code_t dat_write_header(FILE* stream, const dat_header_t* header,
                            const dat_software_t* software, int shift,
                            const dat_source_t* source);
// Reads header lines from a stream standing just after the magic line, up to the first line
// that does not begin with '!'. shift receives the SCF shift count (-1 without an SCF line);
// line is the running line number, one more for each header line.
err_code_t dat_read_header(FILE* stream, dat_header_t* header, dat_software_t* software,
                           dat_source_t* source, int* shift, int* line);

// The ctime text (with its line feed) of the time stamp, in a buffer the next call replaces.
const char* dat_ctime(const dat_header_t* header);
