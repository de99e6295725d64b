// ICO and CUR header inspection over the decoder's directory walk and DIB
// geometry.
#include "codecs/ico/inspect.hpp"

#include "codecs/bmp/inspect.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/inspect.hpp"
#include "codecs/png/inspect.hpp"

namespace mavrel::codecs::ico {

namespace {

constexpr IcoContainerTexts PROBE_TEXTS{"invalid ICO reserved header field", "invalid ICO container type",
                                        "invalid ICO directory count"};

}  // namespace

CodecResult<CoreImageInfo> inspect_ico_dib(std::span<const std::uint8_t> payload) {
  // The need-more count speaks of the payload, not the file; inspect_ico turns it into malformed
  // data.
  if (payload.size() < 40) return std::unexpected(CodecFault::need_more(40, "truncated ICO DIB header"));
  auto dib = read_icon_dib(payload, "truncated ICO bitmap payload");
  if (!dib) return std::unexpected(std::move(dib).error());
  MAVREL_CODEC_TRY(check_icon_indices(payload, *dib));
  CoreImageInfo record = probe_record(ImageFormat::Ico);
  record.width = dib->width;
  record.height = dib->rows;
  // The layout is what decoding yields and the depth what the DIB declares, so a 24-bit icon
  // reports Rgba8 with depth 24.
  record.layout = PixelLayout::Rgba8;
  record.bit_depth = static_cast<std::uint8_t>(dib->bits);
  return record;
}

CodecResult<CoreImageInfo> inspect_cur_dib(std::span<const std::uint8_t> payload, std::uint32_t declared_size) {
  auto file = cursor_bmp_file(payload, declared_size, true, true);
  if (!file) return std::unexpected(std::move(file).error());
  auto record = bmp::inspect_bmp(*file);
  // A request for more bytes would refer to the synthetic file built above, which the caller
  // cannot extend, so it becomes malformed data.
  if (!record) return std::unexpected(std::move(record).error().need_more_as_malformed());
  return record;
}

CodecResult<CoreImageInfo> inspect_ico(std::span<const std::uint8_t> data) {
  auto dir = read_ico_directory(data, PROBE_TEXTS, nullptr);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto entry = read_ico_entry(data, dir->chosen);
  if (!entry) return std::unexpected(std::move(entry).error());

  const char* identity = nullptr;
  CodecResult<CoreImageInfo> record;
  // The payload's signature is tested before the directory type, so a PNG inside a cursor takes
  // this branch too and is labelled ico_png.
  if (is_png_payload(entry->payload)) {
    identity = "ico_png";
    record = png::inspect_png(entry->payload);
  } else if (!dir->cursor) {
    identity = "ico_dib";
    record = inspect_ico_dib(entry->payload);
  } else {
    identity = "ico_cur_dib";
    record = inspect_cur_dib(entry->payload, entry->size);
  }
  if (!record) {
    // The probes saw only the payload, so the fault is placed at the entry's offset in the whole
    // file.
    return std::unexpected(CodecFault::at(std::move(record).error().need_more_as_malformed(), entry->offset, identity));
  }
  // Overrides what the PNG or BMP probe reported: the record describes one still entry of an icon
  // container.
  record->frame_count = 1;
  record->animated = false;
  record->format = ImageFormat::Ico;
  if (dir->cursor) record->hotspot = entry_hotspot(data, dir->chosen);
  return record;
}

}  // namespace mavrel::codecs::ico
