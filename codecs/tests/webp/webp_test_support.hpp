#pragma once
// Helpers of the WebP decoder tests: test pictures, RIFF containers built
// chunk by chunk, and cwebp/dwebp run as black-box tools (the files they
// write are made by the tests themselves).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codecs/webp/native/vp8_tables.hpp"

namespace mavrel::codecs::webp::testing {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Pictures.

// A photo-like picture: smooth gradients, hard edges, a few flat areas and
// noise, so that every prediction mode and coefficient size occurs.
// `channels` is 3 or 4 (the alpha channel has a gradient, a transparent
// hole and noisy parts).
inline Bytes photo_like(std::uint32_t w, std::uint32_t h, int channels, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(std::size_t{w} * h * static_cast<std::size_t>(channels));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = out.data() + (std::size_t{y} * w + x) * static_cast<std::size_t>(channels);
      const int noise = static_cast<int>(rng() % 21) - 10;
      const bool edge = ((x / 11) + (y / 7)) % 3 == 0;
      const bool flat = x > w / 2 && y < h / 3;
      for (int c = 0; c < 3; ++c) {
        int v = static_cast<int>((x * (3 + c) * 255) / (w + 1) + (y * (5 - c) * 255) / (h + 1)) % 256;
        if (edge) v = 255 - v;
        if (flat)
          v = 40 + 60 * c;
        else
          v += noise * (c + 1) / 2;
        p[c] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
      if (channels == 4) {
        int a = static_cast<int>((x * 255) / (w + 1));
        if (x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2) a = 0;
        if (y > 2 * h / 3) a = static_cast<int>(rng() % 256);
        p[3] = static_cast<std::uint8_t>(a);
      }
    }
  }
  return out;
}

// A picture of exactly `colors` distinct colours (for palette coding).
inline Bytes palette_picture(std::uint32_t w, std::uint32_t h, int channels, int colors, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> table(static_cast<std::size_t>(colors));
  for (auto& c : table) c = rng();
  Bytes out(std::size_t{w} * h * static_cast<std::size_t>(channels));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t k =
          ((x / 3) * 7 + (y / 2) * 3 + (rng() % 4 == 0 ? 1 : 0)) % static_cast<std::uint32_t>(colors);
      const std::uint32_t c = table[k];
      std::uint8_t* p = out.data() + (std::size_t{y} * w + x) * static_cast<std::size_t>(channels);
      for (int i = 0; i < channels; ++i) p[i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Containers.

inline void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A chunk: FourCC, payload size, payload, a pad byte after an odd size.
inline Bytes chunk(const char* fourcc, const Bytes& payload) {
  Bytes out(fourcc, fourcc + 4);
  put_le(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() & 1) out.push_back(0);
  return out;
}

// "RIFF", the size of everything after it, "WEBP", then the chunks.
inline Bytes riff(const Bytes& chunks) {
  Bytes out{'R', 'I', 'F', 'F'};
  put_le(out, chunks.size() + 4, 4);
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

inline Bytes vp8x(std::uint8_t flags, std::uint32_t canvas_w, std::uint32_t canvas_h) {
  Bytes p{flags, 0, 0, 0};
  put_le(p, canvas_w - 1, 3);
  put_le(p, canvas_h - 1, 3);
  return chunk("VP8X", p);
}

inline Bytes anim(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a, std::uint16_t loops = 0) {
  Bytes p{b, g, r, a};
  put_le(p, loops, 2);
  return chunk("ANIM", p);
}

// An ANMF chunk drawing at (2 * x_half, 2 * y_half).
inline Bytes anmf(std::uint32_t x_half, std::uint32_t y_half, std::uint32_t w, std::uint32_t h, std::uint8_t flags,
                  const Bytes& frame_chunks, std::uint32_t duration = 100) {
  Bytes p;
  put_le(p, x_half, 3);
  put_le(p, y_half, 3);
  put_le(p, w - 1, 3);
  put_le(p, h - 1, 3);
  put_le(p, duration, 3);
  p.push_back(flags);
  p.insert(p.end(), frame_chunks.begin(), frame_chunks.end());
  return chunk("ANMF", p);
}

// The chunks after "WEBP" of a file, and the payload of its first chunk.
inline Bytes body_of(const Bytes& file) { return Bytes(file.begin() + 12, file.end()); }
inline Bytes first_payload(const Bytes& file) {
  const std::uint32_t size = file[16] | (file[17] << 8) | (file[18] << 16) | (std::uint32_t{file[19]} << 24);
  return Bytes(file.begin() + 20, file.begin() + 20 + size);
}

// The payload of the first chunk of `fourcc` in a file's chunk list (also
// inside a VP8X file).
inline std::optional<Bytes> find_chunk(const Bytes& file, const char* fourcc) {
  std::size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const std::uint32_t size =
        file[pos + 4] | (file[pos + 5] << 8) | (file[pos + 6] << 16) | (std::uint32_t{file[pos + 7]} << 24);
    if (std::equal(fourcc, fourcc + 4, file.begin() + static_cast<std::ptrdiff_t>(pos)))
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                   file.begin() + static_cast<std::ptrdiff_t>(pos + 8 + size));
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Bitstream writers.

// The boolean entropy encoder of RFC 6386 (section 7.3), to build VP8
// partitions bit by bit.
class BoolEncoder {
 public:
  void put(bool bit, std::uint32_t prob = 128) {
    const std::uint32_t split = 1 + (((range_ - 1) * prob) >> 8);
    if (bit) {
      bottom_ += split;
      range_ -= split;
    } else {
      range_ = split;
    }
    while (range_ < 128) {
      range_ <<= 1;
      if (bottom_ & (1u << 31)) carry();
      bottom_ <<= 1;
      if (--bit_count_ == 0) {
        out_.push_back(static_cast<std::uint8_t>(bottom_ >> 24));
        bottom_ &= (1u << 24) - 1;
        bit_count_ = 8;
      }
    }
  }
  void literal(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) put(((value >> i) & 1) != 0);
  }
  // A flag, then (when non-zero) the magnitude and the sign.
  void optional_signed(int value, int bits) {
    put(value != 0);
    if (value == 0) return;
    literal(static_cast<std::uint32_t>(value < 0 ? -value : value), bits);
    put(value < 0);
  }
  Bytes finish() {
    int c = bit_count_;
    std::uint32_t v = bottom_;
    if (v & (1u << (32 - c))) carry();
    v <<= c & 7;
    c >>= 3;
    while (--c >= 0) v <<= 8;
    for (int i = 0; i < 4; ++i) {
      out_.push_back(static_cast<std::uint8_t>(v >> 24));
      v <<= 8;
    }
    return out_;
  }

 private:
  void carry() {
    for (std::size_t i = out_.size(); i-- > 0;) {
      if (out_[i] != 255) {
        ++out_[i];
        return;
      }
      out_[i] = 0;
    }
  }
  Bytes out_;
  std::uint32_t range_ = 255;
  std::uint32_t bottom_ = 0;
  int bit_count_ = 24;
};

// Bits least significant first, as VP8L reads them.
class Vp8lBitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      out_.back() = static_cast<std::uint8_t>(out_.back() | (((value >> i) & 1) << used_));
      used_ = (used_ + 1) & 7;
    }
  }
  // A simple prefix code of one symbol (decoded with no bits).
  void single_symbol_code(std::uint32_t symbol) {
    put(1, 1);
    put(0, 1);
    if (symbol < 2) {
      put(0, 1);
      put(symbol, 1);
    } else {
      put(1, 1);
      put(symbol, 8);
    }
  }
  // A simple prefix code of two symbols (one bit each).
  void two_symbol_code(std::uint32_t first, std::uint32_t second) {
    put(1, 1);
    put(1, 1);
    put(1, 1);
    put(first, 8);
    put(second, 8);
  }
  // The five codes of a group whose every pixel is `argb`.
  void solid_group(std::uint32_t argb) {
    single_symbol_code((argb >> 8) & 0xFF);
    single_symbol_code((argb >> 16) & 0xFF);
    single_symbol_code(argb & 0xFF);
    single_symbol_code(argb >> 24);
    single_symbol_code(0);
  }
  Bytes bytes() const { return out_; }

 private:
  Bytes out_;
  int used_ = 0;
};

// A canonical prefix code from code lengths (as VP8L builds it).
struct PrefixCode {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint32_t> codes;
};

inline PrefixCode prefix_code(std::vector<std::uint8_t> lengths) {
  PrefixCode c{std::move(lengths), {}};
  std::uint32_t count[16] = {};
  for (std::uint8_t l : c.lengths)
    if (l) ++count[l];
  std::uint32_t next[17] = {};
  std::uint32_t code = 0;
  for (int len = 1; len <= 15; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  c.codes.resize(c.lengths.size());
  for (std::size_t s = 0; s < c.lengths.size(); ++s)
    if (c.lengths[s]) c.codes[s] = next[c.lengths[s]]++;
  return c;
}

// Writes a symbol's code, first bit first.
inline void put_symbol(Vp8lBitWriter& w, const PrefixCode& c, std::size_t symbol) {
  for (int i = c.lengths[symbol] - 1; i >= 0; --i) w.put((c.codes[symbol] >> i) & 1, 1);
}

// Writes a normal (not simple) prefix code with every length stored as its
// own code-length symbol, each of 4 bits.
inline void put_normal_code(Vp8lBitWriter& w, const PrefixCode& c) {
  w.put(0, 1);   // normal
  w.put(15, 4);  // 19 code-length code lengths
  static constexpr int ORDER[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int sym : ORDER) w.put(sym <= 15 ? 4 : 0, 3);
  w.put(0, 1);  // lengths for the whole alphabet
  for (std::uint8_t l : c.lengths)
    for (int i = 3; i >= 0; --i) w.put((l >> i) & 1, 1);
}

// Lengths giving `symbols` (in order) a complete code: 1, 2, 3, ..., n-1, n-1.
inline std::vector<std::uint8_t> complete_lengths(std::size_t alphabet, const std::vector<std::size_t>& symbols) {
  std::vector<std::uint8_t> lengths(alphabet, 0);
  for (std::size_t i = 0; i < symbols.size(); ++i)
    lengths[symbols[i]] = static_cast<std::uint8_t>(i + 1 < symbols.size() ? i + 1 : symbols.size() - 1);
  if (symbols.size() == 1) lengths[symbols[0]] = 1;
  return lengths;
}

// The VP8L header: signature, size and alpha hint, version 0.
inline void vp8l_header(Vp8lBitWriter& w, std::uint32_t width, std::uint32_t height, bool alpha) {
  w.put(0x2F, 8);
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(alpha ? 1 : 0, 1);
  w.put(0, 3);
}

// A VP8L bitstream whose every pixel is `argb` (no transforms, no cache, no
// meta codes).
inline Bytes solid_vp8l(std::uint32_t width, std::uint32_t height, std::uint32_t argb, bool alpha_hint = true) {
  Vp8lBitWriter w;
  vp8l_header(w, width, height, alpha_hint);
  w.put(0, 1);  // no transform
  w.put(0, 1);  // no colour cache
  w.put(0, 1);  // no meta codes
  w.solid_group(argb);
  return w.bytes();
}

// A VP8 key frame written with the boolean encoder: every macroblock DC_PRED
// for luma and chroma, no segmentation, one token partition unless asked;
// each block's coefficients (quantised, at scan positions) come from
// `coefficients` (block 24 is Y2, 0-15 luma, 16-19 U, 20-23 V), all zero by
// default. Token contexts are tracked as a decoder tracks them.
struct Vp8FrameParams {
  std::uint16_t width = 16;
  std::uint16_t height = 16;
  bool keyframe = true;
  std::uint32_t color_space = 0;
  bool simple_filter = false;
  int filter_level = 0;
  int sharpness = 0;
  int partitions_log2 = 0;
  int base_q = 0;
  std::array<int, 5> deltas{};  // ydc, y2dc, y2ac, uvdc, uvac
  std::function<std::array<int, 16>(int mb, int block)> coefficients;
};

inline void put_token(BoolEncoder& e, const std::uint8_t* p, int v, bool after_zero) {
  if (!after_zero) e.put(true, p[0]);  // not end of block
  if (v == 0) {
    e.put(false, p[1]);
    return;
  }
  e.put(true, p[1]);
  const int a = v < 0 ? -v : v;
  if (a == 1) {
    e.put(false, p[2]);
  } else {
    e.put(true, p[2]);
    e.put(false, p[3]);
    if (a == 2) {
      e.put(false, p[4]);
    } else {
      e.put(true, p[4]);
      e.put(a == 4, p[5]);
    }
  }
  e.put(v < 0);
}

// Writes one block's tokens; returns whether the first token was not end-of-block.
inline bool put_block(BoolEncoder& e, int type, int ctx, int first, const std::array<int, 16>& coeffs) {
  int last = -1;
  for (int i = first; i < 16; ++i)
    if (coeffs[static_cast<std::size_t>(i)] != 0) last = i;
  bool after_zero = false;
  for (int i = first; i <= last; ++i) {
    const int v = coeffs[static_cast<std::size_t>(i)];
    put_token(e, VP8_DEFAULT_TOKEN_PROBS[type][VP8_BANDS[static_cast<std::size_t>(i)]][ctx], v, after_zero);
    after_zero = v == 0;
    ctx = v == 0 ? 0 : (v == 1 || v == -1 ? 1 : 2);
  }
  const int end = last < first ? first : last + 1;
  if (end < 16) e.put(false, VP8_DEFAULT_TOKEN_PROBS[type][VP8_BANDS[static_cast<std::size_t>(end)]][ctx][0]);
  return last >= first;
}

inline Bytes vp8_frame(const Vp8FrameParams& f) {
  const int mbw = (f.width + 15) / 16, mbh = (f.height + 15) / 16;
  BoolEncoder h;
  if (f.keyframe) {
    h.literal(f.color_space, 1);
    h.literal(0, 1);  // clamping type
  }
  h.put(false);  // no segmentation
  h.put(f.simple_filter);
  h.literal(static_cast<std::uint32_t>(f.filter_level), 6);
  h.literal(static_cast<std::uint32_t>(f.sharpness), 3);
  h.put(false);  // no filter adjustments
  h.literal(static_cast<std::uint32_t>(f.partitions_log2), 2);
  h.literal(static_cast<std::uint32_t>(f.base_q), 7);
  for (int d : f.deltas) h.optional_signed(d, 4);
  h.literal(0, 1);  // refresh entropy probabilities
  for (int t = 0; t < 4; ++t)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 3; ++c)
        for (int n = 0; n < 11; ++n) h.put(false, VP8_TOKEN_UPDATE_PROBS[t][b][c][n]);
  h.literal(0, 1);  // no skip probability
  std::vector<std::uint8_t> top(static_cast<std::size_t>(mbw) * 9, 0);
  std::vector<BoolEncoder> parts(std::size_t{1} << f.partitions_log2);
  for (int mby = 0; mby < mbh; ++mby) {
    BoolEncoder& tokens = parts[static_cast<std::size_t>(mby) % parts.size()];
    std::array<std::uint8_t, 9> left{};
    for (int mbx = 0; mbx < mbw; ++mbx) {
      h.put(true, 145);  // not B_PRED
      h.put(false, 156);
      h.put(false, 163);  // DC_PRED
      h.put(false, 142);  // chroma DC_PRED
      const int mb = mby * mbw + mbx;
      auto coeffs = [&](int block) { return f.coefficients ? f.coefficients(mb, block) : std::array<int, 16>{}; };
      std::uint8_t* t = top.data() + 9 * mbx;
      const bool y2 = put_block(tokens, 1, t[0] + left[0], 0, coeffs(24));
      t[0] = left[0] = y2;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const bool nz = put_block(tokens, 0, t[1 + x] + left[1 + y], 1, coeffs(4 * y + x));
          t[1 + x] = left[1 + y] = nz;
        }
      for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 2; ++x) {
            const int base = 5 + 2 * plane;
            const bool nz = put_block(tokens, 2, t[base + x] + left[base + y], 0, coeffs(16 + 4 * plane + 2 * y + x));
            t[base + x] = left[base + y] = nz;
          }
    }
  }
  const Bytes first = h.finish();
  std::vector<Bytes> token_data;
  for (BoolEncoder& e : parts) token_data.push_back(e.finish());
  Bytes out;
  const std::uint32_t tag = (f.keyframe ? 0u : 1u) | (1u << 4) | (static_cast<std::uint32_t>(first.size()) << 5);
  put_le(out, tag, 3);
  if (f.keyframe) {
    out.insert(out.end(), {0x9D, 0x01, 0x2A});
    put_le(out, f.width, 2);
    put_le(out, f.height, 2);
  }
  out.insert(out.end(), first.begin(), first.end());
  for (std::size_t i = 0; i + 1 < token_data.size(); ++i) put_le(out, token_data[i].size(), 3);
  for (const Bytes& d : token_data) out.insert(out.end(), d.begin(), d.end());
  return out;
}

// ---------------------------------------------------------------------------
// Black-box tools.

inline bool have_webp_tools() { return access("/usr/bin/cwebp", X_OK) == 0 && access("/usr/bin/dwebp", X_OK) == 0; }

#define MAVREL_REQUIRE_WEBP_TOOLS()                                          \
  do {                                                                       \
    if (!::mavrel::codecs::webp::testing::have_webp_tools())                 \
      GTEST_SKIP() << "cwebp/dwebp (Debian package webp) are not installed"; \
  } while (0)

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mavrel-webp-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void save(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A PPM (3 channels) or PAM (4 channels, RGB_ALPHA) file.
inline Bytes netpbm(std::uint32_t w, std::uint32_t h, int channels, const Bytes& pixels) {
  const std::string header = channels == 3 ? "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n"
                                           : "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                                                 "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// The pixels of a PPM or PAM file as dwebp writes them.
inline std::optional<Bytes> netpbm_pixels(const Bytes& data, std::uint32_t w, std::uint32_t h, int channels) {
  const std::string marker = channels == 3 ? "255\n" : "ENDHDR\n";
  const auto it = std::search(data.begin(), data.end(), marker.begin(), marker.end());
  if (it == data.end()) return std::nullopt;
  const auto start = it + static_cast<std::ptrdiff_t>(marker.size());
  const std::size_t n = std::size_t{w} * h * static_cast<std::size_t>(channels);
  if (static_cast<std::size_t>(data.end() - start) < n) return std::nullopt;
  return Bytes(start, start + static_cast<std::ptrdiff_t>(n));
}

// A file that cwebp makes from the picture with `options`; empty on failure.
inline Bytes cwebp(const ScratchDir& dir, std::uint32_t w, std::uint32_t h, int channels, const Bytes& pixels,
                   const std::string& options) {
  static int serial = 0;
  const std::string stem = "in" + std::to_string(serial++);
  const std::string in = dir.file(stem + (channels == 3 ? ".ppm" : ".pam"));
  const std::string out = dir.file(stem + ".webp");
  save(in, netpbm(w, h, channels, pixels));
  const std::string cmd = "cwebp -quiet " + options + " " + in + " -o " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return load(out);
}

// What dwebp decodes a file to: RGB (3) or RGBA (4) pixels; none on failure.
inline std::optional<Bytes> dwebp(const ScratchDir& dir, std::span<const std::uint8_t> file, std::uint32_t w,
                                  std::uint32_t h, int channels) {
  static int serial = 0;
  const std::string stem = "dw" + std::to_string(serial++);
  const std::string in = dir.file(stem + ".webp");
  const std::string out = dir.file(stem + (channels == 3 ? ".ppm" : ".pam"));
  save(in, file);
  const std::string cmd =
      std::string("dwebp ") + in + (channels == 3 ? " -ppm" : " -pam") + " -o " + out + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return netpbm_pixels(load(out), w, h, channels);
}

// Names the first differing pixel.
inline ::testing::AssertionResult same_pixels(const Bytes& ours, const Bytes& theirs, std::uint32_t width,
                                              int channels) {
  if (ours.size() != theirs.size())
    return ::testing::AssertionFailure() << "byte length " << ours.size() << " vs " << theirs.size();
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != theirs[i]) {
      const std::size_t px = i / static_cast<std::size_t>(channels);
      return ::testing::AssertionFailure()
             << "pixel (" << px % width << ", " << px / width << ") channel " << i % static_cast<std::size_t>(channels)
             << ": " << int(ours[i]) << " vs " << int(theirs[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mavrel::codecs::webp::testing
