/*
 * Convolves images with 3×3 and 5×5 kernels, leaving a frame of one or two pixels as it was. The
 * executors check the record and divide the kernel by its scale, then mode "I" reads each
 * four-byte pixel as one 32-bit integer while other modes filter each channel separately. Both
 * routes try cheaper paths for special input, such as uniform images or box and binomial kernels,
 * before the general row loops. Those loops read from the source and write to a separate buffer,
 * so rows can run in any order on the pool.
 */
#include "compute/pool_cpu/ops/filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/filter_exact.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using filter_support::uniform_pixels;
using raster::Rgba8Buffer;
using raster::Samples;

// Dividing by the scale once here leaves only multiply and add per pixel. The extra 0.5 in the
// bias turns a later truncation into rounding: a weighted sum of 99.6 becomes 100.1 and is cut to
// 100. convolve_wide takes the half out again for float samples.
template <int N>
ConvWeights<N> make_weights(const std::array<float, N * N>& kernel, float scale, float offset) {
  ConvWeights<N> w{};
  for (int i = 0; i < N * N; ++i) w.k[i] = kernel[static_cast<std::size_t>(i)] / scale;
  w.bias = offset + 0.5f;
  return w;
}

// Runs fn(y) for every y in [0, height) on the pool.
template <class Fn>
CoreResult<void> rows_on_pool(std::uint32_t height, Fn&& fn) {
  return filter_support::rows(height, true, std::forward<Fn>(fn));
}

// memcpy because the samples live in a byte buffer: a cast pointer would break the aliasing rules
// and could be misaligned. The value is in the machine's byte order.
std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store_i32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

// ---------------------------------------------------------------------------
// The general loops. Output row y is written whole: the frame columns and
// frame rows as copies of the source, the interior by the row kernel; all
// reads come from the source.

// 8-bit samples, `c` interleaved channels.
template <int N>
CoreResult<void> conv_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                            std::uint32_t height, std::size_t c, const ConvWeights<N>& w) {
  // Half the window, 1 for N = 3 and 2 for N = 5; also the width of the frame that is copied.
  constexpr std::size_t H = N / 2;
  const std::size_t row_len = std::size_t{width} * c;
  const auto kernel = [] {
    if constexpr (N == 3) {
      return conv_row_u8_3();
    } else {
      return conv_row_u8_5();
    }
  }();
  return rows_on_pool(height, [&](std::size_t y) {
    const std::uint8_t* s = src.data() + y * row_len;
    std::uint8_t* d = out + y * row_len;
    // A window that would leave the image makes the row a plain copy. The width test also keeps
    // row_len - H * c below from wrapping, and y + H is compared instead of subtracting from the
    // unsigned height.
    if (width < N || y < H || y + H >= height) {
      std::memcpy(d, s, row_len);
      return;
    }
    const std::uint8_t* rows[N];
    // The rows are handed over bottom first: for N = 3 and y = 4 they are 5, 4, 3. Reversing this
    // would flip any kernel that is not vertically symmetric.
    for (std::size_t r = 0; r < N; ++r) rows[r] = src.data() + (y + H - r) * row_len;
    std::memcpy(d, s, H * c);
    std::memcpy(d + row_len - H * c, s + row_len - H * c, H * c);
    // The bounds count bytes, not pixels. With width 10, c = 3 and N = 5 a row has 30 bytes: the
    // copies above cover 0 to 5 and 24 to 29, and the kernel gets 6 to 24, end excluded.
    kernel(rows, d, H * c, row_len - H * c, c, w);
  });
}

// 32-bit integer samples, one per four-byte pixel.
template <int N>
CoreResult<void> conv_i32(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                          std::uint32_t height, const ConvWeights<N>& w) {
  constexpr std::size_t H = N / 2;
  const std::size_t row_len = std::size_t{width} * 4;
  const auto kernel = [] {
    if constexpr (N == 3) {
      return conv_row_i32_3();
    } else {
      return conv_row_i32_5();
    }
  }();
  return rows_on_pool(height, [&](std::size_t y) {
    const std::uint8_t* s = src.data() + y * row_len;
    std::uint8_t* d = out + y * row_len;
    if (width < N || y < H || y + H >= height) {
      std::memcpy(d, s, row_len);
      return;
    }
    const std::uint8_t* rows[N];
    for (std::size_t r = 0; r < N; ++r) rows[r] = src.data() + (y + H - r) * row_len;
    std::memcpy(d, s, H * 4);
    std::memcpy(d + row_len - H * 4, s + row_len - H * 4, H * 4);
    // Unlike the byte kernel, this one takes its bounds in pixels: for width 10 and N = 5 they are
    // 2 and 8, while the copies above are in bytes.
    kernel(rows, d, H, width - H, w);
  });
}

// 16-bit and float samples: the same evaluation per sample, in scalar code.
template <int N, class S>
CoreResult<void> conv_wide(std::span<const S> src, std::span<S> out, std::uint32_t width, std::uint32_t height,
                           std::size_t c, const ConvWeights<N>& w) {
  constexpr std::size_t H = N / 2;
  const std::size_t row_len = std::size_t{width} * c;
  return rows_on_pool(height, [&](std::size_t y) {
    const S* s = src.data() + y * row_len;
    S* d = out.data() + y * row_len;
    // The whole row is copied first, so the frame is already right and the loop below overwrites
    // just the interior.
    std::copy(s, s + row_len, d);
    if (width < N || y < H || y + H >= height) return;
    float v[N * N];
    for (std::size_t i = H * c; i < row_len - H * c; ++i) {
      for (std::size_t r = 0; r < N; ++r) {
        // Points at the same channel H pixels to the left, in the row H - r below y; stepping by c
        // then stays in that channel. The window is filled bottom row first, the same order as the
        // row pointers in conv_bytes.
        const S* row = src.data() + (y + H - r) * row_len + i - H * c;
        for (std::size_t k = 0; k < N; ++k) v[r * N + k] = static_cast<float>(row[k * c]);
      }
      const float total = conv_total<N>(v, w);
      if constexpr (std::is_same_v<S, float>) {
        d[i] = total;
      } else {
        // The range is tested before the cast because converting NaN or an out-of-range float to
        // an integer is undefined. In range the cast truncates, and the 0.5 in the bias makes that
        // rounding: 1234.3 arrives as 1234.8 and is stored as 1234.
        d[i] = std::isnan(total) || total <= 0.0f ? S{0} : total >= 65535.0f ? S{65535} : static_cast<S>(total);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The integer path ("I").

struct I32Source {
  // Filled only when the image had to be converted; it then owns the storage that bytes views.
  // Otherwise bytes views the image itself, which must outlive this struct.
  std::optional<Rgba8Buffer> converted;
  std::span<const std::uint8_t> bytes;
};

// RGBA storage is viewed without a copy. Any other variant is converted to RGBA first, and the
// four bytes of each resulting pixel are then read as one integer.
I32Source i32_source(const DynamicImage& image) {
  I32Source s;
  if (const auto* b = image.get_if<Rgba8Buffer>()) {
    s.bytes = b->as_bytes();
  } else {
    s.converted = image.to_rgba8();
    s.bytes = s.converted->as_bytes();
  }
  return s;
}

// The output of the integer path: the size check of `message`, then the
// samples as ImageRgba8.
ExecutorResult finish_i32(Samples<std::uint8_t> out, std::uint32_t width, std::uint32_t height,
                          const char* message) {
  auto b = Rgba8Buffer::from_raw(width, height, std::move(out));
  if (!b) return std::unexpected(CoreError::ValueError(message));
  return DynamicImage(std::move(*b));
}

// width × 4 always fits in 64 bits, but the product with height can reach about 2^66, hence the
// checked multiplication; an overflow counts as a wrong size.
bool i32_size_ok(std::uint32_t width, std::uint32_t height, std::size_t length) {
  const auto bytes = support::checked_mul<std::uint64_t>(std::uint64_t{width} * 4, height);
  return bytes && *bytes <= length;
}

template <int N>
ExecutorResult convolve_i32(const DynamicImage& image, const ConvWeights<N>& w, const char* message) {
  const I32Source src = i32_source(image);
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  // This has to come before the loops, which index the source by width and height without looking
  // at its length.
  if (!i32_size_ok(width, height, src.bytes.size())) return std::unexpected(CoreError::ValueError(message));
  Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.bytes.size());
  // With no columns the row loop would write nothing into the uninitialised output, so the bytes
  // are copied over as they stand.
  if (width == 0) {
    std::copy(src.bytes.begin(), src.bytes.end(), out.begin());
  } else if (auto done = conv_i32<N>(src.bytes, out.data(), width, height, w); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return finish_i32(std::move(out), width, height, message);
}

// ---------------------------------------------------------------------------
// The per-channel path.


constexpr std::uint64_t UNIFORM_SHORTCUT_MAX_PIXELS = 4096;

// The uniform shortcut of the 8-bit path: one output pixel computed with all
// N × N samples of each channel equal to the pixel's sample, copied into
// every interior pixel of a copy of the source.
template <int N>
std::optional<Samples<std::uint8_t>> uniform_bytes(std::span<const std::uint8_t> src, std::uint32_t width,
                                                   std::uint32_t height, std::size_t c, const ConvWeights<N>& w) {
  // Large images skip the uniformity test and go to the loops that run on the pool. Empty ones
  // must leave here, since the code below reads the first pixel.
  if (width == 0 || height == 0 || pixel_count(width, height) > UNIFORM_SHORTCUT_MAX_PIXELS) return std::nullopt;
  if (src.size() < c || src.size() != pixel_count(width, height) * c || !uniform_pixels(src, c)) return std::nullopt;
  std::uint8_t pixel[4] = {};
  for (std::size_t ch = 0; ch < c; ++ch) {
    float s[N * N];
    // In a uniform image each interior window holds the same samples, so one evaluation per
    // channel stands for all of them.
    std::fill(std::begin(s), std::end(s), static_cast<float>(src[ch]));
    pixel[ch] = conv_clamp_u8(conv_total<N>(s, w));
  }
  Samples<std::uint8_t> out = raster::copy_samples<std::uint8_t>(src);
  constexpr std::uint32_t H = N / 2;
  // The bounds keep the copied frame as it was; an image with a side under N has no interior and
  // comes back unchanged.
  for (std::uint32_t y = H; y + H < height; ++y) {
    for (std::uint32_t x = H; x + H < width; ++x) {
      std::memcpy(out.data() + (std::size_t{y} * width + x) * c, pixel, c);
    }
  }
  return out;
}

template <int N, class Buffer>
ExecutorResult convolve_wide(const Buffer& in, const ConvWeights<N>& w, float offset) {
  using S = typename Buffer::Sample;
  const std::uint32_t width = in.width();
  const std::uint32_t height = in.height();
  if (auto dims = raster::CheckedDims::create(width, height, Buffer::CHANNELS); !dims) {
    return std::unexpected(std::move(dims.error()));
  }
  ConvWeights<N> wide = w;
  // Float results are stored without truncation, so the rounding half from make_weights would
  // shift each interior sample by 0.5; the bare offset replaces it.
  if constexpr (std::is_same_v<S, float>) wide.bias = offset;
  Samples<S> out = raster::uninit_samples<S>(in.sample_count());
  if (auto done = conv_wide<N, S>(in.samples(), out, width, height, Buffer::CHANNELS, wide); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto b = Buffer::from_raw(width, height, std::move(out));
  if (!b) return std::unexpected(CoreError::InternalError("convolution output does not match its image"));
  return DynamicImage(std::move(*b));
}

// The byte path's result: the bytes as an 8-bit image of `c` channels (the
// strict dimension checks), in the input's storage.
ExecutorResult finish_bytes(const DynamicImage& image, Samples<std::uint8_t> out, std::size_t c) {
  auto img = raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), c, false);
  if (!img) return std::unexpected(std::move(img.error()));
  return raster::convert_storage(image.tag(), std::move(*img));
}

// The exact integer paths of the 5×5 executor (filter_exact.hpp), in bands
// of rows over the pool; the tier of the twin that ran.
constexpr std::size_t EXACT5_BAND_ROWS = 64;

// Picks the implementation once, before the pool starts, so that all bands run the same one and
// the returned tier describes the whole image.
CoreResult<support::SimdTier> exact5_bytes(std::span<const std::uint8_t> src, std::uint8_t* out,
                                           std::uint32_t width, std::uint32_t height, std::size_t c,
                                           Exact5Kind kind) {
  Exact5Frame f;
  f.src = src.data();
  f.out = out;
  f.width = width;
  f.height = height;
  f.channels = c;
  f.kind = kind;
  const support::Picked<Exact5Band> twin = exact5_band_twins().pick();
  // Rounds up so that a partial band is counted: 130 rows give (130 + 63) / 64 = 3 bands, the last
  // being rows 128 and 129. The min below cuts its end from 192 to 130.
  const std::size_t bands = (std::size_t{height} + EXACT5_BAND_ROWS - 1) / EXACT5_BAND_ROWS;
  auto done = run_range(bands, pixel_count(width, height) >= PARALLEL_MIN_PIXELS, [&](std::size_t begin, std::size_t end) {
    twin.fn(f, begin * EXACT5_BAND_ROWS, std::min<std::size_t>(end * EXACT5_BAND_ROWS, height));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return twin.tier;
}

// Binomial path of the 5×5 executor on "I" samples within ±65,535.
Samples<std::uint8_t> binomial_i32(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height) {
  // Starting from a copy supplies the two-pixel frame, which the loops never write.
  Samples<std::uint8_t> out = raster::copy_samples<std::uint8_t>(src);
  const std::size_t row_len = std::size_t{width} * 4;
  // Horizontal sums of the five rows in the current window, with row r in slot r % 5, so each
  // source row is summed once however many output rows use it.
  std::array<std::vector<std::int32_t>, 5> ring;
  for (auto& r : ring) r.assign(width, 0);
  // Reads rows 0 to 4 unconditionally, so the caller must have checked that the image has at least
  // five.
  for (std::size_t r = 0; r < 5; ++r) binomial_row_sums(src.subspan(r * row_len, row_len), ring[r], width);
  for (std::size_t y = 2; y + 2 < height; ++y) {
    const std::int32_t* hm2 = ring[(y - 2) % 5].data();
    const std::int32_t* hm1 = ring[(y - 1) % 5].data();
    const std::int32_t* h0 = ring[y % 5].data();
    const std::int32_t* hp1 = ring[(y + 1) % 5].data();
    const std::int32_t* hp2 = ring[(y + 2) % 5].data();
    std::uint8_t* d = out.data() + y * row_len;
    for (std::size_t x = 2; x + 2 < width; ++x) {
      const std::int32_t v = 6 * h0[x] + hp2[x] + hm2[x] + 4 * (hm1[x] + hp1[x]);
      // The weights total 256, so the shift divides by their sum and 128 rounds halves up: a
      // constant 1000 gives 256000, then 256128 >> 8 = 1000. Samples within ±65,535 keep the sum
      // within ±16,776,960, which fits 32 bits. Negative sums become 0.
      store_i32(d + x * 4, v < 0 ? 0 : (v + 128) >> 8);
    }
    // Row y + 3 takes the slot of row y - 2, as the two are five apart, so this must follow the
    // column loop that still reads it. For y = 2, row 5 replaces row 0. The test stops reads past
    // the last row.
    if (y + 3 < height) {
      binomial_row_sums(src.subspan((y + 3) * row_len, row_len), ring[(y + 3) % 5], width);
    }
  }
  return out;
}

// One axis of the kernel; the 5×5 weights are its products with itself, which sum to 16 × 16 =
// 256.
constexpr std::array<float, 5> BINOMIAL = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};

// Exact comparison works because small integers divided by 256 have exact float values, such as 36
// / 256 = 0.140625. The test sees the scaled weights, so a kernel doubled throughout with scale
// 512 matches as well. The bias is not examined; callers test the offset themselves.
bool is_binomial(const ConvWeights<5>& w) {
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      if (w.k[r * 5 + c] != BINOMIAL[static_cast<std::size_t>(r)] * BINOMIAL[static_cast<std::size_t>(c)] / 256.0f) {
        return false;
      }
    }
  }
  return true;
}

// Looks at the payload, not the scaled weights, because 1 / 25 has no exact float value. An
// equivalent kernel of twos with scale 50 is not recognised and takes the general loop.
bool is_box5(const ImageOp::Filter5x5& f) {
  return f.scale == 25.0f && f.offset == 0.0f && std::ranges::all_of(f.kernel, [](float v) { return v == 1.0f; });
}

// The exact integer kernel for a 5×5 payload on an 8-bit image, if one
// gives its bytes: the box mean on "L", the binomial weights (with no
// offset) on "L" and "LA".
std::optional<Exact5Kind> exact5_kind(const DynamicImage& image, ModeName mode, const ImageOp::Filter5x5& f,
                                      const ConvWeights<5>& w) {
  // Storage and mode must agree, with a missing mode accepted; an 8-bit grey image under another
  // mode name gets no exact kernel.
  const bool grey = image.tag() == DynamicTag::ImageLuma8 && (!mode || *mode == "L");
  const bool grey_alpha = image.tag() == DynamicTag::ImageLumaA8 && (!mode || *mode == "LA");
  if (grey && is_box5(f)) return Exact5Kind::Box;
  if ((grey || grey_alpha) && f.offset == 0.0f && is_binomial(w)) return Exact5Kind::Binomial;
  return std::nullopt;
}

// Wide storage is dispatched by tag, where each case's tag names the buffer type it fetches. The
// 8-bit variants then try the uniform shortcut, the exact 5×5 kernels and finally conv_bytes. The
// 3×3 caller passes a null payload5, and *tier is written only when an exact kernel ran, so a
// caller can tell that case apart.
template <int N>
ExecutorResult convolve_channels(const DynamicImage& image, const ConvWeights<N>& w, float offset,
                                 const ImageOp::Filter5x5* payload5, ModeName mode,
                                 std::optional<support::SimdTier>* tier) {
  switch (image.tag()) {
    case DynamicTag::ImageLuma16: return convolve_wide<N>(*image.get_if<raster::L16Buffer>(), w, offset);
    case DynamicTag::ImageLumaA16: return convolve_wide<N>(*image.get_if<raster::La16Buffer>(), w, offset);
    case DynamicTag::ImageRgb16: return convolve_wide<N>(*image.get_if<raster::Rgb16Buffer>(), w, offset);
    case DynamicTag::ImageRgba16: return convolve_wide<N>(*image.get_if<raster::Rgba16Buffer>(), w, offset);
    case DynamicTag::ImageRgb32F: return convolve_wide<N>(*image.get_if<raster::Rgb32FBuffer>(), w, offset);
    case DynamicTag::ImageRgba32F: return convolve_wide<N>(*image.get_if<raster::Rgba32FBuffer>(), w, offset);
    default: break;
  }
  const std::size_t c = image.channels();
  const std::span<const std::uint8_t> src = image.as_bytes();
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  // Tested before the exact kernels, so a small uniform image leaves tier unset even with a box or
  // binomial kernel.
  if (auto uniform = uniform_bytes<N>(src, width, height, c, w)) return finish_bytes(image, std::move(*uniform), c);
  Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.size());
  if constexpr (N == 5) {
    const auto kind = payload5 != nullptr ? exact5_kind(image, mode, *payload5, w) : std::nullopt;
    if (kind && width > 0 && height > 0 && src.size() == pixel_count(width, height) * c) {
      auto ran = exact5_bytes(src, out.data(), width, height, c, *kind);
      if (!ran) return std::unexpected(std::move(ran.error()));
      if (tier != nullptr) *tier = *ran;
      return finish_bytes(image, std::move(out), c);
    }
  }
  if (width > 0 && height > 0) {
    // conv_bytes computes its row addresses from width, height and c alone, so a source of another
    // length must be refused here.
    if (src.size() != pixel_count(width, height) * c) {
      return std::unexpected(CoreError::InternalError("convolution source does not match its image"));
    }
    if (auto done = conv_bytes<N>(src, out.data(), width, height, c, w); !done) {
      return std::unexpected(std::move(done.error()));
    }
  } else {
    std::copy(src.begin(), src.end(), out.begin());
  }
  return finish_bytes(image, std::move(out), c);
}

bool mode_is_i(ModeName mode) { return mode && *mode == "I"; }

}  // namespace

// The kind check comes first because the payload pointer is dereferenced without a test of its
// own.
ExecutorResult op_filter_filter_3x3(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Filter3x3)) return std::unexpected(std::move(*e));
  const auto& f = *op.get_if<ImageOp::Filter3x3>();
  const ConvWeights<3> w = make_weights<3>(f.kernel, f.scale, f.offset);
  if (mode_is_i(mode)) return convolve_i32<3>(image, w, "filter_3x3_i32: buffer error");
  return convolve_channels<3>(image, w, f.offset, nullptr, mode, nullptr);
}

ExecutorResult op_filter_filter_5x5(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Filter5x5)) return std::unexpected(std::move(*e));
  return filter_5x5_impl(image, *op.get_if<ImageOp::Filter5x5>(), mode);
}

// For mode "I" the paths are tried from cheapest to most general: an unchanged copy for a constant
// image, integer binomial sums, then the float loop. tier is passed on only for the other modes.
CoreResult<DynamicImage> filter_5x5_impl(const DynamicImage& image, const ImageOp::Filter5x5& f, ModeName mode,
                                         std::optional<support::SimdTier>* tier) {
  const ConvWeights<5> w = make_weights<5>(f.kernel, f.scale, f.offset);
  if (!mode_is_i(mode)) return convolve_channels<5>(image, w, f.offset, &f, mode, tier);

  constexpr const char* MESSAGE = "filter_5x5_i32: buffer error";
  const I32Source src = i32_source(image);
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  // A true result means that each interior pixel would come out as it went in, and the frame is
  // copied anyway, so the source itself is the answer.
  if (filter_5x5_constant_result(src.bytes, width, height, w)) {
    if (!i32_size_ok(width, height, src.bytes.size())) return std::unexpected(CoreError::ValueError(MESSAGE));
    return finish_i32(raster::copy_samples<std::uint8_t>(src.bytes), width, height, MESSAGE);
  }
  const auto bytes = support::checked_mul<std::uint64_t>(std::uint64_t{width} * 4, height);
  // These tests are the preconditions of binomial_i32: five rows to fill its ring, an exact length
  // for its row slices, no offset because it ignores the bias, and samples small enough for 32-bit
  // sums. The scan over the samples stands last so that it runs only when the rest holds.
  if (width >= 5 && height >= 5 && f.offset == 0.0f && bytes && *bytes == src.bytes.size() && is_binomial(w) &&
      !samples_exceed_16_bits(src.bytes)) {
    return finish_i32(binomial_i32(src.bytes, width, height), width, height, MESSAGE);
  }
  return convolve_i32<5>(image, w, MESSAGE);
}

// Evaluates a single window of the constant value and asks whether it reproduces that value
// exactly. A constant that float cannot hold, such as 16,777,217, fails the comparison and is left
// to the general loop.
bool filter_5x5_constant_result(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                                const ConvWeights<5>& weights) {
  if (width < 5 || height < 5 || pixel_count(width, height) > 1'048'576) return false;
  // The size test also guarantees the four bytes that load_i32 reads next.
  if (samples.size() != pixel_count(width, height) * 4 || !uniform_pixels(samples, 4)) return false;
  const std::int32_t v = load_i32(samples.data());
  float s[25];
  std::fill(std::begin(s), std::end(s), static_cast<float>(v));
  return conv_clamp_i32(conv_total<5>(s, weights)) == v;
}

// Stops at the first sample outside ±65,535, the bound that keeps the sums of binomial_i32 within
// 32 bits; both limits themselves are accepted.
bool samples_exceed_16_bits(std::span<const std::uint8_t> samples) {
  for (std::size_t i = 0; i + 4 <= samples.size(); i += 4) {
    const std::int32_t v = load_i32(samples.data() + i);
    if (v > 65535 || v < -65535) return true;
  }
  return false;
}

// Weighs five neighbours by 1, 4, 6, 4, 1, so a constant 1000 gives 16000. Two entries at each end
// of dest are left untouched, and binomial_i32 never reads them. The row must hold width × 4
// bytes, and the sums are plain 32-bit, so callers bound the samples first.
void binomial_row_sums(std::span<const std::uint8_t> row, std::span<std::int32_t> dest, std::uint32_t width) {
  for (std::size_t x = 2; x + 2 < width; ++x) {
    const std::uint8_t* p = row.data() + (x - 2) * 4;
    dest[x] = load_i32(p) + 4 * load_i32(p + 4) + 6 * load_i32(p + 8) + 4 * load_i32(p + 12) + load_i32(p + 16);
  }
}

}  // namespace mavrel::compute::pool_cpu
