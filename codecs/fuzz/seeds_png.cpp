// PNG for the fuzzer: seed files from our writer (every layout it writes,
// every optional chunk, stored to best compression) and hand-built ones for
// what it never writes (Adam7, low and 16-bit depths, grey and RGB
// transparency, compressed and international text, a colour profile, an APNG
// with two frames); CRC repair; and mutations of the chunk structure, of the
// header fields and of the decompressed image data.
#include <algorithm>
#include <string_view>

#include "codecs/common.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/png/encode.hpp"
#include "png/png_test_support.hpp"
#include "seeds.hpp"

namespace mavrel::codecs::fuzz {
namespace {

using pngtest::chunk;
using pngtest::ihdr;

Bytes compressed(const Bytes& raw, std::uint8_t level = 6) {
  auto z = compression::deflate_zlib(raw, raw.size(), raw.empty() ? 0 : 1, level, nullptr);
  return z ? Bytes(z->begin(), z->end()) : pngtest::zlib_stored(raw);
}

std::vector<std::uint16_t> png_samples(std::size_t n, unsigned depth, std::uint32_t salt) {
  std::vector<std::uint16_t> out(n);
  const std::uint32_t top = depth == 16 ? 0xFFFF : (1u << depth) - 1;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(((i * 2654435761u) ^ salt) % (top + 1));
  return out;
}

// A hand-built file: IHDR, the chunks before and after the image data, the
// image data packed, filtered with every filter in turn and compressed.
Bytes hand_made(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color_type, bool interlaced,
                unsigned channels, const Bytes& before = {}, const Bytes& after = {}) {
  const Bytes raw = pngtest::pack_image(w, h, channels, depth, interlaced,
                                        png_samples(std::size_t{w} * h * channels, depth, w),
                                        [](std::uint32_t row) { return static_cast<int>(row % 5); });
  return pngtest::simple_png(ihdr(w, h, depth, color_type, interlaced ? 1 : 0), compressed(raw), before, after);
}

Bytes text_payload(std::string_view keyword, std::string_view text) {
  Bytes p(keyword.begin(), keyword.end());
  p.push_back(0);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

Bytes compressed_payload(std::string_view keyword, std::string_view text) {
  Bytes p(keyword.begin(), keyword.end());
  p.push_back(0);
  p.push_back(0);  // method: zlib
  const Bytes z = compressed(Bytes(text.begin(), text.end()));
  p.insert(p.end(), z.begin(), z.end());
  return p;
}

Bytes international_payload() {
  Bytes p = pngtest::bytes_of("Title");
  p.insert(p.end(), {0, 1, 0});  // keyword end, compressed, zlib
  const std::string_view rest("en\0Titel", 9);  // language tag, translated keyword, each ended by a NUL
  p.insert(p.end(), rest.begin(), rest.end());
  p.push_back(0);
  const Bytes z = compressed(pngtest::bytes_of("Ein kleines Bild"));
  p.insert(p.end(), z.begin(), z.end());
  return p;
}

// An APNG of two 6 × 4 frames: the default image is the first frame, the
// second comes in an fdAT chunk.
Bytes animated() {
  const std::uint32_t w = 6, h = 4;
  Bytes actl;
  pngtest::put32(actl, 2);
  pngtest::put32(actl, 0);
  const auto fctl = [&](std::uint32_t sequence) {
    Bytes p;
    for (std::uint32_t v : {sequence, w, h, 0u, 0u}) pngtest::put32(p, v);
    pngtest::put16(p, 1);
    pngtest::put16(p, 10);
    p.push_back(0);
    p.push_back(0);
    return p;
  };
  const Bytes frame0 = compressed(pngtest::pack_image(w, h, 3, 8, false, png_samples(w * h * 3, 8, 1)));
  Bytes fdat;
  pngtest::put32(fdat, 3);
  const Bytes frame1 = compressed(pngtest::pack_image(w, h, 3, 8, false, png_samples(w * h * 3, 8, 2)));
  fdat.insert(fdat.end(), frame1.begin(), frame1.end());
  return pngtest::cat({pngtest::signature(), ihdr(w, h, 8, 2), chunk("acTL", actl), chunk("fcTL", fctl(0)),
                       chunk("IDAT", frame0), chunk("fcTL", fctl(2)), chunk("fdAT", fdat), pngtest::iend()});
}

Bytes png_written(PixelLayout layout, std::uint32_t w, std::uint32_t h, const png::PngEncodeOptions& options) {
  DecodedImage image = seed_raster(layout, w, h);
  if (layout == PixelLayout::P8) {
    Bytes rgb(5 * 3), alpha = {0, 128, 255};
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 17);
    image.palette = *IndexedPalette::create(std::move(rgb), std::move(alpha));
    for (auto& p : image.pixels) p %= 5;
  }
  return encoded_seed(image, ImageFormat::Png, EncodeOptions(options));
}

// The chunks of a file: offset of each length field, with payload length;
// stops at the first chunk that does not fit.
struct ChunkAt {
  std::size_t at;
  std::size_t length;
};
std::vector<ChunkAt> chunks_of(const Bytes& file) {
  std::vector<ChunkAt> out;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::size_t length = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                               (std::size_t{file[at + 2]} << 8) | file[at + 3];
    if (length > file.size() - at - 12) break;
    out.push_back({at, length});
    at += 12 + length;
  }
  return out;
}

bool is_type(const Bytes& file, const ChunkAt& c, std::string_view type) {
  return std::equal(type.begin(), type.end(), file.begin() + static_cast<std::ptrdiff_t>(c.at + 4));
}

Bytes chunk_bytes(const Bytes& file, const ChunkAt& c) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(c.at),
               file.begin() + static_cast<std::ptrdiff_t>(c.at + 12 + c.length));
}

// The image data inflated, changed (filter bytes, samples, length) and
// compressed again into one IDAT in place of the first, the others dropped.
bool mutate_image_data(Bytes& file, Rng& rng) {
  const auto chunks = chunks_of(file);
  Bytes zdata;
  std::vector<ChunkAt> idats;
  for (const ChunkAt& c : chunks) {
    if (!is_type(file, c, "IDAT")) continue;
    idats.push_back(c);
    zdata.insert(zdata.end(), file.begin() + static_cast<std::ptrdiff_t>(c.at + 8),
                 file.begin() + static_cast<std::ptrdiff_t>(c.at + 8 + c.length));
  }
  if (idats.empty()) return false;
  auto raw = compression::inflate_zlib(zdata, 1 << 20, nullptr);
  if (!raw || raw->data.empty()) return false;
  Bytes data = raw->data;
  const std::uint64_t changes = 1 + rng.below(4);
  for (std::uint64_t i = 0; i < changes; ++i) {
    const std::size_t at = static_cast<std::size_t>(rng.below(data.size()));
    const std::uint64_t pick = rng.below(10);
    if (pick < 4) {
      data[at] = static_cast<std::uint8_t>(rng.below(6));  // a filter type, valid or not
    } else if (pick < 8) {
      data[at] = static_cast<std::uint8_t>(rng.next());
    } else if (pick == 8) {
      data.resize(static_cast<std::size_t>(rng.below(data.size())));
    } else {
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng.below(24), 0);
    }
    if (data.empty()) break;
  }
  // Stored blocks for half of them: setting up the compressor's tables costs
  // more than the rest of an input.
  const Bytes idat = chunk("IDAT", rng.chance(50) ? pngtest::zlib_stored(data, 1 + rng.below(data.size()))
                                                  : compressed(data, static_cast<std::uint8_t>(rng.below(10))));
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(idats.front().at));
  out.insert(out.end(), idat.begin(), idat.end());
  std::size_t after = idats.front().at + 12 + idats.front().length;
  for (std::size_t k = 1; k < idats.size(); ++k) {
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(after),
               file.begin() + static_cast<std::ptrdiff_t>(idats[k].at));
    after = idats[k].at + 12 + idats[k].length;
  }
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(after), file.end());
  file = std::move(out);
  return true;
}

// IHDR's fields set to other (valid or invalid) values.
bool mutate_header(Bytes& file, Rng& rng) {
  const auto chunks = chunks_of(file);
  if (chunks.empty() || !is_type(file, chunks.front(), "IHDR") || chunks.front().length < 13) return false;
  const std::size_t p = chunks.front().at + 8;
  static constexpr std::uint8_t DEPTHS[] = {1, 2, 4, 8, 16, 0, 3, 32};
  static constexpr std::uint8_t TYPES[] = {0, 2, 3, 4, 6, 1, 5, 7};
  switch (rng.below(5)) {
    case 0: file[p + 8] = DEPTHS[rng.below(std::size(DEPTHS))]; break;
    case 1: file[p + 9] = TYPES[rng.below(std::size(TYPES))]; break;
    case 2: file[p + 12] = static_cast<std::uint8_t>(rng.below(3)); break;  // interlace
    case 3: file[p + 3] = static_cast<std::uint8_t>(rng.below(70)); break;  // width, low byte
    default: file[p + 7] = static_cast<std::uint8_t>(rng.below(70)); break;  // height, low byte
  }
  return true;
}

// A chunk removed, repeated, moved, or a new one of a known type inserted.
bool mutate_chunks(Bytes& file, Rng& rng) {
  const auto chunks = chunks_of(file);
  if (chunks.empty()) return false;
  const ChunkAt c = chunks[rng.below(chunks.size())];
  const Bytes bytes = chunk_bytes(file, c);
  const auto at = [&](std::size_t offset) { return file.begin() + static_cast<std::ptrdiff_t>(offset); };
  switch (rng.below(4)) {
    case 0:
      file.erase(at(c.at), at(c.at + bytes.size()));
      break;
    case 1:
      file.insert(at(c.at), bytes.begin(), bytes.end());
      break;
    case 2: {
      file.erase(at(c.at), at(c.at + bytes.size()));
      const auto rest = chunks_of(file);
      const std::size_t to = rest.empty() ? 8 : rest[rng.below(rest.size())].at;
      file.insert(at(to), bytes.begin(), bytes.end());
      break;
    }
    default: {
      static constexpr std::string_view TYPES[] = {"PLTE", "tRNS", "acTL", "fcTL", "fdAT", "IDAT",
                                                   "iCCP", "zTXt", "gAMA", "sRGB", "eXIf", "IEND"};
      Bytes payload(static_cast<std::size_t>(rng.below(40)));
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng.chance(50) ? rng.below(4) : rng.next());
      const Bytes extra = chunk(TYPES[rng.below(std::size(TYPES))], payload);
      file.insert(at(c.at), extra.begin(), extra.end());
      break;
    }
  }
  return true;
}

}  // namespace

std::vector<Bytes> png_seeds() {
  png::PngEncodeOptions plain;
  png::PngEncodeOptions chunks;
  chunks.gamma_chunk = chunks.srgb_chunk = chunks.phys_chunk = chunks.comment_chunk = chunks.time_chunk = true;
  png::PngEncodeOptions stored;
  stored.compression = png::PngCompression::None;
  png::PngEncodeOptions best;
  best.optimize = true;

  std::vector<Bytes> seeds = {
      png_written(PixelLayout::L1, 13, 5, plain),      png_written(PixelLayout::P8, 7, 6, chunks),
      png_written(PixelLayout::L8, 12, 9, stored),     png_written(PixelLayout::La8, 5, 7, plain),
      png_written(PixelLayout::L16, 6, 5, best),       png_written(PixelLayout::Rgb8, 11, 10, best),
      png_written(PixelLayout::Rgba8, 8, 8, chunks),   png_written(PixelLayout::Rgb8, 3, 1, stored),
  };
  seeds.push_back(hand_made(11, 9, 8, 2, true, 3));    // Adam7 RGB
  seeds.push_back(hand_made(10, 7, 2, 0, true, 1));    // Adam7 grey, 2 bits
  seeds.push_back(hand_made(9, 4, 16, 6, false, 4));   // RGBA, 16 bits
  seeds.push_back(hand_made(5, 9, 16, 4, true, 2));    // grey and alpha, 16 bits, Adam7
  seeds.push_back(hand_made(7, 3, 16, 2, false, 3,     // RGB, 16 bits, transparent colour
                            chunk("tRNS", {0, 1, 0, 2, 0, 3})));
  {
    Bytes palette(16 * 3);  // every 4-bit index has an entry
    for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(60 * i);
    seeds.push_back(hand_made(13, 6, 4, 3, true, 1,    // palette, 4 bits, Adam7, with tRNS and bKGD
                              pngtest::cat({chunk("PLTE", palette), chunk("tRNS", {0, 90}), chunk("bKGD", {2})})));
    seeds.push_back(hand_made(17, 2, 1, 3, false, 1, chunk("PLTE", Bytes(palette.begin(), palette.begin() + 6))));
  }
  seeds.push_back(hand_made(6, 6, 4, 0, false, 1,      // grey, 4 bits, transparent grey, metadata
                            pngtest::cat({chunk("tRNS", {0, 5}), chunk("sBIT", {3}),
                                          chunk("cHRM", Bytes(32, 1)),
                                          chunk("iCCP", compressed_payload("profile", "not really a profile")),
                                          chunk("eXIf", pngtest::bytes_of("MM\0*\0\0\0\10\0\0"))}),
                            pngtest::cat({chunk("tEXt", text_payload("Comment", "fuzz seed")),
                                          chunk("zTXt", compressed_payload("Software", "mavrel")),
                                          chunk("iTXt", international_payload())})));
  seeds.push_back(animated());
  return seeds;
}

void png_repair(Bytes& file) {
  for (const auto& c : chunks_of(file)) {
    const std::uint32_t crc =
        crc32(std::span<const std::uint8_t>(file.data() + c.at + 4, c.length + 4));
    for (int i = 0; i < 4; ++i) file[c.at + 8 + c.length + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
}

bool png_mutate(Bytes& file, Rng& rng) {
  switch (rng.below(3)) {
    case 0: return mutate_image_data(file, rng);
    case 1: return mutate_header(file, rng);
    default: return mutate_chunks(file, rng);
  }
}

}  // namespace mavrel::codecs::fuzz
