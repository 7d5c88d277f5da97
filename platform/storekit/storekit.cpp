/*
 * Implements a payment queue, product requests and a test store over one process-wide state
 * guarded by a single mutex. Tests fill a catalogue; a request splits its identifiers into found
 * products and invalid ones, then answers its delegate later on the main run loop. Adding a
 * payment queues a Purchasing transaction and announces it, then a second main-loop block settles
 * it with the outcome set for that product. Finishing moves a settled transaction from pending to
 * finished. Observers are held weakly and copied out under the lock before each notice.
 */
#include "platform/storekit/storekit.h"

#include <algorithm>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/clock.h"
#include "platform/storekit/store_product_view_controller.h"
#include "platform/sync/annotated_mutex.h"

namespace storekit {
namespace {

struct StoreState {
  mutable dispatch::Mutex lock;
  std::map<std::string, SKProduct> catalogue WV_GUARDED_BY(lock);
  std::map<std::string, SKTestStore::Outcome> outcomes WV_GUARDED_BY(lock);
  bool canMakePayments WV_GUARDED_BY(lock) = true;
  std::optional<SKError> productsRequestError WV_GUARDED_BY(lock);
  bool productsRequestsCannotBeMade WV_GUARDED_BY(lock) = false;
  // Observers are held weakly, so the queue never keeps one alive.
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers WV_GUARDED_BY(lock);
  SKPaymentTransactions pending WV_GUARDED_BY(lock);
  SKPaymentTransactions finished WV_GUARDED_BY(lock);
  std::vector<std::shared_ptr<const SKPayment>> payments WV_GUARDED_BY(lock);
  int productsRequests WV_GUARDED_BY(lock) = 0;
  std::uint64_t nextTransaction WV_GUARDED_BY(lock) = 1000000001;
};

StoreState& state() {
  static StoreState s;
  return s;
}

// Must be called with the lock held. It returns the counter as text and advances it, so the first
// settled transaction gets "1000000001" and the next "1000000002".
std::string nextTransactionIdentifier(StoreState& s) WV_REQUIRES(s.lock) { return std::to_string(s.nextTransaction++); }

}  // namespace

std::shared_ptr<SKPayment> SKPayment::paymentWithProduct(const SKProduct& product) {
  return paymentWithProductIdentifier(product.productIdentifier);
}

std::shared_ptr<SKPayment> SKPayment::paymentWithProductIdentifier(std::string productIdentifier) {
  auto payment = std::shared_ptr<SKPayment>(new SKPayment());
  payment->productIdentifier_ = std::move(productIdentifier);
  return payment;
}

SKPaymentQueue& SKPaymentQueue::defaultQueue() {
  static SKPaymentQueue queue;
  return queue;
}

bool SKPaymentQueue::canMakePayments() {
  dispatch::MutexLock lock(state().lock);
  return state().canMakePayments;
}

// A null observer is ignored, and one already present is not added a second time.
void SKPaymentQueue::addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  if (!observer) return;
  auto& s = state();
  dispatch::MutexLock lock(s.lock);
  for (const auto& o : s.observers) {
    if (o.lock() == observer) return;
  }
  s.observers.push_back(observer);
}

// Every expired entry is purged as well, whichever pointer is passed.
void SKPaymentQueue::removeTransactionObserver(const SKPaymentTransactionObserver* observer) {
  auto& s = state();
  dispatch::MutexLock lock(s.lock);
  std::erase_if(s.observers, [&](const std::weak_ptr<SKPaymentTransactionObserver>& o) {
    auto strong = o.lock();
    return !strong || strong.get() == observer;
  });
}

// Counts only observers still alive; expired entries stay in the list until
// removeTransactionObserver runs.
std::size_t SKPaymentQueue::observerCount() const {
  auto& s = state();
  dispatch::MutexLock lock(s.lock);
  return static_cast<std::size_t>(
      std::count_if(s.observers.begin(), s.observers.end(), [](const auto& o) { return !o.expired(); }));
}

// The observer list is copied under the lock, and the callbacks run after it is released. A
// callback can therefore call back into the queue, for example finishTransaction, without meeting
// a held lock.
void SKPaymentQueue::deliver(SKPaymentTransactions transactions) {
  dispatch::RunLoop::main().performBlock([this, transactions = std::move(transactions)] {
    std::vector<std::shared_ptr<SKPaymentTransactionObserver>> observers;
    {
      dispatch::MutexLock lock(state().lock);
      for (const auto& o : state().observers) {
        if (auto strong = o.lock()) observers.push_back(std::move(strong));
      }
    }
    for (const auto& o : observers) o->paymentQueueUpdatedTransactions(*this, transactions);
  });
}

// With no outcome set, the outcome keeps its default value. An outcome reading Purchased for a
// product missing from the catalogue is turned into Failed with product-not-available, so nothing
// is bought that the store does not list.
void SKPaymentQueue::addPayment(std::shared_ptr<const SKPayment> payment) {
  if (!payment) return;
  auto& s = state();
  std::shared_ptr<SKPaymentTransaction> transaction;
  SKTestStore::Outcome outcome;
  {
    dispatch::MutexLock lock(s.lock);
    s.payments.push_back(payment);
    if (auto it = s.outcomes.find(payment->productIdentifier()); it != s.outcomes.end()) outcome = it->second;
    if (!s.catalogue.count(payment->productIdentifier()) && outcome.state == SKPaymentTransactionState::Purchased) {
      outcome = {SKPaymentTransactionState::Failed,
                 SKError{SKErrorDomain, SKErrorStoreProductNotAvailable, "Cannot connect to the store."}};
    }
    // The transaction starts as Purchasing with no identifier, date or error, so finishTransaction
    // ignores it until the settle block has run.
    transaction = std::make_shared<SKPaymentTransaction>(payment, SKPaymentTransactionState::Purchasing, std::nullopt,
                                                         std::nullopt, std::nullopt);
    s.pending.push_back(transaction);
  }
  deliver({transaction});
  // The store settles the payment after the purchasing notice has gone out.
  dispatch::RunLoop::main().performBlock([this, transaction, outcome] {
    {
      // The settled state is written under the lock that finishTransaction reads state_ under.
      // Only Purchased and Restored receive an identifier and a date; other states keep none.
      dispatch::MutexLock lock(state().lock);
      transaction->state_ = outcome.state;
      transaction->error_ = outcome.error;
      if (outcome.state == SKPaymentTransactionState::Purchased || outcome.state == SKPaymentTransactionState::Restored) {
        transaction->identifier_ = nextTransactionIdentifier(state());
        transaction->date_ = foundation::Date{foundation::Clock::now()};
      }
    }
    deliver({transaction});
  });
}

// Null, still-Purchasing and not-pending transactions are ignored, so finishing the same
// transaction twice moves it only once.
void SKPaymentQueue::finishTransaction(const std::shared_ptr<SKPaymentTransaction>& transaction) {
  if (!transaction) return;
  auto& s = state();
  dispatch::MutexLock lock(s.lock);
  if (transaction->state_ == SKPaymentTransactionState::Purchasing) return;
  auto it = std::find(s.pending.begin(), s.pending.end(), transaction);
  if (it == s.pending.end()) return;
  s.pending.erase(it);
  s.finished.push_back(transaction);
}

// Returns a copy of the pending list only; finished transactions are not included.
SKPaymentTransactions SKPaymentQueue::transactions() const {
  dispatch::MutexLock lock(state().lock);
  return state().pending;
}

// Returns null while the store is set to refuse requests, so callers must check the result.
std::shared_ptr<SKProductsRequest> SKProductsRequest::initWithProductIdentifiers(std::set<std::string> identifiers) {
  {
    dispatch::MutexLock lock(state().lock);
    if (state().productsRequestsCannotBeMade) return nullptr;
  }
  return std::shared_ptr<SKProductsRequest>(new SKProductsRequest(std::move(identifiers)));
}

// The count, the error and the catalogue split are all fixed under the lock at start time, so
// later catalogue changes do not alter this answer.
void SKProductsRequest::start() {
  auto& s = state();
  std::optional<SKError> error;
  SKProductsResponse response;
  {
    dispatch::MutexLock lock(s.lock);
    ++s.productsRequests;
    error = s.productsRequestError;
    for (const auto& id : identifiers_) {
      if (auto it = s.catalogue.find(id); it != s.catalogue.end()) {
        response.products.push_back(it->second);
      } else {
        response.invalidProductIdentifiers.push_back(id);
      }
    }
  }
  // The block holds the request strongly until it runs. The delegate is weak, so a request whose
  // delegate is gone, or that was cancelled before the block runs, answers nobody. A set error
  // wins over the response even when products matched.
  dispatch::RunLoop::main().performBlock([self = shared_from_this(), error, response] {
    auto delegate = self->delegate_.lock();
    if (self->cancelled_ || !delegate) return;
    if (error) {
      delegate->requestDidFailWithError(*self, *error);
    } else {
      delegate->productsRequestDidReceiveResponse(*self, response);
    }
  });
}

SKTestStore& SKTestStore::shared() {
  static SKTestStore store;
  return store;
}

// Observers and the transaction counter are left alone, so identifiers keep rising across resets.
// The product-page controls are reset as well.
void SKTestStore::reset() {
  auto& s = state();
  dispatch::MutexLock lock(s.lock);
  s.catalogue.clear();
  s.outcomes.clear();
  s.canMakePayments = true;
  s.productsRequestError.reset();
  s.productsRequestsCannotBeMade = false;
  s.pending.clear();
  s.finished.clear();
  s.payments.clear();
  s.productsRequests = 0;
  SKTestProductPages::reset();
}

// Keyed by product identifier, so adding the same identifier again replaces the earlier product.
void SKTestStore::addProduct(SKProduct product) {
  dispatch::MutexLock lock(state().lock);
  auto id = product.productIdentifier;
  state().catalogue[id] = std::move(product);
}

void SKTestStore::removeProduct(const std::string& productIdentifier) {
  dispatch::MutexLock lock(state().lock);
  state().catalogue.erase(productIdentifier);
}

void SKTestStore::setCanMakePayments(bool can) {
  dispatch::MutexLock lock(state().lock);
  state().canMakePayments = can;
}

void SKTestStore::setProductsRequestError(std::optional<SKError> error) {
  dispatch::MutexLock lock(state().lock);
  state().productsRequestError = std::move(error);
}

void SKTestStore::setProductsRequestsCannotBeMade(bool cannot) {
  dispatch::MutexLock lock(state().lock);
  state().productsRequestsCannotBeMade = cannot;
}

void SKTestStore::setPaymentOutcome(const std::string& productIdentifier, Outcome outcome) {
  dispatch::MutexLock lock(state().lock);
  state().outcomes[productIdentifier] = std::move(outcome);
}

// Queues a transaction directly in the given state, without going through addPayment, so it does
// not appear in paymentsAdded. Only Purchased or Restored get an identifier and a date. It sits in
// pending, so finishTransaction can move it unless its state is Purchasing.
std::shared_ptr<SKPaymentTransaction> SKTestStore::deliverTransaction(const std::string& productIdentifier,
                                                                      std::int64_t quantity,
                                                                      SKPaymentTransactionState transactionState,
                                                                      std::optional<SKError> error) {
  auto payment = SKPayment::paymentWithProductIdentifier(productIdentifier);
  payment->setQuantity(quantity);
  std::shared_ptr<SKPaymentTransaction> transaction;
  {
    auto& s = state();
    dispatch::MutexLock lock(s.lock);
    const bool settled =
        transactionState == SKPaymentTransactionState::Purchased || transactionState == SKPaymentTransactionState::Restored;
    transaction = std::make_shared<SKPaymentTransaction>(
        payment, transactionState, settled ? std::optional(nextTransactionIdentifier(s)) : std::nullopt,
        settled ? std::optional(foundation::Date{foundation::Clock::now()}) : std::nullopt, std::move(error));
    s.pending.push_back(transaction);
  }
  SKPaymentQueue::defaultQueue().deliver({transaction});
  return transaction;
}

int SKTestStore::productsRequestsStarted() const {
  dispatch::MutexLock lock(state().lock);
  return state().productsRequests;
}

std::vector<std::shared_ptr<const SKPayment>> SKTestStore::paymentsAdded() const {
  dispatch::MutexLock lock(state().lock);
  return state().payments;
}

SKPaymentTransactions SKTestStore::finishedTransactions() const {
  dispatch::MutexLock lock(state().lock);
  return state().finished;
}

}  // namespace storekit
