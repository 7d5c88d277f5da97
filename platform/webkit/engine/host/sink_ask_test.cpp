// What a connection to the network sink asks, read from whatever part of its greeting and
// request came: where it was going, once the request is whole, in a form fit for a log.

#include "platform/webkit/engine/host/sink_ask.h"

#include <gtest/gtest.h>

#include <string>

namespace wv_engine {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const std::string kGreeting = bytes({5, 1, 0});
std::string request(int type, const std::string& address, int port) {
  std::string out = bytes({5, 1, 0, type});
  if (type == 3) out += static_cast<char>(address.size());
  return out + address + bytes({port >> 8, port & 0xff});
}

struct Row {
  const char* name;
  std::string sent;
  SinkAsk::Stage stage;
  const char* host = "";
  unsigned port = 0;
};

TEST(SinkAskTest, ReadsWhereAConnectionWasGoingOnceItSaidIt) {
  const Row rows[] = {
      {"nothing yet", "", SinkAsk::kGreeting},
      {"half a greeting", bytes({5}), SinkAsk::kGreeting},
      {"a greeting offering two methods, one come", bytes({5, 2, 0}), SinkAsk::kGreeting},
      {"a whole greeting", kGreeting, SinkAsk::kRequest},
      {"part of a request", kGreeting + bytes({5, 1, 0, 3, 11}) + "preconn", SinkAsk::kRequest},
      {"a name", kGreeting + request(3, "ads.example", 443), SinkAsk::kAsked, "ads.example", 443},
      {"an address", kGreeting + request(1, bytes({127, 0, 0, 1}), 8080), SinkAsk::kAsked, "127.0.0.1", 8080},
      {"an IPv6 address", kGreeting + request(4, std::string(15, '\0') + bytes({1}), 80), SinkAsk::kAsked, "[::1]", 80},
      {"a name with bytes no log line should hold",
       kGreeting + request(3, "a\nb\x01" "c\xC3\xA9", 1), SinkAsk::kAsked, "a?b?c??", 1},
      {"an HTTP request", "GET http://ads.example/ HTTP/1.1\r\n", SinkAsk::kNotSocks},
      {"a TLS hello", bytes({0x16, 3, 1}), SinkAsk::kNotSocks},
      {"a greeting offering no method", bytes({5, 0}), SinkAsk::kNotSocks},
      {"a request of another version", kGreeting + bytes({4, 1, 0, 1}), SinkAsk::kNotSocks},
      {"a request whose reserved byte is set", kGreeting + bytes({5, 1, 7}), SinkAsk::kNotSocks},
      {"an address of no known type", kGreeting + bytes({5, 1, 0, 9, 0}), SinkAsk::kNotSocks},
      {"an empty name", kGreeting + bytes({5, 1, 0, 3, 0, 0, 80}), SinkAsk::kNotSocks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SinkAsk ask = readSinkAsk(row.sent);
    EXPECT_EQ(ask.stage, row.stage);
    if (row.stage == SinkAsk::kRequest || row.stage == SinkAsk::kAsked) {
      EXPECT_EQ(ask.greetingBytes, kGreeting.size());
    }
    if (row.stage != SinkAsk::kAsked) continue;
    EXPECT_EQ(ask.host, row.host);
    EXPECT_EQ(ask.port, row.port);
  }
}

// The longest greeting and request fit in what the sink holds of a connection, so a
// connection that filled it without a whole request is no SOCKS5 client.
TEST(SinkAskTest, TheLongestGreetingAndRequestFitTheSinksBound) {
  std::string greeting = bytes({5, 255});
  greeting += std::string(255, '\0');
  const std::string longest = greeting + request(3, std::string(255, 'a'), 65535);
  ASSERT_EQ(longest.size(), kMaxSinkAskBytes);
  const SinkAsk ask = readSinkAsk(longest);
  EXPECT_EQ(ask.stage, SinkAsk::kAsked);
  EXPECT_EQ(ask.host, std::string(255, 'a'));
  EXPECT_EQ(ask.port, 65535u);
  EXPECT_EQ(readSinkAsk(longest.substr(0, longest.size() - 1)).stage, SinkAsk::kRequest);
}

}  // namespace
}  // namespace wv_engine
