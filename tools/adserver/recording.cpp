/*
 * Captures each incoming request as a RecordedRequest holding the method, path, query, lowercased
 * headers, body and flattened multipart parts. It appends each one as a JSON line to the log file
 * when one is set, and keeps it in memory for tests to read, filter by path or clear. It also
 * reports how many bytes have been streamed per path, and lets a caller block until that count
 * passes a given value or a time limit runs out. All of this shared state is read and written
 * under mu_.
 */
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <utility>

#include "tools/adserver/server_parts.h"

namespace adserver {
namespace {

// Beyond 10000 kept requests, later ones still reach the log file but are no longer kept in
// memory.
constexpr std::size_t kMaximumRecorded = 10000;

}  // namespace

void AdServer::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  const auto q = req.target.find('?');
  // The query is everything after the first '?' of the raw target, so "/ad?x=1&y=2" gives
  // "x=1&y=2"; with no '?' it stays empty.
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The HTTP library files the connection's own addresses among the header fields; they
    // are not what the client sent.
    const std::string name = lower(k);
    if (name == "local_addr" || name == "local_port" || name == "remote_addr" || name == "remote_port") continue;
    // Names are lowercased first, so headers differing only in case share one entry and the value
    // assigned last wins.
    r.headers[name] = v;
  }
  r.body = req.body;
  for (const auto& [name, part] : req.files)
    r.parts.push_back(part.name + "|" + part.filename + "|" + part.content_type + "|" + part.content);
  keep(std::move(r));
}

nlohmann::json asJSON(const RecordedRequest& r) {
  nlohmann::json j = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", r.headers}, {"body", r.body}};
  if (r.refused) j["refused"] = r.refused;
  return j;
}

void AdServer::keep(RecordedRequest r) {
  dispatch::MutexLock lock(mu_);
  if (!logFile_.empty())
    std::ofstream(logFile_, std::ios::app) << asJSON(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  if (requests_.size() < kMaximumRecorded) requests_.push_back(std::move(r));
}

std::vector<RecordedRequest> AdServer::requests() const {
  dispatch::MutexLock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> AdServer::requestsForPath(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() copies under the lock, so filtering runs without holding it.
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void AdServer::clearRequests() {
  dispatch::MutexLock lock(mu_);
  requests_.clear();
}

std::uint64_t AdServer::streamedBytes(std::string_view path) const {
  dispatch::MutexLock lock(mu_);
  const auto it = streamed_.find(path);
  return it == streamed_.end() ? 0 : it->second;
}

std::uint64_t AdServer::waitForStreamedBytes(std::string_view path, std::uint64_t bytes,
                                             std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto it = streamed_.find(path);
    const std::uint64_t now = it == streamed_.end() ? 0 : it->second;
    // The wait returns only once the count strictly exceeds bytes (asking for 0 waits for the
    // first byte) or the deadline passes; any other wakeup re-reads the count.
    if (now > bytes || mu_.waitUntil(streamedMore_, deadline) == std::cv_status::timeout) return now;
  }
}

void AdServer::setLogFile(std::string path) {
  dispatch::MutexLock lock(mu_);
  logFile_ = std::move(path);
}

}  // namespace adserver
