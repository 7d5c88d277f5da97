#pragma once
// The web processes the engine started, each held by a pidfd from when it names itself to
// us until it has exited: one registry for the memory bound (a thread of its own reads each
// process's resident size and ends one over its bound), the watchdog (the process whose
// waits it reads) and the exit. Part of the engine library; called on the main thread.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace wv_engine {

// Takes `view`'s web process `pid` into the registry, bounded at `boundBytes` (0: none)
// and, when `processorBounded`, held to the heavy-ad bound on its processor time
// (processor_bound.h), once it is checked to be a web process child of ours; a process the
// view showed before stays registered until it exits. The view's page keeps its bound on
// processor time in its new process: it is the ad's, not a process's.
void registerWebProcess(const void* view, pid_t pid, unsigned long long boundBytes, bool processorBounded);
// Whether the view's web process is held to the bound on its processor time from now (the
// component's own page is not).
void setProcessorBoundOf(const void* view, bool bounded);
// The host loads another page into the view (another ad, never a page's own navigation):
// its processor time is counted against the bound from now, for the new page alone, in
// whatever process it runs.
void restartProcessorTimeOf(const void* view);
// The live web process of `view`, 0 when none.
pid_t webProcessOf(const void* view);
// Why we ended a view's web process, if we did.
enum class EndedBy { Nothing, Memory, ProcessorTime };
// The view lets go of its process (it ended, or the view goes); whether we ended it, and
// for what. The process stays registered until it has exited.
EndedBy letGoOfWebProcess(const void* view);
// The readings the bound on processor time takes at each of the watch's reads: seconds on
// a clock that never goes back, and a process's seconds on a CPU so far (negative when
// unreadable). Null for the real ones (the monotonic clock; /proc/PID/stat's utime and
// stime, every thread of the process). A test drives the bound with its own; they are
// called on the watch's thread. Every process's bound starts afresh from the next reading.
void setProcessorReadings(double (*now)(), double (*cpuSeconds)(int pid));
// The bound on the resident size of the engine's network process, which every page shares
// (0: none): the memory watch finds that process (a child of ours running WebKit's network
// process) while any web process is held, and ends it past the bound, as the engine's own
// crash would end it; the engine starts another when a page next needs it. The host's log
// says why. Any thread.
void setNetworkProcessBound(unsigned long long bytes);
// Ends the view's web process and lets go of it (the view goes with its page).
void endWebProcessOf(const void* view);
// At exit: ends every registered web process still running.
void endEveryWebProcess();

// A small /proc file's text into `text` (at most size - 1 bytes, then a NUL); false when it
// is unreadable or empty. Allocates nothing: the watches read them many times a second.
bool readProcFile(const char* path, char* text, std::size_t size);
// The first two numbers of a process's /proc file, or nothing when it is unreadable;
// allocates nothing.
std::optional<std::pair<unsigned long long, unsigned long long>> firstTwoNumbers(const char* path);

}  // namespace wv_engine
