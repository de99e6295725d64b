// The lossless encoder's entropy estimates and prefix-code construction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "codecs/webp/native/encoder/entropy.hpp"
#include "codecs/webp/native/encoder/prefix_code.hpp"

namespace mavrel::codecs::webp {
namespace {

// 1.0 in the fixed-point scale of the estimates, which carry 23 fractional bits.
constexpr std::uint64_t ONE = std::uint64_t{1} << 23;

TEST(WebpEntropy, FastSlog2) {
  // 0 * log2(0) is taken as 0, so empty bins add nothing to an entropy sum.
  EXPECT_EQ(fast_slog2(0), 0u);
  EXPECT_EQ(fast_slog2(1), 0u);
  EXPECT_EQ(fast_slog2(2), 2 * ONE);
  EXPECT_EQ(fast_slog2(255), static_cast<std::uint64_t>(std::llround(255 * std::log2(255.0) * 8388608.0)));
  EXPECT_EQ(fast_slog2(256), 256 * 8 * ONE);
  // Between 256 and 65536: the table at v >> c, plus the remainder's share.
  EXPECT_EQ(fast_slog2(257), 257 * (ONE + fast_slog2(128) / 128) + 1 * 12102203u);
  EXPECT_NEAR(static_cast<double>(fast_slog2(65535)) / ONE, 65535 * std::log2(65535.0), 1.0);
  // From 65536 on the value comes from the natural logarithm, scaled by 2^23 / ln 2 and rounded.
  EXPECT_EQ(fast_slog2(65536),
            static_cast<std::uint64_t>(std::floor(12102203.161561485 * 65536.0 * std::log(65536.0) + 0.5)));
}

TEST(WebpEntropy, StreaksAndRuns) {
  const std::vector<std::uint32_t> zeros(10, 0);
  const EntropyStats z = entropy_with_streaks(zeros);
  EXPECT_EQ(z.entropy, 0u);
  EXPECT_EQ(z.sum, 0u);
  EXPECT_EQ(z.max_value, 0u);
  // 0xFFFF marks a population without any non-zero entry.
  EXPECT_EQ(z.last_nonzero_start, 0xFFFF);
  EXPECT_EQ(z.streaks[1], 10u);
  EXPECT_EQ(z.long_runs[0], 1u);

  const std::vector<std::uint32_t> one = {0, 0, 7, 0};
  const EntropyStats o = entropy_with_streaks(one);
  // A single used symbol needs no bits to tell it apart, however often it occurs.
  EXPECT_EQ(o.entropy, 0u);
  EXPECT_EQ(o.nonzeros, 1u);
  EXPECT_EQ(o.last_nonzero_start, 2);

  const std::vector<std::uint32_t> runs = {5, 5, 5, 5, 0, 0};
  const EntropyStats r = entropy_with_streaks(runs);
  // streaks adds up run lengths while long_runs counts runs, so a run of four gives 4 here and 1
  // below.
  EXPECT_EQ(r.streaks[3], 4u);  // one long non-zero run
  EXPECT_EQ(r.streaks[0], 2u);  // one short zero run
  EXPECT_EQ(r.long_runs[1], 1u);
  EXPECT_EQ(r.long_runs[0], 0u);
  EXPECT_EQ(r.sum, 20u);
  EXPECT_EQ(r.max_value, 5u);
  // Total S log S less the same for each entry: 20 samples over four equal symbols come to 20 * 2
  // = 40 bits.
  EXPECT_EQ(r.entropy, fast_slog2(20) - 4 * fast_slog2(5));

  // With a second population, the entry-wise sum.
  const std::vector<std::uint32_t> a = {1, 0, 3}, b = {1, 2, 0, 9};
  const EntropyStats s = entropy_with_streaks(a, b);
  EXPECT_EQ(s.sum, 7u);
  EXPECT_EQ(s.nonzeros, 3u);
  EXPECT_EQ(s.last_nonzero_start, 2);  // sums 2, 2, 3: runs start at 0 and 2
}

TEST(WebpEntropy, CombinedEntropyOfEqualPopulations) {
  std::vector<std::uint32_t> x(256, 0), twice(256, 0);
  x[0] = 3;
  x[7] = 5;
  x[200] = 8;
  for (int i = 0; i < 256; ++i) twice[i] = 2 * x[i];
  const auto h = [](const std::vector<std::uint32_t>& p) { return entropy_with_streaks(p).entropy; };
  const std::span<const std::uint32_t, 256> xs(x.data(), 256);
  const std::int64_t combined = combined_shannon_entropy(xs, xs);
  // The combined value is the first population's entropy plus that of the entry-wise sum, which
  // for equal inputs is the doubled population.
  EXPECT_EQ(combined, static_cast<std::int64_t>(h(x) + h(twice)));
  EXPECT_NE(combined, 0);
}

struct Code {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint16_t> codes;
};

// The output vectors must have one entry per count before the call, since the builder fills them
// in place.
Code build(const std::vector<std::uint32_t>& counts, std::uint8_t limit = 15) {
  Code c{std::vector<std::uint8_t>(counts.size()), std::vector<std::uint16_t>(counts.size())};
  PrefixCodeWorkspace ws;
  build_prefix_code(counts, c.lengths, c.codes, ws, limit);
  return c;
}

TEST(WebpPrefixCode, SmallAlphabets) {
  struct Case {
    std::vector<std::uint32_t> counts;
    std::vector<std::uint8_t> lengths;
    std::vector<std::uint16_t> codes;
  };
  // Codes are stored with their bits reversed: four codes of length 2 are canonically 00, 01, 10,
  // 11 and appear as 0, 2, 1, 3. With no counts all lengths stay 0, while a lone symbol still gets
  // length 1.
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 0, 0, 9}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}},
      // Evened to 1, 1, 1, 1 first.
      {{0, 0, 0, 2}, {2, 2, 2, 2}, {0, 2, 1, 3}},
      {{5, 3}, {1, 1}, {0, 1}},
      // Symbols 1 and 0 merge first; canonical 10, 11, 0 stored reversed.
      {{1, 1, 2}, {2, 2, 1}, {1, 3, 0}},
  };
  for (const Case& c : cases) {
    const Code got = build(c.counts);
    EXPECT_EQ(got.lengths, c.lengths);
    EXPECT_EQ(got.codes, c.codes);
  }
}

TEST(WebpPrefixCode, StridesNearTheirAverageAreEvened) {
  // 10, 11, 12, 13 become 12, 12, 12, 12: the four get one length.
  const Code c = build({10, 11, 12, 13, 1000});
  EXPECT_EQ(c.lengths[0], c.lengths[1]);
  EXPECT_EQ(c.lengths[1], c.lengths[2]);
  EXPECT_EQ(c.lengths[2], c.lengths[3]);
  // 1000 far outweighs the other four together, so it takes one bit and they share the other half
  // of the code space.
  EXPECT_EQ(c.lengths[4], 1);
}

TEST(WebpPrefixCode, LengthsStayWithinTheLimitAndFormACompleteCode) {
  // Fibonacci counts make the deepest unlimited tree.
  std::vector<std::uint32_t> counts(30);
  std::uint32_t a = 1, b = 1;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = a;
    const std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  // Thirty symbols need at least 5 bits, so a limit of 7 can be met, yet an unlimited tree for
  // these counts would go far deeper.
  for (std::uint8_t limit : {7, 15}) {
    const Code c = build(counts, limit);
    double kraft = 0;
    for (std::uint8_t l : c.lengths) {
      ASSERT_GE(l, 1);
      ASSERT_LE(l, limit);
      kraft += std::ldexp(1.0, -l);
    }
    // An exact comparison works because each term is a power of two no smaller than 2^-15. A sum
    // of 1 means that no bit pattern is left unused or given twice.
    EXPECT_EQ(kraft, 1.0);
    // Canonical: decoding each code's reversed bits walks to a distinct symbol.
    for (std::size_t i = 0; i < counts.size(); ++i)
      for (std::size_t j = i + 1; j < counts.size(); ++j) {
        const int l = std::min(c.lengths[i], c.lengths[j]);
        // With reversed storage the first bits read are the low ones. Equal low bits over the
        // shorter length would make one code a prefix of the other.
        EXPECT_NE(c.codes[i] & ((1u << l) - 1), c.codes[j] & ((1u << l) - 1)) << i << " " << j;
      }
  }
}

TEST(WebpPrefixCode, CodeLengthTokens) {
  struct Case {
    std::vector<std::uint8_t> lengths;
    std::vector<CodeLengthToken> tokens;
  };
  // Token 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
  // 138, each with the count less its minimum as the second number. The previous length starts as
  // 8, so the first case needs no literal 8. 141 zeros split into 138 and 3, but 140 leave two,
  // too few for a repeat.
  std::vector<Case> cases = {
      {{8, 8, 8}, {{16, 0}}},
      {{6, 6, 6, 6, 6, 6, 6}, {{6, 0}, {16, 3}}},
      {std::vector<std::uint8_t>(139, 0), {{18, 127}, {0, 0}}},
      {std::vector<std::uint8_t>(140, 0), {{18, 127}, {0, 0}, {0, 0}}},
      {std::vector<std::uint8_t>(141, 0), {{18, 127}, {17, 0}}},
      {{5, 0, 0, 0, 5, 5, 5}, {{5, 0}, {17, 0}, {16, 0}}},
      {{3, 3, 0, 0}, {{3, 0}, {3, 0}, {0, 0}, {0, 0}}},
      {std::vector<std::uint8_t>(11, 0), {{18, 0}}},
  };
  std::vector<CodeLengthToken> tokens;
  for (const Case& c : cases) {
    // The same vector serves each case, so the call has to replace old tokens and not append to
    // them.
    code_length_tokens(c.lengths, tokens);
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST(WebpPrefixCode, ControllerInstancesGiveTheSameResultAndStopWhenCancelled) {
  std::vector<std::uint32_t> counts(280);
  // Scattered counts from 0 to 100, with unused symbols at 0, 101 and 202.
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::uint32_t>((i * 37) % 101);
  const Code plain = build(counts);
  auto controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::NoBudget);
  ASSERT_TRUE(controller.has_value());
  Code checked{std::vector<std::uint8_t>(counts.size()), std::vector<std::uint16_t>(counts.size())};
  PrefixCodeWorkspace ws;
  ASSERT_TRUE(build_prefix_code(counts, checked.lengths, checked.codes, ws, 15, &*controller).has_value());
  EXPECT_EQ(checked.lengths, plain.lengths);
  EXPECT_EQ(checked.codes, plain.codes);
  // Cancellation lasts, so this one call must stop both the code construction and the tokens
  // below.
  controller->cancel();
  const auto stopped = build_prefix_code(counts, checked.lengths, checked.codes, ws, 15, &*controller);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, EncodeInterrupt::Kind::Cancelled);

  std::vector<CodeLengthToken> tokens;
  EXPECT_FALSE(code_length_tokens(plain.lengths, tokens, &*controller).has_value());
}

}  // namespace
}  // namespace mavrel::codecs::webp
