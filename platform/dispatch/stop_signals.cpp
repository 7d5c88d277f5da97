#include "platform/dispatch/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace dispatch {
namespace {

// The write end of the pipe of the one StopSignals there is (-1 without one).
volatile sig_atomic_t writeEnd = -1;
struct sigaction previousInt {}, previousTerm {};

void onSignal(int) {
  const int saved = errno;
  const int fd = writeEnd;
  // A full pipe already holds a wake-up: the byte is not needed.
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, "s", 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(RunLoop& loop, Block onStop) : loop_(loop) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  writeEnd = pipe_[1];
  source_ = loop_.addFileDescriptorSource(pipe_[0], [fd = pipe_[0], onStop = std::move(onStop)] {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    onStop();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  writeEnd = -1;
  loop_.removeFileDescriptorSource(source_);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace dispatch
