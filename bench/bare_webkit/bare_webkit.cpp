/*
 * Runs a WebKitGTK view with none of our layers in an offscreen window and times what it does. The
 * constructor builds the context, the settings, a content manager with the bridge handler, and the
 * view, and connects the engine's signals to callbacks on Impl. Each measuring method resets
 * Impl's counters (finished, bridged, answered), then runs the main run loop until those counters
 * reach their goal or the wait's limit passes. The first load also compares the engine's processes
 * before and after it, to find the view's web process. The free functions read a process's
 * processor time, minor faults and proportional memory from the kernel.
 */
#include "bench/bare_webkit/bare_webkit.h"

#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/dispatch/run_loop.h"
#include "platform/webkit/engine.h"
#include "platform/webkit/engine/host/view_settings.h"
#include "tools/testsupport/process_tree.h"

namespace bench {

using Clock = std::chrono::steady_clock;

struct BareWebKitView::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool finished = false;
  int answered = 0;
  // Returning TRUE ends the draw signal's emission, so the view's own drawing never runs.
  static gboolean onDraw(GtkWidget*, cairo_t*, gpointer) { return TRUE; }
  static void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->finished = true;
  }
  int bridged = 0;
  int webProcess = 0;
  // The engine's web processes below this process now.
  static std::set<pid_t> webProcesses() {
    std::set<pid_t> found;
    for (pid_t pid : testsupport::descendantsOf(getpid()))
      if (testsupport::processName(pid).rfind("WebKitWebProces", 0) == 0) found.insert(pid);
    return found;
  }
  // The first load starts the view's process: the one among them that was not there before.
  template <class Load>
  void firstLoad(Load&& load) {
    // Once the process is known, later loads skip the scans; while none has been seen, each load
    // scans again.
    if (webProcess) return load();
    const auto before = webProcesses();
    load();
    for (pid_t pid : webProcesses())
      if (!before.count(pid)) webProcess = pid;
  }
  // What our engine does with a bridge message short of handing it on: its text.
  static void onBridge(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
    // Non-string messages are ignored, and an empty text is not counted.
    if (!value || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    if (text && *text) ++static_cast<Impl*>(data)->bridged;
    g_free(text);
  }
  static void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Errors are dropped, since no GError is asked for. A failed or throwing script still counts
    // as answered, so answered can reach the number of scripts sent.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value) g_object_unref(value);
    ++static_cast<Impl*>(data)->answered;
  }
};

BareWebKitView::BareWebKitView(int width, int height) : impl_(std::make_unique<Impl>()) {
  webkit::engine::api();  // the display, GTK and the main loop's hook
  // The engine set up as ours is: a context that keeps nothing on disk, its cache model,
  // and the view's settings; the view never drawn into its window, as ours is not.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = wv_engine::newViewSettings();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "wardvaneBridge");
  g_signal_connect(content, "script-message-received::wardvaneBridge", G_CALLBACK(Impl::onBridge), impl_.get());
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  g_object_unref(content);
  impl_->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), width, height);
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  gtk_widget_show_all(impl_->window);
  g_signal_connect(impl_->view, "draw", G_CALLBACK(Impl::onDraw), nullptr);
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::onLoad), impl_.get());
}

BareWebKitView::~BareWebKitView() {
  // Handlers are disconnected by the Impl pointer they were given before the window, and the view
  // in it, are destroyed.
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl_->view), impl_.get());
  gtk_widget_destroy(impl_->window);
}

double BareWebKitView::load(const std::string& html, const std::string& baseURI) {
  impl_->finished = false;
  const auto start = Clock::now();
  // The figure includes the process scans of the first load. A load that never finishes returns
  // about the wait's limit, since runUntil's outcome is not checked.
  impl_->firstLoad([&] {
    webkit_web_view_load_html(impl_->view, html.c_str(), baseURI.c_str());
    dispatch::RunLoop::main().runUntil([&] { return impl_->finished; }, 30);
  });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double BareWebKitView::loadURI(const std::string& uri) {
  impl_->finished = false;
  const auto start = Clock::now();
  impl_->firstLoad([&] {
    webkit_web_view_load_uri(impl_->view, uri.c_str());
    dispatch::RunLoop::main().runUntil([&] { return impl_->finished; }, 30);
  });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double BareWebKitView::evaluateAll(const std::vector<std::string>& scripts, int messages) {
  impl_->answered = 0;
  impl_->bridged = 0;
  const auto start = Clock::now();
  // All scripts are sent before the first wait.
  for (const auto& s : scripts)
    webkit_web_view_evaluate_javascript(impl_->view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                        nullptr, Impl::onEvaluated, impl_.get());
  const int want = static_cast<int>(scripts.size());
  auto& loop = dispatch::RunLoop::main();
  // Only this wait is timed. The second wait, after the figure, lets late evaluations land before
  // the next call resets the counters.
  loop.runUntil([&] { return messages > 0 ? impl_->bridged >= messages : impl_->answered == want; }, 60);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  loop.runUntil([&] { return impl_->answered == want; }, 60);
  // A shortfall is only reported; the seconds are still returned.
  if (impl_->answered != want || impl_->bridged < messages)
    std::fprintf(stderr, "bare view: %d of %d evaluations, %d of %d messages\n", impl_->answered, want, impl_->bridged,
                 messages);
  return seconds;
}

int BareWebKitView::webProcessIdentifier() const { return impl_->webProcess; }

ProcessUse processUse(int pid) {
  clockid_t clock;
  timespec used{};
  // A pid of 0 or less, or one whose clock cannot be read (a process that is gone), gives the
  // default: -1 seconds and 0 faults.
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return {};
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "PID (COMM) STATE ...": minflt is the 10th field.
  const auto close = text.rfind(')');
  unsigned long long faults = 0;
  if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %*s %*s %*s %*s %*s %*s %*s %llu", &faults) != 1)
    return {};
  // E.g. 2 s and 500000000 ns give 2.5 seconds.
  return {static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9, static_cast<double>(faults)};
}

long engineProcessesKiB() {
  unsigned long long total = 0;
  // Every descendant counts, and the byte total is cut to whole KiB; e.g. 3000000 bytes gives
  // 2929.
  for (pid_t pid : testsupport::descendantsOf(getpid())) total += testsupport::proportionalBytes(pid);
  return static_cast<long>(total / 1024);
}

}  // namespace bench
