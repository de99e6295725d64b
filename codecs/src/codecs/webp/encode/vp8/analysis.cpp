/*
 * Sorts the macroblocks of a padded picture into four segments and derives a quantizer and filter
 * strength for each. Every macroblock is predicted from neighbouring source pixels, not
 * reconstructed ones, so none waits for another's result; the spread of its transformed residual
 * becomes its susceptibility. The susceptibilities are then clustered, which leaves alphas, betas
 * and a mean chroma in the AnalysisResult. set_segment_params reads those and so must come after
 * the analysis, and simplify_segments works on its output.
 */
#include "codecs/webp/encode/vp8/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codecs/webp/encode/vp8/dsp.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp::vp8enc {

namespace {

struct BlockContext {
  std::uint8_t top[16];
  std::uint8_t left[16];
  std::uint8_t corner = 0;
  bool has_top = false;
  bool has_left = false;
};

// Edges of the block at pixel (x, y) of a plane, clamped to the plane.
BlockContext load_block_context(const std::uint8_t* plane, std::size_t width, std::size_t height, std::size_t x,
                                std::size_t y, int size) {
  // The braces zero both edge arrays, which the DC prediction sums even when an edge is absent.
  BlockContext c{};
  c.has_top = y > 0;
  c.has_left = x > 0;
  if (c.has_top)
    for (int i = 0; i < size; ++i) c.top[i] = plane[(y - 1) * width + std::min(x + i, width - 1)];
  if (c.has_left)
    for (int i = 0; i < size; ++i) c.left[i] = plane[std::min(y + i, height - 1) * width + x - 1];
  c.corner = c.has_top && c.has_left ? plane[(y - 1) * width + x - 1] : (c.has_top ? 129 : 127);
  return c;
}

// The DC (mode 0) or TrueMotion (mode 1) prediction of the analysis.
void predict_for_analysis(std::uint8_t* out, const BlockContext& c, int size, int mode) {
  // DC divides by 2 * size, hence shift 5 or 4, with size as the rounding half. A lone edge is
  // doubled to keep that divisor: size 8 under a row of 100s gives (2 * 800 + 8) >> 4 = 100.
  const int shift = size == 16 ? 5 : 4;
  if (mode == 0) {
    int dc = 128;
    int st = 0, sl = 0;
    for (int i = 0; i < size; ++i) {
      st += c.top[i];
      sl += c.left[i];
    }
    if (c.has_top && c.has_left)
      dc = (st + sl + size) >> shift;
    else if (c.has_top)
      dc = (2 * st + size) >> shift;
    else if (c.has_left)
      dc = (2 * sl + size) >> shift;
    std::memset(out, dc, static_cast<std::size_t>(size * size));
    return;
  }
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int v;
      if (c.has_top && c.has_left)
        v = std::clamp(c.top[x] + c.left[y] - c.corner, 0, 255);
      else if (c.has_top)
        v = c.top[x];
      else if (c.has_left)
        v = c.left[y];
      else
        v = 129;
      out[y * size + x] = static_cast<std::uint8_t>(v);
    }
}

}  // namespace

// Each coefficient's magnitude is divided by 8 and counted, so -100 lands in bin 12 and everything
// from 248 up in bin 31. The bins are added to, not cleared: the caller zeroes them and may pool
// several areas, as the chroma analysis does with U and V.
void add_area_histogram(const std::uint8_t* src, const std::uint8_t* pred, int size, std::uint32_t bins[32]) {
  for (int by = 0; by < size; by += 4)
    for (int bx = 0; bx < size; bx += 4) {
      std::int16_t d[16], c[16];
      residual4x4(src + by * size + bx, static_cast<std::size_t>(size), pred + by * size + bx,
                  static_cast<std::size_t>(size), d);
      forward_dct4x4(d, c);
      for (int k = 0; k < 16; ++k) {
        const int a = std::abs(static_cast<int>(c[k])) >> 3;
        ++bins[a > 31 ? 31 : a];
      }
    }
}

// max_value is the count in the fullest bin, not a magnitude. A perfect prediction puts everything
// in bin 0 and gives raw value 0; last_nonzero 10 with a fullest bin of 200 gives 510 * 10 / 200 =
// 25.
HistogramSummary summarize_histogram(const std::uint32_t bins[32]) {
  HistogramSummary h;
  for (int k = 0; k < 32; ++k) {
    if (bins[k] > 0) h.last_nonzero = k;
    h.max_value = std::max(h.max_value, static_cast<int>(bins[k]));
  }
  return h;
}

namespace {

struct AnalysisFrame {
  const PaddedPlanes& planes;
  int method;
  std::uint32_t threshold;
};

// One macroblock's record and its chroma raw value; `blocks` counts the
// transformed 4x4 blocks (a checkpoint per 64 with a controller).
MacroblockAnalysis analyze_macroblock(const AnalysisFrame& f, std::size_t mx, std::size_t my, int& chroma,
                                      WorkCount* blocks, Checkpoints* cp) {
  const PaddedPlanes& planes = f.planes;
  const std::size_t w = planes.w16, h = planes.h16, cw = w / 2, ch = h / 2;
  MacroblockAnalysis rec;
  std::uint8_t src[256], pred[256];
  for (int r = 0; r < 16; ++r) std::memcpy(src + 16 * r, planes.y.data() + (16 * my + r) * w + 16 * mx, 16);
  int luma = 0;
  // Below method 2 luma stays 0, so the susceptibility then rests on chroma alone.
  if (f.method >= 2) {
    const BlockContext ctx = load_block_context(planes.y.data(), w, h, 16 * mx, 16 * my, 16);
    for (int mode = 0; mode < 2; ++mode) {
      predict_for_analysis(pred, ctx, 16, mode);
      std::uint32_t bins[32] = {};
      add_area_histogram(src, pred, 16, bins);
      if (blocks) blocks->advance(*cp, 16, 64);
      luma = std::max(luma, histogram_raw_value(summarize_histogram(bins)));
    }
  } else {
    // Compares the sum of squares of the 16 block sums with the square of their total. At
    // threshold 8, sixteen sums of 1600 give 327680000 against 655360000 and intra4 stays 0; eight
    // of 3200 and eight of 0 reach equality and set it.
    std::uint32_t m = 0, m2 = 0;
    for (int b = 0; b < 16; ++b) {
      std::uint32_t dc = 0;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) dc += src[(4 * (b / 4) + r) * 16 + 4 * (b % 4) + c];
      m += dc;
      m2 += dc * dc;
    }
    rec.intra4 = f.threshold * m2 >= m * m ? 1 : 0;
  }
  std::uint8_t su[64], sv[64], pu[64], pv[64];
  load_block_8x8(su, planes.u.data(), cw, mx, my);
  load_block_8x8(sv, planes.v.data(), cw, mx, my);
  const BlockContext cu = load_block_context(planes.u.data(), cw, ch, 8 * mx, 8 * my, 8);
  const BlockContext cv = load_block_context(planes.v.data(), cw, ch, 8 * mx, 8 * my, 8);
  int chroma_raw[2];
  for (int mode = 0; mode < 2; ++mode) {
    predict_for_analysis(pu, cu, 8, mode);
    predict_for_analysis(pv, cv, 8, mode);
    std::uint32_t bins[32] = {};
    add_area_histogram(su, pu, 8, bins);
    add_area_histogram(sv, pv, 8, bins);
    if (blocks) blocks->advance(*cp, 8, 64);
    chroma_raw[mode] = histogram_raw_value(summarize_histogram(bins));
  }
  chroma = std::max(chroma_raw[0], chroma_raw[1]);
  // A smaller raw value means a better prediction, so TrueMotion must beat DC strictly; a tie
  // keeps DC.
  rec.chroma_mode = chroma_raw[1] < chroma_raw[0] ? 1 : 0;
  // Luma weighs three times as much as chroma. Luma 100 and chroma 60 give 255 - (362 >> 2) = 165;
  // raw values can far exceed 255, so the clamp is needed before narrowing.
  rec.susceptibility = static_cast<std::uint8_t>(std::clamp(255 - ((3 * luma + 2 + chroma) >> 2), 0, 255));
  return rec;
}

}  // namespace

CodecResult<AnalysisResult> analyze_vp8_macroblocks(const PaddedPlanes& planes, int quality, int method,
                                                   Checkpoints& cp) {
  const std::size_t mb_w = planes.w16 / 16, mb_h = planes.h16 / 16, count = mb_w * mb_h;
  const AnalysisFrame f{planes, method, 8 + 9 * static_cast<std::uint32_t>(quality) / 100};
  AnalysisResult result;
  result.records.resize(count);
  std::vector<int> chroma(count);
  // The pool is used only without a controller, because checkpoints must arrive in a fixed order
  // and share unsynchronized state. Each worker writes only the records and chroma entries of its
  // own rows.
  if (!cp.active() && count * 256 >= support::PARALLEL_MIN_PIXELS && support::worker_count() > 1) {
    // Macroblocks are analysed from the source alone: rows on the pool.
    auto rows = support::parallel_for(mb_h, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t my = lo; my < hi; ++my)
        for (std::size_t mx = 0; mx < mb_w; ++mx)
          result.records[my * mb_w + mx] = analyze_macroblock(f, mx, my, chroma[my * mb_w + mx], nullptr, nullptr);
    });
    if (!rows) throw InvariantFailure("VP8 macroblock analysis failed on the pool");
  } else {
    WorkCount blocks, macroblocks;
    for (std::size_t i = 0; i < count; ++i) {
      result.records[i] = analyze_macroblock(f, i % mb_w, i / mb_w, chroma[i], cp.active() ? &blocks : nullptr, &cp);
      if (cp.active()) {
        macroblocks.step(cp);
        if (cp.failed()) return std::unexpected(cp.take_fault());
      }
    }
  }
  std::uint32_t histogram[256] = {};
  std::int64_t chroma_sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ++histogram[result.records[i].susceptibility];
    chroma_sum += chroma[i];
  }
  result.mean_chroma = static_cast<std::int32_t>(chroma_sum / static_cast<std::int64_t>(count));
  assign_segments(histogram, result, cp);
  // assign_segments returns nothing, so a checkpoint that failed inside it surfaces here.
  MAVREL_CODEC_TRY(cp.status());
  return result;
}

// The histogram must be non-empty and built from these same records, since the mean divides by its
// total and each record looks up its segment by susceptibility.
void assign_segments(const std::uint32_t histogram[256], AnalysisResult& result, Checkpoints& cp) {
  int min_a = 0, max_a = 255;
  while (min_a < 255 && histogram[min_a] == 0) ++min_a;
  while (max_a > 0 && histogram[max_a] == 0) --max_a;
  if (max_a < min_a) max_a = min_a;
  const int range = max_a - min_a;
  int centres[4];
  // Starting centres sit at the odd eighths of the occupied range: 100 to 180 gives 110, 130, 150
  // and 170.
  for (int k = 0; k < 4; ++k) centres[k] = min_a + (2 * k + 1) * range / 8;
  std::uint8_t map[256] = {};
  int weighted_mean = 0;
  for (int iteration = 0; iteration < 6; ++iteration) {
    std::uint64_t count[4] = {}, sum[4] = {};
    int n = 0;
    WorkCount visited;
    for (int a = min_a; a <= max_a; ++a) {
      // Both the values and the starting centres ascend, so n only moves forward within a pass; a
      // tie stays with the lower segment.
      if (histogram[a] != 0) {
        while (n < 3 && std::abs(a - centres[n + 1]) < std::abs(a - centres[n])) ++n;
        map[a] = static_cast<std::uint8_t>(n);
        count[n] += histogram[a];
        sum[n] += std::uint64_t{histogram[a]} * static_cast<std::uint64_t>(a);
      }
      if (cp.active()) visited.step(cp, 64);
    }
    int displacement = 0;
    std::uint64_t total = 0, weighted = 0;
    for (int k = 0; k < 4; ++k) {
      // A segment that attracted no values keeps its centre, which avoids dividing by zero.
      if (count[k] != 0) {
        const int c = static_cast<int>((sum[k] + count[k] / 2) / count[k]);
        displacement += std::abs(c - centres[k]);
        centres[k] = c;
      }
      total += count[k];
      weighted += count[k] * static_cast<std::uint64_t>(centres[k]);
    }
    weighted_mean = static_cast<int>((weighted + total / 2) / total);
    // Stops once the centres moved less than 5 in total, at most six passes. The map comes from
    // the centres as they stood before the last move.
    if (displacement < 5) break;
  }
  WorkCount records;
  for (auto& rec : result.records) {
    rec.segment = map[rec.susceptibility];
    if (cp.active()) records.step(cp);
  }
  int lo = *std::min_element(centres, centres + 4), hi = *std::max_element(centres, centres + 4);
  // With a single distinct susceptibility all centres coincide; a span of 1 avoids a zero divisor
  // and leaves alpha and beta at 0.
  if (hi == lo) hi = lo + 1;
  // Alpha places a centre relative to the weighted mean, beta relative to the lowest centre.
  // Centres 110, 130, 150, 170 with mean 140 give alphas -127, -42, 42, 127 and betas 0, 85, 170,
  // 255.
  for (int k = 0; k < 4; ++k) {
    result.alpha[k] = std::clamp(255 * (centres[k] - weighted_mean) / (hi - lo), -127, 127);
    result.beta[k] = std::clamp(255 * (centres[k] - lo) / (hi - lo), 0, 255);
  }
}

SegmentParams set_segment_params(const AnalysisResult& analysis, double quality) {
  SegmentParams p;
  const double Q = quality / 100.0;
  // The two lines meet at quality 75, where both give 0.5.
  const double L = Q < 0.75 ? Q * (2.0 / 3.0) : 2.0 * Q - 1.0;
  const double c_base = std::pow(L, 1.0 / 3.0);
  for (int n = 0; n < 4; ++n) {
    // c_base is at most 1, so a positive alpha shrinks the exponent, raises c and yields a finer
    // quantizer. At quality 75, alphas of -127, 0 and 127 give indices 36, 26 and 15.
    const double e = 1.0 - 0.003515625 * analysis.alpha[n];
    const double c = std::pow(c_base, e);
    const int qi = std::clamp(support::saturate_cast<int>(std::trunc(127.0 * (1.0 - c))), 0, 127);
    p.quant[n] = static_cast<std::uint8_t>(qi);
    // The filter grows with the AC step and weakens as beta rises: a step of 100 gives 29 at beta
    // 0 and 14 at beta 255. Results below 2 switch it off.
    const int f = (VP8_AC_QUANT[static_cast<std::size_t>(qi)] >> 2) * 300 / (analysis.beta[n] + 256);
    p.filter[n] = static_cast<std::uint8_t>(f < 2 ? 0 : std::min(f, 63));
  }
  p.count = 4;
  p.uv_dc_delta = -2;
  // A mean chroma of 64 gives no offset, 120 gives 4, and the cap of 6 is reached at 148.
  p.uv_ac_delta = static_cast<std::int8_t>(std::clamp((10 * analysis.mean_chroma - 640) / 140, -4, 6));
  return p;
}

// Only the parameters are merged; segment numbers already stored in records must still go through
// the returned map. With equal filters, quantizers 10, 10, 20, 10 give the map 0, 0, 1, 0 and a
// count of 2.
std::array<std::uint8_t, 4> simplify_segments(SegmentParams& params) {
  std::array<std::uint8_t, 4> map = {0, 1, 2, 3};
  unsigned final_count = 1;
  for (unsigned s = 1; s < params.count; ++s) {
    unsigned t = 0;
    for (; t < final_count; ++t)
      if (params.quant[t] == params.quant[s] && params.filter[t] == params.filter[s]) break;
    if (t < final_count) {
      map[s] = static_cast<std::uint8_t>(t);
    } else {
      map[s] = static_cast<std::uint8_t>(final_count);
      // Compacting in place is possible because final_count never passes s, so only slots already
      // examined are overwritten.
      if (final_count != s) {
        params.quant[final_count] = params.quant[s];
        params.filter[final_count] = params.filter[s];
      }
      ++final_count;
    }
  }
  params.count = final_count;
  for (unsigned k = final_count; k < 4; ++k) {
    params.quant[k] = params.quant[final_count - 1];
    params.filter[k] = params.filter[final_count - 1];
  }
  return map;
}

}  // namespace mavrel::codecs::webp::vp8enc
