#pragma once
// The preflight a browser sends before a script's request to another origin, as rules on a
// request and an answer: which headers a page may send there without asking, the OPTIONS
// request that asks, and what its answer allows. No engine and no network here: the
// host's request path (page_requests_host.cpp) asks and sends.
//
// Threads: any; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/url.h"

namespace webkit::engine {

// The origin of an http(s) URL as the engine writes it in "Origin"; empty for any other.
std::string originOf(const net::URL& url);

// A header a page's script may send to another origin without asking it first.
bool isSafelistedHeader(std::string_view name, std::string_view value);

// The header in which the web process extension names the request's headers that the
// engine wrote, not the page's script (web_extension.cpp); it never leaves this process.
inline constexpr std::string_view kEngineHeadersField = "X-Wardvane-Engine-Headers";


// Which of a request's headers are the engine's own and not the page's, as the extension
// named them, taken off the request.
std::vector<std::string> takeEngineHeaders(net::URLRequest& r);

// The preflight a browser sends before `r`, or none when a browser sends none.
std::optional<net::URLRequest> preflightFor(const net::URLRequest& r, const std::vector<std::string>& engines);

// Whether the preflight's `answer` lets `r` go.
bool preflightAllows(const net::URLRequest& r, const std::vector<std::string>& engines, const net::URLResponse& answer);

}  // namespace webkit::engine
