/*
 * Carries out flip, mirror, invert, posterize and solarize on a DynamicImage, leaving the input as
 * it is and returning a new image. The op_ functions first check the operation's kind, which the
 * later unchecked reads of its parameters rely on. They then choose between a direct pass over the
 * stored samples and a more general route: flipv or fliph for the geometric pair, an 8-bit RGB
 * round trip for posterize and solarize. Several output buffers start uninitialised, so a changed
 * loop must still write every sample it hands on.
 */
#include "compute/pool_cpu/ops/imageops.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/byte_blocks.hpp"
#include "compute/pool_cpu/ops/pixel_copy.hpp"
#include "compute/pool_cpu/ops/region_rows.hpp"
#include "compute/pool_cpu/ops/scalar_samples.hpp"
#include "ops/turn_tiles.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::La8Buffer;
using raster::L8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;

// ---------------------------------------------------------------------------
// Flip: the 8-bit row-order family. Each builds a buffer whose rows are the
// input's rows in reverse order, one block copy per row, or nothing when the
// sample storage is not exactly width × height × bytes-per-pixel.

template <class Buffer>
std::optional<raster::Samples<std::uint8_t>> flip_top_bottom_bytes(const Buffer& in) {
  const std::uint32_t w = in.width();
  const std::uint32_t h = in.height();
  const std::size_t row = std::size_t{w} * Buffer::CHANNELS;
  // Compared before any copy, because the loop below computes its source offsets from the width
  // and height alone and would read past a shorter buffer.
  if (in.sample_count() != row * h) return std::nullopt;
  // Every row is copied whole: no fill first.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(row * h);
  const std::uint8_t* src = in.data();
  for (std::uint32_t y = 0; y < h; ++y) {
    // With h = 3, output rows 0, 1, 2 read source rows 2, 1, 0. At h = 0 the loop body never runs,
    // so h - 1 - y cannot wrap.
    std::memcpy(out.data() + std::size_t{y} * row, src + std::size_t{h - 1 - y} * row, row);
  }
  return out;
}

template <class Buffer>
std::optional<DynamicImage> wrap_rows(const Buffer& in, std::optional<raster::Samples<std::uint8_t>> bytes) {
  // An empty result is passed on rather than turned into an error, so that op_imageops_flip can
  // still fall back to flipv.
  if (!bytes) return std::nullopt;
  auto out = Buffer::from_raw(in.width(), in.height(), std::move(*bytes));
  if (!out) return std::nullopt;
  return DynamicImage(std::move(*out));
}

std::optional<raster::Samples<std::uint8_t>> flip_top_bottom_l8_bytes(const L8Buffer& in) {
  return flip_top_bottom_bytes(in);
}
std::optional<raster::Samples<std::uint8_t>> flip_top_bottom_la8_bytes(const La8Buffer& in) {
  return flip_top_bottom_bytes(in);
}
std::optional<DynamicImage> flip_top_bottom_l8(const L8Buffer& in) { return wrap_rows(in, flip_top_bottom_l8_bytes(in)); }
std::optional<DynamicImage> flip_top_bottom_la8(const La8Buffer& in) {
  return wrap_rows(in, flip_top_bottom_la8_bytes(in));
}
std::optional<DynamicImage> flip_top_bottom_rgb8(const Rgb8Buffer& in) { return wrap_rows(in, flip_top_bottom_bytes(in)); }
std::optional<DynamicImage> flip_top_bottom_rgba8(const Rgba8Buffer& in) {
  return wrap_rows(in, flip_top_bottom_bytes(in));
}

// Whether a mode name lets the row-order member run for this variant (any
// variant passes when no name is given).
bool flip_member_allowed(DynamicTag tag, ModeName mode) {
  if (!mode) return true;
  const std::string_view m = *mode;
  // A name that does not belong to the storage, such as "HSV" over ImageRgb8, only turns the
  // direct copy down; the flip is then done by flipv.
  switch (tag) {
    case DynamicTag::ImageLuma8:
      return m == "1" || m == "L" || m == "P";
    case DynamicTag::ImageLumaA8:
      return m == "LA" || m == "PA";
    case DynamicTag::ImageRgb8:
      return m == "RGB";
    case DynamicTag::ImageRgba8:
      return m == "RGBA";
    default:
      return false;
  }
}

// The get_if results are dereferenced without a check, so each case must name the buffer type that
// belongs to its tag. Storages with no row-copy member give an empty result.
std::optional<DynamicImage> flip_member(const DynamicImage& image) {
  switch (image.tag()) {
    case DynamicTag::ImageLuma8:
      return flip_top_bottom_l8(*image.get_if<L8Buffer>());
    case DynamicTag::ImageLumaA8:
      return flip_top_bottom_la8(*image.get_if<La8Buffer>());
    case DynamicTag::ImageRgb8:
      return flip_top_bottom_rgb8(*image.get_if<Rgb8Buffer>());
    case DynamicTag::ImageRgba8:
      return flip_top_bottom_rgba8(*image.get_if<Rgba8Buffer>());
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Point operations.

// Wraps a finished 8-bit buffer of `channels` channels, or the kernel's
// shape-mismatch InternalError when it is shorter than the image.
template <class Buffer>
ExecutorResult wrap_or(std::uint32_t w, std::uint32_t h, raster::Samples<typename Buffer::Sample> samples,
                       const char* mismatch) {
  // Widening the width first makes the whole product size_t arithmetic; in 32 bits it could wrap
  // and let a short buffer pass the next test.
  const std::size_t needed = std::size_t{w} * h * Buffer::CHANNELS;
  if (samples.size() < needed) return std::unexpected(CoreError::InternalError(mismatch));
  // Shorter buffers have already been refused, so this only cuts off surplus samples and never
  // adds any.
  samples.resize(needed);
  auto out = Buffer::from_raw(w, h, std::move(samples));
  if (!out) return std::unexpected(CoreError::InternalError(mismatch));
  return DynamicImage(std::move(*out));
}

// Indexed by channel count minus one, so the order must stay L, LA, RGB, RGBA.
constexpr const char* INVERT_MISMATCH[4] = {"invert L buffer shape mismatch", "invert LA buffer shape mismatch",
                                             "invert RGB buffer shape mismatch", "invert RGBA buffer shape mismatch"};

}  // namespace

ExecutorResult complement_samples(const DynamicImage& image) {
  return image.visit([](const auto& in) -> ExecutorResult {
    using B = std::decay_t<decltype(in)>;
    using S = typename B::Sample;
    // The pass covers the samples actually stored, not width times height, so a short buffer is
    // never overread. The mismatch comes to light afterwards, in wrap_or.
    const std::size_t n = in.sample_count();
    raster::Samples<S> out = raster::uninit_samples<S>(n);  // every sample is written
    const S* src = in.data();
    S* dst = out.data();
    // Floats are complemented around 1.0. For integers ~ works on a promoted int, so the cast back
    // is needed: for the byte 10, ~v is -11, whose low eight bits are 245, the same as 255 - 10.
    if constexpr (std::is_same_v<S, float>) {
      detail::map_elements(src, dst, n, [](float v) { return 1.0f - v; });
    } else {
      // The bitwise complement: 255 - v for bytes, 65535 - v for 16-bit samples.
      detail::map_elements(src, dst, n, [](S v) { return static_cast<S>(~v); });
    }
    return wrap_or<B>(in.width(), in.height(), std::move(out), INVERT_MISMATCH[B::CHANNELS - 1]);
  });
}

ExecutorResult complement_in_mode(const DynamicImage& image, ModeName mode) {
  // The float path needs exactly four bytes per pixel, since the loop loads one float for each. An
  // "F" image of another size drops through to the plain sample complement.
  if (scalar_kind(image, mode) == ScalarKind::F32 && image.as_bytes().size() == pixel_count(image) * 4) {
    DynamicImage out = uninit_like(image);
    const std::uint8_t* src = image.as_bytes().data();
    std::uint8_t* dst = out.as_bytes_mut().data();
    for (std::size_t i = 0, n = pixel_count(image); i < n; ++i) {
      // Works on the float value, so 55.0 becomes 200.0. Complementing the four stored bytes one
      // by one would give an unrelated number.
      store_sample<float>(dst, i, 255.0f - load_sample<float>(src, i));
    }
    return out;
  }
  return complement_samples(image);
}

namespace {

// An RGB working copy of `image`, `rule` applied to every byte in rows under
// the row-loop rule, brought back to the input's variant.
template <class Rule>
ExecutorResult through_rgb_copy(const DynamicImage& image, Rule rule) {
  // The conversion makes a separate buffer, which is why the rule can be applied in place without
  // touching the input.
  Rgb8Buffer work = image.to_rgb8();
  const std::uint32_t w = work.width();
  const std::uint32_t h = work.height();
  // The rule sees one byte at a time and ignores the row index, so the result does not depend on
  // the order in which rows are handled.
  auto done = for_each_row(work.as_bytes_mut(), w, h, 3, [&](std::size_t, std::span<std::uint8_t> row) {
    detail::map_elements_in_place(row.data(), row.size(), rule);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return raster::convert_storage(image.tag(), DynamicImage(std::move(work)));
}

}  // namespace

ExecutorResult op_imageops_flip(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Flip)) return std::unexpected(std::move(*e));
  // Both tests must pass before the row copy is tried, and flip_member may still decline when the
  // sample count is off. All three refusals end in flipv below.
  if (is_8bit(image.tag()) && flip_member_allowed(image.tag(), mode)) {
    if (auto out = flip_member(image)) return std::move(*out);
  }
  return image.flipv();
}

ExecutorResult op_imageops_mirror(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Mirror)) return std::unexpected(std::move(*e));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const bool grey16 = image.tag() == raster::DynamicTag::ImageLuma16;
  // Empty images leave here, so the code below can count on at least one pixel.
  if ((!is_8bit(image.tag()) && !grey16) || w == 0 || h == 0) return image.fliph();
  const std::size_t b = image.bytes_per_pixel();
  auto dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(b));
  if (!dims) return image.fliph();
  const std::span<const std::uint8_t> src = image.as_bytes();
  const std::size_t row = std::size_t{w} * b;
  // The mirror job receives a bare pointer and a stride, so the source must be known to hold all h
  // rows before it is built.
  if (src.size() < row * h) return image.fliph();
  // The mirror kernels (ops/turn_tiles.hpp): every row mirrored whole.
  const auto mirrored = [&](std::uint8_t* out) -> CoreResult<void> {
    // Source and output share one stride, row, as neither has padding between rows. Passing b as
    // the pixel size makes pixels move whole: their channels, or the two bytes of a 16-bit sample,
    // keep their order.
    const ops::turn::MirrorJob job{src.data(), row, w, h, static_cast<std::uint32_t>(b), false, out, row};
    auto ran = ops::turn::run_mirror(job, dims->pixels >= PARALLEL_MIN_PIXELS);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  };
  if (grey16) {
    // Allocated as 16-bit words and written through a byte pointer, not the reverse: the words are
    // then properly aligned for L16Buffer, and byte access to them is allowed by the language.
    raster::Samples<std::uint16_t> words = raster::uninit_samples<std::uint16_t>(std::size_t{w} * h);
    if (auto done = mirrored(reinterpret_cast<std::uint8_t*>(words.data())); !done) {
      return std::unexpected(std::move(done.error()));
    }
    auto out = raster::L16Buffer::from_raw(w, h, std::move(words));
    // The vector was sized as w * h just above, so a refusal here would be a programming error and
    // not bad input.
    invariant(out.has_value(), "16-bit mirror produced a buffer of the wrong size");
    return DynamicImage(std::move(*out));
  }
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(row * h);
  // Only the 8-bit path counts its buffer; the 16-bit path above records nothing.
  record_host_buffer(out.size());
  if (auto done = mirrored(out.data()); !done) return std::unexpected(std::move(done.error()));
  return raster::raw_bytes_to_image(w, h, std::move(out), b, false);
}

ExecutorResult op_imageops_invert(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Invert)) return std::unexpected(std::move(*e));
  return complement_in_mode(image, mode);
}

ExecutorResult op_imageops_posterize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Posterize)) return std::unexpected(std::move(*e));
  // For 3 bits the mask is 255 << 5 cut to a byte, 224, so a sample of 200 becomes 192. The count
  // is taken modulo 8, so 9 bits act like 1 and give the mask 128.
  const std::uint8_t mask = posterize_mask(op.get_if<ImageOp::Posterize>()->bits);
  if (const auto* grey = image.get_if<L8Buffer>()) {
    // The clone is what gets masked in place; the caller's image stays unchanged.
    L8Buffer out = grey->clone();
    auto done = for_each_row(out.as_bytes_mut(), out.width(), out.height(), 1,
                             [mask](std::size_t, std::span<std::uint8_t> row) {
                               detail::map_elements_in_place(row.data(), row.size(), [mask](std::uint8_t v) {
                                 return static_cast<std::uint8_t>(v & mask);
                               });
                             });
    if (!done) return std::unexpected(std::move(done.error()));
    return DynamicImage(std::move(out));
  }
  // Colour bytes take the same mask as grey ones, but alpha is not masked: it is absent from the
  // RGB copy.
  return through_rgb_copy(image, [mask](std::uint8_t v) { return static_cast<std::uint8_t>(v & mask); });
}

ExecutorResult op_imageops_solarize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Solarize)) return std::unexpected(std::move(*e));
  const std::uint8_t threshold = op.get_if<ImageOp::Solarize>()->threshold;
  // With a threshold of 128, 200 becomes 55 and 100 stays. A threshold of 0 inverts every byte,
  // and 255 changes only 255 itself, to 0.
  auto rule = [threshold](std::uint8_t v) { return v >= threshold ? static_cast<std::uint8_t>(255 - v) : v; };
  // These two storages have no alpha byte, so the rule may run over all stored bytes without
  // telling channels apart.
  if (image.tag() == DynamicTag::ImageLuma8 || image.tag() == DynamicTag::ImageRgb8) {
    const std::span<const std::uint8_t> src = image.as_bytes();
    raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.size());  // every byte is mapped
    detail::map_elements(src.data(), out.data(), src.size(), rule);
    return raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), image.channels(), true);
  }
  return through_rgb_copy(image, rule);
}

}  // namespace mavrel::compute::pool_cpu
