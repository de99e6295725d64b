/*
 * Drives the encode front end: default options, the order in which requests are refused, format
 * size limits, output and work budgets, cancellation, and reading the result back. Requests enter
 * through encode_with_defaults, encode_with_controller or encode_image, which differ in whether
 * the caller supplies the options and how limits are given. Refusals are mostly compared as whole
 * texts, because the wording shows which check spoke first. Successful output is decoded again,
 * compared with an unmetered run, or checked by its leading bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "codecs/encode.hpp"
#include "codecs/inspect.hpp"
#include "codecs/operations.hpp"
#include "frontend_test_support.hpp"

using namespace mavrel::codecs;
using frontendtest::Bytes;
using frontendtest::raster;

namespace {

// The list is kept by hand, so a format added to the enumeration is covered by the defaults test
// only once it is added here too.
constexpr ImageFormat ALL_FORMATS[] = {ImageFormat::Jpeg, ImageFormat::Png,  ImageFormat::Gif, ImageFormat::Bmp,
                                       ImageFormat::WebP, ImageFormat::Tiff, ImageFormat::Ico, ImageFormat::Avif};

DecodedImage rgb_2x2() { return raster(PixelLayout::Rgb8, 2, 2, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); }

// The cast wraps each value at 256, so byte 20 is 260 - 256 = 4, and alpha varies along with the
// colours. The count is computed in 32 bits, which is ample for the few pixels used here.
DecodedImage gradient(std::uint32_t w, std::uint32_t h) {
  Bytes pixels;
  for (std::uint32_t i = 0; i < w * h * 4; ++i) pixels.push_back(static_cast<std::uint8_t>(i * 13));
  return raster(PixelLayout::Rgba8, w, h, std::move(pixels));
}

}  // namespace

TEST(EncodeOptions, DefaultsMatchTheirFormat) {
  // options_format reads the format back from the variant's active alternative. Defaults holding
  // another format's alternative would be refused by the encoder as options that cannot be used.
  for (ImageFormat f : ALL_FORMATS) EXPECT_EQ(options_format(default_encode_options(f)), f) << format_name(f);

  // Every save of a format uses these.
  EXPECT_EQ(std::get<JpegEncodeOptions>(default_encode_options(ImageFormat::Jpeg)).quality, std::nullopt);
  // std::get throws if the variant holds a different alternative, so these lines check the type as
  // well as the values.
  const auto png = std::get<PngEncodeOptions>(default_encode_options(ImageFormat::Png));
  EXPECT_EQ(png.compression, png::PngCompression::Unset);
  EXPECT_EQ(png.optimize, std::nullopt);
  EXPECT_EQ(std::get<GifEncodeOptions>(default_encode_options(ImageFormat::Gif)), GifEncodeOptions{});
  const auto tiff = std::get<TiffEncodeOptions>(default_encode_options(ImageFormat::Tiff));
  EXPECT_EQ(tiff.predictor, 2);
  EXPECT_EQ(tiff.compression, TiffCompression::Unset);
  const auto webp = std::get<WebpEncodeOptions>(default_encode_options(ImageFormat::WebP));
  EXPECT_EQ(webp, WebpEncodeOptions{});
  // An empty `lossless` leads to lossy coding, as the WebP file test and the WebP size cases below
  // show, so lossless output has to be asked for.
  EXPECT_FALSE(webp.quality.has_value());
  EXPECT_FALSE(webp.lossless.has_value());
  const auto ico = std::get<IcoEncodeOptions>(default_encode_options(ImageFormat::Ico));
  EXPECT_TRUE(ico.sizes.empty());
  EXPECT_FALSE(ico.bmp_backed);
}

TEST(EncodeFrontEnd, PngRoundTripWithDefaults) {
  const DecodedImage image = gradient(7, 5);
  auto encoded = encode_with_defaults(image, ImageFormat::Png);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(encoded.has_value()) << encoded.error().fmt();
  auto decoded = decode_image(*encoded, ImageFormat::Png, std::nullopt);
  ASSERT_TRUE(decoded.ok()) << decoded.error().fmt();
  // The decoder must account for the whole file, with no bytes left over at the end.
  EXPECT_EQ(decoded.consumed(), encoded->size());
  EXPECT_EQ(decoded.image().layout, PixelLayout::Rgba8);
  // PNG is lossless, so the pixels must match exactly; the JPEG test below can only bound the
  // difference.
  EXPECT_EQ(decoded.image().pixels, image.pixels);

  // The same bytes with and without a controller.
  auto metered =
      encode_with_controller(image, ImageFormat::Png, PngEncodeOptions{}, EncodeLimits{std::nullopt, 1u << 30});
  ASSERT_TRUE(metered.has_value());
  EXPECT_EQ(*metered, *encoded);
}

TEST(EncodeFrontEnd, RefusalsInOrder) {
  struct Case {
    const char* name;
    DecodedImage image;
    ImageFormat format;
    EncodeOptions options;
    const char* text;
  };
  // A 2x2 Rgb8 raster needs 2 * 2 * 3 = 12 bytes, so this one is a single byte short.
  const DecodedImage short_rgb = raster(PixelLayout::Rgb8, 2, 2, Bytes(11, 0));
  DecodedImage wrong_type = rgb_2x2();
  // Only the colour type is altered; the 12 bytes still fit the layout, so the length check passes
  // and the type check is the one that refuses.
  wrong_type.color_type = CodecColorType::L8;
  DecodedImage palette_on_grey = raster(PixelLayout::L8, 1, 1, Bytes{0});
  // The palette is well formed and index 0 lies inside its single entry, which leaves the L8
  // layout as the only thing to object to.
  palette_on_grey.palette = IndexedPalette{{1, 2, 3}, {}};
  const Case cases[] = {
      // AVIF is refused before the raster is looked at.
      {"avif", short_rgb, ImageFormat::Avif, AvifEncodeOptions{}, "codec feature `avif` is disabled for Avif"},
      {"short raster", short_rgb, ImageFormat::Png, PngEncodeOptions{},
       "invalid Png dimensions: decoded dimensions and pixel byte length do not agree"},
      {"wrong colour type", wrong_type, ImageFormat::Jpeg, JpegEncodeOptions{},
       "invalid Jpeg parameter: decoded color type does not match its byte mode"},
      {"palette on grey", palette_on_grey, ImageFormat::Tiff, TiffEncodeOptions{},
       "invalid Tiff parameter: only indexed images may carry a palette"},
      // Validation comes before the options check.
      {"short raster, wrong options", short_rgb, ImageFormat::Jpeg, PngEncodeOptions{},
       "invalid Jpeg dimensions: decoded dimensions and pixel byte length do not agree"},
      {"PNG options for JPEG", rgb_2x2(), ImageFormat::Jpeg, PngEncodeOptions{},
       "invalid Jpeg parameter: PNG options cannot be used to encode JPEG"},
      {"WebP options for TIFF", rgb_2x2(), ImageFormat::Tiff, WebpEncodeOptions{},
       "invalid Tiff parameter: WEBP options cannot be used to encode TIFF"},
      {"AVIF options for ICO", rgb_2x2(), ImageFormat::Ico, AvifEncodeOptions{},
       "invalid Ico parameter: AVIF options cannot be used to encode ICO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty limits set neither an output size nor a work budget, so no refusal here can come from
    // metering.
    auto got = encode_with_controller(c.image, c.format, c.options, EncodeLimits{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fmt(), c.text);
    // The validator's own errors name no format, so the front end has to add the requested one;
    // that is why the texts say "invalid Png" instead of "invalid image".
    EXPECT_EQ(got.error().format(), c.format);
  }

  // The same mismatch through the entry point that takes a controller pointer, with none given.
  auto mismatch = encode_image(rgb_2x2(), ImageFormat::Jpeg, PngEncodeOptions{}, nullptr);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), CodecError::Kind::Parameter);
  EXPECT_EQ(mismatch.error().stage(), CodecStage::StillEncode);
  EXPECT_FALSE(mismatch.error().offset().has_value());

  auto invalid = encode_image(short_rgb, ImageFormat::Png, PngEncodeOptions{}, nullptr);
  ASSERT_FALSE(invalid.has_value());
  // A refused raster names the format but no stage, unlike the options mismatch above, which
  // carries StillEncode.
  EXPECT_FALSE(invalid.error().stage().has_value());
}

// Every encoder meets the format's own size limit before it converts,
// copies or codes a pixel: a small work budget that the work would exhaust
// first still gives the size refusal, and the same refusal comes from the
// raster's size and layout alone, without pixels.
TEST(EncodeFrontEnd, SizeLimitsComeBeforeTheWork) {
  struct Case {
    const char* name;
    ImageFormat format;
    EncodeOptions options;
    PixelLayout layout;
    std::uint32_t width, height;
    const char* text;
    bool defaults = true;  // the options every save uses
  };
  // These two encoders have to be chosen explicitly, since the defaults leave TIFF compression
  // unset and code WebP as lossy. Their cases are marked `false` so that the check that works from
  // default options skips them.
  TiffEncodeOptions lzw;
  lzw.compression = TiffCompression::Lzw;
  WebpEncodeOptions lossless;
  lossless.lossless = true;
  // One side goes just past the limit while the other stays small, which keeps the buffers modest:
  // GIF uses 65536 rows where 65535 are allowed, but only 3 columns, so 3 * 65536 * 4 = 786432
  // bytes.
  const Case cases[] = {
      {"GIF", ImageFormat::Gif, GifEncodeOptions{}, PixelLayout::Rgba8, 3, 65536,
       "invalid Gif dimensions: encode: GIF height exceeds format limits"},
      {"ICO", ImageFormat::Ico, IcoEncodeOptions{}, PixelLayout::Rgba8, 257, 1,
       "invalid Ico dimensions: encode: ICO entries cannot exceed 256 by 256 pixels"},
      {"WebP lossy", ImageFormat::WebP, WebpEncodeOptions{}, PixelLayout::L8, 16384, 2,
       "invalid WebP dimensions: encode: WebP lossy dimensions are invalid"},
      {"WebP lossless", ImageFormat::WebP, lossless, PixelLayout::La8, 1, 16385,
       "invalid WebP dimensions: encode: WebP lossless dimensions are invalid", false},
      {"TIFF LZW", ImageFormat::Tiff, lzw, PixelLayout::L8, 65536, 2,
       "invalid Tiff dimensions: encode: compressed TIFF width exceeds format limits", false},
      {"JPEG", ImageFormat::Jpeg, JpegEncodeOptions{}, PixelLayout::L8, 2, 65536,
       "invalid Jpeg dimensions: encode: JPEG cannot encode an image wider or taller than 65535 pixels"},
      {"BMP", ImageFormat::Bmp, BmpEncodeOptions{}, PixelLayout::Rgb8, 16385, 1,
       "invalid Bmp dimensions: encode: BMP width and height must be at most 16384 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact length is needed because raster validation runs first; a wrong one would be
    // refused there and the size limit never reached.
    const auto bytes = raster_byte_length(c.layout, c.width, c.height);
    ASSERT_TRUE(bytes.has_value());
    const DecodedImage image = raster(c.layout, c.width, c.height, Bytes(static_cast<std::size_t>(*bytes), 0x80));
    // The budget is small but not zero: with 0 the entry checkpoint would fail and hide the size
    // refusal, as the work budget test shows.
    auto metered = encode_with_controller(image, c.format, c.options, EncodeLimits{std::nullopt, 8});
    ASSERT_FALSE(metered.has_value());
    EXPECT_EQ(metered.error().fmt(), c.text);
    auto plain = encode_with_controller(image, c.format, c.options, EncodeLimits{});
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().fmt(), c.text);
    // The check without pixels takes no options and assumes the defaults, so it applies only to
    // cases that use them.
    if (c.defaults) {
      auto shape = check_encode_limits_with_defaults(c.width, c.height, c.layout, c.format);
      ASSERT_FALSE(shape.has_value());
      EXPECT_EQ(shape.error().fmt(), c.text);
    }
  }

  // Without pixels: the refusals that come first stay first, and sizes
  // within the limits pass.
  struct Shape {
    ImageFormat format;
    PixelLayout layout;
    std::uint32_t width, height;
    const char* text;  // nullptr: no refusal
  };
  // The TIFF rows bracket the 32-bit file size: 70000 * 70000 is 4.9 billion bytes, above 2^32,
  // while 65536 * 65535 stays 65536 bytes below it and passes. The P8 row is just as large as the
  // first but is refused for its mode, which is checked earlier. PNG passes even at 2^34 bytes of
  // pixels.
  const Shape shapes[] = {
      {ImageFormat::Jpeg, PixelLayout::Rgba8, 70000, 1, "unsupported Jpeg: encode: JPEG cannot encode mode Rgba8"},
      {ImageFormat::WebP, PixelLayout::Rgb16, 70000, 1,
       "unsupported WebP: encode: WebP encoder does not support this image mode"},
      {ImageFormat::Tiff, PixelLayout::L8, 70000, 70000,
       "invalid Tiff dimensions: encode: TIFF output exceeds classic format limits"},
      {ImageFormat::Tiff, PixelLayout::P8, 70000, 70000, "unsupported Tiff: encode: TIFF cannot encode this image mode"},
      {ImageFormat::Bmp, PixelLayout::Rgba16, 70000, 1, nullptr},  // refused later, after validation
      {ImageFormat::Tiff, PixelLayout::L8, 65536, 65535, nullptr},
      {ImageFormat::Gif, PixelLayout::P8, 65535, 65535, nullptr},
      {ImageFormat::Ico, PixelLayout::Rgba8, 256, 256, nullptr},
      {ImageFormat::WebP, PixelLayout::Rgba8, 16383, 16383, nullptr},
      {ImageFormat::Png, PixelLayout::Rgba8, 1u << 30, 4, nullptr},
      {ImageFormat::Avif, PixelLayout::Rgba8, 1u << 30, 1u << 30, nullptr},
      {ImageFormat::Gif, PixelLayout::Rgba8, 0, 70000, nullptr},  // an empty raster: validation refuses it
  };
  for (const Shape& c : shapes) {
    SCOPED_TRACE(std::string(format_name(c.format)) + " " + std::string(layout_name(c.layout)) + " " + std::to_string(c.width) +
                 "x" + std::to_string(c.height));
    auto got = check_encode_limits_with_defaults(c.width, c.height, c.layout, c.format);
    if (c.text == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().fmt();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().fmt(), c.text);
    }
  }
}

TEST(EncodeFrontEnd, OutputSizeLimit) {
  const DecodedImage image = gradient(4, 4);
  auto unlimited = encode_with_defaults(image, ImageFormat::Png);
  ASSERT_TRUE(unlimited.has_value());
  const std::uint64_t n = unlimited->size();

  // The limit is inclusive: a file of exactly n bytes is accepted, and n - 1 is the largest limit
  // that refuses it.
  auto equal = encode_with_controller(image, ImageFormat::Png, PngEncodeOptions{}, EncodeLimits{n, std::nullopt});
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ(*equal, *unlimited);

  auto over = encode_with_controller(image, ImageFormat::Png, PngEncodeOptions{}, EncodeLimits{n - 1, std::nullopt});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), CodecError::Kind::LimitExceeded);
  EXPECT_EQ(over.error().resource(), LimitResource::EncodedOutputBytes);
  // The observed figure is the full size n, so the message tells the caller what limit would have
  // been enough.
  EXPECT_EQ(over.error().fmt(), "Png StillEncode exceeded EncodedOutputBytes limit: observed " + std::to_string(n) +
                                    ", maximum " + std::to_string(n - 1));
}

TEST(EncodeFrontEnd, WorkBudget) {
  // Budget 0: the first checkpoint fails, before anything else.
  auto bmp = encode_with_controller(rgb_2x2(), ImageFormat::Bmp, BmpEncodeOptions{}, EncodeLimits{std::nullopt, 0});
  ASSERT_FALSE(bmp.has_value());
  // The entry checkpoint counts one unit, which already exceeds a budget of 0.
  EXPECT_EQ(bmp.error().fmt(), "Bmp StillEncode exceeded EncodeWorkUnits limit: observed 1, maximum 0");
  auto avif = encode_with_controller(rgb_2x2(), ImageFormat::Avif, AvifEncodeOptions{}, EncodeLimits{std::nullopt, 0});
  ASSERT_FALSE(avif.has_value());
  // With no budget AVIF fails on the limit, not on the disabled feature, so the entry checkpoint
  // comes before that refusal.
  EXPECT_EQ(avif.error().kind(), CodecError::Kind::LimitExceeded);

  // The smallest budget that succeeds covers the entry checkpoint, the
  // encoder's own and the final one; one less fails with the full count.
  const DecodedImage image = gradient(3, 3);
  std::uint64_t b = 0;
  // Budgets are tried upwards from 0, so the loop stops at the smallest one that works, without
  // the test knowing how the encoder counts.
  while (!encode_with_controller(image, ImageFormat::Png, PngEncodeOptions{}, EncodeLimits{std::nullopt, b})) {
    // Ends the search if the encode keeps failing for a reason that no budget can cure; without it
    // the loop would not stop.
    ASSERT_LT(b, 100'000u);
    ++b;
  }
  // A budget of 0 fails at the entry checkpoint, so b is at least 1 and b - 1 does not wrap round.
  auto short_by_one =
      encode_with_controller(image, ImageFormat::Png, PngEncodeOptions{}, EncodeLimits{std::nullopt, b - 1});
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error().fmt(), "Png StillEncode exceeded EncodeWorkUnits limit: observed " +
                                            std::to_string(b) + ", maximum " + std::to_string(b - 1));
}

TEST(EncodeFrontEnd, CancelledController) {
  auto controller = LimitsController::create(std::nullopt, LimitResource::EncodeWorkUnits);
  // Without a limit there is nothing to create, which matches the null controller that
  // encode_image accepts.
  EXPECT_FALSE(controller.has_value());
  // The largest 64-bit budget keeps the work limit out of play, so cancellation is the only thing
  // that can stop this small image.
  auto unlimited = LimitsController::create(~std::uint64_t{0}, LimitResource::EncodeWorkUnits);
  unlimited->cancel();
  // The controller is passed as a plain pointer to the object held in `unlimited`, which therefore
  // has to live until the call returns.
  auto got = encode_image(gradient(2, 2), ImageFormat::Png, PngEncodeOptions{}, &*unlimited);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().fmt(), "cancelled Png operation");
  EXPECT_EQ(got.error().stage(), CodecStage::StillEncode);
}

TEST(EncodeFrontEnd, EncoderFaultsAreLabelled) {
  // A layout the PNG writer does not take.
  auto cmyk = encode_with_defaults(raster(PixelLayout::Cmyk8, 1, 1, Bytes{1, 2, 3, 4}), ImageFormat::Png);
  ASSERT_FALSE(cmyk.has_value());
  // Four bytes are right for one Cmyk8 pixel, so validation passes and the refusal comes from the
  // PNG side, with the format and stage attached.
  EXPECT_EQ(cmyk.error().fmt(), "unsupported Png: encode: PNG cannot encode this image mode");
  EXPECT_EQ(cmyk.error().stage(), CodecStage::StillEncode);
}

TEST(EncodeFrontEnd, WebpDefaultsWriteALossyFile) {
  auto got = encode_with_defaults(rgb_2x2(), ImageFormat::WebP);
  ASSERT_TRUE(got.has_value());
  // Stops the test before the iterator offsets below could run past the end of a short result.
  ASSERT_GE(got->size(), 30u);
  EXPECT_EQ(std::string(got->begin(), got->begin() + 4), "RIFF");
  // Bytes 4 to 7 hold the RIFF size and are skipped. The trailing space belongs to the chunk name:
  // "VP8 " marks lossy data, while lossless data uses "VP8L".
  EXPECT_EQ(std::string(got->begin() + 8, got->begin() + 16), "WEBPVP8 ");
}

TEST(EncodeFrontEnd, JpegWithDefaultsReadsBack) {
  struct Case {
    PixelLayout layout;
    std::uint32_t channels;
  };
  for (const Case& c : {Case{PixelLayout::Rgb8, 3}, Case{PixelLayout::L8, 1}}) {
    SCOPED_TRACE(layout_name(c.layout));
    // Ten rows are not a multiple of JPEG's 8-sample blocks, so the bottom blocks are partly
    // padding, and the reported height must still be 10.
    const std::uint32_t w = 24, h = 10;
    // The largest sample is 60 + 4 * 23 + 2 * 9 + 20 * 2 = 210, so the cast never wraps. A wrap
    // would put a sharp edge into the ramp, which lossy coding reproduces badly.
    Bytes pixels;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t k = 0; k < c.channels; ++k)
          pixels.push_back(static_cast<std::uint8_t>(60 + 4 * x + 2 * y + 20 * k));
    const DecodedImage image = raster(c.layout, w, h, pixels);
    auto encoded = encode_with_defaults(image, ImageFormat::Jpeg);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().fmt();

    auto info = inspect_image(*encoded, ImageFormat::Jpeg);
    ASSERT_TRUE(info.has_value()) << info.error().fmt();
    EXPECT_EQ(info->width, w);
    EXPECT_EQ(info->height, h);
    // The layout must survive the trip: greyscale is reported as L8 and not widened to Rgb8.
    EXPECT_EQ(info->layout, c.layout);
    EXPECT_TRUE(verify_image(*encoded, ImageFormat::Jpeg).has_value());

    auto decoded = decode_image(*encoded, ImageFormat::Jpeg, std::nullopt);
    ASSERT_TRUE(decoded.ok()) << decoded.error().fmt();
    EXPECT_EQ(decoded.consumed(), encoded->size());
    // This must stop the test on failure, because the loop below indexes the decoded pixels by the
    // source's length.
    ASSERT_EQ(decoded.image().pixels.size(), pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i)
      worst = std::max(worst, std::abs(int{decoded.image().pixels[i]} - int{pixels[i]}));
    // The bound applies to the worst single sample, not an average, so one badly decoded spot is
    // enough to fail.
    EXPECT_LE(worst, 12);

    // The same bytes under a controller.
    auto metered = encode_with_controller(image, ImageFormat::Jpeg, JpegEncodeOptions{},
                                          EncodeLimits{std::nullopt, ~std::uint64_t{0}});
    ASSERT_TRUE(metered.has_value());
    // The controller was given the largest budget, so it counts work without running out, and that
    // counting must leave the output unchanged.
    EXPECT_EQ(*metered, *encoded);
  }
}
