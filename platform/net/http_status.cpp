/*
 * Turns an HTTP status code into a short lowercase text. A code listed in the table gets its own
 * text, and any other code falls back on a text for its hundreds class.
 */
#include "platform/net/http_status.h"

#include <utility>

namespace net {

namespace {

// Pairs of code and text, scanned from the start. Each code appears once, so the first match is
// the only match.
constexpr std::pair<long, const char*> kTexts[] = {
    {100, "continue"},
    {101, "switching protocols"},
    {200, "no error"},
    {201, "created"},
    {202, "accepted"},
    {203, "non-authoritative information"},
    {204, "no content"},
    {205, "reset content"},
    {206, "partial content"},
    {300, "multiple choices"},
    {301, "moved permanently"},
    {302, "found"},
    {303, "see other"},
    {304, "not modified"},
    {305, "needs proxy"},
    {307, "temporarily redirected"},
    {308, "permanently redirected"},
    {400, "bad request"},
    {401, "unauthorized"},
    {402, "payment required"},
    {403, "forbidden"},
    {404, "not found"},
    {405, "method not allowed"},
    {406, "unacceptable"},
    {407, "proxy authentication required"},
    {408, "request timed out"},
    {409, "conflict"},
    {410, "no longer exists"},
    {411, "length required"},
    {412, "precondition failed"},
    {413, "request too large"},
    {414, "requested URL too long"},
    {415, "unsupported media type"},
    {416, "requested range not satisfiable"},
    {417, "expectation failed"},
    {429, "too many requests"},
    {500, "internal server error"},
    {501, "unimplemented"},
    {502, "bad gateway"},
    {503, "service unavailable"},
    {504, "gateway timed out"},
    {505, "unsupported version"},
};

}  // namespace

std::string localizedStringForStatusCode(long statusCode) {
  for (const auto& [code, text] : kTexts)
    if (code == statusCode) return text;
  // Integer division picks the class: 418 is not listed, and 418 / 100 is 4, so it reads "client
  // error".
  switch (statusCode / 100) {
    case 1:
      return "informational";
    case 2:
      return "success";
    case 3:
      return "redirected";
    case 4:
      return "client error";
    // Everything outside 1xx to 4xx lands here, not only 5xx. For example, 0, a negative code, and
    // 600 or more also read "server error".
    default:
      return "server error";
  }
}

}  // namespace net
