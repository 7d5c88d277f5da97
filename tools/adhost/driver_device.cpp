/*
 * Answers the driver's commands about the system around the host. These cover pressing a button of
 * an alert or of the event editor, setting and reporting calendar access and saved events, and
 * reporting the clock. They also cover draining the log, turning the device and making a store
 * item's page fail or load. Each method returns one answer line starting "ok" or "error:", using
 * the text helpers from the screen file (quoted, sizeText) and the date and orientation printers
 * here. log waits for the logging queue, and rotate settles the run loop, before either reads the
 * state it reports.
 */
#include "tools/adhost/driver_impl.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "ads/services/logging.h"
#include "platform/eventkit/event_edit_view_controller.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/json.h"
#include "platform/storekit/store_product_view_controller.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"

namespace adhost {
namespace {

using uikit::Rect;
using uikit::View;

// A moment as UTC text, yyyy-MM-ddTHH:mm:ssZ (whole seconds); "none" without one.
std::string utcText(const std::optional<foundation::Date>& date) {
  // A missing date, or one whose seconds are NaN or infinite, cannot become a time_t, so it prints
  // "none" instead of some arbitrary moment.
  if (!date || !std::isfinite(date->timeIntervalSince1970)) return "none";
  // Flooring keeps fractions from rounding forward: 1.9 s past a minute's start prints second 01,
  // and -0.5 s prints 23:59:59 of the day before, not midnight.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(date->timeIntervalSince1970));
  std::tm parts{};
  if (!::gmtime_r(&seconds, &parts)) return "none";
  char buf[32];
  // A four-digit year gives 20 characters, well inside the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

std::string authorizationText(eventkit::AuthorizationStatus status) {
  switch (status) {
    case eventkit::AuthorizationStatusNotDetermined: return "not-determined";
    case eventkit::AuthorizationStatusRestricted: return "restricted";
    case eventkit::AuthorizationStatusDenied: return "denied";
    case eventkit::AuthorizationStatusAuthorized: return "authorized";
  }
  // Reached only for a status outside the four named cases, since each of those returns.
  return "unknown";
}

}  // namespace

// Absent title, location or notes print as empty quotes, so every field keeps its place in the
// line.
std::string TextDriver::Impl::eventText(const eventkit::Event& event) {
  return quoted(event.title.value_or("")) + " " + utcText(event.startDate) + " to " + utcText(event.endDate) +
         " at " + quoted(event.location.value_or("")) + " notes " + quoted(event.notes.value_or(""));
}

std::string TextDriver::Impl::answer(const std::string& title) {
  auto windows = uikit::Window::visibleWindows();
  // Windows are scanned last to first, which is front to back as the screen picture draws them;
  // the first window whose root presents an alert decides the answer.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    auto root = (*it)->rootViewController();
    auto alert = std::dynamic_pointer_cast<uikit::AlertController>(root ? root->presentedViewController() : nullptr);
    if (!alert) continue;
    // A missing button is reported at once; alerts in windows further back are not tried.
    if (!alert->chooseActionWithTitle(title)) return "error: the alert has no button " + title;
    return "ok answered " + title;
  }
  // The event editor's own buttons: "Add" saves the event as shown, "Cancel" drops it.
  if (auto editor = std::dynamic_pointer_cast<eventkit::EKEventEditViewController>(topFullScreen())) {
    // Only these two titles map to an editor action; any other title is refused before the editor
    // is touched.
    if (title != "Add" && title != "Cancel") return "error: the event editor has no button " + title;
    editor->completeWithAction(title == "Add" ? eventkit::EKEventEditViewActionSaved
                                              : eventkit::EKEventEditViewActionCanceled);
    return "ok answered " + title;
  }
  // Reached when no window presents an alert and the top full-screen controller is not the event
  // editor.
  return "error: no alert on screen";
}

std::string TextDriver::Impl::calendar(const Command& c) {
  using namespace eventkit;
  // The answer to future access requests is set first. The stored status changes only if it was
  // already decided, as a change in the settings would; an undetermined status stays undetermined
  // until an application asks.
  if (c.event) {
    // Any word other than "grant" counts as deny.
    const bool grant = *c.event == "grant";
    EventStore::setAnswerToAccessRequest(grant);
    if (EventStore::authorizationStatusForEntityType(EntityTypeEvent) != AuthorizationStatusNotDetermined)
      EventStore::setAuthorizationStatus(EntityTypeEvent,
                                         grant ? AuthorizationStatusAuthorized : AuthorizationStatusDenied);
  }
  const auto events = EventStore::savedEvents();
  std::string s = "ok calendar " + authorizationText(EventStore::authorizationStatusForEntityType(EntityTypeEvent)) +
                  " events " + std::to_string(events.size());
  // Events follow as ": first | second ...", so an empty calendar ends right after the count, e.g.
  // "ok calendar authorized events 0".
  for (std::size_t i = 0; i < events.size(); ++i) s += (i == 0 ? ": " : " | ") + eventText(events[i]);
  return s;
}

std::string TextDriver::Impl::clockLine() {
  // The driver's clock, not the system time, is split into local-time fields, so a hand-moved
  // clock shows its own moment; the suffix says which clock is in use.
  auto c = foundation::Calendar::componentsInLocalTime({foundation::Clock::now()});
  char buf[64];
  std::snprintf(buf, sizeof buf, "ok clock %04d-%02d-%02d %02d:%02d:%02d %s", c.year, c.month, c.day, c.hour, c.minute,
                c.second, foundation::Clock::isManual() ? "manual" : "system");
  return buf;
}

std::string TextDriver::Impl::log() {
  // Running an empty block synchronously on the logging queue waits until every block queued
  // before it has run.
  QMALogQueue()->sync([] {});  // what the component has logged so far, all of it
  foundation::Array lines;
  // The lines go into a JSON array so that quotes and line breaks inside them are escaped and the
  // answer stays one line.
  for (auto& line : host()->takeLogLines()) lines.push_back(std::move(line));
  return "ok log " + foundation::jsonSerialize(foundation::Value(lines));
}

std::string TextDriver::Impl::interfaceOrientationText(long o) {
  switch (o) {
    case 1: return "portrait";
    case 2: return "upside-down";
    case 3: return "landscape-right";
    case 4: return "landscape-left";
    // Any other number, such as 0, prints "unknown"; rotate still prints the raw number beside it.
    default: return "unknown";
  }
}

std::string TextDriver::Impl::deviceOrientationText(uikit::DeviceOrientation o) {
  switch (o) {
    case uikit::DeviceOrientation::Portrait: return "portrait";
    case uikit::DeviceOrientation::PortraitUpsideDown: return "upside-down";
    case uikit::DeviceOrientation::LandscapeLeft: return "landscape-left";
    case uikit::DeviceOrientation::LandscapeRight: return "landscape-right";
    // Every other device orientation value prints "flat".
    default: return "flat";
  }
}

std::string TextDriver::Impl::rotate(const Command& c) {
  auto application = uikit::Application::sharedApplication();
  uikit::Device::currentDevice()->setOrientation(static_cast<uikit::DeviceOrientation>(*c.deviceOrientation));
  // The interface's response is read only after settle lets the turn's work and layout run.
  settle();
  const long after = application->statusBarOrientation();
  const std::string device = deviceOrientationText(uikit::Device::currentDevice()->orientation());
  const Rect bounds = uikit::Screen::mainScreen().bounds();
  std::string s = "ok rotated " + device + ": interface " + interfaceOrientationText(after) + " (" +
                  std::to_string(after) + ")";
  // A differing number means the interface did not follow: asking for 3 while the interface stays
  // at 1 gives "interface portrait (1) stays: ...".
  if (after != *c.deviceOrientation) s += " stays: the host or the screen on top does not turn there";
  // The bounds are read after settling, so they reflect whatever layout the turn caused.
  return s + ", screen " + sizeText(bounds.size);
}

std::string TextDriver::Impl::storePage(const Command& c) {
  // The flag is kept per item number and applies to later loads of that item's page until the
  // command sets it again.
  storekit::SKTestProductPages::setPageFails(*c.storeItem, c.on);
  return "ok store page " + std::to_string(*c.storeItem) + (c.on ? " fails to load" : " loads");
}

}  // namespace adhost
