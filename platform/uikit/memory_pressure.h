#pragma once
// The system's memory warning: the kernel's pressure-stall information (PSI) for memory,
// watched on the main run loop. When tasks have stalled on memory for long enough in a
// window, the application hears receiveMemoryWarning on the main thread, so the delegate
// and the observers let go of their caches and the allocator gives free memory back.
//
// PSI fires every window while pressure lasts; a warning that trims every window would
// keep the main thread busy with returns when it is most needed, so warnings come at
// least kMinimumGap apart on the process clock (foundation::Clock, which tests drive by
// hand), and the events between are dropped. Where the kernel has no PSI or refuses the
// trigger (an old kernel, no permission, a container), no warnings come and nothing else
// changes. No thread: the descriptor is one more in the main run loop's wait.

#include <memory>

#include "platform/dispatch/run_loop.h"

namespace uikit {

class Application;

class MemoryPressureSource {
 public:
  static constexpr const char* kPressurePath = "/proc/pressure/memory";
  // 150 ms of some task stalled on memory within a 2 s window. An unprivileged process
  // may only ask for windows that are whole multiples of 2 s.
  static constexpr const char* kTrigger = "some 150000 2000000";
  // Seconds, at least, between two warnings.
  static constexpr double kMinimumGap = 30;

  // Main thread. Opens `path`, writes `trigger` and watches for its events on the main
  // run loop, warning `app`. Null, after one line on stderr, where the open or the
  // trigger fails.
  static std::unique_ptr<MemoryPressureSource> watchSystem(std::shared_ptr<Application> app,
                                                           const char* path = kPressurePath,
                                                           const char* trigger = kTrigger);

  // Main thread. Watches `fd` (closed by the source) for `events` on the main run loop
  // (PSI signals POLLPRI; a test may hand in a pipe and POLLIN, whose bytes the source
  // reads away). Each event warns `app`, on the main thread from a block of its own,
  // unless the last warning came less than `minimumGap` seconds before. POLLERR, POLLHUP
  // or POLLNVAL (the trigger is gone) ends the watch and closes the descriptor.
  MemoryPressureSource(int fd, short events, std::shared_ptr<Application> app, double minimumGap = kMinimumGap);
  // Main thread. Ends the watch and closes the descriptor; a warning queued and not yet
  // delivered is dropped.
  ~MemoryPressureSource();
  MemoryPressureSource(const MemoryPressureSource&) = delete;
  MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

  // Main thread. Whether the descriptor is still watched.
  bool isWatching() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  dispatch::RunLoop::Id loopSource_ = 0;
};

}  // namespace uikit
