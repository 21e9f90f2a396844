/*
 * Runs sb_writeCal against a temporary folder and checks the text of the file, the captured
 * messages and the returned code. The fixture works on the shared record sysInfo[0], which it puts
 * back to the defaults before and after a test; a test usually applies the small LORR record,
 * changes some fields and calls written(). Expected lines are mostly built with row(), so the
 * padding rule sits in one helper. Two tests walk tables of cases, one for lines that must or must
 * not appear and one for records the writer refuses. The others cover complete texts, limits and
 * the treatment of the target path.
 */
#include "calibration/cal_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "calibration/cal_reader.h"
#include "calibration/sys_info.h"
#include "calibration/sys_info_testing.h"
#include "calibration/vant.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/paths_test_hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/enc_zoom.h"
#include "instrument/ramps/pifoc.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// The statement line of a keyword and its arguments, padded as the writer pads.
std::string row(const std::string& keyword, const std::string& args) {
  std::string line = keyword;
  // A shorter keyword is widened; without the size test, resize would cut a longer one. "LORR"
  // gets 18 blanks here and two more below, so its arguments start after 24 characters.
  if (line.size() < 22) line.resize(22, ' ');
  return line + "  " + args + "\n";
}

// Lists the entries of dir whose names begin with the temporary-file prefix. Callers look only at
// whether the list is empty, so the unspecified order of directory_iterator does not matter. The
// folder must exist, because the iterator throws otherwise.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // With start position 0, rfind can match at the front of the name only, which makes this a
    // prefix test.
    if (name.rfind("_calfile", 0) == 0) out.push_back(name);
  }
  return out;
}

// Members are built in the order written: kept_ receives the record before SetUp resets it, and
// path can use dir. Destruction comes after TearDown and runs the other way round, so kept_ goes
// last.
class CalWriter : public ::testing::Test {
 protected:
  KeptRecord kept_{sysInfo[0]};
  sys_info_t& s = sysInfo[0];
  TempDir dir;
  std::string path = (dir / "cal.0").string();

  void SetUp() override { reset(); }
  void TearDown() override {
    // The golden-text test points pifoc at a local variable, which no longer exists here. The
    // pointer has to be cleared before reset() passes the record to sys_release_for_test, or that
    // call would be given a dangling pointer.
    s.pifoc = nullptr;  // a test's own
    reset();
  }

  // Releases what the record owns, also what the defaults keep, and starts from the defaults.
  void reset() {
    // The release has to come first: the assignment below overwrites the record's pointers, and
    // whatever they own could then no longer be reached.
    sys_release_for_test(&s);
    s = sys_info_t{};
    sb_set_defaults(&s);
  }

  // A small LORR-board record every test starts from.
  void lorr() { ASSERT_TRUE(sys_small_lorr_for_test(&s)); }

  // Writes the record; the file's text, empty when the write failed.
  std::string written(err_code_t expect = 0) {
    // The temporary file must be gone after a success and after a failure alike, so both are
    // checked here for each caller. If a target existed before a failed write, the text returned
    // is the old one, which the test of faulty records compares.
    EXPECT_EQ(sb_writeCal(0, path.c_str()), expect);
    EXPECT_TRUE(temp_files(dir.path()).empty());
    return read_file_bytes(path);
  }

  bool has_line_starting(const std::string& text, const std::string& start) {
    // The leading line feed ties the match to the start of a line; the first line, the "#"
    // heading, can therefore never match. A bare keyword matches whatever arguments follow, while
    // a string from row() ends in a line feed and so fixes the whole line.
    return text.find("\n" + start) != std::string::npos;
  }
};

// The complete file for the unchanged LORR record. The two blanks at the end of the first
// statement stand before the place of the serial suffix: with serialR set, the same line ends in
// "1234  R".
const std::string kLorrText = "# Vorn System Calibration File\n" + row("LORR", "11  07  1234  ") +
                              row("Version", "Matrox  3  LORR") + row("InstrComm", "COM1") +
                              row("Camera Type", "XC77CE") + row("LLC Target", "150");

TEST_F(CalWriter, DefaultsWriteOnlyTheStatementsThatAreAlwaysDue) {
  // An ASSERT that fails inside lorr() ends that helper but not the test, which would then go on
  // with whatever the record holds.
  lorr();
  EXPECT_EQ(written(), kLorrText);
}

// Fills many groups of the record at once and compares the whole file, so the order of statements
// is checked along with their format. That order is the writer's own and does not follow the
// assignments below.
TEST_F(CalWriter, RichRecordGivesTheGoldenText) {
  lorr();
  s.sysType = SYS_HX3100;
  s.instrBdType = BD_CAN;
  s.serialR = 1;
  s.unit = 2;
  ASSERT_EQ(sys_set_text(&s.instrName, "Lab #2 rig"), 0);
  // A CAN board needs this sub-record; without it the writer reports "canInfo = NULL". In the
  // expected text the MacAddress line appears and the InstrComm line of the LORR record is gone.
  ASSERT_EQ(can_info_alloc(&s), 0);
  const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
  // The bytes come out as two-digit upper-case hexadecimal, so 0x00 gives "00" and 0xfe gives
  // "FE".
  std::copy(mac, mac + 6, s.canInfo->macAddress);
  s.cameraType = CAM_CUSTOM;
  s.interlaceFlag = 1;
  ASSERT_EQ(sys_set_text(&s.cameraFile[0], "cam.dcf"), 0);
  // Slot 1 is left unset on purpose. The word NULL holds its place in the line, so that
  // "third.dcf" still counts as the third file.
  ASSERT_EQ(sys_set_text(&s.cameraFile[2], "third.dcf"), 0);
  s.cameraDark = 12;
  s.cameraAlign = CAMERA_ALIGN_CENTER;
  s.cameraBadPixels[0] = {1, 2};
  s.cameraBadPixels[1] = {700, 484};
  s.cameraOptions = 5;
  s.cameraPll = 0;
  ASSERT_EQ(sys_set_text(&s.rampConfigName, "myramps.txt"), 0);
  s.lightType = LIGHT_LED;
  s.lightWave[0] = {0.6328e-6, 0};
  // Wavelengths are held in metres and written in micrometres with six decimals. The first has a
  // zero second number and becomes a plain 0.632800; this one becomes the bracketed pair
  // [0.550000,0.010000].
  s.lightWave[1] = {0.55e-6, 0.01e-6};
  s.llcInstrType = LLC_INSTR_LQ240KS;
  ASSERT_EQ(sys_set_text(&s.llcInstrPort, "COM4"), 0);
  s.llc[0].rangeMin = 0;
  s.llc[0].rangeMax = 65535;
  s.llc[1].rangeMin = 5;
  s.llc[1].rangeMax = 4000;
  s.llc[0].ledConfig = 3;
  s.llc[1].ledConfig = 5;
  s.llc[0].pwmFreq = 20000;
  s.llc[0].alignModePct = 50;
  s.llcOptions = 7;
  // The limits are stored as pairs per index but written per quantity: the first numbers, 100 and
  // 200, form the LLC AvgCurLimit line, and the second numbers, 2000 and 3000, form LLC
  // FwdVoltage.
  s.llc[0].ledLimits[0] = {100, 2000};
  s.llc[0].ledLimits[1] = {200, 3000};
  s.pztPwr = 0;
  s.adcClock = 300;
  pifoc_info_t pifoc{};
  pifoc.id = 4321;
  pifoc.scannerType = 2;
  pifoc.gain = 0.928655;
  pifoc.beta = 0.0144;
  // The record only borrows this local, unlike the PID blocks below, so TearDown takes the pointer
  // away again. Its id, scanner type and the polarity have lines in the expected text; gain and
  // beta have none.
  s.pifoc = &pifoc;
  s.pifocPolarity = -1;
  s.nomMag[0] = 1;
  s.nomMag[1] = 2.5;
  s.sysMag[0] = 1.01;
  s.sysMag[1] = 2.49;
  s.magCount = 2;
  // The value 2 shows up as the Y in the keyword "Camera SplitY"; the other two elements are its
  // arguments, 512 and 3.
  s.cameraSplit[0] = 2;
  s.cameraSplit[1] = 512;
  s.cameraSplit[2] = 3;
  // One translation that is not zero brings out a line for both magnifications, so index 0 is
  // expected as "0  0  0" too.
  s.cameraTrans[1] = {-5, 7};
  s.scanCal[1] = 1.05;
  s.turretType = 1;
  s.turretPositions = 4;
  s.zoomType = 1;
  // These two flags, when zero, become the bare keywords IgnoreLAPS and IgnorePZT. A statement
  // without arguments has no padding, which is why the expected text spells them out instead of
  // using row().
  s.useLargeAp = 0;
  s.useTriplePzt = 0;
  s.diffDiskRate = 40;
  s.diffDiskFraction = 0.5f;
  s.xAxisBacklash = 2.5;
  s.zAxisCal = 0.95f;
  s.zAxisBacklash = 0;
  s.zEncoder = 1;
  // The members are not in file order. The line starts with the index 3, then gives 1 to 4 from
  // the last four members, 5 and 6 from the middle, and ends with the first two swapped: 7.5, then
  // 8.5.
  s.sdcCal[3] = {8.5, 7.5, 5, 6, 1, 2, 3, 4};
  s.noIntensAvg = 1;
  ASSERT_EQ(sys_set_text(&s.motionCtrlConfig, "motion.cfg"), 0);
  ASSERT_EQ(sys_set_text(&s.motionCtrlDevice, "PMAC0"), 0);
  s.posInstrType = POS_KVT;
  ASSERT_EQ(sys_set_text(&s.posInstrDevice, "COM3"), 0);
  s.tempSensorType = TEMP_SENSOR_EURO2216E;
  ASSERT_EQ(sys_set_text(&s.tempSensorPort, "COM5"), 0);
  ASSERT_EQ(sys_set_text(&s.axisComp[5], "xcomp.txt"), 0);
  pid_vals_t pid{PID_SET_DEFAULT, PID_SET_DEFAULT};
  pid.slow.p1 = 800;
  pid.slow.g1 = 0.5f;
  // Allocated with u_malloc_fn because the block stays in the record for reset() to release. In
  // this block only the slow half differs from the defaults, so the expected keyword is "PidVals_X
  // Slow".
  s.pidVals[5] = static_cast<pid_vals_t*>(u_malloc_fn(sizeof(pid_vals_t)));
  *s.pidVals[5] = pid;
  // With equal halves a single line without Slow or Fast is enough, as expected for PidVals_Z.
  // That line has just two blanks after the keyword, so it is spelled out below. Apart from p1 and
  // g1, the numbers are those of PID_SET_DEFAULT.
  pid.fast = pid.slow;
  s.pidVals[7] = static_cast<pid_vals_t*>(u_malloc_fn(sizeof(pid_vals_t)));
  *s.pidVals[7] = pid;
  ASSERT_EQ(sys_set_text(&s.wmComm, "COM6,9600,8,N,1"), 0);
  s.wmSysGain = 1.5f;
  // The range is written in units of 1e9 with element 1 first, so 2.5e9 and 1e9 become "2.500
  // 1.000".
  s.wmTuneRange[1] = 2.5e9;
  s.wmTuneRange[0] = 1e9;
  s.wmMaxBuckets = 1000;
  // Memory is held in bytes and written in units of 1048576 bytes, which gives the 64 after the
  // 1000 buckets.
  s.wmMaxMemory = 64 * 1048576;
  s.vantsiInvertData = 3;
  s.absWaveMeterMode = 1;
  ASSERT_EQ(sys_set_text(&s.absWaveMeter, "COM7"), 0);
  ASSERT_EQ(dyn_wave_gen_alloc(&s), 0);
  s.dynWaveGen->gpibBoard = 0;
  s.dynWaveGen->gpibPrimary = 5;
  s.dynWaveGen->gpibSecondary = 96;
  ASSERT_EQ(lorr_enc_zoom_alloc(&s), 0);
  s.lorrEncZoom->config = 1;
  s.lorrEncZoom->backlash = -20;
  s.lorrEncZoom->wandLim[1] = 30000;
  s.lorrEncZoom->stdMags[0] = 0.5;
  s.lorrEncZoom->stdMags[1] = 1.25;
  // The count decides how many magnifications are written; here it takes in 0.5 and 1.25.
  s.lorrEncZoom->nStdMags = 2;
  // Six members give five numbers: one of the two leading ones is not printed.
  s.encodedRadiusScale = {1, 1, 0.25, 0.5, 4, 0};
  // 1815 seconds are 30 minutes and 15 seconds, written as 0:30:15.
  s.sleepTimeout = 1815;

  const std::string expected =
      "# Vorn System Calibration File\n" + row("InstrName", "\"Lab #2 rig\"") + row("Unit", "2") +
      row("HX3100", "11  07  1234  R") + row("Version", "Matrox  3  CAN") +
      row("MacAddress", "00  1A  2B  3C  4D  FE") +
      row("Camera Type", "CUSTOM  1") + row("Camera File", "cam.dcf NULL  third.dcf") +
      row("Camera Dark", "12") + row("Camera Align", "Center") +
      row("Camera BPixels", "[1,2] [700,484]") + row("Camera Options", "5") +
      row("Camera Pll", "0") + row("Ramp Config", "myramps.txt") +
      row("Light LED", "0.632800 [0.550000,0.010000]") + row("LLC Instr", "LQ240KS  COM4") +
      row("LLC Range", "0  65535  5  4000") + row("LLC Config", "3  5") + row("LLC Freq", "20000") +
      row("LLC AlignModePct", "50") + row("LLC Options", "7") + row("LLC AvgCurLimit", "100  200") +
      row("LLC FwdVoltage", "2000  3000") + row("PztPwr", "0") + row("ADC Clock", "300") +
      row("Pifoc", "4321") + row("PifocPolarity", "-1") + row("PifocType", "2") +
      row("SysMag", "1.0100  2.4900") + row("NomMag", "1.0000  2.5000") +
      row("Camera SplitY", "512  3") + row("Camera Trans", "0  0  0") +
      row("Camera Trans", "1  -5  7") + row("ScanCal", "1  1.05") + row("Turret", "1  4") +
      row("Zoom", "1") + "IgnoreLAPS\nIgnorePZT\n" + row("DiffDiskRate", "40") +
      row("DiffDiskFraction", "0.5") + row("XAxisBacklash", "2.5") + row("ZAxisCal", "0.95") +
      row("ZAxisBacklash", "0") + row("ZEncoder", "1") +
      row("SdcCal", "3  1  2  3  4  5  6  7.5  8.5") + "NoIntensAvg\n" +
      row("MotionCtrl", "motion.cfg  PMAC0") + row("PosInstr", "KVT  COM3") +
      row("TempSensor", "Euro2216e  COM5") + row("AxisComp_X", "xcomp.txt") +
      row("PidVals_X Slow", "800  0  15050  0  0  0  0.5  0  0  0") +
      "PidVals_Z  800  0  15050  0  0  0  0.5  0  0  0\n" + row("wmComm", "COM6,9600,8,N,1") +
      row("wmSysGain", "1.500000") + row("wmTuneRange", "2.500  1.000") +
      row("wmMaxBuckets", "1000  64") + row("VantsiInvertData", "3") +
      row("AbsWaveMeter", "1  COM7") + row("DynWaveGen", "0  5  96") +
      row("LorrEncZoomConfig", "1") + row("LorrEncZoomBacklash", "-20") +
      row("LorrEncZoomWandLim", "0  30000") + row("LorrEncZoomStdMags", "0.5  1.25") +
      row("EncodedRadiusScale", "1  0.25  0.5  4  0") + row("SleepTimeout", "0:30:15");
  EXPECT_EQ(written(), expected);
}

// Starts from the bare defaults, not from the LORR record, so the identity, port, camera, light
// and magnifications are all set here.
TEST_F(CalWriter, VantRecordWritesItsBlock) {
  s.sysType = SYS_VANT;
  s.buildDate = 9812;
  s.serialNumber = 555;
  s.instrBdType = BD_VANT;
  ASSERT_EQ(sys_set_text(&s.instrComm, "COM2"), 0);
  s.cameraType = CAM_XC77CE;
  s.lightWave[0] = {9e-6, 0};
  const double mags[4] = {0.8, 1.0, 1.7, 4.0};
  std::copy(mags, mags + 4, s.nomMag);
  std::copy(mags, mags + 4, s.sysMag);
  s.magCount = 4;
  // The block has to be allocated before the reference below is taken from its pointer.
  ASSERT_EQ(vant_alloc_info(&s), 0);
  vant_info_t& v = *s.vantInfo;
  const double row1[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1};
  // Row 1 uses all ten places. Row 0 is left as allocated and gets no line, and row 2, with two
  // numbers set, is expected to end after the second.
  std::copy(row1, row1 + 10, v.disper[1]);
  // Two pi in six digits would be above the range the reader takes.
  v.disper[2][0] = 6.283185307179586;
  v.disper[2][1] = -6.283185307179586;
  v.avgK0[0][0] = 50;
  v.avgK0[0][1] = 60.5;
  v.zeroPtPos[0] = 1.5;
  // The center tables are treated differently from the dispersion rows: all four indexes are
  // written, zeros included.
  v.dmiCenter[2] = {1.25f, -2.5f};
  // 90061 is 86400 + 3600 + 60 + 1 seconds, so days, hours, minutes and seconds come out as
  // 1:01:01:01. The 1800 below becomes 0:00:30:00 in the same form.
  v.zeroGagePer = 90061;
  v.tempPer = 1800;
  v.temperature = 2.5;
  v.logLimit = 2000;
  const std::string text = written();
  // The block is searched for as one string, so its lines must follow each other in this order
  // with nothing between them. The statements before it are not compared.
  const std::string block =
      row("SysMag", "0.8000  1.0000  1.7000  4.0000") +
      row("NomMag", "0.8000  1.0000  1.7000  4.0000") + row("VANTMaterials", "VantMaterials.txt") +
      row("VANTDmiScale", "2") + row("VANTImageRot", "0") + row("VANTZeroPtPos", "1.5") +
      row("VANTDisper", "1  0.1  0.2  0.3  0.4  0.5  0.6  0.7  0.8  0.9  1") +
      row("VANTDisper", "2  6.283185307179586  -6.283185307179586") +
      row("VANTAvg_K0", "0  50  60.5") + row("VANTDmiCenter", "0  0  0") +
      row("VANTDmiCenter", "1  0  0") + row("VANTDmiCenter", "2  1.25  -2.5") +
      row("VANTDmiCenter", "3  0  0") + row("VANTTiltCenter", "0  0  0") +
      row("VANTTiltCenter", "1  0  0") + row("VANTTiltCenter", "2  0  0") +
      row("VANTTiltCenter", "3  0  0") + row("VANTZeroGagePer", "1:01:01:01") +
      row("VANTTemperature", "0:00:30:00   2.50") + row("VANTLog", "VantLog.txt  2000  500000") +
      row("InvertData", "0");
  EXPECT_NE(text.find(block), std::string::npos) << text;
  // VANTSys was never given: no line the reader would refuse.
  EXPECT_FALSE(has_line_starting(text, "VANTSys"));
}

// Each case starts from the LORR record, changes it, and names a line that must (or must not)
// be in the file.
struct LineCase {
  const char* name;
  // A plain function pointer: the lambdas in the tables capture nothing and can reach just the
  // record they are given.
  void (*change)(sys_info_t& s);
  // A full row() checks the arguments as well. For an absent line the bare keyword is used, so
  // that the statement is ruled out with any arguments.
  std::string line;
  bool present;
};

TEST_F(CalWriter, StatementsAreWrittenExactlyWhenTheReaderNeedsThem) {
  // Many cases come in pairs that show both sides of a rule. The light of the LORR record has no
  // line on its own board but is required on a BRANT board, and a backlash of 5 is left out while
  // 0 is written.
  const LineCase cases[] = {
      {"unknown camera type on a board-less system is left out",
       [](sys_info_t& s) {
         // Having no board is what makes the unknown camera acceptable; on a board the same type
         // is an error, as the table of faulty records shows.
         s.instrBdType = BD_NONE;
         s.cameraType = CAM_UNKNOWN;
       },
       "Camera Type", false},
      {"InvertData 0 on Tarn", [](sys_info_t& s) { s.sysType = SYS_TARN; }, row("InvertData", "0"),
       true},
      {"InvertData 0 on Wendrik", [](sys_info_t& s) { s.sysType = SYS_WENDRIK; },
       row("InvertData", "0"), true},
      {"no InvertData 0 on LORR", [](sys_info_t&) {}, "InvertData", false},
      {"wmMonOPD 0 on PRELL", [](sys_info_t& s) { s.sysType = SYS_PRELL; },
       row("wmMonOPD", "0.000000"), true},
      {"wmMonOPD 0 on PRELL_CAN", [](sys_info_t& s) { s.sysType = SYS_PRELL_CAN; },
       row("wmMonOPD", "0.000000"), true},
      {"LORR range 10..159 is the reader's default", [](sys_info_t&) {}, "LLC Range", false},
      {"LORR range 10..200", [](sys_info_t& s) { s.llc[0].rangeMax = 200; },
       row("LLC Range", "10  200"), true},
      {"CAN HX4100 with the reader's CAN ranges",
       [](sys_info_t& s) {
         s.instrBdType = BD_CAN;
         s.sysType = SYS_HX4100;
         can_info_alloc(&s);
         // Both ranges run from 0 to 65535, which the reader assumes for this system anyway, so no
         // range line is due.
         s.llc[0] = {0, 65535, 150, 0, 0, 0, 1, 35000, {}, 100};
         s.llc[1] = {0, 65535, 0, 0, 0, 0, 0, 35000, {}, 100};
       },
       "LLC Range", false},
      {"CAN HX3100 second range only",
       [](sys_info_t& s) {
         s.instrBdType = BD_CAN;
         s.sysType = SYS_HX3100;
         can_info_alloc(&s);
         s.llc[0] = {0, 65535, 150, 0, 0, 0, 1, 35000, {}, 100};
         // The second range alone differs, but the arguments are positional, so the first pair has
         // to be written before it: "0  65535  0  100".
         s.llc[1] = {0, 100, 0, 0, 0, 0, 0, 35000, {}, 100};
       },
       row("LLC Range", "0  65535  0  100"), true},
      {"CAN LorrCan range read from a file",
       [](sys_info_t& s) {
         s.instrBdType = BD_CAN;
         s.sysType = SYS_LORRCAN;
         can_info_alloc(&s);
         s.llc[0] = {20, 60000, 150, 0, 0, 0, 1, 35000, {}, 100};
         // Here the first range differs and the second holds its default, so the line stops after
         // the first pair.
         s.llc[1] = {0, 65535, 0, 0, 0, 0, 0, 35000, {}, 100};
       },
       row("LLC Range", "20  60000"), true},
      {"translation without a split camera",
       [](sys_info_t& s) {
         s.nomMag[0] = 1;
         s.nomMag[1] = 2;
         s.magCount = 2;
         s.cameraTrans[1] = {3, -4};
       },
       row("Camera Trans", "0  0  0") + row("Camera Trans", "1  3  -4"), true},
      {"no translation lines when all are zero",
       [](sys_info_t& s) {
         s.nomMag[0] = 1;
         s.magCount = 1;
       },
       "Camera Trans", false},
      {"BRANT second range",
       [](sys_info_t& s) {
         s.instrBdType = BD_BRANT;
         s.sysType = SYS_OLVEXBR;
         s.llc[0].rangeMin = 0;
         s.llc[0].rangeMax = 4095;
         // Only the upper end of the second range is changed; the expected 0 before the 50 comes
         // from the untouched lower end.
         s.llc[1].rangeMax = 50;
       },
       row("LLC Range", "0  4095  0  50"), true},
      {"ZAxisBacklash 0", [](sys_info_t& s) { s.zAxisBacklash = 0; }, row("ZAxisBacklash", "0"),
       true},
      {"ZAxisBacklash 5 is the default", [](sys_info_t&) {}, "ZAxisBacklash", false},
      {"negative LorrEncZoomBacklash",
       [](sys_info_t& s) {
         lorr_enc_zoom_alloc(&s);
         s.lorrEncZoom->backlash = -3;
       },
       row("LorrEncZoomBacklash", "-3"), true},
      {"LLC Target for any LORR-board system", [](sys_info_t& s) { s.sysType = SYS_HX3100; },
       row("LLC Target", "150"), true},
      {"no LLC Target for a BRANT-board OlvexBR",
       [](sys_info_t& s) {
         s.sysType = SYS_OLVEXBR;
         s.instrBdType = BD_BRANT;
       },
       "LLC Target", false},
      {"serial suffix R", [](sys_info_t& s) { s.serialR = 1; }, row("LORR", "11  07  1234  R"),
       true},
      {"LLC Instr TARN has no port", [](sys_info_t& s) { s.llcInstrType = LLC_INSTR_TARN; },
       "LLC Instr", false},
      {"SleepTimeout 3600", [](sys_info_t& s) { s.sleepTimeout = 3600; },
       row("SleepTimeout", "1:00:00"), true},
      {"SleepTimeout 14400 is the default", [](sys_info_t&) {}, "SleepTimeout", false},
      {"Tarn writes two magnifications even when zero", [](sys_info_t& s) { s.sysType = SYS_TARN; },
       row("SysMag", "0.0000  0.0000"), true},
      {"Camera Bpix with a file",
       [](sys_info_t& s) {
         s.cameraBpix = 1;
         sys_set_text(&s.camBadFile, "bpix_left.dat");
       },
       row("Camera Bpix", "1  bpix_left.dat"), true},
      {"light of a file without a Light statement is left out", [](sys_info_t&) {}, "Light", false},
      {"the same light on a BRANT board, which requires the statement",
       [](sys_info_t& s) { s.instrBdType = BD_BRANT; }, row("Light HeNe", "0.632800"), true},
      {"wmMaxBuckets at the largest memory", [](sys_info_t& s) { s.wmMaxBuckets = 100; },
       row("wmMaxBuckets", "100  2048"), true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the record has to be reset by hand; otherwise the changes of
    // one case would leak into the next.
    reset();
    lorr();
    c.change(s);
    // Capture starts after the change, so the text checked below belongs to the write alone. A
    // successful write is expected to say nothing.
    MsgCapture msgs;
    const std::string text = written();
    EXPECT_EQ(msgs.text(), "");
    EXPECT_EQ(has_line_starting(text, c.line), c.present) << text;
  }
}

TEST_F(CalWriter, InstrumentNameAsLongAsTheReaderTakesIsWrittenAndReadsBack) {
  lorr();
  // 80 characters is the longest name accepted; the table of faulty records refuses 81. The "#" at
  // the end shows that quotes keep a comment mark inside the word.
  const std::string name = std::string(79, 'n') + "#";
  ASSERT_EQ(sys_set_text(&s.instrName, name.c_str()), 0);
  MsgCapture msgs;
  EXPECT_TRUE(has_line_starting(written(), row("InstrName", "\"" + name + "\""))) << msgs.text();
  // Without this, the name compared after reading could be the one left over from before the
  // write.
  sys_free_text(&s.instrName);
  ASSERT_EQ(sb_readCal(0, path.c_str()), 0) << msgs.text();
  ASSERT_NE(s.instrName, nullptr);
  EXPECT_EQ(std::string(s.instrName), name);
  EXPECT_EQ(s.serialNumber, 1234);
  // The capture spans both calls, so this equality also shows that the write itself was silent.
  EXPECT_EQ(msgs.text(), "Reading system calibration file: \"" + path + "\"\n");
}

// Six pixels go on a line: the first six lines hold 36 of the 40, and the seventh holds the last
// four. Pixel 0 is {0,0} and is still expected, as [0,0].
TEST_F(CalWriter, FortyBadPixelsMakeSevenLines) {
  lorr();
  for (int i = 0; i < SYS_MAX_BAD_PIXELS; ++i)
    s.cameraBadPixels[i] = {static_cast<std::int16_t>(i), static_cast<std::int16_t>(2 * i)};
  const std::string text = written();
  std::string expected;
  for (int line = 0; line < 7; ++line) {
    std::string args;
    // The minimum stops the seventh line at index 39; without it the loop would run on to 41.
    for (int i = line * 6; i < std::min(line * 6 + 6, 40); ++i) {
      if (!args.empty()) args += " ";
      args += "[" + std::to_string(i) + "," + std::to_string(2 * i) + "]";
    }
    expected += row("Camera BPixels", args);
  }
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // Repeats the short last line with literal numbers, as a check that does not depend on the loop
  // above.
  EXPECT_NE(text.find(row("Camera BPixels", "[36,72] [37,74] [38,76] [39,78]")), std::string::npos);
}

// A record the writer must refuse, with the code it returns and the one message expected below the
// heading line.
struct FailCase {
  const char* name;
  void (*change)(sys_info_t& s);
  err_code_t code;
  std::string message;
};

// Each case breaks one thing in a valid record. The words are refused because the reader could not
// take them back as they stand: a quote, a blank, a comment mark, a line feed, an empty text or
// too great a length.
TEST_F(CalWriter, FaultyRecordsLeaveTheTargetAsItWas) {
  const FailCase cases[] = {
      {"system type SWO", [](sys_info_t& s) { s.sysType = SYS_SWO; }, ERR_SB_CAL_INFO_INCOMPLETE,
       "System type undefined."},
      {"system type special", [](sys_info_t& s) { s.sysType = SYS_SPECIAL; },
       ERR_SB_CAL_INFO_INCOMPLETE, "System type undefined."},
      {"unknown camera on a board", [](sys_info_t& s) { s.cameraType = CAM_UNKNOWN; },
       ERR_SB_CAL_INFO_INCOMPLETE, "Camera Type undefined."},
      {"camera without a word on no board",
       [](sys_info_t& s) {
         s.instrBdType = BD_NONE;
         // Unlike the unknown type, which a system without a board may have, this camera is known
         // but has no word to write, so it is an error even here.
         s.cameraType = CAM_INFRACAMA;
       },
       ERR_SB_CAL_INFO_INCOMPLETE, "Camera Type undefined."},
      {"unknown light", [](sys_info_t& s) { s.lightType = LIGHT_UNKNOWN; },
       ERR_SB_CAL_INFO_INCOMPLETE, "Light Type undefined."},
      {"CAN board without its CAN record", [](sys_info_t& s) { s.instrBdType = BD_CAN; },
       ERR_INVALID_PARAM, "canInfo = NULL"},
      {"instrument name with a quote",
       [](sys_info_t& s) { sys_set_text(&s.instrName, "say \"hi\""); }, ERR_INVALID_PARAM,
       "InstrName \"say \"hi\"\" cannot be written as a calibration word."},
      {"instrument name too long for a quoted word",
       [](sys_info_t& s) { sys_set_text(&s.instrName, std::string(81, 'n').c_str()); },
       ERR_INVALID_PARAM,
       "InstrName \"" + std::string(81, 'n') + "\" cannot be written as a calibration word."},
      {"port with a blank", [](sys_info_t& s) { sys_set_text(&s.instrComm, "COM 1"); },
       ERR_INVALID_PARAM, "InstrComm \"COM 1\" cannot be written as a calibration word."},
      {"motion file with a comment mark",
       [](sys_info_t& s) {
         sys_set_text(&s.motionCtrlConfig, "a#b");
         // Both names are set, so the statement is due and the comment mark in the first is the
         // sole reason for refusal. The message quotes that word alone.
         sys_set_text(&s.motionCtrlDevice, "dev");
       },
       ERR_INVALID_PARAM, "MotionCtrl \"a#b\" cannot be written as a calibration word."},
      {"axis file with a line feed", [](sys_info_t& s) { sys_set_text(&s.axisComp[0], "a\nb"); },
       ERR_INVALID_PARAM, "AxisComp_A \"a\nb\" cannot be written as a calibration word."},
      {"pendant menu longer than a word",
       [](sys_info_t& s) { sys_set_text(&s.pendentMenu, std::string(82, 'm').c_str()); },
       ERR_INVALID_PARAM,
       "PendentMenu \"" + std::string(82, 'm') + "\" cannot be written as a calibration word."},
      {"bad-pixel file not starting with a letter",
       [](sys_info_t& s) { sys_set_text(&s.camBadFile, "1.dat"); }, ERR_INVALID_PARAM,
       "Camera Bpix \"1.dat\" cannot be written as a calibration word."},
      {"second camera file named NULL",
       [](sys_info_t& s) {
         sys_set_text(&s.cameraFile[0], "a.dcf");
         // The text would look just like the placeholder for an unset slot, so reading it back
         // would lose the name.
         sys_set_text(&s.cameraFile[1], "NULL");
       },
       ERR_INVALID_PARAM, "Camera File \"NULL\" cannot be written as a calibration word."},
      {"empty ramp configuration name", [](sys_info_t& s) { sys_set_text(&s.rampConfigName, ""); },
       ERR_INVALID_PARAM, "Ramp Config \"\" cannot be written as a calibration word."},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    lorr();
    // The target is written anew for each case, so "old\n" read afterwards shows that the failed
    // write did not touch it.
    dir.write("cal.0", "old\n");
    c.change(s);
    MsgCapture msgs;
    EXPECT_EQ(written(c.code), "old\n");
    // Exact equality also rules out a second message, so one fault must not set off reports from
    // later statements.
    EXPECT_EQ(msgs.text(),
              "Error writing system calibration file \"" + path + "\":\n" + c.message + "\n");
  }
}

// An error does not stop the writer at once. It goes on through the statements, reports the system
// type and then the absent CAN record under one heading, and returns the code of the second.
TEST_F(CalWriter, SeveralFaultsAreAllReportedAndTheLastReturned) {
  lorr();
  s.sysType = SYS_SWO;
  s.instrBdType = BD_CAN;
  MsgCapture msgs;
  EXPECT_EQ(sb_writeCal(0, path.c_str()), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "Error writing system calibration file \"" + path +
                             "\":\nSystem type undefined.\ncanInfo = NULL\n");
  EXPECT_FALSE(fs::exists(path));
}

// The text can be written in full here; it is the last step, putting it over a directory, that
// fails. The temporary file must be removed on that route too.
TEST_F(CalWriter, TargetThatIsAFolderIsLeftAndNoTemporaryFileRemains) {
  lorr();
  fs::create_directory(path);
  MsgCapture msgs;
  EXPECT_EQ(sb_writeCal(0, path.c_str()), ERR_CANT_WRITE_FILE);
  const std::string text = msgs.text();
  // The rest of the temporary name after "_calfile" is not known beforehand, so the message is
  // checked in two parts: its beginning here and its end below.
  EXPECT_EQ(text.rfind("Error writing system calibration file \"" + path +
                           "\":\nCannot copy temp file \"" + dir.path().string() + "/_calfile",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\" to \"" + path + "\"\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// The temporary file goes beside the target, so an absent folder fails at creation, before any
// text is written, and gives a different code from a failed replacement.
TEST_F(CalWriter, MissingFolderCannotHoldTheTemporaryFile) {
  lorr();
  MsgCapture msgs;
  const std::string target = (dir / "no" / "cal.0").string();
  EXPECT_EQ(sb_writeCal(0, target.c_str()), ERR_CANT_CREATE_FILE);
  EXPECT_EQ(msgs.text(), "Error writing system calibration file \"" + target +
                             "\":\nCannot create temp file.\n");
}

TEST_F(CalWriter, ReplacesAnExistingTargetAndKeepsItsMode) {
  lorr();
  dir.write("cal.0", "old\n");
  // Sets mode 0640 outright, so the expected value does not depend on the process umask. The check
  // below compares all nine permission bits.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(written(), kLorrText);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CalWriter, PathLongerThanTheBufferIsRefusedNotCut) {
  lorr();
  const std::string dir_part = dir.path().string() + "/";
  // The folder's own length is subtracted so that the whole path has 272 characters, one above the
  // limit, wherever the temporary folder lies.
  const std::string target = dir_part + std::string(SB_WRITE_PATH_MAX + 1 - dir_part.size(), 'c');
  ASSERT_EQ(target.size(), SB_WRITE_PATH_MAX + 1);
  MsgCapture msgs;
  EXPECT_EQ(sb_writeCal(0, target.c_str()), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.text(), "Error writing system calibration file \"" + target +
                             "\":\nPath longer than 271 characters.\n");
  // An empty folder shows two things: no file under a shortened name, and no temporary file
  // either.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // One shorter is taken; the cut name of the longer one was never made.
  EXPECT_EQ(sb_writeCal(0, target.substr(0, SB_WRITE_PATH_MAX).c_str()), 0);
}

TEST_F(CalWriter, DefaultNameIsWrittenInTheConfigurationDirectory) {
  lorr();
  ScopedEnv cfg("QS_CONFIG_DIR", dir.path().string());
  u_paths_reset_for_test();
  // The digit in the record selects the default name, so the expected file is the one
  // u_default_cal_name gives for 2.
  s.calDigit = 2;
  const std::string target = dir.path().string() + "/" + u_default_cal_name(2);
  EXPECT_EQ(sb_writeCal(0, nullptr), 0);
  EXPECT_EQ(read_file_bytes(target), kLorrText);
  // An empty path is to take the same route as null; for this second write just the return code is
  // checked.
  EXPECT_EQ(sb_writeCal(0, ""), 0);
  u_paths_reset_for_test();
}

// The index is refused before the record is looked at, so no LORR record is needed, and not even
// the heading line for a write error is reported.
TEST_F(CalWriter, SystemIndexOutsideTheTableIsRefused) {
  MsgCapture msgs;
  EXPECT_EQ(sb_writeCal(4, path.c_str()), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(sb_writeCal(-1, path.c_str()), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
