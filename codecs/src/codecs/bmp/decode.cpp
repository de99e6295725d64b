// The BMP reader: header, masks and colour table (shared with the probe),
// then the stored rows, converted straight into the output raster, or the
// run-length stream (decode_rle.cpp).
#include "codecs/bmp/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "support/byte_order.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::bmp {

namespace {

// The field of `size` bytes at the cursor, little-endian.
CodecResult<std::uint32_t> read_field(BmpCursor& cursor, unsigned size, const char* message) {
  // The sum is taken in 64 bits, so a position near the top of the 32-bit range cannot wrap and
  // pass the size check.
  const std::uint64_t end = cursor.position + size;
  if (cursor.input.size() < end) {
    // The start of the field is kept for the fault before the cursor moves to the end. With 20
    // bytes of input and the cursor at 18, a 4-byte field asks for 22 bytes and is reported at 18.
    const std::uint64_t at = cursor.position;
    cursor.position = cursor.input.size();
    return fail_at<std::uint32_t>(CodecFault::need_more(end, message), at, "bmp_field");
  }
  const std::uint8_t* p = cursor.input.data() + cursor.position;
  cursor.position = end;
  // Anything but 2 is loaded as four bytes, so `size` must be 2 or 4 to agree with the bounds
  // check above.
  return size == 2 ? std::uint32_t{support::load_le16(p)} : support::load_le32(p);
}

// Reads one field into `out`, returning the fault from the enclosing function.
#define MAVREL_BMP_READ(out, expr)                                            \
  do {                                                                        \
    auto bmp_field_ = (expr);                                                 \
    if (!bmp_field_) return std::unexpected(std::move(bmp_field_).error());   \
    out = *bmp_field_;                                                        \
  } while (0)

// Structure label shared by the faults that concern the DIB header as a whole or its size,
// dimension, depth and run-length fields.
const char* const HEADER = "bmp_dib_header";

// Entries of the colour table when the header leaves the count at 0.
std::uint64_t default_table_entries(BmpDepth depth) {
  // An indexed depth can address 2^bits entries. The direct-colour depths get 0, so they have a
  // table only when the header declares a count.
  switch (depth) {
    case BmpDepth::Bits1: return 2;
    case BmpDepth::Bits4: return 16;
    case BmpDepth::Bits8: return 256;
    default: return 0;
  }
}

// Picks the output raster from depth, compression, masks and the greyness of the table.
// RowConverter and output_row_bytes both rely on this choice: a layout changed here without the
// matching branch there would write rows of the wrong length.
PixelLayout layout_for(const BmpHeader& h, bool grey) {
  switch (h.depth) {
    case BmpDepth::Bits1:
      // A run-length stream yields one index byte per pixel, never packed
      // bits: such files stay indexed whatever their table.
      return grey && !h.run_length() ? PixelLayout::L1 : PixelLayout::P8;
    case BmpDepth::Bits4: return PixelLayout::P8;
    // Under a grey table index i already is grey level i, so L8 and P8 hold the same bytes and
    // differ only in whether a palette goes with them.
    case BmpDepth::Bits8: return grey ? PixelLayout::L8 : PixelLayout::P8;
    case BmpDepth::Bits16:
    case BmpDepth::Bits24: return PixelLayout::Rgb8;
    case BmpDepth::Bits32:
      // Alpha is output only for bitfield files that declare an alpha mask. The fourth byte of
      // plain 32-bit pixels is dropped.
      return h.compression == 3 && h.masks.alpha != 0 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  }
  return PixelLayout::Rgb8;
}

// ------------------------------------------------------------ row conversion

// One channel mask prepared for the per-pixel scaling.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  // The mask is reduced to the position of its lowest set bit and its count of set bits. 0x07E0
  // gives shift 5 and 6 bits. A zero mask leaves both at 0.
  explicit Channel(std::uint32_t m) : mask(m) {
    if (m != 0) {
      shift = static_cast<unsigned>(std::countr_zero(m));
      bits = static_cast<unsigned>(std::popcount(m >> shift));
    }
  }

  // Needs a nonzero mask, since 0 bits would make the divisor below 0. Decoding keeps to this:
  // read_bmp_header refuses bitfields with a zero colour mask, and the row converter scales alpha
  // only when its mask is set.
  std::uint8_t scale(std::uint32_t value) const {
    const std::uint32_t v = (value & mask) >> shift;
    // Wide fields keep their high bits: the 10-bit value 1023 becomes 1023 >> 2 = 255. Narrow ones
    // are stretched over the full range below: the 5-bit value 31 gives 255, and 16 gives 16 * 255
    // / 31 = 131.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    // A mask with gaps can select a value above 2^bits - 1; it saturates.
    const std::uint64_t scaled = std::uint64_t{v} * 255 / ((std::uint32_t{1} << bits) - 1);
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled, 255));
  }
};

// Converts one stored row into one output row of the header's layout.
struct RowConverter {
  // Held by reference, so the header must outlive the converter, including any use of it by pool
  // tasks.
  const BmpHeader& h;
  Channel red, green, blue, alpha;

  explicit RowConverter(const BmpHeader& header)
      : h(header), red(header.masks.red), green(header.masks.green), blue(header.masks.blue),
        alpha(header.masks.alpha) {}

  // `src` must hold one full stored row and `out` the output_row_bytes of the layout. The operator
  // is const and keeps no state between rows, which lets several threads share one converter.
  void operator()(const std::uint8_t* src, std::uint8_t* out) const {
    const std::uint32_t w = h.width;
    switch (h.depth) {
      case BmpDepth::Bits1:
        if (h.layout == PixelLayout::L1) {
          // The L1 layout is chosen only when index 0 is black, so the packed bits can be taken
          // over as they are. Unused low bits of the last byte are copied too: a width of 10
          // copies 2 bytes, of which 6 bits carry no pixel.
          std::memcpy(out, src, (std::size_t{w} + 7) / 8);
        } else {
          // The leftmost pixel is the highest bit of a byte. Pixel 10 is in src[1], shifted right
          // by 7 - 2 = 5.
          for (std::uint32_t x = 0; x < w; ++x) out[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
        }
        return;
      case BmpDepth::Bits4:
        // The even pixel of a pair is the high nibble: pixel 4 is src[2] >> 4 and pixel 5 is
        // src[2] & 0x0F.
        for (std::uint32_t x = 0; x < w; ++x) out[x] = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
        return;
      case BmpDepth::Bits8: std::memcpy(out, src, w); return;
      case BmpDepth::Bits16:
        for (std::uint32_t x = 0; x < w; ++x, out += 3) {
          const std::uint32_t v = support::load_le16(src + 2 * x);
          out[0] = red.scale(v);
          out[1] = green.scale(v);
          out[2] = blue.scale(v);
        }
        return;
      case BmpDepth::Bits24:
        for (std::uint32_t x = 0; x < w; ++x, src += 3, out += 3) {
          // Stored order is blue, green, red, so the outer two bytes swap places.
          out[0] = src[2];
          out[1] = src[1];
          out[2] = src[0];
        }
        return;
      case BmpDepth::Bits32:
        // These three branches mirror the 32-bit case of layout_for: three output bytes per pixel,
        // or four when a bitfield file has an alpha mask.
        if (h.compression != 3) {
          for (std::uint32_t x = 0; x < w; ++x, src += 4, out += 3) {
            out[0] = src[2];
            out[1] = src[1];
            out[2] = src[0];
          }
        } else if (alpha.mask != 0) {
          for (std::uint32_t x = 0; x < w; ++x, src += 4, out += 4) {
            const std::uint32_t v = support::load_le32(src);
            out[0] = red.scale(v);
            out[1] = green.scale(v);
            out[2] = blue.scale(v);
            out[3] = alpha.scale(v);
          }
        } else {
          for (std::uint32_t x = 0; x < w; ++x, src += 4, out += 3) {
            const std::uint32_t v = support::load_le32(src);
            out[0] = red.scale(v);
            out[1] = green.scale(v);
            out[2] = blue.scale(v);
          }
        }
        return;
    }
  }
};

// Output rows carry no padding beyond the last partial byte of L1: a width of 10 takes 2 bytes as
// L1, 10 as P8 and 30 as Rgb8.
std::uint64_t output_row_bytes(const BmpHeader& h) {
  if (h.layout == PixelLayout::L1) return (std::uint64_t{h.width} + 7) / 8;
  return std::uint64_t{h.width} * layout_bytes_per_pixel(h.layout);
}

// The stored rows of `data` converted into the raster, top row first. The
// raster is allocated once, without a fill: every output row is written
// whole. Without a controller a large image is converted on the pool (the
// rows are independent, so the bytes are the same); with one, on the calling
// thread with a checkpoint before every row.
CodecResult<PixelBytes> convert_stored_rows(const BmpHeader& h, const std::uint8_t* data,
                                            LimitsController* controller) {
  const std::uint64_t stride = h.stride();
  const std::uint64_t row_bytes = output_row_bytes(h);
  PixelBytes pixels = PixelBytes::uninit(static_cast<std::size_t>(row_bytes * h.height));
  const RowConverter convert(h);
  auto source_row = [&](std::uint64_t y) {
    // Bottom-up files store the last row first: with a height of 3, output row 0 comes from stored
    // row 2.
    const std::uint64_t r = h.top_down ? y : h.height - 1 - y;
    return data + r * stride;
  };
  if (controller == nullptr && std::uint64_t{h.width} * h.height >= support::PARALLEL_MIN_PIXELS) {
    auto done = support::parallel_for(h.height, [&](std::size_t begin, std::size_t end) {
      // Each index range writes only its own output rows and the source is only read, so the tasks
      // need no locking.
      for (std::size_t y = begin; y < end; ++y) convert(source_row(y), pixels.data() + y * row_bytes);
    });
    // The conversion itself reports no errors, so a failure here comes from the pool and not from
    // the file. It is thrown instead of being returned as a codec fault.
    if (!done) throw InvariantFailure("BMP row conversion failed on the pool: " + done.error().message);
    return pixels;
  }
  for (std::uint64_t y = 0; y < h.height; ++y) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    convert(source_row(y), pixels.data() + y * row_bytes);
  }
  return pixels;
}

// Tells a stop ordered by the controller from a fault in the data, so that decode_bmp can pass the
// former on without a file position.
bool is_checkpoint_fault(const CodecFault& fault) {
  return fault.kind() == CodecFault::Kind::Cancelled || fault.kind() == CodecFault::Kind::WorkBudgetExceeded;
}

}  // namespace

// The fault carries no offset, because the field lies at different places in the two header
// families. read_bmp_header adds it.
CodecResult<BmpDepth> bmp_depth_from_bits(std::uint32_t bits) {
  switch (bits) {
    case 1: return BmpDepth::Bits1;
    case 4: return BmpDepth::Bits4;
    case 8: return BmpDepth::Bits8;
    case 16: return BmpDepth::Bits16;
    case 24: return BmpDepth::Bits24;
    case 32: return BmpDepth::Bits32;
    default: break;
  }
  return std::unexpected(CodecFault::unsupported("unsupported BMP pixel depth " + std::to_string(bits)));
}

CodecResult<std::uint16_t> read_bmp_u16(BmpCursor& cursor) {
  auto v = read_field(cursor, 2, "truncated BMP 16-bit field");
  if (!v) return std::unexpected(std::move(v).error());
  // Narrowing loses nothing, because a 2-byte read yields at most 0xFFFF.
  return static_cast<std::uint16_t>(*v);
}

CodecResult<std::uint32_t> read_bmp_u32(BmpCursor& cursor) {
  return read_field(cursor, 4, "truncated BMP 32-bit field");
}

CodecResult<std::int32_t> read_bmp_i32(BmpCursor& cursor) {
  auto v = read_field(cursor, 4, "truncated BMP signed field");
  if (!v) return std::unexpected(std::move(v).error());
  // The bits are reinterpreted as two's complement: 0xFFFFFFFF becomes -1. This is how a negative,
  // top-down height reaches read_bmp_header.
  return static_cast<std::int32_t>(*v);
}

CodecResult<void> check_bmp_compression(std::uint64_t input_length, std::uint32_t header_size, std::uint32_t bits,
                                        std::uint32_t compression) {
  // The same value means different things by header family, so the size decides: 4 is RLE24 under
  // a 64-byte header and an embedded JPEG under the Windows sizes.
  const bool os2 = header_size == 64;
  const bool indexed = bits == 1 || bits == 4 || bits == 8;
  const bool windows = header_size == 40 || header_size == 52 || header_size == 56 || header_size == 108 ||
                       header_size == 124;
  const char* name = nullptr;
  const char* identity = nullptr;
  // Tested before the general pass for values up to 3, which would otherwise let this case through
  // as bitfields. With 16 bits or more, compression 3 does pass.
  if (os2 && compression == 3 && indexed) {
    name = "OS/2 Huffman 1D";
    identity = "bmp_compression_os2_huffman_1d";
  } else if (compression <= 3) {
    return {};
  } else if (os2 && compression == 4) {
    name = "OS/2 RLE24";
    identity = "bmp_compression_os2_rle24";
  } else if (windows && compression == 4) {
    name = "embedded JPEG";
    identity = "bmp_compression_jpeg";
  } else if (windows && compression == 5) {
    name = "embedded PNG";
    identity = "bmp_compression_png";
  } else {
    name = "unknown compression";
    identity = "bmp_compression_unknown";
  }
  const std::uint64_t header_end = 14 + std::uint64_t{header_size};
  // A short input asks for more bytes before the compression is refused, so the final verdict is
  // given only on a complete header.
  if (input_length < header_end) {
    return fail_at<void>(CodecFault::need_more(header_end, "truncated BMP DIB header"), 14, HEADER);
  }
  std::string message = "unsupported BMP ";
  message.append(name)
      .append(" (compression ")
      .append(std::to_string(compression))
      .append(", DIB header ")
      .append(std::to_string(header_size))
      .append(")");
  // 30 is the file offset of the compression field.
  return fail_at<void>(CodecFault::unsupported(std::move(message)), 30, identity);
}

CodecResult<std::vector<std::uint32_t>> read_bmp_color_table(BmpCursor& cursor, std::uint64_t count,
                                                             unsigned entry_size) {
  const std::uint64_t start = cursor.position;
  const std::uint64_t size = cursor.input.size();
  // Counts the whole entries that fit. With the table at 54, 60 bytes of input and 4-byte entries,
  // one fits, so a count of 2 fails at 58 and asks for 62 bytes. Comparing counts before the
  // vector is made keeps a huge declared count from causing a huge allocation.
  const std::uint64_t fit = start >= size ? 0 : (size - start) / entry_size;
  if (fit < count) {
    const std::uint64_t at = start + fit * entry_size;
    cursor.position = size;
    return fail_at<std::vector<std::uint32_t>>(CodecFault::need_more(at + entry_size, "truncated BMP palette"), at,
                                               "bmp_palette");
  }
  std::vector<std::uint32_t> entries(static_cast<std::size_t>(count));
  const std::uint8_t* p = cursor.input.data() + start;
  for (std::size_t i = 0; i < entries.size(); ++i, p += entry_size) {
    // Three-byte entries leave the top byte 0, while four-byte ones keep their reserved byte
    // there. Code that compares entries therefore has to mask it off.
    entries[i] = entry_size == 4 ? support::load_le32(p) : support::load_le24(p);
  }
  cursor.position = start + count * entry_size;
  return entries;
}

bool is_gray_bmp_palette(std::span<const std::uint32_t> entries) {
  if (entries.empty()) return false;
  // Order matters: white followed by black is not grey, as the packed bits would then come out
  // inverted.
  if (entries.size() == 2) return (entries[0] & 0xFFFFFF) == 0 && (entries[1] & 0xFFFFFF) == 0xFFFFFF;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(i & 0xFF);
    // The level is repeated in all three channels: entry 0x80 must be 0x808080, and entry 256 must
    // be black again.
    if ((entries[i] & 0xFFFFFF) != (v | (v << 8) | (v << 16))) return false;
  }
  return true;
}

std::uint8_t scale_bmp_channel(std::uint32_t value, std::uint32_t mask) { return Channel(mask).scale(value); }

// Rows are padded to a multiple of 4 bytes. Five 24-bit pixels take 120 bits: (120 + 31) / 32 = 4
// words, or 16 bytes, one of them padding.
std::uint64_t BmpHeader::stride() const { return (std::uint64_t{bits} * width + 31) / 32 * 4; }

// Fields are read strictly in file order through one cursor, and a fault ends the reading at once,
// so the order of the checks decides which fault a file with several problems reports.
CodecResult<BmpHeader> read_bmp_header(std::span<const std::uint8_t> input) {
  if (input.size() < 2) {
    return fail_at<BmpHeader>(CodecFault::need_more(2, "truncated BMP file signature"), 0, "bmp_signature");
  }
  if (input[0] != 'B' || input[1] != 'M') {
    return fail_at<BmpHeader>(CodecFault::malformed("invalid BMP file signature"), 0, "bmp_signature");
  }
  if (input.size() < 6) {
    return fail_at<BmpHeader>(CodecFault::need_more(6, "truncated BMP 32-bit field"), 2, "bmp_field");
  }
  BmpHeader h;
  // Starts at the pixel data offset, passing over the file size and reserved fields, whose values
  // are not used.
  BmpCursor cursor{input, 10};
  MAVREL_BMP_READ(h.pixel_offset, read_bmp_u32(cursor));
  MAVREL_BMP_READ(h.header_size, read_bmp_u32(cursor));

  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t colours_used = 0;
  unsigned entry_size = 4;
  // Takes the fields that have no effect on decoding. They are still read, because the reads
  // advance the cursor and detect truncation.
  std::uint32_t ignored = 0;
  // The 12-byte header has unsigned 16-bit dimensions, hence no top-down form, and no compression
  // field, so compression stays 0. Its table entries have three bytes instead of four.
  if (h.header_size == 12) {
    MAVREL_BMP_READ(width, read_bmp_u16(cursor));
    MAVREL_BMP_READ(height, read_bmp_u16(cursor));
    MAVREL_BMP_READ(ignored, read_bmp_u16(cursor));  // planes
    MAVREL_BMP_READ(h.bits, read_bmp_u16(cursor));
    entry_size = 3;
  } else if (h.header_size < 40) {
    return fail_at<BmpHeader>(
        CodecFault::unsupported("unsupported BMP DIB header size " + std::to_string(h.header_size)), 14, HEADER);
  } else {
    MAVREL_BMP_READ(width, read_bmp_i32(cursor));
    MAVREL_BMP_READ(height, read_bmp_i32(cursor));
    MAVREL_BMP_READ(ignored, read_bmp_u16(cursor));  // planes
    MAVREL_BMP_READ(h.bits, read_bmp_u16(cursor));
    MAVREL_BMP_READ(h.compression, read_bmp_u32(cursor));
    MAVREL_BMP_READ(ignored, read_bmp_u32(cursor));  // image size
    MAVREL_BMP_READ(ignored, read_bmp_i32(cursor));  // horizontal resolution
    MAVREL_BMP_READ(ignored, read_bmp_i32(cursor));  // vertical resolution
    MAVREL_BMP_READ(colours_used, read_bmp_u32(cursor));
    MAVREL_BMP_READ(ignored, read_bmp_u32(cursor));  // important colours
  }
  (void)ignored;

  if (width < 1) return fail_at<BmpHeader>(CodecFault::malformed("BMP width must be positive"), 18, HEADER);
  h.top_down = height < 0;
  // The 64-bit type makes the negation valid even for -2147483648, which the bound below then
  // refuses.
  const std::int64_t rows = height < 0 ? -height : height;
  if (width > MAX_DIMENSION || rows < 1 || rows > MAX_DIMENSION) {
    return fail_at<BmpHeader>(CodecFault::malformed("BMP dimensions are empty or exceed the supported bounds"), 18,
                              HEADER);
  }
  h.width = static_cast<std::uint32_t>(width);
  h.height = static_cast<std::uint32_t>(rows);

  auto depth = bmp_depth_from_bits(h.bits);
  // The depth field is at offset 24 after 16-bit dimensions and at 28 after 32-bit ones.
  if (!depth) return fail_at<BmpHeader>(std::move(depth).error(), h.header_size == 12 ? 24 : 28, HEADER);
  h.depth = *depth;

  MAVREL_CODEC_TRY(check_bmp_compression(input.size(), h.header_size, h.bits, h.compression));
  if (h.run_length() && h.bits >= 16) {
    return fail_at<BmpHeader>(CodecFault::malformed("BMP RLE compression requires indexed pixels"), 30, HEADER);
  }

  if (h.compression == 3) {
    // The masks start at 54 in both forms: directly after a 40-byte header, or as fields inside a
    // longer one.
    cursor.position = 54;
    MAVREL_BMP_READ(h.masks.red, read_bmp_u32(cursor));
    MAVREL_BMP_READ(h.masks.green, read_bmp_u32(cursor));
    MAVREL_BMP_READ(h.masks.blue, read_bmp_u32(cursor));
    // The alpha word is at 66, which lies inside the header only from 56 bytes on. After a shorter
    // header that offset already belongs to what follows the masks.
    if (h.bits == 32 && h.header_size >= 56) MAVREL_BMP_READ(h.masks.alpha, read_bmp_u32(cursor));
    if (h.masks.red == 0 || h.masks.green == 0 || h.masks.blue == 0) {
      return fail_at<BmpHeader>(CodecFault::unsupported("unsupported BMP bitfields layout"), 54, "bmp_bitfields");
    }
  } else if (h.depth == BmpDepth::Bits16) {
    // Without bitfields, 16-bit pixels have five bits per channel with red highest, and the top
    // bit is unused.
    h.masks = BmpMasks{0x7C00, 0x03E0, 0x001F, 0};
  }

  // The larger value covers both mask positions. A 40-byte header with three masks ends at 54 but
  // its table starts at 66; with a 124-byte header the cursor stops inside the header and the
  // table starts at 138.
  h.table_offset = std::max<std::uint64_t>(14 + std::uint64_t{h.header_size}, cursor.position);
  cursor.position = h.table_offset;
  // A declared count applies to direct-colour files too: their table is read and must be complete,
  // though it does not become a palette.
  const std::uint64_t entries = colours_used != 0 ? colours_used : default_table_entries(h.depth);
  MAVREL_BMP_READ(h.table, read_bmp_color_table(cursor, entries, entry_size));

  // The black-and-white rule of two-entry tables belongs to 1-bit rows, kept
  // as packed bits; 8-bit rows are kept as their index bytes, which are grey
  // levels only under a table whose entry i is grey i (read as grey, the
  // white of a two-entry black and white table would become level 1).
  const bool grey = h.depth == BmpDepth::Bits8 && h.table.size() == 2 ? false : is_gray_bmp_palette(h.table);
  if (grey && h.depth == BmpDepth::Bits4) {
    return fail_at<BmpHeader>(CodecFault::malformed("Mavrel rejects four-bit BMP grayscale palettes"),
                              cursor.position, "bmp_palette");
  }
  // Must come after depth, compression and masks are set, since layout_for reads them from the
  // header.
  h.layout = layout_for(h, grey);
  return h;
}

CodecResult<std::optional<IndexedPalette>> bmp_header_palette(const BmpHeader& header) {
  if (header.layout != PixelLayout::P8) return std::optional<IndexedPalette>{};
  // Checked before the triples are built: a table of more than 256 entries
  // is refused without copying it.
  if (header.table.size() > 256) {
    return fail_at<std::optional<IndexedPalette>>(
        CodecFault::malformed("BMP indexed palette contains more than 256 entries"), header.table_offset,
        "bmp_palette");
  }
  std::vector<std::uint8_t> rgb;
  rgb.reserve(header.table.size() * 3);
  for (std::uint32_t entry : header.table) {
    // The words have blue in the low byte, so taking them from the high end gives red, green,
    // blue: 0x00FF8000 becomes FF, 80, 00.
    rgb.push_back(static_cast<std::uint8_t>(entry >> 16));
    rgb.push_back(static_cast<std::uint8_t>(entry >> 8));
    rgb.push_back(static_cast<std::uint8_t>(entry));
  }
  auto palette = IndexedPalette::create(std::move(rgb), {});
  if (!palette) {
    // A refusal by the palette type is reported with the same text and place as the count check
    // above.
    return fail_at<std::optional<IndexedPalette>>(
        CodecFault::malformed("BMP indexed palette contains more than 256 entries"), header.table_offset,
        "bmp_palette");
  }
  return std::optional<IndexedPalette>(std::move(*palette));
}

// Control splits after the header: run-length files go through decode_bmp_rle, the others through
// convert_stored_rows. The input is only borrowed, while the returned image owns its pixels and
// palette.
CodecResult<DecodedImage> decode_bmp(std::span<const std::uint8_t> input, LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  auto header = read_bmp_header(input);
  if (!header) return std::unexpected(std::move(header).error());
  const BmpHeader& h = *header;

  DecodedImage image;
  image.width = h.width;
  image.height = h.height;
  image.layout = h.layout;
  image.color_type = layout_color_type(h.layout);

  if (h.run_length()) {
    // An offset beyond the input gives an empty stream. decode_bmp_rle then asks for more bytes,
    // counted from the declared offset passed as its base.
    const std::uint64_t from = std::min<std::uint64_t>(h.pixel_offset, input.size());
    auto indices = decode_bmp_rle(input.subspan(static_cast<std::size_t>(from)), h.width, h.height,
                                  h.compression == 1 ? BmpRleMode::Rle8 : BmpRleMode::Rle4, h.top_down,
                                  h.pixel_offset, controller);
    if (!indices) {
      CodecFault fault = std::move(indices).error();
      // Cancellation and an exhausted budget are returned bare, as on the stored-row path; only
      // faults of the stream get the offset and label.
      if (is_checkpoint_fault(fault)) return std::unexpected(std::move(fault));
      return fail_at<DecodedImage>(std::move(fault), h.pixel_offset, "bmp_rle");
    }
    // Built after the stream is expanded, so a faulty stream is reported ahead of an oversized
    // table.
    auto palette = bmp_header_palette(h);
    if (!palette) return std::unexpected(std::move(palette).error());
    image.palette = std::move(*palette);
    image.pixels = std::move(*indices);
    return image;
  }

  // Stored rows: the whole pixel data must be present before anything is
  // allocated for it.
  const std::uint64_t data_bytes = h.stride() * h.height;
  const std::uint64_t data_end = std::uint64_t{h.pixel_offset} + data_bytes;
  if (input.size() < data_end) {
    return fail_at<DecodedImage>(CodecFault::need_more(data_end, "truncated BMP pixel data"), h.pixel_offset,
                                 "bmp_pixels");
  }
  if (controller != nullptr) {
    // The stored data is charged in units of 1,024 bytes.
    for (std::uint64_t done = 0; done < data_bytes; done += 1024) {
      MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    }
  }
  // Comes before the conversion, so a file with too many entries is refused without allocating its
  // raster.
  auto palette = bmp_header_palette(h);
  if (!palette) return std::unexpected(std::move(palette).error());
  // The size check above is what allows the offset to be added to the pointer and the rows to be
  // read without further bounds checks.
  auto pixels = convert_stored_rows(h, input.data() + h.pixel_offset, controller);
  if (!pixels) return std::unexpected(std::move(pixels).error());
  image.palette = std::move(*palette);
  image.pixels = std::move(*pixels);
  return image;
}

}  // namespace mavrel::codecs::bmp

#undef MAVREL_BMP_READ
