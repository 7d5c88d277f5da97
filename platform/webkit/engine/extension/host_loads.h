#pragma once
// Which request of a page is the host's own load of its document, which the extension
// leaves as it is (web_extension.cpp): one for the address the host announced just before
// its load, or the page's first document, asked as the main frame's document. The rules and
// why: docs/webkit.md, "The host's own load of a document". Plain C++, no engine; one for
// each page, on the web process's main thread.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "platform/webkit/engine/shared/page_bounds.h"

namespace wv_extension {

class HostLoads {
 public:
  static constexpr std::size_t kMaxAnnounced = wv_engine::kHostLoadsRemembered;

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
