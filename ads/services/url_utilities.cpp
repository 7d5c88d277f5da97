/*
 * Helpers for URLs, queries and requests. They append query parameters while keeping any "&adurl="
 * tail and any fragment at the end, read single parameters or all of them from the query, and
 * compare host or scheme with or without case. They also take a ticket from the path and build
 * requests that carry the device's User-Agent and, given both body and type, a POST body.
 */
#include "ads/services/url_utilities.h"

#include <array>
#include <cctype>

#include "ads/services/device.h"
#include "platform/foundation/format.h"

void QMALinkCategoryNSStringURLEncoding() {}
void QMALinkCategoryNSURLUtilities() {}
void QMALinkCategoryNSURLRequestUtilities() {}

namespace {

// Every separator ends a piece, and empty pieces are kept: "a&&b" gives "a", "", "b", and an empty
// text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  // One look-up a character: what is split here are whole query strings, a page's message
  // carrying an ad URL of some kilobytes among them.
  std::array<bool, 256> isSeparator{};
  for (const char c : separators) isSeparator[static_cast<unsigned char>(c)] = true;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Running to i == size emits the last piece, which has no separator after it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isSeparator[static_cast<unsigned char>(text[i])]) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalMaybeIgnoringCase(std::string_view a, std::string_view b, bool caseSensitive) {
  return caseSensitive ? a == b : lowercase(a) == lowercase(b);
}

}  // namespace

std::string qma_stringByEscapingAsURLParameter(std::string_view text) { return net::percentEscape(text); }

std::optional<net::URL> qma_appendQueryParameters(const net::URL& url, const QMAQueryParameters& parameters) {
  std::string head = url.absoluteString();
  std::string fragmentTail;
  if (auto fragment = url.fragment()) {
    // fragmentTail includes the '#', so the head and the tail join back without one being lost or
    // added.
    fragmentTail = head.substr(head.size() - fragment->size() - 1);
    head.resize(head.size() - fragmentTail.size());
  }
  auto query = url.query();
  // A non-empty query takes "&". A URL that ends in a bare "?" takes nothing. A URL with no query
  // takes "?".
  const char* separator = query && !query->empty() ? "&" : query ? "" : "?";

  std::string tail;
  if (auto cut = head.find("&adurl="); cut != std::string::npos) {
    tail = head.substr(cut);
    head.resize(cut);
  }
  for (const auto& [key, value] : parameters) {
    head += separator;
    separator = "&";
    head += key;
    auto escaped = qma_stringByEscapingAsURLParameter(foundation::description(value));
    // A value that escapes to nothing leaves the key bare, without "=".
    if (!escaped.empty()) {
      head += '=';
      head += escaped;
    }
  }
  return net::URL::fromString(head + tail + fragmentTail);
}

std::optional<net::URL> qma_appendQueryParameters(const net::URL& url, const foundation::Dictionary& parameters) {
  return qma_appendQueryParameters(url, QMAQueryParameters(parameters.begin(), parameters.end()));
}

std::optional<net::URL> qma_appendQueryValueForKey(const net::URL& url, const std::optional<std::string>& value,
                                                   const std::string& key) {
  return qma_appendQueryParameters(url, QMAQueryParameters{{key, value.value_or("")}});
}

std::optional<std::string> qma_parameterValueForKey(const net::URL& url, std::string_view key) {
  auto query = url.query();
  if (!query) return std::nullopt;
  // Only a piece with exactly one '=' can match. "a=b=c" is skipped, the value is returned still
  // escaped, and the first match wins.
  for (auto piece : split(*query, "&")) {
    auto parts = split(piece, "=");
    if (parts.size() == 2 && parts[0] == key) return std::string(parts[1]);
  }
  return std::nullopt;
}

foundation::Dictionary qma_dictionaryFromQueryParametersAndConvertKeysToLowercase(const net::URL& url,
                                                                                   bool convertKeysToLowercase) {
  foundation::Dictionary out;
  auto query = url.query();
  if (!query) return out;
  // Both '&' and ';' separate pairs. A later duplicate key overwrites an earlier one, and pairs
  // that fail to unescape are dropped.
  for (auto piece : split(*query, "&;")) {
    auto parts = split(piece, "=");
    if (parts.size() != 2) continue;
    auto key = net::percentUnescape(parts[0]);
    auto value = net::percentUnescape(parts[1]);
    if (!key || !value) continue;
    out[convertKeysToLowercase ? lowercase(*key) : *key] = std::move(*value);
  }
  return out;
}

std::optional<std::string> qma_impressionTicket(const net::URL& url) {
  auto components = url.pathComponents();
  if (components.size() < 4) return std::nullopt;
  // Joins the third and fourth path components with "/". Any shorter path gives none.
  return components[2] + "/" + components[3];
}

std::string qma_absoluteStringWithoutFragmentComponent(const net::URL& url) {
  const std::string& text = url.absoluteString();
  auto fragment = url.fragment();
  if (!fragment) return text;
  // Drops the fragment and its '#' from the end of the absolute string.
  return text.substr(0, text.size() - fragment->size() - 1);
}

bool qma_isHostEqualToStringCaseSensitive(const net::URL& url, std::string_view host, bool caseSensitive) {
  auto own = url.host();
  return own && equalMaybeIgnoringCase(*own, host, caseSensitive);
}

bool qma_isSchemeEqualToStringCaseSensitive(const net::URL& url, std::string_view scheme, bool caseSensitive) {
  auto own = url.scheme();
  return own && equalMaybeIgnoringCase(*own, scheme, caseSensitive);
}

std::optional<net::URLRequest> qma_requestForURLDataHeadersType(const std::optional<net::URL>& url,
                                                                const std::optional<foundation::Bytes>& data,
                                                                const std::optional<net::HTTPHeaders>& headers,
                                                                const std::optional<std::string>& type) {
  if (!url) return std::nullopt;
  net::URLRequest request(*url);
  // Given headers replace the defaults, and the User-Agent set next overrides any User-Agent among
  // them.
  if (headers) request.headers = *headers;
  auto userAgent = QMADevice::sharedInstance()->userAgentString();
  if (userAgent && !userAgent->empty()) request.headers.set("User-Agent", *userAgent);
  // A POST body is added only when both data and type are given. Data alone still yields a plain
  // GET.
  if (data && type) {
    request.method = "POST";
    request.body = *data;
    request.headers.set("Content-Length", std::to_string(data->size()));
    request.headers.set("Content-Type", *type);
  }
  return request;
}
