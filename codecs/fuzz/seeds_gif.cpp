// GIF for the fuzzer: seed files from our writer (grey, indexed with a
// transparent entry, RGB and RGBA reduced to a palette, interlaced stills,
// an animation with local tables, disposal and a loop count) and hand-built
// streams for what it never writes (small minimum code sizes, literal codes
// with clear codes, GIF87a, comments, plain text and unknown extensions, a
// Graphic Control block of another size, frames reaching past the screen,
// no global table); mutations of the block structure, of the descriptor
// fields and of the code sizes; and every frame decoded.
#include <algorithm>
#include <array>

#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/frame.hpp"
#include "codecs/gif/lzw_encode.hpp"
#include "gif/gif_test_support.hpp"
#include "seeds.hpp"

namespace mavrel::codecs::fuzz {
namespace {

using giftest::GifWriter;

Bytes gif_written(DecodedImage image, const GifEncodeOptions& options = {}) {
  return encoded_seed(image, ImageFormat::Gif, EncodeOptions(options));
}

DecodedImage indexed(std::uint32_t w, std::uint32_t h, std::size_t entries, bool transparent) {
  DecodedImage image = seed_raster(PixelLayout::P8, w, h);
  Bytes rgb(entries * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 41 + 7);
  Bytes alpha;
  if (transparent) alpha = {255, 0};
  image.palette = *IndexedPalette::create(std::move(rgb), std::move(alpha));
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(p % entries);
  return image;
}

Bytes animation() {
  gif::ImageSequence s;
  s.canvas_width = 9;
  s.canvas_height = 7;
  s.loop_semantics = {gif::LoopSemantics::Kind::Finite, 3};
  const std::pair<std::uint32_t, std::uint32_t> origins[] = {{0, 0}, {2, 1}, {5, 3}};
  for (std::size_t k = 0; k < 3; ++k) {
    DecodedImage image = seed_raster(k == 1 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, 9 - origins[k].first,
                                     7 - origins[k].second);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(image.pixels[i] + k * 50);
    gif::SequenceFrame f;
    f.x = origins[k].first;
    f.y = origins[k].second;
    f.width = image.width;
    f.height = image.height;
    f.duration = {k + 1, 10};
    f.disposal = k == 1 ? gif::FrameDisposal::Background : gif::FrameDisposal::Keep;
    f.image = std::move(image);
    s.frames.push_back(std::move(f));
  }
  GifEncodeOptions options;
  options.local_color_tables = true;
  auto file = gif::write_gif_sequence(s, options, nullptr);
  if (!file) throw std::runtime_error("animated seed not written: " + file.error().message());
  return Bytes(file->begin(), file->end());
}

Bytes indices(std::size_t n, std::size_t entries, std::size_t salt) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(((i / 3) * 5 + salt + (i % 7 == 0 ? 1 : 0)) % entries);
  return out;
}

Bytes grey_table(std::size_t entries) {
  return giftest::table_of(entries, [&](std::size_t i) {
    const int v = static_cast<int>(i * 255 / (entries - 1));
    return std::array<int, 3>{v, 255 - v, (v * 3) % 256};
  });
}

// LZW data at minimum code size 8 from our encoder (dictionary growth to
// wider codes).
Bytes lzw8(const Bytes& idx) { return *gif::gif_lzw_encode(idx, nullptr); }

// The blocks of a stream after the screen and global table: where each
// starts and ends (a sub-block chain included).
struct Block {
  std::size_t at;
  std::size_t end;
  std::uint8_t introducer;
};
std::size_t skip_chain(const Bytes& file, std::size_t at) {
  while (at < file.size() && file[at] != 0) at += 1 + std::size_t{file[at]};
  return std::min(at + 1, file.size());
}
std::vector<Block> blocks_of(const Bytes& file) {
  std::vector<Block> out;
  if (file.size() < 13) return out;
  std::size_t at = 13;
  if (file[10] & 0x80) at += 3 * (std::size_t{2} << (file[10] & 7));
  while (at < file.size()) {
    const std::uint8_t b = file[at];
    std::size_t end;
    if (b == 0x21) {
      end = at + 2 >= file.size() ? file.size() : skip_chain(file, at + 2);
    } else if (b == 0x2C) {
      if (at + 10 > file.size()) break;
      end = at + 10;
      if (file[at + 9] & 0x80) end += 3 * (std::size_t{2} << (file[at + 9] & 7));
      end = end + 1 >= file.size() ? file.size() : skip_chain(file, end + 1);
    } else {
      break;
    }
    out.push_back({at, end, b});
    at = end;
  }
  return out;
}

}  // namespace

std::vector<Bytes> gif_seeds() {
  GifEncodeOptions interlaced;
  interlaced.interlace = true;
  GifEncodeOptions transparency;
  transparency.transparency = true;
  std::vector<Bytes> seeds = {
      gif_written(seed_raster(PixelLayout::L8, 12, 9)),
      gif_written(indexed(7, 5, 6, true)),
      gif_written(seed_raster(PixelLayout::Rgb8, 16, 16)),  // interlaced by the writer's choice
      gif_written(seed_raster(PixelLayout::Rgba8, 6, 8), transparency),
      gif_written(indexed(5, 11, 3, false), interlaced),
      animation(),
  };
  {
    // Minimum code size 2, literal codes: clear codes throughout, local
    // table on the second frame, a comment and an unknown application block.
    const Bytes table = grey_table(4);
    GifWriter w(8, 6, table);
    w.extension(0xFE, Bytes{'f', 'u', 'z', 'z'});
    w.gce(true, 3, 5, 2).image(0, 0, 8, 6, giftest::literal_codes(indices(48, 4, 0)), 2);
    w.extension(0xFF, Bytes{'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P', 1, 2, 3});
    w.gce(false, 0, 7, 3).image(3, 2, 4, 3, giftest::literal_codes(indices(12, 4, 2)), 2, grey_table(4), true);
    seeds.push_back(w.trailer());
  }
  {
    // GIF87a, no global table, one local table of 16 at code size 4, the
    // frame past the screen's edge.
    GifWriter w(5, 5, {}, "GIF87a");
    const Bytes idx = indices(6 * 4, 16, 1);
    w.image(2, 3, 6, 4, *gif::gif_lzw_encode(idx, nullptr), 8, grey_table(16));
    seeds.push_back(w.trailer());
  }
  {
    // A plain text extension, a Graphic Control block of 5 bytes, a looping
    // block and two frames of code size 8 from our LZW encoder.
    const Bytes table = grey_table(256);
    GifWriter w(10, 4, table, "GIF89a", 7);
    w.netscape(2);
    // Plain text: a 12-byte header block, then the text in sub-blocks.
    w.bytes.insert(w.bytes.end(), {0x21, 0x01, 12, 0, 0, 0, 0, 10, 0, 4, 0, 8, 8, 1, 0, 2, 'h', 'i', 0});
    // A Graphic Control block whose size byte says 5 while its fifth byte is
    // the terminator.
    w.bytes.insert(w.bytes.end(), {0x21, 0xF9, 0x05, 0x04, 3, 0, 9, 0});
    w.image(0, 0, 10, 4, lzw8(indices(40, 256, 3)), 8);
    w.gce(true, 9, 0, 1).image(1, 1, 8, 2, lzw8(indices(16, 200, 5)), 8);
    seeds.push_back(w.trailer());
  }
  {
    // A 2-colour table at code size 2 (the smallest allowed table under a
    // larger code size) with a long single-colour run.
    GifWriter w(20, 3, grey_table(2));
    w.image(0, 0, 20, 3, giftest::literal_codes(Bytes(60, 1), 2), 2);
    seeds.push_back(w.trailer());
  }
  return seeds;
}

bool gif_mutate(Bytes& file, Rng& rng) {
  const auto blocks = blocks_of(file);
  const auto at = [&](std::size_t offset) { return file.begin() + static_cast<std::ptrdiff_t>(offset); };
  switch (rng.below(6)) {
    case 0: {  // the logical screen: size, packed byte, background
      if (file.size() < 13) return false;
      const std::size_t p = 6 + static_cast<std::size_t>(rng.below(7));
      file[p] = static_cast<std::uint8_t>(rng.chance(50) ? rng.below(16) : rng.next());
      return true;
    }
    case 1: {  // an image descriptor field or its minimum code size
      std::vector<Block> images;
      for (const Block& b : blocks) {
        if (b.introducer == 0x2C) images.push_back(b);
      }
      if (images.empty()) return false;
      const Block& b = images[rng.below(images.size())];
      if (rng.chance(30)) {
        std::size_t code_size_at = b.at + 10;
        if (file[b.at + 9] & 0x80) code_size_at += 3 * (std::size_t{2} << (file[b.at + 9] & 7));
        if (code_size_at >= file.size()) return false;
        file[code_size_at] = static_cast<std::uint8_t>(rng.below(14));
      } else {
        const std::size_t p = b.at + 1 + static_cast<std::size_t>(rng.below(9));
        file[p] = static_cast<std::uint8_t>(rng.chance(60) ? rng.below(24) : rng.next());
      }
      return true;
    }
    case 2: {  // a sub-block length byte
      if (blocks.empty()) return false;
      const Block& b = blocks[rng.below(blocks.size())];
      std::vector<std::size_t> lengths;
      std::size_t p = b.introducer == 0x21 ? b.at + 2 : b.end;
      if (b.introducer == 0x2C) {
        p = b.at + 10;
        if (file[b.at + 9] & 0x80) p += 3 * (std::size_t{2} << (file[b.at + 9] & 7));
        ++p;
      }
      while (p < b.end && p < file.size()) {
        lengths.push_back(p);
        if (file[p] == 0) break;
        p += 1 + std::size_t{file[p]};
      }
      if (lengths.empty()) return false;
      file[lengths[rng.below(lengths.size())]] = static_cast<std::uint8_t>(rng.chance(50) ? rng.below(4) : rng.next());
      return true;
    }
    case 3: {  // a block removed
      if (blocks.empty()) return false;
      const Block b = blocks[rng.below(blocks.size())];
      file.erase(at(b.at), at(b.end));
      return true;
    }
    case 4: {  // a block repeated or moved before another
      if (blocks.empty()) return false;
      const Block b = blocks[rng.below(blocks.size())];
      const Bytes copy(at(b.at), at(b.end));
      const Block to = blocks[rng.below(blocks.size())];
      if (rng.chance(50)) file.erase(at(b.at), at(b.end));
      file.insert(at(std::min(to.at, file.size())), copy.begin(), copy.end());
      return true;
    }
    default: {  // a Graphic Control block inserted before a frame, with odd fields
      if (blocks.empty()) return false;
      const Block& b = blocks[rng.below(blocks.size())];
      const std::uint8_t size = rng.chance(70) ? 4 : static_cast<std::uint8_t>(rng.below(8));
      Bytes gce = {0x21, 0xF9, size};
      for (std::uint8_t k = 0; k < size; ++k) gce.push_back(static_cast<std::uint8_t>(rng.chance(50) ? rng.below(8) : rng.next()));
      gce.push_back(0);
      file.insert(at(b.at), gce.begin(), gce.end());
      return true;
    }
  }
}

// The writer's colour tables hold a power of two of at least 4 entries, the
// added ones black; a reader gives every entry alpha when one is transparent.
// A grey raster is written with a table of the levels that occur, in
// ascending order, each pixel the rank of its level: it reads back grey only
// when that table (with its added entries) is the exact grey ramp, else as
// those indices under that table.
void gif_as_written(DecodedImage& saved) {
  if (!saved.palette && saved.layout == PixelLayout::L8) {
    std::array<bool, 256> present{};
    for (std::uint8_t v : saved.pixels) present[v] = true;
    std::array<std::uint8_t, 256> rank{};
    Bytes table;
    for (std::size_t v = 0; v < 256; ++v) {
      if (!present[v]) continue;
      rank[v] = static_cast<std::uint8_t>(table.size() / 3);
      table.insert(table.end(), 3, static_cast<std::uint8_t>(v));
    }
    std::size_t entries = 4;
    while (entries < table.size() / 3) entries *= 2;
    table.resize(3 * entries, 0);
    if (gif::is_identity_grey_ramp(table)) return;
    for (std::uint8_t& v : saved.pixels) v = rank[v];
    saved.layout = PixelLayout::P8;
    IndexedPalette palette;
    palette.rgb = std::move(table);
    saved.palette = std::move(palette);
    return;
  }
  if (!saved.palette) return;
  std::size_t entries = 4;
  while (entries < saved.palette->entry_count()) entries *= 2;
  saved.palette->rgb.resize(3 * entries, 0);
  // A transparent index gives every entry an alpha value, opaque but one.
  if (!saved.palette->alpha.empty()) saved.palette->alpha.resize(entries, 255);
}

// Every frame of the stream decoded and kept (the still decode keeps only
// the first): each frame's raster validates and lies inside the sizes it
// declares.
void gif_every_frame(std::span<const std::uint8_t> input, std::vector<std::string>& findings) {
  auto decoded = gif::decode_gif_sequence(input, nullptr, gif::KeptFrames::All);
  if (!decoded) return;
  for (std::size_t i = 0; i < decoded->sequence.frames.size(); ++i) {
    const gif::SequenceFrame& f = decoded->sequence.frames[i];
    if (auto valid = validate_decoded_raster(f.image); !valid) {
      findings.push_back("frame " + std::to_string(i) + ": an invalid raster: " + valid.error().fmt());
    } else if (!f.rendered && (f.image.width != f.width || f.image.height != f.height)) {
      findings.push_back("frame " + std::to_string(i) + ": the raster's size differs from the frame's");
    }
  }
  if (decoded->consumed > input.size()) findings.push_back("the sequence claims more bytes than the input holds");
}

}  // namespace mavrel::codecs::fuzz
