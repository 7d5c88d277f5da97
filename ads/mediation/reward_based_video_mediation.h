#pragma once
// The reward-based video ad's mediation: every ad the reward-based video ad fetches is a
// mediation response. Its configuration (of the interstitial ad type) names the networks;
// one connector per adapter class is made and set up (with the user ID) and kept from one
// load to the next, so each adapter is set up once. Network entries that name one adapter
// class share its connector, which keeps the entry and configuration it was made with, and
// stand in the queue once each. The networks are asked one after the other, each within
// the configuration's time-out; the first that delivers wins; when none does, the no-fill
// ping goes out and the load fails with request error 9. Set-up failures, load failures
// and time-outs (request error 5) of single networks stay inside the waterfall; a failed
// set-up drops its connector, and a set-up still pending after the time-out is dropped at
// the next load. Presenting hands the host's delegate messages of the winner's adapter
// (open, start, close, leave, reward) to the reward-based video ad until the next load
// starts; the impression pings (the configuration's, then the network's) go out when the
// adapter opens the ad, and an adapter that cannot show it makes the ad ready again with
// the host told why. The pings carry no network ID,
// allocation ID, app key, exit codes or durations: those macros stay as written.
//
// A network that answers inside its request never grows the stack: the next network is
// asked once that request has returned, in the same turn of the main queue.
//
// The state lives here, in the object the reward-based video ad owns for its mediation.
//
// Threads: main thread (checked); the connectors bring their adapters' callbacks there,
// and the time-outs are blocks of the main queue.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/reward_based_video_connector.h"
#include "ads/model/ad.h"
#include "ads/slots/reward_based_video_ad_mediation.h"

class QMARewardBasedVideoAdMediationAdditions : public QMARewardBasedVideoAdMediating,
                                                public QMAMRewardBasedVideoAdConnectorDelegate,
                                                public std::enable_shared_from_this<QMARewardBasedVideoAdMediationAdditions> {
 public:
  using Connector = QMAMRewardBasedVideoAdNetworkConnector;

  static std::shared_ptr<QMARewardBasedVideoAdMediationAdditions> initWithRewardBasedVideoAd(
      std::weak_ptr<QMARewardBasedVideoAdMediationHost> rewardBasedVideoAd);
  // Makes every reward-based video ad made from now on own mediation of this class (the ad
  // component's start-up does it once; idempotent).
  static void install();

  // ---- entry points
  void processMediationAd(const std::shared_ptr<QMAAd>& ad) override;
  void presentMediatedRewardBasedVideoAdFromViewController(const std::shared_ptr<uikit::ViewController>& root) override;
  // The response's JSON object: "x-qvra-mediation" true and a JSON content type (else
  // error 13), a body that is JSON (else error 7) and an object (else error 13).
  static std::optional<foundation::Dictionary> parseJSONResponseFromAdError(const std::shared_ptr<QMAAd>& ad,
                                                                           std::optional<QMARequestError>* error);

  // ---- the waterfall's state
  const std::shared_ptr<QMAMConfig>& mediationConfig() const { return mediationConfig_; }
  // Adapter class name to its connector, kept across loads.
  const std::map<std::string, std::shared_ptr<Connector>>& connectors() const { return connectors_; }
  // Adapter class names whose set-up has begun and not yet succeeded, with when it began (ms).
  const std::map<std::string, std::uint64_t>& pendingSetUpConnectorsTimestamp() const {
    return pendingSetUpConnectorsTimestamp_;
  }
  const std::deque<std::shared_ptr<Connector>>& pendingAdRequestConnectors() const { return pendingAdRequestConnectors_; }
  const std::shared_ptr<Connector>& requestingConnector() const { return requestingConnector_; }
  const std::shared_ptr<Connector>& receivedConnector() const { return receivedConnector_; }

  // ---- QMAMRewardBasedVideoAdConnectorDelegate
  void connectorDidSetUpRewardBasedVideoAd(Connector& connector) override;
  void connectorDidFailToSetUpRewardBasedVideoAdWithError(Connector& connector, const foundation::Error& error) override;
  void connectorDidReceiveRewardBasedVideoAd(Connector& connector) override;
  void connectorDidFailToReceiveRewardBasedVideoAdWithError(Connector& connector, const foundation::Error& error) override;
  void connectorDidReceiveClick(Connector& connector) override;
  void connectorDidRewardUserWithReward(Connector& connector, const std::shared_ptr<QMAAdReward>& reward) override;
  void connectorDidOpenRewardBasedVideoAd(Connector& connector) override;
  void connectorDidFailToPresentRewardBasedVideoAdWithError(Connector& connector, const foundation::Error& error) override;

 private:
  explicit QMARewardBasedVideoAdMediationAdditions(std::weak_ptr<QMARewardBasedVideoAdMediationHost> ad)
      : rewardBasedVideoAd_(std::move(ad)) {}
  void setUpAdapters();
  void removeStaleConnectors();
  void buildPendingAdRequestConnectorsList();
  void makeNextAdRequest();
  // One step of makeNextAdRequest: the next connector of the queue is asked, or the load
  // ends in error 9.
  void askNextConnector();
  void requestAdFromConnector(const std::shared_ptr<Connector>& connector);
  void fail(const foundation::Error& error);
  void pingNoFillURLs();
  void pingClickURLs();
  void pingImpressionURLs();
  void pingConfiguration(const std::optional<std::vector<std::string>>& templates, const char* defaultPath);
  static std::string classNameOf(const Connector& connector);
  std::shared_ptr<Connector> connectorFor(const Connector& connector) const;

  std::weak_ptr<QMARewardBasedVideoAdMediationHost> rewardBasedVideoAd_;
  std::shared_ptr<QMAMConfig> mediationConfig_;
  std::deque<std::shared_ptr<Connector>> pendingAdRequestConnectors_;
  std::shared_ptr<Connector> requestingConnector_;
  // Counts the networks asked: a time-out belongs to one request, not to the connector,
  // which is reused across loads and may stand in the queue more than once.
  std::uint64_t adRequestGeneration_ = 0;
  // Counts the loads: a next request noted for one load is not made for another.
  std::uint64_t loadGeneration_ = 0;
  std::shared_ptr<Connector> receivedConnector_;
  std::map<std::string, std::uint64_t> pendingSetUpConnectorsTimestamp_;
  std::map<std::string, std::shared_ptr<Connector>> connectors_;
  // makeNextAdRequest is asking a connector; a request made meanwhile waits for it to return.
  bool askingNetwork_ = false;
  bool nextRequestWanted_ = false;
  std::uint64_t nextRequestLoad_ = 0;
};
