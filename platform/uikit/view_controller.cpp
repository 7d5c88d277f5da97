/*
 * Gives a controller a lazily loaded view, links to a parent and children, and modal presentation
 * of another controller over its window. Presentation state lives only on the root of the parent
 * chain (the presentation context): its presented_ names the shown controller, whose presenting_
 * points back. Presenting and dismissing either go straight through, or hand off to
 * presentWithTransition and dismissWithTransition when the transitioning delegate supplies an
 * animator. Those transitions finish in a closure that restores borrowed views and settles the
 * links. setAppeared sends will and did callbacks down the shown children and then on to the
 * presented controller.
 */
#include "platform/uikit/view_controller.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/queue.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/system/screen_facts.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/navigation_item.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"

namespace uikit {

ViewController::~ViewController() = default;

// One static mutex covers lookup and registration, so concurrent first calls register the class
// only once; later calls find it by name.
runtime::ClassRef ViewController::runtimeClass() {
  static dispatch::Mutex lock;
  dispatch::MutexLock guard(lock);
  if (auto cls = runtime::objc_getClass("UIViewController")) return cls;
  auto cls = runtime::Class::make("UIViewController");
  runtime::objc_registerClassPair(cls);
  return cls;
}

runtime::Id ViewController::runtimeObject() {
  // Created once and cached; it gets only a weak reference back, so it does not keep this
  // controller alive.
  if (!runtimeObject_) runtimeObject_ = std::make_shared<ViewControllerObject>(runtimeClass(), weak_from_this());
  return runtimeObject_;
}

std::shared_ptr<View> ViewController::view() {
  // loading_ makes a loadView override that calls view() get the still-null view instead of
  // recursing; viewDidLoad runs after the flag clears, so view() there returns the loaded view.
  if (!view_ && !loading_) {
    loading_ = true;
    loadView();
    // Fallback for a loadView override that sets no view.
    if (!view_) setView(std::make_shared<View>(Screen::mainScreen().bounds()));
    loading_ = false;
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(const std::shared_ptr<View>& view) {
  // The old view loses its back-link only when a different view replaces it; setting the same view
  // again keeps the link.
  if (view_ && view_ != view) view_->setViewController({});
  view_ = view;
  if (view_) view_->setViewController(weak_from_this());
}

void ViewController::loadView() { setView(std::make_shared<View>(Screen::mainScreen().bounds())); }

void ViewController::setTitle(const std::string& title) {
  title_ = title;
  // navigationItem() creates the item on first use, so setting a title always creates it.
  navigationItem()->setTitle(title);
}

std::shared_ptr<NavigationItem> ViewController::navigationItem() {
  if (!navigationItem_) {
    navigationItem_ = std::make_shared<NavigationItem>();
    // An item created later still starts with a title set earlier.
    navigationItem_->setTitle(title_);
  }
  return navigationItem_;
}

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  // Null, self and a child already attached here are ignored; any other parent is left first, so a
  // controller sits in at most one children_ list.
  if (!child || child.get() == this || child->parentViewController().get() == this) return;
  child->removeFromParentViewController();
  child->willMoveToParentViewController(shared_from_this());
  children_.push_back(child);
  child->parent_ = weak_from_this();
}

void ViewController::removeFromParentViewController() {
  auto parent = parent_.lock();
  if (!parent) return;
  // Holds this controller alive while it is erased from a list that may own it last.
  auto self = shared_from_this();
  auto& list = parent->children_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  parent_.reset();
  didMoveToParentViewController(nullptr);
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  // The search starts at this controller, so a NavigationController finds itself.
  for (auto vc = std::const_pointer_cast<ViewController>(shared_from_this()); vc; vc = vc->parentViewController())
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(vc)) return nav;
  return nullptr;
}

// Presentation state is kept on the root of the parent chain, so a child presenting uses its
// root's presented_.
std::shared_ptr<ViewController> ViewController::presentationContext() {
  auto vc = shared_from_this();
  while (auto up = vc->parentViewController()) vc = up;
  return vc;
}

// Same root walk as presentationContext, usable on a const controller.
std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  auto vc = std::const_pointer_cast<ViewController>(shared_from_this());
  while (auto up = vc->parentViewController()) vc = up;
  return vc->presented_;
}

// Runs the checks of presentViewController without the warnings; isViewLoaded comes first so
// asking never loads the view.
bool ViewController::canPresentViewController(const std::shared_ptr<ViewController>& vc) {
  if (!vc) return false;
  auto context = presentationContext();
  if (context->presented_) return false;
  if (vc->presentingViewController() || vc->parentViewController() || vc == context) return false;
  return isViewLoaded() && view()->window();
}

bool ViewController::presentViewController(const std::shared_ptr<ViewController>& vc, bool animated,
                                           Completion completion) {
  if (!vc) return false;
  auto context = presentationContext();
  if (context->presented_) {
    std::fprintf(stderr, "Warning: Attempt to present %s on %s which is already presenting %s\n",
                 vc->className().c_str(), className().c_str(), context->presented_->className().c_str());
    return false;
  }
  // Refuses a controller that is already presented, embedded in a parent, or is the context
  // itself.
  if (vc->presentingViewController() || vc->parentViewController() || vc == context) {
    std::fprintf(stderr, "Warning: Attempt to present %s which is already shown\n", vc->className().c_str());
    return false;
  }
  auto window = isViewLoaded() ? view()->window() : nullptr;
  if (!window) {
    std::fprintf(stderr, "Warning: Attempt to present %s on %s whose view is not in the window hierarchy\n",
                 vc->className().c_str(), className().c_str());
    return false;
  }
  // With no animator from the delegate, presentWithTransition returns false and the plain path
  // below runs.
  if (animated && vc->transitioningDelegate()) {
    if (presentWithTransition(context, vc, window, completion)) return true;
  }
  // The links are set before vc->view() loads the view, so viewDidLoad already sees its presenter.
  context->presented_ = vc;
  vc->presenting_ = context;
  auto v = vc->view();
  v->setFrame(window->bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  window->addSubview(v);
  // No appearance callbacks while the window is hidden; beingPresented_ is true only during them,
  // so overrides can tell presentation apart.
  if (!window->isHidden()) {
    vc->beingPresented_ = true;
    vc->setAppeared(true, animated);
    vc->beingPresented_ = false;
  }
  // The interface turns to an orientation the new controller supports.
  const std::uint64_t mask = vc->supportedInterfaceOrientations();
  // Bit n of the mask stands for orientation value n. E.g. mask 0x18 (bits 3 and 4) with current
  // 1: bit 1 is clear, the loop tries 1, then 4, which is set, so the status bar turns to 4. A
  // zero mask changes nothing.
  const long current = static_cast<long>(system_facts::screen().orientation);
  if (mask != 0 && !(mask & (std::uint64_t{1} << current))) {
    for (long o : {1L, 4L, 3L, 2L}) {
      if (!(mask & (std::uint64_t{1} << o))) continue;
      Application::sharedApplication()->setStatusBarOrientation(o);
      break;
    }
  }
  // As on the device, the completion belongs to the end of the transition, a later turn of
  // the main run loop: whatever the presenter does right after this call comes first.
  if (completion) dispatch::Queue::main()->async(std::move(completion));
  return true;
}

bool ViewController::dismissViewControllerAnimated(bool animated, Completion completion) {
  // If the context presents something, that is dismissed; otherwise the context itself is the
  // presented one and leaves through its presenter, and with neither the call returns false.
  auto context = presentationContext();
  std::shared_ptr<ViewController> target = context->presented_;
  std::shared_ptr<ViewController> presenter = context;
  if (!target) {
    // A presented controller dismisses itself through its presenter.
    presenter = context->presentingViewController();
    if (!presenter) return false;
    target = context;
  }
  // What the dismissed controller presents goes with it.
  if (target->presented_) target->ViewController::dismissViewControllerAnimated(animated, nullptr);
  // When a transition is already running on the target, the immediate removal below is used
  // instead.
  if (animated && target->transitioningDelegate() && !target->transition_) {
    if (dismissWithTransition(presenter, target, completion)) return true;
  }
  target->beingDismissed_ = true;
  target->setAppeared(false, animated);
  target->beingDismissed_ = false;
  // isViewLoaded keeps dismissal from loading a view only to remove it.
  if (target->isViewLoaded()) target->view()->removeFromSuperview();
  target->presenting_.reset();
  presenter->presented_.reset();
  // Unlike presentation, the completion runs synchronously inside this call.
  if (completion) completion();
  return true;
}

namespace {

// Where a view sits, to put it back after a transition borrowed it for its container.
struct Place {
  // restore reinserts at the recorded index, clamped to the current count: index 3 under a
  // superview now holding 2 subviews inserts at 2. It does nothing if either view is gone or the
  // view is already back there.
  std::weak_ptr<View> view;
  std::weak_ptr<View> superview;
  std::size_t index = 0;
  explicit Place(const std::shared_ptr<View>& v) : view(v) {
    auto s = v ? v->superview() : nullptr;
    superview = s;
    if (!s) return;
    const auto& subs = s->subviews();
    index = static_cast<std::size_t>(std::find(subs.begin(), subs.end(), v) - subs.begin());
  }
  void restore() const {
    auto v = view.lock();
    auto s = superview.lock();
    if (!v || !s || v->superview() == s) return;
    s->insertSubviewAtIndex(v, std::min(index, s->subviews().size()));
  }
};

}  // namespace

// Returns false with nothing changed when the delegate gives no animator. Otherwise links are set
// at once, a full-window container goes on top, and the presented view is only sized here; the
// closure puts it into the window on success.
bool ViewController::presentWithTransition(const std::shared_ptr<ViewController>& context,
                                           const std::shared_ptr<ViewController>& vc,
                                           const std::shared_ptr<Window>& window, Completion completion) {
  auto delegate = vc->transitioningDelegate();
  auto animator = delegate->animationControllerForPresentedController(vc, context, shared_from_this());
  if (!animator) return false;
  auto interaction = delegate->interactionControllerForPresentation(animator);
  context->presented_ = vc;
  vc->presenting_ = context;
  auto container = std::make_shared<View>(window->bounds());
  window->addSubview(container);
  const Place from(context->view());
  auto v = vc->view();
  v->setFrame(window->bounds());
  v->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  vc->beingPresented_ = true;
  // Weak captures keep the closure, stored in vc->transition_, from owning vc or its presenter;
  // the container is held strongly so it can always be removed.
  std::weak_ptr<ViewController> weakContext = context, weakVC = vc;
  std::weak_ptr<Window> weakWindow = window;
  vc->transition_ = std::make_shared<ViewControllerContextTransitioning>(
      context, vc, container, interaction != nullptr,
      [weakContext, weakVC, weakWindow, container, from, completion](bool didComplete) {
        auto presented = weakVC.lock();
        auto presenter = weakContext.lock();
        auto shownIn = weakWindow.lock();
        from.restore();
        container->removeFromSuperview();
        if (!presented) return;
        // keep holds the transition object, which owns this closure, alive until the closure
        // returns.
        auto keep = presented->transition_;
        presented->transition_.reset();
        presented->beingPresented_ = false;
        auto shown = presented->view();
        // Success moves the view into the window and sends appearance if the window is shown;
        // cancel removes the view and undoes the links, the presenter's only if it still points
        // here.
        if (didComplete && shownIn) {
          shownIn->addSubview(shown);
          shown->setFrame(shownIn->bounds());
          if (!shownIn->isHidden()) {
            presented->beingPresented_ = true;
            presented->setAppeared(true, true);
            presented->beingPresented_ = false;
          }
          if (completion) completion();
        } else {
          shown->removeFromSuperview();
          presented->presenting_.reset();
          if (presenter && presenter->presented_ == presented) presenter->presented_.reset();
        }
      });
  // A local copy keeps the transition alive if the animator finishes synchronously and the closure
  // resets transition_.
  auto transition = vc->transition_;
  if (interaction) interaction->startInteractiveTransition(transition, animator);
  else animator->animateTransition(transition);
  return true;
}

bool ViewController::dismissWithTransition(const std::shared_ptr<ViewController>& presenter,
                                           const std::shared_ptr<ViewController>& target, Completion completion) {
  // Without a loaded view in a window, it returns false and the caller dismisses immediately.
  auto window = target->isViewLoaded() ? target->view()->window() : nullptr;
  if (!window) return false;
  auto delegate = target->transitioningDelegate();
  auto animator = delegate->animationControllerForDismissedController(target);
  if (!animator) return false;
  auto interaction = delegate->interactionControllerForDismissal(animator);
  auto container = std::make_shared<View>(window->bounds());
  window->addSubview(container);
  // Both views are recorded: the presenter's view is always put back, the target's only on cancel,
  // since success removes it.
  const Place to(presenter->view());
  const Place from(target->view());
  target->beingDismissed_ = true;
  std::weak_ptr<ViewController> weakPresenter = presenter, weakTarget = target;
  target->transition_ = std::make_shared<ViewControllerContextTransitioning>(
      target, presenter, container, interaction != nullptr,
      [weakPresenter, weakTarget, container, to, from, completion](bool didComplete) {
        auto dismissed = weakTarget.lock();
        auto presenting = weakPresenter.lock();
        to.restore();
        if (!didComplete) from.restore();
        container->removeFromSuperview();
        if (!dismissed) return;
        auto keep = dismissed->transition_;
        dismissed->transition_.reset();
        if (didComplete) {
          // Disappearance is sent while beingDismissed_ is still true; a cancel only clears the
          // flag and sends no callbacks.
          dismissed->setAppeared(false, true);
          dismissed->beingDismissed_ = false;
          if (dismissed->isViewLoaded()) dismissed->view()->removeFromSuperview();
          dismissed->presenting_.reset();
          if (presenting && presenting->presented_ == dismissed) presenting->presented_.reset();
          if (completion) completion();
        } else {
          dismissed->beingDismissed_ = false;
        }
      });
  auto transition = target->transition_;
  if (interaction) interaction->startInteractiveTransition(transition, animator);
  else animator->animateTransition(transition);
  return true;
}

// Keys compare by address; a missing key gives null.
std::shared_ptr<void> ViewController::associatedObject(const void* key) const {
  auto it = associatedObjects_.find(key);
  return it == associatedObjects_.end() ? nullptr : it->second;
}

void ViewController::setAssociatedObject(const void* key, std::shared_ptr<void> object) {
  // Setting null erases the entry instead of storing it.
  if (object) {
    associatedObjects_[key] = std::move(object);
  } else {
    associatedObjects_.erase(key);
  }
}

// Every shown child hears will before any controller hears did, because setAppeared runs the whole
// will pass first.
void ViewController::appearanceWill(bool appearing, bool animated) {
  if (appearing) viewWillAppear(animated);
  else viewWillDisappear(animated);
  for (auto& child : childrenShown()) child->appearanceWill(appearing, animated);
}

void ViewController::appearanceDid(bool appearing, bool animated) {
  // Set before the did callbacks so they see the new state.
  appeared_ = appearing;
  if (appearing) viewDidAppear(animated);
  else viewDidDisappear(animated);
  for (auto& child : childrenShown()) child->appearanceDid(appearing, animated);
}

void ViewController::setAppeared(bool appeared, bool animated) {
  // Repeated calls with the same state are no-ops, e.g. a window shown twice; keep holds the
  // controller in case a callback drops its last owner.
  if (appeared_ == appeared) return;
  auto keep = shared_from_this();
  appearanceWill(appeared, animated);
  appearanceDid(appeared, animated);
  if (presented_) presented_->setAppeared(appeared, animated);
}

}  // namespace uikit
