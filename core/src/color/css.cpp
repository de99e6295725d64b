/*
 * Turns one CSS colour string into four clamped floats, or refuses it with nullopt.
 * parse_css_color makes a trimmed, lower-cased copy and picks the route by shape: a leading "#"
 * goes to hex, a "(" goes to function, and the rest goes to the table search in named. function
 * splits the arguments, parses each into a number with a unit, then converts it by its position
 * and the function's name. The helpers compare against lower-case text only, so they depend on
 * that first copy.
 */
#include "color/css.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace mavrel::color::css {
namespace {

struct NamedColor {
  std::string_view name;
  std::uint32_t rgb;  // 0xRRGGBB
};

// The named colours of the CSS colour standard, sorted by name.
constexpr NamedColor NAMED_COLORS[] = {
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};
// Stops the build when a row is lost or added by accident. It checks the count only, not the
// order.
static_assert(std::size(NAMED_COLORS) == 148);

using Rgba = std::array<float, 4>;

// std::isspace would also accept the vertical tab, and its answer depends on the locale.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into the same characters, so the result is valid only as long as the text behind
// s. Text of white space alone comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds A to Z only and leaves other bytes as they are, so UTF-8 sequences pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Clamping happens here, before the narrowing to float, so callers can pass raw fractions:
// rgb(300, 0, 0) arrives as 300 / 255, about 1.18, and leaves as 1.
Rgba from_doubles(double r, double g, double b, double a) {
  return {static_cast<float>(clamp01(r)), static_cast<float>(clamp01(g)), static_cast<float>(clamp01(b)),
          static_cast<float>(clamp01(a))};
}

std::optional<Rgba> named(std::string_view name) {
  // Table rows hold no alpha and come out opaque, so the one name with alpha 0 is answered before
  // the search.
  if (name == "transparent") return Rgba{0.0f, 0.0f, 0.0f, 0.0f};
  const auto* end = std::end(NAMED_COLORS);
  // This binary search works only while the rows stay in ascending byte order.
  const auto* it = std::lower_bound(std::begin(NAMED_COLORS), end, name,
                                    [](const NamedColor& c, std::string_view n) { return c.name < n; });
  // lower_bound gives an insertion point, not a match: for "blu" it stops at "blue". The end test
  // must come first, because a name sorting after "yellowgreen" has no row to read.
  if (it == end || it->name != name) return std::nullopt;
  return from_doubles(((it->rgb >> 16) & 0xFF) / 255.0, ((it->rgb >> 8) & 0xFF) / 255.0, (it->rgb & 0xFF) / 255.0,
                      1.0);
}

// Returns 0 to 15, or -1 for any other character, upper-case A to F included.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `digits` follows the "#"; already lower-cased.
std::optional<Rgba> hex(std::string_view digits) {
  const std::size_t n = digits.size();
  // 3 or 4 digits mean one per channel, 6 or 8 mean two. A lone "#" has none and is refused here.
  // The test also keeps n within the eight slots of v.
  if (n != 3 && n != 4 && n != 6 && n != 8) return std::nullopt;
  int v[8] = {};
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = hex_digit(digits[i]);
    if (v[i] < 0) return std::nullopt;
  }
  // Alpha stays 1 unless the 4 or 8 digit form overwrites it.
  double ch[4] = {1.0, 1.0, 1.0, 1.0};
  if (n <= 4) {
    // Multiplying by 17 repeats the digit: a is 10, and 10 * 17 = 170 = 0xaa.
    for (std::size_t i = 0; i < n; ++i) ch[i] = (v[i] * 17) / 255.0;  // #abc is #aabbcc
  } else {
    for (std::size_t i = 0; i < n / 2; ++i) ch[i] = (v[2 * i] * 16 + v[2 * i + 1]) / 255.0;
  }
  return from_doubles(ch[0], ch[1], ch[2], ch[3]);
}

// One argument of a colour function: a number with an optional unit
// ("%", "deg", "grad", "rad", "turn").
struct Value {
  double number = 0.0;
  // Whatever follows the number, as a view into the parsed text; empty for a plain number. An
  // unknown unit is refused by the converters, not by parse_value.
  std::string_view unit;
};

// Scans the number by hand to find where the unit begins, then gives exactly that part to
// from_chars. For "-1.5e2deg" the number is -150 and the unit "deg".
std::optional<Value> parse_value(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // A CSS number: sign, digits, optional fraction, optional exponent.
  std::size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  const std::size_t mantissa_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  bool digits = i > mantissa_start;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A digit on either side of the point is enough, so ".5" passes while "." does not.
    digits = digits || i > frac_start;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e')) {
    // A second index scans the exponent, so i moves only when digits follow: "2e3" is 2000, but
    // "2em" is 2 with the unit "em".
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j > exp_start) i = j;  // otherwise the "e" starts a unit
  }
  std::string_view number = text.substr(0, i);
  // from_chars accepts a leading minus but not a leading plus.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  Value v;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v.number);
  // An overflowing number such as 1e999 sets ec and is refused.
  if (ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(v.number)) return std::nullopt;
  v.unit = text.substr(i);
  return v;
}

// A colour channel of rgb(): 0..255 or a percentage, as a fraction.
std::optional<double> rgb_channel(const Value& v) {
  // Each channel is judged alone, so the two kinds may be mixed in one colour: 51 and 20% both
  // give 0.2.
  if (v.unit.empty()) return v.number / 255.0;
  if (v.unit == "%") return v.number / 100.0;
  return std::nullopt;
}

// An alpha value: a number (0..1) or a percentage.
std::optional<double> alpha_value(const Value& v) {
  if (v.unit.empty()) return v.number;
  if (v.unit == "%") return v.number / 100.0;
  return std::nullopt;
}

// A percentage of hsl() and hwb(); a plain number counts as a percentage.
std::optional<double> percent_value(const Value& v) {
  if (v.unit.empty() || v.unit == "%") return v.number / 100.0;
  return std::nullopt;
}

// A hue in degrees.
std::optional<double> hue_value(const Value& v) {
  if (v.unit.empty() || v.unit == "deg") return v.number;
  // A full circle is 400 grad, so 100grad gives 90 degrees.
  if (v.unit == "grad") return v.number * 360.0 / 400.0;
  if (v.unit == "rad") return v.number * 180.0 / 3.14159265358979323846;
  if (v.unit == "turn") return v.number * 360.0;
  return std::nullopt;
}

// Splits the arguments of a colour function: by commas (the legacy form), or
// by white space with an optional "/" before the alpha (the modern form).
std::optional<std::vector<std::string_view>> split_arguments(std::string_view inner) {
  std::vector<std::string_view> out;
  inner = trim(inner);
  if (inner.empty()) return std::nullopt;
  // One comma anywhere selects the legacy form, and a "/" is then refused, so the two forms cannot
  // be mixed.
  if (inner.find(',') != std::string_view::npos) {
    if (inner.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = inner.find(',', start);
      // For the last piece comma is npos, which makes the length larger than what remains; substr
      // cuts it at the end of the text.
      const std::string_view piece = trim(inner.substr(start, comma - start));
      // Catches leading, doubled and trailing commas: "1,2," has an empty last piece.
      if (piece.empty()) return std::nullopt;
      out.push_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The number of pieces is not checked on this path; function does that.
    return out;
  }
  std::string_view alpha;
  if (const std::size_t slash = inner.find('/'); slash != std::string_view::npos) {
    // The slash is cut out before the split at white space, so it needs no spaces around it: "1 2
    // 3/0.5" works.
    alpha = trim(inner.substr(slash + 1));
    inner = trim(inner.substr(0, slash));
    if (alpha.empty() || alpha.find('/') != std::string_view::npos) return std::nullopt;
  }
  std::size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size() && is_space(inner[i])) ++i;
    const std::size_t start = i;
    while (i < inner.size() && !is_space(inner[i])) ++i;
    if (i > start) out.push_back(inner.substr(start, i - start));
  }
  if (out.size() != 3) return std::nullopt;  // the alpha comes only after "/"
  // An empty alpha here means there was no slash, since a slash with nothing after it was refused
  // above.
  if (!alpha.empty()) out.push_back(alpha);
  return out;
}

// HSL to RGB by the CSS colour standard's algorithm; hue in degrees,
// saturation and lightness in [0, 1].
std::array<double, 3> hsl_to_rgb(double hue, double sat, double light) {
  // fmod keeps the sign of the hue, so a negative remainder needs one more turn: -30 becomes 330,
  // and dividing by 60 gives 5.5 on a wheel of six parts.
  double h = std::fmod(hue, 360.0);
  if (h < 0.0) h += 360.0;
  h /= 60.0;
  // t2 is the highest channel value and t1 the lowest, with light midway between. Saturation 1 and
  // lightness 0.5 give 1 and 0; saturation 0 makes both equal to light, a grey.
  const double t2 = light <= 0.5 ? light * (sat + 1.0) : light + sat - light * sat;
  const double t1 = light * 2.0 - t2;
  // One curve around the wheel: it rises from 0 to 1, holds t2 until 3, falls until 4, then holds
  // t1. A single wrap each way is enough, because h lies between 0 and 6 and is shifted by at most
  // 2.
  auto channel = [&](double x) {
    if (x < 0.0) x += 6.0;
    if (x >= 6.0) x -= 6.0;
    if (x < 1.0) return (t2 - t1) * x + t1;
    if (x < 3.0) return t2;
    if (x < 4.0) return (t2 - t1) * (4.0 - x) + t1;
    return t1;
  };
  // The channels read the curve two parts from each other. Hue 120 gives h = 2, so red reads 4
  // (t1), green 2 (t2) and blue 0 (t1), which is a green.
  return {channel(h + 2.0), channel(h), channel(h - 2.0)};
}

// The name is compared only after the arguments are parsed. The forms with and without the final
// "a" are treated alike, so each takes 3 or 4 arguments. An unknown name, such as "rgb " with a
// space before the bracket, ends in nullopt.
std::optional<Rgba> function(std::string_view name, std::string_view inner) {
  const auto args = split_arguments(inner);
  if (!args || (args->size() != 3 && args->size() != 4)) return std::nullopt;
  std::vector<Value> values;
  for (std::string_view a : *args) {
    auto v = parse_value(a);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  double alpha = 1.0;
  if (values.size() == 4) {
    const auto a = alpha_value(values[3]);
    if (!a) return std::nullopt;
    alpha = *a;
  }
  if (name == "rgb" || name == "rgba") {
    const auto r = rgb_channel(values[0]);
    const auto g = rgb_channel(values[1]);
    const auto b = rgb_channel(values[2]);
    if (!r || !g || !b) return std::nullopt;
    return from_doubles(*r, *g, *b, alpha);
  }
  const auto hue = hue_value(values[0]);
  const auto p1 = percent_value(values[1]);
  const auto p2 = percent_value(values[2]);
  if (!hue || !p1 || !p2) return std::nullopt;
  if (name == "hsl" || name == "hsla") {
    // Clamped before the conversion, because clamping only the resulting channels could give a
    // different colour.
    const auto rgb = hsl_to_rgb(*hue, clamp01(*p1), clamp01(*p2));
    return from_doubles(rgb[0], rgb[1], rgb[2], alpha);
  }
  if (name == "hwb") {
    const double white = clamp01(*p1);
    const double black = clamp01(*p2);
    // When the two shares fill the whole, no hue is left and their ratio sets the grey: 60% and
    // 60% give 0.6 / 1.2 = 0.5.
    if (white + black >= 1.0) {
      const double grey = white / (white + black);
      return from_doubles(grey, grey, grey, alpha);
    }
    auto rgb = hsl_to_rgb(*hue, 1.0, 0.5);
    // Fits the pure hue into the room left between white and black. With hue 0, 20% white and 30%
    // black, red is 1 * 0.5 + 0.2 = 0.7, and green and blue are 0.2.
    for (double& c : rgb) c = c * (1.0 - white - black) + white;
    return from_doubles(rgb[0], rgb[1], rgb[2], alpha);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::array<float, 4>> parse_css_color(std::string_view text) {
  // s owns the characters that the views below point into, down to each argument's unit, so it has
  // to outlive the parsing.
  const std::string s = lower(trim(text));
  if (s.empty()) return std::nullopt;
  if (s.front() == '#') return hex(std::string_view(s).substr(1));
  if (const std::size_t open = s.find('('); open != std::string::npos) {
    if (s.back() != ')') return std::nullopt;
    const std::string_view name = std::string_view(s).substr(0, open);
    // The last character is ")", so the size is at least open + 2 and the length cannot wrap.
    // "rgb(1,2,3)" has open 3 and size 10, which leaves 5 characters.
    const std::string_view inner = std::string_view(s).substr(open + 1, s.size() - open - 2);
    // Only one pair of brackets is accepted, so nested functions such as calc() are refused.
    if (inner.find('(') != std::string_view::npos || inner.find(')') != std::string_view::npos) {
      return std::nullopt;
    }
    return function(name, inner);
  }
  return named(s);
}

}  // namespace mavrel::color::css
