// Dispatch of one compressed segment to its decoder.
#include "codecs/tiff/segment.hpp"

#include <cstring>

#include "codecs/compression/deflate.hpp"
#include "codecs/tiff/directory.hpp"
#include "codecs/tiff/lzw.hpp"
#include "codecs/tiff/packbits.hpp"

namespace mavrel::codecs::tiff {

CodecResult<void> decompress_tiff_segment(std::uint64_t compression, std::span<const std::uint8_t> data,
                                          std::span<std::uint8_t> output, LimitsController* controller) {
  switch (compression) {
    case COMPRESSION_LZW: return tiff_lzw_decompress(data, output, controller);
    case COMPRESSION_PACKBITS: return tiff_packbits_decompress(data, output, controller);
    case COMPRESSION_DEFLATE:
    case COMPRESSION_DEFLATE_OLD: {
      // Inflated at the segment's exact size, allocated once.
      auto inflated = compression::inflate_zlib(data, output.size(), controller, true);
      if (!inflated) return std::unexpected(std::move(inflated).error().with_context("decode TIFF Deflate stream"));
      // A short segment would shift every later row of the image.
      if (inflated->data.size() < output.size())
        return std::unexpected(CodecFault::malformed("TIFF Deflate stream ended before the expected output"));
      std::memcpy(output.data(), inflated->data.data(), output.size());
      return {};
    }
    default: return std::unexpected(CodecFault::malformed("TIFF compression method is unsupported"));
  }
}

}  // namespace mavrel::codecs::tiff
