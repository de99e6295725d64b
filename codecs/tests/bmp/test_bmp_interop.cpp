// BMP and ICO files written by ImageMagick (a black box) in every depth,
// header kind and compression it produces decode to the pixels ImageMagick
// itself reports for them; files we write open in ImageMagick with our
// pixels.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "bmp/bmp_test_support.hpp"
#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/encode.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/encode.hpp"
#include "frontend_test_support.hpp"

namespace {

using namespace bmptest;
using frontendtest::raster;
using mavrel::codecs::IcoEncodeOptions;
using mavrel::codecs::IndexedPalette;

// 13 is a multiple of neither 4 nor 8, so rows need padding at 1, 4, 8 and 24 bits: 2, 7, 13 and
// 39 bytes grow to 4, 8, 16 and 40.
constexpr std::uint32_t W = 13;
constexpr std::uint32_t H = 7;

// Source images in Netpbm form: colour, colour with alpha.
const std::filesystem::path& source(const std::string& kind) {
  // The function-local statics write both source files once, on the first call, whichever kind is
  // asked for. The headers below spell out 13 and 7, so they must change together with W and H.
  static const auto make = [](const std::string& name, const std::string& header, unsigned channels) {
    Bytes data = pngtest::bytes_of(header);
    // Samples wrap modulo 256, which gives sharp jumps between neighbours: red in the first row
    // goes from 222 at x = 6 to 3 at x = 7.
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)
        for (unsigned c = 0; c < channels; ++c)
          data.push_back(static_cast<std::uint8_t>(c == 3 ? x * 20 + y * 30 : x * 37 + y * 11 + c * 71));
    const auto path = pngtest::temp_path(name);
    pngtest::write_file(path, data);
    return path;
  };
  static const auto rgb = make("src.ppm", "P6\n13 7\n255\n", 3);
  static const auto rgba =
      make("src.pam", "P7\nWIDTH 13\nHEIGHT 7\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 4);
  return kind == "rgba" ? rgba : rgb;
}

struct MagickBmp {
  const char* source;
  const char* options;  // convert's options and output coder
  // What the file must hold, so that the case exercises what it says.
  std::uint32_t header_size;
  unsigned bits;
  std::uint32_t compression;
  PixelLayout layout;
  bool alpha;  // compare alpha too
  // Bits of the red, green and blue fields of 16-bit pixels: ImageMagick
  // reports a field of b bits as its value shifted to the top of the byte,
  // this reader scales it by 255 / (2^b - 1); the field values must agree.
  std::array<unsigned, 3> field_bits{};
};

std::string name_of(const MagickBmp& c) {
  return std::string(c.source) + " " + c.options + " (" + std::to_string(c.bits) + " bits, compression " +
         std::to_string(c.compression) + ", header " + std::to_string(c.header_size) + ")";
}

// Our pixels as RGBA against ImageMagick's, channel by channel.
void expect_same_pixels(const Bytes& ours, const Bytes& theirs, bool alpha,
                        const std::array<unsigned, 3>& field_bits = {}) {
  // Both sides are RGBA, four bytes per pixel, so the remainder of the index by 4 is the channel
  // and 3 is alpha. The size check must stop the function, as the loop indexes both buffers by the
  // length of the first.
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const std::size_t c = i % 4;
    if (c == 3 && !alpha) continue;
    unsigned expect = theirs[i];
    if (c < 3 && field_bits[c] != 0) {
      const unsigned b = field_bits[c];
      // For a 5-bit field holding 10, ImageMagick reports 80. Shifting right by 3 recovers 10, and
      // 10 * 255 / 31 gives 82 in integer division, the value expected from this reader.
      expect = (expect >> (8 - b)) * 255 / ((1u << b) - 1);
    }
    if (ours[i] != expect) {
      ADD_FAILURE() << "pixel " << i / 4 << " channel " << c << ": ours " << int(ours[i]) << ", theirs "
                    << int(theirs[i]);
      // Stopping at the first difference keeps one wrong image from printing up to 364 failures.
      return;
    }
  }
}

TEST(BmpInterop, ImageMagickFilesDecodeToItsPixels) {
  if (!pngtest::have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  // Files made from the source with alpha still expect Rgb8 when they are uncompressed 32-bit or
  // 16-bit with masks. Those rows compare colours alone; the 32-bit file with masks and a 124-byte
  // header is the one that also compares alpha.
  const std::vector<MagickBmp> cases = {
      {"rgb", "BMP3:", 40, 24, 0, PixelLayout::Rgb8, false},
      {"rgb", "BMP2:", 12, 24, 0, PixelLayout::Rgb8, false},
      {"rgb", "BMP:", 124, 24, 0, PixelLayout::Rgb8, false},
      {"rgba", "BMP:", 124, 32, 3, PixelLayout::Rgba8, true},
      {"rgba", "-define bmp3:alpha=true BMP3:", 40, 32, 0, PixelLayout::Rgb8, false},
      {"rgb", "+dither -colors 200 -type Palette -compress None BMP3:", 40, 8, 0, PixelLayout::P8, false},
      {"rgb", "+dither -colors 200 -type Palette BMP3:", 40, 8, 1, PixelLayout::P8, false},
      {"rgb", "+dither -colors 200 -type Palette BMP:", 124, 8, 1, PixelLayout::P8, false},
      {"rgb", "+dither -colors 200 -type Palette BMP2:", 12, 8, 0, PixelLayout::P8, false},
      {"rgb", "+dither -colors 10 -type Palette BMP3:", 40, 4, 0, PixelLayout::P8, false},
      {"rgb", "+dither -colors 10 -type Palette BMP:", 124, 4, 0, PixelLayout::P8, false},
      {"rgb", "+dither -colors 10 -type Palette BMP2:", 12, 4, 0, PixelLayout::P8, false},
      {"rgb", "+dither -colors 2 -type Palette BMP3:", 40, 1, 0, PixelLayout::P8, false},
      {"rgb", "-monochrome BMP3:", 40, 1, 0, PixelLayout::L1, false},
      {"rgb", "-monochrome BMP2:", 12, 1, 0, PixelLayout::L1, false},
      {"rgb", "-define bmp:subtype=RGB565 BMP:", 124, 16, 3, PixelLayout::Rgb8, false, {5, 6, 5}},
      {"rgb", "-define bmp:subtype=RGB555 BMP:", 124, 16, 3, PixelLayout::Rgb8, false, {5, 5, 5}},
      {"rgba", "-define bmp:subtype=ARGB1555 BMP:", 124, 16, 3, PixelLayout::Rgb8, false, {5, 5, 5}},
      {"rgba", "-define bmp:subtype=ARGB4444 BMP:", 124, 16, 3, PixelLayout::Rgb8, false, {4, 4, 4}},
  };
  std::vector<MagickSource> files;
  std::vector<Bytes> ours;
  for (const MagickBmp& c : cases) {
    SCOPED_TRACE(name_of(c));
    const auto file = pngtest::temp_path("magick_" + std::to_string(files.size()) + ".bmp");
    std::string options = c.options;
    // The last word is the output coder, which must touch the file name in the command. When there
    // is no space, rfind returns npos and adding 1 wraps to 0, so "BMP3:" is taken whole and the
    // options become empty.
    const std::string coder = options.substr(options.rfind(' ') + 1);
    options.erase(options.size() - coder.size());
    ASSERT_EQ(pngtest::run("/usr/bin/convert " + source(c.source).string() + " " + options + coder + file.string()),
              0);
    const auto bytes = pngtest::read_file(file);
    ASSERT_TRUE(bytes.has_value());
    // These assertions guard the premise: if ImageMagick chose another header, depth or
    // compression, the case would pass or fail for something it does not name.
    ASSERT_EQ(get32(*bytes, 14), c.header_size);
    // The info header begins at 14. In the 12-byte form the bit count lies 10 bytes in, at 24, and
    // there is no compression field; in the longer forms they lie at 14 + 14 = 28 and 14 + 16 =
    // 30.
    if (c.header_size == 12) {
      ASSERT_EQ(get16(*bytes, 24), c.bits);
    } else {
      ASSERT_EQ(get16(*bytes, 28), c.bits);
      ASSERT_EQ(get32(*bytes, 30), c.compression);
    }
    auto decoded = mavrel::codecs::bmp::decode_bmp(*bytes, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->width, W);
    EXPECT_EQ(decoded->height, H);
    EXPECT_EQ(decoded->layout, c.layout);
    ASSERT_TRUE(mavrel::codecs::validate_decoded_raster(*decoded).has_value());
    // Both vectors grow together, one element per case, so an index means the same file in cases,
    // ours and theirs. A failed assertion leaves the test, so the comparison loop never runs on
    // lists of uneven length.
    files.push_back({file, std::nullopt});
    ours.push_back(to_rgba(*decoded));
  }
  const auto theirs = magick_rgba(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(name_of(cases[i]));
    ASSERT_TRUE(theirs[i].has_value());
    expect_same_pixels(ours[i], *theirs[i], cases[i].alpha, cases[i].field_bits);
  }
}

std::vector<DecodedImage> our_rasters() {
  Bytes rgb, rgba, grey, index;
  for (std::uint32_t i = 0; i < W * H; ++i) {
    for (unsigned c = 0; c < 4; ++c) {
      const auto v = static_cast<std::uint8_t>(i * 19 + c * 67);
      if (c < 3) rgb.push_back(v);
      rgba.push_back(v);
    }
    grey.push_back(static_cast<std::uint8_t>(i * 3));
    index.push_back(static_cast<std::uint8_t>(i % 5));
  }
  // L1 rows are packed to whole bytes: (13 + 7) / 8 = 2 bytes, times 7 rows, is 14.
  Bytes packed((W + 7) / 8 * H);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29));
  // The second byte of a row holds 13 - 8 = 5 pixels in its top bits, which 0xF8 keeps. The stride
  // of 2 and the mask hold for a width of 13 and must follow any change to W.
  for (std::uint32_t y = 0; y < H; ++y) packed[y * 2 + 1] &= 0xF8;  // bits past the width stay clear
  DecodedImage p8 = raster(PixelLayout::P8, W, H, index);
  // Five colours to match the indices 0 to 4 produced by i % 5; a shorter palette would leave some
  // pixels without a colour.
  p8.palette = *IndexedPalette::create({255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 99, 199, 250, 250, 5}, {});
  Bytes bits;
  for (std::uint32_t i = 0; i < W * H; ++i) bits.push_back(static_cast<std::uint8_t>((i / 3) % 2));
  // A P8 image whose palette is exactly black and white, the table that the reader turns into L1.
  // The comparison goes through RGBA, so the layout chosen in the file does not affect it.
  DecodedImage black_white = raster(PixelLayout::P8, W, H, bits);
  black_white.palette = *IndexedPalette::create({0, 0, 0, 255, 255, 255}, {});
  return {raster(PixelLayout::L1, W, H, packed), raster(PixelLayout::L8, W, H, grey), p8, black_white,
          raster(PixelLayout::Rgb8, W, H, rgb), raster(PixelLayout::Rgba8, W, H, rgba)};
}

// ImageMagick reads the fourth byte of an uncompressed 32-bit BMP its own
// way; the colour channels are compared for those files.
TEST(BmpInterop, OurFilesOpenInImageMagick) {
  if (!pngtest::have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const std::vector<DecodedImage> rasters = our_rasters();
  std::vector<MagickSource> files;
  for (const DecodedImage& image : rasters) {
    auto bytes = mavrel::codecs::bmp::encode_bmp_without_limits(image);
    ASSERT_TRUE(bytes.has_value());
    files.push_back({pngtest::temp_path("ours_" + std::to_string(files.size()) + ".bmp"), std::nullopt});
    pngtest::write_file(files.back().file, *bytes);
  }
  const auto theirs = magick_rgba(files);
  for (std::size_t i = 0; i < rasters.size(); ++i) {
    SCOPED_TRACE(mavrel::codecs::layout_name(rasters[i].layout));
    ASSERT_TRUE(theirs[i].has_value());
    // Alpha is left out for every raster here, although Rgba8 is the one layout that carries it.
    expect_same_pixels(to_rgba(rasters[i]), *theirs[i], false);
  }
}

TEST(IcoInterop, ImageMagickIconsDecodeToItsPixels) {
  if (!pngtest::have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  struct Case {
    const char* source;
    const char* options;
    // With sizes 16, 48, 32 the largest is the second, index 1. The ICO reader picks one entry by
    // itself, so the comparison must ask ImageMagick for that same one.
    int frame;  // ImageMagick's index of the largest entry
    bool png;
    // Checked for DIB entries; the PNG case leaves it at 0.
    unsigned bits;
  };
  const std::vector<Case> cases = {
      {"rgba", "", 0, false, 32},
      {"rgba", "-define icon:auto-resize=16,48,32", 1, false, 32},
      {"rgba", "-resize 256x256!", 0, true, 0},
      {"rgb", "+dither -colors 200 -type Palette", 0, false, 8},
      {"rgb", "+dither -colors 10 -type Palette", 0, false, 4},
      {"rgb", "+dither -colors 2 -type Palette", 0, false, 1},
  };
  std::vector<MagickSource> files;
  std::vector<Bytes> ours;
  std::vector<Bytes> cursors;  // the 32-bit icons as cursors: colours only
  std::vector<std::size_t> cursor_of;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.options);
    const auto file = pngtest::temp_path("magick_" + std::to_string(files.size()) + ".ico");
    ASSERT_EQ(pngtest::run("/usr/bin/convert " + source(c.source).string() + " " + c.options + " " + file.string()), 0);
    auto bytes = pngtest::read_file(file);
    ASSERT_TRUE(bytes.has_value());
    auto decoded = mavrel::codecs::ico::decode_ico_file(*bytes, nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    // The entry decoded is the one the case means.
    const std::uint32_t offset = get32(*bytes, 6 + 16 * c.frame + 12);
    // 0x89 opens the PNG signature, whereas a DIB begins with its header size, so one byte tells
    // them apart.
    ASSERT_EQ((*bytes)[offset] == 0x89, c.png);
    if (!c.png) {
      // A DIB in an icon has no 14-byte file header, so the bit count is 14 bytes into the payload
      // rather than at 28.
      ASSERT_EQ(get16(*bytes, offset + 14), c.bits);
    }
    files.push_back({file, c.frame});
    ours.push_back(to_rgba(*decoded));

    // The same file as a cursor: the entry's DIB goes through the BMP reader
    // (which reads no alpha from an uncompressed 32-bit DIB), the hotspot
    // comes from the entry.
    if (c.png || c.bits != 32) continue;
    // Work on a copy: the cursor variant is built by patching the type and the entry fields, and
    // the payloads stay untouched.
    Bytes cursor = *bytes;
    cursor[2] = 2;
    // Written little-endian, the value becomes 02 00 03 00, which a cursor reads as x = 2 and y =
    // 3. It replaces the planes and bit count of every entry, so the hotspot is right whichever
    // entry the reader selects.
    for (int i = 0; i < cursor[4]; ++i) set32(cursor, 6 + 16 * i + 4, 0x00030002);
    auto as_cursor = mavrel::codecs::ico::decode_ico_file(cursor, nullptr);
    ASSERT_TRUE(as_cursor.has_value()) << as_cursor.error().debug();
    EXPECT_EQ(as_cursor->hotspot, (mavrel::codecs::Hotspot{2, 3}));
    cursors.push_back(to_rgba(*as_cursor));
    // Cursors exist for some cases only, so each remembers the index of its case, which is the
    // position just appended to ours.
    cursor_of.push_back(ours.size() - 1);
  }
  const auto theirs = magick_rgba(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].source) + " " + cases[i].options);
    ASSERT_TRUE(theirs[i].has_value());
    // Alpha is compared even for icons made from the source without it, since their transparency
    // mask must come out as opaque in both programs.
    expect_same_pixels(ours[i], *theirs[i], true);
  }
  for (std::size_t k = 0; k < cursors.size(); ++k) {
    SCOPED_TRACE("as a cursor: " + std::string(cases[cursor_of[k]].options));
    // ImageMagick's pixels are those of the icon, alpha included, while the cursor was decoded
    // without alpha; the colours must still agree.
    expect_same_pixels(cursors[k], *theirs[cursor_of[k]], false);
  }
}

TEST(IcoInterop, OurIconsOpenInImageMagick) {
  if (!pngtest::have_convert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  std::vector<MagickSource> files;
  std::vector<std::pair<std::string, Bytes>> expected;
  for (bool dib : {false, true}) {
    for (const DecodedImage& image : our_rasters()) {
      const bool colour = image.layout == PixelLayout::Rgb8 || image.layout == PixelLayout::Rgba8;
      // DIB entries are tried for Rgb8 and Rgba8 alone. With six rasters stored as PNG and two as
      // DIB, the test writes eight files.
      if (dib && !colour) continue;
      const std::string name = std::string(dib ? "DIB " : "PNG ") + std::string(mavrel::codecs::layout_name(image.layout));
      auto bytes = mavrel::codecs::ico::encode_ico(image, IcoEncodeOptions{{}, dib}, nullptr);
      ASSERT_TRUE(bytes.has_value()) << name << ": " << bytes.error().debug();
      files.push_back({pngtest::temp_path("ours_" + std::to_string(files.size()) + ".ico"), std::nullopt});
      pngtest::write_file(files.back().file, *bytes);
      // Name and pixels are kept in the order of the files, because the results arrive after both
      // loops have ended.
      expected.emplace_back(name, to_rgba(image));
    }
  }
  const auto theirs = magick_rgba(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    ASSERT_TRUE(theirs[i].has_value());
    // Alpha counts here, unlike for the BMP files above: icons must keep it through both the PNG
    // and the DIB form.
    expect_same_pixels(expected[i].second, *theirs[i], true);
  }
}

}  // namespace
