#include "platform/webkit/engine_host.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/device_path.h"

namespace webkit::engine {

// What pages store for their sites lives on disk, in a folder of this process's own under
// the device root (the home screen and the settings application each keep one): the engine
// bounds an origin's IndexedDB and Cache API only for data it keeps in a folder (its quota
// is a share of that folder's volume; an ephemeral store gets none, and a page filled the
// network process's memory with gigabytes), and on disk the data takes none of the host's
// memory. The folder starts empty, goes at exit, and the folders of processes that ended
// (a crash leaves its folder) go as the next one starts.
constexpr const char* kSiteDataFolder = "/var/mobile/Library/Caches/WebKit/SiteData";

std::string& siteDataFolder() {
  static auto* folder = new std::string();
  return *folder;
}

void removeSiteDataFolder() {
  std::error_code ec;
  if (!siteDataFolder().empty()) std::filesystem::remove_all(siteDataFolder(), ec);
}

// The folder, empty and open to this user only; empty when it could not be made.
std::string freshSiteDataFolder() {
  namespace fs = std::filesystem;
  const fs::path parent = foundation::devicePath(kSiteDataFolder);
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::vector<fs::path> ended;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end || errno || pid <= 0 || pid > INT32_MAX) continue;
    if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) ended.push_back(it->path());
  }
  for (const auto& path : ended) fs::remove_all(path, ec);
  const fs::path folder = parent / std::to_string(::getpid());
  if (!fs::create_directory(folder, ec) || ::chmod(folder.c_str(), 0700) != 0) return "";
  return folder.string();
}

}  // namespace webkit::engine
