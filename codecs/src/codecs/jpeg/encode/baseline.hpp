#pragma once
// The one-pass baseline encoders (the `BaselineScanEncoder` family): each
// writes a whole JPEG file, SOI to EOI, with the standard Huffman tables,
// transforming four horizontally adjacent blocks of a component together,
// staging every block's Huffman bits in its own buffer and merging them into
// the scan in block order. No limits controller is polled. Any width and
// height is handled, partial MCUs included; the encoder front chooses when
// they run.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/quant.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::jpeg {

// One grey plane (width x height, row stride width), MCU = one block.
CodecResult<support::FileBytes> encode_baseline_jpeg_gray(std::span<const std::uint8_t> plane,
                                                          std::uint64_t width, std::uint64_t height,
                                                          const QuantTableList& tables,
                                                          const QuantizerTable& quantizer,
                                                          const JpegEncodeOptions& options);

// Four planes C, M, Y, K (each width x height, already inverted by the
// caller), under an Adobe APP14 segment; one table for all four.
CodecResult<support::FileBytes> encode_baseline_jpeg_cmyk(
    std::span<const std::uint8_t> c, std::span<const std::uint8_t> m, std::span<const std::uint8_t> y,
    std::span<const std::uint8_t> k, std::uint64_t width, std::uint64_t height, const QuantTableList& tables,
    const QuantizerTable& quantizer, const JpegEncodeOptions& options);

// The two source forms of the 4:2:0 encoder.
struct Jpeg420PackedRgb {
  std::span<const std::uint8_t> rgb;  // width x height pixels, R, G, B
};
struct Jpeg420Planes {
  std::span<const std::uint8_t> y;   // width x height
  std::span<const std::uint8_t> cb;  // chroma_width x chroma_rows
  std::span<const std::uint8_t> cr;
  std::uint64_t chroma_width = 0;
  std::uint64_t chroma_rows = 0;
};
using Jpeg420Source = std::variant<Jpeg420PackedRgb, Jpeg420Planes>;

// YCbCr with luma sampled 2 x 2: MCUs of 16 x 16 pixels, four luma blocks and
// one of each chroma component. Packed RGB is converted one MCU row at a
// time. A `quality` option below 26 lets the AC loop stop at the last
// position that is nonzero in any block of the MCU (same bits).
CodecResult<support::FileBytes> encode_baseline_jpeg_420(std::uint64_t width, std::uint64_t height,
                                                         const Jpeg420Source& source,
                                                         const QuantTableList& tables,
                                                         const QuantizerTable& luma_quantizer,
                                                         const QuantizerTable& chroma_quantizer,
                                                         const JpegEncodeOptions& options);

// YCbCr 4:2:2 from planes: Y width x height, Cb and Cr chroma_width x
// chroma_height.
CodecResult<support::FileBytes> encode_baseline_jpeg_422(
    std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
    std::uint64_t width, std::uint64_t height, std::uint64_t chroma_width, std::uint64_t chroma_height,
    const QuantTableList& tables, const QuantizerTable& luma_quantizer, const QuantizerTable& chroma_quantizer,
    const JpegEncodeOptions& options);

// YCbCr 4:4:4 from three width x height planes.
CodecResult<support::FileBytes> encode_baseline_jpeg_444(
    std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
    std::uint64_t width, std::uint64_t height, const QuantTableList& tables, const QuantizerTable& luma_quantizer,
    const QuantizerTable& chroma_quantizer, const JpegEncodeOptions& options);

}  // namespace mavrel::codecs::jpeg
