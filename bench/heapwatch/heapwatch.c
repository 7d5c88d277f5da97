// heapwatch: which allocations of a long-lived process stay. Preloaded into one program
// (HEAPWATCH_PROGRAM, the executable's file name; every other process it reaches, the
// engine's web processes among them, runs untouched, and the program's children do not
// inherit it), it records every live allocation of the C library's allocator with its
// size, the second it was made and its call stack (14 frames); SIGUSR2 makes a thread of
// its own write them all to HEAPWATCH_DIR/dump-PID-N.txt. survivors.py compares dumps.
// A diagnostic, never part of the product, and a tool of its own because neither ready one
// serves: heaptrack crashes adhost at its start, and glibc's mtrace keeps one frame of the
// call stack, which for GLib's objects is always g_malloc.
//
//   built with the benches: build/bench/heapwatch/heapwatch.so
//   HEAPWATCH_PROGRAM=adhost HEAPWATCH_DIR=/tmp/hw G_SLICE=always-malloc
//     LD_PRELOAD=$PWD/build/bench/heapwatch/heapwatch.so build/bench/hostile_banners/bench_hostile_banners --round 5
//   kill -USR2 PID_OF_ADHOST   (after each round: one dump each)
//   bench/heapwatch/survivors.py /tmp/hw/dump-PID-2.txt /tmp/hw/dump-PID-6.txt
//
// G_SLICE=always-malloc makes each GLib object an allocation of its own (with GLib's
// slices, objects share pages of 8 KB that show only as those pages).
//
// It also counts, by the call stack that made them, the allocations of a page or more
// freed since it last wrote them: the chunks a return of freed memory (malloc_trim) finds to
// hand back. It writes them to HEAPWATCH_DIR/freed-PID-N.txt ("F count bytes stack" lines,
// then those stacks) with each dump, and before each malloc_trim (which it wraps), then
// starts counting anew.
#define _GNU_SOURCE
#include "watched_program.h"
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void __libc_free(void*);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

#define DEPTH 14
#define LIVE_BITS 22
#define LIVE_N (1u << LIVE_BITS)
#define STACK_BITS 20
#define STACK_N (1u << STACK_BITS)

typedef struct {
  uintptr_t ptr;
  uint32_t size;
  uint32_t t;
  uint32_t stack;
} Live;
typedef struct {
  uint64_t hash;
  int depth;
  void* frames[DEPTH];
} Stack;

// Fixed tables, open addressing: past three quarters full, recording stops (said in the
// dump) rather than probing for ever.
static int active;
static uint32_t nlive, full;
static Live* live;
static Stack* stacks;
static uint32_t nstacks;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int inside;
static atomic_int dumpRequested;
static time_t start;
static char dumpDir[256] = "/tmp";
// Freed since they were last written, by stack: allocations of at least FREED_MIN bytes.
#define FREED_MIN 4096
static uint32_t* freedCount;
static uint64_t* freedBytes;
static int trims;

static inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

static uint32_t stackId(void** frames, int depth) {
  uint64_t h = 1469598103934665603ULL;
  for (int i = 0; i < depth; ++i) h = mix(h ^ (uintptr_t)frames[i]);
  uint32_t at = h & (STACK_N - 1);
  for (;;) {
    Stack* s = &stacks[at];
    if (s->depth == 0) {
      s->hash = h;
      s->depth = depth;
      memcpy(s->frames, frames, depth * sizeof(void*));
      ++nstacks;
      return at;
    }
    if (s->hash == h && s->depth == depth && memcmp(s->frames, frames, depth * sizeof(void*)) == 0) return at;
    at = (at + 1) & (STACK_N - 1);
  }
}

static void record(void* p, size_t size) {
  if (!active || !p || inside) return;
  inside = 1;
  void* frames[DEPTH + 2];
  int depth = backtrace(frames, DEPTH + 2);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  pthread_mutex_lock(&lock);
  if (nlive >= LIVE_N / 4 * 3 || nstacks >= STACK_N / 4 * 3) {
    full = 1;
    pthread_mutex_unlock(&lock);
    inside = 0;
    return;
  }
  // frames[0] is record(), frames[1] the interposed function.
  uint32_t id = depth > 2 ? stackId(frames + 2, depth - 2) : stackId(frames, 1);
  uint32_t at = mix((uintptr_t)p) & (LIVE_N - 1);
  while (live[at].ptr && live[at].ptr != (uintptr_t)p) at = (at + 1) & (LIVE_N - 1);
  if (!live[at].ptr) ++nlive;
  live[at].ptr = (uintptr_t)p;
  live[at].size = size > 0xffffffffu ? 0xffffffffu : (uint32_t)size;
  live[at].t = (uint32_t)(ts.tv_sec - start);
  live[at].stack = id;
  pthread_mutex_unlock(&lock);
  inside = 0;
}

static void forget(void* p) {
  if (!active || !p) return;
  pthread_mutex_lock(&lock);
  uint32_t at = mix((uintptr_t)p) & (LIVE_N - 1);
  while (live[at].ptr && live[at].ptr != (uintptr_t)p) at = (at + 1) & (LIVE_N - 1);
  if (live[at].ptr) {
    if (live[at].size >= FREED_MIN && live[at].size != 0xffffffffu) {
      ++freedCount[live[at].stack];
      freedBytes[live[at].stack] += live[at].size;
    }
    // Backward-shift deletion keeps linear probing free of tombstones.
    uint32_t hole = at, j = at;
    for (;;) {
      j = (j + 1) & (LIVE_N - 1);
      if (!live[j].ptr) break;
      uint32_t home = mix(live[j].ptr) & (LIVE_N - 1);
      if (((j - home) & (LIVE_N - 1)) >= ((j - hole) & (LIVE_N - 1))) {
        live[hole] = live[j];
        hole = j;
      }
    }
    live[hole].ptr = 0;
    --nlive;
  }
  pthread_mutex_unlock(&lock);
}

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  record(p, n);
  return p;
}
void free(void* p) {
  forget(p);
  __libc_free(p);
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  record(p, a * b);
  return p;
}
void* realloc(void* old, size_t n) {
  forget(old);
  void* p = __libc_realloc(old, n);
  if (!p && n) {
    record(old, 0);  // still live, size unknown
    return p;
  }
  record(p, n);
  return p;
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  record(p, n);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  record(p, n);
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign(4096, n); }

static void onSignal(int sig) {
  (void)sig;
  atomic_store(&dumpRequested, 1);
}

static void writeAll(int fd, const char* s, size_t n) {
  while (n) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= w;
  }
}

static void symbolize(char* buf, size_t size, size_t* used, uint32_t i) {
  *used += snprintf(buf + *used, size - *used, "S %u", i);
  for (int k = 0; k < stacks[i].depth; ++k) {
    Dl_info info;
    if (dladdr(stacks[i].frames[k], &info) && info.dli_fname)
      *used += snprintf(buf + *used, size - *used, " %s+0x%lx", info.dli_fname,
                        (unsigned long)((uintptr_t)stacks[i].frames[k] - (uintptr_t)info.dli_fbase));
    else
      *used += snprintf(buf + *used, size - *used, " ?+%p", stacks[i].frames[k]);
  }
  *used += snprintf(buf + *used, size - *used, "\n");
}

static void writeFreed(void) {
  static char buf[1 << 16];
  static pthread_mutex_t writing = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&writing);
  char path[320];
  snprintf(path, sizeof path, "%s/freed-%d-%d.txt", dumpDir, getpid(), trims++);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int wasInside = inside;
  inside = 1;
  pthread_mutex_lock(&lock);
  size_t used = 0;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < STACK_N; ++i) {
      if (!freedCount[i]) continue;
      if (used > sizeof buf - 2048) {
        if (fd >= 0) writeAll(fd, buf, used);
        used = 0;
      }
      if (pass == 0)
        used += snprintf(buf + used, sizeof buf - used, "F %u %llu %u\n", freedCount[i], (unsigned long long)freedBytes[i], i);
      else {
        symbolize(buf, sizeof buf, &used, i);
        freedCount[i] = 0;
        freedBytes[i] = 0;
      }
    }
  }
  pthread_mutex_unlock(&lock);
  if (fd >= 0) {
    writeAll(fd, buf, used);
    close(fd);
  }
  inside = wasInside;
  pthread_mutex_unlock(&writing);
}

int malloc_trim(size_t pad) {
  static int (*next)(size_t);
  if (!next) next = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
  if (active) writeFreed();
  return next(pad);
}

static void* dumper(void* arg) {
  (void)arg;
  inside = 1;  // nothing of this thread is recorded
  static char buf[1 << 16];
  int serial = 0;
  for (;;) {
    usleep(200000);
    if (!atomic_exchange(&dumpRequested, 0)) continue;
    char path[320];
    snprintf(path, sizeof path, "%s/dump-%d-%d.txt", dumpDir, getpid(), serial++);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) continue;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    pthread_mutex_lock(&lock);
    size_t used = 0;
    used += snprintf(buf + used, sizeof buf - used, "NOW %ld%s\n", (long)(ts.tv_sec - start),
                     full ? " (tables full: later allocations not recorded)" : "");
    for (uint32_t i = 0; i < LIVE_N; ++i) {
      if (!live[i].ptr) continue;
      if (used > sizeof buf - 128) {
        writeAll(fd, buf, used);
        used = 0;
      }
      used += snprintf(buf + used, sizeof buf - used, "A %u %u %u %lx\n", live[i].size, live[i].t, live[i].stack, (unsigned long)live[i].ptr);
    }
    for (uint32_t i = 0; i < STACK_N; ++i) {
      if (!stacks[i].depth) continue;
      if (used > sizeof buf - 2048) {
        writeAll(fd, buf, used);
        used = 0;
      }
      symbolize(buf, sizeof buf, &used, i);
    }
    pthread_mutex_unlock(&lock);
    writeAll(fd, buf, used);
    close(fd);
    writeFreed();
  }
  return NULL;
}

__attribute__((constructor)) static void init(void) {
  if (!isWatchedProgram("HEAPWATCH_PROGRAM")) return;
  const char* dir = getenv("HEAPWATCH_DIR");
  if (dir && *dir) snprintf(dumpDir, sizeof dumpDir, "%s", dir);
  live = mmap(NULL, sizeof(Live) * LIVE_N, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  stacks = mmap(NULL, sizeof(Stack) * STACK_N, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  freedCount = mmap(NULL, sizeof(uint32_t) * STACK_N, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  freedBytes = mmap(NULL, sizeof(uint64_t) * STACK_N, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  start = ts.tv_sec;
  void* warm[4];
  inside = 1;
  backtrace(warm, 4);  // loads the unwinder before anything is recorded
  inside = 0;
  signal(SIGUSR2, onSignal);
  pthread_t t;
  pthread_create(&t, NULL, dumper, NULL);
  active = 1;
}
