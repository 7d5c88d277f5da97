/*
 * Keeps process-wide state behind one mutex: the lines logged through CFLog, a set version number,
 * and the last non-numeric WARDVANE_CF_VERSION seen. CFLog writes each line to the system log and
 * appends it to the kept lines, which loggedLines copies out and clearLoggedLines empties.
 * kCFCoreFoundationVersionNumber reads the environment on every call, prefers it to the set value,
 * and logs a refusal only when the bad text differs from the previous call's.
 */
#include "platform/corefoundation/core_foundation.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/sync/annotated_mutex.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace corefoundation {
namespace {

struct State {
  dispatch::Mutex mu;
  std::vector<LogLine> lines WV_GUARDED_BY(mu);
  double version WV_GUARDED_BY(mu) = kDefaultCoreFoundationVersionNumber;
  std::string refusedVersion WV_GUARDED_BY(mu);  // the last WARDVANE_CF_VERSION told to be no number
};

// A function-local static, built on first use and shared by every function here.
State& state() {
  static State s;
  return s;
}

}  // namespace

void CFLog(int level, const std::string& text) {
  foundation::systemLog(text);
  auto& s = state();
  dispatch::MutexLock lock(s.mu);
  s.lines.push_back({level, text});
}

std::vector<LogLine> loggedLines() {
  auto& s = state();
  dispatch::MutexLock lock(s.mu);
  return s.lines;
}

void clearLoggedLines() {
  auto& s = state();
  dispatch::MutexLock lock(s.mu);
  s.lines.clear();
}

double kCFCoreFoundationVersionNumber() {
  const char* env = std::getenv("WARDVANE_CF_VERSION");
  std::optional<double> fromEnvironment;
  std::string refused;
  // Only a string strtod consumes whole counts: "1348.22" gives 1348.22, while "12abc" stops at
  // 'a' and is refused whole. Unset or empty leaves both results empty.
  if (env && *env) {
    char* end = nullptr;
    double v = std::strtod(env, &end);
    if (end && *end == '\0') fromEnvironment = v;
    else refused = env;
  }
  auto& s = state();
  bool tell = false;
  double version;
  {
    dispatch::MutexLock lock(s.mu);
    // Told once while the value stays; a value put right and then wrong again is told again.
    tell = !refused.empty() && s.refusedVersion != refused;
    s.refusedVersion = refused;
    version = fromEnvironment.value_or(s.version);
  }
  if (tell) foundation::systemLog("WARDVANE_CF_VERSION=\"" + refused + "\" is not a number and is ignored");
  return version;
}

void setCoreFoundationVersionNumber(double version) {
  auto& s = state();
  dispatch::MutexLock lock(s.mu);
  s.version = version;
}

std::optional<std::string> CFBundleGetMainBundleIdentifier() {
  return foundation::Bundle::main().bundleIdentifier();
}

}  // namespace corefoundation
