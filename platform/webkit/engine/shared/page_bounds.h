#pragma once
// Bounds on a page that the host and the page's web process both hold, each from its own
// side: one figure each, read by both (and by the web view, whose limits start from them).
// Why each is what it is: docs/webkit.md.

#include <cstddef>
#include <cstdint>

namespace wv_engine {

// An honest page's first burst (its scripts, style sheets and pictures): what its
// extension may send before the host's first word, and the least share of the pages' line
// the host gives a page however many are open.
constexpr std::uint64_t kFirstCredits = 32;

// The host's own loads of a page's document that are remembered, by the host until the
// engine asks about them and by the extension as the host announces them.
constexpr std::size_t kHostLoadsRemembered = 16;

// The console lines of a page a view keeps; as many wait in the page's process for their
// turn, so a burst the view could keep whole arrives whole.
constexpr std::size_t kConsoleLinesKept = 200;

}  // namespace wv_engine
