// What a creative keeps and writes, end to end in adhost against adserver: what it stored
// for its site (IndexedDB, the Cache API, local storage, cookies) goes with it, giving the
// engine's network process back what it took; what it may store is bounded, the page
// seeing the browser's quota error, and its cookies are bounded as a browser bounds them;
// and a creative compiling WebGL shaders and playing sound writes nothing under the
// user's folders.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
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
    return {{"ads", {{"store", {{"body", kStorePage}}}, {"flood", {{"body", kFloodPage}}},
                     {"pristine", {{"body", kPristineFloodPage}}}}},
            {"ad_rules", {{{"when", {{"slotname", "store"}}}, {"ad", "store"}},
                          {{"when", {{"slotname", "flood"}}}, {"ad", "flood"}},
                          {{"when", {{"slotname", "pristine"}}}, {"ad", "pristine"}}}}};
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
};

constexpr const char* kAll = "localStorage cookie indexedDB caches";

// Two banners of one site share what it stored while they show, but for cookies, which
// each page keeps in its own process; once they went, the next banner of that site finds
// nothing, though the ad network's own page, of the same site, showed all along.
TEST_F(SiteStorageTest, WhatABannerStoredGoesWithIt) {
  show("first");
  EXPECT_EQ(found("first"), "nothing");
  store("first");
  EXPECT_EQ(found("first"), kAll);
  show("second");
  EXPECT_EQ(found("second"), "localStorage indexedDB caches");
  expect("remove first", "ok removed first");
  expect("remove second", "ok removed second");
  show("third");
  // The engine removes the data as the view goes; the next page's read waits for the
  // removal in the engine's network process.
  EXPECT_EQ(found("third"), "nothing");
}

// The engine keeps what pages store in a folder of adhost's own under the device root,
// there while it shows pages and gone after it quit; a folder left by a process that
// ended (as a crash leaves it) goes as the next one's engine starts, and one of a process
// still running stays.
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
  show("ad");
  const auto own = folder / std::to_string(host_->pid());
  EXPECT_TRUE(std::filesystem::is_directory(own));
  EXPECT_FALSE(std::filesystem::exists(endedFolder));
  EXPECT_TRUE(std::filesystem::exists(runningFolder / "kept"));
  expect("remove ad", "ok removed ad");
  EXPECT_EQ(send("quit"), "ok bye");
  host_.reset();
  EXPECT_FALSE(std::filesystem::exists(own));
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

// ---- the engine's network process gives back what a creative stored

// The resident bytes of the engine's network process among this test's descendants; 0
// while there is none.
unsigned long long networkProcessResidentBytes() {
  const pid_t network = testsupport::descendantNamed(getpid(), "WebKitNetwork");
  return network ? testsupport::residentBytes(network) : 0;
}

// A banner flooding its domain with cookies (20 of 4 KB every 10 ms), the host given no
// command meanwhile: the domain holds fifty throughout, and once the banner went the
// engine's network process holds what it held before, within 32 MiB, and the next banner
// loads.
TEST_F(SiteStorageTest, ACookieFloodLeavesTheNetworkProcessAsItWas) {
  show("first");
  const unsigned long long before = networkProcessResidentBytes();
  ASSERT_GT(before, 0u);
  show("flood", "flood");
  std::string flooded;
  for (int seconds = 0; seconds < 300 && flooded.empty(); seconds += 2) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // no command while it floods
    flooded = js("flood", "flooded");
  }
  EXPECT_EQ(flooded, "50");
  expect("remove flood", "ok removed flood");
  const bool back = waitUntil([&] { return networkProcessResidentBytes() < before + (32ull << 20); }, 60);
  EXPECT_TRUE(back) << "before " << (before >> 20) << " MiB, after " << (networkProcessResidentBytes() >> 20) << " MiB";
  show("next");
  EXPECT_EQ(js("next", "document.readyState"), "complete");
}

// A banner writing through the engine's own setter, taken from a frame that gets none of
// our installs: no cookie is kept, and the engine's network process, which would parse
// each line and keep its first path for good, holds what it held before.
TEST_F(SiteStorageTest, TheEnginesOwnCookieSetterLeavesTheNetworkProcessAsItWas) {
  show("first");
  const unsigned long long before = networkProcessResidentBytes();
  ASSERT_GT(before, 0u);
  show("pristine", "pristine");
  EXPECT_EQ(jsOnceSet("pristine", "flooded"), "0");
  const unsigned long long after = networkProcessResidentBytes();
  EXPECT_LT(after, before + (32ull << 20)) << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

// What a site may store, kind by kind: IndexedDB and the Cache API share the bound of an
// origin (WebViewLimits::originStorageBytes, 32 MiB), local and session storage have the
// engine's own (5 MB). A banner storing pieces until refused is refused with the browser's
// QuotaExceededError, having stored no more than the bound and the pieces well below it;
// once it went, the next banner of its site finds none of it, the engine's network
// process is back near where it was, and the files of what it stored are gone.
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
  show("first");
  const unsigned long long before = networkProcessResidentBytes();
  ASSERT_GT(before, 0u);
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
  show("second");
  EXPECT_EQ(settled("second", "pieces('" + std::string(k.kind) + "')"), "0");
  const bool givenBack = waitUntil([&] { return networkProcessResidentBytes() < before + (32ull << 20); }, 60);
  EXPECT_TRUE(givenBack) << "before " << before << ", after " << networkProcessResidentBytes();
  const bool removed = waitUntil([&] { return siteDataBytes() < (4u << 20); }, 60);
  EXPECT_TRUE(removed) << siteDataBytes() << " bytes kept";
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
