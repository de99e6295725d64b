#pragma once
// The auto-hinter's Latin family (every style but the CJKV ideographs one):
// segment detection (shared with the CJK family), stem linking and edges,
// blue-zone matching, stem widths and edge placement, the alignment of the
// outline points after their edges, and the style metrics' width merging and
// scaling to a size.
#include <cstdint>
#include <span>
#include <vector>

#include "fontengine/autohint/hints.hpp"
#include "fontengine/autohint/metrics.hpp"

namespace mavrel::fontengine {

// One pixel, half a pixel and a quarter pixel of a 16.16 scale in font units
// (rounded, with the scale's sign; 0x7FFFFFFF for a zero scale).
std::int32_t font_units_per(std::int64_t numerator, std::int32_t scale);

// Segments of one axis (0 horizontal, 1 vertical), for both families.
void compute_segments(GlyphHints& hints, int axis);
void link_segments(GlyphHints& hints, int axis, std::span<const StemWidth> widths);
void compute_edges(GlyphHints& hints, int axis);
void compute_blue_edges(GlyphHints& hints);
// Edge building steps shared with the CJK family: a new edge for segment
// `s`, inserted in font-unit order (after equal positions when
// `after_equal`); and the final sort, links, serifs and round flags.
void insert_edge_for(GlyphHints& hints, int axis, std::uint32_t s, bool after_equal);
void edges_sort_and_link(GlyphHints& hints, int axis, bool latin);

// The log target of the auto-hinter's trace lines.
inline constexpr const char* kPipelineTarget = "autohint::pipeline";

struct StemContext {
  std::uint32_t hint_flags = 0;
  std::int32_t ppem = 0;
  int axis = 0;
  std::span<const StemWidth> widths;
  bool extra_light = false;
};
std::int32_t compute_stem_width(const StemContext& ctx, std::int32_t distance, std::int32_t base_delta,
                                std::uint8_t base_flags, std::uint8_t stem_flags);
// The standard width nearest to `d` (26.6) when `d` lies near it, else `d`.
std::int32_t snap_stem_width(std::span<const StemWidth> widths, std::int32_t d);

void latin_hint_edges(GlyphHints& hints, int axis, std::int32_t ppem);

// The points' positions after the edges of one axis: the edge points, the
// strong points among the edges and the weak points between them.
void align_edge_points(GlyphHints& hints, int axis, bool cjk);
void align_strong_points(GlyphHints& hints, int axis);
void align_weak_points(GlyphHints& hints, int axis);
// Interpolates the points first..last (circularly, by `next`) of a contour
// between the touched points r1 and r2 on the axis's work coordinates
// (u current, v before hinting).
void interpolate_points(GlyphHints& hints, std::uint32_t first, std::uint32_t last, std::uint32_t r1,
                        std::uint32_t r2);

// Sorts the measured widths and merges each run within `threshold` font
// units into one.
void sort_and_merge_widths(std::uint32_t& count, std::span<StemWidth> widths, std::int32_t threshold);
struct ScaledScales {
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
};
ScaledScales scale_style_metrics(StyleMetrics& metrics, std::int32_t x_scale, std::int32_t y_scale,
                                 std::int32_t increase_limit, std::int32_t ppem);

// Unlinks every segment whose partner does not link back to it, then hands
// `one_sided` the segment, its former partner's index and the links as they
// were before any was cut (for the choice of its serif).
template <class OneSided>
void unlink_one_sided_segments(std::vector<Segment>& segs, OneSided one_sided) {
  std::vector<std::uint32_t> links(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) links[i] = segs[i].link;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::uint32_t l = links[i];
    if (l == kNoIndex || links[l] == i) continue;
    segs[i].link = kNoIndex;
    one_sided(segs[i], l, links);
  }
}

}  // namespace mavrel::fontengine
