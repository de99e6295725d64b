// The ICO and CUR reader: container, entry choice, and the three payload
// kinds (PNG, cursor DIB, icon DIB).
#include "codecs/ico/decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "codecs/bmp/decode.hpp"
#include "codecs/common.hpp"
#include "codecs/png/decode.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::ico {

namespace {


// Turns an ICO or CUR file into one image. decode_ico_file checks the directory, which also picks
// an entry, and passes its index to decode_ico, which slices out the payload and sends it to the
// PNG, cursor or icon path. The order matters: read_ico_entry and entry_hotspot index the
// directory without measuring it, and check_icon_indices relies on the extents that read_icon_dib
// has proved. No state is kept between calls. Failures come back as faults, and those from inside
// a payload gain its offset and kind, except cancellation and an exceeded work budget, which this
// test picks out.
bool is_checkpoint_fault(const CodecFault& fault) {
  return fault.kind() == CodecFault::Kind::Cancelled || fault.kind() == CodecFault::Kind::WorkBudgetExceeded;
}

// A fault from inside a payload, labelled with the payload's offset and kind;
// running out of the payload means the file is broken, since the directory
// fixes its extent. Checkpoint faults pass as they are.
CodecFault payload_fault(CodecFault fault, std::uint32_t offset, const char* identity) {
  if (is_checkpoint_fault(fault)) return fault;
  return CodecFault::at(std::move(fault).need_more_as_malformed(), offset, identity);
}

// Bytes of one XOR row before padding to a multiple of 4.
std::uint64_t xor_row_bytes(std::uint32_t width, unsigned bits) {
  // Partial bytes round up: 17 pixels at 1 bit take 3 bytes, and 5 pixels at 4 bits take 3. Depths
  // of whole bytes just multiply.
  switch (bits) {
    case 1: return (std::uint64_t{width} + 7) / 8;
    case 4: return (std::uint64_t{width} + 1) / 2;
    default: return std::uint64_t{width} * (bits / 8);
  }
}

// The image's size comes from the PNG payload; the width and height bytes in the directory serve
// to choose the entry and are not compared with it.
CodecResult<DecodedImage> decode_png_entry(const IcoEntry& entry, LimitsController* controller) {
  auto decoded = png::decode_png(entry.payload, controller);
  if (!decoded) return std::unexpected(payload_fault(std::move(decoded).error(), entry.offset, "ico_png"));
  return std::move(decoded->image);
}

CodecResult<DecodedImage> decode_cursor_dib(const IcoEntry& entry) {
  // Both flags are false: the whole payload is copied, pixels included, and short input is worded
  // as the decoder words it.
  auto file = cursor_bmp_file(entry.payload, entry.size, false, false);
  if (!file) return std::unexpected(payload_fault(std::move(file).error(), entry.offset, "ico_cur_dib"));
  // The cursor's DIB is decoded without the controller.
  auto image = bmp::decode_bmp(*file, nullptr);
  if (!image) return std::unexpected(payload_fault(std::move(image).error(), entry.offset, "ico_cur_dib"));
  return image;
}

CodecResult<DecodedImage> decode_icon_dib(std::span<const std::uint8_t> payload, LimitsController* controller) {
  // This must come first: it proves that the payload holds the header, the table and the whole
  // bitmap, which the pointer arithmetic below depends on. The null text selects the message that
  // names the bit depth.
  auto geometry = read_icon_dib(payload, nullptr);
  if (!geometry) return std::unexpected(std::move(geometry).error());
  const IconDib& dib = *geometry;
  MAVREL_CODEC_TRY(check_icon_indices(payload, dib));

  // The colour table as RGB triples (no larger than the payload, which holds it).
  std::vector<std::array<std::uint8_t, 3>> table(static_cast<std::size_t>(dib.entries));
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Table entries are 4 bytes in blue, green, red order with an unused fourth byte, so the first
    // three are reversed.
    const std::uint8_t* e = payload.data() + 40 + 4 * i;
    table[i] = {e[2], e[1], e[0]};
  }
  static constexpr std::array<std::uint8_t, 3> BLACK{0, 0, 0};
  // The fallback matters at 8 bits, where indices are not checked beforehand: with a table of 200
  // entries, pixel value 230 comes out black.
  auto colour = [&](std::uint32_t index) -> const std::array<std::uint8_t, 3>& {
    return index < table.size() ? table[index] : BLACK;
  };

  const std::uint8_t* bitmap = payload.data() + 40 + 4 * dib.entries;
  // The AND mask follows the colour bitmap. A payload that holds all of it
  // gives it as its last bytes; one that ends earlier gives the mask rows it
  // holds whole (stored bottom row first) and leaves the other rows opaque,
  // as it leaves every row without any mask.
  const std::uint64_t mask_stride = (std::uint64_t{dib.width} + 31) / 32 * 4;
  // For a 32 x 32 icon at 4 bits with 16 entries the bitmap ends at 40 + 64 + 512 = 616. The
  // subtraction below cannot wrap, since read_icon_dib refuses a payload shorter than this.
  const std::uint64_t bitmap_end = 40 + 4 * dib.entries + dib.stride * dib.rows;
  const std::uint64_t after_bitmap = payload.size() - bitmap_end;
  const bool whole_mask = after_bitmap >= mask_stride * dib.rows;
  // Counting back from the end skips extra bytes between bitmap and mask: in the 32 x 32 case the
  // mask takes 128 bytes, so a 750-byte payload has it at 622, not 616.
  const std::uint8_t* mask = whole_mask ? payload.data() + (payload.size() - mask_stride * dib.rows)
                                        : payload.data() + bitmap_end;
  // The division drops a partly stored row: 86 bytes after the bitmap at 4 bytes a row give 21
  // rows. The stride is at least 4 because the width is at least 1.
  const std::uint64_t mask_rows = whole_mask ? dib.rows : after_bitmap / mask_stride;

  DecodedImage image;
  image.width = dib.width;
  image.height = dib.rows;
  image.layout = PixelLayout::Rgba8;
  image.color_type = CodecColorType::Rgba8;
  // Every pixel of every row is written below.
  image.pixels = PixelBytes::uninit(std::size_t{dib.width} * dib.rows * 4);
  for (std::uint32_t y = 0; y < dib.rows; ++y) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    // Rows are stored bottom first, so output row 0 reads the last stored row. With 21 of 32 mask
    // rows present, the bottom 21 output rows are masked and the top 11 stay opaque.
    const std::uint64_t r = dib.rows - 1 - y;
    const std::uint8_t* src = bitmap + r * dib.stride;
    const std::uint8_t* and_row = r < mask_rows ? mask + r * mask_stride : nullptr;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * dib.width * 4;
    for (std::uint32_t x = 0; x < dib.width; ++x, out += 4) {
      switch (dib.bits) {
        // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by 5.
        case 1: std::memcpy(out, colour((src[x >> 3] >> (7 - (x & 7))) & 1).data(), 3); break;
        // An even x takes the high half of the byte and an odd x the low half, so x = 5 reads the
        // low half of byte 2.
        case 4: std::memcpy(out, colour((x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4)).data(), 3); break;
        case 8: std::memcpy(out, colour(src[x]).data(), 3); break;
        case 24:
          out[0] = src[3 * x + 2];
          out[1] = src[3 * x + 1];
          out[2] = src[3 * x];
          break;
        // Only 32 bits reaches this case, as read_icon_dib refuses other depths.
        default:
          out[0] = src[4 * x + 2];
          out[1] = src[4 * x + 1];
          out[2] = src[4 * x];
          break;
      }
      if (dib.bits == 32) {
        // The stored alpha holds; the AND mask is ignored.
        out[3] = src[4 * x + 3];
      } else {
        // A set mask bit makes the pixel transparent but leaves its colour bytes as written; a
        // clear bit or an absent mask row gives 255.
        out[3] = (and_row != nullptr && ((and_row[x >> 3] >> (7 - (x & 7))) & 1)) ? 0 : 255;
      }
    }
  }
  return image;
}

}  // namespace

CodecResult<IcoDirectory> read_ico_directory(std::span<const std::uint8_t> input, const IcoContainerTexts& texts,
                                             LimitsController* controller) {
  if (input.size() < 6) return fail_at<IcoDirectory>(CodecFault::need_more(6, "truncated ICO header"), 0, "ico_header");
  const std::uint8_t* p = input.data();
  if (support::load_le16(p) != 0) return fail_at<IcoDirectory>(CodecFault::malformed(texts.reserved), 0, "ico_header");
  const std::uint16_t type = support::load_le16(p + 2);
  if (type != 1 && type != 2) return fail_at<IcoDirectory>(CodecFault::malformed(texts.type), 2, "ico_header");
  // The count is a little-endian 16-bit field, so a non-zero high byte means more than 255
  // entries.
  if (p[4] == 0 || p[5] != 0) return fail_at<IcoDirectory>(CodecFault::malformed(texts.count), 4, "ico_header");
  IcoDirectory dir;
  dir.cursor = type == 2;
  dir.count = p[4];
  // Three entries need 6 + 48 = 54 bytes. Passing this check is what lets the loop read 16 bytes
  // per entry.
  const std::uint64_t end = 6 + 16 * std::uint64_t{dir.count};
  if (input.size() < end) {
    return fail_at<IcoDirectory>(CodecFault::need_more(end, "truncated ICO directory"), 6, "ico_directory");
  }
  std::uint32_t best_area = 0;
  for (std::uint32_t i = 0; i < dir.count; ++i) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    const std::uint8_t* e = p + 6 + 16 * i;
    // A size byte of 0 stands for 256, so a 0 x 0 entry counts as 65,536 and beats 255 x 255 at
    // 65,025. Bit depth plays no part in the choice.
    const std::uint32_t area = (e[0] == 0 ? 256u : e[0]) * (e[1] == 0 ? 256u : e[1]);
    if (area > best_area) {
      best_area = area;
      dir.chosen = i;
    }
  }
  return dir;
}

Hotspot entry_hotspot(std::span<const std::uint8_t> input, std::uint32_t index) {
  // In an icon's entry these same four bytes hold the plane count and bit depth, so the result has
  // meaning only for a cursor.
  const std::uint8_t* p = input.data() + 6 + 16 * std::size_t{index};
  return Hotspot{support::load_le16(p + 4), support::load_le16(p + 6)};
}

CodecResult<IcoEntry> read_ico_entry(std::span<const std::uint8_t> input, std::uint32_t index) {
  // Entry 2 starts at 6 + 32 = 38, with its size field at 46 and its offset field at 50; faults
  // point at the field concerned.
  const std::uint64_t e = 6 + 16 * std::uint64_t{index};
  const std::uint8_t* p = input.data() + e;
  IcoEntry entry;
  entry.size = support::load_le32(p + 8);
  entry.offset = support::load_le32(p + 12);
  if (entry.size == 0) {
    return fail_at<IcoEntry>(CodecFault::malformed("ICO directory entry has an empty size"), e + 8, "ico_entry");
  }
  if (entry.offset == 0) {
    return fail_at<IcoEntry>(CodecFault::malformed("ICO directory entry has an empty offset"), e + 12, "ico_entry");
  }
  // The end is summed in 64 bits. In 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10
  // and appear to lie inside the input.
  auto payload = payload_slice(input, entry.offset, std::uint64_t{entry.offset} + entry.size,
                               "ICO entry payload is out of bounds");
  if (!payload) return fail_at<IcoEntry>(std::move(payload).error(), entry.offset, "ico_entry");
  // This is a view into the input, not a copy, so the input must outlive the entry.
  entry.payload = *payload;
  return entry;
}

bool is_png_payload(std::span<const std::uint8_t> payload) {
  return payload.size() >= 8 && payload[0] == 0x89 && payload[1] == 'P' && payload[2] == 'N' && payload[3] == 'G';
}

CodecResult<IconDib> read_icon_dib(std::span<const std::uint8_t> payload, const char* truncated) {
  if (payload.size() < 40) return fail<IconDib>(CodecFault::malformed("truncated ICO DIB header"));
  const std::uint8_t* p = payload.data();
  const std::uint32_t width = support::load_le32(p + 4);
  const std::uint32_t height = support::load_le32(p + 8);
  IconDib dib;
  dib.bits = support::load_le16(p + 14);
  // The height is read as unsigned, so a negative one, such as -32, becomes a huge number and is
  // refused here. The limit of 32,769 halves to 16,384 rows.
  if (height > 32769 || width < 1 || width > bmp::MAX_DIMENSION || height / 2 == 0) {
    return fail<IconDib>(CodecFault::malformed("ICO DIB dimensions are empty or exceed the supported bounds"));
  }
  dib.width = width;
  // The height field counts bitmap and mask together: 64 means 32 rows, and an odd value rounds
  // down.
  dib.rows = height / 2;
  if (dib.bits != 1 && dib.bits != 4 && dib.bits != 8 && dib.bits != 24 && dib.bits != 32) {
    return fail<IconDib>(CodecFault::unsupported("unsupported ICO BMP pixel depth " + std::to_string(dib.bits)));
  }
  if (dib.bits <= 8) {
    const std::uint32_t used = support::load_le32(p + 32);
    // Zero means a full table: 2, 16 or 256 entries. Above 8 bits the count stays 0, so the bitmap
    // directly follows the header.
    dib.entries = used != 0 ? used : (std::uint64_t{1} << dib.bits);
  }
  // Rows are padded to 4 bytes: 5 pixels at 24 bits take 15 bytes, stored as 16.
  dib.stride = (xor_row_bytes(dib.width, dib.bits) + 3) / 4 * 4;
  // The 64-bit sum cannot overflow even with the largest 32-bit entry count, so the size test also
  // bounds the table that decode_icon_dib allocates.
  const std::uint64_t needed = 40 + 4 * dib.entries + dib.stride * dib.rows;
  if (payload.size() < needed) {
    if (truncated != nullptr) return fail<IconDib>(CodecFault::malformed(truncated));
    return fail<IconDib>(CodecFault::malformed("truncated " + std::to_string(dib.bits) + "-bit ICO bitmap"));
  }
  return dib;
}

CodecResult<void> check_icon_indices(std::span<const std::uint8_t> payload, const IconDib& dib) {
  // A table of 2 or 16 entries covers every value that 1 or 4 bits can hold, so only shorter
  // tables need the scan.
  if ((dib.bits != 1 && dib.bits != 4) || dib.entries >= (std::uint64_t{1} << dib.bits)) return {};
  const std::uint8_t* bitmap = payload.data() + 40 + 4 * dib.entries;
  for (std::uint32_t r = 0; r < dib.rows; ++r) {
    const std::uint8_t* row = bitmap + r * dib.stride;
    // The scan stops at the width, so padding bits at the end of a row may hold any value.
    for (std::uint32_t x = 0; x < dib.width; ++x) {
      const unsigned index = dib.bits == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1
                                           : ((x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4));
      if (index >= dib.entries) {
        return fail<void>(CodecFault::malformed(dib.bits == 1 ? "1-bit ICO pixel references a missing palette entry"
                                                              : "4-bit ICO pixel references a missing palette entry"));
      }
    }
  }
  return {};
}

CodecResult<std::vector<std::uint8_t>> cursor_bmp_file(std::span<const std::uint8_t> payload,
                                                       std::uint32_t declared_size, bool probe_texts,
                                                       bool header_and_table_only) {
  const std::uint64_t size = payload.size();
  if (probe_texts && size < 40) return fail<std::vector<std::uint8_t>>(CodecFault::need_more(40, "truncated CUR DIB header"));
  if (size < 4) return fail<std::vector<std::uint8_t>>(CodecFault::malformed("truncated CUR DIB header size"));
  const std::uint8_t* p = payload.data();
  const std::uint32_t header_size = support::load_le32(p);
  if (header_size < 40) return fail<std::vector<std::uint8_t>>(CodecFault::unsupported("unsupported CUR DIB header size"));
  if (size < header_size) {
    if (probe_texts) return fail<std::vector<std::uint8_t>>(CodecFault::need_more(header_size, "truncated CUR DIB header"));
    return fail<std::vector<std::uint8_t>>(CodecFault::malformed("truncated CUR DIB header"));
  }
  // Both modes have now established at least 40 payload bytes, so the header fields up to byte 35
  // can be read.
  const std::uint16_t bits = support::load_le16(p + 14);
  const std::uint32_t compression = support::load_le32(p + 16);
  const std::uint32_t used = support::load_le32(p + 32);
  const std::uint64_t entries = bits <= 8 ? (used != 0 ? used : (std::uint64_t{1} << bits)) : 0;
  // The colour table starts where the BMP reader looks for it: after the
  // header, and after the three channel masks that follow a 40-byte header
  // with bit-field compression; the pixel data follows the table.
  std::uint64_t table_start = 14 + std::uint64_t{header_size};
  // 66 is 14 + 40 + 12 for the masks. A longer header keeps its own end: 108 bytes gives 122.
  if (compression == 3) table_start = std::max<std::uint64_t>(table_start, 66);
  const std::uint64_t pixel_offset = table_start + 4 * entries;
  if (pixel_offset > 0xFFFFFFFFu) {
    return fail<std::vector<std::uint8_t>>(CodecFault::unsupported("unsupported CUR BMP palette size"));
  }
  // The BMP reader reads a table of `used` entries at any depth; the probe's
  // copy holds it too.
  const std::uint64_t read_table_end = table_start + 4 * (used != 0 ? used : entries);
  // The two ends are positions in the new file, so its 14-byte header is taken off: a table ending
  // at 118 means copying 104 payload bytes, or fewer if the payload is shorter.
  const std::uint64_t copied =
      header_and_table_only ? std::min(size, std::max(pixel_offset, read_table_end) - 14) : size;
  // The vector starts zeroed, which leaves the reserved bytes 6 to 9 at zero without a store.
  std::vector<std::uint8_t> file(static_cast<std::size_t>(14 + copied));
  file[0] = 'B';
  file[1] = 'M';
  support::store_le32(file.data() + 2, declared_size + 14u);
  support::store_le32(file.data() + 10, static_cast<std::uint32_t>(pixel_offset));
  std::memcpy(file.data() + 14, p, static_cast<std::size_t>(copied));
  // The DIB height counts the XOR bitmap and the AND mask.
  const auto height = static_cast<std::int32_t>(support::load_le32(p + 8));
  // Byte 22 is the DIB's height field moved along by 14. Signed halving keeps the row direction:
  // -64 becomes -32.
  support::store_le32(file.data() + 22, static_cast<std::uint32_t>(height / 2));
  return file;
}

CodecResult<DecodedImage> decode_ico(std::span<const std::uint8_t> input, std::uint32_t index, bool cursor,
                                     LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  auto entry = read_ico_entry(input, index);
  if (!entry) return std::unexpected(std::move(entry).error());
  // The PNG test precedes the cursor flag because either container type may hold a PNG payload.
  if (is_png_payload(entry->payload)) return decode_png_entry(*entry, controller);
  if (cursor) return decode_cursor_dib(*entry);
  auto image = decode_icon_dib(entry->payload, controller);
  // The icon reader receives just the payload, not its offset, so its faults are labelled here;
  // the other two paths label their own.
  if (!image) return std::unexpected(payload_fault(std::move(image).error(), entry->offset, "ico_dib"));
  return image;
}

CodecResult<DecodedImage> decode_ico_file(std::span<const std::uint8_t> input, LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  auto dir = read_ico_directory(input, DECODER_TEXTS, controller);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto image = decode_ico(input, dir->chosen, dir->cursor, controller);
  if (!image) return image;
  // Setting the hotspot after decoding covers cursors with PNG and DIB payloads alike.
  if (dir->cursor) image->hotspot = entry_hotspot(input, dir->chosen);
  return image;
}

}  // namespace mavrel::codecs::ico
