// adhost: a host application that shows the ad component's public ad objects on the
// headless screen, driven by text commands on standard input (or from a script file).
//   adhost [--echo] [--manual-clock] [--wait-limit SECONDS] [script-file]
// The ad network is the one WARDVANE_AD_NETWORK_URL names (an adserver on 127.0.0.1).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/avfoundation/player.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/uikit/application.h"
#include "tools/adhost/driver.h"
#include "tools/adhost/host.h"

namespace {

constexpr const char* kUsage =
    "usage: adhost [--echo] [--manual-clock] [--wait-limit SECONDS] [script-file]\n"
    "Reads commands, one a line; each line gets one answer line (an empty one for a blank\n"
    "line or a # comment). Try \"help\". --wait-limit: how long a wait waits, in seconds of\n"
    "real time, above 0 and at most 600 (10).\n";

// The line refused before anything starts: what was wrong, the usage, status 2.
int refuse(const std::string& message) {
  std::fprintf(stderr, "adhost: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  bool manualClock = false;
  double waitLimit = 10;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--manual-clock") {
      manualClock = true;
    } else if (arg == "--wait-limit") {
      if (i + 1 >= argc) return refuse("--wait-limit needs a value");
      const std::string value = argv[++i];
      char* end = nullptr;
      waitLimit = std::strtod(value.c_str(), &end);
      if (value.empty() || !end || *end || !(waitLimit > 0) || waitLimit > 600)
        return refuse("--wait-limit must be a number of seconds above 0 and at most 600, not \"" + value + "\"");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return refuse("unknown option " + arg);
    } else if (script) {
      return refuse("takes one script file");
    } else {
      script = argv[i];
    }
  }
  int in = STDIN_FILENO;
  if (script && std::strcmp(script, "-") != 0) {
    in = open(script, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      std::perror(script);
      return 1;
    }
    // A folder opens as a file does but reads as nothing at all: refused as a missing file is.
    struct stat status {};
    if (fstat(in, &status) == 0 && S_ISDIR(status.st_mode)) {
      std::fprintf(stderr, "%s: %s\n", script, std::strerror(EISDIR));
      return 1;
    }
  }
  // The hand clock starts at the present second, so timers move only when told.
  if (manualClock) foundation::Clock::useManual(std::floor(foundation::Clock::now()));
  foundation::Bundle::main().setBundleIdentifier("com.example.adhost");
  adhost::AdHost::registerClasses();
  // No one stands in for the media here: a video is ready as soon as a player has it.
  avfoundation::Player::setItemsBecomeReadyOnTheirOwn(true);
  adhost::TextDriver driver(STDOUT_FILENO, echo, waitLimit);
  driver.attach(in);
  // SIGINT and SIGTERM end it as the end of its commands does.
  dispatch::StopSignals stopSignals(dispatch::RunLoop::main(), [&driver] { driver.stop(); });
  return uikit::applicationMain(argc, argv, "", adhost::AdHost::kDelegateClassName);
}
