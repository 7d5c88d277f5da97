// Pages that stop answering: a ping every tick, and the process ended past its bound (engine_state.h).

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/webkit/engine/web_processes.h"
#include "platform/webkit/engine/engine_state.h"

namespace wv_engine {

// ---- watchdog

// How long the main thread of process `pid` (the one that runs the page's scripts) has run
// on a CPU and been ready to run but waiting for one, in nanoseconds: the kernel's
// schedstat, whose fields are time on a CPU, time waiting on a run queue, and slices.
// Nothing when unknown.
std::optional<std::pair<unsigned long long, unsigned long long>> ranAndWaitedNs(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", static_cast<int>(pid), static_cast<int>(pid));
  return firstTwoNumbers(path);
}

// The share of the time since the last tick that counts against the page. A page that a
// busy machine did not run is not a page that stopped answering: the time its process
// spent waiting for a CPU never counts (a creative whose script takes a second of the
// processor could otherwise be ended for a machine that gave it a third of one). Nor does
// the time it slept while its own requests kept reaching the host: the page's messages
// reach the host in the order it sent them, so its answer to the ping is queued behind
// them, and a creative that starts 15,000 requests has answered long before a busy host
// has taken them all; then only the time it ran counts. A page that loops (`while(true)`)
// sends nothing and has its every moment on a CPU counted, so it is ended however busy
// the machine; one that loops starting requests without end has the time it runs counted.
// The first unanswered tick of a ping counts whole and reads where the times start, so a
// page that answers within a tick, as nearly all do, costs no read at all.
double blamedShareOfTick(View* v) {
  const gint64 now = g_get_monotonic_time();
  const auto times = ranAndWaitedNs(webProcessOf(v));
  const bool heard = v->requestsHeard != v->requestsHeardAtTick;
  v->requestsHeardAtTick = v->requestsHeard;
  double share = 1;
  if (times && v->lastTickAt > 0 && now > v->lastTickAt && times->first >= v->lastRanNs &&
      times->second >= v->lastWaitedNs && v->lastWaitedNs > 0) {
    const double tickUs = static_cast<double>(now - v->lastTickAt);
    const double ranShare = std::min(1.0, static_cast<double>(times->first - v->lastRanNs) / 1000.0 / tickUs);
    const double waitedShare = std::min(1.0, static_cast<double>(times->second - v->lastWaitedNs) / 1000.0 / tickUs);
    share = heard ? ranShare : 1 - waitedShare;
  }
  v->lastTickAt = now;
  v->lastRanNs = times ? times->first : 0;
  v->lastWaitedNs = times ? times->second : 0;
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
  v->requestsHeardAtTick = v->requestsHeard;
  webkit_web_view_evaluate_javascript(v->web, "0", 1, nullptr, nullptr, v->cancellable, onPingAnswered, v);
  return G_SOURCE_CONTINUE;
}

}  // namespace wv_engine
