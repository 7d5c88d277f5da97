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

// Takes `view`'s web process `pid` into the registry, bounded at `boundBytes` (0: none),
// once it is checked to be a web process child of ours; a process the view showed before
// stays registered until it exits.
void registerWebProcess(const void* view, pid_t pid, unsigned long long boundBytes);
// The live web process of `view`, 0 when none.
pid_t webProcessOf(const void* view);
// The view lets go of its process (it ended, or the view goes); whether we ended it for
// its memory. The process stays registered until it has exited.
bool letGoOfWebProcess(const void* view);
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
