/*
 * The connector stands between a mediation delegate and a reward video adapter built from a
 * runtime class. setAdNetworkConfig stores the network entry and pulls the location-sharing flag
 * out of the credentials the adapter sees. setUpAdapterWithUserID builds the adapter once, then
 * set-up, load and present requests are forwarded to it. Every adapter callback goes through
 * onMainThread, where it fires tracking pings and informs the delegate and the host's ad.
 * presentationPending_ is set by present and cleared by a new load; it decides whether an open
 * counts as the impression and whether a failure belongs to the presentation or to the load.
 */
#include "ads/mediation/reward_based_video_connector.h"

#include <utility>

#include "ads/mediation/mediation_pings.h"
#include "ads/present/intermission.h"
#include "ads/services/logging.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"

using foundation::Dictionary;
using foundation::Value;

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, because setUpAdapterWithUserID and onMainThread call shared_from_this.
std::shared_ptr<QMAMRewardBasedVideoAdNetworkConnector> QMAMRewardBasedVideoAdNetworkConnector::init() {
  return std::shared_ptr<QMAMRewardBasedVideoAdNetworkConnector>(new QMAMRewardBasedVideoAdNetworkConnector());
}

QMAMRewardBasedVideoAdNetworkConnector::~QMAMRewardBasedVideoAdNetworkConnector() {
  // Detaches the adapter so it no longer reports to a connector that is going away.
  if (adapter_) adapter_->stopBeingDelegate();
}

void QMAMRewardBasedVideoAdNetworkConnector::setAdNetworkConfig(const std::shared_ptr<QMAMAdNetworkConfig>& config) {
  // Once an entry is held, a config of another adapter class leaves all state untouched. Example:
  // after class A, setting class B is ignored. A null config always passes, clearing the entry,
  // the credentials and location sharing.
  if (adNetworkConfig_ && config && adNetworkConfig_->adapterClass() != config->adapterClass()) return;
  adNetworkConfig_ = config;
  networkData_.clear();
  isLocationShared_ = false;
  if (!config || !config->credentials()) return;
  networkData_ = *config->credentials();
  // The flag is consumed here. Only the exact string "1" enables sharing; any other value, or a
  // non-string, leaves it false. The key is erased, so credentials() never hands it to the
  // adapter.
  if (auto it = networkData_.find("fennik_share_location"); it != networkData_.end()) {
    const auto* text = it->second.asString();
    isLocationShared_ = text && *text == "1";
    networkData_.erase(it);
  }
}

void QMAMRewardBasedVideoAdNetworkConnector::setUpAdapterWithUserID(const std::optional<std::string>& userID) {
  WV_DCHECK_MAIN_THREAD();
  // Holds a strong reference so a delegate reacting to a failure cannot destroy the connector
  // mid-call. It is also what the adapter receives as its weak connector.
  auto keep = shared_from_this();
  // Captures by reference, which is sound because it only runs before this method returns.
  auto fail = [&](long code, const std::string& message) {
    if (auto d = delegate())
      d->connectorDidFailToSetUpRewardBasedVideoAdWithError(*this,
                                                            QMARequestError::errorWithCodeCustomMessage(code, message));
  };
  if (!adNetworkConfig_) return fail(QMARequestErrorCodeInvalidMediationResponse, "No network config to initialize adapter.");
  const auto& cls = adNetworkConfig_->adapterClass();
  if (!cls) return fail(QMARequestErrorCodeNoAdapter, "Adapter class is empty.");
  // The adapter is created only on the first set-up. Later calls reuse it and just resend the user
  // ID.
  if (!adapter_) {
    // Both a class that does not adopt the protocol and an instance that is not the C++ adapter
    // interface end as null, giving the same error.
    auto instance = cls->conformsToProtocol(kQMAMRewardBasedVideoAdNetworkAdapterProtocol) ? cls->createInstance() : nullptr;
    adapter_ = std::dynamic_pointer_cast<QMAMRewardBasedVideoAdNetworkAdapter>(instance);
    if (!adapter_) {
      return fail(QMARequestErrorCodeNoAdapter,
                  foundation::stringWithFormat("Adapter class doesn't conform to protocol %@.",
                                               kQMAMRewardBasedVideoAdNetworkAdapterProtocol));
    }
    // Must come before any other adapter call, as the adapter interface requires.
    adapter_->initWithQMAMAdNetworkConnector(std::static_pointer_cast<QMAMRewardBasedVideoAdNetworkConnectorProtocol>(keep));
  }
  adapter_->setUpWithUserID(userID);
}

void QMAMRewardBasedVideoAdNetworkConnector::requestRewardBasedVideoAd() {
  WV_DCHECK_MAIN_THREAD();
  // A new load abandons any waiting presentation, so a failure reported afterwards is treated as a
  // load failure.
  presentationPending_ = false;
  if (adapter_) adapter_->requestRewardBasedVideoAd();
}

void QMAMRewardBasedVideoAdNetworkConnector::presentRewardBasedVideoAdFromRootViewController(
    const std::shared_ptr<uikit::ViewController>& root) {
  WV_DCHECK_MAIN_THREAD();
  presentationPending_ = true;
  // Origin and pending flag are set before forwarding, because the adapter may open the ad inside
  // this call. On the main thread, onMainThread runs the open handler at once, and that handler
  // reads both values.
  presentationOrigin_ = QMAIntermission::networkOriginPresentingFrom(root);
  if (adapter_) adapter_->presentRewardBasedVideoAdWithRootViewController(root);
}

void QMAMRewardBasedVideoAdNetworkConnector::askAdapterToStopBeingDelegate() {
  if (adapter_) adapter_->stopBeingDelegate();
}

std::optional<std::string> QMAMRewardBasedVideoAdNetworkConnector::qdata() const {
  // Gives no qdata when there is no mediation config.
  return mediationConfig_ ? QMAMTextOf(mediationConfig_->qdata()) : std::nullopt;
}

void QMAMRewardBasedVideoAdNetworkConnector::pingURLsDefaultTemplate(const std::optional<foundation::Array>& urls,
                                                                     const std::optional<std::string>& defaultTemplate) {
  // An absent URL list is passed straight through to the tracking helper.
  QMATrackMediationURLsFromTemplates(urls, defaultTemplate, std::nullopt, std::nullopt, qdata(),
                                     mediationConfig_ ? mediationConfig_->appKey() : std::nullopt, false, std::nullopt,
                                     std::nullopt);
}

void QMAMRewardBasedVideoAdNetworkConnector::pingClickURLs() {
  // Click and impression pings fall back to a default template; video start and reward pings have
  // none.
  pingURLsDefaultTemplate(adNetworkConfig_ ? adNetworkConfig_->clickURLs() : std::nullopt,
                          QMAMUtilities::defaultTemplate(kQMAMClickTemplatePath));
}

void QMAMRewardBasedVideoAdNetworkConnector::pingImpressionURLs() {
  pingURLsDefaultTemplate(adNetworkConfig_ ? adNetworkConfig_->impressionURLs() : std::nullopt,
                          QMAMUtilities::defaultTemplate(kQMAMImpressionTemplatePath));
}

void QMAMRewardBasedVideoAdNetworkConnector::pingVideoStartPlayingURLs() {
  pingURLsDefaultTemplate(adNetworkConfig_ ? adNetworkConfig_->videoStartURLs() : std::nullopt, std::nullopt);
}

void QMAMRewardBasedVideoAdNetworkConnector::pingRewardedUserURLs() {
  pingURLsDefaultTemplate(adNetworkConfig_ ? adNetworkConfig_->rewardedUserURLs() : std::nullopt, std::nullopt);
}

// ---- what adapters ask

std::optional<std::string> QMAMRewardBasedVideoAdNetworkConnector::publisherId() const {
  return adNetworkConfig_ ? adNetworkConfig_->publisherID() : std::nullopt;
}

std::shared_ptr<QMAAdNetworkExtras> QMAMRewardBasedVideoAdNetworkConnector::networkExtras() const {
  const auto cls = adNetworkConfig_ ? adNetworkConfig_->adapterClass() : nullptr;
  // With no entry or class, the log shows an empty value in place of the class name.
  if (!cls || !cls->respondsToClassSelector("networkExtrasClass")) {
    QMALogger::sharedInstance()->logPublicMessage(
        foundation::stringWithFormat("Adapter class %@ does not respond to %@. Unable to retrieve network extras.",
                                     cls ? Value(cls->name()) : Value(), "networkExtrasClass"));
    return nullptr;
  }
  // The class method returns the name of its extras class, which is the key for looking up extras
  // in the request.
  const std::string extrasClass = runtime::msgSendClass<std::string()>(cls, "networkExtrasClass");
  // Gives null extras when there is no request.
  return request_ ? request_->adNetworkExtrasFor(extrasClass) : nullptr;
}

std::optional<bool> QMAMRewardBasedVideoAdNetworkConnector::childDirectedTreatment() const {
  return request_ ? request_->childDirectedTreatment() : std::nullopt;
}

std::optional<foundation::Date> QMAMRewardBasedVideoAdNetworkConnector::userBirthday() const {
  return request_ ? request_->birthday() : std::nullopt;
}

double QMAMRewardBasedVideoAdNetworkConnector::userLatitude() const {
  // Yields 0 unless sharing is enabled and the request has a location, the same gate as
  // userHasLocation; the next two do likewise.
  return userHasLocation() ? userLocation()->latitude() : 0;
}

double QMAMRewardBasedVideoAdNetworkConnector::userLongitude() const {
  return userHasLocation() ? userLocation()->longitude() : 0;
}

double QMAMRewardBasedVideoAdNetworkConnector::userLocationAccuracyInMeters() const {
  return userHasLocation() ? userLocation()->accuracy() : 0;
}

std::optional<std::string> QMAMRewardBasedVideoAdNetworkConnector::userLocationDescription() const {
  auto location = userLocation();
  // Applies the same sharing gate to the description, giving none when it fails.
  if (!isLocationShared_ || !location) return std::nullopt;
  return location->locationDescription();
}

std::vector<std::string> QMAMRewardBasedVideoAdNetworkConnector::userKeywords() const {
  // Gives an empty list when there is no request or it has no keywords.
  return request_ && request_->keywords() ? *request_->keywords() : std::vector<std::string>{};
}

// ---- the adapter's reports, each on the main thread

void QMAMRewardBasedVideoAdNetworkConnector::onMainThread(std::function<void(QMAMRewardBasedVideoAdNetworkConnector&)> report) {
  // A weak capture means a queued report does not keep the connector alive. If the connector is
  // gone when the report runs, the report is dropped.
  std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnector> weak = shared_from_this();
  QMARunOnMainThread([weak, report = std::move(report)] {
    if (auto connector = weak.lock()) report(*connector);
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidSetUpRewardBasedVideoAd(QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    if (auto d = c.delegate()) d->connectorDidSetUpRewardBasedVideoAd(c);
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidFailToSetUpRewardBasedVideoAdWithError(
    QMAMRewardBasedVideoAdNetworkAdapter&, const foundation::Error& error) {
  onMainThread([error](QMAMRewardBasedVideoAdNetworkConnector& c) {
    if (auto d = c.delegate()) d->connectorDidFailToSetUpRewardBasedVideoAdWithError(c, error);
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidGetAdClick(QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    // The click ping fires before the delegate hears of it.
    c.pingClickURLs();
    if (auto d = c.delegate()) d->connectorDidReceiveClick(c);
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidReceiveRewardBasedVideoAd(QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    if (auto d = c.delegate()) d->connectorDidReceiveRewardBasedVideoAd(c);
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidOpenRewardBasedVideoAd(QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    // Starts holding the screen only if not already held, so repeated opens keep the first hold
    // until the close.
    if (!c.networkScreen_.lock()) c.networkScreen_ = QMAIntermission::networkPresentationDidBegin(c.presentationOrigin_);
    // The ad shows: the configuration's impression ping, then the network's.
    if (std::exchange(c.presentationPending_, false)) {
      if (auto d = c.delegate()) d->connectorDidOpenRewardBasedVideoAd(c);
      c.pingImpressionURLs();
    }
    // The host's ad hears every open, pending or not.
    if (auto ad = c.rewardBasedVideoAd()) ad->sendRewardBasedVideoAdDidOpen();
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidStartPlayingRewardBasedVideoAd(
    QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    c.pingVideoStartPlayingURLs();
    if (auto ad = c.rewardBasedVideoAd()) ad->sendRewardBasedVideoAdDidStartPlaying();
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidCloseRewardBasedVideoAd(QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    // The screen is free before the host hears the close: it may present from there.
    if (auto screen = std::exchange(c.networkScreen_, {}).lock()) screen->networkPresentationDidEnd();
    if (auto ad = c.rewardBasedVideoAd()) ad->sendRewardBasedVideoAdDidClose();
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidRewardUserWithReward(QMAMRewardBasedVideoAdNetworkAdapter&,
                                                                            const std::shared_ptr<QMAAdReward>& reward) {
  onMainThread([reward](QMAMRewardBasedVideoAdNetworkConnector& c) {
    // The reward ping fires before the delegate hears of the reward.
    c.pingRewardedUserURLs();
    if (auto d = c.delegate()) d->connectorDidRewardUserWithReward(c, reward);
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterWillLeaveApplication(QMAMRewardBasedVideoAdNetworkAdapter&) {
  onMainThread([](QMAMRewardBasedVideoAdNetworkConnector& c) {
    if (auto ad = c.rewardBasedVideoAd()) ad->sendRewardBasedVideoAdWillLeaveApplication();
  });
}

void QMAMRewardBasedVideoAdNetworkConnector::adapterDidFailToLoadRewardBasedVideoAdwithError(
    QMAMRewardBasedVideoAdNetworkAdapter&, const foundation::Error& error) {
  onMainThread([error](QMAMRewardBasedVideoAdNetworkConnector& c) {
    auto d = c.delegate();
    // Between the request to present and the ad's opening, the one failure an adapter can
    // report is that it could not show it.
    if (std::exchange(c.presentationPending_, false)) {
      if (d) d->connectorDidFailToPresentRewardBasedVideoAdWithError(c, error);
      return;
    }
    if (d) d->connectorDidFailToReceiveRewardBasedVideoAdWithError(c, error);
  });
}
