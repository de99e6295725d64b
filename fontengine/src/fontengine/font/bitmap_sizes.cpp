/*
 * Works out the list of fixed bitmap sizes a face offers, with ppem and point size in 1/64 units
 * and height and width in whole pixels. compute_available_sizes picks one source: a BDF face is
 * measured from its properties with the file's SIZE line as fallback, a Windows FNT face from its
 * header, and other faces from their embedded strikes, where sbit goes before sbix. The functions
 * read the already parsed face and change nothing in it. bdf_size relies on the caller having
 * checked that parsed_tables is set.
 */
#include "fontengine/font/bitmap_sizes.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/size_request.hpp"
#include "fontengine/text.hpp"

namespace mavrel::fontengine {
namespace {

constexpr std::int64_t kMax16 = 0x7FFF;

// A BDF property's integer value: the first property of that name with an
// integer value (for the resolutions, a negative one is passed over).
std::optional<std::int64_t> bdf_integer(const FaceCore& core, std::string_view name, bool resolution = false) {
  // Both integer types are widened to 64 bits, so an unsigned value above INT32_MAX stays
  // positive. A property of the right name that holds text is passed over and the search goes on.
  for (const FontProperty& p : core.font_properties) {
    if (p.name != name) continue;
    if (const auto* i = std::get_if<std::int32_t>(&p.value)) {
      if (resolution && *i < 0) continue;
      return *i;
    }
    if (const auto* u = std::get_if<std::uint32_t>(&p.value)) return *u;
  }
  return std::nullopt;
}

// The value of a word's leading decimal digits (0 without; the largest value
// on overflow).
std::uint64_t leading_number(std::string_view word) {
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Point size, x and y resolution of the last "SIZE " line of a BDF file.
std::array<std::uint64_t, 3> bdf_size_line(Bytes data) {
  // Walks backwards from the end of the data, so the first match found is the last SIZE line of
  // the file.
  std::size_t end = data.size();
  while (true) {
    std::size_t begin = end;
    while (begin > 0 && data[begin - 1] != '\n' && data[begin - 1] != '\r') --begin;
    const Bytes line(data.data() + begin, end - begin);
    // A line that is not valid UTF-8 is skipped by itself and does not stop the search.
    if (is_valid_utf8(line)) {
      const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
      if (text.substr(0, 5) == "SIZE ") {
        std::array<std::uint64_t, 3> out{};
        std::size_t at = 5;
        for (std::uint64_t& v : out) {
          while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\f' || text[at] == '\v')) ++at;
          std::size_t stop = at;
          while (stop < text.size() && !(text[stop] == ' ' || text[stop] == '\t' || text[stop] == '\f' || text[stop] == '\v')) ++stop;
          // A missing word is empty and reads as 0, so "SIZE 12 75" gives {12, 75, 0}; bdf_size
          // takes 0 as not given.
          v = leading_number(text.substr(at, stop - at));
          at = stop;
        }
        return out;
      }
    }
    // Stops before begin - 1 could wrap below zero. The step after it passes over one break
    // character, so a CR LF pair merely yields an extra empty line.
    if (begin == 0) break;
    end = begin - 1;
  }
  return {0, 0, 0};
}

std::int64_t clamp16(std::int64_t v) { return std::min(std::max<std::int64_t>(v, 0), kMax16); }

BitmapSizeInfo bdf_size(const FaceCore& core) {
  const ParsedTables& t = *core.parsed_tables;
  const auto line = bdf_size_line(t.font_bytes);
  BitmapSizeInfo s;
  // Properties come first; the fallbacks are the parsed vertical bounds, with y_min negated to
  // make the descent a distance below the baseline.
  const std::int64_t ascent = bdf_integer(core, "FONT_ASCENT").value_or(t.y_max);
  const std::int64_t descent = bdf_integer(core, "FONT_DESCENT").value_or(-std::int64_t{t.y_min});
  const std::int64_t height = clamp16(ascent) + clamp16(descent);
  s.height = static_cast<std::int16_t>(height);
  std::int64_t width = 0;
  if (const auto aw = bdf_integer(core, "AVERAGE_WIDTH")) {
    // The property is in tenths of a pixel, rounded to whole pixels: 75 gives 80 / 10 = 8. The
    // bounds are the largest values whose quotient, (327665 + 5) / 10 = 32767, still fits.
    width = (*aw >= -327665 && *aw <= 327665) ? std::min<std::int64_t>(std::llabs((*aw + 5) / 10), kMax16) : kMax16;
  } else {
    // Without an average width, two thirds of the height are assumed: a height of 16 gives 33 / 3
    // = 11.
    width = clamp16((2 * height + 1) / 3);
  }
  s.width = static_cast<std::int16_t>(width);
  std::int64_t size = 0;
  if (const auto p = bdf_integer(core, "POINT_SIZE")) {
    const std::int64_t a = std::llabs(*p);
    // Adding half the divisor rounds to nearest: 120 gives 55332135 / 72270 = 765, just under 12 *
    // 64.
    size = a > 328898 ? kMax16 : (a * 460800 + 36135) / 72270;
  } else if (line[0] == 0) {
    size = width * 64;
  } else {
    size = line[0] >= 32768 ? kMax16 : static_cast<std::int64_t>(line[0]) * 64;
  }
  s.size = static_cast<std::int32_t>(size);
  // A non-negative property overrides the SIZE line's resolution, even when it is 0.
  const auto res = [&](std::string_view name, std::uint64_t from_line) -> std::uint64_t {
    if (const auto v = bdf_integer(core, name, true)) return static_cast<std::uint64_t>(*v);
    return from_line;
  };
  const std::uint64_t xr = res("RESOLUTION_X", line[1]), yr = res("RESOLUTION_Y", line[2]);
  const std::int64_t x = static_cast<std::int64_t>(std::min<std::uint64_t>(xr, kMax16));
  const std::int64_t y = static_cast<std::int64_t>(std::min<std::uint64_t>(yr, kMax16));
  std::int64_t y_ppem = 0;
  const std::optional<std::int64_t> pixel = bdf_integer(core, "PIXEL_SIZE");
  if (pixel && *pixel != 0) {
    // The cap is 32767 * 64, the same 16-bit limit expressed in 1/64 pixels.
    y_ppem = std::llabs(*pixel) > kMax16 ? 0x1FFFC0 : std::llabs(*pixel) * 64;
  } else if (yr != 0) {
    // Converts points to pixels at 72 points per inch: a size of 768 (12 points) at 75 dpi gives
    // 57636 / 72 = 800, or 12.5 pixels.
    y_ppem = (std::llabs(size) * y + 36) / 72;
  } else {
    y_ppem = size;
  }
  s.y_ppem = static_cast<std::int32_t>(y_ppem);
  // Scales by the ratio of the resolutions: 800 at 75 by 100 dpi gives 60050 / 100 = 600. If
  // either one is 0 both ppem values are equal, which also keeps y from being a zero divisor.
  s.x_ppem = static_cast<std::int32_t>(xr != 0 && yr != 0 ? (x * std::llabs(y_ppem) + y / 2) / y : y_ppem);
  return s;
}

BitmapSizeInfo fnt_size(const FntHeader& h) {
  const std::int64_t r = h.vertical_resolution == 0 ? 72 : h.vertical_resolution;
  // The header's point size as ppem, rounded to a whole pixel: 10 points at 96 dpi give 853, then
  // 832, which is 13 * 64.
  const std::int64_t nominal = ((r * h.points * 64 + 32) / 72 + 32) & ~std::int64_t{63};
  BitmapSizeInfo s;
  const std::int64_t pixel = std::int64_t{h.pixel_height} * 64;
  // When the real pixel height is below the nominal ppem, the size is derived back from it: 12
  // pixels at 96 dpi give 55344 / 96 = 576, or 9 points.
  const std::int64_t size = pixel < nominal ? (std::int64_t{h.pixel_height} * 4608 + r / 2) / r : std::int64_t{h.points} * 64;
  s.size = static_cast<std::int32_t>(size);
  s.y_ppem = static_cast<std::int32_t>(std::min(pixel, nominal));
  const std::int64_t hr = h.horizontal_resolution == 0 ? 72 : h.horizontal_resolution;
  s.x_ppem = static_cast<std::int32_t>(((size * hr + 36) / 72 + 32) & ~std::int64_t{63});
  s.height = static_cast<std::int16_t>(h.pixel_height + h.external_leading);
  s.width = static_cast<std::int16_t>(h.avg_width);
  return s;
}

// The OS/2 average width and units per EM the strike widths scale by.
std::pair<std::int32_t, std::int32_t> width_ratio(const ParsedTables& t) {
  // An OS/2 version of 0xFFFF counts as no table. The ratio 1:1 makes a strike's width equal its
  // horizontal ppem, and units is never 0, so the division by it is valid.
  if (t.os2 && t.os2->version != 0xFFFF && t.units_per_em != 0) return {t.os2->xAvgCharWidth, t.units_per_em};
  return {1, 1};
}

}  // namespace

std::vector<BitmapSizeInfo> compute_available_sizes(const FaceCore& core) {
  std::vector<BitmapSizeInfo> out;
  if (!core.parsed_tables) return out;
  const ParsedTables& t = *core.parsed_tables;
  if (core.format.kind == FontFormat::Kind::Bdf) {
    out.push_back(bdf_size(core));
    return out;
  }
  // sbix strikes and the FNT header are consulted only when there is no sbit table.
  if (!t.sbit) {
    if (t.sbix) {
      const auto [avg, units] = width_ratio(t);
      BitmapSizeIter it(t.sbix->strikes, t, avg, units, 0, t.sbix->strikes.size());
      while (auto s = it.next_bitmap_size()) out.push_back(*s);
    } else if (core.format.kind == FontFormat::Kind::WindowsFnt && core.format.fnt) {
      out.push_back(fnt_size(*core.format.fnt));
    }
    return out;
  }
  const auto [avg, units] = width_ratio(t);
  for (const SbitStrike& s : t.sbit->strikes) {
    // Strikes with a zero ppem are left out, so a position in the result need not equal the
    // strike's index in the table.
    if (s.ppem_x == 0 || s.ppem_y == 0) continue;
    const StrikeLine line = strike_line_metrics(s);
    BitmapSizeInfo b;
    // Equal ascender and descender give no line height, so the vertical ppem is used instead.
    b.height = static_cast<std::int16_t>(line.ascender == line.descender ? s.ppem_y : line.ascender - line.descender);
    const std::uint64_t product = std::uint64_t{s.ppem_x} * static_cast<std::uint64_t>(std::int64_t{avg});
    // Rounded to nearest: 16 ppem with an average of 1000 in 2048 units gives 17024 / 2048 = 8.
    b.width = static_cast<std::int16_t>((product + static_cast<std::uint64_t>(units / 2)) / static_cast<std::uint64_t>(units));
    b.size = std::int32_t{s.ppem_y} * 64;
    b.x_ppem = std::int32_t{s.ppem_x} * 64;
    b.y_ppem = std::int32_t{s.ppem_y} * 64;
    out.push_back(b);
  }
  return out;
}

}  // namespace mavrel::fontengine
