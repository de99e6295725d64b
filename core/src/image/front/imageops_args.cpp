/*
 * Checks arguments and works out sizes, centerings and fill colours for whole-image operations,
 * returning failures as error values. Sizes pass through half_even, and cover_size and
 * contain_size are one calculation in fitted with opposite choices of side. fit_image settles the
 * bleed, runs check_fit_ratios and then check_fit_size, and only then records a Fit on the image;
 * pad_image records a Pad or returns a copy. parse_border_fill sends integers, one-element tuples
 * and grey values through pack_int_for_mode. No state is shared between calls: the EXIF walk keeps
 * its position in the caller's cursor.
 */
#include "image/front/imageops_args.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "color/color.hpp"
#include "compute/op.hpp"
#include "image/modes/mode.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::image {
namespace {

using compute::ImageOp;
using compute::pack_color;
using compute::PackedColor;
using compute::ResampleFilter;

// Aspect ratios closer than this count as equal, so the requested size is returned as it stands
// instead of being recomputed and rounded.
constexpr double ASPECT_TOLERANCE = 1e-10;
constexpr double U32_MAX = 4294967295.0;

// floor, or floor + 1 above one half and at exactly one half from an odd
// floor (the floor read as an unsigned 64-bit value, saturating).
double half_even(double x) {
  // Ties: 2.5 has the even floor 2 and stays 2, while 3.5 has the odd floor 3 and becomes 4.
  const double f = std::floor(x);
  const double d = x - f;
  if (d < 0.5) return f;
  if (d > 0.5) return f + 1.0;
  // The range tests keep the cast defined, as converting a negative or too large double to an
  // unsigned integer is not. A negative floor reads as 0, so -0.5 gives -1; both callers turn
  // negative results into 0.
  const std::uint64_t n = f <= 0.0 ? 0 : (f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(f));
  return (n & 1) ? f + 1.0 : f;
}
// half_even limited to 0 … 4294967295.
std::uint32_t side_of(double x) {
  const double r = half_even(x);
  if (!(r > 0.0)) return 0;
  if (r >= U32_MAX) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

using support::clamp_byte;


// Called once a tuple fill has matched no accepted length, so the mode alone picks the message.
CoreError tuple_shape_error(std::string_view mode) {
  if (mode == "1" || mode == "I" || mode == "L" || is_i16_mode(mode)) {
    return CoreError::TypeError("color must be int or single-element tuple");
  }
  if (mode == "F") return CoreError::TypeError("must be real number, not tuple");
  if (mode == "LA") return CoreError::TypeError("color must be int, or tuple of one or two elements");
  return CoreError::TypeError("color must be int, or tuple of one, three or four elements");
}

// Keeps one requested side and derives the other from the image's ratio. For a 400x200 image and a
// 100x100 target the ratios are 2 and 1: cover keeps the height and gives 200x100, contain keeps
// the width and gives 100x50.
CoreResult<FittedRequest> fitted(const CoreImage& image, std::uint32_t W, std::uint32_t H, bool cover) {
  auto size = image.size();
  if (!size) return std::unexpected(std::move(size.error()));
  const std::uint32_t w = size->width;
  const std::uint32_t h = size->height;
  // Both heights are divisors below. A zero width is let through here and merely gives a ratio of
  // 0.
  if (H == 0 || h == 0) return std::unexpected(CoreError::ZeroDivisionError("division by zero"));
  const double im = static_cast<double>(w) / h;
  const double dest = static_cast<double>(W) / H;
  FittedRequest r{w, h, W, H};
  if (std::fabs(im - dest) < ASPECT_TOLERANCE) return r;
  const bool by_width = cover ? im < dest : im > dest;
  if (by_width) {
    // Only cover can get here with a zero width: contain needs the image's ratio to exceed the
    // target's, which is at least 0.
    if (cover && w == 0) return std::unexpected(CoreError::ZeroDivisionError("division by zero"));
    r.new_height = side_of(static_cast<double>(h) / w * W);
  } else {
    r.new_width = side_of(im * H);
  }
  return r;
}

}  // namespace

CoreResult<void> check_autocontrast_mode(const CoreImage& image) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode == "L" || *mode == "RGB") return {};
  if (*mode == "P") return std::unexpected(CoreError::NotImplementedError("mode P support coming soon"));
  return std::unexpected(CoreError::OsError("not supported for mode " + *mode));
}

CoreResult<void> check_mask_image(const CoreImage& image, const MaskArgument& mask) {
  if (std::holds_alternative<MaskArgument::Absent>(mask.value)) return {};
  if (const auto* other = std::get_if<MaskArgument::Other>(&mask.value)) {
    return std::unexpected(CoreError::AttributeError("'" + other->type_name + "' object has no attribute 'load'"));
  }
  // The pointer is borrowed for the call and must not be null.
  const CoreImage& m = *std::get<const CoreImage*>(mask.value);
  auto mode = image_mode_name(m);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // The size is fetched before the mode is judged, so a failure to get it is reported ahead of a
  // bad mode.
  auto mask_size = m.size();
  if (!mask_size) return std::unexpected(std::move(mask_size.error()));
  if (*mode != "1" && *mode != "L") return std::unexpected(CoreError::ValueError("bad transparency mask"));
  auto size = image.size();
  if (!size) return std::unexpected(std::move(size.error()));
  if (size->width != mask_size->width || size->height != mask_size->height) {
    return std::unexpected(CoreError::ValueError("images do not match"));
  }
  return {};
}

std::optional<std::array<std::uint8_t, 12>> next_exif_entry(ExifEntryCursor& cursor) {
  // A tail shorter than one entry ends the walk and is dropped.
  while (cursor.rest.size() >= 12) {
    std::array<std::uint8_t, 12> e;
    // Works on a copy, so the rewrite below leaves the caller's block untouched.
    std::memcpy(e.data(), cursor.rest.data(), 12);
    // Advancing before the tag is examined lets the skip below move on to the next entry.
    cursor.rest = cursor.rest.subspan(12);
    const bool le = cursor.little_endian;
    const std::uint16_t tag = support::load_u16(e.data(), le);
    if (tag == 274) continue;
    // Within an entry the tag is at byte 0, the type at 2, the count at 4 and the value at 8.
    if (tag == 256 && support::load_u16(e.data() + 2, le) == 3 && support::load_u32(e.data() + 4, le) == 1) {
      const std::uint16_t value = support::load_u16(e.data() + 8, le);
      support::store_u16(e.data() + 2, 4, le);
      // A SHORT fills only the first two of the four value bytes, so all four are rewritten.
      // Big-endian 640 goes from 02 80 00 00 to 00 00 02 80.
      support::store_u32(e.data() + 8, value, le);
    }
    return e;
  }
  return std::nullopt;
}

// The cursor is taken by value, so the caller's own position does not move.
std::vector<std::array<std::uint8_t, 12>> exif_entries_without_orientation(ExifEntryCursor cursor) {
  std::vector<std::array<std::uint8_t, 12>> out;
  while (auto e = next_exif_entry(cursor)) out.push_back(*e);
  return out;
}

void append_zero_bytes(std::vector<std::uint8_t>& out, std::size_t count) { out.insert(out.end(), count, 0); }

CoreResult<void> check_fit_ratios(const CoreImage& image, std::uint32_t height, double bleed) {
  auto size = image.size();
  if (!size) return std::unexpected(std::move(size.error()));
  const double h = size->height;
  // Twice the bleed share equal to the height means nothing is left: with height 100 and bleed
  // 0.5, 2 * 50 equals 100.
  if (size->height == 0 || 2.0 * (bleed * h) == h) {
    return std::unexpected(CoreError::ZeroDivisionError("float division by zero"));
  }
  // Tested last, so when both heights are zero the "float division" message wins.
  if (height == 0) return std::unexpected(CoreError::ZeroDivisionError("division by zero"));
  return {};
}

CoreResult<void> check_fit_size(const CoreImage& image, std::uint32_t width, std::uint32_t height, double bleed) {
  auto size = image.size();
  if (!size) return std::unexpected(std::move(size.error()));
  // For a 0x50 image, a 10x40 request is refused and 10x50 passes, while 0x50 passes only with a
  // bleed of 0.
  const bool refused = width != 0 ? (size->width == 0 && height < size->height)
                                  : !(height == size->height && size->width == 0 && bleed == 0.0);
  if (refused) return std::unexpected(CoreError::ValueError("height and width must be > 0"));
  return {};
}

CoreResult<CoreImage> fit_image(const CoreImage& image, std::uint32_t width, std::uint32_t height, double bleed) {
  // The negated range test also catches NaN. It runs first so that both checks and the recorded
  // operation see the same bleed.
  if (!(bleed >= 0.0 && bleed < 0.5)) bleed = 0.0;
  // The ratio check comes first, so a zero height is reported as a division error and not as a bad
  // size.
  if (auto ok = check_fit_ratios(image, height, bleed); !ok) return std::unexpected(ok.error());
  if (auto ok = check_fit_size(image, width, height, bleed); !ok) return std::unexpected(ok.error());
  // apply_op only adds the operation to a lazy image; no pixels are computed here.
  return image.apply_op(ImageOp::Fit{ResampleFilter::Bicubic, width, height, bleed, {0.5, 0.5}});
}

// The contain arithmetic of fitted on bare numbers, with no error result, so h and H must be
// non-zero. A 300x200 image in 100x100 gives 100x67, from 66.67 rounded.
SizeRequest pad_contain_size(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  const double im = static_cast<double>(w) / h;
  const double dest = static_cast<double>(W) / H;
  if (std::fabs(im - dest) < ASPECT_TOLERANCE) return {W, H};
  if (im > dest) return {W, side_of(static_cast<double>(h) / w * W)};
  return {side_of(im * H), H};
}

CoreResult<std::array<double, 2>> parse_centering(const CenteringArgument& c, bool want_x, bool want_y) {
  if (std::holds_alternative<CenteringArgument::NotGiven>(c.value)) return std::array<double, 2>{0.5, 0.5};
  if (std::holds_alternative<CenteringArgument::Float>(c.value)) {
    return std::unexpected(CoreError::TypeError("'float' object is not subscriptable"));
  }
  if (std::holds_alternative<CenteringArgument::None>(c.value)) {
    return std::unexpected(CoreError::TypeError("'NoneType' object is not subscriptable"));
  }
  const auto& v = std::get<std::vector<double>>(c.value);
  // Only the wanted positions must exist: a one-element sequence is enough when just x is wanted,
  // and extra values are ignored. Unlike fit_centering, the values are not limited to 0 … 1.
  if ((want_x && v.empty()) || (want_y && v.size() < 2)) {
    return std::unexpected(CoreError::IndexError("tuple index out of range"));
  }
  return std::array<double, 2>{want_x ? v[0] : 0.5, want_y ? v[1] : 0.5};
}

CoreResult<std::array<double, 2>> fit_centering(const CenteringArgument& c) {
  if (std::holds_alternative<CenteringArgument::NotGiven>(c.value)) return std::array<double, 2>{0.5, 0.5};
  if (std::holds_alternative<CenteringArgument::Float>(c.value)) {
    return std::unexpected(CoreError::TypeError("cannot unpack non-iterable float object"));
  }
  if (std::holds_alternative<CenteringArgument::None>(c.value)) {
    return std::unexpected(CoreError::TypeError("cannot unpack non-iterable NoneType object"));
  }
  const auto& v = std::get<std::vector<double>>(c.value);
  if (v.size() > 2) return std::unexpected(CoreError::ValueError("too many values to unpack (expected 2)"));
  if (v.size() < 2) {
    return std::unexpected(
        CoreError::ValueError("not enough values to unpack (expected 2, got " + std::to_string(v.size()) + ")"));
  }
  std::array<double, 2> out{v[0], v[1]};
  for (double& x : out) {
    // Each coordinate is reset on its own, so (0.3, 1.5) becomes (0.3, 0.5). The negated test
    // catches NaN too.
    if (!(x >= 0.0 && x <= 1.0)) x = 0.5;
  }
  return out;
}

bool is_single_value_mode(std::string_view m) { return m == "1" || m == "F" || m == "I" || m == "L" || is_i16_mode(m); }

PackedColor pack_int_for_mode(std::int64_t value, std::string_view mode) {
  const std::uint8_t c = clamp_byte(value);
  // The colour word carries the float's own bits, not a rounded integer: 1 is stored as
  // 0x3F800000.
  if (mode == "F") return std::bit_cast<PackedColor>(static_cast<float>(value));
  // Keeps the low 32 bits, so a negative value keeps its two's complement pattern.
  if (mode == "I") return static_cast<PackedColor>(static_cast<std::uint64_t>(value));
  if (mode == "1" || mode == "L" || is_i16_mode(mode)) return pack_color(c, c, c, 255);
  if (mode == "LA") return pack_color(c, c, c, 0);
  // An integer sets the first channel alone: 200 packs as (200, 0, 0, 0) here and as (200, 0, 0,
  // 255) for the modes that fall through, such as "RGB".
  if (mode == "PA" || mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK") return pack_color(c, 0, 0, 0);
  return pack_color(c, 0, 0, 255);
}

CoreResult<compute::OptionalColor> parse_border_fill(const BorderFillArgument& fill, std::string_view mode) {
  using Result = CoreResult<compute::OptionalColor>;
  if (std::holds_alternative<BorderFillArgument::None>(fill.value)) return Result(std::nullopt);
  if (std::holds_alternative<BorderFillArgument::Other>(fill.value)) {
    return std::unexpected(CoreError::TypeError("color must be int or tuple"));
  }
  if (const auto* n = std::get_if<std::int64_t>(&fill.value)) return Result(pack_int_for_mode(*n, mode));
  if (const auto* text = std::get_if<std::string>(&fill.value)) {
    auto rgba = color::parse_color_string(*text);
    if (!rgba) return std::unexpected(std::move(rgba.error()));
    const std::int32_t r = color::rgba_byte(*rgba, 0), g = color::rgba_byte(*rgba, 1), b = color::rgba_byte(*rgba, 2),
                       a = color::rgba_byte(*rgba, 3);
    // A palette image's colour is not looked up in its palette: index 0.
    if (mode == "P") return Result(pack_color(0, 0, 0, 255));
    if (mode == "1" || mode == "F" || mode == "I" || mode == "L") {
      // The weights add up to 65536, so white stays 255, and 32768 rounds to nearest before the
      // shift. Pure red gives 5029493 >> 16 = 76. Alpha plays no part.
      return Result(pack_int_for_mode((r * 19595 + g * 38470 + b * 7471 + 32768) >> 16, mode));
    }
    // The one-letter modes with a rule of their own have returned by now; another is reported by
    // its name.
    if (mode.size() == 1) return std::unexpected(CoreError::KeyError(std::string(mode)));
    auto mc = color::color_for_mode(r, g, b, a, mode);
    if (!mc) return std::unexpected(std::move(mc.error()));
    const auto& v = mc->values;
    using K = color::ModeColor::Kind;
    // Each listed kind must return: leaving the switch with a string fill would reach the std::get
    // below, which throws because the variant holds no vector.
    switch (mc->kind) {
      case K::Single: return Result(pack_int_for_mode(v[0], mode));
      case K::GreyAlpha: return Result(pack_color(clamp_byte(v[0]), clamp_byte(v[0]), clamp_byte(v[0]), clamp_byte(v[1])));
      case K::Rgba: return Result(pack_color(clamp_byte(v[0]), clamp_byte(v[1]), clamp_byte(v[2]), clamp_byte(v[3])));
      case K::Rgb:
      case K::Hsv: return Result(pack_color(clamp_byte(v[0]), clamp_byte(v[1]), clamp_byte(v[2]), 255));
    }
  }
  const auto& t = std::get<std::vector<std::int64_t>>(fill.value);
  const std::size_t n = t.size();
  // A one-element tuple means the same as the bare integer in every mode.
  if (n == 1) return Result(pack_int_for_mode(t[0], mode));
  if (n == 2 && (mode == "LA" || mode == "PA")) return Result(pack_color(clamp_byte(t[0]), clamp_byte(t[0]), clamp_byte(t[0]), clamp_byte(t[1])));
  // Must come before the general three or four element case, which would also accept "P" and pack
  // the tuple's own colours instead of index 0.
  if (mode == "P" && (n == 3 || n == 4)) {
    if (n == 4 && t[3] != 255) return std::unexpected(CoreError::ValueError("cannot add non-opaque RGBA color to RGB palette"));
    return Result(pack_color(0, 0, 0, 255));
  }
  // Keeps the fourth value, so it has to precede the next case, which puts 255 in its place: (10,
  // 20, 30, 40) keeps 40 in "RGBA" but packs 255 in "RGB".
  if (n == 4 && (mode == "CMYK" || mode == "RGBA" || mode == "RGBa" || mode == "RGBX")) {
    return Result(pack_color(clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2]), clamp_byte(t[3])));
  }
  if ((n == 3 || n == 4) && !is_single_value_mode(mode) && mode != "LA") {
    return Result(pack_color(clamp_byte(t[0]), clamp_byte(t[1]), clamp_byte(t[2]), 255));
  }
  // An empty tuple also ends here.
  return std::unexpected(tuple_shape_error(mode));
}

CoreResult<CoreImage> pad_image(const CoreImage& image, std::uint32_t width, std::uint32_t height,
                                compute::OptionalColor fill) {
  // A zero width never takes the copy path, even when it equals the image's own.
  if (width != 0) {
    auto size = image.size();
    if (!size) return std::unexpected(std::move(size.error()));
    if (size->width == width && size->height == height) {
      CoreImage copy = image.clone();
      // The format is cleared on the copy alone, whichever form it holds; the source image keeps
      // its own.
      std::visit([](auto& f) { f.format = std::nullopt; }, copy.form());
      return copy;
    }
  }
  return image.apply_op(ImageOp::Pad{ResampleFilter::Bicubic, fill, width, height, {0.5, 0.5}});
}

CoreResult<FittedRequest> cover_size(const CoreImage& image, std::uint32_t width, std::uint32_t height) {
  return fitted(image, width, height, true);
}
CoreResult<FittedRequest> contain_size(const CoreImage& image, std::uint32_t width, std::uint32_t height) {
  return fitted(image, width, height, false);
}

CoreResult<std::uint32_t> scale_size(double factor, std::uint32_t side) {
  const double x = static_cast<double>(side) * factor;
  // NaN and infinity must be refused before half_even, whose cast needs a finite value. A zero
  // side times an infinite factor is NaN, so it gives the ValueError.
  if (std::isnan(x)) return std::unexpected(CoreError::ValueError("cannot convert float NaN to integer"));
  if (std::isinf(x)) return std::unexpected(CoreError::OverflowError("cannot convert float infinity to integer"));
  const double r = half_even(x);
  // The limit applies after rounding: 4294967295.4 rounds down and passes, 4294967295.5 rounds up
  // to 4294967296 and is refused.
  if (r > U32_MAX) return std::unexpected(CoreError::OverflowError("signed integer is greater than maximum"));
  return r < 0.0 ? 0u : static_cast<std::uint32_t>(r);
}

}  // namespace mavrel::image
