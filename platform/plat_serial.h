// Serial communication ports on termios, with the operations, control block, time-outs and
// results of the Windows communication-port services the library was written against.
// Ports are always raw; a shadow control block per port keeps what termios cannot hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A port handle. No open port is ever 0, 1 or PLAT_COMM_INVALID.
using plat_comm_t = std::intptr_t;
inline constexpr plat_comm_t PLAT_COMM_INVALID = -1;

// The control block: line settings, flow control and special characters. Fields termios has
// no place for (1.5 stop bits, DSR flow, limits, the error and event characters) are kept as
// set and answered back.
struct plat_comm_state_t {
  std::uint32_t DCBlength;
  std::uint32_t BaudRate;
  std::uint32_t fBinary;
  std::uint32_t fParity;  // check the parity of received bytes
  std::uint32_t fOutxCtsFlow;
  std::uint32_t fOutxDsrFlow;
  std::uint32_t fDtrControl;  // PLAT_DTR_CONTROL_*
  std::uint32_t fDsrSensitivity;
  std::uint32_t fTXContinueOnXoff;
  std::uint32_t fOutX;  // stop sending on XOFF received
  std::uint32_t fInX;   // send XOFF when the input fills up
  std::uint32_t fErrorChar;
  std::uint32_t fNull;
  std::uint32_t fRtsControl;  // PLAT_RTS_CONTROL_*
  std::uint32_t fAbortOnError;
  std::uint16_t XonLim;
  std::uint16_t XoffLim;
  std::uint8_t ByteSize;  // 5 to 8
  std::uint8_t Parity;    // PLAT_*PARITY
  std::uint8_t StopBits;  // PLAT_ONESTOPBIT, PLAT_ONE5STOPBITS, PLAT_TWOSTOPBITS
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
};

// Time-outs in milliseconds. A read ends when the count has arrived, when the total time
// (multiplier x count + constant, unless both are 0) has passed, or when the interval passes
// between two bytes after the first. PLAT_MAXDWORD as interval with both totals 0 answers at
// once with what is there; with the multiplier also PLAT_MAXDWORD and a constant, it waits up
// to the constant for a first byte. A write ends when all is written or its total time passed.
struct plat_comm_timeouts_t {
  std::uint32_t ReadIntervalTimeout;
  std::uint32_t ReadTotalTimeoutMultiplier;
  std::uint32_t ReadTotalTimeoutConstant;
  std::uint32_t WriteTotalTimeoutMultiplier;
  std::uint32_t WriteTotalTimeoutConstant;
};

// What plat_comm_clear_error answers beside the error flags.
struct plat_comm_status_t {
  std::uint32_t cbInQue;   // bytes received and not read
  std::uint32_t cbOutQue;  // bytes written and not yet sent
};

inline constexpr std::uint32_t PLAT_MAXDWORD = 0xFFFFFFFFu;

enum : std::uint8_t {
  PLAT_NOPARITY,
  PLAT_ODDPARITY,
  PLAT_EVENPARITY,
  PLAT_MARKPARITY,
  PLAT_SPACEPARITY
};
enum : std::uint8_t { PLAT_ONESTOPBIT, PLAT_ONE5STOPBITS, PLAT_TWOSTOPBITS };
enum : std::uint32_t {
  PLAT_DTR_CONTROL_DISABLE,
  PLAT_DTR_CONTROL_ENABLE,
  PLAT_DTR_CONTROL_HANDSHAKE
};
enum : std::uint32_t {
  PLAT_RTS_CONTROL_DISABLE,
  PLAT_RTS_CONTROL_ENABLE,
  PLAT_RTS_CONTROL_HANDSHAKE,
  PLAT_RTS_CONTROL_TOGGLE
};
// Event mask: a character was received.
inline constexpr std::uint32_t PLAT_EV_RXCHAR = 0x0001;
// Purge flags.
enum : std::uint32_t {
  PLAT_PURGE_TXABORT = 1,
  PLAT_PURGE_RXABORT = 2,
  PLAT_PURGE_TXCLEAR = 4,
  PLAT_PURGE_RXCLEAR = 8
};
// Error flags of plat_comm_clear_error.
enum : std::uint32_t {
  PLAT_CE_RXOVER = 0x01,
  PLAT_CE_OVERRUN = 0x02,
  PLAT_CE_RXPARITY = 0x04,
  PLAT_CE_FRAME = 0x08,
  PLAT_CE_BREAK = 0x10
};
// Functions of plat_comm_escape.
enum : int {
  PLAT_SETXOFF = 1,
  PLAT_SETXON,
  PLAT_SETRTS,
  PLAT_CLRRTS,
  PLAT_SETDTR,
  PLAT_CLRDTR,
  PLAT_SETBREAK = 8,
  PLAT_CLRBREAK
};

// The device a port name stands for: a name with '/' is a device path; "COMn" is
// $QS_SERIAL_DIR/COMn when that is set, else /dev/ttyS(n-1); any other name is a path.
std::string plat_comm_device_path(const char* name);

// Opens an existing terminal device for reading and writing, for this handle alone: never
// creates a file, refuses what is not a terminal and a port another handle holds (exclusive
// flock). The port is switched to raw mode at once. PLAT_COMM_INVALID with the last error set
// on failure. Every function below sets the last error when it answers false.
plat_comm_t plat_comm_open(const char* name);
bool plat_comm_close(plat_comm_t port);

bool plat_comm_get_state(plat_comm_t port, plat_comm_state_t* state);
bool plat_comm_set_state(plat_comm_t port, const plat_comm_state_t* state);
bool plat_comm_get_timeouts(plat_comm_t port, plat_comm_timeouts_t* timeouts);
bool plat_comm_set_timeouts(plat_comm_t port, const plat_comm_timeouts_t* timeouts);
bool plat_comm_set_mask(plat_comm_t port, std::uint32_t mask);
bool plat_comm_get_mask(plat_comm_t port, std::uint32_t* mask);
bool plat_comm_setup(plat_comm_t port, std::uint32_t in_queue, std::uint32_t out_queue);
bool plat_comm_escape(plat_comm_t port, int function);
bool plat_comm_purge(plat_comm_t port, std::uint32_t flags);
// Answers and clears the error flags raised since the last call, and the queue sizes. Safe
// to call from another thread while the owner reads or writes.
bool plat_comm_clear_error(plat_comm_t port, std::uint32_t* errors, plat_comm_status_t* status);

// Blocking transfers bounded by the port's time-outs, always measured in real time. A time-out
// is not a failure: the count tells how much moved.
bool plat_comm_read(plat_comm_t port, void* buffer, std::uint32_t count, std::uint32_t* got);
bool plat_comm_write(plat_comm_t port, const void* data, std::uint32_t count,
                     std::uint32_t* written);

// The control block last applied to a device through any port, for a simulated peer on a
// pseudo-terminal: its driver cannot hold data bits and parity, so the peer asks here what
// the line would carry. False when nothing was applied to it.
bool plat_comm_line_settings(const char* device, plat_comm_state_t* state);
// Forgets that record and the count below, for a peer taking over a device number that an
// earlier one used.
void plat_comm_line_forget(const char* device);
// The count of bytes written to a device through the ports, for a simulated peer to tell when
// the library has sent it something it has not taken in yet (the line may still be carrying
// it). Stays valid for the process's life; null for what is not a character device.
const std::atomic<std::uint64_t>* plat_comm_line_sent(const char* device);
