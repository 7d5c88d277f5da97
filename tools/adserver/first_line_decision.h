#pragma once
// What the server does with a request line before cpp-httplib reads it: the decision alone,
// on the line's bytes, apart from the socket (so it can be tested and fuzzed by itself).
#include <cstddef>
#include <string>
#include <string_view>

namespace adserver {

// The library's own bound on a request line, built into the packaged library: past it the
// library answers 414 itself.
inline constexpr std::size_t kLibraryRequestLineBound = 8000;
// Ours: above the component's longest requests (mediation pings of 40 KB and more for long
// waterfalls).
inline constexpr std::size_t kMaximumRequestLine = 256 * 1024;
// What the library is handed in place of a target too long for it.
inline constexpr std::string_view kLongTargetPath = "/__adserver/long-target";
// How much of a refused line is recorded: its method, and its target (path and query).
inline constexpr std::size_t kRefusedMethodBytes = 16;
inline constexpr std::size_t kRefusedTargetBytes = 1024;

// The server's decision about a connection's first line (its HTTP request line).
struct FirstLineDecision {
  enum class Outcome {
    Incomplete,  // no "\n" and under kMaximumRequestLine: the connection ended first
    Refused,     // no "\n" by kMaximumRequestLine: answered 414 and recorded
    Taken,       // handed to the library, with its target kept aside when `longTarget` is set
  };
  Outcome outcome = Outcome::Incomplete;
  // Taken: what the library reads, the line as sent or, for one over the library's bound,
  // with kLongTargetPath in place of its target.
  std::string line;
  // Taken: the target taken out of the line, empty when nothing was.
  std::string longTarget;
  // Refused: cut from the line, the path and query up to kRefusedTargetBytes together.
  std::string method;
  std::string path;
  std::string query;  // without "?"
};

// `line` as ConnectionStream::readLine reads it: through its "\n", or kMaximumRequestLine
// bytes without one, or fewer when the connection ended. Any bytes are taken.
FirstLineDecision decideFirstLine(std::string line);

}  // namespace adserver
