#pragma once
// The bound on a web process's time on a CPU (the rule and why: docs/webkit.md, "Processor
// time"; its figures: Limits). Plain arithmetic fed readings (the clock, and the process's
// time on a CPU so far), so a test drives it with readings of its own making. Used on one
// thread (the memory watch's); nothing here locks.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

namespace wv_engine {

// A process's seconds on a CPU (user and system, every thread it ran, ended ones too) from
// the text of its /proc/PID/stat; negative when the text is not one. Allocates nothing.
inline double processorSecondsOfStat(const char* text, double ticksPerSecond) {
  // "PID (COMM) STATE ...": COMM may hold anything, so from its last ')'; utime and stime
  // are the 14th and 15th fields.
  const char* close = std::strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  if (!close || ticksPerSecond <= 0 ||
      std::sscanf(close + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &user, &system) != 2)
    return -1;
  return static_cast<double>(user + system) / ticksPerSecond;
}

class ProcessorBound {
 public:
  struct Limits {
    double windowSeconds = 30;
    double windowCpuSeconds = 15;
    double totalCpuSeconds = 60;
    // Readings are kept for the window at most one in this many seconds (some 120 of them,
    // whatever the watch's tick): a window is measured between two readings kept or read,
    // so it holds what the process used in between, never more, and what a window of
    // `windowSeconds - keptEverySeconds` held is always seen.
    double keptEverySeconds = 0.25;
  };

  ProcessorBound() = default;
  explicit ProcessorBound(Limits limits) : limits_(limits) {}

  // A reading: `now` in seconds on a clock that never goes back, `cpuSeconds` the process's
  // time on a CPU so far (all its threads, user and system). Whether the process is heavy:
  // over its bound at this reading or at one before. A reading that goes back (time or
  // CPU) counts as the one before it.
  bool read(double now, double cpuSeconds) {
    if (last_) {
      now = std::max(now, last_->now);
      cpuSeconds = std::max(cpuSeconds, last_->cpu);
    }
    last_ = Reading{now, cpuSeconds};
    if (!base_) base_ = cpuSeconds;
    while (!kept_.empty() && now - kept_.front().now > limits_.windowSeconds) kept_.pop_front();
    if (!kept_.empty() && cpuSeconds - kept_.front().cpu > limits_.windowCpuSeconds) heavy_ = true;
    if (cpuSeconds - *base_ > limits_.totalCpuSeconds) heavy_ = true;
    if (kept_.empty() || now - kept_.back().now >= limits_.keptEverySeconds) kept_.push_back(*last_);
    return heavy_;
  }
  bool heavy() const { return heavy_; }
  // The readings come from elsewhere from now (a test's own clock and processor time):
  // nothing read before counts, not even as the reading the next one may not go back from.
  void startAfresh() {
    restart();
    last_.reset();
  }
  // Another ad starts in the process (the host loads a page): it is held to the bound from
  // the next reading on, for what it uses itself.
  void restart() {
    kept_.clear();
    base_.reset();
    heavy_ = false;
  }

 private:
  struct Reading {
    double now = 0;
    double cpu = 0;
  };
  Limits limits_;
  std::deque<Reading> kept_;  // within the window, oldest first
  std::optional<Reading> last_;
  std::optional<double> base_;  // the time on a CPU at the page's first reading
  bool heavy_ = false;
};

}  // namespace wv_engine
