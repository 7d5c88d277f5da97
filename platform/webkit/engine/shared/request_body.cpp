#include "platform/webkit/engine/shared/request_body.h"

#include <algorithm>

namespace wv_engine {

BodyRead readRequestBody(GInputStream* in, std::size_t bound, std::vector<unsigned char>& out) {
  out.clear();
  unsigned char buffer[16384];
  for (;;) {
    // Never more than one byte past the bound: that byte tells the body is too large.
    const std::size_t room = bound - std::min(bound, out.size()) + 1;
    GError* error = nullptr;
    const gssize n = g_input_stream_read(in, buffer, std::min(room, sizeof buffer), nullptr, &error);
    if (n < 0) {
      if (error) g_error_free(error);
      out.clear();
      out.shrink_to_fit();
      return BodyRead::Failed;
    }
    if (n == 0) return BodyRead::Whole;
    if (out.size() + static_cast<std::size_t>(n) > bound) {
      out.clear();
      out.shrink_to_fit();
      return BodyRead::TooLarge;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace wv_engine
