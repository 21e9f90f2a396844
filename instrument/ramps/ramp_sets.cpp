// Ramp data sets.
//
//   1. Type names and fringes-per-frame tables
//   2. Derived values: offset crossing, distance, direction
//   3. Finding a data set
//   4. The file check and external-profile ramps
//   5. The table builder: the configuration road, the folder road, derived values, slots

#include "instrument/ramps/ramp_sets.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/os_helpers.h"
#include "core/paths.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_cfg.h"
#include "instrument/ramps/ramp_sets_int.h"
#include "instrument/ramps/ramp_slots.h"
#include "instrument/ramps/ramps_int.h"

namespace {

bool is_pmi(std::int32_t type) { return type >= RR_TYPE_PMI && type <= RR_TYPE_PMI_LAST; }
bool is_pifoc_type(std::int32_t type) { return type == RR_TYPE_SWLI || type == RR_TYPE_BTW; }
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// ---- 1. Type names and fringes-per-frame tables ----

const char* const rr_ramp_type_names[RR_N_RAMP_TYPES] = {
    "SWLI", "PMI", "PMI", "PMI", "PMI", "PMI", "?", "?",   "?", "?",
    "?",    "PMI", "PMI", "PMI", "PMI", "PMI", "?", "BTW", "?", "FR",
};

namespace {

const char* type_name(std::int32_t type) {
  return type >= 0 && type < RR_N_RAMP_TYPES ? rr_ramp_type_names[type] : "?";
}

struct FpfCode {
  double fpf;
  int code;
};

// Fringes per frame and the code (and scan type) that stands for it.
constexpr FpfCode kFpfCodes[] = {{0.25, 1}, {0.75, 3},  {1.25, 5}, {1.75, 7},
                                 {2.25, 9}, {2.75, 11}, {5.25, 21}};
constexpr FpfCode kScanTypes[] = {{0.25, 1},  {0.75, 5},  {1.25, 9},
                                  {1.75, 17}, {2.25, 33}, {2.75, 65}};

}  // namespace

err_code_t rr_fpf_to_code(double fpf, int* out) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  for (const FpfCode& c : kFpfCodes) {
    if (std::fabs(fpf - c.fpf) <= 0.001) {
      *out = c.code;
      return NO_ERROR;
    }
  }
  msg_callback("Invalid fringesPerFrame %g\n", fpf);
  return ERR_INTERNAL_QS;
}

err_code_t rr_scan_type_fpf(int scanType, double* out) {
  if (out == nullptr) return ERR_INVALID_PARAM;
  for (const FpfCode& c : kScanTypes) {
    if (c.code == scanType) {
      *out = c.fpf;
      return NO_ERROR;
    }
  }
  msg_callback("Internal error: invalid scanType %d\n", scanType);
  return ERR_INTERNAL_QS;
}

int rr_nominal_value(double x) {
  if (!(x == x)) return 0;
  const double r = std::round(std::clamp(x, static_cast<double>(INT32_MIN), 2147483647.0));
  if (r == 95.0) return 100;
  if (r == 145.0) return 150;
  return static_cast<int>(r);
}

// ---- 2. Derived values: offset crossing, distance, direction ----

err_code_t rr_calc_time_til_offset_crossing(rr_ramp_info_t* ds, double clock_khz) {
  if (ds == nullptr || ds->samples == nullptr) return ERR_NO_RAMP_INFO;
  const rr_ramp_hdr_t& h = ds->hdr;
  if (!is_pifoc_type(h.rampType)) return ERR_INVALID_PARAM;
  if (!positive(clock_khz) || !positive(h.cameraRate)) return ERR_INVALID_PARAM;
  // The crossing is placed between the sample that reaches the offset and the one before it,
  // so a scan that starts before the samples, or reaches the offset at the first sample, has
  // no crossing that can be placed.
  if (h.trigStartAddr < 0) return ERR_CORRUPT_RAMP_FILE;
  const double clock_hz = 1000.0 * clock_khz;
  const double offset = h.offset;
  // Frames triggered up to the trigger point, whole frames counted.
  const double frames = std::ceil(h.trigStartAddr / clock_hz * h.cameraRate);
  const std::uint16_t* s = ds->samples;
  for (std::int64_t i = h.trigStartAddr; i < h.nPoints; ++i) {
    const bool reached = h.scanRising != 0 ? s[i] >= offset : s[i] <= offset;
    if (!reached) continue;
    if (i == 0) return ERR_CORRUPT_RAMP_FILE;
    const double before = s[i - 1];
    const double at = s[i];
    const double fraction = before == at ? 0.0 : (before - offset) / (before - at);
    ds->tCross = (static_cast<double>(i) - 1.0 + fraction) / clock_hz - frames / h.cameraRate;
    return NO_ERROR;
  }
  return ERR_CORRUPT_RAMP_FILE;
}

err_code_t rr_calc_time_til_offset_crossing_pi(rr_ramp_info_t* ds, double clock_khz) {
  if (ds == nullptr) return ERR_NO_RAMP_INFO;
  const rr_ramp_hdr_t& h = ds->hdr;
  if (!is_pifoc_type(h.rampType)) return ERR_INVALID_PARAM;
  if (!positive(clock_khz) || !positive(h.cameraRate)) return ERR_INVALID_PARAM;
  const double t = h.scanLen / 2.0 / (h.rampSlope / 1000.0) / h.cameraRate;
  if (!std::isfinite(t)) return ERR_INVALID_PARAM;
  ds->tCross = t;
  return NO_ERROR;
}

err_code_t rr_calc_offset_distance(const rr_ramp_info_t* ds, double* out) {
  if (ds == nullptr) return ERR_NO_RAMP_INFO;
  if (!is_pifoc_type(ds->hdr.rampType) || out == nullptr) return ERR_INVALID_PARAM;
  *out = ds->tCross * ds->hdr.rampSlope * ds->hdr.cameraRate / 1000.0;
  return NO_ERROR;
}

int rr_ramp_direction(const sys_info_t* si, int rising) {
  int a = -1;
  if (si != nullptr) {
    const SYS_TYPE t = si->sysType;
    if (t == SYS_HX3100 || t == SYS_HX310S || t == SYS_HX4100 || t == SYS_HX410S) a = 1;
    if (si->pifocPolarity == -1) a = -a;
  }
  return (rising != 0 ? a : -a) == 1 ? 1 : 2;
}

// ---- 3. Finding a data set ----

namespace {

int refuse(char* msg, const char* format, ...) QS_PRINTF(2, 3);
int refuse(char* msg, const char* format, ...) {
  if (msg != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg, RR_MATCH_MSG_SIZE, format, args);
    va_end(args);
  }
  return 0;
}

// Header values are floats that stand for decimal values; the allowance keeps a value at the
// tolerance's edge (25.1 against 25) on the side its decimal text puts it.
bool within(double header_value, double wanted, double tolerance) {
  const double allowance = FLT_EPSILON * std::fmax(std::fabs(header_value), std::fabs(wanted));
  return std::fabs(header_value - wanted) <= tolerance + allowance;
}

// A header made for board 0 fits any board; CAN instruments also play BRANT ramps.
bool board_fits(std::int32_t header_board, std::int32_t board) {
  if (header_board == 0) return true;
  return board == BD_CAN ? header_board == BD_BRANT || header_board == BD_CAN
                         : header_board == board;
}

}  // namespace

int rr_ramp_match(const sys_info_t* si, int index, int rampType, int nBuckets, double scanLen,
                  int rampMux, double cameraRate, int grabSkip, char* msg) {
  if (msg != nullptr) msg[0] = '\0';
  if (si == nullptr || !si->sysReady || si->ramps == nullptr) {
    return refuse(msg, "invalid sysInfo");
  }
  if (index < 0 || index >= si->nRamps) return refuse(msg, "invalid rampIndex");
  if (rampType < 0 || rampType > RR_N_RAMP_TYPES) {
    return refuse(msg, "expected rampType = %d is invalid", rampType);
  }
  const rr_ramp_hdr_t& h = si->ramps[index].hdr;
  if (h.rampType < 0 || h.rampType > RR_N_RAMP_TYPES) {
    return refuse(msg, "ramp rampType = %d is invalid", h.rampType);
  }
  // Every PMI variant answers a PMI request.
  const bool same_type = is_pmi(h.rampType) ? rampType == RR_TYPE_PMI : h.rampType == rampType;
  if (!same_type) {
    return refuse(msg, "ramp rampType = %d (%s)  expected %d (%s)", h.rampType,
                  type_name(h.rampType), rampType, type_name(rampType));
  }
  if (nBuckets > 0 && h.nBuckets != nBuckets) {
    return refuse(msg, "ramp nBuckets = %d  expected nBuckets = %d", h.nBuckets, nBuckets);
  }
  if (scanLen > 0.0 && !within(h.scanLen, scanLen, 1.0)) {
    return refuse(msg, "ramp scanLen = %g  expected scanLen = %g", static_cast<double>(h.scanLen),
                  scanLen);
  }
  if (rampMux >= 0 && h.rampMux != rampMux) {
    return refuse(msg, "ramp rampMux = %d  expected rampMux = %d", h.rampMux, rampMux);
  }
  if (cameraRate > 0.0 && !within(h.cameraRate, cameraRate, 0.1)) {
    return refuse(msg, "ramp cameraRate = %g  expected cameraRate = %g",
                  static_cast<double>(h.cameraRate), cameraRate);
  }
  if (grabSkip >= 0 && h.grabSkip != grabSkip) {
    return refuse(msg, "ramp grabSkip = %d  expected grabSkip = %d", h.grabSkip, grabSkip);
  }
  if (!board_fits(h.instrBdType, si->instrBdType)) {
    return refuse(msg, "ramp instrBdType = %d  expected instrBdType = %d", h.instrBdType,
                  static_cast<int>(si->instrBdType));
  }
  return 1;
}

int rr_find_ramp(const sys_info_t* si, int rampType, int nBuckets, double scanLen, int rampMux,
                 double cameraRate, int grabSkip) {
  if (si == nullptr || !si->sysReady || si->ramps == nullptr) return -1;
  for (int i = 0; i < si->nRamps; ++i) {
    if (rr_ramp_match(si, i, rampType, nBuckets, scanLen, rampMux, cameraRate, grabSkip, nullptr) ==
        1) {
      return i;
    }
  }
  return -1;
}

// ---- 4. The file check and external-profile ramps ----

namespace {

// The PIFOC and PZT numbers ramp files are made for (-1: the system has none) and whether a PI
// digital scanner plays the ramps.
struct RampOwners {
  int pifoc;
  int pzt;
  bool pi;
};

RampOwners owners_of(const sys_info_t* si) {
  RampOwners o;
  o.pifoc = si->pifoc != nullptr ? si->pifoc->id : -1;
  o.pzt = si->sysType == SYS_OLVEXBR || si->sysType == SYS_OLVEXBRICO
              ? -1
              : static_cast<int>(si->serialNumber);
  o.pi = sys_has_pi_scanner(si);
  return o;
}

// True for a non-zero odd multiple of 0.25 (0.25, 0.75, 1.25 ...).
bool odd_quarter(double fpf) {
  const double q = fpf / 0.25;
  return std::isfinite(q) && q == std::trunc(q) && std::fmod(std::fabs(q), 2.0) == 1.0;
}

// Applies the fringes-per-frame rule to a header; false when its value cannot be used.
bool settle_fringes_per_frame(rr_ramp_hdr_t* h) {
  const float fpf = h->fringesPerFrame;
  if (is_pmi(h->rampType)) {
    if (h->nBuckets > 13) return true;
    const bool quarter = h->nBuckets == 5 || h->nBuckets == 7;
    const bool eighth = h->nBuckets == 11 || h->nBuckets == 13;
    if (fpf == 0.0f) {
      if (quarter) h->fringesPerFrame = 0.25f;
      if (eighth) h->fringesPerFrame = 0.125f;
      return quarter || eighth;
    }
    return (fpf == 0.25f && quarter) || (fpf == 0.125f && eighth);
  }
  if (fpf != 0.0f) return odd_quarter(fpf);
  // The standard slopes of the sub-Nyquist scans.
  const struct {
    float slope;
    float fpf;
  } standard[] = {{81.0f, 0.25f}, {243.0f, 0.75f}, {405.0f, 1.25f}, {567.0f, 1.75f}};
  for (const auto& s : standard) {
    if (h->rampSlope == s.slope) {
      h->fringesPerFrame = s.fpf;
      return true;
    }
  }
  return false;
}


// A name is cut to what the record holds.
void set_name(rr_ramp_info_t* ds, std::string_view name) {
  const std::size_t n = std::min<std::size_t>(name.size(), RR_NAME_MAX);
  std::memcpy(ds->name, name.data(), n);
  ds->name[n] = '\0';
}

// True for a value an int32 field can take.
bool fits_int32(double v) { return v >= -2147483648.0 && v <= 2147483647.0; }

// The number of a text made of decimal digits only; false for any other text and for a number
// an int cannot hold.
bool decimal(std::string_view text, int* value) {
  if (text.empty()) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

err_code_t rr_check_ramp_file(const sys_info_t* si, const char* name, rr_ramp_info_t* ds) {
  if (si == nullptr || name == nullptr || ds == nullptr) return ERR_INVALID_PARAM;
  rr_ramp_hdr_t& h = ds->hdr;
  if (!board_fits(h.instrBdType, si->instrBdType)) {
    msg_callback("Error: ramp data file %s is not compatible with this instrument\n", name);
    return ERR_WRONG_INSTR_BOARD;
  }
  const bool pmi = is_pmi(h.rampType);
  if (!pmi && !is_pifoc_type(h.rampType)) {
    msg_callback("Error: ramp data file \"%s\" is of unknown type %d\n", name, h.rampType);
    return ERR_CORRUPT_RAMP_FILE;
  }
  // The duration and the crossing time divide by these.
  if (!positive(h.sampleClkFreq) || !positive(h.cameraRate) || h.updateRate >= 65536) {
    msg_callback(
        "Error: ramp data file \"%s\" has an invalid sampleClkFreq, cameraRate or updateRate\n",
        name);
    return ERR_CORRUPT_RAMP_FILE;
  }
  const RampOwners owners = owners_of(si);
  const int owner = pmi ? owners.pzt : owners.pifoc;
  if (owner == -1) {
    msg_callback(pmi ? "Error: ramp data file \"%s\" can only be used with a PZT\n"
                     : "Error: ramp data file \"%s\" can only be used with a PIFOC\n",
                 name);
    return ERR_INVALID_PARAM;
  }
  if (h.pztID != owner) {
    msg_callback(pmi ? "Warning: ramp data file \"%s\" was generated for a different PZT\n"
                     : "Warning: ramp data file \"%s\" was generated for a different PIFOC\n",
                 name);
    msg_callback("Changing ramp S/N from %d to %d\n", h.pztID, owner);
    h.pztID = owner;
  }
  if (!settle_fringes_per_frame(&h)) {
    msg_callback("Error: invalid fringesPerFrame %g in ramp data file \"%s\"\n",
                 static_cast<double>(h.fringesPerFrame), name);
    return ERR_INVALID_PARAM;
  }
  return NO_ERROR;
}

err_code_t rr_make_ext_profile(const sys_info_t* si, const rr_ramp_spec_t* entry,
                               rr_ramp_info_t* ds, std::string* reason) {
  if (si == nullptr || entry == nullptr || ds == nullptr || reason == nullptr) {
    return ERR_INVALID_PARAM;
  }
  // "extprofile<n>.<polar><direction>...": the scanner's ramp n, its polarity letter and 'n'
  // for a falling scan.
  constexpr std::string_view kPrefix = "extprofile";
  const std::string_view name(entry->fileName);
  const std::size_t dot = name.find('.');
  int n = 0;
  if (!name.starts_with(kPrefix) || dot == std::string_view::npos || name.size() - dot < 3 ||
      !decimal(name.substr(kPrefix.size(), dot - kPrefix.size()), &n) || n < 1) {
    *reason = rr_format_text("Invalid external profile ramp name %s", entry->fileName);
    return ERR_INVALID_PARAM;
  }
  const int slots = rr_get_max_num_instr_ramps(si);
  if (n > slots) {
    *reason = rr_format_text("External profile ramp index %d is greater than maximum %d", n, slots);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  const double buckets = std::ceil(entry->scanLen * 1000.0 / entry->rampSlope);
  const double points = std::trunc(buckets / entry->cameraRate * 5000.0);
  if (!fits_int32(buckets) || !fits_int32(points)) {
    *reason =
        rr_format_text("Invalid scanLen or rampSlope for external profile ramp %s", entry->fileName);
    return ERR_INVALID_PARAM;
  }

  *ds = rr_ramp_info_t{};
  rr_ramp_hdr_t& h = ds->hdr;
  h.rampType = entry->rampType;
  h.sampleClkFreq = 5.0f;
  h.cameraRate = entry->cameraRate;
  h.grabSkip = entry->grabSkip;
  h.rampSlope = entry->rampSlope;
  h.scanLen = entry->scanLen;
  h.scanCal = entry->scanCal;
  h.fringesPerFrame = entry->fringesPerFrame;
  h.objMag = entry->objMag;
  h.offset = 0x8000;
  h.polar = static_cast<unsigned char>(name[dot + 1]);
  h.scanRising = name[dot + 2] == 'n' ? 0 : 1;
  h.instrBdType = si->instrBdType;
  h.nBuckets = static_cast<std::int32_t>(buckets);
  h.nPoints = static_cast<std::int32_t>(points);
  h.rampID = n;
  ds->slot = static_cast<std::uint8_t>(n);
  ds->hide = entry->hide;
  set_name(ds, name);
  return NO_ERROR;
}

void rr_free_ramp_table(sys_info_t* si) {
  if (si == nullptr) return;
  if (si->ramps != nullptr) {
    for (int i = 0; i < si->nRamps; ++i) u_free_fn(si->ramps[i].samples);
    u_free_fn(si->ramps);
    // On wave-monitor systems the wave-monitor table is the system's table.
    if (si->wmRamps == si->ramps) {
      si->wmRamps = nullptr;
      si->nWmRamps = 0;
    }
  }
  si->ramps = nullptr;
  si->nRamps = 0;
  si->nPmiRamps = 0;
}

// ---- 5. The table builder ----

namespace {

constexpr char kKeepEnv[] = "KEEP_RAMPS_LOADED_IN_INSTR";
std::atomic<rr_cfg_reader_fn> cfg_reader_double{nullptr};
constexpr int kJwSlots = 12;  // slots synchronised on every JW board, 4-slot boards too

// The table while it is built: RR_MAX_RAMPS zeroed data sets from the allocator hooks (too
// large for the stack), the first `count` of them accepted. Owns the samples of every entry.
class WorkTable {
 public:
  WorkTable()
      : sets_(static_cast<rr_ramp_info_t*>(u_calloc_fn(RR_MAX_RAMPS, sizeof(rr_ramp_info_t)))) {}
  ~WorkTable() {
    if (sets_ == nullptr) return;
    for (int i = 0; i < RR_MAX_RAMPS; ++i) u_free_fn(sets_[i].samples);
    u_free_fn(sets_);
  }
  WorkTable(const WorkTable&) = delete;
  WorkTable& operator=(const WorkTable&) = delete;

  bool ok() const { return sets_ != nullptr; }
  bool full() const { return count_ == RR_MAX_RAMPS; }
  int count() const { return count_; }
  rr_ramp_info_t& operator[](int i) { return sets_[i]; }
  rr_ramp_info_t* begin() { return sets_; }
  rr_ramp_info_t* end() { return sets_ + count_; }

  // The entry the next data set is read into.
  rr_ramp_info_t& next() { return sets_[count_]; }
  void accept() { ++count_; }
  // Empties the next entry after a rejection.
  void reject() {
    u_free_fn(sets_[count_].samples);
    sets_[count_] = rr_ramp_info_t{};
  }
  // The samples now belong to the system's table.
  void hand_over() {
    for (int i = 0; i < count_; ++i) sets_[i].samples = nullptr;
  }

 private:
  rr_ramp_info_t* sets_;
  int count_ = 0;
};

std::string in_folder(const char* dir, std::string_view name) {
  std::string path = std::string(dir) + "/" + std::string(name);
  // Names from files may use the other separator.
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The configuration road: one data set for each usable entry, in the file's order. Counts the
// derived ones.
err_code_t read_from_config(sys_info_t* si, const char* dir, const std::string& cfg_path,
                            const RampOwners& owners, WorkTable* table, int* derived) {
  msg_callback("Reading ramp config file \"%s\"\n", cfg_path.c_str());
  rr_ramp_spec_t* specs = nullptr;
  int count = 0;
  const rr_cfg_reader_fn reader = cfg_reader_double.load();
  err_code_t err =
      (reader != nullptr ? reader : rr_read_ramp_cfg)(cfg_path.c_str(), &specs, &count);
  if (err != NO_ERROR) return err;
  std::unique_ptr<rr_ramp_spec_t, u_free_fn_t> keep(specs, u_free_fn);
  if (specs == nullptr || count < 1) return ERR_NO_RAMP_INFO;

  int base = -1;  // the data set a "+" entry derives from: the last one loaded, none at first
  for (int k = 1; k <= count; ++k) {
    const rr_ramp_spec_t& e = specs[k - 1];
    if (table->full()) {
      msg_callback("Ramp config warning: too many ramp config entries, ignoring entries %d to %d\n",
                   k, count);
      break;
    }
    if (e.rampType != RR_TYPE_SWLI && e.rampType != RR_TYPE_PMI && e.rampType != RR_TYPE_BTW) {
      msg_callback("Ramp config error: ramp %d is of unknown type %d\n", k, e.rampType);
      continue;
    }
    const bool pmi = e.rampType == RR_TYPE_PMI;
    if (pmi && owners.pzt == -1) {
      msg_callback("Ramp config error: ramp %d can only be used with a PZT\n", k);
      continue;
    }
    if (!pmi && owners.pifoc == -1) {
      msg_callback("Ramp config error: ramp %d can only be used with a PIFOC\n", k);
      continue;
    }

    rr_ramp_info_t& ds = table->next();
    const std::string_view name(e.fileName);
    bool accepted = false;
    bool external = false;
    bool loaded = false;  // from a file or the scanner: a base for the "+" entries after it
    if (name.find("extprofile") != std::string_view::npos) {
      if (!owners.pi) {
        msg_callback("Ramp config error: ramp %d \"%s\" is invalid for this instrument\n", k,
                     e.fileName);
      } else {
        std::string reason;
        if (rr_make_ext_profile(si, &e, &ds, &reason) == NO_ERROR) {
          msg_callback("Loaded ramp file \"%s\"\n", e.fileName);
          accepted = true;
          external = true;
          loaded = true;
        } else {
          msg_callback("Ramp config error: ramp %d: %s\n", k, reason.c_str());
        }
      }
    } else if (name.starts_with('+')) {
      if (base < 0) {
        msg_callback("Ramp config error: no loaded ramp data from which to derive config ramp %d\n",
                     k);
      } else if (rr_derive_ramp(&(*table)[base], &ds, &e) == NO_ERROR) {
        set_name(&ds, "+" + std::string((*table)[base].name));
        ++*derived;
        accepted = true;
      } else {
        msg_callback("Ramp config error: cannot derive config ramp %d from ramp data file \"%s\"\n",
                     k, (*table)[base].name);
      }
    } else {
      // A final '*' stands for the number of the PZT or PIFOC the file was made for.
      std::string file(name);
      if (!file.empty() && file.back() == '*') {
        file.pop_back();
        file += std::to_string(pmi ? owners.pzt : owners.pifoc);
      }
      base = -1;
      err = rr_read_ramp_file(in_folder(dir, file).c_str(), &ds.hdr, &ds.samples);
      if (err != NO_ERROR) {
        msg_callback("Ramp config error reading ramp data file \"%s\": %s\n", file.c_str(),
                     err_name(err));
      } else if (rr_check_ramp_file(si, file.c_str(), &ds) == NO_ERROR) {
        if (rr_check_ramp_cfg(&e, &ds) != NO_ERROR) {
          msg_callback("Ramp config error: values not consistent with ramp data file \"%s\"\n",
                       file.c_str());
        } else {
          set_name(&ds, name);
          msg_callback("Loaded ramp file \"%s\"\n", file.c_str());
          accepted = true;
          loaded = true;
        }
      }
    }
    if (!accepted) {
      table->reject();
      continue;
    }
    // An external profile is the scanner's ramp of its own number.
    if (!external) ds.hdr.rampID = table->count() + 1;
    ds.hide = e.hide;
    if (loaded) base = table->count();
    table->accept();
  }
  si->rampsFromConfig = 1;
  return NO_ERROR;
}

// A file of the folder is a ramp for this system when its extension is a polarity letter and
// the number of the system's PIFOC or PZT ("d10s81c25.b12345").
bool ramp_file_for(std::string_view name, const RampOwners& owners) {
  if (name.empty() || name.front() == '.') return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot < 3) return false;
  int number = 0;
  if (!decimal(name.substr(dot + 2), &number)) return false;
  return number == owners.pifoc || number == owners.pzt;
}

// The folder road: every ramp data file of the folder made for this system, in listing order.
void read_from_folder(sys_info_t* si, const char* dir, const RampOwners& owners, WorkTable* table) {
  std::vector<std::string> names;
  u_dir_t* listing = u_opendir(dir);
  msg_callback("Checking all files in ramp directory\n");
  if (listing != nullptr) {
    // "." and "..".
    u_readdir(listing);
    u_readdir(listing);
    while (u_dirent_t* entry = u_readdir(listing)) {
      if (names.size() == RR_MAX_RAMPS) {
        msg_callback("Warning: too many ramp files (limit is %d), some files ignored\n",
                     RR_MAX_RAMPS);
        break;
      }
      if (ramp_file_for(entry->d_name, owners)) names.emplace_back(entry->d_name);
    }
    u_closedir(listing);
  }
  for (const std::string& name : names) {
    rr_ramp_info_t& ds = table->next();
    err_code_t err = rr_read_ramp_file(in_folder(dir, name).c_str(), &ds.hdr, &ds.samples);
    if (err != NO_ERROR) {
      msg_callback("Error reading ramp data file \"%s\": %s\n", name.c_str(), err_name(err));
      table->reject();
      continue;
    }
    if (rr_check_ramp_file(si, name.c_str(), &ds) != NO_ERROR) {
      table->reject();
      continue;
    }
    set_name(&ds, name);
    msg_callback("Loaded ramp file \"%s\"\n", name.c_str());
    ds.hdr.rampID = table->count() + 1;
    table->accept();
  }
}

// Rounded, at least 1 and at most what the field holds.
std::int32_t duration_ms(double ms) {
  if (!(ms >= 1.0)) return 1;
  if (ms >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(std::round(ms));
}

// Duration, gain, sort key, crossing time and distance of one data set.
err_code_t derive_values(const sys_info_t* si, const RampOwners& owners, rr_ramp_info_t* ds) {
  rr_ramp_hdr_t& h = ds->hdr;
  // A PI scanner's slot is its ramp number, set while building.
  if (!owners.pi) ds->slot = RR_SLOT_NONE;
  double ms = h.nPoints / static_cast<double>(h.sampleClkFreq);
  if (h.instrBdType == BD_LORR || h.instrBdType == BD_HESK) ms *= h.updateRate + 1.0;
  ds->durationMs = duration_ms(ms);

  if (is_pmi(h.rampType)) {
    ds->gain = h.rampGainDflt >= 1 && h.rampGainDflt <= 4095 ? h.rampGainDflt : 2048;
    ds->sortKey = h.nBuckets / 100.0;
    return NO_ERROR;
  }
  if (!is_pifoc_type(h.rampType)) return NO_ERROR;
  // VANT boards play a ramp at half the scale of its file.
  const double twice = si->instrBdType == BD_VANT ? 2.0 : 1.0;
  const double scan = h.scanLen * twice;
  const double slope = h.rampSlope * twice;
  ds->sortKey = h.rampType == RR_TYPE_BTW ? scan : scan - 64.0 * slope / 1000.0;

  err_code_t err = NO_ERROR;
  if (si->instrBdType == BD_CAN && owners.pi) {
    err = rr_calc_time_til_offset_crossing_pi(ds, h.sampleClkFreq);
  } else if (si->instrBdType == BD_CAN) {
    err = rr_calc_time_til_offset_crossing(ds, h.sampleClkFreq);
  } else {
    // The board's sample timer counts up from the update rate to 65536 at 4 MHz.
    const double ticks = 65536.0 - h.updateRate;
    err = rr_calc_time_til_offset_crossing(ds, ticks > 0.0 ? 4000.0 / ticks : 0.0);
  }
  if (err != NO_ERROR) {
    msg_callback("rr_calc_time_til_offset_crossing failed: %s\n", err_name(err));
    return err;
  }
  ds->direction = rr_ramp_direction(si, h.scanRising);
  double distance = 0.0;
  rr_calc_offset_distance(ds, &distance);
  ds->offsetDist = ds->direction == 2 ? -distance : distance;
  return NO_ERROR;
}

// Orders by sort key; equal keys keep the listing's order. A key that is not a number goes
// last, so the order stays a strict weak order.
bool sorts_before(const rr_ramp_info_t& a, const rr_ramp_info_t& b) {
  if (std::isnan(a.sortKey)) return false;
  if (std::isnan(b.sortKey)) return true;
  return a.sortKey < b.sortKey;
}

bool held_by_a_data_set(const sys_info_t* si, std::uint8_t id) {
  for (int i = 0; i < si->nRamps; ++i) {
    if (si->ramps[i].hdr.rampID == id) return true;
  }
  return false;
}

// Brings the board's slots in line with the stored table.
err_code_t sync_slots(sys_info_t* si, const RampOwners& owners, bool keep) {
  if (si->instrBdType == BD_CAN) {
    if (!owners.pi) {
      for (int i = 0; i < si->nRamps; ++i) si->ramps[i].slot = RR_SLOT_NONE;
    }
    return NO_ERROR;
  }
  if (si->instrBdType == BD_TARN) return NO_ERROR;
  if (!keep) {
    for (int slot = 0; slot < kJwSlots; ++slot) {
      err_code_t err = rr_ramp_delete(si, slot);
      if (err != NO_ERROR) {
        msg_callback("rr_ramp_delete failed: %s\n", err_name(err));
        return err;
      }
    }
    return NO_ERROR;
  }
  // Keep what the board holds of this table; a ramp of no data set only takes a slot.
  std::uint8_t list[JW_RAMP_SLOT_LIST_SIZE];
  err_code_t err = jw_ramp_request(si, list);
  if (err != NO_ERROR) {
    msg_callback("jw_ramp_request failed: %s\n", err_name(err));
    return err;
  }
  std::copy_n(list, kJwSlots, si->slotRampId);
  for (int slot = 0; slot < kJwSlots; ++slot) {
    const std::uint8_t id = si->slotRampId[slot];
    if (id == SYS_SLOT_FREE || held_by_a_data_set(si, id)) continue;
    err = rr_ramp_delete(si, slot);
    if (err != NO_ERROR) {
      msg_callback("rr_ramp_delete failed: %s\n", err_name(err));
      return err;
    }
    si->slotRampId[slot] = SYS_SLOT_FREE;
  }
  for (int i = 0; i < si->nRamps; ++i) {
    rr_ramp_info_t& ds = si->ramps[i];
    for (int slot = 0; slot < kJwSlots; ++slot) {
      if (si->slotRampId[slot] != ds.hdr.rampID) continue;
      ds.slot = static_cast<std::uint8_t>(slot);
      msg_callback("Ramp ID %d already loaded in instr\n", ds.hdr.rampID);
      break;
    }
  }
  return NO_ERROR;
}

err_code_t build_ramp_info(sys_info_t* si) {
  if (si == nullptr || !si->sysReady) return ERR_SYS_INFO_NOT_AVAIL;
  const SYS_TYPE t = si->sysType;
  if (si->pifoc == nullptr && (t == SYS_OLVEXBR || t == SYS_OLVEXBRLR || t == SYS_OLVEXBRICO ||
                               t == SYS_OLVEXBRLRICO || t == SYS_OLVEXDELTA || t == SYS_HX3100 ||
                               t == SYS_HX310S || t == SYS_HX4100 || t == SYS_HX410S)) {
    return ERR_WRONG_SYSTEM_TYPE;
  }
  const RampOwners owners = owners_of(si);

  rr_free_ramp_table(si);
  si->rampsFromConfig = 0;
  std::fill(std::begin(si->slotRampId), std::end(si->slotRampId), SYS_SLOT_FREE);
  const bool keep = std::getenv(kKeepEnv) != nullptr;
  if (keep) msg_callback("Found env var %s\n", kKeepEnv);

  const char* dir = u_ramps_dir();
  if (dir == nullptr) return ERR_NO_RAMP_INFO;
  msg_callback("Ramp directory: %s\n", dir);
  std::string cfg_path;
  if (si->rampConfigName != nullptr && si->rampConfigName[0] != '\0') {
    cfg_path = in_folder(dir, si->rampConfigName);
    if (!u_file_exists(cfg_path.c_str())) {
      msg_callback("Cannot access ramp config file \"%s\"\n", cfg_path.c_str());
      cfg_path.clear();
    }
  }

  WorkTable table;
  if (!table.ok()) return ERR_NO_MEM;
  int derived = 0;
  if (!cfg_path.empty()) {
    err_code_t err = read_from_config(si, dir, cfg_path, owners, &table, &derived);
    if (err != NO_ERROR) return err;
  } else {
    read_from_folder(si, dir, owners, &table);
  }
  if (table.count() == 0) {
    msg_callback("No usable ramp data\n");
    return ERR_NO_RAMP_INFO;
  }
  for (rr_ramp_info_t& ds : table) {
    err_code_t err = derive_values(si, owners, &ds);
    if (err != NO_ERROR) return err;
  }
  // The configuration's order is the user's; the folder's is put in order of the sort key.
  if (cfg_path.empty()) std::stable_sort(table.begin(), table.end(), sorts_before);

  const std::size_t bytes = static_cast<std::size_t>(table.count()) * sizeof(rr_ramp_info_t);
  auto* ramps = static_cast<rr_ramp_info_t*>(u_malloc_fn(bytes));
  if (ramps == nullptr) return ERR_NO_MEM;
  std::memcpy(ramps, table.begin(), bytes);
  table.hand_over();
  int swli = 0;
  int btw = 0;
  int pmi = 0;
  for (const rr_ramp_info_t& ds : table) {
    swli += ds.hdr.rampType == RR_TYPE_SWLI;
    btw += ds.hdr.rampType == RR_TYPE_BTW;
    pmi += is_pmi(ds.hdr.rampType);
  }
  si->ramps = ramps;
  si->nRamps = table.count();
  si->nPmiRamps = pmi;
  msg_callback("Ramp data sets:\n");
  msg_callback("  %3d Total\n", table.count());
  msg_callback("  %3d Loaded\n", table.count() - derived);
  msg_callback("  %3d Derived\n", derived);
  msg_callback("  %3d SWLI\n", swli);
  msg_callback("  %3d BTW\n", btw);
  msg_callback("  %3d PMI\n", pmi);

  return sync_slots(si, owners, keep);
}

}  // namespace

void rr_set_cfg_reader_for_test(rr_cfg_reader_fn reader) { cfg_reader_double.store(reader); }

err_code_t rr_get_ramp_info(sys_info_t* si) {
  err_code_t err = build_ramp_info(si);
  if (err != NO_ERROR) msg_callback("rr_get_ramp_info: %s\n", err_name(err));
  return err;
}
