#include "platform/webkit/engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/foundation/device_path.h"
#include "platform/foundation/log.h"
#include "platform/net/connection.h"
#include "platform/net/request_line.h"
#include "platform/webkit/sanitizers.h"
#include "platform/webkit/web_view.h"

#ifndef WV_ENGINE_BUILD_DIR
#define WV_ENGINE_BUILD_DIR ""
#endif

namespace webkit::engine {


namespace {

constexpr const char* kLibraryName = "libwardvane-webkitgtk.so";
constexpr const char* kExtensionFolder = "webkit-extension";
// The most bytes a page's resource may bring: a rich-media creative's video or picture runs
// to a few megabytes, an endless answer is cut here. The body streams to the engine as it
// arrives, so this process never holds much of it at once.
constexpr std::size_t kMaxResourceBytes = 32u << 20;
// And the longest it may take: that much on a slow network, not an answer that drips.
constexpr double kResourceTimeout = 600;

struct State {
  bool tried = false;
  const wv_engine_api* api = nullptr;
  std::string error;
  std::string extensionDir;
};

State& state() {
  static State* s = new State();
  return *s;
}

// Settings of the engine's libraries that only the environment carries (they have no call
// that sets them): the accessibility bridge, which no assistive technology reads on an ad's
// offscreen window and which would only open a bus connection and keep its start-up memory
// for good; and graphics drivers, which are not ours to count on (a private display has
// none). They hold for our process and for the engine's processes alike, which take our
// environment. They go in as this library is loaded, before any thread of ours starts
// (changing the environment while another thread reads it is not safe), and are never
// changed after; one the user set stays as it is. Everything else the engine is told
// through its libraries' calls (engine/gtk_engine.cpp).
// Nothing a page does may write under the user's home, so the caches the engine's libraries
// keep there by default go elsewhere: the graphics library's shader cache is off, whatever
// the user set (it wrote every shader a page compiled into the user's cache folder, found
// from the account when the environment names none, up to a gigabyte; compiling again
// costs a page's process, not the device); the media library's plugin registry (written
// as a page first plays sound or video) is kept under the device root, one file rewritten
// in place; settings are read from memory, not the desktop's settings store, which keeps a
// file of its own in the user's folders; and a session that names no runtime folder gets
// one under the device root (without one, the libraries make their sockets' and shared
// files' folders in the user's cache and configuration folders).
const bool gEngineEnvironmentSet = [] {
  setenv("NO_AT_BRIDGE", "1", 0);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  setenv("GST_REGISTRY_1_0", foundation::devicePath("/var/mobile/Library/Caches/WebKit/media-registry.bin").c_str(), 0);
  setenv("GSETTINGS_BACKEND", "memory", 0);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || !*runtime) {
    const std::string folder = foundation::devicePath("/var/run/engine");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  return true;
}();

// The engine's web processes find their display in the environment alone (our process opens
// it by name, through GDK), and the display is ours to start only at the first web view,
// long after threads run. So the environment's DISPLAY entry is made ours here, before any
// thread starts: our own buffer (as the process had it, or empty), with room for a display
// number, handed to putenv. Naming our display later writes into that buffer in place; the
// environment's array never changes, so a thread reading the environment meanwhile reads
// either the old name or the new one, never freed memory. Never freed.
constexpr std::size_t kDisplayNameRoom = 24;
constexpr std::string_view kDisplayPrefix = "DISPLAY=";
char* const gDisplayEntry = [] {
  const char* had = std::getenv("DISPLAY");
  const std::string_view value = had ? had : "";
  auto* entry = new char[kDisplayPrefix.size() + std::max(value.size(), kDisplayNameRoom) + 1]();
  std::memcpy(entry, kDisplayPrefix.data(), kDisplayPrefix.size());
  std::memcpy(entry + kDisplayPrefix.size(), value.data(), value.size());
  putenv(entry);
  return entry;
}();

// Names our display in the environment, for the web processes the engine starts from now.
// The old name goes first, then the new one is written behind an empty first character,
// which comes last: a reader sees the old name, an empty one, or the whole new one.
void nameDisplayInEnvironment(const std::string& name) {
  if (name.empty() || name.size() > kDisplayNameRoom) return;
  char* value = gDisplayEntry + kDisplayPrefix.size();
  std::atomic_ref<char>(value[0]).store('\0', std::memory_order_release);
  for (std::size_t i = 1; i <= kDisplayNameRoom; ++i)
    std::atomic_ref<char>(value[i]).store(i < name.size() ? name[i] : '\0', std::memory_order_release);
  std::atomic_ref<char>(value[0]).store(name[0], std::memory_order_release);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Where the engine library may be: named by the environment, next to the binary that
// holds this code (an installed layout), or where the build put it.
std::vector<std::string> candidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("WARDVANE_WEBKIT_ENGINE"); env && *env) out.emplace_back(env);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&api), &info) && info.dli_fname) {
    const std::string dir = folderOf(info.dli_fname);
    out.push_back(dir + "/" + kLibraryName);
    out.push_back(dir + "/lib/" + kLibraryName);
    out.push_back(dir + "/../lib/" + kLibraryName);
  }
  if (*WV_ENGINE_BUILD_DIR) out.push_back(std::string(WV_ENGINE_BUILD_DIR) + "/" + kLibraryName);
  return out;
}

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

void onRequest(void* host, void* request, const char* uri, const char* method, const char* const* headers,
               const unsigned char* body, size_t bodySize) {
  const wv_engine_api* engine = state().api;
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

}  // namespace

std::size_t resourceLoadsOut() { return ResourceLoad::count(); }

// ---- the private display server, started ahead of the engine

namespace {

constexpr double kDisplayWaitSeconds = 10;

struct Display {
  bool tried = false;
  pid_t pid = 0;
  int pipe = -1;  // Xvfb writes its display number here once it accepts clients
  std::string number;
  std::string name;  // ":N" once our server said its number
  dispatch::RunLoop::Id source = 0;
  dispatch::RunLoop::Id timer = 0;
  std::vector<std::function<void()>> waiters;
};

Display& display() {
  static Display* d = new Display();
  return *d;
}

bool hasDisplay() {
  const char* env = std::getenv("DISPLAY");
  return env && *env;
}

// The display the engine opens: our server's, else the one the process was given.
std::string displayName() {
  if (!display().name.empty()) return display().name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// Where `program` is on PATH, found before the fork: the child runs nothing that searches.
std::string onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// Xvfb on a display number it picks itself; the child dies with this process, also when it
// crashes, so no server is left behind. The one launcher of a display: used ahead of the
// engine, and again should the engine find the display refusing it. Everything the child
// needs (the program's path, its arguments) is made before the fork: the child of a
// threaded process runs only async-signal-safe calls.
void spawnDisplay() {
  auto& d = display();
  const std::string program = onPath("Xvfb");
  if (program.empty()) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // The child keeps the write end across exec under the same number.
  const std::string writeEnd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", writeEnd.c_str(), "-nolisten", "tcp", "-screen", "0",
                        "1280x1024x24", "-nocursor", nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    setsid();
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    fcntl(fds[1], F_SETFD, 0);
    execve(program.c_str(), const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  d.pid = pid;
  d.pipe = fds[0];
  d.number.clear();
  d.name.clear();
  static bool stopsAtExit = false;
  if (!std::exchange(stopsAtExit, true)) {
    std::atexit([] {
      if (display().pid > 0) {
        kill(display().pid, SIGTERM);
        waitpid(display().pid, nullptr, 0);
      }
    });
  }
}

// The wait is over: the server said its number (it becomes the process's display) or it
// cannot come up. Whoever waited in the run loop goes on at its next pass.
void endDisplayWait(bool complete) {
  auto& d = display();
  auto& loop = dispatch::RunLoop::main();
  if (d.source) loop.removeFileDescriptorSource(d.source);
  if (d.timer) loop.invalidateTimer(d.timer);
  d.source = d.timer = 0;
  close(d.pipe);
  d.pipe = -1;
  if (complete && !d.number.empty() && d.number.find_first_not_of("0123456789") == std::string::npos) {
    d.name = ":" + d.number;
    nameDisplayInEnvironment(d.name);
  } else {
    kill(d.pid, SIGKILL);
    waitpid(d.pid, nullptr, 0);
    d.pid = 0;
  }
  for (auto& waiter : d.waiters) loop.performBlock(std::move(waiter));
  d.waiters.clear();
}

// Takes what the server wrote so far; ends the wait once it said its number or can no
// longer (it exited, or wrote more than a number).
void readDisplay() {
  auto& d = display();
  char buffer[16];
  const ssize_t n = read(d.pipe, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) return endDisplayWait(false);
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == '\n') return endDisplayWait(true);
    d.number.push_back(buffer[i]);
  }
  if (d.number.size() > 8) endDisplayWait(false);
}

// Waits here (bounded) for the server started ahead: the engine cannot start before it.
void awaitDisplay() {
  auto& d = display();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kDisplayWaitSeconds);
  while (d.pipe >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return endDisplayWait(false);
    pollfd p{d.pipe, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return endDisplayWait(false);
    if (rc > 0) readDisplay();
  }
}

}  // namespace

void startDisplayAhead() {
  WV_DCHECK_MAIN_THREAD();
  auto& d = display();
  if (d.tried) return;
  d.tried = true;
  if (!hasDisplay()) spawnDisplay();
}

bool whenDisplayReady(std::function<void()> ready) {
  WV_DCHECK_MAIN_THREAD();
  startDisplayAhead();
  auto& d = display();
  if (d.pipe < 0) return true;
  d.waiters.push_back(std::move(ready));
  if (!d.source) {
    auto& loop = dispatch::RunLoop::main();
    d.source = loop.addFileDescriptorSource(d.pipe, [] {
      if (display().pipe >= 0) readDisplay();
    });
    // A server that neither comes up nor exits: the waiters go on, and the engine's start
    // then says what is missing. On real time, as the server's start is.
    d.timer = loop.addTimer(kDisplayWaitSeconds, 0, false, [] {
      display().timer = 0;
      if (display().pipe >= 0) endDisplayWait(false);
    });
  }
  return false;
}

// What pages store for their sites lives on disk, in a folder of this process's own under
// the device root (the home screen and the settings application each keep one): the engine
// bounds an origin's IndexedDB and Cache API only for data it keeps in a folder (its quota
// is a share of that folder's volume; an ephemeral store gets none, and a page filled the
// network process's memory with gigabytes), and on disk the data takes none of the host's
// memory. The folder starts empty, goes at exit, and the folders of processes that ended
// (a crash leaves its folder) go as the next one starts.
constexpr const char* kSiteDataFolder = "/var/mobile/Library/Caches/WebKit/SiteData";

std::string& siteDataFolder() {
  static auto* folder = new std::string();
  return *folder;
}

void removeSiteDataFolder() {
  std::error_code ec;
  if (!siteDataFolder().empty()) std::filesystem::remove_all(siteDataFolder(), ec);
}

// The folder, empty and open to this user only; empty when it could not be made.
std::string freshSiteDataFolder() {
  namespace fs = std::filesystem;
  const fs::path parent = foundation::devicePath(kSiteDataFolder);
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::vector<fs::path> ended;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end || errno || pid <= 0 || pid > INT32_MAX) continue;
    if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) ended.push_back(it->path());
  }
  for (const auto& path : ended) fs::remove_all(path, ec);
  const fs::path folder = parent / std::to_string(::getpid());
  if (!fs::create_directory(folder, ec) || ::chmod(folder.c_str(), 0700) != 0) return "";
  return folder.string();
}

// Defined in web_view.cpp: the view side of the host's callbacks.
extern const wv_engine_host kViewHost;

const wv_engine_api* api() {
  WV_DCHECK_MAIN_THREAD();
  auto& s = state();
  if (s.tried) return s.api;
  s.tried = true;
  // The display comes up while the library loads.
  startDisplayAhead();
  void* handle = nullptr;
  std::string tried;
  for (const auto& path : candidates()) {
    if (access(path.c_str(), R_OK) != 0) continue;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      s.extensionDir = folderOf(path) + "/" + kExtensionFolder;
      break;
    }
    tried += std::string(" ") + dlerror();
  }
  if (const char* env = std::getenv("WARDVANE_WEBKIT_EXTENSIONS"); env && *env) s.extensionDir = env;
  if (!handle) {
    s.error = "the web engine library " + std::string(kLibraryName) + " was not found" + tried;
    foundation::systemLog("WebView: " + s.error);
    return nullptr;
  }
  auto entry = reinterpret_cast<wv_engine_entry>(dlsym(handle, WV_ENGINE_ENTRY_NAME));
  const wv_engine_api* engine = entry ? entry() : nullptr;
  if (!engine || engine->version != WV_ENGINE_API_VERSION) {
    s.error = "the web engine library does not match this program";
    foundation::systemLog("WebView: " + s.error);
    return nullptr;
  }
  wv_engine_host host = kViewHost;
  host.request = onRequest;
  host.request_dropped = onRequestDropped;
  const auto& limits = WebViewLimits::current();
  wv_engine_config config{};
  config.extension_dir = s.extensionDir.c_str();
  config.memory_limit_mb = limits.memoryLimitMegabytes;
  config.kill_threshold = limits.memoryKillThreshold;
  config.watchdog_seconds = limits.watchdogSeconds;
  if (siteDataFolder().empty()) {
    siteDataFolder() = freshSiteDataFolder();
    if (!siteDataFolder().empty()) std::atexit(removeSiteDataFolder);
  }
  if (siteDataFolder().empty()) foundation::systemLog("WebView: no folder for site data under the device root");
  config.site_data_dir = siteDataFolder().c_str();
  config.origin_storage_bytes = limits.originStorageBytes;
  config.total_storage_bytes = limits.totalStorageBytes;
  // A page's process refuses what the host would have no room for, before it is ever made
  // here: at most the line's bound for a page, and its part of the host's bound in all.
  config.page_requests_outstanding = net::kPagesLineLimits.outstanding;
  config.page_requests_in_all = limits.pageRequestsInAll;
  config.page_requests_least_share = limits.pageRequestsLeastShare;
  // Under ThreadSanitizer the engine collects no script values in our process: its
  // collector stops the main thread with a signal to scan its stack, and waits for it; the
  // sanitizer holds a signal that reaches a thread waiting in an uninstrumented library (the
  // engine's own wait for that collector) until the wait ends, so both waited for good. Our
  // process keeps only the answers of scripts there, a few megabytes in a test run.
  config.collect_script_values = WV_UNDER_THREAD_SANITIZER ? 0 : 1;
  awaitDisplay();
  std::string displayToOpen = displayName();
  config.display = displayToOpen.c_str();
  char error[512] = {0};
  int started = engine->start(&config, &host, error, sizeof error);
  if (started == WV_START_DISPLAY_REFUSED) {
    // A display that said it was ready was seen, rarely and only with every core busy, to
    // refuse the connection a moment later, and a display named by the environment may be
    // gone: a private one of our own is the way on, once.
    foundation::systemLog(std::string("WebView: ") + error + "; starting a private display");
    auto& d = display();
    if (d.pid > 0) {
      kill(d.pid, SIGKILL);
      waitpid(d.pid, nullptr, 0);
      d.pid = 0;
    }
    spawnDisplay();
    awaitDisplay();
    displayToOpen = display().name;
    config.display = displayToOpen.c_str();
    error[0] = '\0';
    started = displayToOpen.empty() ? WV_START_FAILED : engine->start(&config, &host, error, sizeof error);
    if (displayToOpen.empty()) std::snprintf(error, sizeof error, "the display server (Xvfb) did not start");
  }
  if (started != WV_START_OK) {
    s.error = std::string("the web engine did not start: ") + error;
    foundation::systemLog("WebView: " + s.error);
    return nullptr;
  }
  if (error[0]) foundation::systemLog(std::string("WebView: ") + error);
  dispatch::RunLoop::main().addExternalSource(dispatch::RunLoop::ExternalSource{
      [engine](std::vector<pollfd>& fds, double& timeout) {
        const std::size_t first = fds.size();
        int count = 0, ms = -1;
        constexpr int kFirstAsked = 16;  // more than the engine uses with a view or two
        fds.resize(first + kFirstAsked);
        engine->prepare(fds.data() + first, kFirstAsked, &count, &ms);
        if (count < 0) count = 0;
        fds.resize(first + static_cast<std::size_t>(count));
        if (count > kFirstAsked) engine->prepared(fds.data() + first, count);
        timeout = ms < 0 ? -1 : ms / 1000.0;
      },
      [engine](pollfd* fds, std::size_t count) { engine->dispatch(fds, static_cast<int>(count)); }});
  s.api = engine;
  return engine;
}

const std::string& startError() { return state().error; }

bool isLoaded() { return state().api != nullptr; }

}  // namespace webkit::engine
