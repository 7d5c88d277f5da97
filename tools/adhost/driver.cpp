/*
 * Turns each line of text into one action on the hosted ads and one answer line. A line reaches
 * handle either from the input reader on the main run loop or through execute; handle echoes it
 * when asked, lets the loop settle, runs it, settles again and writes the answer, flattened to one
 * line, to the output descriptor. run parses the line with parseCommand and switches on its verb,
 * passing most verbs to the Impl's helpers, which find their ad by name in the host. The Impl's
 * out, echo and waitLimit are set by TextDriver's constructor.
 */
#include "tools/adhost/driver_impl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ads/model/kvr_request.h"
#include "ads/slots/mobile_ads.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/net/connection.h"
#include "platform/uikit/application.h"
#include "platform/uikit/scroll_view.h"
#include "tools/adhost/native_host.h"

namespace adhost {

std::string TextDriver::Impl::run(const std::string& line) {
  auto parsed = parseCommand(line);
  // A parse error is answered at once, before the launch check, so a malformed line gets its
  // reason even before the application runs.
  if (auto* error = std::get_if<ParseError>(&parsed)) return "error: " + error->message;
  const Command& c = std::get<Command>(parsed);
  auto h = host();
  // A blank or comment line answers empty whether or not the host exists; every other verb needs
  // the host and its root view controller.
  if (c.verb == Verb::Nothing) return "";
  if (!h || !h->rootViewController()) return "error: the application has not launched";
  auto application = uikit::Application::sharedApplication();
  // Filled by banner() for the verbs that act on one banner; a nonempty string from banner() is
  // that verb's error answer, and b is not touched then.
  std::shared_ptr<QMABannerView> b;
  switch (c.verb) {
    case Verb::Nothing: return "";
    case Verb::Banner:
    case Verb::KVRBanner: return makeBanner(c);
    case Verb::Interstitial:
    case Verb::KVRInterstitial: return makeInterstitial(c);
    case Verb::Load: return load(c);
    case Verb::Present: return present(c);
    case Verb::Cancel: {
      auto* hosted = h->ad(c.name);
      if (!hosted || !hosted->interstitial) return "error: no interstitial named " + c.name;
      hosted->interstitial->cancel();
      return "ok cancelled " + c.name;
    }
    case Verb::RewardLoad:
      rewardAd();
      QMARewardBasedVideoAd::sharedInstance()->loadRequestWithAdUnitIDUserID(QMARequest::request(), c.unit, c.user);
      return "ok loading reward";
    case Verb::RewardPresent: return presentReward();
    case Verb::Tap: return tap(c);
    case Verb::Native: {
      if (h->ad(c.name)) return "error: there is already an ad named " + c.name;
      HostedAd hosted;
      hosted.name = c.name;
      hosted.kind = HostedAd::Kind::Native;
      hosted.nativeRecorder = std::make_shared<NativeRecorder>(c.name, c.templateIDs);
      std::string answer = loadNativeAd(hosted, c.nativeTypes, c.unit, c.multipleImages, c.noImages);
      // The native ad joins the host only when loadNativeAd left it an adLoader; otherwise the
      // answer is returned, nothing is added and the name stays free.
      if (hosted.adLoader) h->add(std::move(hosted));
      return answer;
    }
    case Verb::Snapshot: {
      // With a file, any ad's snapshot is written as a PNG; without one, only a native ad
      // qualifies and its asset views come back as text.
      if (c.file) return snapshot(c);
      auto* hosted = h->ad(c.name);
      if (!hosted || hosted->kind != HostedAd::Kind::Native) return "error: no native ad named " + c.name;
      return nativeSnapshot(*hosted);
    }
    case Verb::Close: return close();
    case Verb::Browse: return browse(c);
    case Verb::Script: return script(c);
    case Verb::Answer: return answer(*c.event);
    case Verb::Calendar: return calendar(c);
    case Verb::Frame:
      if (auto e = banner(c, &b); !e.empty()) return e;
      b->setFrame({*c.origin, *c.frameSize});
      return bannerLine(c.name, *b);
    case Verb::Size:
      if (auto e = banner(c, &b); !e.empty()) return e;
      b->setAdSize(*c.size);
      return bannerLine(c.name, *b);
    case Verb::Hide:
    case Verb::Show:
      if (auto e = banner(c, &b); !e.empty()) return e;
      // One case serves both verbs: the banner is hidden exactly when the verb is Hide.
      b->setHidden(c.verb == Verb::Hide);
      return "ok " + c.name + (c.verb == Verb::Hide ? " hidden" : " shown");
    case Verb::Remove:
      if (!h->ad(c.name)) return "error: no ad named " + c.name;
      h->remove(c.name);
      return "ok removed " + c.name;
    case Verb::Autoload:
      if (auto e = banner(c, &b); !e.empty()) return e;
      b->setAutoloadEnabled(c.on);
      return "ok " + c.name + " autoload " + (c.on ? "on" : "off");
    case Verb::Impression: {
      // The cast gives null for an unknown name, an ad without a banner or a plain banner, so all
      // three share the one error.
      auto kvr = std::dynamic_pointer_cast<KVRBannerView>(h->ad(c.name) ? h->ad(c.name)->banner : nullptr);
      if (!kvr) return "error: no kvr-banner named " + c.name;
      if (!kvr->slot() || !kvr->slot()->ad()) return "error: " + c.name + " shows no ad";
      kvr->recordImpression();
      return "ok impression recorded for " + c.name;
    }
    case Verb::Implements: {
      // The reward ad is reached through its reserved name rather than the host's list of ads.
      auto* hosted = c.name == AdHost::kRewardName ? &rewardAd() : h->ad(c.name);
      if (!hosted || !hosted->recorder) return "error: no banner, interstitial or reward ad named " + c.name;
      // "all" or "none" counts only as the sole word; in any other list each word is checked
      // against Recorder::messages().
      const bool allOrNone = c.selectors.size() == 1 && (c.selectors[0] == "all" || c.selectors[0] == "none");
      for (const auto& selector : c.selectors)
        if (!allOrNone && !Recorder::messages().count(selector))
          return "error: no delegate message " + selector + " (a selector as adViewDidReceiveAd:)";
      if (c.selectors.size() == 1 && c.selectors[0] == "all") {
        // nullopt stands for every message implemented, an empty set for none, and a set for
        // exactly those selectors.
        hosted->recorder->setImplemented(std::nullopt);
      } else if (c.selectors.size() == 1 && c.selectors[0] == "none") {
        hosted->recorder->setImplemented(std::set<std::string>{});
      } else {
        hosted->recorder->setImplemented(std::set<std::string>(c.selectors.begin(), c.selectors.end()));
      }
      // One selector is named in the answer; three give "ok NAME implements 3 messages".
      return "ok " + c.name + " implements " + (c.selectors.size() == 1 ? c.selectors[0] : std::to_string(c.selectors.size()) + " messages");
    }
    case Verb::Correlator:
      KVRRequest::updateCorrelator();
      return "ok new correlator";
    case Verb::Configure:
      QMAMobileAds::configureWithApplicationCodeTrackingID(c.unit, c.user);
      return "ok configured (see log)";
    case Verb::Scroll: {
      // Scrolling works only when the root view controller's view is a ScrollView.
      auto page = std::dynamic_pointer_cast<uikit::ScrollView>(h->rootViewController()->view());
      if (!page) return "error: the host's page does not scroll";
      page->setContentOffset(*c.origin);
      // %g drops trailing zeros: an origin of 12.5,0 answers "ok scrolled to 12.5,0".
      return "ok scrolled to " + foundation::stringWithFormat("%g,%g", c.origin->x, c.origin->y);
    }
    case Verb::Swipe: return swipe(c);
    case Verb::Clock:
      if (c.seconds) {
        // The first advance switches the clock to manual from the current time, so later readings
        // move only by advances; a bare "clock" only reports.
        if (!foundation::Clock::isManual()) foundation::Clock::useManual(foundation::Clock::now());
        foundation::Clock::advance(*c.seconds);
      }
      return clockLine();
    case Verb::Background:
      // Each of background and foreground refuses from the wrong state, so a repeated "background"
      // answers an error instead of entering twice.
      if (application->applicationState() != uikit::ApplicationState::Active) return "error: not in the foreground";
      application->enterBackground();
      return "ok in the background";
    case Verb::Foreground:
      if (application->applicationState() != uikit::ApplicationState::Background) return "error: not in the background";
      application->enterForeground();
      return "ok in the foreground";
    case Verb::Screen: {
      PatientReads patient(waitLimit);
      return screen();
    }
    case Verb::Requests: {
      const auto pages = net::pagesLineState();
      return "ok requests running=" + std::to_string(pages.running) + " waiting=" + std::to_string(pages.waiting) +
             " added=" + std::to_string(pages.added);
    }
    case Verb::Events: {
      if (c.name.empty()) return events(nullptr);
      // An ad taken away keeps what it heard; one made again under its name hears anew.
      const HostedAd* hosted = h->adOrLastRemoved(c.name);
      if (!hosted) return "error: no ad named " + c.name;
      return events(hosted);
    }
    case Verb::Wait: return wait(c);
    case Verb::Log: return log();
    case Verb::Help: return "ok " + helpLine();
    case Verb::Crash:
    case Verb::CrashSDKCore: return crash(c);
    case Verb::Processor: return processor(c);
    case Verb::Processes: return processes(c);
    case Verb::MemoryWarning:
      application->receiveMemoryWarning();
      return "ok memory warning";
    case Verb::Rotate: return rotate(c);
    case Verb::StorePage: return storePage(c);
    case Verb::Quit:
      // Input is finished before the application terminates; "ok bye" is still written, by handle,
      // after run returns.
      input.finish();
      application->terminate();
      return "ok bye";
  }
  // Reached only by a verb value the switch has no case for.
  return "error: unknown command";
}

// Keeps each answer on one output line: "a\nb" becomes a, backslash, n, b; a tab becomes a space
// and other control bytes '?', while bytes from 0x80 up pass through.
std::string TextDriver::Impl::oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += ' ';
    else if (static_cast<unsigned char>(c) < 0x20) out += '?';
    else out += c;
  }
  return out;
}

void TextDriver::Impl::write(const std::string& text) {
  std::string s = oneLine(text) + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  // Partial writes advance p until every byte is out; EINTR retries, and any other failure or a
  // zero-byte write drops the rest silently.
  while (left > 0) {
    ssize_t n = ::write(out, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= std::size_t(n);
  }
}

std::string TextDriver::Impl::handle(const std::string& line) {
  WV_DCHECK_MAIN_THREAD();
  if (echo) {
    auto parsed = parseCommand(line);
    // Blank lines are not echoed, but comment lines (with '#') and lines that fail to parse are.
    const bool blank = std::holds_alternative<Command>(parsed) && std::get<Command>(parsed).verb == Verb::Nothing &&
                       line.find('#') == std::string::npos;
    if (!blank) write("> " + line);
  }
  // The settling before the command and after it share one budget: with pages that keep
  // the loop busy a command waits kSettleSeconds for them, not twice that.
  const Deadline until = settleDeadline();
  settle(until);
  std::string answer = run(line);
  // What the command itself queued (a load's request, a removal's teardown) is let start
  // before it is answered, also when the settling before it used the budget up.
  settle(std::max(until, std::chrono::steady_clock::now() + kAfterCommandSettle));
  write(answer);
  return answer;
}

// The input reader calls handle for each line on the main run loop, runs its second callback to
// terminate the application, and answers an overlong line by writing the reader's own answer
// without running any command.
TextDriver::Impl::Impl()
    : input(
          dispatch::RunLoop::main(), [this](const std::string& line) { handle(line); },
          [] { uikit::Application::sharedApplication()->terminate(); },
          {.betweenPassesOnly = true, .onTooLong = [this](const std::string& answer) { write(answer); }}) {}

// The Impl is built first, then given its output descriptor, echo flag and wait limit; lines
// arrive only once attach hands the reader a descriptor or execute is called.
TextDriver::TextDriver(int out, bool echo, double waitLimit) : impl_(std::make_unique<Impl>()) {
  impl_->out = out;
  impl_->echo = echo;
  impl_->waitLimit = waitLimit;
}

TextDriver::~TextDriver() = default;

void TextDriver::attach(int fd) { impl_->input.attach(fd); }

// Goes through the same handle path as read lines, so it runs on the main thread, settles, and
// writes the answer to out as well as returning it.
std::string TextDriver::execute(const std::string& line) { return impl_->handle(line); }

void TextDriver::stop() { impl_->input.stop(); }

}  // namespace adhost
