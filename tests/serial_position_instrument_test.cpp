// A host reads a serial position instrument as the workstation does: the calibration file's
// PosInstr statement names the kind and its "COMn" port, and positions are read through the
// dispatcher in millimetres, against a simulated KVT interferometer, METRONICS readout or
// Heidenhain readout on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/units.h"
#include "motion/position/pi_dispatch.h"
#include "motion/position/pi_serial.h"
#include "sim/serial/heid_peer.h"
#include "sim/serial/kvt_peer.h"
#include "sim/serial/metronics_peer.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

// System 0 read from a calibration file whose position instrument is `kind` on COM`com`; its
// port is closed at the end.
class SerialPositionInstrument : public ::testing::Test {
 protected:
  void SetUp() override { sb_set_defaults(sip); }
  void TearDown() override {
    switch (sip->posInstrType) {
      case POS_KVT:
        EXPECT_EQ(pi_kvt_close(sip), NO_ERROR);
        break;
      case POS_HEID:
        EXPECT_EQ(pi_heid_close(sip), NO_ERROR);
        break;
      case POS_METRONICS:
        EXPECT_EQ(pi_metronics_close(sip), NO_ERROR);
        break;
      default:
        break;
    }
    EXPECT_EQ(sip->posInstr.handle, PI_HANDLE_CLOSED);
    sb_set_defaults(sip);
  }

  void read_cal(const std::string& kind, int com) {
    const std::string cal =
        dir_.write("sys.cal",
                   "hesk 98 12 12345\nVersion matrox 3 hesk\nUnit 1\nInstrName \"Lab One\"\n"
                   "InstrComm COM40\nCamera Type xc77\nPosInstr " +
                       kind + " COM" + std::to_string(com) + "\n")
            .string();
    ASSERT_EQ(sb_readCal(0, cal.c_str()), NO_ERROR) << msgs.text();
    msgs.clear();
  }

  double read_mm() {
    double out = 0;
    EXPECT_EQ(pi_dmiCtrl_readPos(sip, U_MM, &out), NO_ERROR) << msgs.text();
    return out;
  }

  TempDir dir_;
  ScopedEnv serial_dir_{"QS_SERIAL_DIR", dir_.path().string()};
  sys_info_t* sip = &sysInfo[0];
  MsgCapture msgs;
};

TEST_F(SerialPositionInstrument, HeidenhainReadingAtInitialisationIsTheZero) {
  HeidPeer heid;
  heid.peer().link_as(dir_.path(), "COM21");
  heid.set_value(12.5);
  read_cal("heid", 21);
  ASSERT_EQ(sip->posInstrType, POS_HEID);

  EXPECT_EQ(read_mm(), 0.0);
  // The driver's initialisation reads once, the dispatcher's zeroing once more.
  EXPECT_EQ(heid.transcript(), "\x02\x02");
  EXPECT_EQ(readout_settings_mismatch(heid.peer().settings(), HeidPeer::device_settings()), "");
  heid.set_value(13.0);
  EXPECT_DOUBLE_EQ(read_mm(), 0.5);
  EXPECT_DOUBLE_EQ(pi_dmiCtrl_convertPos(sip, U_IN), 0.5 / 25.4);
  EXPECT_EQ(heid.transcript(), "\x02\x02\x02");
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(heid.violations(), std::vector<std::string>{});
}

TEST_F(SerialPositionInstrument, KvtCountsAccumulateAcrossACounterOverflow) {
  KvtPeer kvt;
  kvt.peer().link_as(dir_.path(), "COM22");
  read_cal("kvt", 22);
  ASSERT_EQ(sip->posInstrType, POS_KVT);

  // The first read initialises: reset, then the status; the count starts at 0.
  EXPECT_EQ(read_mm(), u_counts_to_length_256(0, PI_AIR_INDEX_DEFAULT, 24, U_MM));
  EXPECT_EQ(kvt.transcript(), "*CLS\n*RST\nR? 1,G\n");
  EXPECT_EQ(readout_settings_mismatch(kvt.peer().settings(), KvtPeer::device_settings()), "");

  kvt.push_reading(2147483000, 0x300);
  kvt.push_reading(1000, KVT_FLAG_OVERFLOW);
  kvt.push_reading(1010, 0x300);
  // Counts are negated at the default wavelength.
  EXPECT_DOUBLE_EQ(read_mm(),
                   u_counts_to_length_256(-2147483000.0, PI_AIR_INDEX_DEFAULT, 24, U_MM));
  // The wrap is bridged: 647 counts up to the top, then 1000 from the bottom.
  EXPECT_DOUBLE_EQ(read_mm(),
                   u_counts_to_length_256(-2147484647.0, PI_AIR_INDEX_DEFAULT, 24, U_MM));
  EXPECT_EQ(sip->posInstr.position, -2147484647.0);
  EXPECT_DOUBLE_EQ(read_mm(),
                   u_counts_to_length_256(-2147484657.0, PI_AIR_INDEX_DEFAULT, 24, U_MM));
  EXPECT_EQ(kvt.transcript(),
            "*CLS\n*RST\nR? 1,G\nR? 1,M\nR? 1,G\nR? 1,M\nR? 1,G\nWR 1,A,#H8\n"
            "R? 1,M\nR? 1,G\n");
  EXPECT_EQ(kvt.state().overflow_clears, 1);
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(kvt.violations(), std::vector<std::string>{});
}

TEST_F(SerialPositionInstrument, MetronicsInchesAreReadInMillimetres) {
  MetronicsPeer metr;
  metr.peer().link_as(dir_.path(), "COM23");
  metr.set_value(1.25, "in");
  read_cal("metronics", 23);
  ASSERT_EQ(sip->posInstrType, POS_METRONICS);

  EXPECT_EQ(read_mm(), 0.0);
  EXPECT_EQ(metr.transcript(), "KEY 1\nKEY 1\n");
  EXPECT_EQ(readout_settings_mismatch(metr.peer().settings(), MetronicsPeer::device_settings()),
            "");
  EXPECT_DOUBLE_EQ(sip->posInstr.zeroOffset, 31.75);
  metr.set_value(1.5, "in");
  EXPECT_DOUBLE_EQ(read_mm(), 1.5 * 25.4 - 1.25 * 25.4);
  EXPECT_EQ(metr.transcript(), "KEY 1\nKEY 1\nKEY 1\n");
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(metr.violations(), std::vector<std::string>{});
}

// A failed reading after the zero fails the read and leaves the position as it was.
TEST_F(SerialPositionInstrument, HeidenhainFailedReadingIsRefusedByTheDispatcher) {
  HeidPeer heid;
  heid.peer().link_as(dir_.path(), "COM24");
  heid.set_value(-2.0);
  read_cal("heid", 24);
  EXPECT_EQ(read_mm(), 0.0);
  heid.inject({.kind = ReadoutFaultKind::Unended, .count = 80});
  double out = 0;
  EXPECT_EQ(pi_dmiCtrl_readPos(sip, U_MM, &out), ERR_POS_INSTR_READ);
  EXPECT_EQ(out, HUGE_VAL);
  EXPECT_EQ(msgs.take(),
            "pi_dmiCtrl::readPosHeid - pi_heid_pos status: 1\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_READ\n"
            "pi_dmiCtrl_readPos: ERR_POS_INSTR_READ\n");
  heid.set_value(-1.0);
  EXPECT_DOUBLE_EQ(read_mm(), 1.0);
  EXPECT_EQ(heid.violations(), std::vector<std::string>{});
}

TEST_F(SerialPositionInstrument, MissingPortIsCommFailureAndLeavesNothingOpen) {
  const std::string comm = "ERR_POS_INSTR_COMM";
  struct Case {
    const char* kind;
    const char* routine;
    const char* open;
    std::string own;  // what the driver prints itself
  } cases[] = {
      {"kvt", "pi_dmiCtrl::initKvt", "pi_kvt_open", ""},
      {"heid", "pi_dmiCtrl::initHeid", "pi_heid_open", "pi_heid_open() failed\n"},
      {"metronics", "pi_dmiCtrl::initMetronics", "pi_metronics_open",
       "sio_open() failed: " + std::to_string(ERR_CANT_OPEN_SERIAL) +
           "\npi_metronics_open() failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    read_cal(c.kind, 29);
    msgs.clear();
    double out = 0;
    EXPECT_EQ(pi_dmiCtrl_readPos(sip, U_MM, &out), ERR_POS_INSTR_COMM);
    EXPECT_EQ(out, HUGE_VAL);
    EXPECT_EQ(msgs.take(), c.own + c.routine + " - Error calling " + c.open + ": " + comm +
                               "\npi_dmiCtrl_initDmi: " + comm + "\npi_dmiCtrl_readPos: " + comm +
                               "\n");
    EXPECT_EQ(sip->posInstr.handle, PI_HANDLE_CLOSED);
    EXPECT_EQ(sip->posInstr.ready, 0);
  }
}

}  // namespace
