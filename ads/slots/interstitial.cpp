/*
 * Owns a slot framed to the portrait screen bounds and a view controller that shows that slot full
 * screen, with a nested SlotOwner answering the slot's interstitial-only questions. A presentation
 * checks use, orientation support and readiness, counts the impression, then shows the controller
 * or hands off to mediation. From then on, hasBeenUsed_ and alreadyUsedError_ make later presents
 * and loads report that error to the host. Dismissal invalidates the slot and drops the controller
 * before the host's delegate is told. All delegate messages are queued on the main thread and
 * dropped if the interstitial is gone.
 */
#include "ads/slots/interstitial.h"

#include "ads/present/intermission.h"
#include "ads/services/device.h"
#include "ads/services/geometry.h"
#include "ads/services/logging.h"
#include "ads/services/utilities.h"
#include "ads/slots/slot_owner.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"

using foundation::Value;

// What only an interstitial answers the slot: it never reloads on the slot's timer, and it
// hears of its ad's clicks.
class QMAInterstitial::SlotOwner : public QMASlotOwner<QMAInterstitial> {
 public:
  using QMASlotOwner::QMASlotOwner;

  // The slot's reload timer never reloads an interstitial.
  std::optional<bool> slotShouldReloadCurrentRequest(QMASlot&) override { return false; }
  void slotDidReceiveAdClick(QMASlot& slot) override {
    if (auto i = format()) i->slotDidReceiveAdClick(slot);
  }
  QMASlotOwnerFormat slotOwnerFormat() const override { return QMASlotOwnerFormat::Interstitial; }
};

std::shared_ptr<QMAInterstitial> QMAInterstitial::initWithAdUnitID(const std::optional<std::string>& adUnitID) {
  WV_DCHECK_MAIN_THREAD();
  return make<QMAInterstitial>(adUnitID);
}

void QMAInterstitial::initWithAdUnitIDSteps(const std::optional<std::string>& adUnitID) {
  WV_DCHECK_MAIN_THREAD();
  slot_ = QMASlot::initWithFrame(QMADevice::sharedInstance()->standardizedPortraitScreenBounds());
  // The slot learns which interstitial it belongs to. The destructor clears this link.
  slot_->setInterstitial(self());
  slotOwner_ = std::make_shared<SlotOwner>(self());
  slot_->setSlotDelegate(slotOwner_);
  slot_->setAdEventDelegate(std::static_pointer_cast<QMASlotAdEventDelegate>(self()));
  if (auto view = slot_->adView()) view->configureAsInterstitialAdView();
  slot_->setAdResponseDelegate(std::static_pointer_cast<QMASlotAdResponseDelegate>(self()));
  // The controller gets the slot now, and presentation hands it the slot again with setSlot.
  viewController_ = QMAInterstitialViewController::initWithSlot(slot_);
  // A missing ID leaves the slot's ID as it is.
  if (adUnitID) slot_->setAdUnitID(adUnitID);
}

QMAInterstitial::~QMAInterstitial() {
  // Moving the slot into the block keeps it alive until the cleanup runs on the main thread.
  auto slot = std::move(slot_);
  if (!slot) return;
  QMARunOnMainThread([slot] {
    // A takeover keeps its ad object until it ends, so none is normally left; should one
    // be, it ends with the object.
    slot->endTakeover();
    slot->finishVistraceReporting();
    // The ad view is detached from its controller and the slot from the interstitial before
    // pending actions are cancelled.
    if (auto view = slot->adView()) view->setViewController({});
    slot->setInterstitial({});
    slot->cancelPendingAndFutureActions();
  });
}

std::optional<std::string> QMAInterstitial::adUnitID() const { return slot_->adUnitID(); }

void QMAInterstitial::setAdUnitID(const std::optional<std::string>& adUnitID) {
  WV_DCHECK_MAIN_THREAD();
  slot_->setAdUnitID(adUnitID);
}

void QMAInterstitial::loadRequest(const std::shared_ptr<QMARequest>& request) {
  WV_DCHECK_MAIN_THREAD();
  // Once its screen has been dismissed the slot is gone for good and would refuse the load
  // without a word: the host hears why, as it does before the dismissal.
  if (hasBeenUsed_ && slot_->state() == QMASlotStateInvalidated && alreadyUsedError_) {
    sendInterstitialError(*alreadyUsedError_);
    return;
  }
  slot_->loadRequest(request);
}

void QMAInterstitial::cancel() {
  WV_DCHECK_MAIN_THREAD();
  slot_->cancelPendingAndFutureActions();
}

// Ready means the slot is in the AdReady state, and only that.
bool QMAInterstitial::isReady() const { return slot_ && slot_->state() == QMASlotStateAdReady; }

std::optional<std::string> QMAInterstitial::adNetworkClassName() const { return slot_->adNetworkClassName(); }

void QMAInterstitial::sendInterstitialError(const QMARequestError& error) {
  QMALogger::sharedInstance()->logPublicMessage(error.localizedDescription());
  slot_->didFailToReceiveAdWithErrorShouldCancelPendingActions(error, true);
}

bool QMAInterstitial::canPresentFullScreen() {
  // A used interstitial reports the stored error every time it is asked.
  if (hasBeenUsed_) {
    if (alreadyUsedError_) sendInterstitialError(*alreadyUsedError_);
    return false;
  }
  // A slot that holds no ad gives the empty mask, which no view supports.
  const auto& ad = slot_->ad();
  const std::uint64_t orientations = ad ? ad->supportedOrientations() : 0;
  auto view = slot_->adView();
  // This check comes before readiness. A slot with no ad has mask 0, so it reports an invalid
  // response rather than logging "not ready".
  if (!view || !qma_supportsOrientations(*view, orientations)) {
    sendInterstitialError(QMARequestError::errorWithCodeRequest(QMARequestErrorCodeInvalidResponse, slot_->request()));
    return false;
  }
  if (!isReady()) {
    QMALogger::sharedInstance()->logPublicMessage("Cannot present interstitial. It is not ready.");
    return false;
  }
  return true;
}

void QMAInterstitial::presentFromRootViewController(const std::shared_ptr<uikit::ViewController>& rootViewController) {
  WV_DCHECK_MAIN_THREAD();
  // The interstitial stays alive for the whole presentation, even if a callback drops the host's
  // reference.
  auto keep = self();
  if (!canPresentFullScreen()) return;
  // One takeover on the screen at a time, also for a mediated interstitial: over another
  // ad's, refused as a presentation that could not be made (error code 11).
  if (QMAIntermission::screenIsTakenByAnotherThan(slot_.get())) {
    sendInterstitialError(QMARequestError::errorWithCodeCustomMessage(
        QMARequestErrorCodeInternalError,
        foundation::stringWithFormat("Presenting the interstitial threw exception: %@ with trace: %@",
                                     std::string(kQMAScreenTakenByAnotherAd), "()")));
    // This refusal also uses the interstitial up.
    hasBeenUsed_ = true;
    alreadyUsedError_ = QMARequestError::errorWithCodeRequest(QMARequestErrorCodeInterstitialAlreadyUsed, slot_->request());
    return;
  }
  if (slot_->isMediating()) {
    slot_->presentMediatedInterstitialFromRootViewController(rootViewController);
  } else {
    if (auto view = slot_->adView()) view->setDelegate({});
    const auto& ad = slot_->ad();
    // The controller moves out, so viewController_ is empty after the first presentation.
    auto controller = std::move(viewController_);
    if (controller) {
      // What the creative asked for before it was shown is what it is shown in.
      controller->setSupportedInterfaceOrientations(
          controller->creativeSupportedInterfaceOrientations().value_or(ad ? ad->supportedOrientations() : 0));
      controller->setSlot(slot_);
    }
    // The impression is counted before the presentation, but not for one the platform
    // refuses: that ad is never seen (the refusal still reaches the host below).
    if (!controller || !controller->presentationWouldBeRefusedFromViewController(rootViewController))
      slot_->didMakeAdImpression();
    // A std::exception from the presentation is reported as an internal error. The impression has
    // already been counted.
    try {
      if (controller) controller->presentFromViewControllerCompletion(rootViewController, nullptr);
    } catch (const std::exception& exception) {
      sendInterstitialError(QMARequestError::errorWithCodeCustomMessage(
          QMARequestErrorCodeInternalError,
          foundation::stringWithFormat("Presenting the interstitial threw exception: %@ with trace: %@",
                                       std::string(exception.what()), "()")));
    }
  }
  // Every path that got past canPresentFullScreen ends here, including a caught exception.
  hasBeenUsed_ = true;
  alreadyUsedError_ = QMARequestError::errorWithCodeRequest(QMARequestErrorCodeInterstitialAlreadyUsed, slot_->request());
}

// ---- answers to the slot

std::optional<bool> QMAInterstitial::slotShouldLoadRequest(QMASlot&, const std::shared_ptr<QMARequest>&) {
  WV_DCHECK_MAIN_THREAD();
  if (!hasBeenUsed_) return true;
  if (alreadyUsedError_) sendInterstitialError(*alreadyUsedError_);
  return false;
}

std::optional<Value> QMAInterstitial::coordinatesOfContentInScreen(const uikit::Screen& screen) const {
  WV_DCHECK_MAIN_THREAD();
  auto view = slot_->adView();
  if (!view) return std::nullopt;
  auto position = QMAViewUtilities::positionOfViewInScreen(*view, screen);
  if (!position) return std::nullopt;
  std::optional<Value> coordinates;
  coordinates.emplace(std::move(*position));
  return coordinates;
}

void QMAInterstitial::slotDidReceiveAdClick(QMASlot&) {
  auto d = delegate();
  // Clicks reach the delegate only if it implements the click protocol and responds to its
  // selector.
  auto clicks = std::dynamic_pointer_cast<QMAInterstitialAdClickDelegate>(d);
  if (clicks && d->respondsToSelector(QMAInterstitialAdClickDelegate::kInterstitialDidReceiveAdClick))
    clicks->interstitialDidReceiveAdClick(*this);
}

bool QMAInterstitial::slotDidReceiveAd(QMASlot& slot, const std::shared_ptr<QMAAd>& ad) {
  WV_DCHECK_MAIN_THREAD();
  auto view = slot.adView();
  // A missing ad, a missing view or unsupported orientations refuse the ad with false, and the
  // slot's base handling is skipped.
  if (!ad || !view || !qma_supportsOrientations(*view, ad->supportedOrientations())) return false;
  ad->setMediationDelegate(std::static_pointer_cast<QMAAdMediationDelegate>(self()));
  return slot.QMASlot::slotDidReceiveAd(slot, ad);
}

void QMAInterstitial::slotDidFailToReceiveAdWithError(QMASlot& slot, const std::optional<QMARequestError>& error) {
  WV_DCHECK_MAIN_THREAD();
  slot.QMASlot::slotDidFailToReceiveAdWithError(slot, error);
}

// ---- ad events

void QMAInterstitial::sendToDelegate(const char* selector,
                                     std::function<void(QMAInterstitialDelegate&, QMAInterstitial&)> message,
                                     std::function<void(QMAInterstitial&)> before) {
  std::weak_ptr<QMAInterstitial> weak = self();
  // before runs ahead of the delegate message, unlike the banner's after.
  QMARunOnMainThread([weak, selector, message = std::move(message), before = std::move(before)] {
    auto interstitial = weak.lock();
    if (!interstitial) return;
    if (before) before(*interstitial);
    auto d = interstitial->delegate();
    if (d && d->respondsToSelector(selector)) message(*d, *interstitial);
  });
}

void QMAInterstitial::slotFinishedLoadingAdContent(QMASlot&) {
  sendToDelegate(QMAInterstitialDelegate::kInterstitialDidReceiveAd,
                 [](QMAInterstitialDelegate& d, QMAInterstitial& i) { d.interstitialDidReceiveAd(i); });
}

void QMAInterstitial::slotDidFailToLoadAdContentWithError(QMASlot&, const QMARequestError& error) {
  sendToDelegate(QMAInterstitialDelegate::kInterstitialDidFailToReceiveAdWithError,
                 [error](QMAInterstitialDelegate& d, QMAInterstitial& i) {
                   d.interstitialDidFailToReceiveAdWithError(i, error);
                 });
}

void QMAInterstitial::slotWillPresentScreen(QMASlot&) {
  sendToDelegate(QMAInterstitialDelegate::kInterstitialWillPresentScreen,
                 [](QMAInterstitialDelegate& d, QMAInterstitial& i) { d.interstitialWillPresentScreen(i); });
}

void QMAInterstitial::slotWillDismissScreen(QMASlot&) {
  sendToDelegate(QMAInterstitialDelegate::kInterstitialWillDismissScreen,
                 [](QMAInterstitialDelegate& d, QMAInterstitial& i) { d.interstitialWillDismissScreen(i); });
}

void QMAInterstitial::slotDidDismissScreen(QMASlot&) {
  sendToDelegate(
      QMAInterstitialDelegate::kInterstitialDidDismissScreen,
      [](QMAInterstitialDelegate& d, QMAInterstitial& i) { d.interstitialDidDismissScreen(i); },
      [](QMAInterstitial& i) {
        // Reporting ends, the slot is invalidated and the controller dropped before
        // interstitialDidDismissScreen. A load made from that callback therefore already reports
        // the used error.
        i.slot_->finishVistraceReporting();
        i.slot_->invalidate();
        i.viewController_.reset();
      });
}

void QMAInterstitial::slotWillLeaveApplication(QMASlot&) {
  sendToDelegate(QMAInterstitialDelegate::kInterstitialWillLeaveApplication,
                 [](QMAInterstitialDelegate& d, QMAInterstitial& i) { d.interstitialWillLeaveApplication(i); });
}
