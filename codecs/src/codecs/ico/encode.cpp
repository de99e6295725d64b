// The ICO writer.
#include "codecs/ico/encode.hpp"

#include <cstring>
#include <string>

#include "codecs/png/encode.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::ico {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The entry as a BMP DIB: the 40-byte header (height doubled for the XOR
// bitmap and the AND mask), the XOR rows last row first, then for 24 bits an
// AND mask of zeros (every pixel opaque).
CodecResult<Bytes> dib_payload(const DecodedImage& image, unsigned bits, LimitsController* controller) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::size_t bpp = bits / 8;
  // Rows are padded to a multiple of four bytes: 3 pixels at 24 bits take 9 bytes, and (9 + 3) / 4
  // * 4 gives 12.
  const std::size_t stride = (w * bpp + 3) / 4 * 4;
  // The mask has one bit per pixel with rows padded to 32 bits, so a width of 33 needs 64 / 32 * 4
  // = 8 bytes per row. At 32 bits no mask is written, though the header's height is still doubled.
  const std::size_t mask_bytes = bits == 24 ? std::size_t{(w + 31) / 32 * 4} * h : 0;
  // The zero fill is relied on below: the row padding, the AND mask and the header fields that are
  // not stored, among them compression at offset 16, keep their zeros.
  Bytes payload(40 + stride * h + mask_bytes, 0);
  std::uint8_t* p = payload.data();
  support::store_le32(p, 40);
  support::store_le32(p + 4, w);
  support::store_le32(p + 8, 2 * h);
  support::store_le16(p + 12, 1);
  support::store_le16(p + 14, bits);
  support::store_le32(p + 20, static_cast<std::uint32_t>(stride * h));
  support::store_le32(p + 24, 3780);
  support::store_le32(p + 28, 3780);
  for (std::uint32_t i = 0; i < h; ++i) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    // Output row i takes source row h - 1 - i, so for h = 3 the order is 2, 1, 0. Source rows are
    // tightly packed; only the output is padded.
    const std::uint8_t* src = image.pixels.data() + std::size_t{h - 1 - i} * w * bpp;
    std::uint8_t* out = p + 40 + i * stride;
    for (std::uint32_t x = 0; x < w; ++x, src += bpp, out += bpp) {
      out[0] = src[2];
      out[1] = src[1];
      out[2] = src[0];
      if (bpp == 4) out[3] = src[3];
    }
  }
  return payload;
}

}  // namespace

CodecResult<std::pair<std::uint32_t, std::uint32_t>> check_ico_entry_size(
    std::uint32_t width, std::uint32_t height, std::span<const std::pair<std::uint16_t, std::uint16_t>> sizes) {
  // Zero passes here; assemble_ico_file is what refuses it.
  if (width > 256 || height > 256) {
    return std::unexpected(CodecFault::dimensions("ICO entries cannot exceed 256 by 256 pixels"));
  }
  if (sizes.size() > 1) {
    return std::unexpected(CodecFault::parameter("ICO sizes must contain exactly one width-height pair"));
  }
  if (sizes.size() == 1 && (sizes[0].first != width || sizes[0].second != height)) {
    return std::unexpected(CodecFault::parameter("ICO sizes must contain exactly the source dimensions"));
  }
  return std::pair{width, height};
}

CodecResult<support::FileBytes> assemble_ico_file(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> payload, unsigned bits,
                                                  LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // This range makes the one-byte casts below unambiguous: 255 stays 255 and only 256 wraps to 0,
  // whereas 257 would come out as 1.
  if (width < 1 || width > 256 || height < 1 || height > 256) {
    return std::unexpected(CodecFault::dimensions("ICO entry dimensions must be between 1 and 256"));
  }
  // 6 header bytes plus one 16-byte entry. Bytes that are not stored below stay 0, such as the
  // reserved word and the entry's colour count.
  support::FileBytes file(22, 0);
  std::uint8_t* p = file.data();
  support::store_le16(p + 2, 1);
  support::store_le16(p + 4, 1);
  p[6] = static_cast<std::uint8_t>(width);  // 256 is written as 0
  p[7] = static_cast<std::uint8_t>(height);
  support::store_le16(p + 12, bits);
  support::store_le32(p + 14, static_cast<std::uint32_t>(payload.size()));
  support::store_le32(p + 18, 22);
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

CodecResult<support::FileBytes> encode_ico(const DecodedImage& image, const IcoEncodeOptions& options,
                                           LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // dib_payload indexes the pixels with no bounds check of its own, so a raster that fails
  // validation must not get that far.
  if (auto valid = validate_decoded_raster(image); !valid) {
    return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
  }
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  // Done before any encoding, and it also caps a DIB's pixel rows at 256 * 256 * 4 = 262144 bytes,
  // so the 32-bit size fields cannot overflow.
  auto size = check_ico_entry_size(image.width, image.height, options.sizes);
  if (!size) return std::unexpected(std::move(size).error());

  if (!options.bmp_backed) {
    support::FileBytes png;
    if (auto written = png::encode_png(image, png::PngEncodeOptions{}, controller, png); !written) {
      return std::unexpected(std::move(written).error().with_context("embedded ICO PNG encode"));
    }
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    // The entry declares 32 bits for a PNG whatever the raster's colour type.
    return assemble_ico_file(size->first, size->second, png, 32, controller);
  }

  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  unsigned bits = 0;
  // dib_payload copies three or four bytes per pixel, so only these two layouts fit it; others are
  // refused rather than converted.
  if (image.color_type == CodecColorType::Rgb8) {
    bits = 24;
  } else if (image.color_type == CodecColorType::Rgba8) {
    bits = 32;
  } else {
    return std::unexpected(CodecFault::unsupported("BMP-backed ICO cannot encode color type " +
                                                   std::string(color_type_name(image.color_type))));
  }
  auto payload = dib_payload(image, bits, controller);
  if (!payload) return std::unexpected(std::move(payload).error());
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  return assemble_ico_file(size->first, size->second, *payload, bits, controller);
}

}  // namespace mavrel::codecs::ico
