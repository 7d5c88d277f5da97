#pragma once
// A page's credits for its requests, on the page's side (part of the web process
// extension; request_credits.h says the whole): each request the page lets go to the host
// spends one and carries its number; a request made with none left is refused where it is
// made, and the page sees a network error. The host's grants arrive as user messages.
// Every call on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>

namespace wv_extension {

// Spends one of the page's credits on `request` and numbers it (a header the host takes
// off); false when the page has none left: the caller refuses the request.
bool spendCredit(WebKitWebPage* page, WebKitURIRequest* request);

// What each page of the process holds before the host's first grant (the extension's
// initialization data).
void setFirstCredits(std::uint64_t first);

// Takes the host's grant if `message` is one; false for any other message.
bool takeGrant(WebKitWebPage* page, WebKitUserMessage* message);

}  // namespace wv_extension
