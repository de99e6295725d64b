#pragma once
// Small helpers around image records and pixel buffers that the conversion
// code and several other modules share: reading a record's mode override and
// palette, wrapping pixels as a new record, the mode classes of the
// conversion dispatcher, the dither option, storage moves, zero-filled
// buffers, lock-step pixel walkers, and the palette-transparency test.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "compute/op.hpp"
#include "support/error.hpp"
#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::convert {

using image::Bytes;
using image::CoreImage;

// ---------------------------------------------------------------------------
// Image records

// "P" for Indexed, none for Encoded, the mode override (when set) of Native
// and Pipeline records.
std::optional<std::string_view> image_mode_override(const CoreImage& image);

// A copy of the palette colour table the record holds: Native and Pipeline
// when the slot is set (an empty palette gives an empty vector), Indexed
// always, Encoded from its header record. Nothing is computed.
std::optional<Bytes> image_palette_bytes(const CoreImage& image);

// A Native record over `pixels` with `mode` as its override, no palette, no
// EXIF, no header record, no format, and the layout of the pixels' variant.
CoreImage image_from_buffer(raster::DynamicImage pixels, std::optional<std::string> mode);

// A copy of `mode` for the modes that always keep an explicit name ("1", "F",
// "I", "P", "HSV", "LAB", "CMYK", "YCbCr"); none otherwise.
std::optional<std::string> mode_override_for(std::string_view mode);

// True for the modes the conversion dispatcher expands through RGB first:
// "F", "I", "P", "PA", "HSV", "CMYK", "YCbCr".
bool needs_rgb_expansion(std::string_view mode);

// The dither option: absent or "FLOYDSTEINBERG" / "floydsteinberg" → on;
// "NONE" / "none" → off; any other text: TypeError "'str' object cannot be
// interpreted as an integer".
CoreResult<bool> parse_dither(std::optional<std::string_view> dither);

// The image as 8-bit RGB / RGBA: the buffer itself when it already has that
// variant (moved out, no copy), else its to_rgb8 / to_rgba8 conversion.
raster::Rgb8Buffer into_rgb8(raster::DynamicImage image);
raster::Rgba8Buffer into_rgba8(raster::DynamicImage image);

// ---------------------------------------------------------------------------
// Buffers

// Zero-filled buffers of width × height pixels (overflow-checked lengths).
raster::L8Buffer new_luma8_buffer(std::uint32_t width, std::uint32_t height);
raster::La8Buffer new_luma_alpha8_buffer(std::uint32_t width, std::uint32_t height);
raster::Rgba8Buffer new_rgba8_buffer(std::uint32_t width, std::uint32_t height);

std::vector<std::uint32_t> zeroed_u32_vec(std::size_t n);

// The three-byte pixels of an RGB8 buffer in row-major order.
inline auto rgb8_pixels(const raster::Rgb8Buffer& buffer) { return buffer.pixels(); }

// The first width × height samples of a 16-bit grey buffer.
std::span<const std::uint16_t> luma16_pixels(const raster::L16Buffer& buffer);

// The writable grey sample of pixel (x, y); coordinates outside the buffer
// are a broken invariant.
std::uint8_t& luma8_pixel_mut(raster::L8Buffer& buffer, std::uint32_t x, std::uint32_t y);

// ---------------------------------------------------------------------------
// Lock-step pixel walkers
//
// A cursor walks one sample array a pixel at a time with the channel count
// of the buffer it came from. A walker steps several cursors together and
// ends as soon as any of them has no whole pixel left. Viewing a cursor's
// pixel as a pixel type of another channel count is a broken invariant with
// that type's message ("LumaA expects 2 channels"). `S` is the sample type,
// const for a buffer that is only read.

template <class S>
class PixelCursor {
 public:
  PixelCursor(std::span<S> samples, std::size_t channels) : samples_(samples), channels_(channels) {}

  template <class Buffer>
  static PixelCursor over(Buffer& buffer) {
    if constexpr (std::is_const_v<S>) {
      return PixelCursor(std::span<S>(buffer.samples()), Buffer::CHANNELS);
    } else {
      return PixelCursor(std::span<S>(buffer.samples_mut()), Buffer::CHANNELS);
    }
  }

  // The next pixel viewed as `Pixel`, or none at the end.
  template <template <class> class Pixel>
  std::optional<std::span<S, Pixel<std::remove_const_t<S>>::CHANNELS>> next() {
    using P = Pixel<std::remove_const_t<S>>;
    if (channels_ == 0 || samples_.size() - pos_ < channels_) return std::nullopt;
    const auto chunk = samples_.subspan(pos_, channels_);
    pos_ += channels_;
    if constexpr (std::is_const_v<S>) {
      return P::view(chunk);
    } else {
      return P::view_mut(chunk);
    }
  }

  std::size_t channels() const { return channels_; }

 private:
  std::span<S> samples_;
  std::size_t channels_;
  std::size_t pos_ = 0;
};

template <class... S>
struct PixelWalker {
  std::tuple<PixelCursor<S>...> cursors;
  explicit PixelWalker(PixelCursor<S>... c) : cursors(std::move(c)...) {}
};

namespace detail {

// Steps the cursors in order as the given pixel types; none as soon as one
// ends (the cursors after it are not stepped).
template <template <class> class... Pixels, class... S, std::size_t... I>
auto step(PixelWalker<S...>& walker, std::index_sequence<I...>) {
  using Step = std::tuple<std::span<S, Pixels<std::remove_const_t<S>>::CHANNELS>...>;
  std::tuple<std::optional<std::span<S, Pixels<std::remove_const_t<S>>::CHANNELS>>...> parts;
  bool ok = true;
  ((ok = ok && (std::get<I>(parts) = std::get<I>(walker.cursors).template next<Pixels>()).has_value()), ...);
  if (!ok) return std::optional<Step>{};
  return std::optional<Step>(Step(*std::get<I>(parts)...));
}

}  // namespace detail

// (grey+alpha, grey)
template <class A, class B>
auto zip_la_l_next(PixelWalker<A, B>& w) {
  return detail::step<raster::LumaA, raster::Luma>(w, std::index_sequence_for<A, B>{});
}
// (grey+alpha, grey, RGBA)
template <class A, class B, class C>
auto zip_la_l_rgba_next(PixelWalker<A, B, C>& w) {
  return detail::step<raster::LumaA, raster::Luma, raster::Rgba>(w, std::index_sequence_for<A, B, C>{});
}
// (RGBA, RGB)
template <class A, class B>
auto zip_rgba_rgb_next(PixelWalker<A, B>& w) {
  return detail::step<raster::Rgba, raster::Rgb>(w, std::index_sequence_for<A, B>{});
}
// (8-bit grey, 8-bit grey)
template <class A, class B>
auto luma_pixel_pair_next(PixelWalker<A, B>& w) {
  return detail::step<raster::Luma, raster::Luma>(w, std::index_sequence_for<A, B>{});
}
// (4-byte pixels, 8-bit grey)
template <class A, class B>
auto rgba_luma_pixel_pair_next(PixelWalker<A, B>& w) {
  return detail::step<raster::Rgba, raster::Luma>(w, std::index_sequence_for<A, B>{});
}
// (4-byte pixels, 16-bit grey)
template <class A, class B>
  requires std::is_same_v<std::remove_const_t<B>, std::uint16_t>
auto rgba_luma16_pixel_pair_next(PixelWalker<A, B>& w) {
  return detail::step<raster::Rgba, raster::Luma>(w, std::index_sequence_for<A, B>{});
}
// (4-byte pixels, one byte): the byte side is a plain byte array walked one
// byte at a time.
template <class A, class B>
auto rgba_byte_pair_next(PixelWalker<A, B>& w) -> std::optional<std::pair<std::span<A, 4>, B&>> {
  auto step = detail::step<raster::Rgba, raster::Luma>(w, std::index_sequence_for<A, B>{});
  if (!step) return std::nullopt;
  return std::pair<std::span<A, 4>, B&>(std::get<0>(*step), std::get<1>(*step)[0]);
}

// Writable 8-bit grey pixels with their running index.
class LumaEnumerator {
 public:
  explicit LumaEnumerator(raster::L8Buffer& buffer) : cursor_(PixelCursor<std::uint8_t>::over(buffer)) {}
  friend std::optional<std::pair<std::size_t, std::uint8_t&>> luma_pixel_enumerate_next(LumaEnumerator& e);

 private:
  PixelCursor<std::uint8_t> cursor_;
  std::size_t index_ = 0;
};
std::optional<std::pair<std::size_t, std::uint8_t&>> luma_pixel_enumerate_next(LumaEnumerator& e);

// The grey values of a cursor's remaining pixels widened to 32 bits, in order.
std::vector<std::uint32_t> luma8_to_u32_vec(PixelCursor<const std::uint8_t> pixels);

// ---------------------------------------------------------------------------
// Small shared helpers

// True exactly for "I;16", "I;16L", "I;16B" and "I;16N".
using image::is_i16_mode;

// The bytes moved into one shared immutable block.
compute::SharedBytes shared_bytes_from_vec(std::vector<std::uint8_t> bytes);

// The palette bytes v, v, v for each v from lo to hi inclusive; none when lo > hi.
Bytes grey_ramp_palette(std::uint8_t lo, std::uint8_t hi);

// The empty operation list of a lazy record: no operation, count 0,
// checkpointable, its flattened array not computed yet.
std::shared_ptr<const image::OpChainNode> new_pipeline_op_cell();

// The answer of single_transparent_index: none, the one fully transparent
// palette index, or a copy of the whole alpha table.
using SingleTransparency = std::variant<std::monostate, std::uint8_t, Bytes>;

// For palette records (Indexed; Encoded with a P8 header; Native or Pipeline
// whose override is "P" or "PA"), the palette alpha table of the header
// record of the first non-pipeline image down the parent chain: a single
// index when the table holds exactly one 0, at a position below 256, and
// every other entry is 255; the table itself in every other case; none for
// non-palette records and when there is no header record, no palette or an
// empty table.
SingleTransparency single_transparent_index(const CoreImage& image);

}  // namespace mavrel::ops::convert
