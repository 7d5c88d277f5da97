/*
 * Keeps a process-wide list of protocol classes behind one mutex, each tagged with a token that
 * registerClass hands out and unregisterClass takes back. protocolForRequest copies the list
 * newest first under the lock, then asks each class's check outside it. The first class that
 * accepts wins, so the most recent registration takes precedence.
 */
#include "platform/net/url_protocol.h"

#include <vector>

#include "platform/sync/annotated_mutex.h"

namespace net {

namespace {
struct Registry {
  dispatch::Mutex mu;
  int nextToken WV_GUARDED_BY(mu) = 1;
  std::vector<std::pair<int, URLProtocolClass>> classes WV_GUARDED_BY(mu);
};
Registry& registry() {
  // Never destroyed, so calls made while other statics are torn down still find the registry.
  static Registry* r = new Registry();
  return *r;
}
}  // namespace

int URLProtocolRegistry::registerClass(URLProtocolClass protocolClass) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  // Tokens start at 1 and only grow, so an unregistered token is not handed out again.
  int token = r.nextToken++;
  r.classes.emplace_back(token, std::move(protocolClass));
  return token;
}

void URLProtocolRegistry::unregisterClass(int token) {
  auto& r = registry();
  dispatch::MutexLock lock(r.mu);
  std::erase_if(r.classes, [&](const auto& entry) { return entry.first == token; });
}

std::shared_ptr<URLProtocol> URLProtocolRegistry::protocolForRequest(const URLRequest& request) {
  std::vector<URLProtocolClass> classes;
  {
    auto& r = registry();
    dispatch::MutexLock lock(r.mu);
    for (auto it = r.classes.rbegin(); it != r.classes.rend(); ++it) classes.push_back(it->second);
  }
  // Asked outside the lock, so a protocol may register others from its own checks.
  for (const auto& c : classes)
    if (c.canInitWithRequest && c.canInitWithRequest(request)) return c.make ? c.make() : nullptr;
  return nullptr;
}

}  // namespace net
