// The system information records, the enumeration tables, and the calibration defaults.
//
//   1. enumeration tables and look-ups
//   2. the records
//   3. owned texts and sub-records
//   4. sb_set_defaults

#include "calibration/sys_info.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>

#include "calibration/bad_pixels.h"
#include "calibration/vant.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/enc_zoom.h"

// ---------------------------------------------------------------------------------------------
// 1. Enumeration tables
// ---------------------------------------------------------------------------------------------

namespace {

// The position in this list is the enumeration value, so index 14, "Tarn", must stay SYS_TARN. A
// name put in the middle would shift the names after it away from their values.
constexpr const char* kSysTypeNames[] = {
    "Unknown",    "Hollin",       "Olvex",      "OlvexNT",  "LORR",    "OlvexBR",
    "OlvexLR",    "OlvexBRLR",    "HollinLORR", "SWO",      "OlvexVS", "OlvexBRICO",
    "OlvexLRICO", "OlvexBRLRICO", "Tarn",       "HESK",     "VANT",    "Wendrik",
    "JDX",        "PRELL",        "OlvexDelta", "ZEB410",   "HX3100",  "LorrCan",
    "HollinFP",   "HollinPH",     "JdxCan",     "YbLorr",   "HX310S",  "HX310P",
    "PRELL_CAN",  "HX4100",       "YbLorrCan",  "HESK_CAN", "HX410S",  "HX410P",
};
// The assertion checks the count and not the order. The 36 names cover values 0 to 35, which
// leaves SYS_SPECIAL (36) outside the table.
static_assert(std::size(kSysTypeNames) == 36);

// Aliases share a value: "lynd" gives SYS_TARN, "vantsi" SYS_PRELL and "oru" SYS_ZEB410. The main
// word stands before its alias because sys_enum_keyword returns the first match. Values 0 to 3 and
// SYS_SWO have no word here, so a look-up cannot select them.
constexpr sys_keyword_t kSysTypeKeywords[] = {
    {"lorr", SYS_LORR},
    {"olvexbr", SYS_OLVEXBR},
    {"olvexlr", SYS_OLVEXLR},
    {"olvexbrlr", SYS_OLVEXBRLR},
    {"hollinlorr", SYS_HOLLINLORR},
    {"olvexvs", SYS_OLVEXVS},
    {"olvexbrico", SYS_OLVEXBRICO},
    {"olvexlrico", SYS_OLVEXLRICO},
    {"olvexbrlrico", SYS_OLVEXBRLRICO},
    {"tarn", SYS_TARN},
    {"lynd", SYS_TARN},
    {"hesk", SYS_HESK},
    {"vant", SYS_VANT},
    {"wendrik", SYS_WENDRIK},
    {"jdx", SYS_JDX},
    {"prell", SYS_PRELL},
    {"vantsi", SYS_PRELL},
    {"olvexdelta", SYS_OLVEXDELTA},
    {"zeb410", SYS_ZEB410},
    {"oru", SYS_ZEB410},
    {"hx3100", SYS_HX3100},
    {"lorrcan", SYS_LORRCAN},
    {"hollinfp", SYS_HOLLINFP},
    {"hollinph", SYS_HOLLINPH},
    {"jdxcan", SYS_JDXCAN},
    {"yblorr", SYS_YBLORR},
    {"hx310s", SYS_HX310S},
    {"hx310p", SYS_HX310P},
    {"prell_can", SYS_PRELL_CAN},
    {"hx4100", SYS_HX4100},
    {"yblorrcan", SYS_YBLORRCAN},
    {"hesk_can", SYS_HESK_CAN},
    {"hx410s", SYS_HX410S},
    {"hx410p", SYS_HX410P},
    {"special", SYS_SPECIAL},
};

constexpr const char* kInstrBdTypeNames[] = {"None", "BRANT", "QP",   "LORR", "Pelta",
                                             "Tarn", "HESK",  "VANT", "CAN",  "NOTNEEDED"};
static_assert(std::size(kInstrBdTypeNames) == 10);

// BD_QP and BD_PELTA have names but no keyword, so sys_enum_keyword returns null for them.
constexpr sys_keyword_t kInstrBdTypeKeywords[] = {
    {"none", BD_NONE}, {"brant", BD_BRANT}, {"lorr", BD_LORR},
    {"tarn", BD_TARN}, {"lynd", BD_TARN},   {"hesk", BD_HESK},
    {"vant", BD_VANT}, {"can", BD_CAN},     {"notneeded", BD_NOTNEEDED},
};

constexpr const char* kCameraTypeNames[] = {
    "Unknown", "XC77CE",  "P62505",  "CID2220",   "VIDICON",   "EEV1715A",   "TM6705",
    "XC7500",  "XC7500S", "SMD4M15", "INFRACAMA", "CID2250",   "CUSTOM",     "TM6710",
    "SIM200",  "BASLER",  "SU320",   "DGFLY640",  "DGFLY1024", "IMPERXVGA",  "ADIMEC1000",
    "A311F",   "A312F",   "TM6740",  "DGFLY6200", "SCA640",    "ADIMEC4050", "ADIMEC4150",
    "PIA640",  "E2V7899", "PIA1000", "SCA640G",   "A504K",
};
static_assert(std::size(kCameraTypeNames) == 33);

// "xc77" is a second word for CAM_XC77CE. CAM_UNKNOWN and CAM_INFRACAMA have no word.
constexpr sys_keyword_t kCameraTypeKeywords[] = {
    {"xc77ce", CAM_XC77CE},       {"xc77", CAM_XC77CE},           {"p62505", CAM_P62505},
    {"cid2220", CAM_CID2220},     {"vidicon", CAM_VIDICON},       {"eev1715a", CAM_EEV1715A},
    {"tm6705", CAM_TM6705},       {"xc7500", CAM_XC7500},         {"xc7500s", CAM_XC7500S},
    {"smd4m15", CAM_SMD4M15},     {"cid2250", CAM_CID2250},       {"custom", CAM_CUSTOM},
    {"tm6710", CAM_TM6710},       {"sim200", CAM_SIM200},         {"basler", CAM_BASLER},
    {"su320", CAM_SU320},         {"dgfly640", CAM_DGFLY640},     {"dgfly1024", CAM_DGFLY1024},
    {"imperxvga", CAM_IMPERXVGA}, {"adimec1000", CAM_ADIMEC1000}, {"a311f", CAM_A311F},
    {"a312f", CAM_A312F},         {"tm6740", CAM_TM6740},         {"dgfly6200", CAM_DGFLY6200},
    {"sca640", CAM_SCA640},       {"adimec4050", CAM_ADIMEC4050}, {"adimec4150", CAM_ADIMEC4150},
    {"pia640", CAM_PIA640},       {"e2v7899", CAM_E2V7899},       {"pia1000", CAM_PIA1000},
    {"sca640g", CAM_SCA640G},     {"a504k", CAM_A504K},
};

constexpr const char* kLightTypeNames[] = {"Unknown", "HeNe", "Diode", "White", "Special", "LED"};

constexpr sys_keyword_t kLightTypeKeywords[] = {
    {"hene", LIGHT_HENE},       {"diode", LIGHT_DIODE}, {"white", LIGHT_WHITE},
    {"special", LIGHT_SPECIAL}, {"led", LIGHT_LED},
};

constexpr const char* kFgTypeNames[] = {"None",   "TKB",     "Matrox",   "Pulsar",     "Genesis",
                                        "Corona", "Bandit",  "FireWire", "CameraLink", "FlashBus",
                                        "GigE",   "X64LVDS", "PC2Vision"};
static_assert(std::size(kFgTypeNames) == 13);

constexpr sys_keyword_t kFgTypeKeywords[] = {
    {"none", FG_NONE},           {"tkb", FG_TKB},           {"matrox", FG_MATROX},
    {"pulsar", FG_PULSAR},       {"genesis", FG_GENESIS},   {"corona", FG_CORONA},
    {"bandit", FG_BANDIT},       {"firewire", FG_FIREWIRE}, {"cameralink", FG_CAMERALINK},
    {"flashbus", FG_FLASHBUS},   {"gige", FG_GIGE},         {"x64lvds", FG_X64LVDS},
    {"pc2vision", FG_PC2VISION},
};

constexpr const char* kPosInstrTypeNames[] = {
    "None",     "Brelt",  "KVT",    "Heid",      "TOVEN",     "MicroLYNX",
    "ZEncoder", "USDED2", "KVT730", "METRONICS", "QVXKVT730", "Renishaw_StepNet",
    "StepNet"};
static_assert(std::size(kPosInstrTypeNames) == 13);

// Unlike the frame-grabber and board tables, this one has no "none" word. POS_NONE comes from the
// defaults, and looking up "none" returns false.
constexpr sys_keyword_t kPosInstrTypeKeywords[] = {
    {"brelt", POS_BRELT},
    {"kvt", POS_KVT},
    {"heid", POS_HEID},
    {"toven", POS_TOVEN},
    {"microlynx", POS_MICROLYNX},
    {"zencoder", POS_ZENCODER},
    {"usded2", POS_USDED2},
    {"kvt730", POS_KVT730},
    {"metronics", POS_METRONICS},
    {"qvxkvt730", POS_QVXKVT730},
    {"renishaw_stepnet", POS_RENISHAW_STEPNET},
    {"stepnet", POS_STEPNET},
};

constexpr const char* kTempSensorTypeNames[] = {"None", "Euro2216e"};
constexpr sys_keyword_t kTempSensorTypeKeywords[] = {{"euro2216e", TEMP_SENSOR_EURO2216E}};

constexpr const char* kLlcInstrTypeNames[] = {"None", "LQ240KS", "LQ240KS_B", "TARN"};
constexpr sys_keyword_t kLlcInstrTypeKeywords[] = {
    {"lq240ks", LLC_INSTR_LQ240KS}, {"lq240ks_b", LLC_INSTR_LQ240KS_B}, {"tarn", LLC_INSTR_TARN}};

constexpr const char* kCameraAlignNames[] = {"Default", "Center", "TopLeft"};
constexpr sys_keyword_t kCameraAlignKeywords[] = {{"default", CAMERA_ALIGN_DEFAULT},
                                                  {"center", CAMERA_ALIGN_CENTER},
                                                  {"topleft", CAMERA_ALIGN_TOPLEFT}};

constexpr const char* kLlcModeNames[] = {"Manual", "Auto", "AutoHi", "Knob"};

// Both counts are deduced from the array types, so they follow the lists when entries are added.
// The table keeps pointers to the arrays, which therefore need static storage.
template <std::size_t N, std::size_t K>
constexpr sys_enum_table_t make_table(const char* title, const char* const (&names)[N],
                                      const sys_keyword_t (&keywords)[K]) {
  return {title, names, static_cast<int>(N), keywords, static_cast<int>(K)};
}

// Both views have a known length, so texts of different length are unequal: "lorr" does not match
// the start of "lorrcan". Neither view needs a terminating NUL.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      // The explicit A to Z range keeps the comparison independent of the locale and well defined
      // for negative char values; other characters must match exactly.
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

// constinit makes the compiler build these tables, so start-up code in any other module can
// already use them.
constinit const sys_enum_table_t sys_type_table =
    make_table("SYS_TYPE", kSysTypeNames, kSysTypeKeywords);
constinit const sys_enum_table_t instr_bd_type_table =
    make_table("INSTR_BD_TYPE", kInstrBdTypeNames, kInstrBdTypeKeywords);
constinit const sys_enum_table_t camera_type_table =
    make_table("CAMERA_TYPE", kCameraTypeNames, kCameraTypeKeywords);
constinit const sys_enum_table_t light_type_table =
    make_table("LIGHT_TYPE", kLightTypeNames, kLightTypeKeywords);
constinit const sys_enum_table_t fg_type_table =
    make_table("FG_TYPE", kFgTypeNames, kFgTypeKeywords);
constinit const sys_enum_table_t pos_instr_type_table =
    make_table("POS_INSTR_TYPE", kPosInstrTypeNames, kPosInstrTypeKeywords);
constinit const sys_enum_table_t temp_sensor_type_table =
    make_table("TEMP_SENSOR_TYPE", kTempSensorTypeNames, kTempSensorTypeKeywords);
constinit const sys_enum_table_t llc_instr_type_table =
    make_table("LLC_INSTR_TYPE", kLlcInstrTypeNames, kLlcInstrTypeKeywords);
constinit const sys_enum_table_t camera_align_table =
    make_table("CAMERA_ALIGN", kCameraAlignNames, kCameraAlignKeywords);
// Built by hand because make_table needs a real keyword array. With a count of 0 the keyword loops
// do not run: sys_enum_lookup returns false and sys_enum_keyword returns null.
constinit const sys_enum_table_t llc_mode_table = {
    "LLC_MODE", kLlcModeNames, static_cast<int>(std::size(kLlcModeNames)), nullptr, 0};

// For example, SYS_SPECIAL is 36 and the system table has 36 names, so it comes out as entry 0,
// "Unknown", just as -1 does.
const char* sys_enum_name(const sys_enum_table_t& table, int value) {
  // The range is checked before the look-up: values read from a file or a board can be
  // anything, and the writer names an unknown value by entry 0.
  if (value < 0 || value >= table.nNames) return table.names[0];
  return table.names[value];
}

// Scans in table order and stops at the first match, so "Lynd" yields SYS_TARN (14). On failure
// the output is left untouched, so a caller can preset it with a fallback.
bool sys_enum_lookup(const sys_enum_table_t& table, std::string_view word, std::int32_t* value) {
  for (int i = 0; i < table.nKeywords; ++i) {
    if (equal_ignoring_case(word, table.keywords[i].keyword)) {
      // A null output pointer is allowed and turns the call into a plain test of whether the word
      // is known.
      if (value != nullptr) *value = table.keywords[i].value;
      return true;
    }
  }
  return false;
}

// Table order decides between aliases: SYS_TARN gives "tarn" and not "lynd". Callers must handle
// null, which values such as SYS_HOLLIN produce.
const char* sys_enum_keyword(const sys_enum_table_t& table, int value) {
  for (int i = 0; i < table.nKeywords; ++i) {
    if (table.keywords[i].value == value) return table.keywords[i].keyword;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// 2. The records
// ---------------------------------------------------------------------------------------------

namespace {

// A record as the process starts it: all zero, except that every port handle is closed, so
// that no module takes a port as open because its handle is 0.
constexpr sys_info_t initial_record() {
  // Zeroing first gives null for the owned pointers, which the release helpers rely on when the
  // defaults are applied for the first time.
  sys_info_t r{};
  r.jwLink = JW_LINK_CLOSED;
  r.posInstr.handle = PI_HANDLE_CLOSED;
  r.tempSensorHandle = SIO_CLOSED;
  r.llcInstrHandle = SIO_CLOSED;
  r.wmHandle = SIO_CLOSED;
  return r;
}

}  // namespace

// The list must hold one initial_record() per system. If SYS_MAX_SYSTEMS grew without it, the
// extra records would be plain zero, with handles of 0 instead of closed ones.
constinit sys_info_t sysInfo[SYS_MAX_SYSTEMS] = {initial_record(), initial_record(),
                                                 initial_record(), initial_record()};

constinit std::uint16_t sys_menu_item_count = 0;

const char SYS_RAMP_CONFIG_DEFAULT[] = "rampcfg.txt";

// ---------------------------------------------------------------------------------------------
// 3. Owned texts and sub-records
// ---------------------------------------------------------------------------------------------

namespace {

// Compares addresses, not characters. A heap copy that also reads "rampcfg.txt" is not the
// constant and is released normally.
bool is_constant_text(const char* text) { return text == SYS_RAMP_CONFIG_DEFAULT; }

}  // namespace

// The field must be null, the constant, or memory that u_free_fn can release. Clearing it
// afterwards makes a second call harmless.
void sys_free_text(char** field) {
  if (field == nullptr || *field == nullptr) return;
  if (!is_constant_text(*field)) u_free_fn(*field);
  *field = nullptr;
}

err_code_t sys_set_text(char** field, const char* text) {
  if (field == nullptr) return ERR_INVALID_PARAM;
  char* copy = nullptr;
  if (text != nullptr) {
    // The extra byte holds the terminating NUL. An empty text therefore becomes a one-byte copy,
    // distinct from null, which means absent.
    std::size_t n = std::strlen(text) + 1;
    copy = static_cast<char*>(u_malloc_fn(n));
    if (copy == nullptr) return ERR_NO_MEM;
    std::memcpy(copy, text, n);
  }
  // The old text goes only after the copy exists. This keeps the field intact when memory runs out
  // and lets `text` point into the very text being replaced.
  sys_free_text(field);
  *field = copy;
  return 0;
}

// Recognises the markers that sb_set_defaults stores. They are assigned and not computed, so exact
// comparison is reliable; an entry still at its defaults fails at sdc1.
bool sys_sdc_cal_is_set(const sdc_cal_t& e) {
  for (float f : {e.sdc1, e.sdc2, e.sdc3, e.sdc4, e.sdc5, e.sdc6}) {
    if (f == FLT_MAX) return false;
  }
  return e.sdc7 != 0.0 && e.sdc8 != 0.0;
}

std::int32_t sys_wm_max_memory(std::int64_t mebibytes) {
  // The field is signed 32-bit: 2048 MiB and more do not fit, so they give the largest value
  // rather than a wrapped (negative) one.
  constexpr std::int64_t kMax = INT32_MAX;
  // Zero and negative sizes are caught here, so the shift below works on positive values.
  if (mebibytes <= 0) return 0;
  // kMax >> 20 is 2047, so the limit is 2048. An input of 2047 still fits and gives 2047 * 1048576
  // = 2146435072; 2048 would give 2147483648, one more than the field holds.
  if (mebibytes >= (kMax >> 20) + 1) return INT32_MAX;
  return static_cast<std::int32_t>(mebibytes << 20);
}

// An existing generator is kept and reported as success, so repeated calls neither leak it nor
// lose its buffers or address.
err_code_t dyn_wave_gen_alloc(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  if (sip->dynWaveGen != nullptr) return 0;
  // The zeroed block gives null buffer pointers, so dyn_wave_gen_free has no stray addresses to
  // release if the buffers were never filled.
  auto* dw = static_cast<dyn_wave_gen_t*>(u_calloc_fn(1, sizeof(dyn_wave_gen_t)));
  if (dw == nullptr) return ERR_NO_MEM;
  // -1 marks the address as not set; 0 would not do, since it is a valid primary address.
  dw->gpibBoard = -1;
  dw->gpibPrimary = -1;
  dw->gpibSecondary = -1;
  dw->gpibSpare = -1;
  // Attached last, so the record does not point at a half-filled generator.
  sip->dynWaveGen = dw;
  return 0;
}

void dyn_wave_gen_free(sys_info_t* sip) {
  if (sip == nullptr || sip->dynWaveGen == nullptr) return;
  // The buffers go before the block, because the block holds the only pointers to them that this
  // function has.
  for (void*& buffer : sip->dynWaveGen->buffer) {
    u_free_fn(buffer);
    buffer = nullptr;
  }
  u_free_fn(sip->dynWaveGen);
  sip->dynWaveGen = nullptr;
}

// The process-wide count must describe this list: it sets how many entries are read. A null list
// returns early and leaves the count alone.
int sys_free_menu_items(sys_menu_item_t** list) {
  if (list == nullptr || *list == nullptr) return 0;
  for (int i = 0; i < sys_menu_item_count; ++i) {
    sys_free_text(&(*list)[i].label);
    sys_free_text(&(*list)[i].command);
  }
  // The array is released after the texts, since their pointers are stored inside it.
  u_free_fn(*list);
  *list = nullptr;
  // The count describes the list just released; left as it was it would describe a list that
  // no longer exists.
  sys_menu_item_count = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 4. The defaults
// ---------------------------------------------------------------------------------------------

namespace {

// Sets the configured part of the record. The mode, the current and previous level and the LED
// limits keep their values.
void set_llc_defaults(llc_info_t* llc, std::uint16_t target, std::uint8_t ledConfig) {
  llc->rangeMax = 0;
  llc->rangeMin = 0;
  llc->target = target;
  llc->ledConfig = ledConfig;
  llc->pwmFreq = 35000;
  llc->alignModePct = 100.0f;
}

// No port the platform opens has the handle 0; a 0 in a handle field means the record was
// zeroed rather than set up, and the port is closed.
void close_zero_handle(sio_port_t* handle) {
  if (*handle == 0) *handle = SIO_CLOSED;
}

}  // namespace

// Owned fields are released before they are replaced, so on entry they must be null or valid. The
// call can be repeated before each read. Fields not mentioned here, such as calFilePath, pifoc,
// wmComm and dynWaveGen, keep their contents.
sys_info_t* sb_set_defaults(sys_info_t* sip) {
  if (sip == nullptr) return sip;

  // Identity and light.
  sys_free_text(&sip->instrName);
  sip->fgType = FG_NONE;
  sip->calVersion = 0;
  sys_free_text(&sip->instrComm);
  sip->unit = 0;
  sip->buildDate = 0;
  sip->serialNumber = 0;
  sip->instrBdType = BD_NONE;
  sip->sysType = SYS_UNKNOWN;
  sip->cameraType = CAM_UNKNOWN;
  sip->lightType = LIGHT_HENE;
  // 0.6328 micrometres converted to metres, 6.328e-7: the red helium-neon line, matching
  // LIGHT_HENE above.
  sip->lightWave[0] = {0.6328 * 1e-6, 0.0};
  // A wavelength of 0 ends the list, so the default list has one entry.
  for (int i = 1; i < SYS_MAX_LIGHTS; ++i) sip->lightWave[i] = {0.0, 0.0};

  // Light-level control and magnifications.
  set_llc_defaults(&sip->llc[0], 150, 1);
  set_llc_defaults(&sip->llc[1], 0, 0);
  sip->llcOptions = 0;
  sip->magCount = 0;
  std::fill(std::begin(sip->sysMag), std::end(sip->sysMag), 0.0);
  std::fill(std::begin(sip->nomMag), std::end(sip->nomMag), 0.0);
  sip->scanCal[0] = 1.0;
  sip->scanCal[1] = 1.0;

  // Turret, zoom, nodes in use, motion axes.
  sip->turretType = 0;
  sip->turretPositions = 5;
  sip->zoomType = 0;
  // The use switches in this group start on; ringSpot starts off.
  sip->useTriplePzt = 1;
  sip->useLargeAp = 1;
  sip->useWand = 1;
  sip->useZoom = 1;
  sip->ringSpot = 0;
  sip->useDualBrushMotor = 1;
  sip->useFocusNdw = 1;
  // Lies outside the valid 10 to 80, so a rate that was not given cannot be confused with a real
  // one.
  sip->diffDiskRate = -1.0f;
  sip->diffDiskFraction = 0.85f;
  sip->invertData = 0;
  sip->noIntensAvg = 0;
  sip->xAxisBacklash = 0.0;
  sip->yAxisBacklash = 0.0;
  sip->zAxisCal = 1.0f;
  sip->zAxisBacklash = 5.0;
  sip->zEncoder = 0;
  sip->zExternalClosedLoop = 0;
  sip->pifocPolarity = 0;

  // Camera.
  sip->cameraDark = 0;
  sip->pztPwr = -1;
  sip->adcClock = 0;
  sip->cameraAlign = CAMERA_ALIGN_DEFAULT;
  sip->cameraPll = 1;
  sip->cameraBpix = 0;
  sys_free_text(&sip->camBadFile);
  cam_ped_free(sip);
  // The list ends at the first negative x, so -1 makes it empty. Zeros would instead mark pixel
  // (0, 0) as bad.
  for (auto& p : sip->cameraBadPixels) p = {-1, -1};
  for (auto& name : sip->cameraFile) sys_free_text(&name);
  sip->touchScreen = 0;
  sip->cameraOptions = 0;
  sip->cameraSplit[0] = 0;
  sip->cameraSplit[1] = 0;
  for (auto& t : sip->cameraTrans) t = {0, 0};

  // Ramp configuration: the default is a constant text, never released.
  sys_free_text(&sip->rampConfigName);
  // The cast only fits the field's type. The text must not be written through this pointer, and a
  // new name has to be set with sys_set_text. On the next reset sys_free_text recognises the
  // address and just clears the field.
  sip->rampConfigName = const_cast<char*>(SYS_RAMP_CONFIG_DEFAULT);

  // Motion controller, position instrument, temperature sensor, light-level instrument.
  sys_free_text(&sip->motionCtrlConfig);
  sys_free_text(&sip->motionCtrlDevice);
  sip->posInstrType = POS_NONE;
  sys_free_text(&sip->posInstrDevice);
  sys_free_text(&sip->posInstrConfig);
  sip->tempSensorType = TEMP_SENSOR_NONE;
  sys_free_text(&sip->tempSensorPort);
  sip->llcInstrType = LLC_INSTR_NONE;
  sys_free_text(&sip->llcInstrPort);

  for (auto& e : sip->sdcCal) {
    // These markers make sys_sdc_cal_is_set return false until an entry has real values.
    e.sdc1 = e.sdc2 = e.sdc3 = e.sdc4 = e.sdc5 = e.sdc6 = FLT_MAX;
    e.sdc7 = e.sdc8 = 0.0;
  }

  // Menu, CAN record, per-axis files.
  sys_free_text(&sip->pendentMenu);
  if (sip->menuItems != nullptr) sys_free_menu_items(&sip->menuItems);
  sip->radCrvFocCal = 1.0f;
  sip->radCrvPwrCal = 1.0f;
  can_info_free(sip);
  for (auto& name : sip->axisComp) sys_free_text(&name);
  // Taken by reference so that the slot itself is cleared. Each block holds plain numbers and no
  // pointers, so one release is enough.
  for (auto& pid : sip->pidVals) {
    u_free_fn(pid);
    pid = nullptr;
  }

  // Wave monitor and further instruments.
  sip->wmModelBits = 0;
  sip->wmTuneRange[0] = 0.0;
  // With 0 below and HUGE_VAL above, the range excludes no finite non-negative value. The tuning
  // rate is left open in the same way.
  sip->wmTuneRange[1] = HUGE_VAL;
  sip->wmTuneRate[0] = 0.0;
  sip->wmTuneRate[1] = HUGE_VAL;
  sip->wmMonOPD = 0.0;
  sip->wmMaxBuckets = 1900;
  // The same ceiling that sys_wm_max_memory returns for 2048 MiB and more.
  sip->wmMaxMemory = INT32_MAX;
  sip->vantsiInvertData = 0;
  sip->absWaveMeterMode = 0;
  sys_free_text(&sip->absWaveMeter);
  // 14400 seconds are four hours; the unsigned 16-bit field can hold up to 65535.
  sip->sleepTimeout = 14400;

  vant_free_info(sip);
  lorr_enc_zoom_free(sip);

  // Clearing the whole structure also clears `given`, so a scale from an earlier read no longer
  // counts as stated.
  sip->encodedRadiusScale = {};
  sip->intfRadiusScale = {};

  // Position instrument run-time block; its handle and driver record stay with the driver.
  sip->posInstr.wavelengthCode = PI_WAVELENGTH_CODE_DEFAULT;
  sip->posInstr.airIndex = PI_AIR_INDEX_DEFAULT;
  sip->posInstr.continuous = 1;
  sip->posInstr.ready = 0;
  sip->posInstr.lastCount = 0;
  sip->posInstr.position = 0.0;
  sip->posInstr.zeroOffset = 0.0;

  // Open ports survive a reset because their handles are not 0. These calls matter for a record
  // that was cleared to zero and did not start from initial_record().
  close_zero_handle(&sip->jwLink.port);
  close_zero_handle(&sip->tempSensorHandle);
  close_zero_handle(&sip->llcInstrHandle);
  close_zero_handle(&sip->wmHandle);
  // Handled apart from the others because the position instrument has its own closed value,
  // PI_HANDLE_CLOSED.
  if (sip->posInstr.handle == 0) sip->posInstr.handle = PI_HANDLE_CLOSED;

  return sip;
}
