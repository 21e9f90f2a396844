// Calibration file writer.
//
//   1. Output text, word checks and error recording
//   2. The statements, in the order the file holds them
//   3. Putting the file in place
//   4. sb_writeCal
#include "calibration/cal_writer.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "core/file_replace.h"
#include "core/paths.h"
#include "instrument/can/can_info.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "platform/plat_error.h"

namespace {

// ---------------------------------------------------------------------------------------------
// 1. Output text, word checks and error recording
// ---------------------------------------------------------------------------------------------

constexpr int kKeyWidth = 22;
constexpr char kAxisLetters[SYS_N_AXES + 1] = "ABPRTXYZ";

// Longest word the reader takes whole: its first character and 80 more. A quoted word spends
// its opening quote as the first character and keeps the 80 that follow; a closing quote the
// reader did not reach then opens an empty word at the line's end, which ends the statement.
constexpr std::size_t kWordMax = 81;
constexpr std::size_t kQuotedMax = kWordMax - 1;

struct Out {
  std::string text;
  err_code_t err = 0;

  void add(const char* format, ...) QS_PRINTF(2, 3);
  void key(const char* keyword) { add("%-*s", kKeyWidth, keyword); }
  void fail(err_code_t code, const char* format, ...) QS_PRINTF(3, 4);
};

void Out::add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const std::size_t old = text.size();
    text.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data() + old, static_cast<std::size_t>(n) + 1, format, again);
    text.resize(old + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// Reported where found; writing goes on and the last code is returned.
void Out::fail(err_code_t code, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  sb_write_error("%s", message);
  err = code;
}

// A real number in the general form of `precision` significant digits, or with as many more
// as it takes to read back as the same number: a value near a bound of the reader's range (two
// pi) would otherwise round past it, and any other would come back changed. `single`: the
// reader keeps the value with single precision.
std::string num(double value, int precision = 6, bool single = false) {
  char text[40];
  for (int p = precision; p <= 17; ++p) {
    std::snprintf(text, sizeof text, "%.*g", p, value);
    const double back = std::strtod(text, nullptr);
    if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value) break;
  }
  return text;
}

std::string num_f(float value, int precision = 6) {
  return num(static_cast<double>(value), precision, true);
}

bool is_set(const char* text) { return text != nullptr && text[0] != '\0'; }

// A word the reader reads back as it is: not empty, no blank, tab, line end, quote or comment
// mark, not starting with one of the one-character words, and not longer than a word.
bool plain_word_ok(std::string_view w) {
  if (w.empty() || w.size() > kWordMax) return false;
  if (w.find_first_of(" \t\r\n\"#") != std::string_view::npos) return false;
  return std::string_view(",:[]").find(w.front()) == std::string_view::npos;
}

// The text of a quoted word: no quote or line end, within the length a quoted word holds.
bool quoted_word_ok(std::string_view w) {
  return w.size() <= kQuotedMax && w.find_first_of("\"\r\n") == std::string_view::npos;
}

// An optional word is recognised only when it begins with a letter.
bool optional_word_ok(std::string_view w) {
  return plain_word_ok(w) && std::isalpha(static_cast<unsigned char>(w.front())) != 0;
}

// Checks a text argument; a refused one is reported and its statement left out.
bool check_word(Out* o, const char* what, const char* text, bool (*ok)(std::string_view)) {
  if (ok(text)) return true;
  o->fail(ERR_INVALID_PARAM, "%s \"%s\" cannot be written as a calibration word.", what, text);
  return false;
}

bool plain(Out* o, const char* what, const char* text) {
  return check_word(o, what, text, plain_word_ok);
}

bool sys_in(int s, std::initializer_list<int> list) {
  for (int v : list)
    if (s == v) return true;
  return false;
}

bool range_is(const llc_info_t& l, int lo, int hi) { return l.rangeMin == lo && l.rangeMax == hi; }

// Whole seconds split as d:hh:mm:ss or h:mm:ss.
void add_days_time(Out* o, std::int64_t t) {
  o->add("  %d:%02d:%02d:%02d", static_cast<int>(t / 86400), static_cast<int>(t % 86400 / 3600),
         static_cast<int>(t % 3600 / 60), static_cast<int>(t % 60));
}

// ---------------------------------------------------------------------------------------------
// 2. The statements
// ---------------------------------------------------------------------------------------------

void write_identity(Out* o, const sys_info_t& s) {
  const int S = s.sysType;
  const int B = s.instrBdType;
  o->add("# Vorn System Calibration File\n");
  if (s.instrName != nullptr && check_word(o, "InstrName", s.instrName, quoted_word_ok)) {
    o->key("InstrName");
    o->add("  \"%s\"\n", s.instrName);
  }
  if (s.unit != 0) {
    o->key("Unit");
    o->add("  %d\n", s.unit);
  }
  if (S < SYS_LORR || S == SYS_SWO || S > SYS_HX410P)
    o->fail(ERR_SB_CAL_INFO_INCOMPLETE, "System type undefined.");
  o->key(sys_enum_name(sys_type_table, S));
  o->add("  %02d  %02d  %d  %s\n", s.buildDate / 100, s.buildDate % 100,
         static_cast<int>(s.serialNumber), s.serialR != 0 ? "R" : "");
  o->key("Version");
  o->add("  %s  %d  %s\n", sys_enum_name(fg_type_table, s.fgType), s.calVersion,
         sys_enum_name(instr_bd_type_table, B));
  if (B == BD_CAN) {
    if (s.canInfo == nullptr) {
      o->fail(ERR_INVALID_PARAM, "canInfo = NULL");
    } else {
      const std::uint8_t* m = s.canInfo->macAddress;
      o->key("MacAddress");
      o->add("  %2.2X  %2.2X  %2.2X  %2.2X  %2.2X  %2.2X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
  } else if (s.instrComm != nullptr && plain(o, "InstrComm", s.instrComm)) {
    o->key("InstrComm");
    o->add("  %s\n", s.instrComm);
  }
}

void write_camera(Out* o, const sys_info_t& s) {
  const int B = s.instrBdType;
  const int type = s.cameraType;
  // An unknown camera has no word the reader takes: its line is left out.
  const bool has_word = sys_enum_keyword(camera_type_table, type) != nullptr;
  if ((B != BD_NONE && (type == CAM_UNKNOWN || type == CAM_INFRACAMA || type > CAM_A504K)) ||
      (type != CAM_UNKNOWN && !has_word)) {
    o->fail(ERR_SB_CAL_INFO_INCOMPLETE, "Camera Type undefined.");
  }
  if (has_word) {
    o->key("Camera Type");
    o->add("  %s", sys_enum_name(camera_type_table, type));
    if ((B == BD_BRANT || B == BD_VANT) && s.interlaceFlag != 0) {
      o->add("  %d", s.interlaceFlag);
    } else if ((B == BD_LORR || B == BD_HESK) && s.fieldCtrl != 0) {
      o->add("  %d", s.fieldCtrl);
    } else if (type == CAM_CUSTOM && (B == BD_CAN || B == BD_NOTNEEDED) && s.interlaceFlag != 0) {
      // The custom camera of these boards takes its interlace byte only from this line.
      o->add("  %d", s.interlaceFlag);
    }
    o->add("\n");
  }

  if (s.cameraFile[0] != nullptr) {
    // Slots after the first are optional words; they are written up to the first empty one
    // after slot 2 (slot 1 may stand empty as the word NULL).
    int last = 0;
    bool ok = plain(o, "Camera File", s.cameraFile[0]);
    for (int i = 1; i < SYS_N_CAMERA_FILES; ++i) {
      if (s.cameraFile[i] == nullptr) {
        if (i >= 2) break;
        continue;
      }
      // The word NULL in the second place reads back as an empty slot.
      const bool null_word = i == 1 && std::string_view(s.cameraFile[i]) == "NULL";
      ok = check_word(o, "Camera File", s.cameraFile[i],
                      null_word ? [](std::string_view) { return false; } : optional_word_ok) &&
           ok;
      last = i;
    }
    if (ok) {
      o->key("Camera File");
      o->add("  %s", s.cameraFile[0]);
      if (s.cameraFile[1] != nullptr) o->add("  %s", s.cameraFile[1]);
      for (int i = 2; i <= last; ++i) {
        if (i == 2 && s.cameraFile[1] == nullptr) o->add(" NULL");
        o->add("  %s", s.cameraFile[i]);
      }
      o->add("\n");
    }
  }
  if (type == CAM_CUSTOM && (B == BD_BRANT || B == BD_VANT)) {
    const std::uint8_t* c = s.customCamConfig;
    o->key("Camera Config");
    o->add("  %d  %d  %d  %d  %d  %d  %d  %d\n", c[0], c[1], c[2], c[3], c[4], c[6], c[5],
           s.fieldCtrl);
  } else if (type == CAM_CUSTOM && (B == BD_LORR || B == BD_HESK)) {
    o->key("Camera Config");
    o->add("  %d  %d\n", s.interlaceFlag, s.customCamParam);
  }
  if (s.cameraDark > 0) {
    o->key("Camera Dark");
    o->add("  %d\n", s.cameraDark);
  }
  if (s.cameraAlign != 0) {
    o->key("Camera Align");
    o->add("  %s\n", sys_enum_name(camera_align_table, s.cameraAlign));
  }
  const bool no_pixels = s.cameraBadPixels[0].x < 0;
  if (no_pixels && (s.cameraBpix != 0 || s.camBadFile != nullptr)) {
    if (s.camBadFile == nullptr || check_word(o, "Camera Bpix", s.camBadFile, optional_word_ok)) {
      o->key("Camera Bpix");
      o->add("  %d", s.cameraBpix);
      if (s.camBadFile != nullptr) o->add("  %s", s.camBadFile);
      o->add("\n");
    }
  } else if (!no_pixels) {
    for (int i = 0; i < SYS_MAX_BAD_PIXELS && s.cameraBadPixels[i].x >= 0; ++i) {
      if (i % 6 == 0) {
        if (i > 0) o->add("\n");
        o->add("%-*s  ", kKeyWidth, "Camera BPixels");
      } else {
        o->add(" ");
      }
      o->add("[%d,%d]", s.cameraBadPixels[i].x, s.cameraBadPixels[i].y);
    }
    o->add("\n");
  }
  if (s.cameraOptions != 0) {
    o->key("Camera Options");
    o->add("  %d\n", s.cameraOptions);
  }
  if (s.cameraPll != 1) {
    o->key("Camera Pll");
    o->add("  %d\n", s.cameraPll);
  }
  if (s.rampConfigName != nullptr && s.rampConfigName != SYS_RAMP_CONFIG_DEFAULT &&
      plain(o, "Ramp Config", s.rampConfigName)) {
    o->key("Ramp Config");
    o->add("  %s\n", s.rampConfigName);
  }
}

// The light of a file without a Light statement.
bool light_is_default(const sys_info_t& s) {
  static const sys_info_t defaults = [] {
    sys_info_t d{};
    sb_set_defaults(&d);
    return d;
  }();
  if (s.lightType != defaults.lightType) return false;
  for (int i = 0; i < SYS_MAX_LIGHTS; ++i) {
    if (s.lightWave[i].wavelength != defaults.lightWave[i].wavelength ||
        s.lightWave[i].bandwidth != defaults.lightWave[i].bandwidth) {
      return false;
    }
  }
  return true;
}

void write_light(Out* o, const sys_info_t& s) {
  const int S = s.sysType;
  const int B = s.instrBdType;
  if (B != BD_NONE && (s.lightType < LIGHT_HENE || s.lightType > LIGHT_LED)) {
    o->fail(ERR_SB_CAL_INFO_INCOMPLETE, "Light Type undefined.");
  }
  // A Light statement fills the wavelengths it leaves out with those of the board, so for the
  // light of a file without one it would read back as another light. Boards that require the
  // statement never have that light from a file.
  if (B == BD_BRANT || B == BD_TARN || !light_is_default(s)) {
    char key[64];
    std::snprintf(key, sizeof key, "Light %s", sys_enum_name(light_type_table, s.lightType));
    o->key(key);
    for (int i = 0; i < SYS_MAX_LIGHTS; ++i) {
      const sys_light_wave_t& w = s.lightWave[i];
      if (i > 0 && w.wavelength == 0) break;
      o->add(i == 0 ? "  " : " ");
      if (w.bandwidth == 0) {
        o->add("%.6f", w.wavelength * 1e6);
      } else {
        o->add("[%.6f,%.6f]", w.wavelength * 1e6, w.bandwidth * 1e6);
      }
    }
    o->add("\n");
  }

  if (s.llcInstrType != 0 && s.llcInstrPort != nullptr && plain(o, "LLC Instr", s.llcInstrPort)) {
    o->key("LLC Instr");
    o->add("  %s  %s\n", sys_enum_name(llc_instr_type_table, s.llcInstrType), s.llcInstrPort);
  }

  // Light-level range: written where the reader would not arrive at the same range itself.
  bool first = false;
  bool second = false;
  if (B == BD_LORR || B == BD_HESK) first = !range_is(s.llc[0], 10, 159);
  if (B == BD_TARN || S == SYS_ZEB410) first = !range_is(s.llc[0], 0, 4095), second = false;
  if (B == BD_CAN) {
    // Compared with what the reader gives any CAN board without the statement.
    second = !range_is(s.llc[1], 0, 65535);
    first = second || !range_is(s.llc[0], 0, 65535);
  }
  if (B == BD_BRANT) {
    second = !range_is(s.llc[1], 0, 100);
    first = second || !range_is(s.llc[0], 0, 4095);
  }
  if (first) {
    o->key("LLC Range");
    o->add("  %d  %d", s.llc[0].rangeMin, s.llc[0].rangeMax);
    if (second) o->add("  %d  %d", s.llc[1].rangeMin, s.llc[1].rangeMax);
    o->add("\n");
  }
  if (s.llc[1].ledConfig != 0) {
    o->key("LLC Config");
    o->add("  %d  %d\n", s.llc[0].ledConfig, s.llc[1].ledConfig);
  } else if (s.llc[0].ledConfig != 1) {
    o->key("LLC Config");
    o->add("  %d\n", s.llc[0].ledConfig);
  }
  if (s.lightType == LIGHT_LED) {
    o->key("LLC Freq");
    o->add("  %d\n", s.llc[0].pwmFreq);
  }
  if (s.llc[0].alignModePct != 100.0f) {
    o->key("LLC AlignModePct");
    o->add("  %s\n", num_f(s.llc[0].alignModePct).c_str());
  }
  // The reader asks every LORR board for a target, whatever the system type.
  if (B == BD_LORR || sys_in(S, {4, 8, 18, 19, 23, 25, 26, 27, 30, 32, 33})) {
    o->key("LLC Target");
    o->add("  %d\n", s.llc[0].target);
  }
  if (s.llcOptions != 0) {
    o->key("LLC Options");
    o->add("  %d\n", s.llcOptions);
  }
  if (s.llc[0].ledLimits[0].avgCurLimit != 0) {
    o->key("LLC AvgCurLimit");
    o->add("  %d  %d", s.llc[0].ledLimits[0].avgCurLimit, s.llc[0].ledLimits[1].avgCurLimit);
    if (s.llc[1].ledLimits[0].avgCurLimit != 0)
      o->add("  %d  %d", s.llc[1].ledLimits[0].avgCurLimit, s.llc[1].ledLimits[1].avgCurLimit);
    o->add("\n");
  }
  if (s.llc[0].ledLimits[0].fwdVoltage != 0) {
    o->key("LLC FwdVoltage");
    o->add("  %d  %d", s.llc[0].ledLimits[0].fwdVoltage, s.llc[0].ledLimits[1].fwdVoltage);
    if (s.llc[1].ledLimits[0].fwdVoltage != 0)
      o->add("  %d  %d", s.llc[1].ledLimits[0].fwdVoltage, s.llc[1].ledLimits[1].fwdVoltage);
    o->add("\n");
  }
}

void write_mags(Out* o, const char* keyword, const double* mags, int S) {
  const bool always = sys_in(S, {14, 16, 17, 21});
  if (!always && mags[0] == 0) return;
  o->key(keyword);
  o->add("  %6.4f", mags[0]);
  // The first two always where the system always has them, and every further one given.
  for (int i = 1; i < SYS_MAX_MAGS && (mags[i] != 0 || (always && i == 1)); ++i) {
    o->add("  %6.4f", mags[i]);
  }
  o->add("\n");
}

void write_optics(Out* o, const sys_info_t& s) {
  const int S = s.sysType;
  if (s.pztPwr >= 0) {
    o->key("PztPwr");
    o->add("  %d\n", s.pztPwr);
  }
  if (s.adcClock != 0) {
    o->key("ADC Clock");
    o->add("  %d\n", s.adcClock);
  }
  if (s.pifoc != nullptr) {
    o->key("Pifoc");
    if (sys_in(S, {5, 7, 11, 13, 16, 20})) {
      o->add("  %d  %.6f  %.6f\n", s.pifoc->id, s.pifoc->gain, s.pifoc->beta);
    } else {
      o->add("  %d\n", s.pifoc->id);
    }
    if (s.pifocPolarity != 0) {
      o->key("PifocPolarity");
      o->add("  %d\n", s.pifocPolarity);
    }
    if (s.pifoc->scannerType != 0) {
      o->key("PifocType");
      o->add("  %d\n", s.pifoc->scannerType);
    }
  }
  write_mags(o, "SysMag", s.sysMag, S);
  write_mags(o, "NomMag", s.nomMag, S);
  bool trans = false;
  for (int i = 0; i < s.magCount && i < SYS_MAX_MAGS; ++i)
    trans = trans || s.cameraTrans[i].x != 0 || s.cameraTrans[i].y != 0;
  if (s.cameraSplit[0] != 0) {
    o->key(s.cameraSplit[0] == 1 ? "Camera SplitX" : "Camera SplitY");
    o->add("  %d  %d\n", s.cameraSplit[1], s.cameraSplit[2]);
  }
  // The reader takes translations without a split camera too.
  if (s.cameraSplit[0] != 0 || trans) {
    for (int i = 0; i < s.magCount && i < SYS_MAX_MAGS; ++i) {
      o->key("Camera Trans");
      o->add("  %d  %d  %d\n", i, s.cameraTrans[i].x, s.cameraTrans[i].y);
    }
  }
}

void write_table_rows(Out* o, const char* keyword, const double (*rows)[VANT_N_DISPER],
                      int magCount) {
  for (int i = 0; i < magCount && i < VANT_MAX_MAGS; ++i) {
    if (!(rows[i][0] < FLT_MAX)) continue;
    o->key(keyword);
    o->add("  %d  %s", i, num(rows[i][0]).c_str());
    for (int j = 1; j < VANT_N_DISPER && rows[i][j] < FLT_MAX; ++j)
      o->add("  %s", num(rows[i][j]).c_str());
    o->add("\n");
  }
}

void write_vant(Out* o, const sys_info_t& s) {
  if (s.sysType != SYS_VANT || s.vantInfo == nullptr) return;
  const vant_info_t& v = *s.vantInfo;
  if (is_set(v.materialsFile) && plain(o, "VANTMaterials", v.materialsFile)) {
    o->key("VANTMaterials");
    o->add("  %s\n", v.materialsFile);
  }
  // Written only once given: the reader has no word for a value that was never set.
  if (v.sys[0] < HUGE_VAL && v.sys[1] < HUGE_VAL && v.sys[2] < HUGE_VAL && v.sys[3] < HUGE_VAL) {
    o->key("VANTSys");
    o->add("  %s  %s  %s  %s\n", num(v.sys[0], 8).c_str(), num(v.sys[1], 8).c_str(),
           num(v.sys[2], 8).c_str(), num(v.sys[3], 8).c_str());
  }
  o->key("VANTDmiScale");
  o->add("  %s\n", num(v.dmiScale, 8).c_str());
  o->key("VANTImageRot");
  o->add("  %s\n", num(v.imageRot, 8).c_str());
  if (v.zeroPtPos[0] < HUGE_VAL) {
    o->key("VANTZeroPtPos");
    o->add("  %s", num(v.zeroPtPos[0]).c_str());
    if (v.zeroPtPos[1] < HUGE_VAL) o->add("  %s", num(v.zeroPtPos[1]).c_str());
    o->add("\n");
  }
  write_table_rows(o, "VANTDisper", v.disper, s.magCount);
  write_table_rows(o, "VANTAvg_K0", v.avgK0, s.magCount);
  for (int i = 0; i < s.magCount && i < VANT_MAX_MAGS; ++i) {
    o->key("VANTDmiCenter");
    o->add("  %d  %s  %s\n", i, num_f(v.dmiCenter[i].x, 3).c_str(),
           num_f(v.dmiCenter[i].y, 3).c_str());
  }
  for (int i = 0; i < s.magCount && i < VANT_MAX_MAGS; ++i) {
    o->key("VANTTiltCenter");
    o->add("  %d  %s  %s\n", i, num_f(v.tiltCenter[i].x, 3).c_str(),
           num_f(v.tiltCenter[i].y, 3).c_str());
  }
  o->key("VANTZeroGagePer");
  add_days_time(o, v.zeroGagePer);
  o->add("\n");
  o->key("VANTTemperature");
  add_days_time(o, v.tempPer);
  o->add("   %0.2f\n", v.temperature);
  if (is_set(v.logFile) && plain(o, "VANTLog", v.logFile)) {
    o->key("VANTLog");
    o->add("  %s", v.logFile);
    if (v.logLimit != 1000000 || v.logKeep != 500000) o->add("  %d  %d", v.logLimit, v.logKeep);
    o->add("\n");
  }
}

void write_flag(Out* o, bool on, const char* keyword) {
  if (on) o->add("%s\n", keyword);
}

// `single`: the reader keeps the value with single precision.
void write_g(Out* o, bool on, const char* keyword, double value, bool single) {
  if (!on) return;
  o->key(keyword);
  o->add("  %s\n", num(value, 6, single).c_str());
}

void write_text(Out* o, const char* keyword, const char* text) {
  if (text == nullptr || !plain(o, keyword, text)) return;
  o->key(keyword);
  o->add("  %s\n", text);
}

void write_mechanics(Out* o, const sys_info_t& s) {
  const int S = s.sysType;
  if (s.scanCal[1] != 0 && s.scanCal[1] != 1) {
    o->key("ScanCal");
    o->add("  %s  %s\n", num(s.scanCal[0]).c_str(), num(s.scanCal[1]).c_str());
  } else if (s.scanCal[0] != 0 && s.scanCal[0] != 1) {
    o->key("ScanCal");
    o->add("  %s\n", num(s.scanCal[0]).c_str());
  }
  if (s.turretType != 0) {
    o->key("Turret");
    if (s.turretPositions == 5) {
      o->add("  %d\n", s.turretType);
    } else {
      o->add("  %d  %d\n", s.turretType, s.turretPositions);
    }
  }
  if (s.zoomType != 0) {
    o->key("Zoom");
    o->add("  %d\n", s.zoomType);
  }
  write_flag(o, s.useDualBrushMotor == 0, "IgnoreDualBrushMotor");
  write_flag(o, s.useLargeAp == 0, "IgnoreLAPS");
  write_flag(o, s.useWand == 0, "IgnoreWand");
  write_flag(o, s.useFocusNdw == 0, "IgnoreFocusNDW");
  write_flag(o, s.useZoom == 0, "IgnoreZoom");
  write_flag(o, s.useTriplePzt == 0, "IgnorePZT");
  write_flag(o, s.ringSpot == 1, "RingSpot");
  write_g(o, s.diffDiskRate != -1.0f, "DiffDiskRate", s.diffDiskRate, true);
  write_g(o, s.diffDiskFraction != 0.85f, "DiffDiskFraction", s.diffDiskFraction, true);
  write_g(o, s.xAxisBacklash != 0, "XAxisBacklash", s.xAxisBacklash, true);
  write_g(o, s.yAxisBacklash != 0, "YAxisBacklash", s.yAxisBacklash, true);
  write_g(o, s.zAxisCal != 0 && s.zAxisCal != 1, "ZAxisCal", s.zAxisCal, true);
  // 0 is a backlash of its own; only the reader's default may be left out.
  write_g(o, s.zAxisBacklash != 5, "ZAxisBacklash", s.zAxisBacklash, true);
  if (s.zEncoder != 0) {
    o->key("ZEncoder");
    o->add("  %d\n", s.zEncoder);
  }
  if (s.zExternalClosedLoop != 0) {
    o->key("ZCanClosedLoop");
    o->add("  %d\n", s.zExternalClosedLoop);
  }
  for (int i = 0; i < SYS_N_SDC_CAL; ++i) {
    const sdc_cal_t& c = s.sdcCal[i];
    if (!sys_sdc_cal_is_set(c)) continue;
    o->key("SdcCal");
    o->add("  %d  %s  %s  %s  %s  %s  %s  %s  %s\n", i, num_f(c.sdc1).c_str(),
           num_f(c.sdc2).c_str(), num_f(c.sdc3).c_str(), num_f(c.sdc4).c_str(),
           num_f(c.sdc5).c_str(), num_f(c.sdc6).c_str(), num(c.sdc7).c_str(), num(c.sdc8).c_str());
  }
  write_g(o, S == SYS_WENDRIK, "RadCrvFocCal", s.radCrvFocCal, true);
  write_g(o, S == SYS_WENDRIK, "RadCrvPwrCal", s.radCrvPwrCal, true);
  // The reader refuses these systems without the statement, so 0 is written too.
  if (s.invertData != 0 || sys_in(S, {SYS_TARN, SYS_VANT, SYS_WENDRIK})) {
    o->key("InvertData");
    o->add("  %d\n", s.invertData);
  }
  write_flag(o, s.noIntensAvg != 0, "NoIntensAvg");
  write_flag(o, s.touchScreen != 0, "TouchScreen");
}

bool pid_equal(const pid_set_t& a, const pid_set_t& b) {
  return a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3 && a.p4 == b.p4 && a.flag == b.flag &&
         a.p6 == b.p6 && a.g1 == b.g1 && a.g2 == b.g2 && a.g3 == b.g3 && a.g4 == b.g4;
}

void add_pid_values(Out* o, const pid_set_t& p) {
  o->add("  %d  %d  %d  %d  %d  %d  %s  %s  %s  %s\n", p.p1, p.p2, p.p3, p.p4, p.flag, p.p6,
         num_f(p.g1).c_str(), num_f(p.g2).c_str(), num_f(p.g3).c_str(), num_f(p.g4).c_str());
}

void write_motion(Out* o, const sys_info_t& s) {
  if (s.motionCtrlConfig != nullptr && s.motionCtrlDevice != nullptr &&
      plain(o, "MotionCtrl", s.motionCtrlConfig) && plain(o, "MotionCtrl", s.motionCtrlDevice)) {
    o->key("MotionCtrl");
    o->add("  %s  %s\n", s.motionCtrlConfig, s.motionCtrlDevice);
  }
  if (s.posInstrType != 0 && s.posInstrDevice != nullptr &&
      plain(o, "PosInstr", s.posInstrDevice) &&
      (s.posInstrConfig == nullptr || plain(o, "PosInstr", s.posInstrConfig))) {
    o->key("PosInstr");
    o->add("  %s  %s", sys_enum_name(pos_instr_type_table, s.posInstrType), s.posInstrDevice);
    if (s.posInstrConfig != nullptr) o->add("  %s", s.posInstrConfig);
    o->add("\n");
  }
  if (s.tempSensorType != 0 && s.tempSensorPort != nullptr &&
      plain(o, "TempSensor", s.tempSensorPort)) {
    o->key("TempSensor");
    o->add("  %s  %s\n", sys_enum_name(temp_sensor_type_table, s.tempSensorType), s.tempSensorPort);
  }
  write_text(o, "PendentMenu", s.pendentMenu);
  for (int i = 0; i < SYS_N_AXES; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "AxisComp_%c", kAxisLetters[i]);
    write_text(o, key, s.axisComp[i]);
  }
  for (int i = 0; i < SYS_N_AXES; ++i) {
    const pid_vals_t* p = s.pidVals[i];
    if (p == nullptr) continue;
    const bool fast = !pid_equal(p->fast, PID_SET_DEFAULT);
    const bool slow = !pid_equal(p->slow, PID_SET_DEFAULT);
    if (fast && slow && pid_equal(p->fast, p->slow)) {
      o->add("PidVals_%c", kAxisLetters[i]);
      add_pid_values(o, p->fast);
      continue;
    }
    char key[24];
    if (fast) {
      std::snprintf(key, sizeof key, "PidVals_%c Fast", kAxisLetters[i]);
      o->key(key);
      add_pid_values(o, p->fast);
    }
    if (slow) {
      std::snprintf(key, sizeof key, "PidVals_%c Slow", kAxisLetters[i]);
      o->key(key);
      add_pid_values(o, p->slow);
    }
  }
}

void write_wave_monitor(Out* o, const sys_info_t& s) {
  const bool prell = s.sysType == SYS_PRELL || s.sysType == SYS_PRELL_CAN;
  write_text(o, "wmComm", s.wmComm);
  if (s.wmSysGain > 0) {
    o->key("wmSysGain");
    o->add("  %f\n", static_cast<double>(s.wmSysGain));
  }
  // The reader refuses these systems without the statement, so 0 is written too.
  if (s.wmMonOPD > 0 || prell) {
    o->key("wmMonOPD");
    o->add("  %f\n", s.wmMonOPD);
  }
  if (s.wmTuneRange[1] > 0 && s.wmTuneRange[1] < HUGE_VAL) {
    o->key("wmTuneRange");
    o->add("  %.3f  %.3f\n", s.wmTuneRange[1] / 1e9, s.wmTuneRange[0] / 1e9);
  }
  if (s.wmTuneRate[1] > 0 && s.wmTuneRate[1] < HUGE_VAL) {
    o->key("wmTuneRate");
    o->add("  %.3f  %.3f\n", s.wmTuneRate[1] / 1e9, s.wmTuneRate[0] / 1e9);
  }
  if (s.wmMaxBuckets != 1900 || s.wmMaxMemory != 2147483647) {
    // In whole units of 1048576 bytes, rounded up: the reader clamps 2048 to the largest
    // memory, which is the default.
    const std::int64_t units = (static_cast<std::int64_t>(s.wmMaxMemory) + 1048575) / 1048576;
    o->key("wmMaxBuckets");
    o->add("  %d  %lld\n", s.wmMaxBuckets, static_cast<long long>(units));
  }
  if (s.vantsiInvertData != 0) {
    o->key("VantsiInvertData");
    o->add("  %d\n", s.vantsiInvertData);
  }
  if (is_set(s.absWaveMeter) && plain(o, "AbsWaveMeter", s.absWaveMeter)) {
    o->key("AbsWaveMeter");
    o->add("  %d  %s\n", s.absWaveMeterMode, s.absWaveMeter);
  }
  if (s.dynWaveGen != nullptr) {
    o->key("DynWaveGen");
    o->add("  %d  %d  %d\n", s.dynWaveGen->gpibBoard, s.dynWaveGen->gpibPrimary,
           s.dynWaveGen->gpibSecondary);
  }
}

void write_radius_scale(Out* o, const char* keyword, const radius_scale_t& r) {
  if (!(r.given == 1 || r.mode == 1 || r.scaleA > 0 || r.scaleB > 0 || r.count != 0 ||
        r.scaleC > 0)) {
    return;
  }
  o->key(keyword);
  o->add("  %d  %s  %s  %d  %s\n", r.mode, num(r.scaleA).c_str(), num(r.scaleB).c_str(), r.count,
         num(r.scaleC).c_str());
}

void write_zoom_and_rest(Out* o, const sys_info_t& s) {
  if (s.lorrEncZoom != nullptr) {
    const lorr_enc_zoom_t& z = *s.lorrEncZoom;
    o->key("LorrEncZoomConfig");
    o->add("  %d\n", z.config);
    // Negative backlash is valid; only the reader's 0 may be left out.
    if (z.backlash != 0) {
      o->key("LorrEncZoomBacklash");
      o->add("  %d\n", z.backlash);
    }
    if (z.progLim[0] > 0 || z.progLim[1] > 0) {
      o->key("LorrEncZoomProgLim");
      o->add("  %d  %d\n", z.progLim[0], z.progLim[1]);
    }
    if (z.wandLim[0] > 0 || z.wandLim[1] > 0) {
      o->key("LorrEncZoomWandLim");
      o->add("  %d  %d\n", z.wandLim[0], z.wandLim[1]);
    }
    if (z.nStdMags > 0) {
      o->key("LorrEncZoomStdMags");
      o->add("  %s", num(z.stdMags[0]).c_str());
      for (int i = 1; i < z.nStdMags && i < LORR_ENC_ZOOM_MAX_MAGS; ++i)
        o->add("  %s", num(z.stdMags[i]).c_str());
      o->add("\n");
    }
    write_text(o, "LorrEncZoomCalFile", z.calFile);
  }
  write_radius_scale(o, "EncodedRadiusScale", s.encodedRadiusScale);
  write_radius_scale(o, "IntfRadiusScale", s.intfRadiusScale);
  if (s.sleepTimeout != 14400) {
    const int t = s.sleepTimeout;
    o->key("SleepTimeout");
    o->add("  %d:%02d:%02d\n", t / 3600, t % 3600 / 60, t % 60);
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Putting the file in place
// ---------------------------------------------------------------------------------------------

std::string reason_text(int error) {
  std::string reason;
  if (!plat_error_text(plat_error_from_errno(error), &reason)) reason = std::strerror(error);
  return reason;
}

// The text goes to a temporary file beside the target, renamed over it only when all of it was
// written (core/file_replace.h); a device or FIFO target is written into.
void put_in_place(Out* o, const std::string& target) {
  u_replace_t out;
  if (!u_replace_begin(&out, target.c_str(), "_calfile", 0644)) {
    if (out.direct) {
      o->fail(ERR_CANT_WRITE_FILE, "Cannot open temp file \"%s\": %s", out.target.c_str(),
              reason_text(out.error).c_str());
    } else {
      o->fail(ERR_CANT_CREATE_FILE, "Cannot create temp file.");
    }
    return;
  }
  u_replace_write(&out, o->text.data(), o->text.size());
  if (u_replace_commit(&out)) return;
  const std::string& written = out.direct ? out.target : out.temp;
  if (out.failed == U_REPLACE_WRITE) {
    o->fail(ERR_CANT_WRITE_FILE, "Cannot write temp file \"%s\": %s", written.c_str(),
            reason_text(out.error).c_str());
  } else {
    o->fail(ERR_CANT_WRITE_FILE, "Cannot copy temp file \"%s\" to \"%s\"", written.c_str(),
            target.c_str());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 4. sb_writeCal
// ---------------------------------------------------------------------------------------------

err_code_t sb_writeCal(int sysIndex, const char* path) {
  if (sysIndex < 0 || sysIndex >= SYS_MAX_SYSTEMS) return ERR_PARAM_OUT_OF_RANGE;
  sys_info_t& s = sysInfo[sysIndex];
  if (s.calFd > 0) {
    ::close(s.calFd);
    s.calFd = 0;
  }

  std::string target;
  if (is_set(path)) {
    target = path;
  } else {
    const char* dir = u_config_dir();
    target = std::string(dir != nullptr ? dir : ".") + "/" + u_default_cal_name(s.calDigit);
  }
  sb_write_error_begin(target.c_str());
  Out o;
  // A cut path would name another file.
  if (target.size() > SB_WRITE_PATH_MAX) {
    o.fail(ERR_INVALID_PARAM, "Path longer than %zu characters.", SB_WRITE_PATH_MAX);
    return o.err;
  }

  write_identity(&o, s);
  write_camera(&o, s);
  write_light(&o, s);
  write_optics(&o, s);
  write_vant(&o, s);
  write_mechanics(&o, s);
  write_motion(&o, s);
  write_wave_monitor(&o, s);
  write_zoom_and_rest(&o, s);

  // Every fault of the record has been reported by now; a faulty record never replaces the
  // target.
  if (o.err == 0) put_in_place(&o, target);
  return o.err;
}
