// The web process extension: every http(s) request a page makes (scripts, images, style
// sheets, XHR, fetch, frames, its navigations) leaves on our scheme, "wardvane-" before the
// page's own URL, so the host answers it through its own network stack. Only the host's
// own load of the main frame's document stays as it is: the host fetched it and loads its
// bytes with its true URL (host_loads.h). Each page also tells
// the host which process it runs in, when its main frame's document leaves, and what its
// documents write to their console or throw uncaught; and which headers of a request are
// the engine's own rather than the page's script's. A page's requests beyond the credits
// the host granted it are refused here (credit_spending.h).

#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <string>

#include "platform/webkit/engine/extension/body_gate.h"
#include "platform/webkit/engine/extension/credit_spending.h"
#include "platform/webkit/engine/extension/host_loads.h"
#include "platform/webkit/engine/shared/engine_thread.h"
#include "platform/webkit/engine/shared/request_credits.h"

namespace {

WebKitWebExtension* theExtension = nullptr;
// Pages whose next leaving the host started itself (by page id): the host loads the next
// document and has closed the page in its line already, so that leaving is not told.
GHashTable* hostLeaves = nullptr;

// ---- the engine's own headers of a request
//
// The host preflights a script's request to another origin that carries a header a page
// may not send there freely (preflight.h), as a browser does. Two kinds of such headers are
// the engine's, not the page's, and a browser adds them only after deciding on the
// preflight: those of a fetch's cache mode where the page set none ("no-store" and
// "reload": Pragma and Cache-Control "no-cache"; "no-cache": Cache-Control "max-age=0"),
// and an EventSource's (Cache-Control and Pragma "no-cache", Last-Event-ID). Their values
// are what a page could write by hand, which must be preflighted, so the request cannot
// tell: the extension names the engine's in kEngineHeaders, which the host takes off before
// anything leaves. A page's own header of that name is taken off first.
//
// A fetch or XMLHttpRequest of the window says what it asked for: the body gate's senders,
// in front of the window's fetch and XMLHttpRequest's send, tell it around the engine's
// call, in which the engine sends the request (body_gate.h's askedOfTheCallRunning):
// whether the page set either header itself and, for a fetch whose options name a cache
// mode (or a Request), that mode, read of the Request the engine is handed through the
// engine's own accessors taken as the window was made. So what the page's options say
// when read again, or a page's change to Request or Headers, cannot make a header of its
// own the engine's. A fetch of a URL alone goes straight on: it sets no header. A request
// the engine sends later (a worker's) names nothing and is preflighted on all its
// headers: too strict, never too lax. An EventSource's request is known by its shape, sent
// outside any call of the page's: a GET with the headers above; a request of that shape
// sends nothing an EventSource of the page could not.
constexpr const char* kEngineHeaders = "X-Wardvane-Engine-Headers";

bool headerIs(SoupMessageHeaders* headers, const char* name, const char* value) {
  const char* v = soup_message_headers_get_one(headers, name);
  return v && g_ascii_strcasecmp(v, value) == 0;
}

// A byte the host's safelist never lets through a header of a page's.
bool hasUnsafeByte(const char* value) {
  for (const char* c = value; *c; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if ((b < 0x20 && b != '\t') || b == 0x7f || std::strchr("\"():<>?@[\\]{}", b)) return true;
  }
  return false;
}

// Takes off any kEngineHeaders the page set and names the engine's own headers of
// `request`, if it has any.
void nameEngineHeaders(WebKitWebPage* page, WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return;
  soup_message_headers_remove(headers, kEngineHeaders);
  std::string names;
  auto name = [&](const char* header) { names += (names.empty() ? "" : ", ") + std::string(header); };
  if (const wv_extension::RequestAsked* asked = wv_extension::askedOfTheCallRunning(webkit_web_page_get_id(page))) {
    const bool noStore = asked->cache == "no-store" || asked->cache == "reload";
    if (noStore && !asked->cacheControl && headerIs(headers, "Cache-Control", "no-cache")) name("cache-control");
    if (asked->cache == "no-cache" && !asked->cacheControl && headerIs(headers, "Cache-Control", "max-age=0"))
      name("cache-control");
    if (noStore && !asked->pragma && headerIs(headers, "Pragma", "no-cache")) name("pragma");
  } else if (g_strcmp0(webkit_uri_request_get_http_method(request), "GET") == 0 &&
             headerIs(headers, "Accept", "text/event-stream") && headerIs(headers, "Cache-Control", "no-cache")) {
    name("cache-control");
    if (headerIs(headers, "Pragma", "no-cache")) name("pragma");
    const char* last = soup_message_headers_get_one(headers, "Last-Event-ID");
    if (last && !hasUnsafeByte(last)) name("last-event-id");
  }
  if (!names.empty()) soup_message_headers_replace(headers, kEngineHeaders, names.c_str());
}

wv_extension::HostLoads& hostLoadsOf(WebKitWebPage* page) {
  auto* loads = static_cast<wv_extension::HostLoads*>(g_object_get_data(G_OBJECT(page), "wardvane-host-loads"));
  if (!loads) {
    loads = new wv_extension::HostLoads;
    g_object_set_data_full(G_OBJECT(page), "wardvane-host-loads", loads,
                           [](gpointer p) { delete static_cast<wv_extension::HostLoads*>(p); });
  }
  return *loads;
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  // The host's own load of the page's document goes on as it is (host_loads.h); a page's
  // navigation, to its own address too, goes to the host like the rest, which then loads
  // it itself, and so does a frame's document of that address.
  const char* pageURI = webkit_web_page_get_uri(page);
  SoupMessageHeaders* fields = webkit_uri_request_get_http_headers(request);
  const char* mode = fields ? soup_message_headers_get_one(fields, "Sec-Fetch-Mode") : nullptr;
  const char* dest = fields ? soup_message_headers_get_one(fields, "Sec-Fetch-Dest") : nullptr;
  if (pageURI && hostLoadsOf(page).take(uri, pageURI, mode ? mode : "", dest ? dest : "")) return FALSE;
  const bool web = g_ascii_strncasecmp(uri, "http://", 7) == 0 || g_ascii_strncasecmp(uri, "https://", 8) == 0;
  // A frame's document came through our scheme, so its relative addresses are in it too:
  // they go to the host as they are, through the same gate.
  const bool ours = g_ascii_strncasecmp(uri, "wardvane-http://", 16) == 0 ||
                    g_ascii_strncasecmp(uri, "wardvane-https://", 17) == 0;
  if (!web && !ours) return FALSE;
  // A body leaves a page only as bytes (body_gate.h); TRUE cancels the request.
  if (wv_extension::refuseRequest(page, request)) return TRUE;
  // Nor beyond the page's credits: the host has no room for it (credit_spending.h).
  if (!wv_extension::spendCredit(page, request)) return TRUE;
  nameEngineHeaders(page, request);
  if (web) {
    gchar* changed = g_strconcat("wardvane-", uri, nullptr);
    webkit_uri_request_set_uri(request, changed);
    g_free(changed);
  }
  return FALSE;
}

bool dispatchedByTheEngine(JSCContext* context, JSCValue* event);

// The main frame's document leaves (its beforeunload): the engine stops its loads next, so
// the host hears of it first, in order with the requests it took, and closes the page in
// its line. Said from here, not from a script of the page's: a message a page's script
// posts while its document leaves holds up the next document's load by a round trip. A
// beforeunload the page dispatched itself is no leaving: its requests go on.
void onLeaving(JSCValue* event, gpointer data) {
  JSCContext* context = jsc_context_get_current();
  if (!context || !event || !jsc_value_is_object(event) || !dispatchedByTheEngine(context, event)) return;
  const guint64 id = GPOINTER_TO_SIZE(data);
  if (g_hash_table_remove(hostLeaves, data)) return;
  WebKitWebPage* page = theExtension ? webkit_web_extension_get_page(theExtension, id) : nullptr;
  if (!page) return;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("wardvane-leaving", nullptr), nullptr, nullptr,
                                       nullptr);
}

// ---- console lines and uncaught errors
//
// Every document that may run scripts (every frame's) gets console functions of ours and
// listeners for its uncaught errors and rejections as its window is made, before any of
// its scripts runs.
// They are native functions, not a script of ours run in each document: parsing and
// running such a script, and its reach for a message channel, was a few percent of a
// banner's load. What they tell goes to the host as a message of the page's, which a
// page's script cannot post. They keep no value of the page's (one held here would keep
// its whole window alive), so the engine's own console functions are not called on. What
// a page still writes through them (a realm without our installs, a console function we do
// not replace) the engine tells the extension as text, and it is told the same way.

constexpr std::size_t kMaxText = 2000;    // characters of a line's text
constexpr std::size_t kMaxSource = 500;   // characters of its source URL
constexpr const char* kLevels[] = {"log", "info", "warn", "error", "debug"};

struct Hook {
  guint64 page;
  const char* level;  // a console function's; null for the error listeners
};

// The text cut to its first characters (never inside one), and made valid UTF-8: a page's
// string may hold a lone surrogate, which the engine's conversion leaves as invalid bytes.
std::string cut(const char* text, std::size_t characters) {
  gchar* valid = g_utf8_make_valid(text ? text : "", -1);
  const char* end = valid;
  for (std::size_t i = 0; i < characters && *end; ++i) end = g_utf8_next_char(end);
  std::string out(valid, static_cast<std::size_t>(end - valid));
  g_free(valid);
  return out;
}

// A value as the page would write it: a string as it is, an error as its name and message,
// anything else as JSON or, where JSON says nothing, as a string. False when even that
// throws: the line is not told.
bool valueText(JSCContext* context, JSCValue* value, std::string& out) {
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
    return !jsc_context_get_exception(context);
  }
  const bool isError = jsc_value_is_object(value) && jsc_value_object_is_instance_of(value, "Error");
  jsc_context_clear_exception(context);
  if (isError) {
    JSCValue* name = jsc_value_object_get_property(value, "name");
    JSCValue* message = jsc_value_object_get_property(value, "message");
    gchar* nameText = name ? jsc_value_to_string(name) : nullptr;
    gchar* messageText = message ? jsc_value_to_string(message) : nullptr;
    const bool told = !jsc_context_get_exception(context);
    if (told) out = std::string(nameText ? nameText : "") + ": " + (messageText ? messageText : "");
    g_free(nameText);
    g_free(messageText);
    if (name) g_object_unref(name);
    if (message) g_object_unref(message);
    if (told) return true;
    jsc_context_clear_exception(context);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    if (json) {
      out = json;
      g_free(json);
      return true;
    }
    jsc_context_clear_exception(context);
  }
  gchar* text = jsc_value_to_string(value);
  const bool told = text && !jsc_context_get_exception(context);
  if (told) out = text;
  g_free(text);
  return told;
}

// A property of an object as a string, "" when it is missing or false (`value || ''`).
std::string propertyText(JSCContext* context, JSCValue* object, const char* name) {
  std::string out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value && jsc_value_to_boolean(value)) {
    gchar* text = jsc_value_to_string(value);
    if (text && !jsc_context_get_exception(context)) out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

std::string documentURL(JSCContext* context) {
  JSCValue* window = jsc_context_get_global_object(context);
  JSCValue* location = jsc_value_object_get_property(window, "location");
  std::string url = location && jsc_value_is_object(location) ? propertyText(context, location, "href") : std::string();
  if (location) g_object_unref(location);
  g_object_unref(window);
  return url;
}

// Every line told waits for the host's word that it was read. A page writes as fast as its
// script runs, far faster than a host takes lines in: unbounded, what it writes would
// queue in the host's process without end (memory, one pass of the host's loop taking
// whatever came, tens of thousands of queued lines freed at once when the view goes). At most
// kOnTheirWay lines of a page travel at once, so one pass of the host's loop takes a few
// lines of each page; up to kWaiting more wait here (as many as a view keeps: a burst it
// could keep whole arrives whole). Lines written beyond those are counted, and the count
// is told in their place, in order with the lines around it.
constexpr std::size_t kOnTheirWay = 16;
constexpr std::size_t kWaiting = wv_engine::kConsoleLinesKept;

struct Line {
  std::string kind, level, text, source;
  long line;
};

struct Outbox {
  std::size_t onTheirWay = 0;
  std::deque<Line> waiting;
  unsigned long long dropped = 0;  // since the last line that waits or went
};

Outbox& outboxOf(WebKitWebPage* page) {
  auto* outbox = static_cast<Outbox*>(g_object_get_data(G_OBJECT(page), "wardvane-outbox"));
  if (!outbox) {
    outbox = new Outbox;
    g_object_set_data_full(G_OBJECT(page), "wardvane-outbox", outbox, [](gpointer p) { delete static_cast<Outbox*>(p); });
  }
  return *outbox;
}

void onLineRead(GObject*, GAsyncResult* result, gpointer data);

// Sends what waits, as far as lines may travel; the count of lines dropped takes the first
// free place of those waiting, so that every count is told even if the page writes no more.
void sendWaiting(WebKitWebPage* page, Outbox& outbox) {
  for (;;) {
    if (outbox.dropped && outbox.waiting.size() < kWaiting) {
      outbox.waiting.push_back({"info", "",
                                std::to_string(outbox.dropped) +
                                    " console lines dropped: the page wrote them faster than the host took them in",
                                "", 0});
      outbox.dropped = 0;
    }
    if (outbox.onTheirWay >= kOnTheirWay || outbox.waiting.empty()) return;
    const Line& l = outbox.waiting.front();
    GVariant* parameters =
        g_variant_new("(ssssx)", l.kind.c_str(), l.level.c_str(), l.text.c_str(), l.source.c_str(), gint64{l.line});
    ++outbox.onTheirWay;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("wardvane-console", parameters), nullptr,
                                         onLineRead, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
    outbox.waiting.pop_front();
  }
}

// The host read a line (or its view is gone, which answers the same way): one more may go.
void onLineRead(GObject*, GAsyncResult* result, gpointer data) {
  WebKitWebPage* page = theExtension ? webkit_web_extension_get_page(theExtension, GPOINTER_TO_SIZE(data)) : nullptr;
  if (!page) return;
  GError* error = nullptr;
  if (WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, &error)) g_object_unref(reply);
  g_clear_error(&error);
  Outbox& outbox = outboxOf(page);
  if (outbox.onTheirWay > 0) --outbox.onTheirWay;
  sendWaiting(page, outbox);
}

// The texts are valid UTF-8 (cut).
void tell(guint64 pageId, const char* kind, const char* level, const std::string& text, const std::string& source,
          long line) {
  WebKitWebPage* page = theExtension ? webkit_web_extension_get_page(theExtension, pageId) : nullptr;
  if (!page) return;
  Outbox& outbox = outboxOf(page);
  if (outbox.waiting.size() >= kWaiting) {  // dropped ones are told once a place frees
    ++outbox.dropped;
    return;
  }
  outbox.waiting.push_back({kind, level ? level : "", cut(text.c_str(), kMaxText), cut(source.c_str(), kMaxSource), line});
  sendWaiting(page, outbox);
}

// console.log and its kin: the arguments' texts joined by spaces.
void onConsole(GPtrArray* arguments, gpointer data) {
  const auto* hook = static_cast<const Hook*>(data);
  JSCContext* context = jsc_context_get_current();
  if (!context) return;
  jsc_context_clear_exception(context);  // one our calls left would be thrown at the page
  std::string text;
  for (guint i = 0; i < arguments->len; ++i) {
    std::string one;
    if (!valueText(context, static_cast<JSCValue*>(g_ptr_array_index(arguments, i)), one)) {
      jsc_context_clear_exception(context);
      return;
    }
    if (i) text += ' ';
    text += one;
    if (text.size() > 4 * kMaxText) break;  // cut to kMaxText characters anyway
  }
  tell(hook->page, "console", hook->level, text, documentURL(context), -1);
}

// Whether the engine itself dispatched `event`: a page's script can dispatch an event of
// any kind with any fields, but its isTrusted is false (an own property no page can
// redefine).
bool dispatchedByTheEngine(JSCContext* context, JSCValue* event) {
  jsc_context_clear_exception(context);  // one our calls left would be thrown at the page
  JSCValue* trusted = jsc_value_object_get_property(event, "isTrusted");
  const bool yes = trusted && jsc_value_is_boolean(trusted) && jsc_value_to_boolean(trusted);
  if (trusted) g_object_unref(trusted);
  jsc_context_clear_exception(context);
  return yes;
}

void onError(JSCValue* event, gpointer data) {
  const auto* hook = static_cast<const Hook*>(data);
  JSCContext* context = jsc_context_get_current();
  if (!context || !event || !jsc_value_is_object(event)) return;
  if (!dispatchedByTheEngine(context, event)) return;
  const bool isError = jsc_value_object_is_instance_of(event, "ErrorEvent");
  jsc_context_clear_exception(context);  // a page may have taken ErrorEvent away
  if (!isError) return;
  JSCValue* message = jsc_value_object_get_property(event, "message");
  gchar* text = message ? jsc_value_to_string(message) : nullptr;
  const std::string source = propertyText(context, event, "filename");
  JSCValue* line = jsc_value_object_get_property(event, "lineno");
  const double lineNo = line && jsc_value_to_boolean(line) ? jsc_value_to_double(line) : 0;
  if (!jsc_context_get_exception(context))
    tell(hook->page, "error", nullptr, text ? text : "", source, lineNo > 0 && lineNo < 1e9 ? static_cast<long>(lineNo) : 0);
  jsc_context_clear_exception(context);
  g_free(text);
  if (message) g_object_unref(message);
  if (line) g_object_unref(line);
}

void onRejection(JSCValue* event, gpointer data) {
  const auto* hook = static_cast<const Hook*>(data);
  JSCContext* context = jsc_context_get_current();
  if (!context || !event || !jsc_value_is_object(event)) return;
  // Not asked whether the engine dispatched it: this engine dispatches its own rejection
  // events as untrusted. A page's own says no more than an unhandled Promise.reject of its
  // would: the text is the page's either way, and the source is the document's, never the
  // event's.
  jsc_context_clear_exception(context);
  JSCValue* reason = jsc_value_object_get_property(event, "reason");
  std::string text;
  if (reason && valueText(context, reason, text))
    tell(hook->page, "error", nullptr, "Unhandled promise rejection: " + cut(text.c_str(), kMaxText), documentURL(context), 0);
  jsc_context_clear_exception(context);
  if (reason) g_object_unref(reason);
}

void freeHook(gpointer hook) { delete static_cast<Hook*>(hook); }

// What reaches the engine's own console functions, by the engine's word: those of a realm
// our installs never reach (a frame sandboxed without scripts, whose window its parent
// takes and calls), and those we do not replace (console.table, trace, assert...). Only
// the page's console calls, as the engine's text of them: what the engine says of its own
// (a blocked load, a script refused) and uncaught errors (the listeners' already) stay out.
void onEngineConsole(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  if (webkit_console_message_get_source(message) != WEBKIT_CONSOLE_MESSAGE_SOURCE_CONSOLE_API) return;
  const char* level = "log";
  switch (webkit_console_message_get_level(message)) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO: level = "info"; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING: level = "warn"; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR: level = "error"; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG: level = "debug"; break;
    default: break;
  }
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  tell(webkit_web_page_get_id(page), "console", level, text ? text : "", source ? source : "", -1);
}

void hookConsole(JSCContext* context, JSCValue* window, guint64 page) {
  JSCValue* console = jsc_value_object_get_property(window, "console");
  if (console && jsc_value_is_object(console)) {
    for (const char* level : kLevels) {
      JSCValue* function = jsc_value_new_function_variadic(context, level, G_CALLBACK(onConsole), new Hook{page, level},
                                                           freeHook, G_TYPE_NONE);
      jsc_value_object_set_property(console, level, function);
      g_object_unref(function);
    }
  }
  if (console) g_object_unref(console);
  const struct {
    const char* event;
    GCallback callback;
  } listeners[] = {{"error", G_CALLBACK(onError)}, {"unhandledrejection", G_CALLBACK(onRejection)}};
  for (const auto& l : listeners) {
    JSCValue* listener = jsc_value_new_function(context, nullptr, l.callback, new Hook{page, nullptr}, freeHook,
                                                G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* result = jsc_value_object_invoke_method(window, "addEventListener", G_TYPE_STRING, l.event,
                                                      JSC_TYPE_VALUE, listener, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(listener);
  }
  jsc_context_clear_exception(context);
}

// ---- camera, microphone and screen capture
//
// A page asking for them is answered no at once, as a browser with nobody to ask: the
// engine's own request never answers in a view of ours (nothing is ever granted or refused,
// the page waits for good), so getUserMedia and getDisplayMedia are ours, native functions
// that reject with the NotAllowedError a refusal gives. Made only when called.

JSCValue* onMediaCapture(GPtrArray*, gpointer) {
  JSCContext* context = jsc_context_get_current();
  if (!context) return nullptr;
  jsc_context_clear_exception(context);
  JSCValue* refused = jsc_context_evaluate(
      context, "Promise.reject(new DOMException('Permission denied', 'NotAllowedError'))", -1);
  jsc_context_clear_exception(context);
  return refused;
}

void refuseMediaCapture(JSCContext* context, JSCValue* window) {
  JSCValue* devices = jsc_value_object_get_property(window, "MediaDevices");
  JSCValue* prototype =
      devices && jsc_value_is_object(devices) ? jsc_value_object_get_property(devices, "prototype") : nullptr;
  if (prototype && jsc_value_is_object(prototype)) {
    for (const char* name : {"getUserMedia", "getDisplayMedia"}) {
      JSCValue* function = jsc_value_new_function_variadic(context, name, G_CALLBACK(onMediaCapture), nullptr,
                                                           nullptr, JSC_TYPE_VALUE);
      jsc_value_object_set_property(prototype, name, function);
      g_object_unref(function);
    }
  }
  if (prototype) g_object_unref(prototype);
  if (devices) g_object_unref(devices);
  jsc_context_clear_exception(context);
}

// Our installs go in as each window is made, which the engine tells only of a window that
// may run scripts. A frame sandboxed without them gets none, while a same-origin parent can
// take its window and call the engine's own functions there; so what must hold in every
// realm holds without an install: its document.cookie is the engine's, which is off, and
// the engine's store takes no cookie (cookie_bound.h), its bodies are refused unsealed
// (body_gate.h), its sockets by the content rules, and its console lines come as the
// engine's (onEngineConsole). Its getUserMedia never settles (nothing is granted), and its
// listeners, a refused socket's too, never run.
void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* window = jsc_context_get_global_object(context);
  hookConsole(context, window, webkit_web_page_get_id(page));
  refuseMediaCapture(context, window);
  // One script of ours a window: the body gate's senders, which also tell what a request
  // asked for (nameEngineHeaders) and close a refused WebSocket.
  const std::string gateFailed = wv_extension::installBodyGate(context, webkit_web_page_get_id(page));
  if (!gateFailed.empty())
    tell(webkit_web_page_get_id(page), "error", nullptr,
         "the body gate is not in place, every body of this document is refused: " + gateFailed, "", 0);
  if (!webkit_frame_is_main_frame(frame)) {
    g_object_unref(window);
    g_object_unref(context);
    return;
  }
  gpointer key = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  // A new document: whatever the host said of the one before is over.
  g_hash_table_remove(hostLeaves, key);
  JSCValue* listener =
      jsc_value_new_function(context, nullptr, G_CALLBACK(onLeaving), key, nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* result = jsc_value_object_invoke_method(window, "addEventListener", G_TYPE_STRING, "beforeunload",
                                                    JSC_TYPE_VALUE, listener, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(listener);
  g_object_unref(window);
  g_object_unref(context);
}

// The host loads the next document itself ("wardvane-host-leaves", true), or gave that
// load up (false); the address it loads, just before each load ("wardvane-host-loads").
gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  if (wv_extension::takeGrant(page, message)) return TRUE;
  GVariant* value = webkit_user_message_get_parameters(message);
  if (g_strcmp0(webkit_user_message_get_name(message), "wardvane-host-loads") == 0) {
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      // Spelt as the engine spells the request's address.
      WebKitURIRequest* parsed = webkit_uri_request_new(g_variant_get_string(value, nullptr));
      if (const char* uri = webkit_uri_request_get_uri(parsed)) hostLoadsOf(page).announce(uri);
      g_object_unref(parsed);
    }
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "wardvane-host-leaves") != 0) return FALSE;
  gpointer key = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value))
    g_hash_table_add(hostLeaves, key);
  else
    g_hash_table_remove(hostLeaves, key);
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
  g_signal_connect(page, "console-message-sent", G_CALLBACK(onEngineConsole), nullptr);
  // The host holds this process to its memory bound from a thread of its own, which needs
  // to know the process; it checks the claim (a child of its own, a web process).
  WebKitUserMessage* message =
      webkit_user_message_new("wardvane-process", g_variant_new_int32(static_cast<gint32>(getpid())));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

}  // namespace

// The host hands the extension the seal its gate puts on the bodies it lets through, and
// the credits its page holds before the host's first grant.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  wv_engine::extensionMainThread() = std::this_thread::get_id();
  auto* given = const_cast<GVariant*>(data);
  const gchar* seal = nullptr;
  guint64 first = wv_engine::kFirstCredits;
  if (given && g_variant_is_of_type(given, G_VARIANT_TYPE("(st)"))) g_variant_get(given, "(&st)", &seal, &first);
  wv_extension::setBodySeal(seal);
  wv_extension::setFirstCredits(first);
  theExtension = extension;
  hostLeaves = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
