#pragma once
// Which request of a page is the host's own load of its document (web_extension.cpp). The
// host fetches a page's document itself and hands the engine its bytes under its true
// URL, so the page's origin, `location` and relative addresses are the true ones; the
// engine then asks the extension about that document's request, which must stay as it is
// (sent on our scheme, the document would take our scheme's origin), and which reaches no
// network (its bytes are there already). Every other request of the page goes through the
// host's layer, its own address too: a fetch of it, a reload, a form posted to it.
//
// So the exception is tied to the host's loads, not to an address or a header a page
// chooses: the host says which address it loads just before each load (kept, the
// kMaxAnnounced latest), and the request for that address that comes as the page's
// document is the host's; and a page's first document, which nothing but the host can
// load (no script of the page has run in it yet), is the host's too: the host's word
// cannot reach a process that is not running yet (its first load, the load after a crash).
// A request is the page's document when it is for the address the page now loads, and the
// engine gave it no Sec-Fetch-Mode of a subresource (the host's load has none; a page's
// navigation "navigate"; a page's own request always another, which no script can set),
// nor a Sec-Fetch-Dest of a frame's document (the host's load has none, a main frame's
// navigation "document", a frame's "iframe"): a frame of the page's own address, made while
// the host loads that address, is the page's own request. Plain C++, no engine; one for
// each page, on the web process's main thread.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace wv_extension {

class HostLoads {
 public:
  static constexpr std::size_t kMaxAnnounced = 16;

  // The host loads `uri` into the page itself, next.
  void announce(std::string uri) {
    announced_.push_back(std::move(uri));
    while (announced_.size() > kMaxAnnounced) announced_.pop_front();
  }

  // Whether the request for `uri`, made while the page loads `pageURI` as its document, with
  // Sec-Fetch-Mode `mode` and Sec-Fetch-Dest `dest` ("" when it has none), is the host's own
  // load; taken if so. A load the host announced before the one taken will never come (a
  // later load superseded it): its word goes too.
  bool take(std::string_view uri, std::string_view pageURI, std::string_view mode, std::string_view dest) {
    if (uri != pageURI || (!mode.empty() && mode != "navigate") || (!dest.empty() && dest != "document")) return false;
    for (auto it = announced_.begin(); it != announced_.end(); ++it) {
      if (*it != uri) continue;
      announced_.erase(announced_.begin(), it + 1);
      first_ = false;
      return true;
    }
    if (!first_) return false;
    first_ = false;
    return true;
  }

 private:
  bool first_ = true;  // no document of the page was asked for yet
  std::deque<std::string> announced_;
};

}  // namespace wv_extension
