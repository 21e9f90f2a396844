// A host sends a scan ramp from the ramps folder to a JW board: the ramp data file is read,
// its samples go in blocks of at most 512 points over the board link, and a block whose reply
// is lost to a bad checksum or a refusal is sent again. The board must receive every sample,
// in order, in well-formed blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "calibration/cal_syntax.h"
#include "calibration/sys_info.h"
#include "core/dev_table.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/board/jw_ramp_commands.h"
#include "instrument/ramps/ramp_file.h"
#include "sim/serial/jw_board.h"
#include "tests/support/msg_capture.h"

namespace {

namespace fs = std::filesystem;

// One ramp data block as the board expects it: the header frame (length 4, code, point count
// big-endian, checksum), the samples big-endian and the 8-bit sum of the sample bytes. Sent as
// is; the reply is copied over the buffer.
err_code_t send_block(jw_link_t* link, std::uint8_t code, const std::uint16_t* samples, int n,
                      std::uint8_t* buf) {
  buf[0] = 4;
  buf[1] = code;
  buf[2] = static_cast<std::uint8_t>(n >> 8);
  buf[3] = static_cast<std::uint8_t>(n & 0xFF);
  buf[4] = ur_checksum(buf + 1, 3);
  for (int i = 0; i < n; ++i) {
    buf[5 + 2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
    buf[6 + 2 * i] = static_cast<std::uint8_t>(samples[i] & 0xFF);
  }
  buf[5 + 2 * n] = ur_checksum(buf + 5, 2 * n);
  return ur_writeJW(link, 5 + 2 * n + 1, buf, 1, 1);
}

struct UploadCase {
  const char* what;
  JwPersonality personality;
  const char* board_keyword;
  std::uint8_t code;
  std::vector<JwFault> faults;  // on the ramp data replies
  std::vector<int> blocks_sent;  // the block index of each request the board logs
  std::string messages;
};

TEST(RampUpload, ARampFromTheFolderReachesTheBoardBlockByBlockThroughLostReplies) {
  ASSERT_NE(u_ramps_dir(), nullptr);
  const fs::path file = fs::path(u_ramps_dir()) / "e2e_upload_d20s81c25.b7";
  rr_ramp_hdr_t header{};
  header.nPoints = 1300;  // two whole blocks and one of 276 points
  header.scanLen = 20;
  header.cameraRate = 25;
  std::vector<std::uint16_t> samples(1300);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint16_t>(0x8000 + 37 * i);
  }
  ASSERT_EQ(rr_write_ramp_file(file.c_str(), &header, samples.data()), NO_ERROR);

  const UploadCase cases[] = {
      {"BRANT, clean line", JwPersonality::BRANT, "brant", JW1_RAMP_DATA_CMD, {}, {0, 1, 2}, ""},
      {"LORR, second reply with a bad checksum", JwPersonality::LORR, "lorr", JW2_RAMP_DATA_CMD,
       {JwFault::bad_checksum().on(JW2_RAMP_DATA_CMD)}, {0, 0, 1, 2},
       "ur_readJW: checksum err recv 46 calc 45\n"},
      {"HESK, two refusals", JwPersonality::HESK, "hesk", HESK_RAMP_DATA_CMD,
       {JwFault::refuse(2).on(HESK_RAMP_DATA_CMD)}, {0, 0, 0, 1, 2}, ""},
      {"VANT, a message of the board ahead of a reply", JwPersonality::VANT, "vant",
       VANT_RAMP_DATA_CMD, {JwFault::unsolicited(1, JW_MSG_9B, {0x01}).on(VANT_RAMP_DATA_CMD)},
       {0, 1, 2}, ""},
  };
  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.what);
    JwBoard board(c.personality);
    // The blocks go straight through the link, without the load that opens them.
    JwBoardState raw = board.state();
    raw.loadsChecked = false;
    board.set_state(raw);
    sys_info_t* sip = &sysInfo[0];
    sb_set_defaults(sip);
    ASSERT_EQ(sb_readCal(0, ("+Version matrox 3 " + std::string(c.board_keyword)).c_str()),
              NO_ERROR);
    ASSERT_EQ(sys_set_text(&sip->instrComm, board.path().c_str()), NO_ERROR);
    ASSERT_EQ(ur_initJW(sip), NO_ERROR);

    // The host reads the ramp back from the folder and sends it.
    rr_ramp_hdr_t h{};
    std::uint16_t* loaded = nullptr;
    ASSERT_EQ(rr_read_ramp_file(file.c_str(), &h, &loaded), NO_ERROR);
    ASSERT_EQ(h.nPoints, 1300);
    for (const JwFault& f : c.faults) board.inject(f);
    MsgCapture msgs;
    std::uint8_t buf[JW_BLOCK_MAX + 1] = {};
    std::vector<std::uint8_t> statuses;
    for (int first = 0; first < h.nPoints; first += JW_RAMP_BLOCK_POINTS) {
      const int n = std::min(JW_RAMP_BLOCK_POINTS, h.nPoints - first);
      ASSERT_EQ(send_block(&sip->jwLink, c.code, loaded + first, n, buf), NO_ERROR)
          << first << "\n" << msgs.text();
      EXPECT_EQ(buf[0], c.code);
      statuses.push_back(buf[1]);
    }
    u_free_fn(loaded);
    EXPECT_EQ(msgs.text(), c.messages);
    EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0, 0, 0}));

    // Every block the board logged, with the samples it decoded.
    std::vector<JwRequest> got = board.requests();
    ASSERT_EQ(got.size(), c.blocks_sent.size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      SCOPED_TRACE(r);
      const int block = c.blocks_sent[r];
      const std::size_t first = static_cast<std::size_t>(block) * JW_RAMP_BLOCK_POINTS;
      const std::size_t n = std::min<std::size_t>(JW_RAMP_BLOCK_POINTS, 1300 - first);
      EXPECT_EQ(got[r].code, c.code);
      EXPECT_EQ(got[r].samples, std::vector<std::uint16_t>(samples.begin() + first,
                                                           samples.begin() + first + n));
      EXPECT_EQ(got[r].frame.size(), 5 + 2 * n + 1);
    }
    EXPECT_EQ(board.violations(), std::vector<std::string>{});
    ASSERT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);
    sb_set_defaults(sip);
  }
  EXPECT_EQ(gl_DevInfo.count, 0);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  fs::remove(file);
}

// A BRANT workstation puts a PIFOC ramp from the folder into a slot with the upload routine,
// through one refused block, then loads its compensation parameters, starts it when the board
// is idle, takes the board's started and ended messages, and reads the compensation currents.
TEST(RampUpload, ABrantWorkstationLoadsStartsAndReadsBackAPifocRamp) {
  ASSERT_NE(u_ramps_dir(), nullptr);
  const fs::path file = fs::path(u_ramps_dir()) / "e2e_pifoc_d20s81c25.b7";
  rr_ramp_hdr_t header{};
  header.rampID = 17;
  header.nPoints = 1100;
  header.polar = 'b';
  header.offset = 30000;
  header.updateRate = 625;
  header.compGain = 2;
  header.compFilter = 3;
  header.nBuckets = 8;
  std::vector<std::uint16_t> samples(1100);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::uint16_t>(20000 + 9 * i);
  ASSERT_EQ(rr_write_ramp_file(file.c_str(), &header, samples.data()), NO_ERROR);

  ASSERT_EQ(dev_init_cntrl(1), NO_ERROR);
  JwBoard board(JwPersonality::BRANT);
  sys_info_t* sip = &sysInfo[0];
  sb_set_defaults(sip);
  ASSERT_EQ(sb_readCal(0, "+Version matrox 3 brant"), NO_ERROR);
  ASSERT_EQ(sys_set_text(&sip->instrComm, board.path().c_str()), NO_ERROR);
  ASSERT_EQ(ur_initJW(sip), NO_ERROR);
  sip->thirdModeIndex = 2;

  rr_ramp_hdr_t h{};
  std::uint16_t* loaded = nullptr;
  ASSERT_EQ(rr_read_ramp_file(file.c_str(), &h, &loaded), NO_ERROR);
  board.inject(JwFault::refuse(3).on(JW1_RAMP_DATA_CMD).after(2));
  MsgCapture msgs;
  EXPECT_EQ(jw_load_ramp_data(sip, 6, &h, loaded), NO_ERROR);
  u_free_fn(loaded);
  std::uint8_t list[JW_RAMP_SLOT_LIST_SIZE];
  ASSERT_EQ(jw_ramp_request(sip, list), NO_ERROR);
  EXPECT_EQ(list[6], 17);
  EXPECT_EQ(board.state().slotData[6].samples, samples);

  EXPECT_EQ(jw_ramp_comp_load(sip, 6, &h), NO_ERROR);
  EXPECT_EQ(board.state().compLoads.back(), (std::vector<std::uint8_t>{6, 2, 0, 2, 0, 3, 0, 8}));
  EXPECT_EQ(jw_start_ramp_if_idle(sip, 6), NO_ERROR);
  board.send_ramp_message(false, 6);
  int kind = -1, slot = -1;
  EXPECT_EQ(jw_read_ramp_event(sip, &kind, &slot), NO_ERROR);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(slot, 6);
  EXPECT_EQ(jw_start_ramp_if_idle(sip, 6), ERR_RAMP_BUSY);
  board.send_ramp_message(true, 6);
  EXPECT_EQ(jw_read_ramp_event(sip, &kind, &slot), NO_ERROR);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(jw_pc_ramp_done(sip), NO_ERROR);
  JwBoardState s = board.state();
  std::copy_n(std::begin({0x100u, 0x900u, 0x200u, 0x500u, 0x800u}), 5, s.compReadings);
  s.compShift = 3;
  board.set_state(s);
  jw_pifoc_comp_t comp{};
  EXPECT_EQ(jw_pifoc_comp(sip, &comp), NO_ERROR);
  EXPECT_EQ(comp.mid, 0xA00);
  EXPECT_EQ(msgs.text(), "ur_writeJW failed: cmd=JW1_RAMP_DATA_CMD\n");
  EXPECT_EQ(board.violations(), std::vector<std::string>{});

  EXPECT_EQ(ur_closeJW(&sip->jwLink), NO_ERROR);
  sb_set_defaults(sip);
  EXPECT_EQ(dev_close_cntrl(), NO_ERROR);
  fs::remove(file);
}

}  // namespace
