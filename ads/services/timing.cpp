/*
 * Times spans in milliseconds and keeps named timings persisted across runs. QMATiming guards
 * start, end, user data and the explicit-end flag with one mutex, and converts to and from a
 * dictionary record. QMATimingManager maps categories to shared timings and is bound to a
 * user-defaults key by setIdentifier, which loads stored records. Each add hands the latest table
 * to a serial queue. The queue serializes each timing at write time. Pending writes are drained on
 * terminate and in the destructor.
 */
#include "ads/services/timing.h"

#include "ads/services/absolute_time.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/sync/annotated_mutex.h"

using foundation::Dictionary;
using foundation::Value;

namespace {
// A null pointer or a value with no long-long reading gives 0, which the timing treats as not set.
std::uint64_t u64(const Value* v) {
  if (!v) return 0;
  if (auto i = v->longLongValue()) return static_cast<std::uint64_t>(*i);
  return 0;
}
}  // namespace

std::shared_ptr<QMATiming> QMATiming::initWithCategory(const std::optional<std::string>& category) {
  std::shared_ptr<QMATiming> t(new QMATiming());
  dispatch::MutexLock lock(t->mu_);
  // Without a category, the name is built from the object's address, so live timings get distinct
  // names.
  t->category_ = category ? *category : foundation::stringWithFormat("%@ (%p)", "QMATiming", t.get());
  return t;
}

std::shared_ptr<QMATiming> QMATiming::initWithDictionaryRepresentation(const Dictionary& record) {
  const std::string* category = foundation::stringForKey(record, "category");
  // A missing or non-string category gets the generated name.
  auto t = initWithCategory(category ? std::optional<std::string>(*category) : std::nullopt);
  auto get = [&](const char* k) -> const Value* {
    auto it = record.find(k);
    return it == record.end() ? nullptr : &it->second;
  };
  dispatch::MutexLock lock(t->mu_);
  t->startTimestamp_ = u64(get("start"));
  t->endTimestamp_ = u64(get("end"));
  // User data is taken only when the record holds a dictionary there.
  if (const Dictionary* ud = foundation::dictionaryForKey(record, "userData")) t->userData_ = *ud;
  return t;
}

Dictionary QMATiming::dictionaryRepresentation() const {
  Dictionary d;
  dispatch::MutexLock lock(mu_);
  d["category"] = category_;
  d["start"] = Value(static_cast<unsigned long long>(startTimestamp_));
  d["end"] = Value(static_cast<unsigned long long>(endTimestamp_));
  // Empty user data is left out of the record.
  if (!userData_.empty()) d["userData"] = userData_;
  return d;
}

// The copy is rebuilt from the record, which does not carry explicitEnd.
std::shared_ptr<QMATiming> QMATiming::copy() const { return initWithDictionaryRepresentation(dictionaryRepresentation()); }

std::string QMATiming::description() const {
  return foundation::stringWithFormat("%@ (%p): %@", "QMATiming", this, Value(dictionaryRepresentation()));
}

void QMATiming::start() {
  // The clock is read before locking, so the lock is held only for the stores.
  const std::uint64_t now = QMACurrentAbsoluteTimeInMilliseconds();
  dispatch::MutexLock lock(mu_);
  startTimestamp_ = now;
  // Restarting clears any earlier end, so the timing is active again.
  endTimestamp_ = 0;
}

void QMATiming::end() {
  const std::uint64_t now = QMACurrentAbsoluteTimeInMilliseconds();
  dispatch::MutexLock lock(mu_);
  // Ending a timing that was never started leaves it at zero.
  if (startTimestamp_ != 0) endTimestamp_ = now;
}

void QMATiming::reset() {
  dispatch::MutexLock lock(mu_);
  startTimestamp_ = endTimestamp_ = 0;
}

std::uint64_t QMATiming::startTimestamp() const {
  dispatch::MutexLock lock(mu_);
  return startTimestamp_;
}

std::uint64_t QMATiming::endTimestamp() const {
  dispatch::MutexLock lock(mu_);
  return endTimestamp_;
}

void QMATiming::setStartTimestamp(std::uint64_t ms) {
  dispatch::MutexLock lock(mu_);
  startTimestamp_ = ms;
}

void QMATiming::setEndTimestamp(std::uint64_t ms) {
  dispatch::MutexLock lock(mu_);
  endTimestamp_ = ms;
}

std::uint64_t QMATiming::elapsedMilliseconds() const {
  dispatch::MutexLock lock(mu_);
  // A finished span is end minus start. For example, start 1000 and end 1500 give 500.
  if (endTimestamp_ >= startTimestamp_) return endTimestamp_ - startTimestamp_;
  // An unfinished timing marked as explicitly ended reports 0 instead of running on.
  if (explicitEnd_) return 0;
  // Timestamps restored from an earlier run come from that run's clock, which may be
  // ahead of this one: never let the difference wrap around.
  const std::uint64_t now = QMACurrentAbsoluteTimeInMilliseconds();
  // An active timing measures up to now. A start ahead of this run's clock gives 0.
  return now > startTimestamp_ ? now - startTimestamp_ : 0;
}

std::string QMATiming::elapsedMillisecondsString() const { return std::to_string(elapsedMilliseconds()); }

bool QMATiming::isActive() const {
  dispatch::MutexLock lock(mu_);
  // A timing is active only when it has started and has not ended.
  return startTimestamp_ != 0 && endTimestamp_ == 0;
}

void QMATiming::setValueForKey(const Value& value, const std::string& key) {
  // Null values are ignored, so they cannot be stored.
  if (value.isNull()) return;
  dispatch::MutexLock lock(mu_);
  userData_[key] = value;
}

Value QMATiming::valueForKey(const std::string& key) const {
  dispatch::MutexLock lock(mu_);
  if (auto it = userData_.find(key); it != userData_.end()) return it->second;
  return Value();
}

void QMATiming::removeValueForKey(const std::string& key) {
  dispatch::MutexLock lock(mu_);
  userData_.erase(key);
}

bool QMATiming::explicitEnd() const {
  dispatch::MutexLock lock(mu_);
  return explicitEnd_;
}

void QMATiming::setExplicitEnd(bool explicitEnd) {
  dispatch::MutexLock lock(mu_);
  explicitEnd_ = explicitEnd;
}

// Manager ------------------------------------------------------------------------------

std::shared_ptr<QMATimingManager> QMATimingManager::init() {
  std::shared_ptr<QMATimingManager> m(new QMATimingManager());
  // One serial queue carries every save, so writes reach the defaults in order.
  m->savingQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.timing");
  std::weak_ptr<QMATimingManager> weak = m;
  m->terminateObserver_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
      "UIApplicationWillTerminateNotification", nullptr, nullptr, [weak](const foundation::Notification&) {
        // A weak reference, so the notification center does not keep the manager alive.
        if (auto self = weak.lock()) self->applicationWillTerminate();
      });
  return m;
}

QMATimingManager::~QMATimingManager() {
  foundation::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
  // Waiting here keeps the manager alive for any save block that captured this.
  savingQueue_->sync([] {});
}

void QMATimingManager::applicationWillTerminate() { savingQueue_->sync([] {}); }

void QMATimingManager::setIdentifier(const std::string& identifier) {
  identifier_ = identifier;
  userDefaultsKey_ = "quillon_timing_" + identifier;
  loadPersistentTimings();
}

void QMATimingManager::loadPersistentTimings() {
  if (!userDefaultsKey_) return;
  auto stored = foundation::UserDefaults::standardUserDefaults()->dictionaryForKey(*userDefaultsKey_);
  if (!stored) return;
  // Non-dictionary entries are skipped. Loaded categories replace same-named ones in memory, and
  // others stay.
  for (const auto& [category, record] : *stored)
    if (const Dictionary* r = record.asDictionary()) timings_[category] = QMATiming::initWithDictionaryRepresentation(*r);
}

void QMATimingManager::savePersistentTimings() {
  if (!userDefaultsKey_) return;
  // The table as it is now replaces one still waiting to be written: a write takes the
  // latest table, and at most one waits behind the one under way.
  dispatch::MutexLock lock(pendingMutex_);
  // The copy shares the QMATiming objects, so changes made to a timing before the write runs are
  // still saved.
  pendingTable_ = timings_;
  pendingKey_ = *userDefaultsKey_;
  // A save already queued will pick up this newer table.
  if (saveQueued_) return;
  saveQueued_ = true;
  // The destructor waits for the queue, so the manager outlives the block.
  savingQueue_->async([this] {
    std::map<std::string, std::shared_ptr<QMATiming>> snapshot;
    std::string key;
    {
      dispatch::MutexLock taking(pendingMutex_);
      // The flag is cleared while holding the lock, so a later save queues again.
      saveQueued_ = false;
      snapshot = std::move(pendingTable_);
      key = std::move(pendingKey_);
    }
    Dictionary table;
    for (const auto& [category, timing] : snapshot) table[category] = timing->dictionaryRepresentation();
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObjectForKey(Value(std::move(table)), key);
    defaults->synchronize();
  });
}

void QMATimingManager::addTiming(const std::shared_ptr<QMATiming>& timing) {
  if (timing) timings_[timing->category()] = timing;
  // A null timing changes nothing but still saves the current table.
  savePersistentTimings();
}

std::shared_ptr<QMATiming> QMATimingManager::addTimingWithCategory(const std::string& category) {
  auto t = QMATiming::initWithCategory(category);
  addTiming(t);
  return t;
}

std::shared_ptr<QMATiming> QMATimingManager::timingForCategory(const std::string& category) const {
  auto it = timings_.find(category);
  // A missing category gives nullptr.
  return it == timings_.end() ? nullptr : it->second;
}

void QMATimingManager::removeTiming(const std::shared_ptr<QMATiming>& timing) {
  // Removals change only the in-memory table. The stored record changes at the next save.
  if (timing) timings_.erase(timing->category());
}

void QMATimingManager::removeTimingForCategory(const std::string& category) { timings_.erase(category); }

void QMATimingManager::removeTimingsForCategories(const std::vector<std::string>& categories) {
  for (const auto& c : categories) timings_.erase(c);
}

void QMATimingManager::removeAllTimings() { timings_.clear(); }

std::vector<std::shared_ptr<QMATiming>> QMATimingManager::timings() const {
  std::vector<std::shared_ptr<QMATiming>> out;
  for (const auto& [c, t] : timings_) out.push_back(t);
  return out;
}

std::vector<std::string> QMATimingManager::categories() const {
  std::vector<std::string> out;
  for (const auto& [c, t] : timings_) out.push_back(c);
  return out;
}
