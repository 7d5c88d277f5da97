// Lines for the host's log from any thread of the engine library (engine_log.h).

#include "platform/webkit/engine/host/engine_log.h"

#include <glib.h>

#include <deque>
#include <utility>

#include "platform/sync/annotated_mutex.h"
#include "platform/webkit/engine/host/engine_state.h"

namespace wv_engine {
namespace {

struct Outbox {
  dispatch::Mutex mu;
  std::deque<std::string> lines WV_GUARDED_BY(mu);
  unsigned long long dropped WV_GUARDED_BY(mu) = 0;
  bool due WV_GUARDED_BY(mu) = false;  // an idle source will tell what waits
};

Outbox& outbox() {
  static auto* o = new Outbox();  // never destroyed: threads may tell lines as the process exits
  return *o;
}

// On the main context.
gboolean tellWaiting(gpointer) {
  auto& o = outbox();
  std::deque<std::string> lines;
  unsigned long long dropped = 0;
  {
    dispatch::MutexLock lock(o.mu);
    lines.swap(o.lines);
    dropped = o.dropped;
    o.dropped = 0;
    o.due = false;
  }
  if (dropped)
    lines.push_back(std::to_string(dropped) + " more lines of the engine's were not logged: they came faster than the host "
                                              "took them");
  if (engine().host.log)
    for (const auto& line : lines) engine().host.log(line.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

void tellHostLog(std::string line) {
  auto& o = outbox();
  dispatch::MutexLock lock(o.mu);
  if (o.lines.size() >= kWaitingLines) {
    ++o.dropped;
  } else {
    o.lines.push_back(std::move(line));
  }
  if (o.due) return;
  o.due = true;
  g_idle_add(tellWaiting, nullptr);
}

}  // namespace wv_engine
