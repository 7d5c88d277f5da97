// The registry of the engine's web processes, by pidfd, and the bounds on their memory and
// processor time held from a thread of its own (web_processes.h).

#include "platform/webkit/engine/web_processes.h"

#include <dirent.h>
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
#include <unordered_map>
#include <vector>

#include "platform/sync/annotated_mutex.h"
#include "platform/webkit/engine/engine_log.h"
#include "platform/webkit/engine/processor_bound.h"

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
//
// The bound on processor time: nothing else bounds what a page's workers, scripts and
// drawing take of the processors (the watchdog reads only the page's main thread, and only
// whether it answers), and on a phone that is the battery. Every view has a process of its
// own, so the same thread reads each process's time on a CPU (/proc/PID/stat, all its
// threads) every kProcessorEveryTicks ticks and ends, as a desktop browser unloads a heavy
// ad, one that used over 15 s of it within any 30 s, or over 60 s in all since its page
// came (processor_bound.h). The component's own page is not held to it.
//
// The bound is the ad's, not a document's nor a process's: only the host's load of another
// page starts it afresh (restartProcessorTimeOf). A page's own navigations keep it, and so
// does another process of the view's (the engine's swap on a navigation to another site,
// the next one after a crash): that one takes the bound over from the one before, its
// readings counted on from that one's last (`earlier`). A process let go of keeps a copy
// of the bound it had, and is held to it until it exits.
constexpr int kMemoryTickMs = 10;
constexpr int kProcessorEveryTicks = 10;

// The engine's network process: one for every page, which keeps their storage and Blobs,
// and so grows with what they keep there (a page's Blobs are held there too, beyond its
// own process's bound). The same thread holds it to a bound of its own: it reads its
// resident size at every tick and ends it past the bound through a pidfd. The engine has
// no word for which process it is: the thread looks among our children (every thread's,
// /proc/self/task/*/children) for one running WebKit's network process, once a second
// while it knows none (at the start, and after that one ended), and holds it by a pidfd
// checked again once open, so a process id reused meanwhile is never taken for it.
constexpr int kNetworkLookEveryTicks = 100;

struct NetworkProcess {
  int pidfd = -1;
  pid_t pid = 0;
  unsigned long long boundBytes = 0;  // 0: none
};

struct WebProcesses {
  struct Process {
    int pidfd = -1;
    pid_t pid = 0;
    const void* view = nullptr;        // the view it shows, null once that view let go of it
    unsigned long long boundBytes = 0;  // its resident bound, 0 for none
    bool overBound = false;             // ended by us for its memory
    bool processorBounded = true;       // held to the bound on its processor time
    bool heavy = false;                 // ended by us for its processor time
    ProcessorBound processor;
    // Seconds on a CPU of the ad's processes before this one, up to their last readings,
    // and this one's own at its last reading: its readings are `earlier + its own`.
    double earlier = 0;
    double lastCpu = 0;
  };
  // The ad's bound where it outlives the view's process: that process ended (or the view
  // let go of it) and the host has not loaded another page since. Its readings so far.
  struct Carried {
    ProcessorBound processor;
    double cpu = 0;
  };
  dispatch::Mutex mu;
  std::condition_variable_any wake;
  std::vector<Process> processes WV_GUARDED_BY(mu);
  // By view; one at most for each view alive (endWebProcessOf drops it).
  std::unordered_map<const void*, Carried> carried WV_GUARDED_BY(mu);
  bool started WV_GUARDED_BY(mu) = false;
  // The readings of the bound on processor time; null for the real ones.
  double (*now)() WV_GUARDED_BY(mu) = nullptr;
  double (*cpuSeconds)(int pid) WV_GUARDED_BY(mu) = nullptr;
  NetworkProcess network WV_GUARDED_BY(mu);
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

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds on a CPU of a live process, all its threads, user and system; negative when
// unreadable. Allocates nothing.
double processorSeconds(int pid) {
  static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  char text[1024];
  return readProcFile(path, text, sizeof text) ? processorSecondsOfStat(text, ticksPerSecond) : -1;
}

// "PID (COMM) STATE PPID ...": whether the process is a child of ours whose name starts
// with `name` (COMM may hold anything, so read from its last ')').
bool isOurChildNamed(pid_t pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char text[512];
  if (!readProcFile(path, text, sizeof text)) return false;
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (!open || !close || close < open) return false;
  char state = 0;
  int ppid = 0;
  return std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state != 'Z' &&
         std::strncmp(open + 1, name, std::strlen(name)) == 0;
}

constexpr const char* kNetworkProcessName = "WebKitNetworkPr";  // as the kernel keeps it, cut to 15

// A child of ours running WebKit's network process, held by a checked pidfd; false when
// none runs (or none could be opened).
bool findNetworkProcess(NetworkProcess& n) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (const dirent* task = readdir(tasks)) {
    if (found || task->d_name[0] == '.') continue;
    char path[320];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    char text[8192];  // a thousand children's ids
    if (!readProcFile(path, text, sizeof text)) continue;
    for (char* at = text; *at && !found;) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      at = end;
      if (pid <= 0 || !isOurChildNamed(static_cast<pid_t>(pid), kNetworkProcessName)) continue;
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (pidfd < 0) continue;
      // Still that child once held: an id reused in between names another process.
      if (!isOurChildNamed(static_cast<pid_t>(pid), kNetworkProcessName)) {
        ::close(pidfd);
        continue;
      }
      n.pidfd = pidfd;
      n.pid = static_cast<pid_t>(pid);
      found = true;
    }
  }
  closedir(tasks);
  return found;
}

// One tick of the network process's watch (the watch's lock held).
void watchNetworkProcess(NetworkProcess& n, unsigned tick) {
  if (n.pidfd >= 0 && hasExited(n.pidfd)) {
    ::close(n.pidfd);
    n.pidfd = -1;
    n.pid = 0;
  }
  if (n.pidfd < 0 && (tick % kNetworkLookEveryTicks != 0 || !findNetworkProcess(n))) return;
  if (!n.boundBytes) return;
  const unsigned long long resident = residentBytes(n.pid);
  if (resident <= n.boundBytes) return;
  syscall(SYS_pidfd_send_signal, n.pidfd, SIGKILL, nullptr, 0);
  tellHostLog("the engine's network process (" + std::to_string(n.pid) + ") was ended: it held " +
              std::to_string((resident + (1u << 20) - 1) >> 20) + " MB, over its bound of " +
              std::to_string(n.boundBytes >> 20) +
              " MB. The engine starts another as pages need it; they go on, without the Blobs and open "
              "IndexedDB connections they had there");
  ::close(n.pidfd);  // ended: the next one is looked for
  n.pidfd = -1;
  n.pid = 0;
}

void watchWebProcesses() {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (unsigned tick = 0;; ++tick) {
    if (w.processes.empty()) {
      w.wake.wait(lock);
      continue;
    }
    const bool readProcessors = tick % kProcessorEveryTicks == 0;
    const double now = readProcessors ? (w.now ? w.now() : monotonicSeconds()) : 0;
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
      if (readProcessors && !it->overBound && !it->heavy) {
        const double cpu = w.cpuSeconds ? w.cpuSeconds(it->pid) : processorSeconds(it->pid);
        if (cpu >= 0) it->lastCpu = cpu;
        if (cpu >= 0 && it->processor.read(now, it->earlier + cpu) && it->processorBounded) {
          it->heavy = true;
          syscall(SYS_pidfd_send_signal, it->pidfd, SIGKILL, nullptr, 0);
        }
      }
      ++it;
    }
    watchNetworkProcess(w.network, tick);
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
void registerWebProcess(const void* view, pid_t pid, unsigned long long boundBytes, bool processorBounded) {
  auto& w = webProcesses();
  if (pid <= 0 || pid == getpid() || !isOurWebProcess(pid)) return;
  dispatch::MutexLock lock(w.mu);
  // The ad's bound so far: of the process the view showed until now, or carried past its end.
  std::optional<WebProcesses::Carried> ad;
  if (auto c = w.carried.find(view); c != w.carried.end()) {
    ad = std::move(c->second);
    w.carried.erase(c);
  }
  for (const auto& p : w.processes)
    if (p.view == view && p.pid != pid) ad = WebProcesses::Carried{p.processor, p.earlier + p.lastCpu};
  WebProcesses::Process* named = nullptr;
  for (auto& p : w.processes) {
    if (p.pid == pid && !hasExited(p.pidfd)) {
      named = &p;  // several pages of one process, or a process the view showed before
    } else if (p.view == view) {
      p.view = nullptr;
    }
  }
  if (named) {
    // A process the engine kept (a page of the view's shown again, or one it reuses): it
    // takes the ad's bound over from where the ad's readings are, or one of its own.
    if (named->view != view) {
      named->processor = ad ? ad->processor : ProcessorBound();
      named->earlier = ad ? ad->cpu - named->lastCpu : 0;
    }
    named->view = view;
    named->boundBytes = boundBytes;
    named->processorBounded = processorBounded;
    return;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  w.processes.push_back({pidfd, pid, view, boundBytes, false, processorBounded, false,
                         ad ? ad->processor : ProcessorBound(), ad ? ad->cpu : 0, 0});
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

void setProcessorBoundOf(const void* view, bool bounded) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (auto& p : w.processes)
    if (p.view == view && p.processorBounded != bounded) {
      p.processorBounded = bounded;
      p.processor.restart();  // held from now, not for what it used unbounded
    }
}

void restartProcessorTimeOf(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  w.carried.erase(view);
  for (auto& p : w.processes)
    if (p.view == view) p.processor.restart();
}

// The view lets go of its process (it ended, or the view goes); whether we ended it, and for
// what. The process stays registered until it has exited.
EndedBy letGoOfWebProcess(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  EndedBy by = EndedBy::Nothing;
  for (auto& p : w.processes)
    if (p.view == view) {
      if (p.overBound) by = EndedBy::Memory;
      if (p.heavy && by == EndedBy::Nothing) by = EndedBy::ProcessorTime;
      p.view = nullptr;
      w.carried[view] = WebProcesses::Carried{p.processor, p.earlier + p.lastCpu};
    }
  return by;
}

void setProcessorReadings(double (*now)(), double (*cpuSeconds)(int pid)) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  w.now = now;
  w.cpuSeconds = cpuSeconds;
  // Readings of another clock and counter are not comparable with those before.
  for (auto& p : w.processes) {
    p.processor.startAfresh();
    p.earlier = 0;
    p.lastCpu = 0;
  }
  w.carried.clear();
}

void setNetworkProcessBound(unsigned long long bytes) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  w.network.boundBytes = bytes;
}

void endWebProcessOf(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  w.carried.erase(view);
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
