/*
 * The host application: at launch its delegate builds a window with a scrolling root controller,
 * and at termination it tears everything down. It keeps ads by name with their insertion order and
 * puts every delegate message into one event log. Recorders reach that log through
 * AdHost::shared() and tag each Event with their own address, and removed ads keep their recorders
 * so that later messages stay theirs. A custom-rendered ad is drawn as a label showing visibleText
 * of its HTML. Component log lines go into a mutex-guarded buffer of at most 500 lines, which
 * takeLogLines drains.
 */
#include "tools/adhost/host.h"

#include "platform/sync/annotated_mutex.h"
#include "platform/uikit/scroll_view.h"

#include <algorithm>

#include "ads/mediation/test_adapters.h"
#include "ads/render/ad_view.h"
#include "ads/slots/slot.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/uikit/color.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/screen.h"
#include "platform/webkit/web_view.h"
#include "platform/uikit/scroll_view.h"
#include "tools/adhost/reward_adapter.h"

namespace adhost {
namespace {

// Weak, so the application owns the host; shared() returns null once it is gone.
std::weak_ptr<AdHost>& sharedHost() {
  static std::weak_ptr<AdHost> host;
  return host;
}

// The component's log lines, kept for "log" (bounded: the oldest go first).
struct LogLines {
  dispatch::Mutex mu;
  std::deque<std::string> lines WV_GUARDED_BY(mu);
};
LogLines& logLines() {
  // Allocated once and never destroyed, so no static destructor ever runs on what the log sink
  // writes to.
  static LogLines* lines = new LogLines;
  return *lines;
}
constexpr std::size_t kMaximumLogLines = 500;

// The root controller: a plain white screen that holds the banners.
class RootViewController : public uikit::ViewController {
 public:
  std::string className() const override { return "AdHostRootViewController"; }
  // The host's page scrolls, as a feed with banners in it does.
  void loadView() override { setView(std::make_shared<uikit::ScrollView>(uikit::Screen::mainScreen().bounds())); }
  void viewDidLoad() override { view()->setBackgroundColor(uikit::Color::whiteColor()); }
};

// The size's name with its width and height, as "NAME (320x50)" for a 320 by 50 size.
std::string sizeText(QMAAdSize size) {
  return foundation::stringWithFormat("%@ (%gx%g)", NSStringFromQMAAdSize(size), size.size.width, size.size.height);
}

}  // namespace

// "NAME SELECTOR", with " DETAIL" appended only when there is a detail.
std::string Event::line() const { return detail.empty() ? ad + " " + selector : ad + " " + selector + " " + detail; }

// Both name and source must match. An event recorded with a null source matches an ad of the name
// that lacks one of its two recorders, because the two null pointers compare equal.
bool HostedAd::heard(const Event& event) const {
  if (event.ad != name) return false;
  return event.source == static_cast<const void*>(recorder.get()) ||
         event.source == static_cast<const void*>(nativeRecorder.get());
}

std::string HostedAd::kindName() const {
  switch (kind) {
    case Kind::Banner: return "banner";
    case Kind::KVRBanner: return "kvr-banner";
    case Kind::Interstitial: return "interstitial";
    case Kind::KVRInterstitial: return "kvr-interstitial";
    case Kind::Reward: return "reward";
    case Kind::Native: return "native";
  }
  // Reached only for a value outside the enumerators.
  return "ad";
}

std::string describeError(const foundation::Error& error) {
  return foundation::stringWithFormat("code=%ld %@", error.code, error.localizedDescription());
}

// Makes one pass and stops once 60 bytes are out. Tags are dropped, runs of white space fold to a
// single space with none leading, and control characters and double quotes are removed, so the
// text fits inside html="...". "<p>Hi <b>there</b></p>" gives "Hi there".
std::string visibleText(const std::string& html) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < html.size() && out.size() < 60;) {
    if (html[i] == '<') {
      // A script or style element shows nothing of what it holds.
      for (const char* skipped : {"script", "style"}) {
        const std::size_t length = std::char_traits<char>::length(skipped);
        if (html.compare(i + 1, length, skipped) == 0) {
          const std::size_t close = html.find(std::string("</") + skipped, i + 1 + length);
          // Jumps to the "</script" or "</style" tag, whose '>' the search below then consumes;
          // with no closing tag the rest of the document is skipped.
          i = close == std::string::npos ? html.size() : close;
          break;
        }
      }
      const std::size_t end = html.find('>', i);
      i = end == std::string::npos ? html.size() : end + 1;
      space = true;
      continue;
    }
    const char c = html[i++];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    // Bytes above 0x7F pass through, so UTF-8 stays, but the 60 cap counts bytes.
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') continue;
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// ---- the application

void AdHost::registerClasses() {
  // The application builds the delegate through this factory, which also publishes it as the
  // shared host.
  uikit::registerApplicationDelegateClass(kDelegateClassName, [] {
    auto host = std::make_shared<AdHost>();
    sharedHost() = host;
    return host;
  });
  registerRewardAdapterClass();
  // Adapters of one behaviour each (fill, no fill, silence, two answers) and native custom
  // events (fill, fail, silence), for scenarios that try mediation waterfalls.
  mediation_test::registerTestAdapters();
}

std::shared_ptr<AdHost> AdHost::shared() { return sharedHost().lock(); }

void AdHost::applicationDidFinishLaunching(const std::shared_ptr<uikit::Application>&) {
  WV_DCHECK_MAIN_THREAD();
  // Appends under the lock and drops the oldest lines once there are more than kMaximumLogLines.
  foundation::setLogSink([](const std::string& line) {
    auto& l = logLines();
    dispatch::MutexLock lock(l.mu);
    l.lines.push_back(line);
    while (l.lines.size() > kMaximumLogLines) l.lines.pop_front();
  });
  // A page's process that ends (the watchdog ends one that stops answering) tells no
  // delegate of the host's: the component loads the ad again. The host hears of it here.
  pageProcessEnds_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
      webkit::kWebViewWebContentProcessDidTerminateNotification, nullptr, nullptr,
      [weak = weak_from_this()](const foundation::Notification& notification) {
        // A weak capture, so the observer keeps no host alive; once the host is gone,
        // notifications are ignored.
        if (auto host = weak.lock()) host->pageProcessEnded(notification);
      });
  window_ = std::make_shared<uikit::Window>(uikit::Screen::mainScreen().bounds());
  root_ = std::make_shared<RootViewController>();
  window_->setRootViewController(root_);
  window_->makeKeyAndVisible();
}

void AdHost::applicationWillTerminate(const std::shared_ptr<uikit::Application>&) {
  WV_DCHECK_MAIN_THREAD();
  // The observer goes first, so no pageProcessEnded runs while ads are being torn down.
  foundation::NotificationCenter::defaultCenter().removeObserver(pageProcessEnds_);
  pageProcessEnds_.reset();
  // A presented full-screen ad is dismissed, without animation, before the ads go.
  if (root_ && root_->presentedViewController()) root_->dismissViewControllerAnimated(false, nullptr);
  // Iterates a copy, because remove erases from order_.
  for (const auto& name : std::vector<std::string>(order_)) remove(name);
  // Cleared after remove has filled it, which lets the kept recorders go.
  removed_.clear();
  QMARewardBasedVideoAd::sharedInstance()->setDelegate({});
  if (window_) window_->setHidden(true);
  window_.reset();
  root_.reset();
}

std::vector<std::string> AdHost::takeLogLines() {
  auto& l = logLines();
  dispatch::MutexLock lock(l.mu);
  // Copying and clearing under one lock returns each line exactly once.
  std::vector<std::string> out(l.lines.begin(), l.lines.end());
  l.lines.clear();
  return out;
}

HostedAd* AdHost::ad(const std::string& name) {
  auto it = ads_.find(name);
  // A pointer into the map, valid until that entry is erased.
  return it == ads_.end() ? nullptr : &it->second;
}

const HostedAd* AdHost::adOrLastRemoved(const std::string& name) const {
  if (auto it = ads_.find(name); it != ads_.end()) return &it->second;
  // Searched from the back, so the most recently removed ad of the name wins.
  auto gone = std::find_if(removed_.rbegin(), removed_.rend(), [&](const HostedAd& a) { return a.name == name; });
  return gone == removed_.rend() ? nullptr : &*gone;
}

bool AdHost::add(HostedAd hosted) {
  // A taken name is refused, and order_ is left unchanged.
  if (ads_.count(hosted.name)) return false;
  order_.push_back(hosted.name);
  ads_.emplace(hosted.name, std::move(hosted));
  return true;
}

void AdHost::remove(const std::string& name) {
  auto it = ads_.find(name);
  if (it == ads_.end()) return;
  if (it->second.banner) it->second.banner->removeFromSuperview();
  if (it->second.customView) it->second.customView->removeFromSuperview();
  if (it->second.nativeView) it->second.nativeView->removeFromSuperview();
  // Keeps only the name, kind and recorders; the views and ad objects are released, and waited
  // starts at 0.
  HostedAd gone;
  gone.name = name;
  gone.kind = it->second.kind;
  gone.recorder = it->second.recorder;
  gone.nativeRecorder = it->second.nativeRecorder;
  removed_.push_back(std::move(gone));
  ads_.erase(it);
  std::erase(order_, name);
}

uikit::Point AdHost::nextBannerOrigin() const {
  // Starts below a 20-point status bar when one shows: a 50-high banner placed at y=20 makes the
  // next origin y=70.
  double y = uikit::Application::sharedApplication()->isStatusBarHidden() ? 0 : 20;
  for (const auto& name : order_) {
    const auto& hosted = ads_.at(name);
    if (hosted.nativeView && hosted.nativeView->superview()) y = std::max(y, hosted.nativeView->frame().maxY());
    if (!hosted.banner || !hosted.banner->superview()) continue;
    // The frame is called through View explicitly.
    y = std::max(y, hosted.banner->uikit::View::frame().maxY());
  }
  return {0, y};
}

void AdHost::pageProcessEnded(const foundation::Notification& notification) {
  WV_DCHECK_MAIN_THREAD();
  const auto reason = notification.userInfo.find(webkit::kWebViewProcessEndReasonKey);
  // A notification without a reason gives the event an empty detail.
  const std::string* why = reason == notification.userInfo.end() ? nullptr : reason->second.asString();
  for (const auto& name : order_) {
    const auto& hosted = ads_.at(name);
    std::shared_ptr<QMASlot> slot;
    // Only banners and interstitials have a slot, so native and reward ads are never matched.
    if (hosted.banner) slot = hosted.banner->slot();
    else if (hosted.interstitial) slot = hosted.interstitial->slot();
    auto adView = slot ? slot->adView() : nullptr;
    // Compared by address; only the first ad whose page it was gets the event.
    if (adView && adView->webView() && static_cast<const void*>(adView->webView().get()) == notification.object.get()) {
      record(name, kPageProcessEnded, why ? *why : std::string(), hosted.recorder.get());
      return;
    }
  }
}

void AdHost::record(const std::string& ad, std::string selector, std::string detail, const void* source) {
  // Events are appended in arrival order, and the log is never trimmed.
  events_.push_back(Event{ad, std::move(selector), std::move(detail), source});
}

// ---- the recorder

const std::set<std::string>& Recorder::messages() {
  static const std::set<std::string> all = {
      kAdViewDidReceiveAd, kAdViewDidFailToReceiveAdWithError, kAdViewWillPresentScreen, kAdViewWillDismissScreen,
      kAdViewDidDismissScreen, kAdViewWillLeaveApplication, kInterstitialDidReceiveAd,
      kInterstitialDidFailToReceiveAdWithError, kInterstitialWillPresentScreen, kInterstitialWillDismissScreen,
      kInterstitialDidDismissScreen, kInterstitialWillLeaveApplication, kInterstitialDidReceiveAdClick,
      kAdViewDidReceiveAppEventWithInfo, kInterstitialDidReceiveAppEventWithInfo, "adView:willChangeAdSizeTo:",
      kBannerViewDidReceiveCustomRenderedAd, kInterstitialDidReceiveCustomRenderedAd, kDidRewardUserWithReward,
      kDidReceiveAd, kDidOpen, kDidStartPlaying, kDidClose, kWillLeaveApplication, kDidFailToLoadwithError};
  return all;
}

bool Recorder::respondsToSelector(std::string_view selector) const {
  // With no set, it responds to every selector; with one, only to exact entries.
  return !implemented_ || implemented_->count(std::string(selector)) > 0;
}

void Recorder::record(std::string selector, std::string detail) {
  // With no host running, the message is dropped; `this` as the source ties the event to this
  // recorder.
  if (auto host = AdHost::shared()) host->record(name_, std::move(selector), std::move(detail), this);
}

void Recorder::adViewDidReceiveAd(QMABannerView&) { record(kAdViewDidReceiveAd); }
void Recorder::adViewDidFailToReceiveAdWithError(QMABannerView&, const QMARequestError& error) {
  record(kAdViewDidFailToReceiveAdWithError, describeError(error));
}
void Recorder::adViewWillPresentScreen(QMABannerView&) { record(kAdViewWillPresentScreen); }
void Recorder::adViewWillDismissScreen(QMABannerView&) { record(kAdViewWillDismissScreen); }
void Recorder::adViewDidDismissScreen(QMABannerView&) { record(kAdViewDidDismissScreen); }
void Recorder::adViewWillLeaveApplication(QMABannerView&) { record(kAdViewWillLeaveApplication); }

void Recorder::interstitialDidReceiveAd(QMAInterstitial&) { record(kInterstitialDidReceiveAd); }
void Recorder::interstitialDidFailToReceiveAdWithError(QMAInterstitial&, const QMARequestError& error) {
  record(kInterstitialDidFailToReceiveAdWithError, describeError(error));
}
void Recorder::interstitialWillPresentScreen(QMAInterstitial&) { record(kInterstitialWillPresentScreen); }
void Recorder::interstitialWillDismissScreen(QMAInterstitial&) { record(kInterstitialWillDismissScreen); }
void Recorder::interstitialDidDismissScreen(QMAInterstitial&) { record(kInterstitialDidDismissScreen); }
void Recorder::interstitialWillLeaveApplication(QMAInterstitial&) { record(kInterstitialWillLeaveApplication); }
void Recorder::interstitialDidReceiveAdClick(QMAInterstitial&) { record(kInterstitialDidReceiveAdClick); }

void Recorder::adViewDidReceiveAppEventWithInfo(KVRBannerView&, const std::string& name,
                                                const std::optional<std::string>& info) {
  // Detail looks like "name=N info=I", and " info=" appears only when info is present.
  record(kAdViewDidReceiveAppEventWithInfo, "name=" + name + (info ? " info=" + *info : ""));
}
void Recorder::interstitialDidReceiveAppEventWithInfo(KVRInterstitial&, const std::string& name,
                                                      const std::optional<std::string>& info) {
  record(kInterstitialDidReceiveAppEventWithInfo, "name=" + name + (info ? " info=" + *info : ""));
}
void Recorder::adViewWillChangeAdSizeTo(KVRBannerView&, QMAAdSize size) {
  record("adView:willChangeAdSizeTo:", sizeText(size));
}

void Recorder::renderCustomAd(const std::shared_ptr<KVRCustomRenderedAd>& ad, const std::shared_ptr<uikit::View>& in) {
  auto host = AdHost::shared();
  auto* hosted = host ? host->ad(name_) : nullptr;
  // With no ad of this name or no view to draw in, nothing is drawn and no rendering is reported.
  if (!hosted || !in) return;
  // Any earlier label is removed, so repeated deliveries do not stack up.
  if (hosted->customView) hosted->customView->removeFromSuperview();
  auto label = std::make_shared<uikit::Label>(in->bounds());
  label->setText(visibleText(ad->adHTML().value_or("")));
  label->setBackgroundColor(uikit::Color::whiteColor());
  label->setAutoresizingMask(uikit::ViewAutoresizingFlexibleWidth | uikit::ViewAutoresizingFlexibleHeight);
  in->addSubview(label);
  hosted->customAd = ad;
  hosted->customView = label;
  // The finished rendering is reported before the impression is recorded.
  ad->finishedRenderingAdView(label);
  ad->recordImpression();
}

void Recorder::bannerViewDidReceiveCustomRenderedAd(KVRBannerView& banner, const std::shared_ptr<KVRCustomRenderedAd>& ad) {
  // visibleText strips double quotes, so these quotes mark the text's ends.
  record(kBannerViewDidReceiveCustomRenderedAd, "html=\"" + visibleText(ad->adHTML().value_or("")) + "\"");
  renderCustomAd(ad, banner.shared_from_this());
}

void Recorder::interstitialDidReceiveCustomRenderedAd(KVRInterstitial&, const std::shared_ptr<KVRCustomRenderedAd>& ad) {
  record(kInterstitialDidReceiveCustomRenderedAd, "html=\"" + visibleText(ad->adHTML().value_or("")) + "\"");
  auto host = AdHost::shared();
  // An interstitial's custom ad is drawn over the root controller's view.
  if (host) renderCustomAd(ad, host->rootViewController()->view());
}

void Recorder::rewardBasedVideoAdDidRewardUserWithReward(QMARewardBasedVideoAd&, const std::shared_ptr<QMAAdReward>& reward) {
  // "type=T amount=A" for a reward, or "reward=none" when it is null.
  record(kDidRewardUserWithReward,
         reward ? "type=" + reward->type() + " amount=" + reward->amount().stringValue() : std::string("reward=none"));
}
void Recorder::rewardBasedVideoAdDidReceiveAd(QMARewardBasedVideoAd&) { record(kDidReceiveAd); }
void Recorder::rewardBasedVideoAdDidOpen(QMARewardBasedVideoAd&) { record(kDidOpen); }
void Recorder::rewardBasedVideoAdDidStartPlaying(QMARewardBasedVideoAd&) { record(kDidStartPlaying); }
void Recorder::rewardBasedVideoAdDidClose(QMARewardBasedVideoAd&) { record(kDidClose); }
void Recorder::rewardBasedVideoAdWillLeaveApplication(QMARewardBasedVideoAd&) { record(kWillLeaveApplication); }
void Recorder::rewardBasedVideoAdDidFailToLoadwithError(QMARewardBasedVideoAd&, const foundation::Error& error) {
  record(kDidFailToLoadwithError, describeError(error));
}

}  // namespace adhost
