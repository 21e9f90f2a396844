// Test helper: a timeline of actions that a device or another program takes on its own while
// the library waits, carried out by one platform thread at their times on the platform clock.
// In virtual time the thread counts like any library thread: it sleeps until each action is
// due, so a test of a wait sees the action at exactly its time, on every run. Put actions off
// the library's polling grid (1003 ms rather than 1000 ms) so none ties with a poll.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/plat_thread.h"

class Timeline {
 public:
  static constexpr std::int64_t MS = 1000000;

  // Times are counted from the clock's reading now.
  Timeline();
  // Waits for the actions still to come, as join does.
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // An action at origin() + offset_ns; actions due at one time run in the order they were
  // added. Only before start.
  Timeline& at(std::int64_t offset_ns, std::function<void()> action);
  // Starts the thread that carries the actions out.
  void start();
  // Waits (a clocked wait) until every action has run.
  void join();

  std::int64_t origin() const { return origin_; }
  // The clock's reading when each action ran, in the order they ran. After join.
  const std::vector<std::int64_t>& ran_at() const { return ran_at_; }

 private:
  struct step {
    std::int64_t due;
    std::function<void()> action;
  };
  std::int64_t origin_;
  std::vector<step> steps_;
  std::vector<std::int64_t> ran_at_;
  plat_thread_t thread_ = nullptr;
};
