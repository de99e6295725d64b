#include "codecs/png/encode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "codecs/common.hpp"
#include "codecs/compression/deflate.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/pool.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::png {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A chunk's length field is a 31-bit count, so the zlib stream is cut into
// IDAT chunks of at most this many bytes.
constexpr std::size_t kMaxChunkPayload = 2147483647;

// Long row loops charge one unit of work at every non-zero multiple of this
// many bytes into the row.
constexpr std::size_t kPollStride = 1024;

// Filter types of PNG filter method 0.
enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// What the file says about a raster, and how its rows are filtered.
struct PngLayout {
  std::uint8_t color_type = 0;
  std::uint8_t bit_depth = 8;
  // Bytes between a byte and the one its Sub, Average and Paeth predictors
  // take as "left": one pixel, or one byte for packed and indexed samples.
  std::size_t distance = 1;
  std::size_t row_bytes = 0;
  // 16-bit samples are held least significant byte first and written most
  // significant byte first.
  bool swap16 = false;
};

std::optional<PngLayout> choose_layout(const DecodedImage& image) {
  const std::size_t w = image.width;
  switch (image.layout) {
    case PixelLayout::L1: return PngLayout{0, 1, 1, (w + 7) / 8};
    case PixelLayout::P8: return PngLayout{3, 8, 1, w};
    case PixelLayout::L16: return PngLayout{0, 16, 2, 2 * w, true};
    default: break;
  }
  switch (image.color_type) {
    case CodecColorType::L8: return PngLayout{0, 8, 1, w};
    case CodecColorType::La8: return PngLayout{4, 8, 2, 2 * w};
    case CodecColorType::Rgb8: return PngLayout{2, 8, 3, 3 * w};
    case CodecColorType::Rgba8: return PngLayout{6, 8, 4, 4 * w};
    default: return std::nullopt;
  }
}

std::uint8_t compression_level(const PngEncodeOptions& options) {
  if (options.optimize == true) return 9;
  switch (options.compression) {
    case PngCompression::None: return 0;
    case PngCompression::Default: return 6;
    case PngCompression::Best: return 9;
    case PngCompression::Level: return options.compression_level;
    case PngCompression::Unset: return 6;
  }
  return 6;
}

// The size of a filtered byte read as a signed 8-bit number: 0 to 128.
inline std::uint8_t magnitude(std::uint8_t v) {
  const auto s = static_cast<std::int8_t>(v);
  return static_cast<std::uint8_t>(s < 0 ? -s : s);
}

// The PNG predictors. `a` is the byte one filter distance to the left, `b`
// the byte above, `c` the byte above `a`.
struct SubPredictor {
  static int predict(int a, int, int) { return a; }
};
struct UpPredictor {
  static int predict(int, int b, int) { return b; }
};
struct AveragePredictor {
  static int predict(int a, int b, int) { return (a + b) >> 1; }
};
struct PaethPredictor {
  // The one of a, b, c nearest to a + b - c, ties going to a, then b.
  static int predict(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
  }
};

// Filters bytes [lo, hi) of one row into `out` and returns their score.
// `cur` and `above` point at the row's first byte and at the first byte of
// the unfiltered row above; both have `d` zero bytes in front, so the bytes
// left of the first pixel read as 0 (and the first row's `above` is all 0).
// Whole groups of 16 bytes go through a loop of fixed length that the
// compiler turns into vector code; the filter reads only unfiltered rows, so
// the bytes of a group are independent.
template <class P>
std::uint64_t filter_bytes(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict above, std::size_t d,
                           std::size_t lo, std::size_t hi, std::uint8_t* __restrict out) {
  std::uint64_t score = 0;
  std::size_t i = lo;
  for (; i + 16 <= hi; i += 16) {
    const std::uint8_t* x = cur + i;
    const std::uint8_t* b = above + i;
    std::uint8_t* o = out + i;
    std::uint32_t group = 0;
    for (int k = 0; k < 16; ++k) {
      const auto v = static_cast<std::uint8_t>(x[k] - P::predict(x[k - d], b[k], b[k - d]));
      o[k] = v;
      group += magnitude(v);
    }
    score += group;
  }
  for (; i < hi; ++i) {
    const auto v = static_cast<std::uint8_t>(cur[i] - P::predict(cur[i - d], above[i], above[i - d]));
    out[i] = v;
    score += magnitude(v);
  }
  return score;
}

// The score of the unfiltered bytes [lo, hi) (filter type None).
std::uint64_t score_bytes(const std::uint8_t* __restrict cur, std::size_t lo, std::size_t hi) {
  std::uint64_t score = 0;
  std::size_t i = lo;
  for (; i + 16 <= hi; i += 16) {
    std::uint32_t group = 0;
    for (int k = 0; k < 16; ++k) group += magnitude(cur[i + k]);
    score += group;
  }
  for (; i < hi; ++i) score += magnitude(cur[i]);
  return score;
}

std::uint64_t filter_span(Filter filter, const std::uint8_t* cur, const std::uint8_t* above, std::size_t d,
                          std::size_t lo, std::size_t hi, std::uint8_t* out) {
  switch (filter) {
    case kNone: return score_bytes(cur, lo, hi);
    case kSub: return filter_bytes<SubPredictor>(cur, above, d, lo, hi, out);
    case kUp: return filter_bytes<UpPredictor>(cur, above, d, lo, hi, out);
    case kAverage: return filter_bytes<AveragePredictor>(cur, above, d, lo, hi, out);
    case kPaeth: return filter_bytes<PaethPredictor>(cur, above, d, lo, hi, out);
  }
  return 0;
}

// Scores one candidate over a whole row of `n` bytes, charging a unit of work
// at every non-zero multiple of 1,024 bytes.
CodecResult<std::uint64_t> score_candidate(Filter filter, const std::uint8_t* cur, const std::uint8_t* above,
                                           std::size_t d, std::size_t n, std::uint8_t* out,
                                           LimitsController* controller) {
  std::uint64_t score = 0;
  for (std::size_t lo = 0; lo < n; lo += kPollStride) {
    if (lo > 0 && controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    score += filter_span(filter, cur, above, d, lo, std::min(n, lo + kPollStride), out);
  }
  return score;
}

// The output and the count of bytes written to it, with the work of every
// chunk charged at its three fixed points.
class ChunkWriter {
 public:
  ChunkWriter(support::FileBytes& output, LimitsController* controller) : output_(output), controller_(controller) {}

  // A chunk whose payload `append(output)` adds at the end of the output in
  // place, behind the chunk's length and type (the payload is not copied).
  // For writers without a controller: nothing is charged. A payload longer
  // than one chunk holds is moved into chunks of their own (copied then).
  template <class Append>
  CodecResult<void> chunk_in_place(const char (&type)[5], Append&& append) {
    const std::size_t at = output_.size();
    output_.insert(output_.end(), {0, 0, 0, 0, static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
                                   static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(type[3])});
    MAVREL_CODEC_TRY(append(output_));
    const std::size_t length = output_.size() - at - 8;
    if (length > kMaxChunkPayload) {
      const Bytes payload(output_.begin() + static_cast<std::ptrdiff_t>(at + 8), output_.end());
      output_.resize(at);
      for (std::size_t p = 0; p < payload.size(); p += kMaxChunkPayload) {
        MAVREL_CODEC_TRY(chunk(type, std::span(payload).subspan(p, std::min(kMaxChunkPayload, payload.size() - p))));
      }
      return {};
    }
    support::store_be32(output_.data() + at, static_cast<std::uint32_t>(length));
    std::array<std::uint8_t, 4> crc{};
    support::store_be32(crc.data(), crc32(std::span<const std::uint8_t>(output_).subspan(at + 4)));
    output_.insert(output_.end(), crc.begin(), crc.end());
    return count(length + 12);
  }

  CodecResult<void> signature() {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    return append(kSignature);
  }

  // Length (big-endian), type, payload, CRC-32 over type and payload.
  CodecResult<void> chunk(const char (&type)[5], std::span<const std::uint8_t> payload) {
    invariant(payload.size() <= kMaxChunkPayload, "PNG chunk payload exceeds the chunk length field");
    const std::array<std::uint8_t, 4> type_bytes = {
        static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
        static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(type[3])};
    std::array<std::uint8_t, 8> head{};
    support::store_be32(head.data(), static_cast<std::uint32_t>(payload.size()));
    std::memcpy(head.data() + 4, type_bytes.data(), 4);

    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    MAVREL_CODEC_TRY(append(head));
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    MAVREL_CODEC_TRY(append(payload));
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller_));
    std::array<std::uint8_t, 4> crc{};
    support::store_be32(crc.data(), crc32_update(crc32(type_bytes), payload));
    return append(crc);
  }

 private:
  CodecResult<void> append(std::span<const std::uint8_t> bytes) {
    MAVREL_CODEC_TRY(count(bytes.size()));
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    return {};
  }
  CodecResult<void> count(std::uint64_t bytes) {
    const auto total = support::checked_add<std::uint64_t>(written_, bytes);
    if (!total) return std::unexpected(CodecFault::dimensions("PNG output length overflows"));
    written_ = *total;
    return {};
  }

  support::FileBytes& output_;
  LimitsController* controller_;
  std::uint64_t written_ = 0;
};

// Filter-type byte and filtered bytes of every row, in order. Each row's
// choice reads only that row and the one above it, so without a controller
// large images filter bands of rows on the pool (the same bytes).
CodecResult<support::ByteBuffer> filter_rows(const DecodedImage& image, const PngLayout& layout,
                                             std::span<const std::uint8_t> rows, bool with_average,
                                             LimitsController* controller) {
  const std::size_t n = layout.row_bytes;
  const std::size_t d = layout.distance;
  const std::size_t height = image.height;
  const auto stride = support::checked_add<std::size_t>(n, 1);
  const auto total = stride ? support::checked_mul<std::size_t>(*stride, height) : std::nullopt;
  invariant(total.has_value(), "PNG filtered data length overflows");
  // Every byte is written below.
  support::ByteBuffer filtered = support::uninit_bytes(*total);
  const bool adaptive = image.layout != PixelLayout::P8;

  // Rows [first, end): `controller` is null when this runs on the pool.
  auto filter_band = [&](std::size_t first, std::size_t end) -> CodecResult<void> {
    // Unfiltered current and previous rows, each behind `d` zero bytes.
    Bytes cur_buf(d + n, 0), above_buf(d + n, 0);
    if (first > 0) std::memcpy(above_buf.data() + d, rows.data() + (first - 1) * n, n);
    // Two candidate outputs: the best so far and the one being scored.
    Bytes cand_a(n), cand_b(n);
    std::uint8_t* row_out = filtered.data() + first * (n + 1);
    for (std::size_t y = first; y < end; ++y) {
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      std::memcpy(cur_buf.data() + d, rows.data() + y * n, n);
      const std::uint8_t* cur = cur_buf.data() + d;
      const std::uint8_t* above = above_buf.data() + d;

      Filter best = kNone;
      const std::uint8_t* best_bytes = cur;
      if (adaptive) {
        // Scored in this order; a later type wins only with a strictly smaller score.
        auto best_score = score_candidate(kNone, cur, above, d, n, nullptr, controller);
        if (!best_score) return std::unexpected(std::move(best_score).error());
        std::uint64_t best_value = *best_score;
        for (Filter f : {kUp, kSub, kAverage, kPaeth}) {
          if (f == kAverage && !with_average) continue;
          std::uint8_t* out = best_bytes == cand_a.data() ? cand_b.data() : cand_a.data();
          auto score = score_candidate(f, cur, above, d, n, out, controller);
          if (!score) return std::unexpected(std::move(score).error());
          if (*score < best_value) {
            best_value = *score;
            best = f;
            best_bytes = out;
          }
        }
      }

      row_out[0] = best;
      for (std::size_t lo = 0; lo < n; lo += kPollStride) {
        if (lo > 0 && controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
        const std::size_t hi = std::min(n, lo + kPollStride);
        std::memcpy(row_out + 1 + lo, best_bytes + lo, hi - lo);
      }
      row_out += n + 1;
      std::swap(cur_buf, above_buf);
    }
    return {};
  };

  constexpr std::size_t kBandRows = 64;
  const bool pooled = controller == nullptr && std::uint64_t{n} * height >= 3 * support::PARALLEL_MIN_PIXELS;
  if (pooled) {
    const std::size_t bands = (height + kBandRows - 1) / kBandRows;
    const auto ran = support::parallel_for(bands, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        (void)filter_band(b * kBandRows, std::min(height, (b + 1) * kBandRows));
      }
    });
    if (ran) return filtered;
    // A pool that cannot run the bands leaves them to the calling thread.
  }
  MAVREL_CODEC_TRY(filter_band(0, height));
  return filtered;
}

}  // namespace

CodecResult<void> encode_png(const DecodedImage& image, const PngEncodeOptions& options,
                             LimitsController* controller, support::FileBytes& output) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  if (auto valid = validate_decoded_raster(image); !valid) {
    return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
  }
  const std::optional<PngLayout> layout = choose_layout(image);
  if (!layout) return std::unexpected(CodecFault::unsupported("PNG cannot encode this image mode"));

  const std::span<const std::uint8_t> pixels = image.pixel_bytes();
  std::span<const std::uint8_t> rows = pixels;
  Bytes swapped;
  if (layout->swap16) {
    swapped.resize(pixels.size());
    for (std::size_t i = 0; i + 1 < pixels.size(); i += 2) {
      if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
      swapped[i] = pixels[i + 1];
      swapped[i + 1] = pixels[i];
    }
    rows = swapped;
  }

  auto filtered = filter_rows(image, *layout, rows, options.optimize == true, controller);
  if (!filtered) return std::unexpected(std::move(filtered).error());
  Bytes().swap(swapped);

  const std::uint8_t level = compression_level(options);
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // With a controller the stream is compressed first (its charges come before
  // the chunks') and then copied into IDAT chunks; without one it is
  // compressed straight into the file's IDAT chunk.
  std::optional<support::FileBytes> zlib;
  if (controller != nullptr) {
    auto compressed = compression::deflate_zlib(*filtered, layout->row_bytes + 1, image.height, level, controller);
    if (!compressed) return std::unexpected(std::move(compressed).error());
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    support::ByteBuffer().swap(*filtered);
    zlib = std::move(*compressed);
    output.reserve(output.size() + zlib->size() + 2048);
  }

  const bool indexed = image.layout == PixelLayout::P8;
  ChunkWriter writer(output, controller);
  MAVREL_CODEC_TRY(writer.signature());

  std::array<std::uint8_t, 13> ihdr{};
  support::store_be32(ihdr.data(), image.width);
  support::store_be32(ihdr.data() + 4, image.height);
  ihdr[8] = layout->bit_depth;
  ihdr[9] = layout->color_type;
  // ihdr[10..12]: compression method 0, filter method 0, no interlace.
  MAVREL_CODEC_TRY(writer.chunk("IHDR", ihdr));

  if (options.gamma_chunk) {
    std::array<std::uint8_t, 4> gama{};
    support::store_be32(gama.data(), 45455);  // 1/2.2 x 100,000
    MAVREL_CODEC_TRY(writer.chunk("gAMA", gama));
  }
  if (options.srgb_chunk) {
    constexpr std::array<std::uint8_t, 1> perceptual = {0};
    MAVREL_CODEC_TRY(writer.chunk("sRGB", perceptual));
  }
  if (options.phys_chunk) {
    std::array<std::uint8_t, 9> phys{};
    support::store_be32(phys.data(), 2835);  // 72 dpi in pixels per metre
    support::store_be32(phys.data() + 4, 2835);
    phys[8] = 1;  // the unit is the metre
    MAVREL_CODEC_TRY(writer.chunk("pHYs", phys));
  }
  if (options.comment_chunk) {
    static constexpr char kText[] = "Comment\0mavrel";
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(kText), sizeof kText - 1);
    MAVREL_CODEC_TRY(writer.chunk("tEXt", text));
  }
  if (options.time_chunk) {
    // 2026-07-04 00:00:00: year (big-endian), month, day, hour, minute, second.
    constexpr std::array<std::uint8_t, 7> time = {0x07, 0xEA, 7, 4, 0, 0, 0};
    MAVREL_CODEC_TRY(writer.chunk("tIME", time));
  }
  if (indexed) {
    if (image.palette) {
      MAVREL_CODEC_TRY(writer.chunk("PLTE", image.palette->rgb));
      if (!image.palette->alpha.empty()) MAVREL_CODEC_TRY(writer.chunk("tRNS", image.palette->alpha));
    } else {
      // Without a palette every index names one of 256 black entries.
      const Bytes black(768, 0);
      MAVREL_CODEC_TRY(writer.chunk("PLTE", black));
    }
  }
  if (zlib) {
    const std::span<const std::uint8_t> stream = *zlib;
    for (std::size_t at = 0; at < stream.size(); at += kMaxChunkPayload) {
      MAVREL_CODEC_TRY(writer.chunk("IDAT", stream.subspan(at, std::min(kMaxChunkPayload, stream.size() - at))));
    }
  } else {
    MAVREL_CODEC_TRY(writer.chunk_in_place("IDAT", [&](support::FileBytes& out) {
      return compression::deflate_zlib_append(*filtered, layout->row_bytes + 1, image.height, level, out);
    }));
    support::ByteBuffer().swap(*filtered);
  }
  return writer.chunk("IEND", {});
}

CodecResult<support::FileBytes> encode_png_with_limits(const DecodedImage& image, const PngEncodeOptions& options,
                                                       LimitsController& controller) {
  support::FileBytes output;
  MAVREL_CODEC_TRY(encode_png(image, options, &controller, output));
  return output;
}

CodecResult<support::FileBytes> encode_png_without_limits(const DecodedImage& image,
                                                          const PngEncodeOptions& options) {
  support::FileBytes output;
  MAVREL_CODEC_TRY(encode_png(image, options, nullptr, output));
  return output;
}

}  // namespace mavrel::codecs::png
