#include "platform/foundation/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <map>

#include "platform/sync/annotated_mutex.h"

namespace foundation {
namespace {

struct State {
  dispatch::Mutex mu;
  // Set and cleared under `mu`; read without it on the system clocks' path, which every
  // timer, time-out and transfer takes many times a second: a read that races a switch
  // sees the time just before or just after it, as one taken under the lock would.
  std::atomic<bool> manual{false};
  double wall WV_GUARDED_BY(mu) = 0;
  double mono WV_GUARDED_BY(mu) = 0;
  int nextToken WV_GUARDED_BY(mu) = 1;
  std::map<int, std::function<void()>> listeners WV_GUARDED_BY(mu);
};

// Never destroyed: work on other threads may read the time while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

double systemClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void notifyListeners() {
  std::map<int, std::function<void()>> copy;
  {
    dispatch::MutexLock lock(state().mu);
    copy = state().listeners;
  }
  for (auto& [token, fn] : copy) fn();
}

}  // namespace

double Clock::now() {
  auto& s = state();
  if (!s.manual.load(std::memory_order_acquire)) return systemClock(CLOCK_REALTIME);
  dispatch::MutexLock lock(s.mu);
  return s.manual ? s.wall : systemClock(CLOCK_REALTIME);
}

double Clock::monotonic() {
  auto& s = state();
  if (!s.manual.load(std::memory_order_acquire)) return systemClock(CLOCK_MONOTONIC);
  dispatch::MutexLock lock(s.mu);
  return s.manual ? s.mono : systemClock(CLOCK_MONOTONIC);
}

void Clock::useManual(double wallNow) {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mu);
    // Hand-moved time starts on a whole second, ahead of the system's (it never goes back):
    // intervals then come out exactly as moved, where a start with a fraction loses its
    // last bits when a move crosses a power of two (0.5 s read as 0.500000000000455).
    if (!s.manual) s.mono = std::ceil(systemClock(CLOCK_MONOTONIC));
    s.manual = true;
    s.wall = wallNow;
  }
  notifyListeners();
}

void Clock::useSystem() {
  {
    dispatch::MutexLock lock(state().mu);
    state().manual = false;
  }
  notifyListeners();
}

bool Clock::isManual() { return state().manual.load(std::memory_order_acquire); }

void Clock::advance(double seconds) {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mu);
    if (!s.manual || !(seconds > 0)) return;
    s.wall += seconds;
    s.mono += seconds;
  }
  notifyListeners();
}

void Clock::setWall(double wallNow) {
  {
    auto& s = state();
    dispatch::MutexLock lock(s.mu);
    if (!s.manual) return;
    s.wall = wallNow;
  }
  notifyListeners();
}

int Clock::addListener(std::function<void()> onMove) {
  auto& s = state();
  dispatch::MutexLock lock(s.mu);
  int token = s.nextToken++;
  s.listeners.emplace(token, std::move(onMove));
  return token;
}

void Clock::removeListener(int token) {
  dispatch::MutexLock lock(state().mu);
  state().listeners.erase(token);
}

}  // namespace foundation
