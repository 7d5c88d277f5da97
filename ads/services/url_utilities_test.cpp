/*
 * Checks the URL helpers by what they return for small literal URLs. It covers appending query
 * pairs ahead of a click destination, reading pairs raw or unescaped into a dictionary, impression
 * tickets, fragment removal, and host and scheme comparison. It also checks how requests are
 * built. The request test changes the user agent of the process-wide shared device, so its
 * expectations are worked out from whatever that device reports.
 */
#include "ads/services/url_utilities.h"

#include <gtest/gtest.h>

#include "ads/services/device.h"

namespace {

// Dereferences the parse result without a check, so every literal passed here must be one
// fromString accepts.
net::URL url(const char* text) { return *net::URL::fromString(text); }

TEST(URLUtilities, AppendsParametersToTheQueryKeepingAClickDestinationLast) {
  struct Case {
    const char* base;
    QMAQueryParameters parameters;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/p", {{"k", "v"}}, "http://h/p?k=v"},
      {"http://h/p?a=1", {{"k", "v"}}, "http://h/p?a=1&k=v"},
      {"http://h/c?a=1&adurl=http://x/y?z=1", {{"k", "v"}, {"j", 2}}, "http://h/c?a=1&k=v&j=2&adurl=http://x/y?z=1"},
      {"http://h/p", {{"empty", ""}, {"k", "a b&c"}}, "http://h/p?empty&k=a%20b%26c"},
      {"http://h/p", {{"k", "!*'();:@&=+$,/?%#[]"}},
       "http://h/p?k=%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      // The query ends before a fragment, and a bare "?" takes the first pair directly.
      {"http://h/p?a=1#frag", {{"k", "v"}}, "http://h/p?a=1&k=v#frag"},
      {"http://h/p#", {{"k", "v"}}, "http://h/p?k=v#"},
      {"http://h/p?", {{"k", "v"}, {"j", "w"}}, "http://h/p?k=v&j=w"},
  };
  // ASSERT stops at the first base that yields no URL and streams that base, so the failing case
  // is named.
  for (const auto& c : cases) {
    auto result = qma_appendQueryParameters(url(c.base), c.parameters);
    ASSERT_TRUE(result) << c.base;
    EXPECT_EQ(result->absoluteString(), c.expected);
  }
  // A nullopt value writes a bare key with no "=".
  EXPECT_EQ(qma_appendQueryValueForKey(url("http://h/p"), std::nullopt, "k")->absoluteString(), "http://h/p?k");
  // Keys go in unescaped: one that no URL may hold makes no URL.
  EXPECT_FALSE(qma_appendQueryValueForKey(url("http://h/p"), "v", "a key"));
}

TEST(URLUtilities, ReadsParametersRawOrUnescapedIntoADictionary) {
  // Holds a duplicated key, a key without "=", a value that itself holds "=", and an escaped
  // value.
  auto u = url("http://h/p?a=1&a=2&only&x=1=2&e=%2F");
  // Of duplicated keys, the first pair wins in this lookup.
  EXPECT_EQ(qma_parameterValueForKey(u, "a"), "1");
  // The value comes back raw, not unescaped.
  EXPECT_EQ(qma_parameterValueForKey(u, "e"), "%2F");
  // A key with no "=" and a value holding a second "=" both give no value, and lookup is
  // case-sensitive.
  EXPECT_FALSE(qma_parameterValueForKey(u, "only"));
  EXPECT_FALSE(qma_parameterValueForKey(u, "x"));
  EXPECT_FALSE(qma_parameterValueForKey(u, "A"));
  EXPECT_FALSE(qma_parameterValueForKey(url("http://h/p"), "a"));

  // ";" separates pairs like "&". "%FF" fails to unescape, so c is dropped, d keeps its last value
  // 3, and e without "=" is dropped.
  auto d = qma_dictionaryFromQueryParametersAndConvertKeysToLowercase(url("http://h/?A=1;b=%2F&c=%FF&d=2&d=3&e"), true);
  EXPECT_EQ(d, (foundation::Dictionary{{"a", "1"}, {"b", "/"}, {"d", "3"}}));
  auto kept = qma_dictionaryFromQueryParametersAndConvertKeysToLowercase(url("http://h/?A=1"), false);
  EXPECT_EQ(kept, (foundation::Dictionary{{"A", "1"}}));
  EXPECT_TRUE(qma_dictionaryFromQueryParametersAndConvertKeysToLowercase(url("http://h/p"), true).empty());
  // Empty pieces, separators at either end, both separators in a row.
  EXPECT_EQ(qma_dictionaryFromQueryParametersAndConvertKeysToLowercase(url("http://h/?&a=1&;b=x%3Dy;&=&c=="), false),
            (foundation::Dictionary{{"a", "1"}, {"b", "x=y"}, {"", ""}}));
}

TEST(URLUtilities, TicketsFragmentsHostsAndSchemes) {
  // Two path segments are too few for a ticket; with four, the second and third are joined.
  EXPECT_FALSE(qma_impressionTicket(url("http://h/x/y")));
  EXPECT_EQ(qma_impressionTicket(url("http://h/x/y/z/w")), "y/z");

  EXPECT_EQ(qma_absoluteStringWithoutFragmentComponent(url("http://h/p?q#frag")), "http://h/p?q");
  // An empty fragment loses its "#" as well.
  EXPECT_EQ(qma_absoluteStringWithoutFragmentComponent(url("http://h/p#")), "http://h/p");
  EXPECT_EQ(qma_absoluteStringWithoutFragmentComponent(url("http://h/p")), "http://h/p");

  // Without case sensitivity, mixed-case hosts and schemes match; a URL with no host or no scheme
  // never matches, even against an empty string.
  EXPECT_TRUE(qma_isHostEqualToStringCaseSensitive(url("http://Ads.Example/"), "ads.example", false));
  EXPECT_FALSE(qma_isHostEqualToStringCaseSensitive(url("http://Ads.Example/"), "ads.example", true));
  EXPECT_FALSE(qma_isHostEqualToStringCaseSensitive(url("mailto:x@y"), "", false));
  EXPECT_TRUE(qma_isSchemeEqualToStringCaseSensitive(url("QOMB://x"), "qomb", false));
  EXPECT_FALSE(qma_isSchemeEqualToStringCaseSensitive(url("QOMB://x"), "qomb", true));
  EXPECT_FALSE(qma_isSchemeEqualToStringCaseSensitive(url("//x/y"), "", false));
}

TEST(URLUtilities, BuildsRequestsWithTheDeviceUserAgentAndABodyOnlyWithItsType) {
  // Without a URL, no request is made, whatever else is given.
  EXPECT_FALSE(qma_requestForURLDataHeadersType(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The shared device may already carry a user agent from an earlier test in this
  // process, and an empty one never clears it; the caller's header stands only without one.
  auto device = QMADevice::sharedInstance();
  device->setUserAgentString(std::nullopt);
  // Read back after the attempt to clear, so the expectation holds whether or not an earlier agent
  // survived.
  const std::string expectedAgent = device->userAgentString().value_or("given");
  auto plain = qma_requestForURLDataHeadersType(url("http://h/p"), std::nullopt,
                                                net::HTTPHeaders{{"User-Agent", "given"}, {"X-A", "1"}}, std::nullopt);
  EXPECT_EQ(plain->method, "GET");
  EXPECT_EQ(plain->headers.get("User-Agent"), expectedAgent);
  // 60 is the default timeout when none is passed.
  EXPECT_EQ(plain->timeoutInterval, 60);

  device->setUserAgentString("Mozilla/5.0 (test)");
  foundation::Bytes body{'{', '"', 0xC3, 0xA9, '"', '}'};
  auto post = qma_requestForURLDataHeadersType(url("http://h/p"), body, net::HTTPHeaders{{"User-Agent", "given"}},
                                               "application/json");
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->body, body);
  // The length counts bytes: the é is two bytes (0xC3 0xA9), so six in all.
  EXPECT_EQ(post->headers.get("Content-Length"), "6");
  EXPECT_EQ(post->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(post->headers.get("User-Agent"), "Mozilla/5.0 (test)");

  // A body with no content type is dropped and the method stays GET.
  auto dataOnly = qma_requestForURLDataHeadersType(url("http://h/p"), body, std::nullopt, std::nullopt);
  EXPECT_EQ(dataOnly->method, "GET");
  EXPECT_FALSE(dataOnly->body);
  device->setUserAgentString(std::nullopt);
}

}  // namespace
