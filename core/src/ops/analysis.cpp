/*
 * Turns an image's pixels into 256-bin counts and derives entropy and per-band statistics from
 * them. image_histogram and image_entropy fetch the pixels, check the mask if there is one, and
 * count; image_stat picks a path by mask, carried mode name and storage, fills one BandStats per
 * band and hands them to histogram_band_stats, which regroups them by statistic. Failures come
 * back as CoreError values, and a failed allocation in these three becomes a MemoryError. The two
 * row scanners stand apart: they work on a cursor that the caller keeps between calls.
 */
#include "ops/analysis.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "image/modes/mode.hpp"
#include "image/modes/mode_family.hpp"
#include "ops/analysis_scan.hpp"
#include "ops/histogram.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::analysis {
namespace {

using image::CoreImage;
using raster::DynamicImage;
using raster::DynamicTag;

// log2(e): multiplying a natural logarithm by it gives the base-2 logarithm that entropy needs.
constexpr double LOG2_E = 1.4426950408889634;

std::unexpected<CoreError> value_error(const char* m) { return std::unexpected(CoreError::ValueError(m)); }

// Truncation toward zero, saturating at the signed 64-bit limits; NaN 0.
std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  return support::saturate_cast<std::int64_t>(std::trunc(v));
}

// The 8-bit grey samples of a mask of the image's size.
CoreResult<Bytes8> mask_samples(const CoreImage& mask, std::uint32_t width, std::uint32_t height) {
  auto px = mask.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  // The size is tested before the mode, so a mask wrong in both ways reports the size. Equal sizes
  // also let the counting code index the mask with the image's own pixel offsets.
  if ((*px)->width() != width || (*px)->height() != height) return value_error("images do not match");
  auto mode = image::image_mode_name(mask);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "L" && *mode != "1") return value_error("bad transparency mask");
  return grey8_of(*px);
}

bool is_i16_name(const std::string& mode) { return image::is_i16_mode(mode); }

// The "I;16" byte histogram: per row, the first `width` bytes of the 16-bit
// samples, low byte first ("I;16B": high byte first), each byte at its
// position x standing for the point (x, y) of the mask.
Histogram i16_byte_histogram(const raster::L16Buffer& buffer, bool big_endian, std::span<const std::uint8_t> mask) {
  std::array<std::uint64_t, 256> counts{};
  const std::uint32_t width = buffer.width();
  const std::uint32_t height = buffer.height();
  const std::span<const std::uint16_t> samples = buffer.samples();
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint16_t* row = samples.data() + y * width;
    const std::uint8_t* m = mask.empty() ? nullptr : mask.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      if (m && m[x] == 0) continue;
      // Two positions share one sample, so a row of width 4 reads only samples 0 and 1. For a
      // sample 0x1234 at x = 0 and 1 the bins are 0x34, then 0x12; with the swap they are 0x12,
      // then 0x34.
      std::uint16_t s = row[x / 2];
      if (big_endian) s = std::byteswap(s);
      ++counts[(x & 1) ? (s >> 8) : (s & 0xFF)];
    }
  }
  return Histogram(counts.begin(), counts.end());
}

// Counts of the 8-bit bands, as 64-bit counters.
std::vector<std::uint64_t> band_counts(const Bytes8& px, std::span<const std::uint8_t> mask) {
  std::vector<std::uint64_t> counts(256 * px.bands, 0);
  count_bands_parallel(px.samples, px.pixels, px.bands, mask, counts);
  return counts;
}

Histogram narrow(const std::vector<std::uint64_t>& counts) {
  Histogram out(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) out[i] = support::saturate_cast<std::uint32_t>(counts[i]);
  return out;
}

// Per-band statistics of 256 counts as the unmasked statistics take them: an
// empty band has median 0 and extrema (255, 0); the variance is not clamped.
BandStats counts_band_stats(std::span<const std::uint64_t> h) {
  BandStats s;
  std::uint64_t count = 0;
  for (const std::uint64_t c : h) count += c;
  if (count == 0) {
    s.min = 255;
    return s;
  }
  double sum = 0, sum2 = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double v = static_cast<double>(i);
    sum += v * static_cast<double>(h[i]);
    sum2 += v * v * static_cast<double>(h[i]);
  }
  // The median is the first bin where the running count goes past half. With 4 pixels, two in bin
  // 10 and two in bin 20, half is 2; bin 10 reaches 2 but does not exceed it, so the median is 20.
  const std::uint64_t half = count / 2;
  std::uint64_t running = 0;
  std::size_t median = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    running += h[i];
    if (running > half) {
      median = i;
      break;
    }
  }
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] != 0) {
      lo = i;
      break;
    }
  }
  for (std::size_t i = h.size(); i-- > 0;) {
    if (h[i] != 0) {
      hi = i;
      break;
    }
  }
  const double n = static_cast<double>(count);
  s.count = n;
  s.sum = sum;
  s.sum2 = sum2;
  s.mean = sum / n;
  s.median = static_cast<double>(median);
  s.rms = std::sqrt(sum2 / n);
  // Population variance from the running sums. Two pixels of 0 and 2 give sum 2 and sum2 4, so (4
  // - 4 / 2) / 2 = 1.
  s.var = (sum2 - sum * sum / n) / n;
  s.stddev = std::sqrt(s.var);
  s.min = static_cast<double>(lo);
  s.max = static_cast<double>(hi);
  return s;
}

// The words of a four-byte scalar storage, little-endian; a trailing part of
// fewer than four bytes is ignored.
std::size_t word_count(const DynamicImage& pixels) { return pixels.as_bytes().size() / 4; }
std::uint32_t word_at(const std::uint8_t* p, std::size_t i) { return support::load_le32(p + 4 * i); }
float float_word(const std::uint8_t* p, std::size_t i) { return std::bit_cast<float>(word_at(p, i)); }
std::int32_t int_word(const std::uint8_t* p, std::size_t i) { return static_cast<std::int32_t>(word_at(p, i)); }

// The statistics of an "I" or "F" image from its words (one band).
CoreResult<BandStats> scalar_band_stats(const DynamicImage& pixels, bool is_float) {
  const std::size_t n = word_count(pixels);
  if (n == 0) return value_error("min/max not given");
  const std::uint8_t* p = pixels.as_bytes().data();
  std::array<std::uint64_t, 256> bins{};
  BandStats s;
  if (is_float) {
    float lo = float_word(p, 0), hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
      const float v = float_word(p, i);
      // fmin and fmax return the other operand when one is NaN, so NaN words do not affect the
      // limits unless every word is NaN.
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    // A flat image leaves early, before its zero range is used as a divisor. Only median and min
    // are set to 255; count, the sums and max keep their default 0.
    if (std::fabs(static_cast<double>(hi) - static_cast<double>(lo)) < std::numeric_limits<double>::epsilon()) {
      s.median = 255;
      s.min = 255;
      return s;
    }
    const float scale = 255.0f / (hi - lo);
    for (std::size_t i = 0; i < n; ++i) {
      const float t = (float_word(p, i) - lo) * scale;
      // NaN must be caught before the clamp, which would pass it on to an integer cast with an
      // undefined result. With lo 0 and hi 10, a word of 5 gives t = 127.5 and falls in bin 127.
      const float c = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 255.0f);
      ++bins[static_cast<std::size_t>(c)];
    }
  } else {
    std::int32_t lo = int_word(p, 0), hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
      const std::int32_t v = int_word(p, i);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double dlo = lo, dhi = hi;
    if (std::fabs(dhi - dlo) < std::numeric_limits<double>::epsilon()) {
      s.median = 255;
      s.min = 255;
      return s;
    }
    const double scale = 255.0 / (dhi - dlo);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t v = int_word(p, i);
      // The maximum goes straight to bin 255: rounding in the product could leave it just under
      // 255, and floor would then put it in bin 254.
      if (v == hi) {
        ++bins[255];
        continue;
      }
      const double t = std::clamp((static_cast<double>(v) - dlo) * scale, 0.0, 255.0);
      ++bins[static_cast<std::size_t>(std::floor(t))];
    }
  }
  // From here on the statistics are of bin numbers 0 to 255, not of the image's own values; a word
  // equal to the minimum counts as 0.
  double sum = 0, sum2 = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const double v = static_cast<double>(i);
    sum += v * static_cast<double>(bins[i]);
    sum2 += v * v * static_cast<double>(bins[i]);
  }
  const double count = static_cast<double>(n);
  const auto half = static_cast<std::uint64_t>(count / 2);
  std::uint64_t running = 0;
  std::size_t median = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    running += bins[i];
    if (running > half) {
      median = i;
      break;
    }
  }
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    if (bins[i] != 0) {
      lo = i;
      break;
    }
  }
  for (std::size_t i = 256; i-- > 0;) {
    if (bins[i] != 0) {
      hi = i;
      break;
    }
  }
  s.count = count;
  s.sum = sum;
  s.sum2 = sum2;
  s.mean = sum / count;
  s.rms = std::sqrt(sum2 / count);
  // Rounding can push the difference slightly below 0; the clamp keeps sqrt from giving NaN.
  s.var = std::max(0.0, (sum2 - sum * sum / count) / count);
  s.stddev = std::sqrt(s.var);
  s.median = static_cast<double>(median);
  s.min = static_cast<double>(lo);
  s.max = static_cast<double>(hi);
  return s;
}

// The mode name a record itself carries: Native's and Pipeline's mode, "P"
// for Indexed; none for Encoded and for records without one.
std::optional<std::string> explicit_mode_name(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return std::string("P");
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->mode;
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return p->mode;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Histogram and entropy

std::vector<std::uint32_t> float_histogram(const DynamicImage& pixels) {
  std::vector<std::uint32_t> bins(256, 0);
  const std::size_t n = word_count(pixels);
  if (n == 0) return bins;
  const std::uint8_t* p = pixels.as_bytes().data();
  float lo = float_word(p, 0), hi = lo;
  for (std::size_t i = 1; i < n; ++i) {
    const float v = float_word(p, i);
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (lo == hi) return bins;
  const float scale = 255.0f / (hi - lo);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = std::floor((float_word(p, i) - lo) * scale);
    std::size_t bin = 0;
    // An infinite minimum or maximum makes the scale 0, and the product is then 0 or NaN, so every
    // word lands in bin 0. The finite test comes first because a NaN cannot be cast to an index.
    if (std::isfinite(t)) bin = static_cast<std::size_t>(std::clamp(t, 0.0f, 255.0f));
    ++bins[bin];
  }
  return bins;
}

std::vector<std::uint32_t> int32_histogram(const DynamicImage& pixels) {
  std::vector<std::uint32_t> bins(256, 0);
  const std::size_t n = word_count(pixels);
  if (n == 0) return bins;
  const std::uint8_t* p = pixels.as_bytes().data();
  std::int32_t lo = int_word(p, 0), hi = lo;
  for (std::size_t i = 1; i < n; ++i) {
    const std::int32_t v = int_word(p, i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (lo == hi) return bins;
  // The range of two 32-bit values can reach 2^32 - 1, which needs 64 bits; times 255 it still
  // fits. With lo 0 and hi 10, a value of 5 gives 1275 / 10 = 127. The maximum divides to exactly
  // 255, so it needs no case of its own.
  const std::int64_t range = std::int64_t{hi} - lo;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t bin = ((std::int64_t{int_word(p, i)} - lo) * 255) / range;
    ++bins[static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, 255))];
  }
  return bins;
}

CoreResult<Histogram> image_histogram(const CoreImage& image, const CoreImage* mask) {
  try {
    auto px = image.pixels();
    if (!px) return std::unexpected(std::move(px.error()));
    const DynamicImage& pixels = **px;
    const std::string mode = image.storage_mode_name(pixels.tag());
    std::optional<Bytes8> m;
    if (mask) {
      auto ms = mask_samples(*mask, pixels.width(), pixels.height());
      if (!ms) return std::unexpected(std::move(ms.error()));
      m = std::move(*ms);
    }
    if (image::is_32bit_mode(mode)) {
      // The mask has already been checked, so a mask of the wrong size or mode reports that error
      // before this one.
      if (mask) return value_error("image has wrong mode");
      if (pixels.width() == 0 || pixels.height() == 0) return value_error("min/max not given");
      return mode == "I" ? int32_histogram(pixels) : float_histogram(pixels);
    }
    const std::span<const std::uint8_t> mask_bytes = m ? m->samples : std::span<const std::uint8_t>();
    // Both the storage and the mode name must match: 16-bit grey under another name is counted
    // below through its 8-bit grey form.
    if (const auto* l16 = pixels.get_if<raster::L16Buffer>(); l16 && is_i16_name(mode)) {
      return i16_byte_histogram(*l16, mode == "I;16B", mask_bytes);
    }
    return narrow(band_counts(bytes8_of(*px), mask_bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<double> image_entropy(const CoreImage& image, const CoreImage* mask) {
  try {
    auto px = image.pixels();
    if (!px) return std::unexpected(std::move(px.error()));
    std::optional<Bytes8> m;
    if (mask) {
      auto ms = mask_samples(*mask, (*px)->width(), (*px)->height());
      if (!ms) return std::unexpected(std::move(ms.error()));
      m = std::move(*ms);
    }
    const auto counts = band_counts(bytes8_of(*px), m ? m->samples : std::span<const std::uint8_t>());
    // One total over all bands: an 8-bit RGB image of a single colour has one full bin per band,
    // each with p = 1/3, and gives log2(3), about 1.585. A one-band image of a single colour has p
    // = 1 and gives -0.0.
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) total += c;
    double sum = 0.0;
    if (total != 0) {
      const double t = static_cast<double>(total);
      for (const std::uint64_t c : counts) {
        // 0 · log 0 would be NaN in floating point, and an empty bin adds nothing to the entropy.
        if (c == 0) continue;
        const double p = static_cast<double>(c) / t;
        sum = std::fma(p * std::log(p), LOG2_E, sum);
      }
    }
    return -sum;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// ---------------------------------------------------------------------------
// Statistics

ImageStatValues image_stat_from_histogram(std::span<const double> histogram) {
  std::vector<BandStats> bands;
  for (std::size_t start = 0; start < histogram.size(); start += 256) {
    const auto h = histogram.subspan(start, std::min<std::size_t>(256, histogram.size() - start));
    BandStats s;
    double count = 0, sum = 0, sum2 = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      const double v = static_cast<double>(i);
      count += h[i];
      sum += v * h[i];
      sum2 += v * v * h[i];
    }
    s.count = count;
    s.sum = sum;
    s.sum2 = sum2;
    if (count > 0) {
      s.mean = sum / count;
      s.rms = std::sqrt(sum2 / count);
      s.var = std::max((sum2 - sum * sum / count) / count, 0.0);
    }
    s.stddev = std::sqrt(s.var);
    const double half = std::floor(count * 0.5);
    double running = 0;
    // The value stays 255 when no bin takes the running count past half, as in an empty band,
    // where both are 0.
    s.median = 255;
    for (std::size_t i = 0; i < h.size(); ++i) {
      running += h[i];
      if (running > half) {
        s.median = static_cast<double>(i);
        break;
      }
    }
    s.min = 255;
    s.max = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (h[i] > 0) {
        s.min = static_cast<double>(i);
        break;
      }
    }
    for (std::size_t i = h.size(); i-- > 0;) {
      if (h[i] > 0) {
        s.max = static_cast<double>(i);
        break;
      }
    }
    bands.push_back(s);
  }
  return histogram_band_stats(bands);
}

// Appends one entry per band to every vector, so index k means the same band in all nine.
ImageStatValues histogram_band_stats(std::span<const BandStats> bands) {
  ImageStatValues out;
  for (const BandStats& b : bands) {
    out.count.push_back(to_i64(b.count));
    out.sum.push_back(b.sum);
    out.sum2.push_back(b.sum2);
    out.mean.push_back(b.mean);
    out.median.push_back(to_i64(b.median));
    out.rms.push_back(b.rms);
    out.var.push_back(b.var);
    out.stddev.push_back(b.stddev);
    out.extrema.emplace_back(to_i64(b.min), to_i64(b.max));
  }
  return out;
}

CoreResult<ImageStatValues> image_stat(const CoreImage& image, const CoreImage* mask) {
  try {
    // The masked path takes everything from image_histogram, which checks the mask and refuses "I"
    // and "F" images, so the scalar path below never sees a mask.
    if (mask) {
      auto h = image_histogram(image, mask);
      if (!h) return std::unexpected(std::move(h.error()));
      const std::vector<double> d(h->begin(), h->end());
      return image_stat_from_histogram(d);
    }
    const auto explicit_mode = explicit_mode_name(image);
    auto px = image.pixels();
    if (!px) return std::unexpected(std::move(px.error()));
    const DynamicImage& pixels = **px;
    std::vector<BandStats> bands;
    // The choice rests on the mode name the record carries; an image without one goes on to the
    // 8-bit forms below, even with a float storage.
    if (explicit_mode && image::is_32bit_mode(*explicit_mode)) {
      auto s = scalar_band_stats(pixels, *explicit_mode == "F");
      if (!s) return std::unexpected(std::move(s.error()));
      bands.push_back(*s);
      return histogram_band_stats(bands);
    }
    const DynamicTag tag = pixels.tag();
    const bool eight_bit = raster::sample_width(tag) == 1;
    const bool i16 = tag == DynamicTag::ImageLuma16 && explicit_mode && is_i16_name(*explicit_mode);
    std::vector<std::uint64_t> counts;
    if (eight_bit || i16) {
      auto h = image_histogram(image, nullptr);
      if (!h) return std::unexpected(std::move(h.error()));
      counts.assign(h->begin(), h->end());
    } else {
      counts = band_counts(bytes8_of(*px), {});
    }
    for (std::size_t start = 0; start + 256 <= counts.size(); start += 256) {
      bands.push_back(counts_band_stats(std::span<const std::uint64_t>(counts).subspan(start, 256)));
    }
    return histogram_band_stats(bands);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// ---------------------------------------------------------------------------
// Row scanners

std::optional<NonzeroRow> first_nonzero_row_rgb(RgbRowCursor& cursor, std::size_t& row) {
  // Rows of no bytes would never shrink remaining, and the loop would not end.
  invariant(cursor.row_bytes != 0, "row scan over rows of no bytes");
  while (cursor.remaining >= cursor.row_bytes) {
    const std::uint8_t* r = cursor.start;
    // The cursor and row move on before the test, so a later call resumes after the row returned
    // here. A trailing part shorter than a row is left unread.
    cursor.start += cursor.row_bytes;
    cursor.remaining -= cursor.row_bytes;
    const std::size_t this_row = row++;
    const std::size_t first = first_nonzero_byte(r, cursor.row_bytes);
    if (first == cursor.row_bytes) continue;
    const std::size_t last = last_nonzero_byte(r, cursor.row_bytes);
    // Byte offsets become pixel columns: byte 7 lies in pixel 7 / 3 = 2. The search for the last
    // byte cannot fail, because this row has a non-zero one.
    return NonzeroRow{this_row, first / 3, last / 3};
  }
  return std::nullopt;
}

std::optional<std::size_t> last_nonzero_row_rgb(RgbRowCursor& cursor) {
  invariant(cursor.row_bytes != 0, "row scan over rows of no bytes");
  // The index counts from the cursor's start, which this scan does not move. After
  // first_nonzero_row_rgb that start is the row below the one found there, so the caller must add
  // the offset.
  std::size_t rows = cursor.remaining / cursor.row_bytes;
  while (rows > 0) {
    --rows;
    const std::uint8_t* r = cursor.start + rows * cursor.row_bytes;
    if (first_nonzero_byte(r, cursor.row_bytes) != cursor.row_bytes) {
      // The found row is dropped from the cursor too: with index 4, rows 0 to 3 remain.
      cursor.remaining = rows * cursor.row_bytes;
      return rows;
    }
  }
  cursor.remaining = 0;
  return std::nullopt;
}

}  // namespace mavrel::ops::analysis
