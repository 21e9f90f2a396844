// Analysis records a host exchanges with the library: acquisition and unwrapping settings,
// surface and profile fits, peak-valley statistics, fiducial fits, regions and the 4 x 30
// table. The library only prints them (core/dumps.h); their fields are in dump order.
#pragma once

#include <cstdint>

#include "core/buffers.h"

// Acquisition and light-level settings.
struct u_acq_settings_t {
  std::int32_t mask;
  std::int32_t n_buckets;
  std::int16_t ramp_mux;
  std::uint8_t ramp_cal;
  std::int16_t ramp_gain;
  std::int16_t ramp_gain_dflt;
  std::int16_t sfac_limit;
  double target_intens;
  double target_range;
  std::uint8_t sw_llc;
  std::int32_t light_level;
  std::int32_t min_mod;
  std::int32_t min_mod_count;
  std::int32_t n_sat_skip;
  std::int32_t n_bright_skip;
  std::uint8_t do_avg;
  std::int16_t avg_count;
  std::uint8_t avg_keep_sat;
  std::uint8_t awm_enable;
};

// Phase resolutions, named by u_phase_res_name.
enum : std::int32_t { U_PHASE_RES_LO = 0, U_PHASE_RES_HI = 1, U_PHASE_RES_SUPER = 2 };

// Phase-unwrapping settings.
struct u_unwrap_settings_t {
  std::uint8_t algorithm;
  std::uint8_t type;
  std::int32_t phase_res;
  std::int32_t min_area_pixels;
  std::int32_t max_area_pixels;
  float pre_filter;
  std::int32_t discon_action;
  float discon_filter;
  float noise_thresh;
  std::int32_t order_by_size;
  buf_mask_t ref_mask;
};

// Surface fit types.
enum : std::int32_t {
  U_FIT_PISTON = 0,
  U_FIT_PLANE = 1,
  U_FIT_SPHERE = 2,
  U_FIT_CYLINDER = 3,
};

// One surface fit of the given type about (center_x, center_y).
struct u_surface_fit_t {
  std::int32_t type;
  double offset;
  double x_coef;
  double y_coef;
  double x2y2_coef;
  double xy_coef;
  double x2_coef;
  double y2_coef;
  std::int16_t center_x;
  std::int16_t center_y;
};

// The coefficients of all four surface fits of one map.
struct u_all_fits_t {
  double pst_offset;
  double pln_offset;
  double pln_x_coef;
  double pln_y_coef;
  double sph_offset;
  double sph_x_coef;
  double sph_y_coef;
  double sph_x2y2_coef;
  double cyl_offset;
  double cyl_x_coef;
  double cyl_y_coef;
  double cyl_xy_coef;
  double cyl_x2_coef;
  double cyl_y2_coef;
};

// Profile fit types.
enum : std::int32_t { U_PROFILE_PISTON = 0, U_PROFILE_LINE = 1, U_PROFILE_PARABOLA = 2 };

// A fit along a profile through the points (x0, y0), (x1, y1), (x2, y2) ... (xn, yn).
struct u_profile_fit_t {
  std::int32_t type;
  double offset;
  double x_coef;
  double x2_coef;
  double x3_coef;
  double x4_coef;
  std::int32_t x0;
  std::int32_t y0;
  std::int32_t x1;
  std::int32_t y1;
  std::int32_t x2;
  std::int32_t y2;
  std::int32_t xn;
  std::int32_t yn;
  std::int32_t length;
  std::int32_t npoints;
};

// Peak-valley statistics of a map.
struct u_pv_stats_t {
  std::int32_t pv;
  std::int32_t peak;
  std::int32_t valley;
  double mean;
  std::int16_t peak_x;
  std::int16_t peak_y;
  std::int16_t valley_x;
  std::int16_t valley_y;
  std::int32_t npoints;
};

// A fit of the fiducial marks.
struct u_fiducials_t {
  double a_sin;
  double a_cos;
  double r1;
  double r2;
  double r3;
  double r4;
  double xoff;
  double yoff;
  double pverr;
  double rmserr;
  std::int32_t nfids;
};

// One connected region of a map and its bounding box.
struct u_region_t {
  std::int32_t npoints;
  std::int32_t region;
  std::int16_t dist;
  std::int16_t xmin;
  std::int16_t ymin;
  std::int16_t xmax;
  std::int16_t ymax;
};

// Four columns of 30 values and the value that counts as one.
struct u_table30_t {
  double column[4][30];
  double unity;
};
