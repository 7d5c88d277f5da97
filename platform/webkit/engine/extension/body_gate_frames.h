#pragma once
// What the body gate answers a request of one page that reaches send-request, from the
// frames its senders opened around their calls of the engine. A sender's call may run the
// page's own code (an XMLHttpRequest's "loadstart" listener runs before its request
// starts), which may call a sender again: frames nest, the innermost answers. A frame that
// lets a body through lets one request alone, the first with a body of the method its
// sender checked, so nothing the page runs inside the call (before or after that request)
// has a request of its own let through by it. Used on one thread (the web process's main
// thread); nothing here locks, and nothing here knows the engine, so it is tested as it is.

#include <string>
#include <strings.h>
#include <vector>

namespace wv_extension {

class BodyGateFrames {
 public:
  enum class Frame {
    kLetsOne,  // the sender's own request, with the body it checked, goes
    kRefuses,  // every request made inside the call is refused
  };

  void open(Frame frame, std::string method) { frames_.push_back({frame, std::move(method), false}); }
  // Nothing for a close without an open.
  void close() {
    if (!frames_.empty()) frames_.pop_back();
  }
  bool empty() const { return frames_.empty(); }

  // Admits a request of `method` or refuses it, answering whether it may leave. A request
  // without a body (GET, HEAD) is refused only inside a refusing frame; one with a body
  // leaves only as the request a frame lets, and takes that frame's one: a second equal
  // request inside the same frame is refused. Outside any frame, or once the frame's own
  // went, a request with a body is refused.
  bool admit(const char* method) {
    if (frames_.empty()) return bodiless(method);
    Entry& top = frames_.back();
    if (top.frame == Frame::kRefuses) return false;
    if (bodiless(method)) return true;
    if (top.used || top.method.empty() || !sameMethod(method, top.method.c_str())) return false;
    top.used = true;
    return true;
  }

  // A request of this method carries no body (the engine sends none with GET or HEAD).
  static bool bodiless(const char* method) { return !method || sameMethod(method, "GET") || sameMethod(method, "HEAD"); }

 private:
  struct Entry {
    Frame frame;
    std::string method;  // "" lets no request through
    bool used;
  };
  // Methods compare as the engine spells them in either case (it upper-cases the usual ones).
  static bool sameMethod(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
  std::vector<Entry> frames_;
};

}  // namespace wv_extension
