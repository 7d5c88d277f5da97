// What a banner's creative reads at each event, end to end in adhost against adserver: the
// banner's resting frame at "ready" and back in "default" (also after a second page with
// the script came and went, and after its web process ended under a takeover), the page's
// own viewport inside each "sizeChange", and window.orientation from "ready" on, through
// every turn of the phone, before the events that report the turn.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tools/adhost/adhost_test_support.h"

namespace {

class CreativeValues : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override {
    nlohmann::json s = scenarioFile("takeover.json");
    // A second page of the creative's with the MRAID script, as its expand(url) opens it:
    // it tells the server once it has heard "ready".
    s["files"]["/second.html"] = {
        {"content_type", "text/html"},
        {"body", "<!DOCTYPE html><html><head><script src=\"mraid.js\"></script></head>"
                 "<body style=\"margin:0;background:#639\">More<script>"
                 "function tell() { new Image().src = '/beacon/second-ready'; }"
                 "if (mraid.getState() === 'loading') mraid.addEventListener('ready', tell); else tell();"
                 "</script></body></html>"}};
    return s;
  }
  // Until the script's value in the page of `name` is `want`, the hand clock moving 0.05 s
  // a try (slide-ins and fades run on it), at most 20 s of real time; the last value seen.
  std::string until(const std::string& script, const std::string& want, const std::string& name = "ad") {
    return jsUntil(name, script, want, 0.05);
  }
  void settle() {
    for (int i = 0; i < 10; ++i) send("clock advance 0.1");
  }
  // The state banner at 0,100 (320 x 50); `ready`: its creative has heard "ready". At rest
  // it reads kRest under the host's 20-point status bar.
  void showBanner(bool ready = true) {
    expect("kvr-banner ad banner at 0,100 unit state", "ok ad KVRBannerView");
    expect("load ad", "ok loading");
    expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
    if (!ready) return;
    ASSERT_EQ(until("typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default")
        << send("log");
  }
  // What the creative heard at each event ("ready", "stateChange default", "sizeChange
  // 320x50"...), one entry each, "|" between; the entries hold only `fields` of what it
  // read (the state and its positions by default).
  std::string heard(const std::string& event, const char* fields = "current=|default=") {
    return js("ad", "heard.filter(function (h) { return h.indexOf('" + event +
                        " ') === 0; }).map(function (h) { return h.split(' ').filter(function (w) {"
                        " return /^(state=|" + fields + ")/.test(w); }).join(' '); }).join('|')");
  }
  static constexpr const char* kRest = "state=default current=0,80,320x50 default=0,80,320x50";
};

// A second page of the creative's own, with the script, opened with expand(url) as soon as
// the banner's ad arrived and up for 3 s: back in "default", the creative reads its resting
// frame, not nothing.
TEST_F(CreativeValues, ASecondPageWithTheScriptLeavesTheBannersRestingFrameToItsDefaultState) {
  showBanner(false);
  js("ad", "(function go() { if (typeof mraid === 'object' && mraid.getState() === 'default')"
           " mraid.expand('/second.html'); else setTimeout(go, 1); })()");
  ASSERT_NE(askUntil("screen", "full screen QMASupplementalAdAppViewController").find("QMASupplemental"),
            std::string::npos);
  // The second page stays up for 3 s of the hand clock and gets its script meanwhile (in
  // real time, bounded: the engine and the server work when they get to it).
  int tenths = 0;
  waitUntil([&] { return tenths == 30 && !server_->requestsForPath("/beacon/second-ready").empty(); }, 30,
            std::chrono::milliseconds(20), [&] {
              if (tenths == 30) return;
              send("clock advance 0.1");
              ++tenths;
            });
  ASSERT_EQ(server_->requestsForPath("/beacon/second-ready").size(), 1u);
  expect("close", "ok closed QMASupplementalAdAppViewController");
  ASSERT_EQ(until("mraid.getState()", "default"), "default");
  settle();
  EXPECT_EQ(heard("stateChange default"), std::string(kRest) + "|" + kRest) << js("ad", "heard.join('\\n')");
  EXPECT_EQ(js("ad", "JSON.stringify(mraid.getDefaultPosition())"), R"({"x":0,"y":80,"width":320,"height":50})");
}

// The banner's web process ends while it is resized, under the in-app browser or the store
// page it opened, or in expand(url): the page loaded again reads its resting frame at
// "ready" and "default", while what it opened is still up and once it is closed.
TEST_F(CreativeValues, APageLoadedAgainUnderATakeoverReadsTheBannersRestingFrame) {
  struct Case {
    const char* takeover;
    const char* open;   // what the creative's script does
    const char* shown;  // what is up over the host, empty for nothing full screen
    const char* closeAnswer;
  };
  const Case cases[] = {
      {"resized", "wvResize(320, 250)", "", ""},
      {"browser", "mraid.open('/creatives/landing.html')", "QMABrowserViewController", "ok closed QMABrowserViewController"},
      {"store page",
       "var f = document.createElement('iframe'); f.style.display = 'none';"
       " f.src = 'qomb://opener/open?a=in_app_store&product_id=7&wait_for_fetch=false'; document.body.appendChild(f)",
       "SKStoreProductViewController", "ok closed"},
      {"expand(url)", "mraid.expand('/creatives/expanded-page.html')", "QMASupplementalAdAppViewController",
       "ok closed QMASupplementalAdAppViewController"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.takeover);
    showBanner();
    js("ad", c.open);
    if (*c.shown) {
      ASSERT_NE(askUntil("screen", c.shown).find(c.shown), std::string::npos) << send("screen");
    } else {
      ASSERT_EQ(until("mraid.getState()", "resized"), "resized");
    }
    expect("crash ad", "ok crashed ad");
    ASSERT_EQ(until("typeof heard === 'object' ? heard.length > 1 : false", "true"), "true");
    settle();
    // (While something is up over it, the banner's current frame is in the screen the
    // takeover left, its status bar hidden.)
    const std::string rest = "state=default default=0,80,320x50";
    EXPECT_EQ(heard("ready", "default="), rest) << js("ad", "heard.join('\\n')");
    EXPECT_EQ(heard("stateChange default", "default="), rest) << js("ad", "heard.join('\\n')");
    if (*c.shown) {
      expect("close", c.closeAnswer);
      settle();
      EXPECT_EQ(js("ad", "mraid.getState() + ' ' + JSON.stringify(mraid.getCurrentPosition()) + ' ' +"
                         " JSON.stringify(mraid.getDefaultPosition())"),
                R"(default {"x":0,"y":80,"width":320,"height":50} {"x":0,"y":80,"width":320,"height":50})");
    }
    EXPECT_EQ(send("screen").find("full screen"), std::string::npos) << send("screen");
    expect("remove ad", "ok removed ad");
  }
}

// Inside each "sizeChange" listener the page's viewport is the size it names, smaller ones
// included: expanded, back in its banner, resized, resized smaller, and back again.
TEST_F(CreativeValues, TheViewportIsTheNewSizeInsideEachSizeChange) {
  showBanner();
  js("ad", "wvExpand()");
  ASSERT_EQ(until("mraid.getState()", "expanded"), "expanded");
  expect("close", "ok closed QMAExpandedAdAppViewController");
  ASSERT_EQ(until("mraid.getState()", "default"), "default");
  js("ad", "wvResize(320, 250)");
  ASSERT_EQ(until("mraid.getState()", "resized"), "resized");
  js("ad", "wvResize(100, 60)");
  ASSERT_EQ(until("String(mraid.getCurrentPosition().width)", "100"), "100");
  settle();
  js("ad", "mraid.close()");
  ASSERT_EQ(until("mraid.getState()", "default"), "default");
  settle();
  EXPECT_EQ(heard("sizeChange", "page="),
            "state=expanded page=375x667|state=default page=320x50|state=resized page=320x250|"
            "state=resized page=100x60|state=default page=320x50")
      << js("ad", "heard.join('\\n')");
}

// window.orientation is defined at "ready"; each turn of the phone is heard as one
// "orientationchange" that reads the new value, and the MRAID events of the turn read it
// too (expanded, the page takes the turned screen's size). After an expand that forced
// landscape is closed on an upright phone, "default" reads 0.
TEST_F(CreativeValues, WindowOrientationIsDefinedFromReadyAndFollowsEveryTurn) {
  showBanner();
  EXPECT_EQ(js("ad", "orientations.join('|')"), "ready 0|stateChange default 0");
  for (const char* device : {"landscape-left", "portrait", "landscape-right", "portrait"}) send("rotate " + std::string(device));
  EXPECT_EQ(until("orientations.slice(2).join('|')", "orientationchange 90|orientationchange 0|"
                                                     "orientationchange -90|orientationchange 0"),
            "orientationchange 90|orientationchange 0|orientationchange -90|orientationchange 0");

  js("ad", "orientations = []; wvExpand()");
  ASSERT_EQ(until("mraid.getState()", "expanded"), "expanded");
  send("rotate landscape-left");
  ASSERT_EQ(until("String(mraid.getCurrentPosition().width)", "667"), "667");
  settle();
  // In this order by the product's word, not by luck: the turn reaches the shown document in
  // order with the scripts the host sends after it (the size change among them).
  EXPECT_EQ(js("ad", "orientations.join('|')"),
            "sizeChange 375x667 0|stateChange expanded 0|orientationchange 90|sizeChange 667x375 90");
  EXPECT_EQ(heard("sizeChange 667x375", "page="), "state=expanded page=667x375");
  send("rotate portrait");
  expect("close", "ok closed QMAExpandedAdAppViewController");
  ASSERT_EQ(until("mraid.getState()", "default"), "default");

  js("ad", "orientations = [];"
           " mraid.setOrientationProperties({ allowOrientationChange: false, forceOrientation: 'landscape' });"
           " wvExpand()");
  ASSERT_EQ(until("mraid.getState()", "expanded"), "expanded");
  ASSERT_NE(askUntil("screen", "interface=landscape").find("interface=landscape"), std::string::npos);
  expect("close", "ok closed QMAExpandedAdAppViewController");
  ASSERT_EQ(until("mraid.getState()", "default"), "default");
  settle();
  const std::string seen = js("ad", "orientations.join('|')");
  EXPECT_EQ(seen.substr(seen.rfind("stateChange default")), "stateChange default 0") << seen;
  EXPECT_EQ(js("ad", "String(window.orientation)"), "0");
}

// A creative that lifts the landscape it forced while expanded, the phone upright: the
// interface goes back where the phone points at once, not when the takeover ends, and the
// page hears the turn.
TEST_F(CreativeValues, AForcedOrientationLiftedMidExpandGivesTheInterfaceBackToThePhone) {
  showBanner();
  js("ad", "mraid.setOrientationProperties({ allowOrientationChange: false, forceOrientation: 'landscape' });"
           " wvExpand()");
  ASSERT_EQ(until("mraid.getState()", "expanded"), "expanded");
  ASSERT_NE(askUntil("screen", "interface=landscape").find("interface=landscape"), std::string::npos);
  ASSERT_EQ(until("String(window.orientation)", "-90"), "-90");  // landscape left, the first landscape
  js("ad", "orientations = [];"
           " mraid.setOrientationProperties({ allowOrientationChange: true, forceOrientation: 'none' })");
  EXPECT_NE(askUntil("screen", "interface=portrait").find("interface=portrait device=portrait"), std::string::npos)
      << send("screen");
  EXPECT_EQ(js("ad", "mraid.getState()"), "expanded");
  EXPECT_EQ(until("orientations[0]", "orientationchange 0"), "orientationchange 0");
  expect("close", "ok closed QMAExpandedAdAppViewController");
  ASSERT_EQ(until("mraid.getState()", "default"), "default");
  EXPECT_NE(send("screen").find("interface=portrait device=portrait"), std::string::npos) << send("screen");
}

}  // namespace
