// BMP header inspection over the decoder's header reading.
#include "codecs/bmp/inspect.hpp"

#include "codecs/bmp/decode.hpp"
#include "codecs/inspect.hpp"

namespace mavrel::codecs::bmp {

// A fault from the header or the palette is returned unchanged before any record exists, so a
// caller gets either a complete record or the fault. Fields not assigned below keep the values
// probe_record gave them.
CodecResult<CoreImageInfo> inspect_bmp(std::span<const std::uint8_t> data) {
  auto header = read_bmp_header(data);
  if (!header) return std::unexpected(std::move(header).error());
  auto palette = bmp_header_palette(*header);
  if (!palette) return std::unexpected(std::move(palette).error());
  CoreImageInfo record = probe_record(ImageFormat::Bmp);
  record.width = header->width;
  record.height = header->height;
  record.layout = header->layout;
  record.bit_depth = static_cast<std::uint8_t>(header->bits);
  record.palette = std::move(*palette);
  return record;
}

}  // namespace mavrel::codecs::bmp
