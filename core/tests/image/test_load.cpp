/*
 * Checks how load_in_place turns an encoded or pipeline record into a Native or Indexed one, and
 * how from_decoded_pixels chooses between those two. The helpers build the records by hand: an
 * encoded image whose fill_pixels hook returns a preset result in place of decoding, and a
 * pipeline evaluated by a stub. The fixture installs that stub, which reads g_pipeline_pixels, so
 * a test that loads a pipeline has to set that global first. Failing loads are checked for their
 * error and for the record keeping its old kind.
 */
#include "image/load.hpp"

#include <gtest/gtest.h>

#include "compute/materialized.hpp"

namespace mavrel::image {
namespace {

using raster::DynamicImage;

SharedPixels shared(DynamicImage px) { return std::make_shared<const DynamicImage>(std::move(px)); }

CoreImage encoded(codecs::ImageFormat format, std::optional<CoreImageInfo> info, Bytes file,
                  CoreResult<SharedPixels> decoded) {
  auto source = std::make_shared<EncodedSource>();
  // Copied, not moved, because the same header is moved into the record below and both need it.
  source->info = info;
  source->bytes = std::make_shared<const Bytes>(std::move(file));
  source->format = format;
  // The result is captured by value, so the hook stays valid after this function returns and gives
  // the same pixels or the same error on each call.
  source->fill_pixels = [decoded](const EncodedSource&) { return decoded; };
  CoreImage::Encoded e;
  e.info = std::move(info);
  e.source = std::move(source);
  e.cache = compute::new_materialized_cache();
  e.format = format;
  return CoreImage(std::move(e));
}

CoreImageInfo header(PixelLayout layout, std::uint32_t w, std::uint32_t h) {
  // No palette is set here. A P8 test has to add one, and leaving it out is how the missing
  // palette error is reached.
  CoreImageInfo info;
  info.width = w;
  info.height = h;
  info.layout = layout;
  return info;
}

// A pipeline whose evaluation gives fixed pixels, over `parent`.
SharedPixels g_pipeline_pixels;

CoreImage load_pipeline_over(const CoreImage& parent, std::optional<std::string> mode, std::optional<Bytes> palette) {
  CoreImage::Pipeline p;
  p.mode = std::move(mode);
  p.palette = std::move(palette);
  // The record holds its own shared copy of the parent, so a caller may pass a temporary.
  p.parent = std::make_shared<const CoreImage>(parent);
  // One real operation fills the chain, but the stub evaluator ignores it and the inversion never
  // shows in the results.
  auto node = std::make_shared<OpChainNode>();
  node->op = compute::ImageOp(compute::ImageOp::Invert{});
  node->count = 1;
  p.ops = std::move(node);
  p.cache = compute::new_materialized_cache();
  p.planned_size = std::make_shared<PlannedSizeCell>();
  p.planned_mode = std::make_shared<PlannedModeCell>();
  p.format = codecs::ImageFormat::Png;
  return CoreImage(std::move(p));
}

// Installing an evaluator returns the one it replaced. It is kept and put back after each test, or
// the stub would go on answering for pipelines evaluated later in the same process.
class LoadInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    PipelineEvaluator e;
    // The global is read when a pipeline is evaluated, not when the stub is installed, so one test
    // can change the pixels between loads.
    e.pixels = [](const CoreImage::Pipeline&) -> CoreResult<SharedPixels> { return g_pipeline_pixels; };
    previous_ = install_pipeline_evaluator(e);
  }
  void TearDown() override { install_pipeline_evaluator(previous_); }
  PipelineEvaluator previous_;
};

TEST_F(LoadInPlace, ConcreteRecordsStayAsTheyAre) {
  auto img = CoreImage::create("RGB", 2, 2, 5);
  // The address is compared, so even an equal copy of the pixels would fail the test.
  const auto* before = img->get_if<CoreImage::Native>()->pixels.get();
  ASSERT_TRUE(load_in_place(*img).has_value());
  EXPECT_EQ(img->get_if<CoreImage::Native>()->pixels.get(), before);
  auto p = CoreImage::create("P", 2, 2, 5);
  ASSERT_TRUE(load_in_place(*p).has_value());
  EXPECT_NE(p->get_if<CoreImage::Indexed>(), nullptr);
}

TEST_F(LoadInPlace, OpenedImageBecomesNativeWithItsHeaderAndFormat) {
  // An opened TIFF keeps its whole file as the EXIF block.
  CoreImage img = encoded(codecs::ImageFormat::Tiff, header(PixelLayout::Cmyk8, 1, 1), Bytes{'I', 'I', 42, 0},
                          shared(raster::from_pixel_rgba8(1, 1, 1, 2, 3, 4)));
  ASSERT_TRUE(load_in_place(img).has_value());
  const auto* n = img.get_if<CoreImage::Native>();
  ASSERT_NE(n, nullptr);
  // The buffer is RGBA only because CMYK also takes four bytes a pixel. Mode and layout must come
  // from the header, as the buffer's type would give the wrong answer.
  EXPECT_EQ(n->mode, std::optional<std::string>("CMYK"));
  EXPECT_EQ(n->layout, PixelLayout::Cmyk8);
  EXPECT_EQ(n->format, codecs::ImageFormat::Tiff);
  EXPECT_EQ(n->exif, (std::optional<Bytes>(Bytes{'I', 'I', 42, 0})));
  ASSERT_TRUE(n->info.has_value());
  EXPECT_EQ(*image_mode_name(img), "CMYK");
}

TEST_F(LoadInPlace, OpenedPaletteImageBecomesIndexed) {
  CoreImageInfo info = header(PixelLayout::P8, 2, 1);
  info.palette = codecs::IndexedPalette{{10, 20, 30, 40, 50, 60}, {0}};
  CoreImage img = encoded(codecs::ImageFormat::Png, info, Bytes{1, 2, 3},
                          shared(DynamicImage(*raster::L8Buffer::from_raw(2, 1, {1, 0}))));
  ASSERT_TRUE(load_in_place(img).has_value());
  const auto* ix = img.get_if<CoreImage::Indexed>();
  ASSERT_NE(ix, nullptr);
  // The two recorded colours are padded to 256 entries of three bytes, 256 * 3 = 768. Entry 1
  // starts at byte 3, so palette[3] is its first component, 40.
  EXPECT_EQ(ix->palette.size(), 768u);
  EXPECT_EQ(ix->palette[3], 40);
  // The alpha table keeps its recorded length of one byte; it is not padded like the palette.
  EXPECT_EQ(ix->palette_alpha, Bytes{0});
  EXPECT_EQ(std::vector<std::uint8_t>(ix->indices.samples().begin(), ix->indices.samples().end()),
            (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(ix->format, codecs::ImageFormat::Png);
  EXPECT_FALSE(ix->exif.has_value());  // a PNG carries none here
  EXPECT_NE(ix->cache, nullptr);
}

TEST_F(LoadInPlace, ErrorsLeaveTheRecordUnchanged) {
  CoreImage broken = encoded(codecs::ImageFormat::Png, header(PixelLayout::Rgb8, 1, 1), Bytes{},
                             std::unexpected(CoreError::IOError("truncated")));
  const auto r = load_in_place(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "truncated");
  EXPECT_NE(broken.get_if<CoreImage::Encoded>(), nullptr);

  CoreImageInfo info = header(PixelLayout::P8, 1, 1);  // no palette recorded
  CoreImage no_palette = encoded(codecs::ImageFormat::Gif, info, Bytes{},
                                 shared(DynamicImage(raster::from_pixel_l8(1, 1, 0))));
  const auto p = load_in_place(no_palette);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), CoreError::Kind::PaletteError);
  EXPECT_EQ(p.error().message(), "decoded P-mode image has no retained palette");
  EXPECT_NE(no_palette.get_if<CoreImage::Encoded>(), nullptr);

  // Evaluation succeeds here, so the missing palette is the only cause of failure. The message
  // differs from the one for an opened image, which tells the two paths apart.
  g_pipeline_pixels = shared(DynamicImage(raster::from_pixel_l8(1, 1, 3)));
  CoreImage lazy = load_pipeline_over(*CoreImage::create("L", 1, 1, 0), std::string("P"), std::nullopt);
  const auto q = load_in_place(lazy);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "P-mode pipeline has no retained palette");
  EXPECT_NE(lazy.get_if<CoreImage::Pipeline>(), nullptr);
}

TEST_F(LoadInPlace, PipelinesBecomeNativeOrIndexed) {
  CoreImage::Native parent_native;
  parent_native.pixels = shared(raster::from_pixel_l8(1, 1, 0));
  parent_native.layout = PixelLayout::L8;
  // EXIF is set on the parent and not on the pipeline, so finding 'E' in both loaded images shows
  // that it was taken from the parent.
  parent_native.exif = Bytes{'E'};
  parent_native.info = header(PixelLayout::L8, 1, 1);
  const CoreImage parent(std::move(parent_native));

  g_pipeline_pixels = shared(raster::from_pixel_la8(1, 1, 7, 8));
  CoreImage lazy = load_pipeline_over(parent, std::string("PA"), Bytes{1, 2, 3});
  ASSERT_TRUE(load_in_place(lazy).has_value());
  const auto* n = lazy.get_if<CoreImage::Native>();
  ASSERT_NE(n, nullptr);
  // A PA image stays Native with its palette beside the pixels, while the P image below becomes
  // Indexed.
  EXPECT_EQ(n->mode, std::optional<std::string>("PA"));
  EXPECT_EQ(n->palette, std::optional<Bytes>(Bytes{1, 2, 3}));
  EXPECT_EQ(n->exif, std::optional<Bytes>(Bytes{'E'}));
  EXPECT_TRUE(n->info.has_value());
  // The layout follows the evaluated buffer, La8, and not the parent's header, which says L8.
  EXPECT_EQ(n->layout, PixelLayout::La8);
  // This compares pointers: the evaluated buffer is shared with the record, not copied.
  EXPECT_EQ(n->pixels, g_pipeline_pixels);
  EXPECT_EQ(n->format, codecs::ImageFormat::Png);

  g_pipeline_pixels = shared(DynamicImage(raster::from_pixel_l8(2, 1, 4)));
  CoreImage p = load_pipeline_over(parent, std::string("P"), Bytes{9, 9, 9});
  ASSERT_TRUE(load_in_place(p).has_value());
  const auto* ix = p.get_if<CoreImage::Indexed>();
  ASSERT_NE(ix, nullptr);
  // A pipeline's palette keeps its own length, three bytes here, where the opened PNG's was padded
  // to 768.
  EXPECT_EQ(ix->palette, (Bytes{9, 9, 9}));
  EXPECT_TRUE(ix->palette_alpha.empty());
  EXPECT_EQ(ix->indices.width(), 2u);
  EXPECT_EQ(ix->indices.samples()[0], 4);
  EXPECT_EQ(ix->exif, std::optional<Bytes>(Bytes{'E'}));
}

TEST(FromDecodedPixels, LayoutsGiveModes) {
  struct Case {
    PixelLayout layout;
    std::optional<std::string> mode;
  };
  const Case cases[] = {{PixelLayout::L1, "1"}, {PixelLayout::Cmyk8, "CMYK"}, {PixelLayout::F32, "F"},
                        {PixelLayout::I32, "I"}, {PixelLayout::Rgb8, std::nullopt}};
  for (const Case& c : cases) {
    // Every case gets the same one-pixel grey buffer, so a difference in mode or layout can come
    // only from the header.
    auto img = from_decoded_pixels(shared(raster::from_pixel_l8(1, 1, 0)), codecs::ImageFormat::Tiff,
                                   header(c.layout, 1, 1), std::nullopt);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->get_if<CoreImage::Native>()->mode, c.mode);
    EXPECT_EQ(img->get_if<CoreImage::Native>()->layout, c.layout);
  }
  // With no header, the layout falls back to the type of the buffer.
  auto bare = from_decoded_pixels(shared(raster::from_pixel_rgb8(1, 1, 0, 0, 0)), std::nullopt, std::nullopt,
                                  std::nullopt);
  EXPECT_EQ(bare->get_if<CoreImage::Native>()->layout, PixelLayout::Rgb8);

  CoreImageInfo info = header(PixelLayout::P8, 1, 1);
  // 900 bytes make 300 entries, more than an 8-bit index can reach. The result is cut to 256
  // entries, 768 bytes.
  info.palette = codecs::IndexedPalette{Bytes(900, 1), {}};
  auto p = from_decoded_pixels(shared(raster::from_pixel_l8(1, 1, 0)), std::nullopt, info, std::nullopt);
  EXPECT_EQ(p->get_if<CoreImage::Indexed>()->palette, Bytes(768, 1));
}

}  // namespace
}  // namespace mavrel::image
