/*
 * Pins the scalar pixel-row functions to hand-worked bytes, then holds the SIMD twins to the
 * scalar output. In the twin tests both sides get the same generated bytes, so the fixed-value
 * tests are what tie the chain to real numbers. A twin is looked up by tier, skipped when the
 * table has none, and called with the job and pixel count of the scalar run. A guard byte catches
 * writes past a row and a guard page catches reads past it. One test converts a whole image and
 * compares it with a single scalar pass.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ops/convert/color_space.hpp"
#include "ops/convert/layout_rows.hpp"
#include "raster/buffer.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel::ops::convert;
using mavrel::support::SimdTier;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A linear congruential generator modulo 2^32: the same size and seed give the same bytes on each
// run, so a failure can be repeated. The top byte is taken because the low bits of such a
// generator have short periods.
Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

constexpr PixelSource SOURCES[] = {PixelSource::L,    PixelSource::La,   PixelSource::L16, PixelSource::Rgb,
                                   PixelSource::Rgba, PixelSource::Rgbx, PixelSource::Cmyk};
constexpr PixelTarget TARGETS[] = {PixelTarget::L,    PixelTarget::La, PixelTarget::Rgb, PixelTarget::Rgba,
                                   PixelTarget::Cmyk, PixelTarget::I,  PixelTarget::F};

// Treats the whole input as one row and sizes the output exactly. The pixel count is a division,
// so the input must hold whole pixels: 12 bytes of Rgba are 3 pixels.
Bytes convert_scalar(LayoutJob job, const Bytes& in) {
  const std::size_t n = in.size() / layout_bytes(job.source);
  Bytes out(n * layout_bytes(job.target));
  layout_row_scalar(job, in.data(), out.data(), n);
  return out;
}

Bytes u16_bytes(std::initializer_list<std::uint16_t> v) {
  Bytes out(2 * v.size());
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

Bytes i32_bytes(std::int32_t v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

Bytes f32_bytes(float v) {
  Bytes out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

TEST(LayoutRows, ScalarLumaFormula) {
  const std::uint8_t px[] = {255, 255, 255, 0, 10, 20, 30, 9, 0, 0, 14, 200};
  std::uint8_t out[3];
  // 32768 is half of 65536, the divisor behind the shift by 16, so the sum is rounded to nearest.
  // The weights 19595, 38470 and 7471 add up to 65536, which is why white comes out as exactly
  // 255.
  layout_row_scalar({PixelSource::Rgba, PixelTarget::L, 32768}, px, out, 3);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 18);  // (32768 + 19595 * 10 + 38470 * 20 + 7471 * 30) >> 16; the fourth byte is ignored
  EXPECT_EQ(out[2], 2);   // 137362 >> 16
  layout_row_scalar({PixelSource::Rgba, PixelTarget::L, 0}, px + 8, out, 1);
  EXPECT_EQ(out[0], 1);  // 104594 >> 16 without the rounding half
  // Read from byte 4 in steps of 3, the same array becomes (10, 20, 30) and (9, 0, 0), so a stride
  // mixed up between Rgb and Rgba would show.
  layout_row_scalar({PixelSource::Rgb, PixelTarget::L, 32768}, px + 4, out, 2);
  EXPECT_EQ(out[0], 18);
  EXPECT_EQ(out[1], 3);  // bytes 7..9: (9, 0, 0), (32768 + 176355) >> 16
}

struct Case {
  PixelSource source;
  PixelTarget target;
  Bytes in;
  Bytes out;
  std::string what;
};

TEST(LayoutRows, ScalarBytesOfEachLayout) {
  // Pure red gives (255 * 19595 + 32768) >> 16 = 76. F keeps the fraction and weighs in
  // thousandths: (299 * 10 + 587 * 20 + 114 * 30) / 1000 = 18.15. Alpha depends on the target: La
  // to La writes 255, while La to Rgba keeps the source's 9.
  const std::vector<Case> cases = {
      {PixelSource::Rgb, PixelTarget::L, {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 1}, {255, 76, 150, 29, 1},
       "luma"},
      {PixelSource::Rgb, PixelTarget::I, {10, 20, 30}, i32_bytes(18), "I is the rounded luma"},
      {PixelSource::Rgb, PixelTarget::F, {10, 20, 30}, f32_bytes(18150.0f / 1000.0f), "F"},
      {PixelSource::L, PixelTarget::F, {200}, f32_bytes(200.0f), "grey F"},
      {PixelSource::La, PixelTarget::I, {7, 1}, i32_bytes(7), "grey I"},
      {PixelSource::Rgbx, PixelTarget::Rgba, {1, 2, 3, 9}, {1, 2, 3, 255}, "RGBX fourth byte"},
      {PixelSource::Rgba, PixelTarget::Rgba, {10, 20, 30, 40}, {10, 20, 30, 40}, "RGBA kept"},
      {PixelSource::Rgb, PixelTarget::Rgba, {10, 20, 30}, {10, 20, 30, 255}, "opaque alpha"},
      {PixelSource::Rgba, PixelTarget::Rgb, {10, 20, 30, 40}, {10, 20, 30}, "alpha dropped"},
      {PixelSource::L, PixelTarget::Cmyk, {200}, {0, 0, 0, 55}, "grey CMYK"},
      {PixelSource::Rgb, PixelTarget::Cmyk, {0, 128, 255}, {255, 127, 0, 0}, "colour CMYK"},
      {PixelSource::Rgba, PixelTarget::Cmyk, {0, 128, 255, 7}, {255, 127, 0, 0}, "alpha ignored"},
      {PixelSource::Cmyk, PixelTarget::Rgb, {0, 0, 0, 0, 9, 80, 200, 255}, {255, 255, 255, 0, 0, 0}, "CMYK ink"},
      {PixelSource::Cmyk, PixelTarget::L, {0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0}, {255, 0, 0}, "CMYK grey"},
      {PixelSource::L16, PixelTarget::L, u16_bytes({300, 7, 255}), {255, 7, 255}, "16-bit grey clamped"},
      {PixelSource::L16, PixelTarget::La, u16_bytes({7}), {7, 255}, "16-bit grey with alpha"},
      {PixelSource::La, PixelTarget::La, {5, 9}, {5, 255}, "LA comes out opaque"},
      {PixelSource::La, PixelTarget::Rgba, {5, 9}, {5, 5, 5, 9}, "LA alpha kept in RGBA"},
      {PixelSource::La, PixelTarget::Rgb, {5, 9}, {5, 5, 5}, "LA to RGB"},
      {PixelSource::Rgba, PixelTarget::La, {255, 0, 0, 33}, {76, 33}, "RGBA alpha kept in LA"},
      {PixelSource::Rgbx, PixelTarget::La, {255, 0, 0, 33}, {76, 255}, "RGBX opaque in LA"},
      {PixelSource::L, PixelTarget::La, {4}, {4, 255}, "L to LA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_scalar({c.source, c.target, 32768}, c.in), c.out) << c.what;
  }
}

// Every twin the processor runs gives the scalar twin's bytes for every
// source and target, over whole groups and every tail, and writes nothing
// past the row.
TEST(LayoutRows, TwinsMatchTheScalarTwin) {
  const auto& twins = layout_row_twins();
  std::vector<std::size_t> lengths;
  // Lengths 0 to 70 take in the empty row and, for groups of up to 64 pixels, each possible
  // leftover count. The longer lengths put more whole groups before the tail.
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {127u, 128u, 129u, 200u, 1001u}) lengths.push_back(n);
  // The upper bound is the tier detected on this machine, since a twin built for a higher one
  // could hit an illegal instruction. Tier 0 is left out of the comparison.
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const auto tier = static_cast<SimdTier>(t);
    const LayoutRow fn = twins.at(tier);
    if (fn == nullptr) continue;
    for (PixelSource s : SOURCES) {
      for (PixelTarget g : TARGETS) {
        for (std::uint32_t round : {0u, 32768u}) {
          const LayoutJob job{s, g, round};
          for (std::size_t n : lengths) {
            const Bytes in = noise(n * layout_bytes(s), static_cast<std::uint32_t>(n * 7 + round));
            const Bytes want = convert_scalar(job, in);
            // One byte longer than the row, as a guard. The rest starts at 0xA5 too, so a byte the
            // twin leaves unwritten is a mismatch unless 0xA5 is the expected value.
            Bytes got(want.size() + 1, 0xA5);
            fn(job, in.data(), got.data(), n);
            ASSERT_EQ(got.back(), 0xA5) << "wrote past the row";
            got.pop_back();
            ASSERT_EQ(got, want) << mavrel::support::tier_name(tier) << ", source " << static_cast<int>(s)
                                 << ", target " << static_cast<int>(g) << ", " << n << " pixels";
          }
        }
      }
    }
  }
}

// Two pages, the second unreadable: a row placed to end where the first does
// faults on any read past its last byte.
class GuardedRow {
 public:
  // Both pages are mapped readable and writable, then the second loses all access. Protection
  // works on whole pages, hence the size from sysconf. base_ stays null unless both calls succeed,
  // and that is what ok() reports.
  GuardedRow() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* at = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) {
      base_ = static_cast<std::uint8_t*>(at);
      if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
        // A half-made guard is unmapped here and base_ cleared, so the destructor does not unmap
        // it a second time.
        munmap(base_, 2 * page_);
        base_ = nullptr;
      }
    }
  }
  ~GuardedRow() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedRow(const GuardedRow&) = delete;
  GuardedRow& operator=(const GuardedRow&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::size_t page() const { return page_; }
  // `bytes` copied to end at the unreadable page.
  const std::uint8_t* place(const Bytes& bytes) {
    // The bytes must fit in one page. With a 4096-byte page, 9 bytes start at offset 4087. An
    // empty row yields a pointer to the unreadable page itself, so even one read faults. Each call
    // reuses the end of the same page and overwrites what an earlier call placed there.
    std::uint8_t* at = base_ + page_ - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

// Every twin reads a row's own bytes and no more: rows (and alpha bands)
// ending at an unreadable page give the scalar twin's bytes.
TEST(LayoutRows, TwinsReadNothingPastTheRow) {
  // Two guards, because a row and its alpha band are in use at once and each has to end at its own
  // unreadable page.
  GuardedRow row, band_row;
  ASSERT_TRUE(row.ok() && band_row.ok());
  // The longest row is 200 pixels of at most 4 bytes, 800 in all, and place() relies on it fitting
  // in a page.
  ASSERT_LE(4 * 200u, row.page());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {95u, 96u, 97u, 98u, 127u, 128u, 129u, 130u, 200u}) lengths.push_back(n);
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const auto tier = static_cast<SimdTier>(t);
    const LayoutRow fn = layout_row_twins().at(tier);
    const AlphaRow alpha = alpha_row_twins().at(tier);
    for (PixelSource s : SOURCES) {
      for (std::size_t n : lengths) {
        // The scalar functions read this ordinary copy and the twins read the guarded one, so a
        // fault points at a twin.
        const Bytes bytes = noise(n * layout_bytes(s), static_cast<std::uint32_t>(n * 5 + 1));
        const std::uint8_t* in = row.place(bytes);
        if (fn != nullptr) {
          for (PixelTarget g : TARGETS) {
            const LayoutJob job{s, g, 32768};
            Bytes got(n * layout_bytes(g));
            fn(job, in, got.data(), n);
            ASSERT_EQ(got, convert_scalar(job, bytes))
                << mavrel::support::tier_name(tier) << ", source " << static_cast<int>(s) << ", target "
                << static_cast<int>(g) << ", " << n << " pixels";
          }
        }
        if (alpha != nullptr && s != PixelSource::L16 && s != PixelSource::Rgbx) {
          const Bytes band_bytes = noise(n, static_cast<std::uint32_t>(n + 17));
          const std::uint8_t* band = band_row.place(band_bytes);
          // A null band asks for the job's constant, here 77; otherwise each pixel takes its alpha
          // from the band. The cast gives both list elements one type, without which the list
          // could not be deduced.
          for (const std::uint8_t* b : {static_cast<const std::uint8_t*>(nullptr), band}) {
            const AlphaJob job{s, 77};
            Bytes want(n * alpha_output_bytes(s)), got(want.size());
            alpha_row_scalar(job, bytes.data(), b == nullptr ? nullptr : band_bytes.data(), want.data(), n);
            alpha(job, in, b, got.data(), n);
            ASSERT_EQ(got, want) << mavrel::support::tier_name(tier) << ", alpha rows of source "
                                 << static_cast<int>(s) << ", band " << (b != nullptr) << ", " << n << " pixels";
          }
        }
      }
    }
  }
}

// Every RGB triple, with and without rounding: the vector sums are exact.
TEST(LayoutRows, LumaTwinsAgreeOnEveryTriple) {
  const auto& twins = layout_row_twins();
  // The buffers hold the 65536 red and green pairs for one blue value and are refilled for the
  // next, so 256 rounds cover 16777216 triples without keeping them all in memory.
  Bytes px(65536 * 3), want(65536), got(65536);
  for (int blue = 0; blue < 256; ++blue) {
    for (std::size_t i = 0; i < 65536; ++i) {
      px[3 * i] = static_cast<std::uint8_t>(i & 255);
      px[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
      px[3 * i + 2] = static_cast<std::uint8_t>(blue);
    }
    for (std::uint32_t c : {0u, 32768u}) {
      const LayoutJob job{PixelSource::Rgb, PixelTarget::L, c};
      layout_row_scalar(job, px.data(), want.data(), 65536);
      for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
        const LayoutRow fn = twins.at(static_cast<SimdTier>(t));
        if (fn == nullptr) continue;
        fn(job, px.data(), got.data(), 65536);
        ASSERT_EQ(got, want) << "blue " << blue << ", rounding " << c << ", tier " << t;
      }
    }
  }
}

// Every pair of ink and K byte: the 16-bit lanes undo the ink as the scalar
// rule does.
TEST(LayoutRows, CmykTwinsAgreeOnEveryInkAndK) {
  Bytes px(65536 * 4);
  for (std::size_t i = 0; i < 65536; ++i) {
    // The low byte of i is the ink and the high byte K, so each pair occurs once. The other
    // channels carry different inks, yet they also meet each value with each K: 7 * i modulo 256
    // runs through all byte values because 7 is odd.
    px[4 * i] = static_cast<std::uint8_t>(i & 255);
    px[4 * i + 1] = static_cast<std::uint8_t>(255 - (i & 255));
    px[4 * i + 2] = static_cast<std::uint8_t>((i * 7) & 255);
    px[4 * i + 3] = static_cast<std::uint8_t>(i >> 8);
  }
  const LayoutJob job{PixelSource::Cmyk, PixelTarget::Rgb, 32768};
  const Bytes want = convert_scalar(job, px);
  for (std::size_t i = 0; i < 65536; ++i) {
    ASSERT_EQ(want[3 * i], cmyk_ink_to_rgb(px[4 * i], px[4 * i + 3]));
  }
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const LayoutRow fn = layout_row_twins().at(static_cast<SimdTier>(t));
    if (fn == nullptr) continue;
    Bytes got(want.size());
    fn(job, px.data(), got.data(), 65536);
    ASSERT_EQ(got, want) << "tier " << t;
  }
}

// An image above the parallel threshold, rows on the pool, gives the bytes of
// one scalar pass, and the raster of the target's storage.
TEST(LayoutRows, ImageRowsOnThePoolMatchOneScalarPass) {
  const std::uint32_t w = 611, h = 503;
  const Bytes in = noise(std::size_t{w} * h * 3, 5);
  auto image = mavrel::raster::raw_bytes_to_image(w, h, mavrel::raster::Samples<std::uint8_t>(in.begin(), in.end()), 3,
                                                  false);
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(holds_layout(*image, PixelSource::Rgb));
  EXPECT_FALSE(holds_layout(*image, PixelSource::Rgba));
  for (PixelTarget g : {PixelTarget::Rgba, PixelTarget::L, PixelTarget::La}) {
    const LayoutJob job{PixelSource::Rgb, g, 32768};
    auto out = convert_layout(*image, job);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->image.tag(), layout_storage(g));
    EXPECT_EQ(out->tier, layout_row_twins().pick().tier);
    // The scalar pass takes the picture as one row of 611 * 503 = 307333 pixels, so equality also
    // shows that the output rows lie back to back and in order, with no padding.
    const auto bytes = out->image.as_bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), convert_scalar(job, in));
  }
}

TEST(PutAlphaRows, ScalarBytesOfEachSource) {
  struct AlphaCase {
    PixelSource source;
    Bytes in;
    Bytes band;  // empty: the constant 200
    Bytes out;
  };
  // The alpha byte of La and Rgba input is replaced, not blended. Cmyk becomes RGB on the way: K
  // 100 leaves 155 of 255, so ink 128 gives 127 * 155 / 255 = 77.2, stored as 77, and ink 64 gives
  // 191 * 155 / 255 = 116.1, stored as 116.
  const std::vector<AlphaCase> cases = {
      {PixelSource::L, {7, 8}, {}, {7, 200, 8, 200}},
      {PixelSource::La, {10, 20}, {}, {10, 200}},
      {PixelSource::La, {10, 20}, {33}, {10, 33}},
      {PixelSource::Rgb, {1, 2, 3}, {9}, {1, 2, 3, 9}},
      {PixelSource::Rgba, {1, 2, 3, 4}, {}, {1, 2, 3, 200}},
      {PixelSource::Cmyk, {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 128, 64, 0, 100},
       {},
       {255, 255, 255, 200, 0, 255, 255, 200, 0, 0, 0, 200, 77, 116, 155, 200}},
  };
  for (const AlphaCase& c : cases) {
    const std::size_t n = c.in.size() / layout_bytes(c.source);
    Bytes out(n * alpha_output_bytes(c.source));
    alpha_row_scalar({c.source, 200}, c.in.data(), c.band.empty() ? nullptr : c.band.data(), out.data(), n);
    EXPECT_EQ(out, c.out) << static_cast<int>(c.source);
  }
}

// Every alpha twin gives the scalar twin's bytes, with a constant and with a
// band, over whole groups and every tail, and writes nothing past the row.
TEST(PutAlphaRows, TwinsMatchTheScalarTwin) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {128u, 129u, 1001u}) lengths.push_back(n);
  for (int t = 1; t <= static_cast<int>(mavrel::support::detected_tier()); ++t) {
    const AlphaRow fn = alpha_row_twins().at(static_cast<SimdTier>(t));
    if (fn == nullptr) continue;
    for (PixelSource s : {PixelSource::L, PixelSource::La, PixelSource::Rgb, PixelSource::Rgba, PixelSource::Cmyk}) {
      for (bool with_band : {false, true}) {
        for (std::size_t n : lengths) {
          const AlphaJob job{s, static_cast<std::uint8_t>(n * 13)};
          const Bytes in = noise(n * layout_bytes(s), static_cast<std::uint32_t>(n + 3));
          // A seed different from the row's keeps the band from equalling an L row, which would
          // hide a twin that took its alpha from the wrong input.
          const Bytes band = noise(n, static_cast<std::uint32_t>(n + 11));
          const std::uint8_t* b = with_band ? band.data() : nullptr;
          Bytes want(n * alpha_output_bytes(s));
          alpha_row_scalar(job, in.data(), b, want.data(), n);
          Bytes got(want.size() + 1, 0xA5);
          fn(job, in.data(), b, got.data(), n);
          ASSERT_EQ(got.back(), 0xA5) << "wrote past the row";
          got.pop_back();
          ASSERT_EQ(got, want) << "tier " << t << ", source " << static_cast<int>(s) << ", band " << with_band << ", "
                               << n << " pixels";
        }
      }
    }
  }
}

}  // namespace
