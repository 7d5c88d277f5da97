// The slot on its own: its model and teardown, its states and their side effects, the
// share of the MRAID interceptor's counter, the gate, the reload timer on the hand clock,
// the request parameters, and the extras' roads.
#include "ads/slots/slot.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ads/render/mraid_interceptor.h"
#include "ads/services/device.h"
#include "ads/slots/slot_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "ads/present/view_controller.h"
#include "ads/render/qomb.h"
#include "platform/avfoundation/player.h"
#include "platform/system/device_facts.h"
#include "platform/uikit/application.h"
#include "platform/uikit/device.h"
#include "platform/webkit/web_view.h"
#include "platform/uikit/window.h"

namespace {

using foundation::Dictionary;
using foundation::Value;
using slots_test::SlotFixture;

struct Slot : SlotFixture {};

TEST_F(Slot, ANewSlotHasItsDefaultsAndItsOwnTimingKeys) {
  // The second argument makes the slot an interstitial, as the ad type checked below shows, and
  // the third is the frame its ad view is given.
  auto slot = makeSlot(nullptr, true, {{0, 0}, {300, 250}});
  EXPECT_EQ(slot->state(), QMASlotStateIdle);
  // A new slot carries a 60-second reload interval but is not reloadable, so no timer runs until
  // reloadable is set.
  EXPECT_DOUBLE_EQ(slot->reloadInterval(), 60.0);
  EXPECT_FALSE(slot->reloadable());
  ASSERT_TRUE(slot->adType());
  EXPECT_TRUE(slot->adType()->isInterstitial());
  // The slot is its own ad-response delegate. Comparing raw pointers after the upcast checks that
  // it is the same object, not an equal one.
  EXPECT_EQ(slot->adResponseDelegate().get(), static_cast<QMASlotAdResponseDelegate*>(slot.get()));
  ASSERT_TRUE(slot->adView());
  EXPECT_EQ(slot->adView()->frame(), (uikit::Rect{{0, 0}, {300, 250}}));
  EXPECT_EQ(slot->adView()->delegate(), slot->adViewDelegate());
  EXPECT_EQ(slot->vistraceMonitoredView(), slot->adView());
  // The identifier stays within the non-negative range of a signed 32-bit value, and each timing
  // key is a fixed prefix followed by its decimal form: an identifier of 42 gives "arf_ios42",
  // "nwl_ios42" and so on.
  EXPECT_GE(slot->CSIIdentifier(), 0);
  EXPECT_LE(slot->CSIIdentifier(), 0x7fffffff);
  const std::string id = std::to_string(slot->CSIIdentifier());
  EXPECT_EQ(slot->adResponseKey(), "arf_ios" + id);
  EXPECT_EQ(slot->netWorkLatencyKey(), "nwl_ios" + id);
  EXPECT_EQ(slot->adRenderingKey(), "awr_ios" + id);
  EXPECT_EQ(slot->totalTimeKey(), "ttc_ios" + id);
  EXPECT_NE(slot->description().find("ad unit ID:unit-1"), std::string::npos);
  // rfind from position 0 can only match at the start, so this checks that the description begins
  // with the prefix.
  EXPECT_EQ(slot->description().rfind("<QMASlot: 0x", 0), 0u);
  // The first slot of the process has brought the component up.
  EXPECT_TRUE(QMAApplication::earlyActivitiesHaveRun());
  EXPECT_TRUE(QMAMRAIDInterceptor::isAllowed());
}

TEST_F(Slot, AnOwnerThatGoesAwayLeavesNothingOfTheSlotBehind) {
  std::weak_ptr<QMASlot> gone;
  std::weak_ptr<QMAAdView> view;
  // The counter is shared by the whole process, so the test compares against this baseline rather
  // than against zero.
  const long before = QMAMRAIDInterceptor::canInitWithRequestCounter();
  {
    auto slot = makeSlot();
    slot->setReloadable(true);
    slot->loadRequest(QMARequest::request());
    // Loading a request takes exactly one share of the interceptor's counter.
    EXPECT_EQ(QMAMRAIDInterceptor::canInitWithRequestCounter(), before + 1);
    gone = slot;
    view = slot->adView();
  }
  // The SDK core holds its requester until the page answers; the answer then reaches
  // nobody, and the slot goes with its share of the counter.
  ASSERT_TRUE(pump([&] { return gone.expired(); }));
  // Runs the main-queue work still pending, which may hold the ad view, before its weak pointer is
  // checked.
  drainMain();
  EXPECT_TRUE(view.expired());
  EXPECT_EQ(QMAMRAIDInterceptor::canInitWithRequestCounter(), before);
  EXPECT_TRUE(adRequests().empty());
}

TEST_F(Slot, AnEqualAdTypeChangesNothingAndANewOneReloadsOnlyOnceARequestWasMade) {
  auto slot = makeSlot();
  // The test expects this type to equal the one makeSlot gives, so the owner hears nothing and the
  // state stays Idle.
  slot->setAdTypeAndReloadRequest(QMAAdType::bannerAdTypeForSize(kQMAAdSizeBanner), true);
  EXPECT_TRUE(owner->events.empty());
  EXPECT_EQ(slot->state(), QMASlotStateIdle);
  // A different type with no earlier load request leaves the slot Idle with its view hidden.
  slot->setAdTypeAndReloadRequest(QMAAdType::bannerAdTypeForSize(kQMAAdSizeMediumRectangle), true);
  EXPECT_EQ(slot->state(), QMASlotStateIdle);  // never asked to load: nothing to reload
  EXPECT_TRUE(slot->adView()->isHidden());
  slot->loadRequest(QMARequest::request());
  ASSERT_EQ(slot->state(), QMASlotStateRequestingAdURL);
  // Once a request is in flight, a new type drops it and starts another, so the owner sees
  // willLoad twice.
  slot->setAdTypeAndReloadRequest(QMAAdType::bannerAdTypeForSize(kQMAAdSizeLeaderboard), true);
  EXPECT_EQ(slot->state(), QMASlotStateRequestingAdURL);  // the first dropped, a new one made
  EXPECT_EQ(owner->count("willLoad"), 2);
}

TEST_F(Slot, ABannerLeavingItsWindowIsPostedOncePerMove) {
  auto slot = makeSlot();
  int posts = 0;
  auto token = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kQMASlotDidLeaveWindowNotification, slot.get(), nullptr, [&](const foundation::Notification&) { ++posts; });
  auto window = std::make_shared<uikit::Window>(uikit::Rect{{0, 0}, {320, 480}});
  // Entering a window posts nothing. Only a move to nullptr from a window posts, so the two
  // departures give exactly 2.
  slot->bannerDidMoveToWindow(window);
  EXPECT_EQ(posts, 0);
  slot->bannerDidMoveToWindow(nullptr);
  slot->bannerDidMoveToWindow(window);
  slot->bannerDidMoveToWindow(nullptr);
  EXPECT_EQ(posts, 2);
  // Removes the observer before the local posts it captures by reference goes out of scope.
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// ---- states

TEST_F(Slot, IsMakingRequestInEachState) {
  // Indexed by the raw state value 0 to 8: states 2 to 5 and 8 count as making a request, the rest
  // do not.
  const bool expected[] = {false, false, true, true, true, true, false, false, true};
  for (std::int64_t state = 0; state <= 8; ++state) {
    auto s = makeSlot();
    // setState takes raw integers and goes around the load path, so each state can be checked on a
    // fresh slot.
    s->setState(state);
    EXPECT_EQ(s->isMakingRequest(), expected[state]) << "state " << state;
  }
}

// Each road of state changes and what it leaves of the slot's share of the MRAID
// interceptor's counter: one share while in flight, none once the request is over,
// whatever way it ends.
TEST_F(Slot, ARequestHoldsOneShareOfTheMRAIDInterceptorsCounterAndGivesItBackOnce) {
  // A road is a scripted run of calls on a fresh slot, with the shares it should still hold and
  // the state it should end in.
  struct Road {
    const char* name;
    std::function<void(QMASlot&)> run;
    long heldAfter;  // shares held once the road is done
    std::int64_t finalState;
  };
  // Each road is written as raw setState values and calls. For example, "same state again" enters
  // state 2 three times but must take its share only once, leaving a difference of 1.
  const Road roads[] = {
      {"request shown", [](QMASlot& s) { for (auto st : {2, 3, 0, 4, 5, 6}) s.setState(st); }, 0, 6},
      {"request in flight", [](QMASlot& s) { for (auto st : {2, 3, 0, 4}) s.setState(st); }, 1, 4},
      {"failed", [](QMASlot& s) { for (auto st : {2, 3, 0, 4, 7}) s.setState(st); }, 0, 7},
      {"page failed", [](QMASlot& s) { for (auto st : {2, 1}) s.setState(st); }, 0, 1},
      {"pre-empted, then shown", [](QMASlot& s) {
         s.setState(2);
         s.cancelLoad();  // the load path's reset before a new request
         for (auto st : {2, 3, 0, 4, 5, 6}) s.setState(st);
       }, 0, 6},
      {"cancelled in flight", [](QMASlot& s) {
         for (auto st : {2, 3, 0, 4}) s.setState(st);
         s.cancelPendingActions();
       }, 0, 0},
      {"invalidated in flight", [](QMASlot& s) {
         s.setState(2);
         s.invalidate();
       }, 0, 8},
      {"owner gone in flight", [](QMASlot& s) {
         s.setState(4);
         s.cancelPendingAndFutureActions();
       }, 0, 8},
      {"failed again after ready", [](QMASlot& s) {
         for (auto st : {2, 3, 0, 4, 5, 6}) s.setState(st);
         s.didFailToReceiveAdWithErrorShouldCancelPendingActions(std::nullopt, true);
       }, 0, 0},
      {"failed before any request", [](QMASlot& s) { s.setState(7); }, 0, 7},
      {"same state again", [](QMASlot& s) { for (auto st : {2, 2, 2}) s.setState(st); }, 1, 2},
  };
  // Every road gets a new slot and its own baseline, so one road's leftover share cannot hide
  // another's.
  for (const auto& road : roads) {
    auto slot = makeSlot();
    const long before = QMAMRAIDInterceptor::canInitWithRequestCounter();
    road.run(*slot);
    EXPECT_EQ(QMAMRAIDInterceptor::canInitWithRequestCounter() - before, road.heldAfter) << road.name;
    // The slot's own flag must agree with the counter: it is true exactly when the road still
    // holds its one share.
    EXPECT_EQ(slot->holdsMRAIDInterceptorShare(), road.heldAfter == 1) << road.name;
    EXPECT_EQ(slot->state(), road.finalState) << road.name;
    // Destroying the slot must give back any share it still holds. "request in flight" ends with a
    // difference of 1 before the reset and 0 after it.
    slot.reset();
    EXPECT_EQ(QMAMRAIDInterceptor::canInitWithRequestCounter(), before) << road.name << ": taken down";
  }
}

TEST_F(Slot, StateEightIsFinalButItsEventsStillHaveTheirEffects) {
  auto slot = makeSlot();
  // Invalidating moves the slot to its final state and drops both the ad view and the
  // visibility-monitored view.
  slot->invalidate();
  EXPECT_EQ(slot->state(), QMASlotStateInvalidated);
  EXPECT_FALSE(slot->adView());
  EXPECT_FALSE(slot->vistraceMonitoredView());
  const auto& app = QMAApplication::sharedInstance()->statistics();
  // Baseline of the application's impression statistic, where a missing key reads as 0.
  const auto before = app->objectForKey("pimp").longLongValue().value_or(0);
  // None of these events moves the slot out of Invalidated, yet each keeps its side effect: the
  // impression is counted and the failure reaches the owner.
  slot->resetState();
  slot->willRequestAdURL();
  slot->didMakeAdImpression();
  slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(std::nullopt, false);
  EXPECT_EQ(slot->state(), QMASlotStateInvalidated);
  EXPECT_EQ(app->objectForKey("pimp").longLongValue().value_or(0), before + 1);
  ASSERT_EQ(owner->errors.size(), 1u);
  // Failing with no error object reports the internal-error code to the owner.
  EXPECT_EQ(owner->errors[0].code, QMARequestErrorCodeInternalError);  // a nil error is an internal one
  // Invalidated counts as making a request, which is why shouldMakeRequest refuses every further
  // request.
  EXPECT_TRUE(slot->isMakingRequest());
  EXPECT_FALSE(slot->shouldMakeRequest(QMARequest::request()));
}

TEST_F(Slot, AFailureThatCancelsEndsIdleAndHandsTheAdStatisticsBack) {
  auto slot = makeSlot();
  // Put in the fetching state with an ad loading, so the cancelling failure has both to clear.
  slot->setState(QMASlotStateFetchingAd);
  slot->setLoadingAd(QMABannerAd::init());
  slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(QMARequestError::errorWithCode(QMARequestErrorCodeNoAd),
                                                              true);
  EXPECT_EQ(slot->state(), QMASlotStateIdle);
  EXPECT_FALSE(slot->loadingAd());
  // The owner records exactly one failure and nothing else, and the loading ad is gone.
  EXPECT_EQ(owner->events, std::vector<std::string>{"failed 1"});
}

TEST_F(Slot, TheFetchStatisticsGoOnTheLoadingAd) {
  auto slot = makeSlot();
  auto ad = QMABannerAd::init();
  slot->setLoadingAd(ad);
  // The hand clock moves only when told, so timestamps differ only across an advance.
  foundation::Clock::advance(2);
  slot->willFetchAdContent();  // no request statistics taken: the request time is the fetch time
  auto stats = ad->statistics();
  EXPECT_EQ(stats->objectForKey("treq"), stats->objectForKey("tfetch"));
  EXPECT_EQ(stats->objectForKey("slotid"), Value("unit-1"));
  // No seq_num is set until willRequestAdURL has run at least once.
  EXPECT_TRUE(stats->objectForKey("seq_num").isNull());

  slot->willRequestAdURL();
  // willRequestAdURL records the current timestamp in the application statistics, and the next
  // fetch copies it to treq.
  auto requested = slot->applicationStatistics().at("currts");
  foundation::Clock::advance(3);
  auto second = QMABannerAd::init();
  slot->setLoadingAd(second);
  slot->willFetchAdContent();
  EXPECT_EQ(second->statistics()->objectForKey("treq"), requested);
  // Three seconds pass between the request and the fetch, so tfetch differs from treq.
  EXPECT_NE(second->statistics()->objectForKey("tfetch"), requested);
  EXPECT_EQ(second->statistics()->objectForKey("seq_num"), slot->applicationStatistics().at("seq_num"));
  slot->didFetchAdContent();
  // didFetchAdContent stamps the response time on the loading ad.
  EXPECT_FALSE(second->statistics()->objectForKey("tresponse").isNull());
  const auto& app = QMAApplication::sharedInstance()->statistics();
  // None of these application counters is raised by the fetch path.
  for (const char* key : {"oar", "bas_on", "bas_off"}) EXPECT_EQ(app->objectForKey(key).longLongValue(), 0) << key;
  slot->cancelPendingActions();
}

// ---- the gate

TEST_F(Slot, TheGateRefusesSilentlyExceptForTheOwnersVeto) {
  struct Case {
    const char* name;
    std::function<void(QMASlot&, slots_test::Owner&)> arrange;
    // Cases run in order against the shared application object, which is why the background case
    // comes last and its state is restored after every case.
    bool requested;  // the slot went on to ask the SDK core
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"open", [](QMASlot&, slots_test::Owner&) {}, true, {"willLoad"}},
      {"invalidated", [](QMASlot& s, slots_test::Owner&) { s.invalidate(); }, false, {}},
      {"owner vetoes", [](QMASlot&, slots_test::Owner& o) { o.shouldLoad = false; }, false, {"failed 0"}},
      {"owner allows", [](QMASlot&, slots_test::Owner& o) { o.shouldLoad = true; }, true, {"willLoad"}},
      {"in the background", [](QMASlot&, slots_test::Owner&) {
         // A background state with launching finished makes the gate refuse with no event at all.
         QMAApplication::setApplicationStateSource([] { return static_cast<long>(QMAApplicationStateBackground); });
         QMAApplication::sharedInstance()->setAppFinishedLaunching(true);
       }, false, {}},
  };
  // Saved so the launch flag can be put back after each case.
  const bool launched = QMAApplication::sharedInstance()->appFinishedLaunching();
  for (const auto& c : cases) {
    // A fresh owner for each case keeps its events and answers from carrying into the next case.
    owner = std::make_shared<slots_test::Owner>();
    auto slot = makeSlot();
    c.arrange(*slot, *owner);
    const auto state = slot->state();
    slot->loadRequest(QMARequest::request());
    // On a refusal the state is left as it was before the load, whatever that state was.
    EXPECT_EQ(slot->state(), c.requested ? QMASlotStateRequestingAdURL : state) << c.name;
    EXPECT_EQ(owner->events, c.events) << c.name;
    // Every case counts as an attempt, whether refused silently, vetoed or passed on.
    EXPECT_TRUE(slot->slotHasAttemptedAnAdRequestAtLeastOnce()) << c.name;
    // Both the state source and the launch flag are process-wide. Left set, they would refuse
    // every later case and test.
    QMAApplication::setApplicationStateSource([] { return static_cast<long>(QMAApplicationStateActive); });
    QMAApplication::sharedInstance()->setAppFinishedLaunching(launched);
    slot->cancelPendingActions();
  }
}

TEST_F(Slot, ASecondRequestInFlightIsDroppedUnlessTheOwnerPreempts) {
  auto slot = makeSlot();
  slot->loadRequest(QMARequest::request());
  // A second load while the first is in flight is dropped with no willLoad.
  slot->loadRequest(QMARequest::request());
  EXPECT_EQ(owner->count("willLoad"), 1);
  // An owner answering false to preemption drops the new request just as no answer does.
  owner->preempt = false;
  slot->loadRequest(QMARequest::request());
  EXPECT_EQ(owner->count("willLoad"), 1);
  // Preemption cancels the request in flight and starts the new one, giving a second willLoad.
  owner->preempt = true;
  slot->loadRequest(QMARequest::request());
  EXPECT_EQ(owner->count("willLoad"), 2);
  EXPECT_EQ(slot->state(), QMASlotStateRequestingAdURL);
  slot->cancelPendingActions();
}

// ---- the reload timer, on the hand clock

TEST_F(Slot, TheReloadIntervalHasAFloorOfOneSecond) {
  auto slot = makeSlot();
  // Values below 1, negatives and NaN are stored as 0. Values from 1 up are kept as given, so 0.99
  // becomes 0, not 1.
  const std::pair<double, double> cases[] = {{0.99, 0}, {1.0, 1.0}, {30, 30}, {-5, 0}, {std::nan(""), 0}};
  for (auto [given, stored] : cases) {
    slot->setReloadInterval(given);
    EXPECT_DOUBLE_EQ(slot->reloadInterval(), stored) << given;
  }
}

TEST_F(Slot, TheTimerIsArmedOnlyForAReloadableSlotThatAskedOnceWithAnInterval) {
  auto slot = makeSlot();
  slot->scheduleAdReloadTimer();
  EXPECT_FALSE(slot->reloadTimer());  // not reloadable
  slot->setReloadable(true);
  slot->scheduleAdReloadTimer();
  EXPECT_FALSE(slot->reloadTimer());  // never asked to load
  owner->shouldLoad = false;
  slot->loadRequest(QMARequest::request());  // an attempt, even a refused one, counts
  // 0.5 falls under the floor and is stored as 0, so there is no interval to arm.
  slot->setReloadInterval(0.5);
  slot->scheduleAdReloadTimer();
  EXPECT_FALSE(slot->reloadTimer());  // no interval
  slot->setReloadInterval(2);
  slot->scheduleAdReloadTimer();
  ASSERT_TRUE(slot->reloadTimer());
  EXPECT_TRUE(slot->reloadTimer()->isValid());
  EXPECT_DOUBLE_EQ(slot->reloadTimer()->timeInterval(), 2);
  // Clearing reloadable also drops the armed timer.
  slot->setReloadable(false);
  EXPECT_FALSE(slot->reloadTimer());
}

TEST_F(Slot, AnOwnerWithoutAReloadAnswerReArmsAtEveryFiringAndNeverReloads) {
  auto slot = makeSlot();
  slot->setReloadable(true);
  // A vetoed load marks the slot as having attempted a request without putting one in flight.
  // Resetting shouldLoad then leaves the owner with no answer.
  owner->shouldLoad = false;
  slot->loadRequest(QMARequest::request());
  owner->shouldLoad.reset();
  slot->setReloadInterval(10);
  slot->scheduleAdReloadTimer();
  // With a 10-second interval, 9.5 seconds must not fire and the further 0.6 (10.1 in all) must
  // fire exactly once per round.
  for (int firing = 1; firing <= 3; ++firing) {
    foundation::Clock::advance(9.5);
    drainMain();
    EXPECT_EQ(owner->count("shouldReload"), firing - 1);
    foundation::Clock::advance(0.6);
    drainMain();
    EXPECT_EQ(owner->count("shouldReload"), firing);
    // Each firing re-arms a valid timer even though the owner gave no reload answer.
    ASSERT_TRUE(slot->reloadTimer());
    EXPECT_TRUE(slot->reloadTimer()->isValid());
  }
  EXPECT_EQ(owner->count("willLoad"), 0);
}

TEST_F(Slot, AYesReloadsAsAutoRefreshAndPausesGiveAFullIntervalAgain) {
  std::vector<std::int64_t> states;
  // Records every state the slot is set to, in order, so a state passed through quickly can still
  // be read later.
  auto slot = makeSlot(&states);
  slot->setReloadable(true);
  owner->shouldLoad = false;
  slot->loadRequest(QMARequest::request());
  owner->shouldLoad.reset();
  owner->shouldReload = true;
  slot->setReloadInterval(10);
  slot->scheduleAdReloadTimer();

  // Resigning active stops the timer; coming back starts a full interval.
  foundation::Clock::advance(8);
  foundation::NotificationCenter::defaultCenter().postNotificationName(uikit::kUIApplicationWillResignActiveNotification);
  EXPECT_FALSE(slot->reloadTimer());
  foundation::Clock::advance(30);
  drainMain();
  foundation::NotificationCenter::defaultCenter().postNotificationName(uikit::kUIApplicationDidBecomeActiveNotification);
  // Nine seconds after becoming active nothing fires: the interval starts over from 10, not from
  // the 2 seconds that were left.
  foundation::Clock::advance(9);
  drainMain();
  EXPECT_EQ(owner->count("shouldReload"), 0);
  // A full-screen ad of any slot pauses it the same way.
  foundation::NotificationCenter::defaultCenter().postNotificationName(kAdModalViewControllerWillPresentFullScreen);
  foundation::Clock::advance(30);
  drainMain();
  EXPECT_EQ(owner->count("shouldReload"), 0);
  foundation::NotificationCenter::defaultCenter().postNotificationName(kAdModalViewControllerDidDismissFullScreen);
  const std::size_t beforeReload = states.size();
  // After dismissal, 10.1 seconds passes one full interval. The owner's yes leads to exactly one
  // shouldReload and one willLoad.
  foundation::Clock::advance(10.1);
  drainMain();
  EXPECT_EQ(owner->count("shouldReload"), 1);
  EXPECT_EQ(owner->count("willLoad"), 1);
  EXPECT_TRUE(slot->hasAutoRefreshed());
  // The reload asked the SDK core for an ad; how far its answer has gone by now depends on
  // which of the queues on its way happened to be idle, so the state it went to is read,
  // not the one it is in.
  ASSERT_GT(states.size(), beforeReload);
  // The first state recorded after the reload shows that it asked for an ad URL.
  EXPECT_EQ(states[beforeReload], QMASlotStateRequestingAdURL);
  slot->cancelPendingActions();
}

// Every name the slots and the rest of this process post themselves, the full-screen pair
// that every slot hears from any sender included, is one no page's message is posted
// under; the names the ads' own observers wait for from their pages are not.
TEST(SlotNotificationNames, NoPageMayPostANameThisProcessPostsItself) {
  for (const char* name :
       {kAdModalViewControllerWillPresentFullScreen, kAdModalViewControllerDidDismissFullScreen,
        kQMAAdModalViewControllerWillPresentFullScreen, kQMAAdModalViewControllerDidDismissFullScreen,
        kQMASlotDidLeaveWindowNotification, kQMASlotCreativeOrientationChangedNotification,
        uikit::kUIApplicationDidFinishLaunchingNotification, uikit::kUIApplicationDidBecomeActiveNotification,
        uikit::kUIApplicationWillResignActiveNotification, uikit::kUIApplicationDidEnterBackgroundNotification,
        uikit::kUIApplicationWillEnterForegroundNotification, uikit::kUIApplicationWillTerminateNotification,
        uikit::kUIApplicationDidChangeStatusBarOrientationNotification,
        uikit::kUIApplicationDidReceiveMemoryWarningNotification, uikit::kUIDeviceOrientationDidChangeNotification,
        avfoundation::kPlayerItemDidPlayToEndTimeNotification, system_facts::kRadioAccessTechnologyDidChangeNotification,
        webkit::kWebViewWebContentProcessDidTerminateNotification})
    EXPECT_TRUE(QMANotification::isReservedNotificationName(name)) << name;
  // Names that pages' own messages use are not reserved and may still be posted by a page.
  for (const char* name : {"nativeAdPreProcess", "nativeAdCustomClick", "appEvent", "kAdModal", "Notifications"})
    EXPECT_FALSE(QMANotification::isReservedNotificationName(name)) << name;
}

TEST_F(Slot, TheReloadTimerFiresWhileTheUserScrolls) {
  auto slot = makeSlot();
  slot->setReloadable(true);
  owner->shouldLoad = false;
  slot->loadRequest(QMARequest::request());
  slot->setReloadInterval(5);
  slot->scheduleAdReloadTimer();
  // 5.1 seconds passes the 5-second interval.
  foundation::Clock::advance(5.1);
  // Runs the main loop once in tracking mode, as during scrolling. The timer fires here only if it
  // is scheduled in a mode that covers tracking.
  dispatch::RunLoop::main().runOnce(0, dispatch::RunLoopMode::Tracking);
  EXPECT_EQ(owner->count("shouldReload"), 1);
}

TEST_F(Slot, AfterTheOwnerHasGoneTheSlotStaysInvalidatedAndNeverReloads) {
  auto slot = makeSlot();
  slot->setReloadable(true);
  owner->shouldReload = true;
  slot->loadRequest(QMARequest::request());
  slot->scheduleAdReloadTimer();
  // Leaves the slot invalidated, no longer reloadable and with no delegate, which is why nothing
  // below can bring it back.
  slot->cancelPendingAndFutureActions();
  EXPECT_EQ(slot->state(), QMASlotStateInvalidated);
  EXPECT_FALSE(slot->reloadable());
  EXPECT_FALSE(slot->slotDelegate());
  // Becoming active would arm a timer again for a live slot. Here even 600 seconds of many
  // intervals fire nothing.
  foundation::NotificationCenter::defaultCenter().postNotificationName(uikit::kUIApplicationDidBecomeActiveNotification);
  foundation::Clock::advance(600);
  drainMain();
  EXPECT_EQ(slot->state(), QMASlotStateInvalidated);
  EXPECT_EQ(owner->count("shouldReload"), 0);
  // A later load is refused, and the slot stays in its final state.
  slot->loadRequest(QMARequest::request());
  EXPECT_EQ(slot->state(), QMASlotStateInvalidated);
}

TEST_F(Slot, ANewRequestUnloadsTheMRAIDAdBeforeIt) {
  // A stub handler that only counts unloads, the one event this test checks.
  struct Handler : QMAMRAIDEventHandling {
    int unloads = 0;
    void MRAIDAdDidLoad() override {}
    void MRAIDAdDidUnload() override { ++unloads; }
    void updateVisibility(bool) override {}
    void updatePositionFromView(const std::shared_ptr<uikit::View>&) override {}
    void handleErrorAction(const std::string&, const std::string&) override {}
  };
  auto handler = std::make_shared<Handler>();
  auto slot = makeSlot();
  auto ad = QMABannerAd::init();
  slot->setAd(ad);
  // The slot reports MRAID only once its current ad has an event handler.
  EXPECT_FALSE(slot->isMRAIDEnabled());
  ad->setMRAIDEventHandler(handler);
  EXPECT_TRUE(slot->isMRAIDEnabled());
  // Loading a preset ad unloads the current MRAID ad exactly once and clears it before the new one
  // goes on.
  slot->loadRequest(slots_test::requestWithExtras({{"_ad", Dictionary{{"ad_url", "http://127.0.0.1:9/ad"}}}}));
  EXPECT_EQ(handler->unloads, 1);
  EXPECT_FALSE(slot->ad());
  EXPECT_FALSE(slot->isMRAIDEnabled());
  slot->cancelPendingActions();
}

TEST_F(Slot, APurchaseGoesToTheOwnersDelegateAndItsPresenceIsSent) {
  struct Purchases : QMAInAppPurchaseDelegate {
    int received = 0;
    void didReceiveInAppPurchase(const std::shared_ptr<QMAInAppPurchase>&) override { ++received; }
  };
  struct PurchasingOwner : slots_test::Owner {
    std::shared_ptr<QMAInAppPurchaseDelegate> purchases;
    // Returns the current pointer on each call, so setting purchases later changes what the slot
    // sees.
    std::optional<std::shared_ptr<QMAInAppPurchaseDelegate>> inAppPurchaseDelegate() const override { return purchases; }
  };
  auto purchasing = std::make_shared<PurchasingOwner>();
  auto slot = makeSlot();
  slot->setSlotDelegate(purchasing);
  // With no purchase delegate, iap_set is left out entirely.
  EXPECT_FALSE(slot->requestParameters()->count("iap_set"));
  slot->didReceiveInAppPurchase(std::make_shared<QMAInAppPurchase>());
  // A purchase with no delegate is only logged and goes nowhere.
  EXPECT_TRUE(logged("You must set the in-app purchase delegate. Transaction cannot be completed."));
  auto purchases = std::make_shared<Purchases>();
  purchasing->purchases = purchases;
  // iap_set is read when the parameters are built, so it appears as soon as the delegate exists.
  EXPECT_EQ((*slot->requestParameters())["iap_set"], Value("1"));
  slot->didReceiveInAppPurchase(std::make_shared<QMAInAppPurchase>());
  EXPECT_EQ(purchases->received, 1);
}

// ---- request parameters

// Requests made one after another (a preempted one and its replacement) are each given
// their ID on the request-building queue before the main thread builds any of their
// parameters: each call must carry its own ID, or the older call takes the newer one's
// answer (the page answers each ID once) and the newer request waits for good.
TEST_F(Slot, EachRequestsParametersCarryTheIDItWasGivenWhateverTheSlotWasGivenSince) {
  auto slot = makeSlot();
  slot->willRequestAdURL();
  slot->setRequestID("1");
  // Returns a callable that is invoked later. It has to keep the ID that was set when it was made,
  // not the one the slot holds when it runs.
  auto first = slot->requestParametersForMainThread();
  slot->willRequestAdURL();
  slot->setRequestID("2");
  auto second = slot->requestParametersForMainThread();
  slot->willRequestAdURL();  // cleared again: a third request not yet given its ID
  auto third = slot->requestParametersForMainThread();
  // All three are run after the last willRequestAdURL, and each still gives its own ID or none.
  EXPECT_EQ((*first())["request_id"], Value("1"));
  EXPECT_EQ((*second())["request_id"], Value("2"));
  EXPECT_FALSE(third()->count("request_id"));
}

TEST_F(Slot, TheRequestParametersOfABannerAndOfAnInterstitial) {
  auto banner = makeSlot();
  // A null entry, a 1x1 size and an invalid size are all dropped. The two valid sizes are joined
  // with "|" in list order.
  owner->sizes = std::vector<std::shared_ptr<const QMABoxedValue>>{
      NSValueFromQMAAdSize(kQMAAdSizeBanner), nullptr, QMABoxedValue::valueWithCGSize({1, 1}),
      NSValueFromQMAAdSize(kQMAAdSizeInvalid), NSValueFromQMAAdSize(kQMAAdSizeMediumRectangle)};
  // A negative width is normalised: x becomes 10 + (-320) = -310 and w becomes 320.
  owner->frameAnswer = uikit::Rect{{10, 20}, {-320, 50}};
  owner->position = Value(Dictionary{{"x", 1}});
  owner->hierarchy = Value(Dictionary{{"creator_class", "Host"}});
  banner->setManualImpressionsEnabled(true);
  banner->setRequestID("12");
  auto p = *banner->requestParameters();
  EXPECT_EQ(p["sz"], Value("320x50|300x250"));
  EXPECT_EQ(p["ad_frame"], Value(Dictionary{{"x", -310.0}, {"y", 20.0}, {"w", 320.0}, {"h", 50.0}}));
  EXPECT_EQ(p["ad_bounds"], Value(Dictionary{{"x", 0.0}, {"y", 0.0}, {"w", 320.0}, {"h", 50.0}}));  // the ad view's
  EXPECT_EQ(p["slotname"], Value("unit-1"));
  EXPECT_EQ(p["request_id"], Value("12"));
  EXPECT_EQ(p["ad_pos"], *owner->position);
  EXPECT_EQ(p["view_hierarchy"], *owner->hierarchy);
  EXPECT_EQ(p["d_imp_hdr"], Value("1"));
  EXPECT_EQ(p["force_https"], Value("1"));  // nothing stored yet
  EXPECT_FALSE(p.count("format"));
  EXPECT_FALSE(p.count("smart_w"));
  EXPECT_FALSE(p.count("iap_set"));

  auto interstitial = makeSlot(nullptr, true);
  // Stores false under the HTTPS key before the interstitial's parameters are built. They then
  // carry no force_https, and an interstitial sends format in place of sizes and frames.
  foundation::UserDefaults::standardUserDefaults()->setObjectForKey(Value(false), QMAAdFetcher::kUseHTTPSKey);
  auto q = *interstitial->requestParameters();
  EXPECT_EQ(q["format"], Value("interstitial_mb"));
  for (const char* key : {"sz", "ad_frame", "ad_bounds", "smart_w", "smart_h", "request_id", "d_imp_hdr", "force_https"})
    EXPECT_FALSE(q.count(key)) << key;

  auto smart = makeSlot();
  // A smart banner sends smart_w and smart_h in place of a sz list.
  smart->setAdType(QMAAdType::bannerAdTypeForSize(kQMAAdSizeSmartBannerPortrait));
  owner->sizes = std::vector<std::shared_ptr<const QMABoxedValue>>{};  // an empty list sends no "sz"
  auto r = *smart->requestParameters();
  EXPECT_EQ(r["smart_w"], Value("full"));
  EXPECT_EQ(r["smart_h"], Value("auto"));
  EXPECT_FALSE(r.count("sz"));
}

TEST_F(Slot, QualitySignalsCarryOnlyWhatThereIs) {
  auto slot = makeSlot();
  QMAApplication::sharedInstance()->pendingAdStatistics();  // nothing of other tests
  auto none = *slot->requestParameters();
  // With nothing pending, no quality_signals key is sent at all, not even an empty one.
  EXPECT_FALSE(none.count("quality_signals"));

  slot->willRequestAdURL();
  auto request = QMARequest::request();
  // The private mediation extras appear unchanged as the "request" entry of the signals.
  request->setPrivateMediationExtras(Dictionary{{"k", "v"}});
  slot->setRequest(request);
  auto ad = QMABannerAd::init();
  // Writes with notify set. The notice reaches the application's statistics only after the queues
  // waited on below have run in this order.
  ad->statistics()->setObjectForKeyShouldNotifyDelegate(Value("clicked"), "mine", true);
  waitFor(ad->statistics()->serialQueue());  // the notice queued behind the write
  waitFor(ad->statistics()->serialQueue());
  waitFor(QMAApplication::sharedInstance()->notificationSerialQueue());
  auto p = *slot->requestParameters();
  ASSERT_TRUE(p.count("quality_signals"));
  const auto& q = *p["quality_signals"].asDictionary();
  EXPECT_TRUE(q.count("app"));
  EXPECT_EQ(q.at("request"), Value(Dictionary{{"k", "v"}}));
  ASSERT_TRUE(q.count("ads"));
  bool found = false;
  for (const auto& entry : *q.at("ads").asArray())
    if (entry.get("mine") && *entry.get("mine") == Value("clicked")) found = true;
  EXPECT_TRUE(found);
  // The slot keeps the ad's statistics object exactly once among its pending statistics.
  EXPECT_EQ(slot->pendingAdStatistics().count(ad->statistics()), 1u);
  slot->cancelPendingActions();
}

TEST_F(Slot, ATokenAlwaysForcesHTTPSAndAnySizeThatIsNoWholeNumberOfPointsIsLeftOut) {
  // A fractional size passed through QMAAdSizeFromCGSize comes out as 320x50.
  EXPECT_EQ(QMASlot::multipleAdSizeParameterFromSizes({NSValueFromQMAAdSize(QMAAdSizeFromCGSize({320.7, 50.2}))}),
            "320x50");
  QMAAdSize negative{{-300, 50}, QMAAdSizeFlagCustom};
  QMAAdSize huge{{1e300, 50}, QMAAdSizeFlagCustom};
  // Both the negative width and the width of 1e300 are left out, leaving only the leaderboard's
  // 728x90.
  EXPECT_EQ(QMASlot::multipleAdSizeParameterFromSizes({NSValueFromQMAAdSize(negative), NSValueFromQMAAdSize(huge),
                                                       NSValueFromQMAAdSize(kQMAAdSizeLeaderboard)}),
            "728x90");
}

// ---- the extras' roads

TEST_F(Slot, TheExtrasTakeTheirRoadsOnlyWithValuesOfTheirKind) {
  struct Case {
    const char* name;
    Dictionary parameters;
    // Values that are not plain dictionary entries, such as an ad object or a URL object, are
    // passed separately as std::any.
    std::vector<std::pair<std::string, std::any>> objects;
    bool interstitial;
    bool asksTheSDKCore;
  };
  auto presetAd = QMABannerAd::init();
  presetAd->setAdHTML("<p>preset</p>");
  const Case cases[] = {
      {"dictionary ad", {{"_ad", Dictionary{{"ad_html", "<p>a</p>"}, {"ad_base_url", "http://127.0.0.1/"}}}}, {}, false, false},
      {"ad object", {}, {{"_ad", std::any(std::static_pointer_cast<QMAAd>(presetAd))}}, false, false},
      {"request URL object", {}, {{"_requestUrl", std::any(*net::URL::fromString("http://127.0.0.1:9/ad"))}}, false, false},
      {"request URL as text", {{"_requestUrl", "http://127.0.0.1:9/ad"}}, {}, false, true},
      {"ad of another kind", {{"_ad", "text"}}, {{"_ad", std::any(42)}}, false, true},
      {"nothing", {{"other", 1}}, {}, false, true},
  };
  for (const auto& c : cases) {
    auto slot = makeSlot(nullptr, c.interstitial);
    slot->loadRequest(slots_test::requestWithExtras(c.parameters, c.objects));
    // An ad object, an ad dictionary or a URL object skips the SDK core and goes straight to
    // fetching. A URL given as text, or an ad of another kind, falls back to asking the SDK core.
    EXPECT_EQ(slot->state(), c.asksTheSDKCore ? QMASlotStateRequestingAdURL : QMASlotStateFetchingAd) << c.name;
    if (!c.asksTheSDKCore) {
      // Each case that skips the SDK core has an ad fetcher running.
      EXPECT_TRUE(slot->adFetcher()) << c.name;
    }
    slot->cancelPendingActions();
  }
}

TEST_F(Slot, APresetDictionaryOnAnInterstitialWithLandscapeBecomesALandscapeInterstitialAd) {
  auto slot = makeSlot(nullptr, true);
  // A landscape orientation on an interstitial turns the preset dictionary into an interstitial
  // ad.
  slot->loadRequest(slots_test::requestWithExtras(
      {{"_orientation", "l"},
       {"_ad", Dictionary{{"ad_html", "<p>a</p>"}, {"ad_base_url", "http://127.0.0.1/"}}},
       {"_adHeaders", "not a dictionary"}}));
  ASSERT_TRUE(slot->loadingAd());
  EXPECT_EQ(slot->loadingAd()->className(), "QMAInterstitialAd");
  EXPECT_EQ(slot->loadingAd()->supportedOrientations(), 24u);
  EXPECT_FALSE(slot->loadingAd()->responseHeaders());  // the headers that were no dictionary are ignored
  slot->cancelPendingActions();

  auto portrait = makeSlot();
  portrait->loadRequest(slots_test::requestWithExtras(
      {{"_orientation", "p"}, {"_ad", Dictionary{{"ad_url", "http://127.0.0.1:9/ad"}}},
       {"_adHeaders", Dictionary{{"X-Qvra-Refresh-Rate", "45"}}}}));
  ASSERT_TRUE(portrait->loadingAd());
  EXPECT_EQ(portrait->loadingAd()->className(), "QMABannerAd");
  EXPECT_EQ(portrait->loadingAd()->supportedOrientations(), 6u);
  EXPECT_DOUBLE_EQ(portrait->loadingAd()->reloadInterval(), 45);
  portrait->cancelPendingActions();
}

TEST_F(Slot, TheTestDeviceHintIsLoggedOncePerProcessAndNeverForATestDevice) {
  const std::string identifier = QMADevice::sharedInstance()->deviceIdentifier();
  // The expected hint depends on whether the device gives an identifier, so the test matches the
  // exact text either way.
  const std::string hint = identifier.empty()
                               ? "Advertising tracking may be disabled. To get test ads on this device, enable advertising tracking."
                               : "To get test ads on this device, call: request.testDevices = @[ @\"" + identifier + "\" ];";
  auto slot = makeSlot();
  auto load = [&](std::shared_ptr<QMARequest> request) {
    slot->loadRequest(request);
    slot->cancelPendingActions();
  };
  // The listed-device branch can run only when there is an identifier to list.
  if (!identifier.empty()) {
    // The first request of the process decides: a listed device hears nothing, then or later.
    QMASlot::resetTestAdInstructionsForTesting();
    auto listed = QMARequest::request();
    listed->setTestDevices(foundation::Array{"other", identifier});
    load(listed);
    // An unlisted request after the listed one still logs nothing, because the first request
    // already decided.
    load(QMARequest::request());
    EXPECT_EQ(loggedCount(hint), 0);
  }
  // After another reset, two unlisted requests log the hint exactly once.
  QMASlot::resetTestAdInstructionsForTesting();
  load(QMARequest::request());
  load(QMARequest::request());
  EXPECT_EQ(loggedCount(hint), 1);
}

}  // namespace
