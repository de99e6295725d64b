// The render driver: bitmap geometry per mode, size limits, and the runs of
// the two rasterizers.
#include "fontengine/render/render.hpp"

#include <algorithm>
#include <limits>

#include "fontengine/render/mono.hpp"

namespace mavrel::fontengine {

namespace {

// Turns a positioned outline into a bitmap or an error. render_glyph answers outlines without
// points or contours itself and hands the rest to one path per kind of output: gray coverage, one
// bit per pixel, or three gray passes for subpixels. Each path derives whole-pixel geometry, tests
// it with size_allowed and bytes_allowed, allocates a zeroed buffer and lets a rasterizer write
// into it. The tests come first because the buffer sizes and the casts to 32 bits rely on them.
constexpr std::int64_t kMaxSide = 65535;
// Pixel positions stay between -2^24 and 2^24 - 1, so they still fit in 32 bits as 26.6 values:
// 16777215 * 64 is below 2^31.
constexpr std::int64_t kMaxPos = 16777215;
constexpr std::int64_t kMinPos = -16777216;

std::unexpected<FontError> overflow() { return font_error(FontErrorKind::RasterizerOverflow); }

GlyphBitmap empty_bitmap(PixelMode mode, std::int32_t left, std::int32_t top) {
  GlyphBitmap b;
  b.pixel_mode = mode;
  b.left = left;
  b.top = top;
  return b;
}

// The limits every rendered bitmap passes before its buffer is allocated:
// a glyph box of at most 65,535 pixels per side inside the coordinate range,
// and, when the size check word asks, at most ten times the size's ppem.
bool size_allowed(std::int64_t width, std::int64_t height, std::int64_t left, std::int64_t bottom, std::int64_t top,
                  RenderSizeCheck check) {
  if (width < 0 || height < 0) return false;
  if (width > kMaxSide || height > kMaxSide || top > kMaxPos || bottom < kMinPos || left < kMinPos ||
      left + width > kMaxPos) {
    return false;
  }
  // Bit 0 turns the check on, bits 16 to 31 hold the x ppem and bits 32 to 47 the y ppem. At 12
  // ppem a width of 120 passes and 121 is refused; a ppem of 0 refuses any side above 0.
  if (check & 1) {
    const std::int64_t x_ppem = static_cast<std::int64_t>((check >> 16) & 0xFFFF);
    const std::int64_t y_ppem = static_cast<std::int64_t>((check >> 32) & 0xFFFF);
    if (width > 10 * x_ppem || height > 10 * y_ppem) return false;
  }
  return true;
}

struct CBox {
  std::int64_t x_min, y_min, x_max, y_max;
};

// An empty list leaves the box inverted, with minimum above maximum, which box_allowed turns into
// negative sides and refuses.
CBox control_box(const std::vector<OutlinePoint>& points) {
  CBox b{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  for (const OutlinePoint& p : points) {
    b.x_min = std::min<std::int64_t>(b.x_min, p.x);
    b.y_min = std::min<std::int64_t>(b.y_min, p.y);
    b.x_max = std::max<std::int64_t>(b.x_max, p.x);
    b.y_max = std::max<std::int64_t>(b.y_max, p.y);
  }
  return b;
}

std::int64_t ceil_px(std::int64_t v) { return (v + 63) >> 6; }

// The pixel extent of a control box, as a producer's render box would be.
bool box_allowed(const CBox& b, std::int64_t left, std::int64_t bottom, std::int64_t top, RenderSizeCheck check) {
  return size_allowed(ceil_px(b.x_max) - (b.x_min >> 6), ceil_px(b.y_max) - (b.y_min >> 6), left, bottom, top, check);
}

bool bytes_allowed(std::int64_t pitch, std::int64_t rows) {
  // Dividing the limit avoids the overflow that pitch * rows could have for huge values; rows == 0
  // is taken first so that nothing is divided by zero.
  return pitch >= 0 && rows >= 0 && (rows == 0 || pitch <= kMaxGlyphBitmapBytes / rows);
}

// Expects o.box in whole pixels and the points placed relative to it, as finish_boxes leaves them;
// the other modes measure the points instead.
FontResult<GlyphBitmap> render_normal(RenderOutline& ro, RenderSizeCheck check, GrayCellPool& pool) {
  FontOutline& o = ro.outline;
  const std::int64_t width = std::int64_t{o.box[2]} - o.box[0];
  const std::int64_t height = std::int64_t{o.box[3]} - o.box[1];
  if (!size_allowed(width, height, ro.left, ro.bottom, ro.top, check)) return overflow();
  if (width == 0 || height == 0) return empty_bitmap(PixelMode::Gray, 0, 0);

  GlyphBitmap out;
  out.width = static_cast<std::int32_t>(width);
  out.rows = static_cast<std::int32_t>(height);
  out.pitch = static_cast<std::int32_t>(width);
  out.left = ro.left;
  out.top = ro.top;
  out.pixel_mode = PixelMode::Gray;

  if (o.flags & outline_flag::Overlap) {
    // Overlapping contours: 4 × 4 supersampling, each subpixel at full
    // coverage or not, so that overlaps do not add up.
    if (!(width < 8192 && height >= 0)) return overflow();
    // Within this range the factor 4 stays inside 32 bits: the largest value, 2^29 - 1, becomes
    // 2^31 - 4.
    constexpr std::int64_t lo = -(std::int64_t{1} << 29), hi = std::int64_t{1} << 29;
    for (OutlinePoint& p : o.points) {
      if (p.x < lo || p.x >= hi || p.y < lo || p.y >= hi) return overflow();
      p.x *= 4;
      p.y *= 4;
    }
    for (std::int32_t v : o.box) {
      if (v < lo || v >= hi) return overflow();
    }
    // The enlarged buffer has 16 times the bytes and must pass the limit itself: 5000 × 5000
    // pixels fit as plain gray, but need 400,000,000 bytes here and are refused.
    const std::int64_t sw = 4 * width, sh = 4 * height;
    if (!bytes_allowed(sw, sh)) return overflow();
    std::vector<std::uint8_t> super(static_cast<std::size_t>(sw * sh), 0);
    GrayTarget t;
    t.buffer = super;
    t.rows = sh;
    t.pitch = sw;
    t.flags = o.flags;
    const GrayClip clip{o.box[0] * 4, o.box[2] * 4, o.box[1] * 4, o.box[3] * 4};
    auto r = rasterize_gray(pool, t, o.points, o.tags, o.contours, o.n_contours, clip);
    if (!r) return std::unexpected(std::move(r.error()));
    out.buffer.assign(static_cast<std::size_t>(width * height), 0);
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        unsigned sum = 0;
        for (std::int64_t n = 0; n < 4; ++n) {
          const std::uint8_t* s = super.data() + (4 * y + n) * sw + 4 * x;
          // Each subpixel's coverage of 0 to 255 becomes 0 to 16, so sixteen full ones add up to
          // 256, which is clamped to 255 below; eight full ones give 128.
          sum += ((s[0] + 8u) >> 4) + ((s[1] + 8u) >> 4) + ((s[2] + 8u) >> 4) + ((s[3] + 8u) >> 4);
        }
        out.buffer[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
      }
    }
    return out;
  }

  if (!bytes_allowed(width, height)) return overflow();
  out.buffer.assign(static_cast<std::size_t>(width * height), 0);
  GrayTarget t;
  t.buffer = out.buffer;
  t.rows = height;
  t.pitch = width;
  t.flags = o.flags;
  const GrayClip clip{o.box[0], o.box[2], o.box[1], o.box[3]};
  auto r = rasterize_gray(pool, t, o.points, o.tags, o.contours, o.n_contours, clip);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

FontResult<GlyphBitmap> render_mono(RenderOutline& ro, RenderSizeCheck check) {
  FontOutline& o = ro.outline;
  const CBox b = control_box(o.points);
  if (!box_allowed(b, ro.left, ro.bottom, ro.top, check)) return overflow();
  // Keeps the pixels whose centres, at 32 of 64, lie in the box: x from 40 to 100 gives 71 >> 6 =
  // 1 and 132 >> 6 = 2 relative to ro.left, one pixel with its centre at 96.
  std::int64_t L = ro.left + ((b.x_min + 31) >> 6);
  std::int64_t R = ro.left + ((b.x_max + 32) >> 6);
  std::int64_t B = ro.bottom + ((b.y_min + 31) >> 6);
  std::int64_t T = ro.bottom + ((b.y_max + 32) >> 6);
  auto mod64 = [](std::int64_t v) { return v & 63; };
  if (L == R) {
    // No centre lies inside, so one pixel is added on the side of the boundary that holds more of
    // the box. For 40 to 80, d = -24 + 16 = -8 picks the left pixel; for 40 to 90, d = -24 + 26 =
    // 2 picks the right one.
    const std::int64_t d = (mod64(b.x_min + 31) - 31) + (mod64(b.x_max + 32) - 32);
    if (d < 0) {
      --L;
    } else {
      R = L + 1;
    }
  }
  if (B == T) {
    const std::int64_t d = (mod64(b.y_min + 31) - 31) + (mod64(b.y_max + 32) - 32);
    if (d < 0) {
      --B;
    } else {
      T = B + 1;
    }
  }
  // The points move so that the bitmap's lower left corner becomes their origin, since the
  // rasterizer is given no offset.
  const std::int64_t dx = (ro.left - L) * 64, dy = (ro.bottom - B) * 64;
  for (OutlinePoint& p : o.points) {
    p.x = static_cast<std::int32_t>(p.x + dx);
    p.y = static_cast<std::int32_t>(p.y + dy);
  }
  const std::int64_t width = R - L, rows = T - B;
  // One bit per pixel, rounded up to an even number of bytes: 1 to 16 pixels take 2 bytes, 17 take
  // 4.
  const std::int64_t pitch = ((width + 15) >> 3) & ~std::int64_t{1};
  if (!bytes_allowed(pitch, rows)) return overflow();

  GlyphBitmap out;
  out.buffer.assign(static_cast<std::size_t>(pitch * rows), 0);
  out.width = static_cast<std::int32_t>(width);
  out.rows = static_cast<std::int32_t>(rows);
  out.pitch = static_cast<std::int32_t>(pitch);
  out.left = static_cast<std::int32_t>(L);
  out.top = static_cast<std::int32_t>(T);
  out.pixel_mode = PixelMode::Mono;

  const MonoPrecision& precision = mono_precision_for(o.flags, width, rows);
  const std::uint8_t mode = mono_dropout_mode(o.flags);
  if (width != 0 && rows != 0 && o.n_contours != 0) {
    const MonoTarget target{out.buffer, out.width, out.rows, out.pitch};
    // The vertical pass spans the rows; the horizontal pass below swaps the axes and spans the
    // width. Both draw into the same buffer with the same precision.
    auto vertical = rasterize_mono(o, rows, precision, false, mode);
    if (!vertical) return std::unexpected(std::move(vertical.error()));
    sweep_mono_vertical(*vertical, target, precision);
    if (!(o.flags & outline_flag::SinglePass)) {
      auto horizontal = rasterize_mono(o, width, precision, true, mode);
      if (!horizontal) return std::unexpected(std::move(horizontal.error()));
      sweep_mono_horizontal(*horizontal, target, precision);
    }
  }
  return out;
}

FontResult<GlyphBitmap> render_lcd(RenderOutline& ro, RenderSizeCheck check, GrayCellPool& pool, bool vertical) {
  FontOutline& o = ro.outline;
  const CBox b = control_box(o.points);
  if (!box_allowed(b, ro.left, ro.bottom, ro.top, check)) return overflow();
  const std::int64_t mx = vertical ? 0 : 21, my = vertical ? 21 : 0;
  // The margin leaves room for the shifted passes. Horizontally, a box from 0 to 64 gives x0 = -1
  // and x1 = 2, so w = 3 pixels, 9 bytes and a pitch of 12.
  const std::int64_t x0 = (b.x_min - mx) >> 6, x1 = ceil_px(b.x_max + mx);
  const std::int64_t y0 = (b.y_min - my) >> 6, y1 = ceil_px(b.y_max + my);
  const std::int64_t w = x1 - x0, h = y1 - y0;

  GlyphBitmap out;
  out.left = static_cast<std::int32_t>(ro.left + x0);
  out.top = static_cast<std::int32_t>(std::int64_t{ro.top} - o.box[3] + y1);
  std::int64_t pitch;
  if (!vertical) {
    pitch = (3 * w + 3) & ~std::int64_t{3};
    if (!bytes_allowed(pitch, h)) return overflow();
    out.width = static_cast<std::int32_t>(3 * w);
    out.rows = static_cast<std::int32_t>(h);
    out.pixel_mode = PixelMode::Lcd;
    out.buffer.assign(static_cast<std::size_t>(pitch * h), 0);
  } else {
    pitch = w;
    if (!bytes_allowed(pitch, 3 * h)) return overflow();
    out.width = static_cast<std::int32_t>(w);
    out.rows = static_cast<std::int32_t>(3 * h);
    out.pixel_mode = PixelMode::LcdV;
    out.buffer.assign(static_cast<std::size_t>(3 * h * w), 0);
  }
  out.pitch = static_cast<std::int32_t>(pitch);

  if (w != 0 && h != 0 && !o.points.empty() && o.n_contours != 0) {
    // The first pass moves the outline right by 21/64, so byte 0 of a triple holds the coverage
    // about a third of a pixel to the left, and byte 2 that to the right. The terms with x0 and y0
    // bring the widened box to the clip's origin.
    static constexpr std::int64_t kShift[3] = {21, 0, -21};
    const GrayClip clip{0, static_cast<std::int32_t>(w), 0, static_cast<std::int32_t>(h)};
    for (int k = 0; k < 3; ++k) {
      GrayTarget t;
      t.buffer = out.buffer;
      t.rows = h;
      t.flags = o.flags;
      if (!vertical) {
        t.pitch = pitch;
        t.stride = 3;
        t.start = k;
        t.shift_x = -64 * x0 + kShift[k];
        t.shift_y = -64 * y0;
      } else {
        // The passes share the buffer by rows: each steps over three rows of w bytes and starts at
        // row k.
        t.pitch = 3 * w;
        t.stride = 1;
        t.start = k * w;
        t.shift_x = -64 * x0;
        t.shift_y = -64 * y0 - kShift[k];
      }
      auto r = rasterize_gray(pool, t, o.points, o.tags, o.contours, o.n_contours, clip);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

}  // namespace

FontResult<GlyphBitmap> render_glyph(RenderOutline outline, RenderMode mode, RenderSizeCheck check,
                                     GrayCellPool& pool) {
  if (outline.outline.points.empty() || outline.outline.n_contours == 0) {
    switch (mode) {
      case RenderMode::Normal:
        return empty_bitmap(PixelMode::Gray, outline.left, outline.top);
      case RenderMode::Mono: {
        GlyphBitmap b = empty_bitmap(PixelMode::Mono, 0, 1);
        b.buffer.assign(2, 0);
        b.width = 1;
        b.rows = 1;
        b.pitch = 2;
        return b;
      }
      case RenderMode::Lcd:
        return empty_bitmap(PixelMode::Lcd, 0, 0);
      case RenderMode::LcdV:
        return empty_bitmap(PixelMode::LcdV, 0, 0);
    }
  }
  switch (mode) {
    case RenderMode::Normal:
      return render_normal(outline, check, pool);
    case RenderMode::Mono:
      return render_mono(outline, check);
    case RenderMode::Lcd:
      return render_lcd(outline, check, pool, false);
    case RenderMode::LcdV:
      return render_lcd(outline, check, pool, true);
  }
  // A mode value outside the enumerators is rendered as Normal.
  return render_normal(outline, check, pool);
}

}  // namespace mavrel::fontengine
