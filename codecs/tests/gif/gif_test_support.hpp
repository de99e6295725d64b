#pragma once
// Fixture builders for the GIF tests: a packer of LZW codes (given with their
// bit widths, least significant bit first), a writer of GIF streams block by
// block, and small helpers around the external tools the interop tests run.
#include <gtest/gtest.h>
#include <span>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/error.hpp"

namespace giftest {

using Bytes = std::vector<std::uint8_t>;

// Codes of the given widths, packed least significant bit first.
inline Bytes pack_codes(const std::vector<std::pair<std::uint32_t, int>>& codes) {
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= std::uint64_t{code} << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

// The codes of a packed stream read back at the given widths.
inline std::vector<std::uint32_t> unpack_codes(const Bytes& bytes, const std::vector<int>& widths) {
  std::vector<std::uint32_t> codes;
  std::size_t bit = 0;
  for (int w : widths) {
    std::uint32_t c = 0;
    for (int i = 0; i < w; ++i, ++bit) c |= ((bytes[bit / 8] >> (bit % 8)) & 1u) << i;
    codes.push_back(c);
  }
  return codes;
}

inline void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Payload bytes as a sub-block chain (blocks of at most `block` bytes) with its terminator.
inline Bytes sub_blocks(const Bytes& payload, std::size_t block = 255) {
  Bytes out;
  for (std::size_t at = 0; at < payload.size(); at += block) {
    const std::size_t n = std::min(block, payload.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0);
  return out;
}

// A GIF stream written block by block.
struct GifWriter {
  Bytes bytes;

  // Header and logical screen; `table` (RGB triples, a power of two of at
  // least 2 entries) becomes the global colour table when not empty.
  explicit GifWriter(std::uint16_t w, std::uint16_t h, const Bytes& table = {}, const char* version = "GIF89a",
                     std::uint8_t background = 0) {
    bytes.assign(version, version + 6);
    put16(bytes, w);
    put16(bytes, h);
    bytes.push_back(table.empty() ? 0 : static_cast<std::uint8_t>(0x80 | size_bits(table)));
    bytes.push_back(background);
    bytes.push_back(0);
    bytes.insert(bytes.end(), table.begin(), table.end());
  }

  static std::uint8_t size_bits(const Bytes& table) {
    std::uint8_t k = 0;
    while ((3u << (k + 1)) < table.size()) ++k;
    return k;
  }

  GifWriter& gce(bool transparent, std::uint8_t index, std::uint16_t delay = 0, std::uint8_t disposal = 0) {
    bytes.insert(bytes.end(), {0x21, 0xF9, 0x04, static_cast<std::uint8_t>((disposal << 2) | (transparent ? 1 : 0))});
    put16(bytes, delay);
    bytes.push_back(index);
    bytes.push_back(0);
    return *this;
  }

  GifWriter& extension(std::uint8_t label, const Bytes& payload) {
    bytes.push_back(0x21);
    bytes.push_back(label);
    const Bytes chain = sub_blocks(payload);
    bytes.insert(bytes.end(), chain.begin(), chain.end());
    return *this;
  }

  GifWriter& netscape(std::uint16_t loops) {
    bytes.insert(bytes.end(), {0x21, 0xFF, 0x0B});
    const char* id = "NETSCAPE2.0";
    bytes.insert(bytes.end(), id, id + 11);
    bytes.insert(bytes.end(), {0x03, 0x01});
    put16(bytes, loops);
    bytes.push_back(0);
    return *this;
  }

  // An image block whose LZW data is `code_bytes` at minimum code size `m`.
  GifWriter& image(std::uint16_t left, std::uint16_t top, std::uint16_t w, std::uint16_t h, const Bytes& code_bytes,
                   std::uint8_t m = 2, const Bytes& local_table = {}, bool interlaced = false) {
    bytes.push_back(0x2C);
    put16(bytes, left);
    put16(bytes, top);
    put16(bytes, w);
    put16(bytes, h);
    std::uint8_t packed = interlaced ? 0x40 : 0;
    if (!local_table.empty()) packed |= static_cast<std::uint8_t>(0x80 | size_bits(local_table));
    bytes.push_back(packed);
    bytes.insert(bytes.end(), local_table.begin(), local_table.end());
    bytes.push_back(m);
    const Bytes chain = sub_blocks(code_bytes);
    bytes.insert(bytes.end(), chain.begin(), chain.end());
    return *this;
  }

  Bytes trailer() const {
    Bytes out = bytes;
    out.push_back(0x3B);
    return out;
  }
};

// Uncompressed LZW at minimum code size m: a clear code before every
// 2^m - 2 literals, so the code width never grows past m + 1.
inline Bytes literal_codes(const Bytes& indices, int m = 2) {
  const std::uint32_t clear = 1u << m;
  std::vector<std::pair<std::uint32_t, int>> codes;
  std::size_t run = 0;
  codes.push_back({clear, m + 1});
  for (std::uint8_t i : indices) {
    if (run == clear - 2) {
      codes.push_back({clear, m + 1});
      run = 0;
    }
    codes.push_back({i, m + 1});
    ++run;
  }
  codes.push_back({clear + 1, m + 1});
  return pack_codes(codes);
}

// A grey ramp or any table of `entries` colours with entry i = f(i).
template <class F>
Bytes table_of(std::size_t entries, F f) {
  Bytes t;
  for (std::size_t i = 0; i < entries; ++i) {
    const auto [r, g, b] = f(i);
    t.insert(t.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
  }
  return t;
}

// ------------------------------------------------------------ tools

inline bool have_tool(const char* path) { return access(path, X_OK) == 0; }
inline bool have_convert() { return have_tool("/usr/bin/convert"); }
inline bool have_gifsicle() { return have_tool("/usr/bin/gifsicle"); }

inline std::filesystem::path temp_path(const std::string& name) {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mavrel_gif_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  return dir / name;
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

// The standard output of a command, or none when it fails.
inline std::optional<Bytes> capture(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  Bytes out;
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The innermost fault of an At chain.
inline const mavrel::codecs::CodecFault& innermost(const mavrel::codecs::CodecFault& f) {
  return f.kind() == mavrel::codecs::CodecFault::Kind::At ? innermost(*f.inner()) : f;
}

}  // namespace giftest
