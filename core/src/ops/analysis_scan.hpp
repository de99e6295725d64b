#pragma once
// Pieces shared by the analysis modules (histograms and statistics, colour
// counting, extrema and bounding boxes): the 8-bit form of an image's
// pixels, read in place where the storage already is 8-bit, band counting
// spread over the pool, and zero-byte scans.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "compute/materialized.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::ops::analysis {

// Interleaved 8-bit samples of an image: the stored samples of an 8-bit
// storage (kept alive by `keep`), or the conversion held in `owned`.
struct Bytes8 {
  compute::SharedPixels keep;
  std::optional<raster::DynamicImage> owned;
  std::span<const std::uint8_t> samples;
  std::size_t bands = 1;
  std::size_t pixels = 0;
};

// The bands of the storage as 8-bit samples: 8-bit storages as stored;
// 16-bit grey through to_luma8, 16-bit grey with alpha through
// to_luma_alpha8, 16-bit RGB through to_rgb8, and 16-bit RGBA and the float
// storages through to_rgba8.
Bytes8 bytes8_of(const compute::SharedPixels& pixels);

// The 8-bit grey samples: in place for ImageLuma8, else through to_luma8.
Bytes8 grey8_of(const compute::SharedPixels& pixels);

// count_bands (ops/histogram.hpp) split over the pool for large images; the
// counts are those of one pass.
void count_bands_parallel(std::span<const std::uint8_t> samples, std::size_t pixels, std::size_t bands,
                          std::span<const std::uint8_t> mask, std::span<std::uint64_t> counts);

// Index of the first / last non-zero byte of p[0..n), or n when all are 0.
std::size_t first_nonzero_byte(const std::uint8_t* p, std::size_t n);
std::size_t last_nonzero_byte(const std::uint8_t* p, std::size_t n);

// The number of pieces a scan of `pixels` pixels is cut into for the pool:
// 1 below the parallel threshold or with one worker.
std::size_t scan_pieces(std::size_t pixels);

}  // namespace mavrel::ops::analysis
