#pragma once
// SIMD executors of the table-driven operations whose tables come from the
// image itself or from a palette order: Autocontrast, Equalize (both kinds)
// and RemapPalette. The tables are built by the CPU back end's builders, so
// that both back ends map with the same table.
#include "compute/pool_simd/ops/frame.hpp"

namespace mavrel::compute::pool_simd {

// Autocontrast and Equalize: "L" and "RGB" rasters whose sample count is
// width × height × bands; an empty raster is a copy ("native-copy").
ExecutorResult simd_autocontrast(const DynamicImage& image, const ImageOp& op, ModeName mode);
// Identity tables give a copy ("native-copy"); one band of at most 4,096
// bytes is mapped byte by byte ("scalar-lut").
ExecutorResult simd_equalize(const DynamicImage& image, const ImageOp& op, ModeName mode);
// RemapPalette: "L" and "P" grey storage, an order of at most 256 entries.
ExecutorResult simd_remap_palette(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_simd
