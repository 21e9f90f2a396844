// PMAC board binding: the PMAC communication library's entry points (shared with the
// simulated library), the process-wide table of open boards with their reference counts and
// firmware, the draining of a board's unsolicited output, the interrupt event, and the
// variable and command wrappers. The family's port slots (close, open, flush), declared in
// pmac.h, are built here on them.
#pragma once

#include <cstdint>

#include "core/errors.h"

struct mc_info_t;

// The library's calls. Booleans are std::int32_t, non-zero true; a device is its number.
using pmac_device_t = std::uint32_t;
#define MC_PMAC_ENTRY_POINTS(X)                                                                   \
  X(OpenPmacDevice, std::int32_t, (pmac_device_t device))                                         \
  X(ClosePmacDevice, std::int32_t, (pmac_device_t device))                                        \
  X(PmacGetVariableLong, std::int32_t,                                                            \
    (pmac_device_t device, char letter, std::uint32_t number, std::int32_t fallback))             \
  X(PmacGetVariableDouble, double,                                                                \
    (pmac_device_t device, char letter, std::uint32_t number, double fallback))                   \
  X(PmacSetVariableLong, void,                                                                    \
    (pmac_device_t device, char letter, std::uint32_t number, std::int32_t value))                \
  X(PmacSetVariableDouble, void,                                                                  \
    (pmac_device_t device, char letter, std::uint32_t number, double value))                      \
  /* Writes at most max_chars characters of the reply and answers how many. */                    \
  X(PmacGetResponseA, std::int32_t,                                                               \
    (pmac_device_t device, char* reply, std::uint32_t max_chars, const char* command))            \
  X(PmacReadReady, std::int32_t, (pmac_device_t device))                                          \
  /* One line of output, at most max_chars - 1 characters and a NUL; answers the count. */        \
  X(PmacGetLineA, std::int32_t, (pmac_device_t device, char* line, std::uint32_t max_chars))      \
  X(PmacINTRFireEventInit, std::int32_t, (pmac_device_t device, void* event, std::uint32_t mask)) \
  X(PmacINTRFuncCallInit, std::int32_t,                                                           \
    (pmac_device_t device, void* function, std::uint32_t message, std::uint32_t mask))            \
  X(PmacINTRTerminate, void, (pmac_device_t device))                                              \
  X(PmacFlush, void, (pmac_device_t device))                                                      \
  X(PmacDownloadA, std::int32_t,                                                                  \
    (pmac_device_t device, void* message, void* get_line, void* progress, const char* file,       \
     std::int32_t macro, std::int32_t map, std::int32_t log, std::int32_t download))              \
  X(PmacAbortDownload, void, (pmac_device_t device))                                              \
  X(PmacSetMaxDownloadErrors, void, (std::uint32_t count))                                        \
  X(PmacConfigure, std::int32_t, (void* window, pmac_device_t device))

// The library's entry points, resolved all or none; null while no library is loaded.
struct mc_pmac_entry_points_t {
  void* module;  // the loaded library
#define MC_PMAC_DECLARE_POINTER(name, result, params) result(*name) params;
  MC_PMAC_ENTRY_POINTS(MC_PMAC_DECLARE_POINTER)
#undef MC_PMAC_DECLARE_POINTER
};
extern mc_pmac_entry_points_t mc_pmac_entry_points;

// The boards in use: device -1 is a free entry. The firmware is the board's P1 and P2.
struct mc_pmac_device_t {
  int device;
  int count;
  std::int16_t fw_major;
  std::int16_t fw_minor;
};
inline constexpr int MC_PMAC_MAX_DEVICES = 3;
extern mc_pmac_device_t mc_pmac_devices[MC_PMAC_MAX_DEVICES];

// The record's handle of a board: its device number XOR "PMAC", zero-extended.
inline constexpr std::uint32_t MC_PMAC_HANDLE_KEY = 0x504D4143;
// Interrupts the board signals on its event.
inline constexpr std::uint32_t MC_PMAC_INTERRUPT_MASK = 0xDF;
// Command replies are cut to this many characters; output is drained in chunks of it.
inline constexpr int MC_PMAC_REPLY_CHARS = 1024;

// Library and board table.
err_code_t mc_pmac_load_library();
err_code_t mc_pmac_open_device(pmac_device_t device, int* mcState);
err_code_t mc_pmac_close_device(pmac_device_t device);
err_code_t mc_pmac_get_device(const mc_info_t* mcp, int* device);

// Unsolicited output and interrupts.
void mc_pmac_read_unsolicited(pmac_device_t device, char* buffer, int count);
void mc_pmac_drain_output(pmac_device_t device, int* mcState);
int mc_pmac_intr_init(pmac_device_t device, void* event);
void mc_pmac_intr_terminate(pmac_device_t device);

// Variable and command wrappers: each drains the board's output into *mcState first (mcState
// may be null). Writes report nothing; a read the library cannot do answers the fallback.
err_code_t mc_pmac_set_var_long(pmac_device_t device, char letter, std::uint16_t number,
                                std::int32_t value, int* mcState);
err_code_t mc_pmac_set_var_double(pmac_device_t device, char letter, std::uint16_t number,
                                  double value, int* mcState);
std::int32_t mc_pmac_get_var_long(pmac_device_t device, char letter, std::uint16_t number,
                                  std::int32_t fallback, int* mcState);
double mc_pmac_get_var_double(pmac_device_t device, char letter, std::uint16_t number,
                              double fallback, int* mcState);
// The reply (cut to MC_PMAC_REPLY_CHARS) is scanned for the reset and emergency-stop
// characters; with copy given it receives a copy from malloc that the caller frees.
err_code_t mc_pmac_send_command(pmac_device_t device, const char* command, char** copy,
                                int* mcState);
