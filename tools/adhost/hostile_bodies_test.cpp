// Servers that never end their answers, shown in the real adhost: an ad answer that
// redirects to an endless body fails with the fetch's network error, a creative whose
// picture never ends fails at the page-load bound, and an answer that drips a byte now and
// then ends at the load's own time-out. Throughout, adhost keeps its usual size and answers at once.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

using json = nlohmann::json;

// tools/adserver/scenarios/hostile.json (docs/adserver.md).
class HostileBodiesTest : public adhost_test::HostedAdsTest {
 protected:
  // With three ads of its own besides: a creative whose one picture drips without end, and
  // two answers that are not UTF-8 and declare no charset (a picture served untyped, a
  // Latin-1 page under a bare "text/html").
  json scenario() const override {
    json s = scenarioFile("hostile.json");
    // The dripping answer goes on for as long as the server lets one, so it outlasts the
    // test's turns however slowly the machine runs them.
    s["ads"]["drip"]["stream_seconds"] = 120;
    s["ads"]["drip-picture"] = {{"body", "<body><div>Slowly</div><img src='{base}/hostile/drip.png'></body>"}};
    s["files"]["/hostile/drip.png"] = {{"content_type", "image/png"}, {"drip_ms", 40}, {"stream_seconds", 120}};
    s["ads"]["untyped-picture"] = {{"body_file", "picture.png"}, {"content_type", ""}};
    s["ads"]["bare-latin1"] = {{"body_file", "latin1.html"}, {"content_type", "text/html"}};
    for (const char* name : {"drip-picture", "untyped-picture", "bare-latin1"})
      s["ad_rules"].push_back({{"when", {{"slotname", name}}}, {"ad", name}});
    return s;
  }
  // The most memory adhost has held at once, in MiB (from the kernel's account of it).
  long peakMiB() const {
    std::ifstream status("/proc/" + std::to_string(host_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
  }
  void expectUsualSize() {
    const long peak = peakMiB();
    EXPECT_GT(peak, 0);
    // Its usual size is about 200 MiB (more under a sanitizer); the endless bodies served
    // run to gigabytes.
    EXPECT_LT(peak, 1536) << "adhost held " << peak << " MiB at its peak";
  }
  bool requested(const std::string& path) const { return hits(path) > 0; }
  // Whether the server wrote more than `bytes` of the streamed bodies of `path` (a drip
  // writes a byte each 40 ms; waited for at most 30 s).
  bool wroteMore(const std::string& path, std::uint64_t bytes) const {
    return server_->waitForStreamedBytes(path, bytes, std::chrono::seconds(30)) > bytes;
  }
};

TEST_F(HostileBodiesTest, AnAnswerRedirectingToAnEndlessBodyFailsWithItsNetworkError) {
  expect("banner e1 unit endless-answer", "ok e1");
  expect("load e1", "ok loading");
  expect("wait e1", "ok e1 adView:didFailToReceiveAdWithError: code=2 ");
  EXPECT_TRUE(requested("/hostile/endless-answer"));
  expect("screen", "ok screen");
  expectUsualSize();
}

// A creative whose picture never ends is never loaded, as in a browser, and fails at the
// page-load bound (60 s on the hand clock) with the load's network error: the same
// whether the picture was already cut at its byte bound or is still coming, so however
// fast the machine reads it.
TEST_F(HostileBodiesTest, ACreativeWithAnEndlessPictureFailsAtThePageLoadBound) {
  expect("banner e2 unit endless-picture", "ok e2");
  expect("load e2", "ok loading");
  ASSERT_TRUE(requested("/hostile/endless.png"));
  expect("clock advance 50", "ok clock");
  expect("screen", "ok screen");
  std::string events = send("events e2");
  EXPECT_EQ(events.find("e2 adView"), std::string::npos) << events;
  expect("clock advance 20", "ok clock");
  expect("wait e2", "ok e2 adView:didFailToReceiveAdWithError: code=2 ");
  events = send("events e2");
  EXPECT_EQ(events.find("adViewDidReceiveAd"), std::string::npos) << events;
  expectUsualSize();
}

// A body that drips a byte now and then is never silent for its request's time-out, only
// long: its ad fails with the load's network error at a bound of its own, never received,
// while the host answers every turn. The server drips a byte each 40 ms of real time; the
// hand clock moves 10 s a turn, each once the server has written another byte.
TEST_F(HostileBodiesTest, ADripEndsAtItsBoundWhileTheHostAnswers) {
  struct Case {
    const char* name;
    const char* unit;
    const char* path;        // what drips
    double atLeast, atMost;  // when the ad fails, in seconds of the hand clock
  };
  const Case cases[] = {
      // The ad answer itself ends at the load's time-out.
      {"d1", "drip", adserver::AdServer::kAdPath, 290, 340},
      // A creative's one picture would hold its page's load, and so the ad, until the
      // picture's own ten-minute limit: the ad fails at the page-load bound (60 s).
      {"p1", "drip-picture", "/hostile/drip.png", 50, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const std::string name = c.name;
    expect("banner " + name + " unit " + c.unit, "ok " + name);
    expect("load " + name, "ok loading");
    ASSERT_TRUE(requested(c.path));
    std::string events;
    double moved = 0;
    std::uint64_t sent = 0;
    while (moved <= c.atMost) {
      if (!wroteMore(c.path, sent)) {
        // The host hung up: the failure was on its way when last asked.
        events = send("events " + name);
        ASSERT_NE(events.find("didFailToReceiveAdWithError"), std::string::npos) << "the server stopped writing";
        break;
      }
      expect("clock advance 10", "ok clock");
      sent = server_->streamedBytes(c.path);
      moved += 10;
      expect("screen", "ok screen");
      events = send("events " + name);
      if (events.find("didFailToReceiveAdWithError") != std::string::npos) break;
    }
    EXPECT_GE(moved, c.atLeast);
    EXPECT_LE(moved, c.atMost);
    EXPECT_NE(events.find(name + " adView:didFailToReceiveAdWithError: code=2 "), std::string::npos) << events;
    EXPECT_EQ(events.find("adViewDidReceiveAd"), std::string::npos) << events;
    expect("remove " + name, "ok removed " + name);  // the next case has the host to itself
  }
}

// An ad answer that is not UTF-8 and declares no charset has no text: no ad (request
// error 1), never an ad of replacement characters.
TEST_F(HostileBodiesTest, AnAnswerThatIsNotUTF8AndDeclaresNoCharsetIsNoAd) {
  for (const std::string unit : {"untyped-picture", "bare-latin1"}) {
    SCOPED_TRACE(unit);
    const std::string name = unit == "bare-latin1" ? "n2" : "n1";
    expect("banner " + name + " unit " + unit, "ok " + name);
    expect("load " + name, "ok loading");
    expect("wait " + name, "ok " + name + " adView:didFailToReceiveAdWithError: code=1 ");
  }
}

}  // namespace
