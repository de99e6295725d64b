/*
 * Supplies the 8-bit views and the counting and search loops that the histogram code and row
 * scanners work on. bytes8_of and grey8_of give a view of an image together with whatever keeps
 * its memory alive; count_bands_parallel counts such samples, in pieces on the worker pool when
 * scan_pieces finds the image large enough. The two byte searches test 32 bytes at a time and then
 * settle on the exact byte.
 */
#include "ops/analysis_scan.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ops/histogram.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::analysis {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;

// Pieces of at least this many pixels; enough of them for the pool to
// balance.
constexpr std::size_t MIN_PIECE_PIXELS = 65536;
constexpr std::size_t PIECES_PER_WORKER = 4;

Bytes8 owned(DynamicImage image, std::size_t bands) {
  Bytes8 b;
  // The size is read before the move empties image, and samples is taken from the moved-to image,
  // which b itself holds.
  b.pixels = std::size_t{image.width()} * image.height();
  b.owned.emplace(std::move(image));
  b.samples = b.owned->as_bytes();
  b.bands = bands;
  return b;
}

}  // namespace

Bytes8 bytes8_of(const compute::SharedPixels& pixels) {
  const DynamicImage& px = *pixels;
  switch (px.tag()) {
    case DynamicTag::ImageLuma8:
    case DynamicTag::ImageLumaA8:
    case DynamicTag::ImageRgb8:
    case DynamicTag::ImageRgba8: {
      Bytes8 b;
      b.keep = pixels;
      b.samples = px.as_bytes();
      b.bands = px.channels();
      b.pixels = std::size_t{px.width()} * px.height();
      return b;
    }
    case DynamicTag::ImageLuma16: return owned(DynamicImage(px.to_luma8()), 1);
    case DynamicTag::ImageLumaA16: return owned(DynamicImage(px.to_luma_alpha8()), 2);
    case DynamicTag::ImageRgb16: return owned(DynamicImage(px.to_rgb8()), 3);
    default: return owned(DynamicImage(px.to_rgba8()), 4);
  }
}

Bytes8 grey8_of(const compute::SharedPixels& pixels) {
  if (pixels->tag() == DynamicTag::ImageLuma8) return bytes8_of(pixels);
  return owned(DynamicImage(pixels->to_luma8()), 1);
}

std::size_t scan_pieces(std::size_t pixels) {
  if (pixels < support::PARALLEL_MIN_PIXELS) return 1;
  const std::size_t workers = support::worker_count();
  if (workers <= 1) return 1;
  // With 8 workers and 1,000,000 pixels this is min(32, 15) = 15 pieces.
  return std::max<std::size_t>(1, std::min(workers * PIECES_PER_WORKER, pixels / MIN_PIECE_PIXELS));
}

void count_bands_parallel(std::span<const std::uint8_t> samples, std::size_t pixels, std::size_t bands,
                          std::span<const std::uint8_t> mask, std::span<std::uint64_t> counts) {
  const std::size_t pieces = scan_pieces(pixels);
  if (pieces <= 1) return count_bands(samples, pixels, bands, mask, counts);
  // Rounded up so that the pieces cover all pixels: 1,000,000 in 15 pieces gives 66,667 each, the
  // last one slightly shorter.
  const std::size_t per = (pixels + pieces - 1) / pieces;
  // Each piece counts into its own 256 * bands slots, so the workers share no counter.
  std::vector<std::uint64_t> partial(pieces * 256 * bands, 0);
  auto done = support::parallel_for(pieces, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t from = std::min(pixels, k * per);
      const std::size_t n = std::min(pixels, from + per) - from;
      // A piece that starts past the end of a mask counts nothing (an empty
      // mask would mean every pixel).
      if (!mask.empty() && from >= mask.size()) continue;
      const auto piece_mask = mask.empty() ? mask : mask.subspan(from);
      count_bands(samples.subspan(from * bands), n, bands, piece_mask,
                  std::span<std::uint64_t>(partial).subspan(k * 256 * bands, 256 * bands));
    }
  });
  // counts is untouched until the merge, so a failed parallel run can be redone here from the
  // start.
  if (!done) return count_bands(samples, pixels, bands, mask, counts);
  for (std::size_t k = 0; k < pieces; ++k) {
    for (std::size_t i = 0; i < 256 * bands; ++i) counts[i] += partial[k * 256 * bands + i];
  }
}

std::size_t first_nonzero_byte(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    // The block is only known to hold a non-zero byte; the loop below finds which.
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return i;
  }
  return n;
}

std::size_t last_nonzero_byte(const std::uint8_t* p, std::size_t n) {
  std::size_t i = n;
  while (i >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i - 32, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    i -= 32;
  }
  while (i > 0) {
    --i;
    if (p[i] != 0) return i;
  }
  // n is never a valid index, so it marks that every byte is 0.
  return n;
}

}  // namespace mavrel::ops::analysis
