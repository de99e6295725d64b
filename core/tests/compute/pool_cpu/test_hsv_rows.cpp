#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/hsv_rows.hpp"
#include "compute/pool_cpu/rgb_row_kernel_checks.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "raster/dynamic.hpp"

namespace {

using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using convert_test::bytes_image;
using mavrel::image::ImageMode;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;

using namespace rgb_row_kernel_checks;

const AllColours& all_hsv_colours() {
  static const AllColours a = all_colours(rgb_to_hsv_reference);
  return a;
}

// Rows through whole eight- and sixteen-pixel steps, every tail length from 1
// to 15, rows shorter than one step and empty rows.
constexpr std::array<std::size_t, 19> LENGTHS = {4096, 4099, 4101, 4103, 4097, 4098, 4100, 4102, 8,   1,
                                                 7,    15,   0,    4105, 4106, 4107, 4108, 4109, 4110};

void expect_reference_bytes_for_every_colour(RowKernel kernel) {
  rgb_row_kernel_checks::expect_reference_bytes_for_every_colour(all_hsv_colours(), kernel, LENGTHS);
}

TEST(HsvRows, Avx2KernelGivesTheReferenceBytesForEveryColour) {
  if (!has_avx2_hsv_rows()) GTEST_SKIP() << "this CPU has no AVX2";
  expect_reference_bytes_for_every_colour(rgb_to_hsv_row_avx2);
}

TEST(HsvRows, Avx512KernelGivesTheReferenceBytesForEveryColour) {
  if (!has_avx512_hsv_rows()) GTEST_SKIP() << "this CPU has no AVX-512 F, BW and VBMI";
  expect_reference_bytes_for_every_colour(rgb_to_hsv_row_avx512);
}

TEST(HsvRows, TableKernelGivesTheReferenceBytesForEveryColour) {
  expect_reference_bytes_for_every_colour(rgb_to_hsv_row_tables);
}

// What the vector kernels compute instead of the reference's float steps,
// checked against the reference for every colour: S is floor(255 cr / maxc)
// exactly, and H is floor(85 m / (2 cr)) (the hue being m / (6 cr)), except
// that where that value is a whole number j it may be j − 1, the same for
// every colour with that j.
TEST(HsvRows, ReferenceBytesAreFloorsOfExactQuotientsButForSomeWholeHues) {
  const AllColours& a = all_hsv_colours();
  std::array<int, 256> below{};  // per j: 0 unseen, 1 gives j, 2 gives j − 1
  std::size_t faults = 0;
  for (std::size_t i = 0; i < COLOURS; ++i) {
    const int r = a.rgb[3 * i], g = a.rgb[3 * i + 1], b = a.rgb[3 * i + 2];
    const int maxc = std::max({r, g, b});
    const int cr = maxc - std::min({r, g, b});
    const int h = a.want[3 * i], s = a.want[3 * i + 1];
    if (cr == 0) {
      if ((h != 0 || s != 0) && ++faults <= 5) ADD_FAILURE() << "grey " << r << " gave H " << h << ", S " << s;
      continue;
    }
    int m = r == maxc ? g - b : g == maxc ? b - r + 2 * cr : r - g + 4 * cr;
    if (m < 0) m += 6 * cr;
    const int j = 85 * m / (2 * cr);
    bool ok = s == 255 * cr / maxc;
    if (85 * m % (2 * cr) != 0) {
      ok = ok && h == j;
    } else {
      const int seen = h == j ? 1 : h == j - 1 ? 2 : 3;
      ok = ok && seen != 3 && (below[static_cast<std::size_t>(j)] == 0 || below[static_cast<std::size_t>(j)] == seen);
      below[static_cast<std::size_t>(j)] = seen;
    }
    if (!ok && ++faults <= 5) {
      ADD_FAILURE() << "RGB (" << r << ", " << g << ", " << b << "): the reference gave H " << h << ", S " << s;
    }
  }
  EXPECT_EQ(faults, 0u);
  EXPECT_EQ(below[0], 1) << "a hue of 0 is exact";
}

TEST(HsvRows, KernelsTouchOnlyTheirRow) {
  std::vector<NamedKernel> kernels = {{"tables", rgb_to_hsv_row_tables}, {"dispatched", rgb_to_hsv_row}};
  if (has_avx2_hsv_rows()) kernels.emplace_back("avx2", rgb_to_hsv_row_avx2);
  if (has_avx512_hsv_rows()) kernels.emplace_back("avx512", rgb_to_hsv_row_avx512);
  expect_kernels_touch_only_their_row(kernels, rgb_to_hsv_reference, 40, 32);
}

// The executor on whole RGB images of odd width, serial and (from 262,144
// pixels on) row-parallel, gives the reference's bytes for every pixel.
TEST(HsvRows, HsvConversionOfOddWidthImagesGivesTheReferencePerPixel) {
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size size : {Size{37, 23}, Size{1031, 257}}) {
    const std::size_t n = std::size_t{size.w} * size.h;
    std::vector<std::uint8_t> rgb(3 * n);
    std::uint32_t state = 0x9e3779b9u;
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      rgb[i] = static_cast<std::uint8_t>(state >> 24);
    }
    // Greys, ties between channels and the extremes among the random pixels,
    // some of them on the last pixels of rows (the kernel's tail).
    const std::array<std::array<std::uint8_t, 3>, 8> edge_colours = {
        {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {1, 0, 0},
         {254, 255, 255}}};
    for (std::size_t k = 0; k < n; k += 13) std::memcpy(&rgb[3 * k], edge_colours[k % edge_colours.size()].data(), 3);
    for (std::size_t y = 0; y < size.h; ++y) {
      std::memcpy(&rgb[3 * (y * size.w + size.w - 1)], edge_colours[y % edge_colours.size()].data(), 3);
    }

    const DynamicImage in = bytes_image(3, size.w, size.h, rgb);
    auto out = op_color_convert(in, ImageOp(ImageOp::Convert{ImageMode::HSV, DitherCode::NotApplicable, nullptr}),
                                "RGB");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_EQ(out->tag(), DynamicTag::ImageRgb8);
    ASSERT_EQ(out->width(), size.w);
    ASSERT_EQ(out->height(), size.h);
    const auto got = out->as_bytes();
    ASSERT_EQ(got.size(), 3 * n);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto want = rgb_to_hsv_reference(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
      if (std::memcmp(&got[3 * i], want.data(), 3) != 0 && ++mismatches <= 5) {
        ADD_FAILURE() << size.w << "×" << size.h << ": pixel " << i % size.w << ", " << i / size.w;
      }
    }
    EXPECT_EQ(mismatches, 0u) << size.w << "×" << size.h;
  }
}

}  // namespace
