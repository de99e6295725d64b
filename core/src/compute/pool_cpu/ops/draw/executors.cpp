#include "compute/pool_cpu/ops/draw/executors.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/draw/draw_target.hpp"
#include "support/checked.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu {

namespace {

using draw::DrawLayout;
using draw::DrawTarget;
using K = ImageOpKind;

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Records carry widths in 32-bit fields read as unsigned pixel counts.
constexpr std::uint32_t width_of(std::int32_t field) { return static_cast<std::uint32_t>(field); }

// ValueError "expected <kind name>" (drawing kinds carry no trailing word).
CoreError draw_kind_mismatch(ImageOpKind served) {
  std::string text = "expected ";
  text += op_kind_name(served);
  return CoreError::ValueError(std::move(text));
}

std::optional<CoreError> rounded_rect_order(const ImageOp::DrawRoundedRect& p) {
  if (p.x1 < p.x0) return CoreError::ValueError("x1 must be greater than or equal to x0");
  if (p.y1 < p.y0) return CoreError::ValueError("y1 must be greater than or equal to y0");
  return std::nullopt;
}

bool is_line_or_point(ImageOpKind kind) { return kind == K::DrawLine || kind == K::DrawPoint; }

// The filled ellipse of a box, then its ring, as the ellipse and circle
// operations draw them; nothing for a reversed or overflowing box.
void draw_box_ellipse(DrawTarget& t, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                      OptionalColor fill, OptionalColor outline, std::uint32_t width) {
  const std::int64_t a = std::int64_t{x1} - x0;
  const std::int64_t b = std::int64_t{y1} - y0;
  if (a < 0 || b < 0 || a > I32_MAX || b > I32_MAX) return;
  if (fill) t.ellipse(x0, y0, x1, y1, static_cast<std::int32_t>(std::min<std::int64_t>(a + b, I32_MAX)), *fill);
  if (draw::outline_drawn(fill, outline, width)) {
    t.ellipse(x0, y0, x1, y1, static_cast<std::int32_t>(std::min<std::uint32_t>(width, I32_MAX)), *outline);
  }
}

// One drawing record painted into the target; `mode` is the image's mode.
void draw_one(DrawTarget& t, const ImageOp& op, ModeName mode) {
  switch (op.kind()) {
    case K::DrawLine: {
      const auto& p = *op.get_if<ImageOp::DrawLine>();
      t.line(p.x0, p.y0, p.x1, p.y1, p.ink, width_of(p.width));
      return;
    }
    case K::DrawRectangle: {
      const auto& p = *op.get_if<ImageOp::DrawRectangle>();
      t.rectangle(p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width));
      return;
    }
    case K::DrawRoundedRect: {
      const auto& p = *op.get_if<ImageOp::DrawRoundedRect>();
      t.rounded_rectangle(p.x0, p.y0, p.x1, p.y1, p.radius, p.fill, p.outline, width_of(p.width));
      return;
    }
    case K::DrawEllipse: {
      const auto& p = *op.get_if<ImageOp::DrawEllipse>();
      draw_box_ellipse(t, p.x0, p.y0, p.x1, p.y1, p.fill, p.outline, width_of(p.width));
      return;
    }
    case K::DrawCircle: {
      const auto& p = *op.get_if<ImageOp::DrawCircle>();
      // The box wraps around in 32 bits; an overflowing extent draws nothing.
      auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
      const std::int32_t x0 = wrap(std::int64_t{p.cx} - p.radius);
      const std::int32_t x1 = wrap(std::int64_t{p.cx} + p.radius);
      const std::int32_t y0 = wrap(std::int64_t{p.cy} - p.radius);
      const std::int32_t y1 = wrap(std::int64_t{p.cy} + p.radius);
      draw_box_ellipse(t, x0, y0, x1, y1, p.fill, p.outline, width_of(p.width));
      return;
    }
    case K::DrawPolygon: {
      const auto& p = *op.get_if<ImageOp::DrawPolygon>();
      const OptionalColor outline = mode && *mode == "F" ? std::nullopt : p.outline;
      if (p.points) {
        t.polygon(*p.points, p.fill, outline, width_of(p.width));
      }
      return;
    }
    case K::DrawArc: {
      const auto& p = *op.get_if<ImageOp::DrawArc>();
      if (p.ink) t.arc(p.x0, p.y0, p.x1, p.y1, p.start, p.end, *p.ink, width_of(p.width));
      return;
    }
    case K::DrawChord: {
      const auto& p = *op.get_if<ImageOp::DrawChord>();
      t.chord(p.x0, p.y0, p.x1, p.y1, p.start, p.end, p.fill, p.outline, width_of(p.width));
      return;
    }
    case K::DrawPieslice: {
      const auto& p = *op.get_if<ImageOp::DrawPieslice>();
      t.pieslice(p.x0, p.y0, p.x1, p.y1, p.start, p.end, p.fill, p.outline, width_of(p.width));
      return;
    }
    case K::DrawPoint: {
      const auto& p = *op.get_if<ImageOp::DrawPoint>();
      if (!p.points) return;
      for (const PointI32& q : *p.points) {
        if (q.x >= 0 && q.y >= 0 && static_cast<std::uint32_t>(q.x) < t.width() &&
            static_cast<std::uint32_t>(q.y) < t.height()) {
          t.put_pixel(static_cast<std::uint32_t>(q.x), static_cast<std::uint32_t>(q.y), p.ink);
        }
      }
      return;
    }
    default:
      return;
  }
}

std::uint8_t blend_of(const ImageOp& op) {
  return std::visit(
      [](const auto& p) -> std::uint8_t {
        if constexpr (requires { p.blend; }) {
          return p.blend ? 1 : 0;
        } else {
          return 0;
        }
      },
      op.payload());
}

// Rows a band of a parallel batch holds at least.
constexpr std::uint32_t MIN_BAND_ROWS = 32;

// Rows [first, last] that hold every pixel a record can paint, for the
// records a row view may pass over; none when not worked out (points, and
// rounded rectangles, whose corner arcs can reach past a short box).
std::optional<std::pair<std::int64_t, std::int64_t>> row_extent(const ImageOp& op) {
  auto box = [](std::int64_t y0, std::int64_t y1) {
    return std::optional<std::pair<std::int64_t, std::int64_t>>({std::min(y0, y1), std::max(y0, y1)});
  };
  switch (op.kind()) {
    case K::DrawLine: {
      // A wide line's corners lie within its width of the end points.
      const auto& p = *op.get_if<ImageOp::DrawLine>();
      const std::int64_t w = width_of(p.width);
      return box(std::min(p.y0, p.y1) - w, std::max(p.y0, p.y1) + w);
    }
    case K::DrawRectangle: {
      // An outline wider than half a short box paints its side columns on
      // rows up to its width past the box.
      const auto& p = *op.get_if<ImageOp::DrawRectangle>();
      const std::int64_t w = width_of(p.width);
      return box(std::min<std::int64_t>(p.y0, std::int64_t{p.y1} - w), std::max<std::int64_t>(p.y1, std::int64_t{p.y0} + w));
    }
    case K::DrawEllipse: return box(op.get_if<ImageOp::DrawEllipse>()->y0, op.get_if<ImageOp::DrawEllipse>()->y1);
    case K::DrawArc: return box(op.get_if<ImageOp::DrawArc>()->y0, op.get_if<ImageOp::DrawArc>()->y1);
    case K::DrawChord: return box(op.get_if<ImageOp::DrawChord>()->y0, op.get_if<ImageOp::DrawChord>()->y1);
    case K::DrawPieslice: return box(op.get_if<ImageOp::DrawPieslice>()->y0, op.get_if<ImageOp::DrawPieslice>()->y1);
    case K::DrawCircle: {
      // The box as draw_one wraps it.
      const auto& p = *op.get_if<ImageOp::DrawCircle>();
      auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
      return box(wrap(std::int64_t{p.cy} - p.radius), wrap(std::int64_t{p.cy} + p.radius));
    }
    case K::DrawPolygon: {
      const auto& p = *op.get_if<ImageOp::DrawPolygon>();
      if (!p.points || p.points->empty()) return std::nullopt;
      std::int64_t lo = (*p.points)[0].y, hi = lo;
      for (const PointI32& q : *p.points) {
        lo = std::min<std::int64_t>(lo, q.y);
        hi = std::max<std::int64_t>(hi, q.y);
      }
      return box(lo, hi);
    }
    default: return std::nullopt;
  }
}

// The records drawn in order into `t`, the flag set for each. A row view
// passes over the records whose rows all lie outside its own.
void draw_records(DrawTarget& t, std::span<const ImageOp> ops, ModeName mode) {
  const bool big_endian_mode = mode && *mode == "I;16B";
  const bool view = t.row_lo() != 0 || t.row_hi() != t.height();
  for (const ImageOp& op : ops) {
    if (view) {
      if (const auto rows = row_extent(op); rows && (rows->second < t.row_lo() || rows->first >= t.row_hi())) continue;
    }
    if (t.layout() == DrawLayout::Rgb8) {
      t.set_flag(blend_of(op));
    } else if (t.layout() == DrawLayout::Luma16) {
      t.set_flag(big_endian_mode && is_line_or_point(op.kind()) ? 1 : 0);
    }
    draw_one(t, op, mode);
  }
}

ExecutorResult run_single(const DynamicImage& image, const ImageOp& op, ModeName mode, ImageOpKind served) {
  if (op.kind() != served) return std::unexpected(draw_kind_mismatch(served));
  if (served == K::DrawRoundedRect) {
    if (auto e = rounded_rect_order(*op.get_if<ImageOp::DrawRoundedRect>())) return std::unexpected(std::move(*e));
  }
  if (served == K::DrawArc && !op.get_if<ImageOp::DrawArc>()->ink) return image.clone();
  DrawTarget t = draw::make_draw_target(image, blend_of(op), mode);
  // Only lines and points write their ink byte-swapped into "I;16B".
  if (t.layout() == DrawLayout::Luma16 && !is_line_or_point(served)) t.set_flag(0);
  draw_one(t, op, mode);
  return std::move(t).into_image();
}

}  // namespace

ExecutorResult cpu_draw_line(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawLine);
}
ExecutorResult cpu_draw_rectangle(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawRectangle);
}
ExecutorResult cpu_draw_rounded_rect(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawRoundedRect);
}
ExecutorResult cpu_draw_ellipse(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawEllipse);
}
ExecutorResult cpu_draw_circle(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawCircle);
}
ExecutorResult cpu_draw_polygon(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawPolygon);
}
ExecutorResult cpu_draw_arc(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawArc);
}
ExecutorResult cpu_draw_chord(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawChord);
}
ExecutorResult cpu_draw_pieslice(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawPieslice);
}
ExecutorResult cpu_draw_point(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return run_single(image, op, mode, K::DrawPoint);
}

ExecutorResult draw_batch(const DynamicImage& image, std::span<const ImageOp> ops, ModeName mode) {
  for (const ImageOp& op : ops) {
    if (op.kind() < K::DrawLine || op.kind() > K::DrawPoint) {
      return std::unexpected(CoreError::ValueError("non-draw operation in draw batch"));
    }
    if (const auto* p = op.get_if<ImageOp::DrawRoundedRect>()) {
      if (auto e = rounded_rect_order(*p)) return std::unexpected(std::move(*e));
    }
  }
  DrawTarget t = draw::make_draw_target(image, 0, mode);
  // Large targets are drawn in bands of rows on the pool: every band runs
  // every record on a view of its rows, so each pixel gets the writes, in
  // order, that the whole batch gives it.
  const std::size_t workers = support::worker_count();
  const bool banded = workers > 1 && std::uint64_t{t.width()} * t.height() >= support::PARALLEL_MIN_PIXELS &&
                      t.height() >= 2 * MIN_BAND_ROWS;
  if (!banded) {
    draw_records(t, ops, mode);
    return std::move(t).into_image();
  }
  const std::size_t bands = std::min<std::size_t>(workers * 2, t.height() / MIN_BAND_ROWS);
  const std::uint64_t h = t.height();
  auto done = from_pool(support::parallel_for(bands, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      DrawTarget view = t.row_view(static_cast<std::uint32_t>(h * b / bands),
                                   static_cast<std::uint32_t>(h * (b + 1) / bands));
      draw_records(view, ops, mode);
    }
  }));
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(t).into_image();
}

}  // namespace mavrel::compute::pool_cpu
