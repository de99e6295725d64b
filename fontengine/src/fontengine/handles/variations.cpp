/*
 * Moves a face to other variation coordinates and reads the current ones back. The setters change
 * the core under an exclusive borrow, then bring the public record into line once that borrow has
 * ended, since doing so borrows the core again. For SFNT fonts, replacement tables or a whole new
 * core are built aside and put in place only when complete, so an error returned on the way leaves
 * the old core in use. For multiple masters only the master weights change, and mm_var derives the
 * axis positions from those weights.
 */
#include "fontengine/handles/variations.hpp"

#include <algorithm>
#include <cstdlib>

#include "fontengine/api/load.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/font/size_metrics.hpp"
#include "fontengine/tt/name.hpp"

namespace mavrel::fontengine {
namespace {

bool is_mm_core(const FaceCore& core) { return core.type1 && core.type1->mm; }

// sign · ((|q1| · |q2| + |den| / 2) / |den|), 0x7FFFFFFF for a zero
// denominator, the sign that of q1 · q2 · den.
std::int64_t interpolate(std::int64_t q1, std::int64_t q2, std::int64_t den) {
  const bool negative = ((q1 < 0) != (q2 < 0)) != (den < 0);
  const std::int64_t mag = den == 0 ? 0x7FFFFFFF : (std::llabs(q1) * std::llabs(q2) + std::llabs(den) / 2) / std::llabs(den);
  return negative ? -mag : mag;
}

// Looks for an exact map entry first, then clamps to the map's ends, then interpolates; the map
// must ascend by design value. With entries (200, 0) and (800, 0x10000), design 500 gives 0x10000
// * 300 / 600 = 0x8000.
std::int64_t design_to_blend(const MmAxis& axis, std::int64_t d) {
  const auto& map = axis.map;
  if (map.empty()) return 0;
  for (const auto& [design, blend] : map) {
    if (design == d) return blend;
  }
  if (d < map.front().first) return map.front().second;
  if (d > map.back().first) return map.back().second;
  for (std::size_t j = 0; j + 1 < map.size(); ++j) {
    const std::int64_t d0 = map[j].first, b0 = map[j].second, d1 = map[j + 1].first, b1 = map[j + 1].second;
    if (d0 < d && d < d1) return b0 + interpolate(b1 - b0, d - d0, d1 - d0);
  }
  return map.back().second;
}

std::int64_t blend_to_design(const MmAxis& axis, std::int64_t c) {
  const auto& map = axis.map;
  if (map.empty()) return 0;
  if (c <= map.front().second) return map.front().first;
  for (std::size_t j = 1; j < map.size(); ++j) {
    if (c <= map[j].second) {
      const std::int64_t b0 = map[j - 1].second, d0 = map[j - 1].first, b1 = map[j].second, d1 = map[j].first;
      // The divisor is above zero even when entries repeat a blend value, because c is greater
      // than b0 and at most b1. In the map (200, 0), (800, 0x10000), c = 0x8000 gives 200 + 300 =
      // 500.
      return d0 + interpolate(d1 - d0, c - b0, b1 - b0);
    }
  }
  return map.back().first;
}

// The selected charmap carried over to a rebuilt core.
std::int64_t carried_charmap(std::int64_t old_index, const FaceCore& fresh) {
  if (old_index < 0) return -1;
  const std::int64_t count = static_cast<std::int64_t>(list_face_charmaps(fresh).size());
  // The position is carried, not the charmap's encoding, and it is held to the new list: index 5
  // with three charmaps becomes 2.
  return count == 0 ? -1 : std::min(old_index, count - 1);
}

bool has_no_size(const FaceCore& core) {
  const SizeMetrics& m = core.size_metrics;
  return m.x_ppem == 0 && m.y_ppem == 0 && m.x_scale == 0 && m.y_scale == 0;
}

// A new face record from a copy of the core; the transform, the delta and
// the font bytes the face keeps alive stay.
void rebuild_face_record(FontFace& face) {
  // The record is built from a copy while the old face stays whole, because its settings,
  // transform and source are still read below; the face is replaced last.
  FaceCore copy = *face.core.borrow();
  FontFace fresh;
  build_public_face(fresh, std::move(copy), face.settings);
  fresh.transform = face.transform;
  fresh.delta = face.delta;
  if (face.source) {
    fresh.source = face.source;
    fresh.stream.data = face.source->data();
    fresh.stream.size = face.stream.size;
  }
  face = std::move(fresh);
}

void refresh_after_reinstance(FontFace& face) {
  // This shared borrow lasts for the whole function, so nothing called from here may borrow the
  // core exclusively.
  auto core = face.core.borrow();
  const FaceSummary s = face_metrics(*core);
  PublicFaceData& d = face.info;
  const ParsedTables* t = core->parsed_tables.get();
  set_sfnt_names(d, *core, s);
  d.postscript_name = s.postscript_name;
  if (d.vertical_metrics) d.vertical_metrics = varied_vertical_metrics(*core);
  if (d.colr_paint_data) {
    // Dropped before parsing, so that a table that is missing or fails to parse leaves no paint
    // data from the old coordinates.
    d.colr_paint_data.reset();
    if (auto colr = get_sfnt_table(*core, make_tag("COLR"))) {
      if (auto v1 = parse_colr_v1(*colr, t ? t->normalized_f2dot14.size() : 0)) {
        d.colr_paint_data = std::make_shared<const ColrV1Table>(std::move(*v1));
      }
    }
  }
  // Only the Variation bit follows the new summary; the other bits stay. The face and its public
  // data each hold a copy of the flags, and both are updated alike.
  face.face_flags = (face.face_flags & ~face_flag::Variation) | (s.face_flags & face_flag::Variation);
  d.face_flags = (d.face_flags & ~face_flag::Variation) | (s.face_flags & face_flag::Variation);
  set_design_metrics(d, s);
}

void empty_glyph_cache(const FaceCore& core) {
  // The entries go but the cache object stays, as a rebuilt core takes over the same one.
  if (core.glyph_cache) core.glyph_cache->entries.clear();
}

}  // namespace

void set_mm_design_coordinates(FaceCore& core, std::span<const std::int64_t> design, bool mark_set) {
  const MmDescription& mm = *core.type1->mm;
  const std::size_t n = mm.axes.size();
  std::vector<std::int64_t> blend(n);
  for (std::size_t k = 0; k < n; ++k) {
    const MmAxis& axis = mm.axes[k];
    const std::int64_t d = k < design.size() ? design[k]
                           : axis.map.empty() ? 0
                                              : (std::int64_t{axis.map.back().first} - axis.map.front().first) / 2;
    blend[k] = design_to_blend(axis, d);
  }
  std::vector<std::int32_t> weights;
  const std::size_t masters = std::size_t{1} << n;
  weights.reserve(masters);
  // Bit k of i tells whether master i sits at the high end of axis k, and its weight is the
  // product of one factor per axis. Blends 0x4000 and 0x8000 give 0x6000, 0x2000, 0x6000, 0x2000,
  // which add up to 0x10000.
  for (std::size_t i = 0; i < masters; ++i) {
    std::int64_t w = 0x10000;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t f = (i >> k) & 1 ? blend[k] : 0x10000 - blend[k];
      // A factor of zero or less rules the master out, and one of 0x10000 or more is left out of
      // the product, so a weight never exceeds 0x10000.
      if (f < 1) {
        w = 0;
        break;
      }
      if (f < 0x10000) w = (w * f + 0x8000) >> 16;
    }
    weights.push_back(static_cast<std::int32_t>(w));
  }
  core.blend_weights = std::move(weights);
  core.mm_coords_set = mark_set;
}

FontResult<CoordinateChange> apply_design_coordinates(FaceCore& core, std::span<const std::int32_t> coords) {
  if (is_mm_core(core)) {
    std::vector<std::int64_t> design;
    // Design values of a multiple master are whole numbers, so the fraction of the 16.16 input is
    // dropped: 500.5 becomes 500.
    for (std::int32_t c : coords) design.push_back(c >> 16);
    set_mm_design_coordinates(core, design, !coords.empty());
    empty_glyph_cache(core);
    return CoordinateChange::Rebuilt;
  }
  if (!core.parsed_tables) return std::unexpected(FontError::invalid_argument("face has no variation data"));
  const ParsedTables& t = *core.parsed_tables;
  const bool no_size = has_no_size(core);
  const FvarTable* fvar = t.fvar ? &*t.fvar : nullptr;
  const AvarTable* avar = t.avar ? &*t.avar : nullptr;
  std::vector<std::int32_t> full;
  if (fvar) {
    full.resize(fvar->axes.size());
    // Missing coordinates take the axis default and surplus ones are ignored.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = i < coords.size() ? coords[i] : fvar->axes[i].default_value;
  }
  std::vector<std::int16_t> f2dot14 = normalized_coords_f2dot14(fvar, avar, full);
  const bool nonzero = !coords.empty() && std::any_of(f2dot14.begin(), f2dot14.end(), [](std::int16_t v) { return v != 0; });

  // Tables that hold no normalized coordinates yet do not count as unchanged, even when the
  // request equals the defaults.
  if (fvar && !t.normalized_f2dot14.empty() && t.normalized_f2dot14.size() == fvar->axes.size() &&
      t.design_coords == full && (t.variations_active != 0) == nonzero) {
    return CoordinateChange::Unchanged;
  }

  // The upper half of the face index carries the named instance and the lower half the face:
  // 0x20001 is instance 2 of face 1. A face opened as a named instance takes the longer road
  // below.
  const bool named_instance = ((t.face_index_arg >> 16) & 0x7FFF) != 0;
  const auto base = static_cast<std::uint16_t>(t.face_index_arg & 0xFFFF);
  if (fvar && core.format.kind == FontFormat::Kind::Sfnt && !named_instance && !t.glyf_bytes.empty() && !t.cff &&
      !t.cff2) {
    if (t.gvar_status) return std::unexpected(*t.gvar_status);
    std::vector<std::int32_t> normalized = normalize_design_coords(fvar, avar, full);
    std::shared_ptr<ParsedTables> fresh =
        reinstance_face_tables(t, base, full, std::move(f2dot14), std::move(normalized), nonzero ? 1 : 0);
    SizeMetrics m = core.size_metrics;
    // The scales are kept, but the extents are computed anew from the new tables, and the scaler
    // gets them before the core takes the tables over.
    compute_size_metrics(m, *fresh);
    core.size_metrics = m;
    apply_size_to_scaler(*fresh, m);
    // t, fvar and avar refer to the tables the core gives up here, so they must not be used after
    // this line.
    core.parsed_tables = std::move(fresh);
    core.shared_state = new_face_shared_state(core.parsed_tables, core.italic);
    core.hinter_cells = new_face_state_cells();
    if (no_size) reset_face_size_state(core);
    empty_glyph_cache(core);
    return CoordinateChange::Reinstanced;
  }

  // Parses from the plain face index, without the instance bits, so the given coordinates take the
  // place of a named instance.
  auto rebuilt = assemble_sfnt_face(Bytes(t.font_bytes), base, core.size, core.caller_flag,
                                    std::optional<std::span<const std::int32_t>>(coords), nonzero ? 1 : 0,
                                    &t.font_bytes);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (rebuilt->parsed_tables && rebuilt->parsed_tables->gvar_status) {
    return std::unexpected(*rebuilt->parsed_tables->gvar_status);
  }
  FaceCore fresh = std::move(*rebuilt);
  fresh.unicode_charmap = carried_charmap(core.unicode_charmap, fresh);
  fresh.glyph_cache = core.glyph_cache;
  if (no_size) reset_face_size_state(fresh);
  core = std::move(fresh);
  empty_glyph_cache(core);
  return CoordinateChange::Rebuilt;
}

std::uint32_t set_var_design_coordinates(FontFace& face, std::uint32_t count, const std::int32_t* coords,
                                         std::uint64_t capacity) {
  const bool axes = (face.face_flags & face_flag::MultipleMasters) != 0;
  std::vector<std::int32_t> list;
  // A count of 0 asks for the defaults; on a face without axes that is already fulfilled, whereas
  // real coordinates are refused there.
  if (count == 0) {
    if (!axes) return face_code::Ok;
  } else {
    if (coords == nullptr || capacity < count || !axes) return face_code::InvalidArgument;
    list.assign(coords, coords + count);
  }
  // The lambda ends the exclusive borrow before the steps below; a shared borrow during it would
  // fail the cell's invariant.
  FontResult<CoordinateChange> change = [&] {
    auto core = face.core.borrow_mut();
    return apply_design_coordinates(*core, list);
  }();
  if (!change) return error_code(std::move(change.error()));
  if (*change == CoordinateChange::Unchanged) return face_code::Ok;
  if (*change == CoordinateChange::Reinstanced) {
    const FaceSummary s = face_metrics(*face.core.borrow());
    // The record is patched only if it describes the same SFNT face as the core. The sign is
    // tested first, since a negative index would turn into a huge unsigned number.
    if ((s.face_flags & face_flag::Sfnt) && face.face_index >= 0 &&
        static_cast<std::uint64_t>(face.face_index) == s.face_index) {
      refresh_after_reinstance(face);
      face.update_size_info();
      return face_code::Ok;
    }
  }
  rebuild_face_record(face);
  return face_code::Ok;
}

std::uint32_t FontFace::set_named_instance(std::uint32_t instance) {
  {
    auto c = core.borrow_mut();
    if (is_mm_core(*c)) {
      // A multiple master ignores the instance number and returns to the weight vector of the font
      // itself.
      c->blend_weights = c->type1->mm->weight_vector;
      c->mm_coords_set = false;
    } else {
      if (!c->parsed_tables) return face_code::InvalidArgument;
      const ParsedTables& t = *c->parsed_tables;
      // Instance 3 of face 1 becomes 0x30001, and instance 0 selects the face without a named
      // instance.
      const std::uint64_t index = (std::uint64_t{instance} << 16) | (t.face_index_arg & 0xFFFF);
      const TableBytes file = t.font_bytes;
      auto rebuilt = assemble_sfnt_face(Bytes(file), index, c->size, c->caller_flag, std::nullopt, 0, &file);
      if (!rebuilt) return error_code(std::move(rebuilt.error()));
      FaceCore fresh = std::move(*rebuilt);
      fresh.unicode_charmap = carried_charmap(c->unicode_charmap, fresh);
      fresh.glyph_cache = c->glyph_cache;
      *c = std::move(fresh);
    }
    empty_glyph_cache(*c);
  }
  rebuild_face_record(*this);
  return face_code::Ok;
}

std::uint32_t mm_axis_tag(std::string_view name) {
  // Names must match exactly, case included, so "weight" finds no tag.
  if (name == "Weight") return make_tag("wght");
  if (name == "Width") return make_tag("wdth");
  if (name == "Italic") return make_tag("ital");
  if (name == "Slant") return make_tag("slnt");
  if (name == "OpticalSize") return make_tag("opsz");
  return 0xFFFFFFFFu;
}

std::uint32_t mm_var(const FontFace& face, MmVarHeader* header, MmVarAxis* axes, std::uint64_t capacity) {
  auto core = face.core.borrow();
  if (axes == nullptr || !is_mm_core(*core)) return face_code::InvalidArgument;
  const MmDescription& mm = *core->type1->mm;
  const std::size_t n = mm.axes.size();
  // The caller's array must have room for every axis; nothing is written to it otherwise.
  if (capacity < n || face.info.axis_names.size() < n) return face_code::InvalidArgument;
  const std::vector<std::int32_t>& weights = core->blend_weights;
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t c = 0;
    if (k < 4) {
      for (std::size_t i = 0; i < weights.size(); ++i) {
        // The weights of the masters at the high end of axis k add up to its blend coordinate,
        // undoing set_mm_design_coordinates: 0x6000, 0x2000, 0x6000, 0x2000 give 0x4000 for axis
        // 0. Axes from the fifth on keep 0.
        if ((i >> k) & 1) c += weights[i];
      }
    }
    std::int64_t design = blend_to_design(mm.axes[k], c);
    std::int32_t def = 0;
    // Values beyond the 16-bit whole part of 16.16 are held to the limits, as the product would
    // not fit in 32 bits.
    if (design > 0x7FFF) {
      def = 0x7FFFFFFF;
    } else if (design < -0x8000) {
      def = static_cast<std::int32_t>(0x80000000u);
    } else {
      def = static_cast<std::int32_t>(design * 65536);
    }
    MmVarAxis& a = axes[k];
    // Points into the face's own record, so it must be fetched again after a change of coordinates
    // that rebuilds the record.
    a.name = face.info.axis_names[k].c_str();
    a.minimum = static_cast<std::int32_t>(static_cast<std::uint32_t>(mm.axes[k].minimum) << 16);
    a.def = def;
    a.maximum = static_cast<std::int32_t>(static_cast<std::uint32_t>(mm.axes[k].maximum) << 16);
    a.tag = mm_axis_tag(mm.axes[k].name);
    a.name_id = 0xFFFFFFFFu;
  }
  if (header) {
    header->num_axis = static_cast<std::uint32_t>(n);
    const std::size_t designs = mm.design_positions.size();
    header->num_designs = designs > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(designs);
    header->num_named_styles = 0;
    header->axes = axes;
    header->named_styles = nullptr;
  }
  return face_code::Ok;
}

}  // namespace mavrel::fontengine
