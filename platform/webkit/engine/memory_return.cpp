// The return of freed memory to the system, off the main thread (memory_return.h).

#include "platform/webkit/engine/memory_return.h"

#include <glib.h>
#include <malloc.h>

#include <condition_variable>
#include <thread>

#include "platform/dispatch/annotated_mutex.h"

namespace wv_engine {
namespace {

// ---- memory given back

// A page that goes (replaced, or its view released) takes its engine objects and its
// requests with their bodies along, but the C library's allocator keeps the freed pages for
// reuse: in the arena of every thread that used them, and in the heap, where buffers that
// once grew past its mmap threshold come from later. Held, not leaked, and handed back by
// malloc_trim. So a while after a page or a view goes (the engine frees part of it later,
// from its own callbacks), the pages nobody uses go back to the system; several going at
// once share one return.
//
// The return runs on a thread of its own, never on the main thread: it hands back each free
// chunk on its own (a system call apiece), so its cost is that of the free chunks there are.
// It takes each arena's lock in turn, so a thread allocating from the arena being trimmed
// waits for that arena alone; what keeps that short is that little is left to return: the
// engine's own allocations in our process (its messages, a page's requests) are made in the
// engine's own allocator, which gives its free pages back by itself from a thread of its
// own, and the bodies we stream are held in bounded pieces (docs/webkit.md).
constexpr guint kTrimDelaySeconds = 2;

struct Trimmer {
  dispatch::Mutex mu;
  std::condition_variable_any wake;
  bool due WV_GUARDED_BY(mu) = false;
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer();
  return *t;
}

void trimWhenDue() {
  auto& t = trimmer();
  dispatch::MutexLock lock(t.mu);
  for (;;) {
    while (!t.due) t.wake.wait(lock);
    t.due = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

guint pendingTrim = 0;  // the return's timer, main thread

gboolean onTrim(gpointer) {
  pendingTrim = 0;
  auto& t = trimmer();
  dispatch::MutexLock lock(t.mu);
  t.due = true;
  t.wake.notify_one();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Started with the engine, so the thread is there from the first page on, not one more
// after the first page goes.
void startTrimmer() { std::thread(trimWhenDue).detach(); }

void trimSoon() {
  if (!pendingTrim) pendingTrim = g_timeout_add_seconds(kTrimDelaySeconds, onTrim, nullptr);
}

}  // namespace wv_engine
