// The views: each made with its context, settings and signals, loaded, stopped and let go.
// On the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/host/view_settings.h"
#include "platform/webkit/engine/host/web_processes.h"

namespace wv_engine {

// The view is never drawn into its window: nothing of ours shows that window (a snapshot
// is the page's own rendering, from its process). The engine's drawing would cost the main
// thread more than the copy: after the view is resized it waits for the page's process to
// take up the new size before it draws, up to half a second, and again at every draw while
// that process is busy. A page that keeps its process busy (a creative starting thousands
// of fetches) so held the main thread, which answers the app and serves every other page,
// for seconds at a time.
gboolean onDraw(GtkWidget*, cairo_t*, gpointer) { return TRUE; }

// Every view has a context of its own: a context holds its store, and the view's store is
// its own (site_data.cpp). Each has our schemes, the extension and its first data,
// downloads refused and the engine's memory check.
WebKitWebContext* newViewContext(View* v) {
  auto& e = engine();
  WebKitWebsiteDataManager* data = siteDataOf(v);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", e.memory, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!e.extensionDir.empty()) webkit_web_context_set_web_extensions_directory(context, e.extensionDir.c_str());
  // With each page's first credits (credit_grants.cpp), set as each web process starts.
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(onInitializeWebExtensions), nullptr);
  onInitializeWebExtensions(context, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"wardvane-http", "wardvane-https"}) {
    webkit_web_context_register_uri_scheme(context, scheme, onSchemeRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_security_manager_register_uri_scheme_as_secure(security, "wardvane-https");
  refuseDownloads(context);
  return context;
}

void* viewNew(void* hostView, int width, int height, const char* userAgent) {
  auto* v = new View();
  v->host = hostView;
  v->cancellable = g_cancellable_new();
  v->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(v->content, kBridgeChannel);
  g_signal_connect(v->content, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(onBridgeMessage), v);
  WebKitSettings* settings = newViewSettings();
  refuseWebSockets(v->content, settings);
  if (userAgent && *userAgent) webkit_settings_set_user_agent(settings, userAgent);
  v->context = newViewContext(v);
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", v->context, "user-content-manager",
                                        v->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(v->web), "wardvane-view", v);
  v->window = gtk_offscreen_window_new();
  v->size.width = width > 0 ? width : 1;
  v->size.height = height > 0 ? height : 1;
  gtk_window_set_default_size(GTK_WINDOW(v->window), width > 0 ? width : 1, height > 0 ? height : 1);
  gtk_widget_set_size_request(GTK_WIDGET(v->web), width > 0 ? width : 1, height > 0 ? height : 1);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  gtk_widget_show_all(v->window);
  g_signal_connect(v->web, "draw", G_CALLBACK(onDraw), nullptr);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(v->web, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(v->web, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(onProcessTerminated), nullptr);
  g_signal_connect(v->web, "create", G_CALLBACK(onCreate), nullptr);
  answerAsNoUser(v->web);
  g_signal_connect(v->web, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
  watchView(v);
  creditsViewCame(v);
  return v;
}

// The engine parents a text view of its own to every web view, to read the user's key
// bindings through, and never takes it off again: destroying the view passes its internal
// children by, so that child kept the parent's reference for good, and with it its buffer,
// layout, adjustments and style, some 20 KB and two hundred allocations for every view ever
// made. Taken off before the view goes, it goes with the engine's own reference when the
// view is finalized. Only text views are touched: nothing else of the view's is left so.
void releaseKeyBindingReader(WebKitWebView* web) {
  std::vector<GtkWidget*> readers;
  gtk_container_forall(
      GTK_CONTAINER(web),
      [](GtkWidget* child, gpointer found) {
        if (GTK_IS_TEXT_VIEW(child)) static_cast<std::vector<GtkWidget*>*>(found)->push_back(child);
      },
      &readers);
  for (GtkWidget* reader : readers) gtk_widget_unparent(reader);
}

void viewFree(void* opaque) {
  auto* v = static_cast<View*>(opaque);
  if (!v) return;
  unwatchView(v);
  creditsViewWent(v);
  // What waited is sent, then cancelled below with the rest in flight; no resize of a view
  // going away waits for its page.
  v->ping.enabled = false;
  goOnAfterPageSize(v);
  while (!v->held.empty()) dropHeld(v->held.front(), true);
  g_cancellable_cancel(v->cancellable);
  g_signal_handlers_disconnect_by_data(v->content, v);
  g_object_set_data(G_OBJECT(v->web), "wardvane-view", nullptr);
  webkit_web_view_stop_loading(v->web);
  releaseKeyBindingReader(v->web);
  gtk_widget_destroy(v->window);
  // The page's process ends with its view, here, once its page is closed: left to end by
  // itself, an ended process's connection was now and then kept by the engine for good,
  // with its message thread and descriptors (a round of banners shown and released left
  // one to five behind). Every view has a process of its own, so no other page is in it.
  // Ended through the registry, not the engine's own call, which, on a page still open,
  // starts a new process for it. With it, once nothing of the engine's asks for its store
  // any more, the store's network process, and then its folder (site_data.cpp).
  g_object_unref(v->context);
  siteDataViewWent(v);
  if (v->orientation.script) webkit_user_script_unref(v->orientation.script);
  g_object_unref(v->content);
  g_object_unref(v->cancellable);
  delete v;
}

void viewSetUserAgent(void* opaque, const char* userAgent) {
  auto* v = static_cast<View*>(opaque);
  webkit_settings_set_user_agent(webkit_web_view_get_settings(v->web), userAgent);
}

// Whether the next leaving of the page shown is the host's own load (web_extension.cpp):
// the host closed the page in its line before it loads, so the page need not say it leaves.
void tellHostLeaves(View* v, bool leaves) {
  if (!v->ping.enabled) return;  // no document shown in a live process
  webkit_web_view_send_message_to_page(v->web, webkit_user_message_new("wardvane-host-leaves", g_variant_new_boolean(leaves)),
                                       nullptr, nullptr, nullptr);
}

// The address of the document the host loads next, itself (web_extension.cpp): that
// document's request alone goes on as it is. Said whatever the page shows: a process
// that is not running yet (or no longer) hears nothing, and runs no page that could ask
// before the host's load, which it takes as its first document.
void tellHostLoads(View* v, const std::string& uri) {
  webkit_web_view_send_message_to_page(
      v->web, webkit_user_message_new("wardvane-host-loads", g_variant_new_string(uri.c_str())), nullptr, nullptr, nullptr);
}

void viewLoadHTML(void* opaque, const char* html, size_t size, const char* baseURI, int anotherPage) {
  auto* v = static_cast<View*>(opaque);
  tellHostLeaves(v, true);
  // Another ad is held to the bound for what it uses itself; a page's own navigation, which
  // the host loads too, carries on under the bound it had (web_processes.h).
  if (anotherPage) restartProcessorTimeOf(v);
  creditsNavigationFetched(v, false);
  v->navigation.ownLoad = baseURI && *baseURI ? baseURI : "about:blank";
  tellHostLoads(v, v->navigation.ownLoad);
  v->navigation.ownLoadsUndecided.push_back(v->navigation.ownLoad);
  // Bounded: a process that never asks (it hung) does not make the host's loads pile up.
  while (v->navigation.ownLoadsUndecided.size() > kMaxOwnLoadsUndecided) v->navigation.ownLoadsUndecided.pop_front();
  v->navigation.handedOver.clear();
  // A process the engine starts for this load is the view's: it starts with the page's
  // credits (credit_grants.cpp).
  creditsLoading(v);
  if (size == 0) {  // the engine takes no empty bytes
    webkit_web_view_load_html(v->web, "", v->navigation.ownLoad.c_str());
  } else {
    GBytes* bytes = g_bytes_new(html, size);
    webkit_web_view_load_bytes(v->web, bytes, "text/html", "UTF-8", v->navigation.ownLoad.c_str());
    g_bytes_unref(bytes);
  }
  creditsLoading(nullptr);
}

void viewStop(void* opaque) {
  auto* v = static_cast<View*>(opaque);
  v->navigation.ownLoadsUndecided.clear();
  creditsNavigationFetched(v, false);
  webkit_web_view_stop_loading(v->web);
  tellHostLeaves(v, false);
}

void viewTerminate(void* opaque) { webkit_web_view_terminate_web_process(static_cast<View*>(opaque)->web); }

int viewProcessId(void* opaque) { return static_cast<int>(webProcessOf(opaque)); }

int viewNetworkProcessId(void* opaque) { return static_cast<int>(networkProcessOf(opaque)); }

void viewSetTransparent(void* opaque, int transparent) {
  auto* v = static_cast<View*>(opaque);
  v->transparent = transparent != 0;
  const GdkRGBA color = {1, 1, 1, v->transparent ? 0.0 : 1.0};
  webkit_web_view_set_background_color(v->web, &color);
}

}  // namespace wv_engine
