#include "platform/uikit/image.h"

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <new>

namespace uikit {

Image::Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba, double scale)
    : width_(width), height_(height), rgba_(std::move(rgba)), scale_(scale > 0 ? scale : 1) {
  rgba_.resize(std::size_t(width_) * height_ * 4);
}

double Image::shareOfPixelsOfColor(const Color& color, int tolerance) const {
  const std::size_t pixels = std::size_t(width_) * height_;
  if (pixels == 0) return 0;
  const int want[4] = {color.red255(), color.green255(), color.blue255(), color.alpha255()};
  std::size_t matching = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* px = &rgba_[i * 4];
    bool near = true;
    for (int c = 0; c < 4 && near; ++c) near = std::abs(int(px[c]) - want[c]) <= tolerance;
    matching += near;
  }
  return double(matching) / double(pixels);
}

// Refuse absurd sizes before allocating: a phone icon is tiny, a bad header is not.
constexpr std::uint32_t kAnyImageMaxSide = UINT32_MAX;
constexpr std::uint64_t kAnyImageMaxPixels = std::uint64_t{1} << 26;

// The simplified reader converts every colour type, depth, palette and transparency to
// 8-bit RGBA, which is what the rest of the system takes. Its header read (begin) takes no
// pixel memory, so the size is judged there: libpng's own per-side limits
// (png_set_user_limits) belong to the low-level reader, which this one does not expose,
// and bound no area. Ancillary chunks stay under libpng's built-in chunk memory limit.
std::shared_ptr<Image> Image::imageWithDataWithinSize(const foundation::Bytes& data, std::uint32_t maxSide,
                                                      std::uint64_t maxPixels) {
  if (data.empty()) return nullptr;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return nullptr;
  if (img.width == 0 || img.height == 0 || img.width > maxSide || img.height > maxSide ||
      std::uint64_t(img.width) * img.height > maxPixels) {
    png_image_free(&img);
    return nullptr;
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return nullptr;
  }
  return std::make_shared<Image>(img.width, img.height, std::move(pixels));
}

std::shared_ptr<Image> Image::imageWithData(const foundation::Bytes& data) {
  return imageWithDataWithinSize(data, kAnyImageMaxSide, kAnyImageMaxPixels);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Image::pixelSizeOfData(const foundation::Bytes& data) {
  if (data.empty()) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return std::nullopt;
  const std::pair<std::uint32_t, std::uint32_t> size{img.width, img.height};
  png_image_free(&img);
  return size;
}

std::optional<foundation::Bytes> Image::pngRepresentation(const std::shared_ptr<Image>& image) {
  return PNGEncoder().encode(image);
}

// The blocks libpng (and zlib through it) took for one image and gave back, kept for the
// next, and the bytes of the PNG being written.
struct PNGEncoder::Scratch {
  // Each block carries its size in front of it: libpng gives back a pointer alone.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  // Enough for everything one image of any size takes at once (zlib's largest window and
  // tables, libpng's rows of a wide image are the rest); a block over it goes back to the
  // C library rather than wait unused.
  static constexpr std::size_t kMaxKept = std::size_t{1} << 20;

  std::vector<std::pair<std::size_t, void*>> kept;  // size, block
  std::size_t keptBytes = 0;
  foundation::Bytes png;

  ~Scratch() {
    for (auto& [size, block] : kept) std::free(block);
  }

  // The smallest kept block that holds `size`, else a new one.
  void* take(std::size_t size) {
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->first >= size && (best == kept.end() || it->first < best->first)) best = it;
    void* block;
    if (best != kept.end()) {
      block = best->second;
      keptBytes -= best->first;
      *best = kept.back();
      kept.pop_back();
    } else {
      if (size > SIZE_MAX - kHeader) return nullptr;
      block = std::malloc(kHeader + size);
      if (!block) return nullptr;
      std::memcpy(block, &size, sizeof size);
    }
    return static_cast<char*>(block) + kHeader;
  }

  void give(void* at) {
    if (!at) return;
    void* block = static_cast<char*>(at) - kHeader;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    if (size > kMaxKept - std::min(kMaxKept, keptBytes)) {
      std::free(block);
      return;
    }
    try {
      kept.emplace_back(size, block);
    } catch (const std::bad_alloc&) {
      std::free(block);  // nothing may be thrown through libpng
      return;
    }
    keptBytes += size;
  }
};

namespace {

png_voidp scratchTake(png_structp png, png_alloc_size_t size) {
  return static_cast<PNGEncoder::Scratch*>(png_get_mem_ptr(png))->take(size);
}

void scratchGive(png_structp png, png_voidp at) { static_cast<PNGEncoder::Scratch*>(png_get_mem_ptr(png))->give(at); }

void appendToPNG(png_structp png, png_bytep data, std::size_t size) {
  auto& out = static_cast<PNGEncoder::Scratch*>(png_get_io_ptr(png))->png;
  bool taken = true;
  try {
    out.insert(out.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    taken = false;  // nothing may be thrown through libpng: it fails the image instead
  }
  if (!taken) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

[[noreturn]] void failEncoding(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ignoreWarning(png_structp, png_const_charp) {}

// What libpng's simplified writer does for 8-bit RGBA in memory, step by step, so that
// the bytes are the same: an sRGB image, rows top to bottom, libpng's own filters and
// compression. Nothing here has a destructor: a failure jumps out of it.
bool writeRGBA(png_structp png, png_infop info, const Image& image) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_benign_errors(png, 0);
  png_set_IHDR(png, info, image.pixelWidth(), image.pixelHeight(), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  const std::size_t stride = std::size_t(image.pixelWidth()) * 4;
  for (std::uint32_t y = 0; y < image.pixelHeight(); ++y) png_write_row(png, image.rgba().data() + y * stride);
  png_write_end(png, info);
  return true;
}

}  // namespace

PNGEncoder::PNGEncoder() : scratch_(std::make_unique<Scratch>()) {}
PNGEncoder::~PNGEncoder() = default;

std::optional<foundation::Bytes> PNGEncoder::encode(const std::shared_ptr<Image>& image) {
  if (!image || image->pixelWidth() == 0 || image->pixelHeight() == 0) return std::nullopt;
  // The simplified writer's bound: a row of at most 2^31 bytes and an image of at most
  // 2^32.
  const std::uint64_t stride = std::uint64_t(image->pixelWidth()) * 4;
  if (image->pixelWidth() > 0x7fffffffU / 4 || image->pixelHeight() > 0xffffffffU / stride) return std::nullopt;
  Scratch& scratch = *scratch_;
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, failEncoding, ignoreWarning, &scratch,
                                              scratchTake, scratchGive);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  scratch.png.clear();
  png_set_write_fn(png, &scratch, appendToPNG, flushNothing);
  const bool written = writeRGBA(png, info, *image);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::nullopt;
  return foundation::Bytes(scratch.png.begin(), scratch.png.end());
}

std::shared_ptr<Image> Image::imageScaledToPixelSize(const std::shared_ptr<Image>& image, std::uint32_t width,
                                                     std::uint32_t height) {
  if (!image || width == 0 || height == 0 || image->width_ == 0 || image->height_ == 0) return nullptr;
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::size_t sy = std::uint64_t(y) * image->height_ / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::size_t sx = std::uint64_t(x) * image->width_ / width;
      std::memcpy(&rgba[(std::size_t(y) * width + x) * 4], &image->rgba_[(sy * image->width_ + sx) * 4], 4);
    }
  }
  return std::make_shared<Image>(width, height, std::move(rgba));
}

}  // namespace uikit
