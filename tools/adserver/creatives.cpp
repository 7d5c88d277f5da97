/*
 * Reads creative files from a folder, checks their relative paths, picks a content type from the
 * file extension, and returns the built-in pages, scripts and image as function-local statics that
 * are built once on first use. AdServer keeps its creatives folder under mu_. creativeFile copies
 * the folder out under the lock and then reads the file without holding it. testCreative uses the
 * default folder instead of the server's.
 */
#include <fstream>
#include <utility>

#include "tools/adserver/server_parts.h"
#include "tools/adserver/static_files.h"

namespace adserver {

// An empty folder or a path that isCreativeFilePath rejects gives nullopt before any file is
// opened. The file is read in 64 KB chunks, and reading stops with nullopt as soon as the text
// grows past kMaximumCreativeFileSize, so a larger file is never read in full.
std::optional<std::string> readCreativeFile(const std::string& directory, const std::string& relative) {
  if (directory.empty() || !isCreativeFilePath(relative)) return std::nullopt;
  std::ifstream in(directory + "/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  // The last chunk is usually partial: read() then fails but gcount() is still above zero, so
  // those bytes are appended. The next read returns nothing and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > AdServer::kMaximumCreativeFileSize) return std::nullopt;
  }
  // Reaching end of file sets eof and fail, which is normal here; only bad() marks a real read
  // error.
  if (in.bad()) return std::nullopt;
  return text;
}

// A path is accepted only if it is 1 to 256 bytes long, has at most 8 segments, and each segment
// is non-empty, does not start with '.', and uses only letters, digits, '_', '-' and '.'. For
// example "img/a.png" passes, while "../a", "/a", "a//b" and ".x" fail.
bool isCreativeFilePath(std::string_view path) {
  if (path.empty() || path.size() > 256) return false;
  std::size_t depth = 0;
  std::size_t start = 0;
  // The test is <= rather than < so the empty segment after a trailing '/' is still checked. For
  // "a/", start reaches 2, which equals the size, so the empty segment is found and the path is
  // refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment[0] == '.' || ++depth > 8) return false;
    for (char c : segment)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    start = end + 1;
  }
  return true;
}

std::string creativeContentType(std::string_view path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "application/javascript"}, {".css", "text/css"},
      {".png", "image/png"},                 {".json", "application/json"},     {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::string lowered = lower(std::string(path));
  for (const auto& [extension, type] : types) {
    const std::string_view ext(extension);
    // The name must be longer than the extension, so a file named just ".png" falls through to
    // application/octet-stream.
    if (lowered.size() > ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0) return type;
  }
  return "application/octet-stream";
}

std::string AdServer::defaultCreativesDirectory() { return WV_ADSERVER_CREATIVES_DIR; }

const std::string& sdkCorePageHTML() {
  static const std::string page(kSDKCorePageHTML);
  return page;
}

const std::string& sdkCorePageScript() {
  static const std::string script(kSDKCorePageScript);
  return script;
}

std::optional<std::string> testCreative(std::string_view path) {
  constexpr std::string_view prefix = "/creatives/";
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  // "/creatives/x/y.png" reads "x/y.png" from the default folder; any other prefix gives nullopt.
  return readCreativeFile(AdServer::defaultCreativesDirectory(), std::string(path.substr(prefix.size())));
}

std::string mraidScript(std::string_view placement) {
  return "window.QVRA_MRAID_PLACEMENT = '" + std::string(placement) + "';\n" + kMRAIDScript;
}

const std::string& nativeAdsPageHTML() {
  static const std::string page(kNativeAdsPageHTML);
  return page;
}

const std::string& imagePNG() {
  static const unsigned char kPNG[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x06, 0x00, 0x00, 0x00, 0xc4, 0x0f, 0xbe, 0x8b, 0x00,
      0x00, 0x00, 0x1b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xe0, 0x59, 0x77, 0xee, 0x3f, 0x3e, 0xcc,
      0x40, 0x07, 0x05, 0x1f, 0x16, 0x88, 0xfc, 0xc7, 0x87, 0xe9, 0xa0, 0x00, 0x00, 0x2a, 0x54, 0xa5, 0x41,
      0xe6, 0xc4, 0x91, 0xe2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Building the string from a pointer and sizeof keeps the table's zero bytes, which a
  // constructor taking only a const char* would stop at.
  static const std::string png(reinterpret_cast<const char*>(kPNG), sizeof kPNG);
  return png;
}

void AdServer::setCreativesDirectory(std::string path) {
  dispatch::MutexLock lock(mu_);
  creativesDirectory_ = std::move(path);
}

// The folder is copied while mu_ is held, and the slow file read runs after the lock is released,
// so setCreativesDirectory is never kept waiting by a read. A read that is already under way uses
// the folder as it was when it was copied.
std::optional<std::string> AdServer::creativeFile(const std::string& relative) {
  std::string directory;
  {
    dispatch::MutexLock lock(mu_);
    directory = creativesDirectory_;
  }
  return readCreativeFile(directory, relative);
}

}  // namespace adserver
