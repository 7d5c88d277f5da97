/*
 * Stores preferences per domain: each UserDefaults loads its dictionary from its domain's file
 * when built, and writes the whole dictionary back after each change. A read looks in the object's
 * own values first, then asks its fallback object, which runs the same lookup through its own
 * chain, and last looks in the registered defaults. A process-wide record guarded by one mutex
 * builds the standard object on first use, with the global-domain object as its fallback. It can
 * also forget both, so the next access reloads them from disk. All typed getters read through
 * objectForKey and then convert the value.
 */
#include "platform/foundation/user_defaults.h"

#include <cerrno>
#include <cstdlib>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_path.h"
#include "platform/foundation/property_list.h"
#include "platform/sync/annotated_mutex.h"

namespace foundation {
namespace {

// Process-wide state: the cached standard and global objects and the optional domain override,
// each read or changed only under mu.
struct Shared {
  dispatch::Mutex mu;
  std::shared_ptr<UserDefaults> standard WV_GUARDED_BY(mu);
  std::shared_ptr<UserDefaults> global WV_GUARDED_BY(mu);
  std::optional<std::string> standardDomain WV_GUARDED_BY(mu);
};

Shared& shared() {
  // Allocated once and never deleted, so no destructor runs at exit and calls made during shutdown
  // still find a live record.
  static Shared* s = new Shared();
  return *s;
}

// Builds the global-domain object on first need and then always returns that same one; the caller
// must already hold s.mu.
std::shared_ptr<UserDefaults> globalLocked(Shared& s) WV_REQUIRES(s.mu) {
  if (!s.global) s.global = std::make_shared<UserDefaults>(UserDefaults::kGlobalDomain);
  return s.global;
}

// Turns a stored value into a number for the typed getters, or nullopt for kinds that have none,
// which callers read as 0.
std::optional<double> leadingNumber(const Value& v) {
  // Booleans are checked first, so true gives 1.0 and false gives 0.0.
  if (auto b = v.asBoolean()) return *b ? 1.0 : 0.0;
  if (auto d = v.doubleValue()) return d;
  if (auto s = v.asString()) {
    const char* begin = s->c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    // strtod parses the leading number, so "12abc" gives 12; for "abc" it parses nothing, end
    // stays at begin, and the result is 0.
    return end == begin ? 0.0 : d;
  }
  // Any other kind, including null and arrays, has no numeric reading.
  return std::nullopt;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  auto& s = shared();
  dispatch::MutexLock lock(s.mu);
  // Built on first use only; a later domain change takes effect after
  // setStandardUserDefaultsDomain clears this cache.
  if (!s.standard) {
    // The domain is taken from the override if set, else the main bundle's identifier, else
    // glibc's short program name.
    std::string domain =
        s.standardDomain.value_or(Bundle::main().bundleIdentifier().value_or(program_invocation_short_name));
    // The standard object shares the cached global object as its fallback, which is why global
    // reads come second.
    s.standard = std::make_shared<UserDefaults>(domain, globalLocked(s));
  }
  return s.standard;
}

void UserDefaults::setStandardUserDefaultsDomain(std::optional<std::string> domain) {
  auto& s = shared();
  dispatch::MutexLock lock(s.mu);
  s.standardDomain = std::move(domain);
  // Dropping the cached object makes the next standardUserDefaults() rebuild it under the new
  // domain; callers still holding the old pointer keep the old object.
  s.standard.reset();
}

std::shared_ptr<UserDefaults> UserDefaults::globalDefaults() {
  auto& s = shared();
  dispatch::MutexLock lock(s.mu);
  return globalLocked(s);
}

void UserDefaults::resetStandardUserDefaults() {
  auto& s = shared();
  dispatch::MutexLock lock(s.mu);
  // Pending changes are flushed before the objects are dropped, so the reload that follows sees
  // them in the files.
  if (s.standard) s.standard->synchronize();
  if (s.global) s.global->synchronize();
  s.standard.reset();
  s.global.reset();
}

UserDefaults::UserDefaults(std::string domain, std::shared_ptr<UserDefaults> fallback)
    : domain_(std::move(domain)), fallback_(std::move(fallback)) {
  // When the file is missing or does not read as a dictionary, values_ simply stays empty.
  if (auto d = readDictionaryFile(filePath())) values_ = std::move(*d);
}

std::string UserDefaults::filePath() const { return preferencesDirectory() + "/" + domain_ + ".plist"; }

Value UserDefaults::objectForKey(std::string_view key) const {
  {
    // This lock is released before the fallback is asked, so this object's mutex is never held
    // while the fallback takes its own.
    dispatch::MutexLock lock(mu_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
  }
  if (fallback_) {
    Value v = fallback_->objectForKey(key);
    if (!v.isNull()) return v;
  }
  // The lock is taken again for registered_, the last place looked.
  dispatch::MutexLock lock(mu_);
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto s = v.asString()) return *s;
  // Integers become decimal text, so 7 gives "7".
  if (auto i = v.asInteger()) return std::to_string(*i);
  if (auto d = v.asReal()) {
    char buf[64];
    // %.17g prints enough digits to round-trip a double: 2.5 gives "2.5", and 0.1 gives
    // "0.10000000000000001".
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return std::string(buf);
  }
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asDictionary()) return *d;
  return std::nullopt;
}

long long UserDefaults::integerForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto i = v.asInteger()) return *i;
  // Strings convert by their leading base-10 integer, so "12abc" gives 12 and "YES" gives 0.
  if (auto s = v.asString()) return std::strtoll(s->c_str(), nullptr, 10);
  // Reals are truncated toward zero (2.5 gives 2), and true gives 1.
  return static_cast<long long>(leadingNumber(v).value_or(0));
}

double UserDefaults::doubleForKey(std::string_view key) const { return leadingNumber(objectForKey(key)).value_or(0); }

bool UserDefaults::boolForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto s = v.asString()) {
    // Only these four spellings count as yes; any other string is true only when its leading
    // integer is nonzero.
    if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE") return true;
    return std::strtoll(s->c_str(), nullptr, 10) != 0;
  }
  return leadingNumber(v).value_or(0) != 0;
}

void UserDefaults::setObjectForKey(const Value& value, std::string_view key) {
  dispatch::MutexLock lock(mu_);
  if (value.isNull()) {
    auto it = values_.find(key);
    // Removing a key that is not there changes nothing, so nothing is marked dirty or written.
    if (it == values_.end()) return;
    values_.erase(it);
  } else {
    values_[std::string(key)] = value;
  }
  // The dirty flag is set before the write, so a failed write leaves it set for synchronize() to
  // retry.
  dirty_ = true;
  writeLocked();
}

void UserDefaults::removeObjectForKey(std::string_view key) { setObjectForKey(Value(), key); }

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  dispatch::MutexLock lock(mu_);
  // Registered values overwrite earlier registrations key by key, live only in memory, and are
  // never written to the file.
  for (const auto& [k, v] : defaults) registered_[k] = v;
}

Dictionary UserDefaults::persistentDomain() const {
  dispatch::MutexLock lock(mu_);
  return values_;
}

bool UserDefaults::synchronize() {
  dispatch::MutexLock lock(mu_);
  // When nothing is pending this returns true without touching the file.
  return !dirty_ || writeLocked();
}

bool UserDefaults::writeLocked() {
  // The whole dictionary is written on every call; dirty_ clears only when the write succeeds.
  if (writePropertyListFile(filePath(), Value(values_))) dirty_ = false;
  return !dirty_;
}

}  // namespace foundation
