// Coordinate-pair tables: the piecewise-linear correction maps an axis can carry (commanded to
// controller position, controller to user position), their lookup and release, and the text
// file a table is kept in, one "x y" pair a line.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "motion/mc_records.h"

inline constexpr int MC_COORD_LINE_MAX = 512;  // longer lines are data errors

// One element of a table (the table is a vector of these, x increasing).
struct mc_coord_pair_t {
  float x;
  float y;
};
static_assert(sizeof(mc_coord_pair_t) == 8);

err_code_t mc_coord_table_lookup(const mc_coord_table_t* table, double x, double* out);
err_code_t mc_free_axis_tables(mc_info_t* mi, int axis);

err_code_t mc_read_coord_file(const char* path, mc_coord_table_t* table);
// Writes every pair, replacing the file as core/file_replace.h says: ERR_CANT_OPEN_FILE when it
// cannot be made or put in place, ERR_CANT_WRITE_FILE for a failed write; either way an old
// file stays as it was.
err_code_t mc_write_coord_file(const char* path, const mc_coord_table_t* table);
