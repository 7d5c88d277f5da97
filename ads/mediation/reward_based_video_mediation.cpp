#include "ads/mediation/reward_based_video_mediation.h"

#include <cmath>
#include <utility>

#include "ads/mediation/mediation_pings.h"
#include "ads/model/string_values.h"
#include "ads/services/absolute_time.h"
#include "ads/services/utilities.h"
#include "ads/slots/reward_based_video_ad.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"

using foundation::Dictionary;
using foundation::Value;

std::shared_ptr<QMARewardBasedVideoAdMediationAdditions> QMARewardBasedVideoAdMediationAdditions::initWithRewardBasedVideoAd(
    std::weak_ptr<QMARewardBasedVideoAdMediationHost> rewardBasedVideoAd) {
  return std::shared_ptr<QMARewardBasedVideoAdMediationAdditions>(
      new QMARewardBasedVideoAdMediationAdditions(std::move(rewardBasedVideoAd)));
}

void QMARewardBasedVideoAdMediationAdditions::install() {
  QMARewardBasedVideoAd::setMediationFactory(
      [](std::weak_ptr<QMARewardBasedVideoAdMediationHost> ad) -> std::shared_ptr<QMARewardBasedVideoAdMediating> {
        return initWithRewardBasedVideoAd(std::move(ad));
      });
}

// ---- reading the response

std::optional<Dictionary> QMARewardBasedVideoAdMediationAdditions::parseJSONResponseFromAdError(
    const std::shared_ptr<QMAAd>& ad, std::optional<QMARequestError>* error) {
  auto invalid = [&](long code) {
    if (error) *error = QMARequestError::errorWithCodeCustomMessage(code, "Invalid server response.");
    return std::nullopt;
  };
  const auto& headers = ad ? ad->responseHeaders() : std::nullopt;
  const std::string* mediation = headers ? foundation::stringForKey(*headers, "x-qvra-mediation") : nullptr;
  const std::string* contentType = headers ? foundation::stringForKey(*headers, "content-type") : nullptr;
  if (!mediation || !QMAStringBoolValue(*mediation) || !contentType || !contentType->starts_with("application/json"))
    return invalid(QMARequestErrorCodeInvalidResponse);
  foundation::Error decodeError;
  auto decoded = qma_decodedJSONObjectError(ad->adHTML().value_or(""), &decodeError);
  if (!decoded) return invalid(QMARequestErrorCodeInvalidMediationResponse);
  if (!decoded->asDictionary()) return invalid(QMARequestErrorCodeInvalidResponse);
  return *decoded->asDictionary();
}

// ---- a load

void QMARewardBasedVideoAdMediationAdditions::fail(const foundation::Error& error) {
  if (auto ad = rewardBasedVideoAd_.lock()) ad->failedToLoadAdWithError(error);
}

void QMARewardBasedVideoAdMediationAdditions::processMediationAd(const std::shared_ptr<QMAAd>& ad) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  // A new load: nothing of the earlier one is asked or heard from now on.
  ++loadGeneration_;
  releaseConnectors();
  std::optional<QMARequestError> error;
  auto json = parseJSONResponseFromAdError(ad, &error);
  if (!json) {
    if (error) fail(*error);
    return;
  }
  auto host = rewardBasedVideoAd_.lock();
  std::optional<QMARequestError> configError;
  // The ad unit is the pings' ad location, as a slot's is.
  mediationConfig_ = QMAMConfig::initWithAppKeyConfigDictError(host ? host->adUnitID() : std::nullopt, json, &configError);
  if (configError) return fail(configError->error());
  if (!mediationConfig_)
    return fail(QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInvalidMediationResponse,
                                                            "Failed to parse mediation config."));
  if (!mediationConfig_->adType() || !mediationConfig_->adType()->isInterstitial())
    return fail(QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInvalidMediationResponse,
                                                            "Invalid mediation adtype returned."));
  const std::uint64_t load = loadGeneration_;
  setUpAdapters();
  // A host's adapter may have started another load from inside its set-up.
  if (loadGeneration_ != load) return;
  buildPendingAdRequestConnectorsList();
  makeNextAdRequest();
}

void QMARewardBasedVideoAdMediationAdditions::releaseConnectors() {
  if (receivedConnector_) receivedConnector_->setRewardBasedVideoAd({});
  for (const auto& connector : connectors_) {
    connector->setDelegate({});
    connector->askAdapterToStopBeingDelegate();
  }
  connectors_.clear();
  pendingAdRequestConnectors_.clear();
  pendingSetUp_.clear();
  failedSetUp_.clear();
  requestingConnector_.reset();
  receivedConnector_.reset();
  exitCodes_.clear();
  durations_.clear();
}

void QMARewardBasedVideoAdMediationAdditions::setUpAdapters() {
  auto ad = rewardBasedVideoAd_.lock();
  auto self = shared_from_this();
  const std::uint64_t load = loadGeneration_;
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    if (!network || !network->adapterClass()) continue;
    auto connector = Connector::init();
    connector->setAdNetworkConfig(network);
    connector->setMediationConfig(mediationConfig_);
    connector->setDelegate(std::static_pointer_cast<QMAMRewardBasedVideoAdConnectorDelegate>(self));
    connectors_.push_back(connector);
    pendingSetUp_.insert(connector.get());
    connector->setRequest(ad ? ad->request() : nullptr);
    connector->setUpAdapterWithUserID(ad ? ad->userID() : std::nullopt);
    if (loadGeneration_ != load) return;
  }
}

void QMARewardBasedVideoAdMediationAdditions::buildPendingAdRequestConnectorsList() {
  pendingAdRequestConnectors_.clear();
  auto next = connectors_.begin();
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    if (!network) continue;
    if (!network->adapterClass() || next == connectors_.end()) {
      pendingAdRequestConnectors_.push_back(nullptr);
      continue;
    }
    pendingAdRequestConnectors_.push_back(*next++);
  }
}

void QMARewardBasedVideoAdMediationAdditions::makeNextAdRequest() {
  WV_DCHECK_MAIN_THREAD();
  // An adapter that answers inside its request asks for the next network while that call
  // is still on the stack: the loop takes the request once the call has returned.
  if (askingNetwork_) {
    nextRequestWanted_ = true;
    nextRequestLoad_ = loadGeneration_;
    return;
  }
  auto keep = shared_from_this();
  askingNetwork_ = true;
  do {
    nextRequestWanted_ = false;
    askNextNetwork();
  } while (nextRequestWanted_ && nextRequestLoad_ == loadGeneration_);
  nextRequestWanted_ = false;
  askingNetwork_ = false;
}

void QMARewardBasedVideoAdMediationAdditions::askNextNetwork() {
  if (receivedConnector_) receivedConnector_->setRewardBasedVideoAd({});
  receivedConnector_.reset();
  std::shared_ptr<Connector> connector;
  while (!connector) {
    if (pendingAdRequestConnectors_.empty()) {
      pingNoFillURLs();
      // The load is over: its connectors go (their adapters told to stop).
      const auto error = QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeNoAdFromAnyNetwork,
                                                                     "No ad returned from any ad server.");
      releaseConnectors();
      fail(error.error());
      return;
    }
    connector = std::move(pendingAdRequestConnectors_.front());
    pendingAdRequestConnectors_.pop_front();
    timingStart_ = QMACurrentAbsoluteTimeInMilliseconds();
    if (!connector) {
      recordExitCode(4);
    } else if (failedSetUp_.count(connector.get())) {
      // Its set-up failed since the queue was built: nothing to ask.
      recordExitCode(2);
      connector.reset();
    }
  }
  requestingConnector_ = connector;
  // The time-out is never cancelled: it looks whether the very request it was started for
  // is still being asked.
  std::weak_ptr<QMARewardBasedVideoAdMediationAdditions> weakSelf = shared_from_this();
  std::weak_ptr<Connector> weakConnector = connector;
  const std::uint64_t generation = ++adRequestGeneration_;
  const double timeout = mediationConfig_ ? mediationConfig_->adNetworkTimeout() : QMAMConfig::kDefaultAdNetworkTimeout;
  dispatch::after(std::trunc(timeout * 1e9) / 1e9, dispatch::Queue::main(), [weakSelf, weakConnector, generation] {
    auto self = weakSelf.lock();
    auto asked = weakConnector.lock();
    if (!self || !asked || self->requestingConnector_ != asked || self->adRequestGeneration_ != generation) return;
    // "Ad request timeout." (request error 5) stays inside the waterfall.
    self->moveOnFrom(*asked, 3);
  });
  if (!pendingSetUp_.count(connector.get())) requestAdFromConnector(connector);
}

void QMARewardBasedVideoAdMediationAdditions::requestAdFromConnector(const std::shared_ptr<Connector>& connector) {
  auto ad = rewardBasedVideoAd_.lock();
  connector->setRequest(ad ? ad->request() : nullptr);
  connector->requestRewardBasedVideoAd();
}

void QMARewardBasedVideoAdMediationAdditions::recordExitCode(long code) {
  exitCodes_.push_back(std::to_string(code));
  durations_.push_back(std::to_string(QMACurrentAbsoluteTimeInMilliseconds() - timingStart_));
}

void QMARewardBasedVideoAdMediationAdditions::presentMediatedRewardBasedVideoAdFromViewController(
    const std::shared_ptr<uikit::ViewController>& root) {
  WV_DCHECK_MAIN_THREAD();
  if (!receivedConnector_) return;
  auto keep = shared_from_this();
  auto shown = receivedConnector_;
  // The load's exit codes go out once, with its impression.
  shown->pingImpressionURLsDurationsExitCodes(QMAMJoined(std::exchange(durations_, {})),
                                             QMAMJoined(std::exchange(exitCodes_, {})));
  shown->setRewardBasedVideoAd(rewardBasedVideoAd_);
  shown->presentRewardBasedVideoAdFromRootViewController(root);
}

// ---- the connectors' answers

void QMARewardBasedVideoAdMediationAdditions::connectorDidSetUpRewardBasedVideoAd(Connector& connector) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  pendingSetUp_.erase(&connector);
  if (requestingConnector_.get() == &connector) requestAdFromConnector(requestingConnector_);
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidFailToSetUpRewardBasedVideoAdWithError(
    Connector& connector, const foundation::Error&) {
  WV_DCHECK_MAIN_THREAD();
  // Only this load's connectors have a delegate: the sets hold live connectors only.
  auto keep = shared_from_this();
  pendingSetUp_.erase(&connector);
  failedSetUp_.insert(&connector);
  if (requestingConnector_.get() == &connector) {
    auto held = std::move(requestingConnector_);
    recordExitCode(2);
    makeNextAdRequest();
  }
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidReceiveRewardBasedVideoAd(Connector& connector) {
  WV_DCHECK_MAIN_THREAD();
  if (receivedConnector_ || requestingConnector_.get() != &connector) return;
  auto keep = shared_from_this();
  recordExitCode(0);
  receivedConnector_ = std::move(requestingConnector_);
  pendingAdRequestConnectors_.clear();
  // The load is over: the winner stays; the other networks' connectors go.
  for (const auto& other : connectors_) {
    if (other == receivedConnector_) continue;
    other->setDelegate({});
    other->askAdapterToStopBeingDelegate();
  }
  connectors_.assign(1, receivedConnector_);
  pendingSetUp_.clear();
  failedSetUp_.clear();
  if (auto ad = rewardBasedVideoAd_.lock()) ad->adLoadedSuccessfully();
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidFailToReceiveRewardBasedVideoAdWithError(
    Connector& connector, const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  moveOnFrom(connector, error.domain == kQMAErrorDomain && error.code == QMARequestErrorCodeNoAd ? 1 : 2);
}

void QMARewardBasedVideoAdMediationAdditions::moveOnFrom(Connector& connector, long exitCode) {
  if (requestingConnector_.get() != &connector) return;
  auto keep = shared_from_this();
  auto held = std::move(requestingConnector_);
  recordExitCode(exitCode);
  makeNextAdRequest();
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidReceiveClick(Connector&) {
  WV_DCHECK_MAIN_THREAD();
  // The connector pinged the click with the configuration's and its network's templates.
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidRewardUserWithReward(Connector& connector,
                                                                              const std::shared_ptr<QMAAdReward>& reward) {
  WV_DCHECK_MAIN_THREAD();
  auto ad = rewardBasedVideoAd_.lock();
  if (receivedConnector_.get() != &connector || !ad || !ad->delegateRespondsToDidRewardUserWithReward()) return;
  const auto& rewards = mediationConfig_ ? mediationConfig_->rewards() : std::nullopt;
  if (rewards && !rewards->empty()) {
    // The configuration's reward wins over the adapter's, even when it cannot be read.
    const Dictionary* first = (*rewards)[0].asDictionary();
    ad->sendRewardBasedVideoAdDidRewardUserWithReward(
        QMAAdReward::initWithRewardDictionary(first ? std::optional<Dictionary>(*first) : std::nullopt));
  } else if (reward) {
    ad->sendRewardBasedVideoAdDidRewardUserWithReward(reward);
  }
}

// ---- pings

void QMARewardBasedVideoAdMediationAdditions::pingNoFillURLs() {
  std::optional<foundation::Array> list;
  if (const auto& templates = mediationConfig_ ? mediationConfig_->noFillURLs() : std::nullopt) {
    list.emplace();
    for (const auto& t : *templates) list->push_back(t);
  }
  QMATrackMediationURLsFromTemplates(list, QMAMUtilities::defaultTemplate(kQMAMNoFillTemplatePath), std::nullopt,
                                     std::nullopt, mediationConfig_ ? QMAMTextOf(mediationConfig_->qdata()) : std::nullopt,
                                     mediationConfig_ ? mediationConfig_->appKey() : std::nullopt, false,
                                     QMAMJoined(std::exchange(durations_, {})), QMAMJoined(std::exchange(exitCodes_, {})));
}
