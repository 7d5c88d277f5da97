#pragma once
// The home screen's text driver: one command a line in, one line out saying what the
// home screen did. Main thread only.

#include <optional>
#include <string>

namespace springboard {
class HomeScreen;
}

namespace homescreen {

// The seconds since 1970 of a local time "YYYY-MM-DD HH:MM[:SS]" of a date that exists;
// nullopt for anything else.
std::optional<double> parseManualClock(const std::string& localTime);
// Puts the process clock in manual mode at that local time; false, changing nothing, when
// `localTime` does not parse.
bool setManualClock(const std::string& localTime);

// The most `clock advance` moves the clock at once: 100 years, so a clock driven by hand
// stays among the dates the calendar and the settings file hold.
inline constexpr double kMaxClockAdvance = 100 * 365.25 * 86400;

class Driver {
 public:
  explicit Driver(springboard::HomeScreen& home) : home_(home) {}
  // Runs one command line; returns the answer line (without newline): empty for a blank
  // line or a comment ("#..."). An app identifier or alert title is the rest of the line,
  // spaces included. Sets `quit` for "quit".
  std::string execute(const std::string& line, bool* quit = nullptr);
  static std::string help();

 private:
  std::string clockLine() const;
  std::string alertLine() const;
  std::string tap(const std::string& where, const std::string& bundleIdentifier);
  springboard::HomeScreen& home_;
};

}  // namespace homescreen
