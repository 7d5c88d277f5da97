/*
 * Tests JSON parsing and serialization, the refusal of hostile or malformed text, and strict
 * base64. Refusals are checked through a log sink that the test installs, which captures every
 * systemLog line in a vector. Each refusal must log exactly one line, and both that line and the
 * error out-parameter must name the reason.
 */
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/base64.h"
#include "platform/foundation/log.h"

namespace foundation {
namespace {

TEST(Json, ParsesAndSerializesNestedValues) {
  auto v = jsonParse(R"({"a":[1,2.5,true,null,"x"],"b":{"c":-3}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get("b")->get("c")->asInteger(), -3);
  EXPECT_EQ(v->get("a")->asArray()->size(), 5u);
  EXPECT_EQ(jsonSerialize(*v), R"({"a":[1,2.5,true,null,"x"],"b":{"c":-3}})");
  EXPECT_FALSE(jsonParse("{oops").has_value());
  EXPECT_FALSE(jsonParse("").has_value());
  // A complete value followed by more text is refused as a whole. The leading value is not
  // returned.
  EXPECT_FALSE(jsonParse("[1] 2").has_value());
  // U+0000 and integers past the signed range are read soundly.
  EXPECT_EQ(jsonParse(R"(["a\u0000b", 18446744073709551615])"),
            Value(Array{std::string("a\0b", 3), 18446744073709551615.0}));
}

// Builds `depth` opening brackets followed by as many closing ones, so 3 gives "[[[]]]": `depth`
// empty arrays nested one inside the next.
std::string nestedArrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(Json, HostileTextIsRefusedWholeWithTheReasonLogged) {
  std::vector<std::string> lines;
  // setLogSink hands back the sink it replaces. It is restored at the end of the test so later
  // tests log as before.
  auto previous = setLogSink([&](const std::string& l) { lines.push_back(l); });
  std::string many = "[0";
  // "[0" plus kMaxValueCount copies of ",0" holds kMaxValueCount + 1 numbers, one past the limit
  // even before the array itself is counted.
  for (std::size_t i = 0; i < kMaxValueCount; ++i) many += ",0";
  many += "]";
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"20,000 deep", nestedArrays(20000), "nesting deeper than 512"},
      {"513 deep", nestedArrays(513), "nesting deeper than 512"},
      {"objects 20,000 deep", [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "{\"a\":";
         return s + "1" + std::string(20000, '}');
       }(), "nesting deeper than 512"},
      {"too many values", many, "more than 262144 values"},
      {"not UTF-8", "[\"caf\xE9\"]", "not UTF-8"},
      {"lone surrogate escape", R"(["\ud800"])", "not JSON"},
      {"syntax", "{oops", "not JSON"},
      {"a number beyond a double, in an object in an array", R"([{"a": 1}, {"b": true, "when": 1e400}])",
       "the number 1e400 at [1].when is out of range"},
      {"a number beyond a double at the top", "-1e999", "the number -1e999 at the top is out of range"},
  };
  for (const auto& c : cases) {
    lines.clear();
    std::string error;
    // The error string is cleared per case and filled by jsonParse. The log lines are cleared just
    // above, so only this parse's lines are counted.
    EXPECT_FALSE(jsonParse(c.text, &error)) << c.what;
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  // Exactly 512 nested arrays parse. nestsDeeperThan answers false at 512 and true at 511, so each
  // array counts as one level.
  auto deepest = jsonParse(nestedArrays(512));
  ASSERT_TRUE(deepest);
  EXPECT_FALSE(nestsDeeperThan(*deepest, 512));
  EXPECT_TRUE(nestsDeeperThan(*deepest, 511));
  setLogSink(previous);
}

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string plain, encoded;
  };
  // The encodings show the padding rule: a 1-byte tail ends in "==", a 2-byte tail in "=", and
  // whole 3-byte groups get none. The empty string maps to itself.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Each input is refused: short padding, inner space, a trailing newline, excess padding, data
  // after padding, and a character outside the alphabet.
  for (const char* bad : {"Zg=", "Zm 9v", "Zm9v\n", "Z===", "Zg==Zg==", "Zm9*"})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace foundation
