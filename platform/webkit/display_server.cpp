// The private display server, started ahead of the engine when the process has none, and
// the process's DISPLAY entry that names it to the engine's web processes. On the main
// thread, but for the entry, which is made before any thread starts.
#include "platform/webkit/engine_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/webkit/engine.h"

namespace webkit::engine {

// ---- the private display server, started ahead of the engine

namespace {

// The engine's web processes find their display in the environment alone (our process opens
// it by name, through GDK), and the display is ours to start only at the first web view,
// long after threads run. So the environment's DISPLAY entry is made ours here, before any
// thread starts: our own buffer (as the process had it, or empty), with room for a display
// number, handed to putenv. Naming our display later writes into that buffer in place; the
// environment's array never changes, so a thread reading the environment meanwhile reads
// either the old name or the new one, never freed memory. Never freed.
constexpr std::size_t kDisplayNameRoom = 24;
constexpr std::string_view kDisplayPrefix = "DISPLAY=";
char* const gDisplayEntry = [] {
  const char* had = std::getenv("DISPLAY");
  const std::string_view value = had ? had : "";
  auto* entry = new char[kDisplayPrefix.size() + std::max(value.size(), kDisplayNameRoom) + 1]();
  std::memcpy(entry, kDisplayPrefix.data(), kDisplayPrefix.size());
  std::memcpy(entry + kDisplayPrefix.size(), value.data(), value.size());
  putenv(entry);
  return entry;
}();

// Names our display in the environment, for the web processes the engine starts from now.
// The old name goes first, then the new one is written behind an empty first character,
// which comes last: a reader sees the old name, an empty one, or the whole new one.
void nameDisplayInEnvironment(const std::string& name) {
  if (name.empty() || name.size() > kDisplayNameRoom) return;
  char* value = gDisplayEntry + kDisplayPrefix.size();
  std::atomic_ref<char>(value[0]).store('\0', std::memory_order_release);
  for (std::size_t i = 1; i <= kDisplayNameRoom; ++i)
    std::atomic_ref<char>(value[i]).store(i < name.size() ? name[i] : '\0', std::memory_order_release);
  std::atomic_ref<char>(value[0]).store(name[0], std::memory_order_release);
}

constexpr double kDisplayWaitSeconds = 10;

struct Display {
  bool tried = false;
  pid_t pid = 0;
  int pipe = -1;  // Xvfb writes its display number here once it accepts clients
  std::string number;
  std::string name;  // ":N" once our server said its number
  dispatch::RunLoop::Id source = 0;
  dispatch::RunLoop::Id timer = 0;
  std::vector<std::function<void()>> waiters;
};

Display& display() {
  static Display* d = new Display();
  return *d;
}

bool hasDisplay() {
  const char* env = std::getenv("DISPLAY");
  return env && *env;
}

// Where `program` is on PATH, found before the fork: the child runs nothing that searches.
std::string onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// Xvfb on a display number it picks itself; the child dies with this process, also when it
// crashes, so no server is left behind. The one launcher of a display: used ahead of the
// engine, and again should the engine find the display refusing it. Everything the child
// needs (the program's path, its arguments) is made before the fork: the child of a
// threaded process runs only async-signal-safe calls.
void spawnDisplay() {
  auto& d = display();
  const std::string program = onPath("Xvfb");
  if (program.empty()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // The child keeps the write end across exec under the same number.
  const std::string writeEnd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", writeEnd.c_str(), "-nolisten", "tcp", "-screen", "0",
                        "1280x1024x24", "-nocursor", nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    setsid();
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    fcntl(fds[1], F_SETFD, 0);
    execve(program.c_str(), const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  d.pid = pid;
  d.pipe = fds[0];
  d.number.clear();
  d.name.clear();
  static bool stopsAtExit = false;
  if (!std::exchange(stopsAtExit, true)) {
    std::atexit([] {
      if (display().pid > 0) {
        kill(display().pid, SIGTERM);
        waitpid(display().pid, nullptr, 0);
      }
    });
  }
}

// The wait is over: the server said its number (it becomes the process's display) or it
// cannot come up. Whoever waited in the run loop goes on at its next pass.
void endDisplayWait(bool complete) {
  auto& d = display();
  auto& loop = dispatch::RunLoop::main();
  if (d.source) loop.removeFileDescriptorSource(d.source);
  if (d.timer) loop.invalidateTimer(d.timer);
  d.source = d.timer = 0;
  close(d.pipe);
  d.pipe = -1;
  if (complete && !d.number.empty() && d.number.find_first_not_of("0123456789") == std::string::npos) {
    d.name = ":" + d.number;
    nameDisplayInEnvironment(d.name);
  } else {
    kill(d.pid, SIGKILL);
    waitpid(d.pid, nullptr, 0);
    d.pid = 0;
  }
  for (auto& waiter : d.waiters) loop.performBlock(std::move(waiter));
  d.waiters.clear();
}

// Takes what the server wrote so far; ends the wait once it said its number or can no
// longer (it exited, or wrote more than a number).
void readDisplay() {
  auto& d = display();
  char buffer[16];
  const ssize_t n = read(d.pipe, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) return endDisplayWait(false);
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == '\n') return endDisplayWait(true);
    d.number.push_back(buffer[i]);
  }
  if (d.number.size() > 8) endDisplayWait(false);
}
}  // namespace

// The display the engine opens: our server's, else the one the process was given.
std::string displayName() {
  if (!display().name.empty()) return display().name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// Waits here (bounded) for the server started ahead: the engine cannot start before it.
void awaitDisplay() {
  auto& d = display();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kDisplayWaitSeconds);
  while (d.pipe >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return endDisplayWait(false);
    pollfd p{d.pipe, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return endDisplayWait(false);
    if (rc > 0) readDisplay();
  }
}

// A display the engine found refusing it gives way to a private one of ours.
std::string startPrivateDisplay() {
  auto& d = display();
  if (d.pid > 0) {
    kill(d.pid, SIGKILL);
    waitpid(d.pid, nullptr, 0);
    d.pid = 0;
  }
  spawnDisplay();
  awaitDisplay();
  return display().name;
}

void startDisplayAhead() {
  WV_DCHECK_MAIN_THREAD();
  auto& d = display();
  if (d.tried) return;
  d.tried = true;
  if (!hasDisplay()) spawnDisplay();
}

bool whenDisplayReady(std::function<void()> ready) {
  WV_DCHECK_MAIN_THREAD();
  startDisplayAhead();
  auto& d = display();
  if (d.pipe < 0) return true;
  d.waiters.push_back(std::move(ready));
  if (!d.source) {
    auto& loop = dispatch::RunLoop::main();
    d.source = loop.addFileDescriptorSource(d.pipe, [] {
      if (display().pipe >= 0) readDisplay();
    });
    // A server that neither comes up nor exits: the waiters go on, and the engine's start
    // then says what is missing. On real time, as the server's start is.
    d.timer = loop.addTimer(kDisplayWaitSeconds, 0, false, [] {
      display().timer = 0;
      if (display().pipe >= 0) endDisplayWait(false);
    });
  }
  return false;
}

}  // namespace webkit::engine
