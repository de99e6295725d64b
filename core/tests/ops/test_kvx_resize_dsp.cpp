#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compute/resample_coeffs.hpp"
#include "ops/kvx_resize.hpp"
#include "ops/kvx_resize_dsp.hpp"
#include "raster/alpha_rows.hpp"

using namespace mavrel;
using namespace mavrel::ops::kvx_resize;
using compute::FixedResizeCoefficients;

namespace {

std::uint32_t next(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// A table of `positions` outputs over a line of `pixels` pixels with random
// starts, counts (some 0, some reaching the last pixel) and weights whose
// absolute sums stay within `weight_sum`.
FixedResizeCoefficients random_table(std::size_t positions, std::size_t pixels, std::uint64_t weight_sum,
                                     std::uint32_t seed) {
  FixedResizeCoefficients t;
  for (std::size_t j = 0; j < positions; ++j) {
    std::size_t n = next(seed) % 41;
    if (j % 7 == 3) n = 0;
    n = std::min(n, pixels);
    const std::size_t start = j % 5 == 1 ? pixels - n : next(seed) % (pixels - n + 1);
    t.starts.push_back(start);
    t.counts.push_back(n);
    t.offsets.push_back(t.weights.size());
    const std::int64_t each = n == 0 ? 0 : static_cast<std::int64_t>(weight_sum / n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t w = static_cast<std::int64_t>(next(seed) % (2 * each + 1)) - each;
      t.weights.push_back(w);
    }
  }
  return t;
}

std::vector<std::uint8_t> reference_line(const FixedResizeCoefficients& t, const std::vector<std::uint8_t>& line,
                                         std::size_t c, dsp::LineStore store, std::vector<std::uint8_t> dst) {
  for (std::size_t j = 0; j < t.counts.size(); ++j) {
    if (t.counts[j] == 0 && store == dsp::LineStore::KeepEmpty) continue;
    std::uint8_t px[4] = {};
    for (std::size_t ch = 0; ch < c; ++ch) {
      std::int64_t sum = 0;
      for (std::uint64_t k = 0; k < t.counts[j]; ++k) {
        sum += std::int64_t{line[(t.starts[j] + k) * c + ch]} * t.weights[t.offsets[j] + k];
      }
      px[ch] = dsp::fixed_to_u8(sum);
    }
    if (store == dsp::LineStore::ZeroEmptyUnpremultiply && px[c - 1] != 0) {
      for (std::size_t ch = 0; ch + 1 < c; ++ch) px[ch] = static_cast<std::uint8_t>(std::min(px[ch] * 255 / px[c - 1], 255));
    }
    std::memcpy(&dst[j * c], px, c);
  }
  return dst;
}

std::vector<std::uint8_t> run(dsp::LineKernel kernel, const FixedResizeCoefficients& t,
                              const std::vector<std::int32_t>& w32, const std::vector<std::uint8_t>& line,
                              std::size_t c, std::vector<std::uint8_t> dst) {
  const dsp::LineTable lt{t.starts.data(), t.counts.data(), t.offsets.data(), t.weights.data(),
                          w32.empty() ? nullptr : w32.data()};
  // The line is copied to an exactly sized heap block so that a read past
  // its end would be caught by a memory checker.
  std::vector<std::uint8_t> exact(line);
  kernel(lt, exact.data(), exact.data() + exact.size(), 0, t.counts.size(), dst.data(), c);
  return dst;
}

}  // namespace

TEST(KvxResizeDsp, ScalarAndAvx2KernelsAreBitIdentical) {
  const bool avx2 = dsp::has_avx2_line_kernels();
  std::uint32_t seed = 17;
  for (std::size_t c = 1; c <= 4; ++c) {
    for (dsp::LineStore store :
         {dsp::LineStore::KeepEmpty, dsp::LineStore::ZeroEmpty, dsp::LineStore::ZeroEmptyUnpremultiply}) {
      for (std::size_t pixels : {1u, 2u, 3u, 9u, 64u}) {
        for (std::uint64_t weight_sum : {std::uint64_t{4194304}, dsp::NARROW_WEIGHT_SUM}) {
          const auto t = random_table(60, pixels, weight_sum, seed++);
          std::vector<std::uint8_t> line(pixels * c);
          for (auto& b : line) b = static_cast<std::uint8_t>(next(seed) & 1 ? 255 : next(seed));
          const std::vector<std::uint8_t> dst(60 * c, 0xA5);
          const std::vector<std::int32_t> w32(t.weights.begin(), t.weights.end());
          const auto expected = reference_line(t, line, c, store, dst);
          EXPECT_EQ(run(dsp::scalar_line_kernel(c, store), t, {}, line, c, dst), expected)
              << "scalar c=" << c << " pixels=" << pixels;
          if (avx2) {
            EXPECT_EQ(run(dsp::avx2_line_kernel(c, store), t, w32, line, c, dst), expected)
                << "avx2 c=" << c << " pixels=" << pixels;
          }
        }
      }
    }
  }
  if (!avx2) GTEST_SKIP() << "no AVX2 on this processor: only the scalar kernels were checked";
}

TEST(KvxResizeDsp, ExtremeNarrowSumsRoundAndClamp) {
  // One tap of the largest narrow weight on 255: the 32-bit lanes hold the
  // sum plus the rounding half without overflow.
  const auto w = static_cast<std::int64_t>(dsp::NARROW_WEIGHT_SUM);
  struct Case {
    std::vector<std::int64_t> weights;
    std::vector<std::uint8_t> samples;  // four channels, one pixel per tap
  };
  const Case cases[] = {
      {{w}, {255, 255, 255, 255}},
      {{-w}, {255, 255, 255, 255}},
      {{w / 2, -(w - w / 2)}, {255, 0, 1, 255, 0, 255, 254, 255}},
      {{4194304 + 2097151, -2097151}, {200, 201, 100, 1, 201, 200, 99, 0}},
  };
  for (std::size_t c : {1u, 2u, 3u, 4u}) {
    for (const Case& cs : cases) {
      FixedResizeCoefficients t;
      t.starts = {0};
      t.counts = {cs.weights.size()};
      t.offsets = {0};
      t.weights = cs.weights;
      std::vector<std::uint8_t> line;
      for (std::size_t k = 0; k < cs.weights.size(); ++k) {
        for (std::size_t ch = 0; ch < c; ++ch) line.push_back(cs.samples[k * 4 + ch]);
      }
      const std::vector<std::uint8_t> dst(c, 0);
      const auto expected = reference_line(t, line, c, dsp::LineStore::ZeroEmpty, dst);
      const std::vector<std::int32_t> w32(t.weights.begin(), t.weights.end());
      EXPECT_EQ(run(dsp::scalar_line_kernel(c, dsp::LineStore::ZeroEmpty), t, {}, line, c, dst), expected);
      if (dsp::has_avx2_line_kernels()) {
        EXPECT_EQ(run(dsp::avx2_line_kernel(c, dsp::LineStore::ZeroEmpty), t, w32, line, c, dst), expected);
      }
      // And through the public row kernel, which picks the kernel itself.
      std::vector<std::uint8_t> row(c, 0);
      resample_row_horizontal_u8(line, c, t, 1, row);
      EXPECT_EQ(row, expected);
    }
  }
}

// The row kernels against the per-byte rule: lengths around the 32- and
// 64-byte steps, one to many taps (odd counts, and beyond the most the
// AVX-512 form takes), weights up to the narrow bound (sums at both clamps),
// rows in an exactly sized block so a read past the last row shows under a
// memory checker, and a sentinel after the output; rows of whole four-byte
// pixels also through the forms that unpremultiply them, and two rows with
// their own weights from the same rows through the pair form. The AVX-512
// forms where the processor has them.
TEST(KvxResizeDsp, RowKernelsFollowThePerByteRule) {
  std::uint32_t seed = 5;
  for (std::size_t len : {1u, 4u, 31u, 32u, 33u, 36u, 63u, 64u, 92u, 95u, 128u, 132u, 191u, 1000u}) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 40u, 129u}) {
      for (std::uint64_t weight_sum : {std::uint64_t{4194304}, dsp::NARROW_WEIGHT_SUM}) {
        const std::size_t stride = len + n % 3;  // rows need not be packed
        std::vector<std::uint8_t> rows((n - 1) * stride + len);
        for (auto& b : rows) b = static_cast<std::uint8_t>(next(seed) & 1 ? 255 : next(seed));
        const auto each = static_cast<std::int64_t>(weight_sum / n);
        auto random_weights = [&] {
          std::vector<std::int64_t> w(n);
          for (auto& v : w) v = static_cast<std::int64_t>(next(seed) % (2 * each + 1)) - each;
          return w;
        };
        auto by_rule = [&](const std::vector<std::int64_t>& w) {
          std::vector<std::uint8_t> bytes(len);
          for (std::size_t i = 0; i < len; ++i) {
            std::int64_t sum = 0;
            for (std::size_t k = 0; k < n; ++k) sum += std::int64_t{rows[k * stride + i]} * w[k];
            bytes[i] = dsp::fixed_to_u8(sum);
          }
          return bytes;
        };
        // Four-byte pixels unpremultiplied by the per-sample rule.
        auto straight = [](std::vector<std::uint8_t> bytes) {
          for (std::size_t p = 0; p + 4 <= bytes.size(); p += 4) {
            const std::uint32_t a = bytes[p + 3];
            for (std::size_t ch = 0; a != 0 && ch < 3; ++ch) {
              bytes[p + ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(bytes[p + ch] * 255u / a, 255u));
            }
          }
          return bytes;
        };
        const std::vector<std::int64_t> w = random_weights();
        const std::vector<std::uint8_t> expected = by_rule(w);
        std::vector<std::uint8_t> out(len + 1, 0xA5);
        auto written = [&] {
          EXPECT_EQ(out.back(), 0xA5) << "wrote past the row";
          return std::vector<std::uint8_t>(out.begin(), out.end() - 1);
        };
        dsp::rows_scalar(rows.data(), stride, w.data(), n, out.data(), len);
        EXPECT_EQ(written(), expected) << "scalar " << len << " " << n;
        if (!dsp::has_avx2_line_kernels()) continue;
        const std::vector<std::int32_t> w32(w.begin(), w.end());
        std::fill(out.begin(), out.end(), 0xA5);
        dsp::rows_avx2(rows.data(), stride, w32.data(), n, out.data(), len);
        EXPECT_EQ(written(), expected) << "avx2 " << len << " " << n;
        if (len % 4 == 0) {
          // Unpremultiplied while stored, block and tail.
          std::fill(out.begin(), out.end(), 0xA5);
          dsp::rows_avx2_unpremultiplied(rows.data(), stride, w32.data(), n, out.data(), len);
          EXPECT_EQ(written(), straight(expected)) << "avx2 unpremultiplied " << len << " " << n;
        }
        if (dsp::has_avx512_row_kernels()) {
          std::fill(out.begin(), out.end(), 0xA5);
          dsp::rows_avx512(rows.data(), stride, w32.data(), n, out.data(), len);
          EXPECT_EQ(written(), expected) << "avx512 " << len << " " << n;
          if (len % 4 == 0) {
            std::fill(out.begin(), out.end(), 0xA5);
            dsp::rows_avx512_unpremultiplied(rows.data(), stride, w32.data(), n, out.data(), len);
            EXPECT_EQ(written(), straight(expected)) << "avx512 unpremultiplied " << len << " " << n;
          }
        }
        // Two rows from the same rows with their own weights.
        const std::vector<std::int64_t> wb = random_weights();
        const std::vector<std::int32_t> wb32(wb.begin(), wb.end());
        const std::vector<std::uint8_t> expected_b = by_rule(wb);
        for (const bool unpremultiply : {false, true}) {
          if (unpremultiply && len % 4 != 0) continue;
          std::vector<std::uint8_t> out_b(len + 1, 0xA5);
          std::fill(out.begin(), out.end(), 0xA5);
          dsp::rows_pair_avx2(rows.data(), stride, w32.data(), wb32.data(), n, out.data(), out_b.data(), len,
                              unpremultiply);
          EXPECT_EQ(out_b.back(), 0xA5) << "wrote past the second row";
          out_b.pop_back();
          EXPECT_EQ(written(), unpremultiply ? straight(expected) : expected)
              << "pair, first row " << len << " " << n << " " << unpremultiply;
          EXPECT_EQ(out_b, unpremultiply ? straight(expected_b) : expected_b)
              << "pair, second row " << len << " " << n << " " << unpremultiply;
        }
      }
    }
  }
  if (!dsp::has_avx2_line_kernels()) GTEST_SKIP() << "no AVX2 on this processor: only the scalar kernel was checked";
  if (!dsp::has_avx512_row_kernels()) {
    GTEST_SKIP() << "no AVX-512 (F, BW, VNNI) on this processor: the AVX-512 row kernels were not checked";
  }
}

TEST(KvxResizeDsp, WideTablesTakeTheSixtyFourBitPath) {
  // Weights far beyond 32-bit sums: the passes must still give the exact
  // 64-bit results (a rounded overflow would wrap).
  std::uint32_t seed = 3;
  const std::uint32_t rows = 512, out_w = 512, out_h = 40;
  const auto t = random_table(out_h, rows, std::uint64_t{1} << 33, seed);
  std::vector<std::uint8_t> inter(std::size_t{rows} * out_w * 3);
  for (auto& b : inter) b = static_cast<std::uint8_t>(next(seed));
  std::vector<std::uint8_t> transposed_path(std::size_t{out_w} * out_h * 3, 0), serial(transposed_path.size(), 0);
  ASSERT_TRUE(resample_vertical_u8(inter, rows, out_w, out_h, 3, t, transposed_path, 0).has_value());
  ASSERT_TRUE(resample_vertical_u8(inter, rows, out_w, out_h, 3, t, serial, UINT64_MAX).has_value());
  EXPECT_EQ(transposed_path, serial);
  // Column 7 against the reference.
  std::vector<std::uint8_t> column(rows * 3);
  for (std::uint32_t r = 0; r < rows; ++r) std::memcpy(&column[r * 3], &inter[(r * out_w + 7) * 3], 3);
  const auto expected = reference_line(t, column, 3, dsp::LineStore::ZeroEmpty, std::vector<std::uint8_t>(out_h * 3, 0));
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(serial[(y * out_w + 7) * 3 + ch], expected[y * 3 + ch]) << y;
  }
}

namespace {

// A padded line of out_w positions with `taps` taps each over `pixels`
// pixels: each run holds `count` random weights (|w| summing to at most
// weight_sum) from a random offset within it and zeros around them, as a
// table of `count` taps comes padded; every ninth run ends the line (the
// four-output steps before the first of them read past their runs, those
// after it only their runs' bytes).
struct PaddedRunCase {
  std::size_t taps = 0;
  std::vector<std::uint32_t> starts;
  std::vector<std::int32_t> weights;
  std::vector<std::int16_t> split, pairs;

  PaddedRunCase(std::size_t taps_, std::size_t count, std::size_t pixels, std::size_t out_w, std::uint64_t weight_sum,
             std::uint32_t& seed)
      : taps(taps_), starts(out_w), weights(out_w * taps_, 0) {
    const auto each = static_cast<std::int64_t>(weight_sum / count);
    for (std::size_t j = 0; j < out_w; ++j) {
      starts[j] = j % 9 == 8 ? static_cast<std::uint32_t>(pixels - taps) : next(seed) % (pixels - taps + 1);
      const std::size_t from = next(seed) % (taps - count + 1);
      for (std::size_t k = from; k < from + count; ++k) {
        const auto v = static_cast<std::int64_t>(next(seed) % (2 * each + 1)) - each;
        weights[j * taps + k] = static_cast<std::int32_t>(v);
      }
    }
    if (taps > 2) {
      split.resize(out_w * taps * dsp::SPLIT_WORDS_PER_TAP);
      pairs.resize(out_w * taps * dsp::PAIR_WORDS_PER_TAP);
      for (std::size_t j = 0; j < out_w; ++j) {
        dsp::split_padded_weights(&weights[j * taps], taps, &split[j * taps * dsp::SPLIT_WORDS_PER_TAP]);
        dsp::pair_padded_weights(&weights[j * taps], taps, &pairs[j * taps * dsp::PAIR_WORDS_PER_TAP]);
      }
    }
  }

  // The bytes of every position by the per-pixel rule, and a sentinel.
  std::vector<std::uint8_t> by_rule(const std::vector<std::uint8_t>& line, std::size_t c) const {
    std::vector<std::uint8_t> out(starts.size() * c + 1, 0xA5);
    for (std::size_t j = 0; j < starts.size(); ++j) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < taps; ++k) {
          sum += std::int64_t{line[(starts[j] + k) * c + ch]} * weights[j * taps + k];
        }
        out[j * c + ch] = dsp::fixed_to_u8(sum);
      }
    }
    return out;
  }

  // The table over a line of `len` bytes of C-byte pixels.
  dsp::PaddedLine line(std::size_t len, std::size_t c) const {
    // The runs from the first that leave the wide reads' slack in the line.
    std::size_t wide = 0;
    while (wide < starts.size() && (starts[wide] + taps) * c + dsp::WIDE_READ_SLACK <= len) ++wide;
    dsp::PaddedLine t;
    t.starts = starts.data();
    t.weights = weights.data();
    t.split = split.empty() ? nullptr : split.data();
    t.taps = taps;
    t.pairs = pairs.empty() ? nullptr : pairs.data();
    t.wide = wide;
    return t;
  }

  // What the kernel writes for every position (through `table`, else this
  // table without a stretch), and the sentinel after them; the line in an
  // exactly sized block so that a read past its end would be caught by a
  // memory checker.
  std::vector<std::uint8_t> run(dsp::PaddedKernel kernel, const std::vector<std::uint8_t>& line, std::size_t c,
                                const dsp::PaddedLine* table = nullptr) const {
    const dsp::PaddedLine t = table != nullptr ? *table : this->line(line.size(), c);
    std::vector<std::uint8_t> out(starts.size() * c + 1, 0xA5);
    const std::vector<std::uint8_t> exact(line);
    kernel(t, exact.data(), exact.data() + exact.size(), starts.size(), out.data());
    return out;
  }

  // The same for a kernel that premultiplies the straight-alpha line, with
  // a scratch row of the line's length.
  std::vector<std::uint8_t> run(dsp::PremultiplyingKernel kernel, const std::vector<std::uint8_t>& line,
                                std::size_t c, const dsp::PaddedLine& table) const {
    std::vector<std::uint8_t> out(starts.size() * c + 1, 0xA5);
    const std::vector<std::uint8_t> exact(line);
    std::vector<std::uint8_t> scratch(line.size());
    kernel(table, exact.data(), exact.data() + exact.size(), scratch.data(), starts.size(), out.data());
    return out;
  }
};

std::vector<std::uint8_t> random_padded_line(std::size_t len, std::uint32_t& seed) {
  std::vector<std::uint8_t> line(len);
  for (auto& b : line) b = static_cast<std::uint8_t>(next(seed) & 1 ? 255 : next(seed));
  return line;
}

}  // namespace

// The padded kernels against the per-pixel rule: runs of two taps and of
// multiples of four, weights up to the narrow bound and below zero (the
// split multiply-adds wrap modulo 2^32 on the way), runs that end the line
// exactly (three-byte pixels then take the 64-bit sums), and an output
// sentinel.
TEST(KvxResizeDsp, PaddedKernelsFollowThePerPixelRule) {
  if (!dsp::has_avx2_line_kernels()) GTEST_SKIP() << "no AVX2 on this processor";
  std::uint32_t seed = 41;
  for (std::size_t c : {3u, 4u}) {
    for (std::size_t taps : {2u, 4u, 8u, 12u, 16u, 24u}) {  // the unrolled counts and a general one
      for (std::uint64_t weight_sum : {std::uint64_t{4194304}, dsp::NARROW_WEIGHT_SUM}) {
        const std::size_t pixels = taps + 9, out_w = 23;
        const auto line = random_padded_line(pixels * c, seed);
        const PaddedRunCase t(taps, taps, pixels, out_w, weight_sum, seed);
        const dsp::PaddedKernel kernel = dsp::avx2_padded_kernel(c, taps);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(t.run(kernel, line, c), t.by_rule(line, c)) << "c=" << c << " taps=" << taps << " sum=" << weight_sum;
      }
    }
  }
  EXPECT_EQ(dsp::avx2_padded_kernel(4, 6), nullptr);  // neither two nor a multiple of four
  EXPECT_EQ(dsp::avx2_padded_kernel(2, 4), nullptr);
}

// Rows whose weights are small multiples of one power of two, which the
// AVX-512 row kernel sums in 16 bits: bilinear by 4 and by 2, odd counts,
// negative coefficients (sums below 0 and above 255), coefficient sums at the
// 16-bit bound and just past it (the 32-bit form then), against the per-byte
// rule.
TEST(KvxResizeDsp, RowKernelsOfSmallDyadicWeights) {
  if (!dsp::has_avx512_row_kernels()) GTEST_SKIP() << "no AVX-512 (F, BW, VNNI) on this processor";
  struct Vector {
    std::vector<std::int32_t> c;
    unsigned m;  // the weights are c * 2^m
  };
  const Vector vectors[] = {
      {{1, 3, 5, 7, 7, 5, 3, 1}, 17}, {{1, 3, 3, 1}, 19},          {{3, 2, 3}, 19},
      {{-3, 7, 30, -2, 1}, 14},       {{64, 64}, 15},              {{65, 64}, 15},
      {{-128, 127, 1}, 15},           {{1}, 21},                   {{2, -1, 5, 9, -7, 4, 1, 1, 3, 1, -2}, 12},
  };
  std::uint32_t seed = 17;
  for (const Vector& v : vectors) {
    const std::size_t n = v.c.size();
    std::vector<std::int64_t> w(n);
    std::vector<std::int32_t> w32(n);
    for (std::size_t k = 0; k < n; ++k) w32[k] = v.c[k] * (1 << v.m), w[k] = w32[k];
    for (std::size_t len : {64u, 65u, 100u, 128u, 191u, 1000u}) {
      const std::size_t stride = len + 3;
      std::vector<std::uint8_t> rows((n - 1) * stride + len);
      for (auto& b : rows) b = static_cast<std::uint8_t>(next(seed) & 1 ? 255 : next(seed));
      std::vector<std::uint8_t> expected(len + 1, 0xA5);
      dsp::rows_scalar(rows.data(), stride, w.data(), n, expected.data(), len);
      std::vector<std::uint8_t> out(len + 1, 0xA5);
      dsp::rows_avx512(rows.data(), stride, w32.data(), n, out.data(), len);
      EXPECT_EQ(out, expected) << "m=" << v.m << " n=" << n << " len=" << len;
      if (len % 4 != 0) continue;
      for (std::size_t p = 0; p + 4 <= len; p += 4) {
        const std::uint32_t a = expected[p + 3];
        for (std::size_t ch = 0; a != 0 && ch < 3; ++ch) {
          expected[p + ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(expected[p + ch] * 255u / a, 255u));
        }
      }
      std::fill(out.begin(), out.end(), 0xA5);
      dsp::rows_avx512_unpremultiplied(rows.data(), stride, w32.data(), n, out.data(), len);
      EXPECT_EQ(out, expected) << "unpremultiplied m=" << v.m << " n=" << n << " len=" << len;
    }
  }
}

// Outputs whose runs step evenly and share one weight vector (eight or four
// taps) of small multiples of a power of two, between outputs of other
// weights: the stretch that find_uniform_stretch marks, and the AVX-512
// kernel's bytes for the whole row against the per-pixel rule, with runs up
// to the line's end (where the stretch's 64-byte reads stop) and sums below
// 0 and above 255; for RGBA of eight taps also the kernel that premultiplies
// the straight-alpha line as it reads it, against the rule on the
// premultiplied line.
TEST(KvxResizeDsp, UniformStretchesFollowThePerPixelRule) {
  struct Vector {
    std::size_t taps;
    std::int8_t c[8];
    unsigned m;  // the weights are c * 2^m
  };
  const Vector vectors[] = {
      {8, {1, 3, 5, 7, 7, 5, 3, 1}, 17},                 // bilinear by 4
      {8, {0, 0, 1, 3, 3, 1, 0, 0}, 19},                 // bilinear by 2 in eight taps
      {8, {-128, 127, -128, 127, -128, 127, -1, 0}, 0},  // the extreme coefficients
      {8, {-3, 7, -20, 90, 90, -20, 7, -3}, 14},
      {8, {0, 0, 0, 0, 0, 0, 0, 1}, 21},                 // the largest power: the rounding half is one unit
      {8, {5, -9, 11, 13, 2, 0, -7, 1}, 9},
      {8, {1, 2, 3, 4, 4, 3, 2, 1}, 17},                 // not negative, summing below one
      {8, {1, 3, 5, 7, 9, 7, 5, 3}, 17},                 // not negative, sums above 255
      {8, {1, 64, 63, 0, 0, 0, 0, 0}, 15},               // not negative, a coefficient of 128 at eight bits
      {8, {1, 63, 63, 1, 0, 0, 0, 0}, 15},               // and of 126
      {4, {1, 3, 3, 1}, 19},                             // bilinear by 2
      {4, {-128, 127, -1, 0}, 0},
      {4, {-3, 90, 90, -3}, 14},
      {4, {0, 0, 0, 1}, 21},
      {4, {5, -9, 11, 13}, 9},
  };
  std::uint32_t seed = 313;
  for (std::size_t c : {3u, 4u}) {
    for (const Vector& v : vectors) {
      const std::size_t taps = v.taps;
      const dsp::PaddedKernel kernel =
          taps == 8 ? dsp::avx512_padded_kernel(c, 8) : dsp::avx512_four_tap_stretch_kernel(c);
      for (std::size_t step = 1; step <= (taps == 8 ? 4u : 2u); ++step) {
        for (std::size_t out_w : {8u, 9u, 13u, 24u, 37u, 70u}) {
          for (std::size_t lead : {0u, 1u, 5u}) {
            for (std::size_t trail : {0u, 2u}) {
              for (std::size_t slack : {0u, 7u, 40u}) {
                if (lead + trail >= out_w) continue;
                const std::size_t first = 3, stretch = out_w - lead - trail;
                const std::size_t pixels = first + step * (stretch - 1) + taps + slack;
                PaddedRunCase t(taps, taps, pixels, out_w, 4194304, seed);
                for (std::size_t j = lead; j < lead + stretch; ++j) {
                  t.starts[j] = static_cast<std::uint32_t>(first + step * (j - lead));
                  for (std::size_t k = 0; k < taps; ++k) t.weights[j * taps + k] = std::int32_t{v.c[k]} * (1 << v.m);
                  dsp::pair_padded_weights(&t.weights[j * taps], taps, &t.pairs[j * taps * dsp::PAIR_WORDS_PER_TAP]);
                }
                dsp::PaddedLine line = t.line(pixels * c, c);
                dsp::find_uniform_stretch(line, out_w);
                const std::string what = "c=" + std::to_string(c) + " taps=" + std::to_string(taps) +
                                         " step=" + std::to_string(step) + " m=" + std::to_string(v.m) +
                                         " out_w=" + std::to_string(out_w) + " lead=" + std::to_string(lead) +
                                         " trail=" + std::to_string(trail) + " slack=" + std::to_string(slack);
                if (stretch >= dsp::MIN_UNIFORM_STRETCH) {
                  EXPECT_EQ(line.stretch_begin, lead) << what;
                  EXPECT_EQ(line.stretch_end, lead + stretch) << what;
                  EXPECT_EQ(line.stretch_step, step) << what;
                  EXPECT_EQ(line.stretch_shift, dsp::WEIGHT_BITS - v.m) << what;
                } else {
                  EXPECT_EQ(line.stretch_end, 0u) << what;
                  continue;  // the four-tap kernel is chosen only for a table with a stretch
                }
                if (kernel == nullptr) continue;
                const auto bytes = random_padded_line(pixels * c, seed);
                // The kernels with the table's constants and with their own.
                dsp::StretchConstants constants;
                dsp::PaddedLine prepared = line;
                dsp::prepare_stretch_constants(prepared, c, constants);
                EXPECT_EQ(t.run(kernel, bytes, c, &prepared), t.by_rule(bytes, c)) << what;
                EXPECT_EQ(t.run(kernel, bytes, c, &line), t.by_rule(bytes, c)) << what;
                // RGBA of straight alpha, premultiplied as the stretch reads it.
                if (const auto premultiplying = dsp::avx512_premultiplying_stretch_kernel(c, taps)) {
                  std::vector<std::uint8_t> premultiplied(bytes.size());
                  raster::premultiply_pixels(bytes.data(), pixels, c, premultiplied.data());
                  EXPECT_EQ(t.run(premultiplying, bytes, c, prepared), t.by_rule(premultiplied, c)) << what;
                  EXPECT_EQ(t.run(premultiplying, bytes, c, line), t.by_rule(premultiplied, c)) << what;
                }
              }
            }
          }
        }
      }
    }
  }
  if (!dsp::has_avx512_padded_kernels()) GTEST_SKIP() << "no AVX-512 (F, BW, VL, VBMI, VNNI) on this processor";
}

// What find_uniform_stretch leaves unmarked: steps of more than four pixels
// (two for four taps), coefficients beyond a byte, stretches shorter than
// the least, and outputs of other tap counts.
TEST(KvxResizeDsp, UniformStretchesNeedSmallStepsAndCoefficients) {
  struct Case {
    std::size_t step, taps, count;
    std::int32_t weight, rest;  // of the first tap and of the others
    bool marked;
  };
  const Case cases[] = {
      {4, 8, 12, 1 << 10, 3 << 10, true}, {5, 8, 12, 1 << 10, 3 << 10, false}, {0, 8, 12, 1 << 10, 3 << 10, false},
      {2, 8, 12, 201, 3, false},          {2, 8, 12, 127, 3, true},            {2, 8, 12, -128, 3, true},
      {2, 8, 12, -129, 3, false},         {2, 8, dsp::MIN_UNIFORM_STRETCH - 1, 1 << 10, 3 << 10, false},
      {2, 12, 12, 1 << 10, 3 << 10, false}, {2, 4, 12, 1 << 10, 3 << 10, true},
      {3, 4, 12, 1 << 10, 3 << 10, false},
  };
  std::uint32_t seed = 5;
  for (const Case& k : cases) {
    const std::size_t out_w = k.count, pixels = 8 * k.step * out_w + k.taps + 1;
    PaddedRunCase t(k.taps, k.taps, pixels, out_w, 4194304, seed);
    for (std::size_t j = 0; j < out_w; ++j) {
      t.starts[j] = static_cast<std::uint32_t>(k.step * j);
      for (std::size_t i = 0; i < k.taps; ++i) t.weights[j * k.taps + i] = i == 0 ? k.weight : k.rest;
    }
    dsp::PaddedLine line = t.line(pixels * 3, 3);
    dsp::find_uniform_stretch(line, out_w);
    EXPECT_EQ(line.stretch_end != 0, k.marked) << "step=" << k.step << " taps=" << k.taps << " count=" << k.count
                                               << " weight=" << k.weight;
  }
}

// The AVX-512 padded kernel against the per-pixel rule and the AVX2 kernel:
// the unrolled tap counts and general ones, tables of odd tap counts padded
// with zeros, rows of one to nine outputs (the last four-output step only
// partly stored) and longer ones, runs that end the line exactly (the reads
// take only the run's bytes), weights up to the narrow bound and below zero.
TEST(KvxResizeDsp, Avx512PaddedKernelMatchesTheRuleAndTheAvx2Kernel) {
  // Runs of four taps, of two, and of no multiple of four stay with the AVX2
  // kernel, on any processor.
  for (std::size_t c : {3u, 4u}) {
    for (std::size_t taps : {2u, 4u, 6u, 10u}) EXPECT_EQ(dsp::avx512_padded_kernel(c, taps), nullptr) << taps;
  }
  EXPECT_EQ(dsp::avx512_padded_kernel(2, 8), nullptr);
  if (!dsp::has_avx512_padded_kernels()) GTEST_SKIP() << "no AVX-512 (F, BW, VL, VBMI, VNNI) on this processor";
  struct Run {
    std::size_t taps, count;
  };
  const Run runs[] = {{8, 8}, {8, 5}, {8, 7}, {12, 12}, {12, 9}, {16, 16}, {16, 13},
                      {20, 17}, {24, 24}, {24, 21}, {32, 31}};
  std::uint32_t seed = 77;
  for (std::size_t c : {3u, 4u}) {
    for (const Run& r : runs) {
      for (std::size_t out_w : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 23u}) {
        for (std::uint64_t weight_sum : {std::uint64_t{4194304}, dsp::NARROW_WEIGHT_SUM}) {
          const std::size_t pixels = 2 * r.taps + 9;
          const auto line = random_padded_line(pixels * c, seed);
          const PaddedRunCase t(r.taps, r.count, pixels, out_w, weight_sum, seed);
          const dsp::PaddedKernel kernel = dsp::avx512_padded_kernel(c, r.taps);
          ASSERT_NE(kernel, nullptr);
          const auto got = t.run(kernel, line, c);
          EXPECT_EQ(got, t.by_rule(line, c))
              << "c=" << c << " taps=" << r.taps << " count=" << r.count << " out_w=" << out_w << " sum=" << weight_sum;
          if (dsp::has_avx2_line_kernels()) {
            EXPECT_EQ(got, t.run(dsp::avx2_padded_kernel(c, r.taps), line, c));
          }
        }
      }
    }
  }
}
