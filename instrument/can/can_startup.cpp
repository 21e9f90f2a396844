// Node discovery and start-up of the CAN instruments.
//
//   1. Finding nodes: find, wait for operational, product identity.
//   2. The LED families: the node table of the hx systems and their two start-ups.
//   3. The ND-wheel family: can_lorr_on and its steps.

#include "instrument/can/can_startup.h"

#include <algorithm>
#include <iterator>

#include "calibration/predicates.h"
#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "instrument/board/light_level.h"
#include "instrument/can/can_bridge.h"
#include "instrument/can/can_events.h"
#include "instrument/can/can_info.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_objects.h"
#include "instrument/can/can_ramp_nodes.h"
#include "instrument/can/enc_zoom.h"

namespace {

// ---- 1. Finding nodes -----------------------------------------------------------------------

constexpr int kStateReads = 10;
// The pause falls between reads and not before the first, so ten reads that all miss span 9 x 200
// = 1800 ms, and a node that is already operational costs no wait.
constexpr int kStatePauseMs = 200;
constexpr int kNdwHomeTimeoutMs = 10000;
constexpr int kDigitalOutSettleMs = 100;
// Shared by both scanner checks, and printed through msg_callback, so it carries no time stamp.
constexpr const char* kScannerFailed =
    "Scanner verification failed. Verify connections and configuration.\n";

const char* yes_no(bool on) { return on ? "Yes" : "No"; }

// N is deduced from the array, so a product code added to a table in the header is accepted
// without a change here.
template <std::size_t N>
bool listed(const std::uint32_t (&codes)[N], std::uint32_t code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// The node answered the enumeration as present.
bool present_in(const std::uint8_t* table, std::uint8_t node) {
  // The table is indexed by bus node number, and an entry that is not exactly CAN_NODE_PRESENT
  // counts as absent. There is no bounds check, so node must be below CAN_NODE_TABLE_SIZE.
  return table[node] == CAN_NODE_PRESENT;
}

}  // namespace

// Asks the library for one node. The call can fail in itself, or succeed and report a status other
// than found; both give false, with a message that tells them apart. name is used for the messages
// alone.
bool find_node(std::uint8_t nodeId, const char* name) {
  std::uint8_t status = 0;
  int result = CAN_FindNode(nodeId, &status);
  // The call's own result is tested first, because status still holds its initial 0 if the call
  // fails before filling it.
  if (result != CAN_RESULT_OK) {
    msg_timestamped("%s: Error finding node %s: CAN_FindNode canErr = %d\n", "find_node", name,
                    result);
    return false;
  }
  if (status != CAN_NODE_FOUND) {
    msg_timestamped("%s: Error finding node %s: CAN_FindNode status = %d\n", "find_node", name,
                    status);
    return false;
  }
  return true;
}

// Polls the node's state until it is operational. Only a wrong state is worth another read: a
// library error ends the wait at once, without using up the remaining reads.
bool wait_for_node_operational(std::uint8_t nodeId, const char* name) {
  const char* n = "wait_for_node_operational";
  std::uint8_t state = 0;
  for (int read = 0; read < kStateReads; ++read) {
    // A node that has just been powered needs a while to leave pre-operational.
    if (read > 0) u_wait_sleep(kStatePauseMs);
    int result = CAN_GetNodeState(nodeId, &state);
    if (result != CAN_RESULT_OK) {
      msg_timestamped("%s: Error waiting for node %s operational: CAN_GetNodeState canErr = %d\n",
                      n, name, result);
      return false;
    }
    if (state == CAN_NODE_OPERATIONAL) return true;
  }
  // Reached after the last read, so the state printed is the one the node was still in when the
  // wait gave up.
  msg_timestamped("%s: Timeout waiting for node %s operational: CAN_GetNodeState status = %d\n", n,
                  name, state);
  return false;
}

// Three gates in order: the node is found, becomes operational, and gives its product identity.
// productId may be null when the caller needs only the yes or no; it is written on success alone,
// so after a failure the caller's variable keeps its value.
bool get_operational_node(sys_info_t* sysInfo, std::uint8_t nodeId, const char* name,
                          std::uint32_t* productId) {
  // The short circuit matters: a node that was not found is not polled, which would cost up to 1.8
  // s. Both helpers have already logged their reason.
  if (!find_node(nodeId, name) || !wait_for_node_operational(nodeId, name)) return false;
  std::uint32_t id = 0;
  err_code_t err = can_read_productID(sysInfo, nodeId, &id);
  if (err != NO_ERROR) {
    msg_timestamped("%s: Error getting node %s product ID: %s\n", "get_operational_node", name,
                    err_name(err));
    return false;
  }
  if (productId != nullptr) *productId = id;
  return true;
}

// ---- 2. The LED families --------------------------------------------------------------------

err_code_t can_init_hx_node_availability(sys_info_t* sysInfo) {
  if (sysInfo == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  std::uint8_t* present = sysInfo->nodePresent;
  // Cleared before the enumeration, so a failed call leaves both nodes marked absent instead of
  // showing what an earlier power-on found.
  present[CAN_PRESENT_BRUSH_MOTOR] = 0;
  present[CAN_PRESENT_TRIPLE_PZT] = 0;
  // Zero-filled, so an entry the enumeration does not fill reads as absent.
  std::uint8_t table[CAN_NODE_TABLE_SIZE] = {};
  int result = CAN_EnumerateNodes(table);
  if (result != CAN_RESULT_OK) {
    msg_timestamped("%s: CAN_EnumerateNodes canErr = %d\n", "can_init_hx_node_availability",
                    result);
    return can_err_to_error(result);
  }
  // Only these two nodes have a flag here. The ramper and the LED are merely printed below; their
  // absence comes out later, when the start-up routines ask for them by get_operational_node.
  present[CAN_PRESENT_BRUSH_MOTOR] = present_in(table, CAN_NODE_ID_BRUSHMOTOR) ? 1 : 0;
  present[CAN_PRESENT_TRIPLE_PZT] = present_in(table, CAN_NODE_ID_TRIPLEPZT) ? 1 : 0;
  // The suffix follows the calibration and not the bus: an unused node that is absent prints "No,
  // Ignore", and one that is present prints "Yes, Ignore".
  const char* ignore_brush = sysInfo->useDualBrushMotor ? "" : ", Ignore";
  const char* ignore_pzt = sysInfo->useTriplePzt ? "" : ", Ignore";
  msg_callback("Instrument CAN node status:\n");
  msg_callback("  Ramper           : %s  \n", yes_no(present_in(table, CAN_NODE_ID_RAMP)));
  msg_callback("  LED              : %s  \n", yes_no(present_in(table, CAN_NODE_ID_LED)));
  msg_callback("  Dual Brush Motor : %s%s\n", yes_no(present[CAN_PRESENT_BRUSH_MOTOR]),
               ignore_brush);
  msg_callback("  Triple PZT       : %s%s\n", yes_no(present[CAN_PRESENT_TRIPLE_PZT]), ignore_pzt);
  return NO_ERROR;
}

namespace {

// The PI digital scanner answers: a second-type scanner has a non-zero amplitude on ramp 1, a
// PI 751 holds DDL tables once they are loaded.
err_code_t check_pi_scanner(sys_info_t* sysInfo) {
  // The two scanner checks are independent, and a system with neither scanner passes without any
  // bus traffic.
  if (sys_has_pi_scanner_type2(sysInfo)) {
    float amplitude = 0;
    // Any failure on the way counts as a scanner that does not answer.
    if (can_write_pi_ramp_select(sysInfo, 1) != NO_ERROR ||
        can_read_pi_ramp_amplitude(sysInfo, &amplitude) != NO_ERROR) {
      // Drops whatever the failed read may have left, so that the one test below covers both a
      // failure and a true reading of 0.
      amplitude = 0;
    }
    if (amplitude == 0) {
      msg_callback("%s", kScannerFailed);
      return ERR_CAN_DIGITAL_SCANNER_MISSING;
    }
  }
  if (sys_has_pi751_scanner(sysInfo)) {
    int count = 0;
    err_code_t err = can_pi_load_ddl_tables(sysInfo, &count);
    // The count is printed even when it is 0, so a scanner without tables logs "Loaded 0 ..."
    // first and the failure text after it.
    if (err == NO_ERROR) msg_callback("Loaded %d PI 751 digital scanner DDL tables\n", count);
    if (err != NO_ERROR || count <= 0) {
      msg_callback("%s", kScannerFailed);
      return ERR_CAN_DIGITAL_SCANNER_MISSING;
    }
  }
  return NO_ERROR;
}

// routine is the name of the public start-up function, so that the message about a wrong product
// code names the caller and not this helper.
err_code_t start_led(sys_info_t* sysInfo, const char* routine) {
  std::uint32_t product = 0;
  if (!get_operational_node(sysInfo, CAN_NODE_ID_LED, "CAN_NODE_ID_LED", &product)) {
    return ERR_CAN_LED_ERROR;
  }
  // An operational node is not enough: its code must be in the accepted list, and it is recorded
  // only after passing.
  if (!listed(CAN_LED_PRODUCT_CODES, product)) {
    msg_timestamped("%s: Invalid productID = %u for CAN_NODE_ID_LED\n", routine, product);
    return ERR_CAN_INVALID_PRODUCTID;
  }
  // The accepted codes lie below 0x80000000, so the conversion to a signed field keeps their
  // value.
  sysInfo->canInfo->ledProductId = static_cast<std::int32_t>(product);
  return NO_ERROR;
}

// clearFlag: a brush motor that is not operational is taken off the present list.
err_code_t start_brush_motor(sys_info_t* sysInfo, const char* routine, bool clearFlag) {
  // A motor the calibration does not use is a success with no traffic, even if the node is on the
  // bus.
  if (!sysInfo->useDualBrushMotor) return NO_ERROR;
  std::uint32_t product = 0;
  if (!get_operational_node(sysInfo, CAN_NODE_ID_BRUSHMOTOR, "CAN_NODE_ID_BRUSHMOTOR", &product)) {
    // Applies to a motor that cannot be brought up. One that answers with an unlisted product code
    // keeps its flag, whatever clearFlag says.
    if (clearFlag) sysInfo->nodePresent[CAN_PRESENT_BRUSH_MOTOR] = 0;
    return ERR_CAN_BRMOTOR_ERROR;
  }
  if (!listed(CAN_BRUSH_MOTOR_PRODUCT_CODES, product)) {
    msg_timestamped("%s: Invalid productID = %u for CAN_NODE_ID_BRUSHMOTOR\n", routine, product);
    return ERR_CAN_INVALID_PRODUCTID;
  }
  sysInfo->canInfo->brMotorProductId = static_cast<std::int32_t>(product);
  return NO_ERROR;
}

// The LED dark, driven as the current light wants it, within the default range.
err_code_t led_working_state(sys_info_t* sysInfo) {
  // An out-of-range light number falls back to light 0, so the reference stays inside the array:
  // curLight equal to SYS_N_LLC picks llc[0].
  const llc_info_t& light = sysInfo->llc[sysInfo->curLight < SYS_N_LLC ? sysInfo->curLight : 0];
  // Level 0 goes out first, so the PWM frequency and the setup byte change while the LED is dark.
  // The first failing write ends the sequence.
  if (err_code_t err = can_write_llc(sysInfo, 0, 0); err != NO_ERROR) return err;
  if (err_code_t err = can_write_llc_pwmfreq(sysInfo, light.pwmFreq); err != NO_ERROR) return err;
  if (err_code_t err = can_write_led_setup(sysInfo, light.ledConfig); err != NO_ERROR) return err;
  // The argument -1 asks for the default range instead of the limits stored for a light.
  return can_set_llc_range(sysInfo, -1);
}

// Run first by the public start-up routines, because later steps write product codes and keypress
// bytes through canInfo without testing it again.
err_code_t check_record(sys_info_t* sysInfo) {
  if (sysInfo == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  return sysInfo->canInfo == nullptr ? ERR_HW_FAIL : NO_ERROR;
}

}  // namespace

// Brings up ramper, scanner, LED and optional brush motor, then resets the zoom decoder and sets
// the LED dark. The first failure is returned as it is, and steps already done are not undone.
err_code_t can_hx3100_hx4100_on(sys_info_t* sysInfo) {
  const char* n = "can_hx3100_hx4100_on";
  if (err_code_t err = check_record(sysInfo); err != NO_ERROR) return err;
  if (err_code_t err = can_init_hx_node_availability(sysInfo); err != NO_ERROR) return err;
  // Checked straight after the enumeration, so a system that lacks a required node is refused
  // before any node is started.
  if (sysInfo->useDualBrushMotor && !sysInfo->nodePresent[CAN_PRESENT_BRUSH_MOTOR]) {
    msg_timestamped("Missing the CAN Dual Brush Motor node\n");
    return ERR_CAN_NODE_MISSING;
  }
  // Filled but not compared with a list: for the ramper it is enough that the identity can be
  // read.
  std::uint32_t product = 0;
  if (!get_operational_node(sysInfo, CAN_NODE_ID_RAMP, "CAN_NODE_ID_RAMP", &product)) {
    return ERR_CAN_RAMP_ERROR;
  }
  // Comes after the ramper is known to be operational, because the scanner is reached through that
  // node.
  if (err_code_t err = check_pi_scanner(sysInfo); err != NO_ERROR) return err;
  if (err_code_t err = start_led(sysInfo, n); err != NO_ERROR) return err;
  if (err_code_t err = start_brush_motor(sysInfo, n, true); err != NO_ERROR) return err;
  // A zoom code seen before this power-on means nothing now.
  can_event_decoder.lastZoomCode.store(CAN_ZOOM_CODE_NONE);
  // Both decoder fields are reset before the zoom read at the end, which would otherwise have its
  // fresh code wiped.
  can_event_decoder.zoomState.store(CAN_ZOOM_IDLE);
  if (err_code_t err = led_working_state(sysInfo); err != NO_ERROR) return err;
  // Cast back to unsigned to match the constant, undoing the signed storage in start_brush_motor.
  if (static_cast<std::uint32_t>(sysInfo->canInfo->brMotorProductId) == CAN_BRMOTOR_PRODUCT_D7) {
    // Only to seed the decoder's last zoom code; a zoom that cannot be read stays unknown.
    std::int32_t position = 0;
    can_read_zoom(sysInfo, &position);
  }
  return NO_ERROR;
}

// Differs from can_hx3100_hx4100_on in three ways: the triple PZT must be operational whether or
// not the calibration uses it, the scanner is not checked, and the zoom decoder is left as it was.
err_code_t can_hx310P_or_hx410p_on(sys_info_t* sysInfo) {
  const char* n = "can_hx310P_or_hx410p_on";
  if (err_code_t err = check_record(sysInfo); err != NO_ERROR) return err;
  if (err_code_t err = can_init_hx_node_availability(sysInfo); err != NO_ERROR) return err;
  // With both nodes missing, the triple PZT is the one reported, because it is tested first.
  if (sysInfo->useTriplePzt && !sysInfo->nodePresent[CAN_PRESENT_TRIPLE_PZT]) {
    msg_timestamped("Missing the CAN Triple PZT node\n");
    return ERR_CAN_NODE_MISSING;
  }
  if (sysInfo->useDualBrushMotor && !sysInfo->nodePresent[CAN_PRESENT_BRUSH_MOTOR]) {
    msg_timestamped("Missing the CAN Dual Brush Motor node\n");
    return ERR_CAN_NODE_MISSING;
  }
  std::uint32_t product = 0;
  // Either node gives the same ramp error, so the log is what tells which one failed. product is
  // reused, as neither code is looked at.
  if (!get_operational_node(sysInfo, CAN_NODE_ID_RAMP, "CAN_NODE_ID_RAMP", &product) ||
      !get_operational_node(sysInfo, CAN_NODE_ID_TRIPLEPZT, "CAN_NODE_ID_TRIPLEPZT", &product)) {
    return ERR_CAN_RAMP_ERROR;
  }
  // The node has just proved operational, which outweighs an enumeration that did not list it.
  sysInfo->nodePresent[CAN_PRESENT_TRIPLE_PZT] = 1;
  if (err_code_t err = start_led(sysInfo, n); err != NO_ERROR) return err;
  // With false, a brush motor that does not come up keeps its present flag, unlike in the other
  // LED family.
  if (err_code_t err = start_brush_motor(sysInfo, n, false); err != NO_ERROR) return err;
  return led_working_state(sysInfo);
}

// ---- 3. The ND-wheel family -----------------------------------------------------------------

namespace {

constexpr const char* kLorr = "can_lorr_on";
// Bit 0 of the disk's control byte; disk_on leaves the other bits alone.
constexpr std::uint8_t kDiskOn = 0x01;

// The eight nodes the ND-wheel systems enumerate, in the order of `nodePresent` and of the
// status table.
struct lorr_node_t {
  // An index into nodePresent. It is a different number from id, which is the bus address and the
  // index into the enumeration table.
  int flag;
  std::uint8_t id;
  const char* label;  // as the status table prints it
};
// One row serves the clearing, the assignment and the printing of a flag. Labels are padded to 20
// characters so that the colons line up.
constexpr lorr_node_t kLorrNodes[] = {
    {CAN_PRESENT_TRIPLE_PZT, CAN_NODE_ID_TRIPLEPZT, "Triple PZT          "},
    {CAN_PRESENT_LARGE_AP, CAN_NODE_ID_LARGEAP, "Large Aperture      "},
    {CAN_PRESENT_WAND, CAN_NODE_ID_WAND, "Primary Wand        "},
    {CAN_PRESENT_WAND2, CAN_NODE_ID_WAND2, "Secondary Wand      "},
    {CAN_PRESENT_ZOOM_DD, CAN_NODE_ID_DD_ZOOM, "Zoom & Diffuser Disk"},
    {CAN_PRESENT_RING_SPOT_DD, CAN_NODE_ID_DD_RS, "RoF & Diffuser Disk "},
    {CAN_PRESENT_FOCUS_NDW, CAN_NODE_ID_FOCUS_NDW, "Focus & ND Wheel    "},
    {CAN_PRESENT_AUX_MOTOR, CAN_NODE_ID_AUX_MOTOR, "Auxiliary Motor     "},
};

// Step 1: every flag of the eight is assigned from this enumeration, so a node that was there
// at an earlier power-on and has gone since is not started.
err_code_t lorr_enumerate(sys_info_t* sysInfo) {
  // Done before the call that can fail, so after a failed enumeration none of the eight counts as
  // present.
  for (const lorr_node_t& node : kLorrNodes) sysInfo->nodePresent[node.flag] = 0;
  std::uint8_t table[CAN_NODE_TABLE_SIZE] = {};
  int result = CAN_EnumerateNodes(table);
  if (result != CAN_RESULT_OK) {
    msg_timestamped("%s: CAN_EnumerateNodes canErr = %d\n", kLorr, result);
    return can_err_to_error(result);
  }
  for (const lorr_node_t& node : kLorrNodes) {
    sysInfo->nodePresent[node.flag] = present_in(table, node.id) ? 1 : 0;
  }
  msg_callback("Instrument CAN node status:\n");
  for (const lorr_node_t& node : kLorrNodes) {
    msg_callback("  %s: %s\n", node.label, yes_no(sysInfo->nodePresent[node.flag]));
  }
  return NO_ERROR;
}

// Step 2: what the calibration requires, in this order.
err_code_t lorr_required(const sys_info_t* sysInfo) {
  // Compares what the calibration asks for with the flags just enumerated. The first missing row
  // ends the check, so with the large aperture and the zoom disk both absent only the aperture is
  // named. The wands have no row, as start-up can do without them.
  const std::uint8_t* present = sysInfo->nodePresent;
  struct required_t {
    bool needed;
    int flag;
    const char* text;
  };
  const required_t required[] = {
      {sysInfo->useTriplePzt != 0, CAN_PRESENT_TRIPLE_PZT, "Missing the CAN Triple PZT node\n"},
      {sysInfo->useLargeAp != 0, CAN_PRESENT_LARGE_AP, "Missing the CAN Large Aperture node\n"},
      {sysInfo->useZoom != 0, CAN_PRESENT_ZOOM_DD, "Missing the CAN Zoom & Diffuser Disk node\n"},
      {sysInfo->ringSpot != 0, CAN_PRESENT_RING_SPOT_DD,
       "Missing the CAN Ring/Spot & Diffuser Disk node\n"},
      {sysInfo->useFocusNdw != 0, CAN_PRESENT_FOCUS_NDW, "Missing the CAN Focus & ND Wheel node\n"},
      {sysInfo->sysType == SYS_JDXCAN, CAN_PRESENT_AUX_MOTOR,
       "Missing the CAN Auxiliary Motor node\n"},
  };
  for (const required_t& r : required) {
    if (r.needed && !present[r.flag]) {
      msg_timestamped("%s", r.text);
      return ERR_CAN_NODE_MISSING;
    }
  }
  return NO_ERROR;
}

// A present node that must be operational; one that is not loses its flag and gives code.
err_code_t lorr_operational(sys_info_t* sysInfo, int flag, std::uint8_t id, const char* name,
                            err_code_t code) {
  std::uint32_t product = 0;
  if (get_operational_node(sysInfo, id, name, &product)) return NO_ERROR;
  // Clearing the flag also steers what follows: later steps of lorr_start skip the node, and
  // can_lorr_on does not try to switch off a disk that never came up.
  sysInfo->nodePresent[flag] = 0;
  return code;
}

// A diffuser disk switched on unless it is on already.
err_code_t disk_on(sys_info_t* sysInfo, err_code_t (*read)(sys_info_t*, std::uint8_t*),
                   err_code_t (*write)(sys_info_t*, std::uint8_t)) {
  // Read, test, write: the other control bits survive, for example 0x04 becomes 0x05. The function
  // pointers let one routine serve both the zoom and the ring/spot disk.
  std::uint8_t control = 0;
  if (err_code_t err = read(sysInfo, &control); err != NO_ERROR) return err;
  if ((control & kDiskOn) != 0) return NO_ERROR;
  return write(sysInfo, static_cast<std::uint8_t>(control | kDiskOn));
}

// A node's keypress byte read into canInfo, one bit set, written back.
err_code_t keypress_on(sys_info_t* sysInfo, std::uint8_t* mode,
                       err_code_t (*read)(sys_info_t*, std::uint8_t*),
                       err_code_t (*write)(sys_info_t*, std::uint8_t),
                       void (*set)(std::uint8_t*, int)) {
  // mode points into canInfo, so the byte read stays there as the record's copy. With
  // can_keypress_set_bit1 a byte of 0x04 becomes 0x06 in the record and on the node.
  if (err_code_t err = read(sysInfo, mode); err != NO_ERROR) return err;
  set(mode, 1);
  return write(sysInfo, *mode);
}

// Steps 3 to 12 on a record whose present flags the enumeration has set.
err_code_t lorr_start(sys_info_t* sysInfo) {
  // An alias of the record's flags and not a copy, so a flag cleared by lorr_operational is seen
  // by the tests further down.
  std::uint8_t* present = sysInfo->nodePresent;
  can_info_t* ci = sysInfo->canInfo;
  if (err_code_t err = lorr_required(sysInfo); err != NO_ERROR) return err;

  if (present[CAN_PRESENT_TRIPLE_PZT]) {
    if (err_code_t err = lorr_operational(sysInfo, CAN_PRESENT_TRIPLE_PZT, CAN_NODE_ID_TRIPLEPZT,
                                          "CAN_NODE_ID_TRIPLEPZT", ERR_CAN_TRIPLEPZT_ERROR);
        err != NO_ERROR) {
      return err;
    }
    sysInfo->pztPwr = -1;
  }
  if (present[CAN_PRESENT_LARGE_AP]) {
    if (err_code_t err = lorr_operational(sysInfo, CAN_PRESENT_LARGE_AP, CAN_NODE_ID_LARGEAP,
                                          "CAN_NODE_ID_LARGEAP", ERR_CAN_LARGEAP_ERROR);
        err != NO_ERROR) {
      return err;
    }
    sysInfo->largeApActive = 1;
  }
  // A wand is only an input: one that does not answer is left out, start-up goes on.
  if (present[CAN_PRESENT_WAND]) {
    // NO_ERROR is passed as the failure code and the result is dropped, so losing the flag is the
    // whole effect.
    lorr_operational(sysInfo, CAN_PRESENT_WAND, CAN_NODE_ID_WAND, "CAN_NODE_ID_WAND", NO_ERROR);
  }
  if (present[CAN_PRESENT_WAND2]) {
    lorr_operational(sysInfo, CAN_PRESENT_WAND2, CAN_NODE_ID_WAND2, "CAN_NODE_ID_WAND2", NO_ERROR);
  }

  if (present[CAN_PRESENT_ZOOM_DD]) {
    if (err_code_t err = lorr_operational(sysInfo, CAN_PRESENT_ZOOM_DD, CAN_NODE_ID_DD_ZOOM,
                                          "CAN_NODE_ID_DD_ZOOM", ERR_CAN_DD_ZOOM_ERROR);
        err != NO_ERROR) {
      return err;
    }
    // Switched on here, while mode and velocity follow after the ND wheel has been homed. A
    // failure in between is why can_lorr_on has to switch the disks off.
    if (err_code_t err = disk_on(sysInfo, can_read_zoom_dd_control, can_write_zoom_dd_control);
        err != NO_ERROR) {
      return err;
    }
    if (err_code_t err = keypress_on(sysInfo, &ci->zoomKeypressMode, can_read_zoom_keypress_mode,
                                     can_write_zoom_keypress_mode, can_keypress_set_bit1);
        err != NO_ERROR) {
      return err;
    }
  }

  if (present[CAN_PRESENT_RING_SPOT_DD]) {
    if (err_code_t err = lorr_operational(sysInfo, CAN_PRESENT_RING_SPOT_DD, CAN_NODE_ID_DD_RS,
                                          "CAN_NODE_ID_DD_RS", ERR_CAN_DD_RS_ERROR);
        err != NO_ERROR) {
      return err;
    }
    // A node found on the bus turns ring/spot on even if the calibration had it at 0, and the mode
    // step below relies on that.
    sysInfo->ringSpot = 1;
    if (err_code_t err = disk_on(sysInfo, can_read_rs_dd_control, can_write_rs_dd_control);
        err != NO_ERROR) {
      return err;
    }
    if (err_code_t err = can_set_rs_position(sysInfo, 0, 1); err != NO_ERROR) return err;
    if (err_code_t err = keypress_on(sysInfo, &ci->rsKeypressMode, can_read_rs_keypress_mode,
                                     can_write_rs_keypress_mode, can_keypress_set_bit1);
        err != NO_ERROR) {
      return err;
    }
  }

  // Decided by the calibration and not by the present flag, since lorr_required has already
  // refused a system whose required node is absent. get_operational_node is called directly, so
  // the flag stays set when the node fails.
  if (sysInfo->useFocusNdw == 1) {
    std::uint32_t product = 0;
    if (!get_operational_node(sysInfo, CAN_NODE_ID_FOCUS_NDW, "CAN_NODE_ID_FOCUS_NDW", &product)) {
      return ERR_CAN_FOCUS_NDW_ERROR;
    }
    // Made before homing, so the event exists by the time the wheel first moves. If one is already
    // held from an earlier power-on, it is kept.
    if (!can_events_make_ndw_stopped()) {
      msg_timestamped("%s: Error creating event to signal ND wheel is stopped\n", kLorr);
      return ERR_INTERNAL_QS;
    }
    if (err_code_t err = can_home_ndw(sysInfo, 1, kNdwHomeTimeoutMs); err != NO_ERROR) {
      msg_timestamped("%s: Error homing the ND wheel\n", kLorr);
      return err;
    }
    // Placed after homing, so a wheel that fails to home leaves the light-level mode as it was.
    if (err_code_t err = ac_llc_mode(sysInfo, 1); err != NO_ERROR) return err;
    // This node takes bit 0, where the two disks take bit 1: 0x02 becomes 0x03.
    if (err_code_t err = keypress_on(sysInfo, &ci->focusKeypressMode, can_read_focus_keypress_mode,
                                     can_write_focus_keypress_mode, can_keypress_set_bit0);
        err != NO_ERROR) {
      return err;
    }
  }

  // Second pass over the disks, with a different mode for each: 0 and a target velocity for the
  // zoom disk, 1 for ring/spot.
  if (present[CAN_PRESENT_ZOOM_DD]) {
    if (err_code_t err = can_write_zoom_dd_mode(sysInfo, 0); err != NO_ERROR) return err;
    if (err_code_t err = can_write_zoom_dd_targetVel(sysInfo, can_dd_target_velocity(sysInfo));
        err != NO_ERROR) {
      return err;
    }
  }
  if (sysInfo->ringSpot && present[CAN_PRESENT_RING_SPOT_DD]) {
    if (err_code_t err = can_write_rs_dd_mode(sysInfo, 1); err != NO_ERROR) return err;
  }

  if (present[CAN_PRESENT_AUX_MOTOR]) {
    if (err_code_t err = lorr_operational(sysInfo, CAN_PRESENT_AUX_MOTOR, CAN_NODE_ID_AUX_MOTOR,
                                          "CAN_NODE_ID_AUX_MOTOR", ERR_CAN_AUX_MOTOR_ERROR);
        err != NO_ERROR) {
      return err;
    }
    // Its align/view end: the negative current.
    if (err_code_t err = can_set_aux_av_position(sysInfo, 0); err != NO_ERROR) return err;
  }

  // -1 means that no output is written. The system type is tested before the camera, so a
  // SYS_JDXCAN system with a CAM_E2V7899 camera gets 4 and not 1.
  int outputs = -1;
  if (sysInfo->sysType == SYS_JDXCAN) {
    outputs = 4;
  } else if (sysInfo->cameraType == CAM_E2V7899) {
    outputs = 1;
  }
  if (outputs >= 0) {
    if (err_code_t err = can_bridge_write_digitalout(sysInfo, static_cast<std::uint8_t>(outputs));
        err != NO_ERROR) {
      return err;
    }
    // What the outputs switch needs this long to settle.
    u_sleep(kDigitalOutSettleMs);
  }

  // The last step that can fail: an error from the backlash set-up is returned like the others and
  // also makes can_lorr_on switch the disks off.
  if (lorr_enc_zoom_enabled(sysInfo)) return lorr_enc_zoom_set_backlash(sysInfo);
  return NO_ERROR;
}

}  // namespace

// Enumerates, runs lorr_start, and on a failure there switches the disks off before returning the
// first error. A failed enumeration returns earlier, with all eight flags at 0 and so no disk to
// address.
err_code_t can_lorr_on(sys_info_t* sysInfo) {
  if (err_code_t err = check_record(sysInfo); err != NO_ERROR) return err;
  if (err_code_t err = lorr_enumerate(sysInfo); err != NO_ERROR) return err;
  err_code_t err = lorr_start(sysInfo);
  // Tests the flags as lorr_start left them. This also covers a refusal for a missing node, where
  // no disk was started but one may still be turning from before.
  if (err != NO_ERROR && (sysInfo->nodePresent[CAN_PRESENT_ZOOM_DD] ||
                          sysInfo->nodePresent[CAN_PRESENT_RING_SPOT_DD])) {
    // A disk left turning would run with nobody to stop it; the first failure is the answer.
    can_set_diffuser_disks(sysInfo, 0);
  }
  return err;
}
