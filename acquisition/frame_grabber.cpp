// The frame-grabber back end. Map of this file:
//   1. the CAN operations table and private helpers
//   2. device and mode set-up, geometry
//   3. subsampling, mode switches, measurement mode and camera selection
//   4. camera-rate synchronisation
//   5. camera and display attributes
#include "acquisition/frame_grabber.h"

#include <cmath>

#include "acquisition/acq_int.h"
#include "acquisition/acq_manager.h"
#include "acquisition/frame_acquisition.h"
#include "calibration/predicates.h"
#include "core/hooks.h"
#include "instrument/board/jw_commands.h"
#include "instrument/board/jw_lorr_commands.h"
#include "instrument/board/jw_protocol.h"
#include "instrument/can/can_agc.h"
#include "instrument/can/can_nodes.h"
#include "instrument/can/can_ramp_nodes.h"

// Drives the camera through the function table acq_lib and the CAN calls in pl_can_ops, with the
// sys_info_t record as shared state. The record's openCamera and openMode decide whether a set-up
// call closes and reselects the device or leaves it running. Set-up selects a camera and mode and
// can open them, then writes scales and frame skip to the device, and a separate refresh reads
// geometry and timing back into the record. Rate synchronisation turns the mode's data rate into a
// code or selection for the instrument board. Functions returning err_code_t give 0 for success
// and stop at the first failing step, unless noted.
int pl_last_rate_code = -1;

// ---- 1. The CAN operations table and private helpers ---------------------------------------

namespace {

// The mapped error of the library's last failure, ERR_INVALID_PARAM when it reports none.
err_code_t mapped_error() {
  // The library may report no error although a call just failed. Passing that 0 on would read as
  // success to the callers, hence the substitute.
  err_code_t err = acq_get_error();
  return err != 0 ? err : ERR_INVALID_PARAM;
}

// An entry the library does not supply counts as a query without an answer. Callers preload *value
// with their fallback, and several then ignore the result.
bool mode_query(const char* name, double* value) {
  return acq_lib.AcqInputModeQuery != nullptr && acq_lib.AcqInputModeQuery(name, value) != 0;
}

// Closes the device for a camera or mode change; the gain thread must not be grabbing then.
err_code_t stop_and_close(sys_info_t* si, bool check_close) {
  // A gain thread that cannot be stopped ends the change here, before the device or the record is
  // touched.
  err_code_t err = pl_can_ops.agc_stop(si);
  if (err != 0) return err;
  acq_lib.AcquireStop();
  int closed = acq_lib.CloseDevice();
  // A camera change passes false and carries on after a failed close. A mode change passes true
  // and returns, with openCamera and openMode still naming the old pair.
  if (check_close && closed != 0) {
    msg_callback("%s: could not close the device\n", "pl_device_setup");
    return mapped_error();
  }
  // With openCamera at 0, the next pl_device_setup for a real camera takes the full camera branch.
  // A selection that fails after this point is therefore redone from the start, not mistaken for
  // the open one.
  si->liveAcqActive = 0;
  si->openCamera = 0;
  si->openMode = 0;
  return 0;
}

// A refused open is mapped here; the other failures of pl_device_open come mapped already.
err_code_t open_if(sys_info_t* si, int open) {
  // Success without opening leaves openMode at 0 after a change; pl_meas_setup relies on that to
  // know it must open the device later.
  if (open == 0) return 0;
  err_code_t err = pl_device_open(si);
  return err == ERR_ACQ_DEVICE_OPEN ? mapped_error() : err;
}

}  // namespace

// The CAN node, ramp-node and gain-control modules fill every entry.
pl_can_ops_t pl_can_ops = {
    .agc_stop = can_agc_stop,
    .dd_target_velocity = can_dd_target_velocity,
    .write_zoom_dd_target_vel = can_write_zoom_dd_targetVel,
    .set_align_illumination_diode = can_set_align_illumination_diode,
    .write_syncgen = can_write_syncgen,
    .agc_suspend = can_agc_suspend,
    .bridge_write_digitalout = can_bridge_write_digitalout,
    .write_fg_trigger = can_write_fg_trigger,
    .set_pi_config_flag = can_bridge_set_pi_config_flag,
};

// ---- 2. Device and mode set-up, geometry ---------------------------------------------------

err_code_t pl_device_setup(sys_info_t* si, int camera, int mode, int open) {
  // Three cases follow: another camera, the same camera in another mode, or the pair already open.
  // The last closes and selects nothing but still reaches the diode step at the end.
  err_code_t err = 0;
  bool changed = false;
  if (acq_lib_module == nullptr || si == nullptr) {
    msg_callback("%s: DLL handle invalid\n", "pl_device_setup");
    err = ERR_ACQ_DEVICE_CLOSE;
  } else if (camera != si->openCamera) {
    changed = true;
    err = stop_and_close(si, false);
    if (err == 0) {
      // Finds the acquisition device that lists this camera among its three inputs; the first
      // non-zero device id wins. Camera 0 is excluded from matching, so it ends in the selection
      // error below.
      int device = 0;
      for (int d = 0; d < SYS_MAX_ACQ_DEVICES && device == 0; ++d) {
        for (int c = 0; c < 3; ++c) {
          if (si->inputDeviceIds[d][c] == camera && camera != 0) device = si->acqDeviceIds[d];
        }
      }
      if (device == 0 || (device != si->curAcqDevice && acq_lib.SetCurrentAcqDevice(device) == 0)) {
        msg_callback("%s: could not set the selected acquisition device\n", "pl_device_setup");
        err = mapped_error();
      } else {
        // Recorded as soon as the library accepts it, so a failure in the input or mode selection
        // below does not cause the same device to be selected again next time.
        si->curAcqDevice = device;
        if (acq_lib.SetCurrentInputDevice(camera) == 0) {
          msg_callback("%s: could not set the selected input device\n", "pl_device_setup");
          err = mapped_error();
        } else if (acq_lib.SetCurrentInputMode(mode) == 0) {
          msg_callback("%s: could not set the selected input mode\n", "pl_device_setup");
          err = mapped_error();
        } else {
          err = open_if(si, open);
        }
      }
    }
  } else if (mode != si->openMode) {
    // The camera is already the open one, so the device and input selections stand and just the
    // mode is replaced.
    changed = true;
    err = stop_and_close(si, true);
    if (err == 0) {
      if (acq_lib.SetCurrentInputMode(mode) == 0) {
        msg_callback("%s: error setting selected input mode\n", "pl_device_setup");
        err = mapped_error();
      } else {
        err = open_if(si, open);
      }
    }
  }
  // The zoom target velocity is recomputed only after a camera or mode change, and sent only when
  // it differs from the last one in the record.
  if (err == 0 && changed && si->nodePresent[PL_NODE_ZOOM_DD] != 0) {
    float vel = pl_can_ops.dd_target_velocity(si);
    if (vel != si->lastZoomDdVel) err = pl_can_ops.write_zoom_dd_target_vel(si, vel);
  }
  // Runs even when nothing was reopened, because avFlag may have changed on its own: 0 sends 1,
  // any other value sends 0. Callers must therefore set avFlag before calling, as pl_select_mode
  // does.
  if (err == 0 && (si->sysType == SYS_PRELL_CAN || si->sysType == SYS_YBLORRCAN)) {
    err = pl_can_ops.set_align_illumination_diode(si, si->avFlag == 0 ? 1 : 0);
  }
  if (err != 0) msg_callback("%s: %s\n", "pl_device_setup", err_name(err));
  return err;
}

err_code_t pl_device_open(sys_info_t* si) {
  if (si == nullptr || acq_lib_module == nullptr) {
    msg_callback("%s: Error opening device\n", "pl_device_open");
    return ERR_ACQ_DEVICE_CLOSE;
  }
  // The pair comes from the library's current selection, not from the caller, so
  // SetCurrentInputDevice and SetCurrentInputMode must have run first. A 0 for either means there
  // is nothing to open.
  int camera = acq_lib.GetCurrentInputDevice();
  int mode = acq_lib.GetCurrentInputMode();
  if (camera == 0 || mode == 0) {
    msg_callback("%s: Error opening device\n", "pl_device_open");
    return ERR_ACQ_DEVICE_CLOSE;
  }
  if (acq_lib.OpenDevice() != 0) {
    msg_callback("%s: Could not open the device in the selected mode\n", "pl_device_open");
    si->openCamera = 0;
    si->openMode = 0;
    return ERR_ACQ_DEVICE_OPEN;
  }
  // The record names the pair before the trigger is set, so a trigger error is returned with the
  // device still recorded as open.
  si->openMode = mode;
  si->openCamera = camera;
  return pl_set_trig(si, 1);
}

err_code_t pl_set_trig(sys_info_t* si, int mode) {
  (void)si;
  double value = mode;
  if (acq_lib.AcqDeviceSet == nullptr || acq_lib.AcqDeviceSet("TRIGGER MODE", &value) == 0) {
    msg_callback("%s: error setting trigger mode = %g\n", "pl_set_trig", value);
    return mapped_error();
  }
  return 0;
}

int pl_interlaced() {
  double value = 0;
  if (!mode_query("DATA INTERLACE", &value)) {
    msg_callback("%s: error querying interlaced, default to non-interlaced\n", "pl_interlaced");
    return 0;
  }
  return value > 0 ? 1 : 0;
}

err_code_t pl_update_sysinfo(sys_info_t* si, int live) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  std::int16_t* size = live != 0 ? si->liveSize : si->measSize;
  const int subsample = live != 0 ? si->liveSubsample : si->measSubsample;
  double width = 0, height = 0, xs = 1.0, ys = 1.0;
  // Each query leaves its value as it was when the mode does not answer.
  width = size[0];
  // The record's present size is the fallback. A width of 1024 with an X scale of 2 is stored as
  // 512. The record's own subsampling is not included; meas_window and the display offset below
  // divide by it separately.
  height = size[1];
  mode_query("MAX USER WIDTH", &width);
  mode_query("MAX USER HEIGHT", &height);
  mode_query("X DATA SCALE", &xs);
  mode_query("Y DATA SCALE", &ys);
  // A mode may answer 0 for a scale; 1 replaces it to keep the divisions below defined.
  if (xs == 0) xs = 1.0;
  if (ys == 0) ys = 1.0;
  size[0] = acq_to_i16(width / xs);
  size[1] = acq_to_i16(height / ys);

  // Timing describes the measurement mode, so a live refresh leaves these fields alone. Each value
  // is first converted to the library's unit and converted back only when the query answers.
  if (live == 0) {
    double v = si->hPeriod;
    if (mode_query("HORZ. PERIOD", &v)) si->hPeriod = acq_to_int(v);
    // The record holds twice the library's vertical period: an answer of 8000 is stored as 16000.
    // The pixel clock is scaled by a millionth, so 25000000 becomes 25.
    v = si->vPeriod / 2.0;
    if (mode_query("VERT. PERIOD", &v)) si->vPeriod = acq_to_int(2 * v);
    v = si->pixelClock / 0.000001;
    if (mode_query("PIXEL CLOCK", &v)) si->pixelClock = v * 0.000001;
    v = si->pixelSize;
    if (acq_lib.AcqInputDeviceQuery != nullptr && acq_lib.AcqInputDeviceQuery("PIXEL SIZE", &v))
      si->pixelSize = v;
    // An index beyond the per-mode tables falls back to entry 0 instead of reading past their end.
    const int meas = si->measModeIndex < SYS_N_CAMERA_MODES ? si->measModeIndex : 0;
    if (si->cameraType == CAM_SMD4M15) {
      si->frameRate = si->modeDataRate[meas];
    } else {
      double rate = si->frameRate;
      mode_query("DATA RATE", &rate);
      // The comparison must precede the assignment below, or no change would ever be seen. A new
      // rate goes to the sync generator only on a CAN board with instrOn at 1. A missing CAN
      // connection is tolerated; other errors return before integPeriod and the display offset are
      // refreshed.
      const bool changed = rate != si->frameRate;
      si->frameRate = rate;
      si->interlaced = static_cast<std::uint8_t>(pl_interlaced());
      if (changed && si->instrBdType == BD_CAN && si->instrOn == 1) {
        err_code_t err = pl_can_ops.write_syncgen(si, rate);
        if (err != 0 && err != ERR_CAN_NOT_CONNECTED) {
          msg_callback("%s: error writing sync gen rate: %s\n", "pl_update_sysinfo", err_name(err));
          return err;
        }
      }
    }
    si->integPeriod = si->modeIntegMs[meas];
  }

  // Centres the subsampled image on the display. With a display width of 1280, an image width of
  // 1024 and subsampling 2, the offset is (1280 - 512) / 2 = 384. An image larger than the display
  // gives a negative offset.
  if ((si->displayType & 2) != 0) {
    const int s = subsample > 0 ? subsample : 1;
    si->displayOffset[0] = acq_to_i16((si->maxDisplaySize[0] - size[0] / s) / 2);
    si->displayOffset[1] = acq_to_i16((si->maxDisplaySize[1] - size[1] / s) / 2);
  }
  return 0;
}

// ---- 3. Subsampling, mode switches, measurement mode and camera selection ------------------

namespace {

bool device_set(const char* name, double value) {
  return acq_lib.AcqDeviceSet != nullptr && acq_lib.AcqDeviceSet(name, &value) != 0;
}

// The primary mode id at a mode index; 0 for an index without a mode.
int primary_mode(const sys_info_t* si, int index) {
  if (index < 0 || index >= si->nPrimaryModes || index >= SYS_N_CAMERA_MODES) return 0;
  return si->primaryModeIds[index];
}

// The measurement window of the record: {0, 0, measurement size / subsampling}.
wn_window_t meas_window(const sys_info_t* si) {
  // Subsampling 0 is taken as 1 to avoid dividing by zero. The division drops any remainder: a
  // size of 1025 at subsampling 2 gives 512.
  const int s = si->measSubsample > 0 ? si->measSubsample : 1;
  return {0, 0, static_cast<std::int16_t>(si->measSize[0] / s),
          static_cast<std::int16_t>(si->measSize[1] / s)};
}

}  // namespace

err_code_t pl_mode_setup(sys_info_t* si, int live) {
  if (si == nullptr || acq_lib_module == nullptr) return ERR_ACQ_DEVICE_CLOSE;
  // The scales written are the mode's own scale times the record's subsampling, so a mode scale of
  // 2 with subsampling 2 sends 4. A scale the mode does not answer counts as 1.
  const int s = live != 0 ? si->liveSubsample : si->measSubsample;
  double xs = 1, ys = 1;
  mode_query("X DATA SCALE", &xs);
  mode_query("Y DATA SCALE", &ys);
  xs *= s;
  ys *= s;
  if (!device_set("X DATA SCALE", xs) || !device_set("Y DATA SCALE", ys)) {
    msg_callback("%s: error setting subsampling = (%g,%g)\n", "pl_mode_setup", xs, ys);
    return mapped_error();
  }
  // The device value is one more than the record's skip: 0 sends 1, and 254, the largest
  // pl_meas_mode accepts, sends 255. Live acquisition ignores measFrameSkip.
  const int skip = live != 0 ? 1 : si->measFrameSkip + 1;
  if (!device_set("DATA SKIP", skip)) {
    msg_callback("%s: error setting frame skip = %d\n", "pl_mode_setup", skip);
    return mapped_error();
  }
  if (si->cameraType == CAM_SMD4M15) {
    if (!device_set("AOI ORIGIN X", si->aoiOrigin[0])) {
      msg_callback("%s: error setting AOI origin X = %d\n", "pl_mode_setup", si->aoiOrigin[0]);
      return mapped_error();
    }
    if (!device_set("AOI ORIGIN Y", si->aoiOrigin[1])) {
      msg_callback("%s: error setting AOI origin Y = %d\n", "pl_mode_setup", si->aoiOrigin[1]);
      return mapped_error();
    }
  }
  si->overlayState = 0;
  return 0;
}

err_code_t pl_select_mode(sys_info_t* si, int live) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  // Suspension comes first because the steps below may close the device. If it fails, neither the
  // record nor the device has been changed yet.
  pl_agc_suspension agc(si);
  if (agc.suspend_error() != 0) return agc.suspend_error();
  // A running live acquisition is stopped; liveAcqActive stays as it is, so a switch to the
  // mode already open (which closes nothing) leaves it standing.
  if (si->liveAcqActive == 1 && acq_lib_module != nullptr) acq_lib.AcquireStop();
  // Set ahead of pl_device_setup, which reads it to choose the diode state.
  si->avFlag = 1;
  const int index = live != 0 ? si->liveModeIndex : si->measModeIndex;
  err_code_t err = pl_device_setup(si, si->primaryCamera, primary_mode(si, index), 1);
  if (err == 0) err = pl_mode_setup(si, live);
  if (err == 0) err = pl_update_sysinfo(si, live);
  // Reached after a failed switch too, so gain control is resumed either way. The switch's own
  // error takes precedence over one from resuming.
  err_code_t resumed = agc.resume();
  return err != 0 ? err : resumed;
}

err_code_t pl_meas_setup(sys_info_t* si) {
  if (si == nullptr || si->liveAcqActive != 0) return ERR_INVALID_PARAM;
  // The final 0 selects without opening, so when the camera or mode changes, the rate is
  // synchronised while the device is closed. If the pair is already open it stays open.
  err_code_t err = pl_device_setup(si, si->primaryCamera, primary_mode(si, si->measModeIndex), 0);
  if (err == 0) err = pl_mode_setup(si, 0);
  if (err != 0) return err;
  // Rate synchronisation reports its own failures; the set-up goes on without it.
  if (si->instrBdType == BD_LORR || (si->instrBdType == BD_BRANT && si->boardSwVersion >= 4)) {
    (void)pl_jw_setup(si, 0, 0);
  } else if (si->instrBdType == BD_CAN) {
    (void)pl_can_setup(si);
  }
  // openMode is 0 here when the set-up above closed the device. Once it is open, the mode settings
  // are written again by the last call.
  if (si->openMode == 0) {
    err = open_if(si, 1);
    if (err != 0) return err;
  }
  return pl_mode_setup(si, 0);
}

err_code_t pl_meas_mode(sys_info_t* si, pl_meas_mode_t* cur_out, pl_meas_mode_t* new_in,
                        int* zoom_out, int* changed_out) {
  // Cleared before any check so that every return, errors included, leaves the outputs defined.
  if (changed_out != nullptr) *changed_out = 0;
  if (zoom_out != nullptr) *zoom_out = 0;
  if (si == nullptr) return ERR_INVALID_PARAM;
  // Taken before the record changes; the zoom factor later needs the old window next to the new
  // one.
  const wn_window_t old_window = meas_window(si);
  if (cur_out != nullptr) {
    *cur_out = {si->measModeIndex, si->measFrameSkip, si->measSubsample, old_window};
  }
  if (new_in == nullptr) return 0;
  err_code_t err = 0;
  if (new_in->modeIndex != si->measModeIndex || new_in->frameSkip != si->measFrameSkip ||
      new_in->subsample != si->measSubsample) {
    // The record keeps these in bytes, and the index must name a mode that exists.
    if (new_in->modeIndex < 0 || new_in->modeIndex >= si->nPrimaryModes ||
        new_in->modeIndex >= SYS_N_CAMERA_MODES || new_in->subsample < 1 ||
        new_in->subsample > 255 || new_in->frameSkip < 0 || new_in->frameSkip > 254) {
      err = ERR_PARAM_OUT_OF_RANGE;
    } else {
      // The record takes the new mode before the set-up runs, since those calls read it from
      // there. If they fail, the record keeps the new values and *changed_out stays 0.
      si->measModeIndex = static_cast<std::uint8_t>(new_in->modeIndex);
      si->measFrameSkip = static_cast<std::uint8_t>(new_in->frameSkip);
      si->measSubsample = static_cast<std::uint8_t>(new_in->subsample);
      si->measGeomValid = 0;
      err = pl_acq_setup(si, 0);
      if (err == 0) err = pl_mode_setup(si, 0);
      if (err == 0) {
        // Set before the windows are mapped, so a mapping error still reports that the mode
        // changed. The factor is computed only when the caller passed cur_out as well.
        if (changed_out != nullptr) *changed_out = 1;
        if (zoom_out != nullptr && cur_out != nullptr) {
          const wn_window_t new_window = meas_window(si);
          wn_window_t mapped{};
          err = wn_map_window(&old_window, &old_window, &new_window, &mapped, zoom_out, nullptr);
        }
      }
    }
  }
  // After a range error this is the window of the mode still in the record, while the other fields
  // of new_in keep what was asked for.
  new_in->window = meas_window(si);
  return err;
}

int pl_live_is_meas(const sys_info_t* si) {
  if (si == nullptr) return 0;
  // Compares geometry only; two modes with different indexes or frame skips still count as equal.
  return si->liveSize[0] == si->measSize[0] && si->liveSize[1] == si->measSize[1] &&
                 si->liveSubsample == si->measSubsample
             ? 1
             : 0;
}

err_code_t pl_select_camera(sys_info_t* si, int which) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  if (which != 0 && which != 1) return ERR_PARAM_OUT_OF_RANGE;
  int camera = si->primaryCamera;
  int mode = 0;
  if (which == 1 && si->nSecondaryModes > 0) {
    si->avFlag = 0;
    camera = si->secondaryCamera;
    mode = si->secondaryModeId;
  } else {
    // The primary camera's last mode; without one there is nothing to open.
    if (si->nPrimaryModes < 1) return ERR_ACQ_DEVICE_CLOSE;
    if (which == 0) si->avFlag = 1;
    // The last mode is the highest index: three primary modes give index 2. The cap keeps the
    // index inside the id table when the record counts more modes than it can hold.
    mode = primary_mode(si, std::min(si->nPrimaryModes, SYS_N_CAMERA_MODES) - 1);
  }
  err_code_t err = pl_device_setup(si, camera, mode, 1);
  if (err == 0) err = pl_acq_setup(si, 1);
  if (err == 0) err = pl_update_sysinfo(si, 1);
  return err;
}

// ---- 4. Camera-rate synchronisation --------------------------------------------------------

namespace {

// Rates match within 1 Hz.
bool rate_is(double r, double hz) { return std::fabs(r - hz) <= 1.0; }

// The current mode's data rate; ERR_ACQ_INVALID_MODE when it does not answer.
err_code_t data_rate(double* r) { return mode_query("DATA RATE", r) ? 0 : ERR_ACQ_INVALID_MODE; }

err_code_t set_man_shutter(int k) { return device_set("MAN SHUTTER", k) ? 0 : mapped_error(); }

// The rate code goes to the board's I/O: 240 to address 4222, then code x 16 to 4223.
err_code_t write_rate_code(sys_info_t* si, int c) {
  // The code lands in the upper four bits: 5 is sent as 80. The cast drops anything above, so 17
  // gives 272 and is sent as 16. The second write is skipped when the first fails.
  err_code_t err = jw_write_io(si, 4222, 0xF0);
  if (err == 0) err = jw_write_io(si, 4223, static_cast<std::uint8_t>(c * 16));
  return err;
}

// A camera-resolution selection, sent only when it is not the one last sent; the selection is
// kept only once the board has it.
err_code_t select_camera_res(sys_info_t* si, int sel, bool* sent) {
  *sent = false;
  if (sel == si->lastRateSelect) return 0;
  err_code_t err = jw_write_cameraRes(si, static_cast<std::uint8_t>(sel));
  if (err == 0) {
    si->lastRateSelect = sel;
    *sent = true;
  }
  return err;
}

err_code_t jw_rate_sync(sys_info_t* si, int live, int forced) {
  const int k = si->cameraRateCode;
  double r = 0;
  err_code_t err = 0;
  switch (si->cameraType) {
    case CAM_TM6705: {
      // The 1 Hz tolerance lets a nominal 120 Hz mode answer 119.88. With a cameraRateCode of 1
      // that gives code 2, which write_rate_code sends as 32.
      if ((err = data_rate(&r)) != 0) return err;
      int c;
      if (rate_is(r, 221.6))
        c = k + 2;
      else if (rate_is(r, 130))
        c = k & 0xFF;
      else if (rate_is(r, 120))
        c = k + 1;
      else if (rate_is(r, 60))
        c = k + 3;
      else
        return ERR_ACQ_INVALID_MODE;
      // The cache is updated only after both writes succeed, so a failed write is tried again on
      // the next call.
      if (c == pl_last_rate_code && forced == 0) return 0;
      err = write_rate_code(si, c);
      if (err == 0) pl_last_rate_code = c;
      return err;
    }
    case CAM_TM6710:
      return set_man_shutter(k);
    case CAM_XC7500S: {
      if ((err = data_rate(&r)) != 0) return err;
      // A LORR board takes a two-way selection, 1 at 29.97 Hz or below and 0 above. Other JW
      // boards get a rate code, which is written on each call without consulting the cache.
      if (si->instrBdType == BD_LORR) {
        bool sent = false;
        return select_camera_res(si, r > 29.97 ? 0 : 1, &sent);
      }
      int c;
      if (rate_is(r, 59.82))
        c = k + 3;
      else if (rate_is(r, 29.97))
        c = k + 2;
      else
        return ERR_ACQ_INVALID_MODE;
      return write_rate_code(si, c);
    }
    case CAM_SMD4M15:
      if (live != 0 && si->instrBdType == BD_HESK) return jw_write_shutterState(si, 0);
      return 0;
    case CAM_XC77CE: {
      // A rate of exactly 25 Hz selects 1, anything faster 0. The wait below is taken only when a
      // selection was really sent, so repeated set-ups are not delayed.
      if ((err = data_rate(&r)) != 0) return err;
      bool sent = false;
      err = select_camera_res(si, r > 25 ? 0 : 1, &sent);
      // The BRANT board needs time to switch the camera over.
      if (err == 0 && sent && si->instrBdType == BD_BRANT) u_sleep(240);
      return err;
    }
    default:
      return 0;
  }
}

err_code_t can_rate_sync(sys_info_t* si) {
  const int k = si->cameraRateCode;
  // The rate offsets are not the JW ones shifted: 120 Hz adds 1 there and 8 here, 221.6 Hz adds 2
  // there and 4 here. With a cameraRateCode of 4, base is 1 and a 60 Hz mode sends 13. Keep the
  // two tables separate.
  const int base = k >> 2;
  double r = 0;
  err_code_t err = 0;
  int code;
  switch (si->cameraType) {
    case CAM_TM6705:
      if ((err = data_rate(&r)) != 0) return err;
      if (rate_is(r, 221.6))
        code = base + 4;
      else if (rate_is(r, 130))
        code = base;
      else if (rate_is(r, 120))
        code = base + 8;
      else if (rate_is(r, 60))
        code = base + 12;
      else
        return ERR_ACQ_INVALID_MODE;
      break;
    case CAM_XC7500S:
      if ((err = data_rate(&r)) != 0) return err;
      if (rate_is(r, 59.82))
        code = base + 12;
      else if (rate_is(r, 29.97))
        code = base + 4;
      else
        return ERR_ACQ_INVALID_MODE;
      break;
    case CAM_TM6710:
      return set_man_shutter(k);
    default:
      return 0;
  }
  // Only the cameras that chose a code get here; the others have returned. Nothing is cached, so
  // the bridge is written on each call.
  return pl_can_ops.bridge_write_digitalout(si, static_cast<std::uint8_t>(code));
}

}  // namespace

err_code_t pl_rate_setup(sys_info_t* si, int live) {
  if (si == nullptr) return ERR_INVALID_PARAM;
  // A record naming neither kind of board is success here, whereas calling pl_can_setup or
  // pl_jw_setup directly on the wrong board is an error. The CAN path has no use for `live`.
  if (si->instrBdType == BD_CAN) return pl_can_setup(si);
  if (jw_is_jw_board(si)) return pl_jw_setup(si, live, 0);
  return 0;
}

err_code_t pl_can_setup(sys_info_t* si) {
  // The null test must come first, as the board type is read from the record. Both cases give the
  // same wrong-board error.
  err_code_t err =
      si == nullptr || si->instrBdType != BD_CAN ? ERR_WRONG_INSTR_BOARD : can_rate_sync(si);
  if (err != 0) msg_callback("%s: %s\n", "pl_can_setup", err_name(err));
  return err;
}

err_code_t pl_jw_setup(sys_info_t* si, int live, int forced) {
  err_code_t err = !jw_is_jw_board(si) ? ERR_WRONG_INSTR_BOARD : jw_rate_sync(si, live, forced);
  if (err != 0) msg_callback("%s: %s\n", "pl_jw_setup", err_name(err));
  return err;
}

// ---- 5. Camera and display attributes ------------------------------------------------------

int pl_invertxy() {
  // Asks the camera, not the mode. Unlike pl_interlaced, a query without an answer is silent and
  // simply means 0.
  double value = 0;
  if (acq_lib.AcqInputDeviceQuery == nullptr ||
      acq_lib.AcqInputDeviceQuery("INVERTXY", &value) == 0)
    return 0;
  return value > 0 ? 1 : 0;
}

int pl_display_portrait(const sys_info_t* si) {
  if (si == nullptr || (si->displayType & 2) == 0) return 0;
  // A square display counts as not portrait; 768 by 1024 gives 1.
  return si->maxDisplaySize[0] < si->maxDisplaySize[1] ? 1 : 0;
}
