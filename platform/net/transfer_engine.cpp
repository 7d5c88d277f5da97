#include "platform/net/transfer_engine.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/annotated_mutex.h"
#include "platform/foundation/clock.h"
#include "platform/net/curl_library.h"
#include "platform/net/report_outbox.h"
#include "platform/net/request_line.h"
#include "platform/net/transfer_table.h"

namespace net {

using detail::engineMu;
using detail::Report;
using detail::ReportOutbox;
using detail::RunLoopDelivery;
using detail::Transfer;
using detail::TransferTable;
using foundation::Clock;

namespace {
// The header fields of one answer: libcurl bounds each line; this bounds them all.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;
// How far a body may run ahead of the thread that takes it: past this many bytes handed
// over but not yet taken, the transfer stops reading from its server until the taker has
// caught up to half of it (the server then waits, as for a browser that reads no more).
// A body that comes faster than its taker can take it (an endless answer, on the local
// machine) so costs the taker one piece at a time, never a backlog of megabytes in one
// turn of its loop, and the host's memory holds no more of it.
constexpr std::size_t kMaxUndeliveredBytes = 1u << 20;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error errorForCurl(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : detail::curl().easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return makeLoadError(kErrorCannotFindHost, "A server with the specified hostname could not be found. " + text);
    case CURLE_COULDNT_CONNECT:
      return makeLoadError(kErrorCannotConnectToHost, "Could not connect to the server. " + text);
    case CURLE_OPERATION_TIMEDOUT:
      return makeLoadError(kErrorTimedOut, "The request timed out.");
    case CURLE_URL_MALFORMAT:
      return makeLoadError(kErrorBadURL, "Bad URL. " + text);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return makeLoadError(kErrorUnsupportedURL, "Unsupported URL. " + text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return makeLoadError(kErrorSecureConnectionFailed, "A secure connection could not be made. " + text);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return makeLoadError(kErrorNetworkConnectionLost, "The network connection was lost. " + text);
    case CURLE_WEIRD_SERVER_REPLY:
      return makeLoadError(kErrorBadServerResponse, "Bad server response. " + text);
    default:
      return makeLoadError(kErrorUnknown, text);
  }
}

// The request that follows a redirect: 303, and 301/302 after a POST, become a GET
// without a body; everything else is resent as it was.
URLRequest redirectedRequest(const URLRequest& previous, URL target, int status) {
  URLRequest next = previous;
  next.url = std::move(target);
  if (status == 303 || ((status == 301 || status == 302) && previous.method == "POST")) {
    if (next.method != "HEAD") next.method = "GET";
    next.body.reset();
    next.headers.remove("Content-Type");
    next.headers.remove("Content-Length");
  }
  return next;
}

URLResponsePtr makeResponse(const URL& url, int status, HTTPHeaders headers) {
  auto r = std::make_shared<URLResponse>(URLResponse{url, true, status, std::move(headers), "", -1});
  if (const std::string* type = r->headers.find("Content-Type")) {
    r->mimeType = trimmed(std::string_view(*type).substr(0, type->find(';')));
    for (auto& c : r->mimeType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (const std::string* length = r->headers.find("Content-Length")) {
    try {
      r->expectedContentLength = std::stoll(*length);
    } catch (...) {
    }
  }
  return r;
}

class Engine {
 public:
  static Engine& shared() {
    static Engine* engine = [] {
      auto* made = new Engine();  // lives until exit: transfers may run to the end
      started().store(made);
      return made;
    }();
    return *engine;
  }
  // The engine if a load ever started it, else null (nothing to tell it, and no reason to
  // load libcurl).
  static Engine* ifStarted() { return started().load(); }

  // Any thread. Sends the request before it returns when the connection allows and, for
  // a page's request, when the pages' line lets it go; else it waits its turn there.
  // The caller holds its connection's report lock: reports made here (a refused
  // connection) go out from the engine's thread.
  void add(std::unique_ptr<Transfer> t) WV_EXCLUDES(engineMu) {
    engineMu.lock();  // let go by leave()
    if (t->impl->cancelled) {
      outbox_.release(std::move(t->connection));
      leave(Reports::ToEngineThread);
      return;
    }
    if (auto* delivery = t->impl->deliver.target<RunLoopDelivery>()) t->loop = delivery->loop;
    t->timeout = t->request.timeoutInterval > 0 ? t->request.timeoutInterval : 60.0;
    // A connection has one transfer at a time; an older one left behind goes quietly.
    // (An older one discarded may have moved others in the line, in and out of curl.)
    bool movedInCurl = false;
    if (Transfer* old = table_.find(t->impl)) {
      discard(*old);
      movedInCurl = true;
    }
    Transfer& added = table_.insert(std::move(t));
    bool goesNow = true;
    const auto& page = added.request.pagesLine.page;
    if (page && page->policy() == PagesLinePage::Policy::WaitsInLine) {
      forgetReleasedPages();
      // A redirect follows its first request's place; a request after its preflight the
      // preflight's.
      RequestLine::Ticket place = added.impl->linePlace;
      if (place == 0) place = added.request.pagesLine.place;
      const std::size_t bodyBytes =
          (added.request.body ? added.request.body->size() : 0) + added.request.pagesLine.bodyBytes;
      RequestLine::Moves moves;
      auto [ticket, now] = line_.add(page->group(), lineKey(added.request.url), place, moves, bodyBytes);
      if (ticket == 0) {
        // The page has its bound of requests, or of request bodies, in the line, or the
        // pages theirs in all and it its share: this one fails at once, in the page, as a
        // browser's fails for want of resources.
        Report failure = added.report(Report::Kind::Fail);
        failure.refusedBecause = "The page has too many requests outstanding.";
        outbox_.push(std::move(failure));
        discard(added);
        leave(Reports::ToEngineThread, false);  // it changed nothing in curl
        return;
      }
      added.ticket = ticket;
      added.impl->linePlace = line_.placeOf(ticket);
      goesNow = now;
      table_.addLined(added);
      // Its slot may be another page's, taken back first, and its place another page's
      // request refused: curl is driven here when that one was out (a refused request that
      // waited leaves nothing in curl).
      bool refusedOut = false;
      for (RequestLine::Ticket refused : moves.refused)
        if (const Transfer* other = table_.lined(refused); other && other->inCurl) refusedOut = true;
      movedInCurl = movedInCurl || !moves.stopped.empty() || !moves.started.empty() || refusedOut;
      applyMoves(moves);
    }
    if (goesNow) {
      sendOut(added);
    } else {
      table_.setExpiry(added);
    }
    // A request that only took its place in the line changed nothing in curl: what curl
    // has due is the engine thread's, woken for it, not the caller's. A page's burst of
    // thousands of requests, nearly all of them waiting, so costs the thread that adds
    // them (the host's main thread) no turn of curl's timers and transfers each.
    leave(Reports::ToEngineThread, goesNow || movedInCurl);
  }

  // Any thread. No report of the connection's transfers is made after this; its place
  // in the pages' line goes to the next in turn.
  // Once it returns nothing of the connection is handed to its delivery any more, so
  // the delivery's owner may end it (a run loop's thread that stops).
  void remove(URLConnection::Impl* impl) WV_EXCLUDES(engineMu) {
    engineMu.lock();  // let go by leave()
    if (Transfer* found = table_.find(impl)) discard(*found);
    // Reports made before and not handed over yet are never told; their hold on the
    // connection goes with the lock's release, as it may be the last.
    outbox_.drop(impl);
    // A hand-over under way on another thread may hold some taken out before: it ends
    // first. Not from inside one (a delivery that runs its block where it is given).
    outbox_.awaitHandOverElsewhere();
    leave(Reports::ToEngineThread);
  }

  // The delivery thread, once it has run reports of the connection's transfer holding
  // `bytes` of body: a transfer stopped for its taker reads on once it has caught up.
  void taken(URLConnection::Impl* impl, std::uint64_t generation, std::size_t bytes) WV_EXCLUDES(engineMu) {
    engineMu.lock();  // let go by leave()
    if (Transfer* found = table_.find(impl); found && found->generation == generation) {
      Transfer& t = *found;
      t.undelivered -= std::min(bytes, t.undelivered);
      if (t.pausedForTaker && t.undelivered <= kMaxUndeliveredBytes / 2 && t.inCurl) {
        t.pausedForTaker = false;
        t.lastActivity = Clock::monotonic();
        // Resuming first gives the transfer what libcurl read or decoded while it waited
        // (a compressed answer's read is decoded whole, megabytes of it perhaps), and that
        // may end it (over its bound). libcurl then answers the error here and never drives
        // the transfer again: it ends here, or it would wait for its time-out.
        if (const CURLcode resumed = detail::curl().easy_pause(t.easy, CURLPAUSE_CONT); resumed != CURLE_OK)
          finish(t.easy, resumed);
      }
    }
    leave(Reports::ToEngineThread);
  }

  // The delivery thread, without the lock (ReportOutbox::Taken).
  static void bodyTaken(URLConnection::Impl* impl, std::uint64_t generation, std::size_t bytes) {
    shared().taken(impl, generation, bytes);
  }

  // Any thread. The page's requests still waiting, and any that name it later, never go
  // out.
  void closePage(std::uint64_t page) WV_EXCLUDES(engineMu) {
    dispatch::MutexLock lock(engineMu);
    forgetReleasedPages();
    line_.closePage(page);
  }

  // Any thread, under the engine's lock or not: a page's last holder may be a transfer
  // retired under it. The line forgets the page at its next add or close.
  void releasePage(std::uint64_t page) WV_EXCLUDES(releasedPagesMu_) {
    dispatch::MutexLock lock(releasedPagesMu_);
    releasedPages_.push_back(page);
  }

  static std::atomic<Engine*>& started() {
    static std::atomic<Engine*> engine{nullptr};
    return engine;
  }

  PagesLineState pagesLine() WV_EXCLUDES(engineMu) {
    dispatch::MutexLock lock(engineMu);
    return {line_.running(), line_.waiting(), line_.added(), line_.ended()};
  }

 private:
  Engine() {
    detail::curl().global_init(CURL_GLOBAL_DEFAULT);
    multi_ = detail::curl().multi_init();
    share_ = detail::curl().share_init();
    detail::curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
      std::fprintf(stderr, "net: cannot set up the transfer thread's descriptors: %s\n", std::strerror(errno));
      std::abort();
    }
    for (int fd : {wakeFd_, timerFd_}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    detail::curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    detail::curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    detail::curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
    detail::curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Kept-alive connections waiting for their next request: enough for every host the
    // process talks to at once, and not the four per transfer ever added that libcurl
    // would keep by default (each an open descriptor).
    detail::curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    Clock::addListener([this] { onClockMoved(); });
    std::thread([this] { run(); }).detach();
  }

  // A hand-driven clock: the move decides the time-outs it brings before it returns, so
  // what a test sees after it does not depend on when the engine's thread wakes.
  void onClockMoved() WV_EXCLUDES(engineMu) {
    engineMu.lock();  // let go by leave()
    expireSilent();
    leave(Reports::ToEngineThread);
    wakeUp();  // to wait anew
  }

  // Whoever let go of the lock hands the reports over itself, or leaves them to the
  // engine's thread (a caller that holds its own connection's report lock).
  enum class Reports { HandOverHere, ToEngineThread };

  // The one way out of the lock after curl may have been driven: libcurl's due timer is
  // served and finished transfers collected until nothing is due (a finished transfer
  // frees a connection, the next in line goes out at once, and its start is due in
  // curl), the engine's thread is woken when it sleeps past something now due (a
  // time-out sooner than it looks, reports left to it, curl's timer), and the reports
  // go. `drive` false: the caller put nothing in curl nor took anything out, so curl is
  // left to the engine's thread.
  void leave(Reports reports, bool drive = true) WV_RELEASE(engineMu) {
    if (drive) settle();
    bool wake = timerDue_ || table_.dueBefore(sleepUntil_);
    if (reports == Reports::ToEngineThread && !outbox_.empty()) wake = true;
    std::vector<std::shared_ptr<URLConnection>> released;
    if (reports == Reports::ToEngineThread) released = outbox_.takeReleased();
    engineMu.unlock();
    released.clear();  // a connection's last owner may be anywhere
    if (wake) wakeUp();
  }

  // Under the lock: runs curl's due timer, writes to the sockets that became writable
  // and collects what finished, until none of it brings more (bounded: a timer curl keeps
  // due waits for the engine's thread); the sockets still waiting to write go to the
  // engine's thread.
  void settle() WV_REQUIRES(engineMu) {
    for (int i = 0; i < 16; ++i) {
      runDueTimer();
      const bool wrote = writeWhereWritable();
      collectDone();
      if (!timerDue_ && !wrote) break;
    }
    for (curl_socket_t socket : toTry_) {
      auto found = watched_.find(socket);
      if (found != watched_.end() && found->second.toTry) waitInEpoll(socket, found->second);
    }
    toTry_.clear();
  }

  // Any thread. A wake written and not yet seen by the engine's thread (it clears the mark
  // as its wait returns, before it looks at anything) is not written again: a page's
  // burst of requests refused at once wakes the thread once, not once for each, a system
  // call that cost the adding thread three times the refusal itself.
  void wakeUp() {
    if (wakePending_.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }
  std::atomic<bool> wakePending_{false};

  // curl tells which sockets to wait for. A socket whose transfer reports to a run loop
  // and waits for the answer is watched by that loop, so the answer wakes the thread
  // that takes it and no other; every other socket is in the engine's epoll set, which
  // follows at once, even while its thread already waits in it.
  struct Watch {
    dispatch::RunLoop* loop = nullptr;
    dispatch::RunLoop::Id source = 0;
    std::uint32_t events = 0;  // what the engine's thread waits for
    bool inEpoll = false;
    // Waits to write and is tried by whoever drives curl before anyone waits for it.
    bool toTry = false;
    bool trying = false;  // curl is being driven on it for its try
  };

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    engineMu.assertHeld();  // curl calls back only from calls made under the lock
    auto found = self->watched_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found != self->watched_.end()) {
        self->unwatch(socket, found->second);
        self->watched_.erase(found);
      }
      return 0;
    }
    dispatch::RunLoop* loop = nullptr;
    if (what == CURL_POLL_IN) {
      if (Transfer* transfer = self->table_.active(easy)) loop = transfer->loop;
    }
    if (found != self->watched_.end() && found->second.loop && found->second.loop == loop) return 0;
    if (found != self->watched_.end()) {
      self->unwatch(socket, found->second);
      self->watched_.erase(found);
    }
    Watch watch;
    if (loop) {
      watch.loop = loop;
      watch.source = loop->addFileDescriptorSource(socket, [socket, loop] { shared().onLoopSocket(socket, *loop); });
    } else {
      watch.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
      if (what & CURL_POLL_OUT) {
        // A socket waiting to write mostly can at once (a connection to this machine is
        // made by the time connect returns; a request fits the socket's buffer): whoever
        // drives curl now tries it before it lets go of the lock (settle), as libcurl's
        // easy interface does, so the request goes out from the thread that started it
        // and no other thread wakes for it.
        watch.toTry = true;
        self->toTry_.push_back(socket);
      } else {
        self->waitInEpoll(socket, watch);
      }
    }
    self->watched_.emplace(socket, watch);
    return 0;
  }

  void waitInEpoll(curl_socket_t socket, Watch& watch) WV_REQUIRES(engineMu) {
    watch.toTry = false;
    watch.trying = false;
    watch.inEpoll = true;
    epoll_event event{};
    event.events = watch.events;
    event.data.fd = socket;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST)
      epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event);
  }

  void unwatch(curl_socket_t socket, const Watch& watch) WV_REQUIRES(engineMu) {
    if (watch.loop) {
      watch.loop->removeFileDescriptorSource(watch.source);
    } else if (watch.inEpoll) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
    }
  }

  // Under the lock: curl is driven on the sockets waiting to write that can now; those
  // that cannot are left to the engine's thread (settle). Whether curl was driven.
  bool writeWhereWritable() WV_REQUIRES(engineMu) {
    if (toTry_.empty()) return false;
    std::vector<pollfd> tried;
    for (curl_socket_t socket : toTry_) {
      if (auto found = watched_.find(socket); found != watched_.end() && found->second.toTry)
        tried.push_back({socket, POLLOUT, 0});
    }
    toTry_.clear();
    if (tried.empty()) return false;
    if (poll(tried.data(), tried.size(), 0) < 0)
      for (auto& p : tried) p.revents = 0;
    bool drove = false;
    for (const pollfd& p : tried) {
      auto found = watched_.find(p.fd);
      if (found == watched_.end() || !found->second.toTry) continue;  // changed by curl meanwhile
      if (p.revents == 0) {
        toTry_.push_back(p.fd);
        continue;
      }
      found->second.toTry = false;
      found->second.trying = true;
      int mask = 0;
      if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLHUP)) mask |= CURL_CSELECT_ERR;
      int running = 0;
      detail::curl().multi_socket_action(multi_, p.fd, mask, &running);
      drove = true;
      // One try: a socket curl still wants to write to afterwards (its interest unchanged,
      // so its watch is the same) waits for the engine's thread, so a long request body
      // is not written here in a loop.
      found = watched_.find(p.fd);
      if (found != watched_.end() && found->second.trying) waitInEpoll(p.fd, found->second);
    }
    return drove;
  }

  // On a run loop's thread: the answer on a socket it watches. The reports for this loop
  // run here, in the pass that read them, rather than a pass later; see
  // ReportOutbox::deliver().
  void onLoopSocket(curl_socket_t socket, dispatch::RunLoop& loop) WV_EXCLUDES(engineMu) {
    engineMu.lock();  // let go by leave()
    int running = 0;
    detail::curl().multi_socket_action(multi_, socket, CURL_CSELECT_IN, &running);
    leave(Reports::HandOverHere);
    for (auto& run : outbox_.flush(&loop)) run();
  }

  // curl's own timer. "Now" is served by whoever holds the lock before letting it go, so
  // it never needs the engine's thread; later ones by the timer descriptor.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    engineMu.assertHeld();
    itimerspec spec{};
    self->timerDue_ = ms == 0;
    if (ms <= 0 && !self->timerArmed_) return 0;
    if (ms > 0) {
      spec.it_value.tv_sec = ms / 1000;
      spec.it_value.tv_nsec = (ms % 1000) * 1000000L;
    }
    timerfd_settime(self->timerFd_, 0, &spec, nullptr);  // all zero disarms it
    self->timerArmed_ = ms > 0;
    return 0;
  }

  // Returning short of `n` from either callback cuts the transfer at once.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    engineMu.assertHeld();  // curl calls back only from calls made under the lock
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->impl->cancelled) return 0;
    t->lastActivity = Clock::monotonic();
    // Read in place: only the fields kept are copied.
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->headers = HTTPHeaders();
      t->headerBytes = 0;
      t->headersDone = false;
      t->status = 0;
      if (auto space = line.find(' '); space != std::string_view::npos) {
        const std::string_view code = trimmed(line.substr(space + 1));
        std::from_chars(code.data(), code.data() + code.size(), t->status);
      }
      return n;
    }
    if (!line.empty()) {
      // Header fields of one answer count against a bound of their own: a server that
      // never ends its headers is as endless as one that never ends its body.
      t->headerBytes += n;
      if (t->headerBytes > kMaxHeaderBytes) return tooLarge(*t);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        t->headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
      return n;
    }
    if (t->status >= 100 && t->status < 200) return n;  // an interim answer; the real one follows
    t->headersDone = true;
    // The fields go to the response whole; what the engine reads of them later, it reads there.
    t->response = makeResponse(t->request.url, t->status, std::move(t->headers));
    t->headers = HTTPHeaders();
    const HTTPHeaders& headers = t->response->headers;
    t->redirect = isFollowedRedirect(t->status) && headers.find("Location");
    if (!t->redirect) {
      Report r = t->report(Report::Kind::Response);
      r.response = t->response;
      shared().outbox_.push(std::move(r));
    }
    // A length announced over the bound fails before any of the body is read, as a body
    // that goes over it does: after its response. With a content coding the length is the
    // coded one, and it fails all the same: no more than the bound is taken off the wire
    // either, and what a real coding makes decodes to about as many bytes or more. Waiting
    // instead held the load until its time-out whenever the server sent less than it
    // announced. The decoded bytes are counted as they come besides.
    if (t->response->expectedContentLength > 0 &&
        static_cast<std::uint64_t>(t->response->expectedContentLength) > t->request.maxBodySize)
      return tooLarge(*t);
    return n;
  }

  static size_t onData(char* data, size_t size, size_t count, void* user) {
    engineMu.assertHeld();  // curl calls back only from calls made under the lock
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->impl->cancelled) return 0;
    t->lastActivity = Clock::monotonic();
    if (static_cast<std::uint64_t>(t->received) + (t->redirect ? t->redirectBody.size() : 0) + n >
        t->request.maxBodySize)
      return tooLarge(*t);
    if (t->redirect) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
      t->redirectBody.insert(t->redirectBody.end(), bytes, bytes + n);
      return n;
    }
    if (t->undelivered >= kMaxUndeliveredBytes) {
      t->pausedForTaker = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps the piece and gives it again on resume
    }
    // Pieces that arrive before the delivery thread hears of them go in one report, joined
    // up to BodyPieces::kMaxPieceBytes. A piece has room for what the answer announces is
    // still to come (up to that bound: the length is the server's word).
    auto& outbox = shared().outbox_;
    Report* last = outbox.last();
    if (!last || last->kind != Report::Kind::Data || last->impl != t->impl || last->generation != t->generation)
      last = &outbox.push(t->report(Report::Kind::Data));
    const std::int64_t expected = t->response ? t->response->expectedContentLength : -1;
    const auto more = expected > t->received ? static_cast<std::uint64_t>(expected - t->received) : 0;
    last->body.append(reinterpret_cast<const std::uint8_t*>(data), n,
                              static_cast<std::size_t>(std::min<std::uint64_t>(more, BodyPieces::kMaxPieceBytes)));
    t->received += static_cast<std::int64_t>(n);
    t->undelivered += n;
    return n;
  }

  // Every connection closes on exec: a process started meanwhile (a web process, which
  // inherits its parent's descriptors) would otherwise hold it open after the transfer
  // ended, and a page's process would hold the host's connections.
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // Marks the transfer as over its bound and answers what makes curl cut it.
  static size_t tooLarge(Transfer& t) WV_REQUIRES(engineMu) {
    t.tooLarge = true;
    return 0;
  }

  // The options every transfer has, set on a handle once when it is made or reset: a
  // handle kept from a finished transfer still has them (libcurl keeps a handle's options
  // until they are set again or it is reset), so a transfer sets only its own.
  static void setCommonOptions(CURL* e) {
    detail::curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    detail::curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::openSocket);
    // Four times libcurl's default: a large answer is read in a quarter of the calls and
    // handed over in a quarter of the pieces.
    detail::curl().easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    detail::curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    detail::curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    detail::curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    detail::curl().easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // The compressions every server and phone speak. Not all libcurl could decode: a
    // server asked for brotli may spend far longer compressing at its top quality than
    // the transfer saves.
    detail::curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    detail::curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    detail::curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onData);
  }

  bool prepare(Transfer& t) WV_REQUIRES(engineMu) {
    // A handle that was not reset still has the share and the cookie engine the last
    // request of its kind set (set again, libcurl would read its cookie files once more
    // for each time they were named).
    bool made = false;
    if (auto& idle = idleFor(t.request); !idle.empty()) {
      t.easy = idle.back();
      idle.pop_back();
    } else {
      t.easy = detail::curl().easy_init();
      if (t.easy) setCommonOptions(t.easy);
      made = true;
    }
    if (!t.easy) return false;
    CURL* e = t.easy;
    detail::curl().easy_setopt(e, CURLOPT_URL, t.request.url.absoluteString().c_str());
    detail::curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    detail::curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    detail::curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // A handle kept for cookie requests joined the share and read its cookie files already.
    if (t.request.handlesCookies && made) {
      detail::curl().easy_setopt(e, CURLOPT_SHARE, share_);
      detail::curl().easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }
    const std::string& method = t.request.method;
    if (t.request.body || method == "POST") {
      // The request is the transfer's own and stays as it is: curl reads its body in place.
      // A POST without one still goes as a POST, with an empty body (never a null pointer,
      // which would have curl read a body from its read callback).
      static constexpr char kNoBody[] = "";
      const bool hasBytes = t.request.body && !t.request.body->empty();
      detail::curl().easy_setopt(e, CURLOPT_POST, 1L);
      detail::curl().easy_setopt(e, CURLOPT_POSTFIELDS,
                                 hasBytes ? static_cast<const void*>(t.request.body->data()) : kNoBody);
      detail::curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(hasBytes ? t.request.body->size() : 0));
    }
    if (method == "HEAD") {
      detail::curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || t.request.body) {
      if (method != "POST") detail::curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A body goes at once, without libcurl first asking the server whether it may (a round
    // trip more). A request without a body and without fields of its own needs no list.
    if (t.request.body || method == "POST") t.headerList = detail::curl().slist_append(t.headerList, "Expect:");
    // A page's body goes with the Content-Type its page gave it or none, as a browser
    // sends it: not libcurl's form type for a POST without one.
    if (t.request.pagesLine.page && (t.request.body || method == "POST") && !t.request.headers.has("Content-Type"))
      t.headerList = detail::curl().slist_append(t.headerList, "Content-Type:");
    for (const auto& [name, value] : t.request.headers.fields()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headerList = detail::curl().slist_append(t.headerList, line.c_str());
    }
    detail::curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return true;
  }

  // The host a page's request counts against: scheme, host and port.
  static std::string lineKey(const URL& url) {
    std::string key = url.scheme().value_or("") + "://" + url.host().value_or("");
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int port = url.port().value_or(key.rfind("https:", 0) == 0 ? 443 : 80);
    return key + ":" + std::to_string(port);
  }

  // Under the lock: the request goes out (its answer is read as it comes). A transfer that
  // cannot be set up fails.
  void sendOut(Transfer& t) WV_REQUIRES(engineMu) {
    if (!prepare(t)) {
      Report failure = t.report(Report::Kind::Fail);
      failure.error = makeLoadError(kErrorUnknown, "The transfer could not be set up.");
      outbox_.push(std::move(failure));
      discard(t);
      return;
    }
    t.inCurl = true;
    t.lastActivity = Clock::monotonic();
    table_.setExpiry(t);
    table_.addActive(t);
    detail::curl().multi_add_handle(multi_, t.easy);
  }

  // Under the lock: the transfer is over (done, failed, timed out or cancelled; its report,
  // if any, already made). It leaves curl and the line, and whoever waited next goes.
  void discard(Transfer& t) WV_REQUIRES(engineMu) {
    if (t.inCurl) {
      detail::curl().multi_remove_handle(multi_, t.easy);
      table_.removeActive(t);
      t.inCurl = false;
    }
    table_.unfile(t);
    RequestLine::Moves moves;
    if (t.ticket) {
      table_.removeLined(t);
      line_.remove(t.ticket, moves);
    }
    if (auto owned = table_.take(t)) retire(std::move(owned));
    applyMoves(moves);
  }

  // Under the lock: what the pages' line moved. A request it stopped, for a page under its
  // share, gives up its connection first. It goes back to wait and is sent again in its
  // turn when nothing of its answer has come (a browser sends again a request whose
  // connection closed before its answer) and its method may be sent twice without
  // changing what the server did; else it fails as a connection lost. Then the requests
  // let go go out. A request taken out of the line for a page under its share of the
  // requests of all pages fails as one refused at once, in its page.
  void applyMoves(const RequestLine::Moves& moves) WV_REQUIRES(engineMu) {
    for (RequestLine::Ticket ticket : moves.refused) {
      Transfer* found = table_.lined(ticket);
      if (!found) continue;
      if (!found->impl->cancelled) {
        Report failure = found->report(Report::Kind::Fail);
        failure.refusedBecause = "The pages have too many requests outstanding.";
        outbox_.push(std::move(failure));
      }
      discard(*found);
    }
    for (RequestLine::Ticket ticket : moves.stopped) {
      Transfer* found = table_.lined(ticket);
      if (!found || !found->inCurl) continue;
      Transfer& t = *found;
      leaveCurl(t);
      if (maySendAgain(t)) {
        table_.setExpiry(t);  // while it waits, only its whole load's deadline counts
        continue;
      }
      if (!t.impl->cancelled) {
        Report failure = t.report(Report::Kind::Fail);
        failure.error = makeLoadError(kErrorNetworkConnectionLost, "The network connection was lost.");
        outbox_.push(std::move(failure));
      }
      discard(t);
    }
    for (RequestLine::Ticket ticket : moves.started) {
      Transfer* next = table_.lined(ticket);
      if (!next || next->inCurl) continue;
      sendOut(*next);
    }
  }

  static bool maySendAgain(const Transfer& t) WV_REQUIRES(engineMu) {
    const std::string& method = t.request.method;
    return !t.response && t.received == 0 && !t.tooLarge && !t.request.body &&
           (method == "GET" || method == "HEAD" || method == "OPTIONS");
  }

  // Under the lock: a transfer that went out is taken out of curl, its connection closed
  // and its handle given back, as if it had never gone; its request stays as it was.
  void leaveCurl(Transfer& t) WV_REQUIRES(engineMu) {
    detail::curl().multi_remove_handle(multi_, t.easy);
    table_.removeActive(t);
    t.inCurl = false;
    giveBack(t.easy, t.request, false);
    if (t.headerList) detail::curl().slist_free_all(t.headerList);
    t.headerList = nullptr;
    t.errorText[0] = '\0';
    t.status = 0;
    t.headers = HTTPHeaders();
    t.headerBytes = 0;
  }

  // Under the lock: the line forgets the pages whose last holder went since.
  void forgetReleasedPages() WV_REQUIRES(engineMu) WV_EXCLUDES(releasedPagesMu_) {
    std::vector<std::uint64_t> pages;
    {
      dispatch::MutexLock lock(releasedPagesMu_);
      pages.swap(releasedPages_);
    }
    for (std::uint64_t page : pages) line_.releasePage(page);
  }

  // Under the lock: the transfer's handle goes now (kept for the next transfer when it
  // can be), its hold on the connection once the lock is let go (a connection's last
  // owner may be anywhere).
  void retire(std::unique_ptr<Transfer> t) WV_REQUIRES(engineMu) {
    if (t->easy) giveBack(t->easy, t->request, t->endedWhole);
    outbox_.release(std::move(t->connection));
  }

  // Under the lock: the idle handles a request takes one from, each serving the next
  // transfer without its set-up and its buffers allocated anew (a new handle and its
  // clean-up are about a seventh of a small fetch's instructions). One that joined the
  // cookie share serves only requests that handle cookies (all share the one jar), one
  // that did not only the others.
  std::vector<CURL*>& idleFor(const URLRequest& request) WV_REQUIRES(engineMu) {
    return request.handlesCookies ? idleWithCookies_ : idleWithoutCookies_;
  }

  // Under the lock: a handle done with, kept for the next transfer of its kind when there
  // is room; `easy` is left null. One that made a plain GET and read its answer whole
  // holds no option but the common ones and those prepare() sets again (libcurl's own
  // way to reuse a handle: set the next request's options over the last's), so it is not
  // reset, which would cost a small fetch about a thirtieth of its time; it only lets go
  // of what pointed into the finished transfer. Any other is set back to libcurl's
  // defaults and given the common options again.
  // `endedWhole` is false for a transfer taken out of curl before its end.
  // A handle that joined the cookie jar and is not kept as it is goes: the names of the
  // cookie files set on it are read and let go of as its transfer starts, and a reset
  // drops those of a transfer that never started without freeing them.
  void giveBack(CURL*& easy, const URLRequest& request, bool endedWhole) WV_REQUIRES(engineMu) {
    auto& idle = idleFor(request);
    const bool keepsOptions = endedWhole && request.method == "GET" && !request.body;
    if (idle.size() < kIdleEasyHandles && (keepsOptions || !request.handlesCookies)) {
      if (keepsOptions) {
        detail::curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        detail::curl().easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        detail::curl().easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        detail::curl().easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
      } else {
        detail::curl().easy_reset(easy);
        setCommonOptions(easy);
      }
      idle.push_back(easy);
    } else {
      detail::curl().easy_cleanup(easy);
    }
    easy = nullptr;
  }

  // Under the lock.
  void runDueTimer() WV_REQUIRES(engineMu) {
    for (int i = 0; timerDue_ && i < 16; ++i) {
      timerDue_ = false;
      int running = 0;
      detail::curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  // Under the lock.
  void collectDone() WV_REQUIRES(engineMu) {
    int queued = 0;
    while (CURLMsg* msg = detail::curl().multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  void finish(CURL* easy, CURLcode result) WV_REQUIRES(engineMu) {
    Transfer* found = table_.active(easy);
    if (!found) return;
    Transfer& t = *found;
    t.endedWhole = result == CURLE_OK && !t.tooLarge;
    if (!t.impl->cancelled) outbox_.push(outcome(t, result));
    discard(t);
  }

  Report outcome(Transfer& t, CURLcode result) WV_REQUIRES(engineMu) {
    if (t.tooLarge) {
      Report r = t.report(Report::Kind::Fail);
      r.error = detail::tooLargeError(t.request);
      return r;
    }
    if (result != CURLE_OK) {
      Report r = t.report(Report::Kind::Fail);
      r.error = errorForCurl(result, t.errorText);
      return r;
    }
    if (t.redirect) {
      if (auto target = t.request.url.resolve(*t.response->headers.get("Location"))) {
        Report r = t.report(Report::Kind::Redirect);
        r.next = redirectedRequest(t.request, *target, t.status);
        r.response = t.response;
        r.data = std::move(t.redirectBody);
        return r;
      }
      // A Location that is no URL: the 3xx answer is the final one.
      Report r = t.report(Report::Kind::Response);
      r.response = t.response;
      outbox_.push(std::move(r));
      if (!t.redirectBody.empty()) {
        Report data = t.report(Report::Kind::Data);
        data.body.append(std::move(t.redirectBody));
        outbox_.push(std::move(data));
      }
    } else if (!t.headersDone) {
      Report r = t.report(Report::Kind::Response);
      r.response = makeResponse(t.request.url, t.status, t.headers);
      outbox_.push(std::move(r));
    }
    return t.report(Report::Kind::Finish);
  }

  // Under the lock: fails the transfers silent for longer than their time-out, on the
  // process clock, and answers how long the engine may sleep.
  double expireSilent() WV_REQUIRES(engineMu) {
    double now = Clock::monotonic();
    readUnreadAnswers(now);
    // Keys are where a transfer would time out when filed; news from its server since
    // moves it on when its key comes up.
    while (Transfer* due = table_.firstDue(now)) {
      Transfer& t = *due;
      if (t.expiry() > now) {
        table_.setExpiry(t);
        continue;
      }
      if (!t.impl->cancelled) {
        Report r = t.report(Report::Kind::Fail);
        r.error = makeLoadError(kErrorTimedOut, "The request timed out.");
        outbox_.push(std::move(r));
      }
      discard(t);
    }
    // Transfers let go from the line just now have their curl work due.
    settle();
    double next = 1.0;
    if (const auto soonest = table_.nextExpiry()) next = std::min(next, std::max(*soonest - now, 0.001));
    sleepUntil_ = now + next;
    return next;
  }

  // Under the lock. An answer on a socket a run loop watches is read by that loop; a
  // loop kept from running must not make its server look silent, so before a transfer
  // is called silent, what came for it is read here.
  void readUnreadAnswers(double now) WV_REQUIRES(engineMu) {
    if (!table_.loopReadTransferDue(now)) return;
    std::vector<curl_socket_t> readable;
    for (const auto& [socket, watch] : watched_) {
      pollfd p{socket, POLLIN, 0};
      if (watch.loop && poll(&p, 1, 0) > 0) readable.push_back(socket);
    }
    for (curl_socket_t socket : readable) {
      int running = 0;
      detail::curl().multi_socket_action(multi_, socket, CURL_CSELECT_IN, &running);
    }
    settle();
  }

  void run() WV_EXCLUDES(engineMu) {
    epoll_event events[32];
    int waitMs;
    {
      dispatch::MutexLock lock(engineMu);
      waitMs = static_cast<int>(std::ceil(expireSilent() * 1000));
    }
    for (;;) {
      int n = epoll_wait(epoll_, events, 32, waitMs);
      if (n < 0) n = 0;  // interrupted
      wakePending_ = false;
      dispatch::MutexLock lock(engineMu);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeFd_ || fd == timerFd_) {
          std::uint64_t count;
          [[maybe_unused]] auto got = read(fd, &count, sizeof count);
          if (fd == timerFd_) timerDue_ = true;
          continue;
        }
        int mask = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
        int running = 0;
        detail::curl().multi_socket_action(multi_, fd, mask, &running);
      }
      settle();
      waitMs = static_cast<int>(std::ceil(expireSilent() * 1000));
      // A timer curl keeps due (it asked for "now" more often than settle serves) comes
      // back at once.
      if (timerDue_) waitMs = 0;
      lock.unlock();
      static_cast<void>(outbox_.flush());
    }
  }

  CURLM* multi_ = nullptr;  // set once before the thread starts; used under engineMu
  CURLSH* share_ = nullptr;
  int epoll_ = -1;
  int wakeFd_ = -1;
  int timerFd_ = -1;
  bool timerDue_ WV_GUARDED_BY(engineMu) = false;
  bool timerArmed_ WV_GUARDED_BY(engineMu) = false;  // the timer descriptor is set (it may have fired since)
  double sleepUntil_ WV_GUARDED_BY(engineMu) = 0;     // when the engine's thread looks at the time-outs next
  // Every transfer, by its connection, its curl handle, its ticket and when it times out.
  TransferTable table_;
  RequestLine line_ WV_GUARDED_BY(engineMu){kPagesLineLimits};
  std::map<curl_socket_t, Watch> watched_ WV_GUARDED_BY(engineMu);
  std::vector<curl_socket_t> toTry_ WV_GUARDED_BY(engineMu);  // watched_ entries marked toTry
  // Handles of finished transfers, for the next ones (idleFor(), giveBack()); each kind
  // keeps at most kIdleEasyHandles.
  static constexpr std::size_t kIdleEasyHandles = 16;
  std::vector<CURL*> idleWithCookies_ WV_GUARDED_BY(engineMu);
  std::vector<CURL*> idleWithoutCookies_ WV_GUARDED_BY(engineMu);
  // The reports made and the connections' holds let go of, until they are handed over.
  ReportOutbox outbox_{&Engine::bodyTaken};
  // Pages whose last holder went, for the line to forget (taken after engineMu).
  dispatch::Mutex releasedPagesMu_;
  std::vector<std::uint64_t> releasedPages_ WV_GUARDED_BY(releasedPagesMu_);
};

}  // namespace

namespace detail {

dispatch::Mutex engineMu;

void startTransfer(std::shared_ptr<URLConnection> connection, URLConnection::Impl* impl, std::uint64_t generation,
                   URLRequest request) {
  auto t = std::make_unique<Transfer>(std::move(request));
  t->connection = std::move(connection);
  t->impl = impl;
  t->generation = generation;
  t->deadline = impl->loadStarted + (t->request.resourceTimeoutInterval > 0 ? t->request.resourceTimeoutInterval
                                                                            : kDefaultResourceTimeoutInterval);
  Engine::shared().add(std::move(t));
}

void stopTransfer(URLConnection::Impl* impl) { Engine::shared().remove(impl); }

PagesLineState pagesLine() { return Engine::shared().pagesLine(); }


void closePage(std::uint64_t page) {
  if (Engine* engine = Engine::ifStarted()) engine->closePage(page);
}

void releasePage(std::uint64_t page) {
  if (Engine* engine = Engine::ifStarted()) engine->releasePage(page);
}

}  // namespace detail
}  // namespace net
