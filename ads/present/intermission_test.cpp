// Another network's full-screen ad (a mediated interstitial, reward video or banner modal,
// presented by the network's own code over the host's root) holds the one screen as a
// takeover of ours does, from the network's report that it comes to its report that it has
// gone, or to its controller seen leaving when no report comes (known by where it was
// presented from, never by what is over the host's root); the ad of ours a network
// shows (the house adapter's) holds it through its own takeover.
#include <gtest/gtest.h>

#include "ads/present/opener_test_support.h"
#include "ads/render/mraid_resize_properties.h"
#include "platform/uikit/application.h"

namespace {

struct NetworkPresentation : opener_test::OpenerGroup {
  std::shared_ptr<uikit::ViewController> video = std::make_shared<uikit::ViewController>();
  void TearDown() override {
    if (auto held = QMAIntermission::holdingScreen(); held && held->isNetworkPresentation()) held->networkPresentationDidEnd();
    OpenerGroup::TearDown();
  }
  // Every way of the banner's ad into a takeover; what its creative heard.
  std::vector<std::string> tryEveryWayIn() {
    opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
    opener->openWebAppWithResizeProperties(QMAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(
        {{"width", "320"}, {"height", "100"}, {"offsetX", "0"}, {"offsetY", "0"}, {"customClosePosition", "top-right"},
         {"allowOffscreen", "false"}}));
    opener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), kQMAInterfaceOrientationMaskAll);
    return heard();
  }
  static const std::vector<std::string>& refusals() {
    static const std::vector<std::string> all{
        "error expand: Expanding an ad is not allowed while another ad takes over the screen.",
        "error resize: Resizing an ad is not allowed while another ad takes over the screen.",
        "error open: Opening is not allowed while another ad takes over the screen."};
    return all;
  }
};

TEST_F(NetworkPresentation, HoldsTheScreenFromItsNetworksReportThatItCameToTheReportThatItWent) {
  auto app = uikit::Application::sharedApplication();
  app->setIdleTimerDisabled(false);
  ASSERT_TRUE(root->presentViewController(video, false, nullptr));
  auto held = QMAIntermission::networkPresentationDidBegin();
  ASSERT_TRUE(held);
  EXPECT_EQ(QMAIntermission::holdingScreen(), held);
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(slot.get()));
  EXPECT_TRUE(app->isIdleTimerDisabled());
  EXPECT_EQ(tryEveryWayIn(), refusals());
  EXPECT_EQ(root->presentedViewController(), video);  // nothing of the ad's came over it
  // A second report of the same screen, or another network's meanwhile, registers nothing.
  EXPECT_FALSE(QMAIntermission::networkPresentationDidBegin());
  drainMain();
  EXPECT_EQ(QMAIntermission::holdingScreen(), held);  // seen presented: still up
  held->networkPresentationDidEnd();
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  EXPECT_FALSE(app->isIdleTimerDisabled());
  held->networkPresentationDidEnd();  // once
  EXPECT_FALSE(QMAIntermission::holdingScreen());
}

// The network's code may never report its end (its adapter told to stop being a delegate
// by a new load, or simply silent): what it presented leaving ends it; a screen it reported
// and never presented holds nothing past the next turn of the main loop.
TEST_F(NetworkPresentation, EndsWhenItsControllerLeavesOrNeverCameWithoutAReport) {
  ASSERT_TRUE(root->presentViewController(video, false, nullptr));
  std::weak_ptr<QMAIntermission> held = QMAIntermission::networkPresentationDidBegin();
  ASSERT_TRUE(held.lock());
  ASSERT_TRUE(root->dismissViewControllerAnimated(false, nullptr));
  EXPECT_FALSE(QMAIntermission::screenIsTakenByAnotherThan(slot.get()));
  // The next way into a takeover ends it before it decides.
  auto next = QMAIntermission::networkPresentationDidBegin();
  EXPECT_TRUE(held.expired());
  held = next;
  next.reset();
  ASSERT_TRUE(held.lock());
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(slot.get()));  // reported, coming
  drainMain();
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  EXPECT_TRUE(held.expired());

  // Reported first, presented in the same turn: held until it leaves.
  held = QMAIntermission::networkPresentationDidBegin();
  ASSERT_TRUE(root->presentViewController(video, false, nullptr));
  drainMain();
  EXPECT_EQ(QMAIntermission::holdingScreen(), held.lock());
  ASSERT_TRUE(video->dismissViewControllerAnimated(false, nullptr));
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  // The screen is free: the ad's expand is taken.
  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
  began();
  EXPECT_EQ(heard(), (std::vector<std::string>{"willPresent", "ping"}));
}

// The network's controller is the first one over what the network was handed to present
// from that was not there as it was asked, not whatever is on top of the host's root: a
// modal the host already had up stays once the network's screen has gone, and the screen
// is free then. Whether the network reports before it presents or once it has.
TEST_F(NetworkPresentation, AModalTheHostHadUpIsNotTakenForTheNetworksController) {
  auto hostModal = std::make_shared<uikit::ViewController>();
  ASSERT_TRUE(root->presentViewController(hostModal, false, nullptr));
  for (bool reportsFirst : {false, true}) {
    SCOPED_TRACE(reportsFirst ? "reports before it presents" : "reports once it has presented");
    auto origin = QMAIntermission::networkOriginPresentingFrom(root);
    std::shared_ptr<QMAIntermission> held;
    if (reportsFirst) held = QMAIntermission::networkPresentationDidBegin(origin);
    ASSERT_TRUE(hostModal->presentViewController(video, false, nullptr));
    if (!reportsFirst) held = QMAIntermission::networkPresentationDidBegin(origin);
    ASSERT_TRUE(held);
    drainMain();
    EXPECT_EQ(QMAIntermission::holdingScreen(), held);
    ASSERT_TRUE(video->dismissViewControllerAnimated(false, nullptr));
    EXPECT_EQ(root->presentedViewController(), hostModal);
    EXPECT_FALSE(QMAIntermission::holdingScreen());
    EXPECT_FALSE(QMAIntermission::screenIsClosedTo(slot.get()));
  }
  // A network that presents nothing over the host's modal by the next turn never came.
  std::weak_ptr<QMAIntermission> never =
      QMAIntermission::networkPresentationDidBegin(QMAIntermission::networkOriginPresentingFrom(root));
  ASSERT_TRUE(never.lock());
  drainMain();
  EXPECT_TRUE(never.expired());
  EXPECT_FALSE(QMAIntermission::holdingScreen());
}

// Asking who holds the screen changes nothing: a network presentation whose controller
// left without a report holds nothing from then on, however often it is asked, and what it
// took (the idle timer, the status bar) comes back as the next way into a takeover ends
// it, before that takeover saves what the host had.
TEST_F(NetworkPresentation, AskingWhoHoldsTheScreenChangesNothing) {
  auto app = uikit::Application::sharedApplication();
  app->setIdleTimerDisabled(false);
  app->setStatusBarHidden(false);
  ASSERT_TRUE(root->presentViewController(video, false, nullptr));
  std::weak_ptr<QMAIntermission> held = QMAIntermission::networkPresentationDidBegin();
  ASSERT_TRUE(held.lock());
  held.lock()->participantWillOverrideStatusBarVisibility(nullptr);
  app->setStatusBarHidden(true);  // the network's screen hides it
  ASSERT_TRUE(root->dismissViewControllerAnimated(false, nullptr));
  for (int asked = 0; asked < 2; ++asked) {
    EXPECT_FALSE(QMAIntermission::holdingScreen());
    EXPECT_FALSE(QMAIntermission::screenIsTakenByAnotherThan(slot.get()));
    EXPECT_FALSE(QMAIntermission::screenIsTakenByAnotherThan(nullptr));
    EXPECT_FALSE(QMAIntermission::screenIsClosedTo(slot.get()));
    EXPECT_TRUE(app->isIdleTimerDisabled());
    EXPECT_TRUE(app->isStatusBarHidden());
    auto still = held.lock();
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->isNetworkPresentation());
  }
  drainMain();
  EXPECT_TRUE(app->isIdleTimerDisabled());
  ASSERT_TRUE(held.lock());

  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
  began();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(heard(), (std::vector<std::string>{"willPresent", "ping"}));
  ASSERT_TRUE(slot->intermission());
  slot->intermission()->endTakeover();
  drainMain();
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  // What the expand saved was the host's: the network gave it back first.
  EXPECT_FALSE(app->isIdleTimerDisabled());
  EXPECT_FALSE(app->isStatusBarHidden());
}

// A takeover of ours holds the screen as its host hears will-present: a network showing an
// ad of ours (the house adapter's inner ad) reports that screen from there, and registers
// nothing of its own.
TEST_F(NetworkPresentation, AnAdOfOursANetworkShowsHoldsTheScreenThroughItsOwnTakeover) {
  struct Reporting : opener_test::Slot {
    std::shared_ptr<QMAIntermission> registered;
    std::shared_ptr<QMAIntermission> holderAtWillPresent;
    void adWillPresentScreen() override {
      holderAtWillPresent = QMAIntermission::holdingScreen();
      registered = QMAIntermission::networkPresentationDidBegin();
      Slot::adWillPresentScreen();
    }
  };
  auto reporting = std::make_shared<Reporting>();
  opener->setSlot(reporting);
  opener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), kQMAInterfaceOrientationMaskAll);
  drainMain();
  ASSERT_TRUE(reporting->intermission());
  EXPECT_EQ(reporting->holderAtWillPresent, reporting->intermission());
  EXPECT_FALSE(reporting->registered);
  reporting->intermission()->endTakeover();
  drainMain();
  EXPECT_FALSE(QMAIntermission::holdingScreen());
}

}  // namespace
