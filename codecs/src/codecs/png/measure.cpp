// The metadata walk of PNG and APNG: every chunk, minus the IDAT payloads and
// the fdAT payloads after their sequence numbers.
#include "codecs/png/inspect.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "codecs/common.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::png {

CodecResult<std::uint64_t> measure_png(std::span<const std::uint8_t> input) {
  static constexpr std::uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (input.size() < 8 || std::memcmp(input.data(), SIGNATURE, 8) != 0)
    return std::unexpected(CodecFault::malformed("PNG signature is missing or invalid"));
  // Every chunk to the end of the input, IEND or not: bytes after IEND must
  // form chunks too.
  PngChunkReader reader(input, 8, false);
  std::uint64_t image_data = 0;
  for (;;) {
    auto chunk = read_png_chunk(reader);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    const auto& type = (*chunk)->type;
    const std::uint64_t length = (*chunk)->data.size();
    if (std::memcmp(type.data(), "IDAT", 4) == 0) {
      image_data = support::saturating_add(image_data, length);
    } else if (std::memcmp(type.data(), "fdAT", 4) == 0 && length >= 4) {
      // The first 4 payload bytes of a frame data chunk are its sequence number.
      image_data = support::saturating_add(image_data, length - 4);
    }
  }
  return support::saturating_sub<std::uint64_t>(input.size(), image_data);
}

}  // namespace mavrel::codecs::png
