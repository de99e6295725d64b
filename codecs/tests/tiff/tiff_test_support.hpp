#pragma once
// Fixture builders for the TIFF tests: a classic TIFF writer of its own
// (either byte order, entries of any type, values inline or after the
// directory, strips or tiles placed where the test says), and helpers around
// the black-box tools (ImageMagick's convert, libtiff-tools' tiffinfo and
// tiffcp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/lzw.hpp"
#include "png/png_test_support.hpp"

namespace tifftest {

using Bytes = std::vector<std::uint8_t>;
using mavrel::codecs::CodecFault;
using mavrel::codecs::DecodedImage;

// One directory entry: values are written as `type` in the file's order.
struct Entry {
  // Without raw bytes the members keep their defaults (no empty optional is
  // moved in, which the sanitizer build's flow analysis reads as unset).
  Entry(std::uint16_t tag, std::uint16_t type, std::vector<std::uint64_t> values = {})
      : tag(tag), type(type), values(std::move(values)) {}
  Entry(std::uint16_t tag, std::uint16_t type, std::vector<std::uint64_t> values, std::optional<Bytes> raw,
        std::optional<std::uint32_t> count = std::nullopt, std::optional<std::uint32_t> field = std::nullopt)
      : tag(tag), type(type), values(std::move(values)), raw(std::move(raw)), count(count), field(field) {}

  std::uint16_t tag = 0;
  std::uint16_t type = 3;
  std::vector<std::uint64_t> values;
  // When set, the raw value bytes (and count) instead of `values`.
  std::optional<Bytes> raw;
  std::optional<std::uint32_t> count;
  // When set, the 4-byte value field is this number whatever the size.
  std::optional<std::uint32_t> field;
};

inline Entry shorts(std::uint16_t tag, std::vector<std::uint64_t> v) { return {tag, 3, std::move(v)}; }
inline Entry longs(std::uint16_t tag, std::vector<std::uint64_t> v) { return {tag, 4, std::move(v)}; }

inline std::size_t type_size(std::uint16_t type) {
  static const std::size_t sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type > 0 && type < 13 ? sizes[type] : 1;
}

// Builds a file: header, then `payload` (strip or tile data, placed at
// offset 8), then the directory (at an even offset), then the out-of-line
// values. Offsets into the payload are given by the test as 8 + position.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian = false) : big_(big_endian) {}

  TiffBuilder& payload(const Bytes& data) {
    payload_ = data;
    return *this;
  }
  TiffBuilder& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  // The offset at which the payload starts.
  static constexpr std::uint32_t PAYLOAD = 8;
  // Where the directory will be written.
  std::uint32_t ifd_offset() const {
    return static_cast<std::uint32_t>(8 + payload_.size() + (payload_.size() & 1));
  }
  TiffBuilder& next_ifd(std::uint32_t offset) {
    next_ = offset;
    return *this;
  }

  Bytes build() const {
    Bytes out;
    out.push_back(big_ ? 'M' : 'I');
    out.push_back(big_ ? 'M' : 'I');
    put16(out, 42);
    put32(out, ifd_offset());
    out.insert(out.end(), payload_.begin(), payload_.end());
    if (payload_.size() & 1) out.push_back(0);
    const std::uint32_t ifd = ifd_offset();
    std::uint32_t extra = ifd + 2 + 12 * static_cast<std::uint32_t>(entries_.size()) + 4;
    Bytes values;
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    for (const Entry& e : entries_) {
      const Bytes bytes = value_bytes(e);
      const std::uint32_t count = e.count ? *e.count
                                  : e.raw   ? static_cast<std::uint32_t>(e.raw->size() / type_size(e.type))
                                            : static_cast<std::uint32_t>(e.values.size());
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, count);
      if (e.field) {
        put32(out, *e.field);
      } else if (bytes.size() <= 4) {
        Bytes field = bytes;
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      } else {
        put32(out, extra + static_cast<std::uint32_t>(values.size()));
        values.insert(values.end(), bytes.begin(), bytes.end());
        if (values.size() & 1) values.push_back(0);
      }
    }
    put32(out, next_);
    out.insert(out.end(), values.begin(), values.end());
    return out;
  }

  void put16(Bytes& out, std::uint64_t v) const {
    if (big_) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  void put32(Bytes& out, std::uint64_t v) const {
    if (big_) {
      put16(out, v >> 16);
      put16(out, v & 0xFFFF);
    } else {
      put16(out, v & 0xFFFF);
      put16(out, v >> 16);
    }
  }

 private:
  Bytes value_bytes(const Entry& e) const {
    if (e.raw) return *e.raw;
    Bytes b;
    for (std::uint64_t v : e.values) {
      switch (type_size(e.type)) {
        case 1: b.push_back(static_cast<std::uint8_t>(v)); break;
        case 2: put16(b, v); break;
        case 4: put32(b, v); break;
        default:
          put32(b, v);
          put32(b, 1);
          break;
      }
    }
    return b;
  }

  bool big_;
  Bytes payload_;
  std::vector<Entry> entries_;
  std::uint32_t next_ = 0;
};

// The usual entries of a single-strip image whose data is the payload.
inline TiffBuilder strip_image(std::uint32_t w, std::uint32_t h, const Bytes& data, std::vector<std::uint64_t> bits,
                               std::uint64_t photometric, std::uint64_t compression = 1, bool big_endian = false) {
  TiffBuilder b(big_endian);
  b.payload(data);
  const std::uint64_t samples = bits.size();
  b.add(longs(256, {w})).add(longs(257, {h})).add(shorts(258, std::move(bits))).add(shorts(259, {compression}));
  b.add(shorts(262, {photometric})).add(longs(273, {TiffBuilder::PAYLOAD}));
  if (samples > 1) b.add(shorts(277, {samples}));
  b.add(longs(278, {h})).add(longs(279, {data.size()}));
  return b;
}

// The fault's innermost message, with the offset and label of the outermost At.
struct FaultView {
  std::string message;
  std::optional<std::uint64_t> offset;
  std::string identity;
  CodecFault::Kind kind = CodecFault::Kind::Malformed;
};

inline FaultView view(const CodecFault& fault) {
  FaultView v;
  const CodecFault* f = &fault;
  if (f->kind() == CodecFault::Kind::At) {
    v.offset = f->offset();
    v.identity = f->identity();
  }
  while (f->kind() == CodecFault::Kind::At) f = f->inner();
  v.message = f->message();
  v.kind = f->kind();
  return v;
}

// A written file as plain bytes.
inline Bytes owned(std::span<const std::uint8_t> file) { return Bytes(file.begin(), file.end()); }

inline mavrel::codecs::CodecResult<DecodedImage> decode(const Bytes& file) {
  auto got = mavrel::codecs::tiff::decode_tiff(file, nullptr);
  if (!got) return std::unexpected(std::move(got).error());
  return std::move(got->image);
}

// The message of a decode that must fail.
inline std::string decode_error(const Bytes& file) {
  auto got = mavrel::codecs::tiff::decode_tiff(file, nullptr);
  if (got) return "(decoded)";
  return view(got.error()).message;
}

// Small files for the damaged-input tests.
inline DecodedImage rgb_image(std::uint32_t w, std::uint32_t h) {
  DecodedImage image;
  image.width = w;
  image.height = h;
  image.layout = mavrel::codecs::PixelLayout::Rgb8;
  image.color_type = mavrel::codecs::CodecColorType::Rgb8;
  for (std::uint32_t i = 0; i < w * h * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 7 / 5));
  return image;
}

// A 12 x 12 grey image in four 8 x 8 LZW tiles, tiles before the directory.
inline Bytes tiled_file() {
  Bytes payload;
  std::vector<std::uint64_t> offsets, counts;
  for (int t = 0; t < 4; ++t) {
    Bytes tile(64);
    for (int i = 0; i < 64; ++i) tile[i] = static_cast<std::uint8_t>(t * 50 + i);
    const Bytes coded = *mavrel::codecs::tiff::tiff_lzw_compress(tile, nullptr);
    offsets.push_back(8 + payload.size());
    counts.push_back(coded.size());
    payload.insert(payload.end(), coded.begin(), coded.end());
  }
  TiffBuilder b(true);
  b.payload(payload);
  b.add(shorts(256, {12})).add(shorts(257, {12})).add(shorts(258, {8})).add(shorts(259, {5}));
  b.add(shorts(262, {1})).add(shorts(322, {8})).add(shorts(323, {8})).add(longs(324, offsets)).add(longs(325, counts));
  return b.build();
}

inline bool have_tool(const char* path) { return access(path, X_OK) == 0; }
inline bool have_tiff_tools() { return have_tool("/usr/bin/tiffinfo") && have_tool("/usr/bin/tiffcp"); }

}  // namespace tifftest
