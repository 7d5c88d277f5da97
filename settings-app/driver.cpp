/*
 * Drives the app from text lines and answers each one with one line. A line read by the
 * CommandReader on the main run loop, or passed to execute, goes through handle. handle settles
 * pending work, runs the command, settles again and writes the answer to the output descriptor.
 * Some commands only look (screen, theme). Others act as a finger would: tap, switch, button,
 * back, choose and picker first refuse while the app is in the background or under the fingerprint
 * cover, and tap, switch, button and back also hit-test the target's middle, so a control under an
 * alert is refused. Usage is checked before the lock, so a malformed command is told its form even
 * under the cover. touchid changes the fake reader's configuration or answers its pending prompt.
 */
#include "settings-app/driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/dispatch/command_reader.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "platform/localauthentication/la_context.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/table_view.h"
#include "settings-app/app_delegate.h"
#include "settings-app/bc_navigation_controller.h"

namespace wardvane::app {

using namespace uikit;
namespace la = localauthentication;

namespace {

// A text as `homescreen` writes it: a JSON string, so a line break, a carriage return,
// an escape code or a bell in an app's name never reaches the reader raw.
std::string asText(const std::string& s) { return foundation::jsonSerialize(foundation::Value(s)); }

// Each channel is printed in the 0 to 255 range, comma-separated; a missing colour prints "none".
std::string rgb(const std::optional<Color>& c) {
  if (!c) return "none";
  return std::to_string(c->red255()) + "," + std::to_string(c->green255()) + "," + std::to_string(c->blue255());
}

// Strips spaces, tabs and carriage returns from both ends; a line of only those becomes empty.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Depth-first from root itself, returning the first view of type T, or null.
template <class T>
std::shared_ptr<T> findView(const std::shared_ptr<View>& root) {
  if (!root) return nullptr;
  if (auto t = std::dynamic_pointer_cast<T>(root)) return t;
  for (auto& sub : root->subviews())
    if (auto t = findView<T>(sub)) return t;
  return nullptr;
}

// Collects labels in pre-order, v itself included, so the first label found is the outermost one.
void collectLabels(const std::shared_ptr<View>& v, std::vector<std::shared_ptr<Label>>& out) {
  if (auto l = std::dynamic_pointer_cast<Label>(v)) out.push_back(l);
  for (auto& sub : v->subviews()) collectLabels(sub, out);
}

// Parses "HH:MM", "+M" or "-M" (minutes from now) into today's date at that minute.
// The most minutes `picker +MIN` and `picker -MIN` move the time: a day, by which a time
// picker has shown every time there is. A bigger number does not fit and is refused, as a
// number too long for any count is.
constexpr long kMaximumPickerMinutes = 24 * 60;

// Counts characters from `from` to the end: "+12345" from 1 gives 5, past a limit of 4, and is
// refused.
bool allDigits(const std::string& text, std::size_t from, std::size_t maxDigits) {
  const std::size_t n = text.size() - from;
  return n >= 1 && n <= maxDigits && text.find_first_not_of("0123456789", from) == std::string::npos;
}

// "HH:MM" (one or two digits each) or "+MIN"/"-MIN"; nullopt for anything else, a value that
// does not fit included.
std::optional<foundation::Date> parseTime(const std::string& text) {
  // The current time is read once and used in both forms.
  double now = foundation::Clock::now();
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    // At most four digits, so std::stol is never handed a number too big for a long;
    // "+99999999999999999999" stops here.
    if (!allDigits(text, 1, 4)) return std::nullopt;
    long minutes = std::stol(text.substr(1));
    // Four digits allow up to 9999, so the one-day limit is checked separately: 1441 passes the
    // digit test and is refused here.
    if (minutes > kMaximumPickerMinutes) return std::nullopt;
    if (text[0] == '-') minutes = -minutes;
    // For example, "-1440" gives now minus 86400 seconds: the same minute, one day earlier.
    auto c = foundation::Calendar::componentsInLocalTime({now + 60.0 * double(minutes)});
    c.second = 0;
    return foundation::Calendar::dateFromLocalComponents(c);
  }
  const auto colon = text.find(':');
  // The colon must sit at index 1 or 2 with digits on both sides: "7:05" passes, while ":30",
  // "123:00" and "7:5x" are refused.
  if (colon == std::string::npos || colon == 0 || colon > 2 || !allDigits(text.substr(0, colon), 0, 2) ||
      !allDigits(text, colon + 1, 2))
    return std::nullopt;
  const int h = std::stoi(text.substr(0, colon));
  const int m = std::stoi(text.substr(colon + 1));
  // Hours run 0 to 23 and minutes 0 to 59, so "25:00" and "7:60" are refused.
  if (h > 23 || m > 59) return std::nullopt;
  auto c = foundation::Calendar::componentsInLocalTime({now});
  c.hour = h;
  c.minute = m;
  c.second = 0;
  return foundation::Calendar::dateFromLocalComponents(c);
}

}  // namespace

// Holds the output descriptor, the echo flag and the line reader for one TextDriver.
struct TextDriver::Impl {
  // Answers go to this descriptor; -1 makes every write fail, and write() then stops quietly.
  int out;
  bool echo;
  // The commands; a stop (SIGINT or SIGTERM) ends the application as the end of the input
  // does, once the command under way is answered. A line past the reader's bound gets the
  // reader's one answer.
  dispatch::CommandReader input{dispatch::RunLoop::main(),
                                [this](const std::string& line) { handle(line); },
                                [] { Application::sharedApplication()->terminate(); },
                                {.onTooLong = [this](const std::string& answer) { write(answer); }}};

  // Looked up on every call, so the commands follow whatever delegate is current.
  std::shared_ptr<AppDelegate> app() { return AppDelegate::shared(); }

  std::shared_ptr<BCNavigationController> nav() {
    auto a = app();
    return a ? a->navigationController : nullptr;
  }

  // Lets replies of other threads reach the main queue, then lays the windows out, as
  // the screen would before the next touch.
  void settle() {
    // Replies from the reader's threads come first, then the main queue they post to, then layout,
    // so hit tests see the current screen.
    la::Reader::waitUntilIdle();
    dispatch::RunLoop::main().drain();
    for (auto& w : Window::visibleWindows()) w->layoutIfNeeded();
  }

  std::shared_ptr<TableView> visibleTable() {
    auto n = nav();
    if (!n) return nullptr;
    // Null when the top screen is not a table controller.
    auto tvc = std::dynamic_pointer_cast<TableViewController>(n->topViewController());
    return tvc ? tvc->tableView() : nullptr;
  }

  // Whether a finger at the middle of `v` touches `v` (or something inside it).
  static bool reachable(const std::shared_ptr<View>& v) {
    // A view that is not in a window cannot be touched.
    if (!v || !v->window()) return false;
    Rect b = v->bounds();
    // Converting to nullptr gives the point in the window's coordinates, which hitTestScreen is
    // given.
    Point p = v->convertPointToView({b.midX(), b.midY()}, nullptr);
    auto hit = Window::hitTestScreen(p);
    return hit && hit->isDescendantOfView(v.get());
  }

  // Under the fingerprint cover the whole screen is out of a finger's reach: every touch
  // answers so, whether or not there would be something under the finger.
  bool locked() {
    auto n = nav();
    return n && n->isCovered();
  }
  static constexpr const char* kLocked = "error: the screen is locked";

  // Why no finger can touch the application now, if none can: in the background a person
  // is on the home screen (a touch there is refused as a second `background` is), and under
  // the fingerprint cover nothing is in reach.
  std::optional<std::string> untouchable() {
    // Background is checked first, so an app that is both in the background and covered answers
    // "not in the foreground".
    if (Application::sharedApplication()->applicationState() == ApplicationState::Background)
      return "error: not in the foreground";
    if (locked()) return kLocked;
    return std::nullopt;
  }

  // Explains a failed hit test: the cover first, then an alert, otherwise a generic refusal.
  std::string blocked() {
    if (locked()) return kLocked;
    if (AlertController::visibleAlert()) return "error: an alert is up";
    return "error: out of reach";
  }

  // Prints a line-based dump between "=== screen" and "=== end": bar title and buttons, table
  // rows, any alert, and "locked" last.
  std::string dumpScreen() {
    std::ostringstream s;
    s << "=== screen\n";
    auto n = nav();
    if (n) {
      auto top = n->topViewController();
      auto item = top ? top->navigationItem() : nullptr;
      s << "title " << asText(item ? item->title() : "") << "\n";
      if (auto back = n->backButtonTitle()) s << "back " << asText(*back) << "\n";
      if (item && item->leftBarButtonItem()) s << "left " << asText(item->leftBarButtonItem()->title()) << "\n";
      if (item && item->rightBarButtonItem()) s << "right " << asText(item->rightBarButtonItem()->title()) << "\n";
      if (auto table = visibleTable()) {
        for (auto ip : table->indexPathsForVisibleRows()) {
          auto cell = table->cellForRowAtIndexPath(ip);
          s << "row " << ip.row;
          std::vector<std::shared_ptr<Label>> labels;
          // The text and detail labels come first, then any other labels inside the content view,
          // those two skipped.
          if (!cell->textLabel()->text().empty()) labels.push_back(cell->textLabel());
          if (cell->detailTextLabel() && !cell->detailTextLabel()->text().empty())
            labels.push_back(cell->detailTextLabel());
          std::vector<std::shared_ptr<Label>> inside;
          collectLabels(cell->contentView(), inside);
          for (auto& l : inside)
            if (l != cell->textLabel() && l != cell->detailTextLabel()) labels.push_back(l);
          for (auto& l : labels) s << " " << asText(l->text());
          if (auto sw = std::dynamic_pointer_cast<Switch>(cell->accessoryView()))
            s << " switch=" << (sw->isOn() ? "on" : "off") << (sw->isEnabled() ? " enabled" : " disabled");
          if (cell->accessoryType() == TableViewCellAccessoryType::DisclosureIndicator) s << " >";
          // "icon" is printed only when the cell has an image view that actually holds an image.
          if (auto icon = findView<ImageView>(cell->contentView()); icon && icon->image()) s << " icon";
          s << "\n";
        }
      }
    }
    if (auto alert = AlertController::visibleAlert()) {
      s << "alert style=" << (alert->preferredStyle() == AlertControllerStyle::Alert ? "alert" : "action-sheet")
        << " title=" << (alert->alertTitle() ? asText(*alert->alertTitle()) : "none")
        << " message=" << (alert->message() ? asText(*alert->message()) : "none") << "\n";
      // Prints the picker time as HH:MM when the alert holds a date picker.
      if (auto picker = findView<DatePicker>(alert->view())) {
        auto c = foundation::Calendar::componentsInLocalTime(picker->date());
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
        s << "picker " << buf << "\n";
      }
      for (auto& a : alert->actions()) s << "action " << asText(a->title().value_or("")) << "\n";
    }
    if (n && n->isCovered()) s << "locked\n";
    s << "=== end";
    return s.str();
  }

  // Reads the colours that the theme set: the bar's, then the visible table's, then the first
  // visible cell's and its first label.
  std::string theme() {
    auto a = app();
    auto n = nav();
    if (!a || !n) return "error: not launched";
    auto bar = n->navigationBar();
    std::ostringstream s;
    s << "ok theme " << asText(a->themeName()) << " bar=" << rgb(bar->barTintColor()) << " tint=" << rgb(bar->tintColor())
      << " title=" << rgb(bar->titleTextColor());
    if (auto table = visibleTable()) {
      s << " background=" << rgb(table->backgroundColor()) << " separator=" << rgb(table->separatorColor());
      auto cells = table->visibleCells();
      if (!cells.empty()) {
        s << " cell=" << rgb(cells[0]->backgroundColor());
        std::vector<std::shared_ptr<Label>> labels;
        collectLabels(cells[0], labels);
        if (!labels.empty()) s << " text=" << rgb(labels[0]->textColor());
      }
    }
    return s.str();
  }

  // Parse, then the lock, then lookup, then the hit test: "tap x" leaves end pointing at 'x' and
  // is told the form even under the cover.
  std::string tapRow(const std::string& arg) {
    auto table = visibleTable();
    char* end = nullptr;
    long row = std::strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end) return "error: usage: tap <row>";
    if (auto why = untouchable()) return *why;
    if (!table) return "error: no table on screen";
    auto cell = table->cellForRowAtIndexPath({0, row});
    if (!cell) return "error: no row " + arg;
    // The row is scrolled into view first so the hit test is made where a finger could reach it.
    scrollTo(table, row);
    if (!reachable(cell)) return blocked();
    table->userSelectRowAtIndexPath({0, row});
    return "ok";
  }

  // Scrolls only when the row is not wholly visible, clamped to the content: row 640 to 704 in a
  // 600-high view over 900 of content gives offset min(640, 300) = 300.
  static void scrollTo(const std::shared_ptr<TableView>& table, long row) {
    Rect r = table->rectForRowAtIndexPath({0, row});
    Rect visible = table->bounds();
    if (r.minY() < visible.minY() || r.maxY() > visible.maxY())
      table->setContentOffset({0, std::max(0.0, std::min(r.minY(), table->contentSize().height - visible.height()))});
  }

  std::string flipSwitch(const std::string& args) {
    std::istringstream in(args);
    long row = -1;
    std::string want;
    std::string more;
    // A missing or non-numeric row is a usage error.
    if (!(in >> row)) return "error: usage: switch <row> [on|off]";
    in >> want >> more;
    // The state word, if given, must be on or off, and nothing may follow it.
    if ((!want.empty() && want != "on" && want != "off") || !more.empty()) return "error: usage: switch <row> [on|off]";
    if (auto why = untouchable()) return *why;
    auto table = visibleTable();
    if (!table) return "error: no table on screen";
    auto cell = table->cellForRowAtIndexPath({0, row});
    if (!cell) return "error: no row " + std::to_string(row);
    auto sw = std::dynamic_pointer_cast<Switch>(cell->accessoryView());
    if (!sw) return "error: no switch in row " + std::to_string(row);
    // Asking for the state it already has answers without touching the switch, so no hit test is
    // made.
    if (!want.empty() && sw->isOn() == (want == "on")) return std::string("ok already ") + want;
    scrollTo(table, row);
    if (!reachable(sw)) return blocked();
    // A disabled switch refuses the toggle, and the command says so.
    if (!sw->userToggle()) return "error: the switch is disabled";
    return std::string("ok ") + (sw->isOn() ? "on" : "off");
  }

  // Matches the exact title against both bar buttons; when both match, the right one wins.
  std::string barButton(const std::string& title) {
    auto n = nav();
    auto top = n ? n->topViewController() : nullptr;
    if (!top) return "error: not launched";
    if (auto why = untouchable()) return *why;
    auto item = top->navigationItem();
    std::shared_ptr<BarButtonItem> button;
    for (auto& b : {item->leftBarButtonItem(), item->rightBarButtonItem()})
      if (b && b->title() == title) button = b;
    if (!button) return "error: no button " + asText(title);
    // The hit test is made on the navigation bar as a whole, not on the button.
    if (!reachable(n->navigationBar())) return blocked();
    button->tap();
    return "ok";
  }

  std::string back() {
    auto n = nav();
    if (auto why = untouchable()) return *why;
    // Going back needs a back button on the bar; at the root there is none.
    if (!n || !n->backButtonTitle()) return "error: nothing to go back to";
    if (!reachable(n->navigationBar())) return blocked();
    n->goBack();
    return "ok";
  }

  // Apart from untouchable(), nothing refuses this: no hit test is made before the alert looks up
  // the action.
  std::string choose(const std::string& title) {
    if (auto why = untouchable()) return *why;
    auto alert = AlertController::visibleAlert();
    if (!alert) return "error: no alert";
    if (!alert->chooseActionWithTitle(title)) return "error: no action " + asText(title);
    return "ok";
  }

  std::string picker(const std::string& arg) {
    // The time is parsed before the lock check, so a malformed time is told its form even under
    // the cover.
    auto date = parseTime(arg);
    if (!date) return "error: usage: picker <HH:MM|+minutes|-minutes>";
    if (auto why = untouchable()) return *why;
    auto alert = AlertController::visibleAlert();
    auto p = alert ? findView<DatePicker>(alert->view()) : nullptr;
    if (!p) return "error: no picker is up";
    if (!p->userSetDate(*date)) return "error: the picker is out of reach";
    // The answer reads the time back from the picker, so it shows what the picker now holds.
    auto c = foundation::Calendar::componentsInLocalTime(p->date());
    char buf[16];
    std::snprintf(buf, sizeof buf, "ok %02d:%02d", c.hour, c.minute);
    return buf;
  }

  std::string touchid(const std::string& args) {
    std::istringstream in(args);
    std::string what, value, more;
    in >> what >> value >> more;
    // Each form takes exactly its words: a value where none is taken, or one word more, is
    // told the form.
    const bool takesValue = what == "outcome" || what == "answer";
    static constexpr const char* kUsage =
        "error: usage: touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts";
    // value.empty() == takesValue rejects both a missing and a spare value: "touchid outcome"
    // gives true == true, and "touchid prompts 2" gives false == false.
    if (!more.empty() || value.empty() == takesValue) return kUsage;
    // A copy of the configuration is changed and applied at the end; answer and prompts return
    // early and leave it as it was.
    auto c = la::Reader::configuration();
    if (what == "available" || what == "unavailable") c.available = what == "available";
    else if (what == "can" || what == "cannot") c.canEvaluate = what == "can";
    else if (what == "outcome" && la::Reader::outcomeNamed(value)) c.outcome = *la::Reader::outcomeNamed(value);
    else if (what == "answer" && la::Reader::outcomeNamed(value))
      return "ok answered " + std::to_string(la::Reader::answerPending(*la::Reader::outcomeNamed(value)));
    else if (what == "prompts") return "ok " + std::to_string(la::Reader::prompts());
    else return kUsage;
    la::Reader::configure(c);
    return "ok";
  }

  // Splits off the first word as the verb; the rest is trimmed and passed to the command.
  std::string run(const std::string& line) {
    std::string cmd = trim(line);
    // Blank and comment lines answer with an empty line.
    if (cmd.empty() || cmd[0] == '#') return "";
    auto space = cmd.find(' ');
    std::string verb = cmd.substr(0, space);
    std::string rest = space == std::string::npos ? "" : trim(cmd.substr(space + 1));
    auto application = Application::sharedApplication();
    // A command of one word takes nothing after it; one that takes a title needs one.
    static const char* const kOneWord[] = {"screen", "theme", "back", "background", "foreground",
                                           "now",    "sync",  "quit", "help"};
    // A one-word command with anything after it is told its bare form before it runs.
    for (const char* word : kOneWord)
      if (verb == word && !rest.empty()) return std::string("error: usage: ") + word;
    if (verb == "button" && rest.empty()) return "error: usage: button <title>";
    if (verb == "choose" && rest.empty()) return "error: usage: choose <action>";
    if (verb == "screen") return dumpScreen();
    if (verb == "theme") return theme();
    if (verb == "tap") return tapRow(rest);
    if (verb == "switch") return flipSwitch(rest);
    if (verb == "button") return barButton(rest);
    if (verb == "back") return back();
    if (verb == "choose") return choose(rest);
    if (verb == "picker") return picker(rest);
    if (verb == "touchid") return touchid(rest);
    // Only an active app can be sent to the background.
    if (verb == "background") {
      if (application->applicationState() != ApplicationState::Active) return "error: not in the foreground";
      application->enterBackground();
      return "ok";
    }
    if (verb == "foreground") {
      if (application->applicationState() != ApplicationState::Background) return "error: not in the background";
      application->enterForeground();
      return "ok";
    }
    if (verb == "now") {
      auto c = foundation::Calendar::componentsInLocalTime({foundation::Clock::now()});
      char buf[16];
      std::snprintf(buf, sizeof buf, "ok %02d:%02d", c.hour, c.minute);
      return buf;
    }
    if (verb == "sync") return "ok";
    // The input is finished before the application is told to end.
    if (verb == "quit") {
      input.finish();
      application->terminate();
      return "ok";
    }
    if (verb == "help")
      return "ok commands: screen, theme, tap <row>, switch <row> [on|off], button <title>, back, "
             "choose <action>, picker <HH:MM|+min|-min>, background, foreground, "
             "touchid available|unavailable|can|cannot|outcome <o>|answer <o>|prompts, now, sync, quit";
    // The verb is quoted as JSON, so control characters in it are escaped in the answer.
    return "error: unknown command " + asText(verb) + " (try help)";
  }

  // Appends the line break and writes until every byte is out, since write may take only part; an
  // error or a descriptor of -1 ends it quietly.
  void write(const std::string& text) {
    std::string s = text + "\n";
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      ssize_t n = ::write(out, p, left);
      if (n <= 0) return;
      p += n;
      left -= std::size_t(n);
    }
  }

  // Every line read gets one answer line, an empty one for a blank line or a comment, so
  // a driver reading one line per line it writes never gets out of step.
  std::string handle(const std::string& line) {
    // Must run on the main thread, as the UI it drives requires.
    WV_DCHECK_MAIN_THREAD();
    // Echo prints the trimmed line after "> "; blank lines are not echoed.
    if (echo && !trim(line).empty()) write("> " + trim(line));
    // Settling before the command lets it see earlier replies; settling after lets the answer's
    // effects show at the next command.
    settle();
    std::string answer = run(line);
    settle();
    write(answer);
    return answer;
  }
};

// Output and echo are set after construction; the reader sees no input until attach is called.
TextDriver::TextDriver(int out, bool echo) : impl_(std::make_unique<Impl>()) {
  impl_->out = out;
  impl_->echo = echo;
}

TextDriver::~TextDriver() = default;

// Lines read from fd are handled on the main run loop and answered on the output descriptor.
void TextDriver::attach(int fd) { impl_->input.attach(fd); }

// Takes the same path as a line read from input, so the answer is also written to the output
// descriptor.
std::string TextDriver::execute(const std::string& line) { return impl_->handle(line); }

// Stops the reader; the command under way, if any, is still answered.
void TextDriver::stop() { impl_->input.stop(); }

}  // namespace wardvane::app
