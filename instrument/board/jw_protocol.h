// JW board link layer: the serial line to the BRANT, LORR, HESK and VANT instrument boards.
// Holds the link record kept in the system record, the frame format (length byte, code, data,
// 8-bit checksum), the per-board command tables, and the opener, reader and writer.
#pragma once

#include <cstdint>

#include "core/errors.h"
#include "core/serial_port.h"

struct sys_info_t;

// The board link of one system. `port` is the board's open serial port or SIO_CLOSED. The
// Tarn board has no serial port; whether its register layer is open is kept apart in
// `tarnOpen`, so a flag value is never mistaken for a port handle. `drainInput` is set when a
// send failed: the frame may still have reached the board, and its late reply must not be
// taken for the reply to the next command, so the input is drained before that one goes.
struct jw_link_t {
  sio_port_t port;
  std::uint8_t tarnOpen;
  std::uint8_t drainInput;
};

inline constexpr jw_link_t JW_LINK_CLOSED = {SIO_CLOSED, 0, 0};

// ---- Frames ---------------------------------------------------------------------------------

// A frame is: length L (the bytes that follow, 1..127), code, data, checksum, the checksum
// being the 8-bit sum of the bytes between the length and itself. A frame buffer holds the
// longest frame: the length byte and 127 more.
inline constexpr int JW_FRAME_SIZE = 128;
inline constexpr int JW_MAX_LENGTH = 127;
// A ramp data block is longer than any frame: a 5-byte header frame, 512 samples of two bytes
// and the samples' checksum. It is sent as is (no checksum added), so a block buffer holds
// exactly this many bytes.
inline constexpr int JW_RAMP_BLOCK_POINTS = 512;
inline constexpr int JW_BLOCK_MAX = 5 + 2 * JW_RAMP_BLOCK_POINTS + 1;

// Reply codes beside the echoed command code.
inline constexpr std::uint8_t JW_ACK = 0xFF;
inline constexpr std::uint8_t JW_REFUSE = 0xFE;

// What the reader is asked to expect.
enum : int {
  JW_RESP_ACK = 1,          // an acknowledgement
  JW_RESP_DATA = 2,         // a data reply
  JW_RESP_UNSOLICITED = 3,  // an unsolicited message
};

// Unsolicited-message codes. BRANT boards send the ramp messages; the other boards send
// 0x87, 0x9B and 0x9D, and 0x81 and 0x8B as well when a caller waits for a message.
inline constexpr std::uint8_t JW_MSG_81 = 0x81;
inline constexpr std::uint8_t JW_MSG_87 = 0x87;
inline constexpr std::uint8_t JW_MSG_8B = 0x8B;
inline constexpr std::uint8_t JW_MSG_9B = 0x9B;
inline constexpr std::uint8_t JW_MSG_9C = 0x9C;
inline constexpr std::uint8_t JW_MSG_9D = 0x9D;

// The reader's two outcomes that are not errors of their own: the writer sends its frame
// again on either, and the readers of unsolicited messages report either as
// ERR_JW_RECV_FAILED. Negative, so no error code can be mistaken for them; they never leave
// the board layer.
inline constexpr err_code_t JW_RECV_BAD_CHECKSUM = -1;
inline constexpr err_code_t JW_RECV_REFUSED = -2;

// ---- Command tables -------------------------------------------------------------------------

// One entry per command code: the name for messages, the request length (byte 0 of the
// request; 0 for a message only the board sends) and the reply length (byte 0 of the board's
// reply; 0 for a bare acknowledgement). Each list is code, name, request, reply.
#define JW_BRANT_COMMANDS(X)           \
  X(0, JW1_INVALID_CMD, 0, 0)          \
  X(1, JW1_MOTOR_MOVE_CMD, 5, 0)       \
  X(2, JW1_MOTOR_READ_CMD, 3, 3)       \
  X(3, JW1_PZT_SET_CMD, 8, 0)          \
  X(4, JW1_PZT_POWER_CMD, 3, 0)        \
  X(5, JW1_LLC_SET_CMD, 4, 0)          \
  X(6, JW1_LLC_READ_CMD, 2, 4)         \
  X(7, JW1_LLC_MODE_SET_CMD, 5, 0)     \
  X(8, JW1_LLC_MODE_READ_CMD, 2, 3)    \
  X(9, JW1_RAMP_REQUEST_CMD, 2, 14)    \
  X(10, JW1_EE_SERIAL_SET_CMD, 6, 0)   \
  X(11, JW1_EE_SERIAL_READ_CMD, 2, 6)  \
  X(12, JW1_EE_CAMERA_SET_CMD, 3, 0)   \
  X(13, JW1_EE_CAMERA_READ_CMD, 2, 3)  \
  X(14, JW1_EE_LIGHT_SET_CMD, 3, 0)    \
  X(15, JW1_EE_LIGHT_READ_CMD, 2, 3)   \
  X(16, JW1_EE_SYSTEM_SET_CMD, 3, 0)   \
  X(17, JW1_EE_SYSTEM_READ_CMD, 2, 3)  \
  X(18, JW1_EE_SYSDATE_SET_CMD, 4, 0)  \
  X(19, JW1_EE_SYSDATE_READ_CMD, 2, 4) \
  X(20, JW1_EE_INSTRBD_SET_CMD, 3, 0)  \
  X(21, JW1_EE_INSTRBD_READ_CMD, 2, 3) \
  X(22, JW1_ADC_P12_READ_CMD, 2, 3)    \
  X(23, JW1_ADC_N15_READ_CMD, 2, 3)    \
  X(24, JW1_ADC_P15_READ_CMD, 2, 3)    \
  X(25, JW1_ADC_P200_READ_CMD, 2, 3)   \
  X(26, JW1_SYSERR_CMD, 2, 3)          \
  X(27, JW1_PZT_CHK_CMD, 2, 3)         \
  X(28, JW1_RESET_UART_CMD, 2, 0)      \
  X(29, JW1_READ_IO_CMD, 4, 5)         \
  X(30, JW1_WRITE_IO_CMD, 5, 0)        \
  X(31, JW1_SW_VERSION_CMD, 2, 3)      \
  X(32, JW1_RAMP_LOAD_CMD, 15, 0)      \
  X(33, JW1_RAMP_DAC_CMD, 4, 0)        \
  X(34, JW1_RAMP_DATA_CMD, 4, 3)       \
  X(35, JW1_RAMP_COMPLETE_CMD, 2, 0)   \
  X(36, JW1_RAMP_ABORT_CMD, 2, 0)      \
  X(37, JW1_RAMP_DELETE_CMD, 3, 0)     \
  X(38, JW1_RAMP_IDLE_CMD, 2, 3)       \
  X(39, JW1_RAMP_START_CMD, 3, 0)      \
  X(40, JW1_PZT3_DISCONNECT_CMD, 3, 0) \
  X(41, JW1_POWER_CHK_CMD, 2, 3)       \
  X(42, JW1_PIFOC_LEVEL_CMD, 4, 0)     \
  X(43, JW1_PIFOC_RESET_CMD, 5, 0)     \
  X(44, JW1_CAMERA_RES_CMD, 3, 0)      \
  X(45, JW1_PZT_TYPE_CMD, 3, 0)        \
  X(46, JW1_PC_READ_CMD, 2, 27)        \
  X(47, JW1_PC_ADC_SET_CMD, 7, 0)      \
  X(48, JW1_PC_ADC_READ_CMD, 3, 7)     \
  X(49, JW1_RAMP_COMP_LOAD_CMD, 10, 0) \
  X(50, JW1_PC_RAMP_DONE_CMD, 2, 0)    \
  X(51, JW1_EXPANSION_BD_CMD, 2, 3)    \
  X(52, JW1_LCZDRIVE_CMD, 3, 0)        \
  X(53, JW1_RAMP_UPDATERATE_CMD, 5, 3) \
  X(54, JW1_CUSTOM_CAMERA_CMD, 10, 0)  \
  X(55, JW1_ZOOM_POSITION_CMD, 0, 3)   \
  X(56, JW1_TURRET_POSITION_CMD, 0, 3) \
  X(57, JW1_ZOOMPOS_REPORT_CMD, 3, 0)  \
  X(58, JW1_TURRETPOS_REPORT_CMD, 3, 0)

#define JW_LORR_COMMANDS(X)             \
  X(0, JW2_INVALID_CMD, 0, 0)           \
  X(1, JW2_PZT_SET_CMD, 8, 0)           \
  X(2, JW2_PZT_POWER_CMD, 3, 0)         \
  X(3, JW2_LLC_SET_CMD, 3, 0)           \
  X(4, JW2_LLC_READ_CMD, 2, 3)          \
  X(5, JW2_LLC_MODE_SET_CMD, 4, 0)      \
  X(6, JW2_LLC_MODE_READ_CMD, 2, 3)     \
  X(7, JW2_EE_SERIAL_SET_CMD, 6, 0)     \
  X(8, JW2_EE_SERIAL_READ_CMD, 2, 6)    \
  X(9, JW2_EE_CAMERA_SET_CMD, 3, 0)     \
  X(10, JW2_EE_CAMERA_READ_CMD, 2, 3)   \
  X(11, JW2_EE_LIGHT_SET_CMD, 3, 0)     \
  X(12, JW2_EE_LIGHT_READ_CMD, 2, 3)    \
  X(13, JW2_EE_SYSTEM_SET_CMD, 3, 0)    \
  X(14, JW2_EE_SYSTEM_READ_CMD, 2, 3)   \
  X(15, JW2_EE_SYSDATE_SET_CMD, 4, 0)   \
  X(16, JW2_EE_SYSDATE_READ_CMD, 2, 4)  \
  X(17, JW2_EE_INSTRBD_SET_CMD, 3, 0)   \
  X(18, JW2_EE_INSTRBD_READ_CMD, 2, 3)  \
  X(19, JW2_ADC_P12_READ_CMD, 2, 3)     \
  X(20, JW2_ADC_N15_READ_CMD, 2, 3)     \
  X(21, JW2_ADC_P15_READ_CMD, 2, 3)     \
  X(22, JW2_ADC_P200_READ_CMD, 2, 3)    \
  X(23, JW2_SYSERR_CMD, 2, 3)           \
  X(24, JW2_PZT_CHK_CMD, 2, 3)          \
  X(25, JW2_RESET_UART_CMD, 2, 0)       \
  X(26, JW2_RAMP_START_CMD, 3, 0)       \
  X(27, JW2_RAMP_REQUEST_CMD, 2, 6)     \
  X(28, JW2_SW_VERSION_CMD, 2, 3)       \
  X(29, JW2_RAMP_LOAD_CMD, 15, 0)       \
  X(30, JW2_RAMP_DAC_CMD, 4, 0)         \
  X(31, JW2_WAND_CMD, 3, 0)             \
  X(32, JW2_BRELT_INIT_CMD, 2, 3)       \
  X(33, JW2_BRELT_POS_CMD, 2, 8)        \
  X(34, JW2_LLC_STABLE_CMD, 2, 3)       \
  X(35, JW2_FKEY_CMD, 0, 3)             \
  X(36, JW2_VIDEO_PR_CMD, 2, 0)         \
  X(37, JW2_LOCK_POS_CMD, 3, 0)         \
  X(38, JW2_WAND_MOTION_CMD, 2, 3)      \
  X(39, JW2_WAND_MODE_CMD, 2, 3)        \
  X(40, JW2_PZT3_CMD, 2, 3)             \
  X(41, JW2_PZT3_RESET_CMD, 2, 0)       \
  X(42, JW2_PZT3_STATUS_CMD, 2, 3)      \
  X(43, JW2_PZT3_PWRCHK_CMD, 2, 3)      \
  X(44, JW2_PZT3_RAMP_CMD, 8, 0)        \
  X(45, JW2_RAMP_DATA_CMD, 4, 3)        \
  X(46, JW2_RAMP_COMPLETE_CMD, 2, 0)    \
  X(47, JW2_RAMP_DELETE_CMD, 3, 0)      \
  X(48, JW2_RAMP_IDLE_CMD, 2, 3)        \
  X(49, JW2_POWER_CHK_CMD, 2, 3)        \
  X(50, JW2_BRELT_CMD, 2, 3)            \
  X(51, JW2_DD_VOLTCHK_CMD, 2, 3)       \
  X(52, JW2_READ_IO_CMD, 4, 5)          \
  X(53, JW2_WRITE_IO_CMD, 5, 0)         \
  X(54, JW2_CAMERA_RES_CMD, 3, 0)       \
  X(55, JW2_ALIGN_VIEW_CMD, 0, 3)       \
  X(56, JW2_CUSTOM_CAMERA_CMD, 4, 0)    \
  X(57, JW2_RING_SPOT_CMD, 0, 3)        \
  X(58, JW2_CHANGE_RINGSPOT_CMD, 3, 0)  \
  X(59, JW2_CHANGE_ALIGNVIEW_CMD, 3, 0) \
  X(60, JW2_WAND_MODE2_CMD, 2, 3)       \
  X(61, JW2_AV_MOVING_CMD, 2, 3)        \
  X(62, JW2_RS_MOVING_CMD, 2, 3)

#define JW_HESK_COMMANDS(X)             \
  X(0, HESK_INVALID_CMD, 0, 0)          \
  X(1, HESK_PZT_SET_CMD, 4, 0)          \
  X(2, HESK_SHUTTER_STATE_CMD, 3, 0)    \
  X(3, HESK_LLC_SET_CMD, 3, 0)          \
  X(4, HESK_LLC_READ_CMD, 2, 3)         \
  X(5, HESK_EE_SERIAL_SET_CMD, 6, 0)    \
  X(6, HESK_EE_SERIAL_READ_CMD, 2, 6)   \
  X(7, HESK_EE_CAMERA_SET_CMD, 3, 0)    \
  X(8, HESK_EE_CAMERA_READ_CMD, 2, 3)   \
  X(9, HESK_EE_LIGHT_SET_CMD, 3, 0)     \
  X(10, HESK_EE_LIGHT_READ_CMD, 2, 3)   \
  X(11, HESK_EE_SYSTEM_SET_CMD, 3, 0)   \
  X(12, HESK_EE_SYSTEM_READ_CMD, 2, 3)  \
  X(13, HESK_EE_SYSDATE_SET_CMD, 4, 0)  \
  X(14, HESK_EE_SYSDATE_READ_CMD, 2, 4) \
  X(15, HESK_EE_INSTRBD_SET_CMD, 3, 0)  \
  X(16, HESK_EE_INSTRBD_READ_CMD, 2, 3) \
  X(17, HESK_ADC_P12_READ_CMD, 2, 3)    \
  X(18, HESK_ADC_N15_READ_CMD, 2, 3)    \
  X(19, HESK_ADC_P15_READ_CMD, 2, 3)    \
  X(20, HESK_SYSERR_CMD, 2, 3)          \
  X(21, HESK_RESET_UART_CMD, 2, 0)      \
  X(22, HESK_RAMP_START_CMD, 3, 0)      \
  X(23, HESK_RAMP_REQUEST_CMD, 2, 6)    \
  X(24, HESK_SW_VERSION_CMD, 2, 3)      \
  X(25, HESK_RAMP_LOAD_CMD, 15, 0)      \
  X(26, HESK_RAMP_DAC_CMD, 4, 0)        \
  X(27, HESK_WAND_CMD, 3, 0)            \
  X(28, HESK_LLC_STABLE_CMD, 2, 3)      \
  X(29, HESK_FKEY_CMD, 0, 3)            \
  X(30, HESK_VIDEO_PR_CMD, 2, 0)        \
  X(31, HESK_LOCK_POS_CMD, 3, 0)        \
  X(32, HESK_WAND_MOTION_CMD, 2, 3)     \
  X(33, HESK_WAND_MODE_CMD, 2, 3)       \
  X(34, HESK_RAMP_DATA_CMD, 4, 3)       \
  X(35, HESK_RAMP_COMPLETE_CMD, 2, 0)   \
  X(36, HESK_RAMP_DELETE_CMD, 3, 0)     \
  X(37, HESK_RAMP_IDLE_CMD, 2, 3)       \
  X(38, HESK_POWER_CHK_CMD, 2, 3)       \
  X(39, HESK_ALIGN_VIEW_CMD, 0, 3)      \
  X(40, HESK_READ_IO_CMD, 4, 5)         \
  X(41, HESK_WRITE_IO_CMD, 5, 0)        \
  X(42, HESK_SHUTTER_OUTPUT_CMD, 3, 0)

#define JW_VANT_COMMANDS(X)             \
  X(0, VANT_INVALID_CMD, 0, 0)          \
  X(1, VANT_MOTOR_MOVE_CMD, 3, 0)       \
  X(2, VANT_MOTOR_READ_CMD, 2, 3)       \
  X(3, VANT_LLC_SET_CMD, 4, 0)          \
  X(4, VANT_LLC_READ_CMD, 2, 4)         \
  X(5, VANT_READ_KVT_LOCKEDP_CMD, 2, 3) \
  X(6, VANT_READ_KVT_MEASERR_CMD, 2, 3) \
  X(7, VANT_RAMP_REQUEST_CMD, 2, 14)    \
  X(8, VANT_EE_SERIAL_SET_CMD, 6, 0)    \
  X(9, VANT_EE_SERIAL_READ_CMD, 2, 6)   \
  X(10, VANT_EE_CAMERA_SET_CMD, 3, 0)   \
  X(11, VANT_EE_CAMERA_READ_CMD, 2, 3)  \
  X(12, VANT_EE_LIGHT_SET_CMD, 3, 0)    \
  X(13, VANT_EE_LIGHT_READ_CMD, 2, 3)   \
  X(14, VANT_EE_SYSTEM_SET_CMD, 3, 0)   \
  X(15, VANT_EE_SYSTEM_READ_CMD, 2, 3)  \
  X(16, VANT_EE_SYSDATE_SET_CMD, 4, 0)  \
  X(17, VANT_EE_SYSDATE_READ_CMD, 2, 4) \
  X(18, VANT_EE_INSTRBD_SET_CMD, 3, 0)  \
  X(19, VANT_EE_INSTRBD_READ_CMD, 2, 3) \
  X(20, VANT_ADC_P12_READ_CMD, 2, 3)    \
  X(21, VANT_ADC_N15_READ_CMD, 2, 3)    \
  X(22, VANT_ADC_P15_READ_CMD, 2, 3)    \
  X(23, VANT_SYSERR_CMD, 2, 3)          \
  X(24, VANT_RESET_UART_CMD, 2, 0)      \
  X(25, VANT_READ_IO_CMD, 4, 5)         \
  X(26, VANT_WRITE_IO_CMD, 5, 0)        \
  X(27, VANT_SW_VERSION_CMD, 2, 3)      \
  X(28, VANT_RAMP_LOAD_CMD, 15, 0)      \
  X(29, VANT_RAMP_DAC_CMD, 4, 0)        \
  X(30, VANT_RAMP_DATA_CMD, 4, 3)       \
  X(31, VANT_RAMP_COMPLETE_CMD, 2, 0)   \
  X(32, VANT_RAMP_ABORT_CMD, 2, 0)      \
  X(33, VANT_RAMP_DELETE_CMD, 3, 0)     \
  X(34, VANT_RAMP_IDLE_CMD, 2, 3)       \
  X(35, VANT_RAMP_START_CMD, 3, 0)      \
  X(36, VANT_POWER_CHK_CMD, 2, 3)       \
  X(37, VANT_PIFOC_LEVEL_CMD, 4, 0)     \
  X(38, VANT_PIFOC_RESET_CMD, 5, 0)     \
  X(39, VANT_RESET_KVT_CMD, 2, 0)       \
  X(40, VANT_RAMP_UPDATERATE_CMD, 5, 3) \
  X(41, VANT_CUSTOM_CAMERA_CMD, 10, 0)

#define JW_CMD_ENUM(code, name, req, reply) name = code,
enum : std::uint8_t { JW_BRANT_COMMANDS(JW_CMD_ENUM) };
enum : std::uint8_t { JW_LORR_COMMANDS(JW_CMD_ENUM) };
enum : std::uint8_t { JW_HESK_COMMANDS(JW_CMD_ENUM) };
enum : std::uint8_t { JW_VANT_COMMANDS(JW_CMD_ENUM) };
#undef JW_CMD_ENUM

struct jw_cmd_t {
  std::uint8_t code;
  const char* name;
  std::uint8_t reqLen;
  std::uint8_t replyLen;
};

// A board's table, indexed by code; HESK code 0 is no command and has lengths 0/0.
struct jw_cmd_table_t {
  const jw_cmd_t* cmds;
  int count;  // codes 0 .. count-1
};

extern const jw_cmd_table_t jw_brant_cmds;
extern const jw_cmd_table_t jw_lorr_cmds;
extern const jw_cmd_table_t jw_hesk_cmds;
extern const jw_cmd_table_t jw_vant_cmds;

// The table of a board type (INSTR_BD_TYPE), or null for a board that does not speak JW.
const jw_cmd_table_t* jw_cmd_table(int instrBdType);
// The entry of a code on a board type, or null when the board or the code has none.
const jw_cmd_t* jw_cmd_entry(int instrBdType, int code);

// ---- Entry points ---------------------------------------------------------------------------

// True for a record whose board is BRANT, LORR, HESK or VANT; false for no record.
bool jw_is_jw_board(const sys_info_t* sip);
// The first system record (0..3) whose link holds the port; null for none and for the closed
// value.
sys_info_t* jw_owner_of(sio_port_t port);

// Opening and closing. ur_initJW opens the port named by `instrComm` at 38400,8,N,1 without
// XON/XOFF and registers it in the device table as DEV_SERIAL_2 with the record; 0 or
// ERR_JW_COMM. A link still open is closed and unregistered first. ur_closeJW removes the port from the table and closes it (the close happens
// even when the removal fails); ERR_INVALID_PARAM for a missing or closed link.
err_code_t ur_initJW(sys_info_t* sip);
err_code_t ur_closeJW(jw_link_t* link);
// Drains pending input; 0 or ERR_JW_COMM.
err_code_t ur_clear_buffer(jw_link_t* link);

// Reads one frame into buf (JW_FRAME_SIZE bytes) from the code on, expecting respType
// (JW_RESP_*); *length is the frame's L, or 0. Unsolicited messages ahead of the expected
// reply are skipped, two at most. Errors, or JW_RECV_BAD_CHECKSUM / JW_RECV_REFUSED.
err_code_t ur_readJW(jw_link_t* link, std::uint8_t* buf, int respType, int* length);

// Sends the request in buf (byte 0 its length n, byte 1 the code) and takes its reply, up to
// three tries. Unless noChecksum is set the checksum is stored in buf[n] and n + 1 bytes go,
// so n is at most JW_MAX_LENGTH; with it the n bytes go as they are (a ramp data block, up to
// JW_BLOCK_MAX). With wantData the reply is copied over buf from byte 0 (the echoed code), so
// buf must hold JW_FRAME_SIZE bytes, and n + 1 without noChecksum.
err_code_t ur_writeJW(jw_link_t* link, int n, std::uint8_t* buf, int wantData, int noChecksum);
// ur_writeJW that also hands back the length byte L of the reply it took (the code, data and
// checksum that followed it; 0 for a bare acknowledgement), so a caller can tell a data reply
// shorter than its command's reply length from a whole one. *replyLen is 0 after a failure;
// replyLen may be null.
err_code_t ur_writeJW_reply(jw_link_t* link, int n, std::uint8_t* buf, int wantData, int noChecksum,
                            int* replyLen);

// The name of a command code on the board that owns the port: "INVALID_PARAM" when no record
// owns it, the board's invalid-command entry for a code it does not have, and an empty text
// (after a message) for a board type without a table.
const char* ur_cmd_str(sio_port_t port, int code);

// The 8-bit sum of count bytes.
std::uint8_t ur_checksum(const std::uint8_t* bytes, int count);
