#include "tools/testsupport/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

namespace testsupport {

namespace {

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// A small /proc file's text, "" when it cannot be read whole. Read with read(2): a process
// that ends between the open and the read fails the read (ESRCH), which a stream buffer
// would throw out of an iterator.
std::string smallProcFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Every process's parent, read from /proc/PID/stat ("PID (COMM) STATE PPID ...", COMM read
// past its last ')'): /proc lists every process there throughout however many come and go
// meanwhile, where a thread's list of children may miss some as others end.
std::vector<std::pair<pid_t, pid_t>> parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end || pid <= 0) continue;
    const std::string stat = smallProcFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
  }
  return out;
}

}  // namespace

std::vector<pid_t> descendantsOf(pid_t root) {
  const auto all = parents();
  std::vector<pid_t> out;
  std::set<pid_t> seen;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    for (const auto& [pid, parent] : all)
      if (parent == next && seen.insert(pid).second) {
        out.push_back(pid);
        todo.push_back(pid);
      }
  }
  return out;
}

std::string processName(pid_t pid) {
  std::string name;
  std::getline(std::ifstream(procPath(pid, "comm")), name);
  return name;
}

pid_t descendantNamed(pid_t root, std::string_view prefix) {
  for (pid_t pid : descendantsOf(root))
    if (processName(pid).starts_with(prefix)) return pid;
  return 0;
}

unsigned long long residentBytes(pid_t pid) {
  std::ifstream in(procPath(pid, "statm"));
  unsigned long long size = 0, resident = 0;
  return in >> size >> resident ? resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) : 0;
}

unsigned long long proportionalBytes(pid_t pid) {
  std::ifstream in(procPath(pid, "smaps_rollup"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
  return 0;
}

}  // namespace testsupport
