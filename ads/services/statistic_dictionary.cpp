/*
 * Keeps two statistics stores. QMAStatisticDictionary holds typed values in memory and runs every
 * write on its serial queue. Reads wait on that queue, and a burst of writes asking for notice
 * yields one delegate call on the delegate's own queue. QMAStatisticsCore holds a plain dictionary
 * under a mutex and is bound to a user-defaults key by setIdentifier. After each change it
 * schedules a single coalesced write of a copy on its queue. The process-terminate notice waits
 * for that queue so pending writes land.
 */
#include "ads/services/statistic_dictionary.h"

#include "ads/services/utilities.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/sync/annotated_mutex.h"

using foundation::Dictionary;
using foundation::Value;

QMAStatisticValue QMAStatisticValue::decimalNumber(Value number) { return QMAStatisticValue(std::move(number), Kind::DecimalNumber); }

QMAStatisticValue QMAStatisticValue::mutableArray(foundation::Array elements) {
  return QMAStatisticValue(Value(std::move(elements)), Kind::MutableArray);
}

std::shared_ptr<QMAStatisticDictionary> QMAStatisticDictionary::initWithQueueLabelDelegate(
    const std::string& label, std::weak_ptr<QMAStatisticDictionaryDelegate> delegate) {
  // The private constructor rules out make_shared. The object must be owned by a shared_ptr before
  // any write, since writes call shared_from_this.
  std::shared_ptr<QMAStatisticDictionary> d(new QMAStatisticDictionary());
  d->serialQueue_ = dispatch::Queue::createSerial(label);
  dispatch::MutexLock lock(d->delegateLock_);
  d->delegate_ = std::move(delegate);
  return d;
}

std::shared_ptr<QMAStatisticDictionary> QMAStatisticDictionary::initWithDelegate(
    std::weak_ptr<QMAStatisticDictionaryDelegate> delegate) {
  return initWithQueueLabelDelegate(kDefaultQueueLabel, std::move(delegate));
}

std::shared_ptr<QMAStatisticDictionary> QMAStatisticDictionary::init() { return initWithDelegate({}); }

void QMAStatisticDictionary::setDelegate(std::weak_ptr<QMAStatisticDictionaryDelegate> delegate) {
  dispatch::MutexLock lock(delegateLock_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<QMAStatisticDictionaryDelegate> QMAStatisticDictionary::delegate() const {
  dispatch::MutexLock lock(delegateLock_);
  return delegate_.lock();
}

void QMAStatisticDictionary::dispatchAsyncShouldNotifyDelegateBlock(bool notify, std::function<void()> block) {
  // A write is a few map operations: an idle queue takes it on the writer's thread rather
  // than waking a pool thread for each (a load writes a dozen).
  serialQueue_->asyncOrRunIfIdle([self = shared_from_this(), notify, block = std::move(block)] {
    // After didFinishModifying flips this flag, writes still waiting on the queue are dropped, and
    // so is their notice.
    if (!self->allowDictionaryModification_) return;
    block();
    // The notice is requested after the block runs, so a write that changed nothing, such as
    // adding to a key of another kind, still notifies. Three notifying writes queued together: the
    // first sets the flag and queues the notice behind the other two, those two skip, and one
    // notice follows.
    if (notify && !self->hasEnqueuedNotificationBlock_) self->enqueueNotificationBlock();
  });
}

void QMAStatisticDictionary::enqueueNotificationBlock() {
  hasEnqueuedNotificationBlock_ = true;
  // Behind the writes already queued, so one notice covers the whole burst.
  serialQueue_->async([self = shared_from_this()] {
    // The flag is cleared before delivery, so a write queued after this point asks for a fresh
    // notice.
    self->hasEnqueuedNotificationBlock_ = false;
    auto delegate = self->delegate();
    if (!delegate) return;
    auto queue = delegate->notificationQueue();
    if (!queue) return;
    // Holding self keeps the dictionary alive until the delegate's queue runs the call. The
    // delegate is looked up again there, because didFinishModifying may have cleared it meanwhile.
    queue->asyncOrRunIfIdle([self] {
      if (auto d = self->delegate()) d->didUpdateStatisticDictionary(self);
    });
  });
}

void QMAStatisticDictionary::setObjectForKeyShouldNotifyDelegate(QMAStatisticValue value, const std::string& key,
                                                                 bool notify) {
  // Capturing this is enough, because the wrapper captures a shared_ptr to the dictionary.
  dispatchAsyncShouldNotifyDelegateBlock(notify, [this, value = std::move(value), key]() mutable {
    statistics_.insert_or_assign(key, std::move(value));
  });
}

void QMAStatisticDictionary::setObjectForKeyedSubscript(QMAStatisticValue value, const std::string& key) {
  setObjectForKeyShouldNotifyDelegate(std::move(value), key, false);
}

Value QMAStatisticDictionary::objectForKey(const std::string& key) const {
  Value v;
  // Waiting on the serial queue puts this read after every write queued before it, including this
  // thread's own.
  serialQueue_->sync([&] {
    if (auto it = statistics_.find(key); it != statistics_.end()) v = it->second.value();
  });
  return v;
}

std::optional<QMAStatisticValue> QMAStatisticDictionary::statisticValueForKey(const std::string& key) const {
  std::optional<QMAStatisticValue> v;
  serialQueue_->sync([&] {
    if (auto it = statistics_.find(key); it != statistics_.end()) v = it->second;
  });
  return v;
}

void QMAStatisticDictionary::addDecimalNumberToNumberForKeyShouldNotifyDelegate(const Value& decimal,
                                                                               const std::string& key, bool notify) {
  // A non-number is rejected before anything is queued, so no notice follows.
  if (!decimal.isNumber()) return;
  dispatchAsyncShouldNotifyDelegateBlock(notify, [this, decimal, key] {
    auto it = statistics_.find(key);
    if (it == statistics_.end()) {
      // A missing key starts at the added amount, as though from zero.
      statistics_.insert_or_assign(key, QMAStatisticValue::decimalNumber(decimal));
      return;
    }
    // Counters set as plain values, even numeric ones, are left untouched.
    if (it->second.kind() != QMAStatisticValue::Kind::DecimalNumber) return;
    const Value& current = it->second.value();
    // Integer plus integer stays an integer. Otherwise both sides become doubles, so 2 + 0.5 gives
    // 2.5.
    if (current.asInteger() && decimal.asInteger()) {
      it->second.value() = Value(*current.asInteger() + *decimal.asInteger());
    } else {
      it->second.value() = Value(current.doubleValue().value_or(0) + decimal.doubleValue().value_or(0));
    }
  });
}

void QMAStatisticDictionary::incrementNumberForKeyShouldNotifyDelegate(const std::string& key, bool notify) {
  // Like the decrement below, this reuses the add path with ±1, so a missing key becomes 1 or -1.
  addDecimalNumberToNumberForKeyShouldNotifyDelegate(Value(1), key, notify);
}

void QMAStatisticDictionary::decrementNumberForKeyShouldNotifyDelegate(const std::string& key, bool notify) {
  addDecimalNumberToNumberForKeyShouldNotifyDelegate(Value(-1), key, notify);
}

void QMAStatisticDictionary::addObjectToArrayWithKeyShouldNotifyDelegate(const Value& object, const std::string& key,
                                                                        bool notify) {
  dispatchAsyncShouldNotifyDelegateBlock(notify, [this, object, key] {
    auto it = statistics_.find(key);
    if (it == statistics_.end()) {
      // A missing key starts a one-element mutable array.
      statistics_.insert_or_assign(key, QMAStatisticValue::mutableArray({object}));
      return;
    }
    // A plain value that holds an array still does not grow. Only values made with mutableArray
    // are appended to.
    if (it->second.kind() != QMAStatisticValue::Kind::MutableArray) return;
    it->second.value().asArray()->push_back(object);
  });
}

Dictionary QMAStatisticDictionary::dictionary() const {
  Dictionary d;
  serialQueue_->sync([&] {
    // Values are copied into the snapshot while on the queue, so the caller never reads the live
    // map.
    for (const auto& [k, v] : statistics_) d.emplace(k, v.value());
  });
  return d;
}

void QMAStatisticDictionary::didFinishModifying() {
  // Writes queued before this still run. Writes queued after it are dropped.
  serialQueue_->sync([&] { allowDictionaryModification_ = false; });
  // This runs after any notice block already queued, so those notices have reached the delegate's
  // queue. The empty sync on that queue then waits for them to be delivered.
  serialQueue_->sync([&] {
    auto d = delegate();
    if (!d) return;
    if (auto q = d->notificationQueue()) q->sync([] {});
  });
  // The delegate is released only after pending notices are delivered.
  setDelegate({});
}

std::string QMAStatisticDictionary::description() const {
  Dictionary contents = dictionary();
  // If pretty JSON fails, the plain value description is used instead.
  auto json = qma_JSONStringPretty(contents, true);
  return foundation::stringWithFormat("<%@: %p>\nqueue: %s\nstatistics: %@", "QMAStatisticDictionary", this,
                                      serialQueue_->label(), json ? *json : foundation::description(Value(contents)));
}

// Persisted store ----------------------------------------------------------------------

std::shared_ptr<QMAStatisticsCore> QMAStatisticsCore::init() {
  // The private constructor rules out make_shared.
  std::shared_ptr<QMAStatisticsCore> c(new QMAStatisticsCore());
  c->lockQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.statistics");
  // The observer holds a weak reference, so the notification center never keeps the store alive.
  std::weak_ptr<QMAStatisticsCore> weak = c;
  c->terminateObserver_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
      "UIApplicationWillTerminateNotification", nullptr, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->applicationWillTerminate();
      });
  return c;
}

QMAStatisticsCore::~QMAStatisticsCore() {
  // The observer is removed so the notification center no longer calls into the destroyed store.
  foundation::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

// The empty sync returns only after every write already queued has finished.
void QMAStatisticsCore::applicationWillTerminate() { lockQueue_->sync([] {}); }

void QMAStatisticsCore::setIdentifier(const std::string& identifier) {
  dispatch::MutexLock lock(mu_);
  // Re-setting the same identifier skips the reload, so stored values do not overwrite newer
  // in-memory ones.
  if (identifier_ == identifier) return;
  identifier_ = identifier;
  userDefaultsKey_ = "quillon_stats_" + identifier;
  // The load runs under the same lock as the key change, so no change lands between binding and
  // merging.
  loadLocked();
}

std::optional<std::string> QMAStatisticsCore::identifier() const {
  dispatch::MutexLock lock(mu_);
  return identifier_;
}

void QMAStatisticsCore::loadPersistentStatistics() {
  dispatch::MutexLock lock(mu_);
  loadLocked();
}

void QMAStatisticsCore::savePersistentStatistics() {
  dispatch::MutexLock lock(mu_);
  scheduleSaveLocked();
}

void QMAStatisticsCore::loadLocked() {
  // Before setIdentifier there is no key, so load and save do nothing.
  if (!userDefaultsKey_) return;
  auto stored = foundation::UserDefaults::standardUserDefaults()->dictionaryForKey(*userDefaultsKey_);
  if (!stored) return;
  // Stored entries overwrite same-named keys and leave others alone. For example, {a:1,b:2} merged
  // with a stored {b:5} gives {a:1,b:5}.
  for (auto& [k, v] : *stored) statistics_.insert_or_assign(k, std::move(v));
}

void QMAStatisticsCore::scheduleSaveLocked() {
  // Writing the record takes the file system's time: it happens on the queue, so neither
  // a change nor a read waits for the disk. Changes that come while a write is queued join
  // it, since the write takes the record as it is when it starts: each change still
  // reaches the file, in order, and at most one write waits behind the one under way.
  if (!userDefaultsKey_ || saveScheduled_) return;
  saveScheduled_ = true;
  lockQueue_->async([self = shared_from_this()] {
    Dictionary record;
    std::string key;
    {
      dispatch::MutexLock lock(self->mu_);
      // The flag is cleared before copying, so a change made after the copy schedules another
      // write instead of being lost.
      self->saveScheduled_ = false;
      if (!self->userDefaultsKey_) return;
      // The record is copied under mu_, and the disk write happens after the lock is released.
      record = self->statistics_;
      key = *self->userDefaultsKey_;
    }
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObjectForKey(Value(std::move(record)), key);
    defaults->synchronize();
  });
}

void QMAStatisticsCore::change(const std::function<void(Dictionary&)>& edit) {
  dispatch::MutexLock lock(mu_);
  // The edit and the scheduling happen in one hold of mu_, so every change is covered by a queued
  // write.
  edit(statistics_);
  scheduleSaveLocked();
}

void QMAStatisticsCore::setObjectForKey(const Value& value, const std::string& key) {
  change([&](Dictionary& d) { d.insert_or_assign(key, value); });
}

Value QMAStatisticsCore::objectForKey(const std::string& key) const {
  dispatch::MutexLock lock(mu_);
  if (auto it = statistics_.find(key); it != statistics_.end()) return it->second;
  return Value();
}

void QMAStatisticsCore::appendStringToArrayForKey(const std::optional<std::string>& string, const std::string& key) {
  // A missing string changes nothing and schedules no save.
  if (!string) return;
  change([&](Dictionary& d) {
    auto it = d.find(key);
    // A missing or non-array value is replaced by an empty array. For example, "x" under the key
    // becomes ["s"] after appending "s".
    if (it == d.end() || !it->second.asArray()) {
      d.insert_or_assign(key, Value(foundation::Array{}));
      it = d.find(key);
    }
    it->second.asArray()->push_back(Value(*string));
  });
}

void QMAStatisticsCore::removeObjectForKey(const std::string& key) {
  change([&](Dictionary& d) { d.erase(key); });
}

void QMAStatisticsCore::removeAllObjects() {
  // The save that follows stores an empty record under the key.
  change([](Dictionary& d) { d.clear(); });
}
