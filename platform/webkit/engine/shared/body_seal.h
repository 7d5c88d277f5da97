#pragma once
// The header by which the web process extension tells the host that a request's body came
// through its gate (body_gate.h): its value is a seal the host made as the engine started
// and handed the extension alone, so no page can put it on a request. The host reads a
// request's body only under it, and never passes the header on.

namespace wv_engine {

constexpr const char* kBodySealHeader = "Wardvane-Body-Seal";

}  // namespace wv_engine
