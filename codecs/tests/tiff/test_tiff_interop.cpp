// TIFF files exchanged with independent tools used as black boxes:
// ImageMagick's convert writes files of many kinds and reports their pixels;
// libtiff-tools' tiffcp rewrites them in other compressions, byte orders and
// tilings; tiffinfo reads back every file we write, and tiffcp decompresses
// it again so that its samples can be compared with ours.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/encode.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using tifftest::Bytes;
using tifftest::have_tool;

// Checks the TIFF decoder and encoder against programs that share no code with them. In one
// direction convert, and for some cases tiffcp, writes a file, and our decoded samples are
// compared with the pixels convert reports for that same file. In the other, encode_tiff writes
// the file, tiffinfo must read it without complaint, and tiffcp unpacks it for a byte comparison
// with the source. The steps pass data through temporary files. The size is deliberately uneven:
// 37 is no multiple of 8 or 16, and 21 is no multiple of 16, so bit rows and tiles have partial
// edges.
constexpr std::uint32_t W = 37, H = 21;

// Cases use the same names again, so each one overwrites the files of the case before it.
std::filesystem::path temp(const std::string& name) { return pngtest::temp_path("tiff_" + name); }

// A netpbm source image: P5 (grey, 8 or 16 bits), P6 (RGB) or P7 (RGBA).
Bytes source_image(int channels, int depth) {
  std::string header;
  // The four-channel header has a fixed MAXVAL of 255, so four channels must go with a depth of 8.
  if (channels == 4)
    header = "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) +
             "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  else
    header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(W) + " " + std::to_string(H) + "\n" +
             (depth == 16 ? "65535" : "255") + "\n";
  Bytes out(header.begin(), header.end());
  // The fixed seed gives the same picture on every run.
  std::mt19937 rng(5);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      for (int c = 0; c < channels; ++c) {
        // Smooth areas (runs, dictionary hits) beside noise.
        const std::uint32_t v = x < W / 2 ? (x * 9 + y * 4 + c * 60) : static_cast<std::uint32_t>(rng());
        // Netpbm stores 16-bit samples with the high byte first. In the smooth half of a grey
        // image v is at most 17 * 9 + 20 * 4 = 233, so v >> 8 would be 0 throughout, while v >> 3
        // makes the high byte vary too.
        if (depth == 16) out.push_back(static_cast<std::uint8_t>(v >> 3));
        out.push_back(static_cast<std::uint8_t>(v));
      }
  return out;
}

// The pixels convert reports for a file, as raw samples of `map` ("gray",
// "rgb", "rgba") at `depth` bits, little-endian.
std::optional<Bytes> convert_pixels(const std::filesystem::path& file, const std::string& map, int depth) {
  const auto out = temp("pixels.raw");
  // The name is shared by all cases. With the old output gone, a run that writes nothing cannot
  // pass off an earlier case's pixels as its own.
  std::filesystem::remove(out);
  // The samples are compared byte by byte with the decoder's raster, so the 16-bit order is fixed
  // here, whatever the byte order of the TIFF file.
  const std::string command = "/usr/bin/convert " + file.string() + " -depth " + std::to_string(depth) +
                              " -endian LSB " + map + ":" + out.string();
  if (pngtest::run(command) != 0) return std::nullopt;
  return pngtest::read_file(out);
}

// The decoded image as the samples convert writes for `map`.
Bytes as_samples(const DecodedImage& image, const std::string& map) {
  // Each bit becomes a whole byte of 0 or 255, taken from the high bit down. At x = 10 that is
  // byte 1 of the row, shifted right by 5. Row padding is skipped because x stops at the width.
  if (image.layout == PixelLayout::L1) {
    Bytes out;
    const std::size_t row = (image.width + 7) / 8;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x)
        out.push_back((image.pixels[y * row + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
    return out;
  }
  if (image.layout == PixelLayout::P8 && map == "rgb") {
    Bytes out;
    // Index i selects the three bytes from 3 * i on, so index 5 takes bytes 15 to 17.
    for (std::uint8_t i : image.pixels) out.insert(out.end(), &image.palette->rgb[3 * i], &image.palette->rgb[3 * i + 3]);
    return out;
  }
  return image.pixels;
}

// One trip through the outside tools, and what the decoder must make of the result. `map` has to
// match the layout, since both sides must yield the same number of bytes.
struct WrittenCase {
  const char* name;
  int channels;
  int depth;
  std::string options;  // convert options for writing
  std::string tiffcp;   // when set, tiffcp rewrites convert's file with these options
  const char* map;
  PixelLayout layout;
  // Colour maps hold 16-bit entries; we take their high byte where convert
  // rounds, so palette colours may differ by one.
  int tolerance = 0;
};

TEST(TiffInterop, FilesOfOtherWritersDecodeToTheirPixels) {
  if (!pngtest::have_convert() || !tifftest::have_tiff_tools())
    GTEST_SKIP() << "ImageMagick's convert or libtiff-tools is not installed";
  // Many sizes are chosen to leave a remainder: 21 rows at 5 per strip end in a strip of one row,
  // as do 4 per strip, and tiles 16 wide leave 5 columns in the last one. The 48-wide tile is
  // wider than the whole image.
  const WrittenCase cases[] = {
      {"rgb none", 3, 8, "-compress None", "", "rgb", PixelLayout::Rgb8},
      {"rgb lzw predictor tiles MSB", 3, 8,
       "-compress LZW -define tiff:predictor=2 -endian MSB -define tiff:tile-geometry=16x16", "", "rgb",
       PixelLayout::Rgb8},
      {"rgb zip strips", 3, 8, "-compress Zip -define tiff:rows-per-strip=5", "", "rgb", PixelLayout::Rgb8},
      {"rgb packbits MSB", 3, 8, "-compress RLE -endian MSB", "", "rgb", PixelLayout::Rgb8},
      {"grey lzw", 1, 8, "-compress LZW -define tiff:rows-per-strip=3", "", "gray", PixelLayout::L8},
      {"grey16 zip predictor MSB", 1, 16, "-compress Zip -define tiff:predictor=2 -endian MSB", "", "gray",
       PixelLayout::L16},
      {"grey16 lzw LSB tiles", 1, 16, "-compress LZW -endian LSB -define tiff:tile-geometry=16x16", "", "gray",
       PixelLayout::L16},
      {"rgba lzw predictor", 4, 8, "-compress LZW -define tiff:predictor=2", "", "rgba", PixelLayout::Rgba8},
      {"bilevel", 1, 8, "-threshold 50% -depth 1 -compress None", "", "gray", PixelLayout::L1},
      {"bilevel white is zero lzw", 1, 8,
       "-threshold 50% -depth 1 -define quantum:polarity=min-is-white -compress LZW", "", "gray", PixelLayout::L1},
      {"palette", 3, 8, "-colors 13 -type Palette -compress LZW", "", "rgb", PixelLayout::P8, 1},
      {"palette 8-bit", 3, 8, "-colors 200 -type Palette -compress Zip", "", "rgb", PixelLayout::P8, 1},
      {"tiffcp lzw:2 tiles big-endian", 3, 8, "-compress None", "-c lzw:2 -t -w 16 -l 16 -B", "rgb",
       PixelLayout::Rgb8},
      {"tiffcp zip rows 3", 3, 8, "-compress None", "-c zip -r 3", "rgb", PixelLayout::Rgb8},
      {"tiffcp packbits little-endian", 1, 8, "-compress None", "-c packbits -L -r 4", "gray", PixelLayout::L8},
      {"tiffcp zip:2 wide tile", 4, 8, "-compress None", "-c zip:2 -t -w 48 -l 16 -B", "rgba", PixelLayout::Rgba8},
      {"tiffcp lzw 16-bit big-endian", 1, 16, "-compress None", "-c lzw:2 -B -r 2", "gray", PixelLayout::L16},
  };
  for (const WrittenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = temp(std::string("src.") + (c.channels == 4 ? "pam" : c.channels == 1 ? "pgm" : "ppm"));
    pngtest::write_file(src, source_image(c.channels, c.depth));
    const auto written = temp("written.tif");
    ASSERT_EQ(pngtest::run("/usr/bin/convert " + src.string() + " " + c.options + " " + written.string()), 0);
    // `file` is whichever file was written last. Both our decoder and convert_pixels read it, so
    // the two sides describe the same bytes.
    auto file = written;
    if (!c.tiffcp.empty()) {
      file = temp("rewritten.tif");
      ASSERT_EQ(pngtest::run("/usr/bin/tiffcp " + c.tiffcp + " " + written.string() + " " + file.string()), 0);
    }
    const auto bytes = pngtest::read_file(file);
    ASSERT_TRUE(bytes.has_value());
    auto decoded = mavrel::codecs::tiff::decode_tiff(*bytes, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->image.layout, c.layout);
    EXPECT_TRUE(validate_decoded_raster(decoded->image).has_value());
    const auto expected = convert_pixels(file, c.map, c.depth);
    ASSERT_TRUE(expected.has_value());
    const Bytes got = as_samples(decoded->image, c.map);
    // This must stop the test on a mismatch, because the loop below indexes both buffers by the
    // size of `got`.
    ASSERT_EQ(got.size(), expected->size());
    std::size_t differing = 0;
    // The bytes are widened to int so that a negative difference does not wrap. Differences are
    // counted and reported once instead of failing for each byte.
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::abs(int{got[i]} - int{(*expected)[i]}) > c.tolerance) ++differing;
    EXPECT_EQ(differing, 0u);
  }
}

DecodedImage test_image(PixelLayout layout) {
  DecodedImage image;
  image.width = W;
  image.height = H;
  image.layout = layout;
  image.color_type = layout_color_type(layout);
  image.pixels.resize(static_cast<std::size_t>(*raster_byte_length(layout, W, H)));
  std::mt19937 rng(9);
  // Out of every 97 bytes, 50 come from i / 7, which gives runs of up to seven equal bytes, and 47
  // are noise. The codecs thus meet both repeats and data that hardly compresses.
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i % 97 < 50 ? i / 7 : rng());
  if (layout == PixelLayout::L1) {
    // Padding bits after the last pixel of each row are zero.
    const std::size_t row = (W + 7) / 8;
    // A row is 5 bytes or 40 bits for 37 pixels, which leaves 3 padding bits and a mask of 0xF8.
    // Random bits left there could make the final comparison fail on data that is not part of the
    // picture.
    for (std::uint32_t y = 0; y < H; ++y) image.pixels[y * row + row - 1] &= static_cast<std::uint8_t>(0xFF << (8 * row - W));
  }
  return image;
}

TEST(TiffInterop, OurFilesReadBackInLibtiff) {
  if (!tifftest::have_tiff_tools()) GTEST_SKIP() << "libtiff-tools is not installed";
  const PixelLayout layouts[] = {PixelLayout::L1,    PixelLayout::L8,  PixelLayout::La8,
                                 PixelLayout::Rgb8,  PixelLayout::Rgba8, PixelLayout::Cmyk8,
                                 PixelLayout::L16,   PixelLayout::F32, PixelLayout::I32};
  for (PixelLayout layout : layouts) {
    const DecodedImage image = test_image(layout);
    // These are encode_tiff's own numbers, not values of the TIFF compression tag: 0 is
    // uncompressed, 1 LZW, 2 Deflate and 3 PackBits. With the four L1 pairs skipped below, the
    // loops write 9 * 4 * 2 - 4 = 68 files.
    for (std::uint8_t compression : {0, 1, 2, 3}) {
      for (std::uint8_t predictor : {1, 2}) {
        if (layout == PixelLayout::L1 && predictor == 1) continue;
        SCOPED_TRACE(::testing::Message() << layout_name(layout) << " compression " << int{compression}
                                          << " predictor " << int{predictor});
        auto encoded = mavrel::codecs::tiff::encode_tiff(image, predictor, compression, nullptr);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().debug();
        const auto ours = temp("ours.tif");
        pngtest::write_file(ours, *encoded);
        const auto log = temp("tiffinfo.log");
        // Both output streams go to the log, because the text is searched below for errors and
        // warnings that the exit status alone might not show.
        EXPECT_EQ(std::system(("/usr/bin/tiffinfo -D " + ours.string() + " >" + log.string() + " 2>&1").c_str()), 0);
        const auto report = pngtest::read_file(log);
        ASSERT_TRUE(report.has_value());
        const std::string text(report->begin(), report->end());
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
        // libtiff decompresses our strip and writes it out plainly.
        const auto plain = temp("plain.tif");
        ASSERT_EQ(pngtest::run("/usr/bin/tiffcp -c none " + ours.string() + " " + plain.string()), 0);
        const auto plain_bytes = pngtest::read_file(plain);
        ASSERT_TRUE(plain_bytes.has_value());
        // Our decoder sees only the uncompressed copy. A mistake made alike in our compressor and
        // decompressor would therefore not cancel out, as it could in a plain round trip.
        auto back = mavrel::codecs::tiff::decode_tiff(*plain_bytes, nullptr);
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_EQ(back->image.layout, layout);
        // The rasters are compared as bytes, so F32 samples that happen to be NaN still compare
        // equal. EXPECT_TRUE keeps a failure from printing both buffers.
        EXPECT_TRUE(back->image.pixels == image.pixels);
      }
    }
  }
}

}  // namespace
