#pragma once
// The processes the engine started, each held by a pidfd until it has exited: each view's
// web process from when it names itself to us, and each view's network process from where
// the engine starts it. One registry for the memory bounds (a thread of its own reads each
// process's resident size and ends one over its bound), the watchdog (the process whose
// waits it reads), a gone view's folder (removed once its processes have exited) and the
// exit. Part of the engine library; called on the main thread unless said otherwise.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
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
// ---- each view's network process
//
// Every view has a store of its own (site_data.cpp), which the engine serves from a
// network process of its own: it keeps the store's cookies, storage and Blobs, and so
// grows with what the view's pages keep there.

// The last process id the kernel gave out (/proc/sys/kernel/ns_last_pid), -1 when it cannot
// be read. Read before the call that starts a view's network process.
pid_t lastProcessId();
// Holds the network process the engine started for `view`'s store since `before`
// (lastProcessId before that call): the child of ours running WebKit's network process
// whose id was given out since. Should it not be found, the view is one whose network
// process is looked for (below).
void holdNetworkProcessOf(const void* view, pid_t before);
// The view's network process held now, 0 when none.
pid_t networkProcessOf(const void* view);
// The bound on the resident size of each network process (0: none), held by the memory
// watch, which ends one past it as the engine's own crash would end it; the host's log
// says why. The engine starts another for that view's store where it does not tell us (as
// the view's page next needs one): while a live view has none held, the watch looks once
// a second for network processes of ours it does not hold (by their parent in
// /proc/PID/stat), holds each to the bound, and takes one as the view's when exactly one
// view lacks one. Any thread.
void setNetworkProcessBound(unsigned long long bytes);
// The view goes, its web view destroyed and its context let go: its web process is ended
// and let go of; its network process, which the engine ends itself once nothing holds its
// store, is let go of and ended by us should it still run 10 s later; and `folder` (its
// store's; empty: none) is removed by the watch's thread once both have exited (and, when
// the view had no network process held, once every one the watch holds as nobody's has).
void endProcessesOf(const void* view, std::string folder);
// At exit: ends every web and network process of ours still running, those the registry
// had not found yet too, and waits until they have exited (the network processes write
// into the site-data folder, which goes next).
void endEveryEngineProcess();

// A small /proc file's text into `text` (at most size - 1 bytes, then a NUL); false when it
// is unreadable or empty. Allocates nothing: the watches read them many times a second.
bool readProcFile(const char* path, char* text, std::size_t size);
// The first two numbers of a process's /proc file, or nothing when it is unreadable;
// allocates nothing.
std::optional<std::pair<unsigned long long, unsigned long long>> firstTwoNumbers(const char* path);

}  // namespace wv_engine
