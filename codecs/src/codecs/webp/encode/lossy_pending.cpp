// The lossy entries until the VP8 encoder is present: both refuse, so that a
// lossy save reports plainly that it cannot be done.
#include "codecs/webp/encode/lossy.hpp"

namespace mavrel::codecs::webp {

namespace {
CodecFault lossy_unavailable() { return CodecFault::target_unavailable("WebP lossy encoding is not available"); }
}  // namespace

CodecResult<std::vector<std::uint8_t>> encode_vp8_simple(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t,
                                                         std::uint8_t, std::uint8_t, LimitsController*) {
  return std::unexpected(lossy_unavailable());
}

CodecResult<std::vector<std::uint8_t>> encode_vp8_extended(std::span<const std::uint8_t>, std::uint32_t,
                                                           std::uint32_t, std::uint8_t, std::uint8_t,
                                                           std::span<const std::uint8_t>, LimitsController*) {
  return std::unexpected(lossy_unavailable());
}

}  // namespace mavrel::codecs::webp
