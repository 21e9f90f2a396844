// A host brings up a VANT system: the identity statements name a VANT board, the record gets
// its VANT sub-record, the materials file is found beside the host and read, the configured
// magnifications are checked against the ones the system allows, and the VANT board answers on
// its COMn port. The record's reset afterwards gives back everything that was allocated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "calibration/vant.h"
#include "core/dev_table.h"
#include "core/paths.h"
#include "instrument/board/jw_protocol.h"
#include "sim/serial/jw_board.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

TEST(VantInstrument, HostBringsUpAVantSystemAndItsResetReleasesEverything) {
  TempDir dir;
  ScopedEnv serial_dir("QS_SERIAL_DIR", dir.path().string());
  fs::copy_file(source_dir() / "examples" / "VantMaterials.txt", dir / "VantMaterials.txt");
  InDir here(dir.path());
  JwBoard board(JwPersonality::VANT);
  board.peer().link_as(dir.path(), "COM5");
  sys_info_t* sip = &sysInfo[3];
  sb_set_defaults(sip);
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);

  // What is kept across calls is made before the counting starts: the format description,
  // built once per process, and the file search's result, kept until the next search. The
  // host finds the materials file under the name a new VANT record gives it.
  ASSERT_EQ(vant_build_matls_format(), NO_ERROR);
  const char* found = nullptr;
  ASSERT_EQ(u_find_file("VantMaterials.txt", &found), NO_ERROR);
  const std::string path = found;
  EXPECT_EQ(fs::canonical(path), fs::canonical(dir / "VantMaterials.txt"));
  CountingHooks hooks;
  const std::size_t start = hooks.live();
  MsgCapture msgs;
  for (const char* statement :
       {"+vant 20 14 4321", "+Version pulsar 7 vant", "+InstrName \"Vant Three\""}) {
    ASSERT_EQ(sb_readCal(3, statement), NO_ERROR) << statement;
  }
  ASSERT_EQ(sip->instrBdType, BD_VANT);

  // The VANT record, with the materials file it names.
  ASSERT_EQ(vant_alloc_info(sip), NO_ERROR);
  vant_info_t* vi = sip->vantInfo;
  ASSERT_NE(vi, nullptr);
  EXPECT_STREQ(vi->materialsFile, "VantMaterials.txt");
  ASSERT_EQ(vant_read_matls_file(path.c_str(), &vi->magTable->materials), NO_ERROR)
      << msgs.text();
  EXPECT_EQ(msgs.take(), "Reading VANT materials file \"" + path + "\"\n");
  std::vector<const vant_material_t*> named;
  const vant_material_t* m = vi->magTable->materials;
  ASSERT_NE(m, nullptr);
  for (; m->index != 0 || m->name[0] != '\0' || m->comment[0] != '\0'; ++m) {
    if (m->index >= 0) named.push_back(m);
  }
  ASSERT_EQ(named.size(), 3u);
  EXPECT_STREQ(named[0]->name, "Aluminum");
  EXPECT_EQ(named[0]->n, 23.0);
  EXPECT_EQ(named[0]->k, 85.0);
  EXPECT_EQ(named[0]->pcor, 0.035766);
  EXPECT_STREQ(named[0]->comment, "# 606");
  EXPECT_STREQ(named[1]->name, "Fused Silica");
  EXPECT_EQ(named[1]->n, 1.457);
  for (double d : named[1]->disper) EXPECT_EQ(d, HUGE_VAL);
  EXPECT_STREQ(named[1]->comment, "# uncoated");
  EXPECT_STREQ(named[2]->name, "Gold");
  EXPECT_EQ(named[2]->disper[2], 0.02);

  // Two configured magnifications the system allows, then one it does not.
  sip->magCount = 2;
  sip->nomMag[0] = 1.0;
  sip->nomMag[1] = 4.0;
  ASSERT_EQ(vant_check_magnifications(sip, vi), NO_ERROR);
  EXPECT_EQ(vi->magIndex[0], 1);
  EXPECT_EQ(vi->magIndex[1], 3);
  EXPECT_EQ(vi->magIndex[2], -1);
  sip->nomMag[1] = 2.5;
  EXPECT_EQ(vant_check_magnifications(sip, vi), ERR_VANT_INVALID_MAGNIFICATION);
  EXPECT_EQ(msgs.take(), "Magnification 2.5 is not allowed on an VANT system\n");

  // The board on the record's port answers its EEPROM serial number.
  ASSERT_EQ(sb_readCal(3, "+InstrComm COM5"), NO_ERROR);
  ASSERT_EQ(ur_initJW(sip), NO_ERROR);
  std::uint8_t buf[JW_FRAME_SIZE] = {2, VANT_EE_SERIAL_READ_CMD};
  ASSERT_EQ(ur_writeJW(&sip->jwLink, 2, buf, 1, 0), NO_ERROR);
  const std::uint32_t serial = board.state().serialNumber;
  EXPECT_EQ((std::uint32_t(buf[1]) << 24 | std::uint32_t(buf[2]) << 16 |
             std::uint32_t(buf[3]) << 8 | buf[4]),
            serial);
  ASSERT_EQ(board.requests().size(), 1u);
  EXPECT_EQ(board.requests()[0].name, "VANT_EE_SERIAL_READ_CMD");
  ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);

  // The reset releases the VANT record with its materials, the name and the port name.
  sb_set_defaults(sip);
  EXPECT_EQ(sip->vantInfo, nullptr);
  EXPECT_EQ(sip->instrName, nullptr);
  EXPECT_EQ(sip->instrComm, nullptr);
  EXPECT_EQ(sip->jwLink.port, SIO_CLOSED);
  EXPECT_EQ(hooks.live(), start);
  EXPECT_FALSE(hooks.freed_unknown_block());
  EXPECT_EQ(msgs.text(), "");
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  EXPECT_EQ(board.violations(), std::vector<std::string>{});
}

}  // namespace
