// Test help for the process-wide system records: a test that works on one of them puts it back
// as it found it, so that no later test of the program depends on the order they run in.
#pragma once

#include "calibration/sys_info.h"
#include "core/hooks.h"

// Releases everything a record owns, also the texts and sub-records that the defaults keep,
// and leaves it at the defaults.
inline void sys_release_for_test(sys_info_t* s) {
  sb_set_defaults(s);
  dyn_wave_gen_free(s);
  u_free_fn(s->pifoc);
  s->pifoc = nullptr;
  sys_free_text(&s->wmComm);
  sys_free_text(&s->calFilePath);
}

// Makes a record a small LORR-board instrument, enough for the calibration writer to write a
// whole file; false when its port text cannot be set.
inline bool sys_small_lorr_for_test(sys_info_t* s) {
  s->sysType = SYS_LORR;
  s->buildDate = 1107;
  s->serialNumber = 1234;
  s->fgType = FG_MATROX;
  s->calVersion = 3;
  s->instrBdType = BD_LORR;
  s->cameraType = CAM_XC77CE;
  s->llc[0].rangeMin = 10;
  s->llc[0].rangeMax = 159;
  return sys_set_text(&s->instrComm, "COM1") == 0;
}

// Holds a copy of a record from its construction and, when it goes, releases what the record
// then owns and puts the copy back. Made while the record owns nothing, as at the start.
class KeptRecord {
 public:
  explicit KeptRecord(sys_info_t& record) : record_(record), saved_(record) {}
  ~KeptRecord() {
    sys_release_for_test(&record_);
    record_ = saved_;
  }
  KeptRecord(const KeptRecord&) = delete;
  KeptRecord& operator=(const KeptRecord&) = delete;

 private:
  sys_info_t& record_;
  sys_info_t saved_;
};
