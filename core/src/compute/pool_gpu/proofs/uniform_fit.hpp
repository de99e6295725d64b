#pragma once
// Filtered Fits of "F" images whose samples are all one value.
//
// The CPU resamples a Fit's window of an "F" image in double precision: a
// horizontal pass over every source row, then a vertical pass down every
// column, each output the sum of its taps in the order of the window's
// tables, rounded to single (ops/kvx_resize_box.cpp). On an image of one
// value every source row is the same row, so one row of the horizontal pass
// stands for all of them; when that row gives the value back at every
// output, every column of the intermediate is the value too, and one column
// of the vertical pass stands for all columns. The proof runs the CPU's own
// scalar passes with the CPU's tables of the Fit's window on that row and
// that column. When both give the sample back, bit for bit, at every output,
// the CPU's Fit is the sample everywhere whichever of its paths it takes
// (the identity and the whole-pixel crop copy the source, a skipped pass
// copies its input), and the GPU may write that sample.
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_gpu {

// True for exactly one Fit with a filter other than Nearest under the mode
// "F", on a tightly stored ImageRgba8 source of 1 to 16,777,216 pixels whose
// every sample is bit for bit the first, a finite value other than -0, onto
// a non-zero target of at most 16,777,216 pixels, when the CPU's horizontal
// pass of one source row and its vertical pass of one column of the sample
// both give the sample back at every output. False otherwise, also when a
// window table would reach outside the source (which the CPU reports as an
// internal error) or building it fails.
bool f_uniform_fit_proof(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode);

}  // namespace mavrel::compute::pool_gpu
