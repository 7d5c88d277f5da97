// Pages that stop answering, end to end in adhost against adserver: `screen` still answers
// with what every other page shows, pages that loop forever after loading are marked as
// not read, all of them after one wait instead of one wait per page, and their ending by
// the watchdog is heard in the ads' events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

using nlohmann::json;

// A creative that loads, waits for its server's word (an answer to "/hold", which the
// server keeps until the test lets every held answer go at once), says so to its server and
// then never yields its thread again: the looping pages all start together.
json loopingAd(const std::string& name) {
  return {{"body", "<body style='margin:0'><p>Looping</p><script>"
                   "addEventListener('load', () => fetch('{base}/hold').catch(() => {}).finally(() => {"
                   "  fetch('{base}/beacon/" +
                       name +
                       "');"
                   "  for (;;) {}"
                   "}));"
                   "</script></body>"}};
}

const std::vector<std::string> kLooping = {"loop1", "loop2", "loop3"};

class StuckPagesTest : public adhost_test::HostedAdsTest {
 protected:
  json scenario() const override {
    json ads = {{"plain", {{"body", "<body><p>Plain words</p></body>"}}}};
    json rules = json::array();
    for (const std::string& name : kLooping) {
      ads[name] = loopingAd(name);
      rules.push_back({{"when", {{"slotname", name}}}, {"ad", name}});
    }
    rules.push_back({{"when", {{"slotname", "plain"}}}, {"ad", "plain"}});
    json files = {{"/hold", {{"hang", true}}}};
    return adserver::AdServer::parseScenario(json({{"ads", ads}, {"ad_rules", rules}, {"files", files}}).dump());
  }
  void showBanner(const std::string& name) {
    expect("banner " + name + " unit " + name, "ok " + name + " QMABannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
  }
  // The part of a `screen` answer that describes `name`.
  static std::string partOf(const std::string& screen, const std::string& name) {
    const auto at = screen.find("; " + name + " ");
    if (at == std::string::npos) return "";
    const auto end = screen.find("; ", at + 2);
    return screen.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
  }
  static bool anEnded(const std::string& log) {
    return log.find("the page's web process ended: it stopped answering") != std::string::npos;
  }
};

// Three banners whose pages loop forever and one plain banner: `screen` answers, reads the
// plain page, and marks every looping page as not read. It reads every page at once and
// waits once: the watchdog ends the looping pages' processes (after 3 s of their running)
// while that one wait is under way, and each read still out is then given up, never
// answered "". Reads made one after another would each wait for a page that loops
// (answering "" at the end of the wait) and find the pages after it ended and loading
// again. Only a machine so slow that the watchdog ended a page before `screen` was asked
// leaves a page to be read on its way back ("") or back ("Looping").
TEST_F(StuckPagesTest, ScreenAnswersWithEveryPageThatAnswersAndMarksTheOthers) {
  showBanner("plain");
  for (const std::string& name : kLooping) showBanner(name);
  ASSERT_EQ(hits("/hold", kLooping.size()), kLooping.size());
  server_->releaseWaitingAnswers();
  for (const std::string& name : kLooping) ASSERT_EQ(hits("/beacon/" + name), 1u) << name;

  const bool endedBefore = anEnded(send("log"));
  const std::string screen = send("screen");
  ASSERT_EQ(screen.rfind("ok screen ", 0), 0u) << screen;
  EXPECT_NE(partOf(screen, "plain").find(" shows \"Plain words\" links=0"), std::string::npos) << screen;
  const std::string log = send("log");
  for (const std::string& name : kLooping) {
    const std::string part = partOf(screen, name);
    const bool notRead = part.find(" shows (the page did not answer)") != std::string::npos;
    const bool empty = part.find(" shows \"\" links=0") != std::string::npos;
    const bool back = part.find(" shows \"Looping\" links=0") != std::string::npos;
    EXPECT_TRUE(notRead || (endedBefore && (empty || back))) << name << ": " << screen << "\n" << log;
  }
  // A finger on a looping page is answered too: the page is not asked again to follow a
  // link it never said it has.
  expect("tap loop1", "ok touched loop1 (");
  // The host goes on answering.
  expect("requests", "ok requests ");
  // Each looping page's process ended by the watchdog is heard in the ad's events, though
  // no delegate message tells of it (the component loads the ad again).
  for (const std::string& name : kLooping) {
    EXPECT_EQ(send("wait " + name + " pageProcessEnded"), "ok " + name + " pageProcessEnded it stopped answering");
    EXPECT_NE(send("events " + name).find(name + " adViewDidReceiveAd: | " + name + " pageProcessEnded it stopped answering"),
              std::string::npos);
  }
  EXPECT_EQ(send("events plain"), "ok events plain adViewDidReceiveAd:");
}

}  // namespace
