#include "compute/pool_cpu/ops/geometry.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/reduce_rows.hpp"
#include "compute/pool_cpu/ops/resample_float.hpp"
#include "compute/resample_coeffs.hpp"
#include "compute/telemetry.hpp"
#include "ops/kvx_resize.hpp"
#include "raster/alpha_rows.hpp"
#include "raster/buffer.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using ops::kvx_resize::resize_u8;
using ops::kvx_resize::resize_u8_box;
using raster::DynamicTag;

// An absent mode matches no name, so an image without a mode takes the default branch of its
// callers.
bool mode_is(ModeName mode, std::string_view name) { return mode && *mode == name; }

bool mode_in(ModeName mode, std::initializer_list<std::string_view> names) {
  if (!mode) return false;
  return std::ranges::find(names, *mode) != names.end();
}

bool has_alpha_storage(DynamicTag tag) { return tag == DynamicTag::ImageLumaA8 || tag == DynamicTag::ImageRgba8; }

// Rounds up without forming n + d - 1, which could wrap in 32 bits. For n = 10 and d = 4 it gives
// 2 + 1 = 3. The divisor must not be zero.
std::uint32_t ceil_div(std::uint32_t n, std::uint32_t d) { return n / d + (n % d != 0 ? 1u : 0u); }

// ---------------------------------------------------------------------------
// Block averages of 8-bit samples: ((S + n / 2) * floor(2^24 / n)) >> 24, one
// multiplication and a shift per channel instead of a division. The
// reciprocal is not exact rounding (a sum of 2 over 3 pixels gives 0); that
// is the arithmetic every back end shares.

struct BlockConstants {
  std::uint64_t n = 1;  // pixels in the block (0 taken as 1)
  // floor(2^24 / n). It reaches zero once n exceeds 2^24, which is the case block_average tests
  // for.
  std::uint64_t multiplier = 0;
  // Half the block size, added to the sum before scaling so that the result rounds instead of
  // truncating.
  std::uint64_t amend = 0;
};

// The multiplier floor(2^32 / (n × 256)) is taken as floor(2^24 / n), the
// same value: n × 256 wraps to zero for the block counts of factors far larger
// than the image (2^28 × 2^28), whose constants are computed even though no
// such block exists.
BlockConstants block_constants(std::uint64_t n) {
  // A side that divides evenly has a remainder of 0, so its edge-block constants are asked for
  // with n = 0. Taking 1 keeps the division defined; no output pixel uses those constants.
  const std::uint64_t divisor = n == 0 ? 1 : n;
  return {divisor, (std::uint64_t{1} << 24) / divisor, n >> 1};
}

std::uint64_t block_average(std::uint64_t sum, const BlockConstants& k) {
  // Blocks of more than 2^24 pixels have a zero reciprocal, which would turn
  // every such block black; they divide instead.
  if (k.multiplier == 0) return (sum + k.amend) / k.n;
  // For n = 4 the multiplier is 4194304 and the amend 2, so a sum of 10 gives (12 * 4194304) >> 24
  // = 3, which is 2.5 rounded up.
  return ((sum + k.amend) * k.multiplier) >> 24;
}

// The block of output index i along an axis of `size` samples and factor f.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
Span block_span(std::uint64_t i, std::uint32_t f, std::uint32_t size) {
  // The index is 64 bits wide, so the product cannot wrap for 32-bit positions. With f = 4 and
  // size = 10, index 2 covers [8, 10): the end is cut at the image edge.
  const std::uint64_t begin = i * f;
  return {begin, std::min<std::uint64_t>(begin + f, size)};
}

// The 8-bit reduction of reduce_image: out holds ow × oh pixels of c bytes.
CoreResult<void> reduce_bytes(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::size_t c,
                              std::uint32_t fx, std::uint32_t fy, bool alpha_weighted, std::uint32_t ow,
                              std::uint32_t oh, std::span<std::uint8_t> out) {
  // Output columns below full_x have whole blocks; a column at full_x exists only when rem_x is
  // not zero. For w = 10 and fx = 4, full_x is 2, rem_x is 2, and output column 2 averages two
  // samples per row.
  const std::uint32_t full_x = w / fx;
  const std::uint32_t full_y = h / fy;
  const std::uint64_t rem_x = w % fx;
  const std::uint64_t rem_y = h % fy;
  // Indexed by (edge column) + 2 × (edge row).
  const std::array<BlockConstants, 4> constants = {
      block_constants(std::uint64_t{fx} * fy), block_constants(std::uint64_t{fy} * rem_x),
      block_constants(std::uint64_t{fx} * rem_y), block_constants(rem_x * rem_y)};
  const std::size_t row_bytes = std::size_t{w} * c;
  // The threshold is applied to the source size, not the output size, because the work lies in
  // reading the blocks. A 4000 × 4000 source reduced by 100 has only 1600 output pixels but still
  // reads 16 million.
  const auto schedule = pixel_count(w, h) < PARALLEL_MIN_PIXELS ? support::RowSchedule::Serial
                                                                  : support::RowSchedule::Pool;
  // Blocks of at most 2^24 pixels (every reciprocal non-zero, every sum
  // below 2^32) go through the block-average kernels.
  if (std::uint64_t{fx} * fy <= (std::uint64_t{1} << 24) && c >= 1 && c <= 4) {
    reduce_rows::ByteJob job{.src = src.data(),
                             .w = w,
                             .h = h,
                             .c = static_cast<std::uint32_t>(c),
                             .fx = fx,
                             .fy = fy,
                             .alpha_weighted = alpha_weighted,
                             .ow = ow,
                             .classes = {},
                             .dst = out.data()};
    // The narrowing loses nothing here: the multiplier is at most 2^24 and the amend at most 2^23.
    // A full block of 255s plus its amend, 4278190080 + 8388608, also stays below 2^32.
    for (std::size_t i = 0; i < 4; ++i) {
      job.classes[i] = {static_cast<std::uint32_t>(constants[i].multiplier),
                        static_cast<std::uint32_t>(constants[i].amend)};
    }
    // The job carries raw pointers without lengths, so both buffer sizes are settled before any
    // row runs.
    invariant(src.size() >= std::uint64_t{h} * row_bytes && out.size() >= std::uint64_t{ow} * oh * c,
              "reduce buffers shorter than their sizes");
    auto ran = reduce_rows::run(reduce_rows::byte_twins(), job, oh);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  }

  // Blocks of more than 2^24 pixels come here with 64-bit sums, since 32-bit ones could overflow:
  // 255 × 2^25 is already beyond 2^32. Their edge blocks can still be small, so block_average
  // chooses between reciprocal and division for each block.
  return pool_cpu::for_each_row(
      out, ow, oh, c,
      [&](std::size_t y, std::span<std::uint8_t> row) {
        const Span rows = block_span(y, fy, h);
        const bool edge_row = y >= full_y;
        for (std::uint32_t x = 0; x < ow; ++x) {
          const Span cols = block_span(x, fx, w);
          // The partial last column adds 1 and the partial last row adds 2, so the bottom-right
          // corner reads entry 3, made from both remainders.
          const BlockConstants& k = constants[(x >= full_x ? 1 : 0) + (edge_row ? 2 : 0)];
          // Blocks are never empty, because ow and oh are rounded-up quotients, so rows.end - 1
          // does not wrap. The tested offset is one past the last byte the two loops below read.
          invariant((rows.end - 1) * row_bytes + cols.end * c <= src.size(), "reduce block outside the source");
          std::array<std::uint64_t, 4> sums{};
          for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
            const std::uint8_t* px = src.data() + r * row_bytes + cols.begin * c;
            for (std::uint64_t col = cols.begin; col < cols.end; ++col, px += c) {
              if (alpha_weighted) {
                const std::uint64_t a = px[c - 1];
                // Each colour is weighted by its own pixel's alpha before summing, so a fully
                // transparent pixel adds no colour. A sample of 200 with alpha 128 adds (25600 +
                // 127) / 255 = 100.
                for (std::size_t ch = 0; ch + 1 < c; ++ch) sums[ch] += (px[ch] * a + 127) / 255;
                sums[c - 1] += a;
              } else {
                for (std::size_t ch = 0; ch < c; ++ch) sums[ch] += px[ch];
              }
            }
          }
          std::uint8_t* dst = row.data() + std::size_t{x} * c;
          if (alpha_weighted) {
            const std::uint64_t a = block_average(sums[c - 1], k);
            for (std::size_t ch = 0; ch + 1 < c; ++ch) {
              const auto p = static_cast<std::uint32_t>(block_average(sums[ch], k));
              // The averaged colour is still multiplied by alpha. Dividing by the averaged alpha,
              // which went through the same constants, brings it back to straight alpha.
              dst[ch] = raster::unpremultiply_sample(p, static_cast<std::uint32_t>(a));
            }
            dst[c - 1] = static_cast<std::uint8_t>(std::min<std::uint64_t>(a, 255));
          } else {
            for (std::size_t ch = 0; ch < c; ++ch) {
              dst[ch] = static_cast<std::uint8_t>(std::min<std::uint64_t>(block_average(sums[ch], k), 255));
            }
          }
        }
      },
      schedule);
}

// Block averages of 16-bit and float storages, kept in their own storage and
// channel count: 16-bit samples rounded to nearest ((S + n / 2) / n), float
// samples summed in double precision and divided by n. No alpha weighting.
ExecutorResult reduce_wide(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy, std::uint32_t ow,
                           std::uint32_t oh) {
  // Only the verdict on the output size is needed, so the checked dimensions are dropped. It has
  // to come before the allocation below.
  if (auto dims = raster::CheckedDims::create(ow, oh, static_cast<std::uint8_t>(image.channels())); !dims) {
    return std::unexpected(std::move(dims.error()));
  }
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // The body is instantiated once per storage, which makes the sample type and channel count
  // compile-time constants and lets if constexpr select the arithmetic.
  return image.visit([&](const auto& buffer) -> ExecutorResult {
    using Buffer = std::remove_cvref_t<decltype(buffer)>;
    using Sample = typename Buffer::Sample;
    constexpr std::size_t C = Buffer::CHANNELS;
    const auto src = buffer.samples();
    invariant(src.size() >= std::size_t{w} * h * C, "reduce source shorter than its size");
    raster::Samples<Sample> out = raster::zeroed_samples<Sample>(std::size_t{ow} * oh * C);
    record_host_buffer(out.size() * sizeof(Sample));
    for (std::uint32_t y = 0; y < oh; ++y) {
      const Span rows = block_span(y, fy, h);
      for (std::uint32_t x = 0; x < ow; ++x) {
        const Span cols = block_span(x, fx, w);
        // The block's real area, so an edge block divides by its own sample count. With w = 10 and
        // fx = 4, the last column has 2 samples per row instead of 4.
        const std::uint64_t n = (rows.end - rows.begin) * (cols.end - cols.begin);
        for (std::size_t ch = 0; ch < C; ++ch) {
          if constexpr (std::is_floating_point_v<Sample>) {
            double sum = 0.0;
            for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
              for (std::uint64_t col = cols.begin; col < cols.end; ++col) sum += src[(r * w + col) * C + ch];
            }
            out[(std::size_t{y} * ow + x) * C + ch] = static_cast<Sample>(sum / static_cast<double>(n));
          } else {
            std::uint64_t sum = 0;
            for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
              for (std::uint64_t col = cols.begin; col < cols.end; ++col) sum += src[(r * w + col) * C + ch];
            }
            // For two samples of 3 and 4 the sum is 7 and the result (7 + 1) / 2 = 4; halves round
            // up.
            out[(std::size_t{y} * ow + x) * C + ch] = static_cast<Sample>((sum + n / 2) / n);
          }
        }
      }
    }
    auto made = Buffer::from_raw(ow, oh, std::move(out));
    invariant(made.has_value(), "reduce output of the wrong length");
    return DynamicImage(std::move(*made));
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Resize

ExecutorResult resize_by_mode(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                              ResampleFilter filter, ModeName mode) {
  const DynamicTag tag = image.tag();
  // The packed scalar modes leave first, since the 8-bit resampler would otherwise be handed
  // four-byte numbers. On any other storage the same names fall through to the 8-bit path.
  if (mode_is(mode, "F") && tag == DynamicTag::ImageRgba8) return resize_f(image, width, height, filter);
  if (mode_is(mode, "I") && tag == DynamicTag::ImageRgba8) return resize_i(image, width, height, filter);
  if (mode_is(mode, "1")) {
    auto r = resize_u8(image, width, height, filter, std::string_view("1"));
    if (!r) return std::unexpected(std::move(r.error()));
    raster::L8Buffer grey = r->to_luma8();
    // Filters that blend neighbours leave greys between the two levels. 127 becomes 0 and 128
    // becomes 255, and only then does the image return to the source's storage.
    for (std::uint8_t& v : grey.samples_mut()) v = v >= 128 ? 255 : 0;
    return raster::convert_storage(tag, DynamicImage(std::move(grey)));
  }
  auto r = resize_u8(image, width, height, filter, mode);
  if (!r) return std::unexpected(std::move(r.error()));
  return raster::convert_storage(tag, std::move(*r));
}

ExecutorResult op_geometry_resize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Resize, ImageOpKind::ResizeBoxed)) return std::unexpected(std::move(*e));
  if (const auto* plain = op.get_if<ImageOp::Resize>()) {
    return resize_by_mode(image, plain->width, plain->height, plain->resample, mode);
  }
  // check_kind let just two kinds through, so a record that is not a plain Resize must be a boxed
  // one and the pointer is not null.
  const ImageOp::ResizeBoxed& boxed = *op.get_if<ImageOp::ResizeBoxed>();
  const ResampleFilter filter = boxed.resample;
  const std::uint32_t w = boxed.width;
  const std::uint32_t h = boxed.height;
  const auto [x0, y0, x1, y1] = boxed.box;
  const std::uint32_t in_w = image.width();
  const std::uint32_t in_h = image.height();
  const bool nearest = filter == ResampleFilter::Nearest;
  // Nearest computes nothing from the samples, so a packed integer can be copied as a four-byte
  // pixel and does not need the integer resampler.
  const bool scalar_i = mode_is(mode, "I") && !nearest;
  // Nearest copies whole pixels; only "F" keeps its mode, so that the box
  // resampler reads its samples as floats.
  const ModeName passed = !nearest ? mode : (mode_is(mode, "F") ? mode : ModeName{});

  // The source must also shrink in height. The product is formed in 64 bits so that a large width
  // cannot wrap it; a source 10 pixels wide counts as tall from a height of 1001.
  const bool tall = h < in_h && std::uint64_t{in_w} * TALL_SOURCE_RATIO < in_h;
  if (!tall) {
    if (scalar_i) return resize_i_box(image, w, h, x0, y0, x1, y1, filter);
    return resize_u8_box(image, w, h, x0, y0, x1, y1, filter, passed, 0);
  }

  // Tall and narrow: the height first over the full width, then the width.
  const double full_w = static_cast<double>(in_w);
  // The first pass uses up the box's y range, so the second spans the whole intermediate, from 0
  // to h. The x range passes through untouched because the first pass keeps the full source width.
  const double out_h = static_cast<double>(h);
  if (scalar_i) {
    auto first = resize_i_box(image, in_w, h, 0.0, y0, full_w, y1, filter);
    if (!first) return first;
    return resize_i_box(*first, w, h, x0, 0.0, x1, out_h, filter);
  }
  const DynamicTag tag = image.tag();
  // Straight alpha is multiplied in once before the first pass and divided out once after the
  // second. Leaving it to each pass would convert the intermediate back and forth, with rounding
  // each time.
  const bool premultiply =
      !nearest && ((tag == DynamicTag::ImageRgba8 && (!mode || *mode == "RGBA")) ||
                   (tag == DynamicTag::ImageLumaA8 && (!mode || *mode == "LA")));
  std::optional<DynamicImage> premultiplied;
  if (premultiply) premultiplied.emplace(raster::premultiply_alpha(image));
  const DynamicImage& source = premultiplied ? *premultiplied : image;
  // RGBa and La name premultiplied alpha, so the box resampler does not multiply by alpha a second
  // time.
  const ModeName step_mode =
      premultiply ? ModeName(tag == DynamicTag::ImageRgba8 ? std::string_view("RGBa") : std::string_view("La"))
                  : passed;
  auto first = resize_u8_box(source, in_w, h, 0.0, y0, full_w, y1, filter, step_mode, 0);
  // Frees the premultiplied copy before the second pass allocates its output. Where source
  // referred to that copy it now dangles, so nothing below may read it.
  premultiplied.reset();
  if (!first) return first;
  auto second = resize_u8_box(*first, w, h, x0, 0.0, x1, out_h, filter, step_mode, 0);
  // An error, or a result that was not premultiplied, is returned as it is; dividing by alpha
  // would be wrong for the latter.
  if (!second || !premultiply) return second;
  return raster::unpremultiply_alpha(*second);
}

bool resize_rgba8_into(const DynamicImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                       std::span<std::uint8_t> dest) {
  const std::uint32_t in_w = image.width();
  const std::uint32_t in_h = image.height();
  // Every refusal from here to the intermediate's size check happens before dest is touched, so
  // the caller can still fill it another way.
  if (image.tag() != DynamicTag::ImageRgba8) return false;
  if (width == 0 || height == 0 || in_w == 0 || in_h == 0) return false;
  if (pixel_count(in_w, in_h) > raster::MAX_PIXELS || pixel_count(width, height) > raster::MAX_PIXELS) return false;
  if (dest.size() != pixel_count(width, height) * 4) return false;
  if (image.as_bytes().size() != pixel_count(in_w, in_h) * 4) return false;
  // The intermediate is width × in_h and can dwarf both images: a 1 × 100000 source scaled to
  // 100000 × 1 has 100000 pixels at either end but 10^10 in between. Its byte count is therefore
  // checked separately, against 64 bits and against size_t.
  const auto inter_len = support::checked_mul<std::uint64_t>(pixel_count(width, in_h), 4);
  if (!inter_len || *inter_len > std::numeric_limits<std::size_t>::max()) return false;

  const auto horizontal = precompute_coefficients_fixed(width, in_w, filter);
  const auto vertical = precompute_coefficients_fixed(height, in_h, filter);
  std::vector<std::uint8_t> inter(static_cast<std::size_t>(*inter_len));
  // The horizontal pass runs first and keeps all in_h rows, which is the layout the vertical pass
  // then reads. Swapping them would need a different intermediate size and other arguments.
  if (!ops::kvx_resize::resample_horizontal_u8(image.as_bytes(), in_w, in_h, 4, *horizontal, width, inter)) {
    return false;
  }
  return ops::kvx_resize::resample_vertical_u8(inter, in_h, width, height, 4, *vertical, dest, 0).has_value();
}

// ---------------------------------------------------------------------------
// Reduce

ExecutorResult reduce_image(const DynamicImage& image, std::uint32_t factor_x, std::uint32_t factor_y,
                            ModeName mode) {
  // Zero becomes 1, which also keeps the divisions and remainders by the factor defined further
  // down.
  const std::uint32_t fx = std::max<std::uint32_t>(factor_x, 1);
  const std::uint32_t fy = std::max<std::uint32_t>(factor_y, 1);
  if (fx == 1 && fy == 1) return image.clone();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint32_t ow = ceil_div(w, fx);
  const std::uint32_t oh = ceil_div(h, fy);
  const DynamicTag tag = image.tag();
  // Packed scalars must leave before the byte paths, since averaging the four bytes of a float or
  // integer separately would not average the numbers they encode.
  if (tag == DynamicTag::ImageRgba8 && mode_is(mode, "F")) return reduce_f(image, ow, oh, fx, fy);
  if (tag == DynamicTag::ImageRgba8 && mode_is(mode, "I")) return reduce_i(image, ow, oh, fx, fy);
  if (!is_8bit(tag)) return reduce_wide(image, fx, fy, ow, oh);

  const std::size_t c = image.channels();
  // Besides refusing an output that is too large, this supplies the byte count for the allocation.
  auto dims = raster::CheckedDims::create(ow, oh, static_cast<std::uint8_t>(c));
  if (!dims) return std::unexpected(std::move(dims.error()));
  raster::Samples<std::uint8_t> out = raster::zeroed_samples<std::uint8_t>(static_cast<std::size_t>(dims->bytes));
  record_host_buffer(out.size());
  // An alpha storage counts as straight alpha unless the mode names another layout, and mode_in is
  // false when there is no mode. ImageRgba8 without a mode is therefore weighted, while RGBX has
  // its four channels averaged alike.
  const bool alpha_weighted =
      has_alpha_storage(tag) && !mode_in(mode, {"F", "I", "La", "PA", "CMYK", "RGBa", "RGBX"});
  const auto src = image.as_bytes();
  invariant(src.size() >= pixel_count(w, h) * c, "reduce source shorter than its size");
  if (auto done = reduce_bytes(src, w, h, c, fx, fy, alpha_weighted, ow, oh, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return raster::raw_bytes_to_image(ow, oh, std::move(out), c, false);
}

ExecutorResult reduce_f(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh, std::uint32_t fx,
                        std::uint32_t fy) {
  if (image.tag() != DynamicTag::ImageRgba8) {
    return std::unexpected(CoreError::ValueError("F-mode thumbnail reduction requires four-byte scalar storage"));
  }
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // The half-size kernels are used only when every block is a full 2 × 2: 6 × 4 to 3 × 2
  // qualifies, while 7 × 4 has a partial last column and takes the general ones.
  const bool half = fx == 2 && fy == 2 && w % 2 == 0 && h % 2 == 0 && ow == w / 2 && oh == h / 2;
  if (half) {
    if (pixel_count(w, h) > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixel_count(w, h)));
    if (pixel_count(ow, oh) > raster::MAX_PIXELS) {
      return std::unexpected(raster::pixel_limit_error(pixel_count(ow, oh)));
    }
    invariant(image.as_bytes().size() == pixel_count(w, h) * 4, "F image of the wrong byte length");
  }
  invariant(image.as_bytes().size() >= pixel_count(w, h) * 4, "scalar image holds fewer samples than its size");
  // The block averages of reduce_rows.hpp write every output sample.
  raster::Samples<std::uint8_t> out =
      raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(pixel_count(ow, oh) * 4));
  // The job points into image and out, so both must stay alive and in place until run returns. out
  // is moved into the result only after that.
  const reduce_rows::BlockJob job{image.as_bytes().data(), w, h, fx, fy, ow, out.data()};
  auto ran = reduce_rows::run(half ? reduce_rows::f_half_twins() : reduce_rows::f_twins(), job, oh);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return raster::raw_bytes_to_image(ow, oh, std::move(out), 4, false);
}

// Follows reduce_f with the integer kernels, but has no separate path for exact halves.
ExecutorResult reduce_i(const DynamicImage& image, std::uint32_t ow, std::uint32_t oh, std::uint32_t fx,
                        std::uint32_t fy) {
  if (image.tag() != DynamicTag::ImageRgba8) {
    return std::unexpected(CoreError::ValueError("I-mode thumbnail reduction requires four-byte scalar storage"));
  }
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  invariant(image.as_bytes().size() >= pixel_count(w, h) * 4, "scalar image holds fewer samples than its size");
  // The block averages of reduce_rows.hpp write every output sample.
  raster::Samples<std::uint8_t> out =
      raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(pixel_count(ow, oh) * 4));
  const reduce_rows::BlockJob job{image.as_bytes().data(), w, h, fx, fy, ow, out.data()};
  auto ran = reduce_rows::run(reduce_rows::i_twins(), job, oh);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return raster::raw_bytes_to_image(ow, oh, std::move(out), 4, false);
}

ExecutorResult op_geometry_reduce(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Reduce)) return std::unexpected(std::move(*e));
  const ImageOp::Reduce& r = *op.get_if<ImageOp::Reduce>();
  // Zero factors need no check here, because reduce_image raises them to 1.
  return reduce_image(image, r.x_factor, r.y_factor, mode);
}

// ---------------------------------------------------------------------------
// Thumbnail

namespace {

// The pre-reduction factor along one axis: the source is averaged in blocks
// only where it is at least four times the target (a reducing gap of 2).
std::uint32_t thumbnail_factor(std::uint32_t source, std::uint32_t target) {
  // Half of the shrink ratio, so the resampler still has at least a twofold shrink left after a
  // reduction. 1000 to 100 gives 5, leaving 200 to 100; 1000 to 300 gives about 1.67, which counts
  // as 1.
  const double q = (static_cast<double>(source) / static_cast<double>(target)) * 0.5;
  const std::uint32_t f = support::saturate_cast<std::uint32_t>(q);
  return f < 2 ? 1 : f;
}

}  // namespace

ExecutorResult op_geometry_thumbnail(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Thumbnail)) return std::unexpected(std::move(*e));
  const ImageOp::Thumbnail& t = *op.get_if<ImageOp::Thumbnail>();
  if (t.width == 0 || t.height == 0) return std::unexpected(CoreError::ValueError("thumbnail size must be > 0"));
  // Modes P and 1 override the requested filter with nearest, which copies samples instead of
  // blending them. This also rules out the pre-reduction below.
  const ResampleFilter filter = mode_in(mode, {"P", "1"}) ? ResampleFilter::Nearest : t.resample;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Each axis is capped at the source size, so a thumbnail never enlarges. An 800 × 50 source
  // asked for 100 × 100 gives 100 × 50; the aspect ratio is not adjusted here.
  const std::uint32_t tw = std::min(t.width, w);
  const std::uint32_t th = std::min(t.height, h);
  const std::uint32_t fx = thumbnail_factor(w, tw);
  const std::uint32_t fy = thumbnail_factor(h, th);
  const DynamicTag tag = image.tag();
  const bool rgba = tag == DynamicTag::ImageRgba8;
  const bool f_mode = rgba && mode_is(mode, "F");
  const bool i_mode = rgba && mode_is(mode, "I");

  // Straight alpha is never pre-reduced: its blocks would be averaged with
  // alpha weights while the resampler that follows premultiplies on its own.
  const bool considered = filter != ResampleFilter::Nearest &&
                          (!has_alpha_storage(tag) || mode_in(mode, {"CMYK", "RGBa", "RGBX", "F", "I"}));
  // Each branch below assigns a result or returns first, so this initial error does not reach the
  // caller.
  ExecutorResult resampled = std::unexpected(CoreError::InternalError("thumbnail not resampled"));
  if (considered && !(fx == 1 && fy == 1)) {
    ExecutorResult reduced = f_mode   ? reduce_f(image, ceil_div(w, fx), ceil_div(h, fy), fx, fy)
                             : i_mode ? reduce_i(image, ceil_div(w, fx), ceil_div(h, fy), fx, fy)
                                      : reduce_image(image, fx, fy, mode);
    if (!reduced) return reduced;
    // The whole source in reduced units; it may end inside the last reduced
    // column or row.
    const double x1 = static_cast<double>(w) / fx;
    const double y1 = static_cast<double>(h) / fy;
    if (reduced->tag() == DynamicTag::ImageRgba8 && mode_is(mode, "I")) {
      resampled = resize_i_box(*reduced, tw, th, 0.0, 0.0, x1, y1, filter);
    } else {
      // F images come here too: their reduced samples are still packed floats, and the mode passed
      // along tells the box resampler so.
      resampled = resize_u8_box(*reduced, tw, th, 0.0, 0.0, x1, y1, filter, mode, 0);
    }
  } else if (i_mode) {
    resampled = resize_i(image, tw, th, filter);
  } else if (f_mode) {
    resampled = resize_f(image, tw, th, filter);
  } else {
    resampled = resize_u8(image, tw, th, filter, mode);
  }
  if (!resampled) return resampled;
  return raster::convert_storage(tag, std::move(*resampled));
}

}  // namespace mavrel::compute::pool_cpu
