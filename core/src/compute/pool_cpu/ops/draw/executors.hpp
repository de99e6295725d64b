#pragma once
// CPU executors of the ten drawing operations, and the draw batch that paints
// a run of drawing operations into one shared target.
//
// Each executor checks the record's kind (ValueError "expected DrawLine" ...,
// without a trailing word), makes a target from the image (draw_target.hpp),
// draws its shape and returns the target as a raster: images in a storage
// without a draw layout come back as 8-bit RGBA. Geometry never fails; the
// only other error is the coordinate order of rounded rectangles.
#include <span>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult cpu_draw_line(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_rectangle(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_rounded_rect(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_ellipse(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_circle(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_polygon(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_arc(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_chord(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_pieslice(const DynamicImage& image, const ImageOp& op, ModeName mode);
ExecutorResult cpu_draw_point(const DynamicImage& image, const ImageOp& op, ModeName mode);

// Draws `ops` in order into one target made from `image`. Every record is
// checked first: a kind that is not a drawing kind is ValueError "non-draw
// operation in draw batch", a rounded rectangle with x1 < x0 or y1 < y0 the
// executor's message; the first failing record decides and nothing is drawn.
ExecutorResult draw_batch(const DynamicImage& image, std::span<const ImageOp> ops, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
