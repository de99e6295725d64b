// The JPEG marker walk of inspection and verification.
//
// A marker is 0xFF and a code byte, with any number of 0xFF fill bytes before
// the code. Stuffed zeros (FF 00), TEM, RSTn, SOI and EOI carry no length;
// every other marker has a big-endian 16-bit length that counts itself and
// the payload.
#include "codecs/jpeg/inspect.hpp"

#include "codecs/inspect.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::jpeg {

namespace {

constexpr std::uint8_t SOF0 = 0xC0;
constexpr std::uint8_t SOF2 = 0xC2;
constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t EOI = 0xD9;
constexpr std::uint8_t SOI = 0xD8;
constexpr std::uint8_t TEM = 0x01;

bool is_restart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }


}  // namespace

CodecResult<std::optional<std::span<const std::uint8_t>>> inspect_jpeg(std::span<const std::uint8_t> data) {
  using Result = std::optional<std::span<const std::uint8_t>>;
  const std::uint64_t n = data.size();
  if (n < 2) return fail<Result>(CodecFault::need_more(2, "truncated JPEG signature"));
  if (data[0] != 0xFF || data[1] != SOI) return fail<Result>(CodecFault::malformed("invalid JPEG signature"));

  Result frame;
  std::uint64_t pos = 2;
  for (;;) {
    if (pos >= n) return fail<Result>(CodecFault::need_more(pos + 1, "truncated JPEG marker stream"));
    if (data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    if (pos + 1 >= n) return fail<Result>(CodecFault::need_more(pos + 2, "truncated JPEG marker code"));
    std::uint64_t c = pos + 1;  // position of the code byte
    while (data[c] == 0xFF) {
      ++c;
      if (c >= n) return fail<Result>(CodecFault::need_more(n + 1, "truncated JPEG fill marker"));
    }
    const std::uint8_t code = data[c];
    if (code == 0x00 || code == SOI || is_restart(code)) {
      pos = c + 1;
      continue;
    }
    if (code == EOI || code == TEM) return fail<Result>(CodecFault::malformed("JPEG reached EOI or TEM before a scan"));

    if (c + 3 > n) return fail<Result>(CodecFault::need_more(c + 3, "truncated JPEG 16-bit field"));
    const std::uint16_t length = support::load_be16(data.data() + c + 1);
    if (length < 2) {
      if (code == SOS) return fail<Result>(CodecFault::malformed("JPEG SOS marker has an invalid length"));
      // Not a usable length: the two bytes are walked like any others.
      pos = c + 1;
      continue;
    }
    const std::uint64_t end = c + 1 + length;
    if (end > n) return fail<Result>(CodecFault::need_more(end, "truncated JPEG marker payload"));
    if (!frame && (code == SOF0 || code == SOF2)) {
      frame = data.subspan(static_cast<std::size_t>(c + 3), static_cast<std::size_t>(length - 2));
    }
    if (code == SOS) return frame;
    pos = end;
  }
}

CodecResult<CoreImageInfo> inspect_jpeg_info(std::span<const std::uint8_t> data) {
  auto walked = inspect_jpeg(data);
  if (!walked) return std::unexpected(std::move(walked).error());
  if (!*walked) return fail<CoreImageInfo>(CodecFault::malformed("JPEG reached SOS before a frame header"));
  const std::span<const std::uint8_t> header = **walked;
  if (header.empty()) return fail<CoreImageInfo>(CodecFault::malformed("truncated JPEG frame header"));
  if (header[0] != 8) return fail<CoreImageInfo>(CodecFault::malformed("unsupported JPEG sample precision"));
  // The minimums count bytes of the frame header, not of the file.
  if (header.size() < 3) return fail<CoreImageInfo>(CodecFault::need_more(3, "truncated JPEG 16-bit field"));
  if (header.size() < 5) return fail<CoreImageInfo>(CodecFault::need_more(5, "truncated JPEG 16-bit field"));
  const std::uint16_t height = support::load_be16(header.data() + 1);
  const std::uint16_t width = support::load_be16(header.data() + 3);
  if (height == 0 || width == 0)
    return fail<CoreImageInfo>(CodecFault::malformed("JPEG frame dimensions must be nonzero"));
  if (header.size() == 5) return fail<CoreImageInfo>(CodecFault::malformed("truncated JPEG component count"));

  CoreImageInfo record = probe_record(ImageFormat::Jpeg);
  switch (header[5]) {
    case 1: record.layout = PixelLayout::L8; break;
    case 3: record.layout = PixelLayout::Rgb8; break;
    case 4: record.layout = PixelLayout::Cmyk8; break;
    default: return fail<CoreImageInfo>(CodecFault::malformed("unsupported JPEG frame component count"));
  }
  record.width = width;
  record.height = height;
  record.bit_depth = 8;
  return record;
}

}  // namespace mavrel::codecs::jpeg
