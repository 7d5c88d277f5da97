/*
 * Places the controller of an MRAID ad being resized inside the crop view of a transparent
 * overlay, at a frame taken from its resize properties relative to a reference view. Properties
 * are checked against the application frame as the reference view sees it, when they are set and
 * again before presenting; failures are passed to the MRAID event handler of the presented
 * controller's slot. Composing the views puts the content at contentFrame. Each orientation update
 * places it again, checks it once more after a delay if it moved, and ends the takeover if it no
 * longer fits.
 */
#include "ads/present/mraid_resize_overlay_presenter.h"

#include "ads/services/geometry.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/uikit/screen.h"

// A null reference view yields no presenter; the overlay views are built before the reference view
// is stored.
std::shared_ptr<QMAMRAIDResizeOverlayPresenter> QMAMRAIDResizeOverlayPresenter::initWithReferenceView(
    const std::shared_ptr<uikit::View>& referenceView) {
  WV_DCHECK_MAIN_THREAD();
  if (!referenceView) return nullptr;
  std::shared_ptr<QMAMRAIDResizeOverlayPresenter> presenter(new QMAMRAIDResizeOverlayPresenter());
  presenter->makeViews();
  presenter->referenceView_ = referenceView;
  return presenter;
}

// When nothing is presented, a null slot goes to the handler lookup; the error is delivered only
// if that lookup gives a handler.
void QMAMRAIDResizeOverlayPresenter::reportError(const std::string& message, const std::string& action) const {
  auto presented = presentedViewController();
  if (auto handler = QMAMRAIDEventHandlerOf(presented ? presented->slot() : nullptr))
    handler->handleErrorAction(message, action);
}

bool QMAMRAIDResizeOverlayPresenter::resizePropertiesAreValidRelativeToView(
    const QMAMRAIDResizeProperties& properties, const std::shared_ptr<uikit::View>& view) const {
  WV_DCHECK_MAIN_THREAD();
  if (!view) return false;
  // Converting from the window (nullptr) into the view's coordinates lets properties given
  // relative to the view be checked against the screen's application frame.
  const uikit::Rect screenBounds =
      view->convertRectFromView(QMAApplicationFrame(uikit::Screen::mainScreen()), nullptr);
  return properties.areValidInBounds(screenBounds);
}

bool QMAMRAIDResizeOverlayPresenter::setResizeProperties(const std::shared_ptr<QMAMRAIDResizeProperties>& properties) {
  WV_DCHECK_MAIN_THREAD();
  // Properties that are null or invalid leave the ones stored before in place, and the call
  // returns false.
  if (!properties || !resizePropertiesAreValidRelativeToView(*properties, referenceView_)) {
    reportError("Received invalid resize properties " + (properties ? properties->description() : std::string("(null)")),
                "setResizeProperties");
    return false;
  }
  resizeProperties_ = properties;
  return true;
}

// The requested frame goes from reference-view coordinates to the window and then to the crop
// view. When offscreen is not allowed and the frame does not fit the crop bounds, it is moved into
// them; with no properties the result is an empty rect.
uikit::Rect QMAMRAIDResizeOverlayPresenter::contentFrame() const {
  WV_DCHECK_MAIN_THREAD();
  if (!resizeProperties_) return {};
  const auto& crop = cropView();
  const uikit::Rect bounds = crop->bounds();
  uikit::Rect frame = crop->convertRectFromView(
      referenceView_->convertRectToView(resizeProperties_->requestedContentFrame(), nullptr), nullptr);
  if (!resizeProperties_->allowOffscreen() &&
      !QMAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
          frame, bounds, false, resizeProperties_->customClosePosition()))
    frame = QMAMRAIDResizeProperties::adjustedContentFrameInBounds(frame, bounds);
  return frame;
}

void QMAMRAIDResizeOverlayPresenter::repositionContentIfNeeded() {
  WV_DCHECK_MAIN_THREAD();
  auto presented = presentedViewController();
  if (!presented || !resizeProperties_) return;
  auto view = presented->view();
  const uikit::Rect frame = contentFrame();
  // The frame is set only when it differs, and the delayed recheck repeats until the frame equals
  // contentFrame, so this loop stops once the layout settles.
  if (view->frame() != frame) {
    view->setFrame(frame);
    // Checked again once the frame has settled in place.
    std::weak_ptr<QMAMRAIDResizeOverlayPresenter> weak =
        std::static_pointer_cast<QMAMRAIDResizeOverlayPresenter>(shared_from_this());
    dispatch::after(kRepositionCheckDelay, dispatch::Queue::main(), [weak] {
      if (auto self = weak.lock()) self->repositionContentIfNeeded();
    });
    return;
  }
  // This check uses the ad's own allowOffscreen, whereas contentFrame always checks with false.
  if (QMAMRAIDResizeProperties::isContentFrameValidForBoundsAllowOffscreenCloseButtonPosition(
          frame, cropView()->bounds(), resizeProperties_->allowOffscreen(), resizeProperties_->customClosePosition()))
    return;
  // Held weakly so that a controller already gone when the queued operation runs is skipped; the
  // error and the ending of the takeover happen after this call returns.
  std::weak_ptr<QMAViewController> weakPresented = presented;
  dispatch::OperationQueue::mainQueue()->addOperationWithBlock([weakPresented] {
    auto vc = weakPresented.lock();
    if (!vc) return;
    if (auto handler = QMAMRAIDEventHandlerOf(vc->slot()))
      handler->handleErrorAction("Resize properties became invalid after device rotation.", "resize");
    // The whole takeover ends, with whatever the resized ad opened over itself.
    vc->endTakeover();
  });
}

// The check is repeated here because the screen bounds come from the current application frame,
// which may differ from what it was when the properties were set.
bool QMAMRAIDResizeOverlayPresenter::isReadyToPresent() {
  WV_DCHECK_MAIN_THREAD();
  if (!resizeProperties_) return false;
  if (!resizePropertiesAreValidRelativeToView(*resizeProperties_, referenceView_)) {
    reportError("Tried to resize with invalid resize properties " + resizeProperties_->description(), "resize");
    return false;
  }
  return QMATransparentOverlayPresenter::isReadyToPresent();
}

void QMAMRAIDResizeOverlayPresenter::composeTransparentInterstitialViewsForPresentation() {
  WV_DCHECK_MAIN_THREAD();
  QMATransparentOverlayPresenter::composeTransparentInterstitialViewsForPresentation();
  auto presented = presentedViewController();
  if (!presented) return;
  auto view = presented->view();
  // Autoresizing is turned off so that the overlay's own resizing cannot move the content away
  // from the frame computed for it.
  view->setAutoresizingMask(uikit::ViewAutoresizingNone);
  view->setFrame(contentFrame());
}

// The base update runs first, so repositioning uses the crop bounds as they are after the new
// orientation.
void QMAMRAIDResizeOverlayPresenter::updateTransparentInterstitialOrientation() {
  WV_DCHECK_MAIN_THREAD();
  QMATransparentOverlayPresenter::updateTransparentInterstitialOrientation();
  repositionContentIfNeeded();
}
