// What an SDO transfer answers comes from the bridge library and the nodes behind it: the input
// scripts the simulated bridge (the object's bytes, size, type and access, an abort, a library
// result, no connection) and one of the library's object readers or the transfer wrappers
// takes what comes back. Whatever the bridge answers, the code must follow from the outcome,
// each failure is reported once with its code (and abort code), and an output is written only
// from a completed read.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "sim/canbridge/sim_canbridge.h"
#include "tests/support/msg_capture.h"

namespace {

enum class op { product_id, version, rs_position, av_mode, read, write, count };

struct target_t {
  std::uint8_t node;
  std::uint16_t index;
  std::uint8_t sub;
  err_code_t abort_code;  // what the caller answers for an aborted transfer
  bool write;
};

// Scripts the one object the transfer reaches, as the input says.
void script_object(FuzzedDataProvider& in, const target_t& t) {
  if (!in.ConsumeBool()) return;  // the node has no such object
  sim_can::object_t o;
  o.index = t.index;
  o.sub = t.sub;
  o.type = static_cast<sim_can::obj_type>(in.ConsumeIntegralInRange(0, 7));
  o.acc = static_cast<sim_can::access>(in.ConsumeIntegralInRange(0, 2));
  o.min_size = in.ConsumeIntegralInRange(0, 16);
  o.max_size = in.ConsumeIntegralInRange(0, 16);
  // Any number of bytes, whatever the type says: a node's value is what it is.
  o.value = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 16));
  sim_can::define_object(t.node, o);
}

void script_faults(FuzzedDataProvider& in, const target_t& t) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 1:
      sim_can::abort_next_sdo(in.ConsumeIntegral<std::uint32_t>());
      break;
    case 2:
      // Any answer at all, the library's own codes among them (1 with no status filled in).
      sim_can::fail_next(t.write ? sim_can::call::sdo_write : sim_can::call::sdo_read,
                         in.ConsumeIntegralInRange(-8, 8));
      break;
    case 3:
      sim_can::fail_next(t.write ? sim_can::call::sdo_write : sim_can::call::sdo_read,
                         in.ConsumeIntegral<int>());
      break;
    default:
      break;
  }
}

std::uint32_t le32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
  return v;
}

// The code and the message must follow from what the bridge answered.
void check_outcome(err_code_t err, const target_t& t, const std::string& messages) {
  const std::vector<sim_can::sdo_entry> log = sim_can::sdo_log();
  if (log.size() != 1) std::abort();
  const sim_can::sdo_entry& e = log.back();
  err_code_t want = NO_ERROR;
  if (e.result != CAN_RESULT_OK) {
    want = can_err_to_error(e.result);
  } else if (e.sdo_result != CAN_SDO_RESULT_DONE) {
    want = t.abort_code;
  }
  if (err != want) std::abort();
  if (want == NO_ERROR) {
    if (!messages.empty()) std::abort();
    return;
  }
  // One line, naming the wrapper and the code; an aborted transfer also its abort code.
  const std::string wrapper = t.write ? "can_sdo_write2" : "can_sdo_read2";
  if (messages.find(wrapper + " called by ") == std::string::npos ||
      messages.find(std::string("err=") + err_name(want)) == std::string::npos ||
      messages.find('\n') != messages.size() - 1) {
    std::abort();
  }
  if (e.result == CAN_RESULT_OK) {
    char tail[64];
    std::snprintf(tail, sizeof tail, ", abortcode=%08" PRIX32 "\n", e.abort_code);
    if (messages.size() < std::string(tail).size() ||
        messages.compare(messages.size() - std::string(tail).size(), std::string::npos, tail) !=
            0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto what = static_cast<op>(in.ConsumeIntegralInRange(0, static_cast<int>(op::count) - 1));
  target_t t{CAN_NODE_ID_LED, 0x1018, 2, ERR_CAN_ERROR, false};
  switch (what) {
    case op::version:
      t.sub = 3;
      break;
    case op::rs_position:
      t = {CAN_NODE_ID_DD_RS, 0x2047, 0, ERR_CAN_SDO_ROF_ERROR, false};
      break;
    case op::av_mode:
      t = {CAN_NODE_ID_AUX_MOTOR, 0x2047, 0, ERR_CAN_SDO_AUX_MOTOR_ERROR, false};
      break;
    case op::read:
    case op::write:
      t.node = in.ConsumeIntegral<std::uint8_t>();
      t.index = in.ConsumeIntegral<std::uint16_t>();
      t.sub = in.ConsumeIntegral<std::uint8_t>();
      t.abort_code = ERR_CAN_SDO_LED_ERROR;
      t.write = what == op::write;
      break;
    default:
      break;
  }

  sim_can::reset();
  if (in.ConsumeBool()) sim_can::set_connected(sim_can::ip_word({10, 0, 0, 5}));
  sim_can::add_node(t.node);
  script_object(in, t);
  script_faults(in, t);

  static sys_info_t rec;
  rec = {};
  rec.instrBdType = BD_CAN;
  rec.sysType = SYS_JDXCAN;
  rec.nodePresent[CAN_PRESENT_RING_SPOT_DD] = 1;
  rec.nodePresent[CAN_PRESENT_AUX_MOTOR] = 1;

  MsgCapture capture;
  err_code_t err = NO_ERROR;
  switch (what) {
    case op::product_id: {
      constexpr std::uint32_t untouched = 0xA5A5A5A5;
      std::uint32_t id = untouched;
      err = can_read_productID(&rec, t.node, &id);
      check_outcome(err, t, capture.text());
      if (err == NO_ERROR ? id != le32(sim_can::sdo_log().back().bytes) : id != untouched) {
        std::abort();
      }
      break;
    }
    case op::version: {
      int major = -1;
      int minor = -1;
      err = can_read_version(&rec, t.node, &major, &minor);
      check_outcome(err, t, capture.text());
      const std::uint32_t rev = le32(sim_can::sdo_log().back().bytes);
      if (err == NO_ERROR
              ? major != static_cast<int>(rev >> 16) || minor != static_cast<int>(rev & 0xFFFF)
              : major != -1 || minor != -1) {
        std::abort();
      }
      break;
    }
    case op::rs_position:
    case op::av_mode: {
      std::uint8_t out = 7;
      err = what == op::rs_position ? can_get_rs_position(&rec, &out) : can_get_av_mode(&rec, &out);
      check_outcome(err, t, capture.text());
      if (out != 0 && out != 1 && out != 255) std::abort();
      if (err != NO_ERROR && out != 255) std::abort();
      break;
    }
    case op::read:
    case op::write: {
      // The transfer's bytes sit in a block of their own size, so a byte too many is caught.
      const int count = in.ConsumeIntegralInRange(0, 24);
      std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(count);
      bytes.resize(static_cast<std::size_t>(count));
      auto* block = new std::uint8_t[static_cast<std::size_t>(count)];
      std::copy(bytes.begin(), bytes.end(), block);
      err = t.write ? can_sdo_write2(t.node, t.index, t.sub, block, count, in.ConsumeBool(),
                                     t.abort_code, "can_sdo_fuzz")
                    : can_sdo_read2(t.node, t.index, t.sub, block, count, in.ConsumeBool(),
                                    t.abort_code, "can_sdo_fuzz");
      // The write wrapper's messages carry a time stamp ahead of the text.
      std::string messages = capture.text();
      if (t.write && !messages.empty()) {
        const std::size_t stamp = messages.find(' ', messages.find(' ') + 1);
        if (stamp == std::string::npos) std::abort();
        messages.erase(0, stamp + 1);
      }
      check_outcome(err, t, messages);
      if (!t.write && err == NO_ERROR &&
          !std::equal(block, block + count, sim_can::sdo_log().back().bytes.begin())) {
        std::abort();
      }
      delete[] block;
      break;
    }
    default:
      break;
  }
  return 0;
}
