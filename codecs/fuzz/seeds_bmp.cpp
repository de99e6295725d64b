// BMP, ICO and CUR for the fuzzer. BMP: seed files from our writer (1-bit,
// grey, indexed, RGB, RGBA) and hand-built ones for what it never writes
// (4-bit, 16-bit with and without masks, bit fields in 40-, 108- and
// 124-byte headers, core headers, top-down rows, short colour tables,
// RLE8 and RLE4 with every escape). ICO: our writer's PNG and DIB entries,
// and hand-built icons of several entries at every DIB depth and cursors
// with hotspots. Mutations of the header fields, of the run-length escapes,
// of the icon directory and of an entry's own header or PNG data.
#include <algorithm>

#include "bmp/bmp_files.hpp"
#include "codecs/ico/decode.hpp"
#include "seeds.hpp"

namespace mavrel::codecs::fuzz {
namespace {

using bmptest::BmpParams;
using bmptest::Masks;
using bmptest::rgb_entry;

std::vector<std::uint32_t> colour_table(unsigned n) {
  std::vector<std::uint32_t> t;
  for (unsigned i = 0; i < n; ++i) {
    t.push_back(rgb_entry(static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(200 - i * 11),
                          static_cast<std::uint8_t>(i * i * 5)));
  }
  return t;
}

// Rows of `bits` per pixel whose bytes follow a pattern, indices kept below
// `entries` for indexed depths.
Bytes pattern_rows(std::uint32_t w, std::uint32_t rows, unsigned bits, unsigned entries = 256) {
  const std::size_t stride = (std::size_t{bits} * w + 31) / 32 * 4;
  Bytes out(stride * rows);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t v = x * 7 + y * 13 + ((x * y) % 5) * 29;
      std::uint8_t* row = out.data() + y * stride;
      switch (bits) {
        case 1: row[x / 8] |= static_cast<std::uint8_t>(((v % entries) & 1) << (7 - x % 8)); break;
        case 4: row[x / 2] |= static_cast<std::uint8_t>((v % entries) << (x % 2 ? 0 : 4)); break;
        case 8: row[x] = static_cast<std::uint8_t>(v % entries); break;
        default:
          for (unsigned k = 0; k < bits / 8; ++k) row[x * bits / 8 + k] = static_cast<std::uint8_t>(v * (k + 3));
          break;
      }
    }
  }
  return out;
}

BmpParams stored(std::int32_t w, std::int32_t h, std::uint16_t bits, unsigned entries = 0) {
  BmpParams s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  if (entries != 0) {
    s.table = colour_table(entries);
    s.colours_used = entries == (1u << bits) ? 0 : entries;
  }
  s.pixels = pattern_rows(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h), bits,
                          entries == 0 ? 256 : entries);
  return s;
}

Bytes bmp_written(PixelLayout layout, std::uint32_t w, std::uint32_t h) {
  DecodedImage image = seed_raster(layout, w, h);
  if (layout == PixelLayout::P8) {
    Bytes rgb(7 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 23);
    image.palette = *IndexedPalette::create(std::move(rgb), {});
    for (auto& p : image.pixels) p %= 7;
  }
  return encoded_seed(image, ImageFormat::Bmp, EncodeOptions(BmpEncodeOptions{}));
}

Bytes written_ico(PixelLayout layout, std::uint32_t w, std::uint32_t h, bool bmp_backed) {
  IcoEncodeOptions options;
  options.bmp_backed = bmp_backed;
  return encoded_seed(seed_raster(layout, w, h), ImageFormat::Ico, EncodeOptions(options));
}

// An icon DIB of `bits` per pixel with an AND mask that leaves some pixels
// transparent.
Bytes icon_dib(std::uint32_t w, std::uint32_t rows, std::uint16_t bits, unsigned entries = 0) {
  icotest::Dib d;
  d.width = w;
  d.rows = rows;
  d.bits = bits;
  if (entries != 0) {
    d.table = colour_table(entries);
    d.colours_used = entries == (1u << bits) ? 0 : entries;
  }
  const Bytes xor_bits = pattern_rows(w, rows, bits, entries == 0 ? 256 : entries);
  const std::size_t stride = xor_bits.size() / rows;
  for (std::uint32_t y = 0; y < rows; ++y) {
    d.xor_rows.emplace_back(xor_bits.begin() + static_cast<std::ptrdiff_t>(y * stride),
                            xor_bits.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride));
    Bytes mask((w + 7) / 8);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(0x81 >> ((y + i) % 8));
    d.and_rows.push_back(mask);
  }
  return icotest::dib_payload(d);
}

icotest::Entry entry(std::uint8_t w, std::uint8_t h, Bytes payload, std::uint16_t field4 = 1,
                     std::uint16_t field6 = 32) {
  icotest::Entry e;
  e.width_byte = w;
  e.height_byte = h;
  e.field4 = field4;
  e.field6 = field6;
  e.payload = std::move(payload);
  return e;
}

void put32le(Bytes& file, std::size_t at, std::uint32_t v) {
  if (at + 4 <= file.size()) bmptest::set32(file, at, v);
}

std::uint32_t interesting_word(Rng& rng, std::uint32_t current) {
  static constexpr std::uint32_t WORDS[] = {0, 1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 40, 64, 108, 124, 255, 256,
                                            16384, 16385, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
  switch (rng.below(4)) {
    case 0: return current + static_cast<std::uint32_t>(rng.below(9)) - 4;
    case 1: return -current;
    default: return WORDS[rng.below(std::size(WORDS))];
  }
}

// A field of a DIB header starting at `dib`: size, width, height, planes and
// bits, compression, image size, colours used, and for bit-field headers
// the masks.
bool mutate_dib_header(Bytes& file, std::size_t dib, Rng& rng) {
  if (dib + 16 > file.size()) return false;
  const std::uint32_t header_size = bmptest::get32(file, dib);
  if (header_size == 12) {
    const std::size_t at = dib + 4 + 2 * static_cast<std::size_t>(rng.below(4));
    const auto v = static_cast<std::uint16_t>(interesting_word(rng, bmptest::get16(file, at)));
    file[at] = static_cast<std::uint8_t>(v);
    file[at + 1] = static_cast<std::uint8_t>(v >> 8);
    return true;
  }
  static constexpr std::size_t FIELDS[] = {0, 4, 8, 14, 16, 20, 32, 36, 40, 44, 48, 52};
  const std::size_t field = FIELDS[rng.below(std::size(FIELDS))];
  if (field == 14) {  // bits per pixel, a 16-bit field: the depths and their neighbours
    static constexpr std::uint16_t BITS[] = {0, 1, 2, 4, 8, 15, 16, 24, 32, 64};
    const std::uint16_t bits = BITS[rng.below(std::size(BITS))];
    file[dib + 14] = static_cast<std::uint8_t>(bits);
    file[dib + 15] = 0;
    return true;
  }
  if (field == 16) {  // compression
    put32le(file, dib + 16, static_cast<std::uint32_t>(rng.below(8)));
    return true;
  }
  put32le(file, dib + field, interesting_word(rng, dib + field + 4 <= file.size() ? bmptest::get32(file, dib + field) : 0));
  return true;
}

// The run-length data of an RLE file: a run count or escape byte set to an
// escape (end of line, end of bitmap, delta, literal) or a long count.
bool mutate_runs(Bytes& file, Rng& rng) {
  if (file.size() < 54) return false;
  const std::uint32_t compression = bmptest::get32(file, 30);
  if (compression != 1 && compression != 2) return false;
  const std::size_t start = bmptest::get32(file, 10);
  if (start >= file.size()) return false;
  const std::size_t at = start + static_cast<std::size_t>(rng.below(file.size() - start));
  static constexpr std::uint8_t BYTES[] = {0, 1, 2, 3, 4, 0xFF, 0x80, 0x7F};
  file[at] = BYTES[rng.below(std::size(BYTES))];
  return true;
}

// The icon directory: reads its entries as (offset of the entry, payload).
struct IcoEntryAt {
  std::size_t at;
  std::size_t payload;
  std::size_t size;
};
std::vector<IcoEntryAt> ico_entries(const Bytes& file) {
  std::vector<IcoEntryAt> out;
  if (file.size() < 6) return out;
  const std::size_t count = bmptest::get16(file, 4);
  for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= file.size(); ++i) {
    const std::size_t at = 6 + 16 * i;
    out.push_back({at, bmptest::get32(file, at + 12), bmptest::get32(file, at + 8)});
  }
  return out;
}

// Replaces one entry's payload by `payload`, at the end of the file, and
// points the entry at it.
void replace_payload(Bytes& file, const IcoEntryAt& e, const Bytes& payload) {
  put32le(file, e.at + 8, static_cast<std::uint32_t>(payload.size()));
  put32le(file, e.at + 12, static_cast<std::uint32_t>(file.size()));
  file.insert(file.end(), payload.begin(), payload.end());
}

}  // namespace

std::vector<Bytes> bmp_seeds() {
  std::vector<Bytes> seeds = {
      bmp_written(PixelLayout::L1, 19, 5),  bmp_written(PixelLayout::L8, 9, 7),     bmp_written(PixelLayout::P8, 11, 6),
      bmp_written(PixelLayout::Rgb8, 7, 9), bmp_written(PixelLayout::Rgba8, 6, 5),
  };
  seeds.push_back(bmptest::bmp_file(stored(13, 5, 4, 16)));
  seeds.push_back(bmptest::bmp_file(stored(9, 4, 4, 5)));  // a short table: indices up to 4
  seeds.push_back(bmptest::bmp_file(stored(10, 3, 1, 2)));
  seeds.push_back(bmptest::bmp_file(stored(7, 6, 16)));  // 5-5-5 without masks
  {
    BmpParams s = stored(6, -5, 16);  // 5-6-5 bit fields, top-down
    s.compression = 3;
    s.masks = Masks{0xF800, 0x07E0, 0x001F, 0};
    seeds.push_back(bmptest::bmp_file(s));
  }
  {
    BmpParams s = stored(5, 4, 32);  // 32-bit without masks
    seeds.push_back(bmptest::bmp_file(s));
    s.header_size = 108;  // V4 bit fields with alpha
    s.compression = 3;
    s.masks = Masks{0xFF00, 0xFF0000, 0xFF000000, 0xFF};
    seeds.push_back(bmptest::bmp_file(s));
    s.header_size = 124;  // V5, masks of odd widths, top-down
    s.height = -4;
    s.masks = Masks{0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
    seeds.push_back(bmptest::bmp_file(s));
  }
  {
    BmpParams s = stored(6, 3, 24);
    s.header_size = 12;  // core header: 3-byte table entries
    seeds.push_back(bmptest::bmp_file(s));
    BmpParams p = stored(5, 3, 8, 256);
    p.header_size = 12;
    p.colours_used = 0;
    seeds.push_back(bmptest::bmp_file(p));
  }
  {
    // RLE8: a run, end of line, a literal with its pad, a run, a delta, a
    // run, end of bitmap; RLE4 alike.
    BmpParams rle8;
    rle8.width = 6, rle8.height = 4, rle8.bits = 8, rle8.compression = 1;
    rle8.table = colour_table(4), rle8.colours_used = 4;
    rle8.pixels = {3, 1, 0, 0, 0, 5, 0, 1, 2, 3, 0, 0, 1, 2, 0, 2, 2, 1, 2, 3, 0, 0, 4, 1, 0, 1};
    seeds.push_back(bmptest::bmp_file(rle8));
    BmpParams rle4 = rle8;
    rle4.bits = 4, rle4.compression = 2;
    rle4.pixels = {5, 0x12, 0, 0, 0, 3, 0x01, 0x20, 0, 2, 1, 1, 4, 0x31, 0, 0, 6, 0x23, 0, 1};
    seeds.push_back(bmptest::bmp_file(rle4));
  }
  return seeds;
}

bool bmp_mutate(Bytes& file, Rng& rng) {
  if (rng.chance(30) && mutate_runs(file, rng)) return true;
  if (rng.chance(15) && file.size() >= 14) {  // the pixel data offset
    put32le(file, 10, interesting_word(rng, bmptest::get32(file, 10)));
    return true;
  }
  return mutate_dib_header(file, 14, rng);
}

// The writer stores RGBA as 32-bit pixels without masks, which read back as
// RGB: the fourth byte is not alpha in such files.
void bmp_as_written(DecodedImage& saved) {
  if (saved.layout != PixelLayout::Rgba8) return;
  Bytes rgb;
  rgb.reserve(saved.pixels.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < saved.pixels.size(); i += 4) rgb.insert(rgb.end(), &saved.pixels[i], &saved.pixels[i + 3]);
  saved.pixels = std::move(rgb);
  saved.layout = PixelLayout::Rgb8;
  saved.color_type = CodecColorType::Rgb8;
}

std::vector<Bytes> ico_seeds() {
  using icotest::ico_file;
  std::vector<Bytes> seeds = {
      written_ico(PixelLayout::Rgba8, 9, 7, false),
      written_ico(PixelLayout::Rgb8, 6, 6, true),
      written_ico(PixelLayout::Rgba8, 5, 8, true),
  };
  const Bytes png_entry = encoded_seed(seed_raster(PixelLayout::Rgb8, 10, 10), ImageFormat::Png,
                                       EncodeOptions(PngEncodeOptions{}));
  seeds.push_back(ico_file(1, {entry(4, 4, icon_dib(4, 4, 32)), entry(3, 5, icon_dib(3, 5, 4, 16), 1, 4),
                               entry(7, 3, icon_dib(7, 3, 1, 2), 1, 1)}));
  seeds.push_back(ico_file(1, {entry(5, 5, icon_dib(5, 5, 8, 9), 1, 8), entry(6, 6, icon_dib(6, 6, 24), 1, 24)}));
  seeds.push_back(ico_file(1, {entry(2, 2, icon_dib(2, 2, 4, 3), 1, 4), entry(10, 10, png_entry)}));
  // Cursors: the hotspot in the planes and bit-count fields.
  seeds.push_back(ico_file(2, {entry(5, 4, icon_dib(5, 4, 4, 16), 2, 3)}));
  seeds.push_back(ico_file(2, {entry(6, 3, icon_dib(6, 3, 32), 5, 1), entry(3, 3, icon_dib(3, 3, 1, 2), 0, 0)}));
  seeds.push_back(ico_file(2, {entry(10, 10, png_entry, 4, 9)}));
  return seeds;
}

bool ico_mutate(Bytes& file, Rng& rng) {
  const auto entries = ico_entries(file);
  switch (rng.below(6)) {
    case 0: {  // the header: reserved, type, count
      if (file.size() < 6) return false;
      const std::size_t at = 2 * static_cast<std::size_t>(rng.below(3));
      const std::uint16_t v = static_cast<std::uint16_t>(rng.chance(70) ? rng.below(4) : rng.next());
      file[at] = static_cast<std::uint8_t>(v);
      file[at + 1] = static_cast<std::uint8_t>(v >> 8);
      return true;
    }
    case 1: {  // a directory field: sizes, colours, planes or hotspot, bits, payload size, offset
      if (entries.empty()) return false;
      const IcoEntryAt& e = entries[rng.below(entries.size())];
      const std::size_t field = static_cast<std::size_t>(rng.below(6));
      if (field < 2) {
        file[e.at + field] = static_cast<std::uint8_t>(rng.chance(50) ? rng.below(3) : rng.next());
      } else if (field < 4) {
        const std::size_t at = e.at + 4 + 2 * (field - 2);
        const std::uint16_t v = static_cast<std::uint16_t>(rng.chance(60) ? rng.below(40) : rng.next());
        file[at] = static_cast<std::uint8_t>(v);
        file[at + 1] = static_cast<std::uint8_t>(v >> 8);
      } else {
        const std::size_t at = e.at + 8 + 4 * (field - 4);
        put32le(file, at, interesting_word(rng, bmptest::get32(file, at)));
      }
      return true;
    }
    case 2: {  // two entries pointing at one payload, or an entry at another's
      if (entries.size() < 2) return false;
      const IcoEntryAt& a = entries[rng.below(entries.size())];
      const IcoEntryAt& b = entries[rng.below(entries.size())];
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(b.at + 8), 8,
                  file.begin() + static_cast<std::ptrdiff_t>(a.at + 8));
      return true;
    }
    default: {  // an entry's own data: its DIB header, or its PNG file mutated as PNG
      if (entries.empty()) return false;
      const IcoEntryAt& e = entries[rng.below(entries.size())];
      if (e.payload >= file.size() || e.size > file.size() - e.payload) return false;
      Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(e.payload),
                    file.begin() + static_cast<std::ptrdiff_t>(e.payload + e.size));
      if (ico::is_png_payload(payload)) {
        if (!png_mutate(payload, rng)) return false;
        png_repair(payload);
      } else if (!mutate_dib_header(payload, 0, rng)) {
        return false;
      }
      replace_payload(file, e, payload);
      return true;
    }
  }
}

// Every entry of an icon or cursor decoded, not only the chosen one: each
// either fails cleanly or gives the same raster twice. (The raster is not
// validated here: a cursor's BMP pixels are not compared with its colour
// table, and the decode front end refuses a raster with an index past it.)
void ico_every_entry(std::span<const std::uint8_t> input, std::vector<std::string>& findings) {
  auto directory = ico::read_ico_directory(input, ico::DECODER_TEXTS, nullptr);
  if (!directory) return;
  for (std::uint32_t i = 0; i < directory->count; ++i) {
    auto first = ico::decode_ico(input, i, directory->cursor, nullptr);
    auto second = ico::decode_ico(input, i, directory->cursor, nullptr);
    if (first.has_value() != second.has_value() || (first && !(*first == *second))) {
      findings.push_back("entry " + std::to_string(i) + " decodes differently a second time");
    }
  }
}

}  // namespace mavrel::codecs::fuzz
