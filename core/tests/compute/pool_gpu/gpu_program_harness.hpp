#pragma once
// The differential harness of the GPU programs: one program (or the chain
// of passes of one operation) run through the program seam on an image's
// transport words, against the CPU executor of the same record, over the
// transports the case declares and the sizes 1 x 1, 5 x 3, 64 x 64 and
// 1001 x 7 of pseudo-random bytes. Parameter blocks are the host's own
// (collect_op_scalar_params inside assemble_param_block), so a case also
// holds the host's words to the program's reading of them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/runtime/program_seam.hpp"
#include "gpu_test_support.hpp"
#include "raster/dynamic.hpp"

namespace gpu_harness {

using mavrel::compute::ImageOp;
using mavrel::compute::pool_gpu::GpuShaderVariant;
using mavrel::compute::pool_gpu::SeamBuffer;
using mavrel::compute::pool_gpu::WorkgroupGrid;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using Words = std::vector<std::uint32_t>;

struct Size {
  std::uint32_t w, h;
};
inline constexpr Size SIZES[] = {{1, 1}, {5, 3}, {64, 64}, {1001, 7}};
inline constexpr DynamicTag BYTE_TAGS[] = {DynamicTag::ImageLuma8, DynamicTag::ImageLumaA8, DynamicTag::ImageRgb8,
                                           DynamicTag::ImageRgba8};

// The transport code of an 8-bit storage: 0 L, 1 LA, 2 RGB, 3 RGBA.
inline std::uint32_t code_of(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8: return 0;
    case DynamicTag::ImageLumaA8: return 1;
    case DynamicTag::ImageRgb8: return 2;
    default: return 3;
  }
}

// One word per pixel: L (g, g, g, 255), LA (l, l, l, a), RGB (r, g, b, 255), RGBA as stored.
inline Words transport_words(const DynamicImage& image) {
  const auto rgba = image.to_rgba8();
  const auto bytes = rgba.samples();
  Words w(bytes.size() / 4);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return w;
}

// The image of `tag` the transport words stand for (L byte 0, LA bytes 0 and 3, RGB bytes 0 to 2).
inline DynamicImage image_of_words(const Words& words, std::uint32_t w, std::uint32_t h, DynamicTag tag) {
  const std::size_t channels = code_of(tag) + 1;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t v : words) {
    const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    if (channels == 1) bytes.push_back(b[0]);
    if (channels == 2) bytes.insert(bytes.end(), {b[0], b[3]});
    if (channels == 3) bytes.insert(bytes.end(), {b[0], b[1], b[2]});
    if (channels == 4) bytes.insert(bytes.end(), b, b + 4);
  }
  return pool_cpu_test::bytes_image(channels, w, h, std::move(bytes));
}

// Packed L: four samples a word.
inline Words packed_luma_words(const DynamicImage& image) {
  const auto bytes = image.as_bytes();
  Words w((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
  return w;
}
inline DynamicImage image_of_packed_luma(const Words& words, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(words[i / 4] >> (8 * (i % 4)));
  return pool_cpu_test::bytes_image(1, w, h, std::move(bytes));
}

inline Words param_block(const ImageOp& op, std::uint32_t w, std::uint32_t h, std::uint32_t code, std::uint32_t fourth,
                         std::uint32_t dst_w, std::uint32_t dst_h, std::vector<std::uint32_t> extra = {}) {
  auto kind_words = mavrel::compute::pool_gpu::collect_op_scalar_params(op);
  kind_words.insert(kind_words.end(), extra.begin(), extra.end());
  return mavrel::compute::pool_gpu::assemble_param_block(w, h, code, fourth, kind_words, dst_w, dst_h);
}

inline WorkgroupGrid grid16(std::uint32_t w, std::uint32_t h) { return {(w + 15) / 16, (h + 15) / 16}; }

inline GpuShaderVariant public_of(const ImageOp& op) {
  auto v = mavrel::compute::pool_gpu::public_variant(op);
  if (!v) throw std::runtime_error(v.error().text());
  return *v;
}
inline GpuShaderVariant internal(std::string_view name) { return *mavrel::compute::pool_gpu::internal_variant(name); }

inline Words run(const GpuShaderVariant& v, std::vector<SeamBuffer> buffers, std::size_t out, WorkgroupGrid grid) {
  auto* ctx = mavrel_gpu_test::test_context();
  if (!ctx) throw std::runtime_error("no GPU context");
  auto r = mavrel::compute::pool_gpu::run_gpu_program(*ctx, v, buffers, out, grid);
  if (!r) throw std::runtime_error(std::string(v.variant_name) + ": " + r.error().text());
  return *r;
}

// One transport program of the one-input layout (input, output, params) with the output of the record's size.
inline Words run_one_input(const GpuShaderVariant& v, const Words& input, const Words& params, std::uint32_t out_w,
                           std::uint32_t out_h, std::optional<WorkgroupGrid> grid = std::nullopt) {
  return run(v, {{input}, {Words(std::size_t{out_w} * out_h)}, {params, true}}, 1, grid.value_or(grid16(out_w, out_h)));
}

// The GPU side of a case: the image and its record in, the result image out.
using GpuRun = std::function<DynamicImage(const DynamicImage& image, const ImageOp& op)>;

// Holds `gpu` to the CPU executor of `op` (made per image by `make`) on every tag of `tags` and every size.
inline void expect_same_as_cpu(const std::function<ImageOp(const DynamicImage&)>& make, const GpuRun& gpu,
                               std::span<const DynamicTag> tags, std::string_view what) {
  std::uint32_t seed = 7;
  for (DynamicTag tag : tags) {
    for (const Size& s : SIZES) {
      const DynamicImage image = pool_cpu_test::patterned(tag, s.w, s.h, ++seed);
      const ImageOp op = make(image);
      const ImageOp ops[] = {op};
      auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
      ASSERT_TRUE(cpu) << what << ": " << cpu.error().text();
      DynamicImage got = gpu(image, op);
      ASSERT_EQ(got.tag(), cpu->tag()) << what;
      ASSERT_EQ(got.width(), cpu->width()) << what << " " << s.w << "x" << s.h;
      ASSERT_EQ(got.height(), cpu->height()) << what << " " << s.w << "x" << s.h;
      const auto a = got.as_bytes();
      const auto b = cpu->as_bytes();
      std::size_t first = 0;
      while (first < a.size() && a[first] == b[first]) ++first;
      EXPECT_EQ(first, a.size()) << what << " tag " << static_cast<int>(tag) << " " << s.w << "x" << s.h
                                 << ": first difference at byte " << first << " (gpu " << int(a[first]) << ", cpu "
                                 << int(b[first]) << ")";
    }
  }
}

}  // namespace gpu_harness
