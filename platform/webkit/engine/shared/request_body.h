#pragma once
// The body of a page's request, as the host reads it from the engine: bounded as it is
// read, and whole or not at all. Shared by the engine library (which reads it) and the web
// process extension (which refuses a larger one in the page before it leaves). Every call on
// the thread that runs the default GLib main context.

#include <gio/gio.h>

#include <cstddef>
#include <vector>

#include "platform/net/request_line.h"

namespace wv_engine {

// The most a page's request body may hold: the pages' line's bound on one, which it holds
// two of at once.
constexpr std::size_t kMaxRequestBody = net::kMaxPageRequestBody;

enum class BodyRead {
  Whole,     // `out` holds the whole body
  TooLarge,  // the body holds more than the bound: `out` is empty, and the request must fail
  Failed,    // a read failed: `out` is empty, and the request must fail
};

// Reads `in` to its end into `out`, at most `bound` bytes: one byte more ends the read as
// TooLarge, without reading the rest. `out` grows with what arrives, so a small body costs
// its size and no more.
BodyRead readRequestBody(GInputStream* in, std::size_t bound, std::vector<unsigned char>& out);

}  // namespace wv_engine
