/*
 * Turns one line of adhost's command language into a Command or a ParseError. parseCommand bounds
 * the line, splits it into words and looks up the first word in kCommands. That row's reader then
 * checks the remaining words through a Reading, which holds the line, the words, the Command being
 * filled and the row's form, so each error can quote the right usage. The shared validators give
 * names, tokens, numbers, points, sizes and PNG paths fixed length and magnitude bounds. helpLine
 * walks the same table, so help lists the commands in table order.
 */
#include "tools/adhost/command.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/command_reader.h"

namespace adhost {
namespace {

// Runs of space, tab or carriage return separate words and never yield an empty word: " a\t\tb\r"
// gives ["a", "b"]. The views point into `line`, so they are valid only while the caller's text
// is.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isNameCharacter(char c) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values,
  // which it does not accept.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A name: letters, digits, "_", "-", "." (no spaces, no control characters).
bool isName(std::string_view text) {
  if (text.empty() || text.size() > kMaximumNameLength) return false;
  for (char c : text)
    if (!isNameCharacter(c)) return false;
  return true;
}

// Printable ASCII without spaces: what an ad unit ID, user ID, parameter or selector may be.
bool isToken(std::string_view text) {
  // A byte above 0x7F fails here whether char is signed (negative, so at most ' ') or unsigned
  // (above '~'), so tokens are ASCII only and may be four times a name's length.
  if (text.empty() || text.size() > kMaximumNameLength * 4) return false;
  for (char c : text)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// A decimal number written plainly (digits, one point, an optional leading minus).
// A file name for a PNG: printable, no spaces, ending in ".png".
bool isPNGPath(std::string_view text) {
  constexpr std::string_view suffix = ".png";
  // At least one character must come before the suffix, so ".png" alone is refused.
  if (text.size() <= suffix.size() || text.size() > kMaximumPathLength) return false;
  for (char c : text)
    if (c <= ' ' || c > '~') return false;
  std::string tail(text.substr(text.size() - suffix.size()));
  // The suffix is compared case-blind: "shot.PNG" passes, and the word is kept as written.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == suffix;
}

// Takes an optional leading minus, digits and at most one point, with at least one digit: "-.5"
// gives -0.5 and "5." gives 5. "-", ".", "+1" and "1e3" are refused.
std::optional<double> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  bool digits = false, point = false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (std::isdigit(static_cast<unsigned char>(text[j]))) {
      digits = true;
    } else if (text[j] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  // strtod needs a NUL-terminated string, which a view need not be, so the text is copied first.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::size_t> parseIndex(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t value = 0;
  // from_chars for an unsigned type takes no sign and no spaces. The end check refuses trailing
  // text such as "3a", and the six-digit cap keeps the value at most 999999.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ParseError usage(std::string_view text) { return ParseError{"usage: " + std::string(text)}; }

// A word of the line as an answer quotes it: control bytes escaped, so the answer stays one
// line of text.
std::string quotedWord(std::string_view word) {
  std::string out = "\"";
  for (const char ch : word) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// A word where an ad's name belongs that is none: said so, with the rule, rather than the
// command's form alone.
ParseError notAName(std::string_view word) {
  // A word longer than the name limit is cut to that limit and marked with "...", so one bad word
  // cannot make the answer arbitrarily long.
  return ParseError{"not an ad name: " + quotedWord(word.size() > kMaximumNameLength ? word.substr(0, kMaximumNameLength) : word) +
                    (word.size() > kMaximumNameLength ? "... (longer than 64 characters)"
                                                      : " (a name is letters, digits, \"_\", \"-\" and \".\", at most 64 of them)")};
}

// The pieces of a comma-separated list (at most 16; empty pieces dropped).
std::vector<std::string_view> split(std::string_view list, char separator) {
  // Empty pieces are skipped before counting, and pieces past the sixteenth are dropped without an
  // error. Tracing "a,,b,": "a" is kept, the empty piece skipped, then "b", and the trailing comma
  // leaves nothing.
  std::vector<std::string_view> out;
  while (!list.empty() && out.size() < 16) {
    const auto at = list.find(separator);
    if (at != 0) out.push_back(list.substr(0, at));
    // When no separator is left, substr(0, npos) took the whole rest, so the list is emptied to
    // end the loop.
    list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
  }
  return out;
}

}  // namespace

// The named sizes are checked first; any other word must be WxH.
std::optional<QMAAdSize> parseAdSize(std::string_view text) {
  if (text == "banner") return kQMAAdSizeBanner;
  if (text == "largebanner") return kQMAAdSizeLargeBanner;
  if (text == "mrec") return kQMAAdSizeMediumRectangle;
  if (text == "fullbanner") return kQMAAdSizeFullBanner;
  if (text == "leaderboard") return kQMAAdSizeLeaderboard;
  if (text == "skyscraper") return kQMAAdSizeSkyscraper;
  if (text == "smart") return kQMAAdSizeSmartBannerPortrait;
  if (text == "smart-landscape") return kQMAAdSizeSmartBannerLandscape;
  // WxH in whole points: the size an ad is asked for and served in (a fraction would be
  // asked for cut off).
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto whole = [](std::string_view t) {
    // Only digits are allowed on either side, so "320.5x50", "-1x50" and "x50" are refused.
    // "320x50x2" splits at the first x and its height "50x2" fails.
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos ? parseNumber(t) : std::nullopt;
  };
  const auto width = whole(text.substr(0, x));
  const auto height = whole(text.substr(x + 1));
  if (!width || !height || *width < 0 || *height < 0 || *width > kMaximumDimension || *height > kMaximumDimension)
    return std::nullopt;
  // "0x0" is accepted here; it is readBanner that refuses an empty written size.
  return QMAAdSizeFromCGSize({*width, *height});
}

// Splits at the first comma. Each side may be negative or fractional within the dimension bound:
// "10.5,-3" gives (10.5, -3), and "1,2,3" fails because "2,3" is no number.
std::optional<uikit::Point> parsePoint(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = parseNumber(text.substr(0, comma));
  const auto y = parseNumber(text.substr(comma + 1));
  if (!x || !y || std::fabs(*x) > kMaximumDimension || std::fabs(*y) > kMaximumDimension) return std::nullopt;
  return uikit::Point{*x, *y};
}

std::optional<double> parseSeconds(std::string_view text) {
  const auto seconds = parseNumber(text);
  // The negated comparison refuses 0 and every negative number.
  if (!seconds || !(*seconds > 0) || *seconds > kMaximumClockStep) return std::nullopt;
  return seconds;
}

namespace {

// A line being read as one command: its words, the command taking shape, and the command's
// form, which every way of writing it wrong is told.
struct Reading {
  // The whole line, kept for readers that take the rest of the line verbatim. The words are views
  // into it, so their offsets in it can be computed.
  std::string_view line;
  const std::vector<std::string_view>& w;
  Command& c;
  // The row's usage text, quoted by every usage error this reading returns.
  const char* form;

  // The ad's name, word `at`: missing, the form; a word that is no name, the rule.
  std::optional<ParseError> needName(std::size_t at) const {
    // The Reading's fields are references that parseCommand passes for one call. On success this
    // writes the name into the Command as a side effect.
    if (w.size() <= at) return usage(form);
    if (!isName(w[at])) return notAName(w[at]);
    c.name = std::string(w[at]);
    return std::nullopt;
  }
  // Exactly `count` words.
  std::optional<ParseError> only(std::size_t count) const {
    // The count includes the command's own word, so only(2) means the command and a name.
    if (w.size() != count) return usage(form);
    return std::nullopt;
  }
};

// The words after a command's first into the command (whose verb its row set), or why not.
using ReadWords = std::optional<ParseError> (*)(const Reading&);

// After the name, a size can come only as the third word; the options after it may come in any
// order. A repeated option overwrites the earlier value. An option word whose argument is missing
// or ill-formed falls through to the usage error.
std::optional<ParseError> readBanner(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  if (auto e = r.needName(1)) return *e;
  std::size_t i = 2;
  if (i < w.size()) {
    // A third word that is no size, such as "at", is left for the option loop rather than
    // rejected.
    if (auto size = parseAdSize(w[i])) {
      // A size written with a side of 0 holds no ad: a banner would take it and never
      // show one. (The smart sizes measure 0 x 0 by name: they take the screen's width.)
      if (w[i].find('x') != std::string_view::npos && (size->size.width <= 0 || size->size.height <= 0))
        return ParseError{"the size " + std::string(w[i]) + " is empty: an ad is at least 1x1"};
      c.size = size;
      ++i;
    }
  }
  for (; i < w.size(); ++i) {
    if (w[i] == "at" && i + 1 < w.size() && parsePoint(w[i + 1])) {
      c.origin = parsePoint(w[++i]);
    } else if (w[i] == "unit" && i + 1 < w.size() && isToken(w[i + 1])) {
      c.unit = std::string(w[++i]);
    } else if (w[i] == "no-root") {
      c.noRoot = true;
    } else if (c.verb == Verb::KVRBanner && w[i] == "sizes" && i + 1 < w.size()) {
      std::string_view list = w[++i];
      while (!list.empty()) {
        const auto comma = list.find(',');
        auto size = parseAdSize(list.substr(0, comma));
        // Unlike split, an empty piece here fails parseAdSize, so "320x50,,mrec" is refused, as is
        // a seventeenth size.
        if (!size || c.validSizes.size() >= 16) return usage(r.form);
        c.validSizes.push_back(*size);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (c.verb == Verb::KVRBanner && w[i] == "manual-impressions") {
      c.manualImpressions = true;
    } else if (c.verb == Verb::KVRBanner && w[i] == "custom-rendering") {
      c.customRendering = true;
    } else {
      return usage(r.form);
    }
  }
  return std::nullopt;
}

std::optional<ParseError> readInterstitial(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  if (auto e = r.needName(1)) return *e;
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (w[i] == "unit" && i + 1 < w.size() && isToken(w[i + 1])) {
      c.unit = std::string(w[++i]);
    } else if (c.verb == Verb::KVRInterstitial && w[i] == "custom-rendering") {
      c.customRendering = true;
    } else {
      return usage(r.form);
    }
  }
  return std::nullopt;
}

std::optional<ParseError> readLoad(const Reading& r) {
  const auto& w = r.w;
  if (auto e = r.needName(1)) return *e;
  for (std::size_t i = 2; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    // A word is split at its first '=', so "a=b=c" gives key "a" and value "b=c". An empty key is
    // refused, but "a=" gives an empty value.
    if (eq == std::string_view::npos || eq == 0 || !isToken(w[i])) return usage(r.form);
    r.c.parameters.emplace_back(std::string(w[i].substr(0, eq)), std::string(w[i].substr(eq + 1)));
  }
  return std::nullopt;
}

// "reward load UNIT [USER]" or "reward present": the second word picks the verb.
std::optional<ParseError> readReward(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  // This table row starts the verb as RewardLoad, and the second word decides it. The unit and
  // optional user must be tokens, and any other shape gives the usage error.
  if (w.size() >= 3 && w.size() <= 4 && w[1] == "load" && isToken(w[2]) && (w.size() == 3 || isToken(w[3]))) {
    c.verb = Verb::RewardLoad;
    c.unit = std::string(w[2]);
    if (w.size() == 4) c.user = std::string(w[3]);
    return std::nullopt;
  }
  if (w.size() == 2 && w[1] == "present") {
    c.verb = Verb::RewardPresent;
    return std::nullopt;
  }
  return usage(r.form);
}

// An ad's name and nothing more.
std::optional<ParseError> readNameOnly(const Reading& r) {
  // The name is checked before the count, so a bad name gets the name rule even when extra words
  // follow.
  if (auto e = r.needName(1)) return *e;
  if (auto e = r.only(2)) return *e;
  return std::nullopt;
}

// The command's word alone.
std::optional<ParseError> readNothingMore(const Reading& r) { return r.only(1); }

// Word three is read as a number first, so "tap ad 3" is always link 3 and never an asset named
// "3". Any other token is taken as an asset.
std::optional<ParseError> readTap(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  if (auto e = r.needName(1)) return *e;
  if (w.size() == 3) {
    if (w[2] == "at") return usage(r.form);  // a point is missing
    c.link = parseIndex(w[2]);
    if (!c.link) {
      if (!isToken(w[2])) return usage(r.form);
      c.asset = std::string(w[2]);
    }
  } else if (w.size() == 4 && w[2] == "at") {
    c.origin = parsePoint(w[3]);
    if (!c.origin) return usage(r.form);
  } else if (w.size() != 2) {
    return usage(r.form);
  }
  return std::nullopt;
}

std::optional<ParseError> readNative(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  if (auto e = r.needName(1)) return *e;
  // Types are required: ",," splits into nothing and is refused. Repeats are kept, so
  // "content,content" records content twice.
  if (w.size() < 3 || split(w[2], ',').empty()) return usage(r.form);
  for (const auto& type : split(w[2], ',')) {
    if (type != "content" && type != "app-install" && type != "custom") return usage(r.form);
    c.nativeTypes.emplace_back(type);
  }
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (w[i] == "unit" && i + 1 < w.size() && isToken(w[i + 1])) {
      c.unit = std::string(w[++i]);
    } else if (w[i] == "templates" && i + 1 < w.size() && isToken(w[i + 1])) {
      // A repeated templates option appends to the IDs; split keeps at most sixteen from each
      // list.
      for (const auto& id : split(w[++i], ',')) c.templateIDs.emplace_back(id);
    } else if (w[i] == "multiple-images") {
      c.multipleImages = true;
    } else if (w[i] == "no-images") {
      c.noImages = true;
    } else {
      return usage(r.form);
    }
  }
  return std::nullopt;
}

std::optional<ParseError> readBrowse(const Reading& r) {
  if (auto e = r.needName(1)) return *e;
  if (r.w.size() != 3) return usage(r.form);
  // The URL is kept as written. Only word splitting shapes it, so it holds no spaces but is not
  // otherwise checked here.
  r.c.url = std::string(r.w[2]);
  return std::nullopt;
}

// The title as written, from its first word to the end of the line.
std::optional<ParseError> readAnswer(const Reading& r) {
  if (r.w.size() < 2) return usage(r.form);
  // Word one's offset in the line locates where the title starts. Everything after it, inner
  // spacing and trailing blanks included, is kept: "answer  Buy  now" gives "Buy  now".
  r.c.event = std::string(r.line.substr(static_cast<std::size_t>(r.w[1].data() - r.line.data())));
  return std::nullopt;
}

std::optional<ParseError> readCalendar(const Reading& r) {
  const auto& w = r.w;
  // A bare "calendar" leaves the event empty; only grant or deny may follow.
  if (w.size() == 1) return std::nullopt;
  if (w.size() != 2 || (w[1] != "grant" && w[1] != "deny")) return usage(r.form);
  r.c.event = std::string(w[1]);
  return std::nullopt;
}

std::optional<ParseError> readScript(const Reading& r) {
  if (auto e = r.needName(1)) return *e;
  if (r.w.size() < 3) return usage(r.form);
  // The script as written, from its first word to the end of the line.
  r.c.script = std::string(r.line.substr(static_cast<std::size_t>(r.w[2].data() - r.line.data())));
  return std::nullopt;
}

// Unlike parseAdSize, the frame's sides go through parseNumber, so fractions pass: "0,0 320.5x50"
// is accepted. Negative sides are refused with the form, and a side of zero gets its own message.
std::optional<ParseError> readFrame(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  if (auto e = r.needName(1)) return *e;
  if (w.size() != 4) return usage(r.form);
  c.origin = parsePoint(w[2]);
  const auto x = w[3].find('x');
  if (x == std::string_view::npos) return usage(r.form);
  const auto width = parseNumber(w[3].substr(0, x));
  const auto height = parseNumber(w[3].substr(x + 1));
  if (!c.origin || !width || !height || *width < 0 || *height < 0 || *width > kMaximumDimension ||
      *height > kMaximumDimension)
    return usage(r.form);
  // A frame with a side of 0 holds no ad, as a banner's size with one does not.
  if (*width == 0 || *height == 0)
    return ParseError{"the size " + std::string(w[3]) + " is empty: an ad is at least 1x1"};
  c.frameSize = uikit::Size{*width, *height};
  return std::nullopt;
}

std::optional<ParseError> readSize(const Reading& r) {
  if (auto e = r.needName(1)) return *e;
  // The assignment inside the condition stores the parsed size and tests it at once.
  if (r.w.size() != 3 || !(r.c.size = parseAdSize(r.w[2]))) return usage(r.form);
  return std::nullopt;
}

std::optional<ParseError> readAutoload(const Reading& r) {
  const auto& w = r.w;
  if (auto e = r.needName(1)) return *e;
  if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return usage(r.form);
  // `on` holds the switch for autoload; readSwipe and readStore reuse the same field for their own
  // flags.
  r.c.on = w[2] == "on";
  return std::nullopt;
}

std::optional<ParseError> readImplements(const Reading& r) {
  const auto& w = r.w;
  if (auto e = r.needName(1)) return *e;
  // Allows one to ten words after the name. "all" and "none" are accepted as ordinary tokens here.
  if (w.size() < 3 || w.size() > 12) return usage(r.form);
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (!isToken(w[i])) return usage(r.form);
    r.c.selectors.emplace_back(w[i]);
  }
  return std::nullopt;
}

std::optional<ParseError> readConfigure(const Reading& r) {
  const auto& w = r.w;
  if (w.size() < 2 || w.size() > 3 || !isToken(w[1]) || (w.size() == 3 && !isToken(w[2]))) return usage(r.form);
  // The code goes into `unit` and the tracking ID into `user`, the fields reward load also fills.
  r.c.unit = std::string(w[1]);
  if (w.size() == 3) r.c.user = std::string(w[2]);
  return std::nullopt;
}

std::optional<ParseError> readScroll(const Reading& r) {
  if (r.w.size() != 2 || !(r.c.origin = parsePoint(r.w[1]))) return usage(r.form);
  return std::nullopt;
}

std::optional<ParseError> readSwipe(const Reading& r) {
  const auto& w = r.w;
  Command& c = r.c;
  if (auto e = r.needName(1)) return *e;
  if (w.size() < 4 || w.size() > 5 || !(c.origin = parsePoint(w[2])) || !(c.to = parsePoint(w[3])) ||
      (w.size() == 5 && w[4] != "cancelled"))
    return usage(r.form);
  // `on` is true only when "cancelled" ends the line. The swipe runs from `origin` to `to`.
  c.on = w.size() == 5;
  return std::nullopt;
}

std::optional<ParseError> readClock(const Reading& r) {
  const auto& w = r.w;
  // A bare "clock" is a valid command with no seconds set.
  if (w.size() == 1) return std::nullopt;
  if (w.size() == 3 && w[1] == "advance") {
    if ((r.c.seconds = parseSeconds(w[2]))) return std::nullopt;
    return ParseError{"clock advance takes a number of seconds above 0 and at most 31536000 (a year), not " +
                      quotedWord(w[2])};
  }
  return usage(r.form);
}

std::optional<ParseError> readProcessor(const Reading& r) {
  const auto& w = r.w;
  if (auto e = r.needName(1)) return *e;
  if (w.size() != 3) return usage(r.form);
  if ((r.c.seconds = parseSeconds(w[2]))) return std::nullopt;
  return ParseError{"processor takes a number of seconds above 0 and at most 31536000 (a year), not " + quotedWord(w[2])};
}

std::optional<ParseError> readEvents(const Reading& r) {
  if (r.w.size() == 1) return std::nullopt;
  // A bare "events" is accepted; otherwise the events command takes exactly one valid name.
  return readNameOnly(r);
}

std::optional<ParseError> readWait(const Reading& r) {
  const auto& w = r.w;
  if (auto e = r.needName(1)) return *e;
  // An optional third word, any token, names the event to wait for; four words or more give the
  // usage error.
  if (w.size() == 3 && isToken(w[2])) r.c.event = std::string(w[2]);
  else if (w.size() != 2) return usage(r.form);
  return std::nullopt;
}

// The last word is the file; a word before it names the ad. A native ad's name alone
// describes its asset views in text.
std::optional<ParseError> readSnapshot(const Reading& r) {
  const auto& w = r.w;
  if (w.size() == 3) {
    if (auto e = r.needName(1)) return *e;
  } else if (w.size() != 2) {
    return usage(r.form);
  }
  // A lone word that looks like a file (a dot or a slash in it) is a file, and must be a PNG.
  if (w.size() == 2 && w[1].find_first_of("./") == std::string_view::npos) {
    if (auto e = r.needName(1)) return *e;
    return std::nullopt;
  }
  if (!isPNGPath(w.back())) return usage(r.form);
  r.c.file = std::string(w.back());
  return std::nullopt;
}

std::optional<ParseError> readRotate(const Reading& r) {
  const auto& w = r.w;
  if (w.size() != 2) return usage(r.form);
  static const std::pair<std::string_view, long> orientations[] = {
      {"portrait", 1}, {"upside-down", 2}, {"landscape-left", 3}, {"landscape-right", 4}};
  // Each word is compared with every entry; a word matching none leaves the orientation unset,
  // which the next check turns into the usage error.
  for (const auto& [word, value] : orientations)
    if (w[1] == word) r.c.deviceOrientation = value;
  if (!r.c.deviceOrientation) return usage(r.form);
  return std::nullopt;
}

std::optional<ParseError> readStore(const Reading& r) {
  const auto& w = r.w;
  if (w.size() != 3 || (w[1] != "fail" && w[1] != "load")) return usage(r.form);
  std::int64_t item = 0;
  // from_chars refuses "+1", and an item too large for 64 bits gives an error code. "-1" parses
  // but is refused by the sign check.
  auto [end, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), item);
  if (ec != std::errc() || end != w[2].data() + w[2].size() || item < 0) return usage(r.form);
  r.c.storeItem = item;
  // `on` is true for fail and false for load.
  r.c.on = w[1] == "fail";
  return std::nullopt;
}

struct CommandForm {
  std::string_view word;  // the line's first word
  Verb verb;
  const char* form;  // told as "usage: FORM" when the command is written wrong
  ReadWords read;
  // Only kvr-banner and native set this; help shows their shorter or spelled-out list.
  const char* helpForm = nullptr;  // how help lists it, where that is other than `form`
};

// Every command, in the order help lists them.
constexpr CommandForm kCommands[] = {
    {"banner", Verb::Banner, "banner NAME [SIZE] [at X,Y] [unit UNIT] [no-root]", readBanner},
    {"kvr-banner", Verb::KVRBanner,
     "kvr-banner NAME [SIZE] [at X,Y] [unit UNIT] [no-root] [sizes SIZE,SIZE...] [manual-impressions] "
     "[custom-rendering]",
     readBanner,
     "kvr-banner NAME [SIZE] [at X,Y] [unit UNIT] [no-root] [sizes SIZE,...] [manual-impressions] "
     "[custom-rendering]"},
    {"interstitial", Verb::Interstitial, "interstitial NAME [unit UNIT]", readInterstitial},
    {"kvr-interstitial", Verb::KVRInterstitial, "kvr-interstitial NAME [unit UNIT] [custom-rendering]",
     readInterstitial},
    {"load", Verb::Load, "load NAME [KEY=VALUE ...]", readLoad},
    {"present", Verb::Present, "present NAME", readNameOnly},
    {"cancel", Verb::Cancel, "cancel NAME", readNameOnly},
    {"reward", Verb::RewardLoad, "reward load UNIT [USER] | reward present", readReward},
    {"tap", Verb::Tap, "tap NAME [LINK | ASSET | at X,Y]", readTap},
    {"close", Verb::Close, "close", readNothingMore},
    {"browse", Verb::Browse, "browse NAME URL", readBrowse},
    {"js", Verb::Script, "js NAME SCRIPT", readScript},
    {"answer", Verb::Answer, "answer TITLE", readAnswer},
    {"calendar", Verb::Calendar, "calendar [grant|deny]", readCalendar},
    {"frame", Verb::Frame, "frame NAME X,Y WxH", readFrame},
    {"scroll", Verb::Scroll, "scroll X,Y", readScroll},
    {"swipe", Verb::Swipe, "swipe NAME X,Y X,Y [cancelled]", readSwipe},
    {"native", Verb::Native,
     "native NAME TYPE[,TYPE...] [unit UNIT] [templates ID,...] [multiple-images] [no-images]", readNative,
     "native NAME content|app-install|custom[,...] [unit UNIT] [templates ID,...] [multiple-images] [no-images]"},
    {"size", Verb::Size, "size NAME SIZE", readSize},
    {"hide", Verb::Hide, "hide NAME", readNameOnly},
    {"show", Verb::Show, "show NAME", readNameOnly},
    {"remove", Verb::Remove, "remove NAME", readNameOnly},
    {"autoload", Verb::Autoload, "autoload NAME on|off", readAutoload},
    {"impression", Verb::Impression, "impression NAME", readNameOnly},
    {"implements", Verb::Implements, "implements NAME all|none|SELECTOR...", readImplements},
    {"correlator", Verb::Correlator, "correlator", readNothingMore},
    {"configure", Verb::Configure, "configure CODE [TRACKING-ID]", readConfigure},
    {"clock", Verb::Clock, "clock [advance SECONDS]", readClock},
    {"background", Verb::Background, "background", readNothingMore},
    {"foreground", Verb::Foreground, "foreground", readNothingMore},
    {"screen", Verb::Screen, "screen", readNothingMore},
    {"requests", Verb::Requests, "requests", readNothingMore},
    {"snapshot", Verb::Snapshot, "snapshot [NAME] FILE.png | snapshot NAME", readSnapshot},
    {"events", Verb::Events, "events [NAME]", readEvents},
    {"wait", Verb::Wait, "wait NAME [EVENT]", readWait},
    {"log", Verb::Log, "log", readNothingMore},
    {"help", Verb::Help, "help", readNothingMore},
    {"quit", Verb::Quit, "quit", readNothingMore},
    // Web processes ending.
    {"crash", Verb::Crash, "crash NAME", readNameOnly},
    {"crash-sdk-core", Verb::CrashSDKCore, "crash-sdk-core", readNothingMore},
    {"processor", Verb::Processor, "processor NAME SECONDS", readProcessor},
    {"processes", Verb::Processes, "processes NAME", readNameOnly},
    // The device and the store.
    {"rotate", Verb::Rotate, "rotate portrait|landscape-left|landscape-right|upside-down", readRotate},
    {"store", Verb::StorePage, "store fail|load ITEM", readStore},
    {"memory-warning", Verb::MemoryWarning, "memory-warning", readNothingMore},
};

}  // namespace

// The length bound is checked before anything else. NUL and newline are refused outright, since
// tab and carriage return act as separators. Other control bytes survive into words, where isName
// and isToken refuse them and quotedWord escapes them.
std::variant<Command, ParseError> parseCommand(std::string_view line) {
  if (line.size() > dispatch::CommandReader::kMaximumLineLength) return ParseError{dispatch::CommandReader::lineTooLong()};
  for (char c : line)
    if (c == '\0' || c == '\n') return ParseError{"the line holds a control character"};
  const auto w = words(line);
  Command c;
  // A blank line or one whose first word starts with '#' gives a default Command with no error.
  // The words are non-empty, so reading w[0][0] is in range.
  if (w.empty() || w[0][0] == '#') return c;
  const std::string_view verb = w[0];
  for (const auto& command : kCommands) {
    if (verb != command.word) continue;
    c.verb = command.verb;
    // The first row whose word matches decides; its reader fills the Command or returns the first
    // error it finds.
    if (auto e = command.read(Reading{line, w, c, command.form})) return *e;
    return c;
  }
  // The unknown word is cut to the name limit before it is echoed.
  return ParseError{"unknown command \"" + std::string(verb.substr(0, kMaximumNameLength)) + "\" (try help)"};
}

std::string helpLine() {
  std::string line = "commands:";
  const char* separator = " ";
  for (const auto& command : kCommands) {
    line += separator;
    // The commands are joined by " | " into one line, each in its help form where it has one.
    line += command.helpForm ? command.helpForm : command.form;
    separator = " | ";
  }
  return line + "; SIZE: banner largebanner mrec fullbanner leaderboard skyscraper smart smart-landscape WxH";
}

}  // namespace adhost
