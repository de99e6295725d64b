// KVXfont metrics parsing, the font record, the built-in font, text
// measuring and mask rendering.
#include "font/kvxfont.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/array.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/dynamic.hpp"
#include "support/invariant.hpp"

namespace mavrel::font::kvxfont {

namespace detail {
// The glyph table takes 5120 of these bytes, which leaves at most 23 for the header lines in front
// of it.
extern const std::uint8_t DEFAULT_METRICS_BYTES[5143];
extern const std::uint8_t DEFAULT_ATLAS_PNG_BYTES[1273];
// Twenty rows of 100 bytes. A row of 798 pixels needs 798 bits, so the last two bits of each row
// are unused.
extern const std::uint8_t DEFAULT_ATLAS_BITS[2000];
}  // namespace detail

namespace {

constexpr std::string_view MAGIC = "KVXfont\n";
constexpr std::string_view DATA_LINE = "DATA\n";
// A glyph record is ten big-endian 16-bit numbers, and the table holds one for each byte value,
// 5120 bytes in all.
constexpr std::size_t RECORD_BYTES = 20;
constexpr std::size_t TABLE_BYTES = 256 * RECORD_BYTES;
constexpr std::uint32_t DEFAULT_ATLAS_WIDTH = 798;
constexpr std::uint32_t DEFAULT_ATLAS_HEIGHT = 20;

CoreError wrong_table_size() { return CoreError::ValueError("descriptor table has wrong size"); }

std::int32_t be_i16(const std::uint8_t* p) {
  // The cast through a signed 16-bit type keeps negative offsets: bytes 0xFF 0xFE give 65534 and
  // then -2.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

bool equals(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t len, std::string_view text) {
  // The length is compared first, so memcmp reads only when both sides are equally long. The
  // caller must make sure that `at` + `len` lies inside `bytes`.
  return len == text.size() && std::memcmp(bytes.data() + at, text.data(), len) == 0;
}

// --- UTF-8 -----------------------------------------------------------------

// The code point starting at `i`, advancing `i`. Python hands over valid
// UTF-8 (surrogates, when present, as their three-byte forms); a broken
// sequence reads as U+FFFD.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must pass `i` inside the string. Every path advances it by at least one byte, which
  // is what ends the callers' loops.
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = 1;
  std::uint32_t cp = b0;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0x80) {
    // A continuation byte with no lead byte before it uses up one byte, and reading resumes at the
    // next.
    ++i;
    return 0xFFFD;
  }
  if (len > 1) {
    // A sequence cut off by the end of the text uses up all that is left and counts as one
    // character.
    if (s.size() - i < len) {
      i = s.size();
      return 0xFFFD;
    }
    // Each following byte adds its low six bits. For 0xC3 0xA9 the lead gives 3, and 3 × 64 + 0x29
    // = 0xE9, which still fits Latin-1.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
  }
  i += len;
  return cp;
}

CoreError latin1_error(std::string_view text, std::uint32_t cp, std::uint64_t position) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string escape = cp < 0x10000 ? "\\u" : "\\U";
  const int digits = cp < 0x10000 ? 4 : 8;
  for (int d = digits - 1; d >= 0; --d) escape.push_back(HEX[(cp >> (4 * d)) & 0xF]);
  UnicodeEncodeErrorInfo info;
  info.message = "'latin-1' codec can't encode character '" + escape + "' in position " +
                 std::to_string(position) + ": ordinal not in range(256)";
  info.encoding = "latin-1";
  info.object = std::string(text);
  info.start = position;
  info.end = position + 1;
  info.reason = "ordinal not in range(256)";
  return CoreError::UnicodeEncodeError(std::move(info));
}

CoreError too_many_characters() { return CoreError::ValueError("too many characters in string"); }

// True when no byte has its high bit set: whole 64-byte blocks, then 8-byte
// words, then single bytes.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  auto word_high_bits = [](const char* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    return w & 0x8080808080808080ull;
  };
  for (; n >= 64; p += 64, n -= 64) {
    std::uint64_t any = 0;
    // The eight words of a block are combined and tested once, so a block costs one branch. Empty
    // text passes all three loops and counts as ASCII.
    for (int k = 0; k < 8; ++k) any |= word_high_bits(p + 8 * k);
    if (any) return false;
  }
  for (; n >= 8; p += 8, n -= 8) {
    if (word_high_bits(p)) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  }
  return true;
}

// The builtin reports true on overflow, so the result is turned round to mean success. After a
// failure `sum` holds the wrapped value, and callers return an error without using it.
bool add_checked(std::int32_t& sum, std::int32_t v) { return !__builtin_add_overflow(sum, v, &sum); }

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

CoreResult<KvxBitmapFont> parse_kvxfont(std::span<const std::uint8_t> metrics, std::uint8_t atlas_mode,
                                        std::uint32_t width, std::uint32_t height, AtlasBytes atlas,
                                        std::optional<CoreError> pending_error) {
  // The size test comes first so that the eight bytes of the magic line can be read.
  if (metrics.size() <= 7 || !equals(metrics, 0, MAGIC.size(), MAGIC)) {
    return std::unexpected(CoreError::SyntaxError("Not a KVXfont file"));
  }
  const auto* begin = metrics.data();
  const std::size_t n = metrics.size();
  // The second line is skipped, whatever it holds.
  const auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin + 8, '\n', n - 8));
  // The skipped line needs a newline with at least one byte after it. If the newline is missing or
  // is the last byte, no table can follow.
  if (!lf || static_cast<std::size_t>(lf - begin) + 1 >= n) return std::unexpected(wrong_table_size());
  std::size_t at = static_cast<std::size_t>(lf - begin) + 1;

  std::vector<std::string> info;
  bool found_data = false;
  while (at < n) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin + at, '\n', n - at));
    // The length includes the newline, and a last line without one runs to the end. \"DATA\" must
    // therefore be followed by a newline to match. The lines before it are kept in order, newlines
    // included.
    const std::size_t len = end ? static_cast<std::size_t>(end - (begin + at)) + 1 : n - at;
    if (equals(metrics, at, len, DATA_LINE)) {
      at += len;
      found_data = true;
      break;
    }
    info.emplace_back(reinterpret_cast<const char*>(begin + at), len);
    at += len;
  }
  // Bytes after the 256 records are ignored, while a shorter table is refused. After this check
  // the record reads below stay inside `metrics`.
  if (!found_data || n - at < TABLE_BYTES) return std::unexpected(wrong_table_size());

  constexpr auto I32_MAX = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (width > I32_MAX) return std::unexpected(CoreError::DimensionError("KVXfont bitmap width exceeds i32"));
  if (height > I32_MAX) return std::unexpected(CoreError::DimensionError("KVXfont bitmap height exceeds i32"));
  // Rendering uses the width as the row stride of the atlas, so a buffer of another size would
  // send its copies to the wrong bytes.
  invariant(atlas.size() == std::uint64_t{width} * height, "KVXfont atlas size does not match its dimensions");
  const auto w = static_cast<std::int32_t>(width);
  const auto h = static_cast<std::int32_t>(height);

  auto glyphs = std::make_shared<GlyphTable>();
  // Both bounds start at 0, so the line always takes in the baseline. The height cannot be
  // negative and the baseline offset is at least 0, even if all glyphs lie on one side.
  std::int32_t y0 = 0;
  std::int32_t y1 = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint8_t* r = begin + at + i * RECORD_BYTES;
    KvxGlyph g{be_i16(r),      be_i16(r + 2),  be_i16(r + 4),  be_i16(r + 6),  be_i16(r + 8),
               be_i16(r + 10), be_i16(r + 12), be_i16(r + 14), be_i16(r + 16), be_i16(r + 18)};
    // Source boxes reaching outside the atlas are cut to it; the destination
    // box loses the same amount on the same side. (The values are 16-bit
    // numbers and the atlas side is checked above, so nothing overflows.)
    if (g.src_x0 < 0) {
      // For src_x0 = -2 and dst_x0 = 1 the boxes become 0 and 3: two columns are lost on the left
      // of each. Their sizes stay equal if they were before, which render_kvxfont_mask requires.
      g.dst_x0 -= g.src_x0;
      g.src_x0 = 0;
    }
    if (g.src_y0 < 0) {
      g.dst_y0 -= g.src_y0;
      g.src_y0 = 0;
    }
    if (g.src_x1 > w) {
      // With an atlas 798 wide, src_x1 = 800 and dst_x1 = 10 become 798 and 8. The destination
      // must be changed first, because the next line overwrites the value it is computed from.
      g.dst_x1 += w - g.src_x1;
      g.src_x1 = w;
    }
    if (g.src_y1 > h) {
      g.dst_y1 += h - g.src_y1;
      g.src_y1 = h;
    }
    // The bounds use the clipped boxes of all 256 glyphs, so the height belongs to the font and
    // not to a text. With y0 = -9 and y1 = 3 the height is 12 and the baseline lies 9 rows down.
    y0 = std::min(y0, g.dst_y0);
    y1 = std::max(y1, g.dst_y1);
    (*glyphs)[i] = g;
  }

  KvxBitmapFont font;
  // The error is stored, not returned, so a font with an unreadable atlas can still measure text.
  // It comes up when a mask with pixels is asked for.
  font.pending_error = std::move(pending_error);
  font.glyphs = std::move(glyphs);
  font.atlas = std::make_shared<const AtlasBytes>(std::move(atlas));
  font.info = std::make_shared<const std::vector<std::string>>(std::move(info));
  font.atlas_width = w;
  font.height = y1 - y0;
  font.baseline = -y0;
  font.atlas_mode = atlas_mode;
  return font;
}

CoreResult<KvxBitmapFont> load_kvxfont_with_image(std::span<const std::uint8_t> metrics, AtlasSource atlas) {
  if (auto* unreadable = std::get_if<UnreadableAtlas>(&atlas)) {
    // The dimensions are checked before memory is taken for them. The blank atlas has the stated
    // size, so the glyph boxes are clipped as they would be with real pixels and the metrics
    // agree.
    auto dims = raster::CheckedDims::create(unreadable->width, unreadable->height, 1);
    if (!dims) return std::unexpected(std::move(dims.error()));
    return parse_kvxfont(metrics, unreadable->atlas_mode, unreadable->width, unreadable->height,
                         raster::zeroed_samples<std::uint8_t>(dims->pixels), std::move(unreadable->error));
  }
  const image::CoreImage& decoded = std::get<image::CoreImage>(atlas);
  auto mode = image::image_mode_name(decoded);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "1" && *mode != "L") return std::unexpected(CoreError::TypeError("invalid font image mode"));
  auto pixels = decoded.pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  raster::L8Buffer grey = (*pixels)->to_luma8();
  const std::uint32_t width = grey.width();
  const std::uint32_t height = grey.height();
  // The atlas mode is remembered because both modes are held as 8-bit grey. It decides whether a
  // mask keeps its grey values or is reduced to 0 and 255. The sizes were read above, before the
  // samples are moved out.
  return parse_kvxfont(metrics, *mode == "L" ? ATLAS_MODE_L : ATLAS_MODE_1, width, height,
                       std::move(grey).into_samples(), std::nullopt);
}

// ---------------------------------------------------------------------------
// The built-in font

std::span<const std::uint8_t> default_bitmap_font_metrics() { return detail::DEFAULT_METRICS_BYTES; }
std::span<const std::uint8_t> default_bitmap_font_atlas() { return detail::DEFAULT_ATLAS_PNG_BYTES; }

CoreResult<KvxBitmapFont> load_default_bitmap_font() {
  // The atlas is kept one bit a pixel (rows of 100 bytes, first pixel in the
  // high bit) and spread to one byte a pixel, 0 or 255.
  AtlasBytes atlas = raster::uninit_samples<std::uint8_t>(std::size_t{DEFAULT_ATLAS_WIDTH} * DEFAULT_ATLAS_HEIGHT);
  constexpr std::size_t ROW_BYTES = (DEFAULT_ATLAS_WIDTH + 7) / 8;
  for (std::uint32_t y = 0; y < DEFAULT_ATLAS_HEIGHT; ++y) {
    for (std::uint32_t x = 0; x < DEFAULT_ATLAS_WIDTH; ++x) {
      const std::uint8_t bits = detail::DEFAULT_ATLAS_BITS[y * ROW_BYTES + x / 8];
      // For x = 10 the byte is number 1 of the row and the shift is 5, so the third bit from the
      // top is read.
      atlas[std::size_t{y} * DEFAULT_ATLAS_WIDTH + x] = (bits >> (7 - x % 8)) & 1 ? 255 : 0;
    }
  }
  return parse_kvxfont(default_bitmap_font_metrics(), ATLAS_MODE_1, DEFAULT_ATLAS_WIDTH, DEFAULT_ATLAS_HEIGHT,
                       std::move(atlas), std::nullopt);
}

CoreResult<KvxBitmapFont> default_kvxfont() {
  // The font is built on the first call, and C++ makes concurrent first callers wait for it. A
  // failure is kept as well and returned to each caller. Callers get a clone, not the shared
  // object.
  static const CoreResult<KvxBitmapFont> built = load_default_bitmap_font();
  if (!built) return std::unexpected(built.error());
  return built->clone();
}

// ---------------------------------------------------------------------------
// Text

CoreResult<std::vector<std::uint8_t>> kvxfont_text_bytes(const KvxText& text) {
  std::vector<std::uint8_t> out;
  if (!text.is_str) {
    // Input that is not a string is taken as finished bytes, without decoding or range checks.
    out.assign(text.data.begin(), text.data.end());
    return out;
  }
  // A character takes at least one byte of UTF-8, so the input size is enough for the output.
  out.reserve(text.data.size());
  std::uint64_t position = 0;
  // `i` moves by bytes inside next_code_point while `position` counts characters for the error.
  // Zero bytes are kept here, and measuring and rendering stop at them later.
  for (std::size_t i = 0; i < text.data.size(); ++position) {
    const std::uint32_t cp = next_code_point(text.data, i);
    if (cp >= 256) return std::unexpected(latin1_error(text.data, cp, position));
    out.push_back(static_cast<std::uint8_t>(cp));
  }
  return out;
}

CoreError kvxfont_text_width_overflow() { return CoreError::DimensionError("KVXfont text width overflow"); }
CoreError kvxfont_pen_x_overflow() { return CoreError::DimensionError("KVXfont pen x overflow"); }
CoreError kvxfont_pen_y_overflow() { return CoreError::DimensionError("KVXfont pen y overflow"); }

CoreResult<std::int32_t> KvxBitmapFont::text_width(const GlyphTable& glyphs, std::span<const std::uint8_t> text) {
  // The limit applies to the whole text, including what follows a zero byte.
  if (text.size() > MAX_TEXT_LENGTH) return std::unexpected(too_many_characters());
  std::int32_t sum = 0;
  for (const std::uint8_t b : text) {
    // A zero byte ends the text, as in render_kvxfont_mask. Both must stop at the same place, or
    // the mask would not fit what is drawn. Advances are signed, so the sum may go down or end
    // below zero.
    if (b == 0) break;
    if (!add_checked(sum, glyphs[b].dx)) return std::unexpected(kvxfont_text_width_overflow());
  }
  return sum;
}

CoreResult<std::int32_t> KvxBitmapFont::getlength(const GlyphTable& glyphs, std::string_view utf8) {
  // ASCII text is the same in UTF-8 and Latin-1, so its bytes can index the glyphs directly and no
  // copy is made.
  if (is_ascii(utf8)) {
    return text_width(glyphs, {reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
  }
  std::uint64_t count = 0;
  // The first pass checks and counts the entire text before anything is summed. A character
  // outside Latin-1 is therefore reported even after a zero character, as it is when the text goes
  // through kvxfont_text_bytes and then text_width. The pass also keeps cp below 256 for the table
  // lookup in the second one.
  for (std::size_t i = 0; i < utf8.size(); ++count) {
    const std::uint32_t cp = next_code_point(utf8, i);
    if (cp >= 256) return std::unexpected(latin1_error(utf8, cp, count));
  }
  if (count > MAX_TEXT_LENGTH) return std::unexpected(too_many_characters());
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::uint32_t cp = next_code_point(utf8, i);
    if (cp == 0) break;
    if (!add_checked(sum, glyphs[cp].dx)) return std::unexpected(kvxfont_text_width_overflow());
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Masks

CoreResult<image::CoreImage> render_kvxfont_mask(const KvxBitmapFont& font, std::span<const std::uint8_t> text) {
  const GlyphTable& glyphs = *font.glyphs;
  auto measured = KvxBitmapFont::text_width(glyphs, text);
  if (!measured) return std::unexpected(std::move(measured.error()));
  const std::int32_t width = *measured;
  const std::int32_t height = font.height;
  if (width < 0) return std::unexpected(CoreError::ValueError("KVXfont text width is negative"));
  if (height < 0) return std::unexpected(CoreError::ValueError("KVXfont height is negative"));
  const char* mode = font.atlas_mode == ATLAS_MODE_L ? "L" : "1";
  // A text of zero width gives an empty mask of the font's height. This comes before the height
  // and atlas checks, so it succeeds even with an unreadable atlas.
  if (width == 0) return image::CoreImage::create(mode, 0, static_cast<std::uint32_t>(height), 0);
  if (height == 0) return std::unexpected(CoreError::SystemError(std::string(GETMASK_SYSTEM_ERROR)));
  if (font.pending_error) return std::unexpected(*font.pending_error);
  // The product is formed in 64 bits and compared with the limit before any memory is taken.
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixels));

  // Places that no glyph covers are never written, so the mask must start as zeros.
  raster::Samples<std::uint8_t> mask = compute::alloc_zeroed_counted(pixels);
  const std::uint8_t* atlas = font.atlas->data();
  const std::int64_t atlas_width = font.atlas_width;
  std::int32_t pen_x = 0;
  // Glyph boxes are measured from the baseline. With a baseline of 9, a glyph whose dst_y0 is -9
  // starts on row 0.
  std::int32_t pen_y = font.baseline;
  for (const std::uint8_t b : text) {
    if (b == 0) break;
    const KvxGlyph& g = glyphs[b];
    const std::int64_t sw = std::int64_t{g.src_x1} - g.src_x0;
    const std::int64_t sh = std::int64_t{g.src_y1} - g.src_y0;
    // Pixels are copied one to one, so both boxes must have the same size. A source box starting
    // beyond the atlas also fails here: with width 798, a box from 900 to 910 was clipped to end
    // at 798, which makes sw -102. Only glyphs used by the text are tested.
    if (sw < 0 || sh < 0 || std::int64_t{g.dst_x0} + sw != g.dst_x1 || std::int64_t{g.dst_y0} + sh != g.dst_y1) {
      return std::unexpected(CoreError::SystemError(std::string(GETMASK_SYSTEM_ERROR)));
    }
    // A glyph with an empty box, as a blank may have, draws nothing but still moves the pen below.
    if (sw >= 1 && sh >= 1) {
      // The glyph's columns that land inside the mask, then row by row; rows
      // a vertical pen move takes outside the mask are skipped.
      const std::int64_t left = std::int64_t{pen_x} + g.dst_x0;
      // A glyph reaching left of the mask loses its first columns: with pen_x = 0 and dst_x0 = -1,
      // `left` is -1 and copying starts at column 1. The right side is cut in the same way.
      const std::int64_t c0 = std::max<std::int64_t>(0, -left);
      const std::int64_t c1 = std::min<std::int64_t>(sw, std::int64_t{width} - left);
      if (c0 < c1) {
        for (std::int64_t r = 0; r < sh; ++r) {
          const std::int64_t y = std::int64_t{pen_y} + g.dst_y0 + r;
          if (y < 0 || y >= height) continue;
          // The copy replaces what is there, zeros included, so where two boxes overlap the later
          // glyph wins. The clipping done while parsing keeps the source rows and columns inside
          // the atlas.
          std::memcpy(mask.data() + y * width + left + c0, atlas + (g.src_y0 + r) * atlas_width + g.src_x0 + c0,
                      static_cast<std::size_t>(c1 - c0));
        }
      }
    }
    // pen_x repeats the sum text_width has already formed in the same order. pen_y was not
    // measured beforehand, so its overflow can first show up here.
    if (__builtin_add_overflow(pen_x, g.dx, &pen_x)) return std::unexpected(kvxfont_pen_x_overflow());
    if (__builtin_add_overflow(pen_y, g.dy, &pen_y)) return std::unexpected(kvxfont_pen_y_overflow());
  }

  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  if (font.atlas_mode == ATLAS_MODE_L) return ops::array::from_raw_bytes("L", w, h, std::move(mask));
  // Any nonzero atlas value counts as set, which gives a \"1\" mask just the values 0 and 255. A
  // grey mask has returned above with its values unchanged.
  for (std::uint8_t& v : mask) v = v ? 255 : 0;
  auto buffer = raster::L8Buffer::from_raw(w, h, std::move(mask));
  invariant(buffer.has_value(), "KVXfont mask has the wrong length");
  return ops::convert::image_from_buffer(raster::DynamicImage(std::move(*buffer)), std::string("1"));
}

}  // namespace mavrel::font::kvxfont
