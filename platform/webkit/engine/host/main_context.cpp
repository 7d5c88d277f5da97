// GLib's default main context, served from the host's run loop (engine_state.h).

#include "platform/webkit/engine/host/engine_state.h"

namespace wv_engine {

// ---- the main context, served by the host's loop

namespace {
void copyPolled(pollfd* fds, int count) {
  const auto& gfds = engine().gfds;
  for (int i = 0; i < count; ++i) {
    fds[i].fd = gfds[static_cast<std::size_t>(i)].fd;
    fds[i].events = static_cast<short>(gfds[static_cast<std::size_t>(i)].events);
    fds[i].revents = 0;
  }
}
}  // namespace

void prepare(pollfd* fds, int max, int* count, int* timeoutMs) {
  GMainContext* ctx = g_main_context_default();
  gint priority = G_PRIORITY_DEFAULT;
  g_main_context_prepare(ctx, &priority);
  auto& e = engine();
  e.maxPriorities.push_back(priority);
  if (e.gfds.size() < 8) e.gfds.resize(8);
  gint timeout = -1;
  gint n = g_main_context_query(ctx, priority, &timeout, e.gfds.data(), static_cast<gint>(e.gfds.size()));
  if (n > static_cast<gint>(e.gfds.size())) {
    e.gfds.resize(static_cast<std::size_t>(n));
    n = g_main_context_query(ctx, priority, &timeout, e.gfds.data(), n);
  }
  // Every descriptor is counted, also those past `max`: one left out of the host's wait
  // would be a source that never wakes, its revents never read (the host asks for the
  // rest with `prepared`).
  copyPolled(fds, n < max ? n : max);
  *count = n;
  *timeoutMs = timeout;
}

void prepared(pollfd* fds, int count) {
  const auto& gfds = engine().gfds;
  copyPolled(fds, count < static_cast<int>(gfds.size()) ? count : static_cast<int>(gfds.size()));
}

void dispatch(pollfd* fds, int count) {
  auto& e = engine();
  if (e.maxPriorities.empty()) return;
  const gint priority = e.maxPriorities.back();
  e.maxPriorities.pop_back();
  std::vector<GPollFD> g(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    g[static_cast<std::size_t>(i)].fd = fds[i].fd;
    g[static_cast<std::size_t>(i)].events = static_cast<gushort>(fds[i].events);
    g[static_cast<std::size_t>(i)].revents = static_cast<gushort>(fds[i].revents);
  }
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_check(ctx, priority, g.data(), count)) g_main_context_dispatch(ctx);
}

}  // namespace wv_engine
