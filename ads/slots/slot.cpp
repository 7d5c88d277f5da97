// The slot's model and lifecycle: creation with its ad view, delegate, statistics and
// mediation manager; the four observers; the ad type; the owner's view events; cancelling,
// invalidating and taking down.

#include "ads/slots/slot.h"

#include <random>

#include "ads/present/intermission.h"
#include "ads/render/mraid_interceptor.h"
#include "ads/services/logging.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/uikit/application.h"
#include "platform/uikit/window.h"

namespace {

// One engine, seeded once from std::random_device and shared by every call under the mutex. The
// mask clears the top bit of the 32-bit draw; for example, 0xFFFFFFFF becomes 2147483647.
long randomCSIIdentifier() {
  // A non-negative 32-bit number.
  static dispatch::Mutex mu;
  static std::mt19937 engine WV_GUARDED_BY(mu){std::random_device{}()};
  dispatch::MutexLock lock(mu);
  return static_cast<long>(engine() & 0x7fffffffu);
}

using MediationManagerFactory = std::function<std::shared_ptr<QMASlotMediationManager>(const std::shared_ptr<QMASlot>&)>;

dispatch::Mutex& mediationManagerFactoryMutex() {
  static dispatch::Mutex m;
  return m;
}
// Empty until setMediationManagerFactory installs one; it is read and written only while its mutex
// is held.
MediationManagerFactory& mediationManagerFactory() WV_REQUIRES(mediationManagerFactoryMutex()) {
  static MediationManagerFactory factory;
  return factory;
}

}  // namespace

// Only slots made afterwards get a manager from the new factory; existing slots keep theirs, or
// none.
void QMASlot::setMediationManagerFactory(MediationManagerFactory factory) {
  dispatch::MutexLock lock(mediationManagerFactoryMutex());
  mediationManagerFactory() = std::move(factory);
}

std::shared_ptr<QMASlot> QMASlot::initWithFrame(uikit::Rect frame) {
  WV_DCHECK_MAIN_THREAD();
  // The class's first use brings the ad component up, if the host's launch has not yet.
  static const bool initialized = [] {
    QMARunOnMainThread([] { QMAApplication::sharedInstance()->runEarlyActivities(); });
    return true;
  }();
  (void)initialized;
  // Construction and setup are split because initWithFrameSteps calls shared_from_this, which
  // works only once a shared_ptr owns the slot.
  std::shared_ptr<QMASlot> slot(new QMASlot());
  slot->initWithFrameSteps(frame);
  return slot;
}

void QMASlot::initWithFrameSteps(uikit::Rect frame) {
  state_ = QMASlotStateIdle;
  adResponseDelegate_ = std::static_pointer_cast<QMASlotAdResponseDelegate>(shared_from_this());
  reloadInterval_ = kDefaultReloadInterval;
  adView_ = QMAAdView::initWithFrame(frame);
  // The view's delegate is created before addObservers and the rest, and receives the slot as a
  // rendering slot.
  adViewDelegate_ = QMABannerAdViewDelegate::initWithSlot(std::static_pointer_cast<QMARenderingSlot>(shared_from_this()));
  adView_->setDelegate(std::static_pointer_cast<QMAAdViewDelegateProtocol>(adViewDelegate_));
  addObservers();
  // Each new slot starts as interstitial until setAdTypeAndReloadRequest changes it.
  adType_ = QMAAdType::interstitialAdType();
  slotStats_ = QMASlotStatistics::init();
  MediationManagerFactory makeMediationManager;
  {
    dispatch::MutexLock lock(mediationManagerFactoryMutex());
    // Copied under the lock and called outside it, as for the reward ad's mediation factory.
    makeMediationManager = mediationManagerFactory();
  }
  // The manager receives a strong pointer to the slot; the destructor's teardown calls setSlot({})
  // to clear it.
  if (makeMediationManager) mediationManager_ = makeMediationManager(shared_from_this());
  vistraceMonitoredView_ = adView_;
  CSIIdentifier_ = randomCSIIdentifier();
  // Each key is a fixed prefix followed by the decimal identifier; for example, identifier 42
  // gives "arf_ios42".
  adResponseKey_ = foundation::stringWithFormat("%@%ld", "arf_ios", CSIIdentifier_);
  netWorkLatencyKey_ = foundation::stringWithFormat("%@%ld", "nwl_ios", CSIIdentifier_);
  adRenderingKey_ = foundation::stringWithFormat("%@%ld", "awr_ios", CSIIdentifier_);
  totalTimeKey_ = foundation::stringWithFormat("%@%ld", "ttc_ios", CSIIdentifier_);
}

void QMASlot::addObservers() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::weak_ptr<QMASlot> weak = shared_from_this();
  // The lambda captures by reference only because it is called immediately below. Each block it
  // registers holds a weak pointer, so the observers never keep the slot alive.
  auto observe = [&](const char* name, void (QMASlot::*action)()) {
    observers_.push_back(center.addObserverForName(name, nullptr, nullptr, [weak, action](const foundation::Notification&) {
      // Calls the member function recorded for that notification name on the live slot.
      if (auto slot = weak.lock()) ((*slot).*action)();
    }));
  };
  observe(uikit::kUIApplicationWillResignActiveNotification, &QMASlot::appWillBecomeInactive);
  observe(uikit::kUIApplicationDidBecomeActiveNotification, &QMASlot::appDidBecomeActive);
  observe(kAdModalViewControllerWillPresentFullScreen, &QMASlot::adWillPresentFullScreen);
  observe(kAdModalViewControllerDidDismissFullScreen, &QMASlot::adDidRelinquishFullScreen);
}

QMASlot::~QMASlot() {
  // Every weak reference to the slot has expired by now: the observers, the timers and the
  // ad-view delegate reach nothing. What is left is handed over to be taken down on the
  // main thread, in order: the MRAID unload, the fetch, the observers, what invalidate
  // drops, the mediation manager, the pending ad statistics.
  auto fetcher = std::move(adFetcher_);
  auto observers = std::move(observers_);
  auto adView = std::move(adView_);
  auto adViewDelegate = std::move(adViewDelegate_);
  auto manager = std::move(mediationManager_);
  auto monitor = std::move(vistraceMonitor_);
  auto page = std::move(SDKCoreWebView_);
  // The three timers are moved out together so the teardown can invalidate each one that exists.
  auto timers = std::vector<std::shared_ptr<QMATimer>>{std::move(reloadTimer_), std::move(SDKCoreAnswerTimer_),
                                                       std::move(adPageLoadTimer_)};
  const bool heldShare = holdsMRAIDInterceptorShare_;
  const std::uint64_t vistraceID = vistraceID_;
  auto statistics = std::move(pendingAdStatistics_);
  // The MRAID unload: the slot no longer follows the interface orientation.
  auto orientationObservers = std::vector<foundation::NotificationCenter::ObserverToken>{
      std::move(statusBarOrientationObserver_), std::move(creativeOrientationObserver_)};
  // Everything is captured by value, so these objects outlive the slot until the teardown has run.
  auto teardown = [fetcher, observers, orientationObservers, adView, adViewDelegate, manager, monitor, page, timers, heldShare, vistraceID,
                   statistics]() mutable {
    if (fetcher) fetcher->cancel();
    for (const auto& token : observers) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    for (const auto& token : orientationObservers)
      if (token) foundation::NotificationCenter::defaultCenter().removeObserver(token);
    for (const auto& timer : timers)
      if (timer) timer->invalidate();
    if (monitor) {
      monitor->stopMonitoring();
      monitor->setDelegate({});
    }
    if (page) {
      page->removeVistraceObserverForVistraceID(vistraceID);
      QMASDKCoreController::sharedInstance()->finishedUsingSDKCoreWebViewForVistraceProcessing(page);
    }
    if (adViewDelegate && adViewDelegate->opener()) adViewDelegate->opener()->setDelegate(nullptr);
    if (adView) {
      adView->setDelegate({});
      adView->removeFromSuperview();
    }
    adViewDelegate.reset();
    adView.reset();
    // The interceptor's share is given back only if the slot still held one when it died.
    if (heldShare) QMAMRAIDInterceptor::disableCanInitWithRequest();
    if (manager) manager->setSlot({});
    QMAApplication::sharedInstance()->didNotSendAdStatistics(statistics);
  };
  // If the last reference is dropped on another thread, the teardown is queued to the main queue
  // and runs there later.
  if (dispatch::isMainThread()) {
    teardown();
  } else {
    dispatch::Queue::main()->async(std::move(teardown));
  }
}

std::string QMASlot::description() const {
  // A missing ad unit ID is formatted from an empty Value.
  return foundation::stringWithFormat("<%@: %p>\nad unit ID:%@", "QMASlot", static_cast<const void*>(this),
                                      adUnitID_ ? foundation::Value(*adUnitID_) : foundation::Value());
}

void QMASlot::setAdUnitID(std::optional<std::string> adUnitID) {
  WV_DCHECK_MAIN_THREAD();
  adUnitID_ = std::move(adUnitID);
  // Clearing the ID leaves the statistics with the previous identifier.
  if (adUnitID_ && slotStats_) slotStats_->setIdentifier(*adUnitID_);
}

void QMASlot::setReloadable(bool reloadable) {
  WV_DCHECK_MAIN_THREAD();
  reloadable_ = reloadable;
  if (!reloadable_) deactivateReloadTimer();
}

void QMASlot::setAdTypeAndReloadRequest(const std::shared_ptr<QMAAdType>& type, bool reload) {
  WV_DCHECK_MAIN_THREAD();
  // A null type, or one equal to the current type, changes nothing.
  if (!type || (adType_ && adType_->isEqual(type.get()))) return;
  auto keep = self();
  adType_ = type;
  // Hides the view until a new ad arrives, but only when no new size is pending and a reload is
  // asked for.
  if (newAdSize_ == uikit::Size{} && reload && adView_) adView_->setHidden(true);
  if (isMediating()) {
    // The mediated network adapts to the new size itself when it can; otherwise the view
    // it showed no longer fits.
    if (changeAdTypeTo(type)) return;
    if (auto d = slotDelegate()) d->slotDidReceiveAdView(*this, nullptr);
  }
  if (!reload) return;
  if (isMakingRequest()) cancelPendingActions();
  // A slot that has never requested an ad only records the type; its first load will use it.
  if (slotHasAttemptedAnAdRequestAtLeastOnce_) loadNextRequestWithAutoRefresh(false);
}

void QMASlot::bannerDidMoveToWindow(const std::shared_ptr<uikit::Window>& window) {
  WV_DCHECK_MAIN_THREAD();
  // Monitoring starts when the banner enters a window; when it leaves, a final sample is taken
  // before monitoring stops.
  if (window) {
    if (vistraceMonitor_) vistraceMonitor_->startMonitoring();
    return;
  }
  if (vistraceMonitor_) {
    vistraceMonitor_->sample();
    vistraceMonitor_->stopMonitoring();
  }
  // The takeover's owner ends it first, the one on top first; those who watch for the
  // banner leaving then find its participants on their way out already.
  endTakeover();
  foundation::NotificationCenter::defaultCenter().postNotificationName(kQMASlotDidLeaveWindowNotification, self());
}

void QMASlot::endTakeover() {
  WV_DCHECK_MAIN_THREAD();
  if (auto takeover = intermission()) takeover->endTakeover();
}

void QMASlot::endTakeoverForNewAd() {
  WV_DCHECK_MAIN_THREAD();
  if (auto takeover = intermission()) {
    // The takeover learns that a new ad is coming before it ends, unlike endTakeover.
    takeover->newAdWillReplaceCreative();
    takeover->endTakeover();
  }
}

void QMASlot::interstitialViewWillAppear() {
  WV_DCHECK_MAIN_THREAD();
  if (vistraceMonitor_) vistraceMonitor_->startMonitoring();
}

void QMASlot::interstitialViewWillDisappear() {
  WV_DCHECK_MAIN_THREAD();
  if (!vistraceMonitor_) return;
  vistraceMonitor_->sample();
  vistraceMonitor_->stopMonitoring();
}

bool QMASlot::isMRAIDEnabled() const {
  WV_DCHECK_MAIN_THREAD();
  return ad_ && ad_->MRAIDEventHandler() != nullptr;
}

void QMASlot::cancelLoad() {
  WV_DCHECK_MAIN_THREAD();
  // The fetch is cancelled before the reference is dropped, so it cannot report into the idle
  // slot.
  if (adFetcher_) adFetcher_->cancel();
  adFetcher_.reset();
  loadingAd_.reset();
  setState(QMASlotStateIdle);
}

void QMASlot::cancelPendingActions() {
  WV_DCHECK_MAIN_THREAD();
  auto keep = self();
  deactivateReloadTimer();
  cancelLoad();
  if (mediationManager_) mediationManager_->cancel();
  // Stopped for good, not reset between two steps of one request: the load in flight is
  // over and the slot's share of the interceptor's counter goes back.
  if (state_ == QMASlotStateIdle) giveBackMRAIDInterceptorShare();
}

void QMASlot::cancelPendingAndFutureActions() {
  WV_DCHECK_MAIN_THREAD();
  auto keep = self();
  cancelPendingActions();
  slotDelegate_.reset();
  // Ends automatic reloads; with the delegate cleared as well, the slot stays inert until set up
  // again.
  reloadable_ = false;
  deactivateReloadTimer();
  invalidateState();
}

void QMASlot::invalidate() {
  WV_DCHECK_MAIN_THREAD();
  auto keep = self();
  // The opener's delegate is cleared before the ad-view delegate it points to is released.
  if (adViewDelegate_ && adViewDelegate_->opener()) adViewDelegate_->opener()->setDelegate(nullptr);
  adViewDelegate_.reset();
  if (adView_) {
    adView_->setDelegate({});
    adView_->removeFromSuperview();
  }
  adView_.reset();
  vistraceMonitoredView_.reset();
  invalidateState();
}

void QMASlot::resetRequestState() {
  WV_DCHECK_MAIN_THREAD();
  if (ad_) {
    // The MRAID handler hears about the unload while the ad is still held.
    if (auto handler = ad_->MRAIDEventHandler()) handler->MRAIDAdDidUnload();
  }
  ad_.reset();
  resetState();
}

void QMASlot::appWillBecomeInactive() {
  WV_DCHECK_MAIN_THREAD();
  // The reload timer is paused while the app is inactive, and restarted by appDidBecomeActive.
  deactivateReloadTimer();
  if (vistraceMonitor_) vistraceMonitor_->sample();
}

void QMASlot::appDidBecomeActive() {
  WV_DCHECK_MAIN_THREAD();
  scheduleAdReloadTimer();
  if (vistraceMonitor_) vistraceMonitor_->sample();
}

void QMASlot::adWillPresentFullScreen() {
  WV_DCHECK_MAIN_THREAD();
  // No reload while an ad fills the screen; adDidRelinquishFullScreen schedules the timer again.
  deactivateReloadTimer();
}

void QMASlot::adDidRelinquishFullScreen() {
  WV_DCHECK_MAIN_THREAD();
  scheduleAdReloadTimer();
}
