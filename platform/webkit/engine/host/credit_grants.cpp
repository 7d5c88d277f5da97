// The host's side of the pages' request credits (request_credits.h): each view's page is
// told its grant, at most once a pass of the host's loop, and every request handed to the
// host counts against its page until the host ends it (engine_state.h).

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/webkit/engine/host/engine_state.h"
#include "platform/webkit/engine/shared/request_credits.h"

namespace wv_engine {

namespace {

struct Credits {
  // Null while the host set no bound (every page's grant unbounded).
  std::unique_ptr<RequestCredits> credits;
  std::unordered_map<RequestCredits::Page, View*> views;
  // Each request or body handed to the host and not ended, and whose page it is.
  std::unordered_map<void*, RequestCredits::Page> handed;
  RequestCredits::Page nextPage = 1;
  guint flush = 0;
  // The view the host is loading a page into, while the engine's load call runs: a process
  // the engine starts then is that view's.
  View* loading = nullptr;
};

Credits& credits() {
  static Credits* c = new Credits();
  return *c;
}

void sendGrant(View* v, std::uint64_t grant) {
  webkit_web_view_send_message_to_page(v->web, webkit_user_message_new(kCreditsMessage, g_variant_new_uint64(grant)),
                                       nullptr, nullptr, nullptr);
}

// Every grant that changed goes out in one pass, whatever changed it how often meanwhile.
gboolean flushGrants(gpointer) {
  auto& c = credits();
  c.flush = 0;
  if (!c.credits) return G_SOURCE_REMOVE;
  for (const auto& [page, grant] : c.credits->takeGrants())
    if (auto found = c.views.find(page); found != c.views.end()) sendGrant(found->second, grant);
  return G_SOURCE_REMOVE;
}

// Above the engine's default sources: a grant held back while the loop is busy would hold
// back the page's next requests, an honest page's among them.
void scheduleFlush() {
  auto& c = credits();
  if (c.credits && c.credits->hasChanges() && !c.flush)
    c.flush = g_idle_add_full(G_PRIORITY_HIGH, flushGrants, nullptr, nullptr);
}

void ended(void* handle) {
  auto& c = credits();
  auto found = c.handed.find(handle);
  if (found == c.handed.end()) return;
  if (c.credits) c.credits->ended(found->second);
  c.handed.erase(found);
  scheduleFlush();
}

// "INSTANCE NUMBER", two decimal numbers as the extension writes them; false for anything
// else (a page's process is not to be trusted).
bool readNumbered(const char* text, std::uint64_t& instance, std::uint64_t& number) {
  if (!text || std::strlen(text) > 48) return false;
  for (const char* c = text; *c; ++c)
    if (!(*c >= '0' && *c <= '9') && *c != ' ') return false;
  char* end = nullptr;
  errno = 0;
  instance = std::strtoull(text, &end, 10);
  if (errno || end == text || *end != ' ') return false;
  const char* second = end + 1;
  number = std::strtoull(second, &end, 10);
  return !errno && end != second && *end == '\0';
}

}  // namespace

void creditsStart(std::size_t outstanding, std::size_t inAll, std::size_t leastShare) {
  auto& c = credits();
  if (outstanding && inAll)
    c.credits = std::make_unique<RequestCredits>(RequestCredits::Limits{outstanding, inAll, leastShare, kFirstCredits});
}

void creditsLoading(View* v) { credits().loading = v; }

// Asked as the engine starts a web process: the seal (kBodySealHeader) and what the page
// may send before its first grant. A process started inside the host's load is that
// view's: its room; any other (the engine's own choice) holds kFirstCredits.
void onInitializeWebExtensions(WebKitWebContext* context, gpointer) {
  auto& c = credits();
  std::uint64_t first = kFirstCredits;
  if (c.loading) first = c.credits ? c.credits->firstCredits(c.loading->creditPage) : kUnboundedCredits;
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(st)", engine().bodySeal.c_str(), static_cast<guint64>(first)));
}

void creditsViewCame(View* v) {
  auto& c = credits();
  v->creditPage = c.nextPage++;
  c.views[v->creditPage] = v;
  if (c.credits) c.credits->open(v->creditPage, true);
  scheduleFlush();
}

void creditsViewWent(View* v) {
  auto& c = credits();
  c.views.erase(v->creditPage);
  if (c.credits) c.credits->close(v->creditPage);
  scheduleFlush();
}

void creditsViewBounded(View* v, bool bounded) {
  auto& c = credits();
  if (c.credits) c.credits->setBounded(v->creditPage, bounded);
  scheduleFlush();
}

// Told at once: the page's first requests wait for no pass of the loop.
void creditsProcessNamed(View* v, pid_t pid) {
  auto& c = credits();
  if (!c.credits) {
    sendGrant(v, kUnboundedCredits);
    return;
  }
  c.credits->restart(v->creditPage, static_cast<std::uint64_t>(pid));
  flushGrants(nullptr);
}

void creditsProcessEnded(View* v) {
  auto& c = credits();
  if (c.credits) c.credits->suspend(v->creditPage);
}

void creditsHeard(View* v, const char* numbered) {
  auto& c = credits();
  std::uint64_t instance = 0, number = 0;
  if (!c.credits || !readNumbered(numbered, instance, number)) return;
  c.credits->heard(v->creditPage, instance, number);
  scheduleFlush();
}

void creditsHandedOver(View* v, void* request) {
  auto& c = credits();
  c.handed[request] = v->creditPage;
  if (c.credits) c.credits->began(v->creditPage);
  scheduleFlush();
}

void creditsNavigationFetched(View* v, bool fetched) {
  auto& c = credits();
  if (v->navigation.fetchedByHost == fetched) return;
  v->navigation.fetchedByHost = fetched;
  if (!c.credits) return;
  if (fetched) {
    c.credits->began(v->creditPage);
  } else {
    c.credits->ended(v->creditPage);
  }
  scheduleFlush();
}

// ---- the host's answers: each ends its request's count once

void hostRequestFinish(void* request, int status, const char* const* headers, const char* mimeType,
                       const unsigned char* body, size_t size) {
  ended(request);
  requestFinish(request, status, headers, mimeType, body, size);
}

void hostRequestFail(void* request, const char* message) {
  ended(request);
  requestFail(request, message);
}

// The body goes on counting where the request did, until its end.
void* hostRequestBegin(void* request, int status, const char* const* headers, const char* mimeType) {
  auto& c = credits();
  auto found = c.handed.find(request);
  const bool counted = found != c.handed.end();
  const RequestCredits::Page page = counted ? found->second : 0;
  if (counted) c.handed.erase(found);
  void* body = requestBegin(request, status, headers, mimeType);
  if (counted && body) {
    c.handed[body] = page;
  } else if (counted && c.credits) {
    c.credits->ended(page);
    scheduleFlush();
  }
  return body;
}

void hostRequestBodyEnd(void* body, const char* message) {
  ended(body);
  requestBodyEnd(body, message);
}

}  // namespace wv_engine
