// The bodies of a page's requests, end to end in adhost against adserver, one creative per
// kind of body: each reaches the server as a browser sends it (its bytes and its
// Content-Type), or fails in the page as a network error and reaches no server; adhost
// answers right after every one.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/webkit/sanitizers.h"
#include "tools/adhost/adhost_test_support.h"
#include "tools/adserver/ad_server.h"

namespace {

struct Row {
  const char* name;
  // Sends a body to `url` and calls done('ok') once the server answered, done('failed')
  // on a network error; what it throws is told as 'thrown NAME'.
  const char* script;
  const char* outcome;      // what the page tells
  // What the server got ("" with an outcome other than "ok": nothing came); of a multipart
  // body, its parts, "name|filename|content type|content" each, by name, one a line.
  const char* body;
  const char* contentType;  // its Content-Type, "-" for none; a value ending in "=" is a prefix
  // What reached the server at the row's path with "-inner" (a request the page made from
  // inside one of its own sends): "METHOD|body", or null when nothing is looked at there.
  const char* inner = nullptr;
};

// A page's request made from its own code run inside one of its sends, whose init says
// one thing on its first read and another on its second: no body and GET first, then a
// Blob body and POST. The request goes as it said on the one read; `reads()` tells how
// many reads there were of each.
#define TWO_FACED_INIT                                                                            \
  "var reads = {body: 0, method: 0}; function twoFaced(read, first, then) {"                      \
  " reads[read]++; return reads[read] > 1 ? then : first; }"                                     \
  " var init = {get body() { return twoFaced('body', undefined, new Blob(['boom'])); },"          \
  " get method() { return twoFaced('method', 'GET', 'POST'); }};"                                 \
  " var inner = null; function innerSend() { inner = fetch(url + '-inner', init); }"              \
  " function innerDone() { if (!inner) return failed('no inner request');"                       \
  " inner.then(function () { done(reads.body === 1 && reads.method === 1 ? 'ok' : 'read ' + JSON.stringify(reads)); },"\
  " failed); }"

const Row kRows[] = {
    {"text", "fetch(url, {method: 'POST', body: 'h\\u00e9llo'}).then(ok, failed)", "ok", "h\xC3\xA9llo",
     "text/plain;charset=UTF-8"},
    {"array-buffer", "fetch(url, {method: 'POST', body: new Uint8Array([104, 105, 0, 255]).buffer}).then(ok, failed)",
     "ok", "", "-"},  // "hi", a zero byte and 0xFF
    {"typed-array", "var x = new XMLHttpRequest(); x.open('POST', url); x.onload = ok; x.onerror = failed;"
                    " x.send(new Uint16Array([0x6968]));",
     "ok", "hi", "-"},
    {"blob", "fetch(url, {method: 'POST', body: new Blob(['hel', 'lo'], {type: 'text/plain'})}).then(ok, failed)", "ok",
     "hello", "text/plain"},
    {"blob-xhr", "var x = new XMLHttpRequest(); x.open('POST', url); x.onload = ok; x.onerror = failed;"
                 " x.send(new Blob(['hello']));",
     "ok", "hello", "-"},
    {"blob-xhr-typed-by-page", "var x = new XMLHttpRequest(); x.open('POST', url); x.onload = ok; x.onerror = failed;"
                               " x.setRequestHeader('Content-Type', 'application/json');"
                               " x.send(new Blob(['{}'], {type: 'text/plain'}));",
     "ok", "{}", "application/json"},
    {"file-in-form", "var f = new FormData(); f.append('a', '1');"
                     " f.append('f', new File(['data'], 'x.txt', {type: 'text/plain'}));"
                     " fetch(url, {method: 'POST', body: f}).then(ok, failed)",
     "ok", "a|||1\nf|x.txt|text/plain|data", "multipart/form-data; boundary="},
    {"blob-in-form-xhr", "var f = new FormData(); f.append('b', new Blob(['bytes']));"
                         " var x = new XMLHttpRequest(); x.open('POST', url); x.onload = ok; x.onerror = failed;"
                         " x.send(f);",
     "ok", "b|blob|application/octet-stream|bytes", "multipart/form-data; boundary="},
    {"search-params", "fetch(url, {method: 'POST', body: new URLSearchParams({a: '1 2', b: '\\u00e9'})}).then(ok, failed)",
     "ok", "a=1+2&b=%C3%A9", "application/x-www-form-urlencoded;charset=UTF-8"},
    {"request-object", "fetch(new Request(url, {method: 'POST', body: new Blob(['put'])})).then(ok, failed)", "ok", "put",
     "-"},
    {"beacon-text", "done(navigator.sendBeacon(url, 'beacon') ? 'ok' : 'refused')", "ok", "beacon",
     "text/plain;charset=UTF-8"},
    {"beacon-blob", "done(navigator.sendBeacon(url, new Blob(['{\"m\":1}'], {type: 'text/plain'})) ? 'ok' : 'refused')",
     "ok", "{\"m\":1}", "text/plain"},
    {"beacon-form", "var f = new FormData(); f.append('v', new Blob(['view']), 'v.bin'); f.append('s', '\\u00e9 \"q\"');"
                    " done(navigator.sendBeacon(url, f) ? 'ok' : 'refused')",
     "ok", "s|||\xC3\xA9 \"q\"\nv|v.bin|application/octet-stream|view", "multipart/form-data; boundary="},
    // Bodies that cannot be sent as a browser sends them fail in the page.
    {"sync-xhr-blob", "var x = new XMLHttpRequest(); x.open('POST', url, false); x.send(new Blob(['s'])); ok()",
     "thrown NetworkError", "", ""},
    {"over-the-bound", "fetch(url, {method: 'POST', body: new ArrayBuffer((16 << 20) + 1)}).then(ok, failed)", "failed",
     "", ""},
    {"worker-blob", "var w = new Worker(URL.createObjectURL(new Blob([\"fetch('\" + url + \"', {method: 'POST',"
                    " body: new Blob(['w'])}).then(function () { postMessage('ok'); }, function () {"
                    " postMessage('failed'); })\"]))); w.onmessage = function (e) { done(e.data); }",
     "failed", "", ""},
    // A page that changed the interfaces a body's bytes are made with before its first body
    // changes only what the gate checks: bytes over the bound, or a request whose own
    // method says otherwise than the engine's, still fail in the page.
    {"changed-blob-read", "Blob.prototype.arrayBuffer = function () { return Promise.resolve(new ArrayBuffer((16 << 20) + 1)); };"
                          " var f = new FormData(); f.append('b', new Blob(['x']));"
                          " fetch(url, {method: 'POST', body: f}).then(ok, failed)",
     "failed", "", ""},
    {"changed-request-method", "Object.defineProperty(Request.prototype, 'method', {get: function () { return 'GET'; }});"
                               " fetch(url, {method: 'POST', body: new Blob(['x'])}).then(ok, failed)",
     "failed", "", ""},
    // What the rest of a body's path is made of is put in a window only when its first body
    // needs it, after the page's scripts ran: a page that replaced the script built-ins and
    // the Request constructor first still has its bodies made and checked with the ones the
    // window had before any of its scripts ran (a multipart body, which goes through all of
    // them), and a second body in the window goes the same way as the first.
    {"changed-built-ins-first", "var f = new FormData(); f.append('a', 'x\\ny'); f.append('b', new Blob(['bytes']), 'b.bin');"
                                " Reflect.apply = function () { throw new Error('page apply'); };"
                                " String.prototype.replace = function () { return 'page'; };"
                                " String.prototype.match = function () { return ['', 'page']; };"
                                " Math.random = function () { return 0.5; }; Math.floor = function () { return 0; };"
                                " Object.getOwnPropertyDescriptor = function () { return {get: function () { return 'page'; }}; };"
                                " window.Request = function () { throw new Error('page Request'); };"
                                " var x = new XMLHttpRequest(); x.open('POST', url); x.onerror = failed;"
                                " x.onload = function () { var y = new XMLHttpRequest(); y.open('POST', url + '-again');"
                                " y.onload = ok; y.onerror = failed; y.send(new Blob(['again'])); }; x.send(f);",
     "ok", "a|||x\r\ny\nb|b.bin|application/octet-stream|bytes", "multipart/form-data; boundary="},
    // The page's own code run inside a send (a listener, a getter, a conversion, a Proxy's
    // trap) opens no way for its own requests: the outer body goes as sent, the inner
    // request goes as its init said on the one read of it (GET, no body), and the host
    // lives on.
    {"inner-from-xhr-loadstart", TWO_FACED_INIT
     " var x = new XMLHttpRequest(); x.open('POST', url); x.onerror = failed; x.onloadstart = innerSend;"
     " x.onload = innerDone; x.send('plain')",
     "ok", "plain", "text/plain;charset=UTF-8", "GET|"},
    {"inner-from-beacon-url", TWO_FACED_INIT
     " var beaconSent = navigator.sendBeacon({toString: function () { innerSend(); return url; }}, 'beacon');"
     " if (beaconSent) innerDone(); else done('refused')",
     "ok", "beacon", "text/plain;charset=UTF-8", "GET|"},
    {"inner-from-beacon-url-to-primitive", TWO_FACED_INIT
     " var beaconSent = navigator.sendBeacon({[Symbol.toPrimitive]: function () { innerSend(); return url; }},"
     " new Uint8Array([104, 105]));"
     " if (beaconSent) innerDone(); else done('refused')",
     "ok", "hi", "-", "GET|"},
    {"inner-proxy-init", "var reads = {}; var init = new Proxy({}, {get: function (t, k) {"
     " if (typeof k !== 'string') return undefined; reads[k] = (reads[k] || 0) + 1;"
     " if (k === 'body') return reads[k] > 1 ? new Blob(['boom']) : undefined;"
     " if (k === 'method') return reads[k] > 1 ? 'POST' : 'HEAD'; return undefined; }});"
     " var inner = null; var x = new XMLHttpRequest(); x.open('POST', url); x.onerror = failed;"
     " x.onloadstart = function () { inner = fetch(url + '-inner', init); };"
     " x.onload = function () { inner.then(function () {"
     " done(reads.body === 1 && reads.method === 1 ? 'ok' : 'read ' + JSON.stringify(reads)); }, failed); };"
     " x.send(new Uint8Array([111, 107]))",
     "ok", "ok", "-", "HEAD|"},
    {"inner-value-of-method", TWO_FACED_INIT
     " init = {get body() { return twoFaced('body', undefined, new Blob(['boom'])); },"
     " method: {__proto__: null, valueOf: function () { reads.method++; return reads.method > 1 ? 'POST' : 'GET'; }}};"
     " var x = new XMLHttpRequest(); x.open('POST', url); x.onerror = failed; x.onloadstart = innerSend;"
     " x.onload = innerDone; x.send('plain')",
     "ok", "plain", "text/plain;charset=UTF-8", "GET|"},
};

class HostileRequestBodiesTest : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override {
    nlohmann::json s = {{"ads", nlohmann::json::object()}, {"ad_rules", nlohmann::json::array()}};
    for (const Row& row : kRows) {
      const std::string page =
          std::string("<body style='margin:0;background:#0a5'><script>var url = '{base}/bodies/") + row.name +
          "'; window.sent = '';"
          " function done(v) { window.sent = String(v); } function ok() { done('ok'); }"
          " function failed(e) { window.why = String(e); done('failed'); }"
          " try { " + row.script + "; } catch (e) { done('thrown ' + e.name); }</script></body>";
      s["ads"][row.name] = {{"body", page}};
      s["ad_rules"].push_back({{"when", {{"slotname", row.name}}}, {"ad", row.name}});
    }
    // Ten bodies of 12 MiB at once to a server that takes them and never answers.
    s["ads"]["flood"] = {
        {"body", "<body><script>window.failures = 0; window.flood = function () {"
                 " var bytes = new Uint8Array(12 << 20); for (var i = 0; i < 10; i++)"
                 " fetch('{base}/bodies/held', {method: 'POST', body: bytes})"
                 ".then(null, function () { window.failures++; }); return 'sent'; };</script></body>"}};
    s["ad_rules"].push_back({{"when", {{"slotname", "flood"}}}, {"ad", "flood"}});
    s["hang_paths"] = {"/bodies/held"};
    return s;
  }
  // adhost's resident memory now, in MiB (from the kernel's account of it).
  long residentMiB() const {
    std::ifstream status("/proc/" + std::to_string(host_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
  }
};

TEST_F(HostileRequestBodiesTest, EveryBodyReachesItsServerAsABrowserSendsItOrFailsInThePage) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    expect("kvr-banner " + name + " mrec unit " + name, "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
    // The page tells once the server answered or its request failed (the page's requests
    // run on real time).
    const std::string told = jsOnceSet(name, "window.sent");
    EXPECT_EQ(told, row.outcome) << js(name, "window.why");
    // adhost answers right after the page acted.
    EXPECT_EQ(js(name, "1 + 1"), "2");
    const std::string path = "/bodies/" + name;
    if (std::string(row.outcome) != "ok") {
      EXPECT_TRUE(server_->requestsForPath(path).empty()) << "a refused body reached the server";
      continue;
    }
    if (row.inner) {
      const auto inner = server_->requestsForPath(path + "-inner");
      EXPECT_EQ(inner.size(), 1u) << "requests from inside a send";
      if (!inner.empty()) {
        EXPECT_EQ(inner.front().method + "|" + inner.front().body, row.inner);
      }
    }
    if (hits(path) != 1u) {
      ADD_FAILURE() << "the server got " << server_->requestsForPath(path).size() << " requests";
      continue;
    }
    const auto got = server_->requestsForPath(path).front();
    const std::string want = row.name == std::string("array-buffer") ? std::string("hi\0\xFF", 4) : row.body;
    const std::string type = got.headers.count("content-type") ? got.headers.at("content-type") : "-";
    const std::string wantType = row.contentType;
    if (wantType.back() == '=') {
      // The server's HTTP library read the body as multipart by the boundary its
      // Content-Type names: the parts came whole, as written.
      ASSERT_EQ(type.rfind(wantType, 0), 0u) << type;
      std::string parts;
      for (const auto& part : got.parts) parts += (parts.empty() ? "" : "\n") + part;
      EXPECT_EQ(parts, want);
    } else {
      EXPECT_EQ(got.body, want);
      EXPECT_EQ(type, wantType);
    }
  }
}

}  // namespace

// A page that posts ten bodies of 12 MiB to a server that never answers holds two of them
// in flight (the page's bound of bodies in the line, 32 MiB); the other eight fail at once
// in the page and never reach the server; adhost answers throughout, and gives the memory
// back once the page goes.
TEST_F(HostileRequestBodiesTest, APagesBodiesInFlightAreBoundedWhereItsRequestsBegin) {
  expect("kvr-banner flood mrec unit flood", "ok flood KVRBannerView");
  expect("load flood", "ok loading");
  expect("wait flood adViewDidReceiveAd", "ok flood adViewDidReceiveAd:");
  const long before = residentMiB();
  ASSERT_GT(before, 0);
  EXPECT_EQ(js("flood", "flood()"), "sent");
  std::string failures;
  waitUntil([&] { return (failures = js("flood", "window.failures")) == "8"; }, 20, std::chrono::milliseconds(50));
  EXPECT_EQ(failures, "8") << send("log");
  EXPECT_EQ(hits("/bodies/held", 2), 2u);
  // A request the page makes once the eight have failed reaches the server after them, had
  // they gone out; none did.
  EXPECT_EQ(js("flood", "fetch('" + server_->baseURL() + "/bodies/after'), 'asked'"), "asked");
  EXPECT_EQ(hits("/bodies/after", 1), 1u);
  EXPECT_EQ(server_->requestsForPath("/bodies/held").size(), 2u);
  EXPECT_EQ(js("flood", "1 + 1"), "2");
  // The page goes: its held requests end, and what their bodies took goes back (the
  // allocator keeps what the first 16 MiB body raised its mmap threshold to, unless it is
  // handed back). Ten bodies of 16 MiB left 258 MiB behind.
  expect("remove flood", "ok removed flood");
  // AddressSanitizer holds freed memory in its quarantine (256 MiB) instead of handing it
  // back, so a host built with it keeps what the bodies took whatever the host does.
  if (WV_UNDER_ADDRESS_SANITIZER) return;
  long now = 0;
  waitUntil([&] { return (now = residentMiB()) - before < 64; }, 15, std::chrono::milliseconds(50));
  EXPECT_LT(now - before, 64) << "adhost went from " << before << " to " << now << " MiB";
}
