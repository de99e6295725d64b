// The compatibility info of images in every form, as plain values (no
// interpreter needed).
#include <gtest/gtest.h>

#include "compute/materialized.hpp"
#include "lib/image_compat.hpp"

using namespace mavrel;
using namespace mavrel::bindings;
using image::Bytes;
using image::CoreImage;

namespace {

using F = codecs::ImageFormat;

// An opened file whose decoding gives one black pixel, or fails.
CoreImage opened(F format, Bytes file, bool decodes = true) {
  auto source = std::make_shared<image::EncodedSource>();
  source->bytes = std::make_shared<const Bytes>(std::move(file));
  source->format = format;
  // Stored and not run here: decoding happens when the pixels are asked for. The flag is captured
  // by value because the callback outlives this function. It does not look at the file, so the
  // bytes passed in need not be a valid image.
  source->fill_pixels = [decodes](const image::EncodedSource&) -> mavrel::CoreResult<image::SharedPixels> {
    if (!decodes) return std::unexpected(CoreError::IOError("bad"));
    return std::make_shared<const raster::DynamicImage>(raster::from_pixel_rgb8(1, 1, 0, 0, 0));
  };
  codecs::CoreImageInfo info;
  info.width = 1;
  info.height = 1;
  info.format = format;
  info.layout = codecs::PixelLayout::Rgb8;
  // The same info goes into the source and the image, so both agree on size, layout and format.
  source->info = info;
  CoreImage::Encoded e;
  e.info = info;
  e.source = std::move(source);
  // A cache of its own for each image, so one that has been decoded does not make another look
  // decoded.
  e.cache = compute::new_materialized_cache();
  e.format = format;
  return CoreImage(std::move(e));
}

CoreImage pipeline_over(const CoreImage& parent, std::optional<std::string> mode,
                        std::vector<compute::ImageOp> ops) {
  CoreImage::Pipeline p;
  p.mode = std::move(mode);
  p.parent = std::make_shared<const CoreImage>(parent);
  // The chain is linked backwards: each node points to the operation before it, and the pipeline
  // holds the last. For two operations A and B, A has count 1 and no predecessor, B has count 2
  // and points to A, and p.ops is B. An empty list leaves p.ops null.
  std::shared_ptr<const image::OpChainNode> prev;
  std::uint64_t count = 0;
  for (auto& op : ops) {
    auto node = std::make_shared<image::OpChainNode>();
    node->op = std::move(op);
    node->prev = prev;
    node->count = ++count;
    prev = node;
  }
  p.ops = prev;
  p.cache = compute::new_materialized_cache();
  p.planned_size = std::make_shared<image::PlannedSizeCell>();
  p.planned_mode = std::make_shared<image::PlannedModeCell>();
  return CoreImage(std::move(p));
}

// A "P" image whose header records a palette alpha table.
CoreImage palette_image(Bytes palette, Bytes alpha) {
  CoreImage::Indexed ix;
  ix.indices = raster::L8Buffer::zeroed(1, 1);
  // Copied here because the argument is moved into the header info below; the order of the two
  // matters.
  ix.palette = palette;
  ix.cache = compute::new_materialized_cache();
  codecs::CoreImageInfo info;
  info.layout = codecs::PixelLayout::P8;
  info.format = F::Png;
  info.palette = codecs::IndexedPalette{std::move(palette), std::move(alpha)};
  ix.info = std::move(info);
  return CoreImage(std::move(ix));
}

// Keeps the list order and any duplicates, so comparing the result checks the order of the entries
// too.
std::vector<std::string> keys(const InfoList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.key);
  return out;
}

// The reference points into the list, so the list must outlive its use. With duplicate keys the
// first one counts. A missing key throws, which fails the test.
const InfoValue& value_of(const InfoList& list, std::string_view key) {
  for (const auto& e : list) {
    if (e.key == key) return e.value;
  }
  throw std::runtime_error("missing key");
}

Bytes jpeg_with_exif(const Bytes& payload) {
  Bytes file{0xFF, 0xD8, 0xFF, 0xE1};
  // The segment length includes its own two bytes and is written high byte first. A payload of 8
  // bytes gives 10, stored as 0x00 0x0A.
  const std::size_t len = payload.size() + 2;
  file.push_back(static_cast<std::uint8_t>(len >> 8));
  file.push_back(static_cast<std::uint8_t>(len));
  for (std::uint8_t b : payload) file.push_back(b);
  file.push_back(0xFF);
  file.push_back(0xD9);  // end of image
  return file;
}

}  // namespace

TEST(CompatibilityInfo, NewImagesHaveNone) {
  EXPECT_TRUE(compatibility_info_entries(*CoreImage::create("RGB", 1, 1, 0)).empty());
  // A created "P" image has a palette mode but no transparency entry either.
  EXPECT_TRUE(compatibility_info_entries(*CoreImage::create("P", 1, 1, 0)).empty());
}

TEST(CompatibilityInfo, JpegEntriesAndExif) {
  // Start and end markers with two bytes of padding and no Exif segment, so only the four jfif
  // entries are expected.
  const CoreImage plain = opened(F::Jpeg, Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0});
  const InfoList a = compatibility_info_entries(plain);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"jfif", "jfif_version", "jfif_unit", "jfif_density"}));
  // The version pair of the next line packed into one number: 1 * 256 + 1 = 257.
  EXPECT_EQ(value_of(a, "jfif"), InfoValue{std::int64_t{257}});
  EXPECT_EQ(value_of(a, "jfif_version"), (InfoValue{InfoValue::IntTuple{{1, 1}}}));

  const Bytes payload{'E', 'x', 'i', 'f', 0, 0, 'M', 'M'};
  // The Exif segment adds two entries, dpi and exif, and the payload comes back whole, with its
  // "Exif" prefix.
  const InfoList b = compatibility_info_entries(opened(F::Jpeg, jpeg_with_exif(payload)));
  EXPECT_EQ(keys(b), (std::vector<std::string>{"jfif", "jfif_version", "jfif_unit", "jfif_density", "dpi", "exif"}));
  EXPECT_EQ(value_of(b, "dpi"), (InfoValue{InfoValue::IntTuple{{72, 72}}}));
  EXPECT_EQ(value_of(b, "exif"), InfoValue{payload});
}

TEST(CompatibilityInfo, OtherFormats) {
  // The file is empty, so these values cannot come from its bytes.
  const InfoList bmp = compatibility_info_entries(opened(F::Bmp, {}));
  EXPECT_EQ(keys(bmp), (std::vector<std::string>{"dpi", "compression"}));
  EXPECT_EQ(value_of(bmp, "dpi"), (InfoValue{InfoValue::FloatList{{96.01194815354799, 96.01194815354799}}}));

  // The four bytes are a little-endian TIFF signature with no directory after it.
  const InfoList tiff = compatibility_info_entries(opened(F::Tiff, {'I', 'I', 42, 0}));
  EXPECT_EQ(keys(tiff), (std::vector<std::string>{"compression", "dpi", "resolution"}));
  EXPECT_EQ(value_of(tiff, "compression"), InfoValue{std::string("raw")});
  EXPECT_EQ(value_of(tiff, "resolution"), (InfoValue{InfoValue::IntList{{1, 1}}}));

  const InfoList gif = compatibility_info_entries(opened(F::Gif, {}));
  EXPECT_EQ(keys(gif), (std::vector<std::string>{"version", "background"}));
  // The version is a nested dictionary; std::get throws if it is anything else, which fails the
  // test.
  const auto& version = std::get<InfoValue::Dict>(value_of(gif, "version").value);
  EXPECT_EQ(keys(version.entries), (std::vector<std::string>{"kind", "encoding", "data"}));
  EXPECT_EQ(value_of(version.entries, "data"), InfoValue{std::string("R0lGODdh")});

  for (F f : {F::Png, F::Ico, F::Avif}) EXPECT_TRUE(compatibility_info_entries(opened(f, {})).empty());
}

TEST(CompatibilityInfo, WebpTimingOnlyOnceThePixelsAreThere) {
  const CoreImage webp = opened(F::WebP, {});
  EXPECT_EQ(keys(compatibility_info_entries(webp)), (std::vector<std::string>{"loop", "background"}));
  // Decodes and fills the cache of this same image. The next check must use the same object, since
  // the extra entries depend on its state.
  ASSERT_TRUE(webp.pixels().has_value());
  EXPECT_EQ(keys(compatibility_info_entries(webp)),
            (std::vector<std::string>{"loop", "background", "timestamp", "duration"}));

  // A cached error does not count as pixels.
  const CoreImage broken = opened(F::WebP, {}, false);
  // Runs the failing decode first, so that the list below is read after an attempt and not before
  // one.
  EXPECT_FALSE(broken.pixels().has_value());
  EXPECT_EQ(keys(compatibility_info_entries(broken)), (std::vector<std::string>{"loop", "background"}));
}

TEST(CompatibilityInfo, LazyImagesAskTheirRoot) {
  const CoreImage root = opened(F::Bmp, {});
  CoreImage lazy = pipeline_over(root, std::nullopt, {compute::ImageOp(compute::ImageOp::Invert{})});
  EXPECT_EQ(keys(compatibility_info_entries(lazy)), (std::vector<std::string>{"dpi", "compression"}));
  // A copy without a format still reports the root's recorded format.
  set_source_format(lazy, std::nullopt);
  EXPECT_EQ(keys(compatibility_info_entries(lazy)), (std::vector<std::string>{"dpi", "compression"}));
}

TEST(CompatibilityInfo, LabProfileOfTheLastConversion) {
  const auto profile = [](std::uint8_t b) {
    compute::ImageOp::ConvertLab lab;
    // Two equal bytes taken from the argument, so each expected value shows which conversion it
    // came from.
    lab.profile = std::make_shared<const Bytes>(Bytes{b, b});
    return compute::ImageOp(lab);
  };
  const CoreImage base = *CoreImage::create("RGB", 1, 1, 0);
  const CoreImage inner = pipeline_over(base, std::nullopt, {profile(1)});
  // Both levels carry a profile, 1 in the parent and 2 here. Expecting 2 shows that the image's
  // own chain comes before its parent's, and that the later Invert does not hide the profile.
  const CoreImage lab = pipeline_over(inner, std::string("LAB"), {profile(2), compute::ImageOp::Invert{}});
  const InfoList entries = compatibility_info_entries(lab);
  ASSERT_EQ(keys(entries), (std::vector<std::string>{"icc_profile"}));
  EXPECT_EQ(value_of(entries, "icc_profile"), (InfoValue{Bytes{2, 2}}));

  // The own chain has no Lab conversion, so the search goes on to the parent and finds profile 1.
  const CoreImage from_parent =
      pipeline_over(inner, std::string("LAB"), {compute::ImageOp(compute::ImageOp::Invert{})});
  EXPECT_EQ(value_of(compatibility_info_entries(from_parent), "icc_profile"), (InfoValue{Bytes{1, 1}}));
  // Only a lazy record whose mode is exactly "LAB" carries it.
  const CoreImage other = pipeline_over(base, std::string("RGB"), {profile(3)});
  EXPECT_TRUE(compatibility_info_entries(other).empty());
  // The profile lookup does not depend on the mode: it finds 3 although the info list above is
  // empty.
  EXPECT_EQ(pipeline_lab_profile(other), (std::optional<Bytes>(Bytes{3, 3})));
  EXPECT_EQ(pipeline_lab_profile(base), std::nullopt);
}

TEST(CompatibilityInfo, TransparencyIndexAndTable) {
  // Four RGB entries of three bytes each; entry 3 starts at byte 3 * 3 = 9 and gets the colour 10,
  // 20, 30.
  Bytes palette(12, 0);
  palette[9] = 10;
  palette[10] = 20;
  palette[11] = 30;
  // Only entry 3 is fully transparent and the rest are opaque, so the table reduces to the index
  // 3.
  const CoreImage single = palette_image(palette, {255, 255, 255, 0});
  const InfoList a = compatibility_info_entries(single);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"transparency"}));
  EXPECT_EQ(value_of(a, "transparency"), InfoValue{std::int64_t{3}});

  // An alpha of 128 cannot be expressed by one index, so the whole table is reported as bytes.
  const CoreImage table = palette_image(palette, {0, 128});
  EXPECT_EQ(value_of(compatibility_info_entries(table), "transparency"), (InfoValue{Bytes{0, 128}}));

  const InfoList rgb = converted_compatibility_info_entries(single, "RGB");
  EXPECT_EQ(value_of(rgb, "transparency"), (InfoValue{InfoValue::IntTuple{{10, 20, 30}}}));
  const InfoList l = converted_compatibility_info_entries(single, "L");
  // The grey value of the transparent colour: 0.299 * 10 + 0.587 * 20 + 0.114 * 30 = 18.15, which
  // gives 18.
  EXPECT_EQ(value_of(l, "transparency"), InfoValue{std::int64_t{18}});
  EXPECT_TRUE(converted_compatibility_info_entries(single, "CMYK").empty());
  EXPECT_TRUE(converted_compatibility_info_entries(single, "RGBA").empty());  // not "PA"
  EXPECT_TRUE(converted_compatibility_info_entries(table, "RGB").empty());
  // A palette too short for the index gives nothing.
  EXPECT_TRUE(converted_compatibility_info_entries(palette_image(Bytes(9, 0), {255, 255, 255, 0}), "RGB").empty());
}

TEST(CompatibilityInfo, ConvertedInfoOfPaImages) {
  CoreImage::Native n;
  n.mode = "PA";
  n.pixels = std::make_shared<const raster::DynamicImage>(raster::from_pixel_la8(1, 1, 0, 0));
  n.layout = codecs::PixelLayout::La8;
  codecs::CoreImageInfo info;
  info.layout = codecs::PixelLayout::La8;
  // Two palette entries, of which only the second is transparent, hence the index 1 expected
  // below.
  info.palette = codecs::IndexedPalette{Bytes(6, 0), {255, 0}};
  n.info = info;
  const CoreImage pa(std::move(n));
  // From "PA" the index is kept for these targets, while the "P" image in the previous test gives
  // nothing for "RGBA".
  for (const char* target : {"RGBA", "LA"}) {
    const InfoList r = converted_compatibility_info_entries(pa, target);
    EXPECT_EQ(value_of(r, "transparency"), InfoValue{std::int64_t{1}}) << target;
  }
  EXPECT_TRUE(converted_compatibility_info_entries(pa, "P").empty());
}
