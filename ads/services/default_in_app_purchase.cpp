/*
 * Runs the purchases that ads offer through the platform store when the host enables the default
 * flow. An offer enters at didReceiveInAppPurchase, which asks the delegate, finds the product in
 * the shared cache or requests it, then places a payment and records the purchase in
 * activeInAppPurchases_. Store updates are moved to the main thread and matched back to a recorded
 * purchase by product ID and quantity. A paid purchase goes to the delegate wrapped in a
 * QMADefaultInAppPurchase, and the host later calls its finishTransaction; a failed one is
 * reported and finished here.
 */
#include "ads/services/default_in_app_purchase.h"

#include "ads/services/logging.h"
#include "ads/services/products_request.h"
#include "ads/services/utilities.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/sync/annotated_mutex.h"

using storekit::SKPaymentQueue;
using storekit::SKPaymentTransaction;
using storekit::SKPaymentTransactionState;

void QMADefaultInAppPurchase::enableDefaultPurchaseFlowWithDelegate(
    const std::shared_ptr<QMADefaultInAppPurchaseDelegate>& delegate) {
  QMADefaultInAppPurchaseFlow::sharedInstance()->enableDefaultPurchaseFlowWithDelegate(delegate);
}

void QMADefaultInAppPurchase::disableDefaultPurchaseFlow() {
  QMADefaultInAppPurchaseFlow::sharedInstance()->disableDefaultPurchaseFlow();
}

// Each half runs at most once: the members are reset after use, so a second call does nothing.
void QMADefaultInAppPurchase::finishTransaction() {
  if (paymentTransaction_) {
    SKPaymentQueue::defaultQueue().finishTransaction(paymentTransaction_);
    paymentTransaction_.reset();
  }
  if (inAppPurchase_) {
    inAppPurchase_->reportPurchaseStatus(QMAInAppPurchaseStatusSuccessful);
    inAppPurchase_.reset();
  }
}

// Every caller shares one flow, so enable and disable act on the same observer registration and
// delegate.
std::shared_ptr<QMADefaultInAppPurchaseFlow> QMADefaultInAppPurchaseFlow::sharedInstance() {
  // Never destroyed: blocks still running on other threads while the process exits may reach it.
  static const auto* flow = new std::shared_ptr<QMADefaultInAppPurchaseFlow>(std::make_shared<QMADefaultInAppPurchaseFlow>());
  return *flow;
}

std::shared_ptr<QMADefaultInAppPurchaseDelegate> QMADefaultInAppPurchaseFlow::delegate() const {
  dispatch::MutexLock lock(delegateMutex_);
  return defaultInAppPurchaseDelegate_;
}

bool QMADefaultInAppPurchaseFlow::isDefaultPurchaseFlowEnabled() const { return delegate() != nullptr; }

void QMADefaultInAppPurchaseFlow::enableDefaultPurchaseFlowWithDelegate(
    const std::shared_ptr<QMADefaultInAppPurchaseDelegate>& delegate) {
  dispatch::MutexLock lock(delegateMutex_);
  // A null delegate is ignored, and so is the one already set, so repeated enables are harmless.
  if (!delegate || delegate == defaultInAppPurchaseDelegate_) return;
  // The flow registers as an observer only on the off-to-on change; swapping one delegate for
  // another while enabled does not register it a second time.
  if (!defaultInAppPurchaseDelegate_) SKPaymentQueue::defaultQueue().addTransactionObserver(shared_from_this());
  defaultInAppPurchaseDelegate_ = delegate;
}

void QMADefaultInAppPurchaseFlow::disableDefaultPurchaseFlow() {
  std::shared_ptr<QMADefaultInAppPurchaseDelegate> dropped;  // released outside the lock
  dispatch::MutexLock lock(delegateMutex_);
  if (!defaultInAppPurchaseDelegate_) return;
  dropped = std::move(defaultInAppPurchaseDelegate_);
  SKPaymentQueue::defaultQueue().removeTransactionObserver(this);
}

std::size_t QMADefaultInAppPurchaseFlow::activeInAppPurchaseCount() const {
  WV_DCHECK_MAIN_THREAD();
  return activeInAppPurchases_.size();
}

void QMADefaultInAppPurchaseFlow::didReceiveInAppPurchase(const std::shared_ptr<QMAInAppPurchase>& purchase) {
  WV_DCHECK_MAIN_THREAD();
  if (!purchase) return;
  // The delegate is consulted only while the flow is enabled; nullopt lets the purchase go ahead
  // and only an explicit false stops it.
  if (auto delegate = this->delegate()) {
    auto should = delegate->shouldStartPurchaseForProductIDQuantity(purchase->productID().value_or(""),
                                                                   purchase->quantity());
    if (should && !*should) {
      purchase->reportPurchaseStatus(QMAInAppPurchaseStatusError);
      notifyUserOfUnavailableProduct();
      return;
    }
  }
  // This check comes after the delegate because the delegate is given an empty string for a
  // missing ID.
  if (!purchase->productID()) {
    purchase->reportPurchaseStatus(QMAInAppPurchaseStatusInvalidProduct);
    return;
  }
  const std::string productID = *purchase->productID();
  auto& cache = QMAInAppPurchaseProductCache::sharedInstance();
  if (auto product = cache.cachedProductForProductID(productID)) {
    purchaseProductInAppPurchase(*product, purchase);
    return;
  }
  // The flow is held weakly so the pending request does not keep it alive; the handler does
  // nothing if it is gone.
  std::weak_ptr<QMADefaultInAppPurchaseFlow> weak = weak_from_this();
  cache.requestProductsWithProductIdentifiersQueueCompletionHandler(
      {productID}, dispatch::Queue::main(),
      [weak, purchase, productID](std::optional<QMAProductMap> products, std::optional<std::set<std::string>>,
                                  std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        const storekit::SKProduct* product = nullptr;
        if (products) {
          if (auto it = products->find(productID); it != products->end()) product = &it->second;
        }
        // A product that was found still counts as invalid if an error came with it.
        if (!product || error) {
          purchase->reportPurchaseStatus(QMAInAppPurchaseStatusInvalidProduct);
          if (error) QMALogger::sharedInstance()->logPublicMessage(error->localizedDescription());
          QMALogger::sharedInstance()->logPublicMessage(
              "\"" + productID + "\" is not a valid product ID or could not be validated. Verify your ad configuration.");
          self->notifyUserOfUnavailableProduct();
          return;
        }
        self->purchaseProductInAppPurchase(*product, purchase);
      });
}

void QMADefaultInAppPurchaseFlow::purchaseProductInAppPurchase(const storekit::SKProduct& product,
                                                               const std::shared_ptr<QMAInAppPurchase>& purchase) {
  WV_DCHECK_MAIN_THREAD();
  // A purchase whose quantity was refused (stored as 0) cannot be paid for.
  if (!QMAInAppPurchase::quantityIsValid(purchase->quantity())) {
    purchase->reportPurchaseStatus(QMAInAppPurchaseStatusError);
    return;
  }
  // The purchase is recorded before the payment is added, so that a store update for it finds an
  // entry to match.
  enqueueInAppPurchase(purchase);
  auto payment = storekit::SKMutablePayment::paymentWithProduct(product);
  payment->setQuantity(purchase->quantity());
  SKPaymentQueue::defaultQueue().addPayment(payment);
}

void QMADefaultInAppPurchaseFlow::notifyUserOfUnavailableProduct() {
  WV_DCHECK_MAIN_THREAD();
  uikit::AlertView::alertViewWithTitleMessageCancelButtonTitle("Whoops!", "Sorry, the product is currently unavailable.",
                                                               "OK")
      ->show();
}

void QMADefaultInAppPurchaseFlow::paymentQueueUpdatedTransactions(SKPaymentQueue&,
                                                                 const storekit::SKPaymentTransactions& transactions) {
  // The placed purchases and the delegate belong to the main thread, whichever thread
  // the store reports on.
  std::weak_ptr<QMADefaultInAppPurchaseFlow> weak = weak_from_this();
  QMARunOnMainThread([weak, transactions] {
    auto self = weak.lock();
    if (!self) return;
    // Null transactions and states other than Purchased and Failed are skipped.
    for (const auto& t : transactions) {
      if (!t) continue;
      if (t->transactionState() == SKPaymentTransactionState::Purchased) {
        self->completeTransaction(t);
      } else if (t->transactionState() == SKPaymentTransactionState::Failed) {
        self->failedTransaction(t);
      }
    }
  });
}

void QMADefaultInAppPurchaseFlow::completeTransaction(const std::shared_ptr<SKPaymentTransaction>& transaction) {
  WV_DCHECK_MAIN_THREAD();
  // The transaction is not finished here; the delegate owns the paid object and finishes it
  // through finishTransaction once it has delivered, and only then is success reported on the ad's
  // purchase.
  auto paid = std::make_shared<QMADefaultInAppPurchase>();
  paid->setProductID(transaction->payment()->productIdentifier());
  paid->setQuantity(transaction->payment()->quantity());
  paid->setPaymentTransaction(transaction);
  paid->setInAppPurchase(dequeueInAppPurchaseForTransaction(transaction));
  // With no delegate (flow disabled meanwhile), the paid object is dropped.
  if (auto delegate = this->delegate()) delegate->userDidPayForPurchase(paid);
}

void QMADefaultInAppPurchaseFlow::failedTransaction(const std::shared_ptr<SKPaymentTransaction>& transaction) {
  WV_DCHECK_MAIN_THREAD();
  // dequeueInAppPurchaseForTransaction never returns null, so reporting on the result needs no
  // check.
  auto purchase = dequeueInAppPurchaseForTransaction(transaction);
  // Only a store error with the cancelled code counts as a cancel; a failure without an error is
  // reported as an error.
  const bool cancelled = transaction->error() && transaction->error()->code == storekit::SKErrorPaymentCancelled;
  purchase->reportPurchaseStatus(cancelled ? QMAInAppPurchaseStatusCancel : QMAInAppPurchaseStatusError);
  SKPaymentQueue::defaultQueue().finishTransaction(transaction);
}

void QMADefaultInAppPurchaseFlow::enqueueInAppPurchase(const std::shared_ptr<QMAInAppPurchase>& purchase) {
  WV_DCHECK_MAIN_THREAD();
  if (purchase) activeInAppPurchases_.push_back(purchase);
}

std::shared_ptr<QMAInAppPurchase> QMADefaultInAppPurchaseFlow::dequeueInAppPurchaseForTransaction(
    const std::shared_ptr<SKPaymentTransaction>& transaction) {
  WV_DCHECK_MAIN_THREAD();
  const auto& payment = *transaction->payment();
  // The first entry matching both quantity and product ID wins; because entries are appended, two
  // placed purchases of the same product and quantity are matched oldest first.
  for (auto it = activeInAppPurchases_.begin(); it != activeInAppPurchases_.end(); ++it) {
    if ((*it)->quantity() == payment.quantity() && (*it)->productID() == payment.productIdentifier()) {
      auto found = *it;
      activeInAppPurchases_.erase(it);
      return found;
    }
  }
  // A purchase the host started itself: reports of it follow nothing.
  auto purchase = std::make_shared<QMAInAppPurchase>();
  purchase->setProductID(payment.productIdentifier());
  purchase->setQuantity(payment.quantity());
  return purchase;
}
