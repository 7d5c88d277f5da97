/*
 * Bridges one mediation waterfall step to an ad network's adapter. connectorOfClassNamed picks a
 * banner, interstitial or native connector by class name, and setUpAdapter builds the adapter from
 * the network config's runtime class. getAdFromAdapterWithType then sends the adapter only the
 * request its format allows. Adapters read request details back through accessors that reach the
 * ad manager's slot; these fall back to null, nullopt, 0, false or empty once the manager or slot
 * is gone. Each adapter callback passes through fromOwnAdapter, which drops reports from any
 * adapter but the current one and replays the rest on the main thread. The format subclasses turn
 * reports into manager answers, slot screen events, notifications and pings, while
 * networkScreenDidBegin/End bracket the network's own screen.
 */
#include "ads/mediation/network_connector.h"

#include <utility>

#include "ads/mediation/ad_manager.h"
#include "ads/mediation/mediation_pings.h"
#include "ads/present/intermission.h"
#include "ads/render/banner_ad_view_delegate.h"
#include "ads/services/logging.h"
#include "ads/services/utilities.h"
#include "ads/slots/slot.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

void postFullScreenNotification(const char* name) { foundation::NotificationCenter::defaultCenter().postNotificationName(name); }

}  // namespace

// True for exactly the three names connectorOfClassNamed accepts, so a name that passes here
// always yields a connector there.
bool QMAMAdNetworkConnector::isConnectorClassName(const std::string& name) {
  return name == QMAMAdNetworkConnectorBanner::kClassName || name == QMAMAdNetworkConnectorInterstitial::kClassName ||
         name == QMAMAdNetworkConnectorNativeAd::kClassName;
}

// Gives null for any other name. The adapter is not made here; the caller must call setUpAdapter
// afterwards, because that needs weak_from_this, which is empty until a shared_ptr owns the
// object.
std::shared_ptr<QMAMAdNetworkConnector> QMAMAdNetworkConnector::connectorOfClassNamed(
    const std::string& name, const std::shared_ptr<QMAMConfig>& config, const std::shared_ptr<QMAMAdNetworkConfig>& network) {
  if (name == QMAMAdNetworkConnectorBanner::kClassName)
    return std::make_shared<QMAMAdNetworkConnectorBanner>(config, network);
  if (name == QMAMAdNetworkConnectorInterstitial::kClassName)
    return std::make_shared<QMAMAdNetworkConnectorInterstitial>(config, network);
  if (name == QMAMAdNetworkConnectorNativeAd::kClassName)
    return std::make_shared<QMAMAdNetworkConnectorNativeAd>(config, network);
  return nullptr;
}

QMAMAdNetworkConnector::QMAMAdNetworkConnector(std::shared_ptr<QMAMConfig> config,
                                               std::shared_ptr<QMAMAdNetworkConfig> network)
    : mediationConfig_(std::move(config)), networkConfig_(std::move(network)) {
  // Without a network config or its credentials, credentials_ stays empty and location sharing
  // stays off.
  if (networkConfig_ && networkConfig_->credentials()) credentials_ = *networkConfig_->credentials();
  if (auto it = credentials_.find("fennik_share_location"); it != credentials_.end()) {
    const auto* text = it->second.asString();
    // Only the text "1" turns sharing on. A non-text value or any other text leaves it off.
    // Erasing the key means adapters reading credentials() never see it.
    isLocationShared_ = text && *text == "1";
    credentials_.erase(it);
  }
}

QMAMAdNetworkConnector::~QMAMAdNetworkConnector() {
  // Detaches the adapter so that it sends nothing more to a connector being destroyed.
  if (adapter_) adapter_->stopBeingDelegate();
}

// Leaves adapter_ null when there is no class, the class lacks the adapter protocol, or the
// instance is not a QMAMAdNetworkAdapter. Every later request then checks adapter_ and sends
// nothing.
void QMAMAdNetworkConnector::setUpAdapter() {
  WV_DCHECK_MAIN_THREAD();
  const auto& cls = networkConfig_ ? networkConfig_->adapterClass() : nullptr;
  // Only a class that adopts the adapter protocol is made: a name from the server never
  // makes an object of any other class.
  if (!cls || !cls->conformsToProtocol(kQMAMAdNetworkAdapterProtocol)) return;
  auto object = cls->createInstance();
  auto adapter = std::dynamic_pointer_cast<QMAMAdNetworkAdapter>(object);
  if (!adapter) return;
  // The same instance is kept twice: as a runtime Id for selector checks (the native connector's
  // respondsToSelector) and as the typed interface for calls.
  adapterObject_ = object;
  adapter_ = adapter;
  adapter_->initWithQMAMAdNetworkConnector(weak_from_this());
}

// Nothing is reported once the manager has been released.
void QMAMAdNetworkConnector::failRequest(long code, const std::string& message) {
  const auto error = QMARequestError::errorWithCodeCustomMessage(code, message);
  if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(*this, error);
}

void QMAMAdNetworkConnector::getAdFromAdapterWithType(const std::shared_ptr<QMAAdType>&) {
  WV_DCHECK_MAIN_THREAD();
  // The base class serves no format; its failure goes nowhere.
  (void)QMARequestError::errorWithCodeCustomMessage(
      QMARequestErrorCodeInternalError, foundation::stringWithFormat("Instantiated connector %@ can't request an ad.", className()));
}

void QMAMAdNetworkConnector::askAdapterToStopBeingDelegate() {
  if (adapter_) adapter_->stopBeingDelegate();
}

// ---- pings

void QMAMAdNetworkConnector::pingMediationURLsDefaultURLDurationsExitCodes(const std::optional<Array>& templates,
                                                                          const std::string& defaultURL,
                                                                          const std::optional<std::string>& durations,
                                                                          const std::optional<std::string>& exitCodes) {
  // Each missing config part becomes nullopt in the ping, and didNetworkRefresh_ marks whether
  // this is a banner refresh.
  QMATrackMediationURLsFromTemplates(templates, defaultURL, networkConfig_ ? networkConfig_->networkID() : std::nullopt,
                                     networkConfig_ ? QMAMTextOf(networkConfig_->allocationID()) : std::nullopt,
                                     mediationConfig_ ? QMAMTextOf(mediationConfig_->qdata()) : std::nullopt,
                                     mediationConfig_ ? mediationConfig_->appKey() : std::nullopt, didNetworkRefresh_,
                                     durations, exitCodes);
}

// Clicks are pinged at most once per ad. clicked_ is cleared only when a new banner view or
// interstitial arrives. So a banner that opens a modal and then leaves the app pings once.
void QMAMAdNetworkConnector::reportClick() {
  if (clicked_) return;
  clicked_ = true;
  pingMediationURLsDefaultURLDurationsExitCodes(
      QMAMJoinedTemplates(mediationConfig_ ? mediationConfig_->clickURLs() : std::nullopt,
                      networkConfig_ ? networkConfig_->clickURLs() : std::nullopt),
      QMAMUtilities::defaultTemplate(kQMAMClickTemplatePath), std::nullopt, std::nullopt);
}

// The slot's adapter timings go out with this impression and are then reset, so the next
// impression carries only later timings. Without a slot or stats, both parameters stay nullopt.
void QMAMAdNetworkConnector::reportImpression() {
  std::optional<std::string> exitCodes, durations;
  if (auto s = slot(); s && s->slotStats()) {
    exitCodes = s->slotStats()->adapterExitCodesParameter();
    durations = s->slotStats()->adapterDurationsParameter();
    s->slotStats()->resetTimingAdapters();
  }
  pingMediationURLsDefaultURLDurationsExitCodes(
      QMAMJoinedTemplates(mediationConfig_ ? mediationConfig_->impressionURLs() : std::nullopt,
                      networkConfig_ ? networkConfig_->impressionURLs() : std::nullopt),
      QMAMUtilities::defaultTemplate(kQMAMImpressionTemplatePath), durations, exitCodes);
}

// ---- what adapters ask

std::shared_ptr<QMASlot> QMAMAdNetworkConnector::slot() const {
  // Every request-derived accessor below goes through here, which is why each of them has an empty
  // fallback.
  auto manager = adManager();
  return manager ? manager->slot() : nullptr;
}

std::shared_ptr<QMALocation> QMAMAdNetworkConnector::userLocation() const {
  auto s = slot();
  return s && s->request() ? s->request()->location() : nullptr;
}

std::optional<std::string> QMAMAdNetworkConnector::requestAgent() const {
  auto s = slot();
  return s && s->request() ? s->request()->requestAgent() : std::nullopt;
}

bool QMAMAdNetworkConnector::isAutoClickProtected() const {
  auto s = slot();
  // False when any link from slot to opener is missing.
  if (!s || !s->adViewDelegate() || !s->adViewDelegate()->opener()) return false;
  return s->adViewDelegate()->opener()->isAutoClickProtected();
}

std::shared_ptr<QMAAdNetworkExtras> QMAMAdNetworkConnector::networkExtrasForClass(const std::string& className) const {
  auto s = slot();
  return s && s->request() ? s->request()->adNetworkExtrasFor(className) : nullptr;
}

// Gives e.g. "adapter: X, version: unknown" when the class lacks +adapterVersion; with no class,
// the name is an empty Value.
std::string QMAMAdNetworkConnector::adapterVersion() const {
  const auto& cls = networkConfig_ ? networkConfig_->adapterClass() : nullptr;
  std::string version = "unknown";
  if (cls && cls->respondsToClassSelector("adapterVersion"))
    version = runtime::msgSendClass<std::string()>(cls, "adapterVersion");
  return foundation::stringWithFormat("adapter: %@, version: %@", cls ? Value(cls->name()) : Value(), version);
}

std::optional<std::string> QMAMAdNetworkConnector::publisherId() const {
  return networkConfig_ ? networkConfig_->publisherID() : std::nullopt;
}

bool QMAMAdNetworkConnector::testMode() const {
  auto s = slot();
  return s && s->request() && s->request()->isATestDevice();
}

// The class method names the extras class, and the extras are looked up on the request by that
// name. Without the class or the selector, it logs publicly and returns null.
std::shared_ptr<QMAAdNetworkExtras> QMAMAdNetworkConnector::networkExtras() const {
  const auto& cls = networkConfig_ ? networkConfig_->adapterClass() : nullptr;
  if (!cls || !cls->respondsToClassSelector("networkExtrasClass")) {
    QMALogger::sharedInstance()->logPublicMessage(
        foundation::stringWithFormat("Adapter class %@ does not respond to %@. Unable to retrieve network extras.",
                                     cls ? Value(cls->name()) : Value(), "networkExtrasClass"));
    return nullptr;
  }
  return networkExtrasForClass(runtime::msgSendClass<std::string()>(cls, "networkExtrasClass"));
}

std::shared_ptr<uikit::ViewController> QMAMAdNetworkConnector::viewControllerForPresentingModalView() const {
  auto s = slot();
  return s ? s->viewControllerForPresentingModalView() : nullptr;
}

std::optional<bool> QMAMAdNetworkConnector::childDirectedTreatment() const {
  auto s = slot();
  return s && s->request() ? s->request()->childDirectedTreatment() : std::nullopt;
}

long QMAMAdNetworkConnector::userGender() const {
  auto s = slot();
  return s && s->request() ? s->request()->gender() : 0;
}

std::optional<foundation::Date> QMAMAdNetworkConnector::userBirthday() const {
  auto s = slot();
  return s && s->request() ? s->request()->birthday() : std::nullopt;
}

// Coordinates go out only when the credentials enabled sharing and the location is precise.
// Otherwise latitude, longitude and accuracy below all return 0.
bool QMAMAdNetworkConnector::userHasLocation() const {
  auto location = userLocation();
  return isLocationShared_ && location && location->isPreciseLocation();
}

double QMAMAdNetworkConnector::userLatitude() const { return userHasLocation() ? userLocation()->latitude() : 0; }
double QMAMAdNetworkConnector::userLongitude() const { return userHasLocation() ? userLocation()->longitude() : 0; }
double QMAMAdNetworkConnector::userLocationAccuracyInMeters() const {
  return userHasLocation() ? userLocation()->accuracy() : 0;
}

// Unlike userHasLocation, an imprecise location still yields its description when sharing is on.
std::optional<std::string> QMAMAdNetworkConnector::userLocationDescription() const {
  auto location = userLocation();
  if (!isLocationShared_ || !location) return std::nullopt;
  return location->locationDescription();
}

std::vector<std::string> QMAMAdNetworkConnector::userKeywords() const {
  auto s = slot();
  return s && s->request() && s->request()->keywords() ? *s->request()->keywords() : std::vector<std::string>{};
}

// ---- the adapter's callbacks

void QMAMAdNetworkConnector::fromOwnAdapter(QMAMAdNetworkAdapter& adapter,
                                            std::function<void(QMAMAdNetworkConnector&)> report) {
  // Compares addresses only: a callback from a replaced or foreign adapter is dropped here, and
  // again inside the closure.
  if (&adapter != adapter_.get()) return;
  std::weak_ptr<QMAMAdNetworkConnector> weak = weak_from_this();
  // Kept only for the pointer comparison in the closure, never dereferenced. The connector itself
  // is held weakly, so a connector destroyed meanwhile simply drops the report.
  const QMAMAdNetworkAdapter* caller = &adapter;
  QMARunOnMainThread([weak, caller, report = std::move(report)] {
    auto connector = weak.lock();
    // The adapter may have been replaced on the way to the main thread.
    if (connector && connector->adapter_.get() == caller) report(*connector);
  });
}

void QMAMAdNetworkConnector::adapterDidReceiveAdView(QMAMAdNetworkAdapter& a, const std::shared_ptr<uikit::View>& view) {
  fromOwnAdapter(a, [view](QMAMAdNetworkConnector& c) { c.didReceiveAdView(view); });
}
void QMAMAdNetworkConnector::adapterDidFailAd(QMAMAdNetworkAdapter& a, const foundation::Error& error) {
  fromOwnAdapter(a, [error](QMAMAdNetworkConnector& c) { c.didFailAd(error); });
}
void QMAMAdNetworkConnector::adapterDidReceiveInterstitial(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) { c.didReceiveInterstitial(); });
}
// The network's interstitial object is ignored; this behaves exactly like the one-argument form.
void QMAMAdNetworkConnector::adapterDidReceiveInterstitial(QMAMAdNetworkAdapter& a, const std::shared_ptr<void>&) {
  adapterDidReceiveInterstitial(a);
}
void QMAMAdNetworkConnector::adapterDidFailInterstitial(QMAMAdNetworkAdapter& a, const foundation::Error& error) {
  fromOwnAdapter(a, [error](QMAMAdNetworkConnector& c) { c.didFailInterstitial(error); });
}
void QMAMAdNetworkConnector::adapterDidGetAdClick(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) { c.didGetAdClick(); });
}
// The view is ignored. Whether this pings is the format's choice; the interstitial connector
// overrides it to do nothing.
void QMAMAdNetworkConnector::adapterClickDidOccurInBanner(QMAMAdNetworkAdapter& a, const std::shared_ptr<uikit::View>&) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) { c.clickDidOccurInBanner(); });
}
void QMAMAdNetworkConnector::adapterWillPresentFullScreenModal(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) {
    // A banner's network presents its modal from the controller the connector offers it,
    // and reports before it presents: what is over that controller now is the host's.
    c.networkScreenDidBegin(QMAIntermission::networkOriginPresentingFrom(c.viewControllerForPresentingModalView()));
    c.willPresentFullScreenModal();
  });
}
void QMAMAdNetworkConnector::adapterWillDismissFullScreenModal(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) { c.willDismissFullScreenModal(); });
}
void QMAMAdNetworkConnector::adapterDidDismissFullScreenModal(QMAMAdNetworkAdapter& a) {
  // The intermission ends before the format's did-dismiss handling runs.
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) {
    c.networkScreenDidEnd();
    c.didDismissFullScreenModal();
  });
}
void QMAMAdNetworkConnector::adapterWillPresentInterstitial(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) {
    // Uses the origin recorded by presentInterstitialFromRootViewController; if that was never
    // called, it is a default NetworkOrigin.
    c.networkScreenDidBegin(c.interstitialOrigin_);
    c.willPresentInterstitial();
  });
}
void QMAMAdNetworkConnector::adapterWillDismissInterstitial(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) { c.willDismissInterstitial(); });
}
void QMAMAdNetworkConnector::adapterDidDismissInterstitial(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) {
    c.networkScreenDidEnd();
    c.didDismissInterstitial();
  });
}
void QMAMAdNetworkConnector::adapterWillLeaveApplication(QMAMAdNetworkAdapter& a) {
  fromOwnAdapter(a, [](QMAMAdNetworkConnector& c) { c.willLeaveApplication(); });
}

void QMAMAdNetworkConnector::networkScreenDidBegin(const QMAIntermission::NetworkOrigin& origin) {
  // One intermission per connector: while one is alive, a further will-present keeps it and starts
  // nothing new.
  if (networkScreen_.lock()) return;
  networkScreen_ = QMAIntermission::networkPresentationDidBegin(origin);
}

void QMAMAdNetworkConnector::presentInterstitialFromRootViewController(const std::shared_ptr<uikit::ViewController>& root) {
  WV_DCHECK_MAIN_THREAD();
  // Captured before the adapter presents, so it reflects what the host had over root at that
  // moment.
  interstitialOrigin_ = QMAIntermission::networkOriginPresentingFrom(root);
  if (adapter_) adapter_->presentInterstitialFromRootViewController(root);
}

void QMAMAdNetworkConnector::networkScreenDidEnd() {
  // Before the host hears the end: it may present something else from there.
  if (auto screen = std::exchange(networkScreen_, {}).lock()) screen->networkPresentationDidEnd();
}

// ---- banner

void QMAMAdNetworkConnectorBanner::getAdFromAdapterWithType(const std::shared_ptr<QMAAdType>& type) {
  WV_DCHECK_MAIN_THREAD();
  // The interstitial check comes first to give its own message; a null type or an invalid size
  // fails next. Without an adapter nothing is sent.
  if (type && type->isInterstitial())
    return failRequest(QMARequestErrorCodeInternalError,
                       foundation::stringWithFormat("Connector %@ doesn't support interstitial", className()));
  if (!type || !QMAAdSizeIsValid(type->adSize()))
    return failRequest(QMARequestErrorCodeInternalError, "Banner adType requested is invalid.");
  if (adapter_) adapter_->getBannerWithSize(type->adSize());
}

void QMAMAdNetworkConnectorBanner::didReceiveAdView(const std::shared_ptr<uikit::View>& view) {
  // didNetworkRefresh_ is false for the first answer and true from the second on. First view:
  // refresh=false, return=true; second view: refresh=true. Failures count as answers too.
  didNetworkRefresh_ = didNetworkReturn_;
  didNetworkReturn_ = true;
  clicked_ = false;
  // Keeps the connector alive while the manager, which may release it in this call, runs, and
  // through reportImpression.
  auto keep = shared_from_this();
  if (auto manager = adManager()) manager->adRequestReturnsFromConnectorWithView(*this, view);
  // Banner impressions are pinged on each view received, after the manager has it.
  reportImpression();
}

void QMAMAdNetworkConnectorBanner::didFailAd(const foundation::Error& error) {
  didNetworkRefresh_ = didNetworkReturn_;
  didNetworkReturn_ = true;
  auto keep = shared_from_this();
  if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(*this, error);
}

void QMAMAdNetworkConnectorBanner::willPresentFullScreenModal() {
  postFullScreenNotification(kAdModalViewControllerWillPresentFullScreen);
  if (auto s = slot()) s->adWillPresentScreen();
  // Opening the network's modal counts as a click.
  reportClick();
}

void QMAMAdNetworkConnectorBanner::willDismissFullScreenModal() {
  if (auto s = slot()) s->adWillDismissScreen();
}

void QMAMAdNetworkConnectorBanner::didDismissFullScreenModal() {
  postFullScreenNotification(kAdModalViewControllerDidDismissFullScreen);
  if (auto s = slot()) s->adDidDismissScreen();
}

void QMAMAdNetworkConnectorBanner::willLeaveApplication() {
  if (auto s = slot()) {
    s->adWillLeaveApplication();
    s->willLeaveAppDueToClick();
  }
  // Leaving the app counts as a click. If the modal already pinged, clicked_ stops a second ping.
  reportClick();
}

// ---- interstitial

void QMAMAdNetworkConnectorInterstitial::getAdFromAdapterWithType(const std::shared_ptr<QMAAdType>& type) {
  WV_DCHECK_MAIN_THREAD();
  // A null or non-interstitial type fails at once.
  if (!type || !type->isInterstitial())
    return failRequest(QMARequestErrorCodeInternalError, "Invalid mediation ad requested from interstitial object.");
  if (adapter_) adapter_->getInterstitial();
}

void QMAMAdNetworkConnectorInterstitial::didReceiveInterstitial() {
  clicked_ = false;
  auto keep = shared_from_this();
  // The manager gets no interstitial object, only the news that this connector has one.
  if (auto manager = adManager()) manager->adRequestReturnsFromConnectorWithInterstitial(*this, nullptr);
}

void QMAMAdNetworkConnectorInterstitial::didFailInterstitial(const foundation::Error& error) {
  auto keep = shared_from_this();
  if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(*this, error);
}

void QMAMAdNetworkConnectorInterstitial::willPresentInterstitial() {
  postFullScreenNotification(kAdModalViewControllerWillPresentFullScreen);
  if (auto s = slot()) s->adWillPresentScreen();
  // Interstitial impressions are pinged at presentation, not when the ad loads.
  reportImpression();
}

void QMAMAdNetworkConnectorInterstitial::willDismissInterstitial() {
  calledWillDismissInterstitial_ = true;
  if (auto s = slot()) s->adWillDismissScreen();
}

void QMAMAdNetworkConnectorInterstitial::didDismissInterstitial() {
  // Makes the slot hear will-dismiss before did-dismiss even when the adapter skipped its
  // will-dismiss callback.
  if (!calledWillDismissInterstitial_) willDismissInterstitial();
  postFullScreenNotification(kAdModalViewControllerDidDismissFullScreen);
  if (auto s = slot()) s->adDidDismissScreen();
}

void QMAMAdNetworkConnectorInterstitial::willLeaveApplication() {
  if (auto s = slot()) {
    s->adWillLeaveApplication();
    s->willLeaveAppDueToClick();
  }
  reportClick();
}

// ---- native

void QMAMAdNetworkConnectorNativeAd::getAdFromAdapterWithType(const std::shared_ptr<QMAAdType>&) {
  WV_DCHECK_MAIN_THREAD();
  // Both the C++ native interface and the "getNativeAd" selector in the instance's class are
  // required.
  auto native = std::dynamic_pointer_cast<QMAMAdNetworkAdapterInternalProtocol>(adapter_);
  // The class's method table says whether it serves native ads; a network that cannot fails
  // at once instead of holding the waterfall until its time-out.
  if (!native || !adapterObject_ || !runtime::respondsToSelector(adapterObject_, kQMAMGetNativeAdSelector)) {
    // The class name comes from the instance's isa; it is an empty Value when there is no adapter
    // object.
    const foundation::Value name = adapterObject_ ? foundation::Value(adapterObject_->isa()->name()) : foundation::Value();
    return failRequest(QMARequestErrorCodeInternalError,
                       foundation::stringWithFormat("%@ adapter doesn't implement protocol for fetching native ad.", name));
  }
  native->getNativeAd();
}

void QMAMAdNetworkConnectorNativeAd::adapterDidReceiveForwardingNativeAppInstallAd(
    QMAMAdNetworkAdapter& adapter, const std::shared_ptr<QMAForwardingNativeAppInstallAd>& ad) {
  // Goes through fromOwnAdapter like every other callback, and is handled directly rather than
  // through a format hook.
  fromOwnAdapter(adapter, [ad](QMAMAdNetworkConnector& c) {
    auto keep = c.shared_from_this();
    if (auto manager = c.adManager())
      manager->adRequestReturnsFromConnectorWithForwardingNativeAppInstallAd(c, ad);
  });
}

// Reached via adapterDidFailAd; native ads fail through the banner-style callback, not the
// interstitial one.
void QMAMAdNetworkConnectorNativeAd::didFailAd(const foundation::Error& error) {
  auto keep = shared_from_this();
  if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(*this, error);
}
