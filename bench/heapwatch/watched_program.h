// Whether this process is the one a preloaded watcher was asked to watch: the program's
// file name equals the environment variable VARIABLE. A watcher preloaded into a host is
// inherited by every process the host starts (the engine's own among them), and watches
// none of those. On a match the preload is taken out of the environment for the same reason.
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static inline int isWatchedProgram(const char* variable) {
  char exe[512];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = 0;
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  const char* wanted = getenv(variable);
  if (!wanted || strcmp(base, wanted) != 0) return 0;
  unsetenv("LD_PRELOAD");
  return 1;
}
