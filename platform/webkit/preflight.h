#pragma once
// The preflight a browser sends before a script's request to another origin, as rules on a
// request and an answer: which headers and methods a page may send there without asking,
// the OPTIONS request that asks, and what its answer allows. No engine and no network here:
// the host's request path (page_requests_host.cpp) asks and sends. The engine counts our
// scheme as a scheme of its own and sends no preflight through it, so these are the
// browser's rules for every request of a page.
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

// What the engine itself puts on every request (a page may set none of these), so never
// one the page asks another origin about.
bool isEngineWrittenHeader(std::string_view name);
// A header a page's script may send to another origin without asking it first, by its
// name (any case) and value: at most 128 bytes, and Accept and Content-Type without a
// control byte (tab aside) or any of "():<>?@[\]{}, the language lists of letters, digits
// and " *,-.;=" alone, Content-Type one of the three types a form sends, Range one range
// from a known first byte ("bytes=N-", "bytes=N-M").
bool isSafelistedHeader(std::string_view name, std::string_view value);
// GET, HEAD and POST, as written (methods compare with their case).
bool isSafelistedMethod(std::string_view method);

// The header in which the web process extension names the request's headers that the
// engine wrote, not the page's script (web_extension.cpp); it never leaves this process.
inline constexpr std::string_view kEngineHeadersField = "X-Wardvane-Engine-Headers";

// Which of a request's headers are the engine's own and not the page's, as the extension
// named them, taken off the request. Only those a browser adds after its preflight is
// decided can be named: the cache-mode headers (Cache-Control, Pragma) and an
// EventSource's Last-Event-ID; naming any other changes nothing.
std::vector<std::string> takeEngineHeaders(net::URLRequest& r);

// The names of the headers a page must ask another origin about: neither the engine's
// (written by it, or named in `engines`) nor safelisted; lower case, sorted, each once. A
// repeated header is one field, its values joined, and is judged as one value (over 128
// bytes, it is asked about), so the safelisted ones never come to the 1,024 bytes in all
// past which a browser asks about every one: at most five names of 128 bytes.
std::vector<std::string> unsafeHeaderNames(const net::HTTPHeaders& headers, const std::vector<std::string>& engines);

// The preflight a browser sends before `r`, or none: only a script's request (its
// Sec-Fetch-Mode "cors") to another origin than its Origin's is asked about, and only when
// its method or a header is not safelisted. OPTIONS with the page's origin, the method and
// the unsafe headers' names.
std::optional<net::URLRequest> preflightFor(const net::URLRequest& r, const std::vector<std::string>& engines);

// Whether a request's credentials go with it (the Fetch credentials mode "include"): then
// "*" in the answer stands for nothing, and the answer must allow credentials.
enum class Credentials { Omitted, Included };

// Whether the preflight's `answer` lets `r` go: a 2xx status, the page's origin allowed,
// and the method and every unsafe header listed (or "*" where that counts). A list in the
// answer that is not a list of tokens allows nothing.
bool preflightAllows(const net::URLRequest& r, const std::vector<std::string>& engines, const net::URLResponse& answer,
                     Credentials credentials);

}  // namespace webkit::engine
