#include "ads/present/intermission.h"

#include <algorithm>
#include <utility>

#include "ads/present/presentation_slot.h"
#include "ads/render/ad_view.h"
#include "ads/render/mraid_state.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/uikit/application.h"
#include "platform/uikit/device.h"
#include "platform/uikit/window.h"

namespace {
// The takeover that holds the screen (main thread only).
std::weak_ptr<QMAIntermission>& screenHolder() {
  static std::weak_ptr<QMAIntermission> holder;
  return holder;
}

// The one participant of a network's presentation: the network's screen, which only its
// network takes down; asked to leave, it is left to its network.
class QMANetworkPresentation final : public QMAIntermitting {
 public:
  explicit QMANetworkPresentation(std::weak_ptr<QMAIntermission> owner) : owner_(std::move(owner)) {}
  void presentFromViewControllerCompletion(const std::shared_ptr<uikit::ViewController>&, Completion completion) override {
    if (completion) completion();
  }
  bool shouldDismissOnApplicationEnteringForeground() override { return false; }
  void relinquishScreenWithCompletion(Completion completion) override {
    if (completion) completion();
  }
  std::shared_ptr<QMAIntermission> intermission() const override { return owner_.lock(); }

 private:
  std::weak_ptr<QMAIntermission> owner_;
};

std::shared_ptr<uikit::ViewController> hostRoot() {
  auto window = uikit::Application::sharedApplication()->keyWindow();
  return window ? window->rootViewController() : nullptr;
}
}  // namespace

std::shared_ptr<QMAIntermission> QMAIntermission::initWithSlot(const std::shared_ptr<QMAPresentationSlot>& slot) {
  WV_DCHECK_MAIN_THREAD();
  if (!slot) return nullptr;
  return std::shared_ptr<QMAIntermission>(new QMAIntermission(slot));
}

std::shared_ptr<QMAIntermission> QMAIntermission::holdingScreen() {
  WV_DCHECK_MAIN_THREAD();
  auto holder = screenHolder().lock();
  if (holder && holder->isSpentNetworkPresentation()) return nullptr;
  return holder;
}

void QMAIntermission::endSpentNetworkPresentation() {
  if (auto holder = screenHolder().lock(); holder && holder->isSpentNetworkPresentation())
    holder->networkPresentationDidEnd();
}

QMAIntermission::NetworkOrigin QMAIntermission::networkOriginPresentingFrom(
    const std::shared_ptr<uikit::ViewController>& from) {
  WV_DCHECK_MAIN_THREAD();
  NetworkOrigin origin;
  origin.from = from;
  origin.asked = from != nullptr;
  for (auto presented = from ? from->presentedViewController() : nullptr; presented;
       presented = presented->presentedViewController())
    origin.before.push_back(presented);
  return origin;
}

std::shared_ptr<QMAIntermission> QMAIntermission::networkPresentationDidBegin() {
  return networkPresentationDidBegin(NetworkOrigin{});
}

std::shared_ptr<QMAIntermission> QMAIntermission::networkPresentationDidBegin(const NetworkOrigin& origin) {
  WV_DCHECK_MAIN_THREAD();
  endSpentNetworkPresentation();
  if (holdingScreen()) return nullptr;
  std::shared_ptr<QMAIntermission> self(new QMAIntermission(nullptr));
  self->networkParticipant_ = std::make_shared<QMANetworkPresentation>(self);
  self->networkSelf_ = self;
  self->networkOrigin_ = origin;
  if (!origin.from.lock()) {
    self->networkOrigin_.from = hostRoot();
    self->networkOrigin_.asked = false;
  }
  self->noteNetworkController();  // the first look: most networks present before they report
  self->addParticipant(self->networkParticipant_);
  if (!self->networkControllerSeen_) {
    // One reporting before it presents has presented by the next turn of the main loop; a
    // screen not there then never came, and holds nothing.
    std::weak_ptr<QMAIntermission> weak = self;
    dispatch::Queue::main()->async([weak] {
      auto presentation = weak.lock();
      if (!presentation || !presentation->isNetworkPresentation()) return;
      presentation->noteNetworkController();
      if (!presentation->networkControllerSeen_ || presentation->networkControllerHasGone())
        presentation->networkPresentationDidEnd();
    });
  }
  return self;
}

void QMAIntermission::networkPresentationDidEnd() {
  WV_DCHECK_MAIN_THREAD();
  if (!networkParticipant_) return;
  auto keep = shared_from_this();
  auto participant = networkParticipant_;
  participantWillRelinquishScreen(participant);
  participantDidRelinquishScreen(participant);
  networkParticipant_.reset();
  networkSelf_.reset();
}

bool QMAIntermission::networkControllerHasGone() const {
  if (!networkControllerSeen_) return false;
  auto seen = networkController_.lock();
  return !seen || !seen->presentingViewController();
}

void QMAIntermission::noteNetworkController() {
  if (networkControllerSeen_) return;
  auto from = networkOrigin_.from.lock();
  auto wasThere = [this](const std::shared_ptr<uikit::ViewController>& c) {
    return std::any_of(networkOrigin_.before.begin(), networkOrigin_.before.end(),
                       [&c](const std::weak_ptr<uikit::ViewController>& b) { return b.lock() == c; });
  };
  // The host's own controllers stay beneath; the first one over them is the network's.
  for (auto presented = from ? from->presentedViewController() : nullptr; presented;
       presented = presented->presentedViewController()) {
    if (networkOrigin_.asked && wasThere(presented)) continue;
    networkController_ = presented;
    networkControllerSeen_ = true;
    return;
  }
}

void QMAIntermission::forgetScreenHolderForTesting() {
  WV_DCHECK_MAIN_THREAD();
  if (auto holder = screenHolder().lock(); holder && holder->isNetworkPresentation()) holder->networkPresentationDidEnd();
  screenHolder().reset();
}

bool QMAIntermission::screenIsTakenByAnotherThan(const QMAPresentationSlot* slot) {
  WV_DCHECK_MAIN_THREAD();
  auto holder = holdingScreen();
  return holder && (!slot || holder->slotKey_ != slot);
}

bool QMAIntermission::screenIsClosedTo(const QMAPresentationSlot* slot) {
  WV_DCHECK_MAIN_THREAD();
  auto holder = holdingScreen();
  return holder && (!slot || holder->slotKey_ != slot || holder->beginning_);
}

bool QMAIntermission::startBeginning(const std::shared_ptr<QMAIntermitting>& participant) {
  WV_DCHECK_MAIN_THREAD();
  endSpentNetworkPresentation();
  if (!participant || screenIsClosedTo(slotKey_)) return false;
  beginning_ = participant.get();
  screenHolder() = weak_from_this();
  return true;
}

bool QMAIntermission::isBeginning(const QMAIntermitting* participant) const {
  WV_DCHECK_MAIN_THREAD();
  return beginning_ && (!participant || beginning_ == participant);
}

bool QMAIntermission::endBeginning(const QMAIntermitting* participant, const std::function<void()>& present) {
  WV_DCHECK_MAIN_THREAD();
  auto keep = shared_from_this();
  if (!participant || !isBeginning(participant)) return false;
  beginning_ = nullptr;
  // Whatever the presentation does (it may be refused, and throw), the screen is not held
  // for a takeover that did not come of it.
  struct Settle {
    QMAIntermission& self;
    ~Settle() { self.releaseScreenIfAtRest(); }
  } settle{*this};
  if (present) present();
  return true;
}

void QMAIntermission::abandonBeginning(const QMAIntermitting* participant) {
  WV_DCHECK_MAIN_THREAD();
  if (!beginning_ || (participant && beginning_ != participant)) return;
  auto keep = shared_from_this();
  beginning_ = nullptr;
  releaseScreenIfAtRest();
}

void QMAIntermission::releaseScreenIfAtRest() {
  if (!beginning_ && phase_ == Phase::Idle && activeParticipants_.empty()) releaseScreen();
}

QMAIntermission::~QMAIntermission() {
  // The clean-up of every entry point, less the take-downs (nothing is left to run them),
  // then whatever is still on screen ends: the host always hears the end of a takeover
  // whose beginning it heard, also when its last participant went away without leaving.
  stopObserving();
  if (phase_ == Phase::Presenting) willEnd();
  if (phase_ != Phase::Idle) didEnd();
}

QMAIntermission::Participants::iterator QMAIntermission::find(Participants& set, const void* address) {
  return std::find_if(set.begin(), set.end(), [address](const Participant& p) { return p.address == address; });
}

void QMAIntermission::addParticipant(const std::shared_ptr<QMAIntermitting>& participant) {
  WV_DCHECK_MAIN_THREAD();
  cleanUpDeallocatedParticipants();
  if (!participant) return;
  auto keep = shared_from_this();
  if (find(activeParticipants_, participant.get()) == activeParticipants_.end())
    activeParticipants_.push_back({participant.get(), participant});
  advance();
}

void QMAIntermission::participantWillOverrideStatusBarVisibility(const std::shared_ptr<QMAIntermitting>&) {
  WV_DCHECK_MAIN_THREAD();
  statusBarOverridden_ = true;
}

void QMAIntermission::participantWillRelinquishScreen(const std::shared_ptr<QMAIntermitting>& participant) {
  WV_DCHECK_MAIN_THREAD();
  cleanUpDeallocatedParticipants();
  auto keep = shared_from_this();
  deactivationSuspended_ = true;
  if (!participant) return;
  auto it = find(activeParticipants_, participant.get());
  if (it == activeParticipants_.end()) return;
  Participant moved = *it;
  activeParticipants_.erase(it);
  if (find(deactivatingParticipants_, moved.address) == deactivatingParticipants_.end())
    deactivatingParticipants_.push_back(moved);
  // The one beneath is asked to leave before the will-dismiss: the takeover ends once, when
  // both are on their way.
  relinquishParticipantBeneath(participant);
  advance();
}

void QMAIntermission::relinquishParticipantBeneath(const std::shared_ptr<QMAIntermitting>& participant) {
  auto beneath = participant->participantBeneath();
  if (beneath && find(activeParticipants_, beneath.get()) != activeParticipants_.end())
    beneath->relinquishScreenWithCompletion(nullptr);
}

void QMAIntermission::participantDidRelinquishScreen(const std::shared_ptr<QMAIntermitting>& participant) {
  WV_DCHECK_MAIN_THREAD();
  cleanUpDeallocatedParticipants();
  auto keep = shared_from_this();
  // A participant whose dismissal started without notice is moved now.
  if (participant && find(activeParticipants_, participant.get()) != activeParticipants_.end())
    participantWillRelinquishScreen(participant);
  if (participant) {
    auto it = find(deactivatingParticipants_, participant.get());
    if (it != deactivatingParticipants_.end()) {
      deactivatingParticipants_.erase(it);
      advance();
    }
  }
  if (deactivatingParticipants_.empty()) resumeDeactivations();
}

void QMAIntermission::advance() {
  // The slot and its ad object stay while one takeover's end leads into the next one's
  // beginning.
  auto slot = heldSlot_;
  auto owner = heldOwner_;
  bool again = false;
  for (;;) {
    if (phase_ == Phase::Idle && !activeParticipants_.empty()) {
      phase_ = Phase::Presenting;
      begin(again);
    } else if (phase_ == Phase::Presenting && activeParticipants_.empty()) {
      phase_ = Phase::Ending;
      willEnd();
    } else if (phase_ == Phase::Ending && deactivatingParticipants_.empty()) {
      phase_ = Phase::Idle;
      didEnd();
      again = true;
    } else {
      // At rest: whatever the host's did-dismiss did, the screen is not this takeover's,
      // unless a beginning of it is under way.
      if (phase_ == Phase::Idle && !beginning_) releaseScreen();
      return;
    }
  }
}

void QMAIntermission::releaseScreen() {
  if (auto holder = screenHolder().lock(); !holder || holder.get() == this) screenHolder().reset();
}

void QMAIntermission::begin(bool again) {
  // A network presentation that has gone gives back what it took before this one saves
  // what the host had.
  if (!isNetworkPresentation()) endSpentNetworkPresentation();
  // The screen is this takeover's before its host hears of it: what the host's will-present
  // leads to (a network's adapter registering the screen of the ad of ours it shows) finds
  // it taken.
  screenHolder() = weak_from_this();
  if (auto s = slot()) {
    heldSlot_ = s;
    heldOwner_ = s->takeoverOwner();
    s->adWillPresentScreen();
  }
  auto app = uikit::Application::sharedApplication();
  // A takeover that begins as the one before ends keeps what the host had before both:
  // what the screen shows now is still ours.
  if (!again) {
    publisherIdleTimerDisabled_ = app->isIdleTimerDisabled();
    statusBarWasOriginallyHidden_ = app->isStatusBarHidden();
    interfaceOrientationAtBegin_ = app->statusBarOrientation();
    deviceOrientationAtBegin_ = static_cast<long>(uikit::Device::currentDevice()->orientation());
  }
  app->setIdleTimerDisabled(true);
  if (!foregroundObserver_) {
    std::weak_ptr<QMAIntermission> weak = shared_from_this();
    foregroundObserver_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
        uikit::kUIApplicationWillEnterForegroundNotification, nullptr, nullptr,
        [weak](const foundation::Notification&) {
          if (auto self = weak.lock()) self->applicationWillEnterForeground();
        });
  }
}

void QMAIntermission::willEnd() {
  auto app = uikit::Application::sharedApplication();
  app->setIdleTimerDisabled(publisherIdleTimerDisabled_);
  if (statusBarOverridden_) app->setStatusBarHidden(statusBarWasOriginallyHidden_);
  if (auto s = slot()) s->adWillDismissScreen();
}

void QMAIntermission::didEnd() {
  stopObserving();
  // A participant that joined and left while the end was under way may have hidden the
  // status bar again after the will-dismiss gave it back.
  if (statusBarOverridden_ && activeParticipants_.empty())
    uikit::Application::sharedApplication()->setStatusBarHidden(statusBarWasOriginallyHidden_);
  restoreInterfaceOrientation();
  // The screen is free before the host hears the end, so that it may present something
  // else then; not when a participant that joined meanwhile begins this slot's next
  // takeover at once (it holds on).
  if (activeParticipants_.empty() && !beginning_) releaseScreen();
  if (auto s = slot()) s->adDidDismissScreen();
  // The creative hears it is back last, reading its banner at rest; what the next takeover
  // (begun as this one ends) told its creative waits for that one's end.
  auto away = std::exchange(creativeAway_, std::nullopt);
  if (activeParticipants_.empty()) {
    if (auto next = std::exchange(nextCreativeAway_, std::nullopt)) {
      if (away) next->collapse = next->collapse || away->collapse;
      away = next;
    }
  } else {
    creativeAway_ = std::exchange(nextCreativeAway_, std::nullopt);
  }
  tellCreativeBackInDefault(away);
  heldOwner_.reset();
  heldSlot_.reset();
}

void QMAIntermission::tellCreative(const std::shared_ptr<QMAPresentationSlot>& slot,
                                   const std::shared_ptr<QMAAdView>& view, const char* state, bool viewItselfExpanded) {
  WV_DCHECK_MAIN_THREAD();
  if (!view) return;
  QMADispatchMRAIDState(view, state, QMAMRAIDEventHandlerOf(slot));
  auto takeover = slot ? slot->intermission() : nullptr;
  if (!takeover || takeover->phase_ == Phase::Idle) return;
  // Every participant of an ending takeover has left or is leaving: one still on screen
  // joined for the next.
  auto& record = takeover->phase_ == Phase::Ending && !takeover->activeParticipants_.empty()
                     ? takeover->nextCreativeAway_
                     : takeover->creativeAway_;
  if (!record || record->view.lock() != view) record = CreativeAway{view, false};
  record->collapse = record->collapse || viewItselfExpanded;
}

void QMAIntermission::newAdWillReplaceCreative() {
  WV_DCHECK_MAIN_THREAD();
  creativeAway_.reset();
  nextCreativeAway_.reset();
}

void QMAIntermission::tellCreativeBackInDefault(const std::optional<CreativeAway>& away) {
  auto s = slot();
  auto view = away ? away->view.lock() : nullptr;
  if (!s || !view || s->adView() != view) return;
  if (away->collapse) view->dispatchSDKEventParameters("collapsed", std::nullopt);
  QMADispatchMRAIDState(view, "default", QMAMRAIDEventHandlerOf(s));
}

void QMAIntermission::restoreInterfaceOrientation() {
  // A controller of ours that forced an orientation turned the interface when it came; the
  // system turns it back only at the next turn of the device. Back where it was, unless
  // the user turned the device meanwhile (then where the device points); in either case
  // only where the host and what stays presented allow, else where they first allow. The
  // controller whose dismissal ends the takeover may still be presented, on its way out:
  // it has no say.
  auto app = uikit::Application::sharedApplication();
  auto window = app->keyWindow();
  std::uint64_t mask = app->supportedInterfaceOrientationsForWindow(window);
  auto top = window ? window->rootViewController() : nullptr;
  while (top) {
    auto next = top->presentedViewController();
    if (!next || next->isBeingDismissed()) break;
    top = next;
  }
  if (top) mask &= top->supportedInterfaceOrientations();
  if (mask == 0) return;
  auto allowed = [mask](long o) { return o >= 1 && o <= 4 && (mask & (std::uint64_t{1} << o)); };
  const long now = app->statusBarOrientation();
  const long device = static_cast<long>(uikit::Device::currentDevice()->orientation());
  // Whether or not the interface moved during the takeover: a forced orientation that
  // happened to match the one it began in still has to give way to a device turned since.
  long wanted = device != deviceOrientationAtBegin_ && device >= 1 && device <= 4 ? device : interfaceOrientationAtBegin_;
  if (!allowed(wanted)) wanted = allowed(now) ? now : 0;
  for (long o : {1L, 4L, 3L, 2L}) {
    if (wanted != 0) break;
    if (allowed(o)) wanted = o;
  }
  if (wanted != now) app->setStatusBarOrientation(wanted);
}

void QMAIntermission::endTakeover() {
  WV_DCHECK_MAIN_THREAD();
  cleanUpDeallocatedParticipants();
  auto keep = shared_from_this();
  // What is still getting ready never comes.
  abandonBeginning();
  deactivationQueue_.clear();
  std::vector<std::shared_ptr<QMAIntermitting>> active;
  for (const auto& p : activeParticipants_)
    if (auto object = p.object.lock()) active.push_back(object);
  // The one on top first: what a participant presented leaves before it.
  for (auto it = active.rbegin(); it != active.rend(); ++it) (*it)->relinquishScreenWithCompletion(nullptr);
}

void QMAIntermission::stopObserving() {
  if (!foregroundObserver_) return;
  foundation::NotificationCenter::defaultCenter().removeObserver(*foregroundObserver_);
  foregroundObserver_.reset();
}

void QMAIntermission::cleanUpDeallocatedParticipants() {
  auto isGone = [](const Participant& p) { return p.object.expired(); };
  const auto activeBefore = activeParticipants_.size();
  std::erase_if(activeParticipants_, isGone);
  const bool droppedActive = activeParticipants_.size() != activeBefore;
  const auto deactivatingBefore = deactivatingParticipants_.size();
  std::erase_if(deactivatingParticipants_, isGone);
  const bool droppedDeactivating = deactivatingParticipants_.size() != deactivatingBefore;
  if (!droppedActive && !droppedDeactivating) return;
  if (deactivatingParticipants_.empty()) resumeDeactivations();
  advance();
}

void QMAIntermission::applicationWillEnterForeground() {
  WV_DCHECK_MAIN_THREAD();
  for (const auto& p : activeParticipants_) {
    auto object = p.object.lock();
    if (object && object->shouldDismissOnApplicationEnteringForeground()) deactivationQueue_.push_back(object);
  }
  runNextDeactivation();
}

void QMAIntermission::resumeDeactivations() {
  deactivationSuspended_ = false;
  runNextDeactivation();
}

void QMAIntermission::runNextDeactivation() {
  if (deactivationSuspended_ || deactivationScheduled_ || deactivationQueue_.empty()) return;
  deactivationScheduled_ = true;
  std::weak_ptr<QMAIntermission> weak = shared_from_this();
  dispatch::Queue::main()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->deactivationScheduled_ = false;
    if (self->deactivationSuspended_) return;  // held back until the dismissal under way ends
    if (self->deactivationQueue_.empty()) return;
    auto participant = self->deactivationQueue_.front().lock();
    self->deactivationQueue_.pop_front();
    if (participant && find(self->activeParticipants_, participant.get()) != self->activeParticipants_.end())
      participant->relinquishScreenWithCompletion(nullptr);
    self->runNextDeactivation();
  });
}
