// The lossy decoder's parts: the boolean decoder, frame header errors, the
// dequantisation limits, prediction and transforms, loop-filter strengths
// and the YUV conversion.
#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/native/loop_filter.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"
#include "codecs/webp/native/vp8_dsp.hpp"
#include "codecs/webp/native/yuv.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;

// ---------------------------------------------------------------- boolean decoder

TEST(Vp8BoolDecoder, ReadsWhatTheEncoderWrote) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    BoolEncoder e;
    std::vector<std::pair<bool, std::uint32_t>> bits;
    const int n = static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t prob = 1 + rng() % 255;
      const bool bit = rng() % 256 >= prob;  // follows the probability, roughly
      bits.emplace_back(bit, prob);
      e.put(bit, prob);
    }
    const Bytes data = e.finish();
    Vp8ArithmeticDecoder d;
    d.init(data);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(d.read_bool(bits[static_cast<std::size_t>(i)].second), bits[static_cast<std::size_t>(i)].first) << i;
    EXPECT_FALSE(d.at_end());
  }
}

TEST(Vp8BoolDecoder, SuppliesOnePaddingByteThenStops) {
  // A partition of 0 bytes: the first decision reads the padding byte (and,
  // from a full range, shifts nothing out); the second shifts; the next
  // load begins the end state.
  Vp8ArithmeticDecoder empty;
  empty.init({});
  EXPECT_FALSE(empty.read_bool(128));
  EXPECT_FALSE(empty.read_bool(128));
  EXPECT_FALSE(empty.at_end());
  EXPECT_FALSE(empty.read_bool(128));
  EXPECT_TRUE(empty.at_end());
  // In the end state every read yields zero.
  EXPECT_EQ(empty.read_literal(8), 0u);
  EXPECT_EQ(empty.read_optional_signed(7), 0);
  EXPECT_TRUE(empty.at_end());

  // A decoder that was never initialised is in the end state.
  Vp8ArithmeticDecoder fresh;
  EXPECT_TRUE(fresh.at_end());
  EXPECT_FALSE(fresh.read_flag());
}

// The decisions of a reader that loads one byte at a time, then one zero
// byte, then stops: the decoder must agree with it wherever the partition
// ends, whole 4-byte groups or not, including when the end state begins.
struct ByteWiseReader {
  Bytes data;
  std::size_t pos = 0;
  std::uint64_t value = 0;
  std::uint32_t range = 255;
  int bits = -8;
  bool pad_used = false, at_end = false;
  bool read(std::uint32_t prob) {
    if (bits < 0) {
      if (pos < data.size()) {
        value = (value << 8) | data[pos++];
      } else if (!pad_used) {
        pad_used = true;
        value <<= 8;
      } else {
        at_end = true;
        return false;
      }
      bits += 8;
    }
    const std::uint32_t split = 1 + (((range - 1) * prob) >> 8);
    const std::uint64_t big = std::uint64_t{split} << bits;
    bool bit = value >= big;
    if (bit) {
      value -= big;
      range -= split;
    } else {
      range = split;
    }
    while (range < 128) {
      range <<= 1;
      --bits;
    }
    return bit;
  }
};

TEST(Vp8BoolDecoder, PartitionEndsLikeAByteWiseReader) {
  std::mt19937 rng(11);
  BoolEncoder e;
  for (int i = 0; i < 400; ++i) e.put(rng() % 3 == 0, 1 + rng() % 255);
  const Bytes full = e.finish();
  for (std::size_t len = 0; len <= 13; ++len) {
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    Vp8ArithmeticDecoder d;
    d.init(part);
    ByteWiseReader ref{part};
    std::mt19937 probs(5);
    for (int i = 0; i < 200; ++i) {
      const std::uint32_t p = 1 + probs() % 255;
      ASSERT_EQ(d.read_bool(p), ref.read(p)) << "length " << len << " decision " << i;
      ASSERT_EQ(d.at_end(), ref.at_end) << "length " << len << " decision " << i;
    }
    EXPECT_TRUE(d.at_end());
  }
}

TEST(Vp8BoolDecoder, OptionalSignedWithClearFlagTakesOneDecision) {
  BoolEncoder e;
  e.put(false);
  e.optional_signed(-5, 4);
  e.put(true);
  const Bytes data = e.finish();
  Vp8ArithmeticDecoder d;
  d.init(data);
  EXPECT_EQ(d.read_optional_signed(4), 0);
  EXPECT_EQ(d.read_optional_signed(4), -5);
  EXPECT_TRUE(d.read_flag());
}

// ---------------------------------------------------------------- frame header

TEST(Vp8Frame, DecodesAFlatKeyFrameWithPaddedPlanes) {
  Vp8FrameParams params;
  params.width = 1;
  params.height = 1;
  auto frame = decode_vp8_frame(vp8_frame(params));
  ASSERT_TRUE(frame.has_value()) << webp_decoding_error_name(frame.error());
  EXPECT_EQ(frame->width, 1);
  EXPECT_EQ(frame->height, 1);
  EXPECT_EQ(frame->y_stride, 16u);
  EXPECT_EQ(frame->uv_stride, 8u);
  // DC_PRED with neither edge predicts 128 and nothing is added.
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(frame->y[i], 128);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(frame->u[i], 128);
}

TEST(Vp8Frame, HeaderErrors) {
  Vp8FrameParams params;
  const Bytes good = vp8_frame(params);
  EXPECT_EQ(decode_vp8_frame(Bytes(good.begin(), good.begin() + 2)).error(), WebpDecodingError::IoError);
  EXPECT_EQ(decode_vp8_frame(Bytes(good.begin(), good.begin() + 9)).error(), WebpDecodingError::IoError);
  Bytes bad_magic = good;
  bad_magic[4] = 0x02;
  EXPECT_EQ(decode_vp8_frame(bad_magic).error(), WebpDecodingError::Vp8MagicInvalid);
  // The first partition cut short.
  EXPECT_EQ(decode_vp8_frame(Bytes(good.begin(), good.begin() + 14)).error(), WebpDecodingError::IoError);

  params.color_space = 1;
  EXPECT_EQ(decode_vp8_frame(vp8_frame(params)).error(), WebpDecodingError::ColorSpaceInvalid);
}

TEST(Vp8Frame, InterFramesAreRefusedAfterTheirPartitionsAreRead) {
  Vp8FrameParams params;
  params.keyframe = false;
  params.partitions_log2 = 3;
  const Bytes inter = vp8_frame(params);
  EXPECT_EQ(decode_vp8_frame(inter).error(), WebpDecodingError::UnsupportedFeature);
  // Cut inside the partition-size table: IoError comes first.
  const std::uint32_t first_size = (inter[0] | (inter[1] << 8) | (std::uint32_t{inter[2]} << 16)) >> 5;
  EXPECT_EQ(decode_vp8_frame(Bytes(inter.begin(), inter.begin() + 3 + first_size + 5)).error(),
            WebpDecodingError::IoError);
  auto size = read_vp8_frame_size(inter);
  ASSERT_TRUE(size.has_value());
  EXPECT_FALSE(size->keyframe);
}

TEST(Vp8Frame, EightPartitionsWithATruncatedSizeTable) {
  Vp8FrameParams params;
  params.width = 16;
  params.height = 130;  // 9 macroblock rows: every partition has a row
  params.partitions_log2 = 3;
  params.coefficients = [](int mb, int block) {
    std::array<int, 16> c{};
    if (block == 16 && mb % 3 == 0) c[0] = 2;
    return c;
  };
  const Bytes frame = vp8_frame(params);
  auto decoded = decode_vp8_frame(frame);
  ASSERT_TRUE(decoded.has_value()) << webp_decoding_error_name(decoded.error());
  const std::uint32_t first_size = (frame[0] | (frame[1] << 8) | (std::uint32_t{frame[2]} << 16)) >> 5;
  EXPECT_EQ(decode_vp8_frame(Bytes(frame.begin(), frame.begin() + 10 + first_size + 20)).error(),
            WebpDecodingError::IoError);
}

// uvdc is capped at 132 and y2ac raised to 8; both show in the samples of
// blocks with one coefficient.
TEST(Vp8Frame, DequantisationLimits) {
  Vp8FrameParams params;
  params.base_q = 127;
  params.deltas = {0, 0, 0, 15, 0};  // uvdc at index 127 would be 157
  params.coefficients = [](int, int block) {
    std::array<int, 16> c{};
    if (block == 16) c[0] = 1;
    return c;
  };
  auto frame = decode_vp8_frame(vp8_frame(params));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->u[0], 128 + ((132 + 4) >> 3));

  params.base_q = 0;
  params.deltas = {};
  params.coefficients = [](int, int block) {
    std::array<int, 16> c{};
    if (block == 24) c[1] = 1;  // one AC coefficient of the Y2 block: 4 * 155 / 100 = 6, raised to 8
    return c;
  };
  frame = decode_vp8_frame(vp8_frame(params));
  ASSERT_TRUE(frame.has_value());
  std::int32_t y2[16] = {}, dc[16];
  y2[1] = 8;
  vp8_inverse_wht(y2, dc);
  EXPECT_EQ(frame->y[0], 128 + ((dc[0] + 4) >> 3));
  EXPECT_EQ(frame->y[4], 128 + ((dc[1] + 4) >> 3));
}

// ---------------------------------------------------------------- prediction and transforms

struct WorkArea {
  std::array<std::uint8_t, 32 * 18> bytes{};
  std::uint8_t* p() { return bytes.data() + 32 + 8; }
  void edges(std::uint8_t above, std::uint8_t left, std::uint8_t corner) {
    std::memset(p() - 32 - 1, above, 21);
    p()[-33] = corner;
    for (int r = 0; r < 16; ++r) p()[r * 32 - 1] = left;
  }
};

TEST(Vp8Prediction, EdgesOutsideTheFrame) {
  WorkArea w;
  w.edges(127, 129, 127);
  vp8_predict_luma16(DC_PRED, w.p(), 32, false, false);
  EXPECT_EQ(w.p()[0], 128);
  EXPECT_EQ(w.p()[15 * 32 + 15], 128);
  vp8_predict_luma16(V_PRED, w.p(), 32, false, false);
  EXPECT_EQ(w.p()[7 * 32 + 3], 127);
  vp8_predict_luma16(H_PRED, w.p(), 32, false, false);
  EXPECT_EQ(w.p()[7 * 32 + 3], 129);
  // TM_PRED on the top row of the first column: left 129 + above 127 - corner 127.
  vp8_predict_luma16(TM_PRED, w.p(), 32, false, false);
  EXPECT_EQ(w.p()[5 * 32 + 9], 129);
  // Only the left edge: (sum + 8) >> 4.
  w.edges(127, 0, 127);
  for (int r = 0; r < 16; ++r) w.p()[r * 32 - 1] = static_cast<std::uint8_t>(r * 10);
  vp8_predict_luma16(DC_PRED, w.p(), 32, false, true);
  EXPECT_EQ(w.p()[0], (1200 + 8) >> 4);
  vp8_predict_chroma8(DC_PRED, w.p(), 32, true, true);
  int sum = 8 * 127;
  for (int r = 0; r < 8; ++r) sum += r * 10;
  EXPECT_EQ(w.p()[0], (sum + 8) >> 4);
}

TEST(Vp8Transforms, DcOnlyBlocksAndTheFullTransformAgree) {
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::int32_t block[16] = {};
    block[0] = static_cast<std::int32_t>(rng() % 4001) - 2000;
    std::uint8_t a[4 * 32], b[4 * 32];
    for (std::size_t k = 0; k < sizeof a; ++k) a[k] = b[k] = static_cast<std::uint8_t>(rng());
    vp8_inverse_dct_add(block, a, 32);
    vp8_inverse_dc_add(block[0], b, 32);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << block[0];
  }
}

// The vector residual kernels give the bytes of the scalar ones, inside the
// 16-bit range and beyond it.
TEST(Vp8Transforms, VectorKernelsMatchTheScalarOnes) {
  std::mt19937 rng(13);
  for (int i = 0; i < 20000; ++i) {
    std::int32_t block[16];
    const std::uint32_t span = i % 5 == 0 ? 1u << 31 : (i % 2 ? 4096u : 256u);
    for (std::int32_t& c : block)
      c = rng() % 3 == 0 ? 0 : static_cast<std::int32_t>(rng() % span) - static_cast<std::int32_t>(span / 2);
    std::uint8_t a[4 * 32], b[4 * 32];
    for (std::size_t k = 0; k < sizeof a; ++k) a[k] = b[k] = static_cast<std::uint8_t>(rng());
    vp8_inverse_dct_add(block, a, 32);
    vp8_inverse_dct_add_scalar(block, b, 32);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << i;
    vp8_inverse_dc_add(block[1], a, 32);
    vp8_inverse_dc_add_scalar(block[1], b, 32);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << i;
  }
}

TEST(Vp8Transforms, KnownValuesAndHugeCoefficients) {
  std::int32_t block[16] = {};
  block[0] = 80;  // (80 + 4) >> 3 everywhere
  vp8_inverse_dct(block);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 10);
  std::int32_t y2[16] = {}, out[16];
  y2[0] = 16;  // (16 + 3) >> 3 for every luma block
  vp8_inverse_wht(y2, out);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 2);
  // Coefficients of any size have a defined (wrapping) result and clamp.
  std::int32_t huge[16];
  for (std::int32_t& c : huge) c = 2'000'000'000;
  std::uint8_t px[4 * 32] = {};
  vp8_inverse_dct_add(huge, px, 32);
  vp8_inverse_wht(huge, out);
}

// ---------------------------------------------------------------- loop-filter strengths

TEST(Vp8LoopFilter, Strengths) {
  // Frame level 0 filters nothing, whatever a segment says.
  EXPECT_EQ(vp8_filter_strength({0, 0, true}, 30, false, false).level, 0);
  // Segment delta -63 on frame level 20 gives 0 before the deltas; ref_delta 5 then filters at 5.
  Vp8FilterHeader h{20, 0, true, true, 5, 0};
  EXPECT_EQ(vp8_filter_strength(h, -63, true, false).level, 5);
  // Sharpness 5 with level 40: interior min(40 >> 2, 4) = 4; high-edge-variance threshold 2.
  const Vp8FilterStrength s = vp8_filter_strength({40, 5}, 0, false, false);
  EXPECT_EQ(s.level, 40);
  EXPECT_EQ(s.interior, 4);
  EXPECT_EQ(s.hev_threshold, 2);
  EXPECT_EQ(vp8_filter_strength({14, 0}, 0, false, false).hev_threshold, 0);
  EXPECT_EQ(vp8_filter_strength({15, 0}, 0, false, false).hev_threshold, 1);
  // mode_delta[0] counts for B_PRED macroblocks only.
  Vp8FilterHeader m{10, 0, false, true, 0, 7};
  EXPECT_EQ(vp8_filter_strength(m, 0, false, true).level, 17);
  EXPECT_EQ(vp8_filter_strength(m, 0, false, false).level, 10);
  // The interior limit is at least 1.
  EXPECT_EQ(vp8_filter_strength({1, 7}, 0, false, false).interior, 1);
}

TEST(Vp8LoopFilter, SimpleFilterLeavesChromaAlone) {
  Vp8FrameParams params;
  params.width = 48;
  params.height = 48;
  params.simple_filter = true;
  params.filter_level = 63;
  params.base_q = 127;  // steps of 20 between neighbouring macroblocks
  params.coefficients = [](int mb, int block) {
    std::array<int, 16> c{};
    if (block == 24) c[0] = mb % 2 ? 4 : -4;
    if (block == 16) c[0] = mb % 2 ? 3 : -3;
    return c;
  };
  auto filtered = decode_vp8_frame(vp8_frame(params));
  params.filter_level = 0;
  auto unfiltered = decode_vp8_frame(vp8_frame(params));
  ASSERT_TRUE(filtered && unfiltered);
  EXPECT_EQ(0, std::memcmp(filtered->u.get(), unfiltered->u.get(), filtered->uv_stride * 24));
  EXPECT_NE(0, std::memcmp(filtered->y.get(), unfiltered->y.get(), filtered->y_stride * 48));
}

// The vector kernels give the bytes of the scalar ones, across both edge
// orientations, for every filter strength a frame can ask for.
TEST(Vp8LoopFilter, VectorKernelsMatchTheScalarOnes) {
  std::mt19937 rng(21);
  constexpr std::ptrdiff_t stride = 40;
  for (int round = 0; round < 4000; ++round) {
    Bytes plane(stride * 24);
    // Two flat-ish areas with a step between them, plus noise, so that
    // every branch of the filters is taken.
    const int step_size = static_cast<int>(rng() % 60);
    const int noise = 1 + static_cast<int>(rng() % 12);
    const bool vertical = rng() % 2 == 0;
    for (std::ptrdiff_t y = 0; y < 24; ++y)
      for (std::ptrdiff_t x = 0; x < stride; ++x) {
        const bool far_side = vertical ? x >= 16 : y >= 12;
        const int v = 100 + (far_side ? step_size : 0) + static_cast<int>(rng() % noise);
        plane[static_cast<std::size_t>(y * stride + x)] = static_cast<std::uint8_t>(v);
      }
    const int level = static_cast<int>(rng() % 64);
    const Vp8FilterStrength s = vp8_filter_strength({level, static_cast<int>(rng() % 8)}, 0, false, false);
    const int limit = 2 * s.level + s.interior + (rng() % 2 ? 4 : 0);
    const Vp8EdgeFilter f{static_cast<std::uint8_t>(limit), s.interior, s.hev_threshold};
    const int count = rng() % 2 ? 16 : 8;
    std::uint8_t* q0 = plane.data() + (vertical ? 2 * stride + 16 : 12 * stride + 4);
    const std::ptrdiff_t step = vertical ? 1 : stride;
    const std::ptrdiff_t advance = vertical ? stride : 1;
    Bytes a = plane, b = plane;
    const std::ptrdiff_t at = q0 - plane.data();
    switch (round % 3) {
      case 0:
        vp8_macroblock_filter(a.data() + at, step, advance, count, f);
        vp8_macroblock_filter_scalar(b.data() + at, step, advance, count, f);
        break;
      case 1:
        vp8_subblock_filter(a.data() + at, step, advance, count, f);
        vp8_subblock_filter_scalar(b.data() + at, step, advance, count, f);
        break;
      default:
        vp8_simple_filter(a.data() + at, step, advance, count, f.edge_limit);
        vp8_simple_filter_scalar(b.data() + at, step, advance, count, f.edge_limit);
        break;
    }
    ASSERT_EQ(a, b) << "round " << round << " kernel " << round % 3 << (vertical ? " vertical" : " horizontal")
                    << " count " << count;
  }
}

// ---------------------------------------------------------------- YUV to RGB

Vp8Frame planes(std::uint16_t w, std::uint16_t h) {
  Vp8Frame f;
  f.width = w;
  f.height = h;
  f.mb_width = (w + 15u) / 16u;
  f.mb_height = (h + 15u) / 16u;
  f.y_stride = 16 * f.mb_width;
  f.uv_stride = 8 * f.mb_width;
  f.y.reset(new std::uint8_t[f.y_stride * 16 * f.mb_height]());
  f.u.reset(new std::uint8_t[f.uv_stride * 8 * f.mb_height]());
  f.v.reset(new std::uint8_t[f.uv_stride * 8 * f.mb_height]());
  return f;
}

TEST(Vp8Yuv, LimitedRangeEnds) {
  Vp8Frame f = planes(1, 1);
  f.u[0] = f.v[0] = 128;
  Bytes out(3);
  f.y[0] = 16;
  yuv_to_rgb_rows(f, out);
  EXPECT_EQ(out, (Bytes{0, 0, 0}));
  f.y[0] = 235;
  yuv_to_rgb_rows(f, out);
  EXPECT_EQ(out, (Bytes{255, 255, 255}));
  Bytes rgba{9, 9, 9, 77};
  yuv_to_rgba_rows(f, rgba);
  EXPECT_EQ(rgba, (Bytes{255, 255, 255, 77}));
}

// The chroma sample each pixel sees, through a frame of constant luma and a
// chroma plane whose samples differ; the red channel reveals V.
TEST(Vp8Yuv, ChromaUpsampling) {
  auto red_of = [](int v) {
    Vp8Frame one = planes(1, 1);
    one.y[0] = 128;
    one.u[0] = 128;
    one.v[0] = static_cast<std::uint8_t>(v);
    Bytes px(3);
    yuv_to_rgb_rows(one, px);
    return px[0];
  };
  Vp8Frame f = planes(3, 3);
  std::memset(f.y.get(), 128, f.y_stride * 16);
  std::memset(f.u.get(), 128, f.uv_stride * 8);
  f.v[0] = 40;
  f.v[1] = 200;
  f.v[f.uv_stride] = 120;
  f.v[f.uv_stride + 1] = 8;
  Bytes out(27);
  yuv_to_rgb_rows(f, out);
  // Row 0 uses chroma row 0 alone.
  EXPECT_EQ(out[0], red_of(40));
  EXPECT_EQ(out[3], red_of((12 * 40 + 4 * 200 + 8) >> 4));
  EXPECT_EQ(out[6], red_of((4 * 40 + 12 * 200 + 8) >> 4));
  // Rows 1 and 2 pair chroma rows 0 and 1, the nearer one weighted 3.
  EXPECT_EQ(out[9], red_of((12 * 40 + 4 * 120 + 8) >> 4));
  EXPECT_EQ(out[18 + 3], red_of((9 * 120 + 3 * 40 + 3 * 8 + 200 + 8) >> 4));

  // Width 2 and height 2: the last pixel and the last row use the last sample alone.
  Vp8Frame g = planes(2, 2);
  std::memset(g.y.get(), 128, g.y_stride * 16);
  std::memset(g.u.get(), 128, g.uv_stride * 8);
  g.v[0] = 60;
  g.v[g.uv_stride] = 250;  // padding row: never used
  Bytes out2(12);
  yuv_to_rgb_rows(g, out2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out2[3 * i], red_of(60)) << i;
}

// The vector row conversion gives the bytes of the scalar one, for every
// width and both pixel sizes (the fourth byte of RGBA left as it was).
TEST(Vp8Yuv, VectorRowMatchesTheScalarOne) {
  std::mt19937 rng(9);
  for (std::uint32_t width = 1; width <= 80; ++width) {
    for (int bpp : {3, 4}) {
      Bytes y(width), un(width / 2 + 1), uf(width / 2 + 1), vn(width / 2 + 1), vf(width / 2 + 1);
      for (Bytes* b : {&y, &un, &uf, &vn, &vf})
        for (std::uint8_t& v : *b) v = static_cast<std::uint8_t>(rng());
      Bytes a(std::size_t{width} * static_cast<std::size_t>(bpp));
      for (std::uint8_t& v : a) v = static_cast<std::uint8_t>(rng());
      Bytes b = a;
      yuv_row_to_rgb_interpolated(a.data(), bpp, y.data(), un.data(), uf.data(), vn.data(), vf.data(), width);
      yuv_row_to_rgb_interpolated_scalar(b.data(), bpp, y.data(), un.data(), uf.data(), vn.data(), vf.data(), width);
      ASSERT_EQ(a, b) << "width " << width << " bpp " << bpp;
    }
  }
  // Every (Y, U, V): rows of all 256 luma values over constant chroma.
  Bytes y(257);
  for (int i = 0; i < 257; ++i) y[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  Bytes a(257 * 3), b(257 * 3);
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      const Bytes uu(129, static_cast<std::uint8_t>(u)), vv(129, static_cast<std::uint8_t>(v));
      yuv_row_to_rgb_interpolated(a.data(), 3, y.data(), uu.data(), uu.data(), vv.data(), vv.data(), 257);
      yuv_row_to_rgb_interpolated_scalar(b.data(), 3, y.data(), uu.data(), uu.data(), vv.data(), vv.data(), 257);
      ASSERT_EQ(a, b) << "u " << u << " v " << v;
    }
  }
}

}  // namespace
}  // namespace mavrel::codecs::webp
