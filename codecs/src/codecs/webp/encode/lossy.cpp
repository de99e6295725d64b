// The lossy entries of the WebP encoder main: the VP8 encoder of
// codecs/webp/encode/vp8 writes the whole file.
#include "codecs/webp/encode/lossy.hpp"

#include "codecs/webp/encode/vp8/encoder.hpp"

namespace mavrel::codecs::webp {

// Both lossy entries hand their arguments unchanged to the vp8enc function of the same name and
// return its file or fault as it comes. Nothing is checked here, so the ranges of quality, method
// and sides must hold before the call or be tested by vp8enc.
CodecResult<support::FileBytes> encode_vp8_simple(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t quality,
                                                  std::uint8_t method, LimitsController* controller) {
  // The vp8enc qualifier is needed: the bare name would find this function again and recurse
  // without end.
  return vp8enc::encode_vp8_simple(rgb, width, height, quality, method, controller);
}

CodecResult<support::FileBytes> encode_vp8_extended(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t quality,
                                                    std::uint8_t method, std::span<const std::uint8_t> alph,
                                                    LimitsController* controller) {
  return vp8enc::encode_vp8_extended(rgba, width, height, quality, method, alph, controller);
}

}  // namespace mavrel::codecs::webp
