// Ads that come and go leave the host as it was: rounds of views created, loaded and
// released, plain and hostile, leave no thread and no descriptor behind once their web
// processes are gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/test_server.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace rounds_test {

// The entries of a /proc folder; of descriptors, those naming a file under /proc or /sys
// are left out: the engine's memory pressure monitor opens its readings there once, a few
// seconds after it first looks, and keeps them for the process's life.
std::size_t entriesOf(const char* folder, bool descriptors = false) {
  std::size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    if (descriptors) {
      std::error_code unreadable;
      const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
      if (target.rfind("/proc/", 0) == 0 || target.rfind("/sys/", 0) == 0) continue;
    }
    ++n;
  }
  return n;
}

struct Counts {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

Counts countsNow() { return {entriesOf("/proc/self/task"), entriesOf("/proc/self/fd", true)}; }

struct Loaded : WebViewDelegate {
  bool ended = false;
  void webViewDidFinishLoad(WebView&) override { ended = true; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ended = true; }
};

struct WebViewRoundsTest : ::testing::Test {
  net::testing::TestServer server;
  net::testing::SilentServer silent;
  void SetUp() override {
    server.server().Get("/plain.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<body>plain<script>fetch('/data.json').then(function (r) { return r.text(); })</script></body>",
                      "text/html");
    });
    server.server().Get("/data.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"n\": 5}", "application/json");
    });
    // A creative that starts hundreds of requests to a server that never answers.
    const std::string silentURL = silent.url("/x");
    server.server().Get("/hostile.html", [silentURL](const httplib::Request&, httplib::Response& res) {
      res.set_content("<body>hostile<script>for (var i = 0; i < 300; i++) fetch('" + silentURL +
                          "?' + i).catch(function () {});</script></body>",
                      "text/html");
    });
    server.start();
  }

  // Shows `count` banners of `path` at once, waits for them to load, releases them and
  // waits for their web processes to end.
  void round(const std::string& path, int count) {
    std::vector<std::shared_ptr<WebView>> views;
    std::vector<std::shared_ptr<Loaded>> delegates;
    for (int i = 0; i < count; ++i) {
      views.push_back(WebView::create({{0, 0}, {320, 50}}));
      delegates.push_back(std::make_shared<Loaded>());
      views.back()->setDelegate(delegates.back());
      views.back()->loadRequest(net::URLRequest(*net::URL::fromString(server.url(path))));
    }
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil(
        [&] {
          for (const auto& d : delegates)
            if (!d->ended) return false;
          return true;
        },
        120));
    dispatch::RunLoop::main().runUntil([] { return false; }, 1);
    std::vector<int> processes;
    for (const auto& v : views) processes.push_back(v->webProcessIdentifier());
    // As an ad's page is called, with calls still on their way when it goes.
    for (const auto& v : views) v->evaluateJavaScript("document.title = 'going'");
    views.clear();
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil(
        [&] {
          for (int pid : processes)
            if (pid > 0 && ::kill(pid, 0) == 0) return false;
          return true;
        },
        60))
        << "a released view's web process is still running";
  }

  // The host's threads and descriptors once what a round left settles, bounded: those ended
  // a while after a page's process went (the engine's, our pool's idle threads) have their
  // time.
  Counts settledAtMost(const Counts& bound) {
    Counts now = countsNow();
    dispatch::RunLoop::main().runUntil(
        [&] {
          now = countsNow();
          return now.threads <= bound.threads && now.descriptors <= bound.descriptors;
        },
        30);
    return now;
  }
};

TEST_F(WebViewRoundsTest, RoundsOfBannersShownAndReleasedLeaveNoThreadOrDescriptorBehind) {
  round("/plain.html", 6);
  round("/hostile.html", 2);
  // What the first round left: the engine, its display, its network process, our pools.
  dispatch::RunLoop::main().runUntil([] { return false; }, 2);
  const Counts first = countsNow();
  for (int i = 0; i < 3; ++i) {
    round("/plain.html", 6);
    round("/hostile.html", 2);
    const Counts now = settledAtMost(first);
    EXPECT_LE(now.threads, first.threads) << "round " << i + 2;
    EXPECT_LE(now.descriptors, first.descriptors) << "round " << i + 2;
  }
}

}  // namespace rounds_test
}  // namespace webkit
