#pragma once
// CPU executors of the one-image channel operations: Constant (a grey image
// of one value), Duplicate (a copy) and InvertChops (every sample
// complemented). All three run on the calling thread; none reads the mode.
#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// An ImageLuma8 of the input's size filled with the record's value,
// whatever the input's storage; no sample of the input is read.
ExecutorResult op_chops_constant(const DynamicImage& image, const ImageOp& op, ModeName mode);
// A copy of the input in a buffer of its own.
ExecutorResult op_chops_duplicate(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Every sample complemented, alpha included, in the input's variant: 255 - v
// for 8-bit samples, 65535 - v for 16-bit ones and 1 - v for float ones (a
// wide sample is never relabelled as bytes).
ExecutorResult op_chops_invert_chops(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
