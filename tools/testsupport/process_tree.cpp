#include "tools/testsupport/process_tree.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace testsupport {

namespace {

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// The children of every thread of the process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(procPath(pid, "task"), error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

}  // namespace

std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<pid_t> out;
  std::set<pid_t> seen;
  std::vector<pid_t> todo = childrenOf(root);
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    if (!seen.insert(next).second) continue;
    out.push_back(next);
    for (pid_t child : childrenOf(next)) todo.push_back(child);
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
