/*
 * Implements the view tree. A size change through setFrame or setBounds marks layout and shares
 * the change among autoresizing subviews, which recurse through their own setFrame. Hierarchy
 * edits compare the window before and after and tell the moved subtree once. Conversion passes
 * through screen coordinates by walking superviews; hit testing, layout and rendering recurse
 * down; updateDrawingThen counts answers against a timer.
 */
#include "platform/uikit/view.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/graphics_context.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"

namespace uikit {

View::View(Rect frame) : frame_(frame), bounds_{0, 0, frame.size.width, frame.size.height} {}

View::~View() = default;

// Compares with the bounds' size, kept equal to the frame's; a move alone resizes nothing and
// marks no layout.
void View::setFrame(Rect frame) {
  Size oldSize = bounds_.size;
  frame_ = frame;
  bounds_.size = frame.size;
  if (oldSize != frame.size) resizeSubviewsFrom(oldSize);
}

void View::setBounds(Rect bounds) {
  Size oldSize = bounds_.size;
  // Taken before the change: a frame of {0, 0, 100, 50} has centre (50, 25), so bounds sized 60 by
  // 20 give the frame {20, 15, 60, 20}.
  Point c = center();
  bounds_ = bounds;
  // The centre stays put while the size changes.
  frame_ = {c.x - bounds.size.width / 2, c.y - bounds.size.height / 2, bounds.size.width, bounds.size.height};
  if (oldSize != bounds.size) resizeSubviewsFrom(oldSize);
}

void View::setCenter(Point c) {
  frame_.origin = {c.x - frame_.size.width / 2, c.y - frame_.size.height / 2};
}

void View::setAlpha(double alpha) { alpha_ = std::clamp(alpha, 0.0, 1.0); }

double View::contentScaleFactor() const { return contentScaleFactor_.value_or(Screen::mainScreen().scale()); }

void View::setContentScaleFactor(double scale) {
  // NaN, infinities, zero and negatives leave the factor as it was.
  if (std::isfinite(scale) && scale > 0) contentScaleFactor_ = scale;
}

std::optional<Color> View::tintColor() const {
  for (const View* v = this; v != nullptr;) {
    if (v->tintColor_) return v->tintColor_;
    auto up = v->superview_.lock();
    v = up.get();
  }
  return std::nullopt;
}

void View::resizeSubviewsFrom(Size oldSize) {
  // Marked even when subviews are not autoresized.
  needsLayout_ = true;
  if (!autoresizesSubviews_) return;
  for (auto& sub : subviews_) sub->autoresizeFor(oldSize, bounds_.size);
}

namespace {
// Shares a change of the superview's extent among the flexible parts of one axis, in
// proportion to their present extents (equally when all of them are zero).
void distribute(double delta, bool flexLead, bool flexSize, bool flexTrail, double lead, double size,
                double trail, double& newLead, double& newSize) {
  newLead = lead;
  newSize = size;
  // Only flexible parts carry weight, and the trailing margin is whatever the new extent leaves. A
  // growth of 100 with lead 20 and size 60 flexible gives lead 45 and size 135.
  double weights[3] = {flexLead ? lead : 0, flexSize ? size : 0, flexTrail ? trail : 0};
  int flexCount = int(flexLead) + int(flexSize) + int(flexTrail);
  if (flexCount == 0) return;
  double total = weights[0] + weights[1] + weights[2];
  auto share = [&](int i, bool flex) {
    if (!flex) return 0.0;
    // With every flexible weight zero the delta splits evenly, 5 each for two parts sharing 10.
    return total > 0 ? delta * weights[i] / total : delta / flexCount;
  };
  newLead = lead + share(0, flexLead);
  // A shrink never drives the size below zero.
  newSize = std::max(0.0, size + share(1, flexSize));
}
}  // namespace

void View::autoresizeFor(Size oldSuper, Size newSuper) {
  std::uint32_t m = autoresizingMask_;
  if (m == ViewAutoresizingNone) return;
  Rect f = frame_;
  double x, w, y, h;
  // The trailing margin comes from the old superview size.
  distribute(newSuper.width - oldSuper.width, m & ViewAutoresizingFlexibleLeftMargin,
             m & ViewAutoresizingFlexibleWidth, m & ViewAutoresizingFlexibleRightMargin, f.origin.x, f.size.width,
             oldSuper.width - f.origin.x - f.size.width, x, w);
  distribute(newSuper.height - oldSuper.height, m & ViewAutoresizingFlexibleTopMargin,
             m & ViewAutoresizingFlexibleHeight, m & ViewAutoresizingFlexibleBottomMargin, f.origin.y, f.size.height,
             oldSuper.height - f.origin.y - f.size.height, y, h);
  // Through setFrame, a changed size resizes this view's own subviews in turn.
  setFrame({x, y, w, h});
}

void View::addSubview(const std::shared_ptr<View>& view) { insertSubviewAtIndex(view, subviews_.size()); }

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index) {
  if (!view || view.get() == this || isDescendantOfView(view.get())) return;  // no cycles
  auto self = shared_from_this();
  // Taken before the move, so the window notice fires only on a real change.
  const auto oldWindow = view->window();
  if (view->superview().get() == this) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    std::size_t old = std::size_t(it - subviews_.begin());
    subviews_.erase(it);
    // Erasing shifts later entries down. Moving A of [A, B, C] to index 3 erases to [B, C] and
    // inserts at 2: [B, C, A].
    if (index > old) --index;
  } else {
    view->detachFromSuperview();
  }
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + std::ptrdiff_t(index), view);
  view->superview_ = self;
  view->didMoveToSuperview();
  didAddSubview(view);
  if (view->window() != oldWindow) view->tellSubtreeItMovedToWindow();
}

void View::removeFromSuperview() {
  if (!superview_.lock()) return;
  // The parent's list may hold the last strong reference; this keeps the view alive through the
  // removal.
  auto self = shared_from_this();
  const auto oldWindow = window();
  detachFromSuperview();
  if (window() != oldWindow) tellSubtreeItMovedToWindow();
}

void View::detachFromSuperview() {
  auto parent = superview_.lock();
  if (!parent) return;
  auto self = shared_from_this();
  // The parent hears this while the view is still listed; didMoveToSuperview follows with
  // superview() already null.
  parent->willRemoveSubview(self);
  auto& list = parent->subviews_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  superview_.reset();
  didMoveToSuperview();
}

void View::tellSubtreeItMovedToWindow() {
  auto self = shared_from_this();
  didMoveToWindow();
  auto subs = subviews_;  // didMoveToWindow may rearrange the list
  for (auto& sub : subs)
    if (sub->superview().get() == this) sub->tellSubtreeItMovedToWindow();
}

void View::invalidateIntrinsicContentSize() {
  if (auto parent = superview_.lock()) parent->setNeedsLayout();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  // Only own subviews move, through the reorder path of insertSubviewAtIndex.
  if (view && view->superview().get() == this) insertSubviewAtIndex(view, subviews_.size());
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
  if (view && view->superview().get() == this) insertSubviewAtIndex(view, 0);
}

bool View::isDescendantOfView(const View* ancestor) const {
  if (!ancestor) return false;
  for (auto v = shared_from_this(); v; v = v->superview())
    if (v.get() == ancestor) return true;
  return false;
}

std::shared_ptr<Window> View::window() const {
  std::shared_ptr<const View> v = shared_from_this();
  while (auto up = v->superview()) v = up;
  if (auto w = std::dynamic_pointer_cast<Window>(std::const_pointer_cast<View>(v))) return w;
  return v->windowWhileUnplaced();
}

std::shared_ptr<View> View::viewWithTag(std::int64_t tag) {
  // Checked before the subviews; with the default tag 0, asking for 0 usually returns this view.
  if (tag_ == tag) return shared_from_this();
  for (auto& sub : subviews_)
    if (auto found = sub->viewWithTag(tag)) return found;
  return nullptr;
}

Point View::toScreen(Point p) const {
  for (const View* v = this; v != nullptr;) {
    // With bounds origin (0, 10) and frame origin (5, 5), the point (1, 12) becomes (6, 7) in the
    // superview.
    p = {p.x - v->bounds_.origin.x + v->frame_.origin.x, p.y - v->bounds_.origin.y + v->frame_.origin.y};
    auto up = v->superview_.lock();
    v = up.get();
  }
  return p;
}

Point View::fromScreen(Point p) const {
  // Undo the steps of toScreen from the root down.
  std::vector<const View*> chain;
  // Keeps each superview alive so the pointers in chain stay valid.
  std::vector<std::shared_ptr<View>> keep;
  for (const View* v = this; v != nullptr;) {
    chain.push_back(v);
    auto up = v->superview_.lock();
    keep.push_back(up);
    v = up.get();
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const View* v = *it;
    p = {p.x - v->frame_.origin.x + v->bounds_.origin.x, p.y - v->frame_.origin.y + v->bounds_.origin.y};
  }
  return p;
}

Point View::convertPointToView(Point p, const View* view) const {
  Point s = toScreen(p);
  return view ? view->fromScreen(s) : s;
}

Point View::convertPointFromView(Point p, const View* view) const {
  Point s = view ? view->toScreen(p) : p;
  return fromScreen(s);
}

Rect View::convertRectToView(Rect r, const View* view) const {
  // Conversion only translates, so the size carries over; standardizing makes the origin the
  // minimum corner.
  Rect s = r.standardized();
  Point o = convertPointToView(s.origin, view);
  return {o, s.size};
}

Rect View::convertRectFromView(Rect r, const View* view) const {
  Rect s = r.standardized();
  Point o = convertPointFromView(s.origin, view);
  return {o, s.size};
}

std::shared_ptr<View> View::hitTest(Point p) {
  // A point outside this view's bounds never reaches a subview lying outside them.
  if (hidden_ || !userInteractionEnabled_ || alpha_ < 0.01 || !pointInside(p)) return nullptr;
  // From the front: the frontmost subview that claims the point wins.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const auto& sub = *it;
    Point q{p.x - sub->frame_.origin.x + sub->bounds_.origin.x, p.y - sub->frame_.origin.y + sub->bounds_.origin.y};
    if (auto hit = sub->hitTest(q)) return hit;
  }
  return shared_from_this();
}

bool View::isEffectivelyVisible() const {
  for (const View* v = this; v != nullptr;) {
    // The same 0.01 threshold as hitTest.
    if (v->hidden_ || v->alpha_ < 0.01) return false;
    auto up = v->superview_.lock();
    v = up.get();
  }
  return true;
}

void View::layoutIfNeeded() {
  if (needsLayout_) {
    // Cleared first, so a setNeedsLayout from inside layoutSubviews survives for the next pass.
    needsLayout_ = false;
    layoutSubviews();
  }
  auto subs = subviews_;  // layoutSubviews may rearrange the list
  for (auto& sub : subs) sub->layoutIfNeeded();
}

void View::renderInContext(GraphicsContext& ctx) const {
  if (hidden_ || alpha_ <= 0) return;
  // Partial alpha blends the whole subtree once, as one layer.
  bool layered = alpha_ < 1;
  if (layered) ctx.beginTransparencyLayer();
  ctx.saveGState();
  // Maps the bounds' origin to the context origin, where the caller placed the frame's origin.
  ctx.translateCTM(-bounds_.origin.x, -bounds_.origin.y);
  if (clipsToBounds()) ctx.clipToRect(bounds_);
  if (backgroundColor_) ctx.fillRect(bounds_, *backgroundColor_);
  drawRect(ctx, bounds_);
  for (const auto& sub : subviews_) {
    ctx.saveGState();
    ctx.translateCTM(sub->frame_.minX(), sub->frame_.minY());
    sub->renderInContext(ctx);
    ctx.restoreGState();
  }
  ctx.restoreGState();
  if (layered) ctx.endTransparencyLayer(alpha_);
}

void View::updateDrawingThen(std::function<void()> completion) {
  WV_DCHECK_MAIN_THREAD();
  // The views are asked first and counted down as they answer; the one who finishes first
  // (the last answer or the bound's timer) hands the completion to a block of its own.
  struct Update {
    std::function<void()> completion;
    std::size_t waiting = 0;
    dispatch::RunLoop::Id bound = 0;
    void finish() {
      if (!completion) return;
      if (bound) dispatch::RunLoop::main().invalidateTimer(bound);
      dispatch::RunLoop::main().performBlock(std::exchange(completion, nullptr));
    }
  };
  auto update = std::make_shared<Update>();
  // A null completion becomes a no-op, so an empty one in finish means it already ran.
  update->completion = completion ? std::move(completion) : [] {};
  // Answers after the timer finished still count down, but finish then finds nothing to run.
  auto answered = [update] {
    if (update->waiting > 0 && --update->waiting == 0) update->finish();
  };
  // One more than the views, taken back once all were asked: an answer inside the asking
  // finishes nothing early.
  update->waiting = 1;
  update->bound = dispatch::RunLoop::main().addTimer(kDrawingUpdateBound, 0, false, [update] { update->finish(); },
                                                     dispatch::TimerModes::Common);
  std::function<void(View&)> ask = [&](View& view) {
    // Trace for this view and two subviews answering at once: waiting goes 1, 2, 1, 2, 1, 2, 1,
    // and the last answered() reaches 0; without the extra one the first answer would finish
    // early.
    ++update->waiting;
    // Each view answers once, whatever it does with `done`.
    auto once = std::make_shared<bool>(false);
    // A view that calls done twice is counted once.
    view.updateOwnDrawingThen([once, answered] {
      if (!std::exchange(*once, true)) answered();
    });
    // The subviews as they are now, held while they are asked.
    for (auto subviews = view.subviews_; const auto& sub : subviews) ask(*sub);
  };
  ask(*this);
  // Takes back the extra one; if every view has answered, the completion is queued now.
  answered();
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!recognizer) return;
  // Another view holding the recognizer loses it first.
  if (auto old = recognizer->view(); old && old.get() != this) old->removeGestureRecognizer(recognizer);
  if (std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer) == gestureRecognizers_.end())
    gestureRecognizers_.push_back(recognizer);
  recognizer->setView(weak_from_this());
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  auto it = std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer);
  // Unknown recognizers leave the view link untouched.
  if (it == gestureRecognizers_.end()) return;
  gestureRecognizers_.erase(it);
  recognizer->setView({});
}

}  // namespace uikit
