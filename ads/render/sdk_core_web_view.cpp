/*
 * Hosts one hidden page in an ad view and tracks its load attempt as a number from 0 to 4. A
 * refresh on the main queue sets state 1. The navigation callback moves the state to 2 when the
 * page's own address is requested. A finish in state 2 moves it to 3, and a failure or the
 * time-out moves it to 4. Load state, pending commands and observer lists are read and written
 * only inside blocks on the serial lockQueue_. Setters post their write asynchronously and readers
 * wait synchronously, so a read from the same thread sees every write it queued earlier.
 * JavaScript commands wait on that queue until state 3 and then go to the main queue in one batch.
 * One-time observers and viewability slots are called on the main queue.
 */
#include "ads/render/sdk_core_web_view.h"

#include <algorithm>

#include "ads/render/sdk_core_qomb_handler.h"
#include "ads/services/csi.h"
#include "ads/services/logging.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/net/ad_network.h"

namespace {

void logRefusedMessage(const net::URL& url, const char* why) {
  QMALog("SDK-core page message refused (%s): %@", why, QMALogQuote(url.absoluteString()));
}

}  // namespace

// Request URLs and failing URLs are compared with this address by exact string equality, so it
// must match the ad view's absoluteString form character for character.
std::string QMASDKCorePageAddress() { return net::adNetworkURL(QMASDKCoreWebView::kPagePath); }

std::shared_ptr<QMASDKCoreWebView> QMASDKCoreWebView::init() {
  WV_DCHECK_MAIN_THREAD();
  // The constructor is private, so the pointer is made with new; shared_from_this works only once
  // this shared_ptr owns the page, which every wiring step below needs.
  auto page = std::shared_ptr<QMASDKCoreWebView>(new QMASDKCoreWebView());
  page->adView_ = QMAAdView::init();
  // The component's own page: its scripts never wait behind an ad page's requests.
  if (page->adView_->webView()) page->adView_->webView()->setPagesLinePolicy(net::PagesLinePage::Policy::GoesAtOnce);
  page->adView_->setDelegate(std::static_pointer_cast<QMAAdViewDelegateProtocol>(page));
  page->adViewDelegate_ = QMAAdViewDelegate::init();
  page->lockQueue_ = dispatch::Queue::createSerial(kQueueLabel);
  page->SDKCoreQOMBHandler_ = QMASDKCoreQOMBHandler::init();
  page->SDKCoreQOMBHandler_->setSDKCoreWebView(page);
  page->vistraceQOMBHandler_ = std::make_shared<QMAVistraceQOMBHandler>();
  page->vistraceQOMBHandler_->setDelegate(std::static_pointer_cast<QMAVistraceQOMBHandlerDelegate>(page));
  return page;
}

QMASDKCoreWebView::~QMASDKCoreWebView() {
  // The page's last owner may be a block on its lock queue; the ad view and its delegate
  // are views and belong to the main thread, so they go there to be released.
  if (!dispatch::isMainThread() && (adView_ || adViewDelegate_)) {
    // The captured pointers are moved out, so the members are empty here; the last references drop
    // when the empty block is destroyed on the main queue.
    dispatch::Queue::main()->async([view = std::move(adView_), delegate = std::move(adViewDelegate_)] {});
  }
}

// A serial queue runs this read after any setState already posted from this thread; calling it
// from the lock queue itself would wait on itself forever.
long QMASDKCoreWebView::state() {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  long s = 0;
  lockQueue_->sync([&] { s = state_; });
  return s;
}

void QMASDKCoreWebView::setState(long state) {
  auto self = shared_from_this();
  // The block holds self, so the page outlives a write that has not run yet.
  lockQueue_->async([self, state] { self->state_ = state; });
}

bool QMASDKCoreWebView::hasSDKCoreLoadedAtLeastOnce() {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  bool loaded = false;
  lockQueue_->sync([&] { loaded = hasSDKCoreLoadedAtLeastOnce_; });
  return loaded;
}

void QMASDKCoreWebView::setHasSDKCoreLoadedAtLeastOnce(bool loaded) {
  auto self = shared_from_this();
  lockQueue_->async([self, loaded] { self->hasSDKCoreLoadedAtLeastOnce_ = loaded; });
}

std::vector<std::string> QMASDKCoreWebView::pendingJavaScriptCommands() {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  std::vector<std::string> copy;
  lockQueue_->sync([&] {
    // Only the scripts are copied; the whenDropped callbacks stay with the queue.
    for (const auto& command : pendingJSCommands_) copy.push_back(command.script);
  });
  return copy;
}

void QMASDKCoreWebView::refreshSDKCoreAndNotifyObserver(std::shared_ptr<QMASDKCoreWebViewNotification> observer) {
  auto self = shared_from_this();
  dispatch::Queue::main()->async([self, observer] {
    const long current = self->state();
    // States 1 and 2 mean an attempt is already running, so only the observer is added; states 0,
    // 3 and 4 start a new load, so a loaded page is reloaded too.
    if (current != 1 && current != 2) {
      if (auto recorder = QMACSI::loadAdRecorder()) recorder->startTimingVariableWithName("jsf_ios");
      self->setState(1);
      // Each attempt gets its own number. For example, attempt 1 finishes, and a refresh at 10 s
      // starts attempt 2. Attempt 1's timer fires at 30 s, sees loadAttempt_ 2 rather than 1, and
      // does nothing.
      const std::uint64_t attempt = ++self->loadAttempt_;
      // A load that never ends would keep every ad request of the process waiting.
      std::weak_ptr<QMASDKCoreWebView> weak = self;
      dispatch::after(kLoadTimeout, dispatch::Queue::main(), [weak, attempt] {
        auto page = weak.lock();
        if (!page || page->loadAttempt_ != attempt) return;
        const long s = page->state();
        // States 3 and 4 mean this attempt already ended by finish or failure.
        if (s != 1 && s != 2) return;
        page->adView_->stopLoading();
        page->pageFailed();
        page->notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
      });
      self->adView_->loadRequest(net::URLRequest(*net::URL::fromString(QMASDKCorePageAddress())));
    }
    // setState(1) was posted before this, so the observer's block sees state 1 and waits for this
    // attempt rather than being told at once about the previous one.
    self->addObserverForOneTimeNotification(observer);
  });
}

void QMASDKCoreWebView::addObserverForOneTimeNotification(std::shared_ptr<QMASDKCoreWebViewNotification> observer) {
  if (!observer) return;
  auto self = shared_from_this();
  lockQueue_->async([self, observer] {
    // Observers are matched by pointer, so adding the same one twice still yields one
    // notification.
    const bool known = std::any_of(self->SDKCoreObservers_.begin(), self->SDKCoreObservers_.end(),
                                   [&](const auto& o) { return o == observer; });
    if (!known) self->SDKCoreObservers_.push_back(observer);
    // In a final state (3 or 4) every listed observer is told now, not only the new one, and the
    // list is emptied.
    if (self->state_ == 3 || self->state_ == 4) self->notifyAllLocked();
  });
}

void QMASDKCoreWebView::removeObserver(const QMASDKCoreWebViewNotification* observer) {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  lockQueue_->sync([&] {
    // A notification already posted to the main queue still runs, because that block holds its own
    // reference to the observer.
    std::erase_if(SDKCoreObservers_, [&](const auto& o) { return o.get() == observer; });
  });
}

void QMASDKCoreWebView::notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished() {
  auto self = shared_from_this();
  lockQueue_->async([self] { self->notifyAllLocked(); });
}

void QMASDKCoreWebView::notifyAllLocked() {
  WV_DCHECK_ON_QUEUE(lockQueue_);
  // While loading, observers stay listed; they are told once the state reaches 3 or 4, and the
  // list is then cleared, which makes each notification one-time.
  if (state_ == 1 || state_ == 2) return;
  auto self = shared_from_this();
  for (auto& observer : SDKCoreObservers_) {
    dispatch::Queue::main()->async([self, observer] { observer->didFinishLoadingSDKCoreInSDKCoreWebView(self); });
  }
  SDKCoreObservers_.clear();
}

void QMASDKCoreWebView::enqueueJavaScriptCommand(std::string command, std::function<void()> whenDropped) {
  auto self = shared_from_this();
  lockQueue_->async([self, command = std::move(command), whenDropped = std::move(whenDropped)]() mutable {
    // A failed page takes no commands until a refresh moves the state away from 4; whenDropped
    // runs here on the lock queue.
    if (self->state_ == 4) {
      if (whenDropped) whenDropped();
      return;
    }
    if (self->pendingJSCommands_.size() >= kMaximumPendingJavaScriptCommands) {
      // The oldest command is moved out before the erase so its callback survives. For example,
      // with 50 waiting, the 51st pushes out the first one, runs that one's whenDropped, and
      // becomes the new 50th.
      auto oldest = std::move(self->pendingJSCommands_.front());
      self->pendingJSCommands_.erase(self->pendingJSCommands_.begin());
      if (oldest.whenDropped) oldest.whenDropped();
    }
    self->pendingJSCommands_.push_back({std::move(command), std::move(whenDropped)});
    // This sends at once only in state 3; otherwise the command waits for adViewDidFinishLoad to
    // dispatch.
    self->dispatchPendingLocked();
  });
}

void QMASDKCoreWebView::sendJavaScriptCommand(std::string command, std::function<void()> whenDropped) {
  WV_DCHECK_MAIN_THREAD();
  bool now = false;
  // All three must hold. For example, in state 3 with one batch still on the main queue, the
  // command is queued so that it runs after that batch.
  lockQueue_->sync([&] { now = state_ == 3 && pendingJSCommands_.empty() && commandBatchesInFlight_ == 0; });
  // Nothing queued for the page can run before this returns: on the main thread, a batch
  // handed over later runs after this command.
  if (now) return adView_->executeJavaScriptAsynchronouslyFromString(command);
  enqueueJavaScriptCommand(std::move(command), std::move(whenDropped));
}

void QMASDKCoreWebView::dispatchPendingJavaScriptCommands() {
  auto self = shared_from_this();
  lockQueue_->async([self] { self->dispatchPendingLocked(); });
}

void QMASDKCoreWebView::dispatchPendingLocked() {
  WV_DCHECK_ON_QUEUE(lockQueue_);
  // Commands collected before state 3 stay queued; this runs again from adViewDidFinishLoad.
  if (state_ != 3 || pendingJSCommands_.empty()) return;
  std::vector<std::string> commands;
  for (auto& command : pendingJSCommands_) commands.push_back(std::move(command.script));
  pendingJSCommands_.clear();
  // Counted on the lock queue so sendJavaScriptCommand can see a batch that has left the queue but
  // not yet run.
  ++commandBatchesInFlight_;
  auto self = shared_from_this();
  dispatch::Queue::main()->async([self, commands = std::move(commands)] {
    for (const auto& command : commands) self->adView_->executeJavaScriptAsynchronouslyFromString(command);
    // The counter is touched only on the lock queue, so the decrement is posted back there after
    // the whole batch has run in order.
    self->lockQueue_->async([self] { --self->commandBatchesInFlight_; });
  });
}

void QMASDKCoreWebView::postJSNotificationUserInfo(const std::string& name,
                                                   const std::optional<foundation::Dictionary>& userInfo) {
  adView_->postJSNotificationUserInfo(name, userInfo);
}

void QMASDKCoreWebView::setVistraceObserverForVistraceID(std::weak_ptr<QMAAdViewVistraceMonitoring> observer,
                                                         std::uint64_t vistraceID) {
  auto self = shared_from_this();
  // An expired observer is ignored, and a live one already registered for the ID keeps its place;
  // an expired entry is replaced.
  lockQueue_->async([self, observer, vistraceID] {
    if (observer.expired()) return;
    auto it = self->vistraceObservers_.find(vistraceID);
    if (it != self->vistraceObservers_.end() && !it->second.expired()) return;
    self->vistraceObservers_[vistraceID] = observer;
    self->runningVistraceObservers_.insert(vistraceID);
  });
}

void QMASDKCoreWebView::removeVistraceObserverForVistraceID(std::uint64_t vistraceID) {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  // Only the observer entry is removed; running IDs leave the set only through an untrack message
  // or clearAllVistraceInstances.
  lockQueue_->sync([&] { vistraceObservers_.erase(vistraceID); });
}

void QMASDKCoreWebView::clearAllVistraceInstances() {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  std::map<std::uint64_t, std::weak_ptr<QMAAdViewVistraceMonitoring>> copy;
  lockQueue_->sync([&] {
    runningVistraceObservers_.clear();
    copy.swap(vistraceObservers_);
  });
  // Observers are called after the sync block has returned, so one that calls back into this
  // page's synchronous accessors does not wait on the queue that is calling it.
  for (auto& [id, weak] : copy)
    if (auto observer = weak.lock()) observer->adViewDidStopVistraceMonitoring();
}

bool QMASDKCoreWebView::isVistraceRunning() {
  WV_DCHECK_NOT_ON_QUEUE(lockQueue_);
  bool running = false;
  lockQueue_->sync([&] { running = !runningVistraceObservers_.empty(); });
  return running;
}

std::optional<bool> QMASDKCoreWebView::adViewShouldStartLoadWithRequestNavigationType(QMAAdView& adView,
                                                                                      const net::URLRequest& request,
                                                                                      webkit::NavigationType type) {
  WV_DCHECK_MAIN_THREAD();
  // The state is read once; setState(2) below only posts its write.
  const long current = state();
  const bool message = QMANotification::isNotificationURL(request.url);
  // While the page's own URL loads, every navigation is refused, including messages the page sends
  // too early.
  if (current == 2) {
    if (message) logRefusedMessage(request.url, "the page is still loading");
    return false;
  }
  // The page address is accepted in states 0, 1, 3 and 4. For example, a request for it in state 1
  // posts state 2 and lets the load proceed.
  if (!message && request.url.absoluteString() == QMASDKCorePageAddress()) {
    setState(2);
    return true;
  }
  if (current != 3) {
    if (message) logRefusedMessage(request.url, "the page is not loaded");
    return false;
  }
  if (message) {
    auto view = std::static_pointer_cast<QMAAdView>(adView.shared_from_this());
    // Handlers run here, in the navigation callback: the page's own messages keep the
    // order in which the page sent them. The message is read once for both.
    const auto note = QMANotification::initWithNotificationURL(request.url);
    // The SDK-core handler may be absent and is checked first; the first handler that claims the
    // message stops it. Otherwise the delegate decides, and no answer allows it.
    if (SDKCoreQOMBHandler_ && SDKCoreQOMBHandler_->handleNotificationAdView(note, view)) return false;
    if (vistraceQOMBHandler_->handleNotificationAdView(note, view)) return false;
    return adViewDelegate_->adViewShouldStartLoadWithRequestNavigationType(adView, request, type).value_or(true);
  }
  // A loaded hidden page may make no navigation other than its bridge messages.
  return false;
}

void QMASDKCoreWebView::pageFailed() {
  if (auto recorder = QMACSI::loadAdRecorder()) recorder->cancelTimingVariableWithName("jsf_ios");
  // Only marks the failure; each caller then notifies the observers.
  setState(4);
}

void QMASDKCoreWebView::adViewDidFinishLoad(QMAAdView& adView) {
  WV_DCHECK_MAIN_THREAD();
  // Only a finish while the page's own URL loads counts as success; other finishes are still
  // forwarded below.
  if (state() == 2) {
    if (auto recorder = QMACSI::loadAdRecorder()) recorder->endTimingVariableWithName("jsf_ios");
    setState(3);
    setHasSDKCoreLoadedAtLeastOnce(true);
  }
  adViewDelegate_->adViewDidFinishLoad(adView);
  // Both steps are posted after setState(3), so they see the new state. In other states they
  // return without acting, except that state 4 still notifies.
  dispatchPendingJavaScriptCommands();
  notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
}

void QMASDKCoreWebView::adViewDidFailLoadWithError(QMAAdView& adView, const foundation::Error& error) {
  WV_DCHECK_MAIN_THREAD();
  const auto* failing = foundation::stringForKey(error.userInfo, webkit::kURLErrorKey);
  // The failing URL may be missing from the error; then only the current state decides.
  const bool pageAddress = failing && *failing == QMASDKCorePageAddress();
  // The only frame is the page's own: any failure while it loads (a refused redirect, an
  // error page, a lost connection) ends this attempt.
  const long current = state();
  // For example, a failure of another URL in state 3 leaves the page loaded, while the same
  // failure in state 1 or 2 ends the attempt.
  if (pageAddress || current == 1 || current == 2) pageFailed();
  adViewDelegate_->adViewDidFailLoadWithError(adView, error);
  notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
}

void QMASDKCoreWebView::adViewWebContentProcessDidTerminate(QMAAdView&, webkit::ProcessEnd) {
  WV_DCHECK_MAIN_THREAD();
  // Only a loaded page can be lost: a load in progress ends by its own failure or time-out.
  if (state() != 3) return;
  QMALog("The SDK-core page's web process ended; the next ad request loads the page again.");
  auto self = shared_from_this();
  // This is posted before the notification below, so observers already see state 4 when they are
  // told.
  setState(4);
  // The page that tracked them is gone: their slots stop waiting for its reports.
  clearAllVistraceInstances();
  notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
  if (auto observer = pageLossObserver_.lock()) observer->SDKCoreWebViewDidLosePage(self);
}

void QMASDKCoreWebView::vistraceQOMBHandlerDidReceiveUntrackNotificationForVistraceID(QMAVistraceQOMBHandler&,
                                                                                   std::uint64_t vistraceID) {
  WV_DCHECK_MAIN_THREAD();
  std::shared_ptr<QMAAdViewVistraceMonitoring> observer;
  lockQueue_->sync([&] {
    if (auto it = vistraceObservers_.find(vistraceID); it != vistraceObservers_.end()) {
      observer = it->second.lock();
      vistraceObservers_.erase(it);
    }
    runningVistraceObservers_.erase(vistraceID);
  });
  // The slot is called outside the sync block and on the main queue, after its entry and running
  // ID are gone.
  if (observer) dispatch::Queue::main()->async([observer] { observer->adViewDidStopVistraceMonitoring(); });
}

void QMASDKCoreWebView::vistraceQOMBHandlerDidReceiveVisibilityNotificationForVistraceID(QMAVistraceQOMBHandler&,
                                                                                      bool visible,
                                                                                      std::uint64_t vistraceID) {
  WV_DCHECK_MAIN_THREAD();
  std::shared_ptr<QMAAdViewVistraceMonitoring> observer;
  lockQueue_->sync([&] {
    // The entry stays in place; visibility changes do not end tracking.
    if (auto it = vistraceObservers_.find(vistraceID); it != vistraceObservers_.end()) observer = it->second.lock();
  });
  // If no observer is registered for the ID, or it has expired, the report is dropped.
  if (observer) dispatch::Queue::main()->async([observer, visible] { observer->adViewDidChangeVistraceVisibility(visible); });
}
