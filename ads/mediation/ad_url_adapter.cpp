/*
 * Serves a banner or an interstitial by making one inner ad of the component's own and having the
 * SDK core controller build its ad URL, with this adapter as the core's delegate.
 * getBannerWithSize or getInterstitial makes the inner ad, prepareRequestParameters stores what
 * the core will ask for, and loadRequest starts the core. The core reads the parameters through
 * requestParameters and answers through loadAdHeaders or one of the failure calls. The inner ad's
 * own delegate messages then go on to the connector. The request ID and the prepared parameters
 * are kept under mutex_, while every other member is touched from the main thread.
 */
#include "ads/mediation/ad_url_adapter.h"

#include <any>

#include "ads/mediation/house_adapter.h"
#include "ads/services/geometry.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/system/device_facts.h"

using foundation::Dictionary;
using foundation::Value;

// A null class from makeAdapterClass ends registration here, so no methods are added and the class
// pair is not registered.
void QMAMAdURLAdapter::registerClass() {
  auto cls = makeAdapterClass<QMAMAdURLAdapter>(kQMAMAdURLAdapterClassName);
  if (!cls) return;
  addChangeAdSizeTo<QMAMAdURLAdapter>(cls);
  cls->addClassMethod<std::string()>("adapterVersion", [] { return adapterVersion(); });
  cls->addClassMethod<std::string()>("networkExtrasClass", [] { return networkExtrasClass(); });
  runtime::objc_registerClassPair(cls);
}

// Clears the inner ads' delegates so that nothing they report later reaches an adapter that is
// being destroyed.
QMAMAdURLAdapter::~QMAMAdURLAdapter() {
  if (banner_) banner_->setDelegate({});
  if (interstitial_) interstitial_->setDelegate({});
}

// Every failure this adapter builds itself (codes 0, 1, 3, 4 and 5) carries its own error domain,
// with the message as the localized description.
foundation::Error QMAMAdURLAdapter::errorWithCodeMessage(long code, const std::string& message) {
  return foundation::Error{kQMAMAdURLAdapterErrorDomain, code, Dictionary{{foundation::kLocalizedDescriptionKey, message}}};
}

// Locked because setRequestID writes the same field under mutex_.
std::string QMAMAdURLAdapter::requestID() const {
  dispatch::MutexLock lock(mutex_);
  return requestID_;
}

// ---- serving

void QMAMAdURLAdapter::getBannerWithSize(QMAAdSize size) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  // An adapter serves one inner ad: a second request fails with code 0. A banner asked for after
  // an interstitial fails through adapterDidFailAd, even though an interstitial exists.
  if (banner_ || interstitial_)
    return reportBannerLoadFailureWithCodeErrorMessage(0, "Adapter already initialized. Please create new instance.");
  banner_ = QMABannerView::initWithAdSize(size);
  // An ad size the banner view refuses fails as an internal request error, not in the adapter's
  // own domain.
  if (!banner_) {
    if (auto c = connector())
      c->adapterDidFailAd(*this, QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInternalError,
                                                                            "Banner adType requested is invalid."));
    return;
  }
  auto c = connector();
  banner_->setRootViewController(c ? c->viewControllerForPresentingModalView() : nullptr);
  banner_->slot()->setReloadable(false);
  // The adapter is the inner banner's delegate, so the banner's load results come back through
  // adViewDidReceiveAd and the other adView methods.
  banner_->setDelegate(std::static_pointer_cast<QMABannerViewDelegate>(keep));
  mediation_adapters::copyAutoClickProtection(c, banner_->slot());
  loadRequest();
}

void QMAMAdURLAdapter::getInterstitial() {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  if (banner_ || interstitial_)
    return reportInterstitialLoadFailureWithCodeErrorMessage(0, "Adapter already initialized. Please create new instance.");
  interstitial_ = QMAInterstitial::initWithAdUnitID(std::nullopt);
  interstitial_->setDelegate(std::static_pointer_cast<QMAInterstitialDelegate>(keep));
  mediation_adapters::copyAutoClickProtection(connector(), interstitial_->slot());
  loadRequest();
}

void QMAMAdURLAdapter::loadRequest() {
  WV_DCHECK_MAIN_THREAD();
  prepareRequestParameters();
  // The core calls back requestParameters, setRequestID, requestedAdType and one of the load or
  // failure methods below.
  QMASDKCoreController::sharedInstance()->buildAdURL(std::static_pointer_cast<QMASDKCoreControllerDelegate>(shared_from_this()));
}

void QMAMAdURLAdapter::prepareRequestParameters() {
  WV_DCHECK_MAIN_THREAD();
  auto c = connector();
  auto request = QMARequestMediationAdditions::requestWithConnectorAdapter(c, this);
  Dictionary requestParam = request->parameters();
  // The format follows whichever inner ad exists, and the interstitial is checked first. For
  // example, a full-width smart banner size adds smart_w "full" and smart_h "auto", while a
  // full-width size that is not smart adds only smart_w.
  if (interstitial_) {
    requestParam["format"] = "interstitial_mb";
  } else if (banner_) {
    requestParam["format"] = "banner";
    requestParam["ad_frame"] = QMADictionaryWithRect(banner_->frame());
    requestParam["ad_bounds"] = QMADictionaryWithRect(banner_->bounds());
    const QMAAdSize size = banner_->adSize();
    if (QMAAdSizeIsFullWidth(size)) {
      requestParam["smart_w"] = "full";
      if (QMAAdSizeIsSmartBanner(size)) requestParam["smart_h"] = "auto";
    }
  }
  const auto device = system_facts::device();
  Dictionary parameters{
      {"request_param", Value(std::move(requestParam))},
      {"lat", device.advertisingTrackingEnabled ? "0" : "1"},
      {"adid", device.advertisingIdentifier.value_or("")},
      {"data", Value(c ? c->credentials() : Dictionary{})},
      {"quillon-ad-url-mediation", "1"},
  };
  // The parameters are stored under the lock because requestParameters reads them under the same
  // mutex.
  dispatch::MutexLock lock(mutex_);
  preparedParameters_ = std::move(parameters);
}

void QMAMAdURLAdapter::stopBeingDelegate() {
  if (banner_) banner_->setDelegate({});
  if (interstitial_) interstitial_->setDelegate({});
  // With this flag cleared, the core's later answers (loadAdURLWithParameters, loadAdHeaders and
  // the JavaScript failures) report nothing.
  shouldRespondToSDKCore_ = false;
}

void QMAMAdURLAdapter::presentInterstitialFromRootViewController(const std::shared_ptr<uikit::ViewController>& root) {
  if (interstitial_) interstitial_->presentFromRootViewController(root);
}

void QMAMAdURLAdapter::changeAdSizeTo(QMAAdSize size) {
  if (banner_) banner_->setAdSize(size);
}

// ---- failures

void QMAMAdURLAdapter::reportAdLoadFailureWithCodeErrorMessage(long code, const std::string& message) {
  // With neither inner ad made, a failure goes nowhere.
  if (banner_) {
    reportBannerLoadFailureWithCodeErrorMessage(code, message);
  } else if (interstitial_) {
    reportInterstitialLoadFailureWithCodeErrorMessage(code, message);
  }
}

void QMAMAdURLAdapter::reportBannerLoadFailureWithCodeErrorMessage(long code, const std::string& message) {
  if (auto c = connector()) c->adapterDidFailAd(*this, errorWithCodeMessage(code, message));
}

void QMAMAdURLAdapter::reportInterstitialLoadFailureWithCodeErrorMessage(long code, const std::string& message) {
  if (auto c = connector()) c->adapterDidFailInterstitial(*this, errorWithCodeMessage(code, message));
}

// ---- the SDK core's side

void QMAMAdURLAdapter::setRequestID(const std::string& requestID) {
  dispatch::MutexLock lock(mutex_);
  requestID_ = requestID;
}

std::optional<Dictionary> QMAMAdURLAdapter::requestParameters() {
  dispatch::MutexLock lock(mutex_);
  // Before prepareRequestParameters has run, only the mediation flag is sent. request_id is always
  // set from the stored ID and overwrites any request_id already present.
  Dictionary parameters = preparedParameters_.value_or(Dictionary{{"quillon-ad-url-mediation", "1"}});
  parameters["request_id"] = requestID_;
  return parameters;
}

long QMAMAdURLAdapter::requestedAdType() {
  WV_DCHECK_MAIN_THREAD();
  // The banner is checked first: 1 for a banner, 2 for an interstitial, 0 when no inner ad exists
  // yet.
  if (banner_) return 1;
  if (interstitial_) return 2;
  return 0;
}

void QMAMAdURLAdapter::loadAdURLWithParameters(const Dictionary&) {
  WV_DCHECK_MAIN_THREAD();
  // This adapter never loads from an ad URL, so being asked to always ends the load with code 1.
  if (shouldRespondToSDKCore_) reportAdLoadFailureWithCodeErrorMessage(1, "Adapter can't load ad URL.");
}

void QMAMAdURLAdapter::loadAdHeaders(const std::shared_ptr<QMAAd>& ad, const std::optional<Dictionary>& headers) {
  WV_DCHECK_MAIN_THREAD();
  // Answers that arrive after stopBeingDelegate, or before any inner ad exists, are dropped
  // without a report.
  if (!shouldRespondToSDKCore_ || (!banner_ && !interstitial_)) return;
  if (!ad) return reportAdLoadFailureWithCodeErrorMessage(3, "Ad received is empty.");
  auto extras = QMAExtras::init();
  // One use: the inner slot takes the ad from these extras once, and a later load of it
  // would ask the network.
  extras->setAdditionalParameters(Dictionary{{"_adHeaders", Value(headers.value_or(Dictionary{}))}, {"_useOnce", true}});
  // The received ad travels to the inner slot inside the extras under "_ad", next to its headers,
  // so the inner ad's load uses this ad.
  extras->setAdditionalObjectForKey(std::any(ad), "_ad");
  auto request = QMARequest::request();
  request->registerAdNetworkExtras(extras);
  // Only one inner ad exists, so the else branch is the interstitial.
  if (banner_) {
    banner_->loadRequest(request);
  } else {
    interstitial_->loadRequest(request);
  }
}

void QMAMAdURLAdapter::invalidJavaScriptRequest() {
  WV_DCHECK_MAIN_THREAD();
  if (shouldRespondToSDKCore_) reportAdLoadFailureWithCodeErrorMessage(4, "Failed to load ad. Check network connection.");
}

void QMAMAdURLAdapter::failedJavaScriptFile() {
  WV_DCHECK_MAIN_THREAD();
  if (shouldRespondToSDKCore_) reportAdLoadFailureWithCodeErrorMessage(5, "Failed to load ad. Check network connection.");
}

// ---- the inner ads' messages: only an interstitial's own click report counts as a click

void QMAMAdURLAdapter::adViewDidReceiveAd(QMABannerView&) {
  // The banner view itself is handed on as the mediated ad's view.
  if (auto c = connector()) c->adapterDidReceiveAdView(*this, banner_);
}
void QMAMAdURLAdapter::adViewDidFailToReceiveAdWithError(QMABannerView&, const QMARequestError& error) {
  if (auto c = connector()) c->adapterDidFailAd(*this, error);
}
void QMAMAdURLAdapter::adViewWillPresentScreen(QMABannerView&) {
  if (auto c = connector()) c->adapterWillPresentFullScreenModal(*this);
}
void QMAMAdURLAdapter::adViewWillDismissScreen(QMABannerView&) {
  if (auto c = connector()) c->adapterWillDismissFullScreenModal(*this);
}
void QMAMAdURLAdapter::adViewDidDismissScreen(QMABannerView&) {
  if (auto c = connector()) c->adapterDidDismissFullScreenModal(*this);
}
void QMAMAdURLAdapter::adViewWillLeaveApplication(QMABannerView&) {
  if (auto c = connector()) c->adapterWillLeaveApplication(*this);
}
void QMAMAdURLAdapter::interstitialDidReceiveAd(QMAInterstitial&) {
  if (auto c = connector()) c->adapterDidReceiveInterstitial(*this);
}
void QMAMAdURLAdapter::interstitialDidFailToReceiveAdWithError(QMAInterstitial&, const QMARequestError& error) {
  if (auto c = connector()) c->adapterDidFailInterstitial(*this, error);
}
void QMAMAdURLAdapter::interstitialWillPresentScreen(QMAInterstitial&) {
  if (auto c = connector()) c->adapterWillPresentInterstitial(*this);
}
void QMAMAdURLAdapter::interstitialWillDismissScreen(QMAInterstitial&) {
  if (auto c = connector()) c->adapterWillDismissInterstitial(*this);
}
void QMAMAdURLAdapter::interstitialDidDismissScreen(QMAInterstitial&) {
  if (auto c = connector()) c->adapterDidDismissInterstitial(*this);
}
void QMAMAdURLAdapter::interstitialWillLeaveApplication(QMAInterstitial&) {
  if (auto c = connector()) c->adapterWillLeaveApplication(*this);
}
void QMAMAdURLAdapter::interstitialDidReceiveAdClick(QMAInterstitial&) {
  // Only the interstitial's click reaches the connector as adapterDidGetAdClick, and the banner
  // forwards no click.
  if (auto c = connector()) c->adapterDidGetAdClick(*this);
}
