#pragma once
// The engine library's thread rules, checked where they can be broken: at each entry
// point. The library is loaded across a plain C boundary and links no symbol of ours, so
// it has this check of its own in the manner of platform/dispatch/thread_checks.h: debug
// builds (no NDEBUG) abort with the rule that was broken, release builds compile it away.
//
//   WV_ENGINE_DCHECK_MAIN_CONTEXT();  in the host: the caller owns GLib's default main
//                                     context, which start() takes for the thread that
//                                     serves the engine (the host's main thread)
//   WV_EXTENSION_DCHECK_MAIN_THREAD(); in a web process: the caller is the thread that
//                                     loaded the extension (the web process's main thread)

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace wv_engine {

[[noreturn]] inline void engineThreadCheckFailed(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: thread rule broken: %s\n", file, line, rule);
  std::fflush(stderr);
  std::abort();
}

// The web process's main thread, as the extension's initialisation found it.
inline std::thread::id& extensionMainThread() {
  static std::thread::id id;
  return id;
}

}  // namespace wv_engine

#ifndef NDEBUG
#define WV_ENGINE_DCHECK_MAIN_CONTEXT()                                                                    \
  do {                                                                                                     \
    if (!g_main_context_is_owner(g_main_context_default()))                                               \
      ::wv_engine::engineThreadCheckFailed("must run on the engine's main context", __FILE__, __LINE__); \
  } while (0)
#define WV_EXTENSION_DCHECK_MAIN_THREAD()                                                              \
  do {                                                                                                 \
    if (std::this_thread::get_id() != ::wv_engine::extensionMainThread())                              \
      ::wv_engine::engineThreadCheckFailed("must run on the web process's main thread", __FILE__,      \
                                           __LINE__);                                                  \
  } while (0)
#else
#define WV_ENGINE_DCHECK_MAIN_CONTEXT() ((void)0)
#define WV_EXTENSION_DCHECK_MAIN_THREAD() ((void)0)
#endif

namespace wv_engine {

// Calls F on the engine's main context, checked first in debug builds: the table of the C
// interface hands these out, so every entry point carries the check.
template <auto F>
struct OnMainContext;
template <class R, class... A, R (*F)(A...)>
struct OnMainContext<F> {
  static R call(A... args) {
    WV_ENGINE_DCHECK_MAIN_CONTEXT();
    return F(args...);
  }
};

}  // namespace wv_engine
