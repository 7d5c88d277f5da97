// The smallest shipped scenarios, played as the README and docs/adserver.md show them: the
// one banner of tools/adserver/scenarios/banner.json and the two native ads of
// native.json, in the real adhost against adserver. A scenario edited so that the docs'
// walk-throughs no longer answer as written fails here.

#include <gtest/gtest.h>

#include <string>

#include "tools/adhost/adhost_test_support.h"

namespace adhost_shipped_scenarios_test {

class SmallestBanner : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override { return scenarioFile("banner.json"); }
};

// Any unit gets the one banner (it is the scenario's default ad): shown, and its link a
// click that leaves the application.
TEST_F(SmallestBanner, AnyUnitGetsTheBannerWhoseLinkLeavesTheApplication) {
  for (const char* unit : {"b1", "any-other-unit"}) {
    const std::string name = std::string("n-") + unit;
    expect("banner " + name + " unit " + unit, "ok " + name + " QMABannerView");
    expect("load " + name, "ok loading " + name);
    expect("wait " + name, "ok " + name + " adViewDidReceiveAd:");
  }
  EXPECT_NE(send("screen").find("n-b1 banner at 0,20 320x50 size=kQMAAdSizeBanner shows \"Fresh coffee, 2 for 1 Get it\" "
                                "links=1"),
            std::string::npos);
  expect("clock advance 1", "ok clock ");
  expect("tap n-b1", "ok tapped n-b1 link 0 https://coffee.example/offer");
  expect("wait n-b1", "ok n-b1 adViewWillLeaveApplication:");
}

class NativeAds : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override { return scenarioFile("native.json"); }
};

// Each kind of native ad the scenario serves arrives with every asset, all its pictures
// from the server, its impression recorded, and a tap on an asset is a click the server
// hears.
TEST_F(NativeAds, TheContentAndAppInstallAdsArriveWholeAndTheirClicksReachTheServer) {
  struct Case {
    const char* command;
    const char* delivered;
    const char* shown;
    const char* tap;
    const char* tapped;
  };
  const Case cases[] = {
      {"native n1 content unit native-content",
       "ok n1 adLoader:didReceiveNativeContentAd: content headline=\"Fresh bread\" body=\"Baked daily\" "
       "call-to-action=\"Order\" advertiser=\"Bakery\" logo=8x8 images=8x8 attribution=\"Ad\" 8x8",
       "impression recorded", "tap n1 headline", "ok tapped n1 headline (asset 1001)"},
      {"native n2 app-install unit native-app-install",
       "ok n2 adLoader:didReceiveNativeAppInstallAd: app-install headline=\"Puzzle Garden\" "
       "body=\"A garden grows with every puzzle\" call-to-action=\"Install\" store=\"App Store\" price=\"Free\" "
       "rating=4.5 icon=8x8 images=16x16 attribution=\"Ad\" 8x8",
       "impression recorded", "tap n2 call-to-action", "ok tapped n2 call-to-action (asset 2002)"},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    expect(c.command, "ok loading ");
    const std::string name = std::string(c.command).substr(7, 2);
    EXPECT_EQ(send("wait " + name), c.delivered);
    const std::string snapshot = send("snapshot " + name);
    EXPECT_NE(snapshot.find(c.shown), std::string::npos) << snapshot;
    EXPECT_EQ(hits("/ping/native-impression", ++shown), shown);
    EXPECT_EQ(send(c.tap), c.tapped);
    EXPECT_EQ(hits("/ping/native-click", shown), shown);
  }
  EXPECT_EQ(send("screen"), "ok screen 375x667 status-bar=shown interface=portrait device=portrait; "
                            "n1 native at 0,20 320x150 shows \"Fresh bread\"; "
                            "n2 native at 0,170 320x150 shows \"Puzzle Garden\"");
}

}  // namespace adhost_shipped_scenarios_test
