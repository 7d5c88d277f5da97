// What a connection to the network sink asks, under any bytes up to the sink's bound, read
// whole and at every length short of it, as the bytes arrive: a verdict a later byte cannot
// take back (a request named stays named, bytes no SOCKS5 client sends stay so), a greeting
// read whole before any request, and a host fit for one log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webkit/engine/host/sink_ask.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size < wv_engine::kMaxSinkAskBytes ? size
                                                                                                      : wv_engine::kMaxSinkAskBytes);
  using Ask = wv_engine::SinkAsk;
  Ask before;
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const Ask ask = wv_engine::readSinkAsk(all.substr(0, n));
    check(ask.stage >= before.stage);
    if (before.stage == Ask::kAsked || before.stage == Ask::kNotSocks) check(ask.stage == before.stage);
    if (before.stage == Ask::kAsked) check(ask.host == before.host && ask.port == before.port);
    if (ask.stage == Ask::kRequest || ask.stage == Ask::kAsked) check(ask.greetingBytes >= 3 && ask.greetingBytes <= n);
    if (ask.stage == Ask::kAsked) {
      check(!ask.host.empty() && ask.host.size() <= 255 + 2 && ask.port <= 65535);
      for (const char c : ask.host) check(c > 0x20 && c < 0x7f);
    }
    before = ask;
  }
  return 0;
}
