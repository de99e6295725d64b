/*
 * Fills a grey image with gaussian noise, and scatters pixels by building an index map first and
 * copying through it afterwards. Both kernels share one locked generator: when they draw pixel by
 * pixel they allocate the output, take the lock, copy the state into a local, draw in row-major
 * order and store the state back before returning. The op functions check the operation's kind,
 * call a kernel and wrap its bytes or map into an image. A change in the order or number of draws
 * also alters what later operations produce.
 */
#include "compute/pool_cpu/ops/effects_random.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "compute/effect_rng.hpp"
#include "compute/pool_cpu/ops/pixel_copy.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// The double nearest to 2 / (2^31 − 1).
const double NOISE_UNIT = std::bit_cast<double>(std::uint64_t{0x3E10000000200000});

// Sides below 2^31 keep y × w + x below 2^62, so the signed 64-bit index arithmetic of the spread
// cannot overflow.
constexpr std::uint32_t SIDE_LIMIT = std::uint32_t{1} << 31;

// The clamp comes before the cast because converting an out-of-range double to an integer type is
// undefined. The cast drops the fraction, so 136.9 gives 136.
std::uint8_t noise_byte(double value) {
  if (!(value > 0.0)) return 0;  // also not a number
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// Polar method: a point (u, v) drawn uniformly from the unit disc yields the normal deviate u ×
// sqrt(−2 ln r / r). The second deviate, which v would yield, is not kept, so nothing carries over
// between pixels except the generator's state.
CoreResult<raster::Samples<std::uint8_t>> effect_noise(std::uint32_t width, std::uint32_t height, double sigma) {
  const std::uint64_t n = pixel_count(width, height);
  // The output is allocated before the lock is taken: a failing allocation
  // must not leave the generator poisoned for the rest of the process.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(n);  // every byte is drawn
  auto lock = lock_effect_rng();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Rounding to float shows in the result: a sigma of 0.1 is used as about 0.10000000149.
  const double s = static_cast<double>(static_cast<float>(sigma));
  std::uint32_t state = lock->state();
  for (std::uint64_t i = 0; i < n; ++i) {
    double u = 0.0;
    double r = 0.0;
    // A pair is accepted with probability π / 4, about 1.27 attempts per pixel on average, so the
    // number of draws depends on the state and cannot be told from the size.
    do {
      const std::uint32_t x1 = effect_rng_next(state);
      const std::uint32_t x2 = effect_rng_next(x1);
      state = x2;
      u = static_cast<double>(x1) * NOISE_UNIT - 1.0;
      const double v = static_cast<double>(x2) * NOISE_UNIT - 1.0;
      const double vv = v * v;
      const double uu = u * u;
      r = vv + uu;
    } while (!(r < 1.0));
    // r is above zero here: no whole x1 gives u = 0, the nearest giving about ±4.7e-10, so the
    // logarithm and the division stay finite. With u = v = 0.5, r is 0.5, t ends near 1.665 and u
    // × t near 0.833; sigma 10 then gives 136.33 and the byte 136.
    double t = std::log(r) * -2.0;
    t = t / r;
    t = std::sqrt(t);
    double value = u * t;
    value = value * s;
    value = value + 128.0;
    out[i] = noise_byte(value);
  }
  lock->set_state(state);
  return out;
}

// Starts from the identity and overwrites entries in pairs. An entry receives its partner's pixel
// index, not the partner's current entry, so after overlapping trades one input pixel can appear
// twice and another not at all.
CoreResult<std::vector<std::uint32_t>> effect_spread(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t distance) {
  const std::uint64_t n = pixel_count(width, height);
  const auto identity = [n] {
    std::vector<std::uint32_t> map(n);
    for (std::uint64_t i = 0; i < n; ++i) map[i] = static_cast<std::uint32_t>(i);
    return map;
  };
  if (n == 0 || distance == 0) return identity();
  // The sides are checked before the map is made.
  if (distance >= SIDE_LIMIT) return std::unexpected(CoreError::ValueError("effect_spread distance is too large"));
  if (width >= SIDE_LIMIT) return std::unexpected(CoreError::ValueError("effect_spread width is too large"));
  if (height >= SIDE_LIMIT) return std::unexpected(CoreError::ValueError("effect_spread height is too large"));
  // Made before the lock is taken, for the same reason as the noise buffer.
  std::vector<std::uint32_t> map = identity();
  auto lock = lock_effect_rng();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (distance == 1) {
    // A draw modulo 1 is 0, so no pixel would move. One multiplication by the jump factor replaces
    // the 2 × n draws, with the product formed in 64 bits before it is reduced.
    lock->set_state(static_cast<std::uint32_t>(std::uint64_t{lock->state()} * effect_rng_jump_factor(2 * n) %
                                               EFFECT_RNG_MODULUS));
    return map;
  }
  const auto d = static_cast<std::int64_t>(distance);
  // For even distances the window leans to the left and top: distance 4 gives offsets −2 to 1,
  // distance 5 gives −2 to 2.
  const std::int64_t half = d / 2;
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  std::uint32_t state = lock->state();
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      // Both draws come before the bounds test, so a target outside the image consumes its pair as
      // well.
      const std::uint32_t x1 = effect_rng_next(state);
      const std::uint32_t x2 = effect_rng_next(x1);
      state = x2;
      // Both sides lie below 2^31 and the displacement within ±2^30, so the
      // targets are exact in 64 bits (the window never wraps).
      const std::int64_t tx = x + static_cast<std::int64_t>(x1 % distance) - half;
      const std::int64_t ty = y + static_cast<std::int64_t>(x2 % distance) - half;
      if (tx >= 0 && tx < w && ty >= 0 && ty < h) {
        const auto t = static_cast<std::uint64_t>(ty * w + tx);
        const auto c = static_cast<std::uint64_t>(y * w + x);
        // With w = 10, pixel (3, 1) and target (5, 0) have c = 13 and t = 5: map[5] becomes 13 and
        // map[13] becomes 5. A pixel that targets itself gets its identity entry back, which
        // undoes an earlier trade.
        map[t] = static_cast<std::uint32_t>(c);
        map[c] = static_cast<std::uint32_t>(t);
      }
    }
  }
  lock->set_state(state);
  return map;
}

ExecutorResult op_effects_effect_noise(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::EffectNoise)) return std::unexpected(std::move(*e));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  auto bytes = effect_noise(w, h, op.get_if<ImageOp::EffectNoise>()->sigma);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() < pixel_count(w, h)) return std::unexpected(CoreError::ValueError("effect_noise buffer error"));
  auto out = raster::L8Buffer::from_raw(w, h, std::move(*bytes));
  if (!out) return std::unexpected(CoreError::ValueError("effect_noise buffer error"));
  return DynamicImage(std::move(*out));
}

ExecutorResult op_effects_effect_spread(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::EffectSpread)) return std::unexpected(std::move(*e));
  // The record holds the distance in 32 bits; callers give it unsigned.
  const auto distance = static_cast<std::uint32_t>(op.get_if<ImageOp::EffectSpread>()->distance);
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  if (distance == 0) return image.clone();
  // Nothing moves at distance 1, so an 8-bit image needs no map, but the generator must still
  // advance. Other storages go on to effect_spread, which makes the jump itself, and then through
  // the conversions below.
  if (distance == 1 && w != 0 && h != 0 && is_8bit(image.tag())) {
    if (w >= SIDE_LIMIT) return std::unexpected(CoreError::ValueError("effect_spread width is too large"));
    if (h >= SIDE_LIMIT) return std::unexpected(CoreError::ValueError("effect_spread height is too large"));
    if (auto r = reserve_effect_rng(w, h); !r) return std::unexpected(std::move(r.error()));
    return image.clone();
  }
  auto map = effect_spread(w, h, distance);
  if (!map) return std::unexpected(std::move(map.error()));
  const auto* grey16 = image.get_if<raster::L16Buffer>();
  // Under any other named mode, 16-bit grey takes the 8-bit path below and comes out as RGBA.
  if (grey16 && (!mode || image::is_i16_mode(*mode))) {
    // 16-bit grey moves its own samples: an 8-bit copy would clip them at
    // 255 and leave the mode without its storage.
    const std::uint64_t n = pixel_count(w, h);
    if (grey16->sample_count() < n || map->size() < n) {
      return std::unexpected(CoreError::ValueError("effect_spread buffer error"));
    }
    raster::L16Buffer out = raster::L16Buffer::uninit(w, h);
    const std::uint16_t* src = grey16->data();
    std::uint16_t* dst = out.samples_mut().data();
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[(*map)[i]];
    return DynamicImage(std::move(out));
  }
  // The 8-bit source: the input itself, or its 8-bit form.
  std::optional<DynamicImage> converted;
  // Points at the input or into `converted`, which therefore has to stay alive until the copy loop
  // has finished.
  const DynamicImage* source = &image;
  if (!is_8bit(image.tag())) {
    if (image.tag() == DynamicTag::ImageLumaA16) {
      converted.emplace(image.to_luma_alpha8());
    } else {
      converted.emplace(image.to_rgba8());
    }
    source = &*converted;
  }
  const std::size_t bpp = source->bytes_per_pixel();
  const std::span<const std::uint8_t> src = source->as_bytes();
  const std::uint64_t n = pixel_count(w, h);
  // Every pixel of the image is written; bytes past it (never in a
  // well-formed image) stay zero.
  raster::Samples<std::uint8_t> out = src.size() == n * bpp ? raster::uninit_samples<std::uint8_t>(src.size())
                                                            : raster::zeroed_samples<std::uint8_t>(src.size());
  const auto needed = support::checked_mul<std::uint64_t>(std::uint64_t{w} * bpp, h);
  if (!needed || *needed > out.size() || map->size() < n) {
    return std::unexpected(CoreError::ValueError("effect_spread buffer error"));
  }
  const std::uint32_t* m = map->data();
  // Turns the run-time pixel size into the constant B, so that each memcpy has a fixed length.
  // Output pixel i gathers from m[i], which needs source and output to be separate buffers.
  detail::with_pixel_size(bpp, [&]<std::size_t B>() {
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(out.data() + i * B, src.data() + std::size_t{m[i]} * B, B);
  });
  auto result = raster::raw_bytes_to_image(w, h, std::move(out), bpp, true);
  if (!result) return std::unexpected(CoreError::ValueError("effect_spread buffer error"));
  return std::move(*result);
}

}  // namespace mavrel::compute::pool_cpu
