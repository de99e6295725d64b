// Image data of the PNG reader: the concatenated IDAT payloads are inflated
// under the exact length the header implies, each pass (one, or the seven of
// Adam7) is unfiltered row by row and its rows are then stored into the
// output raster, converting the samples on the way.
//
// The rows are unfiltered in place inside the inflated buffer (each row's
// filter byte stays in front of it) and then stored, except for a plain
// (not interlaced) 8-bit image, whose output bytes are its samples: its rows
// are unfiltered straight to their places in the raster, which is the same
// buffer cut to length. Every pixel of the image belongs to exactly one pass,
// so the raster is written completely either way.
//
// Large images decoded without a controller, with more than one worker,
// inflate and read their rows side by side on the pool: while the inflater
// fills the buffer, a second task unfilters and stores each row as soon as
// its bytes are handed over (compression::inflate_zlib_into). Every row is
// unfiltered and stored by the same functions, in the same order, so the
// raster is the same, and the faults are reported in the order of the serial
// road: the stream's first, then a short stream's, then the raster
// allocation's, then the first invalid filter.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "codecs/compression/deflate.hpp"
#include "codecs/compression/handover.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/unfilter.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::png {

namespace {

struct PassGeometry {
  std::uint32_t x_start = 0;
  std::uint32_t y_start = 0;
  std::uint32_t x_step = 1;
  std::uint32_t y_step = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes of one row without its filter byte.
  std::size_t row_bytes = 0;
  // Offset of the pass's first filter byte in the inflated data.
  std::size_t offset = 0;
};

// Adam7 as (x start, y start, x step, y step), in pass order.
constexpr std::uint32_t ADAM7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::uint32_t pass_extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  if (size <= start) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{size} - start + step - 1) / step);
}

// ceil(width x bits per pixel / 8), in 64 bits (cannot overflow: 2^32 x 64).
std::uint64_t row_byte_count(std::uint32_t width, unsigned bits_per_pixel) {
  return (std::uint64_t{width} * bits_per_pixel + 7) / 8;
}

// The non-empty passes with their places in the inflated data, and the
// expected inflated length (each row one filter byte plus its bytes).
// Bounded by the decompression-bomb limit checked from IHDR: at most
// 178,956,970 pixels of 8 bytes plus one filter byte per row.
struct Layout {
  std::vector<PassGeometry> passes;
  std::uint64_t expected = 0;
};

Layout plan_passes(const PngImageHeader& h) {
  const unsigned bits = unsigned{h.channels} * h.bit_depth;
  Layout layout;
  auto add = [&](std::uint32_t xs, std::uint32_t ys, std::uint32_t dx, std::uint32_t dy) {
    PassGeometry p{xs, ys, dx, dy, pass_extent(h.width, xs, dx), pass_extent(h.height, ys, dy), 0, 0};
    if (p.width == 0 || p.height == 0) return;
    const std::uint64_t rb = row_byte_count(p.width, bits);
    p.row_bytes = static_cast<std::size_t>(rb);
    p.offset = static_cast<std::size_t>(layout.expected);
    layout.expected += std::uint64_t{p.height} * (rb + 1);
    layout.passes.push_back(p);
  };
  if (!h.interlaced) {
    add(0, 0, 1, 1);
  } else {
    for (const auto& a : ADAM7) add(a[0], a[1], a[2], a[3]);
  }
  return layout;
}

PixelLayout output_layout(const PngImageHeader& h) {
  switch (h.color_type) {
    case 0:
      if (h.bit_depth == 1) return PixelLayout::L1;
      return h.bit_depth == 16 ? PixelLayout::L16 : PixelLayout::L8;
    case 2: return PixelLayout::Rgb8;
    case 3: return PixelLayout::P8;
    case 4: return h.bit_depth == 16 ? PixelLayout::Rgba8 : PixelLayout::La8;
    default: return PixelLayout::Rgba8;
  }
}

// The output bytes of a plain 8-bit image are its samples.
bool samples_are_output(const PngImageHeader& h) { return h.bit_depth == 8; }

// --------------------------------------------------------------- row stores
//
// Each store writes the pixels of one unfiltered pass row to the output row
// of the raster at columns x_start, x_start + x_step, ...

struct RowTarget {
  std::uint8_t* out_row = nullptr;
  std::uint32_t x_start = 0;
  std::uint32_t x_step = 1;
};

// Sample c of a row of one-channel samples of `depth` bits (1, 2 or 4),
// counted from the most significant bit of the first byte.
inline unsigned packed_sample(const std::uint8_t* row, std::uint32_t c, unsigned depth) {
  const std::uint64_t bit = std::uint64_t{c} * depth;
  const unsigned shift = 8 - depth - static_cast<unsigned>(bit & 7);
  return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
}

// Grey of 1 bit to L1: a pixel is set when its sample is 1.
void store_bits(const std::uint8_t* row, std::uint32_t width, const RowTarget& t) {
  if (t.x_start == 0 && t.x_step == 1) {
    const std::size_t bytes = (std::size_t{width} + 7) / 8;
    std::memcpy(t.out_row, row, bytes);
    // Padding bits of the last byte stay clear.
    if (const unsigned tail = width & 7; tail != 0) t.out_row[bytes - 1] &= static_cast<std::uint8_t>(0xFF00u >> tail);
    return;
  }
  for (std::uint32_t c = 0; c < width; ++c) {
    if (packed_sample(row, c, 1) == 0) continue;
    const std::uint64_t x = t.x_start + std::uint64_t{c} * t.x_step;
    t.out_row[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
  }
}

// Grey of 2 or 4 bits to L8, scaled by 255 / (2^depth - 1); indexed samples
// of 1, 2 or 4 bits to P8, unscaled.
void store_packed(const std::uint8_t* row, std::uint32_t width, unsigned depth, bool scale, const RowTarget& t) {
  const unsigned factor = scale ? 255u / ((1u << depth) - 1) : 1u;
  std::uint8_t* out = t.out_row + t.x_start;
  for (std::uint32_t c = 0; c < width; ++c) {
    out[std::size_t{c} * t.x_step] = static_cast<std::uint8_t>(packed_sample(row, c, depth) * factor);
  }
}

// 8-bit samples, copied pixel by pixel (`bpp` bytes each).
void store_bytes(const std::uint8_t* row, std::uint32_t width, std::size_t bpp, const RowTarget& t) {
  if (t.x_step == 1) {
    std::memcpy(t.out_row + std::size_t{t.x_start} * bpp, row, std::size_t{width} * bpp);
    return;
  }
  std::uint8_t* out = t.out_row + std::size_t{t.x_start} * bpp;
  const std::size_t step = std::size_t{t.x_step} * bpp;
  for (std::uint32_t c = 0; c < width; ++c, row += bpp, out += step) std::memcpy(out, row, bpp);
}

// 16-bit grey to L16: big-endian samples become little-endian.
void store_grey16(const std::uint8_t* row, std::uint32_t width, const RowTarget& t) {
  std::uint8_t* out = t.out_row + std::size_t{t.x_start} * 2;
  const std::size_t step = std::size_t{t.x_step} * 2;
  for (std::uint32_t c = 0; c < width; ++c, row += 2, out += step) {
    out[0] = row[1];
    out[1] = row[0];
  }
}

// 16-bit RGB or RGBA to 8 bits: the high byte of each of `channels` samples.
void store_high_bytes(const std::uint8_t* row, std::uint32_t width, std::size_t channels, const RowTarget& t) {
  std::uint8_t* out = t.out_row + std::size_t{t.x_start} * channels;
  const std::size_t step = std::size_t{t.x_step} * channels;
  for (std::uint32_t c = 0; c < width; ++c, out += step) {
    for (std::size_t k = 0; k < channels; ++k, row += 2) out[k] = row[0];
  }
}

// 16-bit grey and alpha to Rgba8: grey, grey, grey, alpha (high bytes).
void store_grey_alpha16(const std::uint8_t* row, std::uint32_t width, const RowTarget& t) {
  std::uint8_t* out = t.out_row + std::size_t{t.x_start} * 4;
  const std::size_t step = std::size_t{t.x_step} * 4;
  for (std::uint32_t c = 0; c < width; ++c, row += 4, out += step) {
    out[0] = out[1] = out[2] = row[0];
    out[3] = row[2];
  }
}

// store_png_row / store_png_pass_row: one unfiltered row into the raster.
void store_png_pass_row(const PngImageHeader& h, const std::uint8_t* row, std::uint32_t width, const RowTarget& t) {
  const unsigned depth = h.bit_depth;
  switch (h.color_type) {
    case 0:
      if (depth == 1) return store_bits(row, width, t);
      if (depth < 8) return store_packed(row, width, depth, true, t);
      if (depth == 8) return store_bytes(row, width, 1, t);
      return store_grey16(row, width, t);
    case 3:
      if (depth < 8) return store_packed(row, width, depth, false, t);
      return store_bytes(row, width, 1, t);
    case 2:
      if (depth == 8) return store_bytes(row, width, 3, t);
      return store_high_bytes(row, width, 3, t);
    case 4:
      if (depth == 8) return store_bytes(row, width, 2, t);
      return store_grey_alpha16(row, width, t);
    case 6:
      if (depth == 8) return store_bytes(row, width, 4, t);
      return store_high_bytes(row, width, 4, t);
    default: throw InvariantFailure("PNG colour type reached the image-data stage unchecked");
  }
}

CodecFault invalid_filter() { return CodecFault::malformed("PNG scanline uses an invalid filter"); }

// unfilter_png_pass: reverses the filters of every row of one pass. Row r is
// read from `src + r * (row_bytes + 1)` (its filter byte first) and written
// to `dst + r * dst_stride`; the row above is the previous written row.
// `src` and `dst` may be the same bytes shifted by one (in place).
CodecResult<void> unfilter_png_pass(const std::uint8_t* src, std::uint8_t* dst, std::size_t dst_stride,
                                    const PassGeometry& pass, std::size_t filter_unit,
                                    std::vector<std::uint8_t>& zero_row, LimitsController* controller) {
  const std::size_t n = pass.row_bytes;
  if (zero_row.size() < n) zero_row.assign(n, 0);
  const std::uint8_t* above = zero_row.data();
  for (std::uint32_t r = 0; r < pass.height; ++r) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint8_t* in = src + std::size_t{r} * (n + 1);
    std::uint8_t* out = dst + std::size_t{r} * dst_stride;
    if (!unfilter_png_row(in[0], in + 1, out, above, n, filter_unit)) return std::unexpected(invalid_filter());
    above = out;
  }
  return {};
}

// Inflates the rows, then unfilters and stores them (see the top of the
// file): fills image.pixels and tells whether the stream went on past the
// rows.
CodecResult<bool> read_rows(const PngImageHeader& header, const Layout& plan, std::span<const std::uint8_t> data,
                            std::size_t pixel_bytes, std::size_t stride, std::size_t filter_unit,
                            DecodedImage& image, LimitsController* controller) {
  // The rows' exact length is known: one buffer of that size, no growth.
  auto inflated = compression::inflate_zlib(data, plan.expected, controller, true);
  if (!inflated) return std::unexpected(std::move(inflated).error().with_context("decode PNG zlib stream"));
  support::ByteBuffer raw = std::move(inflated->data).take();
  if (raw.size() < plan.expected)
    return std::unexpected(CodecFault::malformed("PNG image data has an unexpected decompressed length"));
  std::vector<std::uint8_t> zero_row;

  if (!header.interlaced && samples_are_output(header)) {
    // The raster is the unfiltered rows without their filter bytes: each row
    // is unfiltered to its final place in the same buffer, a little to the
    // left of where it was read (row y moves by y + 1 bytes), then the
    // buffer is cut to the raster's length.
    const PassGeometry& pass = plan.passes.front();
    MAVREL_CODEC_TRY(unfilter_png_pass(raw.data(), raw.data(), stride, pass, filter_unit, zero_row, controller));
    for (std::uint32_t r = 0; r < pass.height; ++r) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    raw.resize(pixel_bytes);  // shrinking keeps the buffer in place
    image.pixels = std::move(raw);
  } else {
    image.pixels.assign(pixel_bytes, 0);
    for (const PassGeometry& pass : plan.passes) {
      std::uint8_t* rows = raw.data() + pass.offset;
      MAVREL_CODEC_TRY(unfilter_png_pass(rows, rows + 1, pass.row_bytes + 1, pass, filter_unit, zero_row, controller));
      for (std::uint32_t r = 0; r < pass.height; ++r) {
        MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
        const std::uint64_t y = pass.y_start + std::uint64_t{r} * pass.y_step;
        const RowTarget target{image.pixels.data() + static_cast<std::size_t>(y) * stride, pass.x_start, pass.x_step};
        store_png_pass_row(header, rows + std::size_t{r} * (pass.row_bytes + 1) + 1, pass.width, target);
      }
    }
  }
  return inflated->truncated;
}

// Rows of at least this many bytes in all are inflated and read side by side.
constexpr std::uint64_t kSideBySideMinBytes = 4 * support::PARALLEL_MIN_PIXELS;
// A DEFLATE stream gives at most 1,032 bytes per byte of its data (a match of
// 258 bytes coded in two bits): a stream too short for the image ends short
// whatever it holds, and is left to the serial road, which reports that
// before allocating the raster.
constexpr std::uint64_t kMaxInflateRatio = 1032;

bool side_by_side(const Layout& plan, std::size_t data_size, LimitsController* controller) {
  return controller == nullptr && plan.expected >= kSideBySideMinBytes &&
         plan.expected / kMaxInflateRatio <= data_size && support::worker_count() >= 2;
}

// The side-by-side road (see the top of the file): fills image.pixels and
// tells whether the stream went on past the rows.
CodecResult<bool> read_rows_side_by_side(const PngImageHeader& header, const Layout& plan,
                                         std::span<const std::uint8_t> data, std::size_t pixel_bytes,
                                         std::size_t stride, std::size_t filter_unit, DecodedImage& image) {
  if (plan.expected > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
  support::ByteBuffer raw = support::uninit_bytes(static_cast<std::size_t>(plan.expected));
  const bool direct = !header.interlaced && samples_are_output(header);
  std::size_t widest = 0;
  for (const PassGeometry& pass : plan.passes) widest = std::max(widest, pass.row_bytes);
  const std::vector<std::uint8_t> zero_row(widest, 0);

  compression::Handover released;
  std::optional<CodecResult<compression::InflatedInto>> inflated;
  std::exception_ptr inflate_failure;
  std::exception_ptr reader_failure;
  bool bad_filter = false;

  auto inflate = [&] {
    try {
      inflated.emplace(compression::inflate_zlib_into(data, raw, released));
    } catch (...) {
      inflate_failure = std::current_exception();
    }
    released.finish();
  };

  // Each row waits until its bytes are handed over; after a fault of the
  // stream the hand-over stops and so does the reader.
  auto read_rows = [&] {
    std::uint8_t* const base = raw.data();
    std::uint64_t ready = 0;
    auto arrived = [&](std::uint64_t end) {
      if (end > ready) ready = released.wait_for(end);
      return end <= ready;
    };
    try {
      if (direct) {
        const PassGeometry& pass = plan.passes.front();
        const std::size_t n = pass.row_bytes;
        const std::uint8_t* above = zero_row.data();
        for (std::uint32_t r = 0; r < pass.height; ++r) {
          if (!arrived(std::uint64_t{r + 1} * (n + 1))) return;
          const std::uint8_t* in = base + std::size_t{r} * (n + 1);
          std::uint8_t* out = base + std::size_t{r} * stride;
          if (!unfilter_png_row(in[0], in + 1, out, above, n, filter_unit)) {
            bad_filter = true;
            return;
          }
          above = out;
        }
        return;
      }
      image.pixels.assign(pixel_bytes, 0);
      for (const PassGeometry& pass : plan.passes) {
        const std::size_t n = pass.row_bytes;
        std::uint8_t* rows = base + pass.offset;
        const std::uint8_t* above = zero_row.data();
        for (std::uint32_t r = 0; r < pass.height; ++r) {
          if (!arrived(pass.offset + std::uint64_t{r + 1} * (n + 1))) return;
          std::uint8_t* row = rows + std::size_t{r} * (n + 1);
          if (!unfilter_png_row(row[0], row + 1, row + 1, above, n, filter_unit)) {
            bad_filter = true;
            return;
          }
          above = row + 1;
          const std::uint64_t y = pass.y_start + std::uint64_t{r} * pass.y_step;
          const RowTarget target{image.pixels.data() + static_cast<std::size_t>(y) * stride, pass.x_start,
                                 pass.x_step};
          store_png_pass_row(header, row + 1, pass.width, target);
        }
      }
    } catch (...) {
      reader_failure = std::current_exception();
    }
  };

  compression::run_side_by_side(inflate, read_rows);

  if (inflate_failure) std::rethrow_exception(inflate_failure);
  if (!*inflated) return std::unexpected(std::move(inflated->error()).with_context("decode PNG zlib stream"));
  if ((*inflated)->size < plan.expected)
    return std::unexpected(CodecFault::malformed("PNG image data has an unexpected decompressed length"));
  if (reader_failure) std::rethrow_exception(reader_failure);
  if (bad_filter) return std::unexpected(invalid_filter());
  if (direct) {
    raw.resize(pixel_bytes);  // shrinking keeps the buffer in place
    image.pixels = std::move(raw);
  }
  return (*inflated)->truncated;
}

}  // namespace

CodecResult<PngImageData> decode_png_image_data(const PngImageHeader& header, std::span<const std::uint8_t> data,
                                                std::optional<std::span<const std::uint8_t>> plte,
                                                std::span<const std::uint8_t> trns, LimitsController* controller) {
  const Layout plan = plan_passes(header);

  const PixelLayout layout = output_layout(header);
  const auto pixel_bytes = raster_byte_length(layout, header.width, header.height);
  invariant(pixel_bytes.has_value(), "PNG raster length overflows after the pixel limit check");
  const std::size_t stride = layout == PixelLayout::L1 ? (std::size_t{header.width} + 7) / 8
                                                       : std::size_t{header.width} * layout_bytes_per_pixel(layout);

  DecodedImage image;
  image.width = header.width;
  image.height = header.height;
  image.layout = layout;
  image.color_type = layout_color_type(layout);

  const unsigned bits = unsigned{header.channels} * header.bit_depth;
  const std::size_t filter_unit = std::max<std::size_t>(1, (bits + 7) / 8);
  auto read = side_by_side(plan, data.size(), controller)
                   ? read_rows_side_by_side(header, plan, data, static_cast<std::size_t>(*pixel_bytes), stride,
                                            filter_unit, image)
                   : read_rows(header, plan, data, static_cast<std::size_t>(*pixel_bytes), stride, filter_unit,
                               image, controller);
  if (!read) return std::unexpected(std::move(read).error());
  const bool oversized = *read;

  if (header.color_type == 4 || header.color_type == 6 || (header.color_type == 3 && !trns.empty()))
    image.transparency = AlphaKind::Unassociated;

  if (header.color_type == 3 && plte) {
    const std::size_t cut = plte->size() / 3 * 3;
    if (cut > 768) return std::unexpected(CodecFault::malformed("PNG palette is invalid"));
    if (cut >= 3) {
      const std::size_t alpha = std::min(cut / 3, trns.size());
      auto palette = IndexedPalette::create(std::vector<std::uint8_t>(plte->begin(), plte->begin() + cut),
                                            std::vector<std::uint8_t>(trns.begin(), trns.begin() + alpha));
      if (!palette) return std::unexpected(CodecFault::malformed("PNG palette is invalid"));
      image.palette = std::move(*palette);
    }
  }
  return PngImageData{std::move(image), oversized};
}

}  // namespace mavrel::codecs::png
