// A recording position reader for tests: installed in one kind's row of the reader table, it
// appends every call with its arguments to a transcript and answers from a script per call. It
// is as strict as an instrument driver: an open while the instrument is open, a read before the
// instrument was initialised, and a call for a system of another kind are violations that tests
// assert empty. Header only, so any test program can use it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "motion/position/pi_dispatch.h"

// One scripted answer: the code, and for a read the reading and its status (for an init the
// status only).
struct pi_rec_answer_t {
  err_code_t err = NO_ERROR;
  std::int32_t count = 0;
  double mm = 0;
  std::int32_t status = 0;
};

struct pi_rec_reader_t {
  int kind = -1;                   // the row it is installed in
  std::vector<std::string> calls;  // "open(1)", "init(0)", "read(1.0002714)"
  std::vector<std::string> violations;
  // Answers of the next opens, inits and reads. Once the opens or inits are used up they
  // succeed with status 0; once the reads are used up the last reading is answered again (an
  // instrument standing still), a scripted failure excepted.
  std::deque<pi_rec_answer_t> opens;
  std::deque<pi_rec_answer_t> inits;
  std::deque<pi_rec_answer_t> reads;
  pi_rec_answer_t last_read;
  // What a successful open stores in `handle`, as the kind's driver does: 1 for the CAN-bus
  // kinds (8, 11, 12), a port or driver handle for the others; kind 7's driver keeps none.
  std::int64_t open_handle = 0;
  bool sets_handle = true;
  bool initialised = false;  // a successful init (an open for a kind without init) was seen
  pi_reader_t saved{};
};
inline pi_rec_reader_t pi_rec;

namespace pi_rec_detail {

inline void check(const sys_info_t* sip, const std::string& call) {
  pi_rec.calls.push_back(call);
  if (sip == nullptr) {
    pi_rec.violations.push_back(call + ": no system record");
  } else if (sip->posInstrType != pi_rec.kind) {
    pi_rec.violations.push_back(call + ": called for a system of kind " +
                                std::to_string(static_cast<int>(sip->posInstrType)));
  }
}

inline pi_rec_answer_t next(std::deque<pi_rec_answer_t>& answers) {
  if (answers.empty()) return {};
  pi_rec_answer_t a = answers.front();
  answers.pop_front();
  return a;
}

inline err_code_t open(sys_info_t* sip, std::uint8_t force) {
  const std::string call = "open(" + std::to_string(force) + ")";
  check(sip, call);
  if (sip == nullptr) return ERR_SYS_INFO_NOT_AVAIL;
  if (sip->posInstr.handle != PI_HANDLE_CLOSED) {
    pi_rec.violations.push_back(call + ": opened while open");
  }
  const pi_rec_answer_t a = next(pi_rec.opens);
  if (a.err == NO_ERROR) {
    if (pi_rec.sets_handle) sip->posInstr.handle = pi_rec.open_handle;
    if (pi_kind_table[pi_rec.kind].has_init == false) pi_rec.initialised = true;
  }
  return a.err;
}

inline err_code_t init(sys_info_t* sip, std::uint8_t force, std::int32_t* status) {
  check(sip, "init(" + std::to_string(force) + ")");
  const pi_rec_answer_t a = next(pi_rec.inits);
  if (a.err == NO_ERROR) {
    *status = a.status;
    pi_rec.initialised = true;
  }
  return a.err;
}

inline err_code_t read(sys_info_t* sip, double air_index, pi_reading_t* value,
                       std::int32_t* status) {
  char text[48];
  std::snprintf(text, sizeof text, "read(%.9g)", air_index);
  check(sip, text);
  if (!pi_rec.initialised) pi_rec.violations.push_back(std::string(text) + ": not initialised");
  pi_rec_answer_t a = pi_rec.last_read;
  if (!pi_rec.reads.empty()) {
    a = next(pi_rec.reads);
    if (a.err == NO_ERROR) pi_rec.last_read = a;
  }
  if (a.err == NO_ERROR) {
    value->count = a.count;
    value->mm = a.mm;
    *status = a.status;
  }
  return a.err;
}

}  // namespace pi_rec_detail

// Installs the recording reader in the row of `kind` with a fresh script, keeping the row.
inline void pi_rec_install(int kind) {
  pi_rec = pi_rec_reader_t{};
  pi_rec.kind = kind;
  pi_rec.open_handle =
      (kind == POS_KVT730 || kind == POS_RENISHAW_STEPNET || kind == POS_STEPNET) ? 1 : 100 + kind;
  pi_rec.sets_handle = kind != POS_USDED2;
  pi_rec.saved = pi_reader_table[kind];
  pi_reader_table[kind] = {pi_rec_detail::open, pi_rec_detail::init, pi_rec_detail::read};
}

// Puts the kept row back.
inline void pi_rec_uninstall() {
  if (pi_rec.kind >= 0 && pi_rec.kind < PI_KIND_COUNT) pi_reader_table[pi_rec.kind] = pi_rec.saved;
  pi_rec.kind = -1;
}

// The transcript joined with blanks, and the same with the transcript emptied.
inline std::string pi_rec_transcript() {
  std::string text;
  for (const std::string& call : pi_rec.calls) {
    if (!text.empty()) text += ' ';
    text += call;
  }
  return text;
}
inline std::string pi_rec_take() {
  std::string text = pi_rec_transcript();
  pi_rec.calls.clear();
  return text;
}

// Scripts: the next reading (a count or millimetres with a status), and a failure of the next
// open, init or read.
inline void pi_rec_read_count(std::int32_t count, std::int32_t status = 0) {
  pi_rec.reads.push_back({NO_ERROR, count, 0, status});
}
inline void pi_rec_read_mm(double mm, std::int32_t status = 0) {
  pi_rec.reads.push_back({NO_ERROR, 0, mm, status});
}
inline void pi_rec_init_status(std::int32_t status) {
  pi_rec.inits.push_back({NO_ERROR, 0, 0, status});
}
inline void pi_rec_fail_open(err_code_t err) { pi_rec.opens.push_back({err}); }
inline void pi_rec_fail_init(err_code_t err) { pi_rec.inits.push_back({err}); }
inline void pi_rec_fail_read(err_code_t err) { pi_rec.reads.push_back({err}); }

// The driver's close: the instrument is closed, the dispatcher's block is left as it is.
inline void pi_rec_close(sys_info_t* sip) {
  pi_rec.calls.push_back("close");
  sip->posInstr.handle = PI_HANDLE_CLOSED;
  pi_rec.initialised = false;
}
