// The road of pixel storage between files and images: a load allocates the
// image's pixels once (the decoder's own buffer becomes them) and copies
// nothing of image size; a save lends the image's samples to the encoder.
// PNG, JPEG, BMP and TIFF files, 1600 x 1200 RGB.
// Large allocations are counted by support's buffer allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "codecs/common.hpp"
#include "codecs/encode.hpp"
#include "image/load.hpp"
#include "image/open.hpp"
#include "support/buffers.hpp"

namespace mavrel::image {
namespace {

constexpr std::uint32_t W = 1600;
constexpr std::uint32_t H = 1200;

// A smooth picture with some texture (photo-like enough for both codecs).
SharedPixels picture() {
  raster::Rgb8Buffer buffer = raster::Rgb8Buffer::uninit(W, H);
  std::uint8_t* p = buffer.data();
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x, p += 3) {
      p[0] = static_cast<std::uint8_t>((x / 7 + y / 5) & 255);
      p[1] = static_cast<std::uint8_t>((x * 3 + y) / 13);
      p[2] = static_cast<std::uint8_t>(((x ^ y) & 31) + 100);
    }
  }
  return std::make_shared<const raster::DynamicImage>(std::move(buffer));
}

std::uint64_t large_allocations() { return support::buffer_counters().large_allocations; }

TEST(PixelRoad, SaveLendsTheSamples) {
  const SharedPixels pixels = picture();
  auto image = from_decoded_pixels(pixels, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(image) << image.error().text();
  const std::uint64_t before = large_allocations();
  auto raster = prepare_save_raster(*image);
  ASSERT_TRUE(raster) << raster.error().text();
  EXPECT_EQ(large_allocations(), before);
  EXPECT_TRUE(raster->is_borrowed());
  EXPECT_EQ(raster->pixel_bytes().data(), pixels->as_bytes().data());
  EXPECT_EQ(raster->pixel_bytes().size(), std::size_t{W} * H * 3);
  // Encoders that do not read lent samples get a copy of their own; the
  // bytes are the same either way.
  for (const codecs::ImageFormat format : {codecs::ImageFormat::Png, codecs::ImageFormat::Jpeg,
                                           codecs::ImageFormat::Bmp, codecs::ImageFormat::Tiff}) {
    const std::uint64_t start = large_allocations();
    const std::uint64_t start_bytes = support::buffer_counters().large_bytes;
    auto lent = codecs::encode_with_defaults(*raster, format);
    ASSERT_TRUE(lent);
    const auto counted = support::buffer_counters();
    const std::uint64_t raster_bytes = std::uint64_t{W} * H * 3;
    // Every writer's file is one large buffer, allocated once (it never
    // grows into a second one).
    // The BMP and TIFF writers convert or copy the lent rows straight into
    // the file, whose size they know before writing: nothing else is
    // allocated.
    if (format == codecs::ImageFormat::Bmp || format == codecs::ImageFormat::Tiff) {
      EXPECT_EQ(counted.large_allocations - start, 1u) << static_cast<int>(format);
      EXPECT_EQ(counted.large_bytes - start_bytes, lent->size()) << static_cast<int>(format);
    }
    // The JPEG writer reads the lent rows a strip at a time: the file is its
    // only large buffer, nothing of the raster's size.
    if (format == codecs::ImageFormat::Jpeg) {
      EXPECT_EQ(counted.large_allocations - start, 1u);
      EXPECT_GE(counted.large_bytes - start_bytes, lent->size());
      EXPECT_LT(counted.large_bytes - start_bytes, raster_bytes);
    }
    // The PNG writer reads the lent rows into its filtered rows (one filter
    // byte each) and the compressor's token list (four bytes per byte of
    // them), and compresses straight into the file, reserved once for the
    // longest stream the rows can give: nothing else of image size, no copy
    // of the raster.
    if (format == codecs::ImageFormat::Png) {
      const std::uint64_t filtered = std::uint64_t{H} * (W * 3 + 1);
      EXPECT_EQ(counted.large_allocations - start, 3u);
      EXPECT_GE(counted.large_bytes - start_bytes - 5 * filtered, lent->size());
    }
    auto owned = codecs::encode_with_defaults(raster->owned_copy(), format);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*lent, *owned);
  }
}

TEST(PixelRoad, LoadAllocatesThePixelsOnce) {
  const SharedPixels pixels = picture();
  auto image = from_decoded_pixels(pixels, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(image);
  auto raster = prepare_save_raster(*image);
  ASSERT_TRUE(raster);
  for (const codecs::ImageFormat format : {codecs::ImageFormat::Png, codecs::ImageFormat::Jpeg,
                                           codecs::ImageFormat::Bmp, codecs::ImageFormat::Tiff}) {
    auto file = codecs::encode_with_defaults(*raster, format);
    ASSERT_TRUE(file);
    auto opened = open_image_from_bytes(Bytes(file->begin(), file->end()), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    const auto before = support::buffer_counters();
    ASSERT_TRUE(load_in_place(*opened));
    const auto after = support::buffer_counters();
    // PNG: the inflated rows (one filter byte each) are unfiltered in place
    // and become the pixels; JPEG and BMP: the rows are converted into the
    // pixels; TIFF: the strip is copied into them.
    const std::uint64_t expected =
        format == codecs::ImageFormat::Png ? std::uint64_t{H} * (W * 3 + 1) : std::uint64_t{W} * H * 3;
    EXPECT_EQ(after.large_allocations - before.large_allocations, 1u) << static_cast<int>(format);
    EXPECT_EQ(after.large_bytes - before.large_bytes, expected) << static_cast<int>(format);
    auto loaded = opened->pixels();
    ASSERT_TRUE(loaded);
    ASSERT_EQ((*loaded)->as_bytes().size(), std::size_t{W} * H * 3);
    if (format != codecs::ImageFormat::Jpeg) {
      EXPECT_EQ(**loaded, *pixels);
    }
  }
}

// The file's IDAT payload cut into IDAT chunks of `piece` bytes, as most
// writers lay it out; `payload` gets the payload's length.
std::vector<std::uint8_t> split_idat(std::span<const std::uint8_t> file, std::size_t piece, std::size_t& payload) {
  const auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  std::vector<std::uint8_t> out(file.begin(), file.begin() + 8);
  for (std::size_t at = 8; at < file.size();) {
    const std::size_t length = be32(&file[at]);
    const std::size_t end = at + 12 + length;
    if (std::memcmp(&file[at + 4], "IDAT", 4) != 0) {
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      payload += length;
      for (std::size_t p = 0; p < length; p += piece) {
        const std::size_t n = std::min(piece, length - p);
        std::vector<std::uint8_t> chunk = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
                                           'I', 'D', 'A', 'T'};
        chunk.insert(chunk.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8 + p),
                     file.begin() + static_cast<std::ptrdiff_t>(at + 8 + p + n));
        const std::uint32_t crc = codecs::crc32(std::span<const std::uint8_t>(chunk).subspan(4));
        for (int k = 3; k >= 0; --k) chunk.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
        out.insert(out.end(), chunk.begin(), chunk.end());
      }
    }
    at = end;
  }
  return out;
}

// A PNG whose data lies in many IDAT chunks joins them into one buffer of
// exactly their size (no growth), then inflates into the rows as before.
// Noise, so that the compressed data is large too.
TEST(PixelRoad, ManyIdatChunksAreJoinedOnce) {
  raster::Rgb8Buffer noise = raster::Rgb8Buffer::uninit(W, H);
  std::uint32_t state = 21;
  for (std::size_t i = 0; i < std::size_t{W} * H * 3; ++i) {
    state = state * 1664525u + 1013904223u;
    noise.data()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  const SharedPixels pixels = std::make_shared<const raster::DynamicImage>(std::move(noise));
  auto image = from_decoded_pixels(pixels, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(image);
  auto raster = prepare_save_raster(*image);
  ASSERT_TRUE(raster);
  auto single = codecs::encode_with_defaults(*raster, codecs::ImageFormat::Png);
  ASSERT_TRUE(single);
  std::size_t payload = 0;
  auto split = split_idat(*single, 8192, payload);
  auto opened = open_image_from_bytes(std::move(split), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text();
  const auto before = support::buffer_counters();
  ASSERT_TRUE(load_in_place(*opened));
  const auto after = support::buffer_counters();
  ASSERT_GE(payload, std::size_t{1} << 20);
  EXPECT_EQ(after.large_allocations - before.large_allocations, 2u);
  EXPECT_EQ(after.large_bytes - before.large_bytes, payload + std::uint64_t{H} * (W * 3 + 1));
  auto loaded = opened->pixels();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(**loaded, *pixels);
}

}  // namespace
}  // namespace mavrel::image
