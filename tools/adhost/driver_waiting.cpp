/*
 * Waits for delegate messages in the host's event log and reads the pages ads show, by running the
 * main run loop. settle runs queued work up to a deadline and then lays out every visible window.
 * pumpUntil runs the loop until a predicate holds or the host is stopping, and moves a manual
 * clock onto timers that are nearly due. wait joins the two with a cursor kept on each ad
 * (HostedAd::waited), so each event is handed out once. Every lookup filters through
 * HostedAd::heard, so an ad that reuses a name sees only its own delegates' messages.
 */
#include "tools/adhost/driver_impl.h"

#include <algorithm>

#include "platform/foundation/clock.h"
#include "platform/uikit/window.h"

namespace adhost {

// kSettleSeconds is fractional seconds, converted (and truncated) to the steady clock's own tick.
TextDriver::Impl::Deadline TextDriver::Impl::settleDeadline() {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kSettleSeconds));
}

void TextDriver::Impl::settle(Deadline until) {
  auto& loop = dispatch::RunLoop::main();
  // Stops at the deadline, or as soon as runOnce reports false.
  while (std::chrono::steady_clock::now() < until && loop.runOnce(0)) {
  }
  // Layout comes after the pumping, so frames reflect whatever the run loop just changed.
  for (auto& w : uikit::Window::visibleWindows()) w->layoutIfNeeded();
}

bool TextDriver::Impl::pumpUntil(const std::function<bool()>& done) {
  auto& loop = dispatch::RunLoop::main();
  return loop.runUntil(
      [&] {
        if (done() || input.stopping()) return true;
        // With a real clock the loop only runs; under a manual clock, timers fire only when the
        // clock moves.
        if (!foundation::Clock::isManual()) return false;
        const double next = loop.nextTimerDate();
        const double wait = next - foundation::Clock::monotonic();
        // Only a timer due within 50 ms is jumped to: one 0.03 s away moves the clock 0.030001 s,
        // just past its date. Farther timers wait for an explicit clock advance, and a negative
        // next date is skipped.
        if (next >= 0 && wait > 0 && wait <= 0.05) foundation::Clock::advance(wait + 1e-6);
        return false;
      },
      waitLimit);
}

// `since` counts only events this ad heard: with since=2, its first two are passed over and the
// last matching event after them wins. Pairs with heardCount.
std::optional<Event> TextDriver::Impl::failureSince(const HostedAd& hosted, std::size_t since, const char* selector) {
  std::optional<Event> failure;
  std::size_t seen = 0;
  for (const auto& e : host()->events()) {
    if (!hosted.heard(e)) continue;
    if (seen++ >= since && sameSelector(e.selector, selector)) failure = e;
  }
  return failure;
}

std::size_t TextDriver::Impl::heardCount(const HostedAd& hosted) {
  const auto& all = host()->events();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Event& e) { return hosted.heard(e); }));
}

TextDriver::Impl::PagesRead TextDriver::Impl::readPages(std::vector<std::shared_ptr<QMAAdView>> views) {
  PagesRead read;
  auto answers = std::make_shared<std::map<const QMAAdView*, webkit::DocumentParts>>();
  auto outstanding = std::make_shared<std::size_t>(0);
  for (auto& view : views) {
    // Views that are null, have no web view, or were already asked are skipped, so each view is
    // read once.
    if (!view || !view->webView() || read.parts.count(view.get())) continue;
    read.parts[view.get()] = std::nullopt;
    ++*outstanding;
    view->webView()->readDocumentParts(
        [answers, outstanding, key = view.get()](std::optional<webkit::DocumentParts> parts) {
          --*outstanding;
          if (parts) answers->emplace(key, std::move(*parts));
        });
    // Held in `asked` so the views stay alive while their reads are outstanding.
    read.asked.push_back(std::move(view));
  }
  dispatch::RunLoop::main().runUntil([&] { return *outstanding == 0; },
                                     webkit::WebViewLimits::current().maxRunSeconds);
  // Views whose read never answered, or answered nullopt, keep their nullopt entry.
  for (auto& [key, parts] : *answers) read.parts[key] = std::move(parts);
  return read;
}

// A null `hosted` lists every event; otherwise only those that ad heard, as "ok events A | B".
std::string TextDriver::Impl::events(const HostedAd* hosted) {
  std::string s = "ok events";
  bool first = true;
  for (const auto& e : host()->events()) {
    if (hosted && !hosted->heard(e)) continue;
    s += first ? " " : " | ";
    s += e.line();
    first = false;
  }
  return s;
}

// A trailing colon is ignored, so "adViewDidReceiveAd:" matches "adViewDidReceiveAd".
bool TextDriver::Impl::sameSelector(const std::string& heard, const std::string& wanted) {
  auto bare = [](std::string t) {
    if (!t.empty() && t.back() == ':') t.pop_back();
    return t;
  };
  return bare(heard) == bare(wanted);
}

std::string TextDriver::Impl::wait(const Command& c) {
  auto h = host();
  auto* hosted = h->ad(c.name);
  if (!hosted) return "error: no ad named " + c.name;
  const std::string name = c.name;
  std::optional<Event> found;
  // Rescans the log each time, skipping heard events already handed out. An ad that has gone ends
  // the wait at once, with nothing found.
  auto look = [&] {
    auto* ad = h->ad(name);
    if (!ad) return true;
    const auto& all = h->events();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!ad->heard(all[i])) continue;
      if (seen++ < ad->waited) continue;
      // Each event passed moves the cursor, matching or not: with waited=3, the fourth heard event
      // sets it to 4, so a skipped event is consumed.
      ad->waited = seen;
      if (!c.event || sameSelector(all[i].selector, *c.event)) {
        found = all[i];
        return true;
      }
    }
    return false;
  };
  // Runs due work first, so messages already on their way are in the log before the first look.
  settle();
  if (!look()) pumpUntil(look);
  if (!found && input.stopping()) return "error: " + name + " heard no " + c.event.value_or("message") + ": the host is ending";
  if (!found)
    return "error: " + name + " heard no " + c.event.value_or("message") + " within the wait limit of " +
           number(waitLimit) + " s (--wait-limit SECONDS)";
  return "ok " + found->line();
}

}  // namespace adhost
