#pragma once
// The saved-photos album: images an application writes there, kept in the order written
// (this system has no photo library of its own). Like a phone's library, which keeps
// files, it holds each image in its PNG form, never its decoded pixels: a picture saved
// costs the album its file's bytes. What the ad component saved is read back by tests
// and drivers, decoded at each read. Thread-safe.

#include <memory>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/uikit/image.h"

namespace photos {

// Writes the image (in its PNG form) at the end of the album; null is ignored.
void writeImageToSavedPhotosAlbum(const std::shared_ptr<uikit::Image>& image);
// Writes a PNG image's bytes, as given, at the end of the album; empty bytes are ignored.
void writeImageDataToSavedPhotosAlbum(foundation::Bytes png);
// The album's images, decoded now, oldest first.
std::vector<std::shared_ptr<uikit::Image>> savedPhotos();
// The bytes the album holds for its images, all together.
std::size_t savedPhotosByteCount();
// An empty album.
void resetSavedPhotos();

}  // namespace photos
