// Executors on images without pixels or with very few: every output pixel
// is written (the result never shows memory nobody wrote, whatever fresh
// memory holds), and empty inputs are refused before any buffer is read.
//
// The test binary built with AddressSanitizer and UndefinedBehaviorSanitizer
// runs these too: a read of memory that is not there is reported, and the
// allocator's fill of fresh memory is varied by running the digest case in
// child processes with other fill bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/rank.hpp"
#include "compute/pool_cpu/ops/transform.hpp"
#include "image/image.hpp"

namespace {

using namespace mavrel;
using namespace mavrel::compute;
using mavrel::compute::pool_cpu::ExecutorResult;
using mavrel::compute::pool_cpu::op_effects_transform;
using mavrel::raster::DynamicImage;

// The stored pixels and the mode name of a blank image.
struct Source {
  std::shared_ptr<const DynamicImage> pixels;
  std::string mode;
};
Source blank(const std::string& mode, std::uint32_t w, std::uint32_t h) {
  auto image = image::CoreImage::create(mode, w, h, 0x40302010u);
  if (!image) throw std::runtime_error(image.error().text());
  auto px = image->pixels();
  if (!px) throw std::runtime_error(px.error().text());
  return {*px, mode};
}

const std::vector<std::string> MODES = {"1", "L", "LA", "PA", "P", "RGB", "RGBA", "CMYK", "I", "F", "I;16", "I;16B"};

struct TransformCase {
  TransformMethod method;
  std::vector<double> data;
};

// Every method, the mesh with a box over the output, one outside it, one
// that is empty, and none at all.
std::vector<TransformCase> transform_cases() {
  return {{TransformMethod::Affine, {1, 0, 0, 0, 1, 0}},
          {TransformMethod::Affine, {0.8, 0.6, -1, -0.6, 0.8, 2}},
          {TransformMethod::Perspective, {1, 0.1, 0, 0, 1, 0, 0.01, 0.02}},
          {TransformMethod::Quad, {0, 0, 0, 3, 2, 3, 2, 0}},
          {TransformMethod::Mesh, {0, 0, 8, 8, 0, 0, 0, 3, 2, 3, 2, 0}},
          {TransformMethod::Mesh, {20, 20, 30, 30, 0, 0, 0, 3, 2, 3, 2, 0}},
          {TransformMethod::Mesh, {5, 5, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
          {TransformMethod::Mesh, {}}};
}

ExecutorResult transform(const Source& s, const TransformCase& c, ResampleFilter filter, bool zero_outside,
                         std::uint32_t fill) {
  ImageOp::Transform t;
  t.width = 8;
  t.height = 8;
  t.method = c.method;
  t.data = std::make_shared<const std::vector<double>>(c.data);
  t.resample = filter;
  t.fill = zero_outside ? 1 : 0;
  t.fillcolor = fill;
  return op_effects_transform(*s.pixels, ImageOp(std::move(t)), s.mode);
}

// The bytes of a result, or its error's text.
std::string outcome(const ExecutorResult& r) {
  if (!r) return "error: " + r.error().text();
  const auto bytes = r->as_bytes();
  return std::string(bytes.begin(), bytes.end());
}

constexpr ResampleFilter FILTERS[] = {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic};
constexpr std::uint32_t FILLS[] = {0x5A3C1E09u, 0u};
constexpr std::array<std::uint32_t, 2> SOURCE_SIZES[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {2, 3}};

TEST(FreshMemory, TransformsOfEmptySourcesGiveTheFillEverywhere) {
  // Nothing to sample: every route gives the fill pixel everywhere, as the
  // perspective route does, and so does a mesh none of whose boxes touches
  // the output whatever its source.
  for (const std::string& mode : MODES) {
    const Source one = blank(mode, 1, 1);
    for (auto [w, h] : {std::array<std::uint32_t, 2>{0, 0}, {0, 3}, {3, 0}}) {
      const Source empty = blank(mode, w, h);
      for (ResampleFilter filter : FILTERS) {
        for (std::uint32_t fill : FILLS) {
          for (bool zero_outside : {false, true}) {
            SCOPED_TRACE(mode + " " + std::to_string(w) + "x" + std::to_string(h) + " filter " +
                         std::to_string(int(filter)) + " fill " + std::to_string(fill) + " flag " +
                         std::to_string(zero_outside));
            const std::string want =
                outcome(transform(empty, {TransformMethod::Perspective, {1, 0, 0, 0, 1, 0, 0, 0}}, filter,
                                  zero_outside, fill));
            ASSERT_EQ(want.size(), std::size_t{64} * blank(mode, 1, 1).pixels->bytes_per_pixel());
            for (const TransformCase& c : transform_cases()) {
              if (c.method == TransformMethod::Mesh && c.data.size() == 12 && c.data[2] == 8) continue;  // samples
              EXPECT_EQ(outcome(transform(empty, c, filter, zero_outside, fill)), want) << int(c.method);
            }
            const TransformCase outside = transform_cases()[5];
            EXPECT_EQ(outcome(transform(one, outside, filter, zero_outside, fill)), want);
            EXPECT_EQ(outcome(transform(one, {TransformMethod::Mesh, {}}, filter, zero_outside, fill)), want);
          }
        }
      }
    }
  }
  // Grey with fill 9: nine everywhere.
  const std::string nines(64, '\x09');
  EXPECT_EQ(outcome(transform(blank("L", 0, 0), transform_cases()[6], ResampleFilter::Bicubic, true, 9)), nines);
  EXPECT_EQ(outcome(transform(blank("L", 0, 3), transform_cases()[6], ResampleFilter::Nearest, false, 9)), nines);
}

// A digest of every transform of the empty and tiny sources above (FNV-1a
// over their outcomes, in order).
std::uint64_t transform_digest() {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::string& mode : MODES) {
    for (auto [w, hgt] : SOURCE_SIZES) {
      const Source s = blank(mode, w, hgt);
      for (const TransformCase& c : transform_cases()) {
        for (ResampleFilter filter : FILTERS) {
          for (std::uint32_t fill : FILLS) {
            for (bool zero_outside : {false, true}) {
              for (unsigned char ch : outcome(transform(s, c, filter, zero_outside, fill))) h = (h ^ ch) * 1099511628211ull;
            }
          }
        }
      }
    }
  }
  return h;
}

// The digest in a child process of this test binary whose allocator fills
// fresh memory with `byte` (a sanitizer option; other builds ignore it).
std::optional<std::uint64_t> digest_in_child(int byte) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(inherited ? inherited : "") + (inherited ? ":" : "") +
                              "malloc_fill_byte=" + std::to_string(byte) + ":max_malloc_fill_size=1048576";
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return std::nullopt;
  const std::string command = "ASAN_OPTIONS='" + options + "' MAVREL_FRESH_MEMORY_DIGEST=1 '" + self +
                              "' --gtest_filter=FreshMemory.TransformDigest 2>&1";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return std::nullopt;
  std::optional<std::uint64_t> digest;
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    unsigned long long v = 0;
    if (std::sscanf(line, "fresh-memory digest %llx", &v) == 1) digest = v;
  }
  if (pclose(child) != 0) return std::nullopt;
  return digest;
}

// Run alone by the case below, in a child process.
TEST(FreshMemory, TransformDigest) {
  if (std::getenv("MAVREL_FRESH_MEMORY_DIGEST") == nullptr) GTEST_SKIP() << "run by TransformsGiveTheSameBytes...";
  std::printf("fresh-memory digest %llx\n", static_cast<unsigned long long>(transform_digest()));
}

TEST(FreshMemory, TransformsGiveTheSameBytesWhateverFreshMemoryHolds) {
  if (std::getenv("MAVREL_FRESH_MEMORY_DIGEST") != nullptr) GTEST_SKIP();
  const std::uint64_t here = transform_digest();
  EXPECT_EQ(transform_digest(), here);  // and again in this process
  for (int byte : {0, 255}) {
    const auto there = digest_in_child(byte);
    ASSERT_TRUE(there.has_value()) << "the child with fill byte " << byte << " failed";
    EXPECT_EQ(*there, here) << "fill byte " << byte;
  }
}

TEST(FreshMemory, RankFiltersOfImagesWithoutPixelsAreRefused) {
  // Every mode's storage, every filter kind and window: the dimension error,
  // before any sample is read.
  const std::vector<std::string> modes = {"1",   "L",    "LA", "La", "PA",   "P",    "RGB",   "RGBA",  "RGBX",
                                          "RGBa", "CMYK", "YCbCr", "LAB", "HSV", "I", "F", "I;16", "I;16B"};
  const ImageOp ops[] = {ImageOp(ImageOp::MedianFilter{3}), ImageOp(ImageOp::MinFilter{3}),
                         ImageOp(ImageOp::MaxFilter{5}), ImageOp(ImageOp::RankFilter{9, 40}),
                         ImageOp(ImageOp::MedianFilter{1})};
  for (const std::string& mode : modes) {
    for (auto [w, h] : {std::array<std::uint32_t, 2>{0, 0}, {0, 4}, {4, 0}}) {
      const Source s = blank(mode, w, h);
      for (const ImageOp& op : ops) {
        ExecutorResult r = std::unexpected(CoreError::InternalError("not run"));
        switch (op.kind()) {
          case ImageOpKind::MedianFilter: r = pool_cpu::op_filter_median_filter(*s.pixels, op, s.mode); break;
          case ImageOpKind::MinFilter: r = pool_cpu::op_filter_min_filter(*s.pixels, op, s.mode); break;
          case ImageOpKind::MaxFilter: r = pool_cpu::op_filter_max_filter(*s.pixels, op, s.mode); break;
          default: r = pool_cpu::op_filter_rank_filter(*s.pixels, op, s.mode); break;
        }
        ASSERT_FALSE(r.has_value()) << mode << " " << w << "x" << h;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::DimensionError) << mode << ": " << r.error().text();
      }
    }
  }
}

}  // namespace
