#include "platform/uikit/memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/clock.h"
#include "platform/uikit/application.h"

namespace uikit {

// Owned by the source object alone: the run loop's source and the queued warnings reach it
// through weak pointers, so with the object it goes, its descriptor closed, and a warning
// queued and not yet delivered finds nothing. Main thread only.
struct MemoryPressureSource::State {
  int fd = -1;
  short events = 0;
  std::shared_ptr<Application> app;
  double minimumGap = 0;
  bool warned = false;
  double lastWarning = 0;

  ~State() { closeDescriptor(); }
  void closeDescriptor() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::watchSystem(std::shared_ptr<Application> app,
                                                                        const char* path, const char* trigger) {
  WV_DCHECK_MAIN_THREAD();
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "memory warnings: none, %s cannot be opened: %s\n", path, std::strerror(errno));
    return nullptr;
  }
  // The kernel reads the trigger as a C string whose terminator is part of the write.
  const std::size_t size = std::strlen(trigger) + 1;
  if (::write(fd, trigger, size) != static_cast<ssize_t>(size)) {
    const int error = errno;
    ::close(fd);
    std::fprintf(stderr, "memory warnings: none, the trigger \"%s\" was refused: %s\n", trigger,
                 std::strerror(error));
    return nullptr;
  }
  return std::make_unique<MemoryPressureSource>(fd, POLLPRI, std::move(app));
}

MemoryPressureSource::MemoryPressureSource(int fd, short events, std::shared_ptr<Application> app,
                                           double minimumGap)
    : state_(std::make_shared<State>()) {
  WV_DCHECK_MAIN_THREAD();
  state_->fd = fd;
  state_->events = events;
  state_->app = std::move(app);
  state_->minimumGap = minimumGap;
  std::weak_ptr<State> weak = state_;
  dispatch::RunLoop::ExternalSource source;
  source.prepare = [weak](std::vector<pollfd>& fds, double&) {
    auto s = weak.lock();
    if (s && s->fd >= 0) fds.push_back({s->fd, s->events, 0});
  };
  source.dispatch = [weak](pollfd* fds, std::size_t count) {
    auto s = weak.lock();
    // A watch that ended in a nested pass, or a descriptor the source no longer owns.
    if (!s || s->fd < 0 || count != 1 || fds[0].fd != s->fd) return;
    const short revents = fds[0].revents;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The trigger is gone (or the test's writer hung up): a descriptor left in the wait
      // would end every wait at once.
      s->closeDescriptor();
      return;
    }
    if (!(revents & s->events)) return;
    if (revents & POLLIN) {
      // A readable descriptor stays readable until read: read what is there, a bounded
      // amount per event, so the next wait blocks.
      char buf[256];
      for (int i = 0; i < 16 && ::read(s->fd, buf, sizeof buf) > 0; ++i) {
      }
    }
    const double now = foundation::Clock::monotonic();
    if (s->warned && now - s->lastWarning < s->minimumGap) return;
    s->warned = true;
    s->lastWarning = now;
    // From a block of its own, not from inside the loop's wait: what the delegate and the
    // observers do (a nested pass among it) then runs as any other main-thread work.
    dispatch::RunLoop::main().performBlock([weak] {
      auto live = weak.lock();
      if (live && live->app) live->app->receiveMemoryWarning();
    });
  };
  loopSource_ = dispatch::RunLoop::main().addExternalSource(std::move(source));
}

MemoryPressureSource::~MemoryPressureSource() {
  WV_DCHECK_MAIN_THREAD();
  dispatch::RunLoop::main().removeExternalSource(loopSource_);
}

bool MemoryPressureSource::isWatching() const {
  WV_DCHECK_MAIN_THREAD();
  return state_->fd >= 0;
}

}  // namespace uikit
