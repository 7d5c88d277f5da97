// The reward-based video ad against the ad server: what it asks the SDK core, how every
// answer of the page and every response ends a load, and the reward road through the
// mediation's waterfall over a host reward adapter of the test's own.
#include "ads/slots/reward_based_video_ad.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ads/mediation/reward_based_video_mediation.h"
#include "ads/mediation/waterfall_test_support.h"
#include "ads/slots/format_test_support.h"
#include "platform/net/http.h"
#include "platform/net/test_server.h"
#include "platform/runtime/runtime.h"

namespace {

using formats_test::FormatFixture;
using foundation::Dictionary;
using foundation::Value;
using nlohmann::json;

constexpr const char* kAdapterClass = "TestRewardAdapter";
// More classes of the same adapter: connectors are one per class, so networks that are to be
// asked one after the other name classes of their own.
const char* const kAdapterClasses[] = {kAdapterClass, "TestRewardAdapterB", "TestRewardAdapterC", "TestRewardAdapterD"};

// A host reward adapter whose network's credentials steer it: "setup" "fail", "fill" "no",
// "hang" or "after-one" (no fill at its first request, an ad at every later one). The test reaches the live ones to play their video.
struct TestRewardAdapter : runtime::Object, QMAMRewardBasedVideoAdNetworkAdapter {
  using runtime::Object::Object;
  static std::vector<std::weak_ptr<TestRewardAdapter>>& live() {
    static std::vector<std::weak_ptr<TestRewardAdapter>> adapters;
    return adapters;
  }
  std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> connector;
  int setUps = 0;
  bool presented = false;
  // Set by a test: the next presentations fail before the ad opens.
  bool refusePresentation = false;
  void initWithQMAMAdNetworkConnector(std::weak_ptr<QMAMRewardBasedVideoAdNetworkConnectorProtocol> c) override {
    connector = std::move(c);
  }
  std::string credential(const char* key) {
    auto c = connector.lock();
    const foundation::Dictionary credentials = c ? c->credentials() : foundation::Dictionary{};
    const std::string* text = foundation::stringForKey(credentials, key);
    return text ? *text : "";
  }
  void setUpWithUserID(const std::optional<std::string>&) override {
    ++setUps;
    auto c = connector.lock();
    if (!c) return;
    if (credential("setup") == "fail") c->adapterDidFailToSetUpRewardBasedVideoAdWithError(*this, foundation::Error{"net", 1, {}});
    else if (credential("setup") != "hang" && credential("setup") != "later-fail") c->adapterDidSetUpRewardBasedVideoAd(*this);
  }
  int requests = 0;
  // The credentials' "n" of every network asked for an ad, by any adapter, in order.
  static std::vector<std::string>& askedNetworks() {
    static std::vector<std::string> asked;
    return asked;
  }
  void requestRewardBasedVideoAd() override {
    auto c = connector.lock();
    ++requests;
    askedNetworks().push_back(credential("n"));
    if (!c || credential("fill") == "hang" || (credential("fill") == "then-hang" && requests > 1)) return;
    if (credential("fill") == "no" || (credential("fill") == "after-one" && requests == 1)) {
      c->adapterDidFailToLoadRewardBasedVideoAdwithError(*this, foundation::Error{"net", 2, {}});
    } else if (credential("fill") == "from-another-thread") {
      std::thread([c, this] { c->adapterDidReceiveRewardBasedVideoAd(*this); }).join();
    } else {
      c->adapterDidReceiveRewardBasedVideoAd(*this);
    }
  }
  void presentRewardBasedVideoAdWithRootViewController(const std::shared_ptr<uikit::ViewController>&) override {
    if (refusePresentation) {
      if (auto c = connector.lock())
        c->adapterDidFailToLoadRewardBasedVideoAdwithError(*this, foundation::Error{"net", 7, {{"NSLocalizedDescription", "busy"}}});
      return;
    }
    presented = true;
    if (auto c = connector.lock()) {
      c->adapterDidOpenRewardBasedVideoAd(*this);
      c->adapterDidStartPlayingRewardBasedVideoAd(*this);
    }
  }
  void stopBeingDelegate() override { connector.reset(); }
};

json network(const std::string& id, json data, const char* adapterClass = kAdapterClass) {
  return {{"id", id}, {"data", std::move(data)}, {"adapters", json::array({"NoSuchAdapter", adapterClass})}};
}

// A mediation response for every ad request.
json mediationScenario(json config) {
  return {{"ads", {{"m", {{"response_type", "mediation"}, {"body", config.dump()}}}}}, {"default_ad", "m"}};
}

json rewardConfig(json networks, json settings = json::object()) {
  return {{"ad_type", "interstitial"}, {"settings", std::move(settings)}, {"ad_networks", std::move(networks)}};
}

struct RewardTest : FormatFixture {
  std::shared_ptr<QMARewardBasedVideoAd> ad;
  void SetUp() override {
    FormatFixture::SetUp();
    for (const char* name : kAdapterClasses) {
      auto cls = runtime::Class::make(name);
      cls->addProtocol(kQMAMRewardBasedVideoAdNetworkAdapterProtocol);
      cls->setFactory([](const runtime::ClassRef& c) {
        auto adapter = std::make_shared<TestRewardAdapter>(c);
        TestRewardAdapter::live().push_back(adapter);
        return adapter;
      });
      runtime::objc_registerClassPair(cls);
    }
    QMARewardBasedVideoAdMediationAdditions::install();
    ad = QMARewardBasedVideoAd::create();
    ad->setDelegate(host);
  }
  void TearDown() override {
    ad.reset();
    QMARewardBasedVideoAd::setMediationFactory(nullptr);
    TestRewardAdapter::live().clear();
    TestRewardAdapter::askedNetworks().clear();
    for (const char* name : kAdapterClasses) runtime::objc_disposeClassPair(name);
    FormatFixture::TearDown();
  }
  // The ad's mediation as the mediation part made it.
  std::shared_ptr<QMARewardBasedVideoAdMediationAdditions> mediation() const {
    return std::dynamic_pointer_cast<QMARewardBasedVideoAdMediationAdditions>(ad->mediation());
  }
  std::shared_ptr<TestRewardAdapter> adapter(std::size_t i) {
    return i < TestRewardAdapter::live().size() ? TestRewardAdapter::live()[i].lock() : nullptr;
  }
  bool loadAndHearTheEnd(const std::shared_ptr<QMARequest>& request = QMARequest::request()) {
    ad->loadRequestWithAdUnitIDUserID(request, "unit-r", "user-7");
    return pump([&] { return !ad->requestInProgress(); });
  }
};

TEST_F(RewardTest, TheRequestAsksForARewardedVideoWithTheUsersIDWhenThereIsOne) {
  useScenario(json::object());  // no fill
  for (const bool withUser : {true, false}) {
    SCOPED_TRACE(withUser);
    server->clearRequests();
    ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", withUser ? std::optional<std::string>("u 1") : std::nullopt);
    ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
    ASSERT_EQ(adRequests().size(), 1u);
    const std::string q = adRequests()[0].query;
    for (const char* part : {"rbv=1", "format=reward_mb", "slotname=unit-r", "request_id="})
      EXPECT_NE(q.find(part), std::string::npos) << part << " in " << q;
    EXPECT_EQ(q.find("rbv_user_id=u%201") != std::string::npos, withUser) << q;
    EXPECT_EQ(q.find("rbv_user_id") != std::string::npos, withUser);
  }
  EXPECT_EQ(ad->requestedAdType(), 2);
  EXPECT_EQ(ad->CSIIdentifier(), -1);
}

TEST_F(RewardTest, EveryRoadToAFailureEndsTheLoadOnceWithItsError) {
  const std::string page = adserver::AdServer::kPagePath;
  struct Row {
    const char* what;
    json scenario;
    long code;
    const char* message;
  };
  const Row rows[] = {
      {"invalid request", {{"answers", {{{"answer", "invalidRequest"}}}}}, 0, "Request object configured wrong."},
      {"an ad delivered by the page", {{"answers", {{{"answer", "loadAd"}, {"ad", {{"ad_html", "<p>x</p>"}}}}}}}, 11,
       "Error loading ad. Check with QuillonPelmarkAdSDK support team."},
      {"the page does not load", {{"files", {{page, {{"status", 500}, {"body", "down"}}}}}}, 2, "No network connection."},
      {"errors from the page", {{"answers", {{{"answer", "loadAdURL"}, {"extra", {{"errors", "bad"}}}}}}}, 0,
       "Request Error: Invalid ad request parameter(s). Check the Xcode console for details."},
      {"no fill", json::object(), 1, "Request Error: No ad to show."},
      {"an HTML ad", {{"ads", {{"h", {{"body", "<p>x</p>"}}}}}, {"default_ad", "h"}}, 13, "Invalid server response."},
      {"a JSON list", mediationScenario(json::array({1, 2})), 13, "Invalid server response."},
      {"no JSON", {{"ads", {{"m", {{"response_type", "mediation"}, {"body", "{nope"}}}}}, {"default_ad", "m"}}, 7,
       "Invalid server response."},
      {"no network list", mediationScenario({{"ad_type", "interstitial"}}), 7,
       "Request Error: The mediation response was invalid."},
      {"a banner configuration", mediationScenario({{"ad_type", "banner"}, {"ad_networks", json::array()}}), 7,
       "Invalid mediation adtype returned."},
      {"no network with an adapter",
       mediationScenario(rewardConfig(json::array({{{"id", "1"}, {"adapters", json::array({"NoSuchAdapter"})}}}))), 9,
       "No ad returned from any ad server."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    host = std::make_shared<formats_test::Host>();
    ad = QMARewardBasedVideoAd::create();
    ad->setDelegate(host);
    useScenario(row.scenario);
    ASSERT_TRUE(loadAndHearTheEnd());
    drainMain();
    ASSERT_EQ(host->heard.size(), 1u) << ::testing::PrintToString(host->heard);
    EXPECT_EQ(host->heard[0], "rewardBasedVideoAd:didFailToLoadwithError: " + std::to_string(row.code));
    EXPECT_EQ(host->plainErrors[0].domain, kQMAErrorDomain);
    EXPECT_EQ(host->plainErrors[0].localizedDescription(), row.message);
    EXPECT_FALSE(ad->isReady());
    if (std::string(row.what) == "errors from the page") {
      EXPECT_EQ(host->plainErrors[0].userInfo.count("js"), 1u);  // the request's parameters come along
    }
    if (row.code == 9) {
      EXPECT_TRUE(pump([&] { return server->requestsForPath("/nofill").size() == 1; }));
    }
  }
}

TEST_F(RewardTest, ASecondLoadWhileOneRunsIsOnlyLogged) {
  useScenario({{"answers", {{{"answer", "silence"}}}}});
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-other", "user-8");
  EXPECT_TRUE(logged("Ignoring request. Another request is already in progress."));
  EXPECT_EQ(ad->adUnitID(), std::optional<std::string>("unit-r"));
  EXPECT_TRUE(ad->requestInProgress());
  ad->presentFromRootViewController(root);  // nothing to show while a load runs
  EXPECT_TRUE(host->heard.empty());
}

TEST_F(RewardTest, AReadyAdURLInTheExtrasIsFetchedWithoutAskingThePage) {
  useScenario({{"files", {{"/preset/reward", {{"body", "<p>not mediation</p>"}}}}}});
  auto request = slots_test::requestWithExtras({{"_ad", Dictionary{{"ad_url", server->baseURL() + "/preset/reward"}}}});
  const auto calls = QMASDKCoreController::sharedInstance()->pendingRequestCount();
  ASSERT_TRUE(loadAndHearTheEnd(request));
  EXPECT_EQ(server->requestsForPath("/preset/reward").size(), 1u);
  EXPECT_TRUE(adRequests().empty());
  EXPECT_EQ(QMASDKCoreController::sharedInstance()->pendingRequestCount(), calls);
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAd:didFailToLoadwithError: 13"});
}

TEST_F(RewardTest, TheWinnersVideoOpensPlaysRewardsWithTheConfigurationsRewardAndCloses) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", {{"pubid", "video-net"}})}),
                                             {{"rewards", {{{"rb_type", "gems"}, {"rb_amount", 3}}}}})));
  ad->presentFromRootViewController(root);  // not ready: nothing
  ASSERT_TRUE(loadAndHearTheEnd());
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAdDidReceiveAd:"});
  EXPECT_TRUE(ad->isReady());
  ad->presentFromRootViewController(root);
  EXPECT_FALSE(ad->isReady());
  auto played = adapter(0);
  ASSERT_TRUE(played && played->presented);
  auto c = played->connector.lock();
  c->adapterDidRewardUserWithReward(*played, QMAAdReward::initWithRewardTypeRewardAmount("coins", QMADecimalNumber::fromInteger(9)));
  c->adapterDidCloseRewardBasedVideoAd(*played);
  EXPECT_EQ(host->heard, (std::vector<std::string>{"rewardBasedVideoAdDidReceiveAd:", "rewardBasedVideoAdDidOpen:",
                                                   "rewardBasedVideoAdDidStartPlaying:",
                                                   "rewardBasedVideoAd:didRewardUserWithReward: gems 3",
                                                   "rewardBasedVideoAdDidClose:"}));
  // The configuration's impression ping and the network's own, each the built-in one.
  ASSERT_TRUE(pump([&] { return server->requestsForPath("/imp").size() == 2; }));
  drainMain();
  EXPECT_EQ(server->requestsForPath("/imp").size(), 2u);
}

TEST_F(RewardTest, AnAdapterThatAnswersOnAnotherThreadIsHeardOnTheMainThread) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", {{"fill", "from-another-thread"}})}))));
  ASSERT_TRUE(loadAndHearTheEnd());  // the outcome and the host's message come on the main thread (checked)
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAdDidReceiveAd:"});
  EXPECT_TRUE(ad->isReady());
}

TEST_F(RewardTest, ALoadWhoseSDKCoreAnswerNeverComesFailsWithErrorFiveAndTheNextLoadIsTaken) {
  useScenario({{"answers", {{{"answer", "silence"}}}}});
  // Unanswered requests stay with the SDK-core controller: counted from here.
  auto controller = QMASDKCoreController::sharedInstance();
  const std::size_t pending = controller->pendingRequestCount();
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ASSERT_TRUE(pump([&] { return controller->pendingRequestCount() == pending + 1; })) << "the request reached the page";
  drainMain();
  foundation::Clock::advance(QMASlot::kSDKCoreAnswerTimeout - 1);
  drainMain();
  EXPECT_TRUE(ad->requestInProgress());
  foundation::Clock::advance(2);
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAd:didFailToLoadwithError: 5"});
  // The page's answer after the time-out is not taken.
  ad->loadAdURLWithParameters({{"url", "http://127.0.0.1:9/late"}});
  drainMain();
  EXPECT_EQ(host->heard.size(), 1u);
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-next", "user-7");
  EXPECT_TRUE(ad->requestInProgress());
  EXPECT_EQ(ad->adUnitID(), std::optional<std::string>("unit-next"));
  // The test ends once the next load's request has reached the page: its parameters are
  // built on the controller's request queue, from the process's device facts, bundle and
  // store, which the fixture resets as the test ends and the process's exit destroys. Left
  // running (on a loaded machine the queue's turn comes late), that work can meet them
  // being taken down and abort the process.
  ASSERT_TRUE(pump([&] { return controller->pendingRequestCount() == pending + 2; })) << "the next request reached the page";
}

TEST_F(RewardTest, AnEarlierRequestsTimeOutNeverEndsALaterRequestOfTheSameConnector) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", {{"fill", "then-hang"}})}),
                                             {{"ad_network_timeout_millis", 1000}})));
  ASSERT_TRUE(loadAndHearTheEnd());
  ASSERT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAdDidReceiveAd:"});
  foundation::Clock::advance(0.5);
  drainMain();
  // The same connector is asked again while the first request's time-out is still due.
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ASSERT_TRUE(pump([&] { return adapter(0) && adapter(0)->requests == 2; }));
  foundation::Clock::advance(0.7);  // the first request's time-out is due now
  drainMain();
  EXPECT_TRUE(ad->requestInProgress());
  EXPECT_EQ(host->heard.size(), 1u);
  foundation::Clock::advance(0.5);  // the second request's own time-out
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
  EXPECT_EQ(host->heard.back(), "rewardBasedVideoAd:didFailToLoadwithError: 9");
}

TEST_F(RewardTest, ANetworkWhoseSetUpFailedWhileAnotherWasAskedIsNotAskedForAnAd) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", {{"fill", "hang"}}, kAdapterClasses[0]),
                                                          network("2", {{"setup", "later-fail"}}, kAdapterClasses[1])}),
                                             {{"ad_network_timeout_millis", 1000}})));
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ASSERT_TRUE(pump([&] { return adapter(0) && adapter(0)->requests == 1 && adapter(1); }));
  auto second = adapter(1);
  // The second network's set-up fails while the first is being asked.
  second->connector.lock()->adapterDidFailToSetUpRewardBasedVideoAdWithError(*second, foundation::Error{"net", 1, {}});
  drainMain();
  foundation::Clock::advance(1.1);
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
  EXPECT_EQ(second->requests, 0);
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAd:didFailToLoadwithError: 9"});
}

TEST_F(RewardTest, AnAdURLThatIsNoTextIsNoAdURL) {
  useScenario({{"answers", {{{"answer", "silence"}}}}});
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", std::nullopt);
  ad->loadAdURLWithParameters({{"url", 5}});
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAd:didFailToLoadwithError: 1"});
}

TEST_F(RewardTest, TheRewardIsTheAdaptersWithoutAListAndNoneWhenTheListsFirstCannotBeRead) {
  struct Row {
    json settings;
    const char* heard;
  };
  for (const Row& row : {Row{json::object(), "rewardBasedVideoAd:didRewardUserWithReward: coins 9"},
                         Row{{{"rewards", {{{"rb_type", "gems"}}}}}, "rewardBasedVideoAd:didRewardUserWithReward: (none)"}}) {
    host = std::make_shared<formats_test::Host>();
    ad = QMARewardBasedVideoAd::create();
    ad->setDelegate(host);
    TestRewardAdapter::live().clear();
    useScenario(mediationScenario(rewardConfig(json::array({network("1", json::object())}), row.settings)));
    ASSERT_TRUE(loadAndHearTheEnd());
    ad->presentFromRootViewController(root);
    auto played = adapter(0);
    ASSERT_TRUE(played);
    played->connector.lock()->adapterDidRewardUserWithReward(
        *played, QMAAdReward::initWithRewardTypeRewardAmount("coins", QMADecimalNumber::fromInteger(9)));
    EXPECT_EQ(host->heard.back(), row.heard);
  }
}

TEST_F(RewardTest, TheWaterfallMovesPastFailedSetUpsNoFillAndATimeOutToTheNetworkThatDelivers) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", {{"setup", "fail"}}, kAdapterClasses[0]),
                                              network("2", {{"fill", "no"}}, kAdapterClasses[1]),
                                              network("3", {{"fill", "hang"}}, kAdapterClasses[2]),
                                              network("4", {{"pubid", "last"}}, kAdapterClasses[3])}),
                                             {{"ad_network_timeout_millis", 2500}})));
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ASSERT_TRUE(pump([&] {
    const auto& asked = mediation()->requestingConnector();
    return asked && asked->adNetworkConfig()->networkID() == std::optional<std::string>("3");
  }));
  EXPECT_EQ(mediation()->connectors().count(kAdapterClasses[0]), 0u);  // its set-up failed: dropped
  foundation::Clock::advance(2.4);
  drainMain();
  EXPECT_TRUE(ad->requestInProgress());  // not yet timed out
  foundation::Clock::advance(0.2);
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAdDidReceiveAd:"});
  EXPECT_EQ(mediation()->receivedConnector()->adNetworkConfig()->networkID(), std::optional<std::string>("4"));
  // A late answer of the network that timed out changes nothing.
  auto late = adapter(2);
  ASSERT_TRUE(late);
  late->connector.lock()->adapterDidReceiveRewardBasedVideoAd(*late);
  EXPECT_EQ(mediation()->receivedConnector()->adNetworkConfig()->networkID(), std::optional<std::string>("4"));
  EXPECT_EQ(host->heard.size(), 1u);
}

TEST_F(RewardTest, ASetUpThatNeverEndsIsDroppedAtTheFirstLoadAfterItsTimeOutAndMadeAgain) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", {{"setup", "hang"}})}), {{"ad_network_timeout_millis", 1000}})));
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ASSERT_TRUE(pump([&] { return mediation()->requestingConnector() != nullptr; }));
  foundation::Clock::advance(1.1);
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
  EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAd:didFailToLoadwithError: 9"});
  auto first = adapter(0);
  ASSERT_TRUE(first && first->connector.lock());
  ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), "unit-r", "user-7");
  ASSERT_TRUE(pump([&] { return TestRewardAdapter::live().size() == 2; }));
  EXPECT_FALSE(first->connector.lock());  // told to stop being the old connector's delegate
  EXPECT_EQ(adapter(1)->setUps, 1);
  foundation::Clock::advance(1.1);
  ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
}

// Networks whose adapters fail inside the request are asked one after the other at one
// depth of stack, in the configuration's order. The failing networks name one adapter
// class: one connector, set up once, stands in the queue once per entry and is asked each
// time; a long waterfall ends in the last network's ad (a class of its own) or in error 9.
TEST_F(RewardTest, ALongWaterfallOfNetworksFailingInsideTheCallEndsInFillOrErrorNine) {
  for (const bool lastFills : {true, false}) {
    SCOPED_TRACE(lastFills ? "the last network fills" : "none fills");
    json networks = json::array();
    // Every entry of the class is asked through the connector made for the first.
    std::vector<std::string> expected(waterfall_test::kLongWaterfall, "0");
    for (std::size_t i = 0; i < waterfall_test::kLongWaterfall; ++i)
      networks.push_back(network(std::to_string(i), {{"fill", "no"}, {"n", std::to_string(i)}}));
    if (lastFills) {
      networks.push_back(network("last", {{"n", "last"}}, kAdapterClasses[1]));
      expected.push_back("last");
    }
    useScenario(mediationScenario(rewardConfig(std::move(networks))));
    host = std::make_shared<formats_test::Host>();
    ad = QMARewardBasedVideoAd::create();
    ad->setDelegate(host);
    TestRewardAdapter::live().clear();
    TestRewardAdapter::askedNetworks().clear();
    ASSERT_TRUE(loadAndHearTheEnd());
    EXPECT_EQ(host->heard, std::vector<std::string>{lastFills ? "rewardBasedVideoAdDidReceiveAd:"
                                                              : "rewardBasedVideoAd:didFailToLoadwithError: 9"});
    EXPECT_TRUE(TestRewardAdapter::askedNetworks() == expected) << TestRewardAdapter::askedNetworks().size() << " asked";
    ASSERT_EQ(TestRewardAdapter::live().size(), lastFills ? 2u : 1u);  // one adapter per class
    EXPECT_EQ(adapter(0)->setUps, 1);
    EXPECT_EQ(mediation()->connectors().size(), TestRewardAdapter::live().size());
    if (lastFills) {
      ASSERT_TRUE(mediation()->receivedConnector());
      EXPECT_EQ(mediation()->receivedConnector()->adNetworkConfig()->networkID(), std::optional<std::string>("last"));
    }
  }
}

// Connectors are one per adapter class and kept across loads. Entries of one class share
// one connector, set up once and queued once per entry, which keeps the first entry's
// credentials and URLs and the configuration it was made with; a later load's entry of the
// class is asked through it as it is. The configuration's own pings follow the load's
// configuration.
TEST_F(RewardTest, NetworksOfOneAdapterClassShareOneConnectorKeptAcrossLoadsAndSetUpOnce) {
  auto withURLs = [](json entry, const std::string& tag) {
    entry["imp_urls"] = json::array({"{base}/ping/net-imp-" + tag + "?q=@fk_qdata@"});
    entry["clickurl"] = json::array({"{base}/ping/net-click-" + tag + "?q=@fk_qdata@"});
    return entry;
  };
  auto config = [](json networks, const std::string& tag) {
    json c = rewardConfig(std::move(networks), {{"imp_urls", json::array({"{base}/ping/cfg-imp-" + tag + "?q=@fk_qdata@"})}});
    c["qdata"] = "q" + tag;
    return c;
  };
  // The first entry fails its first request and fills later ones; the second entry of the
  // class would fill at once with its own data.
  const json answers = {
      {"a", config(json::array({withURLs(network("1", {{"fill", "after-one"}, {"pubid", "first"}, {"n", "1"}}), "1"),
                                withURLs(network("2", {{"pubid", "second"}, {"n", "2"}}), "2")}),
                   "a")},
      {"b", config(json::array({withURLs(network("3", {{"fill", "no"}, {"pubid", "third"}, {"n", "3"}}), "3")}), "b")}};
  json scenario = {{"ads", json::object()}, {"ad_rules", json::array()}};
  for (const auto& [unit, body] : answers.items()) {
    scenario["ads"][unit] = {{"response_type", "mediation"}, {"body", body.dump()}};
    scenario["ad_rules"].push_back({{"when", {{"slotname", unit}}}, {"ad", unit}});
  }
  useScenario(scenario);
  auto loadAndPresent = [&](const char* unit) {
    ad->loadRequestWithAdUnitIDUserID(QMARequest::request(), unit, "user-7");
    if (!pump([&] { return !ad->requestInProgress(); })) return false;
    ad->presentFromRootViewController(root);
    return true;
  };
  auto onePing = [&](const std::string& path) {
    if (!pump([&] { return !server->requestsForPath(path).empty(); })) return std::string("(no ping to " + path + ")");
    return server->requestsForPath(path)[0].query;
  };

  // One connector for both entries: set up once, asked twice with the first entry's data.
  ASSERT_TRUE(loadAndPresent("a"));
  EXPECT_EQ(host->heard.front(), "rewardBasedVideoAdDidReceiveAd:");
  ASSERT_EQ(TestRewardAdapter::live().size(), 1u);
  ASSERT_EQ(mediation()->connectors().size(), 1u);
  const auto connector = mediation()->connectors().begin()->second;
  EXPECT_EQ(adapter(0)->setUps, 1);
  EXPECT_EQ(TestRewardAdapter::askedNetworks(), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(connector->publisherId(), std::optional<std::string>("first"));
  EXPECT_EQ(mediation()->receivedConnector(), connector);
  EXPECT_EQ(onePing("/ping/cfg-imp-a"), "q=qa");
  EXPECT_EQ(onePing("/ping/net-imp-1"), "q=qa");
  auto shown = adapter(0);
  shown->connector.lock()->adapterDidGetAdClick(*shown);
  EXPECT_EQ(onePing("/ping/net-click-1"), "q=qa");

  // The next load's entry of the class: the same connector and adapter, not set up again,
  // its first entry's data, URLs and configuration (qdata) kept.
  TestRewardAdapter::askedNetworks().clear();
  ASSERT_TRUE(loadAndPresent("b"));
  EXPECT_EQ(std::count(host->heard.begin(), host->heard.end(), "rewardBasedVideoAdDidReceiveAd:"), 2);
  EXPECT_EQ(std::count(host->heard.begin(), host->heard.end(), "rewardBasedVideoAdDidOpen:"), 2);
  EXPECT_EQ(TestRewardAdapter::live().size(), 1u);
  EXPECT_EQ(mediation()->connectors().begin()->second, connector);
  EXPECT_EQ(adapter(0)->setUps, 1);
  EXPECT_EQ(TestRewardAdapter::askedNetworks(), std::vector<std::string>{"1"});
  EXPECT_EQ(onePing("/ping/cfg-imp-b"), "q=qb");
  ASSERT_TRUE(pump([&] { return server->requestsForPath("/ping/net-imp-1").size() == 2; }));
  EXPECT_EQ(server->requestsForPath("/ping/net-imp-1")[1].query, "q=qa");
  drainMain();
  for (const char* never : {"/ping/net-imp-2", "/ping/net-imp-3", "/ping/net-click-2", "/imp"})
    EXPECT_TRUE(server->requestsForPath(never).empty()) << never;
}

// Every presentation and every click sends a configuration ping and a network ping: each
// side's list when it has one, else the built-in template. The values this path does not
// have (ad location, network ID, allocation ID, exit codes, durations) leave their macros
// as written; qdata and the refresh flag are filled. The no-fill ping of a configuration
// without networks keeps @fk_aec@ and @fk_adt@.
TEST_F(RewardTest, EveryPresentationAndClickPingsTheConfigurationAndTheNetworkLeavingMacrosWithoutAValue) {
  const std::string macros = "loc=@fk_adlocid@&net=@fk_adnetid@&alloc=@fk_allocid@&aec=@fk_aec@&adt=@fk_adt@&q=@fk_qdata@&nr=@fk_adnetrefresh@";
  const std::string asWritten = "loc=@fk_adlocid@&net=@fk_adnetid@&alloc=@fk_allocid@&aec=@fk_aec@&adt=@fk_adt@&q=qd&nr=0";
  json listed = network("2", json::object());
  listed["allocation_id"] = "al-2";
  listed["imp_urls"] = json::array({"{base}/ping/net-imp?" + macros});
  listed["clickurl"] = json::array({"{base}/ping/net-click?" + macros});
  json withLists = rewardConfig(json::array({listed}), {{"imp_urls", json::array({"{base}/ping/cfg-imp?" + macros})},
                                                        {"click_urls", json::array({"{base}/ping/cfg-click?" + macros})}});
  withLists["qdata"] = "qd";
  json builtIn = rewardConfig(json::array({network("2", json::object())}));
  builtIn["qdata"] = "qd";
  struct Row {
    const char* what;
    json config;
    std::vector<std::string> impressions, clicks;  // the paths pinged, each as often as listed
  };
  const Row rows[] = {{"the lists", withLists, {"/ping/cfg-imp", "/ping/net-imp"}, {"/ping/cfg-click", "/ping/net-click"}},
                      {"the built-in templates", builtIn, {"/imp", "/imp"}, {"/clk", "/clk"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A reward-based video ad of its own: connectors outlive loads.
    host = std::make_shared<formats_test::Host>();
    ad = QMARewardBasedVideoAd::create();
    ad->setDelegate(host);
    TestRewardAdapter::live().clear();
    server->clearRequests();
    useScenario(mediationScenario(row.config));
    ASSERT_TRUE(loadAndHearTheEnd());
    ad->presentFromRootViewController(root);
    auto shown = adapter(0);
    ASSERT_TRUE(shown && shown->presented);
    shown->connector.lock()->adapterDidGetAdClick(*shown);
    auto count = [&](const std::vector<std::string>& paths, const std::string& path) {
      return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
    };
    auto allHere = [&] {
      for (const auto& p : row.impressions)
        if (server->requestsForPath(p).size() < count(row.impressions, p)) return false;
      for (const auto& p : row.clicks)
        if (server->requestsForPath(p).size() < count(row.clicks, p)) return false;
      return true;
    };
    ASSERT_TRUE(pump(allHere));
    drainMain();
    for (const char* path : {"/imp", "/clk", "/ping/cfg-imp", "/ping/net-imp", "/ping/cfg-click", "/ping/net-click"}) {
      SCOPED_TRACE(path);
      const auto pings = server->requestsForPath(path);
      ASSERT_EQ(pings.size(), count(row.impressions, path) + count(row.clicks, path));
      for (const auto& ping : pings) {
        const std::string& q = ping.query;
        if (path[1] == 'p') {
          EXPECT_EQ(q, asWritten);
          continue;
        }
        EXPECT_EQ(q.rfind("ad_loc=@fk_adlocid@&qdata=qd&ad_network_id=@fk_adnetid@&js=", 0), 0u) << q;
        EXPECT_EQ(waterfall_test::queryValue(q, "nr"), "0");
        if (std::string(path) == "/imp") {
          EXPECT_NE(q.find("&adt=@fk_adt@&aec=@fk_aec@"), std::string::npos) << q;
        }
      }
    }
  }
  // The no-fill ping of a configuration without networks.
  server->clearRequests();
  useScenario(mediationScenario(rewardConfig(json::array())));
  ASSERT_TRUE(loadAndHearTheEnd());
  ASSERT_TRUE(pump([&] { return server->requestsForPath("/nofill").size() == 1; }));
  const std::string nofill = server->requestsForPath("/nofill")[0].query;
  EXPECT_EQ(nofill.rfind("ad_loc=@fk_adlocid@&qdata=&js=", 0), 0u) << nofill;
  EXPECT_NE(nofill.find("&aec=@fk_aec@&adt=@fk_adt@"), std::string::npos) << nofill;
}

// A presentation the adapter cannot make counts no impression: the host hears why (the
// adapter's error) and the ad stays ready; a later presentation that shows sends the
// configuration's and the network's impression ping once each. An adapter's failure after
// its ad opened is no presentation's.
TEST_F(RewardTest, APresentationTheAdapterCannotMakePingsNoImpressionTellsTheHostWhyAndKeepsTheAdReady) {
  useScenario(mediationScenario(rewardConfig(json::array({network("1", json::object())}))));
  ASSERT_TRUE(loadAndHearTheEnd());
  auto video = adapter(0);
  ASSERT_TRUE(video);
  video->refusePresentation = true;
  ad->presentFromRootViewController(root);
  ASSERT_EQ(host->heard, (std::vector<std::string>{"rewardBasedVideoAdDidReceiveAd:", "rewardBasedVideoAd:didFailToLoadwithError: 7"}));
  EXPECT_EQ(host->plainErrors.back().domain, "net");
  EXPECT_EQ(host->plainErrors.back().localizedDescription(), "busy");
  EXPECT_TRUE(ad->isReady());
  EXPECT_FALSE(video->presented);
  // Messages of an adapter whose ad did not show reach nobody.
  video->connector.lock()->adapterDidCloseRewardBasedVideoAd(*video);
  EXPECT_EQ(host->heard.size(), 2u);

  video->refusePresentation = false;
  ad->presentFromRootViewController(root);
  EXPECT_TRUE(video->presented);
  EXPECT_FALSE(ad->isReady());
  EXPECT_EQ(host->heard.back(), "rewardBasedVideoAdDidStartPlaying:");
  ASSERT_TRUE(pump([&] { return server->requestsForPath("/imp").size() == 2; }));
  // A failure after the ad opened is not a presentation's: the host hears nothing of it.
  video->connector.lock()->adapterDidFailToLoadRewardBasedVideoAdwithError(*video, foundation::Error{"net", 8, {}});
  drainMain();
  EXPECT_EQ(host->heard.back(), "rewardBasedVideoAdDidStartPlaying:");
  EXPECT_EQ(server->requestsForPath("/imp").size(), 2u);  // the refused presentation pinged nothing
  EXPECT_FALSE(ad->isReady());
}

// A bare server on 127.0.0.1 that answers its first request with the head of a mediation
// answer announcing `length` bytes (with `more` header lines), then sends nothing and waits
// for the client to close the connection (or for its own end).
class AnnouncingServer {
 public:
  AnnouncingServer(std::uint64_t length, std::string more) : length_(length), more_(std::move(more)) {
    listen_ = net::testing::listenOnLoopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnnouncingServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  AnnouncingServer(const AnnouncingServer&) = delete;
  AnnouncingServer& operator=(const AnnouncingServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mediation"; }
  bool clientClosed() const { return clientClosed_; }

 private:
  void serve() {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Qvra-Mediation: 1\r\n" + more_ +
                             "Content-Length: " + std::to_string(length_) + "\r\n\r\n";
    [[maybe_unused]] auto written = write(fd, head.data(), head.size());
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (read(fd, buffer, sizeof buffer) <= 0) {
        clientClosed_ = true;
        break;
      }
    }
    close(fd);
  }

  std::uint64_t length_;
  std::string more_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> clientClosed_ = false;
  std::thread thread_;
};

// A mediation answer whose Content-Length is over the body bound fails the load at once,
// with no byte of its body read, whether its body is coded or not (a coded length over the
// bound is over it too): the hand clock never moves here, so no time-out (the fetch's
// 60 s) can be what ends it, and the client closes the connection.
TEST_F(RewardTest, AMediationAnswerWhoseContentLengthIsOverTheBoundFailsAtOnceBeforeItsBodyIsRead) {
  useScenario(json::object());
  for (const char* coding : {"", "Content-Encoding: gzip\r\n", "Content-Encoding: deflate\r\n"}) {
    SCOPED_TRACE(coding);
    host = std::make_shared<formats_test::Host>();
    ad = QMARewardBasedVideoAd::create();
    ad->setDelegate(host);
    AnnouncingServer announcing(net::kDefaultMaxBodySize + 1, coding);
    auto request = slots_test::requestWithExtras({{"_ad", Dictionary{{"ad_url", announcing.url()}}}});
    ad->loadRequestWithAdUnitIDUserID(request, "unit-r", "user-7");
    ASSERT_TRUE(pump([&] { return !ad->requestInProgress(); }));
    EXPECT_EQ(host->heard, std::vector<std::string>{"rewardBasedVideoAd:didFailToLoadwithError: 2"});
    EXPECT_TRUE(pump([&] { return announcing.clientClosed(); }));
  }
}

}  // namespace
