#include "platform/net/connection.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "platform/foundation/clock.h"
#include "platform/net/transfer_engine.h"
#include "platform/sync/annotated_mutex.h"

namespace net {

using detail::Report;
using detail::RunLoopDelivery;
using foundation::Clock;

Deliver deliverOnRunLoop(dispatch::RunLoop& loop) { return RunLoopDelivery{&loop}; }

Deliver deliverOn(std::shared_ptr<foundation::Executor> executor) {
  return [executor = std::move(executor)](std::function<void()> block) { executor->execute(std::move(block)); };
}

namespace {

// A connection's reports leave the transfer in several blocks (the answer's head as soon as
// it is in, its body and end later). On a concurrent queue two blocks may run side by side
// or the later first, and a delegate would hear the end before the answer. So a
// connection hands its deliverer one block at a time, which runs what is waiting in order.
// A run loop runs its blocks in order already, and a report that runs the loop nested must
// still see the next report there, so its deliveries stay as they are.
Deliver inOrder(Deliver deliver) {
  if (!deliver || deliver.target<RunLoopDelivery>()) return deliver;
  struct Line {
    dispatch::Mutex mu;
    std::deque<std::function<void()>> waiting WV_GUARDED_BY(mu);
    bool running WV_GUARDED_BY(mu) = false;
  };
  auto line = std::make_shared<Line>();
  return [line, deliver = std::move(deliver)](std::function<void()> block) {
    {
      dispatch::MutexLock lock(line->mu);
      line->waiting.push_back(std::move(block));
      if (line->running) return;
      line->running = true;
    }
    deliver([line] {
      for (;;) {
        std::function<void()> next;
        {
          dispatch::MutexLock lock(line->mu);
          if (line->waiting.empty()) {
            line->running = false;
            return;
          }
          next = std::move(line->waiting.front());
          line->waiting.pop_front();
        }
        next();
      }
    });
  };
}

constexpr int kMaximumRedirects = 16;

}  // namespace

namespace detail {

Error tooLargeError(const URLRequest& request) {
  return makeLoadError(kErrorDataLengthExceedsMaximum, "The answer of " + request.url.absoluteString() +
                                                            " is longer than the " +
                                                            std::to_string(request.maxBodySize) + " bytes allowed.");
}

}  // namespace detail

namespace {

void reportRedirect(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl,
                    std::uint64_t generation, URLRequest next, URLResponsePtr redirectResponse, Bytes redirectBody);

// Runs one report on the delivery thread, unless the load was cancelled, has ended, or
// has moved on to another request since.
void runReport(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl, std::uint64_t generation,
               bool last, const std::function<void(URLConnection&, URLConnectionDelegate&)>& report) {
  dispatch::ReentryLock lock(impl->reportMu);
  if (impl->cancelled || impl->finished || generation != impl->generation) return;
  auto delegate = impl->delegate.lock();
  if (!delegate) {
    connection->cancel();  // nobody is listening
    return;
  }
  if (last) {
    impl->finished = true;
    impl->protocol.reset();
  }
  report(*connection, *delegate);
}

void postReport(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl, std::uint64_t generation,
                bool last, std::function<void(URLConnection&, URLConnectionDelegate&)> report) {
  impl->deliver([connection, impl, generation, last, report = std::move(report)] {
    runReport(connection, impl, generation, last, report);
  });
}

}  // namespace

// Runs each report of the engine on the connection's delivery thread.
void detail::runReport(Report& r) {
  using Kind = Report::Kind;
  switch (r.kind) {
    case Kind::Response:
      net::runReport(r.connection, r.impl, r.generation, false, [&r](URLConnection& c, URLConnectionDelegate& d) {
        d.connectionDidReceiveResponse(c, r.response);
      });
      break;
    case Kind::Data:
      net::runReport(r.connection, r.impl, r.generation, false, [&r](URLConnection& c, URLConnectionDelegate& d) {
        // One report may hold several pieces; the delegate may cancel after any of them.
        while (!r.body.empty() && !r.impl->cancelled) d.connectionDidReceiveData(c, r.body.takeFront());
      });
      break;
    case Kind::Finish:
      net::runReport(r.connection, r.impl, r.generation, true,
                [](URLConnection& c, URLConnectionDelegate& d) { d.connectionDidFinishLoading(c); });
      break;
    case Kind::Fail:
      net::runReport(r.connection, r.impl, r.generation, true,
                [&r](URLConnection& c, URLConnectionDelegate& d) {
                  if (!r.error) r.error = makeLoadError(kErrorResourceUnavailable, r.refusedBecause ? r.refusedBecause : "");
                  d.connectionDidFailWithError(c, *r.error);
                });
      break;
    case Kind::Redirect:
      reportRedirect(r.connection, r.impl, r.generation, std::move(*r.next), std::move(r.response),
                     std::move(r.data));
      break;
  }
}

namespace {

// Sends the request; on the delivery thread, under the report lock. `original` when it is
// the connection's original request as it was made (then no copy of it is kept as the
// current one).
void beginLoad(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl, URLRequest request,
               bool original) WV_REQUIRES(impl->reportMu);

// The delegate's answer about a request about to go out, on the delivery thread under
// the report lock: what it answers is sent; nothing stops the load (the first request) or
// makes the redirect response the final one.
void decide(URLConnection& c, URLConnectionDelegate& d, URLConnection::Impl* impl, const URLRequest& next,
            const URLResponsePtr& redirectResponse, const Bytes& redirectBody) WV_REQUIRES(impl->reportMu) {
  auto self = c.shared_from_this();
  if (redirectResponse && ++impl->redirects > kMaximumRedirects) {
    impl->finished = true;
    d.connectionDidFailWithError(c, makeLoadError(kErrorTooManyRedirects, "Too many redirects."));
    return;
  }
  auto answer = d.connectionWillSendRequest(c, next, redirectResponse);
  if (impl->cancelled) return;
  if (answer) {
    beginLoad(self, impl, std::move(*answer), false);
    return;
  }
  if (!redirectResponse) {  // the first request refused: nothing to load
    self->cancel();
    return;
  }
  impl->finished = true;
  d.connectionDidReceiveResponse(c, redirectResponse);
  if (impl->cancelled) return;
  if (!redirectBody.empty()) d.connectionDidReceiveData(c, redirectBody);
  if (impl->cancelled) return;
  d.connectionDidFinishLoading(c);
}

// Asks the delegate about a redirect's request, then sends what it answers.
void askAndSend(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl, std::uint64_t generation,
                URLRequest next, URLResponsePtr redirectResponse, Bytes redirectBody) {
  postReport(connection, impl, generation, false,
             [impl, next = std::move(next), redirectResponse, redirectBody = std::move(redirectBody)](
                 URLConnection& c, URLConnectionDelegate& d) {
               impl->reportMu.assertHeld();  // a report runs under it (runReport)
               decide(c, d, impl, next, redirectResponse, redirectBody);
             });
}

// Asks the delegate about the first request: the connection's original one, read where
// it is kept rather than copied into the block.
void askAboutFirst(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl,
                   std::uint64_t generation) {
  impl->deliver([connection, impl, generation] {
    runReport(connection, impl, generation, false, [impl](URLConnection& c, URLConnectionDelegate& d) {
      impl->reportMu.assertHeld();  // a report runs under it (runReport)
      decide(c, d, impl, c.originalRequest(), nullptr, {});
    });
  });
}

void reportRedirect(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl,
                    std::uint64_t generation, URLRequest next, URLResponsePtr redirectResponse, Bytes redirectBody) {
  askAndSend(connection, impl, generation, std::move(next), std::move(redirectResponse), std::move(redirectBody));
}

class ProtocolClient : public URLProtocolClient {
 public:
  ProtocolClient(std::shared_ptr<URLConnection> c, URLConnection::Impl* impl, std::uint64_t generation, URLRequest r,
                 std::weak_ptr<URLProtocol> protocol)
      : connection_(std::move(c)),
        impl_(impl),
        generation_(generation),
        request_(std::move(r)),
        protocol_(std::move(protocol)) {}

  void protocolWasRedirected(URLRequest newRequest, URLResponsePtr redirectResponse) override {
    askAndSend(connection_, impl_, generation_, std::move(newRequest), std::move(redirectResponse), {});
  }
  void protocolDidReceiveResponse(URLResponsePtr response) override {
    postReport(connection_, impl_, generation_, false,
               [response](URLConnection& c, URLConnectionDelegate& d) { d.connectionDidReceiveResponse(c, response); });
  }
  void protocolDidLoadData(Bytes data) override {
    // A protocol's body is held to the request's bound as it comes, as the network's is.
    if (over_) return;
    if (received_.fetch_add(data.size()) + data.size() > request_.maxBodySize) {
      if (over_.exchange(true)) return;
      postReport(connection_, impl_, generation_, true,
                 [protocol = protocol_, error = detail::tooLargeError(request_)](URLConnection& c, URLConnectionDelegate& d) {
                   if (auto p = protocol.lock()) p->stopLoading();
                   d.connectionDidFailWithError(c, error);
                 });
      return;
    }
    postReport(connection_, impl_, generation_, false,
               [data = std::move(data)](URLConnection& c, URLConnectionDelegate& d) mutable {
                 d.connectionDidReceiveData(c, std::move(data));
               });
  }
  void protocolDidFinishLoading() override {
    if (over_) return;
    postReport(connection_, impl_, generation_, true,
               [](URLConnection& c, URLConnectionDelegate& d) { d.connectionDidFinishLoading(c); });
  }
  void protocolDidFail(Error error) override {
    postReport(connection_, impl_, generation_, true,
               [error](URLConnection& c, URLConnectionDelegate& d) { d.connectionDidFailWithError(c, error); });
  }

 private:
  std::shared_ptr<URLConnection> connection_;
  URLConnection::Impl* impl_;
  std::uint64_t generation_;
  URLRequest request_;
  std::weak_ptr<URLProtocol> protocol_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> over_{false};  // the body went over the bound: the failure is on its way
};

void beginLoad(const std::shared_ptr<URLConnection>& connection, URLConnection::Impl* impl, URLRequest request,
               bool original) WV_REQUIRES(impl->reportMu) {
  if (impl->generation == 0) impl->loadStarted = Clock::monotonic();
  std::uint64_t generation = ++impl->generation;
  if (!original) {
    dispatch::MutexLock lock(impl->stateMu);
    impl->current = request;
  }
  if (impl->protocol) {
    impl->protocol->stopLoading();
    impl->protocol.reset();
  }
  if (auto protocol = URLProtocolRegistry::protocolForRequest(request)) {
    impl->protocol = protocol;
    auto client = std::make_shared<ProtocolClient>(connection, impl, generation, request, protocol);
    impl->deliver([connection, impl, generation, protocol, client, request] {
      dispatch::ReentryLock lock(impl->reportMu);
      if (impl->cancelled || impl->finished || generation != impl->generation) return;
      protocol->startLoading(request, client);
    });
    return;
  }
  if (!request.url.isHTTP()) {
    auto error = makeLoadError(kErrorUnsupportedURL, "Unsupported URL: " + request.url.absoluteString());
    postReport(connection, impl, generation, true,
               [error](URLConnection& c, URLConnectionDelegate& d) { d.connectionDidFailWithError(c, error); });
    return;
  }
  detail::startTransfer(connection, impl, generation, std::move(request));
}

}  // namespace

URLConnection::URLConnection(URLRequest request, std::weak_ptr<URLConnectionDelegate> delegate, Deliver deliver)
    : impl_(std::make_unique<Impl>()), original_(std::move(request)) {
  impl_->delegate = std::move(delegate);
  impl_->deliver = inOrder(std::move(deliver));
}

URLConnection::~URLConnection() = default;

std::shared_ptr<URLConnection> URLConnection::create(URLRequest request, std::weak_ptr<URLConnectionDelegate> delegate,
                                                     Deliver deliver) {
  if (!deliver) return nullptr;
  if (!request.url.isHTTP() && !URLProtocolRegistry::protocolForRequest(request)) return nullptr;
  return std::shared_ptr<URLConnection>(new URLConnection(std::move(request), std::move(delegate), std::move(deliver)));
}

void URLConnection::start() {
  std::uint64_t generation;
  {
    dispatch::ReentryLock lock(impl_->reportMu);
    if (impl_->started || impl_->cancelled) return;
    impl_->started = true;
    generation = impl_->generation;
  }
  askAboutFirst(shared_from_this(), impl_.get(), generation);
}

void URLConnection::startImmediately() {
  dispatch::ReentryLock lock(impl_->reportMu);
  if (impl_->started || impl_->cancelled) return;
  impl_->started = true;
  beginLoad(shared_from_this(), impl_.get(), original_, true);
}

void URLConnection::cancel() {
  std::shared_ptr<URLProtocol> protocol;
  bool started;
  {
    // A report running on another thread finishes first; from inside a report of this
    // connection (its delegate, or a report finding nobody listening) the report's hold
    // is ours.
    dispatch::ReentryLock lock(impl_->reportMu);
    if (impl_->cancelled.exchange(true)) return;
    protocol = std::move(impl_->protocol);
    started = impl_->started;
  }
  if (protocol) protocol->stopLoading();
  if (started) detail::stopTransfer(impl_.get());
}

std::uint64_t URLConnection::pagesLinePlace() const { return impl_->linePlace; }

URLRequest URLConnection::currentRequest() const {
  dispatch::MutexLock lock(impl_->stateMu);
  return impl_->current ? *impl_->current : original_;
}

namespace {

class CompletionLoader : public URLConnectionDelegate {
 public:
  CompletionLoader(CompletionHandler completion, std::size_t maxBodySize)
      : completion_(std::move(completion)), maxBodySize_(maxBodySize) {}
  std::shared_ptr<CompletionLoader> keepAlive;

  void connectionDidReceiveResponse(URLConnection&, const URLResponsePtr& response) override {
    response_ = response;
    whole_ = Bytes();
    pieces_.clear();
    // The length the answer announces is the server's word: room for more than the
    // request accepts is never taken (a longer answer fails anyway).
    announced_ = response->expectedContentLength > 0
                     ? std::min(static_cast<std::size_t>(response->expectedContentLength), maxBodySize_)
                     : 0;
  }
  // The body is gathered in one block with room for all the answer announced, taken once
  // (the first piece when it has that room already), and handed on as it is: never pieces
  // joined at the end, a second copy as large, in memory just taken. What comes beyond the
  // room (a compressed answer announces its coded length) is kept in pieces and joined.
  void connectionDidReceiveData(URLConnection&, Bytes data) override {
    if (pieces_.empty()) {
      if (whole_.empty() && data.capacity() >= announced_) {
        whole_ = std::move(data);
        return;
      }
      if (whole_.capacity() < announced_) whole_.reserve(announced_);
      if (whole_.capacity() - whole_.size() >= data.size()) {
        whole_.insert(whole_.end(), data.begin(), data.end());
        return;
      }
      pieces_.append(std::move(whole_));
      whole_ = Bytes();
    }
    pieces_.append(std::move(data));
  }
  void connectionDidFinishLoading(URLConnection&) override {
    complete(response_, pieces_.empty() ? std::move(whole_) : pieces_.join(), std::nullopt);
  }
  void connectionDidFailWithError(URLConnection&, const Error& error) override { fail(error); }
  void fail(const Error& error) { complete(nullptr, {}, error); }

 private:
  void complete(URLResponsePtr response, Bytes data, std::optional<Error> error) {
    auto hold = std::move(keepAlive);
    auto completion = std::move(completion_);
    if (completion) completion(std::move(response), std::move(data), std::move(error));
  }
  CompletionHandler completion_;
  const std::size_t maxBodySize_;
  URLResponsePtr response_;
  std::size_t announced_ = 0;  // bytes of body the answer announced, within the request's bound
  Bytes whole_;                // the body while it fits the room taken for it
  BodyPieces pieces_;          // the body once it did not: the whole first, then the rest
};

}  // namespace

void sendAsynchronousRequest(URLRequest request, Deliver deliver, CompletionHandler completion) {
  auto loader = std::make_shared<CompletionLoader>(std::move(completion), request.maxBodySize);
  auto connection = URLConnection::create(request, loader, deliver);
  if (!connection) {
    auto error = makeLoadError(kErrorUnsupportedURL, "Unsupported URL: " + request.url.absoluteString());
    if (deliver) {
      deliver([loader, error] { loader->fail(error); });
    }
    return;
  }
  loader->keepAlive = loader;
  connection->startImmediately();
}

PagesLineState pagesLineState() { return detail::pagesLine(); }

std::shared_ptr<PagesLinePage> PagesLinePage::open(Policy policy) {
  static std::atomic<std::uint64_t> next{1};
  return std::shared_ptr<PagesLinePage>(new PagesLinePage(next++, policy));
}

void PagesLinePage::close() { detail::closePage(group_); }

PagesLinePage::~PagesLinePage() { detail::releasePage(group_); }

SynchronousResult sendSynchronousRequest(URLRequest request) {
  struct Shared {
    dispatch::Mutex mu;
    std::condition_variable cv;
    bool done WV_GUARDED_BY(mu) = false;
    SynchronousResult result WV_GUARDED_BY(mu);
  };
  auto shared = std::make_shared<Shared>();
  sendAsynchronousRequest(
      std::move(request), [](std::function<void()> block) { block(); },
      [shared](URLResponsePtr response, Bytes data, std::optional<Error> error) {
        dispatch::MutexLock lock(shared->mu);
        shared->result = {std::move(response), std::move(data), std::move(error)};
        shared->done = true;
        shared->cv.notify_all();
      });
  dispatch::MutexLock lock(shared->mu);
  while (!shared->done) shared->mu.wait(shared->cv);
  return std::move(shared->result);
}

}  // namespace net
