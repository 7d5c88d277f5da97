#include "platform/foundation/bundle.h"


#include "platform/sync/annotated_mutex.h"

namespace foundation {

struct Bundle::State {
  mutable dispatch::Mutex mu;
  Dictionary info WV_GUARDED_BY(mu);
};

// Never destroyed: work still running on other threads while the process exits may read
// the bundle's facts.
Bundle& Bundle::main() {
  static Bundle* b = new Bundle();
  return *b;
}

// Never destroyed either, for the same reason: the bundle outliving the process's exit
// means nothing if the facts it reads are torn down under a reader.
Bundle::State& Bundle::state() const {
  static State* s = new State();
  return *s;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  dispatch::MutexLock lock(state().mu);
  if (const std::string* s = stringForKey(state().info, kCFBundleIdentifierKey)) return *s;
  return std::nullopt;
}

Dictionary Bundle::infoDictionary() const {
  dispatch::MutexLock lock(state().mu);
  return state().info;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  dispatch::MutexLock lock(state().mu);
  auto it = state().info.find(key);
  return it == state().info.end() ? Value() : it->second;
}

void Bundle::setInfoDictionary(Dictionary info) {
  dispatch::MutexLock lock(state().mu);
  state().info = std::move(info);
}

void Bundle::setBundleIdentifier(std::optional<std::string> identifier) {
  dispatch::MutexLock lock(state().mu);
  if (identifier) {
    state().info[kCFBundleIdentifierKey] = *identifier;
  } else {
    state().info.erase(std::string(kCFBundleIdentifierKey));
  }
}

void Bundle::setInfoValue(std::string_view key, Value value) {
  dispatch::MutexLock lock(state().mu);
  if (value.isNull()) {
    state().info.erase(std::string(key));
  } else {
    state().info[std::string(key)] = std::move(value);
  }
}

}  // namespace foundation
