/*
 * Blurs an image with repeated box passes. The executors check the operation's kind and pass its
 * radii to one entry point, which clones the image when nothing needs doing and otherwise derives
 * weights per axis and picks a path by sample type. Byte images run in bands of rows, or as row
 * passes into the output followed by column strips in place on it; wider samples alternate between
 * two full-size vectors. Byte outputs start uninitialised, so each path must fill them completely.
 * Parallel ranges write disjoint rows, strips or lines, and failures travel up as results.
 */
#include "compute/pool_cpu/ops/blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/telemetry.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "ops/blur_radius.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using filter_support::uniform_pixels;
using raster::Samples;

constexpr std::uint32_t ONE = 1u << 24;
// 4096 pixels is for example a 64 x 64 image; larger ones skip the scan for a single repeated
// pixel, which is wasted work whenever it fails.
constexpr std::uint64_t UNIFORM_SHORTCUT_MAX_PIXELS = 4096;
// Horizontal passes go to the pool from this many bytes.
constexpr std::uint64_t PARALLEL_MIN_BYTES = 262'144;
// Bytes per column strip of the vertical passes: each strip runs all of its
// passes in two strip-sized scratch buffers, so the image is read and
// written once for all vertical passes.
constexpr std::size_t STRIP_BYTES = 64;

// Scratch that lives with the calling thread: pool tasks reuse it instead of
// allocating (and faulting in) fresh buffers per task. Requests above
// KEPT_SCRATCH_BYTES are served from `spill`, which the caller owns and
// frees, so that one very tall image leaves no large buffer behind per thread.
constexpr std::size_t KEPT_SCRATCH_BYTES = std::size_t{4} << 20;

// Each pair of T and Slot has its own buffer per thread, so two scratch areas in use together need
// different slots, or they would share memory. The contents are leftovers of earlier calls: write
// before reading. The pointer holds until the same thread asks the same slot for more than it has,
// or, for a large request, as long as `spill` lives.
template <class T, int Slot>
T* thread_scratch(std::size_t n, std::vector<T>& spill) {
  if (n * sizeof(T) > KEPT_SCRATCH_BYTES) {
    spill.resize(n);
    return spill.data();
  }
  thread_local std::vector<T> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

// Radius 0 gives these weights, and a pass with them returns its input: (2^24 · v + 2^23) >> 24 =
// v. Callers can therefore skip the axis altogether.
bool is_identity(const BoxAxis& a) { return a.ri == 0 && a.w == ONE && a.e == 0; }


// ---------------------------------------------------------------------------
// 8-bit storages.

CoreResult<void> horizontal_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                                  std::uint32_t height, std::size_t c, const BoxAxis& a, std::uint32_t passes) {
  // Needs passes >= 1, since only the last pass writes to `out`. box_blur_xy returns early for 0
  // passes.
  const std::size_t row_len = std::size_t{width} * c;
  const bool parallel = std::uint64_t{row_len} * height >= PARALLEL_MIN_BYTES;
  const BoxRowKernel kernel = box_row_kernel();
  return run_range(height, parallel, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> prefix_spill;
    std::vector<std::uint8_t> tmp_spill;
    std::uint32_t* prefix = thread_scratch<std::uint32_t, 0>((std::size_t{width} + 1) * c, prefix_spill);
    // Two rows of scratch, used in turn. A single pass goes straight from source to output and
    // needs none.
    std::uint8_t* tmp = thread_scratch<std::uint8_t, 1>(passes > 1 ? row_len * 2 : 0, tmp_spill);
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint8_t* s = src.data() + y * row_len;
      for (std::uint32_t p = 0; p < passes; ++p) {
        // With three passes a row goes from the source to the first half of `tmp`, then to the
        // second half, then to `out`, so a pass never writes the row it is reading.
        std::uint8_t* d = p + 1 == passes ? out + y * row_len : tmp + (p % 2) * row_len;
        kernel(s, d, width, c, a, prefix);
        s = d;
      }
    }
  });
}

// In place on `img`: every column strip is read once into scratch, blurred
// `passes` times and written back.
CoreResult<void> vertical_bytes(std::uint8_t* img, std::uint32_t width, std::uint32_t height, std::size_t c,
                                const BoxAxis& a, std::uint32_t passes) {
  const std::size_t row_len = std::size_t{width} * c;
  // Rounded up, so the last strip may be narrow: a row of 50 RGB pixels has 150 bytes and gives
  // strips of 64, 64 and 22 lanes.
  const std::size_t strips = (row_len + STRIP_BYTES - 1) / STRIP_BYTES;
  const bool parallel = pixel_count(width, height) >= PARALLEL_MIN_PIXELS;
  const BoxLanesKernel kernel = box_lanes_kernel();
  const std::size_t h = height;
  return run_range(strips, parallel, [&](std::size_t begin, std::size_t end) {
    // This `strip` is a width in bytes, an upper bound for `lanes`; the loop below declares
    // another `strip` that is an index and hides it.
    const std::size_t strip = std::min(STRIP_BYTES, row_len);
    std::vector<std::uint8_t> spill0;
    std::vector<std::uint8_t> spill1;
    std::uint8_t* t0 = thread_scratch<std::uint8_t, 2>(strip * h, spill0);
    std::uint8_t* t1 = thread_scratch<std::uint8_t, 3>(passes > 1 ? strip * h : 0, spill1);
    std::uint32_t sums[STRIP_BYTES];
    for (std::size_t strip = begin; strip < end; ++strip) {
      const std::size_t x0 = strip * STRIP_BYTES;
      const std::size_t lanes = std::min(STRIP_BYTES, row_len - x0);
      std::uint8_t* base = img + x0;
      std::uint8_t* scratch[2] = {t0, t1};
      // A single pass has no intermediate buffer between reading and writing the image. The strip
      // is copied out first, because writing in place would overwrite rows that later windows
      // still need.
      if (passes == 1) {
        if (lanes == STRIP_BYTES) {
          // The constant size lets the compiler expand each copy inline instead of calling memcpy
          // per row.
          for (std::size_t y = 0; y < h; ++y) std::memcpy(t0 + y * STRIP_BYTES, base + y * row_len, STRIP_BYTES);
        } else {
          for (std::size_t y = 0; y < h; ++y) std::memcpy(t0 + y * lanes, base + y * row_len, lanes);
        }
        kernel(t0, lanes, base, row_len, h, lanes, a, sums);
        continue;
      }
      // The first pass reads the image itself and the image is written only by the last one, whose
      // source is scratch. Three passes go image to t0, t0 to t1, t1 to image.
      kernel(base, row_len, scratch[0], lanes, h, lanes, a, sums);
      for (std::uint32_t p = 1; p < passes; ++p) {
        const std::uint8_t* s = scratch[(p - 1) % 2];
        if (p + 1 == passes) {
          kernel(s, lanes, base, row_len, h, lanes, a, sums);
        } else {
          kernel(s, lanes, scratch[p % 2], lanes, h, lanes, a, sums);
        }
      }
    }
  });
}

// The whole blur in bands of rows (blur_lines.hpp) where the column windows
// allow it (box_bands_fit). Each band recomputes the intermediate rows its
// column windows share with its neighbours, so the image is cut into few
// bands: BANDS_PER_WORKER per worker of the pool (one on the calling
// thread), none shorter than BAND_MIN_ROWS or than BAND_MIN_REACHES times
// the rows the column passes reach; a worker's range of neighbouring bands
// runs as one. Rows so wide that a band's scratch would pass
// BAND_MAX_SCRATCH_BYTES take the row passes and column strips instead.
constexpr std::size_t BANDS_PER_WORKER = 2;
constexpr std::size_t BAND_MIN_ROWS = 16;
// A full inner band computes up to `reach` extra rows on either side in its first stage, so a
// factor of 8 keeps that overlap to a quarter of the band at most.
constexpr std::size_t BAND_MIN_REACHES = 8;
constexpr std::size_t BAND_MAX_SCRATCH_BYTES = std::size_t{16} << 20;

CoreResult<void> blur_bands(const BoxBandFrame& f, std::size_t scratch_bytes) {
  const BoxBandKernel kernel = box_band_kernel();
  const std::size_t height = f.height;
  const bool parallel = std::uint64_t{f.width} * f.channels * height >= PARALLEL_MIN_BYTES;
  const std::size_t workers = parallel ? std::max<std::size_t>(support::worker_count(), 1) : 1;
  // Each column pass needs ri + 1 rows beyond its output, counting the edge sample, and the passes
  // add up: ri = 2 with three passes reaches 9 rows.
  const std::size_t reach = is_identity(f.ay) ? 0 : std::size_t{f.passes} * (std::size_t{f.ay.ri} + 1);
  // Example with 8 workers, height 100 and a reach of 9: an even split gives ceil(100 / 16) = 7
  // rows, which the limit of 8 · 9 = 72 overrides. That makes two bands, rows 0-71 and 72-99.
  const std::size_t rows = std::max({(height + BANDS_PER_WORKER * workers - 1) / (BANDS_PER_WORKER * workers),
                                     BAND_MIN_ROWS, BAND_MIN_REACHES * reach});
  const std::size_t bands = (height + rows - 1) / rows;
  return run_range(bands, parallel && bands > 1, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> spill;
    std::uint8_t* scratch = thread_scratch<std::uint8_t, 4>(scratch_bytes, spill);
    // The last band may be short, so its end is cut to the height; in the example above 2 · 72 =
    // 144 becomes 100.
    kernel(f, begin * rows, std::min<std::size_t>(end * rows, height), scratch);
  });
}

CoreResult<DynamicImage> blur_bytes(const DynamicImage& image, const BoxAxis& ax, const BoxAxis& ay,
                                    std::uint32_t passes) {
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  const std::size_t c = image.channels();
  auto dims = raster::CheckedDims::create(width, height, static_cast<std::uint8_t>(c));
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::span<const std::uint8_t> src = image.as_bytes();
  // The copies and kernels below index by width, height and channels without further checks, so
  // the source must have exactly that size.
  if (src.size() != dims->bytes) return std::unexpected(CoreError::InternalError("blur source does not match its image"));
  Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.size());
  record_host_buffer(src.size());
  BoxBandFrame band;
  band.src = src.data();
  band.out = out.data();
  band.width = width;
  band.height = height;
  band.channels = c;
  band.ax = ax;
  band.ay = ay;
  band.passes = passes;
  const bool bands = box_bands_fit(ax, ay, passes);
  const std::size_t band_scratch = bands ? box_band_scratch_bytes(band) : 0;
  if (bands && band_scratch <= BAND_MAX_SCRATCH_BYTES) {
    if (auto done = blur_bands(band, band_scratch); !done) return std::unexpected(std::move(done.error()));
  } else {
    if (is_identity(ax)) {
      // The column strips work in place on the output, so the source has to be there even when no
      // row pass runs.
      std::memcpy(out.data(), src.data(), src.size());
    } else if (auto done = horizontal_bytes(src, out.data(), width, height, c, ax, passes); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (!is_identity(ay)) {
      if (auto done = vertical_bytes(out.data(), width, height, c, ay, passes); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
  }
  auto img = raster::raw_bytes_to_image(width, height, std::move(out), c, false);
  if (!img) return std::unexpected(std::move(img.error()));
  return raster::convert_storage(image.tag(), std::move(*img));
}

// ---------------------------------------------------------------------------
// 16-bit, float and "I" samples: the same window with wide sums, one line at
// a time.

template <class S>
using WideAcc = std::conditional_t<std::is_same_v<S, float>, double,
                                   std::conditional_t<std::is_same_v<S, std::int32_t>, std::int64_t, std::uint64_t>>;

// The integer form adds 2^23, half a unit in Q24, so that the shift rounds to nearest instead of
// down. For int32 samples the accumulator is signed, so negative sums keep their sign through the
// shift. Floats are only divided by 2^24, without rounding to whole values.
template <class S>
S finish_wide(WideAcc<S> sum, WideAcc<S> edges, const BoxAxis& a) {
  using Acc = WideAcc<S>;
  if constexpr (std::is_same_v<S, float>) {
    return static_cast<float>((static_cast<double>(a.w) * sum + static_cast<double>(a.e) * edges) / 16777216.0);
  } else {
    const Acc v = (static_cast<Acc>(a.w) * sum + static_cast<Acc>(a.e) * edges + (Acc{1} << 23)) >> 24;
    return static_cast<S>(v);
  }
}

// Blurs one line of n samples, `ss` apart in `src` and `ds` apart in `dst`, with a running sum,
// repeating the end samples beyond the line. `src` and `dst` must not overlap, as samples already
// passed are read again when they leave the window.
template <class S>
void blur_line_wide(const S* src, std::size_t ss, S* dst, std::size_t ds, std::size_t n, const BoxAxis& a) {
  using Acc = WideAcc<S>;
  if (n == 0) return;
  const std::size_t ri = a.ri;
  const std::size_t last = n - 1;
  auto v = [&](std::size_t p) { return static_cast<Acc>(src[p * ss]); };
  const std::size_t m = std::min(ri + 1, n);
  // Starts with the window of position -1, whose 2 ri + 1 samples are ri + 1 copies of the first
  // sample, the line's own samples, and copies of the last one if the line is shorter than the
  // window. For 10, 20, 30, 40 and ri = 1 this is 2 · 10 + 10 = 30; at x = 0 it becomes 30 + 20 -
  // 10 = 40.
  Acc sum = v(0) * static_cast<Acc>(ri + 1) + v(last) * static_cast<Acc>(ri + 1 - m);
  for (std::size_t p = 0; p + 1 < m; ++p) sum += v(p);
  for (std::size_t x = 0; x < n; ++x) {
    const std::size_t sub = x > ri ? x - ri - 1 : 0;
    sum += v(std::min(x + ri, last));
    // The sample leaving the window is also the one just outside it on the left, so `sub` serves
    // again as an edge below.
    sum -= v(sub);
    dst[x * ds] = finish_wide<S>(sum, v(sub) + v(std::min(x + ri + 1, last)), a);
  }
}

template <class S>
CoreResult<void> blur_wide(std::vector<S>& a, std::uint32_t width, std::uint32_t height, std::size_t c,
                           const BoxAxis& ax, const BoxAxis& ay, std::uint32_t passes) {
  // Each pass reads `a` and writes `b`, and the swap after it makes `a` the newest result. The
  // caller therefore finds the blurred samples in `a` whatever the number of passes, and a skipped
  // axis leaves them untouched.
  std::vector<S> b(a.size());
  const std::size_t row_len = std::size_t{width} * c;
  const bool parallel = pixel_count(width, height) >= PARALLEL_MIN_PIXELS;
  auto run = [&](const BoxAxis& axis, bool rows) -> CoreResult<void> {
    if (is_identity(axis)) return {};
    for (std::uint32_t p = 0; p < passes; ++p) {
      const std::size_t lines = rows ? height : row_len;
      auto done = run_range(lines, parallel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (rows) {
            // Channels are interleaved, so each is a line of its own with a step of c. Columns
            // need no such loop: row_len counts samples, so every channel already has its own
            // column.
            for (std::size_t ch = 0; ch < c; ++ch) {
              blur_line_wide<S>(a.data() + i * row_len + ch, c, b.data() + i * row_len + ch, c, width, axis);
            }
          } else {
            blur_line_wide<S>(a.data() + i, row_len, b.data() + i, row_len, height, axis);
          }
        }
      });
      if (!done) return done;
      a.swap(b);
    }
    return {};
  };
  if (auto done = run(ax, true); !done) return done;
  return run(ay, false);
}

template <class Buffer>
CoreResult<DynamicImage> blur_wide_buffer(const Buffer& in, const BoxAxis& ax, const BoxAxis& ay,
                                          std::uint32_t passes) {
  using S = typename Buffer::Sample;
  auto dims = raster::CheckedDims::create(in.width(), in.height(), Buffer::CHANNELS);
  if (!dims) return std::unexpected(std::move(dims.error()));
  std::vector<S> work(in.samples().begin(), in.samples().end());
  record_host_buffer(work.size() * sizeof(S));
  if (auto done = blur_wide<S>(work, in.width(), in.height(), Buffer::CHANNELS, ax, ay, passes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  Samples<S> out(work.begin(), work.end());
  auto b = Buffer::from_raw(in.width(), in.height(), std::move(out));
  if (!b) return std::unexpected(CoreError::InternalError("blur output does not match its image"));
  return DynamicImage(std::move(*b));
}

CoreResult<DynamicImage> blur_i32(const raster::Rgba8Buffer& in, const BoxAxis& ax, const BoxAxis& ay,
                                  std::uint32_t passes) {
  auto dims = raster::CheckedDims::create(in.width(), in.height(), 4);
  if (!dims) return std::unexpected(std::move(dims.error()));
  std::vector<std::int32_t> work(static_cast<std::size_t>(dims->pixels));
  // Reads each four-byte pixel as one int32 in the host's byte order. Blurring the bytes
  // separately would lose carries between them, as between 255 and 256. memcpy avoids alignment
  // and aliasing trouble.
  std::memcpy(work.data(), in.data(), work.size() * 4);
  record_host_buffer(work.size() * 4);
  if (auto done = blur_wide<std::int32_t>(work, in.width(), in.height(), 1, ax, ay, passes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(work.size() * 4);
  std::memcpy(out.data(), work.data(), out.size());
  auto b = raster::Rgba8Buffer::from_raw(in.width(), in.height(), std::move(out));
  if (!b) return std::unexpected(CoreError::InternalError("blur output does not match its image"));
  return DynamicImage(std::move(*b));
}

}  // namespace

BoxAxis box_axis(float radius) {
  // NaN needs its own test: it compares false with everything, and std::min would hand it through.
  const float r = std::isnan(radius) || radius < 0.0f ? 0.0f : std::min(radius, MAX_BOX_RADIUS);
  BoxAxis a;
  a.ri = support::saturate_cast<std::uint32_t>(r);
  const float q = 16777216.0f / (2.0f * r + 1.0f);
  a.w = support::saturate_cast<std::uint32_t>(q);
  // Modulo 2^32, ~(2 ri) equals -(2 ri + 1), so e is half of what the window leaves of 2^24.
  // Radius 1.5 gives ri = 1, w = 2^24 / 4 = 4194304 and e = (16777216 - 12582912) / 2 = 2097152:
  // three weights of 1/4 and two of 1/8. Radius 1 gives w = 5592405, which leaves 1, and the shift
  // drops it: e = 0.
  a.e = ((~(2u * a.ri)) * a.w + ONE) >> 1;
  return a;
}

CoreResult<DynamicImage> box_blur_xy(const DynamicImage& image, float radius_x, float radius_y,
                                     std::uint32_t passes, ModeName mode) {
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  if (width == 0 || height == 0) return image.clone();
  if (radius_x == 0.0f && radius_y == 0.0f) return image.clone();
  if (pixel_count(width, height) <= UNIFORM_SHORTCUT_MAX_PIXELS &&
      uniform_pixels(image.as_bytes(), image.bytes_per_pixel())) {
    return image.clone();
  }
  // Must come before the blur paths, since without a pass the row code would leave the
  // uninitialised output unwritten.
  if (passes == 0) return image.clone();
  const BoxAxis ax = box_axis(radius_x);
  const BoxAxis ay = box_axis(radius_y);
  if (mode && *mode == "I") {
    // Mode "I" in any other storage falls through to the choice by tag.
    if (const auto* b = image.get_if<raster::Rgba8Buffer>()) return blur_i32(*b, ax, ay, passes);
  }
  switch (image.tag()) {
    case DynamicTag::ImageLuma16: return blur_wide_buffer(*image.get_if<raster::L16Buffer>(), ax, ay, passes);
    case DynamicTag::ImageLumaA16: return blur_wide_buffer(*image.get_if<raster::La16Buffer>(), ax, ay, passes);
    case DynamicTag::ImageRgb16: return blur_wide_buffer(*image.get_if<raster::Rgb16Buffer>(), ax, ay, passes);
    case DynamicTag::ImageRgba16: return blur_wide_buffer(*image.get_if<raster::Rgba16Buffer>(), ax, ay, passes);
    case DynamicTag::ImageRgb32F: return blur_wide_buffer(*image.get_if<raster::Rgb32FBuffer>(), ax, ay, passes);
    case DynamicTag::ImageRgba32F: return blur_wide_buffer(*image.get_if<raster::Rgba32FBuffer>(), ax, ay, passes);
    // blur_bytes takes one byte per sample, so a storage with wider samples needs a case of its
    // own above.
    default: return blur_bytes(image, ax, ay, passes);
  }
}

ExecutorResult op_filter_gaussian_blur(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  // The kind has to be checked first, because the result of get_if is dereferenced without a null
  // test.
  if (auto e = check_kind(op, ImageOpKind::GaussianBlur)) return std::unexpected(std::move(*e));
  const float radius = op.get_if<ImageOp::GaussianBlur>()->radius;
  if (radius == 0.0f) return image.clone();
  const float b = ops::gaussian_box_radius(radius);
  return box_blur_xy(image, b, b, 3, mode);
}

ExecutorResult op_filter_box_blur(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::BoxBlur, ImageOpKind::BoxBlurXY)) return std::unexpected(std::move(*e));
  if (const auto* b = op.get_if<ImageOp::BoxBlur>()) {
    if (b->radius == 0) return image.clone();
    const auto r = static_cast<float>(b->radius);
    return box_blur_xy(image, r, r, 1, mode);
  }
  // After the kind check and the BoxBlur branch only BoxBlurXY is left, so this get_if finds its
  // value.
  const auto& xy = *op.get_if<ImageOp::BoxBlurXY>();
  if (xy.radius_x == 0.0f && xy.radius_y == 0.0f) return image.clone();
  return box_blur_xy(image, xy.radius_x, xy.radius_y, xy.passes, mode);
}

}  // namespace mavrel::compute::pool_cpu
