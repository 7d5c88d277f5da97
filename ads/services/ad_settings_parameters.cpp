/*
 * Uses runtime reflection to find an optional analytics library's classes and caches each lookup
 * under one mutex. The answer is kept, including "absent", until forgetLibraryLookups clears the
 * cache. Before each message, the class and selector are checked, and an unrecognized-selector
 * exception is treated as absent. The shared settings instance uses these lookups for three
 * things: reading a client ID on its own serial queue, naming the screen of a view controller, and
 * reporting the current screen's id as a hit ID.
 */
#include "ads/services/ad_settings_parameters.h"

#include "platform/sync/annotated_mutex.h"

namespace {

// The once-only lookups of the library's objects.
struct Lookups {
  dispatch::Mutex lock;
  std::optional<runtime::Id> tracker WV_GUARDED_BY(lock);
  std::optional<runtime::Id> screenViewService WV_GUARDED_BY(lock);
  std::optional<bool> screenViewsAnswerScreenId WV_GUARDED_BY(lock);
  std::optional<bool> screenViewsAnswerScreenName WV_GUARDED_BY(lock);
};

Lookups& lookups() {
  // A function-local static is built once, even when first reached from several threads at the
  // same time.
  static Lookups l;
  return l;
}

// The class's shared instance when the class exists, answers `sharedInstance` and its
// instances answer `selector`.
runtime::Id sharedInstanceOfClassAnswering(std::string_view className, std::string_view selector) {
  auto cls = runtime::objc_getClass(className);
  // Each check comes before the message, so a missing class or selector yields null rather than an
  // exception; the catch handles the remaining case.
  if (!cls || !cls->instancesRespondToSelector(selector) || !cls->respondsToClassSelector("sharedInstance")) {
    return nullptr;
  }
  try {
    return runtime::msgSendClass<runtime::Id()>(cls, "sharedInstance");
  } catch (const runtime::UnrecognizedSelector&) {
    return nullptr;
  }
}

runtime::Id tracker() {
  auto& l = lookups();
  dispatch::MutexLock lock(l.lock);
  // A null result is cached as well, so a missing library is not searched for again until the
  // lookups are forgotten.
  if (!l.tracker) l.tracker = sharedInstanceOfClassAnswering("WJQ", "clientId");
  return *l.tracker;
}

}  // namespace

QMAAdSettingsParameters::QMAAdSettingsParameters()
    : lockQueue_(dispatch::Queue::createSerial("com.quillon.pelmark.ad-settings")) {}

QMAAdSettingsParameters& QMAAdSettingsParameters::sharedInstance() {
  static QMAAdSettingsParameters instance;
  return instance;
}

void QMAAdSettingsParameters::forgetLibraryLookups() {
  auto& l = lookups();
  dispatch::MutexLock lock(l.lock);
  l.tracker.reset();
  l.screenViewService.reset();
  l.screenViewsAnswerScreenId.reset();
  l.screenViewsAnswerScreenName.reset();
}

bool QMAAdSettingsParameters::screenViewsAnswerScreenName() {
  auto& l = lookups();
  dispatch::MutexLock lock(l.lock);
  if (!l.screenViewsAnswerScreenName) {
    auto info = runtime::objc_getClass("WJQScreenViewInfo");
    // A missing info class caches false, the same as a class without screenName.
    l.screenViewsAnswerScreenName = info && info->instancesRespondToSelector("screenName");
  }
  return *l.screenViewsAnswerScreenName;
}

void QMAAdSettingsParameters::nameScreenOfController(const runtime::Id& controller, const std::string& name) {
  if (!sharedInstance().settingsServiceEnabled() || !controller) return;
  // Both the controller and the screen-view class must answer, or the screen stays unnamed without
  // any message being sent.
  if (!runtime::respondsToSelector(controller, "wjq_screenView") || !screenViewsAnswerScreenName()) return;
  try {
    auto screenView = runtime::msgSend<runtime::Id()>(controller, "wjq_screenView");
    runtime::msgSend<void(std::string)>(screenView, "setScreenName:", name);
  } catch (const runtime::UnrecognizedSelector&) {
    // A library of another shape: its screens stay unnamed.
  }
}

void QMAAdSettingsParameters::updateClientID() {
  if (!settingsServiceEnabled_) return;
  // The read runs later on the lock queue; clientID_ is written only there and keeps its previous
  // value when no tracker is found.
  lockQueue_->async([this] {
    auto t = tracker();
    if (!t) return;
    try {
      clientID_ = runtime::msgSend<std::optional<std::string>()>(t, "clientId");
    } catch (const runtime::UnrecognizedSelector&) {
    }
  });
}

std::optional<std::string> QMAAdSettingsParameters::clientID() const {
  // When the service is disabled, any stored value stays hidden.
  if (!settingsServiceEnabled_) return std::nullopt;
  std::optional<std::string> copy;
  lockQueue_->sync([&] { copy = clientID_; });
  return copy;
}

std::optional<std::string> QMAAdSettingsParameters::currentHitID() {
  if (!sharedInstance().settingsServiceEnabled()) return std::nullopt;
  runtime::Id service;
  bool answersScreenId;
  {
    auto& l = lookups();
    dispatch::MutexLock lock(l.lock);
    if (!l.screenViewService) l.screenViewService = sharedInstanceOfClassAnswering("WJQScreenViewService", "currentScreenView");
    if (!l.screenViewsAnswerScreenId) {
      auto info = runtime::objc_getClass("WJQScreenViewInfo");
      l.screenViewsAnswerScreenId = info && info->instancesRespondToSelector("screenId");
    }
    // The cached values are copied out so the library is messaged after the mutex is released.
    service = *l.screenViewService;
    answersScreenId = *l.screenViewsAnswerScreenId;
  }
  if (!service || !answersScreenId) return std::nullopt;
  try {
    // No screen shown yet: a message to no screen view answers 0.
    auto screenView = runtime::msgSend<runtime::Id()>(service, "currentScreenView");
    // The int32 id becomes decimal text; for example, no screen shown gives "0".
    return std::to_string(runtime::msgSend<std::int32_t()>(screenView, "screenId"));
  } catch (const runtime::UnrecognizedSelector&) {
    return std::nullopt;
  }
}
