/*
 * Checks a scenario's JSON text before the server uses it. The text must parse, be an object with
 * only known top-level fields, and each section must have the shape the routes read from it. Any
 * failure throws ScenarioError with the offending place spelled as a path, such as
 * "ads.x.delay_ms". The responses under ads and files share checkResponse, which bounds delays,
 * drips and stream lengths. loadScenarioFile reads a file and prefixes any such error with the
 * file's path, and the parsed JSON is returned unchanged.
 */
#include "tools/adserver/ad_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace adserver {
namespace {

// Longest delay_ms a response may ask for: 30 seconds.
constexpr int kMaximumDelayMilliseconds = 30000;
// An endless or dripping answer ends by itself after this long at most (routes.cpp has
// its default), so nothing a scenario serves outlives its test.
constexpr int kMaximumStreamSeconds = 120;
// Longest pause between dripped bytes: 10 seconds.
constexpr int kMaximumDripMilliseconds = 10000;

void requireObject(const nlohmann::json& j, const char* where) {
  if (!j.is_object()) throw ScenarioError(std::string(where) + " must be an object");
}

// A misspelt field would otherwise be taken silently and serve an ordinary answer
// (a "drip-ms" that never drips), so every object of the scenario's own form names only
// fields it knows.
void requireKnownFields(const nlohmann::json& j, const std::string& where,
                        std::initializer_list<std::string_view> known) {
  // The first unknown key throws; for "drip-ms" inside "ads.x" the message is "ads.x.drip-ms is
  // not a field of ads.x (known: ...)", and at the top level, where where is empty, it is "drip-ms
  // is not a field of the scenario".
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
    std::string list;
    for (const auto& name : known) list += (list.empty() ? "" : ", ") + std::string(name);
    throw ScenarioError((where.empty() ? "" : where + ".") + it.key() + " is not a field of " +
                        (where.empty() ? "the scenario" : where) + " (known: " + list + ")");
  }
}

// Each response a scenario describes: {"status", "content_type", "headers", "body",
// "response_type", "delay_ms", "hang", "truncate", "endless", "drip_ms", "stream_seconds"}.
void checkResponse(const nlohmann::json& r, const std::string& where) {
  requireObject(r, where.c_str());
  requireKnownFields(r, where,
                     {"status", "content_type", "headers", "body", "body_file", "response_type", "delay_ms", "hang",
                      "truncate", "endless", "drip_ms", "stream_seconds"});
  if (r.contains("response_type")) {
    const auto& t = r["response_type"];
    if (!t.is_string() || (t != "html" && t != "mediation" && t != "native" && t != "custom_rendering"))
      throw ScenarioError(where + ".response_type must be html, mediation, native or custom_rendering");
  }
  // Integer type is checked before get<long long>, so the range tests only run on integers;
  // floats, strings, negatives and anything over 30000 are refused.
  if (r.contains("delay_ms") &&
      (!r["delay_ms"].is_number_integer() || r["delay_ms"].get<long long>() < 0 ||
       r["delay_ms"].get<long long>() > kMaximumDelayMilliseconds))
    throw ScenarioError(where + ".delay_ms must be an integer from 0 to " + std::to_string(kMaximumDelayMilliseconds));
  for (const char* flag : {"hang", "truncate", "endless"})
    if (r.contains(flag) && !r[flag].is_boolean()) throw ScenarioError(where + "." + flag + " must be true or false");
  if (r.contains("drip_ms") &&
      (!r["drip_ms"].is_number_integer() || r["drip_ms"].get<long long>() < 1 ||
       r["drip_ms"].get<long long>() > kMaximumDripMilliseconds))
    throw ScenarioError(where + ".drip_ms must be an integer from 1 to " + std::to_string(kMaximumDripMilliseconds));
  if (r.contains("stream_seconds") &&
      (!r["stream_seconds"].is_number_integer() || r["stream_seconds"].get<long long>() < 1 ||
       r["stream_seconds"].get<long long>() > kMaximumStreamSeconds))
    throw ScenarioError(where + ".stream_seconds must be an integer from 1 to " + std::to_string(kMaximumStreamSeconds));
  // Any present key whose value is not false counts, so "truncate": false beside "endless": true
  // passes, while "drip_ms": 5 beside "endless": true is refused.
  int streams = 0;
  for (const char* way : {"endless", "drip_ms", "truncate"})
    if (r.contains(way) && r[way] != false) ++streams;
  if (streams > 1) throw ScenarioError(where + " may be only one of endless, drip_ms and truncate");
  // A status outside HTTP's 100 to 599 is not written as asked (below 1 no answer goes out
  // at all): a scenario that asks for one is refused.
  if (r.contains("status") &&
      (!r["status"].is_number_integer() || r["status"].get<long long>() < 100 || r["status"].get<long long>() > 599))
    throw ScenarioError(where + ".status must be an integer from 100 to 599");
  if (r.contains("body") && !r["body"].is_string()) throw ScenarioError(where + ".body must be a string");
  if (r.contains("body_file")) {
    // The name must pass isCreativeFilePath before respond looks it up with creativeFile.
    if (!r["body_file"].is_string() || !isCreativeFilePath(r["body_file"].get<std::string>()))
      throw ScenarioError(where + ".body_file must name a file of the creatives directory (like \"banner/index.html\")");
    // respond puts the file's contents into body, so having both would silently drop one of them.
    if (r.contains("body")) throw ScenarioError(where + " has both body and body_file");
  }
  if (r.contains("content_type") && !r["content_type"].is_string())
    throw ScenarioError(where + ".content_type must be a string");
  if (r.contains("headers")) {
    requireObject(r["headers"], (where + ".headers").c_str());
    // respond and applyResponse read each header value with get<std::string>, so every value must
    // be a string.
    for (auto& [k, v] : r["headers"].items())
      if (!v.is_string()) throw ScenarioError(where + ".headers." + k + " must be a string");
  }
}

}  // namespace

nlohmann::json AdServer::parseScenario(std::string_view text) {
  // Parsing without exceptions yields a discarded value on bad syntax, turned here into one
  // ScenarioError.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ScenarioError("the scenario is not JSON");
  requireObject(j, "the scenario");
  requireKnownFields(j, "", {"constants", "answers", "ads", "ad_rules", "default_ad", "files", "hang_paths"});
  if (j.contains("constants")) {
    requireObject(j["constants"], "constants");
    // Only strings, numbers and booleans are allowed; null, arrays and objects are refused.
    for (auto& [k, v] : j["constants"].items())
      if (!v.is_string() && !v.is_number() && !v.is_boolean())
        throw ScenarioError("constants." + k + " must be text (JSON-valued constants are written as JSON text)");
  }
  if (j.contains("answers")) {
    if (!j["answers"].is_array()) throw ScenarioError("answers must be a list");
    for (std::size_t i = 0; i < j["answers"].size(); ++i) {
      const auto& rule = j["answers"][i];
      const std::string where = "answers[" + std::to_string(i) + "]";
      requireObject(rule, where.c_str());
      requireKnownFields(rule, where, {"when", "answer", "ad", "extra", "is_mediation"});
      // A rule without "answer" counts as loadAdURL.
      const std::string kind = rule.value("answer", std::string("loadAdURL"));
      if (kind != "loadAdURL" && kind != "loadAd" && kind != "invalidRequest" && kind != "fetchAd" && kind != "silence")
        throw ScenarioError(where + ".answer must be loadAdURL, loadAd, invalidRequest, fetchAd or silence");
      if (rule.contains("when")) requireObject(rule["when"], (where + ".when").c_str());
      if (rule.contains("ad")) requireObject(rule["ad"], (where + ".ad").c_str());
      if (rule.contains("extra")) requireObject(rule["extra"], (where + ".extra").c_str());
      if (rule.contains("is_mediation") && !rule["is_mediation"].is_boolean())
        throw ScenarioError(where + ".is_mediation must be true or false");
    }
  }
  if (j.contains("ads")) {
    requireObject(j["ads"], "ads");
    // Each ad is checked as a response, named "ads.<name>" in messages.
    for (auto& [name, ad] : j["ads"].items()) checkResponse(ad, "ads." + name);
  }
  if (j.contains("ad_rules")) {
    if (!j["ad_rules"].is_array()) throw ScenarioError("ad_rules must be a list");
    for (std::size_t i = 0; i < j["ad_rules"].size(); ++i) {
      const auto& rule = j["ad_rules"][i];
      const std::string where = "ad_rules[" + std::to_string(i) + "]";
      requireObject(rule, where.c_str());
      requireKnownFields(rule, where, {"when", "ad", "ads"});
      if (rule.contains("when")) requireObject(rule["when"], (where + ".when").c_str());
      // "ad" names one ad; "ads" names several, served in turn. Both at once would leave
      // one of them unused without a word.
      if (rule.contains("ad") && rule.contains("ads"))
        throw ScenarioError(where + " has both ad and ads: name one ad, or list ads served in turn");
      std::vector<std::string> names;
      // A non-string "ad" falls through to the final else and is refused there.
      if (rule.contains("ad") && rule["ad"].is_string()) {
        names.push_back(rule["ad"].get<std::string>());
      } else if (rule.contains("ads") && rule["ads"].is_array() && !rule["ads"].empty()) {
        for (const auto& name : rule["ads"]) {
          if (!name.is_string()) throw ScenarioError(where + ".ads must be a list of ad names");
          names.push_back(name.get<std::string>());
        }
      } else {
        throw ScenarioError(where + ".ad must name an ad (or " + where + ".ads list ads served in turn)");
      }
      // Every name a rule gives must be a key of ads.
      for (const auto& name : names)
        if (!j.contains("ads") || !j["ads"].contains(name)) throw ScenarioError(where + " names the unknown ad " + name);
    }
  }
  // The checks run in order, so get<std::string> is reached only once default_ad is known to be a
  // string and ads exists.
  if (j.contains("default_ad") && (!j["default_ad"].is_string() || !j.contains("ads") ||
                                   !j["ads"].contains(j["default_ad"].get<std::string>())))
    throw ScenarioError("default_ad must name an ad of ads");
  if (j.contains("files")) {
    requireObject(j["files"], "files");
    for (auto& [path, file] : j["files"].items()) {
      // serveFile matches these keys against the request path, which begins with '/'.
      if (path.empty() || path[0] != '/') throw ScenarioError("files keys are paths starting with /");
      checkResponse(file, "files." + path);
    }
  }
  if (j.contains("hang_paths")) {
    if (!j["hang_paths"].is_array()) throw ScenarioError("hang_paths must be a list of paths");
    // serveAd compares each entry to the path only when it is a string; here anything else is
    // refused.
    for (const auto& p : j["hang_paths"])
      if (!p.is_string()) throw ScenarioError("hang_paths must be a list of paths");
  }
  return j;
}

nlohmann::json AdServer::loadScenarioFile(const std::string& path) {
  // A folder opens as a file does and reads as nothing: refused as a file that cannot be
  // read, by its name.
  std::error_code error;
  // The error_code overload does not throw, so a failed check counts as not a folder and the open
  // below reports it.
  if (std::filesystem::is_directory(path, error))
    throw ScenarioError("cannot read the scenario file " + path + ": it is a folder");
  std::ifstream in(path);
  if (!in) throw ScenarioError("cannot read the scenario file " + path);
  std::stringstream text;
  text << in.rdbuf();
  // bad() catches a read that failed after the file opened.
  if (in.bad()) throw ScenarioError("cannot read the scenario file " + path);
  // What is wrong in it is told with the file it is in.
  try {
    return parseScenario(text.str());
  } catch (const ScenarioError& e) {
    // Only ScenarioError is rewrapped, for example into "s.json: ads.x.status must be an integer
    // from 100 to 599".
    throw ScenarioError(path + ": " + e.what());
  }
}

}  // namespace adserver
