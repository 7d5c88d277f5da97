// The registry of the engine's web processes, by pidfd, and the bound on their memory
// held from a thread of its own (web_processes.h).

#include "platform/webkit/engine/web_processes.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/annotated_mutex.h"

namespace wv_engine {
namespace {

// ---- the web processes started: one registry, by pidfd

// Every web process of ours names itself to us once it runs a page (web_extension.cpp);
// from then on it is held here by a pidfd, so a reused process id is never read, signalled
// nor killed, until it has exited. One registry serves the memory bound, the watchdog (the
// process whose waits it reads) and the exit (every process still running is ended).
//
// The memory bound: the engine's own memory check runs on the web process's main thread,
// which a page in a tight loop never gives back: gigabytes go by before it looks. So a
// thread of ours reads the resident size of every web process (/proc/PID/statm) every
// kMemoryTickMs and ends one over its bound at once. (A kernel limit cannot stand in: the
// engine reserves some 70 GB of address space, all of it counted as data, before a page
// runs.) The same thread lets go of each process once it has exited and its view has let
// go of it, so a released view's process is held until it ends, and no longer. It sleeps
// while no web process is held.
constexpr int kMemoryTickMs = 10;

struct WebProcesses {
  struct Process {
    int pidfd = -1;
    pid_t pid = 0;
    const void* view = nullptr;        // the view it shows, null once that view let go of it
    unsigned long long boundBytes = 0;  // its resident bound, 0 for none
    bool overBound = false;             // ended by us for its memory
  };
  dispatch::Mutex mu;
  std::condition_variable_any wake;
  std::vector<Process> processes WV_GUARDED_BY(mu);
  bool started WV_GUARDED_BY(mu) = false;
};

WebProcesses& webProcesses() {
  static WebProcesses* w = new WebProcesses();
  return *w;
}

bool hasExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Resident bytes of a live process, 0 when unreadable.
unsigned long long residentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  const auto pages = firstTwoNumbers(path);  // size, resident
  return pages ? pages->second * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) : 0;
}

void watchWebProcesses() {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (;;) {
    if (w.processes.empty()) {
      w.wake.wait(lock);
      continue;
    }
    for (auto it = w.processes.begin(); it != w.processes.end();) {
      if (hasExited(it->pidfd)) {
        // Kept until its view has heard why it ended (letGoOfWebProcess).
        if (it->view) {
          ++it;
          continue;
        }
        ::close(it->pidfd);
        it = w.processes.erase(it);
        continue;
      }
      if (!it->overBound && it->boundBytes && residentBytes(it->pid) > it->boundBytes) {
        it->overBound = true;
        syscall(SYS_pidfd_send_signal, it->pidfd, SIGKILL, nullptr, 0);
      }
      ++it;
    }
    w.wake.wait_for(lock, std::chrono::milliseconds(kMemoryTickMs));
  }
}

// A child of ours that runs WebKit's web process (a page's claim about itself is checked).
bool isOurWebProcess(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  gchar* text = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) return false;
  bool ours = false;
  // "PID (COMM) STATE PPID ...": COMM may hold anything, so from its last ')'.
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (open && close && close > open) {
    const std::string comm(open + 1, close);
    char state = 0;
    int ppid = 0;
    ours = std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
           comm.rfind("WebKitWebProc", 0) == 0;
  }
  g_free(text);
  return ours;
}

}  // namespace

// The first two numbers of a process's /proc file, or nothing when it is unreadable. No
// allocation: the memory watch reads one every 10 ms per process.
bool readProcFile(const char* path, char* text, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, size - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

std::optional<std::pair<unsigned long long, unsigned long long>> firstTwoNumbers(const char* path) {
  char text[128];
  if (!readProcFile(path, text, sizeof text)) return std::nullopt;
  unsigned long long first = 0, second = 0;
  if (std::sscanf(text, "%llu %llu", &first, &second) != 2) return std::nullopt;
  return std::make_pair(first, second);
}

// Takes `view`'s web process `pid` into the registry, bounded at `boundBytes`; a process the
// view showed before stays registered until it exits.
void registerWebProcess(const void* view, pid_t pid, unsigned long long boundBytes) {
  auto& w = webProcesses();
  if (pid <= 0 || pid == getpid() || !isOurWebProcess(pid)) return;
  dispatch::MutexLock lock(w.mu);
  for (auto& p : w.processes) {
    if (p.pid == pid && !hasExited(p.pidfd)) {
      p.view = view;  // several pages of one process: the same one
      p.boundBytes = boundBytes;
    } else if (p.view == view) {
      p.view = nullptr;
    }
  }
  if (std::any_of(w.processes.begin(), w.processes.end(), [&](const auto& p) { return p.view == view; })) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  w.processes.push_back({pidfd, pid, view, boundBytes, false});
  if (!w.started) {
    w.started = true;
    std::thread(watchWebProcesses).detach();
  }
  w.wake.notify_all();
}

pid_t webProcessOf(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (const auto& p : w.processes)
    if (p.view == view && !hasExited(p.pidfd)) return p.pid;
  return 0;
}

// The view lets go of its process (it ended, or the view goes); whether we ended it for its
// memory. The process stays registered until it has exited.
bool letGoOfWebProcess(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  bool over = false;
  for (auto& p : w.processes)
    if (p.view == view) {
      over = over || p.overBound;
      p.view = nullptr;
    }
  return over;
}

void endWebProcessOf(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (auto& p : w.processes)
    if (p.view == view) {
      syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0);
      p.view = nullptr;
    }
}

// At exit: a web process ends once our connection to it closes, but only when its main
// thread takes that up, and one whose page loops forever would outlive us by its own
// time-out (about ten seconds), busy and holding our output open. Every one still running
// is ended.
void endEveryWebProcess() {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (const auto& p : w.processes) syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0);
}

}  // namespace wv_engine
