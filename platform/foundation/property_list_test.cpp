/*
 * Tests for the property-list interface: both forms round-trip every value type, hostile input is
 * refused whole with one log line giving the reason, and values that could not be read back are
 * never written. Further tests cover file reads limited to regular files of bounded size, atomic
 * replacement through links, writers taking turns, and owner-only permissions, followed by Value
 * number conversions and the UTF-8 check. The fixture swaps the log sink for one that collects
 * lines, and makes a temporary folder that TearDown removes. Helpers build nested values, nested
 * XML text and binary lists written byte by byte, trailer included.
 */
#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"

namespace foundation {
namespace {

// One value of every type, with edges the writers must carry: both stored date limits, a real near
// the bottom of the double range, an integer of 12884901888 that does not fit 32 bits, text
// needing XML escapes, two- and four-byte UTF-8, and a key holding a NUL.
Value sample() {
  Dictionary d;
  d["flag"] = true;
  d["off"] = false;
  d["count"] = -7;
  d["large"] = 4294967296LL * 3;
  d["ratio"] = 2.5;
  d["tiny"] = 1e-300;
  d["name"] = "Caf\xC3\xA9 \xF0\x9F\x8E\xAE";  // two- and four-byte UTF-8
  // The explicit length 10 keeps the NUL at index 1 and everything after it; without it the string
  // would stop at "a".
  d["controls"] = std::string("a\0b\x01\r\n\t<&>", 10);
  d["blob"] = Bytes{0, 1, 2, 255};
  d["when"] = Date::fromReferenceDate(600000000);
  d["first day"] = Date{kEarliestStoredDate};
  d["last second"] = Date{kLatestStoredDate};
  d["list"] = Array{1, "two", Dictionary{{"three", 3}}, Array{}, Dictionary{}};
  // "key" (3 bytes), the NUL and "with nul" (8 bytes) make the 12 bytes given.
  d[std::string("key\0with nul", 12)] = "";
  return d;
}

// Nested arrays, `depth` of them, around one integer.
Value nested(int depth) {
  // Depth 0 gives the bare integer and depth 2 gives [[1]]; each pass moves the value so far into
  // a new one-element array.
  Value v(1);
  for (int i = 0; i < depth; ++i) v = Value(Array{std::move(v)});
  return v;
}

// Depth 2 gives <plist version="1.0"><array><array><true/></array></array></plist>.
std::string xmlNested(int depth) {
  std::string s = "<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) s += "<array>";
  s += "<true/>";
  for (int i = 0; i < depth; ++i) s += "</array>";
  return s + "</plist>";
}

// Writes the low `width` bytes of v, most significant first; `i-- > 0` tests before it decrements,
// so the body sees width-1 down to 0. For example, v 0x0102 with width 4 gives 00 00 01 02.
void appendBigEndian(std::string& out, std::uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A binary object reference of `width` bytes; ref(1, 1) is the single byte 0x01.
std::string ref(std::uint64_t index, unsigned width) {
  std::string out;
  appendBigEndian(out, index, width);
  return out;
}

// memcpy takes the bit pattern of the double without breaking aliasing rules, and it is then
// written big-endian as binary reals and dates are stored.
std::string bigEndianDouble(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out;
  appendBigEndian(out, bits, 8);
  return out;
}

// A binary property list of the given objects, written by hand; object 0 is the root.
std::string bplist(const std::vector<std::string>& objects, unsigned refSize = 1) {
  // The eight-byte header puts the first object at offset 8.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  // The offset table starts right after the last object, and each entry is 8 bytes wide.
  std::uint64_t table = out.size();
  for (auto off : offsets) appendBigEndian(out, off, 8);
  // Trailer of 32 bytes: six unused bytes, offset width 8, reference width, object count, top
  // object 0, then where the offset table starts.
  out.append(6, '\0');
  out.push_back(8);
  out.push_back(static_cast<char>(refSize));
  appendBigEndian(out, objects.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

// `depth` arrays: array `i` holds array `i + 1`, and the last is empty.
std::string binaryNested(int depth) {
  std::vector<std::string> objects;
  // Marker 0xA1 is an array of one, and its reference names the next object. References are 4
  // bytes wide because 100,000 objects do not fit one byte. Depth 3 gives A1→1, A1→2, A0.
  for (int i = 0; i + 1 < depth; ++i) objects.push_back("\xA1" + ref(static_cast<std::uint64_t>(i) + 1, 4));
  // Also the only object when depth is 1 or less, so at least one array is always made.
  objects.push_back("\xA0");
  return bplist(objects, 4);
}

// Captures the system log, so a test can see why input was refused.
struct PropertyListTest : ::testing::Test {
  // Every log line written since SetUp or the last clear, in order; tests clear it before each
  // input to count only that input's lines.
  std::vector<std::string> lines;
  // The sink that was installed before, put back by TearDown.
  LogSink previous;
  std::filesystem::path dir;

  // The sink is installed before anything can log. mkdtemp rewrites the X's in place with a unique
  // name, and a failed ASSERT here stops the test before it runs.
  void SetUp() override {
    previous = setLogSink([this](const std::string& line) { lines.push_back(line); });
    char tmpl[] = "/tmp/wv-plist-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
  }
  // Putting the old sink back keeps later tests from logging into a fixture that no longer exists.
  void TearDown() override {
    setLogSink(previous);
    std::filesystem::remove_all(dir);
  }
  // All collected lines joined by newlines, used as the message when an assertion fails.
  std::string log() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  std::optional<Value> parse(const std::string& bytes) { return propertyListFromData(bytes.data(), bytes.size()); }
  // The 07777 mask keeps only permission bits, dropping the file-type bits. The stat result is not
  // checked, so a path that cannot be read gives 0 from the zeroed struct.
  static mode_t modeOf(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

// The comparison with sample() works because sample holds no NaN, which would never compare equal.
TEST_F(PropertyListTest, RoundTripsEveryTypeThroughBothForms) {
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    auto bytes = dataFromPropertyList(sample(), format);
    auto back = propertyListFromData(bytes);
    ASSERT_TRUE(back.has_value()) << log();
    EXPECT_EQ(*back, sample());
  }
  // Non-finite reals, and binary dates to the fraction of a second (XML keeps seconds).
  Dictionary odd{{"inf", -HUGE_VAL}, {"nan", std::nan("")}, {"when", Date{1709636400.25}}};
  auto bin = propertyListFromData(dataFromPropertyList(odd, PropertyListFormat::Binary));
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin->get("inf")->asReal(), -HUGE_VAL);
  // isnan is used because NaN never equals itself, so EXPECT_EQ could not pass.
  EXPECT_TRUE(std::isnan(*bin->get("nan")->asReal()));
  EXPECT_EQ(*bin->get("when")->asDate(), Date{1709636400.25});
  auto xml = propertyListFromData(dataFromPropertyList(odd, PropertyListFormat::XML));
  ASSERT_TRUE(xml);
  EXPECT_TRUE(std::isnan(*xml->get("nan")->asReal()));
  EXPECT_EQ(*xml->get("when")->asDate(), Date{1709636400});
}

TEST_F(PropertyListTest, AListAppendedBehindOtherBytesIsTheSameBytesAsAlone) {
  // A copy of the sample dictionary, or an empty one if sample's root were not a dictionary.
  Dictionary withData = sample().asDictionary() ? *sample().asDictionary() : Dictionary{};
  // Data of 70000 bytes and of 1 MiB need length fields wider than two bytes, and the empty data
  // and the string between them test small objects among large ones.
  withData["icons"] = Array{Bytes(70000, 3), Bytes{}, Bytes(20, 4), "between", Bytes(1 << 20, 5)};
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    const Bytes alone = dataFromPropertyList(withData, format);
    ASSERT_FALSE(alone.empty()) << log();
    // The leading "HEAD" shows that appending writes after bytes already there and does not move
    // or replace them.
    std::string out = "HEAD";
    ASSERT_TRUE(appendPropertyList(withData, format, out));
    EXPECT_EQ(out.substr(0, 4), "HEAD");
    EXPECT_EQ(out.substr(4), std::string(alone.begin(), alone.end()));
    EXPECT_EQ(parse(out.substr(4)), Value(withData));
    // One that cannot be stored leaves what was there.
    lines.clear();
    // A string that is not UTF-8 is refused; the next lines show that out keeps its length and
    // that exactly one line is logged.
    EXPECT_FALSE(appendPropertyList(Array{"\xFF"}, format, out));
    EXPECT_EQ(out.size(), 4 + alone.size());
    EXPECT_EQ(lines.size(), 1u);
  }
}

// The input uses a declaration, a DOCTYPE, a comment, whitespace between elements, character
// references, CDATA, a hex integer, the largest unsigned 64-bit value, a padded real, an
// empty-form element, and base64 split across lines without its "=" padding.
TEST_F(PropertyListTest, ReadsXmlAsOtherWritersLayItOut) {
  const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Example//DTD PLIST 1.0//EN" "http://example.com/PropertyList-1.0.dtd">
<!-- a comment -->
<plist version="1.0">
<dict>
	<key>escaped</key>   <string>&lt;a&gt; &amp; &#233;&#x1F3AE; <![CDATA[<raw>]]></string>
	<key>empty</key><string/>
	<key>hex</key><integer>0x1F</integer>
	<key>huge</key><integer>18446744073709551615</integer>
	<key>real</key><real> -1.5E3 </real>
	<key>when</key><date>2024-03-05T11:00:00Z</date>
	<key>data</key><data>
	AAEC
	/w
	</data>
	<key>yes</key><true></true>
</dict>
</plist>
)";
  auto v = parse(text);
  ASSERT_TRUE(v) << log();
  EXPECT_EQ(*v->get("escaped")->asString(), "<a> & \xC3\xA9\xF0\x9F\x8E\xAE <raw>");
  EXPECT_EQ(*v->get("empty")->asString(), "");
  EXPECT_EQ(*v->get("hex")->asInteger(), 31);
  EXPECT_EQ(*v->get("huge")->asInteger(), -1);  // unsigned 64-bit values keep their bits
  EXPECT_EQ(*v->get("real")->asReal(), -1500.0);
  EXPECT_EQ(*v->get("when")->asDate(), Date{1709636400});
  EXPECT_EQ(*v->get("data")->asData(), (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(*v->get("yes")->asBoolean(), true);
  // A value need not be wrapped in <plist>.
  EXPECT_EQ(parse("<array><integer>-3</integer></array>"), Value(Array{-3}));
}

TEST_F(PropertyListTest, StringsHoldingUPlus0000AreReadWhole) {
  // In the binary cases the high nibble of the marker is the type and the low nibble the count.
  // 0x53 is an ASCII string of 3 bytes, and 0x62 a UTF-16 string of 2 big-endian units, 0041 and
  // 0000. "\x53" "a\0b" is split so the hex escape cannot swallow the "a".
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"XML reference", "<string>a&#0;b</string>", std::string("a\0b", 3)},
      {"binary ASCII", bplist({std::string("\x53" "a\0b", 4)}), std::string("a\0b", 3)},
      {"binary UTF-16", bplist({std::string("\x62\x00\x41\x00\x00", 5)}), std::string("A\0", 2)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.bytes);
    ASSERT_TRUE(v) << c.what << "\n" << log();
    EXPECT_EQ(*v->asString(), c.expected) << c.what;
  }
}

// Each input is refused whole, with a log line that says why.
TEST_F(PropertyListTest, HostileInputIsRefusedWholeWithTheReasonLogged) {
  // Object i is 0xA2, an array of two, and both of its references name object i+1. The last
  // object, 0x09, is true.
  std::vector<std::string> explode;  // 40 levels of [x, x]: 2^40 values from 41 objects
  for (int i = 0; i < 40; ++i) explode.push_back("\xA2" + ref(i + 1, 1) + ref(i + 1, 1));
  explode.push_back("\x09");
  // 0xAF means the count follows as an integer object: 0x10 is a one-byte integer and 0x40 is 64.
  std::string many = "\xAF\x10\x40";  // 64 references to one 1 MiB data object
  for (int i = 0; i < 64; ++i) many += ref(1, 1);
  // 0x4F with 0x12 gives a length held in 4 bytes, here 1048576; referenced 64 times that expands
  // to 64 MiB.
  std::string mib = "\x4F\x12" + ref(1u << 20, 4) + std::string(1u << 20, 'x');

  // Offsets in the hand-built cases: "bplist00" fills bytes 0–7, a lone 0x09 sits at 8, and the
  // offset table entry at bytes 9–16 is overwritten with 1<<30, far past the end. The self-holding
  // array refers to object 0, the root itself. 0x4F 0x13 is data whose 8-byte length is all ones.
  // 0xD1 is a dictionary of one whose key and value both name the true object.
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"XML 100,000 deep", xmlNested(100000), "nesting deeper than 512"},
      {"XML 513 deep", xmlNested(513), "nesting deeper than 512"},
      {"binary 100,000 deep", binaryNested(100000), "nesting deeper than 512"},
      {"binary 513 deep", binaryNested(513), "nesting deeper than 512"},
      {"binary array holding itself", bplist({"\xA1" + ref(0, 1)}), "nesting deeper than 512"},
      {"binary shared arrays", bplist(explode), "more than 262144 values"},
      {"binary shared data", bplist({many, mib}), "expand past the allowed size"},
      {"XML not UTF-8", "<string>caf\xE9</string>", "not UTF-8"},
      {"XML surrogate reference", "<string>&#xD800;</string>", "outside Unicode"},
      {"binary ASCII not UTF-8", bplist({"\x52\xC3\x28"}), "not UTF-8"},
      {"binary unpaired surrogate", bplist({std::string("\x61\xD8\x00", 3)}), "unpaired surrogate"},
      {"binary date past year 9999", bplist({"\x33" + bigEndianDouble(1e300)}), "date outside years"},
      {"binary date NaN", bplist({"\x33" + bigEndianDouble(std::nan(""))}), "date outside years"},
      {"XML date year 0", "<date>0000-01-01T00:00:00Z</date>", "<date>"},
      {"XML date 31 February", "<date>2024-02-31T00:00:00Z</date>", "<date>"},
      {"XML internal DOCTYPE subset", "<!DOCTYPE plist [<!ENTITY a \"b\">]><string>&a;</string>", "internal subset"},
      {"XML a million bare ampersands", "<string>" + std::string(1u << 20, '&') + "</string>", "malformed entity"},
      {"XML integer past 64 bits", "<integer>18446744073709551616</integer>", "<integer>"},
      {"binary offset past the table", bplist({"\x09"}).replace(8 + 1, 8, ref(1u << 30, 8)), "offset"},
      {"binary reference past the objects", bplist({"\xA1" + ref(9, 1)}), "reference outside"},
      {"binary count past the end", bplist({"\x4F\x13" + ref(~0ull, 8)}), "truncated data"},
      {"binary key not a string", bplist({"\xD1" + ref(1, 1) + ref(1, 1), "\x09"}), "key that is not a string"},
  };
  // Lines are cleared first, so the single line checked is the one this input caused.
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_FALSE(parse(c.bytes)) << c.what;
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << log();
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
  }
  // At the limit itself everything is read.
  EXPECT_EQ(parse(xmlNested(512)), [] {
    // The expected value: 512 arrays around one true, built the way xmlNested lays them out.
    Value v(true);
    for (int i = 0; i < 512; ++i) v = Value(Array{std::move(v)});
    return v;
  }());
  // 512 arrays again, the innermost empty rather than holding a value.
  EXPECT_TRUE(parse(binaryNested(512)));
  // Plain garbage is refused too.
  EXPECT_FALSE(propertyListFromData(Bytes{}));
  EXPECT_FALSE(parse("not a plist at all <<<"));
  EXPECT_FALSE(parse("<plist><true/><true/></plist>"));
  EXPECT_FALSE(parse("bplist00"));
}

TEST_F(PropertyListTest, ValuesThatCouldNotBeReadBackAreNotWritten) {
  auto path = dir / "v.plist";
  // The file is written first so the end of the test can show that none of the refused writes
  // touched it.
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"kept", 1}}));
  struct Case {
    const char* what;
    Value value;
    const char* reason;
  } cases[] = {
      {"date past year 9999", Dictionary{{"d", Date{kLatestStoredDate + 1}}}, "date outside"},
      {"date before year 1", Dictionary{{"d", Date{kEarliestStoredDate - 1}}}, "date outside"},
      {"date NaN", Array{Date{std::nan("")}}, "date outside"},
      {"string not UTF-8", Array{"\xFF"}, "not UTF-8"},
      {"key not UTF-8", Dictionary{{"\xC0\x80", 1}}, "key that is not UTF-8"},
      {"too deep", nested(513), "nesting deeper than 512"},
      {"null root", Value(), "null"},
  };
  // Each value is refused by both forms with one log line that gives the reason, and a file write
  // of it also fails.
  for (const auto& c : cases) {
    for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
      lines.clear();
      EXPECT_TRUE(dataFromPropertyList(c.value, format).empty()) << c.what;
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.what << ": " << lines[0];
    }
    EXPECT_FALSE(writePropertyListFile(path, c.value)) << c.what;
  }
  EXPECT_EQ(readDictionaryFile(path), (Dictionary{{"kept", 1}})) << "the file in place stays";
  // At the depth limit itself a value is written.
  EXPECT_FALSE(dataFromPropertyList(nested(512)).empty());
}

TEST_F(PropertyListTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  auto fifo = dir / "fifo.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto device = dir / "zero.plist";
  // The link leads to a device that never ends, so only the regular-file check stops the read.
  std::filesystem::create_symlink("/dev/zero", device);
  auto large = dir / "large.plist";
  {
    std::ofstream(large).put('x');
    // resize_file makes the file one byte past the limit without writing its contents.
    std::filesystem::resize_file(large, kMaxReadFileSize + 1);
  }
  struct Case {
    std::filesystem::path path;
    const char* reason;
  } cases[] = {
      {fifo, "not a regular file"},  // never blocks waiting for a writer
      {device, "not a regular file"},
      {dir, "not a regular file"},
      {large, "larger than 16777216 bytes"},
  };
  // Only the first line is checked, because the two reads together may log more than one.
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_FALSE(readFileBytes(c.path)) << c.path;
    EXPECT_FALSE(readDictionaryFile(c.path)) << c.path;
    ASSERT_FALSE(lines.empty()) << c.path;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  // At exactly the limit the file is read whole, while a smaller limit of 1000 given as the second
  // argument refuses the same file.
  std::filesystem::resize_file(large, kMaxReadFileSize);
  auto bytes = readFileBytes(large);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMaxReadFileSize);
  EXPECT_EQ(readFileBytes(large, 1000), std::nullopt);
  lines.clear();
  // A missing file is reported as nullopt with nothing logged.
  EXPECT_FALSE(readFileBytes(dir / "missing.plist"));
  EXPECT_TRUE(lines.empty()) << "a missing file is no refusal";
}

// A damaged file read again and again (a screen reads the settings for each row) is
// refused every time but logged once, until it reads or is refused for another reason.
TEST_F(PropertyListTest, AFileRefusedAgainForTheSameReasonIsLoggedOnce) {
  const auto path = (dir / "settings.plist").string();
  // rfind with position 0 matches only at the start of a line, so it works as a starts-with test
  // for refusals of this path.
  auto refusals = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind("Refused the property list " + path + ": ", 0) == 0; });
  };
  struct Step {
    const char* what;
    std::string bytes;
    bool reads;
    long logged;  // refusals logged so far
  } steps[] = {
      {"cut short", "<dict><key>a</key>", false, 1},
      {"the same again", "<dict><key>a</key>", false, 1},
      {"the same bytes again", "<dict><key>a</key>", false, 1},
      {"damaged otherwise", "<string>caf\xE9</string>", false, 2},
      {"mended", "<dict/>", true, 2},
      {"cut short once more", "<dict><key>a</key>", false, 3},
  };
  // The stream's own block closes and flushes it before the read, and trunc drops the bytes of the
  // previous step.
  for (const auto& step : steps) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << step.bytes; }
    EXPECT_EQ(readPropertyListFile(path).has_value(), step.reads) << step.what;
    EXPECT_EQ(refusals(), step.logged) << step.what << "\n" << log();
  }
}

TEST_F(PropertyListTest, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  auto path = dir / "sub" / "settings.plist";
  // The folder "sub" does not exist yet, so nothing is read; the write after this makes it.
  EXPECT_FALSE(readDictionaryFile(path).has_value());
  ASSERT_TRUE(writePropertyListFile(path, sample()));
  auto read = readDictionaryFile(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(intForKey(*read, "count"), -7);
  // An array root is written, but readDictionaryFile refuses any root that is not a dictionary.
  ASSERT_TRUE(writePropertyListFile(path, Array{1, 2}));
  EXPECT_FALSE(readDictionaryFile(path).has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1) << "no temporary left behind";

  // A writer that died half way left its temporary file, or something else took its
  // name: the next write takes the name over and leaves nothing behind.
  auto tmp = path.string() + ".tmp";
  { std::ofstream(tmp) << "<dict><key>half"; }
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"after", true}}));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // The link's target does not exist; after the write neither the link nor anything at its target
  // is left. symlink_status is used because exists would follow the link.
  std::filesystem::create_symlink(dir / "elsewhere", tmp);
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"again", true}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(readDictionaryFile(path), (Dictionary{{"again", true}}));
}

// A link at the path stays a link and the file it names gets the new bytes (atomically,
// beside that file); what is no regular file is never replaced.
TEST_F(PropertyListTest, AWriteThroughALinkReplacesItsTargetAndNeverReplacesWhatIsNoFile) {
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "links");
  const auto target = dir / "real" / "settings.plist";
  ASSERT_TRUE(writePropertyListFile(target, Dictionary{{"before", true}}));
  struct Link {
    std::filesystem::path link, to;
  } links[] = {
      {dir / "links" / "absolute.plist", target},
      {dir / "links" / "relative.plist", "../real/settings.plist"},
      {dir / "links" / "chained.plist", "absolute.plist"},
  };
  // "chained" is relative to the links folder and names "absolute.plist", which names the target,
  // so it is two links deep.
  for (const auto& l : links) std::filesystem::create_symlink(l.to, l.link);
  for (const auto& l : links) {
    SCOPED_TRACE(l.link.string());
    ASSERT_TRUE(writePropertyListFile(l.link, Dictionary{{"through", l.link.filename().string()}}));
    EXPECT_TRUE(std::filesystem::is_symlink(l.link));
    // The write leaves the link itself as it was, with the same text it had.
    EXPECT_EQ(std::filesystem::read_symlink(l.link), l.to);
    EXPECT_EQ(readDictionaryFile(target), (Dictionary{{"through", l.link.filename().string()}}));
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(l.link.string() + ".tmp")));
  }
  // A link to nothing yet: the file it names is made.
  const auto dangling = dir / "links" / "dangling.plist";
  // A link whose target does not exist yet; the write creates the file it names.
  std::filesystem::create_symlink(dir / "real" / "new.plist", dangling);
  ASSERT_TRUE(writePropertyListFile(dangling, Dictionary{{"made", true}}));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(readDictionaryFile(dir / "real" / "new.plist"), (Dictionary{{"made", true}}));
  // Links that go round: refused.
  std::filesystem::create_symlink("round-b.plist", dir / "links" / "round-a.plist");
  std::filesystem::create_symlink("round-a.plist", dir / "links" / "round-b.plist");
  // Two links naming each other give no file to write to, and errno is ELOOP.
  EXPECT_FALSE(writePropertyListFile(dir / "links" / "round-a.plist", Dictionary{}));
  EXPECT_EQ(errno, ELOOP);

  // A FIFO and a folder are left as they are, and said so.
  const auto fifo = dir / "fifo.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(writePropertyListFile(fifo, Dictionary{{"x", true}}));
  // A FIFO gives EINVAL and a folder gives EISDIR, and neither is replaced or gets a temporary
  // beside it.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  const auto folder = dir / "folder.plist";
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(writePropertyListFile(folder, Dictionary{{"x", true}}));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(fifo.string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(folder.string() + ".tmp"));
}

TEST_F(PropertyListTest, WritersOfOneFileTakeTurnsAndReadersAlwaysSeeAWholeFile) {
  auto path = dir / "shared.plist";
  // Writer -1 gives intForKey a value to return, so the reader's check only fails on a torn or
  // unreadable file.
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"writer", -1}, {"pad", std::string(4000, 'p')}}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // The reader keeps reading until every writer has joined; each failed or incomplete read counts
  // as torn.
  std::thread reader([&] {
    while (!done.load()) {
      auto d = readDictionaryFile(path);
      if (!d || !intForKey(*d, "writer")) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      // Four writers of 50 writes each, with the pad growing by one byte per write so that no two
      // writes from one writer have the same size.
      for (int i = 0; i < 50; ++i)
        if (!writePropertyListFile(path, Dictionary{{"writer", w}, {"pad", std::string(4000 + i, 'p')}}))
          failed.fetch_add(1);
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Only shared.plist is left in the folder, so no writer left a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

// Each writer adds keys of its own to what the file holds when its turn comes: with the
// read inside the turn no writer's key is lost, whatever the order the turns come in.
TEST_F(PropertyListTest, UpdatesReadAndWriteInOneTurnSoNoWritersChangeIsLost) {
  auto path = dir / "shared.plist";
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"kept", "from before"}}));
  constexpr int kWriters = 4, kEach = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // The read happens inside the callback, in the same turn as the write, so no other writer
        // can replace the file in between.
        bool ok = updatePropertyListFile(path, [&]() -> std::optional<Value> {
          auto d = readDictionaryFile(path);
          if (!d) return std::nullopt;
          (*d)["w" + std::to_string(w) + "." + std::to_string(i)] = i;
          return Value(std::move(*d));
        });
        if (!ok) failed.fetch_add(1);
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto d = readDictionaryFile(path);
  ASSERT_TRUE(d);
  // Keys "w<writer>.<i>" never repeat, so 4 × 25 = 100 added keys plus "kept" gives 101.
  EXPECT_EQ(d->size(), std::size_t(kWriters * kEach + 1));
  ASSERT_TRUE(stringForKey(*d, "kept"));
  EXPECT_EQ(*stringForKey(*d, "kept"), "from before");
  EXPECT_EQ(modeOf(path), 0600u);

  // A change that answers nothing leaves the file as it was, and no temporary file.
  errno = 0;
  EXPECT_FALSE(updatePropertyListFile(path, [] { return std::optional<Value>(); }));
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(readDictionaryFile(path), d);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(PropertyListTest, PropertyListFilesAndTheirNewFoldersAreOwnerOnly) {
  auto existing = dir / "existing";
  std::filesystem::create_directory(existing);
  // A folder that exists before the write, with mode 0755, so the test can show it is left as it
  // was.
  std::filesystem::permissions(existing, std::filesystem::perms(0755));
  auto path = existing / "new" / "deeper" / "prefs.plist";
  // Writing creates "new" and "deeper", each owner-only.
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"a", 1}}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(existing / "new"), 0700u);
  EXPECT_EQ(modeOf(existing / "new" / "deeper"), 0700u);
  EXPECT_EQ(modeOf(existing), 0755u) << "folders that were there stay as they were";

  // A file that was readable by others is replaced by an owner-only one.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(writePropertyListFile(path, Dictionary{{"a", 2}}));
  EXPECT_EQ(modeOf(path), 0600u);

  // Other files keep the shared default.
  auto other = dir / "cache" / "blob";
  // writeFileAtomically is used for a file that is not a property list, and that file gets 0644.
  ASSERT_TRUE(writeFileAtomically(other, "x", 1));
  EXPECT_EQ(modeOf(other), 0644u);
}

TEST(Value, NumberConversionsFollowThePlatformNumberRules) {
  struct Case {
    Value v;
    std::optional<bool> b;
    std::optional<int32_t> i;
  };
  // 2.9 truncates to 2, and -0.0 is false. A string or an array gives no number. 4294967297 is
  // 2^32+1, whose low 32 bits give an int of 1, while its bool is true because the whole value is
  // nonzero.
  const Case cases[] = {
      {Value{true}, true, 1},          {Value{0}, false, 0},      {Value{2.9}, true, 2},
      {Value{-0.0}, false, 0},         {Value{"YES"}, std::nullopt, std::nullopt},
      {Value{Array{}}, std::nullopt, std::nullopt}, {Value{4294967297LL}, true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.boolValue(), c.b);
    EXPECT_EQ(c.v.intValue(), c.i);
  }
}

TEST(Value, Utf8CheckRefusesOverlongSurrogateAndOutOfRangeForms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string("\0", 1), true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short
      {"\x80", false},              // stray continuation
  };
  // PrintToString shows the bytes escaped when a case fails.
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace foundation
