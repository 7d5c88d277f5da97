/*
 * Keeps the process's device facts and radio access technology in one never-destroyed state behind
 * one mutex, and readers get copies taken under it. Setting the radio posts
 * kRadioAccessTechnologyDidChangeNotification, while preferred languages and the locale go to the
 * global user defaults instead.
 */
#include "platform/system/device_facts.h"


#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/sync/annotated_mutex.h"

namespace system_facts {
namespace {
struct State {
  dispatch::Mutex mu;
  DeviceFacts facts WV_GUARDED_BY(mu);
  std::optional<std::string> radio WV_GUARDED_BY(mu);
};
// Never destroyed: the ad component's queues read the facts on their own threads, and a
// block still running there while the process exits must not meet them taken down.
State& state() {
  static State* s = new State();
  return *s;
}
}  // namespace

DeviceFacts device() {
  dispatch::MutexLock lock(state().mu);
  return state().facts;
}

void setDevice(const DeviceFacts& facts) {
  dispatch::MutexLock lock(state().mu);
  state().facts = facts;
}

std::optional<std::string> radioAccessTechnology() {
  dispatch::MutexLock lock(state().mu);
  return state().radio;
}

void setRadioAccessTechnology(std::optional<std::string> technology) {
  {
    dispatch::MutexLock lock(state().mu);
    state().radio = std::move(technology);
  }
  // The lock is let go before posting, so observers may read the facts again without the mutex
  // still held.
  foundation::NotificationCenter::defaultCenter().postNotificationName(kRadioAccessTechnologyDidChangeNotification);
}

void setPreferredLanguages(const std::vector<std::string>& languages) {
  foundation::Array a;
  for (const auto& l : languages) a.emplace_back(l);
  foundation::UserDefaults::globalDefaults()->setObjectForKey(foundation::Value(std::move(a)), "AppleLanguages");
}

void setLocaleIdentifier(const std::string& locale) {
  foundation::UserDefaults::globalDefaults()->setObjectForKey(foundation::Value(locale), "AppleLocale");
}

bool canOpenURL(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  dispatch::MutexLock lock(state().mu);
  return state().facts.openableURLSchemes.count(scheme) != 0;
}

// Puts both the facts and the radio back to their defaults, and posts no notification.
void resetDeviceFacts() {
  dispatch::MutexLock lock(state().mu);
  state().facts = DeviceFacts{};
  state().radio.reset();
}

}  // namespace system_facts
