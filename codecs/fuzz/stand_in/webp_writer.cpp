// The WebP writer of the sanitizer build of the decoder tests. None of its
// tests writes WebP (the fuzz row of WebP does not save), so that build
// leaves the writer's folders out of its instrumented copy of the codec
// library (codecs/CMakeLists.txt) and links this refusal in their place: a
// test that comes to write WebP there fails on it instead of running code
// that no sanitizer checks, and needs the writer's folders back in the copy.
#include "codecs/webp/encode/mod.hpp"

namespace mavrel::codecs::webp {
namespace {
CodecFault left_out() {
  return CodecFault::not_implemented("the WebP writer is left out of the sanitizer build of the decoder tests");
}
}  // namespace

CodecResult<void> check_webp_limits(PixelLayout, std::uint32_t, std::uint32_t, const WebpEncodeOptions&) {
  return std::unexpected(left_out());
}

CodecResult<support::FileBytes> encode_webp(const DecodedImage&, const WebpEncodeOptions&, LimitsController*) {
  return std::unexpected(left_out());
}

}  // namespace mavrel::codecs::webp
