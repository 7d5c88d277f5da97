// The registry of the engine's web processes, by pidfd, and the bounds on their memory and
// processor time held from a thread of its own (web_processes.h).

#include "platform/webkit/engine/host/web_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sync/annotated_mutex.h"
#include "platform/webkit/engine/host/engine_log.h"
#include "platform/webkit/engine/host/processor_bound.h"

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
// threads) every kProcessorEveryTicks ticks and ends one past the heavy-ad rule
// (processor_bound.h; its figures and why: docs/webkit.md, "Processor time"). The
// component's own page is not held to it.
//
// The bound is the ad's, not a document's nor a process's: only the host's load of another
// page starts it afresh (restartProcessorTimeOf). A page's own navigations keep it, and so
// does another process of the view's (the engine's swap on a navigation to another site,
// the next one after a crash): that one takes the bound over from the one before, its
// readings counted on from that one's last (`earlier`). A process let go of keeps a copy
// of the bound it had, and is held to it until it exits.
constexpr int kMemoryTickMs = 10;
constexpr int kProcessorEveryTicks = 10;

// The network processes: one for each view's store (site_data.cpp), which keeps its
// storage and Blobs, and so grows with what the view's pages keep there (their
// Blobs too, beyond the page's own process's bound). The same thread holds each to the
// network processes' bound: it reads its resident size at every tick and ends it past the
// bound through its pidfd. The engine has no word for which process serves which store,
// but it starts a store's network process inside the call that sets that store's proxy
// (site_data.cpp): the child of ours running WebKit's network process whose id the kernel
// gave out during that call is the view's. One the engine starts later, where we do not
// see (a view's page needs one again after its first ended), is looked for among our
// children (by their parent in /proc/PID/stat) once a second while a live view has none.
constexpr int kNetworkLookEveryTicks = 100;
// At exit, how long the processes ended are waited for: a killed process's end, not work.
constexpr int kExitWaitMs = 5000;
// A gone view's network process is left to end as the engine ends it (once nothing holds
// its store, it closes its connection and the process exits, within a second), and ended
// by us only past this: the engine aborts our whole process should one it started end
// before it has told the engine its id (its first act, but on a loaded machine a process
// can take seconds to get there), and a process stopped or hung would never end.
constexpr auto kNetworkEndGrace = std::chrono::seconds(10);

struct NetworkProcess {
  int pidfd = -1;
  pid_t pid = 0;
  const void* view = nullptr;  // whose store it serves; null while nobody's is known
  bool overBound = false;      // ended by us for its memory
};

// A gone view's folder, removed once the processes it waits for have exited.
struct Drop {
  std::string folder;
  std::vector<NetworkProcess> ending;  // the view's network process: ended at `endBy` if still running
  std::vector<int> awaited;            // its web processes (ended), and any held as nobody's
  std::chrono::steady_clock::time_point endBy;
  // The view had no network process held: it also waits for those held as nobody's once
  // the watch has looked for them again.
  bool unservedView = false;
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
  std::vector<NetworkProcess> networks WV_GUARDED_BY(mu);
  unsigned long long networkBoundBytes WV_GUARDED_BY(mu) = 0;  // 0: none
  // Live views with no network process held: the watch looks for one.
  std::vector<const void*> unserved WV_GUARDED_BY(mu);
  std::vector<Drop> drops WV_GUARDED_BY(mu);
  // Held by the watch while it removes folders; once `exiting`, it removes none: the exit
  // removes the host's whole folder, and two removals of one tree each stop at what the
  // other took away first.
  dispatch::Mutex removing;
  std::atomic<bool> exiting{false};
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

// A pidfd of the child of ours `pid` running WebKit's network process, -1 when it is not
// one (or ended): checked again once open, so an id reused in between is never taken for it.
int openNetworkProcess(pid_t pid) {
  if (!isOurChildNamed(pid, kNetworkProcessName)) return -1;
  // A thread's id opens no pidfd: only a process is taken.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  if (!isOurChildNamed(pid, kNetworkProcessName)) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

// Whether `pid` was given out after `before` and no later than `last`, the ids going round
// past the largest; any id when either is unknown (-1).
bool givenOutBetween(pid_t pid, pid_t before, pid_t last) {
  if (before < 0 || last < 0) return true;
  if (before <= last) return pid > before && pid <= last;
  return pid > before || pid <= last;
}

// The network processes of ours that `held` does not hold, given out after `before` and no
// later than `last` (see givenOutBetween), each with a checked pidfd. From /proc's list of
// processes, each read only when its id is in that range: every id ever given out to a
// process still there is listed, however many come and go meanwhile.
std::vector<std::pair<pid_t, int>> unheldNetworkProcesses(const std::vector<pid_t>& held, pid_t before, pid_t last) {
  std::vector<std::pair<pid_t, int>> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || id <= 0) continue;
    const auto pid = static_cast<pid_t>(id);
    if (!givenOutBetween(pid, before, last) || std::find(held.begin(), held.end(), pid) != held.end()) continue;
    if (const int pidfd = openNetworkProcess(pid); pidfd >= 0) found.emplace_back(pid, pidfd);
  }
  closedir(proc);
  return found;
}

// Those of a gone view still ending among them.
std::vector<pid_t> heldNetworkProcesses(const WebProcesses& w) WV_REQUIRES(w.mu) {
  std::vector<pid_t> held;
  for (const auto& n : w.networks) held.push_back(n.pid);
  for (const auto& d : w.drops)
    for (const auto& n : d.ending) held.push_back(n.pid);
  return held;
}

// The network processes the engine started where we did not see, held as nobody's; one is
// taken as a view's when exactly one live view lacks one and exactly one is nobody's. Then
// the drops of views that had none wait for every one that is nobody's.
void lookForNetworkProcesses(WebProcesses& w) WV_REQUIRES(w.mu) {
  for (const auto& [pid, pidfd] : unheldNetworkProcesses(heldNetworkProcesses(w), -1, -1))
    w.networks.push_back({pidfd, pid, nullptr, false});
  const auto nobodys = [](const NetworkProcess& n) { return n.view == nullptr; };
  if (w.unserved.size() == 1 && std::count_if(w.networks.begin(), w.networks.end(), nobodys) == 1) {
    std::find_if(w.networks.begin(), w.networks.end(), nobodys)->view = w.unserved.front();
    w.unserved.clear();
  }
  for (auto& d : w.drops) {
    if (!d.unservedView) continue;
    d.unservedView = false;
    for (const auto& n : w.networks)
      if (!n.view) d.awaited.push_back(::dup(n.pidfd));
  }
}

// One tick of the network processes' watch: those that exited let go of (a live view's is
// looked for again), each held to the bound, those not held looked for while one is due.
void watchNetworkProcesses(WebProcesses& w, unsigned tick) WV_REQUIRES(w.mu) {
  for (auto it = w.networks.begin(); it != w.networks.end();) {
    if (hasExited(it->pidfd)) {
      if (it->view) w.unserved.push_back(it->view);
      ::close(it->pidfd);
      it = w.networks.erase(it);
      continue;
    }
    const unsigned long long resident = w.networkBoundBytes && !it->overBound ? residentBytes(it->pid) : 0;
    if (resident > w.networkBoundBytes) {
      it->overBound = true;
      syscall(SYS_pidfd_send_signal, it->pidfd, SIGKILL, nullptr, 0);
      tellHostLog("the engine's network process (" + std::to_string(it->pid) + ") was ended: it held " +
                  std::to_string((resident + (1u << 20) - 1) >> 20) + " MB, over its bound of " +
                  std::to_string(w.networkBoundBytes >> 20) +
                  " MB. The engine starts another as its view's page needs it; the page goes on, without the "
                  "Blobs and open IndexedDB connections it had there");
    }
    ++it;
  }
  const bool dropWaits = std::any_of(w.drops.begin(), w.drops.end(), [](const Drop& d) { return d.unservedView; });
  if (dropWaits || (!w.unserved.empty() && tick % kNetworkLookEveryTicks == 0)) lookForNetworkProcesses(w);
}

// The folders of the drops whose processes have all exited, taken out of the registry; the
// network processes of those whose time is up ended.
std::vector<std::string> takeDueDrops(WebProcesses& w) WV_REQUIRES(w.mu) {
  std::vector<std::string> due;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = w.drops.begin(); it != w.drops.end();) {
    if (now >= it->endBy)
      for (const auto& n : it->ending) syscall(SYS_pidfd_send_signal, n.pidfd, SIGKILL, nullptr, 0);
    const auto exited = [](const NetworkProcess& n) { return hasExited(n.pidfd); };
    if (it->unservedView || !std::all_of(it->ending.begin(), it->ending.end(), exited) ||
        !std::all_of(it->awaited.begin(), it->awaited.end(), hasExited)) {
      ++it;
      continue;
    }
    for (const auto& n : it->ending) ::close(n.pidfd);
    for (int pidfd : it->awaited) ::close(pidfd);
    due.push_back(std::move(it->folder));
    it = w.drops.erase(it);
  }
  return due;
}

void watchWebProcesses() {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (unsigned tick = 0;; ++tick) {
    if (w.processes.empty() && w.networks.empty() && w.unserved.empty() && w.drops.empty()) {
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
    watchNetworkProcesses(w, tick);
    // Removed without the lock: the bounds are not held up behind a folder of files.
    if (std::vector<std::string> due = takeDueDrops(w); !due.empty()) {
      lock.unlock();
      {
        dispatch::MutexLock removal(w.removing);
        std::error_code ignored;
        for (const auto& folder : due)
          if (!folder.empty() && !w.exiting) std::filesystem::remove_all(folder, ignored);
      }
      lock.lock();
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

// Starts the watch's thread, once, and wakes it to what was just held.
void wakeWatch(WebProcesses& w) WV_REQUIRES(w.mu) {
  if (!w.started) {
    w.started = true;
    std::thread(watchWebProcesses).detach();
  }
  w.wake.notify_all();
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
  wakeWatch(w);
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

pid_t lastProcessId() {
  char text[32];
  if (!readProcFile("/proc/sys/kernel/ns_last_pid", text, sizeof text)) return -1;
  char* end = nullptr;
  const long id = std::strtol(text, &end, 10);
  return end != text && id >= 0 ? static_cast<pid_t>(id) : -1;
}

void holdNetworkProcessOf(const void* view, pid_t before) {
  auto& w = webProcesses();
  std::vector<pid_t> held;
  {
    dispatch::MutexLock lock(w.mu);
    held = heldNetworkProcesses(w);
  }
  // The engine starts processes on this thread alone: of those given out since `before`,
  // one network process of ours is new, the view's. Without the kernel's count, the one
  // not held, should there be only one.
  auto found = unheldNetworkProcesses(held, before, before < 0 ? -1 : lastProcessId());
  dispatch::MutexLock lock(w.mu);
  // The watch may have found one meanwhile, as nobody's.
  held = heldNetworkProcesses(w);
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const auto& f) {
                               const bool already = std::find(held.begin(), held.end(), f.first) != held.end();
                               if (already) ::close(f.second);
                               return already;
                             }),
              found.end());
  if (found.size() == 1) {
    w.networks.push_back({found.front().second, found.front().first, view, false});
  } else {
    for (const auto& [pid, pidfd] : found) w.networks.push_back({pidfd, pid, nullptr, false});
    w.unserved.push_back(view);
  }
  wakeWatch(w);
}

pid_t networkProcessOf(const void* view) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  for (const auto& n : w.networks)
    if (n.view == view && !hasExited(n.pidfd)) return n.pid;
  return 0;
}

void setNetworkProcessBound(unsigned long long bytes) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  w.networkBoundBytes = bytes;
}

// The view's store lives in its network process and its folder; its web process writes
// there only through that process, and is ended now, so both are waited for.
void endProcessesOf(const void* view, std::string folder) {
  auto& w = webProcesses();
  dispatch::MutexLock lock(w.mu);
  Drop drop{std::move(folder), {}, {}, std::chrono::steady_clock::now() + kNetworkEndGrace, false};
  w.carried.erase(view);
  for (auto& p : w.processes)
    if (p.view == view) {
      syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0);
      drop.awaited.push_back(::dup(p.pidfd));
      p.view = nullptr;
    }
  for (auto it = w.networks.begin(); it != w.networks.end();) {
    if (it->view != view) {
      ++it;
      continue;
    }
    drop.ending.push_back(*it);  // the drop's now
    it = w.networks.erase(it);
  }
  if (const auto at = std::find(w.unserved.begin(), w.unserved.end(), view); at != w.unserved.end()) {
    w.unserved.erase(at);
    drop.unservedView = true;
  }
  drop.awaited.erase(std::remove(drop.awaited.begin(), drop.awaited.end(), -1), drop.awaited.end());
  w.drops.push_back(std::move(drop));
  wakeWatch(w);
}

// At exit: a web process ends once our connection to it closes, but only when its main
// thread takes that up, and one whose page loops forever would outlive us by its own
// time-out (about ten seconds), busy and holding our output open; a network process still
// applying a page's last writes (or stopped) would write into the site-data folder after
// it went. Every one still running is ended and waited for, those the registry had not
// found yet too (one the engine started where we do not see).
void endEveryEngineProcess() {
  auto& w = webProcesses();
  w.exiting = true;
  { dispatch::MutexLock removal(w.removing); }  // a removal under way ends first
  std::vector<int> awaited;
  std::vector<pid_t> held;
  {
    dispatch::MutexLock lock(w.mu);
    for (const auto& p : w.processes) awaited.push_back(::dup(p.pidfd));
    for (const auto& n : w.networks) awaited.push_back(::dup(n.pidfd));
    for (const auto& d : w.drops)
      for (const auto& n : d.ending) awaited.push_back(::dup(n.pidfd));
    held = heldNetworkProcesses(w);
  }
  for (const auto& found : unheldNetworkProcesses(held, -1, -1)) awaited.push_back(found.second);
  awaited.erase(std::remove(awaited.begin(), awaited.end(), -1), awaited.end());
  for (int pidfd : awaited) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  for (int pidfd : awaited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd exited{pidfd, POLLIN, 0};
    if (left.count() > 0) ::poll(&exited, 1, static_cast<int>(left.count()));
    ::close(pidfd);
  }
}

}  // namespace wv_engine
