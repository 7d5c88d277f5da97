// Pages that stop answering: a ping every tick, and the process ended past its bound (engine_state.h).

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>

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

// How many of a page's requests may reach the host between a ping and its answer before
// the page counts as looping: 64 times the requests a page may have in the pages' line.
// A page's messages reach the host in the order it sent them, so its answer waits behind
// every request it started before it: a creative that starts 15,000 requests at once has
// that many ahead of its answer. One that starts requests without end in a loop never
// answers, and past this many its ticks count again.
constexpr std::uint64_t kRequestsAheadOfAnAnswer = 65536;

// The share of the time since the last tick that counts against the page. A page that a
// busy machine did not run is not a page that stopped answering: the time its process
// spent waiting for a CPU never counts (a creative whose script takes a second of the
// processor could otherwise be ended for a machine that gave it a third of one). Nor does
// a tick in which the page's own requests kept reaching the host (up to
// kRequestsAheadOfAnAnswer since the ping): its answer is queued behind them, and a busy
// host takes a burst's requests for seconds after the page has answered; meanwhile the
// page works through what they bring back. A page that loops (`while(true)`) sends
// nothing and has its every moment on a CPU counted, so it is ended however busy the
// machine. The first unanswered tick of a ping counts whole and reads where the times
// start, so a page that answers within a tick, as nearly all do, costs no read at all.
double blamedShareOfTick(View* v) {
  const gint64 now = g_get_monotonic_time();
  const auto waited = waitedForCPUNs(webProcessOf(v));
  const bool heard = v->requestsHeard != v->requestsHeardAtTick &&
                     v->requestsHeard - v->requestsHeardAtPing <= kRequestsAheadOfAnAnswer;
  v->requestsHeardAtTick = v->requestsHeard;
  double share = 1;
  if (v->lastTickAt > 0 && now > v->lastTickAt) {
    if (heard) {
      share = 0;
    } else if (waited >= v->lastWaitedNs && v->lastWaitedNs > 0) {
      const double waitedUs = static_cast<double>(waited - v->lastWaitedNs) / 1000.0;
      share = 1 - std::min(1.0, waitedUs / static_cast<double>(now - v->lastTickAt));
    }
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
  v->requestsHeardAtTick = v->requestsHeard;
  v->requestsHeardAtPing = v->requestsHeard;
  webkit_web_view_evaluate_javascript(v->web, "0", 1, nullptr, nullptr, v->cancellable, onPingAnswered, v);
  return G_SOURCE_CONTINUE;
}

}  // namespace wv_engine
