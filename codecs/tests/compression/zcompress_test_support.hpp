/*
 * Decodes DEFLATE bit by bit and keeps each block's header fields, code lengths and tokens beside
 * the rebuilt bytes, so tests can assert how data was coded as well as what it yields. parse_zlib
 * strips the wrapper and hands the rest to a parser built around one bit cursor; each block
 * appends to a shared output that later distances may reach into. Seeded generators supply
 * repeatable inputs. python_round_trip gives an independent verdict from a child process that
 * reads temporary files. The parser reports bad input by throwing, the Python check by returning
 * strings.
 */
#pragma once
// Test helpers for the compressor: a small DEFLATE block parser that reports
// the structure of a stream (block types, final flags, header fields, the
// tokens as coded), token expansion, and the black-box check through
// Python's zlib module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "codecs/compression/zcompress/block_writer.hpp"

namespace mavrel::codecs::compression {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeflateToken. The literal is cast to int because a uint8_t would print as a character.
inline void PrintTo(const DeflateToken& t, std::ostream* os) {
  if (t.is_match()) {
    *os << "match(" << t.length() << "," << t.distance() << ")";
  } else {
    *os << "lit(" << static_cast<int>(t.literal()) << ")";
  }
}

}  // namespace mavrel::codecs::compression

namespace zctest {

using mavrel::codecs::compression::DeflateToken;
using mavrel::codecs::compression::TokenBuffer;
using Bytes = std::vector<std::uint8_t>;

inline DeflateToken lit(std::uint8_t b) { return DeflateToken::literal_byte(b); }
inline DeflateToken match(std::uint32_t len, std::uint32_t dist) { return DeflateToken::match(len, dist); }

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bytes a token list stands for.
inline Bytes expand(std::span<const DeflateToken> tokens) {
  Bytes out;
  for (const DeflateToken t : tokens) {
    if (!t.is_match()) {
      out.push_back(t.literal());
      continue;
    }
    // Both tests guard the index below: distance 0 would read one past the end, and a distance
    // above the size would wrap around.
    if (t.distance() == 0 || t.distance() > out.size()) throw std::runtime_error("token reaches before the output");
    // A match may overlap its own output, so bytes are copied singly and the source moves with the
    // growing size. After "ab", match(5, 2) appends "ababa"; a block copy would read bytes not yet
    // written.
    for (std::uint32_t i = 0; i < t.length(); ++i) out.push_back(out[out.size() - t.distance()]);
  }
  return out;
}

struct ParsedBlock {
  bool final = false;
  int type = 0;  // 0 stored, 1 fixed, 2 dynamic
  // Counted from the start of the raw DEFLATE data, without the zlib header, and points at the
  // block's final flag.
  std::size_t start_bit = 0;
  unsigned hlit = 0, hdist = 0, hclen = 0;  // dynamic blocks: the header fields as coded
  // Filled for dynamic blocks only, with hlit + 257 and hdist + 1 entries; a zero marks an unused
  // symbol.
  std::vector<std::uint8_t> lit_lengths, dist_lengths;
  TokenBuffer tokens;  // fixed and dynamic blocks
  Bytes stored;                      // stored blocks
};

struct ParsedStream {
  std::vector<ParsedBlock> blocks;
  Bytes data;
  std::size_t end_bit = 0;  // first bit after the final block
};

// Parses raw DEFLATE data (RFC 1951); throws on anything malformed.
class DeflateParser {
 public:
  // Keeps a view, so the bytes must outlive the parser. The cursor is not rewound, so use one
  // parser per stream.
  explicit DeflateParser(std::span<const std::uint8_t> data) : data_(data) {}

  ParsedStream parse() {
    ParsedStream s;
    for (;;) {
      ParsedBlock b;
      b.start_bit = pos_;
      b.final = bits(1) != 0;
      b.type = static_cast<int>(bits(2));
      if (b.type == 0) {
        // Skips to the next byte boundary, where the stored length begins: position 3 becomes 8,
        // and 8 stays 8.
        pos_ = (pos_ + 7) & ~std::size_t{7};
        const unsigned len = bits(16);
        const unsigned nlen = bits(16);
        if ((len ^ 0xFFFF) != nlen) throw std::runtime_error("stored length complement");
        for (unsigned i = 0; i < len; ++i) b.stored.push_back(static_cast<std::uint8_t>(bits(8)));
        // Stored bytes join the common output because a match in a later block may refer back to
        // them.
        s.data.insert(s.data.end(), b.stored.begin(), b.stored.end());
      } else if (b.type == 1) {
        // Symbols 286 and 287 get lengths because they take part in code assignment, though
        // coded() rejects them. Only 30 distance codes exist, so the five-bit patterns 30 and 31
        // end in decode's throw.
        std::vector<std::uint8_t> ll(288), dl(30, 5);
        for (int i = 0; i < 288; ++i) ll[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        coded(b, s, Huff(ll), Huff(dl));
      } else if (b.type == 2) {
        b.hlit = bits(5);
        b.hdist = bits(5);
        b.hclen = bits(4);
        static constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<std::uint8_t> cl(19, 0);
        // Lengths arrive in this permuted order and the tail may be omitted; entries not sent stay
        // 0. The 4-bit hclen gives 4 to 19 entries, so the index stays within order.
        for (unsigned i = 0; i < b.hclen + 4; ++i) cl[order[i]] = static_cast<std::uint8_t>(bits(3));
        const Huff clh(cl);
        const unsigned total = b.hlit + 257 + b.hdist + 1;
        std::vector<std::uint8_t> lengths;
        // Literal and distance lengths form one sequence, so a repeat may run across the border
        // between them. They are split only once all are read.
        while (lengths.size() < total) {
          const int sym = decode(clh);
          if (sym < 16) {
            lengths.push_back(static_cast<std::uint8_t>(sym));
          } else if (sym == 16) {
            if (lengths.empty()) throw std::runtime_error("repeat without a length");
            const unsigned n = 3 + bits(2);
            lengths.insert(lengths.end(), n, lengths.back());
          } else if (sym == 17) {
            lengths.insert(lengths.end(), 3 + bits(3), 0);
          } else {
            lengths.insert(lengths.end(), 11 + bits(7), 0);
          }
        }
        // A repeat can pass the end: with 257 of 258 lengths read, a zero run of 11 makes 268.
        if (lengths.size() != total) throw std::runtime_error("code lengths overshoot");
        b.lit_lengths.assign(lengths.begin(), lengths.begin() + b.hlit + 257);
        b.dist_lengths.assign(lengths.begin() + b.hlit + 257, lengths.end());
        coded(b, s, Huff(b.lit_lengths), Huff(b.dist_lengths));
      } else {
        throw std::runtime_error("reserved block type");
      }
      s.blocks.push_back(std::move(b));
      // b has been moved from, so the flag is read from the stored block.
      if (s.blocks.back().final) break;
    }
    s.end_bit = pos_;
    return s;
  }

 private:
  struct Huff {
    // Builds a canonical table: count[n] is the number of codes of length n, and symbol lists the
    // symbols by length, then by value. Lengths {2, 1, 0, 2} give count[1] = 1, count[2] = 2 and
    // symbols 1, 0, 3 in the first three slots.
    explicit Huff(const std::vector<std::uint8_t>& lengths) {
      for (auto l : lengths) ++count[l];
      // Length 0 means the symbol has no code; counting those would shift every offset below.
      count[0] = 0;
      std::array<int, 16> offs{};
      for (int i = 1; i < 16; ++i) offs[i] = offs[i - 1] + count[i - 1];
      symbol.resize(lengths.size());
      for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s]) symbol[offs[lengths[s]]++] = static_cast<int>(s);
      }
    }
    std::array<int, 16> count{};
    std::vector<int> symbol;
  };

  // The first bit read becomes the lowest bit of the result. From byte 0x05, bits(1) gives 1 and
  // then bits(2) gives 2. With n = 0 it returns 0 and does not move, which symbols without extra
  // bits rely on.
  unsigned bits(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) {
      if (pos_ / 8 >= data_.size()) throw std::runtime_error("out of data");
      v |= ((data_[pos_ / 8] >> (pos_ % 8)) & 1u) << i;
    }
    return v;
  }

  // Huffman codes come highest bit first, so the code grows by one bit per round. first is the
  // lowest code of the current length and index its place in symbol. With the lengths {2, 1, 0,
  // 2}, bits 1, 1 miss at length 1; at length 2 code is 3, first 2 and index 1, so symbol[2],
  // which is 3, is returned.
  int decode(const Huff& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      code |= static_cast<int>(bits(1));
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    throw std::runtime_error("code not in table");
  }

  void coded(ParsedBlock& b, ParsedStream& s, const Huff& lit, const Huff& dist) {
    static constexpr int lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr int dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr int dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const int sym = decode(lit);
      if (sym < 256) {
        b.tokens.push_back(DeflateToken::literal_byte(static_cast<std::uint8_t>(sym)));
        s.data.push_back(static_cast<std::uint8_t>(sym));
        continue;
      }
      if (sym == 256) return;
      if (sym > 285) throw std::runtime_error("reserved length symbol");
      // Extra bits follow their symbol directly, so the length is complete before the distance
      // symbol is read. Symbol 266 has base 13 and one extra bit, giving 13 or 14.
      const int len = lbase[sym - 257] + static_cast<int>(bits(lextra[sym - 257]));
      const int ds = decode(dist);
      // A dynamic header can describe up to 32 distance symbols, but the tables hold 30.
      if (ds > 29) throw std::runtime_error("reserved distance symbol");
      const int d = dbase[ds] + static_cast<int>(bits(dextra[ds]));
      // Measured against the output of the whole stream, since matches may cross block borders.
      if (d > static_cast<int>(s.data.size())) throw std::runtime_error("distance before the output");
      b.tokens.push_back(DeflateToken::match(len, d));
      for (int i = 0; i < len; ++i) s.data.push_back(s.data[s.data.size() - d]);
    }
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

inline ParsedStream parse_deflate(std::span<const std::uint8_t> raw) { return DeflateParser(raw).parse(); }

// Parses a zlib stream: 2 header bytes, DEFLATE data, 4 trailer bytes right
// after the final block (checked).
inline ParsedStream parse_zlib(std::span<const std::uint8_t> z) {
  if (z.size() < 6) throw std::runtime_error("zlib stream too short");
  ParsedStream s = parse_deflate(z.subspan(2, z.size() - 6));
  // The final block may end inside a byte, so the end is rounded up: 17 bits occupy 3 bytes. This
  // checks where the trailer sits, not its value.
  if ((s.end_bit + 7) / 8 != z.size() - 6) throw std::runtime_error("bytes between the final block and the trailer");
  return s;
}

// ---- Corpus ----

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Random bytes in which no four-byte string occurs twice: no strategy finds a
// match in them.
inline Bytes distinct_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  std::unordered_set<std::uint32_t> grams;
  grams.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (;;) {
      b[i] = static_cast<std::uint8_t>(rng());
      if (i < 3) break;
      // The newest byte is widened first because shifting it by 24 as an int could reach the sign
      // bit.
      const std::uint32_t g = b[i - 3] | (b[i - 2] << 8) | (b[i - 1] << 16) | (std::uint32_t{b[i]} << 24);
      // A repeated string redraws only the last byte; the earlier ones already belong to recorded
      // strings.
      if (grams.insert(g).second) break;
    }
  }
  return b;
}

inline Bytes text_bytes(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ", "and ",
                                "compression ", "window ", "block ", "huffman ", "of ", "a ", "in ", "stream, ",
                                "data. ", "\n", "zlib ", "deflate ", "matches ", "literal ", "distance "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    // Stops inside a word if need be, so the result has exactly n bytes.
    for (const char* c = w; *c && b.size() < n; ++c) b.push_back(static_cast<std::uint8_t>(*c));
  }
  return b;
}

// Rows of a synthetic RGB image (gradients, flat areas and noise), each
// filtered like a PNG scanline (filter byte, then Sub, Up or Paeth
// differences) and prefixed with its filter type.
inline Bytes png_like_rows(std::size_t width, std::size_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::size_t stride = width * 3;
  // The row above the first one counts as zeros, as PNG filtering defines it.
  Bytes prev(stride, 0), cur(stride), out;
  out.reserve((stride + 1) * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const bool flat = ((x / 64) + (y / 48)) % 3 == 0;
      const std::uint32_t noise = (rng() % 7 == 0) ? rng() % 5 : 0;
      // The noise belongs to the second arm only, so flat areas stay constant and compress into
      // long matches.
      cur[3 * x + 0] = static_cast<std::uint8_t>(flat ? 200 : (x * 255 / (width ? width : 1)) + noise);
      cur[3 * x + 1] = static_cast<std::uint8_t>(flat ? 30 : (y * 3 + x / 5) + noise);
      cur[3 * x + 2] = static_cast<std::uint8_t>(flat ? 90 : ((x ^ y) & 0x3F) * 2);
    }
    // Filters cycle over five rows as 1, 2, 2, 4, 2.
    const std::uint8_t filter = static_cast<std::uint8_t>(y % 5 == 0 ? 1 : y % 5 == 3 ? 4 : 2);
    out.push_back(filter);
    for (std::size_t i = 0; i < stride; ++i) {
      // Left, above and upper left neighbours of the same channel, three bytes apart. They come
      // from unfiltered rows, not from the output.
      const int a = i >= 3 ? cur[i - 3] : 0, b = prev[i], c = i >= 3 ? prev[i - 3] : 0;
      int pred = 0;
      if (filter == 1) pred = a;
      if (filter == 2) pred = b;
      if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Ties prefer left, then above, then upper left. For a = 10, b = 20, c = 10 the estimate
        // is 20, so b is chosen.
        pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      }
      // Differences wrap modulo 256: 3 minus a prediction of 5 is stored as 254.
      out.push_back(static_cast<std::uint8_t>(cur[i] - pred));
    }
    prev = cur;
  }
  return out;
}

// ---- Black-box check through Python's zlib ----

inline const char* kPython = "/usr/bin/python3";

inline bool python_zlib_available() {
  // Evaluated once per process, so later calls start no further interpreter.
  static const bool ok = [] {
    if (!std::filesystem::exists(kPython)) return false;
    return std::system("/usr/bin/python3 -c 'import zlib' >/dev/null 2>&1") == 0;
  }();
  return ok;
}

// The stream closes on return, so a child process started afterwards sees the whole file.
inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Decompresses every stream with Python's zlib.decompress and compares it
// with its original. Returns the names whose check failed (with the reason).
struct PythonCase {
  std::string name;
  // Not owned: it must point to live bytes until python_round_trip returns.
  const Bytes* original;
  Bytes stream;
};

inline std::vector<std::string> python_round_trip(const std::vector<PythonCase>& cases) {
  namespace fs = std::filesystem;
  // The process id and the address of the argument keep parallel test processes out of each
  // other's files.
  const fs::path dir = fs::temp_directory_path() / ("mavrel_zc_" + std::to_string(::getpid()) + "_" +
                                                   std::to_string(reinterpret_cast<std::uintptr_t>(&cases)));
  fs::create_directories(dir);
  std::string list;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(dir / (std::to_string(i) + ".raw"), *cases[i].original);
    write_file(dir / (std::to_string(i) + ".z"), cases[i].stream);
  }
  const fs::path script = dir / "check.py";
  {
    // The enclosing scope closes the script before Python is started on it.
    std::ofstream f(script);
    // A decompressor object is used because it exposes eof and unused_data, which tell a truncated
    // stream from one with extra bytes. An exception fails its own case and the loop goes on.
    f << "import sys, zlib, os\n"
         "d = sys.argv[1]; n = int(sys.argv[2])\n"
         "for i in range(n):\n"
         "    raw = open(os.path.join(d, '%d.raw' % i), 'rb').read()\n"
         "    z = open(os.path.join(d, '%d.z' % i), 'rb').read()\n"
         "    try:\n"
         "        o = zlib.decompressobj()\n"
         "        got = o.decompress(z) + o.flush()\n"
         "        if not o.eof: print('FAIL %d stream not finished' % i)\n"
         "        elif o.unused_data: print('FAIL %d trailing bytes' % i)\n"
         "        elif got != raw: print('FAIL %d data differs' % i)\n"
         "    except Exception as e:\n"
         "        print('FAIL %d %s' % (i, e))\n"
         "print('DONE')\n";
  }
  const std::string cmd =
      std::string(kPython) + " " + script.string() + " " + dir.string() + " " + std::to_string(cases.size());
  std::vector<std::string> failures;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    failures.push_back("popen failed");
    return failures;
  }
  char line[512];
  bool done = false;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("DONE", 0) == 0) {
      done = true;
    } else if (s.rfind("FAIL ", 0) == 0) {
      // stoul stops at the first non-digit, so "FAIL 3 data differs" yields 3, the index into
      // cases.
      const std::size_t idx = std::stoul(s.substr(5));
      failures.push_back(cases[idx].name + ": " + s);
    }
  }
  ::pclose(p);
  // Without the closing DONE line an interpreter that failed to start or died midway would look
  // like a full pass.
  if (!done) failures.push_back("python check did not finish");
  fs::remove_all(dir);
  return failures;
}

}  // namespace zctest
