/*
 * Tests the messaging centre, the wire frames and the notification centre over local sockets under
 * a per-process device root. IpcTest points the device root at a temporary folder and captures log
 * output. Its request() helper sends from a client thread while the main run loop serves, because
 * server handlers run on that loop. HostileClientTest adds a server with small limits and a clock
 * that only moves by hand, so time-outs fire exactly when a test says. RawClient writes and reads
 * raw frames over a socket, so tests can stall, trickle, truncate or lie about lengths and check
 * how the server responds.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/dispatch/run_loop.h"
#include "platform/foundation/log.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/local_socket.h"
#include "platform/ipc/messaging_center.h"
#include "platform/ipc/notify_center.h"

namespace ipc {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Each test gets its own device root and a log sink that collects lines into logged_, and both are
// restored or removed in TearDown.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the path keeps parallel test processes from sharing sockets.
    useRoot("/tmp/wv-ipc-" + std::to_string(::getpid()));
    // The previous sink is kept so TearDown can restore it; logged_ lets a test assert what was,
    // or was not, logged.
    previousSink_ = foundation::setLogSink([this](const std::string& line) { logged_ += line + "\n"; });
  }
  void TearDown() override {
    foundation::setLogSink(std::move(previousSink_));
    // Only the first root is removed, and deeper roots set later by useRoot lie inside it.
    std::filesystem::remove_all(top_);
    ::unsetenv("WARDVANE_DEVICE_ROOT");
  }
  void useRoot(const std::string& root) {
    // top_ records only the first root, so later calls nest a deeper root without losing track of
    // the folder to remove.
    if (top_.empty()) top_ = root;
    root_ = root;
    std::filesystem::create_directories(root_);
    ::setenv("WARDVANE_DEVICE_ROOT", root_.c_str(), 1);
  }
  // Runs the main loop until the client thread has its answer.
  std::optional<Dictionary> request(const std::string& centre, const std::string& message, Dictionary info,
                                    double timeout = 2) {
    // The client runs on its own thread, because the server's handlers run on the main run loop,
    // which this thread must keep running.
    std::optional<Dictionary> reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
      auto c = DistributedMessagingCenter::centerNamed(centre);
      c->setReplyTimeout(timeout);
      reply = c->sendMessageAndReceiveReplyName(message, info);
      // done is set before wakeUp, so the loop's predicate sees it as soon as the loop wakes.
      done = true;
      dispatch::RunLoop::main().wakeUp();
    });
    // The loop serves connections until the client has its answer, giving up after 10 seconds.
    dispatch::RunLoop::main().runUntil([&] { return done.load(); }, 10);
    client.join();
    return reply;
  }
  std::string root_;
  std::string top_;
  std::string logged_;
  foundation::LogSink previousSink_;
};

// A server whose connection time-outs run on a clock the test moves by hand.
class HostileClientTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    server_ = DistributedMessagingCenter::centerNamed("com.example.centre");
    server_->setLimits(limits_);
    // Server time-outs read this clock, so no time passes unless advance() moves it.
    server_->setTimeSource([this] { return clock_; });
    ASSERT_TRUE(server_->runServerOnCurrentThread()) << server_->lastError();
    server_->registerForMessageName("echo", [](const std::string& name, const Dictionary& info) {
      Dictionary reply = info;
      reply["message"] = name;
      return std::optional<Dictionary>(reply);
    });
    // Far more than a socket buffer holds, so a client that does not read stops the write.
    server_->registerForMessageName("big", [](const std::string&, const Dictionary&) {
      // A 4 MiB reply cannot fit in a socket buffer, so it stays half-sent until the client reads.
      return std::optional<Dictionary>(Dictionary{{"blob", Value(foundation::Bytes(4 << 20, 7))}});
    });
  }
  void TearDown() override {
    server_.reset();
    IpcTest::TearDown();
  }
  void advance(double seconds) {
    clock_ += seconds;
    // The server is told the clock moved so it checks its deadlines again instead of waiting on a
    // timer.
    server_->timeSourceMoved();
  }
  bool runUntil(const std::function<bool()>& done) { return dispatch::RunLoop::main().runUntil(done, 10); }
  std::string requestFrame(const std::string& message) { return encodeFrame(encodeRequest(message, {})); }

  // Up to 4 connections; 3 seconds for a whole request, 5 for a reply and 2 without progress.
  ServerLimits limits_{/*maxConnections=*/4, /*requestTimeout=*/3, /*replyTimeout=*/5, /*idleTimeout=*/2};
  double clock_ = 1000;
  std::shared_ptr<DistributedMessagingCenter> server_;
};

// A client speaking the wire format by hand, so it can misbehave.
class RawClient {
 public:
  // Failures are EXPECTs, not ASSERTs, because a constructor cannot return early from the test.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = localAddressForPath(path);
    EXPECT_TRUE(address);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0)
        << std::strerror(errno);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads what is there without waiting; true once the server has closed its end (what
  // it sent before is in received()).
  bool closedByServer() {
    char buf[65536];
    for (;;) {
      // MSG_DONTWAIT returns at once, so a check never blocks when the server has sent nothing.
      auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A read of 0 is an orderly close and any error other than EAGAIN counts as closed; EAGAIN
      // means the connection is still open but has nothing to read.
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  const std::string& received() const { return received_; }
  // Whether the server has closed its end, without reading anything (reading would be
  // progress to a server waiting for the client to take its reply).
  bool hungUp() const {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes poll report the hang-up state at once without consuming any bytes.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

 private:
  int fd_ = -1;
  std::string received_;
};

TEST_F(IpcTest, ServerAnswersOnItsRunLoopThread) {
  auto server = DistributedMessagingCenter::centerNamed("com.example.centre");
  // The bootstrap hook is applied before serving, and the server records that it was.
  rocketbootstrap_distributedmessagingcenter_apply(server);
  EXPECT_TRUE(server->bootstrapApplied());
  ASSERT_TRUE(server->runServerOnCurrentThread());
  auto mainThread = std::this_thread::get_id();
  server->registerForMessageName("echo", [&](const std::string& name, const Dictionary& info) {
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    Dictionary reply = info;
    reply["message"] = name;
    // A 300000-byte blob forces the reply to go out over several writes on the run loop.
    reply["blob"] = foundation::Bytes(300000, 7);  // larger than one socket buffer
    return std::optional<Dictionary>(reply);
  });
  server->registerForMessageName("silent", [](const std::string&, const Dictionary&) { return std::nullopt; });

  auto reply = request("com.example.centre", "echo", Dictionary{{"showHidden", Value(true)}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(foundation::boolForKey(*reply, "showHidden"), true);
  EXPECT_EQ(*foundation::stringForKey(*reply, "message"), "echo");
  EXPECT_EQ(foundation::dataForKey(*reply, "blob")->size(), 300000u);

  // A handler that returns nullopt, and a name with no handler, both reach the client as no reply.
  EXPECT_FALSE(request("com.example.centre", "silent", {}));
  EXPECT_FALSE(request("com.example.centre", "unknown", {}));
  // Another centre name reaches nobody, and says so at once: a client given an hour to wait
  // does not wait it out for a name no server holds.
  EXPECT_FALSE(request("com.example.other", "echo", {}, 3600));
  // None of these cases is a server error, so nothing may be logged.
  EXPECT_EQ(logged_, "");
}

TEST(Frame, AReplysFrameIsItsLengthThenItsPropertyListReadBackWholeFromAnyPieces) {
  struct Case {
    const char* what;
    std::optional<Dictionary> reply;
  };
  const Case cases[] = {
      {"absent", std::nullopt},
      {"empty", Dictionary{}},
      {"small", Dictionary{{"name", Value("Notes")}, {"size", Value(12)}}},
      {"megabytes of data beside other values",
       Dictionary{{"icons", Value(foundation::Array{Value(foundation::Bytes(3 << 20, 5)), Value("x"),
                                                    Value(foundation::Bytes(70000, 9))})},
                  {"count", Value(2)}}},
  };
  // A fixed seed makes the piece sizes, and so any failure, repeatable.
  std::mt19937 pieces(11);
  for (const auto& c : cases) {
    const std::string payload = encodeReply(c.reply);
    const std::string frame = encodeReplyFrame(c.reply);
    // The one-piece reply frame must equal the frame built from the separately encoded payload.
    EXPECT_EQ(frame, encodeFrame(payload)) << c.what;
    EXPECT_EQ(payload.empty(), !c.reply) << c.what;
    // As a client reads it: pieces of any size, the reader taking only what the frame needs.
    FrameReader reader(kMaxReplyFrame);
    std::size_t at = 0;
    while (at < frame.size() && reader.state() == FrameReader::State::Reading) {
      // Pieces run from 1 to 100000 bytes, so the 4-byte length is often split and the 3 MiB case
      // takes many pieces.
      const std::size_t n = std::min<std::size_t>(frame.size() - at, 1 + pieces() % 100000);
      // feed may take less than it is offered, so at moves only by what was taken.
      at += reader.feed(frame.data() + at, n);
    }
    ASSERT_EQ(reader.state(), FrameReader::State::Complete) << c.what;
    // The reader consumed the frame exactly, taking nothing past its end.
    EXPECT_EQ(at, frame.size()) << c.what;
    EXPECT_EQ(reader.payload(), payload) << c.what;
    EXPECT_EQ(decodeReply(reader.payload()), c.reply) << c.what;
  }
}

TEST_F(IpcTest, AReplyOverItsLimitGoesOutAsNoneAndIsLogged) {
  auto server = DistributedMessagingCenter::centerNamed("com.example.centre");
  ASSERT_TRUE(server->runServerOnCurrentThread());
  server->registerForMessageName("huge", [](const std::string&, const Dictionary&) {
    // A blob of exactly kMaxReplyFrame bytes, plus the property-list framing around it, is over
    // the limit.
    return std::optional<Dictionary>(Dictionary{{"blob", Value(foundation::Bytes(kMaxReplyFrame, 1))}});
  });
  server->registerForMessageName("echo", [](const std::string& name, const Dictionary&) {
    return std::optional<Dictionary>(Dictionary{{"message", Value(name)}});
  });
  // The long timeout shows the refusal arrives as an absent reply, not as a time-out.
  EXPECT_FALSE(request("com.example.centre", "huge", {}, 30));
  EXPECT_NE(logged_.find("over the limit of " + std::to_string(kMaxReplyFrame) + "; sent none"), std::string::npos)
      << logged_;
  // The server goes on answering.
  auto reply = request("com.example.centre", "echo", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*foundation::stringForKey(*reply, "message"), "echo");
}

TEST_F(IpcTest, ClientGivesUpAfterItsTimeOutAndSecondServerIsRefused) {
  auto server = DistributedMessagingCenter::centerNamed("com.example.slow");
  ASSERT_TRUE(server->runServerOnCurrentThread());
  auto second = DistributedMessagingCenter::centerNamed("com.example.slow");
  // A second server for a name that a live server already holds is refused, with its reason in
  // lastError().
  EXPECT_FALSE(second->runServerOnCurrentThread());
  EXPECT_NE(second->lastError().find("already served by another process"), std::string::npos) << second->lastError();

  // Nobody runs the server's loop: the request is accepted by the kernel and never answered.
  auto client = DistributedMessagingCenter::centerNamed("com.example.slow");
  // Nobody runs the main loop here, so only the 0.2-second timeout ends this send.
  client->setReplyTimeout(0.2);
  EXPECT_FALSE(client->sendMessageAndReceiveReplyName("anything", {}));

  // A server that went away leaves a socket file that the next server takes over.
  server.reset();
  auto again = DistributedMessagingCenter::centerNamed("com.example.slow");
  EXPECT_TRUE(again->runServerOnCurrentThread());
}

// A socket file bound and then closed has no listener, as if its process had died.
TEST_F(IpcTest, StaleSocketFileIsTakenOver) {
  auto path = DistributedMessagingCenter::centerNamed("com.example.stale")->socketPath();
  ASSERT_TRUE(makeOwnerOnlyDirectory(std::filesystem::path(path).parent_path()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto address = localAddressForPath(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0);
  ::close(fd);  // as if its process had died
  auto server = DistributedMessagingCenter::centerNamed("com.example.stale");
  // The server must take over the leftover file rather than fail because the path exists.
  ASSERT_TRUE(server->runServerOnCurrentThread());
  server->registerForMessageName("m", [](const std::string&, const Dictionary&) {
    return std::optional<Dictionary>(Dictionary{{"ok", Value(1)}});
  });
  EXPECT_TRUE(request("com.example.stale", "m", {}));
}

// Each stall is checked against the 2-second idle limit: 1.9 seconds without progress keeps the
// connection, and 0.2 more, 2.1 in all, drops it.
TEST_F(HostileClientTest, StalledClientsHoldUpNobodyAndAreDroppedOnTheirTimeOuts) {
  struct Case {
    const char* what;
    std::function<void(RawClient&)> stall;
    double survives;  // seconds of no progress it is still connected after
    double droppedBy;
  } cases[] = {
      {"connects and sends nothing", [](RawClient&) {}, 1.9, 0.2},
      {"sends half a length", [](RawClient& c) { c.send(std::string(2, '\0')); }, 1.9, 0.2},
      {"declares 100 bytes and sends 10", [](RawClient& c) { c.send(std::string("\0\0\0d", 4) + "0123456789"); },
       1.9, 0.2},
      {"asks for a big reply and never reads it", [&](RawClient& c) { c.send(requestFrame("big")); }, 1.9, 0.2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh stalled client, and the previous one was already dropped at the end
    // of its turn.
    RawClient stalled(server_->socketPath());
    c.stall(stalled);
    // Waits until the server has accepted the stalled connection, so the counts below include it.
    ASSERT_TRUE(runUntil([&] { return server_->openConnectionCount() == 1; }));
    // Handles any pending work, so the clock moves only after the server has seen everything the
    // client sent.
    dispatch::RunLoop::main().drain();

    // Someone else is answered at once while the stalled client is still connected.
    auto reply = request("com.example.centre", "echo", {{"n", Value(1)}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(foundation::intForKey(*reply, "n"), 1);
    EXPECT_EQ(server_->openConnectionCount(), 1u);

    advance(c.survives);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(server_->openConnectionCount(), 1u);
    // hungUp() does not read, since reading the big reply would count as progress and reset its
    // idle time.
    EXPECT_FALSE(stalled.hungUp());
    advance(c.droppedBy);
    EXPECT_TRUE(runUntil([&] { return server_->openConnectionCount() == 0; }));
    EXPECT_TRUE(stalled.hungUp());
  }
}

// Replies built while earlier ones are still on their way: an equal reply may go out in
// the same frame as the one before it, yet each client gets exactly its own answer.
TEST_F(HostileClientTest, RepliesBuiltWhileOthersAreStillSentReachEachClientWhole) {
  int built = 0;
  server_->registerForMessageName("numbered", [&](const std::string&, const Dictionary& info) {
    ++built;
    const int n = foundation::intForKey(info, "n").value_or(0);
    if (n == 0) return std::optional<Dictionary>();
    // Far more than a socket buffer, so no reply is sent whole before the next is built.
    return std::optional<Dictionary>(Dictionary{{"n", Value(n)}, {"blob", Value(foundation::Bytes(4 << 20, 7))}});
  });
  // Two equal requests, one different and one with no reply, cover a reply that might be shared
  // with the one before it.
  const int asked[] = {1, 1, 2, 0};  // the same, the same again, another, none
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int n : asked) {
    clients.push_back(std::make_unique<RawClient>(server_->socketPath()));
    clients.back()->send(encodeFrame(encodeRequest("numbered", {{"n", Value(n)}})));
    // Each handler must run before the next client connects, so every reply is built while earlier
    // 4 MiB replies are still going out.
    ASSERT_TRUE(runUntil([&] { return built == static_cast<int>(clients.size()); }));
  }
  ASSERT_TRUE(runUntil([&] {
    bool all = true;
    // closedByServer() is called first, so every client reads on each pass and no unread buffer
    // holds back the server.
    for (auto& c : clients) all = c->closedByServer() && all;
    return all;
  }));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& received = clients[i]->received();
    FrameReader reader(kMaxReplyFrame);
    // feed taking every received byte shows exactly one frame arrived, with nothing after it.
    EXPECT_EQ(reader.feed(received.data(), received.size()), received.size());
    ASSERT_EQ(reader.state(), FrameReader::State::Complete);
    auto reply = decodeReply(reader.payload());
    if (asked[i] == 0) {
      // A request with n of 0 gets the empty frame, which decodes to no reply.
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(foundation::intForKey(*reply, "n"), asked[i]);
    EXPECT_EQ(*foundation::dataForKey(*reply, "blob"), foundation::Bytes(4 << 20, 7));
  }
}

TEST_F(HostileClientTest, ATricklingRequestIsDroppedWhenItsWholeTimeIsUp) {
  RawClient trickle(server_->socketPath());
  auto frame = requestFrame("echo");
  ASSERT_TRUE(runUntil([&] { return server_->openConnectionCount() == 1; }));
  // A byte every 1.4 s is never idle for 2 s, but the request takes longer than 3 s.
  for (std::size_t i = 0; i < 2; ++i) {
    advance(1.4);
    trickle.send(frame.substr(i, 1));
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(server_->openConnectionCount(), 1u) << i;
  }
  advance(0.3);
  EXPECT_TRUE(runUntil([&] { return server_->openConnectionCount() == 0; }));
  EXPECT_TRUE(trickle.closedByServer());
  // A request that runs out of time is dropped without any reply, not even an empty frame.
  EXPECT_EQ(trickle.received(), "");
}

// Each case sends bytes and then checks whether the server echoes, answers with an empty frame, or
// closes without a word.
TEST_F(HostileClientTest, EachConnectionGetsAnAnswerOrIsDroppedForWhatItSent) {
  enum Outcome { Echo, AbsentReply, Dropped };
  struct Case {
    const char* what;
    std::string bytes;
    bool halfClose;
    Outcome outcome;
  } cases[] = {
      {"a request, then a half-close", requestFrame("echo"), true, Echo},
      {"a request and bytes after it", requestFrame("echo") + "trailing", false, Echo},
      {"half a request, then a half-close", requestFrame("echo").substr(0, 7), true, Dropped},
      {"a length over the limit", encodeFrame(std::string(kMaxRequestFrame + 1, 'x')).substr(0, 4), false, Dropped},
      {"no property list", encodeFrame("bplist00 not really"), false, AbsentReply},
      {"a dictionary without a name", encodeFrame(encodeReply(Dictionary{{"x", Value(1)}})), false, AbsentReply},
      {"an unknown message", requestFrame("nobody"), false, AbsentReply},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server_->socketPath());
    client.send(c.bytes);
    // A half-close tells the server no more bytes will come, so an incomplete request ends at once
    // instead of waiting for a time-out.
    if (c.halfClose) client.shutdownWrite();
    // No time passes: whatever happens, happens for what the client sent.
    ASSERT_TRUE(runUntil([&] { return client.closedByServer(); }));
    switch (c.outcome) {
      case Echo: {
        FrameReader reader(kMaxReplyFrame);
        reader.feed(client.received().data(), client.received().size());
        ASSERT_EQ(reader.state(), FrameReader::State::Complete);
        auto reply = decodeReply(reader.payload());
        ASSERT_TRUE(reply);
        EXPECT_EQ(*foundation::stringForKey(*reply, "message"), "echo");
        break;
      }
      // An empty frame is 4 zero length bytes, sent when the request is well framed but has no
      // usable name or handler.
      case AbsentReply: EXPECT_EQ(client.received(), encodeFrame("")); break;
      // A dropped connection gets nothing at all, as with a partial request or a declared length
      // over kMaxRequestFrame.
      case Dropped: EXPECT_EQ(client.received(), ""); break;
    }
    // Each case must end with its connection closed, so the next case starts from none.
    EXPECT_TRUE(runUntil([&] { return server_->openConnectionCount() == 0; }));
  }
}

TEST_F(HostileClientTest, AtTheConnectionCapNewClientsWaitAndTheLoopStaysQuiet) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // The idle clients fill all 4 connection slots.
  for (std::size_t i = 0; i < limits_.maxConnections; ++i)
    idle.push_back(std::make_unique<RawClient>(server_->socketPath()));
  ASSERT_TRUE(runUntil([&] { return server_->openConnectionCount() == limits_.maxConnections; }));

  // A client past the cap is left in the listening socket's queue and not accepted yet.
  RawClient waiting(server_->socketPath());  // in the listening queue
  waiting.send(requestFrame("echo"));
  dispatch::RunLoop::main().drain();
  EXPECT_EQ(server_->openConnectionCount(), limits_.maxConnections);
  // The waiting client wakes nothing: a pass finds no work.
  EXPECT_FALSE(dispatch::RunLoop::main().runOnce(0));

  // Destroying a client closes its socket, and the freed slot lets the server accept the queued
  // client.
  idle.pop_back();  // one client leaves: the waiting one is taken and answered
  ASSERT_TRUE(runUntil([&] { return waiting.closedByServer(); }));
  // More than 4 bytes means a real reply came back, not just an empty frame.
  EXPECT_GT(waiting.received().size(), 4u);
  // The idle ones are dropped in time, and a new client is served as usual.
  advance(limits_.idleTimeout);
  EXPECT_TRUE(runUntil([&] { return server_->openConnectionCount() == 0; }));
  EXPECT_TRUE(request("com.example.centre", "echo", {}));
}

TEST_F(IpcTest, ClientRefusesAReplyOverTheLimitWithoutWaitingForIt) {
  // A server that lies about its reply's length.
  auto path = DistributedMessagingCenter::centerNamed("com.example.liar")->socketPath();
  ASSERT_TRUE(makeOwnerOnlyDirectory(std::filesystem::path(path).parent_path()));
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = localAddressForPath(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread liar([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    // The declared length, 100 MiB by its comment, is over kMaxReplyFrame, so the header alone
    // should make the client give up.
    const unsigned char header[4] = {0x06, 0x40, 0x00, 0x00};  // 100 MiB
    ::send(fd, header, 4, MSG_NOSIGNAL);
    char buf[256];
    // The liar reads until the client closes, so the failure comes from the client and not from a
    // closed connection.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  auto client = DistributedMessagingCenter::centerNamed("com.example.liar");
  client->setReplyTimeout(30);
  // Despite a 30-second timeout, the client fails on the header without waiting for a payload.
  EXPECT_FALSE(client->sendMessageAndReceiveReplyName("m", {}));
  EXPECT_NE(client->lastError().find("over the limit"), std::string::npos) << client->lastError();
  // Resetting the client closes its connection, which ends the liar's read loop so the thread can
  // be joined.
  client.reset();
  liar.join();
  ::close(listener);
}

TEST_F(IpcTest, SocketsLiveInOwnerOnlyFoldersUnderTheDeviceRoot) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A folder left looser by someone of this user is tightened.
  auto messaging = root_ + "/var/run/messaging";
  std::filesystem::create_directories(messaging);
  ::chmod(messaging.c_str(), 0755);
  auto server = DistributedMessagingCenter::centerNamed("com.example.centre");
  ASSERT_TRUE(server->runServerOnCurrentThread()) << server->lastError();
  EXPECT_EQ(server->socketPath(), messaging + "/com.example.centre");
  EXPECT_EQ(mode(messaging), 0700u);
  EXPECT_EQ(mode(server->socketPath()), 0600u);

  auto& center = DarwinNotifyCenter::shared();
  int token = center.addObserver("com.example.note", [](const std::string&) {});
  ASSERT_NE(token, 0);
  auto folder = DarwinNotifyCenter::observerDirectory("com.example.note");
  EXPECT_EQ(folder.rfind(root_ + "/var/run/notifyd/", 0), 0u);
  EXPECT_EQ(mode(root_ + "/var/run/notifyd"), 0700u);
  EXPECT_EQ(mode(folder), 0700u);
  // Every socket in the observer folder must be readable and writable by the owner only.
  for (const auto& e : std::filesystem::directory_iterator(folder)) EXPECT_EQ(mode(e.path()), 0600u);
  center.removeObserver(token);
  server.reset();

  // A link in the folder's place (to a folder anyone may write) is no place for sockets:
  // neither side uses it.
  std::filesystem::remove_all(messaging);
  auto open = root_ + "/open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  // The messaging folder is replaced by a link to a folder anyone may write.
  std::filesystem::create_directory_symlink(open, messaging);
  auto refused = DistributedMessagingCenter::centerNamed("com.example.centre");
  EXPECT_FALSE(refused->runServerOnCurrentThread());
  EXPECT_NE(refused->lastError().find("not a folder"), std::string::npos) << refused->lastError();
  auto client = DistributedMessagingCenter::centerNamed("com.example.centre");
  EXPECT_FALSE(client->sendMessageAndReceiveReplyName("m", {}));
  EXPECT_NE(client->lastError().find("not a folder"), std::string::npos) << client->lastError();
  // Neither side created anything through the link, so the open folder stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

TEST_F(IpcTest, ADeviceRootDeeperThanASocketAddressStillWorks) {
  // A 150-character folder name pushes every socket path past kMaxSocketPathLength.
  useRoot(top_ + "/" + std::string(150, 'd'));
  auto server = DistributedMessagingCenter::centerNamed("com.example.long");
  server->registerForMessageName("ping", [](const std::string&, const Dictionary&) { return Dictionary{{"pong", true}}; });
  ASSERT_TRUE(server->runServerOnCurrentThread()) << server->lastError();
  // The path is really too long for a socket address, yet serving and the request below both
  // succeed.
  EXPECT_GT(server->socketPath().size(), kMaxSocketPathLength);
  auto reply = request("com.example.long", "ping", {});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (Dictionary{{"pong", true}}));

  int heard = 0;
  int token = DarwinNotifyCenter::shared().addObserver("com.example.long.note", [&](const std::string&) { ++heard; });
  ASSERT_NE(token, 0) << logged_;
  // postNotification returns how many observers it reached, here the one just added.
  EXPECT_EQ(DarwinNotifyCenter::shared().postNotification("com.example.long.note"), 1);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return heard == 1; }, 10));
  DarwinNotifyCenter::shared().removeObserver(token);

  // Only a socket name that no address can hold is refused, with the reason.
  auto absurd = DistributedMessagingCenter::centerNamed(std::string(120, 'n'));
  EXPECT_FALSE(absurd->runServerOnCurrentThread());
  EXPECT_NE(absurd->lastError().find("too long for a socket address"), std::string::npos) << absurd->lastError();
}

TEST_F(IpcTest, NotificationsReachEveryObserverOfTheName) {
  auto& center = DarwinNotifyCenter::shared();
  int a = 0, b = 0, other = 0;
  int ta = center.addObserver("com.example.changed", [&](const std::string& n) {
    EXPECT_EQ(n, "com.example.changed");
    ++a;
  });
  int tb = center.addObserver("com.example.changed", [&](const std::string&) { ++b; });
  int to = center.addObserver("com.example.unrelated", [&](const std::string&) { ++other; });
  // The count is taken before posting, so only the two new deliveries are measured.
  auto before = center.deliveredCount("com.example.changed");

  // Both observers of the name are reached; the observer of another name is not.
  EXPECT_EQ(center.postNotification("com.example.changed"), 2);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return a == 1 && b == 1; }, 30));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(center.deliveredCount("com.example.changed"), before + 2);

  center.removeObserver(tb);
  // After its observer is removed, b no longer counts deliveries.
  EXPECT_EQ(center.postNotification("com.example.changed"), 1);
  EXPECT_TRUE(dispatch::RunLoop::main().runUntil([&] { return a == 2; }, 30));
  EXPECT_EQ(b, 1);
  center.removeObserver(ta);
  center.removeObserver(to);
  // A name with no observers reaches nobody.
  EXPECT_EQ(center.postNotification("com.example.nobody"), 0);
}

TEST_F(IpcTest, PostingDropsObserversWhoseProcessIsGone) {
  auto dir = DarwinNotifyCenter::observerDirectory("com.example.changed");
  ASSERT_TRUE(makeOwnerOnlyDirectory(dir));
  // This socket file is bound and then closed, so no process listens on it.
  auto stale = dir + "/999999.1";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  auto address = localAddressForPath(stale);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0);
  ::close(fd);
  // Posting finds no live observer, counts zero and deletes the dead socket file.
  EXPECT_EQ(DarwinNotifyCenter::shared().postNotification("com.example.changed"), 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

}  // namespace
}  // namespace ipc
