// Waterfalls of banners and interstitials over adapters registered by name, driven by the
// hand clock: the ad server answers every ad request with a mediation configuration and
// records the mediation pings.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ads/mediation/custom_event_adapter.h"
#include "ads/mediation/waterfall_test_support.h"
#include "ads/present/intermission.h"
#include "platform/foundation/clock.h"

namespace waterfall_test {

using formats_test::FormatFixture;
using mediation_test::kFillAdapter;
using mediation_test::kNoFillAdapter;
using mediation_test::kSilentAdapter;
using mediation_test::kTwiceAdapter;
using mediation_test::TestAdapter;
using nlohmann::json;

// Network 1 names an adapter that is not registered, network 2 does not fill and network 3 fills
// with its own data, so the waterfall stops at 3. The impression's aec lists one exit code per
// network tried, in configuration order: 4 for the missing adapter, 1 for the no-fill, 0 for the
// fill.
TEST_F(Waterfall, TheFirstNetworkThatFillsIsShownAndItsImpressionCarriesTheExitCodesBeforeIt) {
  useScenario(waterfallScenario(configFor("banner", json::array({networkEntry("1", "NoSuchAdapterEither"),
                                                                 networkEntry("2", kNoFillAdapter),
                                                                 networkEntry("3", kFillAdapter, {{"pubid", "p3"}}),
                                                                 networkEntry("4", kFillAdapter)}))));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  auto manager = managerOf(banner->slot());
  ASSERT_TRUE(manager->receivedConnector());
  // The received connector keeps the configuration entry of the network that filled, and its
  // publisher ID comes from that entry's data ("pubid": "p3").
  EXPECT_EQ(manager->receivedConnector()->networkConfig()->networkID(), std::optional<std::string>("3"));
  EXPECT_EQ(manager->receivedConnector()->publisherId(), std::optional<std::string>("p3"));
  EXPECT_EQ(banner->slot()->adNetworkClassName(), std::optional<std::string>(kFillAdapter));
  // Two instances, not three: network 1 had no adapter to make, so only networks 2 and 3 were
  // instantiated.
  EXPECT_EQ(TestAdapter::live().size(), 2u);  // the fourth network was never asked
  // Once a network fills, the request is over and no time-out timer is left running that could
  // move the waterfall on.
  EXPECT_FALSE(manager->requestInProgress());
  EXPECT_FALSE(manager->adNetworkTimeoutTimer());
  const std::string impression = ping("/imp");
  EXPECT_EQ(valueIn(impression, "aec"), "4,1,0");
  EXPECT_EQ(valueIn(impression, "ad_network_id"), "3");
  EXPECT_EQ(valueIn(impression, "qdata"), "qd");
  EXPECT_EQ(valueIn(impression, "ad_loc"), "unit-1");
  EXPECT_EQ(valueIn(impression, "nr"), "0");
  // A fill means no no-fill ping is sent, and the host never hears a failure.
  EXPECT_TRUE(server->requestsForPath("/nofill").empty());
  EXPECT_EQ(host->count(QMABannerViewDelegate::kAdViewDidFailToReceiveAdWithError), 0);
}

// Each row runs its own waterfall in which every network fails. The aec on the no-fill ping then
// records how each network failed.
TEST_F(Waterfall, EveryNetworkFailingInTurnEndsInErrorNineWithTheNoFillPing) {
  struct Row {
    const char* what;
    json networks;
    long error;
    const char* exitCodes;
  };
  // First row: 1 for the plain no-fill, 2 for the no-fill whose data asks for an error, and 4 for
  // the adapter named "Nope" that does not exist. Second row: an empty list records no codes at
  // all.
  const Row rows[] = {
      {"no fill, an error, no adapter",
       json::array({networkEntry("1", kNoFillAdapter), networkEntry("2", kNoFillAdapter, {{"error", "yes"}}), networkEntry("3", "Nope")}),
       9, "1,2,4"},
      {"no networks at all", json::array(), 9, "@fk_aec@"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    useScenario(waterfallScenario(configFor("banner", row.networks)));
    // The fixture's host lives across rows, so the previous row's events are cleared before this
    // row's load.
    host->heard.clear();
    auto banner = placedBanner();
    banner->loadRequest(QMARequest::request());
    ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidFailToReceiveAdWithError));
    // Both rows end with the same request error code, 9, whatever mix of failures led there.
    EXPECT_EQ(host->errors.back().code, row.error);
    EXPECT_EQ(host->count(QMABannerViewDelegate::kAdViewDidReceiveAd), 0);
    const std::string nofill = ping("/nofill");
    EXPECT_EQ(valueIn(nofill, "aec"), row.exitCodes);
    // Nothing recorded since the waterfall began: both macros stay with their at signs.
    if (row.networks.empty()) {
      EXPECT_NE(nofill.find("&aec=@fk_aec@&adt=@fk_adt@"), std::string::npos) << nofill;
    }
    EXPECT_FALSE(managerOf(banner->slot())->requestInProgress());
    // The banner is detached so that the next row places a fresh one and gets a fresh slot and
    // manager.
    banner->removeFromSuperview();
  }
}

// Network 1 never answers, so it is dropped at the configured 2500 ms time-out and network 2 is
// asked straight away. The impression's aec "3,0" reads as 3 for the timed-out network and 0 for
// the fill.
TEST_F(Waterfall, ANetworkThatNeverAnswersIsLeftAtItsTimeOutAndTheNextIsAskedAtOnce) {
  useScenario(waterfallScenario(configFor("banner", json::array({networkEntry("1", kSilentAdapter), networkEntry("2", kFillAdapter)}),
                                          {{"ad_network_timeout_millis", 2500}})));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  std::shared_ptr<QMAMAdManager> manager;
  // The predicate both waits and stores the manager for later checks: it is true only once the
  // slot has a manager and that manager is asking network 1.
  ASSERT_TRUE(pump([&] { return (manager = managerOf(banner->slot())) && askedNetwork(manager) == "1"; }));
  // The silent network's adapter is the first one made, so it is index 0.
  auto silent = adapter(0);
  // 2.4 s is still under the 2.5 s time-out, so after draining the main queue the manager must
  // still be asking network 1.
  foundation::Clock::advance(2.4);
  drainMain();
  EXPECT_EQ(askedNetwork(manager), std::optional<std::string>("1"));
  // A further 0.2 s brings the total to 2.6 s, past 2.5 s. The timer fires, network 1 is let go
  // and network 2 fills.
  foundation::Clock::advance(0.2);
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  // The assertion is at-least-two because the second stopBeingDelegate arrives when the connector
  // is released. Only the first two calls are checked: the request, then the release at time-out.
  ASSERT_GE(silent->calls.size(), 2u);  // (its connector tells it again as it goes away)
  EXPECT_EQ(silent->calls[0], "getBannerWithSize");
  EXPECT_EQ(silent->calls[1], "stopBeingDelegate");
  EXPECT_EQ(valueIn(ping("/imp"), "aec"), "3,0");
}

// Network 1 answers only when the test tells it to ("later"), and network 2 never answers. The
// 1000 ms time-out moves the waterfall to network 2 first, and the late fill then arrives on
// network 1's old connector.
TEST_F(Waterfall, AnAnswerAfterItsTimeOutChangesNothingNotEvenTheNextNetworksTimeOut) {
  useScenario(waterfallScenario(configFor("banner", json::array({networkEntry("1", kFillAdapter, {{"later", "yes"}}),
                                                                 networkEntry("2", kSilentAdapter)}),
                                          {{"ad_network_timeout_millis", 1000}})));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  std::shared_ptr<QMAMAdManager> manager;
  ASSERT_TRUE(pump([&] { return (manager = managerOf(banner->slot())) && askedNetwork(manager) == "1"; }));
  auto late = adapter(0);
  // The connector is captured while network 1 is still being asked, so the late answer below goes
  // to the connector that has since been replaced.
  auto firstConnector = std::dynamic_pointer_cast<QMAMAdNetworkConnectorProtocol>(manager->requestingConnector());
  // 1.1 s passes the 1 s time-out, so network 2 becomes the network being asked and its own timer
  // starts.
  foundation::Clock::advance(1.1);
  ASSERT_TRUE(pump([&] { return askedNetwork(manager) == "2"; }));
  // The first network answers anyway, to the connector it was given.
  late->answerTo(firstConnector);
  drainMain();
  EXPECT_EQ(host->count(QMABannerViewDelegate::kAdViewDidReceiveAd), 0);
  // The late fill is dropped: nothing is received, the request is still in progress, and network
  // 2's timer is still armed and valid.
  EXPECT_FALSE(manager->receivedConnector());
  EXPECT_TRUE(manager->requestInProgress());
  ASSERT_TRUE(manager->adNetworkTimeoutTimer() && manager->adNetworkTimeoutTimer()->isValid());
  // Another 1.1 s times out network 2 as well. The no-fill aec "3,3" shows both networks recorded
  // as timed out, which means network 1's late fill left no record.
  foundation::Clock::advance(1.1);
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidFailToReceiveAdWithError));
  EXPECT_EQ(host->errors.back().code, QMARequestErrorCodeNoAdFromAnyNetwork);
  EXPECT_EQ(valueIn(ping("/nofill"), "aec"), "3,3");
}

// Network 2 would fill, so any later ask would show up as a second adapter instance.
TEST_F(Waterfall, ACancelStopsTheNetworkBeingAskedAndNothingIsReportedAfterIt) {
  useScenario(waterfallScenario(configFor("banner", json::array({networkEntry("1", kSilentAdapter), networkEntry("2", kFillAdapter)}),
                                          {{"ad_network_timeout_millis", 1000}})));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  std::shared_ptr<QMAMAdManager> manager;
  ASSERT_TRUE(pump([&] { return (manager = managerOf(banner->slot())) && askedNetwork(manager) == "1"; }));
  auto connector = manager->requestingConnector();
  // The slot's pending actions are cancelled first, then the manager is cancelled.
  banner->slot()->cancelPendingActions();
  manager->cancel();
  drainMain();
  EXPECT_FALSE(manager->requestingConnector());
  EXPECT_FALSE(manager->requestInProgress());
  // The cancelled connector is cut off from its manager, and its adapter's last call is the
  // release (stopBeingDelegate).
  EXPECT_EQ(connector->adManager(), nullptr);
  EXPECT_EQ(adapter(0)->calls.back(), "stopBeingDelegate");
  // Five seconds is well past the 1 s time-out. If the timer had survived the cancel, it would now
  // ask network 2 or report an event to the host.
  foundation::Clock::advance(5);
  drainMain();
  EXPECT_EQ(TestAdapter::live().size(), 1u);  // the second network is never asked
  EXPECT_TRUE(host->heard.empty());
}

// A single-network interstitial waterfall: the slot hears the receive once, and the impression is
// sent only when the network's adapter presents.
TEST_F(Waterfall, AnInterstitialIsReceivedOnceAndPresentedByItsNetwork) {
  useScenario(waterfallScenario(configFor("interstitial", json::array({networkEntry("1", kTwiceAdapter)}))));
  auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
  interstitial->setDelegate(host);
  interstitial->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
  drainMain();
  auto manager = managerOf(interstitial->slot());
  // The slot's exit-code record holds only the one fill, "0", once the receive has been heard.
  EXPECT_EQ(interstitial->slot()->slotStats()->adapterExitCodesParameter(), std::optional<std::string>("0"));
  // After the fill there is no network being asked any more; the adapter now belongs to the
  // received connector.
  EXPECT_FALSE(manager->requestingConnector());
  interstitial->presentFromRootViewController(root);
  drainMain();
  EXPECT_TRUE(adapter(0)->presented);
  EXPECT_EQ(host->count(QMAInterstitialDelegate::kInterstitialWillPresentScreen), 1);
  // The impression follows the presentation and carries the same single exit code.
  EXPECT_EQ(valueIn(ping("/imp"), "aec"), "0");
}

// The network's own interstitial screen holds the one screen of the application from the
// network's will-present to its did-dismiss: no other ad's takeover may begin meanwhile, and
// the screen is free before its host hears the end.
TEST_F(Waterfall, AnInterstitialItsNetworkPresentsHoldsTheScreenUntilTheNetworkReportsItGone) {
  useScenario(waterfallScenario(configFor("interstitial", json::array({networkEntry("1", kFillAdapter)}))));
  auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
  interstitial->setDelegate(host);
  interstitial->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
  drainMain();
  interstitial->presentFromRootViewController(root);
  // The network shows its screen with its own controller, as it reported.
  ASSERT_TRUE(root->presentViewController(std::make_shared<uikit::ViewController>(), false, nullptr));
  drainMain();
  EXPECT_EQ(host->count(QMAInterstitialDelegate::kInterstitialWillPresentScreen), 1);
  auto held = QMAIntermission::holdingScreen();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->isNetworkPresentation());
  // While the network's presentation holds the screen, the query returns true even when asked
  // about the interstitial's own slot.
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(interstitial->slot().get()));
  auto connector = managerOf(interstitial->slot())->receivedConnector();
  ASSERT_TRUE(connector);
  // The network's dismissal report, passed through the received connector, is what frees the
  // screen and makes the host hear the did-dismiss.
  connector->adapterDidDismissInterstitial(*adapter(0));
  drainMain();
  EXPECT_EQ(host->count(QMAInterstitialDelegate::kInterstitialDidDismissScreen), 1);
  EXPECT_FALSE(QMAIntermission::holdingScreen());
}

// The network's screen is the one it presents over the controller it was handed, not a modal
// the host had up already: once the network's own controller has gone without a report, the
// screen is free though the host's modal stays.
TEST_F(Waterfall, AModalTheHostHadUpIsNotTakenForTheNetworksInterstitial) {
  useScenario(waterfallScenario(configFor("interstitial", json::array({networkEntry("1", kFillAdapter)}))));
  auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
  interstitial->setDelegate(host);
  interstitial->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
  drainMain();
  auto hostModal = std::make_shared<uikit::ViewController>();
  ASSERT_TRUE(root->presentViewController(hostModal, false, nullptr));
  interstitial->presentFromRootViewController(root);
  auto network = std::make_shared<uikit::ViewController>();
  ASSERT_TRUE(hostModal->presentViewController(network, false, nullptr));
  drainMain();
  auto held = QMAIntermission::holdingScreen();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->isNetworkPresentation());
  // The network's controller goes away with no adapter report, yet the hold is released. Only the
  // host's modal remains presented on root.
  ASSERT_TRUE(network->dismissViewControllerAnimated(false, nullptr));
  EXPECT_EQ(root->presentedViewController(), hostModal);
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  // Passing nullptr excludes no slot, so false here means nobody holds the screen.
  EXPECT_FALSE(QMAIntermission::screenIsTakenByAnotherThan(nullptr));
  // The host's modal is dismissed so that root is left with nothing presented.
  root->dismissViewControllerAnimated(false, nullptr);
  drainMain();
}

// A configuration whose type does not fit the slot gives error 10 in either direction. A
// configuration that cannot be read gives 7: no network list, a body that is not JSON, or a
// network without an ID. No adapter is made in any row.
TEST_F(Waterfall, AConfigurationThatCannotServeTheSlotFailsItWithItsError) {
  struct Row {
    const char* what;
    bool interstitial;
    std::string body;
    long error;
  };
  const Row rows[] = {
      {"a banner slot, an interstitial configuration", false, configFor("interstitial", json::array()).dump(), 10},
      {"an interstitial slot, a banner configuration", true, configFor("mrec", json::array()).dump(), 10},
      {"no network list", false, R"({"ad_type": "banner"})", 7},
      {"no JSON", false, "this is no configuration", 7},
      {"a network without an ID", false, R"({"ad_networks": [{"adapters": ["WVTestFillAdapter"]}]})", 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The scenario is built by hand so that the body can be any text, including text that is not
    // JSON. Its one mediation ad, "m", is the default answer to every request.
    useScenario({{"ads", {{"m", {{"response_type", "mediation"}, {"body", row.body}}}}}, {"default_ad", "m"}});
    host->errors.clear();
    // The interstitial row waits on errors rather than on a named event, since both formats report
    // their failure through host->errors.
    if (row.interstitial) {
      auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
      interstitial->setDelegate(host);
      interstitial->loadRequest(QMARequest::request());
      ASSERT_TRUE(pump([&] { return !host->errors.empty(); }));
    } else {
      auto banner = placedBanner();
      banner->loadRequest(QMARequest::request());
      ASSERT_TRUE(pump([&] { return !host->errors.empty(); }));
      banner->removeFromSuperview();
    }
    EXPECT_EQ(host->errors.back().code, row.error);
    // Each of these failures happens before any network's adapter is instantiated.
    EXPECT_TRUE(TestAdapter::live().empty());
  }
}

// The configuration names the type "tiny". The banner slot still loads, and the manager's
// configuration ends up with a valid ad type.
TEST_F(Waterfall, AnUnknownConfiguredTypeTakesTheSlotsAndABannerResizesInPlaceWhenItsAdapterCan) {
  useScenario(waterfallScenario(configFor("tiny", json::array({networkEntry("1", kFillAdapter)}))));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  auto slot = banner->slot();
  ASSERT_TRUE(slot->mediationConfiguration());
  auto manager = managerOf(slot);
  EXPECT_TRUE(manager->config()->adType()->isValid());
  // A change to another banner size succeeds and is passed on to the live adapter as
  // changeAdSizeTo. A change to the interstitial type is refused.
  EXPECT_TRUE(slot->changeAdTypeTo(QMAAdType::bannerAdTypeForSize(kQMAAdSizeMediumRectangle)));
  EXPECT_EQ(adapter(0)->calls.back(), "changeAdSizeTo");
  EXPECT_FALSE(slot->changeAdTypeTo(QMAAdType::interstitialAdType()));
}

// Both networks fill, so the first one wins. Its later answers are network refreshes of the same
// ad, not new waterfall steps.
TEST_F(Waterfall, ABannerNetworkThatRefreshesAndThenFailsKeepsItsAdAndEndsTheWaterfall) {
  useScenario(waterfallScenario(configFor("banner", json::array({networkEntry("1", kFillAdapter), networkEntry("2", kFillAdapter)}))));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  auto manager = managerOf(banner->slot());
  auto own = adapter(0);
  // The network shows a new banner by itself: its impression says so.
  own->answerNow();
  drainMain();
  // Pings travel on their own: whichever arrives first, one says "nr" 0, the other 1.
  ping("/imp", 2);
  // A multiset is used because the two impressions may arrive in either order; only the pair of nr
  // values, one 0 and one 1, is fixed.
  std::multiset<std::string> refreshes;
  for (const auto& imp : server->requestsForPath("/imp")) refreshes.insert(valueIn(imp.query, "nr"));
  EXPECT_EQ(refreshes, (std::multiset<std::string>{"0", "1"}));
  EXPECT_EQ(manager->receivedConnector()->networkConfig()->networkID(), std::optional<std::string>("1"));
  // Then its next refresh fails.
  own->connector.lock()->adapterDidFailAd(*own, foundation::Error{"com.example.network", 9, {}});
  drainMain();
  // The slot stays marked as auto-refreshed, no second network is made, and the received connector
  // is still network 1's.
  EXPECT_TRUE(banner->slot()->hasAutoRefreshed());
  EXPECT_EQ(TestAdapter::live().size(), 1u);  // no further network
  EXPECT_EQ(manager->receivedConnector()->networkConfig()->networkID(), std::optional<std::string>("1"));
}

// Network 1 answers only on command. The answer is delivered from a joined background thread, so
// it is complete before the next check runs.
TEST_F(Waterfall, AnAdapterAnsweringOnAnotherThreadIsHeardOnTheMainThread) {
  useScenario(waterfallScenario(configFor("banner", json::array({networkEntry("1", kFillAdapter, {{"later", "yes"}})}))));
  auto banner = placedBanner();
  banner->loadRequest(QMARequest::request());
  std::shared_ptr<QMAMAdManager> manager;
  ASSERT_TRUE(pump([&] { return (manager = managerOf(banner->slot())) && askedNetwork(manager) == "1"; }));
  auto late = adapter(0);
  std::thread([late] { late->answerNow(); }).join();
  EXPECT_FALSE(manager->receivedConnector());  // not yet: the answer waits for the main thread
  // Pumping the main queue is what delivers the deferred answer.
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  EXPECT_EQ(manager->receivedConnector()->networkConfig()->networkID(), std::optional<std::string>("1"));
}

// Networks whose adapters fail inside the request are asked one after the other at one
// depth of stack, in the configuration's order: a long waterfall (an answer of some 900 KB,
// far under the body bound) ends in the last network's ad or in error 9.
TEST_F(Waterfall, ALongWaterfallOfNetworksFailingInsideTheCallEndsInFillOrErrorNine) {
  struct Row {
    const char* format;
    bool lastFills;
  };
  // Four rows: each format, once with a final filling network named "last" and once without one.
  for (const Row& row : {Row{"banner", true}, Row{"banner", false}, Row{"interstitial", true}, Row{"interstitial", false}}) {
    SCOPED_TRACE(std::string(row.format) + (row.lastFills ? ", the last network fills" : ", none fills"));
    json networks = json::array();
    for (std::size_t i = 0; i < kLongWaterfall; ++i)
      networks.push_back(networkEntry(std::to_string(i), kNoFillAdapter, {{"n", std::to_string(i)}}));
    if (row.lastFills) networks.push_back(networkEntry("last", kFillAdapter, {{"n", "last"}}));
    useScenario(waterfallScenario(configFor(row.format, std::move(networks))));
    // Server requests, host events and both adapter registries are shared by the fixture across
    // rows, so each is cleared before the load.
    server->clearRequests();
    host->heard.clear();
    host->errors.clear();
    TestAdapter::live().clear();
    TestAdapter::askedNetworks().clear();
    const bool interstitialFormat = std::string(row.format) == "interstitial";
    std::shared_ptr<QMABannerView> banner;
    std::shared_ptr<QMAInterstitial> interstitial;
    std::shared_ptr<QMASlot> slot;
    if (interstitialFormat) {
      interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
      interstitial->setDelegate(host);
      interstitial->loadRequest(QMARequest::request());
      slot = interstitial->slot();
    } else {
      banner = placedBanner();
      banner->loadRequest(QMARequest::request());
      slot = banner->slot();
    }
    // The wait is for the first event of any kind, because a row ends either with a receive or
    // with a failure.
    ASSERT_TRUE(pumpUntilHeardCount(1));
    const std::string received =
        interstitialFormat ? QMAInterstitialDelegate::kInterstitialDidReceiveAd : QMABannerViewDelegate::kAdViewDidReceiveAd;
    if (row.lastFills) {
      EXPECT_EQ(host->heard, std::vector<std::string>{received});
      ASSERT_TRUE(managerOf(slot)->receivedConnector());
      EXPECT_EQ(managerOf(slot)->receivedConnector()->networkConfig()->networkID(), std::optional<std::string>("last"));
    } else {
      // Without a fill there is exactly one failure, with code 9, and no receive.
      ASSERT_EQ(host->errors.size(), 1u);
      EXPECT_EQ(host->errors.back().code, 9);
      EXPECT_EQ(host->count(received), 0);
    }
    // Every network was asked once, in order, with its own data.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kLongWaterfall; ++i) expected.push_back(std::to_string(i));
    if (row.lastFills) expected.push_back("last");
    // The registry is compared as a whole, and on a mismatch only its size is printed.
    EXPECT_TRUE(TestAdapter::askedNetworks() == expected) << TestAdapter::askedNetworks().size() << " asked";
    EXPECT_FALSE(managerOf(slot)->requestInProgress());
    if (banner) banner->removeFromSuperview();
    // Any presented controller is dismissed so that root is bare for the next row.
    if (root->presentedViewController()) root->dismissViewControllerAnimated(false, nullptr);
    drainMain();
  }
}

// A mediated banner's and interstitial's impression go once per template: the
// configuration's followed by the network's in place of the built-in one, each macro with
// its value; a network without an allocation ID leaves that macro as written.
TEST_F(Waterfall, ImpressionsPingTheListsInPlaceOfTheBuiltInTemplateOnceEachAMacroWithoutAValueLeftAsWritten) {
  const std::string macros = "loc=@fk_adlocid@&net=@fk_adnetid@&alloc=@fk_allocid@&aec=@fk_aec@&adt=@fk_adt@&nr=@fk_adnetrefresh@";
  for (const char* format : {"banner", "interstitial"}) {
    SCOPED_TRACE(format);
    json filling = networkEntry("2", kFillAdapter);
    // The filling network carries its own impression list, and the configuration carries another.
    // Both are used instead of the built-in /imp ping.
    filling["imp_urls"] = json::array({"{base}/ping/net-imp?" + macros});
    useScenario(waterfallScenario(configFor(format, json::array({networkEntry("1", kNoFillAdapter), filling}),
                                            {{"imp_urls", json::array({"{base}/ping/cfg-imp?" + macros})}})));
    host->heard.clear();
    const bool interstitialFormat = std::string(format) == "interstitial";
    std::shared_ptr<QMABannerView> banner;
    std::shared_ptr<QMAInterstitial> interstitial;
    if (interstitialFormat) {
      interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
      interstitial->setDelegate(host);
      interstitial->loadRequest(QMARequest::request());
      ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
      interstitial->presentFromRootViewController(root);
    } else {
      banner = placedBanner();
      banner->loadRequest(QMARequest::request());
      ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
    }
    // The wait continues until both templates have been pinged once; the main queue is then
    // drained so that any extra ping would show up in the checks below.
    ASSERT_TRUE(pump([&] {
      return !server->requestsForPath("/ping/cfg-imp").empty() && !server->requestsForPath("/ping/net-imp").empty();
    }));
    drainMain();
    EXPECT_TRUE(server->requestsForPath("/imp").empty());
    for (const char* path : {"/ping/cfg-imp", "/ping/net-imp"}) {
      const auto pings = server->requestsForPath(path);
      ASSERT_EQ(pings.size(), 1u) << path;
      // Expected query: location unit-1, network 2, the alloc macro left as written because
      // network 2 has no allocation ID, aec "1,0" for network 1's no-fill then the fill, and nr 0.
      // The adt value is taken from the ping itself, so only its presence is checked.
      EXPECT_EQ(pings[0].query, "loc=unit-1&net=2&alloc=@fk_allocid@&aec=1,0&adt=" + valueIn(pings[0].query, "adt") + "&nr=0")
          << path;
    }
    if (banner) banner->removeFromSuperview();
    if (root->presentedViewController()) root->dismissViewControllerAnimated(false, nullptr);
    drainMain();
    server->clearRequests();
  }
}

// One receive message per load, whatever the interstitial's network answers after its ad: a
// second ad, or a failure (the next network, which would fill, is never asked).
TEST_F(Waterfall, AnInterstitialsNetworkIsHeardOnceWhateverItAnswersAfterItsAd) {
  for (const char* after : {"a second ad", "a failure"}) {
    SCOPED_TRACE(after);
    useScenario(waterfallScenario(configFor(
        "interstitial", json::array({networkEntry("1", kFillAdapter, {{"later", "yes"}}), networkEntry("2", kFillAdapter)}))));
    host->heard.clear();
    // The adapter registry is cleared so that adapter(0) is this row's first network.
    TestAdapter::live().clear();
    auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
    interstitial->setDelegate(host);
    interstitial->loadRequest(QMARequest::request());
    // The wait is for the first adapter instance, so that the test answers only after the network
    // has been asked.
    ASSERT_TRUE(pump([&] { return adapter(0) != nullptr; }));
    auto first = adapter(0);
    first->answerNow();
    ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
    auto connector = first->connector.lock();
    ASSERT_TRUE(connector);
    if (std::string(after) == "a second ad") connector->adapterDidReceiveInterstitial(*first);
    else connector->adapterDidFailInterstitial(*first, foundation::Error{kQMAErrorDomain, 1, {}});
    drainMain();
    // The extra message changes nothing: the host has heard one receive, network 2 has not been
    // made, and the exit codes are still just "0".
    EXPECT_EQ(host->heard, std::vector<std::string>{QMAInterstitialDelegate::kInterstitialDidReceiveAd});
    EXPECT_EQ(TestAdapter::live().size(), 1u);  // the second network is never asked
    EXPECT_EQ(interstitial->slot()->slotStats()->adapterExitCodesParameter(), std::optional<std::string>("0"));
  }
}

}  // namespace waterfall_test

namespace custom_event_test {

using mediation_test::kFillAdapter;
using mediation_test::TestAdapter;
using nlohmann::json;
using waterfall_test::Waterfall;

// A publisher's custom events: a banner that answers from inside its request (and reports
// its click in the older form), an interstitial that fills, and a class that adopts
// neither protocol and must never be made.
struct CustomBanner : runtime::Object, QMACustomEventBanner {
  using runtime::Object::Object;
  // A function-local static lets the test read the request that the runtime-made instance
  // received. TearDown resets it.
  static std::shared_ptr<QMACustomEventRequest>& lastRequest() {
    static std::shared_ptr<QMACustomEventRequest> request;
    return request;
  }
  static std::optional<std::string>& lastParameter() {
    static std::optional<std::string> parameter;
    return parameter;
  }
  // Held weakly, so the banner never keeps its delegate alive.
  std::weak_ptr<QMACustomEventBannerDelegate> delegate;
  void setDelegate(std::weak_ptr<QMACustomEventBannerDelegate> d) override { delegate = std::move(d); }
  // Answers synchronously from inside the request: it records the parameter and request, reports a
  // 320x50 view as received, then reports one click on that view.
  void requestBannerAdParameterLabelRequest(QMAAdSize, const std::optional<std::string>& parameter,
                                            const std::optional<std::string>&,
                                            const std::shared_ptr<QMACustomEventRequest>& request) override {
    lastRequest() = request;
    lastParameter() = parameter;
    if (auto d = delegate.lock()) {
      auto view = std::make_shared<uikit::View>(uikit::Rect{{0, 0}, {320, 50}});
      d->customEventBannerDidReceiveAd(*this, view);
      d->customEventBannerClickDidOccurInAd(*this, view);
    }
  }
};

// Fills in the current form, or (olderForm) in the older one with an object that means nothing.
struct CustomInterstitial : runtime::Object, QMACustomEventInterstitial {
  // olderForm selects which receive callback the request reports through.
  CustomInterstitial(const runtime::ClassRef& c, bool olderForm) : runtime::Object(c), olderForm(olderForm) {}
  bool olderForm;
  std::weak_ptr<QMACustomEventInterstitialDelegate> delegate;
  void setDelegate(std::weak_ptr<QMACustomEventInterstitialDelegate> d) override { delegate = std::move(d); }
  void requestInterstitialAdWithParameterLabelRequest(const std::optional<std::string>&, const std::optional<std::string>&,
                                                      const std::shared_ptr<QMACustomEventRequest>&) override {
    auto d = delegate.lock();
    if (!d) return;
    if (olderForm)
      d->customEventInterstitialDidReceiveAd(*this, std::make_shared<runtime::Object>(runtime::ClassRef{}));
    else
      d->customEventInterstitialDidReceiveAd(*this);
  }
  // "Presenting" only reports will-present to the delegate; no controller is presented.
  void presentFromRootViewController(const std::shared_ptr<uikit::ViewController>&) override {
    if (auto d = delegate.lock()) d->customEventInterstitialWillPresent(*this);
  }
};

// Fills, and at its presentation fails with its own network's error, as another network's
// code does when it cannot show.
struct FailingToPresentInterstitial : CustomInterstitial {
  // Always built in the current form; only presentation differs from CustomInterstitial.
  explicit FailingToPresentInterstitial(const runtime::ClassRef& c) : CustomInterstitial(c, false) {}
  void presentFromRootViewController(const std::shared_ptr<uikit::ViewController>&) override {
    if (auto d = delegate.lock())
      d->customEventInterstitialDidFailAd(
          *this, foundation::Error{"com.publisher.ads", 7, {{foundation::kLocalizedDescriptionKey, "Cannot show over another screen."}}});
  }
};

// Registers five runtime classes by name. Four adopt a custom-event protocol. The fifth adopts
// none, and its factory counts any construction in strangersMade, which is why the lambda captures
// this.
struct CustomEvents : Waterfall {
  int strangersMade = 0;
  void SetUp() override {
    Waterfall::SetUp();
    auto banner = runtime::Class::make("PublisherCustomBanner");
    banner->addProtocol(kQMACustomEventBannerProtocol);
    banner->setFactory([](const runtime::ClassRef& c) -> runtime::Id { return std::make_shared<CustomBanner>(c); });
    runtime::objc_registerClassPair(banner);
    auto interstitial = runtime::Class::make("PublisherCustomInterstitial");
    interstitial->addProtocol(kQMACustomEventInterstitialProtocol);
    interstitial->setFactory(
        [](const runtime::ClassRef& c) -> runtime::Id { return std::make_shared<CustomInterstitial>(c, false); });
    runtime::objc_registerClassPair(interstitial);
    auto older = runtime::Class::make("PublisherOlderCustomInterstitial");
    older->addProtocol(kQMACustomEventInterstitialProtocol);
    older->setFactory([](const runtime::ClassRef& c) -> runtime::Id { return std::make_shared<CustomInterstitial>(c, true); });
    runtime::objc_registerClassPair(older);
    auto failing = runtime::Class::make("PublisherFailingToPresentInterstitial");
    failing->addProtocol(kQMACustomEventInterstitialProtocol);
    failing->setFactory(
        [](const runtime::ClassRef& c) -> runtime::Id { return std::make_shared<FailingToPresentInterstitial>(c); });
    runtime::objc_registerClassPair(failing);
    auto stranger = runtime::Class::make("PublisherSomethingElse");
    stranger->setFactory([this](const runtime::ClassRef& c) -> runtime::Id {
      ++strangersMade;
      return std::make_shared<runtime::Object>(c);
    });
    runtime::objc_registerClassPair(stranger);
  }
  // The classes are disposed of by name so that the next test's SetUp can register the same names
  // again.
  void TearDown() override {
    for (const char* name :
         {"PublisherCustomBanner", "PublisherCustomInterstitial", "PublisherOlderCustomInterstitial",
          "PublisherFailingToPresentInterstitial", "PublisherSomethingElse"})
      runtime::objc_disposeClassPair(name);
    CustomBanner::lastRequest().reset();
    Waterfall::TearDown();
  }
  // Builds a network entry whose only adapter is the custom-events adapter; the data chooses the
  // class and may add a parameter and a label.
  static json customNetwork(const std::string& id, json data) {
    return {{"id", id}, {"data", std::move(data)}, {"adapters", json::array({kQMAMAdapterCustomEventsClassName})}};
  }
};

// Three networks fail before the fourth fills: 1 names a class that does not exist, 2 names a
// class without the banner protocol, and 3 names no class. The aec "2,2,2,0" records each as 2,
// then the fill.
TEST_F(CustomEvents, APublisherBannerNamedByClassServesTheWaterfallWithItsExtrasAndOneClick) {
  useScenario(waterfall_test::waterfallScenario(waterfall_test::configFor(
      "banner", json::array({customNetwork("1", {{"class_name", "NoSuchCustomEvent"}}),
                             customNetwork("2", {{"class_name", "PublisherSomethingElse"}}),
                             customNetwork("3", json::object()),
                             customNetwork("4", {{"class_name", "PublisherCustomBanner"}, {"parameter", "p-1"},
                                                 {"label", "mine"}})}))));
  auto extras = std::make_shared<QMACustomEventExtras>();
  // Extras are kept per label. Network 4's label is "mine", so its request carries "blue" and
  // never "theirs"'s "red".
  extras->setExtrasForLabel(foundation::Dictionary{{"color", "blue"}}, "mine");
  extras->setExtrasForLabel(foundation::Dictionary{{"color", "red"}}, "theirs");
  auto request = QMARequest::request();
  request->registerAdNetworkExtras(extras);
  auto banner = placedBanner();
  banner->loadRequest(request);
  ASSERT_TRUE(pumpUntilHeard(QMABannerViewDelegate::kAdViewDidReceiveAd));
  EXPECT_EQ(strangersMade, 0);  // a class of no custom-event protocol is never made
  EXPECT_EQ(banner->slot()->adNetworkClassName(), std::optional<std::string>(kQMAMAdapterCustomEventsClassName));
  ASSERT_TRUE(CustomBanner::lastRequest());
  EXPECT_EQ(CustomBanner::lastParameter(), std::optional<std::string>("p-1"));
  ASSERT_TRUE(CustomBanner::lastRequest()->additionalParameters());
  EXPECT_EQ(*foundation::stringForKey(*CustomBanner::lastRequest()->additionalParameters(), "color"), "blue");
  EXPECT_EQ(valueIn(ping("/imp"), "aec"), "2,2,2,0");
  // The banner reports its click from inside the request. After the drain exactly one /clk ping
  // exists, so the click is pinged once.
  EXPECT_EQ(ping("/clk").empty(), false);
  drainMain();
  EXPECT_EQ(server->requestsForPath("/clk").size(), 1u);
  EXPECT_TRUE(logged("Cannot find Custom Event class named NoSuchCustomEvent."));
  EXPECT_TRUE(logged("Custom Event class PublisherSomethingElse does not conform to the QMACustomEventBanner protocol."));
}

// Either form of "received" fills the waterfall.
TEST_F(CustomEvents, APublisherInterstitialIsPresentedThroughTheAdapter) {
  for (const char* className : {"PublisherCustomInterstitial", "PublisherOlderCustomInterstitial"}) {
    SCOPED_TRACE(className);
    // A fresh host for each row, so event counts start at zero.
    host = std::make_shared<formats_test::Host>();
    useScenario(waterfall_test::waterfallScenario(waterfall_test::configFor(
        "interstitial", json::array({customNetwork("1", {{"class_name", "PublisherCustomBanner"}}),
                                     customNetwork("2", {{"class_name", className}})}))));
    auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
    interstitial->setDelegate(host);
    interstitial->loadRequest(QMARequest::request());
    ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
    interstitial->presentFromRootViewController(root);
    drainMain();
    EXPECT_EQ(host->count(QMAInterstitialDelegate::kInterstitialWillPresentScreen), 1);
    EXPECT_EQ(valueIn(ping("/imp"), "aec"), "2,0");
    if (root->presentedViewController()) root->dismissViewControllerAnimated(false, nullptr);
    drainMain();
  }
}

// Code of another network presents by itself over a host that shows something already: the
// component cannot tell whether a screen showed, so the host hears what that code reports.
// A will-present is a presentation (the impression is pinged); a failure is the
// presentation's failure, heard as request error 11 that describes it, and the waterfall
// does not go on to the next network.
TEST_F(CustomEvents, WhatAnInterstitialThatPresentsByItselfReportsIsWhatTheHostHears) {
  struct Row {
    const char* className;
    std::vector<std::string> heard;
    bool impressionPinged;
  };
  const Row rows[] = {
      {"PublisherCustomInterstitial",
       {QMAInterstitialDelegate::kInterstitialDidReceiveAd, QMAInterstitialDelegate::kInterstitialWillPresentScreen},
       true},
      {"PublisherFailingToPresentInterstitial",
       {QMAInterstitialDelegate::kInterstitialDidReceiveAd, "interstitial:didFailToReceiveAdWithError: 11"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.className);
    host = std::make_shared<formats_test::Host>();
    useScenario(waterfall_test::waterfallScenario(waterfall_test::configFor(
        "interstitial", json::array({customNetwork("1", {{"class_name", row.className}}),
                                     waterfall_test::networkEntry("2", kFillAdapter)}))));
    auto interstitial = QMAInterstitial::initWithAdUnitID("unit-1");
    interstitial->setDelegate(host);
    interstitial->loadRequest(QMARequest::request());
    ASSERT_TRUE(pumpUntilHeard(QMAInterstitialDelegate::kInterstitialDidReceiveAd));
    auto other = std::make_shared<uikit::ViewController>();
    ASSERT_TRUE(root->presentViewController(other, false, nullptr));
    interstitial->presentFromRootViewController(root);
    drainMain();
    EXPECT_EQ(host->heard, row.heard);
    EXPECT_TRUE(TestAdapter::live().empty());  // the second network is never asked
    if (row.impressionPinged) {
      EXPECT_EQ(valueIn(ping("/imp"), "aec"), "0");
    } else {
      ASSERT_FALSE(host->errors.empty());
      // The network's own error domain and code are replaced by the component's domain, but the
      // description still includes the network's text.
      EXPECT_EQ(host->errors.back().domain, kQMAErrorDomain);
      EXPECT_NE(host->errors.back().localizedDescription().find("Cannot show over another screen."), std::string::npos)
          << host->errors.back().localizedDescription();
      foundation::Clock::advance(60);  // past any network's time-out
      drainMain();
      // Even past every time-out, nothing more is heard, no second network is asked and no
      // impression is sent.
      EXPECT_EQ(host->heard, row.heard);
      EXPECT_TRUE(TestAdapter::live().empty());
      EXPECT_TRUE(server->requestsForPath("/imp").empty());
    }
    // Dismisses the other controller presented before the interstitial, then clears the server's
    // requests for the next row.
    root->dismissViewControllerAnimated(false, nullptr);
    drainMain();
    server->clearRequests();
  }
}

}  // namespace custom_event_test
