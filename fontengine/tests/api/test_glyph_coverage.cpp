// Every glyph of three real fonts, rendered unhinted, against the exact area
// of each pixel computed here from the loaded outline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/render/render.hpp"
#include "api/load_support.hpp"
#include "raster_reference.hpp"

namespace mavrel::fontengine {
namespace {

struct Tally {
  long pixels = 0;       // pixels checked
  long straight = 0;     // of them away from curves
  long beyond_one = 0;   // straight pixels more than 1 from the exact value
  double worst_straight = 0;
};

// Pixels within reach of a curve (its control box widened by a pixel) may
// carry its flattening error: a conic chord strays at most 1/16 pixel per
// axis (an eighth of a pixel's area), a cubic one 1/8 (a quarter).
std::vector<double> tolerance_map(const testing::RefShape& shape, int width, int height) {
  std::vector<double> tol(static_cast<std::size_t>(width) * height, 0.0);
  for (const auto& c : shape.curves) {
    const int x0 = std::max(0, static_cast<int>(std::floor(c.x_min)) - 1);
    const int x1 = std::min(width - 1, static_cast<int>(std::ceil(c.x_max)));
    const int y0 = std::max(0, static_cast<int>(std::floor(c.y_min)) - 1);
    const int y1 = std::min(height - 1, static_cast<int>(std::ceil(c.y_max)));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        double& t = tol[static_cast<std::size_t>(y) * width + x];
        t = std::max(t, c.cubic ? 64.0 : 32.0);
      }
    }
  }
  return tol;
}

// Compares one pass: byte (x, y) of the bitmap (y counted from its bottom row)
// at `byte(x, y)` against the outline moved by (sx, sy) in 26.6.
template <class Byte>
void compare_pass(const FontOutline& outline, double sx, double sy, int width, int height, Byte byte, Tally& tally,
                  const std::string& what) {
  const auto shape = testing::flatten_reference(outline, sx, sy);
  const auto area = testing::exact_coverage(shape, width, height);
  const auto tol = tolerance_map(shape, width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const double want = testing::expected_gray(area[i]);
      const double diff = std::abs(byte(x, y) - want);
      ++tally.pixels;
      if (tol[i] == 0) {
        ++tally.straight;
        tally.beyond_one += diff > 1.0;
        tally.worst_straight = std::max(tally.worst_straight, diff);
        ASSERT_LE(diff, 2.5) << what << " pixel " << x << "," << y;
      } else {
        ASSERT_LE(diff, tol[i] + 1.0) << what << " pixel " << x << "," << y;
      }
    }
  }
}

void check_font(const std::string& rel) {
  for (std::uint32_t ppem : {8u, 16u, 64u}) {
    FaceTables face = testing::open_system_sfnt(rel, ppem);
    const std::uint32_t glyphs = face.parsed_tables->maxp.num_glyphs;
    ASSERT_GT(glyphs, 100u);
    Tally tally;
    for (std::uint32_t g = 0; g < glyphs; ++g) {
      const std::string what = rel + " glyph " + std::to_string(g) + " at " + std::to_string(ppem);
      for (LoadFlags mode : {LoadFlags{0}, load_flag::TargetLcd, load_flag::TargetLcdV}) {
        auto r = testing::load(face, g, load_flag::NoHinting | load_flag::Render | mode);
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error().display();
        if (!r->bitmap) continue;
        const GlyphBitmap& b = *r->bitmap;
        const FontOutline& o = *r->outline;
        if (mode == 0) {
          compare_pass(o, -64.0 * b.left, -64.0 * (b.top - b.rows), b.width, b.rows,
                       [&](int x, int y) { return b.buffer[static_cast<std::size_t>((b.rows - 1 - y) * b.pitch + x)]; },
                       tally, what);
        } else if (mode == load_flag::TargetLcd) {
          for (int k = 0; k < 3; ++k) {
            compare_pass(o, -64.0 * b.left + 21 - 21 * k, -64.0 * (b.top - b.rows), b.width / 3, b.rows,
                         [&](int x, int y) {
                           return b.buffer[static_cast<std::size_t>((b.rows - 1 - y) * b.pitch + 3 * x + k)];
                         },
                         tally, what + " lcd");
          }
        } else {
          const int h = b.rows / 3;
          for (int k = 0; k < 3; ++k) {
            compare_pass(o, -64.0 * b.left, -64.0 * (b.top - h) - 21 + 21 * k, b.width, h,
                         [&](int x, int y) {
                           return b.buffer[static_cast<std::size_t>((3 * (h - 1 - y) + k) * b.pitch + x)];
                         },
                         tally, what + " lcdv");
          }
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Away from curves a pixel is within 1 of its exact value save where the
    // truncated crossings of a pixel's edges add up (more often for the
    // counter-clockwise contours of PostScript outlines, whose negative
    // accumulation is complemented: one less than the area rounded up).
    EXPECT_LT(tally.beyond_one, tally.straight / 25) << rel << " at " << ppem << ": " << tally.beyond_one << " of "
                                                     << tally.straight << ", worst " << tally.worst_straight;
  }
}

TEST(GlyphCoverage, DejaVuSans) { check_font("truetype/dejavu/DejaVuSans.ttf"); }
TEST(GlyphCoverage, LiberationSans) { check_font("truetype/liberation2/LiberationSans-Regular.ttf"); }
TEST(GlyphCoverage, NimbusSans) { check_font("opentype/urw-base35/NimbusSans-Regular.otf"); }

// Without drop-out control a Mono pixel is set exactly when its centre lies
// inside the glyph (centres within a hair of an edge left out).
TEST(GlyphCoverage, MonoPixelCentres) {
  FaceTables face = testing::open_system_sfnt("truetype/dejavu/DejaVuSans.ttf", 16);
  GrayCellPool pool;
  for (std::uint32_t g = 0; g < face.parsed_tables->maxp.num_glyphs; g += 3) {
    auto r = testing::load(face, g, load_flag::NoHinting);
    ASSERT_TRUE(r.has_value());
    RenderOutline ro = *r->render_outline;
    if (ro.outline.points.empty()) continue;
    ro.outline.flags |= outline_flag::IgnoreDropouts | outline_flag::IncludeStubs;
    auto b = render_glyph(ro, RenderMode::Mono, 0, pool);
    ASSERT_TRUE(b.has_value());
    const auto shape = testing::flatten_reference(*r->outline, -64.0 * b->left, -64.0 * (b->top - b->rows));
    for (int row = 0; row < b->rows; ++row) {
      for (int col = 0; col < b->width; ++col) {
        const double x = col + 0.5, y = b->rows - 1 - row + 0.5;
        // Winding and distance to the edges of the flattened glyph.
        int w = 0;
        double near = 1e9;
        for (const auto& poly : shape.contours) {
          for (std::size_t k = 0; k < poly.size(); ++k) {
            const auto& p = poly[k];
            const auto& q = poly[(k + 1) % poly.size()];
            if ((p.y <= y) != (q.y <= y) && p.x + (q.x - p.x) * (y - p.y) / (q.y - p.y) > x) w += q.y > p.y ? 1 : -1;
            const double dx = q.x - p.x, dy = q.y - p.y, len2 = dx * dx + dy * dy;
            const double t = len2 > 0 ? std::clamp(((x - p.x) * dx + (y - p.y) * dy) / len2, 0.0, 1.0) : 0.0;
            near = std::min(near, std::hypot(p.x + t * dx - x, p.y + t * dy - y));
          }
        }
        if (near < 0.05) continue;
        const bool set = b->buffer[static_cast<std::size_t>(row * b->pitch + col / 8)] & (0x80 >> (col % 8));
        ASSERT_EQ(set, w != 0) << "glyph " << g << " pixel " << col << "," << row;
      }
    }
  }
}

}  // namespace
}  // namespace mavrel::fontengine
