// The TIFF writer.
#include "codecs/tiff/encode.hpp"

#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "codecs/compression/zcompress/zcompress.hpp"
#include "codecs/tiff/directory.hpp"
#include "codecs/tiff/lzw.hpp"
#include "codecs/tiff/packbits.hpp"
#include "codecs/tiff/predictor.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::tiff {

namespace {

using Bytes = std::vector<std::uint8_t>;

// What is written for one pixel layout.
struct LayoutRow {
  // Photometric interpretation as TIFF numbers it: 1 is gray with zero as black, 2 is RGB, 5 is
  // CMYK.
  std::uint16_t photometric;
  std::uint16_t samples;
  // Bits of one sample, not of a pixel: Rgb8 has 8 here, not 24.
  std::uint16_t bits;
  bool bits_entry;     // a BitsPerSample entry (not for 1-bit images)
  bool extra_samples;  // ExtraSamples 2 (unassociated alpha)
  // 2 marks signed integers and 3 floating point. Without the entry a reader assumes unsigned
  // integers, which is why only I32 and F32 set it.
  std::uint16_t sample_format;  // 0: no SampleFormat entry
};

// The initialisers follow the field order of LayoutRow. A layout without a row comes back empty,
// and plan_limits turns that into the Unsupported refusal.
std::optional<LayoutRow> layout_row(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L1: return LayoutRow{1, 1, 1, false, false, 0};
    case PixelLayout::L8: return LayoutRow{1, 1, 8, true, false, 0};
    case PixelLayout::La8: return LayoutRow{1, 2, 8, true, true, 0};
    case PixelLayout::Rgb8: return LayoutRow{2, 3, 8, true, false, 0};
    case PixelLayout::Rgba8: return LayoutRow{2, 4, 8, true, true, 0};
    case PixelLayout::Cmyk8: return LayoutRow{5, 4, 8, true, false, 0};
    case PixelLayout::L16: return LayoutRow{1, 1, 16, true, false, 0};
    case PixelLayout::F32: return LayoutRow{1, 1, 32, true, false, 3};
    case PixelLayout::I32: return LayoutRow{1, 1, 32, true, false, 2};
    default: return std::nullopt;
  }
}

// Appends the low 16 bits of `v`, low byte first; higher bits are dropped by the casts.
void push16(support::FileBytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The low half goes first, so 0x12345678 is stored as 78 56 34 12.
void push32(support::FileBytes& out, std::uint32_t v) {
  push16(out, v & 0xFFFF);
  push16(out, v >> 16);
}

// One entry whose 4-byte value field holds `value` (a LONG, an offset, or
// values packed by the caller).
void write_entry(support::FileBytes& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                 std::uint32_t value) {
  // The four fields add up to 12 bytes, the entry size that directory_size counts on.
  push16(out, tag);
  push16(out, type);
  push32(out, count);
  push32(out, value);
}

// A SHORT entry of one value: the value in the field's first 2 bytes, then 2 zero bytes.
void write_short(support::FileBytes& out, std::uint16_t tag, std::uint16_t value) {
  // In little-endian order the low half of the widened value comes first, so a SHORT lands at the
  // start of the field without a shift.
  write_entry(out, tag, TYPE_SHORT, 1, value);
}

enum class Coding : std::uint8_t { None, Lzw, Deflate, PackBits };

std::uint16_t compression_code(Coding coding) {
  switch (coding) {
    case Coding::Lzw: return 5;
    case Coding::Deflate: return 8;
    case Coding::PackBits: return 32773;
    case Coding::None: break;
  }
  // Coding::None leaves the switch and gets 1, TIFF's code for uncompressed data.
  return 1;
}

Coding coding_of(std::uint8_t setting) {
  switch (setting) {
    case 1: return Coding::Lzw;
    case 2: return Coding::Deflate;
    case 3: return Coding::PackBits;
    // 0, 4 and every unlisted setting mean no compression; none of them is an error.
    default: return Coding::None;
  }
}

// A null controller counts as success, so encode_tiff can call this without testing the pointer
// first.
inline CodecResult<void> checkpoint(LimitsController* controller) {
  if (controller == nullptr) return {};
  return LimitsController::checkpoint(controller);
}

// Classic TIFF stores offsets in 32 bits. Sizes are compared with >=, so the largest file allowed
// has 4,294,967,295 bytes.
constexpr std::uint64_t CLASSIC_LIMIT = std::uint64_t{1} << 32;

// The directory of a file: its entry count, its size and the size of the
// BitsPerSample array.
struct DirectorySize {
  std::uint32_t entry_count;
  std::uint64_t ifd_size;
  std::uint64_t array_size;
};

// Must agree entry for entry with what encode_tiff writes, because offsets are computed from this
// size before any entry exists. Eight entries are unconditional and the rest follow the same
// conditions as the writes. Rgba8 with differencing has 9 + 1 + 1 + 1 = 12 entries.
DirectorySize directory_size(const LayoutRow& row, bool differenced) {
  const std::uint32_t entry_count = (row.bits_entry ? 9 : 8) + (row.samples > 1 ? 1 : 0) + (differenced ? 1 : 0) +
                                    (row.extra_samples ? 1 : 0) + (row.sample_format != 0 ? 1 : 0);
  // The 6 bytes are the 2-byte entry count and the 4-byte next-directory offset, so 12 entries
  // take 150 bytes. Up to two SHORT depths fit in the entry's own value field; from three samples
  // on they need an array outside it, 6 bytes for Rgb8.
  return {entry_count, 12 * std::uint64_t{entry_count} + 6, row.samples > 2 ? 2 * std::uint64_t{row.samples} : 0};
}

// What encode_tiff refuses before it reads a pixel, in its order: the
// layout, the predictor's bit depths, and the format's limits that do not
// depend on the coded strip (the sides of a compressed file, the whole size
// of an uncompressed one). The layout's row and whether the strip is
// differenced.
CodecResult<std::pair<LayoutRow, bool>> plan_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                                    std::uint8_t predictor, std::uint8_t compression) {
  const std::optional<LayoutRow> row = layout_row(layout);
  if (!row) return std::unexpected(CodecFault::unsupported("TIFF cannot encode this image mode"));
  const Coding coding = coding_of(compression);
  const bool predict_setting = predictor == 1;
  // Of the depths in layout_row only the 1-bit one fails here. The setting is refused even when no
  // compression is chosen and the strip would not be differenced anyway.
  if (predict_setting && row->bits != 8 && row->bits != 16 && row->bits != 32)
    return std::unexpected(CodecFault::unsupported("TIFF horizontal prediction is incompatible with this bit depth"));
  // Differencing only where it pays off before a dictionary or Deflate coder;
  // the Predictor tag is written exactly when the strip is differenced.
  const bool differenced = predict_setting && (coding == Coding::Lzw || coding == Coding::Deflate);
  // A compressed file stores its sides as SHORT values, hence the 65,535 bound. Its total size is
  // unknown until the strip is coded, so encode_tiff checks that afterwards.
  if (coding != Coding::None) {
    if (width > 65535) return std::unexpected(CodecFault::dimensions("compressed TIFF width exceeds format limits"));
    if (height > 65535) return std::unexpected(CodecFault::dimensions("compressed TIFF height exceeds format limits"));
  } else {
    const DirectorySize dir = directory_size(*row, differenced);
    // An absent byte length is refused with the same message as a file that is too large.
    const auto pixels = raster_byte_length(layout, width, height);
    if (!pixels || 8 + dir.ifd_size + dir.array_size + *pixels >= CLASSIC_LIMIT)
      return std::unexpected(CodecFault::dimensions("TIFF output exceeds classic format limits"));
  }
  return std::pair{*row, differenced};
}

}  // namespace

// Runs the same plan_limits as encode_tiff and drops the plan, so both give the same refusal for
// the same arguments.
CodecResult<void> check_tiff_limits(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                                    std::uint8_t predictor, std::uint8_t compression) {
  auto planned = plan_limits(layout, width, height, predictor, compression);
  if (!planned) return std::unexpected(std::move(planned).error());
  return {};
}

CodecResult<support::FileBytes> encode_tiff(const DecodedImage& image, std::uint8_t predictor,
                                            std::uint8_t compression, LimitsController* controller) {
  MAVREL_CODEC_TRY(checkpoint(controller));
  // Validation precedes the limits, so an image that fails both reports the validation error.
  if (auto valid = validate_decoded_raster(image); !valid)
    return std::unexpected(CodecFault::from_codec_error(std::move(valid).error()));
  MAVREL_CODEC_TRY(checkpoint(controller));

  // The size limits come before the strip is differenced or coded.
  auto planned = plan_limits(image.layout, image.width, image.height, predictor, compression);
  if (!planned) return std::unexpected(std::move(planned).error());
  // Points into `planned`, which has to stay alive and unmoved until the last entry is written.
  const LayoutRow* row = &planned->first;
  const Coding coding = coding_of(compression);
  const bool differenced = planned->second;

  MAVREL_CODEC_TRY(checkpoint(controller));
  const std::uint64_t width = image.width;
  const std::uint64_t height = image.height;
  // 1-bit rows are padded to whole bytes: a width of 10 takes 2 bytes, while 10 pixels of Rgb8
  // take 30.
  const std::uint64_t row_bytes = row->bits == 1 ? (width + 7) / 8 : width * row->samples * (row->bits / 8);
  std::span<const std::uint8_t> pixels = image.pixel_bytes();
  Bytes differences;
  // The image is const, so differencing works on a copy. `pixels` then views that copy, which is
  // why `differences` is declared outside this block.
  if (differenced) {
    differences.assign(pixels.begin(), pixels.end());
    MAVREL_CODEC_TRY(apply_tiff_predictor(differences, row_bytes, row->samples, row->bits, controller));
    pixels = differences;
  }

  // The coded strip, held by whichever coder made it.
  Bytes coded_strip;
  support::FileBytes deflated_strip;
  // Only a view: the two buffers above own the bytes and must outlive it. It stays empty without
  // compression, where `pixels` is written directly.
  std::span<const std::uint8_t> packed;
  switch (coding) {
    case Coding::Lzw: {
      auto coded = tiff_lzw_compress(pixels, controller);
      if (!coded) return std::unexpected(std::move(coded).error());
      coded_strip = std::move(*coded);
      packed = coded_strip;
      break;
    }
    case Coding::Deflate: {
      MAVREL_CODEC_TRY(checkpoint(controller));
      auto coded = compression::zlib_compress(pixels, row_bytes, height, controller, 16383);
      if (!coded) return std::unexpected(std::move(coded).error());
      deflated_strip = std::move(*coded);
      packed = deflated_strip;
      break;
    }
    case Coding::PackBits: {
      // TIFF packs each row separately, so the coder needs the row length.
      auto coded = tiff_packbits_compress(pixels, row_bytes, controller);
      if (!coded) return std::unexpected(std::move(coded).error());
      coded_strip = std::move(*coded);
      packed = coded_strip;
      break;
    }
    case Coding::None: break;
  }
  MAVREL_CODEC_TRY(checkpoint(controller));

  // Takes the same row and flag as plan_limits did, so an uncompressed file gets the size already
  // checked there.
  const DirectorySize dir = directory_size(*row, differenced);
  const std::uint32_t entry_count = dir.entry_count;
  const std::uint64_t ifd_size = dir.ifd_size;
  const std::uint64_t array_size = dir.array_size;
  const bool compressed = coding != Coding::None;
  std::uint64_t ifd_offset = 8;
  std::uint64_t strip_offset = 0;
  std::uint64_t strip_length = 0;
  std::uint64_t file_size = 0;
  // A compressed file is laid out as header, strip, directory, depth array; an uncompressed one as
  // header, directory, depth array, strip.
  if (compressed) {
    strip_offset = 8;
    strip_length = packed.size();
    // TIFF wants a directory to begin at an even offset. A strip of 101 bytes ends at 109, so one
    // pad byte moves the directory to 110.
    ifd_offset = 8 + strip_length + (strip_length & 1);
    file_size = ifd_offset + ifd_size + array_size;
  } else {
    // For a 10 x 10 L8 image the 9 entries give a 114-byte directory and no array: the strip
    // starts at 122 and the file has 222 bytes.
    strip_offset = 8 + ifd_size + array_size;
    strip_length = pixels.size();
    file_size = strip_offset + strip_length;
  }
  // The first size check for a compressed file. Past it, every offset and length below fits the
  // 32-bit casts.
  if (file_size >= CLASSIC_LIMIT)
    return std::unexpected(CodecFault::dimensions("TIFF output exceeds classic format limits"));

  support::FileBytes out;
  out.reserve(static_cast<std::size_t>(file_size));
  // Comes after the reserve, so that the range handed over has its capacity although `out` is
  // still empty.
  support::prefault_for_writing(out.data(), static_cast<std::size_t>(file_size));
  // "II" declares little-endian order, the order push16 and push32 write.
  out.push_back('I');
  out.push_back('I');
  push16(out, 42);
  push32(out, static_cast<std::uint32_t>(ifd_offset));
  if (compressed) {
    out.insert(out.end(), packed.begin(), packed.end());
    // The pad byte counted in ifd_offset; strip_length leaves it out.
    if (packed.size() & 1) out.push_back(0);
  }

  const std::uint64_t array_offset = ifd_offset + ifd_size;
  // SHORT is enough for compressed files because plan_limits capped their sides at 65,535.
  const std::uint16_t size_type = compressed ? TYPE_SHORT : TYPE_LONG;
  // The entries below must match this count and stay in ascending tag order, as TIFF requires.
  push16(out, entry_count);
  write_entry(out, TAG_IMAGE_WIDTH, size_type, 1, static_cast<std::uint32_t>(width));
  write_entry(out, TAG_IMAGE_LENGTH, size_type, 1, static_cast<std::uint32_t>(height));
  // One depth sits in the value field, two share it (La8 gives 0x00080008), and three or more are
  // replaced by the offset of the array behind the directory.
  if (row->bits_entry) {
    if (row->samples == 1)
      write_short(out, TAG_BITS_PER_SAMPLE, row->bits);
    else if (row->samples == 2)
      write_entry(out, TAG_BITS_PER_SAMPLE, TYPE_SHORT, 2, row->bits | (std::uint32_t{row->bits} << 16));
    else
      write_entry(out, TAG_BITS_PER_SAMPLE, TYPE_SHORT, row->samples, static_cast<std::uint32_t>(array_offset));
  }
  write_short(out, TAG_COMPRESSION, compression_code(coding));
  write_short(out, TAG_PHOTOMETRIC, row->photometric);
  write_entry(out, TAG_STRIP_OFFSETS, TYPE_LONG, 1, static_cast<std::uint32_t>(strip_offset));
  if (row->samples > 1) write_short(out, TAG_SAMPLES_PER_PIXEL, row->samples);
  // Rows per strip equal to the height make the whole image one strip, so its offset and byte
  // count each fit in their entry.
  write_entry(out, TAG_ROWS_PER_STRIP, size_type, 1, static_cast<std::uint32_t>(height));
  write_entry(out, TAG_STRIP_BYTE_COUNTS, TYPE_LONG, 1, static_cast<std::uint32_t>(strip_length));
  // 1 means the samples of a pixel are stored together, not in separate planes.
  write_short(out, TAG_PLANAR_CONFIGURATION, 1);
  if (differenced) write_short(out, TAG_PREDICTOR, 2);
  if (row->extra_samples) write_short(out, TAG_EXTRA_SAMPLES, 2);
  if (row->sample_format != 0) write_short(out, TAG_SAMPLE_FORMAT, row->sample_format);
  // A next-directory offset of zero ends the chain after this one directory.
  push32(out, 0);
  // Lands exactly at array_offset, since the directory has just ended.
  if (array_size > 0)
    for (std::uint16_t s = 0; s < row->samples; ++s) push16(out, row->bits);
  // A compressed file is already complete here. Otherwise `out` ends at strip_offset, and growing
  // it to file_size leaves exactly the room the pixels need.
  if (!compressed) {
    const std::size_t at = out.size();
    out.resize(static_cast<std::size_t>(file_size));
    support::copy_bytes(out.data() + at, pixels.data(), pixels.size());
  }
  return out;
}

}  // namespace mavrel::codecs::tiff
