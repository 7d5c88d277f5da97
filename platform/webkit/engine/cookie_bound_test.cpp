// The cookies a page's process writes, bounded as they enter: what the store is handed in
// place of each write, and what a store of the engine's own kind (libsoup's jar) then
// holds, written to as the engine writes a page's cookies.

#include "platform/webkit/engine/cookie_bound.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace wv_extension {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kPage = "http://ads.example.com/dir/page";

// A store of the engine's kind, written to with what the bound answers.
struct Store {
  SoupCookieJar* jar = soup_cookie_jar_new();
  ~Store() { g_object_unref(jar); }
  void write(const char* url, const std::vector<std::string>& writes) {
    GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    for (const auto& w : writes) soup_cookie_jar_set_cookie(jar, uri, w.c_str());
    g_uri_unref(uri);
  }
  // "name@domain/path" of every cookie held, and how many a domain (without its dot) holds.
  std::set<std::string> held() const {
    std::set<std::string> out;
    GSList* all = soup_cookie_jar_all_cookies(jar);
    for (GSList* at = all; at; at = at->next) {
      auto* c = static_cast<SoupCookie*>(at->data);
      out.insert(std::string(soup_cookie_get_name(c)) + "@" + soup_cookie_get_domain(c) + soup_cookie_get_path(c));
    }
    g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    return out;
  }
  std::map<std::string, std::size_t> perDomain() const {
    std::map<std::string, std::size_t> out;
    GSList* all = soup_cookie_jar_all_cookies(jar);
    for (GSList* at = all; at; at = at->next) {
      std::string d = soup_cookie_get_domain(static_cast<SoupCookie*>(at->data));
      ++out[d.front() == '.' ? d.substr(1) : d];
    }
    g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    return out;
  }
};

struct Row {
  const char* name;
  const char* url;
  std::string text;
  std::vector<std::string> answer;  // "=" for the text itself
};

// Writes that are dropped or go as they are, to a bound that holds nothing yet.
TEST(CookieBoundTest, WhatTheStoreIsHandedForOneWrite) {
  const std::string longest = "n=" + std::string(4095, 'v');
  const Row rows[] = {
      {"a cookie", kPage, "a=1", {"="}},
      {"a name and value of 4,096 bytes", kPage, longest, {"="}},
      {"one byte longer: dropped", kPage, longest + "v", {}},
      {"a script's HttpOnly cookie: the store would not take it", kPage, "h=1; HttpOnly", {}},
      {"another domain's: the store would not take it", kPage, "o=1; Domain=other.example", {}},
      {"a public suffix's", kPage, "p=1; Domain=com", {}},
      {"a parent domain's", kPage, "d=1; Domain=example.com", {"="}},
      {"an address's", "http://127.0.0.1:8080/", "i=1", {"="}},
      {"a frame's document, which came through our scheme", "wardvane-http://ads.example.com/", "w=1", {}},
      {"an about: child of the page's document", "about:blank", "w=1", {}},
      {"no URL at all", nullptr, "w=1", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CookieBound bound;
    std::vector<std::string> want;
    for (const auto& a : row.answer) want.push_back(a == "=" ? row.text : a);
    EXPECT_EQ(bound.write(row.url, row.text, kNow), want);
  }
}

TEST(CookieBoundTest, ADomainKeepsItsLastFiftyAndWhatEndsTheOldestMatchesTheStore) {
  CookieBound bound;
  Store store;
  for (int i = 0; i < 50; ++i) store.write(kPage, bound.write(kPage, "c" + std::to_string(i) + "=x", kNow));
  EXPECT_EQ(bound.count("ads.example.com"), 50u);
  // Written again, a cookie is the latest: the next one ends c1, not c0; its default path
  // is the page's folder.
  store.write(kPage, bound.write(kPage, "c0=y", kNow));
  EXPECT_EQ(bound.write(kPage, "c50=x", kNow), (std::vector<std::string>{"c1=; Max-Age=0; Path=/dir", "c50=x"}));
  store.write(kPage, {"c1=; Max-Age=0; Path=/dir", "c50=x"});
  std::set<std::string> want;
  for (int i = 0; i <= 50; ++i)
    if (i != 1) want.insert("c" + std::to_string(i) + "@ads.example.com/dir");
  EXPECT_EQ(store.held(), want);
  // Ended by the page: counted no more, so the next write ends nothing.
  store.write(kPage, bound.write(kPage, "c0=; Max-Age=0", kNow));
  store.write(kPage, bound.write(kPage, "c2=; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kNow));
  EXPECT_EQ(bound.count("ads.example.com"), 48u);
  EXPECT_EQ(bound.write(kPage, "c51=x", kNow), (std::vector<std::string>{"c51=x"}));
  // A secure cookie of the parent domain, on a path, is ended with all three.
  CookieBound parent;
  const char* secure = "https://a.example.org/";
  EXPECT_EQ(parent.write(secure, "s=1; Domain=example.org; Path=/p; Secure", kNow).size(), 1u);
  for (int i = 1; i < 50; ++i) parent.write(secure, "t" + std::to_string(i) + "=1; Domain=example.org", kNow);
  EXPECT_EQ(parent.write(secure, "u=1; Domain=example.org", kNow),
            (std::vector<std::string>{"s=; Max-Age=0; Path=/p; Domain=.example.org; Secure", "u=1; Domain=example.org"}));
}

// Writes of a page to its host and the domains above it (host-only and domain cookies,
// long ones, some written again, some ended), seeded: after each, the store holds what
// the bound counts, at most fifty a domain and 150 in all, and the latest of each domain.
TEST(CookieBoundTest, RandomWritesKeepTheStoreWithinTheBoundsWithTheLatestOfEachDomain) {
  const char* url = "https://x.y.z.example.net/a/b";
  const std::vector<std::string> domains = {"", "; Domain=x.y.z.example.net", "; Domain=y.z.example.net",
                                            "; Domain=z.example.net", "; Domain=example.net"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    CookieBound bound;
    Store store;
    for (int step = 0; step < 600; ++step) {
      const std::string name = "k" + std::to_string(random() % 90);
      std::string text = name + "=" + std::string(random() % 8 == 0 ? 4100 : 3, 'v') + domains[random() % domains.size()];
      if (random() % 10 == 0) text += "; Path=/a";
      if (random() % 12 == 0) text += "; Max-Age=0";
      store.write(url, bound.write(url, text, kNow));
      const auto perDomain = store.perDomain();
      std::size_t all = 0;
      for (const auto& [domain, n] : perDomain) {
        ASSERT_LE(n, CookieBound::kMaxPerDomain) << domain << " after " << text;
        ASSERT_EQ(n, bound.count(domain)) << domain << " after " << text;
        all += n;
      }
      ASSERT_LE(all, CookieBound::kMaxInAll);
      ASSERT_EQ(all, bound.count());
    }
  }
}

}  // namespace
}  // namespace wv_extension
