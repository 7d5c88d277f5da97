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
(function (gate, loadLater) {
'use strict';

// What a sender asks the gate (body_gate.cpp's Ask), and what it answers about a body
// (its Answer).
const ASK_ENDS = 0, ASK_LETS_ONE = 1, ASK_REFUSES = 2;
const OVER_THE_BOUND = -1, MUST_BE_MADE_BYTES = 0;

const global = globalThis, apply = Reflect.apply, ProxyC = global.Proxy, PromiseC = global.Promise;
const then = PromiseC.prototype.then;
const RequestC = global.Request, engineFetch = global.fetch;
if (typeof RequestC !== 'function' || typeof engineFetch !== 'function') return;
const ownDescriptor = Object.getOwnPropertyDescriptor, getter = (object, key) => ownDescriptor(object, key).get;
const WeakMapC = global.WeakMap, weakGet = WeakMapC.prototype.get, weakSet = WeakMapC.prototype.set;
const lower = String.prototype.toLowerCase, split = String.prototype.split, trim = String.prototype.trim;
const StringC = global.String;
const replace = String.prototype.replace, match = String.prototype.match, random = Math.random, floor = Math.floor;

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
const later = lazy(() => loadLater()({__proto__: null, global, apply, then, RequestC, engineFetch, getter, lazy,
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
// runs before the engine's call, not inside it.
const gatedFetch = {fetch(input) {
  try {
    const args = arguments;
    if (args.length < 2 && !isObject(input)) return apply(engineFetch, global, args);
    const request = isObject(input) && isRequest(input);
    const url = isObject(input) && !request ? `${input}` : input, init = snapshot(args[1]);
    const given = isObject(init) ? init.body : undefined;
    if ((given === undefined || given === null) && !request && (!isObject(init) || bodiless(init.method)))
      return apply(engineFetch, global, args.length < 2 ? [url] : [url, init]);
    const made = new RequestC(url, init);
    const method = apply(requestParts().methodOf, made, []);
    if (method === 'GET' || method === 'HEAD') return apply(engineFetch, global, [made]);
    return later().fetchBody(made, given, method);
  } catch (e) {
    return new PromiseC((resolve, reject) => reject(e));
  }
}}.fetch;
global.fetch = gatedFetch;

// XMLHttpRequest's send: a document goes as its markup, typed as a browser types it, unless
// the page typed it. A body that must be made bytes first cannot wait for them on a
// synchronous request, which fails as a network error does. The method is made a string as
// the request opens, so the gate knows the method of the request the send makes.
const XHR = global.XMLHttpRequest;
if (typeof XHR === 'function') {
  const prototype = XHR.prototype, engineOpen = prototype.open, engineSend = prototype.send;
  const engineSetHeader = prototype.setRequestHeader, engineAbort = prototype.abort;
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
      try { return apply(engineSend, xhr, [body]); } finally { gate(ASK_ENDS); }
    }
    if (!state || !state.async) return refuse(engineSend, xhr, []);
    return later().xhrBody(engineSend, engineSetHeader, xhr, state, body);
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
})
