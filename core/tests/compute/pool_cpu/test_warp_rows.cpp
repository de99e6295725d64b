// The vector builds of the Rotate and Transform rows against the baseline
// build: the same bytes for every row kind, map and filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "compute/pool_cpu/ops/rotate.hpp"
#include "compute/pool_cpu/ops/transform.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"

using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;

namespace {

constexpr std::size_t W = 37;
constexpr std::size_t H = 23;
constexpr std::size_t OUT = 61;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The builds this processor can run, the baseline first.
std::vector<const WarpRowKernels*> builds() {
  std::vector<const WarpRowKernels*> out{&warp_row_kernels_baseline()};
  for (const WarpRowKernels* k : {warp_row_kernels_fma(), warp_row_kernels_avx512()}) {
    if (k != nullptr) out.push_back(k);
  }
  return out;
}

std::vector<WarpMap> maps() {
  std::vector<WarpMap> out;
  WarpMap affine;
  affine.a = 0.61, affine.b = 0.23, affine.c = -3.3, affine.d = -0.27, affine.e = 0.58, affine.f = 4.1;
  out.push_back(affine);
  WarpMap persp = affine;
  persp.kind = MapKind::Perspective;
  persp.g = 0.003;
  persp.h = -0.002;
  out.push_back(persp);
  for (MapKind k : {MapKind::QuadPlain, MapKind::QuadFused}) {
    WarpMap q;
    q.kind = k;
    q.q = quad_coefficients({-2.5, 1.5, 3.0, 30.0, 40.0, 25.0, 35.0, -3.0}, OUT, 19);
    out.push_back(q);
  }
  return out;
}

}  // namespace

namespace {

// A straight row against the plain one of the same premultiplied source:
// every sampled pixel is the plain pixel un-premultiplied, every fill pixel
// the fill as given (the test fills are no straight form of themselves).
void expect_straight(const std::vector<std::uint8_t>& plain, const std::vector<std::uint8_t>& straight,
                     std::size_t ch, std::array<std::uint8_t, 4> fill) {
  for (std::size_t i = 0; i < plain.size(); i += ch) {
    const std::uint8_t* p = plain.data() + i;
    const std::uint8_t* s = straight.data() + i;
    if (std::equal(p, p + ch, fill.begin())) {
      ASSERT_TRUE(std::equal(s, s + ch, fill.begin())) << "pixel " << i / ch;
      continue;
    }
    const std::uint32_t a = p[ch - 1];
    ASSERT_EQ(s[ch - 1], a);
    for (std::size_t c = 0; c + 1 < ch; ++c) {
      const std::uint32_t want = a == 0 ? p[c] : std::min<std::uint32_t>(p[c] * 255u / a, 255u);
      ASSERT_EQ(s[c], want) << "pixel " << i / ch << " channel " << c;
    }
  }
}

}  // namespace

TEST(PoolCpuWarpRows, VectorBuildsGiveTheBaselineBytes) {
  const std::vector<const WarpRowKernels*> all = builds();
  if (all.size() == 1) GTEST_SKIP() << "no vector build for this processor";
  const WarpRowKernels& base = *all[0];
  for (std::size_t build = 1; build < all.size(); ++build) {
    const WarpRowKernels* fused = all[build];
    const std::vector<std::uint8_t> src = random_bytes(W * H * 4, 7);
    std::vector<std::uint16_t> src16(W * H);
    std::memcpy(src16.data(), src.data(), src16.size() * 2);
    for (ResampleFilter f : {ResampleFilter::Nearest, ResampleFilter::Bilinear, ResampleFilter::Bicubic}) {
      for (const WarpMap& m : maps()) {
        for (std::size_t ch = 1; ch <= 4; ++ch) {
          WarpRowJob job;
          job.src = src.data();
          job.w = W;
          job.h = H;
          job.ch = ch;
          job.width = OUT;
          job.map = m;
          job.filter = f;
          job.nearest = f == ResampleFilter::Nearest;
          job.fill = {1, 2, 3, 4};
          for (std::size_t y = 0; y < 19; ++y) {
            std::vector<std::uint8_t> a(OUT * ch), b(OUT * ch);
            base.map_u8(job, y, a.data());
            fused->map_u8(job, y, b.data());
            ASSERT_EQ(a, b) << int(f) << " " << int(m.kind) << " ch " << ch << " row " << y;
            if ((ch == 2 || ch == 4) && !job.nearest) {
              WarpRowJob straight = job;
              straight.straight = true;
              std::vector<std::uint8_t> sa(OUT * ch), sb(OUT * ch);
              base.map_u8(straight, y, sa.data());
              fused->map_u8(straight, y, sb.data());
              ASSERT_EQ(sa, sb) << "straight " << int(f) << " " << int(m.kind) << " ch " << ch << " row " << y;
              expect_straight(a, sa, ch, {1, 2, 3, 4});
            }
            if (ch == 4 && !job.nearest) {
              for (bool fl : {false, true}) {
                job.scalar_float = fl;
                base.map_scalar(job, y, a.data());
                fused->map_scalar(job, y, b.data());
                ASSERT_EQ(a, b);
              }
            }
          }
        }
        WarpRowJob job16;
        job16.src = src16.data();
        job16.w = W;
        job16.h = H;
        job16.width = OUT;
        job16.map = m;
        job16.filter = f;
        job16.nearest = f == ResampleFilter::Nearest;
        for (std::size_t y = 0; y < 19; ++y) {
          std::vector<std::uint16_t> a(OUT), b(OUT);
          base.map_u16(job16, y, a.data());
          fused->map_u16(job16, y, b.data());
          ASSERT_EQ(a, b);
        }
      }
      if (f == ResampleFilter::Nearest) continue;
      TurnRowJob t;
      t.src = src.data();
      t.w = W;
      t.h = H;
      t.width = OUT;
      t.k = {0.866025403784439, -0.5, 8.2, 0.5, 0.866025403784439, -9.7};
      t.filter = f;
      t.fill = {9, 8, 7, 6};
      for (std::size_t ch = 1; ch <= 4; ++ch) {
        t.ch = ch;
        for (std::size_t y = 0; y < 29; ++y) {
          std::vector<std::uint8_t> a(OUT * ch), b(OUT * ch);
          base.turn_u8(t, y, a.data());
          fused->turn_u8(t, y, b.data());
          ASSERT_EQ(a, b) << "turn ch " << ch << " row " << y;
          if (ch == 2 || ch == 4) {
            TurnRowJob straight = t;
            straight.straight = true;
            std::vector<std::uint8_t> sa(OUT * ch), sb(OUT * ch);
            base.turn_u8(straight, y, sa.data());
            fused->turn_u8(straight, y, sb.data());
            ASSERT_EQ(sa, sb) << "straight turn ch " << ch << " row " << y;
            expect_straight(a, sa, ch, ch == 2 ? std::array<std::uint8_t, 4>{9, 8, 0, 0} : std::array<std::uint8_t, 4>{9, 8, 7, 6});
          }
          if (ch == 4) {
            for (bool fl : {false, true}) {
              t.scalar_float = fl;
              base.turn_scalar(t, y, a.data());
              fused->turn_scalar(t, y, b.data());
              ASSERT_EQ(a, b);
            }
          }
        }
      }
      t.src = src16.data();
      t.ch = 1;
      for (std::size_t y = 0; y < 29; ++y) {
        std::vector<std::uint16_t> a(OUT), b(OUT);
        base.turn_u16(t, y, a.data());
        fused->turn_u16(t, y, b.data());
        ASSERT_EQ(a, b);
      }
    }
  }
}

// Maps without rotation or shear may take their source columns from a table
// worked out once; every row then holds the bytes of the pixel-by-pixel
// walk, in every build, with columns and rows falling outside the source.
TEST(PoolCpuWarpRows, ColumnTableGivesThePixelWalkBytes) {
  struct Scale {
    double a, c, e, f;
  };
  const Scale scales[] = {
      {0.5, 0.0, 0.5, 0.0},     // twice the size
      {0.37, -2.6, 0.41, -3.2},  // columns and rows before the source
      {1.7, 4.4, 1.3, 2.9},      // columns and rows past it
      {-0.8, 30.0, -0.6, 20.0},  // mirrored both ways
      {0.0, 5.5, 1.0, 0.25},     // every column from one source column
  };
  const std::vector<std::uint8_t> src = random_bytes(W * H * 4, 11);
  std::vector<std::uint16_t> src16(W * H);
  std::memcpy(src16.data(), src.data(), src16.size() * 2);
  for (const WarpRowKernels* k : builds()) {
    for (const Scale& s : scales) {
      for (bool nearest : {true, false}) {
        for (std::size_t ch = 1; ch <= 5; ++ch) {  // ch 5: one 16-bit sample
          const bool wide = ch == 5;
          WarpRowJob job;
          job.src = wide ? static_cast<const void*>(src16.data()) : src.data();
          job.w = W;
          job.h = H;
          job.ch = wide ? 1 : ch;
          job.width = OUT;
          job.map.a = s.a, job.map.c = s.c, job.map.e = s.e, job.map.f = s.f;
          job.filter = nearest ? ResampleFilter::Nearest : ResampleFilter::Bilinear;
          job.nearest = nearest;
          job.fill = {1, 2, 3, 4};
          std::vector<ScaledColumn> columns(OUT);
          scaled_columns(job, columns.data());
          for (std::size_t y = 0; y < 41; ++y) {
            std::vector<std::uint16_t> a(OUT * job.ch), b(OUT * job.ch);
            job.columns = nullptr;
            if (wide) {
              k->map_u16(job, y, a.data());
            } else {
              k->map_u8(job, y, reinterpret_cast<std::uint8_t*>(a.data()));
            }
            job.columns = columns.data();
            if (wide) {
              k->map_u16(job, y, b.data());
            } else {
              k->map_u8(job, y, reinterpret_cast<std::uint8_t*>(b.data()));
            }
            ASSERT_EQ(a, b) << "a " << s.a << " nearest " << nearest << " ch " << ch << " row " << y;
            if (wide || nearest || (ch != 2 && ch != 4)) continue;
            // Straight rows: the table's runs of inside columns are made
            // straight together, the fill columns between them left as given.
            WarpRowJob straight = job;
            straight.straight = true;
            std::vector<std::uint8_t> sa(OUT * ch), sb(OUT * ch);
            straight.columns = nullptr;
            k->map_u8(straight, y, sa.data());
            straight.columns = columns.data();
            k->map_u8(straight, y, sb.data());
            ASSERT_EQ(sa, sb) << "straight a " << s.a << " ch " << ch << " row " << y;
          }
        }
      }
    }
  }
}

// Whole turned rows of every build against the baseline taken one pixel at
// a time (a one-pixel row has no run of inside pixels to find and no vector
// step), on random sources, sizes, turns, centres and tiles of the row: the
// pixels along the source's edges, the fill around the turned image, rows
// that miss the source, and turns whose coefficients are not finite. Pixels
// of the row outside the tile stay as they were.
TEST(PoolCpuWarpRows, TurnedRowsMatchTheSamplerPixelByPixel) {
  std::mt19937 rng(2024);
  const auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 40}, {37, 23}, {64, 3}, {17, 16}};
  const double angles[] = {30.0, -30.0, 1e-7, 0.01, 89.99, 90.5, 179.9, 270.3, 45.0, 135.0, 315.0};
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<const WarpRowKernels*> all = builds();
  const WarpRowKernels& base = *all[0];
  for (int round = 0; round < 160; ++round) {
    const Size size = round < 40 ? sizes[round % std::size(sizes)]
                                 : Size{static_cast<std::uint32_t>(1 + below(70)),
                                        static_cast<std::uint32_t>(1 + below(50))};
    double angle = round % 3 == 0 ? angles[below(std::size(angles))] : real(-360.0, 360.0);
    std::optional<std::array<double, 2>> center;
    std::optional<std::array<double, 2>> translate;
    if (below(3) == 0) center = std::array<double, 2>{real(-1.0, size.w + 1.0), real(-1.0, size.h + 1.0)};
    if (below(3) == 0) translate = std::array<double, 2>{real(-20.0, 20.0), real(-20.0, 20.0)};
    if (round == 50) angle = std::numeric_limits<double>::quiet_NaN();
    if (round == 51) translate = std::array<double, 2>{inf, 0.0};
    if (round == 52) center = std::array<double, 2>{0.0, -inf};
    const RotateCoefficients rc = rotate_coefficients(size.w, size.h, angle, below(2) == 0, center, translate);
    const std::size_t out_w = std::clamp<std::size_t>(rc.width, 1, 90);
    const std::size_t out_h = std::clamp<std::size_t>(rc.height, 1, 60);
    const std::size_t ch = 1 + below(5);  // 5: one 16-bit sample
    const bool wide = ch == 5;
    const std::size_t bytes = wide ? 2 : ch;
    const std::vector<std::uint8_t> src = random_bytes(std::size_t{size.w} * size.h * bytes, 100 + round);
    TurnRowJob job;
    job.src = src.data();
    job.w = size.w;
    job.h = size.h;
    job.ch = wide ? 1 : ch;
    job.k = {rc.a, rc.b, rc.c, rc.d, rc.e, rc.f};
    job.filter = below(4) == 0 ? ResampleFilter::Bicubic : ResampleFilter::Bilinear;
    for (auto& f : job.fill) f = static_cast<std::uint16_t>(below(wide ? 65536 : 256));
    job.straight = (ch == 2 || ch == 4) && below(2) == 0;
    const auto run = [&](const WarpRowKernels& k, const TurnRowJob& j, std::size_t y, std::uint8_t* row) {
      if (wide) {
        k.turn_u16(j, y, reinterpret_cast<std::uint16_t*>(row));
      } else {
        k.turn_u8(j, y, row);
      }
    };
    for (std::size_t y = 0; y < out_h; ++y) {
      const std::size_t begin = below(3) == 0 ? below(out_w) : 0;
      const std::size_t end = below(3) == 0 ? begin + 1 + below(out_w - begin) : out_w;
      std::vector<std::uint8_t> want(out_w * bytes, 0xA5);
      for (std::size_t x = begin; x < end; ++x) {
        TurnRowJob one = job;
        one.x_begin = x;
        one.width = x + 1;
        run(base, one, y, want.data());
      }
      TurnRowJob tile = job;
      tile.x_begin = begin;
      tile.width = end;
      for (std::size_t b = 0; b < all.size(); ++b) {
        std::vector<std::uint8_t> got(out_w * bytes, 0xA5);
        run(*all[b], tile, y, got.data());
        ASSERT_EQ(got, want) << "round " << round << " build " << b << " source " << size.w << "x" << size.h
                             << " angle " << angle << " channels " << ch << " row " << y << " pixels " << begin
                             << "-" << end;
      }
    }
  }
}

// Three-byte pixels are read four bytes at a time where a byte follows
// them: rows whose taps reach the source's last pixel read nothing past the
// end of the source (here the end of a page followed by an unreadable one)
// and give the baseline's bytes.
TEST(PoolCpuWarpRows, ThreeByteRowsStopAtTheSourceEnd) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_LE(W * H * 3, page);
  void* at = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(at, MAP_FAILED);
  struct Unmap {
    void* at;
    std::size_t size;
    ~Unmap() { munmap(at, size); }
  } unmap{at, 2 * page};
  auto* base = static_cast<std::uint8_t*>(at);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  std::uint8_t* src = base + page - W * H * 3;
  const std::vector<std::uint8_t> bytes = random_bytes(W * H * 3, 13);
  std::memcpy(src, bytes.data(), bytes.size());

  const std::vector<const WarpRowKernels*> all = builds();
  // The identity, a shift by a fraction (the bottom right pixel then has both
  // neighbours, the last of them the source's last pixel), one that moves
  // that pixel to output column 31 (the end of a group of eight, of four and
  // of two), a slight turn, and one that leaves the bottom right corner last:
  // each has pixel groups whose lower right tap is the last pixel.
  const TurnMap turns[] = {{1.0, 0.0, 0.0, 0.0, 1.0, 0.0},
                           {1.0, 0.0, -0.3, 0.0, 1.0, -0.3},
                           {1.0, 0.0, 4.7, 0.0, 1.0, -0.3},
                           {0.9998, -0.02, 0.6, 0.02, 0.9998, -0.4},
                           {0.97, 0.05, 1.9, -0.05, 0.97, 2.3}};
  for (const TurnMap& k : turns) {
    TurnRowJob t;
    t.src = src;
    t.w = W;
    t.h = H;
    t.ch = 3;
    t.width = W;
    t.k = k;
    t.fill = {9, 8, 7, 6};
    for (std::size_t y = 0; y < H; ++y) {
      std::vector<std::uint8_t> want(W * 3);
      all[0]->turn_u8(t, y, want.data());
      for (const WarpRowKernels* b : all) {
        std::vector<std::uint8_t> got(W * 3);
        b->turn_u8(t, y, got.data());
        ASSERT_EQ(got, want) << "turn row " << y;
      }
    }
    WarpRowJob job;
    job.src = src;
    job.w = W;
    job.h = H;
    job.ch = 3;
    job.width = W;
    job.map.a = k.a, job.map.b = k.b, job.map.c = k.c, job.map.d = k.d, job.map.e = k.e, job.map.f = k.f;
    job.filter = ResampleFilter::Bilinear;
    job.nearest = false;
    job.fill = {1, 2, 3, 4};
    std::vector<ScaledColumn> columns(W);
    const bool scaled = k.b == 0.0 && k.d == 0.0;
    if (scaled) scaled_columns(job, columns.data());
    for (std::size_t y = 0; y < H; ++y) {
      std::vector<std::uint8_t> want(W * 3);
      all[0]->map_u8(job, y, want.data());
      for (const WarpRowKernels* b : all) {
        std::vector<std::uint8_t> got(W * 3);
        b->map_u8(job, y, got.data());
        ASSERT_EQ(got, want) << "map row " << y;
        if (scaled) {
          WarpRowJob table = job;
          table.columns = columns.data();
          b->map_u8(table, y, got.data());
          ASSERT_EQ(got, want) << "column table row " << y;
        }
      }
    }
  }
}
