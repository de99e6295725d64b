#pragma once
// The reading side of the classic TIFF container, shared by the TIFF probe,
// decoder and metadata measurement: the 8-byte header, one image file
// directory (IFD) of 12-byte entries, typed reading of tag values, the image
// dimensions under the decompression-bomb limit, the pixel arrangement a
// directory declares, and the walk along the directory chain. BigTIFF is
// recognised and refused. Every reader works on the whole encoded byte slice
// with file offsets counted from its first byte, and checks every position
// before it reads it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/image_metadata.hpp"
#include "support/byte_order.hpp"

namespace mavrel::codecs::tiff {

using Input = std::span<const std::uint8_t>;

// Tag numbers the codec reads or writes.
enum TiffTag : std::uint16_t {
  TAG_IMAGE_WIDTH = 256,
  TAG_IMAGE_LENGTH = 257,
  TAG_BITS_PER_SAMPLE = 258,
  TAG_COMPRESSION = 259,
  TAG_PHOTOMETRIC = 262,
  TAG_STRIP_OFFSETS = 273,
  TAG_SAMPLES_PER_PIXEL = 277,
  TAG_ROWS_PER_STRIP = 278,
  TAG_STRIP_BYTE_COUNTS = 279,
  TAG_PLANAR_CONFIGURATION = 284,
  TAG_PREDICTOR = 317,
  TAG_COLOR_MAP = 320,
  TAG_TILE_WIDTH = 322,
  TAG_TILE_LENGTH = 323,
  TAG_TILE_OFFSETS = 324,
  TAG_TILE_BYTE_COUNTS = 325,
  TAG_EXTRA_SAMPLES = 338,
  TAG_SAMPLE_FORMAT = 339,
};

// Field types.
enum TiffFieldType : std::uint16_t { TYPE_BYTE = 1, TYPE_ASCII = 2, TYPE_SHORT = 3, TYPE_LONG = 4 };

// Compression codes.
inline constexpr std::uint64_t COMPRESSION_NONE = 1;
inline constexpr std::uint64_t COMPRESSION_LZW = 5;
inline constexpr std::uint64_t COMPRESSION_DEFLATE = 8;
inline constexpr std::uint64_t COMPRESSION_DEFLATE_OLD = 32946;
inline constexpr std::uint64_t COMPRESSION_PACKBITS = 32773;

struct TiffHeader {
  ByteOrder byte_order = ByteOrder::LittleEndian;
  std::uint64_t first_ifd_offset = 0;
};

enum class TiffValueKind : std::uint8_t { Byte = 0, Short = 1, Long = 2, Other = 3 };

// One located entry of an integer type (BYTE, SHORT or LONG).
struct TiffEntry {
  std::uint64_t count = 0;
  // Offset of the first value byte (the value field itself when inline).
  std::uint64_t value_offset = 0;
  // Offset of the entry's 4-byte value field.
  std::uint64_t field_offset = 0;
  std::uint64_t byte_length = 0;
  std::uint16_t tag = 0;
  TiffValueKind kind = TiffValueKind::Other;
};

struct TiffTagType {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
};

// One parsed IFD. The values of the decoding tags are only located and are
// read from `data` on demand; every other entry of a known type is copied
// into a record (its tag as the 2 bytes in the file's byte order, its value
// bytes as stored): descriptive tags (ImageDescription, Software, DateTime,
// Artist, the rights notice and the ICC profile) into `metadata_records`,
// the rest into `extra_records` with flag 1.
struct TiffDirectory {
  // One pair per entry, in file order, unknown types included.
  std::vector<TiffTagType> field_types;
  // Every BYTE, SHORT or LONG entry, whatever its tag, in file order.
  std::vector<TiffEntry> entries;
  std::vector<UnrecognisedSegment> extra_records;
  std::vector<KeptSegment> metadata_records;
  // The bytes of the values of the non-decoding tags, which a read that
  // copies records copies (also counted by a read that skips them).
  std::uint64_t record_bytes = 0;
  Input data;
  std::uint64_t next_ifd_offset = 0;
  ByteOrder byte_order = ByteOrder::LittleEndian;
};

enum class TiffLayoutKind : std::uint8_t {
  Gray1 = 0,
  Gray2 = 1,
  Gray4 = 2,
  Gray8 = 3,
  Gray16 = 4,
  GrayAlpha = 5,
  Gray32Int = 6,
  Gray32Float = 7,
  Rgb = 8,
  Rgba = 9,
  Palette = 10,
  Cmyk = 11,
  YCbCr = 12,
};

struct TiffPixelLayout {
  TiffLayoutKind kind = TiffLayoutKind::Gray8;
  // Gray1..Gray8: 1 for WhiteIsZero, else 0. Palette: the index bit depth.
  // Other kinds: the low byte of the bit depth (never consulted).
  std::uint8_t parameter = 0;
  // Palette only, when the colour map holds 3 x 2^bits values: colours only.
  std::optional<IndexedPalette> palette;
};

CodecResult<TiffHeader> read_tiff_header(Input data);
// Whether a directory read copies the records of its non-decoding tags.
// Walks that only need the layout of the chain skip the copies.
enum class TiffRecords : std::uint8_t { Copy, Skip };

// A directory whose copied records would add up to more bytes than the whole
// input (values that overlap one another, repeated over many entries) is
// refused as malformed, so that a small file cannot make the reader copy its
// bytes thousands of times. A read that skips the records counts their bytes
// (record_bytes) and leaves the refusal to its caller
// (tiff_records_fit_input).
CodecResult<TiffDirectory> read_tiff_ifd(Input data, std::uint64_t offset, ByteOrder byte_order,
                                         TiffRecords records = TiffRecords::Copy);

// The refusal of a copying read for a directory read without its records:
// Malformed "TIFF directory values overlap beyond the input length" when
// record_bytes passes the input's length.
CodecResult<void> tiff_records_fit_input(const TiffDirectory& directory);

// The offset just past a directory read at `offset`: its entry count, its
// entries and its next-directory field (saturating).
std::uint64_t tiff_directory_end(const TiffDirectory& directory, std::uint64_t offset);

// The first entry of `tag` among the integer entries, or null.
const TiffEntry* find_tiff_entry(const TiffDirectory& directory, std::uint16_t tag);
// The field type of the first entry of `tag`, whatever its type, or none.
std::optional<std::uint16_t> tiff_field_type(const TiffDirectory& directory, std::uint16_t tag);

// All values of the first integer entry of `tag`, widened to 64 bits; none
// when there is no such entry.
std::optional<std::vector<std::uint64_t>> read_tiff_tag_values(const TiffDirectory& directory, std::uint16_t tag);
// The first value, or `fallback` when the tag is absent or has no value.
std::uint64_t read_tiff_tag_or(const TiffDirectory& directory, std::uint16_t tag, std::uint64_t fallback);
// The first value, or none when the tag is absent or has no value.
std::optional<std::uint64_t> read_tiff_tag_scalar(const TiffDirectory& directory, std::uint16_t tag);

struct TiffDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Width and height, both present and non-zero, of at most 178,956,970 pixels.
CodecResult<TiffDimensions> check_tiff_dimensions(const TiffDirectory& directory);

CodecResult<TiffPixelLayout> tiff_pixel_layout(std::uint64_t photometric, std::uint64_t samples_per_pixel,
                                               std::uint64_t bits_per_sample, std::uint64_t sample_format,
                                               std::optional<std::span<const std::uint64_t>> color_map);

struct TiffDirectoryCount {
  std::uint32_t count = 0;
  bool complete = true;
};
// Counts the directories of the chain from `first_offset`; a loop ends the
// walk as complete, an unreadable directory (counted) as incomplete.
TiffDirectoryCount count_tiff_directories(Input data, std::uint64_t first_offset, ByteOrder byte_order);

// Unsigned integers in a file's byte order; the caller has checked the bounds.
inline std::uint16_t read_u16(const std::uint8_t* p, ByteOrder order) {
  return support::load_u16(p, order == ByteOrder::LittleEndian);
}
inline std::uint32_t read_u32(const std::uint8_t* p, ByteOrder order) {
  return support::load_u32(p, order == ByteOrder::LittleEndian);
}

}  // namespace mavrel::codecs::tiff
