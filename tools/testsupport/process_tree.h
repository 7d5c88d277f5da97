#pragma once
// What the tests and benchmarks that run whole programs read of those programs' processes
// from /proc: the engine's processes are the host's children and grandchildren, and a
// figure of memory counts them all. A process that ends while it is read is counted as
// gone (nothing, 0), never an error.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Every process below `root` (its children, theirs, and so on), each once; `root` left out.
std::vector<pid_t> descendantsOf(pid_t root);
// The process's name as the kernel keeps it (its first 15 bytes); empty once it is gone.
std::string processName(pid_t pid);
// The first process below `root` whose name starts with `prefix`; 0 when there is none.
pid_t descendantNamed(pid_t root, std::string_view prefix);
// The resident bytes of the process; 0 once it is gone.
unsigned long long residentBytes(pid_t pid);
// Its proportional bytes (each page shared with others counted in part); 0 once it is gone.
unsigned long long proportionalBytes(pid_t pid);

}  // namespace testsupport
