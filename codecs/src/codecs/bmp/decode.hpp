#pragma once
// The BMP reader: one BMP file held in memory to one still raster of 8-bit
// channels (packed 1-bit grey, 8-bit grey, 8-bit indexed with its palette,
// RGB or RGBA). Stored rows and the RLE8/RLE4 run-length streams are read;
// whatever follows the pixel data is ignored.
//
// The header reading (`read_bmp_header`) is shared with the BMP probe and,
// through it, with the cursor entries of ICO files: a file that inspects
// also decodes, with the same size and layout.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/layout.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::bmp {

// The largest width and height the decoder accepts.
inline constexpr std::uint32_t MAX_DIMENSION = 16384;

// The depth class of a bits-per-pixel value.
enum class BmpDepth : std::uint8_t { Bits1 = 0, Bits4 = 1, Bits8 = 2, Bits16 = 3, Bits24 = 4, Bits32 = 5 };

// 1, 4, 8, 16, 24 or 32 bits; any other value is `Unsupported`
// "unsupported BMP pixel depth <bits>".
CodecResult<BmpDepth> bmp_depth_from_bits(std::uint32_t bits);

// A read position in the file. The field reads take a little-endian value at
// the position and advance it; when the value does not fit they fail with
// `NeedMore` {position + size}, wrapped `At` {position, "bmp_field"}, and
// leave the position at the end of the input.
struct BmpCursor {
  std::span<const std::uint8_t> input;
  std::uint64_t position = 0;
};

CodecResult<std::uint16_t> read_bmp_u16(BmpCursor& cursor);
CodecResult<std::uint32_t> read_bmp_u32(BmpCursor& cursor);
CodecResult<std::int32_t> read_bmp_i32(BmpCursor& cursor);

// Refuses the compressions this reader does not handle: OS/2 Huffman 1D
// (64-byte header, compression 3, 1/4/8 bits), OS/2 RLE24 (64-byte header,
// compression 4), embedded JPEG and PNG (compression 4 and 5 with a Windows
// header) and every other value from 4 on. A refusal first needs the whole
// DIB header. Compressions 0 to 3 pass otherwise.
CodecResult<void> check_bmp_compression(std::uint64_t input_length, std::uint32_t header_size, std::uint32_t bits,
                                        std::uint32_t compression);

// Channel masks of 16- and 32-bit pixels; 0 means the channel is absent.
struct BmpMasks {
  std::uint32_t red = 0;
  std::uint32_t green = 0;
  std::uint32_t blue = 0;
  std::uint32_t alpha = 0;
};

// `count` colour-table entries of `entry_size` bytes (3: blue, green, red;
// 4: blue, green, red, reserved) from the cursor, each as one word with blue
// in the low byte. The first entry that does not fit fails with `NeedMore`
// "truncated BMP palette", wrapped `At` {that entry's offset, "bmp_palette"};
// nothing is reserved before the input is known to hold the whole table.
CodecResult<std::vector<std::uint32_t>> read_bmp_color_table(BmpCursor& cursor, std::uint64_t count,
                                                             unsigned entry_size);

// Black and white for a two-entry table; entry i = (i, i, i) (i mod 256) for
// any other count. The reserved byte is not looked at; an empty table is not
// grey.
bool is_gray_bmp_palette(std::span<const std::uint32_t> entries);

// The field `mask` selects from `value`, scaled to 8 bits: the top 8 bits of
// a field of 8 or more bits, v * 255 / (2^bits - 1) (truncating) otherwise.
std::uint8_t scale_bmp_channel(std::uint32_t value, std::uint32_t mask);

// Everything the header, the masks and the colour table of a file declare.
struct BmpHeader {
  std::uint32_t pixel_offset = 0;
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  // |height|; `top_down` when the stored height is negative.
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint16_t bits = 0;
  BmpDepth depth = BmpDepth::Bits24;
  std::uint32_t compression = 0;
  BmpMasks masks;
  // Where the colour table starts and its entries (words, blue in the low byte).
  std::uint64_t table_offset = 0;
  std::vector<std::uint32_t> table;
  // The raster decoding produces.
  PixelLayout layout = PixelLayout::Rgb8;

  bool run_length() const { return compression == 1 || compression == 2; }
  // ((bits x width + 31) / 32) x 4.
  std::uint64_t stride() const;
};

// Reads the file header, the DIB header (core header of 12 bytes or the info
// family of 40 bytes and more), the masks and the colour table, and decides
// the layout. Faults carry the structure labels "bmp_signature", "bmp_field",
// "bmp_dib_header", "bmp_bitfields", "bmp_palette" and those of the
// compression check.
CodecResult<BmpHeader> read_bmp_header(std::span<const std::uint8_t> input);

// The palette of a `P8` header: the table as RGB triples; more than 256
// entries fail with `Malformed` "BMP indexed palette contains more than 256
// entries", `At` {the table's offset, "bmp_palette"}. None for other layouts.
CodecResult<std::optional<IndexedPalette>> bmp_header_palette(const BmpHeader& header);

// Decodes one BMP file. With a controller, work is charged once at entry,
// once per 1,024 bytes of stored pixel data and once per output row (stored
// rows), or once per run-length command.
CodecResult<DecodedImage> decode_bmp(std::span<const std::uint8_t> input, LimitsController* controller);

enum class BmpRleMode : std::uint8_t { Rle8, Rle4 };

// Expands a run-length stream (the input from the pixel data offset on) into
// one palette index per pixel: exactly width x height bytes, top row first
// (the stream's rows are reversed unless `top_down`). The stream must cover
// the whole canvas; an end of bitmap before that is `Malformed` "BMP RLE
// stream ended before filling the canvas", and a stream that stops early is
// `NeedMore` with a minimum counted from the start of the file (`base` is
// the pixel data offset). Encoded runs are clipped at the end of the row,
// absolute runs continue into the next; deltas and ends of line fill with
// index 0. The output is allocated only once the stream is known to cover
// the canvas. With a controller, work is charged once per command.
CodecResult<PixelBytes> decode_bmp_rle(std::span<const std::uint8_t> stream, std::uint32_t width, std::uint32_t height,
                                       BmpRleMode mode, bool top_down, std::uint64_t base,
                                       LimitsController* controller);

}  // namespace mavrel::codecs::bmp
