/*
 * Starts a program with its standard input and output on pipes, then reads its output line by line
 * and reaps it. spawnOnPipes makes the pipes, argv and a filtered environment, gives the child one
 * end of each, and returns our ends. waitForEnd takes those ends, closes input, drains output
 * through a LineReader until end of file or timeout, kills on timeout, waits, and then reads and
 * deletes the stderr file.
 */
#include "tools/testsupport/spawn_on_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {

// The pointers point into v's strings, so v must outlive the result and stay unresized; the
// trailing null ends the list as exec requires.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> c;
  for (auto& s : v) c.push_back(s.data());
  c.push_back(nullptr);
  return c;
}

}  // namespace

SpawnedProgram spawnOnPipes(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& stderrPath) {
  SpawnedProgram program;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    program.error = errno;
    return program;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    program.error = errno;
    ::close(in[0]);
    ::close(in[1]);
    return program;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copies on 0 and 1 lose close-on-exec, so only they survive exec while the original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!stderrPath.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> environment = env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // rfind at position 0 is a prefix test: "TZ=UTC" and "WARDVANE_ROOT=x" are dropped, "TZX=1" is
    // kept.
    if (s.rfind("WARDVANE_", 0) != 0 && s.rfind("TZ=", 0) != 0) environment.push_back(s);
  }
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cStrings(argv);
  auto cenv = cStrings(environment);
  const int rc = posix_spawn(&program.pid, path.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  program.toChild = in[1];
  program.fromChild = out[0];
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) {
    program.pid = -1;
    program.error = rc;
  }
  return program;
}

LineReader::Status LineReader::next(int fd, std::chrono::milliseconds timeout, std::string& line) {
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Status::Line;
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout restarts after each chunk, so it bounds silence, not the total time.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Status::TimedOut;
    char chunk[4096];
    const auto n = ::read(fd, chunk, sizeof chunk);
    // End of file or a read error flushes any unterminated remainder as a last line.
    if (n <= 0) {
      if (buffer_.empty()) return Status::Closed;
      line = std::exchange(buffer_, "");
      return Status::Line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

EndedProgram waitForEnd(SpawnedProgram& program, const std::string& stderrPath, std::chrono::milliseconds limit) {
  EndedProgram ended;
  if (program.pid == -1) return ended;
  ::close(program.toChild);
  program.toChild = -1;
  LineReader reader;
  std::string line;
  LineReader::Status status;
  while ((status = reader.next(program.fromChild, limit, line)) == LineReader::Status::Line) ended.out.push_back(line);
  if (status == LineReader::Status::TimedOut) ::kill(program.pid, SIGKILL);
  ::close(program.fromChild);
  program.fromChild = -1;
  int raw = 0;
  ::waitpid(program.pid, &raw, 0);
  // A killed or signalled child leaves status at -1.
  if (status == LineReader::Status::Closed && WIFEXITED(raw)) ended.status = WEXITSTATUS(raw);
  if (!stderrPath.empty()) {
    std::ifstream err(stderrPath);
    std::stringstream text;
    text << err.rdbuf();
    ended.err = text.str();
    std::error_code ignored;
    std::filesystem::remove(stderrPath, ignored);
  }
  return ended;
}

}  // namespace testsupport
