// The PNG writer: exact bytes of a small file, the adaptive filter choice
// against an independent reference chooser, the level the options select,
// the chunks and their order, the work accounting, the refusals, and files
// read back by our own inflater and by ImageMagick (a black box).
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
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/compression/deflate.hpp"
#include "codecs/decoded.hpp"
#include "codecs/limits.hpp"
#include "codecs/png/encode.hpp"

namespace {

using mavrel::codecs::CodecColorType;
using mavrel::codecs::CodecFault;
using mavrel::codecs::DecodedImage;
using mavrel::codecs::IndexedPalette;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::layout_color_type;
using mavrel::codecs::compression::deflate_zlib;
using mavrel::codecs::compression::inflate_zlib;
using namespace mavrel::codecs::png;

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ fixtures

DecodedImage make_image(PixelLayout layout, std::uint32_t w, std::uint32_t h, Bytes pixels) {
  // The colour type is derived from the layout, so an image starts out consistent; a test that
  // needs a mismatch overwrites the field afterwards. The palette stays unset, and the pixel
  // length is not checked here, which lets the refusal tests pass in a buffer that is one byte
  // short.
  DecodedImage im;
  im.layout = layout;
  im.color_type = layout_color_type(layout);
  im.width = w;
  im.height = h;
  im.pixels = std::move(pixels);
  return im;
}

// Gives the bytes of one packed row, without a filter byte. L1 rounds up to whole bytes, so 37
// pixels take (37 + 7) / 8 = 5. The casts to size_t keep the product from wrapping in 32 bits, and
// the default covers the layouts of one byte per pixel, P8 and L8.
std::size_t row_bytes_of(PixelLayout layout, std::uint32_t w) {
  switch (layout) {
    case PixelLayout::L1: return (w + 7) / 8;
    case PixelLayout::L16:
    case PixelLayout::La8: return 2 * std::size_t{w};
    case PixelLayout::Rgb8: return 3 * std::size_t{w};
    case PixelLayout::Rgba8: return 4 * std::size_t{w};
    default: return w;
  }
}

// Gives how many bytes back the same sample of the pixel to the left lies, which Sub, Average and
// Paeth need. L1 pixels are smaller than a byte, so there the left neighbour is simply the
// previous byte.
std::size_t distance_of(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L16:
    case PixelLayout::La8: return 2;
    case PixelLayout::Rgb8: return 3;
    case PixelLayout::Rgba8: return 4;
    default: return 1;
  }
}

// The same seed gives the same image, because the pixels are drawn first, then the palette
// colours, then the alpha entries. Changing the order or number of draws changes the images of the
// tests that use it, and with them which filters win.
DecodedImage random_image(PixelLayout layout, std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                          unsigned palette_entries = 0, unsigned alpha_entries = 0) {
  std::mt19937 rng(seed);
  Bytes px(row_bytes_of(layout, w) * h);
  // Smooth ramps with noise, so that every filter type gets chosen somewhere.
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Runs of 97 bytes alternate between pure noise (kind 0), a ramp rising by 2 per byte (kind 1)
    // and one rising by 3 (kind 2), the ramps with noise of 0 to 4 added.
    const unsigned kind = (i / 97) % 3;
    px[i] = kind == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i * (kind + 1) + rng() % 5);
  }
  if (layout == PixelLayout::P8) {
    // The modulo keeps each index inside the palette, since the encoder refuses an image with an
    // index past its end. With no palette requested the indices keep their full range of 0 to 255.
    if (palette_entries > 0)
      for (auto& v : px) v = static_cast<std::uint8_t>(v % palette_entries);
  }
  DecodedImage im = make_image(layout, w, h, std::move(px));
  if (palette_entries > 0) {
    Bytes rgb(3 * palette_entries), alpha(alpha_entries);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
    for (auto& v : alpha) v = static_cast<std::uint8_t>(rng());
    im.palette = IndexedPalette::create(std::move(rgb), std::move(alpha)).value();
  }
  return im;
}

// ------------------------------------------------------ reading the file back

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before the shift: a plain byte promotes to int, and shifting 0x80 or more
  // left by 24 would run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// CRC-32 of PNG, bit by bit.
std::uint32_t slow_crc(std::span<const std::uint8_t> bytes) {
  // The register starts as all ones and is inverted at the end, with bits taken lowest first,
  // hence the reversed polynomial. Doing this without a table shares no code with the writer, so a
  // mistake there cannot cancel out here.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// One chunk as stored, reduced to its four-letter type and its payload; the length and the CRC are
// checked while parsing and then dropped.
struct Chunk {
  std::string type;
  Bytes payload;
};

// The chunks of a file, every CRC checked; fails the test on any damage.
std::vector<Chunk> chunks_of(const Bytes& file) {
  static const Bytes sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<Chunk> out;
  // The size test comes first so that a file shorter than the signature is not compared past its
  // end. The checks in this function are EXPECT and not ASSERT because ASSERT needs a function
  // that returns void.
  EXPECT_TRUE(file.size() >= 8 && std::equal(sig.begin(), sig.end(), file.begin()));
  std::size_t p = 8;
  // A chunk takes at least 12 bytes: four each for length, type and CRC.
  while (p + 12 <= file.size()) {
    const std::uint32_t len = be32(&file[p]);
    // A length that points past the end of the file stops the walk before anything is read there,
    // and the final comparison of p with the file size then fails the test.
    if (p + 12 + len > file.size()) break;
    Chunk c{std::string(file.begin() + p + 4, file.begin() + p + 8),
            Bytes(file.begin() + p + 8, file.begin() + p + 8 + len)};
    // The CRC covers the type and the payload but not the length field, so the span starts at p +
    // 4 and holds 4 + len bytes.
    EXPECT_EQ(be32(&file[p + 8 + len]), slow_crc(std::span(file).subspan(p + 4, 4 + len))) << c.type;
    out.push_back(std::move(c));
    p += 12 + len;
  }
  // Holds when the chunks fill the file exactly, with no bytes left over after the last one.
  EXPECT_EQ(p, file.size());
  return out;
}

std::vector<std::string> types_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> t;
  for (const auto& c : chunks) t.push_back(c.type);
  return t;
}

// Everything the tests compare, taken from one encoded file in stages: chunks, joined zlib stream,
// filtered rows, restored rows. The interlace field starts at 0xFF so that a missing or malformed
// IHDR cannot pass for the expected 0.
struct Readback {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 0, color_type = 0, interlace = 0xFF;
  Bytes zlib;      // the IDAT payloads joined
  Bytes filtered;  // the zlib stream inflated by our own decoder
  Bytes raw;       // unfiltered rows, no filter bytes
  std::vector<std::uint8_t> filters;
  std::vector<Chunk> chunks;
};

// Picks whichever neighbour (left, above, above-left) lies closest to a + b - c, with ties going
// to a, then b. For a = 100, b = 0, c = 50 the estimate is 50, the distances are 50, 50 and 0, and
// c is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Shared by the reader, which adds the prediction, and the reference chooser, which subtracts it.
// Working in int lets Average add two bytes up to 510 without wrapping. Type 0 and unknown types
// predict 0.
int predictor(int f, int a, int b, int c) {
  switch (f) {
    case 1: return a;
    case 2: return b;
    case 3: return (a + b) / 2;
    case 4: return paeth(a, b, c);
    default: return 0;
  }
}

// Undoes the whole encoding. The caller supplies the row length and pixel distance from its own
// image, so they do not depend on what the file claims; the height does come from IHDR.
Readback read_back(const Bytes& file, std::size_t row_bytes, std::size_t distance) {
  Readback r;
  r.chunks = chunks_of(file);
  for (const auto& c : r.chunks) {
    // The size test protects the fixed offsets read below, up to byte 12.
    if (c.type == "IHDR" && c.payload.size() == 13) {
      r.width = be32(&c.payload[0]);
      r.height = be32(&c.payload[4]);
      r.bit_depth = c.payload[8];
      r.color_type = c.payload[9];
      EXPECT_EQ(c.payload[10], 0);
      EXPECT_EQ(c.payload[11], 0);
      r.interlace = c.payload[12];
    }
    // The zlib stream may be cut at any byte between IDAT chunks, so the payloads are joined
    // before inflating.
    if (c.type == "IDAT") r.zlib.insert(r.zlib.end(), c.payload.begin(), c.payload.end());
  }
  // Each row is preceded by one filter byte. An L1 image of 37 x 9 has rows of 5 bytes, so (5 + 1)
  // * 9 = 54 bytes are expected.
  const std::uint64_t expect = (row_bytes + 1) * std::uint64_t{r.height};
  auto inflated = inflate_zlib(r.zlib, expect, nullptr);
  EXPECT_TRUE(inflated.has_value());
  if (!inflated) return r;
  EXPECT_FALSE(inflated->truncated);
  r.filtered = inflated->data;
  EXPECT_EQ(r.filtered.size(), expect);
  // The row loop indexes by the expected size, so a stream of another length has to end here.
  if (r.filtered.size() != expect) return r;
  // The row above the first one counts as zeros.
  Bytes above(row_bytes, 0);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const std::uint8_t* in = &r.filtered[y * (row_bytes + 1)];
    r.filters.push_back(in[0]);
    Bytes row(row_bytes);
    for (std::size_t i = 0; i < row_bytes; ++i) {
      // The neighbours are restored bytes, not filtered ones, so the row has to be rebuilt from
      // left to right. Positions before the first pixel read as 0.
      const int a = i >= distance ? row[i - distance] : 0;
      const int c = i >= distance ? above[i - distance] : 0;
      // The sum is cut to a byte, which gives the modulo 256 arithmetic that the filters rely on:
      // a residual of 246 after a left byte of 20 restores 10.
      row[i] = static_cast<std::uint8_t>(in[1 + i] + predictor(in[0], a, above[i], c));
    }
    r.raw.insert(r.raw.end(), row.begin(), row.end());
    above = row;
  }
  return r;
}

// The rows as the file must hold them: 16-bit samples most significant byte first.
Bytes png_rows(const DecodedImage& im) {
  // L16 pixels are held in memory with the least significant byte first, so each pair is swapped;
  // the pixels of the other layouts go into the file as they are.
  Bytes rows = im.pixels;
  if (im.layout == PixelLayout::L16)
    for (std::size_t i = 0; i + 1 < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
  return rows;
}

// An independent chooser: every type's whole row, signed sums, strict improvement
// in the order None, Up, Sub, (Average), Paeth; None for indexed images.
Bytes reference_filtered(const Bytes& rows, std::size_t n, std::size_t h, std::size_t d, bool indexed,
                         bool with_average) {
  // Computes what the filtered data must be, filter bytes included. Each candidate is built from
  // unfiltered rows, so the choice for one row has no influence on the next.
  Bytes out;
  Bytes above(n, 0);
  for (std::size_t y = 0; y < h; ++y) {
    const Bytes row(rows.begin() + y * n, rows.begin() + (y + 1) * n);
    auto apply = [&](int f) {
      Bytes o(n);
      for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= d ? row[i - d] : 0;
        const int c = i >= d ? above[i - d] : 0;
        o[i] = static_cast<std::uint8_t>(row[i] - predictor(f, a, above[i], c));
      }
      return o;
    };
    auto score = [](const Bytes& o) {
      long s = 0;
      // A byte is scored by its distance from zero as a signed number: 250 reads as -6 and costs
      // 6, while 128 reads as -128 and costs the most.
      for (std::uint8_t v : o) s += std::abs(static_cast<int>(static_cast<std::int8_t>(v)));
      return s;
    };
    int best = 0;
    Bytes best_bytes = row;
    if (!indexed) {
      // None is the starting point to beat, and its score is that of the unchanged row. Indexed
      // images skip this block and keep type 0.
      long best_score = score(row);
      std::vector<int> order = {2, 1};
      if (with_average) order.push_back(3);
      order.push_back(4);
      for (int f : order) {
        Bytes o = apply(f);
        // Changing this to <= would hand ties to the later type. That matters often: on a first
        // row Up leaves the same bytes as None, and Paeth the same as Sub.
        if (const long s = score(o); s < best_score) {
          best_score = s;
          best = f;
          best_bytes = std::move(o);
        }
      }
    }
    out.push_back(static_cast<std::uint8_t>(best));
    out.insert(out.end(), best_bytes.begin(), best_bytes.end());
    // The next row predicts from this row's original bytes, whichever filter was chosen.
    above = row;
  }
  return out;
}

// A refusal is reported with its details and yields an empty file, so callers can go on without
// testing for success; chunks_of then fails on the missing signature.
Bytes encode(const DecodedImage& im, const PngEncodeOptions& options = {}) {
  auto r = encode_png_without_limits(im, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? Bytes(r->begin(), r->end()) : Bytes{};
}

// Each call makes a fresh controller that charges encode work units. The result of create is
// dereferenced unchecked, so the limits used here must be ones it accepts, which includes 0.
LimitsController budget(std::uint64_t units) { return *LimitsController::create(units, LimitResource::EncodeWorkUnits); }
// With the largest possible limit the controller serves as a meter: the tests read its counter
// afterwards.
LimitsController unlimited() { return budget(std::numeric_limits<std::uint64_t>::max()); }

// ------------------------------------------------------------ exact bytes

TEST(PngEncode, OnePixelGreyFileIsExactly67Bytes) {
  // The sizes add up to 8 + (12 + 13) + (12 + 10) + 12 = 67. The ten bytes of zlib data are a
  // two-byte header, four bytes of deflate data and the checksum 00 02 00 01: two zero bytes leave
  // the low sum at 1 and raise the high sum from 0 to 2.
  const Bytes expected = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,                          // signature
      0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01,  // IHDR 1 x 1
      0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B, 0x55,
      0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54,                          // IDAT, 10 bytes
      0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,              // zlib of 00 00
      0x48, 0xAF, 0xA4, 0x71,                                                  //
      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};  // IEND
  // Guards the table above against a byte lost or added while editing.
  ASSERT_EQ(expected.size(), 67u);
  const DecodedImage im = make_image(PixelLayout::L8, 1, 1, {0});
  EXPECT_EQ(encode(im), expected);

  // encode_png appends: what the vector held before stays in front.
  mavrel::support::FileBytes out = {0xAA, 0xBB};
  // The null controller means that no work is counted.
  ASSERT_TRUE(encode_png(im, {}, nullptr, out).has_value());
  ASSERT_EQ(out.size(), 69u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 2));
}

// ------------------------------------------------------------ filter choice

struct FilterCase {
  // Shown in the trace when a case fails, so it should be unique within the table.
  const char* name;
  PixelLayout layout;
  std::uint32_t w, h;
  Bytes pixels;
  bool optimize;
  std::vector<std::uint8_t> filters;
};

TEST(PngEncode, ChoosesFiltersBySignedScore) {
  // In the average case the second row scores 150 for None, Up and Paeth and 100 for Sub, but 25 +
  // 0 for Average. In the last case None scores 600, while Sub and Paeth both reach 300, and Sub
  // is tried first.
  const std::vector<FilterCase> cases = {
      // The ramp: Sub (40) beats None (100) on the first row; Up scores 0 on the copy.
      {"ramp rows", PixelLayout::L8, 4, 2, {10, 20, 30, 40, 10, 20, 30, 40}, false, {1, 2}},
      // Bytes near 0 and 255 are small as signed numbers: None (10 + 6) beats Sub (10 + 16).
      {"signed", PixelLayout::L8, 2, 1, {10, 250}, false, {0}},
      {"signed rows", PixelLayout::L8, 4, 2, {10, 250, 10, 250, 10, 250, 10, 250}, false, {0, 2}},
      // Average fits the second row exactly but is only tried when optimising.
      {"average", PixelLayout::L8, 2, 2, {150, 150, 50, 100}, true, {1, 3}},
      {"no average", PixelLayout::L8, 2, 2, {150, 150, 50, 100}, false, {1, 1}},
      // Ties keep the earlier type: all-zero rows stay None.
      {"ties", PixelLayout::Rgb8, 2, 2, Bytes(12, 0), false, {0, 0}},
      // Indexed rows are never filtered.
      {"indexed", PixelLayout::P8, 4, 2, {0, 1, 2, 3, 0, 1, 2, 3}, false, {0, 0}},
      // One pixel of RGB: Sub and Paeth see the same left pixel (3 bytes back).
      {"rgb distance", PixelLayout::Rgb8, 2, 1, {100, 100, 100, 100, 100, 100}, false, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PngEncodeOptions opt;
    // Set only when the case asks for it, so the other cases run with the default options.
    if (c.optimize) opt.optimize = true;
    const DecodedImage im = make_image(c.layout, c.w, c.h, c.pixels);
    const Readback r = read_back(encode(im, opt), row_bytes_of(c.layout, c.w), distance_of(c.layout));
    EXPECT_EQ(r.filters, c.filters);
    // A direct comparison with the pixels works because no case here is L16, whose bytes would be
    // swapped in the file.
    EXPECT_EQ(r.raw, c.pixels);
  }
}

TEST(PngEncode, PaethWinsWhereItPredictsBest) {
  // Second row under [50, 0]: Paeth predicts 50 (above) then 50 (above-left),
  // leaving 50 + 0; Up leaves 50 + 50 and Sub 100 + 50.
  const DecodedImage im = make_image(PixelLayout::L8, 2, 2, {50, 0, 100, 50});
  const Readback r = read_back(encode(im), 2, 1);
  // The first row stays at None because Up ties with it at 50, while Sub and Paeth both leave 50 +
  // 50.
  EXPECT_EQ(r.filters, (std::vector<std::uint8_t>{0, 4}));
}

TEST(PngEncode, EveryLayoutMatchesTheReferenceChooserAndOurInflater) {
  // The depth and colour type are the numbers expected in IHDR; palette and alpha are entry
  // counts, where a palette count of 0 means an image without one.
  struct LayoutCase {
    PixelLayout layout;
    std::uint32_t w, h;
    std::uint8_t depth, color_type;
    unsigned palette = 0, alpha = 0;
  };
  // The bilevel rows of 37 pixels end with three unused bits that random_image also fills. The
  // comparison of raw rows therefore requires those bits to be stored as given.
  const LayoutCase cases[] = {
      {PixelLayout::L1, 37, 9, 1, 0},        {PixelLayout::P8, 23, 11, 8, 3, 200, 17},
      {PixelLayout::P8, 23, 11, 8, 3},       {PixelLayout::L8, 61, 13, 8, 0},
      {PixelLayout::La8, 29, 10, 8, 4},      {PixelLayout::L16, 31, 12, 16, 0},
      {PixelLayout::Rgb8, 41, 9, 8, 2},      {PixelLayout::Rgba8, 19, 14, 8, 6},
      {PixelLayout::Rgb8, 1100, 3, 8, 2},  // rows of 3300 bytes
  };
  std::uint32_t seed = 1;
  // Counted over all the cases and both modes together. Average can come up in the optimising runs
  // alone.
  std::array<int, 5> seen{};
  for (const auto& c : cases) {
    for (const bool optimize : {false, true}) {
      SCOPED_TRACE(std::string(mavrel::codecs::layout_name(c.layout)) + " w=" + std::to_string(c.w) +
                   (optimize ? " optimize" : ""));
      // The seed advances on each run, so the two modes of one case get different images.
      const DecodedImage im = random_image(c.layout, c.w, c.h, seed++, c.palette, c.alpha);
      PngEncodeOptions opt;
      opt.optimize = optimize;
      const Bytes file = encode(im, opt);
      const std::size_t n = row_bytes_of(c.layout, c.w);
      const Readback r = read_back(file, n, distance_of(c.layout));
      EXPECT_EQ(r.width, c.w);
      EXPECT_EQ(r.height, c.h);
      EXPECT_EQ(r.bit_depth, c.depth);
      EXPECT_EQ(r.color_type, c.color_type);
      EXPECT_EQ(r.interlace, 0);
      const Bytes rows = png_rows(im);
      EXPECT_EQ(r.raw, rows);
      // The use of at() makes a filter byte above 4 throw instead of writing outside the array.
      for (std::uint8_t f : r.filters) seen.at(f) += 1;
      EXPECT_EQ(r.filtered, reference_filtered(rows, n, c.h, distance_of(c.layout), c.layout == PixelLayout::P8,
                                               optimize));
      // The stream is the compressor's output for the filtered rows at the chosen level.
      auto z = deflate_zlib(r.filtered, n + 1, c.h, optimize ? 9 : 6, nullptr);
      ASSERT_TRUE(z.has_value());
      // Comparing compressed bytes pins the level and the row geometry passed to the compressor,
      // which inflating alone would not reveal.
      EXPECT_EQ(r.zlib, *z);
    }
  }
  // The images are varied enough that every filter type wins somewhere.
  for (int f = 0; f < 5; ++f) EXPECT_GT(seen[f], 0) << "filter " << f;
}

TEST(PngEncode, SixteenBitSamplesAreWrittenMostSignificantByteFirst) {
  const DecodedImage im = make_image(PixelLayout::L16, 1, 1, {0x34, 0x12});
  const Readback r = read_back(encode(im), 2, 2);
  EXPECT_EQ(r.bit_depth, 16);
  // The first byte is the filter type. None scores 0x12 + 0x34 = 70, and every other type ties
  // with it, since a single pixel has no neighbours.
  EXPECT_EQ(r.filtered, (Bytes{0, 0x12, 0x34}));
}

// ------------------------------------------------------------ level and chunks

TEST(PngEncode, OptionsSelectTheCompressionLevel) {
  // The explicit level counts only when the compression is Level. An optimize value of true
  // overrides the compression setting altogether, even None, whereas false behaves like unset.
  struct LevelCase {
    std::optional<bool> optimize;
    PngCompression compression;
    std::uint8_t explicit_level;
    int level;
  };
  const LevelCase cases[] = {
      {std::nullopt, PngCompression::Unset, 0, 6}, {std::nullopt, PngCompression::None, 0, 0},
      {std::nullopt, PngCompression::Default, 0, 6}, {std::nullopt, PngCompression::Best, 0, 9},
      {std::nullopt, PngCompression::Level, 3, 3},  {false, PngCompression::Level, 1, 1},
      {false, PngCompression::None, 0, 0},          {true, PngCompression::None, 0, 9},
      {true, PngCompression::Level, 2, 9},          {true, PngCompression::Unset, 0, 9},
  };
  const DecodedImage im = random_image(PixelLayout::Rgb8, 40, 30, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    PngEncodeOptions opt;
    opt.optimize = c.optimize;
    opt.compression = c.compression;
    opt.compression_level = c.explicit_level;
    // Rows are 40 * 3 = 120 bytes, or 121 with the filter byte. Recompressing the file's own
    // filtered rows leaves the level as the one thing under test.
    const Readback r = read_back(encode(im, opt), 120, 3);
    auto z = deflate_zlib(r.filtered, 121, 30, static_cast<std::uint8_t>(c.level), nullptr);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(r.zlib, *z);
  }
}

TEST(PngEncode, ExplicitLevelAboveNineIsTheCompressorsFault) {
  PngEncodeOptions opt;
  opt.compression = PngCompression::Level;
  // The level is neither clamped to 9 nor ignored: the encode fails with a Parameter fault.
  opt.compression_level = 10;
  auto r = encode_png_without_limits(make_image(PixelLayout::L8, 2, 2, {1, 2, 3, 4}), opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodecFault::Kind::Parameter);
  EXPECT_EQ(r.error().message(), "invalid compression input: compression level is outside 0..=9");
}

TEST(PngEncode, WritesTheOptionalChunksInOrder) {
  PngEncodeOptions opt;
  opt.gamma_chunk = opt.srgb_chunk = opt.phys_chunk = opt.comment_chunk = opt.time_chunk = true;
  // Six colours but two alpha entries, so tRNS is shorter than PLTE (2 bytes against 18); it is
  // written without being padded to the palette's size.
  DecodedImage im = random_image(PixelLayout::P8, 5, 4, 3, 6, 2);
  const auto chunks = chunks_of(encode(im, opt));
  EXPECT_EQ(types_of(chunks), (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "pHYs", "tEXt", "tIME", "PLTE",
                                                         "tRNS", "IDAT", "IEND"}));
  // Stops before the indexing below if chunks are missing, because the comparison of types lets
  // the test continue.
  ASSERT_EQ(chunks.size(), 10u);
  EXPECT_EQ(chunks[1].payload, (Bytes{0x00, 0x00, 0xB1, 0x8F}));  // 45455
  EXPECT_EQ(chunks[2].payload, (Bytes{0}));
  // Both axes hold 0x0B13 = 2835 pixels per metre, about 72 per inch, and the last byte selects
  // the metre as unit.
  EXPECT_EQ(chunks[3].payload, (Bytes{0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}));
  // The keyword and the text are separated by a NUL inside the literal, so the length comes from
  // sizeof, less the terminating NUL; strlen would stop after the keyword. A text starting with a
  // digit from 0 to 7 would be absorbed into the escape.
  const char text[] = "Comment\0mavrel";
  EXPECT_EQ(chunks[4].payload, Bytes(text, text + sizeof text - 1));
  // The time is a constant and not the clock, so encoding the same image twice gives the same
  // bytes.
  EXPECT_EQ(chunks[5].payload, (Bytes{0x07, 0xEA, 7, 4, 0, 0, 0}));
  EXPECT_EQ(chunks[6].payload, im.palette->rgb);
  EXPECT_EQ(chunks[7].payload, im.palette->alpha);
  EXPECT_TRUE(chunks[9].payload.empty());
}

TEST(PngEncode, IndexedPaletteChunks) {
  struct PaletteCase {
    const char* name;
    unsigned entries, alpha;
    std::vector<std::string> types;
  };
  const PaletteCase cases[] = {
      {"no palette", 0, 0, {"IHDR", "PLTE", "IDAT", "IEND"}},
      {"opaque palette", 4, 0, {"IHDR", "PLTE", "IDAT", "IEND"}},
      {"palette with alpha", 4, 3, {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage im = random_image(PixelLayout::P8, 6, 3, 11, c.entries, c.alpha);
    const auto chunks = chunks_of(encode(im));
    ASSERT_EQ(types_of(chunks), c.types);
    // An indexed image without a palette still gets a PLTE chunk, filled with 256 black entries
    // (256 * 3 = 768 zero bytes). The condition also keeps the unset palette from being
    // dereferenced.
    EXPECT_EQ(chunks[1].payload, c.entries == 0 ? Bytes(768, 0) : im.palette->rgb);
    if (c.alpha > 0) {
      EXPECT_EQ(chunks[2].payload, im.palette->alpha);
    }
  }
  // Grey and colour images carry no palette chunks; the default options write no optional chunk.
  EXPECT_EQ(types_of(chunks_of(encode(random_image(PixelLayout::Rgba8, 3, 3, 2)))),
            (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

// ------------------------------------------------------------ refusals

TEST(PngEncode, RefusesLayoutsPngCannotHold) {
  for (PixelLayout layout : {PixelLayout::Cmyk8, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16,
                             PixelLayout::Rgb32F, PixelLayout::Rgba32F, PixelLayout::F32, PixelLayout::I32}) {
    SCOPED_TRACE(std::string(mavrel::codecs::layout_name(layout)));
    // row_bytes_of has no cases for these layouts. The length has to be right, so that the refusal
    // is about the layout and not about a size mismatch.
    const std::uint64_t len = *mavrel::codecs::raster_byte_length(layout, 3, 2);
    const DecodedImage im = make_image(layout, 3, 2, Bytes(len, 7));
    auto r = encode_png_without_limits(im, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::Unsupported);
    EXPECT_EQ(r.error().message(), "PNG cannot encode this image mode");
  }
}

TEST(PngEncode, InvalidRastersFailValidation) {
  struct BadCase {
    const char* name;
    DecodedImage image;
    CodecFault::Kind kind;
    const char* message;
  };
  // The first case needs 2 * 2 * 3 = 12 bytes and has 11. In the second the empty buffer does
  // match a width of 0, yet the image must be refused all the same.
  std::vector<BadCase> cases;
  cases.push_back({"short pixels", make_image(PixelLayout::Rgb8, 2, 2, Bytes(11, 0)), CodecFault::Kind::Dimensions,
                   "decoded dimensions and pixel byte length do not agree"});
  cases.push_back({"zero width", make_image(PixelLayout::L8, 0, 2, {}), CodecFault::Kind::Dimensions,
                   "decoded dimensions and pixel byte length do not agree"});
  DecodedImage wrong_type = make_image(PixelLayout::L8, 1, 1, {0});
  wrong_type.color_type = CodecColorType::Rgb8;
  cases.push_back({"colour type", std::move(wrong_type), CodecFault::Kind::Parameter,
                   "decoded color type does not match its byte mode"});
  DecodedImage grey_palette = random_image(PixelLayout::P8, 2, 2, 5, 4);
  // Both layouts use one byte per pixel, so the buffer length stays valid and the palette is what
  // gets refused.
  grey_palette.layout = PixelLayout::L8;
  cases.push_back({"palette on grey", std::move(grey_palette), CodecFault::Kind::Parameter,
                   "only indexed images may carry a palette"});
  DecodedImage bad_index = random_image(PixelLayout::P8, 2, 1, 5, 2);
  // A palette of two entries has indices 0 and 1, so 2 is the first value out of range.
  bad_index.pixels[1] = 2;
  cases.push_back({"index", std::move(bad_index), CodecFault::Kind::Parameter,
                   "palette index is outside the retained palette"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One controller per case, passed in just one of the two runs, so its counter reflects a
    // single encode.
    auto ctl = unlimited();
    for (const bool with_controller : {false, true}) {
      auto r = with_controller ? encode_png_with_limits(c.image, {}, ctl) : encode_png_without_limits(c.image, {});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Only the entry checkpoint ran.
    EXPECT_EQ(ctl.counter(), 1u);
  }
}

// ------------------------------------------------------------ work accounting

// The writer's own checkpoints: entry, one per 16-bit sample, per row one at
// the top and one per 1,024-byte step of every scored candidate and of the
// row written, two around the compressor, the signature, three per chunk.
std::uint64_t own_checkpoints(const DecodedImage& im, const PngEncodeOptions& opt, std::size_t chunks) {
  // For example, three RGB rows of 3000 bytes with default options in a file of three chunks give
  // 1 + 3 * (1 + 5 * 2) + 2 + 1 + 9 = 46.
  const std::size_t n = row_bytes_of(im.layout, im.width);
  // Counts the steps after the first 1,024 bytes: a row of 1024 gives 0, 1025 gives 1 and 3000
  // gives 2.
  const std::uint64_t steps = (n - 1) / 1024;
  // Four candidates are None, Up, Sub and Paeth, and optimising adds Average. Indexed rows score
  // none, but writing the row still costs its steps, hence the + 1 in the sum below.
  const std::uint64_t candidates = im.layout == PixelLayout::P8 ? 0 : (opt.optimize == true ? 5 : 4);
  const std::uint64_t samples = im.layout == PixelLayout::L16 ? std::uint64_t{im.width} * im.height : 0;
  return 1 + samples + im.height * (1 + (candidates + 1) * steps) + 2 + 1 + 3 * chunks;
}

TEST(PngEncode, SameBytesWithAControllerAndExactWorkCharged) {
  struct WorkCase {
    const char* name;
    DecodedImage image;
    PngEncodeOptions options;
    // Must agree with what the options select, because the compressor's share of the work is
    // measured separately at this level.
    std::uint8_t level = 6;
  };
  PngEncodeOptions all_chunks;
  all_chunks.gamma_chunk = all_chunks.srgb_chunk = all_chunks.phys_chunk = all_chunks.comment_chunk =
      all_chunks.time_chunk = true;
  PngEncodeOptions optimize;
  optimize.optimize = true;
  PngEncodeOptions stored;
  stored.compression = PngCompression::None;
  PngEncodeOptions fast;
  fast.compression = PngCompression::Level;
  fast.compression_level = 1;
  std::vector<WorkCase> cases;
  cases.push_back({"one pixel", make_image(PixelLayout::L8, 1, 1, {0}), {}});
  // Rows of 3,000 bytes: two steps per candidate and two while written.
  cases.push_back({"3000-byte rows", random_image(PixelLayout::Rgb8, 1000, 3, 1), {}});
  cases.push_back({"3000-byte rows, optimised", random_image(PixelLayout::L8, 3000, 2, 2), optimize, 9});
  cases.push_back({"1025-byte rows", random_image(PixelLayout::L8, 1025, 2, 9), stored, 0});
  // 512 pixels of two bytes make rows of exactly 1,024 bytes, the longest without an extra step;
  // the case before is one byte longer.
  cases.push_back({"1024-byte rows", random_image(PixelLayout::La8, 512, 3, 10), fast, 1});
  cases.push_back({"16-bit", random_image(PixelLayout::L16, 700, 5, 3), all_chunks});
  cases.push_back({"indexed", random_image(PixelLayout::P8, 2100, 2, 4, 9, 2), all_chunks});
  cases.push_back({"bilevel", random_image(PixelLayout::L1, 9000, 4, 5), {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plain = encode(c.image, c.options);
    auto ctl = unlimited();
    auto checked = encode_png_with_limits(c.image, c.options, ctl);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(*checked, plain);

    // The compressor's share, measured on the same filtered rows.
    const std::size_t n = row_bytes_of(c.image.layout, c.image.width);
    const Readback r = read_back(plain, n, distance_of(c.image.layout));
    // A second controller measures the compressor alone, so its count can be added to the writer's
    // own checkpoints.
    auto zctl = unlimited();
    ASSERT_TRUE(deflate_zlib(r.filtered, n + 1, c.image.height, c.level, &zctl).has_value());
    const std::uint64_t total = own_checkpoints(c.image, c.options, r.chunks.size()) + zctl.counter();
    EXPECT_EQ(ctl.counter(), total);

    // A budget of exactly that much suffices; one unit less stops at the last checkpoint.
    auto exact = budget(total);
    EXPECT_TRUE(encode_png_with_limits(c.image, c.options, exact).has_value());
    auto short_by_one = budget(total - 1);
    auto r2 = encode_png_with_limits(c.image, c.options, short_by_one);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
    EXPECT_EQ(r2.error().maximum(), total - 1);
    // The observed value includes the checkpoint that was refused, so it is one more than the
    // limit.
    EXPECT_EQ(r2.error().observed(), total);
  }
}

TEST(PngEncode, SmallBudgetAndCancellationStopTheEncode) {
  // Rows of 64 * 4 = 256 bytes need no extra steps, so each row charges one unit in the row loop.
  const DecodedImage im = random_image(PixelLayout::Rgba8, 64, 64, 8);
  for (std::uint64_t limit : {0u, 1u, 10u, 100u}) {
    SCOPED_TRACE(limit);
    auto ctl = budget(limit);
    auto r = encode_png_with_limits(im, {}, ctl);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().maximum(), limit);
    // The encode stops at the first checkpoint over the limit: with a limit of 0 this is the
    // entry, observed as 1.
    EXPECT_EQ(r.error().observed(), limit + 1);
    EXPECT_EQ(r.error().resource(), LimitResource::EncodeWorkUnits);
  }
  {
    auto ctl = unlimited();
    ctl.cancel();
    auto r = encode_png_with_limits(im, {}, ctl);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::Cancelled);
    // A controller that is already cancelled stops the encode before even the entry checkpoint is
    // counted.
    EXPECT_EQ(ctl.counter(), 0u);
  }
  {
    // A progress callback that asks to stop inside the row loop.
    auto ctl = unlimited();
    // Returning true requests the stop. The entry and the tops of 39 rows make 40 units, well
    // before the last of the 64 rows.
    ctl.set_progress([](std::uint64_t counter) { return counter == 40; });
    mavrel::support::FileBytes out;
    auto r = encode_png(im, {}, &ctl, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CodecFault::Kind::Cancelled);
    EXPECT_TRUE(ctl.cancelled());
    EXPECT_EQ(ctl.counter(), 40u);
    // A failed encode leaves nothing behind in the caller's vector.
    EXPECT_TRUE(out.empty());
  }
}

// ------------------------------------------------------------ ImageMagick

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel_pngenc_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer. The unique name keeps parallel runs apart.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  // The stream is flushed and closed on return, so the external programs started afterwards see
  // the whole file.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  // An unopenable file gives nullopt, while an empty one gives an empty vector.
  if (!f) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A PAM file of maxval 65535 expanded to RGBA samples.
std::optional<std::vector<std::uint16_t>> pam_rgba16(const Bytes& pam, std::uint32_t& w, std::uint32_t& h) {
  // Searching needs text, but the string also holds the samples, which may contain any bytes.
  // Matches past the end of the header are therefore rejected in the field lookup.
  const std::string text(pam.begin(), pam.end());
  const std::size_t end = text.find("ENDHDR\n");
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return std::nullopt;
  auto field = [&](const std::string& key) -> long {
    // The newline and the space around the key make it match a whole header word at the start of a
    // line. A missing field gives -1, which the range checks below refuse.
    const std::size_t p = text.find("\n" + key + " ");
    return p == std::string::npos || p > end ? -1 : std::stol(text.substr(p + key.size() + 2));
  };
  const long width = field("WIDTH"), height = field("HEIGHT"), depth = field("DEPTH"), maxval = field("MAXVAL");
  if (width <= 0 || height <= 0 || depth < 1 || depth > 4 || maxval != 65535) return std::nullopt;
  w = static_cast<std::uint32_t>(width);
  h = static_cast<std::uint32_t>(height);
  const std::size_t count = static_cast<std::size_t>(width * height);
  // Skips the 7 characters of the ENDHDR line, newline included.
  const std::size_t data = end + 7;
  // The size must match exactly. A picture of 37 x 23 with four channels needs 851 * 4 * 2 = 6808
  // bytes after the header.
  if (pam.size() != data + count * depth * 2) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t s[4];
    for (long k = 0; k < depth; ++k) {
      const std::size_t at = data + (i * depth + k) * 2;
      s[k] = static_cast<std::uint16_t>((pam[at] << 8) | pam[at + 1]);
    }
    // The depth alone decides the meaning: 1 is grey, 2 grey with alpha, 3 RGB and 4 RGBA. Alpha
    // is the last sample where present, and opaque otherwise; entries of s beyond the depth are
    // unset and not read.
    const bool grey = depth <= 2, alpha = depth == 2 || depth == 4;
    out.push_back(s[0]);
    out.push_back(grey ? s[0] : s[1]);
    out.push_back(grey ? s[0] : s[2]);
    out.push_back(alpha ? s[depth - 1] : 65535);
  }
  return out;
}

// What a reader must see: RGBA at 16 bits per sample.
std::vector<std::uint16_t> expected_rgba16(const DecodedImage& im) {
  std::vector<std::uint16_t> out;
  const std::size_t n = row_bytes_of(im.layout, im.width);
  for (std::uint32_t y = 0; y < im.height; ++y) {
    for (std::uint32_t x = 0; x < im.width; ++x) {
      const std::uint8_t* p = &im.pixels[y * n];
      std::uint16_t r = 0, g = 0, b = 0, a = 65535;
      switch (im.layout) {
        // The leftmost pixel is the highest bit of its byte, and a set bit is white. Pixel 9 is
        // bit 6 of byte 1.
        case PixelLayout::L1: r = g = b = ((p[x / 8] >> (7 - x % 8)) & 1) ? 65535 : 0; break;
        case PixelLayout::P8:
          // Without a palette the colour stays black and opaque, which matches the 256 black
          // entries the encoder writes in that case.
          if (im.palette) {
            // Multiplying by 257 repeats the byte in both halves, so 0x12 becomes 0x1212 and 255
            // becomes exactly 65535.
            r = static_cast<std::uint16_t>(im.palette->rgb[3 * p[x]] * 257);
            g = static_cast<std::uint16_t>(im.palette->rgb[3 * p[x] + 1] * 257);
            b = static_cast<std::uint16_t>(im.palette->rgb[3 * p[x] + 2] * 257);
            // Indices past the alpha table stay opaque. With 200 colours and 100 alpha entries,
            // index 150 keeps 65535.
            if (p[x] < im.palette->alpha.size()) a = static_cast<std::uint16_t>(im.palette->alpha[p[x]] * 257);
          }
          break;
        case PixelLayout::L8: r = g = b = static_cast<std::uint16_t>(p[x] * 257); break;
        case PixelLayout::La8:
          r = g = b = static_cast<std::uint16_t>(p[2 * x] * 257);
          a = static_cast<std::uint16_t>(p[2 * x + 1] * 257);
          break;
        // Already 16 bits wide, so the two bytes are joined, low byte first, without scaling.
        case PixelLayout::L16: r = g = b = static_cast<std::uint16_t>(p[2 * x] | (p[2 * x + 1] << 8)); break;
        case PixelLayout::Rgb8:
          r = static_cast<std::uint16_t>(p[3 * x] * 257);
          g = static_cast<std::uint16_t>(p[3 * x + 1] * 257);
          b = static_cast<std::uint16_t>(p[3 * x + 2] * 257);
          break;
        case PixelLayout::Rgba8:
          r = static_cast<std::uint16_t>(p[4 * x] * 257);
          g = static_cast<std::uint16_t>(p[4 * x + 1] * 257);
          b = static_cast<std::uint16_t>(p[4 * x + 2] * 257);
          a = static_cast<std::uint16_t>(p[4 * x + 3] * 257);
          break;
        default: break;
      }
      out.insert(out.end(), {r, g, b, a});
    }
  }
  return out;
}

TEST(PngEncode, ImageMagickReadsEveryLayoutIdentically) {
  // Both tools are needed at these fixed paths; where either is missing the test is skipped, not
  // failed.
  if (access("/usr/bin/convert", X_OK) != 0 || access("/usr/bin/identify", X_OK) != 0) {
    GTEST_SKIP() << "ImageMagick is not installed";
  }
  struct InteropCase {
    PixelLayout layout;
    unsigned palette = 0, alpha = 0;
    int depth, color_type;
    PngCompression compression = PngCompression::Unset;
  };
  const InteropCase cases[] = {
      {PixelLayout::L1, 0, 0, 1, 0},
      {PixelLayout::P8, 0, 0, 8, 3},
      {PixelLayout::P8, 37, 0, 8, 3},
      {PixelLayout::P8, 200, 100, 8, 3, PngCompression::Best},
      {PixelLayout::L8, 0, 0, 8, 0},
      {PixelLayout::La8, 0, 0, 8, 4},
      {PixelLayout::L16, 0, 0, 16, 0, PngCompression::None},
      {PixelLayout::Rgb8, 0, 0, 8, 2},
      {PixelLayout::Rgba8, 0, 0, 8, 6, PngCompression::Level},
  };
  // One directory serves all the cases and is removed when the test ends, also after a failed
  // ASSERT. The file names are reused from case to case.
  const TempDir dir;
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mavrel::codecs::layout_name(c.layout)) + " palette=" + std::to_string(c.palette));
    // A width of 37 makes bilevel rows end in the middle of a byte.
    constexpr std::uint32_t W = 37, H = 23;
    const DecodedImage im = random_image(c.layout, W, H, seed++, c.palette, c.alpha);
    PngEncodeOptions opt;
    opt.compression = c.compression;
    // Takes effect in the one case that selects Level; the others ignore it.
    opt.compression_level = 1;
    opt.comment_chunk = opt.time_chunk = opt.phys_chunk = true;
    const auto png = dir / "out.png", pam = dir / "out.pam", info = dir / "info.txt";
    write_file(png, encode(im, opt));
    // Removes the previous case's output, so that a conversion that wrote nothing cannot pass with
    // an old picture.
    std::filesystem::remove(pam);
    // Asks for the depth and colour type recorded in IHDR, because the reader's own idea of the
    // image may differ after decoding.
    const std::string identify = "/usr/bin/identify -format '%[png:IHDR.bit-depth-orig] %[png:IHDR.color-type-orig] %w "
                                 "%h' " + png.string() + " >" + info.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(identify.c_str()), 0);
    const auto facts = read_file(info);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(std::string(facts->begin(), facts->end()),
              std::to_string(c.depth) + " " + std::to_string(c.color_type) + " 37 23");
    // The depth of 16 gives the PAM a maximum value of 65535, the one that pam_rgba16 accepts.
    const std::string convert = "/usr/bin/convert " + png.string() + " -depth 16 " + pam.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const auto pam_bytes = read_file(pam);
    ASSERT_TRUE(pam_bytes.has_value());
    std::uint32_t w = 0, h = 0;
    const auto seen = pam_rgba16(*pam_bytes, w, h);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    // Both sides are brought to 16-bit RGBA, so the comparison holds whichever channel count the
    // converter chose for the PAM.
    EXPECT_EQ(*seen, expected_rgba16(im));
  }
}

}  // namespace
