#pragma once
// The fixture of adhost's end-to-end tests: an ad server on 127.0.0.1 playing the test's
// scenario, and an adhost process on the hand clock, driven line by line, with a device
// root of its own that goes with the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uikit/image.h"
#include "tools/adserver/ad_server.h"
#include "tools/testsupport/driven_process.h"
#include "tools/testsupport/process_tree.h"

namespace adhost_test {

using Colour = std::array<int, 3>;

// The colour at a point (in points) of a picture `pointsWide` points wide: the middle of
// its device pixel.
inline Colour colourAt(const uikit::Image& image, double x, double y, double pointsWide = 375) {
  const double scale = image.pixelWidth() / pointsWide;
  const auto px = static_cast<std::size_t>(x * scale + scale / 2), py = static_cast<std::size_t>(y * scale + scale / 2);
  const std::size_t at = (py * image.pixelWidth() + px) * 4;
  return {image.rgba()[at], image.rgba()[at + 1], image.rgba()[at + 2]};
}

// Whether `tap NAME` found nothing covering the banner: it touched its page, or the banner
// shows no ad (its ad is over after its page ended for good), which nothing covers either.
inline bool aFingerReaches(const std::string& tapAnswer, const std::string& name) {
  return tapAnswer.rfind("ok ", 0) == 0 || tapAnswer == "error: " + name + " shows no ad";
}

// Within the rounding of the engine's colour conversions.
inline bool near(const Colour& a, const Colour& b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > 6) return false;
  return true;
}

// The ad server's answer with the bakery's content ad (headline, body, a picture, a logo and
// an attribution badge from the server's static pictures) and the trackers given.
inline nlohmann::json breadNativeAnswer(const nlohmann::json& trackingUrlsAndActions) {
  return {{"ads",
           {{{"type", "native"},
             {"template_id", 1},
             {"headline", "Fresh bread"},
             {"body", "Baked daily"},
             {"call_to_action", "Order"},
             {"advertiser", "Bakery"},
             {"images", {{{"url", "{base}/qads/static/img/bread.png"}}}},
             {"secondary_image", {{"url", "{base}/qads/static/img/logo.png"}}},
             {"attribution", {{"text", "Ad"}, {"image", {{"url", "{base}/qads/static/img/badge.png"}}}}},
             {"tracking_urls_and_actions", trackingUrlsAndActions}}}}};
}

class HostedAdsTest : public ::testing::Test {
 protected:
  // The ad server's scenario for this test.
  virtual nlohmann::json scenario() const = 0;
  // How long adhost's `wait` waits for an ad's ending, in seconds of real time.
  virtual int waitLimitSeconds() const { return 45; }
  // Entries adhost's environment has besides the fixture's own ("NAME=value").
  virtual std::vector<std::string> environment() const { return {}; }

  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("wv-adhost-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    server_ = std::make_unique<adserver::AdServer>(scenario());
    ASSERT_TRUE(server_->start());
    host_ = std::make_unique<testsupport::AdhostProcess>(
        ADHOST_PATH, root_.string(), server_->baseURL(),
        std::vector<std::string>{"--manual-clock", "--wait-limit", std::to_string(waitLimitSeconds())},
        std::chrono::seconds(waitLimitSeconds() + 15), std::string(), environment());
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(send("quit"), "ok bye");
    }
    host_.reset();
    server_->stop();
    std::filesystem::remove_all(root_);
  }
  std::string send(const std::string& line) { return host_->send(line); }
  // Sends and expects the answer to begin with `start`.
  void expect(const std::string& line, const std::string& start) {
    const std::string answer = send(line);
    EXPECT_EQ(answer.rfind(start, 0), 0u) << line << "\n  answered: " << answer;
  }
  // Asks `line` until its answer holds `what` (a page's message takes a turn of the host's
  // loop or two to arrive, a presentation its animation), at most 30 s of real time; the
  // hand clock moves 0.1 s a try, 3 s at most. The last answer.
  std::string askUntil(const std::string& line, const std::string& what) {
    std::string answer;
    waitUntil([&] { return (answer = send(line)).find(what) != std::string::npos; }, 30, std::chrono::milliseconds(20),
              clockSteps(0.1, 30));
    return answer;
  }
  // Whether `done` came to hold, asked every `every` of real time for `seconds` at most;
  // after each try that found it not yet, `between` runs (clockSteps: a move of the hand
  // clock, for what runs on it). For what arrives by real I/O or is drawn when the engine
  // gets to it: a page's beacon, a ping that goes out in the background, a picture. The
  // tests' waits all come through here, each no shorter than what it waits for may take
  // by the product's own bounds.
  static bool waitUntil(const std::function<bool()>& done, int seconds = 30,
                        std::chrono::milliseconds every = std::chrono::milliseconds(10),
                        const std::function<void()>& between = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (between) between();
      std::this_thread::sleep_for(every);
    }
    return true;
  }
  // A `between` for waitUntil: moves the hand clock `step` seconds a try, `moves` times at
  // most (then only real time passes).
  std::function<void()> clockSteps(double step, int moves = std::numeric_limits<int>::max()) {
    return [this, step, moves, made = 0]() mutable {
      if (made == moves) return;
      ++made;
      send("clock advance " + std::to_string(step));
    };
  }
  // The requests of `path` the server has seen, once at least `atLeast` came (at most
  // `seconds` of waiting, as `waitUntil`).
  std::size_t hits(const std::string& path, std::size_t atLeast = 1, int seconds = 30) const {
    waitUntil([&] { return server_->requestsForPath(path).size() >= atLeast; }, seconds);
    return server_->requestsForPath(path).size();
  }
  // The value of `script` in the page of `name`.
  std::string js(const std::string& name, const std::string& script) {
    const std::string answer = send("js " + name + " " + script);
    const std::string head = "ok " + name + " js ";
    EXPECT_EQ(answer.rfind(head, 0), 0u) << answer;
    return answer.rfind(head, 0) == 0 ? answer.substr(head.size()) : answer;
  }
  // Until the script's value in the page of `name` is `want`, the hand clock moving `step`
  // seconds a try (slide-ins, fades and samples run on it), at most 20 s of real time; the
  // last value seen.
  std::string jsUntil(const std::string& name, const std::string& script, const std::string& want,
                      double step = 0.05) {
    std::string seen;
    waitUntil([&] { return (seen = js(name, script)) == want; }, 20, std::chrono::milliseconds(20), clockSteps(step));
    return seen;
  }
  // The value of `script` in the page of `name` once it is not empty (a page's requests and
  // what it stores run on real time), asked every 50 ms for `seconds` at most; the last
  // value seen.
  std::string jsOnceSet(const std::string& name, const std::string& script, int seconds = 20) {
    std::string seen;
    waitUntil([&] { return !(seen = js(name, script)).empty(); }, seconds, std::chrono::milliseconds(50));
    return seen;
  }
  // The scenario file `name` of adserver's scenarios folder.
  static nlohmann::json scenarioFile(const std::string& name) {
    return adserver::AdServer::loadScenarioFile(std::string(WV_ADSERVER_SCENARIOS_DIR) + "/" + name);
  }

  std::filesystem::path root_;
  std::unique_ptr<adserver::AdServer> server_;
  std::unique_ptr<testsupport::AdhostProcess> host_;
};

}  // namespace adhost_test
