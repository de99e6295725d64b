// Glyph loading on a fuzzed face: glyphs under the load flag sets that need no
// hinter, rendered in every mode, and hinted (the font's programs, grey and
// mono, light, forced auto-hinting in grey, mono and light, pedantic), each
// load either failing with a FontError or giving a glyph whose outline and
// bitmap hold together.
#include <algorithm>
#include <string>

#include "font_fuzz.hpp"
#include "fontengine/api/load.hpp"
#include "fontengine/font/sfnt_face.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

// Bounds the work: 24 glyphs with 16 loads each at two sizes make at most 768 loads.
constexpr std::uint32_t kLoadedGlyphs = 24;

// The three tables below are combined one entry from each, 3 * 6 * 6 = 108 flag sets.
constexpr LoadFlags kLoadBases[] = {load_flag::NoHinting, load_flag::NoScale, load_flag::NoRecurse};
constexpr LoadFlags kLoadExtras[] = {0, load_flag::VerticalLayout, load_flag::Color, load_flag::NoBitmap,
                                     load_flag::SbitsOnly, load_flag::NoBitmap | load_flag::SbitsOnly};
constexpr LoadFlags kLoadRenders[] = {0,
                                      load_flag::Render,
                                      load_flag::Render | load_flag::TargetMono,
                                      load_flag::Render | load_flag::TargetLcd,
                                      load_flag::Render | load_flag::TargetLcdV,
                                      load_flag::Render | load_flag::Monochrome};
// These sets leave out NoHinting and are used whole, not combined with the tables above.
constexpr LoadFlags kHintedLoads[] = {load_flag::Render,
                                      load_flag::Render | load_flag::TargetMono,
                                      load_flag::Render | load_flag::TargetLight,
                                      load_flag::Render | load_flag::Pedantic,
                                      load_flag::NoAutohint | load_flag::TargetLcd,
                                      load_flag::ForceAutohint | load_flag::Render,
                                      load_flag::ForceAutohint | load_flag::TargetMono | load_flag::Render,
                                      load_flag::ForceAutohint | load_flag::TargetLight | load_flag::Render};

// Outline and bitmap are each optional and checked apart; where names the glyph and flags in the
// finding.
void check_loaded(const LoadedGlyph& g, const std::string& where, std::vector<std::string>& findings) {
  if (g.outline) {
    const FontOutline& o = *g.outline;
    for (std::size_t i = 0; i < o.contours.size(); ++i) {
      // The ends are signed, so a negative one is caught before the cast. They must rise strictly:
      // an end equal to the one before it would be a contour without points.
      if (o.contours[i] < 0 || static_cast<std::size_t>(o.contours[i]) >= o.points.size() ||
          (i > 0 && o.contours[i] <= o.contours[i - 1])) {
        findings.push_back(where + "outline contour ends out of order or past the points");
        break;
      }
    }
    if (!o.tags.empty() && o.tags.size() != o.points.size()) findings.push_back(where + "tags differ from the points");
  }
  if (g.bitmap) {
    const GlyphBitmap& b = *g.bitmap;
    // Signs are tested first, because a negative value would turn huge in the cast. A pitch of 4
    // and 3 rows need exactly 12 bytes.
    if (b.width < 0 || b.rows < 0 || b.pitch < 0 ||
        b.buffer.size() != static_cast<std::size_t>(b.pitch) * static_cast<std::size_t>(b.rows)) {
      findings.push_back(where + "bitmap buffer does not match its rows and pitch");
    }
  }
}

}  // namespace

// Changes the face it is given: size metrics, scaler values and hinter cells are left as set for
// the last size, 40.
void exercise_glyph_loading(FaceTables& face, std::vector<std::string>& findings) {
  if (!face.parsed_tables) return;
  for (std::uint32_t ppem : {9u, 40u}) {
    const SizeMetrics m = pixel_size_metrics(ppem, ppem, *face.parsed_tables);
    apply_size_to_scaler(*face.parsed_tables, m);
    face.size_metrics = m;
    // New cells for each size, so that the loads at 40 do not start from state built up at 9.
    face.hinter_cells = new_face_state_cells();
    const std::uint32_t count = std::min<std::uint32_t>(face.parsed_tables->maxp.num_glyphs, kLoadedGlyphs);
    // k runs on from glyph to glyph, so 14 glyphs (112 steps) cover all 108 sets. Starting at 9
    // and then 40 gives a one-glyph font different sets at the two sizes.
    std::size_t k = ppem;
    for (std::uint32_t g = 0; g < count; ++g) {
      // Eight flag sets per glyph, walking through every combination.
      for (int n = 0; n < 8; ++n, ++k) {
        // The indices read k as a mixed-radix number: k = 40 gives 1, 1 and 2, that is NoScale,
        // VerticalLayout and Render with TargetMono.
        const LoadFlags flags = kLoadBases[k % 3] | kLoadExtras[(k / 3) % 6] | kLoadRenders[(k / 18) % 6];
        // Built anew for each load, with the first field alternating between 0 and 1 as k goes up.
        GlyphTransform t{static_cast<std::uint8_t>(k % 2), 0x10000, 0x3000, -0x2000, 0xF000, 100, -40};
        auto r = load_glyph(face, g, flags, t);
        const std::string where = "glyph " + std::to_string(g) + " flags " + std::to_string(flags) + ": ";
        if (r) {
          check_loaded(*r, where, findings);
        } else if (r.error().display().empty()) {
          findings.push_back(where + "an error without a message");
        }
      }
      for (LoadFlags flags : kHintedLoads) {
        GlyphTransform t;
        auto r = load_glyph(face, g, flags, t);
        const std::string where = "hinted glyph " + std::to_string(g) + " flags " + std::to_string(flags) + ": ";
        if (r) {
          check_loaded(*r, where, findings);
        } else if (r.error().display().empty()) {
          findings.push_back(where + "an error without a message");
        }
      }
    }
  }
}

}  // namespace mavrel::fontengine::fuzz
