#include "platform/webkit/preflight.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webkit::engine {

namespace {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `list` (a header's comma-separated tokens) holds `item`, or "*" where that counts.
bool listAllows(const std::optional<std::string>& list, std::string_view item, bool wildcard) {
  if (!list) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (net::equalsIgnoringCase(token, item) || (wildcard && token == "*")) return true;
  }
  return false;
}

bool isEngines(const std::vector<std::string>& engines, std::string_view name) {
  for (const auto& e : engines)
    if (net::equalsIgnoringCase(e, name)) return true;
  return false;
}

}  // namespace

// The origin of an http(s) URL as the engine writes it in "Origin".
std::string originOf(const net::URL& url) {
  const std::string scheme = lowerASCII(url.scheme().value_or(""));
  const std::string host = lowerASCII(url.host().value_or(""));
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (auto port = url.port(); port && !((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443)))
    out += ":" + std::to_string(*port);
  return out;
}

// A header a page's script may send to another origin without asking it first.
bool isSafelistedHeader(std::string_view name, std::string_view value) {
  // What the engine itself puts on every request (a page may set none of these).
  for (const char* engines : {"accept-encoding", "origin", "referer", "user-agent", "sec-fetch-dest",
                              "sec-fetch-mode", "sec-fetch-site", "sec-fetch-user", "content-length"})
    if (net::equalsIgnoringCase(name, engines)) return true;
  if (value.size() > 128) return false;
  if (net::equalsIgnoringCase(name, "accept") || net::equalsIgnoringCase(name, "accept-language") ||
      net::equalsIgnoringCase(name, "content-language"))
    return true;
  if (net::equalsIgnoringCase(name, "content-type")) {
    const std::string mime = lowerASCII(value.substr(0, value.find(';')));
    std::string_view trimmed = mime;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    return trimmed == "application/x-www-form-urlencoded" || trimmed == "multipart/form-data" ||
           trimmed == "text/plain";
  }
  return false;
}

// Which of a request's headers are the engine's own and not the page's, as the extension
// named them, taken off the request. Only those a browser adds after its preflight is
// decided can be named: the cache-mode headers (Cache-Control, Pragma) and an
// EventSource's Last-Event-ID; naming any other changes nothing.
std::vector<std::string> takeEngineHeaders(net::URLRequest& r) {
  std::vector<std::string> out;
  const auto named = r.headers.get(kEngineHeadersField);
  r.headers.remove(kEngineHeadersField);
  if (!named) return out;
  for (const char* known : {"cache-control", "pragma", "last-event-id"})
    if (listAllows(named, known, false)) out.emplace_back(known);
  return out;
}

// The engine counts our scheme as a scheme of its own and sends no preflight through it.
// So a script's request to another origin that a browser would ask that origin about
// first (a method other than GET, HEAD and POST, or a header beyond the safelisted ones)
// is asked about here, as a browser asks: OPTIONS with the page's origin, the method and
// the headers; the request leaves only when the answer allows all three. The answer to
// the request itself is then read by the engine's own CORS rules. Nothing is cached: each
// such request pays its preflight.
std::optional<net::URLRequest> preflightFor(const net::URLRequest& r, const std::vector<std::string>& engines) {
  const auto origin = r.headers.get("Origin");
  const auto mode = r.headers.get("Sec-Fetch-Mode");
  if (!origin || !mode || *mode != "cors" || originOf(r.url) == *origin) return std::nullopt;
  const bool simpleMethod = r.method == "GET" || r.method == "HEAD" || r.method == "POST";
  std::vector<std::string> unsafe;
  for (const auto& [name, value] : r.headers.fields())
    if (!isSafelistedHeader(name, value) && !isEngines(engines, name)) unsafe.push_back(lowerASCII(name));
  if (simpleMethod && unsafe.empty()) return std::nullopt;
  std::sort(unsafe.begin(), unsafe.end());
  net::URLRequest preflight(r.url);
  preflight.method = "OPTIONS";
  preflight.headers.set("Origin", *origin);
  preflight.headers.set("Access-Control-Request-Method", r.method);
  std::string names;
  for (const auto& n : unsafe) names += (names.empty() ? "" : ",") + n;
  if (!names.empty()) preflight.headers.set("Access-Control-Request-Headers", names);
  preflight.headers.set("Accept", "*/*");
  for (const char* copied : {"User-Agent", "Referer"})
    if (auto v = r.headers.get(copied)) preflight.headers.set(copied, *v);
  preflight.headers.set("Sec-Fetch-Mode", "cors");
  return preflight;
}

bool preflightAllows(const net::URLRequest& r, const std::vector<std::string>& engines, const net::URLResponse& answer) {
  if (answer.statusCode < 200 || answer.statusCode > 299) return false;
  const auto allowOrigin = answer.headers.get("Access-Control-Allow-Origin");
  if (!allowOrigin || (*allowOrigin != "*" && *allowOrigin != r.headers.get("Origin"))) return false;
  const bool simpleMethod = r.method == "GET" || r.method == "HEAD" || r.method == "POST";
  if (!simpleMethod && !listAllows(answer.headers.get("Access-Control-Allow-Methods"), r.method, true)) return false;
  for (const auto& [name, value] : r.headers.fields()) {
    if (isSafelistedHeader(name, value) || isEngines(engines, name)) continue;
    // "*" never stands for Authorization.
    const bool wildcard = !net::equalsIgnoringCase(name, "authorization");
    if (!listAllows(answer.headers.get("Access-Control-Allow-Headers"), name, wildcard)) return false;
  }
  return true;
}

}  // namespace webkit::engine
