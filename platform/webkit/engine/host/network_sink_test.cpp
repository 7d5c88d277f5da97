// The sink's own bounds, on a listener of the test's, its clock driven by hand: at most
// kSinkConnections connections open at once, one past them closed at once; a connection
// that names no address ended at kSinkAskSeconds, not before; its lines for the host's log
// a burst, then one at a time, the rest counted.

#include "platform/webkit/engine/host/network_sink.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wv_engine {

// The host's log, as the sink tells it (the engine's own sends it to the host).
std::mutex gLogMutex;
std::vector<std::string> gLog;
void tellHostLog(std::string line) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.push_back(std::move(line));
}

namespace {

std::atomic<SinkClock::rep> gHandTicks{0};
SinkClock::time_point handNow() { return SinkClock::time_point(SinkClock::duration(gHandTicks.load())); }
void advance(std::chrono::milliseconds by) {
  gHandTicks += std::chrono::duration_cast<SinkClock::duration>(by).count();
}

std::size_t linesSaying(const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return static_cast<std::size_t>(
      std::count_if(gLog.begin(), gLog.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// What the sink does to a connection, read without waiting past `waitMs` of real time:
// it answers bytes, closes it, or does neither yet.
enum class Seen { Answered, Closed, Nothing };
Seen seen(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return Seen::Nothing;
  char byte[16];
  const ssize_t n = ::recv(fd, byte, sizeof byte, MSG_DONTWAIT);
  return n > 0 ? Seen::Answered : n == 0 || errno == ECONNRESET ? Seen::Closed : Seen::Nothing;
}

// Real-time bound for what the sink does at once: generous, for a loaded machine.
constexpr int kAtOnceMs = 30000;

class NetworkSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(gLogMutex);
      gLog.clear();
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 64), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    sink_ = std::thread(serveNetworkSink, listener_, handNow);
  }
  void TearDown() override {
    ::shutdown(listener_, SHUT_RDWR);  // the sink ends, closing it
    if (sink_.joinable()) sink_.join();
    for (int fd : connections_) ::close(fd);
  }
  int connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    connections_.push_back(fd);
    return fd;
  }
  // A connection the sink holds open: its SOCKS5 greeting answered (no authentication).
  int held() {
    const int fd = connect();
    const char greeting[] = {5, 1, 0};
    EXPECT_EQ(::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL), 3);
    EXPECT_EQ(seen(fd, kAtOnceMs), Seen::Answered);
    return fd;
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread sink_;
  std::vector<int> connections_;
};

TEST_F(NetworkSinkTest, HoldsAtMostItsConnectionsAndEndsASilentOneAtItsBound) {
  std::vector<int> open;
  for (int i = 0; i < kSinkConnections; ++i) open.push_back(held());
  // One past the bound is closed at once, the others' time not yet up.
  const int past = connect();
  EXPECT_EQ(seen(past, kAtOnceMs), Seen::Closed);
  EXPECT_EQ(linesSaying("while " + std::to_string(kSinkConnections) + " others were open"), 1u);
  // Short of the bound, a look of the sink (a connection's arrival wakes it) ends none: the
  // one that arrives is again one past them.
  advance(std::chrono::seconds(kSinkAskSeconds) - std::chrono::milliseconds(1));
  EXPECT_EQ(seen(connect(), kAtOnceMs), Seen::Closed);
  EXPECT_EQ(linesSaying("while " + std::to_string(kSinkConnections) + " others were open"), 2u);
  for (int fd : open) EXPECT_EQ(seen(fd, 0), Seen::Nothing);
  // At the bound every silent one is ended, at the sink's next look (a byte of one of them
  // wakes it), and a connection after them is held again.
  advance(std::chrono::milliseconds(1));
  const char partOfARequest = 5;
  ASSERT_EQ(::send(open.front(), &partOfARequest, 1, MSG_NOSIGNAL), 1);
  for (int fd : open) EXPECT_EQ(seen(fd, kAtOnceMs), Seen::Closed);
  EXPECT_EQ(linesSaying("named no address within " + std::to_string(kSinkAskSeconds) + " s"),
            static_cast<std::size_t>(kSinkConnections));
  held();
}

// A connection that says where it goes is refused and closed, and the log names where.
TEST_F(NetworkSinkTest, RefusesAConnectionThatNamesWhereItGoes) {
  const int fd = held();
  const std::string request = std::string{5, 1, 0, 3, 11} + "example.com" + std::string{0, 80};
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(seen(fd, kAtOnceMs), Seen::Answered);  // "not allowed by ruleset"
  EXPECT_EQ(seen(fd, kAtOnceMs), Seen::Closed);
  EXPECT_EQ(linesSaying("tried to reach example.com:80: refused"), 1u);
}

// A flood of connections that say nothing a SOCKS5 client says: each closed at once, the
// log told kSinkLogBurst of them and, as the next line is due, how many more there were;
// then one line each kSinkLogRefillSeconds.
TEST_F(NetworkSinkTest, AFloodOfConnectionsTakesABurstOfLinesThenOneAtATime) {
  const auto junk = [&] {
    const int fd = connect();
    EXPECT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    EXPECT_EQ(seen(fd, kAtOnceMs), Seen::Closed);
  };
  const std::string said = "said nothing a SOCKS5 client says";
  const int flood = kSinkLogBurst + 20;
  for (int i = 0; i < flood; ++i) junk();
  EXPECT_EQ(linesSaying(said), static_cast<std::size_t>(kSinkLogBurst));
  EXPECT_EQ(linesSaying("more connection"), 0u);
  // The next line due: it tells the count, the connection that woke the sink counted next.
  advance(std::chrono::seconds(kSinkLogRefillSeconds));
  junk();
  EXPECT_EQ(linesSaying("tried to open 20 more connections: each refused, not logged one by one"), 1u);
  EXPECT_EQ(linesSaying(said), static_cast<std::size_t>(kSinkLogBurst));
  // After a quiet while the count left is told, and lines come again.
  advance(std::chrono::seconds(kSinkLogRefillSeconds * 5));
  junk();
  EXPECT_EQ(linesSaying("tried to open 1 more connection: each refused"), 1u);
  EXPECT_EQ(linesSaying(said), static_cast<std::size_t>(kSinkLogBurst) + 1);
}

}  // namespace
}  // namespace wv_engine
