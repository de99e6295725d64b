// The GIF reader: cursor and block readers, one image block, the block walk
// of the decoder and the probe.
#include <gtest/gtest.h>

#include "codecs/gif/cursor.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/frame.hpp"
#include "codecs/gif/inspect.hpp"
#include "codecs/inspect.hpp"
#include "codecs/operations.hpp"
#include "gif/gif_test_support.hpp"

namespace mavrel::codecs::gif {
namespace {

using giftest::Bytes;
using giftest::GifWriter;
using giftest::literal_codes;

const Bytes TWO_GREYS = {0, 0, 0, 1, 1, 1};
const Bytes FOUR_COLOURS = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};

// ------------------------------------------------------------ cursor and block readers

TEST(GifCursor, TruncationReportsTheSmallestLengthThatCouldSucceed) {
  const Bytes data{1, 2, 3};
  GifCursor c{data, 2};
  auto u16 = c.read_u16();
  ASSERT_FALSE(u16);
  EXPECT_EQ(u16.error().minimum(), 4u);
  EXPECT_EQ(u16.error().message(), "truncated GIF field");
  GifCursor at_end{data, 3};
  auto u8 = at_end.read_u8();
  ASSERT_FALSE(u8);
  EXPECT_EQ(u8.error().minimum(), 4u);
  EXPECT_EQ(u8.error().message(), "truncated GIF byte field");
  GifCursor s{data, 1};
  auto slice = s.read_slice(5);
  ASSERT_FALSE(slice);
  EXPECT_EQ(slice.error().minimum(), 6u);
  EXPECT_EQ(slice.error().message(), "truncated GIF field");
}

TEST(GifSubBlocks, JoinsPayloadsAndReportsWhereAChainIsCut) {
  const Bytes chain{2, 'a', 'b', 1, 'c', 0, 0x3B};
  GifCursor c{chain, 0};
  auto joined = read_gif_sub_blocks(c);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(c.position, 6u);

  const Bytes cut_payload{5, 'a', 'b'};
  GifCursor p{cut_payload, 0};
  auto f1 = skip_gif_sub_blocks(p);
  ASSERT_FALSE(f1);
  EXPECT_EQ(f1.error().minimum(), 6u);
  EXPECT_EQ(f1.error().message(), "truncated GIF field");
  const Bytes no_terminator{1, 'a'};
  GifCursor t{no_terminator, 0};
  auto f2 = skip_gif_sub_blocks(t);
  ASSERT_FALSE(f2);
  EXPECT_EQ(f2.error().minimum(), 3u);
  EXPECT_EQ(f2.error().message(), "truncated GIF byte field");
}

TEST(GifGraphicControl, FieldsAndTolerances) {
  // block size 4, packed: disposal 2, transparency; delay 0x0102; index 7.
  const Bytes normal{4, 0x09, 0x02, 0x01, 7, 0};
  GifCursor c{normal, 0};
  auto g = read_gif_graphic_control(c);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->has_transparency);
  EXPECT_EQ(g->transparent_index, 7);
  EXPECT_EQ(g->disposal, FrameDisposal::Background);
  EXPECT_EQ(g->delay, 0x0102);
  EXPECT_FALSE(g->trailing_data);
  EXPECT_FALSE(g->irregular_size);
  EXPECT_EQ(c.position, 6u);

  // A non-zero byte after the index: that many bytes, then a chain.
  const Bytes trailing{4, 0x1C, 0, 0, 0, 3, 'x', 'y', 'z', 1, 'q', 0, 0x2C};
  GifCursor t{trailing, 0};
  auto tg = read_gif_graphic_control(t);
  ASSERT_TRUE(tg);
  EXPECT_TRUE(tg->trailing_data);
  EXPECT_EQ(tg->disposal, FrameDisposal::Other);
  EXPECT_EQ(tg->raw_disposal, 7);
  EXPECT_EQ(t.position, 12u);

  // Block size 5 with a zero fifth body byte: that byte ends the block.
  const Bytes five{5, 0, 0, 0, 0, 0, 0x2C};
  GifCursor f{five, 0};
  auto fg = read_gif_graphic_control(f);
  ASSERT_TRUE(fg);
  EXPECT_TRUE(fg->irregular_size);
  EXPECT_EQ(f.position, 6u);

  const Bytes short_delay{4, 0, 1};
  GifCursor s{short_delay, 0};
  auto sg = read_gif_graphic_control(s);
  ASSERT_FALSE(sg);
  EXPECT_EQ(sg.error().minimum(), 4u);
  EXPECT_EQ(sg.error().message(), "truncated GIF field");
}

// ------------------------------------------------------------ one image block

// The bytes after the 0x2C of an image block.
Bytes descriptor(std::uint16_t w, std::uint16_t h, const Bytes& codes, std::uint8_t m = 2, const Bytes& local = {}) {
  GifWriter g(1, 1);
  g.bytes.clear();
  g.image(0, 0, w, h, codes, m, local);
  return Bytes(g.bytes.begin() + 1, g.bytes.end());
}

CodecResult<DecodedGifFrame> frame_of(const Bytes& body, std::optional<Bytes> global, bool transparent = false,
                                      std::uint8_t index = 0, SequenceDecodeBudget* budget = nullptr) {
  GifCursor c{body, 0};
  std::optional<std::span<const std::uint8_t>> table;
  static Bytes held;
  if (global) {
    held = *global;
    table = std::span<const std::uint8_t>(held);
  }
  return decode_gif_frame(c, table, transparent, index, budget, nullptr);
}

TEST(GifFrame, IdentityGreyRampWithoutTransparencyDecodesGrey) {
  const Bytes body = descriptor(1, 1, literal_codes({1}));
  auto grey = frame_of(body, TWO_GREYS);
  ASSERT_TRUE(grey) << grey.error().debug();
  EXPECT_EQ(grey->image.layout, PixelLayout::L8);
  EXPECT_FALSE(grey->image.palette);
  EXPECT_EQ(grey->image.pixels, (Bytes{1}));
  EXPECT_FALSE(grey->image.transparency);

  auto indexed = frame_of(body, TWO_GREYS, true, 0);
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->image.layout, PixelLayout::P8);
  ASSERT_TRUE(indexed->image.palette);
  EXPECT_EQ(indexed->image.palette->rgb, TWO_GREYS);
  EXPECT_EQ(indexed->image.palette->alpha, (Bytes{0, 255}));
  EXPECT_EQ(indexed->image.transparency, AlphaKind::IndexKey);

  // No table at all: grey levels as stored.
  auto bare = frame_of(body, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->image.layout, PixelLayout::L8);
}

TEST(GifFrame, PaletteCoversTheLargestIndexWithBlackEntries) {
  // m = 4 so that index 9 is a literal; the table has 4 entries.
  const Bytes codes = giftest::pack_codes({{16, 5}, {9, 5}, {17, 5}});
  auto f = frame_of(descriptor(1, 1, codes, 4), FOUR_COLOURS);
  ASSERT_TRUE(f) << f.error().debug();
  ASSERT_TRUE(f->image.palette);
  ASSERT_EQ(f->image.palette->rgb.size(), 30u);
  EXPECT_EQ(Bytes(f->image.palette->rgb.begin(), f->image.palette->rgb.begin() + 12), FOUR_COLOURS);
  EXPECT_EQ(Bytes(f->image.palette->rgb.begin() + 12, f->image.palette->rgb.end()), Bytes(18, 0));
}

TEST(GifFrame, TransparentIndexOutsideThePaletteGivesNoAlpha) {
  auto f = frame_of(descriptor(2, 1, literal_codes({0, 3})), FOUR_COLOURS, true, 200);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->image.palette->alpha.empty());
  EXPECT_EQ(f->image.transparency, AlphaKind::IndexKey);
}

TEST(GifFrame, LocalTableWinsAndInterlacedRowsComeBackInOrder) {
  GifWriter g(1, 1);
  g.bytes.clear();
  // 1 x 5 interlaced: stored rows hold the destination row numbers 0, 4, 2, 1, 3.
  g.image(0, 0, 1, 5, literal_codes({0, 4, 2, 1, 3}, 3), 3, giftest::table_of(8, [](std::size_t i) {
            return std::tuple{i * 30, 0, 0};
          }), true);
  const Bytes body(g.bytes.begin() + 1, g.bytes.end());
  auto f = frame_of(body, TWO_GREYS);
  ASSERT_TRUE(f) << f.error().debug();
  EXPECT_TRUE(f->interlaced);
  EXPECT_EQ(f->image.pixels, (Bytes{0, 1, 2, 3, 4}));
  EXPECT_EQ(f->image.palette->rgb[3], 30);
}

TEST(GifFrame, SizeChecksComeBeforeTheColourTable) {
  // Only the descriptor fields: nothing after them, so reading on would be truncation.
  Bytes fields;
  giftest::put16(fields, 0);
  giftest::put16(fields, 0);
  giftest::put16(fields, 3278);
  giftest::put16(fields, 54610);
  auto big = frame_of(fields, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), CodecFault::Kind::Dimensions);
  EXPECT_EQ(big.error().message(), "GIF frame expands beyond Mavrel's decompression-bomb limit");

  Bytes limit;
  giftest::put16(limit, 0);
  giftest::put16(limit, 0);
  giftest::put16(limit, 3277);
  giftest::put16(limit, 54610);
  auto passes = frame_of(limit, std::nullopt);
  ASSERT_FALSE(passes);
  EXPECT_EQ(passes.error().kind(), CodecFault::Kind::NeedMore);  // past the check, out of input
  EXPECT_EQ(passes.error().minimum(), 9u);

  Bytes zero;
  giftest::put16(zero, 0);
  giftest::put16(zero, 0);
  giftest::put16(zero, 0);
  giftest::put16(zero, 5);
  auto empty = frame_of(zero, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "GIF frame dimensions must be nonzero");

  // Cut after the left field: the top field's position + 2.
  const Bytes cut{0, 0, 1};
  auto truncated = frame_of(cut, std::nullopt);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().minimum(), 4u);
}

TEST(GifFrame, SequenceBudgetIsChargedBeforeTheImageData) {
  SequenceDecodeBudget budget{std::nullopt, 100, 150, ImageFormat::Gif};
  EXPECT_TRUE(charge_frame_decoded_bytes(budget, PixelLayout::P8, 5, 10));
  EXPECT_EQ(budget.remaining, 50u);
  SequenceDecodeBudget tight{std::nullopt, 100, 150, ImageFormat::Gif};
  auto over = charge_frame_decoded_bytes(tight, PixelLayout::P8, 20, 10);
  ASSERT_FALSE(over);
  ASSERT_EQ(over.error().kind(), CodecFault::Kind::LimitExceeded);
  const CodecError& e = *over.error().limit_error();
  EXPECT_EQ(e.resource(), LimitResource::SequenceDecodedBytes);
  EXPECT_EQ(e.operation(), CodecOperation::SequenceDecode);
  EXPECT_EQ(e.maximum(), 150u);
  EXPECT_EQ(e.observed(), 250u);
  EXPECT_EQ(tight.remaining, 100u);
  SequenceDecodeBudget per_frame{40, std::nullopt, std::nullopt, ImageFormat::Gif};
  auto frame_over = charge_frame_decoded_bytes(per_frame, PixelLayout::L8, 41, 1);
  ASSERT_FALSE(frame_over);
  EXPECT_EQ(frame_over.error().limit_error()->resource(), LimitResource::FrameDecodedBytes);
}

// ------------------------------------------------------------ block walk

Bytes two_frame_file() {
  GifWriter g(4, 3, FOUR_COLOURS);
  g.netscape(0).extension(0xFE, {'h', 'i'}).extension(0x99, {1, 2});
  g.gce(false, 0, 25, 1).image(0, 0, 2, 2, literal_codes({0, 1, 2, 3}));
  g.gce(true, 1).image(1, 1, 3, 2, literal_codes({1, 1, 1, 2, 2, 2}));
  return g.trailer();
}

TEST(GifBlockWalk, SequenceHoldsEveryFrameWithItsPlacement) {
  const Bytes file = two_frame_file();
  auto decoded = decode_gif_sequence(file, nullptr);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const ImageSequence& s = decoded->sequence;
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.canvas_width, 4u);
  EXPECT_EQ(s.canvas_height, 3u);
  EXPECT_EQ(s.loop_semantics.kind, LoopSemantics::Kind::Infinite);
  EXPECT_EQ(s.frames[0].duration, (FrameDuration{25, 100}));
  EXPECT_EQ(s.frames[0].disposal, FrameDisposal::Keep);
  EXPECT_EQ(s.frames[1].x, 1u);
  EXPECT_EQ(s.frames[1].image.palette->alpha, (Bytes{255, 0, 255, 255}));
  EXPECT_EQ(decoded->consumed, file.size());
  ASSERT_EQ(s.extension_blocks.size(), 1u);
  EXPECT_EQ(s.extension_blocks[0].tag, (Bytes{0xFE}));
  EXPECT_EQ(s.extension_blocks[0].payload, (Bytes{2, 'h', 'i', 0}));
  ASSERT_EQ(s.unknown_blocks.size(), 1u);
  EXPECT_EQ(s.unknown_blocks[0].safe_to_copy, 1);
}

TEST(GifBlockWalk, StillIsTheFirstFrameAtItsOwnSize) {
  auto still = decode_gif(two_frame_file(), nullptr);
  ASSERT_TRUE(still) << still.error().debug();
  EXPECT_EQ(still->image.width, 2u);
  EXPECT_EQ(still->image.height, 2u);
  EXPECT_EQ(still->image.pixels, (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(still->image.kept_segments.size(), 1u);
  EXPECT_EQ(still->image.unrecognised_segments.size(), 1u);
}

TEST(GifBlockWalk, LoopCountBecomesThePlayCount) {
  GifWriter g(1, 1, TWO_GREYS);
  g.netscape(3).image(0, 0, 1, 1, literal_codes({0}));
  auto decoded = decode_gif_sequence(g.trailer(), nullptr);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence.loop_semantics, (LoopSemantics{LoopSemantics::Kind::Finite, 4}));
}

TEST(GifBlockWalk, FaultsCarryTheirStructure) {
  const Bytes file = two_frame_file();
  // No trailer.
  const Bytes cut(file.begin(), file.end() - 1);
  auto missing = decode_gif(cut, nullptr);
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), CodecFault::Kind::At);
  EXPECT_STREQ(missing.error().identity(), "gif_block");
  EXPECT_EQ(missing.error().offset(), cut.size());
  EXPECT_EQ(giftest::innermost(missing.error()).message(), "truncated GIF byte field");

  // A broken image: "gif_image" just past its separator.
  GifWriter g(2, 2, TWO_GREYS);
  g.image(0, 0, 2, 2, literal_codes({0, 1, 0})).image(0, 0, 1, 1, giftest::pack_codes({{4, 3}, {5, 3}}));
  auto bad = decode_gif(g.trailer(), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().identity(), "gif_image");
  EXPECT_EQ(bad.error().offset(), 6u + 7 + 6 + 1);
  EXPECT_EQ(giftest::innermost(bad.error()).message(), "GIF LZW stream ended before filling the frame");

  // A corrupt later image fails the whole decode.
  GifWriter third(1, 1, TWO_GREYS);
  third.image(0, 0, 1, 1, literal_codes({0})).image(0, 0, 1, 1, literal_codes({1}));
  third.image(0, 0, 1, 1, giftest::pack_codes({{4, 3}, {7, 3}}));
  EXPECT_FALSE(decode_gif(third.trailer(), nullptr));
}

TEST(GifBlockWalk, HeaderSignatureAndEmptyStreams) {
  EXPECT_EQ(decode_gif(Bytes{'G', 'I', 'F'}, nullptr).error().minimum(), 6u);
  const Bytes wrong{'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
  EXPECT_EQ(decode_gif(wrong, nullptr).error().message(), "invalid GIF signature");
  GifWriter g(1, 1, {}, "GIF87a");
  auto none = decode_gif(g.trailer(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "GIF contains no image frame");
}

TEST(GifBlockWalk, StrayBytesOnlyAfterAGraphicControlWithTrailingData) {
  GifWriter g(1, 1, TWO_GREYS);
  g.image(0, 0, 1, 1, literal_codes({0}));
  GifWriter stray = g;
  stray.bytes.push_back(0x00);
  auto refused = decode_gif(stray.trailer(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown GIF block marker");

  GifWriter allowed = g;
  allowed.bytes.insert(allowed.bytes.end(), {0x21, 0xF9, 0x04, 0, 0, 0, 0, 2, 'a', 'b', 0, 0x55, 0x66});
  allowed.image(0, 0, 1, 1, literal_codes({1}));
  auto ok = decode_gif_sequence(allowed.trailer(), nullptr);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(ok->sequence.frames.size(), 2u);
}

TEST(GifBlockWalk, IrregularGraphicControlIsADiagnostic) {
  GifWriter g(1, 1, TWO_GREYS);
  const std::size_t at = g.bytes.size();
  g.bytes.insert(g.bytes.end(), {0x21, 0xF9, 0x05, 0, 0, 0, 0, 0});
  g.image(0, 0, 1, 1, literal_codes({0}));
  auto still = decode_gif(g.trailer(), nullptr);
  ASSERT_TRUE(still) << still.error().debug();
  ASSERT_EQ(still->diagnostics.size(), 1u);
  EXPECT_STREQ(still->diagnostics[0].identity, "gif_graphic_control");
  EXPECT_EQ(still->diagnostics[0].offset, at);
  EXPECT_EQ(still->diagnostics[0].format, ImageFormat::Gif);
}

// ------------------------------------------------------------ probe

TEST(GifProbe, ReportsTheFirstFrameAsTheDecoderHandsItOut) {
  auto info = inspect_gif(two_frame_file());
  ASSERT_TRUE(info) << info.error().debug();
  // The first frame's own size, as decoding gives it.
  EXPECT_EQ(info->width, 2u);
  EXPECT_EQ(info->height, 2u);
  EXPECT_EQ(info->frame_count, 2u);
  EXPECT_TRUE(info->animated);
  EXPECT_TRUE(info->complete);
  EXPECT_EQ(info->layout, PixelLayout::P8);
  EXPECT_EQ(info->bit_depth, 2);
  EXPECT_EQ(info->format, ImageFormat::Gif);

  // A grey ramp without transparency is grey, as the decoder makes it.
  GifWriter grey(5, 5, TWO_GREYS);
  grey.image(0, 0, 1, 1, literal_codes({1}));
  auto g = inspect_gif(grey.trailer());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->layout, PixelLayout::L8);
  EXPECT_FALSE(g->palette);
  EXPECT_EQ(g->bit_depth, 1);
}

TEST(GifProbe, TransparencyOfTheFirstFrame) {
  GifWriter g(1, 1, FOUR_COLOURS);
  g.gce(true, 3).image(0, 0, 1, 1, literal_codes({0}));
  auto info = inspect_gif(g.trailer());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->palette->alpha, (Bytes{255, 255, 255, 0}));
  EXPECT_EQ(info->transparency, AlphaKind::IndexKey);
  GifWriter beyond(1, 1, FOUR_COLOURS);
  beyond.gce(true, 9).image(0, 0, 1, 1, literal_codes({0}));
  auto none = inspect_gif(beyond.trailer());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->palette->alpha.empty());
  EXPECT_FALSE(none->transparency);
}

TEST(GifProbe, ToleratesCutImageDataAndAMissingTrailer) {
  const Bytes file = two_frame_file();
  // Cut inside the second frame's image data.
  const Bytes cut(file.begin(), file.end() - 4);
  auto info = inspect_gif(cut);
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_FALSE(info->frame_count);
  EXPECT_FALSE(info->complete);
  EXPECT_TRUE(info->animated);
}

TEST(GifProbe, HeaderFaultsAndFrameCount) {
  const Bytes file = two_frame_file();
  EXPECT_EQ(inspect_gif(Bytes(file.begin(), file.begin() + 7)).error().minimum(), 8u);
  auto ten = inspect_gif(Bytes(file.begin(), file.begin() + 10));
  EXPECT_EQ(ten.error().minimum(), 11u);
  EXPECT_EQ(ten.error().message(), "truncated GIF byte field");
  GifWriter header_only(1, 1, TWO_GREYS);
  auto nothing = inspect_gif(header_only.bytes);
  EXPECT_EQ(nothing.error().kind(), CodecFault::Kind::NeedMore);
  EXPECT_EQ(nothing.error().message(), "GIF contains no image frame");
  auto trailer_only = inspect_gif(header_only.trailer());
  EXPECT_EQ(trailer_only.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(trailer_only.error().message(), "GIF contains no image frame");
}

TEST(GifProbe, CanvasTakesTheDecompressionBombLimit) {
  GifWriter wide(100, 100, TWO_GREYS);
  wide.image(50, 0, 100, 10, literal_codes(Bytes(1000, 0), 2));
  EXPECT_TRUE(inspect_gif(wide.trailer()));
  GifWriter bomb(20000, 9000, TWO_GREYS);
  bomb.image(0, 0, 1, 1, literal_codes({0}));
  auto refused = inspect_gif(bomb.trailer());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GIF frame expands beyond Mavrel's decompression-bomb limit");
}

}  // namespace
}  // namespace mavrel::codecs::gif

// ------------------------------------------------------------ through the front end

namespace mavrel::codecs::gif {
namespace {

using giftest::Bytes;
using giftest::GifWriter;
using giftest::literal_codes;

TEST(GifFrontEnd, OpenRoadAndDecodeOutcome) {
  GifWriter g(2, 2, TWO_GREYS);
  const std::size_t gce_at = g.bytes.size();
  g.bytes.insert(g.bytes.end(), {0x21, 0xF9, 0x05, 0, 0, 0, 0, 0});
  g.image(0, 0, 2, 2, literal_codes({0, 1, 1, 0}));
  Bytes file = g.trailer();
  file.insert(file.end(), {0xAA, 0xBB});
  ASSERT_EQ(detect_format(file), ImageFormat::Gif);
  auto info = inspect_image(file, ImageFormat::Gif);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->layout, PixelLayout::L8);
  auto outcome = decode_image(file, ImageFormat::Gif, std::nullopt);
  ASSERT_TRUE(outcome.ok()) << outcome.error().fmt();
  EXPECT_EQ(outcome.consumed(), file.size() - 2);
  EXPECT_EQ(outcome.image().pixels, (Bytes{0, 1, 1, 0}));
  ASSERT_EQ(outcome.diagnostics().size(), 2u);
  EXPECT_STREQ(outcome.diagnostics()[0].identity, "gif_graphic_control");
  EXPECT_EQ(outcome.diagnostics()[0].offset, gce_at);
  EXPECT_EQ(outcome.diagnostics()[0].stage, CodecStage::StillDecode);
  EXPECT_STREQ(outcome.diagnostics()[1].identity, "trailing_input");

  auto cut = decode_image(Bytes(file.begin(), file.begin() + 20), ImageFormat::Gif, std::nullopt);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().format(), ImageFormat::Gif);
  EXPECT_EQ(cut.error().stage(), CodecStage::StillDecode);
}

}  // namespace
}  // namespace mavrel::codecs::gif
