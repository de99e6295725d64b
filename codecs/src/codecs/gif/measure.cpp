// The metadata walk of GIF: every block, minus the image data sub-blocks.
#include "codecs/gif/inspect.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "codecs/gif/cursor.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::gif {

namespace {

// A failed result's fault wrapped At {offset, identity}.
template <class T>
CodecResult<T> wrap(CodecResult<T> result, std::uint64_t offset, const char* identity) {
  // A success passes through untouched, so a caller can wrap any step without first testing it.
  if (result) return result;
  return std::unexpected(CodecFault::at(std::move(result).error(), offset, identity));
}

}  // namespace

// Walks the blocks with one cursor and returns the position just past the 0x3B trailer, less the
// totals skip_gif_sub_blocks gave for images. Extension bytes stay in the result, and whatever
// follows the trailer is not looked at.
CodecResult<std::uint64_t> measure_gif(std::span<const std::uint8_t> input) {
  // This has to come before memcmp, which reads six bytes.
  if (input.size() < 6) return std::unexpected(CodecFault::need_more(6, "truncated GIF field"));
  if (std::memcmp(input.data(), "GIF89a", 6) != 0 && std::memcmp(input.data(), "GIF87a", 6) != 0)
    return std::unexpected(CodecFault::malformed("invalid GIF signature"));

  gif::GifCursor r{input, 6};
  MAVREL_CODEC_TRY(r.read_u16());  // screen width
  MAVREL_CODEC_TRY(r.read_u16());  // screen height
  auto packed = r.read_u8();
  if (!packed) return std::unexpected(std::move(packed).error());
  MAVREL_CODEC_TRY(r.read_u8());  // background colour index
  MAVREL_CODEC_TRY(r.skip(1));    // pixel aspect ratio
  // Bit 7 announces a global colour table, and its size comes from the same packed byte.
  if (*packed & 0x80) MAVREL_CODEC_TRY(r.skip(gif::color_table_bytes(*packed)));

  std::uint64_t image_data = 0;
  for (;;) {
    // Faults in the marker itself are located at b, faults in the block's body at p, one byte
    // later.
    const std::uint64_t b = r.position;
    auto block = wrap(r.read_u8(), b, "gif_block");
    if (!block) return std::unexpected(std::move(block).error());
    const std::uint64_t p = r.position;
    switch (*block) {
      case 0x21: {
        // MAVREL_CODEC_TRY returns from the lambda, not from measure_gif, so a fault can still be
        // wrapped with its offset before it leaves.
        auto extension = [&]() -> CodecResult<void> {
          MAVREL_CODEC_TRY(r.read_u8());  // label
          MAVREL_CODEC_TRY(gif::skip_gif_sub_blocks(r));
          return {};
        };
        MAVREL_CODEC_TRY(wrap(extension(), p, "gif_extension"));
        break;
      }
      case 0x2C: {
        auto descriptor = [&]() -> CodecResult<void> {
          MAVREL_CODEC_TRY(r.skip(8));  // left, top, width, height
          auto image_packed = r.read_u8();
          if (!image_packed) return std::unexpected(std::move(image_packed).error());
          if (*image_packed & 0x80) MAVREL_CODEC_TRY(r.skip(gif::color_table_bytes(*image_packed)));
          return {};
        };
        MAVREL_CODEC_TRY(wrap(descriptor(), p, "gif_image"));
        const std::uint64_t q = r.position;
        auto data = [&]() -> CodecResult<std::uint64_t> {
          // This byte is read outside the returned total, so it still counts as metadata.
          MAVREL_CODEC_TRY(r.read_u8());  // LZW minimum code size
          return gif::skip_gif_sub_blocks(r);
        };
        auto bytes = wrap(data(), q, "gif_image_data");
        if (!bytes) return std::unexpected(std::move(bytes).error());
        image_data = support::saturating_add(image_data, *bytes);
        break;
      }
      // With the cursor at 800 after the trailer and 700 bytes of image data, the result is 100.
      case 0x3B: return support::saturating_sub(r.position, image_data);
      default: return std::unexpected(CodecFault::malformed("unknown GIF block marker"));
    }
  }
}

}  // namespace mavrel::codecs::gif
