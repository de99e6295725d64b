#pragma once
// The draw target: a private working copy of an image's pixels that every CPU
// drawing operation paints into, with one pixel-writing rule per layout, and
// the shape operations that paint into it.
//
// A target holds one of five layouts (8-bit grey, grey with alpha, RGB, RGBA,
// and 16-bit grey) and one flag byte: for RGB the blend flag (the ink is
// mixed into the pixel by its alpha byte), for 16-bit grey the big-endian
// flag (the ink's two bytes are stored swapped). Images in any other storage
// are drawn on as 8-bit RGBA.
//
// Inks are u32 values whose bytes, lowest first, are the first to fourth
// channel (grey or red, green, blue, alpha); an optional ink is absent or an
// ink. Shape coordinates are signed 32-bit; every shape clips against the
// target before it writes, so nothing outside is touched and geometry never
// fails: empty, reversed or overflowing boxes simply paint fewer pixels.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/draw/draw_span.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu::draw {

using Ink = std::uint32_t;
using OptionalInk = std::optional<Ink>;
using Point = PointI32;

enum class DrawLayout : std::uint8_t { Luma8, LumaA8, Rgb8, Rgba8, Luma16 };

class DrawTarget {
 public:
  // `image` must hold one of the five layouts (make_draw_target chooses).
  DrawTarget(raster::DynamicImage image, std::uint8_t flag);

  DrawTarget(DrawTarget&&) noexcept = default;
  DrawTarget& operator=(DrawTarget&&) noexcept = default;

  // A view of rows [lo, hi) of this target (hi <= height): the same pixels
  // and flag, with writes to every other row dropped. Shapes compute as on
  // the whole target, so each view paints exactly the whole target's pixels
  // of its rows; views of disjoint rows may paint at the same time. The view
  // must not outlive this target and is never turned into an image.
  DrawTarget row_view(std::uint32_t lo, std::uint32_t hi);
  // The rows that writes reach: [row_lo, row_hi), the whole height but in a view.
  std::uint32_t row_lo() const { return row_lo_; }
  std::uint32_t row_hi() const { return row_hi_; }

  DrawLayout layout() const { return layout_; }
  std::uint8_t flag() const { return flag_; }
  void set_flag(std::uint8_t flag) { flag_ = flag; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  // One pixel; the caller guarantees x < width and y < height (a row outside
  // a view's rows is dropped).
  void put_pixel(std::uint32_t x, std::uint32_t y, Ink ink);
  // Pixels x0 .. x1 (inclusive) of row y, each exactly as put_pixel writes
  // it; the caller guarantees x0 <= x1 < width and y < height.
  void put_span(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, Ink ink) {
    if (y < row_lo_ || y >= row_hi_) return;
    const std::uint64_t key = std::uint64_t{ink} | (std::uint64_t{flag_} << 32) | (std::uint64_t{1} << 40);
    if (key != span_key_) prepare_span(ink, key);
    const std::size_t n = std::size_t{x1} - x0 + 1;
    std::uint8_t* dst = data_ + (std::size_t{y} * width_ + x0) * bpp_;
    if (span_store_ != nullptr) {
      span_store_(dst, block_, n);
    } else {
      blend_span(dst, n, ink);
    }
  }
  // Pixels from x0 to x1 of row y (inclusive, signed), clipped to the
  // target; nothing for a row outside or an empty range.
  void paint_span(std::int64_t y, std::int64_t x0, std::int64_t x1, Ink ink);

  // Calls f(write, bytes_per_pixel, data) with `write(pixel)` storing `ink`
  // into the pixel starting at `pixel` exactly as put_pixel does, chosen
  // once for the layout and flag (for loops that walk many pixels). The
  // writer knows no rows, so views refuse it.
  template <class F>
  void visit_writer(Ink ink, F&& f) {
    invariant(row_lo_ == 0 && row_hi_ == height_, "raw pixel writer on a row view of a draw target");
    visit_row_writer(ink, std::forward<F>(f));
  }
  // visit_writer for a caller that writes only rows [row_lo, row_hi), which
  // views allow.
  template <class F>
  void visit_row_writer(Ink ink, F&& f) {
    const auto b = [ink](unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); };
    switch (layout_) {
      case DrawLayout::Luma8:
        f([v = b(0)](std::uint8_t* p) { *p = v; }, std::size_t{1}, data_);
        return;
      case DrawLayout::LumaA8:
        f([g = b(0), a = b(3)](std::uint8_t* p) { p[0] = g, p[1] = a; }, std::size_t{2}, data_);
        return;
      case DrawLayout::Rgb8:
        if (flag_ == 0) {
          f([r = b(0), g = b(1), bl = b(2)](std::uint8_t* p) { p[0] = r, p[1] = g, p[2] = bl; }, std::size_t{3}, data_);
        } else {
          f([r = b(0), g = b(1), bl = b(2), a = std::uint32_t{b(3)}](std::uint8_t* p) {
            const auto mix = [a](std::uint8_t k, std::uint8_t old) {
              return static_cast<std::uint8_t>((std::uint32_t{k} * a + std::uint32_t{old} * (255u - a) + 127u) / 255u);
            };
            p[0] = mix(r, p[0]), p[1] = mix(g, p[1]), p[2] = mix(bl, p[2]);
          }, std::size_t{3}, data_);
        }
        return;
      case DrawLayout::Rgba8:
        f([v0 = b(0), v1 = b(1), v2 = b(2), v3 = b(3)](std::uint8_t* p) { p[0] = v0, p[1] = v1, p[2] = v2, p[3] = v3; },
          std::size_t{4}, data_);
        return;
      case DrawLayout::Luma16: {
        const auto v = static_cast<std::uint16_t>(ink & 0xFFFFu);
        const auto s = flag_ ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
        f([lo = static_cast<std::uint8_t>(s), hi = static_cast<std::uint8_t>(s >> 8)](std::uint8_t* p) {
          p[0] = lo, p[1] = hi;
        }, std::size_t{2}, data_);
        return;
      }
    }
  }

  // The target as the raster variant it holds.
  raster::DynamicImage into_image() &&;

  // --- Shapes (one-pixel and wide lines, polygons, ellipses, arcs,
  // chords, pie slices, rectangles). Widths are pixel counts. ---

  // A line of `width` pixels; widths 0 and 1 give the one-pixel line.
  void line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Ink ink, std::uint32_t width);
  // A polygon closed from the last point to the first: the fill, then an
  // outline of `width` pixels that stays inside the filled shape.
  void polygon(std::span<const Point> points, OptionalInk fill, OptionalInk outline, std::uint32_t width);
  // The ring of width w of the ellipse inscribed in the box (both corners
  // inclusive); a width of at least (x1 - x0) + (y1 - y0) fills it. Every
  // pixel of the ring is painted exactly once.
  void ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t w, Ink ink);
  // Angle-bounded parts of the ellipse of the box; angles in degrees, 0 to
  // +x, growing toward +y (down the image).
  void arc(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start, double end, Ink ink,
           std::uint32_t width);
  void chord(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start, double end,
             OptionalInk fill, OptionalInk outline, std::uint32_t width);
  void pieslice(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double start, double end,
                OptionalInk fill, OptionalInk outline, std::uint32_t width);
  // A box (corners inclusive) with an outline growing inward.
  void rectangle(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalInk fill,
                 OptionalInk outline, std::uint32_t width);
  // A box with round corners of `radius` pixels; x1 >= x0 and y1 >= y0.
  void rounded_rectangle(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, double radius,
                         OptionalInk fill, OptionalInk outline, std::uint32_t width);

 private:
  DrawTarget() = default;

  raster::DynamicImage image_;  // empty in a view
  std::uint8_t* data_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  DrawLayout layout_ = DrawLayout::Luma8;
  std::uint8_t bpp_ = 1;  // bytes a pixel
  std::uint8_t flag_ = 0;
  std::uint32_t row_lo_ = 0;
  std::uint32_t row_hi_ = 0;
  // 64 pixels of the last span ink, ready to be stored by span_store_ (the
  // ink and flag they were built for in span_key_; a bit above them marks
  // them valid). No store for blended RGB, whose spans mix pixel by pixel.
  std::uint64_t span_key_ = 0;
  SpanStore span_store_ = nullptr;
  alignas(32) std::uint8_t block_[256] = {};

  void prepare_span(Ink ink, std::uint64_t key);
  static void blend_span(std::uint8_t* p, std::size_t n, Ink ink);
};

// A target over a copy of `image`: grey, grey with alpha and RGBA as they
// are; RGB with the blend flag `blend`; 16-bit grey with the big-endian flag
// set exactly when `mode` is "I;16B"; every other variant converted to RGBA.
DrawTarget make_draw_target(const raster::DynamicImage& image, std::uint8_t blend, std::optional<std::string_view> mode);

// True when both are present with the same four bytes, or both absent.
inline bool same_ink(OptionalInk a, OptionalInk b) { return a == b; }

// Whether an outline is drawn beside a fill: present, a width other than 0,
// and not a present fill of the same four bytes.
inline bool outline_drawn(OptionalInk fill, OptionalInk outline, std::uint32_t width) {
  return outline.has_value() && width != 0 && !(fill.has_value() && *fill == *outline);
}

}  // namespace mavrel::compute::pool_cpu::draw
