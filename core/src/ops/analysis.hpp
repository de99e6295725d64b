#pragma once
// The numbers that describe an image's pixel distribution: histograms (with
// an optional mask), entropy, per-band statistics, and the row scanners of
// the bounding box of RGB images.
//
// Everything reads the image's computed pixels and appends nothing to it. A
// mask is an image of mode "L" or "1" of the image's size; a pixel counts
// only where the mask's 8-bit grey sample is not 0.
//
// Bands as counted here, by storage: 8-bit storages as stored; 16-bit grey
// through its 8-bit grey form, 16-bit grey with alpha through its 8-bit form,
// 16-bit RGB through 8-bit RGB, and 16-bit RGBA and both float storages
// through 8-bit RGBA (four bands).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::ops::analysis {

// 256 counts per band, band after band.
using Histogram = std::vector<std::uint32_t>;

// The histogram of the image. Modes "I" and "F" give 256 bins spread between
// the image's own minimum and maximum (no mask allowed: ValueError "image has
// wrong mode"; no pixel: ValueError "min/max not given"); 16-bit grey of the
// "I;16" family counts the bytes of the first half of each row (see the
// .cpp). Mask errors: ValueError "images do not match" (size, checked
// first), "bad transparency mask" (mode).
CoreResult<Histogram> image_histogram(const image::CoreImage& image, const image::CoreImage* mask);

// -sum p log2(p) over the non-zero bins of the 8-bit band histogram of the
// image (no special rule for "I", "F" or "I;16"), p = count / total of all
// bands; -0.0 for one colour or no counted pixel.
CoreResult<double> image_entropy(const image::CoreImage& image, const image::CoreImage* mask);

// 256 bins of the words of an "F" or "I" storage read as floats / signed
// integers, spread between their minimum and maximum; all 0 when the two are
// equal.
std::vector<std::uint32_t> float_histogram(const raster::DynamicImage& pixels);
std::vector<std::uint32_t> int32_histogram(const raster::DynamicImage& pixels);

// Count, sum, sum of squares, mean, median, rms, variance, standard
// deviation, minimum and maximum of one band, in bin units.
struct BandStats {
  double count = 0, sum = 0, sum2 = 0, mean = 0, median = 0, rms = 0, var = 0, stddev = 0, min = 0, max = 0;
};

// The nine statistics, one entry per band.
struct ImageStatValues {
  std::vector<std::int64_t> count;
  std::vector<double> sum, sum2, mean;
  std::vector<std::int64_t> median;
  std::vector<double> rms, var, stddev;
  std::vector<std::pair<std::int64_t, std::int64_t>> extrema;
};

// Statistics of a histogram cut into bands of 256 entries (the last may be
// shorter): an empty band has median 255 and extrema (255, 0), and the
// variance is never negative.
ImageStatValues image_stat_from_histogram(std::span<const double> histogram);

// The per-band records regrouped; doubles become integers by truncation,
// saturating, NaN giving 0.
ImageStatValues histogram_band_stats(std::span<const BandStats> bands);

// The statistics behind Image.stat_formatted. With a mask: the masked
// histogram through image_stat_from_histogram. Without: "I" and "F" images
// (by the record's own mode name) from their words spread over 256 bins;
// 8-bit storages and the "I;16" family from the histogram; other 16-bit and
// float storages from their 8-bit forms; an empty band then has median 0.
CoreResult<ImageStatValues> image_stat(const image::CoreImage& image, const image::CoreImage* mask);

// Row cursor over an image of three bytes a pixel.
struct RgbRowCursor {
  const std::uint8_t* start = nullptr;
  std::size_t remaining = 0;  // bytes
  std::size_t row_bytes = 0;
};

// The first row at or after the cursor with a pixel that has a non-zero
// byte: (row number, leftmost such pixel, rightmost such pixel); the cursor
// and `row` move past it. None when no such row remains.
struct NonzeroRow {
  std::size_t row = 0, left = 0, right = 0;
};
std::optional<NonzeroRow> first_nonzero_row_rgb(RgbRowCursor& cursor, std::size_t& row);

// The index, from the cursor's start, of the last row with a non-zero byte;
// the cursor then ends before that row. None when there is none.
std::optional<std::size_t> last_nonzero_row_rgb(RgbRowCursor& cursor);

}  // namespace mavrel::ops::analysis
