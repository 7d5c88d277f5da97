// Pages that stop answering: a ping every tick, and the process ended past its bound (engine_state.h).

#include <sys/types.h>

#include <algorithm>
#include <cstdio>

#include "platform/webkit/engine/web_processes.h"
#include "platform/webkit/engine/engine_state.h"

namespace wv_engine {

// ---- watchdog

// How long the main thread of process `pid` (the one that runs the page's scripts) has been
// ready to run but waiting for a CPU, in nanoseconds: the kernel's schedstat, whose fields
// are time on a CPU, time waiting on a run queue, and slices. 0 when unknown.
unsigned long long waitedForCPUNs(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", static_cast<int>(pid), static_cast<int>(pid));
  const auto times = firstTwoNumbers(path);  // running, waiting
  return times ? times->second : 0;
}

// The share of the time since the last tick that counts against the page: all of it, less
// what its process spent waiting for a CPU. A page that a busy machine did not run is not
// a page that stopped answering: a creative whose script takes a second of the processor
// could otherwise be ended for a machine that gave it a third of one. A page that loops
// still has its every moment on a CPU counted, so it is ended however busy the machine.
// The first unanswered tick of a ping counts whole and reads where the wait starts, so a
// page that answers within a tick, as nearly all do, costs no read at all.
double blamedShareOfTick(View* v) {
  const gint64 now = g_get_monotonic_time();
  const unsigned long long waited = waitedForCPUNs(webProcessOf(v));
  double share = 1;
  if (v->lastTickAt > 0 && now > v->lastTickAt && waited >= v->lastWaitedNs && v->lastWaitedNs > 0) {
    const double waitedUs = static_cast<double>(waited - v->lastWaitedNs) / 1000.0;
    share = 1 - std::min(1.0, waitedUs / static_cast<double>(now - v->lastTickAt));
  }
  v->lastTickAt = now;
  v->lastWaitedNs = waited;
  return share;
}

void onPingAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* web = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(web, result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;
  if (View* v = static_cast<View*>(data); v && viewOf(web) == v) {
    v->pingOut = false;
    v->unansweredMs = 0;
  }
}

gboolean onWatchdog(gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->pingEnabled) return G_SOURCE_CONTINUE;
  if (v->pingOut) {
    v->unansweredMs += kWatchdogTickMs * blamedShareOfTick(v);
    if (v->unansweredMs >= engine().watchdogSeconds * 1000) {
      v->pingOut = false;
      v->pingEnabled = false;
      v->unansweredMs = 0;
      g_object_set_data(G_OBJECT(v->web), "wardvane-unresponsive", GINT_TO_POINTER(1));
      webkit_web_view_terminate_web_process(v->web);
    }
    return G_SOURCE_CONTINUE;
  }
  v->pingOut = true;
  v->unansweredMs = 0;
  v->lastTickAt = 0;
  webkit_web_view_evaluate_javascript(v->web, "0", 1, nullptr, nullptr, v->cancellable, onPingAnswered, v);
  return G_SOURCE_CONTINUE;
}

}  // namespace wv_engine
