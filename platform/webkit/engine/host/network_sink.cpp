// The sink the engine's own network stack is pointed at (network_sink.h).

#include "platform/webkit/engine/host/network_sink.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/webkit/engine/host/engine_log.h"
#include "platform/webkit/engine/host/sink_ask.h"

namespace wv_engine {
namespace {

struct Connection {
  int fd = -1;
  std::string bytes;
  bool greeted = false;
  SinkClock::time_point deadline;
};

constexpr const char* kTried = "the engine's own network tried to ";

// The sink's lines for the host's log: a burst of kSinkLogBurst, then one a
// kSinkLogRefillSeconds, the rest counted and told in one line as the next is due, so a
// flood that lasts never pushes the host's other lines out of its log.
struct Lines {
  int left = kSinkLogBurst;
  SinkClock::time_point nextAt;
  unsigned long long unlogged = 0;

  void refill(SinkClock::time_point at) {
    const auto every = std::chrono::seconds(kSinkLogRefillSeconds);
    while (at >= nextAt && left < kSinkLogBurst) {
      ++left;
      nextAt += every;
    }
    if (left == kSinkLogBurst && at >= nextAt) nextAt = at + every;
    if (unlogged && left > 0) {
      --left;
      tellHostLog(kTried + ("open " + std::to_string(unlogged) + " more connection" + (unlogged == 1 ? "" : "s") +
                            ": each refused, not logged one by one"));
      unlogged = 0;
    }
  }
  void tell(const std::string& line, SinkClock::time_point at) {
    refill(at);
    if (left > 0) {
      --left;
      tellHostLog(line);
    } else {
      ++unlogged;
    }
  }
};

// Where a connection was going, or why it named nowhere, for the host's log; and the
// connection closed.
void close(Connection& c, Lines& lines, SinkClock::time_point at, const std::string& what) {
  lines.tell(kTried + what + ": refused, it reaches no server", at);
  ::close(c.fd);
  c.fd = -1;
}

// Reads what came; answers the greeting once and the request with a refusal ("connection
// not allowed by ruleset"), then closes. False once the connection is closed.
bool readFrom(Connection& c, Lines& lines, SinkClock::time_point at) {
  // Never full here: a connection is closed once it holds kMaxSinkAskBytes.
  char buffer[kMaxSinkAskBytes];
  const ssize_t n = ::recv(c.fd, buffer, kMaxSinkAskBytes - c.bytes.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    close(c, lines, at, "open a connection and named no address");
    return false;
  }
  c.bytes.append(buffer, static_cast<std::size_t>(n));
  const SinkAsk ask = readSinkAsk(c.bytes);
  if (ask.stage == SinkAsk::kNotSocks || (ask.stage != SinkAsk::kAsked && c.bytes.size() >= kMaxSinkAskBytes)) {
    close(c, lines, at, "open a connection that said nothing a SOCKS5 client says");
    return false;
  }
  if (ask.stage == SinkAsk::kRequest && !c.greeted) {
    c.greeted = true;
    static const char kNoAuthentication[] = {5, 0};
    if (::send(c.fd, kNoAuthentication, sizeof kNoAuthentication, MSG_DONTWAIT | MSG_NOSIGNAL) != 2) {
      close(c, lines, at, "open a connection and named no address");
      return false;
    }
  }
  if (ask.stage != SinkAsk::kAsked) return true;
  static const char kRefused[] = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
  ::send(c.fd, kRefused, sizeof kRefused, MSG_DONTWAIT | MSG_NOSIGNAL);
  close(c, lines, at, "reach " + ask.host + ":" + std::to_string(ask.port));
  return false;
}

}  // namespace

void serveNetworkSink(int listener, SinkClock::time_point (*now)()) {
  SinkClock::time_point (*const clock)() = now ? now : +[] { return SinkClock::now(); };
  std::vector<Connection> open;
  std::vector<pollfd> polled;
  Lines lines;
  lines.nextAt = clock() + std::chrono::seconds(kSinkLogRefillSeconds);
  for (;;) {
    polled.assign(1, pollfd{listener, POLLIN, 0});
    // A count not yet told is told when its line is due, a flood over or not.
    auto nearest = lines.unlogged ? lines.nextAt : SinkClock::time_point::max();
    for (const auto& c : open) {
      polled.push_back(pollfd{c.fd, POLLIN, 0});
      nearest = std::min(nearest, c.deadline);
    }
    int timeoutMs = -1;
    if (nearest != SinkClock::time_point::max())
      timeoutMs = static_cast<int>(
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(nearest - clock()).count() + 1));
    // Failing, the listener is closed: the engine's connections are refused from now on.
    if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) break;
    const auto at = clock();
    lines.refill(at);
    for (std::size_t i = 0; i < open.size(); ++i) {
      Connection& c = open[i];
      if (polled[i + 1].revents) readFrom(c, lines, at);
      if (c.fd >= 0 && at >= c.deadline) close(c, lines, at, "open a connection and named no address within " +
                                                     std::to_string(kSinkAskSeconds) + " s");
    }
    open.erase(std::remove_if(open.begin(), open.end(), [](const Connection& c) { return c.fd < 0; }), open.end());
    if (!polled[0].revents) continue;
    bool shutDown = false;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the connection waits in the queue, and the sink a moment, so
        // a listener that stays readable does not spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shutDown = errno == EINVAL;
        break;
      }
      if (open.size() >= static_cast<std::size_t>(kSinkConnections)) {
        Connection unheard{fd, {}, false, at};
        close(unheard, lines, at, "open a connection while " + std::to_string(kSinkConnections) + " others were open");
        continue;
      }
      open.push_back(Connection{fd, {}, false, at + std::chrono::seconds(kSinkAskSeconds)});
    }
    if (shutDown) break;
  }
  for (auto& c : open) ::close(c.fd);
  ::close(listener);
}

std::string startNetworkSink() {
  static const std::string proxy = [] {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (listener >= 0) ::close(listener);
      tellHostLog("the engine's network sink could not listen: the engine's own connections fail at once, unlogged");
      return std::string("socks5://127.0.0.1:0");
    }
    std::thread(serveNetworkSink, listener, nullptr).detach();
    return "socks5://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }();
  return proxy;
}

}  // namespace wv_engine
