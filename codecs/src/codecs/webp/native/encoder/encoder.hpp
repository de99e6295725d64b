#pragma once
// The lossless (VP8L) encoder: entropy-coded image streams, the transform
// pipeline of one bitstream, the choice of its configuration, and the
// alpha plane of lossy files.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/bit_writer.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"
#include "codecs/webp/native/encoder/histogram.hpp"
#include "codecs/webp/native/encoder/predictor.hpp"
#include "codecs/webp/native/encoder/prefix_code.hpp"

namespace mavrel::codecs::webp {

// The five codes of one histogram group: green (with lengths and cache
// indices), red, blue, alpha, distance.
struct PrefixCodeGroup {
  std::array<std::vector<std::uint8_t>, ALPHABET_COUNT> lengths;
  std::array<std::vector<std::uint16_t>, ALPHABET_COUNT> codes;
};

// Buffers shared by every image the encoder writes in one call.
struct Vp8lWorkspace {
  support::FileBytes output;
  BackwardRefsWorkspace refs;
  HistogramClusterWorkspace clusters;
  std::vector<PrefixCodeGroup> groups;
  PrefixCodeWorkspace prefix;
  std::vector<CodeLengthToken> tokens;
  std::vector<std::uint32_t> entropy_pixels;
  support::FileBytes sub_scratch;
  std::unique_ptr<Vp8lWorkspace> nested;  // for the entropy sub-image
  PredictorScratch predictor;
  std::vector<std::uint32_t> cross_colour;
};

// The workspace of the slot, created on first use.
Vp8lWorkspace& get_or_init_vp8l_workspace(std::unique_ptr<Vp8lWorkspace>& slot);

// Appends one entropy-coded image of `pixels` (rows of `width`) to `writer`:
// every candidate reference stream is written in full and the shortest kept.
// `main_image` allows the colour cache (up to `cache_bits_max`) and several
// prefix-code groups over tiles of 2^histogram_bits.
EncodeResult<void> encode_vp8l_image(Vp8lBitWriter& writer, std::span<const std::uint32_t> pixels,
                                     std::uint32_t width, bool main_image, std::uint8_t histogram_bits, int quality,
                                     std::uint8_t cache_bits_max, support::FileBytes& scratch,
                                     Vp8lWorkspace& workspace, LimitsController* controller);

// The transform configuration of a bitstream.
enum class EncodeMode : std::uint8_t {
  None = 0,
  Predictor = 1,
  SubtractGreen = 2,
  SubtractGreenPredictor = 3,
  ColourIndexing = 4,
};

struct EntropyModeChoice {
  std::vector<std::uint32_t> colours;  // the distinct colours, ascending (at most 257 listed)
  std::uint8_t tile_bits = 3;
  EncodeMode mode = EncodeMode::None;
  bool no_cross_colour = false;
};

// Picks the configuration from the colour count and byte histograms of the
// pixels and of their differences to the previous pixel.
EncodeResult<EntropyModeChoice> analyse_vp8l_entropy_mode(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                          std::uint32_t height, LimitsController* controller);

// One complete lossless bitstream (header, transforms, main image, padded to
// a byte). `argb` is transformed in place; `palette` is read in colour
// indexing only. The result is the workspace's output buffer.
EncodeResult<support::FileBytes> encode_vp8l_bitstream(std::vector<std::uint32_t>& argb, std::uint32_t width,
                                                       std::uint32_t height, bool alpha, EncodeMode mode,
                                                       bool no_cross_colour, std::uint8_t tile_bits,
                                                       std::vector<std::uint32_t> palette,
                                                       Vp8lWorkspace& workspace, LimitsController* controller);

bool is_grey_image(std::span<const std::uint32_t> argb);

// The payload of an ALPH chunk for RGBA bytes: the alpha plane coded losslessly
// over its levels (header byte 1), or raw (header byte 0) when that is not longer.
EncodeResult<std::vector<std::uint8_t>> encode_alpha_plane(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                           std::uint32_t height, std::vector<std::uint8_t>& plane,
                                                           std::unique_ptr<Vp8lWorkspace>& slot,
                                                           LimitsController* controller);

}  // namespace mavrel::codecs::webp
