// Whatever bytes a client sends as its request line, the server's decision holds: a line cut
// short is dropped; one without its "\n" by the server's bound is refused with its method
// and target cut from it; one with it is handed to the library whole, or with its target
// kept aside and a short path in its place, the rest of the line (method, version) as sent.
// The input is also tried stretched (a run of bytes put into it at a point it chooses)
// past the library's bound and to the server's, which no input this small reaches itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/adserver/first_line_decision.h"

namespace {

void check(const std::string& line) {
  using adserver::FirstLineDecision;
  const FirstLineDecision r = adserver::decideFirstLine(line);
  const bool ended = !line.empty() && line.back() == '\n';
  switch (r.outcome) {
    case FirstLineDecision::Outcome::Incomplete:
      if (ended || line.size() >= adserver::kMaximumRequestLine) std::abort();
      if (!r.line.empty() || !r.longTarget.empty() || !r.method.empty() || !r.path.empty() || !r.query.empty())
        std::abort();
      return;
    case FirstLineDecision::Outcome::Refused: {
      if (ended || line.size() < adserver::kMaximumRequestLine) std::abort();
      if (!r.line.empty() || !r.longTarget.empty()) std::abort();
      if (r.method.size() > adserver::kRefusedMethodBytes || line.compare(0, r.method.size(), r.method) != 0) std::abort();
      const auto space = line.find(' ');
      if (r.method.size() != std::min(space, adserver::kRefusedMethodBytes)) std::abort();
      if (space == std::string::npos) {
        if (!r.path.empty() || !r.query.empty()) std::abort();
        return;
      }
      // Path and query are the line's target (within the bound), cut at its first "?".
      const std::size_t target = std::min(adserver::kRefusedTargetBytes, line.size() - space - 1);
      if (r.path.find('?') != std::string::npos || line.compare(space + 1, r.path.size(), r.path) != 0) std::abort();
      if (r.path.size() == target) {
        if (!r.query.empty()) std::abort();
      } else if (line[space + 1 + r.path.size()] != '?' || r.path.size() + 1 + r.query.size() != target ||
                 line.compare(space + 2 + r.path.size(), r.query.size(), r.query) != 0) {
        std::abort();
      }
      return;
    }
    case FirstLineDecision::Outcome::Taken: {
      if (!ended || !r.method.empty() || !r.path.empty() || !r.query.empty()) std::abort();
      if (r.longTarget.empty()) {
        if (r.line != line) std::abort();
        return;
      }
      if (line.size() <= adserver::kLibraryRequestLineBound || r.line.size() > adserver::kLibraryRequestLineBound)
        std::abort();
      // The method and the version are the line's own, around the path the library is
      // handed, and the kept target put back in its place gives the line as sent.
      const auto first = r.line.find(' ');
      if (first == std::string::npos || r.line.compare(first + 1, adserver::kLongTargetPath.size(),
                                                       adserver::kLongTargetPath) != 0)
        std::abort();
      const std::string method = r.line.substr(0, first);
      const std::string rest = r.line.substr(first + 1 + adserver::kLongTargetPath.size());
      if (rest.empty() || rest.front() != ' ' || rest.find(' ', 1) != std::string::npos) std::abort();
      if (method + " " + r.longTarget + rest != line) std::abort();
      if (line.compare(0, method.size() + 1, method + " ") != 0) std::abort();
      if (line.compare(line.size() - rest.size(), rest.size(), rest) != 0) std::abort();
      return;
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  if (size < 2) return 0;
  // The first byte picks where the run goes, which byte it repeats and whether the line is
  // also stretched to the server's bound (one input in four: a line that long is slow to
  // make and check under the sanitizers, and its decision reads little of it).
  const auto pick = static_cast<unsigned char>(input[0]);
  const std::string body = input.substr(1);
  const std::size_t at = pick % (body.size() + 1);
  const char fill = "a /?\r\n%"[(pick >> 2) % 7];
  for (const std::size_t total : {adserver::kLibraryRequestLineBound + 1, adserver::kLibraryRequestLineBound + 500,
                                  adserver::kMaximumRequestLine}) {
    if (body.size() >= total || (total == adserver::kMaximumRequestLine && pick % 4 != 0)) continue;
    std::string stretched = body;
    stretched.insert(at, total - body.size(), fill);
    check(stretched);
  }
  return 0;
}
