// Takeovers that end in the orders creatives, hosts and the system produce them, in the real
// adhost against adserver: a resize or an expand crossed by the creative's own close, a web
// app opened over a resize, a web process that ends under a takeover, a host that takes
// its banner away, an interstitial that forces landscape. After each ending nothing of the
// ad is left over the host (a finger reaches the second banner beneath the resize's place),
// the host heard one end for its one beginning, the status bar and the interface are the
// host's again, and the ad is in its banner in the state the ending leads to. The same
// holds over random sequences of what creatives, hosts and the system do, from a seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/webkit/sanitizers.h"
#include "tools/adhost/adhost_test_support.h"

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The host's screen events in the order heard: P for a will-present, W for a will-dismiss,
// D for a did-dismiss.
std::string screenEvents(const std::string& events, const std::string& present, const std::string& willDismiss,
                         const std::string& didDismiss) {
  std::string order;
  for (std::size_t at = 0; at < events.size();) {
    const auto p = events.find(present, at), w = events.find(willDismiss, at), d = events.find(didDismiss, at);
    const auto next = std::min({p, w, d});
    if (next == std::string::npos) break;
    order += next == p ? "P" : next == w ? "W" : "D";
    at = next + 1;
  }
  return order;
}

class Takeover : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override { return scenarioFile("takeover.json"); }
  // Until the script's value in the ad's page is `want`, the hand clock moving 0.05 s a try
  // (slide-ins and fades run on it), at most 20 s of real time; the last value seen.
  std::string until(const std::string& name, const std::string& script, const std::string& want) {
    return jsUntil(name, script, want);
  }
  // A state banner of that name ready at 0,100 ("ad") or 0,200 ("b2": under the place of
  // the ad's 320 x 250 resize).
  void showBanner(const std::string& name) {
    expect("kvr-banner " + name + " banner at 0," + (name == "b2" ? "200" : "100") + " unit state",
           "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
    ASSERT_EQ(until(name, "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default")
        << send("log");
  }
  void showBanners() {
    showBanner("ad");
    showBanner("b2");
  }
  void resize() {
    js("ad", "wvResize(320, 250)");
    ASSERT_EQ(until("ad", "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "resized 320x250"),
              "resized 320x250");
  }
  void expand() {
    js("ad", "wvExpand()");
    ASSERT_EQ(until("ad", "mraid.getState()", "expanded"), "expanded");
  }
  // What the creative of `name` reads now, as it writes down what it read at an event
  // ("state=... current=... default=... max=... screen=..."), the page's own size left out.
  std::string readsNow(const std::string& name) {
    return js(name, "(function () { note('now'); return heard.pop().replace(/^now /, '').replace(/ page=.*/, ''); })()");
  }
  // The last `n` events the creative of `name` heard, with what it read at each, "|" between.
  std::string lastHeard(const std::string& name, int n) {
    return js(name, "heard.slice(-" + std::to_string(n) + ").map(function (h) { return h.replace(/ page=.*/, ''); })"
                    ".join('|')");
  }
  // Back in "default" from a takeover, the creative heard its new size (when it changed) and
  // then its state, each reading at that moment what it reads now, at rest.
  void expectHeardBackInDefault(const std::string& name, bool sizeChanged) {
    ASSERT_EQ(until(name, "mraid.getState()", "default"), "default");
    expect("clock advance 1", "ok clock");
    const std::string now = readsNow(name);
    EXPECT_EQ(now.rfind("state=default current=0,80,320x50 ", 0), 0u) << now;
    const std::string back = "stateChange default " + now;
    EXPECT_EQ(lastHeard(name, sizeChanged ? 2 : 1), sizeChanged ? "sizeChange 320x50 " + now + "|" + back : back)
        << js(name, "heard.join('\\n')");
  }
  // What must hold once the takeover of `name` is over: each beginning the host heard has
  // its end, will-dismiss before did-dismiss (the host's record of a name holds every ad
  // shown under it); nothing is presented; the status bar and the
  // interface are the host's (portrait, as the device stands); a finger reaches b2.
  void expectEnded(const std::string& name, const char* will = "adViewWillPresentScreen",
                   const char* willDismiss = "adViewWillDismissScreen", const char* did = "adViewDidDismissScreen") {
    expect("clock advance 1", "ok clock");  // fades and slides run out
    const std::string events = send("events " + name);
    EXPECT_EQ(count(events, will), count(events, did)) << events;
    EXPECT_EQ(count(events, willDismiss), count(events, did)) << events;
    if (count(events, did) > 0) {
      EXPECT_LT(events.rfind(will), events.rfind(willDismiss)) << events;
      EXPECT_LT(events.rfind(willDismiss), events.rfind(did)) << events;
    }
    const std::string shown = send("screen");
    EXPECT_EQ(shown.find("full screen"), std::string::npos) << shown;
    EXPECT_NE(shown.find("status-bar=shown interface=portrait device=portrait"), std::string::npos) << shown;
    if (name != "b2" && send("screen").find("b2 ") != std::string::npos) {
      const std::string tapped = send("tap b2");
      EXPECT_TRUE(adhost_test::aFingerReaches(tapped, "b2")) << "something of the takeover covers b2: " << tapped;
    }
  }
};

// The creative's close crosses its own resize or expand on the way, from its default or
// its resized state: close wins. The ad is hidden, the change is dropped with an error for
// it (a crossed resize is never heard as a new size), and whatever of it had begun is taken
// down.
TEST_F(Takeover, ACloseThatCrossesItsOwnResizeOrExpandHidesTheAdAndDropsTheChange) {
  showBanners();
  struct Case {
    bool fromResized;
    const char* script;
    const char* failure;
  };
  for (const Case& c :
       {Case{false, "wvResize(320, 250); mraid.close()", "resize: The ad was closed before it could resize"},
        Case{false, "mraid.expand(); mraid.close()", "expand: The ad was closed before it could expand"},
        Case{true, "wvResize(300, 200); mraid.close()", "resize: The ad was closed before it could resize"},
        Case{true, "mraid.expand(); mraid.close()", "expand: The ad was closed before it could expand"}}) {
    SCOPED_TRACE(std::string(c.fromResized ? "resized: " : "default: ") + c.script);
    // A new ad each time: a hidden one stays hidden.
    expect("remove ad", "ok removed ad");
    showBanner("ad");
    if (c.fromResized) resize();
    js("ad", c.script);
    for (int i = 0; i < 20; ++i) send("clock advance 0.1");
    // The page's two messages reach the host when the engine gets to them, and the answers
    // come back the same way: awaited, as no number of the host's commands is sure to
    // outlast them on a busy machine.
    EXPECT_EQ(until("ad", "mraid.getState()", "hidden"), "hidden");
    EXPECT_EQ(until("ad", "failures.join('|')", c.failure), c.failure);
    EXPECT_EQ(js("ad", "heard.filter(function (h) { return h.indexOf('stateChange') === 0; })"
                       ".map(function (h) { return h.split(' ')[1]; }).join('|')"),
              c.fromResized ? "default|resized|hidden" : "default|hidden");
    EXPECT_EQ(js("ad", "heard.filter(function (h) { return h.indexOf('sizeChange') === 0; })"
                       ".map(function (h) { return h.split(' ')[1]; }).join('|')"),
              c.fromResized ? "320x250" : "");
    expectEnded("ad");
  }
}

// A web app opened from the resized state, closed from its close button: the resize goes
// with it, and the ad is back in its banner, in its default state, taking touches.
TEST_F(Takeover, AWebAppOpenedOverAResizeTakesTheResizeWithItWhenClosed) {
  showBanners();
  resize();
  js("ad", "mraid.expand('/creatives/expanded-page.html')");
  const std::string up = askUntil("screen", "full screen QMASupplementalAdAppViewController");
  ASSERT_NE(up.find("full screen QMASupplementalAdAppViewController"), std::string::npos) << up;
  expect("close", "ok closed QMASupplementalAdAppViewController");
  EXPECT_EQ(until("ad", "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "default 320x50"), "default 320x50");
  expectEnded("ad");
  EXPECT_EQ(count(send("events ad"), "adViewDidDismissScreen"), 1u);
  // The banner takes touches again: it grows as before.
  expect("tap ad at 160,25", "ok tapped ad at 160,25");
  EXPECT_EQ(until("ad", "mraid.getState()", "resized"), "resized");
}

// The ad's web process ends under its resize or its expand: the takeover ends, the host
// hears it, and the ad is loaded again in its banner.
TEST_F(Takeover, AWebProcessThatEndsUnderATakeoverEndsItAndTheAdIsLoadedAgainInItsBanner) {
  showBanners();
  for (const char* how : {"resize", "expand"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "resize") {
      resize();
    } else {
      expand();
    }
    expect("crash ad", "ok crashed ad");
    EXPECT_EQ(until("ad", "typeof mraid === 'object' ? mraid.getState() + ' ' + innerWidth + 'x' + innerHeight : ''",
                    "default 320x50"),
              "default 320x50");
    expectEnded("ad");
  }
  EXPECT_EQ(count(send("events ad"), "adViewDidDismissScreen"), 2u);
}

// The host takes the banner away while its ad is expanded or resized: the takeover ends with
// it, and the host hears its end.
TEST_F(Takeover, AHostThatRemovesItsBannerUnderATakeoverHearsItsEnd) {
  showBanners();
  resize();
  expect("remove ad", "ok removed ad");
  expectEnded("ad");
  EXPECT_EQ(count(send("events ad"), "adViewDidDismissScreen"), 1u) << send("events ad");

  showBanner("ad");
  expand();
  expect("remove ad", "ok removed ad");
  expectEnded("ad");
  // The second banner's own end: what the first heard is not the second's.
  EXPECT_EQ(count(send("events ad"), "adViewDidDismissScreen"), 1u) << send("events ad");
  EXPECT_EQ(count(send("events"), "ad adViewDidDismissScreen"), 2u) << send("events");
}

// A new ad replaces the page of a resized banner, and the new page resizes in its turn at
// once, while the old resize is still on its way out: the host hears the old takeover end
// once, then the new one begin and end, never two ends of one beginning.
TEST_F(Takeover, ANewAdThatReplacesAResizedPageEndsItsTakeoverOnceBeforeTheNext) {
  showBanners();
  resize();
  expect("load ad", "ok loading");
  expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
  ASSERT_EQ(until("ad", "typeof mraid === 'object' && mraid.getState() === 'default' ? innerWidth + 'x' + innerHeight : ''",
                  "320x50"),
            "320x50");
  resize();
  expect("close", "ok closed QMAExpandedAdAppViewController");
  EXPECT_EQ(until("ad", "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "default 320x50"), "default 320x50");
  expectEnded("ad");
  const std::string events = send("events ad");
  EXPECT_EQ(screenEvents(events, "adViewWillPresentScreen", "adViewWillDismissScreen", "adViewDidDismissScreen"),
            "PWDPWD")
      << events;
}

// A presented interstitial whose web process ends is taken down, the host hearing it go;
// never a black screen left up.
TEST_F(Takeover, APresentedInterstitialWhoseWebProcessEndsIsTakenDown) {
  expect("interstitial full unit landscape", "ok full QMAInterstitial unit=landscape");
  expect("load full", "ok loading full");
  expect("wait full interstitialDidReceiveAd", "ok full interstitialDidReceiveAd:");
  expect("present full", "ok full full screen: QMAInterstitialViewController");
  expect("wait full interstitialWillPresentScreen", "ok full interstitialWillPresentScreen:");
  expect("crash full", "ok crashed full");
  expect("wait full interstitialDidDismissScreen", "ok full interstitialDidDismissScreen:");
  expectEnded("full", "interstitialWillPresentScreen", "interstitialWillDismissScreen", "interstitialDidDismissScreen");
}

// An interstitial that forces landscape when it hears "ready", before the host presents it,
// is shown in landscape every time; closed, it leaves the host upright again, as the phone
// stands. A resized banner's request for landscape turns nothing.
TEST_F(Takeover, AForcedOrientationIsKeptFromBeforeThePresentationAndEndsWithTheTakeover) {
  for (const std::string name : {"one", "two", "three"}) {
    SCOPED_TRACE(name);
    expect("interstitial " + name + " unit landscape", "ok " + name + " QMAInterstitial unit=landscape");
    expect("load " + name, "ok loading " + name);
    expect("wait " + name + " interstitialDidReceiveAd", "ok " + name + " interstitialDidReceiveAd:");
    // The creative has heard "ready" and asked for landscape before it is presented.
    expect("clock advance 0.5", "ok clock");
    expect("present " + name, "ok " + name + " full screen: QMAInterstitialViewController");
    const std::string shown = askUntil("screen", "interface=landscape");
    EXPECT_NE(shown.find("interface=landscape-left device=portrait"), std::string::npos) << shown;
    expect("close", "ok closed QMAInterstitialViewController");
    expect("wait " + name + " interstitialDidDismissScreen", "ok " + name + " interstitialDidDismissScreen:");
    expectEnded(name, "interstitialWillPresentScreen", "interstitialWillDismissScreen", "interstitialDidDismissScreen");
  }

  showBanners();
  resize();
  js("ad", "mraid.setOrientationProperties({ allowOrientationChange: false, forceOrientation: 'landscape' })");
  for (int i = 0; i < 10; ++i) send("clock advance 0.1");
  EXPECT_NE(send("screen").find("interface=portrait"), std::string::npos);
  js("ad", "mraid.close()");
  EXPECT_EQ(until("ad", "mraid.getState()", "default"), "default");
  expectEnded("ad");
}

// A banner's web process ends while its next ad is on the way (the host asked for it, the
// answer comes late). The old page is not loaded again across the request: the ad that
// arrives is shown in its banner with its MRAID script, taking touches; a request that
// brings none tells the host that the ad is over too, and the next request shows its ad.
class ProcessEndDuringFetch : public Takeover {
 protected:
  nlohmann::json scenario() const override {
    nlohmann::json s = scenarioFile("takeover.json");
    // The first request of each unit gets the state banner at once, the second one late
    // (long enough for the process to end before it arrives), the third at once again.
    s["ads"]["late"] = {{"body_file", "state-banner.html"}, {"delay_ms", 3000}};
    s["ads"]["late-failure"] = {{"status", 500}, {"body", "busy"}, {"delay_ms", 3000}};
    s["ad_rules"].push_back({{"when", {{"slotname", "arrives"}}}, {"ads", {"state", "late", "state"}}});
    s["ad_rules"].push_back({{"when", {{"slotname", "fails"}}}, {"ads", {"state", "late-failure", "state"}}});
    return s;
  }
};

TEST_F(ProcessEndDuringFetch, TheNextAdIsShownWithItsScriptOrTheHostIsTold) {
  struct Case {
    const char* unit;
    bool arrives;
  };
  for (const Case& c : {Case{"arrives", true}, Case{"fails", false}}) {
    SCOPED_TRACE(c.unit);
    expect(std::string("kvr-banner ad banner at 0,100 unit ") + c.unit, "ok ad KVRBannerView");
    expect("load ad", "ok loading");
    expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
    ASSERT_EQ(until("ad", "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default");
    expect("load ad", "ok loading");
    expect("crash ad", "ok crashed ad");
    if (c.arrives) {
      expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
    } else {
      // The request's own failure, then the end of the ad whose page is gone; the host
      // (whose banner does not refresh by itself) asks again and is shown the next ad.
      expect("wait ad adView:didFailToReceiveAdWithError:", "ok ad adView:didFailToReceiveAdWithError:");
      const std::string over = send("wait ad adView:didFailToReceiveAdWithError:");
      EXPECT_NE(over.find("code=11"), std::string::npos) << over;
      expect("load ad", "ok loading");
      expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
    }
    EXPECT_EQ(until("ad", "typeof mraid === 'object' ? mraid.getState() + ' ' + innerWidth + 'x' + innerHeight : 'no script'",
                    "default 320x50"),
              "default 320x50")
        << send("log");
    // The page shown is the one the slot holds: it takes a touch and grows in place.
    expect("tap ad at 160,25", "ok tapped ad at 160,25");
    EXPECT_EQ(until("ad", "mraid.getState()", "resized"), "resized");
    js("ad", "mraid.close()");
    EXPECT_EQ(until("ad", "mraid.getState()", "default"), "default");
    expectEnded("ad");
    const std::string events = send("events ad");
    EXPECT_EQ(count(events, "adView:didFailToReceiveAdWithError:"), c.arrives ? 0u : 2u) << events;
    expect("remove ad", "ok removed ad");
  }
}

// A resize the creative makes while its banner's next ad is on its way (the host asked
// for it, the answer is late or never comes) is a resize like any other: it shows its close
// area, which ends it whole; the next ad that arrives ends it too, and one that fails leaves
// it up with its close area until the user closes it.
class RefreshUnderway : public Takeover {
 protected:
  nlohmann::json scenario() const override {
    nlohmann::json s = scenarioFile("takeover.json");
    s["ads"]["late"] = {{"body_file", "state-banner.html"}, {"delay_ms", 5000}};
    s["ads"]["late-failure"] = {{"status", 500}, {"body", "busy"}, {"delay_ms", 5000}};
    s["ads"]["never"] = {{"hang", true}};
    s["ad_rules"].push_back({{"when", {{"slotname", "arrives"}}}, {"ads", {"state", "late"}}});
    s["ad_rules"].push_back({{"when", {{"slotname", "fails"}}}, {"ads", {"state", "late-failure"}}});
    s["ad_rules"].push_back({{"when", {{"slotname", "hangs"}}}, {"ads", {"state", "never"}}});
    return s;
  }
};

TEST_F(RefreshUnderway, AResizeWhileTheNextAdIsOnItsWayShowsItsCloseAreaAndEndsWhole) {
  showBanner("b2");
  struct Case {
    const char* unit;
    const char* answer;  // what the host hears of the next ad, or nothing while it hangs
  };
  for (const Case& c : {Case{"hangs", ""}, Case{"arrives", "adViewDidReceiveAd:"},
                        Case{"fails", "adView:didFailToReceiveAdWithError:"}}) {
    SCOPED_TRACE(c.unit);
    const std::string name = c.unit;
    expect("kvr-banner " + name + " banner at 0,100 unit " + name, "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
    ASSERT_EQ(until(name, "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default");
    const std::size_t asked = server_->requestsForPath(adserver::AdServer::kAdPath).size();
    expect("load " + name, "ok loading");
    // The request for the next ad is out: the slot holds no ad until it comes.
    hits(adserver::AdServer::kAdPath, asked + 1);
    js(name, "wvResize(320, 250)");
    ASSERT_EQ(until(name, "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "resized 320x250"),
              "resized 320x250");
    ASSERT_EQ(count(send("events " + name), "adViewDidReceiveAd:"), 1u) << "the next ad came before the resize";
    if (std::string(c.answer).empty()) {
      expect("close", "ok closed QMAExpandedAdAppViewController");
    } else {
      expect("wait " + name + " " + c.answer, "ok " + name + " " + c.answer);
      // A new page ends the resize of the one it replaces; a failure leaves the resize up,
      // with its close area.
      if (name == "fails") expect("close", "ok closed QMAExpandedAdAppViewController");
    }
    EXPECT_EQ(until(name, "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "default 320x50"),
              "default 320x50");
    expectEnded(name);
    expect("remove " + name, "ok removed " + name);
  }
}

// An ad that forced an orientation ends with its takeover, also when the phone turned
// while it was up: the interface turns to where the device points, from every ending, and
// the banner's page reads the interface's orientation afterwards and at the next turns.
class ForcedOrientations : public Takeover {
 protected:
  nlohmann::json scenario() const override { return withForcedOrientations(scenarioFile("takeover.json")); }

 public:
  // Units "landscape", "portrait" and "unforced": an interstitial that forces that
  // orientation at "ready" (or asks for none).
  static nlohmann::json withForcedOrientations(nlohmann::json s) {
    std::ifstream in(std::string(WV_ADSERVER_SCENARIOS_DIR) + "/../creatives/forced-landscape-interstitial.html");
    const std::string landscape((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string forced = "forceOrientation: 'landscape'";
    for (const char* orientation : {"portrait", "none"}) {
      std::string body = landscape;
      const auto at = body.find(forced);
      if (at != std::string::npos) body.replace(at, forced.size(), std::string("forceOrientation: '") + orientation + "'");
      const std::string unit = std::string(orientation) == "none" ? "unforced" : orientation;
      s["ads"][unit] = {{"body", body}};
      s["ad_rules"].push_back({{"when", {{"slotname", unit}}}, {"ad", unit}});
    }
    return s;
  }
};

TEST_F(ForcedOrientations, AForcedOrientationEndsWithItsTakeoverWhenThePhoneTurnedMeanwhile) {
  struct Case {
    const char* force;
    const char* turnTo;
    const char* ending;
  };
  const Case cases[] = {
      {"portrait", "landscape-left", "close"},           {"landscape", "portrait", "close"},
      {"portrait", "landscape-right", "mraid.close()"},  {"landscape", "landscape-right", "mraid.close()"},
      {"portrait", "landscape-left", "crash"},           {"portrait", "landscape-left", "background"},
      {"portrait", "landscape-right", "browser"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(++n);
    SCOPED_TRACE(name + ": forces " + c.force + ", turned to " + c.turnTo + ", ends by " + c.ending);
    expect("interstitial " + name + " unit " + c.force, "ok " + name + " QMAInterstitial unit=" + c.force);
    expect("load " + name, "ok loading " + name);
    expect("wait " + name + " interstitialDidReceiveAd", "ok " + name + " interstitialDidReceiveAd:");
    expect("clock advance 0.5", "ok clock");
    expect("present " + name, "ok " + name + " full screen: QMAInterstitialViewController");
    const std::string forced = std::string("interface=") + c.force;
    ASSERT_NE(askUntil("screen", forced).find(forced), std::string::npos) << send("screen");
    send("rotate " + std::string(c.turnTo));
    send("clock advance 0.5");
    ASSERT_NE(send("screen").find(forced), std::string::npos) << send("screen");
    const std::string ending = c.ending;
    if (ending == "close") {
      expect("close", "ok closed QMAInterstitialViewController");
    } else if (ending == "mraid.close()") {
      js(name, "mraid.close()");
    } else if (ending == "crash") {
      expect("crash " + name, "ok crashed " + name);
    } else if (ending == "background") {
      expect("background", "ok");
      expect("foreground", "ok");
    } else {
      expect("browse " + name + " " + server_->baseURL() + "/creatives/landing.html", "ok");
      send("clock advance 0.5");
      expect("close", "ok closed QMABrowserViewController");
      send("clock advance 0.5");
      expect("close", "ok closed QMAInterstitialViewController");
    }
    expect("wait " + name + " interstitialDidDismissScreen", "ok " + name + " interstitialDidDismissScreen:");
    const std::string turned = c.turnTo;
    const std::string interface = turned == "landscape-left"    ? "landscape-right"
                                  : turned == "landscape-right" ? "landscape-left"
                                                                : turned;
    EXPECT_NE(send("screen").find("interface=" + interface + " device=" + turned), std::string::npos)
        << send("screen");
    send("rotate portrait");
    send("remove " + name);
  }
}

TEST_F(Takeover, ABannerPageReadsTheInterfacesOrientationAfterAnExpandThatForcedLandscape) {
  showBanners();
  js("ad", "mraid.setOrientationProperties({ allowOrientationChange: false, forceOrientation: 'landscape' })");
  expand();
  EXPECT_NE(askUntil("screen", "interface=landscape").find("interface=landscape"), std::string::npos);
  expect("close", "ok closed QMAExpandedAdAppViewController");
  EXPECT_EQ(until("ad", "mraid.getState()", "default"), "default");
  expectEnded("ad");
  EXPECT_EQ(until("ad", "String(window.orientation)", "0"), "0");
  // The next turns reach both banners' pages alike.
  for (const auto& [device, degrees] : {std::pair<std::string, std::string>{"landscape-left", "90"},
                                        {"landscape-right", "-90"}, {"portrait", "0"}}) {
    SCOPED_TRACE(device);
    send("rotate " + device);
    EXPECT_EQ(until("ad", "String(window.orientation)", degrees), degrees);
    EXPECT_EQ(until("b2", "String(window.orientation)", degrees), degrees);
  }
}

// However the ad came back into its banner, the creative hears "default" (and its size
// before it) reading the values of its banner at rest, with the host's status bar: none of
// the takeover's, none that change afterwards without an event.
TEST_F(Takeover, TheCreativeReadsItsRestingValuesWhenItHearsItIsBackInDefault) {
  showBanners();
  {
    SCOPED_TRACE("resize, expand(url), close button");
    resize();
    js("ad", "mraid.expand('/creatives/expanded-page.html')");
    ASSERT_NE(askUntil("screen", "full screen QMASupplementalAdAppViewController").find("QMASupplemental"),
              std::string::npos);
    expect("close", "ok closed QMASupplementalAdAppViewController");
    expectHeardBackInDefault("ad", true);
    expectEnded("ad");
  }
  {
    SCOPED_TRACE("resize, open(url), background and foreground");
    resize();
    js("ad", "mraid.open('" + server_->baseURL() + "/creatives/landing.html')");
    ASSERT_NE(askUntil("screen", "QMABrowserViewController").find("QMABrowserViewController"), std::string::npos)
        << send("screen");
    expect("background", "ok");
    expect("foreground", "ok");
    for (int i = 0; i < 10; ++i) send("clock advance 0.1");
    // What the foreground left up, the user closes.
    for (int i = 0; i < 3 && send("close").rfind("ok closed", 0) == 0; ++i) send("clock advance 0.5");
    expectHeardBackInDefault("ad", true);
    expectEnded("ad");
  }
}

// "default" comes from the end of the whole takeover, once: an expand with the in-app
// browser over it, ended by the creative's close, and a resize, ended by the user's close
// button, are each heard back once. A new ad given the banner while its resize is on its
// way out hears nothing of that end: it never left "default".
TEST_F(Takeover, TheCreativeHearsDefaultOnceAtTheEndAndANewAdHearsNoneOfTheOldTakeover) {
  showBanners();
  const std::string defaults = "received.filter(function (r) { return r === 'onStateChanged default'; }).length";
  expand();
  js("ad", "mraid.open('" + server_->baseURL() + "/creatives/landing.html')");
  ASSERT_NE(askUntil("screen", "QMABrowserViewController").find("QMABrowserViewController"), std::string::npos);
  js("ad", "mraid.close()");
  EXPECT_EQ(until("ad", "mraid.getState()", "default"), "default");
  expectEnded("ad");
  EXPECT_EQ(js("ad", defaults), "1") << js("ad", "received.join('|')");

  resize();
  expect("close", "ok closed QMAExpandedAdAppViewController");
  EXPECT_EQ(until("ad", "mraid.getState()", "default"), "default");
  expectEnded("ad");
  EXPECT_EQ(js("ad", defaults), "2") << js("ad", "received.join('|')");

  resize();
  expect("load ad", "ok loading");
  expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
  ASSERT_EQ(until("ad", "typeof mraid === 'object' ? mraid.getState() : ''", "default"), "default");
  expectEnded("ad");
  EXPECT_EQ(js("ad", defaults), "0") << js("ad", "received.join('|')");
}

// A turn of the phone that leaves a resize no room ends it: the creative hears its banner's
// size in "default", never in "resized".
TEST_F(Takeover, AResizeEndedByATurnIsHeardBackInDefaultWithItsBannersSize) {
  showBanners();
  js("ad", "wvResize(320, 400)");
  ASSERT_EQ(until("ad", "mraid.getState() + ' ' + innerWidth + 'x' + innerHeight", "resized 320x400"),
            "resized 320x400");
  send("rotate landscape-left");
  EXPECT_EQ(until("ad", "mraid.getState()", "default"), "default");
  for (int i = 0; i < 10; ++i) send("clock advance 0.1");
  const std::string now = readsNow("ad");
  EXPECT_EQ(lastHeard("ad", 2), "sizeChange 320x50 " + now + "|stateChange default " + now)
      << js("ad", "heard.join('\\n')");
  EXPECT_EQ(now.find("state=default current="), 0u) << now;
  EXPECT_NE(now.find("x50 "), std::string::npos) << now;
  send("rotate portrait");
}

// The creative's close and the end of its page's process end the whole takeover of an
// interstitial, also with the in-app browser it opened still over it.
TEST_F(ForcedOrientations, AnInterstitialsEndingTakesTheBrowserOverItDownToo) {
  int n = 0;
  for (const char* ending : {"mraid.close()", "crash"}) {
    SCOPED_TRACE(ending);
    const std::string name = "o" + std::to_string(++n);
    expect("interstitial " + name + " unit unforced", "ok " + name + " QMAInterstitial unit=unforced");
    expect("load " + name, "ok loading " + name);
    expect("wait " + name + " interstitialDidReceiveAd", "ok " + name + " interstitialDidReceiveAd:");
    expect("present " + name, "ok " + name + " full screen: QMAInterstitialViewController");
    js(name, "mraid.open('" + server_->baseURL() + "/creatives/landing.html')");
    ASSERT_NE(askUntil("screen", "full screen QMABrowserViewController").find("QMABrowserViewController"),
              std::string::npos);
    if (std::string(ending) == "crash") {
      expect("crash " + name, "ok crashed " + name);
    } else {
      js(name, ending);
    }
    expect("wait " + name + " interstitialDidDismissScreen", "ok " + name + " interstitialDidDismissScreen:");
    expectEnded(name, "interstitialWillPresentScreen", "interstitialWillDismissScreen", "interstitialDidDismissScreen");
    send("remove " + name);
  }
}

// ---- random sequences

// What a creative, the host, the user or the system does, one step of a sequence.
enum class Act {
  Expand, ExpandURL, Resize, ResizeRefused, Close, CloseCrossingResize, CloseCrossingExpand, CloseButton,
  WebProcessEnds, Remove, Rotate, BackgroundAndForeground, RefreshArrives, RefreshFails, RefreshOnItsWay, Open,
  PlayVideo, UseCustomClose, OrientationProperties, BrowserAndBack
};

struct Step {
  Act act;
  int value = 0;  // the device of a turn, the orientation asked for, custom close on or off
};

const char* const kDevices[] = {"portrait", "landscape-left", "landscape-right"};
const char* const kForced[] = {"none", "portrait", "landscape"};

std::string stepName(const Step& step) {
  switch (step.act) {
    case Act::Expand: return "expand";
    case Act::ExpandURL: return "expand(url)";
    case Act::Resize: return "resize";
    case Act::ResizeRefused: return "resize-refused";
    case Act::Close: return "close()";
    case Act::CloseCrossingResize: return "resize+close()";
    case Act::CloseCrossingExpand: return "expand+close()";
    case Act::CloseButton: return "close-button";
    case Act::WebProcessEnds: return "process-ends";
    case Act::Remove: return "remove";
    case Act::Rotate: return std::string("rotate ") + kDevices[step.value];
    case Act::BackgroundAndForeground: return "background+foreground";
    case Act::RefreshArrives: return "refresh";
    case Act::RefreshFails: return "refresh-fails";
    case Act::RefreshOnItsWay: return "refresh-on-its-way";
    case Act::Open: return "open(url)";
    case Act::PlayVideo: return "playVideo(url)";
    case Act::UseCustomClose: return step.value ? "useCustomClose(true)" : "useCustomClose(false)";
    case Act::OrientationProperties: return std::string("setOrientationProperties ") + kForced[step.value];
    case Act::BrowserAndBack: return "browser+back";
  }
  return "?";
}

// One sequence: on a banner (beside a second one, b2) or on an interstitial that forces an
// orientation at "ready", from a phone upright or turned.
struct Sequence {
  unsigned seed = 0;
  bool banner = true;
  int device = 0;  // where the phone points at the start
  int forced = 0;  // what the interstitial asks for at "ready"
  std::vector<Step> steps;
};

std::string describe(const Sequence& q) {
  std::string s = std::string(q.banner ? "banner" : std::string("interstitial forcing ") + kForced[q.forced]) +
                  ", phone " + kDevices[q.device] + ":";
  for (std::size_t i = 0; i < q.steps.size(); ++i) s += (i ? ", " : " ") + stepName(q.steps[i]);
  return s;
}

Sequence sequenceOfSeed(unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  Sequence q;
  q.seed = seed;
  q.banner = seed % 3 != 0;  // every third sequence is an interstitial's
  q.device = pick(2) == 0 ? 0 : 1 + pick(2);  // upright half of the time
  q.forced = pick(3);
  static const std::vector<Act> onBanner = {
      Act::Expand,  Act::ExpandURL,  Act::Resize,         Act::Resize,          Act::ResizeRefused,
      Act::Close,   Act::CloseCrossingResize, Act::CloseCrossingExpand, Act::CloseButton, Act::WebProcessEnds,
      Act::Remove,  Act::Rotate,     Act::Rotate,         Act::BackgroundAndForeground, Act::RefreshArrives,
      Act::RefreshFails, Act::RefreshOnItsWay, Act::Open, Act::PlayVideo,  Act::UseCustomClose,
      Act::OrientationProperties, Act::BrowserAndBack};
  static const std::vector<Act> onInterstitial = {
      Act::Close, Act::CloseButton, Act::WebProcessEnds, Act::Rotate, Act::Rotate, Act::BackgroundAndForeground,
      Act::Open,  Act::PlayVideo,   Act::UseCustomClose, Act::OrientationProperties, Act::BrowserAndBack};
  const auto& acts = q.banner ? onBanner : onInterstitial;
  const int length = 2 + pick(7);
  for (int i = 0; i < length; ++i) {
    Step step{acts[static_cast<std::size_t>(pick(static_cast<int>(acts.size())))]};
    if (step.act == Act::Rotate) step.value = pick(3);
    if (step.act == Act::OrientationProperties) step.value = pick(3);
    if (step.act == Act::UseCustomClose) step.value = pick(2);
    q.steps.push_back(step);
    if (step.act == Act::Remove) break;  // the ad is gone
  }
  return q;
}

class TakeoverSequences : public Takeover, public ::testing::WithParamInterface<unsigned> {
 protected:
  nlohmann::json scenario() const override {
    nlohmann::json s = ForcedOrientations::withForcedOrientations(scenarioFile("takeover.json"));
    s["ads"]["failure"] = {{"status", 500}, {"body", "busy"}};
    s["ads"]["never"] = {{"hang", true}};
    return s;
  }
  void SetUp() override {
    Takeover::SetUp();
    scenario_ = scenario();
  }
  // Lets what a step set going come to rest: the page's messages, slide-ins and fades.
  void settle(const std::string& name) {
    for (int i = 0; i < 4; ++i) {
      send("clock advance 0.25");
      send("js " + name + " 1");
    }
  }
  static std::string interfaceFor(const std::string& device) {
    if (device == "landscape-left") return "landscape-right";
    if (device == "landscape-right") return "landscape-left";
    return device;
  }
  // Real time, bounded (the engine and the server work when they get to it): until `done`.
  bool waitFor(const std::function<bool()>& done, bool moveClock = true) {
    return waitUntil(done, 30, std::chrono::milliseconds(10), moveClock ? clockSteps(0.05) : nullptr);
  }
  std::string state(const std::string& name) {
    const std::string answer = send("js " + name + " typeof mraid === 'object' ? mraid.getState() : 'no page'");
    const std::string head = "ok " + name + " js ";
    return answer.rfind(head, 0) == 0 ? answer.substr(head.size()) : "no ad";
  }

  // The invariants at rest, checked right after a step; `mustHaveEnded`: the step ends
  // every takeover of the ad. Empty when they hold, else what broke.
  std::string whole(const std::string& name, bool banner, const std::string& device, bool mustHaveEnded) {
    const std::string shown = send("screen");
    const bool up = shown.find("; full screen") != std::string::npos || shown.find("; resized ") != std::string::npos;
    const std::string present = banner ? "adViewWillPresentScreen" : "interstitialWillPresentScreen";
    const std::string willDismiss = banner ? "adViewWillDismissScreen" : "interstitialWillDismissScreen";
    const std::string didDismiss = banner ? "adViewDidDismissScreen" : "interstitialDidDismissScreen";
    const std::string events = send("events " + name);
    std::string order = screenEvents(events, present, willDismiss, didDismiss);
    // Each beginning has its two ends before the next; one still up has only its beginning.
    const bool open = !order.empty() && order.back() == 'P';
    if (open) order.pop_back();
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i] != "PWD"[i % 3] || order.size() % 3 != 0)
        return "the host heard its screen events out of pairs: " + events;
    if (open != up) return std::string(up ? "up without" : "nothing up after") + " a beginning the host heard: " + shown;
    if (mustHaveEnded && up) return "the takeover is still up: " + shown;
    if (!up) {
      const std::string want = "status-bar=shown interface=" + interfaceFor(device) + " device=" + device;
      if (shown.find(want) == std::string::npos) return "the interface is not the host's as the phone stands: " + shown;
      if (shown.find("; b2 ") != std::string::npos && !adhost_test::aFingerReaches(send("tap b2"), "b2"))
        return "something of the takeover covers b2: " + shown;
    }
    if (!banner || shown.find("; " + name + " ") == std::string::npos) return "";
    // A page that is coming (loaded again after its process ended, a new ad) comes, or the
    // host hears that it cannot.
    std::string now;
    const bool rested = waitFor([&] {
      now = state(name);
      const std::string heard = send("events " + name);
      const auto failed = heard.rfind("adView:didFailToReceiveAdWithError:");
      const bool told = failed != std::string::npos && failed > heard.rfind("adViewDidReceiveAd:");
      return told || (now != "no page" && now != "loading" && !now.empty());
    });
    if (!rested) return "the page neither came back nor did the host hear it failed: " + now;
    if (!up && (now == "resized" || now == "expanded")) return "the page is " + now + " with nothing over the host";
    // An ad that is over (its page ended for good, its host told) has no page left to read.
    if (send("js " + name + " 1") == "error: " + name + " shows no ad") return "";
    // What the creative read at each event is the state and size the event names.
    const std::string record = js(name,
        "(function () {"
        " if (typeof heard === 'undefined') return '';"
        " var last = '';"
        " for (var i = 0; i < heard.length; i++) {"
        "  var h = heard[i], f = h.split(' '), current = (/ current=([^ ]*)/.exec(h) || ['', ''])[1].split(',')[2];"
        "  if (f[0] === 'stateChange') {"
        "   last = f[1];"
        "   if (f[2] !== 'state=' + f[1]) return h;"
        "   if (f[1] === 'default' && current !== '320x50') return h;"
        "  }"
        "  if (f[0] === 'sizeChange' && current !== f[1]) return h;"
        " }"
        " if (last && last !== mraid.getState()) return 'heard ' + last + ' last, is ' + mraid.getState();"
        " return '';"
        "})()");
    if (!record.empty())
      return "the creative read wrong values at an event: " + record + "\n  it heard: " + js(name, "heard.join(' | ')");
    return "";
  }

  // Runs a sequence from a fresh ad; empty when every check held, else the step and what
  // broke.
  std::string run(const Sequence& q) {
    const std::string name = (q.banner ? "a" : "i") + std::to_string(q.seed) + "r" + std::to_string(++runs_);
    std::string device = kDevices[q.device];
    nextAdOnItsWay_ = false;
    send("rotate " + device);
    settle("b2");
    if (q.banner) {
      // The answers of this ad's requests, in order: its first ad, then each refresh's.
      nlohmann::json answers = nlohmann::json::array({"state"});
      for (const Step& step : q.steps) {
        if (step.act == Act::RefreshArrives) answers.push_back("state");
        if (step.act == Act::RefreshFails) answers.push_back("failure");
        if (step.act == Act::RefreshOnItsWay) answers.push_back("never");
      }
      scenario_["ad_rules"].push_back({{"when", {{"slotname", name}}}, {"ads", answers}});
      server_->setScenario(scenario_);
      if (send("kvr-banner " + name + " banner at 0,100 unit " + name).rfind("ok ", 0) != 0 ||
          send("load " + name).rfind("ok ", 0) != 0 ||
          send("wait " + name + " adViewDidReceiveAd").rfind("ok ", 0) != 0 ||
          until(name, "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default") != "default")
        return "the banner did not come: " + send("log");
    } else {
      const std::string unit = q.forced == 0 ? "unforced" : kForced[q.forced];
      if (send("interstitial " + name + " unit " + unit).rfind("ok ", 0) != 0 ||
          send("load " + name).rfind("ok ", 0) != 0 ||
          send("wait " + name + " interstitialDidReceiveAd").rfind("ok ", 0) != 0)
        return "the interstitial did not come: " + send("log");
      settle(name);
      if (send("present " + name).rfind("ok ", 0) != 0) return "the interstitial was not presented";
      settle(name);
    }
    std::string failure;
    for (std::size_t i = 0; i < q.steps.size() && failure.empty(); ++i) {
      const Step& step = q.steps[i];
      const bool ended = act(step, name, q.banner, device);
      settle(name);
      failure = whole(name, q.banner, device, ended);
      if (!failure.empty()) failure = "after step " + std::to_string(i + 1) + " (" + stepName(step) + "): " + failure;
      if (step.act == Act::Remove) break;
    }
    // What the creative keeps up on purpose (an expand, a resize, an interstitial, a
    // browser over them) the user closes, the one on top first; each close of ours ends
    // the takeover.
    for (int i = 0; i < 4 && failure.empty(); ++i) {
      const std::string closed = send("close");
      if (closed.rfind("ok closed", 0) != 0) break;
      settle(name);
      const bool ours = closed.rfind("ok closed QMA", 0) == 0 && closed != "ok closed QMABrowserViewController";
      failure = whole(name, q.banner, device, ours);
      if (!failure.empty()) failure = "after the user's " + closed.substr(3) + ": " + failure;
    }
    // Whatever a failure left up goes before the next sequence, which would find it in its
    // way.
    for (int i = 0; i < 6 && send("close").rfind("ok closed", 0) == 0; ++i) settle(name);
    send("remove " + name);
    server_->releaseWaitingAnswers();
    settle("b2");
    return failure;
  }

  // One step; whether it ends every takeover of the ad.
  bool act(const Step& step, const std::string& name, bool banner, std::string& device) {
    const std::string before = state(name);
    const bool shown = before == "expanded" || before == "resized" || !banner;
    // The ad's own page is what the takeover shows (expanded or resized in place, or the
    // interstitial), not a page of its own over it (a web app, a browser).
    const bool ownPage = !banner || send("screen").find("QMAExpandedAdAppViewController") != std::string::npos;
    const std::string landing = server_->baseURL() + "/creatives/landing.html";
    switch (step.act) {
      case Act::Expand: send("js " + name + " mraid.expand()"); return false;
      case Act::ExpandURL: send("js " + name + " mraid.expand('/creatives/expanded-page.html')"); return false;
      case Act::Resize: send("js " + name + " wvResize(320, 250)"); return false;
      case Act::ResizeRefused: send("js " + name + " wvResize(2000, 2000)"); return false;
      case Act::Close: send("js " + name + " mraid.close()"); return shown;
      // In one turn: a close crossing the change on its way, or an ordinary close after a
      // change refused at once; every takeover ends either way.
      case Act::CloseCrossingResize: send("js " + name + " wvResize(300, 200); mraid.close()"); return true;
      case Act::CloseCrossingExpand: send("js " + name + " mraid.expand(); mraid.close()"); return true;
      case Act::CloseButton: {
        const std::string closed = send("close");
        return closed.rfind("ok closed QMA", 0) == 0 && closed != "ok closed QMABrowserViewController";
      }
      // The takeover of the ad's own page ends with it; a web app or a browser over the
      // banner shows a page of its own, which stays.
      case Act::WebProcessEnds:
        send("crash " + name);
        // A page whose process ended while the next ad is on its way waits for that ad:
        // the one that never comes fails now, and the host hears the ad is over.
        releaseNextAd(name);
        return ownPage;
      case Act::Remove: send("remove " + name); return true;
      case Act::Rotate:
        device = kDevices[step.value];
        send("rotate " + device);
        return false;
      case Act::BackgroundAndForeground:
        send("background");
        send("foreground");
        return false;
      case Act::RefreshArrives:
      case Act::RefreshFails: {
        releaseNextAd(name);
        const std::string heard = step.act == Act::RefreshArrives ? "adViewDidReceiveAd:" : "adView:didFailToReceiveAdWithError:";
        const std::size_t heardBefore = count(send("events " + name), heard);
        send("load " + name);
        waitFor([&] { return count(send("events " + name), heard) > heardBefore; });
        // A new page replaces the old one and ends its takeover; a failure leaves it.
        return step.act == Act::RefreshArrives;
      }
      case Act::RefreshOnItsWay: {
        releaseNextAd(name);
        const std::size_t asked = server_->requestsForPath(adserver::AdServer::kAdPath).size();
        send("load " + name);
        waitFor([&] { return server_->requestsForPath(adserver::AdServer::kAdPath).size() > asked; }, false);
        nextAdOnItsWay_ = true;
        return false;
      }
      case Act::Open: send("js " + name + " mraid.open('" + landing + "')"); return false;
      case Act::PlayVideo: send("js " + name + " mraid.playVideo('" + landing + "')"); return false;
      case Act::UseCustomClose:
        send("js " + name + " mraid.useCustomClose(" + (step.value ? "true" : "false") + ")");
        return false;
      case Act::OrientationProperties:
        send("js " + name + " mraid.setOrientationProperties({ allowOrientationChange: " +
             (step.value == 0 ? "true" : "false") + ", forceOrientation: '" + kForced[step.value] + "' })");
        return false;
      case Act::BrowserAndBack:
        if (send("browse " + name + " " + landing).find("QMABrowserViewController") != std::string::npos) {
          settle(name);
          send("close");
        }
        return false;
    }
    return false;
  }

  // The next ad that is on its way and never comes fails now (its answer ends), so that a
  // step that needs the slot free finds it so; the host hears the failure first.
  void releaseNextAd(const std::string& name) {
    if (!std::exchange(nextAdOnItsWay_, false)) return;
    const std::string failed = "adView:didFailToReceiveAdWithError:";
    const std::size_t before = count(send("events " + name), failed);
    server_->releaseWaitingAnswers();
    waitFor([&] { return count(send("events " + name), failed) > before; });
  }

  // Runs the seeds; a failing one is shortened to the steps that still fail (each left out
  // in turn, kept out while the rest still fails), and replayed once to tell whether it
  // fails again.
  void runSeeds(unsigned first, unsigned last) {
    if (const char* chosen = std::getenv("WV_TAKEOVER_SEED")) {
      char* rest = nullptr;
      first = static_cast<unsigned>(std::strtoul(chosen, &rest, 10));
      last = *rest == '-' ? static_cast<unsigned>(std::strtoul(rest + 1, nullptr, 10)) : first;
    }
    for (unsigned seed = first; seed <= last; ++seed) {
      const Sequence q = sequenceOfSeed(seed);
      const std::string failure = run(q);
      if (failure.empty()) continue;
      Sequence shortest = q;
      std::string shortestFailure = failure;
      for (std::size_t i = 0; i < shortest.steps.size() && runs_ < kMaximumRuns;) {
        Sequence fewer = shortest;
        fewer.steps.erase(fewer.steps.begin() + static_cast<std::ptrdiff_t>(i));
        if (const std::string again = run(fewer); !again.empty()) {
          shortest = fewer;
          shortestFailure = again;
        } else {
          ++i;
        }
      }
      const std::string replayed = run(shortest);
      ADD_FAILURE() << "seed " << seed << " (WV_TAKEOVER_SEED=" << seed << " replays it): " << describe(q) << "\n  "
                    << failure << "\n  shortened: " << describe(shortest) << "\n  " << shortestFailure << "\n  "
                    << (replayed.empty() ? "replayed, it did not fail again: the order of the page's and the "
                                           "server's own work decides it"
                                         : "replayed, it fails again: " + replayed);
    }
  }

  static constexpr int kMaximumRuns = 400;
  nlohmann::json scenario_;
  int runs_ = 0;
  bool nextAdOnItsWay_ = false;
};

// The optimized build runs a few hundred seeds, in shares small enough for one test's
// time-out on a loaded machine (each ad view starts a web and a network process); the debug
// and sanitizer builds, where each costs several times as much, the first two of each share.
constexpr unsigned kShares = 16;
#if WV_UNDER_ADDRESS_SANITIZER || WV_UNDER_THREAD_SANITIZER || !defined(NDEBUG)
constexpr unsigned kSeedsPerShare = 2;
#else
constexpr unsigned kSeedsPerShare = 20;
#endif
constexpr unsigned kShareWidth = 20;

// From a seed, random sequences on a banner beside a second one, or on an interstitial;
// after each step, and after each close the user makes of what is left, the invariants of
// an ending. Each share runs its seeds (share N from N * 20 + 1); WV_TAKEOVER_SEED=N runs
// that one alone, WV_TAKEOVER_SEED=N-M those from N to M (in every share).
TEST_P(TakeoverSequences, RandomSequencesEndWhole) {
  showBanner("b2");
  const unsigned first = GetParam() * kShareWidth + 1;
  runSeeds(first, first + kSeedsPerShare - 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TakeoverSequences, ::testing::Range(0u, kShares));

}  // namespace
