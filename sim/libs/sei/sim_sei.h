// The simulated SEI bus driver library, libSEIDrv32.so: the nine entry points the ED2 encoder
// reader binds (InitializeSEI, IsInitialized, CloseSEI, ResetSEI, ED2SetOrigin,
// ED2GetPosition1/2, ED2SetPosition1/2) over a bus with devices 0 to 9, and a control API for
// tests. Test programs link it, so the control API reaches the instance the reader loads.
//
// The bus is up from a successful InitializeSEI until ResetSEI or CloseSEI. An ED2 call on a
// bus that is not up or for a device that is absent, an init mode other than 44 or 4, and any
// call of the three entry points the reader never calls are violations; IsInitialized,
// ResetSEI and CloseSEI may come at any time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define SIM_SEI_API __attribute__((visibility("default")))

namespace sim_sei {

// Forgets devices, faults, the call log and violations; the bus goes down.
SIM_SEI_API void reset();
// A device on the bus with its current position (an absent device is removed).
SIM_SEI_API void set_device(int number, bool present, float position = 0);
SIM_SEI_API void set_position(int number, float position);
SIM_SEI_API float origin(int number);
// The bus as the library holds it; the modes of every successful InitializeSEI, in order.
SIM_SEI_API bool bus_up();
SIM_SEI_API void set_bus_up(bool up);
SIM_SEI_API std::vector<int> init_modes();
// The next `count` calls of entry point `name` fail (a non-zero result; IsInitialized answers
// 0), each still logged.
SIM_SEI_API void fail_next(const std::string& name, int count);
// Every call as "InitializeSEI(3, 44)", "IsInitialized()", "ED2GetPosition1(3)".
SIM_SEI_API std::vector<std::string> calls();
SIM_SEI_API std::vector<std::string> violations();

}  // namespace sim_sei
