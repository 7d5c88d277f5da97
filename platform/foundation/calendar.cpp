#include "platform/foundation/calendar.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

#include "platform/foundation/clock.h"
#include "platform/sync/annotated_mutex.h"

namespace foundation {
namespace {

dispatch::Mutex& tzMutex() {
  static dispatch::Mutex m;
  return m;
}

DateComponents fromTm(const tm& t) {
  DateComponents c;
  c.year = t.tm_year + 1900;
  c.month = t.tm_mon + 1;
  c.day = t.tm_mday;
  c.hour = t.tm_hour;
  c.minute = t.tm_min;
  c.second = t.tm_sec;
  c.weekday = t.tm_wday + 1;
  // Week of month with weeks starting on Sunday, the first (partial) week being 1.
  int firstWeekday = ((t.tm_wday - (t.tm_mday - 1)) % 7 + 7) % 7;
  c.weekOfMonth = (t.tm_mday - 1 + firstWeekday) / 7 + 1;
  return c;
}

time_t toTimeT(Date d) { return static_cast<time_t>(std::floor(d.timeIntervalSince1970)); }

// The local time asked for, the daylight-saving rule left to mktime.
tm localTm(const DateComponents& c) {
  tm t{};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  t.tm_isdst = -1;
  return t;
}
}  // namespace

DateComponents Calendar::componentsInLocalTime(Date date) {
  dispatch::MutexLock lock(tzMutex());
  time_t t = toTimeT(date);
  tm out{};
  localtime_r(&t, &out);
  return fromTm(out);
}

DateComponents Calendar::componentsInUTC(Date date) {
  time_t t = toTimeT(date);
  tm out{};
  gmtime_r(&t, &out);
  return fromTm(out);
}

Date Calendar::dateFromLocalComponents(const DateComponents& c) {
  dispatch::MutexLock lock(tzMutex());
  tm t = localTm(c);
  return Date{static_cast<double>(mktime(&t))};
}

Date Calendar::dateAtOrAfterLocalComponents(const DateComponents& c, bool* skipped) {
  dispatch::MutexLock lock(tzMutex());
  tm t = localTm(c);
  const time_t found = mktime(&t);
  // mktime moves a skipped local time forward by the jump: its components then differ
  // from those asked for.
  const bool gap = t.tm_year != c.year - 1900 || t.tm_mon != c.month - 1 || t.tm_mday != c.day ||
                   t.tm_hour != c.hour || t.tm_min != c.minute || t.tm_sec != c.second;
  if (skipped) *skipped = gap;
  if (!gap) return Date{static_cast<double>(found)};
  // The jump lies less than the jump's size before what mktime found (no zone jumps by a
  // day): the first second with the offset in force there.
  auto offset = [](time_t at) {
    tm local{};
    localtime_r(&at, &local);
    return local.tm_gmtoff;
  };
  const long after = offset(found);
  time_t before = found - 86400;  // an offset other than `after`
  time_t at = found;              // `after`'s offset
  while (at - before > 1) {
    const time_t middle = before + (at - before) / 2;
    (offset(middle) == after ? at : before) = middle;
  }
  return Date{static_cast<double>(at)};
}

void Calendar::setLocalTimeZone(const std::string& name) {
  dispatch::MutexLock lock(tzMutex());
  setenv("TZ", name.c_str(), 1);
  tzset();
}

std::string Calendar::localTimeZoneName() {
  dispatch::MutexLock lock(tzMutex());
  const char* tz = getenv("TZ");
  return tz && *tz ? tz : "UTC";
}

long Calendar::secondsFromGMT(Date date) {
  dispatch::MutexLock lock(tzMutex());
  time_t t = toTimeT(date);
  tm out{};
  localtime_r(&t, &out);
  return out.tm_gmtoff;
}

Date now() { return Date{Clock::now()}; }

}  // namespace foundation
