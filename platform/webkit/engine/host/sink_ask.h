#pragma once
// What a connection to the engine's network sink asks (network_sink.cpp). The engine's own
// network stack knows the sink as its one proxy, a SOCKS5 one: every connection it opens
// says, before anything of a request leaves, where it was going (RFC 1928: a greeting
// offering methods, answered with the method "none"; then a request naming the address and
// port, by name where it has one, so no name is looked up on the way). Read from the bytes
// a connection sent so far, which the sink holds to kMaxSinkAskBytes: nothing a page puts
// in an address makes the reading longer. Plain C++, no engine.

#include <arpa/inet.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace wv_engine {

// The longest greeting (255 methods) and request (a name of 255 bytes) together.
constexpr std::size_t kMaxSinkAskBytes = (2 + 255) + (4 + 1 + 255 + 2);

struct SinkAsk {
  enum Stage {
    kGreeting,  // the greeting is not whole yet
    kRequest,   // greeted (the sink answers that once, `greetingBytes` long); the request is not whole yet
    kAsked,     // where it was going: `host` and `port`
    kNotSocks,  // bytes no SOCKS5 client sends
  };
  Stage stage = kGreeting;
  std::size_t greetingBytes = 0;
  // As asked, a name or an address written out, with every byte outside printable ASCII
  // written "?": it goes to the host's log.
  std::string host;
  unsigned port = 0;
};

inline SinkAsk readSinkAsk(std::string_view bytes) {
  SinkAsk ask;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto notSocks = [&] {
    ask.stage = SinkAsk::kNotSocks;
    return ask;
  };
  if (bytes.empty()) return ask;
  if (at(0) != 5) return notSocks();
  if (bytes.size() < 2) return ask;
  if (at(1) == 0) return notSocks();  // a greeting offers at least one method
  ask.greetingBytes = 2 + at(1);
  if (bytes.size() < ask.greetingBytes) return ask;
  ask.stage = SinkAsk::kRequest;
  const std::string_view request = bytes.substr(ask.greetingBytes);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(request[i]); };
  if (!request.empty() && byte(0) != 5) return notSocks();
  if (request.size() > 2 && byte(2) != 0) return notSocks();  // the reserved byte
  if (request.size() < 5) return ask;
  std::size_t addressBytes = 0, addressAt = 4;
  switch (byte(3)) {
    case 1: addressBytes = 4; break;
    case 4: addressBytes = 16; break;
    case 3:
      addressBytes = byte(4);
      addressAt = 5;
      if (addressBytes == 0) return notSocks();
      break;
    default: return notSocks();
  }
  if (request.size() < addressAt + addressBytes + 2) return ask;
  const std::string_view address = request.substr(addressAt, addressBytes);
  if (byte(3) == 3) {
    for (const char c : address) ask.host += c > 0x20 && c < 0x7f ? c : '?';
  } else {
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(byte(3) == 1 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    ask.host = byte(3) == 1 ? text : "[" + std::string(text) + "]";
  }
  ask.port = byte(addressAt + addressBytes) * 256u + byte(addressAt + addressBytes + 1);
  ask.stage = SinkAsk::kAsked;
  return ask;
}

}  // namespace wv_engine
