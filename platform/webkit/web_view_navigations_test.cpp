// The bounds of a page are the ad's, not a document's: what a page does to itself (its
// reloads, its navigations of every kind) never starts them afresh; only the host's load of
// another page does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/clock.h"
#include "platform/net/test_server.h"
#include "platform/sync/annotated_mutex.h"
#include "platform/webkit/engine.h"
#include "platform/webkit/page_answer_test_support.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace {

// The readings of the bound on processor time, driven by hand: the clock stands still and
// each process has used what the test gave it. Read on the engine's watch thread.
struct NavigationsHandReadings {
  static inline dispatch::Mutex mu;
  static inline std::map<int, double> used WV_GUARDED_BY(mu);
  static inline std::map<int, long> reads WV_GUARDED_BY(mu);
  static double now() { return 1000; }
  static double cpuSeconds(int pid) {
    dispatch::MutexLock lock(mu);
    ++reads[pid];
    return used[pid];
  }
  static long readsOf(int pid) {
    dispatch::MutexLock lock(mu);
    return reads[pid];
  }
  static void add(int pid, double seconds) {
    dispatch::MutexLock lock(mu);
    used[pid] += seconds;
  }
  explicit NavigationsHandReadings(const wv_engine_api* api) : api_(api) {
    {
      dispatch::MutexLock lock(mu);
      used.clear();
      reads.clear();
    }
    api_->processor_readings(now, cpuSeconds);
  }
  ~NavigationsHandReadings() { api_->processor_readings(nullptr, nullptr); }
  const wv_engine_api* api_;
};

struct NavigationsRecorder : WebViewDelegate {
  int finished = 0;
  int failed = 0;
  std::optional<ProcessEnd> ended;
  bool webViewShouldStartLoadWithRequestNavigationType(WebView&, const net::URLRequest&, NavigationType) override {
    return true;
  }
  void webViewDidFinishLoad(WebView&) override { ++finished; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error& e) override {
    ++failed;
    if (auto end = processEndOf(e)) ended = end;
  }
  void webViewWebContentProcessDidTerminate(WebView&, ProcessEnd why) override { ended = why; }
};

class NavigationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ad =
        "<html><head><title>ad</title></head><body>ad<a id=link href='/other.html'>on</a>"
        "<form id=form action='/other.html'><input name=q value=1></form></body></html>";
    server_.server().Get("/ad.html", [ad](const httplib::Request&, httplib::Response& res) { res.set_content(ad, "text/html"); });
    server_.server().Get("/loop.html", [this](const httplib::Request&, httplib::Response& res) {
      ++loops_;
      res.set_content("<head><meta http-equiv=refresh content=0></head><body>again</body>", "text/html");
    });
    server_.server().Get("/other.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>other</title></head><body>other</body></html>", "text/html");
    });
    server_.start();
  }

  bool waitFor(const std::function<bool()>& done, double seconds = 30) {
    return dispatch::RunLoop::main().runUntil(done, seconds);
  }
  // The view's process once the bound has read it again.
  int readAgain(WebView& view) {
    const int pid = view.webProcessIdentifier();
    const long seen = NavigationsHandReadings::readsOf(pid);
    return waitFor([&] { return NavigationsHandReadings::readsOf(pid) > seen; }) ? pid : 0;
  }

  std::atomic<int> loops_{0};  // before the server, whose threads count them
  net::testing::TestServer server_;
};

// Each row: what the page does to itself (or what the host does) between 10 s of processor
// time and 6 s more, all within the 30 s window: 16 s ends the ad unless the bound started
// afresh in between, which only the host's load of another page does. A page's history
// moves (history.back(), history.go(0)) load nothing here: the engine keeps one entry of
// history, which each document the host loads takes.
TEST_F(NavigationsTest, APagesOwnNavigationsNeverStartItsBoundOnProcessorTimeAfresh) {
  const wv_engine_api* api = engine::api();
  ASSERT_TRUE(api) << engine::startError();
  NavigationsHandReadings readings(api);
  const std::string otherSite = "http://localhost:" + std::to_string(server_.port()) + "/other.html";
  struct Row {
    const char* name;
    std::vector<std::string> scripts;  // each a navigation of the page, awaited in turn
    std::function<void(WebView&)> host;  // or what the host does
    bool ended;
  };
  const std::vector<Row> rows = {
      {"location.reload()", {"location.reload()"}, nullptr, true},
      {"location.href = its own address", {"location.href = location.href"}, nullptr, true},
      {"location.replace() of another page", {"location.replace('/other.html')"}, nullptr, true},
      {"a page of another site", {"location.href = '" + otherSite + "'"}, nullptr, true},
      {"a meta refresh",
       {"var m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0'; document.head.appendChild(m)"},
       nullptr,
       true},
      {"a form", {"document.getElementById('form').submit()"}, nullptr, true},
      {"a link", {"document.getElementById('link').click()"}, nullptr, true},
      {"two navigations in turn", {"location.href = '/other.html'", "location.href = '/ad.html'"}, nullptr, true},
      {"the host's reload of the same page", {}, [](WebView& v) { v.reload(); }, true},
      {"the host's load of another page",
       {},
       [this](WebView& v) { v.loadRequest(net::URLRequest(*net::URL::fromString(server_.url("/other.html")))); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto view = WebView::create({{0, 0}, {200, 120}});
    auto recorder = std::make_shared<NavigationsRecorder>();
    view->setDelegate(recorder);
    view->loadRequest(net::URLRequest(*net::URL::fromString(server_.url("/ad.html"))));
    ASSERT_TRUE(waitFor([&] { return recorder->finished == 1; }, 60));
    ASSERT_TRUE(waitFor([&] { return view->webProcessIdentifier() != 0; }));
    // Read once as it is (where its time starts), then after 10 s of processor time.
    const int pid = readAgain(*view);
    ASSERT_NE(pid, 0);
    NavigationsHandReadings::add(pid, 10);
    ASSERT_EQ(readAgain(*view), pid);
    int loads = recorder->finished;
    for (const std::string& script : row.scripts) {
      testing::answerOf(*view, "setTimeout(function () { " + script + "; }, 0); 1");
      ASSERT_TRUE(waitFor([&] { return recorder->finished > loads; })) << script;
      loads = recorder->finished;
    }
    if (row.host) {
      row.host(*view);
      ASSERT_TRUE(waitFor([&] { return recorder->finished > loads; }));
    }
    ASSERT_FALSE(recorder->ended);
    // 6 s more, in whatever process the page runs now.
    const int now = readAgain(*view);
    ASSERT_NE(now, 0);
    NavigationsHandReadings::add(now, 6);
    if (row.ended) {
      ASSERT_TRUE(waitFor([&] { return recorder->ended.has_value(); }));
      EXPECT_EQ(recorder->ended, ProcessEnd::ProcessorTimeBound);
    } else {
      // Read twice past the 6 s, and still there.
      ASSERT_NE(readAgain(*view), 0);
      ASSERT_NE(readAgain(*view), 0);
      EXPECT_FALSE(recorder->ended);
    }
  }
}

// A page sending itself on in a loop (a meta refresh of 0 s) has the host load eight of its
// navigations at once and then one more each time the oldest of the eight is 10 s old on
// the process's clock, here driven by hand: the rest wait, and cost the main thread all
// pages share nothing meanwhile.
TEST_F(NavigationsTest, APageNavigatingItselfInALoopIsLoadedEightTimesInTenSeconds) {
  foundation::Clock::useManual(2e9);
  struct Back {
    ~Back() { foundation::Clock::useSystem(); }
  } back;
  auto view = WebView::create({{0, 0}, {200, 120}});
  auto recorder = std::make_shared<NavigationsRecorder>();
  view->setDelegate(recorder);
  const auto waits = [&] {
    const auto& lines = view->consoleMessages();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("the page navigates itself more than 8 times in 10 s: its next waits") != std::string::npos;
    });
  };
  view->loadRequest(net::URLRequest(*net::URL::fromString(server_.url("/loop.html"))));
  // The host's load, then eight of the page's own, then one waits.
  ASSERT_TRUE(waitFor([&] { return waits() == 1; }, 60)) << loops_.load();
  EXPECT_EQ(recorder->finished, 9);
  foundation::Clock::advance(10);
  ASSERT_TRUE(waitFor([&] { return waits() == 2; }, 60)) << loops_.load();
  EXPECT_EQ(recorder->finished, 17);
  EXPECT_FALSE(recorder->ended);
}

}  // namespace
}  // namespace webkit
