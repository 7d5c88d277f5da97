/*
 * Keeps a process-wide registry of live windows, a show order and the key window, and uses it to
 * list windows back to front and hit-test screen points. Each window adds its raw pointer on
 * construction and removes it on destruction; listing turns pointers into shared_ptrs and skips
 * windows already dying. Showing a window moves it to the front of its level and forwards
 * appearance to its root view controller. One mutex guards all registry state.
 */
#include "platform/uikit/window.h"

#include <algorithm>

#include "platform/sync/annotated_mutex.h"
#include "platform/uikit/view_controller.h"

namespace uikit {
namespace {
// The process's windows. Windows register themselves while they live; the list holds
// no reference, so a window goes away with its last owner.
struct Registry {
  dispatch::Mutex mu;
  std::vector<Window*> windows WV_GUARDED_BY(mu);
  // Weak, so being key does not keep a window alive.
  std::weak_ptr<Window> key WV_GUARDED_BY(mu);
  // Bumped on construction and on each show; it breaks ties between windows of equal level.
  unsigned long long nextOrder WV_GUARDED_BY(mu) = 1;
};
// Never destroyed: windows owned by other static objects may outlive it at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

Window::Window() : Window(RectZero) {}

Window::Window(Rect frame) : View(frame) {
  // Qualified so construction skips Window::setHidden's reordering and appearance; windows start
  // hidden.
  View::setHidden(true);
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  r.windows.push_back(this);
  order_ = r.nextOrder++;
}

Window::~Window() {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  r.windows.erase(std::remove(r.windows.begin(), r.windows.end(), this), r.windows.end());
}

void Window::setHidden(bool hidden) {
  bool was = isHidden();
  View::setHidden(hidden);
  // An unchanged state neither bumps the order nor resends appearance.
  if (was == hidden) return;
  if (!hidden) {
    auto& r = registry();
    dispatch::MutexLock lock(r.mu);
    order_ = r.nextOrder++;  // a window shown again comes to the front of its level
  }
  if (rootViewController_) rootViewController_->setAppeared(!hidden, false);
}

void Window::setRootViewController(const std::shared_ptr<ViewController>& vc) {
  if (vc == rootViewController_) return;
  if (auto old = rootViewController_) {
    old->setAppeared(false, false);
    // The old view is removed only if it is still a direct subview of this window.
    if (old->isViewLoaded() && old->view()->superview().get() == this) old->view()->removeFromSuperview();
  }
  rootViewController_ = vc;
  if (!vc) return;
  auto v = vc->view();
  v->setFrame(bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  // Index 0 keeps the root view behind other window subviews.
  insertSubviewAtIndex(v, 0);
  if (!isHidden()) vc->setAppeared(true, false);
}

void Window::makeKeyWindow() {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  r.key = std::static_pointer_cast<Window>(shared_from_this());
}

void Window::makeKeyAndVisible() {
  makeKeyWindow();
  setHidden(false);
}

bool Window::isKeyWindow() const {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  return r.key.lock().get() == this;
}

std::vector<std::shared_ptr<Window>> Window::allWindows() {
  std::vector<std::shared_ptr<Window>> out;
  {
    auto& r = registry();
    dispatch::MutexLock lock(r.mu);
    for (Window* w : r.windows)
      if (auto sp = std::static_pointer_cast<Window>(w->weak_from_this().lock())) out.push_back(sp);
  }
  // Ascending by level, then order, so the last entry is frontmost: a level-666666 window sorts
  // after level-0 ones.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a->windowLevel_ != b->windowLevel_) return a->windowLevel_ < b->windowLevel_;
    return a->order_ < b->order_;
  });
  return out;
}

std::vector<std::shared_ptr<Window>> Window::visibleWindows() {
  auto all = allWindows();
  std::erase_if(all, [](const auto& w) { return w->isHidden(); });
  return all;
}

std::shared_ptr<Window> Window::keyWindow() {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  return r.key.lock();
}

std::shared_ptr<View> Window::hitTestScreen(Point p) {
  auto windows = visibleWindows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    auto& w = *it;
    // Front to back; a window whose hit test misses lets the point through to those behind.
    if (auto hit = w->hitTest(w->convertPointFromView(p, nullptr))) return hit;
  }
  return nullptr;
}

}  // namespace uikit
