// Position-instrument dispatcher: the run-time block each system keeps for its position
// instrument (DMI, encoder or readout) between reads, the table of instrument kinds, the table
// of readers each kind plugs in, and the entry points that open, initialise, read and convert.
#pragma once

#include <array>
#include <cstdint>

#include "core/errors.h"

struct sys_info_t;

// Run-time state of the position instrument of one system (the system record's `posInstr`).
struct pi_runtime_t {
  std::int64_t handle;          // serial port, port-I/O handle, controller handle or 1; -1 closed
  void* driverData;             // the driver's own record, freed by the driver's open and close
  std::uint8_t wavelengthCode;  // laser wavelength unit code of the count conversion
  double airIndex;              // refractive index of air
  std::uint8_t continuous;      // no jump above 2^30 counts since the last initialisation
  std::uint8_t ready;           // the instrument has been initialised
  std::int32_t lastCount;       // last raw count read (count-based kinds)
  double position;              // accumulated counts or millimetres, by kind
  double zeroOffset;            // subtracted from the position after every reading
};

inline constexpr std::int64_t PI_HANDLE_CLOSED = -1;
inline constexpr std::uint8_t PI_WAVELENGTH_CODE_DEFAULT = 24;
inline constexpr double PI_AIR_INDEX_DEFAULT = 1.0002714;

// Instrument kinds are the values 0 to 12 of the system record's posInstrType.
inline constexpr int PI_KIND_COUNT = 13;

// ---- The reader table ----
// One row per kind: what the kind's reader module offers the dispatcher. Status checks, signs,
// counting, zeroing and every dispatcher message stay in the dispatcher; a row only reaches the
// instrument. A reader's open sets `handle` (and its driver record) when it has one to keep.

// What a read gives: counting kinds (1 and 2) fill count, the others millimetres.
struct pi_reading_t {
  std::int32_t count;
  double mm;
};

struct pi_reader_t {
  // force is passed only to the kinds that take it (7 at open; 8, 10, 11, 12 at init), else 0.
  err_code_t (*open)(sys_info_t* sip, std::uint8_t force);
  err_code_t (*init)(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
  err_code_t (*read)(sys_info_t* sip, double air_index, pi_reading_t* value, std::int32_t* status);
};

// What the rows hold at start, and the rows in use (a copy of the defaults; tests replace rows).
// Each reader module fills its kind's row of the defaults with a thin adapter onto its own
// routines; kind 6 is read through the motion controller by the dispatcher itself. Kinds 0 and
// 5 have no reader. A kind whose row lacks an entry the kind needs answers
// ERR_NO_ACTIVE_DMI_FOR_INSTR.
extern const std::array<pi_reader_t, PI_KIND_COUNT> pi_reader_defaults;
extern std::array<pi_reader_t, PI_KIND_COUNT> pi_reader_table;

// ---- The kind table ----

// How a read becomes the position.
enum pi_read_rule_t : int {
  PI_READ_NONE = 0,       // no instrument
  PI_READ_BRELT = 1,      // 32-bit counts accumulated, with the jump test and the flagged status
  PI_READ_KVT = 2,        // 32-bit counts accumulated, with the counter-overflow status
  PI_READ_MM_STATUS = 3,  // millimetres, refused unless the status is 0
  PI_READ_MM = 4,         // millimetres
};

// How the position becomes a length in the caller's unit.
enum pi_conversion_t : int {
  PI_CONVERT_NONE = 0,        // +inf
  PI_CONVERT_COUNTS_254 = 1,  // u_counts_to_length_254 with airIndex as the fold
  PI_CONVERT_COUNTS_256 = 2,  // u_counts_to_length_256 with airIndex as the fold
  PI_CONVERT_MM = 3,          // u_convert_length from millimetres
  PI_CONVERT_UNCHANGED = 4,   // the position as it is
};

struct pi_kind_t {
  const char* name = nullptr;
  bool has_reader = false;  // false: the kind answers ERR_NO_ACTIVE_DMI_FOR_INSTR
  // The kind's own routines (named in its messages) and the reader calls they report.
  err_code_t (*init_routine)(sys_info_t* sip, std::uint8_t force) = nullptr;
  err_code_t (*read_routine)(sys_info_t* sip) = nullptr;
  const char* init_name = nullptr;  // "pi_dmiCtrl::initKvt"
  const char* read_name = nullptr;  // "pi_dmiCtrl::readPosKvt"
  const char* open_call = nullptr;  // opened first while `handle` is -1; null: no open
  const char* init_call = nullptr;  // null: no init, or one that reports its own failures
  const char* read_call = nullptr;  // null: the kind reports its own read failures
  bool has_init = false;
  bool force_to_open = false;
  bool force_to_init = false;
  // Answered for any failed open in place of the open's own code; 0 keeps the open's code.
  err_code_t open_error = NO_ERROR;
  bool init_status = false;   // an init status other than 0 is a failure
  bool zero_at_init = false;  // absolute readout: the reading at initialisation is the zero
  bool negate = false;        // the reading is negated while wavelengthCode is 24
  pi_read_rule_t read_rule = PI_READ_NONE;
  pi_conversion_t conversion = PI_CONVERT_NONE;
};
extern const pi_kind_t pi_kind_table[PI_KIND_COUNT];

// ---- Entry points ----
// `sip` is the system record; a null record answers ERR_NO_ACTIVE_DMI_FOR_INSTR (+inf from the
// conversion). No lock: every call runs on the caller's thread and keeps its state in posInstr.

// Opens (when closed) and initialises the system's instrument, zeroes the block and sets ready.
// force 1 resets the instrument even when it reports no fault (kinds 7, 8, 10, 11, 12).
err_code_t pi_dmiCtrl_initDmi(sys_info_t* sip, std::uint8_t force);
// The position in u_unit_t unit `unit`; the output is +inf unless the read succeeds. Initialises
// first when the instrument is not ready (that read answers 0).
err_code_t pi_dmiCtrl_readPos(sys_info_t* sip, int unit, double* out);
// Reads the instrument once into `position` (no conversion).
err_code_t pi_dmiCtrl_readDmi(sys_info_t* sip);
// The current `position` in unit `unit`.
double pi_dmiCtrl_convertPos(sys_info_t* sip, int unit);

// The per-kind routines the dispatcher calls through the kind table: each init opens and
// initialises its kind's instrument and checks its status; each read turns one reading into
// `position` (before the zero offset).
namespace pi_dmiCtrl {
err_code_t initBrelt(sys_info_t* sip, std::uint8_t force);
err_code_t readPosBrelt(sys_info_t* sip);
err_code_t initKvt(sys_info_t* sip, std::uint8_t force);
err_code_t readPosKvt(sys_info_t* sip);
err_code_t initHeid(sys_info_t* sip, std::uint8_t force);
err_code_t readPosHeid(sys_info_t* sip);
err_code_t initToven(sys_info_t* sip, std::uint8_t force);
err_code_t readPosToven(sys_info_t* sip);
err_code_t initZEncoder(sys_info_t* sip, std::uint8_t force);
err_code_t readPosZEncoder(sys_info_t* sip);
err_code_t initUsded2(sys_info_t* sip, std::uint8_t force);
err_code_t readPosUsded2(sys_info_t* sip);
err_code_t initKvt730(sys_info_t* sip, std::uint8_t force);
err_code_t readPosKvt730(sys_info_t* sip);
err_code_t initMetronics(sys_info_t* sip, std::uint8_t force);
err_code_t readPosMetronics(sys_info_t* sip);
err_code_t initQvxKvt730(sys_info_t* sip, std::uint8_t force);
err_code_t readPosQvxKvt730(sys_info_t* sip);
err_code_t initRenishawStepnet(sys_info_t* sip, std::uint8_t force);
err_code_t readRenishawStepnet(sys_info_t* sip);
err_code_t initStepnet(sys_info_t* sip, std::uint8_t force);
err_code_t readStepnet(sys_info_t* sip);
}  // namespace pi_dmiCtrl

// The kind-6 reader the dispatcher fills row 6 with: the Z axis of the system's motion
// controller, homed through dispatch slot 21 when its home type is 5 and read through slot 17,
// in millimetres.
err_code_t pi_zencoder_init(sys_info_t* sip, std::uint8_t force, std::int32_t* status);
err_code_t pi_zencoder_read(sys_info_t* sip, double air_index, pi_reading_t* value,
                            std::int32_t* status);
