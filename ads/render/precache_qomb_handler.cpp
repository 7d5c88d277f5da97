/*
 * Downloads media a creative asks to precache into a file in a fresh temporary folder and reports
 * the progress to the page. A "precache" message records the ad view and source URL, then starts
 * preload, or tears everything down when "abort" is present. preload starts one connection whose
 * callbacks run on a serial operation queue; each chunk is written to the file and reported as an
 * onPrecacheEvent with bytes loaded and total. mu_ is held around the fields that the main thread
 * and that queue both touch. lastBytesAfterCleanUp, also run by the destructor, cancels the
 * connection, waits for the queue, closes the file and deletes the folder.
 */
#include "ads/render/precache_qomb_handler.h"

#include <cctype>
#include <filesystem>
#include <random>

#include "ads/render/ad_view.h"
#include "ads/services/device.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/sync/annotated_mutex.h"

namespace {

// 256 shifted left by 20 is 268,435,456 bytes.
constexpr std::size_t kMaxPrecacheBytes = std::size_t{256} << 20;
// As long as that takes on a slow network.
constexpr double kPrecacheTimeout = 30 * 60;

// Builds a random version 4 UUID text from two 64-bit draws. The generator is shared by every
// caller, so the draws happen under mu.
std::string newUUIDString() {
  static dispatch::Mutex mu;
  static std::mt19937_64 random WV_GUARDED_BY(mu){std::random_device{}()};
  std::uint64_t a, b;
  {
    dispatch::MutexLock l(mu);
    a = random();
    b = random();
  }
  // Bits 12-15 of a become 4, the version digit of the third group. The top two bits of b become
  // binary 10, the variant.
  a = (a & ~0xF000ull) | 0x4000ull;                          // version 4
  b = (b & ~(0xC000ull << 48)) | (0x8000ull << 48);          // the variant
  char text[37];
  // Prints 8-4-4-4-12 uppercase hex digits, 36 characters plus the terminator, which fills text
  // exactly.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

std::string fileURLForPath(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// Cleanup on destruction stops the connection and removes the folder; the byte count is dropped.
QMAPrecacheQOMBHandler::~QMAPrecacheQOMBHandler() { lastBytesAfterCleanUp(); }

const QMAActionBlockDictionary* QMAPrecacheQOMBHandler::actionBlockDictionary() const {
  static const QMAActionBlockDictionary table = {
      {"precache",
       [](QMAQOMBHandler& h, const QMAQOMBArguments& a) {
         static_cast<QMAPrecacheQOMBHandler&>(h).didReceivePrecacheNotification(a);
       }},
  };
  return &table;
}

void QMAPrecacheQOMBHandler::didReceivePrecacheNotification(const QMAQOMBArguments& arguments) {
  WV_DCHECK_MAIN_THREAD();
  if (!arguments.note) return;
  const auto src = arguments.note->parameter("src");
  {
    dispatch::MutexLock l(mu_);
    // The first live view is kept; a later message replaces it only once that view is gone. An
    // unparsable src keeps the previous source.
    if (!adView_.lock()) adView_ = arguments.adView;
    if (src) {
      if (auto url = net::URL::fromString(*src)) sourceURL_ = url;
    }
  }
  // "abort" takes precedence over src.
  if (arguments.note->parameter("abort"))
    abort();
  else if (src)
    preload();
}

void QMAPrecacheQOMBHandler::preload() {
  WV_DCHECK_MAIN_THREAD();
  std::optional<net::URL> source;
  {
    dispatch::MutexLock l(mu_);
    source = sourceURL_;
  }
  // A new precache while one has started does nothing, even with a new src. Only cleanup resets
  // hasStartedPreloading_.
  if (!source || hasStartedPreloading_) return;
  cacheOperationQueue_ = dispatch::OperationQueue::create("precache");
  // One operation at a time keeps the data callbacks in order and never concurrent on the file.
  cacheOperationQueue_->setMaxConcurrentOperationCount(1);
  net::URLRequest request(*source);
  // Precached media goes to a file as it comes, never into memory: its bound is the disk
  // a creative's video may take, well over the tens of megabytes of the longest one.
  request.maxBodySize = kMaxPrecacheBytes;
  request.resourceTimeoutInterval = kPrecacheTimeout;
  if (auto agent = QMADevice::sharedInstance()->userAgentString()) request.headers.set("User-Agent", *agent);
  // shared_from_this makes the handler the connection's delegate, so the handler must be owned by
  // a shared_ptr.
  preloadConnection_ = net::URLConnection::create(
      std::move(request), std::static_pointer_cast<QMAPrecacheQOMBHandler>(shared_from_this()),
      net::deliverOn(cacheOperationQueue_));
  if (preloadConnection_) preloadConnection_->start();
  // Marked started even when no connection was created, so nothing retries until cleanup.
  hasStartedPreloading_ = true;
}

std::string QMAPrecacheQOMBHandler::safeFileName(const std::string& suggested) {
  std::string name = suggested;
  // Keeps only what follows the last / or \, drops NUL bytes and caps the name at 200 bytes.
  // "../../x" gives "x", and ".." gives "precache".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::erase(name, '\0');
  if (name.empty() || name == "." || name == "..") return "precache";
  if (name.size() > 200) name.resize(200);
  return name;
}

std::string QMAPrecacheQOMBHandler::suggestedFilename(const net::URLResponse& response) {
  if (auto disposition = response.headers.get("Content-Disposition")) {
    // Takes the text after the first "filename=" up to a ";" and strips one pair of surrounding
    // quotes: `attachment; filename="a.mp4"` gives a.mp4. Otherwise the name is the URL's last
    // path segment, or "precache".
    const std::size_t at = disposition->find("filename=");
    if (at != std::string::npos) {
      std::string name = disposition->substr(at + 9);
      const std::size_t end = name.find(';');
      if (end != std::string::npos) name.resize(end);
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      if (!name.empty()) return name;
    }
  }
  const std::string path = response.url.path();
  const std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() ? "precache" : last;
}

std::optional<std::string> QMAPrecacheQOMBHandler::cachedURL() const {
  dispatch::MutexLock l(mu_);
  return cachedURL_;
}

std::int64_t QMAPrecacheQOMBHandler::fileOffset() {
  if (!cacheFileHandle_) return 0;
  // Writes append from position 0, so the position is the byte count written. Without a file, or
  // when ftell fails, it is 0.
  const long at = std::ftell(cacheFileHandle_);
  return at < 0 ? 0 : at;
}

void QMAPrecacheQOMBHandler::closeFile() {
  if (cacheFileHandle_) std::fclose(cacheFileHandle_);
  cacheFileHandle_ = nullptr;
}

void QMAPrecacheQOMBHandler::connectionDidReceiveResponse(net::URLConnection& connection,
                                                          const net::URLResponsePtr& response) {
  std::int64_t bytes = 0, total = -1;
  bool made = false;
  {
    dispatch::MutexLock l(mu_);
    namespace fs = std::filesystem;
    std::error_code error;
    // Each response gets a new UUID-named folder, so two downloads never share a path.
    const std::string folder = QMADevice::sharedInstance()->temporaryPathWithCreation(true) + "/" + newUUIDString();
    fs::create_directories(folder, error);
    if (!error) {
      cachedFolder_ = folder;
      const std::string path = folder + "/" + safeFileName(suggestedFilename(*response));
      // Any earlier file is closed before the new one replaces the handle.
      closeFile();
      cacheFileHandle_ = std::fopen(path.c_str(), "wb");
      // cachedSrc is given to the page only when the file really opened.
      cachedURL_ = cacheFileHandle_ ? std::optional(fileURLForPath(path)) : std::nullopt;
      made = cacheFileHandle_ != nullptr;
    }
    expectedDataLength_ = response->expectedContentLength;
    bytes = fileOffset();
    total = expectedDataLength_;
  }
  if (made) {
    dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(0, total, "precacheProgress");
  } else {
    // Without a local copy the download is of no use to the creative: it ends here.
    connection.cancel();
    dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(bytes, total, "precacheCanceled");
  }
}

void QMAPrecacheQOMBHandler::connectionDidReceiveData(net::URLConnection&, net::Bytes data) {
  std::int64_t bytes, total;
  {
    dispatch::MutexLock l(mu_);
    // Data arriving with no open file, after a failed open or after finishing, is dropped.
    if (!cacheFileHandle_) return;
    std::fwrite(data.data(), 1, data.size(), cacheFileHandle_);
    // Flushing each chunk keeps what ftell reports in step with what is on disk.
    std::fflush(cacheFileHandle_);
    bytes = fileOffset();
    total = expectedDataLength_;
  }
  dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(bytes, total, "precacheProgress");
}

void QMAPrecacheQOMBHandler::connectionDidFinishLoading(net::URLConnection&) {
  std::int64_t bytes, total;
  {
    dispatch::MutexLock l(mu_);
    bytes = fileOffset();
    // The file is closed but the folder is kept, so the page can still load cachedSrc;
    // lastBytesAfterCleanUp removes it.
    closeFile();
    total = expectedDataLength_;
  }
  dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(bytes, total, "precacheComplete");
}

void QMAPrecacheQOMBHandler::connectionDidFailWithError(net::URLConnection&, const foundation::Error&) {
  std::int64_t bytes, total;
  {
    dispatch::MutexLock l(mu_);
    // The partial file stays as it is until lastBytesAfterCleanUp closes it and removes the
    // folder.
    bytes = fileOffset();
    total = expectedDataLength_;
  }
  dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(bytes, total, "precacheCanceled");
}

std::int64_t QMAPrecacheQOMBHandler::lastBytesAfterCleanUp() {
  // Cancelling before the wait means the queue drains only the report already running.
  if (preloadConnection_) preloadConnection_->cancel();
  preloadConnection_.reset();
  // No report reaches the handler after the cancel; one that is running ends first, so
  // the file is never closed under a write.
  if (cacheOperationQueue_) cacheOperationQueue_->waitUntilAllOperationsAreFinished();
  cacheOperationQueue_.reset();
  std::int64_t bytes;
  {
    dispatch::MutexLock l(mu_);
    bytes = fileOffset();
    closeFile();
    if (cachedFolder_) {
      std::error_code ignored;
      std::filesystem::remove_all(*cachedFolder_, ignored);
    }
    cachedFolder_.reset();
  }
  // Lets a later precache message start a new download.
  hasStartedPreloading_ = false;
  return bytes;
}

void QMAPrecacheQOMBHandler::abort() {
  WV_DCHECK_MAIN_THREAD();
  // The bytes written before cleanup are reported, together with the last known total.
  const std::int64_t bytes = lastBytesAfterCleanUp();
  std::int64_t total;
  {
    dispatch::MutexLock l(mu_);
    total = expectedDataLength_;
  }
  dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(bytes, total, "precacheCanceled");
}

void QMAPrecacheQOMBHandler::dispatchPrecacheEventWithBytesLoadedTotalBytesEvent(std::int64_t bytesLoaded,
                                                                                 std::int64_t totalBytes,
                                                                                 const std::string& event) {
  // The view and the event data are copied under the lock so the posting block touches no handler
  // state.
  std::weak_ptr<QMAAdView> view;
  foundation::Dictionary info;
  {
    dispatch::MutexLock l(mu_);
    view = adView_;
    info = foundation::Dictionary{{"bytesLoaded", foundation::Value(bytesLoaded)},
                                  {"totalBytes", foundation::Value(totalBytes)},
                                  {"event", event},
                                  {"src", sourceURL_ ? sourceURL_->absoluteString() : std::string()},
                                  {"cachedSrc", cachedURL_.value_or("")}};
  }
  // The page hears the reports on the main thread, in the order they were made.
  dispatch::Queue::main()->async([view, info = std::move(info)] {
    // A view that is gone by then simply drops the report.
    if (auto v = view.lock()) v->postJSNotificationUserInfo("onPrecacheEvent", info);
  });
}
