#pragma once
// Where a page's cookies enter (part of the web process extension): document.cookie's
// setter in every window calls this gate with what the page wrote and its document's
// address, and hands the engine's store what the gate answers (cookie_bound.h), one bound
// for the whole process. Main thread of the web process.

#include <jsc/jsc.h>

namespace wv_extension {

// A native function (text, url) answering what the store is handed for `text`: null when
// it is dropped, else an array of the writes that end the cookies it pushes past a bound,
// to be written before it; made for each window, as it is made.
JSCValue* newCookieGate(JSCContext* context);

}  // namespace wv_extension
