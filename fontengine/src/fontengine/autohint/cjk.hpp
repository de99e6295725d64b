#pragma once
// The auto-hinter's CJK family (the CJKV ideographs style and the styles
// measured like it): stem linking with stems inside stems, edges, blue edges,
// stem widths and edge placement, and the scaling of its metrics.
#include <cstdint>
#include <span>

#include "fontengine/autohint/hints.hpp"
#include "fontengine/autohint/metrics.hpp"

namespace mavrel::fontengine {

void cjk_link_segments(GlyphHints& hints, int axis);
void cjk_compute_edges(GlyphHints& hints, int axis);
void cjk_compute_blue_edges(GlyphHints& hints, int axis);
std::int32_t cjk_compute_stem_width(std::uint32_t hint_flags, int axis, std::int32_t distance,
                                    std::span<const StemWidth> widths);
void cjk_hint_edges(GlyphHints& hints, int axis);
// Scales a CJK style's zones to the face's scales and activates the zones
// whose overshoot lies within 3/4 pixel of their reference.
void cjk_scale_metrics(StyleMetrics& metrics, std::int32_t x_scale, std::int32_t y_scale);

}  // namespace mavrel::fontengine
