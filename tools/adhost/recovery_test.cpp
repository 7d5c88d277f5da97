// Web processes that end under the component, end to end in adhost against the ad server:
// the hidden SDK-core page's (the next banner still loads, at once) and a shown banner's
// (its ad comes back in place, or the host is told the ad is over).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/uikit/image.h"
#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

using nlohmann::json;

// A banner that paints itself one colour and tells the server each time its page loads.
json solidAd(const std::string& name, json headers) {
  return {{"body", "<body style='margin:0;background:#1e90ff'>Solid<script>new Image().src = '{base}/beacon/" + name +
                       "-load?' + Math.random();</script></body>"},
          {"headers", std::move(headers)}};
}

// A banner that takes memory once told to (`grow()`), a step at a time, answering the
// watchdog between steps, so its process ends at its memory bound and never for a wait.
json hoardingAd() {
  return {{"body", "<body style='margin:0;background:#1e90ff'>Hoarding<script>new Image().src = "
                   "'{base}/beacon/hoarding-load?' + Math.random(); var kept = [];"
                   "function grow() { kept.push(new Array(1 << 20).fill(7)); setTimeout(grow, 0); }</script></body>"}};
}

class RecoveryTest : public adhost_test::HostedAdsTest {
 protected:
  json scenario() const override {
    return adserver::AdServer::parseScenario(
        json({{"ads",
               {{"solid", solidAd("solid", {{"X-Qvra-Tracking-Urls", "{base}/ping/solid-impression"}})},
                {"refreshing", solidAd("refreshing", {{"X-Qvra-Refresh-Rate", "30"}})},
                {"crashing", solidAd("crashing", json::object())},
                {"heavy", solidAd("heavy", json::object())},
                {"hoarding", hoardingAd()}}},
              {"ad_rules",
               {{{"when", {{"slotname", "refreshing"}}}, {"ad", "refreshing"}},
                {{"when", {{"slotname", "crashing"}}}, {"ad", "crashing"}},
                {{"when", {{"slotname", "heavy"}}}, {"ad", "heavy"}},
                {{"when", {{"slotname", "hoarding"}}}, {"ad", "hoarding"}}}},
              {"default_ad", "solid"}})
            .dump());
  }
  void showBanner(const std::string& name, const std::string& unit) {
    expect("banner " + name + " unit " + unit, "ok " + name + " QMABannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
  }
  // Whether the banner's snapshot is the ad's colour in its middle, asked until it is (a
  // reloaded page paints a moment after it loads), at most 30 s of real time.
  bool showsTheSolidAd(const std::string& name) {
    int shot = 0;
    return waitUntil(
        [&] {
          const auto file = root_ / (name + "-" + std::to_string(shot++) + ".png");
          if (send("snapshot " + name + " " + file.string()).rfind("ok snapshot", 0) != 0) return false;
          std::ifstream in(file, std::ios::binary);
          foundation::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          auto image = uikit::Image::imageWithData(bytes);
          if (!image || image->pixelWidth() == 0) return false;
          const std::size_t x = image->pixelWidth() * 3 / 4, y = image->pixelHeight() / 2;
          const std::size_t at = (y * image->pixelWidth() + x) * 4;
          const std::array<int, 3> seen{image->rgba()[at], image->rgba()[at + 1], image->rgba()[at + 2]};
          return std::abs(seen[0] - 0x1e) < 8 && std::abs(seen[1] - 0x90) < 8 && std::abs(seen[2] - 0xff) < 8;
        },
        30, std::chrono::milliseconds(50), clockSteps(0.05));
  }
};

TEST_F(RecoveryTest, AfterTheSDKCorePagesProcessEndsTheNextBannerLoadsAtOnce) {
  showBanner("b1", "solid");
  expect("crash-sdk-core", "ok crashed the SDK-core page");
  EXPECT_NE(askUntil("log", "SDK-core page's web process ended").find("SDK-core page's web process ended"),
            std::string::npos);
  // The next load reloads the page and is served: no 60 s wait for an answer that could
  // never come (the hand clock barely moves here).
  expect("load b1", "ok loading");
  expect("wait b1", "ok b1 adViewDidReceiveAd:");
  EXPECT_EQ(hits(adserver::AdServer::kPagePath, 2), 2u);
  EXPECT_EQ(hits(adserver::AdServer::kAdPath, 2), 2u);
  EXPECT_TRUE(showsTheSolidAd("b1"));
}

TEST_F(RecoveryTest, AShownBannerWhoseProcessEndsShowsItsAdAgainWithoutASecondImpression) {
  showBanner("b1", "solid");
  ASSERT_EQ(hits("/beacon/solid-load"), 1u);
  ASSERT_EQ(hits("/ping/solid-impression"), 1u);
  ASSERT_TRUE(showsTheSolidAd("b1"));

  expect("crash b1", "ok crashed b1");
  EXPECT_EQ(hits("/beacon/solid-load", 2), 2u);
  EXPECT_TRUE(showsTheSolidAd("b1"));
  // The same ad, not a new one: no request, no impression, no delegate message; adhost's
  // own event says the page's process ended.
  EXPECT_EQ(server_->requestsForPath("/ping/solid-impression").size(), 1u);
  EXPECT_EQ(server_->requestsForPath(adserver::AdServer::kAdPath).size(), 1u);
  EXPECT_EQ(send("events b1"), "ok events b1 adViewDidReceiveAd: | b1 pageProcessEnded the host ended it");
}

// A banner whose page ends over one of its bounds is over at once, never loaded again (a new
// process would start a fresh bound): its host hears which bound, and the events and the
// log say the same. One whose process crashed is loaded again in place, as before.
TEST_F(RecoveryTest, APageEndedOverABoundIsOverAtOnceAndACrashedOneIsLoadedAgain) {
  struct Row {
    const char* name;  // the banner, its unit and its creative
    const char* end;   // the command that ends its page; none: the page grows until it ends
    const char* why;
    bool over;
  };
  const Row rows[] = {
      {"crashing", "crash crashing", "the host ended it", false},
      {"heavy", "processor heavy 16", "it used too much processor time", true},
      {"hoarding", nullptr, "it went over its memory bound", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    const std::string beacon = "/beacon/" + name + "-load";
    showBanner(name, name);
    ASSERT_EQ(hits(beacon), 1u);
    if (row.end) {
      ASSERT_EQ(send(row.end).rfind("ok ", 0), 0u);
    } else {
      expect("js " + name + " grow(), 'growing'", "ok " + name + " js growing");
    }
    const std::string ended = name + " pageProcessEnded " + row.why;
    if (!row.over) {
      EXPECT_EQ(hits(beacon, 2), 2u) << "loaded again";
      EXPECT_EQ(askUntil("events " + name, ended), "ok events " + name + " adViewDidReceiveAd: | " + ended);
      continue;
    }
    const std::string told = name + " adView:didFailToReceiveAdWithError: code=11 The ad's page ended: " + row.why + ".";
    EXPECT_EQ(askUntil("events " + name, told), "ok events " + name + " adViewDidReceiveAd: | " + ended + " | " + told);
    EXPECT_NE(askUntil("log", "the ad is over").find(std::string("The ad's web process ended: ") + row.why +
                                                     "; the ad is over."),
              std::string::npos);
    // Over, and nothing brought it back.
    expect("js " + name + " 1+1", "error: " + name + " shows no ad");
    expect("clock advance 1", "ok clock");
    EXPECT_EQ(server_->requestsForPath(beacon).size(), 1u);
  }
}

// A banner whose ad is over, and one that never had an ad, show none: a script or a finger
// is told so.
TEST_F(RecoveryTest, ABannerWhoseAdIsOverOrNeverCameShowsNoAdToScriptsAndFingers) {
  expect("banner empty", "ok empty QMABannerView");
  expect("tap empty", "error: empty shows no ad");
  expect("tap empty at 10,10", "error: empty shows no ad");
  expect("js empty 1+1", "error: empty shows no ad");
  showBanner("s", "solid");
  expect("js s 1+1", "ok s js 2");
  auto told = [&] { return send("events s").find("could not be shown again") != std::string::npos; };
  for (int crashes = 0; !told() && crashes < 5; ++crashes) {
    if (send("crash s").rfind("ok crashed s", 0) != 0) break;
    waitUntil([&] { return told() || send("js s 1+1") == "ok s js 2"; });
  }
  ASSERT_TRUE(told()) << send("events s");
  expect("js s 1+1", "error: s shows no ad");
  expect("tap s", "error: s shows no ad");
}

TEST_F(RecoveryTest, ABannerWhoseProcessKeepsEndingIsOverTheHostIsToldAndItRefreshes) {
  showBanner("r", "refreshing");
  // Ended again whenever its page is back, until the host hears that the ad is over: three
  // ends at most (the first and one after each of its two reloads; an end while a reload
  // is still loading fails that reload, which is over sooner).
  int crashes = 0;
  std::size_t loads = 1;
  auto told = [&] { return send("events r").find("adView:didFailToReceiveAdWithError: code=11") != std::string::npos; };
  while (!told() && crashes < 5) {
    ASSERT_EQ(hits("/beacon/refreshing-load", loads), loads);
    if (send("crash r").rfind("ok crashed r", 0) != 0) break;
    ++crashes;
    // The reload (a new load of the page) or the word that the ad is over.
    waitUntil([&] { return told() || server_->requestsForPath("/beacon/refreshing-load").size() > loads; });
    loads = server_->requestsForPath("/beacon/refreshing-load").size();
  }
  EXPECT_TRUE(told()) << send("events r");
  EXPECT_LE(crashes, 3);
  EXPECT_GE(crashes, 2);
  // A refreshing banner asks for its next ad at once, which the host hears of.
  expect("wait r adViewDidReceiveAd", "ok r adViewDidReceiveAd:");
  EXPECT_EQ(hits(adserver::AdServer::kAdPath, 2), 2u);
  EXPECT_TRUE(showsTheSolidAd("r"));
}

}  // namespace
