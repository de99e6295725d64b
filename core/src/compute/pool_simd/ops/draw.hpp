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

// The span-write counts of a drawing record (DrawLine .. DrawPoint) on the
// image, or none where its executor refuses it; and their telemetry: the
// path "vector" with the counts, or "scalar-control" when no block was
// written. A run of drawing records is painted by the CPU's draw batch in
// one pass (mod.cpp), each record reporting its own counts.
struct DrawCounts {
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
};
std::optional<DrawCounts> simd_draw_counts(const DynamicImage& image, const ImageOp& op, ModeName mode);
void report_draw_counts(const DrawCounts& counts);

// Whether the executor of the record's kind (PutPixel or a drawing kind)
// draws on an image of this storage, mode, size and byte length rather than
// refusing it: the support test of these kinds. Pure.
bool simd_draw_accepts(DynamicTag tag, ModeName mode, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                       const ImageOp& op);

}  // namespace mavrel::compute::pool_simd
