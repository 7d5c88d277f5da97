#pragma once
// curl's driving for the transfer engine (internal to platform/net): one libcurl multi
// handle driven through curl's socket interface, the sockets and timer curl asks to be
// watched (by a run loop or the engine's thread), the easy handles and their options, and
// the engine's thread. Which thread sends and reads what, and why: docs/ad-networking.md,
// "Who sends a request, who reads its answer". What an answer means is its owner's.
//
// Threads: not synchronised. The driver is a member of its owner that the owner's lock
// guards: every method but the constructor, start() and the waker runs under that lock, on
// whichever thread holds it, and so do curl's callbacks, which run inside those calls
// (debug builds check it there). The driver's own thread takes the lock through its owner
// (Owner::woke).

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "platform/sync/annotated_mutex.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/curl_library.h"
#include "platform/net/transfer_table.h"

namespace net::detail {

class CurlDriver {
 public:
  // What the driver asks of its owner.
  class Owner {
   public:
    // Under the lock, inside a call into curl: the transfer on `easy` ended with `result`.
    virtual void transferEnded(CURL* easy, CURLcode result) = 0;
    // Under the lock, inside a call into curl: the run loop that reads the answer of the
    // transfer on `easy`, if one does.
    virtual dispatch::RunLoop* readerOf(CURL* easy) = 0;
    // On `loop`'s thread, without the lock: an answer came on a socket the loop watches
    // (the owner drives curl on it: readOnLoop()).
    virtual void answerOnLoop(curl_socket_t socket, dispatch::RunLoop& loop) = 0;
    // On the driver's thread, without the lock: it woke for `events` (none at its first
    // pass, or when its wait ran out). The owner has the driver serve them under its lock
    // (serve()), and answers how long the thread may wait next, in milliseconds.
    virtual int woke(std::span<const epoll_event> events) = 0;

   protected:
    ~Owner() = default;
  };

  // `header` and `data` are curl's callbacks for every transfer, told the transfer
  // (CURLOPT_HEADERDATA and CURLOPT_WRITEDATA). `guard` is the owner's lock, for the
  // callbacks' check in debug builds. Ends the process when the thread's descriptors
  // cannot be made.
  CurlDriver(Owner& owner, const dispatch::Mutex& guard, curl_write_callback header, curl_write_callback data);
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // Once the owner is whole: the driver's thread starts (it lives until the process ends).
  void start();

  // Wakes the driver's thread to wait anew (a time-out sooner than it looks, reports left
  // to it, curl's timer): any thread, with or without the lock, so the owner keeps one
  // apart from what its lock guards. A wake written and not yet seen by the driver's thread
  // (it clears the mark as its wait returns, before it looks at anything) is not written
  // again: a page's burst of requests refused at once wakes the thread once, not once for
  // each, a system call that cost the adding thread three times the refusal itself.
  class Waker {
   public:
    void operator()() const;

   private:
    friend class CurlDriver;
    Waker(int fd, std::atomic<bool>& pending) : fd_(fd), pending_(&pending) {}
    int fd_;
    std::atomic<bool>* pending_;
  };
  Waker waker() { return Waker(wakeFd_, wakePending_); }

  // The transfer's handle, taken from the idle ones of its kind or made, set up for its
  // request; false when none can be. Then it goes out (add), its answer read as it comes.
  bool prepare(Transfer& t);
  void add(Transfer& t);
  // The transfer leaves curl (its connection closed if its answer was not read whole);
  // its handle stays on it.
  void remove(Transfer& t);
  // A handle done with, kept for the next transfer of its kind when there is room; `easy`
  // is left null. `endedWhole` is false for a transfer taken out of curl before its end.
  void giveBack(CURL*& easy, const URLRequest& request, bool endedWhole);
  // A transfer stopped for its taker reads on; curl's answer, which may end it.
  CURLcode resume(Transfer& t);

  // Runs curl's due timer, writes to the sockets that became writable and collects what
  // finished (Owner::transferEnded), until none of it brings more (bounded: a timer curl
  // keeps due waits for the driver's thread); the sockets still waiting to write go to
  // the driver's thread.
  void settle();
  // Whether curl asked for its timer now and was not served yet.
  bool timerDue() const { return timerDue_; }
  // The answer on a socket `loop` watches (Owner::answerOnLoop).
  void readOnLoop(curl_socket_t socket);
  // Reads what came on the sockets run loops watch, whether or not the loops ran since:
  // a loop kept from running must not make its server look silent.
  void readLoopSockets();
  // What the driver's thread woke for (Owner::woke): the sockets, the wake and the timer
  // descriptors; then settle().
  void serve(std::span<const epoll_event> events);

 private:
  struct Watch {
    dispatch::RunLoop* loop = nullptr;
    dispatch::RunLoop::Id source = 0;
    std::uint32_t events = 0;  // what the driver's thread waits for
    bool inEpoll = false;
    // Waits to write and is tried by whoever drives curl before anyone waits for it.
    bool toTry = false;
    bool trying = false;  // curl is being driven on it for its try
  };

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* user, void*);
  static int onTimer(CURLM*, long ms, void* user);
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address);
  void setCommonOptions(CURL* e) const;
  // The idle handles a request takes one from (see giveBack()).
  std::vector<CURL*>& idleFor(const URLRequest& request);
  void waitInEpoll(curl_socket_t socket, Watch& watch);
  void unwatch(curl_socket_t socket, const Watch& watch);
  // Curl is driven on the sockets waiting to write that can now; those that cannot are
  // left to the driver's thread (settle). Whether curl was driven.
  bool writeWhereWritable();
  void runDueTimer();
  void collectDone();
  void run();

  Owner& owner_;
  const dispatch::Mutex& guard_;
  const curl_write_callback header_;
  const curl_write_callback data_;
  // Set once before the thread starts.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  int epoll_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> wakePending_{false};  // see Waker
  int timerFd_ = -1;
  bool timerDue_ = false;
  bool timerArmed_ = false;  // the timer descriptor is set (it may have fired since)
  std::map<curl_socket_t, Watch> watched_;
  std::vector<curl_socket_t> toTry_;  // watched_ entries marked toTry
  // Handles of finished transfers, for the next ones (idleFor(), giveBack()); each kind
  // keeps at most kIdleEasyHandles.
  static constexpr std::size_t kIdleEasyHandles = 16;
  std::vector<CURL*> idleWithCookies_;
  std::vector<CURL*> idleWithoutCookies_;
};

}  // namespace net::detail
