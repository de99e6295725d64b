/*
 * Checks the four kinds of CoreImage record: native pixels, palette indices, opened files and
 * pending pipelines. The helpers build records directly, with counters in place of real decoding,
 * so a test can tell whether an answer came from the header, from a cache or from computing
 * pixels. Copies share their caches, which is why many tests compare addresses and run counts as
 * well as values. The evaluator for pipelines is a replaceable hook, and the tests that swap it
 * put the previous one back.
 */
#include "image/image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "compute/telemetry.hpp"
#include "support/invariant.hpp"

namespace mavrel::image {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;

Bytes bytes_of(const DynamicImage& px) { return Bytes(px.as_bytes().begin(), px.as_bytes().end()); }

// Throws on failure, so the tests that expect an error call CoreImage::create themselves.
CoreImage make(std::string_view mode, std::uint32_t w, std::uint32_t h, std::uint32_t colour) {
  auto image = CoreImage::create(mode, w, h, colour);
  if (!image) throw std::runtime_error(image.error().text());
  return std::move(*image);
}

// Builds the record without CoreImage::create, so the mode name and the storage can be made to
// disagree.
CoreImage native_of(DynamicImage pixels, std::optional<std::string> mode = std::nullopt) {
  CoreImage::Native n;
  n.mode = std::move(mode);
  // The tag has to be read before the pixels are moved away in the next statement.
  n.layout = layout_of(pixels.tag());
  n.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return n;
}

// An opened file whose pixel fill is counted.
struct OpenedFile {
  // The fill function holds the same counter, so fills are counted whichever copy of the image
  // asks for pixels.
  std::shared_ptr<std::atomic<int>> fills = std::make_shared<std::atomic<int>>(0);
  CoreImage image;
};

// The file bytes need not be decodable, since the fill ignores them and gives a 3x2 RGB image.
// With decodable false no fill function is set, and asking for pixels fails.
OpenedFile opened(codecs::ImageFormat format, Bytes file, std::optional<CoreImageInfo> info, bool decodable) {
  auto source = std::make_shared<EncodedSource>();
  // The source takes a copy of the header here because the record takes the original by move
  // further down.
  source->info = info;
  source->bytes = std::make_shared<const Bytes>(std::move(file));
  source->format = format;
  auto fills = std::make_shared<std::atomic<int>>(0);
  if (decodable) {
    source->fill_pixels = [fills](const EncodedSource&) -> CoreResult<SharedPixels> {
      fills->fetch_add(1);
      return std::make_shared<const DynamicImage>(raster::from_pixel_rgb8(3, 2, 1, 2, 3));
    };
  }
  CoreImage::Encoded e;
  e.info = std::move(info);
  e.source = std::move(source);
  e.cache = compute::new_materialized_cache();
  e.format = format;
  return {fills, CoreImage(std::move(e))};
}

// Puts one pending Invert over a copy of the parent. Each call makes new pixel and plan caches, so
// nothing computed for one pipeline is seen by another unless it is cloned.
CoreImage pipeline_over(const CoreImage& parent, std::optional<std::string> mode = std::nullopt) {
  CoreImage::Pipeline p;
  p.mode = std::move(mode);
  p.parent = std::make_shared<const CoreImage>(parent);
  auto node = std::make_shared<OpChainNode>();
  node->op = compute::ImageOp(compute::ImageOp::Invert{});
  node->count = 1;
  p.ops = std::move(node);
  p.cache = compute::new_materialized_cache();
  p.planned_size = std::make_shared<PlannedSizeCell>();
  p.planned_mode = std::make_shared<PlannedModeCell>();
  return p;
}

TEST(CoreImageNew, StorageAndPixelsOfEveryMode) {
  // Four different components show which of them each mode keeps and in what order.
  const std::uint32_t colour = compute::pack_color(50, 0, 255, 9);
  struct Row {
    const char* mode;
    DynamicTag tag;
    PixelLayout layout;
    bool keeps_name;
    Bytes pixel;
  };
  // Single-channel modes take the first component and two-channel modes the first and last. LAB
  // stores its second and third offset by 128 modulo 256, so 0 becomes 128 and 255 becomes 127.
  // keeps_name is false where the storage alone already tells the mode, as with L or RGB.
  const Row rows[] = {
      {"1", DynamicTag::ImageLuma8, PixelLayout::L8, true, {50}},
      {"L", DynamicTag::ImageLuma8, PixelLayout::L8, false, {50}},
      {"LA", DynamicTag::ImageLumaA8, PixelLayout::La8, false, {50, 9}},
      {"La", DynamicTag::ImageLumaA8, PixelLayout::La8, true, {50, 9}},
      {"PA", DynamicTag::ImageLumaA8, PixelLayout::La8, true, {50, 9}},
      {"RGB", DynamicTag::ImageRgb8, PixelLayout::Rgb8, false, {50, 0, 255}},
      {"HSV", DynamicTag::ImageRgb8, PixelLayout::Rgb8, true, {50, 0, 255}},
      {"YCbCr", DynamicTag::ImageRgb8, PixelLayout::Rgb8, true, {50, 0, 255}},
      {"LAB", DynamicTag::ImageRgb8, PixelLayout::Rgb8, true, {50, 128, 127}},
      {"RGBA", DynamicTag::ImageRgba8, PixelLayout::Rgba8, false, {50, 0, 255, 9}},
      {"RGBa", DynamicTag::ImageRgba8, PixelLayout::Rgba8, true, {50, 0, 255, 9}},
      {"RGBX", DynamicTag::ImageRgba8, PixelLayout::Rgba8, true, {50, 0, 255, 9}},
      {"CMYK", DynamicTag::ImageRgba8, PixelLayout::Rgba8, true, {50, 0, 255, 9}},
      {"I", DynamicTag::ImageRgba8, PixelLayout::Rgba8, true, {50, 0, 255, 9}},
      {"F", DynamicTag::ImageRgba8, PixelLayout::Rgba8, true, {50, 0, 255, 9}},
  };
  for (const auto& r : rows) {
    const CoreImage image = make(r.mode, 3, 2, colour);
    const auto* n = image.get_if<CoreImage::Native>();
    ASSERT_NE(n, nullptr) << r.mode;
    EXPECT_EQ(n->pixels->tag(), r.tag) << r.mode;
    EXPECT_EQ(n->layout, r.layout) << r.mode;
    EXPECT_EQ(n->mode.has_value(), r.keeps_name) << r.mode;
    if (n->mode) {
      EXPECT_EQ(*n->mode, r.mode);
    }
    EXPECT_FALSE(n->palette || n->palette_alpha || n->exif || n->info || n->format) << r.mode;
    EXPECT_EQ(*image_mode_name(image), r.mode);
    Bytes expected;
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), r.pixel.begin(), r.pixel.end());
    EXPECT_EQ(bytes_of(*n->pixels), expected) << r.mode;
  }
}

TEST(CoreImageNew, SixteenBitModesKeepTheLowBitsNatively) {
  for (const char* mode : {"I;16", "I;16L", "I;16B", "I;16N"}) {
    // Only the low 16 bits of 0xABCD1234 are kept. The sample is the number 0x1234 for I;16B too,
    // so the byte order in the name does not change what is held in memory.
    const CoreImage image = make(mode, 2, 1, 0xABCD1234u);
    const auto* n = image.get_if<CoreImage::Native>();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->pixels->tag(), DynamicTag::ImageLuma16);
    EXPECT_EQ(n->layout, PixelLayout::L16);
    EXPECT_EQ(n->mode, std::string(mode));
    const auto* l16 = n->pixels->get_if<raster::L16Buffer>();
    EXPECT_EQ(std::vector<std::uint16_t>(l16->samples().begin(), l16->samples().end()),
              (std::vector<std::uint16_t>{0x1234, 0x1234}));
  }
}

TEST(CoreImageNew, PaletteImage) {
  // The colour becomes palette entry 0 and each index is 0. The fourth component, 40, is dropped,
  // so there is no palette alpha.
  const CoreImage image = make("P", 3, 2, compute::pack_color(10, 20, 30, 40));
  const auto* ix = image.get_if<CoreImage::Indexed>();
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->palette, (Bytes{10, 20, 30}));
  EXPECT_TRUE(ix->palette_alpha.empty());
  EXPECT_EQ(Bytes(ix->indices.samples().begin(), ix->indices.samples().end()), Bytes(6, 0));
  ASSERT_NE(ix->cache, nullptr);
  EXPECT_FALSE(ix->cache->is_filled());
  EXPECT_FALSE(ix->exif || ix->info || ix->format);
  // The mode is known without computing anything.
  EXPECT_EQ(*image_mode_name(image), "P");
  EXPECT_EQ(image.size()->width, 3u);
  // Asking for the mode and size must not have filled the cache.
  EXPECT_FALSE(ix->cache->is_filled());
  EXPECT_EQ(image.palette_bytes(), (Bytes{10, 20, 30}));
  EXPECT_EQ(image.palette_alpha(), Bytes{});
}

TEST(CoreImageNew, UnknownModesAndSizes) {
  // Names are matched exactly: lower case, a trailing space or a newline makes them unknown.
  for (const char* mode : {"rgb", "", "P;1", "RGBA ", "I;16S", "LAB\n"}) {
    auto image = CoreImage::create(mode, 1, 1, 0);
    ASSERT_FALSE(image.has_value()) << mode;
    EXPECT_EQ(image.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(image.error().message(), "unrecognized image mode");
  }
  // A zero width is valid. The height of 5 is kept even though there are no pixel bytes.
  const CoreImage empty = make("RGB", 0, 5, 0);
  EXPECT_EQ(empty.size().value(), (ImageSize{0, 5}));
  EXPECT_TRUE(empty.get_if<CoreImage::Native>()->pixels->as_bytes().empty());

  // 16385 x 16384 is one column of 16384 pixels above the limit, which is 16384 squared.
  auto too_big = CoreImage::create("L", 16385, 16384, 0);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind(), CoreError::Kind::DimensionError);
  EXPECT_EQ(too_big.error().message(),
            "image size 268451840 exceeds MAX_PIXELS (268435456) — increase limit with "
            "CheckedDims::set_max_pixels()");
}

TEST(CoreImageNew, CountsItsBufferInTelemetry) {
  (void)compute::take_kernel_buffer_counter();
  // The earlier setting is kept and put back below, since the switch outlives this test.
  const bool was = compute::set_pipeline_telemetry(true);
  (void)make("I;16", 4, 3, 0);  // 12 samples of 2 bytes
  (void)make("P", 4, 3, 0);     // palette images are not counted
  // Taking the counter also resets it, so the zero further down covers only the image made after
  // this point.
  const auto counted = compute::take_kernel_buffer_counter();
  compute::set_pipeline_telemetry(was);
  EXPECT_EQ(counted.count, 1u);
  EXPECT_EQ(counted.bytes, 24u);

  (void)make("RGB", 4, 3, 0);  // telemetry off
  EXPECT_EQ(compute::take_kernel_buffer_counter().count, 0u);
}

TEST(CoreImageRecord, ClonesShareWhatIsSharedAndCopyTheRest) {
  CoreImage native = make("RGB", 2, 2, 0);
  CoreImageInfo info;
  info.palette = codecs::IndexedPalette{{1, 2, 3}, {}};
  info.width = 2;
  info.height = 2;
  // The header gets a palette so that its heap address can show whether the clone copied it.
  native.get_if<CoreImage::Native>()->info = std::move(info);
  const CoreImage native_copy = native.clone();
  const auto* a = native.get_if<CoreImage::Native>();
  const auto* b = native_copy.get_if<CoreImage::Native>();
  // Pixels are shared by pointer, while the header is copied by value: equal contents, different
  // addresses.
  EXPECT_EQ(a->pixels.get(), b->pixels.get());
  EXPECT_EQ(a->info, b->info);
  EXPECT_NE(a->info->palette->rgb.data(), b->info->palette->rgb.data());

  const CoreImage indexed = make("P", 2, 2, 0);
  const CoreImage indexed_copy = indexed;
  const auto* ia = indexed.get_if<CoreImage::Indexed>();
  const auto* ib = indexed_copy.get_if<CoreImage::Indexed>();
  EXPECT_EQ(ia->indices, ib->indices);
  EXPECT_NE(ia->indices.data(), ib->indices.data());
  // The indices are copied but the cache is not, so whichever copy computes first serves both.
  EXPECT_EQ(ia->cache.get(), ib->cache.get());

  const auto file = opened(codecs::ImageFormat::Png, {1, 2, 3}, std::nullopt, true);
  const CoreImage file_copy = file.image.clone();
  EXPECT_EQ(file.image.get_if<CoreImage::Encoded>()->source.get(), file_copy.get_if<CoreImage::Encoded>()->source.get());
  EXPECT_EQ(file.image.get_if<CoreImage::Encoded>()->cache.get(), file_copy.get_if<CoreImage::Encoded>()->cache.get());

  // A pipeline clone shares its parent, operations and all three caches. The mode, palette and
  // requested backend are set here to show that they are carried over as well.
  CoreImage lazy = pipeline_over(native, "LAB");
  lazy.get_if<CoreImage::Pipeline>()->palette = Bytes{4, 5, 6};
  lazy.get_if<CoreImage::Pipeline>()->requested_backend = compute::BackendKind::Simd;
  const CoreImage lazy_copy = lazy.clone();
  const auto* pa = lazy.get_if<CoreImage::Pipeline>();
  const auto* pb = lazy_copy.get_if<CoreImage::Pipeline>();
  EXPECT_EQ(pa->parent.get(), pb->parent.get());
  EXPECT_EQ(pa->ops.get(), pb->ops.get());
  EXPECT_EQ(pa->cache.get(), pb->cache.get());
  EXPECT_EQ(pa->planned_size.get(), pb->planned_size.get());
  EXPECT_EQ(pa->planned_mode.get(), pb->planned_mode.get());
  EXPECT_EQ(pb->mode, "LAB");
  EXPECT_EQ(pb->palette, (Bytes{4, 5, 6}));
  EXPECT_EQ(pb->requested_backend, compute::BackendKind::Simd);
}

TEST(CoreImageRecord, PixelsOfAPaletteImageAreItsIndicesComputedOnce) {
  CoreImage::Indexed ix;
  ix.indices = raster::L8Buffer::zeroed(2, 1);
  ix.indices.samples_mut()[0] = 3;
  ix.indices.samples_mut()[1] = 250;
  // Each palette byte is 7, so the expected 3 and 250 can only be the indices themselves, not
  // looked-up colours.
  ix.palette = Bytes(768, 7);
  ix.cache = compute::new_materialized_cache();
  const CoreImage image(std::move(ix));
  const auto first = image.pixels();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(**first), (Bytes{3, 250}));
  const CoreImage copy = image;
  EXPECT_EQ(copy.pixels()->get(), first->get());  // the copy sees the same computed pixels
}

TEST(CoreImageRecord, OpenedImagesAnswerFromTheirHeader) {
  CoreImageInfo info;
  // The header says 7x5 and palette, while the fill would give 3x2 RGB, so an answer taken from
  // decoded pixels would be visibly different.
  info.width = 7;
  info.height = 5;
  info.format = codecs::ImageFormat::Gif;
  info.layout = PixelLayout::P8;
  info.palette = codecs::IndexedPalette{{1, 2, 3, 4, 5, 6}, {0, 255}};
  const auto file = opened(codecs::ImageFormat::Gif, {0x47}, info, true);
  EXPECT_EQ(*image_mode_name(file.image), "P");
  EXPECT_EQ(file.image.size().value(), (ImageSize{7, 5}));
  EXPECT_EQ(file.image.palette_bytes(), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(file.image.palette_alpha(), (Bytes{0, 255}));
  EXPECT_EQ(file.image.info(), info);
  // The header's P wins over the tag passed in, which alone would give L.
  EXPECT_EQ(file.image.storage_mode_name(DynamicTag::ImageLuma8), "P");
  EXPECT_EQ(file.fills->load(), 0);
}

// Without a header both the mode and the size come from the decoded pixels.
TEST(CoreImageRecord, OpenedImagesWithoutHeaderDecodeOnce) {
  const auto file = opened(codecs::ImageFormat::Png, {1}, std::nullopt, true);
  EXPECT_EQ(*image_mode_name(file.image), "RGB");
  EXPECT_EQ(file.image.size().value(), (ImageSize{3, 2}));
  const CoreImage copy = file.image;
  EXPECT_EQ(copy.pixels()->get(), file.image.pixels()->get());
  // The mode, the size and the pixels of two copies together cost one decode.
  EXPECT_EQ(file.fills->load(), 1);
  EXPECT_EQ(file.image.palette_bytes(), std::nullopt);
  // With neither a header nor a mode name the tag passed in decides, and 16-bit RGBA is named
  // RGBA.
  EXPECT_EQ(file.image.storage_mode_name(DynamicTag::ImageRgba16), "RGBA");
}

TEST(CoreImageRecord, AnUndecodableImageReportsTheSameErrorEveryTime) {
  const auto file = opened(codecs::ImageFormat::Png, {1}, std::nullopt, false);
  // The second round shows that a failure is repeated with the same kind and text, and does not
  // turn into a different error.
  for (int i = 0; i < 2; ++i) {
    const auto px = file.image.pixels();
    ASSERT_FALSE(px.has_value());
    EXPECT_EQ(px.error().kind(), CoreError::Kind::IOError);
    EXPECT_EQ(px.error().message(), "cannot load this image");
    const auto mode = image_mode_name(file.image);
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error().message(), "cannot load this image");
    EXPECT_FALSE(file.image.size().has_value());
  }
}

TEST(CoreImageRecord, PaletteOfADecodedPaletteImageIsTheFilesOwnTable) {
  Bytes recorded;
  // 48 bytes are 16 colours. They start at 1, so none is zero and the recorded table cannot be
  // confused with padding.
  for (int i = 0; i < 48; ++i) recorded.push_back(static_cast<std::uint8_t>(i + 1));
  CoreImageInfo info;
  info.layout = PixelLayout::P8;
  info.palette = codecs::IndexedPalette{recorded, {}};

  auto indexed_with = [&](Bytes stored) {
    CoreImage::Indexed ix;
    ix.indices = raster::L8Buffer::zeroed(1, 1);
    ix.palette = std::move(stored);
    ix.info = info;
    ix.cache = compute::new_materialized_cache();
    return CoreImage(std::move(ix));
  };
  // A stored table that is the recorded one padded with zeros to 768 bytes is reported at its
  // recorded length of 48.
  Bytes padded = recorded;
  padded.resize(768, 0);
  EXPECT_EQ(indexed_with(padded).palette_bytes()->size(), 48u);
  Bytes changed = padded;
  // Byte 700 lies in the padding. Once it is not zero the table no longer matches the file's, and
  // all 768 bytes are returned.
  changed[700] = 1;
  EXPECT_EQ(indexed_with(changed).palette_bytes()->size(), 768u);
  Bytes different = padded;
  // A change inside the recorded 48 bytes has the same effect.
  different[0] = 99;
  EXPECT_EQ(indexed_with(different).palette_bytes()->size(), 768u);
}

TEST(CoreImageRecord, AccessorsOfNativeAndPipelineRecords) {
  CoreImage native = native_of(raster::from_pixel_rgba8(4, 3, 0, 0, 0, 0), "CMYK");
  auto* n = native.get_if<CoreImage::Native>();
  // An empty palette is still a palette: it comes back as empty bytes, where a missing one gives
  // nullopt.
  n->palette = Bytes{};
  n->exif = Bytes{'E', 'x'};
  EXPECT_EQ(native.palette_bytes(), Bytes{});
  EXPECT_EQ(native.palette_alpha(), std::nullopt);
  EXPECT_EQ(native.storage_mode_name(DynamicTag::ImageLuma8), "CMYK");
  EXPECT_EQ(native.exif(), (Bytes{'E', 'x'}));

  const CoreImage plain = native_of(raster::from_pixel_l8(1, 1, 0));
  EXPECT_EQ(plain.exif(), Bytes{});
  // exif() gives empty bytes when there is no block, and exif_nonempty() turns that into nullopt.
  EXPECT_EQ(plain.exif_nonempty(), std::nullopt);
  // A native record without a mode name goes by its own layout, not by the tag passed in.
  EXPECT_EQ(plain.storage_mode_name(DynamicTag::ImageRgb8), "L");

  // The outer pipeline fixes its mode and the inner one does not. The EXIF block is found two
  // levels down, but the native palette is not passed up.
  const CoreImage lazy = pipeline_over(pipeline_over(native), "RGBA");
  EXPECT_EQ(*image_mode_name(lazy), "RGBA");  // the fixed mode, nothing computed
  EXPECT_EQ(lazy.exif(), (Bytes{'E', 'x'}));
  EXPECT_EQ(lazy.palette_bytes(), std::nullopt);
  EXPECT_EQ(lazy.storage_mode_name(DynamicTag::ImageLuma8), "RGBA");
  // Without a fixed mode the tag of the result decides, so the parent's CMYK name is not
  // inherited.
  EXPECT_EQ(pipeline_over(native).storage_mode_name(DynamicTag::ImageLumaA8), "LA");
}

TEST(CoreImageRecord, InfoAndExifFollowTheParentChain) {
  // The APP1 length 0x000A is 10: two length bytes and the eight bytes expected back.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x0A, 'E', 'x', 'i', 'f', 0, 0, 1, 2, 0xFF, 0xD9};
  CoreImageInfo info;
  info.width = 1;
  info.height = 1;
  const auto file = opened(codecs::ImageFormat::Jpeg, jpeg, info, true);
  const CoreImage lazy = pipeline_over(pipeline_over(file.image));
  EXPECT_EQ(lazy.info(), info);
  EXPECT_EQ(lazy.exif(), (Bytes{'E', 'x', 'i', 'f', 0, 0, 1, 2}));
  EXPECT_EQ(lazy.exif_nonempty(), (Bytes{'E', 'x', 'i', 'f', 0, 0, 1, 2}));

  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // For TIFF the whole file is the block.
  EXPECT_EQ(opened(codecs::ImageFormat::Tiff, tiff, info, true).image.exif(), tiff);
  // The recorded format chooses the reader, so JPEG bytes labelled as PNG give no block.
  EXPECT_EQ(opened(codecs::ImageFormat::Png, jpeg, info, true).image.exif(), Bytes{});
  EXPECT_EQ(file.fills->load(), 0);
}

TEST(CoreImageRecord, CopiesWithoutTheirFormatKeepTheFilesExif) {
  // Image.copy clears the record's format; the block still comes from the
  // file as the file's own format reads it.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x0A, 'E', 'x', 'i', 'f', 0, 0, 1, 2, 0xFF, 0xD9};
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  CoreImageInfo info;
  info.width = 1;
  info.height = 1;
  // Each row holds the format, the file bytes and the block expected after the record's format is
  // cleared. The PNG row shows that clearing it does not lead to guessing from the bytes.
  for (const auto& [format, file, block] : {std::tuple{codecs::ImageFormat::Jpeg, jpeg, Bytes{'E', 'x', 'i', 'f', 0, 0, 1, 2}},
                                            std::tuple{codecs::ImageFormat::Tiff, tiff, tiff},
                                            std::tuple{codecs::ImageFormat::Png, jpeg, Bytes{}}}) {
    CoreImage copy = opened(format, file, info, true).image.clone();
    set_source_format(copy, std::nullopt);
    EXPECT_EQ(copy.exif(), block);
    EXPECT_EQ(pipeline_over(copy).exif(), block);
  }
}

// A stand-in evaluator for the pipeline hooks: counts its calls.
std::atomic<int> g_pixel_runs{0};
// Counts the mode and the size plans together.
std::atomic<int> g_plan_runs{0};

TEST(CoreImageRecord, PipelinesUseTheInstalledEvaluatorAndCacheItsResults) {
  PipelineEvaluator evaluator;
  // The pixels are two-channel and 5x4, unlike the 1x1 RGB parent, so the name LA can only come
  // from this function.
  evaluator.pixels = [](const CoreImage::Pipeline&) -> CoreResult<SharedPixels> {
    g_pixel_runs.fetch_add(1);
    return std::make_shared<const DynamicImage>(raster::from_pixel_la8(5, 4, 1, 2));
  };
  evaluator.planned_mode = [](const CoreImage::Pipeline&) -> CoreResult<std::optional<std::string>> {
    g_plan_runs.fetch_add(1);
    return std::optional<std::string>{};  // the plan cannot tell
  };
  evaluator.planned_size = [](const CoreImage::Pipeline&) -> CoreResult<std::optional<ImageSize>> {
    g_plan_runs.fetch_add(1);
    return std::unexpected(CoreError::ValueError("bad plan"));
  };
  // The evaluator is shared by all pipelines, so the previous one is kept and restored at the end.
  const PipelineEvaluator previous = install_pipeline_evaluator(evaluator);

  const CoreImage lazy = pipeline_over(make("RGB", 1, 1, 0));
  EXPECT_EQ(*image_mode_name(lazy), "LA");  // no planned name: the pixels tell
  EXPECT_EQ(*image_mode_name(lazy), "LA");
  const auto size = lazy.size();
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().message(), "bad plan");
  EXPECT_FALSE(lazy.size().has_value());
  EXPECT_EQ(g_pixel_runs.load(), 1);
  // One run for the mode and one for the size, though each was asked twice: an undecided plan and
  // a failed plan are both remembered.
  EXPECT_EQ(g_plan_runs.load(), 2);

  install_pipeline_evaluator(previous);
}

TEST(CoreImageRecord, WithoutAnEvaluatorAPipelineStoresNothing) {
  const PipelineEvaluator previous = install_pipeline_evaluator({});
  const CoreImage lazy = pipeline_over(make("RGB", 1, 1, 0));
  // A missing evaluator is a broken invariant and throws, where a failed computation would return
  // an error.
  EXPECT_THROW((void)lazy.pixels(), InvariantFailure);
  // The cache stays unfilled, so the throw is not remembered as a result.
  EXPECT_FALSE(lazy.get_if<CoreImage::Pipeline>()->cache->is_filled());
  install_pipeline_evaluator(previous);
}

TEST(ScalarStorage, ChecksOnlyTheScalarModes) {
  struct Case {
    const char* label;
    CoreImage image;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  cases.push_back({"F as RGBA8", native_of(raster::from_pixel_rgba8(2, 2, 0, 0, 0, 0), "F"), std::nullopt});
  cases.push_back({"F as L8", native_of(raster::from_pixel_l8(2, 2, 0), "F"), "F image has invalid scalar storage"});
  cases.push_back({"I as L16", native_of(raster::from_pixel_l16(2, 2, 0), "I"), "I image has invalid scalar storage"});
  cases.push_back({"L as anything", native_of(raster::from_pixel_rgb8(2, 2, 0, 0, 0), "L"), std::nullopt});
  cases.push_back({"I of width 0", make("I", 0, 3, 0), std::nullopt});
  cases.push_back({"I created", make("I", 3, 3, 0), std::nullopt});
  for (const auto& c : cases) {
    const auto px = validate_scalar_storage(c.image);
    if (!c.error) {
      EXPECT_TRUE(px.has_value()) << c.label;
      if (px) {
        EXPECT_EQ(px->get(), c.image.pixels()->get()) << c.label;  // shared, not copied
      }
    } else {
      ASSERT_FALSE(px.has_value()) << c.label;
      EXPECT_EQ(px.error().kind(), CoreError::Kind::InternalError) << c.label;
      EXPECT_EQ(px.error().message(), *c.error) << c.label;
      // Making an owned copy applies the same check, so a mismatched scalar image cannot be copied
      // out either.
      EXPECT_FALSE(c.image.to_owned_pixels().has_value()) << c.label;
    }
  }
}

TEST(ScalarStorage, OwnedPixelsAreAPrivateCopy) {
  const CoreImage image = make("RGB", 2, 1, compute::pack_color(1, 2, 3, 0));
  auto owned = image.to_owned_pixels();
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, **image.pixels());
  // Writing to the owned copy must not reach the pixels the record shares.
  owned->as_bytes_mut()[0] = 99;
  EXPECT_EQ(bytes_of(**image.pixels())[0], 1);

  // A decoding error passes through with its text unchanged.
  const auto broken = opened(codecs::ImageFormat::Png, {1}, std::nullopt, false);
  const auto err = broken.image.to_owned_pixels();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "cannot load this image");
}

}  // namespace
}  // namespace mavrel::image
