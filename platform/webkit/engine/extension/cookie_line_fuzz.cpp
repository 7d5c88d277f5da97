// A page's cookie line, any bytes: the line the jar is handed is at most its bound, holds
// no NUL, begins with the page's name and value and keeps only the page's own attributes
// in their order, none over its bound and none named twice; judged again it stays as it
// is; and the jar's parser reads it without fault (or leak, under the fuzzer's sanitizer).
#include <libsoup/soup.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/webkit/engine/extension/cookie_bound.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> line = wv_extension::judgedCookieLine(text);
  const std::string_view read = text.substr(0, text.find('\0'));
  const std::string_view first = read.substr(0, std::min(read.find(';'), read.size()));
  if (!line) {
    check(read.size() > wv_extension::kMaxLineBytes);
    return 0;
  }
  check(line->size() <= wv_extension::kMaxLineBytes && line->find('\0') == std::string::npos);
  check(line->substr(0, first.size()) == first && (line->size() == first.size() || (*line)[first.size()] == ';'));
  std::size_t from = first.size();
  std::set<std::string> names;
  for (std::size_t at = first.size(); at < line->size();) {
    const std::size_t end = std::min(line->find(';', at + 1), line->size());
    const std::string_view part = std::string_view(*line).substr(at + 1, end - at - 1);
    const std::size_t found = read.find(std::string(";") + std::string(part), from);
    check(found != std::string_view::npos);
    from = found + 1 + part.size();
    const std::size_t ender = part.find_first_of("=,");
    check(ender == std::string_view::npos || part[ender] == '=');
    const bool valued = ender != std::string_view::npos;
    check(!valued || trimmed(part.substr(ender + 1)).size() <= wv_extension::kMaxAttributeValueBytes);
    std::string name(trimmed(part.substr(0, valued ? ender : part.size())));
    for (char& c : name) c = g_ascii_tolower(c);
    check(names.insert(name + (valued ? "=" : "")).second);
    at = end;
  }
  check(wv_extension::judgedCookieLine(*line) == line);
  GUri* origin = g_uri_parse("https://a.example.com/p/q", G_URI_FLAGS_NONE, nullptr);
  if (SoupCookie* cookie = soup_cookie_parse(line->c_str(), origin)) soup_cookie_free(cookie);
  g_uri_unref(origin);
  return 0;
}
