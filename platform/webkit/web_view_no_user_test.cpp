// What a page gets when it asks the engine for what only a user at the screen could answer
// (print, a download, a file or colour chooser, a select's popup, a permission, full
// screen, closing its window, staying on the page): the answer a browser with nobody
// before it gives, at once, and the page goes on. Each row is a page raising one of the
// engine's signals (docs/webkit.md has the table).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/test_server.h"
#include "platform/webkit/page_answer_test_support.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace {

struct Allowing : WebViewDelegate {
  bool webViewShouldStartLoadWithRequestNavigationType(WebView&, const net::URLRequest&, NavigationType) override {
    return true;
  }
  void webViewDidFinishLoad(WebView&) override { ++finished; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ++failed; }
  int finished = 0;
  int failed = 0;
};

struct NoUserTest : ::testing::Test {
  std::shared_ptr<WebView> view = WebView::create({{0, 0}, {200, 120}});
  std::shared_ptr<Allowing> delegate = std::make_shared<Allowing>();
  void SetUp() override { view->setDelegate(delegate); }

  // The document loaded and shown; the same 60 s bound as the other web view tests (a
  // first load starts the display server and the engine's processes).
  bool load(const std::string& html) {
    const int finished = delegate->finished, failed = delegate->failed;
    view->loadHTMLStringBaseURL(html, net::URL::fromString("https://ads.example/page"));
    return dispatch::RunLoop::main().runUntil(
               [&] { return delegate->finished != finished || delegate->failed != failed; }, 60) &&
           delegate->failed == failed;
  }
  std::string eval(const std::string& script) { return webkit::testing::answerOf(*view, script); }
  bool logged(const std::string& line) const {
    const auto& lines = view->consoleMessages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string log() const {
    std::string out;
    for (const auto& line : view->consoleMessages()) out += line + "\n";
    return out;
  }
  // Until the page's `script` reads `want` (the engine's answer takes a round trip to the
  // page's process), at most 20 s; the last value read.
  std::string until(const std::string& script, const std::string& want) {
    std::string seen;
    dispatch::RunLoop::main().runUntil(
        [&] {
          seen = eval(script);
          return seen == want;
        },
        20);
    return seen;
  }
};

// One page, raising one signal. `tap`: the page acts on the host's tap in its middle (the
// engine raises these only in a user's gesture), else as it loads. `line`: what the page's
// log says was refused ("" where the engine raises no signal at all); `check` reads
// `want` once the page had its answer.
struct Row {
  const char* name;
  const char* body;
  bool tap;
  const char* line;
  const char* check;
  const char* want;
};

// Covers the view, so the tap in its middle lands on it.
#define WV_WHOLE "style='position:fixed;left:0;top:0;width:200px;height:120px;margin:0'"

const Row kRows[] = {
    {"Print", "<script>window.print(); var r = 'went on';</script>", false, "info: refused: print", "r", "went on"},
    {"FileChooser", "<input type=file id=i " WV_WHOLE " onclick=\"setTimeout(function () { r = 'went on'; }, 0)\">"
                    "<script>var r = '';</script>",
     true, "info: refused: file chooser", "r + ' ' + i.files.length", "went on 0"},
    {"ColourChooser", "<input type=color id=i value='#102030' " WV_WHOLE ">", true, "info: refused: colour chooser",
     "i.value", "#102030"},
    {"OptionMenu", "<select id=s " WV_WHOLE "><option>a</option><option>b</option></select>", true,
     "info: refused: option menu", "s.value", "a"},
    // The engine answers this one itself, without asking.
    {"Notifications",
     "<div id=d " WV_WHOLE "></div><script>var r = ''; d.onclick = function () {"
     "  Notification.requestPermission().then(function (p) { r = p; new Notification('hi'); }); };</script>",
     true, "", "r", "denied"},
    {"Geolocation",
     "<script>var r = ''; navigator.geolocation.getCurrentPosition(function () { r = 'granted'; },"
     "  function (e) { r = 'error ' + e.code; });</script>",
     false, "info: refused: permission for geolocation", "r", "error 1"},
    // Answered in the page's process (web_extension.cpp), before the engine: its own
    // request never answers.
    {"MediaCapture",
     "<div id=d " WV_WHOLE "></div><script>var r = [];"
     "function ask(how, what) { navigator.mediaDevices[how](what).then(function () { r.push('granted'); },"
     "  function (e) { r.push(e.name); }); }"
     "ask('getUserMedia', {video: true, audio: true}); d.onclick = function () { ask('getDisplayMedia', {video: true}); };"
     "</script>",
     true, "", "r.join(' ')", "NotAllowedError NotAllowedError"},
    {"PointerLock",
     "<div id=d " WV_WHOLE "></div><script>var r = '';"
     "document.addEventListener('pointerlockerror', function () { r = 'error ' + document.pointerLockElement; });"
     "d.onclick = function () { var p = d.requestPointerLock(); if (p && p.catch) p.catch(function () {}); };"
     "</script>",
     true, "", "r", "error null"},
    // Off in the view's settings: the page has no full screen to ask for, as on a phone.
    {"FullScreen", "<div id=d " WV_WHOLE "></div>", false, "",
     "typeof d.requestFullscreen + ' ' + typeof d.webkitRequestFullscreen + ' ' + document.fullscreenEnabled",
     "undefined undefined undefined"},
    {"PermissionQuery",
     "<script>var r = ''; navigator.geolocation.getCurrentPosition(function () {}, function () {"
     "  navigator.permissions.query({name: 'geolocation'}).then(function (s) { r = s.state; }); });"
     "</script>",
     false, "info: refused: permission for geolocation", "r", "denied"},
    {"Clipboard",
     "<div id=d " WV_WHOLE "></div><script>var r = '';"
     "d.onclick = function () { navigator.clipboard.readText().then(function () { r = 'read'; },"
     "  function (e) { r = e.name; }); };</script>",
     true, "info: refused: permission for clipboard", "r", "NotAllowedError"},
    // This engine's build has no encrypted media: nothing to ask for.
    {"MediaKeys", "", false, "", "typeof navigator.requestMediaKeySystemAccess", "undefined"},
    {"WindowClose", "<script>window.close(); var r = 'went on';</script>", false, "info: refused: window close",
     "r", "went on"},
};

struct NoUserRowTest : NoUserTest, ::testing::WithParamInterface<Row> {};

TEST_P(NoUserRowTest, ThePageIsAnsweredNoAtOnceAndGoesOn) {
  const Row& row = GetParam();
  ASSERT_TRUE(load(std::string("<body style='margin:0'>") + row.body + "</body>"));
  if (row.tap) view->tapAtPoint({100, 60});
  EXPECT_EQ(until(row.check, row.want), row.want) << log();
  if (*row.line) {
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return logged(row.line); }, 20)) << log();
  }
  // The host's loop and the page both answer still: nothing modal runs.
  EXPECT_EQ(eval("1 + 1"), "2");
  const auto& lines = view->consoleMessages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("error:", 0) == 0; }), 0)
      << log();
}

INSTANTIATE_TEST_SUITE_P(Pages, NoUserRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// Where a file would have gone had the engine's own handler chosen it.
std::vector<std::filesystem::path> placesFor(const std::string& name) {
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    out.push_back(std::filesystem::path(home) / name);
    out.push_back(std::filesystem::path(home) / "Downloads" / name);
  }
  out.push_back(std::filesystem::temp_directory_path() / name);
  out.push_back(std::filesystem::current_path() / name);
  return out;
}

// <a download> of a blob: and of a data: URL, without a tap: refused as each starts, and
// no file is written where the engine would have put it.
TEST_F(NoUserTest, ADownloadIsRefusedAndWritesNothing) {
  const std::string stem = "wardvane-download-" + std::to_string(::getpid());
  for (const std::string kind : {"blob", "data"}) {
    SCOPED_TRACE(kind);
    const std::string name = stem + "-" + kind + ".txt";
    for (const auto& place : placesFor(name)) std::filesystem::remove(place);
    const std::size_t before = std::count(view->consoleMessages().begin(), view->consoleMessages().end(),
                                          "info: refused: download");
    ASSERT_TRUE(load("<body><script>var a = document.createElement('a');"
                     "a.href = " +
                     std::string(kind == "blob" ? "URL.createObjectURL(new Blob(['written by a page']))"
                                                : "'data:text/plain,written%20by%20a%20page'") +
                     "; a.download = '" + name + "'; document.body.appendChild(a); a.click();"
                     "var r = 'went on';</script></body>"));
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil(
        [&] {
          return static_cast<std::size_t>(std::count(view->consoleMessages().begin(), view->consoleMessages().end(),
                                                     "info: refused: download")) > before;
        },
        20))
        << log();
    EXPECT_EQ(eval("r"), "went on");
    for (const auto& place : placesFor(name)) {
      EXPECT_FALSE(std::filesystem::exists(place)) << place;
      std::filesystem::remove(place);
    }
  }
}

// A page that armed "beforeunload" and had a tap (the engine asks only then) is replaced
// by the host's next load all the same, and by a load after that.
TEST_F(NoUserTest, APageThatArmedBeforeUnloadIsReplacedByTheHostsNextLoad) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(load("<body style='margin:0'><div " WV_WHOLE " onclick='armed = true'></div><script>var armed = false;"
                     "addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = 'stay'; "
                     "return 'stay'; });</script></body>"));
    view->tapAtPoint({100, 60});
    ASSERT_EQ(until("String(armed)", "true"), "true");
    ASSERT_TRUE(load("<body><script>var which = 'next';</script></body>")) << log();
    EXPECT_EQ(eval("which"), "next");
  }
  EXPECT_TRUE(logged("info: refused: staying on the page (beforeunload)")) << log();
}

// A page's own ErrorEvent, with any message, file and line it likes, puts nothing in the
// host's log; the engine's own errors still do. (A rejection event of the page's own says
// what an unhandled rejection of its says: its text, with the document's URL.)
TEST_F(NoUserTest, OnlyTheEnginesOwnErrorEventsReachTheLog) {
  ASSERT_TRUE(load("<body><script>"
                   "dispatchEvent(new ErrorEvent('error', {message: 'made up', filename: 'file:///etc/passwd', lineno: 7}));"
                   "setTimeout(function () { throw new Error('real'); }, 0);"
                   "</script></body>"));
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil(
      [&] {
        const auto& lines = view->consoleMessages();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("real") != std::string::npos; });
      },
      20))
      << log();
  EXPECT_EQ(log().find("made up"), std::string::npos) << log();
  EXPECT_EQ(log().find("passwd"), std::string::npos) << log();
}

// A page of a server that asks for credentials, and answers a frame with a file to save:
// the page gets the 401 as it is (every request of a page goes through our stack, so the
// engine never asks for credentials), and the frame's file is neither saved nor shown as
// a download anywhere.
TEST_F(NoUserTest, CredentialsAreNeverAskedForAndAFramesAttachmentIsNotSaved) {
  const std::string name = "wardvane-attachment-" + std::to_string(::getpid()) + ".bin";
  net::testing::TestServer server;
  server.server().Get("/secret", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"coupons\"");
    res.set_content("who are you", "text/plain");
  });
  server.server().Get("/coupon.bin", [name](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(std::string(64, 'c'), "application/octet-stream");
  });
  server.start();
  for (const auto& place : placesFor(name)) std::filesystem::remove(place);
  const int finished = delegate->finished;
  view->loadHTMLStringBaseURL("<body><script>var r = '', framed = false;"
                              "fetch('/secret').then(function (a) { r = a.status + ' ' + a.headers.get('WWW-Authenticate'); },"
                              "  function (e) { r = String(e); });"
                              "</script><iframe src='/coupon.bin' onload='framed = true'></iframe></body>",
                              net::URL::fromString(server.url("/page")));
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return delegate->finished != finished; }, 60));
  EXPECT_EQ(until("r", "401 Basic realm=\"coupons\""), "401 Basic realm=\"coupons\"") << log();
  EXPECT_EQ(until("String(framed)", "true"), "true") << log();
  EXPECT_FALSE(logged("info: refused: authentication")) << log();
  for (const auto& place : placesFor(name)) {
    EXPECT_FALSE(std::filesystem::exists(place)) << place;
    std::filesystem::remove(place);
  }
  server.stop();
}

}  // namespace
}  // namespace webkit
