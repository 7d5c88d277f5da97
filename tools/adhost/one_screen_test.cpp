// Several ads on one screen, in the real adhost against adserver: banners, an
// interstitial, the reward-based video a network's adapter presents and a native ad. One
// takeover holds the screen at a time, the network's video too: while one ad's is up,
// another's expand, resize or open is refused with an error naming the action (its state
// unchanged), and a full-screen ad's presentation is refused with code 11 and the host
// told. Whatever ending comes, the other ad is left whole, the status bar and the interface
// are the host's when nothing is up, and a slot's refresh waits for the end of its whole
// takeover. Acts combined in one call of a creative's script each end one way. The same
// holds over random steps from a seed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/adhost/adhost_test_support.h"

namespace adhost_one_screen_test {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr const char* kBusy = " is not allowed while another ad takes over the screen.";

// Refusals for acts that take the screen while another ad holds it, each "<action>: <what>
// is not allowed while another ad takes over the screen.", as a multiset: the acts reach the
// host by different ways (the bridge's messages, a navigation's policy decision), so their
// answers land in any order.
std::multiset<std::string> busy(std::initializer_list<const char*> refused) {
  std::multiset<std::string> all;
  for (const char* what : refused) all.insert(std::string(what) + kBusy);
  return all;
}

class OneScreen : public adhost_test::HostedAdsTest {
 protected:
  // "state": the MRAID banner that writes down what it hears; "refreshing": the same with a
  // 30 s refresh; "plain": an interstitial's page; "reward": the host's reward adapter.
  nlohmann::json scenario() const override {
    nlohmann::json s = scenarioFile("takeover.json");
    s["ads"]["refreshing"] = {{"body_file", "state-banner.html"}, {"headers", {{"X-Qvra-Refresh-Rate", "30"}}}};
    s["ads"]["plain"] = {{"body", "<body style='background:#3a6'>Full screen</body>"}};
    s["ads"]["failure"] = {{"status", 500}, {"body", "busy"}};
    const nlohmann::json reward = {
        {"ad_type", "interstitial"},
        {"ad_networks",
         {{{"id", "7"}, {"data", {{"pubid", "video-net"}, {"duration", "2"}}}, {"adapters", {"AdhostRewardAdapter"}}}}}};
    s["ads"]["reward"] = {{"response_type", "mediation"}, {"body", reward.dump()}};
    s["ads"]["native"] = {
        {"response_type", "native"},
        {"body", adhost_test::breadNativeAnswer({{"quillon_click_tracking_url", "{base}/ping/native-click"}}).dump()}};
    for (const char* unit : {"refreshing", "plain", "reward", "failure", "native"})
      s["ad_rules"].push_back({{"when", {{"slotname", unit}}}, {"ad", unit}});
    return s;
  }

  std::string until(const std::string& name, const std::string& script, const std::string& want) {
    return jsUntil(name, script, want);
  }
  std::string state(const std::string& name) {
    const std::string answer = send("js " + name + " typeof mraid === 'object' ? mraid.getState() : 'no page'");
    const std::string head = "ok " + name + " js ";
    return answer.rfind(head, 0) == 0 ? answer.substr(head.size()) : "no ad";
  }
  // A banner ready at 0,100 ("a") or 0,300 ("b"), or where asked.
  void showBanner(const std::string& name, const std::string& unit = "state") {
    expect("kvr-banner " + name + " banner at 0," + (name == "a" ? "100" : "300") + " unit " + unit,
           "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
    ASSERT_EQ(until(name, "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default")
        << send("log");
  }
  void settle(const std::string& name) {
    for (int i = 0; i < 4; ++i) {
      send("clock advance 0.25");
      send("js " + name + " 1");
    }
  }
  std::string failures(const std::string& name) { return js(name, "failures.join('|')"); }
  // The creative's errors as a multiset, in whatever order they landed, once it has heard
  // at least `n` of them.
  std::multiset<std::string> refusals(const std::string& name, std::size_t n) {
    jsUntil(name, "String(failures.length >= " + std::to_string(n) + ")", "true");
    std::multiset<std::string> all;
    const std::string joined = failures(name);
    for (std::size_t at = 0; !joined.empty();) {
      const std::size_t bar = joined.find('|', at);
      all.insert(joined.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return all;
  }
  std::string landing() const { return server_->baseURL() + "/creatives/landing.html"; }
  static std::string storeLink() {
    return "location.href = 'qomb://opener/open?a=in_app_store&product_id=284882215&wait_for_fetch=false'";
  }

  // What must hold once nothing of any ad is up: each will-present its did-dismiss; nothing
  // presented or resized; the status bar and the interface the host's (upright); a finger
  // reaches every banner; each banner's creative at rest in its banner, in "default" (or
  // "hidden") at its banner's size (what MRAID reports of it; the page's own viewport is
  // checked where it is made). Empty when it holds, else what broke.
  std::string wholeAtRest(const std::vector<std::string>& banners) {
    send("clock advance 1");  // fades and slides run out
    const std::string shown = send("screen");
    if (shown.find("; full screen") != std::string::npos || shown.find("; resized ") != std::string::npos)
      return "something is still up: " + shown;
    if (shown.find("status-bar=shown interface=portrait device=portrait") == std::string::npos)
      return "the status bar or the interface is not the host's: " + shown;
    for (const auto& name : banners) {
      const std::string events = send("events " + name);
      if (count(events, "WillPresentScreen") != count(events, "DidDismissScreen"))
        return name + " heard a beginning without its end: " + events;
      if (shown.find("; " + name + " ") == std::string::npos) continue;
      if (const std::string tapped = send("tap " + name); !adhost_test::aFingerReaches(tapped, name))
        return "a finger does not reach " + name + ": " + tapped + " / " + shown;
      const std::string s = state(name);
      // A page on its way back, or one whose process ended once too often (its host heard
      // the ad failed): nothing to read.
      if (s.empty() || s == "no page" || s == "loading" || s == "no ad") continue;
      if (s != "default" && s != "hidden") return name + " is " + s + " with nothing up";
      const std::string size = js(name, "mraid.getCurrentPosition().width + 'x' + mraid.getCurrentPosition().height");
      if (s == "default" && size != "320x50") return name + " at rest reads " + size;
      const std::string where = js(name, "JSON.stringify(mraid.getCurrentPosition()) + ' ' + "
                                         "JSON.stringify(mraid.getDefaultPosition())");
      if (s == "default" && where.substr(0, where.find(' ')) != where.substr(where.find(' ') + 1))
        return name + " at rest reads current and default " + where;
    }
    return "";
  }
};

// Row: b resized; a opens its browser; b expands; the host removes a. a's open is refused
// while b's resize holds the screen (so nothing of a's can sit under b's expand); b grows
// on and comes back whole into its banner.
TEST_F(OneScreen, AnotherAdsOpenIsRefusedWhileABannerIsResizedAndTheResizedOneEndsWhole) {
  showBanner("a");
  showBanner("b");
  js("b", "wvResize(320, 250)");
  ASSERT_EQ(until("b", "mraid.getState()", "resized"), "resized");
  js("a", "mraid.open('" + landing() + "')");
  js("a", "mraid.playVideo('" + landing() + "')");
  settle("a");
  EXPECT_EQ(refusals("a", 2), busy({"open: Opening", "playVideo: Opening"}));
  EXPECT_EQ(send("screen").find("QMABrowserViewController"), std::string::npos);
  EXPECT_EQ(count(send("events a"), "adViewWillPresentScreen"), 0u);
  js("b", "mraid.expand()");
  ASSERT_EQ(until("b", "mraid.getState()", "expanded"), "expanded");
  expect("remove a", "ok removed a");
  js("b", "mraid.close()");
  EXPECT_EQ(until("b", "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "default 320x50"), "default 320x50");
  EXPECT_EQ(wholeAtRest({"b"}), "");
  EXPECT_EQ(count(send("events b"), "adViewDidDismissScreen"), 1u);
}

// Row: a's browser up; b resizes, b expands to a page of its own: each refused with its
// action, b still in "default"; a's browser closed, nothing is left hidden or covered.
TEST_F(OneScreen, AResizeOrExpandOfAnotherAdIsRefusedWhileABrowserIsUp) {
  showBanner("a");
  showBanner("b");
  ASSERT_NE(send("browse a " + landing()).find("QMABrowserViewController"), std::string::npos);
  settle("a");
  js("b", "wvResize(320, 250)");
  js("b", "mraid.expand('/creatives/expanded-page.html')");
  js("b", "mraid.expand()");
  settle("b");
  EXPECT_EQ(refusals("b", 3), busy({"resize: Resizing an ad", "expand: Expanding an ad", "expand: Expanding an ad"}));
  EXPECT_EQ(state("b"), "default");
  EXPECT_EQ(count(send("events b"), "adViewWillPresentScreen"), 0u);
  expect("close", "ok closed QMABrowserViewController");
  EXPECT_EQ(wholeAtRest({"a", "b"}), "");
  // The screen is free again: b grows.
  js("b", "wvResize(320, 250)");
  EXPECT_EQ(until("b", "mraid.getState()", "resized"), "resized");
  js("b", "mraid.close()");
  EXPECT_EQ(until("b", "mraid.getState()", "default"), "default");
  EXPECT_EQ(wholeAtRest({"a", "b"}), "");
}

// Row: a resizes while b is expanded; an interstitial is presented over a resized banner.
// Both are refused: the creative hears "resize", the interstitial's host code 11.
TEST_F(OneScreen, AResizeOrAnInterstitialIsRefusedOverAnotherAdsTakeover) {
  showBanner("a");
  showBanner("b");
  expect("interstitial i unit plain", "ok i");
  expect("load i", "ok loading");
  expect("wait i interstitialDidReceiveAd", "ok i interstitialDidReceiveAd:");
  js("b", "mraid.expand()");
  ASSERT_EQ(until("b", "mraid.getState()", "expanded"), "expanded");
  js("a", "wvResize(320, 250)");
  settle("a");
  EXPECT_EQ(refusals("a", 1), busy({"resize: Resizing an ad"}));
  EXPECT_EQ(state("a"), "default");
  js("b", "mraid.close()");
  ASSERT_EQ(until("b", "mraid.getState()", "default"), "default");
  js("a", "wvResize(320, 250)");
  ASSERT_EQ(until("a", "mraid.getState()", "resized"), "resized");
  const std::string refused = send("present i");
  EXPECT_EQ(refused.rfind("error: i was refused: code=11 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("another ad's takeover holds the screen"), std::string::npos) << refused;
  EXPECT_EQ(count(send("events i"), "interstitialWillPresentScreen"), 0u);
  js("a", "mraid.close()");
  EXPECT_EQ(until("a", "mraid.getState()", "default"), "default");
  EXPECT_EQ(wholeAtRest({"a", "b"}), "");
}

// Row: a reward ad presented while a banner is expanded: refused, the host told (code 11),
// and the ad stays ready: presented once the banner is back, it plays.
TEST_F(OneScreen, ARewardAdRefusedOverAnExpandedBannerStaysReady) {
  showBanner("a");
  expect("reward load reward user-7", "ok loading reward");
  expect("wait reward", "ok reward rewardBasedVideoAdDidReceiveAd:");
  js("a", "mraid.expand()");
  ASSERT_EQ(until("a", "mraid.getState()", "expanded"), "expanded");
  const std::string refused = send("reward present");
  EXPECT_EQ(refused.rfind("error: reward was refused: code=11 ", 0), 0u) << refused;
  js("a", "mraid.close()");
  ASSERT_EQ(until("a", "mraid.getState()", "default"), "default");
  EXPECT_EQ(wholeAtRest({"a"}), "");
  expect("reward present", "ok reward full screen: AdhostRewardVideoViewController");
  expect("wait reward rewardBasedVideoAdDidOpen", "ok reward rewardBasedVideoAdDidOpen:");
  expect("close", "ok closed AdhostRewardVideoViewController");
}

// Row: a network's reward video up (presented by the network's adapter, not by a slot of
// ours): every way of either banner into a takeover is refused with "error" naming its
// action, nothing of theirs changes and neither host hears will-present; an interstitial's
// presentation is refused with code 11. Closing the video gives the screen back: a banner
// resizes.
TEST_F(OneScreen, ANetworksRewardVideoHoldsTheScreenAgainstEveryWayIn) {
  showBanner("a");
  showBanner("b");
  expect("interstitial i unit plain", "ok i");
  expect("load i", "ok loading");
  expect("wait i interstitialDidReceiveAd", "ok i interstitialDidReceiveAd:");
  expect("reward load reward user-7", "ok loading reward");
  expect("wait reward", "ok reward rewardBasedVideoAdDidReceiveAd:");
  expect("reward present", "ok reward full screen: AdhostRewardVideoViewController");
  expect("wait reward rewardBasedVideoAdDidOpen", "ok reward rewardBasedVideoAdDidOpen:");
  js("a", "mraid.expand()");
  js("a", "mraid.expand('/creatives/expanded-page.html')");
  js("a", "wvResize(320, 250)");
  js("a", "mraid.open('" + landing() + "')");
  js("a", "mraid.playVideo('" + landing() + "')");
  js("a", storeLink());
  js("b", "wvResize(320, 250); mraid.expand()");
  settle("a");
  settle("b");
  EXPECT_EQ(refusals("a", 6), busy({"expand: Expanding an ad", "expand: Expanding an ad", "resize: Resizing an ad",
                                  "open: Opening", "playVideo: Opening", "open: Opening"}));
  EXPECT_EQ(refusals("b", 2), busy({"resize: Resizing an ad", "expand: Expanding an ad"}));
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(state(name), "default") << name;
    EXPECT_EQ(js(name, "innerWidth + 'x' + innerHeight"), "320x50") << name;
    EXPECT_EQ(count(send(std::string("events ") + name), "WillPresentScreen"), 0u) << name;
  }
  const std::string refused = send("present i");
  EXPECT_EQ(refused.rfind("error: i was refused: code=11 ", 0), 0u) << refused;
  EXPECT_EQ(count(send("events i"), "interstitialWillPresentScreen"), 0u);
  const std::string shown = send("screen");
  EXPECT_NE(shown.find("full screen AdhostRewardVideoViewController"), std::string::npos) << shown;
  EXPECT_EQ(count(shown, "; full screen"), 1u) << shown;
  EXPECT_EQ(shown.find("; resized "), std::string::npos) << shown;
  expect("close", "ok closed AdhostRewardVideoViewController");
  expect("wait reward rewardBasedVideoAdDidClose", "ok reward rewardBasedVideoAdDidClose:");
  EXPECT_EQ(wholeAtRest({"a", "b"}), "");
  js("b", "wvResize(320, 250)");
  EXPECT_EQ(until("b", "mraid.getState()", "resized"), "resized");
  js("b", "mraid.close()");
  EXPECT_EQ(until("b", "mraid.getState()", "default"), "default");
  EXPECT_EQ(wholeAtRest({"a", "b"}), "");
}

// Row: a refreshing banner (30 s) opens the store page: no refresh takes it away, also after
// the application went to the background and came back; once it is closed the refresh
// starts over, a whole interval later.
TEST_F(OneScreen, TheStorePageHoldsTheRefreshUntilTheWholeTakeoverEnded) {
  showBanner("a", "refreshing");
  js("a", storeLink());
  const std::string up = askUntil("screen", "full screen SKStoreProductViewController");
  ASSERT_NE(up.find("full screen SKStoreProductViewController"), std::string::npos) << up;
  expect("wait a adViewWillPresentScreen", "ok a adViewWillPresentScreen:");
  const std::size_t asked = server_->requestsForPath(adserver::AdServer::kAdPath).size();
  expect("clock advance 31", "ok clock");
  expect("background", "ok");
  expect("foreground", "ok");
  expect("clock advance 31", "ok clock");
  settle("a");
  EXPECT_EQ(server_->requestsForPath(adserver::AdServer::kAdPath).size(), asked) << "a refresh under the store page";
  EXPECT_NE(send("screen").find("full screen SKStoreProductViewController"), std::string::npos);
  EXPECT_EQ(count(send("events a"), "adViewWillDismissScreen"), 0u);
  expect("close", "ok closed SKStoreProductViewController");
  expect("wait a adViewDidDismissScreen", "ok a adViewDidDismissScreen:");
  // settle moves the clock a second more: 29 s in all, short of the whole interval (at 30 s
  // the refresh is due, and its request reaches the server whenever it gets there).
  expect("clock advance 28", "ok clock");
  settle("a");
  EXPECT_EQ(server_->requestsForPath(adserver::AdServer::kAdPath).size(), asked) << "a refresh before a whole interval";
  expect("clock advance 2", "ok clock");
  EXPECT_EQ(hits(adserver::AdServer::kAdPath, asked + 1), asked + 1) << "the refresh starts again after the end";
  // A slot asks for one ad at a time: once the refresh's ad is shown, nothing of it is on its
  // way any more, so a request that left under the store page has been counted by now.
  expect("wait a adViewDidReceiveAd", "ok a adViewDidReceiveAd:");
  EXPECT_EQ(server_->requestsForPath(adserver::AdServer::kAdPath).size(), asked + 1) << "a refresh under the store page";
}

// Row: `remove c`, then a new ad named c: it starts with no messages, and the removed one's
// late messages are not its own.
TEST_F(OneScreen, ANameUsedAgainStartsWithNoMessages) {
  showBanner("a");
  js("a", "mraid.expand()");
  ASSERT_EQ(until("a", "mraid.getState()", "expanded"), "expanded");
  expect("remove a", "ok removed a");  // its takeover ends after: the old delegate hears it
  settle("b");
  // The new one's first message is its own failure, not the removed one's receipt.
  expect("kvr-banner a banner at 0,100 unit failure", "ok a KVRBannerView");
  expect("load a", "ok loading");
  expect("wait a", "ok a adView:didFailToReceiveAdWithError:");
}

// From a seed, random steps on either of two banners, with an interstitial between: each
// kind of takeover (expand, expand to a page, resize, browser, store page, interstitial),
// closes (the creative's, the user's), a web process that ends, removal and a new ad in its
// place, a refresh (also during a takeover). Right after each step: at most one ad's host
// heard a beginning without its end, something is up exactly when one did, and when nothing
// is up all is at rest (wholeAtRest). Four shares of four seeds (share N from N * 4 + 1),
// each within a test's time-out on a loaded machine (every ad view starts a web and a
// network process); the debug and sanitizer builds, where each costs several times as
// much, the first of each share. WV_ONE_SCREEN_SEED=N replays one seed, N-M those from N to
// M (in every share).
class OneScreenSeeds : public OneScreen, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OneScreenSeeds, RandomStepsOnTwoBannersAndAFullScreenAdEndWhole) {
  constexpr unsigned kShareWidth = 4;
#ifdef NDEBUG
  constexpr unsigned kSeedsPerShare = kShareWidth;
#else
  constexpr unsigned kSeedsPerShare = 1;
#endif
  unsigned first = GetParam() * kShareWidth + 1, last = first + kSeedsPerShare - 1;
  if (const char* chosen = std::getenv("WV_ONE_SCREEN_SEED")) {
    char* rest = nullptr;
    first = static_cast<unsigned>(std::strtoul(chosen, &rest, 10));
    last = *rest == '-' ? static_cast<unsigned>(std::strtoul(rest + 1, nullptr, 10)) : first;
  }
  showBanner("a");
  showBanner("b");
  auto newInterstitial = [this] {
    send("remove i");
    expect("interstitial i unit plain", "ok i");
    expect("load i", "ok loading");
    expect("wait i interstitialDidReceiveAd", "ok i interstitialDidReceiveAd:");
  };
  newInterstitial();
  // Empty when the screen and the hosts agree, else what broke.
  auto consistent = [this]() -> std::string {
    const std::string shown = send("screen");
    const bool up = shown.find("; full screen") != std::string::npos || shown.find("; resized ") != std::string::npos;
    int open = 0;
    std::string opened;
    for (const char* name : {"a", "b", "i"}) {
      const std::string events = send(std::string("events ") + name);
      const auto begun = count(events, "WillPresentScreen"), ending = count(events, "WillDismissScreen"),
                 ended = count(events, "DidDismissScreen");
      // One did-dismiss for each will-present; one beginning at most still without it.
      if (begun < ended || begun > ended + 1 || ending < ended || ending > begun)
        return std::string(name) + " heard its screen events out of pairs: " + events;
      if (begun > ended) {
        ++open;
        opened += std::string(" ") + name;
      }
    }
    if (open > 1) return "two takeovers on the screen:" + opened + "\n  " + shown;
    if (up != (open == 1)) return std::string(up ? "up without" : "nothing up after") + " a beginning the host heard: " + shown;
    return up ? "" : wholeAtRest({"a", "b"});
  };
  enum Act { Expand, ExpandURL, Resize, Open, Store, Close, CloseButton, Crash, Readd, Refresh, Interstitial };
  static const char* const kNames[] = {"expand",       "expand(url)", "resize", "open",    "store page",  "close",
                                       "close button", "crash",       "re-add", "refresh", "interstitial"};
  for (unsigned seed = first; seed <= last; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::string trail = "seed " + std::to_string(seed) + " (WV_ONE_SCREEN_SEED=" + std::to_string(seed) + "):";
    for (int i = 0; i < 12; ++i) {
      const std::string name = pick(2) ? "a" : "b";
      const Act act = static_cast<Act>(pick(11));
      trail += std::string(" ") + name + "." + kNames[act];
      switch (act) {
        case Expand: send("js " + name + " mraid.expand()"); break;
        case ExpandURL: send("js " + name + " mraid.expand('/creatives/expanded-page.html')"); break;
        case Resize: send("js " + name + " wvResize(320, 250)"); break;
        case Open: send("js " + name + " mraid.open('" + landing() + "')"); break;
        case Store: send("js " + name + " " + storeLink()); break;
        case Close: send("js " + name + " mraid.close()"); break;
        case CloseButton: send("close"); break;
        case Crash: send("crash " + name); break;
        case Readd:
          send("remove " + name);
          settle(name == "a" ? "b" : "a");
          if (const std::string broke = consistent(); !broke.empty()) {
            ADD_FAILURE() << trail << " (removed)\n  " << broke;
            i = 99;
            break;
          }
          showBanner(name);
          break;
        case Refresh:
          send("load " + name);
          send("wait " + name + " adViewDidReceiveAd");
          break;
        case Interstitial: {
          const std::string shown = send("screen");
          const bool busy = shown.find("; full screen") != std::string::npos || shown.find("; resized ") != std::string::npos;
          const std::string answer = send("present i");
          if (busy) {
            EXPECT_EQ(answer.rfind("error: i was refused: code=11", 0), 0u) << trail << "\n  " << answer;
            newInterstitial();  // a refused one is used up
          } else {
            EXPECT_EQ(answer, "ok i full screen: QMAInterstitialViewController") << trail;
          }
          break;
        }
      }
      if (i == 99) break;
      settle(name);
      const std::string broke = consistent();
      if (!broke.empty()) {
        ADD_FAILURE() << trail << "\n  " << broke;
        break;
      }
      // A shown interstitial is closed by its user right away, and the next one loaded.
      if (act == Interstitial && send("screen").find("full screen QMAInterstitialViewController") != std::string::npos) {
        send("close");
        settle("a");
        trail += " i.close";
        if (const std::string after = consistent(); !after.empty()) {
          ADD_FAILURE() << trail << "\n  " << after;
          break;
        }
        newInterstitial();
      }
    }
    // The next seed starts from rest: what is up the user closes, the one on top first.
    for (int k = 0; k < 6 && send("close").rfind("ok closed", 0) == 0; ++k) settle("a");
    for (const char* n : {"a", "b"})
      if (state(n) == "expanded" || state(n) == "resized") send(std::string("js ") + n + " mraid.close()");
    settle("a");
    settle("b");
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, OneScreenSeeds, ::testing::Range(0u, 4u));

}  // namespace adhost_one_screen_test


namespace adhost_one_screen_test {

// Acts combined in one call of the creative's script each end one way, and the page hears
// it: "mraid.expand(); mraid.open(url)" expands, and the open is refused while the expand
// begins or opens the browser over it, never a screen its host did not hear of; "resize();
// expand()" ends resized or expanded, and every "sizeChange" is read at its own size (a
// resize overtaken by the expand tells nothing after "expanded"); an open from the banner's
// page under its own expanded web app, which has nowhere to present from, is answered with
// "error" naming it. Each row a few times: which way the first two go depends on when the
// banner's picture is in.
TEST_F(OneScreen, ActsCombinedInOneCallEachEndOneWayAndThePageHearsIt) {
  const std::string misread = "heard.filter(function (h) { return h.indexOf('sizeChange ') === 0 &&"
                              " h.indexOf(' page=' + h.split(' ')[1]) < 0; }).join(' / ')";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    showBanner("a");
    // The name's messages run on over the ads it named.
    std::size_t begun = count(send("events a"), "adViewWillPresentScreen");
    js("a", "mraid.expand(); mraid.open('" + landing() + "')");
    settle("a");
    ASSERT_EQ(state("a"), "expanded");
    const std::string shown = send("screen");
    const std::string failed = failures("a");
    if (shown.find("QMABrowserViewController") == std::string::npos)
      EXPECT_EQ(failed, "open: Opening is not allowed while the ad's takeover of the screen begins.") << shown;
    else
      EXPECT_EQ(failed, "") << shown;
    EXPECT_EQ(count(send("events a"), "adViewWillPresentScreen"), begun + 1);
    for (int k = 0; k < 3 && send("close").rfind("ok closed", 0) == 0; ++k) settle("a");
    EXPECT_EQ(until("a", "mraid.getState()", "default"), "default");
    EXPECT_EQ(wholeAtRest({"a"}), "");
    expect("remove a", "ok removed a");

    showBanner("a");
    begun = count(send("events a"), "adViewWillPresentScreen");
    js("a", "wvResize(320, 250); mraid.expand()");
    settle("a");
    const std::string now = state("a");
    EXPECT_TRUE(now == "resized" || now == "expanded") << now;
    EXPECT_EQ(js("a", misread), "");
    EXPECT_EQ(js("a", "heard.filter(function (h) { return h.indexOf('stateChange ') === 0; }).pop().split(' ')[1]"), now);
    EXPECT_EQ(js("a", "innerWidth + 'x' + innerHeight"), now == "resized" ? "320x250" : "375x667");
    EXPECT_EQ(count(send("events a"), "adViewWillPresentScreen"), begun + 1);
    js("a", "mraid.close()");
    EXPECT_EQ(until("a", "mraid.getState()", "default"), "default");
    EXPECT_EQ(js("a", misread), "");
    EXPECT_EQ(wholeAtRest({"a"}), "");
    expect("remove a", "ok removed a");
  }
  showBanner("a");
  js("a", "mraid.expand('/creatives/expanded-page.html')");
  ASSERT_NE(askUntil("screen", "full screen QMASupplementalAdAppViewController").find("QMASupplementalAdAppViewController"),
            std::string::npos);
  js("a", "mraid.open('" + landing() + "')");
  settle("a");
  const std::string failed = failures("a");
  EXPECT_EQ(failed.rfind("open: Opening is not allowed: the platform refused to present QMABrowserViewController", 0), 0u)
      << failed;
  EXPECT_EQ(send("screen").find("QMABrowserViewController"), std::string::npos);
  expect("close", "ok closed QMASupplementalAdAppViewController");
  EXPECT_EQ(until("a", "mraid.getState()", "default"), "default");
  EXPECT_EQ(wholeAtRest({"a"}), "");
}

// From a seed, random steps over every kind of ad at once: three MRAID banners, an
// interstitial, a network's reward video (its adapter presents it) and a native ad, with
// a banner's acts also combined in one call of its script ("mraid.expand();
// mraid.open(url)", "resize(); expand()", "mraid.open(url); mraid.expand()",
// "mraid.expand(); mraid.close()"). Right after each step: every host heard its screen
// events in pairs, one takeover at most is up (a slot's, or the reward video) and something
// is up exactly when one is; when nothing is, all is at rest; every "sizeChange" a banner's
// page heard was read at that size (never with another viewport); an open asked with an
// expand in one call either opened the browser or was answered "error". WV_ONE_SCREEN_SEED
// chooses seeds as for the test above.
TEST_F(OneScreen, RandomStepsOverEveryKindOfAdWithActsCombinedInOneCallEndWhole) {
#ifdef NDEBUG
  unsigned first = 1, last = 8;
#else
  unsigned first = 1, last = 2;
#endif
  if (const char* chosen = std::getenv("WV_ONE_SCREEN_SEED")) {
    char* rest = nullptr;
    first = static_cast<unsigned>(std::strtoul(chosen, &rest, 10));
    last = *rest == '-' ? static_cast<unsigned>(std::strtoul(rest + 1, nullptr, 10)) : first;
  }
  const std::vector<std::string> banners = {"a", "b", "c"};
  showBanner("a");
  showBanner("b");
  expect("kvr-banner c banner at 0,500 unit state", "ok c KVRBannerView");
  expect("load c", "ok loading");
  expect("wait c adViewDidReceiveAd", "ok c adViewDidReceiveAd:");
  ASSERT_EQ(until("c", "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default");
  expect("native n content unit native", "ok loading n");
  expect("wait n", "ok n adLoader:didReceiveNativeContentAd:");
  auto newInterstitial = [this] {
    send("remove i");
    expect("interstitial i unit plain", "ok i");
    expect("load i", "ok loading");
    expect("wait i interstitialDidReceiveAd", "ok i interstitialDidReceiveAd:");
  };
  auto newReward = [this] {
    expect("reward load reward user-7", "ok loading reward");
    expect("wait reward rewardBasedVideoAdDidReceiveAd", "ok reward rewardBasedVideoAdDidReceiveAd:");
  };
  newInterstitial();
  newReward();
  auto isUp = [](const std::string& shown) {
    return shown.find("; full screen") != std::string::npos || shown.find("; resized ") != std::string::npos;
  };
  // Empty when the screen, the hosts and the pages agree, else what broke.
  auto consistent = [&]() -> std::string {
    const std::string shown = send("screen");
    int open = 0;
    std::string opened;
    for (const char* name : {"a", "b", "c", "i"}) {
      const std::string events = send(std::string("events ") + name);
      const auto begun = count(events, "WillPresentScreen"), ending = count(events, "WillDismissScreen"),
                 ended = count(events, "DidDismissScreen");
      if (begun < ended || begun > ended + 1 || ending < ended || ending > begun)
        return std::string(name) + " heard its screen events out of pairs: " + events;
      if (begun > ended) {
        ++open;
        opened += std::string(" ") + name;
      }
    }
    const std::string rewardEvents = send("events reward");
    const auto played = count(rewardEvents, "rewardBasedVideoAdDidOpen"),
               closed = count(rewardEvents, "rewardBasedVideoAdDidClose");
    if (closed > played || played > closed + 1) return "the reward video's open and close out of pairs: " + rewardEvents;
    if (played > closed) {
      ++open;
      opened += " reward";
    }
    if (open > 1) return "two takeovers on the screen:" + opened + "\n  " + shown;
    if (isUp(shown) != (open == 1))
      return std::string(isUp(shown) ? "up without" : "nothing up after") + " a beginning its host heard: " + shown;
    for (const auto& name : banners) {
      if (shown.find("; " + name + " ") == std::string::npos) continue;
      const std::string misread = js(name, "typeof heard === 'object' ? heard.filter(function (h) {"
                                           " if (h.indexOf('sizeChange ') !== 0) return false;"
                                           " return h.indexOf(' page=' + h.split(' ')[1]) < 0; }).join(' / ') : ''");
      if (!misread.empty() && misread.rfind("error", 0) != 0)
        return name + " heard a sizeChange read with another viewport: " + misread;
    }
    return isUp(shown) ? "" : wholeAtRest(banners);
  };
  enum Act {
    Expand, ExpandURL, Resize, Open, PlayVideo, Store, Close, ExpandOpen, ResizeExpand, OpenExpand, ExpandClose,
    CloseButton, Crash, Refresh, Interstitial, Reward, NativeTap, kActs
  };
  static const char* const kNames[] = {"expand",      "expand(url)",  "resize",       "open",       "playVideo",
                                       "store page",  "close",        "expand+open",  "resize+expand", "open+expand",
                                       "expand+close", "close button", "crash",       "refresh",    "interstitial",
                                       "reward",      "native tap"};
  const std::string open = "mraid.open('" + landing() + "')";
  for (unsigned seed = first; seed <= last; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::string trail = "seed " + std::to_string(seed) + " (WV_ONE_SCREEN_SEED=" + std::to_string(seed) + "):";
    for (int i = 0; i < 14; ++i) {
      const std::string name = banners[static_cast<std::size_t>(pick(3))];
      const Act act = static_cast<Act>(pick(kActs));
      trail += std::string(" ") + (act >= CloseButton && act != Crash && act != Refresh ? "" : name + ".") + kNames[act];
      const std::string before = send("screen");
      const std::string failedBefore = failures(name);
      switch (act) {
        case Expand: send("js " + name + " mraid.expand()"); break;
        case ExpandURL: send("js " + name + " mraid.expand('/creatives/expanded-page.html')"); break;
        case Resize: send("js " + name + " wvResize(320, 250)"); break;
        case Open: send("js " + name + " " + open); break;
        case PlayVideo: send("js " + name + " mraid.playVideo('" + landing() + "')"); break;
        case Store: send("js " + name + " " + storeLink()); break;
        case Close: send("js " + name + " mraid.close()"); break;
        case ExpandOpen: send("js " + name + " mraid.expand(); " + open); break;
        case ResizeExpand: send("js " + name + " wvResize(320, 250); mraid.expand()"); break;
        case OpenExpand: send("js " + name + " " + open + "; mraid.expand()"); break;
        case ExpandClose: send("js " + name + " mraid.expand(); mraid.close()"); break;
        case CloseButton: send("close"); break;
        case Crash: send("crash " + name); break;
        case Refresh:
          send("load " + name);
          send("wait " + name + " adViewDidReceiveAd");
          break;
        case Interstitial: {
          const std::string answer = send("present i");
          if (isUp(before)) {
            EXPECT_EQ(answer.rfind("error: i was refused: code=11", 0), 0u) << trail << "\n  " << answer;
            newInterstitial();  // a refused one is used up
          } else {
            EXPECT_EQ(answer, "ok i full screen: QMAInterstitialViewController") << trail;
          }
          break;
        }
        case Reward: {
          const std::string answer = send("reward present");
          if (isUp(before)) {
            EXPECT_EQ(answer.rfind("error: reward was refused: code=11", 0), 0u) << trail << "\n  " << answer;
          } else {
            EXPECT_EQ(answer, "ok reward full screen: AdhostRewardVideoViewController") << trail;
          }
          break;
        }
        case NativeTap: send("tap n headline"); break;
        case kActs: break;
      }
      settle(name);
      std::string broke = consistent();
      if (broke.empty() && (act == ExpandOpen || act == OpenExpand) && failedBefore.find("open:") == std::string::npos) {
        // The open went somewhere: the browser is up, or the page heard why not.
        const std::string shown = send("screen");
        if (count(failures(name), "open:") == count(failedBefore, "open:") &&
            count(shown, "QMABrowserViewController") <= count(before, "QMABrowserViewController"))
          broke = name + "'s open vanished without an error: " + failures(name) + "\n  " + shown;
      }
      if (!broke.empty()) {
        ADD_FAILURE() << trail << "\n  " << broke;
        break;
      }
      // A shown interstitial or reward video is closed by its user right away, and the next
      // one loaded.
      const std::string shown = send("screen");
      if ((act == Interstitial && shown.find("full screen QMAInterstitialViewController") != std::string::npos) ||
          (act == Reward && shown.find("full screen AdhostRewardVideoViewController") != std::string::npos)) {
        send("close");
        settle("a");
        trail += act == Reward ? " reward.close" : " i.close";
        if (const std::string after = consistent(); !after.empty()) {
          ADD_FAILURE() << trail << "\n  " << after;
          break;
        }
        if (act == Interstitial) newInterstitial();
        else newReward();
      }
    }
    for (int k = 0; k < 6 && send("close").rfind("ok closed", 0) == 0; ++k) settle("a");
    for (const auto& n : banners)
      if (state(n) == "expanded" || state(n) == "resized") send("js " + n + " mraid.close()");
    for (const auto& n : banners) settle(n);
    if (send("events reward").find("rewardBasedVideoAdDidReceiveAd") != std::string::npos &&
        send("reward present").rfind("ok", 0) == 0) {
      send("close");
      settle("a");
      newReward();
    }
  }
}

}  // namespace adhost_one_screen_test
