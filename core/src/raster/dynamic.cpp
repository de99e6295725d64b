/*
 * Converts, flips, crops and checks images whose sample type and channel count are known only at
 * run time. Each DynamicImage method visits the active buffer, which turns the stored variant into
 * a compile-time type, and SourceRules then picks the arithmetic for that type. Conversions run
 * through convert_or_copy, which clones when source and target kinds match and otherwise makes one
 * pass in map_pixels. Flips and crop move whole pixels or rows, so sample values stay exact.
 */
#include "raster/dynamic.hpp"

#include <cstring>

namespace mavrel::raster {

// Alpha goes through the same rule as colour: 0.5 becomes 127.5 and rounds to 128, and NaN becomes
// 255.
Rgba<std::uint8_t> f32_to_u8_sample(const Rgba<float>& p) {
  return {{f32_to_u8(p[0]), f32_to_u8(p[1]), f32_to_u8(p[2]), f32_to_u8(p[3])}};
}

Rgba<std::uint8_t> rgb32f_pixel_to_rgba8(const Rgb<float>& p) {
  return {{f32_to_u8(p[0]), f32_to_u8(p[1]), f32_to_u8(p[2]), 255}};
}

namespace {

// How one source buffer kind reads as 8-bit colour, grey and alpha, and as
// 16-bit grey. `ClampL16` selects the whole-image rule for the 16-bit grey
// variant (clamp at 255); single-pixel reads scale it like every other
// 16-bit sample.
template <class Buffer, bool ClampL16 = true>
struct SourceRules {
  using S = typename Buffer::Sample;
  static constexpr std::size_t C = Buffer::CHANNELS;
  // Relies on the channel counts 1 to 4: one or two channels are grey, and an even count ends in
  // alpha.
  static constexpr bool kGrey = C <= 2;
  static constexpr bool kAlpha = C == 2 || C == 4;

  static std::uint8_t to8(S v) {
    if constexpr (std::is_same_v<S, std::uint8_t>) {
      return v;
    } else if constexpr (std::is_same_v<S, std::uint16_t>) {
      // The two rules differ widely: a sample of 300 clamps to 255 but scales to (300 + 128) / 257
      // = 1. Only L16Buffer clamps; grey with alpha at 16 bits is scaled.
      if constexpr (ClampL16 && std::is_same_v<Buffer, L16Buffer>) {
        return clamp_16_to_8(v);
      } else {
        return scale_16_to_8(v);
      }
    } else {
      return f32_to_u8(v);
    }
  }

  // Colour channel k (0 red, 1 green, 2 blue) of pixel p as 8 bits.
  static std::uint8_t colour8(const S* p, std::size_t k) {
    // Grey sources answer every k with their one grey sample, since p[1] would be alpha or the
    // next pixel.
    if constexpr (kGrey) {
      return to8(p[0]);
    } else {
      return to8(p[k]);
    }
  }

  static std::uint8_t alpha8(const S* p) {
    if constexpr (kAlpha) {
      return to8(p[C - 1]);
    } else {
      return 255;
    }
  }

  static std::uint8_t luma8(const S* p) {
    if constexpr (kGrey) {
      return to8(p[0]);
    } else if constexpr (std::is_same_v<S, std::uint8_t>) {
      return grey_y8(p[0], p[1], p[2]);
    } else if constexpr (std::is_same_v<S, std::uint16_t>) {
      // Weighted at 16 bits and narrowed last, so the three channels are not each rounded to 8
      // bits first.
      return scale_16_to_8(grey_y16(p[0], p[1], p[2]));
    } else {
      return f32_to_u8(grey_yf(p[0], p[1], p[2]));
    }
  }

  static std::uint16_t luma16(const S* p) {
    if constexpr (std::is_same_v<S, std::uint8_t>) {
      // 8-bit colour is rounded to 8-bit grey before widening, so results are multiples of 257:
      // pure red 255 gives 76, then 19532.
      return widen_8_to_16(kGrey ? p[0] : grey_y8(p[0], p[1], p[2]));
    } else if constexpr (std::is_same_v<S, std::uint16_t>) {
      if constexpr (kGrey) {
        return p[0];
      } else {
        return grey_y16(p[0], p[1], p[2]);
      }
    } else {
      // Has no grey case because both float variants carry at least three channels; a one-channel
      // float buffer would be read past its pixel here.
      return f32_to_u16(grey_yf(p[0], p[1], p[2]));
    }
  }
};

// One pass over every pixel: write(source pixel, output pixel), which sets
// every channel of the output pixel, so the output starts without a fill.
template <class Out, class In, class Write>
Out map_pixels(const In& in, Write write) {
  // The samples are indeterminate until the loop ends, so write must set every output channel and
  // never read one.
  Out out = Out::uninit(in.width(), in.height());
  const std::size_t n = static_cast<std::size_t>(in.pixel_count());
  const auto* src = in.data();
  auto* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    write(src + i * In::CHANNELS, dst + i * Out::CHANNELS);
  }
  return out;
}

template <class Out, class In, class Write>
Out convert_or_copy(const In& in, Write write) {
  // Matching kinds skip write altogether, which keeps 16-bit grey exact in to_luma16 instead of
  // passing it through a sample rule.
  if constexpr (std::is_same_v<Out, In>) {
    return in.clone();
  } else {
    return map_pixels<Out>(in, write);
  }
}

template <class In>
Rgba8Buffer to_rgba8_of(const In& in) {
  using R = SourceRules<In>;
  return convert_or_copy<Rgba8Buffer>(in, [](const auto* s, std::uint8_t* d) {
    d[0] = R::colour8(s, 0);
    d[1] = R::colour8(s, 1);
    d[2] = R::colour8(s, 2);
    d[3] = R::alpha8(s);
  });
}

template <class In>
Rgb8Buffer to_rgb8_of(const In& in) {
  using R = SourceRules<In>;
  return convert_or_copy<Rgb8Buffer>(in, [](const auto* s, std::uint8_t* d) {
    d[0] = R::colour8(s, 0);
    d[1] = R::colour8(s, 1);
    d[2] = R::colour8(s, 2);
  });
}

template <class In>
L8Buffer to_luma8_of(const In& in) {
  using R = SourceRules<In>;
  return convert_or_copy<L8Buffer>(in, [](const auto* s, std::uint8_t* d) { d[0] = R::luma8(s); });
}

template <class In>
La8Buffer to_luma_alpha8_of(const In& in) {
  using R = SourceRules<In>;
  return convert_or_copy<La8Buffer>(in, [](const auto* s, std::uint8_t* d) {
    d[0] = R::luma8(s);
    d[1] = R::alpha8(s);
  });
}

template <class In>
L16Buffer to_luma16_of(const In& in) {
  using R = SourceRules<In>;
  return convert_or_copy<L16Buffer>(in, [](const auto* s, std::uint16_t* d) { d[0] = R::luma16(s); });
}

// Row-major pixel copy from (x, y) of `in` into `out`, whose size is the
// rectangle's; the caller has checked the rectangle lies inside `in`.
template <class B>
void copy_rect(const B& in, B& out, std::uint32_t x, std::uint32_t y) {
  // Counted in samples, not bytes, hence the sizeof factor in the memcpy.
  const std::size_t row = out.row_len();
  for (std::uint32_t j = 0; j < out.height(); ++j) {
    // y + j is added in 32 bits and cannot wrap, as the rectangle ends inside the image; the
    // product is taken in size_t. For x = 2, y = 1 in an RGB image 5 wide, the offset is (1 * 5 +
    // 2) * 3 = 21 samples.
    const auto* src = in.data() + (std::size_t{y + j} * in.width() + x) * B::CHANNELS;
    std::memcpy(out.data() + std::size_t{j} * row, src, row * sizeof(typename B::Sample));
  }
}

}  // namespace

DynamicImage DynamicImage::clone() const {
  // std::visit needs one return type for all alternatives, so the lambda wraps each cloned buffer
  // in a DynamicImage.
  return visit([](const auto& b) { return DynamicImage(b.clone()); });
}

std::uint32_t DynamicImage::width() const {
  return visit([](const auto& b) { return b.width(); });
}

std::uint32_t DynamicImage::height() const {
  return visit([](const auto& b) { return b.height(); });
}

std::size_t DynamicImage::sample_count() const {
  return visit([](const auto& b) { return b.sample_count(); });
}

std::span<const std::uint8_t> DynamicImage::as_bytes() const {
  return visit([](const auto& b) { return b.as_bytes(); });
}

std::span<std::uint8_t> DynamicImage::as_bytes_mut() {
  return visit([](auto& b) { return b.as_bytes_mut(); });
}

Rgba<std::uint8_t> DynamicImage::get_pixel(std::uint32_t x, std::uint32_t y) const {
  // Turning the clamp off makes this differ from to_rgba8 for 16-bit grey: a sample of 300 reads
  // as 1 here and as 255 there.
  return visit([x, y](const auto& b) {
    using B = std::decay_t<decltype(b)>;
    using R = SourceRules<B, /*ClampL16=*/false>;
    const auto* s = b.pixel(x, y).data();
    return Rgba<std::uint8_t>{{R::colour8(s, 0), R::colour8(s, 1), R::colour8(s, 2), R::alpha8(s)}};
  });
}

Rgba8Buffer DynamicImage::to_rgba8() const {
  return visit([](const auto& b) { return to_rgba8_of(b); });
}

Rgb8Buffer DynamicImage::to_rgb8() const {
  return visit([](const auto& b) { return to_rgb8_of(b); });
}

L8Buffer DynamicImage::to_luma8() const {
  return visit([](const auto& b) { return to_luma8_of(b); });
}

La8Buffer DynamicImage::to_luma_alpha8() const {
  return visit([](const auto& b) { return to_luma_alpha8_of(b); });
}

L16Buffer DynamicImage::to_luma16() const {
  return visit([](const auto& b) { return to_luma16_of(b); });
}

DynamicImage DynamicImage::flipv() const {
  return visit([](const auto& b) -> DynamicImage {
    using B = std::decay_t<decltype(b)>;
    using S = typename B::Sample;
    const std::uint32_t h = b.height();
    // A zero-height or zero-width image has no rows to move.
    if (h == 0 || b.sample_count() < h) return DynamicImage(b.clone());
    const std::size_t row = b.row_len();
    Samples<S> samples;
    samples.reserve(row * h);
    // Testing before decrementing lets the unsigned counter visit h - 1 down to 0 without
    // wrapping.
    for (std::uint32_t r = h; r-- > 0;) {
      const S* src = b.data() + std::size_t{r} * row;
      samples.insert(samples.end(), src, src + row);
    }
    // The vector holds exactly row * h samples, the count that this width and height call for.
    auto out = B::from_raw(b.width(), h, std::move(samples));
    invariant(out.has_value(), "vertical flip preserves the source sample count");
    return DynamicImage(std::move(*out));
  });
}

DynamicImage DynamicImage::fliph() const {
  return visit([](const auto& b) -> DynamicImage {
    using B = std::decay_t<decltype(b)>;
    constexpr std::size_t C = B::CHANNELS;
    B out = B::zeroed(b.width(), b.height());
    const std::size_t w = b.width();
    const std::size_t row = b.row_len();
    for (std::uint32_t y = 0; y < b.height(); ++y) {
      const auto* src = b.data() + std::size_t{y} * row;
      auto* dst = out.data() + std::size_t{y} * row;
      for (std::size_t x = 0; x < w; ++x) {
        // Copies a whole pixel at a time so its channels keep their order. With w = 3, outputs 0,
        // 1, 2 read pixels 2, 1, 0; at w = 0 the loop body never runs, so w - 1 is not evaluated.
        std::memcpy(dst + x * C, src + (w - 1 - x) * C, sizeof(typename B::Sample) * C);
      }
    }
    return DynamicImage(std::move(out));
  });
}

DynamicImage DynamicImage::crop(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) const {
  return visit([=](const auto& b) -> DynamicImage {
    using B = std::decay_t<decltype(b)>;
    // Tested before the bounds, so an empty crop succeeds even when x or y lies outside the image.
    if (width == 0 || height == 0) return DynamicImage(B::zeroed(width, height));
    // The rectangle is checked before the output is allocated. Reading it
    // pixel by pixel in row-major order would first leave the source at one
    // of these coordinates; that one is reported.
    const std::uint32_t sw = b.width();
    const std::uint32_t sh = b.height();
    if (x >= sw || y >= sh) detail::throw_out_of_bounds(x, y, sw, sh);
    // The sum saturates because a wrapped one could look small enough to pass. With sw = 10, x = 8
    // and width = 5, the first column outside is 10, so (10, y) is reported. Width is tested
    // before height because the first row would run off the right edge before any lower row is
    // reached.
    if (support::saturating_add(x, width) > sw) detail::throw_out_of_bounds(sw, y, sw, sh);
    if (support::saturating_add(y, height) > sh) detail::throw_out_of_bounds(x, sh, sw, sh);
    B out = B::zeroed(width, height);
    copy_rect(b, out, x, y);
    return DynamicImage(std::move(out));
  });
}

DynamicImage convert_storage(DynamicTag target, DynamicImage image) {
  if (target == image.tag()) return image;
  switch (target) {
    case DynamicTag::ImageLuma8:
      // The first sample of the RGBA8 form: grey for grey sources, red for
      // colour sources.
      return image.visit([](const auto& b) -> DynamicImage {
        using B = std::decay_t<decltype(b)>;
        using R = SourceRules<B>;
        // Red is taken unweighted: (200, 10, 10) gives 200, where to_luma8 would give 67. 16-bit
        // grey sources are clamped, as in to_rgba8.
        return map_pixels<L8Buffer>(b, [](const auto* s, std::uint8_t* d) { d[0] = R::colour8(s, 0); });
      });
    case DynamicTag::ImageLumaA8:
      return image.visit([](const auto& b) -> DynamicImage {
        using B = std::decay_t<decltype(b)>;
        using R = SourceRules<B>;
        return map_pixels<La8Buffer>(b, [](const auto* s, std::uint8_t* d) {
          d[0] = R::colour8(s, 0);
          d[1] = R::alpha8(s);
        });
      });
    case DynamicTag::ImageRgb8:
      return image.to_rgb8();
    case DynamicTag::ImageRgba8:
      return image.to_rgba8();
    default:
      // The result can carry a tag other than target, so callers must check it before assuming the
      // variant.
      return image;
  }
}

bool validate_buffer(const DynamicImage& image) {
  // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and slip under the
  // limit.
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  if (pixels > MAX_PIXELS) return false;
  // Compares bytes, so sample width counts too: a 3 by 2 ImageRgb16 needs 6 * 6 = 36.
  return image.as_bytes().size() == pixels * image.bytes_per_pixel();
}

}  // namespace mavrel::raster
