#include "platform/webkit/engine/body_gate.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/webkit/engine/engine_thread.h"
#include "platform/webkit/engine/request_body.h"

namespace wv_extension {
namespace {

// While a sender calls the engine, what a request of its page that reaches send-request is:
// let go with its body (the bytes the sender checked), or refused. Nested, as a sender's
// call may run the page's own listeners (an XMLHttpRequest's "loadstart"), which may send
// again; requests made outside any sender's call with a body are refused.
enum Mode : int { kLets = 1, kRefuses = 2 };
std::unordered_map<guint64, std::vector<int>>& modes() {
  static auto* m = new std::unordered_map<guint64, std::vector<int>>();
  return *m;
}

struct Gate {
  guint64 page;
};

// The bytes of a body the engine sends as it is, or -1 for any other kind (a Blob, a
// FormData, a stream, URLSearchParams, any object) that must be made bytes first. The
// engine's own types are told apart by the engine, not by anything a page can change.
gssize plainBodySize(JSCValue* body) {
  if (!body || jsc_value_is_undefined(body) || jsc_value_is_null(body)) return 0;
  if (jsc_value_is_string(body)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(body);
    const gsize size = bytes ? g_bytes_get_size(bytes) : 0;
    if (bytes) g_bytes_unref(bytes);
    return static_cast<gssize>(size);
  }
  if (jsc_value_is_array_buffer(body)) return static_cast<gssize>(jsc_value_array_buffer_get_size(body));
  if (jsc_value_is_typed_array(body)) return static_cast<gssize>(jsc_value_typed_array_get_size(body));
  return -1;
}

// gate(1, body): 1 when the body goes as it is (the page's next requests are let go until
// gate(0)), 0 when it must be made bytes first, -1 when it is over the bound.
// gate(3, body): the same answer, letting nothing go.
// gate(2): the page's next requests are refused until gate(0). gate(0): the last ends.
int onGate(GPtrArray* arguments, gpointer data) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  const auto* gate = static_cast<const Gate*>(data);
  if (arguments->len < 1) return 0;
  const int what = jsc_value_to_int32(static_cast<JSCValue*>(g_ptr_array_index(arguments, 0)));
  auto& stack = modes()[gate->page];
  if (what == 0) {
    if (!stack.empty()) stack.pop_back();
    if (stack.empty()) modes().erase(gate->page);
    return 1;
  }
  if (what == kRefuses) {
    stack.push_back(kRefuses);
    return 1;
  }
  const gssize size = plainBodySize(arguments->len > 1 ? static_cast<JSCValue*>(g_ptr_array_index(arguments, 1)) : nullptr);
  if (size < 0 || static_cast<gsize>(size) > wv_engine::kMaxRequestBody || what != kLets) {
    if (stack.empty()) modes().erase(gate->page);
    return size < 0 ? 0 : static_cast<gsize>(size) > wv_engine::kMaxRequestBody ? -1 : 1;
  }
  stack.push_back(kLets);
  return 1;
}

void freeGate(gpointer gate) { delete static_cast<Gate*>(gate); }

// The senders, made once per window from what the window had before any script of the page
// ran (the engine's senders, the Request that carries a body's bytes to them, the script
// built-ins); the page reaches only our fetch and the proxies, whose handlers have no
// prototype a page could lend traps to. Should a page reach an engine original anyway, its
// bodies are refused all the same: only the gate lets one through.
//
// Every window compiles this script, so it holds only what a request without a body, or
// with a body the engine takes as it is on an XMLHttpRequest or a beacon, goes through; the
// script carries no comments, which would be read in every window too (they are here). What
// else a body needs is `kLater`, compiled in the window the first time a body needs it
// (`later()`), and handed what this script took as the window was made.
//
// - `lazy`: what the senders read of the engine's interfaces only to make a body's bytes,
//   its type or an error is taken from the window when first needed (once), not as the
//   window is made: the engine builds an interface's constructor and prototype as it is
//   first read, which every new document paid for interfaces most pages never use. What a
//   page changed of them by then changes only bytes the gate still checks, a type or an
//   error of its own requests. `R`'s getters sit in an object without a prototype, so no
//   setter a page put on Array.prototype reaches them.
// - `send` calls the engine with a body checked by the gate; one it refuses fails as a
//   network error. `refuse` calls it with the gate refusing whatever it sends.
// - `fetch1` is a plain function, not a proxy: a page's loop of thousands of fetches pays a
//   call of a proxy's trap on each, which held its web process past the watchdog. Most
//   requests have no body: they go on at once. Should the page's init say otherwise to the
//   engine than it said here, its request has a body the gate never let through, and fails.
// - XMLHttpRequest's send: a document goes as its markup, typed as a browser types it,
//   unless the page typed it. A body that must be made bytes first cannot wait for them on
//   a synchronous request, which fails as a network error does.
constexpr const char* kSenders = R"JS((function (gate, load) {
'use strict';
const G = globalThis, apply = Reflect.apply, ProxyC = G.Proxy, PromiseC = G.Promise, then = PromiseC.prototype.then;
const Req = G.Request, fetch0 = G.fetch;
if (typeof Req !== 'function' || typeof fetch0 !== 'function') return;
const gopd = Object.getOwnPropertyDescriptor, getter = (o, k) => gopd(o, k).get;
const WM = G.WeakMap, wmGet = WM.prototype.get, wmSet = WM.prototype.set;
const lower = String.prototype.toLowerCase, split = String.prototype.split, trim = String.prototype.trim;
const StringC = G.String;
const replace = String.prototype.replace, match = String.prototype.match, random = Math.random, floor = Math.floor;
const lazy = (make) => { let v = null; return () => v === null ? (v = make()) : v; };
const fields = ['method', 'headers', 'mode', 'credentials', 'cache', 'redirect', 'referrer', 'referrerPolicy',
                'integrity', 'keepalive', 'signal'];
const R = lazy(() => {
  const P = Req.prototype, fieldGetters = {__proto__: null};
  for (let i = 0; i < fields.length; i++) fieldGetters[i] = getter(P, fields[i]);
  return {__proto__: null, methodOf: getter(P, 'method'), headersOf: getter(P, 'headers'), urlOf: getter(P, 'url'),
          clone: P.clone, arrayBuffer: P.arrayBuffer, headerGet: G.Headers.prototype.get, fieldGetters};
});
const later = lazy(() => load()({__proto__: null, G, apply, then, Req, fetch0, getter, lazy, fields, R, gate, send,
                                 refuse, lower, split, trim, StringC, replace, match, random, floor}));
const proxy = (fn, call) => new ProxyC(fn, {__proto__: null, apply: call});
function send(fn, self, args, body) {
  if (gate(1, body) <= 0) gate(2);
  try { return apply(fn, self, args); } finally { gate(0); }
}
function refuse(fn, self, args) {
  gate(2);
  try { return apply(fn, self, args); } finally { gate(0); }
}
const isRequest = (value) => {
  try { apply(R().methodOf, value, []); return true; } catch (e) { return false; }
};
const bodiless = (method) => method === undefined || method === 'GET' || method === 'HEAD' ||
                             apply(lower, StringC(method), []) === 'get' || apply(lower, StringC(method), []) === 'head';
const fetch1 = {fetch(input) {
  try {
    const args = arguments, init = args[1], given = init !== null && typeof init === 'object' ? init.body : undefined;
    if ((given === undefined || given === null) && (init === undefined || init === null || bodiless(init.method)) &&
        !(input !== null && typeof input === 'object' && isRequest(input)))
      return apply(fetch0, G, args);
    const req = new Req(input, init);
    const method = apply(R().methodOf, req, []);
    if (method === 'GET' || method === 'HEAD') return apply(fetch0, G, [req]);
    return later().fetchBody(req, given);
  } catch (e) {
    return new PromiseC((yes, no) => no(e));
  }
}}.fetch;
G.fetch = fetch1;
const X = G.XMLHttpRequest;
if (typeof X === 'function') {
  const XP = X.prototype, open0 = XP.open, send0 = XP.send, header0 = XP.setRequestHeader, abort0 = XP.abort;
  const states = new WM();
  const docs = lazy(() => {
    const Ser = G.XMLSerializer;
    return {__proto__: null, Doc: G.Document, HTMLDoc: G.HTMLDocument, Ser, serialize: Ser && Ser.prototype.serializeToString};
  });
  const sentAlready = () => new (G.DOMException)('The request was sent already.', 'InvalidStateError');
  const stateOf = (xhr) => apply(wmGet, states, [xhr]);
  XP.open = proxy(open0, function (target, xhr, args) {
    const result = apply(open0, xhr, args);
    let st = stateOf(xhr);
    if (!st) apply(wmSet, states, [xhr, st = {__proto__: null}]);
    st.async = args.length < 3 || !!args[2];
    st.typed = false;
    st.pending = null;
    return result;
  });
  XP.setRequestHeader = proxy(header0, function (target, xhr, args) {
    const st = stateOf(xhr);
    if (st && st.pending) throw sentAlready();
    const result = apply(header0, xhr, args);
    if (st && apply(lower, StringC(args[0]), []) === 'content-type') st.typed = true;
    return result;
  });
  XP.abort = proxy(abort0, function (target, xhr, args) {
    const st = stateOf(xhr);
    if (st) st.pending = null;
    return apply(abort0, xhr, args);
  });
  XP.send = proxy(send0, function (target, xhr, args) {
    const st = stateOf(xhr);
    if (st && st.pending) throw sentAlready();
    let body = args[0];
    const {Doc, HTMLDoc, Ser, serialize} = body !== null && typeof body === 'object' ? docs() : {__proto__: null};
    if (Doc && body instanceof Doc && serialize) {
      const type = HTMLDoc && body instanceof HTMLDoc ? 'text/html;charset=UTF-8' : 'application/xml;charset=UTF-8';
      body = apply(serialize, new Ser(), [body]);
      if (st && !st.typed) apply(header0, xhr, ['Content-Type', type]);
    }
    const plain = gate(1, body);
    if (plain !== 0) {
      if (plain < 0) gate(2);
      try { return apply(send0, xhr, [body]); } finally { gate(0); }
    }
    if (!st || !st.async) return refuse(send0, xhr, []);
    return later().xhrBody(send0, header0, xhr, st, body);
  });
}
const N = G.Navigator, beacon0 = N && N.prototype.sendBeacon;
if (typeof beacon0 === 'function') {
  N.prototype.sendBeacon = proxy(beacon0, function (target, nav, args) {
    const data = args[1];
    const plain = gate(1, data);
    if (plain !== 0) {
      if (plain < 0) return false;
      try { return apply(beacon0, nav, args); } finally { gate(0); }
    }
    return later().beaconBody(args, data);
  });
}
}))JS";

// What the senders need only for a body that must be made bytes first, or for a fetch with
// a body: compiled in a window the first time one of its bodies needs it, after the page's
// scripts may have run. So it reads nothing of the window by name: everything it calls was
// taken as the window was made and comes in `c` (an object without a prototype), or is read
// from the window when first needed, as the senders' own lazy reads are. A body the engine
// cannot be handed as it is goes through a Request of the engine's own: it serializes the
// body (a FormData with its files and boundary, a Blob with its type) into bytes and the
// Content-Type a browser sends, which then go out as bytes. A body over the bound, or one
// that cannot be read, goes as a request the gate refuses, so the page gets the engine's own
// network error in the engine's own way.
//
// - `multipart` writes a FormData's body as the engine writes one: the engine reads a
//   FormData holding a Blob into a page's own bytes only by failing, so its parts are put
//   together here as a Blob (the files' bytes are never copied by script) and read as one.
//   The boundary is the one the engine put in the request's Content-Type.
// - `bytesOf`: the bytes of a Request's body, as the engine serializes it; a FormData
//   holding a Blob, which the engine fails to read so, as `multipart` writes it (`body`
//   gives the FormData).
// - `withBody`: the page's request with `bytes` for its body, made afresh from what the
//   request says of itself: the engine would send a request made from one whose body held a
//   Blob with no body.
// - `fetchBody`: a body the engine takes as it is goes as it is, without a read: that one,
//   whatever the page's init says on a second look.
// - `xhrBody`: bytes are made as the engine reads the body, which takes a turn.
// - `beaconBody`: a beacon is a keep-alive POST with the page's credentials, of its origin's
//   mode by its type; the bytes are sent so once the engine read them. Like a browser, a
//   Blob beyond the keep-alive bound is refused at once.
constexpr const char* kLater = R"JS((function (c) {
'use strict';
const {G, apply, then, Req, fetch0, getter, lazy, fields, R, gate, send, refuse, lower, split, trim, StringC, replace,
       match, random, floor} = c;
const B = lazy(() => {
  const BlobC = G.Blob, FD = G.FormData, FileC = G.File;
  return {__proto__: null, BlobC, blobSize: getter(BlobC.prototype, 'size'), blobBytes: BlobC.prototype.arrayBuffer,
          blobType: getter(BlobC.prototype, 'type'), FD, entries: FD && FD.prototype.entries,
          fileName: FileC && getter(FileC.prototype, 'name')};
});
const typeOf = (req) => apply(R().headerGet, apply(R().headersOf, req, []), ['content-type']);
function multipart(fd, type) {
  const {BlobC, blobBytes, blobType, entries, fileName} = B();
  const named = type && apply(match, type, [/boundary=([^;]*)/]);
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  let boundary = named ? named[1] : '----WebKitFormBoundary';
  for (let i = 0; !named && i < 16; i++) boundary += letters[floor(apply(random, G.Math, []) * 62)];
  const crlf = (text) => apply(replace, StringC(text), [/\r\n|\r|\n/g, '\r\n']);
  const quoted = (text) => apply(replace, crlf(text), [/[\r\n"]/g, (ch) => ch === '"' ? '%22' : ch === '\r' ? '%0D' : '%0A']);
  const parts = [];
  for (const [name, value] of apply(entries, fd, [])) {
    let head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + quoted(name) + '"';
    if (typeof value === 'string') {
      parts.push(head + '\r\n\r\n', crlf(value), '\r\n');
    } else {
      const t = apply(blobType, value, []);
      head += '; filename="' + quoted(apply(fileName, value, [])) + '"\r\nContent-Type: ' + (t || 'application/octet-stream');
      parts.push(head + '\r\n\r\n', value, '\r\n');
    }
  }
  parts.push('--' + boundary + '--\r\n');
  return apply(blobBytes, new BlobC(parts), []);
}
function bytesOf(req, body) {
  return apply(then, apply(R().arrayBuffer, apply(R().clone, req, []), []), [void 0, function (e) {
    const fd = body(), FD = B().FD;
    if (!(FD && fd instanceof FD)) throw e;
    return multipart(fd, typeOf(req));
  }]);
}
function withBody(req, bytes) {
  const init = {__proto__: null, body: bytes}, {fieldGetters, urlOf} = R();
  for (let i = 0; i < fields.length; i++) init[fields[i]] = apply(fieldGetters[i], req, []);
  return new Req(apply(urlOf, req, []), init);
}
function fetchBody(req, given) {
  const sent = (bytes) => send(fetch0, G, [withBody(req, bytes)], bytes);
  if (given !== void 0 && gate(3, given) !== 0) return sent(given);
  return apply(then, bytesOf(req, () => given), [sent]);
}
function xhrBody(send0, header0, xhr, st, body) {
  let req;
  try {
    req = new Req('http://body.invalid/', {__proto__: null, method: 'POST', body});
  } catch (e) {
    return refuse(send0, xhr, []);
  }
  const type = typeOf(req), token = {__proto__: null};
  st.pending = token;
  apply(then, bytesOf(req, () => body), [function (bytes) {
    if (st.pending !== token) return;
    st.pending = null;
    if (type !== null && !st.typed) apply(header0, xhr, ['Content-Type', type]);
    send(send0, xhr, [bytes], bytes);
  }, function () {
    if (st.pending !== token) return;
    st.pending = null;
    refuse(send0, xhr, []);
  }]);
}
const safelisted = ['application/x-www-form-urlencoded', 'multipart/form-data', 'text/plain'];
function beaconBody(args, data) {
  const req = new Req(args[0], {__proto__: null, method: 'POST', body: data});
  const {BlobC, blobSize} = B();
  if (BlobC && data instanceof BlobC && apply(blobSize, data, []) > 65536) return false;
  const type = typeOf(req), url = apply(R().urlOf, req, []);
  const essence = type === null ? '' : apply(trim, apply(split, apply(lower, type, []), [';'])[0], []);
  apply(then, bytesOf(req, () => data), [function (bytes) {
    const init = {__proto__: null, method: 'POST', body: bytes, keepalive: true, credentials: 'include',
                  mode: type === null || safelisted.indexOf(essence) >= 0 ? 'no-cors' : 'cors'};
    if (type !== null) init.headers = [['Content-Type', type]];
    const done = send(fetch0, G, [new Req(url, init)], bytes);
    apply(then, done, [void 0, function () {}]);
  }]);
  return true;
}
return {__proto__: null, fetchBody, xhrBody, beaconBody};
}))JS";

// The script for the rest of a body's path, as a function of what the senders took (kLater),
// in the window whose senders asked for it.
JSCValue* onLater(gpointer) {
  JSCContext* context = jsc_context_get_current();
  return context ? jsc_context_evaluate(context, kLater, -1) : nullptr;
}

}  // namespace

void installBodyGate(JSCContext* context, guint64 page) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  JSCValue* senders = jsc_context_evaluate(context, kSenders, -1);
  if (senders && jsc_value_is_function(senders)) {
    JSCValue* gate = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(onGate), new Gate{page}, freeGate,
                                                     G_TYPE_INT);
    JSCValue* load = jsc_value_new_function(context, nullptr, G_CALLBACK(onLater), nullptr, nullptr, JSC_TYPE_VALUE, 0);
    JSCValue* result = jsc_value_function_call(senders, JSC_TYPE_VALUE, gate, JSC_TYPE_VALUE, load, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(load);
    g_object_unref(gate);
  }
  if (senders) g_object_unref(senders);
  jsc_context_clear_exception(context);
}

bool refuseRequest(WebKitWebPage* page, WebKitURIRequest* request) {
  WV_EXTENSION_DCHECK_MAIN_THREAD();
  auto found = modes().find(webkit_web_page_get_id(page));
  if (found != modes().end() && !found->second.empty()) return found->second.back() == kRefuses;
  const char* method = webkit_uri_request_get_http_method(request);
  return method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0;
}

}  // namespace wv_extension
