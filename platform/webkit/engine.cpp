#include "platform/webkit/engine.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/device_path.h"
#include "platform/foundation/log.h"
#include "platform/net/connection.h"
#include "platform/net/request_line.h"
#include "platform/webkit/engine_host.h"
#include "platform/webkit/sanitizers.h"
#include "platform/webkit/web_view.h"

#ifndef WV_ENGINE_BUILD_DIR
#define WV_ENGINE_BUILD_DIR ""
#endif

namespace webkit::engine {

namespace {

constexpr const char* kLibraryName = "libwardvane-webkitgtk.so";
constexpr const char* kExtensionFolder = "webkit-extension";

struct State {
  bool tried = false;
  const wv_engine_api* api = nullptr;
  std::string error;
  std::string extensionDir;
};

State& state() {
  static State* s = new State();
  return *s;
}

// Settings of the engine's libraries that only the environment carries (they have no call
// that sets them): the accessibility bridge, which no assistive technology reads on an ad's
// offscreen window and which would only open a bus connection and keep its start-up memory
// for good; and graphics drivers, which are not ours to count on (a private display has
// none). They hold for our process and for the engine's processes alike, which take our
// environment. They go in as this library is loaded, before any thread of ours starts
// (changing the environment while another thread reads it is not safe), and are never
// changed after; one the user set stays as it is. Everything else the engine is told
// through its libraries' calls (engine/host/gtk_engine.cpp).
// Nothing a page does may write under the user's home, so the caches the engine's libraries
// keep there by default go elsewhere: the graphics library's shader cache is off, whatever
// the user set (it wrote every shader a page compiled into the user's cache folder, found
// from the account when the environment names none, up to a gigabyte; compiling again
// costs a page's process, not the device); the media library's plugin registry (written
// as a page first plays sound or video) is kept under the device root, one file rewritten
// in place; settings are read from memory, not the desktop's settings store, which keeps a
// file of its own in the user's folders; and a session that names no runtime folder gets
// one under the device root (without one, the libraries make their sockets' and shared
// files' folders in the user's cache and configuration folders).
const bool gEngineEnvironmentSet = [] {
  setenv("NO_AT_BRIDGE", "1", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  setenv("GST_REGISTRY_1_0", foundation::devicePath("/var/mobile/Library/Caches/WebKit/media-registry.bin").c_str(), 0);
  setenv("GSETTINGS_BACKEND", "memory", 0);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || !*runtime) {
    const std::string folder = foundation::devicePath("/var/run/engine");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  return true;
}();

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Where the engine library may be: named by the environment, next to the binary that
// holds this code (an installed layout), or where the build put it.
std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("WARDVANE_WEBKIT_ENGINE"); env && *env) out.emplace_back(env);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&api), &info) && info.dli_fname) {
    const std::string dir = folderOf(info.dli_fname);
    out.push_back(dir + "/" + kLibraryName);
    out.push_back(dir + "/lib/" + kLibraryName);
    out.push_back(dir + "/../lib/" + kLibraryName);
  }
  if (*WV_ENGINE_BUILD_DIR) out.push_back(std::string(WV_ENGINE_BUILD_DIR) + "/" + kLibraryName);
  return out;
}

}  // namespace

const wv_engine_api* startedEngine() { return state().api; }

// Defined in web_view.cpp: the view side of the host's callbacks.
extern const wv_engine_host kViewHost;

const wv_engine_api* api() {
  WV_DCHECK_MAIN_THREAD();
  auto& s = state();
  if (s.tried) return s.api;
  s.tried = true;
  // The display comes up while the library loads.
  startDisplayAhead();
  void* handle = nullptr;
  std::string tried;
  for (const auto& path : candidates()) {
    if (access(path.c_str(), R_OK) != 0) continue;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      s.extensionDir = folderOf(path) + "/" + kExtensionFolder;
      break;
    }
    tried += std::string(" ") + dlerror();
  }
  if (const char* env = std::getenv("WARDVANE_WEBKIT_EXTENSIONS"); env && *env) s.extensionDir = env;
  if (!handle) {
    s.error = "the web engine library " + std::string(kLibraryName) + " was not found" + tried;
    foundation::systemLog("WebView: " + s.error);
    return nullptr;
  }
  auto entry = reinterpret_cast<wv_engine_entry>(dlsym(handle, WV_ENGINE_ENTRY_NAME));
  const wv_engine_api* engine = entry ? entry() : nullptr;
  if (!engine || engine->version != WV_ENGINE_API_VERSION) {
    s.error = "the web engine library does not match this program";
    foundation::systemLog("WebView: " + s.error);
    return nullptr;
  }
  wv_engine_host host = kViewHost;
  host.request = onRequest;
  host.request_dropped = onRequestDropped;
  host.log = [](const char* line) { foundation::systemLog(std::string("WebView: ") + line); };
  const auto& limits = WebViewLimits::current();
  wv_engine_config config{};
  config.extension_dir = s.extensionDir.c_str();
  config.memory_limit_mb = limits.memoryLimitMegabytes;
  config.kill_threshold = limits.memoryKillThreshold;
  config.watchdog_seconds = limits.watchdogSeconds;
  if (siteDataFolder().empty()) {
    siteDataFolder() = freshSiteDataFolder();
    if (!siteDataFolder().empty()) std::atexit(removeSiteDataFolder);
  }
  if (siteDataFolder().empty()) foundation::systemLog("WebView: no folder for site data under the device root");
  config.site_data_dir = siteDataFolder().c_str();
  config.origin_storage_bytes = limits.originStorageBytes;
  config.total_storage_bytes = limits.totalStorageBytes;
  // A page's process refuses what the host would have no room for, before it is ever made
  // here: at most the line's bound for a page, and its part of the host's bound in all.
  config.page_requests_outstanding = net::kPagesLineLimits.outstanding;
  config.page_requests_in_all = limits.pageRequestsInAll;
  config.page_requests_least_share = limits.pageRequestsLeastShare;
  // Under ThreadSanitizer the engine collects no script values in our process: its
  // collector stops the main thread with a signal to scan its stack, and waits for it; the
  // sanitizer holds a signal that reaches a thread waiting in an uninstrumented library (the
  // engine's own wait for that collector) until the wait ends, so both waited for good. Our
  // process keeps only the answers of scripts there, a few megabytes in a test run.
  config.collect_script_values = WV_UNDER_THREAD_SANITIZER ? 0 : 1;
  awaitDisplay();
  std::string displayToOpen = displayName();
  config.display = displayToOpen.c_str();
  char error[512] = {0};
  int started = engine->start(&config, &host, error, sizeof error);
  if (started == WV_START_DISPLAY_REFUSED) {
    // A display that said it was ready was seen, rarely and only with every core busy, to
    // refuse the connection a moment later, and a display named by the environment may be
    // gone: a private one of our own is the way on, once.
    foundation::systemLog(std::string("WebView: ") + error + "; starting a private display");
    displayToOpen = startPrivateDisplay();
    config.display = displayToOpen.c_str();
    error[0] = '\0';
    started = displayToOpen.empty() ? WV_START_FAILED : engine->start(&config, &host, error, sizeof error);
    if (displayToOpen.empty()) std::snprintf(error, sizeof error, "the display server (Xvfb) did not start");
  }
  if (started != WV_START_OK) {
    s.error = std::string("the web engine did not start: ") + error;
    foundation::systemLog("WebView: " + s.error);
    return nullptr;
  }
  if (error[0]) foundation::systemLog(std::string("WebView: ") + error);
  dispatch::RunLoop::main().addExternalSource(dispatch::RunLoop::ExternalSource{
      [engine](std::vector<pollfd>& fds, double& timeout) {
        const std::size_t first = fds.size();
        int count = 0, ms = -1;
        constexpr int kFirstAsked = 16;  // more than the engine uses with a view or two
        fds.resize(first + kFirstAsked);
        engine->prepare(fds.data() + first, kFirstAsked, &count, &ms);
        if (count < 0) count = 0;
        fds.resize(first + static_cast<std::size_t>(count));
        if (count > kFirstAsked) engine->prepared(fds.data() + first, count);
        timeout = ms < 0 ? -1 : ms / 1000.0;
      },
      [engine](pollfd* fds, std::size_t count) { engine->dispatch(fds, static_cast<int>(count)); }});
  s.api = engine;
  return engine;
}

const std::string& startError() { return state().error; }

bool isLoaded() { return state().api != nullptr; }

}  // namespace webkit::engine
