/*
 * Checks how a response's cache expiry is worked out, how cache keys are formed, and how
 * QMAURLConnection behaves against loopback servers. The connection tests share one fixture: it
 * clears the process-wide cache and serves httplib routes for redirects, cacheable ads, 404s,
 * binary bodies, long chunked bodies and broken transfers. A Recorder delegate logs each callback
 * as a short string, so a test can compare the exact order of callbacks. Each load is driven by
 * spinning the main run loop until the Recorder sees a finish or a failure. A raw socket server
 * covers the charset cases that httplib cannot produce.
 */
#include "ads/services/url_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "ads/services/test_support.h"
#include "platform/net/http_date.h"
#include "platform/net/test_server.h"

namespace {

using foundation::Clock;
using foundation::Date;

net::URL url(const std::string& text) { return *net::URL::fromString(text); }

constexpr double kNow = 1'500'000'000;  // the fixture's hand-driven wall clock

std::string httpDate(double t) { return net::formatHTTPDateWithoutZone(t) + " GMT"; }

// "Café" as UTF-8 and as Latin-1 bytes (which are not UTF-8), and the start of a picture.
const std::string kCafeUTF8 = "Caf\xC3\xA9";
// These are raw bytes, not text. The answer and the charset it declares decide how the connection
// turns them into a string.
const std::string kCafeLatin1 = "Caf\xE9";
const std::string kPicture("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF", 17);

// One case of the charset table. TextServer serves `bytes` under `contentType`, and the test
// expects the delegate to receive `text`, where nullopt means the body was judged not to be text.
struct TextCase {
  const char* what;
  const char* contentType;  // none: the answer has no Content-Type
  std::string bytes;
  std::optional<std::string> text;
};
const TextCase kTextCases[] = {
    {"untyped UTF-8", nullptr, kCafeUTF8, kCafeUTF8},
    {"untyped, not UTF-8", nullptr, kCafeLatin1, std::nullopt},
    {"untyped picture bytes", nullptr, kPicture, std::nullopt},
    {"no charset, UTF-8", "text/html", kCafeUTF8, kCafeUTF8},
    {"no charset, not UTF-8", "text/html", kCafeLatin1, std::nullopt},
    {"UTF-8 declared, UTF-8", "text/html; charset=utf-8", kCafeUTF8, kCafeUTF8},
    {"UTF-8 declared, not UTF-8", "text/html; charset=UTF-8", kCafeLatin1, std::nullopt},
    {"UTF-8 by its byte order mark, not UTF-8", "text/html", "\xEF\xBB\xBF" + kCafeLatin1, std::nullopt},
    {"UTF-8 by its byte order mark, UTF-8: the mark is no text", "text/html", "\xEF\xBB\xBF" + kCafeUTF8, kCafeUTF8},
    {"a byte order mark outranks the page's meta", "text/html", "\xEF\xBB\xBF<meta charset=latin1>" + kCafeUTF8,
     "<meta charset=latin1>" + kCafeUTF8},
    {"Latin-1 declared, Latin-1", "text/html; charset=ISO-8859-1", kCafeLatin1, kCafeUTF8},
    {"Latin-1 declared, UTF-8 bytes", "text/html; charset=latin1", kCafeUTF8, "Caf\xC3\x83\xC2\xA9"},
    {"Latin-1 by the page's meta", "text/html", "<meta charset=latin1>" + kCafeLatin1,
     "<meta charset=latin1>" + kCafeUTF8},
    {"untyped, Latin-1 by the page's meta", nullptr, "<meta charset=latin1>" + kCafeLatin1,
     "<meta charset=latin1>" + kCafeUTF8},
    {"bogus charset, UTF-8", "text/html; charset=no-such-thing", kCafeUTF8, kCafeUTF8},
    {"bogus charset, not UTF-8", "text/html; charset=no-such-thing", kCafeLatin1, std::nullopt},
    {"UTF-7 is never honoured: UTF-8 rules", "text/html; charset=utf-7", kCafeLatin1, std::nullopt},
    {"typed binary, not UTF-8", "application/octet-stream", "\xFF\xFE", std::nullopt},
    {"typed binary, UTF-8", "application/octet-stream", kCafeUTF8, kCafeUTF8},
    {"empty", nullptr, "", ""},
};

TEST(ResponseExpiry, FollowsPragmaCacheControlAndExpiresAgainstTheServerDate) {
  qma_test::ScopedManualClock clock(kNow);
  struct Case {
    const char* name;
    net::HTTPHeaders headers;
    std::optional<double> expiry;  // seconds from now
  };
  // Each case's expiry is measured from kNow. For example, a Date of kNow-10 with max-age=300
  // expires at Date+300, which is kNow+290. A lifetime taken from Expires minus Date is added to
  // the local clock, not to the server's Date.
  const Case cases[] = {
      {"max-age counts from the server's Date", {{"Date", httpDate(kNow - 10)}, {"Cache-Control", "max-age=300"}}, 290},
      {"no Date: from now", {{"Cache-Control", "public, max-age=60"}}, 60},
      {"no-store wins", {{"Cache-Control", "private, no-store, max-age=300"}}, std::nullopt},
      {"max-age=0", {{"Cache-Control", "max-age=0"}, {"Expires", httpDate(kNow + 100)}}, std::nullopt},
      {"unreadable max-age falls to Expires",
       {{"Date", httpDate(kNow)}, {"Cache-Control", "max-age=abc"}, {"Expires", httpDate(kNow + 3600)}},
       3600},
      {"Pragma no-cache", {{"Pragma", "no-cache"}, {"Expires", httpDate(kNow + 3600)}}, std::nullopt},
      {"Expires equal to Date", {{"Date", httpDate(kNow)}, {"Expires", httpDate(kNow)}}, std::nullopt},
      {"server lifetime on the local clock",
       {{"Date", httpDate(kNow - 86400)}, {"Expires", httpDate(kNow - 86400 + 3600)}},
       3600},
      {"asctime and RFC 850 dates",
       {{"Date", "Fri Jul 14 02:40:00 2017"}, {"Expires", "Friday, 14-Jul-17 03:40:00 GMT"}},
       3600},
      {"unreadable Date counts as now", {{"Date", "yesterday"}, {"Cache-Control", "max-age=60"}}, 60},
      {"nothing to go by", {{"Date", httpDate(kNow)}}, std::nullopt},
      {"unreadable Expires", {{"Expires", "0"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the headers vary between cases. The URL and the status stay fixed so that nothing else
    // can change the expiry.
    net::URLResponse response{url("http://h/"), true, 200, c.headers, "", -1};
    auto expiry = qma_expirationDate(response);
    if (c.expiry) {
      ASSERT_TRUE(expiry) << c.name;
      EXPECT_EQ(expiry->timeIntervalSince1970, kNow + *c.expiry) << c.name;
    } else {
      EXPECT_FALSE(expiry) << c.name;
    }
  }
}

TEST(ResponseCacheKey, AdURLsOfOneSlotShareAnEntry) {
  auto key = &QMAURLConnection::cacheKeyForURL;
  // A URL with a slotname is keyed only by host, path and slotname, so the order of parameters and
  // the other parameters do not matter.
  EXPECT_EQ(key(url("http://ads/get?slotname=s1&seq=1")), key(url("http://ads/get?seq=2&slotname=s1")));
  EXPECT_NE(key(url("http://ads/get?slotname=s1")), key(url("http://ads/get?slotname=s2")));
  EXPECT_NE(key(url("http://ads/get?slotname=s1")), key(url("http://ads/other?slotname=s1")));
  // Without slotname the whole URL text is hashed, so any change to a parameter gives a new key.
  EXPECT_NE(key(url("http://ads/get?a=1")), key(url("http://ads/get?a=2")));
  // An MD5 digest is always 16 bytes long.
  EXPECT_EQ(key(url("http://ads/get?a=1")).size(), 16u);
}

// Records what the delegate hears. "done" is set by both the finish and the failure callbacks,
// which is the condition runUntilDone waits on.
struct Recorder : QMAURLConnectionDelegate {
  std::vector<std::string> events;
  std::optional<std::string> body;
  std::optional<net::URL> baseURL;
  std::optional<foundation::Error> error;
  bool allowCache = false;
  bool vetoRedirects = false;
  bool done = false;

  std::optional<foundation::Error> connectionShouldRedirectToURL(QMAURLConnection&, const net::URL& u) override {
    events.push_back("should redirect " + u.path());
    // Any error here stops the load. The domain "test" lets the failure line show that the error
    // came from this veto.
    if (vetoRedirects) return foundation::Error{"test", 7, {}};
    return std::nullopt;
  }
  void connectionLoadDidReceiveRedirectResponse(QMAURLConnection&, const net::URLResponsePtr& r) override {
    events.push_back("redirect " + std::to_string(r->statusCode));
  }
  bool connectionLoadShouldUseCachedResponse(QMAURLConnection&, const net::URLResponsePtr& r) override {
    events.push_back("response " + std::to_string(r->statusCode));
    return allowCache;
  }
  void connectionLoadDidReceiveCachedResponse(QMAURLConnection&, const net::URLResponsePtr&) override {
    events.push_back("cached");
  }
  void connectionLoadDidFinishBaseURL(QMAURLConnection&, const std::optional<std::string>& b,
                                      const std::optional<net::URL>& base) override {
    events.push_back("finish " + b.value_or("<not text>"));
    body = b;
    baseURL = base;
    done = true;
  }
  void connectionLoadDidFailHttpStatusCode(QMAURLConnection&, const std::optional<foundation::Error>& e,
                                           long status) override {
    // The error's domain is appended only when an error is given, so a failure with no error logs
    // just the status.
    events.push_back("fail " + std::to_string(status) + (e ? " " + e->domain : ""));
    error = e;
    done = true;
  }
};

// A bare HTTP/1.1 server on 127.0.0.1 that answers "/text/N" with the Nth case of the text
// table exactly as the case says, with no Content-Type at all when it has none (which
// httplib would add), one request per connection, then closes it.
class TextServer {
 public:
  // Listens on loopback with a backlog of 16. The chosen port is written into port_, so url()
  // works as soon as the constructor returns.
  TextServer() {
    listen_ = net::testing::listenOnLoopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TextServer() {
    // shutdown makes the blocked accept4 fail, so serve() returns and the join cannot hang.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  TextServer(const TextServer&) = delete;
  TextServer& operator=(const TextServer&) = delete;
  std::string url(std::size_t n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/text/" + std::to_string(n);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      // Reads only up to the end of the headers. These GET requests carry no body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto at = request.find("/text/");
      // The index is the number after "/text/", which is 6 characters long. A request without that
      // path yields SIZE_MAX and falls through to the 404.
      const std::size_t index = at == std::string::npos ? SIZE_MAX : std::strtoul(request.c_str() + at + 6, nullptr, 10);
      std::string answer;
      if (index < std::size(kTextCases)) {
        const auto& c = kTextCases[index];
        // Built by hand so that a case with no Content-Type really sends none. Connection: close
        // and an exact Content-Length tell the client where the body ends.
        answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(c.bytes.size()) + "\r\n";
        if (c.contentType) answer += std::string("Content-Type: ") + c.contentType + "\r\n";
        answer += "\r\n" + c.bytes;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      }
      // A write may send only part of the answer, so it loops until everything is sent or the
      // socket fails.
      for (std::size_t done = 0; done < answer.size();) {
        const ssize_t n = write(fd, answer.data() + done, answer.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// About 1.5 MB of numbered lines, so a piece out of place or lost shows.
const std::string& longBody() {
  static const std::string text = [] {
    std::string t;
    // Numbered lines make every line distinct, so a lost or duplicated piece changes the text.
    for (int line = 0; t.size() < 1500000; ++line) t += "line " + std::to_string(line) + "\n";
    return t;
  }();
  return text;
}

struct URLConnectionTest : qma_test::DeviceRootTest {
  net::testing::TestServer server;
  std::atomic<int> hits{0};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  void SetUp() override {
    DeviceRootTest::SetUp();
    // The cache is shared by the whole process, so each test starts with it empty.
    QMAURLConnection::clearCache();
    auto& s = server.server();
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ad", 302); });
    s.Get("/ad", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=60");
      // The counter makes each network hit visible in the body: "ad 1", then "ad 2", and so on.
      res.set_content("ad " + std::to_string(++hits), "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    s.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("\xff\xfe", 2), "application/octet-stream");
    });
    // A long body in chunks of uneven sizes, which the transfer hands over in many pieces.
    s.Get("/pieces", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=60");
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        const std::string& all = longBody();
        if (offset >= all.size()) {
          sink.done();
          return true;
        }
        // Chunk sizes grow with the offset and wrap every 70000 bytes. Offset 0 gives 1000 bytes,
        // offset 1000 gives 2000, and offset 70000 gives 1000 again. The last chunk is cut to what
        // remains.
        const std::size_t size = std::min<std::size_t>(all.size() - offset, 1000 + offset % 70000);
        sink.write(all.data() + offset, size);
        return true;
      });
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write("part", 4);
        // Returning false aborts the transfer after "part", so the client sees the response break
        // mid-body.
        return offset == 0;  // the second call gives up mid-body
      });
    });
    server.start();
  }

  bool start(const std::shared_ptr<QMAURLConnection>& c, const std::string& path,
             foundation::Error* error = nullptr) {
    recorder->done = false;
    // Each start resets "done", so runUntilDone waits for this load and not for an earlier one.
    return c->startWithRequestURLDelegateError(net::URLRequest(url(server.url(path))), recorder, error);
  }
  void runUntilDone() {
    // Times out after 10 seconds instead of hanging if the delegate is never told anything.
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return recorder->done; }, 10));
  }
};

TEST_F(URLConnectionTest, LoadsFollowingRedirectsAndReportsTheBodyWithItsBaseURL) {
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/start"));
  EXPECT_TRUE(c->isInProgress());
  runUntilDone();
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"should redirect /ad", "redirect 302", "response 200", "finish ad 1"}));
  EXPECT_EQ(recorder->baseURL->absoluteString(), server.url("/ad"));
  EXPECT_FALSE(c->isInProgress());
  EXPECT_FALSE(c->sourceURL());
  // Both sourceURL being cleared and the empty cache show that a finished load keeps nothing.
  EXPECT_EQ(QMAURLConnection::memoryCache().count(), 0u);  // the delegate did not allow the cache
}

TEST_F(URLConnectionTest, ABodyInManyPiecesArrivesWholeInOrderAndIsCachedWhole) {
  recorder->allowCache = true;
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/pieces"));
  runUntilDone();
  const std::string& expected = longBody();
  ASSERT_TRUE(recorder->body);
  EXPECT_EQ(recorder->body->size(), expected.size());
  EXPECT_TRUE(*recorder->body == expected);  // not EXPECT_EQ: a failure would print 1.5 MB
  EXPECT_FALSE(c->receivedData());  // stopped: nothing kept

  // The cache holds the whole body too.
  recorder->body.reset();
  // The second start is answered from the cache at once, so the load is not in progress when start
  // returns.
  ASSERT_TRUE(start(c, "/pieces"));
  EXPECT_FALSE(c->isInProgress());
  ASSERT_TRUE(recorder->body);
  EXPECT_TRUE(*recorder->body == expected);
}

TEST_F(URLConnectionTest, AnAllowedCacheAnswersLaterStartsUntilTheEntryGoesStale) {
  recorder->allowCache = true;
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/ad"));
  runUntilDone();
  EXPECT_EQ(QMAURLConnection::memoryCache().count(), 1u);

  // The same object now asks the cache before the network, at once.
  recorder->events.clear();
  ASSERT_TRUE(start(c, "/ad"));
  EXPECT_FALSE(c->isInProgress());
  // The object that stored the entry gets the cached body without the network and without a new
  // "response" callback. The hit counter staying at 1 proves this.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"cached", "finish ad 1"}));
  EXPECT_EQ(hits, 1);

  // Another object hears the network's response first, then takes the cached body.
  auto other = QMAURLConnection::create();
  recorder->events.clear();
  ASSERT_TRUE(start(other, "/ad"));
  runUntilDone();
  // A new object first needs a network response for its delegate to allow the cache. The server is
  // hit, giving hits 2, yet the cached "ad 1" is delivered.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "cached", "finish ad 1"}));
  EXPECT_FALSE(other->isInProgress());

  Clock::advance(61);
  recorder->events.clear();
  ASSERT_TRUE(start(c, "/ad"));
  runUntilDone();
  // Past the 60-second max-age the entry is stale, so this goes to the network. It is the server's
  // third hit, after the first load and the other object's load.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 200", "finish ad 3"}));
}

TEST_F(URLConnectionTest, AStartWhileLoadingIsRefusedAndKeepsTheRunningLoad) {
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/ad"));
  auto intruder = std::make_shared<Recorder>();
  foundation::Error error;
  // The refused start goes to a different delegate and URL. The running /ad load must keep its own
  // delegate.
  EXPECT_FALSE(c->startWithRequestURLDelegateError(net::URLRequest(url(server.url("/missing"))), intruder, &error));
  EXPECT_EQ(error.domain, "com.quillon.ads");
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Ignoring -- Currently loading " + server.url("/ad"));
  runUntilDone();
  EXPECT_EQ(recorder->body, "ad 1");
  EXPECT_TRUE(intruder->events.empty());
}

TEST_F(URLConnectionTest, AVetoedRedirectFailsWithTheDelegatesErrorBeforeTheRedirectNotice) {
  recorder->vetoRedirects = true;
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/start"));
  runUntilDone();
  // A second load flushes anything the vetoed one could still have sent.
  auto probe = std::make_shared<Recorder>();
  auto p = QMAURLConnection::create();
  p->startWithRequestURLDelegateError(net::URLRequest(url(server.url("/missing"))), probe);
  ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return probe->done; }, 10));
  // The failure carries status -1 and the veto's domain, and the redirect notice still comes after
  // it. The 0 hits show that /ad was never fetched.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"should redirect /ad", "fail -1 test", "redirect 302"}));
  EXPECT_FALSE(c->isInProgress());
  EXPECT_EQ(c->destinationURL()->absoluteString(), server.url("/ad"));
  EXPECT_EQ(hits, 0);
}

TEST_F(URLConnectionTest, ARequestNoConnectionCanCarryFailsAndLeavesTheObjectFree) {
  auto c = QMAURLConnection::create();
  foundation::Error error;
  recorder->done = false;
  // The ftp URL fails before any connection exists. The delegate hears the failure first, and the
  // refusal uses the same code 2 as the busy refusal.
  EXPECT_FALSE(c->startWithRequestURLDelegateError(net::URLRequest(url("ftp://127.0.0.1/x")), recorder, &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(recorder->events, std::vector<std::string>{"fail -1"});
  EXPECT_FALSE(c->isInProgress());
  // The failed start left the object free, so a normal load works at once.
  ASSERT_TRUE(start(c, "/ad"));
  runUntilDone();
  EXPECT_EQ(recorder->body, "ad 1");
}

TEST_F(URLConnectionTest, StatusesBodiesAndBrokenTransfers) {
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/missing"));
  runUntilDone();
  // A 404 still finishes with its body. Judging the status is left to the delegate.
  EXPECT_EQ(recorder->events.back(), "finish gone");  // the delegate judges the status

  ASSERT_TRUE(start(c, "/binary"));
  runUntilDone();
  // The two binary bytes are not UTF-8, so the delegate gets no text.
  EXPECT_FALSE(recorder->body);

  ASSERT_TRUE(start(c, "/broken"));
  runUntilDone();
  EXPECT_EQ(recorder->events.back(), "fail 503 net.load");

  // The server is started only to learn a free port, then stopped, so the URL points at nothing.
  net::testing::TestServer closed;
  closed.start();
  auto dead = closed.url("/x");
  closed.stop();
  recorder->done = false;
  ASSERT_TRUE(c->startWithRequestURLDelegateError(net::URLRequest(url(dead)), recorder));
  runUntilDone();
  EXPECT_EQ(recorder->events.back(), "fail -1 net.load");
}

// A text answer is read by the charset it declares; bytes not valid there never cost it
// its text. A binary answer has text only when its bytes are UTF-8.
// An answer that declares no charset is UTF-8, and bytes that are not give no text (binary
// bytes served untyped are no ad); so is one that declares UTF-8 or a charset no browser
// knows. Another declared charset is read as a browser reads it.
TEST_F(URLConnectionTest, TextIsUTF8UnlessTheAnswerDeclaresAnotherCharset) {
  TextServer texts;
  for (std::size_t i = 0; i < std::size(kTextCases); ++i) {
    const auto& c = kTextCases[i];
    auto connection = QMAURLConnection::create();
    recorder->done = false;
    // Each case uses a new connection, so nothing cached or left over from an earlier case can
    // answer.
    ASSERT_TRUE(connection->startWithRequestURLDelegateError(net::URLRequest(url(texts.url(i))), recorder));
    runUntilDone();
    EXPECT_EQ(recorder->body, c.text) << c.what;
  }
}

TEST_F(URLConnectionTest, CancelSilencesTheDelegateAndStopKeepsIt) {
  auto c = QMAURLConnection::create();
  ASSERT_TRUE(start(c, "/ad"));
  c->cancel();
  EXPECT_FALSE(c->delegate());
  EXPECT_FALSE(c->isInProgress());
  ASSERT_TRUE(start(c, "/ad"));
  c->stop();
  EXPECT_EQ(c->delegate(), recorder);
  ASSERT_TRUE(start(c, "/missing"));
  runUntilDone();
  // Only the /missing load's two events appear, so neither the cancelled load nor the stopped one
  // reported anything.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"response 404", "finish gone"}));
}

}  // namespace
