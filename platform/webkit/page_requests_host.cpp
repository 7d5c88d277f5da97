// The pages' requests as the host answers them: each one the engine hands over is loaded
// through the URL-protocol registry or the network, asked about first where a browser would
// send a preflight. On the main thread.
#include "platform/webkit/engine_host.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/net/connection.h"
#include "platform/webkit/engine.h"
#include "platform/webkit/web_view.h"

namespace webkit::engine {

namespace {

// The most bytes a page's resource may bring: a rich-media creative's video or picture runs
// to a few megabytes, an endless answer is cut here. The body streams to the engine as it
// arrives, so this process never holds much of it at once.
constexpr std::size_t kMaxResourceBytes = 32u << 20;
// And the longest it may take: that much on a slow network, not an answer that drips.
constexpr double kResourceTimeout = 600;

// ---- requests of pages, answered through the URL-protocol registry or the network

// The engine's referrer policy (strict-origin-when-cross-origin) cuts the Referer of a
// request to another origin down to the page's origin; the phone's web view sends the
// page's whole address (no-referrer-when-downgrade), and ad pages and the URL protocols
// that answer them (the MRAID script's, which knows an ad by its page) rely on it. A
// Referer that is the cut form of the view's own document gets the whole address back
// (its fragment left out), except from an https page to an http address, where the engine
// sends none anyway. Requests of a frame of the document's origin count as the document's.
void giveBackDocumentReferer(const std::string& documentURL, net::URLRequest& r) {
  auto referer = r.headers.get("Referer");
  if (!referer) return;
  const std::string_view document = documentURL;
  const bool https = document.rfind("https://", 0) == 0;
  if (!https && document.rfind("http://", 0) != 0) return;
  const std::size_t hostStart = document.find("://") + 3;
  const std::size_t pathStart = document.find_first_of("/?#", hostStart);
  const std::string origin = std::string(document.substr(0, pathStart)) + "/";
  if (*referer != origin) return;
  if (https && r.url.scheme() != "https") return;
  std::string whole(document.substr(0, document.find('#')));
  if (whole == origin) return;
  r.headers.set("Referer", whole);
}

// ---- the preflight a browser sends before a request to another origin

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The origin of an http(s) URL as the engine writes it in "Origin".
std::string originOf(const net::URL& url) {
  const std::string scheme = lowerASCII(url.scheme().value_or(""));
  const std::string host = lowerASCII(url.host().value_or(""));
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (auto port = url.port(); port && !((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443)))
    out += ":" + std::to_string(*port);
  return out;
}

// A header a page's script may send to another origin without asking it first.
bool isSafelistedHeader(std::string_view name, std::string_view value) {
  // What the engine itself puts on every request (a page may set none of these).
  for (const char* engines : {"accept-encoding", "origin", "referer", "user-agent", "sec-fetch-dest",
                              "sec-fetch-mode", "sec-fetch-site", "sec-fetch-user", "content-length"})
    if (net::equalsIgnoringCase(name, engines)) return true;
  if (value.size() > 128) return false;
  if (net::equalsIgnoringCase(name, "accept") || net::equalsIgnoringCase(name, "accept-language") ||
      net::equalsIgnoringCase(name, "content-language"))
    return true;
  if (net::equalsIgnoringCase(name, "content-type")) {
    const std::string mime = lowerASCII(value.substr(0, value.find(';')));
    std::string_view trimmed = mime;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    return trimmed == "application/x-www-form-urlencoded" || trimmed == "multipart/form-data" ||
           trimmed == "text/plain";
  }
  return false;
}

// Whether `list` (a header's comma-separated tokens) holds `item`, or "*" where that counts.
bool listAllows(const std::optional<std::string>& list, std::string_view item, bool wildcard) {
  if (!list) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (net::equalsIgnoringCase(token, item) || (wildcard && token == "*")) return true;
  }
  return false;
}

// The header in which the web process extension names the request's headers that the
// engine wrote, not the page's script (web_extension.cpp); it never leaves this process.
constexpr std::string_view kEngineHeadersField = "X-Wardvane-Engine-Headers";

// Which of a request's headers are the engine's own and not the page's, as the extension
// named them, taken off the request. Only those a browser adds after its preflight is
// decided can be named: the cache-mode headers (Cache-Control, Pragma) and an
// EventSource's Last-Event-ID; naming any other changes nothing.
std::vector<std::string> takeEngineHeaders(net::URLRequest& r) {
  std::vector<std::string> out;
  const auto named = r.headers.get(kEngineHeadersField);
  r.headers.remove(kEngineHeadersField);
  if (!named) return out;
  for (const char* known : {"cache-control", "pragma", "last-event-id"})
    if (listAllows(named, known, false)) out.emplace_back(known);
  return out;
}

bool isEngines(const std::vector<std::string>& engines, std::string_view name) {
  for (const auto& e : engines)
    if (net::equalsIgnoringCase(e, name)) return true;
  return false;
}

// The engine counts our scheme as a scheme of its own and sends no preflight through it.
// So a script's request to another origin that a browser would ask that origin about
// first (a method other than GET, HEAD and POST, or a header beyond the safelisted ones)
// is asked about here, as a browser asks: OPTIONS with the page's origin, the method and
// the headers; the request leaves only when the answer allows all three. The answer to
// the request itself is then read by the engine's own CORS rules. Nothing is cached: each
// such request pays its preflight.
std::optional<net::URLRequest> preflightFor(const net::URLRequest& r, const std::vector<std::string>& engines) {
  const auto origin = r.headers.get("Origin");
  const auto mode = r.headers.get("Sec-Fetch-Mode");
  if (!origin || !mode || *mode != "cors" || originOf(r.url) == *origin) return std::nullopt;
  const bool simpleMethod = r.method == "GET" || r.method == "HEAD" || r.method == "POST";
  std::vector<std::string> unsafe;
  for (const auto& [name, value] : r.headers.fields())
    if (!isSafelistedHeader(name, value) && !isEngines(engines, name)) unsafe.push_back(lowerASCII(name));
  if (simpleMethod && unsafe.empty()) return std::nullopt;
  std::sort(unsafe.begin(), unsafe.end());
  net::URLRequest preflight(r.url);
  preflight.method = "OPTIONS";
  preflight.headers.set("Origin", *origin);
  preflight.headers.set("Access-Control-Request-Method", r.method);
  std::string names;
  for (const auto& n : unsafe) names += (names.empty() ? "" : ",") + n;
  if (!names.empty()) preflight.headers.set("Access-Control-Request-Headers", names);
  preflight.headers.set("Accept", "*/*");
  for (const char* copied : {"User-Agent", "Referer"})
    if (auto v = r.headers.get(copied)) preflight.headers.set(copied, *v);
  preflight.headers.set("Sec-Fetch-Mode", "cors");
  return preflight;
}

bool preflightAllows(const net::URLRequest& r, const std::vector<std::string>& engines, const net::URLResponse& answer) {
  if (answer.statusCode < 200 || answer.statusCode > 299) return false;
  const auto allowOrigin = answer.headers.get("Access-Control-Allow-Origin");
  if (!allowOrigin || (*allowOrigin != "*" && *allowOrigin != r.headers.get("Origin"))) return false;
  const bool simpleMethod = r.method == "GET" || r.method == "HEAD" || r.method == "POST";
  if (!simpleMethod && !listAllows(answer.headers.get("Access-Control-Allow-Methods"), r.method, true)) return false;
  for (const auto& [name, value] : r.headers.fields()) {
    if (isSafelistedHeader(name, value) || isEngines(engines, name)) continue;
    // "*" never stands for Authorization.
    const bool wildcard = !net::equalsIgnoringCase(name, "authorization");
    if (!listAllows(answer.headers.get("Access-Control-Allow-Headers"), name, wildcard)) return false;
  }
  return true;
}


// One request of a page, loaded through the URL-protocol registry or the network. The
// answer's headers go to the engine as soon as they are in, and its body piece by piece
// as it arrives; one that fails on the way ends in the page as a network error does in a
// browser. A body over its bound is cut there, and stays unfinished in the page: a browser
// would go on reading an endless body for good, so its picture never loads and never holds
// up the page's load any less; failing it instead would let the page load or not depending
// on how fast the machine carried the bound's bytes. A page that stops reading stops the
// load, and one that goes away stops it wherever it is: waiting for its preflight, in the
// pages' line, for its answer's head, in its body or cut at the bound. On the main thread
// throughout.
class ResourceLoad : public net::URLConnectionDelegate {
 public:
  // `preflight`: asked first; the request goes only where its answer allows it.
  // `engines`: the request's headers that are the engine's own, which its preflight leaves
  // out.
  static void start(const wv_engine_api* engine, void* request, net::URLRequest r,
                    std::optional<net::URLRequest> preflight, std::vector<std::string> engines) {
    WV_DCHECK_MAIN_THREAD();
    auto load = std::make_shared<ResourceLoad>(engine, request, std::move(r));
    load->engineHeaders_ = std::move(engines);
    load->keepAlive_ = load;
    loads()[request] = load.get();
    if (preflight) {
      load->ask(std::move(*preflight));
    } else {
      load->send();
    }
  }

  // The page dropped the request, or the body, named by `handle`.
  static void drop(void* handle) {
    WV_DCHECK_MAIN_THREAD();
    auto found = loads().find(handle);
    if (found == loads().end()) return;
    ResourceLoad& load = *found->second;
    if (load.connection_) load.connection_->cancel();
    load.end("cancelled");
  }

  ResourceLoad(const wv_engine_api* engine, void* request, net::URLRequest r)
      : engine_(engine), request_(request), pending_(std::move(r)) {}

  void connectionDidReceiveResponse(net::URLConnection& connection, const net::URLResponsePtr& response) override {
    WV_DCHECK_MAIN_THREAD();
    if (!request_ || !response) return;
    // Where the answer came from after redirects: the engine reads it as its origin's.
    std::vector<std::string> fields{":url", response->url.absoluteString()};
    for (const auto& [k, v] : response->headers.fields()) {
      fields.push_back(k);
      fields.push_back(v);
    }
    std::vector<const char*> flat;
    for (const auto& f : fields) flat.push_back(f.c_str());
    flat.push_back(nullptr);
    loads().erase(request_);
    body_ = engine_->request_begin(request_, response->statusCode ? response->statusCode : 200, flat.data(),
                                   response->mimeType.c_str());
    request_ = nullptr;
    // The page may not read this answer (the request was failed instead): stop fetching.
    if (!body_) {
      connection.cancel();
      connection_.reset();
      keepAlive_.reset();
      return;
    }
    loads()[body_] = this;
  }
  void connectionDidReceiveData(net::URLConnection& connection, net::Bytes data) override {
    WV_DCHECK_MAIN_THREAD();
    if (!body_ || data.empty()) return;
    if (engine_->request_body_write(body_, data.data(), data.size())) return;
    // Nobody reads any more (the page went away or gave up on it).
    connection.cancel();
    end("cancelled");
  }
  void connectionDidFinishLoading(net::URLConnection&) override {
    WV_DCHECK_MAIN_THREAD();
    end(nullptr);
  }
  void connectionDidFailWithError(net::URLConnection&, const foundation::Error& error) override {
    WV_DCHECK_MAIN_THREAD();
    if (body_ && error.domain == net::kErrorDomain && error.code == net::kErrorDataLengthExceedsMaximum) {
      // The transfer is over (its connection is free for the next request); the body stays
      // open until the page drops it, without the bytes the page had not read yet, which
      // would only go through the engine's processes piece by piece for nothing.
      engine_->request_body_hold(body_);
      connection_.reset();
      return;
    }
    end(error.localizedDescription().c_str());
  }

  // Loads not yet ended: each request or body the engine holds.
  static std::size_t count() {
    WV_DCHECK_MAIN_THREAD();
    return loads().size();
  }

 private:
  // The loads out, by the handle the engine knows them by: the request until its answer's
  // head is in, then the body.
  static std::unordered_map<void*, ResourceLoad*>& loads() {
    static auto* map = new std::unordered_map<void*, ResourceLoad*>();
    return *map;
  }

  // The preflight's answer decides; its body is dropped as it comes.
  class Preflight : public net::URLConnectionDelegate {
   public:
    explicit Preflight(std::weak_ptr<ResourceLoad> load) : load_(std::move(load)) {}
    void connectionDidReceiveResponse(net::URLConnection&, const net::URLResponsePtr& response) override {
      response_ = response;
    }
    void connectionDidFinishLoading(net::URLConnection&) override { answered(response_); }
    void connectionDidFailWithError(net::URLConnection&, const foundation::Error&) override { answered(nullptr); }

   private:
    void answered(const net::URLResponsePtr& response) {
      if (auto load = load_.lock()) load->preflightAnswered(response);
    }
    std::weak_ptr<ResourceLoad> load_;
    net::URLResponsePtr response_;
  };

  void ask(net::URLRequest preflight) {
    preflight_ = std::make_shared<Preflight>(keepAlive_);
    connect(std::move(preflight), preflight_);
  }

  void preflightAnswered(const net::URLResponsePtr& response) {
    if (!response || !preflightAllows(pending_, engineHeaders_, *response)) {
      end("the other origin did not allow the request");
      return;
    }
    // The request keeps the place its preflight had in the pages' line.
    if (connection_) pending_.pagesLine.place = connection_->pagesLinePlace();
    send();
  }

  void send() { connect(std::move(pending_), keepAlive_); }

  void connect(net::URLRequest r, std::weak_ptr<net::URLConnectionDelegate> delegate) {
    connection_ = net::URLConnection::create(std::move(r), std::move(delegate),
                                             net::deliverOnRunLoop(dispatch::RunLoop::main()));
    if (!connection_) {
      end("unsupported URL");
      return;
    }
    connection_->startImmediately();
  }

  // `message` null: the whole body is in.
  void end(const char* message) {
    if (request_) {
      loads().erase(request_);
      engine_->request_fail(request_, message ? message : "no response");
      request_ = nullptr;
    } else if (body_) {
      loads().erase(body_);
      engine_->request_body_end(body_, message);
      body_ = nullptr;
    }
    connection_.reset();
    keepAlive_.reset();  // the report that called holds the delegate until it returns
  }

  const wv_engine_api* engine_;
  void* request_;          // until the answer's headers are in
  void* body_ = nullptr;   // then the body being streamed to the page
  net::URLRequest pending_;  // the request itself, while its preflight is out
  std::vector<std::string> engineHeaders_;  // of pending_, the engine's own
  std::shared_ptr<Preflight> preflight_;
  std::shared_ptr<net::URLConnection> connection_;
  std::shared_ptr<ResourceLoad> keepAlive_;
};

}  // namespace

void onRequest(void* host, void* request, const char* uri, const char* method, const char* const* headers,
               const unsigned char* body, size_t bodySize) {
  const wv_engine_api* engine = startedEngine();
  auto url = net::URL::fromString(uri);
  if (!url) {
    engine->request_fail(request, "bad URL");
    return;
  }
  net::URLRequest r(*url);
  r.method = method;
  for (int i = 0; headers && headers[i] && headers[i + 1]; i += 2) {
    const std::string_view name = headers[i];
    if (net::equalsIgnoringCase(name, "Host") || net::equalsIgnoringCase(name, "Content-Length") ||
        net::equalsIgnoringCase(name, "Connection"))
      continue;
    r.headers.add(name, headers[i + 1]);
  }
  if (!r.headers.has("User-Agent")) r.headers.set("User-Agent", WebView::defaultUserAgent());
  // The engine calls with the view of the page, alive for the call.
  if (host) giveBackDocumentReferer(static_cast<WebView*>(host)->documentURL(), r);
  if (body && bodySize) r.body = net::Bytes(body, body + bodySize);
  r.maxBodySize = kMaxResourceBytes;
  r.resourceTimeoutInterval = kResourceTimeout;
  // A page's requests wait their turn in the pages' line, each page in its own share; the
  // component's own pages' never wait.
  // Requests of no view (none the engine makes today) count as one page of their own.
  static const auto noView = net::PagesLinePage::open(net::PagesLinePage::Policy::WaitsInLine);
  auto* view = static_cast<WebView*>(host);
  r.pagesLine.page = view ? view->pagesLinePage() : noView;
  std::vector<std::string> engines = takeEngineHeaders(r);
  auto preflight = preflightFor(r, engines);
  if (preflight) {
    preflight->pagesLine = r.pagesLine;
    // The body waits in our process for the preflight's answer: it counts from now.
    preflight->pagesLine.bodyBytes = r.body ? r.body->size() : 0;
  }
  ResourceLoad::start(engine, request, std::move(r), std::move(preflight), std::move(engines));
}

void onRequestDropped(void* handle) { ResourceLoad::drop(handle); }

std::size_t resourceLoadsOut() { return ResourceLoad::count(); }

}  // namespace webkit::engine
