#include "acquisition/frame_grabber.h"

#include "acquisition/acq_int.h"
#include "acquisition/acq_manager.h"

int pl_last_rate_code = -1;

namespace {

err_code_t no_agc_thread(sys_info_t*) { return 0; }

// The diffuser-disk rate the zoom node would be given: the calibrated rate, else one derived
// from the measurement mode's data rate.
float dd_velocity_from_record(sys_info_t* si) {
  if (si == nullptr || si->measModeIndex > si->maxCameraSel) return 64.0f;
  if (si->diffDiskRate != -1.0f) return si->diffDiskRate;
  double r = si->modeDataRate[si->measModeIndex < SYS_N_CAMERA_MODES ? si->measModeIndex : 0];
  if (r <= 30) return static_cast<float>(r / si->diffDiskFraction);
  if (r <= 75) return static_cast<float>(r * si->diffDiskFraction);
  return 64.0f;
}

err_code_t no_bridge_write_float(float) { return ERR_CAN_NOT_CONNECTED; }
err_code_t no_bridge_write_double(double) { return ERR_CAN_NOT_CONNECTED; }
// A bridge whose firmware is not known (never connected) has no align diode to switch.
err_code_t no_align_diode(int) { return 0; }

// The mapped error of the library's last failure, ERR_INVALID_PARAM when it reports none.
err_code_t mapped_error() {
  err_code_t err = acq_get_error();
  return err != 0 ? err : ERR_INVALID_PARAM;
}

bool mode_query(const char* name, double* value) {
  return acq_lib.AcqInputModeQuery != nullptr && acq_lib.AcqInputModeQuery(name, value) != 0;
}

// Closes the device for a camera or mode change; the gain thread must not be grabbing then.
err_code_t stop_and_close(sys_info_t* si, bool check_close) {
  err_code_t err = pl_can_ops.agc_stop(si);
  if (err != 0) return err;
  acq_lib.AcquireStop();
  int closed = acq_lib.CloseDevice();
  if (check_close && closed != 0) {
    msg_callback("%s: could not close the device\n", "pl_device_setup");
    return mapped_error();
  }
  si->liveAcqActive = 0;
  si->openCamera = 0;
  si->openMode = 0;
  return 0;
}

// A refused open is mapped here; the other failures of pl_device_open come mapped already.
err_code_t open_if(sys_info_t* si, int open) {
  if (open == 0) return 0;
  err_code_t err = pl_device_open(si);
  return err == ERR_ACQ_DEVICE_OPEN ? mapped_error() : err;
}

}  // namespace

const pl_can_ops_t pl_can_ops_default = {no_agc_thread, dd_velocity_from_record,
                                         no_bridge_write_float, no_align_diode,
                                         no_bridge_write_double};
pl_can_ops_t pl_can_ops = pl_can_ops_default;

err_code_t pl_device_setup(sys_info_t* si, int camera, int mode, int open) {
  err_code_t err = 0;
  bool changed = false;
  if (acq_lib_module == nullptr || si == nullptr) {
    msg_callback("%s: DLL handle invalid\n", "pl_device_setup");
    err = ERR_ACQ_DEVICE_CLOSE;
  } else if (camera != si->openCamera) {
    changed = true;
    err = stop_and_close(si, false);
    if (err == 0) {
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
  if (err == 0 && changed && si->nodePresent[PL_NODE_ZOOM_DD] != 0) {
    float vel = pl_can_ops.dd_target_velocity(si);
    if (vel != si->lastZoomDdVel) err = pl_can_ops.write_zoom_dd_target_vel(vel);
  }
  if (err == 0 && (si->sysType == SYS_PRELL_CAN || si->sysType == SYS_YBLORRCAN)) {
    err = pl_can_ops.set_align_illumination_diode(si->avFlag == 0 ? 1 : 0);
  }
  if (err != 0) msg_callback("%s: %s\n", "pl_device_setup", err_name(err));
  return err;
}

err_code_t pl_device_open(sys_info_t* si) {
  if (si == nullptr || acq_lib_module == nullptr) {
    msg_callback("%s: Error opening device\n", "pl_device_open");
    return ERR_ACQ_DEVICE_CLOSE;
  }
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
  height = size[1];
  mode_query("MAX USER WIDTH", &width);
  mode_query("MAX USER HEIGHT", &height);
  mode_query("X DATA SCALE", &xs);
  mode_query("Y DATA SCALE", &ys);
  if (xs == 0) xs = 1.0;
  if (ys == 0) ys = 1.0;
  size[0] = acq_to_i16(width / xs);
  size[1] = acq_to_i16(height / ys);

  if (live == 0) {
    double v = si->hPeriod;
    if (mode_query("HORZ. PERIOD", &v)) si->hPeriod = acq_to_int(v);
    v = si->vPeriod / 2.0;
    if (mode_query("VERT. PERIOD", &v)) si->vPeriod = acq_to_int(2 * v);
    v = si->pixelClock / 0.000001;
    if (mode_query("PIXEL CLOCK", &v)) si->pixelClock = v * 0.000001;
    v = si->pixelSize;
    if (acq_lib.AcqInputDeviceQuery != nullptr && acq_lib.AcqInputDeviceQuery("PIXEL SIZE", &v))
      si->pixelSize = v;
    const int meas = si->measModeIndex < SYS_N_CAMERA_MODES ? si->measModeIndex : 0;
    if (si->cameraType == CAM_SMD4M15) {
      si->frameRate = si->modeDataRate[meas];
    } else {
      double rate = si->frameRate;
      mode_query("DATA RATE", &rate);
      const bool changed = rate != si->frameRate;
      si->frameRate = rate;
      si->interlaced = static_cast<std::uint8_t>(pl_interlaced());
      if (changed && si->instrBdType == BD_CAN && si->instrOn == 1) {
        err_code_t err = pl_can_ops.write_syncgen(rate);
        if (err != 0 && err != ERR_CAN_NOT_CONNECTED) {
          msg_callback("%s: error writing sync gen rate: %s\n", "pl_update_sysinfo", err_name(err));
          return err;
        }
      }
    }
    si->integPeriod = si->modeIntegMs[meas];
  }

  if ((si->displayType & 2) != 0) {
    const int s = subsample > 0 ? subsample : 1;
    si->displayOffset[0] = acq_to_i16((si->maxDisplaySize[0] - size[0] / s) / 2);
    si->displayOffset[1] = acq_to_i16((si->maxDisplaySize[1] - size[1] / s) / 2);
  }
  return 0;
}
