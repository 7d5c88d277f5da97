// Nothing of a page reaches a server except through the host's layer: its own address
// (whatever its referrer policy) as every other, its navigations through the host's own
// loads, and every kind of request a page makes, while the engine's own network stack
// reaches no server at all (its preconnections end in the host's sink, and are logged).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/annotated_mutex.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/log.h"
#include "platform/net/test_server.h"
#include "platform/webkit/page_answer_test_support.h"
#include "platform/webkit/web_view.h"

namespace webkit {
namespace {

// A server on 127.0.0.1 that writes down every connection it takes, and the request it
// carried (one a connection: it answers and closes), so a connection that asked nothing (a
// preconnection) is seen as surely as a request. Every answer lets any origin read it and
// send any header. Answers by path (the query left out): what the test gave, else "ok".
class LoggingServer {
 public:
  struct Answer {
    std::string type = "text/plain";
    std::string body = "ok";
    std::string headers;  // more header lines, each ending "\r\n"
  };
  struct Connection {
    bool asked = false;  // a whole request head came
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names lowercased
    std::size_t bodyBytes = 0;
  };

  explicit LoggingServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listen_ = net::testing::listenOnLoopback(256, port_, true);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoggingServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& open : open_) close(open.fd);
    close(listen_);
    close(stop_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Every connection so far, those still open among them.
  std::vector<Connection> connections() {
    dispatch::MutexLock lock(mu_);
    return seen_;
  }
  std::size_t asked(const std::string& path, const std::string& method = "") {
    std::size_t n = 0;
    for (const auto& c : connections()) n += c.asked && c.path == path && (method.empty() || c.method == method);
    return n;
  }

 private:
  struct Open {
    int fd;
    std::size_t index;  // in seen_
    std::string received;
  };

  void serve() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& o : open_) fds.push_back({o.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      for (std::size_t i = 0; i < open_.size(); ++i)
        if (fds[i + 2].revents && !readFrom(open_[i])) {
          close(open_[i].fd);
          open_[i].fd = -1;
        }
      open_.erase(std::remove_if(open_.begin(), open_.end(), [](const Open& o) { return o.fd < 0; }), open_.end());
      if (!fds[1].revents) continue;
      for (int fd; (fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        dispatch::MutexLock lock(mu_);
        seen_.push_back({});
        open_.push_back({fd, seen_.size() - 1, {}});
      }
    }
  }

  // False once the connection is done with (answered, or closed by the client).
  bool readFrom(Open& o) {
    char buffer[65536];
    const ssize_t n = recv(o.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    o.received.append(buffer, static_cast<std::size_t>(n));
    const auto end = o.received.find("\r\n\r\n");
    if (end == std::string::npos) return o.received.size() < (1u << 20);
    Connection c;
    c.asked = true;
    std::size_t at = o.received.find("\r\n");
    const std::string line = o.received.substr(0, at);
    c.method = line.substr(0, line.find(' '));
    const auto target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    c.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) c.query = target.substr(target.find('?') + 1);
    while (at < end) {
      const auto next = o.received.find("\r\n", at + 2);
      const std::string header = o.received.substr(at + 2, next - at - 2);
      const auto colon = header.find(':');
      if (colon != std::string::npos) {
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        c.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1) == std::string::npos
                                            ? header.size()
                                            : header.find_first_not_of(' ', colon + 1));
      }
      at = next;
    }
    // The body, whole (the layer sends a body with its length) before the answer.
    const std::size_t length = c.headers.count("content-length") ? std::stoul(c.headers["content-length"]) : 0;
    if (o.received.size() - end - 4 < length) return true;
    c.bodyBytes = length;
    const auto found = answers_.find(c.path);
    const Answer answer = found == answers_.end() ? Answer{} : found->second;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + answer.type +
                              "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n" +
                              answer.headers + "Content-Length: " + std::to_string(answer.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + answer.body;
    [[maybe_unused]] auto sent = send(o.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    dispatch::MutexLock lock(mu_);
    seen_[o.index] = std::move(c);
    return false;
  }

  const std::map<std::string, Answer> answers_;
  int listen_ = -1, stop_ = -1, port_ = 0;
  std::thread thread_;
  std::vector<Open> open_;  // the server's thread only
  dispatch::Mutex mu_;
  std::vector<Connection> seen_ WV_GUARDED_BY(mu_);
};

// The engine's own network stack names its connection "Keep-Alive"; the host's layer
// never does.
bool cameThroughTheEngine(const LoggingServer::Connection& c) {
  const auto found = c.headers.find("connection");
  return found != c.headers.end() && found->second.find("Keep-Alive") != std::string::npos;
}

// What the host's log says, from any thread.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  foundation::LogSink was;
  LogLines() {
    was = foundation::setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    });
  }
  ~LogLines() { foundation::setLogSink(was); }
  std::vector<std::string> saying(const std::string& what) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(what) != std::string::npos) out.push_back(l);
    return out;
  }
};

struct Asked : WebViewDelegate {
  std::vector<std::pair<std::string, NavigationType>> questions;
  int finished = 0, failed = 0;
  bool webViewShouldStartLoadWithRequestNavigationType(WebView&, const net::URLRequest& r, NavigationType t) override {
    questions.emplace_back(r.url.absoluteString(), t);
    return r.url.absoluteString().find("/refused") == std::string::npos;
  }
  void webViewDidFinishLoad(WebView&) override { ++finished; }
  void webViewDidFailLoadWithError(WebView&, const foundation::Error&) override { ++failed; }
};

struct ReachTest : ::testing::Test {
  LogLines log;
  std::shared_ptr<WebView> view = WebView::create({{0, 0}, {200, 120}});
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  void SetUp() override { view->setDelegate(asked); }
  bool load(const std::string& url) {
    const int finished = asked->finished, failed = asked->failed;
    view->loadRequest(net::URLRequest(*net::URL::fromString(url)));
    return dispatch::RunLoop::main().runUntil(
               [&] { return asked->finished != finished || asked->failed != failed; }, 60) &&
           asked->failed == failed;
  }
  std::string eval(const std::string& script) { return webkit::testing::answerOf(*view, script); }
  bool until(const std::function<bool()>& done, double seconds = 30) {
    return dispatch::RunLoop::main().runUntil(done, seconds);
  }
  // Every connection `server` took asked something, and nothing of it through the engine's
  // own stack.
  static void expectOnlyTheLayer(LoggingServer& server) {
    for (const auto& c : server.connections()) {
      EXPECT_TRUE(c.asked) << "a connection that asked nothing (a preconnection)";
      EXPECT_FALSE(cameThroughTheEngine(c)) << c.method << " " << c.path << " came through the engine's own stack";
    }
  }
};

// ---- the page's own address

// A page that sends no Referer (its policy "no-referrer") asking for its own address: the
// same request as any other, so it goes through the host's layer, with its bounds.
constexpr const char* kOwnPage =
    "<html><head><meta name='referrer' content='no-referrer'></head><body>"
    "<form id='post' method='post' action=''><input name='a' value='1'></form>"
    "<form id='get' method='get' action=''></form><a id='link' href=''>again</a>"
    "<script>var told = {}; function tell(name, what) { told[name] = what; }</script></body></html>";

// Each row's request is for the page's address itself, told apart at the server by its
// method, its body's length and what the engine says it is for (Sec-Fetch-Dest).
struct OwnRow {
  const char* name;
  const char* script;  // tell(name, ...) once done
  const char* told;    // what the page tells
  const char* method;  // what reached the server ("" for nothing)
  std::size_t bodyBytes = 0;
  const char* dest = "empty";
};

const OwnRow kOwnRows[] = {
    {"fetch", "fetch(location.href).then(function (r) { tell('fetch', r.status); }, function () { tell('fetch', 'failed'); })",
     "200", "GET"},
    {"post", "fetch(location.href, {method: 'POST', body: 'posted'}).then(function (r) { tell('post', r.status); },"
             " function () { tell('post', 'failed'); })",
     "200", "POST", 6},
    {"post-blob-over-the-bound",
     "fetch(location.href, {method: 'POST', body: new Blob([new Uint8Array(20 << 20)])}).then(function (r) {"
     " tell('post-blob-over-the-bound', r.status); }, function () { tell('post-blob-over-the-bound', 'failed'); })",
     "failed", ""},
    {"xhr", "var x = new XMLHttpRequest(); x.open('POST', location.href); x.onload = function () { tell('xhr', x.status); };"
            " x.onerror = function () { tell('xhr', 'failed'); }; x.send('xhr!')",
     "200", "POST", 4},
    {"beacon", "tell('beacon', navigator.sendBeacon(location.href, new Blob(['beacon!'])) ? 'queued' : 'refused')",
     "queued", "POST", 7},
    {"frame", "var f = document.createElement('iframe'); f.onload = function () { tell('frame', 'loaded'); };"
              " f.src = location.href; document.body.appendChild(f)",
     "loaded", "GET", 0, "iframe"},
};

TEST_F(ReachTest, APagesOwnAddressGoesThroughTheLayerWhateverItsReferrerPolicy) {
  LoggingServer site({{"/own", {"text/html", kOwnPage, ""}}});
  ASSERT_TRUE(load(site.url("/own?page")));
  for (const OwnRow& row : kOwnRows) eval(row.script);
  // Making and refusing a Blob of 20 MiB takes the page seconds under the thread sanitizer on
  // a loaded machine: the answers are awaited, the wait bounded only against a page gone.
  ASSERT_TRUE(until([&] { return eval("Object.keys(told).length") == std::to_string(std::size(kOwnRows)); }, 120))
      << eval("JSON.stringify(told)");
  // A beacon reaches the server after the page queued it.
  ASSERT_TRUE(until([&] { return site.asked("/own", "POST") >= 3; }));
  for (const OwnRow& row : kOwnRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(eval(std::string("String(told['") + row.name + "'])"), row.told);
    if (!*row.method) continue;
    std::size_t got = 0;
    for (const auto& c : site.connections())
      got += c.asked && c.method == row.method && c.bodyBytes == row.bodyBytes && c.headers.count("sec-fetch-dest") &&
             c.headers.at("sec-fetch-dest") == row.dest;
    EXPECT_EQ(got, 1u);
  }
  // The host's load of the document, and the rows' requests that left: the body over the
  // bound never did.
  EXPECT_EQ(site.connections().size(), 1 + std::size(kOwnRows) - 1);
  expectOnlyTheLayer(site);
  EXPECT_TRUE(log.saying("the engine's own network tried").empty());
}

// The page's navigations to its own address (a reload, a form posted or sent to it, a
// link to it) are asked of the delegate, and the host loads the document itself, as for
// any other address: the engine's own request never leaves (a form's body with it).
struct NavigationRow {
  const char* name;
  const char* script;
  NavigationType type;
};

const NavigationRow kNavigationRows[] = {
    {"reload", "location.reload()", NavigationType::Reload},
    {"form-post", "document.getElementById('post').submit()", NavigationType::FormSubmitted},
    {"form-get", "document.getElementById('get').submit()", NavigationType::FormSubmitted},
    {"link", "document.getElementById('link').click()", NavigationType::LinkClicked},
};

TEST_F(ReachTest, APagesNavigationToItsOwnAddressIsTheHostsLoad) {
  LoggingServer site({{"/own", {"text/html", kOwnPage, ""}}});
  for (const NavigationRow& row : kNavigationRows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(load(site.url(std::string("/own?nav=") + row.name)));
    const std::size_t questions = asked->questions.size();
    const std::size_t documents = site.asked("/own", "GET");
    eval("window.before = true; " + std::string(row.script));
    // The host fetched the document again and shows it: a document of its own.
    ASSERT_TRUE(until([&] {
      return site.asked("/own", "GET") > documents && eval("typeof told + ' ' + typeof before") == "object undefined";
    })) << "the host loads it";
    ASSERT_GT(asked->questions.size(), questions);
    EXPECT_EQ(asked->questions[questions].second, row.type);
    EXPECT_EQ(site.asked("/own", "POST"), 0u) << "a form's body never left";
  }
  // What reached the server is the host's own: its loads of the documents. (The engine's own
  // preconnection to a link's address as it asks about the navigation ends in the sink.)
  expectOnlyTheLayer(site);
}

// ---- every kind of request a page makes

// A page asking for everything a page can ask for, of another origin (`other`, which logs
// every connection) and of its own: markup, style sheets and what they import, frames,
// scripts and modules, script requests of every kind, a dedicated worker's,
// preconnections in the markup, by script and in a frame's answer, a name to look up
// ahead, a WebSocket, a report of a frame's content policy. Each request
// reaches its server through the host's layer, or not at all; the preconnections and
// whatever else the engine tries on its own end in the sink, and the host's log says so.
std::string everyKindPage(const LoggingServer& other) {
  const std::string o = other.url("");
  return "<html><head>"
         "<link rel='preconnect' href='" + o + "/'><link rel='preconnect' href='" + o + "/' crossorigin>"
         "<link rel='dns-prefetch' href='//dns-prefetch.invalid'>"
         "<link rel='stylesheet' href='" + o + "/style.css'>"
         "<link rel='preload' href='" + o + "/preload.js' as='script'>"
         "<link rel='modulepreload' href='" + o + "/module.js'>"
         "<link rel='prefetch' href='" + o + "/prefetch'>"
         "</head><body><p>text in the style sheet's font</p>"
         "<img src='" + o + "/img'><img srcset='" + o + "/srcset 1x'><img src='" + o + "/pic.svg'>"
         "<iframe src='" + o + "/frame.html'></iframe>"
         "<script>var told = {}; function tell(name, what) { told[name] = String(what); }"
         "function watch(name, promise) { promise.then(function () { tell(name, 'ok'); }, function (e) { tell(name, 'failed ' + e); }); }"
         "var o = '" + o + "';"
         "var l = document.createElement('link'); l.rel = 'preconnect';"
         " l.href = 'https://127.0.0.1:" + std::to_string(other.port()) + "/'; document.head.appendChild(l);"
         "fetch(o + '/keepalive', {keepalive: true}); watch('fetch', fetch(o + '/fetch'));"
         "tell('beacon', navigator.sendBeacon(o + '/beacon', 'beacon'));"
         "var x = new XMLHttpRequest(); x.open('GET', o + '/xhr'); x.onload = function () { tell('xhr', 'ok'); };"
         " x.onerror = function () { tell('xhr', 'failed'); }; x.send();"
         "watch('preflighted', fetch(o + '/preflighted', {headers: {'X-Asked': '1'}}));"
         "watch('import', import(o + '/dyn.js'));"
         "watch('wasm', WebAssembly.instantiateStreaming(fetch(o + '/w.wasm')));"
         "var source = new EventSource(o + '/events');"
         " source.onmessage = function () { source.close(); tell('events', 'ok'); };"
         "var socket = new WebSocket('ws://127.0.0.1:" + std::to_string(other.port()) + "/socket');"
         " socket.onclose = function () { tell('socket', 'closed'); };"
         "var worker = new Worker('/worker.js?o=' + encodeURIComponent(o));"
         " worker.onmessage = function (e) { if (e.data.split(',').length === 3) tell('worker', e.data); else window.workerSoFar = e.data; };"
         " worker.onerror = function (e) { window.workerSoFar = 'error ' + e.message; };"
         "</script></body></html>";
}

// The dedicated worker: a fetch, an XHR and an imported script of the other origin.
constexpr const char* kWorker =
    "var o = decodeURIComponent(location.search.slice(3)), got = [];"
    "function tell(what) { got.push(what); postMessage(got.slice().sort().join()); }"
    "fetch(o + '/w-fetch').then(function () { tell('fetch'); }, function () { tell('fetch failed'); });"
    "var x = new XMLHttpRequest(); x.open('GET', o + '/w-xhr'); x.onload = function () { tell('xhr'); };"
    " x.onerror = function () { tell('xhr failed'); }; x.send();"
    "try { importScripts(o + '/w-import.js'); tell('import'); } catch (e) { tell('import failed'); }"
    ";";

TEST_F(ReachTest, EveryKindOfRequestReachesItsServerThroughTheLayerAndTheEnginesOwnNoServer) {
  const std::string wasm("\0asm\1\0\0\0", 8);
  LoggingServer other({
      {"/style.css", {"text/css", "@import url('/import.css'); @font-face { font-family: f; src: url('/font.woff'); }"
                                  " p { font-family: f; }", ""}},
      {"/import.css", {"text/css", "body { margin: 0; }", ""}},
      {"/pic.svg", {"image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'/>", ""}},
      {"/frame.html", {"text/html",
                       "<img src='/blocked'><script>fetch('/from-frame')</script>",
                       "Link: <" + std::string("http://127.0.0.1") + ":1/>; rel=preconnect\r\n"
                       "Content-Security-Policy: img-src 'none'; report-uri /csp-report\r\n"}},
      {"/preload.js", {"application/javascript", "", ""}},
      {"/module.js", {"application/javascript", "export const x = 1;", ""}},
      {"/dyn.js", {"application/javascript", "export const y = 2;", ""}},
      {"/w.wasm", {"application/wasm", wasm, ""}},
      {"/events", {"text/event-stream", "retry: 600000\ndata: hi\n\n", ""}},
      {"/w-import.js", {"application/javascript", "var imported = 1;", ""}},
  });
  LoggingServer site({{"/page", {"text/html", everyKindPage(other), ""}},
                      {"/worker.js", {"application/javascript", kWorker, ""}}});
  ASSERT_TRUE(load(site.url("/page")));
  const std::vector<std::string> rows = {"fetch", "beacon", "xhr", "preflighted", "import", "wasm", "events", "socket",
                                         "worker"};
  ASSERT_TRUE(until([&] { return eval("Object.keys(told).length") == std::to_string(rows.size()); }, 60))
      << eval("JSON.stringify(told)") << " the worker: " << eval("String(window.workerSoFar)");
  EXPECT_EQ(eval("Object.keys(told).sort().map(function (k) { return k + '=' + told[k]; }).join(' ')"),
            "beacon=true events=ok fetch=ok import=ok preflighted=ok socket=closed wasm=ok worker=fetch,import,xhr xhr=ok");
  // What the page's markup and its frame ask for reaches the server by itself; the
  // preconnections (to `other`, and to a port the frame's answer names) end in the sink.
  const std::vector<std::string> asked = {"/style.css", "/import.css", "/font.woff", "/img", "/srcset", "/pic.svg",
                                          "/frame.html", "/from-frame", "/preload.js", "/module.js", "/keepalive",
                                          "/fetch", "/beacon", "/xhr", "/preflighted", "/dyn.js", "/w.wasm", "/events",
                                          "/w-fetch", "/w-xhr", "/w-import.js"};
  const std::string sinkLine = "tried to reach 127.0.0.1:" + std::to_string(other.port());
  EXPECT_TRUE(until([&] {
    for (const auto& path : asked)
      if (!other.asked(path)) return false;
    return !log.saying(sinkLine).empty() && !log.saying("tried to reach 127.0.0.1:1:").empty();
  })) << ::testing::PrintToString(log.saying("the engine's own network"));
  for (const auto& path : asked) EXPECT_GE(other.asked(path), 1u) << path;
  EXPECT_EQ(other.asked("/preflighted", "OPTIONS"), 1u) << "preflighted by the host";
  for (const char* never : {"/prefetch", "/blocked", "/csp-report", "/socket", "/refused"})
    EXPECT_EQ(other.asked(never), 0u) << never;
  expectOnlyTheLayer(other);
  expectOnlyTheLayer(site);
}

// ---- each view's network process

// The resident MiB of a process, 0 once it is gone.
long residentMiB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  return statm >> size >> resident ? resident * sysconf(_SC_PAGESIZE) / (1 << 20) : 0;
}

// Each view's store has a network process of its own, which holds what its pages keep
// there, Blobs among them: past its bound it is ended, the host's log says why, and the
// engine starts another for that view. The other view's network process, and what its page
// keeps there, are untouched. The page goes on in its own process: it answers, loads, keeps
// cookies again; what it kept in the ended process is gone (its Blobs are unreadable). Its
// new network process is held as the view's and cut off as the first was.
TEST_F(ReachTest, AViewsNetworkProcessOverItsBoundIsEndedAndTheOtherViewsKeepTheirs) {
  LoggingServer site({{"/page", {"text/html", "<body>page</body>", ""}}});
  ASSERT_TRUE(load(site.url("/page")));
  ASSERT_TRUE(until([&] { return view->networkProcessIdentifier() != 0; }));
  const pid_t other = view->networkProcessIdentifier();
  eval("document.cookie = 'kept=1; path=/'; 'set'");
  ASSERT_EQ(eval("document.cookie"), "kept=1");
  // Bound from the next view on (every network process's): well above what a network
  // process holds, well below what a page's Blobs add to it (some 100 MB for 160 MiB).
  const long bound = residentMiB(other) + 40;
  WebViewLimits::current().networkProcessMegabytes = static_cast<unsigned>(bound);
  auto hoarder = WebView::create({{0, 0}, {200, 120}});
  hoarder->loadHTMLStringBaseURL("<body>blobs</body>", net::URL::fromString(site.url("/hoarder")));
  WebViewLimits::current() = WebViewLimits{};
  ASSERT_TRUE(until([&] { return webkit::testing::answerOf(*hoarder, "document.readyState") == "complete"; }, 60));
  const pid_t first = hoarder->networkProcessIdentifier();
  ASSERT_NE(first, 0);
  ASSERT_NE(first, other) << "each view's store has a network process of its own";
  webkit::testing::answerOf(*hoarder, "document.cookie = 'before=1; path=/'; 'set'");
  // One Blob of 16 MiB at a time until the network process is ended (a page busy for
  // seconds in one go would be ended as not answering); then the bound is the usual one
  // again (from the next view on), so what the page does next does not end its next
  // network process too.
  webkit::testing::answerOf(*hoarder, "window.keep = []; 'ready'");
  const std::string ended = "the engine's network process (" + std::to_string(first) + ") was ended";
  for (int made = 0; made < 12 && log.saying(ended).empty(); ++made) {
    webkit::testing::answerOf(*hoarder, "keep.push(new Blob([new Uint8Array(16 << 20).fill(keep.length + 1)])); 'made'");
    until([&] { return !log.saying(ended).empty(); }, 0.5);
  }
  ASSERT_FALSE(log.saying(ended).empty()) << residentMiB(first) << " MiB";
  auto usual = WebView::create({{0, 0}, {200, 120}});
  usual->loadHTMLStringBaseURL("<body>usual</body>", net::URL::fromString(site.url("/usual")));
  const std::string made = webkit::testing::answerOf(*hoarder, "String(keep.length)");
  EXPECT_NE(log.saying(ended)[0].find(", over its bound of " + std::to_string(bound) + " MB"), std::string::npos)
      << log.saying(ended)[0];
  // The other view's network process, and its page's cookie, are as they were.
  EXPECT_EQ(view->networkProcessIdentifier(), other);
  EXPECT_EQ(eval("document.cookie"), "kept=1");
  // The page goes on, in the process it had; the engine starts another network process for
  // its view as it asks for one.
  EXPECT_TRUE(hoarder->consoleMessages().empty()) << hoarder->consoleMessages().front();
  EXPECT_EQ(webkit::testing::answerOf(*hoarder, "String(keep.length)"), made) << "the page lives on";
  EXPECT_TRUE(until([&] {
    return webkit::testing::answerOf(*hoarder, "document.cookie = 'after=1; path=/'; "
                                               "String(document.cookie.indexOf('after=1') >= 0)") == "true";
  }));
  EXPECT_EQ(webkit::testing::answerOf(*hoarder, "window.read = ''; keep[0].arrayBuffer().then(function () {"
                                                " read = 'read'; }, function (e) { read = e.name; }); 'asked'"),
            "asked");
  EXPECT_TRUE(until([&] { return webkit::testing::answerOf(*hoarder, "read") != ""; }));
  // Gone with the ended process: the engine says so as NotFoundError when it finds no
  // Blob by that address, NotReadableError when it found it and the read then failed,
  // whichever its new process meets first.
  const std::string read = webkit::testing::answerOf(*hoarder, "read");
  EXPECT_TRUE(read == "NotFoundError" || read == "NotReadableError") << read << ": a Blob of the ended process";
  // Its next network process is found (once a second at most) and held as the view's.
  EXPECT_TRUE(until([&] { return hoarder->networkProcessIdentifier() != 0; }));
  const pid_t second = hoarder->networkProcessIdentifier();
  EXPECT_NE(second, first);
  EXPECT_NE(second, other);
  webkit::testing::answerOf(*hoarder, "window.got = ''; fetch('/page').then(function (r) { return r.text(); })"
                                      ".then(function (t) { got = t; }); 'asked'");
  EXPECT_TRUE(until([&] { return webkit::testing::answerOf(*hoarder, "got") == "<body>page</body>"; }));
  // Cut off as the first was: a preconnection ends in the sink.
  net::testing::SilentServer silent;
  webkit::testing::answerOf(*hoarder, "var l = document.createElement('link'); l.rel = 'preconnect'; l.href = '" +
                                          silent.url("/") + "'; document.head.appendChild(l); 'added'");
  EXPECT_TRUE(until([&] { return !log.saying("tried to reach 127.0.0.1:" + std::to_string(silent.port())).empty(); }));
  EXPECT_EQ(silent.openConnections(), 0);
  EXPECT_TRUE(silent.paths().empty());
  EXPECT_EQ(asked->failed, 0);
  EXPECT_EQ(view->consoleMessages().size(), 0u) << view->consoleMessages().front();
  EXPECT_EQ(log.saying("the engine's network process").size(), 1u) << "ended once";
}

}  // namespace
}  // namespace webkit
