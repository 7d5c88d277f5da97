// The pages' requests as the host answers them: each one the engine hands over is loaded
// through the URL-protocol registry or the network, asked about first where a browser would
// send a preflight. On the main thread.
#include "platform/webkit/engine_host.h"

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
#include "platform/webkit/preflight.h"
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
    // The engine hands over no request's credentials mode, so "*" in the answer counts as
    // for a request without credentials; the answer to the request itself is read by the
    // engine's own CORS rules, which know the mode.
    if (!response || !preflightAllows(pending_, engineHeaders_, *response, Credentials::Omitted)) {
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
