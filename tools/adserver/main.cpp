// adserver: the ad network's servers played on 127.0.0.1.
//   adserver [--scenario FILE] [--port N] [--log FILE] [--creatives DIR] [--stdin-lifetime]
// Prints "adserver listening on http://127.0.0.1:PORT" once it listens; runs until
// interrupted (SIGINT, SIGTERM) or until its standard input closes when --stdin-lifetime.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <string>

#include "tools/adserver/ad_server.h"

namespace {
// SIGINT and SIGTERM write a byte to this pipe, which the waiting below watches with
// standard input: a wait that a signal only interrupts, and restarts, would never end.
int stopPipe[2] = {-1, -1};
void onSignal(int) {
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(stopPipe[1], "s", 1);
  errno = saved;
}

// Waits for SIGINT or SIGTERM, and with `watchInput` for the end of standard input
// (what it reads is not kept).
void waitForTheEnd(bool watchInput) {
  pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, watchInput ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents) return;
    if (watchInput && fds[1].revents) {
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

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
    else if (arg == "--help" || arg == "-h") {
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
  // From the first request on, either signal ends the server as its end does.
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "adserver: cannot wait for signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (!server.start(port)) {
    // A port another server listens on is refused, not shared (AdServer::start).
    const int error = errno;
    std::cerr << "adserver: cannot listen on 127.0.0.1:" << port << (error ? std::string(": ") + std::strerror(error) : "")
              << "\n";
    return 1;
  }
  std::printf("adserver listening on %s\n", server.baseURL().c_str());
  std::fflush(stdout);
  waitForTheEnd(stdinLifetime);
  server.stop();
  return 0;
}
