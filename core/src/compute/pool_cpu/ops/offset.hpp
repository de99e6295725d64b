#pragma once
// CPU executor of Offset: the image content shifted by (dx, dy) pixels with
// wrap-around, what leaves one edge coming back at the opposite edge.
#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// Offset ("expected Offset op"): output pixel (x, y) is source pixel
// ((x - dx) mod w, (y - dy) mod h), whole pixels of every storage (16-bit
// grey included), in the source's size and storage. Runs on the calling
// thread; an empty image is copied.
ExecutorResult op_chops_offset(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
