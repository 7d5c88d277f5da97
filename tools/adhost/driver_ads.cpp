/*
 * The ad commands of the driver. They make banners and interstitials, load and present them, tap
 * and swipe them as a finger would, close full-screen screens, run scripts, end web processes and
 * feed processor time by hand. Each command finds its ad by name through host(). The ad's Recorder
 * is set as its delegate, so an answer can check the messages heard since a given count. Tap,
 * close, present and browse decide their answers by hit testing the screen and by comparing
 * topFullScreen() before and after the action, so a covering view or a refusal is named in the
 * answer rather than passing unnoticed.
 */
#include "tools/adhost/driver_impl.h"

#include <map>

#include "ads/model/kvr_request.h"
#include "ads/present/browser_view_controller.h"
#include "ads/present/mraid_resize_overlay_presenter.h"
#include "ads/present/swipeable_store_product_view_controller.h"
#include "ads/render/ad_view_delegate.h"
#include "ads/render/sdk_core_controller.h"
#include "platform/eventkit/event_edit_view_controller.h"
#include "platform/foundation/clock.h"
#include "platform/messageui/compose_view_controller.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/net/url.h"
#include "platform/webkit/engine.h"
#include "platform/storekit/store_product_view_controller.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/window.h"
#include "tools/adhost/native_host.h"
#include "tools/adhost/reward_adapter.h"

namespace adhost {
// The identifiers come from the web view adViewOf finds, so an interstitial has them only while
// one of the presented controllers shows it.
std::string TextDriver::Impl::processes(const Command& c) {
  auto* hosted = host()->ad(c.name);
  if (!hosted || (!hosted->banner && !hosted->interstitial)) return "error: no banner or interstitial named " + c.name;
  const auto adView = adViewOf(*hosted);
  if (!adView || !adView->webView()) return "error: " + c.name + " has no web view";
  return "ok " + c.name + " web " + std::to_string(adView->webView()->webProcessIdentifier()) + " network " +
         std::to_string(adView->webView()->networkProcessIdentifier());
}

namespace {

using uikit::Rect;
using uikit::View;

// Depth-first and pre-order: the root is tested before its subviews, in the order subviews() gives
// them, so the first match in that order wins. A null root gives null.
template <class T>
std::shared_ptr<T> findView(const std::shared_ptr<View>& root, const std::function<bool(T&)>& match) {
  if (!root) return nullptr;
  if (auto t = std::dynamic_pointer_cast<T>(root); t && match(*t)) return t;
  for (const auto& sub : root->subviews())
    if (auto t = findView<T>(sub, match)) return t;
  return nullptr;
}

// The screen point a finger aims at to touch the middle of the view.
uikit::Point middleOnScreen(const View& v) {
  // Passing nullptr converts to the coordinates hitTestScreen takes. For example, bounds of 320 by
  // 50 aim at (160, 25) in the view before conversion.
  const Rect b = v.bounds();
  return v.convertPointToView({b.midX(), b.midY()}, nullptr);
}

// Whether a finger at the middle of `target` touches it (or something in it).
bool reachable(const std::shared_ptr<View>& target, std::shared_ptr<View>* hit = nullptr) {
  // A view in no window cannot be touched. `hit` is set even when the touched view lies outside
  // `target`, so callers can name what covers it.
  if (!target || !target->window()) return false;
  auto touched = uikit::Window::hitTestScreen(middleOnScreen(*target));
  if (hit) *hit = touched;
  return touched && touched->isDescendantOfView(target.get());
}

// The ad view drawn where a finger touched `hit`, within `target`: the nearest one holding
// the touched view, whichever view (a mediated network's, an inner banner's) holds it.
std::shared_ptr<QMAAdView> adViewHolding(const std::shared_ptr<View>& hit, const std::shared_ptr<View>& target) {
  // Walks up from the touched view and checks `target` itself before stopping, so an ad view above
  // `target` is never chosen. Ad views without a web view are passed over.
  for (auto v = hit; v; v = v->superview()) {
    if (auto adView = std::dynamic_pointer_cast<QMAAdView>(v); adView && adView->webView()) return adView;
    if (v == target) break;
  }
  return nullptr;
}

}  // namespace

// Names are unique across every kind of hosted ad; a second ad with the same name is refused
// before anything is made.
std::string TextDriver::Impl::makeBanner(const Command& c) {
  auto h = host();
  if (h->ad(c.name)) return "error: there is already an ad named " + c.name;
  const QMAAdSize size = c.size.value_or(kQMAAdSizeBanner);
  const bool kvr = c.verb == Verb::KVRBanner;
  std::shared_ptr<QMABannerView> banner =
      kvr ? std::static_pointer_cast<QMABannerView>(KVRBannerView::initWithAdSize(size)) : QMABannerView::initWithAdSize(size);
  // A null banner means the size was refused; nothing is hosted then.
  if (!banner) return "error: the banner refused the size " + NSStringFromQMAAdSize(size) + " (see log)";
  HostedAd hosted;
  hosted.name = c.name;
  hosted.kind = kvr ? HostedAd::Kind::KVRBanner : HostedAd::Kind::Banner;
  hosted.recorder = std::make_shared<Recorder>(c.name);
  hosted.banner = banner;
  // Without a unit, the ad's own name serves as its unit ID.
  banner->setAdUnitID(c.unit.value_or(c.name));
  banner->setDelegate(hosted.recorder);
  // With noRoot the banner has no root view controller, so whatever the banner needs one for has
  // none.
  if (!c.noRoot) banner->setRootViewController(h->rootViewController());
  // Only the KVR variant takes the app event, size and custom rendering delegates; all of them are
  // the same Recorder.
  if (auto k = std::dynamic_pointer_cast<KVRBannerView>(banner)) {
    k->setAppEventDelegate(hosted.recorder);
    k->setAdSizeDelegate(hosted.recorder);
    if (!c.validSizes.empty()) {
      std::vector<std::shared_ptr<const QMABoxedValue>> boxed;
      for (const auto& s : c.validSizes) boxed.push_back(NSValueFromQMAAdSize(s));
      k->setValidAdSizes(boxed);
    }
    if (c.manualImpressions) k->setEnableManualImpressions(true);
    if (c.customRendering) k->setCustomRenderedBannerViewDelegate(hosted.recorder);
  }
  // The banner keeps the size it chose for itself; only its origin is set. The qualified frame()
  // call reads the frame as View defines it.
  const uikit::Point origin = c.origin.value_or(h->nextBannerOrigin());
  banner->setFrame({origin, banner->uikit::View::frame().size});
  h->rootViewController()->view()->addSubview(banner);
  // The answer is read from `banner`, which still holds the ad after `hosted` is moved into the
  // host.
  h->add(std::move(hosted));
  return "ok " + c.name + " " + banner->className() + " " + rectText(banner->uikit::View::frame()) +
         " size=" + NSStringFromQMAAdSize(banner->adSize()) + " unit=" + banner->adUnitID().value_or("");
}

// Unlike a banner, an interstitial is not added to any view; only "present" brings it on screen.
std::string TextDriver::Impl::makeInterstitial(const Command& c) {
  auto h = host();
  if (h->ad(c.name)) return "error: there is already an ad named " + c.name;
  const bool kvr = c.verb == Verb::KVRInterstitial;
  const std::string unit = c.unit.value_or(c.name);
  std::shared_ptr<QMAInterstitial> interstitial =
      kvr ? std::static_pointer_cast<QMAInterstitial>(KVRInterstitial::initWithAdUnitID(unit))
          : QMAInterstitial::initWithAdUnitID(unit);
  HostedAd hosted;
  hosted.name = c.name;
  hosted.kind = kvr ? HostedAd::Kind::KVRInterstitial : HostedAd::Kind::Interstitial;
  hosted.recorder = std::make_shared<Recorder>(c.name);
  hosted.interstitial = interstitial;
  interstitial->setDelegate(hosted.recorder);
  if (auto k = std::dynamic_pointer_cast<KVRInterstitial>(interstitial)) {
    k->setAppEventDelegate(hosted.recorder);
    if (c.customRendering) k->setCustomRenderedInterstitialDelegate(hosted.recorder);
  }
  h->add(std::move(hosted));
  return "ok " + c.name + " " + interstitial->className() + " unit=" + unit;
}

// The single reward entry is made on first use, and the shared video ad's delegate is set only
// then. Later calls return the same entry.
HostedAd& TextDriver::Impl::rewardAd() {
  auto h = host();
  if (!h->ad(AdHost::kRewardName)) {
    HostedAd hosted;
    hosted.name = AdHost::kRewardName;
    hosted.kind = HostedAd::Kind::Reward;
    hosted.recorder = std::make_shared<Recorder>(AdHost::kRewardName);
    QMARewardBasedVideoAd::sharedInstance()->setDelegate(hosted.recorder);
    h->add(std::move(hosted));
  }
  return *h->ad(AdHost::kRewardName);
}

std::string TextDriver::Impl::load(const Command& c) {
  auto* hosted = host()->ad(c.name);
  // An ad with a loader (a native one) is checked before the kind test and loads a plain request;
  // parameters are not passed to it.
  if (hosted && hosted->adLoader) {
    hosted->adLoader->loadRequest(QMARequest::request());
    return "ok loading " + c.name;
  }
  // The reward ad has neither a banner nor an interstitial to load through this path.
  if (!hosted || hosted->kind == HostedAd::Kind::Reward) return "error: no banner or interstitial named " + c.name;
  const bool kvr = hosted->kind == HostedAd::Kind::KVRBanner || hosted->kind == HostedAd::Kind::KVRInterstitial;
  std::shared_ptr<QMARequest> request = kvr ? std::static_pointer_cast<QMARequest>(KVRRequest::request()) : QMARequest::request();
  // Parameters are copied key by key into a dictionary and added to the request only when there
  // are any.
  if (!c.parameters.empty()) {
    foundation::Dictionary extra;
    for (const auto& [key, value] : c.parameters) extra[key] = value;
    request->addAdditionalParametersFromDictionary(extra);
  }
  if (hosted->banner) hosted->banner->loadRequest(request);
  if (hosted->interstitial) hosted->interstitial->loadRequest(request);
  return "ok loading " + c.name;
}

std::string TextDriver::Impl::present(const Command& c) {
  auto* hosted = host()->ad(c.name);
  if (!hosted || !hosted->interstitial) return "error: no interstitial named " + c.name;
  auto before = topFullScreen();
  // The count is taken before presenting, so only a failure heard during this presentation counts
  // as a refusal.
  const std::size_t heardBefore = heardCount(*hosted);
  hosted->interstitial->presentFromRootViewController(host()->rootViewController());
  // Refused, and the host told why (another ad's takeover holds the screen, say).
  if (auto refused = failureSince(*hosted, heardBefore, QMAInterstitialDelegate::kInterstitialDidFailToReceiveAdWithError))
    return "error: " + c.name + " was refused: " + refused->detail;
  auto top = topFullScreen();
  // The platform refuses while something else is presented: nothing new reaches the screen.
  if (before && top == before)
    return "error: " + c.name + " was refused: " + before->className() + " is presented already";
  return "ok " + c.name + (top ? " full screen: " + top->className() : std::string(" nothing presented"));
}

std::string TextDriver::Impl::presentReward() {
  auto& hosted = rewardAd();
  const std::size_t heardBefore = heardCount(hosted);
  auto before = topFullScreen();
  QMARewardBasedVideoAd::sharedInstance()->presentFromRootViewController(host()->rootViewController());
  // Reward refusals arrive as the load-failure message, and only those heard after `heardBefore`
  // count.
  if (auto refused = failureSince(hosted, heardBefore, QMARewardBasedVideoAdDelegate::kDidFailToLoadwithError))
    return "error: reward was refused: " + refused->detail;
  auto top = topFullScreen();
  // Only the video's own screen is the reward's: what was up before belongs to another ad.
  if (!top || top == before) return "ok reward nothing presented";
  return "ok reward full screen: " + top->className();
}

std::string TextDriver::Impl::tap(const Command& c) {
  auto h = host();
  auto* hosted = h->ad(c.name);
  if (!hosted) return "error: no ad named " + c.name;
  // Native ads are tapped by asset, and every other kind refuses an asset.
  if (hosted->kind == HostedAd::Kind::Native) {
    if (!c.asset) return "error: tap " + c.name + " needs an asset (headline, image, attribution-icon...)";
    return tapNativeAsset(*hosted, *c.asset);
  }
  if (c.asset) return "error: " + c.name + " is no native ad: tap NAME [LINK]";
  std::shared_ptr<View> target;
  // The target is chosen in this order: the host's own view, the banner's root ad view, the
  // presented interstitial's ad view, then the reward video's view. An interstitial counts only
  // when it is the top screen and holds this ad's slot.
  if (hosted->customView) {
    target = hosted->customView;
  } else if (hosted->banner) {
    target = hosted->banner->rootAdView();
  } else if (hosted->interstitial) {
    auto vc = std::dynamic_pointer_cast<QMAInterstitialViewController>(topFullScreen());
    if (!vc || vc->slot() != std::static_pointer_cast<QMAPresentationSlot>(hosted->interstitial->slot()))
      return "error: " + c.name + " is not on screen";
    target = vc->adView();
  } else if (hosted->kind == HostedAd::Kind::Reward) {
    auto vc = std::dynamic_pointer_cast<RewardVideoViewController>(topFullScreen());
    if (!vc) return "error: no reward video on screen";
    target = vc->videoView;
  }
  // A banner without an ad (none loaded yet, or its ad is over) has nothing a finger could
  // press: said so, rather than that the empty banner is on top of it.
  if (hosted->banner && !hosted->customView) {
    auto adView = std::dynamic_pointer_cast<QMAAdView>(target);
    if (!target || (adView && !showsAd(adView)) || adIsOver(*hosted)) return "error: " + c.name + " shows no ad";
  }
  // With a point given, the tap lands there rather than at the middle of the target.
  if (c.origin) return tapAt(c, *hosted, target);
  std::shared_ptr<View> hit;
  if (!reachable(target, &hit))
    return "error: a finger cannot reach " + c.name + (hit ? " (" + hit->className() + " is on top)" : "");
  // The host's own view has no page or control to receive the touch; the click is recorded on the
  // custom ad directly.
  if (hosted->customView && hosted->customAd) {
    hosted->customAd->recordClick();
    return "ok tapped " + c.name + " (the host's own view: click recorded)";
  }
  // Only when the touched view is itself a control does it receive a touch-up-inside event, and
  // only if it accepts touches now.
  if (auto control = std::dynamic_pointer_cast<uikit::Control>(hit)) {
    if (!control->acceptsTouches()) return "error: " + c.name + " takes no touches now";
    control->sendActionsForControlEvents(uikit::ControlEvents::TouchUpInside);
    return "ok tapped " + c.name;
  }
  auto adView = adViewHolding(hit, target);
  if (!adView) return "ok touched " + c.name;
  // Without a link number, the first link (number 0) is followed.
  const std::size_t link = c.link.value_or(0);
  // A page that does not answer is not asked again to follow its link: one wait at most.
  const PagesRead read = readPages({adView});
  const auto* page = read.find(adView.get());
  // No entry, or an empty one, means the page gave no list of links within the wait.
  if (!page || !*page) return "ok touched " + c.name + " (the page did not answer)";
  const auto& links = (*page)->links;
  // A number past the end of the list, or a link the web view will not tap, is reported as
  // missing; for example, with three links, link 3 answers "no link 3".
  if (link >= links.size() || !adView->webView()->tapLink(link))
    return "ok touched " + c.name + " (no link " + std::to_string(link) + ")";
  return "ok tapped " + c.name + " link " + std::to_string(link) + " " + links[link];
}

std::shared_ptr<QMAInterstitialViewController> TextDriver::Impl::presentedInterstitialController(const HostedAd& hosted) {
  auto root = host()->rootViewController();
  // Walks the whole chain of presented controllers, so an interstitial is found even when another
  // screen, such as one it opened, covers it. The match is made by presentation slot.
  for (auto vc = root ? root->presentedViewController() : nullptr; vc; vc = vc->presentedViewController()) {
    auto shown = std::dynamic_pointer_cast<QMAInterstitialViewController>(vc);
    if (shown && shown->slot() == std::static_pointer_cast<QMAPresentationSlot>(hosted.interstitial->slot()))
      return shown;
  }
  return nullptr;
}

std::shared_ptr<QMAAdView> TextDriver::Impl::adViewOf(const HostedAd& hosted) {
  std::shared_ptr<QMAAdView> adView;
  // An interstitial's presented controller overrides a banner's view; with neither, the result is
  // null.
  if (hosted.banner) adView = std::dynamic_pointer_cast<QMAAdView>(hosted.banner->rootAdView());
  if (hosted.interstitial) {
    if (auto vc = presentedInterstitialController(hosted)) adView = vc->adView();
  }
  return adView;
}

bool TextDriver::Impl::showsAd(const std::shared_ptr<QMAAdView>& adView) {
  if (!adView) return false;
  // A hidden ad view still counts as showing an ad while its web view has a request.
  return !adView->isHidden() || (adView->webView() && adView->webView()->request());
}

bool TextDriver::Impl::adIsOver(const HostedAd& hosted) {
  const auto& all = host()->events();
  // Scans newest first and looks only at this ad's messages: the later of a received ad and an "ad
  // is over" failure decides. Other failures are skipped, and no such message gives false.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!hosted.heard(*it)) continue;
    if (it->selector == QMABannerViewDelegate::kAdViewDidReceiveAd) return false;
    if (it->selector == QMABannerViewDelegate::kAdViewDidFailToReceiveAdWithError &&
        it->detail.find(kAdIsOverMessage) != std::string::npos)
      return true;
  }
  return false;
}

std::string TextDriver::Impl::script(const Command& c) {
  auto* hosted = host()->ad(c.name);
  if (!hosted || (!hosted->banner && !hosted->interstitial)) return "error: no banner or interstitial named " + c.name;
  const auto adView = adViewOf(*hosted);
  if (!showsAd(adView) || (hosted->banner && adIsOver(*hosted))) return "error: " + c.name + " shows no ad";
  // Held while the script runs; it is built with the wait limit, so the evaluation follows that
  // limit.
  PatientReads patient(waitLimit);
  return "ok " + c.name + " js " + adView->stringByEvaluatingJavaScriptFromString(*c.script);
}

std::string TextDriver::Impl::crash(const Command& c) {
  std::shared_ptr<QMAAdView> adView;
  if (c.verb == Verb::CrashSDKCore) {
    // The SDK-core page is reached through the shared controller's active web view, not through
    // any hosted ad.
    adView = QMASDKCoreController::sharedInstance()->activeSDKCoreWebView()->adView();
  } else {
    auto* hosted = host()->ad(c.name);
    if (!hosted || (!hosted->banner && !hosted->interstitial)) return "error: no banner or interstitial named " + c.name;
    adView = adViewOf(*hosted);
  }
  const std::string what = c.verb == Verb::CrashSDKCore ? std::string("the SDK-core page") : c.name;
  // A web view showing about:blank counts as having no page to end.
  if (!adView || !adView->webView() || adView->webView()->documentURL() == "about:blank")
    return "error: " + what + " shows no page";
  adView->webView()->terminateWebProcess();
  return "ok crashed " + what;
}

namespace {

// The readings of the bound on processor time once a test drives them by hand: the clock
// stands still and each process has used what the commands gave it (nothing at first).
// Read on the engine's watch thread.
struct HandReadings {
  // The engine reads these values on its watch thread while commands change them on the main
  // thread, so every access takes the lock.
  dispatch::Mutex mu;
  std::map<int, double> used WV_GUARDED_BY(mu);
  std::map<int, long> reads WV_GUARDED_BY(mu);
  static HandReadings& shared() {
    // Never freed, so it stays valid for any reading the engine takes at any time.
    static auto* readings = new HandReadings();
    return *readings;
  }
  // The clock the engine reads stands still at one fixed value.
  static double now() { return 1000; }
  // Every reading is counted per process. A process never given time reads 0, since operator[]
  // adds it with that value.
  static double cpuSeconds(int pid) {
    auto& h = shared();
    dispatch::MutexLock lock(h.mu);
    ++h.reads[pid];
    return h.used[pid];
  }
  long readsOf(int pid) {
    dispatch::MutexLock lock(mu);
    return reads[pid];
  }
  // Seconds accumulate: giving 0.5 twice makes the process read 1.0.
  void add(int pid, double seconds) {
    dispatch::MutexLock lock(mu);
    used[pid] += seconds;
  }
};

}  // namespace

std::string TextDriver::Impl::processor(const Command& c) {
  auto* hosted = host()->ad(c.name);
  if (!hosted || (!hosted->banner && !hosted->interstitial)) return "error: no banner or interstitial named " + c.name;
  const auto adView = adViewOf(*hosted);
  // Without a web view the identifier is 0, which counts as no page.
  const int pid = adView && adView->webView() ? adView->webView()->webProcessIdentifier() : 0;
  const wv_engine_api* api = webkit::engine::api();
  if (pid <= 0 || !api) return "error: " + c.name + " shows no page";
  auto& hand = HandReadings::shared();
  // The hand readings are installed in the engine only once, on the first processor command,
  // through the comma expression that sets the static flag.
  static const bool installed = (api->processor_readings(&HandReadings::now, &HandReadings::cpuSeconds), true);
  (void)installed;
  // Counted from a reading of the process as it was: the bound takes its first reading of
  // a page as where its time starts.
  const long seen = hand.readsOf(pid);
  // Runs the main run loop until the engine reads this process once more, for at most the wait
  // limit. For example, with `seen` at 2 it waits for a third reading, and the seconds are added
  // after it, so they count from that reading.
  const bool read = dispatch::RunLoop::main().runUntil([&] { return hand.readsOf(pid) > seen; }, waitLimit);
  if (!read) return "error: the bound on processor time did not read " + c.name + "'s process within " + number(waitLimit) + " s";
  hand.add(pid, *c.seconds);
  return "ok " + c.name + " used " + number(*c.seconds) + " s of a processor";
}

std::string TextDriver::Impl::browse(const Command& c) {
  auto* hosted = host()->ad(c.name);
  if (!hosted || (!hosted->banner && !hosted->interstitial)) return "error: no banner or interstitial named " + c.name;
  std::shared_ptr<QMAAdView> adView;
  // As in tap, an interstitial must be the top screen and hold this ad's slot.
  if (hosted->banner) adView = std::dynamic_pointer_cast<QMAAdView>(hosted->banner->rootAdView());
  if (hosted->interstitial) {
    auto vc = std::dynamic_pointer_cast<QMAInterstitialViewController>(topFullScreen());
    if (!vc || vc->slot() != std::static_pointer_cast<QMAPresentationSlot>(hosted->interstitial->slot()))
      return "error: " + c.name + " is not on screen";
    adView = vc->adView();
  }
  // The opener comes from the ad view's delegate; without one there is nothing to open a browser
  // through.
  auto delegate = adView ? std::dynamic_pointer_cast<QMAAdViewDelegate>(adView->delegate()) : nullptr;
  auto opener = delegate ? delegate->opener() : nullptr;
  if (!opener || !showsAd(adView)) return "error: " + c.name + " shows no ad";
  // What the in-app browser opens: an absolute http or https address.
  auto url = net::URL::fromString(*c.url);
  if (!url || !url->isHTTP() || !url->host()) return "error: not a URL: " + *c.url;
  auto before = topFullScreen();
  // The opener is pointed at this ad view and its controller before opening, so the screen is
  // presented from them.
  opener->setViewController(adView->viewController());
  opener->setAdView(adView);
  // Another ad's takeover refuses every opening: the answer names it, as the page hears it.
  const bool taken = opener->screenIsTakenByAnotherAd();
  opener->openBrowserToURLSupportedOrientations(url, 30);
  auto top = topFullScreen();
  // An unchanged top screen means the opening was refused; `taken`, read before opening, picks
  // which reason is named.
  if (top == before)
    return "error: " + c.name + " opened nothing (" +
           (taken ? "another ad's takeover holds the screen" : "the click gate or the orientations refused") + ")";
  return "ok " + c.name + " full screen: " + top->className();
}

std::string TextDriver::Impl::tapAt(const Command& c, HostedAd& hosted, const std::shared_ptr<View>& target) {
  const std::string where = c.name + " at " + pointText(*c.origin);
  // The point is in the target's own coordinates and must lie inside its bounds.
  if (!target || !target->window() || !target->bounds().contains(*c.origin))
    return "error: a finger cannot reach " + where;
  const uikit::Point onScreen = target->convertPointToView(*c.origin, nullptr);
  auto hit = uikit::Window::hitTestScreen(onScreen);
  if (!hit || !hit->isDescendantOfView(target.get()))
    return "error: a finger cannot reach " + where + (hit ? " (" + hit->className() + " is on top)" : "");
  // As in tap, the host's own view records the click directly.
  if (hosted.customView && hosted.customAd) {
    hosted.customAd->recordClick();
    return "ok tapped " + where + " (the host's own view: click recorded)";
  }
  if (auto control = std::dynamic_pointer_cast<uikit::Control>(hit)) {
    if (!control->acceptsTouches()) return "error: " + c.name + " takes no touches now";
    control->sendActionsForControlEvents(uikit::ControlEvents::TouchUpInside);
    return "ok tapped " + where;
  }
  auto adView = adViewHolding(hit, target);
  if (!adView) return "ok touched " + where;
  auto web = adView->webView();
  // The screen point is converted into the web view's coordinates; the page receives the tap
  // there, with no lookup of links.
  web->tapAtPoint(web->convertPointFromView(onScreen, nullptr));
  return "ok tapped " + where;
}

std::string TextDriver::Impl::swipe(const Command& c) {
  std::shared_ptr<QMABannerView> b;
  // An empty string from banner() means the banner was found and set in `b`.
  if (auto e = banner(c, &b); !e.empty()) return e;
  std::shared_ptr<uikit::PanGestureRecognizer> pan;
  // The last enabled pan recognizer in the list is the one driven.
  for (const auto& r : b->gestureRecognizers())
    if (auto p = std::dynamic_pointer_cast<uikit::PanGestureRecognizer>(r); p && p->isEnabled()) pan = p;
  if (!pan) return "error: " + c.name + " takes no swipe now";
  // Interpolates in screen coordinates from the origin to the end point, then converts into the
  // banner's coordinates; from (0,0) to (100,0), f of 0.25 gives (25,0).
  auto at = [&](double f) {
    const uikit::Point p{c.origin->x + (c.to->x - c.origin->x) * f, c.origin->y + (c.to->y - c.origin->y) * f};
    return b->convertPointFromView(p, nullptr);
  };
  uikit::Point last = at(0);
  pan->touchesBegan({{last, last}});
  // The first step of 0.02 is small, like the start of a real drag; the moves stop early once the
  // recognizer cancels.
  for (const double f : {0.02, 0.25, 0.5, 0.75, 1.0}) {
    if (pan->state() == uikit::GestureRecognizerState::Cancelled) break;
    // With the hand clock, each step moves time one frame at sixty frames a second.
    if (foundation::Clock::isManual()) foundation::Clock::advance(1.0 / 60);
    const uikit::Point next = at(f);
    pan->touchesMoved({{next, last}});
    last = next;
  }
  // Read before ending, since ending and reset() change the state.
  const bool refused = pan->state() == uikit::GestureRecognizerState::Cancelled;
  // `on` makes the system cancel the touch rather than the finger lifting.
  if (c.on) pan->touchesCancelled({{last, last}});
  else pan->touchesEnded({{last, last}});
  // Reset so that the next swipe starts from a fresh recognizer.
  pan->reset();
  if (refused) return "ok swiped " + c.name + " (refused: it began outside the swipeable areas)";
  return std::string("ok swiped ") + c.name + (c.on ? " (cancelled by the system)" : "");
}

std::string TextDriver::Impl::close() {
  auto top = topFullScreen();
  // Order of closing: a resized ad's close area when nothing is full screen, then the swipeable
  // store page, then the system screens, then the browser's Done button, and otherwise a close
  // button found in the top screen.
  if (!top) {
    // With nothing full screen, a resized ad's close area is the control on top.
    if (auto resized = resizeOverlay()) return tapCloseButton(resized);
    return "error: nothing is presented";
  }
  if (auto store = std::dynamic_pointer_cast<QMASwipeableStoreProductViewController>(top)) {
    store->userDidFinish();
    return "ok closed " + top->className();
  }
  if (auto done = closeSystemScreen(top)) return *done;
  if (auto browser = std::dynamic_pointer_cast<QMABrowserViewController>(top)) {
    auto done = browser->toolbar() ? browser->toolbar()->itemWithLabel("Done") : nullptr;
    if (!done || !done->tap()) return "error: the browser's Done takes no touches now";
    return "ok closed QMABrowserViewController";
  }
  return tapCloseButton(top);
}

std::string TextDriver::Impl::tapCloseButton(const std::shared_ptr<uikit::ViewController>& top) {
  // Either the ad close label or the reward close label matches; the first match in depth-first
  // order is used.
  auto button = findView<uikit::Button>(top->view(), [](uikit::Button& b) {
    return b.accessibilityLabel() == QMAAdAppViewController::kCloseButtonAccessibilityLabel ||
           b.accessibilityLabel() == kRewardCloseButtonLabel;
  });
  if (!button) return "error: " + top->className() + " shows no close button";
  std::shared_ptr<View> hit;
  // The touch must land on the button itself, not a subview or a cover.
  if (!reachable(button, &hit) || hit != button) return "error: a finger cannot reach the close button";
  if (!button->userTap()) return "error: the close button takes no touches now";
  return "ok closed " + top->className();
}

std::optional<std::string> TextDriver::Impl::closeSystemScreen(const std::shared_ptr<uikit::ViewController>& top) {
  // Each system screen is finished as its user would finish it: the store page done, both compose
  // screens cancelled, and the event editor saved.
  if (auto page = std::dynamic_pointer_cast<storekit::SKStoreProductViewController>(top)) {
    page->done();
  } else if (auto mail = std::dynamic_pointer_cast<messageui::MFMailComposeViewController>(top)) {
    mail->finishWithResult(messageui::MFMailComposeResultCancelled);
  } else if (auto text = std::dynamic_pointer_cast<messageui::MFMessageComposeViewController>(top)) {
    text->finishWithResult(messageui::MessageComposeResultCancelled);
  } else if (auto editor = std::dynamic_pointer_cast<eventkit::EKEventEditViewController>(top)) {
    editor->completeWithAction(eventkit::EKEventEditViewActionSaved);
  } else {
    // Null lets close() go on to its other cases.
    return std::nullopt;
  }
  return "ok closed " + top->className();
}

// Returns an empty string on success; on error `out` is left untouched.
std::string TextDriver::Impl::banner(const Command& c, std::shared_ptr<QMABannerView>* out) {
  auto* hosted = host()->ad(c.name);
  if (!hosted || !hosted->banner) return "error: no banner named " + c.name;
  *out = hosted->banner;
  return "";
}

std::string TextDriver::Impl::bannerLine(const std::string& name, const QMABannerView& b) {
  // Same frame and size format as makeBanner's answer, without the class name and unit.
  return "ok " + name + " " + rectText(b.uikit::View::frame()) + " size=" + NSStringFromQMAAdSize(b.adSize());
}

}  // namespace adhost
