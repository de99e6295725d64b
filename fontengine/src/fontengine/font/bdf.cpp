// The BDF reader: a validation pass, then an extraction pass.
#include "fontengine/font/bdf.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <tuple>

#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// The lines of the text (split at line feed), each trimmed of Unicode white
// space; empty lines are skipped by the callers.
template <class F>
FontResult<void> for_each_bdf_line(std::string_view text, F f) {
  // The callback steers the walk: an error ends it and is handed on, false ends it with success,
  // and true asks for the next line. validate_bdf returns false at ENDFONT. next_trimmed_line
  // moves pos forward, so the cursor must live outside the loop.
  std::size_t pos = 0;
  while (const auto line = next_trimmed_line(text, pos)) {
    auto r = f(*line);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
  return {};
}

// The words of a line (split at Unicode white space).
struct BdfWords {
  // Holds a view and copies nothing, so the line must outlive both this object and the words taken
  // from it.
  explicit BdfWords(std::string_view line) : rest_(line) {}
  std::string_view next() {
    // At the end of the line the remainder is empty, so a missing word comes back as an empty
    // view, and so does each call after it. Callers rely on that instead of counting words first.
    rest_ = rest_.substr(skip_unicode_white(rest_));
    std::size_t end = 0;
    while (end < rest_.size() && white_space_length(rest_, end) == 0) ++end;
    const std::string_view word = rest_.substr(0, end);
    rest_ = rest_.substr(end);
    return word;
  }
  // What follows the last word taken still begins with its separating white space, which is why
  // load_bdf trims it before using it as a property value.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

bool bdf_digit(char c) { return c >= '0' && c <= '9'; }

// A whole word of an optional sign and digits, as a signed 64-bit number.
std::optional<std::int64_t> bdf_signed_word(std::string_view w, bool allow_plus) {
  // Strict, unlike the property parsers below: an empty word, a lone sign, a stray character or a
  // number outside the 64-bit range gives nullopt rather than a partial value.
  bool negative = false;
  if (!w.empty() && (w[0] == '-' || (allow_plus && w[0] == '+'))) {
    negative = w[0] == '-';
    w.remove_prefix(1);
  }
  if (w.empty()) return std::nullopt;
  // The magnitude is gathered unsigned up to 2^63, one more than the largest positive value, so
  // that the digits of INT64_MIN can be held before the sign is applied.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (char c : w) {
    if (!bdf_digit(c)) return std::nullopt;
    const auto d = std::uint64_t(c - '0');
    // Tests whether v * 10 + d would pass the limit before computing it, so the accumulation
    // cannot wrap.
    if (v > (kLimit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // A magnitude of 2^63 has no positive signed counterpart to negate, hence the separate case;
  // without a minus sign the same magnitude is refused on the next line.
  if (negative) return v == kLimit ? INT64_MIN : -static_cast<std::int64_t>(v);
  if (v == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// State carried from one line to the next. The four *_seen flags and the pixel depth last for the
// whole pass, while in_glyph, has_encoding, has_bbox, zero_pending, width and height describe the
// open glyph and are reset by STARTCHAR and ENDCHAR.
struct BdfValidation {
  bool font_seen = false, size_seen = false, bbox_seen = false, chars_seen = false;
  bool in_glyph = false, has_encoding = false, has_bbox = false, zero_pending = false;
  // Bitmap rows still to come. While it is above zero, lines are consumed without looking at their
  // content.
  std::uint64_t rows_to_skip = 0;
  unsigned bits_per_pixel = 1;
  std::uint16_t width = 0, height = 0;
};

// Rounds the depth up to 1, 2, 4 or 8: "3" gives 4, "5" and anything larger give 8, and a word
// that does not start with a digit gives 1.
unsigned bdf_bits_per_pixel(std::string_view word) {
  if (word.empty() || !bdf_digit(word[0])) return 1;
  std::uint64_t v = 0;
  for (char c : word) {
    if (!bdf_digit(c)) break;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 8;
    v = v * 10 + std::uint64_t(c - '0');
  }
  if (v <= 1) return 1;
  if (v == 2) return 2;
  if (v <= 4) return 4;
  return 8;
}

// Checks order and sizes only and yields no data; load_bdf reads the text again for the values.
// Unknown keywords pass, and a missing ENDFONT is accepted as long as CHARS was seen and the last
// glyph was closed.
FontResult<void> validate_bdf(std::string_view data) {
  BdfValidation s;
  auto r = for_each_bdf_line(data, [&](std::string_view line) -> FontResult<bool> {
    // Must come before the keyword tests, so that a bitmap row is never taken for a keyword.
    if (s.rows_to_skip > 0) {
      --s.rows_to_skip;
      return true;
    }
    BdfWords words(line);
    const std::string_view word = words.next();
    if (word == "FONT") {
      s.font_seen = true;
    } else if (word == "SIZE") {
      s.size_seen = true;
      // Steps over the point size and the two resolutions to reach the optional fourth number, the
      // bits per pixel, which the BBX check below needs.
      words.next();
      words.next();
      words.next();
      const std::string_view fourth = words.next();
      s.bits_per_pixel = fourth.empty() ? 1 : bdf_bits_per_pixel(fourth);
    } else if (word == "FONTBOUNDINGBOX") {
      s.bbox_seen = true;
    } else if (word == "CHARS") {
      // CHARS is the gate between header and glyphs: it demands all three header lines, and
      // STARTCHAR demands CHARS, so a glyph cannot open under an incomplete header.
      if (!s.font_seen) return std::unexpected(FontError(FontErrorKind::BdfMissingFont));
      if (!s.size_seen) return std::unexpected(FontError(FontErrorKind::BdfMissingSize));
      if (!s.bbox_seen) return std::unexpected(FontError(FontErrorKind::BdfMissingFontBoundingBox));
      s.chars_seen = true;
    } else if (word == "STARTCHAR") {
      if (!s.chars_seen) return std::unexpected(FontError::invalid_file_format("BDF STARTCHAR appeared before CHARS"));
      if (s.in_glyph) return std::unexpected(FontError(FontErrorKind::BdfMissingStartchar));
      s.in_glyph = true;
      // Clears what the previous glyph left, so each glyph has to bring its own ENCODING and BBX.
      s.has_encoding = s.has_bbox = s.zero_pending = false;
      s.width = s.height = 0;
    } else if (word == "ENCODING") {
      if (!s.in_glyph) return std::unexpected(FontError(FontErrorKind::BdfMissingStartchar));
      s.has_encoding = true;
    } else if (word == "BBX") {
      if (!s.in_glyph || !s.has_encoding) return std::unexpected(FontError(FontErrorKind::BdfMissingEncoding));
      std::tie(s.width, s.height) = parse_bbx_size(line);
      if (s.width != 0 && s.height != 0) {
        // Bytes per row, rounded up to a whole byte. A glyph 10 wide and 16 high at 1 bit takes
        // (10 + 7) / 8 = 2 bytes a row, 32 in all, against a limit of 65535.
        const std::uint64_t row = (std::uint64_t{s.width} * s.bits_per_pixel + 7) / 8;
        if (row * s.height > 65535) return std::unexpected(FontError(FontErrorKind::BdfBitmapTooLarge));
      }
      s.has_bbox = true;
    } else if (word == "BITMAP") {
      if (!s.in_glyph || !s.has_encoding) return std::unexpected(FontError(FontErrorKind::BdfMissingEncoding));
      if (!s.has_bbox) return std::unexpected(FontError(FontErrorKind::BdfMissingBbx));
      if (s.width == 0 || s.height == 0) {
        // With no width or no height there are no rows to skip; the flag makes the final branch
        // refuse data lines until the glyph ends.
        s.zero_pending = true;
      } else {
        // The height from BBX fixes how many lines are skipped. If the text ends within them,
        // in_glyph is still set and the check after the walk reports the glyph as corrupted.
        s.rows_to_skip = s.height;
      }
    } else if (word == "SWIDTH" || word == "DWIDTH" || word == "COMMENT") {
      // No effect.
    } else if (word == "ENDCHAR") {
      // Closing a glyph does not require that it had an encoding, a box or a bitmap; load_bdf
      // counts the complete ones separately.
      s.in_glyph = s.has_encoding = s.has_bbox = s.zero_pending = false;
      s.width = s.height = 0;
    } else if (word == "ENDFONT") {
      if (s.in_glyph) return std::unexpected(FontError(FontErrorKind::BdfGlyphsCorrupted));
      return false;
    } else if (s.zero_pending) {
      // The one place where an unrecognised line is an error; elsewhere, as with property lines in
      // the header, it falls through and is ignored.
      return std::unexpected(FontError::invalid_file_format("BDF bitmap row follows a zero-sized bitmap"));
    }
    return true;
  });
  if (!r) return r;
  if (!s.chars_seen) return std::unexpected(FontError(FontErrorKind::BdfHeaderCorrupted));
  if (s.in_glyph) return std::unexpected(FontError(FontErrorKind::BdfGlyphsCorrupted));
  return {};
}

// Property values.
std::int32_t bdf_integer_value(std::string_view v) {
  // Lenient: reads an optional minus and the leading digits and ignores the rest, so "-5 x" gives
  // -5, while "+5" or a word without digits gives 0.
  bool negative = false;
  if (!v.empty() && v[0] == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  std::uint64_t m = 0;
  bool saturated = false;
  for (char c : v) {
    if (!bdf_digit(c)) break;
    if (m > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
      saturated = true;
      break;
    }
    m = m * 10 + std::uint64_t(c - '0');
  }
  std::int64_t value;
  if (negative) {
    value = saturated || m > (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(m);
  } else {
    value = saturated || m > std::uint64_t(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(m);
  }
  // Keeps the low 32 bits instead of clamping: 2147483648 becomes -2147483648 and 4294967297
  // becomes 1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// Leading digits only, so a minus sign gives 0. Numbers that fit 64 bits keep their low 32 bits
// (4294967296 gives 0); 0xFFFFFFFF is returned once the 64-bit accumulator could overflow.
std::uint32_t bdf_cardinal_value(std::string_view v) {
  std::uint64_t m = 0;
  for (char c : v) {
    if (!bdf_digit(c)) break;
    if (m > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 0xFFFFFFFFu;
    m = m * 10 + std::uint64_t(c - '0');
  }
  return static_cast<std::uint32_t>(m);
}

// The name alone selects the value's type, so the text of the value never changes how it is
// stored.
FontProperty make_bdf_property(std::string_view name, std::string_view value) {
  FontProperty p;
  p.name = std::string(name);
  switch (bdf_property_type(name)) {
    case BdfPropertyType::Integer:
      p.value = bdf_integer_value(value);
      break;
    case BdfPropertyType::Cardinal:
      p.value = bdf_cardinal_value(value);
      break;
    // Strips every quote at both ends, not just one pair; quotes inside the text stay as written.
    case BdfPropertyType::Text: {
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      std::string text(value);
      // text_z is set only for text without an embedded NUL. The copy has to be made before the
      // string is moved into value.
      if (text.find('\0') == std::string::npos) p.text_z = text;
      p.value = std::move(text);
      break;
    }
  }
  return p;
}

// The first property of that name decides. Null means absent, not text, or text containing a NUL.
// The pointer refers into props and is valid only while that vector is left unchanged.
const std::string* bdf_text_property(const std::vector<FontProperty>& props, std::string_view name) {
  for (const FontProperty& p : props) {
    if (p.name == name) {
      if (std::holds_alternative<std::string>(p.value)) return p.text_z ? &*p.text_z : nullptr;
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// Skips the keyword and reads leading digits, so a missing or negative number becomes 0, which
// validate_bdf treats as a zero-sized glyph.
std::pair<std::uint16_t, std::uint16_t> parse_bbx_size(std::string_view line) {
  BdfWords words(line);
  words.next();
  auto number = [](std::string_view w) -> std::uint16_t {
    std::uint32_t v = 0;
    for (char c : w) {
      if (!bdf_digit(c)) break;
      // Stops before a further digit could pass 16 bits. The largest number read exactly is 65519;
      // 65520 already gives 65535.
      if (v > 6551) return 65535;
      v = v * 10 + std::uint32_t(c - '0');
    }
    return static_cast<std::uint16_t>(v);
  };
  const std::uint16_t w = number(words.next());
  const std::uint16_t h = number(words.next());
  return {w, h};
}

BdfPropertyType bdf_property_type(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kCardinal = {
      "WEIGHT", "DESTINATION", "DEFAULT_CHAR", "RESOLUTION_X", "RESOLUTION_Y", "RELATIVE_WEIGHT", "RELATIVE_SETWIDTH"};
  static constexpr std::array<std::string_view, 58> kInteger = {
      "X_HEIGHT", "END_SPACE", "MAX_SPACE", "MIN_SPACE", "CAP_HEIGHT", "NORM_SPACE", "PIXEL_SIZE", "POINT_SIZE",
      "QUAD_WIDTH", "RAW_ASCENT", "RESOLUTION", "FONT_ASCENT", "RAW_DESCENT", "SUBSCRIPT_X", "SUBSCRIPT_Y",
      "FIGURE_WIDTH", "FONT_DESCENT", "ITALIC_ANGLE", "RAW_X_HEIGHT", "AVERAGE_WIDTH", "RAW_END_SPACE",
      "RAW_MAX_SPACE", "RAW_MIN_SPACE", "RAW_PIXELSIZE", "RAW_POINTSIZE", "SUPERSCRIPT_X", "SUPERSCRIPT_Y",
      "RAW_CAP_HEIGHT", "RAW_NORM_SPACE", "RAW_PIXEL_SIZE", "RAW_POINT_SIZE", "RAW_QUAD_WIDTH", "SMALL_CAP_SIZE",
      "SUBSCRIPT_SIZE", "RAW_SUBSCRIPT_X", "RAW_SUBSCRIPT_Y", "RAW_FIGURE_WIDTH", "STRIKEOUT_ASCENT",
      "SUPERSCRIPT_SIZE", "AVG_CAPITAL_WIDTH", "RAW_AVERAGE_WIDTH", "RAW_SUPERSCRIPT_X", "RAW_SUPERSCRIPT_Y",
      "STRIKEOUT_DESCENT", "RAW_SMALL_CAP_SIZE", "RAW_SUBSCRIPT_SIZE", "UNDERLINE_POSITION", "AVG_LOWERCASE_WIDTH",
      "UNDERLINE_THICKNESS", "RAW_STRIKEOUT_ASCENT", "RAW_SUPERSCRIPT_SIZE", "RAW_AVG_CAPITAL_WIDTH",
      "RAW_STRIKEOUT_DESCENT", "_MULE_BASELINE_OFFSET", "RAW_UNDERLINE_POSITION", "_MULE_RELATIVE_COMPOSE",
      "RAW_AVG_LOWERCASE_WIDTH", "RAW_UNDERLINE_THICKNESS"};
  // Names match exactly, case included. Unlisted ones such as CHARSET_REGISTRY become text, which
  // the charset test in load_bdf depends on.
  for (std::string_view n : kCardinal) {
    if (n == name) return BdfPropertyType::Cardinal;
  }
  for (std::string_view n : kInteger) {
    if (n == name) return BdfPropertyType::Integer;
  }
  return BdfPropertyType::Text;
}

bool is_unicode_charset(std::string_view registry, std::string_view encoding) {
  if (registry.empty()) return false;
  std::string lower(registry);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return (lower == "iso8859" && encoding == "1") || (lower == "iso646.1991" && encoding == "IRV") ||
         lower == "iso10646";
}

FontResult<BitmapFontDescription> load_bdf(std::string_view data) {
  // Structure is settled here first, so the extraction below reports no format errors of its own
  // and simply passes over values it cannot use.
  if (auto r = validate_bdf(data); !r) return std::unexpected(std::move(r.error()));
  BitmapFontDescription d;
  d.family_name = "BDF";
  std::int16_t point_size = 0;
  std::array<std::int16_t, 4> bbox = {3, 3, 3, 3};
  bool bbox_parsed = false;
  // ordinal counts the glyphs started, current is the 1-based number of the open glyph (0 between
  // glyphs), and complete counts those that had both a usable code and a BBX.
  std::uint16_t ordinal = 0, current = 0, complete = 0;
  bool has_encoding = false, has_bbox = false, in_properties = false;
  auto r = for_each_bdf_line(data, [&](std::string_view line) -> FontResult<bool> {
    if (line.size() > 15 && line.starts_with("STARTPROPERTIES ")) {
      in_properties = true;
      return true;
    }
    if (line == "ENDPROPERTIES") {
      in_properties = false;
      return true;
    }
    // Inside the block every line is a property, so one that begins with a header keyword does not
    // alter the header values.
    if (in_properties) {
      BdfWords words(line);
      const std::string_view name = words.next();
      FontProperty p = make_bdf_property(name, trim_unicode(words.rest()));
      const auto it = std::find_if(d.properties.begin(), d.properties.end(),
                                   [&](const FontProperty& q) { return q.name == p.name; });
      // A repeated name overwrites the earlier entry in its old position. Names therefore stay
      // unique, and lookups that stop at the first match see the last value given.
      if (it != d.properties.end()) {
        *it = std::move(p);
      } else {
        d.properties.push_back(std::move(p));
      }
      return true;
    }
    if (line.starts_with("FONT ")) {
      d.family_name = std::string(trim_unicode(line.substr(5)));
    } else if (line.starts_with("SIZE ")) {
      BdfWords words(line);
      words.next();
      const auto v = bdf_signed_word(words.next(), true);
      // Values within 32 bits are clamped (-12 to 0, 40000 to 32767), while a malformed or larger
      // one such as 3000000000 counts as 0, meaning no point size.
      point_size = v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<std::int16_t>(std::clamp<std::int64_t>(*v, 0, 32767))
                                                         : std::int16_t{0};
    } else if (line.size() > 15 && line.starts_with("FONTBOUNDINGBOX ")) {
      BdfWords words(line);
      words.next();
      std::array<std::int16_t, 4> values{};
      bbox_parsed = true;
      // All four numbers must be present and fit 16 bits; one bad number discards the whole box.
      for (std::int16_t& v : values) {
        const auto n = bdf_signed_word(words.next(), true);
        if (!n || *n < INT16_MIN || *n > INT16_MAX) {
          bbox_parsed = false;
          break;
        }
        v = static_cast<std::int16_t>(*n);
      }
      if (bbox_parsed) bbox = values;
    } else if (line.size() >= 10 && line.starts_with("STARTCHAR ")) {
      if (ordinal < 65535) ++ordinal;
      current = ordinal;
      has_encoding = has_bbox = false;
    } else if (line.starts_with("ENCODING ")) {
      BdfWords words(line);
      words.next();
      const auto code = bdf_signed_word(words.next(), true);
      // A negative code such as "ENCODING -1" adds no mapping and leaves the glyph out of the
      // complete count, though it still takes up an ordinal.
      if (code && *code >= 0 && *code <= 4294967295LL) {
        d.codes.emplace_back(static_cast<std::uint32_t>(*code), current);
        has_encoding = true;
      }
    } else if (line.starts_with("BBX ") && current != 0) {
      has_bbox = true;
    } else if (line == "ENDCHAR") {
      if (has_encoding && has_bbox && complete < 65535) ++complete;
      current = 0;
    }
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // bbox_parsed reflects the last FONTBOUNDINGBOX line, so a bad one also cancels an earlier good
  // one and the cell becomes all zeros.
  if (!bbox_parsed) bbox = {0, 0, 0, 0};
  const std::string* registry = bdf_text_property(d.properties, "CHARSET_REGISTRY");
  const std::string* encoding = bdf_text_property(d.properties, "CHARSET_ENCODING");
  d.unicode = registry && encoding && is_unicode_charset(*registry, *encoding);
  std::int32_t pixel = 0;
  for (const FontProperty& p : d.properties) {
    if (p.name != "PIXEL_SIZE") continue;
    if (const auto* v = std::get_if<std::int32_t>(&p.value)) {
      // Widened before negation, because the smallest 32-bit value has no positive 32-bit
      // counterpart.
      const std::int64_t a = *v < 0 ? -std::int64_t{*v} : *v;
      pixel = static_cast<std::int32_t>(std::min<std::int64_t>(a, 32767));
    }
    break;
  }
  // Without a usable PIXEL_SIZE the point size stands in, and 1 is the floor, so the pixel size is
  // never zero.
  if (pixel == 0) pixel = std::max<std::int32_t>(point_size, 1);
  d.cell_width = bbox[0];
  d.cell_height = bbox[1];
  d.pixel_size = static_cast<std::int16_t>(pixel);
  d.cell_x_offset = bbox[2];
  d.cell_y_offset = bbox[3];
  // A font without any STARTCHAR still reports one glyph.
  d.glyph_count = static_cast<std::int16_t>(std::max<std::uint16_t>(ordinal, 1));
  d.complete_glyph_count = static_cast<std::int16_t>(complete);
  return d;
}

}  // namespace mavrel::fontengine
