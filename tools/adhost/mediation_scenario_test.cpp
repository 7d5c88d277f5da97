// The shipped mediation scenario (tools/adserver/scenarios/mediation.json), played as
// docs/adserver.md shows it: each format mediation serves comes from the network of its
// configuration that fills, in the real adhost against adserver.

#include <gtest/gtest.h>

#include <string>

#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace adhost_mediation_scenario_test {

class MediationScenario : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override { return scenarioFile("mediation.json"); }
};

// Whether the impression pings seen so far include one for the network `id`.
bool anImpressionNames(const adserver::AdServer& server, const std::string& id) {
  for (const auto& ping : server.requestsForPath("/imp")) {
    if (ping.query.find("ad_network_id=" + id + "&") != std::string::npos) return true;
  }
  return false;
}

TEST_F(MediationScenario, TheBannerComesFromTheSecondNetworkAfterTheFirstHasNoFill) {
  expect("banner b1 unit mediated-banner", "ok b1 QMABannerView");
  expect("load b1", "ok loading b1");
  expect("wait b1", "ok b1 adViewDidReceiveAd:");
  ASSERT_GE(hits("/imp"), 1u);
  EXPECT_TRUE(anImpressionNames(*server_, "22"));
  EXPECT_FALSE(anImpressionNames(*server_, "21"));
}

TEST_F(MediationScenario, TheInterstitialIsTheComponentsOwnNetworksPageShownAndClosed) {
  expect("interstitial i1 unit mediated-interstitial", "ok i1 QMAInterstitial unit=mediated-interstitial");
  expect("load i1", "ok loading i1");
  expect("wait i1", "ok i1 interstitialDidReceiveAd:");
  // The component's own network asked this server for the unit its credentials name.
  bool askedForHouseScreen = false;
  for (const auto& request : server_->requestsForPath(adserver::AdServer::kAdPath)) {
    askedForHouseScreen = askedForHouseScreen || request.query.find("house-screen") != std::string::npos;
  }
  EXPECT_TRUE(askedForHouseScreen);
  expect("present i1", "ok i1 full screen: QMAInterstitialViewController");
  expect("wait i1", "ok i1 interstitialWillPresentScreen:");
  ASSERT_GE(hits("/imp"), 1u);
  EXPECT_TRUE(anImpressionNames(*server_, "41"));
  expect("close", "ok closed QMAInterstitialViewController");
  expect("wait i1", "ok i1 interstitialWillDismissScreen:");
  expect("wait i1", "ok i1 interstitialDidDismissScreen:");
}

TEST_F(MediationScenario, TheRewardVideoPlaysItsTwoSecondsAndRewardsThreeGems) {
  expect("reward load mediated-reward user-7", "ok loading reward");
  expect("wait reward", "ok reward rewardBasedVideoAdDidReceiveAd:");
  expect("reward present", "ok reward full screen: AdhostRewardVideoViewController");
  expect("wait reward", "ok reward rewardBasedVideoAdDidOpen:");
  expect("wait reward", "ok reward rewardBasedVideoAdDidStartPlaying:");
  expect("clock advance 2", "ok clock");
  expect("wait reward", "ok reward rewardBasedVideoAd:didRewardUserWithReward: type=gems amount=3");
  expect("close", "ok closed AdhostRewardVideoViewController");
  expect("wait reward", "ok reward rewardBasedVideoAdDidClose:");
}

}  // namespace adhost_mediation_scenario_test
