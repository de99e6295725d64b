#pragma once
// Fixture builders for the PNG reader tests: a chunk writer with its own
// CRC-32, zlib streams of stored blocks written by hand (or compressed by
// Python's zlib module), a packer of samples into filtered and optionally
// Adam7-interlaced image data, and small helpers around external tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/error.hpp"

namespace pngtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A literal's bytes, embedded NULs included (not its terminating NUL).
template <std::size_t N>
Bytes bytes_of(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

inline void put32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CRC-32 (reflected 0xEDB88320, preset and final complement), bit by bit.
inline std::uint32_t test_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

inline std::uint32_t adler(std::span<const std::uint8_t> bytes) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : bytes) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// One chunk: length, type, payload, CRC (optionally spoiled).
inline Bytes chunk(std::string_view type, const Bytes& payload, bool bad_crc = false) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(payload.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), payload.begin(), payload.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, test_crc(body) ^ (bad_crc ? 1u : 0u));
  return out;
}

inline const Bytes& signature() {
  static const Bytes s = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return s;
}

inline Bytes ihdr_payload(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color_type,
                          std::uint8_t interlace = 0, std::uint8_t compression = 0, std::uint8_t filter = 0) {
  Bytes p;
  put32(p, w);
  put32(p, h);
  p.push_back(depth);
  p.push_back(color_type);
  p.push_back(compression);
  p.push_back(filter);
  p.push_back(interlace);
  return p;
}

inline Bytes ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color_type,
                  std::uint8_t interlace = 0) {
  return chunk("IHDR", ihdr_payload(w, h, depth, color_type, interlace));
}

inline Bytes iend() { return chunk("IEND", {}); }

// A zlib stream of stored blocks of at most `block` bytes (at least one block).
inline Bytes zlib_stored(const Bytes& data, std::size_t block = 65535) {
  Bytes out = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(block, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < data.size());
  put32(out, adler(data));
  return out;
}

// ------------------------------------------------------------ image data

struct Pass {
  std::uint32_t xs, ys, dx, dy;
};
inline constexpr Pass ADAM7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters one row (bytes of the row and of the row above, unit in bytes).
inline Bytes filter_row(int f, const Bytes& row, const Bytes& above, std::size_t unit) {
  Bytes out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int a = i >= unit ? row[i - unit] : 0;
    const int b = above[i];
    const int c = i >= unit ? above[i - unit] : 0;
    int pred = 0;
    if (f == 1) pred = a;
    if (f == 2) pred = b;
    if (f == 3) pred = (a + b) / 2;
    if (f == 4) pred = paeth(a, b, c);
    out[i] = static_cast<std::uint8_t>(row[i] - pred);
  }
  return out;
}

// Samples of a width x height image (channels together), packed at `depth`
// bits into PNG rows, interlaced or not; row r of each pass gets filter
// `filter_of(r)`. This is the decompressed form of the image data.
template <class FilterOf>
Bytes pack_image(std::uint32_t w, std::uint32_t h, unsigned channels, unsigned depth, bool interlaced,
                 const std::vector<std::uint16_t>& samples, FilterOf filter_of) {
  Bytes out;
  const std::size_t unit = std::max<std::size_t>(1, (channels * depth + 7) / 8);
  auto emit_pass = [&](const Pass& p) {
    const std::uint32_t pw = w > p.xs ? (w - p.xs + p.dx - 1) / p.dx : 0;
    const std::uint32_t ph = h > p.ys ? (h - p.ys + p.dy - 1) / p.dy : 0;
    if (pw == 0 || ph == 0) return;
    const std::size_t row_bytes = (std::size_t{pw} * channels * depth + 7) / 8;
    Bytes above(row_bytes, 0);
    for (std::uint32_t r = 0; r < ph; ++r) {
      Bytes row(row_bytes, 0);
      const std::uint32_t y = p.ys + r * p.dy;
      for (std::uint32_t c = 0; c < pw; ++c) {
        const std::uint32_t x = p.xs + c * p.dx;
        for (unsigned ch = 0; ch < channels; ++ch) {
          const std::uint16_t s = samples[(std::size_t{y} * w + x) * channels + ch];
          const std::size_t k = std::size_t{c} * channels + ch;
          if (depth == 16) {
            row[2 * k] = static_cast<std::uint8_t>(s >> 8);
            row[2 * k + 1] = static_cast<std::uint8_t>(s);
          } else if (depth == 8) {
            row[k] = static_cast<std::uint8_t>(s);
          } else {
            const std::size_t bit = k * depth;
            row[bit / 8] |= static_cast<std::uint8_t>(s << (8 - depth - bit % 8));
          }
        }
      }
      const int f = filter_of(r);
      out.push_back(static_cast<std::uint8_t>(f));
      const Bytes filtered = filter_row(f, row, above, unit);
      out.insert(out.end(), filtered.begin(), filtered.end());
      above = row;
    }
  };
  if (interlaced) {
    for (const Pass& p : ADAM7) emit_pass(p);
  } else {
    emit_pass({0, 0, 1, 1});
  }
  return out;
}

inline Bytes pack_image(std::uint32_t w, std::uint32_t h, unsigned channels, unsigned depth, bool interlaced,
                        const std::vector<std::uint16_t>& samples) {
  return pack_image(w, h, channels, depth, interlaced, samples, [](std::uint32_t) { return 0; });
}

// A whole file: signature, IHDR, `before` chunks, one IDAT of `zdata`, `after` chunks, IEND.
inline Bytes simple_png(const Bytes& ihdr_chunk, const Bytes& zdata, const Bytes& before = {},
                        const Bytes& after = {}) {
  return cat({signature(), ihdr_chunk, before, chunk("IDAT", zdata), after, iend()});
}

// --------------------------------------------------------- external tools

inline bool have_python() { return access("/usr/bin/python3", X_OK) == 0; }
inline bool have_convert() { return access("/usr/bin/convert", X_OK) == 0; }

// A private directory for the files handed to external tools, removed with
// everything in it when the test program ends.
inline std::filesystem::path temp_path(const std::string& name) {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel_png_XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
      path = tmpl;
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path / name;
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// `data` compressed by Python's zlib module at `level`, or none.
inline std::optional<Bytes> python_zlib(const Bytes& data, int level = 6) {
  const auto in = temp_path("zin.bin"), out = temp_path("zout.bin");
  write_file(in, data);
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, zlib; open(sys.argv[2], \"wb\").write(zlib.compress(open("
      "sys.argv[1], \"rb\").read(), " +
      std::to_string(level) + "))' " + in.string() + " " + out.string();
  if (run(cmd) != 0) return std::nullopt;
  return read_file(out);
}

// The fault inside any `At` wrappers.
inline const mavrel::codecs::CodecFault& innermost(const mavrel::codecs::CodecFault& f) {
  const mavrel::codecs::CodecFault* p = &f;
  while (p->kind() == mavrel::codecs::CodecFault::Kind::At) p = p->inner();
  return *p;
}

}  // namespace pngtest
