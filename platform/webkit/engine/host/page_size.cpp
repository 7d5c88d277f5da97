// A view's size, and the scripts and resizes that wait until its page reads it. On the main
// thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "platform/webkit/engine/host/engine_state.h"

namespace wv_engine {

// A script sent after a resize reads the new size (a creative's "sizeChange" listener
// reads its viewport), as in a browser, where the page has its new size before its next
// task runs. The engine tells the page's process a new size without waiting, but while
// the process has not confirmed one size it holds back the next, so a script sent
// meanwhile would run at an older size. So after a resize the view's scripts and further
// resizes wait, in order, until the page reads its new size (asked from a world of our
// own, which the page's script cannot reach), or at most kPageSizeWaitMs.

constexpr guint kPageSizeWaitMs = 1000;
constexpr const char* kPageSizeWorld = "wardvane-size";
// Resolves once the viewport is w x h, or after about two seconds of asking.
constexpr const char* kPageSizeScript =
    "return new Promise(function (done) {"
    "  var tries = 0;"
    "  (function check() {"
    "    if ((innerWidth === w && innerHeight === h) || ++tries > 500) done(tries); else setTimeout(check, 4);"
    "  })();"
    "});";

struct PageSizeWait {
  View* view;
  unsigned generation;
};
void applySize(View* v, int width, int height);

// The page has its size (or will not say): what waited goes on, up to the next resize.
void goOnAfterPageSize(View* v) {
  if (v->size.bound) g_source_remove(v->size.bound);
  v->size.bound = 0;
  v->size.awaited = false;
  while (!v->size.awaited && !v->size.waiting.empty()) {
    WaitingChange next = std::move(v->size.waiting.front());
    v->size.waiting.pop_front();
    if (next.resize) {
      applySize(v, next.width, next.height);
    } else {
      evaluateNow(v, next.script.data(), static_cast<gssize>(next.script.size()), next.done, next.context);
    }
  }
}

void onPageSized(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<PageSizeWait*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  // A failure (no page, its process ended) lets what waited go on too: nothing will change.
  View* v = wait->view;
  if (!cancelled && viewOf(WEBKIT_WEB_VIEW(source)) == v && v->size.awaited && wait->generation == v->size.generation)
    goOnAfterPageSize(v);
  delete wait;
}

gboolean onPageSizeBound(gpointer data) {
  auto* v = static_cast<View*>(data);
  v->size.bound = 0;
  goOnAfterPageSize(v);
  return G_SOURCE_REMOVE;
}

void applySize(View* v, int width, int height) {
  gtk_widget_set_size_request(GTK_WIDGET(v->web), width, height);
  // An offscreen window never gets smaller than its default size: a view that shrinks (a
  // page turned to landscape, a banner given back its place) would keep its old height.
  gtk_window_set_default_size(GTK_WINDOW(v->window), width, height);
  gtk_window_resize(GTK_WINDOW(v->window), width, height);
  // Laid out now, not at the window's next layout (which a window never drawn may not get
  // soon): the engine tells the page's process the new size at once.
  GtkAllocation allocation = {0, 0, width, height};
  gtk_widget_size_allocate(v->window, &allocation);
  // No page shown in a live process: the next one starts at the view's size.
  if (!v->ping.enabled) return;
  const unsigned generation = ++v->size.generation;
  v->size.awaited = true;
  v->size.bound = g_timeout_add(kPageSizeWaitMs, onPageSizeBound, v);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "w", g_variant_new_int32(width));
  g_variant_builder_add(&arguments, "{sv}", "h", g_variant_new_int32(height));
  webkit_web_view_call_async_javascript_function(v->web, kPageSizeScript, -1, g_variant_builder_end(&arguments),
                                                 kPageSizeWorld, nullptr, v->cancellable, onPageSized,
                                                 new PageSizeWait{v, generation});
}

void viewResize(void* opaque, int width, int height) {
  auto* v = static_cast<View*>(opaque);
  width = width > 0 ? width : 1;
  height = height > 0 ? height : 1;
  if (width == v->size.width && height == v->size.height) return;  // moved, not resized
  v->size.width = width;
  v->size.height = height;
  if (!v->size.awaited) {
    applySize(v, width, height);
  } else if (!v->size.waiting.empty() && v->size.waiting.back().resize) {
    v->size.waiting.back().width = width;  // no script between: only the last size counts
    v->size.waiting.back().height = height;
  } else {
    v->size.waiting.push_back({true, width, height, {}, nullptr, nullptr});
  }
}

}  // namespace wv_engine
