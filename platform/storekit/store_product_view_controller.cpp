/*
 * Loads store product pages for a view controller and lets tests shape the result. Each load
 * records its item identifier, then either posts its completion to the main run loop or, while
 * holding is on, parks the controller and completion until a test answers that entry by index.
 * Either way the page succeeds unless its item is marked failing at the time it finishes. Every
 * test control goes through one mutex-guarded state, which reset clears.
 */
#include "platform/storekit/store_product_view_controller.h"

#include <set>

#include "platform/dispatch/run_loop.h"
#include "platform/sync/annotated_mutex.h"

namespace storekit {
namespace {

// A parked load keeps its controller alive by shared pointer until it is answered or dropped by
// reset.
struct HeldLoad {
  std::shared_ptr<SKStoreProductViewController> controller;
  SKStoreProductViewController::LoadCompletion completion;
};

struct PagesState {
  dispatch::Mutex lock;
  std::set<std::int64_t> failing WV_GUARDED_BY(lock);
  bool hold WV_GUARDED_BY(lock) = false;
  std::vector<std::int64_t> started WV_GUARDED_BY(lock);
  std::vector<HeldLoad> held WV_GUARDED_BY(lock);
};

// The state is allocated once and never freed, so it stays usable even while other statics are
// destroyed at exit.
PagesState& pages() {
  static PagesState* s = new PagesState;
  return *s;
}

// Takes the lock itself, so both load paths call it only after leaving their locked sections.
bool pageFails(std::int64_t item) {
  dispatch::MutexLock l(pages().lock);
  return pages().failing.count(item) != 0;
}

}  // namespace

std::shared_ptr<SKStoreProductViewController> SKStoreProductViewController::init() {
  return std::shared_ptr<SKStoreProductViewController>(new SKStoreProductViewController());
}

// Returns 0 when there are no parameters, no item key, or a value that is not an integer.
std::int64_t SKStoreProductViewController::itemIdentifier() const {
  if (!parameters_) return 0;
  auto it = parameters_->find(SKStoreProductParameterITunesItemIdentifier);
  if (it == parameters_->end()) return 0;
  if (const auto* integer = it->second.asInteger()) return *integer;
  return 0;
}

// loaded_ is cleared first, so the controller reads as not loaded until finishLoad runs. A load
// without an integer item identifier is recorded as 0.
void SKStoreProductViewController::loadProductWithParametersCompletionBlock(const foundation::Dictionary& parameters,
                                                                           LoadCompletion completion) {
  parameters_ = parameters;
  loaded_ = false;
  // shared_from_this needs the controller to be owned by a shared_ptr, as init makes it. self then
  // keeps it alive inside the posted block or the held entry.
  auto self = std::static_pointer_cast<SKStoreProductViewController>(shared_from_this());
  {
    dispatch::MutexLock l(pages().lock);
    pages().started.push_back(itemIdentifier());
    if (pages().hold) {
      pages().held.push_back({self, std::move(completion)});
      return;
    }
  }
  // The completion runs later on the main run loop, never inside this call, and the failing set is
  // read at that later time.
  dispatch::RunLoop::main().performBlock([self, completion = std::move(completion)]() mutable {
    self->finishLoad(!pageFails(self->itemIdentifier()), std::move(completion));
  });
}

// A failed load reports SKErrorStoreProductNotAvailable. loaded_ is set even when the completion
// is empty and therefore skipped.
void SKStoreProductViewController::finishLoad(bool loaded, LoadCompletion completion) {
  loaded_ = loaded;
  std::optional<SKError> error;
  if (!loaded) error = SKError{SKErrorDomain, SKErrorStoreProductNotAvailable, "The product is not available."};
  if (completion) completion(loaded, error);
}

void SKStoreProductViewController::done() {
  auto self = std::static_pointer_cast<SKStoreProductViewController>(shared_from_this());
  if (auto d = delegate()) d->productViewControllerDidFinish(self);
}

void SKTestProductPages::setPageFails(std::int64_t itemIdentifier, bool fails) {
  dispatch::MutexLock l(pages().lock);
  if (fails) {
    pages().failing.insert(itemIdentifier);
  } else {
    pages().failing.erase(itemIdentifier);
  }
}

void SKTestProductPages::setHoldsLoads(bool hold) {
  dispatch::MutexLock l(pages().lock);
  pages().hold = hold;
}

std::size_t SKTestProductPages::heldLoadCount() {
  dispatch::MutexLock l(pages().lock);
  return pages().held.size();
}

// An index past the end returns false. Otherwise the entry is moved out and erased under the lock,
// and later entries shift down by one. finishLoad runs after the lock is released, so a completion
// that calls these controls never meets a held lock.
bool SKTestProductPages::answerHeldLoad(std::size_t index) {
  HeldLoad load;
  {
    dispatch::MutexLock l(pages().lock);
    auto& held = pages().held;
    if (index >= held.size()) return false;
    load = std::move(held[index]);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
  }
  load.controller->finishLoad(!pageFails(load.controller->itemIdentifier()), std::move(load.completion));
  return true;
}

std::vector<std::int64_t> SKTestProductPages::loadsStarted() {
  dispatch::MutexLock l(pages().lock);
  return pages().started;
}

void SKTestProductPages::reset() {
  std::vector<HeldLoad> dropped;  // released outside the lock
  dispatch::MutexLock l(pages().lock);
  pages().failing.clear();
  pages().hold = false;
  pages().started.clear();
  // dropped is declared before the guard, so it is destroyed after the unlock, and the held
  // controllers and completions go with it.
  dropped.swap(pages().held);
}

}  // namespace storekit
