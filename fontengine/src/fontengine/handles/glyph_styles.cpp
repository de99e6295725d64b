// The auto-hinter style of every glyph, from the face's Unicode mapping and
// the built-in script table. The mapping is resolved once per face into an
// ascending list of the mapped codes of the Basic Multilingual Plane and a
// list of disjoint code ranges of the segmented-coverage groups, so that the
// scripts' ranges are walked at the cost of the codes they map, not of
// lookups per code.
#include <algorithm>
#include <queue>

#include "fontengine/autohint/script_ranges.hpp"
#include "fontengine/handles/face.hpp"

namespace mavrel::fontengine {
namespace {

constexpr std::uint16_t kUnassigned = 0x1FFF;

// The style number of each script, by its position in the script table.
constexpr std::uint16_t kScriptStyles[kScriptCount] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 22, 23, 24, 25, 26, 27, 28,
    29, 39, 40, 41, 42, 43, 44, 45, 46, 47, 58, 59, 57, 60, 61, 62, 63, 64, 65, 67,
    68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86};
constexpr std::uint16_t kFallbackStyle = 86;

// A code range of one segmented-coverage group, as the group that wins it.
struct GroupSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t group_start = 0;
  std::uint32_t start_glyph = 0;
  std::uint32_t glyph(std::uint32_t code) const { return (start_glyph + (code - group_start)) & 0xFFFF; }
};

// Every code of the format 12 groups (subtables in order, groups in order),
// each given to the first group that contains it, as disjoint sorted spans.
std::vector<GroupSpan> group_spans(const CmapTable& cmap) {
  struct Group {
    std::uint64_t first, last;
    std::uint32_t start_glyph;
    std::size_t order;
  };
  std::vector<Group> groups;
  // A subtable with the groups of an earlier one wins no code: skipped.
  const auto same_groups = [](const CmapFormat12& a, const CmapFormat12& b) {
    return a.start_codes == b.start_codes && a.end_codes == b.end_codes && a.start_glyph_ids == b.start_glyph_ids;
  };
  for (std::size_t k = 0; k < cmap.format12.size(); ++k) {
    const CmapFormat12& sub = cmap.format12[k];
    bool repeated = false;
    for (std::size_t j = 0; j < k && !repeated; ++j) repeated = same_groups(cmap.format12[j], sub);
    if (repeated) continue;
    for (std::size_t i = 0; i < sub.start_codes.size(); ++i) {
      if (sub.start_codes[i] <= sub.end_codes[i]) {
        groups.push_back({sub.start_codes[i], sub.end_codes[i], sub.start_glyph_ids[i], groups.size()});
      }
    }
  }
  std::vector<GroupSpan> spans;
  const bool disjoint = std::adjacent_find(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
                          return b.first <= a.last;
                        }) == groups.end();
  if (disjoint) {
    spans.reserve(groups.size());
    for (const Group& g : groups) {
      spans.push_back({static_cast<std::uint32_t>(g.first), static_cast<std::uint32_t>(g.last),
                       static_cast<std::uint32_t>(g.first), g.start_glyph});
    }
    return spans;
  }
  // Overlapping or unordered groups: sweep the boundaries, the earliest
  // group covering each stretch wins it.
  std::vector<std::uint64_t> bounds;
  for (const Group& g : groups) {
    bounds.push_back(g.first);
    bounds.push_back(g.last + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::vector<std::size_t> by_start(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) by_start[i] = i;
  std::sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) { return groups[a].first < groups[b].first; });
  auto later = [&](std::size_t a, std::size_t b) { return groups[a].order > groups[b].order; };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> active(later);
  std::size_t next = 0;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::uint64_t at = bounds[k];
    while (next < by_start.size() && groups[by_start[next]].first <= at) active.push(by_start[next++]);
    while (!active.empty() && groups[active.top()].last < at) active.pop();
    if (active.empty()) continue;
    const Group& g = groups[active.top()];
    const auto first = static_cast<std::uint32_t>(at), last = static_cast<std::uint32_t>(bounds[k + 1] - 1);
    if (!spans.empty() && spans.back().last + 1 == first && spans.back().group_start == g.first &&
        spans.back().start_glyph == g.start_glyph) {
      spans.back().last = last;
    } else {
      spans.push_back({first, last, static_cast<std::uint32_t>(g.first), g.start_glyph});
    }
  }
  return spans;
}

// A mapped code and its glyph.
struct CodeGlyph {
  std::uint32_t code;
  std::uint32_t glyph;
  bool operator==(const CodeGlyph&) const = default;
};

// The codes one format 4 subtable maps, ascending: a code goes to the first
// segment whose end is not below it, the segment that raises the running
// maximum of the end codes past it.
std::vector<CodeGlyph> format4_codes(const CmapFormat4& sub) {
  std::vector<CodeGlyph> out;
  const std::size_t segments = std::min({sub.end_codes.size(), sub.start_codes.size(), sub.id_deltas.size(),
                                         sub.id_range_offsets.size()});
  std::int64_t covered = -1;
  for (std::size_t i = 0; i < segments && covered < 0xFFFF; ++i) {
    const std::int64_t end = sub.end_codes[i];
    if (end <= covered) continue;
    const std::uint16_t start = sub.start_codes[i];
    const std::int64_t from = std::max<std::int64_t>(covered + 1, start);
    const std::uint16_t delta = sub.id_deltas[i];
    const std::uint16_t range_offset = sub.id_range_offsets[i];
    // The segment's codes as cmap4_segment_lookup maps them, walked in one go.
    for (std::int64_t c = from; c <= end; ++c) {
      if (range_offset == 0) {
        out.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint16_t>(c + delta)});
        continue;
      }
      const std::size_t rel = static_cast<std::size_t>(c - start) & 0xFFFF;
      const std::size_t reach = i + rel + range_offset / 2;
      if (reach < sub.start_codes.size()) continue;
      const std::size_t index = reach - sub.start_codes.size();
      if (index >= sub.glyph_ids.size()) continue;
      const std::uint16_t g = sub.glyph_ids[index];
      if (g != 0) out.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint16_t>(g + delta)});
    }
    covered = end;
  }
  return out;
}

// The union of two ascending lists; `first` wins a code both hold.
std::vector<CodeGlyph> overlay(const std::vector<CodeGlyph>& first, const std::vector<CodeGlyph>& second) {
  if (second.empty()) return first;
  if (first.empty()) return second;
  std::vector<CodeGlyph> out;
  out.reserve(first.size() + second.size());
  std::size_t a = 0, b = 0;
  while (a < first.size() || b < second.size()) {
    if (b == second.size() || (a < first.size() && first[a].code <= second[b].code)) {
      if (b < second.size() && second[b].code == first[a].code) ++b;
      out.push_back(first[a++]);
    } else {
      out.push_back(second[b++]);
    }
  }
  return out;
}

// The glyph of every mapped BMP code, ascending: the groups' when they
// cover it, else the first format 4 subtable's that maps it.
std::vector<CodeGlyph> bmp_glyphs(const CmapTable& cmap, const std::vector<GroupSpan>& spans) {
  std::vector<CodeGlyph> out;
  // Later subtables first, so that earlier answers win.
  for (std::size_t s = cmap.format4.size(); s-- > 0;) {
    std::vector<CodeGlyph> codes = format4_codes(cmap.format4[s]);
    out = codes == out ? std::move(codes) : overlay(codes, out);
  }
  std::vector<CodeGlyph> grouped;
  for (const GroupSpan& sp : spans) {
    if (sp.first > 0xFFFF) break;
    for (std::uint32_t c = sp.first; c <= std::min<std::uint32_t>(sp.last, 0xFFFF); ++c) grouped.push_back({c, sp.glyph(c)});
  }
  return overlay(grouped, out);
}

// Calls f(glyph) for every mapped code of [first, last].
template <class F>
void for_each_glyph(const std::vector<CodeGlyph>& bmp, const std::vector<GroupSpan>& spans, ScriptRange r, F f) {
  if (r.first <= 0xFFFF) {
    const std::uint32_t last = std::min<std::uint32_t>(r.last, 0xFFFF);
    auto at = std::lower_bound(bmp.begin(), bmp.end(), r.first,
                               [](const CodeGlyph& e, std::uint32_t code) { return e.code < code; });
    for (; at != bmp.end() && at->code <= last; ++at) f(at->glyph);
  }
  if (r.last <= 0xFFFF) return;
  const std::uint32_t from = std::max<std::uint32_t>(r.first, 0x10000);
  auto it = std::lower_bound(spans.begin(), spans.end(), from,
                             [](const GroupSpan& s, std::uint32_t code) { return s.last < code; });
  for (; it != spans.end() && it->first <= r.last; ++it) {
    const std::uint32_t a = std::max(it->first, from), b = std::min(it->last, r.last);
    for (std::uint64_t c = a; c <= b; ++c) f(it->glyph(static_cast<std::uint32_t>(c)));
  }
}

}  // namespace

std::vector<std::uint16_t> assign_glyph_styles(const FaceCore& core) {
  const std::size_t count = core.parsed_tables ? core.parsed_tables->maxp.num_glyphs : 0;
  std::vector<std::uint16_t> styles(count, kUnassigned);
  if (count == 0) return styles;
  const CmapTable& cmap = core.parsed_tables->cmap;
  const std::vector<GroupSpan> spans = group_spans(cmap);
  const std::vector<CodeGlyph> bmp = bmp_glyphs(cmap, spans);
  const auto scripts = builtin_script_ranges();
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    const std::uint16_t style = kScriptStyles[s];
    for (const ScriptRange& r : scripts[s].base) {
      for_each_glyph(bmp, spans, r, [&](std::uint32_t g) {
        if (g != 0 && g < count && (styles[g] & 0x1FFF) == kUnassigned) styles[g] = static_cast<std::uint16_t>(style | 0x2000);
      });
    }
    for (const ScriptRange& r : scripts[s].non_base) {
      for_each_glyph(bmp, spans, r, [&](std::uint32_t g) {
        if (g != 0 && g < count && (styles[g] & 0x1FFF) == style) styles[g] |= 0x4000;
      });
    }
  }
  for (std::uint32_t d = '0'; d <= '9'; ++d) {
    const std::uint16_t g = char_to_glyph_index(core, d);
    if (g != 0 && g < count) styles[g] |= 0x8000;
  }
  for (std::uint16_t& e : styles) {
    if ((e & 0x1FFF) == kUnassigned) e = static_cast<std::uint16_t>((e & 0xE000) | kFallbackStyle);
  }
  return styles;
}

}  // namespace mavrel::fontengine
