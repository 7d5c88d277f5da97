/*
 * Converts rectangles to and from the dictionaries that carry them, with short keys from the
 * standardised rectangle or long keys as given, re-expresses screen rectangles for the interface
 * orientation before OS 8, and measures a view on screen. The visible part of a view comes from
 * intersecting its rectangle with the window and each clipping ancestor in window coordinates. The
 * on-screen position converts the frame through the superview and the window and checks it against
 * the application frame, which is the screen bounds minus the status bar. Snapshots draw into a
 * context sized in whole device pixels, either at once or after the view tree's drawing is up to
 * date.
 */
#include "ads/services/geometry.h"

#include "ads/services/application.h"
#include "ads/services/device.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/system/screen_facts.h"
#include "platform/uikit/application.h"
#include "platform/uikit/graphics_context.h"
#include "platform/uikit/window.h"

#include <cmath>

using foundation::Dictionary;
using foundation::Value;

Dictionary QMADictionaryWithRect(const QMARect& rect) {
  // Standardising turns a negative width or height into a positive one by moving the origin, so
  // the short-form keys always describe the same area with non-negative sizes.
  QMARect r = rect.standardized();
  return {{"x", Value(r.origin.x)}, {"y", Value(r.origin.y)}, {"w", Value(r.size.width)}, {"h", Value(r.size.height)}};
}

Dictionary QMADictionaryFromCGRect(const QMARect& r) {
  return {{"x", Value(r.origin.x)},
          {"y", Value(r.origin.y)},
          {"width", Value(r.size.width)},
          {"height", Value(r.size.height)}};
}

QMARect QMACGRectFromDictionary(const Dictionary& dict, foundation::Error* error) {
  const Value* x = qma_objectForKeyIfIsKindOfClass(dict, "x", QMAValueClass::Number);
  const Value* y = qma_objectForKeyIfIsKindOfClass(dict, "y", QMAValueClass::Number);
  const Value* w = qma_objectForKeyIfIsKindOfClass(dict, "width", QMAValueClass::Number);
  const Value* h = qma_objectForKeyIfIsKindOfClass(dict, "height", QMAValueClass::Number);
  // A missing key or a non-number under any of the four long keys fails the whole conversion. The
  // short keys "w" and "h" are not read here.
  if (x && y && w && h) return {*x->doubleValue(), *y->doubleValue(), *w->doubleValue(), *h->doubleValue()};
  if (error) {
    *error = foundation::Error{
        "cg_rect_conversion", 1,
        {{foundation::kLocalizedDescriptionKey,
          Value(foundation::stringWithFormat("Invalid SDK Core rectangle %@.", Value(dict)))}}};
  }
  return {};
}

QMARect QMARectForInterfaceOrientation(long o, const QMARect& r, const QMARect& b) {
  // Worked case with bounds 320×480 and r = {10,20,100,50}: R = 210 and B = 410. Upside down gives
  // {210,410,100,50}, landscape right gives {20,210,50,100}, and landscape left gives
  // {410,10,50,100}. Landscape swaps width and height.
  if (QMADevice::sharedInstance()->isOSAtLeastMajorMinorPatch(8, 0, 0)) return r;
  double W = b.width(), H = b.height();
  double R = W - r.maxX(), B = H - r.maxY();
  switch (o) {
    case QMAInterfaceOrientationPortraitUpsideDown:
      return {R, B, r.width(), r.height()};
    case QMAInterfaceOrientationLandscapeRight:
      return {r.minY(), R, r.height(), r.width()};
    case QMAInterfaceOrientationLandscapeLeft:
      return {B, r.minX(), r.height(), r.width()};
    default:
      return r;
  }
}

QMARect QMAInterfaceOrientedRect(const QMARect& rect) {
  if (QMADevice::sharedInstance()->isOSAtLeastMajorMinorPatch(8, 0, 0)) return rect;
  return QMARectForInterfaceOrientation(static_cast<long>(system_facts::screen().orientation), rect,
                                        uikit::Screen::mainScreen().bounds());
}

namespace {
// Rectangles that only touch still meet; nullopt when they do not meet at all.
std::optional<QMARect> meet(const QMARect& a, const QMARect& b) {
  double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
  double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  if (x1 < x0 || y1 < y0) return std::nullopt;
  return QMARect{x0, y0, x1 - x0, y1 - y0};
}

// Whole device pixels for a length in points: a hair over a whole number (the rounding of
// a product of doubles) does not cost a column of its own.
std::optional<std::uint32_t> pixelsFor(double points, double scale) {
  // For example, a product of 200.0000001 gives ceil(200.0000001 − 1e-6) = 200 rather than 201. A
  // true 200.5 still becomes 201. Below one pixel, above the maximum side, or a non-finite result
  // gives nullopt.
  const double pixels = std::ceil(points * scale - 1e-6);
  if (!std::isfinite(pixels) || pixels < 1 || pixels > kQMARenderMaximumPixelSide) return std::nullopt;
  return static_cast<std::uint32_t>(pixels);
}
}  // namespace

void QMALinkCategory_UIView_QMAVisibilityAdditions() {}

QMARect qma_visibleBounds(const uikit::View& view) {
  WV_DCHECK_MAIN_THREAD();
  if (QMAApplication::applicationState() != QMAApplicationStateActive) return {};
  auto window = view.window();
  if (!window || window->isHidden()) return {};
  const uikit::View* w = window.get();
  // The view's own rectangle always counts: a view that does not clip is still only
  // visible where it is.
  auto visible = meet(w->bounds(), view.convertRectToView(view.bounds(), w));
  if (!visible) return {};
  // The walk starts at the view itself, so the view's own hidden flag and clipping count. It stops
  // before the window, whose bounds were applied above.
  for (const uikit::View* v = &view; v && v != w;) {
    if (v->isHidden()) return {};
    if (v->clipsToBounds()) {
      visible = meet(*visible, v->convertRectToView(v->bounds(), w));
      if (!visible) return {};
    }
    auto up = v->superview();
    v = up.get();
    if (!up) break;
  }
  // A view that only touches the edge of what clips it shows nothing.
  if (!(visible->size.width > 0) || !(visible->size.height > 0)) return {};
  return *visible;
}

bool qma_supportsOrientations(const uikit::View& view, std::uint64_t mask) {
  WV_DCHECK_MAIN_THREAD();
  return (uikit::Application::sharedApplication()->supportedInterfaceOrientationsForWindow(view.window()) & mask) != 0;
}

void QMALinkCategory_UIView_QMARenderAdditions() {}

std::shared_ptr<uikit::Image> qma_render(const uikit::View& view) {
  WV_DCHECK_MAIN_THREAD();
  const double scale = view.contentScaleFactor();
  const QMARect bounds = view.bounds();
  const auto width = pixelsFor(bounds.size.width, scale), height = pixelsFor(bounds.size.height, scale);
  if (!width || !height) return nullptr;
  uikit::GraphicsContext context(*width, *height);
  // Scaling the context lets the view draw in points while each point covers scale pixels. A
  // 100-point side at scale 2 fills 200 pixels, and the image is made at scale 1.
  context.scaleCTM(scale, scale);
  view.renderInContext(context);
  return context.makeImage(1);
}

void qma_renderWhenDrawn(const std::shared_ptr<uikit::View>& view,
                         std::function<void(std::shared_ptr<uikit::Image>)> completion) {
  WV_DCHECK_MAIN_THREAD();
  if (!completion) return;
  if (!view) {
    // A null view is still answered on a later turn of the main run loop, so the completion never
    // runs inside this call.
    dispatch::RunLoop::main().performBlock([completion = std::move(completion)] { completion(nullptr); });
    return;
  }
  // The weak reference keeps a pending drawing update from holding the view alive. If the view is
  // gone when drawing finishes, the completion gets null.
  std::weak_ptr<uikit::View> weak = view;
  view->updateDrawingThen([weak, completion = std::move(completion)] {
    auto v = weak.lock();
    completion(v ? qma_render(*v) : nullptr);
  });
}

QMARect QMAApplicationFrame(const uikit::Screen& screen) {
  QMARect b = screen.bounds();
  auto facts = system_facts::screen();
  // For example, bounds 320×480 with a 20-point status bar that is showing give {0,20,320,460}.
  double bar = facts.statusBarHidden ? 0 : facts.statusBarHeight;
  return {b.origin.x, b.origin.y + bar, b.size.width, b.size.height - bar};
}

std::optional<Dictionary> QMAViewUtilities::positionOfViewInScreen(const uikit::View& v, const uikit::Screen& s) {
  auto superview = v.superview();
  auto window = v.window();
  if (!superview || !window) return std::nullopt;
  // The frame is in superview coordinates, so it goes through the superview into the window, then
  // through the window with a null target view.
  QMARect inWindow = superview->convertRectToView(v.frame(), window.get());
  QMARect frame = window->convertRectToView(inWindow, nullptr);
  QMARect app = QMAApplicationFrame(s);
  double x = frame.origin.x, y = frame.origin.y;
  // A view counts as visible when its right and bottom edges lie past zero and its origin is
  // within the application frame's size. For example, x = −50 with width 40 leaves the right edge
  // at −10, so it is not visible.
  bool visible = !v.isHidden() && x + v.frame().size.width > 0 && y + v.frame().size.height > 0 &&
                 x <= app.size.width && y <= app.size.height;
  Dictionary d = QMADictionaryFromCGRect(frame);
  d["visible"] = Value(visible);
  return d;
}
