#pragma once
// A stand-in for the ad network's servers, on 127.0.0.1 only. It serves our SDK-core page
// (with a configuration script made from the scenario), builds ad answers from the ad
// URLs the page makes, serves any file a scenario names, and records every request it
// receives. docs/adserver.md describes the scenario file and the endpoints.
//
// Threads: requests are served on the server's own threads; every method is safe from
// any thread.
//
// Its files, one concern each: ad_server.cpp sets the server up, starts and stops it;
// http_server.h is the HTTP library's server under it (connections, their threads, the
// request line read first, first_line_decision.h); scenario.cpp reads and checks a
// scenario; routes.cpp answers each path (ads, the files a scenario names, streams, the
// answers that wait); recording.cpp keeps the requests on record; creatives.cpp holds the
// files served (the page, its scripts, creatives).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sync/annotated_mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace adserver {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A request the server refused before it could be answered: 414 for a request line over
  // 256 KiB (its path and query then cut to their first 1,024 bytes); 0 for the rest.
  int refused = 0;
  // A multipart/form-data body, which the HTTP library takes apart as it reads it (`body` is
  // empty then): its parts by name, each as "name|filename|content type|content".
  std::vector<std::string> parts;
};

// A scenario that cannot be used: the message says what is wrong and where.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AdServer {
 public:
  static constexpr const char* kPagePath = "/qads/static/sdk/native/sdk-core-v40.html";
  static constexpr const char* kScriptPath = "/qads/static/sdk/native/sdk-core-v40.js";
  static constexpr const char* kConfigPath = "/qads/static/sdk/native/sdk-core-config.js";
  static constexpr const char* kAdPath = "/qads/ad";
  // The MRAID script for each kind of ad page (the defaults of the MRAID interceptor).
  static constexpr const char* kMRAIDBannerPath = "/qads/static/sdk/native/mraid/v2/mraid_app_banner.js";
  static constexpr const char* kMRAIDExpandedBannerPath =
      "/qads/static/sdk/native/mraid/v2/mraid_app_expanded_banner.js";
  static constexpr const char* kMRAIDInterstitialPath = "/qads/static/sdk/native/mraid/v2/mraid_app_interstitial.js";
  // The native-ad support page, and native ads' pictures: any PNG name under the folder
  // answers the same small picture.
  static constexpr const char* kNativeAdsPagePath = "/qads/static/sdk/native/native_ads.html";
  static constexpr const char* kImageFolder = "/qads/static/img/";
  static constexpr const char* kRequestsPath = "/__adserver/requests";
  // Files of the creatives directory are served under this path.
  static constexpr const char* kCreativesPath = "/creatives/";
  // The most bytes a creative file may have.
  static constexpr std::size_t kMaximumCreativeFileSize = 4 << 20;

  // Checks a scenario (JSON text); throws ScenarioError.
  static nlohmann::json parseScenario(std::string_view text);
  static nlohmann::json loadScenarioFile(const std::string& path);

  explicit AdServer(nlohmann::json scenario = nlohmann::json::object());
  ~AdServer();
  AdServer(const AdServer&) = delete;
  AdServer& operator=(const AdServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free one). False when it cannot, errno saying why:
  // a port another server listens on is refused (EADDRINUSE), never shared.
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>": what WARDVANE_AD_NETWORK_URL is set to.
  std::string baseURL() const;

  void setScenario(nlohmann::json scenario);
  // Ends the hanging answers under way at once (503) and sends the delayed ones now, so
  // that a test moves on without them; those that come later hang or wait as before.
  void releaseWaitingAnswers();
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsForPath(std::string_view path) const;
  void clearRequests();
  // Bytes of endless and dripping bodies written to the wire so far for requests to `path`:
  // what a test waits for in place of a pause, since once written a byte is there for the
  // client to read however busy the machine.
  std::uint64_t streamedBytes(std::string_view path) const;
  // Waits until more than `bytes` were, at most `limit`; the count then.
  std::uint64_t waitForStreamedBytes(std::string_view path, std::uint64_t bytes, std::chrono::milliseconds limit) const;
  // Appends one JSON line per request to the file.
  void setLogFile(std::string path);
  // Where creative files come from (for "/creatives/..." and "body_file"); the test
  // creatives shipped beside the server unless set.
  void setCreativesDirectory(std::string path);
  // A file of the creatives' folder as set now, read outside the lock; nothing when unreadable.
  std::optional<std::string> creativeFile(const std::string& relative);
  static std::string defaultCreativesDirectory();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  void keep(RecordedRequest r);
  static std::unique_ptr<httplib::Server> makeServer(AdServer* self);
  bool serveFile(const httplib::Request& req, const nlohmann::json& scenario, httplib::Response& res);
  void serveAd(const httplib::Request& req, const nlohmann::json& scenario, httplib::Response& res);
  // One described response: after its delay, or never (hang) until the server stops.
  void respond(const httplib::Request& req, const nlohmann::json& response, httplib::Response& res);
  void waitWhileHanging();
  // An endless or dripping body (a scenario's "endless" or "drip_ms").
  void stream(const httplib::Request& req, const nlohmann::json& response, httplib::Response& res);

  // The listen backlog: a burst of connections (hundreds of pages' requests at once) waits
  // in the kernel for the accepting thread, not for the client's SYN sent again.
  static constexpr int kListenBacklog = 4096;
  // How often a hanging answer looks whether its client has hung up.
  static constexpr std::chrono::milliseconds kHangUpCheck{200};

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listenSocket_ = -1;
  mutable dispatch::Mutex mu_;
  std::condition_variable stopping_;
  bool stopped_ WV_GUARDED_BY(mu_) = false;
  // Counts releaseWaitingAnswers: an answer waits only while it stays what it was.
  std::uint64_t releases_ WV_GUARDED_BY(mu_) = 0;
  nlohmann::json scenario_ WV_GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ WV_GUARDED_BY(mu_);
  std::string logFile_ WV_GUARDED_BY(mu_);
  std::string creativesDirectory_ WV_GUARDED_BY(mu_);
  // How many ads each rule that serves ads in turn has served.
  std::map<std::size_t, std::size_t> ruleTurns_ WV_GUARDED_BY(mu_);
  // streamedBytes, by path; told to those waiting for it.
  std::map<std::string, std::uint64_t, std::less<>> streamed_ WV_GUARDED_BY(mu_);
  mutable std::condition_variable streamedMore_;
};

// Whether `path` may name a file of the creatives directory: segments of letters, digits,
// "_", "-" and ".", none empty or starting with ".", at most 8 deep and 256 long.
bool isCreativeFilePath(std::string_view path);
// The content type a creative file is served with, by its extension.
std::string creativeContentType(std::string_view path);

// The SDK-core page and its script as shipped with the server.
const std::string& sdkCorePageHTML();
const std::string& sdkCorePageScript();
// Our MRAID script with the line that names its placement ("inline" or "interstitial").
std::string mraidScript(std::string_view placement);
// A file of the creatives shipped beside the server (tools/adserver/creatives) by the path
// it is served at without --creatives ("/creatives/dom.html"); nullopt for any other path.
std::optional<std::string> testCreative(std::string_view path);
const std::string& nativeAdsPageHTML();
// The picture served under kImageFolder: an 8 x 8 PNG.
const std::string& imagePNG();

}  // namespace adserver
