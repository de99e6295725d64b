// Scalar reference of the layout rows, the twin table of the family and the
// row and image drivers.
#include "ops/convert/layout_rows.hpp"

#include <cstring>
#include <utility>

#include "ops/convert/color_space.hpp"
#include "raster/buffer.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::convert {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;

// One source pixel read as a grey value with its alpha, or as a colour with
// its fourth byte.
struct Pixel {
  // Grey and colour sources fill separate halves of this struct, and the defaults carry the
  // missing channels. A source with no alpha or no usable fourth byte comes out as 255 because
  // read_pixel leaves a or x alone.
  std::uint8_t v = 0, a = 255;         // grey sources
  std::uint8_t r = 0, g = 0, b = 0, x = 255;  // colour sources
};

// Tells write_pixel and scalar_alpha which half of a Pixel holds data. For a grey source r, g and
// b stay 0, so a new grey layout has to be listed here or it would be written as black.
template <PixelSource S>
constexpr bool grey_source = S == PixelSource::L || S == PixelSource::La || S == PixelSource::L16;

template <PixelSource S>
Pixel read_pixel(const std::uint8_t* p) {
  Pixel px;
  if constexpr (S == PixelSource::L) {
    px.v = p[0];
  } else if constexpr (S == PixelSource::La) {
    px.v = p[0];
    px.a = p[1];
  } else if constexpr (S == PixelSource::L16) {
    // The row is a plain byte pointer that may be misaligned for a 16-bit read, so the sample is
    // copied out in the host's byte order. The clamp saturates rather than scales: 200 stays 200,
    // while 300 becomes 255.
    std::uint16_t s;
    std::memcpy(&s, p, 2);
    px.v = raster::clamp_16_to_8(s);
  } else if constexpr (S == PixelSource::Cmyk) {
    // Each ink is combined with the black byte p[3], so x must keep its 255 instead of taking the
    // fourth byte. With C = 255 and K = 0, r is 255 - 255 = 0.
    px.r = cmyk_ink_to_rgb(p[0], p[3]);
    px.g = cmyk_ink_to_rgb(p[1], p[3]);
    px.b = cmyk_ink_to_rgb(p[2], p[3]);
  } else {
    px.r = p[0];
    px.g = p[1];
    px.b = p[2];
    // RGBX shares this branch but skips the fourth byte, so padding never reaches an output alpha.
    if constexpr (S == PixelSource::Rgba) px.x = p[3];
  }
  return px;
}

// The weights add up to 65536, so white gives exactly 255 and the result fits a byte for any c
// below 65536. The rounding term matters: pure green sums to 9809850, which shifts down to 149
// with c = 0 and to 150 with c = 32768.
constexpr std::uint32_t luma(const Pixel& p, std::uint32_t c) {
  return (c + 19595u * p.r + 38470u * p.g + 7471u * p.b) >> 16;
}

// Copies the value's bytes in host order, since the output position need not be aligned for a
// 32-bit store.
template <class T>
void put4(std::uint8_t* o, T value) {
  static_assert(sizeof(T) == 4);
  std::memcpy(o, &value, 4);
}

// Both the source and the target are template parameters, so the layout choices are settled at
// compile time and none is made per pixel. Only the L and LA targets use c.
template <PixelSource S, PixelTarget T>
void write_pixel(const Pixel& p, std::uint8_t* o, std::uint32_t c) {
  constexpr bool grey = grey_source<S>;
  if constexpr (T == PixelTarget::L) {
    o[0] = grey ? p.v : static_cast<std::uint8_t>(luma(p, c));
  } else if constexpr (T == PixelTarget::La) {
    o[0] = grey ? p.v : static_cast<std::uint8_t>(luma(p, c));
    o[1] = grey ? 255 : p.x;
  } else if constexpr (T == PixelTarget::Rgb || T == PixelTarget::Rgba) {
    o[0] = grey ? p.v : p.r;
    o[1] = grey ? p.v : p.g;
    o[2] = grey ? p.v : p.b;
    if constexpr (T == PixelTarget::Rgba) o[3] = grey ? p.a : p.x;
  } else if constexpr (T == PixelTarget::Cmyk) {
    if constexpr (grey) {
      o[0] = o[1] = o[2] = 0;
      // Grey goes entirely into the black channel: v = 255 gives no ink at all and v = 0 gives K =
      // 255.
      o[3] = static_cast<std::uint8_t>(255u - p.v);
    } else {
      o[0] = static_cast<std::uint8_t>(255u - p.r);
      o[1] = static_cast<std::uint8_t>(255u - p.g);
      o[2] = static_cast<std::uint8_t>(255u - p.b);
      o[3] = 0;
    }
  } else if constexpr (T == PixelTarget::I) {
    // The rounding constant is fixed here, so changing the job's round alters L and LA output but
    // not I.
    put4(o, static_cast<std::int32_t>(grey ? p.v : luma(p, 32768u)));
  } else {
    // The integer sum is exact in single precision; one division.
    put4(o, grey ? static_cast<float>(p.v) : static_cast<float>(299u * p.r + 587u * p.g + 114u * p.b) / 1000.0f);
  }
}

// The strides sb and tb repeat what layout_bytes returns at run time. The drivers place rows with
// layout_bytes while this loop steps with sb and tb, so the two must agree or the pixels drift
// within a row.
template <PixelSource S, PixelTarget T>
void scalar_rows(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t c) {
  constexpr std::size_t sb = S == PixelSource::L ? 1 : S == PixelSource::La || S == PixelSource::L16 ? 2
                                                  : S == PixelSource::Rgb                            ? 3
                                                                                                     : 4;
  constexpr std::size_t tb = T == PixelTarget::L ? 1 : T == PixelTarget::La ? 2 : T == PixelTarget::Rgb ? 3 : 4;
  for (std::size_t i = 0; i < n; ++i, in += sb, out += tb) write_pixel<S, T>(read_pixel<S>(in), out, c);
}

// Second half of the dispatch: layout_row_scalar fixes the source and this switch fixes the
// target. The choice is thus made once per row, outside the pixel loop.
template <PixelSource S>
void scalar_source(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  switch (job.target) {
    case PixelTarget::L: return scalar_rows<S, PixelTarget::L>(in, out, n, job.round);
    case PixelTarget::La: return scalar_rows<S, PixelTarget::La>(in, out, n, job.round);
    case PixelTarget::Rgb: return scalar_rows<S, PixelTarget::Rgb>(in, out, n, job.round);
    case PixelTarget::Rgba: return scalar_rows<S, PixelTarget::Rgba>(in, out, n, job.round);
    case PixelTarget::Cmyk: return scalar_rows<S, PixelTarget::Cmyk>(in, out, n, job.round);
    case PixelTarget::I: return scalar_rows<S, PixelTarget::I>(in, out, n, job.round);
    case PixelTarget::F: return scalar_rows<S, PixelTarget::F>(in, out, n, job.round);
  }
}

// Band selects at compile time where the alpha comes from. L16 must not be instantiated: it counts
// as grey, yet its stride here would fall through to 4 bytes instead of 2.
template <PixelSource S, bool Band>
void scalar_alpha(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                  std::size_t n) {
  constexpr std::size_t sb = S == PixelSource::L ? 1 : S == PixelSource::La ? 2 : S == PixelSource::Rgb ? 3 : 4;
  for (std::size_t i = 0; i < n; ++i, in += sb) {
    // With Band false the pointer is not read, which is why a null band is acceptable for the
    // constant alpha.
    const std::uint8_t a = Band ? band[i] : job.alpha;
    const Pixel p = read_pixel<S>(in);
    if constexpr (grey_source<S>) {
      out[2 * i] = p.v;
      out[2 * i + 1] = a;
    } else {
      out[4 * i] = p.r;
      out[4 * i + 1] = p.g;
      out[4 * i + 2] = p.b;
      out[4 * i + 3] = a;
    }
  }
}

template <bool Band>
void scalar_alpha_source(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                         std::size_t n) {
  switch (job.source) {
    case PixelSource::L: return scalar_alpha<PixelSource::L, Band>(job, in, band, out, n);
    case PixelSource::La: return scalar_alpha<PixelSource::La, Band>(job, in, band, out, n);
    case PixelSource::Rgb: return scalar_alpha<PixelSource::Rgb, Band>(job, in, band, out, n);
    // CMYK has the same stride as RGBA but needs its own case, because its ink has to be turned
    // into RGB first.
    case PixelSource::Cmyk: return scalar_alpha<PixelSource::Cmyk, Band>(job, in, band, out, n);
    // RGBA and RGBX can share one kernel since the fourth source byte is replaced in both.
    default: return scalar_alpha<PixelSource::Rgba, Band>(job, in, band, out, n);
  }
}

}  // namespace

std::size_t layout_bytes(PixelSource s) {
  switch (s) {
    case PixelSource::L: return 1;
    case PixelSource::La:
    case PixelSource::L16: return 2;
    case PixelSource::Rgb: return 3;
    default: return 4;
  }
}

std::size_t layout_bytes(PixelTarget t) {
  switch (t) {
    case PixelTarget::L: return 1;
    case PixelTarget::La: return 2;
    case PixelTarget::Rgb: return 3;
    default: return 4;
  }
}

void layout_row_scalar(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  switch (job.source) {
    case PixelSource::L: return scalar_source<PixelSource::L>(job, in, out, n);
    case PixelSource::La: return scalar_source<PixelSource::La>(job, in, out, n);
    case PixelSource::L16: return scalar_source<PixelSource::L16>(job, in, out, n);
    case PixelSource::Rgb: return scalar_source<PixelSource::Rgb>(job, in, out, n);
    case PixelSource::Rgba: return scalar_source<PixelSource::Rgba>(job, in, out, n);
    case PixelSource::Rgbx: return scalar_source<PixelSource::Rgbx>(job, in, out, n);
    case PixelSource::Cmyk: return scalar_source<PixelSource::Cmyk>(job, in, out, n);
  }
}

const support::Twins<LayoutRow>& layout_row_twins() {
  // A function-local static is built on the first call, and the language makes that initialisation
  // thread-safe. Every twin in the table has to give the same bytes, as which one runs depends on
  // pick.
  static const support::Twins<LayoutRow> twins{
      .scalar = layout_row_scalar,
#if MAVREL_X86_64
      .sse41 = layout_row_sse41,
      .avx2 = layout_row_avx2,
#endif
  };
  return twins;
}

CoreResult<support::SimdTier> convert_layout_rows(const std::uint8_t* src, std::span<std::uint8_t> dst,
                                                  std::uint32_t width, std::uint32_t height, const LayoutJob& job) {
  // Picked before the rows are handed out, so one kernel makes the whole image and the returned
  // tier describes every row.
  const auto picked = layout_row_twins().pick();
  // Widened before multiplying, because a 32-bit product could wrap for very wide rows.
  const std::size_t in_row = std::size_t{width} * layout_bytes(job.source);
  // The helper supplies the output row and the lambda finds the matching input from y. For RGB at
  // width 10, row 3 starts at byte 90. Rows share no output bytes, so they can run in any order.
  auto done = support::for_each_row(dst, width, height, layout_bytes(job.target),
                                    [&](std::size_t y, std::span<std::uint8_t> row) {
                                      picked.fn(job, src + y * in_row, row.data(), width);
                                    });
  if (auto ok = from_pool(std::move(done)); !ok) return std::unexpected(std::move(ok.error()));
  return picked.tier;
}

// The storage has as many 8-bit channels as layout_bytes gives bytes for the target, so the two
// switches must change together.
DynamicTag layout_storage(PixelTarget t) {
  switch (t) {
    case PixelTarget::L: return DynamicTag::ImageLuma8;
    case PixelTarget::La: return DynamicTag::ImageLumaA8;
    case PixelTarget::Rgb: return DynamicTag::ImageRgb8;
    default: return DynamicTag::ImageRgba8;
  }
}

// RGBA, RGBX and CMYK all live in ImageRgba8, so this check cannot tell them apart and the
// caller's source value decides how the bytes are read.
bool holds_layout(const DynamicImage& image, PixelSource s) {
  const DynamicTag want = s == PixelSource::L     ? DynamicTag::ImageLuma8
                          : s == PixelSource::La  ? DynamicTag::ImageLumaA8
                          : s == PixelSource::L16 ? DynamicTag::ImageLuma16
                          : s == PixelSource::Rgb ? DynamicTag::ImageRgb8
                                                  : DynamicTag::ImageRgba8;
  // The size is compared in bytes and computed in 64 bits. A 4 by 2 L16 image must hold 16 bytes.
  return image.tag() == want &&
         image.as_bytes().size() == std::uint64_t{image.width()} * image.height() * layout_bytes(s);
}

CoreResult<LaidOut> convert_layout(const DynamicImage& image, const LayoutJob& job) {
  // Checked before any row runs, since the kernels index raw pointers without bounds checks.
  invariant(holds_layout(image, job.source), "layout rows over another storage");
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::size_t tb = layout_bytes(job.target);
  // Every row is written whole.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * tb);
  auto tier = convert_layout_rows(image.as_bytes().data(), out, w, h, job);
  if (!tier) return std::unexpected(std::move(tier.error()));
  // The buffer is moved into the image only after the rows have succeeded. On a failure above, it
  // is simply released on return.
  auto made = raster::raw_bytes_to_image(w, h, std::move(out), tb, true);
  if (!made) return std::unexpected(std::move(made.error()));
  return LaidOut{std::move(*made), *tier};
}

// Has to match the index steps of scalar_alpha, which writes 2 * i for grey and 4 * i for colour.
std::size_t alpha_output_bytes(PixelSource s) {
  return s == PixelSource::L || s == PixelSource::La ? 2 : 4;
}

void alpha_row_scalar(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                      std::size_t n) {
  // The null test is made once per row and turned into the Band template argument, keeping it out
  // of the pixel loop.
  if (band != nullptr) return scalar_alpha_source<true>(job, in, band, out, n);
  scalar_alpha_source<false>(job, in, band, out, n);
}

const support::Twins<AlphaRow>& alpha_row_twins() {
  static const support::Twins<AlphaRow> twins{
      .scalar = alpha_row_scalar,
#if MAVREL_X86_64
      .sse41 = alpha_row_sse41,
      .avx2 = alpha_row_avx2,
#endif
  };
  return twins;
}

CoreResult<LaidOut> put_alpha_layout(const DynamicImage& image, const AlphaJob& job, const std::uint8_t* band) {
  // L16 is refused explicitly because holds_layout would accept it, and the scalar dispatch would
  // then send it to the four-byte RGBA case.
  invariant(job.source != PixelSource::L16 && holds_layout(image, job.source), "alpha rows over another storage");
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::size_t ob = alpha_output_bytes(job.source);
  const std::size_t in_row = std::size_t{w} * layout_bytes(job.source);
  // Every row is written whole.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(std::size_t{w} * h * ob);
  const auto picked = alpha_row_twins().pick();
  const std::uint8_t* src = image.as_bytes().data();
  auto done = support::for_each_row(out, w, h, ob, [&](std::size_t y, std::span<std::uint8_t> row) {
    // The band advances one byte per pixel whatever the source layout: at width 10, row 3 reads
    // the band from byte 30 and an RGB source from byte 90. A null band is passed on as null, with
    // no offset added to it.
    picked.fn(job, src + y * in_row, band != nullptr ? band + y * std::size_t{w} : nullptr, row.data(), w);
  });
  if (auto ok = from_pool(std::move(done)); !ok) return std::unexpected(std::move(ok.error()));
  // The bytes per output pixel, 2 or 4, set the layout of the new image, so ob must be the same
  // value that sized the buffer and the rows.
  auto made = raster::raw_bytes_to_image(w, h, std::move(out), ob, true);
  if (!made) return std::unexpected(std::move(made.error()));
  return LaidOut{std::move(*made), picked.tier};
}

}  // namespace mavrel::ops::convert
