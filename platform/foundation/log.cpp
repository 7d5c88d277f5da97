/*
 * Sends log lines to a replaceable sink, or, when none is set, to stderr stamped with local time,
 * milliseconds, the program's short name and the process id. Writing and swapping the sink take
 * the same mutex, so a swap never meets a line half-delivered.
 */
#include "platform/foundation/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/foundation/clock.h"
#include "platform/sync/annotated_mutex.h"

namespace foundation {
namespace {
// Never destroyed: work on other threads may log while the process exits.
dispatch::Mutex& mu() {
  static dispatch::Mutex* m = new dispatch::Mutex();
  return *m;
}
// Leaked like the mutex. Callers must hold mu(), and both functions here do.
LogSink& sink() WV_REQUIRES(mu()) {
  static LogSink* s = new LogSink();
  return *s;
}
}  // namespace

void systemLog(const std::string& text) {
  dispatch::MutexLock lock(mu());
  if (sink()) {
    sink()(text);
    return;
  }
  double now = Clock::now();
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // The milliseconds come from the fractional part: now = 12.3456 gives t = 12 and 0.3456 * 1000
  // truncated to 345.
  std::fprintf(stderr, "%s.%03d %s[%d] %s\n", stamp, static_cast<int>((now - static_cast<double>(t)) * 1000),
               program_invocation_short_name, static_cast<int>(getpid()), text.c_str());
}

LogSink setLogSink(LogSink s) {
  dispatch::MutexLock lock(mu());
  // The old sink is moved out before the new one moves in, so the caller gets it back.
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace foundation
