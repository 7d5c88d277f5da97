/*
 * Collects named latency timings per action and sends them as GET pings. A start puts a timing in
 * its recorder's ongoing map. An end moves it to the completed map with its length.
 * URLStringForTimeRecorder reads the valid completed timings into a URL and removes them from the
 * recorder. QMACSI samples the process once in create(). On its serial lockQueue_, it counts ad
 * requests and reports every recorder when the count reaches batchSize_ or the timer sets
 * shouldSendReport_. Each recorder's maps, experiment IDs and parameters are read and written
 * inside blocks on that recorder's own serial lockQueue_.
 */
#include "ads/services/csi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include "ads/services/ping_request.h"
#include "ads/services/sdk_version.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/ad_network.h"
#include "platform/net/connection.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/system/device_facts.h"

namespace {

constexpr const char* kWillResignActive = "UIApplicationWillResignActiveNotification";

// With bound 0 this returns a full 32-bit draw; otherwise it returns a uniform value in
// 0..bound-1. The engine is one static shared by all threads and is seeded once, so each draw
// takes the mutex.
std::uint32_t randomNumber(std::uint32_t bound = 0) {
  static dispatch::Mutex mu;
  static std::mt19937 engine WV_GUARDED_BY(mu){std::random_device{}()};
  dispatch::MutexLock lock(mu);
  if (bound == 0) return static_cast<std::uint32_t>(engine());
  return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(engine);
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Rounds to the nearest millisecond, so 0.2504 s gives 250.4 and then 250, and 0.0032 s gives 3.
std::uint64_t milliseconds(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1000.0)); }

}  // namespace

// ---- timings

std::shared_ptr<QMACSIVariableTiming> QMACSIVariableTiming::initWithNameStartTime(const std::optional<std::string>& name,
                                                                                 double start) {
  // A missing name gives null; an empty name is accepted here.
  if (!name) return nullptr;
  std::shared_ptr<QMACSIVariableTiming> timing(new QMACSIVariableTiming());
  timing->name_ = *name;
  {
    dispatch::MutexLock lock(timing->mutex_);
    timing->start_ = start;
  }
  // A strong capture would keep the timing alive through the notification center's block, so the
  // destructor that removes the observer would never run.
  std::weak_ptr<QMACSIVariableTiming> weak = timing;
  timing->observer_ = foundation::NotificationCenter::defaultCenter().addObserverForName(
      kWillResignActive, nullptr, nullptr, [weak](const foundation::Notification&) {
        if (auto t = weak.lock()) t->resigningActive();
      });
  return timing;
}

QMACSIVariableTiming::~QMACSIVariableTiming() {
  if (observer_) foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
}

double QMACSIVariableTiming::start() const {
  dispatch::MutexLock lock(mutex_);
  return start_;
}

void QMACSIVariableTiming::setStart(double start) {
  dispatch::MutexLock lock(mutex_);
  start_ = start;
}

double QMACSIVariableTiming::length() const {
  dispatch::MutexLock lock(mutex_);
  return length_;
}

void QMACSIVariableTiming::setLength(double length) {
  dispatch::MutexLock lock(mutex_);
  length_ = length;
}

bool QMACSIVariableTiming::isValid() const {
  dispatch::MutexLock lock(mutex_);
  // After resigningActive sets start_ to -1, a later endAt still gives a positive length (now +
  // 1), but start_ > 0 fails, so the timing stays invalid.
  return start_ > 0 && length_ > 0;
}

bool QMACSIVariableTiming::isRunning() const {
  dispatch::MutexLock lock(mutex_);
  return length_ < 0;
}

void QMACSIVariableTiming::endAt(double now) {
  dispatch::MutexLock lock(mutex_);
  length_ = now - start_;
}

void QMACSIVariableTiming::resigningActive() {
  // Only a duration that spans the move to the background is unreliable; one that ended
  // before it is a true measurement still waiting for its report.
  dispatch::MutexLock lock(mutex_);
  if (length_ < 0) start_ = -1.0;
}

// ---- recorders

std::shared_ptr<QMACSITimeRecorder> QMACSITimeRecorder::initWithAction(const std::optional<std::string>& action) {
  if (!action) return nullptr;
  std::shared_ptr<QMACSITimeRecorder> recorder(new QMACSITimeRecorder());
  recorder->action_ = *action;
  // All map, ID and parameter state of this recorder is touched inside blocks on this serial
  // queue.
  recorder->lockQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.csi-time-recorder");
  return recorder;
}

double QMACSITimeRecorder::currentTime() { return foundation::Clock::monotonic(); }

// This is the base for irt values. If it is never called, startTime_ stays 0 and irt entries are
// raw clock end times.
void QMACSITimeRecorder::startTimeRecorder() { startTime_ = currentTime(); }

void QMACSITimeRecorder::startTimingVariableWithNameKey(const std::string& name, const std::string& key) {
  if (name.empty()) return;
  // The start time is read on the caller's thread before queuing, so any queue delay is not
  // counted. A second start under the same key replaces the earlier ongoing timing.
  auto timing = QMACSIVariableTiming::initWithNameStartTime(name, currentTime());
  auto self = shared_from_this();
  // Capturing self keeps the recorder alive until the block runs.
  lockQueue_->asyncOrRunIfIdle([self, timing, key] { self->ongoingVariables_[key] = timing; });
}

void QMACSITimeRecorder::endTimingVariableWithNameKey(const std::string& name, const std::string& key) {
  if (name.empty()) return;
  auto self = shared_from_this();
  lockQueue_->asyncOrRunIfIdle([self, key] {
    auto it = self->ongoingVariables_.find(key);
    // An end with no matching start, or one after a cancel, does nothing.
    if (it == self->ongoingVariables_.end()) return;
    auto timing = it->second;
    self->ongoingVariables_.erase(it);
    // Unlike the start, the end time is read when the block runs, not when end was called.
    timing->endAt(currentTime());
    std::string completedKey = key;
    // A key already completed and not yet reported gets a random number appended (for example
    // "ttc" becomes "ttc" plus digits). The timing's name is unchanged, so the report lists that
    // name twice.
    if (self->completedVariables_.count(completedKey))
      completedKey = foundation::stringWithFormat("%@%ld", key, static_cast<long>(randomNumber()));
    self->completedVariables_[completedKey] = timing;
  });
}

// The name is ignored. Only the ongoing entry under the key is dropped, and completed timings
// stay.
void QMACSITimeRecorder::cancelTimingVariableWithNameKey(const std::string&, const std::string& key) {
  auto self = shared_from_this();
  lockQueue_->asyncOrRunIfIdle([self, key] { self->ongoingVariables_.erase(key); });
}

QMACSITimings QMACSITimeRecorder::ongoingVariables() {
  QMACSITimings copy;
  // The map is copied, but the timings in it are the same shared objects the recorder holds.
  lockQueue_->sync([&] { copy = ongoingVariables_; });
  return copy;
}

QMACSITimings QMACSITimeRecorder::completedVariables() {
  QMACSITimings copy;
  lockQueue_->sync([&] { copy = completedVariables_; });
  return copy;
}

void QMACSITimeRecorder::addCompletedVariable(const std::shared_ptr<QMACSIVariableTiming>& timing) {
  // Keyed by the timing's name. Unlike an end, this overwrites any completed timing already under
  // that key.
  if (timing) addCompletedVariableForKey(timing, timing->name());
}

void QMACSITimeRecorder::addCompletedVariableForKey(const std::shared_ptr<QMACSIVariableTiming>& timing,
                                                    const std::string& key) {
  if (!timing) return;
  auto self = shared_from_this();
  lockQueue_->asyncOrRunIfIdle([self, timing, key] { self->completedVariables_[key] = timing; });
}

void QMACSITimeRecorder::removeCompletedVariableForKey(const std::string& key) {
  auto self = shared_from_this();
  lockQueue_->asyncOrRunIfIdle([self, key] { self->completedVariables_.erase(key); });
}

void QMACSITimeRecorder::addExperimentID(const std::optional<std::string>& experimentID) {
  if (!experimentID) return;
  // Duplicates are kept; removeExperimentID erases every equal entry.
  lockQueue_->sync([&] { experimentIDs_.push_back(*experimentID); });
}

void QMACSITimeRecorder::removeExperimentID(const std::optional<std::string>& experimentID) {
  if (!experimentID) return;
  lockQueue_->sync([&] { std::erase(experimentIDs_, *experimentID); });
}

void QMACSITimeRecorder::setCustomizedParameterValueForKey(const std::optional<std::string>& value,
                                                           const std::string& key) {
  // An empty key or missing value is ignored, and a later value for a key overwrites the earlier
  // one.
  if (key.empty() || !value) return;
  lockQueue_->sync([&] { customizedParameters_[key] = *value; });
}

std::vector<std::string> QMACSITimeRecorder::experimentIDs() {
  std::vector<std::string> copy;
  lockQueue_->sync([&] { copy = experimentIDs_; });
  return copy;
}

std::map<std::string, std::string> QMACSITimeRecorder::customizedParameters() {
  std::map<std::string, std::string> copy;
  lockQueue_->sync([&] { copy = customizedParameters_; });
  return copy;
}

// ---- configuration

std::shared_ptr<QMACSIConfiguration> QMACSIConfiguration::initWithServiceName(
    const std::optional<std::string>& serviceName) {
  if (!serviceName) return nullptr;
  std::shared_ptr<QMACSIConfiguration> c(new QMACSIConfiguration());
  c->serviceName_ = *serviceName;
  c->server_ = net::adNetworkURL("/csi");
  return c;
}

void QMACSIConfiguration::setReportingProbability(float probability) {
  // For example, 0.05 gives a threshold of 50, so about 50 of the 1000 draws enable reporting. 1.0
  // or more always enables it, and 0, negative or NaN never does. The 4e9 cap keeps the cast
  // within unsigned range.
  float product = probability * 1000.0f;
  unsigned threshold = product > 0 && std::isfinite(product) ? static_cast<unsigned>(std::min(product, 4e9f)) : 0;
  reportingEnabled_ = randomNumber(1000) < threshold;
}

std::string QMACSIConfiguration::deviceVersionString() {
  std::string machine = system_facts::device().machine;
  if (machine.empty()) return "Unknown";
  // The lambda takes unsigned char because isdigit on a negative char is undefined. For example,
  // "iPhone7,2" becomes "iPhone/7,2" and then "iPhone/7.2", and "x86_64" becomes "x/86_64".
  auto digit = std::find_if(machine.begin(), machine.end(), [](unsigned char c) { return std::isdigit(c); });
  if (digit != machine.end()) machine.insert(digit, '/');
  return replaced(machine, ',', '.');
}

const std::string& QMACSIConfiguration::userAgent() {
  // The string is built on the first call and never rebuilt. Concurrent first callers wait for the
  // one that builds it.
  std::call_once(userAgentOnce_, [this] {
    auto device = system_facts::device();
    // "en_US" is written as "en-US", and a system version "8.1.2" as "8_1_2".
    auto locale = foundation::UserDefaults::globalDefaults()->stringForKey("AppleLocale").value_or("en_US");
    auto& bundle = foundation::Bundle::main();
    auto text = [&](const char* key) {
      auto v = bundle.objectForInfoDictionaryKey(key);
      // A missing or non-string Info key gives an empty string.
      return v.asString() ? *v.asString() : std::string();
    };
    cachedUserAgentString_ = foundation::stringWithFormat(
        "QuillonCsi/1.0 (%@; U; CPU %@ %@; %@) %@/%@", deviceVersionString(), device.systemName,
        replaced(device.systemVersion, '.', '_'), replaced(locale, '_', '-'), text("CFBundleName"),
        text("CFBundleVersion"));
  });
  return cachedUserAgentString_;
}

// ---- reporter

std::shared_ptr<QMACSIReporter> QMACSIReporter::initWithConfiguration(
    std::shared_ptr<QMACSIConfiguration> configuration) {
  if (!configuration) return nullptr;
  std::shared_ptr<QMACSIReporter> r(new QMACSIReporter());
  r->configuration_ = std::move(configuration);
  return r;
}

void QMACSIReporter::setSharedParameterValueForKey(const std::optional<std::string>& value, const std::string& key) {
  // The first value for a key wins; to change it, remove the key first.
  if (key.empty() || !value || sharedParameters_.count(key)) return;
  sharedParameters_[key] = *value;
}

void QMACSIReporter::removeSharedParameterForKey(const std::string& key) {
  if (!key.empty()) sharedParameters_.erase(key);
}

std::optional<std::string> QMACSIReporter::URLStringForTimeRecorder(const std::shared_ptr<QMACSITimeRecorder>& recorder) {
  if (!recorder) return std::nullopt;
  // This works on a copy, so the removals below are queued onto the recorder's queue by key.
  auto completed = recorder->completedVariables();
  // Timings that can never be valid are dropped here, so they are not reported again and
  // again with an empty list.
  std::vector<std::pair<std::string, std::shared_ptr<QMACSIVariableTiming>>> valid;
  for (const auto& [key, timing] : completed) {
    if (timing->isValid()) valid.emplace_back(key, timing);
    else recorder->removeCompletedVariableForKey(key);
  }
  // Invalid timings found above are removed even when nothing is reported.
  if (valid.empty()) return std::nullopt;

  const auto& c = *configuration_;
  // Parameters follow in this order: s, v and action, then shared, then customized parameters,
  // then e, it and irt.
  std::string url = foundation::stringWithFormat("%@?s=%@&v=%tu&action=%@", c.server(), c.serviceName(), c.version(),
                                                 recorder->action());
  for (const auto& [k, v] : sharedParameters_) url += "&" + k + "=" + v;
  for (const auto& [k, v] : recorder->customizedParameters()) url += "&" + k + "=" + v;
  auto ids = recorder->experimentIDs();
  if (!ids.empty()) {
    url += "&e=";
    for (std::size_t i = 0; i < ids.size(); ++i) url += (i ? "," : "") + ids[i];
  }
  std::string it = "&it=";
  // Each entry is "name.ms,"; pop_back drops the last comma, and valid is not empty, so one is
  // always there.
  for (const auto& [key, timing] : valid) it += foundation::stringWithFormat("%@.%tu,", timing->name(), milliseconds(timing->length()));
  it.pop_back();
  url += it;
  if (recorder->reportIRT()) {
    std::string irt = "&irt=";
    for (const auto& [key, timing] : valid) {
      // This is the end of the timing measured from the recorder's startTimeRecorder. For example,
      // start 10.0, length 0.25 and recorder start 9.5 give 0.75 s, which is 750.
      double sinceStart = timing->start() + timing->length() - recorder->startTime();
      irt += foundation::stringWithFormat("%@.%tu,", timing->name(), milliseconds(sinceStart));
    }
    irt.pop_back();
    url += irt;
  }
  // Removal uses the map keys, including the random-suffixed ones, so each listed timing goes out
  // once.
  for (const auto& [key, timing] : valid) recorder->removeCompletedVariableForKey(key);
  return url;
}

void QMACSIReporter::reportTimeRecorderCompletionBlock(const std::shared_ptr<QMACSITimeRecorder>& recorder,
                                                       Completion completion) {
  // When sampled out, when nothing is valid or when the URL fails to parse, no request is made and
  // the completion is never called.
  if (!configuration_->reportingEnabled()) return;
  auto text = URLStringForTimeRecorder(recorder);
  if (!text) return;
  auto url = net::URL::fromString(*text);
  if (!url) return;
  net::URLRequest request(*url);
  request.headers.set("User-Agent", configuration_->userAgent());
  // The response is delivered on the main operation queue.
  QMASendPingRequest(request, net::deliverOn(dispatch::OperationQueue::mainQueue()),
                     [completion](net::URLResponsePtr response, std::optional<foundation::Error> error) {
                       if (completion) completion(response, error);
                     });
}

// ---- the entry point

const std::shared_ptr<QMACSI>& QMACSI::sharedInstance() {
  // Never destroyed: blocks still running on other threads while the process exits may reach it.
  static const auto* instance = new std::shared_ptr<QMACSI>(create());
  return *instance;
}

std::shared_ptr<QMACSI> QMACSI::create() {
  std::shared_ptr<QMACSI> csi(new QMACSI());
  auto d = foundation::UserDefaults::standardUserDefaults();
  csi->lockQueue_ = dispatch::Queue::createSerial("com.quillon.pelmark.csi-lock");
  // The stored batch size is used only when the key exists.
  if (!d->objectForKey(kQMACSIRequestBatchSizeKey).isNull()) csi->batchSize_ = d->integerForKey(kQMACSIRequestBatchSizeKey);
  csi->configuration_ = QMACSIConfiguration::initWithServiceName("qmob_sdk");
  float probability = kDefaultReportingProbability;
  if (!d->objectForKey(kQMACSIReportingProbabilityKey).isNull())
    probability = static_cast<float>(d->doubleForKey(kQMACSIReportingProbabilityKey));
  csi->configuration_->setReportingProbability(probability);
  // A sampled-out instance gets no timer, and timeRecorderForAction returns null for it.
  if (!csi->configuration_->reportingEnabled()) return csi;

  // A stored interval under a second would make the report timer hammer the endpoint:
  // the default stands instead.
  double interval = kDefaultReportingInterval;
  if (!d->objectForKey(kQMACSIReportingIntervalKey).isNull()) {
    double stored = d->doubleForKey(kQMACSIReportingIntervalKey);
    // NaN and infinite values are rejected as well: 0.5 falls back to 150, while 1 and 20 are
    // kept.
    if (std::isfinite(stored) && stored >= kMinimumReportingInterval) interval = stored;
  }
  std::weak_ptr<QMACSI> weak = csi;
  // The timer is built later on the main queue, so scheduler() is null until that block runs. The
  // weak capture lets a discarded instance skip the setup.
  dispatch::Queue::main()->async([weak, interval] {
    auto self = weak.lock();
    if (!self) return;
    auto scheduler = QMAScheduler::initWithInterval(interval);
    // The tick runs on lockQueue_, the same queue as the request counter. The flag forces a report
    // whatever the count.
    scheduler->taskIDScheduledOnQueueBlock(self->lockQueue_, [weak] {
      if (auto target = weak.lock()) {
        target->shouldSendReport_ = true;
        target->sendReportInternal();
      }
    });
    scheduler->start();
    // scheduler_ is written here on the main queue but can be read from any thread through
    // scheduler().
    dispatch::MutexLock lock(self->schedulerMutex_);
    self->scheduler_ = scheduler;
  });
  return csi;
}

std::shared_ptr<QMAScheduler> QMACSI::scheduler() const {
  dispatch::MutexLock lock(schedulerMutex_);
  return scheduler_;
}

std::int64_t QMACSI::requestCount() {
  std::int64_t count = 0;
  lockQueue_->sync([&] { count = requestCount_; });
  return count;
}

std::shared_ptr<QMACSITimeRecorder> QMACSI::loadAdRecorder() {
  return sharedInstance()->timeRecorderForAction("load_ad_ios");
}

std::shared_ptr<QMACSITimeRecorder> QMACSI::timeRecorderForAction(const std::optional<std::string>& action) {
  if (!configuration_->reportingEnabled() || !action) return nullptr;
  std::shared_ptr<QMACSITimeRecorder> recorder;
  // Looked up and, when new, entered in one step, so two callers never make two.
  lockQueue_->sync([&] {
    // operator[] inserts an empty entry that is filled at once, so lookup and creation happen in
    // one queue step.
    auto& entry = timeRecorders_[*action];
    if (!entry) {
      entry = QMACSITimeRecorder::initWithAction(*action);
      entry->setCustomizedParameterValueForKey(kQMASDKVersion, "sdkVersion");
    }
    recorder = entry;
  });
  return recorder;
}

// A count comes with every ad request: an idle queue takes it on the caller's thread rather
// than waking a pool thread per request.
void QMACSI::didMakeAdRequest() {
  auto self = shared_from_this();
  lockQueue_->asyncOrRunIfIdle([self] { ++self->requestCount_; });
}

// Always from the queue: a report reads every recorder (each a sync onto its own queue)
// and sends pings, which is no work for the main thread the call comes from.
void QMACSI::sendReport() {
  auto self = shared_from_this();
  lockQueue_->async([self] { self->sendReportInternal(); });
}

void QMACSI::sendReportInternal() {
  // With batchSize_ 20 and no timer flag, 19 requests return here and the count is kept. The 20th
  // request passes, and the count resets to 0 even if no recorder has a timing.
  if (!shouldSendReport_ && requestCount_ < batchSize_) return;
  shouldSendReport_ = false;
  requestCount_ = 0;
  for (const auto& [action, recorder] : timeRecorders_) {
    // Each recorder gets a fresh reporter, so no shared parameters go out, and the empty
    // completion ignores the result.
    auto reporter = QMACSIReporter::initWithConfiguration(configuration_);
    reporter->reportTimeRecorderCompletionBlock(recorder, [](net::URLResponsePtr, std::optional<foundation::Error>) {});
  }
}
