/*
 * Tests PNG decoding, encoding and nearest-neighbour scaling of Image, and its count of pixels
 * near a colour. The encoder test runs one PNGEncoder over images of very different sizes, twice
 * over. It expects every encoding to match libpng's simplified writer byte for byte, to match
 * pngRepresentation, and to decode back to the same pixels. The other tests cover refused input, a
 * lossless round trip, scaling arithmetic, and colour tolerance per channel.
 */
#include "platform/uikit/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace uikit {
namespace {

std::shared_ptr<Image> checker(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  // Each byte is its index times 7, cut to 8 bits. For example, index 37 gives 259, which becomes
  // 3. No two neighbouring bytes are equal.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  return std::make_shared<Image>(w, h, std::move(rgba));
}

// libpng's simplified writer, as the encoding was made before the encoder kept its
// working memory: the bytes every encoding must still give.
foundation::Bytes simplifiedWriterPNG(const Image& image) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = image.pixelWidth();
  img.height = image.pixelHeight();
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes the call only report the needed size. The second call writes, then the
  // vector is cut to the size actually written.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, image.rgba().data(), 0, nullptr));
  foundation::Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, image.rgba().data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::shared_ptr<Image> grainy(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::size_t p = 0; p < rgba.size(); ++p) {
    noise = noise * 1664525u + 1013904223u;
    // p / 4 % w is the pixel's column, and noise >> 27 adds 0 to 31 of grain. For example, column
    // 3 with a grain of 20 gives 23.
    rgba[p] = static_cast<std::uint8_t>((p / 4 % w) + (noise >> 27));
  }
  return std::make_shared<Image>(w, h, std::move(rgba));
}

TEST(Image, OneEncoderForManyImagesGivesTheSimplifiedWritersBytesForEach) {
  // Sizes that take different windows and row buffers from zlib and libpng, in an order
  // where each image meets blocks a larger or a smaller one gave back; an image that
  // compresses to almost nothing, and grain that hardly compresses.
  struct Case {
    std::string name;
    std::shared_ptr<Image> image;
  };
  const std::vector<Case> cases = {
      {"icon 59", grainy(59, 59, 1)},
      {"one pixel", std::make_shared<Image>(1, 1, std::vector<std::uint8_t>{9, 8, 7, 6})},
      {"large 700x500", grainy(700, 500, 2)},
      {"icon 59 again", grainy(59, 59, 3)},
      {"one wide row", grainy(5000, 1, 4)},
      {"one tall column", grainy(1, 3000, 5)},
      {"solid 120", std::make_shared<Image>(120, 120, std::vector<std::uint8_t>(120 * 120 * 4, 200))},
      {"checker 5x3", checker(5, 3)},
      {"icon 59 third", grainy(59, 59, 6)},
  };
  PNGEncoder encoder;
  // A second pass makes every image meet blocks that were kept from all the images before it, not
  // only from those earlier in the first pass.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      const auto expected = simplifiedWriterPNG(*c.image);
      const auto reused = encoder.encode(c.image);
      ASSERT_TRUE(reused) << c.name;
      EXPECT_EQ(*reused, expected) << c.name << ", pass " << pass;
      // The one-off path must give the same bytes as the long-lived encoder.
      EXPECT_EQ(Image::pngRepresentation(c.image), expected) << c.name;
      auto back = Image::imageWithData(*reused);
      ASSERT_TRUE(back) << c.name;
      // The round trip must keep every byte, alpha included.
      EXPECT_EQ(back->rgba(), c.image->rgba()) << c.name;
    }
  }
  EXPECT_FALSE(encoder.encode(nullptr));
  // An image with zero height is refused before libpng is called.
  EXPECT_FALSE(encoder.encode(std::make_shared<Image>(3, 0, std::vector<std::uint8_t>{})));
  // A refused call leaves the encoder able to encode again.
  EXPECT_EQ(encoder.encode(cases[0].image), simplifiedWriterPNG(*cases[0].image));
}

TEST(Image, DecodesPngAndRefusesAnythingElse) {
  // The second pixel has alpha 128, so the round trip must also keep partial transparency.
  Image red(2, 1, {255, 0, 0, 255, 0, 0, 255, 128});
  auto png = Image::pngRepresentation(std::make_shared<Image>(red));
  ASSERT_TRUE(png);
  auto back = Image::imageWithData(*png);
  ASSERT_TRUE(back);
  // Scale 1 makes the point size equal the pixel size.
  EXPECT_EQ(back->size(), (Size{2, 1}));
  EXPECT_EQ(back->rgba(), red.rgba());
  EXPECT_EQ(Image::imageWithData({}), nullptr);
  EXPECT_EQ(Image::imageWithData({'n', 'o', 't', ' ', 'p', 'n', 'g'}), nullptr);
  // With half the bytes, the header still reads but finishing the read fails, so the result is
  // null.
  foundation::Bytes truncated(png->begin(), png->begin() + std::ptrdiff_t(png->size() / 2));
  EXPECT_EQ(Image::imageWithData(truncated), nullptr);
}

TEST(Image, PngRoundTripAndNearestNeighbourScaling) {
  auto b = checker(5, 3);
  auto png = Image::pngRepresentation(b);
  ASSERT_TRUE(png);
  // Byte 1 of the PNG signature is 'P'.
  EXPECT_EQ((*png)[1], 'P');
  auto back = Image::imageWithData(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixelWidth(), 5u);
  EXPECT_EQ(back->rgba(), b->rgba());
  EXPECT_FALSE(Image::imageWithData(foundation::Bytes{1, 2, 3}));
  EXPECT_FALSE(Image::pngRepresentation(std::make_shared<Image>(0, 2, std::vector<std::uint8_t>{})));
  EXPECT_FALSE(Image::pngRepresentation(nullptr));

  // Doubling maps each target column x to source column x * 5 / 10, so the first target pixel is
  // the source's first pixel.
  auto big = Image::imageScaledToPixelSize(b, 10, 6);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rgba().size(), 10u * 6 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(big->rgba().begin(), big->rgba().begin() + 4),
            std::vector<std::uint8_t>(b->rgba().begin(), b->rgba().begin() + 4));
  // Each target pixel takes the source pixel its top-left corner falls in.
  auto small = Image::imageScaledToPixelSize(b, 2, 1);
  ASSERT_TRUE(small);
  auto pixel = [](const Image& im, std::size_t x, std::size_t y) {
    auto at = im.rgba().begin() + std::ptrdiff_t((y * im.pixelWidth() + x) * 4);
    return std::vector<std::uint8_t>(at, at + 4);
  };
  // Target column 1 of 2 maps to source column 1 * 5 / 2 = 2, and row 0 maps to row 0.
  EXPECT_EQ(pixel(*small, 1, 0), pixel(*b, 2, 0));
  EXPECT_EQ(Image::imageScaledToPixelSize(b, 0, 4), nullptr);
  EXPECT_EQ(Image::imageScaledToPixelSize(nullptr, 4, 4), nullptr);
}

}  // namespace
}  // namespace uikit

namespace uikit {
namespace {

TEST(Image, ShareOfPixelsOfAColourAllowsTheGivenSlackPerChannel) {
  // Four pixels: the colour itself, one step off in red, two steps off in blue, transparent.
  Image image(2, 2, {200, 100, 50, 255, 201, 100, 50, 255, 200, 100, 52, 255, 0, 0, 0, 0});
  const Color c = Color::colorWithRedGreenBlueAlpha(200 / 255.0, 100 / 255.0, 50 / 255.0, 1);
  struct Row {
    int tolerance;
    double share;
  };
  // At tolerance 0 only the first pixel matches. At 1 the red-off pixel joins it, and at 2 the
  // blue-off pixel does too. The transparent pixel never matches at these tolerances.
  for (const Row& row : {Row{0, 0.25}, Row{1, 0.5}, Row{2, 0.75}}) {
    EXPECT_DOUBLE_EQ(image.shareOfPixelsOfColor(c, row.tolerance), row.share) << row.tolerance;
  }
  // The expected 0.25 means only the all-zero fourth pixel counts as the clear colour.
  EXPECT_DOUBLE_EQ(image.shareOfPixelsOfColor(Color::clearColor(), 0), 0.25);
  // An image without pixels answers 0 rather than dividing by zero.
  EXPECT_DOUBLE_EQ(Image(0, 0, {}).shareOfPixelsOfColor(c), 0);
}

}  // namespace
}  // namespace uikit
