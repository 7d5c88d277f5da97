#include "tools/adserver/http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <thread>
#include <utility>

#include "platform/sync/annotated_mutex.h"
#include "tools/adserver/first_line_decision.h"

namespace adserver {

thread_local int connectionSocket = -1;
thread_local std::string longTarget;

bool clientHungUp(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

namespace {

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

}  // namespace

std::unique_ptr<httplib::Server> makeHttpServer(std::function<void(RecordedRequest)> onRefused) {
  auto server = std::make_unique<HttpServer>();
  server->onRefused = std::move(onRefused);
  return server;
}

httplib::TaskQueue* makeConnectionThreads() { return new ConnectionThreads(); }

}  // namespace adserver
