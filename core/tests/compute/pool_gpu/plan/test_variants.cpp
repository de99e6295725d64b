// Which programs run each step of a batch: the decision table, its fused
// pairs and chains, and the public programs' registry errors.
#include <gtest/gtest.h>

#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/plan/variants.hpp"

namespace {

using mavrel::compute::ImageOp;
using mavrel::compute::ResampleFilter;
using mavrel::compute::pool_gpu::NativeLayoutAdmissions;
using mavrel::compute::pool_gpu::ProgramPlanFlags;
using mavrel::compute::pool_gpu::resolve_step_programs;
using mavrel::compute::pool_gpu::StepPrograms;
using mavrel::compute::pool_gpu::StepShape;
using mavrel::raster::DynamicTag;
using Mode = std::optional<std::string_view>;

// The transport of a mode name (the byte codes all choose alike).
std::uint32_t code_of(Mode mode) {
  namespace transport = mavrel::compute::pool_gpu::transport;
  // An empty mode compares unequal to "F" and "I" and fails the guard on the prefix test, so it
  // ends at L like the byte modes. "I" has to match exactly, while "I;16" matches by prefix, so
  // names that only add a suffix to it share I16.
  if (mode == "F") return transport::F;
  if (mode == "I") return transport::I;
  if (mode && mode->starts_with("I;16")) return transport::I16;
  return transport::L;
}

// Resolves step i of the batch with the mode given both by name and by transport code, since the
// decision reads the two separately. An error becomes an exception carrying its text, so a test
// that expected programs stops there instead of reading an empty result.
StepPrograms resolve(std::vector<ImageOp> ops, std::size_t i, std::uint32_t w, std::uint32_t h, Mode mode,
                     ProgramPlanFlags plan = {}, NativeLayoutAdmissions flags = {}) {
  auto r = resolve_step_programs(ops, i, w, h, mode, code_of(mode), plan, flags);
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// Slot 0 holds the program a step starts with. An empty slot gives "-", which is how a step
// already covered by its predecessor shows up in the comparisons.
std::string first(const StepPrograms& s) { return s.programs[0] ? std::string(s.programs[0]->variant_name) : "-"; }

// The pattern argument is fixed at 3, so two calls with the same size and tag give equal pixels in
// separate images. The fusion test needs exactly that to tell identity from equality.
mavrel::compute::SharedImage image(std::uint32_t w, std::uint32_t h, DynamicTag tag = DynamicTag::ImageRgba8) {
  return pool_cpu_test::shared_native(pool_cpu_test::patterned(tag, w, h, 3));
}

// Each case is a batch of one op at index 0, so no neighbour can fuse with it and the outcome
// depends only on the op, width, mode and flags.
TEST(GpuVariants, SingleStepDecisions) {
  NativeLayoutAdmissions packed;
  packed.packed_filters = true;
  NativeLayoutAdmissions rank;
  rank.luma_packed_rank = true;
  NativeLayoutAdmissions sharp_all;
  // The chained assignment turns on all three layouts, and the "L" case must still pick the luma
  // program among them.
  sharp_all.native_l_sharpness = sharp_all.native_la_sharpness = sharp_all.native_rgb_sharpness = true;
  ProgramPlanFlags rgb_plan;
  rgb_plan.packed_rgb_plan = true;
  ImageOp::Filter5x5 f5{};
  struct Case {
    ImageOp op;
    std::uint32_t width;
    Mode mode;
    ProgramPlanFlags plan;
    NativeLayoutAdmissions flags;
    const char* want;
  };
  // Neighbouring cases differ in one input to pin a boundary. A 3x3 window has nine samples,
  // indexed 0 to 8, so RankFilter{3, 9} falls back to the public program while {3, 8} gets the
  // packed one. Under the luma rank flag, {3, 0} stays public and {3, 1} does not. Widths 1000 and
  // 1001 separate the two 9x9 programs. "1" and "L" share a transport code yet resize differently
  // with Nearest, which shows that the mode name counts too; "P" and "LA" do the same for
  // Filter5x5.
  const Case cases[] = {
      {ImageOp::Invert{}, 8, "L", {}, {}, "Invert"},
      {ImageOp::RankFilter{3, 9}, 8, "LA", {}, packed, "RankFilter"},
      {ImageOp::RankFilter{3, 8}, 8, "LA", {}, packed, "__internal_rank_filter_3x3_la_packed"},
      {ImageOp::RankFilter{9, 4}, 1000, "L", {}, rank, "__internal_rank_filter_9x9_luma_row_packed"},
      {ImageOp::RankFilter{9, 4}, 1001, "L", {}, rank, "__internal_rank_filter_9x9_luma_packed"},
      {ImageOp::RankFilter{3, 0}, 8, "L", {}, rank, "RankFilter"},
      {ImageOp::RankFilter{3, 1}, 8, "L", {}, rank, "__internal_rank_filter_3x3_luma_packed"},
      {ImageOp::BoxBlur{2}, 8, "L", {}, packed, "__internal_blur_h"},
      {ImageOp::BoxBlur{1}, 8, "L", {}, packed, "__internal_blur_h_luma_packed"},
      {ImageOp::GaussianBlur{3.0f}, 8, "LA", {}, packed, "__internal_blur_h_la_packed"},
      {ImageOp::BoxBlur{1}, 8, "RGB", rgb_plan, {}, "__internal_blur_h_rgb_packed"},
      {ImageOp::Resize{ResampleFilter::Nearest, 4, 4}, 8, "I;16", {}, {}, "Resize"},
      {ImageOp::Resize{ResampleFilter::Nearest, 4, 4}, 8, "1", {}, {}, "Resize"},
      {ImageOp::Resize{ResampleFilter::Nearest, 4, 4}, 8, "L", {}, {}, "__internal_resize_h"},
      {ImageOp::Resize{ResampleFilter::Bilinear, 4, 4}, 8, "I;16", {}, {}, "__internal_resize_h"},
      {ImageOp::Sharpness{2.0}, 8, "L", {}, sharp_all, "__internal_sharpness_l_native"},
      {ImageOp::Sharpness{2.0}, 8, "L", {}, {}, "Sharpness"},
      {ImageOp::MedianFilter{3}, 8, "LA", rgb_plan, packed, "__internal_median_filter_3x3_rgb_packed"},
      {ImageOp::MedianFilter{3}, 8, "RGB", {}, {}, "__internal_median_filter_3x3"},
      {ImageOp::MedianFilter{3}, 8, "F", {}, {}, "MedianFilter"},
      {ImageOp(f5), 8, std::nullopt, {}, packed, "__internal_filter_5x5_luma_packed"},
      {ImageOp(f5), 8, "LA", {}, packed, "__internal_filter_5x5_la_packed"},
      {ImageOp(f5), 8, "P", {}, packed, "Filter5x5"},
      {ImageOp::Equalize{}, 8, "L", {}, {}, "__internal_histogram_clear"},
      {ImageOp::Eval{}, 8, "RGB", rgb_plan, {}, "__internal_point_rgb_packed"},
  };
  // Height stays at 4 for every case, so no expected name here depends on it. The op and mode are
  // printed on failure because several cases want the same program.
  for (const Case& c : cases) {
    EXPECT_EQ(first(resolve({c.op}, 0, c.width, 4, c.mode, c.plan, c.flags)), c.want)
        << c.op.name() << " " << c.mode.value_or("-");
  }
}

// Fusion is decided from both sides: the first step must name the joint program and the second
// must report that it has nothing left to run. If only one side changed, the second op would run
// twice or not at all.
TEST(GpuVariants, FusedPairs) {
  const auto other = image(4, 4);
  // Multiply then Screen of the same image fuse; of another image with equal pixels they do not.
  auto fused = resolve({ImageOp::Multiply{other}, ImageOp::Screen{other}}, 0, 4, 4, "RGBA");
  EXPECT_EQ(first(fused), "__internal_multiply_screen");
  // The same batch asked at index 1 has to look back at its predecessor to learn that Multiply
  // already did the Screen.
  EXPECT_EQ(resolve({ImageOp::Multiply{other}, ImageOp::Screen{other}}, 1, 4, 4, "RGBA").shape, StepShape::FusedTail);
  const auto twin = image(4, 4);
  // Without fusion both steps keep their own programs, so the pair is checked at index 0 and again
  // at index 1.
  EXPECT_EQ(first(resolve({ImageOp::Multiply{other}, ImageOp::Screen{twin}}, 0, 4, 4, "RGBA")), "Multiply");
  EXPECT_EQ(first(resolve({ImageOp::Multiply{other}, ImageOp::Screen{twin}}, 1, 4, 4, "RGBA")), "Screen");
  // AlphaComposite then Mirror: "RGBA", zero offsets, a full-frame source.
  const ImageOp ac = ImageOp::AlphaComposite{{0, 0}, {0, 0}, other};
  EXPECT_EQ(first(resolve({ac, ImageOp::Mirror{}}, 0, 4, 4, "RGBA")), "__internal_alpha_composite_mirror");
  EXPECT_EQ(resolve({ac, ImageOp::Mirror{}}, 1, 4, 4, "RGBA").shape, StepShape::FusedTail);
  // From here each case breaks one condition of the pair and expects plain AlphaComposite: first
  // the mode, then a source 3 wide on a frame 4 wide, then an offset of 1.
  EXPECT_EQ(first(resolve({ac, ImageOp::Mirror{}}, 0, 4, 4, "RGB")), "AlphaComposite");
  EXPECT_EQ(first(resolve({ImageOp::AlphaComposite{{0, 0}, {0, 0}, image(3, 4)}, ImageOp::Mirror{}}, 0, 4, 4, "RGBA")),
            "AlphaComposite");
  EXPECT_EQ(first(resolve({ImageOp::AlphaComposite{{1, 0}, {0, 0}, other}, ImageOp::Mirror{}}, 0, 4, 4, "RGBA")),
            "AlphaComposite");
  // A fused tail leaves slot 0 empty, so a caller must look at the shape before it dereferences a
  // program.
  EXPECT_EQ(first(resolve({ac, ImageOp::Mirror{}}, 1, 4, 4, "RGBA")), "-");
}

// The separable resize passes of Resize, ResizeBoxed, Fit and Pad leave
// out the binary64 paths on the byte transports and keep every path on
// "I;16", "I" and "F"; no other program of their steps takes override values.
TEST(GpuVariants, ResizePassesTakeOverrideValuesByTransport) {
  namespace transport = mavrel::compute::pool_gpu::transport;
  using mavrel::compute::pool_gpu::override_values_text;
  // The four ops cover the separate routes into the resize passes, each with a filter other than
  // Nearest, which can select the one-program Resize instead.
  ImageOp::Pad pad;
  pad.resample = ResampleFilter::Bilinear;
  pad.width = 6;
  pad.height = 6;
  pad.centering = {0.5, 0.5};
  ImageOp::ResizeBoxed boxed{ResampleFilter::Bicubic, 3, 5, {0.0, 0.0, 8.0, 8.0}};
  ImageOp::Fit fit{};
  fit.width = 4;
  fit.height = 4;
  fit.resample = ResampleFilter::Lanczos;
  const ImageOp ops[] = {ImageOp::Resize{ResampleFilter::Bilinear, 4, 3}, ImageOp(boxed), ImageOp(fit), ImageOp(pad)};
  NativeLayoutAdmissions luma_pad;
  luma_pad.luma_packed_pad = true;
  ProgramPlanFlags cover;
  cover.cover_native_plan = true;
  struct Flags {
    ProgramPlanFlags plan;
    NativeLayoutAdmissions flags;
  };
  // Three plans: no admissions, the packed luma pad, and the native cover plan. The override rule
  // must hold whichever variant of a pass they select.
  const Flags layouts[] = {{{}, {}}, {{}, luma_pad}, {cover, {}}};
  const std::uint32_t codes[] = {transport::L,   transport::LA,   transport::RGB, transport::RGBA, transport::CMYK,
                                 transport::RGBX, transport::I16, transport::I,   transport::F};
  for (const ImageOp& op : ops) {
    for (const Flags& l : layouts) {
      for (const std::uint32_t code : codes) {
        // These three transports hold samples wider than a byte, so their passes must keep the
        // shader's default for TYPED.
        const bool typed = code == transport::I16 || code == transport::I || code == transport::F;
        // The mode name stays "RGBX" while the code changes, so a difference in override values
        // can only come from the transport code.
        auto r = resolve_step_programs(std::span(&op, 1), 0, 8, 8, "RGBX", code, l.plan, l.flags);
        ASSERT_TRUE(r) << r.error().text();
        const std::string what = std::string(op.name()) + " code " + std::to_string(code);
        for (std::size_t k = 0; k < 4; ++k) {
          if (!r->programs[k]) continue;
          const auto& v = *r->programs[k];
          // Passes are recognised by shader file and not by variant name, because several variants
          // can share one file.
          const bool pass = v.shader_file == "resize_convolution_h.wgsl" || v.shader_file == "resize_convolution_v.wgsl";
          // The two passes may sit only in slots 0 and 1; whatever follows them, such as the
          // program that places a Pad, must come from another file.
          EXPECT_EQ(pass, k < 2) << what << " " << v.variant_name;
          // The condition groups as (pass && !typed), so a later program expects empty text on
          // every transport, and a pass expects it only on the typed ones.
          EXPECT_EQ(override_values_text(v.constants), pass && !typed ? "[TYPED=0]" : "") << what << " " << v.variant_name;
        }
      }
    }
  }
  // Other programs keep their defaults on every transport.
  for (const std::uint32_t code : codes) {
    // A blur serves as the control: it is resolved for the same nine codes and its first program
    // must carry no override values.
    const ImageOp blur = ImageOp::GaussianBlur{2.0f};
    auto r = resolve_step_programs(std::span(&blur, 1), 0, 8, 8, "L", code, {}, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->programs[0]->constants.empty());
  }
}

// Slot order is run order here, so these checks fix which program feeds the next as well as which
// ones are chosen.
TEST(GpuVariants, ChainsAndPassCounts) {
  auto gauss = resolve({ImageOp::GaussianBlur{2.0f}}, 0, 100, 100, "RGB");
  EXPECT_EQ(gauss.shape, StepShape::BlurChain);
  EXPECT_EQ(gauss.passes, 3u);
  EXPECT_EQ(gauss.programs[0]->shader_file, "box_blur_h.wgsl");
  EXPECT_EQ(gauss.programs[1]->variant_name, "__internal_blur_v");
  // A count of 0 still yields one pass, while 4 is taken as it stands.
  EXPECT_EQ(resolve({ImageOp::BoxBlurXY{1.0f, 1.0f, 0}}, 0, 8, 8, "L").passes, 1u);
  EXPECT_EQ(resolve({ImageOp::BoxBlurXY{1.0f, 1.0f, 4}}, 0, 8, 8, "L").passes, 4u);
  auto bicubic = resolve({ImageOp::Resize{ResampleFilter::Bicubic, 4, 4}}, 0, 8, 8, "RGB");
  EXPECT_EQ(bicubic.shape, StepShape::ResizePair);
  EXPECT_EQ(bicubic.programs[1]->shader_file, "resize_convolution_v.wgsl");
  ProgramPlanFlags cover;
  cover.cover_native_plan = true;
  EXPECT_EQ(first(resolve({ImageOp::Resize{ResampleFilter::Bicubic, 4, 4}}, 0, 8, 8, "L", cover)),
            "__internal_resize_h_cover_native_packed");
  // Equalize fills all four slots: clear the histogram, count into it, build the table, then apply
  // that table with the point program.
  auto eq = resolve({ImageOp::Equalize{}}, 0, 8, 8, "RGB");
  EXPECT_EQ(eq.shape, StepShape::HistogramChain);
  EXPECT_EQ(eq.programs[1]->variant_name, "__internal_equalize_histogram");
  EXPECT_EQ(eq.programs[2]->variant_name, "__internal_equalize_lut");
  EXPECT_EQ(eq.programs[3]->shader_file, "point_op.wgsl");
  // The packed RGB plan replaces the last step with one that reads the packed layout; its variant
  // and its shader file both change.
  ProgramPlanFlags rgb_plan;
  rgb_plan.packed_rgb_plan = true;
  auto eq_rgb = resolve({ImageOp::Equalize{}}, 0, 8, 8, "RGB", rgb_plan);
  EXPECT_EQ(eq_rgb.programs[3]->variant_name, "__internal_histogram_remap_rgb_packed");
  EXPECT_EQ(eq_rgb.programs[3]->shader_file, "point_rgb_packed.wgsl");
  // With a cutoff of 2.0 the table step in slot 2 comes from the cutoff shader.
  auto ac = resolve({ImageOp::Autocontrast{2.0, nullptr}}, 0, 8, 8, "L");
  EXPECT_EQ(ac.programs[2]->shader_file, "autocontrast_cutoff.wgsl");
  // Pad uses three slots, with placement after the two resize passes, so the fourth must stay
  // empty.
  auto pad = resolve({ImageOp::Pad{ResampleFilter::Bilinear, std::nullopt, 8, 8, {0.5, 0.5}}}, 0, 8, 4, "RGB");
  EXPECT_EQ(pad.shape, StepShape::PadChain);
  EXPECT_EQ(pad.programs[2]->variant_name, "__internal_pad_place");
  EXPECT_FALSE(pad.programs[3]);
}

// Public programs carry the op's own name as variant name, but the shader file need not follow it:
// DrawPoint lives in draw.wgsl. The assertions on the result come first because the later lines
// dereference it.
TEST(GpuVariants, PublicProgramsComeFromTheRegistry) {
  auto v = mavrel::compute::pool_gpu::public_variant(ImageOp::Invert{});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->variant_name, "Invert");
  EXPECT_EQ(v->shader_file, "invert.wgsl");
  EXPECT_FALSE(v->wgsl_source.empty());
  auto draw = mavrel::compute::pool_gpu::public_variant(ImageOp::DrawPoint{});
  ASSERT_TRUE(draw);
  EXPECT_EQ(draw->shader_file, "draw.wgsl");
}

}  // namespace
