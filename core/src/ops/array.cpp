/*
 * Turns plain bytes or array elements into images in two layers. The lower one, from_raw_bytes,
 * has check find the mode, size and byte count, and build then expands, decodes or adopts the
 * bytes into a typed buffer. The upper one starts with parse_array_interface, which maps a shape
 * and type string to a description; image_from_array packs or widens the elements where the
 * description asks for it and hands the result down. Errors travel back as CoreResult values, and
 * the public functions that allocate samples turn std::bad_alloc into MemoryError. The constant
 * tables are the only data the calls share.
 */
#include "ops/array.hpp"

#include <array>
#include <bit>
#include <string>
#include <cstring>
#include <new>
#include <optional>

#include "compute/materialized.hpp"
#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::ops::array {
namespace {

using image::CoreImage;
using raster::DynamicTag;

// One accepted mode. check takes the byte count from bytes_per_pixel, and build picks the decoding
// path from bytes_per_pixel, tag and indexed, so these must agree within a row.
struct RawMode {
  std::string_view name;
  std::uint8_t bytes_per_pixel;  // 0 for the bilevel mode "1"
  // Storage the samples end up in; ImageLuma16 also selects the path that joins byte pairs.
  DynamicTag tag;
  bool indexed;
  // Read by native alone, so it has no effect on an indexed row.
  bool keeps_name;
  bool big_endian;  // 16-bit samples stored most significant byte first
};

// Names are matched exactly, case included: "LA" and "La" are different rows. "I" and "F" keep
// each 32-bit sample as the four bytes of an RGBA pixel.
constexpr RawMode RAW_MODES[] = {
    {"1", 0, DynamicTag::ImageLuma8, false, true, false},
    {"L", 1, DynamicTag::ImageLuma8, false, false, false},
    {"P", 1, DynamicTag::ImageLuma8, true, false, false},
    {"LA", 2, DynamicTag::ImageLumaA8, false, false, false},
    {"La", 2, DynamicTag::ImageLumaA8, false, true, false},
    {"PA", 2, DynamicTag::ImageLumaA8, false, true, false},
    {"RGB", 3, DynamicTag::ImageRgb8, false, false, false},
    {"LAB", 3, DynamicTag::ImageRgb8, false, true, false},
    {"HSV", 3, DynamicTag::ImageRgb8, false, true, false},
    {"YCbCr", 3, DynamicTag::ImageRgb8, false, true, false},
    {"RGBA", 4, DynamicTag::ImageRgba8, false, false, false},
    {"RGBa", 4, DynamicTag::ImageRgba8, false, true, false},
    {"RGBX", 4, DynamicTag::ImageRgba8, false, true, false},
    {"CMYK", 4, DynamicTag::ImageRgba8, false, true, false},
    {"I", 4, DynamicTag::ImageRgba8, false, true, false},
    {"F", 4, DynamicTag::ImageRgba8, false, true, false},
    {"I;16", 2, DynamicTag::ImageLuma16, false, true, false},
    {"I;16L", 2, DynamicTag::ImageLuma16, false, true, false},
    {"I;16N", 2, DynamicTag::ImageLuma16, false, true, false},
    {"I;16B", 2, DynamicTag::ImageLuma16, false, true, true},
};

// The pointer refers to the constant table, so it stays valid for as long as the program runs; an
// unknown name gives nullptr.
const RawMode* find_mode(std::string_view mode) {
  for (const RawMode& m : RAW_MODES) {
    if (m.name == mode) return &m;
  }
  return nullptr;
}

// Each byte value as the eight grey samples of its bits, most significant
// bit first: a set bit 255, a clear bit 0.
const std::array<std::array<std::uint8_t, 8>, 256>& bilevel_table() {
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe. Byte 0xA0 becomes 255, 0, 255 and five zeros.
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      for (unsigned bit = 0; bit < 8; ++bit) t[v][bit] = (v & (0x80u >> bit)) ? 255 : 0;
    }
    return t;
  }();
  return table;
}

// Used for "P" images, empty or not. Each gets a fresh cache, and the palette stays as a default
// Indexed leaves it.
CoreImage empty_indexed(raster::L8Buffer indices) {
  CoreImage::Indexed ix;
  ix.indices = std::move(indices);
  ix.cache = compute::new_materialized_cache();
  return CoreImage(std::move(ix));
}

// Wraps finished pixels as a shared, immutable image. The mode is left unset when the row does not
// keep its name.
CoreImage native(const RawMode& m, raster::DynamicImage pixels) {
  CoreImage::Native n;
  if (m.keeps_name) n.mode = std::string(m.name);
  // Read before the next line moves the pixels away.
  n.layout = image::layout_of(pixels.tag());
  n.pixels = std::make_shared<const raster::DynamicImage>(std::move(pixels));
  return CoreImage(std::move(n));
}

CoreError buffer_error() { return CoreError::ValueError("frombytes: buffer error"); }

// Takes over the samples as a buffer of the given pixel type. A refusal by from_raw comes back as
// the buffer error instead of an empty optional.
template <class Buffer>
CoreResult<raster::DynamicImage> adopt(std::uint32_t width, std::uint32_t height,
                                       raster::Samples<typename Buffer::Sample>&& samples) {
  auto buffer = Buffer::from_raw(width, height, std::move(samples));
  if (!buffer) return std::unexpected(buffer_error());
  return raster::DynamicImage(std::move(*buffer));
}

// Builds the image from exactly the needed bytes: `bytes` views them, and
// `owned`, when given, holds them and may become the sample storage.
CoreResult<CoreImage> build(const RawMode& m, std::uint32_t width, std::uint32_t height,
                            std::span<const std::uint8_t> bytes, raster::Samples<std::uint8_t>* owned) {
  const std::size_t pixels = std::size_t{width} * height;
  if (m.bytes_per_pixel == 0) {
    // Bilevel rows of (width + 7) / 8 bytes expanded to one byte a pixel.
    raster::Samples<std::uint8_t> samples = raster::zeroed_samples<std::uint8_t>(pixels);
    // Counts the expanded samples, not the packed input.
    compute::record_host_buffer(samples.size());
    const auto& table = bilevel_table();
    const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* src = bytes.data() + y * row_bytes;
      std::uint8_t* dst = samples.data() + y * width;
      // Whole bytes give eight pixels each and the rest come from one more byte. For width 10,
      // row_bytes is 2, full is 1 and rest is 2, so the second byte supplies two pixels and its
      // six low bits are ignored.
      const std::size_t full = width / 8;
      for (std::size_t i = 0; i < full; ++i) std::memcpy(dst + 8 * i, table[src[i]].data(), 8);
      // Copying eight samples here would run into the next row, or past the block on the last one.
      if (const std::size_t rest = width % 8; rest != 0) std::memcpy(dst + 8 * full, table[src[full]].data(), rest);
    }
    auto img = adopt<raster::L8Buffer>(width, height, std::move(samples));
    if (!img) return std::unexpected(std::move(img.error()));
    return native(m, std::move(*img));
  }
  if (m.tag == DynamicTag::ImageLuma16) {
    raster::Samples<std::uint16_t> samples = raster::zeroed_samples<std::uint16_t>(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t a = bytes[2 * i];
      const std::uint8_t b = bytes[2 * i + 1];
      // Joined by arithmetic, so the result does not depend on the host's byte order: bytes 0x12,
      // 0x34 give 0x1234 when big-endian and 0x3412 otherwise.
      samples[i] = m.big_endian ? static_cast<std::uint16_t>((a << 8) | b) : static_cast<std::uint16_t>((b << 8) | a);
    }
    auto img = adopt<raster::L16Buffer>(width, height, std::move(samples));
    if (!img) return std::unexpected(std::move(img.error()));
    return native(m, std::move(*img));
  }

  // After this move `bytes` may view storage that now belongs to the samples, so only `samples` is
  // used from here on. The two paths above never take the owned block, since their samples differ
  // from the input bytes.
  raster::Samples<std::uint8_t> samples = owned ? std::move(*owned) : raster::copy_samples<std::uint8_t>(bytes);
  if (m.indexed) {
    auto indices = raster::L8Buffer::from_raw(width, height, std::move(samples));
    if (!indices) return std::unexpected(buffer_error());
    return empty_indexed(std::move(*indices));
  }
  // Starts as an error so that a tag without a case below is reported rather than left without a
  // value.
  CoreResult<raster::DynamicImage> img = std::unexpected(buffer_error());
  switch (m.tag) {
    case DynamicTag::ImageLuma8: img = adopt<raster::L8Buffer>(width, height, std::move(samples)); break;
    case DynamicTag::ImageLumaA8: img = adopt<raster::La8Buffer>(width, height, std::move(samples)); break;
    case DynamicTag::ImageRgb8: img = adopt<raster::Rgb8Buffer>(width, height, std::move(samples)); break;
    case DynamicTag::ImageRgba8: img = adopt<raster::Rgba8Buffer>(width, height, std::move(samples)); break;
    default: break;
  }
  if (!img) return std::unexpected(std::move(img.error()));
  return native(m, std::move(*img));
}

// Steps 1 to 5 of both forms: the mode, the empty image, the byte count, the
// data length and the dimension checks. Gives the image itself for an empty
// size, else the needed byte count.
struct Checked {
  // Points into RAW_MODES; set whenever check succeeds.
  const RawMode* mode = nullptr;
  // When this holds an image, the caller returns it and `needed` stays 0.
  std::optional<CoreImage> empty;
  std::size_t needed = 0;
};

// The order of the tests decides which error a caller sees when several apply, and an empty size
// returns before the data length is looked at.
CoreResult<Checked> check(std::string_view mode, std::uint32_t width, std::uint32_t height, std::size_t available) {
  Checked c;
  c.mode = find_mode(mode);
  if (!c.mode) return std::unexpected(CoreError::ValueError("unrecognized image mode"));
  if (width == 0 || height == 0) {
    if (c.mode->indexed) {
      c.empty.emplace(empty_indexed(raster::L8Buffer::zeroed(width, height)));
    } else if (c.mode->tag == DynamicTag::ImageLuma16) {
      c.empty.emplace(native(*c.mode, raster::DynamicImage(raster::L16Buffer::zeroed(width, height))));
    } else {
      auto blank = CoreImage::create(mode, width, height, 0);
      if (!blank) return std::unexpected(std::move(blank.error()));
      c.empty.emplace(std::move(*blank));
    }
    return c;
  }
  std::uint64_t needed = 0;
  if (c.mode->bytes_per_pixel == 0) {
    // Cannot overflow: the height is below 2^32 and a row takes at most 2^29 bytes. Ten pixels by
    // 3 rows need 3 * 2 = 6 bytes.
    needed = std::uint64_t{height} * ((std::uint64_t{width} + 7) / 8);
  } else {
    // The product of two 32-bit sizes fits 64 bits; only the factor for the bytes of a pixel can
    // overflow.
    const auto n = support::checked_mul<std::uint64_t>(std::uint64_t{width} * height, c.mode->bytes_per_pixel);
    if (!n) return std::unexpected(CoreError::DimensionError("image buffer size overflow"));
    needed = *n;
  }
  if (available < needed) return std::unexpected(CoreError::ValueError("not enough image data"));
  // Bilevel pixels count as one channel because build expands them to a byte each.
  const std::uint8_t channels = c.mode->bytes_per_pixel == 0 ? 1 : c.mode->bytes_per_pixel;
  if (auto dims = raster::CheckedDims::create(width, height, channels); !dims) {
    return std::unexpected(std::move(dims.error()));
  }
  // The cast loses nothing, as `needed` is at most `available`, which is a size_t.
  c.needed = static_cast<std::size_t>(needed);
  return c;
}

}  // namespace

CoreResult<CoreImage> from_raw_bytes(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> data) {
  try {
    auto c = check(mode, width, height, data.size());
    if (!c) return std::unexpected(std::move(c.error()));
    if (c->empty) return std::move(*c->empty);
    // check has made sure the data holds at least this many bytes; a null owner makes build copy
    // what it keeps.
    return build(*c->mode, width, height, data.first(c->needed), nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<CoreImage> from_raw_bytes(std::string_view mode, std::uint32_t width, std::uint32_t height,
                                     raster::Samples<std::uint8_t>&& data) {
  raster::Samples<std::uint8_t> owned = std::move(data);  // released on every path
  try {
    auto c = check(mode, width, height, owned.size());
    if (!c) return std::unexpected(std::move(c.error()));
    if (c->empty) return std::move(*c->empty);
    // build expects exactly the needed bytes, so a longer block is cut down by a copy; only an
    // exact one can be adopted.
    if (owned.size() != c->needed) {
      owned = raster::copy_samples<std::uint8_t>(std::span<const std::uint8_t>(owned).first(c->needed));
    }
    const std::span<const std::uint8_t> view(owned);
    return build(*c->mode, width, height, view, &owned);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// ---------------------------------------------------------------------------
// Arrays

namespace {

// A row matches on the type string together with the dimensions after the first two, which is how
// the four "|u1" rows are told apart.
struct ArrayType {
  std::uint64_t extra;  // the one further dimension, 0 for none
  std::string_view type_string;
  std::string_view mode;
  std::string_view raw_mode;
};

// No two rows share both keys, so their order does not matter.
constexpr ArrayType ARRAY_TYPE_TABLE[] = {
    {0, "|b1", "1", "1;8"},    {0, "|u1", "L", "L"},        {0, "|i1", "I", "I;8"},     {0, "<u2", "I", "I;16"},
    {0, ">u2", "I", "I;16B"},  {0, "<i2", "I", "I;16S"},    {0, ">i2", "I", "I;16BS"},  {0, "<u4", "I", "I;32"},
    {0, ">u4", "I", "I;32B"},  {0, "<i4", "I", "I"},        {0, ">i4", "I", "I;32BS"},  {0, "<f4", "F", "F"},
    {0, ">f4", "F", "F;32BF"}, {0, "<f8", "F", "F;64F"},    {0, ">f8", "F", "F;64BF"},  {2, "|u1", "LA", "LA"},
    {3, "|u1", "RGB", "RGB"},  {4, "|u1", "RGBA", "RGBA"},
};

// The raw modes whose samples are rewritten into 32-bit values.
enum class Convert : std::uint8_t { U8, S16LE, S16BE, W32LE, W32BE, F64LE, F64BE };
// `bytes` is the size of one source element; the rewritten sample takes four bytes whatever the
// source.
struct ConvertingMode {
  std::string_view raw_mode;
  std::uint8_t bytes;
  Convert how;
};
// Signed, unsigned and float big-endian words share W32BE because only their byte order changes.
// None of these raw modes is known to from_raw_bytes, so their data must be rewritten first.
constexpr ConvertingMode CONVERTING_MODES[] = {
    {"I;8", 1, Convert::U8},      {"I;16S", 2, Convert::S16LE}, {"I;16BS", 2, Convert::S16BE},
    {"I;32", 4, Convert::W32LE},  {"I;32B", 4, Convert::W32BE}, {"I;32BS", 4, Convert::W32BE},
    {"F;32BF", 4, Convert::W32BE}, {"F;64F", 8, Convert::F64LE}, {"F;64BF", 8, Convert::F64BE},
};

const ConvertingMode* converting_mode(std::string_view raw) {
  for (const ConvertingMode& c : CONVERTING_MODES) {
    if (c.raw_mode == raw) return &c;
  }
  return nullptr;
}

// The first size that no longer fits the 32-bit width and height of from_raw_bytes.
constexpr std::uint64_t SIZE_LIMIT = std::uint64_t{1} << 32;

CoreError size_overflow() { return CoreError::OverflowError("signed integer is greater than maximum"); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether the description's bytes are packed ("1" from "1;8") or rewritten
// (a converting raw mode with its own mode) before from_raw_bytes.
bool transforms_bytes(const ArrayDescription& d) {
  if (d.mode == "1" && d.raw_mode == "1;8") return true;
  return converting_mode(d.raw_mode) != nullptr;
}

// Gives the bits of the 32-bit sample, integer or float, for the caller to store little-endian.
// Signed 16-bit values are sign-extended: 0xFFFE, which is -2, becomes 0xFFFFFFFE. Doubles are
// narrowed to float and so lose precision.
std::uint32_t sample32(const std::uint8_t* p, Convert how) {
  switch (how) {
    case Convert::U8: return p[0];
    case Convert::S16LE:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(support::load_le16(p))));
    case Convert::S16BE:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(support::load_be16(p))));
    case Convert::W32LE: return support::load_le32(p);
    case Convert::W32BE: return support::load_be32(p);
    case Convert::F64LE:
    case Convert::F64BE: {
      std::uint64_t bits = support::load_le64(p);
      if (how == Convert::F64BE) bits = std::byteswap(bits);
      return std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(bits)));
    }
  }
  return 0;
}

}  // namespace

CoreResult<ArrayDescription> parse_array_interface(std::span<const std::uint64_t> shape, std::string_view type_string,
                                                   std::optional<std::string_view> mode) {
  const std::span<const std::uint64_t> extra = shape.size() > 2 ? shape.subspan(2) : std::span<const std::uint64_t>();
  const ArrayType* row = nullptr;
  for (const ArrayType& t : ARRAY_TYPE_TABLE) {
    // A third dimension of 1 is still a further dimension: shape {5, 7, 1} with "|u1" matches no
    // row, while {5, 7} gives "L".
    const bool dims = t.extra == 0 ? extra.empty() : (extra.size() == 1 && extra[0] == t.extra);
    if (dims && t.type_string == type_string) {
      row = &t;
      break;
    }
  }
  if (!row) {
    std::string m = "Cannot handle this data type: (1, 1";
    for (const std::uint64_t d : extra) m += ", " + std::to_string(d);
    m += "), ";
    m += type_string;
    return std::unexpected(CoreError::TypeError(std::move(m)));
  }
  ArrayDescription d;
  d.mode = std::string(mode ? *mode : row->mode);
  // Matters only when the caller gives a mode: shape {5, 7, 3} passes the table as RGB but is
  // refused for mode "L". Shapes of four or more dimensions have already failed the lookup.
  std::size_t max_dims = 4;
  if (d.mode == "1" || d.mode == "F" || d.mode == "I" || d.mode == "L" || d.mode == "P") max_dims = 2;
  else if (d.mode == "RGB") max_dims = 3;
  if (shape.size() > max_dims) {
    return std::unexpected(CoreError::ValueError("Too many dimensions: " + std::to_string(shape.size()) + " > " +
                                                 std::to_string(max_dims) + "."));
  }
  if (shape.empty()) return std::unexpected(CoreError::IndexError("tuple index out of range"));
  // A one-dimensional array becomes a single column: shape {5} is 1 wide and 5 high.
  d.width = shape.size() == 1 ? 1 : shape[1];
  d.height = shape[0];
  if (d.width >= SIZE_LIMIT || d.height >= SIZE_LIMIT) return std::unexpected(size_overflow());
  d.raw_mode = std::string(mode ? *mode : row->raw_mode);
  return d;
}

CoreResult<CoreImage> image_from_array(const ArrayDescription& d, std::span<const std::uint8_t> data) {
  // Repeated here because a description can be filled in without parse_array_interface. It must
  // precede the casts, which would cut larger sizes short, and it keeps the product below within
  // 64 bits.
  if (d.width >= SIZE_LIMIT || d.height >= SIZE_LIMIT) return std::unexpected(size_overflow());
  const auto w = static_cast<std::uint32_t>(d.width);
  const auto h = static_cast<std::uint32_t>(d.height);
  const std::uint64_t pixels = d.width * d.height;
  try {
    if (d.mode == "1" && d.raw_mode == "1;8") {
      if (data.size() < pixels) return std::unexpected(CoreError::ValueError("not enough image data"));
      const std::size_t row_bytes = (std::size_t{w} + 7) / 8;
      // Must start zeroed, since the loop only sets bits and leaves the row padding alone.
      raster::Samples<std::uint8_t> packed = raster::zeroed_samples<std::uint8_t>(row_bytes * h);
      for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* src = data.data() + y * w;
        std::uint8_t* dst = packed.data() + y * row_bytes;
        for (std::size_t x = 0; x < w; ++x) {
          // Any non-zero element counts as set. In a row of 10, x = 9 sets bit 0x40 of the second
          // byte, and from_raw_bytes later expands it to 255.
          if (src[x] != 0) dst[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
      }
      return from_raw_bytes("1", w, h, std::move(packed));
    }
    if (const ConvertingMode* c = converting_mode(d.raw_mode)) {
      const auto needed = support::checked_mul<std::uint64_t>(pixels, c->bytes);
      if (!needed) return std::unexpected(CoreError::OverflowError("array buffer size overflow"));
      if (data.size() < *needed) return std::unexpected(CoreError::ValueError("not enough image data"));
      // Checked apart from `needed`, because one- and two-byte elements grow: a 7 by 5 "|i1" array
      // reads 35 bytes and writes 140.
      const auto out_len = support::checked_mul<std::uint64_t>(pixels, 4);
      if (!out_len) return std::unexpected(CoreError::OverflowError("array buffer size overflow"));
      // If a caller pairs a converting raw mode with another mode, nothing is rewritten and
      // from_raw_bytes below rejects the raw mode as unrecognized.
      if ((d.mode == "I" && starts_with(d.raw_mode, "I;")) || (d.mode == "F" && starts_with(d.raw_mode, "F;"))) {
        // Left uninitialised because the loop writes all four bytes of every sample.
        raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(*out_len));
        const std::uint8_t* src = data.data();
        std::uint8_t* dst = out.data();
        for (std::size_t i = 0; i < pixels; ++i) support::store_le32(dst + 4 * i, sample32(src + i * c->bytes, c->how));
        return from_raw_bytes(d.mode, w, h, std::move(out));
      }
    }
    return from_raw_bytes(d.raw_mode, w, h, data);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<CoreImage> image_from_array(const ArrayDescription& d, raster::Samples<std::uint8_t>&& data) {
  raster::Samples<std::uint8_t> owned = std::move(data);  // released on every path
  // The explicit span selects the borrowing overload, which builds a new block; `owned` lives
  // until that call returns. transforms_bytes has to cover each raw mode rewritten there, or the
  // data would reach from_raw_bytes under a name it does not know.
  if (transforms_bytes(d)) return image_from_array(d, std::span<const std::uint8_t>(owned));
  if (d.width >= SIZE_LIMIT || d.height >= SIZE_LIMIT) return std::unexpected(size_overflow());
  return from_raw_bytes(d.raw_mode, static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(d.height),
                        std::move(owned));
}

}  // namespace mavrel::ops::array
