// Reading what pages show without waiting on each: every answer comes after the call has
// returned, pages read together are each answered, and a page that loops forever answers
// nothing (its web process is ended by the watchdog) instead of holding the others.
#include "platform/webkit/web_view.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/test_server.h"

namespace webkit {
namespace {

struct Loaded : WebViewDelegate {
  bool ended = false;
  void webViewDidFinishLoad(WebView&) override { ended = true; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ended = true; }
};

struct Read {
  bool answered = false;
  std::optional<DocumentParts> parts;
};

// A bound against a hang, not a speed: a first load starts the engine's processes.
bool runUntil(const std::function<bool()>& done) { return dispatch::RunLoop::main().runUntil(done, 60); }

TEST(WebViewRead, PagesReadTogetherAreEachAnsweredAndALoopingPageWithNothing) {
  std::atomic<int> looping{0};
  net::testing::TestServer server;
  server.server().Get("/looping", [&](const httplib::Request&, httplib::Response& res) {
    ++looping;
    res.set_content("", "text/plain");
  });
  server.start();

  const uikit::Rect frame{{0, 0}, {200, 120}};
  auto plain = WebView::create(frame), stuck = WebView::create(frame), blank = WebView::create(frame);
  auto plainLoaded = std::make_shared<Loaded>(), stuckLoaded = std::make_shared<Loaded>();
  plain->setDelegate(plainLoaded);
  stuck->setDelegate(stuckLoaded);
  plain->loadHTMLStringBaseURL("<body><p>Plain words</p><a href='/next'>next</a></body>",
                               net::URL::fromString(server.url("/page")));
  // Tells the server just before it stops yielding its thread for good.
  stuck->loadHTMLStringBaseURL("<body><p>Stuck</p><script>addEventListener('load', () => setTimeout(() => {"
                               "  fetch('/looping'); for (;;) {}"
                               "}, 0));</script></body>",
                               net::URL::fromString(server.url("/page")));
  ASSERT_TRUE(runUntil([&] { return plainLoaded->ended && stuckLoaded->ended; }));
  ASSERT_TRUE(runUntil([&] { return looping > 0; }));

  auto reads = std::make_shared<std::array<Read, 3>>();
  const std::shared_ptr<WebView> views[] = {plain, stuck, blank};
  for (std::size_t i = 0; i < 3; ++i)
    views[i]->readDocumentParts([reads, i](std::optional<DocumentParts> parts) {
      (*reads)[i] = {true, std::move(parts)};
    });
  for (const auto& read : *reads) EXPECT_FALSE(read.answered) << "answered before the call returned";

  ASSERT_TRUE(runUntil([&] { return (*reads)[0].answered && (*reads)[1].answered && (*reads)[2].answered; }));
  ASSERT_TRUE((*reads)[0].parts);
  EXPECT_NE((*reads)[0].parts->bodyHTML.find("Plain words"), std::string::npos);
  EXPECT_EQ((*reads)[0].parts->links, std::vector<std::string>{server.url("/next")});
  EXPECT_FALSE((*reads)[1].parts) << "a page that never yields gives no parts";
  ASSERT_TRUE((*reads)[2].parts) << "a view with no document has nothing to show";
  EXPECT_TRUE((*reads)[2].parts->bodyHTML.empty());
  EXPECT_TRUE((*reads)[2].parts->links.empty());
  server.stop();
}

}  // namespace
}  // namespace webkit
