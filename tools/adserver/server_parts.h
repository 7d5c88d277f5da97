#pragma once
// What the server's files share (internal to tools/adserver).

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/adserver/ad_server.h"

namespace adserver {

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A recorded request as the log and the requests endpoint write it (recording.cpp).
nlohmann::json asJSON(const RecordedRequest& r);

// The creative file `relative` of `directory`, or none when it cannot be read or is too
// large (creatives.cpp).
std::optional<std::string> readCreativeFile(const std::string& directory, const std::string& relative);

}  // namespace adserver
