// The requests of pages, handed to the host and answered from it: held until answered or
// dropped, their origins, frames sent on (engine_state.h).

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/webkit/engine/host/body_stream.h"
#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/shared/body_seal.h"
#include "platform/webkit/engine/shared/request_credits.h"

namespace wv_engine {

// ---- origins

// The origin (scheme, host, port) of an http(s) URL or an origin text, normalized so two
// of them compare as browsers compare origins; "" for anything else (an opaque "null").
std::string originOf(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (!uri) return "";
  std::string out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    const std::string lowerScheme = s;
    int port = g_uri_get_port(uri);
    if ((lowerScheme == "http" && port == 80) || (lowerScheme == "https" && port == 443)) port = -1;
    if (lowerScheme == "http" || lowerScheme == "https") {
      out = lowerScheme + "://" + (std::strchr(h, ':') ? "[" + std::string(h) + "]" : std::string(h));
      if (port > 0) out += ":" + std::to_string(port);
    }
    g_free(s);
    g_free(h);
  }
  g_uri_unref(uri);
  return out;
}

// What the engine calls the page's origin (its "Origin" header: the document's true one,
// or our scheme's form for a frame's document, which came through our scheme) as the
// page's servers know it.
std::string trueOrigin(const char* engineOrigin) {
  return engineOrigin && *engineOrigin ? originOf(originalURI(engineOrigin)) : std::string();
}

// ---- requests of pages

const char* requestHeader(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  return headers ? soup_message_headers_get_one(headers, name) : nullptr;
}

// Whether the page that made the request may read its answer as its own: the request's
// true URL is of the page's true origin. Only then does the answer get the CORS headers
// the engine needs to see through our scheme; any other origin's answer is read by the
// engine's CORS rules on that origin's own headers, as in a browser.
bool isSameOrigin(WebKitURISchemeRequest* request, const std::string& uri) {
  const std::string page = trueOrigin(requestHeader(request, "Origin"));
  return !page.empty() && page == originOf(uri);
}

// The engine keeps each request it hands us until it is answered, or until the page that
// made it goes away (navigated, its view released, its web process ended): then it lets go
// of the request without a word, also while its answer's body streams. We hold each by a
// toggle reference, which tells when ours is the last one left: the host then hears that
// the page dropped it, so its fetch stops at once instead of at a time-out.
struct HeldRequests {
  struct Entry {
    std::uint64_t serial = 0;
    GInputStream* body = nullptr;  // once the answer's head went to the page
  };
  std::uint64_t nextSerial = 1;
  std::unordered_map<WebKitURISchemeRequest*, Entry> held;
  std::unordered_map<GInputStream*, WebKitURISchemeRequest*> bodies;
  // Told at the next passes, newest (highest serial) first.
  std::priority_queue<std::pair<std::uint64_t, WebKitURISchemeRequest*>> dropped;
  guint idle = 0;
};

HeldRequests& heldRequests() {
  static HeldRequests* h = new HeldRequests();
  return *h;
}

// At most this many drops are told in one pass of the loop: a page that goes away with
// thousands of requests out does not keep the loop from everything else.
constexpr std::size_t kDropsPerPass = 256;

gboolean tellDropped(gpointer) {
  auto& h = heldRequests();
  // Newest first: a page's requests still waiting for a connection leave before those
  // that hold one, so freed connections do not go to requests about to be dropped too.
  for (std::size_t n = 0; n < kDropsPerPass && !h.dropped.empty(); ++n) {
    const auto [serial, request] = h.dropped.top();
    h.dropped.pop();
    auto found = h.held.find(request);
    // Answered meanwhile, or no longer only ours (an address used again).
    if (found == h.held.end() || found->second.serial != serial || G_OBJECT(request)->ref_count != 1) continue;
    void* handle = found->second.body ? static_cast<void*>(found->second.body) : static_cast<void*>(request);
    if (engine().host.request_dropped) engine().host.request_dropped(handle);
  }
  if (!h.dropped.empty()) return G_SOURCE_CONTINUE;
  h.idle = 0;
  return G_SOURCE_REMOVE;
}

// Runs inside the engine's own unref: nothing is answered from here.
void onToggle(gpointer, GObject* object, gboolean isLast) {
  if (!isLast) return;
  auto& h = heldRequests();
  auto* request = WEBKIT_URI_SCHEME_REQUEST(object);
  auto found = h.held.find(request);
  if (found == h.held.end()) return;  // being answered: the engine let go on our answer
  h.dropped.emplace(found->second.serial, request);
  if (!h.idle) h.idle = g_idle_add_full(G_PRIORITY_HIGH, tellDropped, nullptr, nullptr);
}

void holdRequest(WebKitURISchemeRequest* request) {
  auto& h = heldRequests();
  h.held[request] = {h.nextSerial++, nullptr};
  g_object_add_toggle_ref(G_OBJECT(request), onToggle, nullptr);
}

// The host answered or ended the request: it is ours no longer. Call before answering the
// engine, so that the engine letting go on the answer is no drop.
void forgetRequest(WebKitURISchemeRequest* request) {
  auto& h = heldRequests();
  auto found = h.held.find(request);
  if (found == h.held.end()) return;
  if (found->second.body) h.bodies.erase(found->second.body);
  h.held.erase(found);
}

// Our hold goes: the last reference, where the engine let go already.
void releaseRequest(WebKitURISchemeRequest* request) {
  g_object_remove_toggle_ref(G_OBJECT(request), onToggle, nullptr);
}

bool isNavigation(WebKitURISchemeRequest* request);
bool hasHeader(WebKitURISchemeRequest* request, const char* name, const char* value);
bool answerFromHeld(View* v, WebKitURISchemeRequest* request, const std::string& uri);

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* web = webkit_uri_scheme_request_get_web_view(request);
  View* v = web ? viewOf(web) : nullptr;
  const std::string uri = originalURI(webkit_uri_scheme_request_get_uri(request));
  if (v) ++v->ping.requestsHeard;  // the page is answering its messages (watchdog.cpp)
  if (v) creditsHeard(v, requestHeader(request, kCreditHeader));
  if (!v || !engine().host.request) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "no view");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (!v->navigation.handedOver.empty() && uri == v->navigation.handedOver) {
    v->navigation.handedOver.clear();
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "loaded by the host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (isNavigation(request) && answerFromHeld(v, request, uri)) return;
  std::vector<std::string> lines;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      // Ours alone, never passed on.
      if (g_ascii_strcasecmp(name, kBodySealHeader) == 0 || g_ascii_strcasecmp(name, kCreditHeader) == 0) continue;
      lines.emplace_back(name);
      // A frame's document came through our scheme, so the engine names its origin and
      // address in our scheme's form: its servers hear the true ones.
      const bool address = g_ascii_strcasecmp(name, "Origin") == 0 || g_ascii_strcasecmp(name, "Referer") == 0;
      lines.emplace_back(address ? originalURI(value) : std::string(value));
    }
  }
  std::vector<const char*> flat;
  for (auto& l : lines) flat.push_back(l.c_str());
  flat.push_back(nullptr);
  // Only a body of bytes is read here: the web process extension lets a request with a
  // body leave its page only as bytes (engine/body_gate.cpp), since the engine, asked here
  // for a body holding a Blob, would resolve it where no blob registry exists and crash.
  // So a body is read only under the extension's seal; a request with a body without it
  // (one that did not come through the gate, whatever way it came) fails, unread. The page
  // was held to the bound already; one over it, or one whose read fails, fails whole here,
  // and is never sent cut short.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool sealed = !engine().bodySeal.empty() && hasHeader(request, kBodySealHeader, engine().bodySeal.c_str());
  const bool bodiless = !method || g_ascii_strcasecmp(method, "GET") == 0 || g_ascii_strcasecmp(method, "HEAD") == 0;
  if (!sealed && !bodiless) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "request body not let through by its page's gate");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::vector<unsigned char> body;
  GInputStream* in = sealed ? webkit_uri_scheme_request_get_http_body(request) : nullptr;
  if (in) {
    const BodyRead read = readRequestBody(in, kMaxRequestBody, body);
    g_object_unref(in);
    if (read != BodyRead::Whole) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                        read == BodyRead::TooLarge ? "request body too large" : "request body unreadable");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
  }
  holdRequest(request);
  creditsHandedOver(v, request);
  engine().host.request(v->host, request, uri.c_str(), method ? method : "GET", flat.data(),
                        body.empty() ? nullptr : body.data(), body.size());
}

void requestFail(void* opaque, const char* message);
bool respond(void* opaque, int status, const char* const* headers, const char* mimeType, GInputStream* stream,
             gint64 length, bool streamed);

bool hasHeader(WebKitURISchemeRequest* request, const char* name, const char* value) {
  const char* got = requestHeader(request, name);
  return got && g_ascii_strcasecmp(got, value) == 0;
}

// A frame's document (a navigation of a frame: our scheme never sees the main frame's).
bool isNavigation(WebKitURISchemeRequest* request) { return hasHeader(request, "Sec-Fetch-Mode", "navigate"); }

// What an answer is matched by: its origin, then its path and query with escapes undone,
// without fragment, so our stack's and the engine's spelling of one address compare equal.
std::string addressKey(const std::string& text) {
  std::string key = originOf(text);
  GUri* uri = key.empty() ? nullptr
                          : g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                                        nullptr);
  if (!uri) return text;
  auto unescaped = [](const char* part) {
    gchar* plain = g_uri_unescape_string(part, nullptr);
    std::string out = plain ? plain : part;  // a broken escape stays as written
    g_free(plain);
    return out;
  };
  const char* path = g_uri_get_path(uri);
  key += unescaped(path && *path ? path : "/");
  if (const char* query = g_uri_get_query(uri)) key += "?" + unescaped(query);
  g_uri_unref(uri);
  return key;
}

// ---- frames sent on

// An answer given to the engine through our scheme cannot redirect, and our stack follows
// redirects itself: a frame's document would be shown under the address the frame asked
// for, with that address's origin, so a frame sent on to another origin would be read by
// its parent as its own, and relative addresses in it would resolve against the wrong
// place. So such a document is held, and the frame gets a document that at once sends it
// on to where the answer came from, replacing itself as a redirect leaves no history; the
// frame's request for that address gets the held answer, so nothing is fetched twice. A
// frame that runs no script (a sandbox without scripts) stays on that empty document.
// Held answers nobody came for within kHeldSeconds, and the one whose next piece takes a
// view's held bytes over the document bound, are dropped, and the host stops fetching them.
// A view holds kMaxHeldPerView at most; a frame sent on beyond that fails instead, which
// also ends any loop of frames sent on.
constexpr std::size_t kMaxHeldPerView = 32;
constexpr guint kHeldSeconds = 30;
constexpr std::size_t kMaxHeldUnread = 4u << 20;
constexpr const char* kHeldData = "wardvane-held";

struct HeldAnswer {
  View* view = nullptr;
  std::string key;                  // addressKey of where the answer came from
  int status = 200;
  std::vector<std::string> fields;  // name, value, ..., as the host gave them
  std::string mimeType;
  GInputStream* stream = nullptr;   // our reference
  gint64 length = -1;
  bool hostEnded = false;           // the host wrote the whole body (or gave up on it)
  guint expiry = 0;
};

// Takes `h` off its view's list; the caller owns it then.
void unlistHeld(HeldAnswer* h) {
  auto& list = h->view->held;
  list.erase(std::remove(list.begin(), list.end(), h), list.end());
  if (h->expiry) g_source_remove(h->expiry);
  h->expiry = 0;
  g_object_set_data(G_OBJECT(h->stream), kHeldData, nullptr);
}

// Lets go of an answer nobody came for: its stream is closed, so the host hears at its next
// piece that nobody reads; with `tellHost`, the host hears at once that the page dropped
// it (not from inside the host's own write, which learns it from the write's result).
void dropHeld(HeldAnswer* h, bool tellHost) {
  unlistHeld(h);
  if (tellHost && !h->hostEnded && wv_engine::isBodyStream(h->stream) && engine().host.request_dropped)
    engine().host.request_dropped(h->stream);
  g_input_stream_close(h->stream, nullptr, nullptr);
  g_object_unref(h->stream);
  delete h;
}

gboolean onHeldExpired(gpointer data) {
  auto* h = static_cast<HeldAnswer*>(data);
  h->expiry = 0;
  dropHeld(h, true);
  return G_SOURCE_REMOVE;
}

// Answers the frame's request of a held answer's address with it. False where none is held.
bool answerFromHeld(View* v, WebKitURISchemeRequest* request, const std::string& uri) {
  const std::string key = addressKey(uri);
  auto it = std::find_if(v->held.begin(), v->held.end(), [&](HeldAnswer* h) { return h->key == key; });
  if (it == v->held.end()) return false;
  HeldAnswer* h = *it;
  unlistHeld(h);
  std::vector<const char*> flat;
  for (const auto& f : h->fields) flat.push_back(f.c_str());
  flat.push_back(nullptr);
  // Held as a request handed to the host is; a body still coming keeps it held to its end.
  holdRequest(request);
  const bool streamed = wv_engine::isBodyStream(h->stream) && !h->hostEnded;
  respond(request, h->status, flat.data(), h->mimeType.c_str(), h->stream, h->length, streamed);
  g_object_unref(h->stream);
  delete h;
  return true;
}

// The one-line document that sends a frame on to `to`. The address is written as a script
// string no byte of which can end the script: ASCII outside a URL's own characters as
// escapes of the string, other bytes as a URL escapes them.
std::string sendingOnDocument(const std::string& to) {
  std::string quoted;
  for (const unsigned char c : to) {
    char escape[8];
    if (c >= 0x80) {
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      quoted += escape;
    } else if (g_ascii_isalnum(static_cast<gchar>(c)) || std::strchr(":/?#[]@!$&()*+,;=-._~%", c)) {
      quoted += static_cast<char>(c);
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    }
  }
  return "<!DOCTYPE html><script>location.replace(\"" + quoted + "\")</script>";
}

// Holds the frame's answer that came from `from` and answers the frame with a document
// that sends it there. False, with the request failed instead, where the view holds its
// most already.
bool sendFrameOn(WebKitURISchemeRequest* request, View* v, const std::string& from, int status,
                 const char* const* headers, const char* mimeType, GInputStream* stream, gint64 length) {
  if (v->held.size() >= kMaxHeldPerView) {
    requestFail(request, "too many frames sent on at once");
    return false;
  }
  auto* h = new HeldAnswer();
  h->view = v;
  h->key = addressKey(from);
  h->status = status;
  for (int i = 0; headers && headers[i] && headers[i + 1]; i += 2) {
    h->fields.emplace_back(headers[i]);
    h->fields.emplace_back(headers[i + 1]);
  }
  h->mimeType = mimeType ? mimeType : "";
  h->stream = G_INPUT_STREAM(g_object_ref(stream));
  h->length = length;
  h->expiry = g_timeout_add_seconds(kHeldSeconds, onHeldExpired, h);
  g_object_set_data(G_OBJECT(stream), kHeldData, h);
  v->held.push_back(h);

  const std::string document = sendingOnDocument(from);
  GBytes* bytes = g_bytes_new(document.data(), document.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(document.size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  forgetRequest(request);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  g_bytes_unref(bytes);
  releaseRequest(request);
  return true;
}

// Our stack follows redirects, so the engine never sees one: a request it counts as the
// page's own (it then checks nothing) may have been answered by another origin. What the
// page gets of that answer, as a browser gives it after a hop to another origin:
enum class AfterHop {
  Readable,  // pictures, scripts, style sheets load; the engine applies CORS where it counts
             // the request as another origin's
  Refused,   // a script's request that origin does not open to anyone (the request's origin
             // is "null" after the hop), and a request that must stay on its origin (a worker)
  Withheld,  // a script's no-cors request: a browser's answer is opaque, so the page gets
             // an empty one, neither status nor body of the other origin's
};

AfterHop afterHop(WebKitURISchemeRequest* request, const char* const* headers) {
  // The engine checks CORS itself where it counts the request as another origin's.
  const char* site = requestHeader(request, "Sec-Fetch-Site");
  const bool engineChecks =
      site ? g_ascii_strcasecmp(site, "same-origin") != 0 : requestHeader(request, "Origin") != nullptr;
  if (hasHeader(request, "Sec-Fetch-Mode", "same-origin")) return AfterHop::Refused;
  if (engineChecks) return AfterHop::Readable;
  if (hasHeader(request, "Sec-Fetch-Mode", "no-cors"))
    return hasHeader(request, "Sec-Fetch-Dest", "empty") ? AfterHop::Withheld : AfterHop::Readable;
  if (!hasHeader(request, "Sec-Fetch-Mode", "cors")) return AfterHop::Readable;
  for (int i = 0; headers && headers[i] && headers[i + 1]; i += 2)
    if (g_ascii_strcasecmp(headers[i], "Access-Control-Allow-Origin") == 0)
      return std::strcmp(headers[i + 1], "*") == 0 || std::strcmp(headers[i + 1], "null") == 0 ? AfterHop::Readable
                                                                                                : AfterHop::Refused;
  return AfterHop::Refused;
}

// Answers the page's request with the host's status and headers and a body the engine
// reads from `stream` (`length` bytes, or -1 when not known ahead; `streamed`: the host
// writes it as it comes and ends it). False where the page gets nothing more of this
// answer (the request was failed or answered otherwise): the host stops fetching its body.
bool respond(void* opaque, int status, const char* const* headers, const char* mimeType, GInputStream* stream,
             gint64 length, bool streamed) {
  auto* request = static_cast<WebKitURISchemeRequest*>(opaque);
  // The page's own origin only when both its request and the answer (after redirects,
  // which our stack followed) are of it: a redirect to another origin answers as that one.
  std::string answeredFrom;
  for (int i = 0; headers && headers[i] && headers[i + 1]; i += 2)
    if (std::strcmp(headers[i], ":url") == 0) answeredFrom = headers[i + 1];
  const std::string uri = originalURI(webkit_uri_scheme_request_get_uri(request));
  const bool moved = !answeredFrom.empty() && addressKey(answeredFrom) != addressKey(uri);
  WebKitWebView* web = webkit_uri_scheme_request_get_web_view(request);
  if (View* v = web ? viewOf(web) : nullptr; moved && v && isNavigation(request))
    return sendFrameOn(request, v, answeredFrom, status, headers, mimeType, stream, length);
  const bool redirectedAway = moved && originOf(answeredFrom) != originOf(uri);
  const AfterHop hop = redirectedAway ? afterHop(request, headers) : AfterHop::Readable;
  if (hop == AfterHop::Refused) {
    requestFail(opaque, "the other origin does not allow the page to read its answer");
    return false;
  }
  if (hop == AfterHop::Withheld) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    forgetRequest(request);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
    releaseRequest(request);
    return false;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (mimeType && *mimeType) webkit_uri_scheme_response_set_content_type(response, mimeType);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const char* engineOrigin = requestHeader(request, "Origin");
  const bool own = !redirectedAway && isSameOrigin(request, uri);
  const std::string pageOrigin = own ? std::string() : trueOrigin(engineOrigin);
  std::string names;
  for (int i = 0; headers && headers[i] && headers[i + 1]; i += 2) {
    const char* name = headers[i];
    if (name[0] == ':') continue;
    if (g_ascii_strcasecmp(name, "Content-Length") == 0 || g_ascii_strcasecmp(name, "Content-Encoding") == 0 ||
        g_ascii_strcasecmp(name, "Transfer-Encoding") == 0)
      continue;
    const bool cors = g_ascii_strncasecmp(name, "Access-Control-", 15) == 0;
    // The page's own answer: what its server says about other origins is not about it.
    if (own && cors) continue;
    if (!own && cors && g_ascii_strcasecmp(name, "Access-Control-Allow-Origin") == 0 && engineOrigin &&
        !pageOrigin.empty() && pageOrigin == headers[i + 1]) {
      // Another origin allows the page by its true origin; the engine knows a frame's by
      // our scheme's form of it.
      soup_message_headers_append(out, name, engineOrigin);
      continue;
    }
    soup_message_headers_append(out, name, headers[i + 1]);
    if (own) names += std::string(names.empty() ? "" : ", ") + name;
  }
  // The page asked its own origin; the answer reaches it through our scheme, which the
  // engine counts as another origin: the answer allows the page, with credentials, and
  // shows it every header, as its own origin's answer is read in a browser.
  if (own) {
    soup_message_headers_append(out, "Access-Control-Allow-Origin", engineOrigin);
    soup_message_headers_append(out, "Access-Control-Allow-Credentials", "true");
    if (!names.empty()) soup_message_headers_append(out, "Access-Control-Expose-Headers", names.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);
  // A streamed body keeps the request held until its end: a page that goes away while it
  // streams is heard of too.
  auto& h = heldRequests();
  if (auto held = h.held.find(request); streamed && held != h.held.end()) {
    held->second.body = stream;
    h.bodies[stream] = request;
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  if (!streamed) {
    forgetRequest(request);
    releaseRequest(request);
  }
  return true;
}

void requestFinish(void* opaque, int status, const char* const* headers, const char* mimeType,
                   const unsigned char* body, size_t size) {
  GBytes* bytes = g_bytes_new(body ? body : reinterpret_cast<const unsigned char*>(""), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond(opaque, status, headers, mimeType, stream, static_cast<gint64>(size), false);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A body the host streams as it arrives: of a length not known ahead, so the engine reads
// until the host ends it. Null where the page may not read the answer (the request is
// failed then): the host stops fetching.
void* requestBegin(void* opaque, int status, const char* const* headers, const char* mimeType) {
  GInputStream* stream = wv_engine::bodyStreamNew();
  if (!respond(opaque, status, headers, mimeType, stream, -1, true)) {
    g_object_unref(stream);
    return nullptr;
  }
  return stream;  // the host's reference, given up at requestBodyEnd
}

int requestBodyWrite(void* body, const unsigned char* data, size_t size) {
  auto* stream = static_cast<GInputStream*>(body);
  if (!wv_engine::bodyStreamWrite(stream, data, size)) return 0;
  // Frame documents held for their frames are bounded together as one document is.
  auto* held = static_cast<HeldAnswer*>(g_object_get_data(G_OBJECT(stream), kHeldData));
  if (!held) return 1;
  std::size_t unread = 0;
  for (const HeldAnswer* h : held->view->held)
    if (wv_engine::isBodyStream(h->stream)) unread += wv_engine::bodyStreamUnread(h->stream);
  if (unread <= kMaxHeldUnread) return 1;
  dropHeld(held, false);
  return 0;
}

void requestBodyEnd(void* body, const char* message) {
  auto* stream = static_cast<GInputStream*>(body);
  if (auto* held = static_cast<HeldAnswer*>(g_object_get_data(G_OBJECT(stream), kHeldData))) held->hostEnded = true;
  auto& h = heldRequests();
  if (auto found = h.bodies.find(stream); found != h.bodies.end()) {
    WebKitURISchemeRequest* request = found->second;
    forgetRequest(request);
    releaseRequest(request);
  }
  wv_engine::bodyStreamEnd(stream, message);
  g_object_unref(stream);
}

void requestBodyHold(void* body) { wv_engine::bodyStreamHold(static_cast<GInputStream*>(body)); }

void requestFail(void* opaque, const char* message) {
  auto* request = static_cast<WebKitURISchemeRequest*>(opaque);
  forgetRequest(request);
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message ? message : "failed");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
  releaseRequest(request);
}

}  // namespace wv_engine
