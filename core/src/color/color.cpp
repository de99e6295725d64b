/*
 * Turns colour text into channel numbers and colours into per-mode pixel values, returning
 * failures as CoreError values. Specifiers are lower-cased first, because both matching and error
 * texts use the lowered form. resolve_color reads rgb( and rgba( itself, refuses hsla(, and passes
 * the rest to parse_color_string, whose packed bytes it unpacks again. parse_color_string filters
 * out forms that must not reach the CSS reader, then converts that reader's float channels to
 * bytes. The comma splitter, digit test and error builder are shared by both paths. No state is
 * kept between calls.
 */
#include "color/color.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "color/css.hpp"
#include "image/modes/mode.hpp"
#include "support/checked.hpp"

namespace mavrel::color {
namespace {

// Counted in bytes, not characters. A specifier of exactly 100 bytes still passes.
constexpr std::size_t MAX_SPECIFIER_BYTES = 100;

CoreError unknown_specifier(std::string_view lowered) {
  std::string m = "unknown color specifier: '";
  m += lowered;
  m += '\'';
  return CoreError::ValueError(std::move(m));
}

// Bytes of multi-byte UTF-8 sequences lie outside A to Z, so they pass through unchanged and the
// length stays the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An empty run is false, so callers need no separate test for a missing number. Signs, inner
// spaces and a "%" also fail.
bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The White_Space code points of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point and length of the UTF-8 sequence at the start of `s`; none
// for a malformed or truncated sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_first(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) return std::pair{static_cast<char32_t>(b0), std::size_t{1}};
  // The lead byte gives the length and the top bits of the code point. Each continuation byte then
  // adds six bits: C2 A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which indexes up to len - 1 without further bounds checks.
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, len};
}

// The last code point of `s` and its length in bytes.
std::optional<std::pair<char32_t, std::size_t>> decode_last(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Steps back over continuation bytes to the probable lead byte, looking at no more than the last
  // four bytes, the longest sequence decode_first accepts.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto d = decode_first(s.substr(start));
  // The decoded sequence must end exactly at the end of `s`. For "a" followed by a stray
  // continuation byte, decode_first succeeds on "a" alone, but one byte is left over, so the
  // result is none.
  if (!d || start + d->second != s.size()) return std::nullopt;
  return d;
}

bool starts_with_space(std::string_view s) {
  const auto d = decode_first(s);
  return d && is_unicode_space(d->first);
}
bool ends_with_space(std::string_view s) {
  const auto d = decode_last(s);
  return d && is_unicode_space(d->first);
}

// Each pass removes a whole code point, so a multi-byte space is never cut in half. Empty or
// malformed text decodes to none and ends the loop, which leaves malformed bytes in the piece for
// the later digit test to reject.
std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    const auto d = decode_first(s);
    if (!d || !is_unicode_space(d->first)) break;
    s.remove_prefix(d->second);
  }
  for (;;) {
    const auto d = decode_last(s);
    if (!d || !is_unicode_space(d->first)) break;
    s.remove_suffix(d->second);
  }
  return s;
}

// A run of ASCII digits as signed 32-bit; none on overflow.
std::optional<std::int32_t> digits_to_i32(std::string_view digits) {
  std::int32_t v = 0;
  // from_chars reports a value out of range through ec, so "2147483648" gives none. The ptr test
  // makes sure that the whole run was consumed.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The channel byte of one CSS channel: trunc(min(255, max(0, c * 255 + 0.5)))
// in single precision.
std::uint8_t channel_byte(float c) {
  // Adding 0.5 before truncation rounds to the nearest byte: 0.5 becomes 127.5, then 128. For 1.0
  // the sum is 255.5, which the clamp brings back to 255.
  const float scaled = c * 255.0f;
  const float rounded = scaled + 0.5f;
  const float clamped = std::fmin(255.0f, std::fmax(0.0f, rounded));  // NaN becomes 0 through fmax
  return static_cast<std::uint8_t>(clamped);
}

// Step 2 of `resolve_color`: the inner part of "rgb(...)".
std::optional<ResolvedColor> resolve_rgb_function(std::string_view lowered) {
  // The size test keeps the length passed to substr from wrapping below zero. "rgb()" gets
  // through, but splits into a single empty piece and fails the count of three.
  if (lowered.size() <= 4 || lowered.back() != ')') return std::nullopt;
  const auto pieces = split_color_components(lowered.substr(4, lowered.size() - 5));
  if (pieces.size() != 3) return std::nullopt;
  ResolvedColor out{0, 0, 0, 255};
  int percentages = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty()) return std::nullopt;
    const bool percent = piece.back() == '%';
    if (percent) piece.remove_suffix(1);
    if (!is_ascii_digits(piece)) return std::nullopt;
    const auto v = digits_to_i32(piece);
    if (!v) return std::nullopt;
    if (percent) {
      ++percentages;
      // 50% gives 127.5 + 0.5 = 128, and 200% gives 510 because nothing is clamped to 255. Large
      // percentages can exceed 32 bits once scaled, so the result is not narrowed with a plain
      // cast.
      out[i] = support::saturate_cast<std::int32_t>(std::trunc(static_cast<double>(*v) * 255.0 / 100.0 + 0.5));
    } else {
      out[i] = *v;
    }
  }
  // Integers and percentages may not be mixed: either no piece or all three carry "%".
  if (percentages != 0 && percentages != 3) return std::nullopt;
  return out;
}

}  // namespace

// The result has one piece more than there are commas, so empty text yields one empty piece and
// "1,,2" yields three. Callers rely on this when they check the count. `text` must outlive the
// slices.
std::vector<std::string_view> split_color_components(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(trim_unicode_space(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

CoreResult<std::vector<std::int32_t>> parse_color_components(const std::vector<std::string_view>& pieces,
                                                             std::string_view specifier) {
  std::vector<std::int32_t> values;
  values.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    bool negative = false;
    // Only one sign is removed, so "+-5" still has a "-" in front and fails the digit test.
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
      negative = piece.front() == '-';
      piece.remove_prefix(1);
    }
    if (!is_ascii_digits(piece)) return std::unexpected(unknown_specifier(specifier));
    // Read in 64 bits so that "-2147483648" is accepted: its magnitude does not fit in signed 32
    // bits. The magnitude is never negative here, so negating it cannot overflow.
    std::int64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::unexpected(unknown_specifier(specifier));
    const std::int64_t v = negative ? -magnitude : magnitude;
    if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(unknown_specifier(specifier));
    values.push_back(static_cast<std::int32_t>(v));
  }
  return values;
}

// Tests the shape only: channel size is not checked, and a mix such as "rgb(10%, 5, 5)" passes.
bool is_plain_rgb_function(std::string_view specifier) {
  if (!starts_with(specifier, "rgb(") || specifier.size() <= 4 || specifier.back() != ')') return false;
  const auto pieces = split_color_components(specifier.substr(4, specifier.size() - 5));
  if (pieces.size() != 3) return false;
  for (std::string_view piece : pieces) {
    if (!piece.empty() && piece.back() == '%') piece.remove_suffix(1);
    if (!is_ascii_digits(piece)) return false;
  }
  return true;
}

CoreResult<PackedRgba> parse_color_string(std::string_view specifier) {
  // Tested before the lowered copy is made, so this error does not quote the specifier.
  if (specifier.size() > MAX_SPECIFIER_BYTES) {
    return std::unexpected(CoreError::ValueError("color specifier is too long"));
  }
  const std::string lowered = ascii_lower(specifier);
  const std::string_view low = lowered;
  const auto fail = [&] { return std::unexpected(unknown_specifier(low)); };
  if (low.empty()) return fail();
  if (starts_with_space(specifier) || ends_with_space(specifier)) return fail();

  // This form is settled entirely here and never reaches the CSS reader. All four values, alpha
  // included, are integers from 0 to 255: "rgba(255, 0, 0, 128)" packs to 0x800000FF.
  if (starts_with(low, "rgba(")) {
    if (low.size() > 5 && low.back() == ')') {
      const auto pieces = split_color_components(low.substr(5, low.size() - 6));
      if (pieces.size() == 4) {
        std::array<std::uint8_t, 4> bytes{};
        bool ok = true;
        for (std::size_t i = 0; i < 4 && ok; ++i) {
          const auto v = is_ascii_digits(pieces[i]) ? digits_to_i32(pieces[i]) : std::nullopt;
          ok = v && *v <= 255;
          if (ok) bytes[i] = static_cast<std::uint8_t>(*v);
        }
        if (ok) return pack_rgba(bytes[0], bytes[1], bytes[2], bytes[3]);
      }
    }
    return fail();
  }
  if (starts_with(low, "rgb(") && !is_plain_rgb_function(low)) return fail();
  if (low == "transparent" || low == "currentcolor") return fail();
  // Refuses digits such as "ff8000" written without "#". A name of the same length gets through if
  // it has a letter outside a to f, as "red" does.
  if (low.front() != '#' && (low.size() == 3 || low.size() == 4 || low.size() == 6 || low.size() == 8)) {
    bool all_hex = true;
    for (char c : low) all_hex = all_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (all_hex) return fail();
  }

  const auto css = css::parse_css_color(specifier);
  if (!css) return fail();
  return pack_rgba(channel_byte((*css)[0]), channel_byte((*css)[1]), channel_byte((*css)[2]),
                   channel_byte((*css)[3]));
}

CoreResult<ResolvedColor> resolve_color(std::string_view specifier) {
  const std::string lowered = ascii_lower(specifier);
  const std::string_view low = lowered;
  if (starts_with(low, "rgb(")) {
    if (auto c = resolve_rgb_function(low)) return *c;
    return std::unexpected(unknown_specifier(low));
  }
  if (starts_with(low, "rgba(")) {
    if (low.size() <= 5 || low.back() != ')') return std::unexpected(unknown_specifier(low));
    const auto pieces = split_color_components(low.substr(5, low.size() - 6));
    if (pieces.size() != 4) return std::unexpected(unknown_specifier(low));
    // parse_color_components would accept a sign, so "+5" and "-5" have to be turned away before
    // it runs.
    for (std::string_view piece : pieces) {
      if (!is_ascii_digits(piece)) return std::unexpected(unknown_specifier(low));
    }
    auto values = parse_color_components(pieces, low);
    if (!values) return std::unexpected(std::move(values.error()));
    return ResolvedColor{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
  }
  if (starts_with(low, "hsla(")) return std::unexpected(unknown_specifier(low));
  auto packed = parse_color_string(specifier);
  if (!packed) return std::unexpected(std::move(packed.error()));
  return ResolvedColor{rgba_byte(*packed, 0), rgba_byte(*packed, 1), rgba_byte(*packed, 2), rgba_byte(*packed, 3)};
}

CoreResult<ModeColor> color_for_mode(std::int32_t red, std::int32_t green, std::int32_t blue, std::int32_t alpha,
                                     std::string_view mode) {
  // Wrapping 32-bit arithmetic, then an arithmetic shift.
  const std::uint32_t sum = static_cast<std::uint32_t>(red) * 19595u + static_cast<std::uint32_t>(green) * 38470u +
                            static_cast<std::uint32_t>(blue) * 7471u + 32768u;
  // The weights add up to 65536 and 32768 is one half, so the shift rounds to nearest: white gives
  // 255 and pure red gives 76 from 76.7, less the half already added.
  const std::int32_t grey = static_cast<std::int32_t>(sum) >> 16;
  using K = ModeColor::Kind;

  static constexpr std::string_view SINGLE[] = {
      "1",      "F",      "I",      "L",      "La",     "I;16",    "I;32",    "I;16S",   "I;16L",
      "I;16B",  "I;16N",  "I;32B",  "I;32L",  "I;32S",  "I;16LS",  "I;16BS",  "I;16NS",  "I;32BS", "I;32LS"};
  static constexpr std::string_view RGB[] = {"P", "RGB", "LAB", "RGBX", "RGBa", "CMYK", "YCbCr"};
  for (std::string_view m : SINGLE) {
    if (mode == m) return ModeColor{K::Single, {grey, 0, 0, 0}};
  }
  if (mode == "LA") return ModeColor{K::GreyAlpha, {grey, alpha, 0, 0}};
  for (std::string_view m : RGB) {
    if (mode == m) return ModeColor{K::Rgb, {red, green, blue, 0}};
  }
  if (mode == "PA" || mode == "RGBA") return ModeColor{K::Rgba, {red, green, blue, alpha}};
  if (mode == "HSV") {
    const double r = red / 255.0;
    const double g = green / 255.0;
    const double b = blue / 255.0;
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    double h = 0.0;
    double s = 0.0;
    // Equal channels would make d zero, so greys skip the divisions and keep hue and saturation at
    // 0.
    if (mx != mn) {
      const double d = mx - mn;
      const double rc = (mx - r) / d;
      const double gc = (mx - g) / d;
      const double bc = (mx - b) / d;
      if (r == mx) h = bc - gc;
      else if (g == mx) h = 2.0 + rc - bc;
      else h = 4.0 + gc - rc;
      h = h / 6.0;
      // Brings the hue into [0, 1). Red 255 with blue 128 starts at about -0.084, becomes 0.916
      // and is stored as 233; red 255 with green 128 needs no wrap and stores 21.
      h = h - std::trunc(h);
      if (h < 0.0) h += 1.0;
      s = d / mx;
    }
    return ModeColor{K::Hsv,
                     {support::saturate_cast<std::int32_t>(std::trunc(h * 255.0)),
                      support::saturate_cast<std::int32_t>(std::trunc(s * 255.0)),
                      support::saturate_cast<std::int32_t>(std::trunc(mx * 255.0)), 0}};
  }
  return std::unexpected(CoreError::KeyError(std::string(mode)));
}

CoreResult<std::uint8_t> paste_color_byte(std::uint64_t value) {
  if (value < 256) return static_cast<std::uint8_t>(value);
  return std::unexpected(CoreError::TypeError("im must be Image or color"));
}

// Does not examine a colour: it always returns an error, so call it only once the tuple is known
// not to fit. The mode just selects the wording.
CoreError check_paste_color(std::string_view mode) {
  static constexpr std::string_view SINGLE[] = {"1", "I", "L", "P"};
  if (std::ranges::find(SINGLE, mode) != std::end(SINGLE) || image::is_i16_mode(mode))
    return CoreError::TypeError("color must be int or single-element tuple");
  if (mode == "F") return CoreError::TypeError("must be real number, not tuple");
  if (mode == "LA" || mode == "PA") return CoreError::TypeError("color must be int, or tuple of one or two elements");
  return CoreError::TypeError("color must be int, or tuple of one, three or four elements");
}

IntPasteColor classify_int_paste_color(std::uint64_t value, std::string_view mode) {
  // Tested first so that these modes never yield Wide: 0x1234 becomes the byte 0x34, while other
  // modes keep it whole.
  if (image::is_i16_mode(mode)) {
    return {IntPasteColor::Kind::Byte, value & 0xFF};
  }
  if (value <= 255) return {IntPasteColor::Kind::Byte, value};
  return {IntPasteColor::Kind::Wide, value};
}

CoreResult<std::int32_t> int_to_i32_checked(std::int64_t value) {
  if (value < INT32_MIN) return std::unexpected(CoreError::OverflowError("signed integer is less than minimum"));
  if (value > INT32_MAX) return std::unexpected(CoreError::OverflowError("signed integer is greater than maximum"));
  return static_cast<std::int32_t>(value);
}

}  // namespace mavrel::color
