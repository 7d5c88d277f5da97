#pragma once
// The command line of a benchmark program. Each one names the options it takes; anything
// else (an option it does not know, an option without its value, the same option twice,
// more plain arguments than it takes, a number written wrong) is refused with its usage
// and status 2 before anything is measured, so a mistyped run never passes for a real one.
// `--help` (or `-h`) prints what the bench measures, its floor, its target and its options,
// and ends with status 0. Main thread, before anything starts.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// One option: "--name" alone (a switch) or followed by its value ("--runs 5" or
// "--runs=5").
struct OptionSpec {
  std::string name;
  bool takesValue = false;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;  // options with a value, by name
  std::set<std::string> switches;
  std::vector<std::string> positional;
  bool helpAsked = false;

  bool has(const std::string& name) const { return values.count(name) || switches.count(name); }
  std::optional<std::string> value(const std::string& name) const;
};

// Reads the arguments after the program's name. An argument that starts with "-" (and is
// not "-" alone) is an option; a value may start with "-" but not with "--". nullopt, with
// `error` saying what was wrong and where, when the line does not fit.
std::optional<ParsedOptions> parseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& spec,
                                          std::size_t maxPositional, std::string& error);

// A whole number from `minimum` to `maximum`, written in full in decimal ("12"; not "",
// "12x", " 12" or "1e3").
std::optional<long> wholeNumber(std::string_view text, long minimum, long maximum);

// What a benchmark tells of itself. Its figures mean something only beside what it is
// compared with and the bound it is held to, so `--help` says both, in the same order for
// every bench; the figures themselves are the bench's output.
struct Usage {
  struct Option {
    std::string form;     // "--runs N (40)", "SECONDS (120)"
    std::string meaning;  // what it does
  };
  std::string line;      // the command line's form: "bench_startup [--runs N] [--no-compare]"
  std::string measures;  // what it measures, a sentence or two
  std::string floor;     // what the bare engine or the cheapest path costs for the same work,
                         // which it is compared against; or why it has none
  std::string target;    // the bound the product holds itself to
  std::vector<Option> options;  // each option and plain argument it takes
};

// The whole of `--help`: "usage: LINE", then "Measures:", "Floor:" and "Target:" each
// starting a line, then the options, `--help` among them; wrapped to `width` columns, each
// entry's later lines indented under its text.
std::string helpText(const Usage& usage, std::size_t width = 100);

// What a refusal repeats: "usage: LINE", the options, and where to read the rest.
std::string refusalText(const Usage& usage, std::size_t width = 100);

// For main(): the parsed line, or, when it does not fit, "<program>: <error>" and the usage
// on standard error and the end of the program with status 2; with `--help` or `-h`, the
// help text on standard output and status 0.
ParsedOptions parseOptionsOrExit(int argc, char** argv, const std::vector<OptionSpec>& spec, std::size_t maxPositional,
                                 const Usage& usage);

// "<program>: <message>" and the usage on standard error, then the end with status 2.
[[noreturn]] void refuse(const char* program, const std::string& message, const Usage& usage);

// The number `text` (see wholeNumber) for `what`, or refuse() naming it.
long wholeNumberOrExit(const char* program, const std::string& what, std::string_view text, long minimum, long maximum,
                       const Usage& usage);

// Removes the folder a benchmark worked in, once all it started there has ended. One that
// cannot go is told on standard error and ends nothing: the figures are printed by then.
void removeWorkFolder(const std::filesystem::path& folder);

}  // namespace bench
