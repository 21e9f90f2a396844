// Debug dumps: the library's buffers and the analysis records printed one labelled line per
// field to an open stream (through msg_file), with a CRC-32 of buffer contents so that two
// dumps can be compared; and the small hexadecimal and name formatters they use.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/analysis_records.h"
#include "core/buffers.h"
#include "core/window.h"

struct dat_zernike_t;  // datafiles/zernike_file.h

// ---- Record dumps --------------------------------------------------------------------------
// Each prints "NULL\n" for a null record. Pointers print as their low 32 bits.
void u_dump_window(FILE* stream, const wn_window_t* window);
void u_dump_smatrix(FILE* stream, const buf_matrix_t* m);
void u_dump_usmatrix(FILE* stream, const buf_matrix_t* m);
void u_dump_imatrix(FILE* stream, const buf_matrix_t* m);
void u_dump_mask(FILE* stream, const buf_mask_t* m);
void u_dump_blocks(FILE* stream, const buf_blocks_t* b);
void u_dump_acq_settings(FILE* stream, const u_acq_settings_t* s);
void u_dump_unwrap_settings(FILE* stream, const u_unwrap_settings_t* s);
void u_dump_surface_fit(FILE* stream, const u_surface_fit_t* fit);
void u_dump_all_fits(FILE* stream, const u_all_fits_t* fits);
void u_dump_profile_fit(FILE* stream, const u_profile_fit_t* fit);
void u_dump_pv_stats(FILE* stream, const u_pv_stats_t* stats);
void u_dump_zernike(FILE* stream, const dat_zernike_t* zernike);
void u_dump_fiducials(FILE* stream, const u_fiducials_t* fids);

// ---- Array dumps ---------------------------------------------------------------------------
// A vector of float pairs, one pair a line.
void u_dump_pairs(FILE* stream, const buf_vector_t* vector);
// One line per region; returns count.
int u_dump_regions(FILE* stream, const u_region_t* regions, int count);
void u_dump_table30(FILE* stream, const u_table30_t* table);
// Ten bytes a line, in decimal (radix 0), hexadecimal (1), octal (2) or binary (3); returns
// count.
int u_dump_bytes(FILE* stream, const void* data, int count, int radix);

// ---- Formatters ----------------------------------------------------------------------------
// Each returns a text in its own per-thread buffer, overwritten by its next call.
// "0x" and count bytes as hex digits, from data onwards by step (which may be negative);
// "0x*" for more than 48 bytes.
const char* u_hex_bytes(const void* data, int count, int step);
// The bytes of the value, most significant first: 1.0f gives "0x3F800000".
const char* u_hex_float(float value);
const char* u_hex_double(double value);
// "LO (0)", "HI (1)", "SUPER (2)", else "UNKNOWN (code)".
const char* u_phase_res_name(std::int32_t code);
