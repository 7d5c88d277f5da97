#include "tools/adserver/ad_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/dispatch/annotated_mutex.h"
#include "tools/adserver/first_line_decision.h"
#include "tools/adserver/static_files.h"

namespace adserver {
namespace {

constexpr std::size_t kMaximumRecorded = 10000;
constexpr int kMaximumDelayMilliseconds = 30000;
// An endless or dripping answer ends by itself after this long at most (default 30 s), so
// nothing a scenario serves outlives its test.
constexpr int kMaximumStreamSeconds = 120;
constexpr int kDefaultStreamSeconds = 30;
constexpr int kMaximumDripMilliseconds = 10000;

// The server's connections, each served on a thread of its own as it comes: a scenario's
// answers that hang hold their thread until the server stops or they are released, so a
// fixed pool would stop answering once a test's silent requests filled it. Threads are
// made as connections find none idle, up to kMaximumThreads (a bound far above any test,
// since the input is hostile; past it connections wait in line for a thread); one idle
// for kIdleSeconds ends, down to kKeptThreads.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  static constexpr std::size_t kMaximumThreads = 1024;
  static constexpr std::size_t kKeptThreads = 8;
  static constexpr auto kIdleSeconds = std::chrono::seconds(10);

  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::thread> ended;
    {
      dispatch::MutexLock lock(mu_);
      jobs_.push_back(std::move(fn));
      ended.swap(ended_);
      if (jobs_.size() > idle_ && threads_.size() < kMaximumThreads) {
        threads_.emplace_back();
        threads_.back() = std::thread([this, self = std::prev(threads_.end())] { work(self); });
      } else {
        more_.notify_one();
      }
    }
    for (auto& t : ended) t.join();
  }

  void shutdown() override {
    std::list<std::thread> ended;
    {
      dispatch::MutexLock lock(mu_);
      shutdown_ = true;
      more_.notify_all();
      while (!threads_.empty()) mu_.wait(gone_);
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    dispatch::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + kIdleSeconds;
      bool woken = true;
      while (jobs_.empty() && !shutdown_) {
        if (mu_.waitUntil(more_, deadline) == std::cv_status::timeout) {
          woken = !jobs_.empty() || shutdown_;
          break;
        }
      }
      --idle_;
      if (jobs_.empty() && (shutdown_ || (!woken && threads_.size() > kKeptThreads))) break;
      if (jobs_.empty()) continue;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    // Joined by the next connection, or at shutdown.
    ended_.splice(ended_.end(), threads_, self);
    gone_.notify_all();
  }

  dispatch::Mutex mu_;
  std::condition_variable more_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_ WV_GUARDED_BY(mu_);
  std::list<std::thread> threads_ WV_GUARDED_BY(mu_);
  std::list<std::thread> ended_ WV_GUARDED_BY(mu_);
  std::size_t idle_ WV_GUARDED_BY(mu_) = 0;
  bool shutdown_ WV_GUARDED_BY(mu_) = false;
};

// The connection whose request is being answered on this thread: a hanging answer watches
// it, so that its thread goes back as soon as the client hangs up.
thread_local int connectionSocket = -1;

// Whether the client of a connection has hung up: it closed its end (a read finds the end
// of the stream) or the connection broke. Bytes still unread (a pipelined request) are not
// a hang-up.
bool clientHungUp(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Waits until `fd` is ready for `events`, at most `milliseconds`.
bool readyWithin(int fd, short events, long long milliseconds) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  return text;
}

int addressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// One accepted connection, read and written with the server's time-outs, reads buffered
// as the library's own stream buffers them (its line reader asks for a byte at a time).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, long long readMilliseconds, long long writeMilliseconds)
      : fd_(fd), readMilliseconds_(readMilliseconds), writeMilliseconds_(writeMilliseconds) {}

  // Reads the request line, through its "\n", at most `max` bytes; false when the
  // connection ended or went silent first. What it read is read again through read() once
  // put back with unread().
  bool readLine(std::size_t max, std::string& line) {
    line.clear();
    while (line.size() < max) {
      if (begin_ == end_ && !fill()) return false;
      const char* from = buffer_ + begin_;
      const std::size_t n = std::min(end_ - begin_, max - line.size());
      const void* nl = std::memchr(from, '\n', n);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1 : n;
      line.append(from, take);
      begin_ += take;
      if (nl) return true;
    }
    return true;
  }
  void unread(std::string bytes) { unread_ = std::move(bytes); }
  // Reads and drops what the client still sends, at most `max` bytes, until it pauses for a
  // tenth of a second: closed with bytes unread, the connection would be reset, and the
  // client might lose the answer written to it.
  void drain(std::size_t max) {
    begin_ = end_ = 0;
    for (std::size_t dropped = 0; dropped < max && readyWithin(fd_, POLLIN, 100);) {
      ssize_t n;
      do n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  bool is_readable() const override {
    return !unread_.empty() || begin_ < end_ || readyWithin(fd_, POLLIN, readMilliseconds_);
  }
  bool is_writable() const override { return readyWithin(fd_, POLLOUT, writeMilliseconds_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!unread_.empty()) {
      const std::size_t n = std::min(size, unread_.size());
      std::copy_n(unread_.data(), n, ptr);
      unread_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (begin_ == end_) {
      if (!readyWithin(fd_, POLLIN, readMilliseconds_)) return -1;
      if (!fill()) return 0;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::copy_n(buffer_ + begin_, n, ptr);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool fill() {
    if (!readyWithin(fd_, POLLIN, readMilliseconds_)) return false;
    ssize_t n;
    do n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
    ip = addressText(a);
    port = addressPort(a);
  }

  int fd_;
  long long readMilliseconds_;
  long long writeMilliseconds_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string unread_;
};

// The request target of a line too long for the library, for the handler: the library is
// handed kLongTargetPath in its place.
thread_local std::string longTarget;

// The library's server, serving each connection through a stream of our own: the library
// keeps its socket to itself, and a hanging answer must see its client hang up. The rest
// (reading the request, routing, writing the answer) is the library's process_request. One
// request a connection, as set_keep_alive_max_count(1) had it.
class HttpServer final : public httplib::Server {
 public:
  // Told of each request refused for a request line over kMaximumRequestLine.
  std::function<void(RecordedRequest)> onRefused;

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    if (awaitRequest(sock)) {
      ConnectionStream stream(sock, read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000,
                              write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
      std::string line;
      if (stream.readLine(kMaximumRequestLine, line) && takeRequestLine(stream, std::move(line))) {
        bool closed = false;
        connectionSocket = sock;
        served = process_request(stream, /*close_connection=*/true, closed, nullptr);
        connectionSocket = -1;
      }
      longTarget.clear();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  // The request line goes back to the stream for the library to read. One longer than the
  // library takes (it answers 414 past 8 KiB) has its target kept for the handler and
  // kLongTargetPath in its place; one longer than ours is answered 414 here, and recorded.
  bool takeRequestLine(ConnectionStream& stream, std::string line) {
    FirstLineDecision taken = decideFirstLine(std::move(line));
    switch (taken.outcome) {
      case FirstLineDecision::Outcome::Incomplete:
        return false;
      case FirstLineDecision::Outcome::Refused: {
        RecordedRequest refused;
        refused.method = std::move(taken.method);
        refused.path = std::move(taken.path);
        refused.query = std::move(taken.query);
        refused.refused = 414;
        if (onRefused) onRefused(std::move(refused));
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        stream.write(kAnswer.data(), kAnswer.size());
        stream.drain(4 * kMaximumRequestLine);
        return false;
      }
      case FirstLineDecision::Outcome::Taken:
        longTarget = std::move(taken.longTarget);
        stream.unread(std::move(taken.line));
        return true;
    }
    return false;
  }

  // The first bytes of a request, for the keep-alive time-out at most, as the library
  // waits; a stopping server stops waiting.
  bool awaitRequest(int sock) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (readyWithin(sock, POLLIN, 100)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void requireObject(const nlohmann::json& j, const char* where) {
  if (!j.is_object()) throw ScenarioError(std::string(where) + " must be an object");
}

// A misspelt field would otherwise be taken silently and serve an ordinary answer
// (a "drip-ms" that never drips), so every object of the scenario's own form names only
// fields it knows.
void requireKnownFields(const nlohmann::json& j, const std::string& where,
                        std::initializer_list<std::string_view> known) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
    std::string list;
    for (const auto& name : known) list += (list.empty() ? "" : ", ") + std::string(name);
    throw ScenarioError((where.empty() ? "" : where + ".") + it.key() + " is not a field of " +
                        (where.empty() ? "the scenario" : where) + " (known: " + list + ")");
  }
}

// Each response a scenario describes: {"status", "content_type", "headers", "body",
// "response_type", "delay_ms", "hang", "truncate", "endless", "drip_ms", "stream_seconds"}.
void checkResponse(const nlohmann::json& r, const std::string& where) {
  requireObject(r, where.c_str());
  requireKnownFields(r, where,
                     {"status", "content_type", "headers", "body", "body_file", "response_type", "delay_ms", "hang",
                      "truncate", "endless", "drip_ms", "stream_seconds"});
  if (r.contains("response_type")) {
    const auto& t = r["response_type"];
    if (!t.is_string() || (t != "html" && t != "mediation" && t != "native" && t != "custom_rendering"))
      throw ScenarioError(where + ".response_type must be html, mediation, native or custom_rendering");
  }
  if (r.contains("delay_ms") &&
      (!r["delay_ms"].is_number_integer() || r["delay_ms"].get<long long>() < 0 ||
       r["delay_ms"].get<long long>() > kMaximumDelayMilliseconds))
    throw ScenarioError(where + ".delay_ms must be an integer from 0 to " + std::to_string(kMaximumDelayMilliseconds));
  for (const char* flag : {"hang", "truncate", "endless"})
    if (r.contains(flag) && !r[flag].is_boolean()) throw ScenarioError(where + "." + flag + " must be true or false");
  if (r.contains("drip_ms") &&
      (!r["drip_ms"].is_number_integer() || r["drip_ms"].get<long long>() < 1 ||
       r["drip_ms"].get<long long>() > kMaximumDripMilliseconds))
    throw ScenarioError(where + ".drip_ms must be an integer from 1 to " + std::to_string(kMaximumDripMilliseconds));
  if (r.contains("stream_seconds") &&
      (!r["stream_seconds"].is_number_integer() || r["stream_seconds"].get<long long>() < 1 ||
       r["stream_seconds"].get<long long>() > kMaximumStreamSeconds))
    throw ScenarioError(where + ".stream_seconds must be an integer from 1 to " + std::to_string(kMaximumStreamSeconds));
  int streams = 0;
  for (const char* way : {"endless", "drip_ms", "truncate"})
    if (r.contains(way) && r[way] != false) ++streams;
  if (streams > 1) throw ScenarioError(where + " may be only one of endless, drip_ms and truncate");
  // A status outside HTTP's 100 to 599 is not written as asked (below 1 no answer goes out
  // at all): a scenario that asks for one is refused.
  if (r.contains("status") &&
      (!r["status"].is_number_integer() || r["status"].get<long long>() < 100 || r["status"].get<long long>() > 599))
    throw ScenarioError(where + ".status must be an integer from 100 to 599");
  if (r.contains("body") && !r["body"].is_string()) throw ScenarioError(where + ".body must be a string");
  if (r.contains("body_file")) {
    if (!r["body_file"].is_string() || !isCreativeFilePath(r["body_file"].get<std::string>()))
      throw ScenarioError(where + ".body_file must name a file of the creatives directory (like \"banner/index.html\")");
    if (r.contains("body")) throw ScenarioError(where + " has both body and body_file");
  }
  if (r.contains("content_type") && !r["content_type"].is_string())
    throw ScenarioError(where + ".content_type must be a string");
  if (r.contains("headers")) {
    requireObject(r["headers"], (where + ".headers").c_str());
    for (auto& [k, v] : r["headers"].items())
      if (!v.is_string()) throw ScenarioError(where + ".headers." + k + " must be a string");
  }
}

void applyResponse(const nlohmann::json& r, httplib::Response& res, const char* defaultType) {
  res.status = r.value("status", 200);
  std::string contentType = r.value("content_type", std::string(defaultType));
  // The response type an ad's headers give it (docs/adserver.md); the scenario's own
  // headers come after and win.
  const std::string type = r.value("response_type", std::string("html"));
  auto typeHeader = [&](const std::string& name, const std::string& value) {
    if (r.contains("headers"))
      for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it)
        if (lower(it.key()) == lower(name)) return;
    res.set_header(name, value);
  };
  if (type == "mediation") {
    typeHeader("X-Qvra-Mediation", "1");
    if (!r.contains("content_type")) contentType = "application/json";
  } else if (type == "native") {
    typeHeader("X-Qvra-Ad-Format", "native");
  } else if (type == "custom_rendering") {
    typeHeader("X-Qvra-Custom-Rendering-Allowed", "1");
  }
  if (r.contains("headers"))
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) res.set_header(it.key(), it.value().get<std::string>());
  std::string body = r.value("body", std::string());
  if (r.value("truncate", false)) {
    // Headers promising the whole body, half of it, then the connection drops: a failure
    // in the middle of an answer.
    const std::size_t promised = body.size() + 64;
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(promised, contentType, [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0 && !shared->empty()) sink.write(shared->data(), (shared->size() + 1) / 2);
      return false;
    });
    return;
  }
  res.set_content(body, contentType);
}

// The creative file `relative` of `directory`, or none when it cannot be read or is too
// large.
std::optional<std::string> readCreativeFile(const std::string& directory, const std::string& relative) {
  if (directory.empty() || !isCreativeFilePath(relative)) return std::nullopt;
  std::ifstream in(directory + "/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > AdServer::kMaximumCreativeFileSize) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

bool isCreativeFilePath(std::string_view path) {
  if (path.empty() || path.size() > 256) return false;
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment[0] == '.' || ++depth > 8) return false;
    for (char c : segment)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    start = end + 1;
  }
  return true;
}

std::string creativeContentType(std::string_view path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "application/javascript"}, {".css", "text/css"},
      {".png", "image/png"},                 {".json", "application/json"},     {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::string lowered = lower(std::string(path));
  for (const auto& [extension, type] : types) {
    const std::string_view ext(extension);
    if (lowered.size() > ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0) return type;
  }
  return "application/octet-stream";
}

std::string AdServer::defaultCreativesDirectory() { return WV_ADSERVER_CREATIVES_DIR; }

const std::string& sdkCorePageHTML() {
  static const std::string page(kSDKCorePageHTML);
  return page;
}

const std::string& sdkCorePageScript() {
  static const std::string script(kSDKCorePageScript);
  return script;
}

std::optional<std::string> testCreative(std::string_view path) {
  constexpr std::string_view prefix = "/creatives/";
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string name(path.substr(prefix.size()));
  // A plain file name of the folder, nothing that could leave it.
  if (name.size() < 6 || name.substr(name.size() - 5) != ".html" ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != name.size() - 5)
    return std::nullopt;
  std::ifstream in(std::string(WV_ADSERVER_CREATIVES_DIR) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string mraidScript(std::string_view placement) {
  return "window.QVRA_MRAID_PLACEMENT = '" + std::string(placement) + "';\n" + kMRAIDScript;
}

const std::string& nativeAdsPageHTML() {
  static const std::string page(kNativeAdsPageHTML);
  return page;
}

const std::string& imagePNG() {
  static const unsigned char kPNG[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x06, 0x00, 0x00, 0x00, 0xc4, 0x0f, 0xbe, 0x8b, 0x00,
      0x00, 0x00, 0x1b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xe0, 0x59, 0x77, 0xee, 0x3f, 0x3e, 0xcc,
      0x40, 0x07, 0x05, 0x1f, 0x16, 0x88, 0xfc, 0xc7, 0x87, 0xe9, 0xa0, 0x00, 0x00, 0x2a, 0x54, 0xa5, 0x41,
      0xe6, 0xc4, 0x91, 0xe2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  static const std::string png(reinterpret_cast<const char*>(kPNG), sizeof kPNG);
  return png;
}

nlohmann::json AdServer::parseScenario(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ScenarioError("the scenario is not JSON");
  requireObject(j, "the scenario");
  requireKnownFields(j, "", {"constants", "answers", "ads", "ad_rules", "default_ad", "files", "hang_paths"});
  if (j.contains("constants")) {
    requireObject(j["constants"], "constants");
    for (auto& [k, v] : j["constants"].items())
      if (!v.is_string() && !v.is_number() && !v.is_boolean())
        throw ScenarioError("constants." + k + " must be text (JSON-valued constants are written as JSON text)");
  }
  if (j.contains("answers")) {
    if (!j["answers"].is_array()) throw ScenarioError("answers must be a list");
    for (std::size_t i = 0; i < j["answers"].size(); ++i) {
      const auto& rule = j["answers"][i];
      const std::string where = "answers[" + std::to_string(i) + "]";
      requireObject(rule, where.c_str());
      requireKnownFields(rule, where, {"when", "answer", "ad", "extra", "is_mediation"});
      const std::string kind = rule.value("answer", std::string("loadAdURL"));
      if (kind != "loadAdURL" && kind != "loadAd" && kind != "invalidRequest" && kind != "fetchAd" && kind != "silence")
        throw ScenarioError(where + ".answer must be loadAdURL, loadAd, invalidRequest, fetchAd or silence");
      if (rule.contains("when")) requireObject(rule["when"], (where + ".when").c_str());
      if (rule.contains("ad")) requireObject(rule["ad"], (where + ".ad").c_str());
      if (rule.contains("extra")) requireObject(rule["extra"], (where + ".extra").c_str());
      if (rule.contains("is_mediation") && !rule["is_mediation"].is_boolean())
        throw ScenarioError(where + ".is_mediation must be true or false");
    }
  }
  if (j.contains("ads")) {
    requireObject(j["ads"], "ads");
    for (auto& [name, ad] : j["ads"].items()) checkResponse(ad, "ads." + name);
  }
  if (j.contains("ad_rules")) {
    if (!j["ad_rules"].is_array()) throw ScenarioError("ad_rules must be a list");
    for (std::size_t i = 0; i < j["ad_rules"].size(); ++i) {
      const auto& rule = j["ad_rules"][i];
      const std::string where = "ad_rules[" + std::to_string(i) + "]";
      requireObject(rule, where.c_str());
      requireKnownFields(rule, where, {"when", "ad", "ads"});
      if (rule.contains("when")) requireObject(rule["when"], (where + ".when").c_str());
      // "ad" names one ad; "ads" names several, served in turn. Both at once would leave
      // one of them unused without a word.
      if (rule.contains("ad") && rule.contains("ads"))
        throw ScenarioError(where + " has both ad and ads: name one ad, or list ads served in turn");
      std::vector<std::string> names;
      if (rule.contains("ad") && rule["ad"].is_string()) {
        names.push_back(rule["ad"].get<std::string>());
      } else if (rule.contains("ads") && rule["ads"].is_array() && !rule["ads"].empty()) {
        for (const auto& name : rule["ads"]) {
          if (!name.is_string()) throw ScenarioError(where + ".ads must be a list of ad names");
          names.push_back(name.get<std::string>());
        }
      } else {
        throw ScenarioError(where + ".ad must name an ad (or " + where + ".ads list ads served in turn)");
      }
      for (const auto& name : names)
        if (!j.contains("ads") || !j["ads"].contains(name)) throw ScenarioError(where + " names the unknown ad " + name);
    }
  }
  if (j.contains("default_ad") && (!j["default_ad"].is_string() || !j.contains("ads") ||
                                   !j["ads"].contains(j["default_ad"].get<std::string>())))
    throw ScenarioError("default_ad must name an ad of ads");
  if (j.contains("files")) {
    requireObject(j["files"], "files");
    for (auto& [path, file] : j["files"].items()) {
      if (path.empty() || path[0] != '/') throw ScenarioError("files keys are paths starting with /");
      checkResponse(file, "files." + path);
    }
  }
  if (j.contains("hang_paths")) {
    if (!j["hang_paths"].is_array()) throw ScenarioError("hang_paths must be a list of paths");
    for (const auto& p : j["hang_paths"])
      if (!p.is_string()) throw ScenarioError("hang_paths must be a list of paths");
  }
  return j;
}

nlohmann::json AdServer::loadScenarioFile(const std::string& path) {
  // A folder opens as a file does and reads as nothing: refused as a file that cannot be
  // read, by its name.
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    throw ScenarioError("cannot read the scenario file " + path + ": it is a folder");
  std::ifstream in(path);
  if (!in) throw ScenarioError("cannot read the scenario file " + path);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ScenarioError("cannot read the scenario file " + path);
  // What is wrong in it is told with the file it is in.
  try {
    return parseScenario(text.str());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

std::unique_ptr<httplib::Server> AdServer::makeServer(AdServer* self) {
  auto server = std::make_unique<HttpServer>();
  server->onRefused = [self](RecordedRequest r) { self->keep(std::move(r)); };
  return server;
}

AdServer::AdServer(nlohmann::json scenario)
    : server_(makeServer(this)),
      scenario_(std::move(scenario)),
      creativesDirectory_(defaultCreativesDirectory()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_max_count(1);
  server_->new_task_queue = [] { return new ConnectionThreads(); };
  // The library's default options add SO_REUSEPORT, with which a second server on a port
  // another holds listens too and the kernel splits the connections between them (a
  // forgotten adserver answering half the ads from its own scenario). SO_REUSEADDR alone
  // lets a port be taken again at once after a server ends, and refuses one that listens.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenSocket_ = sock;
  });
  // An answer goes out in more than one write; with Nagle's algorithm the later ones
  // wait for the client's acknowledgement of the first.
  server_->set_tcp_nodelay(true);
}

AdServer::~AdServer() { stop(); }

bool AdServer::start(int port) {
  errno = 0;  // what the failed bind leaves, for a caller to name
  if (port < 0 || port > 65535) return false;
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  // The packaged library listens with the backlog it was built with (5): connections
  // beyond it in a burst wait for the client's SYN to be sent again, a second and more.
  // Listening again on the same socket sets the backlog the kernel keeps.
  ::listen(listenSocket_, kListenBacklog);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void AdServer::stop() {
  {
    dispatch::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string AdServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AdServer::setScenario(nlohmann::json scenario) {
  dispatch::MutexLock lock(mu_);
  scenario_ = std::move(scenario);
}

std::vector<RecordedRequest> AdServer::requests() const {
  dispatch::MutexLock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> AdServer::requestsForPath(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void AdServer::clearRequests() {
  dispatch::MutexLock lock(mu_);
  requests_.clear();
}

std::uint64_t AdServer::streamedBytes(std::string_view path) const {
  dispatch::MutexLock lock(mu_);
  const auto it = streamed_.find(path);
  return it == streamed_.end() ? 0 : it->second;
}

std::uint64_t AdServer::waitForStreamedBytes(std::string_view path, std::uint64_t bytes,
                                             std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto it = streamed_.find(path);
    const std::uint64_t now = it == streamed_.end() ? 0 : it->second;
    if (now > bytes || mu_.waitUntil(streamedMore_, deadline) == std::cv_status::timeout) return now;
  }
}

void AdServer::setLogFile(std::string path) {
  dispatch::MutexLock lock(mu_);
  logFile_ = std::move(path);
}

void AdServer::setCreativesDirectory(std::string path) {
  dispatch::MutexLock lock(mu_);
  creativesDirectory_ = std::move(path);
}

void AdServer::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  const auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The HTTP library files the connection's own addresses among the header fields; they
    // are not what the client sent.
    const std::string name = lower(k);
    if (name == "local_addr" || name == "local_port" || name == "remote_addr" || name == "remote_port") continue;
    r.headers[name] = v;
  }
  r.body = req.body;
  for (const auto& [name, part] : req.files)
    r.parts.push_back(part.name + "|" + part.filename + "|" + part.content_type + "|" + part.content);
  keep(std::move(r));
}

namespace {
nlohmann::json asJSON(const RecordedRequest& r) {
  nlohmann::json j = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", r.headers}, {"body", r.body}};
  if (r.refused) j["refused"] = r.refused;
  return j;
}
}  // namespace

void AdServer::keep(RecordedRequest r) {
  dispatch::MutexLock lock(mu_);
  if (!logFile_.empty())
    std::ofstream(logFile_, std::ios::app) << asJSON(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  if (requests_.size() < kMaximumRecorded) requests_.push_back(std::move(r));
}

namespace {
// The count of releases when the request being answered on this thread arrived: a release
// made once the test saw the request recorded ends its wait, however far its answer got.
// Each request is answered on one thread, start to end.
thread_local std::uint64_t releasesAtArrival = 0;
}  // namespace

void AdServer::waitWhileHanging() {
  // Until the server stops or a test releases it, or until the client hangs up, which no
  // wakeup tells: the connection is looked at every kHangUpCheck.
  const int connection = connectionSocket;
  dispatch::MutexLock lock(mu_);
  auto check = std::chrono::steady_clock::now() + kHangUpCheck;
  while (!stopped_ && releases_ == releasesAtArrival) {
    if (mu_.waitUntil(stopping_, check) == std::cv_status::no_timeout) continue;
    if (!stopped_ && releases_ == releasesAtArrival && connection >= 0 && clientHungUp(connection)) return;
    check = std::chrono::steady_clock::now() + kHangUpCheck;
  }
}

void AdServer::releaseWaitingAnswers() {
  {
    dispatch::MutexLock lock(mu_);
    ++releases_;
  }
  stopping_.notify_all();
}

void AdServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (!longTarget.empty() && req.path == kLongTargetPath) {
    // A request line too long for the library: the request as it was sent.
    httplib::Request whole = req;
    whole.target = std::exchange(longTarget, std::string());
    const auto q = whole.target.find('?');
    whole.path = httplib::detail::decode_url(whole.target.substr(0, q), false);
    whole.params.clear();
    if (q != std::string::npos) httplib::detail::parse_query_text(whole.target.substr(q + 1), whole.params);
    handle(whole, res);
    return;
  }
  if (req.path == kRequestsPath) {
    if (req.method == "DELETE") {
      clearRequests();
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : requests()) list.push_back(asJSON(r));
    res.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    return;
  }
  {
    // Read before the request is on record: a release the test makes once it sees it
    // there is one its answer has not seen.
    dispatch::MutexLock lock(mu_);
    releasesAtArrival = releases_;
  }
  record(req);
  nlohmann::json scenario;
  {
    dispatch::MutexLock lock(mu_);
    scenario = scenario_;
  }
  if (scenario.contains("hang_paths")) {
    for (const auto& p : scenario["hang_paths"]) {
      if (p.is_string() && p.get<std::string>() == req.path) {
        waitWhileHanging();
        res.status = 503;
        return;
      }
    }
  }
  if (serveFile(req, scenario, res)) return;
  if (req.path == kPagePath) {
    res.set_content(sdkCorePageHTML(), "text/html");
  } else if (req.path == kScriptPath) {
    res.set_content(sdkCorePageScript(), "application/javascript");
  } else if (req.path == kConfigPath) {
    nlohmann::json config = {{"ad_path", kAdPath},
                             {"answers", scenario.value("answers", nlohmann::json::array())},
                             {"constants", scenario.value("constants", nlohmann::json::object())}};
    // U+2028 and U+2029 are line ends for the page's engine: keep them escaped.
    std::string json = config.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // "{base}" in an answer is this server's address too (an ad the page delivers can load
    // its script from here).
    const std::string base = baseURL();
    for (std::size_t at = json.find("{base}"); at != std::string::npos; at = json.find("{base}", at + base.size()))
      json.replace(at, 6, base);
    res.set_content("var QVRA_CONFIG = " + json + ";\n", "application/javascript");
  } else if (req.path == kAdPath) {
    serveAd(req, scenario, res);
  } else if (req.path == kMRAIDBannerPath || req.path == kMRAIDExpandedBannerPath) {
    res.set_content(mraidScript("inline"), "application/javascript");
  } else if (req.path == kMRAIDInterstitialPath) {
    res.set_content(mraidScript("interstitial"), "application/javascript");
  } else if (auto creative = testCreative(req.path)) {
    res.set_content(*creative, "text/html");
  } else if (req.path == kNativeAdsPagePath) {
    res.set_content(nativeAdsPageHTML(), "text/html");
  } else if (req.path.rfind(kImageFolder, 0) == 0 && req.path.size() > 4 &&
             req.path.compare(req.path.size() - 4, 4, ".png") == 0) {
    res.set_content(imagePNG(), "image/png");
  } else if (req.path.rfind(kCreativesPath, 0) == 0) {
    const std::string relative = req.path.substr(std::string_view(kCreativesPath).size());
    std::string directory;
    {
      dispatch::MutexLock lock(mu_);
      directory = creativesDirectory_;
    }
    auto file = readCreativeFile(directory, relative);
    if (!file) {
      res.status = 404;
      return;
    }
    // Ad servers let any page read their files (canvas pixels of an image, fetch).
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Cache-Control", "no-store");
    res.set_content(*file, creativeContentType(relative));
  } else if (req.path.rfind("/qads/static/sdk/native/mraid/", 0) == 0) {
    res.set_content("window.mraid = window.mraid || { getVersion: function () { return '2.0'; } };\n",
                    "application/javascript");
  } else {
    // Pings, reports and every other endpoint: recorded and answered empty.
    res.status = 200;
  }
}

bool AdServer::serveFile(const httplib::Request& req, const nlohmann::json& scenario, httplib::Response& res) {
  const std::string& path = req.path;
  if (!scenario.contains("files") || !scenario["files"].contains(path)) return false;
  respond(req, scenario["files"][path], res);
  return true;
}

void AdServer::respond(const httplib::Request& req, const nlohmann::json& described, httplib::Response& res) {
  // "{base}" in a body or a header value is this server's address, so an ad can name its
  // own click and impression URLs before the port is known.
  nlohmann::json r = described;
  if (r.contains("body_file")) {
    const std::string relative = r["body_file"].get<std::string>();
    std::string directory;
    {
      dispatch::MutexLock lock(mu_);
      directory = creativesDirectory_;
    }
    auto file = readCreativeFile(directory, relative);
    if (!file) {
      res.status = 500;
      res.set_content("adserver: cannot read the creative file " + relative, "text/plain");
      return;
    }
    r["body"] = std::move(*file);
    if (!r.contains("content_type")) r["content_type"] = creativeContentType(relative);
  }
  const std::string base = baseURL();
  auto fill = [&base](std::string text) {
    for (std::size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size()))
      text.replace(at, 6, base);
    return text;
  };
  if (r.contains("body") && r["body"].is_string()) r["body"] = fill(r["body"].get<std::string>());
  if (r.contains("headers"))
    for (auto& [name, value] : r["headers"].items())
      if (value.is_string()) value = fill(value.get<std::string>());
  if (r.value("hang", false)) {
    waitWhileHanging();
    res.status = 503;
    return;
  }
  if (const int delay = r.value("delay_ms", 0); delay > 0) {
    dispatch::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    while (!stopped_ && releases_ == releasesAtArrival &&
           mu_.waitUntil(stopping_, deadline) == std::cv_status::no_timeout) {
    }
  }
  applyResponse(r, res, "text/html");
  if (r.value("endless", false) || r.contains("drip_ms")) stream(req, r, res);
}

// A body without end (or one byte at a time) after the described body, of no announced
// length, until the client hangs up, the server stops, or `stream_seconds` pass.
void AdServer::stream(const httplib::Request& req, const nlohmann::json& r, httplib::Response& res) {
  // httplib picks a compression from the request's Accept-Encoding once the handler has
  // returned, and a compressor holds bytes back until it has a block's worth: these go on
  // the wire as they are, a drip byte by byte. (The request is httplib's own object, not
  // a constant one.)
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  std::string contentType = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const int drip = r.value("drip_ms", 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(r.value("stream_seconds", kDefaultStreamSeconds));
  // Counted once each write has gone to the socket.
  const auto wrote = [this, path = req.path](std::size_t bytes) {
    {
      dispatch::MutexLock lock(mu_);
      streamed_[path] += bytes;
    }
    streamedMore_.notify_all();
  };
  res.set_chunked_content_provider(contentType, [this, body, drip, until, wrote](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
    {
      dispatch::MutexLock lock(mu_);
      if (stopped_) return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      sink.done();
      return true;
    }
    if (drip == 0) {
      static const std::string filler(64 << 10, ' ');
      const bool rest = offset < body->size();
      const std::size_t size = rest ? body->size() - offset : filler.size();
      if (!sink.write(rest ? body->data() + offset : filler.data(), size)) return false;
      wrote(size);
      return true;
    }
    const char next = offset < body->size() ? (*body)[offset] : ' ';
    if (!sink.write(&next, 1)) return false;
    wrote(1);
    dispatch::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drip);
    while (!stopped_ && mu_.waitUntil(stopping_, deadline) == std::cv_status::no_timeout) {
    }
    return !stopped_;
  });
}

void AdServer::serveAd(const httplib::Request& req, const nlohmann::json& scenario, httplib::Response& res) {
  const auto ads = scenario.value("ads", nlohmann::json::object());
  std::optional<std::string> chosen;
  const nlohmann::json rules = scenario.contains("ad_rules") ? scenario["ad_rules"] : nlohmann::json::array();
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const auto& rule = rules[index];
    bool match = true;
    if (rule.contains("when")) {
      const nlohmann::json& when = rule["when"];
      for (auto it = when.begin(); it != when.end(); ++it) {
        const std::string want = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        if (!req.has_param(it.key()) || req.get_param_value(it.key()) != want) match = false;
      }
    }
    if (match) {
      if (rule.contains("ad")) {
        chosen = rule["ad"].get<std::string>();
      } else {
        dispatch::MutexLock lock(mu_);
        const std::size_t turn = ruleTurns_[index]++;
        chosen = rule["ads"][turn % rule["ads"].size()].get<std::string>();
      }
      break;
    }
  }
  if (!chosen && scenario.contains("default_ad")) chosen = scenario["default_ad"].get<std::string>();
  if (!chosen || !ads.contains(*chosen)) {
    res.status = 200;  // no fill: an empty answer
    return;
  }
  respond(req, ads[*chosen], res);
}

}  // namespace adserver
