#pragma once
// The cookies a page's process writes, bounded as they enter the engine's store, as a
// browser bounds them (part of the web process extension). The engine keeps every cookie a
// page writes, without a bound of any kind and with no setting for one: a page writing a
// few 4 KB cookies every few milliseconds grew its network process by hundreds of
// megabytes and slowed every page's loads. Its store takes cookies from one entry alone,
// `document.cookie` (and `cookieStore`, which our views do not offer): the answers of
// requests come through our scheme, whose cookies it does not keep, and its own network
// reaches no server. So every write of a page is seen here before it leaves the page's
// process, and what the store is handed in its place is this bound's answer:
// - a cookie whose name and value are longer than kMaxCookieBytes is dropped, as a browser
//   drops it, and so is one the store would not take (one of another domain, a public
//   suffix's, an HttpOnly one written by a script): the page goes on;
// - a domain keeps the last kMaxPerDomain cookies written to it, and the process the last
//   kMaxInAll of every domain: a write past either ends the oldest first (an expiring
//   write of it, in front of the page's own).
// A cookie is the store's (its name, domain and path, read by the store's own parser,
// libsoup's), so writing one again makes it the latest, and one written expired goes.
// Every view has a process of its own, so the bounds hold for each page: one page's
// cookies never push another's out (and two pages of a site keep fifty each; a page
// loaded again in a new process after its own ended starts a bound of its own). Each
// bounded write costs the store one write more, which only a page writing cookies without
// end pays for in its processor time. Main thread of the web process.

#include <libsoup/soup.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace wv_extension {

class CookieBound {
 public:
  static constexpr std::size_t kMaxCookieBytes = 4096;  // a cookie's name and value
  static constexpr std::size_t kMaxPerDomain = 50;
  // Three domains at their whole bound: a page writes to its own host and the domains above.
  static constexpr std::size_t kMaxInAll = 150;

  // What the store is handed for `text`, which the document of `url` wrote at `now` (seconds
  // since 1970): nothing when it is dropped; else, before `text` itself, the writes that end
  // the cookies it pushes past a bound (`endings`). Only a document of an http(s) address
  // writes: a frame's document came through our scheme, and the store keeps nothing for
  // it; an about: or srcdoc child of the page's document would write to its parent's
  // address, which the bound could not tell from another's, so one of its writes would
  // make the bound forget a cookie that stays.
  bool write(const char* url, const char* text, std::int64_t now, std::vector<std::string>& endings) {
    endings.clear();
    GUri* origin = url ? g_uri_parse(url, G_URI_FLAGS_NONE, nullptr) : nullptr;
    const char* scheme = origin ? g_uri_get_scheme(origin) : nullptr;
    if (!scheme || (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)) {
      if (origin) g_uri_unref(origin);
      return false;
    }
    SoupCookie* cookie = soup_cookie_parse(text ? text : "", origin);
    g_uri_unref(origin);
    if (!cookie) return false;
    const char* name = soup_cookie_get_name(cookie);
    const char* value = soup_cookie_get_value(cookie);
    const std::string domain = soup_cookie_get_domain(cookie) ? soup_cookie_get_domain(cookie) : "";
    const std::string key = !domain.empty() && domain.front() == '.' ? domain.substr(1) : domain;
    const bool takes = std::char_traits<char>::length(name) + std::char_traits<char>::length(value) <=
                           kMaxCookieBytes &&
                       !soup_cookie_get_http_only(cookie) && !key.empty() &&
                       !soup_tld_domain_is_public_suffix(key.c_str());
    if (takes) {
      Kept kept{name, domain, key, soup_cookie_get_path(cookie) ? soup_cookie_get_path(cookie) : "/",
                soup_cookie_get_secure(cookie) != FALSE};
      const std::string identity = kept.name + '\n' + kept.domain + '\n' + kept.path;
      forget(identity);
      GDateTime* expires = soup_cookie_get_expires(cookie);
      if (!expires || g_date_time_to_unix(expires) > now) {
        kept_.push_back(std::move(kept));
        byIdentity_[identity] = std::prev(kept_.end());
        ++perDomain_[key];
        while (perDomain_[key] > kMaxPerDomain) endings.push_back(end(oldestOf(key)));
        while (kept_.size() > kMaxInAll) endings.push_back(end(kept_.begin()));
      }
    }
    soup_cookie_free(cookie);
    return takes;
  }

  // The same, as the list of every write the store is handed.
  std::vector<std::string> write(const char* url, const std::string& text, std::int64_t now) {
    std::vector<std::string> writes;
    if (!write(url, text.c_str(), now, writes)) return {};
    writes.push_back(text);
    return writes;
  }

  // Cookies counted now, in all and of a domain (without its leading dot).
  std::size_t count() const { return kept_.size(); }
  std::size_t count(const std::string& domain) const {
    const auto found = perDomain_.find(domain);
    return found == perDomain_.end() ? 0 : found->second;
  }

 private:
  struct Kept {
    std::string name, domain, key, path;  // domain as the store keeps it (".x" for a domain cookie)
    bool secure;
  };
  using Kept_ = std::list<Kept>::iterator;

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

  // The write that ends a cookie in the store, which the bound forgets.
  std::string end(Kept_ it) {
    std::string ending = it->name + "=; Max-Age=0; Path=" + it->path;
    if (!it->domain.empty() && it->domain.front() == '.') ending += "; Domain=" + it->domain;
    if (it->secure) ending += "; Secure";
    forget(it->name + '\n' + it->domain + '\n' + it->path);
    return ending;
  }

  std::list<Kept> kept_;  // oldest first
  std::unordered_map<std::string, Kept_> byIdentity_;
  std::unordered_map<std::string, std::size_t> perDomain_;
};

}  // namespace wv_extension
