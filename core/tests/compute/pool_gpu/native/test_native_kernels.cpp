// The native kernels on the real device against the CPU executor.
#include <gtest/gtest.h>

#include "compute/pool_gpu/native/native_kernel_harness.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"

namespace {

using native_harness::NativeCase;
using native_harness::NativeEntry;
using native_harness::NativeSize;
using native_harness::NATIVE_SIZES;
using native_harness::case_label;
using native_harness::expect_native_equals_cpu;
using mavrel::compute::pool_gpu::GpuAuxInputs;
using mavrel::compute::pool_gpu::GpuContext;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;
using mavrel::compute::ImageOp;
using mavrel::compute::pool_gpu::ModeName;
namespace pg = mavrel::compute::pool_gpu;

// Wraps raw pixels as a native core image that can serve as a merge band. The layout is read from
// the tag before the pixels are moved into shared storage; the other order would read a moved-from
// image. Without a mode the band carries only its storage layout.
mavrel::image::CoreImage native_band(DynamicImage pixels, std::optional<std::string> mode = std::nullopt) {
  mavrel::image::CoreImage::Native n;
  n.layout = mavrel::image::layout_of(pixels.tag());
  n.mode = std::move(mode);
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return mavrel::image::CoreImage(std::move(n));
}

// NativeEntry points without auxiliary inputs.
template <class F>
NativeEntry plain_entry(F f) {
  // Adapts a kernel entry that takes no auxiliary inputs to the harness signature by dropping that
  // argument. The callable is captured by value, so the returned entry does not depend on the
  // caller's copy.
  return [f](GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs>, const DynamicImage& image,
             ModeName mode) { return f(ctx, ops, image, mode); };
}

// The four boxes are the whole image, an inner box, the last pixel and a single full-height
// column. For 1001x7 the inner box is {333, 2, 751, 6}, which starts and ends off a word boundary
// in RGB bytes. For 1x1 all four shrink to the same single pixel.
TEST(GpuNativeCrop, MatchesCpuForEveryBoxShape) {
  std::uint32_t seed = 11;
  for (const NativeSize& s : NATIVE_SIZES) {
    const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, s.w, s.h, ++seed);
    const ImageOp::Crop boxes[] = {{0, 0, s.w, s.h},
                                   {s.w / 3, s.h / 3, s.w - s.w / 4, s.h - s.h / 4},
                                   {s.w - 1, s.h - 1, s.w, s.h},
                                   {s.w / 2, 0, s.w / 2 + 1, s.h}};
    for (const auto& box : boxes) {
      if (box.left >= box.right || box.upper >= box.lower) continue;
      // An empty string stands for an image without a mode. The kernel has to admit both forms,
      // because the harness fails on a refusal.
      for (const char* mode : {"", "RGB"}) {
        NativeCase c{image.clone(), *mode ? std::optional<std::string>(mode) : std::nullopt, {ImageOp(box)}, {}};
        // The harness passes one auxiliary entry per operation, even where the kernel reads none.
        c.aux.resize(1);
        expect_native_equals_cpu(c, plain_entry(pg::try_native_crop_rgb),
                                 case_label("Crop", DynamicTag::ImageRgb8, s) + " box " + std::to_string(box.left) + "," +
                                     std::to_string(box.upper) + "," + std::to_string(box.right) + "," +
                                     std::to_string(box.lower));
      }
    }
  }
}

// A refusal is the empty outer optional, distinct from an error held inside it. The box may touch
// the right edge, 8 of 8, but not pass it, 9 of 8. HSV has the same three-byte storage as RGB and
// is refused by its mode alone, while RGBA is refused by its storage.
TEST(GpuNativeCrop, RefusesWhatItDoesNotHandle) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 4, 1);
  const std::vector<ImageOp> beyond = {ImageOp(ImageOp::Crop{0, 0, 9, 4})};
  EXPECT_FALSE(pg::try_native_crop_rgb(*ctx, beyond, rgb, std::nullopt).has_value());
  const std::vector<ImageOp> edge = {ImageOp(ImageOp::Crop{0, 0, 8, 4})};
  EXPECT_TRUE(pg::try_native_crop_rgb(*ctx, edge, rgb, std::nullopt).has_value());
  EXPECT_FALSE(pg::try_native_crop_rgb(*ctx, edge, rgb, std::string_view("HSV")).has_value());
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 8, 4, 1);
  EXPECT_FALSE(pg::try_native_crop_rgb(*ctx, edge, rgba, std::nullopt).has_value());
}

// Follows one crop through telemetry. The box {1, 1, 4, 2} holds 3x1 pixels, which are 9 bytes,
// and the figures count whole 4-byte words.
TEST(GpuNativeCrop, RecordsOneDispatchAndItsResources) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 5, 3, 1);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Crop{1, 1, 4, 2})};
  const bool was = mavrel::compute::set_pipeline_telemetry(true);
  // Drains what earlier dispatches left in the counter, so that the count read after the call
  // belongs to this crop alone.
  mavrel::compute::take_dispatch_count();
  auto got = pg::try_native_crop_rgb(*ctx, ops, rgb, std::nullopt);
  const auto dispatches = mavrel::compute::take_dispatch_count();
  const auto resource = mavrel::compute::take_resource_record();
  // Puts the former telemetry state back before the first assertion, because a failing ASSERT
  // returns at once and would leave telemetry on for later tests.
  mavrel::compute::set_pipeline_telemetry(was);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(dispatches, 1u);
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->upload_bytes, 48u);  // 45 bytes of source, padded
  EXPECT_EQ(resource->readback_bytes, 12u);  // 9 bytes of output, padded
  EXPECT_EQ(resource->parameter_bytes, 48u);
  EXPECT_EQ(resource->full_frame_copy_count, 3u);
}

TEST(GpuNativeMerge, MatchesCpu) {
  std::uint32_t seed = 3;
  for (const NativeSize& s : NATIVE_SIZES) {
    // The first band is also the pipeline's input image, so it is cloned into the band list and
    // again into the case. The other two bands use new seeds, so a kernel that mixed up the
    // channels would show.
    const DynamicImage first = pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed);
    std::vector<mavrel::image::CoreImage> bands;
    bands.push_back(native_band(first.clone()));
    bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed)));
    bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed)));
    ImageOp::Merge m;
    m.target = mavrel::image::ImageMode::RGB;
    m.bands = std::make_shared<const std::vector<mavrel::image::CoreImage>>(std::move(bands));
    m.mode = "RGB";
    NativeCase c{first.clone(), std::string("L"), {ImageOp(m)}, {}};
    c.aux.resize(1);
    expect_native_equals_cpu(c, plain_entry(pg::try_native_merge_rgb), case_label("Merge", DynamicTag::ImageLuma8, s));
  }
}

}  // namespace

namespace {

using mavrel::compute::ImageOp;
using mavrel::compute::pool_gpu::ModeName;
namespace pgb = mavrel::compute::pool_gpu;

// Pairs a storage layout with a mode name, because the two vary separately: one-byte storage
// appears with "L", "1", "P" and no mode, and a kernel may treat each differently.
struct ByteCaseMode {
  DynamicTag tag;
  const char* mode;  // "" for none
};

// An operand of the image's storage and size, shared by the record and the auxiliary entry.
struct Operand {
  // Goes into the operation, which is the only place where the CPU pipeline can find the operand.
  mavrel::compute::SharedImage record;
  // Goes into GpuAuxInputs, through which the harness hands the operand to the GPU entry.
  std::shared_ptr<const DynamicImage> pixels;
};
// Builds an operand from the storage and size of the given image; its pixels come from the seed,
// not from that image. The pixel pointer is taken back out of the record, so the CPU and the GPU
// side work from one source. It is null if the record cannot supply pixels.
Operand operand_like(const DynamicImage& image, const char* mode, std::uint32_t seed) {
  DynamicImage px = pool_cpu_test::patterned(image.tag(), image.width(), image.height(), seed);
  auto record = pool_cpu_test::shared_native(px.clone(), *mode ? std::optional<std::string>(mode) : std::nullopt);
  auto pixels = record->pixels();
  return {record, pixels ? *pixels : nullptr};
}

// Needs no plain_entry, since the byte kernel already takes the auxiliary inputs.
NativeEntry byte_entry() { return pgb::try_native_byte_op; }

// Runs one operation over the given modes and over the harness sizes. For a binary operation the
// operand is made first and then passed to the callback, so that the operation can hold its
// record. For a unary one the callback gets an empty operand and must not read it.
void run_byte_cases(const char* name, const std::function<ImageOp(const Operand&)>& make,
                    std::initializer_list<ByteCaseMode> modes, bool binary) {
  std::uint32_t seed = 101;
  for (const ByteCaseMode& m : modes) {
    for (const NativeSize& s : NATIVE_SIZES) {
      NativeCase c;
      c.image = pool_cpu_test::patterned(m.tag, s.w, s.h, ++seed);
      if (*m.mode) c.mode = m.mode;
      Operand b;
      // Takes a further seed, so image and operand differ. Equal inputs would hide swapped
      // arguments in operations such as SubtractModulo.
      if (binary) b = operand_like(c.image, m.mode, ++seed);
      c.ops.push_back(make(b));
      c.aux.resize(1);
      // Must be the pixels of the same operand that the operation records. Otherwise the CPU and
      // the GPU would compute on different inputs.
      if (binary) c.aux[0].second = b.pixels;
      expect_native_equals_cpu(c, byte_entry(), case_label(name, m.tag, s) + " mode " + m.mode);
    }
  }
}

// The tests pick entries by index, for example 1 and 3 for the layouts with alpha, so a change of
// order changes what they cover.
constexpr ByteCaseMode CANONICAL[] = {{DynamicTag::ImageLuma8, "L"},
                                      {DynamicTag::ImageLumaA8, "LA"},
                                      {DynamicTag::ImageRgb8, "RGB"},
                                      {DynamicTag::ImageRgba8, "RGBA"}};

// Every listed mode has to be admitted, since the harness counts a refusal as a failure. That is
// why the lists differ: Posterize and Solarize run in L and RGB only, while Duplicate also covers
// P, HSV and CMYK.
TEST(GpuNativeByteOp, UnaryOperationsMatchCpu) {
  run_byte_cases("Invert", [](const Operand&) { return ImageOp(ImageOp::Invert{}); },
                 {CANONICAL[0], CANONICAL[1], CANONICAL[2], CANONICAL[3], {DynamicTag::ImageLuma8, ""},
                  {DynamicTag::ImageLuma8, "P"}},
                 false);
  // 1 and 8 are the ends of the admitted range; AdmissionRefusals shows that 0 and 9 are turned
  // away.
  for (std::uint8_t bits : {1, 4, 8}) {
    run_byte_cases("Posterize", [bits](const Operand&) { return ImageOp(ImageOp::Posterize{bits}); },
                   {CANONICAL[0], CANONICAL[2]}, false);
  }
  // Covers both ends of the byte range and the middle, where an off-by-one in the threshold
  // comparison would show.
  for (std::uint8_t t : {0, 128, 255}) {
    run_byte_cases("Solarize", [t](const Operand&) { return ImageOp(ImageOp::Solarize{t}); },
                   {CANONICAL[0], CANONICAL[2]}, false);
  }
  run_byte_cases("Duplicate", [](const Operand&) { return ImageOp(ImageOp::Duplicate{}); },
                 {CANONICAL[0], CANONICAL[1], CANONICAL[2], CANONICAL[3], {DynamicTag::ImageLuma8, "P"},
                  {DynamicTag::ImageRgb8, "HSV"}, {DynamicTag::ImageRgba8, "CMYK"}},
                 false);
  // The kernel admits only some factors. One such as 0.1234 is refused in AdmissionRefusals and
  // would fail here, so a new factor has to be one that the kernel accepts.
  for (double f : {0.0, 0.5, 1.5, 2.0}) {
    run_byte_cases("Brightness", [f](const Operand&) { return ImageOp(ImageOp::Brightness{f}); },
                   {CANONICAL[0], CANONICAL[1], CANONICAL[2]}, false);
  }
  for (mavrel::image::PixelMode code : {mavrel::image::PixelMode::LA}) {
    run_byte_cases("PutAlpha", [code](const Operand&) { return ImageOp(ImageOp::PutAlpha{77, code}); },
                   {CANONICAL[1]}, false);
  }
  // The mode has to be given as "PA". The same operation on this storage without a mode is
  // refused, as AdmissionRefusals checks.
  run_byte_cases("PutAlpha PA",
                 [](const Operand&) { return ImageOp(ImageOp::PutAlpha{0, mavrel::image::PixelMode::PA}); },
                 {{DynamicTag::ImageLumaA8, "PA"}}, false);
}

TEST(GpuNativeByteOp, BinaryOperationsMatchCpu) {
// Uses the kind twice, as the printed label and as the ImageOp member type, so it fits only record
// types that can be built from the operand alone. BlendModule and AlphaComposite take more fields
// and are written out below.
#define MAVREL_BINARY_CASE(Kind)                                                                      \
  run_byte_cases(#Kind, [](const Operand& b) { return ImageOp(ImageOp::Kind{b.record}); },           \
                 {CANONICAL[0], CANONICAL[1], CANONICAL[2], CANONICAL[3]}, true)
  MAVREL_BINARY_CASE(Multiply);
  MAVREL_BINARY_CASE(Screen);
  MAVREL_BINARY_CASE(Darker);
  MAVREL_BINARY_CASE(Lighter);
  MAVREL_BINARY_CASE(Difference);
  MAVREL_BINARY_CASE(Overlay);
  MAVREL_BINARY_CASE(HardLight);
  MAVREL_BINARY_CASE(SoftLight);
  MAVREL_BINARY_CASE(AddModulo);
  MAVREL_BINARY_CASE(SubtractModulo);
#undef MAVREL_BINARY_CASE
  // The two end points, where a blend should reduce to one of its inputs, and the middle, where
  // rounding matters.
  for (double alpha : {0.0, 0.5, 1.0}) {
    run_byte_cases("BlendModule",
                   [alpha](const Operand& b) { return ImageOp(ImageOp::BlendModule{alpha, b.record}); },
                   {CANONICAL[0], CANONICAL[1], CANONICAL[2], CANONICAL[3]}, true);
  }
  // Runs only in the two layouts with an alpha channel, and with zero offsets, because a nonzero
  // offset is refused by this kernel.
  run_byte_cases("AlphaComposite",
                 [](const Operand& b) { return ImageOp(ImageOp::AlphaComposite{{0, 0}, {0, 0}, b.record}); },
                 {CANONICAL[1], CANONICAL[3]}, true);
}

}  // namespace

namespace {

// Compiles the table's programs directly, without running an operation, so a broken shader is
// reported even if no other test reaches it.
TEST(GpuNativeVariants, EveryNativeProgramCompiles) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  mavrel_gpu_test::LogCapture log;
  for (const auto& row : mavrel::compute::pool_gpu::program_rows()) {
    if (row.params_bytes == 0) continue;  // a native kernel writes a fixed block for each of its programs
    const auto variant = mavrel::compute::pool_gpu::program_variant(row.id);
    // Stops the test when a program has no source, because compiling it would say nothing useful.
    // A failed compile below only adds a failure, so one run can list several broken programs.
    ASSERT_FALSE(variant.wgsl_source.empty()) << row.file;
    auto compiled = mavrel::compute::pool_gpu::pipeline_cache_get_or_compile(*ctx, variant);
    std::string why;
    // Taking the log inside the loop empties it for each row, so the collected lines belong to the
    // program just compiled. Only lines that contain "failed" or "rejected" are kept for the
    // message.
    for (const auto& line : log.take()) {
      if (line.find("failed") != std::string::npos || line.find("rejected") != std::string::npos) why += line + "\n";
    }
    EXPECT_TRUE(compiled) << mavrel::compute::pool_gpu::program_name(row) << ": " << (compiled ? "" : compiled.error().text()) << "\n" << why;
  }
  // Catches a device fault that was recorded on the side and not returned by the compile call.
  EXPECT_EQ(mavrel::compute::pool_gpu::take_gpu_fault(*ctx), std::nullopt);
}

}  // namespace

namespace {

using mavrel::compute::TransposeMethod;
namespace pgt = mavrel::compute::pool_gpu;

// Runs one fixed operation in one storage and mode through the given entry. The extra sizes are
// appended to the harness sizes, so a kernel can add shapes that are awkward for its own row
// layout.
void run_single(const char* name, const ImageOp& op, DynamicTag tag, const char* mode, const NativeEntry& entry,
                std::initializer_list<NativeSize> extra = {}) {
  std::vector<NativeSize> sizes(std::begin(NATIVE_SIZES), std::end(NATIVE_SIZES));
  sizes.insert(sizes.end(), extra);
  std::uint32_t seed = 500;
  for (const NativeSize& s : sizes) {
    NativeCase c;
    c.image = pool_cpu_test::patterned(tag, s.w, s.h, ++seed);
    if (*mode) c.mode = mode;
    c.ops.push_back(op);
    c.aux.resize(1);
    expect_native_equals_cpu(c, entry, case_label(name, tag, s) + " mode " + mode);
  }
}

// The extra sizes give L rows of 2 and 3 bytes, shorter than one 4-byte word, so row padding has
// to be handled. An odd number of rows leaves a middle row that must stay in place.
TEST(GpuNativeFlip, ByteRowsMatchCpu) {
  const ImageOp flip{ImageOp::Flip{}};
  for (const auto& [tag, mode] : std::initializer_list<std::pair<DynamicTag, const char*>>{
           {DynamicTag::ImageLuma8, "1"}, {DynamicTag::ImageLuma8, "L"}, {DynamicTag::ImageLuma8, ""},
           {DynamicTag::ImageLuma8, "P"}, {DynamicTag::ImageLumaA8, "LA"}, {DynamicTag::ImageLumaA8, ""},
           {DynamicTag::ImageLumaA8, "PA"}}) {
    run_single("Flip", flip, tag, mode, plain_entry(pgt::try_native_flip_rows), {{2, 5}, {3, 1}});
  }
}

// Storage and mode are checked separately: RGB storage is refused without any mode, and one-byte
// storage is refused under "I;16".
TEST(GpuNativeFlip, RefusesOtherLayouts) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Flip{})};
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 4, 4, 1);
  EXPECT_FALSE(pgt::try_native_flip_rows(*ctx, ops, rgb, std::nullopt).has_value());
  const DynamicImage l = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 4, 4, 1);
  EXPECT_FALSE(pgt::try_native_flip_rows(*ctx, ops, l, std::string_view("I;16")).has_value());
  // Four-byte storage gets a different code by mode, 7 for CMYK and 6 for RGBA, so admission has
  // to see the mode and not just the tag.
  EXPECT_EQ(pgt::admit_native_flip(ops, DynamicTag::ImageRgba8, std::string_view("CMYK")), 7);
  EXPECT_EQ(pgt::admit_native_flip(ops, DynamicTag::ImageRgba8, std::string_view("RGBA")), 6);
  // At 2 bytes per pixel a row of 8193 pixels takes 16,386 bytes, which pad to 4097 words. Over
  // 4097 rows that is 16,785,409 words, just above 2^24 = 16,777,216.
  EXPECT_FALSE(pgt::plan_native_flip(8193, 4097, 2, 65535, 1u << 30, 1u << 30).has_value());  // over 2^24 words
}

// The added sizes cover a width that is a multiple of 4, and a narrow shape together with its
// turned counterpart. Quarter turns and the two diagonal methods swap width and height, so a
// kernel that used the input stride for the output would fail on these.
TEST(GpuNativeTranspose, EveryMethodOfRgbMatchesCpu) {
  for (auto method : {TransposeMethod::FlipLeftRight, TransposeMethod::FlipTopBottom, TransposeMethod::Rotate90,
                      TransposeMethod::Rotate180, TransposeMethod::Rotate270, TransposeMethod::Transpose,
                      TransposeMethod::Transverse}) {
    const ImageOp op{ImageOp::Transpose{method}};
    const std::string name = "Transpose " + std::to_string(static_cast<int>(method));
    for (const char* mode : {"", "RGB", "HSV"}) {
      run_single(name.c_str(), op, DynamicTag::ImageRgb8, mode, plain_entry(pgt::try_native_transpose),
                 {{12, 8}, {3, 8}, {8, 3}});
    }
  }
}

// Flip and Mirror are separate operation kinds that this kernel also accepts, here for RGB with or
// without a mode and for RGBA.
TEST(GpuNativeTranspose, FlipAndMirrorOfRgbAndRgbaMatchCpu) {
  run_single("Flip", ImageOp(ImageOp::Flip{}), DynamicTag::ImageRgb8, "RGB", plain_entry(pgt::try_native_transpose));
  run_single("Mirror", ImageOp(ImageOp::Mirror{}), DynamicTag::ImageRgb8, "", plain_entry(pgt::try_native_transpose));
  run_single("Flip", ImageOp(ImageOp::Flip{}), DynamicTag::ImageRgba8, "RGBA", plain_entry(pgt::try_native_transpose));
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage hsv = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 4, 4, 1);
  const std::vector<ImageOp> flip = {ImageOp(ImageOp::Flip{})};
  // HSV passes as a Transpose in the test above but is refused as a Flip, so the admitted modes
  // depend on the operation kind as well as on the storage.
  EXPECT_FALSE(pgt::try_native_transpose(*ctx, flip, hsv, std::string_view("HSV")).has_value());
  // No device here maps primary buffers: an RGBA Transpose takes the general path.
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 4, 4, 1);
  const std::vector<ImageOp> rot = {ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90})};
  EXPECT_FALSE(pgt::try_native_transpose(*ctx, rot, rgba, std::nullopt).has_value());
}

}  // namespace

namespace {

namespace pgc = mavrel::compute::pool_gpu;

// Crosses four image layouts with four masks and four sizes, 64 cases in all. The operand has the
// image's storage and mode, while the mask's storage is independent of both.
TEST(GpuNativeComposite, MatchesCpuForEveryLayoutAndMask) {
  struct MaskKind {
    DynamicTag tag;
    const char* mode;
    // Becomes the first field of CompositeModule. It is set for the masks that have an alpha
    // channel and clear for the one-channel masks, and admission checks that flag and mask agree.
    bool alpha;
  };
  const MaskKind masks[] = {{DynamicTag::ImageLuma8, "L", false},
                            {DynamicTag::ImageLuma8, "1", false},
                            {DynamicTag::ImageLumaA8, "LA", true},
                            {DynamicTag::ImageRgba8, "RGBA", true}};
  std::uint32_t seed = 900;
  for (const ByteCaseMode& m : CANONICAL) {
    for (const MaskKind& mk : masks) {
      for (const NativeSize& s : NATIVE_SIZES) {
        NativeCase c;
        c.image = pool_cpu_test::patterned(m.tag, s.w, s.h, ++seed);
        c.mode = m.mode;
        const Operand b = operand_like(c.image, m.mode, ++seed);
        const DynamicImage mask_px = pool_cpu_test::patterned(mk.tag, s.w, s.h, ++seed);
        // Only the storage and size are read from mask_px. The operand's pixels are generated anew
        // from the seed, which is passed on unchanged.
        const Operand mask = operand_like(mask_px, mk.mode, seed);
        c.ops.push_back(ImageOp(ImageOp::CompositeModule{mk.alpha, b.record, mask.record}));
        c.aux.resize(1);
        // The operand and the mask travel in separate fields of the one auxiliary entry, matching
        // the two records held by the operation.
        c.aux[0].second = b.pixels;
        c.aux[0].mask = mask.pixels;
        expect_native_equals_cpu(c, pgc::try_native_composite,
                                 case_label("Composite", m.tag, s) + " mask " + mk.mode);
      }
    }
  }
}

// Asks the admission function directly, so no device is needed. An LA mask passes only with the
// alpha flag set. An RGBX mask is refused although it has the four-byte storage of RGBA, and so is
// an RGBX image with an otherwise valid mask.
TEST(GpuNativeComposite, RefusesOtherMasksAndModes) {
  const DynamicImage a = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 3, 2, 1);
  const Operand b = operand_like(a, "RGBA", 2);
  const DynamicImage la = pool_cpu_test::patterned(DynamicTag::ImageLumaA8, 3, 2, 3);
  const Operand la_mask = operand_like(la, "LA", 4);
  const DynamicImage rgbx = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 3, 2, 5);
  const Operand rgbx_mask = operand_like(rgbx, "RGBX", 6);
  EXPECT_FALSE(pgc::admit_native_composite(a, std::nullopt, *b.record, *b.pixels, *la_mask.record, *la_mask.pixels,
                                           false).admitted);
  EXPECT_TRUE(pgc::admit_native_composite(a, std::nullopt, *b.record, *b.pixels, *la_mask.record, *la_mask.pixels,
                                          true).admitted);
  EXPECT_FALSE(pgc::admit_native_composite(a, std::nullopt, *b.record, *b.pixels, *rgbx_mask.record,
                                           *rgbx_mask.pixels, true).admitted);
  EXPECT_FALSE(pgc::admit_native_composite(a, std::string_view("RGBX"), *b.record, *b.pixels, *la_mask.record,
                                           *la_mask.pixels, true).admitted);
}

}  // namespace

namespace {

namespace pga = mavrel::compute::pool_gpu;
using mavrel::image::PixelMode;

// Covers the two sources of alpha, a one-channel image and a constant. For RGB input the result
// grows to four channels; RGBA input already has them, and the kernel for it is a separate entry.
TEST(GpuNativePutAlpha, DataAndConstantMatchCpu) {
  std::uint32_t seed = 1300;
  for (const NativeSize& s : NATIVE_SIZES) {
    for (const char* mode : {"", "RGB"}) {
      // The alpha image has to match the image's size and be one-channel storage; the refusal test
      // below breaks each of these in turn.
      auto alpha = std::make_shared<const DynamicImage>(pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed));
      NativeCase c;
      c.image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, s.w, s.h, ++seed);
      if (*mode) c.mode = mode;
      c.ops.push_back(ImageOp(ImageOp::PutAlphaData{PixelMode::RGB, alpha}));
      c.aux.resize(1);
      expect_native_equals_cpu(c, plain_entry(pga::try_native_putalpha_data_rgb),
                               case_label("PutAlphaData", DynamicTag::ImageRgb8, s));
      for (std::uint8_t a : {0, 200}) {
        // Reuses the image and mode of the case above with a constant instead of the alpha image.
        // The image is cloned because a case owns its pixels.
        NativeCase k;
        k.image = c.image.clone();
        k.mode = c.mode;
        k.ops.push_back(ImageOp(ImageOp::PutAlpha{a, PixelMode::RGB}));
        k.aux.resize(1);
        expect_native_equals_cpu(k, plain_entry(pga::try_native_putalpha_rgb),
                                 case_label("PutAlpha", DynamicTag::ImageRgb8, s));
      }
    }
    for (const char* mode : {"", "RGBA"}) {
      auto alpha = std::make_shared<const DynamicImage>(pool_cpu_test::patterned(DynamicTag::ImageLuma8, s.w, s.h, ++seed));
      NativeCase c;
      c.image = pool_cpu_test::patterned(DynamicTag::ImageRgba8, s.w, s.h, ++seed);
      if (*mode) c.mode = mode;
      c.ops.push_back(ImageOp(ImageOp::PutAlphaData{PixelMode::RGBA, alpha}));
      c.aux.resize(1);
      expect_native_equals_cpu(c, plain_entry(pga::try_native_putalpha_data_rgba),
                               case_label("PutAlphaData", DynamicTag::ImageRgba8, s));
    }
  }
}

TEST(GpuNativePutAlpha, RefusesOtherModesAndMasks) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 17, 3, 1);
  auto la_mask = std::make_shared<const DynamicImage>(pool_cpu_test::patterned(DynamicTag::ImageLumaA8, 17, 3, 2));
  auto small = std::make_shared<const DynamicImage>(pool_cpu_test::patterned(DynamicTag::ImageLuma8, 16, 3, 2));
  // The first mask has the right size but two channels. The second has the right storage but is 16
  // wide where the image is 17.
  for (const auto& mask : {la_mask, small}) {
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::PutAlphaData{PixelMode::RGB, mask})};
    EXPECT_FALSE(pga::try_native_putalpha_data_rgb(*ctx, ops, rgb, std::nullopt).has_value());
  }
  const std::vector<ImageOp> put = {ImageOp(ImageOp::PutAlpha{9, PixelMode::RGB})};
  // HSV and YCbCr share RGB's storage, so these two refusals rest on the mode.
  EXPECT_FALSE(pga::try_native_putalpha_rgb(*ctx, put, rgb, std::string_view("HSV")).has_value());
  EXPECT_FALSE(pga::try_native_putalpha_rgb(*ctx, put, rgb, std::string_view("YCbCr")).has_value());
  const auto plan = pga::plan_native_putalpha_rgb(17, 3, 65535, 1u << 27, 1u << 28);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->groups_x, 2u);
}

}  // namespace

namespace {

namespace pgp = mavrel::compute::pool_gpu;

// Destination and source are described separately, because one of the kernels pastes an RGB source
// into an RGBA destination.
struct PasteMode {
  DynamicTag dest_tag;
  const char* dest_mode;
  DynamicTag source_tag;
  const char* source_mode;
};

// Pastes a source of half the destination's size at four positions: the origin, above and to the
// left, wholly inside, and past the right edge. The first and third always fit. At the last one
// nothing overlaps, and the kernel must still admit the paste and return the destination as the
// CPU does.
void run_paste_cases(const char* name, const PasteMode& m, bool masked, const NativeEntry& entry) {
  std::uint32_t seed = 1700;
  for (const NativeSize& s : NATIVE_SIZES) {
    // Halving a side of 1 gives 0, so the source is kept at least one pixel wide and high.
    const std::uint32_t sw = std::max(1u, s.w / 2);
    const std::uint32_t sh = std::max(1u, s.h / 2);
    // At (-2, -3) a 64x64 destination takes a 32x32 source, of which 30x29 pixels remain visible.
    // For 5x3 the source is 2x1 and falls wholly outside, so the same offset tests both clipping
    // and an empty overlap.
    const std::int32_t positions[][2] = {{0, 0},
                                         {-2, -3},
                                         {static_cast<std::int32_t>(s.w / 3), static_cast<std::int32_t>(s.h / 3)},
                                         {static_cast<std::int32_t>(s.w) + 5, 0}};
    for (const auto& at : positions) {
      NativeCase c;
      c.image = pool_cpu_test::patterned(m.dest_tag, s.w, s.h, ++seed);
      c.mode = m.dest_mode;
      const DynamicImage src = pool_cpu_test::patterned(m.source_tag, sw, sh, ++seed);
      const Operand source = operand_like(src, m.source_mode, seed);
      ImageOp::Paste p;
      p.x = at[0];
      p.y = at[1];
      p.width = static_cast<std::int32_t>(sw);
      p.height = static_cast<std::int32_t>(sh);
      p.image = source.record;
      c.aux.resize(1);
      c.aux[0].second = source.pixels;
      // The mask has the size of the source and not of the destination, because it is read at
      // source positions. Without it the operation keeps an empty mask record and the auxiliary
      // field stays null.
      if (masked) {
        const DynamicImage mask_px = pool_cpu_test::patterned(DynamicTag::ImageLuma8, sw, sh, ++seed);
        const Operand mask = operand_like(mask_px, "L", seed);
        p.mask = mask.record;
        c.aux[0].mask = mask.pixels;
      }
      c.ops.push_back(ImageOp(p));
      expect_native_equals_cpu(c, entry,
                               case_label(name, m.dest_tag, s) + " mode " + m.dest_mode + " at " +
                                   std::to_string(at[0]) + "," + std::to_string(at[1]));
    }
  }
}

// Masked pasting accepts PA and HSV, where source and destination share one mode. The unmasked
// byte form refuses both.
TEST(GpuNativePaste, MaskedMatchesCpuInEveryMode) {
  for (const PasteMode& m : {PasteMode{DynamicTag::ImageLuma8, "L", DynamicTag::ImageLuma8, "L"},
                             PasteMode{DynamicTag::ImageLumaA8, "LA", DynamicTag::ImageLumaA8, "LA"},
                             PasteMode{DynamicTag::ImageLumaA8, "PA", DynamicTag::ImageLumaA8, "PA"},
                             PasteMode{DynamicTag::ImageRgb8, "RGB", DynamicTag::ImageRgb8, "RGB"},
                             PasteMode{DynamicTag::ImageRgb8, "HSV", DynamicTag::ImageRgb8, "HSV"},
                             PasteMode{DynamicTag::ImageRgba8, "RGBA", DynamicTag::ImageRgba8, "RGBA"}}) {
    run_paste_cases("masked Paste", m, true, pgp::try_native_paste_masked);
  }
}

// Mixed RGB to RGBA goes through its own entry, because the pixels change width on the way. The
// byte form takes equal layouts only in these cases.
TEST(GpuNativePaste, UnmaskedMatchesCpu) {
  run_paste_cases("RGB-to-RGBA Paste", {DynamicTag::ImageRgba8, "RGBA", DynamicTag::ImageRgb8, "RGB"}, false,
                  pgp::try_native_paste_rgb_to_rgba);
  for (const PasteMode& m : {PasteMode{DynamicTag::ImageLuma8, "L", DynamicTag::ImageLuma8, "L"},
                             PasteMode{DynamicTag::ImageLumaA8, "LA", DynamicTag::ImageLumaA8, "LA"},
                             PasteMode{DynamicTag::ImageRgb8, "RGB", DynamicTag::ImageRgb8, "RGB"}}) {
    run_paste_cases("Paste", m, false, pgp::try_native_paste_bytes);
  }
}

// Storage and size are valid in both cases, so what is left to cause the refusal is the mode: PA
// first and then HSV.
TEST(GpuNativePaste, ByteFormRefusesPaletteAndHsv) {
  const DynamicImage dest = pool_cpu_test::patterned(DynamicTag::ImageLumaA8, 4, 4, 1);
  const Operand src = operand_like(pool_cpu_test::patterned(DynamicTag::ImageLumaA8, 2, 2, 2), "PA", 2);
  ImageOp::Paste p;
  p.width = 2;
  p.height = 2;
  p.image = src.record;
  EXPECT_FALSE(pgp::admit_native_paste_bytes(ImageOp(p), dest, *src.pixels, std::string_view("PA")));
  const DynamicImage hsv = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 4, 4, 1);
  const Operand hsrc = operand_like(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 2, 2, 2), "HSV", 2);
  p.image = hsrc.record;
  EXPECT_FALSE(pgp::admit_native_paste_bytes(ImageOp(p), hsv, *hsrc.pixels, std::string_view("HSV")));
}

}  // namespace

namespace {

namespace pgh = mavrel::compute::pool_gpu;

// Fixes the horizontal centering at 0.5. It has no effect where the box is as wide as the image,
// since no free columns remain, and only the vertical value moves the picture.
ImageOp hsv_pad(std::uint32_t w, std::uint32_t h, mavrel::compute::OptionalColor color, double cy = 0.5) {
  ImageOp::Pad p;
  p.resample = mavrel::compute::ResampleFilter::Bicubic;
  p.color = color;
  p.width = w;
  p.height = h;
  p.centering = {0.5, cy};
  return ImageOp(p);
}

// The box keeps the image's width, so the image is placed without any scaling and only rows are
// added.
TEST(GpuNativePadHsv, MatchesCpuWhereTheBoxKeepsTheWidth) {
  struct PadCase {
    std::uint32_t w, h, box_h;
    double cy;
    mavrel::compute::OptionalColor color;
  };
  // The free rows and the centering set the offset. 64x10 into 20 rows leaves 10 and starts at row
  // 5. 64x64 into 100 with centering 0 starts at the top, with 36 rows below. 256x16 into 48 with
  // centering 1 starts at row 32. The last case adds no rows at all.
  const PadCase cases[] = {{64, 10, 20, 0.5, std::nullopt},
                           {64, 64, 100, 0.0, mavrel::compute::pack_color(10, 200, 30, 255)},
                           {256, 16, 48, 1.0, mavrel::compute::pack_color(1, 2, 3, 4)},
                           {64, 64, 64, 0.5, std::nullopt}};
  std::uint32_t seed = 2100;
  for (const PadCase& pc : cases) {
    NativeCase c;
    c.image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, pc.w, pc.h, ++seed);
    c.mode = "HSV";
    c.ops.push_back(hsv_pad(pc.w, pc.box_h, pc.color, pc.cy));
    c.aux.resize(1);
    expect_native_equals_cpu(c, plain_entry(pgh::try_native_pad_hsv),
                             "HSV Pad " + std::to_string(pc.w) + "x" + std::to_string(pc.h) + " into " +
                                 std::to_string(pc.box_h));
  }
}

TEST(GpuNativePadHsv, RefusesOtherShapesAndModes) {
  const auto admit = [](std::uint32_t w, std::uint32_t h, const ImageOp& op, const char* mode) {
    const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, w, h, 1);
    const std::vector<ImageOp> ops = {op};
    return pgh::admit_native_pad_hsv(ops, image, std::string_view(mode), 65535, 1u << 27, 1u << 28).has_value();
  };
  // The accepted case comes first as a control. The refusals below then vary the width, the box or
  // the mode, so each one can be traced to what was changed.
  EXPECT_TRUE(admit(64, 10, hsv_pad(64, 20, std::nullopt), "HSV"));
  EXPECT_FALSE(admit(8, 10, hsv_pad(8, 20, std::nullopt), "HSV"));    // row grid above the flattened need
  EXPECT_FALSE(admit(6, 10, hsv_pad(6, 20, std::nullopt), "HSV"));    // width not a multiple of 4
  EXPECT_FALSE(admit(64, 10, hsv_pad(68, 20, std::nullopt), "HSV"));  // box wider than the image
  EXPECT_FALSE(admit(64, 10, hsv_pad(64, 20, std::nullopt), "RGB"));
}

}  // namespace

namespace {

namespace pge = mavrel::compute::pool_gpu;

// The logical operations need images of mode "1", which run_byte_cases cannot supply because its
// patterned bytes take other values too. The loop here builds both inputs from bilevel.
TEST(GpuNativeByteOp, LogicalAndPaletteKindsMatchCpu) {
  // "1" images hold 0 and 255.
  const auto bilevel = [](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageLuma8, w, h, seed);
    auto bytes = pool_cpu_test::bytes_of(image);
    // Maps an odd byte to 255 and an even one to 0, which keeps the pattern varied while using
    // just the two permitted values.
    for (auto& b : bytes) b = b & 1 ? 255 : 0;
    return pool_cpu_test::bytes_image(1, w, h, std::move(bytes));
  };
  std::uint32_t seed = 3000;
  for (const NativeSize& s : NATIVE_SIZES) {
    for (int kind = 0; kind < 3; ++kind) {
      NativeCase c;
      c.image = bilevel(s.w, s.h, ++seed);
      c.mode = "1";
      const DynamicImage other = bilevel(s.w, s.h, ++seed);
      auto record = pool_cpu_test::shared_native(other.clone(), std::string("1"));
      c.aux.resize(1);
      c.aux[0].second = *record->pixels();
      if (kind == 0) c.ops.push_back(ImageOp(ImageOp::LogicalAnd{record}));
      if (kind == 1) c.ops.push_back(ImageOp(ImageOp::LogicalOr{record}));
      if (kind == 2) c.ops.push_back(ImageOp(ImageOp::LogicalXor{record}));
      expect_native_equals_cpu(c, byte_entry(), case_label("Logical", DynamicTag::ImageLuma8, s));
    }
  }
  // Runs in P only. The same kind in L is refused, as AdmissionRefusals shows.
  run_byte_cases("InvertChops", [](const Operand&) { return ImageOp(ImageOp::InvertChops{}); },
                 {{DynamicTag::ImageLuma8, "P"}}, false);
}

// Two operations in a row that share one operand are carried out by a single program. The test
// checks the pixels, the telemetry and the program's name, since a fallback to two separate steps
// would give the same pixels.
TEST(GpuNativeByteOp, MultiplyThenScreenOfOneOperandIsOneFusedDispatch) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage image = pool_cpu_test::bytes_image(1, 64, 64, std::vector<std::uint8_t>(64 * 64, 128));
  auto operand = pool_cpu_test::shared_native(pool_cpu_test::bytes_image(1, 64, 64, std::vector<std::uint8_t>(64 * 64, 128)),
                                              std::string("L"));
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Multiply{operand}), ImageOp(ImageOp::Screen{operand})};
  std::vector<GpuAuxInputs> aux(2);
  // Both entries point to the pixels of the one shared operand, as the two operations do with its
  // record.
  aux[0].second = *operand->pixels();
  aux[1].second = *operand->pixels();
  auto& coverage = pge::gpu_shader_coverage();
  const bool was_on = coverage.set_enabled(true);
  const bool was = mavrel::compute::set_pipeline_telemetry(true);
  // Clears the counter left by earlier work before the fused call is measured.
  mavrel::compute::take_dispatch_count();
  auto got = pge::try_native_byte_op(*ctx, ops, aux, image, std::string_view("L"));
  const auto dispatches = mavrel::compute::take_dispatch_count();
  const auto resource = mavrel::compute::take_resource_record();
  // Telemetry and coverage are both put back before any assertion can end the test early.
  mavrel::compute::set_pipeline_telemetry(was);
  const auto records = coverage.take();
  coverage.set_enabled(was_on);
  ASSERT_TRUE(got && *got) << (got ? (*got).error().text() : "refused");
  // Multiply gives 128 * 128 / 255 = 64.25, rounded to 64. Screen then gives 255 - 191 * 127 /
  // 255, about 255 - 95 = 160.
  for (std::uint8_t b : (*got)->as_bytes()) ASSERT_EQ(b, 160);
  EXPECT_EQ(dispatches, 1u);
  ASSERT_TRUE(resource);
  // Two operations are counted against one dispatch, which is the point of the fusion.
  EXPECT_EQ(resource->fused_operation_count, 2u);
  EXPECT_EQ(resource->upload_bytes, 4096u);
  // The shared operand is counted once: 64 * 64 is 4096 bytes, not 8192 for two uses.
  EXPECT_EQ(resource->auxiliary_bytes, 4096u);
  EXPECT_EQ(resource->parameter_bytes, 16u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].variant_name, "__internal_multiply_screen");
  EXPECT_EQ(records[0].dispatches, 1u);
  // Two different operands do not fuse.
  auto other = pool_cpu_test::shared_native(pool_cpu_test::bytes_image(1, 64, 64, std::vector<std::uint8_t>(64 * 64, 128)),
                                            std::string("L"));
  // The second operand holds the same bytes as the first, and the auxiliary entries still name the
  // first one's pixels. The pair is refused all the same, so what counts is that both operations
  // refer to one operand, not that the contents are equal.
  const std::vector<ImageOp> split = {ImageOp(ImageOp::Multiply{operand}), ImageOp(ImageOp::Screen{other})};
  EXPECT_FALSE(pge::try_native_byte_op(*ctx, split, aux, image, std::string_view("L")).has_value());
}

TEST(GpuNativeByteOp, AdmissionRefusals) {
  const DynamicImage l = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 5, 1, 1);
  const DynamicImage la = pool_cpu_test::patterned(DynamicTag::ImageLumaA8, 5, 1, 1);
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 5, 1, 1);
  // Keeps the yes or no answer and drops the code that comes with it. Several operations below
  // hold a null operand, which is allowed here because the decision is made from kind, image and
  // mode.
  const auto admits = [](const ImageOp& op, const DynamicImage& image, ModeName mode) {
    return pge::native_byte_op_code(op, image, mode).first;
  };
  EXPECT_FALSE(admits(ImageOp(ImageOp::Posterize{0}), l, std::string_view("L")));
  EXPECT_FALSE(admits(ImageOp(ImageOp::Posterize{9}), l, std::string_view("L")));
  EXPECT_FALSE(admits(ImageOp(ImageOp::Brightness{0.1234}), l, std::string_view("L")));
  // Brightness is admitted for LA while Solarize on the next line is not, so each operation has
  // its own set of layouts.
  EXPECT_TRUE(admits(ImageOp(ImageOp::Brightness{1.5}), la, std::string_view("LA")));
  EXPECT_FALSE(admits(ImageOp(ImageOp::Solarize{3}), la, std::string_view("LA")));
  EXPECT_FALSE(admits(ImageOp(ImageOp::Invert{}), rgba, std::string_view("RGBX")));
  EXPECT_FALSE(admits(ImageOp(ImageOp::LogicalAnd{nullptr}), l, std::nullopt));  // mode "1" required
  EXPECT_FALSE(admits(ImageOp(ImageOp::InvertChops{}), l, std::string_view("L")));
  EXPECT_FALSE(admits(ImageOp(ImageOp::AlphaComposite{{1, 0}, {0, 0}, nullptr}), rgba, std::string_view("RGBA")));
  // Two-channel storage without a mode is not taken for PA, so alpha has to be put under LA
  // instead, which the next line confirms.
  EXPECT_FALSE(admits(ImageOp(ImageOp::PutAlpha{1, mavrel::image::PixelMode::PA}), la, std::nullopt));
  EXPECT_TRUE(admits(ImageOp(ImageOp::PutAlpha{1, mavrel::image::PixelMode::LA}), la, std::nullopt));
  EXPECT_EQ(pge::native_byte_op_code(ImageOp(ImageOp::Multiply{nullptr}), rgba, std::string_view("CMYK")),
            (std::pair<bool, std::uint32_t>{true, 4}));
  // A factor whose separate multiply and add differ from the fused blend for some byte pair.
  bool some_refused = false;
  // Collects whether at least one of the factors is refused, without tying the test to a
  // particular one.
  for (double f : {0.1, 0.3, 0.7, 0.9, 1.7}) some_refused |= !pge::native_blend_factor_exact(f);
  EXPECT_TRUE(some_refused);
}

// Runs `kernel` on a fresh working set of `capacity` words.
template <class Kernel>
mavrel::CoreResult<DynamicImage> on_set(std::uint32_t capacity, Kernel&& kernel) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  // Returns an error in place of an ASSERT, which can only be used in functions that return void.
  // A failed acquisition is passed on in the same way, so the caller sees it as an unexpected
  // error text.
  if (!ctx) return std::unexpected(mavrel::CoreError::InternalError("no context"));
  auto set = pge::acquire_working_buffers(*ctx, capacity);
  if (!set) return std::unexpected(set.error());
  return kernel(*ctx, *set);
}

// Calls the kernels directly, without the try_ entries that would have refused these inputs. It
// shows that a kernel checks its own preconditions and returns an error for wrong storage, a set
// that is too small, a missing operand or an operation it does not implement.
TEST(GpuNativeKernels, BrokenInvariantsAreTheKernelsErrors) {
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 4, 1);
  const DynamicImage l = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 8, 4, 1);
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 8, 4, 1);
  struct Expect {
    // Deferred, so each case acquires its working set when the loop reaches it and not while the
    // table is being built.
    std::function<mavrel::CoreResult<DynamicImage>()> run;
    const char* text;
  };
  // The plans are valid ones for 8x4 images, so a failure below comes from the mismatched argument
  // and not from the plan. Each is dereferenced unchecked, which requires that these small sizes
  // are always accepted.
  const auto crop_plan = *pge::plan_native_crop_rgb(8, 4, 0, 0, 8, 4, 65535, 1u << 27, 1u << 28);
  const auto flip_plan = *pge::plan_native_flip(8, 4, 1, 65535, 1u << 27, 1u << 28);
  const auto alpha_plan = *pge::plan_native_putalpha_data_rgb(8, 4, 65535, 1u << 27, 1u << 28);
  const Expect cases[] = {
      {[&] { return on_set(64, [&](GpuContext& c, auto& s) { return pge::gpu_native_crop_rgb(c, l, 0, 0, crop_plan, s); }); },
       "internal error: GPU native RGB Crop storage variant mismatch"},
      {[&] { return on_set(1, [&](GpuContext& c, auto& s) { return pge::gpu_native_crop_rgb(c, rgb, 0, 0, crop_plan, s); }); },
       "GPU native RGB Crop exceeds adapter buffer limits"},
      {[&] {
         // One word is too few: the 8x4 image has 32 bytes, which take 8 words. The other byte
         // cases use 64 words so that the capacity check passes and the later checks are reached.
         return on_set(1, [&](GpuContext& c, auto& s) {
           return pge::gpu_native_byte_op(c, ImageOp(ImageOp::Invert{}), l, nullptr, 1, std::nullopt, false, s);
         });
       },
       "internal error: GPU native byte operation exceeds its working set"},
      {[&] {
         return on_set(64, [&](GpuContext& c, auto& s) {
           return pge::gpu_native_byte_op(c, ImageOp(ImageOp::Multiply{nullptr}), l, nullptr, 1, std::nullopt, false, s);
         });
       },
       "internal error: GPU native byte operation layout mismatch"},
      {[&] {
         return on_set(64, [&](GpuContext& c, auto& s) {
           // Flip is not a byte operation. Passing an operand leads the kernel to treat it as a
           // binary one, and the error says so.
           return pge::gpu_native_byte_op(c, ImageOp(ImageOp::Flip{}), l, &l, 1, std::nullopt, false, s);
         });
       },
       "internal error: unsupported native binary GPU operation"},
      {[&] { return on_set(64, [&](GpuContext& c, auto& s) { return pge::gpu_native_flip(c, rgb, 1, flip_plan, s); }); },
       "internal error: GPU native Flip does not match its checked row layout"},
      {[&] {
         return on_set(64, [&](GpuContext& c, auto& s) {
           return pge::gpu_native_transpose(c, ImageOp(ImageOp::Flip{}), rgb, std::nullopt, s, false);
         });
       },
       "internal error: GPU native dispatch requires one transpose"},
      {[&] {
         return on_set(64, [&](GpuContext& c, auto& s) {
           // The final true asks for the mapped upload, while the case before passes false and
           // fails on the operation kind instead.
           return pge::gpu_native_transpose(c, ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90}), rgba,
                                            std::nullopt, s, true);
         });
       },
       "internal error: GPU mapped transpose upload requires supported shared Metal storage"},
      {[&] {
         return on_set(64, [&](GpuContext& c, auto& s) { return pge::gpu_native_putalpha_data_rgb(c, rgba, l, alpha_plan, s); });
       },
       "internal error: GPU native RGB PutAlphaData requires RGB and L storage"},
      {[&] {
         return on_set(64, [&](GpuContext& c, auto& s) { return pge::gpu_native_composite(c, rgb, l, l, 3, 1, 0, s); });
       },
       "internal error: GPU native composite layout mismatch"},
  };
  for (const Expect& e : cases) {
    auto got = e.run();
    ASSERT_FALSE(got.has_value()) << e.text;
    // Searches for the text inside the message, so added context around it does not fail the test.
    EXPECT_NE(got.error().text().find(e.text), std::string::npos) << got.error().text();
  }
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  // The errors have to be found before anything wrong reaches the device, so no fault may be
  // pending at the end.
  EXPECT_EQ(pge::take_gpu_fault(*ctx), std::nullopt);
}

TEST(GpuNativeKernels, CoverageNamesTheInternalVariant) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 10, 10, 1);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Crop{1, 1, 9, 9})};
  auto& coverage = pge::gpu_shader_coverage();
  const bool was_on = coverage.set_enabled(true);
  // Discards records from before the crop, because the test expects exactly one afterwards.
  coverage.take();
  auto got = pge::try_native_crop_rgb(*ctx, ops, rgb, std::nullopt);
  const auto records = coverage.take();
  coverage.set_enabled(was_on);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (pge::ShaderCoverageRecord{"__internal_crop_native_rgb", "crop_native_rgb.wgsl", 1, 1}));
}

}  // namespace

namespace {

namespace pgr = mavrel::compute::pool_gpu;

// Pins the telemetry of five kernels on the same small size, so a change in padding or in the
// number of transfers shows up as a changed number. Each kernel has to finish in one dispatch.
TEST(GpuNativeKernels, ResourceFiguresOfEachKernel) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  // 5 x 3 images: L 15 bytes (16 padded), LA 30 (32), RGB 45 (48), RGBA 60.
  const auto l_px = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 5, 3, 1);
  const auto rgb_px = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 5, 3, 2);
  const auto rgba_px = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 5, 3, 3);
  const Operand rgb_b = operand_like(rgb_px, "RGB", 4);
  const Operand mask = operand_like(l_px, "L", 5);
  struct Row {
    const char* name;
    std::function<pgr::NativeAttempt()> run;
    // Expected figures in bytes, except for copies, which is a count. They follow the order of the
    // fields checked at the end of the loop.
    std::uint64_t upload, readback, aux, params, copies;
  };
  std::vector<GpuAuxInputs> composite_aux(1);
  composite_aux[0].second = rgb_b.pixels;
  composite_aux[0].mask = mask.pixels;
  const std::vector<ImageOp> composite = {ImageOp(ImageOp::CompositeModule{false, rgb_b.record, mask.record})};
  const std::vector<ImageOp> put = {
      ImageOp(ImageOp::PutAlphaData{mavrel::image::PixelMode::RGB, std::make_shared<const DynamicImage>(l_px.clone())})};
  const std::vector<ImageOp> flip = {ImageOp(ImageOp::Flip{})};
  const std::vector<ImageOp> rot = {ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90})};
  const std::vector<ImageOp> invert = {ImageOp(ImageOp::Invert{})};
  const std::vector<GpuAuxInputs> none(1);
  // Composite uploads two RGB images of 48 bytes and a mask of 16, 112 in all, and lists 64 of
  // them as auxiliary. PutAlphaData keeps its 16 mask bytes out of the upload figure and reads
  // back 15 pixels of 4 bytes. Flip pads each row by itself: 5 bytes become 8, and three rows make
  // 24 instead of 16.
  const Row rows[] = {
      {"composite", [&] { return pgr::try_native_composite(*ctx, composite, composite_aux, rgb_px, std::nullopt); },
       2 * 48 + 16, 48, 48 + 16, 32, 4},
      {"putalpha data", [&] { return pgr::try_native_putalpha_data_rgb(*ctx, put, rgb_px, std::nullopt); }, 48, 60, 16,
       16, 3},
      {"flip", [&] { return pgr::try_native_flip_rows(*ctx, flip, l_px, std::nullopt); }, 24, 24, 0, 16, 3},
      {"transpose", [&] { return pgr::try_native_transpose(*ctx, rot, rgb_px, std::nullopt); }, 48, 48, 0, 32, 2},
      {"invert", [&] { return pgr::try_native_byte_op(*ctx, invert, none, rgba_px, std::string_view("RGBA")); }, 60,
       60, 0, 20, 3},
  };
  for (const Row& r : rows) {
    const bool was = mavrel::compute::set_pipeline_telemetry(true);
    mavrel::compute::take_dispatch_count();
    // Takes the old resource record too, so a kernel that recorded nothing cannot pass on the
    // figures of the row before.
    mavrel::compute::take_resource_record();
    auto got = r.run();
    const auto dispatches = mavrel::compute::take_dispatch_count();
    const auto res = mavrel::compute::take_resource_record();
    mavrel::compute::set_pipeline_telemetry(was);
    ASSERT_TRUE(got && *got) << r.name;
    EXPECT_EQ(dispatches, 1u) << r.name;
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->upload_bytes, r.upload) << r.name;
    EXPECT_EQ(res->readback_bytes, r.readback) << r.name;
    EXPECT_EQ(res->auxiliary_bytes, r.aux) << r.name;
    EXPECT_EQ(res->parameter_bytes, r.params) << r.name;
    EXPECT_EQ(res->full_frame_copy_count, r.copies) << r.name;
    // Only a lower bound, because buffers kept from earlier kernels can add to the retained total.
    EXPECT_GE(res->retained_cache_bytes, 5128u) << r.name;
  }
}

}  // namespace

namespace {

namespace pgx = mavrel::compute::pool_gpu;

// The plans are pure arithmetic on sizes and on limits passed as arguments, so these bounds are
// tested without a device or any large allocation.
TEST(GpuNativePlans, CropAndMergeBounds) {
  // 4096 x 4096 = 2^24 source pixels pass; one more column is refused.
  EXPECT_TRUE(pgx::plan_native_crop_rgb(4096, 4096, 0, 0, 1, 1, 65535, 1u << 30, 1u << 30));
  EXPECT_FALSE(pgx::plan_native_crop_rgb(4097, 4096, 0, 0, 1, 1, 65535, 1u << 30, 1u << 30));
  // A box touching the right and bottom edges is admitted, one column beyond is not.
  EXPECT_TRUE(pgx::plan_native_crop_rgb(10, 10, 5, 5, 10, 10, 65535, 1u << 27, 1u << 28));
  EXPECT_FALSE(pgx::plan_native_crop_rgb(10, 10, 5, 5, 11, 10, 65535, 1u << 27, 1u << 28));
  const auto one = pgx::plan_native_crop_rgb(10, 10, 3, 3, 4, 4, 65535, 1u << 27, 1u << 28);
  ASSERT_TRUE(one);
  // 10 * 10 * 3 is 300 bytes, already a multiple of 4, so rounding adds nothing even though the
  // box is a single pixel.
  EXPECT_EQ(one->in_bytes_rounded, 300u);  // the whole source goes up
  EXPECT_EQ(one->out_bytes_rounded, 4u);   // one word comes back
  const auto merge = pgx::plan_native_merge_rgb(1, 1, 65535, 1u << 27, 1u << 28);
  ASSERT_TRUE(merge);
  // One pixel has 3 bytes, which round up to one whole word.
  EXPECT_EQ(merge->output_transfer, 4u);
  EXPECT_FALSE(pgx::plan_native_merge_rgb(4097, 4096, 65535, 1u << 30, 1u << 30));
  // With 0 in place of 65535 even a 4x4 merge has no valid plan.
  EXPECT_FALSE(pgx::plan_native_merge_rgb(4, 4, 0, 1u << 27, 1u << 28));
}

// The second band claims mode "L" but stores 16-bit samples. The kernel is called directly with a
// valid plan, and it has to notice from the storage that the band is not what its mode says.
TEST(GpuNativeMerge, A16BitBandAtRunTimeIsTheKernelsError) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  const DynamicImage first = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 4, 2, 1);
  std::vector<mavrel::image::CoreImage> bands;
  bands.push_back(native_band(first.clone()));
  bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma16, 4, 2, 2), std::string("L")));
  bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, 4, 2, 3)));
  const auto plan = pgx::plan_native_merge_rgb(4, 2, 65535, 1u << 27, 1u << 28);
  ASSERT_TRUE(plan);
  // The set is sized from the plan, so the call cannot fail for lack of space and the band check
  // is what answers.
  auto set = pgx::acquire_working_buffers(*ctx, static_cast<std::uint32_t>(plan->working_words));
  ASSERT_TRUE(set);
  auto got = pgx::gpu_native_merge_rgb(*ctx, first, bands, 3, *plan, *set);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "internal error: GPU native RGB Merge auxiliary bands must stay in L mode");
}

TEST(GpuNativePaste, MaskValuesZeroFullAndHalf) {
  // One destination row of 0s, a source row of 255s, masks 0, 255 and 128.
  NativeCase c;
  c.image = pool_cpu_test::bytes_image(1, 3, 1, {0, 0, 0});
  c.mode = "L";
  // The pixel member is left null here. The auxiliary entry below takes its pixels from the record
  // instead.
  const Operand source{pool_cpu_test::shared_native(pool_cpu_test::bytes_image(1, 3, 1, {255, 255, 255}),
                                                    std::string("L")),
                       nullptr};
  const Operand mask{pool_cpu_test::shared_native(pool_cpu_test::bytes_image(1, 3, 1, {0, 255, 128}),
                                                  std::string("L")),
                     nullptr};
  ImageOp::Paste p;
  p.width = 3;
  p.height = 1;
  p.image = source.record;
  p.mask = mask.record;
  c.ops.push_back(ImageOp(p));
  c.aux.resize(1);
  c.aux[0].second = *source.record->pixels();
  c.aux[0].mask = *mask.record->pixels();
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  auto got = pgx::try_native_paste_masked(*ctx, c.ops, c.aux, c.image, std::string_view("L"));
  ASSERT_TRUE(got && *got);
  // Mask 0 keeps the destination's 0 and mask 255 takes the source's 255. Mask 128 gives 255 * 128
  // / 255 = 128. The literal values are checked first, so an error shared by the GPU and the CPU
  // would still be seen.
  EXPECT_EQ(pool_cpu_test::bytes_of(**got), (std::vector<std::uint8_t>{0, 255, 128}));
  expect_native_equals_cpu(c, pgx::try_native_paste_masked, "masked Paste 0/255/128");
}

// A working set goes back to the pool only after a kernel succeeds. The failed crop leaves the
// pool empty, and the good one that follows leaves exactly one set in it.
TEST(GpuNativeKernels, AFailedKernelLeavesThePoolAsItWas) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  // Empties the pool first, because sets kept from earlier tests would upset both counts.
  pgx::reset_gpu_caches(*ctx);
  const DynamicImage l = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 8, 4, 1);
  const auto plan = *pgx::plan_native_crop_rgb(8, 4, 0, 0, 8, 4, 65535, 1u << 27, 1u << 28);
  auto failed = pgx::with_working_set(*ctx, plan.words, [&](pgx::GpuWorkingBuffers& set) {
    return pgx::gpu_native_crop_rgb(*ctx, l, 0, 0, plan, set);  // L storage: the kernel's error
  });
  EXPECT_FALSE(failed);
  {
    // The lock is held just for this check. The inner scope releases it before the next kernel
    // runs, since that kernel has to reach the pool as well.
    auto guard = ctx->working_pool_lock.lock();
    EXPECT_TRUE(ctx->working_buffers.empty());
  }
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 4, 1);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Crop{0, 0, 8, 4})};
  auto ok = pgx::try_native_crop_rgb(*ctx, ops, rgb, std::nullopt);
  ASSERT_TRUE(ok && *ok);
  auto guard = ctx->working_pool_lock.lock();
  EXPECT_EQ(ctx->working_buffers.size(), 1u);
}

}  // namespace

namespace {

namespace pgf = mavrel::compute::pool_gpu;

// Lowers the device's workgroup limit while alive, so that grids fold into
// two dimensions at small sizes.
class ShrunkenWorkgroupLimit {
 public:
  // Saves the old limit in the initializer list, before the body overwrites it.
  ShrunkenWorkgroupLimit(GpuContext& ctx, std::uint32_t limit)
      : ctx_(ctx), saved_(ctx.limits.max_compute_workgroups_per_dimension) {
    ctx_.limits.max_compute_workgroups_per_dimension = limit;
  }
  // Restores the limit on every way out of the scope, including the early return of a failed
  // ASSERT, so later tests see the real device limit.
  ~ShrunkenWorkgroupLimit() { ctx_.limits.max_compute_workgroups_per_dimension = saved_; }

 private:
  // Held by reference, so the context has to outlive this object.
  GpuContext& ctx_;
  std::uint32_t saved_;
};

TEST(GpuNativeKernels, FoldedGridsMatchCpu) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_TRUE(ctx);
  // Stays in force until the test ends. The harness calls test_context() itself, so the lowered
  // limit reaches its kernels because both calls yield the same context.
  ShrunkenWorkgroupLimit shrink(*ctx, 8);
  {  // composite: 64 groups of 64 words -> 8 x 8
    NativeCase c;
    // 64 * 64 RGBA pixels are 4096 words, or 64 groups of 64. That is over the limit of 8 in one
    // dimension and exactly the most that 8 x 8 can hold.
    c.image = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 64, 64, 1);
    c.mode = "RGBA";
    const Operand b = operand_like(c.image, "RGBA", 2);
    const Operand mask = operand_like(pool_cpu_test::patterned(DynamicTag::ImageLuma8, 64, 64, 3), "L", 3);
    c.ops.push_back(ImageOp(ImageOp::CompositeModule{false, b.record, mask.record}));
    c.aux.resize(1);
    c.aux[0].second = b.pixels;
    c.aux[0].mask = mask.pixels;
    expect_native_equals_cpu(c, pgf::try_native_composite, "folded composite");
  }
  {  // masked RGBA paste: 64 workgroups folded into 8 x 8
    NativeCase c;
    c.image = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 64, 64, 4);
    c.mode = "RGBA";
    const Operand src = operand_like(pool_cpu_test::patterned(DynamicTag::ImageRgba8, 40, 30, 5), "RGBA", 5);
    const Operand mask = operand_like(pool_cpu_test::patterned(DynamicTag::ImageLuma8, 40, 30, 6), "L", 6);
    ImageOp::Paste p;
    p.x = 7;
    // Clips the top three rows, so 27 of the 30 source rows are visible while the grid is folded.
    // Offsets and folding are thereby tested together.
    p.y = -3;
    p.width = 40;
    p.height = 30;
    p.image = src.record;
    p.mask = mask.record;
    c.ops.push_back(ImageOp(p));
    c.aux.resize(1);
    c.aux[0].second = src.pixels;
    c.aux[0].mask = mask.pixels;
    expect_native_equals_cpu(c, pgf::try_native_paste_masked, "folded masked RGBA Paste");
  }
  {  // flip rows: 1,024 words, 16 groups -> 8 x 2
    NativeCase c;
    // 4096 one-byte pixels pack into 1024 words, and with 64 words to a group that makes 16
    // groups.
    c.image = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 64, 64, 7);
    c.mode = "L";
    c.ops.push_back(ImageOp(ImageOp::Flip{}));
    c.aux.resize(1);
    expect_native_equals_cpu(c, plain_entry(pgf::try_native_flip_rows), "folded Flip");
  }
  {  // merge: 16,384 groups, 64 workgroups -> 8 x 8
    // Larger than the other cases, because a merge handles several pixels at a time: 65,536 pixels
    // make 16,384 groups of four.
    const DynamicImage first = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 256, 256, 8);
    std::vector<mavrel::image::CoreImage> bands;
    bands.push_back(native_band(first.clone()));
    bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, 256, 256, 9)));
    bands.push_back(native_band(pool_cpu_test::patterned(DynamicTag::ImageLuma8, 256, 256, 10)));
    ImageOp::Merge m;
    m.target = mavrel::image::ImageMode::RGB;
    m.bands = std::make_shared<const std::vector<mavrel::image::CoreImage>>(std::move(bands));
    m.mode = "RGB";
    NativeCase c{first.clone(), std::string("L"), {ImageOp(m)}, {}};
    c.aux.resize(1);
    expect_native_equals_cpu(c, plain_entry(pgf::try_native_merge_rgb), "folded Merge");
  }
  // Plans that cannot fold refuse instead.
  const std::vector<ImageOp> crop = {ImageOp(ImageOp::Crop{0, 0, 64, 64})};
  EXPECT_FALSE(pgf::try_native_crop_rgb(*ctx, crop, pool_cpu_test::patterned(DynamicTag::ImageRgb8, 64, 64, 1),
                                        std::nullopt)
                   .has_value());
  // A grid over the device limit would show up as a fault, so this confirms that neither the
  // folded runs nor the refused crop left one.
  EXPECT_EQ(pgf::take_gpu_fault(*ctx), std::nullopt);
}

}  // namespace

namespace {

// Candidates only. The test below asks the kernel about each one, so an entry here does not claim
// that any operation admits it.
constexpr ByteCaseMode OTHER_LAYOUT_MODES[] = {
    {DynamicTag::ImageLuma8, "1"},    {DynamicTag::ImageLuma8, "P"},     {DynamicTag::ImageLuma8, ""},
    {DynamicTag::ImageLumaA8, "La"},  {DynamicTag::ImageLumaA8, "PA"},   {DynamicTag::ImageLumaA8, ""},
    {DynamicTag::ImageRgb8, "HSV"},   {DynamicTag::ImageRgb8, "YCbCr"},  {DynamicTag::ImageRgb8, ""},
    {DynamicTag::ImageRgba8, "RGBa"}, {DynamicTag::ImageRgba8, "RGBX"}, {DynamicTag::ImageRgba8, "CMYK"},
    {DynamicTag::ImageRgba8, ""}};

// Every mode the kernel's table admits beyond the canonical ones, against the CPU.
TEST(GpuNativeByteOp, EveryAdmittedLayoutModeMatchesCpu) {
  for (const ByteCaseMode& m : OTHER_LAYOUT_MODES) {
    // A single pixel is enough to ask for admission, which depends on kind, storage and mode. The
    // full range of sizes runs only after a yes.
    const DynamicImage probe = pool_cpu_test::patterned(m.tag, 1, 1, 1);
    const ModeName mode = *m.mode ? ModeName(m.mode) : std::nullopt;
// Asks with a null operand and then runs the cases with real ones. Combinations that are refused
// are skipped, because the harness would count a refusal as a failure. The macro expands to a
// complete if statement, so its uses need no semicolon.
#define MAVREL_LAYOUT_CASE(Kind)                                                                            \
  if (pgb::native_byte_op_code(ImageOp(ImageOp::Kind{nullptr}), probe, mode).first) {                       \
    run_byte_cases(#Kind, [](const Operand& b) { return ImageOp(ImageOp::Kind{b.record}); }, {m}, true);    \
  }
    MAVREL_LAYOUT_CASE(Multiply)
    MAVREL_LAYOUT_CASE(Screen)
    MAVREL_LAYOUT_CASE(Darker)
    MAVREL_LAYOUT_CASE(Lighter)
    MAVREL_LAYOUT_CASE(Difference)
    MAVREL_LAYOUT_CASE(Overlay)
    MAVREL_LAYOUT_CASE(HardLight)
    MAVREL_LAYOUT_CASE(SoftLight)
    MAVREL_LAYOUT_CASE(AddModulo)
    MAVREL_LAYOUT_CASE(SubtractModulo)
#undef MAVREL_LAYOUT_CASE
    if (pgb::native_byte_op_code(ImageOp(ImageOp::BlendModule{0.5, nullptr}), probe, mode).first) {
      // Uses one fixed factor, the same in the question and in the run, because admission can
      // depend on the factor as well as on the mode.
      run_byte_cases("BlendModule", [](const Operand& b) { return ImageOp(ImageOp::BlendModule{0.5, b.record}); },
                     {m}, true);
    }
    if (pgb::native_byte_op_code(ImageOp(ImageOp::Duplicate{}), probe, mode).first) {
      run_byte_cases("Duplicate", [](const Operand&) { return ImageOp(ImageOp::Duplicate{}); }, {m}, false);
    }
  }
}

}  // namespace
