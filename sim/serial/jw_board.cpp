// Simulated JW instrument board.
//
//   1. The board's command tables
//   2. Faults
//   3. Control from tests
//   4. Taking requests apart and answering them
//   5. Arguments the board refuses
//   6. Ramp slots
//   7. Ramp upload, PIFOC and the LORR and HESK devices

#include "sim/serial/jw_board.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "core/errors.h"
#include "platform/plat_clock.h"

// ---- 1. The board's command tables ----

// What a command does to or reads from the state. Commands without a role of their own are
// acknowledged, or answered with zeros of the reply's length (or the bytes set_reply gave).
enum class JwOp {
  // Left to the ramp slot code (section 6) and the device tables (section 7), which look the
  // command up by its code; a command found in neither changes nothing.
  GENERIC,
  BOARD_ONLY,  // a message only the board sends; a request with it is a violation
  LLC_SET,
  LLC_READ,
  LLC_MODE_SET,
  LLC_MODE_READ,
  SERIAL_SET,
  SERIAL_READ,
  CAMERA_SET,
  CAMERA_READ,
  LIGHT_SET,
  LIGHT_READ,
  SYSTEM_SET,
  SYSTEM_READ,
  SYSDATE_SET,
  SYSDATE_READ,
  INSTRBD_SET,
  INSTRBD_READ,
  ADC_P12,
  ADC_N15,
  ADC_P15,
  ADC_P200,
  SYSERR,
  PZT_CHK,
  POWER_CHK,
  SW_VERSION,
  READ_IO,
  WRITE_IO,
  RAMP_DATA,
  // The PZT, camera, turret, UART and KVT commands.
  PZT_SET,
  PZT_POWER,
  PZT_TYPE,
  CAMERA_RES,
  CUSTOM_CAMERA,
  EXPANSION_BD,
  LCZDRIVE,
  PZT3_DISCONNECT,
  ZOOMPOS_REPORT,
  TURRETPOS_REPORT,
  RESET_UART,
  MOTOR_MOVE,
  MOTOR_READ,
  KVT_LOCKED,
  KVT_MEASERR,
  KVT_RESET,
  // The HESK camera shutter.
  SHUTTER_STATE,   // 0 or 1
  SHUTTER_OUTPUT,  // the integration code
  // The LORR diffuser-disk voltage status.
  DD_VOLT_CHK,
};

// Code, name, request length (byte 0 of a request), reply length (byte 0 of the reply, 0 for
// an acknowledgement), role.
struct JwCommandRow {
  // Equals the row's index, because row() indexes the table by code. A row left out or moved would
  // shift every command after it.
  int code;
  const char* name;
  // Counts the code, the arguments and the checksum, but not the length byte itself: 5 for a motor
  // move is the code, three arguments and the checksum, six bytes on the line.
  int request;
  // Counted the same way, so the data is two bytes shorter: a reply length of 14 carries 12 data
  // bytes.
  int reply;
  JwOp op;
};

namespace {

// A row's request length and role have to agree, because the role decides which argument bytes are
// read without a further size check: MOTOR_MOVE reads three arguments and WRITE_IO a 16-bit
// address and a value, so both need length 5.
const JwCommandRow k_brant[] = {
    {0, "JW1_INVALID_CMD", 0, 0, JwOp::BOARD_ONLY},
    {1, "JW1_MOTOR_MOVE_CMD", 5, 0, JwOp::MOTOR_MOVE},
    {2, "JW1_MOTOR_READ_CMD", 3, 3, JwOp::MOTOR_READ},
    {3, "JW1_PZT_SET_CMD", 8, 0, JwOp::PZT_SET},
    {4, "JW1_PZT_POWER_CMD", 3, 0, JwOp::PZT_POWER},
    {5, "JW1_LLC_SET_CMD", 4, 0, JwOp::LLC_SET},
    {6, "JW1_LLC_READ_CMD", 2, 4, JwOp::LLC_READ},
    {7, "JW1_LLC_MODE_SET_CMD", 5, 0, JwOp::LLC_MODE_SET},
    {8, "JW1_LLC_MODE_READ_CMD", 2, 3, JwOp::LLC_MODE_READ},
    {9, "JW1_RAMP_REQUEST_CMD", 2, 14, JwOp::GENERIC},
    {10, "JW1_EE_SERIAL_SET_CMD", 6, 0, JwOp::SERIAL_SET},
    {11, "JW1_EE_SERIAL_READ_CMD", 2, 6, JwOp::SERIAL_READ},
    {12, "JW1_EE_CAMERA_SET_CMD", 3, 0, JwOp::CAMERA_SET},
    {13, "JW1_EE_CAMERA_READ_CMD", 2, 3, JwOp::CAMERA_READ},
    {14, "JW1_EE_LIGHT_SET_CMD", 3, 0, JwOp::LIGHT_SET},
    {15, "JW1_EE_LIGHT_READ_CMD", 2, 3, JwOp::LIGHT_READ},
    {16, "JW1_EE_SYSTEM_SET_CMD", 3, 0, JwOp::SYSTEM_SET},
    {17, "JW1_EE_SYSTEM_READ_CMD", 2, 3, JwOp::SYSTEM_READ},
    {18, "JW1_EE_SYSDATE_SET_CMD", 4, 0, JwOp::SYSDATE_SET},
    {19, "JW1_EE_SYSDATE_READ_CMD", 2, 4, JwOp::SYSDATE_READ},
    {20, "JW1_EE_INSTRBD_SET_CMD", 3, 0, JwOp::INSTRBD_SET},
    {21, "JW1_EE_INSTRBD_READ_CMD", 2, 3, JwOp::INSTRBD_READ},
    {22, "JW1_ADC_P12_READ_CMD", 2, 3, JwOp::ADC_P12},
    {23, "JW1_ADC_N15_READ_CMD", 2, 3, JwOp::ADC_N15},
    {24, "JW1_ADC_P15_READ_CMD", 2, 3, JwOp::ADC_P15},
    {25, "JW1_ADC_P200_READ_CMD", 2, 3, JwOp::ADC_P200},
    {26, "JW1_SYSERR_CMD", 2, 3, JwOp::SYSERR},
    {27, "JW1_PZT_CHK_CMD", 2, 3, JwOp::PZT_CHK},
    {28, "JW1_RESET_UART_CMD", 2, 0, JwOp::RESET_UART},
    {29, "JW1_READ_IO_CMD", 4, 5, JwOp::READ_IO},
    {30, "JW1_WRITE_IO_CMD", 5, 0, JwOp::WRITE_IO},
    {31, "JW1_SW_VERSION_CMD", 2, 3, JwOp::SW_VERSION},
    {32, "JW1_RAMP_LOAD_CMD", 15, 0, JwOp::GENERIC},
    {33, "JW1_RAMP_DAC_CMD", 4, 0, JwOp::GENERIC},
    {34, "JW1_RAMP_DATA_CMD", 4, 3, JwOp::RAMP_DATA},
    {35, "JW1_RAMP_COMPLETE_CMD", 2, 0, JwOp::GENERIC},
    {36, "JW1_RAMP_ABORT_CMD", 2, 0, JwOp::GENERIC},
    {37, "JW1_RAMP_DELETE_CMD", 3, 0, JwOp::GENERIC},
    {38, "JW1_RAMP_IDLE_CMD", 2, 3, JwOp::GENERIC},
    {39, "JW1_RAMP_START_CMD", 3, 0, JwOp::GENERIC},
    {40, "JW1_PZT3_DISCONNECT_CMD", 3, 0, JwOp::PZT3_DISCONNECT},
    {41, "JW1_POWER_CHK_CMD", 2, 3, JwOp::POWER_CHK},
    {42, "JW1_PIFOC_LEVEL_CMD", 4, 0, JwOp::GENERIC},
    {43, "JW1_PIFOC_RESET_CMD", 5, 0, JwOp::GENERIC},
    {44, "JW1_CAMERA_RES_CMD", 3, 0, JwOp::CAMERA_RES},
    {45, "JW1_PZT_TYPE_CMD", 3, 0, JwOp::PZT_TYPE},
    {46, "JW1_PC_READ_CMD", 2, 27, JwOp::GENERIC},
    {47, "JW1_PC_ADC_SET_CMD", 7, 0, JwOp::GENERIC},
    {48, "JW1_PC_ADC_READ_CMD", 3, 7, JwOp::GENERIC},
    {49, "JW1_RAMP_COMP_LOAD_CMD", 10, 0, JwOp::GENERIC},
    {50, "JW1_PC_RAMP_DONE_CMD", 2, 0, JwOp::GENERIC},
    {51, "JW1_EXPANSION_BD_CMD", 2, 3, JwOp::EXPANSION_BD},
    {52, "JW1_LCZDRIVE_CMD", 3, 0, JwOp::LCZDRIVE},
    {53, "JW1_RAMP_UPDATERATE_CMD", 5, 3, JwOp::GENERIC},
    {54, "JW1_CUSTOM_CAMERA_CMD", 10, 0, JwOp::CUSTOM_CAMERA},
    {55, "JW1_ZOOM_POSITION_CMD", 0, 3, JwOp::BOARD_ONLY},
    {56, "JW1_TURRET_POSITION_CMD", 0, 3, JwOp::BOARD_ONLY},
    {57, "JW1_ZOOMPOS_REPORT_CMD", 3, 0, JwOp::ZOOMPOS_REPORT},
    {58, "JW1_TURRETPOS_REPORT_CMD", 3, 0, JwOp::TURRETPOS_REPORT},
};
// Light levels are one byte here: LLC_SET has length 3 and LLC_READ answers with length 3. The
// code that stores and reports the level picks its width from these lengths, not from the board.
const JwCommandRow k_lorr[] = {
    {0, "JW2_INVALID_CMD", 0, 0, JwOp::BOARD_ONLY},
    {1, "JW2_PZT_SET_CMD", 8, 0, JwOp::PZT_SET},
    {2, "JW2_PZT_POWER_CMD", 3, 0, JwOp::PZT_POWER},
    {3, "JW2_LLC_SET_CMD", 3, 0, JwOp::LLC_SET},
    {4, "JW2_LLC_READ_CMD", 2, 3, JwOp::LLC_READ},
    {5, "JW2_LLC_MODE_SET_CMD", 4, 0, JwOp::LLC_MODE_SET},
    {6, "JW2_LLC_MODE_READ_CMD", 2, 3, JwOp::LLC_MODE_READ},
    {7, "JW2_EE_SERIAL_SET_CMD", 6, 0, JwOp::SERIAL_SET},
    {8, "JW2_EE_SERIAL_READ_CMD", 2, 6, JwOp::SERIAL_READ},
    {9, "JW2_EE_CAMERA_SET_CMD", 3, 0, JwOp::CAMERA_SET},
    {10, "JW2_EE_CAMERA_READ_CMD", 2, 3, JwOp::CAMERA_READ},
    {11, "JW2_EE_LIGHT_SET_CMD", 3, 0, JwOp::LIGHT_SET},
    {12, "JW2_EE_LIGHT_READ_CMD", 2, 3, JwOp::LIGHT_READ},
    {13, "JW2_EE_SYSTEM_SET_CMD", 3, 0, JwOp::SYSTEM_SET},
    {14, "JW2_EE_SYSTEM_READ_CMD", 2, 3, JwOp::SYSTEM_READ},
    {15, "JW2_EE_SYSDATE_SET_CMD", 4, 0, JwOp::SYSDATE_SET},
    {16, "JW2_EE_SYSDATE_READ_CMD", 2, 4, JwOp::SYSDATE_READ},
    {17, "JW2_EE_INSTRBD_SET_CMD", 3, 0, JwOp::INSTRBD_SET},
    {18, "JW2_EE_INSTRBD_READ_CMD", 2, 3, JwOp::INSTRBD_READ},
    {19, "JW2_ADC_P12_READ_CMD", 2, 3, JwOp::ADC_P12},
    {20, "JW2_ADC_N15_READ_CMD", 2, 3, JwOp::ADC_N15},
    {21, "JW2_ADC_P15_READ_CMD", 2, 3, JwOp::ADC_P15},
    {22, "JW2_ADC_P200_READ_CMD", 2, 3, JwOp::ADC_P200},
    {23, "JW2_SYSERR_CMD", 2, 3, JwOp::SYSERR},
    {24, "JW2_PZT_CHK_CMD", 2, 3, JwOp::PZT_CHK},
    {25, "JW2_RESET_UART_CMD", 2, 0, JwOp::RESET_UART},
    {26, "JW2_RAMP_START_CMD", 3, 0, JwOp::GENERIC},
    {27, "JW2_RAMP_REQUEST_CMD", 2, 6, JwOp::GENERIC},
    {28, "JW2_SW_VERSION_CMD", 2, 3, JwOp::SW_VERSION},
    {29, "JW2_RAMP_LOAD_CMD", 15, 0, JwOp::GENERIC},
    {30, "JW2_RAMP_DAC_CMD", 4, 0, JwOp::GENERIC},
    {31, "JW2_WAND_CMD", 3, 0, JwOp::GENERIC},
    {32, "JW2_BRELT_INIT_CMD", 2, 3, JwOp::GENERIC},
    {33, "JW2_BRELT_POS_CMD", 2, 8, JwOp::GENERIC},
    {34, "JW2_LLC_STABLE_CMD", 2, 3, JwOp::GENERIC},
    {35, "JW2_FKEY_CMD", 0, 3, JwOp::BOARD_ONLY},
    {36, "JW2_VIDEO_PR_CMD", 2, 0, JwOp::GENERIC},
    {37, "JW2_LOCK_POS_CMD", 3, 0, JwOp::GENERIC},
    {38, "JW2_WAND_MOTION_CMD", 2, 3, JwOp::GENERIC},
    {39, "JW2_WAND_MODE_CMD", 2, 3, JwOp::GENERIC},
    {40, "JW2_PZT3_CMD", 2, 3, JwOp::GENERIC},
    {41, "JW2_PZT3_RESET_CMD", 2, 0, JwOp::GENERIC},
    {42, "JW2_PZT3_STATUS_CMD", 2, 3, JwOp::GENERIC},
    {43, "JW2_PZT3_PWRCHK_CMD", 2, 3, JwOp::GENERIC},
    {44, "JW2_PZT3_RAMP_CMD", 8, 0, JwOp::GENERIC},
    {45, "JW2_RAMP_DATA_CMD", 4, 3, JwOp::RAMP_DATA},
    {46, "JW2_RAMP_COMPLETE_CMD", 2, 0, JwOp::GENERIC},
    {47, "JW2_RAMP_DELETE_CMD", 3, 0, JwOp::GENERIC},
    {48, "JW2_RAMP_IDLE_CMD", 2, 3, JwOp::GENERIC},
    {49, "JW2_POWER_CHK_CMD", 2, 3, JwOp::POWER_CHK},
    {50, "JW2_BRELT_CMD", 2, 3, JwOp::GENERIC},
    {51, "JW2_DD_VOLTCHK_CMD", 2, 3, JwOp::DD_VOLT_CHK},
    {52, "JW2_READ_IO_CMD", 4, 5, JwOp::READ_IO},
    {53, "JW2_WRITE_IO_CMD", 5, 0, JwOp::WRITE_IO},
    {54, "JW2_CAMERA_RES_CMD", 3, 0, JwOp::CAMERA_RES},
    {55, "JW2_ALIGN_VIEW_CMD", 0, 3, JwOp::BOARD_ONLY},
    {56, "JW2_CUSTOM_CAMERA_CMD", 4, 0, JwOp::CUSTOM_CAMERA},
    {57, "JW2_RING_SPOT_CMD", 0, 3, JwOp::BOARD_ONLY},
    {58, "JW2_CHANGE_RINGSPOT_CMD", 3, 0, JwOp::GENERIC},
    {59, "JW2_CHANGE_ALIGNVIEW_CMD", 3, 0, JwOp::GENERIC},
    {60, "JW2_WAND_MODE2_CMD", 2, 3, JwOp::GENERIC},
    {61, "JW2_AV_MOVING_CMD", 2, 3, JwOp::GENERIC},
    {62, "JW2_RS_MOVING_CMD", 2, 3, JwOp::GENERIC},
};
// PZT_SET has length 4 here, room for one 16-bit gain, so apply() stores the first gain and leaves
// the other two. Row 0 is kept so that index and code agree, although row() hides it.
const JwCommandRow k_hesk[] = {
    {0, "HESK_INVALID_CMD", 0, 0, JwOp::BOARD_ONLY},
    {1, "HESK_PZT_SET_CMD", 4, 0, JwOp::PZT_SET},
    {2, "HESK_SHUTTER_STATE_CMD", 3, 0, JwOp::SHUTTER_STATE},
    {3, "HESK_LLC_SET_CMD", 3, 0, JwOp::LLC_SET},
    {4, "HESK_LLC_READ_CMD", 2, 3, JwOp::LLC_READ},
    {5, "HESK_EE_SERIAL_SET_CMD", 6, 0, JwOp::SERIAL_SET},
    {6, "HESK_EE_SERIAL_READ_CMD", 2, 6, JwOp::SERIAL_READ},
    {7, "HESK_EE_CAMERA_SET_CMD", 3, 0, JwOp::CAMERA_SET},
    {8, "HESK_EE_CAMERA_READ_CMD", 2, 3, JwOp::CAMERA_READ},
    {9, "HESK_EE_LIGHT_SET_CMD", 3, 0, JwOp::LIGHT_SET},
    {10, "HESK_EE_LIGHT_READ_CMD", 2, 3, JwOp::LIGHT_READ},
    {11, "HESK_EE_SYSTEM_SET_CMD", 3, 0, JwOp::SYSTEM_SET},
    {12, "HESK_EE_SYSTEM_READ_CMD", 2, 3, JwOp::SYSTEM_READ},
    {13, "HESK_EE_SYSDATE_SET_CMD", 4, 0, JwOp::SYSDATE_SET},
    {14, "HESK_EE_SYSDATE_READ_CMD", 2, 4, JwOp::SYSDATE_READ},
    {15, "HESK_EE_INSTRBD_SET_CMD", 3, 0, JwOp::INSTRBD_SET},
    {16, "HESK_EE_INSTRBD_READ_CMD", 2, 3, JwOp::INSTRBD_READ},
    {17, "HESK_ADC_P12_READ_CMD", 2, 3, JwOp::ADC_P12},
    {18, "HESK_ADC_N15_READ_CMD", 2, 3, JwOp::ADC_N15},
    {19, "HESK_ADC_P15_READ_CMD", 2, 3, JwOp::ADC_P15},
    {20, "HESK_SYSERR_CMD", 2, 3, JwOp::SYSERR},
    {21, "HESK_RESET_UART_CMD", 2, 0, JwOp::RESET_UART},
    {22, "HESK_RAMP_START_CMD", 3, 0, JwOp::GENERIC},
    {23, "HESK_RAMP_REQUEST_CMD", 2, 6, JwOp::GENERIC},
    {24, "HESK_SW_VERSION_CMD", 2, 3, JwOp::SW_VERSION},
    {25, "HESK_RAMP_LOAD_CMD", 15, 0, JwOp::GENERIC},
    {26, "HESK_RAMP_DAC_CMD", 4, 0, JwOp::GENERIC},
    {27, "HESK_WAND_CMD", 3, 0, JwOp::GENERIC},
    {28, "HESK_LLC_STABLE_CMD", 2, 3, JwOp::GENERIC},
    {29, "HESK_FKEY_CMD", 0, 3, JwOp::BOARD_ONLY},
    {30, "HESK_VIDEO_PR_CMD", 2, 0, JwOp::GENERIC},
    {31, "HESK_LOCK_POS_CMD", 3, 0, JwOp::GENERIC},
    {32, "HESK_WAND_MOTION_CMD", 2, 3, JwOp::GENERIC},
    {33, "HESK_WAND_MODE_CMD", 2, 3, JwOp::GENERIC},
    {34, "HESK_RAMP_DATA_CMD", 4, 3, JwOp::RAMP_DATA},
    {35, "HESK_RAMP_COMPLETE_CMD", 2, 0, JwOp::GENERIC},
    {36, "HESK_RAMP_DELETE_CMD", 3, 0, JwOp::GENERIC},
    {37, "HESK_RAMP_IDLE_CMD", 2, 3, JwOp::GENERIC},
    {38, "HESK_POWER_CHK_CMD", 2, 3, JwOp::POWER_CHK},
    {39, "HESK_ALIGN_VIEW_CMD", 0, 3, JwOp::BOARD_ONLY},
    {40, "HESK_READ_IO_CMD", 4, 5, JwOp::READ_IO},
    {41, "HESK_WRITE_IO_CMD", 5, 0, JwOp::WRITE_IO},
    {42, "HESK_SHUTTER_OUTPUT_CMD", 3, 0, JwOp::SHUTTER_OUTPUT},
};
// The motor commands stay GENERIC on this board: its move carries one argument and its read none,
// while MOTOR_MOVE reads three arguments and MOTOR_READ needs a motor number.
const JwCommandRow k_vant[] = {
    {0, "VANT_INVALID_CMD", 0, 0, JwOp::BOARD_ONLY},
    {1, "VANT_MOTOR_MOVE_CMD", 3, 0, JwOp::GENERIC},
    {2, "VANT_MOTOR_READ_CMD", 2, 3, JwOp::GENERIC},
    {3, "VANT_LLC_SET_CMD", 4, 0, JwOp::LLC_SET},
    {4, "VANT_LLC_READ_CMD", 2, 4, JwOp::LLC_READ},
    {5, "VANT_READ_KVT_LOCKEDP_CMD", 2, 3, JwOp::KVT_LOCKED},
    {6, "VANT_READ_KVT_MEASERR_CMD", 2, 3, JwOp::KVT_MEASERR},
    {7, "VANT_RAMP_REQUEST_CMD", 2, 14, JwOp::GENERIC},
    {8, "VANT_EE_SERIAL_SET_CMD", 6, 0, JwOp::SERIAL_SET},
    {9, "VANT_EE_SERIAL_READ_CMD", 2, 6, JwOp::SERIAL_READ},
    {10, "VANT_EE_CAMERA_SET_CMD", 3, 0, JwOp::CAMERA_SET},
    {11, "VANT_EE_CAMERA_READ_CMD", 2, 3, JwOp::CAMERA_READ},
    {12, "VANT_EE_LIGHT_SET_CMD", 3, 0, JwOp::LIGHT_SET},
    {13, "VANT_EE_LIGHT_READ_CMD", 2, 3, JwOp::LIGHT_READ},
    {14, "VANT_EE_SYSTEM_SET_CMD", 3, 0, JwOp::SYSTEM_SET},
    {15, "VANT_EE_SYSTEM_READ_CMD", 2, 3, JwOp::SYSTEM_READ},
    {16, "VANT_EE_SYSDATE_SET_CMD", 4, 0, JwOp::SYSDATE_SET},
    {17, "VANT_EE_SYSDATE_READ_CMD", 2, 4, JwOp::SYSDATE_READ},
    {18, "VANT_EE_INSTRBD_SET_CMD", 3, 0, JwOp::INSTRBD_SET},
    {19, "VANT_EE_INSTRBD_READ_CMD", 2, 3, JwOp::INSTRBD_READ},
    {20, "VANT_ADC_P12_READ_CMD", 2, 3, JwOp::ADC_P12},
    {21, "VANT_ADC_N15_READ_CMD", 2, 3, JwOp::ADC_N15},
    {22, "VANT_ADC_P15_READ_CMD", 2, 3, JwOp::ADC_P15},
    {23, "VANT_SYSERR_CMD", 2, 3, JwOp::SYSERR},
    {24, "VANT_RESET_UART_CMD", 2, 0, JwOp::RESET_UART},
    {25, "VANT_READ_IO_CMD", 4, 5, JwOp::READ_IO},
    {26, "VANT_WRITE_IO_CMD", 5, 0, JwOp::WRITE_IO},
    {27, "VANT_SW_VERSION_CMD", 2, 3, JwOp::SW_VERSION},
    {28, "VANT_RAMP_LOAD_CMD", 15, 0, JwOp::GENERIC},
    {29, "VANT_RAMP_DAC_CMD", 4, 0, JwOp::GENERIC},
    {30, "VANT_RAMP_DATA_CMD", 4, 3, JwOp::RAMP_DATA},
    {31, "VANT_RAMP_COMPLETE_CMD", 2, 0, JwOp::GENERIC},
    {32, "VANT_RAMP_ABORT_CMD", 2, 0, JwOp::GENERIC},
    {33, "VANT_RAMP_DELETE_CMD", 3, 0, JwOp::GENERIC},
    {34, "VANT_RAMP_IDLE_CMD", 2, 3, JwOp::GENERIC},
    {35, "VANT_RAMP_START_CMD", 3, 0, JwOp::GENERIC},
    {36, "VANT_POWER_CHK_CMD", 2, 3, JwOp::POWER_CHK},
    {37, "VANT_PIFOC_LEVEL_CMD", 4, 0, JwOp::GENERIC},
    {38, "VANT_PIFOC_RESET_CMD", 5, 0, JwOp::GENERIC},
    {39, "VANT_RESET_KVT_CMD", 2, 0, JwOp::KVT_RESET},
    {40, "VANT_RAMP_UPDATERATE_CMD", 5, 3, JwOp::GENERIC},
    {41, "VANT_CUSTOM_CAMERA_CMD", 10, 0, JwOp::CUSTOM_CAMERA},
};

// A first byte above this cannot open a request; take_request() drops it and looks for a frame at
// the next byte.
constexpr int MAX_LENGTH = 127;
// Bounds how long take_request() waits for a block: at most 1024 sample bytes and their checksum
// after the header.
constexpr int MAX_BLOCK_POINTS = 512;
// Sent as the code of a frame without data, so an acknowledgement is 02 FF FF on the line and a
// refusal 02 FE FE.
constexpr std::uint8_t ACK = 0xFF;
constexpr std::uint8_t REFUSE = 0xFE;

// The sum is kept modulo 256 by the final cast: 0x9C + 0x70 = 0x10C gives 0x0C. A count of zero
// gives 0.
std::uint8_t sum8(const std::uint8_t* bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum);
}

std::string printf_text(const char* format, ...) QS_PRINTF(1, 2);
std::string printf_text(const char* format, ...) {
  // Longer text is cut at 255 characters, since vsnprintf keeps to the buffer and ends it with a
  // null.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// What the board refuses in the arguments of a request of the right length (section 5); empty
// for nothing.
std::string argument_violation(JwPersonality personality, const JwCommandRow& cmd,
                               const std::vector<std::uint8_t>& args);

// High byte first: 0E 65 is 3685. The caller has to be sure of two readable bytes; here that comes
// from the request length in the table.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Sends the low 16 bits, high byte first; anything above them is lost, which is why 32-bit values
// go through here as two halves.
void put16(std::vector<std::uint8_t>* out, unsigned value) {
  out->push_back(static_cast<std::uint8_t>(value >> 8));
  out->push_back(static_cast<std::uint8_t>(value));
}

// The ramp slot commands (section 5).
struct RampSlotCodes {
  int request;        // the list of loaded ramps
  int remove;         // the delete of one slot
  std::size_t slots;  // slots the board has
};
// Declared this early because defaults() sizes the slot lists from it.
RampSlotCodes ramp_slot_codes(JwPersonality personality);
std::string ramp_slot_violation(JwPersonality personality, const JwCommandRow& cmd,
                                const std::vector<std::uint8_t>& args);
// True when the code was this board's slot delete, which tells apply() that nothing is left to do
// by role.
bool apply_ramp_slots(JwPersonality personality, JwBoardState* s, int code,
                      const std::vector<std::uint8_t>& args);
// Ramp upload, PIFOC and devices (section 7).
std::string device_violation(JwPersonality personality, const JwBoardState& s, int code, bool block,
                             const std::vector<std::uint8_t>& args);
void apply_device(JwPersonality personality, JwBoardState* s, int code, bool block,
                  const JwRequest& request, std::vector<std::string>* violations);
// Takes the state by pointer because answering uses up scripted readings and poll counts;
// ramp_slot_reply() just copies the slot list and takes it const.
void device_reply(JwPersonality personality, JwBoardState* s, int code,
                  const std::vector<std::uint8_t>& args, std::vector<std::uint8_t>* data);
void ramp_slot_reply(JwPersonality personality, const JwBoardState& s, int code,
                     std::vector<std::uint8_t>* data);

// The state of a board just switched on, built for the constructor and again for reset(). Fields
// not set here keep the initial values of JwBoardState.
JwBoardState defaults(JwPersonality personality) {
  JwBoardState s;
  s.boardType = static_cast<std::uint8_t>(personality);
  // Derived from the board type, so boards of different personalities start with different serial
  // numbers.
  s.serialNumber = 10000u + s.boardType;
  s.cameraType = 1;
  s.lightType = 1;
  s.buildDate = 2215;  // year 22, week 15
  s.adcP12 = 0xC0;
  s.adcN15 = 0x40;
  s.adcP15 = 0xC1;
  s.adcP200 = 0xC8;
  switch (personality) {
    case JwPersonality::BRANT:
      s.systemType = 5;
      s.swVersion = 0x31;
      s.llcLevel = 4095;  // light off: the board is sent 4095 - level
      break;
    case JwPersonality::LORR:
      s.systemType = 8;
      s.swVersion = 0x24;
      break;
    case JwPersonality::HESK:
      s.systemType = 12;
      s.swVersion = 0x12;
      break;
    case JwPersonality::VANT:
      s.systemType = 16;
      s.swVersion = 0x41;
      // The largest level this board accepts (see llc_wire_max), which is light off, as 4095 is
      // for BRANT.
      s.llcLevel = 3685;
      break;
  }
  // 0xFF marks an empty slot. Both lists get the board's slot count and have to stay the same
  // length, because code that checks a slot in one then indexes the other.
  s.rampSlots.assign(ramp_slot_codes(personality).slots, 0xFF);
  s.slotData.assign(ramp_slot_codes(personality).slots, {});
  return s;
}

}  // namespace

// ---- 2. Faults ----

JwFault JwFault::bad_checksum(int replies) {
  // The reply's last byte goes out one too high; the command itself is still carried out.
  JwFault f;
  f.kind = JwFaultKind::BadChecksum;
  f.replies = replies;
  return f;
}

// The board answers 0xFE and its state stays as it was, as if the command had not been understood.
// The request is still recorded.
JwFault JwFault::refuse(int replies) {
  JwFault f;
  f.kind = JwFaultKind::Refuse;
  f.replies = replies;
  return f;
}

// The command is not carried out and its reply is dropped. Unsolicited frames of another active
// fault still go.
JwFault JwFault::silence(int replies) {
  JwFault f;
  f.kind = JwFaultKind::Silence;
  f.replies = replies;
  return f;
}

// The command takes effect at once and just its answer waits. Several active delays add up: 50 ms
// and 100 ms hold the reply for 150 ms.
JwFault JwFault::delayed(std::chrono::milliseconds delay, int replies) {
  JwFault f;
  f.kind = JwFaultKind::Delay;
  f.delay = delay;
  f.replies = replies;
  return f;
}

// `keep` counts bytes of the whole frame from the length byte on, so the host sees a length that
// promises more than comes: 04 06 0F FF 14 with keep 2 goes as 04 06. Compare short_reply().
JwFault JwFault::truncate(int keep, int replies) {
  JwFault f;
  f.kind = JwFaultKind::Truncate;
  f.keep = keep;
  f.replies = replies;
  return f;
}

// The frame is built with the other code, so its length and checksum are still right and only a
// check of the code can notice.
JwFault JwFault::wrong_code(std::uint8_t code, int replies) {
  JwFault f;
  f.kind = JwFaultKind::WrongCode;
  f.code = code;
  f.replies = replies;
  return f;
}

JwFault JwFault::unsolicited(int frames, std::uint8_t code, std::vector<std::uint8_t> data,
                             int replies) {
  // The frames go in the same write as the reply and directly before it, so the host has to step
  // over them to find its answer.
  JwFault f;
  f.kind = JwFaultKind::UnsolicitedAhead;
  f.frames = frames;
  f.code = code;
  f.data = std::move(data);
  f.replies = replies;
  return f;
}

JwFault JwFault::short_reply(int data_bytes, int replies) {
  // `data_bytes` counts data alone and the frame is built afterwards, so length byte and checksum
  // match the shortened data. Acknowledgements carry no data and are unchanged by it.
  JwFault f;
  f.kind = JwFaultKind::ShortReply;
  f.keep = data_bytes;
  f.replies = replies;
  return f;
}

JwFault JwFault::on(int command_code) const {
  // Returns a changed copy, so calls can be chained onto a factory:
  // JwFault::refuse(1).on(5).after(2) lets two requests of code 5 pass and refuses the third. A
  // negative code matches any command.
  JwFault f = *this;
  f.on_code = command_code;
  return f;
}

JwFault JwFault::after(int matching) const {
  JwFault f = *this;
  // Just the requests that match on_code use this count up; others leave it alone.
  f.skip = matching;
  return f;
}

// ---- 3. Control from tests ----

JwBoard::JwBoard(JwPersonality personality) : personality_(personality) {
  // The table stays fixed for the life of the board; reset() renews the state but not the
  // personality.
  switch (personality) {
    case JwPersonality::BRANT:
      table_ = k_brant;
      table_size_ = static_cast<int>(std::size(k_brant));
      break;
    case JwPersonality::LORR:
      table_ = k_lorr;
      table_size_ = static_cast<int>(std::size(k_lorr));
      break;
    case JwPersonality::HESK:
      table_ = k_hesk;
      table_size_ = static_cast<int>(std::size(k_hesk));
      break;
    case JwPersonality::VANT:
      table_ = k_vant;
      table_size_ = static_cast<int>(std::size(k_vant));
      break;
  }
  // The table and the state have to be ready before install(), because from then on arriving bytes
  // can reach on_bytes().
  state_ = defaults(personality);
  install();
}

JwBoard::~JwBoard() = default;

void JwBoard::install() {
  // The handler holds a plain `this`, so the board has to stay at its address while the peer can
  // call it.
  peer_.set_handler([this](PtyPeer&, std::string& pending) { on_bytes(pending); });
}

JwBoardState JwBoard::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void JwBoard::set_state(const JwBoardState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole state, scripts and counters included. To change one field, start from
  // state(), and mind that a request handled in between is overwritten.
  state_ = state;
}

void JwBoard::set_reply(std::uint8_t code, std::vector<std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept until reset() and used for each later reply of this code. The bytes are padded or cut to
  // the table's length when sent, and have no effect on commands that are just acknowledged.
  replies_[code] = std::move(data);
}

void JwBoard::set_bare_ack(bool bare) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While set, a plain acknowledgement is one 0x00 byte instead of the frame 02 FF FF. Refusals
  // and replies with data keep their frames.
  bare_ack_ = bare;
}

void JwBoard::inject(const JwFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Faults are kept in the order given and all that match a request act on it together; a later
  // one does not wait for an earlier one to run out.
  faults_.push_back(fault);
}

void JwBoard::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void JwBoard::send_ramp_message(bool ended, int slot) {
  // The message names slots from 1 while the state counts them from 0: the end of slot 0 goes as
  // 03 9C 01 9D. The board's own running slot is not changed by this.
  send_message(ended ? 0x9C : 0x9B, {static_cast<std::uint8_t>(slot + 1)});
}

void JwBoard::send_message(std::uint8_t code, const std::vector<std::uint8_t>& data) {
  // Works from the arguments alone and takes no lock, so it can be called whatever the board is
  // doing.
  peer_.send(frame(code, data));
}

std::vector<JwRequest> JwBoard::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<JwCall> JwBoard::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps code and arguments alone, which makes a list that is easy to compare; names, raw frames
  // and ramp samples are found through requests().
  std::vector<JwCall> out;
  out.reserve(requests_.size());
  for (const JwRequest& r : requests_) out.push_back({r.code, r.args});
  return out;
}

std::ostream& operator<<(std::ostream& out, const JwCall& call) {
  // Prints code 33 with arguments 0E 65 as 33[0e 65], and a code without arguments as the bare
  // number. The cast keeps the code from being printed as a character.
  out << static_cast<int>(call.code);
  if (call.args.empty()) return out;
  out << '[';
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", call.args[i]);
    out << (i == 0 ? "" : " ") << hex;
  }
  return out << ']';
}

std::vector<std::string> JwBoard::violations() const { return peer_.violations(); }

bool JwBoard::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every decoded request since construction or reset(), refused ones included, so `count`
  // is a running total and not a number of new requests. It can return before the answer is sent,
  // because answers go out after the count is raised. False means the time ran out.
  return requests_cv_.wait_for(lock, timeout, [&] { return decoded_total_ >= count; });
}

const JwCommandRow* JwBoard::row(int code) const {
  // Callers pass codes straight from the line, so anything outside the table gives null and is
  // handled as an unknown code.
  if (code < 0 || code >= table_size_) return nullptr;
  // HESK boards have no command 0.
  if (personality_ == JwPersonality::HESK && code == 0) return nullptr;
  return &table_[code];
}

int JwBoard::request_length(int code) const {
  // -1 tells an unknown code from a message that only the board sends, whose request length is 0.
  const JwCommandRow* r = row(code);
  return r != nullptr ? r->request : -1;
}

int JwBoard::reply_length(int code) const {
  // 0 means the command is acknowledged, -1 that the board has no such code.
  const JwCommandRow* r = row(code);
  return r != nullptr ? r->reply : -1;
}

void JwBoard::reset() {
  {
    // The lock covers the board's own records and is released before the peer is reset, because
    // the handler takes the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = defaults(personality_);
    replies_.clear();
    faults_.clear();
    requests_.clear();
    // wait_requests() counts from zero again after this, in step with the emptied request list.
    decoded_total_ = 0;
    bare_ack_ = false;
  }
  peer_.reset();
  // Installed again after the peer's reset, so that the board goes on answering.
  install();
}

std::string JwBoard::frame(std::uint8_t code, const std::vector<std::uint8_t>& data) {
  std::string out;
  // The length byte covers code, data and checksum but not itself, so data has to stay within 253
  // bytes for it to fit.
  out.push_back(static_cast<char>(data.size() + 2));
  out.push_back(static_cast<char>(code));
  out.append(data.begin(), data.end());
  // The checksum leaves the length byte out: level 4095 in reply to code 6 is 04 06 0F FF 14,
  // where 06 + 0F + FF = 0x114 and 0x14 remains.
  std::uint8_t sum = code;
  for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
  out.push_back(static_cast<char>(sum));
  return out;
}

// ---- 4. Taking requests apart and answering them ----

void JwBoard::on_bytes(std::string& pending) {
  // Answers are collected under the lock and sent after it is released, so sending does not hold
  // up callers that read the state.
  std::vector<outgoing> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One call can bring several requests or part of one. The loop takes all complete ones and
    // leaves the rest in pending for the next bytes.
    while (take_request(pending, &out)) {
    }
  }
  for (const outgoing& o : out) {
    if (o.delay.count() > 0) {
      peer_.send_after(o.bytes, o.delay);
    } else {
      peer_.send(o.bytes);
    }
  }
}

// Takes one request off the front of pending when it is complete, queues its answer and says
// whether it took anything. Called with the lock held.
bool JwBoard::take_request(std::string& pending, std::vector<outgoing>* out) {
  if (pending.empty()) return false;
  // The cast matters: a plain char may be signed, and a byte such as 0xFE would then come out
  // negative.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending[i]); };
  int length = byte(0);
  if (length == 0 || length > MAX_LENGTH) {
    // No frame starts with this byte: drop it and look at the next one.
    peer_.add_violation(printf_text("bad length byte 0x%02x", length));
    pending.erase(0, 1);
    // True without an answer queued: the caller's loop goes on at the next byte, so noise costs
    // one violation a byte until a possible length turns up.
    return true;
  }
  // Waits for the length byte and all it counts. Since the length is at least 1 here, byte 1 can
  // be read below.
  if (pending.size() < static_cast<std::size_t>(length) + 1) return false;

  JwRequest request;
  request.code = byte(1);
  // A length of 1 has no room for both a code and a checksum, so it is treated as an unknown code.
  const JwCommandRow* cmd = length >= 2 ? row(request.code) : nullptr;
  request.name = cmd != nullptr ? cmd->name : "";
  std::size_t total = static_cast<std::size_t>(length) + 1;
  std::vector<std::string> refused;

  // A ramp data block: the header frame is followed by the samples and their own checksum.
  bool block = cmd != nullptr && cmd->op == JwOp::RAMP_DATA && length == cmd->request;
  // The number of samples, which decides how many bytes belong to this request beyond its header.
  std::size_t points = 0;
  if (block) {
    // The count has to be used before the header's checksum is verified, because it is needed to
    // know whether the whole block has arrived.
    points = be16(reinterpret_cast<const std::uint8_t*>(pending.data()) + 2);
    if (points > MAX_BLOCK_POINTS) {
      // The board cannot tell where such a block ends: everything waiting goes with it.
      refused.push_back(
          printf_text("%s: block of %zu points, at most %d", cmd->name, points, MAX_BLOCK_POINTS));
      total = pending.size();
      // No longer treated as a block, so no samples are read from it; the refusal below still
      // answers the host.
      block = false;
    } else {
      // Two bytes a sample and one checksum: with 3 points the header's 5 bytes become 12 in all.
      total += 2 * points + 1;
      // Nothing has been taken off pending or recorded yet, so the header is simply parsed again
      // when more bytes come.
      if (pending.size() < total) return false;
    }
  }

  // Points into pending and is good until the erase below; what is needed later is copied into the
  // request first.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending.data());
  request.frame.assign(bytes, bytes + total);
  // Arguments lie between code and checksum: in 04 05 00 64 69 they are bytes 2 and 3, and byte 4
  // is the checksum. For a block they are the two count bytes.
  if (length >= 2) request.args.assign(bytes + 2, bytes + length);
  std::uint8_t sum = sum8(bytes + 1, static_cast<std::size_t>(length) - 1);
  // The order of these checks matters. The argument and device checks index the arguments
  // directly, so they may run only once the command is known and its length matches the table. The
  // first check that fails is the one reported.
  if (cmd == nullptr) {
    refused.push_back(printf_text("unknown code %d (length %d)", request.code, length));
  } else if (cmd->op == JwOp::BOARD_ONLY) {
    refused.push_back(printf_text("%s: sent only by the board", cmd->name));
  } else if (length != cmd->request) {
    refused.push_back(
        printf_text("%s: length %d, the table says %d", cmd->name, length, cmd->request));
  } else if (cmd->op == JwOp::SHUTTER_STATE && bytes[2] > 1) {
    // The HESK shutter is closed (0) or integrating (1); nothing else.
    refused.push_back(printf_text("%s: state %d", cmd->name, bytes[2]));
  } else if (std::string v = argument_violation(personality_, *cmd, request.args); !v.empty()) {
    refused.push_back(std::move(v));
  } else if (std::string d = device_violation(personality_, state_, cmd->code,
                                              cmd->op == JwOp::RAMP_DATA, request.args);
             !d.empty()) {
    refused.push_back(std::move(d));
  }
  // Tested apart from the chain above, so a request with a wrong length and a wrong checksum
  // records both violations.
  if (bytes[length] != sum) {
    refused.push_back(printf_text("%s: checksum 0x%02x, expected 0x%02x", request.name.c_str(),
                                  bytes[length], sum));
  }
  // Samples are read just for a header that passed everything; a refused block still leaves
  // pending in full, samples included.
  if (block && refused.empty()) {
    const std::uint8_t* samples = bytes + length + 1;
    for (std::size_t i = 0; i < points; ++i) request.samples.push_back(be16(samples + 2 * i));
    // The samples have their own checksum, which does not cover the header.
    std::uint8_t sample_sum = sum8(samples, 2 * points);
    if (samples[2 * points] != sample_sum) {
      refused.push_back(printf_text("%s: sample checksum 0x%02x, expected 0x%02x", cmd->name,
                                    samples[2 * points], sample_sum));
    }
  }
  // Refused requests are removed as well, otherwise the same bytes would be refused again without
  // end. From here on `bytes` must not be used.
  pending.erase(0, total);

  outgoing reply;
  if (refused.empty()) {
    // `cmd` is not null here, since an unknown code has put an entry in `refused`.
    reply = reply_for(*cmd, request);
  } else {
    for (const std::string& v : refused) peer_.add_violation(v);
    // A refused request does not pass through reply_for(), so it changes no state and uses up no
    // injected fault.
    reply.bytes = frame(REFUSE, {});
  }
  // Recorded last because the request is moved away, and refused or unanswered requests are
  // recorded too.
  requests_.push_back(std::move(request));
  ++decoded_total_;
  requests_cv_.notify_all();
  // A silenced request has no bytes to send. For the others, in one batch a reply delayed by 200
  // ms makes the next one wait at least 200 ms as well, which keeps the answers in order.
  if (!reply.bytes.empty()) {
    // A delayed reply holds back whatever follows it, as one serial line would.
    if (!out->empty()) reply.delay = std::max(reply.delay, out->back().delay);
    out->push_back(std::move(reply));
  }
  return true;
}

// The reply to a well-formed request with every active fault applied; empty for none.
// Carries out the command unless a fault says the board did not.
JwBoard::outgoing JwBoard::reply_for(const JwCommandRow& cmd, const JwRequest& request) {
  // These pointers lead into faults_, so nothing may be added to or removed from that list until
  // the last use of them below.
  std::vector<JwFault*> active;
  for (JwFault& f : faults_) {
    // A negative `replies` passes this test and is not counted down later, so such a fault stays
    // until it is cleared.
    if (f.replies == 0 || (f.on_code >= 0 && f.on_code != cmd.code)) continue;
    if (f.skip > 0) {
      // With a skip of 2, the first two matching requests are answered normally and the fault acts
      // on the third.
      --f.skip;
      continue;
    }
    active.push_back(&f);
  }
  auto has = [&](JwFaultKind kind) {
    return std::any_of(active.begin(), active.end(),
                       [kind](const JwFault* f) { return f->kind == kind; });
  };
  bool silent = has(JwFaultKind::Silence);
  bool refused = has(JwFaultKind::Refuse);
  if (!silent && !refused) {
    // The state changes before the reply is built, so a read that counts as a poll reports the
    // state after that poll: a motor's arrival is seen in the very reply that brings it about.
    apply(cmd, request.args);
    std::vector<std::string> violations;
    apply_device(personality_, &state_, cmd.code, cmd.op == JwOp::RAMP_DATA, request, &violations);
    for (const std::string& v : violations) peer_.add_violation(v);
  }

  std::uint8_t code = static_cast<std::uint8_t>(cmd.code);
  std::vector<std::uint8_t> data;
  // Reply length 0 in the table means the command is acknowledged and has no data.
  bool ack = cmd.reply == 0;
  if (refused) {
    code = REFUSE;
  } else if (ack) {
    code = ACK;
  } else {
    // Bytes given through set_reply() win over the state. Scripted readings taken while building a
    // reply, such as llcReadings, are then not used up, though poll counts advanced by the command
    // itself still are.
    auto fixed = replies_.find(code);
    if (fixed != replies_.end()) {
      data = fixed->second;
    } else {
      if (cmd.op == JwOp::LLC_READ && !state_.llcReadings.empty()) {
        // The light moving: the next reading of the script.
        state_.llcLevel = state_.llcReadings.front();
        state_.llcReadings.erase(state_.llcReadings.begin());
      }
      const JwBoardState& s = state_;
      switch (cmd.op) {
        case JwOp::LLC_READ:
          // Two data bytes on boards whose table says 4, one on those whose table says 3.
          if (cmd.reply >= 4) {
            put16(&data, s.llcLevel);
          } else {
            data.push_back(static_cast<std::uint8_t>(s.llcLevel));
          }
          break;
        case JwOp::LLC_MODE_READ:
          data.push_back(s.llcMode);
          break;
        case JwOp::SERIAL_READ:
          // Four bytes, high half first: serial number 10005 goes as 00 00 27 15.
          put16(&data, s.serialNumber >> 16);
          put16(&data, s.serialNumber & 0xFFFF);
          break;
        case JwOp::CAMERA_READ:
          data.push_back(s.cameraType);
          break;
        case JwOp::LIGHT_READ:
          data.push_back(s.lightType);
          break;
        case JwOp::SYSTEM_READ:
          data.push_back(s.systemType);
          break;
        case JwOp::SYSDATE_READ:
          put16(&data, s.buildDate);
          break;
        case JwOp::INSTRBD_READ:
          data.push_back(s.boardType);
          break;
        case JwOp::ADC_P12:
          data.push_back(s.adcP12);
          break;
        case JwOp::ADC_N15:
          data.push_back(s.adcN15);
          break;
        case JwOp::ADC_P15:
          data.push_back(s.adcP15);
          break;
        case JwOp::ADC_P200:
          // This reading follows the PZT power command: switching the power off makes the board
          // report the other value.
          data.push_back(s.pztPower != 0 ? s.adcP200 : s.adcP200Off);
          break;
        case JwOp::SYSERR:
          data.push_back(s.sysErr);
          break;
        case JwOp::PZT_CHK:
          data.push_back(s.pztChk);
          break;
        case JwOp::POWER_CHK:
          data.push_back(s.powerChk);
          break;
        case JwOp::SW_VERSION:
          data.push_back(s.swVersion);
          break;
        case JwOp::MOTOR_READ:
          // Within the array because argument_violation() lets only motors 0 and 1 through.
          data.push_back(s.motorPos[request.args[0]]);
          break;
        case JwOp::EXPANSION_BD:
          data.push_back(s.expansionBd);
          break;
        case JwOp::KVT_LOCKED:
          data.push_back(s.kvtLocked);
          break;
        case JwOp::KVT_MEASERR:
          data.push_back(s.kvtMeasErr);
          break;
        case JwOp::READ_IO: {
          // The address comes back ahead of the value.
          std::uint16_t address = be16(request.args.data());
          auto it = s.io.find(address);
          put16(&data, address);
          // An address that was not written reads as 0, and reading it does not create an entry.
          data.push_back(it != s.io.end() ? it->second : 0);
          break;
        }
        case JwOp::RAMP_DATA:
          // One scripted status for each block received, then the standing one. This lets a chosen
          // block of an upload fail.
          if (!state_.rampBlockStatuses.empty()) {
            data.push_back(state_.rampBlockStatuses.front());
            state_.rampBlockStatuses.erase(state_.rampBlockStatuses.begin());
          } else {
            data.push_back(s.rampBlockStatus);
          }
          break;
        case JwOp::DD_VOLT_CHK:
          data.push_back(s.ddVoltChk);
          break;
        default:
          // The slot list is assigned and device readings are appended, so this call has to come
          // first. No board uses one code for both. If neither adds anything, data stays empty and
          // is filled with zeros below.
          ramp_slot_reply(personality_, s, cmd.code, &data);
          device_reply(personality_, &state_, cmd.code, request.args, &data);
          break;
      }
    }
    // Brings the data to the table's length, adding zeros or cutting the end, so the reply length
    // holds whatever the source was. A shortening fault comes after this, or it would be padded
    // out again.
    data.resize(static_cast<std::size_t>(cmd.reply) - 2, 0);
    for (const JwFault* f : active) {
      if (f->kind == JwFaultKind::ShortReply) {
        // A negative `keep` counts as 0, and one larger than the data leaves it whole.
        data.resize(std::min(data.size(), static_cast<std::size_t>(std::max(f->keep, 0))));
      }
    }
  }

  std::chrono::milliseconds delay{0};
  for (const JwFault* f : active) {
    // Replaces an acknowledgement or refusal code as well; with several such faults the last one
    // counts.
    if (f->kind == JwFaultKind::WrongCode) code = f->code;
  }
  // The code is tested again because a wrong-code fault may have replaced the acknowledgement, and
  // that has to go as a full frame to show its code.
  std::string reply = bare_ack_ && ack && code == ACK ? std::string(1, '\0') : frame(code, data);
  for (const JwFault* f : active) {
    switch (f->kind) {
      case JwFaultKind::BadChecksum:
        // A bare acknowledgement has no checksum to spoil, so the full frame is built first.
        if (reply.size() == 1) reply = frame(code, data);
        reply.back() = static_cast<char>(reply.back() + 1);
        break;
      case JwFaultKind::Truncate:
        // Cuts the finished frame without touching its length byte; a `keep` beyond the end
        // changes nothing.
        reply.resize(std::min(reply.size(), static_cast<std::size_t>(std::max(f->keep, 0))));
        break;
      case JwFaultKind::Delay:
        delay += f->delay;
        break;
      default:
        break;
    }
  }
  std::string ahead;
  for (const JwFault* f : active) {
    if (f->kind != JwFaultKind::UnsolicitedAhead) continue;
    // Each fault adds its frames in the order the faults were injected, all before the one reply.
    for (int i = 0; i < f->frames; ++i) ahead += frame(f->code, f->data);
  }
  // Just the reply is dropped, so silence together with unsolicited frames looks like a board that
  // talks but does not answer.
  if (silent) reply.clear();

  for (JwFault* f : active) {
    // A fault is used up by each request it matched, even where it had no effect, such as a
    // shortened reply on an acknowledgement.
    if (f->replies > 0) --f->replies;
  }
  // Has to follow the last use of `active`, since removing entries moves the ones behind them.
  std::erase_if(faults_, [](const JwFault& f) { return f.replies == 0; });
  return {ahead + reply, delay};
}

// Carries out a set command on the state; argument counts were checked against the table.
void JwBoard::apply(const JwCommandRow& cmd, const std::vector<std::uint8_t>& args) {
  JwBoardState& s = state_;
  // A slot delete is fully handled there as far as the slot list goes; the ramp data of the slot
  // is dropped later by apply_device().
  if (apply_ramp_slots(personality_, &s, cmd.code, args)) return;
  const std::uint8_t* a = args.data();
  switch (cmd.op) {
    case JwOp::LLC_SET:
      // The board's table decides the width: two argument bytes are a 16-bit level, one is the
      // level itself.
      s.llcLevel = args.size() >= 2 ? be16(a) : a[0];
      break;
    case JwOp::LLC_MODE_SET:
      // The mode, then the level: one byte on LORR boards, 16 bits on BRANT boards.
      s.llcMode = a[0];
      s.llcLevel = args.size() >= 3 ? be16(a + 1) : a[1];
      break;
    case JwOp::SERIAL_SET:
      // Widened before the shift, so that the high half is not pushed through a signed int.
      s.serialNumber = static_cast<std::uint32_t>(be16(a)) << 16 | be16(a + 2);
      break;
    case JwOp::CAMERA_SET:
      s.cameraType = a[0];
      break;
    case JwOp::LIGHT_SET:
      s.lightType = a[0];
      break;
    case JwOp::SYSTEM_SET:
      s.systemType = a[0];
      break;
    case JwOp::SYSDATE_SET:
      s.buildDate = be16(a);
      break;
    case JwOp::INSTRBD_SET:
      s.boardType = a[0];
      break;
    case JwOp::PZT_SET:
      // Stores as many gains as the request carries: six argument bytes give three, the two bytes
      // of a HESK request give one and leave the others alone.
      for (std::size_t i = 0; i < 3 && 2 * i + 1 < args.size(); ++i)
        s.pztGains[i] = be16(a + 2 * i);
      break;
    case JwOp::PZT_POWER:
      s.pztPower = a[0];
      break;
    case JwOp::PZT_TYPE:
      s.pztType = a[0];
      break;
    case JwOp::CAMERA_RES:
      s.cameraRes = a[0];
      break;
    case JwOp::CUSTOM_CAMERA:
      // Kept as raw bytes because the length differs by board: 8 bytes on BRANT and VANT, 2 on
      // LORR.
      s.customCamera = args;
      break;
    case JwOp::LCZDRIVE:
      s.lczDrive = a[0];
      break;
    case JwOp::PZT3_DISCONNECT:
      s.pzt3Disconnect = a[0];
      break;
    case JwOp::ZOOMPOS_REPORT:
      s.zoomReport = a[0];
      break;
    case JwOp::TURRETPOS_REPORT:
      s.turretReport = a[0];
      break;
    case JwOp::RESET_UART:
      ++s.uartResets;
      break;
    case JwOp::MOTOR_MOVE: {
      // Motor, value byte, position; the motor sets off now and arrives after its polls.
      int m = a[0];
      s.motorValue[m] = a[1];
      s.motorTarget[m] = a[2];
      // With motorPolls at 2, the next two reads still give the old position and the third gives
      // the new one. 0 means the motor is there at once; NEVER leaves it moving for good.
      s.motorPollsLeft[m] = s.motorPolls;
      s.motorMoving[m] = s.motorPolls != 0;
      if (s.motorPolls == 0) s.motorPos[m] = a[2];
      break;
    }
    case JwOp::MOTOR_READ: {
      // A poll: the move under way counts down, and is reached on the poll after its last.
      int m = a[0];
      // A motor at rest, or one that is to stay on its way, is not changed by being read.
      if (!s.motorMoving[m] || s.motorPollsLeft[m] == JwBoardState::NEVER) break;
      if (s.motorPollsLeft[m] > 0) {
        --s.motorPollsLeft[m];
      } else {
        // Arrival happens in the read that finds the count at 0, and that same read already
        // reports the target.
        s.motorPos[m] = s.motorTarget[m];
        s.motorMoving[m] = false;
      }
      break;
    }
    case JwOp::KVT_RESET:
      ++s.kvtResets;
      // The reset clears the measurement error but leaves the lock state as it was.
      s.kvtMeasErr = 0;
      break;
    case JwOp::WRITE_IO:
      s.io[be16(a)] = a[2];
      break;
    case JwOp::SHUTTER_OUTPUT:
      s.shutterOutput = a[0];
      break;
    case JwOp::SHUTTER_STATE:
      s.shutterState = a[0];
      break;
    // Plain reads change nothing here, and the commands of section 7 are carried out by
    // apply_device() right after this.
    default:
      break;
  }
}

// ---- 5. Arguments the board refuses ----
//
// The library checks these values before it sends them, so a request that carries one is a
// fault of the library: the board records it and refuses the request. Lengths were checked
// against the table before this is asked.

namespace {

// The largest light level each board takes on its wire (BRANT and VANT boards are sent the
// complement of the level, so this is also the darkest level).
unsigned llc_wire_max(JwPersonality personality) {
  // These are levels as they travel, so they also fit the field: the two boards with one-byte
  // levels stay at or below 255.
  switch (personality) {
    case JwPersonality::BRANT:
      return 4095;
    case JwPersonality::LORR:
      return 159;
    case JwPersonality::HESK:
      return 255;
    case JwPersonality::VANT:
      return 3685;
  }
  return 0;
}

// The addresses accepted for reads and writes run from 0x1000 to 0x17FF, both ends included.
constexpr unsigned IO_FIRST = 4096;
constexpr unsigned IO_LAST = 6143;

std::string argument_violation(JwPersonality personality, const JwCommandRow& cmd,
                               const std::vector<std::uint8_t>& args) {
  // Indexed without size checks below, which is sound because take_request() has compared the
  // length with the table first.
  const std::uint8_t* a = args.data();
  switch (cmd.op) {
    case JwOp::LLC_SET: {
      // Read in the same width as apply() stores it: 0F FF is 4095, which BRANT accepts and VANT
      // refuses.
      unsigned level = args.size() >= 2 ? be16(a) : a[0];
      if (level > llc_wire_max(personality)) {
        return printf_text("%s: level %u above %u", cmd.name, level, llc_wire_max(personality));
      }
      break;
    }
    case JwOp::ZOOMPOS_REPORT:
    case JwOp::TURRETPOS_REPORT:
      if (a[0] > 1) return printf_text("%s: flag %d, not 0 or 1", cmd.name, a[0]);
      break;
    case JwOp::MOTOR_MOVE:
      // Guards the per-motor arrays, which apply() and the reply index with this byte.
      if (a[0] > 1) return printf_text("%s: motor %d, not 0 or 1", cmd.name, a[0]);
      if (a[2] < 1 || a[2] > 5) return printf_text("%s: position %d, not 1..5", cmd.name, a[2]);
      break;
    case JwOp::MOTOR_READ:
      // A read is checked like a move, since it advances the motor's poll count and reads its
      // position by the same index.
      if (a[0] > 1) return printf_text("%s: motor %d, not 0 or 1", cmd.name, a[0]);
      break;
    case JwOp::READ_IO:
    case JwOp::WRITE_IO: {
      unsigned address = be16(a);
      if (address < IO_FIRST || address > IO_LAST) {
        return printf_text("%s: address %u outside %u..%u", cmd.name, address, IO_FIRST, IO_LAST);
      }
      break;
    }
    default:
      // Ramp slot deletes name their slot.
      return ramp_slot_violation(personality, cmd, args);
  }
  return {};
}

}  // namespace

// ---- 6. Ramp slots ----
//
// The board keeps the ID of the ramp in each slot. The request answers the whole list, one
// byte a slot (the reply length of the board's table carries exactly its slots); a delete frees
// one slot. Deletes of slots from the board's count up to 11 are acknowledged and change
// nothing, as a 4-slot board does; a slot above 11 is no slot of any board.

namespace {

// The highest slot number of the 12-slot boards, used as the limit on all of them.
constexpr int LAST_RAMP_SLOT = 11;

// In the order request, delete, slots. The codes have to match the rows of the board's command
// table, and the slot count its reply length less two: 14 for 12 slots, 6 for 4.
RampSlotCodes ramp_slot_codes(JwPersonality personality) {
  switch (personality) {
    case JwPersonality::BRANT:
      return {9, 37, 12};
    case JwPersonality::LORR:
      return {27, 47, 4};
    case JwPersonality::HESK:
      return {23, 36, 4};
    case JwPersonality::VANT:
      return {7, 33, 12};
  }
  // A code of -1 equals no code from the line, so no command would be taken for a slot command.
  return {-1, -1, 0};
}

std::string ramp_slot_violation(JwPersonality personality, const JwCommandRow& cmd,
                                const std::vector<std::uint8_t>& args) {
  // Called for every command without an argument check of its own, so anything but this board's
  // delete passes here.
  if (cmd.code != ramp_slot_codes(personality).remove || args.empty()) return {};
  if (args[0] <= LAST_RAMP_SLOT) return {};
  return printf_text("%s: slot %d, the last slot is %d", cmd.name, args[0], LAST_RAMP_SLOT);
}

bool apply_ramp_slots(JwPersonality personality, JwBoardState* s, int code,
                      const std::vector<std::uint8_t>& args) {
  const RampSlotCodes codes = ramp_slot_codes(personality);
  if (code != codes.remove) return false;
  // A delete without an argument is given a number just past the last slot, so the test below
  // leaves the list unchanged.
  const std::size_t slot = args.empty() ? codes.slots : args[0];
  // On a 4-slot board a delete of slot 7 fails the first test and changes nothing, yet the
  // function still returns true and the host gets its acknowledgement.
  if (slot < codes.slots && slot < s->rampSlots.size()) s->rampSlots[slot] = 0xFF;
  return true;
}

void ramp_slot_reply(JwPersonality personality, const JwBoardState& s, int code,
                     std::vector<std::uint8_t>* data) {
  // Replaces what is in `data` when the code is the list request and otherwise leaves it alone.
  if (code == ramp_slot_codes(personality).request) *data = s.rampSlots;
}

}  // namespace

// ---- 7. Ramp upload, PIFOC and the LORR and HESK devices ----
//
// A load opens with the header of a slot, takes blocks until nPoints samples came, and closes
// with the complete, which puts the ramp ID into the slot (a complete without a load changes
// nothing: the host sends one after a refused load too). A started slot runs for a number of
// idle polls. The PIFOC commands log what they were sent and answer scripted readings; the
// LORR and HESK devices keep their bytes and their changers move for a number of polls.

namespace {

// A second set of roles for rows that the command tables mark GENERIC. Checks, state changes and
// replies all look the role up by code, so one implementation serves boards that number the same
// command differently.
enum class Dev {
  NONE,
  RAMP_DAC,
  RAMP_LOAD,
  RAMP_COMPLETE,
  RAMP_IDLE,
  RAMP_START,
  RAMP_ABORT,
  RAMP_UPDATERATE,
  RAMP_DELETE,
  PIFOC_LEVEL,
  PIFOC_RESET,
  PC_READ,
  PC_ADC_SET,
  PC_ADC_READ,
  COMP_LOAD,
  PC_RAMP_DONE,
  WAND,
  WAND_MOTION,
  WAND_MODE,
  LLC_STABLE,
  LOCK_POS,
  VIDEO_PR,
  WAND_MODE2,
  CHANGE_AV,
  CHANGE_RS,
  AV_MOVING,
  RS_MOVING,
  BRELT_INIT,
  BRELT_POS,
  BRELT,
  PZT3,
  PZT3_RESET,
  PZT3_STATUS,
  PZT3_PWRCHK,
  PZT3_RAMP,
};

struct DevCode {
  int code;
  Dev op;
};

// Codes have to agree with k_brant: 32 is the ramp load here, 28 on VANT, while 32 on LORR is a
// different command altogether.
constexpr DevCode kBrantDev[] = {
    {33, Dev::RAMP_DAC},        {32, Dev::RAMP_LOAD},   {35, Dev::RAMP_COMPLETE},
    {38, Dev::RAMP_IDLE},       {39, Dev::RAMP_START},  {36, Dev::RAMP_ABORT},
    {53, Dev::RAMP_UPDATERATE}, {37, Dev::RAMP_DELETE}, {42, Dev::PIFOC_LEVEL},
    {43, Dev::PIFOC_RESET},     {46, Dev::PC_READ},     {47, Dev::PC_ADC_SET},
    {48, Dev::PC_ADC_READ},     {49, Dev::COMP_LOAD},   {50, Dev::PC_RAMP_DONE},
};
// The ramp and PIFOC commands match BRANT's under other codes. The PC and compensation commands
// are absent, as they are from k_vant.
constexpr DevCode kVantDev[] = {
    {29, Dev::RAMP_DAC},        {28, Dev::RAMP_LOAD},   {31, Dev::RAMP_COMPLETE},
    {34, Dev::RAMP_IDLE},       {35, Dev::RAMP_START},  {32, Dev::RAMP_ABORT},
    {40, Dev::RAMP_UPDATERATE}, {33, Dev::RAMP_DELETE}, {37, Dev::PIFOC_LEVEL},
    {38, Dev::PIFOC_RESET},
};
// This board has no ramp abort and no update rate command, so a started ramp ends through idle
// polls.
constexpr DevCode kLorrDev[] = {
    {30, Dev::RAMP_DAC},   {29, Dev::RAMP_LOAD},   {46, Dev::RAMP_COMPLETE}, {48, Dev::RAMP_IDLE},
    {26, Dev::RAMP_START}, {47, Dev::RAMP_DELETE}, {31, Dev::WAND},          {38, Dev::WAND_MOTION},
    {39, Dev::WAND_MODE},  {34, Dev::LLC_STABLE},  {37, Dev::LOCK_POS},      {36, Dev::VIDEO_PR},
    {60, Dev::WAND_MODE2}, {59, Dev::CHANGE_AV},   {58, Dev::CHANGE_RS},     {61, Dev::AV_MOVING},
    {62, Dev::RS_MOVING},  {32, Dev::BRELT_INIT},  {33, Dev::BRELT_POS},     {50, Dev::BRELT},
    {40, Dev::PZT3},       {41, Dev::PZT3_RESET},  {42, Dev::PZT3_STATUS},   {43, Dev::PZT3_PWRCHK},
    {44, Dev::PZT3_RAMP},
};
// The ramp, wand, lock and print commands are shared with LORR under other numbers; the changers,
// BRELT and PZT3 roles do not occur.
constexpr DevCode kHeskDev[] = {
    {26, Dev::RAMP_DAC},   {25, Dev::RAMP_LOAD},   {35, Dev::RAMP_COMPLETE}, {37, Dev::RAMP_IDLE},
    {22, Dev::RAMP_START}, {36, Dev::RAMP_DELETE}, {27, Dev::WAND},          {32, Dev::WAND_MOTION},
    {33, Dev::WAND_MODE},  {28, Dev::LLC_STABLE},  {31, Dev::LOCK_POS},      {30, Dev::VIDEO_PR},
};

// Taking the array by reference lets the compiler supply its length, so tables of different sizes
// need no count. A code not listed gives NONE, which every switch below leaves alone.
template <std::size_t N>
Dev find_dev(const DevCode (&table)[N], int code) {
  for (const DevCode& d : table) {
    if (d.code == code) return d.op;
  }
  return Dev::NONE;
}

Dev device_op(JwPersonality personality, int code) {
  switch (personality) {
    case JwPersonality::BRANT:
      return find_dev(kBrantDev, code);
    case JwPersonality::VANT:
      return find_dev(kVantDev, code);
    case JwPersonality::LORR:
      return find_dev(kLorrDev, code);
    case JwPersonality::HESK:
      return find_dev(kHeskDev, code);
  }
  return Dev::NONE;
}

void put32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  // High half first, so 0x00012345 goes as 00 01 23 45.
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

bool slot_empty(const JwBoardState& s, std::size_t slot) {
  // A slot number past the list counts as empty, so a caller that has seen false may index the
  // list with it.
  return slot >= s.rampSlots.size() || s.rampSlots[slot] == 0xFF;
}

std::string device_violation(JwPersonality personality, const JwBoardState& s, int code, bool block,
                             const std::vector<std::uint8_t>& args) {
  const Dev op = device_op(personality, code);
  const std::size_t slots = s.rampSlots.size();
  // After an upload that came up short, the board refuses every command until the host deletes
  // that slot. With slot 2 marked, even an idle poll or a delete of slot 3 is refused.
  if (s.shortSlot >= 0 && !(op == Dev::RAMP_DELETE && !args.empty() && args[0] == s.shortSlot)) {
    return printf_text("code %d after a load of slot %d completed short, not its delete", code,
                       s.shortSlot);
  }
  if (block) {
    // With the checks off, blocks are accepted at any time and in any amount; apply_device() still
    // drops those that arrive with no load open.
    if (!s.loadsChecked) return {};
    if (s.loadSlot < 0) return "ramp data block outside a load";
    const std::size_t points = be16(args.data());
    // Counts this block before it is stored: with 1000 points announced and 512 received, a second
    // block of 512 would make 1024 and is refused, while one of 488 fills the ramp exactly.
    if (s.load.samples.size() + points > s.load.nPoints) {
      return printf_text("ramp data block of %zu points after %zu of %u announced", points,
                         s.load.samples.size(), s.load.nPoints);
    }
    return {};
  }
  switch (op) {
    case Dev::RAMP_LOAD:
      // With the checks off, a second load is let through and starts over, discarding the first.
      if (s.loadsChecked && s.loadSlot >= 0) {
        return printf_text("ramp load of slot %d while slot %d loads", args[0], s.loadSlot);
      }
      // Makes sure that the complete can later store into this slot by index.
      if (args[0] >= slots) return printf_text("ramp load of slot %d of %zu", args[0], slots);
      break;
    case Dev::RAMP_START:
      // Covers slot numbers out of range too, since those count as empty.
      if (slot_empty(s, args[0])) return printf_text("ramp start of empty slot %d", args[0]);
      // One ramp at a time. The running slot becomes free through an abort or when its idle polls
      // are used up, so a host has to see it idle before starting again.
      if (s.runningSlot >= 0) {
        return printf_text("ramp start of slot %d while slot %d runs", args[0], s.runningSlot);
      }
      break;
    case Dev::RAMP_UPDATERATE:
      // An empty slot is not refused here; the reply reports it with a status of its own.
      if (args[0] >= slots) return printf_text("update rate of slot %d of %zu", args[0], slots);
      break;
    case Dev::PC_ADC_SET: {
      // Channels 0, 1, 5, 6 and 7 pass; 2 to 4 and anything above 7 are refused.
      const bool channel_ok = args[0] <= 1 || (args[0] >= 5 && args[0] <= 7);
      if (!channel_ok) return printf_text("ADC set: channel %d", args[0]);
      if (args[1] > 3) return printf_text("ADC set: range %d", args[1]);
      if (args[2] > 1) return printf_text("ADC set: enable %d", args[2]);
      break;
    }
    case Dev::PC_ADC_READ:
      if (args[0] > 1) return printf_text("ADC read: channel %d", args[0]);
      break;
    case Dev::COMP_LOAD:
      // Compensation belongs to a ramp already stored, so it has to follow the complete of that
      // slot.
      if (slot_empty(s, args[0])) return printf_text("compensation load of empty slot %d", args[0]);
      break;
    case Dev::CHANGE_AV:
    case Dev::CHANGE_RS:
      if (args[0] > 1) return printf_text("optics change to %d, not 0 or 1", args[0]);
      break;
    default:
      break;
  }
  return {};
}

void apply_device(JwPersonality personality, JwBoardState* s, int code, bool block,
                  const JwRequest& request, std::vector<std::string>* violations) {
  const std::vector<std::uint8_t>& args = request.args;
  const std::uint8_t* a = args.data();
  if (block) {
    // Samples are added in order of arrival to the load that is open, and are dropped when there
    // is none.
    if (s->loadSlot >= 0) {
      s->load.samples.insert(s->load.samples.end(), request.samples.begin(), request.samples.end());
    }
    // A data block has no role in the device tables, so there is nothing more to look up.
    return;
  }
  switch (device_op(personality, code)) {
    case Dev::RAMP_DAC:
      s->rampDac = be16(a);
      break;
    case Dev::RAMP_LOAD:
      s->loadSlot = a[0];
      // The ID waits here and reaches the slot list only with a full complete, so a slot being
      // loaded still shows its former content.
      s->loadRampID = a[1];
      // Cleared so that samples of an earlier load cannot count towards this one.
      s->load = {};
      s->load.polar = a[2];
      // The layout of the 13 argument bytes is slot, ID and one byte for `polar`, then five 16-bit
      // values from byte 3 to byte 12.
      s->load.nPoints = be16(a + 3);
      s->load.offset = be16(a + 5);
      s->load.trigStartAddr = be16(a + 7);
      s->load.trigEndAddr = be16(a + 9);
      s->load.updateRate = be16(a + 11);
      break;
    case Dev::RAMP_COMPLETE:
      if (s->loadSlot < 0) break;
      // The number has to match exactly. Only then do the ID and the data go into the slot, both
      // together.
      if (s->load.samples.size() == s->load.nPoints) {
        s->rampSlots[static_cast<std::size_t>(s->loadSlot)] = s->loadRampID;
        s->slotData[static_cast<std::size_t>(s->loadSlot)] = s->load;
      } else {
        // Marks the slot whose upload was short; the slot's ID and data stay as they were. The
        // complete itself is still acknowledged, and the next command is the first to be refused.
        s->shortSlot = s->loadSlot;
      }
      // The load is closed in either case, so a second complete does nothing.
      s->loadSlot = -1;
      s->load = {};
      break;
    case Dev::RAMP_DELETE:
      // apply_ramp_slots() has already marked the slot empty; this drops the ramp data that went
      // with it.
      if (!args.empty() && args[0] < s->slotData.size()) s->slotData[args[0]] = {};
      // The delete the board was waiting for: commands are accepted again from the next request
      // on.
      if (!args.empty() && args[0] == s->shortSlot) s->shortSlot = -1;
      break;
    case Dev::RAMP_START:
      s->runningSlot = a[0];
      // The length of the run is taken at the start, so changing rampRunPolls later affects the
      // next run and not this one.
      s->runPollsLeft = s->rampRunPolls;
      ++s->rampStarts;
      break;
    case Dev::RAMP_ABORT:
      // Counted and acknowledged even when no ramp is running.
      s->runningSlot = -1;
      ++s->rampAborts;
      break;
    case Dev::RAMP_UPDATERATE:
      // The new rate goes into the stored ramp. An empty slot keeps nothing, in step with the
      // error status that device_reply() gives.
      if (!slot_empty(*s, a[0])) s->slotData[a[0]].updateRate = be16(a + 1);
      break;
    case Dev::RAMP_IDLE:
      // A poll of a running ramp: it ends once its polls are used up.
      if (s->runningSlot >= 0 && s->runPollsLeft != JwBoardState::NEVER) {
        // With two polls, the first two reads answer busy and the third ends the ramp and answers
        // idle, because the reply is built after this step.
        if (s->runPollsLeft == 0) {
          s->runningSlot = -1;
        } else {
          --s->runPollsLeft;
        }
      }
      break;
    case Dev::PIFOC_LEVEL:
      s->pifocLevels.push_back(be16(a));
      // One time for each level at the same index, so the pace at which levels were sent can be
      // checked.
      s->pifocLevelTimes.push_back(plat_monotonic_ns());
      break;
    case Dev::PIFOC_RESET:
      // The argument bytes are a 16-bit value and then a single byte, logged as a pair.
      s->pifocResets.push_back({be16(a), a[2]});
      break;
    case Dev::PC_ADC_SET:
      // Logged in the order sent, the last value being 16 bits from bytes 3 and 4.
      s->adcSets.push_back({a[0], a[1], a[2], be16(a + 3)});
      break;
    case Dev::COMP_LOAD:
      s->compLoads.push_back(args);
      break;
    case Dev::PC_RAMP_DONE:
      ++s->pcRampDones;
      break;
    case Dev::WAND:
      s->wand = a[0];
      break;
    case Dev::LOCK_POS:
      s->lockPos = a[0];
      break;
    case Dev::VIDEO_PR:
      ++s->videoPrints;
      break;
    case Dev::CHANGE_AV:
      // The new mode is reported at once by the mode read, while the moving read goes on saying
      // busy until its polls are used up.
      s->avMode = a[0];
      s->avPollsLeft = s->avPolls;
      ++s->avChanges;
      break;
    case Dev::CHANGE_RS:
      s->ringSpotPos = a[0];
      // A change to the position it already has starts the polls again too.
      s->rsPollsLeft = s->rsPolls;
      ++s->rsChanges;
      break;
    case Dev::PZT3_RESET:
      // Clears the trips that the status read reports; the connection and switch readings are left
      // as set.
      s->pzt3Trips = 0;
      ++s->pzt3Resets;
      break;
    case Dev::PZT3_RAMP:
      // Three 16-bit gains from six argument bytes, kept apart from those of the ordinary PZT
      // command.
      for (int i = 0; i < 3; ++i) s->pzt3Gains[i] = be16(a + 2 * i);
      break;
    default:
      break;
  }
  (void)violations;
}

// A changer's moving read: moving while polls are left (NEVER: always).
std::uint8_t moving_poll(int* left) {
  // With 2 polls left the answers are 1, 1, 0. The count stops at 0, so later reads keep saying at
  // rest, while NEVER is not counted down.
  if (*left == JwBoardState::NEVER) return 1;
  if (*left == 0) return 0;
  --*left;
  return 1;
}

void device_reply(JwPersonality personality, JwBoardState* s, int code,
                  const std::vector<std::uint8_t>& args, std::vector<std::uint8_t>* data) {
  switch (device_op(personality, code)) {
    case Dev::RAMP_IDLE:
      // 1 means no ramp is running. A poll that ends the ramp has already done so in
      // apply_device(), so it answers 1.
      data->push_back(s->runningSlot < 0 ? 1 : 0);
      break;
    case Dev::RAMP_UPDATERATE:
      // The host learns of an empty slot from this status and not from a refusal; the number
      // differs between BRANT and VANT.
      if (slot_empty(*s, args[0])) {
        data->push_back(personality == JwPersonality::BRANT ? 23 : 19);
      } else {
        data->push_back(s->updateRateStatus);
      }
      break;
    case Dev::PC_ADC_READ: {
      // Channel 0 has one fixed value, and channel 1 falls back to it while it has no readings of
      // its own.
      std::uint32_t value = s->adcChannel0;
      if (args[0] == 1 && !s->adcReadings.empty()) {
        const std::size_t i =
            std::min<std::size_t>(static_cast<std::size_t>(s->adcReads), s->adcReadings.size() - 1);
        // The index was held at the last entry: with three readings, the fourth read and all later
        // ones repeat the third.
        value = s->adcReadings[i];
        ++s->adcReads;
      }
      // The shift byte goes first and the 32-bit value behind it, five data bytes for a reply
      // length of 7.
      data->push_back(s->adcShift);
      put32(data, value);
      break;
    }
    case Dev::PC_READ:
      // Each read takes the next scripted set. After the last one compReadings is left as it is,
      // so that set is repeated.
      if (s->compReads < s->compScript.size()) {
        std::copy(s->compScript[s->compReads].begin(), s->compScript[s->compReads].end(),
                  s->compReadings);
      }
      ++s->compReads;
      // The order on the wire: two 16-bit values, the 32-bit readings, then the shift byte at the
      // end, where PC_ADC_READ has it at the start.
      put16(data, s->compValues[0]);
      put16(data, s->compValues[1]);
      for (std::uint32_t r : s->compReadings) put32(data, r);
      data->push_back(s->compShift);
      break;
    case Dev::WAND_MOTION:
      data->push_back(s->wandMotion);
      break;
    case Dev::WAND_MODE:
      data->push_back(s->avMode);
      break;
    case Dev::LLC_STABLE:
      ++s->llcStableReads;
      // NEVER keeps the light unstable for good; otherwise a count of 2 answers 0 twice and then
      // whatever llcStable holds.
      if (s->llcUnstableReads == JwBoardState::NEVER) {
        data->push_back(0);
      } else if (s->llcUnstableReads > 0) {
        --s->llcUnstableReads;
        data->push_back(0);
      } else {
        data->push_back(s->llcStable);
      }
      break;
    case Dev::WAND_MODE2:
      // The position is the one last asked for, even while the moving read still says busy.
      data->push_back(s->ringSpotPos);
      break;
    case Dev::AV_MOVING:
      data->push_back(moving_poll(&s->avPollsLeft));
      break;
    case Dev::RS_MOVING:
      data->push_back(moving_poll(&s->rsPollsLeft));
      break;
    case Dev::BRELT_INIT:
      data->push_back(s->breltInitStatus);
      break;
    case Dev::BRELT_POS:
      // A scripted reading overwrites count and status together, so the last one stays in force
      // when the script ends.
      if (s->breltReads < s->breltScript.size()) {
        const JwBoardState::BreltReading& r = s->breltScript[s->breltReads];
        s->breltPos = r.count;
        s->breltStatus[0] = r.valid;
        s->breltStatus[1] = r.flag;
      }
      ++s->breltReads;
      // The cast keeps the bit pattern of a negative count: -1 goes as FF FF FF FF. The two status
      // bytes follow, six data bytes in all.
      put32(data, static_cast<std::uint32_t>(s->breltPos));
      data->push_back(s->breltStatus[0]);
      data->push_back(s->breltStatus[1]);
      break;
    case Dev::BRELT:
      data->push_back(s->brelt);
      break;
    case Dev::PZT3:
      data->push_back(s->pzt3Connected);
      break;
    case Dev::PZT3_STATUS:
      // Stays at its value over any number of reads until a PZT3 reset clears it.
      data->push_back(s->pzt3Trips);
      break;
    case Dev::PZT3_PWRCHK:
      data->push_back(s->pzt3Switch);
      break;
    default:
      break;
  }
}

}  // namespace
