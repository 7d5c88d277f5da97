// What the senders (body_gate_senders.js) need only for a body that must be made bytes
// first, or for a fetch with a body: compiled in a window the first time one of its bodies
// needs it, after the page's scripts may have run. So it reads nothing of the window by
// name: everything it calls was taken as the window was made and comes in `taken` (an
// object without a prototype), or is read from the window when first needed, as the
// senders' own lazy reads are. A body the engine cannot be handed as it is goes through a
// Request of the engine's own: it serializes the body (a FormData with its files and
// boundary, a Blob with its type) into bytes and the Content-Type a browser sends, which
// then go out as bytes. A body over the bound, or one that cannot be read, goes as a
// request the gate refuses, so the page gets the engine's own network error in the
// engine's own way.
(function (taken) {
'use strict';
const {global, apply, then, RequestC, fetchRequest, getter, lazy, requestFields, requestParts, gate, send, refuse,
       lower, split, trim, StringC, replace, match, random, floor} = taken;

// What this script asks the gate (body_gate.cpp's Ask).
const ASK_CHECKS = 3;
const MUST_BE_MADE_BYTES = 0;

const blobParts = lazy(() => {
  const BlobC = global.Blob, FormDataC = global.FormData, FileC = global.File;
  return {__proto__: null, BlobC, blobSize: getter(BlobC.prototype, 'size'), blobBytes: BlobC.prototype.arrayBuffer,
          blobType: getter(BlobC.prototype, 'type'), FormDataC, entries: FormDataC && FormDataC.prototype.entries,
          fileName: FileC && getter(FileC.prototype, 'name')};
});
const contentTypeOf = (request) =>
    apply(requestParts().headerGet, apply(requestParts().headersOf, request, []), ['content-type']);

// A FormData's body as the engine writes one: the engine reads a FormData holding a Blob
// into a page's own bytes only by failing, so its parts are put together here as a Blob
// (the files' bytes are never copied by script) and read as one. The boundary is the one
// the engine put in the request's Content-Type.
function multipart(formData, type) {
  const {BlobC, blobBytes, blobType, entries, fileName} = blobParts();
  const named = type && apply(match, type, [/boundary=([^;]*)/]);
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  let boundary = named ? named[1] : '----WebKitFormBoundary';
  for (let i = 0; !named && i < 16; i++) boundary += letters[floor(apply(random, global.Math, []) * 62)];
  const crlf = (text) => apply(replace, StringC(text), [/\r\n|\r|\n/g, '\r\n']);
  const quoted = (text) => apply(replace, crlf(text),
                                 [/[\r\n"]/g, (ch) => ch === '"' ? '%22' : ch === '\r' ? '%0D' : '%0A']);
  const parts = [];
  for (const [name, value] of apply(entries, formData, [])) {
    let head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + quoted(name) + '"';
    if (typeof value === 'string') {
      parts.push(head + '\r\n\r\n', crlf(value), '\r\n');
    } else {
      const valueType = apply(blobType, value, []);
      head += '; filename="' + quoted(apply(fileName, value, [])) + '"\r\nContent-Type: ' +
              (valueType || 'application/octet-stream');
      parts.push(head + '\r\n\r\n', value, '\r\n');
    }
  }
  parts.push('--' + boundary + '--\r\n');
  return apply(blobBytes, new BlobC(parts), []);
}

// The bytes of a Request's body, as the engine serializes it; a FormData holding a Blob,
// which the engine fails to read so, as `multipart` writes it (`bodyOf` gives the FormData).
function bytesOf(request, bodyOf) {
  return apply(then, apply(requestParts().arrayBuffer, apply(requestParts().clone, request, []), []),
               [void 0, function (error) {
                 const formData = bodyOf(), FormDataC = blobParts().FormDataC;
                 if (!(FormDataC && formData instanceof FormDataC)) throw error;
                 return multipart(formData, contentTypeOf(request));
               }]);
}

// The page's request with `bytes` for its body, made afresh from what the request says of
// itself: the engine would send a request made from one whose body held a Blob with no
// body.
function withBody(request, bytes) {
  const init = {__proto__: null, body: bytes}, {fieldGetters, urlOf} = requestParts();
  for (let i = 0; i < requestFields.length; i++) init[requestFields[i]] = apply(fieldGetters[i], request, []);
  return new RequestC(apply(urlOf, request, []), init);
}

// A fetch with a body: one the engine takes as it is goes as it is, without a read (the
// body the senders read of the page's init, once).
function fetchBody(request, given, method) {
  const sent = (bytes) => send(fetchRequest, global, [withBody(request, bytes)], bytes, method);
  if (given !== void 0 && gate(ASK_CHECKS, given) !== MUST_BE_MADE_BYTES) return sent(given);
  return apply(then, bytesOf(request, () => given), [sent]);
}

// An XMLHttpRequest's body: bytes are made as the engine reads the body, which takes a turn.
// `xhrSend` is the engine's send as the senders call it (telling the gate the request's
// headers are the page's).
function xhrBody(xhrSend, engineSetHeader, xhr, state, body) {
  let request;
  try {
    request = new RequestC('http://body.invalid/', {__proto__: null, method: 'POST', body});
  } catch (e) {
    return refuse(xhrSend, xhr, []);
  }
  const type = contentTypeOf(request), token = {__proto__: null};
  state.pending = token;
  apply(then, bytesOf(request, () => body), [function (bytes) {
    if (state.pending !== token) return;
    state.pending = null;
    if (type !== null && !state.typed) apply(engineSetHeader, xhr, ['Content-Type', type]);
    send(xhrSend, xhr, [bytes], bytes, state.method);
  }, function () {
    if (state.pending !== token) return;
    state.pending = null;
    refuse(xhrSend, xhr, []);
  }]);
}

// A beacon is a keep-alive POST with the page's credentials, of its origin's mode by its
// type; the bytes are sent so once the engine read them. Like a browser, a Blob beyond the
// keep-alive bound is refused at once.
const safelisted = ['application/x-www-form-urlencoded', 'multipart/form-data', 'text/plain'];
function beaconBody(args, data) {
  const request = new RequestC(args[0], {__proto__: null, method: 'POST', body: data});
  const {BlobC, blobSize} = blobParts();
  if (BlobC && data instanceof BlobC && apply(blobSize, data, []) > 65536) return false;
  const type = contentTypeOf(request), url = apply(requestParts().urlOf, request, []);
  const essence = type === null ? '' : apply(trim, apply(split, apply(lower, type, []), [';'])[0], []);
  apply(then, bytesOf(request, () => data), [function (bytes) {
    const init = {__proto__: null, method: 'POST', body: bytes, keepalive: true, credentials: 'include',
                  mode: type === null || safelisted.indexOf(essence) >= 0 ? 'no-cors' : 'cors'};
    if (type !== null) init.headers = [['Content-Type', type]];
    const done = send(fetchRequest, global, [new RequestC(url, init)], bytes, 'POST');
    apply(then, done, [void 0, function () {}]);
  }]);
  return true;
}

return {__proto__: null, fetchBody, xhrBody, beaconBody};
})
