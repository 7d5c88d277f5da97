// A page's WebSocket refused by the engine's own content rules, compiled once as the engine
// starts. On the main thread.

#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/host/view_settings.h"

namespace wv_engine {

// A page's WebSocket is refused: it would go through the engine's own network stack, past
// the pages' line and its bounds, and outlive its page. The engine's own content rules
// refuse it, as a content blocker does, before anything leaves the page's process: the
// page's WebSocket fails as a refused connection, `error` and then the `close` that the
// web process extension adds (the engine leaves it out after such a refusal). The engine
// offers no other refusal: its send-request signal never sees a WebSocket, and turning the
// feature off takes the constructor away, which a page's script that tries one and falls
// back would die on. The rules are compiled once, at the start, into a folder of our own
// that is gone again once they are in memory.
namespace {

constexpr const char* kSocketRules =
    R"([{"trigger": {"url-filter": ".*", "resource-type": ["websocket"]}, "action": {"type": "block"}}])";

WebKitUserContentFilter* socketRules = nullptr;

// The compiler's answer, which may come after the start stopped waiting for it.
struct CompiledRules {
  bool done = false;
  bool abandoned = false;
  WebKitUserContentFilter* filter = nullptr;
};

void onRulesCompiled(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<CompiledRules*>(data);
  c->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, nullptr);
  c->done = true;
  if (!c->abandoned) return;
  if (c->filter) webkit_user_content_filter_unref(c->filter);
  delete c;
}

// False when they did not compile within kRulesWaitSeconds: then every view is made with
// the engine's WebSocket feature off instead, so no page has one either.
constexpr guint kRulesWaitSeconds = 10;

}  // namespace

bool compileSocketRules() {
  gchar* folder = g_dir_make_tmp("wardvane-rules-XXXXXX", nullptr);
  if (!folder) return false;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  GBytes* rules = g_bytes_new_static(kSocketRules, std::strlen(kSocketRules));
  auto* compiled = new CompiledRules();
  bool late = false;
  const guint bound = g_timeout_add_seconds(
      kRulesWaitSeconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  webkit_user_content_filter_store_save(store, "sockets", rules, nullptr, onRulesCompiled, compiled);
  while (!compiled->done && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(bound);
  if (compiled->done) {
    socketRules = compiled->filter;
    delete compiled;
  } else {
    compiled->abandoned = true;
  }
  g_bytes_unref(rules);
  g_object_unref(store);
  // The rules are in memory once compiled: their files go.
  if (GDir* dir = g_dir_open(folder, 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      gchar* path = g_build_filename(folder, name, nullptr);
      g_unlink(path);
      g_free(path);
    }
    g_dir_close(dir);
  }
  g_rmdir(folder);
  g_free(folder);
  return socketRules != nullptr;
}

void refuseWebSockets(WebKitUserContentManager* content, WebKitSettings* settings) {
  if (socketRules)
    webkit_user_content_manager_add_filter(content, socketRules);
  else
    setFeatureEnabled(settings, "WebSocket", false);
}

}  // namespace wv_engine
