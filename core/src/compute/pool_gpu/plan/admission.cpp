/*
 * Decides whether image operations have parameters the GPU programs can take, and whether an image
 * and mode suit a specialised route. gpu_op_parameters_valid and gpu_shader_parameters_valid both
 * consult shared_parameter_rule first and then add rules of their own. The batch check builds on
 * the former, the shader lookup on the latter. Convolution kernels pass by a numeric proof of
 * their range, either in floats or in exact integers.
 */
#include "compute/pool_gpu/plan/admission.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "compute/engine/registry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/predicates.hpp"
#include "ops/blur_radius.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicTag;

bool finite_pair(const std::optional<std::array<double, 2>>& p) {
  return !p || (std::isfinite((*p)[0]) && std::isfinite((*p)[1]));
}

bool odd_window(std::uint32_t size) { return size % 2 == 1 && size >= 1 && size <= 15; }

// Offset integral, finite and in the signed 32-bit range; scale non-zero and
// finite.
bool offset_and_scale_usable(float scale, float offset) {
  if (!std::isfinite(offset) || offset != std::trunc(offset)) return false;
  // Compared as double because 2147483647 has no exact float: 2147483520 is the largest float that
  // passes and 2147483648 is refused.
  const double o = offset;
  if (o < -2147483648.0 || o > 2147483647.0) return false;
  return std::isfinite(scale) && scale != 0.0f;
}

template <class P>
bool kernel_proven(const P& p) {
  return filter_kernel_float_bound(p.kernel, p.scale, p.offset) ||
         filter_kernel_exact_rational(p.kernel, p.scale, p.offset);
}

bool transform_parameters_valid(const ImageOp::Transform& t) {
  if (t.width == 0 || t.height == 0) return false;
  const std::size_t n = t.data ? t.data->size() : 0;
  if (t.method == TransformMethod::Affine) {
    // Affine needs six or more coefficients, each passing the finite check, and returns from this
    // branch, so the area and resample limits below don't apply to it.
    if (n < 6) return false;
    for (double v : *t.data) {
      if (!finite_both(v)) return false;
    }
    return true;
  }
  // Widened to 64 bits before multiplying, so two large sides cannot wrap round to a small area
  // that passes.
  if (std::uint64_t{t.width} * t.height > 2'581'110) return false;
  if (static_cast<std::uint8_t>(t.resample) > 2) return false;
  // Mesh data comes in groups of 12 values. A length of zero also passes, which includes absent
  // data; the remaining methods need at least eight.
  if (t.method == TransformMethod::Mesh) return n % 12 == 0;
  return n > 7;
}

bool color3dlut_valid(const ImageOp::Color3DLut& c) {
  std::uint64_t entries = 1;
  for (std::uint32_t s : c.size) {
    if (s < 2 || s > 65) return false;
    entries *= s;
  }
  if (c.channels != 3 && c.channels != 4) return false;
  if (!c.table || c.table->size() != entries * c.channels) return false;
  const auto code_ok = [](image::PixelMode m) {
    return m == image::PixelMode::RGB || m == image::PixelMode::RGBA || m == image::PixelMode::CMYK;
  };
  if (!code_ok(c.source_mode) || !code_ok(c.target_mode)) return false;
  for (double v : *c.table) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

template <class P>
bool put_alpha_code_valid(const P& p) {
  return static_cast<std::uint32_t>(p.source_mode) < 7;
}

}  // namespace

// Bounds the largest magnitude a convolution of byte samples can reach: 255 times the sum of the
// absolute weights, plus the absolute offset and 0.5. The binomial kernel 1 2 1, 2 4 2, 1 2 1 with
// scale 16 and offset 0 has weights that sum to 1, so its bound is 255.5.
bool filter_kernel_float_bound(std::span<const float> kernel, float scale, float offset) {
  if (!offset_and_scale_usable(scale, offset)) return false;
  double sum = 0.0;
  for (float k : kernel) {
    // A small scale can push a finite weight to infinity, so the quotient is tested, not the
    // kernel entry.
    const float q = k / scale;
    if (!std::isfinite(q)) return false;
    sum += std::fabs(static_cast<double>(q));
  }
  const double bound = std::fabs(static_cast<double>(offset)) + 255.0 * sum + 0.5;
  return std::isfinite(bound) && bound <= 3.4028234663852886e38;
}

// Looks for a denominator g up to 512 that turns each weight into a fraction t / g, then checks
// that the integer sums fit. For the binomial kernel with scale 16 and offset 0 the quotients are
// 0.0625, 0.125 and 0.25, and g = 16 is the first to match, with numerators 1, 2 and 4. The nine
// numerators sum to 16, so a = 255 x 16 = 4080, far below the limit of 1073741815.
bool filter_kernel_exact_rational(std::span<const float> kernel, float scale, float offset) {
  if (!offset_and_scale_usable(scale, offset)) return false;
  std::array<float, 25> q{};
  // The fixed array holds a 5x5 kernel; a longer one is refused before the loop could write past
  // it.
  if (kernel.size() > q.size()) return false;
  for (std::size_t i = 0; i < kernel.size(); ++i) {
    q[i] = kernel[i] / scale;
    if (!std::isfinite(q[i])) return false;
  }
  const auto abs_offset = static_cast<std::int64_t>(std::fabs(static_cast<double>(offset)));
  for (std::int64_t g = 1; g <= 512; ++g) {
    const auto gf = static_cast<float>(g);
    bool all = true;
    std::int64_t weight_sum = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < kernel.size() && all; ++i) {
      const float x = q[i] * gf;
      if (!std::isfinite(x)) {
        all = false;
        break;
      }
      const float t = std::round(x);  // half away from zero
      // Casting a float of 2^63 or more to int64 is undefined, so such a candidate is dropped
      // first. The bound also keeps the negation below representable.
      if (!(std::fabs(static_cast<double>(t)) < 9.2233720368547758e18)) {
        all = false;
        break;
      }
      // The test is exact: t / g must give back the very float in q, so a near miss moves on to
      // the next g. With g = 8, 0.0625 scales to 0.5 and rounds to 1, but 1 / 8 is 0.125 and
      // fails.
      if (static_cast<float>(t / gf) != q[i]) {
        all = false;
        break;
      }
      const auto ti = static_cast<std::int64_t>(t);
      const std::int64_t magnitude = ti < 0 ? -ti : ti;
      if (__builtin_add_overflow(weight_sum, magnitude, &weight_sum)) overflow = true;
    }
    // The overflow flag counts only once the whole kernel fits this g; a rejected g may have set
    // it on a partial sum.
    if (!all) continue;
    if (overflow) return false;
    std::int64_t a = 0;
    std::int64_t scaled_offset = 0;
    // The operands run left to right, so the sum is formed only after both products are known to
    // fit.
    if (__builtin_mul_overflow(weight_sum, std::int64_t{255}, &a) ||
        __builtin_mul_overflow(abs_offset, g, &scaled_offset) || __builtin_add_overflow(a, scaled_offset, &a)) {
      return false;
    }
    // Equivalent to 2a + g staying within a signed 32-bit integer. If it does not, the loop goes
    // on to a larger g.
    if (a <= (std::int64_t{2147483647} - g) / 2) return true;
  }
  return false;
}

// Gives the box radius as a whole number with the fraction cut off: a computed radius of 2.7 gives
// 2. Empty means that the input or the computed radius is not finite, or that the latter is
// outside 0 to 64.
std::optional<std::uint32_t> gaussian_effective_box_radius(float radius) {
  if (!std::isfinite(radius)) return std::nullopt;
  if (radius == 0.0f) return 0u;
  const float r = ops::gaussian_box_radius(radius);
  if (!std::isfinite(r) || !(r >= 0.0f) || r > 64.0f) return std::nullopt;
  return static_cast<std::uint32_t>(r);
}

bool is_binomial_3x3_kernel(std::span<const float> kernel, float scale, float offset) {
  static constexpr float BINOMIAL[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  if (kernel.size() != 9 || scale != 16.0f || offset != 0.0f) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    if (kernel[i] != BINOMIAL[i]) return false;
  }
  return true;
}

// The rules both parameter checks share: proven kernels, finite Add and
// Subtract scales, exact milli-factors, finite factors; none for other kinds.
static std::optional<bool> shared_parameter_rule(const ImageOp& op) {
  const auto& payload = op.payload();
  switch (op.kind()) {
    case K::Filter3x3:
      return kernel_proven(std::get<ImageOp::Filter3x3>(payload));
    case K::Filter5x5:
      return kernel_proven(std::get<ImageOp::Filter5x5>(payload));
    case K::Add: {
      const auto& p = std::get<ImageOp::Add>(payload);
      return std::isfinite(p.scale) && std::isfinite(p.offset);
    }
    case K::Subtract: {
      const auto& p = std::get<ImageOp::Subtract>(payload);
      return std::isfinite(p.scale) && std::isfinite(p.offset);
    }
    case K::Brightness:
      return exact_brightness_milli_factor(std::get<ImageOp::Brightness>(payload).factor).exact;
    case K::Sharpness:
      return exact_sharpness_milli_factor(std::get<ImageOp::Sharpness>(payload).factor).exact;
    case K::Contrast:
      return finite_both(std::get<ImageOp::Contrast>(payload).factor);
    case K::ColorSaturation:
      return finite_both(std::get<ImageOp::ColorSaturation>(payload).factor);
    case K::BlendModule:
      return finite_both(std::get<ImageOp::BlendModule>(payload).alpha);
    default:
      // Empty means that no shared rule covers the kind, which differs from a rule that answers
      // false.
      return std::nullopt;
  }
}

bool gpu_op_parameters_valid(const ImageOp& op) {
  // Tests whether a rule exists, not its answer: a shared false returns here and never reaches the
  // switch.
  if (const auto shared = shared_parameter_rule(op)) return *shared;
  const auto& payload = op.payload();
  switch (op.kind()) {
    case K::ResizeBoxed: {
      const auto& p = std::get<ImageOp::ResizeBoxed>(payload);
      if (p.width == 0 || p.height == 0) return false;
      for (double v : p.box) {
        if (!finite_both(v)) return false;
      }
      return true;
    }
    case K::Rotate: {
      const auto& p = std::get<ImageOp::Rotate>(payload);
      return std::isfinite(p.angle) && finite_pair(p.center) && finite_pair(p.translate);
    }
    case K::Reduce: {
      const auto& p = std::get<ImageOp::Reduce>(payload);
      return p.x_factor >= 1 && p.x_factor <= 64 && p.y_factor >= 1 && p.y_factor <= 64;
    }
    case K::GaussianBlur: {
      const float r = std::get<ImageOp::GaussianBlur>(payload).radius;
      if (!std::isfinite(r)) return false;
      return r == 0.0f || gaussian_effective_box_radius(r).has_value();
    }
    case K::BoxBlur:
      return std::get<ImageOp::BoxBlur>(payload).radius <= 64;
    case K::BoxBlurXY: {
      const auto& p = std::get<ImageOp::BoxBlurXY>(payload);
      return p.passes >= 1 && p.passes <= 3 && box_blur_axis_weights(p.radius_x) && box_blur_axis_weights(p.radius_y);
    }
    case K::MedianFilter:
      return odd_window(std::get<ImageOp::MedianFilter>(payload).size);
    case K::MaxFilter:
      return odd_window(std::get<ImageOp::MaxFilter>(payload).size);
    case K::MinFilter:
      return odd_window(std::get<ImageOp::MinFilter>(payload).size);
    case K::RankFilter:
      return odd_window(std::get<ImageOp::RankFilter>(payload).size);
    case K::Autocontrast:
      return finite_both(std::get<ImageOp::Autocontrast>(payload).cutoff);
    case K::EffectNoise:
      return finite_both(std::get<ImageOp::EffectNoise>(payload).sigma);
    case K::Posterize: {
      const std::uint8_t bits = std::get<ImageOp::Posterize>(payload).bits;
      return bits >= 1 && bits <= 8;
    }
    case K::Contain: {
      const auto& p = std::get<ImageOp::Contain>(payload);
      return p.width != 0 && p.height != 0;
    }
    case K::Cover: {
      const auto& p = std::get<ImageOp::Cover>(payload);
      return p.width != 0 && p.height != 0;
    }
    case K::Pad: {
      const auto& p = std::get<ImageOp::Pad>(payload);
      return p.width != 0 && p.height != 0;
    }
    case K::Scale: {
      const double f = std::get<ImageOp::Scale>(payload).factor;
      if (!std::isfinite(f) || !(f > 0.0)) return false;
      // The factor must fit an unsigned 32-bit number with 16 fraction bits: 0.5 becomes 32768,
      // while a factor under 1/65536 falls below 1 and is refused.
      const double fixed = f * 65536.0;
      return fixed >= 1.0 && fixed <= 4294967295.0;
    }
    case K::EffectSpread:
      return std::get<ImageOp::EffectSpread>(payload).distance >= 0;
    case K::AlphaComposite: {
      const auto& p = std::get<ImageOp::AlphaComposite>(payload);
      return p.dest[0] == 0 && p.dest[1] == 0 && p.source[0] == 0 && p.source[1] == 0;
    }
    case K::Transform:
      return transform_parameters_valid(std::get<ImageOp::Transform>(payload));
    case K::ExtractBand:
      return std::get<ImageOp::ExtractBand>(payload).band < 4;
    default:
      return true;
  }
}

bool gpu_shader_parameters_valid(const ImageOp& op) {
  if (const auto shared = shared_parameter_rule(op)) return *shared;
  const auto& payload = op.payload();
  switch (op.kind()) {
    case K::Convert: {
      const auto& p = std::get<ImageOp::Convert>(payload);
      return !p.conversion_table && p.dither == DitherCode::NotApplicable &&
             static_cast<std::uint32_t>(p.target) < 9;
    }
    case K::Colorize: {
      const auto& p = std::get<ImageOp::Colorize>(payload);
      if (p.blackpoint > p.whitepoint) return false;
      // Without a mid colour the midpoint is ignored. With one, black, mid and white must not
      // descend: 0, 128, 255 passes and 0, 255, 128 fails.
      return !p.mid || (p.blackpoint <= p.midpoint && p.midpoint <= p.whitepoint);
    }
    case K::Color3DLut:
      return color3dlut_valid(std::get<ImageOp::Color3DLut>(payload));
    case K::PutAlpha:
      return put_alpha_code_valid(std::get<ImageOp::PutAlpha>(payload));
    case K::PutAlphaData:
      return put_alpha_code_valid(std::get<ImageOp::PutAlphaData>(payload));
    default:
      return true;
  }
}

CoreResult<bool> gpu_op_has_registered_shader(const ImageOp& op) {
  if (const auto* merge = op.get_if<ImageOp::Merge>()) {
    const std::string& m = merge->mode;
    if (!m.empty() && m.size() <= 5) {
      for (std::string_view refused : {"1", "F", "I", "P", "LAB", "I;16", "I;16L", "I;16B", "I;16N"}) {
        if (m == refused) return false;
      }
    }
  }
  // Convolutions are exempt, so a true answer says nothing about their kernel;
  // gpu_batch_parameter_error judges that, with its own allowance for "I" images.
  if (op.kind() != K::Filter3x3 && op.kind() != K::Filter5x5 && !gpu_shader_parameters_valid(op)) return false;
  auto entry = op_registry_lookup(op.name());
  if (!entry) return std::unexpected(std::move(entry.error()));
  return *entry != nullptr && !(*entry)->shader_file.empty();
}

// Returns an error for the first operation that is out of bounds, so order decides which one is
// named. An empty batch passes.
std::expected<void, CoreError> gpu_batch_parameter_error(std::span<const ImageOp> ops,
                                                         const raster::DynamicImage& image, ModeName mode) {
  if (ops.empty()) return {};
  // Computed once, only when a convolution on an "I" image needs it.
  std::optional<bool> i_filters_proven;
  for (const ImageOp& op : ops) {
    if (gpu_op_parameters_valid(op)) continue;
    const bool convolution = op.kind() == K::Filter3x3 || op.kind() == K::Filter5x5;
    if (convolution && mode_is(mode, "I")) {
      if (!i_filters_proven) {
        // Both predicates take the whole batch, not this operation, so one answer serves later
        // convolutions too.
        i_filters_proven = i_convolution_bound_batch(ops, image, mode) || filter3x3_then_nearest_resize(ops, image, mode);
      }
      // Excuses just this convolution; the loop still checks the operations after it.
      if (*i_filters_proven) continue;
    }
    return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(op.name()) +
                                                 "' exceeds the bounded shader safety limits"));
  }
  return {};
}

// The number equals the channels of the pixel type. A missing mode accepts the type as it is,
// while a mode that belongs to another type, such as "RGB" on ImageLuma8, gives no layout.
std::optional<std::uint32_t> native_layout_for_mode(DynamicTag tag, ModeName mode) {
  switch (tag) {
    case DynamicTag::ImageLuma8:
      if (!mode || mode_in(mode, {"1", "L", "P"})) return 1u;
      return std::nullopt;
    case DynamicTag::ImageLumaA8:
      if (!mode || mode_in(mode, {"LA", "La", "PA"})) return 2u;
      return std::nullopt;
    case DynamicTag::ImageRgb8:
      if (!mode || mode_in(mode, {"RGB", "HSV", "YCbCr"})) return 3u;
      return std::nullopt;
    case DynamicTag::ImageRgba8:
      if (!mode || mode_in(mode, {"RGBA", "RGBa", "RGBX", "CMYK"})) return 4u;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool packed_l_order_statistic_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                         ModeName mode) {
  if (ops.size() != 1) return false;
  const ImageOp& op = ops[0];
  bool shape = false;
  if (const auto* m = op.get_if<ImageOp::MedianFilter>()) shape = m->size == 3;
  if (const auto* m = op.get_if<ImageOp::MaxFilter>()) shape = m->size == 3;
  if (const auto* m = op.get_if<ImageOp::MinFilter>()) shape = m->size == 3;
  if (const auto* r = op.get_if<ImageOp::RankFilter>()) shape = (r->size == 3 && r->rank == 1) || r->size == 9;
  if (!shape) return false;
  if (image.tag() != DynamicTag::ImageLuma8 || (mode && *mode != "L")) return false;
  return consistent_dims(image, 1);
}

// Admits one filter on an LA or L image, with a separate list of kinds for each. A kind outside
// the list leaves ok false, and the dimension check then does not run.
bool native_filter_admissible(std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  if (ops.size() != 1) return false;
  const ImageOp& op = ops[0];
  if (image.tag() == DynamicTag::ImageLumaA8) {
    if (!mode_is(mode, "LA")) return false;
    bool ok = false;
    switch (op.kind()) {
      case K::Filter3x3: {
        const auto& p = *op.get_if<ImageOp::Filter3x3>();
        ok = is_binomial_3x3_kernel(p.kernel, p.scale, p.offset);
        break;
      }
      case K::Filter5x5: {
        const auto& p = *op.get_if<ImageOp::Filter5x5>();
        ok = filter_kernel_float_bound(p.kernel, p.scale, p.offset);
        break;
      }
      case K::GaussianBlur:
        ok = gaussian_effective_box_radius(op.get_if<ImageOp::GaussianBlur>()->radius).has_value();
        break;
      case K::BoxBlur:
        ok = op.get_if<ImageOp::BoxBlur>()->radius == 1;
        break;
      case K::RankFilter: {
        const auto& r = *op.get_if<ImageOp::RankFilter>();
        ok = r.size == 3 && r.rank < 9;
        break;
      }
      case K::MedianFilter:
        ok = op.get_if<ImageOp::MedianFilter>()->size == 3;
        break;
      case K::MaxFilter:
        ok = op.get_if<ImageOp::MaxFilter>()->size == 3;
        break;
      case K::MinFilter:
        ok = op.get_if<ImageOp::MinFilter>()->size == 3;
        break;
      default:
        break;
    }
    return ok && consistent_dims(image, 2);
  }
  if (image.tag() == DynamicTag::ImageLuma8) {
    if (mode && *mode != "L") return false;
    bool ok = false;
    switch (op.kind()) {
      case K::BoxBlur:
        ok = op.get_if<ImageOp::BoxBlur>()->radius == 1;
        break;
      case K::GaussianBlur: {
        const float r = op.get_if<ImageOp::GaussianBlur>()->radius;
        ok = std::isfinite(r) && gaussian_effective_box_radius(r).has_value();
        break;
      }
      case K::Filter5x5: {
        const auto& p = *op.get_if<ImageOp::Filter5x5>();
        // The L path also needs a width divisible by 4: 640 passes and 642 does not. The LA case
        // above has no such rule.
        ok = filter_kernel_float_bound(p.kernel, p.scale, p.offset) && image.width() % 4 == 0;
        break;
      }
      default:
        break;
    }
    return ok && consistent_dims(image, 1);
  }
  return false;
}

// Recognises a PutPixel followed by a Sharpness on an LA image and reduces the write to a byte
// offset and a 16-bit value. Empty means the pair does not qualify, for instance because the pixel
// lies outside the image.
std::optional<std::pair<std::uint64_t, std::uint16_t>> la_putpixel_then_sharpness_target(
    std::span<const ImageOp> ops, const raster::DynamicImage& image, ModeName mode) {
  if (ops.size() != 2) return std::nullopt;
  const auto* put = ops[0].get_if<ImageOp::PutPixel>();
  if (put == nullptr || put->value_is_level != 0 || ops[1].kind() != K::Sharpness) return std::nullopt;
  if (image.tag() != DynamicTag::ImageLumaA8 || (mode && *mode != "LA")) return std::nullopt;
  if (put->x >= image.width() || put->y >= image.height()) return std::nullopt;
  if (!consistent_dims(image, 2) || image.as_bytes().size() > 4294967295u) return std::nullopt;
  // Two bytes per pixel: x = 3, y = 2 in an image 10 wide gives (2 x 10 + 3) x 2 = 46.
  const std::uint64_t offset = (std::uint64_t{put->y} * image.width() + put->x) * 2;
  // Colour bytes 0 and 3 become the low and high byte: 200 and 128 give 200 + 128 x 256 = 32968.
  const auto value = static_cast<std::uint16_t>(color_byte(put->value, 0) | (color_byte(put->value, 3) << 8));
  return std::pair{offset, value};
}

}  // namespace mavrel::compute::pool_gpu
