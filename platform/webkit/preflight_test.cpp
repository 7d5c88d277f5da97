/*
 * Table-driven tests of the preflight rules, with no engine and no network. Each test builds
 * requests through `scriptRequest`, feeds a table of cases to one of the pure functions in
 * `preflight.h`, and compares the result. The tests cover: which headers and methods are
 * safelisted, how an origin is written, which header names are asked about, which headers are
 * counted as the engine's own, when a preflight is built and what it carries, and whether an
 * answer allows the request. Every table loop marks each case with `SCOPED_TRACE`, so a failure
 * names the case that failed and the loop goes on to the rest.
 */
#include "platform/webkit/preflight.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webkit::engine {
namespace {

// Dereferences the parsed URL without checking it, so every URL passed here must parse. The method
// and headers are moved in as they are, with nothing added.
net::URLRequest requestTo(const std::string& url, std::string method, net::HTTPHeaders headers) {
  net::URLRequest r(*net::URL::fromString(url));
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

// A page's request as the engine hands it over: from http://page.test to another origin.
net::URLRequest scriptRequest(std::string method, std::vector<net::HTTPHeaders::Field> own) {
  // Every one of these is either written by the engine (`isEngineWrittenHeader`) or is
  // `Sec-Fetch-Mode`. So none of them is ever counted as unsafe, and whatever a case asks about
  // comes from `own` alone.
  net::HTTPHeaders headers{{"Origin", "http://page.test"},
                           {"Referer", "http://page.test/ad.html"},
                           {"User-Agent", "Agent/1"},
                           {"Accept-Encoding", "gzip"},
                           {"Sec-Fetch-Mode", "cors"},
                           {"Sec-Fetch-Site", "cross-site"},
                           {"Sec-Fetch-Dest", "empty"}};
  // `add`, not `set`, so a name the case repeats becomes a repeated header, which is judged as one
  // joined value.
  for (const auto& [name, value] : own) headers.add(name, value);
  // other.test is not page.test's origin, so `preflightFor` treats every request built here as
  // cross-origin unless a case changes the URL.
  return requestTo("http://other.test/api", std::move(method), std::move(headers));
}

TEST(Preflight, SafelistedHeadersAreTheFetchStandardsByNameAndValue) {
  // "text/plain;a=" is 13 bytes, so `longest` is 115 bytes and "text/plain;a=" + longest is
  // exactly 128, the last size that passes. One more "x" makes 129, which fails the bound before
  // the MIME type is even looked at.
  const std::string longest(128 - std::string_view("text/plain;a=").size(), 'x');
  struct Case {
    const char* name;
    std::string value;
    bool safelisted;
  };
  // The Range cases compare digit strings, never numbers. "BYTES=0009-10" strips its zeros to "9"
  // and "10", and the shorter one is smaller, so it passes. "00010-9" gives "10" against "9" and
  // fails. The 20- and 21-digit range passes without any integer overflow. "bytes=" plus 120 ones
  // plus "-" is 127 bytes; 122 ones make 129, over the bound.
  const Case cases[] = {
      // Accept: any value of at most 128 bytes without an unsafe byte.
      {"Accept", "*/*", true},
      {"accept", "text/html, application/xhtml+xml;q=0.9", true},
      {"ACCEPT", "a\tb", true},
      {"Accept", "caf\xc3\xa9", true},
      {"Accept", std::string(128, 'a'), true},
      {"Accept", std::string(129, 'a'), false},
      {"Accept", "{\"json\":1}", false},
      {"Accept", "a(b)", false},
      {"Accept", "a:b", false},
      {"Accept", "<a>", false},
      {"Accept", "a?b", false},
      {"Accept", "a@b", false},
      {"Accept", "[a]", false},
      {"Accept", "a\\b", false},
      {"Accept", std::string("a\x01", 2), false},
      {"Accept", "a\x7f", false},
      // The language lists: letters, digits, space and *,-.;= only.
      {"Accept-Language", "en-US,en;q=0.9", true},
      {"Accept-Language", "*", true},
      {"Content-Language", "de-CH, fr", true},
      {"Content-Language", std::string(128, 'a'), true},
      {"Content-Language", std::string(129, 'a'), false},
      {"Accept-Language", "en_US", false},
      {"Accept-Language", "en\t", false},
      {"Content-Language", "en/", false},
      {"Content-Language", "caf\xc3\xa9", false},
      // Content-Type: one of three MIME types, parsed as a browser parses them.
      {"Content-Type", "text/plain", true},
      {"content-type", "TEXT/Plain;charset=UTF-8", true},
      {"Content-Type", "application/x-www-form-urlencoded", true},
      {"Content-Type", "multipart/form-data; boundary=----x", true},
      {"Content-Type", " text/plain ;", true},
      {"Content-Type", "\ttext/plain\t", true},
      {"Content-Type", "text/plain;a=" + longest, true},
      {"Content-Type", "text/plain;a=" + longest + "x", false},
      {"Content-Type", "application/json", false},
      {"Content-Type", "text/plain; charset=\"utf-8\"", false},
      {"Content-Type", "text/plain; a=b:c", false},
      {"Content-Type", "text/plain, application/json", false},
      {"Content-Type", "text/ plain", false},
      {"Content-Type", "text /plain", false},
      {"Content-Type", "text/plainly", false},
      {"Content-Type", "text", false},
      {"Content-Type", "/plain", false},
      {"Content-Type", "text/", false},
      {"Content-Type", "", false},
      // Range: one range from a known first byte, without whitespace.
      {"Range", "bytes=0-", true},
      {"range", "bytes=5-10", true},
      {"Range", "bytes=7-7", true},
      {"Range", "BYTES=0009-10", true},
      {"Range", "bytes=99999999999999999999-100000000000000000000", true},
      {"Range", "bytes=-5", false},
      {"Range", "bytes=10-5", false},
      {"Range", "bytes=00010-9", false},
      {"Range", "bytes=0-1,3-4", false},
      {"Range", "bytes = 0-", false},
      {"Range", "bytes=0- ", false},
      {"Range", "bytes=0x-", false},
      {"Range", "bytes=", false},
      {"Range", "items=0-1", false},
      {"Range", "bytes=" + std::string(120, '1') + "-", true},
      {"Range", "bytes=" + std::string(122, '1') + "-", false},
      // Anything else, whatever its value.
      {"X-Requested-With", "XMLHttpRequest", false},
      {"Authorization", "Bearer x", false},
      {"Cache-Control", "no-cache", false},
      {"Content-Encoding", "gzip", false},
      {"Accept-Charset", "utf-8", false},
  };
  // Each case is traced by its name and value, because many of them share a name.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    EXPECT_EQ(isSafelistedHeader(c.name, c.value), c.safelisted);
  }
}

// Methods are compared with their case, so "get" and "Post" are not safelisted, and neither is the
// empty string.
TEST(Preflight, OnlyGetHeadAndPostAsWrittenAreSafelistedMethods) {
  for (const char* method : {"GET", "HEAD", "POST"}) EXPECT_TRUE(isSafelistedMethod(method)) << method;
  for (const char* method : {"get", "Post", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", ""})
    EXPECT_FALSE(isSafelistedMethod(method)) << method;
}

// A default port is dropped only for its own scheme, so http on 443 keeps ":443". Hosts are
// lowered, an IPv6 host comes back in brackets, and any scheme other than http or https gives an
// empty origin.
TEST(Preflight, TheOriginIsWrittenAsTheEngineWritesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://Example.COM/a?b", "http://example.com"},
      {"HTTPS://example.com:443/", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ftp://example.com/", ""},
      {"wardvane://example.com/", ""},
      {"about:blank", ""},
  };
  // Every URL in the table must parse, about:blank included, since the parse result is
  // dereferenced unchecked.
  for (const auto& [url, origin] : cases) EXPECT_EQ(originOf(*net::URL::fromString(url)), origin) << url;
}

TEST(Preflight, TheHeadersAskedAboutAreThePagesOwnUnsafeOnes) {
  struct Case {
    const char* name;
    std::vector<net::HTTPHeaders::Field> own;
    std::vector<std::string> engines;
    std::vector<std::string> unsafe;
  };
  const Case cases[] = {
      {"the engine's headers alone", {}, {}, {}},
      {"a length, written by the engine", {{"Content-Length", "5"}}, {}, {}},
      {"safelisted ones",
       {{"Accept", "*/*"}, {"Content-Type", "text/plain"}, {"Content-Language", "en"}, {"Range", "bytes=0-"}},
       {},
       {}},
      {"a suffix range", {{"Range", "bytes=-500"}}, {}, {"range"}},
      {"lower case, sorted, each once",
       {{"X-B", "1"}, {"x-a", "2"}, {"Accept", "*/*"}, {"X-A", "3"}, {"Content-Type", "application/json"}},
       {},
       {"content-type", "x-a", "x-b"}},
      {"a repeated header is one value, which grows past the bound",
       {{"Accept", std::string(64, 'a')}, {"Accept", std::string(64, 'a')}},
       {},
       {"accept"}},
      {"the engine's cache-mode headers, named by the extension",
       {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
       {"cache-control", "PRAGMA"},
       {}},
      {"the page's own of the same names",
       {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
       {},
       {"cache-control", "pragma"}},
      {"the engine's named, the page's other kept",
       {{"Cache-Control", "no-cache"}, {"Authorization", "x"}},
       {"cache-control"},
       {"authorization"}},
  };
  // The expected lists are lower case and sorted, as `unsafeHeaderNames` returns them; order
  // matters to this comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsafeHeaderNames(scriptRequest("GET", c.own).headers, c.engines), c.unsafe);
  }
}

TEST(Preflight, TheEnginesOwnHeadersAreNamedOnlyAmongThoseItAddsLate) {
  struct Case {
    std::optional<std::string> named;
    std::vector<std::string> engines;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"cache-control", {"cache-control"}},
      {" Pragma ,\tCACHE-CONTROL", {"cache-control", "pragma"}},
      {"last-event-id,pragma", {"pragma", "last-event-id"}},
      // One a browser decides its preflight on can never be the engine's.
      {"authorization, x-custom, content-type", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("(none)"));
    // The request carries a Cache-Control of its own. This shows that taking the naming field
    // removes only that field and leaves the named header on the request.
    net::URLRequest r = scriptRequest("GET", {{"Cache-Control", "no-cache"}});
    if (c.named) r.headers.set(kEngineHeadersField, *c.named);
    EXPECT_EQ(takeEngineHeaders(r), c.engines);
    EXPECT_FALSE(r.headers.has(kEngineHeadersField));  // it never leaves the process
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  }
}

// Every case here except the safelisted ones uses an unsafe method or header, so the only thing
// that changes between them is whether the request is cross-origin, uses cors mode, and has an
// Origin.
TEST(Preflight, OnlyAScriptsUnsafeRequestToAnotherOriginIsAskedAbout) {
  struct Case {
    const char* name;
    net::URLRequest request;
    bool asked;
  };
  const auto sameOrigin = [](const char* url) {
    net::URLRequest r = scriptRequest("PUT", {});
    r.url = *net::URL::fromString(url);
    return r;
  };
  // Only the exact mode "cors" leads to a preflight; every other mode string returns none whatever
  // the method.
  const auto inMode = [](const char* mode) {
    net::URLRequest r = scriptRequest("PUT", {});
    r.headers.set("Sec-Fetch-Mode", mode);
    return r;
  };
  // Without an Origin there is nothing to compare against, so no preflight is built.
  net::URLRequest noOrigin = scriptRequest("PUT", {});
  noOrigin.headers.remove("Origin");
  const Case cases[] = {
      {"a safelisted GET", scriptRequest("GET", {{"Accept", "*/*"}}), false},
      {"a form's POST", scriptRequest("POST", {{"Content-Type", "multipart/form-data; boundary=b"}}), false},
      {"a PUT", scriptRequest("PUT", {}), true},
      {"a method not written in capitals", scriptRequest("post", {}), true},
      {"a header of its own", scriptRequest("GET", {{"X-Custom", "1"}}), true},
      {"a JSON body", scriptRequest("POST", {{"Content-Type", "application/json"}}), true},
      {"to its own origin", sameOrigin("http://PAGE.test:80/api"), false},
      {"to its own host on another port", sameOrigin("http://page.test:8080/api"), true},
      {"to its own host on another scheme", sameOrigin("https://page.test/api"), true},
      {"a no-cors request (a picture, a script)", inMode("no-cors"), false},
      {"a navigation", inMode("navigate"), false},
      {"without an Origin", std::move(noOrigin), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preflightFor(c.request, {}).has_value(), c.asked);
  }
}

TEST(Preflight, ThePreflightAsksWithTheOriginTheMethodAndTheUnsafeNamesAlone) {
  // The request mixes two unsafe headers, a safelisted Accept, and a Cache-Control that the
  // engines list below marks as the engine's own.
  net::URLRequest r = scriptRequest("PATCH", {{"X-Zeta", "1"},
                                               {"Content-Type", "application/json"},
                                               {"Accept", "*/*"},
                                               {"Cache-Control", "no-cache"}});
  // The body is set only to show that the preflight goes without one.
  r.body = net::Bytes{'{', '}'};
  // Because "cache-control" is named as the engine's, it is left out of
  // Access-Control-Request-Headers, leaving only content-type and x-zeta.
  const auto preflight = preflightFor(r, {"cache-control"});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->method, "OPTIONS");
  EXPECT_EQ(preflight->url, r.url);
  EXPECT_FALSE(preflight->body);
  EXPECT_EQ(preflight->headers.fields(), (std::vector<net::HTTPHeaders::Field>{
                                             {"Origin", "http://page.test"},
                                             {"Access-Control-Request-Method", "PATCH"},
                                             {"Access-Control-Request-Headers", "content-type,x-zeta"},
                                             {"Accept", "*/*"},
                                             {"User-Agent", "Agent/1"},
                                             {"Referer", "http://page.test/ad.html"},
                                             {"Sec-Fetch-Mode", "cors"},
                                         }));
  // A method alone asks without naming headers.
  const auto methodOnly = preflightFor(scriptRequest("DELETE", {}), {});
  ASSERT_TRUE(methodOnly);
  // DELETE with no unsafe header asks about the method alone, so the header list is left out
  // rather than sent empty.
  EXPECT_FALSE(methodOnly->headers.has("Access-Control-Request-Headers"));
  EXPECT_EQ(methodOnly->headers.get("Access-Control-Request-Method"), "DELETE");
}

TEST(Preflight, AnAnswerAllowsOnlyWhatItListsForThePagesOrigin) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<net::HTTPHeaders::Field> own;
    int status;
    std::vector<net::HTTPHeaders::Field> answer;
    Credentials credentials;
    bool allowed;
    // Empty unless a case says otherwise, so in most cases a Cache-Control counts as the page's
    // own.
    std::vector<std::string> engines = {};
  };
  constexpr auto kOmitted = Credentials::Omitted;
  constexpr auto kIncluded = Credentials::Included;
  const Case cases[] = {
      // The status and the origin.
      {"any origin, a safelisted method", "GET", {}, 200, {{"Access-Control-Allow-Origin", "*"}}, kOmitted, true},
      {"the page's origin", "GET", {}, 204, {{"Access-Control-Allow-Origin", "http://page.test"}}, kOmitted, true},
      {"no origin allowed", "GET", {}, 200, {}, kOmitted, false},
      {"another origin", "GET", {}, 200, {{"Access-Control-Allow-Origin", "http://other.test"}}, kOmitted, false},
      {"the origin in other case", "GET", {}, 200, {{"Access-Control-Allow-Origin", "http://PAGE.test"}}, kOmitted,
       false},
      {"two origins", "GET", {}, 200, {{"Access-Control-Allow-Origin", "http://page.test, *"}}, kOmitted, false},
      {"a redirect", "GET", {}, 301, {{"Access-Control-Allow-Origin", "*"}}, kOmitted, false},
      {"an error", "GET", {}, 403, {{"Access-Control-Allow-Origin", "*"}}, kOmitted, false},
      // The method: listed as written, or "*".
      {"a method listed", "PUT", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "GET, PUT"}}, kOmitted, true},
      {"a method not listed", "PUT", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "GET, POST"}}, kOmitted, false},
      {"no methods listed", "DELETE", {}, 200, {{"Access-Control-Allow-Origin", "*"}}, kOmitted, false},
      {"a method listed in other case", "PATCH", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "patch"}}, kOmitted, false},
      {"any method", "PATCH", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "*"}}, kOmitted, true},
      {"a list with empty items", "PUT", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", ",, PUT ,"}}, kOmitted, true},
      {"a list with an item that is not a token", "PUT", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "PUT, GET POST"}}, kOmitted, false},
      {"a safelisted method beside a broken list", "GET", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "(GET)"}}, kOmitted, false},
      // The headers: each unsafe one listed, in any case, or "*" but for Authorization.
      {"headers listed in other case", "GET", {{"X-One", "1"}, {"X-Two", "2"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "x-TWO,X-ONE"}}, kOmitted, true},
      {"a header not listed", "GET", {{"X-One", "1"}, {"X-Two", "2"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "x-one"}}, kOmitted, false},
      {"any header", "GET", {{"X-One", "1"}, {"Content-Type", "application/json"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "*"}}, kOmitted, true},
      {"Authorization under any header", "GET", {{"Authorization", "Bearer x"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "*"}}, kOmitted, false},
      {"Authorization listed", "GET", {{"Authorization", "Bearer x"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "*, authorization"}}, kOmitted, true},
      {"a header list that is not tokens", "GET", {{"X-One", "1"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "x-one, x:two"}}, kOmitted, false},
      {"the engine's own headers are not asked about", "GET", {{"Cache-Control", "no-cache"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}}, kOmitted, true, {"cache-control"}},
      {"the page's own of that name is", "GET", {{"Cache-Control", "no-cache"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}}, kOmitted, false},
      // With credentials "*" stands for nothing, and the answer must allow them.
      {"credentials allowed", "PUT", {{"X-One", "1"}}, 200,
       {{"Access-Control-Allow-Origin", "http://page.test"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Headers", "X-One"}},
       kIncluded, true},
      {"credentials not allowed", "GET", {}, 200, {{"Access-Control-Allow-Origin", "http://page.test"}}, kIncluded,
       false},
      {"credentials allowed in other case", "GET", {}, 200,
       {{"Access-Control-Allow-Origin", "http://page.test"}, {"Access-Control-Allow-Credentials", "TRUE"}}, kIncluded,
       false},
      {"credentials with any origin", "GET", {}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", "true"}}, kIncluded, false},
      {"credentials with any method", "PUT", {}, 200,
       {{"Access-Control-Allow-Origin", "http://page.test"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "*"}},
       kIncluded, false},
      {"credentials with any header", "GET", {{"X-One", "1"}}, 200,
       {{"Access-Control-Allow-Origin", "http://page.test"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Headers", "*"}},
       kIncluded, false},
      {"credentials with a method named \"*\"", "*", {}, 200,
       {{"Access-Control-Allow-Origin", "http://page.test"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "*"}},
       kIncluded, true},
  };
  // With credentials included, "TRUE" fails because only the exact "true" allows them. The last
  // case passes because its method is literally "*", which matches the listed "*" as a name, even
  // though "*" as a wildcard counts for nothing there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new answer is built for each case, so headers never carry over from one case to the next.
    net::URLResponse answer;
    answer.statusCode = c.status;
    for (const auto& [name, value] : c.answer) answer.headers.add(name, value);
    EXPECT_EQ(preflightAllows(scriptRequest(c.method, c.own), c.engines, answer, c.credentials), c.allowed);
  }
}

}  // namespace
}  // namespace webkit::engine
