// Damaged input never crashes the JPEG decoders: every truncation point and
// a few thousand random single-byte corruptions of small files either decode
// to a self-consistent raster or fail with a fault.
#include <gtest/gtest.h>

#include <random>

#include "codecs/jpeg/decode/decode.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;

// Only a successful decode is checked; a fault is an accepted outcome. ASSERT returns from this
// helper alone, so the caller's loop goes on after a failure.
void decode_damaged(const Bytes& file, const char* what, std::size_t where) {
  auto r = decode_jpeg(file, nullptr);
  if (r.has_value()) {
    const auto valid = validate_decoded_raster(r->image);
    ASSERT_TRUE(valid.has_value()) << what << " at " << where << ": " << valid.error().fmt();
    ASSERT_LE(r->consumed, file.size()) << what << " at " << where;
  }
}

void jpeg_exercise(const Bytes& file, int corruptions, std::uint32_t seed) {
  ASSERT_TRUE(decode_jpeg(file, nullptr).has_value());
  // Lengths run from 0, the empty input, to size - 1; the whole file was decoded above.
  for (std::size_t n = 0; n < file.size(); ++n) {
    decode_damaged(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)), "truncation", n);
  }
  // The standard fixes mt19937's sequence, so a seed repeats the same damage; distributions could
  // differ between libraries.
  std::mt19937 rng(seed);
  for (int i = 0; i < corruptions; ++i) {
    // A fresh copy each round keeps the damage to one byte.
    Bytes damaged = file;
    const std::size_t at = rng() % damaged.size();
    // Pick 0 writes 0xFF, 1 gives 0xC0 to 0xFF, 2 and 3 any byte. Picks other than 0 draw once
    // more, so changing them shifts later rounds.
    const unsigned pick = rng() % 4;
    // Marker-like bytes are the interesting ones.
    damaged[at] = pick == 0   ? 0xFF
                  : pick == 1 ? static_cast<std::uint8_t>(0xC0 + rng() % 64)
                              : static_cast<std::uint8_t>(rng());
    decode_damaged(damaged, "corruption", at);
  }
}

TEST(JpegRobustness, HandMadeProgressive) { jpeg_exercise(hand_made_progressive_jpeg(), 2000, 11); }

TEST(JpegRobustness, HandMadeBaselineWithRestarts) {
  BaselineOptions options;
  options.restart_interval = 1;
  // Sampling 2x1 makes MCUs of 16x8, so 40x9 takes 3 x 2 of them, partial at both edges.
  const std::vector<FrameComponent> ycc = {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  const Bytes file = make_baseline_jpeg(
      40, 9, ycc,
      [](std::size_t c, std::size_t row, std::size_t col) {
        std::array<int, 64> b{};
        // The cast comes before the subtraction to keep it signed: block (0, 0, 0) gives -60.
        b[0] = static_cast<int>(c * 40 + row * 7 + col * 3) - 60;
        b[1] = static_cast<int>(col % 3) - 1;
        b[9] = static_cast<int>(row % 2);
        return b;
      },
      options);
  jpeg_exercise(file, 1000, 12);
}

TEST(JpegRobustness, CjpegFiles) {
  MAVREL_REQUIRE_JPEG_TOOLS();
  TempDir dir;
  const Bytes progressive = cjpeg(dir, 21, 14, 3, "-progressive -sample 2x2 -quality 90");
  ASSERT_FALSE(progressive.empty());
  jpeg_exercise(progressive, 3000, 13);
  // The B suffix counts the restart interval in MCUs, not MCU rows.
  const Bytes baseline = cjpeg(dir, 19, 11, 3, "-sample 2x1 -restart 1B");
  ASSERT_FALSE(baseline.empty());
  jpeg_exercise(baseline, 500, 14);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
