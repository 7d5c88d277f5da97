// What a creative keeps and writes, end to end in adhost against adserver: each banner's
// view has a store of its own (IndexedDB, the Cache API, local and session storage,
// cookies), in a folder and a network process of its own, that no other banner ever sees
// and that goes with it whatever the order of the engine's processes (a page writing as it
// goes, the host quitting, the network process stopped); what it may store is bounded, the
// page seeing the browser's quota error, and its cookies are bounded as a browser bounds
// them; and a creative compiling WebGL shaders and playing sound writes nothing under the
// user's folders.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/adhost/adhost_test_support.h"

namespace {

// Stores one thing of each kind for its site, then says `stored = 'done'`; `found()`
// resolves to the kinds the site holds now, in the order below, joined by spaces.
constexpr const char* kStorePage = R"(<body>Stores<script>
window.stored = '';
function idb() {
  return new Promise(function (done, fail) {
    var open = indexedDB.open('kept', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('s'); };
    open.onerror = function () { fail(open.error); };
    open.onsuccess = function () {
      var tx = open.result.transaction('s', 'readwrite');
      tx.objectStore('s').put('value', 'key');
      tx.oncomplete = function () { open.result.close(); done(); };
      tx.onerror = function () { fail(tx.error); };
    };
  });
}
function store() {
  localStorage.setItem('kept', '1');
  document.cookie = 'kept=1; max-age=3600; path=/';
  return Promise.all([idb(), caches.open('kept').then(function (c) {
    return c.put('/kept', new Response('kept'));
  })]);
}
function found() {
  var kinds = [];
  if (localStorage.getItem('kept') === '1') kinds.push('localStorage');
  if (document.cookie.indexOf('kept=1') >= 0) kinds.push('cookie');
  var readIdb = new Promise(function (done) {
    var open = indexedDB.open('kept');
    open.onupgradeneeded = function () { open.transaction.abort(); };
    open.onerror = function () { done(false); };
    open.onsuccess = function () {
      var db = open.result;
      if (!db.objectStoreNames.contains('s')) { db.close(); done(false); return; }
      var get = db.transaction('s').objectStore('s').get('key');
      get.onsuccess = function () { db.close(); done(get.result === 'value'); };
      get.onerror = function () { db.close(); done(false); };
    };
  });
  var readCache = caches.has('kept');
  return Promise.all([readIdb, readCache]).then(function (r) {
    if (r[0]) kinds.push('indexedDB');
    if (r[1]) kinds.push('caches');
    return kinds.length ? kinds.join(' ') : 'nothing';
  });
}
// Writes `kind` in pieces of `bytes` (characters for the two web storages) until it is
// refused, and resolves to the error's name and the pieces stored ("none" and the count
// after 64); `pieces(kind)` resolves to the pieces the site holds.
var fillDb = null;
function openFill() {
  if (!fillDb) fillDb = new Promise(function (done, fail) {
    var open = indexedDB.open('fill', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('s'); };
    open.onerror = function () { fail(open.error); };
    open.onsuccess = function () { done(open.result); };
  });
  return fillDb;
}
function bytesOf(i, bytes) { var b = new Uint8Array(bytes); b.fill(i % 250 + 1); return b; }
var puts = {
  indexedDB: function (i, bytes) {
    return openFill().then(function (db) {
      return new Promise(function (done, fail) {
        var tx = db.transaction('s', 'readwrite');
        tx.objectStore('s').put(bytesOf(i, bytes), i);
        tx.oncomplete = function () { done(); };
        tx.onabort = function () { fail(tx.error || new Error('aborted')); };
      });
    });
  },
  caches: function (i, bytes) {
    return caches.open('fill').then(function (c) { return c.put('/piece' + i, new Response(bytesOf(i, bytes))); });
  },
  localStorage: function (i, bytes) { localStorage.setItem('piece' + i, 'x'.repeat(bytes)); return Promise.resolve(); },
  sessionStorage: function (i, bytes) {
    sessionStorage.setItem('piece' + i, 'x'.repeat(bytes));
    return Promise.resolve();
  }
};
function fill(kind, bytes) {
  var n = 0;
  return (function next() {
    if (n === 64) return Promise.resolve('none ' + n);
    return Promise.resolve().then(function () { return puts[kind](n, bytes); }).then(function () {
      ++n;
      return next();
    });
  })().catch(function (e) { return (e && e.name ? e.name : String(e)) + ' ' + n; });
}
function webStoragePieces(storage) {
  var n = 0;
  for (var i = 0; i < storage.length; i++) if (storage.key(i).indexOf('piece') === 0) ++n;
  return Promise.resolve(n);
}
function pieces(kind) {
  if (kind === 'localStorage') return webStoragePieces(localStorage);
  if (kind === 'sessionStorage') return webStoragePieces(sessionStorage);
  if (kind === 'caches') return caches.has('fill').then(function (has) {
    if (!has) return 0;
    return caches.open('fill').then(function (c) { return c.keys(); }).then(function (k) { return k.length; });
  });
  return new Promise(function (done) {
    var open = indexedDB.open('fill');
    open.onupgradeneeded = function () { open.transaction.abort(); };
    open.onerror = function () { done(0); };
    open.onsuccess = function () {
      var db = open.result;
      if (!db.objectStoreNames.contains('s')) { db.close(); done(0); return; }
      var count = db.transaction('s').objectStore('s').count();
      count.onsuccess = function () { db.close(); done(count.result); };
      count.onerror = function () { db.close(); done(-1); };
    };
  });
}
window.answer = '';
function settle(p) {
  window.answer = '';
  p.then(function (v) { window.answer = String(v); }, function (e) { window.answer = 'error ' + e; });
}
window.seen = '';
function look() { window.seen = ''; found().then(function (k) { window.seen = k; }, function (e) { window.seen = 'error ' + e; }); }
</script></body>)";

// Writes 20 cookies of 4 KB, each of a name of its own, every 10 ms, `kFloodRounds` times;
// then says `flooded`: the cookies it reads.
constexpr int kFloodRounds = 300;
const std::string kFloodPage = "<body>Flood<script>window.flooded = ''; var round = 0, value = 'v'.repeat(4000);"
                               "var timer = setInterval(function () {"
                               "  for (var i = 0; i < 20; i++) document.cookie = 'f' + round + '_' + i + '=' + value + '; path=/';"
                               "  if (++round < " + std::to_string(kFloodRounds) + ") return;"
                               "  clearInterval(timer); window.flooded = String(document.cookie.split('; ').length);"
                               "}, 10);</script></body>";

// Writes to every kind of store every 2 ms (one IndexedDB and one Cache API write out at a
// time, the others on every tick), counting its ticks in `writes`.
constexpr const char* kWriterPage = R"(<body>Writes<script>
window.writes = 0;
var piece = 'w'.repeat(1024), dbOpen = null, dbBusy = false, cacheBusy = false;
var open = indexedDB.open('kept', 1);
open.onupgradeneeded = function () { open.result.createObjectStore('s'); };
open.onsuccess = function () { dbOpen = open.result; };
setInterval(function () {
  var n = ++writes;
  try { localStorage.setItem('w' + (n % 500), piece + n); } catch (e) {}
  try { sessionStorage.setItem('w' + (n % 500), piece + n); } catch (e) {}
  document.cookie = 'w' + (n % 40) + '=' + n + '; max-age=3600; path=/';
  if (dbOpen && !dbBusy) {
    dbBusy = true;
    var tx = dbOpen.transaction('s', 'readwrite');
    tx.objectStore('s').put(piece + n, n % 500);
    tx.oncomplete = tx.onabort = tx.onerror = function () { dbBusy = false; };
  }
  if (!cacheBusy) {
    cacheBusy = true;
    caches.open('kept').then(function (c) { return c.put('/w' + (n % 200), new Response(piece + n)); })
        .then(function () { cacheBusy = false; }, function () { cacheBusy = false; });
  }
}, 2);
</script></body>)";

// Takes the engine's own document.cookie setter from a frame sandboxed without scripts
// (which gets none of our installs) and writes with it, 200 times, a line naming a path of
// a megabyte and then another; then says `flooded`: the cookies it reads.
const std::string kPristineFloodPage =
    "<body>Flood<script>var f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-same-origin');"
    "document.body.appendChild(f);"
    "var set = Object.getOwnPropertyDescriptor(f.contentWindow.Document.prototype, 'cookie').set;"
    "var path = '/' + 'p'.repeat(1 << 20);"
    "for (var i = 0; i < 200; i++) set.call(document, 'f' + i + '=1; path=' + path + '; path=/');"
    // A first read of local storage waits for the network process, behind what was sent.
    "localStorage.getItem('after');"
    "window.flooded = String(document.cookie.length);</script></body>";

class SiteStorageTest : public adhost_test::HostedAdsTest {
 protected:
  nlohmann::json scenario() const override {
    return {{"ads",
             {{"store", {{"body", kStorePage}}},
              {"flood", {{"body", kFloodPage}}},
              {"pristine", {{"body", kPristineFloodPage}}},
              {"writer", {{"body", kWriterPage}}}}},
            {"ad_rules", {{{"when", {{"slotname", "store"}}}, {"ad", "store"}},
                          {{"when", {{"slotname", "flood"}}}, {"ad", "flood"}},
                          {{"when", {{"slotname", "pristine"}}}, {"ad", "pristine"}},
                          {{"when", {{"slotname", "writer"}}}, {"ad", "writer"}}}}};
  }
  void show(const std::string& name, const std::string& unit = "store") {
    expect("kvr-banner " + name + " mrec unit " + unit, "ok " + name + " KVRBannerView");
    expect("load " + name, "ok loading");
    expect("wait " + name + " adViewDidReceiveAd", "ok " + name + " adViewDidReceiveAd:");
  }
  // What the site holds as the page of `name` sees it (at most 20 s of real time: storage
  // answers from the engine's network process).
  std::string found(const std::string& name) {
    js(name, "look()");
    return jsOnceSet(name, "seen");
  }
  // The value the promise `script` comes to in the page of `name` (at most 60 s of real
  // time: a quota is reached through the engine's network process, on disk).
  std::string settled(const std::string& name, const std::string& script) {
    js(name, "settle(" + script + ")");
    return jsOnceSet(name, "answer", 60);
  }
  void store(const std::string& name) {
    js(name, "store().then(function () { stored = 'done'; }, function (e) { stored = 'error ' + e; })");
    ASSERT_EQ(jsOnceSet(name, "stored"), "done");
  }
  // The network process serving the store of `name`'s view (0: none known).
  pid_t networkProcessOf(const std::string& name) {
    std::istringstream words(send("processes " + name));
    std::string ok, named, web, webPid, network;
    pid_t pid = 0;
    words >> ok >> named >> web >> webPid >> network >> pid;
    EXPECT_EQ(ok + " " + network, "ok network") << "processes " << name;
    return pid;
  }
  // Where adhost's engine keeps its views' stores (gone once it quit), and the stores in it.
  std::filesystem::path siteData() const { return root_ / "var/mobile/Library/Caches/WebKit/SiteData"; }
  std::filesystem::path hostFolder() const { return siteData() / std::to_string(host_->pid()); }
  std::set<std::string> stores() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(hostFolder(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }
  // Shows `name`, and the store its view was given: the newest of the folders it added. The
  // first banner of a host adds the component's own page's too, made first (the banner's
  // engine view is made as it loads its ad, which that page fetched).
  std::string showWithStore(const std::string& name, const std::string& unit) {
    const std::set<std::string> before = stores();
    show(name, unit);
    std::string made;
    for (const auto& s : stores())
      if (!before.count(s) && (made.empty() || std::stoul(s) > std::stoul(made))) made = s;
    EXPECT_FALSE(made.empty()) << name << "'s view has no store of its own";
    return made;
  }
  // Whether `name`'s page (kWriterPage) has written at least `writes` times by now, or
  // within 20 s of real time.
  bool written(const std::string& name, unsigned writes) {
    return waitUntil([&] { return std::stoul("0" + js(name, "String(writes)")) >= writes; }, 20,
                     std::chrono::milliseconds(5));
  }
  // What is left under the device root's site-data folder.
  std::vector<std::string> leftInSiteData() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(siteData(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      out.push_back(it->path().lexically_relative(siteData()).string());
    return out;
  }
};

// A process held by a pidfd of the test's, so an id reused meanwhile is never read.
class Held {
 public:
  explicit Held(pid_t pid) : pidfd_(pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  ~Held() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool held() const { return pidfd_ >= 0; }
  bool exited() const {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  bool signal(int number) const { return syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) == 0; }

 private:
  int pidfd_;
};

constexpr const char* kAll = "localStorage cookie indexedDB caches";

// Each banner's view has a store of its own: a second banner of the same site, shown while
// the first shows, finds nothing of what the first stored, which the first still finds;
// once the first went its store's network process has ended and its folder is gone, and
// a third banner of that site finds nothing either.
TEST_F(SiteStorageTest, EachBannerHasAStoreOfItsOwnThatGoesWithIt) {
  const std::string firstStore = showWithStore("first", "store");
  EXPECT_EQ(found("first"), "nothing");
  store("first");
  EXPECT_EQ(found("first"), kAll);
  Held network(networkProcessOf("first"));
  ASSERT_TRUE(network.held());
  showWithStore("second", "store");
  EXPECT_EQ(found("second"), "nothing");
  EXPECT_EQ(found("first"), kAll);
  expect("remove first", "ok removed first");
  EXPECT_TRUE(waitUntil([&] { return network.exited(); })) << "the first banner's network process still runs";
  EXPECT_TRUE(waitUntil([&] { return !stores().count(firstStore); })) << "the first banner's store is still there";
  show("third");
  EXPECT_EQ(found("third"), "nothing");
  EXPECT_EQ(found("second"), "nothing");
}

// ---- whatever the order of the engine's processes

class SiteStorageOrderTest : public SiteStorageTest, public ::testing::WithParamInterface<unsigned> {};

// Banners writing every 2 ms to every kind of store, each removed after a number of writes
// and a moment more, both drawn from the seed, and the host quitting as the last one
// writes: right after each went the next banner of its site finds nothing; then its store's
// network process ends and its folder goes; once the host quit, nothing is left under the
// site-data folder.
TEST_P(SiteStorageOrderTest, WhatABannerWritesAsItGoesGoesWithItAndWithTheHost) {
  std::mt19937 random(GetParam());
  const auto writes = [&] { return 5 + static_cast<unsigned>(random() % 200); };
  const auto moment = [&] { return std::chrono::milliseconds(random() % 40); };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string writer = "writer" + std::to_string(round), next = "next" + std::to_string(round);
    const std::string store = showWithStore(writer, "writer");
    Held network(networkProcessOf(writer));
    ASSERT_TRUE(network.held());
    ASSERT_TRUE(written(writer, writes()));
    std::this_thread::sleep_for(moment());
    expect("remove " + writer, "ok removed " + writer);
    show(next);
    EXPECT_EQ(found(next), "nothing");
    EXPECT_TRUE(waitUntil([&] { return network.exited(); })) << "its network process still runs";
    EXPECT_TRUE(waitUntil([&] { return !stores().count(store); })) << "its store is still there";
    expect("remove " + next, "ok removed " + next);
  }
  show("last", "writer");
  ASSERT_TRUE(written("last", writes()));
  std::this_thread::sleep_for(moment());
  EXPECT_EQ(send("quit"), "ok bye");
  host_.reset();
  EXPECT_EQ(leftInSiteData(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Seeds, SiteStorageOrderTest, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& seed) { return std::to_string(seed.param); });

// The network processes of two writing banners' stores stopped (SIGSTOP) while their pages
// write on: the first banner goes, the host quits while the second shows, and only then
// are both let go. The next banner of the site finds nothing; each stopped process was
// ended as its banner or the host went; nothing is left on disk.
TEST_F(SiteStorageTest, NetworkProcessesStoppedAcrossTheirBannersGoingAndTheHostsExitLeaveNothing) {
  const std::string firstStore = showWithStore("first", "writer");
  showWithStore("second", "writer");
  Held first(networkProcessOf("first")), second(networkProcessOf("second"));
  ASSERT_TRUE(first.held() && second.held());
  ASSERT_TRUE(written("first", 100));
  ASSERT_TRUE(written("second", 100));
  ASSERT_TRUE(first.signal(SIGSTOP));
  ASSERT_TRUE(second.signal(SIGSTOP));
  // The pages write on (what they write waits on their connections): no command to them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect("remove first", "ok removed first");
  show("next");
  EXPECT_EQ(found("next"), "nothing");
  EXPECT_TRUE(waitUntil([&] { return first.exited(); })) << "the first banner's stopped network process still runs";
  EXPECT_TRUE(waitUntil([&] { return !stores().count(firstStore); })) << "the first banner's store is still there";
  EXPECT_EQ(send("quit"), "ok bye");
  host_.reset();
  EXPECT_TRUE(second.exited()) << "the host quit leaving the second banner's network process";
  first.signal(SIGCONT);
  second.signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(leftInSiteData(), std::vector<std::string>{});
}

// The engine keeps what pages store in a folder of adhost's own under the device root,
// each view's store a folder in it, there while it shows pages and gone after it quit; a
// folder left by a process that ended (as a crash leaves it) goes as the next one's engine
// starts, and one of a process still running stays.
TEST_F(SiteStorageTest, EachProcessKeepsSiteDataInAFolderOfItsOwn) {
  const auto folder = root_ / "var/mobile/Library/Caches/WebKit/SiteData";
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto endedFolder = folder / std::to_string(ended);
  const auto runningFolder = folder / std::to_string(::getpid());
  std::filesystem::create_directories(endedFolder / "storage");
  std::filesystem::create_directories(runningFolder);
  std::ofstream(endedFolder / "storage" / "left") << "left by a crash";
  std::ofstream(runningFolder / "kept") << "another process's";
  const std::string store = showWithStore("ad", "store");
  const auto own = folder / std::to_string(host_->pid());
  EXPECT_TRUE(std::filesystem::is_directory(own / store));
  EXPECT_FALSE(std::filesystem::exists(endedFolder));
  EXPECT_TRUE(std::filesystem::exists(runningFolder / "kept"));
  expect("remove ad", "ok removed ad");
  EXPECT_EQ(send("quit"), "ok bye");
  host_.reset();
  EXPECT_FALSE(std::filesystem::exists(own));
  const std::string running = std::to_string(::getpid());
  EXPECT_EQ(leftInSiteData(), (std::vector<std::string>{running, running + "/kept"}));
}

// A banner writing two hundred cookies of 4,000 bytes, and one longer than a browser
// takes: its domain keeps the last fifty it wrote, the long one goes, and the banner reads
// and writes on; it has no cookieStore, a second way in; and an attribute too long for a
// browser is taken out of its line.
TEST_F(SiteStorageTest, ABannersCookiesAreBoundedAsABrowsersAre) {
  show("ad");
  js("ad", "for (var i = 0; i < 200; i++) document.cookie = 'c' + i + '=' + String(i % 10).repeat(4000) + '; path=/';"
           " document.cookie = 'long=' + 'x'.repeat(5000) + '; path=/'; 'written'");
  // Bounded as they arrive: the page reads fifty right after its writes.
  EXPECT_EQ(js("ad", "String(document.cookie.split('; ').length)"), "50");
  EXPECT_EQ(js("ad", "String(/(^|; )c199=9{4000}($|;)/.test(document.cookie))"), "true");
  EXPECT_EQ(js("ad", "String(/(^|; )c0=/.test(document.cookie))"), "false");
  EXPECT_EQ(js("ad", "String(/(^|; )long=/.test(document.cookie))"), "false");
  js("ad", "document.cookie = 'after=1; path=/'; 'written'");
  EXPECT_EQ(js("ad", "String(/(^|; )after=1/.test(document.cookie))"), "true");
  EXPECT_EQ(js("ad", "typeof cookieStore"), "undefined");
  // A path of a megabyte is taken out of the line, as a browser ignores it: the cookie is
  // kept on the page's own path, whose document reads it.
  js("ad", "document.cookie = 'longpath=1; path=/' + 'p'.repeat(1 << 20); 'written'");
  EXPECT_EQ(js("ad", "String(/(^|; )longpath=1($|;)/.test(document.cookie))"), "true");
}

// ---- each banner's network process holds what it stored, bounded, and goes with it

// A banner flooding its domain with cookies (20 of 4 KB every 10 ms), the host given no
// command meanwhile: the domain holds fifty throughout, its store's network process (which
// takes no cookie) stays within 32 MiB of where it started, the first banner's is untouched, and once the flooding
// banner went its network process has ended and the next banner loads.
TEST_F(SiteStorageTest, ACookieFloodStaysBoundedInItsBannersNetworkProcessAndGoesWithIt) {
  show("first");
  const pid_t first = networkProcessOf("first");
  ASSERT_GT(first, 0);
  show("flood", "flood");
  const pid_t flood = networkProcessOf("flood");
  ASSERT_GT(flood, 0);
  ASSERT_NE(flood, first);
  Held flooding(flood);
  const unsigned long long before = testsupport::residentBytes(flood);
  unsigned long long most = before;
  std::string flooded;
  for (int seconds = 0; seconds < 300 && flooded.empty(); seconds += 2) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // no command while it floods
    most = std::max(most, testsupport::residentBytes(flood));
    flooded = js("flood", "flooded");
  }
  EXPECT_EQ(flooded, "50");
  EXPECT_LT(most, before + (32ull << 20)) << "from " << (before >> 20) << " MiB to " << (most >> 20) << " MiB";
  EXPECT_EQ(networkProcessOf("first"), first);
  expect("remove flood", "ok removed flood");
  EXPECT_TRUE(waitUntil([&] { return flooding.exited(); })) << "the flooding banner's network process still runs";
  show("next");
  EXPECT_EQ(js("next", "document.readyState"), "complete");
}

// A banner writing through the engine's own setter, taken from a frame that gets none of
// our installs: no cookie is kept, and its store's network process, which would parse each
// line and keep its first path for good, holds no more than a banner's that wrote nothing.
TEST_F(SiteStorageTest, TheEnginesOwnCookieSetterLeavesTheNetworkProcessAsItWas) {
  show("first");
  const pid_t first = networkProcessOf("first");
  ASSERT_GT(first, 0);
  show("pristine", "pristine");
  EXPECT_EQ(jsOnceSet("pristine", "flooded"), "0");
  const pid_t pristine = networkProcessOf("pristine");
  ASSERT_GT(pristine, 0);
  const unsigned long long plain = testsupport::residentBytes(first), after = testsupport::residentBytes(pristine);
  EXPECT_LT(after, plain + (32ull << 20)) << "a plain banner's " << (plain >> 20) << " MiB, this one's " << (after >> 20)
                                          << " MiB";
}

// What a site may store, kind by kind: IndexedDB and the Cache API share the bound of an
// origin (WebViewLimits::originStorageBytes, 32 MiB), local and session storage have the
// engine's own (5 MB). A banner storing pieces until refused is refused with the browser's
// QuotaExceededError, having stored no more than the bound and the pieces well below it;
// once it went, its store's network process has ended, the files of what it stored are
// gone, and the next banner of its site finds none of it.
struct StorageKind {
  const char* kind;
  std::size_t pieceBytes;
  std::size_t boundBytes;
  int atLeast;  // the pieces that fit well below the bound
};

class SiteStorageBoundTest : public SiteStorageTest, public ::testing::WithParamInterface<StorageKind> {
 protected:
  // The bytes of the files the engine keeps for the sites of adhost's pages.
  std::uintmax_t siteDataBytes() const {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    const auto folder = root_ / "var/mobile/Library/Caches/WebKit/SiteData";
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sizeError;
      if (it->is_regular_file(sizeError)) {
        const std::uintmax_t size = it->file_size(sizeError);
        if (!sizeError) bytes += size;
      }
    }
    return bytes;
  }
};

TEST_P(SiteStorageBoundTest, ABannerIsRefusedAtTheBoundAndWhatItStoredGoesWithIt) {
  const StorageKind& k = GetParam();
  const std::string store = showWithStore("first", "store");
  Held network(networkProcessOf("first"));
  ASSERT_TRUE(network.held());
  const std::string filled =
      settled("first", "fill('" + std::string(k.kind) + "', " + std::to_string(k.pieceBytes) + ")");
  const std::string::size_type space = filled.rfind(' ');
  ASSERT_NE(space, std::string::npos) << filled;
  EXPECT_EQ(filled.substr(0, space), "QuotaExceededError") << filled;
  const int stored = std::atoi(filled.c_str() + space + 1);
  EXPECT_GE(stored, k.atLeast) << filled;
  EXPECT_LE(static_cast<std::size_t>(stored) * k.pieceBytes, k.boundBytes) << filled;
  EXPECT_EQ(settled("first", "pieces('" + std::string(k.kind) + "')"), std::to_string(stored));
  expect("remove first", "ok removed first");
  EXPECT_TRUE(waitUntil([&] { return network.exited(); }, 60)) << "its network process still runs";
  EXPECT_TRUE(waitUntil([&] { return !stores().count(store); }, 60)) << "its store is still there";
  EXPECT_LT(siteDataBytes(), 4u << 20);
  show("second");
  EXPECT_EQ(settled("second", "pieces('" + std::string(k.kind) + "')"), "0");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SiteStorageBoundTest,
                         ::testing::Values(StorageKind{"indexedDB", 4u << 20, 32u << 20, 4},
                                           StorageKind{"caches", 4u << 20, 32u << 20, 4},
                                           StorageKind{"localStorage", 1u << 20, 5000000, 4},
                                           StorageKind{"sessionStorage", 1u << 20, 5000000, 4}),
                         [](const ::testing::TestParamInfo<StorageKind>& row) { return std::string(row.param.kind); });

// ---- nothing under the user's folders

// Plays a tone (the media library starts, and its sound client), compiles twenty
// distinct shader programs (each would be a file of the graphics library's cache), then
// says `compiled`.
constexpr const char* kShaderPage = R"(<body><canvas id='c' width='64' height='64'></canvas><script>
window.compiled = '';
window.tone = 'none';
try {
  var audio = new AudioContext();
  var oscillator = audio.createOscillator();
  oscillator.connect(audio.destination);
  oscillator.start();
  window.tone = audio.state;
} catch (e) { window.tone = 'error ' + e; }
window.onload = function () {
  var gl = document.getElementById('c').getContext('webgl');
  if (!gl) { window.compiled = 'no webgl'; return; }
  var n = 0;
  for (var i = 0; i < 20; i++) {
    var vs = gl.createShader(gl.VERTEX_SHADER);
    gl.shaderSource(vs, 'attribute vec4 p; void main() { gl_Position = p * ' + (i + 1) + '.0; }');
    gl.compileShader(vs);
    var fs = gl.createShader(gl.FRAGMENT_SHADER);
    gl.shaderSource(fs, 'precision mediump float; void main() { gl_FragColor = vec4(' + (i / 20) + ', 0.0, 0.0, 1.0); }');
    gl.compileShader(fs);
    var prog = gl.createProgram();
    gl.attachShader(prog, vs);
    gl.attachShader(prog, fs);
    gl.linkProgram(prog);
    if (gl.getProgramParameter(prog, gl.LINK_STATUS)) {
      gl.useProgram(prog);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      ++n;
    }
  }
  gl.finish();
  window.compiled = String(n);
};
</script></body>)";

class UserFoldersTest : public adhost_test::HostedAdsTest {
 protected:
  UserFoldersTest()
      : home_(std::filesystem::temp_directory_path() /
              ("wv-adhost-home-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(home_);
  }
  ~UserFoldersTest() override { std::filesystem::remove_all(home_); }
  nlohmann::json scenario() const override {
    return {{"ads", {{"shaders", {{"body", kShaderPage}}}}},
            {"ad_rules", {{{"when", {{"slotname", "shaders"}}}, {"ad", "shaders"}}}}};
  }
  // The user's folders, every one of them, in one empty folder; and a session that names
  // no runtime folder, where the libraries would fall back on the user's.
  std::vector<std::string> environment() const override {
    return {"HOME=" + home_.string(), "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_RUNTIME_DIR="};
  }
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      out.push_back(it->path().string());
    return out;
  }
  std::filesystem::path home_;
};

// A banner playing a tone and compiling twenty WebGL programs, shown and removed, then
// adhost gone: the user's folders are as empty as before.
TEST_F(UserFoldersTest, ABannerCompilingShadersWritesNothingUnderTheUsersFolders) {
  expect("kvr-banner ad mrec unit shaders", "ok ad KVRBannerView");
  expect("load ad", "ok loading");
  expect("wait ad adViewDidReceiveAd", "ok ad adViewDidReceiveAd:");
  EXPECT_EQ(jsOnceSet("ad", "compiled"), "20");
  EXPECT_NE(js("ad", "tone").rfind("error", 0), 0u);
  expect("remove ad", "ok removed ad");
  EXPECT_EQ(send("quit"), "ok bye");
  host_.reset();  // its processes, the engine's among them, have ended
  const auto files = written();
  EXPECT_TRUE(files.empty()) << files.size() << " written, the first: " << files.front();
}

}  // namespace
