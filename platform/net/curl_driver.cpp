#include "platform/net/curl_driver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace net::detail {

CurlDriver::CurlDriver(Owner& owner, const dispatch::Mutex& guard, curl_write_callback header,
                       curl_write_callback data)
    : owner_(owner), guard_(guard), header_(header), data_(data) {
  curl().global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl().multi_init();
  share_ = curl().share_init();
  curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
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
  curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
  curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
  curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Kept-alive connections waiting for their next request: enough for every host the
  // process talks to at once, and not the four per transfer ever added that libcurl
  // would keep by default (each an open descriptor).
  curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
}

void CurlDriver::start() {
  std::thread([this] { run(); }).detach();
}

void CurlDriver::Waker::operator()() const {
  if (pending_->exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

void CurlDriver::run() {
  epoll_event events[32];
  int waitMs = owner_.woke({});
  for (;;) {
    int n = epoll_wait(epoll_, events, 32, waitMs);
    if (n < 0) n = 0;  // interrupted
    wakePending_ = false;
    waitMs = owner_.woke(std::span<const epoll_event>(events, static_cast<std::size_t>(n)));
  }
}

void CurlDriver::serve(std::span<const epoll_event> events) {
  for (const epoll_event& event : events) {
    const int fd = event.data.fd;
    if (fd == wakeFd_ || fd == timerFd_) {
      std::uint64_t count;
      [[maybe_unused]] auto got = read(fd, &count, sizeof count);
      if (fd == timerFd_) timerDue_ = true;
      continue;
    }
    int mask = 0;
    if (event.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
    if (event.events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
    if (event.events & EPOLLERR) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl().multi_socket_action(multi_, fd, mask, &running);
  }
  settle();
}

void CurlDriver::settle() {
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

void CurlDriver::readOnLoop(curl_socket_t socket) {
  int running = 0;
  curl().multi_socket_action(multi_, socket, CURL_CSELECT_IN, &running);
}

void CurlDriver::readLoopSockets() {
  std::vector<curl_socket_t> readable;
  for (const auto& [socket, watch] : watched_) {
    pollfd p{socket, POLLIN, 0};
    if (watch.loop && poll(&p, 1, 0) > 0) readable.push_back(socket);
  }
  for (curl_socket_t socket : readable) {
    int running = 0;
    curl().multi_socket_action(multi_, socket, CURL_CSELECT_IN, &running);
  }
  settle();
}

int CurlDriver::onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
  auto* self = static_cast<CurlDriver*>(user);
  self->guard_.assertHeld();  // curl calls back only from calls made under the lock
  auto found = self->watched_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (found != self->watched_.end()) {
      self->unwatch(socket, found->second);
      self->watched_.erase(found);
    }
    return 0;
  }
  dispatch::RunLoop* loop = nullptr;
  if (what == CURL_POLL_IN) loop = self->owner_.readerOf(easy);
  if (found != self->watched_.end() && found->second.loop && found->second.loop == loop) return 0;
  if (found != self->watched_.end()) {
    self->unwatch(socket, found->second);
    self->watched_.erase(found);
  }
  Watch watch;
  if (loop) {
    watch.loop = loop;
    watch.source = loop->addFileDescriptorSource(
        socket, [&owner = self->owner_, socket, loop] { owner.answerOnLoop(socket, *loop); });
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

void CurlDriver::waitInEpoll(curl_socket_t socket, Watch& watch) {
  watch.toTry = false;
  watch.trying = false;
  watch.inEpoll = true;
  epoll_event event{};
  event.events = watch.events;
  event.data.fd = socket;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST)
    epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &event);
}

void CurlDriver::unwatch(curl_socket_t socket, const Watch& watch) {
  if (watch.loop) {
    watch.loop->removeFileDescriptorSource(watch.source);
  } else if (watch.inEpoll) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
  }
}

bool CurlDriver::writeWhereWritable() {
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
    curl().multi_socket_action(multi_, p.fd, mask, &running);
    drove = true;
    // One try: a socket curl still wants to write to afterwards (its interest unchanged,
    // so its watch is the same) waits for the driver's thread, so a long request body
    // is not written here in a loop.
    found = watched_.find(p.fd);
    if (found != watched_.end() && found->second.trying) waitInEpoll(p.fd, found->second);
  }
  return drove;
}

// curl's own timer. "Now" is served by whoever holds the lock before letting it go, so
// it never needs the driver's thread; later ones by the timer descriptor.
int CurlDriver::onTimer(CURLM*, long ms, void* user) {
  auto* self = static_cast<CurlDriver*>(user);
  self->guard_.assertHeld();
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

void CurlDriver::runDueTimer() {
  for (int i = 0; timerDue_ && i < 16; ++i) {
    timerDue_ = false;
    int running = 0;
    curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void CurlDriver::collectDone() {
  int queued = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) owner_.transferEnded(msg->easy_handle, msg->data.result);
  }
}

// Every connection closes on exec: a process started meanwhile (a web process, which
// inherits its parent's descriptors) would otherwise hold it open after the transfer
// ended, and a page's process would hold the host's connections.
curl_socket_t CurlDriver::openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The options every transfer has, set on a handle once when it is made or reset: a
// handle kept from a finished transfer still has them (libcurl keeps a handle's options
// until they are set again or it is reset), so a transfer sets only its own.
void CurlDriver::setCommonOptions(CURL* e) const {
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlDriver::openSocket);
  // Four times libcurl's default: a large answer is read in a quarter of the calls and
  // handed over in a quarter of the pieces.
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // The compressions every server and phone speak. Not all libcurl could decode: a
  // server asked for brotli may spend far longer compressing at its top quality than
  // the transfer saves.
  curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, header_);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, data_);
}

// The idle handles a request takes one from, each serving the next transfer without its
// set-up and its buffers allocated anew (a new handle and its clean-up are about a
// seventh of a small fetch's instructions). One that joined the cookie share serves only
// requests that handle cookies (all share the one jar), one that did not only the others.
std::vector<CURL*>& CurlDriver::idleFor(const URLRequest& request) {
  return request.handlesCookies ? idleWithCookies_ : idleWithoutCookies_;
}

bool CurlDriver::prepare(Transfer& t) {
  // A handle that was not reset still has the share and the cookie engine the last
  // request of its kind set (set again, libcurl would read its cookie files once more
  // for each time they were named).
  bool made = false;
  if (auto& idle = idleFor(t.request); !idle.empty()) {
    t.easy = idle.back();
    idle.pop_back();
  } else {
    t.easy = curl().easy_init();
    if (t.easy) setCommonOptions(t.easy);
    made = true;
  }
  if (!t.easy) return false;
  CURL* e = t.easy;
  curl().easy_setopt(e, CURLOPT_URL, t.request.url.absoluteString().c_str());
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // A handle kept for cookie requests joined the share and read its cookie files already.
  if (t.request.handlesCookies && made) {
    curl().easy_setopt(e, CURLOPT_SHARE, share_);
    curl().easy_setopt(e, CURLOPT_COOKIEFILE, "");
  }
  const std::string& method = t.request.method;
  if (t.request.body || method == "POST") {
    // The request is the transfer's own and stays as it is: curl reads its body in place.
    // A POST without one still goes as a POST, with an empty body (never a null pointer,
    // which would have curl read a body from its read callback).
    static constexpr char kNoBody[] = "";
    const bool hasBytes = t.request.body && !t.request.body->empty();
    curl().easy_setopt(e, CURLOPT_POST, 1L);
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, hasBytes ? static_cast<const void*>(t.request.body->data()) : kNoBody);
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hasBytes ? t.request.body->size() : 0));
  }
  if (method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || t.request.body) {
    if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A body goes at once, without libcurl first asking the server whether it may (a round
  // trip more). A request without a body and without fields of its own needs no list.
  if (t.request.body || method == "POST") t.headerList = curl().slist_append(t.headerList, "Expect:");
  // A page's body goes with the Content-Type its page gave it or none, as a browser
  // sends it: not libcurl's form type for a POST without one.
  if (t.request.pagesLine.page && (t.request.body || method == "POST") && !t.request.headers.has("Content-Type"))
    t.headerList = curl().slist_append(t.headerList, "Content-Type:");
  for (const auto& [name, value] : t.request.headers.fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headerList = curl().slist_append(t.headerList, line.c_str());
  }
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  return true;
}

void CurlDriver::add(Transfer& t) { curl().multi_add_handle(multi_, t.easy); }

void CurlDriver::remove(Transfer& t) { curl().multi_remove_handle(multi_, t.easy); }

CURLcode CurlDriver::resume(Transfer& t) { return curl().easy_pause(t.easy, CURLPAUSE_CONT); }

// One that made a plain GET and read its answer whole holds no option but the common ones
// and those prepare() sets again (libcurl's own way to reuse a handle: set the next
// request's options over the last's), so it is not reset, which would cost a small fetch
// about a thirtieth of its time; it only lets go of what pointed into the finished
// transfer. Any other is set back to libcurl's defaults and given the common options again.
// A handle that joined the cookie jar and is not kept as it is goes: the names of the
// cookie files set on it are read and let go of as its transfer starts, and a reset
// drops those of a transfer that never started without freeing them.
void CurlDriver::giveBack(CURL*& easy, const URLRequest& request, bool endedWhole) {
  auto& idle = idleFor(request);
  const bool keepsOptions = endedWhole && request.method == "GET" && !request.body;
  if (idle.size() < kIdleEasyHandles && (keepsOptions || !request.handlesCookies)) {
    if (keepsOptions) {
      curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl().easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl().easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
      curl().easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    } else {
      curl().easy_reset(easy);
      setCommonOptions(easy);
    }
    idle.push_back(easy);
  } else {
    curl().easy_cleanup(easy);
  }
  easy = nullptr;
}

}  // namespace net::detail
