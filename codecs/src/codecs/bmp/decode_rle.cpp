// Run-length pixel data of BMP files (RLE8 and RLE4). The stream is walked
// twice when it is valid: first without writing, to prove that it covers the
// canvas before the output is allocated (a few bytes of stream can describe
// an image of 268 megapixels), then into the output, each pixel written once
// at its final row.
#include <algorithm>
#include <cstring>

#include "codecs/bmp/decode.hpp"

namespace mavrel::codecs::bmp {

namespace {

// The walk without output.
struct NoOutput {
  void put(std::uint8_t) {}
  void fill(std::uint64_t, std::uint8_t) {}
};

// Pixels in stream order to their rows of the output (the stream's first row
// is the bottom row unless the file is top-down). Writes past the last pixel
// are dropped: the stream's final command may overshoot the canvas.
class RowWriter {
 public:
  RowWriter(std::uint8_t* out, std::uint32_t width, std::uint32_t height, bool top_down)
      : out_(out), width_(width), height_(height), top_down_(top_down) {
    start_row();
  }

  void put(std::uint8_t v) {
    if (row_ == height_) return;
    row_data_[col_] = v;
    if (++col_ == width_) next_row();
  }

  void fill(std::uint64_t count, std::uint8_t v) {
    while (count > 0 && row_ != height_) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, width_ - col_));
      std::memset(row_data_ + col_, v, n);
      count -= n;
      col_ += n;
      if (col_ == width_) next_row();
    }
  }

 private:
  void start_row() {
    if (row_ == height_) return;
    const std::uint64_t r = top_down_ ? row_ : height_ - 1 - row_;
    row_data_ = out_ + r * width_;
  }
  void next_row() {
    col_ = 0;
    ++row_;
    start_row();
  }

  std::uint8_t* out_;
  std::uint32_t width_;
  std::uint32_t height_;
  bool top_down_;
  std::uint32_t row_ = 0;
  std::uint32_t col_ = 0;
  std::uint8_t* row_data_ = nullptr;
};

template <class Output>
CodecResult<void> walk(std::span<const std::uint8_t> s, std::uint32_t width, std::uint32_t height, BmpRleMode mode,
                       std::uint64_t base, LimitsController* controller, Output& out) {
  const std::uint64_t total = std::uint64_t{width} * height;
  const std::uint64_t n = s.size();
  const bool rle4 = mode == BmpRleMode::Rle4;
  std::uint64_t i = 0;
  std::uint64_t t = 0;  // pixels produced
  std::uint64_t x = 0;  // column, for clipping encoded runs
  while (true) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    if (i >= n) return std::unexpected(CodecFault::need_more(base + i + 1, "truncated BMP RLE command count"));
    if (i + 1 >= n) return std::unexpected(CodecFault::need_more(base + i + 2, "truncated BMP RLE command value"));
    const std::uint8_t c = s[i];
    const std::uint8_t v = s[i + 1];
    if (c > 0) {
      const std::uint64_t k = x < width ? std::min<std::uint64_t>(c, width - x) : 0;
      if (!rle4) {
        out.fill(k, v);
      } else {
        for (std::uint64_t j = 0; j < k; ++j) out.put((j & 1) ? (v & 0x0F) : (v >> 4));
      }
      t += k;
      x += k;
      i += 2;
    } else if (v == 0) {
      const std::uint64_t rest = t % width;
      if (rest != 0) {
        out.fill(width - rest, 0);
        t += width - rest;
      }
      x = 0;
      i += 2;
    } else if (v == 1) {
      return std::unexpected(CodecFault::malformed("BMP RLE stream ended before filling the canvas"));
    } else if (v == 2) {
      if (i + 2 >= n) return std::unexpected(CodecFault::need_more(base + i + 3, "truncated BMP RLE delta x"));
      if (i + 3 >= n) return std::unexpected(CodecFault::need_more(base + i + 4, "truncated BMP RLE delta y"));
      const std::uint64_t skip = s[i + 2] + std::uint64_t{width} * s[i + 3];
      out.fill(skip, 0);
      t += skip;
      x = t % width;
      i += 4;
    } else {
      const std::uint64_t data = rle4 ? (std::uint64_t{v} + 1) / 2 : v;
      const std::uint64_t e = i + 2 + data;
      if (e > n) return std::unexpected(CodecFault::need_more(base + e, "truncated BMP RLE literal run"));
      const std::uint8_t* p = s.data() + i + 2;
      for (std::uint64_t j = 0; j < v; ++j) out.put(rle4 ? ((j & 1) ? (p[j >> 1] & 0x0F) : (p[j >> 1] >> 4)) : p[j]);
      t += v;
      x += v;
      // Runs are padded to an even offset in the file.
      i = ((base + e) & 1) ? e + 1 : e;
    }
    if (t >= total) return {};
  }
}

}  // namespace

CodecResult<PixelBytes> decode_bmp_rle(std::span<const std::uint8_t> stream, std::uint32_t width, std::uint32_t height,
                                       BmpRleMode mode, bool top_down, std::uint64_t base,
                                       LimitsController* controller) {
  NoOutput none;
  if (auto covered = walk(stream, width, height, mode, base, nullptr, none); !covered) {
    // With a controller the walk is repeated under it, so that its
    // checkpoints come before the stream's fault exactly as they would in
    // one pass.
    if (controller == nullptr) return std::unexpected(std::move(covered).error());
    MAVREL_CODEC_TRY(walk(stream, width, height, mode, base, controller, none));
    return std::unexpected(std::move(covered).error());
  }
  // The walk above covered the canvas, so this one writes every pixel.
  PixelBytes pixels = PixelBytes::uninit(std::size_t{width} * height);
  RowWriter writer(pixels.data(), width, height, top_down);
  MAVREL_CODEC_TRY(walk(stream, width, height, mode, base, controller, writer));
  return pixels;
}

}  // namespace mavrel::codecs::bmp
