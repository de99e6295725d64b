/*
 * Exercises deferred image operations: apply_op links an operation onto a shared chain over a
 * parent image, and the work waits until pixels, size or mode are asked for. Results and errors
 * are stored in cells that copies of a pipeline share. A filled cell can serve a later extension
 * as its checkpoint, so that only the operations after it run. Most tests use a fixture that
 * counts evaluations through a replaceable evaluator, while the rest work on bare chains and check
 * how flattened lists share storage and how long chains are released. Reading pixels changes what
 * the next apply_op records, so the order of calls inside a test matters.
 */
#include "image/front/lazy.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "compute/engine/output_mode.hpp"
#include "compute/engine/planner.hpp"
#include "compute/engine/registry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"

namespace mavrel::image {
namespace {

using compute::BackendKind;
using compute::ImageOp;
using compute::ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;
using F = compute::ResampleFilter;

// Throws on failure, so a mode that cannot be created fails the test with the library's own error
// text.
CoreImage make_image(const char* mode, std::uint32_t w, std::uint32_t h, std::uint32_t colour = 0) {
  auto img = CoreImage::create(mode, w, h, colour);
  if (!img) throw std::runtime_error(img.error().text());
  return std::move(*img);
}

// Builds a one-channel image from exact samples, row by row. The buffer is dereferenced unchecked,
// so there must be w * h of them.
CoreImage grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> samples) {
  CoreImage::Native n;
  n.layout = PixelLayout::L8;
  n.pixels = std::make_shared<const DynamicImage>(*raster::L8Buffer::from_raw(w, h, {samples.begin(), samples.end()}));
  return CoreImage(std::move(n));
}

// The palette is a run of RGB triples picked by index. The alpha table goes by index too and may
// be shorter than the palette, as in the test that passes one alpha for two colours.
CoreImage indexed(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> indices, Bytes palette,
                  Bytes alpha = {}) {
  CoreImage::Indexed ix;
  ix.indices = *raster::L8Buffer::from_raw(w, h, {indices.begin(), indices.end()});
  ix.palette = std::move(palette);
  ix.palette_alpha = std::move(alpha);
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

// An opened image whose decoding fails, counting its attempts.
CoreImage failing_file(std::shared_ptr<std::atomic<int>> attempts) {
  auto source = std::make_shared<EncodedSource>();
  source->bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  // Capturing the shared pointer by value keeps the counter alive as long as the source, and lets
  // the test read it afterwards.
  source->fill_pixels = [attempts](const EncodedSource&) -> CoreResult<SharedPixels> {
    attempts->fetch_add(1);
    return std::unexpected(CoreError::IOError("cannot load this image"));
  };
  CoreImage::Encoded e;
  e.source = std::move(source);
  e.cache = compute::new_materialized_cache();
  return CoreImage(std::move(e));
}

// The reference points into the image, so it is usable only while that image lives and keeps its
// form. On a temporary, read the field within the same expression; before a lock, take a copy.
const CoreImage::Pipeline& pipe(const CoreImage& image) {
  const auto* p = image.get_if<CoreImage::Pipeline>();
  if (p == nullptr) throw std::runtime_error("not a pipeline");
  return *p;
}

// Lists the operations oldest first, the order in which they run from the parent.
std::vector<ImageOpKind> kinds(const CoreImage& image) {
  std::vector<ImageOpKind> out;
  for (const ImageOp& op : *flatten_op_chain(pipe(image).ops)) out.push_back(op.kind());
  return out;
}

// Compares contents without the pixel layout, so tests that care about the layout check the tag as
// well.
std::vector<std::uint8_t> shared_bytes(const SharedPixels& px) {
  const auto b = px->as_bytes();
  return {b.begin(), b.end()};
}

// Forces evaluation, and so fills the cell that a later apply_op may adopt as its checkpoint.
// Tests that expect an error call pixels() directly, because this throws.
SharedPixels pixels_of(const CoreImage& image) {
  auto px = image.pixels();
  if (!px) throw std::runtime_error(px.error().text());
  return *px;
}

// Counts the pipeline fills through the evaluator slot while delegating to
// the real evaluation.
std::atomic<int> g_pipeline_fills{0};

// Replaces the evaluator shared by all images for the length of one test, so that a test can tell
// a stored result from a new computation.
class LazyImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global, so it must be reset or the fills of an earlier test would be counted
    // here.
    g_pipeline_fills = 0;
    PipelineEvaluator counting;
    counting.pixels = [](const CoreImage::Pipeline& p) {
      g_pipeline_fills.fetch_add(1);
      return fill_pipeline_pixels(p);
    };
    // Planning goes straight to the real functions. Asking for a size or mode therefore leaves the
    // counter alone, which lets a test show that planning computed no pixels.
    counting.planned_mode = fill_planned_mode;
    counting.planned_size = fill_planned_size;
    // Installing returns the evaluator that was active. TearDown puts it back, and googletest runs
    // that even when an ASSERT ended the test early.
    previous_ = install_pipeline_evaluator(counting);
  }
  void TearDown() override { install_pipeline_evaluator(previous_); }
  PipelineEvaluator previous_;
};

TEST_F(LazyImages, ApplyingTwiceExtendsOnePipeline) {
  const CoreImage rgb = make_image("RGB", 4, 3, 0x102030);
  const CoreImage once = rgb.apply_op(ImageOp::Invert{});
  const auto& p1 = pipe(once);
  ASSERT_NE(p1.parent, nullptr);
  // The parent is a separate image object over the same buffer: comparing pointers shows that no
  // pixels were copied.
  EXPECT_EQ(p1.parent->get_if<CoreImage::Native>()->pixels, rgb.get_if<CoreImage::Native>()->pixels);
  EXPECT_EQ(p1.ops->count, 1u);
  EXPECT_EQ(p1.requested_backend, std::nullopt);
  EXPECT_EQ(p1.mode, std::nullopt);
  EXPECT_EQ(p1.format, std::nullopt);
  EXPECT_FALSE(p1.checkpoint);

  const CoreImage twice = once.apply_op(ImageOp::Mirror{});
  const auto& p2 = pipe(twice);
  EXPECT_EQ(p2.parent, p1.parent);  // the same parent, shared
  EXPECT_EQ(p2.ops->count, 2u);
  EXPECT_EQ(p2.ops->prev, p1.ops);  // the earlier operation is shared, not copied
  // The longer chain has a different result, so it needs its own cell. Sharing one would hand the
  // inverted pixels to a reader of the mirrored image, or the reverse.
  EXPECT_NE(p2.cache, p1.cache);
  EXPECT_EQ(kinds(twice), (std::vector<ImageOpKind>{ImageOpKind::Invert, ImageOpKind::Mirror}));
  EXPECT_EQ(kinds(once), (std::vector<ImageOpKind>{ImageOpKind::Invert}));
  // Inverting turns 0x10, 0x20, 0x30 into 0xEF, 0xDF, 0xCF, and mirroring a single-colour image
  // changes nothing.
  EXPECT_EQ(shared_bytes(pixels_of(twice)), shared_bytes(pixels_of(make_image("RGB", 4, 3, 0xEFDFCF))));
}

TEST_F(LazyImages, ComputedPixelsBecomeTheCheckpointOfAModeKeepingExtension) {
  const CoreImage l = grey(2, 2, {1, 2, 3, 4});
  const CoreImage flipped = l.apply_op(ImageOp::Flip{});
  // Swaps the two rows. Reading the pixels here is also what fills the cell; without it the
  // extension below would have no checkpoint.
  ASSERT_EQ(shared_bytes(pixels_of(flipped)), (std::vector<std::uint8_t>{3, 4, 1, 2}));

  const CoreImage inverted = flipped.apply_op(ImageOp::Invert{});
  const auto& p = pipe(inverted);
  ASSERT_TRUE(p.checkpoint);
  EXPECT_EQ(p.checkpoint->cache, pipe(flipped).cache);
  // The count is how many leading operations the cell already covers. Evaluation resumes after
  // them, here at the Invert.
  EXPECT_EQ(p.checkpoint->count, 1u);

  // Only the Invert runs: the Flip's result is reused.
  const bool was = compute::set_pipeline_telemetry(true);
  const auto px = pixels_of(inverted);
  const compute::TelemetryValue t = compute::take_pipeline_telemetry();
  compute::set_pipeline_telemetry(was);
  // 255 minus each of 3, 4, 1, 2. Together with the operation count of 1 below, this shows the run
  // started from the flipped pixels.
  EXPECT_EQ(shared_bytes(px), (std::vector<std::uint8_t>{252, 251, 254, 253}));
  ASSERT_FALSE(t.is_none());
  for (const auto& item : *t.as_dict()) {
    if (item.key == "operation_count") {
      EXPECT_EQ(*item.value.as_int(), 1u);
    }
  }

  // The latest computed result is the one reused.
  const CoreImage mirrored = inverted.apply_op(ImageOp::Mirror{});
  ASSERT_TRUE(pipe(mirrored).checkpoint);
  EXPECT_EQ(pipe(mirrored).checkpoint->cache, pipe(inverted).cache);
  EXPECT_EQ(pipe(mirrored).checkpoint->count, 2u);
  EXPECT_EQ(shared_bytes(pixels_of(mirrored)), (std::vector<std::uint8_t>{251, 252, 253, 254}));

  // An extension of an uncomputed pipeline inherits that pipeline's checkpoint.
  const CoreImage solarized = flipped.apply_op(ImageOp::Solarize{0});
  const CoreImage then_mirrored = solarized.apply_op(ImageOp::Mirror{});
  ASSERT_TRUE(pipe(then_mirrored).checkpoint);
  EXPECT_EQ(pipe(then_mirrored).checkpoint->cache, pipe(flipped).cache);
  EXPECT_EQ(pipe(then_mirrored).checkpoint->count, 1u);
  EXPECT_EQ(shared_bytes(pixels_of(then_mirrored)), (std::vector<std::uint8_t>{251, 252, 253, 254}));
  // Evaluating the longer chain leaves the cell of the uncomputed step in between empty.
  EXPECT_FALSE(pipe(solarized).cache->is_filled());
}

TEST_F(LazyImages, AnExtensionOfComputedPixelsSeesTheModeOfARunFromTheParent) {
  // An "LA" image keeps no mode name of its own (its storage implies it);
  // a run from the parent hands "LA" to every operation, and so must the
  // run that continues from a computed intermediate: a Rotate's fill of
  // grey 250, alpha 155 is grey and alpha there only when told "LA".
  auto la = raster::La8Buffer::zeroed(6, 4);
  // 6 * 4 pixels of two samples each make 48 distinct values, 40 to 87, so a misplaced pixel would
  // show up in the comparison.
  for (std::size_t i = 0; i < la.sample_count(); ++i) la.samples_mut()[i] = static_cast<std::uint8_t>(40 + i);
  CoreImage::Native n;
  n.layout = PixelLayout::La8;
  n.pixels = std::make_shared<const DynamicImage>(std::move(la));
  const CoreImage base(std::move(n));
  ImageOp::Rotate r;
  r.resample = F::Bilinear;
  // Expanding the canvas at 45 degrees leaves corners that no source pixel reaches, which is where
  // the fill colour can be checked.
  r.expand = true;
  r.angle = 45.0;
  r.fillcolor = compute::pack_color(250, 250, 250, 155);

  // Nothing is read between the two steps, so both run together from the parent. This is the
  // reference for the continued run.
  const CoreImage fused = base.apply_op(ImageOp::Mirror{}).apply_op(ImageOp(r));
  const CoreImage mirrored = base.apply_op(ImageOp::Mirror{});
  (void)pixels_of(mirrored);
  const CoreImage continued = mirrored.apply_op(ImageOp(r));
  // Without a checkpoint both images would run from the parent and the comparison below would
  // prove nothing.
  ASSERT_TRUE(pipe(continued).checkpoint);
  const std::vector<std::uint8_t> want = shared_bytes(pixels_of(fused));
  EXPECT_EQ(shared_bytes(pixels_of(continued)), want);
  // The corner is fill only: (250, 155).
  EXPECT_EQ(want[0], 250);
  // Grey and alpha alternate, so the second byte is the first pixel's alpha.
  EXPECT_EQ(want[1], 155);
}

TEST_F(LazyImages, NoCheckpointWhereTheModeMayChange) {
  const CoreImage l = grey(2, 2, {1, 2, 3, 4});
  const CoreImage flipped = l.apply_op(ImageOp::Flip{});
  (void)flipped.pixels();
  // The new operation may change the mode.
  ImageOp::Convert to_rgb;
  to_rgb.target = ImageMode::RGB;
  EXPECT_FALSE(pipe(flipped.apply_op(to_rgb)).checkpoint);
  // The kind of operation decides, not its actual effect: band 0 of a grey image is grey again,
  // yet no checkpoint is taken.
  EXPECT_FALSE(pipe(flipped.apply_op(ImageOp::ExtractBand{0})).checkpoint);

  // An earlier operation may have changed it.
  const CoreImage banded = l.apply_op(ImageOp::ExtractBand{0});
  (void)banded.pixels();
  // The flag belongs to the chain and is cleared by an operation that may change the mode. The
  // Invert added next is eligible itself but cannot bring it back.
  EXPECT_FALSE(pipe(banded).ops->checkpointable);
  EXPECT_FALSE(pipe(banded.apply_op(ImageOp::Invert{})).checkpoint);

  // Nothing computed yet, and no checkpoint to inherit.
  EXPECT_FALSE(pipe(l.apply_op(ImageOp::Flip{}).apply_op(ImageOp::Invert{})).checkpoint);
}

TEST_F(LazyImages, AStoredErrorIsReturnedWithoutANewAttempt) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  const CoreImage lazy = failing_file(attempts).apply_op(ImageOp::Invert{});
  // A failure is stored like a result. The first read runs the decoder and the next two return the
  // same kind and message, so both counters below stay at 1.
  for (int i = 0; i < 3; ++i) {
    auto px = lazy.pixels();
    ASSERT_FALSE(px.has_value());
    EXPECT_EQ(px.error().kind(), CoreError::Kind::IOError);
    EXPECT_EQ(px.error().message(), "cannot load this image");
  }
  EXPECT_EQ(g_pipeline_fills.load(), 1);
  EXPECT_EQ(attempts->load(), 1);

  // The stored error is the checkpoint of an extension, and its result.
  const CoreImage extended = lazy.apply_op(ImageOp::Mirror{});
  // A cell counts as filled even when it holds an error, so the extension starts from that error
  // and does not try to decode again.
  ASSERT_TRUE(pipe(extended).checkpoint);
  auto px = extended.pixels();
  ASSERT_FALSE(px.has_value());
  EXPECT_EQ(px.error().message(), "cannot load this image");
  EXPECT_EQ(attempts->load(), 1);
}

TEST_F(LazyImages, ConcurrentReadersComputeOnce) {
  std::vector<std::uint8_t> samples(512 * 512);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  const CoreImage lazy = grey(512, 512, std::move(samples)).apply_op(ImageOp::Invert{}).apply_op(ImageOp::Mirror{});
  // Sized before the threads start, so each one writes its own element and no reallocation can
  // move them. No lock is needed.
  std::vector<SharedPixels> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // A copy of the image shares the original's cell, which is what makes the eight readers
    // compete for one computation.
    threads.emplace_back([&, t, copy = lazy] { seen[t] = pixels_of(copy); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_pipeline_fills.load(), 1);
  // Comparing addresses shows that the readers got one buffer, not equal copies.
  for (const auto& px : seen) EXPECT_EQ(px.get(), seen.front().get());
}

TEST_F(LazyImages, ReadingTheCheckpointCellFillsItWhenEmpty) {
  // A checkpoint cell nobody filled is filled with the leading operations.
  const CoreImage l = grey(2, 2, {1, 2, 3, 4});
  CoreImage lazy = l.apply_op(ImageOp::Flip{}).apply_op(ImageOp::Invert{});
  auto& p = std::get<CoreImage::Pipeline>(lazy.form());
  // Puts in an empty cell that claims to cover the first operation, a state apply_op does not
  // produce in these tests. Evaluation must run the Flip to fill it before going on to the Invert.
  p.checkpoint = CoreImage::Checkpoint{compute::new_materialized_cache(), 1};
  EXPECT_EQ(shared_bytes(pixels_of(lazy)), (std::vector<std::uint8_t>{252, 251, 254, 253}));
  ASSERT_TRUE(p.checkpoint->cache->is_filled());
  // peek looks at the cell without computing anything. It holds the flipped rows, before
  // inversion.
  EXPECT_EQ(shared_bytes(p.checkpoint->cache->peek()->value()), (std::vector<std::uint8_t>{3, 4, 1, 2}));
}

TEST_F(LazyImages, SizeAndModeArePlannedWithoutPixels) {
  ImageOp::Rotate quarter;
  quarter.angle = 90.0;
  quarter.expand = true;
  const CoreImage rotated = make_image("RGB", 30, 20).apply_op(quarter);
  // A quarter turn with expansion swaps the sides, 30x20 to 20x30, which needs only the parent's
  // size and the operation.
  EXPECT_EQ(*rotated.size(), (ImageSize{20, 30}));
  EXPECT_EQ(*image_mode_name(rotated), "RGB");
  const CoreImage grey_result = make_image("RGB", 30, 20).apply_op(ImageOp::Grayscale{});
  EXPECT_EQ(*image_mode_name(grey_result), "L");
  const CoreImage lab = make_image("LAB", 3, 3).apply_op(ImageOp::Flip{});
  EXPECT_EQ(*image_mode_name(lab), "LAB");
  EXPECT_FALSE(pipe(rotated).cache->is_filled());
  EXPECT_FALSE(pipe(grey_result).cache->is_filled());
  EXPECT_EQ(g_pipeline_fills.load(), 0);
}

TEST_F(LazyImages, PaletteImagesKeepTheirPaletteOnlyThroughIndexOperations) {
  const Bytes palette = {10, 11, 12, 20, 21, 22};
  const CoreImage p = indexed(2, 1, {0, 1}, palette);

  const CoreImage mirrored = p.apply_op(ImageOp::Mirror{});
  EXPECT_EQ(pipe(mirrored).mode, "P");
  EXPECT_EQ(pipe(mirrored).palette, palette);
  EXPECT_EQ(*image_mode_name(mirrored), "P");
  const SharedPixels indices = pixels_of(mirrored);
  EXPECT_EQ(indices->tag(), DynamicTag::ImageLuma8);
  // Mirroring moves indices 0, 1 to 1, 0. The colours are not looked up, so the one-channel layout
  // and the palette both survive.
  EXPECT_EQ(shared_bytes(indices), (std::vector<std::uint8_t>{1, 0}));

  // Invert cannot run on indices: a new pipeline over the palette one, true
  // colour.
  const CoreImage inverted = mirrored.apply_op(ImageOp::Invert{});
  EXPECT_EQ(pipe(inverted).mode, std::nullopt);
  EXPECT_EQ(pipe(inverted).palette, std::nullopt);
  ASSERT_NE(pipe(inverted).parent, nullptr);
  // The parent is itself a pipeline: its indices are mirrored first, then turned into colours, and
  // only then inverted.
  EXPECT_NE(pipe(inverted).parent->get_if<CoreImage::Pipeline>(), nullptr);
  EXPECT_EQ(*image_mode_name(inverted), "RGB");
  const SharedPixels colours = pixels_of(inverted);
  EXPECT_EQ(colours->tag(), DynamicTag::ImageRgb8);
  // The mirrored colours are (20, 21, 22) and (10, 11, 12); subtracting each from 255 gives these
  // bytes.
  EXPECT_EQ(shared_bytes(colours), (std::vector<std::uint8_t>{235, 234, 233, 245, 244, 243}));

  // With an alpha table the colours are RGBA.
  const CoreImage translucent = indexed(2, 1, {0, 1}, palette, {0}).apply_op(ImageOp::Invert{});
  EXPECT_EQ(*image_mode_name(translucent), "RGBA");
  EXPECT_EQ(pixels_of(translucent)->tag(), DynamicTag::ImageRgba8);

  // An index operation on a palette pipeline extends it.
  const CoreImage extended = mirrored.apply_op(ImageOp::Flip{});
  EXPECT_EQ(pipe(extended).parent, pipe(mirrored).parent);
  EXPECT_EQ(pipe(extended).ops->count, 2u);
  // The indices of the mirrored image were computed above, yet its extension takes no checkpoint.
  // Being computed is not enough for a pipeline that carries a palette.
  EXPECT_FALSE(pipe(extended).checkpoint);
}

TEST_F(LazyImages, PaletteImagesThroughResizeFilters) {
  // The outer test covers a failed query and the inner one a "no". Either way the test is skipped,
  // not failed.
  auto has_resize = compute::op_has_cpu(ImageOp(ImageOp::Resize{}));
  if (!has_resize || !*has_resize) GTEST_SKIP() << "the CPU back end has no Resize executor yet";
  const Bytes palette = {10, 11, 12, 20, 21, 22};
  const CoreImage p = indexed(2, 2, {0, 1, 1, 0}, palette);
  // Nearest sampling copies whole indices, so the palette stays valid. Each index becomes a 2x2
  // block, and the first row 0, 1 turns into two rows of 0, 0, 1, 1.
  const CoreImage nearest = p.apply_op(ImageOp::Resize{F::Nearest, 4, 4});
  EXPECT_EQ(pipe(nearest).mode, "P");
  EXPECT_EQ(pipe(nearest).palette, palette);
  EXPECT_EQ(*image_mode_name(nearest), "P");
  const SharedPixels indices = pixels_of(nearest);
  EXPECT_EQ(indices->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(shared_bytes(indices), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0}));
  // Blending indices would name unrelated colours, so for this filter the palette is resolved
  // first and the result is RGB.
  const CoreImage bilinear = p.apply_op(ImageOp::Resize{F::Bilinear, 4, 4});
  EXPECT_EQ(pipe(bilinear).mode, std::nullopt);
  EXPECT_EQ(*image_mode_name(bilinear), "RGB");
  EXPECT_EQ(pixels_of(bilinear)->tag(), DynamicTag::ImageRgb8);
}

TEST_F(LazyImages, AnIdentityFilterOnAUniformIImageKeepsItsPixels) {
  auto has_filter = compute::op_has_cpu(ImageOp(ImageOp::Filter3x3{}));
  if (!has_filter || !*has_filter) GTEST_SKIP() << "the CPU back end has no Filter3x3 executor yet";
  const CoreImage uniform = make_image("I", 3, 3, 1000);
  ImageOp::Filter3x3 identity;
  // Weight 4 is the centre of the 3x3 kernel, so each pixel is multiplied by one and keeps its
  // value.
  identity.kernel[4] = 1.0f;
  identity.scale = 1.0f;
  const CoreImage filtered = uniform.apply_op(identity);
  // The result is the very buffer of the input: for this case no new pixels are allocated.
  EXPECT_EQ(pixels_of(filtered).get(), uniform.get_if<CoreImage::Native>()->pixels.get());
}

TEST_F(LazyImages, ModesAndPalettesOfTheResult) {
  const Bytes palette = {1, 2, 3};
  const CoreImage p = indexed(1, 1, {0}, palette);
  ImageOp::PutAlpha p_alpha{200, PixelMode::P};
  EXPECT_EQ(pipe(p.apply_op(p_alpha)).mode, "PA");
  ImageOp::PutAlpha cmyk_alpha{200, PixelMode::CMYK};
  // An empty mode means that the pipeline records no name of its own. CMYK with alpha added is no
  // longer "CMYK", whereas an inverted HSV image is still "HSV".
  EXPECT_EQ(pipe(make_image("CMYK", 1, 1).apply_op(cmyk_alpha)).mode, std::nullopt);
  EXPECT_EQ(pipe(make_image("HSV", 1, 1).apply_op(ImageOp::Invert{})).mode, "HSV");
  EXPECT_EQ(pipe(make_image("HSV", 1, 1).apply_op(ImageOp::Grayscale{})).mode, std::nullopt);
  EXPECT_EQ(pipe(p.apply_op(ImageOp::ExtractBand{0})).mode, std::nullopt);

  // Channel operations on palette images carry an empty palette.
  const CoreImage added = p.apply_op(ImageOp::Add{1.0, 0.0, std::make_shared<const CoreImage>(p)});
  const auto& chops = pipe(added);
  // A palette that is present but empty differs from none at all: image "P" keeps its mode here
  // while its colours are not carried over.
  EXPECT_EQ(chops.palette, Bytes{});
  EXPECT_EQ(chops.palette_alpha, std::nullopt);
  EXPECT_EQ(chops.mode, "P");

  // "PA" images: PutPixel keeps "PA" whatever its value.
  CoreImage pa = make_image("PA", 1, 1);
  std::get<CoreImage::Native>(pa.form()).palette = palette;
  ImageOp::PutPixel colour{0, 0, 0, 7};
  EXPECT_EQ(pipe(pa.apply_op(colour)).mode, "PA");
  // A pipeline over "PA" is never extended, even by an index operation.
  const CoreImage pa_pipe = pa.apply_op(ImageOp::Mirror{});
  EXPECT_EQ(pipe(pa_pipe).mode, "PA");
  // Two index operations on "P" would share a chain. On "PA" the second starts a chain of one
  // whose parent is the first pipeline.
  const CoreImage pa_twice = pa_pipe.apply_op(ImageOp::Mirror{});
  EXPECT_EQ(pipe(pa_twice).ops->count, 1u);
  EXPECT_NE(pipe(pa_twice).parent->get_if<CoreImage::Pipeline>(), nullptr);

  // A PutAlpha of "P" on a "P" pipeline starts a new pipeline.
  const CoreImage p_pipe = p.apply_op(ImageOp::Mirror{});
  // The alpha operation turns "P" into "PA", so it cannot join the chain of a pipeline recorded as
  // "P".
  EXPECT_EQ(pipe(p_pipe.apply_op(p_alpha)).ops->count, 1u);
}

// Identical modes are not enough: "I" with "I" is refused, while "RGB" with "LAB" passes under
// different names. A mode that cannot be blended is reported differently from a mismatch.
TEST_F(LazyImages, Blend) {
  const struct {
    const char* m1;
    const char* m2;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"RGB", "LAB", nullptr},
      {"LA", "La", nullptr},
      {"RGB", "L", "images do not match"},
      {"RGB", "P", "image has wrong mode"},
      {"RGB", "PA", "image has wrong mode"},
      {"RGB", "1", "image has wrong mode"},
      {"P", "P", "image has wrong mode"},
      {"I", "I", "image has wrong mode"},
  };
  for (const auto& c : cases) {
    auto blended = CoreImage::blend(make_image(c.m1, 2, 2), make_image(c.m2, 2, 2), 0.25);
    if (c.error == nullptr) {
      // The streamed error is evaluated only when the assertion fails, so it is not read on a
      // success.
      ASSERT_TRUE(blended.has_value()) << c.m1 << "/" << c.m2 << ": " << blended.error().text();
      const auto ops = flatten_op_chain(pipe(*blended).ops);
      ASSERT_EQ(ops->size(), 1u);
      // The factor is stored in the operation. Blending checks its inputs at once but leaves the
      // arithmetic for later.
      EXPECT_EQ(ops->front().get_if<ImageOp::BlendModule>()->alpha, 0.25);
    } else {
      ASSERT_FALSE(blended.has_value()) << c.m1 << "/" << c.m2;
      EXPECT_EQ(blended.error().kind(), CoreError::Kind::ValueError);
      EXPECT_EQ(blended.error().message(), c.error) << c.m1 << "/" << c.m2;
    }
  }
  auto sizes = CoreImage::blend(make_image("RGB", 2, 2), make_image("RGB", 2, 3), 0.5);
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().message(), "images do not match");
}

TEST_F(LazyImages, LockingABackEndRebuildsThePipeline) {
  const CoreImage rgb = make_image("RGB", 2, 2, 0x405060);
  const CoreImage operand = make_image("RGB", 2, 2, 0x010101).apply_op(ImageOp::Mirror{});
  const CoreImage first = rgb.apply_op(ImageOp::Invert{});
  (void)first.pixels();
  CoreImage lazy = first.apply_op(ImageOp::Multiply{std::make_shared<const CoreImage>(operand)});
  // A copy, not a reference, because locking rewrites the pipeline in place and the old cells and
  // parent are needed for comparison.
  const auto before = pipe(lazy);
  ASSERT_TRUE(before.checkpoint);

  lazy.lock_active_backend(BackendKind::Cpu);
  const auto& after = pipe(lazy);
  EXPECT_EQ(after.requested_backend, BackendKind::Cpu);
  // The checkpoint and the result cell belong to the run before the lock. Keeping either would let
  // the locked image return pixels that the requested back end did not compute.
  EXPECT_FALSE(after.checkpoint);
  EXPECT_NE(after.cache, before.cache);
  EXPECT_FALSE(after.cache->is_filled());
  // Size and mode do not depend on the back end, so these cells are carried over.
  EXPECT_EQ(after.planned_size, before.planned_size);
  EXPECT_EQ(after.planned_mode, before.planned_mode);
  EXPECT_NE(after.parent, before.parent);
  EXPECT_EQ(after.ops->count, 2u);
  EXPECT_EQ(kinds(lazy), (std::vector<ImageOpKind>{ImageOpKind::Invert, ImageOpKind::Multiply}));
  // The old chain is left for its other holders.
  EXPECT_EQ(kinds(first), (std::vector<ImageOpKind>{ImageOpKind::Invert}));
  // The operand was copied and locked too.
  const auto& multiply = *flatten_op_chain(after.ops)->back().get_if<ImageOp::Multiply>();
  ASSERT_NE(multiply.image, nullptr);
  EXPECT_EQ(pipe(*multiply.image).requested_backend, BackendKind::Cpu);
  // Locking works on a copy of the operand, so another holder of the original still has an
  // unlocked pipeline.
  EXPECT_EQ(pipe(operand).requested_backend, std::nullopt);

  // Locked pipelines run on that back end; so do images built from them.
  const bool was = compute::set_pipeline_telemetry(true);
  (void)lazy.apply_op(ImageOp::Flip{}).pixels();
  const compute::TelemetryValue t = compute::take_pipeline_telemetry();
  compute::set_pipeline_telemetry(was);
  ASSERT_FALSE(t.is_none());
  for (const auto& item : *t.as_dict()) {
    if (item.key == "requested_backend") {
      EXPECT_EQ(*item.value.as_str(), "cpu");
    }
  }

  // Other forms are left as they are.
  CoreImage native = make_image("L", 1, 1);
  native.lock_active_backend(BackendKind::Gpu);
  EXPECT_NE(native.get_if<CoreImage::Native>(), nullptr);
}

TEST(OpChain, NodesAndFlattening) {
  const auto first = OpChainNode::first(ImageOp::Invert{});
  EXPECT_EQ(first->count, 1u);
  EXPECT_TRUE(first->checkpointable);
  EXPECT_EQ(first->prev, nullptr);
  const auto second = OpChainNode::append(first, ImageOp::Grayscale{});
  EXPECT_EQ(second->count, 2u);
  // Grayscale clears the flag and the Flip after it does not restore it, since the flag speaks for
  // the whole chain up to a node.
  EXPECT_FALSE(second->checkpointable);
  const auto third = OpChainNode::append(second, ImageOp::Flip{});
  EXPECT_FALSE(third->checkpointable);
  const auto flat = flatten_op_chain(third);
  ASSERT_EQ(flat->size(), 3u);
  EXPECT_EQ((*flat)[0].kind(), ImageOpKind::Invert);
  EXPECT_EQ((*flat)[2].kind(), ImageOpKind::Flip);
  EXPECT_EQ(flatten_op_chain(third).get(), flat.get());  // flattened once
  // A null chain is valid and gives an empty list, not a null pointer.
  EXPECT_TRUE(flatten_op_chain(nullptr)->empty());

  int eligible = 0;
  for (std::size_t k = 0; k < compute::IMAGE_OP_KIND_COUNT; ++k) {
    eligible += op_is_checkpoint_eligible(static_cast<ImageOpKind>(k)) ? 1 : 0;
  }
  // Pins the number of eligible kinds. Making one more kind eligible, or one fewer, changes this
  // total, so the number has to be updated together with the rule.
  EXPECT_EQ(eligible, 66);
}

TEST(OpChain, FlatteningAfterEveryAppendSharesRunsThatDouble) {
  // Flattened at every step, a chain of n operations holds O(n) of them: each
  // list extends its predecessor's run in place, and a full run is replaced by
  // one twice as large, so there are O(log n) runs.
  const CoreImage l = make_image("L", 3, 2);
  CoreImage lazy = l.apply_op(ImageOp::Invert{});
  // Holding on to each list keeps its run alive, so no address is reused and comparing run
  // pointers below is meaningful.
  std::vector<std::shared_ptr<const OpList>> lists = {flatten_op_chain(pipe(lazy).ops)};
  for (int i = 1; i < 20000; ++i) {
    lazy = lazy.apply_op(i % 3 == 0 ? ImageOp(ImageOp::Flip{}) : ImageOp(ImageOp::Mirror{}));
    lists.push_back(flatten_op_chain(pipe(lazy).ops));
  }
  std::vector<const OpRun*> runs;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ASSERT_EQ(lists[i]->size(), i + 1);
    // A new entry is made only when the run changes, so this counts how often the storage was
    // replaced.
    if (runs.empty() || runs.back() != lists[i]->run().get()) runs.push_back(lists[i]->run().get());
  }
  // Doubling from 1 reaches 32768 with the sixteenth run, enough for 20000 operations. A new run
  // at every step would give thousands.
  EXPECT_LE(runs.size(), 16u);
  // Earlier lists still read what they held when the run grew past them.
  const OpList& early = *lists[9];
  EXPECT_EQ(early.front().kind(), ImageOpKind::Invert);
  EXPECT_EQ(early[3].kind(), ImageOpKind::Flip);
  EXPECT_EQ(early.back().kind(), ImageOpKind::Flip);
  EXPECT_EQ(lists.back()->back().kind(), ImageOpKind::Mirror);  // 19999 % 3 != 0
}

TEST(OpChain, BranchesAndLateFlatteningKeepEveryChainsOwnOperations) {
  const auto base = OpChainNode::append(OpChainNode::first(ImageOp::Invert{}), ImageOp::Flip{});
  const auto left = OpChainNode::append(base, ImageOp::Mirror{});
  // Both branches want the third place after the same two operations, but a run can hold only one
  // of them there.
  const auto right = OpChainNode::append(base, ImageOp::Grayscale{});
  const auto base_ops = flatten_op_chain(base);
  // Flattening the left branch fills its predecessor's run; the right one,
  // flattened after it, gets its own and leaves the left one as it was.
  const auto left_ops = flatten_op_chain(left);
  const auto right_ops = flatten_op_chain(right);
  const auto kinds_of = [](const OpList& list) {
    std::vector<ImageOpKind> out;
    for (const ImageOp& op : list) out.push_back(op.kind());
    return out;
  };
  using K = ImageOpKind;
  EXPECT_EQ(kinds_of(*base_ops), (std::vector<K>{K::Invert, K::Flip}));
  EXPECT_EQ(kinds_of(*left_ops), (std::vector<K>{K::Invert, K::Flip, K::Mirror}));
  EXPECT_EQ(kinds_of(*right_ops), (std::vector<K>{K::Invert, K::Flip, K::Grayscale}));
  EXPECT_EQ(left_ops->run(), base_ops->run());
  // The place after the base is already taken by the Mirror, so this branch has to copy its prefix
  // into a run of its own.
  EXPECT_NE(right_ops->run(), base_ops->run());

  // A chain flattened only at its end gives every earlier node a view of the
  // same run on the way.
  std::vector<std::shared_ptr<const OpChainNode>> nodes = {OpChainNode::first(ImageOp::Invert{})};
  for (int i = 0; i < 50; ++i) nodes.push_back(OpChainNode::append(nodes.back(), ImageOp::Mirror{}));
  const auto last = flatten_op_chain(nodes.back());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Asking for the last node's list filled the memo of each earlier node on the way, so the
    // calls below only read it.
    ASSERT_TRUE(nodes[i]->flat_ops.is_filled()) << i;
    EXPECT_EQ(flatten_op_chain(nodes[i])->run(), last->run());
    // The views share one run and differ in length alone: node i sees the first i + 1 operations.
    EXPECT_EQ(flatten_op_chain(nodes[i])->size(), i + 1);
  }
}

TEST_F(LazyImages, PlansAskedAlongAChainAreTheFoldsOfTheWholeChain) {
  // Sizes and modes asked after some appends and not others are computed from
  // the memos left along the chain; each must equal the fold over the whole
  // flattened chain from the parent. The chain mixes mode changes, sizes and an
  // operation after which the size is unknown.
  const CoreImage rgb = make_image("RGB", 40, 30, 0x123456);
  const std::vector<ImageOp> ops = {
      ImageOp::Resize{F::Bilinear, 20, 16},
      ImageOp::Convert{ImageMode::L, {}, {}},
      ImageOp::Crop{1, 2, 15, 12},
      ImageOp::Reduce{3, 2},
      ImageOp::Convert{ImageMode::RGBA, {}, {}},
      ImageOp::Transpose{compute::TransposeMethod::Rotate90},
      ImageOp::Convert{ImageMode::CMYK, {}, {}},
      ImageOp::PutPixel{0, 0, 0, 0},
      ImageOp::Resize{F::Nearest, 7, 9},
      ImageOp::Convert{ImageMode::LA, {}, {}},
  };
  // Of the 30 steps, 1 asks after each, 2 and 3 leave gaps, and 100 asks only after the first and
  // the last. The last answer then has to bridge 29 operations from one memo.
  for (const int ask_every : {1, 2, 3, 100}) {
    CoreImage lazy = rgb;
    for (std::size_t i = 0; i < ops.size() * 3; ++i) {
      lazy = lazy.apply_op(ops[i % ops.size()].clone());
      if (i % ask_every != 0 && i + 1 != ops.size() * 3) continue;
      const auto& p = pipe(lazy);
      const auto flat = flatten_op_chain(p.ops);
      // Computed from the parent through the full list, without the memos under test, so a wrong
      // intermediate memo shows up as a difference.
      const auto expected_size = compute::compute_planned_size(*p.parent, *flat);
      const auto size = fill_planned_size(p);
      ASSERT_TRUE(size && expected_size);
      EXPECT_EQ(*size, *expected_size) << "after " << i + 1 << ", asked every " << ask_every;
      std::optional<std::string> expected_mode = "RGB";
      for (const ImageOp& op : *flat) {
        expected_mode = compute::op_output_mode(op, *expected_mode);
        // With the mode unknown there is nothing to hand to the next operation, so the expected
        // answer stays unknown.
        if (!expected_mode) break;
      }
      const auto mode = fill_planned_mode(p);
      ASSERT_TRUE(mode);
      EXPECT_EQ(*mode, expected_mode) << "after " << i + 1 << ", asked every " << ask_every;
    }
  }
}

TEST(OpChain, AVeryLongChainIsReleasedWithoutRecursion) {
  auto lazy = std::make_unique<CoreImage>(make_image("L", 1, 1).apply_op(ImageOp::Invert{}));
  // Each assignment drops the previous image, but its node lives on as the predecessor of the new
  // one. At the end a single image holds the whole chain.
  for (int i = 0; i < 100000; ++i) *lazy = lazy->apply_op(ImageOp::Invert{});
  EXPECT_EQ(pipe(*lazy).ops->count, 100001u);
  // Released on a thread with a 256 KiB stack, which a release recursing
  // once per node would overflow many times over.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  // std::thread offers no way to choose a stack size, hence the pthread calls.
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* image) -> void* {
                  // Deleting the last holder here frees all 100001 nodes on the small stack. A
                  // release that recursed through them would crash the process.
                  delete static_cast<CoreImage*>(image);
                  return nullptr;
                },
                lazy.release()),
            0);
  pthread_attr_destroy(&attr);
  // Waits for the release to finish, so an overflow would occur within this test.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace
}  // namespace mavrel::image
