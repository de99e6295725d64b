// The GIF writer: stream layout, options, looping, durations, frame
// preparation and differencing; every stream is read back by our decoder.
#include <gtest/gtest.h>

#include "codecs/encode.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/prepare.hpp"
#include "gif/gif_test_support.hpp"

namespace mavrel::codecs::gif {
namespace {

using giftest::Bytes;

DecodedImage rgb(std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage image;
  image.layout = PixelLayout::Rgb8;
  image.color_type = CodecColorType::Rgb8;
  image.width = w;
  image.height = h;
  image.pixels = std::move(pixels);
  return image;
}

DecodedImage rgba(std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage image = rgb(w, h, std::move(pixels));
  image.layout = PixelLayout::Rgba8;
  image.color_type = CodecColorType::Rgba8;
  return image;
}

DecodedImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t v = 0) {
  DecodedImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(std::size_t{w} * h, v);
  return image;
}

Bytes write(const DecodedImage& image, const GifEncodeOptions& options = {}) {
  auto out = encode_gif_without_limits(image, options);
  EXPECT_TRUE(out) << out.error().debug();
  return out ? Bytes(out->begin(), out->end()) : Bytes{};
}

CodecFault write_fault(const ImageSequence& s, const GifEncodeOptions& options = {}) {
  auto out = write_gif_sequence(s, options, nullptr);
  EXPECT_FALSE(out);
  return out ? CodecFault::malformed("wrote") : std::move(out).error();
}

// ------------------------------------------------------------ stills

TEST(GifWriter, OnePixelStillByteForByte) {
  const Bytes expected = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0x81, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 8, 4, 0, 1, 4, 4, 0, 0x3B};
  EXPECT_EQ(write(rgb(1, 1, {255, 0, 0})), expected);
}

TEST(GifWriter, StillsOfSixteenBySixteenAreInterlaced) {
  const Bytes big = write(grey(16, 16));
  const Bytes narrow = write(grey(15, 16));
  // The image descriptor's packed byte follows the 13-byte screen, the
  // 4-entry table and 9 descriptor bytes.
  EXPECT_EQ(big[13 + 12 + 9] & 0x40, 0x40);
  EXPECT_EQ(narrow[13 + 12 + 9] & 0x40, 0);
  GifEncodeOptions off;
  off.interlace = false;
  EXPECT_EQ(write(grey(16, 16), off)[13 + 12 + 9] & 0x40, 0);
}

TEST(GifWriter, InterlacedStillReadsBackRowForRow) {
  DecodedImage image = grey(20, 37);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i / 20 * 6);
  auto back = decode_gif(write(image), nullptr);
  ASSERT_TRUE(back) << back.error().debug();
  // Written through the grey path: the table is the occurring levels.
  ASSERT_EQ(back->image.layout, PixelLayout::P8);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    ASSERT_EQ(back->image.palette->rgb[3 * back->image.pixels[i]], image.pixels[i]) << i;
}

TEST(GifWriter, TransparentIndexMakesItGif89aWithAGraphicControl) {
  const Bytes out = write(rgba(2, 1, {0, 0, 0, 0, 50, 60, 70, 255}));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{'G', 'I', 'F', '8', '9', 'a'}));
  auto back = decode_gif_sequence(out, nullptr);
  ASSERT_TRUE(back);
  const DecodedImage& f = back->sequence.frames[0].image;
  ASSERT_TRUE(f.palette);
  EXPECT_EQ(f.palette->alpha[f.pixels[0]], 0);
  EXPECT_EQ(f.palette->alpha[f.pixels[1]], 255);
  const std::size_t e = 3 * f.pixels[1];
  EXPECT_EQ(Bytes(f.palette->rgb.begin() + e, f.palette->rgb.begin() + e + 3), (Bytes{50, 60, 70}));
}

TEST(GifWriter, TransparencyOptionWithoutATransparentIndexWritesIndexZero) {
  GifEncodeOptions on;
  on.transparency = true;
  const Bytes out = write(grey(1, 1, 9), on);
  // Header 6 + screen 7 + table 12, then the Graphic Control Extension.
  EXPECT_EQ(Bytes(out.begin() + 25, out.begin() + 33), (Bytes{0x21, 0xF9, 4, 1, 0, 0, 0, 0}));
}

TEST(GifWriter, TableSizesArePowersOfTwoOfAtLeastFour) {
  DecodedImage p = grey(5, 1);
  p.layout = PixelLayout::P8;
  p.pixels = {0, 1, 2, 3, 4};
  p.palette = IndexedPalette{Bytes(15, 7), {}};
  const Bytes out = write(p);
  EXPECT_EQ(out[10], 0x80 | 2);  // 8 entries
  EXPECT_EQ(Bytes(out.begin() + 13 + 15, out.begin() + 13 + 24), Bytes(9, 0));  // padding entries
  EXPECT_EQ(out[13 + 24 + 9], 0);  // no local table
}

// ------------------------------------------------------------ looping and durations

ImageSequence still_sequence(DecodedImage image) { return ImageSequence::from_still(std::move(image)); }

TEST(GifWriter, LoopingExtensionByOptionAndInheritance) {
  const auto loop_count = [](std::span<const std::uint8_t> out) -> std::optional<std::uint16_t> {
    static const Bytes id{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    auto it = std::search(out.begin(), out.end(), id.begin(), id.end());
    if (it == out.end()) return std::nullopt;
    return static_cast<std::uint16_t>(it[13] | (it[14] << 8));
  };
  ImageSequence s = still_sequence(grey(1, 1));
  GifEncodeOptions count;
  count.loop = {GifLoopOption::Kind::Count, 0};
  EXPECT_EQ(loop_count(*write_gif_sequence(s, count, nullptr)), 0);

  s.loop_semantics = {LoopSemantics::Kind::Finite, 3};
  EXPECT_EQ(loop_count(*write_gif_sequence(s, {}, nullptr)), 2);
  s.loop_semantics = {LoopSemantics::Kind::Finite, 1};
  const auto once = *write_gif_sequence(s, {}, nullptr);
  EXPECT_FALSE(loop_count(once));
  EXPECT_EQ(once[4], '7');
  s.loop_semantics = {LoopSemantics::Kind::Infinite, 0};
  EXPECT_EQ(loop_count(*write_gif_sequence(s, {}, nullptr)), 0);

  s.loop_semantics = {LoopSemantics::Kind::Finite, 65537};
  EXPECT_EQ(write_fault(s).message(), "GIF loop count exceeds format limits");
  s.loop_semantics = {LoopSemantics::Kind::Finite, 0};
  EXPECT_EQ(write_fault(s).message(), "GIF cannot represent a zero total-play count");
  s.loop_semantics = {LoopSemantics::Kind::Unknown, 0};
  EXPECT_EQ(write_fault(s).message(), "GIF cannot encode unknown loop semantics");
}

TEST(GifWriter, DelayRules) {
  const auto delay_of = [](FrameDuration d) -> CodecResult<std::uint16_t> {
    ImageSequence s = still_sequence(grey(1, 1));
    s.frames[0].duration = d;
    auto out = write_gif_sequence(s, {}, nullptr);
    if (!out) return std::unexpected(std::move(out).error());
    auto back = decode_gif_sequence(*out, nullptr);
    return static_cast<std::uint16_t>(back->sequence.frames[0].duration.numerator);
  };
  EXPECT_EQ(*delay_of({33, 100}), 33);
  EXPECT_EQ(*delay_of({0, 5}), 0);
  EXPECT_EQ(delay_of({1, 3}).error().message(), "GIF cannot represent the exact frame duration");
  EXPECT_EQ(delay_of({656, 1}).error().message(), "GIF frame duration exceeds format limits");
  EXPECT_EQ(delay_of({UINT64_MAX / 50, 1}).error().message(), "GIF frame duration overflows");
  EXPECT_EQ(delay_of({1, 0}).error().message(), "frame duration denominator must be non-zero");
}

TEST(GifWriter, DisposalAndCanvasLimits) {
  ImageSequence s = still_sequence(grey(1, 1));
  GifEncodeOptions other;
  other.disposal = {GifDisposalOption::OTHER, 8};
  EXPECT_EQ(write_fault(s, other).message(), "GIF disposal value exceeds its three-bit field");
  ImageSequence wide = still_sequence(grey(65536, 1));
  EXPECT_EQ(write_fault(wide).message(), "GIF width exceeds format limits");
  ImageSequence empty;
  EXPECT_EQ(write_fault(empty).message(), "sequence canvas must be non-zero and contain a frame");
  ImageSequence def = still_sequence(grey(1, 1));
  def.frames[0].default_image = true;
  EXPECT_EQ(write_fault(def).message(), "GIF cannot retain default-image metadata");
}

TEST(GifWriter, BackgroundColour) {
  ImageSequence s = still_sequence(rgb(1, 1, {1, 2, 3}));
  s.background = {SequenceBackground::Kind::Color, {10, 20, 30, 255}};
  const auto out = *write_gif_sequence(s, {}, nullptr);
  EXPECT_EQ(out[11], 1);  // appended after the one frame colour
  EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 19), (Bytes{10, 20, 30}));
  // A full table: index 0.
  DecodedImage full = grey(256, 1);
  for (int i = 0; i < 256; ++i) full.pixels[i] = static_cast<std::uint8_t>(i);
  ImageSequence f = still_sequence(std::move(full));
  f.background = {SequenceBackground::Kind::Color, {10, 20, 30, 255}};
  EXPECT_EQ((*write_gif_sequence(f, {}, nullptr))[11], 0);
}

TEST(GifWriter, ControllerFaultsComeBack) {
  auto controller = LimitsController::create(5, LimitResource::EncodeWorkUnits);
  auto out = encode_gif_with_limits(grey(40, 40), {}, *controller);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
}

// ------------------------------------------------------------ animations

SequenceFrame source_frame(DecodedImage image, std::uint32_t x, std::uint32_t y, FrameDuration d = {1, 10}) {
  SequenceFrame f;
  f.x = x;
  f.y = y;
  f.width = image.width;
  f.height = image.height;
  f.duration = d;
  f.image = std::move(image);
  return f;
}

ImageSequence animation(std::uint32_t w, std::uint32_t h, std::vector<SequenceFrame> frames) {
  ImageSequence s;
  s.canvas_width = w;
  s.canvas_height = h;
  s.frames = std::move(frames);
  return s;
}

DecodedImage solid_rgb(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> c) {
  Bytes px;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) px.insert(px.end(), c.begin(), c.end());
  return rgb(w, h, std::move(px));
}

TEST(GifPrepare, IdenticalFramesMergeTheirDurations) {
  ImageSequence s = animation(4, 4, {source_frame(solid_rgb(4, 4, {9, 9, 9}), 0, 0),
                                     source_frame(solid_rgb(4, 4, {9, 9, 9}), 0, 0)});
  auto prepared = prepare_gif_frames(s, 2, std::nullopt, nullptr);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 1u);
  EXPECT_EQ((*prepared)[0].duration, (FrameDuration{2, 10}));
  EXPECT_EQ(*add_durations({1, 3}, {1, 6}), (FrameDuration{3, 6}));
  EXPECT_EQ(add_durations({1, 0}, {1, 6}).error().message(), "GIF frame duration denominator must be non-zero");
}

TEST(GifPrepare, LaterFramesAreCutToTheChangedBox) {
  DecodedImage second = solid_rgb(10, 10, {9, 9, 9});
  second.pixels[3 * (7 * 10 + 5)] = 200;
  ImageSequence s = animation(10, 10, {source_frame(solid_rgb(10, 10, {9, 9, 9}), 0, 0), source_frame(second, 0, 0)});
  auto prepared = prepare_gif_frames(s, 2, std::nullopt, nullptr);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 2u);
  const SequenceFrame& f = (*prepared)[1];
  EXPECT_EQ(f.x, 5u);
  EXPECT_EQ(f.y, 7u);
  EXPECT_EQ(f.width, 1u);
  EXPECT_EQ(f.height, 1u);
  ASSERT_EQ(f.image.layout, PixelLayout::P8);
  // Two canvas colours and the black transparent entry added after them.
  EXPECT_EQ(f.image.palette->rgb.size(), 9u);
  EXPECT_EQ(f.image.palette->alpha, (Bytes{255, 255, 0}));
}

TEST(GifPrepare, BackgroundDisposalClearsTheRectangle) {
  SequenceFrame first = source_frame(solid_rgb(2, 2, {50, 50, 50}), 0, 0);
  first.disposal = FrameDisposal::Background;
  DecodedImage clear = rgba(1, 1, {0, 0, 0, 0});
  clear.layout = PixelLayout::P8;
  clear.color_type = CodecColorType::L8;
  clear.pixels = {0};
  clear.palette = IndexedPalette{{0, 0, 0}, {0}};
  ImageSequence s = animation(2, 2, {first, source_frame(clear, 1, 1)});
  auto prepared = prepare_gif_frames(s, 2, std::nullopt, nullptr);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 2u);
  // The whole 2 x 2 area changed (cleared); drawn after a clear, no entry is added.
  EXPECT_EQ((*prepared)[1].width, 2u);
  EXPECT_EQ((*prepared)[1].image.palette->alpha, (Bytes{255}));
  // `Previous` restores nothing: the second frame draws nothing visible.
  s.frames[0].disposal = FrameDisposal::Previous;
  auto kept = prepare_gif_frames(s, 2, std::nullopt, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

TEST(GifPrepare, OnlyCompositableLayoutsInAnimations) {
  DecodedImage la;
  la.width = la.height = 1;
  la.layout = PixelLayout::La8;
  la.color_type = CodecColorType::La8;
  la.pixels = {1, 2};
  ImageSequence s = animation(1, 1, {source_frame(grey(1, 1), 0, 0), source_frame(la, 0, 0)});
  EXPECT_EQ(write_fault(s).message(), "GIF cannot composite this image mode");
  GifEncodeOptions first_only;
  first_only.animate = false;
  EXPECT_TRUE(write_gif_sequence(s, first_only, nullptr));
}

TEST(GifPrepare, CanvasLimitsComeBeforeTheCanvasIsAllocated) {
  ImageSequence s = animation(65536, 1, {source_frame(grey(1, 1), 0, 0), source_frame(grey(1, 1), 1, 0)});
  EXPECT_EQ(write_fault(s).message(), "GIF width exceeds format limits");
  ImageSequence huge = animation(65535, 65535, {source_frame(grey(1, 1), 0, 0), source_frame(grey(1, 1), 1, 0)});
  EXPECT_EQ(write_fault(huge).message(), "GIF canvas exceeds the pixel limit");
}

// Decodes a written animation and plays it onto an RGBA canvas.
std::vector<Bytes> play(std::span<const std::uint8_t> file) {
  auto decoded = decode_gif_sequence(file, nullptr);
  EXPECT_TRUE(decoded) << decoded.error().debug();
  const ImageSequence& s = decoded->sequence;
  Bytes canvas(std::size_t{s.canvas_width} * s.canvas_height * 4, 0);
  std::vector<Bytes> shown;
  for (const SequenceFrame& f : s.frames) {
    EXPECT_TRUE(composite_frame_onto_canvas(canvas, s.canvas_width, f.image, f.x, f.y, true));
    shown.push_back(canvas);
  }
  return shown;
}

TEST(GifPrepare, DifferencingComparesAlphaToo) {
  // Frame 1: a transparent pixel beside a red one. Frame 2: opaque black
  // where the transparent pixel was, the red pixel kept. Differencing on RGB
  // alone would make the black pixel transparent and show frame 1 through.
  const DecodedImage one = rgba(2, 1, {0, 0, 0, 0, 255, 0, 0, 255});
  const DecodedImage two = rgba(2, 1, {0, 0, 0, 255, 255, 0, 0, 255});
  SequenceFrame a = source_frame(one, 0, 0);
  SequenceFrame b = source_frame(two, 0, 0);
  a.disposal = b.disposal = FrameDisposal::Keep;
  ImageSequence s = animation(2, 1, {a, b});
  auto out = write_gif_sequence(s, {}, nullptr);
  ASSERT_TRUE(out) << out.error().debug();
  const auto shown = play(*out);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], (Bytes{0, 0, 0, 255, 255, 0, 0, 255}));
}

TEST(GifPrepare, WrittenAnimationsShowEveryFrame) {
  // Three frames, the middle one different; every shown canvas is the source.
  std::vector<SequenceFrame> frames;
  for (std::array<std::uint8_t, 3> c : {std::array<std::uint8_t, 3>{10, 200, 30}, {90, 90, 90}, {10, 200, 30}}) {
    DecodedImage img = solid_rgb(6, 5, {1, 2, 3});
    for (std::size_t i = 0; i < 6; ++i) std::copy(c.begin(), c.end(), img.pixels.begin() + 3 * (12 + i));
    frames.push_back(source_frame(std::move(img), 0, 0));
  }
  ImageSequence s = animation(6, 5, frames);
  auto out = write_gif_sequence(s, {}, nullptr);
  ASSERT_TRUE(out);
  const auto shown = play(*out);
  ASSERT_EQ(shown.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t i = 0; i < 30; ++i)
      ASSERT_TRUE(std::equal(shown[f].begin() + 4 * i, shown[f].begin() + 4 * i + 3, frames[f].image.pixels.begin() + 3 * i))
          << "frame " << f << " pixel " << i;
}

}  // namespace
}  // namespace mavrel::codecs::gif

namespace mavrel::codecs::gif {
namespace {

TEST(GifFrontEnd, SavePathWritesWithTheDefaultOptions) {
  const DecodedImage image = rgb(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto saved = encode_with_defaults(image, ImageFormat::Gif);
  ASSERT_TRUE(saved) << saved.error().fmt();
  EXPECT_EQ(*saved, *encode_gif_without_limits(image, {}));
  DecodedImage la = image;
  la.layout = PixelLayout::La8;
  la.color_type = CodecColorType::La8;
  la.pixels.resize(12);
  auto refused = encode_with_defaults(la, ImageFormat::Gif);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "unsupported Gif: encode: GIF cannot encode this image mode");
  auto budget = encode_with_controller(image, ImageFormat::Gif, GifEncodeOptions{}, EncodeLimits{std::nullopt, 3});
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().kind(), CodecError::Kind::LimitExceeded);
}

}  // namespace
}  // namespace mavrel::codecs::gif
