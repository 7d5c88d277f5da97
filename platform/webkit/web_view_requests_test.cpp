// A page's requests take their turn as in a browser, and end with the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/connection.h"
#include "platform/net/request_line.h"
#include "platform/net/test_server.h"
#include "platform/webkit/page_answer_test_support.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace {

struct LoadRecorder : WebViewDelegate {
  std::vector<std::string> events;
  void webViewDidFinishLoad(WebView&) override { events.push_back("finish"); }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { events.push_back("fail"); }
  bool ended() const { return !events.empty(); }
};

struct PageRequestsTest : ::testing::Test {
  net::testing::SilentServer silent;
  net::testing::TestServer server;

  void SetUp() override {
    auto& s = server.server();
    // A creative's burst: one request whose answer's body never ends, then thousands to a
    // host that takes connections and never answers.
    s.Get("/burst.html", [silent = silent.url("")](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<body>burst<script>"
                      "fetch('" + silent + "/head/streams').then(r => r.text()).catch(() => {});"
                      "window.refused = 0;"
                      "for (let i = 0; i < " + req.get_param_value("n") + "; i++)"
                      "  fetch('" + silent + "/' + i).catch(() => { window.refused++; });"
                      "</script></body>",
                      "text/html");
    });
    // A page that fetches one path of the silent host.
    s.Get("/one.html", [silent = silent.url("")](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<body>one<script>fetch('" + silent + "/" + req.get_param_value("path") +
                          "').catch(() => {});</script></body>",
                      "text/html");
    });
    s.Get("/blank.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<body>blank</body>", "text/html");
    });
    server.start();
  }

  static bool waitFor(const std::function<bool()>& done, double seconds = 60) {
    return dispatch::RunLoop::main().runUntil(done, seconds);
  }
  bool reached(const std::string& path) {
    const auto paths = silent.paths();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  static std::size_t inLine() {
    const auto state = net::pagesLineState();
    return state.running + state.waiting;
  }
  std::pair<std::shared_ptr<WebView>, std::shared_ptr<LoadRecorder>> open(const std::string& path) {
    auto view = WebView::create({{0, 0}, {200, 120}});
    auto recorder = std::make_shared<LoadRecorder>();
    view->setDelegate(recorder);
    view->loadRequest(net::URLRequest(*net::URL::fromString(server.url(path))));
    return {view, recorder};
  }
};

// Thousands of requests to a host that never answers hold six connections; another
// page loads meanwhile; and whichever way the page goes away, every one of its requests
// ends at once, those in line, those waiting for their answer's head and the one whose
// body streams, and none of those in line reaches the server (a page may hold six there).
TEST_F(PageRequestsTest, ABurstHoldsSixConnectionsAndEndsWithItsPage) {
  struct Case {
    const char* way;
    std::function<void(std::shared_ptr<WebView>&, PageRequestsTest&)> goAway;
  };
  const Case cases[] = {
      {"navigated",
       [](std::shared_ptr<WebView>& view, PageRequestsTest& test) {
         view->loadRequest(net::URLRequest(*net::URL::fromString(test.server.url("/blank.html"))));
       }},
      // The engine stops the page as it leaves, and lets go of its requests, while the
      // next document is fetched: the page is closed in the line before they go, so the
      // places they free go to none of its own still waiting.
      {"navigated by its own script",
       [](std::shared_ptr<WebView>& view, PageRequestsTest& test) {
         view->evaluateJavaScript("location.href = '" + test.server.url("/blank.html") + "'", nullptr);
       }},
      {"its view released", [](std::shared_ptr<WebView>& view, PageRequestsTest&) { view.reset(); }},
      {"its web process ended", [](std::shared_ptr<WebView>& view, PageRequestsTest&) { view->terminateWebProcess(); }},
  };
  constexpr int kBurst = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // Pages of earlier tests went with their views, and their requests with them.
    ASSERT_TRUE(waitFor([] { return inLine() == 0; }, 20)) << inLine() << " in line";
    // Not structured bindings: the lambdas below capture them, which clang refuses.
    auto opened = open("/burst.html?n=" + std::to_string(kBurst));
    auto view = std::move(opened.first);
    auto recorder = opened.second;
    ASSERT_TRUE(waitFor([&] { return inLine() == kBurst + 1; }));
    EXPECT_EQ(net::pagesLineState().running, net::kPagesLineLimits.perHost);
    EXPECT_LE(silent.openConnections(), static_cast<int>(net::kPagesLineLimits.perHost));
    ASSERT_TRUE(waitFor([&] { return recorder->ended(); }));
    EXPECT_EQ(recorder->events, std::vector<std::string>{"finish"});

    auto otherOpened = open("/blank.html");
    auto otherRecorder = otherOpened.second;
    ASSERT_TRUE(waitFor([&] { return otherRecorder->ended(); }));
    EXPECT_EQ(otherRecorder->events, std::vector<std::string>{"finish"});

    // Nothing of a gone page reaches the server after it went: its requests in line
    // leave before those holding a connection free it.
    ASSERT_TRUE(silent.waitFor([](int, const auto& paths) { return paths.size() >= 6; }));
    const auto reached = silent.paths().size();
    c.goAway(view, *this);
    ASSERT_TRUE(waitFor([&] { return inLine() == 0 && silent.openConnections() == 0; }, 20))
        << inLine() << " in line, " << silent.openConnections() << " open";
    EXPECT_EQ(silent.paths().size(), reached);
  }
}

// While one page's burst holds a host, another page's request to that host goes out at
// once (each page has its own share), and a page of the component's own takes no place
// in the line at all.
TEST_F(PageRequestsTest, ABurstHoldingAHostKeepsNoOtherPageWaiting) {
  ASSERT_TRUE(waitFor([] { return inLine() == 0; }, 20)) << inLine() << " in line";
  constexpr int kBurst = 500;
  auto burst = open("/burst.html?n=" + std::to_string(kBurst));
  ASSERT_TRUE(waitFor([&] { return inLine() == kBurst + 1; }));
  ASSERT_TRUE(waitFor([&] { return silent.openConnections() == 6; }));

  auto other = open("/one.html?path=other");
  ASSERT_TRUE(waitFor([&] { return reached("/other"); }));
  EXPECT_EQ(net::pagesLineState().running, net::kPagesLineLimits.perHost + 1);

  const auto before = net::pagesLineState();
  auto own = WebView::create({{0, 0}, {200, 120}});
  own->setPagesLinePolicy(net::PagesLinePage::Policy::GoesAtOnce);
  own->loadRequest(net::URLRequest(*net::URL::fromString(server.url("/one.html?path=own"))));
  ASSERT_TRUE(waitFor([&] { return reached("/own"); }));
  EXPECT_EQ(net::pagesLineState().added, before.added);

  burst.first.reset();
  other.first.reset();
  own.reset();
  ASSERT_TRUE(waitFor([&] { return inLine() == 0 && silent.openConnections() == 0; }, 20))
      << inLine() << " in line, " << silent.openConnections() << " open";
}

// A page's burst past its share of the host's room is refused in the page's own process:
// every request it started is either in the host's line or refused in the page, none is
// built in the host to be refused there; the page holds its share, and another page that
// comes beside it gets its request out at once.
TEST_F(PageRequestsTest, ABurstPastItsShareIsRefusedInThePagesOwnProcess) {
  ASSERT_TRUE(waitFor([] { return inLine() == 0; }, 20)) << inLine() << " in line";
  // Sixteen pages open: a page's share is a sixteenth of the host's bound in all.
  constexpr int kIdle = 15;
  std::vector<std::shared_ptr<WebView>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto opened = open("/blank.html");
    idle.push_back(opened.first);
    ASSERT_TRUE(waitFor([&] { return opened.second->ended(); }));
  }
  const auto& limits = WebViewLimits::current();
  const std::size_t share = std::max(limits.pageRequestsLeastShare, limits.pageRequestsInAll / (kIdle + 1));
  const auto before = net::pagesLineState();
  constexpr int kBurst = 1000;
  auto burst = open("/burst.html?n=" + std::to_string(kBurst));
  auto refused = [&] {
    const auto answer = webkit::testing::answerOf(*burst.first, "String(window.refused)");
    return answer.empty() || answer == "undefined" ? 0ul : std::stoul(answer);
  };
  // Asked every quarter second until the page's refusals and the line account for all.
  for (int asked = 0; inLine() + refused() != kBurst + 1 && asked < 240; ++asked) waitFor([] { return false; }, 0.25);
  ASSERT_EQ(inLine() + refused(), kBurst + 1u) << inLine() << " in line, " << refused() << " refused";
  EXPECT_LE(inLine(), share);
  EXPECT_GT(inLine(), share / 2);
  EXPECT_EQ(net::pagesLineState().added - before.added, inLine()) << "requests built in the host and refused there";

  auto other = open("/one.html?path=beside");
  ASSERT_TRUE(waitFor([&] { return reached("/beside"); }));

  burst.first.reset();
  other.first.reset();
  idle.clear();
  ASSERT_TRUE(waitFor([&] { return inLine() == 0 && silent.openConnections() == 0; }, 20))
      << inLine() << " in line, " << silent.openConnections() << " open";
}

// Only the engine's own leaving closes a page in the line: a beforeunload the page
// dispatches itself leaves its requests going, and its next ones start.
TEST_F(PageRequestsTest, APagesOwnBeforeunloadKeepsItsRequestsGoing) {
  ASSERT_TRUE(waitFor([] { return inLine() == 0; }, 20)) << inLine() << " in line";
  auto opened = open("/one.html?path=first");
  auto view = std::move(opened.first);
  auto recorder = opened.second;
  ASSERT_TRUE(waitFor([&] { return recorder->ended() && reached("/first"); }));
  view->evaluateJavaScript("dispatchEvent(new Event('beforeunload')); dispatchEvent(new Event('beforeunload',"
                           " {cancelable: true})); fetch('" + silent.url("/after") + "').catch(() => {}); 1",
                           nullptr);
  EXPECT_TRUE(waitFor([&] { return reached("/after"); }, 30)) << "the page was closed in the line";
  EXPECT_EQ(inLine(), 2u);
  view.reset();
  ASSERT_TRUE(waitFor([&] { return inLine() == 0 && silent.openConnections() == 0; }, 20));
}

}  // namespace
}  // namespace webkit
