// The TOVEN three-channel DMI card reader (position-instrument kind 4): the card record with
// the channels its configuration file sets up and what the reader last read, the card's
// registers on the port-I/O driver, the configuration file, the dumps, and the open,
// initialisation, close and read the dispatcher calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/errors.h"
#include "core/port_io.h"

struct sys_info_t;

inline constexpr int TOVEN_CHANNELS = 3;
inline constexpr int TOVEN_LABEL_CHARS = 10;
// Dumps are built in a text of this many characters, terminator included.
inline constexpr int TOVEN_TEXT_SIZE = 999;
// toven_read_config_file's error text needs a buffer of this many characters; a longer text
// (a long path) is cut to it.
inline constexpr int TOVEN_ERROR_TEXT_SIZE = 1024;
// A configuration line longer than this, its line feed included, is an error.
inline constexpr int TOVEN_MAX_LINE = 100;
// The vacuum wavelength of the card's laser, in metres.
inline constexpr double TOVEN_WAVELENGTH_M = 6.32992e-7;

// Card registers (port offsets).
enum : int {
  TOVEN_PORT_CONTROL = 0,        // write 32: 8 at set-up, 1/2/4 latch; read 8: general status
  TOVEN_PORT_CHAN_STATUS = 1,    // read 8: channel n status at port n
  TOVEN_PORT_CHAN = 4,           // channel n at 4n: write 16 control word, read 32 position
  TOVEN_PORT_STRENGTH = 16,      // read 16: channel n signal strength at 16 + 2n
  TOVEN_PORT_CLEAR = 16,         // write 32: ports 16, 20, 24 := 0 at set-up
  TOVEN_PORT_SETUP = 28,         // write 32: 0x1C0 at set-up
};
inline constexpr std::uint32_t TOVEN_SETUP_CONTROL = 8;
inline constexpr std::uint32_t TOVEN_SETUP_VALUE = 0x1C0;

// Channel control word bits.
inline constexpr std::uint16_t TOVEN_CW_DISABLED = 0x200;
inline constexpr std::uint16_t TOVEN_CW_POLARITY = 0x100;
inline constexpr std::uint16_t TOVEN_CW_OUTPUT_TYPE = 0x80;

struct toven_channel_t {
  std::int32_t id;            // 1 to 3
  std::int32_t disabled;      // 0/1
  std::int32_t averaged;      // 0/1
  std::int32_t outputType;    // 0/1
  std::int32_t polarity;      // 0/1
  std::int32_t resolution;    // 0 to 3
  std::int32_t filterCutoff;  // 0 to 7
  std::int32_t dataRate;      // 0 to 3
  double scale;
  char label[TOVEN_LABEL_CHARS + 1];
};

// General status byte decoded: bits 7, 5, 4, 3, 2, 1, 0.
struct toven_general_status_t {
  std::uint8_t intPending;
  std::uint8_t dll0Locked;
  std::uint8_t dll1Locked;
  std::uint8_t pllLocked;
  std::uint8_t refPresent;
  std::uint8_t pllError;
  std::uint8_t measError;
};

// Channel status byte decoded: bits 7 to 1; any set is a channel error.
struct toven_channel_status_t {
  std::uint8_t pllError;
  std::uint8_t velocityError;
  std::uint8_t filterOverflow;
  std::uint8_t glitchDetected;
  std::uint8_t measSigLost;
  std::uint8_t refSigLost;
  std::uint8_t phaseOverflow;
  std::uint8_t error;             // any of the seven
  std::uint8_t strengthRead;      // sigStrength was read since the status
  std::uint16_t sigStrength;
};

// The card record (driverData of the system's posInstr), zero-filled through the allocator
// hooks at open.
struct toven_config_t {
  // Filled by the configuration file.
  std::uint32_t diagOpts;  // option n is bit n-1: 1 detailed read errors, 2 log at init
  std::int32_t averaging;  // positions are the mean of the averaged channels
  std::int32_t primaryChannel;  // read when no channel is asked for; 0 none
  toven_channel_t channel[TOVEN_CHANNELS];
  // Written by the reader.
  std::uint16_t controlWord[TOVEN_CHANNELS];
  std::uint8_t rawGeneralStatus;
  std::uint8_t rawChannelStatus[TOVEN_CHANNELS];
  std::int32_t rawPosition[TOVEN_CHANNELS];  // INT_MAX before a read
  toven_general_status_t generalStatus;
  toven_channel_status_t channelStatus[TOVEN_CHANNELS];
};

inline constexpr std::uint32_t TOVEN_OPT_DETAIL = 1u << 0;  // option 1
inline constexpr std::uint32_t TOVEN_OPT_LOG = 1u << 1;     // option 2

// ---- The dispatcher's entry points ----
// ERR_SYS_INFO_NOT_AVAIL without a system, ERR_INVALID_PARAM for another kind, and (init,
// read) ERR_NO_POSITION_INSTR when the card is not open.

// Opens the card whose board number ends `posInstrDevice` (a card already open is closed
// first) and reads `posInstrConfig` when there is one; on failure nothing stays open.
err_code_t pi_toven_open(sys_info_t* sip);
// Logs the configuration (option 2, when the message stream exists) and programs the card.
err_code_t pi_toven_init(sys_info_t* sip);
err_code_t pi_toven_close(sys_info_t* sip);
// The position of one channel (0 or out of range: the primary one), or the mean of the
// averaged channels, in millimetres.
err_code_t pi_toven_read_pos(sys_info_t* sip, int channel, double air_index, double* mm);

// ---- The card ----
// `record` is released with u_free_fn.
err_code_t toven_open_board(int board, rtio_handle_t* handle, toven_config_t** record);
err_code_t toven_close_board(rtio_handle_t handle, toven_config_t* record);
err_code_t toven_setup_registers(rtio_handle_t handle, toven_config_t* record);
// The channel's control word as the configuration gives it.
std::uint16_t toven_control_word(const toven_channel_t& channel);
err_code_t toven_read_channel_pos(rtio_handle_t handle, toven_config_t* record, int channel,
                                  std::int32_t* counts);
// flag: the card is open (0: ERR_INVALID_PARAM).
err_code_t toven_latch(rtio_handle_t handle, int flag, int channel);
err_code_t toven_read_general_status(rtio_handle_t handle, toven_config_t* record);
err_code_t toven_read_channel_status(rtio_handle_t handle, toven_config_t* record, int channel);
err_code_t toven_read_signal_strength(rtio_handle_t handle, toven_config_t* record, int channel);

// ---- The configuration file and the dumps ----
// Reads the file into record (which it does not clear). On failure `text` (at least
// TOVEN_ERROR_TEXT_SIZE characters) receives the whole explanation: ERR_TOVEN_CONFIG for
// an error in the file, ERR_CANT_OPEN_FILE when it cannot be opened.
err_code_t toven_read_config_file(const char* path, toven_config_t* record, char* text);
// The configuration dump into `text` (TOVEN_TEXT_SIZE characters).
void toven_format_config(const toven_config_t* record, char* text);
// Writes the configuration dump to `stream` (nothing when null).
void toven_log_config(const toven_config_t* record, FILE* stream);
// The status dumps into `text` (TOVEN_TEXT_SIZE characters).
void toven_format_general_status(const toven_config_t* record, char* text);
void toven_format_channel_status(const toven_config_t* record, int channel, char* text);
// Appends `line` to the dump `text` (TOVEN_TEXT_SIZE characters) when it fits whole; false
// (text unchanged) when it does not.
bool toven_append_text(char* text, const char* line);

// The reader-table row of kind 4.
struct pi_reading_t;
err_code_t pi_toven_reader_open(sys_info_t* sip, std::uint8_t force);
err_code_t pi_toven_reader_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_toven_reader_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                                std::int32_t* status);
