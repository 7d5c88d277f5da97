// WardvaneApp: the settings application, driven by text commands on standard input or
// from a script file.
//   WardvaneApp [--echo] [script-file]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dispatch/stop_signals.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/localauthentication/la_context.h"
#include "platform/uikit/application.h"
#include "settings-app/app_delegate.h"
#include "settings-app/driver.h"

namespace {
constexpr char kUsage[] =
    "usage: WardvaneApp [--echo] [script-file]\n"
    "Reads commands from the script file, or from standard input without one (or with \"-\"),\n"
    "one a line; each line gets one answer line. \"help\" lists the commands.\n";
}  // namespace

int main(int argc, char** argv) {
  bool echo = false;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--echo") == 0) {
      echo = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((argv[i][0] == '-' && argv[i][1] != '\0') || script) {
      bool option = argv[i][0] == '-' && argv[i][1] != '\0';
      std::fprintf(stderr, "WardvaneApp: %s %s\n%s", option ? "unknown option" : "a second script file:", argv[i],
                   kUsage);
      return 2;
    } else {
      script = argv[i];
    }
  }
  int in = STDIN_FILENO;
  if (script && std::strcmp(script, "-") != 0) {
    in = open(script, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (in >= 0 && fstat(in, &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder opens, but reads only fail: refused as a file that is not there.
      close(in);
      in = -1;
      errno = EISDIR;
    }
    if (in < 0) {
      std::perror(script);
      return 1;
    }
  }
  foundation::Bundle::main().setBundleIdentifier("com.brimcote.wardvane");
  // The preferences file of this identifier is the settings file, which the application
  // writes whole as a document and the plug-in reads: what the ad component keeps in the
  // standard user defaults goes to a file of its own.
  foundation::UserDefaults::setStandardUserDefaultsDomain("com.brimcote.wardvane.app");
  localauthentication::Reader::configureFromEnvironment();
  wardvane::app::registerAppDelegateClass();
  wardvane::app::TextDriver driver(STDOUT_FILENO, echo);
  driver.attach(in);
  // SIGINT and SIGTERM end it as the end of its commands does.
  dispatch::StopSignals stopSignals(dispatch::RunLoop::main(), [&driver] { driver.stop(); });
  return uikit::applicationMain(argc, argv, "", "AppDelegate");
}
