// TIFF for the fuzzer: seed files from our writer (every layout it writes,
// each compression, with and without differencing) and hand-built ones for
// what it never writes (big-endian files, tiles, several strips, 2- and
// 4-bit grey, WhiteIsZero, colour maps, YCbCr, extra samples, strips
// without byte counts, descriptive records, a second page); mutations of
// the directory entries (tag, type, count, value or offset), of the entry
// list and of the page chain.
#include <algorithm>
#include <string_view>

#include "codecs/tiff/lzw.hpp"
#include "codecs/tiff/packbits.hpp"
#include "seeds.hpp"
// GCC 12 under the sanitizers at -O1 takes the optional members of the
// builder's entries for uninitialised (they are not).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "tiff/tiff_test_support.hpp"
#pragma GCC diagnostic pop

namespace mavrel::codecs::fuzz {
namespace {

using tifftest::Entry;
using tifftest::longs;
using tifftest::shorts;
using tifftest::TiffBuilder;

Bytes tiff_written(PixelLayout layout, std::uint32_t w, std::uint32_t h, TiffCompression compression,
              std::uint8_t predictor = 0) {
  TiffEncodeOptions options;
  options.compression = compression;
  options.predictor = predictor;
  return encoded_seed(seed_raster(layout, w, h), ImageFormat::Tiff, EncodeOptions(options));
}

Bytes tiff_samples(std::size_t n, std::uint32_t salt) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 29 + salt * 7 + (i / 5) * 3) & 0xFF);
  return out;
}

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s) + 1); }

// Byte order of a file, from its first byte.
bool big_endian(const Bytes& file) { return !file.empty() && file[0] == 'M'; }

std::uint32_t get(const Bytes& file, std::size_t at, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width && at + i < file.size(); ++i) {
    const unsigned shift = 8 * (big_endian(file) ? width - 1 - i : i);
    v |= std::uint32_t{file[at + i]} << shift;
  }
  return v;
}

void set(Bytes& file, std::size_t at, std::uint32_t v, unsigned width) {
  for (unsigned i = 0; i < width && at + i < file.size(); ++i) {
    const unsigned shift = 8 * (big_endian(file) ? width - 1 - i : i);
    file[at + i] = static_cast<std::uint8_t>(v >> shift);
  }
}

// The first directory: its offset and entry count, when the file holds it.
struct Directory {
  std::size_t at = 0;
  std::size_t count = 0;
};
std::optional<Directory> first_directory(const Bytes& file) {
  if (file.size() < 8) return std::nullopt;
  const std::size_t at = get(file, 4, 4);
  if (at + 2 > file.size()) return std::nullopt;
  const std::size_t count = get(file, at, 2);
  if (count == 0 || at + 2 + 12 * count > file.size()) return std::nullopt;
  return Directory{at, count};
}

}  // namespace

std::vector<Bytes> tiff_seeds() {
  std::vector<Bytes> seeds = {
      tiff_written(PixelLayout::L1, 21, 5, TiffCompression::None),
      tiff_written(PixelLayout::L8, 11, 9, TiffCompression::Lzw, 1),
      tiff_written(PixelLayout::La8, 6, 7, TiffCompression::Deflate),
      tiff_written(PixelLayout::Rgb8, 9, 6, TiffCompression::PackBits),
      tiff_written(PixelLayout::Rgba8, 7, 5, TiffCompression::Lzw, 1),
      tiff_written(PixelLayout::Cmyk8, 5, 4, TiffCompression::None),
      tiff_written(PixelLayout::L16, 6, 6, TiffCompression::Deflate, 1),
      tiff_written(PixelLayout::F32, 4, 3, TiffCompression::Lzw, 1),
      tiff_written(PixelLayout::I32, 3, 4, TiffCompression::PackBits),
  };
  seeds.push_back(tifftest::tiled_file());
  {
    // Big-endian 16-bit grey in three strips of 2 rows, LZW with
    // differencing, descriptive records.
    const std::uint32_t w = 5, h = 6;
    Bytes payload;
    std::vector<std::uint64_t> offsets, counts;
    for (int s = 0; s < 3; ++s) {
      const Bytes coded = *tiff::tiff_lzw_compress(tiff_samples(w * 2 * 2, static_cast<std::uint32_t>(s)), nullptr);
      offsets.push_back(8 + payload.size());
      counts.push_back(coded.size());
      payload.insert(payload.end(), coded.begin(), coded.end());
    }
    TiffBuilder b(true);
    b.payload(payload);
    b.add(longs(256, {w})).add(longs(257, {h})).add(shorts(258, {16})).add(shorts(259, {5})).add(shorts(262, {1}));
    b.add(Entry(270, 2, {}, text("a fuzz seed"))).add(longs(273, offsets)).add(shorts(278, {2})).add(longs(279, counts));
    b.add(shorts(317, {2})).add(Entry(305, 2, {}, text("mavrel")));
    seeds.push_back(b.build());
  }
  // 2-bit grey, WhiteIsZero; 4-bit grey, big-endian.
  seeds.push_back(tifftest::strip_image(7, 4, tiff_samples(2 * 4, 1), {2}, 0).build());
  seeds.push_back(tifftest::strip_image(9, 3, tiff_samples(5 * 3, 2), {4}, 1, 1, true).build());
  {
    // A 4-bit colour map image (16 entries per channel), PackBits.
    TiffBuilder b =
        tifftest::strip_image(6, 5, *tiff::tiff_packbits_compress(tiff_samples(3 * 5, 3), 3, nullptr), {4}, 3, 32773);
    std::vector<std::uint64_t> map(48);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = (i * 4099) & 0xFFFF;
    b.add(shorts(320, map));
    seeds.push_back(b.build());
  }
  {
    // An 8-bit colour map too short for the depth (colours unknown).
    TiffBuilder b = tifftest::strip_image(4, 4, tiff_samples(16, 4), {8}, 3);
    b.add(shorts(320, std::vector<std::uint64_t>(30, 0x8000)));
    seeds.push_back(b.build());
  }
  // YCbCr kept as stored.
  seeds.push_back(tifftest::strip_image(4, 3, tiff_samples(4 * 3 * 3, 5), {8, 8, 8}, 6).build());
  {
    // RGB with an unassociated alpha extra sample, two strips without byte
    // counts (they end where the next begins).
    const Bytes data = tiff_samples(5 * 4 * 4, 6);
    TiffBuilder b;
    b.payload(data);
    b.add(longs(256, {5})).add(longs(257, {4})).add(shorts(258, {8, 8, 8, 8})).add(shorts(259, {1}));
    b.add(shorts(262, {2})).add(longs(273, {8, 8 + 40})).add(shorts(277, {4})).add(shorts(278, {2}));
    b.add(shorts(338, {2}));
    seeds.push_back(b.build());
  }
  {
    // Two pages: the second directory follows the first file, its strip
    // the first page's data (every value of both is held inline).
    TiffBuilder first = tifftest::strip_image(3, 3, tiff_samples(9, 7), {8}, 1);
    first.next_ifd(static_cast<std::uint32_t>(first.build().size()));
    Bytes file = first.build();
    const TiffBuilder second = tifftest::strip_image(3, 3, tiff_samples(9, 7), {8}, 0);
    const Bytes alone = second.build();
    file.insert(file.end(), alone.begin() + second.ifd_offset(), alone.end());
    seeds.push_back(file);
  }
  return seeds;
}

bool tiff_mutate(Bytes& file, Rng& rng) {
  const auto dir = first_directory(file);
  if (!dir) return false;
  const auto entry_at = [&](std::size_t i) { return dir->at + 2 + 12 * i; };
  const std::size_t e = entry_at(static_cast<std::size_t>(rng.below(dir->count)));
  const auto at = [&](std::size_t offset) { return file.begin() + static_cast<std::ptrdiff_t>(offset); };
  switch (rng.below(8)) {
    case 0: {  // the tag: another known one
      static constexpr std::uint16_t TAGS[] = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284,
                                               317, 320, 322, 323, 324, 325, 338, 339, 270, 34675};
      set(file, e, TAGS[rng.below(std::size(TAGS))], 2);
      return true;
    }
    case 1:  // the type
      set(file, e + 2, static_cast<std::uint32_t>(rng.below(14)), 2);
      return true;
    case 2: {  // the count
      static constexpr std::uint32_t COUNTS[] = {0, 1, 2, 3, 4, 5, 16, 255, 0x10000, 0x3FFFFFFF, 0xFFFFFFFF};
      set(file, e + 4, rng.chance(50) ? get(file, e + 4, 4) + static_cast<std::uint32_t>(rng.below(5)) - 2
                                      : COUNTS[rng.below(std::size(COUNTS))],
          4);
      return true;
    }
    case 3: {  // the value or offset: a small change, a boundary, or past the end
      const std::uint32_t v = get(file, e + 8, 4);
      const std::uint64_t pick = rng.below(4);
      const std::uint32_t nv = pick == 0   ? v + static_cast<std::uint32_t>(rng.below(9)) - 4
                               : pick == 1 ? static_cast<std::uint32_t>(rng.below(40))
                               : pick == 2 ? static_cast<std::uint32_t>(file.size() - rng.below(8))
                                           : static_cast<std::uint32_t>(rng.next());
      // A SHORT value sits in the field's first two bytes.
      set(file, e + 8, get(file, e + 2, 2) == 3 && rng.chance(70) ? nv & 0xFFFF : nv,
          get(file, e + 2, 2) == 3 && rng.chance(70) ? 2 : 4);
      return true;
    }
    case 4: {  // an entry removed (the count follows)
      file.erase(at(e), at(e + 12));
      set(file, dir->at, static_cast<std::uint32_t>(dir->count - 1), 2);
      return true;
    }
    case 5: {  // an entry repeated, or two swapped (out of order)
      const std::size_t other = entry_at(static_cast<std::size_t>(rng.below(dir->count)));
      if (rng.chance(50)) {
        std::swap_ranges(at(e), at(e + 12), at(other));
      } else {
        const Bytes copy(at(e), at(e + 12));
        file.insert(at(other), copy.begin(), copy.end());
        set(file, dir->at, static_cast<std::uint32_t>(dir->count + 1), 2);
      }
      return true;
    }
    case 6: {  // the next-directory pointer: itself, the first, inside the file
      const std::size_t next = entry_at(dir->count);
      if (next + 4 > file.size()) return false;
      const std::uint32_t choices[] = {0, static_cast<std::uint32_t>(dir->at), 8,
                                       static_cast<std::uint32_t>(rng.below(file.size()))};
      set(file, next, choices[rng.below(std::size(choices))], 4);
      return true;
    }
    default: {  // the header: byte order, magic, first offset
      const std::uint64_t pick = rng.below(3);
      if (pick == 0) {
        file[0] = file[1] = big_endian(file) ? 'I' : 'M';
      } else if (pick == 1) {
        set(file, 2, rng.chance(50) ? 43 : static_cast<std::uint32_t>(rng.below(64)), 2);
      } else {
        set(file, 4, static_cast<std::uint32_t>(rng.below(file.size() + 4)), 4);
      }
      return true;
    }
  }
}

// A TIFF file opens only when its first directory passes the decoder's
// checks, so loading it can fail only at a strip or tile: a payload beyond
// the input, or data that does not decompress.
bool tiff_load_may_fail(const CodecError& error) {
  const std::string_view message = error.message();
  if (message.ends_with("TIFF strip payload is out of bounds") || message.ends_with("TIFF tile payload is out of bounds"))
    return true;
  const char* identity = error.identity();
  return identity != nullptr && (std::string_view(identity) == "tiff_strip" || std::string_view(identity) == "tiff_tile");
}

}  // namespace mavrel::codecs::fuzz
