/*
 * Checks the calibration reader from outside: whole files are read into sysInfo[0], single
 * statements starting with "+" are applied to that same record, and the range defaults and the
 * zoom and turret refusals are also called directly. A read goes through sb_readCal, and the tests
 * then compare its return code, the fields of the record and usually the exact text printed. The
 * fixture puts the global record aside, sets defaults and restores it afterwards. Tables of cases
 * drive the longer tests; where a loop does not reset the record, what one row stored is still
 * there for the next.
 */
#include "calibration/cal_reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/cal_statements.h"
#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "tests/support/msg_capture.h"

namespace {

// Without QS_SOURCE_DIR the path starts at the current directory, so the fixtures are then found
// only when the tests run from the root of the source tree.
std::string testdata(const std::string& name) {
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/calibration/testdata/" + name;
}

// Releases what the defaults keep, so that a test leaves nothing behind.
void release_kept(sys_info_t* sip) {
  sb_set_defaults(sip);
  // Setting defaults keeps the PIFOC record, as the last test of this file shows, so it has to be
  // freed by hand. The pointer is cleared because the record itself lives on.
  u_free_fn(sip->pifoc);
  sip->pifoc = nullptr;
  dyn_wave_gen_free(sip);
  sys_free_text(&sip->wmComm);
  sys_free_text(&sip->calFilePath);
}

// Files read into sysInfo[0], statements applied to it, messages captured.
class CalReader : public ::testing::Test {
 protected:
  // The record is global and shared with whatever else runs in this process, so its content is put
  // aside before the defaults overwrite it.
  void SetUp() override {
    saved_ = sysInfo[0];
    sb_set_defaults(&rec());
  }
  // The order matters: the assignment overwrites the pointers in the record, so what the test
  // allocated has to be released first or nothing would point to it any more.
  void TearDown() override {
    release_kept(&rec());
    sysInfo[0] = saved_;
  }

  // Gives a reference to the live global, not a copy. A test that keeps it under a short name sees
  // what later reads and statements store.
  sys_info_t& rec() { return sysInfo[0]; }

  // The path is kept because opening() and header() build the expected text from it. Clearing the
  // capture first limits printed() to the messages of this one read.
  err_code_t read_path(const std::string& path) {
    path_ = path;
    cap_.clear();
    return sb_readCal(0, path_.c_str());
  }
  err_code_t read_fixture(const std::string& name) { return read_path(testdata(name)); }
  // The file has the same name on each call, so a test that reads twice works with one path, and
  // the second content takes the place of the first.
  err_code_t read(const std::string& content) {
    return read_path(dir_.write("cal.0", content).string());
  }
  // Adds one statement to the record as it stands, without resetting it, so tests can prepare
  // fields first. path_ is not updated here; tests that use this compare cap_.text() and not
  // printed(), whose opening line belongs to a file.
  err_code_t apply(const char* statement) {
    cap_.clear();
    return sb_readCal(0, statement);
  }

  std::string opening() const { return "Reading system calibration file: \"" + path_ + "\"\n"; }
  // This is the header for a file. A statement given as text gets a different one, which quotes
  // the statement, as the rows of CameraTypeCustomDependsOnTheBoard spell out.
  std::string header() const {
    return "Error(s) reading system calibration file \"" + path_ + "\":\n";
  }
  // What a read printed after its opening line.
  std::string printed() const {
    std::string text = cap_.text();
    const std::string open = opening();
    // The opening line is cut off only when the text really starts with it. Otherwise the whole
    // text comes back, so a missing or changed opening line makes the comparison fail and does not
    // go unnoticed.
    return text.compare(0, open.size(), open) == 0 ? text.substr(open.size()) : text;
  }

  sys_info_t saved_{};
  TempDir dir_;
  std::string path_;
  MsgCapture cap_;
};

// ---- The fixtures ---------------------------------------------------------------------------

TEST_F(CalReader, MinimalFilesRead) {
  EXPECT_EQ(read_fixture("noboard_min.cal"), 0);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(rec().sysType, SYS_SPECIAL);
  EXPECT_EQ(rec().instrBdType, BD_NONE);
  EXPECT_EQ(rec().cameraType, CAM_XC77CE);
  // A board of none gets no range of its own (see its row in kRangeCases), so the light-level
  // range is still empty after a complete read.
  EXPECT_EQ(rec().llc[0].rangeMin, 0);
  EXPECT_EQ(rec().llc[0].rangeMax, 0);

  EXPECT_EQ(read_fixture("jw_min.cal"), 0);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(rec().sysType, SYS_LORR);
  EXPECT_STREQ(rec().instrComm, "COM1");
  EXPECT_EQ(rec().llc[0].target, 150);
  // No LLC Range: the LORR board's own range.
  EXPECT_EQ(rec().llc[0].rangeMin, 10);
  EXPECT_EQ(rec().llc[0].rangeMax, 159);
}

TEST_F(CalReader, RichCanFileFillsEveryField) {
  // ASSERT stops the test here when the read fails, since the checks below would only repeat that
  // one failure field by field.
  ASSERT_EQ(read_fixture("can_rich.cal"), 0);
  EXPECT_EQ(printed(), "");
  const sys_info_t& s = rec();
  EXPECT_EQ(s.sysType, SYS_HX4100);
  EXPECT_EQ(s.buildDate, 723);
  EXPECT_EQ(s.serialNumber, 654321u);
  EXPECT_EQ(s.serialR, 1);
  EXPECT_EQ(s.fgType, FG_GIGE);
  EXPECT_EQ(s.calVersion, 412);
  EXPECT_EQ(s.instrBdType, BD_CAN);
  EXPECT_EQ(s.unit, 2);
  EXPECT_STREQ(s.instrName, "CAN Lab 3");
  // A CAN board is reached by its MAC address, so a complete file may leave this pointer null.
  EXPECT_EQ(s.instrComm, nullptr);
  ASSERT_NE(s.canInfo, nullptr);
  const std::uint8_t mac[6] = {0x00, 0x0A, 0x1B, 0xFF, 0x07, 0xC3};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.canInfo->macAddress[i], mac[i]) << i;

  // Camera Type custom on a CAN board: field control off.
  EXPECT_EQ(s.cameraType, CAM_CUSTOM);
  EXPECT_EQ(s.fieldCtrl, 0);
  EXPECT_STREQ(s.cameraFile[0], "cam_a.cfg");
  // A null name does not end the list: slot 1 is empty and slot 2 is still filled. Code that walks
  // the names must not stop at the first null.
  EXPECT_EQ(s.cameraFile[1], nullptr);
  EXPECT_STREQ(s.cameraFile[2], "cam_c.cfg");
  EXPECT_EQ(s.cameraFile[3], nullptr);
  EXPECT_EQ(s.cameraDark, 120);
  EXPECT_EQ(s.cameraAlign, CAMERA_ALIGN_CENTER);
  EXPECT_EQ(s.cameraBadPixels[0].x, 12);
  EXPECT_EQ(s.cameraBadPixels[0].y, 34);
  EXPECT_EQ(s.cameraBadPixels[1].x, 700);
  EXPECT_EQ(s.cameraBadPixels[1].y, 484);
  EXPECT_EQ(s.cameraBadPixels[2].x, 0);
  EXPECT_EQ(s.cameraBadPixels[2].y, 0);
  // An x of -1 ends the list of bad pixels. Zero cannot serve for that, because pixel 0,0 is a
  // valid entry, as the pair just before shows.
  EXPECT_EQ(s.cameraBadPixels[3].x, -1);
  EXPECT_EQ(s.cameraBpix, 0);
  EXPECT_EQ(s.cameraOptions, 268435455);
  EXPECT_EQ(s.cameraPll, 0);
  EXPECT_EQ(s.adcClock, 511);
  EXPECT_EQ(s.cameraSplit[0], 2);
  EXPECT_EQ(s.cameraSplit[1], 512);
  EXPECT_EQ(s.cameraSplit[2], 3);
  EXPECT_EQ(s.cameraTrans[0].x, -2047);
  EXPECT_EQ(s.cameraTrans[0].y, 2047);
  EXPECT_EQ(s.cameraTrans[1].x, 0);
  EXPECT_EQ(s.cameraTrans[2].x, 5);
  EXPECT_EQ(s.cameraTrans[2].y, -6);

  // Light on a CAN board keeps the defaults where the file gives nothing.
  EXPECT_EQ(s.lightType, LIGHT_LED);
  // Wavelengths and bandwidths are held in metres, while the Light statement takes micrometres:
  // 0.6328 in a statement becomes 0.6328e-6 in the record.
  EXPECT_DOUBLE_EQ(s.lightWave[0].wavelength, 0.530e-6);
  EXPECT_DOUBLE_EQ(s.lightWave[0].bandwidth, 0.02e-6);
  EXPECT_DOUBLE_EQ(s.lightWave[1].wavelength, 0.633e-6);
  EXPECT_DOUBLE_EQ(s.lightWave[1].bandwidth, 0.0);
  EXPECT_DOUBLE_EQ(s.lightWave[2].wavelength, 0.0);

  EXPECT_EQ(s.llc[0].rangeMin, 20);
  EXPECT_EQ(s.llc[0].rangeMax, 60000);
  EXPECT_EQ(s.llc[1].rangeMin, 5);
  EXPECT_EQ(s.llc[1].rangeMax, 4096);
  EXPECT_EQ(s.llc[0].target, 200);
  EXPECT_EQ(s.llc[0].ledConfig, 7);
  EXPECT_EQ(s.llc[1].ledConfig, 3);
  for (const llc_info_t& llc : s.llc) {
    EXPECT_EQ(llc.pwmFreq, 40000);
    EXPECT_FLOAT_EQ(llc.alignModePct, 37.5f);
  }
  EXPECT_EQ(s.llc[0].ledLimits[0].avgCurLimit, 700);
  EXPECT_EQ(s.llc[0].ledLimits[1].avgCurLimit, 800);
  EXPECT_EQ(s.llc[1].ledLimits[0].avgCurLimit, 100);
  EXPECT_EQ(s.llc[1].ledLimits[1].avgCurLimit, 200);
  EXPECT_EQ(s.llc[0].ledLimits[0].fwdVoltage, 3300);
  EXPECT_EQ(s.llc[0].ledLimits[1].fwdVoltage, 3400);
  EXPECT_EQ(s.llc[1].ledLimits[0].fwdVoltage, 5000);
  EXPECT_EQ(s.llc[1].ledLimits[1].fwdVoltage, 6000);
  EXPECT_EQ(s.llcInstrType, LLC_INSTR_LQ240KS_B);
  EXPECT_STREQ(s.llcInstrPort, "COM7");
  EXPECT_EQ(s.llcOptions, 4660);

  EXPECT_EQ(s.magCount, 3);
  const double nom[3] = {1.0, 2.5, 10.0};
  const double sys[3] = {1.02, 2.49, 10.1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(s.nomMag[i], nom[i]);
    EXPECT_DOUBLE_EQ(s.sysMag[i], sys[i]);
  }
  // The entry after the last one given is still zero; magCount, here 3, tells how many entries
  // count.
  EXPECT_DOUBLE_EQ(s.nomMag[3], 0.0);
  EXPECT_DOUBLE_EQ(s.scanCal[0], 0.95);
  EXPECT_DOUBLE_EQ(s.scanCal[1], 1.05);

  ASSERT_NE(s.pifoc, nullptr);
  EXPECT_EQ(s.pifoc->id, 4242);
  EXPECT_DOUBLE_EQ(s.pifoc->gain, PIFOC_GAIN_DEFAULT);
  EXPECT_DOUBLE_EQ(s.pifoc->beta, PIFOC_BETA_DEFAULT);
  EXPECT_EQ(s.pifoc->scannerType, 2);
  EXPECT_EQ(s.pifocPolarity, -1);
  EXPECT_EQ(s.pztPwr, 1000);

  // The component statements.
  EXPECT_STREQ(s.rampConfigName, "ramps_can.txt");
  // The dual brush motor node is in use, so the motorized turret stays.
  EXPECT_EQ(s.turretType, 1);
  EXPECT_EQ(s.turretPositions, 6);
  EXPECT_EQ(s.zoomType, 1);
  EXPECT_EQ(s.useLargeAp, 0);
  EXPECT_EQ(s.useWand, 0);
  EXPECT_EQ(s.useTriplePzt, 1);
  EXPECT_EQ(s.useDualBrushMotor, 1);
  EXPECT_EQ(s.ringSpot, 0);  // an HX4100 has no ring/spot optics
  EXPECT_FLOAT_EQ(s.diffDiskRate, 40.0f);
  EXPECT_FLOAT_EQ(s.diffDiskFraction, 1.5f);
  EXPECT_DOUBLE_EQ(s.xAxisBacklash, 12.5);
  EXPECT_DOUBLE_EQ(s.yAxisBacklash, 0.25);
  EXPECT_FLOAT_EQ(s.zAxisCal, 1.02f);
  EXPECT_DOUBLE_EQ(s.zAxisBacklash, 7.5);
  EXPECT_EQ(s.zEncoder, 1);
  EXPECT_EQ(s.zExternalClosedLoop, 1);
  const sdc_cal_t& sdc = s.sdcCal[3];
  EXPECT_EQ(sdc.sdc1, 1.0f);
  EXPECT_EQ(sdc.sdc2, -2.0f);
  EXPECT_EQ(sdc.sdc6, -6.0f);
  EXPECT_EQ(sdc.sdc7, 7.0);
  EXPECT_EQ(sdc.sdc8, 8.0);
  // The neighbouring entry still holds FLT_MAX, which shows that filling entry 3 did not spill
  // into entry 2. The value is copied and never computed, so an exact comparison is right.
  EXPECT_EQ(s.sdcCal[2].sdc1, FLT_MAX);
  EXPECT_FLOAT_EQ(s.radCrvFocCal, -2.5f);
  EXPECT_FLOAT_EQ(s.radCrvPwrCal, 3.25f);
  EXPECT_EQ(s.invertData, 3);
  EXPECT_EQ(s.noIntensAvg, 1);
  EXPECT_EQ(s.touchScreen, 1);
  EXPECT_STREQ(s.motionCtrlConfig, "mc_can.cfg");
  EXPECT_STREQ(s.motionCtrlDevice, "CAN0");
  EXPECT_EQ(s.posInstrType, POS_STEPNET);
  EXPECT_STREQ(s.posInstrDevice, "node5");
  EXPECT_STREQ(s.posInstrConfig, "stepnet.cfg");
  EXPECT_EQ(s.tempSensorType, TEMP_SENSOR_EURO2216E);
  EXPECT_STREQ(s.tempSensorPort, "COM6");
  EXPECT_STREQ(s.pendentMenu, "pendant.mnu");
  // Axes A, B, P, R, T, X, Y, Z.
  EXPECT_STREQ(s.axisComp[5], "xcomp.dat");
  EXPECT_STREQ(s.axisComp[7], "zcomp.dat");
  EXPECT_EQ(s.axisComp[6], nullptr);
  ASSERT_NE(s.pidVals[5], nullptr);
  EXPECT_EQ(s.pidVals[5]->slow.p1, 1);
  EXPECT_EQ(s.pidVals[5]->slow.p2, -2);
  EXPECT_EQ(s.pidVals[5]->slow.flag, 1);
  EXPECT_FLOAT_EQ(s.pidVals[5]->slow.g4, -2.0f);
  // For this axis the slow set carries its own values while the fast set still holds the defaults.
  // For the next axis both sets hold the same p6 of 60.
  EXPECT_EQ(s.pidVals[5]->fast.p1, PID_SET_DEFAULT.p1);
  ASSERT_NE(s.pidVals[6], nullptr);
  EXPECT_EQ(s.pidVals[6]->fast.p6, 60);
  EXPECT_EQ(s.pidVals[6]->slow.p6, 60);
  EXPECT_FLOAT_EQ(s.pidVals[6]->slow.g1, 0.1f);
  ASSERT_NE(s.lorrEncZoom, nullptr);
  const lorr_enc_zoom_t& z = *s.lorrEncZoom;
  EXPECT_EQ(z.config, 1);
  EXPECT_EQ(z.backlash, 25);
  EXPECT_EQ(z.progLim[0], 100);
  EXPECT_EQ(z.progLim[1], 50000);
  EXPECT_EQ(z.wandLim[0], 200);
  EXPECT_EQ(z.wandLim[1], 40000);
  EXPECT_EQ(z.nStdMags, 4);
  EXPECT_DOUBLE_EQ(z.stdMags[3], 4.0);
  EXPECT_STREQ(z.calFile, "LORR\\ZoomCal2.txt");
  EXPECT_EQ(s.encodedRadiusScale.given, 1);
  EXPECT_EQ(s.encodedRadiusScale.mode, 1);
  EXPECT_DOUBLE_EQ(s.encodedRadiusScale.scaleA, 0.5);
  EXPECT_DOUBLE_EQ(s.encodedRadiusScale.scaleB, 0.25);
  EXPECT_EQ(s.encodedRadiusScale.count, 10);
  EXPECT_DOUBLE_EQ(s.encodedRadiusScale.scaleC, 0.125);
  EXPECT_EQ(s.intfRadiusScale.count, 20);
  EXPECT_DOUBLE_EQ(s.intfRadiusScale.scaleC, 1.0);
  // The timeout is held in seconds: 2 hours, 30 minutes and 15 seconds make 7200 + 1800 + 15 =
  // 9015.
  EXPECT_EQ(s.sleepTimeout, 2 * 3600 + 30 * 60 + 15);
}

TEST_F(CalReader, RichVantFileFillsEveryField) {
  ASSERT_EQ(read_fixture("vant_rich.cal"), 0);
  // This line is a notice of Camera Type custom with an argument on a VANT board, not an error, so
  // the read still returns 0.
  EXPECT_EQ(printed(), "Setting interlaceFlag to 1\n");
  const sys_info_t& s = rec();
  EXPECT_EQ(s.sysType, SYS_VANT);
  EXPECT_EQ(s.instrBdType, BD_VANT);
  EXPECT_EQ(s.fgType, FG_PULSAR);
  // Camera Type custom on a VANT board sets the board's custom bytes, then Camera Config
  // replaces them in the order the board takes them.
  EXPECT_EQ(s.cameraType, CAM_CUSTOM);
  EXPECT_EQ(s.interlaceFlag, 1);
  const std::uint8_t config[SYS_N_CUSTOM_CAM] = {1, 0, 3, 1, 0, 0, 1};
  for (int i = 0; i < SYS_N_CUSTOM_CAM; ++i) EXPECT_EQ(s.customCamConfig[i], config[i]) << i;
  EXPECT_EQ(s.fieldCtrl, 1);
  EXPECT_EQ(s.cameraBpix, 1);
  EXPECT_STREQ(s.camBadFile, "bpix_vant.dat");
  EXPECT_EQ(s.lightType, LIGHT_WHITE);
  EXPECT_DOUBLE_EQ(s.lightWave[0].wavelength, 0.55e-6);
  EXPECT_DOUBLE_EQ(s.lightWave[1].wavelength, 0.6e-6);
  EXPECT_DOUBLE_EQ(s.lightWave[1].bandwidth, 0.1e-6);
  EXPECT_DOUBLE_EQ(s.lightWave[2].wavelength, 0.0);
  EXPECT_EQ(s.magCount, 4);
  EXPECT_DOUBLE_EQ(s.sysMag[3], 4.02);
  EXPECT_EQ(s.cameraTrans[3].x, -10);
  EXPECT_EQ(s.cameraTrans[3].y, 12);
  EXPECT_DOUBLE_EQ(s.scanCal[0], 1.1);
  EXPECT_DOUBLE_EQ(s.scanCal[1], 1.0);
  ASSERT_NE(s.pifoc, nullptr);
  EXPECT_EQ(s.pifoc->id, 90210);
  EXPECT_DOUBLE_EQ(s.pifoc->gain, 1.25);
  EXPECT_DOUBLE_EQ(s.pifoc->beta, 0.02);
  EXPECT_EQ(s.pifoc->scannerType, 1);
  // The VANT board's range.
  EXPECT_EQ(s.llc[0].rangeMin, 0);
  EXPECT_EQ(s.llc[0].rangeMax, 3685);
  EXPECT_EQ(s.invertData, 1);
  EXPECT_STREQ(s.motionCtrlConfig, "vant_motion.cfg");
  EXPECT_STREQ(s.motionCtrlDevice, "COM3");

  ASSERT_NE(s.vantInfo, nullptr);
  const vant_info_t& v = *s.vantInfo;
  EXPECT_STREQ(v.materialsFile, "vant_materials.txt");
  EXPECT_STREQ(v.logFile, "vant_log.txt");
  EXPECT_EQ(v.logLimit, 2000000);
  EXPECT_EQ(v.logKeep, 100000);
  const double sys4[4] = {0.5, 0.25, -0.75, 9.5};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v.sys[i], sys4[i]);
  EXPECT_DOUBLE_EQ(v.dmiScale, 1.75);
  EXPECT_DOUBLE_EQ(v.imageRot, 0.125);
  EXPECT_DOUBLE_EQ(v.zeroPtPos[0], -1.5);
  EXPECT_DOUBLE_EQ(v.zeroPtPos[1], 2.5);
  EXPECT_DOUBLE_EQ(v.disper[0][0], 0.1);
  EXPECT_DOUBLE_EQ(v.disper[0][2], 0.3);
  // Terms that were not given hold HUGE_VAL, so a term given as 0 can be told from a missing one.
  // Here three terms of the first row are set and the fourth is not, and the second row is
  // untouched.
  EXPECT_EQ(v.disper[0][3], HUGE_VAL);
  EXPECT_DOUBLE_EQ(v.disper[3][0], 6.283185307179586);
  EXPECT_DOUBLE_EQ(v.disper[3][1], -6.283185307179586);
  EXPECT_EQ(v.disper[1][0], HUGE_VAL);
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(v.avgK0[1][i], 10.0 * (i + 1));
  EXPECT_FLOAT_EQ(v.dmiCenter[2].x, -50.0f);
  EXPECT_FLOAT_EQ(v.dmiCenter[2].y, 50.5f);
  EXPECT_FLOAT_EQ(v.tiltCenter[1].x, 99.5f);
  EXPECT_FLOAT_EQ(v.tiltCenter[1].y, -99.5f);
  // Both periods are held in seconds: this one is 3600 + 1800 = 5400, and the next, with a day in
  // front, is 86400 + 7200 + 180 + 4 = 93784.
  EXPECT_EQ(v.zeroGagePer, 3600 + 30 * 60);
  EXPECT_EQ(v.tempPer, 86400 + 2 * 3600 + 3 * 60 + 4);
  EXPECT_DOUBLE_EQ(v.temperature, 2.5);

  // The materials file the fixture names is one the VANT power-on can load.
  vant_material_t* materials = nullptr;
  ASSERT_EQ(vant_read_matls_file(testdata("vant_materials.txt").c_str(), &materials), 0);
  EXPECT_STREQ(materials[1].name, "Aluminum");
  // The reader allocates the table and hands it over through the pointer, so the caller frees it.
  // The ASSERT above ends the test before this point when the load failed.
  u_free_fn(materials);
}

// ---- The checks at the end of a file --------------------------------------------------------

struct EndCheck {
  const char* file;
  err_code_t err;
  bool reported;        // through the reader's reporter, after its header
  const char* message;  // what the read printed after its opening line
};

// The first failing check decides the result, so each fixture has to pass the checks that come
// before its own. Not being reported is not the same as passing: the two wave monitor rows fail
// the read although their text comes without the header, while the two notice rows print and still
// return 0.
const EndCheck kEndChecks[] = {
    {"incomplete_systype.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing system type info.\n"},
    {"incomplete_version.cal", ERR_SB_CALFILE_INCOMPLETE, true,
     "Missing frame grabber and instrument board Version info.\n"},
    {"incomplete_instrcomm.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing InstrComm info.\n"},
    {"incomplete_macaddress.cal", ERR_SB_CALFILE_INCOMPLETE, true,
     "Missing MAC Address for CAN bus.\n"},
    {"incomplete_invertdata.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing InvertData info.\n"},
    {"incomplete_wmcomm.cal", ERR_SB_CALFILE_INCOMPLETE, false,
     "Calibration file missing wave monitor comm info\n"},
    {"incomplete_wmopd.cal", ERR_SB_CALFILE_INCOMPLETE, false,
     "Calibration file missing wave monitor OPD info\n"},
    {"notice_sysgain.cal", 0, false, "Calibration file missing system gain.\n"},
    {"notice_motionctrl.cal", 0, false, "Missing MotionCtrl info.\n"},
    {"invalid_badpixels.cal", ERR_SB_CALFILE_INVALID, true,
     "Bad Camera pixels specified twice using: camera bad or bpixels and camera bpix\n"},
    {"incomplete_llctarget.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing LLCTarget info.\n"},
    {"incomplete_cameratype.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing Camera Type info.\n"},
    {"incomplete_light.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing Light info.\n"},
    {"incomplete_pifoc.cal", ERR_SB_CALFILE_INCOMPLETE, true, "Missing PIFOC info.\n"},
};

TEST_F(CalReader, EndChecksRefuseAnIncompleteFile) {
  for (const EndCheck& c : kEndChecks) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(read_fixture(c.file), c.err);
    // The whole text is compared, so a second message after the first failed check would show up
    // here as well.
    EXPECT_EQ(printed(), (c.reported ? header() : std::string()) + c.message);
  }
}

TEST_F(CalReader, EndChecksRunOnlyForAFileWithoutMessages) {
  // The file lacks its Version as well, but its faulty line decides the result.
  EXPECT_EQ(read("special 5 1 100\nUnit 9\n"), ERR_SB_CALFILE_INVALID);
  // Only the range error appears, with no text about the missing Version: a message during the
  // read keeps the end checks from running.
  EXPECT_EQ(printed(), header() + "9 out of range [0,7]\nError in line 2.\n");
}

// The counterpart of invalid_badpixels.cal: a bad pixel file is refused only when Camera Bad or
// Camera BPixels gave pixels too.
TEST_F(CalReader, BadPixelFileAloneIsAccepted) {
  EXPECT_EQ(read("special 5 1 100\nVersion none 0 none\nCamera Bpix 1 mybad.dat\n"), 0);
  EXPECT_EQ(rec().cameraBpix, 1);
  EXPECT_STREQ(rec().camBadFile, "mybad.dat");
}

// The end checks ask a CAN board for its MAC address, not for InstrComm, so this file is complete
// although instrComm stays null.
TEST_F(CalReader, MacAddressAloneGivesTheCanBoardItsPort) {
  EXPECT_EQ(read("hx4100 98 12 12345\nVersion gige 1 can\nMacAddress 0 1 2 3 4 5\n"
                 "Camera Type a311f\nPifoc 7\n"),
            0);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(rec().instrComm, nullptr);
  ASSERT_NE(rec().canInfo, nullptr);
  EXPECT_EQ(rec().canInfo->macAddress[5], 5);
  // Both CAN lights get the full range when the file gives none.
  EXPECT_EQ(rec().llc[0].rangeMax, 65535);
  EXPECT_EQ(rec().llc[1].rangeMax, 65535);
}

// ---- Light-level ranges by board -------------------------------------------------------------

struct RangeCase {
  // Board, system and camera together choose the range. The system can overrule the board, and the
  // camera matters for a ZEB410, whose upper limit is 532 or, with the dgfly1024, 800.
  INSTR_BD_TYPE board;
  SYS_TYPE sys;
  CAMERA_TYPE camera;
  int count;  // LLC Range pairs the file gave
  int min0, max0, min1, max1;
};

// The file's ranges are 1..2 and 3..4; a row that shows them kept them.
const RangeCase kRangeCases[] = {
    {BD_LORR, SYS_LORR, CAM_XC77CE, 0, 10, 159, 3, 4},
    {BD_LORR, SYS_LORR, CAM_XC77CE, 1, 1, 2, 3, 4},
    {BD_HESK, SYS_HESK, CAM_XC77CE, 0, 10, 159, 3, 4},
    {BD_TARN, SYS_TARN, CAM_XC77CE, 0, 0, 4095, 3, 4},
    {BD_TARN, SYS_TARN, CAM_XC77CE, 1, 1, 2, 3, 4},
    {BD_TARN, SYS_ZEB410, CAM_XC77CE, 1, 2, 532, 3, 4},
    {BD_TARN, SYS_ZEB410, CAM_DGFLY1024, 2, 2, 800, 3, 4},
    {BD_NOTNEEDED, SYS_ZEB410, CAM_XC77CE, 0, 2, 532, 3, 4},
    {BD_NOTNEEDED, SYS_HX310P, CAM_XC77CE, 2, 10, 159, 3, 4},
    {BD_VANT, SYS_VANT, CAM_XC77CE, 0, 0, 3685, 3, 4},
    {BD_VANT, SYS_VANT, CAM_XC77CE, 1, 1, 2, 3, 4},
    {BD_BRANT, SYS_OLVEXBR, CAM_XC77CE, 0, 0, 4095, 0, 100},
    {BD_BRANT, SYS_OLVEXBR, CAM_XC77CE, 1, 1, 2, 0, 100},
    {BD_BRANT, SYS_OLVEXBR, CAM_XC77CE, 2, 1, 2, 3, 4},
    {BD_CAN, SYS_HX3100, CAM_XC77CE, 0, 0, 65535, 0, 65535},
    {BD_CAN, SYS_HX3100, CAM_XC77CE, 1, 1, 2, 0, 65535},
    {BD_CAN, SYS_HX3100, CAM_XC77CE, 2, 1, 2, 3, 4},
    {BD_NONE, SYS_SPECIAL, CAM_XC77CE, 0, 1, 2, 3, 4},
    {BD_QP, SYS_SPECIAL, CAM_XC77CE, 0, 1, 2, 3, 4},
    {BD_PELTA, SYS_SPECIAL, CAM_XC77CE, 0, 1, 2, 3, 4},
};

// LORR, HESK, TARN and VANT boards fill only the first light, and only when the file gave no pair.
// BRANT and CAN boards fill whichever lights are left over: a CAN board with one pair keeps 1 to 2
// for the first light and gives the second 0 to 65535. The ZEB410 and HX310P systems set the first
// light whatever the count, and the remaining boards change nothing.
TEST(SbSetLlcRangeDefaults, GivesEachBoardItsRanges) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(testing::Message()
                 << "board " << c.board << " sys " << c.sys << " count " << c.count);
    sys_info_t s{};
    s.instrBdType = c.board;
    s.sysType = c.sys;
    s.cameraType = c.camera;
    // At each of the four places the starting value differs from the defaults the table expects
    // there, so a range that was kept cannot be mistaken for one that was set.
    s.llc[0].rangeMin = 1;
    s.llc[0].rangeMax = 2;
    s.llc[1].rangeMin = 3;
    s.llc[1].rangeMax = 4;
    sb_set_llc_range_defaults(&s, c.count);
    EXPECT_EQ(s.llc[0].rangeMin, c.min0);
    EXPECT_EQ(s.llc[0].rangeMax, c.max0);
    EXPECT_EQ(s.llc[1].rangeMin, c.min1);
    EXPECT_EQ(s.llc[1].rangeMax, c.max1);
  }
}

TEST_F(CalReader, Zeb410OnTarnIgnoresTheFilesRange) {
  const std::string file =
      "zeb410 98 12 12345\nVersion none 1 tarn\nLight hene 0.6328\nLLC Range 0 4095\n";
  EXPECT_EQ(read(file), 0);
  EXPECT_EQ(rec().llc[0].rangeMin, 2);
  EXPECT_EQ(rec().llc[0].rangeMax, 532);
  // The camera is named in the last line, after LLC Range, and still changes the limit from 532 to
  // 800. The range is therefore settled once the whole file is read, not when the LLC Range line
  // is met.
  EXPECT_EQ(read(file + "Camera Type dgfly1024\n"), 0);
  EXPECT_EQ(rec().llc[0].rangeMax, 800);
}

// ---- Statements ------------------------------------------------------------------------------

struct LightCase {
  const char* name;
  INSTR_BD_TYPE board;
  SYS_TYPE sys;
  const char* statement;
  // Expected values in metres, although the statement gives micrometres: the pair [0.633,0.001]
  // stands for 0.633e-6 in wave and 0.001e-6 in band.
  double wave[4];
  double band[4];
};

// The board's wavelengths go in first and the file's entries then replace them from the front. In
// the first row the board puts 632.8 nm in four places and the file replaces the first two, so
// entries 2 and 3 keep the board's value. A CAN board puts in nothing, so old entries survive
// there.
const LightCase kLightCases[] = {
    {"LORR board, file entries first, then 632.8 nm",
     BD_LORR,
     SYS_LORR,
     "+Light hene 0.6328 [0.633,0.001]",
     {0.6328e-6, 0.633e-6, 632.8e-9, 632.8e-9},
     {0, 0.001e-6, 0, 0}},
    {"BRANT board without entries: four of 632.8 nm",
     BD_BRANT,
     SYS_OLVEXBR,
     "+Light hene",
     {632.8e-9, 632.8e-9, 632.8e-9, 632.8e-9},
     {0, 0, 0, 0}},
    {"ZEB410 on a Tarn board: 655 nm only",
     BD_TARN,
     SYS_ZEB410,
     "+Light hene",
     {0.655e-6, 0, 0, 0},
     {0, 0, 0, 0}},
    {"ZEB410: the file's entry replaces 655 nm",
     BD_NOTNEEDED,
     SYS_ZEB410,
     "+Light diode 0.7",
     {0.7e-6, 0, 0, 0},
     {0, 0, 0, 0}},
    {"Tarn board: 12.75 um only",
     BD_TARN,
     SYS_TARN,
     "+Light hene",
     {12.75e-6, 0, 0, 0},
     {0, 0, 0, 0}},
    {"VANT board: 9 um only", BD_VANT, SYS_VANT, "+Light hene", {9e-6, 0, 0, 0}, {0, 0, 0, 0}},
    {"CAN board keeps what it has",
     BD_CAN,
     SYS_HX3100,
     "+Light led 0.45",
     {0.45e-6, 5e-7, 6e-7, 7e-7},
     {0, 1e-9, 2e-9, 3e-9}},
    {"entries beyond four are ignored",
     BD_LORR,
     SYS_LORR,
     "+Light white 1 2 [3 , 0.5] 4 5",
     {1e-6, 2e-6, 3e-6, 4e-6},
     {0, 0, 0.5e-6, 0}},
};

TEST_F(CalReader, LightAppliesTheBoardsWavelengthsThenTheFiles) {
  for (const LightCase& c : kLightCases) {
    SCOPED_TRACE(c.name);
    sb_set_defaults(&rec());
    rec().instrBdType = c.board;
    rec().sysType = c.sys;
    // Entries 1 to 3 start as 5e-7, 6e-7 and 7e-7 with bandwidths of 1 to 3 nm. The CAN row
    // expects exactly these back; for the other boards they show that the board's rule really
    // overwrote the wavelengths.
    for (int i = 1; i < 4; ++i) rec().lightWave[i] = {(4 + i) * 1e-7, i * 1e-9};
    EXPECT_EQ(apply(c.statement), 0);
    for (int i = 0; i < 4; ++i) {
      // The values are scaled from micrometres, so rounding has to be allowed for. The tolerance
      // of 1e-15 m is far smaller than any difference between the wavelengths in the table.
      EXPECT_NEAR(rec().lightWave[i].wavelength, c.wave[i], 1e-15) << i;
      // Bandwidths the board rule leaves alone stay as they were.
      if (c.board == BD_CAN || c.board == BD_LORR || c.board == BD_BRANT || i == 0) {
        EXPECT_NEAR(rec().lightWave[i].bandwidth, c.band[i], 1e-15) << i;
      }
    }
  }
  // This depends on the last row of the table, which uses white; a new last row with another light
  // would change what is expected here.
  EXPECT_EQ(rec().lightType, LIGHT_WHITE);
}

struct CustomCase {
  INSTR_BD_TYPE board;
  const char* statement;
  err_code_t err;
  int interlaceFlag, customCamParam, fieldCtrl;
  std::vector<int> config;  // empty: untouched
  const char* printed;
};

TEST_F(CalReader, CameraTypeCustomDependsOnTheBoard) {
  // A 9 in a row means the statement left that field alone, because the loop sets the fields to 9
  // first. The optional argument goes to interlaceFlag on a VANT board and to fieldCtrl on a HESK
  // board, while a CAN board accepts it and keeps fieldCtrl at 0. The last two rows show that
  // nothing is rolled back: the board's settings of 1, 5 and 0 are stored before the faulty
  // argument is met.
  const CustomCase cases[] = {
      {BD_BRANT, "+Camera Type custom", 0, 0, 9, 1, {0, 1, 0, 1, 1, 0, 1}, ""},
      {BD_VANT,
       "+Camera Type custom 1",
       0,
       1,
       9,
       1,
       {0, 1, 0, 1, 1, 0, 1},
       "Setting interlaceFlag to 1\n"},
      {BD_LORR, "+Camera Type custom", 0, 1, 5, 0, {}, ""},
      {BD_HESK, "+Camera Type CUSTOM 1", 0, 1, 5, 1, {}, "Setting fieldCtrl to 1\n"},
      {BD_CAN, "+Camera Type custom 1", 0, 1, 9, 0, {}, ""},
      {BD_NOTNEEDED, "+Camera Type custom", 0, 9, 9, 0, {}, ""},
      {BD_TARN,
       "+Camera Type custom",
       ERR_SB_CALFILE_SYNTAX,
       9,
       9,
       9,
       {},
       "Error(s) reading system calibration info\n\"+Camera Type custom\":\nUnexpected token.\n"},
      {BD_LORR, "+Camera Type custom x", ERR_SB_CALFILE_SYNTAX, 1, 5, 0, {}, ""},
      {BD_LORR,
       "+Camera Type custom 2",
       ERR_SB_CALFILE_VALUE_RANGE,
       1,
       5,
       0,
       {},
       "Error(s) reading system calibration info\n\"+Camera Type custom 2\":\n"
       "2 out of range [0,1]\n"},
  };
  for (const CustomCase& c : cases) {
    SCOPED_TRACE(c.statement);
    SCOPED_TRACE(c.board);
    rec().instrBdType = c.board;
    rec().interlaceFlag = rec().customCamParam = rec().fieldCtrl = 9;
    for (auto& b : rec().customCamConfig) b = 9;
    EXPECT_EQ(apply(c.statement), c.err);
    EXPECT_EQ(rec().cameraType, CAM_CUSTOM);
    EXPECT_EQ(rec().interlaceFlag, c.interlaceFlag);
    EXPECT_EQ(rec().customCamParam, c.customCamParam);
    EXPECT_EQ(rec().fieldCtrl, c.fieldCtrl);
    for (int i = 0; i < SYS_N_CUSTOM_CAM; ++i) {
      EXPECT_EQ(rec().customCamConfig[i], c.config.empty() ? 9 : c.config[i]) << i;
    }
    EXPECT_EQ(cap_.text(), c.printed);
  }
  EXPECT_EQ(apply("+Camera Type xc77"), 0);
  EXPECT_EQ(rec().cameraType, CAM_XC77CE);
}

TEST_F(CalReader, CameraConfigFollowsTheBoardOfVersion) {
  // Before Version the board is none, which takes no custom camera bytes.
  EXPECT_EQ(read("Camera Config 1 7\nVersion none 0 lorr\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(printed(), header() + "Unexpected token.\nError in line 1.\n");

  // On this board the statement takes two values, one for interlaceFlag and one for
  // customCamParam, and leaves the custom bytes out of it.
  rec().instrBdType = BD_HESK;
  EXPECT_EQ(apply("+Camera Config 1 15"), 0);
  EXPECT_EQ(rec().interlaceFlag, 1);
  EXPECT_EQ(rec().customCamParam, 15);

  rec().instrBdType = BD_BRANT;
  EXPECT_EQ(apply("+Camera Configuration 1 1 2 0 1 1 0 0"), 0);
  // Eight values fill the seven bytes and fieldCtrl, but not in straight order. Copying the first
  // seven as given would end in 1 0, while the board's order ends in 0 1.
  const std::uint8_t expected[SYS_N_CUSTOM_CAM] = {1, 1, 2, 0, 1, 0, 1};
  for (int i = 0; i < SYS_N_CUSTOM_CAM; ++i) EXPECT_EQ(rec().customCamConfig[i], expected[i]);
  EXPECT_EQ(rec().fieldCtrl, 0);
  // The third byte takes 0..3, the others 0..1.
  EXPECT_EQ(apply("+Camera Config 1 1 3 2"), ERR_SB_CALFILE_VALUE_RANGE);
  // The fourth value is out of range, yet the third byte has already changed from 2 to 3: values
  // are stored as they are parsed, and an error does not undo them.
  EXPECT_EQ(rec().customCamConfig[2], 3);
}

TEST_F(CalReader, MagnificationCountsMustAgree) {
  EXPECT_EQ(read(std::string("NomMag 1 2 3\nSysMag 1 2 3 4\n")), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(printed(), header() +
                           "The number of NomMag values and\nthe number of SysMag values are "
                           "mismatched.\nError in line 2.\n");
  // The count stays at the 3 that NomMag set, although the fourth SysMag value is already stored.
  // The counts are compared only after the values are in the record, so magCount and not the
  // arrays tells how many are valid.
  EXPECT_EQ(rec().magCount, 3);
  EXPECT_DOUBLE_EQ(rec().sysMag[3], 4.0);

  EXPECT_EQ(apply("+NomMag 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"), ERR_SB_CALFILE_SYNTAX);
  // The message is searched for and not compared whole, because a header quoting the statement
  // stands in front of it.
  EXPECT_NE(cap_.text().find("Too many NomMag or SysMag values.\n"), std::string::npos);
  EXPECT_EQ(apply("+SysMag x"), ERR_SB_CALFILE_SYNTAX);
  EXPECT_NE(cap_.text().find("Expected number.\n"), std::string::npos);
}

TEST_F(CalReader, CameraTransNeedsTheMagnificationsFirst) {
  EXPECT_EQ(read("Camera Trans 0 1 2\nNomMag 1\nCamera Trans 0 3 4\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(printed(), header() +
                           "A NomMag or SysMag specification must appear\nbefore a Camera Trans "
                           "specification.\n");
  // The first Camera Trans is refused, but reading goes on: the NomMag line is taken and the
  // second Camera Trans is then applied. The refusal carries no line number, unlike most faults in
  // a file.
  EXPECT_EQ(rec().cameraTrans[0].x, 3);
  EXPECT_EQ(rec().cameraTrans[0].y, 4);
}

TEST_F(CalReader, BadPixelsOfSeveralStatementsAddUpToForty) {
  std::string first = "Camera Bad";
  std::string second = "Camera BPixels";
  for (int i = 0; i < 20; ++i) first += " [" + std::to_string(i) + "," + std::to_string(i) + "]";
  // The first statement gives 20 pairs and the second 21, from 20 to 40. The forty-first pair is
  // the one refused, so pair 39 is still stored in the last place.
  for (int i = 20; i < 41; ++i) second += " [" + std::to_string(i) + ",1]";
  EXPECT_EQ(read(first + "\n" + second + "\n"), ERR_SB_CALFILE_INVALID);
  EXPECT_EQ(printed(), header() + "Too many camera bad pixels.\nError in line 2.\n");
  EXPECT_EQ(rec().cameraBadPixels[19].x, 19);
  EXPECT_EQ(rec().cameraBadPixels[39].x, 39);
  EXPECT_EQ(rec().cameraBadPixels[39].y, 1);

  // One statement given as text adds to the pairs already in the record.
  sb_set_defaults(&rec());
  // Slot 0 is taken and slot 1 holds the -1 that ends the list, so the new pair goes to slot 1 and
  // the end mark moves to slot 2.
  rec().cameraBadPixels[0] = {5, 6};
  EXPECT_EQ(apply("+Camera Bad [7,8]"), 0);
  EXPECT_EQ(rec().cameraBadPixels[0].x, 5);
  EXPECT_EQ(rec().cameraBadPixels[1].x, 7);
  EXPECT_EQ(rec().cameraBadPixels[2].x, -1);
}

struct Fault {
  const char* statement;  // read as the only statement of a file, with a final line feed
  err_code_t err;         // the statement's own code
  const char* message;    // before "Error in line 1."
};

// An empty message means the statement fails with no text of its own, so only the line number is
// printed. The range rows sit just past a limit where they can: 701 against 700, 63 against 64,
// 4097 against 4096.
const Fault kFaults[] = {
    {"MacAddress 00 11 zz 33 44 55", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n"},
    {"MacAddress 00 11 22", ERR_EOF, ""},
    {"Camera", ERR_SB_CALFILE_SYNTAX, "Unexpected end-of-line.\n"},
    {"Camera Unit", ERR_SB_CALFILE_SYNTAX, "Unexpected token.\n"},
    {"Camera Type nikon", ERR_SB_CALFILE_SYNTAX, "Unrecognized token \"nikon\"\n"},
    {"Camera Type hene", ERR_SB_CALFILE_SYNTAX, "Unexpected token.\n"},
    {"Camera File a b c d e f g", ERR_SB_CALFILE_SYNTAX, "Too many camera file names.\n"},
    {"Camera File a 5", ERR_SB_CALFILE_SYNTAX, "Expected non-numeric string.\n"},
    {"Camera Align middle", ERR_SB_CALFILE_SYNTAX, "Unrecognized token \"middle\"\n"},
    {"Camera Bad [1,2", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n"},
    {"Camera Bad (1,2)", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n"},
    {"Camera Bad [701,2]", ERR_SB_CALFILE_VALUE_RANGE, "701 out of range [0,700]\n"},
    {"Camera Bpix 1 5", ERR_SB_CALFILE_SYNTAX, "Expected non-numeric string.\n"},
    {"Camera SplitX 0 1", ERR_SB_CALFILE_VALUE_RANGE, "0 out of range [1,2047]\n"},
    {"ADC 5", ERR_SB_CALFILE_SYNTAX, "Unrecognized token \"5\"\n"},
    {"ADC Dark 5", ERR_SB_CALFILE_SYNTAX, "Unexpected token.\n"},
    {"Light diode", ERR_SB_CALFILE_SYNTAX, "At least one wavelength value required.\n"},
    {"Light hene x", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n"},
    {"Light hene [0.6 0.1]", ERR_SB_CALFILE_SYNTAX, "Syntax error.\n"},
    {"Light hene 16", ERR_SB_CALFILE_VALUE_RANGE, "16 out of range [0.1,15]\n"},
    {"LLC", ERR_SB_CALFILE_SYNTAX, "Unexpected end-of-line.\n"},
    {"LLC Range 1 2 x", ERR_SB_CALFILE_SYNTAX, "Expected number.\n"},
    {"LLC Range 1 2 3 4097", ERR_SB_CALFILE_VALUE_RANGE, "4097 out of range [0,4096]\n"},
    {"LLC Target 63", ERR_SB_CALFILE_VALUE_RANGE, "63 out of range [64,255]\n"},
    {"LLC Instr lq999 COM1", ERR_SB_CALFILE_SYNTAX, ""},
    {"Pifoc 5 1.0 0.001", ERR_SB_CALFILE_VALUE_RANGE,
     "Beta = 0.001 is non-zero and is not in range [0.005,0.1]\n"},
    {"Pifoc 5 2.5 0.01", ERR_SB_CALFILE_VALUE_RANGE, "2.5 out of range [0.5,2]\n"},
    {"PZTId 100000", ERR_SB_CALFILE_VALUE_RANGE, "100000 out of range [0,99999]\n"},
    {"PztPwr -2", ERR_SB_CALFILE_VALUE_RANGE, "-2 out of range [-1,1000]\n"},
    {"ScanCal 1.2", ERR_SB_CALFILE_VALUE_RANGE, "1.2 out of range [0.85,1.15]\n"},
};

TEST_F(CalReader, StatementFaultsAreReported) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.statement);
    EXPECT_EQ(read(std::string(f.statement) + "\n"), ERR_SB_CALFILE_INVALID);
    EXPECT_EQ(printed(), header() + f.message + "Error in line 1.\n");
    // Without the final line feed the read returns the statement's own code, and with it the
    // general ERR_SB_CALFILE_INVALID. Thus "MacAddress 00 11 22" gives ERR_EOF here and
    // ERR_SB_CALFILE_INVALID above.
    EXPECT_EQ(read(f.statement), f.err);
  }
}

TEST_F(CalReader, StatementsThatAreAccepted) {
  // A beta of 0 is allowed although the range starts at 0.005; only a non-zero beta is checked
  // against it, as the message in kFaults says.
  EXPECT_EQ(apply("+Pifoc 5 1.0 0"), 0);
  EXPECT_DOUBLE_EQ(rec().pifoc->beta, 0.0);
  EXPECT_DOUBLE_EQ(rec().pifoc->gain, 1.0);
  // PZTId gives the model's defaults back.
  EXPECT_EQ(apply("+PZTId 6"), 0);
  EXPECT_EQ(rec().pifoc->id, 6);
  EXPECT_DOUBLE_EQ(rec().pifoc->beta, PIFOC_BETA_DEFAULT);
  EXPECT_EQ(apply("+LLC Instr TARN"), 0);
  EXPECT_EQ(rec().llcInstrType, LLC_INSTR_TARN);
  EXPECT_EQ(apply("+LLC Instr lq240ks COM9"), 0);
  EXPECT_EQ(rec().llcInstrType, LLC_INSTR_LQ240KS);
  EXPECT_STREQ(rec().llcInstrPort, "COM9");
  EXPECT_EQ(apply("+Camera Align topleft"), 0);
  EXPECT_EQ(rec().cameraAlign, CAMERA_ALIGN_TOPLEFT);
  EXPECT_EQ(apply("+Camera SplitX 7 10"), 0);
  EXPECT_EQ(rec().cameraSplit[0], 1);
  EXPECT_EQ(apply("+Camera File only"), 0);
  EXPECT_STREQ(rec().cameraFile[0], "only");
  // Quotes keep the blank inside one name, and the bare word NULL stands for no name. The
  // statement starts again at slot 0, so it replaces the name stored just before.
  EXPECT_EQ(apply("+Camera File \"a b\" NULL"), 0);
  EXPECT_STREQ(rec().cameraFile[0], "a b");
  EXPECT_EQ(rec().cameraFile[1], nullptr);
  // The bytes are hexadecimal with or without the 0x in front.
  EXPECT_EQ(apply("+MacAddress 0x12 FF 0 1 2 3"), 0);
  EXPECT_EQ(rec().canInfo->macAddress[0], 0x12);
  // A configuration of 0 is accepted but stored as 1.
  EXPECT_EQ(apply("+LLC Config 0"), 0);
  EXPECT_EQ(rec().llc[0].ledConfig, 1);
  EXPECT_EQ(cap_.text(), "");
}

// ---- Zoom and turret -------------------------------------------------------------------------

TEST_F(CalReader, ZoomAndTurretTheInstrumentCannotDriveAreRefused) {
  sys_info_t& s = rec();
  s.instrBdType = BD_LORR;
  s.zoomType = 2;
  // The header of the first error names no file: the one the last read named is forgotten.
  sb_err_count = 0;
  sb_set_err_path(nullptr);
  sb_set_err_statement(nullptr);
  sb_refuse_zoom_turret(&s);
  EXPECT_EQ(s.zoomType, 0);
  EXPECT_EQ(cap_.take(),
            "Error(s) reading system calibration info:\n"
            "This instrument cannot have a motorized zoom.\n");
  // On this board only a zoom type of 2 counts as motorized and is refused; type 1 stays as it is.
  s.zoomType = 1;
  sb_refuse_zoom_turret(&s);
  EXPECT_EQ(s.zoomType, 1);

  s.instrBdType = BD_CAN;
  s.sysType = SYS_HX3100;
  s.turretType = 1;
  s.turretPositions = 5;
  s.zoomType = 2;
  sb_refuse_zoom_turret(&s);  // the node is in use
  EXPECT_EQ(s.turretType, 1);
  EXPECT_EQ(s.zoomType, 2);
  s.useDualBrushMotor = 0;
  sb_refuse_zoom_turret(&s);
  EXPECT_EQ(s.turretType, 0);
  // Refusing the turret also puts the number of positions back to 1, so no caller finds several
  // positions on a turret that is not driven.
  EXPECT_EQ(s.turretPositions, 1);
  EXPECT_EQ(s.zoomType, 0);
  // No header this time: the refusal further up has already raised the error count, and the header
  // goes only before the first error.
  EXPECT_EQ(cap_.take(),
            "This instrument cannot have a motorized turret, no dual brush motor board.\n"
            "This instrument cannot have a motorized zoom, no dual brush motor board.\n");
  // A LORRCAN system keeps its turret on a CAN board even though the dual brush motor node is
  // still switched off.
  s.sysType = SYS_LORRCAN;
  s.turretType = 1;
  sb_refuse_zoom_turret(&s);
  EXPECT_EQ(s.turretType, 1);
}

// The refusal is made after the lines are read, so its text has the header but no line number. The
// fields are reset and the read still returns 0, which means a caller cannot learn of the refusal
// from the return code.
TEST_F(CalReader, TurretRefusalDoesNotFailTheRead) {
  EXPECT_EQ(read("hx3100 98 12 12345\nVersion none 1 can\nMacAddress 0 1 2 3 4 5\nPifoc 3\n"
                 "IgnoreDualBrushMotor\nTurret 1\n"),
            0);
  EXPECT_EQ(printed(), header() +
                           "This instrument cannot have a motorized turret, no dual brush motor "
                           "board.\n");
  EXPECT_EQ(rec().turretType, 0);
  EXPECT_EQ(rec().turretPositions, 1);

  EXPECT_EQ(read(std::string("lorr 98 12 12345\nVersion none 3 lorr\nInstrComm COM1\n"
                             "LLC Target 150\nZoom 2\n")),
            0);
  EXPECT_EQ(printed(), header() + "This instrument cannot have a motorized zoom.\n");
  EXPECT_EQ(rec().zoomType, 0);
}

// ---- Sub-records -----------------------------------------------------------------------------

TEST_F(CalReader, SubRecordThatCannotBeCreatedEndsTheReadAtOnce) {
  u_calloc_fn_t saved = u_calloc_fn;
  // A lambda that becomes a plain function pointer cannot capture locals. The real allocator is
  // therefore kept in a static variable, which the lambda can use without a capture.
  static u_calloc_fn_t real;
  real = saved;
  u_calloc_fn = [](std::size_t n, std::size_t size) -> void* {
    // Only requests of exactly the size of the PIFOC record fail; others go to the real allocator,
    // so the rest of the read works as usual.
    return size == sizeof(pifoc_info_t) ? nullptr : real(n, size);
  };
  err_code_t err = read("PZTId 5\nUnit 3\n");
  // The hook is put back before the first check, so nothing that runs later can allocate through
  // the failing one.
  u_calloc_fn = saved;
  EXPECT_EQ(err, ERR_NO_MEM);
  EXPECT_EQ(rec().pifoc, nullptr);
  // The Unit line was never applied. Running out of memory ends the read at once with its own code
  // and no message, whereas a faulty line is reported and the lines after it are still read.
  EXPECT_EQ(rec().unit, 0);
  EXPECT_EQ(printed(), "");
}

TEST_F(CalReader, SubRecordsAreCreatedOnceAndReleasedByTheDefaults) {
  EXPECT_EQ(apply("+MacAddress 1 2 3 4 5 6"), 0);
  can_info_t* first = rec().canInfo;
  EXPECT_EQ(apply("+MacAddress 6 5 4 3 2 1"), 0);
  // The second statement must fill the same record. A new one would leak the first and break
  // pointers held to it.
  EXPECT_EQ(rec().canInfo, first);
  EXPECT_EQ(rec().canInfo->macAddress[0], 6);
  EXPECT_EQ(apply("+PifocType 1"), 0);
  pifoc_info_t* pifoc = rec().pifoc;
  // PifocType alone creates the record with an id of 0. The Pifoc statement that follows sets the
  // id in that same record and leaves the scanner type in place.
  EXPECT_EQ(pifoc->id, 0);
  EXPECT_EQ(apply("+Pifoc 3"), 0);
  EXPECT_EQ(rec().pifoc, pifoc);
  EXPECT_EQ(rec().pifoc->scannerType, 1);
  EXPECT_EQ(apply("+DEFAULTS"), 0);
  EXPECT_EQ(rec().canInfo, nullptr);
  // DEFAULTS drops the CAN record but keeps the PIFOC one, so whoever discards the whole record
  // must free the PIFOC part separately, as release_kept does.
  EXPECT_EQ(rec().pifoc, pifoc);
}

}  // namespace
