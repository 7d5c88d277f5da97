#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sync/annotated_mutex.h"
#include "tools/adserver/first_line_decision.h"
#include "tools/adserver/http_server.h"
#include "tools/adserver/server_parts.h"

namespace adserver {
namespace {

// How long an endless or dripping answer runs when its scenario does not say.
constexpr int kDefaultStreamSeconds = 30;

void applyResponse(const nlohmann::json& r, httplib::Response& res, const char* defaultType) {
  res.status = r.value("status", 200);
  std::string contentType = r.value("content_type", std::string(defaultType));
  // The response type an ad's headers give it (docs/adserver.md); the scenario's own
  // headers come after and win.
  const std::string type = r.value("response_type", std::string("html"));
  auto typeHeader = [&](const std::string& name, const std::string& value) {
    if (r.contains("headers"))
      for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it)
        if (lower(it.key()) == lower(name)) return;
    res.set_header(name, value);
  };
  if (type == "mediation") {
    typeHeader("X-Qvra-Mediation", "1");
    if (!r.contains("content_type")) contentType = "application/json";
  } else if (type == "native") {
    typeHeader("X-Qvra-Ad-Format", "native");
  } else if (type == "custom_rendering") {
    typeHeader("X-Qvra-Custom-Rendering-Allowed", "1");
  }
  if (r.contains("headers"))
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) res.set_header(it.key(), it.value().get<std::string>());
  std::string body = r.value("body", std::string());
  if (r.value("truncate", false)) {
    // Headers promising the whole body, half of it, then the connection drops: a failure
    // in the middle of an answer.
    const std::size_t promised = body.size() + 64;
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(promised, contentType, [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0 && !shared->empty()) sink.write(shared->data(), (shared->size() + 1) / 2);
      return false;
    });
    return;
  }
  res.set_content(body, contentType);
}

// The count of releases when the request being answered on this thread arrived: a release
// made once the test saw the request recorded ends its wait, however far its answer got.
// Each request is answered on one thread, start to end.
thread_local std::uint64_t releasesAtArrival = 0;

}  // namespace

void AdServer::waitWhileHanging() {
  // Until the server stops or a test releases it, or until the client hangs up, which no
  // wakeup tells: the connection is looked at every kHangUpCheck.
  const int connection = connectionSocket;
  dispatch::MutexLock lock(mu_);
  auto check = std::chrono::steady_clock::now() + kHangUpCheck;
  while (!stopped_ && releases_ == releasesAtArrival) {
    if (mu_.waitUntil(stopping_, check) == std::cv_status::no_timeout) continue;
    if (!stopped_ && releases_ == releasesAtArrival && connection >= 0 && clientHungUp(connection)) return;
    check = std::chrono::steady_clock::now() + kHangUpCheck;
  }
}

void AdServer::releaseWaitingAnswers() {
  {
    dispatch::MutexLock lock(mu_);
    ++releases_;
  }
  stopping_.notify_all();
}

void AdServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (!longTarget.empty() && req.path == kLongTargetPath) {
    // A request line too long for the library: the request as it was sent.
    httplib::Request whole = req;
    whole.target = std::exchange(longTarget, std::string());
    const auto q = whole.target.find('?');
    whole.path = httplib::detail::decode_url(whole.target.substr(0, q), false);
    whole.params.clear();
    if (q != std::string::npos) httplib::detail::parse_query_text(whole.target.substr(q + 1), whole.params);
    handle(whole, res);
    return;
  }
  if (req.path == kRequestsPath) {
    if (req.method == "DELETE") {
      clearRequests();
      return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : requests()) list.push_back(asJSON(r));
    res.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    return;
  }
  {
    // Read before the request is on record: a release the test makes once it sees it
    // there is one its answer has not seen.
    dispatch::MutexLock lock(mu_);
    releasesAtArrival = releases_;
  }
  record(req);
  nlohmann::json scenario;
  {
    dispatch::MutexLock lock(mu_);
    scenario = scenario_;
  }
  if (scenario.contains("hang_paths")) {
    for (const auto& p : scenario["hang_paths"]) {
      if (p.is_string() && p.get<std::string>() == req.path) {
        waitWhileHanging();
        res.status = 503;
        return;
      }
    }
  }
  if (serveFile(req, scenario, res)) return;
  if (req.path == kPagePath) {
    res.set_content(sdkCorePageHTML(), "text/html");
  } else if (req.path == kScriptPath) {
    res.set_content(sdkCorePageScript(), "application/javascript");
  } else if (req.path == kConfigPath) {
    nlohmann::json config = {{"ad_path", kAdPath},
                             {"answers", scenario.value("answers", nlohmann::json::array())},
                             {"constants", scenario.value("constants", nlohmann::json::object())}};
    // U+2028 and U+2029 are line ends for the page's engine: keep them escaped.
    std::string json = config.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // "{base}" in an answer is this server's address too (an ad the page delivers can load
    // its script from here).
    const std::string base = baseURL();
    for (std::size_t at = json.find("{base}"); at != std::string::npos; at = json.find("{base}", at + base.size()))
      json.replace(at, 6, base);
    res.set_content("var QVRA_CONFIG = " + json + ";\n", "application/javascript");
  } else if (req.path == kAdPath) {
    serveAd(req, scenario, res);
  } else if (req.path == kMRAIDBannerPath || req.path == kMRAIDExpandedBannerPath) {
    res.set_content(mraidScript("inline"), "application/javascript");
  } else if (req.path == kMRAIDInterstitialPath) {
    res.set_content(mraidScript("interstitial"), "application/javascript");
  } else if (req.path == kNativeAdsPagePath) {
    res.set_content(nativeAdsPageHTML(), "text/html");
  } else if (req.path.rfind(kImageFolder, 0) == 0 && req.path.size() > 4 &&
             req.path.compare(req.path.size() - 4, 4, ".png") == 0) {
    res.set_content(imagePNG(), "image/png");
  } else if (req.path.rfind(kCreativesPath, 0) == 0) {
    const std::string relative = req.path.substr(std::string_view(kCreativesPath).size());
    auto file = creativeFile(relative);
    if (!file) {
      res.status = 404;
      return;
    }
    // Ad servers let any page read their files (canvas pixels of an image, fetch).
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Cache-Control", "no-store");
    res.set_content(*file, creativeContentType(relative));
  } else if (req.path.rfind("/qads/static/sdk/native/mraid/", 0) == 0) {
    res.set_content("window.mraid = window.mraid || { getVersion: function () { return '2.0'; } };\n",
                    "application/javascript");
  } else {
    // Pings, reports and every other endpoint: recorded and answered empty.
    res.status = 200;
  }
}

bool AdServer::serveFile(const httplib::Request& req, const nlohmann::json& scenario, httplib::Response& res) {
  const std::string& path = req.path;
  if (!scenario.contains("files") || !scenario["files"].contains(path)) return false;
  respond(req, scenario["files"][path], res);
  return true;
}

void AdServer::respond(const httplib::Request& req, const nlohmann::json& described, httplib::Response& res) {
  // "{base}" in a body or a header value is this server's address, so an ad can name its
  // own click and impression URLs before the port is known.
  nlohmann::json r = described;
  if (r.contains("body_file")) {
    const std::string relative = r["body_file"].get<std::string>();
    auto file = creativeFile(relative);
    if (!file) {
      res.status = 500;
      res.set_content("adserver: cannot read the creative file " + relative, "text/plain");
      return;
    }
    r["body"] = std::move(*file);
    if (!r.contains("content_type")) r["content_type"] = creativeContentType(relative);
  }
  const std::string base = baseURL();
  auto fill = [&base](std::string text) {
    for (std::size_t at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size()))
      text.replace(at, 6, base);
    return text;
  };
  if (r.contains("body") && r["body"].is_string()) r["body"] = fill(r["body"].get<std::string>());
  if (r.contains("headers"))
    for (auto& [name, value] : r["headers"].items())
      if (value.is_string()) value = fill(value.get<std::string>());
  if (r.value("hang", false)) {
    waitWhileHanging();
    res.status = 503;
    return;
  }
  if (const int delay = r.value("delay_ms", 0); delay > 0) {
    dispatch::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    while (!stopped_ && releases_ == releasesAtArrival &&
           mu_.waitUntil(stopping_, deadline) == std::cv_status::no_timeout) {
    }
  }
  applyResponse(r, res, "text/html");
  if (r.value("endless", false) || r.contains("drip_ms")) stream(req, r, res);
}

// A body without end (or one byte at a time) after the described body, of no announced
// length, until the client hangs up, the server stops, or `stream_seconds` pass.
void AdServer::stream(const httplib::Request& req, const nlohmann::json& r, httplib::Response& res) {
  // httplib picks a compression from the request's Accept-Encoding once the handler has
  // returned, and a compressor holds bytes back until it has a block's worth: these go on
  // the wire as they are, a drip byte by byte. (The request is httplib's own object, not
  // a constant one.)
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  std::string contentType = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const int drip = r.value("drip_ms", 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(r.value("stream_seconds", kDefaultStreamSeconds));
  // Counted once each write has gone to the socket.
  const auto wrote = [this, path = req.path](std::size_t bytes) {
    {
      dispatch::MutexLock lock(mu_);
      streamed_[path] += bytes;
    }
    streamedMore_.notify_all();
  };
  res.set_chunked_content_provider(contentType, [this, body, drip, until, wrote](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
    {
      dispatch::MutexLock lock(mu_);
      if (stopped_) return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      sink.done();
      return true;
    }
    if (drip == 0) {
      static const std::string filler(64 << 10, ' ');
      const bool rest = offset < body->size();
      const std::size_t size = rest ? body->size() - offset : filler.size();
      if (!sink.write(rest ? body->data() + offset : filler.data(), size)) return false;
      wrote(size);
      return true;
    }
    const char next = offset < body->size() ? (*body)[offset] : ' ';
    if (!sink.write(&next, 1)) return false;
    wrote(1);
    dispatch::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drip);
    while (!stopped_ && mu_.waitUntil(stopping_, deadline) == std::cv_status::no_timeout) {
    }
    return !stopped_;
  });
}

void AdServer::serveAd(const httplib::Request& req, const nlohmann::json& scenario, httplib::Response& res) {
  const auto ads = scenario.value("ads", nlohmann::json::object());
  std::optional<std::string> chosen;
  const nlohmann::json rules = scenario.contains("ad_rules") ? scenario["ad_rules"] : nlohmann::json::array();
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const auto& rule = rules[index];
    bool match = true;
    if (rule.contains("when")) {
      const nlohmann::json& when = rule["when"];
      for (auto it = when.begin(); it != when.end(); ++it) {
        const std::string want = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        if (!req.has_param(it.key()) || req.get_param_value(it.key()) != want) match = false;
      }
    }
    if (match) {
      if (rule.contains("ad")) {
        chosen = rule["ad"].get<std::string>();
      } else {
        dispatch::MutexLock lock(mu_);
        const std::size_t turn = ruleTurns_[index]++;
        chosen = rule["ads"][turn % rule["ads"].size()].get<std::string>();
      }
      break;
    }
  }
  if (!chosen && scenario.contains("default_ad")) chosen = scenario["default_ad"].get<std::string>();
  if (!chosen || !ads.contains(*chosen)) {
    res.status = 200;  // no fill: an empty answer
    return;
  }
  respond(req, ads[*chosen], res);
}

}  // namespace adserver
