#pragma once
// The web view: pages run in WebKitGTK (loaded at the first web view, engine.h), every
// navigation offered to a delegate, load callbacks on the main thread, evaluation,
// history, every request of a page answered through platform/net, the page drawn into
// the headless UIKit's bitmap and taps as pointer events. docs/webkit.md tells the design.
//
// Threads: a web view belongs to the main thread. Its methods are called there (those that
// load, navigate, evaluate, tap or read the page check it in debug builds), and every
// delegate callback arrives there. The default user agent may be read and set from any
// thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/net/connection.h"
#include "platform/net/http.h"
#include "platform/uikit/web_view.h"
#include "platform/webkit/engine/shared/page_bounds.h"

namespace webkit {
enum class NavigationType : long {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

// Errors of loads that the web view itself ends.
inline constexpr const char* kErrorDomain = "webkit.load";
enum : long {
  kErrorFrameLoadInterrupted = 102,
  kErrorDocumentTooLarge = -1103,
  // The page's web process ended (crashed, over its memory bound, or stopped by our
  // watchdog) while it loaded: the error's kWebViewProcessEndKey says why.
  kErrorWebProcessTerminated = 300,
};

// Why a view's web process ended. Over one of its bounds (its memory, its processor time)
// is a verdict on the page: loaded again, it would only start a fresh bound, so whoever
// brings a page back after a crash does not bring back one ended so.
enum class ProcessEnd : long { Crashed = 0, MemoryBound = 1, ByHost = 2, Unresponsive = 3, ProcessorTimeBound = 4 };
inline bool isBoundEnding(ProcessEnd why) {
  return why == ProcessEnd::MemoryBound || why == ProcessEnd::ProcessorTimeBound;
}
// What the log, an owner and a watcher are told of it: "it used too much processor time",
// "it went over its memory bound", "it stopped answering", "the host ended it", "it crashed".
const char* processEndReason(ProcessEnd why);
// Why the page's process ended, of a kErrorWebProcessTerminated load error; nothing for
// any other error.
std::optional<ProcessEnd> processEndOf(const foundation::Error& error);
// User-info keys of a load error: the failing URL's absolute text under both.
inline constexpr const char* kURLErrorKey = "NSURLErrorKey";
inline constexpr const char* kErrorFailingURLStringKey = "NSErrorFailingURLStringKey";

// Bounds on what one page may make the host do. Process-wide; tests narrow them. The
// watchdog, the engine's own memory settings and the storage bounds take effect when the
// engine starts (the first web view); the bound on a web process's resident size when a
// view first shows a page.
struct WebViewLimits {
  std::size_t maxDocumentBytes = 4u << 20;
  std::size_t maxScriptBytes = 2u << 20;
  // How long a synchronous evaluation waits for the page's answer.
  double maxRunSeconds = 1.0;
  // Memory of one web process, and the share of it at which the engine ends the process.
  unsigned memoryLimitMegabytes = 512;
  double memoryKillThreshold = 0.9;
  // Memory of each of the engine's network processes, one for each view's store (its pages'
  // storage and Blobs; cookies are kept in each page's own process): far above what the
  // bounds of storage let pages keep there (it is on disk), so only a page's Blobs, or a
  // path not yet found, take it there. Past it the process is ended as after a crash.
  unsigned networkProcessMegabytes = 512;
  // What a view's pages may store for one origin (IndexedDB and the Cache API together),
  // and for all of them: kept on disk, in the view's own store, each origin's bound well
  // under a web process's memory.
  std::size_t originStorageBytes = 32u << 20;
  std::size_t totalStorageBytes = 256u << 20;
  // A page that leaves our ping unanswered this long is ended.
  double watchdogSeconds = 3.0;
  // The pages' requests the host holds at once (each costs it some 16 KB), divided among the
  // pages open, and what a page may hold however many are open (an honest creative's
  // burst): a page's requests past its share are refused in its own process. Taken when the
  // engine starts.
  std::size_t pageRequestsInAll = 2048;
  std::size_t pageRequestsLeastShare = wv_engine::kFirstCredits;

  static WebViewLimits& current();
};

class WebView;

// Called on the main thread. Every method has a default, so a delegate names only what
// it wants to hear.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // Every navigation is offered, one at a time, in the order the page made it: links,
  // script location changes, iframe src, forms, window.open (LinkClicked when it follows a
  // user's tap). A refused one leaves the document as it is. Navigations that never leave
  // the page (about:, data:, blob:, javascript: URLs, frames made by script) are not
  // offered. A bridge message the page posts (docs/webkit.md) is offered as Other, and
  // nothing loads whatever the answer.
  virtual bool webViewShouldStartLoadWithRequestNavigationType(WebView&, const net::URLRequest&, NavigationType) {
    return true;
  }
  virtual void webViewDidStartLoad(WebView&) {}
  virtual void webViewDidFinishLoad(WebView&) {}
  virtual void webViewDidFailLoadWithError(WebView&, const foundation::Error&) {}
  // The loaded page's web process ended (`why`: a crash, one of its bounds, the watchdog,
  // the host); the view shows nothing and loads again when asked.
  virtual void webViewWebContentProcessDidTerminate(WebView&, ProcessEnd /*why*/) {}
};

// Posted on the main thread when a view's web process ends (a crash, its memory or
// processor time bound, our watchdog, or the host), before its delegate hears of it: the object is the web view, the
// user info's kWebViewProcessEndReasonKey says why ("it stopped answering"...). For
// drivers and tools that watch every page; an owner hears its delegate.
inline constexpr const char* kWebViewWebContentProcessDidTerminateNotification =
    "WebViewWebContentProcessDidTerminateNotification";
inline constexpr const char* kWebViewProcessEndReasonKey = "reason";
// Of a kErrorWebProcessTerminated load error: the ProcessEnd, as an integer.
inline constexpr const char* kWebViewProcessEndKey = "WebViewProcessEnd";

// What a page shows, read from its live document.
struct DocumentParts {
  std::string title;
  std::string bodyHTML;
  std::vector<std::string> links;  // the href of each <a href>, resolved, in document order
};

class WebView : public uikit::WebView {
 public:
  // Views live in shared_ptr: make web views with create().
  static std::shared_ptr<WebView> create(uikit::Rect frame = {});
  explicit WebView(uikit::Rect frame);
  ~WebView() override;
  std::string className() const override { return "WebView"; }

  // The "User-Agent" every request of every web view carries unless it has one.
  static std::string defaultUserAgent();
  static void setDefaultUserAgent(std::string userAgent);

  std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<WebViewDelegate> delegate);

  // Loading. A load or string given here is another page, whose bounds (its processor
  // time) start afresh; reload, back and forward show the same page again, and it keeps
  // them, as it does through its own navigations.
  void loadRequest(net::URLRequest request);
  void loadHTMLStringBaseURL(std::string html, std::optional<net::URL> baseURL);
  void loadHTMLString(std::string html) override { loadHTMLStringBaseURL(std::move(html), std::nullopt); }
  void stopLoading();
  void reload();
  void goBack();
  void goForward();
  bool canGoBack() const;
  bool canGoForward() const;
  bool isLoading() const { return loading_; }
  // The main frame's request: the committed document's, or none before the first.
  std::optional<net::URLRequest> request() const;
  // The committed document's URL ("about:blank" before the first).
  std::string documentURL() const;
  // Forgets the back and forward lists (a web view handed to a new owner).
  void resetHistory();

  // Evaluation. The result as the page's String() of it; "" for undefined, null, errors, a
  // script over maxScriptBytes and a page that does not answer within maxRunSeconds.
  std::string stringByEvaluatingJavaScriptFromString(std::string_view script) override;
  // Sends the script to the page without waiting for it; the completion (optional) gets
  // the result or the error's text on the main thread, never before the call returns.
  // Evaluations run in the order they were sent, synchronous ones included. Without a
  // completion on a view that never had a document the script is dropped: there is no
  // page to run it in, and the engine is not started for it.
  using EvaluationCompletion = std::function<void(std::optional<std::string> result, std::optional<std::string> error)>;
  void evaluateJavaScript(std::string script, EvaluationCompletion completion = nullptr);

  // The interface's orientation as the page reads it (window.orientation, in degrees: 0,
  // 90, -90, 180), as a phone's browser gives it: every document has it from its start,
  // and the one shown takes a change in order with the scripts sent (one sent after this
  // reads the new value) and hears one "orientationchange" (its listeners and
  // window.onorientationchange) when the value changed. Before the first call pages read
  // no window.orientation, as in a desktop browser.
  void setOrientation(int degrees);

  // A finger on the document's n-th link (a pointer event at its middle when it shows
  // there; else its own click, as an assistive tap gives) or its n-th form submitted
  // (requestSubmit). False when there is none.
  bool tapLink(std::size_t index);
  bool submitForm(std::size_t index);
  // A finger at `point` of the view: pointer down and up there, which element listeners,
  // inline onclick, links and window.open get as in a browser.
  void tapAtPoint(uikit::Point point);
  // The live document's parts, read in one evaluation.
  DocumentParts documentParts();
  // The same without waiting: `completion` gets it on the main thread, never before the
  // call returns (nothing for a page that gave no answer), so pages read together cost
  // one wait, not one each.
  void readDocumentParts(std::function<void(std::optional<DocumentParts>)> completion);
  // The process id of the web process showing the page, 0 while none is known.
  int webProcessIdentifier();
  // The process id of the engine's network process serving the view's own store of what
  // its pages keep (docs/webkit.md, "What a page stores"), 0 while none is known.
  int networkProcessIdentifier();

  // The page now shown, as the pages' line knows it (docs/webkit.md): a new one with each
  // document, the one before closed as it leaves (its requests still waiting never go
  // out). Its requests name it.
  const std::shared_ptr<net::PagesLinePage>& pagesLinePage() const { return pagesLinePage_; }
  // Whether the view's pages' requests take their turn in the line (the default) or go
  // out at once, whatever other pages hold: the component's own pages' do. The component's
  // own page is also the one whose web process is not held to the bound on processor time
  // (an ad's is ended as a heavy ad once over it; docs/webkit.md).
  void setPagesLinePolicy(net::PagesLinePage::Policy policy);
  bool isProcessorBounded() const { return pagesLinePolicy_ == net::PagesLinePage::Policy::WaitsInLine; }

  // Property holders of the platform's web view.
  bool scalesPageToFit = false;
  bool allowsInlineMediaPlayback = false;
  bool mediaPlaybackRequiresUserAction = true;
  bool mediaPlaybackAllowsAirPlay = true;
  std::uint64_t dataDetectorTypes = 0;
  // Read when a document is shown: a view that is not opaque draws no page background of
  // its own where the page paints none (a transparent snapshot there).
  bool opaque = true;
  struct ScrollView {
    bool bounces = true;
    bool scrollEnabled = true;
    bool scrollsToTop = true;
  } scrollView;

  // Whether the last picture of the page (see drawRect) shows anything but one colour.
  bool hasDrawnContent() const;
  // The last picture of the page the engine gave; never waits for the page. Main thread.
  void drawRect(uikit::GraphicsContext& ctx, uikit::Rect rect) const override;
  // Main thread. Asks the engine for a new picture of the visible page and runs `done` once
  // it is in (or none could be taken: the last one stands), on the main thread; at once for
  // a view that shows no document.
  void updateOwnDrawingThen(std::function<void()> done) override;
  // A script sent after a change of size reads the new size (innerWidth, innerHeight,
  // layout), larger or smaller, as a page's listener does in a browser: the view's scripts
  // and further changes of size wait, in order, until the page has taken it, at most a
  // second. A view only moved waits for nothing.
  void setFrame(uikit::Rect frame) override;

  // What the page wrote to its console and its uncaught errors, newest last (bounded): the
  // text as the page got it (an error as "Name: message"), with source URL and line; for
  // tests and drivers. Each line also goes to the system log.
  const std::deque<std::string>& consoleMessages() const { return console_; }
  // Ends the page's web process as a crash would (tests, and the watchdog's path).
  void terminateWebProcess();

  // Reports of the engine (internal).
  struct EngineEvents;

 private:
  struct HistoryEntry {
    net::URLRequest request;
    std::optional<std::string> html;  // a string load keeps its text
  };
  enum class HistoryMove { Push, Replace, Stay, MoveTo };
  // Whose load it is: the host's of a page of its choosing, whose bounds start afresh; the
  // host's of the page shown again (reload, back, forward); or the page's own navigation,
  // which the host fetches as a request of that page.
  enum class LoadOf { AnotherPage, SamePage, PagesOwn };
  struct PendingLoad;
  class LoadClient;
  struct Snapshot;

  std::shared_ptr<WebView> self() { return std::static_pointer_cast<WebView>(shared_from_this()); }
  void* engineView();
  net::URLRequest withUserAgent(net::URLRequest request) const;
  bool askDelegate(const net::URLRequest& request, NavigationType type);
  void beginLoad(net::URLRequest request, NavigationType type, std::optional<std::string> html, HistoryMove move,
                 LoadOf of, std::size_t moveTo = 0);
  void beginPagesOwnLoad(net::URLRequest request, NavigationType type);
  void dropPacedNavigation();
  void reportStart(std::uint64_t generation);
  void loadFailed(std::uint64_t generation, foundation::Error error);
  void commit(std::uint64_t generation, std::string html, net::URL url);
  void engineLoadEvent(int event, const std::string& uri, int code, const std::string& message);
  int engineNavigation(const std::string& uri, int type, bool newWindow, bool userGesture);
  void engineMessage(int kind, std::string_view level, std::string_view text, std::string_view source, long line);
  void engineProcessEnded(int reason);
  void log(std::string line);
  void endPagesLinePage();
  std::optional<std::string> evaluateAndWait(std::string_view script, double seconds) const;
  static void onSnapshot(void* context, const unsigned char* rgba, int width, int height);

  std::weak_ptr<WebViewDelegate> delegate_;
  void* engineView_ = nullptr;
  std::unique_ptr<PendingLoad> load_;
  std::uint64_t generation_ = 0;
  bool loading_ = false;
  // The load whose start the delegate is still to hear of (0: none): before anything else
  // of that load.
  std::uint64_t startToReport_ = 0;
  // The committed document.
  std::optional<net::URLRequest> request_;
  std::string documentURL_ = "about:blank";
  std::vector<HistoryEntry> history_;
  std::size_t historyIndex_ = 0;
  // Page navigations the delegate allowed, by URL: the type a main-frame one loads with.
  std::deque<std::pair<std::string, NavigationType>> allowed_;
  // The page's own navigations the host began lately (the clock's monotonic seconds), at
  // most kOwnNavigationsAtOnce; one past them waits, the latest only, until the oldest is
  // kOwnNavigationsSeconds old (beginPagesOwnLoad).
  std::deque<double> ownNavigations_;
  std::optional<std::pair<net::URLRequest, NavigationType>> pacedNavigation_;
  std::uint64_t pacedTimer_ = 0;
  std::deque<std::string> console_;
  std::shared_ptr<Snapshot> snapshot_;
  net::PagesLinePage::Policy pagesLinePolicy_ = net::PagesLinePage::Policy::WaitsInLine;
  std::shared_ptr<net::PagesLinePage> pagesLinePage_;
  std::optional<int> orientation_;
};

}  // namespace webkit
