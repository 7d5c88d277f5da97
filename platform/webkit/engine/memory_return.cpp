// The return of freed memory to the system (memory_return.h).

#include "platform/webkit/engine/memory_return.h"

#include <glib.h>
#include <malloc.h>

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
// The return runs on the main thread, when its loop has nothing else to do. It takes each
// arena's lock in turn while it hands back that arena's free chunks, one system call
// apiece, and a thread allocating from that arena waits for it. Run on a thread of its own,
// it was that thread a machine short of processors held back, lock in hand, while the main
// thread, which allocates from the main arena at every step, waited behind it: tens of
// seconds in which the host answered nothing. On the main thread nobody the host needs
// waits for a thread that waits for a processor. What keeps the return short (a few
// milliseconds, tens beside a hundred busy pages) is that little is left to return: the
// engine's own allocations in our process (its messages, a page's requests) are made in the
// engine's own allocator, which gives its free pages back by itself, and the bodies we
// stream are held in bounded pieces (docs/webkit.md).
constexpr guint kTrimDelaySeconds = 2;

guint pendingTrim = 0;  // the return's timer, then its idle turn; main thread

gboolean onIdle(gpointer) {
  pendingTrim = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

gboolean onTrimDue(gpointer) {
  // Below every page's and the host's own work: a return waits for a pass with nothing else.
  pendingTrim = g_idle_add_full(G_PRIORITY_LOW, onIdle, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void trimSoon() {
  if (!pendingTrim) pendingTrim = g_timeout_add_seconds(kTrimDelaySeconds, onTrimDue, nullptr);
}

}  // namespace wv_engine
