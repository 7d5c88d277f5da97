/*
 * Shows HTML that a network puts in its credentials as a transparent banner web view, and tells
 * the connector whether the page drew, passed back or ended. getBannerWithSize checks the
 * credentials, builds and loads the web view, then starts a repeating timer. Each tick asks the
 * checker, which waits for the web view's drawing, paints it into a bitmap and calls
 * webViewIsRendered with its verdict. answered_ is set once the connector has heard a result, so
 * later endings say nothing. stopRenderingTimer is the one teardown of timer and checker, and it
 * always runs on the main thread.
 */
#include "ads/mediation/html_adapter.h"

#include <cmath>
#include <limits>

#include "ads/model/ad_size.h"
#include "ads/model/request_error.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/net/ad_network.h"
#include "platform/uikit/graphics_context.h"

using foundation::Dictionary;

namespace {

// Runs `work` on the main thread and returns once it ran.
void onMainThreadAndWait(const std::function<void()>& work) {
  // On the main thread the work runs inline. From any other thread it is sent to the main queue
  // and waited for, so in both cases timer and checker state has changed before the caller goes
  // on.
  if (dispatch::isMainThread()) {
    work();
  } else {
    dispatch::Queue::main()->sync(work);
  }
}

}  // namespace

// ---- the rendered check

double QMAMWebViewRenderedChecker::percentOfImageOfColor(const uikit::Image& image, const uikit::Color& color) {
  // A zero-sized image returns not-a-number. judge's `share < 0.9` is false for it, so such a view
  // counts as not drawn.
  if (image.pixelWidth() == 0 || image.pixelHeight() == 0) return std::numeric_limits<double>::quiet_NaN();
  // The fraction is 0..1 with a tolerance of one step per component. A 10 x 10 image with its top
  // row red and the rest clear gives 90 of 100 pixels of clear, so 0.9.
  return image.shareOfPixelsOfColor(color, kColorTolerance);
}

void QMAMWebViewRenderedChecker::checkIsContentRenderedInWebView() {
  WV_DCHECK_MAIN_THREAD();
  // The check already waiting will give the verdict, so a timer tick that arrives meanwhile would
  // only ask twice.
  if (waitingForDrawing_) return;
  auto webView = this->webView();
  if (!webView || !delegate()) return;
  waitingForDrawing_ = true;
  // The callback captures a raw `this`. The weak copy expires when the checker is destroyed before
  // the drawing comes in, and the callback then returns without touching the checker.
  std::weak_ptr<char> alive = alive_;
  webView->updateDrawingThen([this, alive] {
    if (alive.expired()) return;
    // Cleared before judge runs, so the next tick can check again even when judge returns without
    // a verdict.
    waitingForDrawing_ = false;
    judge();
  });
}

void QMAMWebViewRenderedChecker::judge() {
  // Locked again here because stopRenderingTimer may have emptied the web view or the delegate
  // while the drawing was pending.
  auto webView = this->webView();
  auto delegate = this->delegate();
  if (!webView || !delegate) return;
  const uikit::Size size = webView->frame().size;
  double share = std::numeric_limits<double>::quiet_NaN();
  // A view of less than one pixel either way has nothing to show.
  if (std::isfinite(size.width) && std::isfinite(size.height) && size.width >= 1 && size.height >= 1 &&
      size.width <= 16384 && size.height <= 16384) {
    // The bitmap has one pixel per point, because makeImage(1) uses scale 1. A 320 x 50 banner
    // gives 16000 pixels. The size test above keeps the casts to uint32 finite and in range.
    uikit::GraphicsContext context(static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
    webView->renderInContext(context);
    // A view without a background colour is compared against clear, which is the colour
    // createWebViewWithSize gives the adapter's own view.
    share = percentOfImageOfColor(*context.makeImage(1), webView->backgroundColor().value_or(uikit::Color::clearColor()));
  }
  // Not a number (no pixels) is no drawing.
  delegate->webViewIsRendered(*webView, share < kRenderedBelowShareOfBackground);
}

// ---- the adapter class

void QMAMAdapterHTML::registerClass() {
  // When no class object comes back, nothing is added and nothing is registered.
  auto cls = makeAdapterClass<QMAMAdapterHTML>(kQMAMAdapterHTMLClassName);
  if (!cls) return;
  cls->addClassMethod<std::string()>("adapterVersion", [] { return adapterVersion(); });
  // No "networkExtrasClass": the network takes no extras.
  runtime::objc_registerClassPair(cls);
}

// Detaches the web view and the checker from the adapter and stops the timer, so none of them
// calls into the adapter after it is gone.
QMAMAdapterHTML::~QMAMAdapterHTML() {
  connector_.reset();
  if (webView_) webView_->setDelegate({});
  if (webViewRenderedChecker_) {
    webViewRenderedChecker_->setWebView({});
    webViewRenderedChecker_->setDelegate({});
  }
  if (checkRenderingTimer_) checkRenderingTimer_->invalidate();
}

net::URL QMAMAdapterHTML::baseURL() {
  // Loopback is the fallback when the network base URL does not parse or has no host.
  std::string root = "http://127.0.0.1/";
  if (auto server = net::URL::fromString(net::adNetworkBaseURL()); server && server->host()) {
    root = "http://" + *server->host();
    if (auto port = server->port()) root += ":" + std::to_string(*port);
    root += "/";
  }
  return *net::URL::fromString(root);
}

foundation::Error QMAMAdapterHTML::errorWithCodeText(long code, const std::string& text) {
  // The text goes under the localized-description key, which is where callers and tests read it
  // back.
  return foundation::Error{kQMAErrorDomain, code, Dictionary{{foundation::kLocalizedDescriptionKey, text}}};
}

void QMAMAdapterHTML::failInterstitialRequest() {
  // Both interstitial entry points report the refusal with code 0.
  if (auto c = connector()) c->adapterDidFailInterstitial(*this, errorWithCodeText(0, "Interstitials not supported."));
}

void QMAMAdapterHTML::failBanner(long code, const std::string& text) {
  // Set before reporting, so a bound ending that comes later finds the attempt answered and
  // reports nothing.
  answered_ = true;
  if (auto c = connector()) c->adapterDidFailAd(*this, errorWithCodeText(code, text));
}

void QMAMAdapterHTML::getBannerWithSize(QMAAdSize size) {
  WV_DCHECK_MAIN_THREAD();
  // Keeps the adapter alive until this method returns, even if a connector callback drops every
  // other reference.
  auto keep = shared_from_this();
  // Resets everything left over from an earlier request: the timer, answered_, the web view and
  // the passback URL.
  clearWebView();
  auto c = connector();
  const Dictionary credentials = c ? c->credentials() : Dictionary{};
  // The passback URL is checked before the HTML.
  if (auto it = credentials.find("dravotym_passback_url"); it != credentials.end()) {
    const std::string* text = it->second.asString();
    if (text && text->empty()) return failBanner(2, "Empty passback URL in TYM response.");
    std::optional<net::URL> url = text ? net::URL::fromString(*text) : std::nullopt;
    if (!url) return failBanner(2, "Invalid passback URL in TYM response.");
    passbackUrl_ = std::move(url);
  }
  const std::string* html = foundation::stringForKey(credentials, "dravotym_html");
  // Every credential problem fails with code 2 and returns before any web view or timer exists.
  if (!html || html->empty()) return failBanner(2, "Missing HTML in TYM response.");
  createWebViewWithSize(size);
  webView_->loadHTMLStringBaseURL(*html, baseURL());
  // The first check comes one interval after the load starts. Nothing is reported before that
  // first tick.
  startRenderingTimer();
}

void QMAMAdapterHTML::createWebViewWithSize(QMAAdSize size) {
  WV_DCHECK_MAIN_THREAD();
  auto webView = webkit::WebView::create(uikit::Rect{{0, 0}, CGSizeFromQMAAdSize(size)});
  webView->scalesPageToFit = false;
  webView->setClipsToBounds(true);
  webView->setAutoresizingMask(uikit::ViewAutoresizingFlexibleWidth | uikit::ViewAutoresizingFlexibleHeight);
  // Not opaque and with a clear background, so the pixels the page leaves unpainted read as
  // background in the checker.
  webView->opaque = false;
  webView->setBackgroundColor(uikit::Color::clearColor());
  webView->allowsInlineMediaPlayback = true;
  webView->mediaPlaybackRequiresUserAction = true;
  webView->dataDetectorTypes = 0;
  // shared_from_this requires the adapter to be owned by a shared_ptr by this point.
  webView->setDelegate(std::static_pointer_cast<webkit::WebViewDelegate>(shared_from_this()));
  webView_ = std::move(webView);
}

void QMAMAdapterHTML::stopBeingDelegate() {
  if (webView_) webView_->setDelegate({});
  stopRenderingTimer();
}

void QMAMAdapterHTML::clearWebView() {
  stopBeingDelegate();
  // Reset so that a new request can again be failed by a bound ending.
  answered_ = false;
  webView_.reset();
  passbackUrl_.reset();
}

void QMAMAdapterHTML::startRenderingTimer() {
  onMainThreadAndWait([this] {
    // The checker holds the web view and the adapter only weakly. The timer's block holds the
    // checker strongly, so the checker lives as long as the timer keeps it.
    auto checker = std::make_shared<QMAMWebViewRenderedChecker>(
        webView_, std::static_pointer_cast<QMAMWebViewRenderedCheckerDelegate>(shared_from_this()));
    webViewRenderedChecker_ = checker;
    checkRenderingTimer_ = QMATimer::qma_scheduledTimerWithTimeIntervalRepeatsToleranceBlock(
        kCheckInterval, true, 0, [checker](const std::shared_ptr<QMATimer>&) { checker->checkIsContentRenderedInWebView(); });
  });
}

void QMAMAdapterHTML::stopRenderingTimer() {
  onMainThreadAndWait([this] {
    if (webViewRenderedChecker_) {
      // Emptying the weak references first means a drawing callback still pending finds nothing in
      // judge and gives no verdict.
      webViewRenderedChecker_->setWebView({});
      webViewRenderedChecker_->setDelegate({});
      webViewRenderedChecker_.reset();
    }
    if (checkRenderingTimer_) {
      checkRenderingTimer_->invalidate();
      checkRenderingTimer_.reset();
    }
  });
}

void QMAMAdapterHTML::webViewIsRendered(webkit::WebView& webView, bool rendered) {
  WV_DCHECK_MAIN_THREAD();
  // Verdicts about any other web view, such as the one from an earlier request, are ignored.
  if (&webView != webView_.get()) return;
  auto keep = shared_from_this();
  // Every verdict counts, positive or negative. A page that is drawn at the first tick stops with
  // a count of 1. A blank page stops checking at the 101st negative verdict, which is about 20 s
  // at 0.2 s per check.
  ++checkRenderingCount_;
  if (rendered) {
    // The timer is stopped before delivery, so no later check can deliver the same view a second
    // time.
    stopRenderingTimer();
    answered_ = true;
    if (auto c = connector()) c->adapterDidReceiveAdView(*this, webView_);
    return;
  }
  // A page that never draws is left to the waterfall's own time-out.
  if (checkRenderingCount_ >= kMaximumChecks) stopRenderingTimer();
}

// ---- navigation and the passback

std::string QMAMAdapterHTML::stripTrailingSlashFromPath(const std::string& path) {
  // Only one trailing slash is removed, so "/a//" becomes "/a/" and stays different from "/a".
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

bool QMAMAdapterHTML::isPathEquivalentToPath(const std::string& path, const std::string& otherPath) {
  return stripTrailingSlashFromPath(path) == stripTrailingSlashFromPath(otherPath);
}

bool QMAMAdapterHTML::isPassbackRequest(const net::URLRequest& request) const {
  const net::URL& url = request.url;
  if (url.scheme() == std::optional<std::string>("passback")) return true;
  if (!passbackUrl_) return false;
  if (passbackUrl_->host() != url.host()) return false;
  return isPathEquivalentToPath(passbackUrl_->path(), url.path());
}

bool QMAMAdapterHTML::webViewShouldStartLoadWithRequestNavigationType(webkit::WebView& webView,
                                                                      const net::URLRequest& request,
                                                                      webkit::NavigationType) {
  WV_DCHECK_MAIN_THREAD();
  // Navigation in any web view other than the current one is refused.
  if (&webView != webView_.get()) return false;
  if (request.url.absoluteString().empty()) return false;
  // Any navigation that is not a passback loads normally.
  if (!isPassbackRequest(request)) return true;
  auto keep = shared_from_this();
  stopRenderingTimer();
  // Code 1 means no fill. Returning false keeps the passback URL from ever loading.
  failBanner(1, "Ad network returned no ad.");
  return false;
}

// ---- a page ended over one of its bounds

void QMAMAdapterHTML::webViewDidFailLoadWithError(webkit::WebView& webView, const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  // Only load errors that map to a process ending are considered. All others are ignored here.
  if (auto why = webkit::processEndOf(error)) pageEnded(webView, *why);
}

void QMAMAdapterHTML::webViewWebContentProcessDidTerminate(webkit::WebView& webView, webkit::ProcessEnd why) {
  WV_DCHECK_MAIN_THREAD();
  pageEnded(webView, why);
}

void QMAMAdapterHTML::pageEnded(webkit::WebView& webView, webkit::ProcessEnd why) {
  // Skipped for any other web view, for an attempt the connector has already heard about, and for
  // endings that are not over a bound, such as a crash or an unresponsive page. Those are left to
  // the checks.
  if (&webView != webView_.get() || answered_ || !webkit::isBoundEnding(why)) return;
  auto keep = shared_from_this();
  stopRenderingTimer();
  // For example, "The ad's page ended: it went over its memory bound."
  failBanner(QMARequestErrorCodeInternalError, std::string("The ad's page ended: ") + webkit::processEndReason(why) + ".");
}
