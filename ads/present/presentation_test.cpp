// The full-screen takeover: the intermission's bookkeeping of participants, what it changes
// of the application for the time and puts back, the return to the foreground, and the
// full-screen view controller's presentation and relinquishment.
#include <gtest/gtest.h>

#include "ads/present/ad_app_view_controller.h"
#include "ads/present/browser_view_controller.h"
#include "ads/present/intrinsic_images.h"
#include "ads/render/ad_view_delegate.h"
#include "tools/adserver/ad_server.h"
#include "ads/present/intermission.h"
#include "ads/present/overlay_presenters.h"
#include "ads/present/opener.h"
#include "ads/present/overlay_proxy.h"
#include "ads/present/view_controller.h"
#include "platform/system/device_facts.h"
#include "platform/system/screen_facts.h"
#include "ads/render/rendering_slot_stub.h"
#include "ads/services/ad_settings_parameters.h"
#include "ads/services/logging.h"
#include "ads/services/test_support.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/uikit/device.h"
#include "platform/uikit/window.h"

namespace {

// Stub slot that records each host callback it receives in `heard`, in order. The tests compare
// `heard` with the exact sequence they expect, so one extra or missing will-present or dismiss
// shows up as a mismatch.
struct TakeoverSlot : render_test::StubSlot<QMAPresentationSlot> {
  std::vector<std::string> heard;
  // The slot holds its intermission only weakly. Once every participant and the test have let it
  // go, `intermission()` returns null, so the slot never keeps a takeover alive by itself.
  std::weak_ptr<QMAIntermission> held;
  // Kept as a member because `ad()` returns a const reference, which must outlive each call. It is
  // built from an empty dictionary.
  std::shared_ptr<QMAAd> none = QMAAd::initWithDictionary({});
  std::shared_ptr<QMAAdView> banner;
  std::shared_ptr<QMAAdView> adView() const override { return banner; }
  // Read through `isMRAIDEnabled()`. The close-button test sets it for each case and puts it back
  // to false at its end.
  bool mraid = false;
  bool isMRAIDEnabled() const override { return mraid; }
  std::shared_ptr<QMAIntermission> intermission() const override { return held.lock(); }
  void setIntermission(std::weak_ptr<QMAIntermission> i) override { held = std::move(i); }
  void adWillPresentScreen() override { heard.push_back("willPresent"); }
  void adWillDismissScreen() override { heard.push_back("willDismiss"); }
  // Whether the screen was still held when the host heard each did-dismiss.
  std::vector<bool> screenHeldAtDidDismiss;
  // Besides the callback name, this records whether some intermission still held the screen when
  // the host heard the end. That is how a test tells a free screen from one that passes straight
  // to a takeover beginning right after.
  void adDidDismissScreen() override {
    heard.push_back("didDismiss");
    screenHeldAtDidDismiss.push_back(QMAIntermission::holdingScreen() != nullptr);
  }
  void interstitialViewWillAppear() override {}
  void interstitialViewWillDisappear() override {}
  const std::shared_ptr<QMAAd>& ad() const override { return none; }
  std::shared_ptr<QMAInterstitial> interstitial() const override { return nullptr; }
};

// A participant that holds the intermission while "on screen" and leaves when asked, its
// dismissal finishing only when the test says so.
struct TakeoverParticipant : QMAIntermitting, std::enable_shared_from_this<TakeoverParticipant> {
  // A strong reference. Participants keep their intermission alive after the test drops its own
  // handle.
  std::shared_ptr<QMAIntermission> joined;
  // The answer given when the application returns to the foreground. The foreground test sets it
  // to false for one participant to show that it is never asked to leave.
  bool wantsToGo = true;
  // Optional. While it is null, leaving and finishing are not logged.
  std::vector<std::string>* log = nullptr;
  std::string name;
  // Set only by `relinquishScreenWithCompletion`. It lets a test check that a participant was
  // never asked to go.
  bool leaving = false;
  // Does nothing. These participants join by `Takeover::join` calling `addParticipant` directly,
  // not by presenting.
  void presentFromViewControllerCompletion(const std::shared_ptr<uikit::ViewController>&, Completion) override {}
  bool shouldDismissOnApplicationEnteringForeground() override { return wantsToGo; }
  // Only announces the start of leaving, and ignores the completion. The matching did-relinquish
  // waits for `finishLeaving`, so tests can observe a takeover that is on its way out.
  void relinquishScreenWithCompletion(Completion) override {
    if (log) log->push_back(name + " leaves");
    leaving = true;
    joined->participantWillRelinquishScreen(shared_from_this());
  }
  // Call once, after `relinquishScreenWithCompletion`: a second call would find `joined` already
  // moved out. `joined` is moved out before `participantDidRelinquishScreen` runs. The
  // participant's `intermission()` is therefore already null during that call, and the participant
  // no longer keeps the intermission alive.
  void finishLeaving() {
    if (log) log->push_back(name + " gone");
    auto i = std::move(joined);
    i->participantDidRelinquishScreen(shared_from_this());
  }
  std::shared_ptr<QMAIntermission> intermission() const override { return joined; }
};

// Fixture shared by the takeover tests. Its TearDown puts back the application state a takeover
// changes, so one test's leftovers cannot reach the next.
struct Takeover : qma_test::DeviceRootTest {
  std::shared_ptr<TakeoverSlot> slot = std::make_shared<TakeoverSlot>();
  std::shared_ptr<uikit::Application> app = uikit::Application::sharedApplication();
  void SetUp() override {
    // Touches the main run loop before the base fixture's SetUp runs. The standalone tests further
    // down make the same call at their start.
    dispatch::RunLoop::main();
    DeviceRootTest::SetUp();
  }
  void TearDown() override {
    app->setIdleTimerDisabled(false);
    app->setStatusBarHidden(false);
    // Clears the application-wide screen holder. Without this, a test that ends with the screen
    // still held would make the next test's presentations be refused.
    QMAIntermission::forgetScreenHolderForTesting();
    DeviceRootTest::TearDown();
  }
  // Points the participant at the intermission before adding it, so its relinquish calls have an
  // intermission to report to. The first participant added is what makes the host hear
  // will-present. `name` only labels log lines.
  std::shared_ptr<TakeoverParticipant> join(const std::shared_ptr<QMAIntermission>& intermission, std::string name = "") {
    auto p = std::make_shared<TakeoverParticipant>();
    p->joined = intermission;
    p->name = std::move(name);
    intermission->addParticipant(p);
    return p;
  }
};

// Two stacked participants give one will-present. Will-dismiss comes only when the last
// participant starts leaving, and did-dismiss only when it has finished. An intermission cannot be
// made without a slot.
TEST_F(Takeover, TheHostHearsOnceThatAScreenBeginsAndOnceThatItEndsHoweverManyStackUp) {
  auto intermission = QMAIntermission::initWithSlot(slot);
  ASSERT_TRUE(intermission);
  EXPECT_FALSE(QMAIntermission::initWithSlot(nullptr));
  auto bottom = join(intermission), top = join(intermission);
  // The intermission survives this reset, because each participant holds it through `joined`.
  intermission.reset();  // the participants keep it
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  // The top participant leaves completely while the bottom one stays, so the host hears nothing
  // new.
  top->relinquishScreenWithCompletion(nullptr);
  top->finishLeaving();
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  bottom->relinquishScreenWithCompletion(nullptr);
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss"}));
  bottom->finishLeaving();
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
}

// The screen is one: the takeover of one slot holds it from its beginning to its end steps,
// also while it is on its way out; another slot's full-screen controller is refused before
// anything is announced, the same slot's grows on, and once the end steps have run the
// screen is free.
TEST_F(Takeover, OneTakeoverHoldsTheScreenAppWideFromItsBeginningToItsEnd) {
  // A second slot, used to check that one slot's takeover excludes every other slot.
  auto other = std::make_shared<TakeoverSlot>();
  auto window = std::make_shared<uikit::Window>(uikit::Rect{0, 0, 375, 667});
  auto root = std::make_shared<uikit::ViewController>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  auto intermission = QMAIntermission::initWithSlot(slot);
  slot->setIntermission(intermission);
  // Creating the intermission does not take the screen. It is taken by the first participant, as
  // the next check shows.
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  auto participant = join(intermission);
  EXPECT_EQ(QMAIntermission::holdingScreen(), intermission);
  EXPECT_FALSE(QMAIntermission::screenIsTakenByAnotherThan(slot.get()));
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(other.get()));
  // A null slot counts as "another than" the holder, so it is refused as well.
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(nullptr));

  // This controller belongs to the other slot, so the platform must refuse it while this slot's
  // takeover holds the screen.
  auto refused = QMAViewController::init();
  refused->setSlot(other);
  EXPECT_TRUE(refused->presentationWouldBeRefusedFromViewController(root));
  // The refusal is thrown before anything is announced. The following checks confirm that the
  // other slot heard nothing and was given no intermission.
  EXPECT_THROW(refused->presentFromViewControllerCompletion(root, nullptr), QMAPresentationRefused);
  EXPECT_TRUE(other->heard.empty()) << "the host heard of a screen that never showed";
  EXPECT_FALSE(other->intermission());
  // A controller of the slot that already holds the screen is not refused, so it can stack onto
  // the running takeover.
  auto own = QMAViewController::init();
  own->setSlot(slot);
  EXPECT_FALSE(own->presentationWouldBeRefusedFromViewController(root));

  // After will-dismiss the screen stays held until `finishLeaving` runs: a takeover on its way out
  // still excludes other slots.
  participant->relinquishScreenWithCompletion(nullptr);
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss"}));
  EXPECT_TRUE(QMAIntermission::screenIsTakenByAnotherThan(other.get())) << "still on its way out";
  participant->finishLeaving();
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
  EXPECT_FALSE(QMAIntermission::holdingScreen());
  // Once the end steps have run, the previously refused controller would now be accepted.
  EXPECT_FALSE(refused->presentationWouldBeRefusedFromViewController(root));
  // Hides the window so that it does not stay key for later tests.
  window->setHidden(true);
}

// A participant is dropped without ever relinquishing. By the time the test's handle on the
// intermission is dropped too, the host has heard the full begin-and-end sequence, so the takeover
// does not stay open forever.
TEST_F(Takeover, AParticipantThatGoesAwayWithoutLeavingStillEndsTheTakeover) {
  auto intermission = QMAIntermission::initWithSlot(slot);
  join(intermission).reset();  // gone at once, never relinquished
  intermission.reset();
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
}

// A participant joins while the takeover is on its way out (its will-dismiss heard, its last
// participant still leaving): the end is heard once, and the newcomer's takeover begins only
// after it, or is never heard when it left before the end; the host's own settings come back
// at the very end.
TEST_F(Takeover, AParticipantJoiningAnEndingTakeoverIsHeardOnlyAfterItsEnd) {
  using Heard = std::vector<std::string>;
  // Runs once with the newcomer outlasting the old participant and once with it leaving first.
  // Each round resets `heard`, the idle timer and the status bar, because the previous round
  // changed them.
  for (const bool newcomerStays : {true, false}) {
    SCOPED_TRACE(newcomerStays ? "the newcomer stays" : "the newcomer leaves first");
    slot->heard.clear();
    app->setIdleTimerDisabled(false);
    app->setStatusBarHidden(false);
    auto intermission = QMAIntermission::initWithSlot(slot);
    auto old = join(intermission);
    // The old participant declares a status bar override and then the test hides the bar. The next
    // checks show that the override is undone as soon as the last participant starts leaving,
    // before its dismissal has finished.
    intermission->participantWillOverrideStatusBarVisibility(old);
    app->setStatusBarHidden(true);
    old->relinquishScreenWithCompletion(nullptr);
    EXPECT_EQ(slot->heard, (Heard{"willPresent", "willDismiss"}));
    EXPECT_FALSE(app->isStatusBarHidden());
    // Joins while the old participant is still leaving. No second will-present is heard yet,
    // because the first takeover has not ended.
    auto newcomer = join(intermission);
    app->setStatusBarHidden(true);
    EXPECT_EQ(slot->heard, (Heard{"willPresent", "willDismiss"}));
    // A newcomer that comes and goes before the end is never heard of at all.
    if (!newcomerStays) {
      newcomer->relinquishScreenWithCompletion(nullptr);
      newcomer->finishLeaving();
      EXPECT_EQ(slot->heard, (Heard{"willPresent", "willDismiss"}));
    }
    // Cleared so that only the did-dismiss caused by the old participant's finish is recorded
    // here.
    slot->screenHeldAtDidDismiss.clear();
    old->finishLeaving();
    // The host hears the end with the screen free, unless the newcomer's takeover begins
    // right after it: that one holds on, so nothing of another ad comes in between.
    EXPECT_EQ(slot->screenHeldAtDidDismiss, std::vector<bool>{newcomerStays});
    // In the staying case the second takeover begins right after the end. It is held by the same
    // intermission, and the idle timer is disabled again.
    if (newcomerStays) {
      EXPECT_EQ(slot->heard, (Heard{"willPresent", "willDismiss", "didDismiss", "willPresent"}));
      EXPECT_EQ(QMAIntermission::holdingScreen(), intermission);
      EXPECT_TRUE(app->isIdleTimerDisabled());
      newcomer->relinquishScreenWithCompletion(nullptr);
      newcomer->finishLeaving();
    }
    // Either six callbacks (two full takeovers) or three (one), depending on the round.
    const Heard whole = newcomerStays ? Heard{"willPresent", "willDismiss", "didDismiss", "willPresent", "willDismiss",
                                              "didDismiss"}
                                      : Heard{"willPresent", "willDismiss", "didDismiss"};
    EXPECT_EQ(slot->heard, whole);
    // Both settings come back to false, the value the round set at its start. This holds even
    // though the test hid the status bar during the newcomer's time.
    EXPECT_FALSE(app->isIdleTimerDisabled());
    EXPECT_FALSE(app->isStatusBarHidden());
    // Dropping the test's last handle afterwards adds no further callbacks.
    intermission.reset();
    EXPECT_EQ(slot->heard, whole);
  }
}

// Covers all four combinations of the host's idle timer setting and a status bar override. For
// example, with the timer off and no override, the timer stays disabled after leaving and the bar
// the test hid stays hidden.
TEST_F(Takeover, TheIdleTimerAndAnOverriddenStatusBarGoBackToTheHostsOwnSettings) {
  for (const bool hostHadTimerOff : {false, true}) {
    for (const bool overridden : {false, true}) {
      SCOPED_TRACE(std::to_string(hostHadTimerOff) + std::to_string(overridden));
      app->setIdleTimerDisabled(hostHadTimerOff);
      app->setStatusBarHidden(false);
      auto intermission = QMAIntermission::initWithSlot(slot);
      auto p = join(intermission);
      // Joining disables the idle timer whatever the host had set.
      EXPECT_TRUE(app->isIdleTimerDisabled());
      if (overridden) intermission->participantWillOverrideStatusBarVisibility(p);
      app->setStatusBarHidden(true);
      p->relinquishScreenWithCompletion(nullptr);
      // The host's idle timer value comes back as soon as leaving starts. The status bar returns
      // to shown only when an override was declared; otherwise the hiding done by the test stands.
      EXPECT_EQ(app->isIdleTimerDisabled(), hostHadTimerOff);
      EXPECT_EQ(app->isStatusBarHidden(), !overridden);
      // Finishing here frees the screen, so the next combination starts with no holder.
      p->finishLeaving();
    }
  }
}

// On return to the foreground, each participant that answers yes is asked to leave in the order it
// joined. Each one waits for the previous dismissal to finish. A participant that answers no
// stays, and the takeover goes on.
TEST_F(Takeover, BackInTheForegroundTheParticipantsThatAskLeaveOneAfterTheOther) {
  std::vector<std::string> log;
  auto intermission = QMAIntermission::initWithSlot(slot);
  auto first = join(intermission, "first"), storePage = join(intermission, "store"), second = join(intermission, "second");
  storePage->wantsToGo = false;
  // The log is attached after joining, so only leaving and finishing are recorded.
  for (auto* p : {first.get(), storePage.get(), second.get()}) p->log = &log;
  foundation::NotificationCenter::defaultCenter().postNotificationName(uikit::kUIApplicationWillEnterForegroundNotification,
                                                                       app);
  // Draining the main queue runs the work that the notification scheduled.
  drainMain();
  EXPECT_EQ(log, std::vector<std::string>{"first leaves"});
  drainMain();
  EXPECT_EQ(log, std::vector<std::string>{"first leaves"});  // the next waits for this dismissal to end
  // Only after the first dismissal finishes does the next drain ask the second participant. The
  // store page is skipped because it answered no.
  first->finishLeaving();
  drainMain();
  EXPECT_EQ(log, (std::vector<std::string>{"first leaves", "first gone", "second leaves"}));
  second->finishLeaving();
  drainMain();
  EXPECT_FALSE(storePage->leaving);
  // The store page is still in, so the host has not heard will-dismiss.
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  // Cleanup: ends the takeover so the fixture does not leave the screen held.
  storePage->relinquishScreenWithCompletion(nullptr);
  storePage->finishLeaving();
}

// A presenter that puts nothing on screen and finishes a dismissal when the test says so.
struct FakePresenter : QMAOverlayPresenting {
  // Weak reference, so the presenter never keeps the presented controller alive.
  std::weak_ptr<QMAViewController> presented;
  std::vector<std::string>* log;
  // The dismissal completion is held here until the test runs it, which simulates a dismissal that
  // is still animating.
  Completion pendingDismissal;
  explicit FakePresenter(std::vector<std::string>* l) : log(l) {}
  // Completes the presentation at once, so the order of log lines up to the completion is fixed.
  void presentFromViewControllerCompletion(const std::shared_ptr<uikit::ViewController>&, Completion done) override {
    log->push_back("presenter presents");
    if (done) done();
  }
  std::shared_ptr<uikit::ViewController> presentationViewController() override { return presented.lock(); }
  void dismissWithCompletionHandler(Completion done) override {
    log->push_back("presenter dismisses");
    pendingDismissal = std::move(done);
  }
  std::shared_ptr<QMAViewController> presentedViewController() const override { return presented.lock(); }
  void setPresentedViewController(std::weak_ptr<QMAViewController> vc) override { presented = std::move(vc); }
  // Ready only while the presented controller is still alive.
  bool isReadyToPresent() override { return presented.lock() != nullptr; }
};

// Adds a recorder for the two full-screen notifications. Their names are appended to `log` next to
// the presenter's own lines, so the order of all of them can be checked together.
struct FullScreen : Takeover {
  std::vector<std::string> log;
  std::vector<foundation::NotificationCenter::ObserverToken> tokens;
  void SetUp() override {
    Takeover::SetUp();
    // The observers capture `this`. Their tokens are kept so TearDown can remove them before the
    // fixture is destroyed.
    for (const char* name : {kQMAAdModalViewControllerWillPresentFullScreen, kQMAAdModalViewControllerDidDismissFullScreen})
      tokens.push_back(foundation::NotificationCenter::defaultCenter().addObserverForName(
          name, nullptr, nullptr, [this](const foundation::Notification& n) { log.push_back(n.name); }));
  }
  void TearDown() override {
    for (auto& t : tokens) foundation::NotificationCenter::defaultCenter().removeObserver(t);
    Takeover::TearDown();
  }
};

// Presenting with no controller to present from writes exactly one log line and does nothing else.
// No completion runs, no notification is posted and no presenter is made.
TEST_F(FullScreen, PresentingFromNothingOnlyLogs) {
  std::vector<std::string> lines;
  // `setLogSink` returns the previous sink, which is put back once the line has been captured.
  auto previous = foundation::setLogSink([&](const std::string& line) { lines.push_back(line); });
  auto vc = QMAViewController::init();
  bool called = false;
  vc->presentFromViewControllerCompletion(nullptr, [&] { called = true; });
  // An empty synchronous block on the log queue returns only after the log writes queued before it
  // have run.
  QMALogQueue()->sync([] {});
  foundation::setLogSink(previous);
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(vc->presenter());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("<Quillon> No UIViewController supplied to the ad. Cannot continue."), std::string::npos);
}

// Checks the order: the will-present notification comes before the presenter is asked, and the
// completion runs with user interaction already enabled. On relinquishing, the did-dismiss
// notification comes before the presenter's dismissal ends.
TEST_F(FullScreen, TheTakeoverIsAnnouncedBeforeThePresenterIsAskedAndTheReturnBeforeTheDismissalEnds) {
  auto vc = QMAViewController::init();
  vc->setSlot(slot);
  vc->setPresenter(std::make_shared<FakePresenter>(&log));
  int dismissals = 0;
  vc->setDismissalCompletion([&] { ++dismissals; });
  vc->presentFromViewControllerCompletion(std::make_shared<uikit::ViewController>(), [&] {
    log.push_back(std::string("shown, interaction ") + (vc->view()->isUserInteractionEnabled() ? "on" : "off"));
  });
  EXPECT_EQ(log, (std::vector<std::string>{kQMAAdModalViewControllerWillPresentFullScreen, "presenter presents",
                                           "shown, interaction on"}));
  // True while on screen; the other full-screen tests check that it is false after a refusal or an
  // ended takeover.
  EXPECT_TRUE(vc->isHoldingItself());
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  // The slot had no intermission, so the controller made one and set it on the slot. Both now
  // report the same object.
  EXPECT_EQ(slot->intermission(), vc->intermission());

  log.clear();
  std::weak_ptr<QMAViewController> weak = vc;
  vc->relinquishScreenWithCompletion([&] { log.push_back("caller's callback"); });
  // The test's last strong handle is dropped. The weak pointer is locked successfully on the next
  // lines, because the pending dismissal keeps the controller alive.
  vc.reset();  // the pending dismissal keeps it
  EXPECT_EQ(log, (std::vector<std::string>{"presenter dismisses", kQMAAdModalViewControllerDidDismissFullScreen}));
  auto presenter = std::static_pointer_cast<FakePresenter>(weak.lock()->presenter());
  // The completion is moved out and the presenter handle dropped before running it, so the
  // completion alone holds the controller.
  auto finish = std::move(presenter->pendingDismissal);
  presenter.reset();
  // Running it calls the caller's callback last, runs the dismissal completion once, and lets the
  // host hear the end.
  finish();
  EXPECT_EQ(log.back(), "caller's callback");
  EXPECT_EQ(dismissals, 1);
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
  // Releasing the completion frees the controller. The dismissal completion is not run a second
  // time during destruction.
  finish = nullptr;
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(dismissals, 1);  // not again at teardown
}

// A controller that is destroyed after being set up with a dismissal completion, without ever
// being shown, still runs that completion once.
TEST_F(FullScreen, AControllerTornDownBeforeItsDismissalFinishedStillRunsItsDismissalCallback) {
  int dismissals = 0;
  {
    auto vc = QMAViewController::init();
    vc->setDismissalCompletion([&] { ++dismissals; });
  }
  EXPECT_EQ(dismissals, 1);
}

// With no presenter set, presenting creates a modal overlay presenter. Root then presents the
// controller and the status bar is hidden.
TEST_F(FullScreen, TheModalPresenterShowsTheControllerOverTheHostAndHidesTheStatusBar) {
  auto window = std::make_shared<uikit::Window>(uikit::Rect{0, 0, 375, 667});
  auto root = std::make_shared<uikit::ViewController>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  auto vc = QMAViewController::init();
  vc->setSlot(slot);
  vc->presentFromViewControllerCompletion(root, nullptr);
  ASSERT_TRUE(std::dynamic_pointer_cast<QMAModalOverlayPresenter>(vc->presenter()));
  EXPECT_EQ(vc->presenter()->presentedViewController(), vc);
  EXPECT_EQ(root->presentedViewController(), vc);
  EXPECT_TRUE(app->isStatusBarHidden());
  // The test shows the bar again before the foreground notification, so the check afterwards sees
  // the value restored when the ad leaves.
  app->setStatusBarHidden(false);
  foundation::NotificationCenter::defaultCenter().postNotificationName(uikit::kUIApplicationWillEnterForegroundNotification,
                                                                       app);
  drainMain();  // back in the foreground: the status bar is hidden again, and the ad leaves
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_FALSE(app->isStatusBarHidden());  // put back as the host had it when the ad came
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
  window->setHidden(true);
}

// A key window with a host controller, hidden again at the end.
struct OnScreen : FullScreen {
  // A 320 by 480 key window. The frame checks in the browser and close-button tests are sizes
  // within it.
  std::shared_ptr<uikit::Window> window = std::make_shared<uikit::Window>(uikit::Rect{0, 0, 320, 480});
  std::shared_ptr<uikit::ViewController> root = std::make_shared<uikit::ViewController>();
  void SetUp() override {
    FullScreen::SetUp();
    // Installs the opener for each test; TearDown clears the opener factory again.
    QMAOpener::install();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    window->setHidden(true);
    QMAAdViewDelegate::setOpenerFactory(nullptr);
    FullScreen::TearDown();
  }
  // A plain ad controller on the fixture's slot, with no presenter set.
  std::shared_ptr<QMAViewController> adController() {
    auto vc = QMAViewController::init();
    vc->setSlot(slot);
    return vc;
  }
};

// A browser presented from an interstitial joins the interstitial's intermission, so the host
// hears one will-present for both.
TEST_F(OnScreen, ABrowserOnTopOfAnInterstitialJoinsItsTakeoverWhichEndsOnlyWhenBothLeft) {
  auto interstitial = adController(), browser = adController();
  interstitial->presentFromViewControllerCompletion(root, nullptr);
  browser->presentFromViewControllerCompletion(interstitial, nullptr);
  EXPECT_EQ(root->presentedViewController(), interstitial);
  EXPECT_EQ(interstitial->presentedViewController(), browser);
  EXPECT_EQ(browser->intermission(), interstitial->intermission());
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  bool closed = false;
  // The browser's completion runs synchronously, and the interstitial is left presenting nothing.
  // The host still hears no end, because the interstitial remains.
  browser->relinquishScreenWithCompletion([&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(interstitial->presentedViewController());
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  interstitial->relinquishScreenWithCompletion(nullptr);
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
  EXPECT_FALSE(root->presentedViewController());
}

// Whichever participant asks (the ad's close button under a browser, the browser's page
// closing its ad), the whole takeover ends: nothing is left presented, the host hears one
// end, and a presentation ended on its way in never reports its arrival.
TEST_F(OnScreen, EndingTheTakeoverFromAnyParticipantTakesDownTheWholeStackOnce) {
  // The takeover is ended from the bottom and then from the top. The browser's completion is still
  // pending when `endTakeover` is called, so it must never run.
  for (const bool fromTop : {false, true}) {
    SCOPED_TRACE(fromTop ? "from the top" : "from the bottom");
    slot->heard.clear();
    auto interstitial = adController(), browser = adController();
    interstitial->presentFromViewControllerCompletion(root, nullptr);
    bool arrived = false;
    browser->presentFromViewControllerCompletion(interstitial, [&] { arrived = true; });
    (fromTop ? browser : interstitial)->endTakeover();
    drainMain();
    EXPECT_FALSE(arrived) << "a controller taken down on its way in reported its arrival";
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_FALSE(interstitial->isHoldingItself());
    EXPECT_FALSE(browser->isHoldingItself());
    EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
  }
}

// A takeover that forced an orientation gives the interface back when it ends: where it was
// while the device stood still, where the device points when it turned meanwhile.
TEST_F(OnScreen, AnOrientationTheTakeoverForcedEndsWithIt) {
  // Each case gives the device orientation during the takeover and the interface value expected
  // afterwards. The device still pointing up yields 1, the value set at the start of each round;
  // turning to landscape left yields 3.
  auto device = uikit::Device::currentDevice();
  struct Case {
    uikit::DeviceOrientation turnedTo;  // during the takeover
    long interfaceAfter;
  };
  for (const Case& c : {Case{uikit::DeviceOrientation::Portrait, 1}, Case{uikit::DeviceOrientation::LandscapeLeft, 3}}) {
    SCOPED_TRACE(static_cast<long>(c.turnedTo));
    device->setOrientation(uikit::DeviceOrientation::Portrait);
    app->setStatusBarOrientation(1);
    auto vc = adController();
    // The creative supports only landscape, so presenting forces the interface away from its
    // starting value, to 4.
    vc->setCreativeSupportedInterfaceOrientations(24);  // landscape only
    vc->presentFromViewControllerCompletion(root, nullptr);
    EXPECT_EQ(app->statusBarOrientation(), 4);
    device->setOrientation(c.turnedTo);
    vc->endTakeover();
    drainMain();
    EXPECT_EQ(app->statusBarOrientation(), c.interfaceAfter);
  }
  // Puts the device and interface back for later tests.
  device->setOrientation(uikit::DeviceOrientation::Portrait);
  app->setStatusBarOrientation(1);
}

// Presentation and dismissal done directly by the platform still make the controller join and
// leave the takeover. The host hears the full sequence, and the platform's completion runs.
TEST_F(OnScreen, AControllerThePlatformPresentsAndDismissesStillJoinsAndLeavesTheTakeover) {
  auto vc = adController();
  ASSERT_TRUE(root->presentViewController(vc, true, nullptr));
  EXPECT_TRUE(vc->intermission());
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  bool dismissed = false;
  ASSERT_TRUE(root->dismissViewControllerAnimated(true, [&] { dismissed = true; }));
  EXPECT_TRUE(dismissed);
  EXPECT_FALSE(vc->intermission());
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
}

// A controller with no slot and no presenter dismisses through the platform's own path. It reports
// success and runs the completion synchronously.
TEST_F(OnScreen, ADismissalWithoutAPresenterIsThePlatformsOwnAndRunsItsCompletion) {
  auto vc = QMAViewController::init();
  ASSERT_TRUE(root->presentViewController(vc, false, nullptr));
  ASSERT_FALSE(vc->presenter());
  bool ran = false;
  EXPECT_TRUE(vc->dismissViewControllerAnimated(true, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(root->presentedViewController());
}

// Root already presents another controller, so presenting the ad from it is refused. It is refused
// before any notification, host callback, hold or idle timer change.
TEST_F(OnScreen, APresentationThePlatformWouldRefuseAnnouncesNothing) {
  ASSERT_TRUE(root->presentViewController(std::make_shared<uikit::ViewController>(), false, nullptr));
  auto vc = adController();
  EXPECT_THROW(vc->presentFromViewControllerCompletion(root, nullptr), QMAPresentationRefused);
  EXPECT_TRUE(log.empty());  // no will-present notification
  EXPECT_TRUE(slot->heard.empty());
  EXPECT_FALSE(vc->isHoldingItself());
  EXPECT_FALSE(app->isIdleTimerDisabled());
}

// With a presentation style that is not full screen, the modal presenter neither hides the status
// bar nor records an override.
TEST_F(OnScreen, TheModalPresenterLeavesTheStatusBarAloneForAPresentationThatIsNotFullScreen) {
  auto vc = adController();
  vc->setModalPresentationStyle(2);
  vc->presentFromViewControllerCompletion(root, nullptr);
  EXPECT_FALSE(app->isStatusBarHidden());
  EXPECT_FALSE(vc->intermission()->statusBarOverridden());
  vc->relinquishScreenWithCompletion(nullptr);
}

// Checks the proxy's attachment to its controller. The proxy's presentation is ignored without a
// controller to present from, and a second presentation while on screen is ignored too. The
// relinquish callback runs after will-dismiss and before did-dismiss.
TEST_F(OnScreen, AnOverlayProxyTakesPartForASystemControllerAndNeverWithoutOneToPresentFrom) {
  auto system = std::make_shared<uikit::ViewController>();
  auto proxy = QMAOverlayProxy::initWithViewController(system);
  ASSERT_TRUE(proxy);
  // A controller takes at most one proxy, so a second attach returns null.
  EXPECT_FALSE(QMAOverlayProxy::initWithViewController(system));
  EXPECT_EQ(QMAOverlayProxy::overlayProxyForViewController(system), proxy);
  EXPECT_FALSE(proxy->shouldDismissOnApplicationEnteringForeground());
  proxy->setSlot(slot);
  int shown = 0;
  // With nothing to present from, no intermission is joined and the completion is dropped.
  proxy->presentFromViewControllerCompletion(nullptr, [&] { ++shown; });
  EXPECT_TRUE(slot->heard.empty());
  EXPECT_FALSE(proxy->intermission());
  proxy->presentFromViewControllerCompletion(root, [&] { ++shown; });
  // Ignored because the first call already set the proxy's intermission.
  proxy->presentFromViewControllerCompletion(root, [&] { ++shown; });  // on screen already: nothing
  EXPECT_EQ(shown, 0) << "once the transition has ended";
  drainMain();
  // The completion runs once, only after the platform's transition has ended on the main queue.
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(root->presentedViewController(), system);
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});
  std::vector<std::string> order;
  // The callback sees two host callbacks (will-present and will-dismiss), so it runs before
  // did-dismiss is told.
  proxy->relinquishScreenWithCompletion([&] { order.push_back("callback, " + std::to_string(slot->heard.size())); });
  EXPECT_EQ(order, std::vector<std::string>{"callback, 2"});  // the callback runs before the end is told
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
  EXPECT_FALSE(proxy->intermission());
  // The proxy lives as long as its controller.
  std::weak_ptr<QMAOverlayProxy> weak = proxy;
  // The proxy is attached to its controller, which keeps it alive. It expires only when the
  // controller itself goes.
  proxy.reset();
  EXPECT_FALSE(weak.expired());
  system.reset();
  EXPECT_TRUE(weak.expired());
}

// The transparent presenter puts a pivot view in the window and the ad's view in a crop view. The
// ad starts one application frame height below its place. The completion runs once the slide-in
// ends, between 0.39 and 0.41 seconds.
TEST_F(OnScreen, TheTransparentPresenterSlidesTheAdOverTheWindowAndFadesItOutWhenTheBannerLeaves) {
  auto vc = adController();
  auto presenter = QMATransparentOverlayPresenter::init();
  vc->setPresenter(presenter);
  bool shown = false;
  vc->presentFromViewControllerCompletion(root, [&] { shown = true; });
  EXPECT_EQ(presenter->pivotView()->superview(), window);
  EXPECT_EQ(vc->view()->superview(), presenter->cropView());
  EXPECT_EQ(presenter->presentationViewController(), root);
  EXPECT_EQ(presenter->pivotRotation(), 0);
  const double h = QMAApplicationFrame(uikit::Screen::mainScreen()).height();
  EXPECT_EQ(presenter->slideInOffset().y, h);
  EXPECT_FALSE(shown);
  foundation::Clock::advance(0.39);
  drainMain();
  EXPECT_FALSE(shown);
  foundation::Clock::advance(0.02);
  drainMain();
  EXPECT_TRUE(shown);
  EXPECT_EQ(slot->heard, std::vector<std::string>{"willPresent"});

  // Touches beside a smaller ad reach the host below.
  vc->view()->setFrame({0, 0, 50, 50});
  auto hit = window->hitTest({200, 300});
  EXPECT_NE(hit, presenter->pivotView());
  EXPECT_NE(hit, presenter->cropView());

  // What the slot does when its banner leaves its window: its takeover's owner ends it.
  ASSERT_TRUE(slot->intermission());
  // Ending from the slot's intermission fades the view to alpha 0. The pivot view is removed and
  // the host hears the end after a further 0.21 seconds.
  slot->intermission()->endTakeover();
  drainMain();
  EXPECT_EQ(vc->view()->alpha(), 0);
  foundation::Clock::advance(0.21);
  drainMain();
  EXPECT_FALSE(presenter->pivotView()->superview());
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
}

// The browser keeps its URL until it is presented, then loads it and clears it. The ad view fills
// the 320-point width down to y 437, where the 44-high toolbar starts.
TEST_F(OnScreen, TheBrowserSitsAboveItsToolbarWhoseItemsFollowTheLoad) {
  auto browser = QMABrowserViewController::init();
  browser->setSlot(slot);
  browser->load(net::URL::fromString("about:blank"));
  EXPECT_TRUE(browser->URLToLoad());
  browser->presentFromViewControllerCompletion(root, nullptr);
  ASSERT_TRUE(browser->adView());
  EXPECT_FALSE(browser->URLToLoad());
  EXPECT_EQ(browser->adView()->frame(), (uikit::Rect{0, 0, 320, 437}));
  EXPECT_EQ(browser->toolbar()->frame(), (uikit::Rect{0, 437, 320, 44}));
  EXPECT_EQ(browser->adView()->browserViewController(), browser);
  // Giving the ad view a plain controller leaves its browser controller unchanged.
  browser->adView()->setViewController(root);  // another kind of controller is ignored
  EXPECT_EQ(browser->adView()->browserViewController(), browser);
  // Waits until loading ends before refreshing the toolbar, so the enabled states reflect the
  // loaded page.
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return !browser->adView()->isLoading(); }));
  browser->refreshToolbar();
  const auto& items = browser->toolbar()->items();
  // Nine items: the five buttons at even indexes with a flexible space between each pair. Back and
  // forward are disabled, because only one page has been loaded.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0], browser->backButton());
  EXPECT_EQ(items[2], browser->forwardButton());
  EXPECT_EQ(items[4], browser->reloadButton());
  EXPECT_EQ(items[6], browser->safariButton());
  EXPECT_EQ(items[8], browser->doneButton());
  for (int i : {1, 3, 5, 7}) EXPECT_EQ(items[i], browser->flexibleSpaceButton());
  EXPECT_FALSE(browser->backButton()->isEnabled());
  EXPECT_FALSE(browser->forwardButton()->isEnabled());
  EXPECT_TRUE(browser->safariButton()->isEnabled());
  EXPECT_FALSE(browser->spinner()->isAnimating());
  EXPECT_EQ(browser->backButton()->accessibilityLabel(), "Back");
  EXPECT_EQ(browser->safariButton()->accessibilityLabel(), "View in Safari");
  // Tapping Done dismisses the browser and ends the takeover.
  ASSERT_TRUE(browser->toolbar()->itemWithLabel("Done")->tap());
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_EQ(slot->heard, (std::vector<std::string>{"willPresent", "willDismiss", "didDismiss"}));
}

// With the screen facts set to landscape left, the browser's toolbar is 30 points high.
TEST_F(OnScreen, InLandscapeOnAPhoneTheBrowsersToolbarIsThirtyPointsHigh) {
  auto screen = system_facts::screen();
  screen.orientation = system_facts::InterfaceOrientation::LandscapeLeft;
  system_facts::setScreen(screen);
  auto browser = QMABrowserViewController::init();
  browser->presentFromViewControllerCompletion(root, nullptr);
  ASSERT_TRUE(browser->toolbar());
  EXPECT_EQ(browser->toolbar()->frame().height(), 30);
  browser->relinquishScreenWithCompletion(nullptr);
}

// A touch on the button inside the unclickable view reaches the button. A touch on the view's
// empty part, at (80, 80), falls through to the view below.
TEST(UnclickableView, TouchesOnItsEmptyPartsGoThrough) {
  auto below = std::make_shared<uikit::View>(uikit::Rect{0, 0, 100, 100});
  auto unclickable = std::make_shared<QMAUnclickableView>(uikit::Rect{0, 0, 100, 100});
  auto button = std::make_shared<uikit::View>(uikit::Rect{10, 10, 20, 20});
  below->addSubview(unclickable);
  unclickable->addSubview(button);
  EXPECT_EQ(below->hitTest({15, 15}), button);
  EXPECT_EQ(below->hitTest({80, 80}), below);
}

// A local ad server records the requests made by the browser.
TEST_F(OnScreen, TheBrowserSendsTheReferringHostAloneCountsLandingPagesAndOpensThePageOutside) {
  adserver::AdServer server;
  ASSERT_TRUE(server.start());
  auto browser = QMABrowserViewController::init();
  browser->setSlot(slot);
  // The referring URL carries a port, path, query and fragment. The referer header sent to the
  // landing page holds only its host name.
  browser->loadReferringURL(net::URL::fromString(server.baseURL() + "/landing"),
                            net::URL::fromString("https://ads.example:8443/creative/page?x=1#top"));
  browser->presentFromViewControllerCompletion(root, nullptr);
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return !server.requestsForPath("/landing").empty(); }));
  const auto request = server.requestsForPath("/landing").front();
  ASSERT_TRUE(request.headers.count("referer"));
  EXPECT_EQ(request.headers.at("referer"), "ads.example");
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return !browser->adView()->isLoading(); }));
  // The statistics record both the start and the end of the landing page load.
  auto stats = slot->ad()->statistics();
  EXPECT_FALSE(stats->objectForKey("tlanding_page_load_start").isNull());
  EXPECT_FALSE(stats->objectForKey("tlanding_page_load_end").isNull());

  auto& delegate = *browser->adViewDelegate();
  // Four link clicks and one other-type navigation. The checked counts match one http and two
  // https link clicks; the ftp link and the non-click navigation add to neither.
  for (const char* link : {"http://a.example/", "https://b.example/", "https://c.example/", "ftp://d.example/"})
    delegate.adViewShouldStartLoadWithRequestNavigationType(*browser->adView(), net::URLRequest(*net::URL::fromString(link)),
                                                          webkit::NavigationType::LinkClicked);
  delegate.adViewShouldStartLoadWithRequestNavigationType(
      *browser->adView(), net::URLRequest(*net::URL::fromString("http://e.example/")), webkit::NavigationType::Other);
  EXPECT_EQ(stats->objectForKey("plpnc"), foundation::Value(1));
  EXPECT_EQ(stats->objectForKey("plpsnc"), foundation::Value(2));

  // The ftp link is handed to the application to open outside, after the main queue drains.
  drainMain();  // the ftp link left for another application
  EXPECT_EQ(app->openedURLs().back(), "ftp://d.example/");
  const auto openedBefore = app->openedURLs().size();
  // Opening in Safari opens one more URL, starting with the server's base URL, and sets the `pcbo`
  // statistic to true.
  browser->openInSafari();
  drainMain();
  EXPECT_EQ(stats->objectForKey("pcbo"), foundation::Value(true));
  ASSERT_EQ(app->openedURLs().size(), openedBefore + 1);
  EXPECT_EQ(app->openedURLs().back().rfind(server.baseURL(), 0), 0u);
  browser->relinquishScreenWithCompletion(nullptr);
  server.stop();
}

// Without MRAID, the close button is a 32-point square at the origin, and custom close removes it.
// With MRAID it is 50 points: position 3 gives (135, 215), the centre of 320 by 480 minus 50 each
// way; position 0 gives (270, 0); position 6 gives (0, 430). With custom close it uses the
// transparent image.
TEST_F(OnScreen, TheCloseButtonFollowsCustomCloseAndTheMRAIDClosePosition) {
  struct Case {
    bool mraid, customClose;
    std::int64_t position;
    bool shown, transparent;
    uikit::Rect frame;
  };
  const Case cases[] = {
      {false, false, 0, true, false, {0, 0, 32, 32}},
      {false, true, 0, false, false, {0, 0, 32, 32}},
      {true, false, 3, true, false, {135, 215, 50, 50}},
      {true, true, 0, true, true, {270, 0, 50, 50}},
      {true, true, 6, true, true, {0, 430, 50, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mraid) + std::to_string(c.customClose) + std::to_string(c.position));
    slot->mraid = c.mraid;
    auto vc = QMASupplementalAdAppViewController::init();
    vc->setSlot(slot);
    vc->setCustomClosePosition(c.position);
    vc->setUseCustomClose(c.customClose);
    vc->loadHTMLBaseURL("<body>app</body>", std::nullopt);
    vc->presentFromViewControllerCompletion(root, nullptr);
    drainMain();  // on screen: the controller takes touches
    const auto& button = vc->closeButton();
    EXPECT_EQ(button->superview() == vc->view(), c.shown);
    EXPECT_EQ(button->accessibilityLabel(), "Close Advertisement");
    if (c.shown) {
      EXPECT_EQ(button->frame(), c.frame);
      auto& images = QMAIntrinsicImages::sharedInstance();
      EXPECT_EQ(button->image(), c.transparent ? images.transparentImage() : images.closeButton());
    }
    // A shown button closes the controller by a tap. A hidden one leaves the test to relinquish
    // directly. Either way root ends presenting nothing.
    if (c.shown) {
      ASSERT_TRUE(button->userTap());
    } else {
      vc->relinquishScreenWithCompletion(nullptr);
    }
    EXPECT_FALSE(root->presentedViewController());
  }
  slot->mraid = false;
}

// Stands in for the library by building a runtime class with a screen name setter. A
// `wjq_screenView` method is added to the platform controller class; it records which controller
// asked and returns one screen view.
TEST_F(Takeover, AnInterstitialsControllerNamesItsAnalyticsScreenWithTheSwitchOnAndTheLibraryThere) {
  // The optional analytics library: screen views that take a name, and its category on the
  // platform's controllers that answers each controller's screen view.
  std::vector<std::string> named;
  std::vector<std::shared_ptr<uikit::ViewController>> asked;
  auto info = runtime::Class::make("WJQScreenViewInfo");
  info->addMethod<std::string()>("screenName", [](const runtime::Id&) { return std::string(); });
  info->addMethod<void(std::string)>("setScreenName:", [&](const runtime::Id&, std::string name) { named.push_back(name); });
  auto screenView = std::make_shared<runtime::Object>(info);
  auto category = [&](const runtime::Id& self) -> runtime::Id {
    auto controller = std::dynamic_pointer_cast<uikit::ViewControllerObject>(self);
    asked.push_back(controller ? controller->controller() : nullptr);
    return screenView;
  };
  uikit::ViewController::runtimeClass()->addMethod<runtime::Id()>("wjq_screenView", category);
  auto& settings = QMAAdSettingsParameters::sharedInstance();
  // Library lookups are cached, so they are forgotten before and after each case; each case then
  // looks again.
  auto forget = [] { QMAAdSettingsParameters::forgetLibraryLookups(); };
  forget();

  struct Case {
    const char* name;
    bool switchOn, screenViewClass;
    bool namesIt;
  };
  // Naming happens only with the settings switch on and the screen view class registered. In that
  // case only the new interstitial controller is asked, and it is named "Interstitial Ad".
  const Case cases[] = {
      {"switch off", false, true, false},
      {"no screen-view class", true, false, false},
      {"switch on, library there", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    named.clear();
    asked.clear();
    settings.setSettingsServiceEnabled(c.switchOn);
    if (c.screenViewClass) runtime::objc_registerClassPair(info);
    auto vc = QMAInterstitialViewController::initWithSlot(slot);
    ASSERT_TRUE(vc);
    EXPECT_EQ(named, c.namesIt ? std::vector<std::string>{"Interstitial Ad"} : std::vector<std::string>{});
    if (c.namesIt) {
      EXPECT_EQ(asked, std::vector<std::shared_ptr<uikit::ViewController>>{vc});
    }
    // Unregistered after each case, so the next case starts without the class.
    runtime::objc_disposeClassPair("WJQScreenViewInfo");
    forget();
  }
  // A controller class without the category: nothing is asked, nothing breaks.
  runtime::objc_disposeClassPair("UIViewController");
  settings.setSettingsServiceEnabled(true);
  runtime::objc_registerClassPair(info);
  named.clear();
  EXPECT_TRUE(QMAInterstitialViewController::initWithSlot(slot));
  EXPECT_TRUE(named.empty());
  runtime::objc_disposeClassPair("WJQScreenViewInfo");
  runtime::objc_disposeClassPair("UIViewController");
  settings.setSettingsServiceEnabled(false);
  forget();
}

// The back and forward images are square at 27 or 54 pixels, and the close image is 25 or 50
// pixels. The close image is made once and returned again. The transparent image is 10 wide with
// every byte zero, and invalid base64 gives null.
TEST(IntrinsicImages, ArtworkOfItsNominalSizeAtTheScreensDensityAndAnInvisibleCloseImage) {
  dispatch::RunLoop::main();
  auto& images = QMAIntrinsicImages::sharedInstance();
  for (const auto& image : {images.browserBackButton(), images.browserForwardButton()}) {
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->pixelWidth() == 27 || image->pixelWidth() == 54);
    EXPECT_EQ(image->pixelWidth(), image->pixelHeight());
    EXPECT_GT(image->scale(), 0);
  }
  ASSERT_TRUE(images.closeButton());
  EXPECT_TRUE(images.closeButton()->pixelWidth() == 25 || images.closeButton()->pixelWidth() == 50);
  EXPECT_EQ(images.closeButton(), images.closeButton());  // made once
  auto clear = images.transparentImage();
  ASSERT_TRUE(clear);
  EXPECT_DOUBLE_EQ(clear->size().width, 10);
  for (auto byte : clear->rgba()) EXPECT_EQ(byte, 0);
  EXPECT_FALSE(QMAIntrinsicImages::imageWithBase64EncodedString("not base64!"));
}

// Page that collects every message it receives in `got`, as the name followed by the first of
// `state`, `visible` or `js` that is set.
const char* kEventReceiver =
    "<body><script>var got = []; function QVRA_ReceiveMessage(n, m) {"
    " got.push(n + ' ' + (m.state || m.visible || m.js || '')); }</script></body>";

// The banner loads the receiver first, and the test waits for it to finish. Presenting the app
// tells the app three things and the banner one: state expanded. Relinquishing tells the banner
// state default and the app visibility 0.
TEST_F(OnScreen, ASupplementalWebAppTellsItselfAndTheBannerOfItsStates) {
  slot->banner = QMAAdView::initWithFrame({{0, 0}, {320, 50}});
  bool loaded = false;
  struct Loaded : QMAAdViewDelegateProtocol {
    bool* f;
    void adViewDidFinishLoad(QMAAdView&) override { *f = true; }
  };
  auto watcher = std::make_shared<Loaded>();
  watcher->f = &loaded;
  slot->banner->setDelegate(watcher);
  slot->banner->loadHTMLStringBaseURL(kEventReceiver, net::URL::fromString("https://ads.example/banner"));
  // Waits for the banner's load, so its script exists before any message is sent.
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return loaded; }));
  auto banner = [&](const std::string& js) { return slot->banner->stringByEvaluatingJavaScriptFromString(js); };

  auto app = QMASupplementalAdAppViewController::init();
  app->setSlot(slot);
  app->loadHTMLBaseURL(kEventReceiver, net::URL::fromString("https://ads.example/app"));
  app->presentFromViewControllerCompletion(root, nullptr);
  auto own = [&](const std::string& js) { return app->adView()->stringByEvaluatingJavaScriptFromString(js); };
  // Waits for all the messages, because they arrive asynchronously in both web views.
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return own("got.length") == "3" && banner("got.length") == "1"; }));
  EXPECT_EQ(own("got.join('|')"), "onAdVisibilityChanged 1|onReadyEventReceived qvra-sdk-i-v7.4.1|onStateChanged expanded");
  EXPECT_EQ(banner("got[0]"), "onStateChanged expanded");
  app->relinquishScreenWithCompletion(nullptr);
  ASSERT_TRUE(qma_test::pumpMainLoop([&] { return banner("got.length") == "2"; }));
  EXPECT_EQ(banner("got[1]"), "onStateChanged default");
  // The wait is not asserted; the next check on the fourth message is what fails if it never came.
  qma_test::pumpMainLoop([&] { return own("got.length") == "4"; });
  EXPECT_EQ(own("got[3]"), "onAdVisibilityChanged 0");
  slot->banner.reset();
}

// A portrait crop view is taller than wide. After the interface turns to landscape and the
// orientation notification is handled, it is wider than tall, while the pivot stays unrotated.
TEST_F(OnScreen, TheTransparentOverlayFollowsTheInterfaceAsItTurns) {
  auto vc = adController();
  auto presenter = QMATransparentOverlayPresenter::init();
  vc->setPresenter(presenter);
  vc->presentFromViewControllerCompletion(root, nullptr);
  const auto portraitCrop = presenter->cropView()->frame();
  auto screen = system_facts::screen();
  screen.orientation = system_facts::InterfaceOrientation::LandscapeLeft;
  system_facts::setScreen(screen);
  foundation::NotificationCenter::defaultCenter().postNotificationName(
      uikit::kUIApplicationDidChangeStatusBarOrientationNotification, app);
  drainMain();
  // The application frame turned with the interface (the status bar stays on top).
  EXPECT_GT(presenter->cropView()->frame().width(), presenter->cropView()->frame().height());
  EXPECT_LT(portraitCrop.width(), portraitCrop.height());
  EXPECT_EQ(presenter->pivotRotation(), 0);  // the system turns the window itself from 8.0 on
  vc->relinquishScreenWithCompletion(nullptr);
  // After a second of animation, the pivot view is gone and the presenter no longer observes
  // orientation.
  foundation::Clock::advance(1);
  drainMain();
  EXPECT_FALSE(presenter->pivotView()->superview());
  EXPECT_FALSE(presenter->isObservingOrientation());
}

// Choosing a transparent background makes a transparent presenter that presents this controller.
// Choosing the default background clears the presenter until the controller is presented. Custom
// close set through the screen interface is kept on the controller.
TEST(AdAppScreen, ACreativesBackgroundChoiceGivesTheTransparentPresenterOrTheDefaultOne) {
  dispatch::RunLoop::main();
  auto vc = QMAAdAppViewController::init();
  QMAAdAppScreen& screen = *vc;
  screen.setTransparentBackgroundPresentation(true);
  ASSERT_TRUE(std::dynamic_pointer_cast<QMATransparentOverlayPresenter>(vc->presenter()));
  EXPECT_EQ(vc->presenter()->presentedViewController(), vc);
  screen.setTransparentBackgroundPresentation(false);
  EXPECT_FALSE(vc->presenter()) << "the modal presenter is made when the controller is presented";
  screen.setUseCustomClose(true);
  EXPECT_TRUE(vc->useCustomClose());
}

}  // namespace
