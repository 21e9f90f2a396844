// Position-instrument dispatcher: the run-time block each system keeps for its position
// instrument (DMI, encoder or readout) between reads.
#pragma once

#include <cstdint>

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
