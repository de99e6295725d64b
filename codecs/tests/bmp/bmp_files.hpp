#pragma once
// BMP and ICO/CUR files assembled field by field, for the tests and the
// fuzz seeds (no test framework needed).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bmptest {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put32(Bytes& out, std::uint32_t v) {
  put16(out, v);
  put16(out, v >> 16);
}

inline void set32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8) | (std::uint32_t{in[at + 2]} << 16) |
         (std::uint32_t{in[at + 3]} << 24);
}

inline std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

// One colour-table entry: blue in the low byte, then green, red, reserved.
constexpr std::uint32_t rgb_entry(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::uint32_t{b} | (std::uint32_t{g} << 8) | (std::uint32_t{r} << 16);
}

inline std::vector<std::uint32_t> grey_ramp(unsigned n) {
  std::vector<std::uint32_t> t;
  for (unsigned i = 0; i < n; ++i) t.push_back(rgb_entry(i & 0xFF, i & 0xFF, i & 0xFF));
  return t;
}

struct Masks {
  std::uint32_t red, green, blue, alpha;
};

// The fields of a BMP file. The colour table follows the header (and, for a
// 40-byte header with compression 3, the three masks); the pixel data
// follows the table unless `pixel_offset` says otherwise.
struct BmpParams {
  std::uint32_t header_size = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  std::vector<std::uint32_t> table;
  std::optional<Masks> masks;
  Bytes pixels;
  std::optional<std::uint32_t> pixel_offset;
};

inline Bytes bmp_file(const BmpParams& s) {
  Bytes dib;
  put32(dib, s.header_size);
  if (s.header_size == 12) {
    put16(dib, static_cast<std::uint32_t>(s.width));
    put16(dib, static_cast<std::uint32_t>(s.height));
    put16(dib, 1);
    put16(dib, s.bits);
  } else {
    put32(dib, static_cast<std::uint32_t>(s.width));
    put32(dib, static_cast<std::uint32_t>(s.height));
    put16(dib, 1);
    put16(dib, s.bits);
    put32(dib, s.compression);
    put32(dib, static_cast<std::uint32_t>(s.pixels.size()));
    put32(dib, 2835);
    put32(dib, 2835);
    put32(dib, s.colours_used);
    put32(dib, 0);
    dib.resize(s.header_size, 0);
    if (s.masks) {
      const std::uint32_t m[4] = {s.masks->red, s.masks->green, s.masks->blue, s.masks->alpha};
      if (s.header_size == 40) {
        for (int i = 0; i < 3; ++i) put32(dib, m[i]);
      } else {
        for (int i = 0; i < 4 && 40 + 4 * i + 4 <= static_cast<int>(s.header_size); ++i) {
          for (int k = 0; k < 4; ++k) dib[40 + 4 * i + k] = static_cast<std::uint8_t>(m[i] >> (8 * k));
        }
      }
    }
  }
  for (std::uint32_t e : s.table) {
    dib.push_back(static_cast<std::uint8_t>(e));
    dib.push_back(static_cast<std::uint8_t>(e >> 8));
    dib.push_back(static_cast<std::uint8_t>(e >> 16));
    if (s.header_size != 12) dib.push_back(static_cast<std::uint8_t>(e >> 24));
  }
  Bytes file = {'B', 'M'};
  const std::uint32_t offset = s.pixel_offset.value_or(static_cast<std::uint32_t>(14 + dib.size()));
  put32(file, static_cast<std::uint32_t>(14 + dib.size() + s.pixels.size()));
  put32(file, 0);
  put32(file, offset);
  file.insert(file.end(), dib.begin(), dib.end());
  file.insert(file.end(), s.pixels.begin(), s.pixels.end());
  return file;
}

// Rows padded with zeros to the stride of `bits` per pixel, in the order given.
inline Bytes padded_rows(const std::vector<Bytes>& rows, std::uint32_t width, unsigned bits) {
  const std::size_t stride = (std::size_t{bits} * width + 31) / 32 * 4;
  Bytes out;
  for (const Bytes& r : rows) {
    Bytes row = r;
    row.resize(stride, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace bmptest

namespace icotest {

using bmptest::Bytes;
using bmptest::put16;
using bmptest::put32;

struct Entry {
  std::uint8_t width_byte = 16;
  std::uint8_t height_byte = 16;
  std::uint16_t field4 = 0;  // planes, or a cursor's hotspot x
  std::uint16_t field6 = 0;  // bit count, or a cursor's hotspot y
  Bytes payload;
  // Overrides of the directory's size and offset fields.
  std::optional<std::uint32_t> size;
  std::optional<std::uint32_t> offset;
};

// An icon (type 1) or cursor (type 2) file; payloads follow the directory in
// entry order.
inline Bytes ico_file(std::uint16_t type, const std::vector<Entry>& entries) {
  Bytes out;
  put16(out, 0);
  put16(out, type);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const Entry& e : entries) {
    out.insert(out.end(), {e.width_byte, e.height_byte, 0, 0});
    put16(out, e.field4);
    put16(out, e.field6);
    put32(out, e.size.value_or(static_cast<std::uint32_t>(e.payload.size())));
    put32(out, e.offset.value_or(offset));
    offset += static_cast<std::uint32_t>(e.payload.size());
  }
  for (const Entry& e : entries) out.insert(out.end(), e.payload.begin(), e.payload.end());
  return out;
}

// An icon DIB: 40-byte header (height field = 2 x rows unless given), the
// table, the XOR rows and the AND rows, each list bottom row first, rows
// padded to four bytes.
struct Dib {
  std::uint32_t width = 1;
  std::uint32_t rows = 1;
  std::optional<std::uint32_t> height_field;
  std::uint16_t bits = 32;
  std::uint32_t colours_used = 0;
  std::vector<std::uint32_t> table;
  std::vector<Bytes> xor_rows;
  std::vector<Bytes> and_rows;
  std::uint32_t header_size = 40;
  std::uint32_t compression = 0;
};

inline Bytes dib_payload(const Dib& d) {
  Bytes out;
  put32(out, d.header_size);
  put32(out, d.width);
  put32(out, d.height_field.value_or(2 * d.rows));
  put16(out, 1);
  put16(out, d.bits);
  put32(out, d.compression);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, d.colours_used);
  put32(out, 0);
  out.resize(d.header_size, 0);
  for (std::uint32_t e : d.table) put32(out, e);
  auto rows = [&](const std::vector<Bytes>& list, unsigned bits) {
    Bytes r = bmptest::padded_rows(list, d.width, bits);
    out.insert(out.end(), r.begin(), r.end());
  };
  rows(d.xor_rows, d.bits);
  rows(d.and_rows, 1);
  return out;
}

}  // namespace icotest
