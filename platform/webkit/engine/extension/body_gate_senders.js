// The page's body senders (fetch, XMLHttpRequest's send, navigator.sendBeacon), put in
// place in every window as it is made and before any of its scripts runs (body_gate.cpp
// evaluates this script and calls it with the native gate and the loader of
// body_gate_later.js). The build strips these comments: every window compiles what is
// left, so this script holds only the senders and what a request without a body, or with
// a body the engine takes as it is on an XMLHttpRequest or a beacon, goes through. What
// else a body needs is in body_gate_later.js, compiled in the window the first time a body
// needs it and handed what this script took as the window was made.
//
// The senders are made from what the window had before any script of the page ran (the
// engine's senders, the Request that carries a body's bytes to them, the script
// built-ins); the page reaches only our fetch and the proxies, whose handlers have no
// prototype a page could lend traps to. Should a page reach an engine original anyway,
// its bodies are refused all the same: only the gate lets one through.
//
// A sender reads what the page gave it once and hands the engine only what it read: no
// getter, toString, valueOf, Symbol.toPrimitive or Proxy trap of the page's says otherwise
// to the engine on a second read. Each call of the engine runs inside a frame of the gate
// that lets only the sender's own request through, with the body and method it checked;
// the page's code run inside the call (an XMLHttpRequest's "loadstart" listener) sends
// through the senders again, in frames of their own.
//
// The senders also tell the host's preflight what the request each call of the engine sends
// asked for (web_extension.cpp names the headers the engine adds after a browser decided on
// the preflight): a fetch's cache mode and whether the page set Cache-Control or Pragma
// itself, read of the Request the engine is handed, so it is what the senders read of the
// page's options once; an XMLHttpRequest's, or a fetch's whose options name no cache mode,
// has every header the page's own. And a WebSocket the engine refuses gets the `close` a
// refused connection ends with, and document.cookie reads and writes through the cookie
// gate (at the end). This is the one script of ours a window runs, so a request's options are
// read once, by the senders alone.
(function (gate, loadLater, cookieGate) {
'use strict';

// What a sender asks the gate (body_gate.cpp's Ask), and what it answers about a body
// (its Answer).
const ASK_ENDS = 0, ASK_LETS_ONE = 1, ASK_REFUSES = 2;
const OVER_THE_BOUND = -1, MUST_BE_MADE_BYTES = 0;
// What a sender tells the gate of the request its call of the engine sends (body_gate.cpp's
// Ask): what the page asked for, then that the call returned.
const ASK_ASKED_FOR = 4, ASK_ASKED_FOR_ENDS = 5;

const global = globalThis, apply = Reflect.apply, construct = Reflect.construct, ProxyC = global.Proxy;
const PromiseC = global.Promise;
const then = PromiseC.prototype.then;
const RequestC = global.Request, engineFetch = global.fetch;
if (typeof RequestC !== 'function' || typeof engineFetch !== 'function' || typeof global.Headers !== 'function') return;
const ownDescriptor = Object.getOwnPropertyDescriptor, getter = (object, key) => ownDescriptor(object, key).get;
const WeakMapC = global.WeakMap, weakGet = WeakMapC.prototype.get, weakSet = WeakMapC.prototype.set;
const lower = String.prototype.toLowerCase, split = String.prototype.split, trim = String.prototype.trim;
const StringC = global.String;
const replace = String.prototype.replace, match = String.prototype.match, random = Math.random, floor = Math.floor;
// What a request asked for is read through the engine's own accessors taken as the window is
// made, not when first needed as the rest: a getter or `has` of the page's put in their
// place before its first fetch would make a header the page set itself the engine's, which
// then skips its preflight.
const cacheOf = getter(RequestC.prototype, 'cache'), headersOf = getter(RequestC.prototype, 'headers');
const headerHas = global.Headers.prototype.has;

// What the senders read of the engine's interfaces only to make a body's bytes, its type or
// an error is taken from the window when first needed (once), not as the window is made:
// the engine builds an interface's constructor and prototype as it is first read, which
// every new document paid for interfaces most pages never use. What a page changed of them
// by then changes only bytes the gate still checks, a type or an error of its own requests.
const lazy = (make) => { let value = null; return () => value === null ? (value = make()) : value; };

// The fields a request is made afresh with (body_gate_later.js's withBody), as the Request
// says them of itself.
const requestFields = ['method', 'headers', 'mode', 'credentials', 'cache', 'redirect', 'referrer', 'referrerPolicy',
                       'integrity', 'keepalive', 'signal'];
// The Request's own accessors and methods, in an object without a prototype, so no setter a
// page put on Array.prototype or Object.prototype reaches them.
const requestParts = lazy(() => {
  const prototype = RequestC.prototype, fieldGetters = {__proto__: null};
  for (let i = 0; i < requestFields.length; i++) fieldGetters[i] = getter(prototype, requestFields[i]);
  return {__proto__: null, methodOf: getter(prototype, 'method'), headersOf: getter(prototype, 'headers'),
          urlOf: getter(prototype, 'url'), clone: prototype.clone, arrayBuffer: prototype.arrayBuffer,
          headerGet: global.Headers.prototype.get, fieldGetters};
});
const later = lazy(() => loadLater()({__proto__: null, global, apply, then, RequestC, fetchRequest, getter, lazy,
                                      requestFields, requestParts, gate, send, refuse, lower, split, trim, StringC,
                                      replace, match, random, floor}));
const proxy = (target, call) => new ProxyC(target, {__proto__: null, apply: call});

// Calls the engine with a body checked by the gate: its own request alone goes, with that
// body and of that method; one the gate refuses fails as a network error.
function send(engineCall, self, args, body, method) {
  if (gate(ASK_LETS_ONE, body, method) <= MUST_BE_MADE_BYTES) gate(ASK_REFUSES);
  try { return apply(engineCall, self, args); } finally { gate(ASK_ENDS); }
}
// Calls the engine with the gate refusing whatever it sends.
function refuse(engineCall, self, args) {
  gate(ASK_REFUSES);
  try { return apply(engineCall, self, args); } finally { gate(ASK_ENDS); }
}
// Calls the engine's fetch with a Request the senders made, the one it sends, telling the
// gate its cache mode and whether the page set Cache-Control or Pragma itself.
function fetchRequest(request) {
  const headers = apply(headersOf, request, []);
  gate(ASK_ASKED_FOR, apply(cacheOf, request, []), apply(headerHas, headers, ['cache-control']),
       apply(headerHas, headers, ['pragma']));
  try { return apply(engineFetch, global, [request]); } finally { gate(ASK_ASKED_FOR_ENDS); }
}
// Calls the engine telling the gate that every header of the request it sends is the page's
// own (no cache mode the senders know of).
function sendPageHeaders(engineCall, self, args) {
  gate(ASK_ASKED_FOR, '', true, true);
  try { return apply(engineCall, self, args); } finally { gate(ASK_ASKED_FOR_ENDS); }
}
const isRequest = (value) => {
  try { apply(requestParts().methodOf, value, []); return true; } catch (e) { return false; }
};
const bodiless = (method) => method === undefined || method === 'GET' || method === 'HEAD' ||
                             (typeof method === 'string' && (apply(lower, method, []) === 'get' ||
                                                             apply(lower, method, []) === 'head'));
const isObject = (value) => value !== null && (typeof value === 'object' || typeof value === 'function');

// The page's init read once, each member once, in the order the engine reads them, into an
// object without a prototype: what the senders check is what the engine gets.
const initMembers = lazy(() => ['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'keepalive', 'method',
                                 'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window']);
const snapshot = (init) => {
  if (!isObject(init)) return init;
  const copy = {__proto__: null}, members = initMembers();
  for (let i = 0; i < members.length; i++) {
    const value = init[members[i]];
    if (value !== undefined) copy[members[i]] = value;
  }
  return copy;
};

// A plain function, not a proxy: a page's loop of thousands of fetches pays a call of a
// proxy's trap on each, which held its web process past the watchdog. Most requests have
// no body: they go on at once. An object for a URL is made a string here, so its toString
// runs before the engine's call, not inside it. A URL alone sets no header and tells the
// gate nothing; options that name a cache mode are made the Request sent, whose mode and
// headers are told; any other options have every header the page's.
const gatedFetch = {fetch(input) {
  try {
    const args = arguments;
    if (args.length < 2 && !isObject(input)) return apply(engineFetch, global, args);
    const request = isObject(input) && isRequest(input);
    const url = isObject(input) && !request ? `${input}` : input, init = snapshot(args[1]);
    const given = isObject(init) ? init.body : undefined;
    if ((given === undefined || given === null) && !request && (!isObject(init) || bodiless(init.method))) {
      if (!isObject(init)) return apply(engineFetch, global, args.length < 2 ? [url] : [url, init]);
      if (init.cache === undefined) return sendPageHeaders(engineFetch, global, [url, init]);
      return fetchRequest(new RequestC(url, init));
    }
    const made = new RequestC(url, init);
    const method = apply(requestParts().methodOf, made, []);
    if (method === 'GET' || method === 'HEAD') return fetchRequest(made);
    return later().fetchBody(made, given, method);
  } catch (e) {
    return new PromiseC((resolve, reject) => reject(e));
  }
}}.fetch;
global.fetch = gatedFetch;

// XMLHttpRequest's send: a document goes as its markup, typed as a browser types it, unless
// the page typed it. A body that must be made bytes first cannot wait for them on a
// synchronous request, which fails as a network error does. The method is made a string as
// the request opens, so the gate knows the method of the request the send makes. Every
// header of its request is the page's own.
const XHR = global.XMLHttpRequest;
if (typeof XHR === 'function') {
  const prototype = XHR.prototype, engineOpen = prototype.open, engineSend = prototype.send;
  const engineSetHeader = prototype.setRequestHeader, engineAbort = prototype.abort;
  const sendOfPageHeaders = function () { return sendPageHeaders(engineSend, this, arguments); };
  const states = new WeakMapC();
  const documents = lazy(() => {
    const Serializer = global.XMLSerializer;
    return {__proto__: null, DocumentC: global.Document, HTMLDocumentC: global.HTMLDocument, Serializer,
            serialize: Serializer && Serializer.prototype.serializeToString};
  });
  const sentAlready = () => new (global.DOMException)('The request was sent already.', 'InvalidStateError');
  const stateOf = (xhr) => apply(weakGet, states, [xhr]);
  prototype.open = proxy(engineOpen, function (target, xhr, args) {
    if (args.length >= 2) args[0] = `${args[0]}`;
    const result = apply(engineOpen, xhr, args);
    let state = stateOf(xhr);
    if (!state) apply(weakSet, states, [xhr, state = {__proto__: null}]);
    state.method = args[0];
    state.async = args.length < 3 || !!args[2];
    state.typed = false;
    state.pending = null;
    return result;
  });
  prototype.setRequestHeader = proxy(engineSetHeader, function (target, xhr, args) {
    const state = stateOf(xhr);
    if (state && state.pending) throw sentAlready();
    const result = apply(engineSetHeader, xhr, args);
    if (state && apply(lower, StringC(args[0]), []) === 'content-type') state.typed = true;
    return result;
  });
  prototype.abort = proxy(engineAbort, function (target, xhr, args) {
    const state = stateOf(xhr);
    if (state) state.pending = null;
    return apply(engineAbort, xhr, args);
  });
  prototype.send = proxy(engineSend, function (target, xhr, args) {
    const state = stateOf(xhr);
    if (state && state.pending) throw sentAlready();
    let body = args[0];
    const {DocumentC, HTMLDocumentC, Serializer, serialize} =
        body !== null && typeof body === 'object' ? documents() : {__proto__: null};
    if (DocumentC && body instanceof DocumentC && serialize) {
      const type = HTMLDocumentC && body instanceof HTMLDocumentC ? 'text/html;charset=UTF-8'
                                                                  : 'application/xml;charset=UTF-8';
      body = apply(serialize, new Serializer(), [body]);
      if (state && !state.typed) apply(engineSetHeader, xhr, ['Content-Type', type]);
    }
    const answer = gate(ASK_LETS_ONE, body, state ? state.method : undefined);
    if (answer !== MUST_BE_MADE_BYTES) {
      if (answer === OVER_THE_BOUND) gate(ASK_REFUSES);
      try { return sendPageHeaders(engineSend, xhr, [body]); } finally { gate(ASK_ENDS); }
    }
    if (!state || !state.async) return refuse(sendOfPageHeaders, xhr, []);
    return later().xhrBody(sendOfPageHeaders, engineSetHeader, xhr, state, body);
  });
}

// navigator.sendBeacon: its URL is made a string before the engine's call.
const NavigatorC = global.Navigator, engineBeacon = NavigatorC && NavigatorC.prototype.sendBeacon;
if (typeof engineBeacon === 'function') {
  NavigatorC.prototype.sendBeacon = proxy(engineBeacon, function (target, navigator, args) {
    if (args.length >= 1) args[0] = `${args[0]}`;
    const data = args[1];
    const answer = gate(ASK_LETS_ONE, data, 'POST');
    if (answer !== MUST_BE_MADE_BYTES) {
      if (answer === OVER_THE_BOUND) return false;
      try { return apply(engineBeacon, navigator, args); } finally { gate(ASK_ENDS); }
    }
    return later().beaconBody(args, data);
  });
}

// The WebSocket constructor: the engine refuses every socket (gtk_engine.cpp) without the
// `close` a refused connection ends with; each refused socket gets it, not clean, code 1006,
// a turn after its `error`.
const WebSocketC = global.WebSocket;
if (typeof WebSocketC === 'function') {
  const made = new ProxyC(WebSocketC, {__proto__: null, construct(target, args, newTarget) {
    const socket = construct(target, args, newTarget);
    let told = false;
    apply(global.EventTarget.prototype.addEventListener, socket, ['error', () => {
      if (told) return;
      told = true;
      apply(global.setTimeout, global, [() => {
        const closed = new global.CloseEvent('close', {code: 1006, reason: '', wasClean: false});
        apply(global.EventTarget.prototype.dispatchEvent, socket, [closed]);
      }]);
    }]);
    return socket;
  }});
  WebSocketC.prototype.constructor = made;
  global.WebSocket = made;
}

// document.cookie: a page's cookies are kept in its process's own jar, bounded there
// (cookie_bound.h); the engine's own document.cookie is off and its store takes none, so
// the getter and setter are the cookie gate's. A document's cookies are those of its address; an about:blank or
// about:srcdoc document's are its parent's, as the engine's own cookie address is. Each
// reads the document's address and its parent through the engine's own accessors, taken as
// the window is made; one that is no document throws as the engine's.
const DocumentC = global.Document, cookie = DocumentC && ownDescriptor(DocumentC.prototype, 'cookie');
if (cookie && typeof cookieGate === 'function') {
  const urlOf = getter(DocumentC.prototype, 'URL'), viewOf = getter(DocumentC.prototype, 'defaultView');
  const ownerOf = getter(global.Node.prototype, 'ownerDocument');
  const frame = ownDescriptor(global, 'frameElement') || ownDescriptor(global.Window.prototype, 'frameElement');
  const frameOf = frame && frame.get, startsWith = String.prototype.startsWith;
  const cookieURL = (document) => {
    let url = apply(urlOf, document, []);
    for (let depth = 0; depth < 64 && apply(startsWith, url, ['about:']); depth++) {
      const view = apply(viewOf, document, []), element = view && frameOf ? apply(frameOf, view, []) : null;
      if (!element) break;
      document = apply(ownerOf, element, []);
      url = apply(urlOf, document, []);
    }
    return url;
  };
  const accessor = ownDescriptor({
    get cookie() { return cookieGate(cookieURL(this)); },
    set cookie(value) { const url = cookieURL(this); cookieGate(url, `${value}`); },
  }, 'cookie');
  Object.defineProperty(DocumentC.prototype, 'cookie',
                        {__proto__: null, configurable: true, enumerable: true, get: accessor.get, set: accessor.set});
  // The engine's own document.cookie is off (view_settings.h), and so says its
  // navigator.cookieEnabled; here cookies are on. One that is no navigator throws as the
  // engine's.
  const enabled = global.Navigator && ownDescriptor(global.Navigator.prototype, 'cookieEnabled');
  if (enabled && typeof enabled.get === 'function') {
    const engineEnabled = enabled.get;
    const get = ownDescriptor({get cookieEnabled() { apply(engineEnabled, this, []); return true; }}, 'cookieEnabled').get;
    Object.defineProperty(global.Navigator.prototype, 'cookieEnabled',
                          {__proto__: null, configurable: true, enumerable: true, get});
  }
}
})
