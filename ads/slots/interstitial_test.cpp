// The public interstitial against the ad server: its one-shot life from load to dismissal,
// the checks before presenting (errors 6, 13 and 11, and the not-ready log line), clicks,
// and what it never does (reload by itself, revive a cancelled load).
#include "ads/slots/interstitial.h"

#include <gtest/gtest.h>

#include "ads/slots/format_test_support.h"
#include "platform/uikit/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/controls.h"

namespace {

using formats_test::FormatFixture;
using formats_test::htmlScenario;

// Names of delegate messages as the host records them in host->heard, so the expectations compare
// with these constants rather than raw strings.
constexpr const char* kReceived = QMAInterstitialDelegate::kInterstitialDidReceiveAd;
constexpr const char* kInterstitialFailed = QMAInterstitialDelegate::kInterstitialDidFailToReceiveAdWithError;

// Each test gets a new interstitial for "unit-i" whose delegate is the fixture's host, so
// host->heard collects its delegate messages in order.
struct InterstitialTest : FormatFixture {
  std::shared_ptr<QMAInterstitial> interstitial;

  void SetUp() override {
    FormatFixture::SetUp();
    interstitial = QMAInterstitial::initWithAdUnitID("unit-i");
    interstitial->setDelegate(host);
  }
  void TearDown() override {
    // The interstitial is released before the base teardown runs, so it does not outlive the host
    // and root the fixture gave it.
    interstitial.reset();
    FormatFixture::TearDown();
  }
  void loadReady() {
    interstitial->loadRequest(QMARequest::request());
    // A helper that fails the test unless the host hears of a received ad, so callers can present
    // right after it.
    ASSERT_TRUE(pumpUntilHeard(kReceived));
  }
  std::shared_ptr<QMAInterstitialViewController> shown() {
    // Null when nothing is presented or when the presented controller is not an interstitial's.
    return std::dynamic_pointer_cast<QMAInterstitialViewController>(root->presentedViewController());
  }
  // A finger on the close button of the full-screen ad, once it takes one: the ad's view
  // takes no touch while its presentation is still on its way in, which on a busy machine
  // may outlast what the test waited for before.
  bool tapClose() {
    bool tapped = false;
    pump([&] {
      auto vc = shown();
      // Nothing is presented, so pumping stops and tapped stays false.
      if (!vc) return true;
      const auto& button = vc->closeButton();
      // Passing nullptr converts the button's bounds to window coordinates, giving the on-screen
      // point whose centre is hit-tested.
      const uikit::Rect r = button->convertRectToView(button->bounds(), nullptr);
      // The tap is attempted only if the hit test at the centre lands on the button itself; until
      // then the lambda returns false and pumping goes on.
      tapped = uikit::Window::hitTestScreen({r.midX(), r.midY()}) == button && button->userTap();
      return tapped;
    });
    return tapped;
  }
};

TEST_F(InterstitialTest, LoadedPresentedAndDismissedOnceWithTheImpressionCountedBeforeTheScreen) {
  useScenario(htmlScenario("<body>Full screen <a href='https://landing.example/x'>Go</a></body>",
                           {{"X-Qvra-Tracking-Urls", "{base}/ping/impression"}}));
  EXPECT_FALSE(interstitial->isReady());
  loadReady();
  EXPECT_TRUE(interstitial->isReady());
  EXPECT_EQ(interstitial->adNetworkClassName(), std::optional<std::string>(kQMAHouseAdapterClassName));
  // At load, no impression ping has gone out yet.
  EXPECT_TRUE(server->requestsForPath("/ping/impression").empty());  // an interstitial is seen when shown

  interstitial->presentFromRootViewController(root);
  ASSERT_TRUE(shown());
  // The controller shows the slot's own ad view, moved into its own view.
  EXPECT_EQ(shown()->adView(), interstitial->slot()->adView());
  EXPECT_EQ(shown()->adView()->superview(), shown()->view());
  EXPECT_TRUE(uikit::Application::sharedApplication()->isStatusBarHidden());
  EXPECT_TRUE(uikit::Application::sharedApplication()->isIdleTimerDisabled());
  EXPECT_FALSE(interstitial->viewController());  // dropped once presented
  // The impression ping is sent asynchronously after presenting, so the test polls for it.
  ASSERT_TRUE(pump([&] { return !server->requestsForPath("/ping/impression").empty(); }));

  ASSERT_TRUE(tapClose());
  drainMain();
  EXPECT_FALSE(root->presentedViewController());
  // Exactly these four messages arrive, in this order, with nothing in between.
  EXPECT_EQ(host->heard, (std::vector<std::string>{kReceived, "interstitialWillPresentScreen:",
                                                   "interstitialWillDismissScreen:", "interstitialDidDismissScreen:"}));
  // After dismissal the slot is invalidated, so the interstitial cannot be shown again.
  EXPECT_EQ(interstitial->slot()->state(), QMASlotStateInvalidated);
  EXPECT_FALSE(interstitial->isReady());
  EXPECT_FALSE(uikit::Application::sharedApplication()->isStatusBarHidden());
  EXPECT_FALSE(uikit::Application::sharedApplication()->isIdleTimerDisabled());
}

TEST_F(InterstitialTest, AUsedInterstitialRefusesEveryLaterPresentAndLoadWithCodeSix) {
  useScenario(htmlScenario("<body>Ad</body>"));
  loadReady();
  interstitial->presentFromRootViewController(root);
  ASSERT_TRUE(shown());
  // Clearing here leaves only the messages from the later calls to check.
  host->heard.clear();

  interstitial->presentFromRootViewController(root);  // while shown
  EXPECT_EQ(host->heard, std::vector<std::string>{"interstitial:didFailToReceiveAdWithError: 6"});
  EXPECT_EQ(host->errors.back().localizedDescription(),
            "Request Error: Will not send request because interstitial object has been used.");
  host->heard.clear();
  // Counted after the only real load, so the check at the end proves no later call sent an ad
  // request.
  const auto requestsBefore = adRequests().size();
  interstitial->loadRequest(QMARequest::request());  // while shown: 6, then the slot's refusal
  // The slot's refusal, code 0, is heard only after the main queue is drained.
  drainMain();
  EXPECT_EQ(host->heard, (std::vector<std::string>{"interstitial:didFailToReceiveAdWithError: 6",
                                                   "interstitial:didFailToReceiveAdWithError: 0"}));
  ASSERT_TRUE(tapClose());
  drainMain();
  host->heard.clear();
  interstitial->loadRequest(QMARequest::request());  // once dismissed: still told why
  drainMain();
  EXPECT_EQ(host->heard, std::vector<std::string>{"interstitial:didFailToReceiveAdWithError: 6"});
  EXPECT_EQ(adRequests().size(), requestsBefore);
}

TEST_F(InterstitialTest, PresentingBeforeAnyAdFailsWithThirteenAndTheLoadInFlightStaysCancelled) {
  useScenario(htmlScenario("<body>Ad</body>"));
  interstitial->loadRequest(QMARequest::request());
  // The present below happens while the load is still fetching the ad URL.
  EXPECT_EQ(interstitial->slot()->state(), QMASlotStateRequestingAdURL);
  interstitial->presentFromRootViewController(root);
  EXPECT_EQ(host->heard, std::vector<std::string>{"interstitial:didFailToReceiveAdWithError: 13"});
  EXPECT_TRUE(logged("Request Error: Received invalid response."));
  // A refused present that withdrew the load does not mark the interstitial used, so the load on
  // the later line is accepted rather than refused with code 6.
  EXPECT_FALSE(interstitial->hasBeenUsed());
  // The page answers in order: once a later request of another interstitial has its ad, the
  // withdrawn request's answer has come too, and was let go.
  auto other = QMAInterstitial::initWithAdUnitID("unit-j");
  auto otherHost = std::make_shared<formats_test::Host>();
  other->setDelegate(otherHost);
  other->loadRequest(QMARequest::request());
  ASSERT_TRUE(pump([&] { return otherHost->count(kReceived) == 1; }));
  drainMain();
  EXPECT_EQ(adRequests().size(), 1u);
  // The withdrawn load's answer reached no delegate message.
  EXPECT_EQ(host->count(kReceived), 0);
  EXPECT_FALSE(shown());
  // Not used: it loads and presents afterwards.
  loadReady();
  interstitial->presentFromRootViewController(root);
  EXPECT_TRUE(shown());
}

TEST_F(InterstitialTest, ACancelledLoadNeverArrivesAndTheInterstitialStaysSilent) {
  useScenario(htmlScenario("<body>Ad</body>"));
  interstitial->loadRequest(QMARequest::request());
  ASSERT_EQ(interstitial->slot()->state(), QMASlotStateRequestingAdURL);
  interstitial->cancel();
  auto other = QMAInterstitial::initWithAdUnitID("unit-j");
  auto otherHost = std::make_shared<formats_test::Host>();
  other->setDelegate(otherHost);
  other->loadRequest(QMARequest::request());
  ASSERT_TRUE(pump([&] { return otherHost->count(kReceived) == 1; }));  // the page has answered both
  drainMain();
  EXPECT_EQ(adRequests().size(), 1u);
  // Cancelling sends nothing, not even a failure.
  EXPECT_TRUE(host->heard.empty());
  EXPECT_FALSE(interstitial->isReady());
  interstitial->loadRequest(QMARequest::request());  // cancelled for good
  drainMain();
  // The count is unchanged, so the load after the cancel sent no request.
  EXPECT_EQ(adRequests().size(), 1u);
}

TEST_F(InterstitialTest, PresentingWhileTheNextAdLoadsOnlyLogsAndLaterPresentsIt) {
  // The one ad answers after 150 ms, so the second load is still pending when present is called.
  useScenario({{"ads", {{"ad", {{"body", "<body>Ad</body>"}, {"delay_ms", 150}}}}}, {"default_ad", "ad"}});
  loadReady();
  interstitial->loadRequest(QMARequest::request());  // the ad it holds stays until the next one comes
  ASSERT_TRUE(interstitial->slot()->ad());
  ASSERT_FALSE(interstitial->isReady());
  interstitial->presentFromRootViewController(root);
  EXPECT_TRUE(logged("Cannot present interstitial. It is not ready."));
  // Presenting an interstitial that is not ready sends no delegate message; it only logs.
  EXPECT_EQ(host->heard, std::vector<std::string>{kReceived});
  EXPECT_FALSE(shown());
  // Waiting for the second receipt, counted as 2, leaves the interstitial ready again.
  ASSERT_TRUE(pumpUntilHeard(kReceived, 2));
  interstitial->presentFromRootViewController(root);
  EXPECT_TRUE(shown());
}

TEST_F(InterstitialTest, APresentationThePlatformRefusesIsOnlyAFailureWithEleven) {
  useScenario(htmlScenario("<body>Ad</body>", {{"X-Qvra-Tracking-Urls", "{base}/ping/impression"}}));
  loadReady();
  auto other = std::make_shared<uikit::ViewController>();
  // Because root already presents a controller, the platform refuses the interstitial's
  // presentation.
  ASSERT_TRUE(root->presentViewController(other, false, nullptr));  // the host shows something already
  std::size_t fullScreenNotices = 0;
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kQMAAdModalViewControllerWillPresentFullScreen, nullptr, nullptr,
      [&](const foundation::Notification&) { ++fullScreenNotices; });
  interstitial->presentFromRootViewController(root);
  // Removing the observer right after the call limits the count to this one present.
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  // No screen showed: the host hears of none, only of the failure.
  EXPECT_EQ(host->heard, (std::vector<std::string>{kReceived, "interstitial:didFailToReceiveAdWithError: 11"}));
  EXPECT_EQ(fullScreenNotices, 0u);
  // Only the start of the message is checked; the text that follows it is left unchecked.
  EXPECT_NE(host->errors.back().localizedDescription().find("Presenting the interstitial threw exception: "),
            std::string::npos);
  // A refused presentation still uses the interstitial, so a later present or load would fail with
  // code 6, as the earlier test shows.
  EXPECT_TRUE(interstitial->hasBeenUsed());
  EXPECT_EQ(root->presentedViewController(), other);
  EXPECT_FALSE(uikit::Application::sharedApplication()->isIdleTimerDisabled());
  // An ad the platform never showed was not seen.
  EXPECT_FALSE(interstitial->slot()->viewHasMadeImpression());
  // Draining first gives any impression ping a chance to be requested before checking that none
  // was.
  drainMain();
  EXPECT_TRUE(server->requestsForPath("/ping/impression").empty());
}

TEST_F(InterstitialTest, AClickOnTheShownAdIsPingedAndReachesOnlyADelegateThatImplementsIt) {
  useScenario(htmlScenario("<body><a href='https://landing.example/x'>Go</a></body>",
                           {{"X-Qvra-Click-Tracking-Urls", "{base}/ping/click"}}));
  for (const bool implements : {false, true}) {
    SCOPED_TRACE(implements);
    server->clearRequests();
    // A new host and interstitial each round, since a used interstitial refuses any further load.
    host = std::make_shared<formats_test::Host>();
    // The host claims only the names in this set, so the click method is present only in the
    // second round.
    host->implemented = std::set<std::string>{kReceived};
    if (implements) host->implemented->insert(QMAInterstitialAdClickDelegate::kInterstitialDidReceiveAdClick);
    interstitial = QMAInterstitial::initWithAdUnitID("unit-i");
    interstitial->setDelegate(host);
    loadReady();
    interstitial->presentFromRootViewController(root);
    ASSERT_TRUE(shown());
    ASSERT_TRUE(shown()->adView()->webView()->tapLink(0));
    // The click ping is sent in both rounds, whatever the delegate implements.
    ASSERT_TRUE(pump([&] { return !server->requestsForPath("/ping/click").empty(); }));
    drainMain();
    EXPECT_EQ(host->count(QMAInterstitialAdClickDelegate::kInterstitialDidReceiveAdClick), implements ? 1 : 0);
    // Closing frees root for the next round's presentation.
    ASSERT_TRUE(tapClose());
    drainMain();
  }
}

TEST_F(InterstitialTest, AnAdWhoseOrientationsTheApplicationCannotShowIsRefusedAtReceipt) {
  // An application that shows only portrait.
  struct PortraitOnly : uikit::ApplicationDelegate {
    std::optional<std::uint64_t> applicationSupportedInterfaceOrientationsForWindow(
        const std::shared_ptr<uikit::Application>&, const std::shared_ptr<uikit::Window>&) override {
      return uikit::InterfaceOrientationMaskPortrait;
    }
  };
  auto app = uikit::Application::sharedApplication();
  // The host's application delegate is saved here and put back at the end.
  auto hostsDelegate = app->delegate();
  app->setDelegate(std::make_shared<PortraitOnly>());
  // The ad asks for landscape only, which the portrait-only application cannot show.
  useScenario(htmlScenario("<body>Sideways</body>", {{"X-Qvra-Orientation", "landscape"}}));
  interstitial->loadRequest(QMARequest::request());
  ASSERT_TRUE(pumpUntilHeard(kInterstitialFailed));
  EXPECT_FALSE(interstitial->isReady());
  // The refusal comes at receipt: the slot fails and the host hears a failure instead of a
  // receipt.
  EXPECT_EQ(interstitial->slot()->state(), QMASlotStateFailed);
  app->setDelegate(hostsDelegate);
}

TEST_F(InterstitialTest, ItNeverReloadsByItself) {
  // The server asks for a refresh every 30 seconds.
  useScenario(htmlScenario("<body>Ad</body>", {{"X-Qvra-Refresh-Rate", "30"}}));
  loadReady();
  EXPECT_FALSE(interstitial->slot()->reloadTimer());
  // Moving the clock 61 seconds covers two refresh periods, yet only the first ad request exists.
  foundation::Clock::advance(61);
  drainMain();
  EXPECT_EQ(adRequests().size(), 1u);
}

TEST_F(InterstitialTest, ComingBackToTheForegroundClosesTheShownAd) {
  useScenario(htmlScenario("<body>Ad</body>"));
  loadReady();
  interstitial->presentFromRootViewController(root);
  ASSERT_TRUE(shown());
  // The home button, and back: the full-screen ad the user did not leave through goes.
  foundation::NotificationCenter::defaultCenter().postNotificationName(
      uikit::kUIApplicationWillEnterForegroundNotification, uikit::Application::sharedApplication());
  // The foreground notification dismisses the shown ad, and the host hears the dismissal.
  ASSERT_TRUE(pumpUntilHeard("interstitialDidDismissScreen:"));
  EXPECT_FALSE(root->presentedViewController());
}

}  // namespace
