#include "instrument/ramps/pifoc.h"

#include <cstdio>
#include <string>

#include "calibration/sys_info.h"
#include "core/paths.h"

long pifoc_log_limit = 1000000;

namespace {

constexpr const char* kLogHeader =
    "#--------------------------------------------------------------------------\n"
    "# Since  Leakage Meas Scan  First    Mid    Last    Gain    Date     Time  \n"
    "# Start  Current      Len  Current Current Current                         \n"
    "# (secs)   (uA)       (um)   (uA)    (uA)    (uA)                          \n"
    "#------- ------- ---- ---- ------- ------- ------- ------ -------- --------\n";

// The log's file name into path (size bytes); ERR_INVALID_PARAM without a record or for a name
// that does not fit.
err_code_t log_name(const sys_info_t* si, char* path, int size) {
  if (si == nullptr || si->pifoc == nullptr || path == nullptr || size <= 0) {
    return ERR_INVALID_PARAM;
  }
  const char* config = u_config_dir();
  int n = config != nullptr
              ? std::snprintf(path, static_cast<std::size_t>(size), "%s/ramps/pifoclog.%d", config,
                              si->pifoc->id)
              : std::snprintf(path, static_cast<std::size_t>(size), "./pifoclog.%d", si->pifoc->id);
  return n >= 0 && n < size ? NO_ERROR : ERR_INVALID_PARAM;
}

}  // namespace

err_code_t brant_log_pifoc_diagnostic(sys_info_t* si, const char* text) {
  char path[4096];
  err_code_t err = log_name(si, path, static_cast<int>(sizeof path));
  if (err != NO_ERROR) return err;
  const long limit = pifoc_log_limit;
  if (limit == 0) {
    if (text == nullptr) msg_callback("Pifoc diagnostic log disabled\n");
    return NO_ERROR;
  }
  // Below 0 the log has no limit, which is what u_log_to_file does with a size of 0.
  const long max_size = limit > 0 ? limit : 0;
  err = u_log_to_file(path, text != nullptr ? text : kLogHeader, max_size, max_size / 2);
  if (err != NO_ERROR) {
    msg_callback("brant_log_pifoc_diagnostic: u_log_to_file failed: %s\n", err_name(err));
    return err;
  }
  if (text == nullptr) {
    msg_callback("Pifoc diagnostic log file is %s\n", path);
    if (limit < 1) {
      msg_callback("(size unlimited)\n");
    } else {
      msg_callback("(size limited to %ld bytes)\n", limit);
    }
  }
  return NO_ERROR;
}
