#include "platform/webkit/preflight.h"

#include <algorithm>

namespace webkit::engine {

namespace {

// ASCII alone, whatever the process's locale: these rules are on bytes.
bool isAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isOneOf(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// All of `text`'s bytes pass `allowed`.
template <typename Allowed>
bool allBytes(std::string_view text, Allowed allowed) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return allowed(static_cast<unsigned char>(c)); });
}

// A byte a page may put in a safelisted Accept or Content-Type: not a control byte (tab
// aside), nor a delimiter a server might read as the start of something else.
bool isSafeHeaderByte(unsigned char c) {
  return (c >= 0x20 || c == '\t') && c != 0x7f && !isOneOf(c, "\"():<>?@[\\]{}");
}

// What a language tag list may hold: letters, digits, space and "*,-.;=".
bool isLanguageListByte(unsigned char c) { return isAlphanumeric(c) || isOneOf(c, " *,-.;="); }

bool isToken(std::string_view text) {
  return !text.empty() &&
         allBytes(text, [](unsigned char c) { return isAlphanumeric(c) || isOneOf(c, "!#$%&'*+-.^_`|~"); });
}

bool isMimeWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A MIME type's type and subtype, lower case, as a browser parses them (its parameters
// never fail it); empty when it does not parse.
std::string mimeEssence(std::string_view value) {
  while (!value.empty() && isMimeWhitespace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isMimeWhitespace(value.back())) value.remove_suffix(1);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return "";
  const std::string_view type = value.substr(0, slash);
  std::string_view subtype = value.substr(slash + 1);
  subtype = subtype.substr(0, subtype.find(';'));
  while (!subtype.empty() && isMimeWhitespace(subtype.back())) subtype.remove_suffix(1);
  if (!isToken(type) || !isToken(subtype)) return "";
  return lowerASCII(type) + "/" + lowerASCII(subtype);
}

// A decimal number's digits without their leading zeros: longer is larger, and of the
// same length the greater text is.
std::string_view significantDigits(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// "bytes=N-" or "bytes=N-M" with N at most M: one range from a known first byte, no
// whitespace. A suffix range ("bytes=-M") is not safelisted.
bool isSimpleRange(std::string_view value) {
  const auto equals = value.find('=');
  if (equals == std::string_view::npos || !net::equalsIgnoringCase(value.substr(0, equals), "bytes")) return false;
  const std::string_view rest = value.substr(equals + 1);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1);
  const auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  if (first.empty() || !allBytes(first, isDigit) || !allBytes(last, isDigit)) return false;
  if (last.empty()) return true;
  const auto a = significantDigits(first), b = significantDigits(last);
  return a.size() < b.size() || (a.size() == b.size() && a <= b);
}

// The items of an answer's comma-separated list (Access-Control-Allow-Methods, -Headers),
// each trimmed of spaces and tabs, empty ones left out; none when an item is not a token,
// which fails the whole list as it does a browser's preflight.
std::optional<std::vector<std::string_view>> listItems(std::string_view list) {
  std::vector<std::string_view> items;
  while (true) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) {
      if (!isToken(item)) return std::nullopt;
      items.push_back(item);
    }
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

// Whether `list` (our own extension's comma-separated names) holds `item`.
bool listHolds(std::string_view list, std::string_view item) {
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (net::equalsIgnoringCase(token, item)) return true;
  }
  return false;
}

bool isEngines(const std::vector<std::string>& engines, std::string_view name) {
  for (const auto& e : engines)
    if (net::equalsIgnoringCase(e, name)) return true;
  return false;
}

}  // namespace

std::string originOf(const net::URL& url) {
  const std::string scheme = lowerASCII(url.scheme().value_or(""));
  const std::string host = lowerASCII(url.host().value_or(""));
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (auto port = url.port(); port && !((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443)))
    out += ":" + std::to_string(*port);
  return out;
}

bool isEngineWrittenHeader(std::string_view name) {
  for (const char* engines : {"accept-encoding", "origin", "referer", "user-agent", "sec-fetch-dest",
                              "sec-fetch-mode", "sec-fetch-site", "sec-fetch-user", "content-length"})
    if (net::equalsIgnoringCase(name, engines)) return true;
  return false;
}

bool isSafelistedHeader(std::string_view name, std::string_view value) {
  if (value.size() > 128) return false;
  if (net::equalsIgnoringCase(name, "accept")) return allBytes(value, isSafeHeaderByte);
  if (net::equalsIgnoringCase(name, "accept-language") || net::equalsIgnoringCase(name, "content-language"))
    return allBytes(value, isLanguageListByte);
  if (net::equalsIgnoringCase(name, "content-type")) {
    if (!allBytes(value, isSafeHeaderByte)) return false;
    const std::string essence = mimeEssence(value);
    return essence == "application/x-www-form-urlencoded" || essence == "multipart/form-data" ||
           essence == "text/plain";
  }
  if (net::equalsIgnoringCase(name, "range")) return isSimpleRange(value);
  return false;
}

bool isSafelistedMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "POST"; }

std::vector<std::string> takeEngineHeaders(net::URLRequest& r) {
  std::vector<std::string> out;
  const auto named = r.headers.get(kEngineHeadersField);
  r.headers.remove(kEngineHeadersField);
  if (!named) return out;
  for (const char* known : {"cache-control", "pragma", "last-event-id"})
    if (listHolds(*named, known)) out.emplace_back(known);
  return out;
}

std::vector<std::string> unsafeHeaderNames(const net::HTTPHeaders& headers, const std::vector<std::string>& engines) {
  std::vector<std::string> unsafe;
  for (const auto& [name, value] : headers.fields())
    if (!isEngineWrittenHeader(name) && !isEngines(engines, name) && !isSafelistedHeader(name, value))
      unsafe.push_back(lowerASCII(name));
  std::sort(unsafe.begin(), unsafe.end());
  unsafe.erase(std::unique(unsafe.begin(), unsafe.end()), unsafe.end());
  return unsafe;
}

// The engine counts our scheme as a scheme of its own and sends no preflight through it.
// So a script's request to another origin that a browser would ask that origin about
// first (a method other than GET, HEAD and POST, or a header beyond the safelisted ones)
// is asked about by the request path, as a browser asks: OPTIONS with the page's origin,
// the method and the headers; the request leaves only when the answer allows all three.
// The answer to the request itself is then read by the engine's own CORS rules. Nothing
// is cached: each such request pays its preflight.
std::optional<net::URLRequest> preflightFor(const net::URLRequest& r, const std::vector<std::string>& engines) {
  const auto origin = r.headers.get("Origin");
  const auto mode = r.headers.get("Sec-Fetch-Mode");
  if (!origin || !mode || *mode != "cors" || originOf(r.url) == *origin) return std::nullopt;
  const std::vector<std::string> unsafe = unsafeHeaderNames(r.headers, engines);
  if (isSafelistedMethod(r.method) && unsafe.empty()) return std::nullopt;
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

bool preflightAllows(const net::URLRequest& r, const std::vector<std::string>& engines, const net::URLResponse& answer,
                     Credentials credentials) {
  const bool included = credentials == Credentials::Included;
  if (answer.statusCode < 200 || answer.statusCode > 299) return false;
  const auto allowOrigin = answer.headers.get("Access-Control-Allow-Origin");
  if (!allowOrigin) return false;
  if (*allowOrigin == "*" ? included : *allowOrigin != r.headers.get("Origin")) return false;
  if (included && answer.headers.get("Access-Control-Allow-Credentials") != "true") return false;
  const std::string methodList = answer.headers.get("Access-Control-Allow-Methods").value_or("");
  const std::string nameList = answer.headers.get("Access-Control-Allow-Headers").value_or("");
  const auto methods = listItems(methodList), names = listItems(nameList);
  if (!methods || !names) return false;
  const auto holds = [](const std::vector<std::string_view>& items, auto&& matches) {
    return std::any_of(items.begin(), items.end(), matches);
  };
  const bool anyMethod = !included && holds(*methods, [](std::string_view m) { return m == "*"; });
  if (!isSafelistedMethod(r.method) && !anyMethod &&
      !holds(*methods, [&](std::string_view m) { return m == r.method; }))
    return false;
  const bool anyName = !included && holds(*names, [](std::string_view n) { return n == "*"; });
  for (const auto& name : unsafeHeaderNames(r.headers, engines)) {
    if (holds(*names, [&](std::string_view n) { return net::equalsIgnoringCase(n, name); })) continue;
    // "*" never stands for Authorization.
    if (!anyName || name == "authorization") return false;
  }
  return true;
}

}  // namespace webkit::engine
