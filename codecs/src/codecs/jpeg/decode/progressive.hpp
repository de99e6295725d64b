#pragma once
// The progressive (SOF2) JPEG decoder: every scan (DC and AC, first and
// refinement passes of ITU-T T.81 Annex G) decodes into a coefficient store;
// afterwards each component is reconstructed into its plane and the planes
// are assembled into a grey, RGB or CMYK raster.
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/limits.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::jpeg {

// The coefficients of every block of every component, over the padded block
// grid (whole MCUs) in raster order; each block holds 64 coefficients of type
// Coefficient in zig-zag order, all 0 at the start.
template <class Coefficient>
struct JpegCoefficientStore {
  struct Component {
    std::size_t blocks_across = 0;
    std::size_t blocks_down = 0;
    // blocks_across * blocks_down * 64, from the large-buffer allocator (a
    // store of the size of the last one gets its pages back).
    std::vector<Coefficient, support::BufferAllocator<Coefficient>> coefficients;

    Coefficient* block(std::size_t row, std::size_t col) {
      return coefficients.data() + (row * blocks_across + col) * 64;
    }
    const Coefficient* block(std::size_t row, std::size_t col) const {
      return coefficients.data() + (row * blocks_across + col) * 64;
    }
  };
  std::vector<Component> components;
};

// Decodes a progressive file whose markers `parse_jpeg_markers` has parsed.
// The coefficients are kept in 16 bits, where those of every conforming file
// fit; a file that stores a value outside that range is decoded again with
// 32-bit coefficients, which gives the result 32-bit coefficients give.
// Checkpoints once at entry, once per scan and once per 1,024 units of a scan
// (again in a second decoding).
// Exhausted data, restart markers out of order and missing or extra restart
// segments are not failures: what no data reaches keeps its coefficients.
CodecResult<DecodedImage> decode_progressive_jpeg(const ParsedJpeg& parsed, std::span<const std::uint8_t> input,
                                                  LimitsController* controller);

}  // namespace mavrel::codecs::jpeg
