// The engine's message threads, scheduled as any thread of ours (message_threads.h).

#include "platform/webkit/engine/host/message_threads.h"

#include <dlfcn.h>

namespace wv_engine {

// The engine runs the threads that take in its web processes' messages under real-time
// scheduling, as a browser would, so that its window answers a page at once. Here every
// page is a stranger's ad, and one that floods us with requests (a creative starting
// thousands of fetches) keeps those threads busy; a real-time thread runs before any other
// on its core, so with twenty hostile banners on three cores the host's main thread, which
// answers the app and serves every other page, goes unscheduled for seconds at a time.
// The engine's script library exports its switch for that scheduling, though not in its
// public interface: it is found by name, and where an engine lacks it the threads stay as
// the engine made them. Main thread (the engine's own), once the engine is up; threads
// made later are not promoted either.
//
// WebKitGTK offers no setting, call or documented variable for this scheduling, so the
// switch is the only way there is; an engine without it is said in the log at start (the
// host's "WebView: " line), and its message threads then run as the engine made them.
// Whether it took is judged by WebViewTest.NoThreadOfTheHostRunsInRealTime. False where the
// switch is missing.
bool scheduleMessageThreadsAsOurs() {
  void* library = dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return false;
  auto* singleton = reinterpret_cast<void* (*)()>(dlsym(library, "_ZN3WTF15RealTimeThreads9singletonEv"));
  auto* setEnabled = reinterpret_cast<void (*)(void*, bool)>(dlsym(library, "_ZN3WTF15RealTimeThreads10setEnabledEb"));
  const bool found = singleton && setEnabled;
  if (found) setEnabled(singleton(), false);
  dlclose(library);
  return found;
}

}  // namespace wv_engine
