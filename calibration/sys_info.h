// The system information record: one per attached instrument, holding what its calibration
// file states and the run-time state the instrument modules keep between calls. Also the
// record's enumerations with their name and keyword tables, its small owned sub-records, and
// the defaults the calibration reader applies before every read.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/serial_port.h"
#include "instrument/board/jw_protocol.h"
#include "motion/position/pi_dispatch.h"

// Sub-records owned by other modules, reached through pointers.
struct can_info_t;       // instrument/can/can_info.h
struct lorr_enc_zoom_t;  // instrument/can/enc_zoom.h
struct pifoc_info_t;     // instrument/ramps/pifoc.h
struct vant_info_t;      // calibration/vant.h
struct rr_ramp_info_t;   // instrument/ramps/ramp_sets.h
struct mc_info_t;        // motion/mc_records.h
struct cam_bad_block_t;  // calibration/bad_pixels.h

// ---------------------------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------------------------

inline constexpr int SYS_MAX_SYSTEMS = 4;     // system indices 0 to 3
inline constexpr int SYS_MAX_LIGHTS = 4;      // wavelength entries
inline constexpr int SYS_MAX_MAGS = 15;       // magnifications
inline constexpr int SYS_N_LLC = 2;           // light-level-control records (lights 0 and 1)
inline constexpr int SYS_N_RAMP_SLOTS = 256;  // instrument ramp slots
inline constexpr int SYS_N_CAMERA_FILES = 6;
inline constexpr int SYS_N_CAMERA_MODES = 7;
inline constexpr int SYS_MAX_BAD_PIXELS = 40;  // bad pixels in the calibration file
inline constexpr int SYS_N_CUSTOM_CAM = 7;
inline constexpr int SYS_MAX_ACQ_DEVICES = 3;
inline constexpr int SYS_N_NODES = 9;  // CAN nodes with a presence flag
inline constexpr int SYS_N_AXES = 8;   // axes A, B, P, R, T, X, Y, Z
inline constexpr int SYS_N_SDC_CAL = 15;
inline constexpr int SYS_N_DYN_WAVE_BUFFERS = 4;
inline constexpr std::uint8_t SYS_SLOT_FREE = 255;

// ---------------------------------------------------------------------------------------------
// Enumerations. Each value indexes its name table; the keyword tables give the calibration
// words that select a value (several words may select one value, some values have none).
// ---------------------------------------------------------------------------------------------

enum SYS_TYPE : std::int32_t {
  SYS_UNKNOWN = 0,
  SYS_HOLLIN = 1,
  SYS_OLVEX = 2,
  SYS_OLVEXNT = 3,
  SYS_LORR = 4,
  SYS_OLVEXBR = 5,
  SYS_OLVEXLR = 6,
  SYS_OLVEXBRLR = 7,
  SYS_HOLLINLORR = 8,
  SYS_SWO = 9,
  SYS_OLVEXVS = 10,
  SYS_OLVEXBRICO = 11,
  SYS_OLVEXLRICO = 12,
  SYS_OLVEXBRLRICO = 13,
  SYS_TARN = 14,
  SYS_HESK = 15,
  SYS_VANT = 16,
  SYS_WENDRIK = 17,
  SYS_JDX = 18,
  SYS_PRELL = 19,
  SYS_OLVEXDELTA = 20,
  SYS_ZEB410 = 21,
  SYS_HX3100 = 22,
  SYS_LORRCAN = 23,
  SYS_HOLLINFP = 24,
  SYS_HOLLINPH = 25,
  SYS_JDXCAN = 26,
  SYS_YBLORR = 27,
  SYS_HX310S = 28,
  SYS_HX310P = 29,
  SYS_PRELL_CAN = 30,
  SYS_HX4100 = 31,
  SYS_YBLORRCAN = 32,
  SYS_HESK_CAN = 33,
  SYS_HX410S = 34,
  SYS_HX410P = 35,
  SYS_SPECIAL = 36,  // selected by "special"; has no name of its own
};

enum INSTR_BD_TYPE : std::int32_t {
  BD_NONE = 0,
  BD_BRANT = 1,
  BD_QP = 2,
  BD_LORR = 3,
  BD_PELTA = 4,
  BD_TARN = 5,
  BD_HESK = 6,
  BD_VANT = 7,
  BD_CAN = 8,
  BD_NOTNEEDED = 9,
};

enum CAMERA_TYPE : std::int32_t {
  CAM_UNKNOWN = 0,
  CAM_XC77CE = 1,
  CAM_P62505 = 2,
  CAM_CID2220 = 3,
  CAM_VIDICON = 4,
  CAM_EEV1715A = 5,
  CAM_TM6705 = 6,
  CAM_XC7500 = 7,
  CAM_XC7500S = 8,
  CAM_SMD4M15 = 9,
  CAM_INFRACAMA = 10,
  CAM_CID2250 = 11,
  CAM_CUSTOM = 12,
  CAM_TM6710 = 13,
  CAM_SIM200 = 14,
  CAM_BASLER = 15,
  CAM_SU320 = 16,
  CAM_DGFLY640 = 17,
  CAM_DGFLY1024 = 18,
  CAM_IMPERXVGA = 19,
  CAM_ADIMEC1000 = 20,
  CAM_A311F = 21,
  CAM_A312F = 22,
  CAM_TM6740 = 23,
  CAM_DGFLY6200 = 24,
  CAM_SCA640 = 25,
  CAM_ADIMEC4050 = 26,
  CAM_ADIMEC4150 = 27,
  CAM_PIA640 = 28,
  CAM_E2V7899 = 29,
  CAM_PIA1000 = 30,
  CAM_SCA640G = 31,
  CAM_A504K = 32,
};

enum LIGHT_TYPE : std::int32_t {
  LIGHT_UNKNOWN = 0,
  LIGHT_HENE = 1,
  LIGHT_DIODE = 2,
  LIGHT_WHITE = 3,
  LIGHT_SPECIAL = 4,
  LIGHT_LED = 5,
};

enum FG_TYPE : std::int32_t {
  FG_NONE = 0,
  FG_TKB = 1,
  FG_MATROX = 2,
  FG_PULSAR = 3,
  FG_GENESIS = 4,
  FG_CORONA = 5,
  FG_BANDIT = 6,
  FG_FIREWIRE = 7,
  FG_CAMERALINK = 8,
  FG_FLASHBUS = 9,
  FG_GIGE = 10,
  FG_X64LVDS = 11,
  FG_PC2VISION = 12,
};

enum POS_INSTR_TYPE : std::int32_t {
  POS_NONE = 0,
  POS_BRELT = 1,
  POS_KVT = 2,
  POS_HEID = 3,
  POS_TOVEN = 4,
  POS_MICROLYNX = 5,
  POS_ZENCODER = 6,
  POS_USDED2 = 7,
  POS_KVT730 = 8,
  POS_METRONICS = 9,
  POS_QVXKVT730 = 10,
  POS_RENISHAW_STEPNET = 11,
  POS_STEPNET = 12,
};

enum TEMP_SENSOR_TYPE : std::int32_t { TEMP_SENSOR_NONE = 0, TEMP_SENSOR_EURO2216E = 1 };

enum LLC_INSTR_TYPE : std::int32_t {
  LLC_INSTR_NONE = 0,
  LLC_INSTR_LQ240KS = 1,
  LLC_INSTR_LQ240KS_B = 2,
  LLC_INSTR_TARN = 3,
};

enum CAMERA_ALIGN : std::uint8_t {
  CAMERA_ALIGN_DEFAULT = 0,
  CAMERA_ALIGN_CENTER = 1,
  CAMERA_ALIGN_TOPLEFT = 2,
};

enum LLC_MODE : std::int32_t {
  LLC_MODE_MANUAL = 0,
  LLC_MODE_AUTO = 1,
  LLC_MODE_AUTOHI = 2,
  LLC_MODE_KNOB = 3,
};

// A calibration word and the value it selects.
struct sys_keyword_t {
  const char* keyword;  // lower case
  std::int32_t value;
};

// One enumeration's tables.
struct sys_enum_table_t {
  const char* title;         // the enumeration's own name, "SYS_TYPE"
  const char* const* names;  // name of each value 0 .. nNames-1
  int nNames;
  const sys_keyword_t* keywords;  // empty for LLC_MODE
  int nKeywords;
};

extern const sys_enum_table_t sys_type_table;
extern const sys_enum_table_t instr_bd_type_table;
extern const sys_enum_table_t camera_type_table;
extern const sys_enum_table_t light_type_table;
extern const sys_enum_table_t fg_type_table;
extern const sys_enum_table_t pos_instr_type_table;
extern const sys_enum_table_t temp_sensor_type_table;
extern const sys_enum_table_t llc_instr_type_table;
extern const sys_enum_table_t camera_align_table;
extern const sys_enum_table_t llc_mode_table;

// The name of a value; a value outside the table gives entry 0.
const char* sys_enum_name(const sys_enum_table_t& table, int value);
// The value a calibration word selects (compared without regard to case); false when the
// word selects none.
bool sys_enum_lookup(const sys_enum_table_t& table, std::string_view word, std::int32_t* value);
// The first keyword that selects a value, or null when the value has none.
const char* sys_enum_keyword(const sys_enum_table_t& table, int value);

// ---------------------------------------------------------------------------------------------
// Sub-records owned by the system record
// ---------------------------------------------------------------------------------------------

struct sys_light_wave_t {
  double wavelength;  // metres; 0 ends the list
  double bandwidth;   // metres
};

struct llc_led_limit_t {
  std::uint16_t avgCurLimit;
  std::uint16_t fwdVoltage;
};

// Light-level control of one light.
struct llc_info_t {
  std::uint16_t rangeMin;  // light-level range
  std::uint16_t rangeMax;
  std::uint16_t target;          // light-level target
  std::int32_t mode;             // LLC_MODE
  std::uint16_t level;           // current level
  std::uint16_t prevLevel;       // level before the last change
  std::uint8_t ledConfig;        // LED configuration bits
  std::int32_t pwmFreq;          // LED PWM frequency, Hz
  llc_led_limit_t ledLimits[2];  // per LED range
  float alignModePct;            // light level in align mode, percent
};

struct sys_size16_t {
  std::int16_t width;
  std::int16_t height;
};

struct sys_point16_t {
  std::int16_t x;
  std::int16_t y;
};

// One SdcCal entry, stored for the host. The fields lie in this order; the statement names
// them sdc1 to sdc8.
struct sdc_cal_t {
  double sdc8;
  double sdc7;
  float sdc5;
  float sdc6;
  float sdc1;
  float sdc2;
  float sdc3;
  float sdc4;
};

// The radius scale of the encoded stage or of the interferometer.
struct radius_scale_t {
  std::uint8_t given;  // the statement was read
  std::uint8_t mode;   // 0 or 1
  double scaleA;       // 0 to 1
  double scaleB;
  std::int32_t count;  // 0 to 20
  double scaleC;
};

// One set of PID values of an axis.
struct pid_set_t {
  std::int32_t p1;  // -8388608 to 8388607
  std::int32_t p2;
  std::int32_t p3;  // 0 to 8388607
  std::int32_t p4;
  std::uint8_t flag;
  std::int32_t p6;
  float g1;  // -2 to 2
  float g2;
  float g3;
  float g4;
};

// PID values of one axis, created by its first PidVals statement with both sets the default.
struct pid_vals_t {
  pid_set_t fast;
  pid_set_t slow;
};

// The set an axis without calibration PID values uses.
inline constexpr pid_set_t PID_SET_DEFAULT = {700, 0, 15050, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f};

// The dynamic wave generator: its GPIB address and four buffers it owns.
struct dyn_wave_gen_t {
  std::int32_t gpibBoard;
  std::int32_t gpibPrimary;    // 0 to 30
  std::int32_t gpibSecondary;  // 96 to 126, 0 none
  std::int32_t gpibSpare;
  void* buffer[SYS_N_DYN_WAVE_BUFFERS];
};

// One pendant menu item; it owns both texts.
struct sys_menu_item_t {
  char* label;
  char* command;
};

// Number of items in a record's `menuItems` (one count for the process).
extern std::uint16_t sys_menu_item_count;

// ---------------------------------------------------------------------------------------------
// The record. Texts are owned and NUL-terminated, null when absent; `rampConfigName` may also
// point at the constant SYS_RAMP_CONFIG_DEFAULT, which is never released.
// ---------------------------------------------------------------------------------------------

// One object for the whole program, so that its address tells the constant apart.
extern const char SYS_RAMP_CONFIG_DEFAULT[];  // "rampcfg.txt"

struct sys_info_t {
  // Identity: the calibration file, the instrument and its boards.
  char* calFilePath;   // path of the calibration file last read
  std::int32_t calFd;  // descriptor a host keeps open; closed by its users when > 0
  char* instrName;
  std::uint8_t sysReady;  // acquisition start-up done; the ramps need it
  FG_TYPE fgType;
  std::uint8_t sysIndex;       // index of this record in sysInfo
  std::uint8_t calDigit;       // digit of the default calibration file name, 0 to 9
  std::int32_t calVersion;     // Version statement number, 0 to 99999
  std::uint8_t unit;           // 0 to 7
  std::int16_t buildDate;      // yy * 100 + week
  std::uint32_t serialNumber;  // 100 to 999999
  std::uint8_t serialR;        // the system statement ended with "R"
  INSTR_BD_TYPE instrBdType;
  std::uint8_t boardSwVersion;  // reported by the board at power-on
  std::uint8_t pifocCompOn;
  SYS_TYPE sysType;
  CAMERA_TYPE cameraType;

  // Lights and magnifications.
  LIGHT_TYPE lightType;
  sys_light_wave_t lightWave[SYS_MAX_LIGHTS];
  double nomMag[SYS_MAX_MAGS];
  double sysMag[SYS_MAX_MAGS];
  std::int32_t magCount;
  double scanCal[2];

  // Light-level control and instrument power state.
  llc_info_t llc[SYS_N_LLC];
  std::uint8_t curLight;  // light in use, 0 or 1
  std::int32_t llcOptions;
  std::uint8_t instrOn;
  std::uint8_t largeApActive;   // the large-aperture PZT is the phase shifter
  std::int32_t rampMux;         // 0 triple-PZT node, 1 large-aperture node
  std::int32_t pifocMode;       // 0 none, 1 PIFOC, 2 PZT
  std::int32_t pztPwr;          // -1 to 1000, -1 not given
  std::int32_t lastRateSelect;  // camera rate last sent to the board, -1 before the first

  // PIFOC and scan ramps.
  pifoc_info_t* pifoc;         // kept by the defaults
  std::int32_t pifocPolarity;  // -1 to 1
  char* rampConfigName;
  std::uint8_t rampsFromConfig;
  rr_ramp_info_t* ramps;
  std::int32_t nRamps;
  std::int32_t nPmiRamps;
  std::int32_t curRamp;
  std::uint8_t slotRampId[SYS_N_RAMP_SLOTS];  // ramp id in each slot, SYS_SLOT_FREE

  // Instrument board link.
  char* instrComm;  // serial port of the board
  jw_link_t jwLink;

  // Camera set-up.
  std::int16_t cameraDark;  // 0 to 32767
  std::int16_t adcClock;    // 0 to 511
  std::uint8_t measGeomValid;
  char* cameraFile[SYS_N_CAMERA_FILES];
  double modeDataRate[SYS_N_CAMERA_MODES];  // Hz, per camera mode
  sys_size16_t modeSize[SYS_N_CAMERA_MODES];
  std::int32_t modeIntegMs[SYS_N_CAMERA_MODES];
  std::int32_t modeBytesPerPixel[SYS_N_CAMERA_MODES];
  std::int32_t modeResBits[SYS_N_CAMERA_MODES];
  std::int32_t cameraSplit[3];              // direction 0/1 X/2 Y, position, value ([2] kept)
  sys_point16_t cameraTrans[SYS_MAX_MAGS];  // per magnification, -2047 to 2047

  // Acquisition geometry and camera timing, set by the acquisition modules.
  std::int16_t aoiOrigin[2];
  std::int16_t displayOffset[2];
  std::uint8_t liveAcqActive;
  std::uint8_t maxCameraSel;
  std::uint8_t liveModeIndex;
  std::uint8_t measModeIndex;
  std::int16_t liveSize[2];
  std::uint8_t liveSubsample;
  std::int16_t measSize[2];
  std::uint8_t measSubsample;
  std::uint8_t measFrameSkip;
  std::int16_t maxDisplaySize[2];
  double pixelSize;
  CAMERA_ALIGN cameraAlign;
  double pixelClock;
  std::int32_t hPeriod;
  std::int32_t vPeriod;
  std::uint8_t interlaced;
  double frameRate;        // Hz
  double integPeriod;      // ms
  std::int32_t cameraPll;  // 0 or 1
  std::uint8_t thirdModeIndex;
  std::int32_t cameraRateCode;

  // Bad pixels and camera options.
  sys_point16_t cameraBadPixels[SYS_MAX_BAD_PIXELS];  // ends at the first negative x
  std::uint8_t cameraBpix;                            // the bad pixels come from a bad-pixel file
  char* camBadFile;                                   // null means "bpix_%d.dat" with serialNumber
  std::int32_t nCamBadBlocks;
  cam_bad_block_t* camBadBlocks;
  std::int32_t cameraOptions;  // 0 to 0xFFFFFFF
  std::int32_t overlayState;

  // Custom camera bytes sent to the board (kept by the defaults).
  std::uint8_t interlaceFlag;
  std::uint8_t customCamParam;  // 0 to 15
  std::uint8_t customCamConfig[SYS_N_CUSTOM_CAM];
  std::uint8_t fieldCtrl;

  // Acquisition devices and cameras found by the acquisition manager.
  std::int32_t nAcqDevices;
  std::int32_t nCameras;
  std::int32_t nPrimaryModes;
  std::int32_t nSecondaryModes;
  std::int32_t grabDataBuffers;
  std::int32_t curAcqDevice;
  std::int32_t openCamera;
  std::int32_t openMode;
  std::int32_t primaryCamera;
  std::int32_t secondaryCamera;
  std::int32_t primaryModeIds[SYS_N_CAMERA_MODES];
  std::int32_t secondaryModeId;
  std::uint8_t avFlag;  // align/view
  std::uint8_t acqMutexHeld;
  std::int32_t acqDeviceIds[SYS_MAX_ACQ_DEVICES];
  std::int32_t inputDeviceIds[SYS_MAX_ACQ_DEVICES][3];

  // Motion control.
  char* motionCtrlConfig;  // motion configuration file
  char* motionCtrlDevice;
  mc_info_t* motionCtrlInfo;
  float zAxisCal;        // 0.85 to 1.15
  double zAxisBacklash;  // 0 to 100, single precision
  std::uint8_t zEncoder;
  std::uint8_t zExternalClosedLoop;
  double xAxisBacklash;  // 0 to 1000, single precision
  double yAxisBacklash;

  // Position instrument, temperature sensor and light-level-control instrument.
  POS_INSTR_TYPE posInstrType;
  char* posInstrDevice;
  char* posInstrConfig;
  pi_runtime_t posInstr;
  TEMP_SENSOR_TYPE tempSensorType;
  char* tempSensorPort;
  sio_port_t tempSensorHandle;
  LLC_INSTR_TYPE llcInstrType;
  char* llcInstrPort;
  sio_port_t llcInstrHandle;

  // Turret, zoom and optics switches.
  std::int32_t turretType;  // 0 none, 1 motorized, 2 encoded
  std::int32_t turretPositions;
  std::uint8_t curTurretPos;
  std::uint8_t lastTurretPdo;
  std::int32_t zoomType;  // 0 none, 1 encoded, 2 motorized
  std::int32_t zoomPositions;
  std::uint8_t invertData;
  vant_info_t* vantInfo;
  std::uint8_t touchScreen;
  sdc_cal_t sdcCal[SYS_N_SDC_CAL];
  float radCrvFocCal;  // -100 to 100
  float radCrvPwrCal;
  std::uint8_t noIntensAvg;

  // CAN nodes in use and found.
  std::uint8_t useTriplePzt;
  std::uint8_t useLargeAp;
  std::uint8_t useWand;
  std::uint8_t useZoom;
  std::uint8_t ringSpot;
  std::uint8_t useDualBrushMotor;
  std::uint8_t useFocusNdw;
  std::uint8_t nodePresent[SYS_N_NODES];
  can_info_t* canInfo;
  std::int32_t displayType;

  // Pendant menu and per-axis motion files, indexed A, B, P, R, T, X, Y, Z.
  char* pendentMenu;
  sys_menu_item_t* menuItems;
  char* axisComp[SYS_N_AXES];
  pid_vals_t* pidVals[SYS_N_AXES];

  // Wave monitor.
  char* wmComm;  // serial settings (kept)
  sio_port_t wmHandle;
  std::int32_t wmStatus7;
  std::int32_t wmCalAge;   // seconds
  std::int64_t wmCalTime;  // 0 when not calibrated
  std::uint8_t wmCalibrated;
  std::int32_t wmStatusFlags;
  float wmStatus1;
  float wmStatus2;
  float wmSysGain;  // kept
  float wmAdcGain[4];
  std::uint16_t wmAdcOffset[4];
  double wmPhaseOffset[3];
  std::int32_t wmModelBits;
  double wmMonOPD;
  double wmTuneRange[2];  // file values times 1e9, second value in [0]
  double wmRangeMin;
  double wmRangeMax;
  double wmTuneRate[2];  // file values times 1e9, second value in [0]
  double wmRateMin;
  double wmRateMax;
  std::int32_t wmMaxBuckets;
  std::int32_t wmMaxMemory;  // bytes
  rr_ramp_info_t* wmSavedRamps;
  rr_ramp_info_t* wmRamps;
  std::int32_t wmSavedRampCount;
  std::int32_t nWmRamps;

  // Further instruments and settings.
  std::uint8_t vantsiInvertData;
  std::int32_t absWaveMeterMode;  // 0 or 1
  char* absWaveMeter;             // port
  dyn_wave_gen_t* dynWaveGen;     // kept by the defaults
  std::uint16_t sleepTimeout;     // seconds
  float diffDiskRate;             // 10 to 80, -1 not given
  float diffDiskFraction;         // above 0, at most 2
  float lastZoomDdVel;
  lorr_enc_zoom_t* lorrEncZoom;
  radius_scale_t encodedRadiusScale;
  radius_scale_t intfRadiusScale;
};

// The records, one per system index. Every port handle starts closed.
extern sys_info_t sysInfo[SYS_MAX_SYSTEMS];

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

// Resets the record to the calibration defaults, releasing what they replace; returns `sip`.
sys_info_t* sb_set_defaults(sys_info_t* sip);

// Creates `dynWaveGen` when absent. 0, ERR_INVALID_PARAM without a record, ERR_NO_MEM.
err_code_t dyn_wave_gen_alloc(sys_info_t* sip);
// Releases `dynWaveGen` and its buffers and clears the field; nothing when absent.
void dyn_wave_gen_free(sys_info_t* sip);

// Releases both texts of each of the sys_menu_item_count items, then the array; clears the
// pointer and the count. Returns 0.
int sys_free_menu_items(sys_menu_item_t** list);

// Helpers for the modules that fill the record.

// Replaces an owned text field by a copy of `text` (null clears it). A field holding the
// constant default ramp configuration name is not released. 0 or ERR_NO_MEM (field unchanged).
err_code_t sys_set_text(char** field, const char* text);
// Releases an owned text field and clears it.
void sys_free_text(char** field);
// True when an SdcCal entry holds values: no float is FLT_MAX and neither double is 0.
bool sys_sdc_cal_is_set(const sdc_cal_t& entry);
// The wave-monitor memory for a wmMaxBuckets value in units of 1048576 bytes, clamped to
// 0 .. 2147483647.
std::int32_t sys_wm_max_memory(std::int64_t mebibytes);
