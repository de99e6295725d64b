#pragma once
// SIMD executors of PutPixel and the ten drawing operations (DrawLine,
// DrawRectangle, DrawRoundedRect, DrawEllipse, DrawCircle, DrawPolygon,
// DrawArc, DrawChord, DrawPieslice, DrawPoint).
//
// They take the draw layouts ("1", "L", "P"; "LA", "PA"; "RGB", "HSV",
// "YCbCr" and "RGBA" on three bytes, the RGBA ink blended by its alpha when
// the record asks; "RGBA", "RGBa", "RGBX", "CMYK", "I" and "F" on four),
// on images whose rows hold at least 16 bytes, and refuse the rest (the
// compute core then runs the operation on the CPU back end). The pixels are
// the CPU back end's own: the same scan converters and span writers, the
// shapes painted over the pool in bands of rows. Each executor reports the
// costs of its span writes (draw_counts.hpp) with the path "vector", or
// "scalar-control" when no span reaches the image.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

ExecutorResult simd_put_pixel(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_line(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_rectangle(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_rounded_rect(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_ellipse(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_circle(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_polygon(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_arc(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_chord(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_pieslice(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult simd_draw_point(const DynamicImage& image, const ImageOp& op, ModeName mode);

// The span-write counts of a drawing record (DrawLine .. DrawPoint) and
// their telemetry: the path "vector" with the counts, or "scalar-control"
// when no block was written.
struct DrawCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
  friend bool operator==(const DrawCounts&, const DrawCounts&) = default;
};
void report_draw_counts(const DrawCounts& counts);

// Paints drawing records that their executors accept into a copy of the
// image with the CPU's draw batch (in one pass, as the CPU pipeline paints
// a run), while their counts are worked out beside it on the pool; `counts`
// receives one entry per record. With the calling thread's telemetry off the
// shapes are only painted and every count stays 0.
ExecutorResult simd_draw_records(const DynamicImage& image, std::span<const ImageOp> ops, ModeName mode,
                                 std::vector<DrawCounts>& counts);

// Whether the executor of the record's kind (PutPixel or a drawing kind)
// draws on an image of this storage, mode, size and byte length rather than
// refusing it: the support test of these kinds. Pure.
bool simd_draw_accepts(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                       const ImageOp& op);

}  // namespace mavrel::compute::pool_simd
