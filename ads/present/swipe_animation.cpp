/*
 * Computes and runs the vertical swipe transition that brings a page over a banner, and drives its
 * presentation from a pan gesture. The controller acts as transitioning delegate: it flags the
 * animator as presenting or dismissing, hands it out, and offers itself as the presentation's
 * interaction controller. animateTransition stacks the views, picks frames from `direction` and
 * that flag, then animates a snapshot of the draggable view and the page between them.
 * Presentation stores the page's start frame, the snapshot's end frame and whether the snapshot
 * was kept; dismissal reads those fields back, so they hold real values only after a presentation
 * has built its frames.
 */
#include "ads/present/swipe_animation.h"

#include <cmath>

#include "ads/services/device.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/uikit/animation.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/graphics_context.h"
#include "platform/uikit/screen.h"

namespace {

// Gates both factories: on older systems no animator or controller is created.
bool systemHasCustomTransitions() { return QMADevice::sharedInstance()->isOSAtLeastMajorMinorPatch(7, 0, 0); }

std::shared_ptr<uikit::View> viewOf(const std::shared_ptr<uikit::ViewController>& vc) {
  // A null controller gives a null view, so callers only need to test the view.
  return vc ? vc->view() : nullptr;
}

}  // namespace

// ---- QMAViewControllerFullScreenSwipeAnimation

std::shared_ptr<QMAViewControllerFullScreenSwipeAnimation> QMAViewControllerFullScreenSwipeAnimation::init() {
  if (!systemHasCustomTransitions()) return nullptr;
  // Built with `new` because the constructor is private, which make_shared cannot reach; shared
  // ownership is needed for shared_from_this.
  return std::shared_ptr<QMAViewControllerFullScreenSwipeAnimation>(new QMAViewControllerFullScreenSwipeAnimation());
}

namespace {
// `view` drawn into `snapshot` as it draws now.
void drawInto(const uikit::View& view, uikit::ImageView& snapshot) {
  const uikit::Rect b = view.bounds();
  // Sizes are floored to whole pixels, e.g. bounds of 320.7 x 568.4 give a 320 x 568 context; a
  // view under 1 or over 16384 on either side is not drawn and the snapshot keeps whatever image
  // it had.
  const double w = std::floor(b.size.width), h = std::floor(b.size.height);
  if (!(w >= 1 && h >= 1 && w <= 16384 && h <= 16384)) return;
  uikit::GraphicsContext context(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  view.renderInContext(context);
  snapshot.setImage(context.makeImage(1));
}
}  // namespace

std::shared_ptr<uikit::View> QMAViewControllerFullScreenSwipeAnimation::snapshotViewAfterScreenUpdates(
    const std::shared_ptr<uikit::View>& view) {
  WV_DCHECK_MAIN_THREAD();
  if (!view) return nullptr;
  // Placed at the origin with the view's size; callers set its real frame before showing it.
  auto snapshot = std::make_shared<uikit::ImageView>(uikit::Rect{{0, 0}, view->bounds().size});
  // The animation starts at once with the pictures the views have; the banner's page is
  // drawn afresh into the snapshot once its engine has brought the picture up to date.
  drawInto(*view, *snapshot);
  // Weak references keep the pending redraw from holding the view or snapshot alive; if either is
  // gone by then, the redraw is skipped.
  std::weak_ptr<uikit::View> weakView = view;
  std::weak_ptr<uikit::ImageView> weakSnapshot = snapshot;
  view->updateDrawingThen([weakView, weakSnapshot] {
    auto v = weakView.lock();
    auto s = weakSnapshot.lock();
    if (v && s) drawInto(*v, *s);
  });
  return snapshot;
}

double QMAViewControllerFullScreenSwipeAnimation::transitionDuration(
    const std::shared_ptr<uikit::ViewControllerContextTransitioning>&) {
  // The context is ignored; every run lasts the stored seconds, 0 until set.
  return transitionDuration_;
}

QMAAnimationContext QMAViewControllerFullScreenSwipeAnimation::presentationContext(
    const uikit::ViewControllerContextTransitioning& context, bool topToBottom) {
  const auto& container = context.containerView();
  // Without a container every frame is built from an empty rect, so Hc is 0.
  const uikit::Rect C = container ? container->bounds() : uikit::Rect{};
  const double Hc = C.size.height;
  QMAAnimationContext result;
  result.animatedViewController = context.toViewController();
  // Without a kept snapshot the page's leading edge sits on startY: top to bottom with startY 300
  // and Hc 800 starts the page at y -500, so its bottom edge is at 300.
  double pageY = topToBottom ? startY - Hc : startY;
  // Reset on each presentation so a dismissal never replays a banner snapshot from an earlier run.
  draggableViewShownOnPresentation = false;
  if (draggableView) {
    // The banner's frame in container coordinates, the space every frame here uses.
    const uikit::Rect Dc = draggableView->convertRectToView(draggableView->bounds(), container.get());
    result.draggableViewSnapshot = snapshotViewAfterScreenUpdates(draggableView);
    result.draggableViewStartFrame = Dc;
    // The banner leaves by the edge the page comes away from.
    result.draggableViewEndFrame = topToBottom ? uikit::Rect{{Dc.origin.x, Hc}, Dc.size}
                                               : uikit::Rect{{Dc.origin.x, -Dc.size.height}, Dc.size};
    // Kept so the dismissal can start the snapshot from where this presentation leaves it.
    draggableViewEndFrameAfterAnimation = result.draggableViewEndFrame;
    // Both frames take Dc.size, so the snapshot is dropped only when converting to the container
    // changed the banner's size; the page then falls back to startY.
    if (!removeDraggableViewAnimationIfInvalidForAnimationContext(result)) {
      draggableViewShownOnPresentation = true;
      // The page's leading edge lies on the banner's edge.
      pageY = topToBottom ? Dc.origin.y - Hc : Dc.origin.y + Dc.size.height;
    }
  }
  result.animatedViewStartFrame = {{C.origin.x, pageY}, C.size};
  result.animatedViewEndFrame = C;
  // Saved as the place the dismissal sends the page back to.
  animatedViewFrameBeforeAnimation = result.animatedViewStartFrame;
  return result;
}

QMAAnimationContext
QMAViewControllerFullScreenSwipeAnimation::animationContextForTopToBottomAnimationPresentationWithTransitionContext(
    const uikit::ViewControllerContextTransitioning& context) {
  return presentationContext(context, true);
}

QMAAnimationContext
QMAViewControllerFullScreenSwipeAnimation::animationContextForBottomToTopAnimationPresentationWithTransitionContext(
    const uikit::ViewControllerContextTransitioning& context) {
  return presentationContext(context, false);
}

QMAAnimationContext
QMAViewControllerFullScreenSwipeAnimation::animationContextForTopToBottomAnimationDismissalWithTransitionContext(
    const uikit::ViewControllerContextTransitioning& context) {
  // Both dismissal directions share one path because it replays the saved presentation frames in
  // reverse.
  return animationContextForRestoringAnimationToSavedState(context);
}

QMAAnimationContext
QMAViewControllerFullScreenSwipeAnimation::animationContextForBottomToTopAnimationDismissalWithTransitionContext(
    const uikit::ViewControllerContextTransitioning& context) {
  return animationContextForRestoringAnimationToSavedState(context);
}

QMAAnimationContext QMAViewControllerFullScreenSwipeAnimation::animationContextForRestoringAnimationToSavedState(
    const uikit::ViewControllerContextTransitioning& context) {
  const auto& container = context.containerView();
  QMAAnimationContext result;
  // During dismissal the outgoing controller is the presented page.
  result.animatedViewController = context.fromViewController();
  // Only a snapshot that survived the presentation's size check is brought back.
  if (draggableView && draggableViewShownOnPresentation) {
    result.draggableViewSnapshot = snapshotViewAfterScreenUpdates(draggableView);
    result.draggableViewStartFrame = draggableViewEndFrameAfterAnimation;
    // Back to where the banner is now.
    result.draggableViewEndFrame = draggableView->convertRectToView(draggableView->bounds(), container.get());
  }
  // With no snapshot both frames are empty, so a banner with a nonzero size clears them again;
  // that changes nothing but also clears the saved end frame.
  removeDraggableViewAnimationIfInvalidForAnimationContext(result);
  auto page = viewOf(result.animatedViewController);
  // The page starts from wherever it sits now and returns to its saved pre-presentation frame.
  result.animatedViewStartFrame = page ? page->frame() : uikit::Rect{};
  result.animatedViewEndFrame = animatedViewFrameBeforeAnimation;
  return result;
}

bool QMAViewControllerFullScreenSwipeAnimation::removeDraggableViewAnimationIfInvalidForAnimationContext(
    QMAAnimationContext& context) {
  const uikit::Size size = draggableView ? draggableView->bounds().size : uikit::Size{};
  // Returns false, keeping the snapshot, only when both frames match the banner's bounds size;
  // with no banner both sizes are zero.
  if (context.draggableViewStartFrame.size == size && context.draggableViewEndFrame.size == size) return false;
  context.draggableViewSnapshot = nullptr;
  context.draggableViewStartFrame = {};
  context.draggableViewEndFrame = {};
  draggableViewEndFrameAfterAnimation = {};
  return true;
}

void QMAViewControllerFullScreenSwipeAnimation::animateTransition(
    const std::shared_ptr<uikit::ViewControllerContextTransitioning>& context) {
  WV_DCHECK_MAIN_THREAD();
  if (!context) return;
  auto source = context->fromViewController();
  auto destination = context->toViewController();
  auto container = context->containerView();
  if (!container) {
    // No container means nothing can be shown, so the transition is reported as not completed.
    context->completeTransition(false);
    return;
  }
  // The page on top, whichever way it goes.
  auto below = presenting_ ? viewOf(source) : viewOf(destination);
  auto above = presenting_ ? viewOf(destination) : viewOf(source);
  if (below) container->addSubview(below);
  if (above) container->addSubview(above);
  QMAAnimationContext frames;
  // 1 means top to bottom; every other value takes the bottom-to-top builders.
  if (direction == 1) {
    frames = presenting_ ? animationContextForTopToBottomAnimationPresentationWithTransitionContext(*context)
                         : animationContextForTopToBottomAnimationDismissalWithTransitionContext(*context);
  } else {
    frames = presenting_ ? animationContextForBottomToTopAnimationPresentationWithTransitionContext(*context)
                         : animationContextForBottomToTopAnimationDismissalWithTransitionContext(*context);
  }
  auto snapshot = frames.draggableViewSnapshot;
  if (snapshot) {
    snapshot->setFrame(frames.draggableViewStartFrame);
    // Added last so the banner snapshot moves in front of both pages.
    container->addSubview(snapshot);
  }
  auto page = viewOf(frames.animatedViewController);
  // Set before the animation block so the animation runs from the start frame to the end frame.
  if (page) page->setFrame(frames.animatedViewStartFrame);
  uikit::animateWithDuration(
      transitionDuration(context),
      [snapshot, page, frames] {
        if (snapshot) snapshot->setFrame(frames.draggableViewEndFrame);
        if (page) page->setFrame(frames.animatedViewEndFrame);
      },
      [context](bool) { context->completeTransition(!context->transitionWasCancelled()); });
}

// ---- QMAPercentDrivenUserInteractionAnimationController

std::shared_ptr<QMAPercentDrivenUserInteractionAnimationController>
QMAPercentDrivenUserInteractionAnimationController::initWithAnimation(
    std::shared_ptr<QMAViewControllerFullScreenSwipeAnimation> animation) {
  if (!systemHasCustomTransitions()) return nullptr;
  std::shared_ptr<QMAPercentDrivenUserInteractionAnimationController> controller(
      new QMAPercentDrivenUserInteractionAnimationController());
  controller->animation_ = std::move(animation);
  return controller;
}

bool QMAPercentDrivenUserInteractionAnimationController::isAnimatingTopToBottom() const {
  if (!animation_) return false;
  // Dismissal runs the movement backwards, so while dismissing direction 2 counts as top to
  // bottom; any other value then counts as bottom to top.
  return animation_->isPresenting() ? animation_->direction == 1 : animation_->direction == 2;
}

double QMAPercentDrivenUserInteractionAnimationController::progressForLocationY(double y, double height) const {
  const double startY = animation_ ? animation_->startY : 0;
  const bool topToBottom = animation_ && animation_->direction == 1;
  // Progress is the finger's travel past startY over the room left in the swipe's direction: top
  // to bottom with startY 200, height 1000 and y 600 gives 400 / 800 = 0.5; bottom to top with
  // startY 800 and y 400 gives 400 / 800 = 0.5.
  const double travelled = topToBottom ? y - startY : startY - y;
  const double room = topToBottom ? height - startY : startY;
  // No room to go in the swipe's direction: nothing of the way is done.
  if (room == 0) return 0;
  const double progress = travelled / room;
  // Not clamped, so a finger moving back past startY gives a negative value; a non-finite result
  // becomes 0.
  return std::isfinite(progress) ? progress : 0;
}

void QMAPercentDrivenUserInteractionAnimationController::handlePanGesture(uikit::PanGestureRecognizer& recognizer) {
  WV_DCHECK_MAIN_THREAD();
  // Holds a strong reference so a delegate that drops the controller inside finish or cancel
  // cannot destroy it mid-call.
  auto keep = shared_from_this();
  switch (recognizer.state()) {
    case uikit::GestureRecognizerState::Began:
      break;  // the slot has just asked for the presentation
    case uikit::GestureRecognizerState::Changed: {
      const double y = recognizer.locationInView(nullptr).y;
      // The main screen's height is the full travel, matching the window coordinates of the
      // location.
      updateInteractiveTransition(progressForLocationY(y, uikit::Screen::mainScreen().bounds().size.height));
      break;
    }
    case uikit::GestureRecognizerState::Ended: {
      const double vy = recognizer.velocityInView(nullptr).y;
      // Only a velocity pointing the way the page travels finishes; zero velocity cancels.
      const bool finishes = isAnimatingTopToBottom() ? vy > 0 : vy < 0;
      if (finishes) finish();
      else cancel();
      break;
    }
    default:
      // Cancelled, failed and any other state roll the transition back.
      cancel();
      break;
  }
}

void QMAPercentDrivenUserInteractionAnimationController::finish() {
  finishInteractiveTransition();
  // The delegate is held weakly; if it is gone the outcome goes unreported.
  if (auto d = delegate()) d->animationControllerDidFinishAnimationTransition(*this);
}

void QMAPercentDrivenUserInteractionAnimationController::cancel() {
  cancelInteractiveTransition();
  if (auto d = delegate()) d->animationControllerDidCancelAnimationTransition(*this);
}

std::shared_ptr<uikit::ViewControllerAnimatedTransitioning>
QMAPercentDrivenUserInteractionAnimationController::animationControllerForPresentedController(
    const std::shared_ptr<uikit::ViewController>&, const std::shared_ptr<uikit::ViewController>&,
    const std::shared_ptr<uikit::ViewController>&) {
  if (!animation_) return nullptr;
  // Flagged before returning so animateTransition builds presentation frames.
  animation_->willAnimatePresentation();
  return animation_;
}

std::shared_ptr<uikit::ViewControllerAnimatedTransitioning>
QMAPercentDrivenUserInteractionAnimationController::animationControllerForDismissedController(
    const std::shared_ptr<uikit::ViewController>&) {
  if (!animation_) return nullptr;
  // Flagged so animateTransition replays the saved frames instead of building new ones.
  animation_->willAnimateDismissal();
  return animation_;
}

std::shared_ptr<uikit::ViewControllerInteractiveTransitioning>
QMAPercentDrivenUserInteractionAnimationController::interactionControllerForPresentation(
    const std::shared_ptr<uikit::ViewControllerAnimatedTransitioning>&) {
  // Offered for every presentation, so its progress comes only from handlePanGesture's updates.
  return shared_from_this();
}
