// trimwatch: what each return of freed memory (malloc_trim) finds and costs. Preloaded into
// one program (TRIMWATCH_PROGRAM, the executable's file name; every other process runs
// untouched), it wraps malloc_trim: before each call it writes the allocator's own account
// of its arenas (malloc_info: every arena's free chunks by size) to
// TRIMWATCH_DIR/info-PID-N.xml, then times the call (real time and the calling thread's
// processor time) and notes the resident size before and after in TRIMWATCH_DIR/trims-PID.txt.
// With TRIMWATCH_SKIP=1 the call does nothing (the process keeps what it freed), which shows
// what a process holds without any return. A diagnostic, never part of the product.
//
//   built with the benches: build/bench/heapwatch/trimwatch.so
//   TRIMWATCH_PROGRAM=adhost TRIMWATCH_DIR=/tmp/tw
//     LD_PRELOAD=$PWD/build/bench/heapwatch/trimwatch.so build/bench/hostile_banners/bench_hostile_banners --round 5
//   bench/heapwatch/arenas.py /tmp/tw/info-PID-N.xml   (each arena: from the system, free, where)
#define _GNU_SOURCE
#include "watched_program.h"
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int active, skip;
static int serial;
static char dir[256] = "/tmp";
static int (*realTrim)(size_t);

static double now(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double residentMb(void) {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (double)sysconf(_SC_PAGESIZE) / (1 << 20);
}

int malloc_trim(size_t pad) {
  if (!realTrim) realTrim = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
  if (!active) return realTrim(pad);
  char path[320];
  const int n = serial++;
  const double wallStart = now(CLOCK_MONOTONIC);
  const double before = residentMb();
  if (!skip) {
    snprintf(path, sizeof path, "%s/info-%d-%d.xml", dir, getpid(), n);
    FILE* info = fopen(path, "w");
    if (info) {
      malloc_info(0, info);
      fclose(info);
    }
  }
  const double wall0 = now(CLOCK_MONOTONIC), cpu0 = now(CLOCK_THREAD_CPUTIME_ID);
  const int result = skip ? 0 : realTrim(pad);
  const double wall1 = now(CLOCK_MONOTONIC), cpu1 = now(CLOCK_THREAD_CPUTIME_ID);
  snprintf(path, sizeof path, "%s/trims-%d.txt", dir, getpid());
  FILE* log = fopen(path, "a");
  if (log) {
    fprintf(log, "trim %d at %.0f ms: %s, real %.1f ms, processor %.1f ms, resident %.1f -> %.1f MB\n", n,
            wallStart, skip ? "skipped" : "done", wall1 - wall0, cpu1 - cpu0, before, residentMb());
    fclose(log);
  }
  return result;
}

__attribute__((constructor)) static void init(void) {
  if (!isWatchedProgram("TRIMWATCH_PROGRAM")) return;
  const char* d = getenv("TRIMWATCH_DIR");
  if (d && *d) snprintf(dir, sizeof dir, "%s", d);
  const char* s = getenv("TRIMWATCH_SKIP");
  skip = s && strcmp(s, "1") == 0;
  active = 1;
}
