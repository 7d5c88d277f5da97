// The opener's gate and its leaving the application, with the SDK-core page played by the
// ad server so a refused open can be seen arriving there.
#include "ads/present/intermission.h"
#include "ads/present/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ads/present/ad_app_view_controller.h"
#include "ads/present/browser_view_controller.h"
#include "ads/render/ad_view.h"
#include "platform/uikit/window.h"
#include "ads/render/rendering_slot.h"
#include "ads/render/rendering_slot_stub.h"
#include "ads/render/sdk_core_controller.h"
#include "ads/services/test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/uikit/application.h"
#include "tools/adserver/ad_server.h"

namespace {

struct Slot : render_test::StubSlot<> {
  // Records, in order, which of the slot's click and leave hooks ran, so tests can check the
  // sequence.
  std::vector<std::string> calls;
  void pingClickURLs() override { calls.push_back("ping"); }
  void adWillLeaveApplication() override { calls.push_back("willLeave"); }
  void willLeaveAppDueToClick() override { calls.push_back("leftDueToClick"); }
};

struct Opener : qma_test::DeviceRootTest {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::shared_ptr<QMAAdView> view;
  std::shared_ptr<QMAOpener> opener;
  // The number of URLs the shared application had already opened before this test. The list is
  // shared across tests, so only later entries count.
  std::size_t openedBefore = 0;

  void SetUp() override {
    dispatch::RunLoop::main();
    DeviceRootTest::SetUp();
    view = QMAAdView::initWithFrame({{0, 0}, {320, 50}});
    opener = QMAOpener::init();
    opener->setSlot(slot);
    opener->setAdView(view);
    openedBefore = opened().size();
  }
  void TearDown() override {
    QMAIntermission::forgetScreenHolderForTesting();
    DeviceRootTest::TearDown();
  }
  static std::vector<std::string> opened() { return uikit::Application::sharedApplication()->openedURLs(); }
  // Runs the main loop first, since URLs are opened on a later turn. Returns every URL opened
  // since SetUp, not since the previous call: after one open, a second call still returns that one
  // URL.
  std::vector<std::string> newlyOpened() {
    drainMain();
    auto all = opened();
    return {all.begin() + static_cast<std::ptrdiff_t>(openedBefore), all.end()};
  }
  // Dereferences without a check, so only valid URL text may be passed.
  static net::URL url(const char* text) { return *net::URL::fromString(text); }
};

TEST_F(Opener, LeavingTheApplicationTellsTheSlotFirstThenOpens) {
  // The slot hears the click ping, then will-leave, then left-due-to-click, all before the URL is
  // opened.
  opener->openApp(url("https://store.example/app"));
  EXPECT_EQ(slot->calls, (std::vector<std::string>{"ping", "willLeave", "leftDueToClick"}));
  EXPECT_TRUE(opener->didOpenAnotherApplication());
  EXPECT_TRUE(opened().size() == openedBefore);  // the system opens it on a later turn
  EXPECT_EQ(newlyOpened(), std::vector<std::string>{"https://store.example/app"});
  // A missing URL opens nothing, so newlyOpened still holds only the first URL and its size stays
  // 1.
  opener->openApp(std::nullopt);
  EXPECT_EQ(newlyOpened().size(), 1u);
}

TEST_F(Opener, SchemesThatAskForAConfirmationOpenOnlyOnceConfirmed) {
  // A tel URL is held back behind an alert whose message is the text after the scheme, and it
  // counts as pending until answered.
  opener->openApp(url("tel:5550100"));
  EXPECT_TRUE(newlyOpened().empty());
  ASSERT_EQ(opener->pendingConfirmationCount(), 1u);
  auto alert = uikit::AlertController::visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "5550100");
  // Cancelling drops the pending open without opening anything.
  ASSERT_TRUE(alert->chooseActionWithTitle("Cancel"));
  EXPECT_TRUE(newlyOpened().empty());
  EXPECT_EQ(opener->pendingConfirmationCount(), 0u);

  opener->openApp(url("tel:5550100"));
  ASSERT_TRUE(uikit::AlertController::visibleAlert()->chooseActionWithTitle("Call"));
  EXPECT_EQ(newlyOpened(), std::vector<std::string>{"tel:5550100"});
  // After one Call confirmation the scheme opens with no alert. newlyOpened counts from SetUp, so
  // it now holds 2.
  opener->openApp(url("tel:5550100"));  // confirmed once: at once now
  EXPECT_EQ(newlyOpened().size(), 2u);
  EXPECT_FALSE(uikit::AlertController::visibleAlert());
}

TEST_F(Opener, TheServersSchemesReplaceTheBuiltInOnesAndNoSchemeIsFolded) {
  // Among the built-in schemes, tel asks with Call and facetime with FaceTime. The match is
  // case-sensitive, so TEL asks nothing, and web URLs never ask.
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("tel:1")), "Call");
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("facetime:x")), "FaceTime");
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("TEL:1")), std::nullopt);
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("https://x.example/")), std::nullopt);
  // A dictionary under kConfirmSchemesKey replaces the built-in set entirely, so tel stops asking
  // once only sms and odd are listed.
  foundation::UserDefaults::standardUserDefaults()->setObjectForKey(
      foundation::Value(foundation::Dictionary{{"sms", "Text"}, {"odd", 3}}), QMAOpener::kConfirmSchemesKey);
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("sms:1")), "Text");
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("tel:1")), std::nullopt);
  EXPECT_EQ(QMAOpener::confirmationMessageForURL(url("odd:1")), std::nullopt);  // a title that is no text
}

TEST_F(Opener, WithAutoClickProtectionAnUntouchedAdOpensNothingAndThePageHearsOfIt) {
  // A local ad server stands in for the network, and the environment variable points the SDK core
  // at it before its web view is refreshed.
  adserver::AdServer server;
  ASSERT_TRUE(server.start());
  setenv("WARDVANE_AD_NETWORK_URL", server.baseURL().c_str(), 1);
  auto controller = QMASDKCoreController::sharedInstance();
  controller->refreshActiveWebViewSDKCore();
  const auto& page = controller->activeSDKCoreWebView();
  // Waits until the page has been requested from the server and the web view reports state 3, then
  // hands the page an open message.
  ASSERT_TRUE(qma_test::pumpMainLoop([&] {
    return !server.requestsForPath(adserver::AdServer::kPagePath).empty() && page->state() == 3;
  }));
  page->adView()->stringByEvaluatingJavaScriptFromString("QVRA_ReceiveMessage('open', {});");

  // With protection on and no touch yet, the open is refused: no URL opens and the slot hears
  // nothing. The page receives a blocked-navigation record holding the navigation URL and the ad
  // view's debug dialog.
  opener->setAutoClickProtected(true);
  opener->setNavigationURL("https://landing.example/");
  view->setAdDebugDialog("creative 9");
  opener->openApp(url("https://landing.example/"));
  EXPECT_TRUE(newlyOpened().empty());
  EXPECT_TRUE(slot->calls.empty());
  ASSERT_TRUE(qma_test::pumpMainLoop([&] {
    return page->adView()->stringByEvaluatingJavaScriptFromString("(window.QVRA_blockedNavigations || []).length") == "1";
  }));
  EXPECT_EQ(page->adView()->stringByEvaluatingJavaScriptFromString(
                "QVRA_blockedNavigations[0].navigationURL + ' ' + QVRA_blockedNavigations[0].debugDialog"),
            "https://landing.example/ creative 9");

  // A hit test on the ad view counts as the touch that lets protected opens through.
  view->hitTest({1, 1});  // a finger on the ad opens the gate
  opener->openApp(url("https://landing.example/"));
  EXPECT_EQ(newlyOpened(), std::vector<std::string>{"https://landing.example/"});
  // Stopped and unset by hand, so neither the server nor the variable outlives this test.
  server.stop();
  unsetenv("WARDVANE_AD_NETWORK_URL");
}

// The ad view placed in a host on screen, as a shown banner is.
struct OpenerOnScreen : Opener {
  std::shared_ptr<uikit::Window> window = std::make_shared<uikit::Window>(uikit::Rect{0, 0, 320, 480});
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  // Puts the ad view in a visible window's root controller and makes that root the opener's
  // controller, so presentations have somewhere to come from.
  void SetUp() override {
    Opener::SetUp();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    root->view()->addSubview(view);
    opener->setViewController(root);
  }
  void TearDown() override {
    // A full-screen ad still up is relinquished, not just hidden, so the takeover it holds ends
    // with the test.
    if (auto shown = root->presentedViewController()) {
      if (auto ad = std::dynamic_pointer_cast<QMAViewController>(shown)) ad->relinquishScreenWithCompletion(nullptr);
    }
    window->setHidden(true);
    Opener::TearDown();
  }
};

TEST_F(OpenerOnScreen, TheBrowserOpensForAMaskTheWindowSupportsAndReportsTheClick) {
  // A mask the window can't show opens no browser and reports no click; a missing URL with a
  // usable mask opens none either.
  opener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), 4);  // upside down only
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_TRUE(slot->calls.empty());
  opener->openBrowserToURLSupportedOrientations(std::nullopt, 30);
  EXPECT_FALSE(root->presentedViewController());
  // With mask 30, the browser is presented from root and keeps that mask. The click is pinged
  // once, with no leave calls, since the application stays.
  opener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), 30);
  auto browser = std::dynamic_pointer_cast<QMABrowserViewController>(root->presentedViewController());
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->supportedInterfaceOrientations(), 30u);
  EXPECT_EQ(slot->calls, std::vector<std::string>{"ping"});
}

TEST_F(OpenerOnScreen, AWebAppFromHTMLIsASupplementalControllerAndAnUntouchedProtectedAdOpensNone) {
  // With protection on and no touch, no web app is shown and nothing is pinged.
  opener->setAutoClickProtected(true);
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<body>app</body>", 30, false);
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_TRUE(slot->calls.empty());
  opener->setAutoClickProtected(false);
  // Missing HTML also shows nothing, even without protection.
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose(std::nullopt, 30, false);
  EXPECT_FALSE(root->presentedViewController());
  // With custom close asked for, the supplemental controller keeps its close button out of the
  // view tree.
  opener->openWebAppWithHTMLSupportedOrientationsUsingCustomClose("<body>app</body>", 30, true);
  auto app = std::dynamic_pointer_cast<QMASupplementalAdAppViewController>(root->presentedViewController());
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->useCustomClose());
  EXPECT_FALSE(app->closeButton()->superview());  // no MRAID: the creative closes itself
  EXPECT_EQ(slot->calls, std::vector<std::string>{"ping"});
}

TEST_F(OpenerOnScreen, AnExpandBorrowsTheLiveAdViewAndGivesItBackWithItsPictureLeftBehind) {
  view->setFrame({0, 100, 320, 50});
  // The expand first waits for a picture of the banner, so nothing is presented and nothing is
  // pinged until the main loop runs.
  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
  EXPECT_FALSE(root->presentedViewController()) << "the expand waits for the banner's picture";
  EXPECT_TRUE(slot->calls.empty()) << "nothing opened yet";
  drainMain();
  auto expanded = std::dynamic_pointer_cast<QMAExpandedAdAppViewController>(root->presentedViewController());
  ASSERT_TRUE(expanded);
  // The live ad view moves into the expanded controller, while the banner's picture takes its old
  // place and frame in root.
  EXPECT_EQ(view->superview(), expanded->view());
  ASSERT_TRUE(expanded->renderedBanner());
  EXPECT_EQ(expanded->renderedBanner()->superview(), root->view());
  EXPECT_EQ(expanded->renderedBanner()->frame(), (uikit::Rect{0, 100, 320, 50}));
  EXPECT_EQ(expanded->closeButton()->frame(), (uikit::Rect{0, 0, 32, 32}));
  EXPECT_EQ(expanded->closeButton()->accessibilityLabel(), "Close Advertisement");
  EXPECT_TRUE(expanded->closeButton()->image());
  EXPECT_EQ(slot->calls, std::vector<std::string>{"ping"});
  // No expand from inside a full-screen ad.
  opener->setViewController(expanded);
  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
  EXPECT_EQ(slot->calls.size(), 1u);

  // Closing puts the live view back in root at its old frame and dismisses the expanded ad. The
  // picture leaves root only once the expanded controller is released.
  expanded->closeButtonPressed();
  EXPECT_EQ(view->superview(), root->view());
  EXPECT_EQ(view->frame(), (uikit::Rect{0, 100, 320, 50}));
  EXPECT_FALSE(root->presentedViewController());
  auto picture = expanded->renderedBanner();
  expanded.reset();
  EXPECT_FALSE(picture->superview());
}

// A page's message is decided as it arrives and may be acted on a moment later: an open
// decided while the banner was in place and acted on once the ad's expand has come opens
// the browser over the expanded ad, where the ad view now is, not from the host's
// controller (which is presenting the expanded ad and would refuse it).
TEST_F(OpenerOnScreen, AnOpenDecidedBeforeTheExpandCameOpensOverTheExpandedAd) {
  view->setFrame({0, 100, 320, 50});
  opener->expandToWebAppWithSupportedOrientationsUsingCustomClose(30, false);
  drainMain();
  auto expanded = std::dynamic_pointer_cast<QMAExpandedAdAppViewController>(root->presentedViewController());
  ASSERT_TRUE(expanded);
  ASSERT_EQ(view->viewController(), expanded);
  // Makes the opener act on a controller it held before the expand came. The browser must still
  // appear on the expanded ad, which root is busy presenting.
  opener->setViewController(root);  // the open's message decided before the expand came
  opener->openBrowserToURLSupportedOrientations(url("https://landing.example/"), 30);
  // The browser is presented by the expanded ad, while root keeps presenting the expanded ad; each
  // open pinged once.
  EXPECT_TRUE(std::dynamic_pointer_cast<QMABrowserViewController>(expanded->presentedViewController()));
  EXPECT_EQ(root->presentedViewController(), expanded);
  EXPECT_EQ(slot->calls, (std::vector<std::string>{"ping", "ping"}));
}

}  // namespace
