/*
 * Parses a benchmark's command line against the options it names, checks whole numbers, and builds
 * the help and refusal texts by wrapping words to a width. parseOptions fills a ParsedOptions or
 * an error string. parseOptionsOrExit and wholeNumberOrExit turn a failure into refuse(), which
 * prints the error and refusalText and exits with status 2; parseOptionsOrExit also turns a help
 * request into helpText on standard output and status 0. Both texts lay out the options through
 * appendOptions, which wraps each entry with appendWrapped.
 */
#include "bench/options/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace bench {

std::optional<std::string> ParsedOptions::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<ParsedOptions> parseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& spec,
                                          std::size_t maxPositional, std::string& error) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--help" and "-h" are taken before the spec is searched, so no bench lists them. Later
    // arguments are still read, and an error among them is still returned.
    if (arg == "--help" || arg == "-h") {
      parsed.helpAsked = true;
      continue;
    }
    // "-" alone is a plain argument. The count is checked before pushing, so with maxPositional 1
    // the second plain argument is the one named as too many.
    if (arg.size() < 2 || arg[0] != '-') {
      if (parsed.positional.size() >= maxPositional) {
        error = maxPositional == 0 ? "takes no argument, not \"" + arg + "\""
                                   : "takes at most " + std::to_string(maxPositional) + " plain argument" +
                                         (maxPositional == 1 ? "" : "s") + "; \"" + arg + "\" is one too many";
        return std::nullopt;
      }
      parsed.positional.push_back(arg);
      continue;
    }
    const auto equals = arg.find('=');
    // The name is everything before the first '=', or the whole argument when there is none. It is
    // matched exactly, so "--run" never reaches "--runs".
    const std::string name = arg.substr(0, equals);
    const auto known = std::find_if(spec.begin(), spec.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (known == spec.end()) {
      error = "unknown option " + name;
      return std::nullopt;
    }
    // has() looks in both values and switches, so a repeated switch and a repeated valued option
    // are both refused.
    if (parsed.has(name)) {
      error = name + " is given twice";
      return std::nullopt;
    }
    if (!known->takesValue) {
      if (equals != std::string::npos) {
        error = name + " takes no value";
        return std::nullopt;
      }
      parsed.switches.insert(name);
      continue;
    }
    // "--runs=" stores an empty value rather than being refused.
    if (equals != std::string::npos) {
      parsed.values[name] = arg.substr(equals + 1);
      continue;
    }
    // A next argument starting with "--" counts as the next option, not a value; "-3" is taken as
    // the value, and ++i skips past it.
    if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
      error = name + " needs a value";
      return std::nullopt;
    }
    parsed.values[name] = args[++i];
  }
  return parsed;
}

std::optional<long> wholeNumber(std::string_view text, long minimum, long maximum) {
  // More than 18 characters is refused before strtol runs. Only an optional leading '-' followed
  // by digits passes the loop, which rules out "+3", " 12", "1e3" and "0x10".
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const long n = std::strtol(std::string(text).c_str(), nullptr, 10);
  if (n < minimum || n > maximum) return std::nullopt;
  return n;
}

namespace {

// `text` after `head`, wrapped to `width` columns with every later line indented by `indent`
// (a word longer than a line gets one of its own); a "\n" in it starts a new line. A head
// wider than the indent stands on its own line.
void appendWrapped(std::string& out, const std::string& head, std::size_t indent, std::string_view text,
                   std::size_t width) {
  // Worked out before the head can be cleared below: a head that fits the indent is printed even
  // when `text` is empty.
  const bool headOnFirstLine = !head.empty() && head.size() <= indent;
  std::string line = head;
  if (line.size() > indent) {
    out += line + '\n';
    line.clear();
  }
  line.resize(indent, ' ');
  bool hasWord = false;
  const auto endLine = [&] {
    // Drops trailing spaces. A line of indent alone becomes empty, because npos + 1 wraps to 0.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + '\n';
    line.assign(indent, ' ');
    hasWord = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      endLine();
      ++i;
      continue;
    }
    // Runs of spaces are skipped, so words are rejoined by a single space.
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" \n", i), text.size());
    const std::string_view word = text.substr(i, end - i);
    // The first word on a line is placed whatever its length. At width 40, "Measures: one thing
    // against another," is 36 long, and 36 + 1 + 4 for "many" is 41, so "many" starts the next
    // line.
    if (hasWord && line.size() + 1 + word.size() > width) endLine();
    if (hasWord) line += ' ';
    line += word;
    hasWord = true;
    i = end;
  }
  if (hasWord || headOnFirstLine) endLine();
}

// The options as a table: each form in a column as wide as the widest (within reason), its
// meaning beside it; `--help` last.
void appendOptions(std::string& out, const Usage& usage, std::string_view helpMeaning, std::size_t width) {
  // Forms longer than 28 do not widen the column. The +4 adds two leading spaces and a gap of two.
  // With forms of 12, 7, 32 (skipped) and 10, the column is 12 and the indent 16.
  constexpr std::size_t kMostFormColumn = 28;
  // A copy, so the help row is added without changing `usage`.
  std::vector<Usage::Option> options = usage.options;
  options.push_back({"-h, --help", std::string(helpMeaning)});
  std::size_t column = 0;
  for (const auto& option : options)
    if (option.form.size() <= kMostFormColumn) column = std::max(column, option.form.size());
  for (const auto& option : options) appendWrapped(out, "  " + option.form, column + 4, option.meaning, width);
}

}  // namespace

std::string helpText(const Usage& usage, std::size_t width) {
  std::string out = "usage: " + usage.line + "\n";
  // Each heading is padded to the indent of 10, so it shares its first line with its text.
  appendWrapped(out, "Measures: ", 10, usage.measures, width);
  appendWrapped(out, "Floor:    ", 10, usage.floor, width);
  appendWrapped(out, "Target:   ", 10, usage.target, width);
  out += "Options:\n";
  appendOptions(out, usage, "this text, and nothing measured", width);
  return out;
}

std::string refusalText(const Usage& usage, std::size_t width) {
  std::string out = "usage: " + usage.line + "\n";
  // The help row here points the reader to --help for the parts this text leaves out.
  appendOptions(out, usage, "what it measures, its floor and its target", width);
  return out;
}

[[noreturn]] void refuse(const char* program, const std::string& message, const Usage& usage) {
  std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), refusalText(usage).c_str());
  std::exit(2);
}

ParsedOptions parseOptionsOrExit(int argc, char** argv, const std::vector<OptionSpec>& spec, std::size_t maxPositional,
                                 const Usage& usage) {
  // The program name is argv[0] after its last '/', or "bench" when argc is 0; std::min(argc, 1)
  // skips argv[0] only when it exists.
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const char* program = argc > 0 ? (slash ? slash + 1 : argv[0]) : "bench";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string error;
  auto parsed = parseOptions(args, spec, maxPositional, error);
  if (!parsed) refuse(program, error, usage);
  // Help is honoured only after a successful parse, so a bad line is refused even when it also
  // contains --help.
  if (parsed->helpAsked) {
    std::fputs(helpText(usage).c_str(), stdout);
    std::exit(0);
  }
  return *parsed;
}

long wholeNumberOrExit(const char* program, const std::string& what, std::string_view text, long minimum, long maximum,
                       const Usage& usage) {
  auto n = wholeNumber(text, minimum, maximum);
  if (!n)
    refuse(program, what + " must be a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum) +
                        ", not \"" + std::string(text) + "\"",
           usage);
  return *n;
}

void removeWorkFolder(const std::filesystem::path& folder) {
  std::error_code error;
  // The error_code overload reports a failure instead of throwing, so the run still ends normally.
  std::filesystem::remove_all(folder, error);
  if (error) std::fprintf(stderr, "%s stays behind: %s\n", folder.c_str(), error.message().c_str());
}

}  // namespace bench
