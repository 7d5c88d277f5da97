// The opener's store group: product pages inside the application, loaded ahead when the
// creative asks, and in-app purchase offers.
#include "ads/present/opener.h"

#include <algorithm>

#include "ads/present/overlay_proxy.h"
#include "ads/present/presentation_slot.h"
#include "ads/present/store_product_delegate.h"
#include "ads/present/view_controller.h"
#include "ads/render/vistrace_qomb_handler.h"
#include "ads/services/in_app_purchase.h"
#include "platform/dispatch/thread_checks.h"

// ---- the shared store delegate

const std::shared_ptr<QMASKStoreProductViewControllerDelegate>& QMASKStoreProductViewControllerDelegate::sharedInstance() {
  // The shared_ptr lives on the heap and is never deleted, so the returned reference stays valid
  // for the process's whole life, exit included. The local static is made once, on the first call,
  // even when callers race.
  static const auto* instance =
      new std::shared_ptr<QMASKStoreProductViewControllerDelegate>(std::make_shared<QMASKStoreProductViewControllerDelegate>());
  return *instance;
}

// Closes a finished store page in one of two ways. A page shown through an overlay proxy hands the
// screen back through that proxy, so the takeover it began ends too. Any other page is dismissed,
// animated, by whatever presented it. A null controller is ignored.
void QMASKStoreProductViewControllerDelegate::productViewControllerDidFinish(
    const std::shared_ptr<storekit::SKStoreProductViewController>& controller) {
  WV_DCHECK_MAIN_THREAD();
  if (!controller) return;
  if (auto proxy = QMAOverlayProxy::overlayProxyForViewController(controller)) {
    proxy->relinquishScreenWithCompletion(nullptr);
    return;
  }
  if (auto presenting = controller->presentingViewController()) presenting->dismissViewControllerAnimated(true, nullptr);
}

// ---- QMAOpener

std::shared_ptr<QMAPresentationSlot> QMAOpener::presentationSlot() const {
  // Null when no slot is set or when the slot isn't a QMAPresentationSlot; proxies then get a null
  // slot.
  return std::dynamic_pointer_cast<QMAPresentationSlot>(slot());
}

foundation::Dictionary QMAOpener::storeProductParametersForProductID(const std::string& productID) {
  // The store identifies the item by number, so the product ID string goes through QMAIntegerValue
  // before it becomes the item identifier parameter.
  return foundation::Dictionary{{storekit::SKStoreProductParameterITunesItemIdentifier,
                                 static_cast<std::int64_t>(QMAIntegerValue(productID))}};
}

// The page gets an overlay proxy tied to it, which presentStorePage later finds through
// overlayProxyForViewController. It also gets the shared delegate, so closing it goes through
// productViewControllerDidFinish. If no proxy can be made, the page is still returned, but
// presentStorePage will then show nothing.
std::shared_ptr<storekit::SKStoreProductViewController> QMAOpener::newStorePage() {
  auto page = storekit::SKStoreProductViewController::init();
  if (auto proxy = QMAOverlayProxy::initWithViewController(page)) proxy->setSlot(presentationSlot());
  page->setDelegate(QMASKStoreProductViewControllerDelegate::sharedInstance());
  return page;
}

void QMAOpener::presentStorePage(const std::shared_ptr<storekit::SKStoreProductViewController>& page) {
  auto proxy = QMAOverlayProxy::overlayProxyForViewController(page);
  if (!proxy) return;
  // Checked as it would show, also for a page that waited for its load.
  if (refusedForAnotherTakeover("open")) return;
  // Weak, so a presentation still in progress doesn't keep the opener alive; didOpenInApp runs
  // only if the opener still exists when the page is up.
  std::weak_ptr<QMAOpener> weak = shared_from_this();
  // The proxy presents nothing, and never calls back, without a controller to present
  // from: the click is reported only for a page that is up.
  proxy->presentFromViewControllerCompletion(viewController(), [weak] {
    if (auto opener = weak.lock()) opener->didOpenInApp();
  });
}

void QMAOpener::openInAppStoreWithProductIDFallbackURLShouldWaitForFetch(const std::string& productID,
                                                                         const std::optional<net::URL>& fallbackURL,
                                                                         bool shouldWaitForFetch) {
  WV_DCHECK_MAIN_THREAD();
  if (!shouldPerformOpenAction()) return;
  // A prefetched page is already loaded, so it is shown at once. It leaves both the map and the
  // order list first, so eviction in fetchInAppStoreForProductID can't drop it and a second open
  // can't show the same controller again.
  if (auto cached = cachedStoreProductViewController_.find(productID);
      cached != cachedStoreProductViewController_.end()) {
    auto page = cached->second;
    cachedStoreProductViewController_.erase(cached);
    std::erase(cachedStorePageOrder_, productID);
    // Pages made by fetchInAppStoreForProductID get neither a proxy nor a delegate, so both are
    // added here; without a proxy, presentStorePage would show nothing.
    if (!QMAOverlayProxy::overlayProxyForViewController(page)) {
      if (auto proxy = QMAOverlayProxy::initWithViewController(page)) proxy->setSlot(presentationSlot());
    }
    page->setDelegate(QMASKStoreProductViewControllerDelegate::sharedInstance());
    presentStorePage(page);
    return;
  }
  auto page = newStorePage();
  // The completion holds the opener strongly, so a waiting open still presents even if every other
  // owner lets go during the load; the weak copy serves the fallback.
  auto self = shared_from_this();
  std::weak_ptr<QMAOpener> weak = self;
  page->loadProductWithParametersCompletionBlock(
      storeProductParametersForProductID(productID),
      [self, weak, page, fallbackURL, shouldWaitForFetch](bool loaded, const std::optional<storekit::SKError>&) {
        // A page loaded with shouldWaitForFetch false is already up, so nothing more is done.
        if (loaded) {
          if (shouldWaitForFetch) self->presentStorePage(page);
          return;
        }
        // A failed load closes the page and opens the fallback only when the page is actually
        // presented. A page waiting for its load was never shown, so its failure opens nothing.
        auto presenting = page->presentingViewController();
        const bool onScreen = presenting && presenting->presentedViewController() == page;
        if (!onScreen) return;
        if (auto delegate = page->delegate()) delegate->productViewControllerDidFinish(page);
        if (auto opener = weak.lock()) opener->openApp(fallbackURL);
      });
  // Shown while it loads: the user sees the page come.
  if (!shouldWaitForFetch) presentStorePage(page);
}

void QMAOpener::fetchInAppStoreForProductID(const std::string& productID) {
  WV_DCHECK_MAIN_THREAD();
  if (cachedStoreProductViewController_.count(productID) || storePagesBeingFetched_.count(productID)) return;
  // Loaded pages and loads in flight share kMaximumCachedStorePages places. For a limit of 3 with
  // A and B loaded (A older) and C loading, fetching D evicts A and starts D; with A, B and C all
  // still loading, D is not fetched.
  if (cachedStoreProductViewController_.size() + storePagesBeingFetched_.size() >= kMaximumCachedStorePages) {
    if (cachedStorePageOrder_.empty()) return;  // every place taken by a load still running
    cachedStoreProductViewController_.erase(cachedStorePageOrder_.front());
    cachedStorePageOrder_.erase(cachedStorePageOrder_.begin());
  }
  storePagesBeingFetched_.insert(productID);
  auto page = storekit::SKStoreProductViewController::init();
  // Weak, so a prefetch never keeps the opener alive; if the opener is gone, the load ends unseen.
  std::weak_ptr<QMAOpener> weak = shared_from_this();
  page->loadProductWithParametersCompletionBlock(
      storeProductParametersForProductID(productID),
      [weak, page, productID](bool loaded, const std::optional<storekit::SKError>&) {
        auto opener = weak.lock();
        if (!opener) return;
        // Taken off the in-flight set on success and failure alike, so a later fetch for the same
        // ID can try again.
        opener->storePagesBeingFetched_.erase(productID);
        // A failed prefetch leaves no trace; the open loads the page itself.
        if (!loaded) return;
        opener->cachedStoreProductViewController_[productID] = page;
        // Erased before pushing, so the ID appears once, at the back as the newest. The front
        // holds the oldest page, the first to be evicted.
        std::erase(opener->cachedStorePageOrder_, productID);
        opener->cachedStorePageOrder_.push_back(productID);
      });
}

// Unlike the other store open, this one always waits for the load and never uses a prefetched
// page.
void QMAOpener::openInAppStoreFallbackURL(const std::string& productID, const std::optional<net::URL>& fallbackURL) {
  WV_DCHECK_MAIN_THREAD();
  if (!shouldPerformOpenAction()) return;
  auto page = newStorePage();
  auto self = shared_from_this();
  std::weak_ptr<QMAOpener> weak = self;
  page->loadProductWithParametersCompletionBlock(
      storeProductParametersForProductID(productID),
      [self, weak, page, fallbackURL](bool loaded, const std::optional<storekit::SKError>&) {
        // No page was shown on this path, so a failed load goes straight to the fallback.
        if (!loaded) {
          if (auto opener = weak.lock()) opener->openApp(fallbackURL);
          return;
        }
        auto from = self->viewController();
        // A page that loads after its host controller has gone, or while it is being dismissed, is
        // dropped, since there is nothing to present from.
        if (!from || from->isBeingDismissed()) return;
        self->presentStorePage(page);
      });
}

void QMAOpener::openInAppPurchaseQuantityReportingURLStringFormats(const std::string& productID,
                                                                   std::int64_t quantity,
                                                                   const std::vector<std::string>& formats) {
  WV_DCHECK_MAIN_THREAD();
  if (!shouldPerformOpenAction()) return;
  // Keeps the opener alive to the end of the call, even if the slot or endTakeover drops the last
  // other reference to it.
  auto keep = shared_from_this();
  auto purchase = std::make_shared<QMAInAppPurchase>();
  purchase->setProductID(productID);
  purchase->setQuantity(quantity);
  purchase->setReportingURLStringFormats(formats);
  if (auto s = presentationSlot()) s->didReceiveInAppPurchase(purchase);
  // No page is shown for a purchase, so the click is reported straight away rather than in a
  // presentation's completion.
  didOpenInApp();
  // An offer from a full-screen ad: the ad's takeover makes way for the purchase, whole.
  if (auto fullScreen = std::dynamic_pointer_cast<QMAViewController>(viewController())) fullScreen->endTakeover();
}
