/*
 * Stores saved images as shared, immutable PNG buffers in a process-wide list behind one mutex.
 * Writers append to it. savedPhotos copies the pointers under the lock and decodes outside it,
 * skipping any buffer that fails to decode, so decoding never holds up writers.
 */
#include "platform/photos/photo_album.h"


#include "platform/sync/annotated_mutex.h"

namespace photos {
namespace {

struct Album {
  dispatch::Mutex mu;
  std::vector<std::shared_ptr<const foundation::Bytes>> files WV_GUARDED_BY(mu);
};

Album& album() {
  static Album* a = new Album;
  return *a;
}

}  // namespace

void writeImageToSavedPhotosAlbum(const std::shared_ptr<uikit::Image>& image) {
  if (!image) return;
  if (auto png = uikit::Image::pngRepresentation(image)) writeImageDataToSavedPhotosAlbum(std::move(*png));
}

void writeImageDataToSavedPhotosAlbum(foundation::Bytes png) {
  if (png.empty()) return;
  // Releases spare capacity, so the album's memory for this file is just its bytes.
  png.shrink_to_fit();
  auto file = std::make_shared<const foundation::Bytes>(std::move(png));
  dispatch::MutexLock l(album().mu);
  album().files.push_back(std::move(file));
}

std::vector<std::shared_ptr<uikit::Image>> savedPhotos() {
  std::vector<std::shared_ptr<const foundation::Bytes>> files;
  {
    dispatch::MutexLock l(album().mu);
    files = album().files;
  }
  std::vector<std::shared_ptr<uikit::Image>> images;
  for (const auto& file : files)
    if (auto image = uikit::Image::imageWithData(*file)) images.push_back(std::move(image));
  return images;
}

std::size_t savedPhotosByteCount() {
  dispatch::MutexLock l(album().mu);
  std::size_t total = 0;
  // Sums the stored PNG sizes, not the sizes of decoded pixels.
  for (const auto& file : album().files) total += file->size();
  return total;
}

void resetSavedPhotos() {
  dispatch::MutexLock l(album().mu);
  album().files.clear();
}

}  // namespace photos
