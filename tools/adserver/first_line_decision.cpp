#include "tools/adserver/first_line_decision.h"

#include <algorithm>
#include <utility>

namespace adserver {

FirstLineDecision decideFirstLine(std::string line) {
  FirstLineDecision result;
  if (line.empty() || line.back() != '\n') {
    if (line.size() < kMaximumRequestLine) return result;
    result.outcome = FirstLineDecision::Outcome::Refused;
    const auto space = line.find(' ');
    result.method = line.substr(0, std::min(space, kRefusedMethodBytes));
    const auto target = space == std::string::npos ? std::string() : line.substr(space + 1, kRefusedTargetBytes);
    const auto q = target.find('?');
    result.path = target.substr(0, q);
    if (q != std::string::npos) result.query = target.substr(q + 1);
    return result;
  }
  result.outcome = FirstLineDecision::Outcome::Taken;
  if (line.size() > kLibraryRequestLineBound) {
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // Only when what is left fits the library's bound: a line whose method or version alone
    // fills it goes as it is, and the library refuses it.
    if (first != std::string::npos && last != std::string::npos && last > first + 1 &&
        first + 1 + kLongTargetPath.size() + (line.size() - last) <= kLibraryRequestLineBound) {
      result.longTarget = line.substr(first + 1, last - first - 1);
      std::string rewritten = line.substr(0, first + 1);
      rewritten += kLongTargetPath;
      rewritten.append(line, last);
      line = std::move(rewritten);
    }
  }
  result.line = std::move(line);
  return result;
}

}  // namespace adserver
