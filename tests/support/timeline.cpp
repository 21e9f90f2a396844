/*
 * Steps gathered by at() are sorted by due time in start() and run in turn on one thread. A
 * non-null thread_ marks the timeline as started, and join() resets it, so the destructor's join
 * after an explicit one does nothing.
 */
#include "tests/support/timeline.h"

#include <algorithm>
#include <stdexcept>

#include "platform/plat_clock.h"
#include "platform/plat_event.h"

Timeline::Timeline() : origin_(plat_monotonic_ns()) {}

Timeline::~Timeline() { join(); }

Timeline& Timeline::at(std::int64_t offset_ns, std::function<void()> action) {
  if (thread_ != nullptr) throw std::logic_error("Timeline::at after start");
  steps_.push_back({origin_ + offset_ns, std::move(action)});
  return *this;
}

void Timeline::start() {
  if (thread_ != nullptr) throw std::logic_error("Timeline::start twice");
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const step& a, const step& b) { return a.due < b.due; });
  ran_at_.clear();
  thread_ = plat_thread_start([this] {
    for (step& s : steps_) {
      // A late step runs at once: due at 5 ms but reached at 8 ms, left is negative and the sleep
      // is skipped.
      std::int64_t left = s.due - plat_monotonic_ns();
      if (left > 0) plat_sleep_ns(left);
      ran_at_.push_back(plat_monotonic_ns());
      s.action();
    }
  });
  if (thread_ == nullptr) throw std::runtime_error("Timeline: no thread");
}

void Timeline::join() {
  if (thread_ == nullptr) return;
  plat_thread_join(thread_, PLAT_WAIT_FOREVER);
  plat_thread_close(thread_);
  thread_ = nullptr;
}
