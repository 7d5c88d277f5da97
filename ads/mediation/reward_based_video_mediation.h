#pragma once
// The reward-based video ad's mediation: every ad the reward-based video ad fetches is a
// mediation response. Its configuration (of the interstitial ad type, with the ad's unit ID
// as app key) names the networks. Every load makes a connector of its own for each network
// entry, set up at once (with the user ID) with that entry's credentials, so nothing of an
// earlier answer (its networks, their data, their pings, a failed set-up) reaches a later
// load; the networks are asked one after the other, each within the configuration's
// time-out; the first that delivers wins; when none does, the no-fill ping goes out and
// the load fails with request error 9. Set-up failures, load failures and time-outs
// (request error 5) of single networks stay inside the waterfall, each recorded as an exit
// code with its duration (0 ad, 1 no fill, 2 error, 3 time-out, 4 no adapter class),
// reported with the impression or no-fill ping. Presenting sends the impression ping (the
// configuration's and the network's templates, or the built-in one without any) and hands
// the host's delegate messages of the winner's adapter (open, start, close, leave, reward)
// to the reward-based video ad until the next load starts.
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
#include <memory>
#include <optional>
#include <set>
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

  // ---- the waterfall's state (this load's)
  const std::shared_ptr<QMAMConfig>& mediationConfig() const { return mediationConfig_; }
  // One per network entry with an adapter class, in the configuration's order; the load's
  // end lets go of all but the winner.
  const std::vector<std::shared_ptr<Connector>>& connectors() const { return connectors_; }
  bool isSetUpPending(const Connector& connector) const { return pendingSetUp_.count(&connector) != 0; }
  std::size_t pendingAdRequestCount() const { return pendingAdRequestConnectors_.size(); }
  const std::shared_ptr<Connector>& requestingConnector() const { return requestingConnector_; }
  const std::shared_ptr<Connector>& receivedConnector() const { return receivedConnector_; }

  // ---- QMAMRewardBasedVideoAdConnectorDelegate
  void connectorDidSetUpRewardBasedVideoAd(Connector& connector) override;
  void connectorDidFailToSetUpRewardBasedVideoAdWithError(Connector& connector, const foundation::Error& error) override;
  void connectorDidReceiveRewardBasedVideoAd(Connector& connector) override;
  void connectorDidFailToReceiveRewardBasedVideoAdWithError(Connector& connector, const foundation::Error& error) override;
  void connectorDidReceiveClick(Connector& connector) override;
  void connectorDidRewardUserWithReward(Connector& connector, const std::shared_ptr<QMAAdReward>& reward) override;

 private:
  explicit QMARewardBasedVideoAdMediationAdditions(std::weak_ptr<QMARewardBasedVideoAdMediationHost> ad)
      : rewardBasedVideoAd_(std::move(ad)) {}
  // Lets go of every connector of the earlier load (the winner's link to the host too).
  void releaseConnectors();
  void setUpAdapters();
  void buildPendingAdRequestConnectorsList();
  void makeNextAdRequest();
  // One step of makeNextAdRequest: the next network is asked, or the load ends in error 9.
  void askNextNetwork();
  void requestAdFromConnector(const std::shared_ptr<Connector>& connector);
  void fail(const foundation::Error& error);
  void recordExitCode(long code);
  void pingNoFillURLs();
  // The asked network's failure or time-out: its exit code, then the next network.
  void moveOnFrom(Connector& connector, long exitCode);

  std::weak_ptr<QMARewardBasedVideoAdMediationHost> rewardBasedVideoAd_;
  std::shared_ptr<QMAMConfig> mediationConfig_;
  std::vector<std::shared_ptr<Connector>> connectors_;
  // The queue of this load, front first; a null stands for a network without adapter class.
  std::deque<std::shared_ptr<Connector>> pendingAdRequestConnectors_;
  // Connectors of this load whose set-up has begun and not ended, and those whose set-up failed.
  std::set<const Connector*> pendingSetUp_;
  std::set<const Connector*> failedSetUp_;
  std::shared_ptr<Connector> requestingConnector_;
  // Counts the networks asked: a time-out belongs to one request.
  std::uint64_t adRequestGeneration_ = 0;
  // Counts the loads: a next request noted for one load is not made for another.
  std::uint64_t loadGeneration_ = 0;
  std::shared_ptr<Connector> receivedConnector_;
  // This load's exit codes and their durations (ms), and when the network being asked was taken.
  std::vector<std::string> exitCodes_;
  std::vector<std::string> durations_;
  std::uint64_t timingStart_ = 0;
  // makeNextAdRequest is asking a network; a request made meanwhile waits for it to return.
  bool askingNetwork_ = false;
  bool nextRequestWanted_ = false;
  std::uint64_t nextRequestLoad_ = 0;
};
