// Hostile pages and servers, end to end in adhost against adserver: a creative keeps the
// browser's same-origin rule (it reads its own server, and another local service only
// where that service's answer allows it), an ad answered in a declared charset other than
// UTF-8 shows with its text as written, a creative that hoards memory is ended at its web
// process's bound while adhost's whole process tree stays small, and one that keeps the
// host's loop busy without end holds no command back.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

class HostilePagesTest : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override {
    return {
        {"ads",
         {{"latin1-header", {{"body_file", "latin1.html"}, {"content_type", "text/html; charset=iso-8859-1"}}},
          // A bare type: the creatives folder's own would say UTF-8, which wins over a meta.
          {"latin1-meta", {{"body_file", "latin1-meta.html"}, {"content_type", "text/html"}}},
          {"origin", {{"body_file", "origin.html"}}},
          {"hoard", {{"body_file", "hoard.html"}}},
          // Writes to its console without pause from the moment it shows: its lines keep
          // the host's loop busy for as long as it lives.
          {"chatter",
           {{"body", "<body>Chatter<script>var line = 'chatter ' + 'x'.repeat(1500);"
                     " setInterval(function () { for (var i = 0; i < 500; i++) console.log(line, i); }, 0);"
                     "</script></body>"}}}}},
        {"ad_rules",
         {{{"when", {{"slotname", "latin1-header"}}}, {"ad", "latin1-header"}},
          {{"when", {{"slotname", "latin1-meta"}}}, {"ad", "latin1-meta"}},
          {{"when", {{"slotname", "origin"}}}, {"ad", "origin"}},
          {{"when", {{"slotname", "hoard"}}}, {"ad", "hoard"}},
          {{"when", {{"slotname", "chatter"}}}, {"ad", "chatter"}}}},
        // The ad server's own data, with no CORS header: its creatives read it as their own.
        {"files", {{"/own/data.json", {{"content_type", "application/json"}, {"body", "{\"own\":1}"}}}}},
    };
  }
  // The value of `script` once it is not empty (at most 20 s of real time: the page's
  // requests run on real time).
  std::string until(const std::string& name, const std::string& script) { return jsOnceSet(name, script); }
  void show(const std::string& name, const std::string& unit) {
    expect("kvr-banner " + name + " mrec unit " + unit, "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
  }
};

// "Café crème" written in Latin-1: declared by the answer's Content-Type, or by the page's
// own <meta charset> under a bare "text/html". Both show, with their text as written.
TEST_F(HostilePagesTest, AnAdInADeclaredCharsetShowsItsTextAsWritten) {
  for (const std::string unit : {"latin1-header", "latin1-meta"}) {
    SCOPED_TRACE(unit);
    show(unit, unit);
    EXPECT_EQ(js(unit, "document.getElementById('t').textContent"), "Caf\xC3\xA9 cr\xC3\xA8me");
    EXPECT_EQ(js(unit, "document.title"), "Caf\xC3\xA9");
    EXPECT_EQ(js(unit, "window.creativeState"), "ready");
  }
}

// A creative on the ad server's origin reads its own server; a local service of another
// origin only where that service's own answer allows it.
TEST_F(HostilePagesTest, ACreativeReadsOnlyWhatItsOriginMayRead) {
  adserver::AdServer service(nlohmann::json{
      {"files",
       {{"/secret.json", {{"content_type", "application/json"}, {"body", "{\"secret\":1}"}}},
        {"/open.json",
         {{"content_type", "application/json"},
          {"headers", {{"Access-Control-Allow-Origin", "*"}}},
          {"body", "{\"open\":1}"}}}}}});
  ASSERT_TRUE(service.start());
  show("ad", "origin");
  const std::string own = server_->baseURL() + "/own/data.json";
  const std::string secret = service.baseURL() + "/secret.json";
  const std::string open = service.baseURL() + "/open.json";
  for (const std::string how : {"fetch", "xhr"}) {
    SCOPED_TRACE(how);
    for (const auto& url : {own, secret, open}) js("ad", "read('" + how + "', '" + url + "')");
    EXPECT_EQ(until("ad", "reads['" + how + " " + own + "']"), "{\"own\":1}");
    EXPECT_EQ(until("ad", "reads['" + how + " " + secret + "']"), "refused");
    EXPECT_EQ(until("ad", "reads['" + how + " " + open + "']"), "{\"open\":1}");
  }
  // The service was asked (a browser sends the request and withholds the answer), with the
  // page's true origin.
  const auto asked = service.requestsForPath("/secret.json");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().headers.count("origin") ? asked.front().headers.at("origin") : "<none>", server_->baseURL());
  service.stop();
}

// Resident bytes of this test's child processes and all their descendants, summed.
unsigned long long treeResidentBytes() {
  unsigned long long total = 0;
  for (pid_t pid : testsupport::descendantsOf(getpid())) total += testsupport::residentBytes(pid);
  return total;
}

// A creative that takes memory as fast as it can once shown: its web process is ended (the
// log says why), adhost's whole process tree stays under 2 GB meanwhile, and adhost goes
// on answering and showing ads.
TEST_F(HostilePagesTest, AHoardingCreativeIsEndedAndTheHostsTreeStaysSmall) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> peak{0};
  std::thread sampler([&] {
    waitUntil(
        [&] {
          const unsigned long long now = treeResidentBytes();
          if (now > peak) peak = now;
          return stop.load();
        },
        90, std::chrono::milliseconds(2));
  });
  show("ad", "hoard");
  std::string log;
  waitUntil(
      [&] {
        log += send("log");  // each answer takes the lines logged since the last
        return log.find("the page's web process ended") != std::string::npos;
      },
      60, std::chrono::milliseconds(50));
  stop = true;
  sampler.join();
  // Ended at its bound; on a machine slow enough that the page takes over 3 s to reach
  // it, the watchdog ends it first, which holds the bound as well.
  const bool overBound = log.find("the page's web process ended: it went over its memory bound") != std::string::npos;
  const bool unanswered = log.find("the page's web process ended: it stopped answering") != std::string::npos;
  EXPECT_TRUE(overBound || unanswered) << log;
  EXPECT_LT(peak.load(), 2ull << 30) << "adhost's tree peaked at " << (peak.load() >> 20) << " MiB";

  show("next", "latin1-header");
  EXPECT_EQ(js("next", "document.getElementById('t').textContent"), "Caf\xC3\xA9 cr\xC3\xA8me");
}

// A page that never lets the host's loop run dry (its console lines arrive faster than the
// host takes them) holds no command back: each is answered while the page goes on, and
// what the page wrote still reaches the log.
TEST_F(HostilePagesTest, ACreativeThatNeverStopsTalkingLeavesEveryCommandAnswered) {
  // Four of them: together they write faster than one host's thread takes their lines in.
  for (const char* name : {"talker-1", "talker-2", "talker-3", "talker-4"}) show(name, "chatter");
  for (int i = 0; i < 5; ++i) expect("clock", "ok clock");
  expect("events talker-1", "ok events talker-1 adViewDidReceiveAd:");
  expect("banner quiet unit latin1-header", "ok quiet");
  expect("load quiet", "ok loading");
  expect("wait quiet adViewDidReceiveAd", "ok quiet adViewDidReceiveAd:");
  EXPECT_NE(send("log").find("chatter"), std::string::npos);
  for (const char* name : {"talker-1", "talker-2", "talker-3", "talker-4"}) expect(std::string("remove ") + name, "ok removed");
}

}  // namespace
