// adserver: the ad network's servers played on 127.0.0.1.
//   adserver [--scenario FILE] [--port N] [--log FILE] [--creatives DIR] [--stdin-lifetime]
// Prints "adserver listening on http://127.0.0.1:PORT" once it listens; runs until
// interrupted (SIGINT, SIGTERM) or until its standard input closes when --stdin-lifetime.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fcntl.h>
#include <unistd.h>
#include <string>

#include "tools/adserver/ad_server.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

constexpr const char* kUsage =
    "usage: adserver [--scenario FILE] [--port N] [--log FILE] [--creatives DIR] [--stdin-lifetime]\n";

[[noreturn]] void refuse(const std::string& message) {
  std::cerr << "adserver: " << message << "\n" << kUsage;
  std::exit(2);
}

// A port as it is written on the command line: a whole number from 0 to 65535 in decimal
// and nothing else, so the address printed is the one listened on.
int portOrRefuse(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const long port = digits ? std::strtol(text.c_str(), nullptr, 10) : -1;
  if (port < 0 || port > 65535) refuse("--port must be a whole number from 0 to 65535, not \"" + text + "\"");
  return static_cast<int>(port);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioPath, logPath, creativesPath;
  int port = 0;
  bool stdinLifetime = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) refuse(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--scenario") scenarioPath = next();
    else if (arg == "--port") port = portOrRefuse(next());
    else if (arg == "--log") logPath = next();
    else if (arg == "--creatives") creativesPath = next();
    else if (arg == "--stdin-lifetime") stdinLifetime = true;
    else if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg.rfind("-", 0) == 0) refuse("unknown option " + arg);
    else refuse("takes no argument, not \"" + arg + "\"");
  }
  nlohmann::json scenario = nlohmann::json::object();
  if (!scenarioPath.empty()) {
    try {
      scenario = adserver::AdServer::loadScenarioFile(scenarioPath);
    } catch (const adserver::ScenarioError& e) {
      std::cerr << "adserver: " << e.what() << "\n";
      return 2;
    }
  }
  // A log or a creatives folder that cannot be had is refused now, not found out at the
  // first request (a log never written, every creative a 404).
  if (!logPath.empty()) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) refuse("--log: cannot write " + logPath + ": " + std::strerror(errno));
    ::close(log);
  }
  if (!creativesPath.empty()) {
    std::error_code error;
    if (!std::filesystem::is_directory(creativesPath, error))
      refuse("--creatives: " + creativesPath + " is not a folder");
  }
  adserver::AdServer server(scenario);
  if (!logPath.empty()) server.setLogFile(logPath);
  if (!creativesPath.empty()) server.setCreativesDirectory(creativesPath);
  if (!server.start(port)) {
    // A port another server listens on is refused, not shared (AdServer::start).
    const int error = errno;
    std::cerr << "adserver: cannot listen on 127.0.0.1:" << port << (error ? std::string(": ") + std::strerror(error) : "")
              << "\n";
    return 1;
  }
  std::printf("adserver listening on %s\n", server.baseURL().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (stdinLifetime) {
    std::string line;
    while (!stopRequested && std::getline(std::cin, line)) {
    }
  } else {
    while (!stopRequested) pause();
  }
  server.stop();
  return 0;
}
