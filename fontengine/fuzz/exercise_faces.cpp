// The face layer on a fuzzed input, as the text layer drives it: the input
// opened through open_face (and again from the face as a template), sizes
// requested, characters mapped, kerning and advances measured, glyphs loaded
// through load_glyph_by_handle under the flag sets that need no hinter, and
// every outline stroked through a registered stroker and rendered. Every
// failure must be an entry of the public error list; every result must hold
// together.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "font_fuzz.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/stroker/stroker.hpp"
#include "fontengine/handles/variations.hpp"
#include "fontengine/public_errors.hpp"
#include "fontengine/render/render.hpp"
#include "fontengine/outline/outline_build.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

constexpr std::uint32_t kFaceGlyphs = 3;

// The outline load is stroked; the others check the slot's copies of a
// rendered bitmap and of an unscaled, unassembled glyph.
constexpr PublicLoadFlags kStrokedLoad = public_load_flag::NoHinting;
constexpr PublicLoadFlags kFaceLoads[] = {
    kStrokedLoad,
    public_load_flag::NoHinting | public_load_flag::Render | public_load_flag::target(3),
    public_load_flag::NoScale | public_load_flag::NoRecurse | public_load_flag::Color | public_load_flag::VerticalLayout,
};

void check_code(std::uint32_t code, const std::string& where, std::vector<std::string>& findings) {
  if (code != 0 && !public_error_message(static_cast<int>(code))) {
    findings.push_back(where + "code " + std::to_string(code) + " is not a public error");
  }
}

void check_outline(const FontOutline& o, const std::string& where, std::vector<std::string>& findings) {
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < o.contours.size(); ++i) {
    // Stroked outlines carry 16-bit ends: read them unsigned.
    const std::uint32_t end = static_cast<std::uint16_t>(o.contours[i]);
    if (end >= o.points.size() || (i > 0 && end <= previous)) {
      findings.push_back(where + "contour ends out of order or past the points");
      return;
    }
    previous = end;
  }
  if (!o.tags.empty() && o.tags.size() != o.points.size()) findings.push_back(where + "tags differ from the points");
}

void check_slot(const GlyphSlot& s, const std::string& where, std::vector<std::string>& findings) {
  if (s.tags.size() != s.points.size()) findings.push_back(where + "slot tags differ from the points");
  for (std::size_t i = 0; i < s.contours.size(); ++i) {
    if (s.contours[i] >= s.points.size() || (i > 0 && s.contours[i] <= s.contours[i - 1])) {
      findings.push_back(where + "slot contour ends out of order or past the points");
      break;
    }
  }
  const std::uint64_t pitch = static_cast<std::uint64_t>(s.bitmap_pitch < 0 ? -std::int64_t{s.bitmap_pitch} : s.bitmap_pitch);
  if (s.bitmap_buffer.size() != pitch * s.bitmap_rows) findings.push_back(where + "slot bitmap differs from its rows");
  if (!s.core_copy) findings.push_back(where + "slot without its core copy");
}

// Strokes the slot's loaded outline as the text layer does (both borders
// exported), then renders the result.
void stroke_and_render(const FontOutline& outline, const std::string& where, std::vector<std::string>& findings) {
  const StrokerHandle h = register_stroker(make_stroker(stroke_radius(1.5)));
  const int status = stroker_parse_outline(h, outline);
  if (status != 0) {
    check_code(static_cast<std::uint32_t>(status), where + "stroke: ", findings);
    stroker_done(h);
    return;
  }
  FontOutline out;
  stroker_export_border(h, 0, out);
  stroker_export_border(h, 1, out);
  stroker_done(h);
  check_outline(out, where + "stroked: ", findings);
  if (out.points.empty() || !outline_points_fit(out.points.size())) return;
  for (std::int16_t& e : out.contours) {
    if (e < 0) return;  // saturated ends: the text layer refuses these before rendering
  }
  out.n_contours = static_cast<std::int32_t>(out.contours.size());
  GrayCellPool pool;
  auto b = render_glyph(render_outline_of(std::move(out)), RenderMode::Normal, 0, pool);
  if (!b && b.error().display().empty()) findings.push_back(where + "stroked render: an error without a message");
}

// Sizes the face, maps and measures, and loads the first `glyphs` glyphs
// (stroking each outline load) under `loads`.
void exercise_open_face(FontFace& face, std::uint32_t glyphs, std::span<const PublicLoadFlags> loads,
                        std::vector<std::string>& findings) {
  const std::uint32_t count = static_cast<std::uint32_t>(std::max(0, face.info.num_glyphs));
  {
    auto core = face.core.borrow();
    for (std::uint32_t code : {0x41u, 0x1F600u, 0xFFFFFFFFu}) {
      if (char_to_glyph_index(*core, code) >= std::max<std::uint32_t>(count, 1)) {
        findings.push_back("a character maps past the glyph count");
      }
    }
  }
  // A bitmap-only face takes its first strike, any other face 12 pixels.
  const std::int64_t height = face.info.available_sizes.empty() || (face.face_flags & face_flag::Scalable)
                                  ? 12 * 64
                                  : face.info.available_sizes[0].y_ppem;
  SizeStatus status;
  {
    auto core = face.core.borrow_mut();
    status = request_size(*core, SizeRequest{0, height, 72, 72, SizeRequestKind::EmSquare});
  }
  face.update_size_info();
  check_code(size_status_code(status), "size: ", findings);
  for (std::uint32_t g = 0; g < std::min(count, glyphs); ++g) {
    std::int32_t kern[2];
    kerning(face, g, g + 1, kern);
    {
      auto core = face.core.borrow();
      (void)glyph_advance(*core, g);
      auto adv = variable_glyph_advance(*core, g);
      if (!adv && adv.error().display().empty()) findings.push_back("an advance error without a message");
    }
    for (PublicLoadFlags flags : loads) {
      const std::string where = "glyph " + std::to_string(g) + " flags " + std::to_string(flags) + ": ";
      auto slot = load_glyph_by_handle(face, g, flags);
      if (!slot) {
        check_code(slot.error(), where, findings);
        continue;
      }
      check_slot(*slot, where, findings);
      if (flags == kStrokedLoad && slot->loaded.outline) {
        check_outline(*slot->loaded.outline, where, findings);
        stroke_and_render(*slot->loaded.outline, where, findings);
      }
    }
  }
}

}  // namespace

bool face_layer_sampled(std::span<const std::uint8_t> input) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (std::uint8_t b : input) h = (h ^ b) * 0x100000001B3ull;
  return (h >> 32) % 8 == 0;
}

void exercise_face_layer(std::span<const std::uint8_t> input, std::vector<std::string>& findings) {
  const FontLibrary library;
  const SharedBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(input.begin(), input.end());
  auto face = open_face(library, bytes, 0, 0.0f);
  if (!face) {
    if (face.error() == 0) findings.push_back("open_face failed with code 0");
    check_code(face.error(), "open_face: ", findings);
    return;
  }
  exercise_open_face(*face, kFaceGlyphs, kFaceLoads, findings);
  // A face opened again from this one as its template; then, where the font
  // has axes, the first face at the axes' maxima.
  if (auto again = open_face_sharing_tables(library, *face, std::span<const std::uint8_t>(bytes->data(), bytes->size()), 0)) {
    exercise_open_face(*again, 1, std::span<const PublicLoadFlags>(kFaceLoads, 1), findings);
  }
  std::vector<std::int32_t> coords;
  {
    auto core = face->core.borrow();
    if (core->parsed_tables && core->parsed_tables->fvar) {
      for (const FvarAxis& a : core->parsed_tables->fvar->axes) coords.push_back(a.max);
    }
  }
  if (!coords.empty()) {
    const std::uint32_t code =
        set_var_design_coordinates(*face, static_cast<std::uint32_t>(coords.size()), coords.data(), coords.size());
    check_code(code, "coordinates: ", findings);
    if (code == 0) exercise_open_face(*face, kFaceGlyphs, std::span<const PublicLoadFlags>(kFaceLoads, 1), findings);
  }
}

}  // namespace mavrel::fontengine::fuzz
