// Every realm a page's script can reach holds what our installs hold in its main window:
// the cookie bound, getUserMedia's refusal, a refused WebSocket's end, its console lines
// reaching the log, and a body leaving only through the body gate. Each row makes one kind
// of realm the way a page would (frames of every kind, sandboxed with and without scripts,
// a document written over, a frame navigated after its window was taken) and takes the
// engine's functions of that realm, calling them as a page calls them on its own
// document. A realm the engine makes without telling us (a frame sandboxed without
// scripts) has none of our installs: there the bound or the refusal holds all the same,
// by the engine's own means (web_extension.cpp says which).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "platform/dispatch/run_loop.h"
#include "platform/net/test_server.h"
#include "platform/webkit/page_answer_test_support.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace {

struct RealmsDelegate : WebViewDelegate {
  bool webViewShouldStartLoadWithRequestNavigationType(WebView&, const net::URLRequest&, NavigationType) override {
    return true;
  }
  void webViewDidFinishLoad(WebView&) override { ++finished; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ++failed; }
  int finished = 0;
  int failed = 0;
};

// The page: `make(how)` answers (as a promise) the window of a realm made `how`; `check(w,
// row)` fills `cells` with what each install does there.
constexpr const char* kPage = R"(<!doctype html><body><script>
var cells = null, realm = null;
function frame(attributes, loaded) {
  var f = document.createElement('iframe');
  for (var name in attributes) f.setAttribute(name, attributes[name]);
  return new Promise(function (done) {
    if (loaded) f.onload = function () { done(f); };
    document.body.appendChild(f);
    if (!loaded) done(f);
  });
}
var makers = {
  main: function () { return Promise.resolve(window); },
  blank: function () { return frame({}).then(function (f) { return f.contentWindow; }); },
  srcdoc: function () { return frame({srcdoc: '<p>srcdoc</p>'}, true).then(function (f) { return f.contentWindow; }); },
  srcdocFirst: function () { return frame({srcdoc: '<p>srcdoc</p>'}).then(function (f) { return f.contentWindow; }); },
  scriptsSandbox: function () {
    return frame({sandbox: 'allow-scripts allow-same-origin'}).then(function (f) { return f.contentWindow; });
  },
  javascript: function () {
    return frame({src: "javascript:'<p>javascript</p>'"}, true).then(function (f) { return f.contentWindow; });
  },
  written: function () {
    return frame({}).then(function (f) {
      var d = f.contentDocument; d.open(); d.write('<p>written</p>'); d.close(); return f.contentWindow;
    });
  },
  navigated: function () {
    return frame({}).then(function (f) {
      var w = f.contentWindow;
      return new Promise(function (done) {
        f.onload = function () { done(w); };
        f.srcdoc = '<p>navigated</p>';
      });
    });
  },
  data: function () {
    return frame({src: 'data:text/html,<p>data</p>'}, true).then(function (f) { return f.contentWindow; });
  },
  noScripts: function () {
    return frame({sandbox: 'allow-same-origin'}).then(function (f) { return f.contentWindow; });
  },
  noScriptsSrcdoc: function () {
    return frame({sandbox: 'allow-same-origin', srcdoc: '<p>srcdoc</p>'}).then(function (f) { return f.contentWindow; });
  },
  navigatedIntoNoScripts: function () {
    return frame({}).then(function (f) {
      var w = f.contentWindow;
      return new Promise(function (done) {
        f.onload = function () { done(w); };
        f.setAttribute('sandbox', 'allow-same-origin');
        f.srcdoc = '<p>navigated</p>';
      });
    });
  },
};
function make(how) { realm = null; makers[how]().then(function (w) { realm = w; }); }
function settle(promise, name, wait) {
  var timer = setTimeout(function () { cells[name] = 'pending'; }, wait);
  promise.then(function (v) { clearTimeout(timer); cells[name] = v; },
               function (e) { clearTimeout(timer); cells[name] = e.name; });
}
function check(w, row) {
  cells = {};
  try { w.Document.prototype; } catch (e) {
    ['cookie', 'own', 'gum', 'socket', 'body'].forEach(function (n) { cells[n] = 'unreachable'; });
    return;
  }
  // The realm's setter on the page's own document: sixty cookies, read back by the page.
  var set = Object.getOwnPropertyDescriptor(w.Document.prototype, 'cookie').set;
  for (var i = 0; i < 60; i++) set.call(document, row + i + '=1; path=/');
  cells.cookie = String(document.cookie.split('; ').filter(function (c) {
    return c.indexOf(row) === 0 && /^\d+=/.test(c.slice(row.length));
  }).length);
  // The realm's own document, and what its navigator says.
  w.document.cookie = 'own' + row + '=1; path=/';
  cells.own = String(document.cookie.split('; ').indexOf('own' + row + '=1') >= 0) + ' ' + w.navigator.cookieEnabled;
  settle(w.MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, {video: true}), 'gum', 3000);
  var told = '', socket = new w.WebSocket('ws://127.0.0.1:' + location.port + '/socket');
  socket.addEventListener('error', function () { told += 'error'; });
  socket.addEventListener('close', function (e) { told += ' close ' + e.code; });
  setTimeout(function () { cells.socket = told; }, 1500);
  w.console.log('realm ' + row);
  settle(w.fetch(location.origin + '/body?' + row, {method: 'POST', body: new w.Blob(['blob!'])}).then(function (r) {
    return 'status ' + r.status;
  }), 'body', 10000);
}
</script></body>)";

struct RealmsTest : ::testing::Test {
  net::testing::TestServer server;
  std::mutex mu;
  std::map<std::string, std::string> bodies;  // by row, what reached the server
  int sockets = 0;                             // asked for by any row
  std::shared_ptr<WebView> view = WebView::create({{0, 0}, {200, 120}});
  std::shared_ptr<RealmsDelegate> delegate = std::make_shared<RealmsDelegate>();

  void SetUp() override {
    server.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    server.server().Post("/body", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies[req.params.empty() ? "" : req.params.begin()->first] = req.body;
      res.set_content("ok", "text/plain");
    });
    server.server().Get("/socket", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++sockets;
      res.status = 404;
    });
    server.start();
    view->setDelegate(delegate);
    view->loadRequest(net::URLRequest(*net::URL::fromString(server.url("/page"))));
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return delegate->finished || delegate->failed; }, 60));
    ASSERT_EQ(delegate->failed, 0);
  }
  std::string eval(const std::string& script) { return webkit::testing::answerOf(*view, script); }
  bool until(const std::string& script, double seconds = 30) {
    return dispatch::RunLoop::main().runUntil([&] { return eval(script) == "true"; }, seconds);
  }
  bool logged(const std::string& line) const {
    const auto& lines = view->consoleMessages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string bodyOf(const std::string& row) {
    std::lock_guard lock(mu);
    const auto found = bodies.find(row);
    return found == bodies.end() ? "(none)" : found->second;
  }
};

struct Realm {
  const char* make;
  bool installed;  // our installs are there; else the engine's own means hold
};

// What each install does in the main window, and where a realm has none of ours.
struct Cells {
  const char *cookie, *own, *gum, *socket, *body, *bytes;
  bool logged;
};
constexpr Cells kInstalled = {"50", "true true", "NotAllowedError", "error close 1006", "status 200", "blob!", true};
// No window-object-cleared, so nothing of ours: the engine's document.cookie is off (and
// its navigator says so), its store refuses every cookie,
// a body without the gate's seal is refused, the content rules refuse the socket (whose
// listeners, in a document that may run no script, hear nothing), the engine's
// getUserMedia never settles (nothing is granted), and the engine tells its console lines.
constexpr Cells kNoScripts = {"0", "false false", "pending", "", "TypeError", "(none)", true};

TEST_F(RealmsTest, EveryRealmAPageReachesHoldsWhatTheMainWindowHolds) {
  const Realm realms[] = {
      {"main", true},           {"blank", true},          {"srcdoc", true},      {"srcdocFirst", true},
      {"scriptsSandbox", true}, {"javascript", true},     {"written", true},     {"navigated", true},
      {"data", false},          {"noScripts", false},     {"noScriptsSrcdoc", false},
      {"navigatedIntoNoScripts", false},
  };
  for (const Realm& realm : realms) {
    const std::string row = realm.make;
    SCOPED_TRACE(row);
    eval("make('" + row + "'); 'made'");
    ASSERT_TRUE(until("realm !== null")) << row;
    eval("check(realm, '" + row + "'); 'checked'");
    ASSERT_TRUE(until("['cookie', 'own', 'gum', 'socket', 'body'].every(function (n) { return n in cells; })"));
    auto cell = [&](const char* name) { return eval("cells['" + std::string(name) + "']"); };
    if (row == "data") {  // another origin's: the page reaches nothing of it
      for (const char* name : {"cookie", "own", "gum", "socket", "body"}) EXPECT_EQ(cell(name), "unreachable") << name;
      continue;
    }
    const Cells& want = realm.installed ? kInstalled : kNoScripts;
    EXPECT_EQ(cell("cookie"), want.cookie);
    EXPECT_EQ(cell("own"), want.own);
    EXPECT_EQ(cell("gum"), want.gum);
    EXPECT_EQ(cell("socket"), want.socket);
    EXPECT_EQ(cell("body"), want.body);
    EXPECT_EQ(bodyOf(row), want.bytes);
    EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return logged("console.log: realm " + row); }, 20))
        << "no console line of " << row;
  }
  // However many realms wrote, the page's host keeps its last fifty cookies; no socket left.
  EXPECT_EQ(eval("String(document.cookie.split('; ').length)"), "50");
  std::lock_guard lock(mu);
  EXPECT_EQ(sockets, 0);
}

}  // namespace
}  // namespace webkit
