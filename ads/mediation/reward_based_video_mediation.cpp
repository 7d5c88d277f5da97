/*
 * Runs a reward-based video ad's mediation waterfall. processMediationAd turns the server response
 * into a mediation configuration, sets up a connector for each adapter class, queues the
 * connectors in configuration order and asks them one at a time. Each request starts a main-queue
 * time-out. Connector callbacks then either move to the next network (failed set-up, failed load,
 * time-out) or end the load (first delivery, or an empty queue with the no-fill ping and an
 * error). connectors_ and pendingSetUpConnectorsTimestamp_ outlive a load, while loadGeneration_
 * and adRequestGeneration_ let re-entrant requests and late time-outs recognise that they no
 * longer apply.
 */
#include "ads/mediation/reward_based_video_mediation.h"

#include <algorithm>
#include <cmath>

#include "ads/mediation/mediation_pings.h"
#include "ads/model/string_values.h"
#include "ads/services/absolute_time.h"
#include "ads/services/utilities.h"
#include "ads/slots/reward_based_video_ad.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"

using foundation::Dictionary;
using foundation::Value;

// The constructor is private, so std::make_shared cannot reach it and plain new is used. The
// object must already be owned by a shared_ptr before any method that calls shared_from_this runs.
std::shared_ptr<QMARewardBasedVideoAdMediationAdditions> QMARewardBasedVideoAdMediationAdditions::initWithRewardBasedVideoAd(
    std::weak_ptr<QMARewardBasedVideoAdMediationHost> rewardBasedVideoAd) {
  return std::shared_ptr<QMARewardBasedVideoAdMediationAdditions>(
      new QMARewardBasedVideoAdMediationAdditions(std::move(rewardBasedVideoAd)));
}

void QMARewardBasedVideoAdMediationAdditions::install() {
  // Every ad made after this gets its own instance, which holds only a weak pointer back to the ad
  // so the mediation never keeps its host alive.
  QMARewardBasedVideoAd::setMediationFactory(
      [](std::weak_ptr<QMARewardBasedVideoAdMediationHost> ad) -> std::shared_ptr<QMARewardBasedVideoAdMediating> {
        return initWithRewardBasedVideoAd(std::move(ad));
      });
}

// Yields an empty name when the connector has no network config or the config has no adapter
// class.
std::string QMARewardBasedVideoAdMediationAdditions::classNameOf(const Connector& connector) {
  const auto& config = connector.adNetworkConfig();
  return config && config->adapterClass() ? config->adapterClass()->name() : std::string();
}

// Recovers the owning shared_ptr for a connector known only by reference. The map entry counts
// only if it is this very object, because a newer connector may hold the same class name. Returns
// null when no member holds it.
std::shared_ptr<QMARewardBasedVideoAdMediationAdditions::Connector> QMARewardBasedVideoAdMediationAdditions::connectorFor(
    const Connector& connector) const {
  auto it = connectors_.find(classNameOf(connector));
  if (it != connectors_.end() && it->second.get() == &connector) return it->second;
  if (requestingConnector_.get() == &connector) return requestingConnector_;
  if (receivedConnector_.get() == &connector) return receivedConnector_;
  return nullptr;
}

// ---- reading the response

std::optional<Dictionary> QMARewardBasedVideoAdMediationAdditions::parseJSONResponseFromAdError(
    const std::shared_ptr<QMAAd>& ad, std::optional<QMARequestError>* error) {
  // Sets the error only when the caller passed a pointer, and always yields nullopt so each
  // failing branch can return it directly.
  auto invalid = [&](long code) {
    if (error) *error = QMARequestError::errorWithCodeCustomMessage(code, "Invalid server response.");
    return std::nullopt;
  };
  // A null ad has no headers and fails the check below, so ad is non-null from the decode onward.
  // A content type such as "application/json; charset=utf-8" passes the prefix test.
  const auto& headers = ad ? ad->responseHeaders() : std::nullopt;
  const std::string* mediation = headers ? foundation::stringForKey(*headers, "x-qvra-mediation") : nullptr;
  const std::string* contentType = headers ? foundation::stringForKey(*headers, "content-type") : nullptr;
  if (!mediation || !QMAStringBoolValue(*mediation) || !contentType || !contentType->starts_with("application/json"))
    return invalid(QMARequestErrorCodeInvalidResponse);
  foundation::Error decodeError;
  // An absent body is decoded as an empty string. A body that does not decode gives the
  // mediation-response error; one that decodes to a non-object gives the plain invalid-response
  // error.
  auto decoded = qma_decodedJSONObjectError(ad->adHTML().value_or(""), &decodeError);
  if (!decoded) return invalid(QMARequestErrorCodeInvalidMediationResponse);
  if (!decoded->asDictionary()) return invalid(QMARequestErrorCodeInvalidResponse);
  return *decoded->asDictionary();
}

// ---- a load

void QMARewardBasedVideoAdMediationAdditions::fail(const foundation::Error& error) {
  // If the host is already gone, the error is dropped.
  if (auto ad = rewardBasedVideoAd_.lock()) ad->failedToLoadAdWithError(error);
}

// keep holds this object alive while callbacks below may drop the host's reference. The generation
// bump marks a new load, so a next request noted for the previous load is not made, and a load
// started from inside adapter set-up is detected.
void QMARewardBasedVideoAdMediationAdditions::processMediationAd(const std::shared_ptr<QMAAd>& ad) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  const std::uint64_t load = ++loadGeneration_;
  std::optional<QMARequestError> error;
  auto json = parseJSONResponseFromAdError(ad, &error);
  if (!json) {
    if (error) fail(*error);
    return;
  }
  std::optional<QMARequestError> configError;
  // Replaces the previous load's configuration. Connectors kept from earlier loads still carry the
  // configuration they were made with.
  mediationConfig_ = QMAMConfig::initWithAppKeyConfigDictError(std::nullopt, json, &configError);
  if (configError) return fail(configError->error());
  if (!mediationConfig_)
    return fail(QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInvalidMediationResponse,
                                                            "Failed to parse mediation config."));
  // Reward-based video responses must carry the interstitial ad type; any other type fails the
  // load.
  if (!mediationConfig_->adType() || !mediationConfig_->adType()->isInterstitial())
    return fail(QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeInvalidMediationResponse,
                                                            "Invalid mediation adtype returned."));
  setUpAdapters();
  // A host's adapter may have started another load from inside its set-up.
  if (loadGeneration_ != load) return;
  // The queue is built only after set-up, so connectors whose set-up failed synchronously (and
  // were erased from connectors_) are not queued.
  buildPendingAdRequestConnectorsList();
  makeNextAdRequest();
}

void QMARewardBasedVideoAdMediationAdditions::setUpAdapters() {
  // Stale connectors go first, so a class whose set-up hung past the time-out gets a fresh
  // connector below in this same load.
  removeStaleConnectors();
  auto ad = rewardBasedVideoAd_.lock();
  auto self = shared_from_this();
  const std::uint64_t load = loadGeneration_;
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    if (!network || !network->adapterClass()) continue;
    const std::string name = network->adapterClass()->name();
    // A class that has its connector keeps it as it is: set up once, with the entry and
    // configuration it was made with.
    if (connectors_.count(name)) continue;
    // The delegate, map entry and timestamp are all in place before set-up starts, because the
    // adapter may answer synchronously. Its callbacks look the connector up in connectors_ and
    // erase its timestamp.
    auto connector = Connector::init();
    connector->setAdNetworkConfig(network);
    connector->setMediationConfig(mediationConfig_);
    connector->setDelegate(std::static_pointer_cast<QMAMRewardBasedVideoAdConnectorDelegate>(self));
    connectors_[name] = connector;
    pendingSetUpConnectorsTimestamp_[name] = QMACurrentAbsoluteTimeInMilliseconds();
    connector->setRequest(ad ? ad->request() : nullptr);
    connector->setUpAdapterWithUserID(ad ? ad->userID() : std::nullopt);
    // A callback during set-up started a newer load, which has already set up adapters with its
    // own configuration, so this older loop stops.
    if (loadGeneration_ != load) return;
  }
}

void QMARewardBasedVideoAdMediationAdditions::removeStaleConnectors() {
  const double now = static_cast<double>(QMACurrentAbsoluteTimeInMilliseconds());
  // The time-out is in seconds and the timestamps in milliseconds. Example: time-out 2.5 with a
  // set-up begun 3000 ms ago gives 3000 > 2500, so that class is dropped.
  const double limit = mediationConfig_->adNetworkTimeout() * 1000;
  std::vector<std::string> stale;
  // Names are collected first, because erasing from the map while iterating it would invalidate
  // the loop's iterator.
  for (const auto& [name, started] : pendingSetUpConnectorsTimestamp_)
    if (now - static_cast<double>(started) > limit) stale.push_back(name);
  for (const auto& name : stale) {
    if (auto it = connectors_.find(name); it != connectors_.end() && it->second) {
      // Detaches both directions, so a dropped adapter's late callbacks never reach this object.
      it->second->askAdapterToStopBeingDelegate();
      it->second->setDelegate({});
    }
    connectors_.erase(name);
    pendingSetUpConnectorsTimestamp_.erase(name);
  }
}

// Follows configuration order. An entry whose class has no connector, for example after a failed
// set-up, is skipped.
void QMARewardBasedVideoAdMediationAdditions::buildPendingAdRequestConnectorsList() {
  pendingAdRequestConnectors_.clear();
  // A class named by several entries stands in the queue once per entry.
  for (const auto& network : mediationConfig_->adNetworkConfigs()) {
    if (!network || !network->adapterClass()) continue;
    auto it = connectors_.find(network->adapterClass()->name());
    if (it != connectors_.end()) pendingAdRequestConnectors_.push_back(it->second);
  }
}

void QMARewardBasedVideoAdMediationAdditions::makeNextAdRequest() {
  WV_DCHECK_MAIN_THREAD();
  // An adapter that answers inside its request asks for the next network while that call
  // is still on the stack: the loop takes the request once the call has returned.
  if (askingNetwork_) {
    nextRequestWanted_ = true;
    // The load is recorded so the loop below repeats only for the load that asked. Example: an
    // adapter fails inside its request, the failure callback lands here, and once the request
    // returns the loop asks the next connector at the same stack depth.
    nextRequestLoad_ = loadGeneration_;
    return;
  }
  auto keep = shared_from_this();
  askingNetwork_ = true;
  do {
    nextRequestWanted_ = false;
    askNextConnector();
  } while (nextRequestWanted_ && nextRequestLoad_ == loadGeneration_);
  nextRequestWanted_ = false;
  askingNetwork_ = false;
}

void QMARewardBasedVideoAdMediationAdditions::askNextConnector() {
  // The previous winner stops forwarding its messages to the host before a new network is asked.
  if (receivedConnector_) receivedConnector_->setRewardBasedVideoAd({});
  receivedConnector_.reset();
  std::shared_ptr<Connector> connector;
  while (!connector) {
    if (pendingAdRequestConnectors_.empty()) {
      // The queue is exhausted: the configuration's no-fill pings go out, then the host is told no
      // network filled.
      pingNoFillURLs();
      fail(QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeNoAdFromAnyNetwork,
                                                       "No ad returned from any ad server.")
               .error());
      return;
    }
    connector = std::move(pendingAdRequestConnectors_.front());
    pendingAdRequestConnectors_.pop_front();
    // A connector whose set-up failed since the queue was built has nothing to ask.
    if (auto it = connectors_.find(classNameOf(*connector)); it == connectors_.end() || it->second != connector)
      connector.reset();
  }
  // Set before the request is made, so a synchronous answer matches the requesting connector.
  requestingConnector_ = connector;
  // The time-out is never cancelled: it looks whether the very request it was started for
  // is still being asked.
  std::weak_ptr<QMARewardBasedVideoAdMediationAdditions> weakSelf = shared_from_this();
  std::weak_ptr<Connector> weakConnector = connector;
  // Example: one connector queued twice fails at once and is asked again. The first timer then
  // sees the same connector but an older generation, and does nothing.
  const std::uint64_t generation = ++adRequestGeneration_;
  const double timeout = mediationConfig_ ? mediationConfig_->adNetworkTimeout() : QMAMConfig::kDefaultAdNetworkTimeout;
  // Truncates the delay to whole nanoseconds, so a time-out of 1.0000000004 s waits 1.000000000 s.
  dispatch::after(std::trunc(timeout * 1e9) / 1e9, dispatch::Queue::main(), [weakSelf, weakConnector, generation] {
    auto self = weakSelf.lock();
    auto asked = weakConnector.lock();
    // Fires only while this exact request is still outstanding. It takes the same path as an
    // adapter's load failure, with a timeout error.
    if (!self || !asked || self->requestingConnector_ != asked || self->adRequestGeneration_ != generation) return;
    self->connectorDidFailToReceiveRewardBasedVideoAdWithError(
        *asked, QMARequestError::errorWithCodeCustomMessage(QMARequestErrorCodeTimeout, "Ad request timeout."));
  });
  // While set-up is still pending, the request is deferred. connectorDidSetUp issues it, still
  // under the time-out started above.
  if (!pendingSetUpConnectorsTimestamp_.count(classNameOf(*connector))) requestAdFromConnector(connector);
}

void QMARewardBasedVideoAdMediationAdditions::requestAdFromConnector(const std::shared_ptr<Connector>& connector) {
  auto ad = rewardBasedVideoAd_.lock();
  // The host's request is read again at each ask, so every load uses the host's current one.
  connector->setRequest(ad ? ad->request() : nullptr);
  connector->requestRewardBasedVideoAd();
}

void QMARewardBasedVideoAdMediationAdditions::presentMediatedRewardBasedVideoAdFromViewController(
    const std::shared_ptr<uikit::ViewController>& root) {
  WV_DCHECK_MAIN_THREAD();
  // Without a winner there is nothing to present, and the call returns silently.
  if (!receivedConnector_) return;
  auto keep = shared_from_this();
  // The impression pings wait for the adapter to open the ad (connectorDidOpen...).
  receivedConnector_->setRewardBasedVideoAd(rewardBasedVideoAd_);
  receivedConnector_->presentRewardBasedVideoAdFromRootViewController(root);
}

// ---- the connectors' answers

void QMARewardBasedVideoAdMediationAdditions::connectorDidSetUpRewardBasedVideoAd(Connector& connector) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  pendingSetUpConnectorsTimestamp_.erase(classNameOf(connector));
  // Issues the request that askNextConnector deferred because this connector's set-up was still
  // pending.
  if (requestingConnector_.get() == &connector) requestAdFromConnector(requestingConnector_);
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidFailToSetUpRewardBasedVideoAdWithError(
    Connector& connector, const foundation::Error&) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  // The reference may point at an object owned only by the map and queue. held keeps it alive
  // while both are erased.
  auto held = connectorFor(connector);  // the connector may go with its entry
  const std::string name = classNameOf(connector);
  pendingSetUpConnectorsTimestamp_.erase(name);
  if (auto it = connectors_.find(name); it != connectors_.end() && it->second.get() == &connector) connectors_.erase(it);
  // Removes every queue entry for this connector, since a class named by several entries stands in
  // the queue more than once.
  std::erase_if(pendingAdRequestConnectors_, [&](const std::shared_ptr<Connector>& c) { return c.get() == &connector; });
  // Only the connector being asked moves the waterfall on. A failed set-up of any other connector
  // just removes it.
  if (requestingConnector_.get() == &connector) {
    requestingConnector_.reset();
    makeNextAdRequest();
  }
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidReceiveRewardBasedVideoAd(Connector& connector) {
  WV_DCHECK_MAIN_THREAD();
  // Ignores a second delivery from the same request and late deliveries from connectors that are
  // no longer asked, such as after a time-out.
  if (receivedConnector_ || requestingConnector_.get() != &connector) return;
  auto keep = shared_from_this();
  // Clearing requestingConnector_ leaves the pending time-out with no match, so it does nothing
  // when it fires.
  receivedConnector_ = std::move(requestingConnector_);
  // The remaining networks are not asked.
  pendingAdRequestConnectors_.clear();
  if (auto ad = rewardBasedVideoAd_.lock()) ad->adLoadedSuccessfully();
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidFailToReceiveRewardBasedVideoAdWithError(
    Connector& connector, const foundation::Error&) {
  WV_DCHECK_MAIN_THREAD();
  if (requestingConnector_.get() != &connector) return;
  auto keep = shared_from_this();
  // The connector is kept alive through this call while the requesting slot is cleared before the
  // next network is asked.
  auto held = std::move(requestingConnector_);
  makeNextAdRequest();
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidReceiveClick(Connector&) {
  WV_DCHECK_MAIN_THREAD();
  // The connector has sent the network's click ping; this is the configuration's.
  pingClickURLs();
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidRewardUserWithReward(Connector& connector,
                                                                              const std::shared_ptr<QMAAdReward>& reward) {
  WV_DCHECK_MAIN_THREAD();
  auto ad = rewardBasedVideoAd_.lock();
  // Rewards count only from the winner, and only when the host is alive and its delegate handles
  // rewards.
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

void QMARewardBasedVideoAdMediationAdditions::connectorDidOpenRewardBasedVideoAd(Connector& connector) {
  WV_DCHECK_MAIN_THREAD();
  // The connector sends the network's impression ping after this one.
  if (receivedConnector_.get() == &connector) pingImpressionURLs();
}

void QMARewardBasedVideoAdMediationAdditions::connectorDidFailToPresentRewardBasedVideoAdWithError(
    Connector& connector, const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  if (receivedConnector_.get() != &connector) return;
  auto keep = shared_from_this();
  // Nothing showed: the adapter's messages reach the host again only once a presentation
  // is asked for.
  connector.setRewardBasedVideoAd({});
  if (auto ad = rewardBasedVideoAd_.lock()) ad->presentationFailedWithError(error);
}

// ---- pings

void QMARewardBasedVideoAdMediationAdditions::pingConfiguration(const std::optional<std::vector<std::string>>& templates,
                                                               const char* defaultPath) {
  // A missing list is passed as absent, not as an empty array.
  std::optional<foundation::Array> list;
  if (templates) {
    list.emplace();
    for (const auto& t : *templates) list->push_back(t);
  }
  // No network ID, allocation ID, exit codes or durations here, and the configuration has no
  // app key on this path: those macros stay as written.
  QMATrackMediationURLsFromTemplates(list, QMAMUtilities::defaultTemplate(defaultPath), std::nullopt, std::nullopt,
                                     mediationConfig_ ? QMAMTextOf(mediationConfig_->qdata()) : std::nullopt,
                                     mediationConfig_ ? mediationConfig_->appKey() : std::nullopt, false, std::nullopt,
                                     std::nullopt);
}

void QMARewardBasedVideoAdMediationAdditions::pingNoFillURLs() {
  // Each ping helper passes its event's list from the configuration with its own default template
  // path. With no configuration, the list is absent.
  pingConfiguration(mediationConfig_ ? mediationConfig_->noFillURLs() : std::nullopt, kQMAMNoFillTemplatePath);
}

void QMARewardBasedVideoAdMediationAdditions::pingClickURLs() {
  pingConfiguration(mediationConfig_ ? mediationConfig_->clickURLs() : std::nullopt, kQMAMClickTemplatePath);
}

void QMARewardBasedVideoAdMediationAdditions::pingImpressionURLs() {
  pingConfiguration(mediationConfig_ ? mediationConfig_->impressionURLs() : std::nullopt, kQMAMImpressionTemplatePath);
}
