// The VP8L lossless decoder and the ALPH chunk decoder.
#include "codecs/webp/native/lossless.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "codecs/webp/native/distance_map.hpp"
#include "codecs/webp/native/lossless_transform.hpp"
#include "codecs/webp/native/row_pipeline.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

// Turns a VP8L bitstream, or the body of an alpha chunk, into rows of pixels. Both entry points
// read the transform list first, then hand the decoder to decode_vp8l_rows, which decodes the main
// image into one buffer and passes each row through the inverse transforms to a sink. Images
// embedded in the stream (transform data, the entropy image) go through the same
// decode_image_stream as the main one, each with its own Stream but sharing the bit reader, so
// parts must be read in exactly the order they are stored. Small images run in sequence; larger
// ones decode and transform in overlapping tasks.
constexpr std::uint32_t NUM_LITERAL_CODES = 256;
constexpr std::uint32_t NUM_LENGTH_CODES = 24;
constexpr std::uint32_t NUM_DISTANCE_CODES = 40;
constexpr std::uint32_t NUM_CODE_LENGTH_CODES = 19;
constexpr std::uint8_t CODE_LENGTH_ORDER[NUM_CODE_LENGTH_CODES] = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                                   7,  8,  9, 10, 11, 12, 13, 14, 15};
constexpr std::uint32_t COLOR_CACHE_MULTIPLIER = 0x1E35A7BDu;

// Number of blocks of 2^bits needed to cover n, the last one possibly partial: 100 pixels with
// bits 3 give 107 >> 3 = 13 blocks. With bits 0 it returns n unchanged.
inline std::uint32_t div_round_up(std::uint32_t n, std::uint32_t bits) { return (n + (1u << bits) - 1) >> bits; }

// Takes the top `bits` bits of the 32-bit product as the slot. `bits` must not be 0, as that would
// shift by 32, which is undefined; callers test cache_bits first.
inline std::uint32_t cache_index(std::uint32_t argb, std::uint32_t bits) {
  return (argb * COLOR_CACHE_MULTIPLIER) >> (32 - bits);
}

// Expands a length or distance prefix to its value, which is at least 1. Prefixes 0 to 3 stand for
// 1 to 4 directly. From 4 on, the prefix picks a range and extra bits pick the place in it: prefix
// 5 has 1 extra bit and offset 3 << 1 = 6, so it gives 7 or 8. The largest length prefix, 23, has
// 10 extra bits and reaches 4096.
inline bool prefix_value(std::uint32_t prefix, Vp8lBitReader& br, std::uint32_t& value) {
  if (prefix < 4) {
    value = prefix + 1;
    return true;
  }
  const int extra = static_cast<int>((prefix - 2) >> 1);
  const std::uint32_t offset = (2 + (prefix & 1)) << extra;
  std::uint32_t bits;
  if (!br.read(extra, bits)) return false;
  value = offset + bits + 1;
  return true;
}

// Converts a distance code to a distance in pixels back from the current one. Codes up to 120
// index a table of column and row offsets, so their distance depends on xsize; larger codes are
// the distance plus 120. `code` must be at least 1, which prefix_value ensures.
inline std::uint32_t plane_distance(std::uint32_t code, std::uint32_t xsize) {
  if (code > 120) return code - 120;
  // A column offset can be negative, so the sum is signed and 64 bits wide. In a very narrow image
  // it can fall below 1: offsets of -1 column and 1 row at xsize 1 give 0, which is raised to 1 so
  // that a copy never reads its own target.
  const std::int64_t d = VP8L_DISTANCE_MAP[code - 1][0] + std::int64_t{VP8L_DISTANCE_MAP[code - 1][1]} * xsize;
  return d < 1 ? 1 : static_cast<std::uint32_t>(d);
}

constexpr auto BITSTREAM = WebpDecodingError::BitStreamError;

}  // namespace

// Reads the fields in stream order; the signature and version are read only to move past them.
// Sizes are stored minus one in 14 bits, so each side is 1 to 16384.
WebpResult<bool> Vp8lDecoder::read_header(std::uint32_t expected_width, std::uint32_t expected_height) {
  auto signature = br_.read_bits(8);
  if (!signature) return std::unexpected(signature.error());
  auto w = br_.read_bits(14);
  if (!w) return std::unexpected(w.error());
  auto h = br_.read_bits(14);
  if (!h) return std::unexpected(h.error());
  auto alpha = br_.read_bits(1);
  if (!alpha) return std::unexpected(alpha.error());
  auto version = br_.read_bits(3);
  if (!version) return std::unexpected(version.error());
  width_ = *w + 1;
  height_ = *h + 1;
  if (width_ != expected_width || height_ != expected_height)
    return std::unexpected(WebpDecodingError::InconsistentImageSizes);
  return *alpha == 1;
}

// Must run after the size is set, and before the main image, whose data follows the list.
// Transforms are kept in reading order and have to be undone in reverse.
WebpResult<std::uint32_t> Vp8lDecoder::read_transforms() {
  std::uint32_t xsize = width_;
  for (;;) {
    auto present = br_.read_bits(1);
    if (!present) return std::unexpected(present.error());
    if (*present == 0) return xsize;
    auto type = br_.read_bits(2);
    if (!type) return std::unexpected(type.error());
    // Each kind may occur once, which bounds the list at four entries and lets the inverse side
    // keep a single previous row for the predictor.
    if (seen_[*type]) return std::unexpected(WebpDecodingError::TransformError);
    seen_[*type] = true;
    Vp8lTransform t;
    t.kind = static_cast<Vp8lTransformKind>(*type);
    // The width current at this point, not the image width: a transform read after colour-indexing
    // works on packed rows.
    t.width = xsize;
    switch (t.kind) {
      case Vp8lTransformKind::Predictor:
      case Vp8lTransformKind::CrossColor: {
        auto bits = br_.read_bits(3);
        if (!bits) return std::unexpected(bits.error());
        // Block sides run from 4 to 512 pixels. The sub-image holds one value per block, with
        // partial blocks at the right and bottom edges counted.
        t.size_bits = static_cast<std::uint8_t>(*bits + 2);
        const std::uint32_t bw = div_round_up(xsize, t.size_bits);
        const std::uint32_t bh = div_round_up(height_, t.size_bits);
        t.data.assign(std::size_t{bw} * bh, 0);
        MAVREL_WEBP_TRY(decode_image_stream(bw, bh, false, t.data.data()));
        break;
      }
      case Vp8lTransformKind::SubtractGreen:
        break;
      case Vp8lTransformKind::ColorIndexing: {
        auto size = br_.read_bits(8);
        if (!size) return std::unexpected(size.error());
        t.table_size = static_cast<std::uint16_t>(*size + 1);
        // All 256 entries exist whatever the table size, because an index taken from a pixel can
        // be as high as 255. Those past the size read as 0.
        t.data.assign(256, 0);
        MAVREL_WEBP_TRY(decode_image_stream(t.table_size, 1, false, t.data.data()));
        // The table is stored as differences from the entry before, so this running sum restores
        // it. Adding alternate bytes leaves a gap above each for its carry, which the masks then
        // drop: every channel wraps modulo 256 without disturbing its neighbour.
        for (std::size_t i = 1; i < t.table_size; ++i) {
          const std::uint32_t a = t.data[i - 1], b = t.data[i];
          const std::uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
          const std::uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
          t.data[i] = (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
        }
        // Small tables need few index bits, so several indices share one coded pixel: 8 for up to
        // 2 entries, 4 for up to 4, 2 for up to 16. A row of 100 pixels with a 4-entry table is
        // coded as (100 + 3) >> 2 = 25 pixels, and everything read from here on uses that width.
        t.pack_bits = t.table_size <= 2 ? 3 : t.table_size <= 4 ? 2 : t.table_size <= 16 ? 1 : 0;
        t.coded_width = div_round_up(xsize, t.pack_bits);
        xsize = t.coded_width;
        break;
      }
    }
    transforms_.push_back(std::move(t));
  }
}

// Reads one prefix code into `tables`, in either of two forms: one or two symbols written out, or
// a list of code lengths that is itself prefix coded. The returned code is read with the same
// tables it was built in.
WebpResult<HuffmanTables::Code> Vp8lDecoder::read_huffman_code(std::uint32_t alphabet_size, HuffmanTables& tables) {
  std::uint32_t simple;
  if (!br_.read(1, simple)) return std::unexpected(BITSTREAM);
  if (simple) {
    std::uint32_t count, first_is_8bits, s0;
    if (!br_.read(1, count) || !br_.read(1, first_is_8bits) || !br_.read(1 + 7 * static_cast<int>(first_is_8bits), s0))
      return std::unexpected(BITSTREAM);
    // An 8-bit symbol can exceed the 40-symbol distance alphabet, so both symbols are checked.
    if (s0 >= alphabet_size) return std::unexpected(BITSTREAM);
    if (count == 0) return tables.single(static_cast<std::uint16_t>(s0));
    std::uint32_t s1;
    if (!br_.read(8, s1)) return std::unexpected(BITSTREAM);
    if (s1 >= alphabet_size) return std::unexpected(BITSTREAM);
    // Code lengths of 1 for both symbols: the lower one takes code 0; the
    // same symbol twice is a one-symbol code of zero bits.
    if (s0 == s1) return tables.single(static_cast<std::uint16_t>(s0));
    return tables.pair(static_cast<std::uint16_t>(s0), static_cast<std::uint16_t>(s1));
  }

  std::uint32_t count;
  if (!br_.read(4, count)) return std::unexpected(BITSTREAM);
  std::uint8_t code_length_lengths[NUM_CODE_LENGTH_CODES] = {};
  // count + 4 is 4 to 19, so the order table is never overrun. Lengths not sent stay 0, meaning
  // the symbol is not used.
  for (std::uint32_t i = 0; i < count + 4; ++i) {
    std::uint32_t len;
    if (!br_.read(3, len)) return std::unexpected(BITSTREAM);
    code_length_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(len);
  }
  // The code-length code lives in the scratch arena only while it is used.
  const std::size_t mark = scratch_tables_.size();
  auto length_code = scratch_tables_.build(code_length_lengths);
  if (!length_code) return std::unexpected(length_code.error());
  // Cleared for every code, because read_code_lengths may stop early and leaves the remaining
  // symbols untouched.
  lengths_.assign(alphabet_size, 0);
  auto read = read_code_lengths(*length_code, scratch_tables_, alphabet_size, lengths_.data());
  // This has to come before the final build: for a group that is dropped, `tables` is
  // scratch_tables_ itself, and truncating afterwards would cut off the code just built.
  scratch_tables_.truncate(mark);
  if (!read) return std::unexpected(read.error());
  return tables.build(lengths_);
}

// Fills `lengths`, which the caller has zeroed, with one code length per symbol. Codes 0 to 15 are
// lengths; 16 repeats the last non-zero length 3 to 6 times; 17 and 18 write runs of 3 to 10 and
// 11 to 138 zeros.
WebpResult<void> Vp8lDecoder::read_code_lengths(const HuffmanTables::Code& length_code, const HuffmanTables& tables,
                                                std::uint32_t alphabet_size, std::uint8_t* lengths) {
  std::uint32_t max_symbol = alphabet_size;
  std::uint32_t limited;
  if (!br_.read(1, limited)) return std::unexpected(BITSTREAM);
  if (limited) {
    std::uint32_t v, m;
    if (!br_.read(3, v)) return std::unexpected(BITSTREAM);
    if (!br_.read(2 + 2 * static_cast<int>(v), m)) return std::unexpected(BITSTREAM);
    // The limit counts codes read, not symbols filled, so a repeat uses up one. Without a limit it
    // starts at the alphabet size and cannot end the loop early, since each code fills at least
    // one symbol.
    max_symbol = m + 2;
    if (max_symbol > alphabet_size) return std::unexpected(BITSTREAM);
  }
  // A repeat that comes before any non-zero length repeats 8. Zeros do not change this value.
  std::uint8_t previous = 8;
  std::uint32_t symbol = 0;
  while (symbol < alphabet_size) {
    if (max_symbol-- == 0) break;
    br_.fill();
    const std::int32_t code = tables.read_symbol(length_code, br_);
    if (code < 0) return std::unexpected(BITSTREAM);
    if (code < 16) {
      lengths[symbol++] = static_cast<std::uint8_t>(code);
      if (code != 0) previous = static_cast<std::uint8_t>(code);
      continue;
    }
    std::uint32_t extra;
    std::uint32_t repeat;
    std::uint8_t value = 0;
    if (code == 16) {
      if (!br_.read(2, extra)) return std::unexpected(BITSTREAM);
      repeat = 3 + extra;
      value = previous;
    } else if (code == 17) {
      if (!br_.read(3, extra)) return std::unexpected(BITSTREAM);
      repeat = 3 + extra;
    } else {
      if (!br_.read(7, extra)) return std::unexpected(BITSTREAM);
      repeat = 11 + extra;
    }
    // A run may not pass the end of the alphabet: at symbol 250 of 256, a run of 10 zeros would
    // end at 260 and fails before the memset.
    if (symbol + repeat > alphabet_size) return std::unexpected(BITSTREAM);
    std::memset(lengths + symbol, value, repeat);
    symbol += repeat;
  }
  return {};
}

// Reads the prefix codes of one image stream: five per group, and for a main image optionally an
// entropy image that assigns a group to each block. The entropy image is decoded by a nested call
// with `main` false, so the nesting goes no deeper.
WebpResult<void> Vp8lDecoder::read_huffman_codes(Stream& s, std::uint32_t xsize, std::uint32_t ysize, bool main) {
  std::uint32_t num_groups = 1;
  // Group numbers as the file gives them, and the dense numbers of those
  // the entropy image uses (codes of unused groups are read and checked,
  // then dropped, so that memory follows what the image can address).
  std::vector<std::int32_t> dense;
  if (main) {
    std::uint32_t meta;
    if (!br_.read(1, meta)) return std::unexpected(BITSTREAM);
    if (meta) {
      std::uint32_t bits;
      if (!br_.read(3, bits)) return std::unexpected(BITSTREAM);
      s.meta_bits = bits + 2;
      s.entropy_width = div_round_up(xsize, s.meta_bits);
      const std::uint32_t eh = div_round_up(ysize, s.meta_bits);
      s.entropy_image.assign(std::size_t{s.entropy_width} * eh, 0);
      MAVREL_WEBP_TRY(decode_image_stream(s.entropy_width, eh, false, s.entropy_image.data()));
      std::uint32_t max_index = 0;
      for (std::uint32_t& v : s.entropy_image) {
        // The group number sits in the red and green bytes, so there can be up to 65536 groups.
        v = (v >> 8) & 0xFFFF;
        max_index = std::max(max_index, v);
      }
      num_groups = max_index + 1;
      dense.assign(num_groups, -1);
      std::int32_t next = 0;
      // Renumbers groups by first use. Blocks 5, 2, 5 give num_groups 6, become 0, 1, 0, and leave
      // groups 0, 1, 3 and 4 to be read and dropped.
      for (std::uint32_t& v : s.entropy_image) {
        if (dense[v] < 0) dense[v] = next++;
        v = static_cast<std::uint32_t>(dense[v]);
      }
    }
  }

  const std::uint32_t cache_size = s.cache_bits > 0 ? (1u << s.cache_bits) : 0;
  // The green alphabet grows by one symbol per cache slot, from 280 to 2328 with 11 cache bits.
  // This is what keeps a cache code within the cache when pixels are decoded.
  const std::uint32_t alphabets[5] = {NUM_LITERAL_CODES + NUM_LENGTH_CODES + cache_size, 256, 256, 256,
                                      NUM_DISTANCE_CODES};
  std::size_t used = dense.empty() ? 1 : 0;
  for (std::int32_t d : dense) used += d >= 0 ? 1 : 0;
  s.groups.resize(used);
  for (std::uint32_t g = 0; g < num_groups; ++g) {
    const bool keep = dense.empty() || dense[g] >= 0;
    HuffmanTables& tables = keep ? s.tables : scratch_tables_;
    const std::size_t scratch_mark = scratch_tables_.size();
    Group group;
    for (int i = 0; i < 5; ++i) {
      auto code = read_huffman_code(alphabets[i], tables);
      if (!code) return std::unexpected(code.error());
      group.codes[static_cast<std::size_t>(i)] = *code;
    }
    if (!keep) {
      scratch_tables_.truncate(scratch_mark);
      continue;
    }
    const auto& c = group.codes;
    // The distance code plays no part here: with a literal as the only green symbol, no copy can
    // occur.
    if (c[0].single_symbol >= 0 && c[0].single_symbol < 256 && c[1].single_symbol >= 0 && c[2].single_symbol >= 0 &&
        c[3].single_symbol >= 0) {
      group.trivial = true;
      group.trivial_argb = (static_cast<std::uint32_t>(c[3].single_symbol) << 24) |
                           (static_cast<std::uint32_t>(c[1].single_symbol) << 16) |
                           (static_cast<std::uint32_t>(c[0].single_symbol) << 8) |
                           static_cast<std::uint32_t>(c[2].single_symbol);
    }
    s.groups[dense.empty() ? 0 : static_cast<std::size_t>(dense[g])] = group;
  }
  return {};
}

// Decodes pixels in scan order, each step being a literal, a backward copy or a cache lookup. META
// selects the group lookup per block at compile time; without it, group 0 serves the whole image
// and the block test costs one comparison.
template <bool META>
WebpResult<void> Vp8lDecoder::decode_pixels(Stream& s, std::uint32_t xsize, std::uint32_t ysize, std::uint32_t* out,
                                            bool copies_opaque) {
  const std::size_t total = std::size_t{xsize} * ysize;
  const std::uint32_t meta_bits = s.meta_bits;
  const std::uint32_t mask = META ? (1u << meta_bits) - 1 : 0;
  std::uint32_t* cache = s.cache.data();
  const std::uint32_t cache_bits = s.cache_bits;
  const HuffmanTables& tables = s.tables;
  const Group* group = &s.groups[0];
  std::size_t block_end = META ? 0 : total;
  std::size_t j = 0;
  // Forces the block branch on the first pass, which then fills the whole image with the one
  // colour.
  if (!META && group->trivial) block_end = 0;
  // Rows are reported every 16 rows to a pipeline that waits for them.
  RowPipeline* const pipe = pipe_;
  const std::size_t report_step = std::size_t{16} * xsize;
  std::size_t report_at = pipe ? report_step : ~std::size_t{0};
  while (j < total) {
    if (j >= report_at) [[unlikely]] {
      pipe->publish(pipe_counter_, static_cast<std::uint32_t>(j / xsize));
      // A copy or fill can jump over several report points, so the next one is computed from j.
      // With xsize 100 the step is 1600: at j = 3450, 34 rows are published and the next report is
      // due at 4800.
      report_at = (j / report_step + 1) * report_step;
    }
    if (j >= block_end) {
      if constexpr (META) {
        const std::uint32_t x = static_cast<std::uint32_t>(j % xsize);
        const std::uint32_t y = static_cast<std::uint32_t>(j / xsize);
        group = &s.groups[s.entropy_image[std::size_t{y >> meta_bits} * s.entropy_width + (x >> meta_bits)]];
        // The end of this block's span within the current row, clipped at the right edge. With
        // xsize 100 and 8-pixel blocks, j = 210 is x 10, y 2, so the span ends at 200 + 15 + 1 =
        // 216.
        block_end = std::size_t{y} * xsize + std::min(xsize - 1, x | mask) + 1;
      } else {
        block_end = total;
      }
      if (group->trivial) {
        const std::uint32_t argb = group->trivial_argb;
        std::fill(out + j, out + block_end, argb);
        // One store is enough for the whole run, since equal colours share a slot.
        if (cache_bits) cache[cache_index(argb, cache_bits)] = argb;
        j = block_end;
        continue;
      }
    }
    br_.fill();
    const std::int32_t green = tables.read_symbol(group->codes[0], br_);
    if (green < 0) return std::unexpected(BITSTREAM);
    if (green < 256) {
      const std::int32_t red = tables.read_symbol(group->codes[1], br_);
      const std::int32_t blue = tables.read_symbol(group->codes[2], br_);
      // A code is at most 15 bits long. Green, red and blue may have used up 45, so the buffer is
      // topped up if it could not hold a full alpha code.
      if (br_.available() < 15) br_.fill();
      const std::int32_t alpha = tables.read_symbol(group->codes[3], br_);
      // A failed read is negative, and the OR keeps its sign bit, so one test covers all three.
      if ((red | blue | alpha) < 0) return std::unexpected(BITSTREAM);
      const std::uint32_t argb = (static_cast<std::uint32_t>(alpha) << 24) | (static_cast<std::uint32_t>(red) << 16) |
                                 (static_cast<std::uint32_t>(green) << 8) | static_cast<std::uint32_t>(blue);
      out[j++] = argb;
      if (cache_bits) cache[cache_index(argb, cache_bits)] = argb;
      continue;
    }
    if (green < 280) {
      std::uint32_t length, distance_code;
      if (!prefix_value(static_cast<std::uint32_t>(green) - 256, br_, length)) return std::unexpected(BITSTREAM);
      br_.fill();
      const std::int32_t dist_symbol = tables.read_symbol(group->codes[4], br_);
      if (dist_symbol < 0) return std::unexpected(BITSTREAM);
      br_.fill();
      if (!prefix_value(static_cast<std::uint32_t>(dist_symbol), br_, distance_code)) return std::unexpected(BITSTREAM);
      const std::uint32_t distance = plane_distance(distance_code, xsize);
      // Keeps the copy inside the image on both sides. Comparing with total - j avoids any
      // overflow in j + length.
      if (length > total - j || distance > j) return std::unexpected(BITSTREAM);
      std::uint32_t* dst = out + j;
      const std::uint32_t* src = dst - distance;
      // Source and target may overlap, and then the pixels just written are meant to be repeated:
      // distance 2 and length 5 after A B give A B A B A. Hence the ascending loops, with memcpy
      // kept for copies that do not overlap.
      if (copies_opaque) {
        for (std::uint32_t k = 0; k < length; ++k) dst[k] = src[k] | 0xFF000000u;
      } else if (distance >= length) {
        std::memcpy(dst, src, std::size_t{length} * sizeof(std::uint32_t));
      } else if (distance == 1) {
        std::fill(dst, dst + length, src[0]);
      } else {
        for (std::uint32_t k = 0; k < length; ++k) dst[k] = src[k];
      }
      if (cache_bits)
        for (std::uint32_t k = 0; k < length; ++k) cache[cache_index(dst[k], cache_bits)] = dst[k];
      j += length;
      continue;
    }
    // A colour-cache code (the alphabet has them only with a cache).
    out[j++] = cache[static_cast<std::uint32_t>(green) - 280];
  }
  return {};
}

// The order is fixed by the stream: cache size, prefix codes (whose green alphabet depends on it),
// then pixels.
WebpResult<void> Vp8lDecoder::decode_image_stream(std::uint32_t xsize, std::uint32_t ysize, bool main,
                                                  std::uint32_t* out, bool copies_opaque) {
  std::uint32_t has_cache;
  if (!br_.read(1, has_cache)) return std::unexpected(BITSTREAM);
  std::uint32_t cache_bits = 0;
  if (has_cache) {
    if (!br_.read(4, cache_bits)) return std::unexpected(BITSTREAM);
    if (cache_bits < 1 || cache_bits > 11) return std::unexpected(WebpDecodingError::InvalidColorCacheBits);
  }
  // The entropy image, a sub-image decoded inside read_huffman_codes, has
  // its own stream state.
  Stream s;
  s.cache_bits = cache_bits;
  MAVREL_WEBP_TRY(read_huffman_codes(s, xsize, ysize, main));
  s.cache.assign(cache_bits ? (std::size_t{1} << cache_bits) : 0, 0);
  // The entropy image is decoded while the main image's pipeline is already set. Without hiding
  // it, block rows would be published as finished image rows.
  if (!main) {
    // Sub-images are not reported.
    RowPipeline* const pipe = std::exchange(pipe_, nullptr);
    auto done = s.meta_bits != 0 ? decode_pixels<true>(s, xsize, ysize, out, copies_opaque)
                                 : decode_pixels<false>(s, xsize, ysize, out, copies_opaque);
    // Restored on failure too, so that the main image reports as before.
    pipe_ = pipe;
    return done;
  }
  auto done = s.meta_bits != 0 ? decode_pixels<true>(s, xsize, ysize, out, copies_opaque)
                               : decode_pixels<false>(s, xsize, ysize, out, copies_opaque);
  // The loop in decode_pixels ends without a report, so the last rows are announced here. A failed
  // decode announces nothing more.
  if (done && pipe_) pipe_->publish(pipe_counter_, ysize);
  return done;
}

namespace {

// The array is left uninitialised, which saves zeroing it. A count of 0 still allocates one value.
std::unique_ptr<std::uint32_t[]> argb_storage(std::size_t count) {
  // The decoder writes every value before anything reads it; fresh pages
  // are made ready on the pool.
  std::unique_ptr<std::uint32_t[]> values(new std::uint32_t[count == 0 ? 1 : count]);
  support::prefault_for_writing(values.get(), count * sizeof(std::uint32_t));
  return values;
}

}  // namespace

WebpResult<void> decode_vp8l_rows(Vp8lDecoder& decoder, std::uint32_t coded_width, std::uint32_t height,
                                  bool copies_opaque, Vp8lRowSink sink) {
  const std::uint32_t width = decoder.width();
  const std::size_t coded_count = std::size_t{coded_width} * height;
  auto coded = argb_storage(coded_count);
  const bool transformed = decoder.has_transforms();
  Vp8lInverseTransforms undo(decoder.transforms(), width);
  std::vector<std::uint32_t> row(transformed ? width : 0);
  // Rows must be emitted one at a time and in ascending order, because `undo` carries the previous
  // row and `row` is shared. Without transforms the sink reads the decoded buffer directly.
  auto emit = [&](std::uint32_t y) {
    const std::uint32_t* src = coded.get() + std::size_t{y} * coded_width;
    if (!transformed) {
      sink(src, y);
      return;
    }
    undo.row(src, y, row.data());
    sink(row.data(), y);
  };
  if (std::uint64_t{width} * height < support::PARALLEL_MIN_PIXELS) {
    MAVREL_WEBP_TRY(decoder.decode_image_stream(coded_width, height, true, coded.get(), copies_opaque));
    for (std::uint32_t y = 0; y < height; ++y) emit(y);
    return {};
  }
  // Task 0 decodes; task b + 1 transforms rows [16 b, 16 b + 16) once they
  // are decoded and band b - 1 is done (the predictor reads the row above).
  RowPipeline pipe(2);
  // Counter 0 holds rows decoded, counter 1 bands finished. The decoder's result is the only one
  // kept, as bands cannot fail by themselves.
  WebpResult<void> decoded;
  const std::uint32_t bands = (height + 15) / 16;
  auto task = [&](std::size_t t) {
    if (t == 0) {
      decoder.report_rows(&pipe, 0);
      decoded = decoder.decode_image_stream(coded_width, height, true, coded.get(), copies_opaque);
      // The pipeline is local to this call, so the decoder must not keep its pointer.
      decoder.report_rows(nullptr, 0);
      if (!decoded) pipe.stop();
      return;
    }
    const auto band = static_cast<std::uint32_t>(t - 1);
    const std::uint32_t end = std::min(16 * band + 16, height);
    // For height 20, band 1 ends at row 20 and is released only by the final report. Waiting for
    // the band before also keeps the sink in row order. A false result ends the task without
    // emitting.
    if (!pipe.wait(0, end) || !pipe.wait(1, band)) return;
    for (std::uint32_t y = 16 * band; y < end; ++y) emit(y);
    pipe.publish(1, band + 1);
  };
  pipe.run(1 + bands, true, task);
  return decoded;
}

WebpResult<void> decode_vp8l_bitstream(std::span<const std::uint8_t> payload, std::uint32_t width, std::uint32_t height,
                                       std::uint8_t* out, int bpp) {
  Vp8lDecoder decoder(payload);
  auto alpha_hint = decoder.read_header(width, height);
  if (!alpha_hint) return std::unexpected(alpha_hint.error());
  auto coded_width = decoder.read_transforms();
  if (!coded_width) return std::unexpected(coded_width.error());
  // Alpha is not written with 3 bytes, yet it still takes part in the cache slot of a pixel, so
  // this choice can change the colours that later cache codes yield.
  const bool copies_opaque = bpp == 3 && !*alpha_hint && !decoder.has_transforms();
  const std::size_t out_stride = std::size_t{width} * static_cast<std::size_t>(bpp);
  return decode_vp8l_rows(
      decoder, *coded_width, height, copies_opaque,
      [&](const std::uint32_t* argb, std::uint32_t y) { vp8l_argb_to_bytes(argb, out + y * out_stride, width, bpp); });
}

WebpResult<AlphaChunk> decode_alpha_chunk(std::span<const std::uint8_t> payload, std::uint16_t width,
                                          std::uint16_t height) {
  if (payload.empty()) return std::unexpected(WebpDecodingError::IoError);
  const std::uint8_t header = payload[0];
  AlphaChunk chunk;
  // Compression is in bits 0 and 1, filtering in 2 and 3, preprocessing in 4 and 5. A header of 5
  // means compression 1, filtering 1, preprocessing 0. The top two bits are ignored.
  const std::uint8_t compression = header & 3;
  chunk.filtering = static_cast<std::uint8_t>((header >> 2) & 3);
  chunk.preprocessing = static_cast<std::uint8_t>((header >> 4) & 3);
  if (chunk.preprocessing & 2) return std::unexpected(WebpDecodingError::InvalidAlphaPreprocessing);
  // Widened before multiplying; even 65535 x 65535 fits in 32 unsigned bits.
  const std::uint32_t size = std::uint32_t{width} * height;
  const std::span<const std::uint8_t> data = payload.subspan(1);
  if (compression == 0) {
    // Raw data may be longer than the plane; the excess is ignored.
    if (data.size() < size) return std::unexpected(WebpDecodingError::IoError);
    chunk.plane.assign(data.begin(), data.begin() + size);
    return chunk;
  }
  if (compression != 1) return std::unexpected(WebpDecodingError::InvalidCompressionMethod);

  Vp8lDecoder decoder(data);
  decoder.set_size(width, height);
  auto coded_width = decoder.read_transforms();
  if (!coded_width) return std::unexpected(coded_width.error());
  // Sized before decoding, because the sink writes each row straight to its place. The alpha
  // values travel in the green channel.
  chunk.plane.resize(size);
  MAVREL_WEBP_TRY(
      decode_vp8l_rows(decoder, *coded_width, height, false, [&](const std::uint32_t* argb, std::uint32_t y) {
        vp8l_argb_to_green(argb, chunk.plane.data() + std::size_t{y} * width, width);
      }));
  return chunk;
}

}  // namespace mavrel::codecs::webp
