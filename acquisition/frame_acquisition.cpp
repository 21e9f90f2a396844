// The frame-grabber back end's acquisition operations. Map of this file:
//   1. request blocks
//   2. HESK integration code
//   3. acquisition set-up
//   4. overlay graphics
#include "acquisition/frame_acquisition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "acquisition/acq_int.h"
#include "acquisition/acq_manager.h"
#include "acquisition/frame_grabber.h"
#include "instrument/board/jw_lorr_commands.h"

// ---- 1. Request blocks ---------------------------------------------------------------------

namespace {

void put32(std::uint8_t* block, std::size_t offset, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  block[offset] = static_cast<std::uint8_t>(v);
  block[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  block[offset + 2] = static_cast<std::uint8_t>(v >> 16);
  block[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}

// The start block: each operation stores its own fields, the others keep what was last stored.
std::array<std::uint8_t, ACQ_START_SIZE> start_block{};

err_code_t mapped_error_or(err_code_t fallback) {
  err_code_t err = acq_get_error();
  return err != 0 ? err : fallback;
}

bool mode_query(const char* name, double* value) {
  return acq_lib.AcqInputModeQuery != nullptr && acq_lib.AcqInputModeQuery(name, value) != 0;
}

// ---- 2. HESK integration code --------------------------------------------------------------

// One line clock of the HESK camera in seconds, and 32 of them.
constexpr double kHeskClock = 0.00001043;
constexpr double kHeskBase = 32 * kHeskClock;

}  // namespace

err_code_t pl_hesk_integration_code(double t, std::uint8_t* code) {
  if (code == nullptr) return ERR_INVALID_PARAM;
  if (!std::isfinite(t) || t < 0) return ERR_PARAM_OUT_OF_RANGE;
  // Octave N (whole, from 0) and 32 steps within it.
  double n = t > 0 ? std::log2(t / kHeskBase) : 0;
  if (n < 1) n = 0;
  const double big_n = std::floor(n);
  const double c = 32 * big_n + std::trunc(t / (std::exp2(big_n) * kHeskClock) - 32 + 0.5);
  *code = static_cast<std::uint8_t>(std::clamp(c, 0.0, 255.0));
  return 0;
}

err_code_t pl_hesk_set_integration(sys_info_t* si, double t) {
  std::uint8_t code = 0;
  err_code_t err = pl_hesk_integration_code(t, &code);
  if (err == 0) err = jw_write_shutterOutput(si, code);
  if (err == 0) err = jw_write_shutterState(si, 1);
  return err;
}

// ---- 3. Acquisition set-up -----------------------------------------------------------------

namespace {

// Rate synchronisation prints its own failures; the set-up goes on without it.
void rate_sync(sys_info_t* si, bool jw) {
  if (jw) {
    (void)pl_jw_setup(si, 0, 0);
  } else if (si->instrBdType == BD_CAN) {
    (void)pl_can_setup(si);
  }
}

err_code_t open_mapped(sys_info_t* si) {
  err_code_t err = pl_device_open(si);
  return err == ERR_ACQ_DEVICE_OPEN ? mapped_error_or(ERR_INVALID_PARAM) : err;
}

int mode_id(const sys_info_t* si, int index) {
  if (index < 0 || index >= si->nPrimaryModes || index >= SYS_N_CAMERA_MODES) return 0;
  return si->primaryModeIds[index];
}

// On a HESK board the camera integrates for as long as the mode's readout takes (averaged
// with 32 ms when longer), at most 32 ms.
err_code_t hesk_live_integration(sys_info_t* si) {
  double clocks = 0, clock = 0;
  if (!mode_query("READOUT CLOCKS", &clocks)) clocks = 0;
  if (!mode_query("PIXEL CLOCK", &clock) || clock == 0) return 0;
  double t = clocks / clock;
  if (t > 0.032) t = (t + 0.032) / 2;
  err_code_t err = pl_hesk_set_integration(si, t);
  if (err != 0) return err;
  double ms = std::min(t * 1000, 32.0);
  if (acq_lib.AcqDeviceSet("INTEGRATION PERIOD", &ms) == 0) return mapped_error_or(ERR_INVALID_PARAM);
  return 0;
}

err_code_t live_setup(sys_info_t* si) {
  if (si->liveAcqActive == 1) {
    acq_lib.AcquireStop();
    si->liveAcqActive = 0;
  }
  err_code_t err =
      si->avFlag != 0
          ? pl_device_setup(si, si->primaryCamera, mode_id(si, si->liveModeIndex), 0)
          : pl_device_setup(si, si->secondaryCamera, si->secondaryModeId, 0);
  if (err == 0) err = pl_update_sysinfo(si, 1);
  if (err != 0) return err;
  if (si->instrBdType == BD_LORR && si->avFlag != 0) {
    (void)pl_jw_setup(si, 1, 0);
  } else if (si->instrBdType == BD_BRANT && si->boardSwVersion >= 4) {
    (void)pl_jw_setup(si, 1, 0);
  } else {
    rate_sync(si, false);
  }
  err = si->openMode != 0 ? pl_set_trig(si, 1) : open_mapped(si);
  if (err == 0) err = pl_mode_setup(si, 1);
  if (err == 0 && si->instrBdType == BD_HESK) err = hesk_live_integration(si);
  if (err != 0) return err;
  put32(start_block.data(), ACQ_START_REQUEST, ACQ_START_LIVE);
  if (acq_lib.AcquireStart(start_block.data()) == 0) return mapped_error_or(ERR_INVALID_PARAM);
  si->liveAcqActive = 1;
  return 0;
}

err_code_t meas_setup(sys_info_t* si) {
  acq_lib.AcquireStop();
  si->liveAcqActive = 0;
  err_code_t err = pl_device_setup(si, si->primaryCamera, mode_id(si, si->measModeIndex), 0);
  if (err == 0) err = pl_update_sysinfo(si, 0);
  if (err != 0) return err;
  rate_sync(si, si->instrBdType == BD_LORR || si->instrBdType == BD_HESK ||
                    (si->instrBdType == BD_BRANT && si->boardSwVersion >= 4));
  if (si->openMode == 0 && (err = open_mapped(si)) != 0) return err;
  if ((err = pl_mode_setup(si, 0)) != 0) return err;
  return pl_graphics_mode(2);
}

}  // namespace

err_code_t pl_acq_setup(sys_info_t* si, int live) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  pl_agc_suspension agc(si);
  if (agc.suspend_error() != 0) return agc.suspend_error();
  err_code_t err = live != 0 ? live_setup(si) : meas_setup(si);
  err_code_t resumed = agc.resume();
  return err != 0 ? err : resumed;
}

// ---- 4. Overlay graphics -------------------------------------------------------------------

err_code_t pl_get_display_size(const sys_info_t* si, wn_size_t* out) {
  if (si == nullptr || out == nullptr) return ERR_INVALID_PARAM;
  const std::int16_t* size = (si->displayType & 2) != 0 ? si->maxDisplaySize : si->measSize;
  *out = {size[0], size[1]};
  return 0;
}

err_code_t pl_graphics_clear(sys_info_t* si) {
  wn_size_t size{};
  err_code_t err = pl_get_display_size(si, &size);
  if (err != 0) return err;
  const wn_window_t all{0, 0, size.width, size.height};
  return pl_graphics_rect(si, &all);
}

err_code_t pl_graphics_rect(sys_info_t* si, const wn_window_t* rect) {
  if (si == nullptr || rect == nullptr) return ERR_INVALID_PARAM;
  std::uint8_t block[ACQ_GRAPHICS_SIZE] = {};
  put32(block, 0, 9);
  put32(block, 4, rect->x);
  put32(block, 8, rect->y);
  put32(block, 12, rect->width);
  put32(block, 16, rect->height);
  put32(block, 32, 1);
  put32(block, 36, 2);
  put32(block, 40, 0);
  put32(block, 44, 1);
  (void)pl_graphics_command(block);
  si->overlayState = 0;
  return 0;
}

err_code_t pl_graphics_mode(int mode) {
  std::uint8_t block[ACQ_GRAPHICS_SIZE] = {};
  put32(block, 0, 10);
  put32(block, 48, mode);
  return pl_graphics_command(block);
}

err_code_t pl_graphics_command(const std::uint8_t* block) {
  if (block == nullptr) return ERR_INVALID_PARAM;
  if (acq_lib_module != nullptr && acq_lib.AcqDeviceSet != nullptr) {
    (void)acq_lib.AcqDeviceSet("GRAPHICS COMMAND", block);
  }
  return 0;
}
