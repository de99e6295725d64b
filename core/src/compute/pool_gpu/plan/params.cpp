/*
 * Turns one image operation into the 32-bit words of its GPU parameter block. A block is source
 * width, height, a mode word, a fourth word of per-kind flags, the kind's own words and the
 * destination size, joined by assemble_param_block. The kind words start from
 * collect_op_scalar_params; resize, autocontrast, colour-table and transform steps have builders
 * of their own for richer lists, while step_mode_word and param_block_fourth_word supply the two
 * head words. Word positions are the contract throughout: reordering a list or changing its length
 * also affects the code that patches it by index and the counts in
 * param_block_head_and_kind_words. The state kept between calls is two mutex-guarded memos of
 * milli-factor checks.
 */
#include "compute/pool_gpu/plan/params.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "image/image.hpp"
#include "ops/blur_radius.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;

// Blocks hold unsigned words, so a float travels as its bit pattern: 1.0f becomes 0x3F800000.
std::uint32_t f32_bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint32_t single_word(double v) { return f32_bits(static_cast<float>(v)); }

// A double whose single-precision value is finite too; otherwise 0.
std::uint32_t finite_single_word(double v) {
  // Two checks are needed: 1e39 is a finite double but has no finite single-precision value, so
  // only the test after narrowing catches it.
  if (!std::isfinite(v)) return 0;
  const auto f = static_cast<float>(v);
  return std::isfinite(f) ? f32_bits(f) : 0;
}

// The word order here must match IDENTITY_BLUR, since callers mix the two freely.
BlurAxisWords words_of(const pool_cpu::BoxAxis& a) { return {a.ri, a.w, a.e}; }

// The words used when a blur radius is refused: gaussian_box_blur_weights returns them itself, and
// the BoxBlurXY case substitutes them for each refused axis.
constexpr BlurAxisWords IDENTITY_BLUR{0, 16777216, 0};

// A convolution offset as i32 when it is an integral value in range, else 0.
std::uint32_t offset_word(float offset) {
  // A fractional offset such as 1.5 gives 0 rather than being rounded. Testing for finiteness
  // first keeps infinity out, which would otherwise equal its own truncation.
  if (!std::isfinite(offset) || offset != std::trunc(offset)) return 0;
  // The range test runs in double because 2147483647 has no exact float; as a float the bound
  // would round up to 2147483648 and let an overflowing value through to the cast.
  const double d = offset;
  if (d < -2147483648.0 || d > 2147483647.0) return 0;
  // Going through the signed type keeps two's complement, so -1 becomes 0xFFFFFFFF; casting a
  // negative floating value straight to unsigned would be undefined.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
}

// Appends N + 2 words: the weights already divided by the scale, the offset, and a closing zero.
// Nine weights therefore give 11 words, and the scale itself is not sent.
template <std::size_t N>
void push_kernel(std::vector<std::uint32_t>& w, const std::array<float, N>& k, float scale, float offset) {
  for (float v : k) w.push_back(f32_bits(v / scale));
  w.push_back(offset_word(offset));
  w.push_back(0);
}

// Clamps to 0..1 and converts to 16.16 fixed point: 0.5 becomes 32768 and 1.0 becomes 65536.
std::uint32_t centering_word(double c) {
  const double clamped = std::min(std::max(c, 0.0), 1.0);  // NaN gives 0
  return support::saturate_cast<std::uint32_t>(clamped * 65536.0);
}

// The Transform's fill: its single level or four-byte colour.
struct TransformFill {
  // When false, the other two fields carry no meaning and each caller picks its own default.
  bool present = false;
  // True when the value is a single sample level, false when it is four packed colour bytes.
  bool level = false;
  std::uint32_t value = 0;
};
TransformFill transform_fill(const ImageOp::Transform& t) {
  // A level takes precedence when both a level and a colour are set.
  if (t.fill_level) return {true, true, *t.fill_level};
  if (t.fillcolor) return {true, false, *t.fillcolor};
  return {};
}

std::uint32_t transform_fill_word(const ImageOp::Transform& t) {
  const TransformFill f = transform_fill(t);
  if (!f.present) return 0;
  // A level is given an opaque top byte, so 0x40 becomes 0xFF000040; a colour already carries its
  // fourth byte. transform_step_words later overwrites this word with one that depends on the
  // mode.
  return f.level ? (f.value | 0xFF000000u) : f.value;
}

// Missing or short coefficient data reads as 0, so callers can ask for fixed positions without
// checking the length first.
double data_at(const ImageOp::Transform& t, std::size_t i) {
  if (!t.data || i >= t.data->size()) return 0.0;
  return (*t.data)[i];
}

// A small process-wide memo of exact milli-factors per factor bit pattern.
class MilliMemo {
 public:
  // The lock is dropped while computing, so a slow check does not hold up other threads. Two
  // threads that miss on the same factor may both compute and store it; this costs a slot but the
  // results agree, because compute depends on the factor alone.
  template <class Compute>
  MilliFactor get(double factor, Compute&& compute) {
    // Comparing bits instead of values lets a NaN find its own entry, which == would never do, and
    // keeps 0.0 and -0.0 apart.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(factor);
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.used && e.bits == bits) return e.result;
      }
    }
    const MilliFactor r = compute(factor);
    std::lock_guard lock(mutex_);
    // Slots are filled in a ring, so the seventeenth insertion replaces the oldest entry, however
    // recently it was read.
    entries_[next_] = Entry{true, bits, r};
    next_ = (next_ + 1) % entries_.size();
    return r;
  }

 private:
  struct Entry {
    // Needed because an empty slot has bits 0, which is also the pattern of factor 0.0; without
    // it, that factor would match an unfilled entry.
    bool used = false;
    std::uint64_t bits = 0;
    MilliFactor result;
  };
  // Guards both the entries and next_.
  std::mutex mutex_;
  std::array<Entry, 16> entries_{};
  std::size_t next_ = 0;
};

// Decides whether c * m / 1000 in integers gives the same level as the floating-point product for
// each of the 256 inputs. The test is on results, so a factor need not be a whole number of
// thousandths to pass.
MilliFactor brightness_uncached(double factor) {
  if (!std::isfinite(factor)) return {false, 0};
  if (factor <= 0.0) return {true, 0};
  // Keeps the product below within 32 bits: 255 × 16843009 is exactly 4294967295.
  if (factor > 16843.009) return {false, 0};
  const std::uint32_t m = support::saturate_cast<std::uint32_t>(std::min(std::max(1000.0 * factor, 0.0), 4294967295.0));
  for (std::uint32_t c = 0; c < 256; ++c) {
    // With m = 1500, level 100 gives 150, and level 200 gives 300, which is capped at 255.
    const std::uint32_t integer = std::min<std::uint32_t>(c * m / 1000u, 255u);
    const auto reference = support::saturate_cast<std::uint32_t>(
        std::min(std::max(static_cast<double>(c) * factor, 0.0), 255.0));
    // One differing level refuses the factor. m is still returned, so callers must look at the
    // flag before using it.
    if (integer != reference) return {false, m};
  }
  return {true, m};
}

// Stricter than the brightness check: the factor must be a whole number of thousandths, and then
// all 65536 pairs of byte values must blend to the same byte in integer and in single-precision
// arithmetic.
MilliFactor sharpness_uncached(double factor) {
  if (!std::isfinite(factor) || factor < 0.0) return {false, 0};
  const double m1000 = 1000.0 * factor;
  // Rules out values that the cast to an unsigned integer on the next step could not represent.
  if (!std::isfinite(m1000) || m1000 < 0.0 || m1000 > 2147483647.0) return {false, 0};
  const auto m = static_cast<std::uint32_t>(m1000);
  // The bound keeps the signed numerator in range: 255 × 8420504 is 2147228520, below 2147483647.
  // The second test refuses fractions of a thousandth, such as 1.2345, where 1234.5 differs from
  // 1234.
  if (m > 8420504u || static_cast<double>(m) != m1000) return {false, m};
  // The CPU blends in single precision with the factor rounded to single.
  const auto f = static_cast<float>(factor);
  const auto mi = static_cast<std::int32_t>(m);
  for (std::int32_t z = 0; z < 256; ++z) {
    for (std::int32_t i = 0; i < 256; ++i) {
      const float blended = std::fma(f, static_cast<float>(i - z), static_cast<float>(z));
      const auto reference = support::saturate_cast<std::uint8_t>(blended);
      // Factor 0 yields z and factor 1 yields i; larger factors extrapolate. For z = 100, i = 110
      // and m = 1500 this is -50000 + 165000 = 115000, giving 115, as does 1.5 × 10 + 100.
      const std::int32_t num = z * (1000 - mi) + mi * i;
      // C++ division truncates towards zero, so a negative numerator with a remainder needs one
      // more step down: -500 / 1000 gives 0 and becomes -1, before the clamp brings it to 0.
      std::int32_t q = num / 1000;
      if (num % 1000 != 0 && num < 0) --q;  // towards negative infinity
      const std::int32_t integer = std::min(std::max(q, 0), 255);
      if (static_cast<std::uint8_t>(integer) != reference) return {false, m};
    }
  }
  return {true, m};
}

}  // namespace

// ---------------------------------------------------------------------------

BlurAxisWords gaussian_box_blur_weights(float radius) {
  if (!std::isfinite(radius)) return IDENTITY_BLUR;
  if (radius == 0.0f) return IDENTITY_BLUR;
  const float e = ops::gaussian_box_radius(radius);
  // A derived box radius above 64 is replaced by the identity weights, not capped at 64. The
  // negated comparison also rejects NaN.
  if (!std::isfinite(e) || !(e >= 0.0f) || e > 64.0f) return IDENTITY_BLUR;
  return words_of(pool_cpu::box_axis(e));
}

// Reports an unusable radius as nullopt, leaving the fallback to the caller. Radius 0 is accepted
// and gets real weights.
std::optional<BlurAxisWords> box_blur_axis_weights(float radius) {
  if (!std::isfinite(radius) || radius < 0.0f || radius > 64.0f) return std::nullopt;
  return words_of(pool_cpu::box_axis(radius));
}

// Precomputes the result for each index 0 to 510, enough for the sum of two bytes, or for their
// difference shifted up by 255. With scale 2 and offset 0, index 300 stands for 150 when adding,
// and for 45 / 2 before conversion to a byte when subtracting.
std::array<std::uint32_t, 128> add_subtract_lut(double scale, double offset, bool subtract) {
  std::array<std::uint8_t, 512> bytes{};
  const auto s = static_cast<float>(scale);
  const auto o = static_cast<float>(offset);
  const float bias = subtract ? 255.0f : 0.0f;
  for (int i = 0; i < 511; ++i) {
    const float v = (static_cast<float>(i) - bias) / s + o;
    bytes[static_cast<std::size_t>(i)] = support::saturate_cast<std::uint8_t>(v);
  }
  std::array<std::uint32_t, 128> words{};
  // Packs four entries a word, lowest index in the lowest byte: entry 5 lands in bits 8 to 15 of
  // word 1. Entry 511 is never computed and stays 0, filling out the last word.
  for (std::size_t i = 0; i < 512; ++i) words[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
  return words;
}

MilliFactor exact_brightness_milli_factor(double factor) {
  // Each function needs a memo of its own, because the same factor can be exact for brightness and
  // inexact for sharpness.
  static MilliMemo memo;
  return memo.get(factor, brightness_uncached);
}

MilliFactor exact_sharpness_milli_factor(double factor) {
  static MilliMemo memo;
  return memo.get(factor, sharpness_uncached);
}

// Builds the base list of kind words for an operation; kinds without a case get an empty list. The
// length matters as well as the order, since param_block_head_and_kind_words counts most kinds by
// calling this.
std::vector<std::uint32_t> collect_op_scalar_params(const ImageOp& op) {
  std::vector<std::uint32_t> w;
  const auto& payload = op.payload();
  switch (op.kind()) {
    case K::Resize: {
      const auto& p = std::get<ImageOp::Resize>(payload);
      return {p.width, p.height};
    }
    case K::ResizeBoxed: {
      const auto& p = std::get<ImageOp::ResizeBoxed>(payload);
      return {p.width, p.height};
    }
    case K::Thumbnail: {
      const auto& p = std::get<ImageOp::Thumbnail>(payload);
      return {p.width, p.height};
    }
    case K::Contain: {
      const auto& p = std::get<ImageOp::Contain>(payload);
      return {p.width, p.height};
    }
    case K::Cover: {
      const auto& p = std::get<ImageOp::Cover>(payload);
      return {p.width, p.height, 0, 0};
    }
    case K::Fit: {
      const auto& p = std::get<ImageOp::Fit>(payload);
      return {p.width, p.height, 0, 0};
    }
    case K::Reduce: {
      const auto& p = std::get<ImageOp::Reduce>(payload);
      return {p.x_factor, p.y_factor};
    }
    case K::RankFilter: {
      const auto& p = std::get<ImageOp::RankFilter>(payload);
      return {p.size, p.rank};
    }
    case K::Offset: {
      const auto& p = std::get<ImageOp::Offset>(payload);
      // Negative offsets keep their two's complement bits, so -1 is sent as 0xFFFFFFFF.
      return {static_cast<std::uint32_t>(p.xoffset), static_cast<std::uint32_t>(p.yoffset)};
    }
    case K::Crop: {
      const auto& p = std::get<ImageOp::Crop>(payload);
      // Sends origin and size instead of two corners: (10, 20) to (110, 70) becomes 10, 20, 100,
      // 50. The subtraction is unsigned, so it relies on right >= left and lower >= upper.
      return {p.left, p.upper, p.right - p.left, p.lower - p.upper};
    }
    case K::Rotate: {
      const auto& p = std::get<ImageOp::Rotate>(payload);
      // The angle is in radians, as std::cos and std::sin take it. Both are evaluated in double
      // and narrowed afterwards.
      return {single_word(std::cos(p.angle)), single_word(std::sin(p.angle)), p.fillcolor.value_or(0),
              p.expand ? 1u : 0u};
    }
    case K::Transpose:
      return {static_cast<std::uint32_t>(std::get<ImageOp::Transpose>(payload).method)};
    case K::Convert:
      return {static_cast<std::uint32_t>(std::get<ImageOp::Convert>(payload).target)};
    case K::Filter3x3: {
      const auto& p = std::get<ImageOp::Filter3x3>(payload);
      push_kernel(w, p.kernel, p.scale, p.offset);
      return w;
    }
    case K::Filter5x5: {
      const auto& p = std::get<ImageOp::Filter5x5>(payload);
      push_kernel(w, p.kernel, p.scale, p.offset);
      return w;
    }
    case K::GaussianBlur: {
      const BlurAxisWords a = gaussian_box_blur_weights(std::get<ImageOp::GaussianBlur>(payload).radius);
      // Both axes share one radius, so the triple is repeated to match the x-then-y layout of
      // BoxBlurXY.
      return {a[0], a[1], a[2], a[0], a[1], a[2]};
    }
    case K::BoxBlur: {
      // The CPU blur's weights of the radius capped at 64 (the shaders cap
      // it too), edge weight included.
      const std::uint32_t r = std::min<std::uint32_t>(std::get<ImageOp::BoxBlur>(payload).radius, 64);
      const BlurAxisWords a = words_of(pool_cpu::box_axis(static_cast<float>(r)));
      return {a[0], a[1], a[2], a[0], a[1], a[2]};
    }
    case K::BoxBlurXY: {
      const auto& p = std::get<ImageOp::BoxBlurXY>(payload);
      const BlurAxisWords x = box_blur_axis_weights(p.radius_x).value_or(IDENTITY_BLUR);
      const BlurAxisWords y = box_blur_axis_weights(p.radius_y).value_or(IDENTITY_BLUR);
      return {x[0], x[1], x[2], y[0], y[1], y[2]};
    }
    case K::MedianFilter:
      return {std::get<ImageOp::MedianFilter>(payload).size};
    case K::MaxFilter:
      return {std::get<ImageOp::MaxFilter>(payload).size};
    case K::MinFilter:
      return {std::get<ImageOp::MinFilter>(payload).size};
    case K::Autocontrast:
      return {single_word(std::get<ImageOp::Autocontrast>(payload).cutoff)};
    case K::Posterize:
      return {std::get<ImageOp::Posterize>(payload).bits};
    case K::Solarize:
      return {std::get<ImageOp::Solarize>(payload).threshold};
    case K::Constant:
      return {std::get<ImageOp::Constant>(payload).value};
    case K::CompositeModule:
      return {std::get<ImageOp::CompositeModule>(payload).mask_alpha ? 1u : 0u};
    case K::ExtractBand:
      return {std::get<ImageOp::ExtractBand>(payload).band};
    case K::Colorize: {
      const auto& p = std::get<ImageOp::Colorize>(payload);
      const std::uint32_t black = color_word(p.black[0], p.black[1], p.black[2], 255);
      const std::uint32_t white = color_word(p.white[0], p.white[1], p.white[2], 255);
      // Without a middle colour its slot repeats black and the final flag word is 0, so the list
      // keeps seven words either way.
      const std::uint32_t mid = p.mid ? color_word((*p.mid)[0], (*p.mid)[1], (*p.mid)[2], 255) : black;
      return {black, white, mid, p.blackpoint, p.whitepoint, p.midpoint, p.mid ? 1u : 0u};
    }
    case K::Pad: {
      const auto& p = std::get<ImageOp::Pad>(payload);
      // An absent colour becomes opaque black.
      return {p.width, p.height, p.color.value_or(0xFF000000u), centering_word(p.centering[0]),
              centering_word(p.centering[1]), 65536, 65536};
    }
    case K::Scale: {
      const double f = std::get<ImageOp::Scale>(payload).factor;
      // Scale factor in 16.16 fixed point: 1.5 becomes 98304. The clamp holds the product to the
      // range of a 32-bit word.
      return {support::saturate_cast<std::uint32_t>(std::min(std::max(f * 65536.0, 0.0), 4294967295.0))};
    }
    case K::Expand: {
      const auto& p = std::get<ImageOp::Expand>(payload);
      return {static_cast<std::uint32_t>(p.border), p.fill};
    }
    case K::CropBorder:
      return {std::get<ImageOp::CropBorder>(payload).border};
    case K::Add: {
      const auto& p = std::get<ImageOp::Add>(payload);
      const auto lut = add_subtract_lut(p.scale, p.offset, false);
      return {lut.begin(), lut.end()};
    }
    case K::Subtract: {
      const auto& p = std::get<ImageOp::Subtract>(payload);
      const auto lut = add_subtract_lut(p.scale, p.offset, true);
      return {lut.begin(), lut.end()};
    }
    case K::Brightness: {
      const MilliFactor m = exact_brightness_milli_factor(std::get<ImageOp::Brightness>(payload).factor);
      // An inexact factor sends 0, the same word as a true factor of 0. The word alone cannot tell
      // them apart; only the exact flag can.
      return {m.exact ? m.milli : 0u};
    }
    case K::Contrast:
      return {finite_single_word(std::get<ImageOp::Contrast>(payload).factor)};
    case K::ColorSaturation:
      return {finite_single_word(std::get<ImageOp::ColorSaturation>(payload).factor)};
    case K::BlendModule:
      return {finite_single_word(std::get<ImageOp::BlendModule>(payload).alpha)};
    case K::Sharpness: {
      const MilliFactor m = exact_sharpness_milli_factor(std::get<ImageOp::Sharpness>(payload).factor);
      return {m.exact ? m.milli : 0u};
    }
    case K::Paste: {
      const auto& p = std::get<ImageOp::Paste>(payload);
      // Negative sizes become 0, an empty paste, while the position keeps its sign so that it may
      // start left of or above the image.
      return {static_cast<std::uint32_t>(std::max(p.width, 0)), static_cast<std::uint32_t>(std::max(p.height, 0)),
              static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y), p.mask ? 1u : 0u,
              p.mask_alpha ? 1u : 0u};
    }
    case K::Merge: {
      const auto& bands = std::get<ImageOp::Merge>(payload).bands;
      return {bands ? static_cast<std::uint32_t>(bands->size()) : 0u};
    }
    case K::Color3DLut: {
      const auto& p = std::get<ImageOp::Color3DLut>(payload);
      return {p.size[0], p.size[1], p.size[2]};
    }
    case K::Transform: {
      const auto& p = std::get<ImageOp::Transform>(payload);
      w = {p.width, p.height};
      // transform_step_words patches this list by index: size at 0 and 1, coefficients at 2 to 7,
      // fill at 8, filter at 9. Any change of order here must be made there too.
      for (std::size_t i = 0; i < 6; ++i) w.push_back(single_word(data_at(p, i)));
      w.push_back(transform_fill_word(p));
      w.push_back(static_cast<std::uint32_t>(p.resample));
      return w;
    }
    case K::PutPixel: {
      const auto& p = std::get<ImageOp::PutPixel>(payload);
      return {p.x, p.y, p.value};
    }
    case K::PutData: {
      const auto& p = std::get<ImageOp::PutData>(payload);
      return {static_cast<std::uint32_t>(p.data.size()), static_cast<std::uint32_t>(p.data_mode)};
    }
    case K::PutAlpha: {
      const auto& p = std::get<ImageOp::PutAlpha>(payload);
      return {p.alpha, static_cast<std::uint32_t>(p.source_mode)};
    }
    case K::PutAlphaData:
      // The leading zero holds the place of PutAlpha's constant alpha, keeping the source mode at
      // the same index for both kinds.
      return {0, static_cast<std::uint32_t>(std::get<ImageOp::PutAlphaData>(payload).source_mode)};
    default:
      return w;
  }
}

// Returns the given code unless the step needs another: Reduce in the four listed modes uses 4,
// and a colour table with an RGB, RGBA or CMYK target uses the target's code, since its output
// format can differ from its input.
std::uint32_t step_mode_word(const ImageOp& op, std::uint32_t code, ModeName mode) {
  if (op.kind() == K::Reduce &&
      (mode_is(mode, "PA") || mode_is(mode, "La") || mode_is(mode, "RGBa") || mode_is(mode, "RGBX"))) {
    return 4;
  }
  if (const auto* lut = op.get_if<ImageOp::Color3DLut>()) {
    switch (lut->target_mode) {
      case image::PixelMode::RGB: return transport::RGB;
      case image::PixelMode::RGBA: return transport::RGBA;
      case image::PixelMode::CMYK: return transport::CMYK;
      default: return code;
    }
  }
  return code;
}

// The first switch returns early for steps that run on a packed-RGB grid; whatever it does not
// settle falls through to the second, where kinds without a case get 0.
std::uint32_t param_block_fourth_word(const ImageOp& op, const StepLayout& l, ModeName mode) {
  // Steps of a batch with a packed-RGB plan that say which grid they run on.
  switch (op.kind()) {
    case K::BoxBlur:
      // Only radius 1 carries the shape, as only size 3 does for the rank filters below; a shape
      // of 1 is sent as 16.
      if (l.packed_rgb_plan_shape && op.get_if<ImageOp::BoxBlur>()->radius == 1) return 16 * *l.packed_rgb_plan_shape;
      break;
    case K::MedianFilter:
      if (l.packed_rgb_plan_shape && op.get_if<ImageOp::MedianFilter>()->size == 3) return 16 * *l.packed_rgb_plan_shape;
      break;
    case K::MaxFilter:
      if (l.packed_rgb_plan_shape && op.get_if<ImageOp::MaxFilter>()->size == 3) return 16 * *l.packed_rgb_plan_shape;
      break;
    case K::MinFilter:
      if (l.packed_rgb_plan_shape && op.get_if<ImageOp::MinFilter>()->size == 3) return 16 * *l.packed_rgb_plan_shape;
      break;
    case K::Equalize:
      if (l.packed_rgb_plan_shape) return 16 * *l.packed_rgb_plan_shape;
      break;
    default:
      break;
  }
  switch (op.kind()) {
    case K::ResizeBoxed:
      return l.resize_band_first_row;
    case K::Resize:
      if (l.cover_native) return l.cover_native_output ? 0xFFFFFFFEu : 0xFFFFFFFFu;
      return 0;
    case K::Paste: {
      const auto& p = *op.get_if<ImageOp::Paste>();
      // Independent bits: 1 for an "RGBa" mask, 2 for a masked paste into "I;16B", 4 for a bilevel
      // mask.
      std::uint32_t flags = 0;
      if (mode_is(l.paste_mask_mode, "RGBa")) flags |= 1;
      if (mode_is(mode, "I;16B") && p.mask) flags |= 2;
      if (mode_is(l.paste_mask_mode, "1")) flags |= 4;
      return flags;
    }
    case K::ExtractBand:
      return l.reads_native_bytes ? 1u : 0u;
    case K::Grayscale:
      if (!l.reads_native_rgb) return 0;
      return mode_is(mode, "YCbCr") ? 2u : 1u;
    case K::Sharpness:
      // Unset and false both give 0.
      return l.sharpness_row_tiled ? (*l.sharpness_row_tiled ? 1u : 0u) : 0u;
    case K::Reduce:
      return l.reads_native_rgb ? 1u : 0u;
    case K::Expand:
      if (!l.reads_native_bytes) return 0;
      return l.expand_compact_output ? 3u : 1u;
    case K::Colorize:
      return l.reads_packed_luma ? 1u : 0u;
    case K::Convert:
      // Packed luma is tested first, so it wins if both layouts are flagged.
      if (l.reads_packed_luma) return 1;
      return l.reads_native_rgb ? 2u : 0u;
    case K::Transform: {
      // Native RGB and "I;16N" exclude each other in the low two bits; the later flags are added
      // on top. Native RGB with row tiling gives 2 | 16 = 18.
      std::uint32_t v = 0;
      if (l.reads_native_rgb) {
        v = 2;
      } else if (mode_is(mode, "I;16N")) {
        v = 1;
      }
      if (l.reads_packed_luma) v |= 4;
      if (l.transform_compact_l_nearest) v |= 8;
      if (l.transform_rgb_row_tiled) v |= 16;
      if (l.transform_la_row_tiled) v |= 32;
      return v;
    }
    case K::Autocontrast:
      return op.get_if<ImageOp::Autocontrast>()->mask ? 1u : 0u;
    case K::EqualizeMasked:
      return op.get_if<ImageOp::EqualizeMasked>()->mask ? 1u : 0u;
    case K::PutData:
      // Saturating keeps an oversized pixel count at the maximum instead of letting it wrap to a
      // small number.
      return l.reads_packed_luma ? support::saturating_mul(l.width, l.height) : 0u;
    case K::Eval:
      return l.packed_rgb_plan_shape && !l.reads_packed_luma ? 16 * *l.packed_rgb_plan_shape : 0u;
    default:
      return 0;
  }
}

// Picks the resize variant by first match, so the order of the tests is the priority. A constant
// image comes before the special box cases, those before the table and typed routes, and
// f_proven_exact applies only when no earlier route took the step.
std::uint32_t resize_control_code(ResampleFilter filter, ModeName mode, std::uint32_t transport_code,
                                  const TypedResizeAdmissions& a, bool compact_box_axis, std::uint32_t default_code) {
  const bool f = mode_is(mode, "F");
  const bool box = filter == ResampleFilter::Box;
  // Nearest copies the chosen source word: the 32-bit samples of "F" and "I"
  // whole (code 7), the byte transports byte by byte (0).
  if (filter == ResampleFilter::Nearest) return f || mode_is(mode, "I") ? 7u : 0u;
  if (a.constant_f && f) return 2;
  if (a.f_box_unit_upscale && f && box) return 3;
  if (a.f_same_size && f) return 5;
  if (a.f_box_two_to_one && f && box) return 4;
  if (a.f_double_tables && f) return box && compact_box_axis ? 13u : 12u;
  if (a.typed_resize) {
    if (f) return 9;
    if (mode_is(mode, "I")) return 11;
    // With no mode given, the 16-bit transport code alone is enough to choose the 16-bit route.
    if (transport_code == transport::I16 && (!mode || is_i16_mode(mode))) return 10;
  }
  if (a.f_proven_exact && f) return 6;
  return default_code;
}

std::array<std::uint32_t, 4> resize_step_words(std::uint32_t out_w, std::uint32_t out_h, std::uint32_t transport_code,
                                               std::uint32_t control_code, const TypedResizeAdmissions& a) {
  // Under control code 2 the third word holds the constant sample rather than a channel count, so
  // the control code must be settled before this is called.
  const std::uint32_t channels = control_code == 2 ? a.constant_sample : resize_channels_word(transport_code);
  return {out_w, out_h, channels, control_code};
}

std::uint32_t pad_control_code(ResampleFilter filter, ModeName mode, const TypedResizeAdmissions& a,
                               std::uint32_t default_code) {
  // Palette indices cannot be averaged into meaningful values, so "P" counts as nearest whatever
  // filter was requested.
  const bool nearest = filter == ResampleFilter::Nearest || mode_is(mode, "P");
  const bool f = mode_is(mode, "F");
  if (a.constant_f && f && !nearest) return 2;
  if (a.typed_resize && f) return nearest ? 0u : 9u;
  return default_code;
}

std::array<std::uint32_t, 4> autocontrast_step_words(double cutoff, std::uint64_t counted_pixels) {
  const auto n = static_cast<double>(counted_pixels);
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  // An empty count leaves both ranks at 0; the guard also keeps counted_pixels - 1 from wrapping.
  if (counted_pixels != 0) {
    low = support::saturate_cast<std::uint32_t>(cutoff * n / 100.0);
    const std::uint64_t top = counted_pixels - 1;
    const auto hi = support::saturate_cast<std::uint64_t>((100.0 - cutoff) * n / 100.0);
    // With cutoff 10 and 200 pixels, low is 20 and high is 180. With cutoff 0 the upper product is
    // 200, one past the last rank, so it is capped at 199.
    high = support::saturate_cast<std::uint32_t>(std::min(top, hi));
  }
  return {single_word(cutoff), low, high, support::saturate_cast<std::uint32_t>(counted_pixels)};
}

std::array<std::uint32_t, 7> color3dlut_step_words(const ImageOp::Color3DLut& op) {
  std::array<std::uint32_t, 7> w{op.size[0], op.size[1], op.size[2], op.channels, 0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    if (op.size[i] == 0) continue;
    // Table steps per input level, scaled by 2^18. A two-entry axis gives 262144 / 255, about
    // 1028, so input 255 maps to 262140, just short of one full step.
    const double scale = (static_cast<double>(op.size[i]) - 1.0) / 255.0 * 262144.0;
    w[4 + i] = support::saturate_cast<std::uint32_t>(std::min(std::max(scale, 0.0), 4294967295.0));
  }
  return w;
}

std::array<std::int64_t, 6> transform_fixed_16_16(const ImageOp::Transform& op, ModeName mode) {
  const double a = data_at(op, 0), b = data_at(op, 1), c = data_at(op, 2);
  const double d = data_at(op, 3), e = data_at(op, 4), f = data_at(op, 5);
  // The CPU's fixed-point route folds the half-pixel offsets in this order.
  const double c1 = is_i16_mode(mode) ? c + 0.5 : b * 0.5 + (a * 0.5 + c);
  const double f1 = is_i16_mode(mode) ? f + 0.5 : e * 0.5 + (d * 0.5 + f);
  // Rounds to the nearest 1/65536, with ties going up; fma multiplies and adds with a single
  // rounding.
  const auto fixed = [](double v) { return support::saturate_cast<std::int64_t>(std::floor(std::fma(v, 65536.0, 0.5))); };
  return {fixed(a), fixed(b), fixed(c1), fixed(d), fixed(e), fixed(f1)};
}

// Takes the ten base words, rewrites those that depend on mode and filter, then appends four more,
// or eight for a mesh with at least 12 coefficients. Those totals must agree with the 18 and 22 in
// param_block_head_and_kind_words.
std::vector<std::uint32_t> transform_step_words(const ImageOp::Transform& op, ModeName mode,
                                                std::uint32_t transport_code, bool straight_alpha) {
  std::vector<std::uint32_t> w = collect_op_scalar_params(ImageOp(op));
  const bool palette_or_bilevel = mode_is(mode, "1") || mode_is(mode, "P");
  const bool nearest = op.resample == ResampleFilter::Nearest;
  const bool affine = op.method == TransformMethod::Affine;
  if (affine && (nearest || palette_or_bilevel)) {
    const auto fixed = transform_fixed_16_16(op, mode);
    // These slots held float bits and now hold 16.16 integers. Only the low 32 bits are kept, so a
    // signed reading holds for values from -32768 up to, but not including, 32768.
    for (std::size_t i = 0; i < 6; ++i) w[2 + i] = static_cast<std::uint32_t>(fixed[i]);
  }

  // The fill word by mode and transport.
  const TransformFill fill = transform_fill(op);
  std::array<std::uint8_t, 4> rgba{};
  if (fill.present) {
    if (fill.level) {
      rgba = {static_cast<std::uint8_t>(fill.value), 0, 0, 255};
    } else {
      rgba = {color_byte(fill.value, 0), color_byte(fill.value, 1), color_byte(fill.value, 2),
              color_byte(fill.value, 3)};
    }
  } else {
    // With no fill, alpha modes get a transparent fourth byte and others an opaque one. "CMYK" and
    // "F" are listed because that byte is data there: a 255 would add ink or change the float
    // sample.
    const bool has_alpha = mode ? (mode_is(mode, "LA") || mode_is(mode, "La") || mode_is(mode, "PA") ||
                                   mode_is(mode, "RGBA") || mode_is(mode, "RGBa") || mode_is(mode, "CMYK") ||
                                   mode_is(mode, "F"))
                                : (transport_code == transport::LA || transport_code == transport::RGBA);
    rgba[3] = has_alpha ? 0 : 255;
  }
  std::uint32_t fill_word = 0;
  if (transport_code == transport::I16) {
    // For fill bytes 0x34, 0x12 the plain order gives 0x1234 and the swapped order 0x3412.
    const bool swapped = mode_is(mode, "I;16B") || mode_is(mode, "I;16N");
    fill_word = swapped ? (std::uint32_t{rgba[1]} | std::uint32_t{rgba[0]} << 8)
                        : (std::uint32_t{rgba[0]} | std::uint32_t{rgba[1]} << 8);
  } else if (mode_is(mode, "LA") || mode_is(mode, "La") || mode_is(mode, "PA")) {
    // Grey is repeated across the three colour bytes and the second fill byte becomes alpha.
    fill_word = color_word(rgba[0], rgba[0], rgba[0], rgba[1]);
  } else {
    fill_word = color_word(rgba[0], rgba[1], rgba[2], rgba[3]);
  }
  w[8] = fill_word;
  // Palette and bilevel samples cannot be interpolated, so the requested filter is dropped.
  if (palette_or_bilevel) w[9] = 0;

  // Stays 0 for nearest sampling, which copies pixels without blending them. Otherwise a
  // non-affine step with a known mode decides by that mode, and the rest follow the caller's
  // straight_alpha.
  std::uint32_t premultiply = 0;
  if (!nearest && !palette_or_bilevel) {
    if (!affine && mode) {
      premultiply = (mode_is(mode, "LA") || mode_is(mode, "RGBA")) ? 1u : 0u;
    } else {
      premultiply = straight_alpha ? 1u : 0u;
    }
  }
  w.push_back(premultiply);
  w.push_back(static_cast<std::uint32_t>(op.method));
  w.push_back(single_word(data_at(op, 6)));
  w.push_back(single_word(data_at(op, 7)));
  // param_block_head_and_kind_words tests the same condition to report 22 words; the two must
  // change together.
  if (op.method == TransformMethod::Mesh && op.data && op.data->size() >= 12) {
    for (std::size_t i = 8; i < 12; ++i) w.push_back(single_word(data_at(op, i)));
  }
  return w;
}

// Kind words start at index 4 and the destination size closes the block. A Crop with four kind
// words makes a block of ten.
std::vector<std::uint32_t> assemble_param_block(std::uint32_t width, std::uint32_t height, std::uint32_t mode,
                                                std::uint32_t fourth, std::span<const std::uint32_t> kind_words,
                                                std::uint32_t dst_w, std::uint32_t dst_h) {
  std::vector<std::uint32_t> block;
  block.reserve(kind_words.size() + 6);
  block.insert(block.end(), {width, height, mode, fourth});
  block.insert(block.end(), kind_words.begin(), kind_words.end());
  block.insert(block.end(), {dst_w, dst_h});
  return block;
}

// Counts everything before the destination size, so the result is also the index of dst_w in the
// assembled block: 8 for a Crop.
std::uint32_t param_block_head_and_kind_words(const ImageOp& op) {
  switch (op.kind()) {
    case K::ResizeBoxed:
    case K::Fit:
      // Four kind words after the head. For ResizeBoxed that is two more than
      // collect_op_scalar_params lists, so it cannot be left to the default count.
      return 8;
    case K::Pad:
      // Nine kind words, again two more than the collected seven.
      return 13;
    case K::Color3DLut:
      // Matches the seven words of color3dlut_step_words, not the three sizes of the collected
      // list.
      return 11;
    case K::Transform: {
      const auto& t = *op.get_if<ImageOp::Transform>();
      return t.method == TransformMethod::Mesh && t.data && t.data->size() >= 12 ? 22u : 18u;
    }
    case K::Contrast:
      // Reserves one word beyond the collected factor, giving 6.
      return 4 + static_cast<std::uint32_t>(collect_op_scalar_params(op).size()) + 1;
    default:
      // Builds the list just to measure it, so Add and Subtract compute their whole table here and
      // give 132.
      return 4 + static_cast<std::uint32_t>(collect_op_scalar_params(op).size());
  }
}

}  // namespace mavrel::compute::pool_gpu
