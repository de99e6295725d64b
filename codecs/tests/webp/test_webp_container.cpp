// The WebP container: chunk walk and its errors, metadata and unknown chunks,
// animation frames and compositing, the probe, and the decode route with the
// front end's error mapping.
#include <gtest/gtest.h>

#include "codecs/formats.hpp"
#include "codecs/inspect.hpp"
#include "codecs/operations.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/inspect.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

// The colour is packed as 0xAARRGGBB: 0x80102030 decodes to the bytes 0x10, 0x20, 0x30, 0x80 in
// the tests below. With `alpha` false the top byte has no effect and the result is RGB.
Bytes simple_lossless(std::uint32_t w, std::uint32_t h, std::uint32_t argb, bool alpha = true) {
  return riff(chunk("VP8L", solid_vp8l(w, h, argb, alpha)));
}

// A flat VP8 key frame (all samples 128).
Bytes flat_vp8(std::uint16_t w, std::uint16_t h) {
  // Everything but the size keeps the defaults of Vp8FrameParams. The tests then patch the
  // finished bytes: 0 to 2 are the frame tag, 3 to 5 the start code, 6 and 7 the little-endian
  // width.
  Vp8FrameParams params;
  params.width = w;
  params.height = h;
  return vp8_frame(params);
}

// ---------------------------------------------------------------- container

TEST(WebpContainer, RiffHeaderErrors) {
  // The size field of 4 covers just the "WEBP" tag, so the header is complete and the input ends
  // where the first chunk header should begin.
  const Bytes twelve = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_EQ(validate_webp_container(twelve).error(), WebpDecodingError::IoError);
  // The mapping is given the input length and asks for one byte more than that: 12 present, so at
  // least 13 are needed.
  const CodecFault fault = map_webp_decoding_error(WebpDecodingError::IoError, 12, std::nullopt);
  EXPECT_EQ(fault.kind(), CodecFault::Kind::NeedMore);
  EXPECT_EQ(fault.minimum(), 13u);
  EXPECT_EQ(fault.message(), "WebP decoder failure: IoError");

  // Eight bytes hold a whole tag and size, so the wrong tag is what gets reported. With seven, the
  // read itself comes up short first and the tag is not judged.
  EXPECT_EQ(validate_webp_container(Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0}).error(),
            WebpDecodingError::ChunkHeaderInvalid);
  EXPECT_EQ(validate_webp_container(Bytes{'R', 'I', 'F', 'X', 0, 0, 0}).error(), WebpDecodingError::IoError);
  Bytes not_webp = simple_lossless(1, 1, 0);
  // Byte 11 is the last letter of "WEBP", which follows the 4-byte RIFF tag and the 4-byte size.
  not_webp[11] = 'Q';
  EXPECT_EQ(validate_webp_container(not_webp).error(), WebpDecodingError::WebpSignatureInvalid);
  // ALPH is a known chunk kind, but it cannot be the first chunk of a file.
  EXPECT_EQ(validate_webp_container(riff(chunk("ALPH", {0}))).error(), WebpDecodingError::ChunkHeaderInvalid);
}

TEST(WebpContainer, SimpleFiles) {
  // 16384 is the largest side a VP8L header can state, as it stores size minus one in 14 bits. The
  // alpha answer comes from the header's flag, not from the colour, which is fully transparent
  // here.
  auto wide = validate_webp_container(simple_lossless(16384, 3, 0));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->width, 16384u);
  EXPECT_EQ(wide->height, 3u);
  EXPECT_TRUE(wide->has_alpha);

  Bytes bad_sig = solid_vp8l(1, 1, 0);
  // The VP8L signature byte is 0x2F; this is one below it.
  bad_sig[0] = 0x2E;
  EXPECT_EQ(validate_webp_container(riff(chunk("VP8L", bad_sig))).error(), WebpDecodingError::LosslessSignatureInvalid);
  Bytes version = solid_vp8l(1, 1, 0);
  // After the signature come 32 bits, low bit first: 14 of width, 14 of height, one of alpha,
  // three of version. Byte 4 holds the last eight, so 0x20 is the lowest version bit.
  version[4] |= 0x20;
  EXPECT_EQ(validate_webp_container(riff(chunk("VP8L", version))).error(), WebpDecodingError::VersionNumberInvalid);

  // An inter frame is refused before its start code is looked at.
  Bytes inter = flat_vp8(4, 4);
  // Bit 0 of the frame tag is clear on a key frame. Clearing byte 3 as well damages the start
  // code, so the file has two errors and the expected one shows which check runs first.
  inter[0] |= 1;
  inter[3] = 0;
  EXPECT_EQ(validate_webp_container(riff(chunk("VP8 ", inter))).error(), WebpDecodingError::UnsupportedFeature);
  Bytes zero = flat_vp8(4, 4);
  zero[6] = zero[7] = 0;
  EXPECT_EQ(validate_webp_container(riff(chunk("VP8 ", zero))).error(), WebpDecodingError::InconsistentImageSizes);
  Bytes scaled = flat_vp8(5, 4);
  // The top two bits of the 16-bit width field are a scale, not part of the size: 0xC005 must be
  // masked with 0x3FFF to give back 5.
  scaled[7] |= 0xC0;  // scaling bits
  auto lossy = validate_webp_container(riff(chunk("VP8 ", scaled)));
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->width, 5u);
  EXPECT_FALSE(lossy->has_alpha);
}

TEST(WebpContainer, ExtendedStillFiles) {
  const Bytes vp8l = chunk("VP8L", solid_vp8l(2, 2, 0xFF010203u));
  const Bytes vp8 = chunk("VP8 ", flat_vp8(2, 2));
  // A still file needs exactly one image chunk. Having both kinds gives the same error as having
  // neither, which the next check shows.
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0x10, 2, 2), vp8l, vp8}))).error(), WebpDecodingError::ChunkMissing);
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0x10, 2, 2)}))).error(), WebpDecodingError::ChunkMissing);
  // The product of the sides, 2^48, is beyond the 32 bits the format allows. The file has no image
  // chunk either, so the canvas check must come before the search for one.
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0, 1 << 24, 1 << 24)}))).error(), WebpDecodingError::ImageTooLarge);

  // Two ICCP chunks: the map keeps the first, the list holds both; an
  // unknown chunk of 3 bytes is listed and its pad byte skipped.
  const Bytes file = riff(cat({vp8x(0x20, 2, 2), chunk("ICCP", {1, 2}), chunk("ABCD", {7, 8, 9}),
                               chunk("ICCP", {3, 4, 5, 6}), vp8l, chunk("EXIF", {0xE})}));
  auto d = validate_webp_container(file);
  ASSERT_TRUE(d.has_value());
  // The three are both ICCP chunks and the EXIF chunk. EXIF is listed although the VP8X flags,
  // 0x20, announce just a colour profile.
  ASSERT_EQ(d->metadata_chunks.size(), 3u);
  EXPECT_EQ(d->metadata_chunks[0].payload, (Bytes{1, 2}));
  EXPECT_EQ(d->metadata_chunks[1].payload, (Bytes{3, 4, 5, 6}));
  // The map stores the range of the payload without its 8-byte header, and 2 bytes is the length
  // of the first ICCP chunk, not of the second.
  EXPECT_EQ(d->chunks.get(WebpChunkKind::Iccp)->end - d->chunks.get(WebpChunkKind::Iccp)->start, 2u);
  ASSERT_EQ(d->unknown_chunks.size(), 1u);
  EXPECT_EQ(d->unknown_chunks[0].payload, (Bytes{7, 8, 9}));
  EXPECT_TRUE(d->chunks.contains(WebpChunkKind::Vp8l));
  // Chunks of unknown kind go into their own list and cannot be found through the map, even when
  // asked for by their tag.
  EXPECT_FALSE(d->chunks.contains(WebpChunkKind::Unknown, {'A', 'B', 'C', 'D'}));
}

// The chunk walk stays inside the RIFF payload: chunks after it give
// neither alpha nor a second image chunk.
TEST(WebpContainer, ChunksAfterTheRiffPayloadAreNotRead) {
  const Bytes still = riff(cat({vp8x(0x10, 2, 2), chunk("VP8 ", flat_vp8(2, 2))}));
  // This ALPH chunk would be valid for the 2 x 2 image: a zero header byte for raw, unfiltered
  // data, then four alpha values of 9. Were it read, the alphas below would be 9 instead of 255.
  Bytes with_alph = cat({still, chunk("ALPH", {0, 9, 9, 9, 9})});
  auto decoded = decode_webp(with_alph, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  for (std::size_t i = 3; i < decoded->image.pixels.size(); i += 4) EXPECT_EQ(decoded->image.pixels[i], 255);
  EXPECT_EQ(decoded->consumed, still.size());

  // Inside the RIFF payload this second image chunk would make the file fail with ChunkMissing, as
  // in ExtendedStillFiles.
  const Bytes lossy = riff(cat({vp8x(0, 2, 2), chunk("VP8 ", flat_vp8(2, 2))}));
  EXPECT_TRUE(decode_webp(cat({lossy, chunk("VP8L", solid_vp8l(2, 2, 0))}), nullptr).has_value());
}

TEST(WebpContainer, AnimationControlErrors) {
  const Bytes frame = anmf(0, 0, 1, 1, 0, chunk("VP8L", solid_vp8l(1, 1, 0xFF000000u)));
  // 0x02 is the animation flag of VP8X. Once it is set an ANIM chunk is required, even if there
  // are frames.
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0x02, 1, 1), frame}))).error(), WebpDecodingError::ChunkMissing);
  // An ANIM payload is 6 bytes: four of background colour and two of loop count. Four bytes cannot
  // hold both.
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0x02, 1, 1), chunk("ANIM", {1, 2, 3, 4}), frame}))).error(),
            WebpDecodingError::InvalidChunkSize);
  // The frame header takes 16 of these 20 bytes, and the 4 left cannot hold the 8-byte header of a
  // sub-chunk.
  Bytes short_anmf = chunk("ANMF", Bytes(20, 0));
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0x02, 1, 1), anim(0, 0, 0, 0), short_anmf}))).error(),
            WebpDecodingError::InvalidChunkSize);
  // Frames whose first sub-chunk is of an unknown kind are not counted.
  const Bytes odd = anmf(0, 0, 1, 1, 0, chunk("XYZW", {1, 2}));
  EXPECT_EQ(validate_webp_container(riff(cat({vp8x(0x02, 1, 1), anim(0, 0, 0, 0), odd}))).error(),
            WebpDecodingError::ChunkMissing);

  auto ok = validate_webp_container(riff(cat({vp8x(0x12, 1, 1), anim(0x10, 0x20, 0x30, 0x40, 7), frame, odd})));
  ASSERT_TRUE(ok.has_value());
  // ANIM stores the colour as B, G, R, A, while the decoder keeps R, G, B, A: the first and third
  // bytes change places.
  EXPECT_EQ(ok->extended->background, (std::array<std::uint8_t, 4>{0x30, 0x20, 0x10, 0x40}));
  EXPECT_EQ(ok->loop_count, 7);
  // The second ANMF chunk has an unknown first sub-chunk, so it adds nothing to the count.
  EXPECT_EQ(ok->frame_count, 1u);
}

// ---------------------------------------------------------------- animation

WebpDecoder animated(const Bytes& file) {
  auto d = validate_webp_container(file);
  EXPECT_TRUE(d.has_value()) << (d ? "" : webp_decoding_error_name(d.error()));
  return std::move(*d);
}

TEST(WebpAnimation, FramesInsideAndOutsideTheCanvas) {
  // ANMF stores frame offsets halved, so 1, 1 means pixel 2, 2. The frame then ends at 2 + 4 = 6,
  // exactly on the canvas edge, which is still inside.
  const Bytes inside = anmf(1, 1, 4, 4, 0, chunk("VP8L", solid_vp8l(4, 4, 0xFF112233u)));
  WebpDecoder d = animated(riff(cat({vp8x(0x12, 6, 6), anim(1, 2, 3, 4), inside})));
  Bytes out(6 * 6 * 4);
  auto info = read_animation_frame(d, out);
  ASSERT_TRUE(info.has_value()) << webp_decoding_error_name(info.error());
  EXPECT_EQ(info->x, 2u);
  EXPECT_EQ(info->y, 2u);
  // Outside the frame: the ANIM background (stored B, G, R, A).
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{3, 2, 1, 4}));
  // Row 2, column 2 of a 6-pixel row of RGBA is byte 4 * (2 * 6 + 2) = 56, the first pixel the
  // frame covers.
  EXPECT_EQ(Bytes(out.begin() + 4 * (2 * 6 + 2), out.begin() + 4 * (2 * 6 + 2) + 4), (Bytes{0x11, 0x22, 0x33, 0xFF}));
  // The decoder keeps its place between calls: the first call used up the one frame, so the next
  // reports the end and does not start over.
  EXPECT_EQ(read_animation_frame(d, out).error(), WebpDecodingError::NoMoreFrames);

  // A stored x of 2 is pixel 4, and 4 + 4 = 8 passes the canvas width of 6.
  const Bytes outside = anmf(2, 1, 4, 4, 0, chunk("VP8L", solid_vp8l(4, 4, 0xFF112233u)));
  WebpDecoder o = animated(riff(cat({vp8x(0x12, 6, 6), anim(0, 0, 0, 0), outside})));
  EXPECT_EQ(read_animation_frame(o, out).error(), WebpDecodingError::FrameOutsideImage);

  // A lossy frame is its own size; it too must fit.
  const Bytes lossy = anmf(1, 0, 1, 1, 0, chunk("VP8 ", flat_vp8(6, 2)));
  // The frame header claims 1 x 1, which would fit at x = 2. The VP8 data is 6 wide, and 2 + 6 = 8
  // does not fit in 6.
  WebpDecoder l = animated(riff(cat({vp8x(0x02, 6, 6), anim(0, 0, 0, 0), lossy})));
  Bytes rgb(6 * 6 * 3);
  EXPECT_EQ(read_animation_frame(l, rgb).error(), WebpDecodingError::FrameOutsideImage);
}

TEST(WebpAnimation, SkipsFramesOfUnknownKindAndLimitsLosslessFrames) {
  const Bytes odd = anmf(0, 0, 1, 1, 0, cat({chunk("XYZW", {1, 2}), Bytes(16, 0)}));
  const Bytes good = anmf(0, 0, 2, 2, 0, chunk("VP8L", solid_vp8l(2, 2, 0xFF445566u)));
  // One read must pass over the whole unknown frame, including the 16 bytes after its sub-chunk,
  // and return the pixels of the second one.
  WebpDecoder d = animated(riff(cat({vp8x(0x12, 2, 2), anim(0, 0, 0, 0), odd, good})));
  Bytes out(16);
  ASSERT_TRUE(read_animation_frame(d, out).has_value());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x44, 0x55, 0x66, 0xFF}));

  Bytes huge = anmf(0, 0, 2, 2, 0, chunk("VP8L", solid_vp8l(2, 2, 0)));
  // After the 8-byte chunk header come 3 bytes each of x and y, then the width minus one in 3
  // little-endian bytes. 0x004000 gives 16385, one more than a lossless image can be.
  huge[8 + 6] = 0x00;  // width - 1 = 16384
  huge[8 + 7] = 0x40;
  huge[8 + 8] = 0x00;
  // The canvas is wider than the frame, so the size limit has to be what refuses it, not the check
  // that a frame lies inside the canvas.
  WebpDecoder h = animated(riff(cat({vp8x(0x12, 20000, 2), anim(0, 0, 0, 0), huge})));
  Bytes canvas(std::size_t{20000} * 2 * 4);
  EXPECT_EQ(read_animation_frame(h, canvas).error(), WebpDecodingError::ImageTooLarge);
}

TEST(WebpAnimation, BlendingAndDisposal) {
  std::uint8_t canvas[4] = {10, 20, 30, 255};
  const std::uint8_t half[4] = {200, 100, 50, 128};
  composite_webp_frame(canvas, 1, 1, std::nullopt, half, {1, 1, 0, 0}, true, true, {});
  // (128 * 255) >> 8 is 127, and 128 + 127 = 255: a half-transparent pixel over an opaque one
  // leaves an opaque result.
  EXPECT_EQ(canvas[3], 128 + ((128 * 255) >> 8));
  // Without blending transparent pixels stay transparent.
  std::uint8_t keep[4] = {10, 20, 30, 255};
  const std::uint8_t clear_px[4] = {1, 2, 3, 0};
  composite_webp_frame(keep, 1, 1, std::nullopt, clear_px, {1, 1, 0, 0}, true, false, {});
  EXPECT_EQ(keep[3], 0);
  // Disposal clears the previous rectangle to the clear colour first.
  std::uint8_t two[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const std::uint8_t rgb[3] = {5, 6, 7};
  // Rectangles are width, height, x, y. The previous one is pixel 0, which takes the clear colour;
  // the new one is pixel 1, whose RGB source is written with alpha 255. The order matters where
  // the two overlap, as clearing last would erase the new frame.
  composite_webp_frame(two, 2, 1, std::array<std::uint8_t, 4>{1, 2, 3, 4}, rgb, {1, 1, 1, 0}, false, true,
                       {1, 1, 0, 0});
  EXPECT_EQ(Bytes(two, two + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 255}));
}

TEST(WebpAnimation, RgbOutputDropsTheBackgroundAlpha) {
  const Bytes frame = anmf(0, 0, 1, 1, 0, chunk("VP8L", solid_vp8l(1, 1, 0xFF010203u, false)));
  const Bytes file = riff(cat({vp8x(0x02, 2, 1), anim(0x30, 0x20, 0x10, 0x77), frame}));
  auto decoded = decode_webp(file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.layout, PixelLayout::Rgb8);
  // The frame covers the left pixel alone. The right one shows the background, stored as B, G, R
  // and written as R, G, B, with its alpha of 0x77 left out of the 3-byte layout.
  EXPECT_EQ(decoded->image.pixels, (Bytes{1, 2, 3, 0x10, 0x20, 0x30}));
}

// ---------------------------------------------------------------- probe

TEST(WebpProbe, Records) {
  // 13000 x 13000 at 4 bytes a pixel is 676,000,000 bytes and is accepted; 16384 x 16384 is
  // 1,073,741,824 and is not. Both sizes can be stated in a VP8L header, so the refusal comes from
  // the decoder's own limit.
  auto lossless = inspect_webp(simple_lossless(13000, 13000, 0));
  ASSERT_TRUE(lossless.has_value());
  EXPECT_EQ(lossless->layout, PixelLayout::Rgba8);
  EXPECT_EQ(lossless->transparency, AlphaKind::Unassociated);
  auto big = inspect_webp(simple_lossless(16384, 16384, 0));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), CodecFault::Kind::At);
  EXPECT_EQ(big.error().inner()->message(), "WebP dimensions exceed decoder limits");

  Bytes scaled = flat_vp8(30, 20);
  scaled[7] |= 0xC0;
  auto lossy = inspect_webp(riff(chunk("VP8 ", scaled)));
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->width, 30u);
  EXPECT_EQ(lossy->layout, PixelLayout::Rgb8);

  // The alpha flag in VP8X is enough for an RGBA record, with no ALPH chunk present. The decode
  // route gives the same layout, filling alpha with 255.
  auto alpha = inspect_webp(riff(cat({vp8x(0x10, 30, 20), chunk("VP8 ", flat_vp8(30, 20))})));
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->layout, PixelLayout::Rgba8);
  EXPECT_EQ(alpha->transparency, AlphaKind::Unassociated);

  const Bytes wrong = riff(cat({vp8x(0, 4, 4), chunk("VP8L", solid_vp8l(5, 4, 0))}));
  EXPECT_EQ(inspect_webp(wrong).error().inner()->message(), "WebP VP8L dimensions disagree with the canvas");
}

TEST(WebpProbe, Animations) {
  const Bytes f = anmf(0, 0, 2, 2, 0, chunk("VP8L", solid_vp8l(2, 2, 0)));
  auto three = inspect_webp(riff(cat({vp8x(0x02, 2, 2), anim(0, 0, 0, 0), f, f, f})));
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->frame_count, 3u);
  EXPECT_TRUE(three->animated);

  const Bytes no_anim = riff(cat({vp8x(0x02, 2, 2), f, f}));
  auto missing = inspect_webp(no_anim);
  ASSERT_FALSE(missing.has_value());
  // The probe treats an absent ANIM chunk as input that may still arrive, whereas
  // validate_webp_container reports ChunkMissing for such a file.
  EXPECT_EQ(missing.error().inner()->kind(), CodecFault::Kind::NeedMore);
  EXPECT_EQ(missing.error().inner()->message(), "animated WebP lacks animation control or frames");

  // A stored x of 1 is pixel 2, already the right edge of the 2-pixel canvas.
  const Bytes far = anmf(1, 0, 2, 2, 0, chunk("VP8L", solid_vp8l(2, 2, 0)));
  EXPECT_EQ(inspect_webp(riff(cat({vp8x(0x02, 2, 2), anim(0, 0, 0, 0), far}))).error().inner()->message(),
            "WebP animation frame lies outside the canvas");
}

TEST(WebpProbe, Truncation) {
  // Eleven bytes are one short of the RIFF header. They are all zero, yet the length is reported,
  // not the wrong tag.
  EXPECT_EQ(inspect_webp(Bytes(11, 0)).error().inner()->message(), "truncated WebP RIFF header");
  Bytes odd = riff(chunk("VP8L", cat({solid_vp8l(1, 1, 0), Bytes{0}})));
  // Byte 16 is the low byte of the chunk size, after 12 bytes of RIFF header and the 4-byte tag.
  // The two candidates differ by one byte in length, so one of them is odd and carries a pad byte.
  if ((odd[16] & 1) == 0) odd = riff(chunk("VP8L", solid_vp8l(1, 1, 0)));
  ASSERT_EQ(odd[16] & 1, 1);
  odd.pop_back();  // the pad byte of an odd-sized chunk
  auto cut = inspect_webp(odd);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().inner()->kind(), CodecFault::Kind::NeedMore);
  // All of the payload is still there; the pad byte alone is lacking, so the probe asks for one
  // more byte than it was given.
  EXPECT_EQ(cut.error().inner()->minimum(), odd.size() + 1);
}

// ---------------------------------------------------------------- decode route

TEST(WebpDecode, RoadsAndRecord) {
  auto lossless = decode_webp(simple_lossless(3, 2, 0x80102030u), nullptr);
  ASSERT_TRUE(lossless.has_value());
  EXPECT_EQ(lossless->image.layout, PixelLayout::Rgba8);
  EXPECT_EQ(lossless->image.color_type, CodecColorType::Rgba8);
  EXPECT_EQ(lossless->image.transparency, AlphaKind::Unassociated);
  EXPECT_EQ(Bytes(lossless->image.pixels.begin(), lossless->image.pixels.begin() + 4), (Bytes{0x10, 0x20, 0x30, 0x80}));
  // The same colour with the header's alpha flag off: its 0x80 is ignored, and the image has no
  // transparency kind at all.
  auto opaque = decode_webp(simple_lossless(3, 2, 0x80102030u, false), nullptr);
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->image.layout, PixelLayout::Rgb8);
  EXPECT_FALSE(opaque->image.transparency.has_value());

  // Alpha announced without an ALPH chunk: every alpha 255; the metadata
  // chunks stay out of the result.
  const Bytes lossy = riff(cat({vp8x(0x30, 2, 2), chunk("ICCP", {1}), chunk("VP8 ", flat_vp8(2, 2))}));
  auto rgba = decode_webp(lossy, nullptr);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(rgba->image.layout, PixelLayout::Rgba8);
  for (std::size_t i = 3; i < 16; i += 4) EXPECT_EQ(rgba->image.pixels[i], 255);
  EXPECT_TRUE(rgba->image.kept_segments.empty());

  // A lossy frame of another size than the canvas.
  auto other = decode_webp(riff(cat({vp8x(0, 3, 2), chunk("VP8 ", flat_vp8(2, 2))})), nullptr);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), CodecFault::Kind::At);
  EXPECT_EQ(std::string(other.error().identity()), "webp_bitstream");
  // The offset points at the VP8 payload: 12 bytes of RIFF header and 18 of VP8X chunk make 30,
  // then 8 for the VP8 chunk header.
  EXPECT_EQ(other.error().offset(), 30u + 8u);
  EXPECT_EQ(other.error().inner()->message(), "WebP decoder failure: InconsistentImageSizes");
}

TEST(WebpDecode, FrontEndMappingAndConsumedLength) {
  const Bytes file = simple_lossless(2, 2, 0xFF000000u);
  // Bytes after the RIFF payload do not fail the decode; they cause one diagnostic and are left
  // out of the consumed length.
  const DecodeOutcome trailing = decode_image(cat({file, Bytes{1, 2, 3}}), ImageFormat::WebP, std::nullopt);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing.consumed(), file.size());
  ASSERT_EQ(trailing.diagnostics().size(), 1u);

  const Bytes twelve = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
  const DecodeOutcome short_file = decode_image(twelve, ImageFormat::WebP, std::nullopt);
  ASSERT_FALSE(short_file.ok());
  // The route's fault for these bytes is NeedMore, but decode_image is handed a complete file, so
  // it reports the input as malformed.
  EXPECT_EQ(short_file.error().fmt(), "malformed WebP image data: decode: WebP decoder failure: IoError");

  // VP8 and VP8L together in an extended still file.
  const Bytes both = riff(cat({vp8x(0, 2, 2), chunk("VP8 ", flat_vp8(2, 2)), chunk("VP8L", solid_vp8l(2, 2, 0))}));
  EXPECT_EQ(decode_image(both, ImageFormat::WebP, std::nullopt).error().fmt(),
            "malformed WebP image data: decode: WebP decoder failure: ChunkMissing");
  EXPECT_TRUE(verify_image(file, ImageFormat::WebP).has_value());

  auto record = inspect_image(file, ImageFormat::WebP);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->format, ImageFormat::WebP);

  // Polls: on entering the dispatch and the route, and after the canvas.
  auto controller = LimitsController::create(100, LimitResource::DecodeWorkUnits);
  ASSERT_TRUE(decode_dispatch(file, ImageFormat::WebP, &*controller).has_value());
  EXPECT_EQ(controller->budget_count(), 3u);
}

// A 30-byte file claiming a 16383 x 16383 canvas fails before the canvas
// would be allocated, on every road.
TEST(WebpDecode, HugeCanvasesFailBeforeAllocation) {
  Bytes lossless = simple_lossless(16383, 16383, 0);
  lossless.resize(30);
  // The RIFF size excludes its own 8-byte tag and size, so 22 matches the 30 bytes left. The VP8L
  // header at bytes 20 to 24 survives the cut, so the dimensions can still be read.
  lossless[4] = 22;
  auto got = decode_webp(lossless, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "WebP dimensions exceed decoder limits");

  const Bytes extended =
      riff(cat({vp8x(0x12, 16383, 16383), anim(0, 0, 0, 0), anmf(0, 0, 1, 1, 0, chunk("VP8L", solid_vp8l(1, 1, 0)))}));
  // The single frame is 1 x 1, so the limit must be applied to the canvas: 16383 x 16383 x 4 is
  // 1,073,610,756 bytes.
  got = decode_webp(extended, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "WebP dimensions exceed decoder limits");
}

// Every truncation of small lossy, lossless and animated files ends in a
// clear error on the road of an opened file (inspection, then decoding).
// The one exception is an animation cut exactly after a whole frame chunk:
// it is a complete, shorter animation. The decoder alone either fails or
// decodes what the shorter input still holds.
TEST(WebpDecode, EveryTruncationFails) {
  const Bytes first_frame = anmf(0, 0, 2, 2, 1, chunk("VP8L", solid_vp8l(2, 2, 0)));
  const Bytes head = cat({vp8x(0x12, 4, 4), anim(0, 0, 0, 0), first_frame});
  // The animation must stay at index 2, since the check in the loop names it by that number. Files
  // from the tools are appended after it for the same reason.
  std::vector<Bytes> files = {
      simple_lossless(5, 3, 0xFF102030u),
      riff(cat({vp8x(0x10, 2, 2), chunk("ALPH", {0x00, 1, 2, 3, 4}), chunk("VP8 ", flat_vp8(2, 2))})),
      riff(cat({head, anmf(1, 1, 2, 2, 0, chunk("VP8 ", flat_vp8(2, 2)))})),
  };
  if (have_webp_tools()) {
    ScratchDir dir;
    files.push_back(cwebp(dir, 20, 9, 4, photo_like(20, 9, 4), "-q 70"));
    files.push_back(cwebp(dir, 20, 9, 4, photo_like(20, 9, 4), "-lossless"));
  }
  // The 12 bytes are the RIFF header, which `head` does not include.
  const std::size_t whole_first_frame = 12 + head.size();
  for (std::size_t f = 0; f < files.size(); ++f) {
    const Bytes& file = files[f];
    ASSERT_FALSE(file.empty());
    // The uncut file must open first; otherwise the failures of its truncations would prove
    // nothing.
    ASSERT_TRUE(inspect_image(file, ImageFormat::WebP).has_value());
    ASSERT_TRUE(decode_image(file, ImageFormat::WebP, std::nullopt).ok());
    for (std::size_t n = 0; n < file.size(); ++n) {
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
      const bool opens =
          inspect_image(cut, ImageFormat::WebP).has_value() && decode_image(cut, ImageFormat::WebP, std::nullopt).ok();
      // Inspection and decoding must both succeed for a cut to count as opened. This fails too if
      // the cut after the first whole frame stops opening, so the exception is itself tested.
      EXPECT_EQ(opens, f == 2 && n == whole_first_frame) << "file " << f << " cut at " << n << " of " << file.size();
      (void)decode_webp(cut, nullptr);
    }
  }
}

}  // namespace
}  // namespace mavrel::codecs::webp
