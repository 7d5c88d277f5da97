#include "platform/net/transfer_engine.h"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/net/curl_driver.h"
#include "platform/net/curl_library.h"
#include "platform/net/line_hand_over.h"
#include "platform/net/report_outbox.h"
#include "platform/net/request_line.h"
#include "platform/net/transfer_table.h"
#include "platform/sync/annotated_mutex.h"

namespace net {

using detail::CurlDriver;
using detail::LineHandOver;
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

// The engine behind every connection: its door (a transfer added, removed, its body
// taken), what an answer means (the reports, their bounds, the time-outs), and the owner
// of the parts that do the rest under its one lock: the transfers (transfer_table.h), the
// reports until they are handed over (report_outbox.h), curl's driving (curl_driver.h)
// and the pages' line (line_hand_over.h).
class Engine final : CurlDriver::Owner, LineHandOver::Transfers {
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
  // connection, another page's request thrown out) are queued from here when they go to
  // run loops, else they go out from the engine's thread.
  void add(std::unique_ptr<Transfer> t) WV_EXCLUDES(mu()) {
    mu().lock();  // let go by leave()
    if (t->impl->cancelled) {
      outbox_.release(std::move(t->connection));
      leave(Reports::QueueHere);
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
    if (LineHandOver::waitsInLine(added.request)) {
      forgetReleasedPages();
      const LineHandOver::Admission admission = line_.add(added, movedInCurl);
      if (admission == LineHandOver::Admission::Refused) {
        leave(Reports::QueueHere, movedInCurl);  // the refusal itself changed nothing in curl
        return;
      }
      goesNow = admission == LineHandOver::Admission::GoesNow;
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
    leave(Reports::QueueHere, goesNow || movedInCurl);
  }

  // Any thread. No report of the connection's transfers is made after this; its place
  // in the pages' line goes to the next in turn.
  // Once it returns nothing of the connection is handed to its delivery any more, so
  // the delivery's owner may end it (a run loop's thread that stops).
  void remove(URLConnection::Impl* impl) WV_EXCLUDES(mu()) {
    mu().lock();  // let go by leave()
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
  void taken(URLConnection::Impl* impl, std::uint64_t generation, std::size_t bytes) WV_EXCLUDES(mu()) {
    mu().lock();  // let go by leave()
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
        if (const CURLcode resumed = curl_.resume(t); resumed != CURLE_OK) transferEnded(t.easy, resumed);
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
  void closePage(std::uint64_t page) WV_EXCLUDES(mu()) {
    dispatch::MutexLock lock(mu());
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

  PagesLineState pagesLine() WV_EXCLUDES(mu()) {
    dispatch::MutexLock lock(mu());
    return line_.state();
  }

 private:
  Engine() {
    Clock::addListener([this] { onClockMoved(); });
    curl_.start();
  }

  // The engine's lock under the one name the checker knows it by (see mu_).
  dispatch::Mutex& mu() const WV_LOCK_RETURNED(outbox_.mutex()) { return mu_; }

  // A hand-driven clock: the move decides the time-outs it brings before it returns, so
  // what a test sees after it does not depend on when the engine's thread wakes.
  void onClockMoved() WV_EXCLUDES(mu()) {
    mu().lock();  // let go by leave()
    expireSilent();
    leave(Reports::ToEngineThread);
    wakeUp_();  // to wait anew
  }

  // Whoever let go of the lock hands the reports over itself, or leaves them to the
  // engine's thread, or, holding its own connection's report lock, queues them itself
  // when each goes to a run loop (queuing runs no report there) and else leaves them to
  // the engine's thread. The failures a page's add makes (it refused, another page's
  // request thrown out for it) so reach the host's main run loop without the engine's
  // thread woken for them: that wake, and the engine's thread then taking the lock the
  // adding thread wants next, cost the adding thread more than all else of such an add.
  enum class Reports { HandOverHere, ToEngineThread, QueueHere };

  // The one way out of the lock after curl may have been driven: libcurl's due timer is
  // served and finished transfers collected until nothing is due (a finished transfer
  // frees a connection, the next in line goes out at once, and its start is due in
  // curl), the engine's thread is woken when it sleeps past something now due (a
  // time-out sooner than it looks, reports left to it, curl's timer), and the reports
  // go. `drive` false: the caller put nothing in curl nor took anything out, so curl is
  // left to the engine's thread.
  void leave(Reports reports, bool drive = true) WV_RELEASE(mu()) {
    if (drive) curl_.settle();
    bool wake = curl_.timerDue() || table_.dueBefore(sleepUntil_);
    const bool queueHere = reports == Reports::QueueHere && !outbox_.empty() && outbox_.allForRunLoops();
    const bool toEngineThread = reports != Reports::HandOverHere && !queueHere;
    if (toEngineThread && !outbox_.empty()) wake = true;
    std::vector<std::shared_ptr<URLConnection>> released;
    if (toEngineThread) released = outbox_.takeReleased();
    mu().unlock();
    released.clear();  // a connection's last owner may be anywhere
    // Reports made meanwhile for a delivery that is no run loop stop the queuing here
    // short: the engine's thread hands them over.
    if (queueHere && !outbox_.queueOnRunLoops()) wake = true;
    if (wake) wakeUp_();
  }

  // Under the lock, inside a call into curl (CurlDriver::Owner).
  void transferEnded(CURL* easy, CURLcode result) override WV_REQUIRES(mu()) {
    Transfer* found = table_.active(easy);
    if (!found) return;
    Transfer& t = *found;
    t.endedWhole = result == CURLE_OK && !t.tooLarge;
    if (!t.impl->cancelled) outbox_.push(outcome(t, result));
    discard(t);
  }

  // Under the lock, inside a call into curl (CurlDriver::Owner).
  dispatch::RunLoop* readerOf(CURL* easy) override WV_REQUIRES(mu()) {
    Transfer* transfer = table_.active(easy);
    return transfer ? transfer->loop : nullptr;
  }

  // On a run loop's thread: the answer on a socket it watches. The reports for this loop
  // run here, in the pass that read them, rather than a pass later; see
  // ReportOutbox::deliver().
  void answerOnLoop(curl_socket_t socket, dispatch::RunLoop& loop) override WV_EXCLUDES(mu()) {
    mu().lock();  // let go by leave()
    curl_.readOnLoop(socket);
    leave(Reports::HandOverHere);
    for (auto& run : outbox_.flush(&loop)) run();
  }

  // The engine's thread, each time it wakes: what woke it, the time-outs, and the reports.
  int woke(std::span<const epoll_event> events) override WV_EXCLUDES(mu()) {
    dispatch::MutexLock lock(mu());
    curl_.serve(events);
    int waitMs = static_cast<int>(std::ceil(expireSilent() * 1000));
    // A timer curl keeps due (it asked for "now" more often than settle serves) comes
    // back at once.
    if (curl_.timerDue()) waitMs = 0;
    lock.unlock();
    static_cast<void>(outbox_.flush());
    return waitMs;
  }

  // Returning short of `n` from either callback cuts the transfer at once.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Engine& self = shared();
    self.mu().assertHeld();  // curl calls back only from calls made under the lock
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
      self.outbox_.push(std::move(r));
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
    Engine& self = shared();
    self.mu().assertHeld();  // curl calls back only from calls made under the lock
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
    Report* last = self.outbox_.last();
    if (!last || last->kind != Report::Kind::Data || last->impl != t->impl || last->generation != t->generation)
      last = &self.outbox_.push(t->report(Report::Kind::Data));
    const std::int64_t expected = t->response ? t->response->expectedContentLength : -1;
    const auto more = expected > t->received ? static_cast<std::uint64_t>(expected - t->received) : 0;
    last->body.append(reinterpret_cast<const std::uint8_t*>(data), n,
                      static_cast<std::size_t>(std::min<std::uint64_t>(more, BodyPieces::kMaxPieceBytes)));
    t->received += static_cast<std::int64_t>(n);
    t->undelivered += n;
    return n;
  }

  // Marks the transfer as over its bound and answers what makes curl cut it.
  static size_t tooLarge(Transfer& t) {
    t.tooLarge = true;
    return 0;
  }

  // Under the lock (LineHandOver::Transfers): the request goes out (its answer is read as
  // it comes). A transfer that cannot be set up fails.
  void sendOut(Transfer& t) override WV_REQUIRES(mu()) {
    if (!curl_.prepare(t)) {
      fail(t, makeLoadError(kErrorUnknown, "The transfer could not be set up."));
      return;
    }
    t.inCurl = true;
    t.lastActivity = Clock::monotonic();
    table_.setExpiry(t);
    table_.addActive(t);
    curl_.add(t);
  }

  // Under the lock (LineHandOver::Transfers): the transfer fails, unless its connection
  // was cancelled, and is over.
  void fail(Transfer& t, Error error) override WV_REQUIRES(mu()) {
    if (!t.impl->cancelled) {
      Report failure = t.report(Report::Kind::Fail);
      failure.error = std::move(error);
      outbox_.push(std::move(failure));
    }
    discard(t);
  }
  // A request refused ends here: its hold on the connection goes to its failure as it is.
  void refuse(Transfer& t, const char* because) override WV_REQUIRES(mu()) {
    if (!t.impl->cancelled) {
      Report failure{Report::Kind::Fail, std::move(t.connection), t.impl, t.generation, {}, {}, {}, {}, {}, because};
      outbox_.push(std::move(failure));
    }
    discard(t);
  }

  // Under the lock (LineHandOver::Transfers): a transfer that went out is taken out of
  // curl, its connection closed and its handle given back, as if it had never gone; its
  // request stays as it was.
  void takeOutOfCurl(Transfer& t) override WV_REQUIRES(mu()) {
    curl_.remove(t);
    table_.removeActive(t);
    t.inCurl = false;
    curl_.giveBack(t.easy, t.request, false);
    if (t.headerList) detail::curl().slist_free_all(t.headerList);
    t.headerList = nullptr;
    t.errorText[0] = '\0';
    t.status = 0;
    t.headers = HTTPHeaders();
    t.headerBytes = 0;
  }

  // Under the lock: the transfer is over (done, failed, timed out or cancelled; its report,
  // if any, already made). It leaves curl and the line, and whoever waited next goes.
  void discard(Transfer& t) WV_REQUIRES(mu()) {
    if (t.inCurl) {
      curl_.remove(t);
      table_.removeActive(t);
      t.inCurl = false;
    }
    table_.unfile(t);
    RequestLine::Moves moves;
    line_.remove(t, moves);
    if (auto owned = table_.take(t)) retire(std::move(owned));
    line_.hand(moves);
  }

  // Under the lock: the line forgets the pages whose last holder went since.
  void forgetReleasedPages() WV_REQUIRES(mu()) WV_EXCLUDES(releasedPagesMu_) {
    std::vector<std::uint64_t> pages;
    {
      dispatch::MutexLock lock(releasedPagesMu_);
      pages.swap(releasedPages_);
    }
    line_.releasePages(pages);
  }

  // Under the lock: the transfer's handle goes now (kept for the next transfer when it
  // can be), its hold on the connection once the lock is let go (a connection's last
  // owner may be anywhere; a refused one's went to its failure).
  void retire(std::unique_ptr<Transfer> t) WV_REQUIRES(mu()) {
    if (t->easy) curl_.giveBack(t->easy, t->request, t->endedWhole);
    if (t->connection) outbox_.release(std::move(t->connection));
  }

  Report outcome(Transfer& t, CURLcode result) WV_REQUIRES(mu()) {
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
        r.next = std::make_unique<URLRequest>(redirectedRequest(t.request, *target, t.status));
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
  double expireSilent() WV_REQUIRES(mu()) {
    double now = Clock::monotonic();
    // An answer on a socket a run loop watches is read by that loop; a loop kept from
    // running must not make its server look silent, so before a transfer is called
    // silent, what came for it is read here.
    if (table_.loopReadTransferDue(now)) curl_.readLoopSockets();
    // Keys are where a transfer would time out when filed; news from its server since
    // moves it on when its key comes up.
    while (Transfer* due = table_.firstDue(now)) {
      Transfer& t = *due;
      if (t.expiry() > now) {
        table_.setExpiry(t);
        continue;
      }
      fail(t, makeLoadError(kErrorTimedOut, "The request timed out."));
    }
    // Transfers let go from the line just now have their curl work due.
    curl_.settle();
    double next = 1.0;
    if (const auto soonest = table_.nextExpiry()) next = std::min(next, std::max(*soonest - now, 0.001));
    sleepUntil_ = now + next;
    return next;
  }

  // The engine's one lock. Every call into curl is made under it, and curl's callbacks
  // (sockets, timer, header and body) run inside those calls: it guards the parts below,
  // each a member it guards (the checker sees every call into them), and the transfers the
  // table holds. The outbox is given it, as it takes the lock to hand reports over and
  // waits on it; the engine names it as the outbox does (mu()), so the checker sees one
  // lock under one name.
  mutable dispatch::Mutex mu_;
  // The reports made and the connections' holds let go of, until they are handed over.
  ReportOutbox outbox_{mu_, &detail::runReport, &Engine::bodyTaken};
  // Every transfer, by its connection, its curl handle, its ticket and when it times out.
  TransferTable table_ WV_GUARDED_BY(mu());
  LineHandOver line_ WV_GUARDED_BY(mu()){kPagesLineLimits, table_, *this};
  CurlDriver curl_ WV_GUARDED_BY(mu()){*this, mu_, &Engine::onHeader, &Engine::onData};
  // Wakes the engine's thread, with the lock or without it.
  const CurlDriver::Waker wakeUp_ = curl_.waker();
  double sleepUntil_ WV_GUARDED_BY(mu()) = 0;  // when the engine's thread looks at the time-outs next
  // Pages whose last holder went, for the line to forget (taken after the engine's lock).
  dispatch::Mutex releasedPagesMu_;
  std::vector<std::uint64_t> releasedPages_ WV_GUARDED_BY(releasedPagesMu_);
};

}  // namespace

namespace detail {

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
