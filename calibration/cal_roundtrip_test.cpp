// Round trips through the writer and the reader: a file read into a zeroed record, written,
// and the written file read into a second zeroed record gives the same record field by field;
// writing the second record gives the same bytes again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/cal_syntax.h"
#include "calibration/cal_writer.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "calibration/vant.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "tests/support/msg_capture.h"

namespace {

std::string text_of(const char* t) { return t == nullptr ? "<none>" : t; }

// These macros need two records or sub-records named a and b in scope, which is why the helpers
// below use those names. The comparison is exact for fractional values too, so the digits in the
// written file must read back to the identical value. The streamed field name tells which member
// differed.
#define SAME(field) EXPECT_EQ(a.field, b.field) << #field
#define SAME_TEXT(field) EXPECT_EQ(text_of(a.field), text_of(b.field)) << #field
// The bound comes from std::size, so the field must be a real array and not a pointer; one row of
// a two-dimensional array works as well. The index is called i_ because callers pass fields such
// as disper[i]: a loop variable named i here would hide theirs and select the wrong row.
#define SAME_ARRAY(field)                                              \
  for (std::size_t i_ = 0; i_ < std::size(a.field); ++i_) {            \
    EXPECT_EQ(a.field[i_], b.field[i_]) << #field << "[" << i_ << "]"; \
  }

// Compares one LLC entry, including both of its LED limit pairs; expect_same_record calls it once
// for each entry of the llc array.
void same_llc(const llc_info_t& a, const llc_info_t& b) {
  SAME(rangeMin);
  SAME(rangeMax);
  SAME(target);
  SAME(ledConfig);
  SAME(pwmFreq);
  SAME(alignModePct);
  for (int i = 0; i < 2; ++i) {
    SAME(ledLimits[i].avgCurLimit);
    SAME(ledLimits[i].fwdVoltage);
  }
}

void same_pid(const pid_vals_t* pa, const pid_vals_t* pb) {
  // An axis without a record uses the default set, as a record holding it does.
  const pid_vals_t none{PID_SET_DEFAULT, PID_SET_DEFAULT};
  // Both sides fall back to the same default set, so a null pointer on one side and a record
  // holding the defaults on the other count as equal. This is looser than the check of the other
  // optional sub-records, where null on just one side is a failure.
  const pid_vals_t& a = pa != nullptr ? *pa : none;
  const pid_vals_t& b = pb != nullptr ? *pb : none;
  // Pointers to members let one loop body compare the fast and the slow set of the axis.
  for (auto p : {&pid_vals_t::fast, &pid_vals_t::slow}) {
    const pid_set_t& x = a.*p;
    const pid_set_t& y = b.*p;
    // The set is judged as a whole, so a failure here does not say which value differed.
    EXPECT_TRUE(x.p1 == y.p1 && x.p2 == y.p2 && x.p3 == y.p3 && x.p4 == y.p4 && x.flag == y.flag &&
                x.p6 == y.p6 && x.g1 == y.g1 && x.g2 == y.g2 && x.g3 == y.g3 && x.g4 == y.g4);
  }
}

// Takes pointers because the sub-record is optional. A failed ASSERT_EQ leaves only this helper,
// so expect_same_record goes on with the fields after vantInfo.
void same_vant(const vant_info_t* pa, const vant_info_t* pb) {
  ASSERT_EQ(pa == nullptr, pb == nullptr) << "vantInfo";
  // The assertion above has shown that both are null or neither is, so testing one pointer also
  // protects the dereference of the other.
  if (pa == nullptr) return;
  const vant_info_t& a = *pa;
  const vant_info_t& b = *pb;
  SAME_TEXT(materialsFile);
  SAME(dmiScale);
  SAME(imageRot);
  SAME_ARRAY(sys);
  SAME_ARRAY(zeroPtPos);
  // Goes through all magnification slots, including those the file gave no values for. They agree
  // because both records start out zeroed.
  for (int i = 0; i < VANT_MAX_MAGS; ++i) {
    SAME_ARRAY(disper[i]);
    SAME_ARRAY(avgK0[i]);
    SAME(dmiCenter[i].x);
    SAME(dmiCenter[i].y);
    SAME(tiltCenter[i].x);
    SAME(tiltCenter[i].y);
  }
  SAME(zeroGagePer);
  SAME(tempPer);
  SAME(temperature);
  SAME_TEXT(logFile);
  SAME(logLimit);
  SAME(logKeep);
}

// Every field a calibration statement sets.
void expect_same_record(const sys_info_t& a, const sys_info_t& b) {
  SAME_TEXT(instrName);
  SAME(fgType);
  SAME(calVersion);
  SAME(unit);
  SAME(buildDate);
  SAME(serialNumber);
  SAME(serialR);
  SAME(instrBdType);
  SAME(sysType);
  SAME(cameraType);
  SAME(lightType);
  // Compares the unused slots too, so a wavelength written once too often would show. In the first
  // fixture the first light is a plain 0.6328 and the second is [0.55,0.01], a wavelength with its
  // bandwidth.
  for (int i = 0; i < SYS_MAX_LIGHTS; ++i) {
    SAME(lightWave[i].wavelength);
    SAME(lightWave[i].bandwidth);
  }
  SAME_ARRAY(nomMag);
  SAME_ARRAY(sysMag);
  SAME(magCount);
  SAME_ARRAY(scanCal);
  for (int i = 0; i < SYS_N_LLC; ++i) same_llc(a.llc[i], b.llc[i]);
  SAME(llcOptions);
  SAME(pztPwr);
  // An assertion and not an expectation, because the block below dereferences both pointers after
  // testing only a.pifoc. When it fails, the rest of this function is skipped and the later fields
  // stay uncompared, but round_trip still continues with the second write.
  ASSERT_EQ(a.pifoc == nullptr, b.pifoc == nullptr) << "pifoc";
  if (a.pifoc != nullptr) {
    EXPECT_EQ(a.pifoc->id, b.pifoc->id);
    EXPECT_EQ(a.pifoc->gain, b.pifoc->gain);
    EXPECT_EQ(a.pifoc->beta, b.pifoc->beta);
    EXPECT_EQ(a.pifoc->scannerType, b.pifoc->scannerType);
  }
  SAME(pifocPolarity);
  SAME_TEXT(rampConfigName);
  SAME_TEXT(instrComm);
  SAME(cameraDark);
  SAME(adcClock);
  for (int i = 0; i < SYS_N_CAMERA_FILES; ++i) SAME_TEXT(cameraFile[i]);
  SAME_ARRAY(cameraSplit);
  // All slots are compared, given or not. The rich CAN file sets only entry 1, to -5 and 7; the
  // writer also puts out entry 0 as "0 0 0", which reads back to the zeros already there.
  for (int i = 0; i < SYS_MAX_MAGS; ++i) {
    SAME(cameraTrans[i].x);
    SAME(cameraTrans[i].y);
  }
  SAME(cameraAlign);
  SAME(cameraPll);
  // Compares the whole array and not just the pixels in use. This depends on both records being
  // zeroed before the reads: a leftover pair in an unused slot would be reported as a difference.
  for (int i = 0; i < SYS_MAX_BAD_PIXELS; ++i) {
    SAME(cameraBadPixels[i].x);
    SAME(cameraBadPixels[i].y);
  }
  SAME(cameraBpix);
  SAME_TEXT(camBadFile);
  SAME(cameraOptions);
  SAME(interlaceFlag);
  SAME(customCamParam);
  SAME_ARRAY(customCamConfig);
  SAME(fieldCtrl);
  SAME_TEXT(motionCtrlConfig);
  SAME_TEXT(motionCtrlDevice);
  SAME(zAxisCal);
  SAME(zAxisBacklash);
  SAME(zEncoder);
  SAME(zExternalClosedLoop);
  SAME(xAxisBacklash);
  SAME(yAxisBacklash);
  SAME(posInstrType);
  SAME_TEXT(posInstrDevice);
  SAME_TEXT(posInstrConfig);
  SAME(tempSensorType);
  SAME_TEXT(tempSensorPort);
  SAME(llcInstrType);
  SAME_TEXT(llcInstrPort);
  SAME(turretType);
  SAME(turretPositions);
  SAME(zoomType);
  SAME(invertData);
  same_vant(a.vantInfo, b.vantInfo);
  SAME(touchScreen);
  // Each row is compared as one condition, and the streamed index tells which row differs. The
  // second fixture fills rows 0 and 14 with negative, fractional and very large values.
  for (int i = 0; i < SYS_N_SDC_CAL; ++i) {
    const sdc_cal_t& x = a.sdcCal[i];
    const sdc_cal_t& y = b.sdcCal[i];
    EXPECT_TRUE(x.sdc1 == y.sdc1 && x.sdc2 == y.sdc2 && x.sdc3 == y.sdc3 && x.sdc4 == y.sdc4 &&
                x.sdc5 == y.sdc5 && x.sdc6 == y.sdc6 && x.sdc7 == y.sdc7 && x.sdc8 == y.sdc8)
        << "sdcCal " << i;
  }
  SAME(radCrvFocCal);
  SAME(radCrvPwrCal);
  SAME(noIntensAvg);
  SAME(useTriplePzt);
  SAME(useLargeAp);
  SAME(useWand);
  SAME(useZoom);
  SAME(ringSpot);
  SAME(useDualBrushMotor);
  SAME(useFocusNdw);
  ASSERT_EQ(a.canInfo == nullptr, b.canInfo == nullptr) << "canInfo";
  if (a.canInfo != nullptr) {
    // The address is six raw bytes without a terminator and may contain zeros, as in 00 1A 2B 3C
    // 4D FE, so it is compared with memcmp and not as text.
    EXPECT_EQ(std::memcmp(a.canInfo->macAddress, b.canInfo->macAddress, 6), 0) << "macAddress";
  }
  SAME_TEXT(pendentMenu);
  for (int i = 0; i < SYS_N_AXES; ++i) {
    SAME_TEXT(axisComp[i]);
    // The pointers may be null for an axis without a PidVals statement; same_pid handles that, so
    // no null check is needed here.
    same_pid(a.pidVals[i], b.pidVals[i]);
  }
  SAME_TEXT(wmComm);
  SAME(wmSysGain);
  SAME(wmMonOPD);
  SAME_ARRAY(wmTuneRange);
  SAME_ARRAY(wmTuneRate);
  SAME(wmMaxBuckets);
  SAME(wmMaxMemory);
  SAME(vantsiInvertData);
  SAME(absWaveMeterMode);
  SAME_TEXT(absWaveMeter);
  ASSERT_EQ(a.dynWaveGen == nullptr, b.dynWaveGen == nullptr) << "dynWaveGen";
  if (a.dynWaveGen != nullptr) {
    EXPECT_EQ(a.dynWaveGen->gpibBoard, b.dynWaveGen->gpibBoard);
    EXPECT_EQ(a.dynWaveGen->gpibPrimary, b.dynWaveGen->gpibPrimary);
    EXPECT_EQ(a.dynWaveGen->gpibSecondary, b.dynWaveGen->gpibSecondary);
  }
  SAME(sleepTimeout);
  SAME(diffDiskRate);
  SAME(diffDiskFraction);
  // As with pifoc, a mismatch ends the function here, which leaves the radius scales below
  // unchecked.
  ASSERT_EQ(a.lorrEncZoom == nullptr, b.lorrEncZoom == nullptr) << "lorrEncZoom";
  if (a.lorrEncZoom != nullptr) {
    const lorr_enc_zoom_t& za = *a.lorrEncZoom;
    const lorr_enc_zoom_t& zb = *b.lorrEncZoom;
    EXPECT_EQ(za.config, zb.config);
    EXPECT_EQ(za.backlash, zb.backlash);
    EXPECT_EQ(za.progLim[0], zb.progLim[0]);
    EXPECT_EQ(za.progLim[1], zb.progLim[1]);
    EXPECT_EQ(za.wandLim[0], zb.wandLim[0]);
    EXPECT_EQ(za.wandLim[1], zb.wandLim[1]);
    EXPECT_EQ(za.nStdMags, zb.nStdMags);
    // Runs over the full array and not only up to nStdMags, so values left beyond the count would
    // also be noticed.
    for (int i = 0; i < LORR_ENC_ZOOM_MAX_MAGS; ++i) EXPECT_EQ(za.stdMags[i], zb.stdMags[i]);
    EXPECT_EQ(text_of(za.calFile), text_of(zb.calFile));
  }
  // Both radius scales have the same type, so a pointer to member selects each in turn. The given
  // flag is part of the comparison: a scale stated with zeros, as in "IntfRadiusScale 1 0 0 0 0",
  // must not come back as one that was absent.
  for (auto p : {&sys_info_t::encodedRadiusScale, &sys_info_t::intfRadiusScale}) {
    const radius_scale_t& x = a.*p;
    const radius_scale_t& y = b.*p;
    EXPECT_TRUE(x.given == y.given && x.mode == y.mode && x.scaleA == y.scaleA &&
                x.scaleB == y.scaleB && x.count == y.count && x.scaleC == y.scaleC);
  }
}

#undef SAME
#undef SAME_TEXT
#undef SAME_ARRAY

// One calibration file as text. The name also becomes the test name once everything but letters
// and digits is dropped, so names must still differ after that.
struct Fixture {
  const char* name;
  const char* text;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter.
// Without it the struct would be printed as raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Files that use every statement the reader takes for their kind of system.
const Fixture kFixtures[] = {
    {"CAN board HX3100",
     "# rich CAN system\n"
     "InstrName \"Lab rig #2\"\n"
     "Unit 2\n"
     "hx3100 11 07 123456 R\n"
     "Version matrox 3 can\n"
     "MacAddress 00 1a 2b 3c 4d fe\n"
     "Camera Type custom 1\n"
     "Camera File cam.dcf NULL third.dcf fourth.dcf\n"
     "Camera Dark 12\n"
     "Camera Align center\n"
     "Camera BPixels [1,2] [700,484] [3,4]\n"
     "Camera Options 5\n"
     "Camera Pll 0\n"
     "Camera Period 33\n"
     "Camera SplitY 512 3\n"
     "Ramp Config myramps.txt\n"
     "Light led 0.6328 [0.55,0.01]\n"
     "LLC Instr lq240ks COM4\n"
     "LLC Range 0 65535 5 4000\n"
     "LLC Config 3 5\n"
     "LLC Freq 20000\n"
     "LLC AlignModePct 50\n"
     "LLC Options 7\n"
     "LLC AvgCurLimit 100 200 300 400\n"
     "LLC FwdVoltage 2000 3000 4000 5000\n"
     "PztPwr 0\n"
     "ADC Clock 300\n"
     "Pifoc 4321\n"
     "PifocPolarity -1\n"
     "PifocType 2\n"
     "NomMag 1 2.5\n"
     "SysMag 1.01 2.49\n"
     "Camera Trans 1 -5 7\n"
     "ScanCal 0.95 1.05\n"
     "Turret 1 4\n"
     "Zoom 1\n"
     "IgnoreLAPS\n"
     "IgnorePZT\n"
     "IgnoreWand\n"
     "IgnoreZoom\n"
     "IgnoreFocusNDW\n"
     "DiffDiskRate 40\n"
     "DiffDiskFraction 0.5\n"
     "XAxisBacklash 2.5\n"
     "YAxisBacklash 3.5\n"
     "ZAxisCal 0.95\n"
     "ZAxisBacklash 0\n"
     "ZEncoder 1\n"
     "ZCanClosedLoop 1\n"
     "SdcCal 3 1 2 3 4 5 6 7.5 8.5\n"
     "InvertData 2\n"
     "NoIntensAvg\n"
     "TouchScreen\n"
     "MotionCtrl motion.cfg PMAC0\n"
     "PosInstr kvt COM3 scale.cfg\n"
     "TempSensor euro2216e COM5\n"
     "PendentMenu menu.txt\n"
     "AxisComp_X xcomp.txt\n"
     "PidVals_X Slow 800 0 15050 0 0 0 0.5 0 0 0\n"
     "PidVals_Z 800 -5 15050 1 1 2 0.5 -0.25 1 2\n"
     "Remote anything\n"
     "wmComm COM6,9600,8,N,1\n"
     "wmSysGain 1.5\n"
     "wmMonOPD 2.25\n"
     "wmTuneRange 2.5 1\n"
     "wmTuneRate 0.5 0.25\n"
     "wmMaxBuckets 1000 64\n"
     "VantsiInvertData 3\n"
     "AbsWaveMeter 1 COM7\n"
     "DynWaveGen 0 5 96\n"
     "LorrEncZoomConfig 1\n"
     "LorrEncZoomBacklash -20\n"
     "LorrEncZoomProgLim 100 200\n"
     "LorrEncZoomWandLim 0 30000\n"
     "LorrEncZoomStdMags 0.5 1.25\n"
     "LorrEncZoomCalFile zoomcal.txt\n"
     "EncodedRadiusScale 1 0.25 0.5 4 0.75\n"
     "IntfRadiusScale 0 0.1 0.2 3 0.3\n"
     "SleepTimeout 0:30:15\n"},
    {"component statements on a system without a board",
     "hollinfp 09 09 909\n"
     "Version none 0 none\n"
     "Ramp Config Configuration ramps2.txt\n"
     "Turret 2 9\n"
     "Zoom 2\n"
     "IgnoreDualBrushMotor\n"
     "IgnoreWand\n"
     "RingSpot\n"
     "DiffDiskRate 80\n"
     "DiffDiskFraction 2\n"
     "XAxisBacklash 0.125\n"
     "YAxisBacklash 1000\n"
     "ZAxisCal 1.15\n"
     "ZAxisBacklash 100\n"
     "ZCanClosedLoop 1\n"
     "SdcCal 0 -1.5 2.5 -3.5 4.5 -5.5 6.5 0.25 1e+30\n"
     "SdcCal 14 1 1 1 1 1 1 1 1\n"
     "InvertData 255\n"
     "TouchScreen\n"
     "MotionCtrl m.cfg QVX\n"
     "PosInstr renishaw_stepnet NODE5\n"
     "TempSensor euro2216e COM9\n"
     "PendentMenu pm.txt\n"
     "AxisComp_A a.txt\n"
     "AxisComp_Z z.txt\n"
     "PidVals_T Fast -8388608 8388607 0 8388607 1 8388607 -2 2 -1.5 1.5\n"
     "PidVals_T Slow 1 2 3 4 0 6 0.125 0.25 0.5 1\n"
     "wmComm COM10\n"
     "wmMonOPD 123.5\n"
     "wmTuneRate 0.001 0.002\n"
     "wmMaxBuckets 1900 1\n"
     "VantsiInvertData 255\n"
     "AbsWaveMeter 0 COM11\n"
     "DynWaveGen 2 30 126\n"
     "LorrEncZoomConfig 255\n"
     "LorrEncZoomProgLim 60000 0\n"
     "LorrEncZoomStdMags 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
     "IntfRadiusScale 1 0 0 0 0\n"
     "SleepTimeout 5:47:44\n"},
    {"VANT board VANT",
     "vant 98 12 555\n"
     "Version pulsar 2 vant\n"
     "InstrComm COM2\n"
     "Camera Type custom 1\n"
     "Camera Config 1 0 2 1 0 1 0 1\n"
     "Light hene 9.0\n"
     "NomMag 0.8 1.0 1.7 4.0\n"
     "SysMag 0.8 1.0 1.7 4.0\n"
     "Pifoc 77 1.0 0.01\n"
     "InvertData 0\n"
     "MotionCtrl vant.cfg PMAC0\n"
     "VANTMaterials mats.txt\n"
     "VANTSys 0.5 0.25 -0.5 5\n"
     "VANTDmiScale 2.25\n"
     "VANTImageRot 0.125\n"
     "VANTZeroPtPos 1.5 -2.5\n"
     "VANTDisper 1 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1\n"
     "VANTAvg_K0 0 50 60.5\n"
     "VANTDmiCenter 2 1.25 -2.5\n"
     "VANTTiltCenter 3 -10 20\n"
     "VANTZeroGagePer 1:1:1:1\n"
     "VANTTemperature 0:0:30:0 2.5\n"
     "VANTLog vant.log 2000 1000\n"},
    {"LORR board YbLorr",
     "yblorr 05 10 2000\n"
     "Version genesis 1 lorr\n"
     "InstrComm COM1\n"
     "Camera Type custom 1\n"
     "Camera Config 1 7\n"
     "Camera Bpix 1 bpix_left.dat\n"
     "Light diode 0.67\n"
     "LLC Range 10 200\n"
     "LLC Target 120\n"
     "RingSpot\n"
     "Turret 2\n"
     "wmSysGain 0.75\n"
     "SleepTimeout 5:47:44\n"},
    {"PRELL on a LORR board",
     "prell 05 10 2001\n"
     "Version none 1 lorr\n"
     "InstrComm COM1\n"
     "Camera Type xc77\n"
     "LLC Target 100\n"
     "wmComm COM9\n"
     "wmMonOPD 0\n"},
    {"BRANT board OlvexBR",
     "olvexbr 01 02 3456\n"
     "Version tkb 9 brant\n"
     "InstrComm COM2\n"
     "Camera Type custom 1\n"
     "Camera Config 0 1 3 0 1 0 1 1\n"
     "Camera File a.dcf b.dcf c.dcf d.dcf e.dcf f.dcf\n"
     "Camera Bad [0,0] [1,1] [2,2] [3,3] [4,4] [5,5] [6,6]\n"
     "Camera BPixels [7,7]\n"
     "Light hene 0.6328 [0.633,0.001]\n"
     "LLC Range 0 4000 3 90\n"
     "Pifoc 12 1.5 0.05\n"
     "ScanCal 1.1\n"
     "PidVals_A Fast 1 2 3 4 1 6 0.1 0.2 0.3 0.4\n"
     "PosInstr heid COM8\n"
     "XAxisBacklash 999.5\n"},
    {"HESK board HESK",
     "hesk 02 03 4567\n"
     "Version firewire 5 hesk\n"
     "InstrComm COM3\n"
     "Camera Type custom 1\n"
     "Camera Config 0 9\n"
     "Light diode 0.67 0.68\n"
     "PZTId 99\n"},
    {"Wendrik on a BRANT board",
     "wendrik 03 04 5678\n"
     "Version pc2vision 6 brant\n"
     "InstrComm COM4\n"
     "Camera Type a504k\n"
     "Light white 0.5 0.6 0.7 0.8\n"
     "RadCrvFocCal -2.5\n"
     "RadCrvPwrCal 1.25\n"
     "InvertData 255\n"
     "SysMag 0.5 1\n"
     "NomMag 0.5 1\n"},
    {"custom camera without a board table",
     "jdx 04 05 6789\n"
     "Version gige 7 notneeded\n"
     "Camera Type custom 1\n"
     "LLC Target 200\n"},
    {"CAN board HESK_CAN",
     "hesk_can 05 06 7890\n"
     "Version x64lvds 8 can\n"
     "MacAddress ff ee dd cc bb aa\n"
     "Camera Type pia1000\n"
     "LLC Target 255\n"
     "RingSpot\n"
     "IgnoreDualBrushMotor\n"
     "wmSysGain 2\n"
     "Turret 2 7\n"},
    {"Tarn board ZEB410",
     "zeb410 07 33 3003\n"
     "Version cameralink 4 tarn\n"
     "Camera Type dgfly1024\n"
     "Light white 0.655\n"
     "SysMag 1 2 4\n"
     "NomMag 1 2 4\n"
     "InvertData 0\n"},
};

// Releases what the record owns, also what the defaults keep, and zeroes it.
void zero_record(sys_info_t& s) {
  // The release has to come first: the assignment below overwrites the pointers, and what they own
  // could then no longer be reached.
  sys_release_for_test(&s);
  s = sys_info_t{};
}

// Records 0 and 1 zeroed for the test, and put back as they were after it.
class ZeroedRecords : public ::testing::Test {
 protected:
  // These members are constructed before SetUp zeroes the records and destroyed after TearDown has
  // run. Keeping them as members is what places saving and putting back outside the zeroing.
  KeptRecord kept0_{sysInfo[0]};
  KeptRecord kept1_{sysInfo[1]};
  TempDir dir;
  // Zeroing both records matters because a statement absent from a file may leave its field as it
  // was. With old contents in record 1, a value the writer forgot could appear to have survived
  // the round trip.
  void SetUp() override {
    zero_record(sysInfo[0]);
    zero_record(sysInfo[1]);
  }
  // Releases what the reads of the test left in the records, while the records still hold it and
  // before kept0_ and kept1_ are destroyed.
  void TearDown() override { SetUp(); }
};

// Adds the parameter to the shared fixture. ZeroedRecords itself has none, so that plain TEST_F
// tests can use it too.
class RoundTrip : public ZeroedRecords, public ::testing::WithParamInterface<Fixture> {};

bool in(int v, std::initializer_list<int> list) {
  for (int x : list)
    if (x == v) return true;
  return false;
}

// Copies into `to` what the writer leaves out on purpose for the system and board types of
// `from`, so that the comparison covers everything else: LLC Target outside the systems that
// need it, the PIFOC gain and beta outside the systems that use them, the LED frequency of a
// light that is no LED, the curvature factors outside Wendrik, a port beside a MAC address.
void take_left_out(const sys_info_t& from, sys_info_t* to) {
  // The tests below are on the type numbers of the record that was written, since those decided
  // what went into the file. A field is copied only when its condition says it was left out;
  // otherwise it remains as read and is really compared.
  const int S = from.sysType;
  const int B = from.instrBdType;
  if (B != BD_LORR && !in(S, {4, 8, 18, 19, 23, 25, 26, 27, 30, 32, 33}))
    to->llc[0].target = from.llc[0].target;
  // Copies only when both records have the sub-record. If just one has it, nothing is changed here
  // and expect_same_record reports the mismatch.
  if (from.pifoc != nullptr && to->pifoc != nullptr && !in(S, {5, 7, 11, 13, 16, 20})) {
    to->pifoc->gain = from.pifoc->gain;
    to->pifoc->beta = from.pifoc->beta;
  }
  // The frequency is taken over for both LLC entries, while the target above concerns entry 0
  // alone.
  if (from.lightType != LIGHT_LED) {
    to->llc[0].pwmFreq = from.llc[0].pwmFreq;
    to->llc[1].pwmFreq = from.llc[1].pwmFreq;
  }
  if (S != SYS_WENDRIK) {
    to->radCrvFocCal = from.radCrvFocCal;
    to->radCrvPwrCal = from.radCrvPwrCal;
  }
  // The text is set through sys_set_text and not by assigning the pointer, which would leave both
  // records pointing at one string although zero_record releases each record separately. When the
  // source has no port nothing is copied, so a port that turned up only in the second record would
  // still fail.
  if (B == BD_CAN && from.instrComm != nullptr) sys_set_text(&to->instrComm, from.instrComm);
}

// Reads `source` into record 0, writes it, reads that into record 1, compares, and writes
// record 1 again: the same bytes.
void round_trip(const TempDir& dir, const std::string& source, bool left_out = false) {
  // Expects records 0 and 1 to be zeroed already, which the ZeroedRecords fixture does. With
  // left_out false no difference is excused, so the source may contain only what the writer puts
  // out for its system.
  const std::string first = (dir / "first.cal").string();
  const std::string second = (dir / "second.cal").string();
  MsgCapture msgs;
  // Each step needs the file or record made by the one before, so a non-zero result ends the round
  // trip and shows the captured messages.
  ASSERT_EQ(sb_readCal(0, source.c_str()), 0) << msgs.text();
  ASSERT_EQ(sb_writeCal(0, first.c_str()), 0) << msgs.text();
  // On failure the written file is shown as well, since it is the input that the reader refused
  // and it is gone with the temporary directory.
  ASSERT_EQ(sb_readCal(1, first.c_str()), 0) << msgs.text() << read_file_bytes(first);
  // The left-out fields take no part in the file, so the bytes compare after them as well.
  if (left_out) take_left_out(sysInfo[0], &sysInfo[1]);
  // Differences found here do not stop the function, so the byte comparison below still runs and
  // may help to locate them.
  expect_same_record(sysInfo[0], sysInfo[1]);
  ASSERT_EQ(sb_writeCal(1, second.c_str()), 0) << msgs.text();
  // Catches what the field comparison cannot, such as a value in the file that comes from a member
  // not listed in expect_same_record.
  EXPECT_EQ(read_file_bytes(second), read_file_bytes(first));
}

TEST_P(RoundTrip, WrittenFileReadsBackIntoTheSameRecord) {
  // Uses the default for left_out, so these fixtures get the strict comparison.
  round_trip(dir, dir.write("source.cal", GetParam().text).string());
}

// Takes its cases from the table, so a new entry in kFixtures becomes a test without further
// changes.
INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTrip, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string name;
                           // GoogleTest does not accept spaces in test names, so only letters and
                           // digits are kept: "CAN board HESK_CAN" becomes CANboardHESKCAN. The
                           // cast is needed because isalnum is undefined for negative char values.
                           for (const char* c = info.param.name; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) name += *c;
                           return name;
                         });

// The calibration files of the reader's own tests.
class ReaderFileRoundTrip : public ZeroedRecords,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(ReaderFileRoundTrip, WrittenFileReadsBackIntoTheSameRecord) {
  // Without QS_SOURCE_DIR the path starts at the current directory, so the test must then be run
  // from the directory that contains calibration/.
  const char* root = std::getenv("QS_SOURCE_DIR");
  // These files were written for the reader: they may hold what the writer leaves out.
  round_trip(dir, std::string(root != nullptr ? root : ".") + "/calibration/testdata/" + GetParam(),
             true);
}

INSTANTIATE_TEST_SUITE_P(ReaderFiles, ReaderFileRoundTrip,
                         ::testing::Values("can_rich.cal", "vant_rich.cal", "jw_min.cal"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           // Cuts the name at the first dot, since a dot is not allowed in a test
                           // name: can_rich.cal becomes can_rich. The dot is the only end
                           // condition, so every file name listed above must contain one.
                           for (const char* c = info.param; *c != '.'; ++c) name += *c;
                           return name;
                         });

// The rich CAN file as the writer puts it.
const char kRichCanGolden[] = R"(# Vorn System Calibration File
InstrName               "Lab rig #2"
Unit                    2
HX3100                  11  07  123456  R
Version                 Matrox  3  CAN
MacAddress              00  1A  2B  3C  4D  FE
Camera Type             CUSTOM  1
Camera File             cam.dcf NULL  third.dcf  fourth.dcf
Camera Dark             12
Camera Align            Center
Camera BPixels          [1,2] [700,484] [3,4]
Camera Options          5
Camera Pll              0
Ramp Config             myramps.txt
Light LED               0.632800 [0.550000,0.010000]
LLC Instr               LQ240KS  COM4
LLC Range               0  65535  5  4000
LLC Config              3  5
LLC Freq                20000
LLC AlignModePct        50
LLC Options             7
LLC AvgCurLimit         100  200  300  400
LLC FwdVoltage          2000  3000  4000  5000
PztPwr                  0
ADC Clock               300
Pifoc                   4321
PifocPolarity           -1
PifocType               2
SysMag                  1.0100  2.4900
NomMag                  1.0000  2.5000
Camera SplitY           512  3
Camera Trans            0  0  0
Camera Trans            1  -5  7
ScanCal                 0.95  1.05
Turret                  1  4
Zoom                    1
IgnoreLAPS
IgnoreWand
IgnoreFocusNDW
IgnoreZoom
IgnorePZT
DiffDiskRate            40
DiffDiskFraction        0.5
XAxisBacklash           2.5
YAxisBacklash           3.5
ZAxisCal                0.95
ZAxisBacklash           0
ZEncoder                1
ZCanClosedLoop          1
SdcCal                  3  1  2  3  4  5  6  7.5  8.5
InvertData              2
NoIntensAvg
TouchScreen
MotionCtrl              motion.cfg  PMAC0
PosInstr                KVT  COM3  scale.cfg
TempSensor              Euro2216e  COM5
PendentMenu             menu.txt
AxisComp_X              xcomp.txt
PidVals_X Slow          800  0  15050  0  0  0  0.5  0  0  0
PidVals_Z  800  -5  15050  1  1  2  0.5  -0.25  1  2
wmComm                  COM6,9600,8,N,1
wmSysGain               1.500000
wmMonOPD                2.250000
wmTuneRange             2.500  1.000
wmTuneRate              0.500  0.250
wmMaxBuckets            1000  64
VantsiInvertData        3
AbsWaveMeter            1  COM7
DynWaveGen              0  5  96
LorrEncZoomConfig       1
LorrEncZoomBacklash     -20
LorrEncZoomProgLim      100  200
LorrEncZoomWandLim      0  30000
LorrEncZoomStdMags      0.5  1.25
LorrEncZoomCalFile      zoomcal.txt
EncodedRadiusScale      1  0.25  0.5  4  0.75
IntfRadiusScale         0  0.1  0.2  3  0.3
SleepTimeout            0:30:15
)";

// Pins the layout, the spelling of keywords and the order of statements, which a round trip would
// not notice as long as the reader still accepts them. For example, hx3100 comes out as HX3100,
// SysMag goes before NomMag, and the Camera Period and Remote lines of the source do not appear.
TEST_F(ZeroedRecords, RichCanFileIsWrittenAsTheGoldenText) {
  // The golden text belongs to the entry at index 0, so the rich CAN fixture must stay first in
  // the table.
  const std::string source = dir.write("source.cal", kFixtures[0].text).string();
  const std::string written = (dir / "written.cal").string();
  MsgCapture msgs;
  ASSERT_EQ(sb_readCal(0, source.c_str()), 0) << msgs.text();
  ASSERT_EQ(sb_writeCal(0, written.c_str()), 0) << msgs.text();
  EXPECT_EQ(read_file_bytes(written), kRichCanGolden);
}

// Reads two files into the same record without zeroing it in between, which is the point of the
// test; the record is therefore kept by a local object and not by the ZeroedRecords fixture.
TEST(RoundTripSerial, SuffixOfAnEarlierFileIsNotKept) {
  KeptRecord kept(sysInfo[0]);
  TempDir dir;
  MsgCapture msgs;
  const std::string with_r = dir.write("r.cal", "lorr 11 07 1234 R\n").string();
  const std::string without = dir.write("n.cal", "lorr 11 07 1234\n").string();
  // The results of both reads are ignored, because the files hold nothing but the serial line and
  // only the flag it sets is of interest.
  sb_readCal(0, with_r.c_str());
  // Shows that the first file did set the flag; otherwise the zero expected below could simply be
  // the initial value.
  EXPECT_EQ(sysInfo[0].serialR, 1);
  sb_readCal(0, without.c_str());
  EXPECT_EQ(sysInfo[0].serialR, 0);
  // Does the work of TearDown for this test: it releases what the reads left behind. The local
  // kept was declared first and so is destroyed last, after this call.
  zero_record(sysInfo[0]);
}

}  // namespace
