// The engine library: WebKitGTK web views in offscreen windows on the display the host
// names. Here its start, the bounds the host sets on it and the interface's table; the
// library's other concerns each have a file of their own (engine_state.h lists them and
// what they share). Only the engine library (and the web process extension) include GTK,
// GLib or WebKit; see engine_api.h.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/webkit/engine/host/engine_api.h"
#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/host/message_threads.h"
#include "platform/webkit/engine/host/web_processes.h"
#include "platform/webkit/engine/shared/engine_thread.h"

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

  if (!siteDataStart(config) && error && errorSize)
    std::snprintf(error, errorSize, "no folder for site data: pages keep it in the engine's memory, unbounded");
  e.memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(e.memory, config->memory_limit_mb);
  // Each bound must stay below the next: kill first, then strict, then conservative.
  webkit_memory_pressure_settings_set_kill_threshold(e.memory, config->kill_threshold);
  webkit_memory_pressure_settings_set_strict_threshold(e.memory, 0.7);
  webkit_memory_pressure_settings_set_conservative_threshold(e.memory, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(e.memory, kEngineMemoryCheckSeconds);
  if (config->extension_dir) e.extensionDir = config->extension_dir;
  // A seal no page can know or guess: the extension puts it on the bodies its gate let
  // through, and only those are read (page_requests.cpp).
  gchar* seal = g_uuid_string_random();
  e.bodySeal = seal;
  g_free(seal);
  if (!compileSocketRules() && error && errorSize)
    std::snprintf(error, errorSize, "the engine's content rules did not compile: pages have no WebSocket at all");
  std::atexit(endEveryEngineProcess);
  creditsStart(static_cast<std::size_t>(config->page_requests_outstanding),
               static_cast<std::size_t>(config->page_requests_in_all),
               static_cast<std::size_t>(config->page_requests_least_share));
  e.started = true;
  if (!scheduleMessageThreadsAsOurs() && error && errorSize)
    std::snprintf(error, errorSize, "the engine's message threads keep their real-time scheduling: "
                                    "this engine has no switch for it");
  return WV_START_OK;
}

// ---- the bounds the host sets on a view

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
    kOnMain<viewNetworkProcessId>,
};

}  // namespace wv_engine

extern "C" __attribute__((visibility("default"))) const wv_engine_api* wv_engine_get() { return &wv_engine::kApi; }
