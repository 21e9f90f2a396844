#include "calibration/sys_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "calibration/bad_pixels.h"
#include "calibration/vant.h"
#include "core/buffers.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "tests/support/counting_hooks.h"

namespace {

// ---- The defaults as one table ---------------------------------------------------------------

struct FieldCheck {
  // Printed when the check fails, since a std::function cannot say which field it looked at.
  const char* field;
  std::function<bool(const sys_info_t&)> holds;
};

// Takes the array by reference so that N is deduced and the whole array is covered; a plain
// pointer would not compile. That is why all_points, which gets a pointer, needs an explicit
// count.
template <typename T, std::size_t N, typename V>
bool all_are(const T (&array)[N], V value) {
  return std::all_of(std::begin(array), std::end(array), [&](const T& e) { return e == value; });
}

bool all_points(const sys_point16_t* p, int n, int x, int y) {
  return std::all_of(p, p + n, [&](const sys_point16_t& e) { return e.x == x && e.y == y; });
}

// Compares member by member because a byte compare would also see any padding, which may still
// hold the 0x5A pattern in the kept-fields test.
bool radius_scale_zero(const radius_scale_t& r) {
  return r.given == 0 && r.mode == 0 && r.scaleA == 0.0 && r.scaleB == 0.0 && r.count == 0 &&
         r.scaleC == 0.0;
}

// An unset entry mixes two markers: FLT_MAX in sdc1 to sdc6, but 0.0 in sdc7 and sdc8.
// sys_sdc_cal_is_set has to recognise both kinds, as the SysSdcCal test checks.
bool sdc_unset(const sdc_cal_t& e) {
  return e.sdc1 == FLT_MAX && e.sdc2 == FLT_MAX && e.sdc3 == FLT_MAX && e.sdc4 == FLT_MAX &&
         e.sdc5 == FLT_MAX && e.sdc6 == FLT_MAX && e.sdc7 == 0.0 && e.sdc8 == 0.0;
}

// The field expression is used twice: #f turns it into the failure text and s.f reads it, so
// llc[0].target is reported under exactly that spelling. The lambda captures nothing, so v must be
// a constant or something with static lifetime.
#define FIELD_IS(f, v)                                 \
  FieldCheck {                                         \
#f, [](const sys_info_t& s) { return s.f == (v); } \
  }
// For fields that need more than one ==. The expression must call the record s, the name of the
// lambda's parameter, and any comma in it has to sit inside parentheses, or the preprocessor would
// split it into extra macro arguments.
#define FIELD_HOLDS(name, expr)                      \
  FieldCheck {                                       \
    name, [](const sys_info_t& s) { return (expr); } \
  }

// Every field the defaults set, with the value they give it.
const std::vector<FieldCheck>& default_fields() {
  // Built once, on the first call, and shared by the tests that follow. Float defaults carry the f
  // suffix because 0.85f and 0.85 are different values once widened to double, so the comparison
  // would fail without it. The wavelength is compared with a tolerance instead: near 632.8e-9
  // neighbouring doubles lie about 1.06e-22 apart, so 1e-21 allows roughly nine rounding steps. A
  // new default needs a row here, or neither the zeroed nor the patterned test will notice it.
  static const std::vector<FieldCheck> table = {
      FIELD_IS(instrName, nullptr),
      FIELD_IS(fgType, FG_NONE),
      FIELD_IS(calVersion, 0),
      FIELD_IS(instrComm, nullptr),
      FIELD_IS(unit, 0),
      FIELD_IS(buildDate, 0),
      FIELD_IS(serialNumber, 0u),
      FIELD_IS(instrBdType, BD_NONE),
      FIELD_IS(sysType, SYS_UNKNOWN),
      FIELD_IS(cameraType, CAM_UNKNOWN),
      FIELD_IS(lightType, LIGHT_HENE),
      FIELD_HOLDS("lightWave[0]", std::fabs(s.lightWave[0].wavelength - 632.8e-9) < 1e-21 &&
                                      s.lightWave[0].bandwidth == 0.0),
      FIELD_HOLDS("lightWave[1..3]",
                  std::all_of(s.lightWave + 1, s.lightWave + SYS_MAX_LIGHTS,
                              [](auto& w) { return w.wavelength == 0.0 && w.bandwidth == 0.0; })),
      FIELD_IS(llc[0].rangeMax, 0),
      FIELD_IS(llc[0].rangeMin, 0),
      FIELD_IS(llc[0].target, 150),
      FIELD_IS(llc[0].ledConfig, 1),
      FIELD_IS(llc[0].pwmFreq, 35000),
      FIELD_IS(llc[0].alignModePct, 100.0f),
      FIELD_IS(llc[1].rangeMax, 0),
      FIELD_IS(llc[1].rangeMin, 0),
      FIELD_IS(llc[1].target, 0),
      FIELD_IS(llc[1].ledConfig, 0),
      FIELD_IS(llc[1].pwmFreq, 35000),
      FIELD_IS(llc[1].alignModePct, 100.0f),
      FIELD_IS(llcOptions, 0),
      FIELD_IS(magCount, 0),
      FIELD_HOLDS("sysMag", all_are(s.sysMag, 0.0)),
      FIELD_HOLDS("nomMag", all_are(s.nomMag, 0.0)),
      FIELD_HOLDS("scanCal", s.scanCal[0] == 1.0 && s.scanCal[1] == 1.0),
      FIELD_IS(turretType, 0),
      FIELD_IS(turretPositions, 5),
      FIELD_IS(zoomType, 0),
      FIELD_IS(useTriplePzt, 1),
      FIELD_IS(useLargeAp, 1),
      FIELD_IS(useWand, 1),
      FIELD_IS(useZoom, 1),
      FIELD_IS(ringSpot, 0),
      FIELD_IS(useDualBrushMotor, 1),
      FIELD_IS(useFocusNdw, 1),
      FIELD_IS(diffDiskRate, -1.0f),
      FIELD_IS(diffDiskFraction, 0.85f),
      FIELD_IS(invertData, 0),
      FIELD_IS(noIntensAvg, 0),
      FIELD_IS(xAxisBacklash, 0.0),
      FIELD_IS(yAxisBacklash, 0.0),
      FIELD_IS(zAxisCal, 1.0f),
      FIELD_IS(zAxisBacklash, 5.0),
      FIELD_IS(zEncoder, 0),
      FIELD_IS(zExternalClosedLoop, 0),
      FIELD_IS(pifocPolarity, 0),
      FIELD_IS(cameraDark, 0),
      FIELD_IS(pztPwr, -1),
      FIELD_IS(adcClock, 0),
      FIELD_IS(cameraAlign, CAMERA_ALIGN_DEFAULT),
      FIELD_IS(cameraPll, 1),
      FIELD_IS(cameraBpix, 0),
      FIELD_IS(camBadFile, nullptr),
      FIELD_IS(camBadBlocks, nullptr),
      FIELD_IS(nCamBadBlocks, 0),
      FIELD_HOLDS("cameraBadPixels", all_points(s.cameraBadPixels, SYS_MAX_BAD_PIXELS, -1, -1)),
      FIELD_HOLDS("cameraFile", all_are(s.cameraFile, nullptr)),
      FIELD_IS(touchScreen, 0),
      FIELD_IS(cameraOptions, 0),
      FIELD_IS(cameraSplit[0], 0),
      FIELD_IS(cameraSplit[1], 0),
      FIELD_HOLDS("cameraTrans", all_points(s.cameraTrans, SYS_MAX_MAGS, 0, 0)),
      FIELD_HOLDS("rampConfigName", s.rampConfigName == SYS_RAMP_CONFIG_DEFAULT &&
                                        std::strcmp(s.rampConfigName, "rampcfg.txt") == 0),
      FIELD_IS(motionCtrlConfig, nullptr),
      FIELD_IS(motionCtrlDevice, nullptr),
      FIELD_IS(posInstrType, POS_NONE),
      FIELD_IS(posInstrDevice, nullptr),
      FIELD_IS(posInstrConfig, nullptr),
      FIELD_IS(tempSensorType, TEMP_SENSOR_NONE),
      FIELD_IS(tempSensorPort, nullptr),
      FIELD_IS(llcInstrType, LLC_INSTR_NONE),
      FIELD_IS(llcInstrPort, nullptr),
      FIELD_HOLDS("sdcCal", std::all_of(std::begin(s.sdcCal), std::end(s.sdcCal), sdc_unset)),
      FIELD_IS(pendentMenu, nullptr),
      FIELD_IS(menuItems, nullptr),
      FIELD_IS(radCrvFocCal, 1.0f),
      FIELD_IS(radCrvPwrCal, 1.0f),
      FIELD_IS(canInfo, nullptr),
      FIELD_HOLDS("axisComp", all_are(s.axisComp, nullptr)),
      FIELD_HOLDS("pidVals", all_are(s.pidVals, nullptr)),
      FIELD_IS(wmModelBits, 0),
      FIELD_HOLDS("wmTuneRange", s.wmTuneRange[0] == 0.0 && s.wmTuneRange[1] == HUGE_VAL),
      FIELD_HOLDS("wmTuneRate", s.wmTuneRate[0] == 0.0 && s.wmTuneRate[1] == HUGE_VAL),
      FIELD_IS(wmMonOPD, 0.0),
      FIELD_IS(wmMaxBuckets, 1900),
      FIELD_IS(wmMaxMemory, 2147483647),
      FIELD_IS(vantsiInvertData, 0),
      FIELD_IS(absWaveMeterMode, 0),
      FIELD_IS(absWaveMeter, nullptr),
      FIELD_IS(sleepTimeout, 14400),
      FIELD_IS(vantInfo, nullptr),
      FIELD_IS(lorrEncZoom, nullptr),
      FIELD_HOLDS("encodedRadiusScale", radius_scale_zero(s.encodedRadiusScale)),
      FIELD_HOLDS("intfRadiusScale", radius_scale_zero(s.intfRadiusScale)),
      FIELD_IS(posInstr.wavelengthCode, 24),
      FIELD_IS(posInstr.airIndex, 1.0002714),
      FIELD_IS(posInstr.continuous, 1),
      FIELD_IS(posInstr.ready, 0),
      FIELD_IS(posInstr.lastCount, 0),
      FIELD_IS(posInstr.position, 0.0),
      FIELD_IS(posInstr.zeroOffset, 0.0),
  };
  return table;
}

// Uses EXPECT rather than ASSERT so that one run lists each wrong field instead of stopping at the
// first.
void expect_defaults(const sys_info_t& s) {
  for (const auto& check : default_fields()) {
    EXPECT_TRUE(check.holds(s)) << check.field;
  }
}

// With no pointers set there is nothing to release, so a single call to the free hook would mean
// that the defaults free without looking at the field.
TEST(SysDefaults, ZeroedRecordGetsEveryDefaultAndReleasesNothing) {
  CountingHooks hooks;
  sys_info_t s{};
  // The function hands back the record it was given, so a call can be used inside an expression.
  EXPECT_EQ(sb_set_defaults(&s), &s);
  expect_defaults(s);
  EXPECT_EQ(hooks.frees(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
}

TEST(SysDefaults, ZeroedRecordComesOutWithEveryPortClosed) {
  sys_info_t s{};
  sb_set_defaults(&s);
  EXPECT_EQ(s.jwLink.port, SIO_CLOSED);
  EXPECT_EQ(s.tempSensorHandle, SIO_CLOSED);
  EXPECT_EQ(s.llcInstrHandle, SIO_CLOSED);
  EXPECT_EQ(s.wmHandle, SIO_CLOSED);
  EXPECT_EQ(s.posInstr.handle, PI_HANDLE_CLOSED);
}

// The counterpart of the test above: a handle that is already open must come through unchanged,
// because overwriting it would lose the only reference to the open port.
TEST(SysDefaults, OpenPortsAndPositionInstrumentConnectionAreKept) {
  sys_info_t s{};
  s.jwLink = {7, 1, 0};
  s.tempSensorHandle = 8;
  s.llcInstrHandle = 9;
  s.wmHandle = 10;
  s.posInstr.handle = 1;  // the CAN-bus kinds hold 1 while open
  // Only the address of this local matters; the test compares the pointer and does not read
  // through it.
  int driver = 0;
  s.posInstr.driverData = &driver;
  sb_set_defaults(&s);
  EXPECT_EQ(s.jwLink.port, 7);
  EXPECT_EQ(s.jwLink.tarnOpen, 1);
  EXPECT_EQ(s.tempSensorHandle, 8);
  EXPECT_EQ(s.llcInstrHandle, 9);
  EXPECT_EQ(s.wmHandle, 10);
  EXPECT_EQ(s.posInstr.handle, 1);
  EXPECT_EQ(s.posInstr.driverData, &driver);
}

// ---- The fields the defaults keep ------------------------------------------------------------

TEST(SysDefaults, KeptFieldsSurviveAndEveryOtherFieldIsReset) {
  // Every byte holds a pattern, so a field the defaults forget shows up as still patterned.
  // Pointers the defaults release are cleared first; the kept ones hold sentinels.
  sys_info_t s;
  std::memset(&s, 0x5A, sizeof s);
  // Left patterned, these pointers would be non-null garbage and the defaults would pass them to
  // the free function. A pointer field that the defaults newly learn to release has to be added to
  // this list.
  s.instrName = s.instrComm = s.camBadFile = nullptr;
  // nCamBadBlocks stays patterned on purpose, so a huge count stands beside a null array; the
  // release must look at the pointer before it walks the blocks.
  s.camBadBlocks = nullptr;
  for (auto& p : s.cameraFile) p = nullptr;
  s.rampConfigName = nullptr;
  s.motionCtrlConfig = s.motionCtrlDevice = nullptr;
  s.posInstrDevice = s.posInstrConfig = s.tempSensorPort = s.llcInstrPort = nullptr;
  s.pendentMenu = nullptr;
  s.menuItems = nullptr;
  s.canInfo = nullptr;
  for (auto& p : s.axisComp) p = nullptr;
  for (auto& p : s.pidVals) p = nullptr;
  s.absWaveMeter = nullptr;
  s.vantInfo = nullptr;
  s.lorrEncZoom = nullptr;

  char calPath[] = "/cal/host.0";
  char wmComm[] = "19200,8,N,1";
  pifoc_info_t pifoc{};
  pifoc.id = 42;
  dyn_wave_gen_t dwg{};
  dwg.gpibPrimary = 12;
  // From here on come the fields the defaults must leave alone, each with a value that differs
  // from both zero and the 0x5A pattern, so a reset and a missed assignment both show up.
  s.calFilePath = calPath;
  s.calFd = 17;
  s.sysIndex = 2;
  s.calDigit = 3;
  s.serialR = 1;
  s.pifoc = &pifoc;
  s.dynWaveGen = &dwg;
  // Only the third element is kept. The table expects elements 0 and 1 to be reset to 0, so the
  // array cannot be cleared as a whole.
  s.cameraSplit[2] = 9;
  s.interlaceFlag = 0x11;
  s.customCamParam = 0x0C;
  // Values 1, 2, 3 and so on make each element non-zero and different from its neighbours, so
  // clearing or shifting the array would be caught.
  for (int i = 0; i < SYS_N_CUSTOM_CAM; ++i)
    s.customCamConfig[i] = static_cast<std::uint8_t>(i + 1);
  s.fieldCtrl = 0x22;
  s.wmComm = wmComm;
  s.wmSysGain = 3.5f;
  // Each channel mixes kept members with reset ones such as target and pwmFreq, so the defaults
  // must assign member by member rather than clear the struct. Adding l tells the channels apart:
  // channel 0 gets level 500 and limits 10/20 and 30/40, channel 1 gets 501 and 11/21 and 31/41.
  for (int l = 0; l < SYS_N_LLC; ++l) {
    s.llc[l].mode = LLC_MODE_KNOB - l;
    s.llc[l].level = static_cast<std::uint16_t>(500 + l);
    s.llc[l].prevLevel = static_cast<std::uint16_t>(400 + l);
    s.llc[l].ledLimits[0] = {static_cast<std::uint16_t>(10 + l),
                             static_cast<std::uint16_t>(20 + l)};
    s.llc[l].ledLimits[1] = {static_cast<std::uint16_t>(30 + l),
                             static_cast<std::uint16_t>(40 + l)};
  }

  sb_set_defaults(&s);

  // The same table as for a zeroed record, now proving that each listed field is really written
  // and was not merely zero beforehand.
  expect_defaults(s);
  // The pointer check shows that the field was not replaced by a copy, the text check that the
  // buffer behind it was not altered.
  EXPECT_EQ(s.calFilePath, calPath);
  EXPECT_STREQ(s.calFilePath, "/cal/host.0");
  EXPECT_EQ(s.calFd, 17);
  EXPECT_EQ(s.sysIndex, 2);
  EXPECT_EQ(s.calDigit, 3);
  EXPECT_EQ(s.serialR, 1);
  EXPECT_EQ(s.pifoc, &pifoc);
  EXPECT_EQ(pifoc.id, 42);
  EXPECT_EQ(s.dynWaveGen, &dwg);
  EXPECT_EQ(dwg.gpibPrimary, 12);
  EXPECT_EQ(s.cameraSplit[2], 9);
  EXPECT_EQ(s.interlaceFlag, 0x11);
  EXPECT_EQ(s.customCamParam, 0x0C);
  for (int i = 0; i < SYS_N_CUSTOM_CAM; ++i) EXPECT_EQ(s.customCamConfig[i], i + 1) << i;
  EXPECT_EQ(s.fieldCtrl, 0x22);
  EXPECT_EQ(s.wmComm, wmComm);
  EXPECT_EQ(s.wmSysGain, 3.5f);
  for (int l = 0; l < SYS_N_LLC; ++l) {
    EXPECT_EQ(s.llc[l].mode, LLC_MODE_KNOB - l) << l;
    EXPECT_EQ(s.llc[l].level, 500 + l) << l;
    EXPECT_EQ(s.llc[l].prevLevel, 400 + l) << l;
    EXPECT_EQ(s.llc[l].ledLimits[0].avgCurLimit, 10 + l) << l;
    EXPECT_EQ(s.llc[l].ledLimits[0].fwdVoltage, 20 + l) << l;
    EXPECT_EQ(s.llc[l].ledLimits[1].avgCurLimit, 30 + l) << l;
    EXPECT_EQ(s.llc[l].ledLimits[1].fwdVoltage, 40 + l) << l;
  }
  // Run-time fields the defaults do not name keep whatever they held.
  std::uint8_t pattern[sizeof(double)];
  // Comparing bytes avoids having to spell out the double that eight 0x5A bytes make up.
  std::memset(pattern, 0x5A, sizeof pattern);
  EXPECT_EQ(std::memcmp(&s.frameRate, pattern, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&s.modeDataRate[6], pattern, sizeof(double)), 0);
  EXPECT_EQ(s.slotRampId[255], 0x5A);
  EXPECT_EQ(s.nodePresent[8], 0x5A);
}

// ---- Releasing what the record owns ----------------------------------------------------------

// Gives a record one allocation through the hooks in every field the defaults release.
void own_everything(sys_info_t* s) {
  // ASSERT macros return from the function they stand in, which must therefore be void. Inside
  // this lambda a failure ends only the one text call, not own_everything.
  auto text = [](char** field, const char* value) { ASSERT_EQ(sys_set_text(field, value), 0); };
  text(&s->instrName, "bench 3");
  text(&s->instrComm, "COM2");
  text(&s->camBadFile, "bpix_custom.dat");
  for (auto& f : s->cameraFile) text(&f, "mode.cam");
  // After a first sb_set_defaults this field points at the constant default, so setting it adds an
  // allocation without a free. The counts in the caller depend on that.
  text(&s->rampConfigName, "myramps.txt");
  text(&s->motionCtrlConfig, "motion.cfg");
  text(&s->motionCtrlDevice, "PMAC0");
  text(&s->posInstrDevice, "COM5");
  text(&s->posInstrConfig, "toven.cfg");
  text(&s->tempSensorPort, "COM6");
  text(&s->llcInstrPort, "COM7");
  text(&s->pendentMenu, "pendant.mnu");
  for (auto& f : s->axisComp) text(&f, "axis.cmp");
  text(&s->absWaveMeter, "COM8");

  // Room for CAM_BAD_MAX_BLOCKS entries, of which two get pixels. nCamBadBlocks is set to 2 to
  // match, since it tells how many entries own a pixel vector.
  s->camBadBlocks =
      static_cast<cam_bad_block_t*>(u_calloc_fn(CAM_BAD_MAX_BLOCKS, sizeof(cam_bad_block_t)));
  ASSERT_NE(s->camBadBlocks, nullptr);
  for (int i = 0; i < 2; ++i) {
    // The size goes in first because the allocator is given nothing but the vector and has to
    // learn the length from it. The windows and the zoom table below follow the same order.
    s->camBadBlocks[i].pixels.size = 3;
    ASSERT_EQ(buf_vec12_alloc(&s->camBadBlocks[i].pixels), 0);
  }
  s->nCamBadBlocks = 2;

  // The length of the menu list lives in this global and not in the record, so it has to match the
  // array or the release would miss texts or run past the end.
  sys_menu_item_count = 2;
  // Zeroed storage is required here: sys_set_text releases the old text, so label and command must
  // start out null.
  s->menuItems = static_cast<sys_menu_item_t*>(u_calloc_fn(2, sizeof(sys_menu_item_t)));
  ASSERT_NE(s->menuItems, nullptr);
  for (int i = 0; i < 2; ++i) {
    text(&s->menuItems[i].label, "Focus");
    text(&s->menuItems[i].command, "focus");
  }

  ASSERT_EQ(can_info_alloc(s), 0);
  for (auto& p : s->pidVals) {
    p = static_cast<pid_vals_t*>(u_malloc_fn(sizeof(pid_vals_t)));
    ASSERT_NE(p, nullptr);
    *p = {PID_SET_DEFAULT, PID_SET_DEFAULT};
  }

  ASSERT_EQ(vant_alloc_info(s), 0);
  // vant_alloc_info supplies the magTable itself, while the materials array is hung on by hand,
  // which makes the release go two levels down.
  s->vantInfo->magTable->materials =
      static_cast<vant_material_t*>(u_calloc_fn(5, sizeof(vant_material_t)));
  s->vantInfo->regionImage.window = {0, 0, 8, 4};
  ASSERT_EQ(buf_smatrix_alloc(&s->vantInfo->regionImage), 0);
  s->vantInfo->regionMask.window = {0, 0, 8, 4};
  ASSERT_EQ(buf_mask_alloc(&s->vantInfo->regionMask), 0);

  ASSERT_EQ(lorr_enc_zoom_alloc(s), 0);
  text(&s->lorrEncZoom->calFile, "zoom.txt");
  text(&s->lorrEncZoom->calPath, "/cfg/zoom.txt");
  s->lorrEncZoom->calTable.size = 2;
  ASSERT_EQ(buf_vec8_alloc(&s->lorrEncZoom->calTable), 0);
}

// Separates blocks the defaults must release from blocks they must keep, then applies the defaults
// twice. A block missed by the first call shows up in the live count, and one released again by
// the second call in the free count.
TEST(SysDefaults, AppliedTwiceFreeEachAllocationExactlyOnce) {
  CountingHooks hooks;
  sys_info_t s{};
  // Brings the record into a defined state first, with the constant ramp name in place, so that
  // own_everything starts from fields that own nothing.
  sb_set_defaults(&s);

  // What the defaults keep: the PIFOC record and the wave generator with its buffers.
  s.pifoc = static_cast<pifoc_info_t*>(u_calloc_fn(1, sizeof(pifoc_info_t)));
  ASSERT_EQ(dyn_wave_gen_alloc(&s), 0);
  for (auto& b : s.dynWaveGen->buffer) b = u_malloc_fn(16);
  // Nothing has been freed up to this point, so the number of allocations made equals the number
  // of blocks still live, and it can be compared with live() further down.
  const std::size_t kept = hooks.allocations();

  own_everything(&s);
  const std::size_t owned = hooks.allocations() - kept;
  // Guards against an empty pass: if own_everything stopped early, the equalities below could
  // still hold with very few blocks.
  ASSERT_GT(owned, 40u);

  sb_set_defaults(&s);
  // Both counts are needed. The free count alone could match if a kept block were released in
  // place of an owned one, while the live count shows how many blocks remain.
  EXPECT_EQ(hooks.frees(), owned);
  EXPECT_EQ(hooks.live(), kept);
  // Nothing owned is left, so the free count must stay put. This works only if the first call
  // reset each pointer after releasing it.
  sb_set_defaults(&s);
  EXPECT_EQ(hooks.frees(), owned);
  EXPECT_FALSE(hooks.freed_unknown_block());
  expect_defaults(s);
  EXPECT_EQ(sys_menu_item_count, 0);

  // What the defaults kept is still the caller's to release: the generator goes together with its
  // buffers, the PIFOC record through the free hook. Only then does the live count reach zero.
  dyn_wave_gen_free(&s);
  EXPECT_EQ(s.dynWaveGen, nullptr);
  u_free_fn(s.pifoc);
  EXPECT_EQ(hooks.live(), 0u);
}

// The count must be reset even when there is no array to release, otherwise later code could index
// a null pointer.
TEST(SysDefaults, BadPixelCountIsClearedWithoutBlocks) {
  sys_info_t s{};
  s.nCamBadBlocks = 5;  // a count beside no array
  sb_set_defaults(&s);
  EXPECT_EQ(s.nCamBadBlocks, 0);
  EXPECT_EQ(s.camBadBlocks, nullptr);
}

// ---- Texts -----------------------------------------------------------------------------------

TEST(SysText, SettingReleasesTheOldTextButNeverTheConstantDefault) {
  // Follows one field through its ownership states: empty, owning a copy, owning another copy,
  // empty again, then pointing at the constant default.
  CountingHooks hooks;
  char* field = nullptr;
  ASSERT_EQ(sys_set_text(&field, "one"), 0);
  ASSERT_EQ(sys_set_text(&field, "two"), 0);
  EXPECT_STREQ(field, "two");
  // One free for two settings: "one" was released when "two" replaced it, and "two" is still live.
  EXPECT_EQ(hooks.frees(), 1u);
  // Setting null is a plain release: the old text goes, no new block is made and the call still
  // reports success.
  ASSERT_EQ(sys_set_text(&field, nullptr), 0);
  EXPECT_EQ(field, nullptr);
  EXPECT_EQ(hooks.live(), 0u);

  // The cast only makes the constant fit a char* field. Its storage never came from the allocation
  // hooks, so handing it to the free hook would be an error, which the unknown-block check would
  // report.
  field = const_cast<char*>(SYS_RAMP_CONFIG_DEFAULT);
  ASSERT_EQ(sys_set_text(&field, "other.txt"), 0);
  EXPECT_FALSE(hooks.freed_unknown_block());
  sys_free_text(&field);
  EXPECT_EQ(hooks.live(), 0u);
}

// Same signatures as the allocation hooks, so they can be assigned to them directly; null is how
// an allocation reports failure.
void* refuse_malloc(std::size_t) { return nullptr; }
void* refuse_calloc(std::size_t, std::size_t) { return nullptr; }

// Makes every allocation fail while it lives.
class RefusingHooks {
 public:
  // Saves the hooks in force, which may be those of another helper, before replacing them. The
  // free hook stays as it is, so blocks made earlier can still be released.
  RefusingHooks() : malloc_(u_malloc_fn), calloc_(u_calloc_fn) {
    u_malloc_fn = refuse_malloc;
    u_calloc_fn = refuse_calloc;
  }
  // Puts back the saved functions, so a refusal ends with its scope. Nested helpers have to end in
  // reverse order, which local objects do by themselves.
  ~RefusingHooks() {
    u_malloc_fn = malloc_;
    u_calloc_fn = calloc_;
  }

 private:
  u_malloc_fn_t malloc_;
  u_calloc_fn_t calloc_;
};

// The new copy must be made before the old text is released. With the opposite order a failed
// allocation would leave the field empty or dangling.
TEST(SysText, FailedCopyLeavesTheFieldAsItWas) {
  char* field = nullptr;
  ASSERT_EQ(sys_set_text(&field, "kept"), 0);
  {
    // The inner scope restores the normal hooks before the field is read and released.
    RefusingHooks refuse;
    EXPECT_EQ(sys_set_text(&field, "lost"), ERR_NO_MEM);
  }
  EXPECT_STREQ(field, "kept");
  sys_free_text(&field);
}

// ---- Wave generator and menu items -----------------------------------------------------------

TEST(DynWaveGen, CreatedWithUnsetAddressesAndKeptWhenPresent) {
  sys_info_t s{};
  ASSERT_EQ(dyn_wave_gen_alloc(&s), 0);
  ASSERT_NE(s.dynWaveGen, nullptr);
  // The addresses start at -1 rather than at the 0 that zeroed storage would give, so an address
  // nobody has set can be told from address 0.
  EXPECT_EQ(s.dynWaveGen->gpibBoard, -1);
  EXPECT_EQ(s.dynWaveGen->gpibPrimary, -1);
  EXPECT_EQ(s.dynWaveGen->gpibSecondary, -1);
  EXPECT_EQ(s.dynWaveGen->gpibSpare, -1);
  EXPECT_TRUE(all_are(s.dynWaveGen->buffer, nullptr));

  dyn_wave_gen_t* first = s.dynWaveGen;
  // A marker value: if the second call built a new generator or initialised the present one again,
  // the 5 would turn back into -1.
  first->gpibPrimary = 5;
  EXPECT_EQ(dyn_wave_gen_alloc(&s), 0);
  EXPECT_EQ(s.dynWaveGen, first);
  EXPECT_EQ(s.dynWaveGen->gpibPrimary, 5);

  dyn_wave_gen_free(&s);
  EXPECT_EQ(s.dynWaveGen, nullptr);
  dyn_wave_gen_free(&s);  // absent: nothing
}

TEST(DynWaveGen, NoStorageGivesNoMem) {
  sys_info_t s{};
  RefusingHooks refuse;
  EXPECT_EQ(dyn_wave_gen_alloc(&s), ERR_NO_MEM);
  EXPECT_EQ(s.dynWaveGen, nullptr);
  // Allocation is still being refused here, so getting ERR_INVALID_PARAM and not ERR_NO_MEM shows
  // that a null record is reported as such even when memory is short.
  EXPECT_EQ(dyn_wave_gen_alloc(nullptr), ERR_INVALID_PARAM);
}

// Three items with two texts each plus the list make seven blocks, and a single call has to
// release them all. The item count must be set before that call, because the list carries no
// length of its own.
TEST(MenuItems, FreeingReleasesBothTextsOfEachItemAndTheList) {
  CountingHooks hooks;
  sys_menu_item_t* list = static_cast<sys_menu_item_t*>(u_calloc_fn(3, sizeof(sys_menu_item_t)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sys_set_text(&list[i].label, "label"), 0);
    ASSERT_EQ(sys_set_text(&list[i].command, "command"), 0);
  }
  sys_menu_item_count = 3;
  EXPECT_EQ(sys_free_menu_items(&list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(sys_menu_item_count, 0);
  EXPECT_EQ(hooks.live(), 0u);
  // Both an already emptied list and a null address count as success, so cleanup code can call
  // this without checking first.
  EXPECT_EQ(sys_free_menu_items(&list), 0);
  EXPECT_EQ(sys_free_menu_items(nullptr), 0);
}

// ---- The process-wide records ----------------------------------------------------------------

TEST(SysRecords, StartZeroWithEveryPortClosed) {
  // These records have not been through sb_set_defaults, and the checks tell the two states apart:
  // lightType is LIGHT_UNKNOWN rather than LIGHT_HENE, rampConfigName is null and airIndex is 0.0
  // instead of 1.0002714. Only the ports already read as closed.
  for (int i = 0; i < SYS_MAX_SYSTEMS; ++i) {
    const sys_info_t& s = sysInfo[i];
    EXPECT_EQ(s.jwLink.port, SIO_CLOSED) << i;
    EXPECT_EQ(s.jwLink.tarnOpen, 0) << i;
    EXPECT_EQ(s.posInstr.handle, PI_HANDLE_CLOSED) << i;
    EXPECT_EQ(s.tempSensorHandle, SIO_CLOSED) << i;
    EXPECT_EQ(s.llcInstrHandle, SIO_CLOSED) << i;
    EXPECT_EQ(s.wmHandle, SIO_CLOSED) << i;
    EXPECT_EQ(s.sysType, SYS_UNKNOWN) << i;
    EXPECT_EQ(s.lightType, LIGHT_UNKNOWN) << i;
    EXPECT_EQ(s.instrName, nullptr) << i;
    EXPECT_EQ(s.rampConfigName, nullptr) << i;
    EXPECT_EQ(s.posInstr.airIndex, 0.0) << i;
  }
}

// ---- Enumeration tables ----------------------------------------------------------------------

struct NameCase {
  const sys_enum_table_t* table;
  int value;
  const char* name;
};

TEST(SysEnumNames, BoundariesAndOutOfRangeValues) {
  // Each table is probed at or near its last valid value and just beyond it. A value outside the
  // table gets a fallback name instead of null: instr_bd_type_table has ten names, so 9 gives
  // "NOTNEEDED" and 10 gives "None", the same as 0. SYS_SPECIAL has a keyword but no name of its
  // own, so it reads "Unknown".
  const NameCase cases[] = {
      {&sys_type_table, 0, "Unknown"},
      {&sys_type_table, 4, "LORR"},
      {&sys_type_table, 35, "HX410P"},
      {&sys_type_table, SYS_SPECIAL, "Unknown"},
      {&sys_type_table, -1, "Unknown"},
      {&sys_type_table, 1000000, "Unknown"},
      {&instr_bd_type_table, 0, "None"},
      {&instr_bd_type_table, 9, "NOTNEEDED"},
      {&instr_bd_type_table, 10, "None"},
      {&camera_type_table, 0, "Unknown"},
      {&camera_type_table, 10, "INFRACAMA"},
      {&camera_type_table, 32, "A504K"},
      {&camera_type_table, 33, "Unknown"},
      {&light_type_table, 5, "LED"},
      {&light_type_table, 6, "Unknown"},
      {&fg_type_table, 12, "PC2Vision"},
      {&fg_type_table, 13, "None"},
      {&pos_instr_type_table, 11, "Renishaw_StepNet"},
      {&pos_instr_type_table, 12, "StepNet"},
      {&pos_instr_type_table, 13, "None"},
      {&temp_sensor_type_table, 1, "Euro2216e"},
      {&temp_sensor_type_table, 2, "None"},
      {&llc_instr_type_table, 3, "TARN"},
      {&llc_instr_type_table, 4, "None"},
      {&camera_align_table, 2, "TopLeft"},
      {&camera_align_table, 3, "Default"},
      {&llc_mode_table, 0, "Manual"},
      {&llc_mode_table, 3, "Knob"},
      {&llc_mode_table, 4, "Manual"},
      {&llc_mode_table, -7, "Manual"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(sys_enum_name(*c.table, c.value), c.name) << c.table->title << " " << c.value;
  }
}

TEST(SysEnumNames, TableSizes) {
  // With 36 names the valid values run from 0 to 35, which ties this count to the "HX410P"
  // boundary case above. A new enumerator changes both.
  EXPECT_EQ(sys_type_table.nNames, 36);
  EXPECT_EQ(instr_bd_type_table.nNames, 10);
  EXPECT_EQ(camera_type_table.nNames, 33);
  EXPECT_EQ(light_type_table.nNames, 6);
  EXPECT_EQ(fg_type_table.nNames, 13);
  EXPECT_EQ(pos_instr_type_table.nNames, 13);
  EXPECT_EQ(temp_sensor_type_table.nNames, 2);
  EXPECT_EQ(llc_instr_type_table.nNames, 4);
  EXPECT_EQ(camera_align_table.nNames, 3);
  EXPECT_EQ(llc_mode_table.nNames, 4);
  // This table only supplies names. That is why looking up "manual" fails, and why the keyword
  // consistency test leaves the table out.
  EXPECT_EQ(llc_mode_table.nKeywords, 0);
}

struct KeywordCase {
  const sys_enum_table_t* table;
  const char* word;
  bool found;
  // Compared only when found is true; the 0 in the other rows is a filler.
  int value;
};

TEST(SysEnumKeywords, AliasesCaseAndValuesWithoutKeyword) {
  // The rows cover several rules: case is ignored ("LorrCan"), two words may share a value ("tarn"
  // and "lynd"), the whole word must match ("lorrx" fails) and an empty word finds nothing. A
  // display name need not be a keyword, as "infracama" shows. The answer also depends on the
  // table: "none" is accepted for boards and frame grabbers but not for position instruments or
  // temperature sensors.
  const KeywordCase cases[] = {
      {&sys_type_table, "lorr", true, SYS_LORR},
      {&sys_type_table, "LorrCan", true, SYS_LORRCAN},
      {&sys_type_table, "tarn", true, SYS_TARN},
      {&sys_type_table, "lynd", true, SYS_TARN},
      {&sys_type_table, "prell", true, SYS_PRELL},
      {&sys_type_table, "vantsi", true, SYS_PRELL},
      {&sys_type_table, "zeb410", true, SYS_ZEB410},
      {&sys_type_table, "oru", true, SYS_ZEB410},
      {&sys_type_table, "hx410p", true, SYS_HX410P},
      {&sys_type_table, "special", true, SYS_SPECIAL},
      {&sys_type_table, "hollin", false, 0},
      {&sys_type_table, "swo", false, 0},
      {&sys_type_table, "unknown", false, 0},
      {&sys_type_table, "", false, 0},
      {&sys_type_table, "lorrx", false, 0},
      {&instr_bd_type_table, "none", true, BD_NONE},
      {&instr_bd_type_table, "lynd", true, BD_TARN},
      {&instr_bd_type_table, "CAN", true, BD_CAN},
      {&instr_bd_type_table, "notneeded", true, BD_NOTNEEDED},
      {&instr_bd_type_table, "qp", false, 0},
      {&instr_bd_type_table, "pelta", false, 0},
      {&camera_type_table, "xc77", true, CAM_XC77CE},
      {&camera_type_table, "xc77ce", true, CAM_XC77CE},
      {&camera_type_table, "a504k", true, CAM_A504K},
      {&camera_type_table, "infracama", false, 0},
      {&camera_type_table, "unknown", false, 0},
      {&light_type_table, "hene", true, LIGHT_HENE},
      {&light_type_table, "led", true, LIGHT_LED},
      {&light_type_table, "unknown", false, 0},
      {&fg_type_table, "none", true, FG_NONE},
      {&fg_type_table, "pc2vision", true, FG_PC2VISION},
      {&pos_instr_type_table, "brelt", true, POS_BRELT},
      {&pos_instr_type_table, "stepnet", true, POS_STEPNET},
      {&pos_instr_type_table, "none", false, 0},
      {&temp_sensor_type_table, "euro2216e", true, TEMP_SENSOR_EURO2216E},
      {&temp_sensor_type_table, "none", false, 0},
      {&llc_instr_type_table, "lq240ks_b", true, LLC_INSTR_LQ240KS_B},
      {&llc_instr_type_table, "tarn", true, LLC_INSTR_TARN},
      {&camera_align_table, "default", true, CAMERA_ALIGN_DEFAULT},
      {&camera_align_table, "topleft", true, CAMERA_ALIGN_TOPLEFT},
      {&llc_mode_table, "manual", false, 0},
  };
  for (const auto& c : cases) {
    // No keyword maps to -99, so a lookup that reports success without storing a value fails the
    // comparison below.
    std::int32_t value = -99;
    EXPECT_EQ(sys_enum_lookup(*c.table, c.word, &value), c.found)
        << c.table->title << " \"" << c.word << "\"";
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.table->title << " \"" << c.word << "\"";
    }
  }
}

// Where a value has several keywords the first one in table order is returned, so reordering the
// aliases changes the result. Unlike sys_enum_name there is no fallback text: a value without a
// keyword gives null, which a caller has to handle.
TEST(SysEnumKeywords, FirstKeywordOfAValue) {
  EXPECT_STREQ(sys_enum_keyword(sys_type_table, SYS_TARN), "tarn");
  EXPECT_STREQ(sys_enum_keyword(sys_type_table, SYS_PRELL), "prell");
  EXPECT_STREQ(sys_enum_keyword(sys_type_table, SYS_SPECIAL), "special");
  EXPECT_EQ(sys_enum_keyword(sys_type_table, SYS_HOLLIN), nullptr);
  EXPECT_STREQ(sys_enum_keyword(camera_type_table, CAM_XC77CE), "xc77ce");
  EXPECT_EQ(sys_enum_keyword(camera_type_table, CAM_INFRACAMA), nullptr);
  EXPECT_EQ(sys_enum_keyword(instr_bd_type_table, BD_QP), nullptr);
  EXPECT_EQ(sys_enum_keyword(llc_mode_table, LLC_MODE_AUTO), nullptr);
}

TEST(SysEnumKeywords, EveryTableIsLowerCaseUniqueAndNamesItsValues) {
  for (const sys_enum_table_t* t :
       {&sys_type_table, &instr_bd_type_table, &camera_type_table, &light_type_table,
        &fg_type_table, &pos_instr_type_table, &temp_sensor_type_table, &llc_instr_type_table,
        &camera_align_table}) {
    for (int i = 0; i < t->nKeywords; ++i) {
      std::string word = t->keywords[i].keyword;
      EXPECT_TRUE(
          std::none_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
          << t->title << " " << word;
      int value = t->keywords[i].value;
      // Each keyword must lead to a value that sys_enum_name can name, so that what is read in can
      // be shown again. SYS_SPECIAL is the one exception, and only in sys_type_table.
      EXPECT_TRUE((value >= 0 && value < t->nNames) ||
                  (t == &sys_type_table && value == SYS_SPECIAL))
          << t->title << " " << word;
      // Starting at i + 1 compares each pair once. A repeated keyword would make the result of a
      // lookup depend on the order of the entries.
      for (int j = i + 1; j < t->nKeywords; ++j) {
        EXPECT_STRNE(t->keywords[j].keyword, word.c_str()) << t->title;
      }
    }
  }
}

// ---- Small helpers ---------------------------------------------------------------------------

TEST(SysSdcCal, SetOnlyWithNoUnsetFloatAndBothDoubles) {
  // Each of the eight members is non-zero and below FLT_MAX, so the entry counts as set, and each
  // case below spoils exactly one member of a fresh copy.
  const sdc_cal_t full = {8.0, 7.0, 5.0f, 6.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_TRUE(sys_sdc_cal_is_set(full));
  struct Case {
    const char* what;
    std::function<void(sdc_cal_t&)> change;
  };
  const Case unset[] = {
      {"sdc1 FLT_MAX", [](sdc_cal_t& e) { e.sdc1 = FLT_MAX; }},
      {"sdc4 FLT_MAX", [](sdc_cal_t& e) { e.sdc4 = FLT_MAX; }},
      {"sdc6 FLT_MAX", [](sdc_cal_t& e) { e.sdc6 = FLT_MAX; }},
      {"sdc7 0", [](sdc_cal_t& e) { e.sdc7 = 0.0; }},
      {"sdc8 0", [](sdc_cal_t& e) { e.sdc8 = 0.0; }},
  };
  for (const auto& c : unset) {
    sdc_cal_t e = full;
    c.change(e);
    EXPECT_FALSE(sys_sdc_cal_is_set(e)) << c.what;
  }
  // Ties the predicate to the defaults: the entries sb_set_defaults writes must be the ones that
  // read as not set.
  sys_info_t s{};
  sb_set_defaults(&s);
  for (const auto& e : s.sdcCal) EXPECT_FALSE(sys_sdc_cal_is_set(e));
}

TEST(SysWaveMonitor, MaxMemoryIsClampedToTheField) {
  struct Case {
    std::int64_t mebibytes;
    std::int32_t bytes;
  };
  // Mebibytes become bytes by a factor of 1048576, so 1900 gives 1992294400. 2047 is the last
  // value that fits; 2048 would give 2147483648, one more than a 32-bit signed field holds, and is
  // cut to 2147483647. Negative input becomes 0. For INT64_MAX the product would overflow even 64
  // bits, so the limit has to be applied before multiplying.
  const Case cases[] = {
      {0, 0},
      {-3, 0},
      {1, 1048576},
      {1900, 1992294400},
      {2047, 2146435072},
      {2048, 2147483647},
      {99999, 2147483647},
      {INT64_MAX, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(sys_wm_max_memory(c.mebibytes), c.bytes) << c.mebibytes;
}

}  // namespace

// Checked at compile time: 99999 is above 65535, so a 16-bit field could not hold it.
static_assert(sizeof(sys_info_t::calVersion) >= 4, "Version accepts numbers up to 99999");
