#pragma once
// A page's cookies, kept in a libsoup jar in its own web process and bounded as a browser
// bounds them (part of the web process extension): a write judged by its whole line
// (judgedCookieLine), then kMaxPerDomain a domain and kMaxInAll in all, the oldest ended in
// the jar. The rules and why: docs/webkit.md, "Cookies". Main thread of the web process.

#include <libsoup/soup.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wv_extension {

inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxAttributeValueBytes = 1024;

// The line the jar is handed for `text`, one cookie line of a page's write (read up to a
// NUL, as the jar's parser reads it), or nothing when it is dropped. Split as the jar's
// parser splits it (the name and value up to the first ';', then each attribute, its name
// up to a '=' and its value up to the next ';', the parser reading no attribute past a name
// that a ',' ends), the line keeps the page's bytes less each attribute whose value,
// spaces trimmed, is longer than kMaxAttributeValueBytes, and less what the parser would
// never read or would read over again: what follows a name a ',' ends, and every attribute
// but the last of its name. Only the last of a name counts in the parser's cookie anyway,
// and the parser of this libsoup keeps an earlier path, domain or date of a cookie for good.
inline std::optional<std::string> judgedCookieLine(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto trimmed = [&](std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  };
  text = text.substr(0, text.find('\0'));
  std::size_t end = std::min(text.find(';'), text.size());
  const std::string_view first = text.substr(0, end);
  std::vector<std::string_view> attributes;  // kept, in order; an empty view for one taken out
  std::unordered_map<std::string, std::size_t> last;  // by name (and whether it has a value)
  while (end < text.size()) {
    const std::size_t start = end + 1;
    end = std::min(text.find(';', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    const std::size_t ender = part.find_first_of("=,");
    if (ender != std::string_view::npos && part[ender] == ',') break;
    const bool valued = ender != std::string_view::npos;
    if (valued && trimmed(part.substr(ender + 1)).size() > kMaxAttributeValueBytes) continue;
    std::string name(trimmed(part.substr(0, valued ? ender : part.size())));
    for (char& c : name) c = g_ascii_tolower(c);
    if (valued) name += '=';
    const auto [at, added] = last.try_emplace(std::move(name), attributes.size());
    if (!added) {
      attributes[at->second] = std::string_view();
      at->second = attributes.size();
    }
    attributes.push_back(part);
  }
  std::string line(first);
  for (std::size_t i = 0; i < attributes.size() && line.size() <= kMaxLineBytes; ++i)
    if (attributes[i].data()) (line += ';') += attributes[i];
  if (line.size() > kMaxLineBytes) return std::nullopt;
  return line;
}

class CookieBound {
 public:
  static constexpr std::size_t kMaxPerDomain = 50;
  static constexpr std::size_t kMaxInAll = 150;

  CookieBound() : jar_(soup_cookie_jar_new()) {
    g_signal_connect(jar_, "changed", G_CALLBACK(+[](SoupCookieJar*, SoupCookie* old, SoupCookie* now, gpointer self) {
                       static_cast<CookieBound*>(self)->changed(old, now);
                     }),
                     this);
  }
  ~CookieBound() {
    g_signal_handlers_disconnect_by_data(jar_, this);
    g_object_unref(jar_);
  }
  CookieBound(const CookieBound&) = delete;
  CookieBound& operator=(const CookieBound&) = delete;

  // `text` written by a document whose cookies are those of `url`, each line of it a cookie
  // as the engine's store takes a write: whether any went to the jar (which may still
  // refuse one: a Secure cookie of an http address). Only an http(s) address has cookies.
  bool write(const char* url, std::string_view text) {
    GUri* uri = webAddress(url);
    if (!uri) return false;
    bool any = false;
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      any = writeLine(uri, text.substr(start, end - start)) || any;
      start = end + 1;
    }
    g_uri_unref(uri);
    return any;
  }

  // What document.cookie reads for `url`: "" for an address without cookies.
  std::string read(const char* url) {
    GUri* uri = webAddress(url);
    if (!uri) return {};
    GSList* cookies = soup_cookie_jar_get_cookie_list_with_same_site_info(jar_, uri, uri, uri, FALSE, TRUE, FALSE);
    std::string text;
    if (cookies) {
      gchar* header = soup_cookies_to_cookie_header(cookies);
      text = header ? header : "";
      g_free(header);
    }
    g_slist_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    g_uri_unref(uri);
    return text;
  }

  // Cookies counted now, in all and of a domain (without its leading dot).
  std::size_t count() const { return kept_.size(); }
  std::size_t count(const std::string& domain) const {
    const auto found = perDomain_.find(domain);
    return found == perDomain_.end() ? 0 : found->second;
  }

  SoupCookieJar* jar() const { return jar_; }

 private:
  struct Kept {
    std::string name, domain, key, path;  // domain as the jar keeps it (".x" for a domain cookie)
  };
  using Kept_ = std::list<Kept>::iterator;

  static GUri* webAddress(const char* url) {
    GUri* uri = url ? g_uri_parse(url, G_URI_FLAGS_NONE, nullptr) : nullptr;
    const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
    if (scheme && g_uri_get_host(uri) && *g_uri_get_host(uri) &&
        (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0))
      return uri;
    if (uri) g_uri_unref(uri);
    return nullptr;
  }

  bool writeLine(GUri* uri, std::string_view text) {
    const std::optional<std::string> line = judgedCookieLine(text);
    SoupCookie* cookie = line ? soup_cookie_parse(line->c_str(), uri) : nullptr;
    const std::string key = cookie ? keyOf(cookie) : std::string();
    if (!cookie || soup_cookie_get_http_only(cookie) || key.empty() || soup_tld_domain_is_public_suffix(key.c_str())) {
      if (cookie) soup_cookie_free(cookie);
      return false;
    }
    soup_cookie_jar_add_cookie_full(jar_, cookie, uri, uri);  // the jar's now
    while (count(key) > kMaxPerDomain) end(oldestOf(key));
    while (kept_.size() > kMaxInAll) end(kept_.begin());
    return true;
  }

  static std::string keyOf(SoupCookie* cookie) {
    const char* domain = soup_cookie_get_domain(cookie);
    return !domain ? std::string() : domain[0] == '.' ? std::string(domain + 1) : std::string(domain);
  }
  static std::string identityOf(const std::string& name, const std::string& domain, const std::string& path) {
    return name + '\n' + domain + '\n' + path;
  }

  // What the jar holds changed: a cookie added (the latest), ended or replaced (the latest).
  void changed(SoupCookie* old, SoupCookie* now) {
    if (old) forget(identityOf(soup_cookie_get_name(old), soup_cookie_get_domain(old), soup_cookie_get_path(old)));
    if (!now) return;
    Kept kept{soup_cookie_get_name(now), soup_cookie_get_domain(now), keyOf(now), soup_cookie_get_path(now)};
    const std::string identity = identityOf(kept.name, kept.domain, kept.path);
    forget(identity);
    kept_.push_back(std::move(kept));
    byIdentity_[identity] = std::prev(kept_.end());
    ++perDomain_[kept_.back().key];
  }

  void forget(const std::string& identity) {
    const auto found = byIdentity_.find(identity);
    if (found == byIdentity_.end()) return;
    if (--perDomain_[found->second->key] == 0) perDomain_.erase(found->second->key);
    kept_.erase(found->second);
    byIdentity_.erase(found);
  }

  Kept_ oldestOf(const std::string& key) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->key == key) return it;
    return kept_.end();
  }

  // Ends a cookie in the jar by adding it expired, which the jar takes from no document,
  // so no rule of an address's stands in its way; the jar then says it is gone.
  void end(Kept_ it) {
    const Kept kept = *it;
    soup_cookie_jar_add_cookie(jar_, soup_cookie_new(kept.name.c_str(), "", kept.domain.c_str(), kept.path.c_str(), 0));
    forget(identityOf(kept.name, kept.domain, kept.path));  // were the jar to hold it no more already
  }

  SoupCookieJar* jar_;
  std::list<Kept> kept_;  // oldest first
  std::unordered_map<std::string, Kept_> byIdentity_;
  std::unordered_map<std::string, std::size_t> perDomain_;
};

}  // namespace wv_extension
