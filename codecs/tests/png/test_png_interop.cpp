// Files written by ImageMagick's convert (a black box) from pixel data the
// test makes decode to those pixels: every colour type and bit depth, plain
// and Adam7-interlaced.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codecs/png/decode.hpp"
#include "png/png_test_support.hpp"

namespace {

using namespace pngtest;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::png::decode_png;

// Neither size is a multiple of 8, so packed rows end in a part-filled byte (37 one-bit pixels
// take 5 bytes) and the Adam7 passes end in incomplete tiles.
constexpr std::uint32_t W = 37;
constexpr std::uint32_t H = 23;

struct Source {
  std::string file;  // PNM or PAM bytes written to this name
  Bytes bytes;
  // The pixels as 8-bit-or-16-bit samples, channels together.
  std::vector<std::uint16_t> samples;
  unsigned channels = 1;
};

// Netpbm stores samples above maxval 255 high byte first; expected_pixels writes 16-bit grey the
// other way round.
void put_sample(Bytes& out, std::uint16_t v, bool wide) {
  if (wide) out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Netpbm data: P5 (grey), P6 (RGB) or P7 (with alpha), maxval 255 or 65535.
Source netpbm(unsigned channels, bool wide, const std::vector<std::uint16_t>& samples) {
  Source s;
  s.channels = channels;
  s.samples = samples;
  // maxval tells the reader the sample width: two bytes at 65535, one at 255. It must agree with
  // the wide flag passed to put_sample, or convert would misread the raster.
  const unsigned maxval = wide ? 65535 : 255;
  std::string header;
  // P5 and P6 have no alpha channel, so two or four channels need the P7 header with its DEPTH and
  // TUPLTYPE.
  if (channels == 1 || channels == 3) {
    header = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(W) + " " + std::to_string(H) + "\n" +
             std::to_string(maxval) + "\n";
    s.file = channels == 1 ? "in.pgm" : "in.ppm";
  } else {
    header = "P7\nWIDTH " + std::to_string(W) + "\nHEIGHT " + std::to_string(H) + "\nDEPTH " +
             std::to_string(channels) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
             (channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") + "\nENDHDR\n";
    s.file = "in.pam";
  }
  s.bytes = bytes_of(header);
  for (std::uint16_t v : samples) put_sample(s.bytes, v, wide);
  return s;
}

struct Case {
  int color_type;
  unsigned depth;
};

// Pixel data that the requested PNG form represents exactly.
Source make_source(const Case& c, std::uint32_t seed) {
  // The seed is fixed per case, and the standard defines the output of mt19937, so a failing case
  // can be repeated with the same pixels.
  std::mt19937 rng(seed);
  const std::size_t n = std::size_t{W} * H;
  std::vector<std::uint16_t> s;
  const bool wide = c.depth == 16;
  auto any = [&] { return static_cast<std::uint16_t>(wide ? rng() & 0xFFFF : rng() & 0xFF); };
  switch (c.color_type) {
    case 0:
      for (std::size_t i = 0; i < n; ++i) {
        if (c.depth >= 8) {
          s.push_back(any());
        } else {
          // Samples are spread over 0 to 255 in even steps, so they fit the low depth without
          // rounding. At depth 2, levels is 3 and the step 85, giving 0, 85, 170 and 255; at depth
          // 4 the step is 17.
          const unsigned levels = (1u << c.depth) - 1;
          s.push_back(static_cast<std::uint16_t>((rng() % (levels + 1)) * (255 / levels)));
        }
      }
      return netpbm(1, wide, s);
    case 3: {
      // At most 2^depth distinct colours (fewer for 8 bits keeps it quick to check).
      const unsigned colours = c.depth == 8 ? 200 : 1u << c.depth;
      std::vector<std::array<std::uint16_t, 3>> table(colours);
      for (auto& t : table) t = {any(), any(), any()};
      for (std::size_t i = 0; i < n; ++i) {
        // The first pixels walk through the table once so that each entry is used; the rest pick
        // at random. With 37 * 23 = 851 pixels there is room for the largest table of 200.
        const auto& t = table[i < colours ? i : rng() % colours];
        s.insert(s.end(), t.begin(), t.end());
      }
      return netpbm(3, false, s);
    }
    case 2:
      for (std::size_t i = 0; i < 3 * n; ++i) s.push_back(any());
      return netpbm(3, wide, s);
    case 4:
      for (std::size_t i = 0; i < 2 * n; ++i) s.push_back(any());
      return netpbm(2, wide, s);
    default:
      for (std::size_t i = 0; i < 4 * n; ++i) s.push_back(any());
      return netpbm(4, wide, s);
  }
}

// The raster our decoder must produce: the given pixels under the 16-bit rule
// (16 bits kept for plain grey only, otherwise the high byte).
Bytes expected_pixels(const Case& c, const Source& src) {
  const auto& s = src.samples;
  const std::size_t n = std::size_t{W} * H;
  // A 16-bit sample 0x12F0 becomes 0x12: the low byte is dropped, not rounded.
  auto hi = [&](std::uint16_t v) { return static_cast<std::uint8_t>(c.depth == 16 ? v >> 8 : v); };
  Bytes out;
  if (c.color_type == 0 && c.depth == 1) {
    // L1 rows are padded to whole bytes, 5 per row and 115 in total, with the leftmost pixel in
    // the top bit. Pixel x 10 is byte 1, mask 0x20, and a set bit stands for a nonzero sample.
    out.assign((W + 7) / 8 * H, 0);
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)
        if (s[y * W + x]) out[y * ((W + 7) / 8) + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  } else if (c.color_type == 0 && c.depth == 16) {
    for (std::uint16_t v : s) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  } else if (c.color_type == 4 && c.depth == 16) {
    // Grey and alpha at 16 bits come out as Rgba8, so grey is written three times: grey 0x1234
    // with alpha 0xABCD gives 12 12 12 AB.
    for (std::size_t i = 0; i < n; ++i) {
      out.insert(out.end(), 3, hi(s[2 * i]));
      out.push_back(hi(s[2 * i + 1]));
    }
  } else {
    for (std::uint16_t v : s) out.push_back(hi(v));
  }
  return out;
}

// The decoded raster, with indexed pixels resolved through their palette.
std::optional<Bytes> resolved(const mavrel::codecs::DecodedImage& image) {
  if (image.layout != PixelLayout::P8) return image.pixels;
  if (!image.palette) return std::nullopt;
  Bytes out;
  for (std::uint8_t index : image.pixels) {
    // The index is widened before the multiply, and the whole entry must lie inside the palette:
    // index 5 needs 18 bytes. A short or absent palette yields nullopt, which the test reports as
    // a failure.
    if (std::size_t{index} * 3 + 3 > image.palette->rgb.size()) return std::nullopt;
    out.insert(out.end(), image.palette->rgb.begin() + index * 3, image.palette->rgb.begin() + index * 3 + 3);
  }
  return out;
}

class PngInterop : public ::testing::TestWithParam<Case> {};

TEST_P(PngInterop, DecodesWhatConvertWrote) {
  if (!have_convert()) GTEST_SKIP() << "ImageMagick's /usr/bin/convert is not installed";
  const Case c = GetParam();
  const Source src = make_source(c, static_cast<std::uint32_t>(c.color_type * 100 + c.depth));
  const auto in = temp_path(src.file);
  write_file(in, src.bytes);
  const Bytes want = expected_pixels(c, src);

  // Holds the raw pixels of the plain file for the interlaced pass to compare with. For indexed
  // images that means the palette indexes themselves must agree, not merely the colours.
  std::optional<Bytes> twin;
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    const auto out = temp_path("out_" + std::to_string(c.color_type) + "_" + std::to_string(c.depth) +
                               (interlaced ? "_i" : "") + ".png");
    const std::string cmd =
        "/usr/bin/convert " + in.string() + " -define png:color-type=" + std::to_string(c.color_type) +
        " -define png:bit-depth=" + std::to_string(c.depth) + " -define png:exclude-chunk=bKGD -interlace " +
        (interlaced ? "PNG " : "None ") + out.string();
    ASSERT_EQ(run(cmd), 0) << cmd;
    const auto file = read_file(out);
    // 33 bytes are the signature and the IHDR chunk, which makes the fixed offsets read below
    // valid. IHDR data starts at 16, so depth is at 24, colour type at 25 and interlace at 28.
    ASSERT_TRUE(file.has_value() && file->size() > 33);
    // convert wrote the form asked for.
    ASSERT_EQ((*file)[24], c.depth) << cmd;
    ASSERT_EQ((*file)[25], c.color_type) << cmd;
    ASSERT_EQ((*file)[28], interlaced ? 1 : 0) << cmd;

    auto got = decode_png(*file, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_TRUE(mavrel::codecs::validate_decoded_raster(got->image).has_value());
    EXPECT_EQ(got->image.width, W);
    EXPECT_EQ(got->image.height, H);
    const auto pixels = resolved(got->image);
    ASSERT_TRUE(pixels.has_value()) << "indexed image without a usable palette";
    EXPECT_EQ(*pixels, want);
    if (twin) {
      EXPECT_EQ(got->image.pixels, *twin) << "the Adam7 file differs from its plain twin";
    } else {
      twin = got->image.pixels;
    }
  }
}

// The fifteen pairs of colour type and bit depth that PNG allows.
INSTANTIATE_TEST_SUITE_P(ImageMagick, PngInterop,
                         ::testing::Values(Case{0, 1}, Case{0, 2}, Case{0, 4}, Case{0, 8}, Case{0, 16}, Case{2, 8},
                                           Case{2, 16}, Case{3, 1}, Case{3, 2}, Case{3, 4}, Case{3, 8}, Case{4, 8},
                                           Case{4, 16}, Case{6, 8}, Case{6, 16}),
                         [](const auto& info) {
                           // The generated name, such as type0_depth16, keeps to letters, digits
                           // and underscores, as GoogleTest requires.
                           return "type" + std::to_string(info.param.color_type) + "_depth" +
                                  std::to_string(info.param.depth);
                         });

// An indexed file with per-entry alpha (convert chooses the indexed form for
// four colours by itself): tRNS becomes the palette's alpha.
TEST(PngInteropPalette, TransparencyOfIndexedImages) {
  if (!have_convert()) GTEST_SKIP() << "ImageMagick's /usr/bin/convert is not installed";
  const std::array<std::array<std::uint16_t, 4>, 4> colours = {
      {{10, 20, 30, 0}, {200, 100, 50, 128}, {1, 2, 3, 255}, {90, 90, 90, 64}}};
  std::vector<std::uint16_t> s;
  for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
    // 7 leaves 3 modulo 4, so four neighbouring pixels of a row take four different colours, and i
    // / W shifts the pattern from row to row.
    const auto& c = colours[(i * 7 + i / W) % 4];
    s.insert(s.end(), c.begin(), c.end());
  }
  const Source src = netpbm(4, false, s);
  const auto in = temp_path("alpha.pam"), out = temp_path("alpha.png");
  write_file(in, src.bytes);
  const std::string cmd =
      "/usr/bin/convert " + in.string() + " -define png:bit-depth=8 -define png:exclude-chunk=bKGD " + out.string();
  ASSERT_EQ(run(cmd), 0) << cmd;
  const auto file = read_file(out);
  ASSERT_TRUE(file.has_value());
  // Colour type 3: the palette checks below make sense only if convert chose the indexed form,
  // which the command does not force.
  ASSERT_EQ((*file)[25], 3);
  auto got = decode_png(*file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_EQ(got->image.layout, PixelLayout::P8);
  ASSERT_TRUE(got->image.palette.has_value());
  EXPECT_EQ(got->image.transparency, mavrel::codecs::AlphaKind::Unassociated);
  const auto& pal = *got->image.palette;
  for (std::size_t i = 0; i < got->image.pixels.size(); ++i) {
    const std::size_t e = got->image.pixels[i];
    ASSERT_LT(e, pal.entry_count());
    // tRNS may be shorter than the palette; entries past its end are opaque, so a missing alpha
    // reads as 255.
    const std::uint8_t alpha = e < pal.alpha.size() ? pal.alpha[e] : 255;
    // Fully transparent pixels only need to stay transparent.
    if (s[4 * i + 3] == 0) {
      EXPECT_EQ(alpha, 0) << "pixel " << i;
      continue;
    }
    EXPECT_EQ((Bytes{pal.rgb[3 * e], pal.rgb[3 * e + 1], pal.rgb[3 * e + 2], alpha}),
              (Bytes{static_cast<std::uint8_t>(s[4 * i]), static_cast<std::uint8_t>(s[4 * i + 1]),
                     static_cast<std::uint8_t>(s[4 * i + 2]), static_cast<std::uint8_t>(s[4 * i + 3])}))
        << "pixel " << i;
  }
}

}  // namespace
