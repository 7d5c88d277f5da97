// The engine library: WebKitGTK web views in offscreen windows on the display the host
// names, its start, the views, and the interface's table. The library's other concerns
// each have a file of their own (engine_state.h lists them and what they share). Only the
// engine library (and the web process extension) include GTK, GLib or WebKit; see
// engine_api.h.

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/webkit/engine/body_stream.h"
#include "platform/webkit/engine/engine_api.h"
#include "platform/webkit/engine/engine_state.h"
#include "platform/webkit/engine/engine_thread.h"
#include "platform/webkit/engine/message_threads.h"
#include "platform/webkit/engine/network_sink.h"
#include "platform/webkit/engine/view_settings.h"
#include "platform/webkit/engine/web_processes.h"

namespace wv_engine {

Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

View* viewOf(WebKitWebView* web) { return static_cast<View*>(g_object_get_data(G_OBJECT(web), "wardvane-view")); }

bool isHttp(const char* uri) {
  return uri && (g_ascii_strncasecmp(uri, "http://", 7) == 0 || g_ascii_strncasecmp(uri, "https://", 8) == 0);
}

// The page's own URL of a request the extension sent to our schemes.
std::string originalURI(const char* uri) {
  std::string s = uri ? uri : "";
  if (s.rfind(kSchemePrefix, 0) == 0) s.erase(0, std::strlen(kSchemePrefix));
  return s;
}

// ---- WebSockets
//
// A page's WebSocket is refused: it would go through the engine's own network stack, past
// the pages' line and its bounds, and outlive its page. The engine's own content rules
// refuse it, as a content blocker does, before anything leaves the page's process: the
// page's WebSocket fails as a refused connection, `error` and then the `close` that the
// web process extension adds (the engine leaves it out after such a refusal). The engine
// offers no other refusal: its send-request signal never sees a WebSocket, and turning the
// feature off takes the constructor away, which a page's script that tries one and falls
// back would die on. The rules are compiled once, at the start, into a folder of our own
// that is gone again once they are in memory.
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

// ---- the API

// How often each web process checks its own memory against the pressure settings, in
// seconds: the engine's own period. Its check reads every mapping of the process
// (/proc/self/smaps, some 1,300 of them): at half a second it was half of what a quiet
// banner's process did, a quarter of a processor for fifty banners, taken from the
// processors the main thread, which answers the app and serves every page, waits for on a
// busy machine. The bound is held by our own thread from the cheap statm every 10 ms
// (web_processes.h); this check only asks a page past its lower thresholds to drop
// caches, which can wait.
constexpr double kEngineMemoryCheckSeconds = 30;

// The store of what pages keep for their sites. The engine bounds IndexedDB and the Cache
// API of an origin (together) only for data kept in a folder, where a page past its bound
// gets QuotaExceededError, and past the total it evicts the origins used least lately. Its
// bounds are shares of the capacity of the folder's volume, so they are the shares that
// make our bounds in bytes. An ephemeral store is bounded by nothing, its data held in the
// network process's memory: it is the way only when the host has no folder for us. Local
// and session storage keep the engine's own bound of an origin (5 MB) either way.
WebKitWebsiteDataManager* newDataManager(const wv_engine_config* config, bool* bounded) {
  const char* folder = config->site_data_dir;
  struct statvfs volume {};
  *bounded = folder && *folder && config->origin_storage_bytes && config->total_storage_bytes &&
             statvfs(folder, &volume) == 0 && volume.f_blocks && volume.f_frsize;
  if (!*bounded) return webkit_website_data_manager_new_ephemeral();
  const double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
  const auto share = [&](unsigned long long bytes) { return std::min(1.0, static_cast<double>(bytes) / capacity); };
  auto* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folder, "base-cache-directory", folder,
      "origin-storage-ratio", share(config->origin_storage_bytes), "total-storage-ratio",
      share(config->total_storage_bytes), nullptr));
  // A store kept in a folder would also keep sign-in credentials in the user's keyring.
  webkit_website_data_manager_set_persistent_credential_storage_enabled(data, FALSE);
  return data;
}

// The engine's own network stack reaches no server (network_sink.h): its one proxy, for
// every address and scheme with none left out, is the sink. What runs in its network
// process for pages is untouched: cookies and storage are no connections, and our scheme
// is served by the host.
void cutOffOwnNetwork(WebKitWebsiteDataManager* data) {
  const std::string sink = startNetworkSink();
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(sink.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
}

int start(const wv_engine_config* config, const wv_engine_host* host, char* error, size_t errorSize) {
  auto& e = engine();
  auto fail = [&](const std::string& text) {
    if (error && errorSize) std::snprintf(error, errorSize, "%s", text.c_str());
    return WV_START_FAILED;
  };
  if (e.started) return 0;
  // The bounds are the host's (WebViewLimits): the engine keeps no figure of its own.
  if (!config->memory_limit_mb || !(config->kill_threshold > 0 && config->kill_threshold <= 1) ||
      !(config->watchdog_seconds > 0))
    return fail("the host named no memory bound or watchdog");
  e.host = *host;
  e.watchdogSeconds = config->watchdog_seconds;
  // Every setting here goes through the libraries' own calls: threads of the host run by
  // now (its network's, the engine's), and the environment is no one's to change then.
  // (What has no call, the host put in the environment before any thread started.)
  // Our windows are X11 ones, offscreen; a Wayland session would need a compositor. Said
  // once: GDK keeps a copy of each list it is given and frees none, and a start that found
  // the display refusing comes here again.
  static const bool backendsSet = (gdk_set_allowed_backends("x11"), true);
  (void)backendsSet;
  if (!config->collect_script_values) jsc_options_set_boolean("useGC", FALSE);
  // The display the host started or named, opened by its name: the process's DISPLAY is not
  // changed for it. It becomes GTK's default display, which gtk_init takes as it is.
  GdkDisplay* display = config->display && *config->display ? gdk_display_open(config->display) : nullptr;
  if (!display) {
    if (error && errorSize)
      std::snprintf(error, errorSize, "GTK could not open the display %s", config->display ? config->display : "(none)");
    return WV_START_DISPLAY_REFUSED;
  }
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK did not start on the display");
  if (!g_main_context_acquire(g_main_context_default())) return fail("the GLib main context is owned elsewhere");

  bool storageBounded = false;
  WebKitWebsiteDataManager* data = newDataManager(config, &storageBounded);
  if (!storageBounded && error && errorSize)
    std::snprintf(error, errorSize, "no folder for site data: pages keep it in the engine's memory, unbounded");
  cutOffOwnNetwork(data);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, config->memory_limit_mb);
  // Each bound must stay below the next: kill first, then strict, then conservative.
  webkit_memory_pressure_settings_set_kill_threshold(memory, config->kill_threshold);
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.7);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(memory, kEngineMemoryCheckSeconds);
  e.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(e.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The engine's store takes no page's cookie: each page's are kept and bounded in its own
  // process (cookie_bound.h), where document.cookie is ours in every window we install in,
  // and the engine's own is off (view_settings.h). Should any other way of the engine's
  // reach the store, it is refused here too.
  webkit_cookie_manager_set_accept_policy(
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(e.context)),
      WEBKIT_COOKIE_POLICY_ACCEPT_NEVER);
  if (config->extension_dir) webkit_web_context_set_web_extensions_directory(e.context, config->extension_dir);
  // A seal no page can know or guess: the extension puts it on the bodies its gate let
  // through, and only those are read (page_requests.cpp).
  gchar* seal = g_uuid_string_random();
  e.bodySeal = seal;
  g_free(seal);
  // With each page's first credits (page_credits.cpp), set as each web process starts.
  g_signal_connect(e.context, "initialize-web-extensions", G_CALLBACK(onInitializeWebExtensions), nullptr);
  onInitializeWebExtensions(e.context, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(e.context);
  for (const char* scheme : {"wardvane-http", "wardvane-https"}) {
    webkit_web_context_register_uri_scheme(e.context, scheme, onSchemeRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_security_manager_register_uri_scheme_as_secure(security, "wardvane-https");
  refuseDownloads(e.context);
  if (!compileSocketRules() && error && errorSize)
    std::snprintf(error, errorSize, "the engine's content rules did not compile: pages have no WebSocket at all");
  std::atexit(endEveryWebProcess);
  creditsStart(static_cast<std::size_t>(config->page_requests_outstanding),
               static_cast<std::size_t>(config->page_requests_in_all),
               static_cast<std::size_t>(config->page_requests_least_share));
  e.started = true;
  if (!scheduleMessageThreadsAsOurs() && error && errorSize)
    std::snprintf(error, errorSize, "the engine's message threads keep their real-time scheduling: "
                                    "this engine has no switch for it");
  return WV_START_OK;
}

// ---- the page's size
//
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

void evaluateNow(View* v, const char* script, gssize size, void (*done)(void*, const char*, const char*),
                 void* context);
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

// The view is never drawn into its window: nothing of ours shows that window (a snapshot
// is the page's own rendering, from its process). The engine's drawing would cost the main
// thread more than the copy: after the view is resized it waits for the page's process to
// take up the new size before it draws, up to half a second, and again at every draw while
// that process is busy. A page that keeps its process busy (a creative starting thousands
// of fetches) so held the main thread, which answers the app and serves every other page,
// for seconds at a time.
gboolean onDraw(GtkWidget*, cairo_t*, gpointer) { return TRUE; }

void* viewNew(void* hostView, int width, int height, const char* userAgent) {
  auto& e = engine();
  auto* v = new View();
  v->host = hostView;
  v->cancellable = g_cancellable_new();
  v->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(v->content, kBridgeChannel);
  if (socketRules) webkit_user_content_manager_add_filter(v->content, socketRules);
  g_signal_connect(v->content, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(onBridgeMessage), v);
  WebKitSettings* settings = newViewSettings();
  if (!socketRules) setFeatureEnabled(settings, "WebSocket", false);
  if (userAgent && *userAgent) webkit_settings_set_user_agent(settings, userAgent);
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", e.context, "user-content-manager",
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
  siteDataViewCame(v);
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
  siteDataViewWent(v);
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
  // starts a new process for it.
  endWebProcessOf(v);
  if (v->orientation.script) webkit_user_script_unref(v->orientation.script);
  g_object_unref(v->content);
  g_object_unref(v->cancellable);
  delete v;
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
  // credits (page_credits.cpp).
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

struct Evaluation {
  void (*done)(void*, const char*, const char*);
  void* context;
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ev = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
      ev->done(ev->context, "", nullptr);
    } else {
      char* text = jsc_value_to_string(value);
      ev->done(ev->context, text ? text : "", nullptr);
      g_free(text);
    }
    g_object_unref(value);
  } else {
    ev->done(ev->context, nullptr, error ? error->message : "failed");
  }
  if (error) g_error_free(error);
  delete ev;
}

void viewEvaluate(void* opaque, const char* script, size_t size, void (*done)(void*, const char*, const char*),
                  void* context) {
  auto* v = static_cast<View*>(opaque);
  if (v->size.awaited) {
    v->size.waiting.push_back({false, 0, 0, std::string(script, size), done, context});
    return;
  }
  evaluateNow(v, script, static_cast<gssize>(size), done, context);
}

void evaluateNow(View* v, const char* script, gssize size, void (*done)(void*, const char*, const char*),
                 void* context) {
  webkit_web_view_evaluate_javascript(v->web, script, size, nullptr, nullptr, v->cancellable, onEvaluated,
                                      new Evaluation{done, context});
}

struct Snapshot {
  void (*done)(void*, const unsigned char*, int, int);
  void* context;
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* s = static_cast<Snapshot*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  if (!surface) {
    s->done(s->context, nullptr, 0, 0);
    delete s;
    return;
  }
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* src = cairo_image_surface_get_data(image);
  std::vector<unsigned char> rgba(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const guint32*>(src + static_cast<std::ptrdiff_t>(y) * stride);
    unsigned char* out = rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      const guint32 p = row[x];
      out[4 * x + 0] = static_cast<unsigned char>((p >> 16) & 0xFF);
      out[4 * x + 1] = static_cast<unsigned char>((p >> 8) & 0xFF);
      out[4 * x + 2] = static_cast<unsigned char>(p & 0xFF);
      out[4 * x + 3] = static_cast<unsigned char>((p >> 24) & 0xFF);
    }
  }
  cairo_surface_destroy(image);
  cairo_surface_destroy(surface);
  s->done(s->context, rgba.data(), w, h);
  delete s;
}

void viewSnapshot(void* opaque, void (*done)(void*, const unsigned char*, int, int), void* context) {
  auto* v = static_cast<View*>(opaque);
  webkit_web_view_get_snapshot(v->web, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               v->transparent ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               v->cancellable,
                               onSnapshot, new Snapshot{done, context});
}

void sendButton(View* v, GdkEventType type, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(v->web));
  if (!window) return;
  GdkEvent* ev = gdk_event_new(type);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (type == GDK_MOTION_NOTIFY) {
    ev->motion.window = GDK_WINDOW(g_object_ref(window));
    ev->motion.send_event = TRUE;
    ev->motion.time = GDK_CURRENT_TIME;
    ev->motion.x = x;
    ev->motion.y = y;
    ev->motion.x_root = x;
    ev->motion.y_root = y;
  } else {
    ev->button.window = GDK_WINDOW(g_object_ref(window));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = x;
    ev->button.y = y;
    ev->button.x_root = x;
    ev->button.y_root = y;
    ev->button.button = 1;
    if (type == GDK_BUTTON_RELEASE) ev->button.state = GDK_BUTTON1_MASK;
  }
  gdk_event_set_device(ev, pointer);
  gtk_widget_event(GTK_WIDGET(v->web), ev);
  gdk_event_free(ev);
}

void viewClick(void* opaque, double x, double y) {
  auto* v = static_cast<View*>(opaque);
  sendButton(v, GDK_MOTION_NOTIFY, x, y);
  sendButton(v, GDK_BUTTON_PRESS, x, y);
  sendButton(v, GDK_BUTTON_RELEASE, x, y);
}

void viewTerminate(void* opaque) { webkit_web_view_terminate_web_process(static_cast<View*>(opaque)->web); }

int viewProcessId(void* opaque) { return static_cast<int>(webProcessOf(opaque)); }

void viewSetMemoryLimit(void* opaque, unsigned megabytes, double killThreshold) {
  auto* v = static_cast<View*>(opaque);
  if (!megabytes || !(killThreshold > 0 && killThreshold <= 1)) return;  // no bound named: the one held stays
  v->bounds.memoryBytes = static_cast<unsigned long long>(static_cast<double>(megabytes * (1ull << 20)) * killThreshold);
}

void viewSetProcessorBound(void* opaque, int bounded) {
  auto* v = static_cast<View*>(opaque);
  v->bounds.processorTime = bounded != 0;
  setProcessorBoundOf(v, v->bounds.processorTime);
}

void processorReadings(double (*now)(), double (*cpuSeconds)(int)) { setProcessorReadings(now, cpuSeconds); }

void viewSetRequestBound(void* opaque, int bounded) { creditsViewBounded(static_cast<View*>(opaque), bounded != 0); }
void networkSetMemoryLimit(unsigned megabytes) { setNetworkProcessBound(megabytes * (1ull << 20)); }

void viewSetTransparent(void* opaque, int transparent) {
  auto* v = static_cast<View*>(opaque);
  v->transparent = transparent != 0;
  const GdkRGBA color = {1, 1, 1, v->transparent ? 0.0 : 1.0};
  webkit_web_view_set_background_color(v->web, &color);
}

// ---- the page's orientation
//
// The engine has no window.orientation of its own (a desktop browser's): it is defined as
// a phone's browser defines it, for every document of the view from its start, so a page
// reads it in its first script and at every later load; the document shown takes a change
// in order with the host's scripts (an event sent after a turn reads the new value) and
// hears "orientationchange", by its listeners and its window.onorientationchange.

void evaluatedUnread(void*, const char*, const char*) {}

void viewSetOrientation(void* opaque, int degrees) {
  auto* v = static_cast<View*>(opaque);
  if (v->orientation.degrees == degrees) return;
  v->orientation.degrees = degrees;
  const std::string value = std::to_string(degrees);
  const std::string define = "Object.defineProperty(window, 'orientation', {configurable: true, enumerable: true, "
                             "get: function () { return " + value + "; }});";
  if (v->orientation.script) {
    webkit_user_content_manager_remove_script(v->content, v->orientation.script);
    webkit_user_script_unref(v->orientation.script);
  }
  v->orientation.script = webkit_user_script_new(define.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(v->content, v->orientation.script);
  if (!v->ping.enabled) return;  // no document shown: the next one starts with it
  const std::string change =
      "(function () { var was = window.orientation; " + define + " if (was === " + value + ") return;"
      " var event = document.createEvent('Events'); event.initEvent('orientationchange', false, false);"
      " window.dispatchEvent(event);"
      " if (!('onorientationchange' in Window.prototype) && typeof window.onorientationchange === 'function')"
      " window.onorientationchange(event); })();";
  viewEvaluate(v, change.data(), change.size(), evaluatedUnread, nullptr);
}

// Every entry but start checks it runs on the main context, which start takes.
template <auto F>
constexpr auto kOnMain = &OnMainContext<F>::call;
const wv_engine_api kApi = {
    WV_ENGINE_API_VERSION,
    start,
    kOnMain<prepare>,
    kOnMain<dispatch>,
    kOnMain<viewNew>,
    kOnMain<viewFree>,
    kOnMain<viewResize>,
    kOnMain<viewSetUserAgent>,
    kOnMain<viewLoadHTML>,
    kOnMain<viewStop>,
    kOnMain<viewEvaluate>,
    kOnMain<viewSnapshot>,
    kOnMain<viewClick>,
    kOnMain<viewTerminate>,
    kOnMain<viewProcessId>,
    kOnMain<hostRequestFinish>,
    kOnMain<hostRequestFail>,
    kOnMain<viewSetTransparent>,
    kOnMain<hostRequestBegin>,
    kOnMain<requestBodyWrite>,
    kOnMain<hostRequestBodyEnd>,
    kOnMain<viewSetMemoryLimit>,
    kOnMain<requestBodyHold>,
    kOnMain<viewSetOrientation>,
    kOnMain<prepared>,
    kOnMain<viewSetProcessorBound>,
    // Any thread: the readings are swapped under the memory watch's own lock.
    processorReadings,
    kOnMain<viewSetRequestBound>,
    kOnMain<networkSetMemoryLimit>,
};

}  // namespace wv_engine

extern "C" __attribute__((visibility("default"))) const wv_engine_api* wv_engine_get() { return &wv_engine::kApi; }
