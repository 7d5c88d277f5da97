// Pages that stop answering, end to end in adhost against adserver: `screen` still answers
// with what every other page shows, a page that loops forever after loading is marked as
// not read instead of holding the command one wait per read, and its ending by the
// watchdog is heard in the ad's events.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

using nlohmann::json;

// A creative that loads, says so to its server, and then never yields its thread again.
json loopingAd(const std::string& name) {
  return {{"body", "<body style='margin:0'><p>Looping</p><script>"
                   "addEventListener('load', () => setTimeout(() => {"
                   "  fetch('{base}/beacon/" +
                       name +
                       "');"
                   "  for (;;) {}"
                   "}, 0));"
                   "</script></body>"}};
}

class StuckPagesTest : public adhost_test::HostedAdsTest {
 protected:
  json scenario() const override {
    json ads = {{"plain", {{"body", "<body><p>Plain words</p></body>"}}}};
    json rules = json::array();
    for (const std::string name : {"loop1", "loop2", "loop3"}) {
      ads[name] = loopingAd(name);
      rules.push_back({{"when", {{"slotname", name}}}, {"ad", name}});
    }
    rules.push_back({{"when", {{"slotname", "plain"}}}, {"ad", "plain"}});
    return adserver::AdServer::parseScenario(json({{"ads", ads}, {"ad_rules", rules}}).dump());
  }
  void showBanner(const std::string& name) {
    expect("banner " + name + " unit " + name, "ok " + name + " QMABannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
  }
  // Whether the page's beacon reached the server: it is sent just before the page starts
  // its endless loop. Real I/O, so polled, at most 30 s.
  bool heard(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->requestsForPath("/beacon/" + name).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The part of a `screen` answer that describes `name`.
  static std::string partOf(const std::string& screen, const std::string& name) {
    const auto at = screen.find("; " + name + " ");
    if (at == std::string::npos) return "";
    const auto end = screen.find("; ", at + 2);
    return screen.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
  }
};

// Three banners whose pages loop forever and one plain banner: `screen` answers, reads the
// plain page, and marks each looping page as not read. The watchdog ends a looping page's
// web process after 3 s of its running and the ad is loaded again in its banner, so a
// page may also be read empty (on its way back) or whole (back, before its load's turn
// comes to loop again), but only once a process was ended so.
TEST_F(StuckPagesTest, ScreenAnswersWithEveryPageThatAnswersAndMarksTheOthers) {
  showBanner("plain");
  for (const std::string name : {"loop1", "loop2", "loop3"}) showBanner(name);
  for (const std::string name : {"loop1", "loop2", "loop3"}) ASSERT_TRUE(heard(name)) << name;

  const std::string screen = send("screen");
  ASSERT_EQ(screen.rfind("ok screen ", 0), 0u) << screen;
  EXPECT_NE(partOf(screen, "plain").find(" shows \"Plain words\" links=0"), std::string::npos) << screen;
  const std::string log = send("log");
  const bool anEnded = log.find("the page's web process ended: it stopped answering") != std::string::npos;
  for (const std::string name : {"loop1", "loop2", "loop3"}) {
    const std::string part = partOf(screen, name);
    const bool notRead = part.find(" shows (the page did not answer)") != std::string::npos;
    const bool empty = part.find(" shows \"\" links=0") != std::string::npos;
    const bool back = part.find(" shows \"Looping\" links=0") != std::string::npos;
    EXPECT_TRUE(notRead || (anEnded && (empty || back))) << name << ": " << screen << "\n" << log;
  }
  // A finger on a looping page is answered too: the page is not asked again to follow a
  // link it never said it has.
  expect("tap loop1", "ok touched loop1 (");
  // The host goes on answering.
  expect("requests", "ok requests ");
  // Each looping page's process ended by the watchdog is heard in the ad's events, though
  // no delegate message tells of it (the component loads the ad again).
  for (const std::string name : {"loop1", "loop2", "loop3"}) {
    EXPECT_EQ(send("wait " + name + " pageProcessEnded"), "ok " + name + " pageProcessEnded it stopped answering");
    EXPECT_NE(send("events " + name).find(name + " adViewDidReceiveAd: | " + name + " pageProcessEnded it stopped answering"),
              std::string::npos);
  }
  EXPECT_EQ(send("events plain"), "ok events plain adViewDidReceiveAd:");
}

}  // namespace
