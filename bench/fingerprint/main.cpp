// Fingerprinting one screen of about 5,000 words, next to tokenizing the same text
// alone. The fingerprint adds lower-casing, a hash per token, the rolling hash and the
// heap; the target is at most 3 times the tokenizer's time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ads/services/content.h"
#include "bench/options/options.h"
#include "bench/options/verdict.h"
#include "bench/options/turns.h"
#include "platform/unicode/unicode.h"

namespace {

// Builds `words` words from a fixed vocabulary in lines of 4 to 24 words, each ending in a
// newline. The last line may be shorter, since the inner loop also stops once `written` reaches
// `words`.
std::string makeScreen(int words) {
  // Mixes ASCII, accented Latin, Japanese and Korean words with punctuation, so the tokenizer
  // meets more than one script.
  static const char* const kVocabulary[] = {
      "the",     "News",    "of",       "day",     "market", "Opens",   "higher", "after",    "weather",
      "report",  "city",    "council",  "votes",   "on",     "new",     "budget", "for",      "schools",
      "café",    "naïve",   "Straße",   "東京",     "株価",    "上昇",     "서울",    "Ünïcödé",  "résumé",
      "2024",    "42",      "players",  "team",    "wins",   "final",   "score",  "update:",  "(live)",
  };
  // A fixed seed gives the same screen on every run, so figures compare across runs.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(kVocabulary) - 1);
  std::uniform_int_distribution<int> lineLength(4, 24);
  std::string text;
  int written = 0;
  while (written < words) {
    const int n = lineLength(rng);
    // `written` counts words across all lines; a space goes between the words of a line but not
    // before its first.
    for (int i = 0; i < n && written < words; ++i, ++written) {
      if (i) text += ' ';
      text += kVocabulary[pick(rng)];
    }
    text += '\n';
  }
  return text;
}


}  // namespace

int main(int argc, char** argv) {
  const bench::Usage kUsage{
      .line = "bench_fingerprint",
      .measures = "The content fingerprint of one screen of about 5,000 words.",
      .floor = "Tokenizing the same text alone, in turns with it.",
      .target = "At most 3 times the floor.",
      .options = {}};
  bench::parseOptionsOrExit(argc, argv, {}, 0, kUsage);
  const std::string screen = makeScreen(5000);
  // Token and fingerprint sizes are summed here, so the results stay in use; the sum is checked
  // after the verdict.
  size_t sink = 0;
  // One call outside the timed turns, so the first turn does not pay for building the character
  // sets.
  QMAContent::tokenize(u"warm up");  // builds the character sets once

  const auto [tokenize, fingerprint] = bench::medianMicrosecondsInTurns(
      [&] {
        // The tokenize side pays for the UTF-8 to UTF-16 conversion in each turn, while the
        // fingerprint side is handed the UTF-8 text itself.
        const std::u16string text = unicode::utf16FromUTF8(screen);
        std::u16string_view rest(text);
        // Tokenizes piece by piece between newlines. Since the text ends in a newline, the last
        // piece is empty.
        for (;;) {
          const size_t end = rest.find(u'\n');
          sink += QMAContent::tokenize(rest.substr(0, end)).size();
          // npos means no newline was left, so that piece was the last.
          if (end == std::u16string_view::npos) break;
          rest.remove_prefix(end + 1);
        }
      },
      [&] {
        // A fresh content each turn, so nothing from an earlier turn is reused.
        QMAContent content(1, QMAContentConstants{});
        content.updateContentWithText(screen);
        sink += content.fingerprint().size();
      },
      201);

  std::printf("screen: %zu bytes, 5000 words\n", screen.size());
  std::printf("tokenize alone:  %8.1f us\n", tokenize);
  std::printf("fingerprint:     %8.1f us\n", fingerprint);
  bench::Verdicts verdicts;
  // For example, 300 us against 120 us gives 2.50, within the target.
  std::printf("ratio fingerprint/tokenize: %.2f (target <= 3) %s\n", fingerprint / tokenize,
              verdicts.judge(fingerprint / tokenize <= 3));
  // Nothing summed would mean the work was optimised away, and the figures with it.
  if (sink == 0) verdicts.notAsMeant("the tokens and fingerprints summed to nothing");
  return verdicts.exitStatus();
}
