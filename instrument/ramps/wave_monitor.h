// Wave monitor: the laser instrument on a serial port that tunes the light source of systems
// 19, 27, 30, 32 and 33. Holds its serial link and reply reader, the command set, the laser
// switch, the calibration read-out, the limits a tuning ramp must respect, the ramp request of a
// ramp gain, the small ramp table of wave-monitor systems and the start-up sequence of power-on.
#pragma once

#include <cstdint>

#include "core/buffers.h"
#include "core/errors.h"
#include "core/serial_port.h"

struct sys_info_t;  // calibration/sys_info.h

// ---- Protocol ---------------------------------------------------------------------------------

// Reply types of wm_comm_read.
inline constexpr int WM_RESP_ACK = 1;            // one byte, ACK or NAK
inline constexpr int WM_RESP_READ = 2;           // n data bytes
inline constexpr int WM_RESP_READ_ACK = 3;       // n data bytes, then ACK or NAK
inline constexpr int WM_RESP_SIZE_READ_ACK = 4;  // 4-byte header (byte 0: count k), n + size x k
                                                 // data bytes, then ACK or NAK
inline constexpr std::uint8_t WM_ACK = 0x06;
inline constexpr std::uint8_t WM_NAK = 0x15;

// Characters of a command before its carriage return.
inline constexpr int WM_MAX_COMMAND = 255;
// Seconds the command operations wait for the first byte of a reply.
inline constexpr int WM_REPLY_TIMEOUT_S = 10;

// "MS?" answers nine 32-bit words: 1, 2 floats kept for the host; 3 maximum tuning range,
// 4 minimum and 5 maximum tuning rate (floats in millions); 6 calibration age in seconds; 7 kept
// for the host; 8 the status flags.
inline constexpr int WM_STATUS_WORDS = 9;
inline constexpr std::uint32_t WM_FLAG_CALIBRATED = 1u << 0;
inline constexpr std::uint32_t WM_FLAG_LASER_ON = 1u << 15;  // also bit 15 of "LO?"
inline constexpr std::uint32_t WM_FLAG_MODEL_30 = 1u << 30;  // extended calibration form
inline constexpr std::uint32_t WM_FLAG_MODEL_31 = 1u << 31;
inline constexpr std::uint32_t WM_MODEL_MASK = 0xF0000000u;  // bits 28 to 31

// The largest number of buckets a tuning ramp may have.
inline constexpr int WM_MAX_BUCKETS = 3800;

// ---- Records ----------------------------------------------------------------------------------

// A tuning-ramp request: the range in base units and the bucket count.
struct wm_ramp_request_t {
  double range;
  std::int32_t buckets;
};

// Indices of the four limits wm_get_ramp_limits gives.
inline constexpr int WM_LIMIT_RATE_MIN = 0;
inline constexpr int WM_LIMIT_RATE_MAX = 1;
inline constexpr int WM_LIMIT_RANGE_MIN = 2;
inline constexpr int WM_LIMIT_RANGE_MAX = 3;
inline constexpr int WM_N_LIMITS = 4;
// The largest range of a system without wave-monitor ramps.
inline constexpr double WM_NO_WM_RANGE_MAX = 150000000000.0;

// Model-dependent values of the wave-monitor ramp table of systems 19 and 30, by model bit. The
// library keeps them for the host; nothing in it reads them.
struct wm_model_values_t {
  std::uint32_t modelBit;  // WM_FLAG_MODEL_30 or WM_FLAG_MODEL_31
  double value[4];
  std::int32_t flag;
};
extern const wm_model_values_t wm_model_values[2];
// The entry of the model bits (30 first), null for a model with neither bit.
const wm_model_values_t* wm_model_values_of(std::int32_t modelBits);

// ---- Serial link ------------------------------------------------------------------------------

// Opens the record's wmComm port into wmHandle.
err_code_t wm_comm_open(sys_info_t* si);
// Opens the named port with the serial layer's defaults, then 115200 baud, no parity, no
// XON/XOFF. A failure prints the device and the error's name and gives ERR_WM_COMM; a port that
// opened and then failed is closed.
err_code_t wm_comm_open_fd(sio_port_t* port, const char* name);
// Closes the port; a closed port (or none) is 0.
err_code_t wm_comm_close(sio_port_t* port);
// Empties the input; ERR_WM_COMM when the drain fails.
err_code_t wm_flush_inp(sio_port_t port);

// Sends the command text, then a carriage return on its own. A closed port sends nothing and
// answers 0; a text longer than WM_MAX_COMMAND is refused (ERR_INVALID_PARAM, nothing sent).
err_code_t wm_comm_write(sio_port_t port, const char* text);
// Reads a reply of `type` into the byte vector `reply` (grown as the reply needs), waiting
// timeout_s seconds (10 when below 1) for its first byte; the port's own time-out holds for the
// rest and is put back on every path. Every byte received is kept, the first at position 0. A
// failure prints a timed line with the reason and leaves the reply empty.
err_code_t wm_comm_read(sio_port_t port, buf_vector_t* reply, int n, int size, int type,
                        int timeout_s);
// wm_comm_write, then wm_comm_read; a failed read also names the command.
err_code_t wm_comm_write_rd(sio_port_t port, const char* text, buf_vector_t* reply, int n, int size,
                            int type, int timeout_s);

// ---- Commands ---------------------------------------------------------------------------------

// "LO?": the laser state word (bit 15: laser on).
err_code_t wm_get_laser(sio_port_t port, std::int32_t* out);
// "LO=": 1 switches the laser on, 0 off.
err_code_t wm_set_laser(sio_port_t port, int on);
// "MS?": the nine status words as received (floats by their bits).
err_code_t wm_get_status(sio_port_t port, std::uint32_t out[WM_STATUS_WORDS]);
// "CL=": the integer part of opd x 10000000; ERR_PARAM_OUT_OF_RANGE when it is no 32-bit int.
err_code_t wm_set_opd(sio_port_t port, double opd);
// "SS=": the system gain.
err_code_t wm_set_sys_gain(sio_port_t port, double gain);
// Short "CC?": the system gain alone.
err_code_t wm_get_sys_gain(sio_port_t port, float* out);
// "RR=": the integer part of range / 1000000 (range in base units) and the bucket count; the
// two values of the reply (either output may be null). ERR_PARAM_OUT_OF_RANGE when the range
// is no 32-bit int.
err_code_t wm_set_ramp_range(sio_port_t port, double range, std::int32_t buckets,
                             std::int32_t* out1, std::int32_t* out2);

// ---- Laser and calibration --------------------------------------------------------------------

// Switches the laser and polls it once a second, ten times at most: 0 once it reports the state,
// ERR_TALLSHIP_ABORTED when the host's abort check asks after a poll that did not,
// ERR_WM_LASER_CONTROL_TIMEOUT after the tenth.
err_code_t wm_set_laser_with_wait(sio_port_t port, int on);
// Reads the status and, when calibrated, the calibration into the record's wm fields.
err_code_t wm_read_cal(sys_info_t* si);
// Prints the calibration the record holds.
err_code_t wm_print_cal(const sys_info_t* si);

// ---- Tuning ramps -----------------------------------------------------------------------------

// The four limits (WM_LIMIT_*) a tuning ramp of this system must respect.
err_code_t wm_get_ramp_limits(const sys_info_t* si, double out[WM_N_LIMITS]);
// Tests a request against the limits: range, fast rate, buckets, slow rate, each failure with
// its message. ERR_INVALID_PARAM for a bucket count, a measurement mode or its data rate that
// gives no rate.
err_code_t wm_verify_ramp_in_limits(const sys_info_t* si, const wm_ramp_request_t* request);
// The request of ramp gain `gain` for the current ramp data set; ERR_NO_RAMP_INFO without one.
err_code_t wm_ramp_request(const sys_info_t* si, std::int32_t gain, wm_ramp_request_t* out);
// Numbers the ramp slots of a wave-monitor system's table; on systems 19 and 30 sets the file
// table aside and puts the two-entry wave-monitor table in its place.
err_code_t wm_init_ramp_info(sys_info_t* si);

// ---- Start-up ---------------------------------------------------------------------------------

// The wave-monitor part of a CAN power-on, for system types 30, 32 and 33 (others: nothing, 0):
// the port reopened and drained; type 30 switches the laser on when off, sends the monitor OPD,
// reads and prints the calibration and builds the ramp table; types 32 and 33 switch the laser
// on when off and send the system gain. The first failure is returned.
err_code_t wm_can_start_up(sys_info_t* si);
