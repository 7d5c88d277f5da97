#include "tools/homescreen/driver.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

#include "hooklib/shared/settings_file.h"
#include "platform/corefoundation/core_foundation.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "platform/foundation/value.h"
#include "platform/ipc/notify_center.h"
#include "platform/springboard/home_screen.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/window.h"

namespace homescreen {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The first word of `text`, and the rest after it with its inner spaces kept (an app's
// identifier may hold spaces).
std::pair<std::string, std::string> splitFirstWord(const std::string& text) {
  auto space = text.find_first_of(" \t");
  if (space == std::string::npos) return {text, ""};
  return {text.substr(0, space), trim(text.substr(space + 1))};
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD HH:MM[:SS]" in local time, a year from 1970 to 9999; a date that does not
// exist (February 30th) is refused rather than carried into the next month, and so is a
// local time the clocks skip that day (02:30 where 02:00 becomes 03:00) rather than taken
// as the hour after.
bool parseLocalTime(const std::string& date, const std::string& time, double* out) {
  foundation::DateComponents c;
  int n = 0;
  if (date.find_first_not_of("0123456789") != 4 ||
      std::sscanf(date.c_str(), "%d-%d-%d%n", &c.year, &c.month, &c.day, &n) != 3 ||
      n != static_cast<int>(date.size()) || c.year < 1970) {
    return false;
  }
  c.second = 0;
  int got = std::sscanf(time.c_str(), "%d:%d:%d%n", &c.hour, &c.minute, &c.second, &n);
  if (got < 2) return false;
  if (got == 2 && std::sscanf(time.c_str(), "%d:%d%n", &c.hour, &c.minute, &n) != 2) return false;
  if (n != static_cast<int>(time.size())) return false;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) || c.hour < 0 ||
      c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59) {
    return false;
  }
  bool skipped = false;
  *out = foundation::Calendar::dateAtOrAfterLocalComponents(c, &skipped).timeIntervalSince1970;
  return !skipped;
}

// An app identifier in an answer, its control bytes (a NUL, a line break, an escape
// sequence's ESC) escaped as a JSON string writes them and a backslash doubled, so that an
// answer stays one line of text whatever the identifier held.
// A byte that is no part of UTF-8 is written as U+FFFD, as a JSON string writer replaces
// it, so that the answer stays text a JSON reader takes.
std::string shown(const std::string& id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char ch = id[i];
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      const std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
      const std::string_view sequence = std::string_view(id).substr(i, length);
      if (length && sequence.size() == length && foundation::isValidUTF8(sequence)) {
        out += sequence;
        i += length - 1;
      } else {
        out += "\xEF\xBF\xBD";
      }
      continue;
    }
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\t') out += "\\t";
    else if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string quoted(const std::optional<std::string>& s) {
  return s ? foundation::jsonSerialize(foundation::Value(*s)) : "null";
}

const char* kHelp =
    "commands: unlock | clock [set YYYY-MM-DD HH:MM[:SS] | advance SECONDS] | launch ID | press ID | "
    "tap card|item|icon ID | alert [tap TITLE] | log | notifications | switcher load | home vc | apps changed | "
    "help | quit (an ID or TITLE is the rest of the line; a blank or # line gets an empty answer)";

}  // namespace

std::string Driver::help() { return kHelp; }

std::optional<double> parseManualClock(const std::string& localTime) {
  auto space = localTime.find(' ');
  double t = 0;
  if (space == std::string::npos || !parseLocalTime(localTime.substr(0, space), localTime.substr(space + 1), &t)) {
    return std::nullopt;
  }
  return t;
}

bool setManualClock(const std::string& localTime) {
  auto t = parseManualClock(localTime);
  if (!t) return false;
  foundation::Clock::isManual() ? foundation::Clock::setWall(*t) : foundation::Clock::useManual(*t);
  return true;
}

std::string Driver::clockLine() const {
  double now = foundation::Clock::now();
  auto c = foundation::Calendar::componentsInLocalTime(foundation::Date{now});
  char buf[96];
  std::snprintf(buf, sizeof buf, "clock %04d-%02d-%02d %02d:%02d:%02d %s", c.year, c.month, c.day, c.hour, c.minute,
                c.second, foundation::Clock::isManual() ? "manual" : "system");
  return buf;
}

std::string Driver::alertLine() const {
  std::string window = "absent";
  for (const auto& w : uikit::Window::allWindows()) {
    if (w->windowLevel() == 666666.0) window = w->isHidden() ? "hidden" : "visible";
  }
  auto alert = uikit::AlertController::visibleAlert();
  if (!alert) return "alert none window=" + window;
  std::string actions;
  for (const auto& a : alert->actions()) actions += (actions.empty() ? "" : ",") + a->title().value_or("");
  std::string style = alert->preferredStyle() == uikit::AlertControllerStyle::Alert ? "alert" : "action-sheet";
  return "alert style=" + style + " title=" + quoted(alert->alertTitle()) + " message=" + quoted(alert->message()) +
         " actions=" + quoted(actions) + " window=" + window;
}

std::string Driver::tap(const std::string& where, const std::string& id) {
  struct Kind {
    const char* word;
    const char* cls;
    const char* what;
    void (springboard::HomeScreen::*tap)(const std::string&);
  } kinds[] = {
      {"card", "SBDeckSwitcherItemContainer", "card switcher", &springboard::HomeScreen::tapCardSwitcher},
      {"item", "SBAppSwitcherController", "older switcher", &springboard::HomeScreen::tapSwitcherItem},
      {"icon", "SBAppSwitcherIconController", "older switcher icons", &springboard::HomeScreen::tapSwitcherIcon},
  };
  for (const auto& k : kinds) {
    if (where != k.word || id.empty()) continue;
    if (!home_.hasClass(k.cls)) return std::string("error: this home screen has no ") + k.what;
    if (!home_.app(id)) return "error: no app " + shown(id);
    auto before = home_.openCount(id);
    (home_.*k.tap)(id);
    return (home_.openCount(id) > before ? "opened " : "swallowed ") + shown(id);
  }
  return "error: usage: tap card|item|icon ID";
}

std::string Driver::execute(const std::string& input, bool* quit) {
  WV_DCHECK_MAIN_THREAD();
  // Every line gets an answer, so a driver reading one line per line it writes stays in
  // step: a blank line or a comment gets an empty one.
  std::string line = trim(input);
  if (line.empty() || line[0] == '#') return "";
  auto w = words(line);
  const auto& cmd = w[0];
  auto rest = splitFirstWord(line).second;
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  // A command written wrong (a word missing or one too many, a value that does not fit)
  // is told its form.
  auto usage = [](const std::string& form) { return "error: usage: " + form; };

  if (cmd == "clock") {
    if (w.size() == 1) return clockLine();
    if (arg(1) == "set") {
      if (w.size() != 4 || !setManualClock(w[2] + " " + w[3])) return usage("clock set YYYY-MM-DD HH:MM[:SS]");
      return clockLine();
    }
    if (arg(1) == "advance") {
      char* end = nullptr;
      double s = w.size() == 3 ? std::strtod(w[2].c_str(), &end) : 0;
      if (w.size() != 3 || !end || *end || !(s > 0) || !(s <= kMaxClockAdvance))
        return usage("clock advance SECONDS (> 0, at most 3155760000: 100 years)");
      // The answer writes a year in four digits, as `clock set` takes it: the clock goes no
      // further than the last second of 9999, and an advance past it changes nothing.
      const double lastSecond = *parseManualClock("9999-12-31 23:59:59");
      if (std::floor(foundation::Clock::now() + s) > lastSecond)
        return "error: the clock cannot go past 9999-12-31 23:59:59 (" + clockLine() + ")";
      if (!foundation::Clock::isManual()) foundation::Clock::useManual(foundation::Clock::now());
      foundation::Clock::advance(s);
      return clockLine();
    }
    return usage("clock [set YYYY-MM-DD HH:MM[:SS] | advance SECONDS]");
  }
  if (cmd == "launch" || cmd == "press") {
    if (rest.empty()) return usage(cmd + " ID");
    const auto& id = rest;
    if (!home_.app(id)) return "error: no app " + shown(id);
    if (cmd == "press") return (home_.pressIcon(id) ? "darkened " : "not darkened ") + shown(id);
    auto before = home_.openCount(id);
    home_.launchFromIcon(id);
    return (home_.openCount(id) > before ? "opened " : "refused ") + shown(id);
  }
  if (cmd == "tap") {
    auto [where, id] = splitFirstWord(rest);
    return tap(where, id);
  }
  if (cmd == "alert") {
    if (w.size() == 1) return alertLine();
    auto [tapWord, title] = splitFirstWord(rest);
    if (tapWord != "tap" || title.empty()) return usage("alert [tap TITLE]");
    auto alert = uikit::AlertController::visibleAlert();
    if (!alert) return "error: no alert";
    if (!alert->chooseActionWithTitle(title)) return "error: no action " + quoted(title);
    return "tapped " + quoted(title) + "; " + alertLine();
  }
  // The commands of fixed words: anything more or less is told the form.
  static const char* const kFixed[] = {"help", "quit", "unlock", "log", "notifications", "switcher load", "home vc",
                                       "apps changed"};
  for (const char* form : kFixed) {
    if (cmd != splitFirstWord(form).first) continue;
    if (w != words(form)) return usage(form);
    break;
  }
  if (cmd == "help") return kHelp;
  if (cmd == "quit") {
    if (quit) *quit = true;
    return "bye";
  }
  if (cmd == "unlock") {
    home_.finishUnlock();
    return "unlocked";
  }
  if (cmd == "log") {
    foundation::Array lines;
    for (const auto& l : corefoundation::loggedLines()) lines.emplace_back(l.text);
    return "log " + foundation::jsonSerialize(foundation::Value(std::move(lines)));
  }
  if (cmd == "notifications") {
    return "notifications " +
           std::to_string(ipc::DarwinNotifyCenter::shared().deliveredCount(wardvane::kSettingsChangedNotification));
  }
  if (cmd == "switcher") {
    home_.loadSwitcherView();
    return home_.events().back() == "switcher view loaded" ? "switcher view loaded" : "switcher view not loaded";
  }
  if (cmd == "home") {
    return home_.homeScreenViewController() ? "home screen view controller" : "no home screen view controller";
  }
  if (cmd == "apps") {
    auto before = home_.events().size();
    home_.installedAppsDidChange();
    return home_.events().size() > before ? "installed apps changed" : "installed apps change not seen";
  }
  return "error: unknown command " + quoted(cmd) + " (try help)";
}

}  // namespace homescreen
