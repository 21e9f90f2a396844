/*
 * Checks the CAN ramp accessors against a simulated bridge and simulated PZT nodes, by comparing
 * return codes, captured message text and the exact list of SDO transfers. A fixture puts one
 * global system record on a connected simulated bridge, and tests then change firmware, system
 * type, mux or scanner before calling an accessor. Arguments that are refused must leave the
 * transfer log empty, so many tests clear the log first and compare it afterwards. Waits run on
 * virtual time, which lets durations be compared exactly. The later tests follow whole sequences:
 * starting a data set on the bridge, a PZT node or a PI scanner, and writing the PIFOC offset
 * followed by the wait for an idle ramp.
 */
#include "instrument/can/can_ramp_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "instrument/ramps/pifoc.h"
#include "instrument/ramps/ramp_sets.h"
#include "platform/plat_clock.h"
#include "sim/canbridge/sim_canbridge.h"
#include "sim/canbridge/sim_nodes_ramp.h"
#include "tests/support/msg_capture.h"
#include "tests/support/virtual_time.h"

namespace {

using Transfers = std::vector<std::string>;

// A CAN system on a connected bridge with the ramp objects, its ramp data sets in `sets`.
class RampNodes : public VirtualTimeTest {
 protected:
  // The order matters: the bridge has to exist before it is marked connected under the same
  // address, and the CAN record has to be allocated before bridge() writes the firmware version
  // into it.
  void SetUp() override {
    sim_can::reset();
    sim_can::add_bridge({{10, 0, 0, 7}, {0, 0x50, 0xC2, 1, 2, 7}, 1});
    sim_can::set_connected(sim_can::ip_word({10, 0, 0, 7}));
    sb_set_defaults(si);
    // The presence flags start at zero, so a PZT node counts as available only after pzt_system()
    // has set its flag.
    for (std::uint8_t& present : si->nodePresent) present = 0;
    si->instrBdType = BD_CAN;
    si->sysType = SYS_HX3100;  // bridge ramps and a PIFOC
    si->rampMux = 0;
    // A failed assertion leaves SetUp here, before bridge() would dereference si->canInfo.
    ASSERT_EQ(can_info_alloc(si), NO_ERROR);
    bridge(10, 9);
    // add_set() hands out references into this vector and publishes its data pointer. Up to eight
    // sets fit without a reallocation; a ninth would leave both dangling.
    sets.reserve(8);
  }
  // The system record is global and outlives the fixture, while the ramps and PIFOC it points to
  // are fixture members. The pointers are therefore dropped here, before the members are
  // destroyed. The violations check comes first because the reset at the end clears the simulator.
  void TearDown() override {
    EXPECT_EQ(sim_can::violations(), std::vector<std::string>{});
    si->ramps = nullptr;
    si->nRamps = 0;
    si->pifoc = nullptr;
    for (std::uint8_t& present : si->nodePresent) present = 0;
    sb_set_defaults(si);
    sim_can::reset();
  }

  // The bridge's ramp objects for a firmware, known to the record as well.
  void bridge(int major, int minor, int pi_scanner = 0) {
    // The version goes to two places: the simulated node, which behaves accordingly, and the CAN
    // record, which the accessors consult. A test that changed only one would have code and
    // simulator disagree.
    sim_can::add_ramp_bridge(major, minor, pi_scanner);
    si->canInfo->fwMajor = static_cast<std::uint8_t>(major);
    si->canInfo->fwMinor = static_cast<std::uint8_t>(minor);
    // A scanner type of 0 leaves si->pifoc as it was, so going from a scanner back to none also
    // needs si->pifoc set to nullptr by the caller.
    if (pi_scanner != 0) {
      pifoc.scannerType = pi_scanner;
      si->pifoc = &pifoc;
    }
  }
  // Mux 0 installs the triple PZT node, 62 in the transfer texts, and another value the large
  // aperture node, 52. Calling it for both leaves both nodes present, and the last call decides
  // rampMux.
  void pzt_system(SYS_TYPE type, int mux) {
    si->sysType = type;
    si->rampMux = mux;
    const std::uint8_t node = mux == 0 ? sim_can::TRIPLE_PZT_NODE : sim_can::LARGE_AP_NODE;
    sim_can::add_pzt_ramp_node(node);
    si->nodePresent[mux == 0 ? CAN_PRESENT_TRIPLE_PZT : CAN_PRESENT_LARGE_AP] = 1;
  }
  // Appends a zeroed data set with a name and slot and returns a reference to it, so the test can
  // fill in the header. The index used with can_start_ramp() is the position in `sets`, not the
  // slot.
  rr_ramp_info_t& add_set(const char* name, int slot) {
    rr_ramp_info_t ds{};
    std::snprintf(ds.name, sizeof ds.name, "%s", name);
    ds.slot = static_cast<std::uint8_t>(slot);
    sets.push_back(ds);
    // Pointer and count are published again after every append, since the record holds a raw view
    // of the vector and does not follow its growth.
    si->ramps = sets.data();
    si->nRamps = static_cast<int>(sets.size());
    return sets.back();
  }
  // Turns the SDO log into short texts that compare and print well: direction, node in decimal,
  // index in hex, sub-index and byte count. "W 127 2004/2 2" is a two-byte write to node 127,
  // object 0x2004 sub 2. Order counts in the comparison; data bytes are not included and are
  // checked separately.
  static Transfers transfers() {
    Transfers out;
    for (const sim_can::sdo_entry& e : sim_can::sdo_log()) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %d %04X/%d %d", e.write ? "W" : "R", e.node, e.index,
                    e.sub, e.byte_count);
      out.push_back(text);
    }
    return out;
  }
  static std::vector<std::uint8_t> last_written() {
    auto log = sim_can::sdo_log();
    return log.empty() ? std::vector<std::uint8_t>{} : log.back().bytes;
  }

  // Entry 1 of the global table, not a copy, so whatever a test changes here stays until TearDown
  // puts it back.
  sys_info_t* si = &sysInfo[1];
  pifoc_info_t pifoc{};
  std::vector<rr_ramp_info_t> sets;  // reserved so that references stay put
  // A full slot of samples, 16384 words or 32768 bytes, for tests where the content does not
  // matter.
  std::vector<std::uint16_t> full = std::vector<std::uint16_t>(CAN_RAMP_SAMPLES, 0x1234);
};

// ---- Trigger frame ------------------------------------------------------------------------------

TEST_F(RampNodes, TriggerFrameIsRoundedCheckedAsADoubleAndSentOrRefusedWithItsText) {
  // The int limits are what a refusal prints when the computed frame does not fit an int: the
  // maximum for a value too large, the minimum for one too small or for NaN.
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // The frame is trigStartAddr x cameraRate / (1000 x sampleClkFreq), rounded by adding 0.5 and
  // truncating. 8500 x 30 / 4000 = 63.75 gives 64. With a clock of -1, 100 gives -100, and -99.5
  // truncates to the -99 shown. The bridge takes up to 255, the PZT node up to 16383; on
  // SYS_HOLLINPH the value is doubled plus one before the check, so 8191 just fits as 16383 and
  // 8192 fails as 16385.
  const struct {
    int trigStartAddr;
    float cameraRate;
    float sampleClkFreq;
    SYS_TYPE type;
    bool pzt;
    int sent;   // -1: refused
    int shown;  // the number the refusal prints
  } cases[] = {
      {255, 1000, 1, SYS_HX3100, false, 255, 0},
      {256, 1000, 1, SYS_HX3100, false, -1, 256},
      {8500, 30, 4, SYS_HX3100, false, 64, 0},  // 63.75 rounds up
      {8490, 30, 4, SYS_HX3100, false, 64, 0},  // 63.675
      {8430, 30, 4, SYS_HX3100, false, 63, 0},  // 63.225
      {16383, 1000, 1, SYS_LORRCAN, true, 16383, 0},
      {16384, 1000, 1, SYS_LORRCAN, true, -1, 16384},
      {100, 1000, 1, SYS_HOLLINPH, true, 201, 0},  // 2 x frame + 1
      {8191, 1000, 1, SYS_HOLLINPH, true, 16383, 0},
      {8192, 1000, 1, SYS_HOLLINPH, true, -1, 16385},
      {100, 1000, 0, SYS_HX3100, false, -1, kMax},  // clock 0: +inf
      {100, 1000, 0, SYS_LORRCAN, true, -1, kMax},
      {100, 1000, 0, SYS_HOLLINPH, true, -1, kMax},  // doubled: still refused
      {0, 1000, 0, SYS_HX3100, false, -1, kMin},     // 0 / 0: NaN
      {100, 1000, -1, SYS_HX3100, false, -1, -99},
      {100, 1000, 1e-30f, SYS_LORRCAN, true, -1, kMax},  // finite, beyond int
      {-100, 1000, 1e-30f, SYS_HX3100, false, -1, kMin},
  };
  // Makes node 62 available once for the PZT rows. The loop replaces the system type per row,
  // while the mux and the presence flag stay.
  pzt_system(SYS_LORRCAN, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.trigStartAddr) + " / " + std::to_string(c.sampleClkFreq) +
                 " on system " + std::to_string(c.type));
    si->sysType = c.type;
    rr_ramp_info_t ds{};
    ds.hdr.trigStartAddr = c.trigStartAddr;
    ds.hdr.cameraRate = c.cameraRate;
    ds.hdr.sampleClkFreq = c.sampleClkFreq;
    // Without this, transfers() would also list the transfers of earlier rows.
    sim_can::clear_logs();
    MsgCapture msgs;
    err_code_t err =
        c.pzt ? can_write_pztramp_trigger(si, 1, &ds) : can_write_ramp_trigger(si, 1, &ds);
    if (c.sent >= 0) {
      EXPECT_EQ(err, NO_ERROR);
      // A successful call must be silent as well as correct.
      EXPECT_EQ(msgs.text(), "");
      const std::uint8_t node = c.pzt ? 62 : 127;
      EXPECT_EQ(transfers(), Transfers{std::string(c.pzt ? "W 62" : "W 127") + " 2004/2 2"});
      // Reads the value back from the simulated node, because the transfer text gives only the
      // byte count and not what was sent.
      EXPECT_EQ(sim_can::value_u16(node, 0x2004, 2), c.sent);
    } else {
      EXPECT_EQ(err, ERR_PARAM_OUT_OF_RANGE);
      // The two accessors word their refusal differently: the PZT text names the range, the bridge
      // text does not.
      const std::string expected =
          c.pzt ? "can_write_pztramp_trigger: calculated frameNumber=" + std::to_string(c.shown) +
                      " outside of valid range [0,16383]\n"
                : "can_write_ramp_trigger: calculated frameNumber=" + std::to_string(c.shown) +
                      " outside of valid range\n";
      EXPECT_EQ(msgs.text(), expected);
      EXPECT_EQ(transfers(), Transfers{});
    }
  }
}

// ---- Rates and samples --------------------------------------------------------------------------

TEST_F(RampNodes, RateGoesOnTheWireTimesAThousandAndOutOfRangeSendsNothing) {
  MsgCapture msgs;
  // Slot 3 is object 0x2006, since slot objects start at 0x2003 for slot 0. The rate is sub-index
  // 4, a float holding 200 x 1000.
  EXPECT_EQ(can_write_ramp_rate(si, 3, 200), NO_ERROR);
  EXPECT_EQ(sim_can::value_f32(127, 0x2006, 4), 200000.0f);
  // Zero is a valid rate, so the lower limit is inclusive.
  EXPECT_EQ(can_write_ramp_rate(si, 0, 0), NO_ERROR);
  sim_can::clear_logs();
  // NaN compares false with both limits, so a check that merely refuses values below or above them
  // would let it through.
  for (double bad : {200.5, -0.5, std::nan("")}) {
    EXPECT_EQ(can_write_ramp_rate(si, 0, bad), ERR_PARAM_OUT_OF_RANGE) << bad;
  }
  // The rate of 10 is fine here; slot 4 is what is refused, so rates exist for fewer slots than
  // the six that other slot objects are checked against.
  EXPECT_EQ(can_write_ramp_rate(si, 4, 10), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(transfers(), Transfers{});

  pzt_system(SYS_LORRCAN, 0);
  EXPECT_EQ(can_write_pztramp_rate(si, 2, 4.5), NO_ERROR);
  EXPECT_EQ(sim_can::value_f32(62, 0x2005, 4), 4500.0f);
  sim_can::clear_logs();
  // 1e300 is a finite double but far beyond a float after scaling. It has to be refused before the
  // conversion, as infinity is.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_EQ(can_write_pztramp_rate(si, 2, bad), ERR_PARAM_OUT_OF_RANGE) << bad;
  }
  EXPECT_EQ(transfers(), Transfers{});
}

TEST_F(RampNodes, SampleCountsAreCheckedBeforeAnythingIsSent) {
  MsgCapture msgs;
  // The bridge slot always takes 16384 samples: a shorter set would be read past its end.
  std::vector<std::uint16_t> longer(20000);
  // Samples that differ by position show that the slot received the first 16384 values in order
  // and not just the right number of them.
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint16_t>(i);
  // 20000 samples are accepted but only the first 16384 are sent, which gives 32768 bytes whatever
  // the count passed in.
  EXPECT_EQ(can_write_ramp_data(si, 1, longer.data(), 20000), NO_ERROR);
  EXPECT_EQ(transfers(), Transfers{"W 127 2004/5 32768"});
  EXPECT_EQ(sim_can::ramp_samples(127, 1),
            std::vector<std::uint16_t>(longer.begin(), longer.begin() + CAN_RAMP_SAMPLES));
  EXPECT_EQ(sim_can::value_u8(127, 0x2004, 1), 1);  // valid once loaded
  sim_can::clear_logs();
  // One sample short of a full slot. Accepting it would make the fixed-size transfer read one
  // element beyond the vector.
  std::vector<std::uint16_t> shorter(CAN_RAMP_SAMPLES - 1, 7);
  EXPECT_EQ(can_write_ramp_data(si, 0, shorter.data(), CAN_RAMP_SAMPLES - 1),
            ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_ramp_data(si, 6, full.data(), CAN_RAMP_SAMPLES), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(transfers(), Transfers{});

  // Mux 1 moves the PZT calls to node 52.
  pzt_system(SYS_LORRCAN, 1);
  EXPECT_EQ(can_write_pztramp_data(si, 0, full.data(), CAN_RAMP_SAMPLES), NO_ERROR);
  // Unlike the bridge, the PZT node takes partial slots: 100 samples go out as 200 bytes to slot
  // 3, object 0x2006.
  EXPECT_EQ(can_write_pztramp_data(si, 3, full.data(), 100), NO_ERROR);
  EXPECT_EQ(transfers(), (Transfers{"W 52 2003/5 32768", "W 52 2006/5 200"}));
  EXPECT_EQ(sim_can::ramp_samples(52, 3), std::vector<std::uint16_t>(100, 0x1234));
  sim_can::clear_logs();
  // The vector really holds 16385 samples, so the refusal of that count concerns the slot size and
  // not the buffer. A count of 0 is refused too.
  std::vector<std::uint16_t> big(CAN_RAMP_SAMPLES + 1);
  EXPECT_EQ(can_write_pztramp_data(si, 0, big.data(), 0), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_pztramp_data(si, 0, big.data(), CAN_RAMP_SAMPLES + 1),
            ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(transfers(), Transfers{});
}

// ---- Argument ranges ----------------------------------------------------------------------------

TEST_F(RampNodes, ArgumentsOutOfRangeAreRefusedWithoutATransfer) {
  pzt_system(SYS_LORRCAN, 0);
  si->sysType = SYS_HX3100;  // the bridge accessors on a bridge system; the node is there too
  std::uint8_t b = 0;
  rr_ramp_info_t ds{};
  // With a clock of 1 and zeros elsewhere the trigger frame works out to 0, which is valid. In the
  // trigger rows only slot 6 can then be the cause of the refusal, not a division by zero.
  ds.hdr.sampleClkFreq = 1;
  // The lambdas capture nothing and so convert to one plain function pointer type, which lets
  // accessors with different parameters share a table. Each uses just the arguments it needs.
  const struct {
    const char* what;
    err_code_t (*call)(sys_info_t*, rr_ramp_info_t*, std::uint8_t*);
  } cases[] = {
      {"bridge select 4",
       [](sys_info_t* s, rr_ramp_info_t*, std::uint8_t*) { return can_write_ramp_select(s, 4); }},
      {"bridge select -1",
       [](sys_info_t* s, rr_ramp_info_t*, std::uint8_t*) { return can_write_ramp_select(s, -1); }},
      {"bridge valid 6", [](sys_info_t* s, rr_ramp_info_t*,
                            std::uint8_t* o) { return can_read_ramp_valid(s, 6, o); }},
      {"bridge trigger 6", [](sys_info_t* s, rr_ramp_info_t* d,
                              std::uint8_t*) { return can_write_ramp_trigger(s, 6, d); }},
      {"PIFOC offset 0x10000", [](sys_info_t* s, rr_ramp_info_t*,
                                  std::uint8_t*) { return can_write_pifoc_offset(s, 0x10000, 0); }},
      {"PIFOC offset -1", [](sys_info_t* s, rr_ramp_info_t*,
                             std::uint8_t*) { return can_write_pifoc_offset(s, -1, 0); }},
      {"sync 100000.5", [](sys_info_t* s, rr_ramp_info_t*,
                           std::uint8_t*) { return can_write_syncgen(s, 100000.5); }},
      {"sync -1",
       [](sys_info_t* s, rr_ramp_info_t*, std::uint8_t*) { return can_write_syncgen(s, -1); }},
      {"trigger select 0x10000", [](sys_info_t* s, rr_ramp_info_t*,
                                    std::uint8_t*) { return can_write_fg_trigger(s, 0x10000); }},
      {"PZT select 4", [](sys_info_t* s, rr_ramp_info_t*,
                          std::uint8_t*) { return can_write_pztramp_select(s, 4); }},
      {"PZT valid 6", [](sys_info_t* s, rr_ramp_info_t*,
                         std::uint8_t* o) { return can_read_pztramp_valid(s, 6, o); }},
      {"PZT trigger 6", [](sys_info_t* s, rr_ramp_info_t* d,
                           std::uint8_t*) { return can_write_pztramp_trigger(s, 6, d); }},
      {"PZT rate 6", [](sys_info_t* s, rr_ramp_info_t*,
                        std::uint8_t*) { return can_write_pztramp_rate(s, 6, 1); }},
      {"PZT gain 0x4000", [](sys_info_t* s, rr_ramp_info_t*,
                             std::uint8_t*) { return can_write_pztramp_gain(s, 0, 1, 0x4000); }},
      {"PZT gain -1", [](sys_info_t* s, rr_ramp_info_t*,
                         std::uint8_t*) { return can_write_pztramp_gain(s, 0, 3, -1); }},
      {"PZT gain which 0", [](sys_info_t* s, rr_ramp_info_t*,
                              std::uint8_t*) { return can_write_pztramp_gain(s, 0, 0, 1); }},
      {"PZT gain which 4", [](sys_info_t* s, rr_ramp_info_t*,
                              std::uint8_t*) { return can_write_pztramp_gain(s, 0, 4, 1); }},
      {"PZT gain slot 6", [](sys_info_t* s, rr_ramp_info_t*,
                             std::uint8_t*) { return can_write_pztramp_gain(s, 6, 1, 1); }},
  };
  MsgCapture msgs;
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(si, &ds, &b), ERR_PARAM_OUT_OF_RANGE) << c.what;
  }
  EXPECT_EQ(transfers(), Transfers{});
  // Range refusals for these arguments are silent, in contrast to a trigger frame out of range,
  // which prints the computed number.
  EXPECT_EQ(msgs.text(), "");

  // The edges that pass.
  EXPECT_EQ(can_write_pztramp_gain(si, 3, 3, 0x3FFF), NO_ERROR);
  // The gain number picks the sub-index: gain 3 is sub 8 of the slot's object, here 0x2006 for
  // slot 3. 0x3FFF is the largest gain accepted; 0x4000 is refused in the table above.
  EXPECT_EQ(sim_can::value_u16(62, 0x2006, 8), 0x3FFF);
  EXPECT_EQ(can_write_pztramp_gain(si, 0, 1, 0), NO_ERROR);
  EXPECT_EQ(can_write_pifoc_offset(si, 0xFFFF, 0), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(127, 0x2009, 1), 0xFFFF);
  EXPECT_EQ(can_write_syncgen(si, 100000), NO_ERROR);
  // The sync frequency is sent as given, not multiplied by 1000 as the ramp rates are.
  EXPECT_EQ(sim_can::value_f32(127, 0x2030, 0), 100000.0f);
  EXPECT_EQ(can_write_ramp_select(si, 3), NO_ERROR);
  EXPECT_EQ(can_write_pztramp_select(si, 3), NO_ERROR);
}

// The board check has to come before the others. In this setup there is no PZT node, PIFOC record
// or data set, so calls that looked at those first would return a different error.
TEST_F(RampNodes, EveryAccessorRefusesABoardThatIsNotCan) {
  si->instrBdType = BD_LORR;
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  float f = 0;
  int n = 0;
  rr_ramp_info_t ds{};
  const err_code_t results[] = {
      can_ramp_start(si),
      can_read_ramp_status(si, &b),
      can_write_ramp_select(si, 0),
      can_read_ramp_valid(si, 0, &b),
      can_write_ramp_rate(si, 0, 1),
      can_write_ramp_data(si, 0, full.data(), CAN_RAMP_SAMPLES),
      can_write_ramp_trigger(si, 0, &ds),
      can_read_bridge_status(si, &b),
      can_bridge_read_config(si, &w),
      can_bridge_write_config(si, 0),
      can_write_fg_trigger(si, 0),
      can_write_syncgen(si, 1),
      can_bridge_write_digitalout(si, 0),
      can_set_align_illumination_diode(si, 1),
      can_write_pifoc_offset(si, 0, 0),
      can_pi_ramp_start(si),
      can_write_pi_ramp_select(si, 1),
      can_read_pi_ramp_status(si, &b),
      can_read_pi_ramp_amplitude(si, &f),
      can_read_pi_ramp_velocity(si, &f),
      can_pi_load_ddl_tables(si, &n),
      can_bridge_set_pi_config_flag(si),
      can_pztramp_start(si),
      can_read_pztramp_status(si, &b),
      can_write_pztramp_select(si, 0),
      can_read_pztramp_valid(si, 0, &b),
      can_write_pztramp_trigger(si, 0, &ds),
      can_write_pztramp_rate(si, 0, 1),
      can_write_pztramp_data(si, 0, full.data(), 1),
      can_write_pztramp_gain(si, 0, 1, 1),
      can_read_pztramp_errchk(si, &b),
      can_start_ramp(si, 0),
  };
  // The calls have already run while the array was built; the loop only compares, and the index
  // names the call that differs.
  for (std::size_t i = 0; i < std::size(results); ++i) {
    EXPECT_EQ(results[i], ERR_WRONG_INSTR_BOARD) << "call " << i;
  }
  // A null record gives the same error as a wrong board, so it must be tested before instrBdType
  // is read.
  EXPECT_EQ(can_ramp_start(nullptr), ERR_WRONG_INSTR_BOARD);
  EXPECT_EQ(transfers(), Transfers{});
}

// ---- Firmware -----------------------------------------------------------------------------------

TEST_F(RampNodes, FirmwareChoosesTheObjects) {
  // The version rules differ by object. PI status moves to 0x2040 only if major and minor are each
  // above 5: 6.6 qualifies, 5.9 fails on the major and 7.0 on the minor. The align diode compares
  // versions in the usual order, so 11.0 counts as later than 10.9 despite its minor of 0. An
  // empty list means the call succeeds without touching the bus.
  const struct {
    const char* what;
    int major, minor;
    int pi;
    err_code_t (*call)(sys_info_t*);
    Transfers sent;
  } cases[] = {
      {"PI status",
       5,
       9,
       1,
       [](sys_info_t* s) {
         std::uint8_t o;
         return can_read_pi_ramp_status(s, &o);
       },
       {"R 127 2041/11 2"}},
      {"PI status",
       6,
       6,
       1,
       [](sys_info_t* s) {
         std::uint8_t o;
         return can_read_pi_ramp_status(s, &o);
       },
       {"R 127 2040/0 2"}},
      {"PI status",
       7,
       0,
       2,  // each part on its own: 7.0 is not after 5.5
       [](sys_info_t* s) {
         std::uint8_t o;
         return can_read_pi_ramp_status(s, &o);
       },
       {"R 127 2041/11 2"}},
      {"trigger select",
       1,
       11,
       0,
       [](sys_info_t* s) { return can_write_fg_trigger(s, 0x0201); },
       {"W 127 2010/5 1"}},
      {"trigger select",
       1,
       12,
       0,
       [](sys_info_t* s) { return can_write_fg_trigger(s, 0x0201); },
       {"W 127 2010/5 2"}},
      {"align diode",
       0,
       5,
       0,
       [](sys_info_t* s) { return can_set_align_illumination_diode(s, 1); },
       {}},
      {"align diode",
       10,
       8,
       0,
       [](sys_info_t* s) { return can_set_align_illumination_diode(s, 1); },
       {"R 127 6200/1 1", "W 127 6200/1 1"}},
      {"align diode",
       10,
       9,
       0,
       [](sys_info_t* s) { return can_set_align_illumination_diode(s, 1); },
       {"W 127 6240/1 1", "W 127 6220/1 1"}},
      {"align diode",
       11,
       0,
       0,
       [](sys_info_t* s) { return can_set_align_illumination_diode(s, 0); },
       {"W 127 6240/1 1", "W 127 6220/1 1"}},
      {"PI flag", 1, 11, 1, [](sys_info_t* s) { return can_bridge_set_pi_config_flag(s); }, {}},
      {"PI flag",
       1,
       12,
       1,
       [](sys_info_t* s) { return can_bridge_set_pi_config_flag(s); },
       {"R 127 2010/2 2", "W 127 2010/2 2"}},
      {"PI flag", 1, 12, 0, [](sys_info_t* s) { return can_bridge_set_pi_config_flag(s); }, {}},
  };
  MsgCapture msgs;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(c.major) + "." +
                 std::to_string(c.minor));
    // bridge() does not clear the PIFOC pointer when a row has no scanner, so the scanner of an
    // earlier row would otherwise still be seen.
    si->pifoc = nullptr;
    bridge(c.major, c.minor, c.pi);
    sim_can::clear_logs();
    EXPECT_EQ(c.call(si), NO_ERROR);
    EXPECT_EQ(transfers(), c.sent);
  }
  EXPECT_EQ(msgs.text(), "");
}

// The transfer list shows only that one byte or two were sent. This checks which: 0x0201 arrives
// as 0x01 on 1.11 and whole on 1.12.
TEST_F(RampNodes, TriggerSelectSendsItsLowByteToOldFirmware) {
  bridge(1, 11);
  ASSERT_EQ(can_write_fg_trigger(si, 0x0201), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(127, 0x2010, 5), 0x01);
  bridge(1, 12);
  ASSERT_EQ(can_write_fg_trigger(si, 0x0201), NO_ERROR);
  EXPECT_EQ(sim_can::value_u16(127, 0x2010, 5), 0x0201);
}

TEST_F(RampNodes, AlignDiodeIsActiveLowOnOldFirmwareAndItsOwnObjectLater) {
  bridge(10, 8);
  // The upper bits stand for other outputs that share the byte. Switching the diode reads the
  // byte, changes bit 0 only and writes it back: off makes 0xF0 into 0xF1, on brings back 0xF0.
  sim_can::set_value(127, 0x6200, 1, {0xF0});
  ASSERT_EQ(can_set_align_illumination_diode(si, 0), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(127, 0x6200, 1), 0xF1);
  ASSERT_EQ(can_set_align_illumination_diode(si, 1), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(127, 0x6200, 1), 0xF0);
  // The read carries its own caller name when it fails.
  MsgCapture msgs;
  // The false restricts the abort to reads, so it strikes the first half of the read-modify-write
  // and the byte is not written back.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, 0x6200, false));
  EXPECT_EQ(can_set_align_illumination_diode(si, 1), ERR_CAN_SDO_BRIDGE_ERROR);
  EXPECT_EQ(msgs.take(),
            "can_sdo_read2 called by can_bridge_read_digitalout: err=ERR_CAN_SDO_BRIDGE_ERROR, "
            "result=0, abortcode=08000000\n");

  bridge(10, 9);
  ASSERT_EQ(can_set_align_illumination_diode(si, 1), NO_ERROR);
  // On this firmware the diode has its own object where 1 means on, the reverse of the shared byte
  // above.
  EXPECT_EQ(sim_can::value_u8(127, 0x6220, 1), 1);
  ASSERT_EQ(can_set_align_illumination_diode(si, 0), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(127, 0x6220, 1), 0);

  // No CAN record: the firmware is not known, nothing is switched.
  can_info_free(si);
  sim_can::clear_logs();
  // The call still returns NO_ERROR, so a caller cannot tell from the result that the diode was
  // left alone.
  EXPECT_EQ(can_set_align_illumination_diode(si, 1), NO_ERROR);
  EXPECT_EQ(transfers(), Transfers{});
}

// ---- Objects and their errors -------------------------------------------------------------------

TEST_F(RampNodes, BridgeObjectsAnswerTheirOwnErrors) {
  // The error belongs to the object together with its sub-index, not to the index alone: 0x2010
  // gives the bridge error for the status in sub 1 and the ramp error for the configuration in sub
  // 2.
  const struct {
    std::uint16_t index;
    err_code_t (*call)(sys_info_t*);
    err_code_t err;
  } cases[] = {
      {0x2010,
       [](sys_info_t* s) {
         std::uint8_t o;
         return can_read_bridge_status(s, &o);
       },
       ERR_CAN_SDO_BRIDGE_ERROR},
      {0x6200, [](sys_info_t* s) { return can_bridge_write_digitalout(s, 3); },
       ERR_CAN_SDO_BRIDGE_ERROR},
      {0x6240, [](sys_info_t* s) { return can_set_align_illumination_diode(s, 1); },
       ERR_CAN_SDO_BRIDGE_ERROR},
      {0x2010,
       [](sys_info_t* s) {
         std::uint16_t o;
         return can_bridge_read_config(s, &o);
       },
       ERR_CAN_SDO_RAMP_ERROR},
      {0x2000, [](sys_info_t* s) { return can_ramp_start(s); }, ERR_CAN_SDO_RAMP_ERROR},
      {0x2030, [](sys_info_t* s) { return can_write_syncgen(s, 30); }, ERR_CAN_SDO_RAMP_ERROR},
      {0x2009, [](sys_info_t* s) { return can_write_pifoc_offset(s, 5, 0); },
       ERR_CAN_SDO_RAMP_ERROR},
  };
  // Takes up the texts that the aborted transfers print. They are not compared here, only the
  // error codes are.
  MsgCapture msgs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Arms one abort for the object this row is expected to use. If the accessor went to another
    // index, the abort would not fire and the call would succeed, so the row also pins the index.
    sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, c.index));
    EXPECT_EQ(c.call(si), c.err);
  }
}

TEST_F(RampNodes, BridgeStatusConfigurationAndDigitalOutputs) {
  std::uint8_t status = 0;
  ASSERT_EQ(can_read_bridge_status(si, &status), NO_ERROR);
  EXPECT_EQ(status, 0x08);
  sim_can::bridge_set_status(0x04);
  ASSERT_EQ(can_read_bridge_status(si, &status), NO_ERROR);
  EXPECT_EQ(status, 0x04);
  ASSERT_EQ(can_bridge_write_config(si, CAN_CONFIG_INSTR_ON | CAN_CONFIG_PI_TRIGGER), NO_ERROR);
  std::uint16_t word = 0;
  ASSERT_EQ(can_bridge_read_config(si, &word), NO_ERROR);
  // The two flags must combine to 0x900 and come back unchanged as a 16-bit word.
  EXPECT_EQ(word, 0x900);
  ASSERT_EQ(can_bridge_write_digitalout(si, 0x5A), NO_ERROR);
  EXPECT_EQ(sim_can::value_u8(127, 0x6200, 1), 0x5A);
  ASSERT_EQ(can_write_syncgen(si, 29.97), NO_ERROR);
  EXPECT_EQ(sim_can::value_f32(127, 0x2030, 0), 29.97f);
  EXPECT_EQ(transfers(), (Transfers{"R 127 2010/1 1", "R 127 2010/1 1", "W 127 2010/2 2",
                                    "R 127 2010/2 2", "W 127 6200/1 1", "W 127 2030/0 4"}));
}

TEST_F(RampNodes, PztNodeIsChosenByRampMuxAndItsAbsenceIsSaidOnTheCallback) {
  std::uint8_t out = 0;
  MsgCapture msgs;
  // No PZT node has been announced yet, so both valid mux values fail on availability, with a text
  // naming the missing node. A mux of 2 names no node at all and is an invalid parameter instead.
  si->rampMux = 0;
  EXPECT_EQ(can_pztramp_start(si), ERR_CAN_NODE_NOT_AVAIL);
  EXPECT_EQ(msgs.take(), "The triple PZT node is not available\n");
  si->rampMux = 1;
  EXPECT_EQ(can_read_pztramp_status(si, &out), ERR_CAN_NODE_NOT_AVAIL);
  EXPECT_EQ(msgs.take(), "The large aperture PZT power node is not available\n");
  si->rampMux = 2;
  EXPECT_EQ(can_write_pztramp_select(si, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(msgs.take(), "Invalid parameter si->rampMux=2\n");
  EXPECT_EQ(transfers(), Transfers{});

  // After these two calls both nodes are present, so from here on rampMux alone decides which one
  // is addressed.
  pzt_system(SYS_LORRCAN, 0);
  pzt_system(SYS_LORRCAN, 1);
  const struct {
    int mux;
    std::uint8_t node;
    err_code_t err;
  } nodes[] = {{0, 62, ERR_CAN_SDO_PZT_ERROR}, {1, 52, ERR_CAN_SDO_LAP_ERROR}};
  for (const auto& n : nodes) {
    si->rampMux = n.mux;
    // The fault value is read as a four-byte object and handed back in a single byte, 0x24 here.
    sim_can::pzt_set_faults(n.node, 0x24);
    sim_can::clear_logs();
    ASSERT_EQ(can_read_pztramp_errchk(si, &out), NO_ERROR);
    EXPECT_EQ(out, 0x24);
    EXPECT_EQ(transfers(), Transfers{"R " + std::to_string(n.node) + " 1002/0 4"});
    // The filter has no index, so the next transfer to this node fails whatever it is. The same
    // accessor must then return the error that belongs to the selected node.
    sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(n.node));
    EXPECT_EQ(can_read_pztramp_errchk(si, &out), n.err);
    // Drops the text of the deliberate abort.
    msgs.clear();
  }
}

// ---- PI digital scanner -------------------------------------------------------------------------

TEST_F(RampNodes, PiScannerTakesOverStartStatusSelectAndValid) {
  bridge(7, 6, 2);
  // The scanner reports busy for one status read after a start, which is what gives 3 first and 0
  // afterwards.
  sim_can::ramp_script_busy(127, 1);
  std::uint8_t out = 9;
  // 100 would be refused as a bridge slot, where 4 is already too high. It passes because, with a
  // scanner, the select goes to the scanner's own ramp number.
  ASSERT_EQ(can_write_ramp_select(si, 100), NO_ERROR);
  ASSERT_EQ(can_read_ramp_valid(si, 100, &out), NO_ERROR);
  // The starting value of 9 proves that the call wrote the 1. The transfer list below has no entry
  // for it: with a scanner the answer is given without asking the node.
  EXPECT_EQ(out, 1);
  ASSERT_EQ(can_ramp_start(si), NO_ERROR);
  ASSERT_EQ(can_read_ramp_status(si, &out), NO_ERROR);
  EXPECT_EQ(out, 3);
  ASSERT_EQ(can_read_ramp_status(si, &out), NO_ERROR);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(transfers(),
            (Transfers{"W 127 2041/1 1", "W 127 2041/6 1", "R 127 2040/0 2", "R 127 2040/0 2"}));
  EXPECT_EQ(can_pi_max_ramps(si), 100);
  EXPECT_EQ(can_write_pi_ramp_select(si, 101), ERR_PARAM_OUT_OF_RANGE);
  // Scanner ramps count from 1, so 0 is out of range here although it is a valid bridge slot.
  EXPECT_EQ(can_write_pi_ramp_select(si, 0), ERR_PARAM_OUT_OF_RANGE);

  pifoc.scannerType = 1;
  bridge(7, 6, 1);
  // The limit depends on the scanner type: 15 ramps for type 1 and 100 for type 2.
  EXPECT_EQ(can_pi_max_ramps(si), 15);
  EXPECT_EQ(can_write_pi_ramp_select(si, 16), ERR_PARAM_OUT_OF_RANGE);
  EXPECT_EQ(can_write_pi_ramp_select(si, 15), NO_ERROR);

  // Amplitude and velocity are read for the selected ramp. Ramp 15 was selected just above, so its
  // values are the ones to come back, including the negative velocity.
  sim_can::pi_set_ramp(15, 12.5f, -4000.0f);
  float f = 0;
  ASSERT_EQ(can_read_pi_ramp_amplitude(si, &f), NO_ERROR);
  EXPECT_EQ(f, 12.5f);
  ASSERT_EQ(can_read_pi_ramp_velocity(si, &f), NO_ERROR);
  EXPECT_EQ(f, -4000.0f);
}

TEST_F(RampNodes, PiAccessorsNeedAScanner) {
  // The scanner type is still zero, so a PIFOC record by itself is not enough. The ramp limit then
  // comes out as 0, not as an error code.
  si->pifoc = &pifoc;  // a PIFOC record without a scanner
  std::uint8_t b = 0;
  float f = 0;
  int n = 0;
  EXPECT_EQ(can_pi_ramp_start(si), ERR_INVALID_PARAM);
  EXPECT_EQ(can_write_pi_ramp_select(si, 1), ERR_INVALID_PARAM);
  EXPECT_EQ(can_read_pi_ramp_status(si, &b), ERR_INVALID_PARAM);
  EXPECT_EQ(can_read_pi_ramp_amplitude(si, &f), ERR_INVALID_PARAM);
  EXPECT_EQ(can_read_pi_ramp_velocity(si, &f), ERR_INVALID_PARAM);
  EXPECT_EQ(can_pi_load_ddl_tables(si, &n), ERR_INVALID_PARAM);
  EXPECT_EQ(can_pi_max_ramps(si), 0);
  // The DDL tables are the PI 751's.
  bridge(7, 6, 2);
  // Scanner type 2 passes the scanner check but is refused for the tables, still before a
  // transfer.
  EXPECT_EQ(can_pi_load_ddl_tables(si, &n), ERR_INVALID_PARAM);
  EXPECT_EQ(transfers(), Transfers{});
  // With a scanner the PIFOC offset is the scanner's: nothing is written.
  EXPECT_EQ(can_write_pifoc_offset(si, 0x8000, 0), NO_ERROR);
  EXPECT_EQ(transfers(), Transfers{});
}

// The captureless lambda used as yield hook can only reach a variable with static storage. The
// test sets it to zero before use.
int g_yields = 0;

TEST_F(RampNodes, DdlLoadWaitsTwoSecondsAndYieldsBeforeReadingTheCount) {
  bridge(7, 6, 1);
  sim_can::pi_set_ddl_tables(12);
  // The hooks are global, so they are saved and then put back right after the call. The checks up
  // to that point are EXPECTs, which do not leave the test early and skip the restore.
  const u_host_hooks_t saved = u_host_hooks;
  g_yields = 0;
  u_host_hooks.yield = [] { ++g_yields; };
  const std::int64_t t0 = plat_monotonic_ns();
  int count = -1;
  MsgCapture msgs;
  EXPECT_EQ(can_pi_load_ddl_tables(si, &count), NO_ERROR);
  const std::int64_t waited = plat_monotonic_ns() - t0;
  u_host_hooks = saved;
  EXPECT_EQ(count, 12);
  // Equality to the nanosecond works because virtual time advances only by the sleep itself.
  EXPECT_EQ(waited, 2'000'000'000);
  EXPECT_EQ(g_yields, 1);
  EXPECT_EQ(sim_can::pi_ddl_loads(), 1);
  EXPECT_EQ(transfers(), (Transfers{"W 127 2041/19 1", "R 127 2041/20 2"}));
  // The load is triggered by writing a single zero byte to sub 19; the count is then read from sub
  // 20.
  EXPECT_EQ(sim_can::sdo_log()[0].bytes, std::vector<std::uint8_t>{0});
  // A failed count read names its own caller.
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, 0x2041, false));
  // The armed abort applies to reads only, so the load command still goes out and it is the count
  // read that fails.
  EXPECT_EQ(can_pi_load_ddl_tables(si, &count), ERR_CAN_SDO_RAMP_ERROR);
  EXPECT_EQ(msgs.text(),
            "can_sdo_read2 called by can_read_pi_serial_integer: err=ERR_CAN_SDO_RAMP_ERROR, "
            "result=0, abortcode=08000000\n");
}

// ---- Starting a data set ------------------------------------------------------------------------

TEST_F(RampNodes, StartOnTheBridgeSelectsChecksValidAndStatusThenStarts) {
  rr_ramp_info_t& ds = add_set("bridge.b1", 2);
  // Loading the samples is what makes the slot valid. Without it the start would stop at the valid
  // check.
  ASSERT_EQ(can_write_ramp_data(si, 2, full.data(), CAN_RAMP_SAMPLES), NO_ERROR);
  // Keeps the ramp busy for three status reads after the start, so the second start below finds it
  // running.
  sim_can::ramp_script_busy(127, 3);
  sim_can::clear_logs();
  MsgCapture msgs;
  ASSERT_EQ(can_start_ramp(si, 0), NO_ERROR);
  // Slot 2 is object 0x2005, and sub 1 is its valid flag. The start command comes last, after the
  // valid flag and the idle status have been read, so a failed check cannot set the ramp off.
  EXPECT_EQ(transfers(),
            (Transfers{"W 127 2001/0 1", "R 127 2005/1 1", "R 127 2000/0 1", "W 127 2000/0 1"}));
  EXPECT_EQ(sim_can::value_u8(127, 0x2001, 0), 2);
  EXPECT_EQ(sim_can::ramp_starts(127), 1);
  // The virtual clock has not moved since the start, so the recorded time can be compared exactly.
  EXPECT_EQ(ds.lastStart, u_time_now(nullptr));
  EXPECT_NE(ds.lastStart, 0);
  EXPECT_EQ(msgs.text(), "");

  // Still running: refused with the status, and the start time stays.
  ds.lastStart = 0;
  sim_can::clear_logs();
  // Select and valid check are repeated even for a busy ramp; the refusal comes only at the status
  // read. What must be missing from the transfers is the final write.
  EXPECT_EQ(can_start_ramp(si, 0), ERR_RAMP_BUSY);
  EXPECT_EQ(msgs.take(), "can_start_ramp/pztramp: cannot start ramp, status = 1\n");
  EXPECT_EQ(transfers(), (Transfers{"W 127 2001/0 1", "R 127 2005/1 1", "R 127 2000/0 1"}));
  EXPECT_EQ(ds.lastStart, 0);
  EXPECT_EQ(sim_can::ramp_starts(127), 1);
}

TEST_F(RampNodes, StartOfASlotWithoutSamplesIsAnInvalidIndex) {
  add_set("empty.b1", 1);
  MsgCapture msgs;
  EXPECT_EQ(can_start_ramp(si, 0), ERR_INVALID_RAMP_INDEX);
  // The sequence ends at the valid flag of slot 1, so the status is not read and no start is
  // written.
  EXPECT_EQ(transfers(), (Transfers{"W 127 2001/0 1", "R 127 2004/1 1"}));
  EXPECT_EQ(sim_can::ramp_starts(127), 0);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(RampNodes, StartRefusalsComeInTheirOrder) {
  MsgCapture msgs;
  si->instrBdType = BD_LORR;
  EXPECT_EQ(can_start_ramp(si, 0), ERR_WRONG_INSTR_BOARD);
  si->instrBdType = BD_CAN;
  // With no data sets this gives the missing-ramps error, and after one is added the same call
  // gives the system type error. The data sets are therefore checked before the kind of system.
  si->sysType = SYS_PRELL_CAN;  // wave-monitor ramps: neither bridge nor PZT node
  EXPECT_EQ(can_start_ramp(si, 0), ERR_NO_RAMP_INFO);
  add_set("a.b1", 0);
  EXPECT_EQ(can_start_ramp(si, 0), ERR_INTERNAL_QS);
  si->sysType = SYS_HX3100;
  // One set exists, so index 0 is the only valid one; 1 is the first past the end.
  EXPECT_EQ(can_start_ramp(si, 1), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(can_start_ramp(si, -1), ERR_INVALID_RAMP_INDEX);
  EXPECT_EQ(transfers(), Transfers{});
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(RampNodes, StartOnThePztNodeOfRampMux) {
  for (int mux : {0, 1}) {
    SCOPED_TRACE(mux);
    pzt_system(SYS_LORRCAN, mux);
    const std::string node = mux == 0 ? "62" : "52";
    // Clearing keeps the reserved capacity, and the set added next is index 0 again, which is what
    // can_start_ramp() is given below.
    sets.clear();
    rr_ramp_info_t& ds = add_set("pzt.p1", 3);
    ASSERT_EQ(can_write_pztramp_data(si, 3, full.data(), 512), NO_ERROR);
    sim_can::clear_logs();
    ASSERT_EQ(can_start_ramp(si, 0), NO_ERROR);
    // The same four steps as on the bridge, with the same object numbers, but addressed to the
    // node that the mux selects. The 512 samples loaded are enough to make slot 3 valid.
    EXPECT_EQ(transfers(), (Transfers{"W " + node + " 2001/0 1", "R " + node + " 2006/1 1",
                                      "R " + node + " 2000/0 1", "W " + node + " 2000/0 1"}));
    EXPECT_NE(ds.lastStart, 0);
  }
}

// Starts from a type 1 scanner and one data set whose header says what scanner ramp 7 should look
// like: amplitude 50 and velocity 4. Tests then set the simulated ramp to agree or disagree with
// it.
class PiStart : public RampNodes {
 protected:
  void SetUp() override {
    RampNodes::SetUp();
    bridge(7, 6, 1);  // after 6.2 (and 5.5)
    rr_ramp_info_t& ds = add_set("pi.ramp7", 7);
    ds.hdr.rampID = 7;
    ds.hdr.scanLen = 50;
    ds.hdr.rampSlope = 80;
    ds.hdr.cameraRate = 50;  // 80 x 50 / 1000 = 4
    ds.hdr.scanRising = 1;
  }
  rr_ramp_info_t& ds() { return sets[0]; }
};

TEST_F(PiStart, FirstStartChecksTheScannerRampThenStartsIt) {
  // Neither value is exact: 50.5 against 50 and 4.9 against 4 must both still count as a match.
  sim_can::pi_set_ramp(7, 50.5f, 4.9f);
  MsgCapture msgs;
  ASSERT_EQ(can_start_ramp(si, 0), NO_ERROR);
  // The ramp is selected twice, then amplitude (sub 2) and velocity (sub 3) are read for the
  // check. Status and start follow only once both agree.
  EXPECT_EQ(transfers(), (Transfers{"W 127 2041/1 1", "W 127 2041/1 1", "R 127 2041/2 4",
                                    "R 127 2041/3 4", "R 127 2040/0 2", "W 127 2041/6 1"}));
  EXPECT_EQ(msgs.text(), "");
  // Started once: no check the next time.
  sim_can::clear_logs();
  ASSERT_EQ(can_start_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(transfers(), (Transfers{"W 127 2041/1 1", "R 127 2040/0 2", "W 127 2041/6 1"}));
}

TEST_F(PiStart, MismatchSetsTheConfigurationFlagAndIsReturned) {
  // One value is off in each row. A deviation of 1.5 is refused in either direction for the
  // amplitude, and upwards for the velocity. In the last row the size is right but the scan is
  // falling, so -4 is expected and 4 is wrong.
  const struct {
    float amplitude, velocity;
    bool rising;
    const char* text;
  } cases[] = {
      {51.5f, 4, true, "PI ramp pi.ramp7 amplitude = 51.5, expected 50 um\n"},
      {48.5f, 4, true, "PI ramp pi.ramp7 amplitude = 48.5, expected 50 um\n"},
      {50, 5.5f, true, "PI ramp pi.ramp7 velocity = 5.5, expected 4 nm/s\n"},
      {50, 4, false, "PI ramp pi.ramp7 velocity = 4, expected -4 nm/s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim_can::pi_set_ramp(7, c.amplitude, c.velocity);
    ds().hdr.scanRising = c.rising ? 1 : 0;
    // The bytes are low byte first, so the configuration word starts as 0x0100. The mismatch has
    // to add its flag and keep what was set, giving 0x2100.
    sim_can::set_value(127, 0x2010, 2, {0x00, 0x01});
    sim_can::clear_logs();
    MsgCapture msgs;
    EXPECT_EQ(can_start_ramp(si, 0), ERR_MISMATCHED_PI_DIG_RAMP_PARAMS);
    EXPECT_EQ(msgs.text(), c.text);
    EXPECT_EQ(transfers(), (Transfers{"W 127 2041/1 1", "W 127 2041/1 1", "R 127 2041/2 4",
                                      "R 127 2041/3 4", "R 127 2010/2 2", "W 127 2010/2 2"}));
    EXPECT_EQ(sim_can::value_u16(127, 0x2010, 2), 0x2100);
    // The refused start leaves no start time, and the check runs again in the following rows.
    EXPECT_EQ(ds().lastStart, 0);
  }
  // A falling scan's velocity is negative.
  sim_can::pi_set_ramp(7, 50, -4);
  // Relies on the last row having left scanRising at 0, which makes the expected velocity -4.
  EXPECT_EQ(can_start_ramp(si, 0), NO_ERROR);
}

// Major and minor are compared separately here too: 6.6 fails because 6 is not above 6, although
// its minor is above 2. The same version does use the newer status object, whose limit is 5.5.
TEST_F(PiStart, OnFirmwareNotAfter62TheRampIsNotChecked) {
  bridge(6, 6, 1);
  sim_can::pi_set_ramp(7, 0, 0);  // would not match
  MsgCapture msgs;
  ASSERT_EQ(can_start_ramp(si, 0), NO_ERROR);
  EXPECT_EQ(transfers(), (Transfers{"W 127 2041/1 1", "R 127 2040/0 2", "W 127 2041/6 1"}));
}

// ---- PIFOC offset and the idle wait -------------------------------------------------------------

rr_ramp_info_t set_of(char polar, int offset) {
  // Builds a set with just polarity and offset. It is given no slot, as the offset search needs
  // only the header.
  rr_ramp_info_t ds{};
  ds.hdr.polar = polar;
  ds.hdr.offset = offset;
  ds.slot = RR_SLOT_NONE;
  return ds;
}

// The scan takes the first bipolar set and then the first unipolar set behind it. In the list of
// five that is 0x7000 at index 1 and 0x6000 at index 3; the unipolar 100 at index 0 is passed over
// because it comes before the bipolar one.
TEST_F(RampNodes, PifocOffsetComesFromTheFirstBipolarSetAndTheUnipolarOneAfterIt) {
  si->pifoc = &pifoc;
  pifoc.bLevel = 11;
  pifoc.uLevel = 12;
  sets = {set_of('u', 100), set_of('u', 200)};
  si->ramps = sets.data();
  si->nRamps = 2;
  MsgCapture msgs;
  EXPECT_EQ(can_set_pifoc_offset_from_ramps(si), ERR_NO_RAMP_INFO);
  // The old levels 11 and 12 are cleared even though the call fails, so stale levels do not
  // survive a list without a bipolar set.
  EXPECT_EQ(pifoc.bLevel, 0);
  EXPECT_EQ(pifoc.uLevel, 0);
  EXPECT_EQ(transfers(), Transfers{});

  sets = {set_of('u', 100), set_of('b', 0x7000), set_of('b', 0x7100), set_of('u', 0x6000),
          set_of('u', 0x6100)};
  si->ramps = sets.data();
  si->nRamps = 5;
  // Two status reads report a running ramp and the third reports idle, hence the three reads after
  // the write in the transfers below.
  sim_can::ramp_set_running(127, 2);
  const double written_at = u_seconds_now();  // the clock stands still until the wait sleeps
  ASSERT_EQ(can_set_pifoc_offset_from_ramps(si), NO_ERROR);
  EXPECT_EQ(pifoc.bLevel, 0x7000);
  EXPECT_EQ(pifoc.uLevel, 0x6000);
  EXPECT_EQ(pifoc.levelKind, 1);
  // The bipolar level is the one written to the bridge and recorded as current; the unipolar one
  // is only stored.
  EXPECT_EQ(pifoc.curLevel, 0x7000);
  EXPECT_EQ(pifoc.state, 1);
  // The time is that of the write and not of the end of the wait, which has slept in between.
  EXPECT_EQ(pifoc.lastLevelTime, written_at);
  EXPECT_EQ(sim_can::value_u16(127, 0x2009, 1), 0x7000);
  EXPECT_EQ(transfers(),
            (Transfers{"W 127 2009/1 2", "R 127 2000/0 1", "R 127 2000/0 1", "R 127 2000/0 1"}));
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(RampNodes, PifocOffsetRefusals) {
  MsgCapture msgs;
  // The refusals are met one by one: system type first, then the PIFOC record, then the data sets.
  // Each step below removes one cause and uncovers the next.
  si->sysType = SYS_LORRCAN;  // no PIFOC
  EXPECT_EQ(can_set_pifoc_offset_from_ramps(si), ERR_WRONG_SYSTEM_TYPE);
  EXPECT_EQ(can_wait_ramp_idle(si), ERR_WRONG_SYSTEM_TYPE);
  si->sysType = SYS_HX3100;
  EXPECT_EQ(can_set_pifoc_offset_from_ramps(si), ERR_INVALID_PARAM);  // no PIFOC record
  si->pifoc = &pifoc;
  EXPECT_EQ(can_set_pifoc_offset_from_ramps(si), ERR_NO_RAMP_INFO);  // no data sets
  EXPECT_EQ(transfers(), Transfers{});
}

TEST_F(RampNodes, IdleWaitGivesUpAfterTwentyReadsInTwoSeconds) {
  // With -1 the simulated ramp does not become idle, so only the wait's own limit can end it.
  sim_can::ramp_set_running(127, -1);
  const std::int64_t t0 = plat_monotonic_ns();
  EXPECT_EQ(can_wait_ramp_idle(si), ERR_RAMP_WAIT_TIMEOUT);
  EXPECT_EQ(plat_monotonic_ns() - t0, 2'000'000'000);
  // Twenty reads in two seconds come to one read per 100 ms.
  EXPECT_EQ(sim_can::ramp_status_reads(127), 20);

  // The offset write does not pass the wait's result on.
  si->pifoc = &pifoc;
  const double written_at = u_seconds_now();
  EXPECT_EQ(can_write_pifoc_offset(si, 0x8000, 1), NO_ERROR);
  // The counter is cumulative: 20 reads from the direct wait and another 20 from the wait inside
  // the offset write, which the last argument of 1 asks for.
  EXPECT_EQ(sim_can::ramp_status_reads(127), 40);
  EXPECT_EQ(pifoc.lastLevelTime, written_at);

  // A read error ends the wait at once.
  MsgCapture msgs;
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, 0x2000));
  EXPECT_EQ(can_wait_ramp_idle(si), ERR_CAN_SDO_RAMP_ERROR);
}

// A nonzero result tells the wait that the host wants to stop.
int abort_always(void*) { return 1; }

TEST_F(RampNodes, IdleWaitAsksTheHostBeforeEachRead) {
  sim_can::ramp_set_running(127, -1);
  const u_host_hooks_t saved = u_host_hooks;
  u_host_hooks.abort_check = abort_always;
  EXPECT_EQ(can_wait_ramp_idle(si), ERR_TALLSHIP_ABORTED);
  u_host_hooks = saved;
  // No read at all has happened, so the host is asked even before the first one.
  EXPECT_EQ(sim_can::ramp_status_reads(127), 0);
}

TEST_F(RampNodes, FailedOffsetWriteLeavesTheTimeAlone) {
  si->pifoc = &pifoc;
  // A recognisable old value, which shows that the failed write did not stamp a new time.
  pifoc.lastLevelTime = 5;
  MsgCapture msgs;
  sim_can::abort_next_sdo(sim_can::ABORT_GENERAL, 1, sim_can::transfers_of(127, 0x2009));
  EXPECT_EQ(can_write_pifoc_offset(si, 0x8000, 1), ERR_CAN_SDO_RAMP_ERROR);
  EXPECT_EQ(pifoc.lastLevelTime, 5);
  // A failed write ends the call: no status read follows, although the wait was asked for.
  EXPECT_EQ(transfers(), Transfers{"W 127 2009/1 2"});
}

// ---- Object tables ------------------------------------------------------------------------------

TEST(RampObjectTables, HoldTheObjectsTheAccessorsUse) {
  // Looks an entry up by index and sub-index together, since several objects share an index. A
  // null result means the table lacks it.
  auto find = [](const can_ramp_object_t* t, int n, std::uint16_t index, std::uint8_t sub) {
    for (int i = 0; i < n; ++i) {
      if (t[i].index == index && t[i].sub == sub) return &t[i];
    }
    // The cast gives this return the same type as the one in the loop; a bare nullptr would make
    // the lambda's return type ambiguous.
    return static_cast<const can_ramp_object_t*>(nullptr);
  };
  const auto* samples = find(can_bridge_objects, can_bridge_object_count, 0x2003, 5);
  ASSERT_NE(samples, nullptr);
  // The size is in bytes: 16384 samples of two bytes each.
  EXPECT_EQ(samples->size, 32768);
  const auto* status = find(can_bridge_objects, can_bridge_object_count, 0x2010, 1);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->err, ERR_CAN_SDO_BRIDGE_ERROR);
  EXPECT_NE(find(can_pztramp_objects, can_pztramp_object_count, 0x1002, 0), nullptr);
}

}  // namespace
