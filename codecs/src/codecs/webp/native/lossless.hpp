#pragma once
// The VP8L lossless decoder (RFC 9649): the header, the transform list, the
// entropy-coded images with colour cache, meta prefix codes and backward
// references, and (through lossless_transform) the inverse transforms. Also
// the ALPH chunk decoder, whose compressed form is a headerless VP8L stream.
//
// Pixels inside the decoder are 32-bit ARGB values, (A << 24) | (R << 16) |
// (G << 8) | B; the outputs are bytes R, G, B (and A).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/webp/native/decoding_error.hpp"
#include "codecs/webp/native/huffman.hpp"
#include "support/function_ref.hpp"

namespace mavrel::codecs::webp {

class RowPipeline;

enum class Vp8lTransformKind : std::uint8_t { Predictor = 0, CrossColor = 1, SubtractGreen = 2, ColorIndexing = 3 };

struct Vp8lTransform {
  Vp8lTransformKind kind = Vp8lTransformKind::Predictor;
  // Predictor and cross-colour: blocks of 2^size_bits x 2^size_bits pixels.
  std::uint8_t size_bits = 0;
  // Colour-indexing: 1 to 256 entries, and 2^pack_bits pixels per coded pixel.
  std::uint16_t table_size = 0;
  std::uint8_t pack_bits = 0;
  // The width the transform is undone at (for colour-indexing: the width it
  // expands to) and, for colour-indexing, the packed width it expands from.
  std::uint32_t width = 0;
  std::uint32_t coded_width = 0;
  // Predictor and cross-colour: the sub-image, ceil(width / 2^bits) blocks a
  // row. Colour-indexing: the table, 256 entries, zero beyond its size.
  std::vector<std::uint32_t> data;
};

class Vp8lDecoder {
 public:
  explicit Vp8lDecoder(std::span<const std::uint8_t> payload) : br_(payload) {}

  // The 5-byte header of a full bitstream (signature and version are the
  // container's to check). Sets the size; a size other than the expected one
  // fails with InconsistentImageSizes. Returns the alpha hint.
  WebpResult<bool> read_header(std::uint32_t expected_width, std::uint32_t expected_height);
  // For a headerless stream (alpha planes): the image size.
  void set_size(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
  }

  // Reads the transform list; returns the coded width (the width after
  // colour-indexing packing).
  WebpResult<std::uint32_t> read_transforms();

  // Decodes an entropy-coded image of xsize x ysize pixels into `out` (at
  // least xsize x ysize values). `main` allows meta prefix codes. With
  // `copies_opaque`, pixels copied by backward references are stored (and
  // cached) with alpha 255, as a decoder writing only R, G, B would see them.
  WebpResult<void> decode_image_stream(std::uint32_t xsize, std::uint32_t ysize, bool main, std::uint32_t* out,
                                       bool copies_opaque = false);

  // While the next main image stream is decoded, counter `counter` of
  // `pipe` follows the number of its whole rows decoded (in steps of 16).
  void report_rows(RowPipeline* pipe, std::size_t counter) {
    pipe_ = pipe;
    pipe_counter_ = counter;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The transforms in the order they were read.
  const std::vector<Vp8lTransform>& transforms() const { return transforms_; }
  bool has_transforms() const { return !transforms_.empty(); }

 private:
  struct Group {
    std::array<HuffmanTables::Code, 5> codes;  // green (+ lengths, cache), red, blue, alpha, distance
    // All four colour codes are single symbols and green is a literal: the
    // group's pixels are this colour without reading bits.
    bool trivial = false;
    std::uint32_t trivial_argb = 0;
  };
  // The codes, entropy image and colour cache of one image stream.
  struct Stream {
    HuffmanTables tables;
    std::vector<Group> groups;
    std::vector<std::uint32_t> entropy_image;  // dense group number per block
    std::uint32_t entropy_width = 0;
    std::uint32_t meta_bits = 0;  // 0: one group, no entropy image
    std::uint32_t cache_bits = 0;
    std::vector<std::uint32_t> cache;
  };

  WebpResult<void> read_huffman_codes(Stream& s, std::uint32_t xsize, std::uint32_t ysize, bool main);
  WebpResult<HuffmanTables::Code> read_huffman_code(std::uint32_t alphabet_size, HuffmanTables& tables);
  WebpResult<void> read_code_lengths(const HuffmanTables::Code& length_code, const HuffmanTables& tables,
                                     std::uint32_t alphabet_size, std::uint8_t* lengths);
  template <bool META>
  WebpResult<void> decode_pixels(Stream& s, std::uint32_t xsize, std::uint32_t ysize, std::uint32_t* out,
                                 bool copies_opaque);

  Vp8lBitReader br_;
  RowPipeline* pipe_ = nullptr;
  std::size_t pipe_counter_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<Vp8lTransform> transforms_;
  std::array<bool, 4> seen_{};
  // Code-length codes, and the codes of groups no block uses, while they are read.
  HuffmanTables scratch_tables_;
  std::vector<std::uint8_t> lengths_;
};

// Receives the final ARGB pixels of image row y.
using Vp8lRowSink = support::FunctionRef<void(const std::uint32_t* argb, std::uint32_t y)>;

// Decodes the main image of a decoder whose transforms have been read (coded
// width x height) and hands every final row to `sink`, in order. Large
// images are decoded and transformed at once: the transforms (and the sink)
// run on another pool worker, 16 rows behind the entropy decoding.
WebpResult<void> decode_vp8l_rows(Vp8lDecoder& decoder, std::uint32_t coded_width, std::uint32_t height,
                                  bool copies_opaque, Vp8lRowSink sink);

// Decodes a full VP8L bitstream (the VP8L chunk payload) of the expected
// size into `out`: width x height pixels of `bpp` bytes (3: R, G, B; 4: R, G,
// B, A). With 3 bytes and neither an alpha hint nor any transform, pixels
// copied by backward references enter the colour cache with alpha 255.
WebpResult<void> decode_vp8l_bitstream(std::span<const std::uint8_t> payload, std::uint32_t width, std::uint32_t height,
                                       std::uint8_t* out, int bpp);

// An ALPH chunk: the alpha plane as coded (width x height bytes; filter
// residuals when a filter is set), the filtering method and the
// preprocessing value.
struct AlphaChunk {
  std::vector<std::uint8_t> plane;
  std::uint8_t filtering = 0;
  std::uint8_t preprocessing = 0;
};

// Decodes an ALPH chunk payload for an image of width x height. Errors:
// IoError (no header byte, raw data too short), InvalidAlphaPreprocessing,
// InvalidCompressionMethod, and the VP8L errors of a compressed plane.
WebpResult<AlphaChunk> decode_alpha_chunk(std::span<const std::uint8_t> payload, std::uint16_t width,
                                          std::uint16_t height);

}  // namespace mavrel::codecs::webp
