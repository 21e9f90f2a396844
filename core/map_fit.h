// Optical phase and map fitting: the phase change on reflection of an absorbing material, and
// two analyses of a pair of 32-bit integer maps over the intersection of their windows (a joint
// histogram, and a linear fit of one map against the other subtracted in place).
#pragma once

#include <cstdint>

#include "core/buffers.h"
#include "core/errors.h"

// Phase change on reflection at normal incidence, in radians, for the complex index n - ik.
double u_reflection_phase_normal(double n, double k);

// Mean of the s and p phase changes on reflection, in degrees, for light arriving from air at
// `angle` degrees on a material of complex index n(1 + i kappa); phase_s and phase_p (each may
// be null) receive the two phases in degrees.
double u_reflection_phase(double n, double kappa, double angle, double* phase_s, double* phase_p);

// Joint histogram of two maps: the column follows the sample of b, the row that of a; each pair
// spreads a weight of 4096 bilinearly over four cells. A range is {span, unused, minimum}.
// Cells no pair reached hold BUF_NO_DATA; samples outside their range are skipped; a cell
// saturates below BUF_NO_DATA. ERR_PARAM_OUT_OF_RANGE for a span of 0 or less or an empty
// histogram, ERR_WINDOWS_DISJOINT when the maps do not meet.
err_code_t u_map_histogram(const buf_matrix_t* a, const std::int32_t range_a[3],
                           const buf_matrix_t* b, const std::int32_t range_b[3],
                           buf_matrix_t* hist);

// Fits a as slope x b + offset by least squares over the pairs where both maps have data and
// subtracts the fit (rounded half away from zero) from a there. ERR_NOT_ENOUGH_DATA, with a
// unchanged, when there are no pairs or b is constant over them; ERR_WINDOWS_DISJOINT when the
// maps do not meet.
err_code_t u_map_fit_subtract(buf_matrix_t* a, const buf_matrix_t* b);
