// Pages that stop answering: a ping every tick, and the process ended past its bound (engine_state.h).

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/host/web_processes.h"

namespace wv_engine {

// ---- watchdog

namespace {

// A thread's times from the kernel's schedstat and its state (ping_blame.h). Nothing when
// unknown (the thread or its process is gone).
std::optional<ThreadTimes> timesOf(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", static_cast<int>(pid), static_cast<int>(tid));
  const auto times = firstTwoNumbers(path);
  if (!times) return std::nullopt;
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
  char text[512];
  if (!readProcFile(path, text, sizeof text)) return std::nullopt;
  // "tid (name) S ...": the name may hold anything, so the state follows its last ')'.
  const char* state = std::strrchr(text, ')');
  if (!state || state[1] != ' ' || state[2] == '\0') return std::nullopt;
  return ThreadTimes{times->first, times->second, state[2] == 'R'};
}

// The threads of a page's process that take in its messages (the engine names each after
// its queue: the one for the host's connection and one for each other process's). A ping
// reaches the page's script through one of them, and on a machine short of processors a
// page whose main thread sleeps, waiting for the ping to be handed over, is held there
// as surely as by a wait of its main thread. Other threads (a page's Workers among them)
// are not looked at: however busy they are, they answer no ping. At most a few: a page
// cannot make more of them.
constexpr const char* kMessageThreadName = "ReceiveQueue";
constexpr std::size_t kMostMessageThreads = 4;

std::vector<pid_t> messageThreadsOf(pid_t pid) {
  std::vector<pid_t> found;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (!tasks) return found;
  while (const dirent* entry = ::readdir(tasks)) {
    char* endOfNumber = nullptr;
    const long tid = std::strtol(entry->d_name, &endOfNumber, 10);
    if (tid <= 0 || *endOfNumber != '\0' || tid == pid) continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%ld/comm", static_cast<int>(pid), tid);
    char name[32];
    if (!readProcFile(path, name, sizeof name)) continue;
    if (char* newline = std::strchr(name, '\n')) *newline = '\0';
    if (std::strcmp(name, kMessageThreadName) == 0) found.push_back(static_cast<pid_t>(tid));
    if (found.size() == kMostMessageThreads) break;
  }
  ::closedir(tasks);
  return found;
}

}  // namespace

// How many of a page's requests may reach the host between a ping and its answer before
// the page counts as looping: 64 times the requests a page may have in the pages' line.
// A page's messages reach the host in the order it sent them, so its answer waits behind
// every request it started before it: a creative that starts 15,000 requests at once has
// that many ahead of its answer. One that starts requests without end in a loop never
// answers, and past this many its ticks count again.
constexpr std::uint64_t kRequestsAheadOfAnAnswer = 65536;

// What the tick since the last one adds to the time the page's ping went unanswered
// (ping_blame.h says what counts). A page that a busy machine did not run is not a page
// that stopped answering: a creative whose script takes a second of the processor could
// otherwise be ended for a machine that gave it a third of one, and a page whose main
// thread sleeps until its message thread, starved, hands it the ping, for a machine that
// ran neither. Nor does a tick count in which the page's own requests kept reaching the
// host (up to kRequestsAheadOfAnAnswer since the ping): its answer is queued behind them,
// and a busy host takes a burst's requests for seconds after the page has answered;
// meanwhile the page works through what they bring back. A page that loops sends
// nothing, so it is ended however busy the machine. A ping's first unanswered tick reads
// which threads take the page's messages and where their times start.
double blamedMsOfTick(View* v) {
  const gint64 now = g_get_monotonic_time();
  const pid_t pid = webProcessOf(v);
  // A page whose process changed since the last read starts its times anew.
  const bool fresh = v->ping.lastTickAt == 0 || v->ping.watchedOf != pid || now <= v->ping.lastTickAt;
  if (fresh) {
    v->ping.watchedOf = pid;
    v->ping.watched.clear();
    if (pid > 0) {
      v->ping.watched.push_back(pid);
      for (const pid_t tid : messageThreadsOf(pid)) v->ping.watched.push_back(tid);
    }
  }
  std::vector<std::optional<ThreadTimes>> times;
  times.reserve(v->ping.watched.size());
  for (const pid_t tid : v->ping.watched) times.push_back(timesOf(pid, tid));
  const bool heard = v->ping.requestsHeard != v->ping.requestsHeardAtTick &&
                     v->ping.requestsHeard - v->ping.requestsHeardAtPing <= kRequestsAheadOfAnAnswer;
  v->ping.requestsHeardAtTick = v->ping.requestsHeard;
  const gint64 last = v->ping.lastTickAt;
  v->ping.lastTickAt = now;
  if (fresh) return v->ping.blame.start(kWatchdogTickMs, times);
  return v->ping.blame.next(static_cast<unsigned long long>(now - last) * 1000, kWatchdogTickMs, times, heard);
}

namespace {

void onPingAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* web = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(web, result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;
  if (View* v = static_cast<View*>(data); v && viewOf(web) == v) {
    v->ping.out = false;
    v->ping.unansweredMs = 0;
  }
}

// The line the page's log gets before the watchdog ends it: where the unanswered ping's
// time went, so that a page ended on a busy machine can be told from one that looped.
void tellWhyItEnds(View* v) {
  if (!engine().host.message) return;
  const PingBlame::Account& a = v->ping.blame.account();
  char text[512];
  std::snprintf(text, sizeof text,
                "the watchdog's ping went unanswered for %.2f s; counted against the page %.2f s (the first "
                "tick %.2f, its main thread on a processor %.2f, nothing of it running %.2f, unreadable %.2f, "
                "given back %.2f); not counted: waiting for a processor %.2f, its requests arriving %.2f",
                a.elapsedMs / 1000, v->ping.unansweredMs / 1000, a.firstTickMs / 1000, a.mainRanMs / 1000,
                a.idleMs / 1000, a.unreadMs / 1000, a.givenBackMs / 1000, a.waitedMs / 1000, a.heardMs / 1000);
  const wv_page_message message{WV_PAGE_INFO, "", text, "", 0};
  engine().host.message(v->host, &message);
}

// One view's tick. Ending its page may have the host release a view (this one or another)
// before this returns: the roster ticks on without it.
void watchdogTick(View* v) {
  if (!v->ping.enabled) return;
  if (v->ping.out) {
    v->ping.unansweredMs = std::max(0.0, v->ping.unansweredMs + blamedMsOfTick(v));
    if (v->ping.unansweredMs >= engine().watchdogSeconds * 1000) {
      tellWhyItEnds(v);
      v->ping.out = false;
      v->ping.enabled = false;
      v->ping.unansweredMs = 0;
      g_object_set_data(G_OBJECT(v->web), "wardvane-unresponsive", GINT_TO_POINTER(1));
      webkit_web_view_terminate_web_process(v->web);
    }
    return;
  }
  v->ping.out = true;
  v->ping.unansweredMs = 0;
  v->ping.lastTickAt = 0;
  v->ping.requestsHeardAtTick = v->ping.requestsHeard;
  v->ping.requestsHeardAtPing = v->ping.requestsHeard;
  webkit_web_view_evaluate_javascript(v->web, "0", 1, nullptr, nullptr, v->cancellable, onPingAnswered, v);
}

gboolean onWatchdogTimer(gpointer) {
  engine().watched.tick(watchdogTick);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Every view is looked at from one timer: GLib looks at each source of the main context at
// every pass of the loop, so a timer a view would cost every pass of the host's loop a
// little more for each view shown. Below the engine's own sources, so an answer already
// in is taken before the tick.
void watchView(View* v) {
  auto& e = engine();
  e.watched.add(v);
  if (!e.watchdogTimer) e.watchdogTimer = g_timeout_add_full(G_PRIORITY_LOW, kWatchdogTickMs, onWatchdogTimer, nullptr, nullptr);
}

// Also from inside a tick (a view released as its page is ended). With the last view the
// timer goes too: an engine without views wakes for nothing.
void unwatchView(View* v) {
  auto& e = engine();
  e.watched.remove(v);
  if (e.watched.empty() && e.watchdogTimer) {
    g_source_remove(e.watchdogTimer);
    e.watchdogTimer = 0;
  }
}

}  // namespace wv_engine
