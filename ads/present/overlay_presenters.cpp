/*
 * Presents a full-screen ad controller by laying its view directly into a window instead of
 * through a system presentation. A square pivot view, as wide as the longer screen side, goes into
 * the window. A crop view the size of the oriented application frame sits centred inside the pivot
 * and holds the presented view, stretched to fill it. presentFromViewControllerCompletion composes
 * these views, starts listening for status bar orientation changes and slides the pivot in; each
 * later change re-centres pivot and crop in an animation, then tells the controller its
 * orientation. dismissWithCompletionHandler stops listening, fades the presented view out and
 * removes the views.
 */
#include "ads/present/overlay_presenters.h"

#include <algorithm>
#include <numbers>

#include "ads/services/device.h"
#include "ads/services/geometry.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/system/screen_facts.h"
#include "platform/uikit/animation.h"
#include "platform/uikit/application.h"
#include "platform/uikit/color.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"

namespace {

// The system's current screen orientation as a plain number, the form that rotationForOrientation
// and the slide-in offsets take.
long statusBarOrientation() { return static_cast<long>(system_facts::screen().orientation); }

// The device's facts, read once on the main thread (the early activities normally have).
const std::shared_ptr<QMADevice>& device() {
  const auto& d = QMADevice::sharedInstance();
  d->cacheStaticParameters();
  return d;
}

// Decides whether orientation is handled here: only systems below 8.0 get pivot rotations and
// orientation-dependent slide-ins.
bool isBeforeSystem8() { return !device()->isOSAtLeastMajorMinorPatch(8, 0, 0); }

}  // namespace

// ---- QMAUnclickableView

std::shared_ptr<uikit::View> QMAUnclickableView::hitTest(uikit::Point p) {
  // Subviews still take their touches. Only a hit on this view itself comes back null, so the
  // touch goes to whatever lies beneath.
  auto hit = uikit::View::hitTest(p);
  return hit.get() == this ? nullptr : hit;
}

// ---- QMATransparentOverlayPresenter

std::shared_ptr<QMATransparentOverlayPresenter> QMATransparentOverlayPresenter::init() {
  WV_DCHECK_MAIN_THREAD();
  // Made with new because the constructor is protected and make_shared can't reach it. The views
  // are made right after construction.
  std::shared_ptr<QMATransparentOverlayPresenter> presenter(new QMATransparentOverlayPresenter());
  presenter->makeViews();
  return presenter;
}

void QMATransparentOverlayPresenter::makeViews() {
  const auto portrait = device()->standardizedPortraitScreenBounds();
  // A square as wide as the longer screen side covers the screen in either orientation: for a 320
  // by 568 portrait screen the pivot is 568 by 568.
  const double side = std::max(portrait.width(), portrait.height());
  pivotView_ = std::make_shared<QMAUnclickableView>(uikit::Rect{0, 0, side, side});
  // The crop view starts empty; composeTransparentInterstitialViewsForPresentation gives it its
  // frame.
  cropView_ = std::make_shared<QMAUnclickableView>(uikit::Rect{});
}

QMATransparentOverlayPresenter::~QMATransparentOverlayPresenter() { removeObservers(); }

void QMATransparentOverlayPresenter::removeObservers() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Removing the token also ends the block's weak hold on this presenter. The optional is then
  // cleared, so a second call does nothing.
  if (orientationChangeListener_) center.removeObserver(*orientationChangeListener_);
  orientationChangeListener_.reset();
}

uikit::Rect QMATransparentOverlayPresenter::frameWithSizeCenteredInFrame(uikit::Size size, uikit::Rect frame) {
  // Centres a size inside a frame and keeps the size. For 100 by 50 in {0, 0, 320, 480}, dx is 110
  // and dy is 215, giving {110, 215, 100, 50}; a size larger than the frame gives negative
  // offsets.
  const double dx = (frame.size.width - size.width) / 2;
  const double dy = (frame.size.height - size.height) / 2;
  return {frame.origin.x + dx, frame.origin.y + dy, frame.size.width - 2 * dx, frame.size.height - 2 * dy};
}

double QMATransparentOverlayPresenter::rotationForOrientation(long orientation) {
  // From 8.0 on the pivot stays at 0. Before that, 2 gives pi, 3 gives pi/2, 4 gives -pi/2, and
  // any other value gives 0.
  if (!isBeforeSystem8()) return 0;
  switch (orientation) {
    case 2: return std::numbers::pi;
    case 3: return std::numbers::pi / 2;
    case 4: return -std::numbers::pi / 2;
    default: return 0;
  }
}

uikit::Rect QMATransparentOverlayPresenter::pivotedApplicationFrameForOrientation(long) {
  // Takes the device's oriented application frame whatever orientation is passed, and centres its
  // size in the pivot's bounds.
  const auto frame = device()->standardizedOrientedApplicationFrame();
  return frameWithSizeCenteredInFrame(frame.size, pivotView_->bounds());
}

std::shared_ptr<uikit::ViewController> QMATransparentOverlayPresenter::presentationViewController() {
  WV_DCHECK_MAIN_THREAD();
  auto presented = presentedViewController();
  std::shared_ptr<uikit::Window> window;
  // The presented view's window is used only if that view is already loaded, so this lookup never
  // forces a view to load; otherwise the key window is used.
  if (presented && presented->isViewLoaded()) window = presented->view()->window();
  if (!window) window = uikit::Window::keyWindow();
  auto top = window ? window->rootViewController() : nullptr;
  while (top && top->presentedViewController()) top = top->presentedViewController();
  return top;
}

void QMATransparentOverlayPresenter::presentFromViewControllerCompletion(
    const std::shared_ptr<uikit::ViewController>& from, Completion completion) {
  WV_DCHECK_MAIN_THREAD();
  std::shared_ptr<uikit::Window> window;
  if (from && from->isViewLoaded()) window = from->view()->window();
  if (!window) window = uikit::Window::keyWindow();
  // The pivot goes straight into the window, with no presentation, on top of the window's existing
  // subviews.
  if (window) window->addSubview(pivotView_);
  composeTransparentInterstitialViewsForPresentation();
  // Laid into the window without a presentation: the controller hears of its appearance here.
  if (auto presented = presentedViewController(); presented && window && !window->isHidden())
    presented->setAppeared(true, true);
  animateTransparentInterstitialPresentationWithCompletionHandler(std::move(completion));
}

void QMATransparentOverlayPresenter::composeTransparentInterstitialViewsForPresentation() {
  WV_DCHECK_MAIN_THREAD();
  auto presented = presentedViewController();
  if (!presented) return;
  auto presentedView = presented->view();
  presentedView->setBackgroundColor(uikit::Color::clearColor());
  const auto applicationFrame = QMAApplicationFrame(uikit::Screen::mainScreen());
  // Centres the square pivot on the application frame, so turning it about its centre keeps the
  // crop view over that frame.
  pivotView_->setFrame(frameWithSizeCenteredInFrame(pivotView_->bounds().size, applicationFrame));
  pivotView_->setBackgroundColor(uikit::Color::clearColor());
  const long orientation = statusBarOrientation();
  cropView_->setFrame(pivotedApplicationFrameForOrientation(orientation));
  // The presented view fills the crop view and follows its size when the crop changes.
  presentedView->setFrame(cropView_->bounds());
  presentedView->setAutoresizingMask(uikit::ViewAutoresizingFlexibleWidth | uikit::ViewAutoresizingFlexibleHeight);
  pivotView_->addSubview(cropView_);
  cropView_->addSubview(presentedView);
  pivotRotation_ = rotationForOrientation(orientation);
  // Tells the controller which orientation it was laid out for, as
  // updateTransparentInterstitialOrientation does after each change.
  presented->viewChangedToOrientation(orientation);

  std::weak_ptr<QMATransparentOverlayPresenter> weak = shared_from_this();
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Any earlier listener is dropped first, so composing twice still leaves one. The block holds
  // the presenter weakly, so listening never keeps it alive.
  removeObservers();
  orientationChangeListener_ = center.addObserverForName(
      uikit::kUIApplicationDidChangeStatusBarOrientationNotification, nullptr, dispatch::OperationQueue::mainQueue(),
      [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->updateTransparentInterstitialOrientation();
      });
}

void QMATransparentOverlayPresenter::animateTransparentInterstitialPresentationWithCompletionHandler(
    Completion completion) {
  WV_DCHECK_MAIN_THREAD();
  const auto frame = QMAApplicationFrame(uikit::Screen::mainScreen());
  const double w = frame.width(), h = frame.height();
  // The pivot starts one application-frame height below its place and slides back. For a 320 by
  // 480 frame it moves down 480, then animates up 480; before 8.0 the starting side follows the
  // orientation.
  uikit::Point offset{0, h};
  if (isBeforeSystem8()) {
    switch (statusBarOrientation()) {
      case 2: offset = {0, -h}; break;
      case 3: offset = {-w, 0}; break;
      case 4: offset = {w, 0}; break;
      default: break;
    }
  }
  // Stored so that slideInOffset reports where the last slide began.
  slideInOffset_ = offset;
  pivotView_->setFrame(pivotView_->frame().offsetBy(offset.x, offset.y));
  auto pivot = pivotView_;
  uikit::animateWithDuration(
      kSlideInDuration, [pivot, offset] { pivot->setFrame(pivot->frame().offsetBy(-offset.x, -offset.y)); },
      [completion = std::move(completion)](bool) {
        if (completion) completion();
      });
}

void QMATransparentOverlayPresenter::updateTransparentInterstitialOrientation() {
  WV_DCHECK_MAIN_THREAD();
  const auto applicationFrame = QMAApplicationFrame(uikit::Screen::mainScreen());
  const long orientation = statusBarOrientation();
  const double rotation = rotationForOrientation(orientation);
  const auto crop = pivotedApplicationFrameForOrientation(orientation);
  auto pivot = pivotView_;
  auto cropView = cropView_;
  uikit::animateWithDuration(
      uikit::kStatusBarOrientationAnimationDuration,
      [this, pivot, cropView, crop, applicationFrame, rotation] {
        cropView->setFrame(crop);
        pivot->setFrame(frameWithSizeCenteredInFrame(pivot->frame().size, applicationFrame));
        pivotRotation_ = rotation;
      },
      [weak = presented_, orientation](bool) {
        // The controller hears the new orientation only once the animation is done, and only if it
        // still exists.
        if (auto vc = weak.lock()) vc->viewChangedToOrientation(orientation);
      });
}

void QMATransparentOverlayPresenter::dismissWithCompletionHandler(Completion completion) {
  WV_DCHECK_MAIN_THREAD();
  // Listening stops before the fade, so no orientation animation can move views that are about to
  // be removed.
  removeObservers();
  auto presented = presentedViewController();
  auto presentedView = presented && presented->isViewLoaded() ? presented->view() : nullptr;
  auto pivot = pivotView_;
  uikit::animateWithDuration(
      kFadeOutDuration,
      [presentedView] {
        if (presentedView) presentedView->setAlpha(0);
      },
      [pivot, presentedView, weak = presented_, completion = std::move(completion)](bool) {
        // Views are removed only after the fade completes. The controller is told it has
        // disappeared first, and the caller's completion runs last.
        if (auto vc = weak.lock()) vc->setAppeared(false, true);
        pivot->removeFromSuperview();
        if (presentedView) presentedView->removeFromSuperview();
        if (completion) completion();
      });
}
