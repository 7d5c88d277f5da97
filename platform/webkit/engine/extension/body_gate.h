#pragma once
// Request bodies, on the page's side (part of the web process extension): a request with a
// body leaves a page only as bytes the engine serialized itself, through our senders
// (fetch, XMLHttpRequest's send, sendBeacon); any other with a body is cancelled here, a
// network error in the page. The senders also tell what the page asked of each request
// (RequestAsked), for the host's preflight. Why: docs/webkit.md, "The body gate and its
// seal". Every call on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <string>

#include "platform/webkit/engine/shared/body_seal.h"

namespace wv_extension {

// Puts the page's body senders in place in a window, as it is made and before any of its
// scripts runs, and document.cookie, through the cookie gate (cookie_gate.h): the
// one script of ours a window runs. "" once they are; else what went wrong (the script's
// file, line and the engine's message), and every body of the window is refused.
std::string installBodyGate(JSCContext* context, guint64 page);

// Whether the request must not leave (the caller cancels it): a request with a body that
// did not come through the senders as bytes, or one they refused. A request that leaves
// carries the seal (below) if it has a body, and no header of that name otherwise.
bool refuseRequest(WebKitWebPage* page, WebKitURIRequest* request);

// The seal the host made (the extension's initialization data), put on every body the gate
// lets through: the host reads the body of a request only with it, whatever reaches it.
void setBodySeal(const char* seal);

// What the page asked of a request its senders hand the engine: the cache mode of a fetch's
// Request ("" where the senders know none) and whether the page set Cache-Control or Pragma
// itself. An XMLHttpRequest's, or a fetch's whose options name no cache mode, reads "" and
// both set: every header of it is the page's own.
struct RequestAsked {
  std::string cache;
  bool cacheControl;
  bool pragma;
};

// What the innermost call of the page's senders now running asked for; null outside any
// (a request the engine sends on its own: a worker's, an EventSource's, a fetch of a URL
// alone). Valid until the page's script runs again.
const RequestAsked* askedOfTheCallRunning(guint64 page);

}  // namespace wv_extension
