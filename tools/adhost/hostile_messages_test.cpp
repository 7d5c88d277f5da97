// Hostile pages that speak to native code past the MRAID script, end to end in adhost
// against adserver, one creative per row: each writes its own bridge messages (a hidden
// frame per message, as creatives do) or asks for more than a phone holds. Right after
// the page acts, the host answers, the creative has heard what it is told, and nothing
// else changed: no other ad hears the page, no takeover begins, the screen stays free.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/adhost/adhost_test_support.h"

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A banner of its own color that writes down every MRAID error it hears and sends the
// messages `act()` gives, one hidden frame each.
std::string creative(const std::string& color, const std::string& act) {
  return "<!DOCTYPE html><html><head><meta name=\"viewport\" content=\"width=device-width\">"
         "<script src=\"mraid.js\"></script></head>"
         "<body style=\"margin:0;height:100%;background:" + color + "\"><script>"
         "var failures = [];"
         "mraid.addEventListener('error', function (m, a) { failures.push(a + ': ' + m); });"
         "function send(u) { var f = document.createElement('iframe'); f.style.display = 'none'; f.src = u;"
         " document.body.appendChild(f); }"
         "function act() {" + act + "}"
         "</script></body></html>";
}

std::string rawResize(const std::string& numbers, const std::string& close, bool offscreen) {
  return "send('qomb://mraid/mraid?a=resize&" + numbers + "&customClosePosition=" + close +
         "&allowOffscreen=" + (offscreen ? "true" : "false") + "');";
}

class HostileMessages : public adhost_test::HostedAdsTest {
 protected:
  struct Row {
    const char* unit;
    std::string act;
  };
  static const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // The component's full-screen pair and the application's own names, as a page's
        // message: every other banner would stop its refresh, the host's observers hear
        // a process end or the application leave.
        {"names",
         "['kAdModalViewControllerWillPresentFullScreen', 'UIApplicationWillResignActiveNotification',"
         " 'UIApplicationDidEnterBackgroundNotification', 'WebViewWebContentProcessDidTerminateNotification',"
         " 'QMASlotDidLeaveWindowNotification'].forEach(function (n) { send('qomb://x/' + n + '?k=v'); });"},
        {"resize-nothing", rawResize("width=0&height=0&offsetX=0&offsetY=0", "top-right", false)},
        {"resize-49", rawResize("width=320&height=49&offsetX=0&offsetY=0", "top-left", true)},
        {"resize-nan", rawResize("width=nan&height=inf&offsetX=0&offsetY=0", "top-right", false)},
        {"resize-garbage", rawResize("width=&height=250px&offsetX=x&offsetY=0", "top-right", false)},
        {"resize-huge", rawResize("width=100000&height=100000&offsetX=0&offsetY=0", "top-left", true)},
        {"picture", "mraid.storePicture('/creatives/huge-picture.png');"},
    };
    return table;
  }
  nlohmann::json scenario() const override {
    nlohmann::json s = scenarioFile("takeover.json");
    s["ads"]["refreshing"] = {{"body_file", "state-banner.html"}, {"headers", {{"X-Qvra-Refresh-Rate", "30"}}}};
    s["ads"]["plain"] = {{"body", "<body style='background:#3a6'>Full screen</body>"}};
    for (const char* unit : {"refreshing", "plain"}) s["ad_rules"].push_back({{"when", {{"slotname", unit}}}, {"ad", unit}});
    for (const auto& row : rows()) {
      s["ads"][row.unit] = {{"body", creative("#39c", row.act)}};
      s["ad_rules"].push_back({{"when", {{"slotname", row.unit}}}, {"ad", row.unit}});
    }
    return s;
  }

  // The value of `script` once it is `want`, the hand clock moving 0.05 s a try, at most
  // 20 s of real time; the last value seen.
  std::string until(const std::string& name, const std::string& script, const std::string& want) {
    return jsUntil(name, script, want);
  }
  void showBanner(const std::string& name, const std::string& unit, const std::string& at) {
    expect("kvr-banner " + name + " banner at " + at + " unit " + unit, "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
    ASSERT_EQ(until(name, "typeof mraid === 'object' ? mraid.getState() : 'no script'", "default"), "default")
        << send("log");
  }
  // The creative's errors once it has heard `n` of them (the bridge takes a turn or two,
  // the picture's download real time).
  std::string failures(const std::string& name, std::size_t n = 1) {
    std::string seen;
    waitUntil(
        [&] {
          seen = js(name, "failures.join('|')");
          return std::count(seen.begin(), seen.end(), '|') + (seen.empty() ? 0 : 1) >= static_cast<long>(n);
        },
        30, std::chrono::milliseconds(20), clockSteps(0.05));
    return seen;
  }
  // What must hold once the page has acted: nothing up, no takeover begun or held (an
  // interstitial still presents, and goes), the banner in its default state at its size.
  void nothingTaken(const std::string& name) {
    expect("screen", "ok");
    const std::string shown = send("screen");
    EXPECT_EQ(shown.find("; full screen"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("; resized "), std::string::npos) << shown;
    EXPECT_EQ(count(send("events " + name), "WillPresentScreen"), 0u);
    EXPECT_EQ(js(name, "mraid.getState()"), "default");
    EXPECT_EQ(js(name, "mraid.getCurrentPosition().width + 'x' + mraid.getCurrentPosition().height"), "320x50");
    expect("interstitial i unit plain", "ok i");
    expect("load i", "ok loading");
    expect("wait i interstitialDidReceiveAd", "ok i interstitialDidReceiveAd:");
    expect("present i", "ok i full screen: QMAInterstitialViewController");
    expect("close", "ok closed QMAInterstitialViewController");
    expect("wait i interstitialDidDismissScreen", "ok i interstitialDidDismissScreen:");
    expect("remove i", "ok removed i");
  }
};

// Row "names": the page's messages under the component's and the application's own names
// are never posted. Another banner's refresh comes at its whole interval, the host's own
// observer of a page's process end hears nothing, and the log says what was dropped.
TEST_F(HostileMessages, APageCannotPostTheComponentsOrTheApplicationsOwnNames) {
  showBanner("r", "refreshing", "0,300");
  showBanner("ad", "names", "0,100");
  send("log");
  const std::size_t asked = server_->requestsForPath(adserver::AdServer::kAdPath).size();
  js("ad", "act()");
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count(log, "under a name of this application's own not posted") < 5 &&
         std::chrono::steady_clock::now() < deadline) {
    send("clock advance 0.05");
    log += send("log");
  }
  EXPECT_EQ(count(log, "under a name of this application's own not posted"), 5u) << log;
  EXPECT_EQ(count(log, "pageProcessEnded"), 0u) << log;
  expect("screen", "ok");
  // The refresh is due at most 30 s after now (30 s after "r" showed its ad, or after its
  // last refresh); it comes.
  expect("clock advance 31", "ok clock");
  EXPECT_GE(hits(adserver::AdServer::kAdPath, asked + 1), asked + 1) << "the other banner's refresh was stopped";
  expect("wait r adViewDidReceiveAd", "ok r adViewDidReceiveAd:");
  EXPECT_EQ(count(send("events ad"), "WillPresentScreen"), 0u);
  EXPECT_EQ(js("ad", "mraid.getState()"), "default");
}

// Rows "resize-...": a raw resize to nothing, under its close area, of numbers that are
// none, or of 100000 points a side: the creative hears "error" with the action, and nothing
// is taken. No takeover exists whose close area a finger cannot reach.
TEST_F(HostileMessages, ARawResizeOutsideTheRulesIsTheCreativesErrorAndTakesNothing) {
  const std::string refused = "setResizeProperties: Received invalid resize properties {";
  const struct {
    const char* unit;
    std::string heard;  // the start of the one error the creative hears
  } cases[] = {
      {"resize-nothing", refused + "width: 0, height: 0,"},
      {"resize-49", refused + "width: 320, height: 49,"},
      {"resize-nan", "resize: Received invalid resize properties (null)"},
      {"resize-garbage", "resize: Received invalid resize properties (null)"},
      {"resize-huge", refused + "width: 100000, height: 100000,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    showBanner(c.unit, c.unit, "0,100");
    expect("tap " + std::string(c.unit), "ok ");
    js(c.unit, "act()");
    const std::string heard = failures(c.unit);
    EXPECT_EQ(heard.rfind(c.heard, 0), 0u) << heard;
    EXPECT_EQ(count(heard, "|"), 0u) << heard;
    nothingTaken(c.unit);
    expect("remove " + std::string(c.unit), "ok removed " + std::string(c.unit));
  }
}

// Row "picture": a picture whose header says 8192 x 8192 (a quarter of a gigabyte decoded),
// saved with the user's yes: refused from its header, the creative told its size; the host
// answers meanwhile and after.
TEST_F(HostileMessages, APictureLargerThanAPhonesPhotoIsRefusedAndTheHostAnswers) {
  showBanner("ad", "picture", "0,100");
  js("ad", "act()");
  // The question is up once the creative's message has come through the engine and its
  // presentation has run on the hand clock (10 s of it at most); asked for as long as a
  // busy machine may take.
  std::string answered;
  waitUntil([&] { return (answered = send("answer Save")).rfind("ok", 0) == 0; }, 30, std::chrono::milliseconds(20),
            clockSteps(0.05, 200));
  ASSERT_EQ(answered, "ok answered Save");
  expect("screen", "ok");
  const std::string heard = failures("ad");
  EXPECT_EQ(heard, "storePicture: Failed to load " + server_->baseURL() +
                       "/creatives/huge-picture.png. Error: the picture is 8192 x 8192 pixels, more than a phone's photo");
  nothingTaken("ad");
}

}  // namespace
