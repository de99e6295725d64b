// Classic TIFF header, directory and tag-value readers.
#include "codecs/tiff/directory.hpp"

#include <string>
#include <unordered_set>

#include "codecs/common.hpp"
#include "codecs/inspect.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::tiff {

namespace {

using support::saturating_add;

// Element size of a field type; 0 for an unknown type.
std::uint64_t field_type_size(std::uint16_t type) {
  // Indexed by the field type number. Slot 0 holds 0, so type 0 counts as unknown like any type
  // from 13 up. Type 5, for example, gives 8 bytes per element.
  static constexpr std::uint8_t SIZES[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? SIZES[type] : 0;
}

// Groups types by how read_tiff_tag_values and read_tiff_tag_scalar decode them, as unsigned
// integers of one, two or four bytes. Other means no TiffEntry is stored, so a lookup for such a
// tag comes back as absent.
TiffValueKind value_kind(std::uint16_t type) {
  switch (type) {
    case TYPE_BYTE: return TiffValueKind::Byte;
    case TYPE_SHORT: return TiffValueKind::Short;
    case TYPE_LONG: return TiffValueKind::Long;
    default: return TiffValueKind::Other;
  }
}

// Tags listed here stay out of both record lists and out of record_bytes. Adding a tag removes it
// from the metadata or extra records that read_tiff_ifd would otherwise copy.
bool is_decoding_tag(std::uint16_t tag) {
  switch (tag) {
    case TAG_IMAGE_WIDTH:
    case TAG_IMAGE_LENGTH:
    case TAG_BITS_PER_SAMPLE:
    case TAG_COMPRESSION:
    case TAG_PHOTOMETRIC:
    case TAG_STRIP_OFFSETS:
    case TAG_SAMPLES_PER_PIXEL:
    case TAG_ROWS_PER_STRIP:
    case TAG_STRIP_BYTE_COUNTS:
    case TAG_PLANAR_CONFIGURATION:
    case TAG_PREDICTOR:
    case TAG_COLOR_MAP:
    case TAG_TILE_WIDTH:
    case TAG_TILE_LENGTH:
    case TAG_TILE_OFFSETS:
    case TAG_TILE_BYTE_COUNTS:
    case TAG_EXTRA_SAMPLES:
    case TAG_SAMPLE_FORMAT: return true;
    default: return false;
  }
}

// Consulted after is_decoding_tag has said no: true sends the copied value to metadata_records,
// false to extra_records.
bool is_descriptive_tag(std::uint16_t tag) {
  switch (tag) {
    case 270:    // ImageDescription
    case 305:    // Software
    case 306:    // DateTime
    case 315:    // Artist
    case 33432:  // rights notice
    case 34675:  // ICC profile
      return true;
    default: return false;
  }
}

// Dimension tags must be SHORT or LONG; the tags that decide the pixel layout
// must be integers. Both rules hold for every entry of such a tag.
CodecResult<void> check_entry_type(std::uint16_t tag, std::uint16_t type) {
  const char* dimension = nullptr;
  switch (tag) {
    case TAG_IMAGE_WIDTH: dimension = "width"; break;
    case TAG_IMAGE_LENGTH: dimension = "height"; break;
    case TAG_TILE_WIDTH: dimension = "tile width"; break;
    case TAG_TILE_LENGTH: dimension = "tile height"; break;
    default: break;
  }
  // Dimension tags are settled in this block, which refuses BYTE even though the switch below
  // accepts it for the layout tags.
  if (dimension != nullptr) {
    if (type != TYPE_SHORT && type != TYPE_LONG)
      return fail<void>(CodecFault::dimensions(std::string("TIFF ") + dimension + " has an invalid field type"));
    return {};
  }
  switch (tag) {
    case TAG_BITS_PER_SAMPLE:
    case TAG_COMPRESSION:
    case TAG_PHOTOMETRIC:
    case TAG_SAMPLES_PER_PIXEL:
    case TAG_COLOR_MAP:
    case TAG_SAMPLE_FORMAT:
      // These are the three types value_kind maps to an integer kind, so a layout tag that passes
      // is sure to get an entry. Tags outside both switches, such as the strip offsets, pass with
      // any type.
      if (type != TYPE_BYTE && type != TYPE_SHORT && type != TYPE_LONG)
        return fail<void>(CodecFault::malformed("TIFF tag " + std::to_string(tag) + " has unsupported field type " +
                                                std::to_string(type)));
      return {};
    default: return {};
  }
}

// Shared by read_tiff_ifd and tiff_records_fit_input, so the limit gives the same fault whether it
// is met while copying or checked afterwards.
CodecFault records_overlap() {
  return CodecFault::malformed("TIFF directory values overlap beyond the input length");
}

// Writes the tag back in the file's byte order, so the record id matches the bytes in the entry:
// 270 (0x010E) becomes 0E 01 in a little-endian file and 01 0E in a big-endian one.
std::vector<std::uint8_t> tag_bytes(std::uint16_t tag, ByteOrder order) {
  const auto hi = static_cast<std::uint8_t>(tag >> 8);
  const auto lo = static_cast<std::uint8_t>(tag);
  return order == ByteOrder::LittleEndian ? std::vector<std::uint8_t>{lo, hi} : std::vector<std::uint8_t>{hi, lo};
}

}  // namespace

// Length checks are staged so that a short input asks for just enough bytes for the next decision,
// while a wrong mark or magic fails as malformed without waiting for more. The directory offset is
// returned unchecked; read_tiff_ifd tests it against the input.
CodecResult<TiffHeader> read_tiff_header(Input data) {
  if (data.size() < 2) return fail<TiffHeader>(CodecFault::need_more(2, "TIFF byte-order marker is truncated"));
  if (data[0] != data[1] || (data[0] != 'I' && data[0] != 'M'))
    return fail<TiffHeader>(CodecFault::malformed("TIFF byte-order marker is invalid"));
  if (data.size() < 4) return fail<TiffHeader>(CodecFault::need_more(4, "TIFF magic is truncated"));
  const bool little = data[0] == 'I';
  const std::uint8_t a = data[2];
  const std::uint8_t b = data[3];
  // Both byte arrangements of 42 are accepted under either mark; 43 in the
  // mark's own order is BigTIFF.
  const bool classic = (a == 0x2A && b == 0x00) || (a == 0x00 && b == 0x2A);
  // Tested before the classic magic so that BigTIFF gets its own message. After "II", 2B 00 is
  // BigTIFF, but 00 2B falls through to the invalid-magic fault.
  const bool big_tiff = little ? (a == 0x2B && b == 0x00) : (a == 0x00 && b == 0x2B);
  if (big_tiff) return fail<TiffHeader>(CodecFault::malformed("TIFF BigTIFF directory layout is unsupported"));
  if (!classic) return fail<TiffHeader>(CodecFault::malformed("TIFF magic is invalid"));
  auto field = payload_slice(data, 4, 8, "TIFF directory offset is truncated");
  if (!field) return std::unexpected(std::move(field).error());
  // The mark alone sets the order. "II" followed by 00 2A is still read as little-endian.
  const ByteOrder order = little ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
  return TiffHeader{order, read_u32(field->data(), order)};
}

// Walks the 12-byte entries in file order. Each entry's type goes to field_types, integer values
// become entries that hold offsets into dir.data for later decoding, and non-decoding values are
// copied as records when asked. The first failing entry ends the read with no partial directory.
CodecResult<TiffDirectory> read_tiff_ifd(Input data, std::uint64_t offset, ByteOrder byte_order,
                                         TiffRecords records) {
  const std::uint64_t size = data.size();
  // The offset can be any 64-bit value here. Without the checked sum, one near the maximum would
  // wrap to a small end and pass the size test below.
  const auto count_end = support::checked_add<std::uint64_t>(offset, 2);
  if (!count_end) return fail<TiffDirectory>(CodecFault::dimensions("TIFF directory entry-count range overflows"));
  if (size < *count_end)
    return fail<TiffDirectory>(CodecFault::need_more(*count_end, "TIFF directory entry count is truncated"));
  const std::uint64_t n = read_u16(data.data() + offset, byte_order);
  // Refused before the reserve and the loop, which caps the entry table at 4096 x 12 = 49,152
  // bytes.
  if (n > 4096) return fail<TiffDirectory>(CodecFault::malformed("TIFF directory contains too many entries"));

  TiffDirectory dir;
  dir.data = data;
  dir.byte_order = byte_order;
  dir.field_types.reserve(n);
  std::uint64_t record_bytes = 0;
  // Here offset + 2 <= size, so no position below can overflow.
  for (std::uint64_t i = 0; i < n; ++i) {
    // With the directory at offset 8, entry 0 starts at 10 and entry 1 at 22.
    const std::uint64_t p = offset + 2 + 12 * i;
    if (size < p + 12) return fail<TiffDirectory>(CodecFault::need_more(p + 12, "TIFF directory entry is truncated"));
    const std::uint8_t* e = data.data() + p;
    const std::uint16_t tag = read_u16(e, byte_order);
    const std::uint16_t type = read_u16(e + 2, byte_order);
    // Must come before the unknown-type skip below, so that a width of unknown type is a fault and
    // not a silently ignored entry.
    MAVREL_CODEC_TRY(check_entry_type(tag, type));
    // Recorded even for entries skipped below. tiff_directory_end relies on this list having one
    // element per entry in the file.
    dir.field_types.push_back({tag, type});
    const std::uint64_t element = field_type_size(type);
    // Without an element size the value cannot be measured or located, so the entry is passed over
    // and the directory stays readable.
    if (element == 0) continue;

    const std::uint64_t count = read_u32(e + 4, byte_order);
    // An element is at most 8 bytes and the count is below 2^32, so the product stays below 2^35.
    const std::uint64_t length = element * count;
    // A value of up to four bytes sits in the entry itself; a longer one is replaced there by its
    // file offset. Two SHORTs (4 bytes) are inline at p + 8, three (6 bytes) are stored elsewhere.
    const std::uint64_t start = length <= 4 ? p + 8 : read_u32(e + 8, byte_order);
    const std::uint64_t end = saturating_add(start, length);
    // The value readers further down index the input without checks of their own and depend on
    // this test.
    if (size < end) return fail<TiffDirectory>(CodecFault::need_more(end, "TIFF directory value is out of bounds"));

    const TiffValueKind kind = value_kind(type);
    // Summed in both modes, so a directory read with Skip can still be held to the limit by
    // tiff_records_fit_input. Entries that share the same bytes are counted once per entry.
    if (!is_decoding_tag(tag)) record_bytes += length;
    if (records == TiffRecords::Copy && !is_decoding_tag(tag)) {
      // Tested before the copy, so the copied total cannot exceed the input length even when many
      // entries point at one value. In a 10,000-byte input, three records sharing 4,000 bytes
      // reach 12,000 and fail at the third.
      if (record_bytes > size) return fail<TiffDirectory>(records_overlap());
      auto bytes = data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
      std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
      if (is_descriptive_tag(tag))
        dir.metadata_records.push_back({tag_bytes(tag, byte_order), std::move(value)});
      else
        dir.extra_records.push_back({tag_bytes(tag, byte_order), std::move(value), 1});
    }
    // Integer values of non-decoding tags are indexed too. Repeated tags are kept in file order,
    // which makes the first one win in find_tiff_entry.
    if (kind != TiffValueKind::Other) dir.entries.push_back({count, start, p + 8, length, tag, kind});
  }
  // The next-directory offset follows the last entry directly; with no entries it follows the
  // count.
  const std::uint64_t next = offset + 2 + 12 * n;
  if (size < next + 4)
    return fail<TiffDirectory>(CodecFault::need_more(next + 4, "TIFF next-directory offset is truncated"));
  dir.next_ifd_offset = read_u32(data.data() + next, byte_order);
  dir.record_bytes = record_bytes;
  return dir;
}

// Applies after a Skip read the limit that a Copy read enforces as it goes. A directory read with
// Copy has already met it.
CodecResult<void> tiff_records_fit_input(const TiffDirectory& directory) {
  if (directory.record_bytes > directory.data.size()) return fail<void>(records_overlap());
  return {};
}

// Two bytes of count, 12 per entry and four of next offset: ten entries at offset 8 end at 134.
// Values stored outside the entries are not included.
std::uint64_t tiff_directory_end(const TiffDirectory& directory, std::uint64_t offset) {
  return saturating_add<std::uint64_t>(offset, 2 + 12 * std::uint64_t{directory.field_types.size()} + 4);
}

// A null result covers a tag that is missing and one whose type is unknown or not an integer;
// tiff_field_type tells these apart. The pointer refers into directory.entries and lasts no longer
// than that vector's contents.
const TiffEntry* find_tiff_entry(const TiffDirectory& directory, std::uint16_t tag) {
  for (const TiffEntry& e : directory.entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

std::optional<std::uint16_t> tiff_field_type(const TiffDirectory& directory, std::uint16_t tag) {
  for (const TiffTagType& t : directory.field_types)
    if (t.tag == tag) return t.type;
  return std::nullopt;
}

// An entry with a count of zero gives an empty vector, not nullopt, which is kept for tags without
// an entry.
std::optional<std::vector<std::uint64_t>> read_tiff_tag_values(const TiffDirectory& directory, std::uint16_t tag) {
  const TiffEntry* e = find_tiff_entry(directory, tag);
  if (e == nullptr) return std::nullopt;
  const std::uint8_t* p = directory.data.data() + e->value_offset;
  const ByteOrder order = directory.byte_order;
  std::vector<std::uint64_t> values;
  switch (e->kind) {
    case TiffValueKind::Byte:
      values.assign(p, p + e->byte_length);
      break;
    case TiffValueKind::Short:
      values.resize(static_cast<std::size_t>(e->byte_length / 2));
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = read_u16(p + 2 * i, order);
      break;
    case TiffValueKind::Long:
      values.resize(static_cast<std::size_t>(e->byte_length / 4));
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = read_u32(p + 4 * i, order);
      break;
    case TiffValueKind::Other: break;
  }
  return values;
}

// Reads the first element of a longer list, so 8, 8, 8 gives 8. A zero count is treated as absent,
// because its value position holds no element to read.
std::optional<std::uint64_t> read_tiff_tag_scalar(const TiffDirectory& directory, std::uint16_t tag) {
  const TiffEntry* e = find_tiff_entry(directory, tag);
  if (e == nullptr || e->count == 0) return std::nullopt;
  const std::uint8_t* p = directory.data.data() + e->value_offset;
  switch (e->kind) {
    case TiffValueKind::Byte: return *p;
    case TiffValueKind::Short: return read_u16(p, directory.byte_order);
    case TiffValueKind::Long: return read_u32(p, directory.byte_order);
    case TiffValueKind::Other: break;
  }
  return std::nullopt;
}

// The fallback also stands in for a zero count or a non-integer type. A stored 0 is returned as 0.
std::uint64_t read_tiff_tag_or(const TiffDirectory& directory, std::uint16_t tag, std::uint64_t fallback) {
  return read_tiff_tag_scalar(directory, tag).value_or(fallback);
}

CodecResult<TiffDimensions> check_tiff_dimensions(const TiffDirectory& directory) {
  const auto width = read_tiff_tag_scalar(directory, TAG_IMAGE_WIDTH);
  if (!width) return fail<TiffDimensions>(CodecFault::malformed("TIFF width is missing"));
  const auto height = read_tiff_tag_scalar(directory, TAG_IMAGE_LENGTH);
  if (!height) return fail<TiffDimensions>(CodecFault::malformed("TIFF height is missing"));
  if (*width == 0 || *height == 0) return fail<TiffDimensions>(CodecFault::malformed("TIFF dimensions must be nonzero"));
  // SHORT and LONG values fit 32 bits, so the product fits 64.
  if (exceeds_decompression_bomb_limit(*width, *height))
    return fail<TiffDimensions>(
        CodecFault::dimensions("TIFF dimensions exceed Mavrel's decompression-bomb limit"));
  return TiffDimensions{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

// Works from plain values and reads no directory. The layout's second member is 1 for photometric
// 0 and 0 for photometric 1 in grey of up to 8 bits; in the other layouts it carries the bit
// depth.
CodecResult<TiffPixelLayout> tiff_pixel_layout(std::uint64_t photometric, std::uint64_t samples_per_pixel,
                                               std::uint64_t bits_per_sample, std::uint64_t sample_format,
                                               std::optional<std::span<const std::uint64_t>> color_map) {
  const std::uint64_t p = photometric;
  const std::uint64_t b = bits_per_sample;
  // The cast may drop high bits, but the result is used just where b itself has been matched to a
  // depth of at most 32.
  const auto low_bits = static_cast<std::uint8_t>(b);
  const auto unsupported = [] {
    return fail<TiffPixelLayout>(CodecFault::malformed("unsupported TIFF photometric/sample layout"));
  };
  const bool small_depth = b == 1 || b == 2 || b == 4 || b == 8;
  switch (samples_per_pixel) {
    case 1:
      if ((p == 0 || p == 1) && small_depth) {
        // small_depth limits the index to 1, 2, 4 or 8; the other slots are filler that keeps the
        // table directly indexable.
        static constexpr TiffLayoutKind GREY[9] = {TiffLayoutKind::Gray1, TiffLayoutKind::Gray1,
                                                   TiffLayoutKind::Gray2, TiffLayoutKind::Gray2,
                                                   TiffLayoutKind::Gray4, TiffLayoutKind::Gray4,
                                                   TiffLayoutKind::Gray4, TiffLayoutKind::Gray4,
                                                   TiffLayoutKind::Gray8};
        return TiffPixelLayout{GREY[b], static_cast<std::uint8_t>(p == 0 ? 1 : 0), std::nullopt};
      }
      if (p == 3 && small_depth) {
        if (!color_map) return fail<TiffPixelLayout>(CodecFault::malformed("indexed TIFF contains no color map"));
        TiffPixelLayout layout{TiffLayoutKind::Palette, low_bits, std::nullopt};
        // The map holds all reds, then all greens, then all blues. For 4 bits k is 16, so 48
        // values are needed, with greens from 16 and blues from 32. A shorter map still yields a
        // Palette layout, with no palette set.
        const std::size_t k = std::size_t{1} << b;
        const std::span<const std::uint64_t> m = *color_map;
        if (m.size() >= 3 * k) {
          IndexedPalette palette;
          palette.rgb.resize(3 * k);
          for (std::size_t j = 0; j < k; ++j) {
            // Interleaves the three runs and keeps the high byte of a 16-bit value: 0xFFFF becomes
            // 255 and 0x8000 becomes 128.
            palette.rgb[3 * j] = static_cast<std::uint8_t>(m[j] >> 8);
            palette.rgb[3 * j + 1] = static_cast<std::uint8_t>(m[k + j] >> 8);
            palette.rgb[3 * j + 2] = static_cast<std::uint8_t>(m[2 * k + j] >> 8);
          }
          layout.palette = std::move(palette);
        }
        return layout;
      }
      // Depths up to 8 have returned by now, leaving 16 and 32. The sample format matters just for
      // 32 bits, where 1 and 2 share the integer layout and 3 selects float.
      if (p == 0 || p == 1) {
        if (b == 16) return TiffPixelLayout{TiffLayoutKind::Gray16, low_bits, std::nullopt};
        if (b == 32) {
          if (sample_format == 1 || sample_format == 2)
            return TiffPixelLayout{TiffLayoutKind::Gray32Int, low_bits, std::nullopt};
          if (sample_format == 3) return TiffPixelLayout{TiffLayoutKind::Gray32Float, low_bits, std::nullopt};
          return fail<TiffPixelLayout>(CodecFault::malformed("unsupported TIFF sample format"));
        }
      }
      return unsupported();
    case 2:
      if (p == 1 && b == 8) return TiffPixelLayout{TiffLayoutKind::GrayAlpha, low_bits, std::nullopt};
      return unsupported();
    case 3:
      if (p == 2 && b == 8) return TiffPixelLayout{TiffLayoutKind::Rgb, low_bits, std::nullopt};
      if (p == 6 && b == 8) return TiffPixelLayout{TiffLayoutKind::YCbCr, low_bits, std::nullopt};
      return unsupported();
    case 4:
      if (p == 2 && b == 8) return TiffPixelLayout{TiffLayoutKind::Rgba, low_bits, std::nullopt};
      if (p == 5 && b == 8) return TiffPixelLayout{TiffLayoutKind::Cmyk, low_bits, std::nullopt};
      return unsupported();
    default: return unsupported();
  }
}

// Follows the next-directory offsets and returns the number of distinct offsets visited, with a
// flag that is false when a directory could not be read.
TiffDirectoryCount count_tiff_directories(Input data, std::uint64_t first_offset, ByteOrder byte_order) {
  if (first_offset == 0) return {0, true};
  // A set, not a list: a crafted chain of many overlapping directories must
  // not make the loop check quadratic.
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t offset = first_offset;
  for (;;) {
    // A repeated offset closes the chain without being counted again: 8, 200, then 8 gives 2 and
    // true. Since each further pass needs a new offset, the loop ends.
    if (!visited.insert(offset).second) return {static_cast<std::uint32_t>(visited.size()), true};
    const auto count = static_cast<std::uint32_t>(visited.size());
    // Skip spares copying record values that a count has no use for.
    auto dir = read_tiff_ifd(data, offset, byte_order, TiffRecords::Skip);
    // The unreadable directory is included in the count, as its offset was inserted before the
    // read: a good one at 8 leading to a truncated one gives 2 and false.
    if (!dir) return {count, false};
    if (dir->next_ifd_offset == 0) return {count, true};
    offset = dir->next_ifd_offset;
  }
}

}  // namespace mavrel::codecs::tiff
