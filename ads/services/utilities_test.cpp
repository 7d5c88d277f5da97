/*
 * Tests the shared ad utilities by calling each helper directly and comparing its result with
 * fixed expected values, case by case. The areas covered are main-thread dispatch, identity-based
 * weak references, a capacity-bounded cache set, session IDs, internal errors, JSON decoding and
 * writing, number and digest texts, URL comparison, template macros and orientation masks. Where
 * work is queued, the tests drain the main run loop by hand, so queued blocks run at a known
 * point. A seeded randomized test checks the hand-written safe JSON writer against the JSON
 * library's own writer, byte for byte.
 */
#include "ads/services/utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "ads/services/test_support.h"
#include "platform/foundation/notification_center.h"

using foundation::Dictionary;
using foundation::Value;

// On the main thread the block runs before the call returns. From another thread it is only
// queued, and it runs once the main run loop is drained.
TEST(QMARunOnMainThread, RunsAtOnceOnMainAndLaterFromOtherThreads) {
  bool ran = false;
  QMARunOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);

  std::atomic<bool> ranOnMain{false}, returned{false};
  std::thread([&] {
    // The block records two facts: that it ran on the main thread, and that the calling thread's
    // call had already returned. Together they show the call queued the block rather than waiting
    // for it.
    QMARunOnMainThread([&] { ranOnMain = dispatch::isMainThread() && returned.load(); });
    returned = true;
  }).join();
  // The thread has been joined, but nothing has drained the main loop yet, so the block cannot
  // have run.
  EXPECT_FALSE(ranOnMain);
  dispatch::RunLoop::main().drain();
  EXPECT_TRUE(ranOnMain);
}

TEST(QMAWeakReference, EqualByIdentityAlsoAfterTheObjectIsGoneButNeverForANewObjectAtTheSameAddress) {
  auto object = std::make_shared<int>(1);
  auto a = QMAWeakReference::initWithObject(object);
  auto b = QMAWeakReference::initWithObject(object);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash(), b->hash());
  // Two equal references collapse into one set entry, because both equality and hash go by the
  // object's identity.
  QMAWeakReference::Set set{*a, *b};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(QMAWeakReference::setContainsObject(set, object));
  // A null object yields no reference at all.
  EXPECT_FALSE(QMAWeakReference::initWithObject(nullptr));

  // The address is kept before the object is freed, for the reuse check below.
  const void* address = object.get();
  object.reset();
  // The object is gone, yet the two references still compare equal. Identity outlives the object.
  EXPECT_EQ(a->weakObject(), nullptr);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->description().find("weakObject:(null)"), std::string::npos);

  // A new object may reuse the freed address; it must not count as the dead one.
  for (int i = 0; i < 64; ++i) {
    // Up to 64 allocations of the same size try to land on the freed address. If none does, the
    // loop ends without checking anything.
    auto fresh = std::make_shared<int>(2);
    if (fresh.get() == address) {
      EXPECT_FALSE(QMAWeakReference::setContainsObject(set, fresh));
      break;
    }
  }
}

struct CacheSetTest : qma_test::DeviceRootTest {};

TEST_F(CacheSetTest, HoldsAtMostItsCapacityHandsObjectsOutOnceAndEmptiesOnMemoryWarnings) {
  // With capacity 2, adding a twice counts once, and c is refused because the set is already full.
  auto set = QMACacheSet::initWithMaxCapacity(2);
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  set->addObject(a);
  set->addObject(a);
  set->addObject(b);
  set->addObject(c);
  EXPECT_EQ(set->count(), 2u);
  // anyObject removes the object it hands out, so the count drops from 2 to 1.
  auto taken = set->anyObject();
  EXPECT_TRUE(taken == a || taken == b);
  EXPECT_EQ(set->count(), 1u);

  // The earlier removal made room, so c now fits.
  set->addObject(c);
  EXPECT_EQ(set->count(), 2u);
  foundation::NotificationCenter::defaultCenter().postNotificationName(
      "UIApplicationDidReceiveMemoryWarningNotification");
  // The count reaches zero only after drainMain, so the set's reaction to the memory warning
  // arrives through the main queue.
  drainMain();
  EXPECT_EQ(set->count(), 0u);
  EXPECT_EQ(set->anyObject(), nullptr);

  // A capacity of zero accepts nothing.
  auto none = QMACacheSet::initWithMaxCapacity(0);
  none->addObject(a);
  EXPECT_EQ(none->count(), 0u);
}

TEST(QMASession, UniqueIDIsDecimalAndDiffersBetweenSessions) {
  QMASession a, b;
  EXPECT_FALSE(a.uniqueID().empty());
  // Digits only. The round trip through stoull also rules out leading zeros and values beyond 64
  // bits.
  EXPECT_EQ(a.uniqueID().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(std::to_string(std::stoull(a.uniqueID())), a.uniqueID());
  EXPECT_NE(a.uniqueID(), b.uniqueID());
}

TEST(InternalErrors, DomainCodesAndUserInfo) {
  // Code 2 carries the given text as both description and failure reason.
  auto e = qma_errorWithCodeDescription(2, "Internal error.");
  EXPECT_EQ(e.domain, "com.quillon.ads.private");
  EXPECT_EQ(e.localizedDescription(), "Internal error.");
  EXPECT_EQ(e.localizedFailureReason(), "Internal error.");
  // With no description, userInfo stays empty.
  EXPECT_TRUE(qma_errorWithCodeDescription(3, std::nullopt).userInfo.empty());
  EXPECT_EQ(qma_localizedDescriptionForErrorCode(1), "File could not be read.");
  EXPECT_EQ(qma_localizedDescriptionForErrorCode(3), "Invalid argument.");
  // Code 4 has no localized description.
  EXPECT_EQ(qma_localizedDescriptionForErrorCode(4), std::nullopt);
}

TEST(JSONHelpers, DecodeValidateAndMakeSafe) {
  Dictionary d{{"n", Value(1)}, {"s", Value("x")}};
  // A value of another kind gives null, not a converted value.
  EXPECT_EQ(qma_objectForKeyIfIsKindOfClass(d, "n", QMAValueClass::String), nullptr);
  EXPECT_EQ(*qma_objectForKeyIfIsKindOfClass(d, "n", QMAValueClass::Number), Value(1));

  // Top-level fragments such as a bare number or string decode, not only containers.
  EXPECT_EQ(qma_decodedJSONObjectError("42"), Value(42));
  EXPECT_EQ(qma_decodedJSONObjectError("\"text\""), Value("text"));
  foundation::Error err;
  // An unterminated object fails and fills in the error's domain.
  EXPECT_FALSE(qma_decodedJSONObjectError("{\"a\":1", &err));
  EXPECT_FALSE(err.domain.empty());

  // The compact form has no spaces, and the keys appear in dictionary order.
  EXPECT_EQ(qma_JSONStringPretty(d, false), "{\"n\":1,\"s\":\"x\"}");
  EXPECT_NE(qma_JSONStringPretty(d, true)->find('\n'), std::string::npos);
  foundation::Error invalid;
  // A date is not a JSON value, so writing fails with code 2 and the text "Invalid JSON object.".
  EXPECT_FALSE(qma_JSONStringPretty({{"when", Value(foundation::Date{0})}}, false, &invalid));
  EXPECT_EQ(invalid.code, 2);
  EXPECT_EQ(invalid.localizedDescription(), "Invalid JSON object.");

  Dictionary nested{{"plain", Value(1)},
                    {"inner", Value(Dictionary{{"deep", Value(Dictionary{{"data", Value(foundation::Bytes{1, 2})}})}})},
                    {"list", Value(foundation::Array{Value(1), Value(foundation::Date{0})})}};
  // In the safe copy, bytes become their description at any depth, for example <0102>. An array
  // that holds a date is replaced as a whole by one string.
  auto safe = qma_JSONSafeDictionary(nested);
  EXPECT_TRUE(QMAIsValidJSONObject(Value(safe)));
  EXPECT_EQ(safe.at("plain"), Value(1));
  EXPECT_EQ(*safe.at("inner").get("deep")->get("data"), Value("<0102>"));
  EXPECT_TRUE(safe.at("list").asString());  // the whole list becomes its description
  // A dictionary that is already valid comes back equal.
  EXPECT_EQ(qma_JSONSafeDictionary(d), d);
  // Written straight from the dictionary, the same text as the copy's; a text that is not
  // UTF-8 cannot be written.
  nested["real"] = Value(std::nan(""));
  EXPECT_EQ(qma_JSONSafeString(nested), qma_JSONStringPretty(qma_JSONSafeDictionary(nested), false));
  EXPECT_EQ(qma_JSONSafeString(d), "{\"n\":1,\"s\":\"x\"}");
  // The single byte 0xe9 on its own is not UTF-8, so no text is written.
  EXPECT_EQ(qma_JSONSafeString({{"kw", Value(std::string("caf\xe9"))}}), std::nullopt);
}

// The parameters' JSON is written without the library's tree: over random dictionaries
// (every kind of value, texts with escapes, multi-byte characters and bytes that are not
// UTF-8, reals that are not finite, nesting) it is the library's own text of the safe copy,
// byte for byte, and nothing where the library refuses the copy.
TEST(JSONHelpers, TheSafeTextIsTheLibrarysTextOfTheSafeCopy) {
  // The fixed seed makes all 2000 rounds the same on every run.
  std::mt19937 draw(4711);
  auto pick = [&](int n) { return static_cast<int>(draw() % static_cast<unsigned>(n)); };
  auto text = [&] {
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\b", "\f", "\r",
                                                    std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xc3\xa9",
                                                    "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xc0\xaf",
                                                    "\xe9", "\xff", "\xf4\x90\x80\x80", "url?x=1&y=%20"};
    std::string t;
    // Zero to five pieces, so empty texts occur as keys and as values.
    for (int i = pick(6); i > 0; --i) t += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    // Mostly texts that are UTF-8, so that most documents can be written at all.
    return pick(4) ? std::string(QMAIsValidUTF8(t) ? t : "plain") : t;
  };
  std::function<Value(int)> value = [&](int depth) -> Value {
    // At depth 3 only cases 0 to 7 can be drawn, all of them leaves, so containers nest at most
    // three levels below the top dictionary.
    switch (pick(depth > 2 ? 8 : 10)) {
      case 0: return Value();
      case 1: return Value(pick(2) == 1);
      // Subtracting 2^31 centres the 32-bit draw on zero, giving the range [-2^31, 2^31).
      case 2: return Value(static_cast<long>(draw()) - (1L << 31));
      case 3: {
        static const double reals[] = {0.5, -2.25, 320.0, 1e21, 1.0 / 3, 6.02214076e23, std::nan(""), INFINITY};
        return Value(reals[pick(8)]);
      }
      case 4: return Value(text());
      case 5: return Value(foundation::Date{static_cast<double>(pick(100000))});
      case 6: return Value(foundation::Bytes{1, static_cast<std::uint8_t>(pick(256))});
      // Repeating the text case makes texts twice as likely as any other leaf.
      case 7: return Value(text());
      case 8: {
        foundation::Array a;
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Dictionary d;
        // A repeated key overwrites the earlier entry, so a dictionary may hold fewer entries than
        // were drawn.
        for (int i = pick(5); i > 0; --i) d[text()] = value(depth + 1);
        return Value(std::move(d));
      }
    }
  };
  int written = 0;
  for (int round = 0; round < 2000; ++round) {
    Dictionary d;
    for (int i = pick(8); i > 0; --i) d[text()] = value(0);
    std::optional<std::string> expected;
    // If the library throws a type_error, expected stays empty. The safe writer must then return
    // nullopt too.
    try {
      expected = qma_JSONStringPretty(qma_JSONSafeDictionary(d), false);
    } catch (const nlohmann::json::type_error&) {
    }
    ASSERT_EQ(qma_JSONSafeString(d), expected) << "round " << round;
    if (expected) ++written;
  }
  // More than half of the rounds must produce text, so the comparison is not mostly between two
  // nullopts.
  EXPECT_GT(written, 1000);
}

TEST(TextHelpers, NumberTextsDigestsAndURLStrings) {
  struct {
    double in;
    const char* out;
  } doubles[] = {{1.5, "1.5"}, {2.0, "2"}, {10.0, "10"}, {0.25, "0.25"}, {-0.0, "-0"}, {3.14, "3.14"}, {100.0, "100"}, {320.0, "320"},
                 {0x1p230, "1725436586697640946858688965569256363112777243042596638790631055949824"},
                 {0.1, "0.1"}, {2.0 / 3, "0.666667"}, {1e-7, "0"}, {-1e-7, "-0"}, {-12.125, "-12.125"},
                 {INFINITY, "inf"}};
  // Each expected text is "%f" output with trailing zeros and a bare point removed. For example,
  // 2/3 becomes 0.666667, 1e-7 becomes 0, -1e-7 keeps its sign as -0, and 2.0 becomes 2.
  for (auto c : doubles) EXPECT_EQ(QMAStringFromDouble(c.in), c.out) << c.in;
  // Whole numbers of any length: every digit the C library's "%f" writes, the point gone.
  for (double whole : {1e300, -DBL_MAX, DBL_MAX}) {
    char text[400];
    // For a whole number, "%f" ends in ".000000", seven characters, which the n - 7 cut removes.
    // The 400-byte buffer holds the 309 integer digits of DBL_MAX plus the sign and decimals.
    const int n = std::snprintf(text, sizeof text, "%f", whole);
    ASSERT_GT(n, 7);
    EXPECT_EQ(QMAStringFromDouble(whole), std::string(text, static_cast<std::size_t>(n) - 7)) << whole;
  }
  EXPECT_EQ(QMAStringFromBOOL(true), "1");
  EXPECT_EQ(QMAStringFromBOOL(false), "0");

  EXPECT_EQ(qma_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The string form is 32 hex characters, and the data form is the 16 raw digest bytes.
  EXPECT_EQ(qma_MD5Data("abc")->size(), 16u);
  // Input that is not UTF-8 has no digest.
  EXPECT_EQ(qma_MD5String("\xff\xfe"), std::nullopt);  // not UTF-8

  // One trailing slash is ignored, but a doubled slash is not.
  EXPECT_TRUE(qma_isEquivalentToURLString("http://a/b/", "http://a/b"));
  EXPECT_FALSE(qma_isEquivalentToURLString("http://a/b//", "http://a/b"));
  EXPECT_EQ(qma_stripTrailingSlash(""), "");
}

TEST(TemplateMacros, FillReplacesMacrosKeepsEscapedSignsAndDropsUnfilledMacros) {
  struct {
    const char* templ;
    std::vector<std::pair<std::string, std::string>> values;
    const char* out;
  } cases[] = {
      {"a=@v@&b=@@word@@&c=@missing@", {{"v", "1"}}, "a=1&b=@word@&c="},
      {"@v@@v@", {{"v", "x"}}, "x"},  // "@@" between two macros is an escaped sign, not two closers
      {"mail@@host/@v@", {{"v", "p@q"}}, "mail@host/p@q"},  // a value's own "@" stays literal
      {"@@@v@@@", {{"v", "x"}}, "@x@"},
      {"$@v@\\", {{"v", "$1\\"}}, "$$1\\\\"},
      {"no macros", {}, "no macros"},
  };
  for (const auto& c : cases) EXPECT_EQ(QMAFillTemplate(c.templ, c.values), c.out) << c.templ;

  std::string s = "@k@";
  // If either the key or the value is absent, the string is left unchanged.
  qma_replaceAtQuotedKeywordPatternWithString(s, std::nullopt, "x");
  qma_replaceAtQuotedKeywordPatternWithString(s, "k", std::nullopt);
  EXPECT_EQ(s, "@k@");
  // escapeAts doubles every "@", the reverse of the escape that fill undoes.
  EXPECT_EQ(qma_escapeAts("a@b"), "a@@b");
}

TEST(OrientationMasks, WordsAndBits) {
  EXPECT_EQ(QMAInterfaceOrientationMaskFromString("any"), 30u);
  EXPECT_EQ(QMAInterfaceOrientationMaskFromString("portrait"), 6u);
  EXPECT_EQ(QMAInterfaceOrientationMaskFromString("landscape"), 24u);
  // Words match case-sensitively. Unknown, empty and absent words all give mask 0.
  EXPECT_EQ(QMAInterfaceOrientationMaskFromString("Portrait"), 0u);
  EXPECT_EQ(QMAInterfaceOrientationMaskFromString(""), 0u);
  EXPECT_EQ(QMAInterfaceOrientationMaskFromString(std::nullopt), 0u);
  EXPECT_TRUE(QMAOrientationMaskContainsOrientation(24, QMAInterfaceOrientationLandscapeLeft));
  EXPECT_FALSE(QMAOrientationMaskContainsOrientation(24, QMAInterfaceOrientationPortrait));
}
