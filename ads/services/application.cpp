/*
 * Builds and serves the process-wide application object. create() constructs it and only then runs
 * init(), because init() calls shared_from_this(), which needs an owning shared_ptr to exist
 * first. init() reads the bundle facts, makes the session and the statistics dictionary, creates
 * three serial queues and starts observing when the host becomes active. Each piece of shared
 * state has one guard: the state source its mutex, appFinishedLaunching_ monitor_, the pending
 * per-ad set the notification queue, slot statistics and the backgrounding ad the statistics
 * queue, and adapter names and the trace counter the lock queue.
 */
#include "ads/services/application.h"

#include <filesystem>

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/device_path.h"
#include "platform/foundation/property_list.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/uikit/application.h"

using foundation::Dictionary;
using foundation::Value;

namespace {
dispatch::Mutex& stateSourceMutex() {
  static dispatch::Mutex m;
  return m;
}
std::function<long()>& stateSource() WV_REQUIRES(stateSourceMutex()) {
  static std::function<long()> f;
  return f;
}
}  // namespace

// Only a read failure fills `error`. Bytes that do not parse, or whose root is not a dictionary,
// return nullopt and leave `error` untouched.
std::optional<Dictionary> QMAPropertyListDictionaryFromFile(const std::string& path, foundation::Error* error) {
  auto bytes = foundation::readFileBytes(path);
  if (!bytes) {
    if (error) *error = qma_errorWithCodeDescription(1, qma_localizedDescriptionForErrorCode(1));
    return std::nullopt;
  }
  auto plist = foundation::propertyListFromData(*bytes);
  if (!plist || !plist->asDictionary()) return std::nullopt;
  return *plist->asDictionary();
}

std::shared_ptr<QMAApplication> QMAApplication::create() {
  std::shared_ptr<QMAApplication> a(new QMAApplication());
  a->init();
  return a;
}

const std::shared_ptr<QMAApplication>& QMAApplication::sharedInstance() {
  // Never destroyed: the process object's teardown at exit would reach queues whose
  // thread-local state is already gone.
  static const auto* app = new std::shared_ptr<QMAApplication>(create());
  return *app;
}

void QMAApplication::setApplicationStateSource(std::function<long()> source) {
  dispatch::MutexLock lock(stateSourceMutex());
  stateSource() = std::move(source);
}

void QMAApplication::init() {
  auto& bundle = foundation::Bundle::main();
  const Value v = bundle.objectForInfoDictionaryKey(foundation::kCFBundleVersionKey);
  version_ = v.asString() ? *v.asString() : "";
  mainBundleIdentifier_ = bundle.bundleIdentifier();
  currentSession_ = std::make_shared<QMASession>();
  statistics_ = QMAStatisticDictionary::initWithDelegate({});
  notificationSerialQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.application-notification");
  statisticsSerialQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.application-statistics");
  lockQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.application-ivar-lock");
  statistics_->setObjectForKeyShouldNotifyDelegate(Value(currentSession_->uniqueID()), "session_id", false);
  statistics_->decrementNumberForKeyShouldNotifyDelegate("preqs", false);
  // The observer captures a weak pointer, so the notification center does not keep the object
  // alive. A notification that arrives after the object is gone does nothing, and the destructor
  // removes the observer.
  std::weak_ptr<QMAApplication> weak = shared_from_this();
  appBecameActiveObserver_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
      "UIApplicationDidBecomeActiveNotification", nullptr, dispatch::OperationQueue::mainQueue(),
      [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->didBecomeActive();
      });
}

QMAApplication::~QMAApplication() {
  foundation::NotificationCenter::defaultCenter().removeObserver(appBecameActiveObserver_);
  if (statistics_) statistics_->didFinishModifying();
}

long QMAApplication::applicationState() {
  dispatch::MutexLock lock(stateSourceMutex());
  // The source runs with the mutex held, so a replacement cannot swap it out mid-call. Without a
  // source, the UIKit value is cast to long.
  return stateSource() ? stateSource()() : static_cast<long>(uikit::Application::sharedApplication()->applicationState());
}

bool QMAApplication::isAppActive() {
  // The state is read before monitor_ is taken, so the two locks are never held together. For
  // example, background after launching gives false, background before launching finished gives
  // true, and inactive gives true.
  const long state = applicationState();
  dispatch::MutexLock lock(monitor_);
  return !(state == QMAApplicationStateBackground && appFinishedLaunching_);
}

bool QMAApplication::appFinishedLaunching() {
  dispatch::MutexLock lock(monitor_);
  return appFinishedLaunching_;
}

void QMAApplication::setAppFinishedLaunching(bool finished) {
  dispatch::MutexLock lock(monitor_);
  appFinishedLaunching_ = finished;
}

std::optional<std::string> QMAApplication::iTunesMetadataPath() const {
  // The documents folder sits in the application's container; the store metadata beside it.
  std::string documents = foundation::homeDirectory() + "/Documents";
  // Example: home /h gives /h/Documents/../iTunesMetadata.plist, which lexical normalisation turns
  // into /h/iTunesMetadata.plist without touching the disk. A value is always returned.
  return std::filesystem::path(documents + "/../iTunesMetadata.plist").lexically_normal().string();
}

const Dictionary& QMAApplication::iTunesMetadata() const {
  // A function-local static is filled once, on the first call, by whichever instance makes it.
  // Every later call returns that same dictionary.
  static const Dictionary metadata = [this] {
    auto path = iTunesMetadataPath();
    if (!path) return Dictionary{};
    return QMAPropertyListDictionaryFromFile(*path).value_or(Dictionary{});
  }();
  return metadata;
}

QMAStatisticDictionarySet QMAApplication::pendingAdStatistics() {
  QMAStatisticDictionarySet taken;
  // Swapping inside the queue's block empties the pending set and hands over its contents in one
  // step. A dictionary delivered afterwards lands in the fresh set.
  notificationSerialQueue_->sync([&] { taken.swap(adStatistics_); });
  return taken;
}

void QMAApplication::didUpdateStatisticDictionary(const std::shared_ptr<QMAStatisticDictionary>& dictionary) {
  // Delivered on the notification queue, which guards the pending set.
  adStatistics_.insert(dictionary);
}

std::uint64_t QMAApplication::nextVistraceID() {
  std::uint64_t id = 0;
  // Pre-increment on the serial lock queue means the first id is 1 and no two callers get the same
  // id.
  lockQueue_->sync([&] { id = ++vistraceID_; });
  return id;
}

void QMAApplication::QMALinkCategories() { QMACategories::linkCategoriesAndClasses(); }

std::optional<std::vector<std::string>> QMAApplication::availableAdapterNames() {
  std::optional<std::vector<std::string>> names;
  lockQueue_->sync([&] { names = availableAdapterNames_; });
  return names;
}

void QMAApplication::setAvailableAdapterNames(std::vector<std::string> names) {
  // The block holds a strong reference, so the object outlives the write. The serial queue runs
  // the write before any read submitted after it.
  lockQueue_->async([self = shared_from_this(), names = std::move(names)] { self->availableAdapterNames_ = names; });
}

QMAStatisticDictionarySet QMAApplication::adStatistics() {
  QMAStatisticDictionarySet copy;
  // Unlike pendingAdStatistics, this copy leaves the pending set as it is.
  notificationSerialQueue_->sync([&] { copy = adStatistics_; });
  return copy;
}

std::map<std::string, std::shared_ptr<QMAStatisticDictionary>> QMAApplication::slotStatistics() {
  std::map<std::string, std::shared_ptr<QMAStatisticDictionary>> copy;
  statisticsSerialQueue_->sync([&] { copy = slotStatistics_; });
  return copy;
}

std::shared_ptr<QMAAdWithStatistics> QMAApplication::backgroundingAd() {
  std::shared_ptr<QMAAdWithStatistics> ad;
  statisticsSerialQueue_->sync([&] { ad = backgroundingAd_; });
  return ad;
}
