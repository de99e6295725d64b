// Interoperability with ImageMagick's convert and gifsicle as black boxes:
// files they write decode to the pixels convert reports, files we write read
// back identically in both, and every truncation of small files ends in a
// clear error.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "codecs/gif/colors.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/inspect.hpp"
#include "gif/gif_test_support.hpp"

namespace mavrel::codecs::gif {
namespace {

using giftest::Bytes;
using giftest::capture;
using giftest::read_file;
using giftest::run;
using giftest::temp_path;
using giftest::write_file;

bool have_tools() { return giftest::have_convert() && giftest::have_gifsicle(); }
// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave only the helper, and the test would go on to run the missing tools.
#define REQUIRE_TOOLS() \
  if (!have_tools()) GTEST_SKIP() << "ImageMagick's /usr/bin/convert and /usr/bin/gifsicle are needed"

// A w x h picture of `colours` distinct RGB colours laid out in patches, with
// `clear` pixels fully transparent when `alpha` is set.
Bytes picture(std::uint32_t w, std::uint32_t h, unsigned colours, unsigned seed, bool alpha = false) {
  // A fixed seed makes the same picture on every run. Random palette entries may coincide, so the
  // colour count is an upper limit.
  std::mt19937 rng(seed);
  std::vector<std::array<std::uint8_t, 3>> palette(colours);
  for (auto& c : palette) c = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
  const unsigned channels = alpha ? 4 : 3;
  Bytes px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Patches are 3 wide and 2 high, disturbed by (x * y) % 5 so that rows do not simply repeat.
      // For x = 4, y = 3 the sum is 1 + 7 + 2 = 10, which is entry 0 of a palette of five. The
      // palette must not be empty, because its size is the divisor.
      const auto& c = palette[(x / 3 + y / 2 * 7 + (x * y) % 5) % colours];
      px.insert(px.end(), c.begin(), c.end());
      // Alpha is either 0 or 255, the two states a GIF pixel can have. One pixel in seven along a
      // row is clear, such as (0,0) and (5,1).
      if (alpha) px.push_back((x + 2 * y) % 7 == 0 ? 0 : 255);
    }
  (void)channels;
  return px;
}

// P6 or P7 (RGB_ALPHA) bytes of a picture.
Bytes netpbm(std::uint32_t w, std::uint32_t h, const Bytes& px, bool alpha) {
  // P6 has no alpha channel, so pictures with alpha need the P7 header with depth 4. The pixel
  // bytes follow the header unchanged and must already have 3 or 4 channels to match.
  std::string header = alpha ? "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                                   "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                             : "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), px.begin(), px.end());
  return out;
}

std::string picture_file(const std::string& name, std::uint32_t w, std::uint32_t h, unsigned colours, unsigned seed,
                         bool alpha = false) {
  // The suffix follows the format that is written: .pam for P7 and .ppm for P6.
  const auto path = temp_path(name + (alpha ? ".pam" : ".ppm"));
  write_file(path, netpbm(w, h, picture(w, h, colours, seed, alpha), alpha));
  return path.string();
}

// RGBA of a decoded frame raster.
Bytes expand(const DecodedImage& image) {
  Bytes out;
  for (std::uint8_t i : image.pixels) {
    // A grey raster has no palette to look in, so the pixel value is the colour itself and the
    // pixel is opaque.
    if (image.layout == PixelLayout::L8) {
      out.insert(out.end(), {i, i, i, 255});
      continue;
    }
    // Any layout but L8 is taken as indexed, so the palette must be present.
    const auto& p = *image.palette;
    // The alpha list may be shorter than the palette, and entries beyond its end are opaque. With
    // alpha {255, 255, 0}, index 2 is clear and index 3 gets 255.
    out.insert(out.end(), {p.rgb[3 * i], p.rgb[3 * i + 1], p.rgb[3 * i + 2], i < p.alpha.size() ? p.alpha[i] : std::uint8_t{255}});
  }
  return out;
}

// Alpha everywhere, colour where a pixel is not fully transparent.
void expect_same_rgba(const Bytes& ours, const Bytes& theirs, const std::string& what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (std::size_t i = 0; i < ours.size(); i += 4) {
    ASSERT_EQ(ours[i + 3], theirs[i + 3]) << what << " alpha at pixel " << i / 4;
    // The alphas have just been found equal, so checking one side is enough. The colour beneath a
    // clear pixel is not visible and may differ between programs.
    if (ours[i + 3] == 0) continue;
    ASSERT_TRUE(std::equal(ours.begin() + i, ours.begin() + i + 3, theirs.begin() + i)) << what << " colour at pixel " << i / 4;
  }
}

// Every frame of `file` as we decode it against convert's reading of it.
void expect_decodes_like_convert(const std::string& file) {
  const Bytes bytes = *read_file(file);
  auto decoded = decode_gif_sequence(bytes, nullptr);
  ASSERT_TRUE(decoded) << file << ": " << decoded.error().debug();
  // The doubled backslash hands identify a literal \n, which it turns into a line break, so each
  // frame gives one line of size and offset.
  const auto geometry = capture("/usr/bin/identify -format '%w %h %X %Y\\n' " + file);
  ASSERT_TRUE(geometry);
  std::istringstream lines(std::string(geometry->begin(), geometry->end()));
  const auto& frames = decoded->sequence.frames;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::uint32_t w, h;
    // The offsets are printed with a sign, such as +3, and are read as signed numbers before being
    // compared with the unsigned frame fields.
    std::int32_t x, y;
    lines >> w >> h >> x >> y;
    ASSERT_TRUE(lines) << file << ": convert reports fewer frames";
    EXPECT_EQ(frames[f].width, w);
    EXPECT_EQ(frames[f].height, h);
    EXPECT_EQ(frames[f].x, std::uint32_t(x));
    EXPECT_EQ(frames[f].y, std::uint32_t(y));
    // The [f] suffix picks one frame with its own pixels, not the composed canvas, which is also
    // what the decoded frame holds. The quotes keep the shell from treating the brackets as a
    // pattern.
    const auto theirs = capture("/usr/bin/convert '" + file + "[" + std::to_string(f) + "]' rgba:-");
    ASSERT_TRUE(theirs);
    expect_same_rgba(expand(frames[f].image), *theirs, file + " frame " + std::to_string(f));
  }
  std::uint32_t extra;
  // The loop has used one line per decoded frame, so a further number here means that the tool saw
  // more frames than the decoder did.
  EXPECT_FALSE(lines >> extra) << file << ": convert reports more frames";
  auto info = inspect_gif(bytes);
  ASSERT_TRUE(info);
  // Inspection reads the same bytes on its own, and its frame count has to agree with the full
  // decode.
  EXPECT_EQ(info->frame_count, frames.size());
}

// The maker is a plain function pointer, which a lambda without captures converts to. Registering
// the tests therefore runs no tool; the file is made when a test asks for it.
struct MadeBy {
  const char* name;
  // Makes the file from the pictures and returns its path.
  std::string (*make)();
};

std::string convert_cmd(const std::string& args, const std::string& out) {
  const std::string path = temp_path(out).string();
  // A failed command is recorded but the path is still returned, so the caller may go on to a file
  // that is absent or incomplete.
  EXPECT_EQ(run("/usr/bin/convert " + args + " " + path), 0) << args;
  return path;
}

std::string gifsicle_cmd(const std::string& args, const std::string& out) {
  const std::string path = temp_path(out).string();
  EXPECT_EQ(run("/usr/bin/gifsicle " + args + " -o " + path), 0) << args;
  return path;
}

// Order matters here: other tests pick entries by position. Position 6 must stay the gifsicle file
// with the loop count, and 5 to 7 the files with several frames used for truncation. Add new
// makers at the end.
const MadeBy MAKERS[] = {
    {"ConvertManyColours", [] { return convert_cmd(picture_file("p200", 37, 23, 200, 1), "many.gif"); }},
    {"ConvertFiveColours", [] { return convert_cmd(picture_file("p5", 19, 11, 5, 2), "five.gif"); }},
    {"ConvertTwoColours", [] { return convert_cmd(picture_file("p2", 9, 30, 2, 3), "two.gif"); }},
    {"ConvertInterlaced", [] { return convert_cmd("-interlace GIF " + picture_file("p40", 41, 33, 40, 4), "interlaced.gif"); }},
    {"ConvertTransparency", [] { return convert_cmd(picture_file("a12", 23, 17, 12, 5, true), "alpha.gif"); }},
    {"ConvertFrames",
     [] {
       // The delay stands before the pictures because convert applies such a setting to the images
       // read after it.
       return convert_cmd("-delay 7 " + picture_file("f1", 16, 12, 30, 6) + " " + picture_file("f2", 16, 12, 9, 7) + " " +
                              picture_file("f3", 16, 12, 70, 8),
                          "frames.gif");
     }},
    {"GifsicleLocalTables",
     [] {
       const std::string a = convert_cmd(picture_file("g1", 20, 20, 6, 9), "g1.gif");
       const std::string b = convert_cmd(picture_file("g2", 20, 20, 100, 10), "g2.gif");
       return gifsicle_cmd("--delay 5 --loopcount=2 " + a + " " + b, "local.gif");
     }},
    {"GifsicleOptimised",
     [] {
       const std::string a = convert_cmd(picture_file("o1", 30, 20, 20, 11), "o1.gif");
       const std::string b = convert_cmd(picture_file("o2", 30, 20, 20, 12), "o2.gif");
       // At this level gifsicle can store just the changed part of a frame and use transparency
       // for the rest, so frames may be smaller than the canvas and have offsets.
       return gifsicle_cmd("-O2 " + a + " " + b + " " + a, "optimised.gif");
     }},
    {"GifsicleInterlaced87a",
     [] { return gifsicle_cmd("--interlace " + convert_cmd(picture_file("i1", 25, 19, 3, 13), "i1.gif"), "i87.gif"); }},
    {"GifsicleFewColours",
     [] { return gifsicle_cmd("--colors 3 " + convert_cmd(picture_file("c1", 21, 14, 60, 14), "c1.gif"), "c3.gif"); }},
};

// Each tool-made file once per run.
const std::string& made(const MadeBy& maker) {
  // The cache is keyed by the maker's name, so names must be unique. Map elements do not move when
  // others are added, so references returned earlier stay valid.
  static std::map<std::string, std::string> files;
  auto it = files.find(maker.name);
  if (it == files.end()) it = files.emplace(maker.name, maker.make()).first;
  return it->second;
}

class GifDecodesToolFiles : public ::testing::TestWithParam<MadeBy> {};

TEST_P(GifDecodesToolFiles, FramesMatchConvert) {
  // The skip has to come before the file is requested, because making it runs the tools.
  REQUIRE_TOOLS();
  expect_decodes_like_convert(made(GetParam()));
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tools, GifDecodesToolFiles, ::testing::ValuesIn(MAKERS),
                         [](const auto& info) { return std::string(info.param.name); });

// An ordinary test may reuse the fixture's name, because the parameterised suite is registered
// with its prefix, as Tools/GifDecodesToolFiles.
TEST(GifDecodesToolFiles, VersionsAndLoopCount) {
  REQUIRE_TOOLS();
  const Bytes i87 = *read_file(gifsicle_cmd("--no-extensions " + convert_cmd(picture_file("v1", 5, 5, 3, 15), "v1.gif"), "v87.gif"));
  // The signature reads GIF87a or GIF89a, so byte 4 is the digit that tells the versions apart.
  EXPECT_EQ(i87[4], '7');
  EXPECT_TRUE(decode_gif(i87, nullptr));
  const Bytes looped = *read_file(made(MAKERS[6]));
  auto s = decode_gif_sequence(looped, nullptr);
  ASSERT_TRUE(s);
  // The file's loop count of 2 gives the repeats after the first showing, so the sequence is
  // played 3 times in all.
  EXPECT_EQ(s->sequence.loop_semantics, (LoopSemantics{LoopSemantics::Kind::Finite, 3}));
  // GIF delays are in hundredths of a second, so --delay 5 must come back as 5/100.
  EXPECT_EQ(s->sequence.frames[1].duration, (FrameDuration{5, 100}));
}

// ------------------------------------------------------------ our files in their readers

DecodedImage raster_of(PixelLayout layout, CodecColorType type, std::uint32_t w, std::uint32_t h, Bytes px) {
  DecodedImage image;
  image.layout = layout;
  image.color_type = type;
  image.width = w;
  image.height = h;
  image.pixels = std::move(px);
  return image;
}

// The RGBA our writer means: each pixel's table entry, alpha 0 at the transparent index.
Bytes intended(const DecodedImage& image) {
  // The expected pixels come from the writer's own colour step, not from the source image. For
  // reduced RGB the readers must then match the chosen entries and not the original colours.
  auto colours = build_gif_frame_colors(image, nullptr);
  EXPECT_TRUE(colours);
  Bytes out;
  // An empty optional never equals an index, so without a transparent index every pixel gets alpha
  // 255.
  for (std::uint8_t i : colours->indices)
    out.insert(out.end(), {colours->table[3 * i], colours->table[3 * i + 1], colours->table[3 * i + 2],
                           colours->transparent_index == i ? std::uint8_t{0} : std::uint8_t{255}});
  return out;
}

struct Saved {
  const char* name;
  DecodedImage (*make)();
};

// The reduction test below takes entry 4 by position, so RgbReduced has to stay there.
const Saved SAVES[] = {
    {"Grey", [] { return raster_of(PixelLayout::L8, CodecColorType::L8, 33, 21, [] {
        Bytes px(33 * 21);
        // Because 251 is prime, stepping by 37 visits every level from 0 to 250 within the 693
        // pixels.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37 % 251);
        return px;
      }()); }},
    {"BiLevel", [] { return raster_of(PixelLayout::L8, CodecColorType::L8, 17, 16, [] {
        Bytes px(17 * 16);
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 3 == 0) ? 255 : 0;
        return px;
      }()); }},
    {"Indexed", [] {
       DecodedImage p = raster_of(PixelLayout::P8, CodecColorType::L8, 12, 9, Bytes(108));
       for (std::size_t i = 0; i < 108; ++i) p.pixels[i] = static_cast<std::uint8_t>(i % 6);
       // Six entries is not a power of two, while GIF colour tables are, so the written table has
       // to be larger than the palette. Alpha covers only the first three entries: entry 2 is
       // clear and the last three are opaque.
       p.palette = IndexedPalette{{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 200, 100, 50}, {255, 255, 0}};
       return p;
     }},
    {"RgbExact", [] { return raster_of(PixelLayout::Rgb8, CodecColorType::Rgb8, 40, 30, picture(40, 30, 90, 21)); }},
    {"RgbReduced", [] {
       Bytes px;
       for (int y = 0; y < 48; ++y)
         for (int x = 0; x < 64; ++x) px.insert(px.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>((x ^ y) * 3)});
       return raster_of(PixelLayout::Rgb8, CodecColorType::Rgb8, 64, 48, px);
     }},
    {"Rgba", [] { return raster_of(PixelLayout::Rgba8, CodecColorType::Rgba8, 31, 18, picture(31, 18, 50, 22, true)); }},
};

class GifWrittenFiles : public ::testing::TestWithParam<Saved> {};

TEST_P(GifWrittenFiles, ReadBackIdenticallyInConvertAndGifsicle) {
  REQUIRE_TOOLS();
  const DecodedImage image = GetParam().make();
  auto out = encode_gif_without_limits(image, {});
  ASSERT_TRUE(out) << out.error().debug();
  const std::string name = std::string("ours_") + GetParam().name;
  const auto path = temp_path(name + ".gif");
  write_file(path, *out);
  const Bytes expected = intended(image);
  const auto theirs = capture("/usr/bin/convert " + path.string() + " rgba:-");
  ASSERT_TRUE(theirs) << "convert could not read " << path;
  expect_same_rgba(expected, *theirs, name + " in convert");
  // gifsicle decodes and codes it again; its file must show the same pixels.
  const std::string again = gifsicle_cmd("--no-warnings -O0 --careful " + path.string(), name + "_gifsicle.gif");
  auto back = decode_gif(*read_file(again), nullptr);
  ASSERT_TRUE(back) << back.error().debug();
  expect_same_rgba(expected, expand(back->image), name + " through gifsicle");
  // Reading our own file directly separates the causes: if only the gifsicle check fails, the
  // fault lies in that round trip and not in this reader's view of the file.
  auto ours_back = decode_gif(*out, nullptr);
  ASSERT_TRUE(ours_back);
  expect_same_rgba(expected, expand(ours_back->image), name + " in our reader");
}

INSTANTIATE_TEST_SUITE_P(Modes, GifWrittenFiles, ::testing::ValuesIn(SAVES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GifWrittenFiles, ReducedRgbPixelsTakeTheNearestEntryTheyChose) {
  // This test needs no outside tools, so it also runs where the comparisons above are skipped.
  const DecodedImage image = SAVES[4].make();
  auto colours = build_gif_frame_colors(image, nullptr);
  ASSERT_TRUE(colours);
  const std::size_t entries = colours->table.size() / 3;
  ASSERT_LE(entries, 256u);
  for (std::size_t p = 0; p < colours->indices.size(); ++p) {
    auto d = [&](std::size_t e) {
      int s = 0;
      for (int c = 0; c < 3; ++c) {
        const int diff = int{image.pixels[3 * p + c]} - int{colours->table[3 * e + c]};
        s += diff * diff;
      }
      return s;
    };
    int best = 1 << 30;
    for (std::size_t e = 0; e < entries; ++e) best = std::min(best, d(e));
    // Every pixel is checked, and by distance, so any of several equally near entries is accepted.
    ASSERT_EQ(d(colours->indices[p]), best) << p;
  }
}

// ------------------------------------------------------------ truncation

void expect_every_prefix_fails_cleanly(std::span<const std::uint8_t> file, const std::string& what) {
  // The whole file must decode first; otherwise the failures below would say nothing about the
  // cut.
  ASSERT_TRUE(decode_gif(file, nullptr)) << what;
  // The longest prefix lacks just the last byte and still has to fail, so a missing end marker is
  // an error even when all pixels are there.
  for (std::size_t n = 0; n < file.size(); ++n) {
    // Each prefix gets a buffer of its own, so a read past its end leaves the allocation, where a
    // memory checker can notice it, instead of landing on the rest of the file.
    const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    auto decoded = decode_gif(prefix, nullptr);
    ASSERT_FALSE(decoded) << what << " decoded with " << n << " bytes";
    // Errors can be wrapped in others, so the innermost one is examined. It must say that more
    // data is needed or that the data is malformed; any other kind fails the test.
    const auto kind = giftest::innermost(decoded.error()).kind();
    ASSERT_TRUE(kind == CodecFault::Kind::NeedMore || kind == CodecFault::Kind::Malformed) << what << " at " << n;
    (void)inspect_gif(prefix);  // tolerated or refused, never a crash
  }
}

TEST(GifTruncation, EveryPrefixOfSmallFilesEndsInAClearError) {
  DecodedImage two = raster_of(PixelLayout::Rgba8, CodecColorType::Rgba8, 9, 7, picture(9, 7, 12, 31, true));
  // Our own file is tested before the skip, so this part runs even without the tools.
  expect_every_prefix_fails_cleanly(*encode_gif_without_limits(two, {}), "our RGBA still");
  if (!have_tools()) GTEST_SKIP() << "tool-made files need convert and gifsicle";
  // These three files hold several frames. A cut after a complete first frame must be refused as
  // well, although decode_gif gives back a single image.
  for (int m : {5, 6, 7}) expect_every_prefix_fails_cleanly(*read_file(made(MAKERS[m])), MAKERS[m].name);
}

}  // namespace
}  // namespace mavrel::codecs::gif
