#pragma once
// Where a page's cookies are read and written (part of the web process extension):
// document.cookie's getter and setter in every window call this gate with the address of
// the document's cookies, and it answers from the process's one jar, bounded
// (cookie_bound.h). Main thread of the web process.

#include <jsc/jsc.h>

namespace wv_extension {

// A native function: (url) answers what document.cookie reads for `url`; (url, text) writes
// `text`, a page's cookie line, and answers undefined. Made for each window, as it is made.
JSCValue* newCookieGate(JSCContext* context);

}  // namespace wv_extension
