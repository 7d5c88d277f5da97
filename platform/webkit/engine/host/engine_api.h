#pragma once
// The boundary between platform/webkit and the engine library (libwardvane-webkitgtk.so),
// which alone links WebKitGTK, GTK and GLib. platform/webkit loads the library with dlopen
// at the first web view, so none of it is mapped into a process that never shows one.
// Plain C types only: the two sides are built together but the library must not need a
// symbol of ours, and ours none of its.
//
// Threads: every function is called on the main thread, and every host callback arrives
// there, from inside wv_engine_api::dispatch.

#include <poll.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { WV_ENGINE_API_VERSION = 15 };

// What the engine tells the view's owner. `view` is the host's pointer given to view_new.
enum wv_load_event { WV_LOAD_STARTED = 0, WV_LOAD_COMMITTED = 1, WV_LOAD_FINISHED = 2, WV_LOAD_FAILED = 3 };
enum wv_process_end {
  WV_PROCESS_CRASHED = 0,
  WV_PROCESS_MEMORY = 1,
  WV_PROCESS_BY_HOST = 2,
  WV_PROCESS_UNRESPONSIVE = 3,
  WV_PROCESS_PROCESSOR_TIME = 4  // a heavy ad: over its bound on processor time
};
enum wv_policy { WV_POLICY_USE = 0, WV_POLICY_IGNORE = 1 };

// What a page tells the host: a console line (`level` "log", "info", "warn", "error" or
// "debug"), an uncaught error (`source` and `line` where known, `line` 0 when not), what
// the engine answered for it (a refusal), a bridge message dropped (an error), or that its
// document leaves (every text empty). The texts are valid UTF-8, never null.
enum wv_page_message_kind { WV_PAGE_CONSOLE = 0, WV_PAGE_ERROR = 1, WV_PAGE_INFO = 2, WV_PAGE_LEAVING = 3 };
struct wv_page_message {
  int kind;
  const char* level;
  const char* text;
  const char* source;
  long line;
};

struct wv_engine_host {
  // A navigation of the page (any frame) or a window.open; answers a wv_policy.
  // `type` counts as the platform's navigation types (0 link ... 5 other);
  // `new_window` is set for window.open and target=_blank, and for a bridge message the
  // page posted: the answer is heard, nothing loads in this view either way.
  int (*navigation)(void* view, const char* uri, int type, int new_window, int user_gesture);
  void (*load)(void* view, int event, const char* uri, int error_code, const char* error_message);
  void (*message)(void* view, const struct wv_page_message* message);
  void (*process_ended)(void* view, int reason);
  // A request of a page for an http(s) resource. The host answers with request_finish,
  // request_begin or request_fail, now or later; `request` stays valid until then.
  void (*request)(void* view, void* request, const char* uri, const char* method, const char* const* headers,
                  const unsigned char* body, size_t body_size);
  // The page no longer wants the answer of `handle` (a request not answered yet, or the
  // body handle request_begin gave): it went away (navigated, its view released, its web
  // process ended). The host stops fetching and ends the handle as it would have
  // (request_fail, request_body_end), which the page no longer hears. Those a page
  // dropped together come newest first.
  void (*request_dropped)(void* handle);
  // A line for the host's log of what the engine did on its own, for no one view: what its
  // own network stack tried (it reaches no server), the engine's network process ended
  // over its bound. Valid UTF-8, never null. May be null.
  void (*log)(const char* line);
};

struct wv_engine_config {
  const char* extension_dir;     // folder of the web process extension
  // The host's bounds, none of them 0 (start refuses a config without them).
  unsigned memory_limit_mb;      // per web process
  double kill_threshold;         // of memory_limit_mb, in (0, 1]
  double watchdog_seconds;       // an unanswered ping this long ends the web process
  const char* display;           // the X display to open (its name, ":N")
  int collect_script_values;     // 0: the engine collects no script values in our process
  // The folder (ours alone, empty) where the engine keeps what pages store for their sites,
  // and the bytes of it one origin and all of them may take; no folder: kept in the
  // engine's memory, IndexedDB and the Cache API unbounded.
  const char* site_data_dir;
  unsigned long long origin_storage_bytes;
  unsigned long long total_storage_bytes;
  // The host's bounds on the requests of pages it holds at once: one page's, all pages'
  // together (divided among the pages open), and the least share of a page however many
  // are open. A page's web process refuses a request beyond its share (its credits) before
  // the host ever sees it. 0 for either of the first two: not bounded there.
  unsigned long long page_requests_outstanding;
  unsigned long long page_requests_in_all;
  unsigned long long page_requests_least_share;
};

// What start answers: 0 started (`error` may then hold a note of a setting the engine
// could not take, for the log); else the engine did not start, and why is in `error`.
enum { WV_START_OK = 0, WV_START_FAILED = 1, WV_START_DISPLAY_REFUSED = 2 };

struct wv_engine_api {
  int version;
  // A wv_start answer.
  int (*start)(const struct wv_engine_config* config, const struct wv_engine_host* host, char* error, size_t error_size);
  // The main loop hook: before the host's wait, the descriptors to wait on (the first
  // `max` of them written, the count of all returned in *count) and the longest wait in
  // milliseconds (-1: none); when they were more than `max`, `prepared` then writes all
  // `count` of that same pass. After the wait, the same descriptors with their revents.
  void (*prepare)(struct pollfd* fds, int max, int* count, int* timeout_ms);
  void (*dispatch)(struct pollfd* fds, int count);

  void* (*view_new)(void* host_view, int width, int height, const char* user_agent);
  void (*view_free)(void* view);
  void (*view_resize)(void* view, int width, int height);
  void (*view_set_user_agent)(void* view, const char* user_agent);
  // `another_page` 1: the host loads a page of its own choosing (another ad), whose bounds
  // start afresh; 0: a page's own navigation, or the host showing the same page again (its
  // reload, back, forward), which carries on under the bounds it had.
  void (*view_load_html)(void* view, const char* html, size_t size, const char* base_uri, int another_page);
  void (*view_stop)(void* view);
  // The result as the page's String() of it, or null with an error text.
  void (*view_evaluate)(void* view, const char* script, size_t size,
                        void (*done)(void* context, const char* result, const char* error), void* context);
  // The visible page as premultiplied RGBA rows (width*4 bytes each), or null when no
  // snapshot could be taken; the pixels are valid during the call only.
  void (*view_snapshot)(void* view, void (*done)(void* context, const unsigned char* rgba, int width, int height),
                        void* context);
  void (*view_click)(void* view, double x, double y);
  void (*view_terminate)(void* view);
  // Process id of the view's web process, 0 when none (or not yet known).
  int (*view_process_id)(void* view);

  // `headers`: name, value, ..., null. The pseudo-field ":url" (no header can be named so)
  // gives the URL the answer came from after redirects.
  void (*request_finish)(void* request, int status, const char* const* headers, const char* mime_type,
                         const unsigned char* body, size_t size);
  void (*request_fail)(void* request, const char* message);
  // 1: the page's own background is see-through where the page paints none (a view that
  // is not opaque); 0: the engine's white, as a browser shows a page.
  void (*view_set_transparent)(void* view, int transparent);

  // An answer whose body arrives in pieces: the status and headers go to the page now,
  // and the answer's body is a handle the host writes each piece to as it comes, then
  // ends once. `request` is answered with this (as with request_finish); the body handle
  // stays valid until request_body_end.
  void* (*request_begin)(void* request, int status, const char* const* headers, const char* mime_type);
  // 1 while the page may still read the body; 0 once it stopped reading (it went away or
  // gave up), so the host can stop fetching. The bytes are copied.
  int (*request_body_write)(void* body, const unsigned char* data, size_t size);
  // The end of the body: `message` null when it is whole, else the page sees a network
  // error where the body stops. Releases the handle.
  void (*request_body_end)(void* body, const char* message);
  // The bound on the resident memory of the view's web process (`megabytes` times
  // `kill_threshold`), held from the next process the view starts on; a call naming none (0
  // megabytes, a threshold outside (0, 1]) leaves the bound held.
  void (*view_set_memory_limit)(void* view, unsigned megabytes, double kill_threshold);
  // No more of the body will come, and it does not end: what the page had not read yet is
  // dropped, and its reads wait, as for a body still arriving, until it gives up on them.
  // The handle stays valid until request_body_end.
  void (*request_body_hold)(void* body);
  // The interface's orientation in degrees (0, 90, -90, 180), as the page's
  // window.orientation: every document of the view has it from its start, and the one
  // shown takes a change in order with the host's scripts and hears "orientationchange".
  void (*view_set_orientation)(void* view, int degrees);
  // The descriptors of the pass `prepare` just began, all of them (`count` as it answered).
  void (*prepared)(struct pollfd* fds, int count);
  // 1 (the default): the view's web process is ended as a heavy ad past its bound on
  // processor time (docs/webkit.md, "Processor time"), counted for one page the host loads
  // (`another_page`) whatever processes and documents it ran in since; 0: not (the
  // component's own page).
  void (*view_set_processor_bound)(void* view, int bounded);
  // The readings that bound takes: seconds on a clock that never goes back, and a process's
  // seconds on a CPU so far (negative: unreadable); null for the real ones. Called on a
  // thread of the engine's; for tests.
  void (*processor_readings)(double (*now)(void), double (*cpu_seconds)(int pid));
  // 1 (the default): the view's pages have their share of the host's bounds on requests
  // (page_requests_*) and no more; 0: not bounded (the component's own page, whose
  // requests never wait).
  void (*view_set_request_bound)(void* view, int bounded);
  // The bound on the resident memory of each of the engine's network processes, one for
  // each view's store (its storage, Blobs): past it the process is ended, and the engine
  // starts another as after a crash. Held from now; 0: none.
  void (*network_set_memory_limit)(unsigned megabytes);
  // Process id of the network process serving the view's store, 0 when none is known.
  int (*view_network_process_id)(void* view);
};

// The library's one exported symbol.
typedef const struct wv_engine_api* (*wv_engine_entry)(void);
#define WV_ENGINE_ENTRY_NAME "wv_engine_get"

#ifdef __cplusplus
}
#endif
