// Per-glyph queries of a face: character codes to glyphs through the selected
// charmap (or a Type 1 face's glyph names), kerning, and advances.
#include <algorithm>
#include <array>
#include <string_view>

#include "fontengine/font/type1.hpp"
#include "fontengine/handles/face.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "fontengine/scaler/scaler.hpp"
#include "fontengine/outline/glyph_cache.hpp"

namespace mavrel::fontengine {
namespace {

// Answers character, kerning and advance questions from a FaceCore's parsed tables and current
// size. A character code goes either through a cmap record or, for charmap 0 of a Type 1 face,
// through a scan that turns each glyph name back into a character value. Advances fetch the
// glyph's outline first, because the variation code needs its point count, and drop to hmtx where
// a failure may be hidden. Kerning and the scaled advance read the core's size metrics, so a size
// must be set on the core before their results mean anything.
struct NamedChar {
  std::string_view name;
  std::uint32_t value;
};

// Searched linearly, so order is free. An added name of five to seven letters starting with 'u'
// would never be found, because glyph_name_char_value takes it for a hexadecimal form first.
constexpr NamedChar kNamedChars[] = {
    {"space", 32},          {"exclam", 33},        {"quotedbl", 34},       {"numbersign", 35},
    {"dollar", 36},         {"percent", 37},       {"ampersand", 38},      {"quotesingle", 39},
    {"parenleft", 40},      {"parenright", 41},    {"asterisk", 42},       {"plus", 43},
    {"comma", 44},          {"hyphen", 45},        {"period", 46},         {"slash", 47},
    {"zero", 48},           {"one", 49},           {"two", 50},            {"three", 51},
    {"four", 52},           {"five", 53},          {"six", 54},            {"seven", 55},
    {"eight", 56},          {"nine", 57},          {"colon", 58},          {"semicolon", 59},
    {"less", 60},           {"equal", 61},         {"greater", 62},        {"question", 63},
    {"at", 64},             {"bracketleft", 91},   {"backslash", 92},      {"bracketright", 93},
    {"asciicircum", 94},    {"underscore", 95},    {"grave", 96},          {"braceleft", 123},
    {"bar", 124},           {"braceright", 125},   {"asciitilde", 126},    {"nonbreakingspace", 160},
    {"macron", 175},        {"periodcentered", 183}, {"Tcommaaccent", 538}, {"tcommaaccent", 539},
    {"Delta", 916},         {"Omega", 937},        {"mu", 956},            {"fraction", 8725},
};

// Upper-case hexadecimal digits only.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
  // Callers pass four to six digits, so the value stays within 24 bits and cannot overflow.
  std::uint32_t v = 0;
  for (char c : digits) {
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

// A count of 0 without parsed tables makes char_to_glyph_index return 0 for every code.
std::uint32_t glyph_count(const FaceCore& core) { return core.parsed_tables ? core.parsed_tables->maxp.num_glyphs : 0; }

std::uint16_t type1_name_lookup(const FaceCore& core, std::uint32_t code) {
  if (!core.type1) return 0;
  const auto& glyphs = core.type1->glyphs;
  // Glyph indexes are returned in 16 bits, so later glyphs are not searched.
  const std::size_t n = std::min<std::size_t>(glyphs.size(), 0x10000);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name = glyphs[i].name;
    // A suffix is ignored: "A.alt" counts as "A", and whichever comes first in glyph order wins.
    // ".notdef" becomes an empty name, which matches no code.
    if (const auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    if (glyph_name_char_value(name) == code) return static_cast<std::uint16_t>(i);
  }
  return 0;
}

// The hmtx advance of a glyph (the last long entry's beyond them).
std::int32_t hmtx_advance(const ParsedTables& t, std::uint32_t glyph) {
  return glyph_advance(t.hmtx, glyph & 0xFFFF);
}

// The gvar format numbers one point per component in a composite glyph, not the points of the
// components' outlines.
std::uint32_t record_point_count(const GlyphRecord& r) {
  return static_cast<std::uint32_t>(r.composite ? r.components.size() : r.points.size());
}

// Requires parsed tables; both callers check for them. An outline that fails to load yields the
// plain hmtx advance instead of an error.
std::int32_t advance_or_fallback(const FaceCore& core, std::uint32_t glyph) {
  ParsedTables& t = *core.parsed_tables;
  const auto g = static_cast<std::uint16_t>(glyph & 0xFFFF);
  auto record = fetch_glyph_outline(t, g);
  if (!record) return hmtx_advance(t, glyph);
  return advance_with_variation_fallback(t, g, record_point_count(**record));
}

}  // namespace

std::optional<std::uint32_t> glyph_name_char_value(std::string_view name) {
  if (name.size() == 7 && name.substr(0, 3) == "uni") return hex_value(name.substr(3));
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') return hex_value(name.substr(1));
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return static_cast<std::uint32_t>(name[0]);
  }
  for (const NamedChar& c : kNamedChars) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

std::uint16_t char_to_glyph_index(const FaceCore& core, std::uint32_t code) {
  std::uint32_t glyph = 0;
  if (core.format.kind == FontFormat::Kind::Type1 && core.unicode_charmap == 0) {
    glyph = type1_name_lookup(core, code);
  } else if (core.parsed_tables) {
    const CmapTable& cmap = core.parsed_tables->cmap;
    // A negative selection turns into a huge unsigned value, so the single size check below
    // rejects it too.
    const auto selected = static_cast<std::uint64_t>(core.unicode_charmap);
    if (selected < cmap.records.size()) {
      if (auto g = cmap_record_lookup(cmap, cmap.records[selected], code)) glyph = *g & 0xFFFF;
    }
  }
  return glyph < glyph_count(core) ? static_cast<std::uint16_t>(glyph) : 0;
}

std::uint16_t char_to_glyph_index(const SharedCell<FaceCore>& core, std::uint32_t code) {
  auto c = core.borrow();
  return char_to_glyph_index(*c, code);
}

void kerning(const FontFace& face, std::uint32_t left, std::uint32_t right, std::int32_t out[2]) {
  auto c = face.core.borrow();
  std::int64_t v = 0;
  // Without the range checks the 16-bit casts would wrap, and glyph 0x10001 would be kerned as
  // glyph 1.
  if (left <= 0xFFFF && right <= 0xFFFF && c->parsed_tables && c->parsed_tables->kern) {
    v = kern_pair_value(*c->parsed_tables->kern, static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right));
  }
  const SizeMetrics& m = c->size_metrics;
  std::int64_t k = mul_fix(v, m.x_scale);
  // Small sizes weaken kerning by ppem/25, rounded on the magnitude so both signs behave alike. At
  // 20 ppem, k = -100 gives (2000 + 12) / 25 = 80, hence -80, which the next step rounds to -64,
  // one whole pixel.
  if (m.x_ppem <= 24) {
    const std::int64_t mag = (std::int64_t{m.x_ppem} * (k < 0 ? -k : k) + 12) / 25;
    k = k < 0 ? -mag : mag;
  }
  out[0] = static_cast<std::int32_t>((k + 32) & ~std::int64_t{63});
  out[1] = 0;
}

FontResult<std::int32_t> variable_glyph_advance(const FaceCore& core, std::uint32_t glyph) {
  if (!core.parsed_tables) return 0;
  ParsedTables& t = *core.parsed_tables;
  if (variation_coords_active(t)) {
    const auto g = static_cast<std::uint16_t>(glyph & 0xFFFF);
    auto record = fetch_glyph_outline(t, g);
    // At active coordinates a failed outline is reported to the caller, unlike in
    // advance_or_fallback.
    if (!record) return std::unexpected(std::move(record.error()));
    return advance_with_variations(t, g, record_point_count(**record));
  }
  return advance_or_fallback(core, glyph);
}

std::int32_t glyph_advance(const FaceCore& core, std::uint32_t glyph) {
  if (!core.parsed_tables) return 0;
  // Scaling font units gives 26.6, and 1024 lifts that to 16.16. Multiplying first keeps the
  // fraction: 500 units at scale 0x8000 give 256000, or 3.90625 pixels.
  const std::int64_t a = std::int64_t{advance_or_fallback(core, glyph)} * 1024;
  return mul_fix(a, core.size_metrics.x_scale);
}

}  // namespace mavrel::fontengine
