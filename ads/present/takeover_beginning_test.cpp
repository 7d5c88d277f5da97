// A takeover's beginning is a phase of its owner: from the moment an expand is asked until
// the banner's picture is in and the ad presented, the screen is the slot's. Nothing of
// another ad, and no second beginning of the same ad, comes in the middle; whatever ends the
// takeover meanwhile abandons the beginning, and nothing of it is left.
#include <gtest/gtest.h>

#include "ads/present/ad_app_view_controller.h"
#include "ads/present/opener_test_support.h"
#include "ads/render/mraid_resize_properties.h"
#include "platform/uikit/application.h"
#include "platform/webkit/web_view.h"

namespace {

// The banner whose expand begins, and a second banner of another ad in the same host. The
// banners show no page, so a picture is in at the main loop's next turn: between the ask
// and that turn the beginning waits.
struct TakeoverBeginning : opener_test::OpenerGroup {
  // The host's banner holding the first ad view, as a banner view holds its ad's.
  std::shared_ptr<uikit::View> banner = std::make_shared<uikit::View>(uikit::Rect{0, 100, 320, 50});
  std::shared_ptr<opener_test::Slot> otherSlot = std::make_shared<opener_test::Slot>();
  std::shared_ptr<QMAAdView> otherView;
  std::shared_ptr<QMAOpener> otherOpener;
  void SetUp() override {
    OpenerGroup::SetUp();
    root->view()->addSubview(banner);
    banner->addSubview(view);
    otherView = QMAAdView::initWithFrame({{0, 300}, {320, 50}});
    root->view()->addSubview(otherView);
    otherOpener = QMAOpener::init();
    otherOpener->setSlot(otherSlot);
    otherOpener->setAdView(otherView);
    otherOpener->setViewController(root);
  }
  void TearDown() override {
    otherOpener.reset();
    OpenerGroup::TearDown();
  }
  // The expand is asked and waits for the banner's picture.
  void askExpand() {
    opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
    ASSERT_TRUE(slot->intermission());
    ASSERT_TRUE(slot->intermission()->isBeginning());
  }
  static std::shared_ptr<QMAMRAIDResizeProperties> resize() {
    return QMAMRAIDResizeProperties::MRAIDResizePropertiesWithDictionary(
        {{"width", "320"}, {"height", "100"}, {"offsetX", "0"}, {"offsetY", "0"}, {"customClosePosition", "top-right"},
         {"allowOffscreen", "false"}});
  }
};

TEST_F(TakeoverBeginning, WhileAnExpandWaitsForTheBannersPictureEveryOtherWayInIsRefusedAndItsTakeoverStaysWhole) {
  askExpand();
  // Nothing shown or announced yet, but the screen is this ad's.
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_TRUE(slot->heard.empty());
  EXPECT_EQ(QMAIntermission::holdingScreen(), slot->intermission());
  otherOpener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
  otherOpener->openWebAppWithResizeProperties(resize());
  otherOpener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), kQMAInterfaceOrientationMaskAll);
  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
  opener->openWebAppWithResizeProperties(resize());
  opener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), kQMAInterfaceOrientationMaskAll);
  EXPECT_EQ(otherSlot->heard,
            (std::vector<std::string>{"error expand: Expanding an ad is not allowed while another ad takes over the screen.",
                                      "error resize: Resizing an ad is not allowed while another ad takes over the screen.",
                                      "error open: Opening is not allowed while another ad takes over the screen."}));
  EXPECT_EQ(slot->heard,
            (std::vector<std::string>{"error expand: Expanding an ad is not allowed while its takeover of the screen begins.",
                                      "error resize: Resizing an ad is not allowed while its takeover of the screen begins.",
                                      "error open: Opening is not allowed while the ad's takeover of the screen begins."}));
  // Another ad's full-screen presentation is refused too (its host hears code 11), before
  // anything is announced.
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(otherSlot.get()));
  auto fullScreen = QMAViewController::init();
  fullScreen->setSlot(otherSlot);
  EXPECT_THROW(fullScreen->presentFromViewControllerCompletion(root, nullptr), QMAPresentationRefused);
  slot->heard.clear();
  otherSlot->heard.clear();

  // The picture is in: the first expand alone comes, whole, and the click counts once.
  auto expanded = shown<QMAExpandedAdAppViewController>();
  ASSERT_TRUE(expanded);
  EXPECT_EQ(view->superview(), expanded->view());
  ASSERT_TRUE(expanded->renderedBanner());
  EXPECT_EQ(expanded->renderedBanner()->superview(), banner);
  EXPECT_EQ(heard(), (std::vector<std::string>{"willPresent", "ping"}));
  EXPECT_FALSE(slot->intermission()->isBeginning());
  expanded->closeButtonPressed();
  drainMain();
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_EQ(view->superview(), banner);
  EXPECT_EQ(heard(), (std::vector<std::string>{"willDismiss", "didDismiss"}));
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  EXPECT_TRUE(otherSlot->heard.empty());
}

// Whatever ends the takeover while its beginning waits (the creative's close, which for a
// banner in place is the slot's end of its takeover; the host taking the banner away,
// heard or not; the banner's page ending) abandons it: nothing is presented, the host hears
// nothing, the status bar is as it was, and the screen is free for the next.
TEST_F(TakeoverBeginning, ABeginningEndedWhileItWaitsPresentsNothingAndFreesTheScreen) {
  auto app = uikit::Application::sharedApplication();
  const bool statusBarHidden = app->isStatusBarHidden();
  const struct Case {
    const char* what;
    std::function<void()> end;
  } cases[] = {
      {"the creative's close", [&] { slot->intermission()->endTakeover(); }},
      {"the banner taken away, as the slot hears it",
       [&] {
         banner->removeFromSuperview();
         slot->intermission()->endTakeover();
       }},
      {"the banner out of its window, unheard", [&] { banner->removeFromSuperview(); }},
      {"the banner's page ending",
       [&] {
         foundation::NotificationCenter::defaultCenter().postNotificationName(
             webkit::kWebViewWebContentProcessDidTerminateNotification, std::static_pointer_cast<void>(view->webView()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!banner->superview()) root->view()->addSubview(banner);
    askExpand();
    c.end();
    drainMain();
    drainMain();
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_FALSE(view->viewController() && std::dynamic_pointer_cast<QMAViewController>(view->viewController()));
    EXPECT_FALSE(QMAIntermission::holdingScreen());
    EXPECT_FALSE(QMAIntermission::screenIsClosedTo(otherSlot.get()));
    EXPECT_EQ(app->isStatusBarHidden(), statusBarHidden);
    EXPECT_TRUE(heard().empty());
  }
  // The screen is free: another ad's expand begins and comes.
  otherOpener->expandToWebAppWithSupportedOrientationsUsingCustomClose(kQMAInterfaceOrientationMaskAll, false);
  auto expanded = shown<QMAExpandedAdAppViewController>();
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->adView(), otherView);
  expanded->closeButtonPressed();
  drainMain();
}

}  // namespace
