// A page's cookies, kept in its process's own jar and bounded as they enter: the line a
// write is judged by, what the jar then holds and reads, and that the bound counts exactly
// what the jar holds whatever the page writes and from whichever of its hosts.

#include "platform/webkit/engine/extension/cookie_bound.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace wv_extension {
namespace {

constexpr const char* kPage = "http://ads.example.com/dir/page";

// "name@domain/path" of every cookie the jar holds, and how many a domain (without its dot)
// holds.
std::set<std::string> held(const CookieBound& bound) {
  std::set<std::string> out;
  GSList* all = soup_cookie_jar_all_cookies(bound.jar());
  for (GSList* at = all; at; at = at->next) {
    auto* c = static_cast<SoupCookie*>(at->data);
    out.insert(std::string(soup_cookie_get_name(c)) + "@" + soup_cookie_get_domain(c) + soup_cookie_get_path(c));
  }
  g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return out;
}
std::map<std::string, std::size_t> perDomain(const CookieBound& bound) {
  std::map<std::string, std::size_t> out;
  GSList* all = soup_cookie_jar_all_cookies(bound.jar());
  for (GSList* at = all; at; at = at->next) {
    std::string d = soup_cookie_get_domain(static_cast<SoupCookie*>(at->data));
    ++out[d.front() == '.' ? d.substr(1) : d];
  }
  g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return out;
}
// The jar holds what the bound counts, within the bounds.
void expectCountedAsHeld(const CookieBound& bound, const std::string& after) {
  std::size_t all = 0;
  for (const auto& [domain, n] : perDomain(bound)) {
    ASSERT_LE(n, CookieBound::kMaxPerDomain) << domain << " after " << after;
    ASSERT_EQ(n, bound.count(domain)) << domain << " after " << after;
    all += n;
  }
  ASSERT_LE(all, CookieBound::kMaxInAll) << after;
  ASSERT_EQ(all, bound.count()) << after;
}

// The line a write is judged by: an attribute whose value is over 1,024 bytes is taken out,
// so is what the jar's parser would not read or would read over again, and a line still
// over 4,096 bytes is dropped.
TEST(CookieBoundTest, ALineIsJudgedWhole) {
  const std::string k1024(1024, 'p'), k1025(1025, 'p');
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> line;  // the text itself where unset, dropped where ""
  } rows[] = {
      {"a plain cookie", "a=1; Path=/; Max-Age=60", std::nullopt},
      {"a line of 4,096 bytes", "n=" + std::string(4094, 'v'), std::nullopt},
      {"one byte longer", "n=" + std::string(4095, 'v'), ""},
      {"a name and value of 4,000 with a path: 4,008", "n=" + std::string(3998, 'v') + "; Path=/", std::nullopt},
      {"an attribute of 1,024 bytes stays", "a=1; Path=/" + k1024.substr(1), std::nullopt},
      {"one of 1,025 is taken out, the rest kept", "a=1; Path=/" + k1025.substr(1) + "; Secure", "a=1; Secure"},
      {"a value of a megabyte taken out", "a=1; Path=/" + std::string(1 << 20, 'p'), "a=1"},
      {"measured trimmed of spaces", "a=1; Domain=  \t" + k1024 + " \t\r", std::nullopt},
      {"an unknown attribute of 1,025: out too", "a=1; X=" + k1025 + "; Path=/", "a=1; Path=/"},
      {"a long name without a value counts in the line", "a=1; " + std::string(5000, 'x'), ""},
      {"many attributes past 4,096 in all", [] {
         std::string t = "a=1";
         for (int i = 0; i < 1000; ++i) t += "; x" + std::to_string(i) + "=1";
         return t;
       }(), ""},
      {"an attribute again: the last of its name is kept", "a=1; Path=/a; Secure; path =/b; Max-Age=9",
       "a=1; Secure; path =/b; Max-Age=9"},
      {"a megabyte of one attribute again and again", [] {
         std::string t = "a=1";
         for (int i = 0; i < 200000; ++i) t += "; x=1";
         return t;
       }(), "a=1; x=1"},
      {"a name alone is not the name with a value", "a=1; Path=/a; Path", std::nullopt},
      {"the parser reads nothing past a name a comma ends", "a=1; Path=/a; x,y=1; Secure", "a=1; Path=/a"},
      {"a comma in a value is the value's", "a=1; Expires=Thu, 01 Jan 2099 00:00:00 GMT", std::nullopt},
      {"the name and value, even long, are never taken out", "n=" + k1025, std::nullopt},
      {"read up to a NUL, as the jar reads a line", std::string("a=1; Path=/\0; Path=/x", 20), "a=1; Path=/"},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> want =
        !row.line ? std::optional<std::string>(row.text) : row.line->empty() ? std::nullopt : row.line;
    EXPECT_EQ(judgedCookieLine(row.text), want);
  }
}

// Writes to a jar that holds nothing yet: whether each is taken, and what the page then
// reads. What the jar keeps of a cookie is what its parser made of the judged line.
TEST(CookieBoundTest, WhatTheJarKeepsForOneWrite) {
  const struct {
    const char* name;
    const char* url;
    std::string text;
    bool taken;
    const char* reads;  // at `url`
    const char* held;   // "" for nothing; null: not asked
  } rows[] = {
      {"a cookie", kPage, "a=1", true, "a=1", "a@ads.example.com/dir"},
      {"a line each, as the engine's store takes a write", kPage, "a=1\nb=2; Path=/", true, "a=1; b=2", nullptr},
      {"a line of 4,096 bytes", kPage, "n=" + std::string(4094, 'v'), true, nullptr, "n@ads.example.com/dir"},
      {"a line of 4,097: dropped", kPage, "n=" + std::string(4095, 'v'), false, "", ""},
      {"a path of a megabyte: kept without it", kPage, "a=1; Path=/" + std::string(1 << 20, 'p'), true, "a=1",
       "a@ads.example.com/dir"},
      {"a domain of 1,025 bytes: kept as the host's", kPage, "a=1; Domain=" + std::string(1025, 'd'), true, "a=1",
       "a@ads.example.com/dir"},
      {"a script's HttpOnly cookie: the engine would not take it", kPage, "h=1; HttpOnly", false, "", ""},
      {"another domain's", kPage, "o=1; Domain=other.example", false, "", ""},
      {"a public suffix's", kPage, "p=1; Domain=com", false, "", ""},
      {"a parent domain's", kPage, "d=1; Domain=example.com", true, "d=1", "d@.example.com/dir"},
      {"an address's", "http://127.0.0.1:8080/", "i=1", true, "i=1", "i@127.0.0.1/"},
      {"a Secure cookie of an http address: the jar refuses it", kPage, "s=1; Secure", true, "", ""},
      {"a Secure one of an https address, read there", "https://ads.example.com/", "s=1; Secure", true, "s=1",
       "s@ads.example.com/"},
      {"a frame's document, which came through our scheme", "wardvane-http://ads.example.com/", "w=1", false, "", ""},
      {"an about: document (its parent's address is asked instead)", "about:blank", "w=1", false, "", ""},
      {"no URL at all", nullptr, "w=1", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CookieBound bound;
    EXPECT_EQ(bound.write(row.url, row.text), row.taken);
    if (row.reads) {
      EXPECT_EQ(bound.read(row.url), row.reads);
    }
    if (row.held) {
      EXPECT_EQ(held(bound), *row.held ? std::set<std::string>{row.held} : std::set<std::string>{});
    }
    expectCountedAsHeld(bound, row.name);
  }
}

// document.cookie reads as the engine's store (libsoup's too) reads: the cookies of the
// address's path and domains, the longer path first, the host's before its domains', a
// Secure one only over https, one ended or expired no more, SameSite ones too (a page's
// document is its own top level).
TEST(CookieBoundTest, ThePageReadsWhatItsAddressMatches) {
  CookieBound bound;
  const char* page = "https://a.ads.example.com/dir/page";
  for (const char* text : {"root=1; Path=/", "dir=1", "other=1; Path=/other", "up=1; Domain=ads.example.com; Path=/",
                           "secure=1; Secure; Path=/", "strict=1; SameSite=Strict; Path=/", "gone=1; Path=/",
                           "gone=; Max-Age=0; Path=/", "old=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"})
    bound.write(page, text);
  EXPECT_EQ(bound.read(page), "dir=1; root=1; secure=1; strict=1; up=1");
  EXPECT_EQ(bound.read("http://a.ads.example.com/other/x"), "other=1; root=1; strict=1; up=1");
  EXPECT_EQ(bound.read("http://b.ads.example.com/"), "up=1");
  EXPECT_EQ(bound.read("about:blank"), "");
  expectCountedAsHeld(bound, "the writes");
}

TEST(CookieBoundTest, ADomainKeepsItsLastFiftyTheOldestEndedInTheJar) {
  CookieBound bound;
  for (int i = 0; i < 50; ++i) bound.write(kPage, "c" + std::to_string(i) + "=x");
  EXPECT_EQ(bound.count("ads.example.com"), 50u);
  // Written again, a cookie is the latest: the next one ends c1, not c0.
  bound.write(kPage, "c0=y");
  bound.write(kPage, "c50=x");
  std::set<std::string> want;
  for (int i = 0; i <= 50; ++i)
    if (i != 1) want.insert("c" + std::to_string(i) + "@ads.example.com/dir");
  EXPECT_EQ(held(bound), want);
  // Ended by the page: counted no more, so the next write ends nothing.
  bound.write(kPage, "c0=; Max-Age=0");
  bound.write(kPage, "c2=; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(bound.count("ads.example.com"), 48u);
  bound.write(kPage, "c51=x");
  EXPECT_EQ(held(bound).count("c3@ads.example.com/dir"), 1u);
  // A Secure cookie of the parent domain, on a path, is ended like any other.
  CookieBound parent;
  const char* secure = "https://a.example.org/";
  parent.write(secure, "s=1; Domain=example.org; Path=/p; Secure");
  for (int i = 1; i < 50; ++i) parent.write(secure, "t" + std::to_string(i) + "=1; Domain=example.org");
  parent.write(secure, "u=1; Domain=example.org");
  EXPECT_EQ(held(parent).count("s@.example.org/p"), 0u);
  EXPECT_EQ(parent.count("example.org"), 50u);
  expectCountedAsHeld(parent, "the parent domain's");
}

// A page that wrote to its own host and the domains above moves to another host of the
// same site in the same process and writes on: the oldest cookies, of the first host
// too, are ended in the jar, never left there uncounted.
TEST(CookieBoundTest, CookiesOfAHostThePageLeftAreEndedToo) {
  CookieBound bound;
  const char* a = "http://a.y.site.example/";
  const char* b = "http://b.y.site.example/";
  for (int i = 0; i < 50; ++i) bound.write(a, "a" + std::to_string(i) + "=x");
  for (int i = 0; i < 50; ++i) bound.write(a, "y" + std::to_string(i) + "=x; Domain=y.site.example");
  for (int i = 0; i < 50; ++i) bound.write(a, "s" + std::to_string(i) + "=x; Domain=site.example");
  for (int i = 0; i < 100; ++i) {
    bound.write(b, "b" + std::to_string(i) + "=x");
    expectCountedAsHeld(bound, "b" + std::to_string(i));
  }
  EXPECT_EQ(bound.count("a.y.site.example"), 0u);
  EXPECT_EQ(perDomain(bound)["a.y.site.example"], 0u);
  EXPECT_EQ(bound.read(a).find("a49="), std::string::npos) << bound.read(a);
  EXPECT_EQ(bound.count("b.y.site.example"), 50u);
}

// Writes of pages of one site (several hosts, http and https, host-only and domain cookies,
// long lines and long attributes, some written again, some ended), seeded: after each,
// the jar holds what the bound counts, within the bounds.
TEST(CookieBoundTest, RandomWritesKeepTheJarWithinTheBoundsAndCounted) {
  const std::vector<const char*> urls = {"https://x.y.z.example.net/a/b", "http://x.y.z.example.net/",
                                         "http://w.y.z.example.net/a", "https://v.z.example.net/"};
  const std::vector<std::string> domains = {"", "; Domain=y.z.example.net", "; Domain=z.example.net",
                                            "; Domain=example.net", "; Domain=x.y.z.example.net"};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    CookieBound bound;
    for (int step = 0; step < 600; ++step) {
      const char* url = urls[random() % urls.size()];
      const std::string name = "k" + std::to_string(random() % 90);
      std::string text = name + "=" + std::string(random() % 8 == 0 ? 4100 : 3, 'v') + domains[random() % domains.size()];
      if (random() % 10 == 0) text += "; Path=/a";
      if (random() % 10 == 0) text += "; Path=/" + std::string(1100, 'q');
      if (random() % 6 == 0) text += "; Secure";
      if (random() % 12 == 0) text += "; Max-Age=0";
      bound.write(url, text);
      expectCountedAsHeld(bound, std::string(url) + " " + text.substr(0, 80));
      if (random() % 20 == 0) bound.read(url);
    }
  }
}

}  // namespace
}  // namespace wv_extension
