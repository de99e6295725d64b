/*
 * Turns RGB or RGBA pixels into a complete WebP file around one lossy VP8 key frame. Both entry
 * points check the dimensions, convert to 4:2:0 planes, call encode_vp8 for the bare frame and
 * wrap it in RIFF chunks; the extended one also evens out samples under transparent pixels and
 * stores an alpha payload ahead of the frame. Within encode_vp8 the planes are padded to whole
 * macroblocks, analysed, encoded to records, measured for token probabilities and written as two
 * partitions. One Checkpoints object runs through all stages: its status is tested between them,
 * and when it is inactive, shorter paths without work counting are taken.
 */
#include "codecs/webp/encode/vp8/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/macroblock.hpp"
#include "codecs/webp/encode/vp8/partition.hpp"
#include "codecs/webp/encode/vp8/probability.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

inline constexpr char kDimensionsMessage[] = "WebP lossy dimensions are invalid";

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Bits above 23 are dropped, so the value must fit 24 bits; the callers pass a dimension less one,
// at most 16382.
void put_le24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

// Luma of one pixel.
inline std::uint8_t luma(int r, int g, int b) {
  // The result spans 16 to 235, not the full byte: black gives 16, and white gives (56318 × 255 +
  // 32768) >> 16 = 219, plus 16. The sum cannot overflow a byte, so no clamp is needed.
  return static_cast<std::uint8_t>(((16839 * r + 33059 * g + 6420 * b + 32768) >> 16) + 16);
}

// Averaged channel value at four times the 8-bit scale from a linear sum.
inline int from_linear(const GammaTables& t, std::uint32_t s) {
  // `s` is a sum of four linear values of at most 4095, so it is at most 16380 and the index at
  // most 31; entry i + 1 is then still inside the 33 entries. The low 9 bits interpolate between
  // neighbours, and shifting by 7 instead of 9 keeps two fraction bits. White, 16380, gives index
  // 31, remainder 508 and the result 1020, which is 4 × 255.
  const std::uint32_t i = s >> 9, f = s & 511;
  return static_cast<int>((t.linear_to_gamma[i + 1] * static_cast<std::int32_t>(f) +
                           t.linear_to_gamma[i] * static_cast<std::int32_t>(512 - f) + 64) >>
                          7);
}

inline std::uint8_t clamp_chroma(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }


// Plane of w x h replicated to pw x ph (last column and row repeated).
std::vector<std::uint8_t> pad_plane(std::vector<std::uint8_t> plane, std::size_t w, std::size_t h, std::size_t pw,
                                    std::size_t ph, WorkCount& work, Checkpoints& cp) {
  // A plane that already has the padded size is handed back without a copy. Otherwise w and h must
  // be nonzero and no larger than pw and ph, because the last sample and row are read and pw − w
  // is a length.
  if (w == pw && h == ph) return plane;
  std::vector<std::uint8_t> out(pw * ph);
  for (std::size_t y = 0; y < ph; ++y) {
    const std::uint8_t* src = plane.data() + std::min(y, h - 1) * w;
    std::uint8_t* dst = out.data() + y * pw;
    std::memcpy(dst, src, w);
    std::memset(dst + w, src[w - 1], pw - w);
    if (cp.active()) {
      work.advance(cp, pw);
      // A stop returns an empty plane, so the caller has to test the checkpoints before it uses
      // the result.
      if (cp.failed()) return {};
    }
  }
  return out;
}

// Ten bytes: a three-byte frame tag, the three-byte start code of a VP8 key frame, and two
// little-endian dimensions. The tag has 19 bits for the first partition's size; encode_vp8 rejects
// larger sizes before calling this.
std::vector<std::uint8_t> frame_header(std::uint32_t width, std::uint32_t height, std::size_t first_size,
                                       std::size_t capacity) {
  std::vector<std::uint8_t> out;
  out.reserve(capacity);
  const std::uint32_t s = static_cast<std::uint32_t>(first_size);
  // The low five bits hold a clear key-frame bit, version 0 and the show-frame bit 0x10; the size
  // starts at bit 5. A size of 1000 gives the bytes 0x10, 0x7D and 0x00.
  out.push_back(static_cast<std::uint8_t>((s << 5) | 0x10));
  out.push_back(static_cast<std::uint8_t>(s >> 3));
  out.push_back(static_cast<std::uint8_t>(s >> 11));
  out.push_back(0x9d);
  out.push_back(0x01);
  out.push_back(0x2a);
  out.push_back(static_cast<std::uint8_t>(width & 0xff));
  // Each dimension has 14 bits; the mask leaves the two upscaling bits above them at zero.
  out.push_back(static_cast<std::uint8_t>((width >> 8) & 0x3f));
  out.push_back(static_cast<std::uint8_t>(height & 0xff));
  out.push_back(static_cast<std::uint8_t>((height >> 8) & 0x3f));
  return out;
}

}  // namespace

// The tables are built once, on the first call, and are read-only afterwards, so the pool's
// workers can share them. The exponents 0.8 and 1.25 are inverses: chroma is averaged in the
// linear domain and brought back by from_linear.
const GammaTables& gamma_tables() {
  static const GammaTables tables = [] {
    GammaTables t{};
    for (int v = 0; v < 256; ++v)
      t.gamma_to_linear[v] = support::saturate_cast<std::uint16_t>(std::floor(std::pow(v / 255.0, 0.8) * 4095 + 0.5));
    // Entry i belongs to a four-sample sum of 512 i, that is a mean of 128 i on the 0..4095 scale.
    for (int i = 0; i < 32; ++i)
      t.linear_to_gamma[i] =
          support::saturate_cast<std::int32_t>(std::floor(std::pow(i * 128 / 4095.0, 1.25) * 255 + 0.5));
    // This last entry is only an upper end for interpolation: from_linear reads it as i + 1 when i
    // is 31.
    t.linear_to_gamma[32] = 255;
    return t;
  }();
  return tables;
}

namespace {

void luma_row(const std::uint8_t* row, std::size_t w, int bpp, std::uint8_t* out) {
  for (std::size_t x = 0; x < w; ++x) {
    const std::uint8_t* p = row + x * static_cast<std::size_t>(bpp);
    out[x] = luma(p[0], p[1], p[2]);
  }
}

// Chroma row y from pixel rows 2y and 2y + 1 (the last row twice at an odd
// bottom edge).
void chroma_row(const GammaTables& g, std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h, int bpp,
                std::size_t y, std::uint8_t* u, std::uint8_t* v) {
  const std::size_t cw = (w + 1) / 2, bppz = static_cast<std::size_t>(bpp);
  // At an odd bottom or right edge the second row or column falls back on the first, so the edge
  // samples count twice and the divisor remains four.
  const std::size_t y0 = 2 * y, y1 = std::min(2 * y + 1, h - 1);
  for (std::size_t x = 0; x < cw; ++x) {
    const std::size_t x0 = 2 * x, x1 = std::min(2 * x + 1, w - 1);
    const std::uint8_t* q[4] = {pixels.data() + (y0 * w + x0) * bppz, pixels.data() + (y0 * w + x1) * bppz,
                                pixels.data() + (y1 * w + x0) * bppz, pixels.data() + (y1 * w + x1) * bppz};
    int rgb[3];
    // The sum of four alphas, 0 to 1020. Pixels without alpha take 1020, the fully opaque value,
    // and so get the plain average.
    const std::uint32_t a = bpp == 4 ? std::uint32_t{q[0][3]} + q[1][3] + q[2][3] + q[3][3] : 1020;
    for (int c = 0; c < 3; ++c) {
      std::uint32_t s;
      // Four opaque samples have equal weights and need no division. Four transparent ones have no
      // weights at all, and the plain sum also keeps the division below from dividing by zero.
      if (a == 0 || a == 1020) {
        s = std::uint32_t{g.gamma_to_linear[q[0][c]]} + g.gamma_to_linear[q[1][c]] + g.gamma_to_linear[q[2][c]] +
            g.gamma_to_linear[q[3][c]];
      } else {
        // The alpha-weighted mean at the four-sample scale.
        const std::uint32_t sum = g.gamma_to_linear[q[0][c]] * std::uint32_t{q[0][3]} +
                                  g.gamma_to_linear[q[1][c]] * std::uint32_t{q[1][3]} +
                                  g.gamma_to_linear[q[2][c]] * std::uint32_t{q[2][3]} +
                                  g.gamma_to_linear[q[3][c]] * std::uint32_t{q[3][3]};
        // 524288 is 2^19, so the shift by 17 leaves 4 × sum / a, the same scale as the plain sum.
        // Since sum is at most 4095 a, the product stays below 2^31. One opaque sample of 4095
        // beside three transparent ones gives a = 255 and 1044225 × 2056 >> 17 = 16379, close to
        // the 16380 of four such samples.
        s = (sum * (524288u / a)) >> 17;
      }
      rgb[c] = from_linear(g, s);
    }
    // The inputs are at four times the 8-bit scale, hence a shift of 18 for 16-bit factors. The
    // constant is 128.5 × 2^18: the centre plus rounding. Each row of factors sums to zero, so any
    // grey gives exactly 128.
    u[x] = clamp_chroma((-9719 * rgb[0] - 19081 * rgb[1] + 28800 * rgb[2] + 33685504) >> 18);
    v[x] = clamp_chroma((28800 * rgb[0] - 24116 * rgb[1] - 4684 * rgb[2] + 33685504) >> 18);
  }
}

}  // namespace

CodecResult<YuvPlanes> convert_to_yuv(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, int bpp, Checkpoints& cp) {
  const GammaTables& g = gamma_tables();
  const std::size_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  YuvPlanes planes;
  planes.y.resize(w * h);
  planes.u.resize(cw * ch);
  planes.v.resize(cw * ch);
  const std::size_t stride = w * static_cast<std::size_t>(bpp);
  // The pool path makes no checkpoint calls, so it is taken only when checkpoints are inactive; it
  // also needs enough pixels and more than one worker.
  if (!cp.active() && w * h >= support::PARALLEL_MIN_PIXELS && support::worker_count() > 1) {
    // Rows are independent: both planes by rows on the pool.
    auto done = support::parallel_for(h + ch, 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        // One index range covers both jobs: 0 to h − 1 are luma rows, the next ch are chroma rows.
        // With h = 5 and ch = 3, index 7 is chroma row 2, made from pixel row 4 taken twice. Each
        // index writes only its own rows, so workers do not meet.
        if (r < h)
          luma_row(pixels.data() + r * stride, w, bpp, planes.y.data() + r * w);
        else
          chroma_row(g, pixels, w, h, bpp, r - h, planes.u.data() + (r - h) * cw, planes.v.data() + (r - h) * cw);
      }
    });
    // A failure on the pool is raised as an exception, not returned as a codec fault like a
    // stopped checkpoint.
    if (!done) throw InvariantFailure("YUV conversion failed on the pool");
    return planes;
  }
  WorkCount work;
  for (std::size_t y = 0; y < h; ++y) {
    luma_row(pixels.data() + y * stride, w, bpp, planes.y.data() + y * w);
    if (cp.active()) {
      work.advance(cp, w);
      if (cp.failed()) return std::unexpected(cp.take_fault());
    }
  }
  for (std::size_t y = 0; y < ch; ++y) {
    chroma_row(g, pixels, w, h, bpp, y, planes.u.data() + y * cw, planes.v.data() + y * cw);
    if (cp.active()) {
      work.advance(cp, cw);
      if (cp.failed()) return std::unexpected(cp.take_fault());
    }
  }
  return planes;
}

namespace {

// Returns whether the block is wholly transparent; sets the luma of its
// transparent pixels to the mean of the visible ones.
bool smoothen_block(std::span<const std::uint8_t> rgba, std::size_t width, std::uint8_t* yplane, std::size_t bx,
                    std::size_t by, std::size_t bw, std::size_t bh, WorkCount& work, Checkpoints& cp) {
  std::uint32_t count = 0, sum = 0;
  for (std::size_t y = by; y < by + bh; ++y)
    for (std::size_t x = bx; x < bx + bw; ++x) {
      // Any nonzero alpha counts as visible, however faint.
      if (rgba[(y * width + x) * 4 + 3] != 0) {
        ++count;
        sum += yplane[y * width + x];
      }
      if (cp.active()) work.step(cp);
    }
  // Only mixed blocks change. A wholly transparent block is left to the caller, which also keeps
  // the division from meeting a zero count. The mean is truncated: 60 visible pixels summing to
  // 6030 give 100.
  if (count > 0 && count < bw * bh) {
    const std::uint8_t mean = static_cast<std::uint8_t>(sum / count);
    for (std::size_t y = by; y < by + bh; ++y)
      for (std::size_t x = bx; x < bx + bw; ++x) {
        if (rgba[(y * width + x) * 4 + 3] == 0) yplane[y * width + x] = mean;
        if (cp.active()) work.step(cp);
      }
  }
  return count == 0;
}

}  // namespace

CodecResult<void> smooth_transparent_areas(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, YuvPlanes& planes, Checkpoints& cp) {
  const std::size_t w = width, h = height, cw = (w + 1) / 2;
  WorkCount work;
  // Only whole 8x8 luma blocks, each with its 4x4 chroma blocks, can be flattened. The partial
  // blocks at the right and bottom edges get the luma mean and nothing more.
  const std::size_t full_w = w / 8 * 8, full_h = h / 8 * 8;
  for (std::size_t by = 0; by < full_h; by += 8) {
    bool reset = true;
    std::uint8_t fy = 0, fu = 0, fv = 0;
    for (std::size_t bx = 0; bx < full_w; bx += 8) {
      if (smoothen_block(rgba, w, planes.y.data(), bx, by, 8, 8, work, cp)) {
        // The first transparent block of a horizontal run lends its top-left samples to the whole
        // run, so neighbouring hidden blocks become one flat area. A block with a visible pixel
        // ends the run, and each row of blocks starts afresh.
        if (reset) {
          fy = planes.y[by * w + bx];
          fu = planes.u[(by / 2) * cw + bx / 2];
          fv = planes.v[(by / 2) * cw + bx / 2];
          reset = false;
        }
        for (std::size_t y = 0; y < 8; ++y) std::memset(planes.y.data() + (by + y) * w + bx, fy, 8);
        for (std::size_t y = 0; y < 4; ++y) {
          std::memset(planes.u.data() + (by / 2 + y) * cw + bx / 2, fu, 4);
          std::memset(planes.v.data() + (by / 2 + y) * cw + bx / 2, fv, 4);
        }
        if (cp.active()) work.advance(cp, 64 + 32);
      } else {
        reset = true;
      }
    }
    // The result is ignored here: a partial block that is wholly transparent keeps its samples, as
    // the fills above write full 8x8 and 4x4 areas.
    if (w % 8 != 0) smoothen_block(rgba, w, planes.y.data(), full_w, by, w % 8, 8, work, cp);
    if (cp.failed()) return std::unexpected(cp.take_fault());
  }
  if (h % 8 != 0) {
    for (std::size_t bx = 0; bx < full_w; bx += 8) smoothen_block(rgba, w, planes.y.data(), bx, full_h, 8, h % 8, work, cp);
    if (w % 8 != 0) smoothen_block(rgba, w, planes.y.data(), full_w, full_h, w % 8, h % 8, work, cp);
  }
  return cp.status();
}

CodecResult<support::FileBytes> encode_vp8(YuvPlanes planes, std::uint32_t width, std::uint32_t height,
                                           int quality, int method, Checkpoints& cp) {
  MAVREL_CODEC_TRY(check_dimensions(width, height));
  // Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32. A zero would wrap in the
  // subtraction, so the dimension check has to come first.
  const std::uint32_t w16 = ((width - 1) & ~15u) + 16, h16 = ((height - 1) & ~15u) + 16;
  const std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  WorkCount pad_work;
  planes.y = pad_plane(std::move(planes.y), width, height, w16, h16, pad_work, cp);
  // Each plane is padded only if the checkpoints have not failed; a failed pad leaves an empty
  // plane, and the status test below returns before it can be used.
  if (!cp.failed()) planes.u = pad_plane(std::move(planes.u), cw, ch, w16 / 2, h16 / 2, pad_work, cp);
  if (!cp.failed()) planes.v = pad_plane(std::move(planes.v), cw, ch, w16 / 2, h16 / 2, pad_work, cp);
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  const PaddedPlanes padded{planes.y, planes.u, planes.v, w16, h16};

  auto analysis = analyze_vp8_macroblocks(padded, quality, method, cp);
  if (!analysis) return std::unexpected(std::move(analysis).error());
  cp.poll();
  SegmentParams params = set_segment_params(*analysis, quality);
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());

  const TokenProbs& defaults = VP8_DEFAULT_TOKEN_PROBS;
  // Macroblocks are encoded against the default token probabilities, as the frame's own can only
  // be measured from the finished records.
  PassSettings pass{static_cast<double>(quality), &defaults, method, false};
  auto records = encode_vp8_macroblocks(padded, *analysis, pass, cp);
  if (!records) return std::unexpected(std::move(records).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  // The records carry the segment numbers from before simplification, so they are renumbered
  // through the map to fit the parameters written in the first partition. The numbers serve as
  // indexes into four entries and must be 0 to 3.
  const std::array<std::uint8_t, 4> map = simplify_segments(params);
  for (auto& rec : *records) rec.segment = map[rec.segment];
  const std::size_t columns = w16 / 16;
  const bool at_least_3 = method >= 3;
  // Method 0 measures probabilities on the first 50 macroblocks at most; the other methods use
  // them all.
  const std::size_t stats_count = method == 0 ? std::min<std::size_t>(records->size(), 50) : records->size();
  auto probs = compute_vp8_token_probabilities(*records, stats_count, columns, at_least_3, cp);
  if (!probs) return std::unexpected(std::move(probs).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  // Method 6 encodes all macroblocks again and replaces the records. The new ones again have
  // unsimplified segment numbers, so the map is applied once to them as well, and the
  // probabilities are measured anew. The pass still points at the default probabilities, not those
  // just computed.
  if (method == 6) {
    pass.second_pass = true;
    records = encode_vp8_macroblocks(padded, *analysis, pass, cp);
    if (!records) return std::unexpected(std::move(records).error());
    cp.poll();
    MAVREL_CODEC_TRY(cp.status());
    for (auto& rec : *records) rec.segment = map[rec.segment];
    probs = compute_vp8_token_probabilities(*records, records->size(), columns, true, cp);
    if (!probs) return std::unexpected(std::move(probs).error());
    cp.poll();
    MAVREL_CODEC_TRY(cp.status());
  }
  // Both partitions must be given the same probabilities: a decoder reads the token partition with
  // those it got from the first.
  auto first = write_vp8_first_partition(*records, columns, params, *probs, at_least_3, cp);
  if (!first) return std::unexpected(std::move(first).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  // The largest size the tag can hold is 524287; a larger one would lose its high bits in
  // frame_header.
  if (first->size() >= (std::size_t{1} << 19))
    return std::unexpected(CodecFault::dimensions("VP8 first partition exceeds the frame header's size field"));
  auto tokens = write_vp8_token_partition(*records, columns, *probs, cp);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  const std::vector<std::uint8_t> header =
      frame_header(width, height, first->size(), cp.active() ? 0 : 10 + first->size() + tokens->size());
  // The single token partition directly follows the first one; VP8 needs a table of partition
  // sizes only when there are several.
  support::FileBytes out(header.begin(), header.end());
  out.insert(out.end(), first->begin(), first->end());
  out.insert(out.end(), tokens->begin(), tokens->end());
  return out;
}

CodecResult<support::FileBytes> encode_vp8_simple(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t quality,
                                                  std::uint8_t method, LimitsController* controller) {
  Checkpoints cp(controller);
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  MAVREL_CODEC_TRY(check_dimensions(width, height));
  auto planes = convert_to_yuv(rgb, width, height, 3, cp);
  if (!planes) return std::unexpected(std::move(planes).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  auto bitstream = encode_vp8(std::move(*planes), width, height, quality, method, cp);
  if (!bitstream) return std::unexpected(std::move(bitstream).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  support::FileBytes& vp8 = *bitstream;
  // RIFF chunks start at even offsets, so an odd payload gets a zero byte that its own size field
  // leaves out but the RIFF size counts. For v = 101 the chunk says 101, the RIFF size is 101 + 1
  // + 12 = 114, and the file has 122 bytes.
  const std::size_t v = vp8.size(), pad = v & 1;
  if (v + pad + 12 > 0xFFFFFFFFu)
    return std::unexpected(CodecFault::dimensions("WebP RIFF output exceeds format limits"));
  std::uint8_t header[20] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 0, 0, 0, 0};
  put_le32(header + 4, static_cast<std::uint32_t>(v + pad + 12));
  put_le32(header + 16, static_cast<std::uint32_t>(v));
  // Without active checkpoints the header is inserted into the frame's own buffer; otherwise the
  // frame is copied to a new buffer by the routine that reports progress.
  if (!cp.active()) {
    vp8.insert(vp8.begin(), header, header + 20);
    if (pad) vp8.push_back(0);
    return std::move(vp8);
  }
  support::FileBytes out;
  out.reserve(v + 21);
  out.insert(out.end(), header, header + 20);
  append_with_checkpoints(out, vp8, cp);
  MAVREL_CODEC_TRY(cp.status());
  if (pad) out.push_back(0);
  return out;
}

CodecResult<support::FileBytes> encode_vp8_extended(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t quality,
                                                    std::uint8_t method,
                                                    std::span<const std::uint8_t> alpha_payload,
                                                    LimitsController* controller) {
  Checkpoints cp(controller);
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  MAVREL_CODEC_TRY(check_dimensions(width, height));
  auto planes = convert_to_yuv(rgba, width, height, 4, cp);
  if (!planes) return std::unexpected(std::move(planes).error());
  // Smoothing works on the converted planes and reads alpha from the original pixels, so it has to
  // sit between conversion and encoding.
  MAVREL_CODEC_TRY(smooth_transparent_areas(rgba, width, height, *planes, cp));
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  auto bitstream = encode_vp8(std::move(*planes), width, height, quality, method, cp);
  if (!bitstream) return std::unexpected(std::move(bitstream).error());
  cp.poll();
  MAVREL_CODEC_TRY(cp.status());
  support::FileBytes& vp8 = *bitstream;
  const std::size_t v = vp8.size(), pv = v & 1, a = alpha_payload.size(), pa = a & 1;
  // The 46 bytes are the RIFF header (12), the VP8X chunk (8 + 10) and the ALPH and VP8 chunk
  // headers (8 each). The sum is 64 bits wide so that a large alpha payload cannot wrap it before
  // the limit test.
  const std::uint64_t total = 46 + std::uint64_t{a} + pa + v + pv;
  if (total - 8 > 0xFFFFFFFFu)
    return std::unexpected(CodecFault::dimensions("WebP RIFF output exceeds format limits"));
  // 0x10 is the alpha flag of the VP8X chunk. The canvas dimensions follow as 24-bit values less
  // one.
  std::uint8_t vp8x[10] = {0x10, 0, 0, 0};
  put_le24(vp8x + 4, width - 1);
  put_le24(vp8x + 7, height - 1);
  if (!cp.active()) {
    const std::size_t head = 46 + a + pa;
    // Opens a zeroed gap for everything ahead of the frame, so the pad byte after an odd alpha
    // payload is already in place. The data pointer is taken after this insertion, which may
    // reallocate, and is not used after the final push_back. With a = 5, alpha fills offsets 38 to
    // 42, the pad is 43, the VP8 tag starts at 44 and the frame at 52.
    vp8.insert(vp8.begin(), head, 0);
    std::uint8_t* p = vp8.data();
    std::memcpy(p, "RIFF", 4);
    put_le32(p + 4, static_cast<std::uint32_t>(total - 8));
    std::memcpy(p + 8, "WEBPVP8X", 8);
    put_le32(p + 16, 10);
    std::memcpy(p + 20, vp8x, 10);
    std::memcpy(p + 30, "ALPH", 4);
    put_le32(p + 34, static_cast<std::uint32_t>(a));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (a != 0) std::memcpy(p + 38, alpha_payload.data(), a);
    std::memcpy(p + 38 + a + pa, "VP8 ", 4);
    put_le32(p + 42 + a + pa, static_cast<std::uint32_t>(v));
    if (pv) vp8.push_back(0);
    return std::move(vp8);
  }
  support::FileBytes out;
  // Writes tag, size, payload and the zero pad; the size field holds the payload's length without
  // the pad.
  auto put_chunk = [&](const char* fourcc, std::span<const std::uint8_t> payload) {
    out.insert(out.end(), fourcc, fourcc + 4);
    std::uint8_t size[4];
    put_le32(size, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), size, size + 4);
    append_with_checkpoints(out, payload, cp);
    if (payload.size() & 1) out.push_back(0);
  };
  // The RIFF size stays zero here and is filled in at the end from the length reached, once the
  // checkpoint status shows that the copies were not cut short.
  const std::uint8_t riff[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  out.insert(out.end(), riff, riff + 12);
  put_chunk("VP8X", vp8x);
  put_chunk("ALPH", alpha_payload);
  std::uint8_t head[8] = {'V', 'P', '8', ' '};
  put_le32(head + 4, static_cast<std::uint32_t>(v));
  out.insert(out.end(), head, head + 8);
  append_with_checkpoints(out, vp8, cp);
  if (pv) out.push_back(0);
  MAVREL_CODEC_TRY(cp.status());
  put_le32(out.data() + 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

// 16383 is the largest value of the 14-bit fields in the frame header. Excluding zero is what
// allows the width − 1 and h − 1 terms elsewhere, so the entry points call this before any
// conversion.
CodecResult<void> check_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 16383 || height > 16383)
    return std::unexpected(CodecFault::dimensions(kDimensionsMessage));
  return {};
}

}  // namespace mavrel::codecs::webp::vp8enc
