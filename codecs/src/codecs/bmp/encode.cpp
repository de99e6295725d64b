// The BMP writer. Rows are converted one at a time straight into the output,
// last image row first; the output is sized once from the header.
#include "codecs/bmp/encode.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>

#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::bmp {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t HEADER_BYTES = 54;

// Pixels converted between two checkpoints of a long row.
constexpr std::uint32_t PIXELS_PER_POLL = 1024;

// How a layout is stored.
struct BmpMode {
  unsigned bits = 0;
  // 0: no table; otherwise the number of colour-table entries.
  std::uint64_t entries = 0;
};

std::optional<BmpMode> mode_for(const DecodedImage& image) {
  switch (image.layout) {
    case PixelLayout::L1: return BmpMode{1, 2};
    case PixelLayout::P8: return BmpMode{8, image.palette ? image.palette->entry_count() : 256};
    case PixelLayout::L8: return BmpMode{8, 256};
    case PixelLayout::Rgb8: return BmpMode{24, 0};
    case PixelLayout::Rgba8: return BmpMode{32, 0};
    default: return std::nullopt;
  }
}

// The colour table: black and white, the palette, or a grey ramp; entries
// blue, green, red, 0.
Bytes color_table(const DecodedImage& image, const BmpMode& mode) {
  Bytes table(static_cast<std::size_t>(mode.entries * 4), 0);
  for (std::size_t i = 0; i < mode.entries; ++i) {
    std::uint8_t r, g, b;
    if (image.layout == PixelLayout::P8 && image.palette) {
      const std::uint8_t* rgb = image.palette->rgb.data() + 3 * i;
      r = rgb[0], g = rgb[1], b = rgb[2];
    } else {
      // A two-entry table is black and white; the grey ramp has 256 entries.
      r = g = b = static_cast<std::uint8_t>(mode.entries == 2 ? i * 255 : i);
    }
    table[4 * i] = b;
    table[4 * i + 1] = g;
    table[4 * i + 2] = r;
  }
  return table;
}

class Writer {
 public:
  Writer(LimitsController* controller, BmpOutputSink& sink) : controller_(controller), sink_(sink) {}

  void append(std::span<const std::uint8_t> data) {
    sink_.bytes.insert(sink_.bytes.end(), data.begin(), data.end());
    sink_.written += data.size();
  }

  CodecResult<void> bytes(const Bytes& data) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    append(data);
    return {};
  }

 private:
  LimitsController* controller_;
  BmpOutputSink& sink_;
};

// One stored row of `bits` per pixel from `src` into `out` (one stride, whose
// padding stays zero), with a checkpoint before every 1,024th pixel.
CodecResult<void> convert_row(const std::uint8_t* src, std::uint32_t width, unsigned bits, std::uint8_t* out,
                              LimitsController* controller) {
  if (bits == 1) {
    std::memcpy(out, src, (std::size_t{width} + 7) / 8);
    return {};
  }
  for (std::uint32_t x0 = 0; x0 < width; x0 += PIXELS_PER_POLL) {
    if (x0 != 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint32_t x1 = std::min(width, x0 + PIXELS_PER_POLL);
    switch (bits) {
      case 8: std::memcpy(out + x0, src + x0, x1 - x0); break;
      case 24:
        for (std::uint32_t x = x0; x < x1; ++x) {
          out[3 * x] = src[3 * x + 2];
          out[3 * x + 1] = src[3 * x + 1];
          out[3 * x + 2] = src[3 * x];
        }
        break;
      default:
        for (std::uint32_t x = x0; x < x1; ++x) {
          out[4 * x] = src[4 * x + 2];
          out[4 * x + 1] = src[4 * x + 1];
          out[4 * x + 2] = src[4 * x];
          out[4 * x + 3] = src[4 * x + 3];
        }
        break;
    }
  }
  return {};
}

CodecResult<Bytes> encode(const DecodedImage& image, LimitsController* controller) {
  Bytes bytes;
  BmpOutputSink sink{bytes, std::nullopt};
  MAVREL_CODEC_TRY(write_bmp(image, controller, sink));
  return bytes;
}

}  // namespace

CodecResult<std::uint64_t> write_bmp(const DecodedImage& image, LimitsController* controller, BmpOutputSink& sink) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  const std::optional<BmpMode> mode = mode_for(image);
  std::uint64_t stride = 0;
  std::uint64_t file_size = 0;
  if (mode) {
    stride = (std::uint64_t{mode->bits} * image.width + 31) / 32 * 4;
    const auto pixel_bytes = support::checked_mul<std::uint64_t>(stride, image.height);
    const bool fits = image.width < (std::uint64_t{1} << 31) && image.height < (std::uint64_t{1} << 31) &&
                      pixel_bytes && *pixel_bytes <= 0xFFFFFFFFu - HEADER_BYTES - 4 * mode->entries;
    if (!fits) {
      return std::unexpected(CodecFault::dimensions("BMP dimensions or file size exceed the container limits"));
    }
    file_size = HEADER_BYTES + 4 * mode->entries + *pixel_bytes;
  }
  if (auto valid = validate_decoded_raster(image); !valid) {
    return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
  }
  if (!mode) {
    return std::unexpected(CodecFault::unsupported("BMP cannot encode mode " + std::string(layout_name(image.layout))));
  }
  if (sink.limit && file_size > *sink.limit) {
    return std::unexpected(CodecFault::limit_exceeded(CodecError::limit_exceeded(
        ImageFormat::Bmp, sink.operation, LimitResource::EncodedOutputBytes, *sink.limit, file_size)));
  }

  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  sink.bytes.reserve(sink.bytes.size() + static_cast<std::size_t>(file_size));
  support::prefault_for_writing(sink.bytes.data() + sink.bytes.size(), static_cast<std::size_t>(file_size));
  Writer out(controller, sink);
  const std::uint64_t table_bytes = 4 * mode->entries;
  std::array<std::uint8_t, HEADER_BYTES> header{};
  std::uint8_t* h = header.data();
  h[0] = 'B';
  h[1] = 'M';
  support::store_le32(h + 2, static_cast<std::uint32_t>(file_size));
  support::store_le32(h + 10, static_cast<std::uint32_t>(HEADER_BYTES + table_bytes));
  support::store_le32(h + 14, 40);
  support::store_le32(h + 18, image.width);
  support::store_le32(h + 22, image.height);
  support::store_le16(h + 26, 1);
  support::store_le16(h + 28, mode->bits);
  support::store_le32(h + 34, static_cast<std::uint32_t>(stride * image.height));
  support::store_le32(h + 38, 3780);
  support::store_le32(h + 42, 3780);
  support::store_le32(h + 46, static_cast<std::uint32_t>(mode->entries));
  support::store_le32(h + 50, static_cast<std::uint32_t>(mode->entries));
  out.append(header);
  if (mode->entries != 0) MAVREL_CODEC_TRY(out.bytes(color_table(image, *mode)));

  const std::size_t source_row =
      mode->bits == 1 ? (std::size_t{image.width} + 7) / 8 : std::size_t{image.width} * (mode->bits / 8);
  const std::span<const std::uint8_t> pixels = image.pixel_bytes();
  if (pixels.size() / source_row < image.height) {
    return std::unexpected(CodecFault::dimensions("BMP pixel buffer is too short"));
  }
  auto source = [&](std::uint32_t i) { return pixels.data() + (std::size_t{image.height} - 1 - i) * source_row; };
  if (controller == nullptr && std::uint64_t{image.width} * image.height >= support::PARALLEL_MIN_PIXELS) {
    // Without checkpoints the rows are independent: they are converted on
    // the pool straight into their place in the output (padding stays zero).
    const std::size_t base = sink.bytes.size();
    sink.bytes.resize(base + static_cast<std::size_t>(stride) * image.height);
    std::uint8_t* rows = sink.bytes.data() + base;
    auto done = support::parallel_for(image.height, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        (void)convert_row(source(static_cast<std::uint32_t>(i)), image.width, mode->bits, rows + i * stride, nullptr);
      }
    });
    if (!done) throw InvariantFailure("BMP row conversion failed on the pool: " + done.error().message);
    sink.written += stride * image.height;
    return sink.written;
  }
  // Rows are built in one buffer of a stride and appended: the output is
  // written once.
  Bytes row(static_cast<std::size_t>(stride), 0);
  for (std::uint32_t i = 0; i < image.height; ++i) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    MAVREL_CODEC_TRY(convert_row(source(i), image.width, mode->bits, row.data(), controller));
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    out.append(row);
  }
  return sink.written;
}

CodecResult<Bytes> encode_bmp_with_limits(const DecodedImage& image, LimitsController& controller) {
  return encode(image, &controller);
}

CodecResult<Bytes> encode_bmp_without_limits(const DecodedImage& image) { return encode(image, nullptr); }

}  // namespace mavrel::codecs::bmp
