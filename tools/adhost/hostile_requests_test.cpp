// A creative that starts thousands of requests to a server that takes connections and
// never answers, end to end in adhost against adserver: adhost holds six connections to
// that server and a bounded number of descriptors, answers and loads another banner
// meanwhile, and once the banner goes its requests end with it and the descriptors come
// back to their usual count.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "platform/net/request_line.h"
#include "platform/net/test_server.h"
#include "platform/webkit/sanitizers.h"
#include "tools/adhost/adhost_test_support.h"
#include "tools/adhost/hostile_requests_scenario.h"

namespace {

constexpr int kBurst = 15000;

// The heavy rounds (a burst of 15,000 requests; twenty banners at once, five of them bursts)
// run in the optimized build only. Under a sanitizer every one of those requests costs our
// process several times its work, and on two busy cores a burst's banner heard nothing,
// not even its 60 s page-load bound, within 90 s: the figure asked of them (each ad ends as
// it ends alone) cannot be met there within any bound. The sanitizers still see the same
// paths through the lighter tests here and in platform/net and platform/webkit.
#if WV_UNDER_ADDRESS_SANITIZER || WV_UNDER_THREAD_SANITIZER
#define WV_SKIP_HEAVY_ROUND() GTEST_SKIP() << "a heavy round: the optimized build only"
#else
#define WV_SKIP_HEAVY_ROUND() (void)0
#endif

class HostileRequestsTest : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override { return adhost_test::hostileRequestsScenario(silent_.url("/"), kBurst); }
  // An ad may take 60 s to end; a wait gives it that and a margin for a busy machine.
  int waitLimitSeconds() const override { return 90; }
  // The descriptors adhost holds now.
  int descriptors() const {
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(host_->pid()) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++n;
    return n;
  }
  // What they are, kind by kind ("socket x12, pipe x4, ..."): what a failure left open.
  std::string describeDescriptors() const {
    std::map<std::string, int> kinds;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(host_->pid()) + "/fd";
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::error_code readError;
      std::string target = std::filesystem::read_symlink(it->path(), readError).string();
      if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
      ++kinds[readError ? std::string("(gone)") : target];
    }
    std::string out;
    for (const auto& [kind, count] : kinds) out += (out.empty() ? "" : ", ") + kind + " x" + std::to_string(count);
    return out;
  }
  void show(const std::string& name, const std::string& unit) {
    expect("banner " + name + " unit " + unit, "ok " + name);
    expect("load " + name, "ok loading");
    expect("wait " + name, "ok " + name + " adViewDidReceiveAd:");
  }

  net::testing::SilentServer silent_;  // made before the scenario is read
};

TEST_F(HostileRequestsTest, ABurstToASilentServerHoldsSixConnectionsAndEndsWithItsBanner) {
  WV_SKIP_HEAVY_ROUND();
  show("p1", "plain");
  const int usual = descriptors();
  const std::string usualKinds = describeDescriptors();
  expect("requests", "ok requests running=0 waiting=0");

  show("b1", "burst");
  EXPECT_EQ(js("b1", "window.sent"), std::to_string(kBurst));
  // While the burst reaches adhost (at most 60 s of real time), it answers each command,
  // holds six connections to the server and few descriptors, and shows another banner.
  int most = 0;
  std::string line;
  // Of its 15,000 requests the page holds its bound in the line; the rest failed at once.
  const auto arrived = "ok requests running=6 waiting=" + std::to_string(net::kPagesLineLimits.outstanding - 6) + " ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool shownMeanwhile = false;
  while ((line = send("requests")).rfind(arrived, 0) != 0 && std::chrono::steady_clock::now() < until) {
    most = std::max(most, descriptors());
    if (!shownMeanwhile) show("p2", "plain");
    shownMeanwhile = true;
  }
  ASSERT_EQ(line.rfind(arrived, 0), 0u) << line;
  most = std::max(most, descriptors());
  if (!shownMeanwhile) show("p2", "plain");
  EXPECT_LT(most, 1024);
  EXPECT_EQ(silent_.openConnections(), 6);
  EXPECT_EQ(silent_.paths().size(), 6u);

  expect("remove b1", "ok removed b1");
  expect("remove p2", "ok removed p2");
  // The gone page's requests are let go of 256 a pass of the loop, those still waiting
  // first, and its six connections close as theirs are.
  ASSERT_TRUE(silent_.waitFor([](int open, const auto&) { return open == 0; }, 60));
  expect("requests", "ok requests running=0 waiting=0");
  // The web processes of the banners gone end on their own time, once the engine has
  // worked through what the burst left queued: seconds here, but over 20 s under a
  // sanitizer on one busy core; the wait ends as soon as they have.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (descriptors() > usual + 8 && std::chrono::steady_clock::now() < deadline) expect("screen", "ok screen");
  EXPECT_LE(descriptors(), usual + 8) << "usual " << usual << " (" << usualKinds << "), at the burst's height "
                                       << most << ", now " << describeDescriptors();
  EXPECT_EQ(silent_.paths().size(), 6u);
}

// A page that holds the ad network's own host with requests it never answers keeps
// neither the component's own page nor another ad waiting: the SDK-core page, loaded
// again after its process ends, loads its scripts at once, and the next banners (one with
// a picture from that host) show.
TEST_F(HostileRequestsTest, APageHoldingTheAdNetworksHostKeepsNoOtherPageWaiting) {
  show("n1", "holds-network");
  EXPECT_EQ(js("n1", "window.sent"), "50");
  // Its requests reach adhost through its web process: a turn of the loop or two.
  const std::string held = askUntil("requests", "running=6 waiting=44 ");
  ASSERT_EQ(held.rfind("ok requests running=6 waiting=44 ", 0), 0u) << held;
  expect("crash-sdk-core", "ok crashed the SDK-core page");
  EXPECT_NE(askUntil("log", "SDK-core page's web process ended").find("SDK-core page's web process ended"),
            std::string::npos);
  // The next ad loads the SDK-core page again; its scripts take no place in the line.
  show("p1", "plain");
  EXPECT_EQ(send("requests"), held);
  show("q1", "network-picture");
  EXPECT_EQ(js("q1", "document.images[0].complete && document.images[0].naturalWidth"), "20");
  expect("requests", "ok requests running=6 waiting=44 ");
  expect("remove n1", "ok removed n1");
  expect("remove p1", "ok removed p1");
  expect("remove q1", "ok removed q1");
}

// Twenty banners at once, most of them hostile (bursts of requests to a server that never
// answers, an endless picture, an answer that never ends): each ends as it would alone,
// shown or failed, while each burst holds six connections to their server. The endless
// pictures' pages never load: they fail at the page-load bound, once the others are gone.
TEST_F(HostileRequestsTest, TwentyHostileBannersAtOnceEachEndAsAlone) {
  WV_SKIP_HEAVY_ROUND();
  struct Kind {
    const char* unit;
    const char* ending;
  };
  const Kind kinds[] = {{"small-burst", "adViewDidReceiveAd:"},
                        {"plain", "adViewDidReceiveAd:"},
                        {"endless-picture", "adView:didFailToReceiveAdWithError: code=2 "},
                        {"endless-answer", "adView:didFailToReceiveAdWithError: code=2 "}};
  constexpr int kBanners = 20;
  const auto endlessPicture = [&](int i) { return std::string(kinds[i % 4].unit) == "endless-picture"; };
  for (int i = 0; i < kBanners; ++i) {
    const std::string name = "h" + std::to_string(i);
    expect("banner " + name + " unit " + kinds[i % 4].unit, "ok " + name);
  }
  for (int i = 0; i < kBanners; ++i) expect("load h" + std::to_string(i), "ok loading");
  const auto expectEnding = [&](int i) {
    const std::string name = "h" + std::to_string(i);
    SCOPED_TRACE(name + " " + kinds[i % 4].unit);
    expect("wait " + name, "ok " + name + " " + kinds[i % 4].ending);
  };
  for (int i = 0; i < kBanners; ++i)
    if (!endlessPicture(i)) expectEnding(i);
  // Each of the five bursts holds its own six connections to their server, no more.
  EXPECT_LE(silent_.openConnections(), 6 * 5);
  for (int i = 0; i < kBanners; ++i)
    if (!endlessPicture(i)) expect("remove h" + std::to_string(i), "ok removed h" + std::to_string(i));
  // Each endless picture's page is loading: its picture was asked for, and it has not ended.
  EXPECT_EQ(hits("/hostile/endless.png", kBanners / 4, 60), static_cast<std::size_t>(kBanners / 4));
  for (int i = 0; i < kBanners; ++i) {
    if (endlessPicture(i)) {
      EXPECT_EQ(send("events h" + std::to_string(i)), "ok events");
    }
  }
  expect("clock advance 70", "ok clock");
  for (int i = 0; i < kBanners; ++i)
    if (endlessPicture(i)) {
      expectEnding(i);
      expect("remove h" + std::to_string(i), "ok removed h" + std::to_string(i));
    }
  // Their requests in the line let go of, 256 a pass (see above).
  ASSERT_TRUE(silent_.waitFor([](int open, const auto&) { return open == 0; }, 60));
  EXPECT_LE(silent_.paths().size(), 6u * 5);
  expect("requests", "ok requests running=0 waiting=0");
}

}  // namespace
