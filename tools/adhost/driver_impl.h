#pragma once
// Inside adhost's text driver: the state one TextDriver keeps and what it does, each concern
// in a file of its own:
//   driver.cpp          reading command lines and answering them (the dispatch by verb)
//   driver_waiting.cpp  waiting: settling the loop, "wait" for delegate messages, reading pages
//   driver_screen.cpp   the screen: what is on top, "screen" and "snapshot", text of values
//   driver_ads.cpp      the ad formats: making, loading, presenting, tapping and closing ads
//   driver_device.cpp   the system around the host: alerts, the calendar, the device's
//                       orientation, the store, the clock and the log
// Only the driver's files include it.
//
// Main thread only: every member runs on the main thread, inside the command it answers
// (handle asserts it), and may run the main run loop.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/present/ad_app_view_controller.h"
#include "ads/render/ad_view.h"
#include "platform/dispatch/command_reader.h"
#include "platform/dispatch/run_loop.h"
#include "platform/eventkit/event_store.h"
#include "platform/uikit/device.h"
#include "platform/webkit/web_view.h"
#include "tools/adhost/command.h"
#include "tools/adhost/driver.h"
#include "tools/adhost/host.h"

namespace adhost {

// While it lives, a page read synchronously (a script's value, the text it shows) is
// waited for up to `seconds` instead of the usual second: a healthy page on a loaded
// machine can wait for a core that long, and its read then answers "" for what the page
// has. Only a page that never answers (the watchdog ends one that hangs) is given up on.
class PatientReads {
 public:
  explicit PatientReads(double seconds) : usual_(webkit::WebViewLimits::current().maxRunSeconds) {
    webkit::WebViewLimits::current().maxRunSeconds = std::max(usual_, seconds);
  }
  ~PatientReads() { webkit::WebViewLimits::current().maxRunSeconds = usual_; }
  PatientReads(const PatientReads&) = delete;
  PatientReads& operator=(const PatientReads&) = delete;

 private:
  double usual_;
};

struct TextDriver::Impl {
  using View = uikit::View;
  using Rect = uikit::Rect;

  Impl();

  int out = -1;
  bool echo = false;
  double waitLimit = 10;
  // The commands, read only by the loop's outermost passes: whatever the host is in the
  // middle of may run the loop itself (a page's script evaluated to its answer inside a
  // main-queue block), and a `wait` read there would wait for main-queue work that cannot
  // start until the block returns. A stop (SIGINT or SIGTERM) ends the application as the
  // end of the input does, once the command under way is answered (a wait gives up).
  dispatch::CommandReader input;

  std::shared_ptr<AdHost> host() { return AdHost::shared(); }

  // ---- reading and answering commands (driver.cpp)

  std::string run(const std::string& line);
  // One answer is one line: line breaks and other control characters in what a server or a
  // message said are written escaped.
  static std::string oneLine(const std::string& text);
  void write(const std::string& text);
  std::string handle(const std::string& line);

  // ---- waiting (driver_waiting.cpp)

  // Lets what is ready run (queued blocks, due timers, the engine's own dispatch), as the
  // screen would before the next touch, and lays the windows out. Pages never let the loop
  // run dry for long: a page's thousands of requests arriving (or leaving with it), bodies
  // pouring in without end, the engine's messages from a hundred pages. How long the loop
  // stays busy is the pages' to choose, so it is no measure of when a command may go: the
  // passes run until nothing is ready or until `until`, whichever comes first, and what is
  // left runs between commands. A pass started before `until` is let finish.
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr double kSettleSeconds = 0.25;
  static constexpr std::chrono::milliseconds kAfterCommandSettle{50};
  void settle() { settle(settleDeadline()); }

  // What each page on screen shows, read from all of them at once before the screen is
  // described: a page that never answers (one looping forever) costs the command one
  // wait, the read's bound, however many such pages there are. The views asked are kept
  // for as long as the answer is used, so no other view is ever taken for one of them.
  struct PagesRead {
    std::vector<std::shared_ptr<QMAAdView>> asked;
    std::map<const QMAAdView*, std::optional<webkit::DocumentParts>> parts;  // nothing: no answer in time
    const std::optional<webkit::DocumentParts>* find(const QMAAdView* view) const {
      auto it = parts.find(view);
      return it == parts.end() ? nullptr : &it->second;
    }
  };

  static Deadline settleDeadline();
  void settle(Deadline until);
  // Runs the main run loop until `done`, at most the wait limit of real time; a hand clock
  // is moved only to timers due within 50 ms.
  bool pumpUntil(const std::function<bool()>& done);
  // The last failure `hosted` heard after its `since` first events, or nothing.
  std::optional<Event> failureSince(const HostedAd& hosted, std::size_t since, const char* selector);
  std::size_t heardCount(const HostedAd& hosted);
  PagesRead readPages(std::vector<std::shared_ptr<QMAAdView>> views);
  // Every message heard, in order; with `hosted`, that ad's own alone.
  std::string events(const HostedAd* hosted);
  static bool sameSelector(const std::string& heard, const std::string& wanted);
  std::string wait(const Command& c);

  // ---- the screen (driver_screen.cpp)

  // Values as the answers write them.
  static std::string number(double v);
  static std::string pointText(uikit::Point p);
  static std::string sizeText(uikit::Size s);
  static std::string rectText(Rect r);
  static std::string quoted(const std::string& s);

  std::shared_ptr<uikit::ViewController> topFullScreen();
  // The full-screen ad a transparent overlay shows in the host's window, frontmost first;
  // none when there is none (an MRAID resize's overlay leaves its banner a banner).
  std::shared_ptr<uikit::ViewController> overlaidFullScreen();
  // The frontmost ad-app controller laid over the host's window whose view is its own and
  // that `wanted` picks; none without one.
  std::shared_ptr<uikit::ViewController> frontmostOverlay(
      const std::function<bool(const QMAAdAppViewController&)>& wanted);
  // Where a view's branch stands among its window's subviews (front is larger); -1 outside.
  static long placeInWindow(const std::shared_ptr<View>& v);
  // The controller of a resized ad laid over the host, frontmost first; none without one.
  std::shared_ptr<uikit::ViewController> resizeOverlay();
  // The ad views whose pages the screen describes.
  std::vector<std::shared_ptr<QMAAdView>> pagesOnScreen();
  // `"TEXT" links=N` (with its links) as the page was read, or that it did not answer. A
  // view that came while the others were read (a page replaced meanwhile) is read now.
  static std::string pageShows(const PagesRead& pages, const std::shared_ptr<QMAAdView>& view, bool withLinks);
  std::string adLine(const HostedAd& hosted, const PagesRead& pages);
  std::string screen();
  // The view an ad shows itself in: a banner's view, the full-screen view of a presented
  // interstitial or reward video, the host's own view of a full-screen ad it draws, the
  // native ad view of a native content or app-install ad.
  std::shared_ptr<View> viewOfAd(const HostedAd& hosted, std::string* why);
  // The pictures of the pages in `views`' trees brought up to date. A command is a phase
  // of nothing, so it may wait here, running the loop, as long as the drawing's own bound
  // (of real time too: the process clock may be the driver's to move).
  static void bringDrawingsUpToDate(const std::vector<std::shared_ptr<View>>& views);
  std::string snapshot(const Command& c);

  // ---- the ad formats (driver_ads.cpp)

  std::string makeBanner(const Command& c);
  std::string makeInterstitial(const Command& c);
  HostedAd& rewardAd();
  std::string load(const Command& c);
  std::string present(const Command& c);
  std::string presentReward();
  std::string tap(const Command& c);
  // The interstitial's controller wherever it is among those presented over the host: what
  // it opened over itself (a browser) covers it from the user, not from its page's script
  // or its process.
  std::shared_ptr<QMAInterstitialViewController> presentedInterstitialController(const HostedAd& hosted);
  // The ad view where the ad's page is now: the banner's root ad view, or the presented
  // interstitial's; null while an interstitial is not presented.
  std::shared_ptr<QMAAdView> adViewOf(const HostedAd& hosted);
  // Whether the ad view shows an ad: a banner that never received one holds a hidden ad
  // view that never had a document; one its creative hid (an MRAID close) keeps its page.
  static bool showsAd(const std::shared_ptr<QMAAdView>& adView);
  // Whether the banner's ad is over: its page ended and could not be shown again, which its
  // host was told, and no ad has come since. Its view stays in place, showing nothing.
  bool adIsOver(const HostedAd& hosted);
  // Script in the ad's page, where its ad view is now (in its banner, or expanded or
  // resized over the host), as the creative's own code would run.
  std::string script(const Command& c);
  // Ends a web process as a crash would; what follows is the component's to handle.
  std::string crash(const Command& c);
  std::string processes(const Command& c);
  // The ad's page used more processor time, as the bound on it reads it (driven by hand
  // from then on, every page's): answered once the bound has read the page's process as
  // it was, so that the time is counted against the page.
  std::string processor(const Command& c);
  // What a creative's request to open a landing page in the application does: the opener of
  // its ad view's delegate opens the in-app browser from where the ad is shown.
  std::string browse(const Command& c);
  // A finger at a point of the ad's view (its own coordinates): what is on top there takes
  // it; on a web view it is a pointer press and release at that point of the page.
  std::string tapAt(const Command& c, HostedAd& hosted, const std::shared_ptr<View>& target);
  // A finger on the banner from one screen point to another: a first small move where it
  // came down, then four moves a frame apart (1/60 s on a hand-driven clock), then lifted,
  // or cancelled by the system before.
  std::string swipe(const Command& c);
  std::string close();
  // A finger on the close button (or the clear close area) a controller of ours shows.
  static std::string tapCloseButton(const std::shared_ptr<uikit::ViewController>& top);
  // The system's own screens an ad opens close as their user would: a store page with
  // "Done", a composer with "Cancel", the event editor with "Add" (the event is saved).
  static std::optional<std::string> closeSystemScreen(const std::shared_ptr<uikit::ViewController>& top);
  std::string banner(const Command& c, std::shared_ptr<QMABannerView>* out);
  std::string bannerLine(const std::string& name, const QMABannerView& b);
  // How the slot's word that the ad is over begins (request error 11): its page could not
  // be shown again, or ended over one of its bounds.
  static constexpr const char* kAdIsOverMessage = "code=11 The ad's page ended";

  // ---- the device, the system and the store (driver_device.cpp)

  // One calendar event as a person reads it: title, start and end, place and notes.
  static std::string eventText(const eventkit::Event& event);
  // A finger on a button of the alert on top (an alert is the one controller its window
  // presents).
  std::string answer(const std::string& title);
  // The calendar as the user set it up: whether applications may use it, what the user
  // answers when one asks (with grant or deny; an answer given before changes to it, as in
  // the settings), and the events saved in it, oldest first.
  std::string calendar(const Command& c);
  std::string clockLine();
  std::string log();
  // Interface orientations by their number; the device's landscape left is the
  // interface's landscape right.
  static std::string interfaceOrientationText(long o);
  static std::string deviceOrientationText(uikit::DeviceOrientation o);
  // The user turns the phone; the interface follows where the host and the controller on
  // top allow, and the views on screen lay out again (and settle, as a turn is animated).
  std::string rotate(const Command& c);
  // What the store answers for an item's product page from now on.
  std::string storePage(const Command& c);
};

}  // namespace adhost
