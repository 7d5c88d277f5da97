#pragma once
// What the parts of the engine library share: the engine's state, a view's, and the calls
// one part makes on another. The parts: gtk_engine.cpp (the start, the bounds the host
// sets, the API table), socket_rules.cpp (pages' WebSockets refused), views.cpp (a view
// made, loaded, stopped, let go), page_size.cpp (a resize the page reads before what
// follows), page_calls.cpp (scripts, snapshots, clicks), orientation.cpp (the page's
// orientation), main_context.cpp (GLib's main context served from the host's loop),
// page_requests.cpp (the pages' requests handed to the host, origins, frames sent on),
// body_stream.cpp (an answer's body read while it arrives), ../shared/request_body.cpp (a
// page's request body read, bounded), credit_grants.cpp (what each page may still send
// the host), view_signals.cpp (what a view's engine view tells), watchdog.cpp (pages that
// stop answering), web_processes.cpp (the processes started and their bounds),
// message_threads.cpp (their message threads not real-time), site_data.cpp (each view's
// store), network_sink.cpp (where the engine's own network ends), engine_log.cpp (lines
// for the host's log). Every call on the main thread unless its header says otherwise.

#include <gtk/gtk.h>
#include <poll.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/webkit/engine/host/engine_api.h"
#include "platform/webkit/engine/host/ping_blame.h"
#include "platform/webkit/engine/host/tick_roster.h"
#include "platform/webkit/engine/shared/page_bounds.h"
#include "platform/webkit/engine/shared/request_body.h"

namespace wv_engine {

constexpr const char* kSchemePrefix = "wardvane-";
// Pages post bridge messages (URLs) here: window.webkit.messageHandlers.wardvaneBridge.
constexpr const char* kBridgeChannel = "wardvaneBridge";
constexpr gsize kMaxBridgeMessage = 4u << 20;
// The host's own loads of a view the engine has not asked about yet that are remembered.
constexpr std::size_t kMaxOwnLoadsUndecided = kHostLoadsRemembered;

struct View;

struct Engine {
  wv_engine_host host{};
  // What every view's context is made with (gtk_engine.cpp).
  WebKitMemoryPressureSettings* memory = nullptr;
  std::string extensionDir;
  double watchdogSeconds = 0;  // the host's (start)
  std::vector<int> maxPriorities;  // one per prepare still to be dispatched (nested passes)
  std::vector<GPollFD> gfds;
  bool started = false;
  // The views the watchdog looks at, all on one timer while there are any (watchdog.cpp).
  TickRoster<View> watched;
  guint watchdogTimer = 0;
  // What the web process extension puts on a request whose body its gate let through
  // (kBodySealHeader, body_gate.h), made as the engine starts and known to no page: only
  // such a body is read from a request (page_requests.cpp).
  std::string bodySeal;
};

Engine& engine();

struct HeldAnswer;

// A script or a resize the host sent while the page had not taken up an earlier size.
struct WaitingChange {
  bool resize = false;
  int width = 0, height = 0;
  std::string script;
  void (*done)(void*, const char*, const char*) = nullptr;
  void* context = nullptr;
};

// The view's size as the host last set it, and what waits for the page to see a size
// (see "the page's size").
struct PageSize {
  int width = 1;
  int height = 1;
  unsigned generation = 0;  // of the size applied last; its wait is the one that counts
  bool awaited = false;
  guint bound = 0;  // the timer that goes on should the page never say
  std::deque<WaitingChange> waiting;
};

// The watchdog's ping of one view (watchdog.cpp). It asks only once the page has committed
// (its process runs it), and counts ticks, not time, so a host that served its loop late
// never blames the page for it; of each unanswered tick after the first `blame` counts only
// what the page's threads could have answered in (ping_blame.h), and nothing when the
// page's requests reached the host during the tick (its answer is queued behind them).
struct Ping {
  bool enabled = false;
  bool out = false;  // sent, not answered yet
  double unansweredMs = 0;
  // When the last tick of the ping read the threads' times; 0 while it has had none.
  gint64 lastTickAt = 0;
  // The main thread first, then the message threads, of process `watchedOf`, found at the
  // ping's first read.
  pid_t watchedOf = 0;
  std::vector<pid_t> watched;
  PingBlame blame;
  // The page's requests the host took (page_requests.cpp counts them), and as the ping and
  // its last tick saw them.
  std::uint64_t requestsHeard = 0;
  std::uint64_t requestsHeardAtPing = 0;
  std::uint64_t requestsHeardAtTick = 0;
};

// The host's own loads and the navigations handed to it (views.cpp, view_signals.cpp).
struct Navigations {
  // The load the host asked for last, let through without asking it again; and the URLs of
  // the host's loads the engine has not asked about yet, oldest first (a load the host
  // gives before the engine asked about the one before supersedes it, but the engine
  // still asks about both).
  std::string ownLoad;
  std::deque<std::string> ownLoadsUndecided;
  // A main-frame navigation of the page handed to the host: its document request, should
  // one still come, is not fetched twice (page_requests.cpp).
  std::string handedOver;
  // The last http(s) navigation let through: where a main frame that starts to leave goes
  // (the view still shows the old URL then).
  std::string lastAllowed;
  bool loading = false;
  // The host fetches a navigation handed over: it counts against the page's credits until
  // the host loads it (or another page, or stops).
  bool fetchedByHost = false;
};

// What its web process is held to (web_processes.cpp).
struct ProcessBounds {
  // The bound on the resident size (bytes).
  unsigned long long memoryBytes = 0;
  // Whether it is held to the bound on processor time (not the component's own page).
  bool processorTime = true;
};

// window.orientation of every document from its start (see "the page's orientation").
struct Orientation {
  std::optional<int> degrees;
  WebKitUserScript* script = nullptr;
};

// One view: the engine's objects it owns, then its state, one concern each.
struct View {
  void* host = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  // The view's own context, whose data manager is its store (site_data.cpp), and that
  // store's folder (empty: none, the store ephemeral).
  WebKitWebContext* context = nullptr;
  std::string siteDataFolder;
  WebKitUserContentManager* content = nullptr;
  GCancellable* cancellable = nullptr;
  // No white page background: snapshots keep what the page leaves unpainted transparent.
  bool transparent = false;
  Ping ping;
  Navigations navigation;
  // Frame documents answered from another address than the one asked, each waiting for
  // its frame to come and ask for that address (see "frames sent on"), oldest first
  // (page_requests.cpp).
  std::vector<HeldAnswer*> held;
  ProcessBounds bounds;
  PageSize size;
  Orientation orientation;
  // Its page among the pages' request credits (credit_grants.cpp).
  std::uint64_t creditPage = 0;
};

View* viewOf(WebKitWebView* web);
bool isHttp(const char* uri);
// The page's own URL of a request the extension sent to our schemes.
std::string originalURI(const char* uri);

// socket_rules.cpp (what each does, in its file)
bool compileSocketRules();
// A new view's content and settings refuse its pages' WebSockets.
void refuseWebSockets(WebKitUserContentManager* content, WebKitSettings* settings);

// views.cpp (the interface's entries)
void* viewNew(void* hostView, int width, int height, const char* userAgent);
void viewFree(void* opaque);
void viewSetUserAgent(void* opaque, const char* userAgent);
void viewLoadHTML(void* opaque, const char* html, size_t size, const char* baseURI, int anotherPage);
void viewStop(void* opaque);
void viewTerminate(void* opaque);
int viewProcessId(void* opaque);
int viewNetworkProcessId(void* opaque);
void viewSetTransparent(void* opaque, int transparent);

// page_size.cpp
void viewResize(void* opaque, int width, int height);
void goOnAfterPageSize(View* v);

// page_calls.cpp
void viewEvaluate(void* opaque, const char* script, size_t size, void (*done)(void*, const char*, const char*),
                  void* context);
// Evaluated at once, not after a resize the page has not read yet (page_size.cpp).
void evaluateNow(View* v, const char* script, gssize size, void (*done)(void*, const char*, const char*),
                 void* context);
void viewSnapshot(void* opaque, void (*done)(void*, const unsigned char*, int, int), void* context);
void viewClick(void* opaque, double x, double y);

// orientation.cpp
void viewSetOrientation(void* opaque, int degrees);

// main_context.cpp
void prepare(pollfd* fds, int max, int* count, int* timeoutMs);
void prepared(pollfd* fds, int count);
void dispatch(pollfd* fds, int count);

// page_requests.cpp
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer);
// Lets go of a frame's answer nobody came for (see "frames sent on").
void dropHeld(HeldAnswer* h, bool tellHost);
void requestFinish(void* opaque, int status, const char* const* headers, const char* mimeType,
                   const unsigned char* body, size_t size);
void* requestBegin(void* opaque, int status, const char* const* headers, const char* mimeType);
int requestBodyWrite(void* body, const unsigned char* data, size_t size);
void requestBodyEnd(void* body, const char* message);
void requestBodyHold(void* body);
void requestFail(void* opaque, const char* message);

// view_signals.cpp
gboolean onDecidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
void onLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer);
gboolean onLoadFailed(WebKitWebView* web, WebKitLoadEvent, gchar* uri, GError* error, gpointer);
void onProcessTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer);
void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
gboolean onUserMessage(WebKitWebView* web, WebKitUserMessage* message, gpointer);
GtkWidget* onCreate(WebKitWebView* web, WebKitNavigationAction* action, gpointer);
// Every signal whose engine's default would act for the user before the screen (a dialog,
// a popup, a file written, a permission given) answered as no user there would.
void answerAsNoUser(WebKitWebView* web);
void refuseDownloads(WebKitWebContext* context);

// credit_grants.cpp: each page's credits for its requests (request_credits.h). Limits of 0:
// no page's requests are bounded in its process.
void creditsStart(std::size_t outstanding, std::size_t inAll, std::size_t leastShare);
// The host's load of a page into `v` runs (null: it returned); the initialization data of
// a web process the engine starts (the body seal and the page's first credits).
void creditsLoading(View* v);
void onInitializeWebExtensions(WebKitWebContext* context, gpointer);
void creditsViewCame(View* v);
void creditsViewWent(View* v);
// Whether the view's pages are held to their share (not the component's own).
void creditsViewBounded(View* v, bool bounded);
// A new page of the view named its process: its extension numbers from the start.
void creditsProcessNamed(View* v, pid_t pid);
// The view's process ended: its page hears no grant until the next one names itself.
void creditsProcessEnded(View* v);
// A request of the view reached our scheme, numbered so by its extension (kCreditHeader's
// value, null when it had none).
void creditsHeard(View* v, const char* numbered);
// The request goes to the host: it counts against the view's page until the host ends it.
void creditsHandedOver(View* v, void* request);
// A navigation of the page handed to the host, which fetches it (`fetched` true) until it
// loads a document into the view or stops: one request of the page's while it lasts.
void creditsNavigationFetched(View* v, bool fetched);
// The host's answers (the interface's entries): the request's count ends with the answer,
// a streamed body's with its end.
void hostRequestFinish(void* request, int status, const char* const* headers, const char* mimeType,
                       const unsigned char* body, size_t size);
void hostRequestFail(void* request, const char* message);
void* hostRequestBegin(void* request, int status, const char* const* headers, const char* mimeType);
void hostRequestBodyEnd(void* body, const char* message);

// watchdog.cpp
constexpr guint kWatchdogTickMs = 250;
// The view is looked at from its next tick on, until unwatched (before it goes).
void watchView(View* v);
void unwatchView(View* v);

// site_data.cpp: each view's store of what its pages keep for their sites (storage, caches,
// cookies), its own and gone with it.
// As the engine starts: the host's folder for the stores and their bounds in it; false when
// it has none (every store is then ephemeral, unbounded).
bool siteDataStart(const wv_engine_config* config);
// The store of the view's pages, new: its folder made, its network process started, cut off
// from every server and held (web_processes.h).
WebKitWebsiteDataManager* siteDataOf(View* v);
// Once the view's web view is destroyed and its context let go: its processes are ended,
// and its folder goes once they have exited.
void siteDataViewWent(View* v);

}  // namespace wv_engine
