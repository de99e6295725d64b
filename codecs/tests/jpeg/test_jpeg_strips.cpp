// Strip decoding of baseline JPEG: the same bytes as whole planes for every
// sampling layout, restart layout and cut of the data, and a short file
// claiming a large frame costs its raster alone.
#include <gtest/gtest.h>

#include <string>

#include "codecs/jpeg/decode/decode.hpp"
#include "jpeg/jpeg_test_support.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;

// Blocks with a DC level and a few AC coefficients that vary from block to
// block (some DC-only), so that rows differ inside every block and across
// block and MCU borders.
BlockSource textured() {
  return [](std::size_t c, std::size_t row, std::size_t col) {
    std::array<int, 64> b{};
    const std::size_t k = c * 131 + row * 17 + col * 7;
    b[0] = static_cast<int>(k % 23) * 40 - 400;
    if (k % 5 != 0) {
      b[1] = static_cast<int>(k % 9) * 12 - 48;
      b[2] = static_cast<int>(k % 7) * 10 - 30;
      b[9] = static_cast<int>(k % 4) * 8 - 12;
    }
    return b;
  };
}

DecodedImage decode_with(const Bytes& file, JpegPlaneMode mode) {
  auto parsed = parse_jpeg_markers(file);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return {};
  auto image = decode_baseline_jpeg(*parsed, file, nullptr, mode);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().debug());
  if (!image) return {};
  return std::move(*image);
}

struct Layout {
  const char* name;
  std::vector<FrameComponent> comps;
  std::optional<std::uint8_t> adobe;
};

const Layout kLayouts[] = {
    {"grey", {{1, 1, 1, 0}}, std::nullopt},
    {"grey 2x2", {{1, 2, 2, 0}}, std::nullopt},
    {"4:4:4", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"4:2:2", {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"4:2:0", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"4:4:0", {{1, 1, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"3x1", {{1, 3, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::nullopt},
    {"RGB", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}, std::uint8_t{0}},
    {"CMYK", {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}}, std::nullopt},
    {"CMYK 2x2", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 1}}, std::uint8_t{0}},
    {"YCCK 2x2", {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 2, 1}}, std::uint8_t{2}},
};

TEST(JpegStrips, SameBytesAsWholePlanes) {
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{37, 29}, {70, 45}, {16, 16}, {9, 71}};
  for (const Layout& layout : kLayouts) {
    for (const auto& [w, h] : sizes) {
      for (const std::uint32_t interval : {0u, 2u}) {
        for (const bool markers : {true, false}) {
          if (interval == 0 && !markers) continue;
          BaselineOptions options;
          options.restart_interval = interval;
          options.restart_markers = markers;
          options.adobe_transform = layout.adobe;
          const Bytes file = make_baseline_jpeg(w, h, layout.comps, textured(), options);
          const std::string what = std::string(layout.name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                   " interval " + std::to_string(interval) + (markers ? "" : " without markers");
          const DecodedImage whole = decode_with(file, JpegPlaneMode::Whole);
          EXPECT_EQ(decode_with(file, JpegPlaneMode::Strips), whole) << what;

          // The data cut short: the rest of the frame keeps the fill.
          auto parsed = parse_jpeg_markers(file);
          ASSERT_TRUE(parsed.has_value());
          for (const std::size_t keep : {std::size_t{3}, (parsed->end - parsed->entropy_start) / 2}) {
            Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(parsed->entropy_start + keep));
            cut.push_back(0xFF);
            cut.push_back(0xD9);
            EXPECT_EQ(decode_with(cut, JpegPlaneMode::Strips), decode_with(cut, JpegPlaneMode::Whole))
                << what << " cut to " << keep;
          }
        }
      }
    }
  }
}

// The frame size patched to width x height (SOF0 holds the height, then the
// width, five bytes after its marker).
Bytes claiming(Bytes file, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 0; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = static_cast<std::uint8_t>(height >> 8);
      file[i + 6] = static_cast<std::uint8_t>(height);
      file[i + 7] = static_cast<std::uint8_t>(width >> 8);
      file[i + 8] = static_cast<std::uint8_t>(width);
      return file;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return file;
}

// A file of a few hundred bytes claiming 2048 x 2048: the decoder writes the
// decoded rows, then fills the rest with the rows the fill decodes to, and
// allocates nothing of image size but the raster itself.
TEST(JpegStrips, ShortDataForALargeFrameCostsItsRaster) {
  for (const Layout& layout : {kLayouts[0], kLayouts[4], kLayouts[8]}) {
    const Bytes file = claiming(make_baseline_jpeg(32, 16, layout.comps, textured()), 2048, 2048);
    ASSERT_LT(file.size(), 2000u);
    const auto before = support::buffer_counters();
    const DecodedImage strips = decode_with(file, JpegPlaneMode::Strips);
    const auto after = support::buffer_counters();
    const std::size_t channels = layout.comps.size() == 3 ? 3 : layout.comps.size();
    ASSERT_EQ(strips.pixels.size(), std::size_t{2048} * 2048 * channels) << layout.name;
    EXPECT_EQ(after.large_allocations - before.large_allocations, 1u) << layout.name;
    EXPECT_EQ(after.large_bytes - before.large_bytes, strips.pixels.size()) << layout.name;
    EXPECT_EQ(strips, decode_with(file, JpegPlaneMode::Whole)) << layout.name;
  }
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
