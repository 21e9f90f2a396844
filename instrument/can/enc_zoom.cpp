/*
 * Keeps the encoded zoom record of a system, sets up its CAN node and loads its magnification
 * calibration. lorr_enc_zoom_set_backlash drives the set-up: firmware check, motion mode with soft
 * limits, backlash, then the calibration, each step running only when the one before succeeded.
 * Node writes go through write_object, which gives them one error code. The calibration is parsed
 * into a vector, copied to a block from the allocator hooks and handed to the record together with
 * the path and times that let a later load skip an unchanged file.
 */
#include "instrument/can/enc_zoom.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/can/can_objects.h"

err_code_t lorr_enc_zoom_alloc(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->lorrEncZoom != nullptr) return 0;
  // Zero-filling gives the record its starting state: config 0 means disabled, and a null calPath
  // with an empty table makes the first load search for the file and read it.
  auto* ez = static_cast<lorr_enc_zoom_t*>(u_calloc_fn(1, sizeof(lorr_enc_zoom_t)));
  if (ez == nullptr) return ERR_NO_MEM;
  sip->lorrEncZoom = ez;
  return 0;
}

void lorr_enc_zoom_free(sys_info_t* sip) {
  if (sip == nullptr || sip->lorrEncZoom == nullptr) return;
  lorr_enc_zoom_t* ez = sip->lorrEncZoom;
  // The table and texts hang from the record, so they go before it; clearing the field at the end
  // makes a second call return at the first test.
  buf_vec8_free(&ez->calTable);
  sys_free_text(&ez->calFile);
  sys_free_text(&ez->calPath);
  u_free_fn(ez);
  sip->lorrEncZoom = nullptr;
}

bool lorr_enc_zoom_enabled(const sys_info_t* sip) {
  return sip != nullptr && sip->lorrEncZoom != nullptr && (sip->lorrEncZoom->config & 1) != 0;
}

namespace {

void free_table(buf_vector_t* table) { buf_vec8_free(table); }

}  // namespace

// ---- The node -------------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kNode = CAN_NODE_ID_FOCUS_NDW;
constexpr std::uint8_t kMotionMode = 3;

err_code_t write_object(std::uint16_t index, std::uint8_t sub, const void* value, int bytes,
                        const char* caller) {
  return can_sdo_write2(kNode, index, sub, value, bytes, 1, ERR_CAN_SDO_ENC_ZOOM_ERROR, caller);
}

}  // namespace

err_code_t lorr_enc_zoom_set_soft_limits(std::int32_t low, std::int32_t high) {
  // The limits are two separate writes: when the second fails, nothing here undoes the low limit
  // already written.
  err_code_t err = write_object(0x607D, 1, &low, 4, "lorr_enc_zoom_set_soft_limits");
  if (err == NO_ERROR) err = write_object(0x607D, 2, &high, 4, "lorr_enc_zoom_set_soft_limits");
  return err;
}

err_code_t lorr_enc_zoom_set_motion_mode(sys_info_t* sysInfo) {
  if (sysInfo == nullptr || sysInfo->lorrEncZoom == nullptr) return ERR_INVALID_PARAM;
  const std::uint8_t mode = kMotionMode;
  err_code_t err = write_object(0x2002, 0, &mode, 1, "lorr_enc_zoom_set_motion_mode");
  if (err != NO_ERROR) return err;
  const lorr_enc_zoom_t& ez = *sysInfo->lorrEncZoom;
  return lorr_enc_zoom_set_soft_limits(ez.wandLim[0], ez.wandLim[1]);
}

err_code_t lorr_enc_zoom_check_firmware(sys_info_t* sysInfo) {
  int major = 0;
  int minor = 0;
  if (err_code_t err = can_read_version(sysInfo, kNode, &major, &minor); err != NO_ERROR) {
    return err;
  }
  // The minor number counts only when the majors are equal: 5.0 passes although 0 is below 3, 4.3
  // passes, 4.2 does not.
  if (major > LORR_ENC_ZOOM_FW_MAJOR ||
      (major == LORR_ENC_ZOOM_FW_MAJOR && minor >= LORR_ENC_ZOOM_FW_MINOR)) {
    return NO_ERROR;
  }
  msg_callback("LORR encoded zoom firmware version %d.%d is old", major, minor);
  msg_callback("; version %d.%d or later is required\n", LORR_ENC_ZOOM_FW_MAJOR,
               LORR_ENC_ZOOM_FW_MINOR);
  return ERR_LORR_ENC_ZOOM_FIRMWARE_VERSION_OLD;
}

err_code_t lorr_enc_zoom_set_backlash(sys_info_t* sysInfo) {
  if (!lorr_enc_zoom_enabled(sysInfo)) return NO_ERROR;
  err_code_t err = lorr_enc_zoom_check_firmware(sysInfo);
  // The version is checked before the first write, so firmware that is too old gets no settings at
  // all.
  if (err == NO_ERROR) err = lorr_enc_zoom_set_motion_mode(sysInfo);
  if (err == NO_ERROR) {
    const std::int32_t backlash = sysInfo->lorrEncZoom->backlash;
    err = write_object(0x2019, 0, &backlash, 4, "lorr_enc_zoom_set_backlash");
  }
  if (err == NO_ERROR) {
    // An encoded zoom without a calibration file still works, in encoder positions.
    err = lorr_enc_zoom_load_cal(sysInfo->lorrEncZoom, nullptr, 0);
    // Just this code is forgiven. A file that opens but does not parse still fails the call, after
    // the node has already taken its settings.
    if (err == ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE) err = NO_ERROR;
  }
  return err;
}

// ---- The calibration file -------------------------------------------------------------------

namespace {

// The file is read through a buffer of this size: a longer line comes in several pieces, each
// of them a line of its own.
constexpr int kLineBuffer = 512;
constexpr double kFloatMax = 3.4028234663852886e38;

void put_text(char* errText, std::size_t size, std::string_view text) {
  if (errText == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(errText, text.data(), n);
  errText[n] = '\0';
}

std::string format(const char* fmt, ...) QS_PRINTF(1, 2);
std::string format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

// A pair in one of the three forms the files use. sscanf, because its conversions are the
// file format: leading blanks, a blank in the pattern matching any run of blanks (or none), and
// "nan" or "inf" read as numbers, which the range rule then refuses.
bool parse_pair(const char* text, double* position, double* magnification) {
  // Each form starts again from the beginning of the text. For "1,0.5" the first stops at the
  // comma with one number and the second reads both; "1 ,0.5" fits none, as no pattern allows a
  // blank before the comma. Text after the second number is ignored.
  return std::sscanf(text, "%lf %lf", position, magnification) == 2 ||
         std::sscanf(text, "%lf,%lf", position, magnification) == 2 ||
         std::sscanf(text, "%lf, %lf", position, magnification) == 2;
}

bool within_float(double v) { return std::fabs(v) <= kFloatMax; }  // false for NaN

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Modification and change times of a file, in ns; false when it cannot be examined.
bool file_times(const char* path, std::int64_t* mtime, std::int64_t* ctime) {
  struct stat st {};
  // stat fails (ENOENT, EACCES, ...) when the file can no longer be examined.
  if (::stat(path, &st) != 0) return false;
  constexpr std::int64_t kNs = 1000000000;
  *mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec;
  *ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec;
  return true;
}

}  // namespace

err_code_t lorr_enc_zoom_read_cal(const char* path, buf_vector_t* table, char* errText,
                                  std::size_t errTextSize) {
  put_text(errText, errTextSize, "");
  if (path == nullptr || table == nullptr) return ERR_INVALID_PARAM;
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "r"));
  if (!file) {
    put_text(
        errText, errTextSize,
        format(" Cannot open LORR encoded zoom magnification calibration file \"%s\" \n", path));
    return ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE;
  }
  // Puts the message together from the file heading, the reason and, for a line above 0, the line
  // number with its text unless that is empty. It returns the error code so that a check can
  // report and leave in one statement.
  const auto fail = [&](const char* reason, int line, const char* text) {
    std::string msg =
        format(" Error reading LORR encoded zoom magnification calibration file \"%s\" \n", path);
    msg += reason;
    if (line > 0) {
      msg += text[0] != '\0' ? format(" Error in line %d: \n  %s \n", line, text)
                             : format(" Error in line %d \n", line);
    }
    put_text(errText, errTextSize, msg);
    return ERR_LORR_ENC_ZOOM_INVALID_CAL_FILE;
  };

  std::vector<lorr_enc_zoom_cal_t> pairs;
  char buffer[kLineBuffer];
  int line = 0;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    ++line;
    if (char* nl = std::strchr(buffer, '\n')) *nl = '\0';
    if (char* cr = std::strchr(buffer, '\r')) *cr = '\0';
    if (line == 1) continue;  // the heading
    double position = 0;
    double magnification = 0;
    if (!parse_pair(buffer, &position, &magnification)) {
      return fail(
          " Expected two numbers (position and magnification) separated by a comma "
          "and/or space. \n",
          line, buffer);
    }
    // Has to come before the range tests and the cast: NaN compares false with both bounds and
    // would pass them, and converting a double beyond float's range is undefined.
    if (!within_float(position) || !within_float(magnification)) {
      return fail(" Magnitude of number is unreasonable. \n", line, buffer);
    }
    if (pairs.size() == LORR_ENC_ZOOM_CAL_MAX_PAIRS) {
      return fail(format(" Too many position and magnification value pairs (maximum is %d). \n",
                         LORR_ENC_ZOOM_CAL_MAX_PAIRS)
                      .c_str(),
                  0, buffer);
    }
    if (position < 0 || position > kFloatMax) {
      return fail(format(" Position value is out of range [%g,%g] \n", 0.0, kFloatMax).c_str(),
                  line, buffer);
    }
    if (magnification < LORR_ENC_ZOOM_CAL_MIN_MAG || magnification > LORR_ENC_ZOOM_CAL_MAX_MAG) {
      return fail(format(" Magnification value is out of range [%g,%g] \n",
                         LORR_ENC_ZOOM_CAL_MIN_MAG, LORR_ENC_ZOOM_CAL_MAX_MAG)
                      .c_str(),
                  line, buffer);
    }
    // The order is tested on the rounded value that is stored: 1.00000001 and 1.00000002 both
    // become 1.0f, so the second is refused.
    const auto mag = static_cast<float>(magnification);
    if (!pairs.empty() && !(position > pairs.back().position)) {
      return fail(" Position values are not in strictly increasing order. \n", line, buffer);
    }
    if (!pairs.empty() && !(mag > pairs.back().magnification)) {
      return fail(" Magnification values are not in strictly increasing order. \n", line, buffer);
    }
    pairs.push_back({position, mag});
  }
  if (pairs.size() < LORR_ENC_ZOOM_CAL_MIN_PAIRS) {
    return fail(format(" Too few position and magnification value pairs (minimum is %d) \n",
                       LORR_ENC_ZOOM_CAL_MIN_PAIRS)
                    .c_str(),
                0, buffer);
  }
  // A pair is 16 bytes, wider than any vector family's element: the block comes from the
  // allocator hooks as the families' blocks do, so any family's free releases it.
  auto* block = static_cast<lorr_enc_zoom_cal_t*>(u_malloc_fn(pairs.size() * sizeof pairs[0]));
  if (block == nullptr) return ERR_NO_MEM;
  std::copy(pairs.begin(), pairs.end(), block);
  // The old block goes only once the new one is filled, so running out of memory leaves the table
  // intact. The table must come in zeroed or owning a block from the hooks.
  free_table(table);
  table->data = block;
  table->alloc_size = table->size = static_cast<std::int32_t>(pairs.size());
  return NO_ERROR;
}

err_code_t lorr_enc_zoom_load_cal(lorr_enc_zoom_t* encZoom, char* errText,
                                  std::size_t errTextSize) {
  put_text(errText, errTextSize, "");
  if (encZoom == nullptr) return ERR_INVALID_PARAM;
  lorr_enc_zoom_t& ez = *encZoom;
  // calFile is not consulted while calPath is set, so a new name takes effect only after the
  // remembered path is dropped.
  if (ez.calTable.size > 0 && ez.calPath != nullptr) {
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    if (!file_times(ez.calPath, &mtime, &ctime)) {
      sys_free_text(&ez.calPath);
    } else if (mtime == ez.calMtime && ctime == ez.calCtime) {
      // Both times must match; the change time also moves when a rewrite puts the old modification
      // time back.
      return NO_ERROR;
    }
  }

  err_code_t err = NO_ERROR;
  std::string path;
  if (ez.calPath != nullptr) {
    path = ez.calPath;
  } else {
    const char* name = ez.calFile != nullptr ? ez.calFile : LORR_ENC_ZOOM_CAL_DEFAULT;
    const char* found = nullptr;
    if (u_find_file(name, &found) == NO_ERROR && found != nullptr) {
      path = found;
    } else {
      put_text(errText, errTextSize,
               format(" Cannot access LORR encoded zoom magnification calibration file \"%s\" \n",
                      name));
      err = ERR_LORR_ENC_ZOOM_CANT_OPEN_CAL_FILE;
    }
  }
  buf_vector_t table{};
  if (err == NO_ERROR) err = lorr_enc_zoom_read_cal(path.c_str(), &table, errText, errTextSize);
  if (err == NO_ERROR) {
    free_table(&ez.calTable);
    // The block changes owner with this copy, so the local table must not be freed.
    ez.calTable = table;
    msg_callback("LORR encoded zoom calibration data loaded from file %s\n", path.c_str());
    if (ez.calPath == nullptr || path != ez.calPath) {
      sys_free_text(&ez.calPath);
      err = sys_set_text(&ez.calPath, path.c_str());
    }
    if (err == NO_ERROR && !file_times(path.c_str(), &ez.calMtime, &ez.calCtime)) {
      // Zero times differ from those of an ordinary file, so the next load reads it again.
      ez.calMtime = ez.calCtime = 0;
    }
  }
  // Covers a failure to store the path too, when the new table is already in place: table and path
  // are dropped together, and the next load searches by name.
  if (err != NO_ERROR) {
    free_table(&ez.calTable);
    sys_free_text(&ez.calPath);
  }
  return err;
}
