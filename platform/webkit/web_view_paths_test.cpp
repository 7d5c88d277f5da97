// What a page reaches around the host's network: no worker that outlives its page or runs
// outside it (a dedicated worker's requests stay the page's), no WebSocket, and a request
// to another origin preflighted exactly when a browser would, the engine's own cache-mode
// and EventSource headers aside.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/net/test_server.h"
#include "platform/webkit/page_answer_test_support.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace {

struct LoadEnds : WebViewDelegate {
  int finished = 0;
  int failed = 0;
  void webViewDidFinishLoad(WebView&) override { ++finished; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ++failed; }
};

// The page's server ("site"), and another origin ("other": another port of 127.0.0.1)
// that lets anyone read its answers (`Access-Control-Allow-Origin: *`) but agrees to no
// preflight. Each records what it was asked, by path.
struct PagePathsTest : ::testing::Test {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> asked;  // path -> "METHOD what it carried"
  std::vector<std::string> leaks;                         // headers naming our scheme or ours
  net::testing::TestServer site;
  net::testing::TestServer other;
  net::testing::SilentServer silent;
  std::shared_ptr<WebView> view = WebView::create({{0, 0}, {200, 120}});
  std::shared_ptr<LoadEnds> ends = std::make_shared<LoadEnds>();

  void record(const httplib::Request& req, const std::string& what) {
    std::lock_guard lock(mu);
    asked[req.path].push_back(req.method + " " + what);
    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      if (line.find("wardvane-") != std::string::npos) leaks.push_back(req.path + " " + line);
    }
  }
  std::vector<std::string> askedOf(const std::string& path) {
    std::lock_guard lock(mu);
    return asked[path];
  }

  void SetUp() override {
    view->setDelegate(ends);
    auto page = [this](const std::string& body) {
      return [this, body](const httplib::Request& req, httplib::Response& res) {
        record(req, "");
        res.set_content(body, "text/html");
      };
    };
    auto script = [this](const std::string& body) {
      return [this, body](const httplib::Request& req, httplib::Response& res) {
        record(req, "");
        res.set_content(body, "application/javascript");
      };
    };
    site.server().Get("/blank.html", page("<body>blank</body>"));
    site.server().Get("/sw.js", script("self.onfetch = function () {};"));
    site.server().Get("/shared.js", script("onconnect = function (e) { e.ports[0].postMessage('shared ran'); };"));
    site.server().Get("/dedicated.js", script(
        "fetch('/from-worker').then(function (r) { return r.text(); }).then(function (t) { postMessage(t); },"
        "  function () { postMessage('failed'); });"));
    site.server().Get("/from-worker", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, "");
      res.set_content("worker fetched", "text/plain");
    });
    site.start();
    // What a request carried of the headers that decide its preflight.
    auto carried = [](const httplib::Request& req) {
      std::string out;
      for (const char* name : {"Cache-Control", "Pragma", "Last-Event-ID", "Access-Control-Request-Headers"})
        if (req.has_header(name)) out += (out.empty() ? "" : "; ") + std::string(name) + "=" + req.get_header_value(name);
      return out;
    };
    other.server().Get(R"(/star/[\w-]+)", [this, carried](const httplib::Request& req, httplib::Response& res) {
      record(req, carried(req));
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("star", "text/plain");
    });
    // An event, then the stream ends: the page's EventSource comes again, with its id.
    other.server().Get(R"(/events/[\w-]+)", [this, carried](const httplib::Request& req, httplib::Response& res) {
      record(req, carried(req));
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("retry: 20\nid: 7\ndata: hi\n\n", "text/event-stream");
    });
    other.server().Options(R"(/(star|events)/[\w-]+)", [this, carried](const httplib::Request& req,
                                                                      httplib::Response& res) {
      record(req, carried(req));
      res.status = 403;
    });
    other.start();
  }

  bool load(const std::string& path) {
    const int finished = ends->finished, failed = ends->failed;
    view->loadRequest(net::URLRequest(*net::URL::fromString(site.url(path))));
    return dispatch::RunLoop::main().runUntil([&] { return ends->finished != finished || ends->failed != failed; },
                                              60) &&
           ends->failed == failed;
  }
  std::string eval(const std::string& script) { return webkit::testing::answerOf(*view, script); }
  // Until the page's `script` reads true, at most 30 s.
  bool until(const std::string& script) {
    return dispatch::RunLoop::main().runUntil([&] { return eval(script) == "true"; }, 30);
  }
};

// A service worker or a shared worker would run outside its page (in any web process of
// its site, after the page went) and fetch through the engine's own network stack: the
// page has neither. A dedicated worker runs in its page, and its requests are the page's.
TEST_F(PagePathsTest, OnlyWorkersOfThePageItselfRun) {
  ASSERT_TRUE(load("/blank.html"));
  eval(R"(
    var r = {serviceWorker: typeof navigator.serviceWorker, sharedWorker: typeof SharedWorker};
    // Were they there, their scripts would be asked for.
    if (navigator.serviceWorker) navigator.serviceWorker.register('/sw.js').catch(function () {});
    if (typeof SharedWorker === 'function') new SharedWorker('/shared.js');
    var w = new Worker('/dedicated.js');
    w.onmessage = function (e) { r.dedicated = e.data; };
  )");
  ASSERT_TRUE(until("r.dedicated !== undefined")) << eval("JSON.stringify(r)");
  EXPECT_EQ(eval("r.serviceWorker + ' ' + r.sharedWorker"), "undefined undefined");
  EXPECT_EQ(eval("r.dedicated"), "worker fetched");
  EXPECT_EQ(askedOf("/dedicated.js").size(), 1u);
  EXPECT_EQ(askedOf("/from-worker").size(), 1u);
  EXPECT_TRUE(askedOf("/sw.js").empty());
  EXPECT_TRUE(askedOf("/shared.js").empty());
  std::lock_guard lock(mu);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

// A WebSocket would go through the engine's own network stack, outside the page's bounds
// and past its end: the page's fails as a refused connection does (error, then close), and
// nothing reaches the server. A dedicated worker's is refused too; the engine tells it
// `error` alone, and the socket is closed.
TEST_F(PagePathsTest, WebSocketsAreRefusedAsAFailedConnection) {
  ASSERT_TRUE(load("/blank.html"));
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/socket";
  const std::string watch = "function watch(s, into) {"
                            "  s.onopen = function () { into.push('open'); };"
                            "  s.onerror = function () { into.push('error'); };"
                            "  s.onclose = function (e) { into.push('close ' + e.code + ' ' + e.wasClean); };"
                            "}";
  eval(watch + "var page = [], worker = []; watch(new WebSocket('" + url + "'), page);"
               "var w = new Worker(URL.createObjectURL(new Blob(['var got = [], s = new WebSocket(\"" + url + "\"); ' +"
               "  watch.toString() + '; watch(s, got);"
               "  setInterval(function () { postMessage(got.concat(\"state \" + s.readyState)); }, 20);'],"
               "  {type: 'text/javascript'})));"
               "w.onmessage = function (e) { worker = e.data; };");
  ASSERT_TRUE(until("page.length === 2 && worker[0] === 'error'")) << eval("JSON.stringify([page, worker])");
  EXPECT_EQ(eval("page.join()"), "error,close 1006 false");
  EXPECT_EQ(eval("worker.join()"), "error,state 3");
  EXPECT_EQ(silent.openConnections(), 0);
  EXPECT_TRUE(silent.paths().empty());
}

// One request of the page's to the other origin.
struct PreflightRow {
  const char* name;  // its path there: /star/NAME or /events/NAME
  const char* send;  // a script that starts it, with `url`; `done(text)` or `failed()` ends it
  bool preflighted;
  const char* requestHeaders;  // the preflight's Access-Control-Request-Headers
};

std::string pathOf(const PreflightRow& row) {
  return (std::string(row.name) == "source" ? "/events/" : "/star/") + std::string(row.name);
}

const PreflightRow kPreflightRows[] = {
    {"plain", "fetch(url).then(read, failed)", false, ""},
    // The engine's own cache-mode headers (Cache-Control, Pragma) are added after the
    // preflight is decided, as a browser adds them.
    {"no-store", "fetch(url, {cache: 'no-store'}).then(read, failed)", false, ""},
    {"reload", "fetch(url, {cache: 'reload'}).then(read, failed)", false, ""},
    {"no-cache", "fetch(url, {cache: 'no-cache'}).then(read, failed)", false, ""},
    {"request-no-store", "fetch(new Request(url, {cache: 'no-store'})).then(read, failed)", false, ""},
    {"force-cache", "fetch(url, {cache: 'force-cache'}).then(read, failed)", false, ""},
    // Those the page set itself are its own, whatever the cache mode.
    {"own-cache-control", "fetch(url, {headers: {'Cache-Control': 'no-cache'}}).then(read, failed)", true,
     "cache-control"},
    {"own-pragma-no-store", "fetch(url, {cache: 'no-store', headers: {Pragma: 'no-cache'}}).then(read, failed)", true,
     "pragma"},
    {"own-max-age-no-cache", "fetch(url, {cache: 'no-cache', headers: {'Cache-Control': 'max-age=0'}}).then(read, failed)",
     true, "cache-control"},
    {"own-as-event-stream",
     "fetch(url, {headers: {Accept: 'text/event-stream', 'Cache-Control': 'no-cache'}}).then(read, failed)", true,
     "cache-control"},
    // What a fetch asked for is read through the engine's own accessors, taken before the
    // page's scripts ran: a page's `has` and `cache` put in their place say nothing.
    {"own-with-accessors-changed",
     "var has = Headers.prototype.has, cache = Object.getOwnPropertyDescriptor(Request.prototype, 'cache');"
     "Headers.prototype.has = function () { return false; };"
     "Object.defineProperty(Request.prototype, 'cache', {configurable: true, get: function () { return 'no-store'; }});"
     "fetch(url, {cache: 'default', headers: {'Cache-Control': 'no-cache', Pragma: 'no-cache'}}).then(read, failed);"
     "Headers.prototype.has = has; Object.defineProperty(Request.prototype, 'cache', cache)",
     true, "cache-control,pragma"},
    {"own-xhr",
     "var x = new XMLHttpRequest(); x.open('GET', url); x.setRequestHeader('Pragma', 'no-cache');"
     "x.onload = function () { done(x.responseText); }; x.onerror = failed; x.send()",
     true, "pragma"},
    // An EventSource's Accept, Cache-Control and, as it comes again, Last-Event-ID are the
    // engine's: it gets its event twice.
    {"source",
     "var s = new EventSource(url), got = [];"
     "s.onerror = function () { if (!got.length) { s.close(); failed(); } };"
     "s.onmessage = function (e) { got.push(e.data + ' ' + e.lastEventId); if (got.length === 2) { s.close(); done(got.join()); } }",
     false, ""},
};

TEST_F(PagePathsTest, RequestsToAnotherOriginArePreflightedAsABrowserDoes) {
  ASSERT_TRUE(load("/blank.html"));
  eval("var results = {}, pending = 0;");
  for (const auto& row : kPreflightRows) {
    eval(std::string("(function () { pending++; var name = '") + row.name + "', url = '" + other.url(pathOf(row)) +
         "'; function done(t) { results[name] = t; pending--; }"
         " function failed() { done('refused'); } function read(r) { return r.text().then(done, failed); } " +
         row.send + "; })();");
  }
  ASSERT_TRUE(until("pending === 0")) << eval("JSON.stringify(results)");
  for (const auto& row : kPreflightRows) {
    SCOPED_TRACE(row.name);
    const auto got = askedOf(pathOf(row));
    const bool source = std::string(row.name) == "source";
    if (row.preflighted) {
      EXPECT_EQ(eval(std::string("results['") + row.name + "']"), "refused");
      ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);  // the request itself never went
      EXPECT_EQ(got[0], std::string("OPTIONS Access-Control-Request-Headers=") + row.requestHeaders);
    } else {
      EXPECT_EQ(eval(std::string("results['") + row.name + "']"), source ? "hi 7,hi 7" : "star");
      ASSERT_EQ(got.size(), source ? 2u : 1u) << ::testing::PrintToString(got);
      for (const auto& one : got) EXPECT_EQ(one.rfind("GET", 0), 0u) << one;
    }
  }
  // The engine's headers reach the server as a browser's do.
  EXPECT_EQ(askedOf("/star/no-store"), (std::vector<std::string>{"GET Cache-Control=no-cache; Pragma=no-cache"}));
  EXPECT_EQ(askedOf("/star/no-cache"), (std::vector<std::string>{"GET Cache-Control=max-age=0"}));
  const auto source = askedOf("/events/source");
  ASSERT_EQ(source.size(), 2u);
  EXPECT_NE(source[1].find("Last-Event-ID=7"), std::string::npos) << source[1];
  std::lock_guard lock(mu);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

// A fetch's options are read once, as a browser reads them: headers that fail on that read
// fail the fetch with the page's own error, and are not read again for another answer.
TEST_F(PagePathsTest, AFetchsOptionsAreReadOnce) {
  ASSERT_TRUE(load("/blank.html"));
  eval("var result = '', reads = 0, headers = {};"
       "Object.defineProperty(headers, 'Cache-Control', {enumerable: true, get: function () {"
       "  if (reads++ === 0) throw new Error('first read'); return 'no-cache'; }});"
       "fetch('" + other.url("/star/read-once") + "', {cache: 'no-store', headers: headers}).then("
       "  function () { result = 'sent ' + reads; }, function (e) { result = e.message + ' ' + reads; });");
  ASSERT_TRUE(until("result !== ''"));
  EXPECT_EQ(eval("result"), "first read 1");
  EXPECT_TRUE(askedOf("/star/read-once").empty()) << ::testing::PrintToString(askedOf("/star/read-once"));
}

}  // namespace
}  // namespace webkit
