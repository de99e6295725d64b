/*
 * Finds and decodes one glyph's embedded bitmap. load_sbit_tables copies the location and data
 * tables and reads the strikes; a lookup then searches a strike's index ranges for the glyph,
 * turns the index subtable into a byte range and hands that to the image decoder. For a compound
 * image the decoder calls the lookup again for each component and ORs the results together. One
 * SbitWalk is shared by the whole recursion, so its budget spans all nesting levels.
 * sbit_to_glyph_bitmap is a separate step that a caller can apply to the finished image.
 */
#include "fontengine/tt/sbit.hpp"

#include <limits>
#include <string>

namespace mavrel::fontengine {
namespace {

// Returns the unexpected wrapper rather than a FontResult, so one helper serves functions with
// different result types.
std::unexpected<FontError> sbit_fail(std::string message) { return invalid_truetype_font(std::move(message)); }

// The same gap means different things by level: at depth 0 the requested glyph has no bitmap,
// deeper down a compound image names a component that cannot be found.
FontError not_found(std::uint32_t depth) {
  return FontError(depth == 0 ? FontErrorKind::MissingEmbeddedBitmap : FontErrorKind::InvalidGlyphComposite);
}

// Bounds one decode of a glyph: compound images nest at most kSbitMaxDepth
// deep and expand at most kSbitComponentBudget components in all.
struct SbitWalk {
  const SbitStrike& strike;
  Bytes location;
  Bytes data;
  std::uint32_t expanded = 0;
};

// Declared ahead because the two call each other: a lookup ends in a decode, and a compound decode
// looks up its components.
FontResult<SbitImage> find_location(SbitWalk& w, std::uint16_t glyph, std::uint32_t depth);
FontResult<SbitImage> decode_image(SbitWalk& w, const SbitLocation& loc, std::uint32_t depth);

// Callers make sure of the 5 bytes first. The bytes are whole pixels, height before width, and the
// factor 64 makes them 26.6 values: a height byte of 12 becomes 768.
GlyphMetrics small_metrics(Bytes b, std::size_t at) {
  GlyphMetrics m;
  m.height = std::int32_t{u8_at(b, at)} * 64;
  m.width = std::int32_t{u8_at(b, at + 1)} * 64;
  m.hori_bearing_x = std::int32_t{i8_at(b, at + 2)} * 64;
  m.hori_bearing_y = std::int32_t{i8_at(b, at + 3)} * 64;
  m.hori_advance = std::int32_t{u8_at(b, at + 4)} * 64;
  return m;
}

// The small metrics, then the vertical bearings and advance.
GlyphMetrics big_metrics(Bytes b, std::size_t at) {
  GlyphMetrics m = small_metrics(b, at);
  m.vert_bearing_x = std::int32_t{i8_at(b, at + 5)} * 64;
  m.vert_bearing_y = std::int32_t{i8_at(b, at + 6)} * 64;
  m.vert_advance = std::int32_t{u8_at(b, at + 7)} * 64;
  return m;
}

FontResult<SbitImage> find_location(SbitWalk& w, std::uint16_t glyph, std::uint32_t depth) {
  const Bytes loc = w.location;
  const std::uint64_t array_at = w.strike.index_array_offset;
  if (!has_range(loc, array_at, 8ull * w.strike.index_count)) return std::unexpected(not_found(depth));
  std::optional<std::uint64_t> sub_at;
  std::uint16_t first = 0;
  for (std::uint64_t i = 0; i < w.strike.index_count; ++i) {
    const std::size_t e = static_cast<std::size_t>(array_at + 8 * i);
    const std::uint16_t lo = u16_at(loc, e);
    const std::uint16_t hi = u16_at(loc, e + 2);
    if (lo <= glyph && glyph <= hi) {
      first = lo;
      // The subtable offset counts from the start of the index array, not of the location table.
      // The first range that holds the glyph wins.
      sub_at = array_at + u32_at(loc, e + 4);
      break;
    }
  }
  if (!sub_at || !has_range(loc, *sub_at, 8)) return std::unexpected(not_found(depth));
  const std::size_t h = static_cast<std::size_t>(*sub_at);
  const std::uint16_t index_format = u16_at(loc, h);
  SbitLocation out;
  out.image_format = u16_at(loc, h + 2);
  out.image_data_offset = u32_at(loc, h + 4);
  const std::uint64_t k = glyph - first;
  const std::uint64_t body = *sub_at + 8;
  // For formats with one fixed image size: image 3 of size 20 spans bytes 60 to 80. The product is
  // checked because start and end are stored in 32 bits.
  const auto image_span = [&](std::uint64_t size, std::uint64_t index) -> FontResult<void> {
    const std::uint64_t start = size * index;
    const std::uint64_t end = start + size;
    if (start > std::numeric_limits<std::uint32_t>::max() || end > std::numeric_limits<std::uint32_t>::max()) {
      return sbit_fail("embedded bitmap image offset overflow");
    }
    out.start = static_cast<std::uint32_t>(start);
    out.end = static_cast<std::uint32_t>(end);
    return {};
  };
  switch (index_format) {
    case 1:
      // Image k ends where image k + 1 starts, so two neighbouring 4-byte offsets must be
      // readable, even for the last glyph of the range.
      if (!has_range(loc, body + 4 * k, 8)) return std::unexpected(not_found(depth));
      out.start = u32_at(loc, static_cast<std::size_t>(body + 4 * k));
      out.end = u32_at(loc, static_cast<std::size_t>(body + 4 * k + 4));
      break;
    case 3:
      if (!has_range(loc, body + 2 * k, 4)) return std::unexpected(not_found(depth));
      out.start = u16_at(loc, static_cast<std::size_t>(body + 2 * k));
      out.end = u16_at(loc, static_cast<std::size_t>(body + 2 * k + 2));
      break;
    case 2: {
      if (!has_range(loc, body, 12)) return std::unexpected(not_found(depth));
      out.has_metrics = 1;
      out.metrics = big_metrics(loc, static_cast<std::size_t>(body + 4));
      if (auto r = image_span(u32_at(loc, static_cast<std::size_t>(body)), k); !r) return std::unexpected(r.error());
      break;
    }
    case 4: {
      if (!has_range(loc, body, 4)) return std::unexpected(not_found(depth));
      const std::uint64_t n = u32_at(loc, static_cast<std::size_t>(body));
      // The array has one pair more than n, since the end of an image is the offset in the
      // following pair.
      if (!has_range(loc, body + 4, 4 * (n + 1))) return std::unexpected(not_found(depth));
      bool found = false;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t p = static_cast<std::size_t>(body + 4 + 4 * i);
        if (u16_at(loc, p) == glyph) {
          out.start = u16_at(loc, p + 2);
          // The next pair starts at p + 4 with its glyph number, so p + 6 is its offset and the
          // end of this image.
          out.end = u16_at(loc, p + 6);
          found = true;
          break;
        }
      }
      if (!found) return std::unexpected(not_found(depth));
      break;
    }
    case 5: {
      // Image size (4 bytes), big metrics (8) and glyph count (4) come before the glyph list.
      if (!has_range(loc, body, 16)) return std::unexpected(not_found(depth));
      const std::uint64_t n = u32_at(loc, static_cast<std::size_t>(body + 12));
      if (!has_range(loc, body + 16, 2 * n)) return std::unexpected(not_found(depth));
      // Images are stored in the order of the glyph list, so the position in the list, not k,
      // selects the image.
      std::optional<std::uint64_t> position;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (u16_at(loc, static_cast<std::size_t>(body + 16 + 2 * i)) == glyph) {
          position = i;
          break;
        }
      }
      if (!position) return std::unexpected(not_found(depth));
      out.has_metrics = 1;
      out.metrics = big_metrics(loc, static_cast<std::size_t>(body + 4));
      if (auto r = image_span(u32_at(loc, static_cast<std::size_t>(body)), *position); !r) {
        return std::unexpected(r.error());
      }
      break;
    }
    default:
      return std::unexpected(not_found(depth));
  }
  return decode_image(w, out, depth);
}

// ORs a component image into the target at (x, y) pixels.
void blit_component(SbitImage& target, const SbitImage& comp, std::uint32_t x, std::uint32_t y, std::uint32_t depth_bits) {
  for (std::uint32_t row = 0; row < comp.rows; ++row) {
    std::uint8_t* dst = target.buffer.data() + std::size_t{y + row} * static_cast<std::size_t>(target.pitch);
    const std::uint8_t* src = comp.buffer.data() + std::size_t{row} * static_cast<std::size_t>(comp.pitch);
    // Whole-byte pixels can be combined byte by byte; narrower ones go bit by bit, because x need
    // not fall on a byte boundary.
    if (depth_bits >= 8) {
      const std::size_t bytes_pp = depth_bits / 8;
      for (std::size_t i = 0; i < std::size_t{comp.width} * bytes_pp; ++i) dst[std::size_t{x} * bytes_pp + i] |= src[i];
      continue;
    }
    const std::size_t bits = std::size_t{comp.width} * depth_bits;
    const std::size_t shift = std::size_t{x} * depth_bits;
    for (std::size_t b = 0; b < bits; ++b) {
      if (src[b / 8] & (0x80 >> (b % 8))) {
        // With x = 3 at 2 bits per pixel the shift is 6, so source bit 5 lands at bit 11: byte 1,
        // mask 0x10.
        const std::size_t t = shift + b;
        dst[t / 8] |= static_cast<std::uint8_t>(0x80 >> (t % 8));
      }
    }
  }
}

FontResult<SbitImage> decode_image(SbitWalk& w, const SbitLocation& loc, std::uint32_t depth) {
  const std::uint64_t s = loc.start;
  const std::uint64_t e = loc.end;
  // An empty or reversed range counts as a missing glyph, not as broken data.
  if (s >= e) return std::unexpected(not_found(depth));
  const std::uint16_t format = loc.image_format;
  if (format != 1 && format != 5 && format != 8 && format != 9) {
    return sbit_fail("unsupported embedded bitmap image format " + std::to_string(format));
  }
  const std::uint64_t abs_start = std::uint64_t{loc.image_data_offset} + s;
  const std::uint64_t abs_end = std::uint64_t{loc.image_data_offset} + e;
  if (abs_start > std::numeric_limits<std::uint32_t>::max() || abs_end > std::numeric_limits<std::uint32_t>::max()) {
    return sbit_fail("embedded bitmap image offset overflow");
  }
  if (abs_end < abs_start || abs_end > w.data.size()) return sbit_fail("embedded bitmap image exceeds data");
  const Bytes img = w.data.subspan(static_cast<std::size_t>(abs_start), static_cast<std::size_t>(abs_end - abs_start));
  const std::uint64_t L = img.size();
  const std::uint8_t depth_bits = w.strike.bit_depth;

  SbitImage out;
  if (format == 1) {
    if (L < 2) return sbit_fail("embedded bitmap small metrics missing");
    // Height and width are read ahead of the full metrics check, so an unsupported bit depth is
    // reported before truncated metrics.
    out.rows = img[0];
    out.width = img[1];
    auto pf = sbit_pixel_format(depth_bits, out.width);
    if (!pf) return std::unexpected(pf.error());
    if (L < 5) return sbit_fail("embedded bitmap small metrics missing");
    out.metrics = small_metrics(img, 0);
    const std::uint64_t length = std::uint64_t{out.rows} * static_cast<std::uint64_t>(pf->pitch);
    if (length > std::numeric_limits<std::uint64_t>::max() - 5) return sbit_fail("embedded bitmap buffer offset overflow");
    if (L < length + 5) return sbit_fail("embedded bitmap image data truncated");
    out.pitch = pf->pitch;
    out.num_grays = pf->num_grays;
    out.pixel_code = pf->pixel_code;
    out.buffer.assign(img.begin() + 5, img.begin() + 5 + static_cast<std::ptrdiff_t>(length));
    out.has_pixels = 1;
    return out;
  }
  if (format == 5) {
    // This format carries no metrics in its image data; they come from index formats 2 and 5
    // alone.
    if (!loc.has_metrics) return sbit_fail("embedded bitmap bit-aligned metrics missing");
    out.width = static_cast<std::uint32_t>(loc.metrics.width / 64);
    out.rows = static_cast<std::uint32_t>(loc.metrics.height / 64);
    auto pf = sbit_pixel_format(depth_bits, out.width);
    if (!pf) return std::unexpected(pf.error());
    const std::uint64_t row_bits = std::uint64_t{out.width} * depth_bits;
    const std::uint64_t bits = row_bits * out.rows;
    if (L < (bits + 7) / 8) return sbit_fail("embedded bitmap bit-aligned image data truncated");
    out.pitch = pf->pitch;
    out.num_grays = pf->num_grays;
    out.pixel_code = pf->pixel_code;
    out.buffer.assign(std::size_t{out.rows} * static_cast<std::size_t>(out.pitch), 0);
    for (std::uint64_t r = 0; r < out.rows; ++r) {
      for (std::uint64_t j = 0; j < row_bits; ++j) {
        // Rows follow one another with no padding in the source but start on a byte in the buffer.
        // At width 5 and depth 1, row 1 begins at source bit 5 and goes to the top bit of buffer
        // byte 1.
        const std::uint64_t bit = r * row_bits + j;
        if (img[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) {
          out.buffer[static_cast<std::size_t>(r * static_cast<std::uint64_t>(out.pitch) + j / 8)] |=
              static_cast<std::uint8_t>(0x80 >> (j % 8));
        }
      }
    }
    out.metrics = loc.metrics;
    out.has_pixels = 1;
    return out;
  }
  // Compound glyphs (8: small metrics and a pad byte; 9: big metrics).
  std::size_t header = 0;
  if (format == 8) {
    if (L < 5) return sbit_fail("embedded bitmap small metrics missing");
    out.metrics = small_metrics(img, 0);
    header = 6;
  } else {
    if (L < 8) return sbit_fail("embedded bitmap big metrics missing");
    out.metrics = big_metrics(img, 0);
    header = 8;
  }
  out.rows = img[0];
  out.width = img[1];
  auto pf = sbit_pixel_format(depth_bits, out.width);
  if (!pf) return std::unexpected(pf.error());
  out.pitch = pf->pitch;
  out.num_grays = pf->num_grays;
  out.pixel_code = pf->pixel_code;
  // Starts cleared, since components are ORed in and uncovered pixels must stay 0.
  out.buffer.assign(std::size_t{out.rows} * static_cast<std::size_t>(out.pitch), 0);
  if (L < header + 2) return sbit_fail("embedded bitmap compound count missing");
  const std::size_t count = u16_at(img, header);
  if (L < header + 2 + 4 * std::uint64_t{count}) return sbit_fail("embedded bitmap compound record truncated");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = header + 2 + 4 * i;
    const std::uint16_t glyph = u16_at(img, rec);
    const std::int32_t x = i8_at(img, rec + 2);
    const std::int32_t y = i8_at(img, rec + 3);
    // The depth test ends a glyph that contains itself; the shared budget bounds wide nesting,
    // where a few levels of many components would multiply. The count rises before the comparison,
    // so component 4096 still passes and 4097 fails.
    if (depth + 1 > kSbitMaxDepth || ++w.expanded > kSbitComponentBudget) {
      return font_error(FontErrorKind::InvalidGlyphComposite);
    }
    auto comp = find_location(w, glyph, depth + 1);
    if (!comp) return std::unexpected(std::move(comp.error()));
    // Keeps the blit inside the target buffer, as blit_component does no checks. A component 6
    // wide at x = 3 needs a target at least 9 wide. Negative positions are refused before the cast
    // to unsigned.
    if (x < 0 || y < 0 || std::uint64_t(x) + comp->width > out.width || std::uint64_t(y) + comp->rows > out.rows) {
      return sbit_fail("embedded bitmap compound component outside target");
    }
    if (comp->pitch < 0) return sbit_fail("embedded bitmap component pitch invalid");
    if (out.pitch < 0) return sbit_fail("embedded bitmap target pitch invalid");
    blit_component(out, *comp, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), depth_bits);
  }
  out.has_pixels = 1;
  return out;
}

}  // namespace

std::optional<SbitTables> load_sbit_tables(const TableDirectory& dir, Bytes file) {
  SbitTables out;
  std::optional<Bytes> location = find_table(dir, file, make_tag("CBLC"));
  // Must be set before the fallbacks, as it records that CBLC itself was found.
  out.is_color = location.has_value();
  if (!location) location = find_table(dir, file, make_tag("EBLC"));
  if (!location) location = find_table(dir, file, make_tag("bloc"));
  if (!location) return std::nullopt;
  std::optional<Bytes> data = find_table(dir, file, make_tag("CBDT"));
  if (!data) data = find_table(dir, file, make_tag("EBDT"));
  if (!data) data = find_table(dir, file, make_tag("bdat"));
  if (!data) return std::nullopt;
  if (data->empty() || location->size() < 8) return std::nullopt;
  const std::uint32_t version = u32_at(*location, 0);
  const std::uint32_t major = version >> 16;
  const std::uint32_t minor = version & 0xFFFF;
  if (major != 2 && major != 3 && minor != 0x0200 && minor != 0x0300) return std::nullopt;
  std::uint64_t count = u32_at(*location, 4);
  if (count > 0xFFFF) return std::nullopt;
  // Drops strikes whose 48-byte record does not fit: a count of 3 in a table of 110 bytes gives
  // (110 - 8) / 48 = 2.
  count = std::min<std::uint64_t>(count, (location->size() - 8) / 48);
  out.strikes.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = 8 + 48 * i;
    SbitStrike& s = out.strikes[i];
    s.index_array_offset = u32_at(*location, r);
    s.index_count = u32_at(*location, r + 8);
    s.ascender = i8_at(*location, r + 16);
    s.descender = i8_at(*location, r + 17);
    s.width_max = u8_at(*location, r + 18);
    s.min_origin_sb = i8_at(*location, r + 22);
    s.min_advance_sb = i8_at(*location, r + 23);
    s.max_before_bl = i8_at(*location, r + 24);
    s.min_after_bl = i8_at(*location, r + 25);
    s.ppem_x = u8_at(*location, r + 44);
    s.ppem_y = u8_at(*location, r + 45);
    s.bit_depth = u8_at(*location, r + 46);
  }
  // Copies, so the result does not depend on the file bytes staying alive.
  out.location_bytes.assign(location->begin(), location->end());
  out.data_bytes.assign(data->begin(), data->end());
  return out;
}

// Rows are rounded up to whole bytes: a width of 10 gives a pitch of 2, 3, 5, 10 and 40 bytes at
// 1, 2, 4, 8 and 32 bits. The pitch is worked out in 64 bits so that a large width fails the range
// test instead of wrapping.
FontResult<SbitPixelFormat> sbit_pixel_format(std::uint8_t bit_depth, std::uint32_t width) {
  std::uint64_t pitch = 0;
  SbitPixelFormat out;
  switch (bit_depth) {
    case 1: out = {0, 0, 2}; pitch = (std::uint64_t{width} + 7) / 8; break;
    case 2: out = {1, 0, 4}; pitch = (std::uint64_t{width} + 3) / 4; break;
    case 4: out = {2, 0, 16}; pitch = (std::uint64_t{width} + 1) / 2; break;
    case 8: out = {3, 0, 256}; pitch = width; break;
    case 32: out = {4, 0, 256}; pitch = std::uint64_t{width} * 4; break;
    default:
      return sbit_fail("unsupported embedded bitmap bit depth " + std::to_string(bit_depth));
  }
  if (pitch > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return sbit_fail("embedded bitmap buffer length overflow");
  }
  out.pitch = static_cast<std::int32_t>(pitch);
  return out;
}

// Each call starts with a fresh component budget. A starting depth above 0 uses up nesting levels
// and turns a missing glyph into a composite error.
FontResult<SbitImage> find_sbit_glyph_location(const SbitStrike& strike, Bytes location, Bytes data,
                                               std::uint16_t glyph, std::uint32_t depth) {
  SbitWalk w{strike, location, data};
  return find_location(w, glyph, depth);
}

FontResult<void> sbit_to_glyph_bitmap(SbitImage& image) {
  if (image.pixel_code != static_cast<std::uint8_t>(SbitPixelCode::Bgra)) return {};
  if (image.pitch < 0) return sbit_fail("embedded bitmap pitch invalid");
  if (image.width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return sbit_fail("embedded grayscale pitch too large");
  }
  std::vector<std::uint8_t> gray(std::size_t{image.rows} * image.width);
  for (std::size_t r = 0; r < image.rows; ++r) {
    const std::uint8_t* src = image.buffer.data() + r * static_cast<std::size_t>(image.pitch);
    for (std::size_t c = 0; c < image.width; ++c) {
      const std::uint32_t b = src[4 * c], g = src[4 * c + 1], red = src[4 * c + 2], a = src[4 * c + 3];
      std::uint32_t v = 0;
      // The weights sum to 65536, so the shift yields a weighted mean of the squared colours, at
      // most 65025, and the 32-bit sum cannot overflow. Dividing by alpha and subtracting from it
      // makes dark opaque pixels strong: at alpha 255, black gives 255 - 0 = 255 and white 255 -
      // 65025 / 255 = 0. Alpha 0 stays 0, which also avoids a division by zero.
      if (a != 0) v = (a - ((4731u * b * b + 46868u * g * g + 13937u * red * red) >> 16) / a) & 0xFF;
      gray[r * image.width + c] = static_cast<std::uint8_t>(v);
    }
  }
  // Replaced only after the loop, since src points into the old buffer until then.
  image.buffer = std::move(gray);
  image.pitch = static_cast<std::int32_t>(image.width);
  image.pixel_code = static_cast<std::uint8_t>(SbitPixelCode::Gray8);
  image.num_grays = 256;
  return {};
}

}  // namespace mavrel::fontengine
