#pragma once
// Fixtures of the BMP and ICO tests: BMP files assembled field by field,
// faults taken apart, ImageMagick's decoding of a file, and a check that a
// call fails without a large allocation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/error.hpp"
#include "codecs/info.hpp"
#include "png/png_test_support.hpp"

namespace bmptest {

using Bytes = std::vector<std::uint8_t>;
using mavrel::codecs::CodecFault;
using mavrel::codecs::DecodedImage;
using mavrel::codecs::PixelLayout;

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

inline std::uint32_t get32(const Bytes& in, std::size_t at) {
  return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8) | (std::uint32_t{in[at + 2]} << 16) |
         (std::uint32_t{in[at + 3]} << 24);
}

inline std::uint16_t get16(const Bytes& in, std::size_t at) {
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
struct BmpSpec {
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

inline Bytes bmp_file(const BmpSpec& s) {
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

// The fault inside any `At` wrappers, and the outermost wrapper's location.
using pngtest::innermost;

struct FaultView {
  CodecFault::Kind kind;
  std::string message;
  std::uint64_t minimum = 0;
  std::optional<std::uint64_t> offset;
  std::string identity;
};

inline FaultView view(const CodecFault& f) {
  const CodecFault& in = innermost(f);
  FaultView v{in.kind(), in.message(), in.minimum(), std::nullopt, ""};
  if (f.kind() == CodecFault::Kind::At) {
    v.offset = f.offset();
    v.identity = f.identity();
  }
  return v;
}

// A fault a test expects: the innermost fault's kind and message (and
// minimum, for NeedMore), the outermost wrapper's offset and label.
struct ExpectedFault {
  const char* name;
  Bytes file;
  CodecFault::Kind kind;
  std::string message;
  std::uint64_t offset;
  std::string identity;
  std::uint64_t minimum = 0;
};

inline void expect_fault(const CodecFault& fault, const ExpectedFault& e) {
  const FaultView v = view(fault);
  EXPECT_EQ(v.kind, e.kind);
  EXPECT_EQ(v.message, e.message);
  EXPECT_EQ(v.offset, e.offset);
  EXPECT_EQ(v.identity, e.identity);
  if (e.kind == CodecFault::Kind::NeedMore) {
    EXPECT_EQ(v.minimum, e.minimum);
  }
}

// A probe's record describes the raster the reader produced.
inline void expect_record_describes(const mavrel::codecs::CoreImageInfo& record, const DecodedImage& image) {
  EXPECT_EQ(record.width, image.width);
  EXPECT_EQ(record.height, image.height);
  EXPECT_EQ(record.layout, image.layout);
  EXPECT_EQ(record.palette, image.palette);
  EXPECT_EQ(record.hotspot, image.hotspot);
}

// The pixels of a decoded raster as RGBA, through its palette and layout.
inline Bytes to_rgba(const DecodedImage& im) {
  Bytes out;
  const std::size_t n = std::size_t{im.width} * im.height;
  out.reserve(n * 4);
  for (std::uint32_t y = 0; y < im.height; ++y) {
    for (std::uint32_t x = 0; x < im.width; ++x) {
      const std::size_t i = std::size_t{y} * im.width + x;
      std::uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (im.layout) {
        case PixelLayout::L1: {
          const std::uint8_t byte = im.pixels[std::size_t{y} * ((im.width + 7) / 8) + x / 8];
          r = g = b = ((byte >> (7 - x % 8)) & 1) ? 255 : 0;
          break;
        }
        case PixelLayout::L8: r = g = b = im.pixels[i]; break;
        case PixelLayout::P8: {
          const std::uint8_t k = im.pixels[i];
          r = im.palette->rgb[3 * k], g = im.palette->rgb[3 * k + 1], b = im.palette->rgb[3 * k + 2];
          break;
        }
        case PixelLayout::Rgb8: r = im.pixels[3 * i], g = im.pixels[3 * i + 1], b = im.pixels[3 * i + 2]; break;
        case PixelLayout::Rgba8:
          r = im.pixels[4 * i], g = im.pixels[4 * i + 1], b = im.pixels[4 * i + 2], a = im.pixels[4 * i + 3];
          break;
        default: ADD_FAILURE() << "layout without an RGBA view"; return out;
      }
      out.insert(out.end(), {r, g, b, a});
    }
  }
  return out;
}

// ImageMagick's decoding of each file (or of one frame of it) as 8-bit RGBA,
// all in one run of convert; none for every file when the run fails.
struct MagickSource {
  std::filesystem::path file;
  std::optional<int> frame;
};

inline std::vector<std::optional<Bytes>> magick_rgba(const std::vector<MagickSource>& sources) {
  std::string command = "/usr/bin/convert";
  std::vector<std::filesystem::path> outputs;
  for (const MagickSource& s : sources) {
    outputs.push_back(pngtest::temp_path(s.file.filename().string() + ".rgba"));
    command += " '" + s.file.string() + (s.frame ? "[" + std::to_string(*s.frame) + "]" : "") +
               "' -depth 8 -write rgba:" + outputs.back().string() + " +delete";
  }
  command += " xc:none null:";
  std::vector<std::optional<Bytes>> result(sources.size());
  if (pngtest::run(command) != 0) return result;
  for (std::size_t i = 0; i < sources.size(); ++i) result[i] = pngtest::read_file(outputs[i]);
  return result;
}

// Runs `call` in a child process whose address space may grow by at most
// `budget` bytes, and reports whether it returned true there: a call that
// allocates more than the budget is ended by the failed allocation.
inline bool succeeds_within(std::uint64_t budget, const std::function<bool()>& call) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + budget;
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    bool ok = false;
    try {
      ok = call();
    } catch (...) {
      ok = false;
    }
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
