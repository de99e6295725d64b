// The programs' fused multiply-add: its integer form against the host's
// fmaf bit for bit, the override value the pipeline cache gives each
// program, and convolutions, blends and enhancements with the integer form
// forced on against the CPU's bytes on every 8-bit layout.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compute/dispatch/backend.hpp"
#include "compute/engine/shader_table.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/device/loader.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "compute/pool_gpu/runtime/program_seam.hpp"
#include "compute/telemetry.hpp"

namespace {

using namespace mavrel_gpu_test;
using mavrel::compute::ImageOp;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
namespace device = mavrel::compute::pool_gpu::device;

// The fused_fma text as the programs embed it.
std::string fused_fma_text() {
  // Takes everything from the declaration to the end of contrast.wgsl, so the helpers that
  // fused_fma needs must stand after the declaration, and nothing after it may clash with the
  // probe's own bindings and main.
  const std::string_view contrast = mavrel::compute::embedded_wgsl_source("contrast.wgsl");
  const std::size_t at = contrast.find(FMA_DECLARATION);
  EXPECT_NE(at, std::string_view::npos);
  // With the declaration missing, the offset falls back to the text's size and gives an empty
  // string; passing npos to substr would throw. The failed expectation above has already recorded
  // the problem.
  return std::string(contrast.substr(at == std::string_view::npos ? contrast.size() : at));
}

// Built once and kept, so the returned reference stays valid for the variants made from it. The
// shader reads three words per result and numbers its invocations row by row: in a grid 4096
// groups wide, id (0, 1) is item 4096 * 256 = 1048576. Invocations past the end of results return
// without writing, which lets the dispatch round up to whole groups.
const std::string& probe_source() {
  static const std::string text =
      "@group(0) @binding(0) var<storage, read> operands: array<u32>;\n"
      "@group(0) @binding(1) var<storage, read_write> results: array<u32>;\n"
      "@compute @workgroup_size(256)\n"
      "fn main(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) n: vec3<u32>) {\n"
      "  let i = id.y * n.x * 256u + id.x;\n"
      "  if (i >= arrayLength(&results)) { return; }\n"
      "  let a = bitcast<f32>(operands[3u * i]);\n"
      "  let b = bitcast<f32>(operands[3u * i + 1u]);\n"
      "  let c = bitcast<f32>(operands[3u * i + 2u]);\n"
      "  results[i] = bitcast<u32>(fused_fma(a, b, c));\n"
      "}\n" +
      fused_fma_text();
  return text;
}

// Setting the override to 1 selects the integer form whatever the device's own fma does, so the
// tests using it do not depend on the hardware.
constexpr GpuShaderConstant EMULATED[] = {{"EMULATED_FMA", 1.0}};

// Operands and results travel as raw words, so the sign of a zero and the last bit of a mantissa
// survive the trip and can be compared.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float value(std::uint32_t u) { return std::bit_cast<float>(u); }

// Operand triples where a rounded product would show: special values
// crossed with each other, products of every exponent range, near
// cancellations, subnormal operands and results, bytes times kernel values.
std::vector<std::uint32_t> operand_triples() {
  // Both zeros, the smallest and largest subnormals, the smallest normals, the largest finite
  // values, both infinities, ones and their neighbours, powers of two and two NaN patterns: twenty
  // values.
  const std::uint32_t special[] = {0u,          0x80000000u, 1u,          0x80000001u, 0x007fffffu, 0x00800000u,
                                   0x00800001u, 0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u, 0x3f800000u,
                                   0xbf800000u, 0x3f800001u, 0x33800000u, 0x34000000u, 0x4b800000u, 0x00400000u,
                                   0x7fc00000u, 0x7f800001u};
  std::vector<std::uint32_t> out;
  // Each value takes each of the three places, which gives 20 * 20 * 20 = 8000 triples before the
  // random ones.
  for (std::uint32_t a : special) {
    for (std::uint32_t b : special) {
      for (std::uint32_t c : special) out.insert(out.end(), {a, b, c});
    }
  }
  // The fixed seed makes a failing triple come back on the next run. Adding or removing a draw
  // shifts all the values after it.
  std::mt19937_64 g(77);
  // Keeps the sign and the 23 mantissa bits of u and draws a new biased exponent from lo to lo +
  // span - 1. For example (64, 128) gives 64 to 191, and (0, 3) gives 0 to 2, where 0 means a
  // subnormal or zero. The sum of lo and span must not pass 256, or the exponent would run into
  // the sign bit.
  auto field = [&](std::uint32_t u, std::uint32_t lo, std::uint32_t span) {
    return (u & 0x807fffffu) | ((lo + static_cast<std::uint32_t>(g() % span)) << 23);
  };
  for (int i = 0; i < 200'000; ++i) {
    std::uint32_t a = static_cast<std::uint32_t>(g());
    std::uint32_t b = static_cast<std::uint32_t>(g());
    std::uint32_t c = static_cast<std::uint32_t>(g());
    // Remainders 0 and 6 have no case of their own and keep the raw random words, so arbitrary
    // exponents, infinities and NaNs also turn up.
    switch (i % 7) {
      case 1:  // c is minus the rounded product, give or take an ulp or two
        a = field(a, 64, 128);
        b = field(b, 64, 128);
        // Flipping the top bit negates the rounded product, and adding 0 to 4 and taking away 2
        // moves the pattern by at most two steps either way. The sum then cancels almost
        // completely, and what remains is largely the low bits that a rounded product would have
        // lost.
        c = (bits(value(a) * value(b)) ^ 0x80000000u) + static_cast<std::uint32_t>(g() % 5) - 2u;
        break;
      case 2:
        a = field(a, 100, 60);
        b = field(b, 100, 60);
        c = field(c, 60, 130);
        break;
      case 3:  // products near and below the smallest normal
        // The mask keeps the sign, the mantissa and the lowest exponent bit, so the exponent field
        // of a is 0 or 1: a is subnormal or within a factor of two of the smallest normal.
        a &= 0x80ffffffu;
        b = field(b, 1, 40);
        break;
      case 4:  // subnormal operands
        a = field(a, 0, 3);
        c = field(c, 0, 3);
        break;
      case 5:  // a byte, a kernel value, a partial sum
        a = bits(static_cast<float>(g() % 256));
        // The remainder is cast to int before 8 is subtracted, because the unsigned value would
        // wrap below zero. The result runs from -8 to 8 over a divisor from 1 to 20, giving
        // fractions such as 1/3 that have no exact binary form.
        b = bits(static_cast<float>(static_cast<int>(g() % 17) - 8) / static_cast<float>(g() % 20 + 1));
        c = bits(static_cast<float>(static_cast<int>(g() % 4000) - 2000) / static_cast<float>(g() % 20 + 1));
        break;
      default:
        break;
    }
    out.insert(out.end(), {a, b, c});
  }
  return out;
}

TEST(GpuFusedFma, IntegerFormIsTheHostsFmaf) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  const GpuShaderVariant variant{"__internal_test_fused_fma", "test_fused_fma.wgsl", probe_source(), EMULATED};
  const std::vector<std::uint32_t> triples = operand_triples();
  const std::size_t n = triples.size() / 3;
  // Rounds up to whole groups of 256. The 8000 special and 200000 random triples make 208000 items
  // and 813 groups; the last 128 invocations find no item and return.
  const std::uint32_t groups = static_cast<std::uint32_t>((n + 255) / 256);
  const SeamBuffer buffers[] = {{triples}, {std::vector<std::uint32_t>(n, 0u)}};
  // Groups fill a row of up to 4096 before a second row is opened, which keeps either dimension
  // small; 813 groups fit in a grid of 813 by 1. The shader's index uses the row width, so the
  // shape may change without changing the results. The argument 1 names the results buffer as the
  // one read back.
  auto got = run_gpu_program(*ctx, variant, buffers, 1, WorkgroupGrid{std::min(groups, 4096u), (groups + 4095) / 4096});
  ASSERT_TRUE(got) << got.error().text();
  int shown = 0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = value(triples[3 * i]), b = value(triples[3 * i + 1]), c = value(triples[3 * i + 2]);
    const std::uint32_t want = bits(std::fmaf(a, b, c));
    const std::uint32_t have = (*got)[i];
    // Two NaNs count as equal whatever their payload or sign. Everything else has to match bit for
    // bit, so +0 against -0 is a difference.
    if (have == want || (std::isnan(value(have)) && std::isnan(value(want)))) continue;
    ++differ;
    // Only the first ten differences are printed in full, while the count goes on to the end for
    // the final expectation.
    if (shown++ < 10) {
      ADD_FAILURE() << std::hex << "fma(" << triples[3 * i] << ", " << triples[3 * i + 1] << ", " << triples[3 * i + 2]
                    << ") = " << have << ", fmaf gives " << want;
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << n;
}

// The set-up's finding agrees with the device's own fma over products that
// need more than 24 bits (on this software device it rounds the product).
TEST(GpuFusedFma, SetUpFindsWhetherTheDevicesFmaRoundsOnce) {
  GpuContext* ctx = test_context();
  ASSERT_TRUE(ctx);
  // The same probe text with the override at 0 runs the device's own fma, so the two tests differ
  // only in this constant and their operands.
  constexpr GpuShaderConstant DEVICE[] = {{"EMULATED_FMA", 0.0}};
  const GpuShaderVariant variant{"__internal_test_device_fma", "test_fused_fma.wgsl", probe_source(), DEVICE};
  std::vector<std::uint32_t> triples;
  std::mt19937 g(5);
  for (int i = 0; i < 4096; ++i) {
    // Each factor has up to 17 significant bits, so the exact product may need more than a float's
    // 24. With a = b = 1 + 2^-16 the product is 1 + 2^-15 + 2^-32 and rounding drops the last
    // term. Adding minus the rounded product then leaves 2^-32 if the device rounds once, and 0 if
    // it rounds the product first.
    const float a = 1.0f + static_cast<float>(g() % 65536) / 65536.0f;
    const float b = 1.0f + static_cast<float>(g() % 65536) / 65536.0f;
    triples.insert(triples.end(), {bits(a), bits(b), bits(-(a * b))});
  }
  const SeamBuffer buffers[] = {{triples}, {std::vector<std::uint32_t>(4096, 0u)}};
  // Sixteen groups of 256 cover the 4096 triples exactly.
  auto got = run_gpu_program(*ctx, variant, buffers, 1, WorkgroupGrid{16, 1});
  ASSERT_TRUE(got) << got.error().text();
  bool once = true;
  for (std::size_t i = 0; i < 4096; ++i) {
    // One differing result is enough to settle that the device does not round once, so the flag
    // can only go from true to false.
    once = once && (*got)[i] == bits(std::fmaf(value(triples[3 * i]), value(triples[3 * i + 1]), value(triples[3 * i + 2])));
  }
  // Either answer passes. What is tested is that the context's stored finding matches the
  // behaviour just measured, since that finding decides which form the pipelines get.
  EXPECT_EQ(ctx->fma_fused, once);
}

TEST(GpuFusedFma, PipelinesTakeTheDevicesMultiplyAdd) {
  const GpuShaderVariant contrast{"Contrast", "contrast.wgsl", mavrel::compute::embedded_wgsl_source("contrast.wgsl")};
  const GpuShaderVariant invert{"Invert", "invert.wgsl", mavrel::compute::embedded_wgsl_source("invert.wgsl")};
  // The second argument says whether the device fuses: false asks for the integer form with 1,
  // true for the device's fma with 0. A program such as Invert gets no constant in either case.
  EXPECT_EQ(override_values_text(with_device_fma(contrast, false).constants), "[EMULATED_FMA=1]");
  EXPECT_EQ(override_values_text(with_device_fma(contrast, true).constants), "[EMULATED_FMA=0]");
  EXPECT_TRUE(with_device_fma(invert, false).constants.empty());
  // A variant that sets constants of its own keeps them.
  EXPECT_EQ(override_values_text(with_device_fma(GpuShaderVariant{"X", "contrast.wgsl", contrast.wgsl_source, EMULATED},
                                                 true)
                                     .constants),
            "[EMULATED_FMA=1]");
  // Without the integer form the text keeps the device's fma alone.
  const OverriddenWgsl device_form = wgsl_with_overrides(contrast.wgsl_source, with_device_fma(contrast, true).constants);
  // With the override at 0, applying it removes the integer helpers from the text and uses the
  // constant up, so no constants are left to pass on.
  EXPECT_EQ(device_form.text.find("exact_fma_bits"), std::string::npos);
  EXPECT_TRUE(device_form.constants.empty());
  // Every program that fuses declares it.
  for (const char* file : {"filter_3x3.wgsl", "filter_5x5.wgsl", "filter_5x5_luma_packed.wgsl",
                           "filter_5x5_la_packed.wgsl", "contrast.wgsl", "color_saturation.wgsl", "blend_module.wgsl"}) {
    const std::string_view text = mavrel::compute::embedded_wgsl_source(file);
    EXPECT_NE(text.find(FMA_DECLARATION), std::string_view::npos) << file;
    // Only the text ahead of the declaration is searched, because the helper behind it may use the
    // device's fma in its own body.
    const std::string_view own = text.substr(0, text.find(FMA_DECLARATION));
    // The search also hits the tail of "fused_fma(", where the character before the match is an
    // underscore. Any other character there means a direct call, which would bypass the choice of
    // form.
    for (std::size_t at = own.find("fma("); at != std::string_view::npos; at = own.find("fma(", at + 1)) {
      EXPECT_TRUE(at > 0 && own[at - 1] == '_') << file << " calls the device's fma itself";
    }
  }
}

const mavrel::compute::ComputeBackend& gpu_backend() {
  return *mavrel::compute::find_backend(mavrel::compute::build_backend_table(), mavrel::compute::BackendKind::Gpu);
}

// With the integer form forced on (as on a device whose fma rounds the
// product), every 8-bit layout's convolutions, blends and enhancements run on
// the GPU and give the CPU's bytes, for kernels and factors whose products
// need every bit.
TEST(GpuFusedFmaDeathTest, ForcedIntegerFormGivesTheCpusBytes) {
  // The seam is set before the context is asked for, since the choice between the two forms is
  // made at set-up, and a check confirms that it took hold. Factors and scales are picked to have
  // no short binary form: the kernel of eight ones and a five sums to its scale of 13, yet a
  // division by 13 is never exact unless the sum is a multiple. Telemetry and shader coverage are
  // switched on first because the checks below read them.
  MAVREL_GPU_FRESH_PROCESS({
    device::DeviceSeam seam;
    seam.fma_fused = false;
    device::set_device_seam(seam);
    LogCapture log;
    auto ctx = gpu_context();
    s.check(ctx.has_value(), "a context");
    if (!ctx) return;
    s.check(!(*ctx)->fma_fused, "the integer form is chosen");
    mavrel::compute::set_pipeline_telemetry(true);
    gpu_shader_coverage().set_enabled(true);
    const std::array<float, 9> k3 = {0.1f, 0.2f, 0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 0.2f, 0.1f};
    std::array<float, 25> k5{};
    for (int i = 0; i < 25; ++i) k5[i] = static_cast<float>((i * 7) % 11) - 4.3f;
    const ImageOp ops[] = {
        ImageOp(ImageOp::Filter3x3{k3, 1.3f, 0.0f}),
        ImageOp(ImageOp::Filter3x3{{1, 1, 1, 1, 5, 1, 1, 1, 1}, 13.0f, 0.0f}),
        ImageOp(ImageOp::Filter5x5{k5, 7.3f, 3.0f}),
        ImageOp(ImageOp::Contrast{1.6}),
        ImageOp(ImageOp::Contrast{0.3}),
        ImageOp(ImageOp::ColorSaturation{1.7}),
        ImageOp(ImageOp::ColorSaturation{0.45}),
    };
    const std::pair<DynamicTag, const char*> layouts[] = {{DynamicTag::ImageLuma8, "L"},
                                                          {DynamicTag::ImageLumaA8, "LA"},
                                                          {DynamicTag::ImageRgb8, "RGB"},
                                                          {DynamicTag::ImageRgba8, "RGBA"}};
    for (const auto& [tag, mode] : layouts) {
      // 36 pixels wide: the packed L convolution takes rows of whole words.
      const DynamicImage image = pool_cpu_test::patterned(tag, 36, 23, 5);
      // Rebuilt for each layout, because a blend needs a second image with the tag and size of the
      // first. The seven fixed operations and three blends make ten per layout.
      std::vector<ImageOp> batches;
      for (const ImageOp& op : ops) batches.push_back(op);
      // The factors 1.7 and -0.45 lie outside the range 0 to 1, so the blend runs past its two
      // images and the results also have to be clamped to a byte alike.
      for (double alpha : {0.3, 1.7, -0.45}) {
        batches.push_back(ImageOp(ImageOp::BlendModule{
            alpha, pool_cpu_test::shared_native(pool_cpu_test::patterned(tag, 36, 23, 9))}));
      }
      for (const ImageOp& op : batches) {
        const std::string what = std::string(mavrel::compute::op_kind_name(op.kind())) + " on " + mode;
        (void)mavrel::compute::take_fallback_reason();
        (void)mavrel::compute::take_dispatch_count();
        // Each operation runs as a pipeline of its own, so it cannot be merged with a neighbour
        // and a failure names one operation. The fallback reason and dispatch count were drained
        // just before, so what is read after the run belongs to this operation.
        const ImageOp one[] = {op};
        auto got = gpu_backend().execute(one, image, mode);
        const auto reason = mavrel::compute::take_fallback_reason();
        const auto dispatches = mavrel::compute::take_dispatch_count();
        auto want = mavrel::compute::pool_cpu::run_cpu_pipeline(one, image, mode);
        s.check(got.has_value() && want.has_value(), what + ": results");
        // The missing result has already been recorded; going on avoids dereferencing it in the
        // comparison.
        if (!got || !want) continue;
        s.check(*got == *want, what + ": the CPU's bytes");
        // Equal bytes would not prove much alone, since an operation handed over to the CPU gives
        // them too. An absent fallback reason together with a positive dispatch count shows that
        // the GPU did the work.
        s.check(!reason, what + ": taken by the GPU, not handed over: " + (reason ? reason->text : ""));
        s.check(dispatches.value_or(0) > 0, what + ": dispatched");
      }
    }
    bool packed_l = false;
    bool packed_la = false;
    std::string ran;
    for (const ShaderCoverageRecord& r : gpu_shader_coverage().take()) {
      // The records name the variants that ran. If the choice of variant changed so that the
      // packed convolutions were passed over, the byte checks could still hold, and only these two
      // flags would show it.
      packed_l = packed_l || r.variant_name == "__internal_filter_5x5_luma_packed";
      packed_la = packed_la || r.variant_name == "__internal_filter_5x5_la_packed";
      ran += " " + r.variant_name;
    }
    s.check(packed_l && packed_la, "the packed L and LA convolutions ran:" + ran);
    std::size_t emulated = 0;
    for (const std::string& line : log.starting_with("[GPU] compiled shader on first use: ")) {
      // These log lines appear when a program is first compiled, so operations that share a
      // program add to the count once. That is why the check below is a lower bound and not tied
      // to the forty runs.
      if (line.find("[EMULATED_FMA=1]") != std::string::npos) ++emulated;
      s.check(line.find("[EMULATED_FMA=0]") == std::string::npos, "no program takes the device's fma: " + line);
    }
    s.check(emulated >= 5, "the fusing programs compiled with the integer form: " + std::to_string(emulated));
  });
}

}  // namespace
