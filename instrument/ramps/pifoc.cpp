// PIFOC support. Divisions, in this order:
//   1. Process-wide settings and state, file names, the log line pieces
//   2. Levels and settling
//   3. The time-on model
//   4. The info file
//   5. The diagnostic log
//   6. Leakage and compensation
//   7. Ramps run for the PIFOC, the cook, the start-up and the mode change
#include "instrument/ramps/pifoc.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include "calibration/sys_info.h"
#include "core/file_replace.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/ramps/pifoc_testing.h"
#include "instrument/ramps/ramp_sets.h"
#include "instrument/ramps/ramp_slots.h"

// ---- 1. Process-wide settings and state ----------------------------------------------------

int pifoc_cook_enabled = 1;
int pifoc_deglitch_enabled = 1;
long pifoc_log_limit = 1000000;

namespace {

// Start-up times of the process (u_seconds_now; 0 before the first), and the line prefix and
// date the leakage measurement of a compensation load keeps for the gain line that follows.
double g_first_startup = 0;
double g_last_startup = 0;
std::string g_pending_prefix;
std::string g_pending_date;

// ADC counts of the compensation converter to microamperes, and the leakage allowed.
constexpr double kCountsToUa = 0.00000044793068;
constexpr double kLeakageMinUa = -14.0;
constexpr double kLeakageMaxUa = 0.0;
// Range of the time-gain model.
constexpr double kTimeGainMin = 0.8;
constexpr double kTimeGainMax = 1.15;
// The drive settles within this after a level write.
constexpr double kSettleSeconds = 0.131;
// The leakage is only meaningful once the drive sat at its working level this long.
constexpr double kLeakageQuietSeconds = 60.0;
// The wider compensation-gain ranges hold this long after a start-up.
constexpr double kWarmUpSeconds = 600.0;
// Levels of the cook and of the cook cycles without a ramp.
constexpr int kCookHigh = 50000;
constexpr int kCookLow = 10000;
constexpr int kCycleHigh = 40000;
constexpr int kCycleLow = 20000;

constexpr const char* kLogHeader =
    "#--------------------------------------------------------------------------\n"
    "# Since  Leakage Meas Scan  First    Mid    Last    Gain    Date     Time  \n"
    "# Start  Current      Len  Current Current Current                         \n"
    "# (secs)   (uA)       (um)   (uA)    (uA)    (uA)                          \n"
    "#------- ------- ---- ---- ------- ------- ------- ------ -------- --------\n";

bool is_can(const sys_info_t* si) { return si->instrBdType == BD_CAN; }

// The answer of a routine called for a system without a PIFOC record or on a CAN board;
// NO_ERROR when it may go on.
err_code_t record_check(const sys_info_t* si) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (is_can(si)) return ERR_WRONG_INSTR_BOARD;
  if (si->pifoc == nullptr) return ERR_INVALID_PARAM;
  return NO_ERROR;
}

// "<config dir>/ramps/<base>.<id>", or "./<base>.<id>" without a configuration directory.
std::string pifoc_file_name(const sys_info_t* si, const char* base) {
  const char* config = u_config_dir();
  const std::string id = std::to_string(si->pifoc->id);
  if (config == nullptr) return std::string("./") + base + "." + id;
  return std::string(config) + "/ramps/" + base + "." + id;
}

double counts_to_ua(double counts) { return counts * kCountsToUa; }

bool leakage_in_range(double ua) { return ua >= kLeakageMinUa && ua <= kLeakageMaxUa; }

// The log line prefix: seconds since the first start-up, leakage in uA, measured flag.
std::string line_prefix(int leakage_counts, bool measured) {
  const double since = g_first_startup > 0 ? u_seconds_now() - g_first_startup : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%8d %7.4f   %1d ", static_cast<int>(since),
                counts_to_ua(leakage_counts), measured ? 1 : 0);
  return text;
}

// The local date and time of now as "mm/dd/yy hh:mm:ss".
std::string date_text() {
  char text[32] = "";
  if (const std::tm* tm = u_localtime(u_time_now(nullptr)); tm != nullptr) {
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", tm->tm_mon + 1, tm->tm_mday,
                  tm->tm_year % 100, tm->tm_hour, tm->tm_min, tm->tm_sec);
  }
  return text;
}

std::string values_text(double scan, double first, double mid, double last, double gain) {
  char text[96];
  std::snprintf(text, sizeof text, "%4.0f %7.4f %7.4f %7.4f %6.4f", scan, first, mid, last, gain);
  return text;
}

// One log line: prefix, values and date joined by blanks.
err_code_t log_line(sys_info_t* si, const std::string& prefix, const std::string& values,
                    const std::string& date) {
  const std::string line = prefix + " " + values + " " + date + "\n";
  return brant_log_pifoc_diagnostic(si, line.c_str());
}

bool has_table(const sys_info_t* si) { return si->ramps != nullptr && si->nRamps > 0; }

bool valid_index(const sys_info_t* si, int index) {
  return has_table(si) && index >= 0 && index < si->nRamps;
}

// Waits whole seconds on the platform clock, a second at a time so no count overflows.
void wait_seconds(int seconds) {
  for (int i = 0; i < seconds; ++i) u_sleep(1000);
}

}  // namespace

void brant_pifoc_reset_for_tests() {
  pifoc_cook_enabled = 1;
  pifoc_deglitch_enabled = 1;
  pifoc_log_limit = 1000000;
  g_first_startup = 0;
  g_last_startup = 0;
  g_pending_prefix.clear();
  g_pending_date.clear();
}

double brant_pifoc_first_startup() { return g_first_startup; }
double brant_pifoc_last_startup() { return g_last_startup; }

// ---- 2. Levels and settling ----------------------------------------------------------------

err_code_t brant_set_pifoc_level(sys_info_t* si, int level, bool settle) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  if (level < 0 || level > 0xFFFF) return ERR_PARAM_OUT_OF_RANGE;
  if (err_code_t err = jw_write_pifocLevel(si, static_cast<std::uint16_t>(level));
      err != NO_ERROR) {
    return err;
  }
  si->pifoc->lastLevelTime = u_seconds_now();
  return settle ? brant_pifoc_settle(si) : NO_ERROR;
}

err_code_t brant_pifoc_settle(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  const double left = si->pifoc->lastLevelTime + kSettleSeconds - u_seconds_now();
  if (left > 0) u_sleep(static_cast<int>(std::lround(left * 1000)));
  return NO_ERROR;
}

// ---- 3. The time-on model ------------------------------------------------------------------

namespace {

double time_gain(const pifoc_info_t* p, double x) {
  return x > 0 ? p->gain + p->beta * std::log10(x) : p->gain;
}

}  // namespace

err_code_t brant_update_pifoc_time(sys_info_t* si, std::int64_t when) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  pifoc_info_t* p = si->pifoc;
  if (when <= 0) when = u_time_now(nullptr);
  const std::int64_t dt = when - p->t1;
  if (dt == 0) return NO_ERROR;
  // A clock set back gives nothing to add or relax: only the reference moves.
  if (dt > 0) {
    if (p->state == 1) {
      p->te += dt;
    } else if (p->beta > 0) {
      // Relax along the falling curve F(x) = (gain + 8 beta) - beta log10(x), starting from
      // the point x0 where it has the gain the drive has now.
      const double top = p->gain + 8 * p->beta;
      const double x0 =
          std::trunc(std::pow(10.0, (top - time_gain(p, static_cast<double>(p->te))) / p->beta));
      const double f = top - p->beta * std::log10(static_cast<double>(dt) + x0);
      p->te = static_cast<std::int64_t>(std::pow(10.0, (f - p->gain) / p->beta));
    } else {
      p->te -= dt;
    }
    p->te = std::max<std::int64_t>(p->te, 1);
  }
  p->t1 = when;
  return NO_ERROR;
}

err_code_t brant_update_pifoc_state(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  pifoc_info_t* p = si->pifoc;
  p->state = si->instrOn != 0 && p->curLevel >= p->bLevel ? 1 : -1;
  return NO_ERROR;
}

err_code_t brant_calc_pifoc_time_gain(sys_info_t* si, double* gain_out) {
  if (si == nullptr || gain_out == nullptr) return ERR_INVALID_PARAM;
  *gain_out = 0;
  if (is_can(si)) return ERR_WRONG_INSTR_BOARD;
  const pifoc_info_t* p = si->pifoc;
  if (p == nullptr) return NO_ERROR;
  const double g = std::max(time_gain(p, static_cast<double>(p->te)), p->gain);
  if (!(g >= kTimeGainMin && g <= kTimeGainMax)) {
    msg_callback("brant_calc_pifoc_time_gain: gain = %g is out of range [%g,%g]\n", g,
                 kTimeGainMin, kTimeGainMax);
    return ERR_PIFOC_GAIN;
  }
  *gain_out = g;
  return NO_ERROR;
}

err_code_t brant_print_pifoc_time_on(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  const std::int64_t te = si->pifoc->te;
  char hms[U_TIME_TEXT_SIZE];
  u_format_hms(hms, static_cast<double>(te % 86400));
  msg_callback("Pifoc effective time on: %" PRId64 " days, %s (%" PRId64 " secs)\n", te / 86400,
               hms, te);
  return NO_ERROR;
}

// ---- 4. The info file ----------------------------------------------------------------------

namespace {

// The next blank- or tab-separated field of line at *pos converted into *out; false for a
// missing field, one that is not a whole number or one out of the type's range.
template <typename T>
bool next_field(std::string_view line, std::size_t* pos, T* out) {
  const std::size_t start = line.find_first_not_of(" \t", *pos);
  if (start == std::string_view::npos) return false;
  std::size_t end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos) end = line.size();
  const char* first = line.data() + start;
  const char* last = line.data() + end;
  // A leading '+' is what a hand-edited file might hold; from_chars takes only '-'.
  if (*first == '+' && last - first > 1) ++first;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  *pos = end;
  return ec == std::errc{} && ptr == last;
}

}  // namespace

err_code_t brant_load_pifoc_info(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  pifoc_info_t* p = si->pifoc;
  const std::string path = pifoc_file_name(si, "pifoc");
  std::ifstream in(path);
  if (!in) {
    msg_callback("Cannot open pifoc info file %s\n", path.c_str());
    return ERR_CANT_OPEN_FILE;
  }
  std::string line;
  int number = 0;
  bool found = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    found = true;
    break;
  }
  if (!found) {
    msg_callback("brant_load_pifoc_info: empty file %s\n", path.c_str());
    return ERR_CANT_READ_FILE;
  }
  std::int64_t te = 0;
  std::int64_t t1 = 0;
  std::int32_t leakage = 0;
  std::size_t pos = 0;
  bool ok = next_field(line, &pos, &te) && next_field(line, &pos, &t1);
  if (ok && line.find_first_not_of(" \t", pos) != std::string::npos) {
    ok = next_field(line, &pos, &leakage) &&
         line.find_first_not_of(" \t", pos) == std::string::npos;
  }
  if (!ok) {
    msg_callback("brant_load_pifoc_info: error in file %s\n", path.c_str());
    msg_callback("Line %d:\n%s\n", number, line.c_str());
    return ERR_CANT_READ_FILE;
  }
  const double ua = counts_to_ua(leakage);
  msg_callback("Pifoc info file is %s\n", path.c_str());
  msg_callback("te = %" PRId64 "  t1 = %" PRId64 "  leakage = %d (%g uA)\n", te, t1, leakage, ua);
  const std::int64_t now = u_time_now(nullptr);
  if (te < 1 || t1 < 0 || t1 < te || t1 > now) {
    msg_callback("brant_load_pifoc_info: unreasonable te or t1 value\n");
    msg_callback("te  = %" PRId64 "\n", te);
    msg_callback("t1  = %" PRId64 "\n", t1);
    msg_callback("now = %" PRId64 "\n", now);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  if (!leakage_in_range(ua)) {
    msg_callback("brant_load_pifoc_info: leakage = %g uA is out of range [%g,%g]\n", ua,
                 kLeakageMinUa, kLeakageMaxUa);
    return ERR_PARAM_OUT_OF_RANGE;
  }
  p->te = te;
  p->t1 = t1;
  p->leakage = leakage;
  return NO_ERROR;
}

err_code_t brant_save_pifoc_info(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  const pifoc_info_t* p = si->pifoc;
  const std::string path = pifoc_file_name(si, "pifoc");
  char text[96];
  const int n = std::snprintf(text, sizeof text, "%" PRId64 " %" PRId64 " %d\n", p->te, p->t1,
                              p->leakage);
  err_code_t err = NO_ERROR;
  // A file that cannot be made is removed and made once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    u_replace_t r;
    if (u_replace_begin(&r, path.c_str(), ".pifoc", 0666) &&
        u_replace_write(&r, text, static_cast<std::size_t>(n)) && u_replace_commit(&r)) {
      return NO_ERROR;
    }
    err = u_replace_error(&r, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE);
    if (err != ERR_CANT_CREATE_FILE) break;
    if (attempt == 0) ::unlink(path.c_str());
  }
  if (err == ERR_CANT_CREATE_FILE) {
    msg_callback("brant_save_pifoc_info: cannot create %s\n", path.c_str());
  } else {
    msg_callback("brant_save_pifoc_info: cannot write %s\n", path.c_str());
  }
  return err;
}

// ---- 5. The diagnostic log -----------------------------------------------------------------

err_code_t brant_log_pifoc_diagnostic(sys_info_t* si, const char* text) {
  // Only prints on failure: the compensation readers log through it and go on.
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  const std::string path = pifoc_file_name(si, "pifoclog");
  const long limit = pifoc_log_limit;
  if (limit == 0) {
    if (text == nullptr) msg_callback("Pifoc diagnostic log disabled\n");
    return NO_ERROR;
  }
  // Below 0 the log has no limit, which is what u_log_to_file does with a size of 0.
  const long max_size = limit > 0 ? limit : 0;
  err_code_t err =
      u_log_to_file(path.c_str(), text != nullptr ? text : kLogHeader, max_size, max_size / 2);
  if (err != NO_ERROR) {
    msg_callback("brant_log_pifoc_diagnostic: u_log_to_file failed: %s\n", err_name(err));
    return err;
  }
  if (text == nullptr) {
    msg_callback("Pifoc diagnostic log file is %s\n", path.c_str());
    if (limit < 1) {
      msg_callback("(size unlimited)\n");
    } else {
      msg_callback("(size limited to %ld bytes)\n", limit);
    }
  }
  return NO_ERROR;
}

// ---- 6. Leakage and compensation -----------------------------------------------------------

err_code_t brant_update_pifoc_leakage(sys_info_t* si, bool force_log) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (is_can(si)) return ERR_WRONG_INSTR_BOARD;
  pifoc_info_t* p = si->pifoc;
  if (p == nullptr || si->pifocCompOn == 0) return NO_ERROR;
  bool tried = false;
  bool stored = false;
  bool out_of_range = false;
  err_code_t err = NO_ERROR;
  if (si->instrOn != 0 && p->curLevel == p->bLevel &&
      u_seconds_now() - p->lastLevelTime > kLeakageQuietSeconds) {
    tried = true;
    std::int64_t counts = 0;
    err = jw_pifoc_leakage(si, nullptr, &counts);
    if (err == NO_ERROR) {
      const double ua = counts_to_ua(static_cast<double>(counts));
      if (leakage_in_range(ua)) {
        p->leakage = static_cast<std::int32_t>(counts);
        stored = true;
      } else {
        msg_callback("brant_update_pifoc_leakage: leakage = %g uA is out of range [%g,%g]\n", ua,
                     kLeakageMinUa, kLeakageMaxUa);
        err = ERR_PIFOC_LEAKAGE;
        out_of_range = true;
      }
    }
  }
  if (!tried && !force_log) return NO_ERROR;
  const int shown = err != NO_ERROR && !force_log ? 0 : p->leakage;
  std::string prefix = line_prefix(shown, stored);
  std::string date = date_text();
  if (force_log && err == NO_ERROR) {
    g_pending_prefix = std::move(prefix);
    g_pending_date = std::move(date);
    return NO_ERROR;
  }
  log_line(si, prefix, values_text(0, 0, 0, 0, 0), date);
  if (out_of_range) {
    char note[96];
    std::snprintf(note, sizeof note, "### LEAKAGE IS OUT OF RANGE [%g,%g] uA\n", kLeakageMinUa,
                  kLeakageMaxUa);
    brant_log_pifoc_diagnostic(si, note);
  } else if (err != NO_ERROR) {
    brant_log_pifoc_diagnostic(si, "### INVALID LEAKAGE MEASUREMENT\n");
  }
  return err;
}

bool brant_pifoc_comp_active(const sys_info_t* si) {
  return si != nullptr && !is_can(si) && valid_index(si, si->curRamp) && si->pifocCompOn != 0 &&
         si->ramps[si->curRamp].hdr.compFilter != 0;
}

err_code_t brant_pifoc_comp_load(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  if (si->pifocCompOn == 0) return ERR_INVALID_PARAM;
  if (!valid_index(si, si->curRamp)) return ERR_NO_RAMP_INFO;
  const rr_ramp_info_t& ds = si->ramps[si->curRamp];
  if (ds.hdr.compFilter == 0 || ds.slot == RR_SLOT_NONE) return ERR_INVALID_PARAM;
  // A failed leakage measurement is logged and reported by itself; the compensation then uses
  // the leakage measured before.
  brant_update_pifoc_leakage(si, true);
  return jw_ramp_comp_load(si, ds.slot, &ds.hdr);
}

err_code_t brant_get_pifoc_comp_gain(sys_info_t* si, double* gain_out) {
  if (si == nullptr || gain_out == nullptr) return ERR_INVALID_PARAM;
  *gain_out = 0;
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  if (si->pifocCompOn == 0) return ERR_INVALID_PARAM;
  if (!valid_index(si, si->curRamp)) return ERR_NO_RAMP_INFO;
  const rr_ramp_info_t& ds = si->ramps[si->curRamp];
  if (ds.hdr.adcMid == 0) return ERR_INVALID_PARAM;
  if (err_code_t err = jw_pc_ramp_done(si); err != NO_ERROR) return err;
  jw_pifoc_comp_t comp{};
  if (err_code_t err = jw_pifoc_comp(si, &comp); err != NO_ERROR) return err;
  const pifoc_info_t* p = si->pifoc;
  const double divisor = static_cast<double>(comp.mid) - p->leakage;
  const double gain = divisor != 0
                          ? (static_cast<double>(ds.hdr.adcMid) - ds.hdr.leakage) / divisor
                          : 9.9999;
  // The prefix and date come from the leakage measurement of the compensation load; a gain
  // read without one is logged with the leakage known now.
  std::string prefix = g_pending_prefix.empty() ? line_prefix(p->leakage, false)
                                                : std::move(g_pending_prefix);
  std::string date = g_pending_date.empty() ? date_text() : std::move(g_pending_date);
  g_pending_prefix.clear();
  g_pending_date.clear();
  log_line(si, prefix,
           values_text(ds.sortKey, counts_to_ua(static_cast<double>(comp.first)),
                       counts_to_ua(static_cast<double>(comp.mid)),
                       counts_to_ua(static_cast<double>(comp.last)), gain),
           date);
  const bool early = u_seconds_now() - g_last_startup <= kWarmUpSeconds;
  double lo = 0.8;
  double hi = early ? 1.5 : 1.3;
  if (ds.hdr.grabSkip >= 3) {
    lo = 0.2;
    hi = early ? 3.0 : 2.2;
  }
  if (!(gain >= lo && gain <= hi)) {
    char note[64];
    std::snprintf(note, sizeof note, "### GAIN IS OUT OF RANGE [%g,%g]\n", lo, hi);
    brant_log_pifoc_diagnostic(si, note);
    msg_callback("brant_get_pifoc_comp_gain: gain = %g is out of range [%g,%g]\n", gain, lo, hi);
    return ERR_PIFOC_GAIN;
  }
  *gain_out = ds.hdr.scanCal > 0 ? gain / ds.hdr.scanCal : gain;
  return NO_ERROR;
}

err_code_t brant_pifoc_comp_deglitch(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  if (si->pifocCompOn == 0) return ERR_INVALID_PARAM;
  const int index = rr_find_ramp(si, RR_TYPE_SWLI, 0, 10.2, -1, 0, 0);
  if (index < 0) return ERR_NO_RAMP_INFO;
  if (si->ramps[index].hdr.compFilter == 0) return ERR_RAMP_NOT_COMP;
  if (si->ramps[index].slot == RR_SLOT_NONE) {
    if (err_code_t err = rr_load_ramp(si, index); err != NO_ERROR) return err;
  }
  si->curRamp = index;
  if (err_code_t err = brant_pifoc_comp_load(si); err != NO_ERROR) return err;
  if (err_code_t err = brant_pifoc_start_ramp(si, index); err != NO_ERROR) return err;
  wait_seconds(static_cast<int>(std::lround(si->ramps[index].durationMs / 1000.0)));
  if (err_code_t err = brant_pifoc_stop_ramp(si, false); err != NO_ERROR) return err;
  double gain = 0;
  return brant_get_pifoc_comp_gain(si, &gain);
}

// ---- 7. Ramps, the cook, the start-up and the mode change ----------------------------------

err_code_t brant_pifoc_start_ramp(sys_info_t* si, int index) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  if (!has_table(si)) return ERR_NO_RAMP_INFO;
  if (!valid_index(si, index)) return ERR_INVALID_RAMP_INDEX;
  rr_ramp_info_t& ds = si->ramps[index];
  if (ds.slot == RR_SLOT_NONE) return ERR_INVALID_PARAM;
  if (err_code_t err = jw_ramp_start(si, ds.slot); err != NO_ERROR) return err;
  ds.lastStart = u_time_now(nullptr);
  return NO_ERROR;
}

err_code_t brant_pifoc_stop_ramp(sys_info_t* si, bool settle) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  err_code_t err = jw_ramp_abort(si);
  if (err == NO_ERROR) {
    u_sleep(5);
    err = rr_wait_ramp_idle(si, 3);
  }
  // The drive goes back to its level whatever happened to the ramp.
  const err_code_t level = brant_set_pifoc_level(si, si->pifoc->curLevel, settle);
  return err != NO_ERROR ? err : level;
}

namespace {

// progress, when given, with the seconds left.
void report(pifoc_progress_fn progress, void* user, int seconds_left) {
  if (progress != nullptr) progress(user, seconds_left);
}

// One phase of the cook: `waits` 1-second waits from *left down, the host's abort asked
// before the waits numbered in `ask_from` and after (only with a callback).
err_code_t cook_phase(int waits, int ask_from, int* left, pifoc_progress_fn progress,
                      void* user) {
  for (int i = 1; i <= waits; ++i) {
    report(progress, user, *left);
    if (progress != nullptr && i >= ask_from) {
      if (err_code_t err = u_wait_check(); err != NO_ERROR) return err;
    }
    wait_seconds(1);
    --*left;
  }
  return NO_ERROR;
}

}  // namespace

err_code_t brant_pifoc_cook(sys_info_t* si, pifoc_progress_fn progress, void* user) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  int left = 12;
  report(progress, user, left);
  err_code_t err = brant_set_pifoc_level(si, kCookHigh, false);
  if (err == NO_ERROR) err = cook_phase(5, 4, &left, progress, user);
  if (err == NO_ERROR) err = brant_set_pifoc_level(si, kCookLow, false);
  if (err == NO_ERROR) err = cook_phase(7, 6, &left, progress, user);
  if (err == NO_ERROR) si->pifoc->cooked = 1;
  const err_code_t level = brant_set_pifoc_level(si, si->pifoc->curLevel, true);
  return err != NO_ERROR ? err : level;
}

err_code_t brant_pifoc_cook_cycles(sys_info_t* si, int count, pifoc_progress_fn progress,
                                   void* user) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  const int index = rr_find_ramp(si, RR_TYPE_SWLI, 0, 25, -1, 0, 0);
  err_code_t err = NO_ERROR;
  if (index < 0) {
    // Level steps, timed by the cycle before.
    double per_cycle = 4;
    for (int c = 0; c < count && err == NO_ERROR; ++c) {
      report(progress, user, static_cast<int>(std::lround(per_cycle * (count - c))));
      const double start = u_seconds_now();
      err = u_wait_check();
      if (err == NO_ERROR) err = brant_set_pifoc_level(si, kCycleHigh, true);
      if (err == NO_ERROR) err = u_wait_check();
      if (err == NO_ERROR) err = brant_set_pifoc_level(si, kCycleLow, true);
      per_cycle = u_seconds_now() - start;
    }
    const err_code_t level = brant_set_pifoc_level(si, si->pifoc->curLevel, true);
    if (err == NO_ERROR) err = level;
  } else {
    const int d = static_cast<int>(std::lround(si->ramps[index].durationMs / 1000.0));
    report(progress, user, (d + 2) * count + 8);
    if (si->ramps[index].slot == RR_SLOT_NONE) err = rr_load_ramp(si, index);
    for (int c = 0; c < count && err == NO_ERROR; ++c) {
      err = brant_pifoc_start_ramp(si, index);
      for (int s = 0; s < d && err == NO_ERROR; ++s) {
        report(progress, user, (d + 2) * (count - c) - s);
        if (err_code_t abort = u_wait_check(); abort != NO_ERROR) {
          brant_pifoc_stop_ramp(si, true);
          return abort;
        }
        wait_seconds(1);
      }
      if (err == NO_ERROR) err = brant_pifoc_stop_ramp(si, true);
    }
  }
  if (err == NO_ERROR) si->pifoc->cooked = 1;
  return err;
}

err_code_t brant_init_pifoc(sys_info_t* si) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  if (!has_table(si)) return ERR_NO_RAMP_INFO;
  pifoc_info_t* p = si->pifoc;
  const bool comp = si->pifocCompOn != 0;
  p->staticMode = !comp && p->gain == 1.0 && p->beta == 0 ? 1 : 0;

  // The working level is the first bipolar set's, the u level the first unipolar set's after
  // it; a level of 0 is no level.
  p->bLevel = 0;
  p->uLevel = 0;
  for (int i = 0; i < si->nRamps; ++i) {
    const rr_ramp_hdr_t& h = si->ramps[i].hdr;
    if (h.offset == 0) continue;
    if (p->bLevel == 0) {
      if (h.polar == 'b') p->bLevel = h.offset;
    } else if (h.polar == 'u') {
      p->uLevel = h.offset;
      break;
    }
  }
  if (p->bLevel == 0) return ERR_NO_RAMP_INFO;
  p->levelKind = 1;
  p->curLevel = p->bLevel;

  const double now = u_seconds_now();
  g_last_startup = now;
  if (g_first_startup == 0) g_first_startup = now;

  if (p->staticMode == 0) {
    if (p->te == 0) {
      if (brant_load_pifoc_info(si) != NO_ERROR) {
        p->te = 1;
        p->t1 = u_time_now(nullptr);
        p->leakage = 0;
      } else {
        // The drive relaxed while the system was off.
        p->state = -1;
        brant_update_pifoc_time(si, 0);
      }
      if (comp) {
        brant_log_pifoc_diagnostic(si, nullptr);
        log_line(si, line_prefix(p->leakage, false), values_text(0, 0, 0, 0, 0), date_text());
      }
    } else if (comp) {
      brant_log_pifoc_diagnostic(si, "### RESET\n");
    }
    if (p->cooked == 0) {
      if (pifoc_cook_enabled != 0) {
        if (err_code_t err = brant_pifoc_cook(si, nullptr, nullptr); err != NO_ERROR) return err;
      } else {
        msg_callback("brant_init_pifoc: skipped pifoc cook\n");
      }
    }
  }

  p->state = p->bLevel == p->curLevel ? 1 : -1;
  if (err_code_t err = brant_set_pifoc_level(si, p->curLevel, false); err != NO_ERROR) return err;

  if (comp && si->boardSwVersion < 6 && pifoc_deglitch_enabled != 0) {
    brant_pifoc_settle(si);
    if (err_code_t err = brant_pifoc_comp_deglitch(si); err != NO_ERROR) {
      msg_callback("brant_init_pifoc: brant_pifoc_comp_deglitch error: %s\n", err_name(err));
    }
  }
  return NO_ERROR;
}

err_code_t brant_set_pifoc(sys_info_t* si, int mode, int level_kind) {
  if (err_code_t err = record_check(si); err != NO_ERROR) return err;
  pifoc_info_t* p = si->pifoc;
  // The time up to now was spent at the level the drive had until now.
  if (p->staticMode == 0) brant_update_pifoc_time(si, 0);
  if (mode != si->pifocMode && si->boardSwVersion > 3) {
    if (si->pifocMode == 1) {
      if (err_code_t err = brant_set_pifoc_level(si, 0, true); err != NO_ERROR) return err;
      p->curLevel = 0;
      p->levelKind = 0;
      p->state = -1;
    }
    err_code_t err = jw_write_pztPower(si, 0);
    if (err == NO_ERROR) err = jw_write_pztType(si, static_cast<std::uint8_t>(mode));
    if (err != NO_ERROR) return err;
    si->pifocMode = mode;
    if (err = jw_write_pztPower(si, 1); err != NO_ERROR) return err;
  }
  if (si->pifocMode == 1) {
    const int kind = level_kind == 1 || level_kind == 2 ? level_kind : 0;
    const int level = kind == 1 ? p->bLevel : kind == 2 ? p->uLevel : 0;
    if (err_code_t err = brant_set_pifoc_level(si, level, true); err != NO_ERROR) return err;
    p->curLevel = level;
    p->levelKind = kind;
    p->state = level >= p->bLevel ? 1 : -1;
  }
  if (p->staticMode != 0) return NO_ERROR;
  return brant_save_pifoc_info(si);
}
