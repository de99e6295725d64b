// The BMP writer. Rows are converted one at a time straight into the output,
// last image row first; the output is sized once from the header, so the
// file can also be written into storage the caller made of that size.
#include "codecs/bmp/encode.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>

#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>
#endif

#include "codecs/bmp/decode.hpp"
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

// The file's layout: bits and table, the bytes of a stored row and of a
// source row, and the file's size.
struct Plan {
  BmpMode mode;
  std::uint64_t stride = 0;
  std::size_t source_row = 0;
  std::uint64_t file_size = 0;
};

std::uint64_t stride_of(const DecodedImage& image, const BmpMode& mode) {
  return (std::uint64_t{mode.bits} * image.width + 31) / 32 * 4;
}

// The bytes of the file's pixel rows, after the container's limits and the
// sides the reader accepts.
CodecResult<std::uint64_t> pixel_bytes_within_limits(const DecodedImage& image, const BmpMode& mode) {
  const auto pixel_bytes = support::checked_mul<std::uint64_t>(stride_of(image, mode), image.height);
  const bool fits = image.width < (std::uint64_t{1} << 31) && image.height < (std::uint64_t{1} << 31) &&
                    pixel_bytes && *pixel_bytes <= 0xFFFFFFFFu - HEADER_BYTES - 4 * mode.entries;
  if (!fits) {
    return std::unexpected(CodecFault::dimensions("BMP dimensions or file size exceed the container limits"));
  }
  // Sides the BMP reader refuses are never written.
  if (image.width > MAX_DIMENSION || image.height > MAX_DIMENSION) {
    return std::unexpected(CodecFault::dimensions("BMP width and height must be at most " +
                                                  std::to_string(MAX_DIMENSION) + " pixels"));
  }
  return *pixel_bytes;
}

// The layout of `image`'s file, with the refusals in their order: the
// container's limits, the raster's validity, the layouts that have no BMP
// form.
CodecResult<Plan> plan_file(const DecodedImage& image) {
  const std::optional<BmpMode> mode = mode_for(image);
  Plan plan;
  if (mode) {
    plan.mode = *mode;
    plan.stride = stride_of(image, *mode);
    auto pixel_bytes = pixel_bytes_within_limits(image, *mode);
    if (!pixel_bytes) return std::unexpected(std::move(pixel_bytes).error());
    plan.file_size = HEADER_BYTES + 4 * mode->entries + *pixel_bytes;
  }
  if (auto valid = validate_decoded_raster(image); !valid) {
    return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
  }
  if (!mode) {
    return std::unexpected(CodecFault::unsupported("BMP cannot encode mode " + std::string(layout_name(image.layout))));
  }
  plan.source_row =
      mode->bits == 1 ? (std::size_t{image.width} + 7) / 8 : std::size_t{image.width} * (mode->bits / 8);
  return plan;
}

// The image's pixels hold every row the file stores.
CodecResult<void> check_pixels(const DecodedImage& image, const Plan& plan) {
  if (image.pixel_bytes().size() / plan.source_row < image.height) {
    return std::unexpected(CodecFault::dimensions("BMP pixel buffer is too short"));
  }
  return {};
}

// The 54 bytes of the file and info headers.
void write_header(std::uint8_t* h, const DecodedImage& image, const Plan& plan) {
  std::memset(h, 0, HEADER_BYTES);
  h[0] = 'B';
  h[1] = 'M';
  support::store_le32(h + 2, static_cast<std::uint32_t>(plan.file_size));
  support::store_le32(h + 10, static_cast<std::uint32_t>(HEADER_BYTES + 4 * plan.mode.entries));
  support::store_le32(h + 14, 40);
  support::store_le32(h + 18, image.width);
  support::store_le32(h + 22, image.height);
  support::store_le16(h + 26, 1);
  support::store_le16(h + 28, plan.mode.bits);
  support::store_le32(h + 34, static_cast<std::uint32_t>(plan.stride * image.height));
  support::store_le32(h + 38, 3780);
  support::store_le32(h + 42, 3780);
  support::store_le32(h + 46, static_cast<std::uint32_t>(plan.mode.entries));
  support::store_le32(h + 50, static_cast<std::uint32_t>(plan.mode.entries));
}

// Pixels of three bytes with the first and third swapped (RGB to the
// file's BGR), and of four bytes likewise with the fourth kept.
void swap_rgb_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t from, std::size_t to) {
  for (std::size_t x = from; x < to; ++x) {
    out[3 * x] = src[3 * x + 2];
    out[3 * x + 1] = src[3 * x + 1];
    out[3 * x + 2] = src[3 * x];
  }
}

void swap_rgba_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t from, std::size_t to) {
  for (std::size_t x = from; x < to; ++x) {
    out[4 * x] = src[4 * x + 2];
    out[4 * x + 1] = src[4 * x + 1];
    out[4 * x + 2] = src[4 * x];
    out[4 * x + 3] = src[4 * x + 3];
  }
}

#if MAVREL_X86_64

// Eight pixels at a time: the two 16-byte loads at pixel 0 and pixel 4 of
// the group each hold four whole pixels, which one byte shuffle swaps in
// both halves; a dword permutation closes the gap and the 24 bytes go out in
// one 32-byte store, whose last 8 bytes the next group (or the scalar tail)
// writes again. Only groups whose 32 stored bytes lie inside the row run
// here, so a row never writes into its neighbour.
MAVREL_TARGET_AVX2 std::size_t swap_rgb_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t width) {
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15,  //
                                        2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  const __m256i close = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const std::size_t bytes = 3 * width;
  std::size_t x = 0;
  for (; 3 * x + 32 <= bytes; x += 8) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, swap), close);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * x), v);
  }
  return x;
}

MAVREL_TARGET_AVX2 std::size_t swap_rgba_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t width) {
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                        2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_shuffle_epi8(v, swap));
  }
  return x;
}
#endif

bool swaps_with_avx2() {
#if MAVREL_X86_64
  return support::tier_at_least(support::SimdTier::Avx2);
#else
  return false;
#endif
}

// Pixels [from, to) of one stored row of `bits` per pixel from `src` into
// `out` (1-bit rows are copied whole).
void convert_pixels(const std::uint8_t* src, std::uint32_t width, unsigned bits, std::uint8_t* out, std::size_t from,
                    std::size_t to) {
  switch (bits) {
    case 1: std::memcpy(out, src, (std::size_t{width} + 7) / 8); break;
    case 8: std::memcpy(out + from, src + from, to - from); break;
    case 24: {
      std::size_t x = from;
#if MAVREL_X86_64
      if (swaps_with_avx2()) x += swap_rgb_avx2(src + 3 * from, out + 3 * from, to - from);
#endif
      swap_rgb_scalar(src, out, x, to);
      break;
    }
    default: {
      std::size_t x = from;
#if MAVREL_X86_64
      if (swaps_with_avx2()) x += swap_rgba_avx2(src + 4 * from, out + 4 * from, to - from);
#endif
      swap_rgba_scalar(src, out, x, to);
      break;
    }
  }
}

// One stored row from `src` into `out` (one stride, whose padding stays as
// it is), with a checkpoint before every 1,024th pixel.
CodecResult<void> convert_row(const std::uint8_t* src, std::uint32_t width, unsigned bits, std::uint8_t* out,
                              LimitsController* controller) {
  if (bits == 1) {
    convert_pixels(src, width, bits, out, 0, width);
    return {};
  }
  for (std::uint32_t x0 = 0; x0 < width; x0 += PIXELS_PER_POLL) {
    if (x0 != 0) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    convert_pixels(src, width, bits, out, x0, std::min(width, x0 + PIXELS_PER_POLL));
  }
  return {};
}

// Every stored row, last image row first, into `rows` (the stride's padding
// zeroed): on the pool for large images, the rows being independent.
void write_rows(const DecodedImage& image, const Plan& plan, std::uint8_t* rows) {
  const std::uint8_t* pixels = image.pixel_bytes().data();
  const auto stride = static_cast<std::size_t>(plan.stride);
  const std::size_t stored = plan.source_row;
  auto rows_from = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t* src = pixels + (std::size_t{image.height} - 1 - i) * plan.source_row;
      std::uint8_t* out = rows + i * stride;
      convert_pixels(src, image.width, plan.mode.bits, out, 0, image.width);
      if (stride > stored) std::memset(out + stored, 0, stride - stored);
    }
  };
  if (std::uint64_t{image.width} * image.height < support::PARALLEL_MIN_PIXELS) {
    rows_from(0, image.height);
    return;
  }
  auto done = support::parallel_for(image.height, rows_from);
  if (!done) throw InvariantFailure("BMP row conversion failed on the pool: " + done.error().message);
}

CodecResult<support::FileBytes> encode(const DecodedImage& image, LimitsController* controller) {
  support::FileBytes bytes;
  BmpOutputSink sink{bytes, std::nullopt};
  MAVREL_CODEC_TRY(write_bmp(image, controller, sink));
  return bytes;
}

}  // namespace

CodecResult<std::uint64_t> write_bmp(const DecodedImage& image, LimitsController* controller, BmpOutputSink& sink) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  auto planned = plan_file(image);
  if (!planned) return std::unexpected(std::move(planned).error());
  const Plan& plan = *planned;
  if (sink.limit && plan.file_size > *sink.limit) {
    return std::unexpected(CodecFault::limit_exceeded(CodecError::limit_exceeded(
        ImageFormat::Bmp, sink.operation, LimitResource::EncodedOutputBytes, *sink.limit, plan.file_size)));
  }

  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  sink.bytes.reserve(sink.bytes.size() + static_cast<std::size_t>(plan.file_size));
  support::prefault_for_writing(sink.bytes.data() + sink.bytes.size(), static_cast<std::size_t>(plan.file_size));
  Writer out(controller, sink);
  std::array<std::uint8_t, HEADER_BYTES> header{};
  write_header(header.data(), image, plan);
  out.append(header);
  if (plan.mode.entries != 0) MAVREL_CODEC_TRY(out.bytes(color_table(image, plan.mode)));

  MAVREL_CODEC_TRY(check_pixels(image, plan));
  if (controller == nullptr) {
    // Without checkpoints the rows go straight into their place.
    const std::size_t base = sink.bytes.size();
    sink.bytes.resize(base + static_cast<std::size_t>(plan.stride) * image.height);
    write_rows(image, plan, sink.bytes.data() + base);
    sink.written += plan.stride * image.height;
    return sink.written;
  }
  // Rows are built in one buffer of a stride and appended: the output is
  // written once.
  Bytes row(static_cast<std::size_t>(plan.stride), 0);
  const std::span<const std::uint8_t> pixels = image.pixel_bytes();
  for (std::uint32_t i = 0; i < image.height; ++i) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint8_t* src = pixels.data() + (std::size_t{image.height} - 1 - i) * plan.source_row;
    MAVREL_CODEC_TRY(convert_row(src, image.width, plan.mode.bits, row.data(), controller));
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    out.append(row);
  }
  return sink.written;
}

CodecResult<void> check_bmp_limits(const DecodedImage& image) {
  const std::optional<BmpMode> mode = mode_for(image);
  if (!mode) return {};
  auto pixel_bytes = pixel_bytes_within_limits(image, *mode);
  if (!pixel_bytes) return std::unexpected(std::move(pixel_bytes).error());
  return {};
}

CodecResult<std::uint64_t> bmp_file_size(const DecodedImage& image) {
  auto planned = plan_file(image);
  if (!planned) return std::unexpected(std::move(planned).error());
  MAVREL_CODEC_TRY(check_pixels(image, *planned));
  return planned->file_size;
}

CodecResult<void> write_bmp_into(const DecodedImage& image, std::span<std::uint8_t> out) {
  auto planned = plan_file(image);
  if (!planned) return std::unexpected(std::move(planned).error());
  const Plan& plan = *planned;
  MAVREL_CODEC_TRY(check_pixels(image, plan));
  if (out.size() != plan.file_size) throw InvariantFailure("BMP output storage is not the file's size");
  std::uint8_t* at = out.data();
  write_header(at, image, plan);
  at += HEADER_BYTES;
  if (plan.mode.entries != 0) {
    const Bytes table = color_table(image, plan.mode);
    std::memcpy(at, table.data(), table.size());
    at += table.size();
  }
  write_rows(image, plan, at);
  return {};
}

CodecResult<support::FileBytes> encode_bmp_with_limits(const DecodedImage& image, LimitsController& controller) {
  return encode(image, &controller);
}

CodecResult<support::FileBytes> encode_bmp_without_limits(const DecodedImage& image) { return encode(image, nullptr); }
                                                          
                                                          }  // namespace mavrel::codecs::bmp
                                                          